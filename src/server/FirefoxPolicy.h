// Firefox's enterprise policy file: turning on the authority's trust in it.
#pragma once

#include "server/CertificateAuthority.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt {

// A policy file that could not be set; the text is the one shown to the user.
class EFirefoxPolicy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stateless apart from its folders; any thread. Writing the files needs root on a real system.
class TFirefoxPolicy {
public:
    // Tells whether an entry of Certificates.Install names an anchor of ours that was withdrawn.
    using TWithdrawnAnchor = std::function<bool(const std::string& entry)>;

    // `systemRoot` is "/" on a real system; tests give a folder that stands for it.
    explicit TFirefoxPolicy(std::filesystem::path systemRoot);

    // The policy files Firefox reads: /etc/firefox/policies/policies.json when it exists (Firefox
    // then ignores every other one) or when only the snap is installed (the snap reads no other),
    // else distribution/policies.json in each installation folder that exists; and for each
    // system-wide Flatpak of Firefox, the policies.json of its systemconfig extension (the sandbox
    // sees no host policy). Empty when Firefox is not installed.
    std::vector<std::filesystem::path> PolicyFiles() const;

    // Whether the Firefox reading `policyFile` may be sandboxed (the snap and the Flatpak read
    // those policy files), so that it cannot read the system's anchor folders.
    bool ReadBySandbox(const std::filesystem::path& policyFile) const;

    // The path by which the Firefox reading `policyFile` reads a file named `fileName` beside it:
    // the same path, except in a Flatpak's extension, which the sandbox sees at /app/etc/firefox.
    std::string PathBesidePolicy(const std::filesystem::path& policyFile, const std::string& fileName) const;

    // Tells whether a file name is one InstallAuthority gives a copy of an authority (ours).
    using TCopyName = std::function<bool(const std::string& fileName)>;

    // Sets the policy in every file of PolicyFiles() so that Firefox installs the authority: the
    // Install entry is `anchor` where the Firefox that reads the file can read it, else a copy of
    // `pem` written beside the policy file as `copyName` (0644), the earlier copies there
    // (`isCopy`) removed and their entries taken out. Never writes a policy without an Install
    // entry. Throws EFirefoxPolicy as EnableEnterpriseRoots.
    void InstallAuthority(const std::string& pem, const std::string& copyName, const TCopyName& isCopy,
                          const std::filesystem::path& anchor, const TWithdrawnAnchor& withdrawn, TClockTime now) const;

    // Sets the policy in every file of PolicyFiles(); nothing when there is none. `certificateFile`
    // (an absolute path every user can read, or empty for none) is added to the certificates
    // Firefox installs, and the entries `withdrawn` accepts (when it is set) are taken out of them.
    // Throws EFirefoxPolicy with "Error trying to set the Firefox policies.json file:" + CR LF +
    // the reason.
    void EnableEnterpriseRoots(const std::string& certificateFile, const TWithdrawnAnchor& withdrawn,
                               TClockTime now) const;

    // Sets the policy in one file: keeps every other member, adds ImportEnterpriseRoots only where
    // it is absent, adds `certificateFile` to Certificates.Install once and removes the withdrawn
    // entries from it, writes compact JSON. A file that is not a JSON object is first kept as
    // "<file>.yyyymmdd.bak" (the local date of `now`). Throws EFirefoxPolicy as above.
    static void EnableEnterpriseRootsInFile(const std::filesystem::path& file, const std::string& certificateFile,
                                            const TWithdrawnAnchor& withdrawn, TClockTime now);

    // The edit itself on the file's text; `wasInvalid` tells whether the text was replaced by an
    // empty object because it was not a JSON object.
    static std::string EditedPolicyText(std::string_view text, const std::string& certificateFile,
                                        const TWithdrawnAnchor& withdrawn, bool& wasInvalid);

private:
    std::filesystem::path m_systemRoot;
};

} // namespace vlpt
