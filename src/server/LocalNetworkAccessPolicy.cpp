// The Local Network Access policy files, written with nlohmann's order-keeping JSON.
#include "server/LocalNetworkAccessPolicy.h"

#include "shell/FileWriting.h"
#include "shell/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <system_error>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

using TJson = nlohmann::ordered_json;

constexpr const char* kFailurePrefix = "Error trying to set the Local Network Access policy file:\r\n";
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
// A policy file of ours is small; anything larger is not ours to read whole.
constexpr std::size_t kMaxPolicyFileSize = 16 * 1024 * 1024;

constexpr auto kPublicFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
    | fs::perms::others_read;
constexpr auto kPublicFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
    | fs::perms::others_read | fs::perms::others_exec;

// A browser's managed policy folder and the folders whose presence says the browser is installed.
struct TBrowserFolders {
    const char* Policies;
    const char* Installed[2];
};
constexpr TBrowserFolders kBrowsers[] = {
    {"etc/chromium/policies/managed", {"etc/chromium", "usr/lib/chromium"}},
    {"etc/chromium-browser/policies/managed", {"etc/chromium-browser", "usr/lib/chromium-browser"}},
    {"etc/opt/chrome/policies/managed", {"etc/opt/chrome", "opt/google/chrome"}},
};

struct TScheme {
    const char* Name;
    unsigned DefaultPort;
};
constexpr TScheme kSchemes[] = {{"https", 443}, {"http", 80}};

bool IsDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number as origins state it (no sign, no leading zero) within `maximum`.
std::optional<unsigned> PlainNumber(std::string_view text, unsigned maximum)
{
    if (!IsDigits(text) || (text.size() > 1 && text.front() == '0') || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > maximum)
        return std::nullopt;
    return value;
}

std::vector<std::string_view> Labels(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return labels;
        start = dot + 1;
    }
}

// A host as a browser puts it in an origin: a name of letters, digits, "-" and "_" labels, or a
// dotted IPv4 address. Browsers read a name whose last label is a number as an address, so such a
// name is an address or nothing; a wildcard never stands before an address.
bool IsExpressibleHost(std::string_view host, bool wildcard)
{
    if (host.empty() || host.size() > kMaxHostLength)
        return false;
    const std::vector<std::string_view> labels = Labels(host);
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > kMaxLabelLength)
            return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            }))
            return false;
    }
    if (!IsDigits(labels.back()))
        return true;
    if (wildcard || labels.size() != 4)
        return false;
    return std::all_of(labels.begin(), labels.end(),
                       [](std::string_view label) { return PlainNumber(label, 255).has_value(); });
}

} // namespace

TLocalNetworkAccessPolicy::TLocalNetworkAccessPolicy(fs::path systemRoot, std::string baseName)
    : m_systemRoot(std::move(systemRoot))
    , m_baseName(std::move(baseName))
{
}

std::vector<std::string> TLocalNetworkAccessPolicy::Patterns(std::string_view line)
{
    // The lists compare without regard to case; hosts in origins are lower case.
    const std::string entry = AsciiLower(line);
    std::string_view host = entry;
    std::optional<std::string_view> port;
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    const bool wildcard = host.starts_with("*.");
    if (wildcard)
        host.remove_prefix(2);
    // Anything else with ":" (an IPv6 address, whose entry cannot be told from host and port) or
    // "*" inside matches no origin the way the browser would match it.
    if (!IsExpressibleHost(host, wildcard))
        return {};
    std::optional<unsigned> number;
    const bool anyPort = port && *port == "*";
    if (port && !anyPort) {
        number = PlainNumber(*port, 65535);
        if (!number || *number == 0)
            return {};
    }

    const std::string patternHost = (wildcard ? "[*.]" : "") + std::string(host);
    std::vector<std::string> patterns;
    for (const TScheme& scheme : kSchemes) {
        std::string portText;
        if (anyPort)
            portText = "*";
        else if (!number)
            portText = std::to_string(scheme.DefaultPort);
        else if (*number != scheme.DefaultPort)
            portText = std::to_string(*number);
        else
            continue; // an origin on its scheme's default port states no port, so the line never admits it
        patterns.push_back(std::string(scheme.Name) + "://" + patternHost + ":" + portText);
    }
    return patterns;
}

