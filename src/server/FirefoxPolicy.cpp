// Firefox policy file editing with nlohmann's order-keeping JSON.
#include "server/FirefoxPolicy.h"

#include "shell/FileWriting.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <iterator>
#include <system_error>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

using TJson = nlohmann::ordered_json;

constexpr const char* kFailurePrefix = "Error trying to set the Firefox policies.json file:\r\n";
// These paths have no leading slash because joining an absolute path to m_systemRoot would discard
// the root.
constexpr const char* kSystemPolicyFile = "etc/firefox/policies/policies.json";
// Where the Debian, Ubuntu, Fedora and tarball builds are installed.
constexpr const char* kInstallationFolders[] = {"usr/lib/firefox", "usr/lib/firefox-esr", "usr/lib64/firefox",
                                                "opt/firefox"};
// The snap's installation, and a system-wide Flatpak's folders: app/<id>/<arch>/<branch>, and its
// unmanaged extension of the same arch and branch, mounted in the sandbox at /app/etc/firefox.
constexpr const char* kSnapFolder = "snap/firefox";
constexpr const char* kFlatpakApp = "var/lib/flatpak/app/org.mozilla.firefox";
constexpr const char* kFlatpakExtension = "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig";
// Absolute, unlike the paths above: it is written into the policy as Firefox sees it and is never
// joined to the system root.
constexpr const char* kFlatpakSandboxFolder = "/app/etc/firefox";
constexpr auto kPublicFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
    | fs::perms::others_read;
constexpr auto kPublicFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
    | fs::perms::others_read | fs::perms::others_exec;

std::string DateText(TClockTime now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16] = {};
    // Eight digits and the terminator fit the buffer; 5 March 2024 gives "20240305".
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}


} // namespace

TFirefoxPolicy::TFirefoxPolicy(fs::path systemRoot) : m_systemRoot(std::move(systemRoot)) {}

std::vector<fs::path> TFirefoxPolicy::PolicyFiles() const
{
    // With an error_code, a path that is missing or cannot be examined counts as absent instead of
    // throwing.
    std::error_code error;
    std::vector<fs::path> files;
    const fs::path systemFile = m_systemRoot / kSystemPolicyFile;
    std::vector<fs::path> distributionFiles;
    bool distributionPolicy = false;
    for (const char* folder : kInstallationFolders) {
        if (fs::is_directory(m_systemRoot / folder, error)) {
            distributionFiles.push_back(m_systemRoot / folder / "distribution" / "policies.json");
            // One installation with its own policy file is enough to stop the /etc file from being
            // created below, even when the snap folder exists.
            distributionPolicy = distributionPolicy || fs::exists(distributionFiles.back(), error);
        }
    }
    // Making the /etc file would hide an installation's own policy file: only for the snap alone.
    if (fs::exists(systemFile, error) || (fs::is_directory(m_systemRoot / kSnapFolder, error) && !distributionPolicy))
        files.push_back(systemFile);
    else
        files = distributionFiles;
    // Without a system-wide Flatpak the iterator starts at its end and adds nothing. Otherwise
    // app/.../x86_64/stable leads to extension/.../x86_64/stable/policies/policies.json, which
    // need not exist yet.
    for (const auto& arch : fs::directory_iterator(m_systemRoot / kFlatpakApp, error)) {
        std::error_code branchError;
        for (const auto& branch : fs::directory_iterator(arch.path(), branchError)) {
            if (branch.is_directory(branchError))
                files.push_back(m_systemRoot / kFlatpakExtension / arch.path().filename() / branch.path().filename()
                                / "policies" / "policies.json");
        }
    }
    return files;
}

bool TFirefoxPolicy::ReadBySandbox(const fs::path& policyFile) const
{
    const fs::path file = policyFile.lexically_normal();
    // The comparison is on normalized text, without touching the disk. The added "/" keeps a
    // sibling folder whose name merely begins like the extension's from matching.
    return file == (m_systemRoot / kSystemPolicyFile).lexically_normal()
        || file.string().starts_with((m_systemRoot / kFlatpakExtension).lexically_normal().string() + "/");
}

