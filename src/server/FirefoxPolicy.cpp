// Firefox policy file editing with nlohmann's order-keeping JSON.
#include "server/FirefoxPolicy.h"

#include "shell/FileWriting.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <system_error>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

using TJson = nlohmann::ordered_json;

constexpr const char* kFailurePrefix = "Error trying to set the Firefox policies.json file:\r\n";
constexpr const char* kSystemPolicyFile = "etc/firefox/policies/policies.json";
// Where the Debian, Ubuntu, Fedora and tarball builds are installed.
constexpr const char* kInstallationFolders[] = {"usr/lib/firefox", "usr/lib/firefox-esr", "usr/lib64/firefox",
                                                "opt/firefox"};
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
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}


} // namespace

TFirefoxPolicy::TFirefoxPolicy(fs::path systemRoot) : m_systemRoot(std::move(systemRoot)) {}

std::vector<fs::path> TFirefoxPolicy::PolicyFiles() const
{
    std::error_code error;
    const fs::path systemFile = m_systemRoot / kSystemPolicyFile;
    if (fs::exists(systemFile, error))
        return {systemFile};
    std::vector<fs::path> files;
    for (const char* folder : kInstallationFolders) {
        if (fs::is_directory(m_systemRoot / folder, error))
            files.push_back(m_systemRoot / folder / "distribution" / "policies.json");
    }
    return files;
}

std::string TFirefoxPolicy::EditedPolicyText(std::string_view text, const std::string& certificateFile,
                                             const TWithdrawnAnchor& withdrawn, bool& wasInvalid)
{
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
            if (!certificates->contains("ImportEnterpriseRoots"))
                (*certificates)["ImportEnterpriseRoots"] = true;
        } else {
            (*policies)["Certificates"] = {{"ImportEnterpriseRoots", true}};
        }
    } else {
        root["policies"] = {{"Certificates", {{"ImportEnterpriseRoots", true}}}};
    }

    // The anchors of earlier authorities are gone: an entry for one installs nothing and shows as
    // a policy error in Firefox.
    TJson& certificates = root["policies"]["Certificates"];
    const auto install = certificates.find("Install");
    if (withdrawn && install != certificates.end() && install->is_array()) {
        for (auto entry = install->begin(); entry != install->end();) {
            const bool drop = entry->is_string() && entry->get<std::string>() != certificateFile
                && withdrawn(entry->get<std::string>());
            entry = drop ? install->erase(entry) : std::next(entry);
        }
    }

    // ImportEnterpriseRoots has no effect on Linux; Firefox trusts the authority through the
    // certificate file it is told to install.
    if (!certificateFile.empty()) {
        TJson& install = certificates["Install"];
        if (!install.is_array())
            install = TJson::array();
        bool present = false;
        for (const auto& entry : install)
            present = present || (entry.is_string() && entry.get<std::string>() == certificateFile);
        if (!present)
            install.push_back(certificateFile);
    }
    return root.dump();
}

void TFirefoxPolicy::EnableEnterpriseRootsInFile(const fs::path& file, const std::string& certificateFile,
                                                 const TWithdrawnAnchor& withdrawn, TClockTime now)
{
    try {
        CreateFolders(file.parent_path(), kPublicFolderMode); // Firefox runs as the user
        std::string text = "{}";
        std::error_code error;
        if (fs::exists(file, error))
            text = ReadWholeFile(file);
        bool wasInvalid = false;
        const std::string edited = EditedPolicyText(text, certificateFile, withdrawn, wasInvalid);
        if (wasInvalid) {
            fs::path backup = file;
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
    for (const fs::path& file : PolicyFiles())
        EnableEnterpriseRootsInFile(file, certificateFile, withdrawn, now);
}

} // namespace vlpt