TLocalNetworkAccessSites TLocalNetworkAccessPolicy::Translate(const std::vector<std::string>& allowList)
{
    TLocalNetworkAccessSites sites;
    for (const std::string& line : allowList) {
        const std::vector<std::string> patterns = Patterns(line);
        if (patterns.empty())
            sites.LeftOut.push_back(line);
        for (const std::string& pattern : patterns) {
            if (std::find(sites.Patterns.begin(), sites.Patterns.end(), pattern) == sites.Patterns.end())
                sites.Patterns.push_back(pattern);
        }
    }
    return sites;
}

std::string TLocalNetworkAccessPolicy::PolicyText(const std::vector<std::string>& patterns)
{
    // Indented: administrators read the folder.
    return TJson{{kPolicyName, patterns}}.dump(2) + "\n";
}

std::vector<fs::path> TLocalNetworkAccessPolicy::PolicyFolders() const
{
    std::vector<fs::path> folders;
    std::error_code error;
    for (const TBrowserFolders& browser : kBrowsers) {
        const fs::path policies = m_systemRoot / browser.Policies;
        bool installed = fs::is_directory(policies, error);
        for (const char* folder : browser.Installed)
            installed = installed || fs::is_directory(m_systemRoot / folder, error);
        if (installed)
            folders.push_back(policies);
    }
    return folders;
}

std::string TLocalNetworkAccessPolicy::FileName() const
{
    return m_baseName + "-local-network-access.json";
}

std::vector<fs::path> TLocalNetworkAccessPolicy::Write(const std::vector<std::string>& patterns) const
{
    std::vector<fs::path> changed;
    try {
        for (const fs::path& folder : PolicyFolders()) {
            const fs::path file = folder / FileName();
            if (patterns.empty()) {
                // Only our own file goes; a folder we made stays, as the browser's packages expect it.
                if (fs::remove(file))
                    changed.push_back(file);
                continue;
            }
            CreateFolders(folder, kPublicFolderMode); // the browser runs as the user
            WriteFileReplacing(file, PolicyText(patterns), kPublicFileMode);
            changed.push_back(file);
        }
    } catch (const std::exception& failure) {
        throw ELocalNetworkAccessPolicy(std::string(kFailurePrefix) + failure.what());
    }
    return changed;
}

TLocalNetworkAccessState TLocalNetworkAccessPolicy::State(const std::vector<std::string>& patterns) const
{
    const std::vector<fs::path> folders = PolicyFolders();
    if (folders.empty())
        return TLocalNetworkAccessState::NoBrowser;
    for (const fs::path& folder : folders) {
        const fs::path file = folder / FileName();
        std::error_code error;
        const bool present = fs::exists(file, error);
        if (patterns.empty()) {
            if (present)
                return TLocalNetworkAccessState::OutOfStep;
            continue;
        }
        if (!present)
            return TLocalNetworkAccessState::Missing;
        TJson policy;
        try {
            policy = TJson::parse(ReadWholeFile(file, kMaxPolicyFileSize), nullptr, false);
        } catch (const std::exception&) {
            return TLocalNetworkAccessState::OutOfStep;
        }
        const auto listed = policy.is_object() ? policy.find(kPolicyName) : policy.end();
        if (!policy.is_object() || policy.size() != 1 || listed == policy.end() || *listed != TJson(patterns))
            return TLocalNetworkAccessState::OutOfStep;
    }
    return TLocalNetworkAccessState::InPlace;
}

} // namespace vlpt
