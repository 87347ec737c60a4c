// The operating system's trust anchors, which OpenSSL and GnuTLS clients (curl and the like) use.
#pragma once

#include "server/Certificate.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt {

// The anchor could not be written or the store not updated; carries the reason.
class ESystemTrustStore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How one family of distributions takes an anchor: a folder, a file extension, an update command.
struct TAnchorForm {
    std::filesystem::path Folder;
    std::string Extension;
    std::vector<std::string> UpdateCommand;
    // The update after an anchor was removed (empty when there is no update command).
    std::vector<std::string> RefreshCommand;
};

// What an installation left in the anchor folder: the authority's anchor, and the anchors of
// earlier authorities it took out.
struct TAnchorInstallation {
    std::filesystem::path Anchor;
    std::vector<std::filesystem::path> Removed;
};

// Any thread. Writing needs root on a real system.
class TSystemTrustStore {
public:
    // Tells whether a certificate found in an anchor is an authority of ours (any of them).
    using TOwnAuthority = std::function<bool(const TCertificate&)>;

    // `systemRoot` is "/" on a real system; tests give a folder that stands for it, and the
    // update then works inside that folder only (where the distribution's tool allows it).
    explicit TSystemTrustStore(std::filesystem::path systemRoot);

    // The form of this system, chosen by the anchor folder that exists (Debian and Ubuntu, then
    // Fedora and RHEL, then Arch, then openSUSE); empty when there is none.
    std::optional<TAnchorForm> Form() const;

    // Writes `authority` in PEM (mode 0644) as "<baseName>-<first 16 hex digits of its SHA-256>"
    // plus the form's extension, removes the anchors of earlier authorities of ours and runs the
    // update command once (Debian's with --fresh when it removed one, so no link to a removed
    // anchor stays). An anchor is taken for one of ours only when it is a regular file (not a
    // link) of the anchor folder holding one certificate, under exactly the name this operation
    // gives that certificate, for which `own` is true; every other file is left alone. Returns the
    // anchor's absolute path and the removed ones; empty when the system has no anchor folder.
    // Throws ESystemTrustStore (after the update, when only a removal failed).
    std::optional<TAnchorInstallation> AddAuthority(const TCertificate& authority, const std::string& baseName,
                                                    const TOwnAuthority& own) const;

    // True when `file` names an anchor of ours that is gone: a path in the anchor folder named
    // "<baseName>-" + 16 hexadecimal digits + the form's extension, other than `current`, where
    // nothing exists any more. A file of that name that is still there (someone else's, kept by
    // AddAuthority) does not count.
    bool IsWithdrawnAnchor(const std::filesystem::path& file, const std::string& baseName,
                           const std::filesystem::path& current) const;

    // "<baseName>-" + 16 lower-case hexadecimal digits + `extension`: the names anchors of ours get.
    static bool IsAnchorName(std::string_view name, const std::string& baseName, const std::string& extension);

    // The anchor folders looked for, in the order Form() looks (absolute, as on a real system).
    static std::vector<std::string> AnchorFolders();

private:
    std::filesystem::path m_systemRoot;
};

// The first `digits` hexadecimal digits (lower case) of the certificate's SHA-256 fingerprint.
std::string FingerprintPrefix(const TCertificate& certificate, std::size_t digits = 16);

} // namespace vlpt
