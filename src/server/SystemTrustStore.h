// The operating system's trust anchors, which OpenSSL and GnuTLS clients (curl and the like) use.
#pragma once

#include "server/Certificate.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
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
};

// Any thread. Writing needs root on a real system.
class TSystemTrustStore {
public:
    // `systemRoot` is "/" on a real system; tests give a folder that stands for it, and the
    // update then works inside that folder only (where the distribution's tool allows it).
    explicit TSystemTrustStore(std::filesystem::path systemRoot);

    // The form of this system, chosen by the anchor folder that exists (Debian and Ubuntu, then
    // Fedora and RHEL, then Arch); empty when there is none.
    std::optional<TAnchorForm> Form() const;

    // Writes `authority` in PEM (mode 0644) as "<baseName>-<first 16 hex digits of its SHA-256>"
    // plus the form's extension and runs the update command. Anchors of earlier authorities stay.
    // Returns the file's absolute path; empty when the system has no anchor folder.
    // Throws ESystemTrustStore.
    std::optional<std::filesystem::path> AddAuthority(const TCertificate& authority, const std::string& baseName) const;

private:
    std::filesystem::path m_systemRoot;
};

// The first `digits` hexadecimal digits (lower case) of the certificate's SHA-256 fingerprint.
std::string FingerprintPrefix(const TCertificate& certificate, std::size_t digits = 16);

} // namespace vlpt