std::string TFirefoxPolicy::PathBesidePolicy(const fs::path& policyFile, const std::string& fileName) const
{
    const fs::path extension = (m_systemRoot / kFlatpakExtension).lexically_normal();
    // Outside the extension the relative path starts with ".." or is empty, and the plain host
    // path is returned at the end.
    const fs::path relative = policyFile.lexically_normal().lexically_relative(extension);
    // <arch>/<branch>/policies/policies.json inside the extension.
    if (!relative.empty() && *relative.begin() != "..") {
        auto part = relative.begin();
        // Skips arch and branch; the loop then stops before the last part, the policy file's own
        // name. So x86_64/stable/policies/policies.json with "ca.pem" gives
        // /app/etc/firefox/policies/ca.pem.
        std::advance(part, 2);
        fs::path inside = kFlatpakSandboxFolder;
        for (; part != relative.end() && std::next(part) != relative.end(); ++part)
            inside /= *part;
        return (inside / fileName).string();
    }
    return (policyFile.parent_path() / fileName).string();
}

void TFirefoxPolicy::InstallAuthority(const std::string& pem, const std::string& copyName, const TCopyName& isCopy,
                                      const fs::path& anchor, const TWithdrawnAnchor& withdrawn, TClockTime now) const
{
    // Files are handled one after another: an exception leaves the earlier ones changed and the
    // later ones untouched.
    for (const fs::path& file : PolicyFiles()) {
        // An empty anchor sends every policy file down the copy route below.
        if (!anchor.empty() && !ReadBySandbox(file)) {
            EnableEnterpriseRootsInFile(file, anchor.string(), withdrawn, now);
            continue;
        }
        const fs::path folder = file.parent_path();
        // `folder` is where the copy is written on the host, while `install` is the path Firefox
        // opens. They differ for a Flatpak, and only `install` may go into the policy.
        const std::string install = PathBesidePolicy(file, copyName);
        const fs::path installFolder = fs::path(install).parent_path();
        try {
            CreateFolders(folder, kPublicFolderMode);
            // The copy is written before the policy names it, so a failure here leaves no entry
            // pointing to a file that was never made.
            WriteFileReplacing(folder / copyName, pem, kPublicFileMode);
            std::error_code error;
            // Names are collected first and removed afterwards, because it is unspecified what a
            // directory iterator reports once entries are deleted during the walk.
            std::vector<fs::path> earlier;
            for (const auto& entry : fs::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename().string();
                // The copy just written is spared, and `isCopy` is tested before use because
                // calling an empty std::function throws.
                if (name != copyName && isCopy && isCopy(name) && entry.is_regular_file(error))
                    earlier.push_back(entry.path());
            }
            // Removal errors are ignored: a copy that cannot be deleted stays on disk, but its
            // policy entry is still taken out.
            for (const fs::path& copy : earlier)
                fs::remove(copy, error);
        } catch (const std::exception& failure) {
            throw EFirefoxPolicy(std::string(kFailurePrefix) + failure.what());
        }
        // The copies of earlier authorities beside this file are gone: so are their entries.
        const auto withdrawnHere = [&](const std::string& entry) {
            const fs::path path(entry);
            // Adds to the caller's test the entries that name one of our copies in this folder.
            // The folder compared is the one Firefox sees, since entries are stored in that form.
            return (withdrawn && withdrawn(entry))
                || (path.parent_path() == installFolder && isCopy && isCopy(path.filename().string()) && entry != install);
        };
        // Stays outside the try block because its exceptions already carry the prefix, which would
        // otherwise appear twice.
        EnableEnterpriseRootsInFile(file, install, withdrawnHere, now);
    }
}

std::string TFirefoxPolicy::EditedPolicyText(std::string_view text, const std::string& certificateFile,
                                             const TWithdrawnAnchor& withdrawn, bool& wasInvalid)
{
    // The false argument makes bad JSON come back as a discarded value instead of an exception.
    TJson root = TJson::parse(text, nullptr, false);
    // Text that does not parse, or parses to something other than an object ("null", a list),
    // gives nothing to add the policy to.
    wasInvalid = root.is_discarded() || !root.is_object();
    if (wasInvalid)
        root = TJson::object();

    auto policies = root.find("policies");
    if (policies != root.end() && policies->is_object()) {
        auto certificates = policies->find("Certificates");
        if (certificates != policies->end() && certificates->is_object()) {
            // A value that is already there stays, even false, so an administrator's choice
            // survives.
            if (!certificates->contains("ImportEnterpriseRoots"))
                (*certificates)["ImportEnterpriseRoots"] = true;
        } else {
            (*policies)["Certificates"] = {{"ImportEnterpriseRoots", true}};
        }
    } else {
        // nlohmann reads a braced list of pairs that start with a string as an object. A
        // "policies" member of another type is replaced here.
        root["policies"] = {{"Certificates", {{"ImportEnterpriseRoots", true}}}};
    }

    // The anchors of earlier authorities are gone: an entry for one installs nothing and shows as
    // a policy error in Firefox.
    TJson& certificates = root["policies"]["Certificates"];
    const auto install = certificates.find("Install");
    if (withdrawn && install != certificates.end() && install->is_array()) {
        for (auto entry = install->begin(); entry != install->end();) {
            // Entries that are not strings stay, and so does the current certificate even if
            // `withdrawn` accepts it.
            const bool drop = entry->is_string() && entry->get<std::string>() != certificateFile
                && withdrawn(entry->get<std::string>());
            // erase returns the element after the removed one, so advancing again would skip an
            // entry.
            entry = drop ? install->erase(entry) : std::next(entry);
        }
    }

    // ImportEnterpriseRoots has no effect on Linux; Firefox trusts the authority through the
    // certificate file it is told to install.
    if (!certificateFile.empty()) {
        // Indexing creates a null member when "Install" is absent, and the array test below turns
        // that, or a value of another type, into an empty list.
        TJson& install = certificates["Install"];
        if (!install.is_array())
            install = TJson::array();
        // Repeated runs do not lengthen the list. With old.pem withdrawn and new.pem given,
        // [old.pem, corp.pem] becomes [corp.pem, new.pem], and a second run leaves it so.
        bool present = false;
        for (const auto& entry : install)
            present = present || (entry.is_string() && entry.get<std::string>() == certificateFile);
        if (!present)
            install.push_back(certificateFile);
    }
    // dump throws on a string that is not valid UTF-8; EnableEnterpriseRootsInFile reports that as
    // EFirefoxPolicy, before it has written anything.
    return root.dump();
}

void TFirefoxPolicy::EnableEnterpriseRootsInFile(const fs::path& file, const std::string& certificateFile,
                                                 const TWithdrawnAnchor& withdrawn, TClockTime now)
{
    try {
        CreateFolders(file.parent_path(), kPublicFolderMode); // Firefox runs as the user
        // A missing file starts as a valid empty object and so gets no backup, whereas an existing
        // empty file does not parse and is backed up.
        std::string text = "{}";
        std::error_code error;
        if (fs::exists(file, error))
            text = ReadWholeFile(file);
        bool wasInvalid = false;
        const std::string edited = EditedPolicyText(text, certificateFile, withdrawn, wasInvalid);
        if (wasInvalid) {
            fs::path backup = file;
            // For example policies.json.20240305.bak. The backup is written before the policy file
            // is replaced, so if it fails the original stays untouched; a second backup on the
            // same day takes the same name.
            backup += "." + DateText(now) + ".bak";
            WriteFileReplacing(backup, text, kPublicFileMode);
        }
        // Replacing rather than deleting first: a failed write leaves the old file in place.
        WriteFileReplacing(file, edited, kPublicFileMode);
    } catch (const std::exception& failure) {
        throw EFirefoxPolicy(std::string(kFailurePrefix) + failure.what());
    }
}

void TFirefoxPolicy::EnableEnterpriseRoots(const std::string& certificateFile, const TWithdrawnAnchor& withdrawn,
                                           TClockTime now) const
{
    // The first file that fails ends the loop, with the files before it already set.
    for (const fs::path& file : PolicyFiles())
        EnableEnterpriseRootsInFile(file, certificateFile, withdrawn, now);
}

} // namespace vlpt
