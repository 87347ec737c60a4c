// Chromium's and Google Chrome's managed Local Network Access policy: the allowed sites whose
// pages may reach this service on localhost without the browser's permission prompt.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt {

// A policy file that could not be written or removed; the text is the one shown to the user.
class ELocalNetworkAccessPolicy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an allow list gives the policy: its URL patterns in list order without repeats, and the
// lines that no pattern expresses (they are left out of the policy).
struct TLocalNetworkAccessSites {
    std::vector<std::string> Patterns;
    std::vector<std::string> LeftOut;
};

// How the policy files of this system stand against the patterns of an allow list.
enum class TLocalNetworkAccessState {
    NoBrowser,  // neither Chromium nor Google Chrome is installed: there is nothing to write
    InPlace,    // every browser's file holds exactly these patterns (no file when there are none)
    Missing,    // a browser has no file of ours while there are patterns
    OutOfStep,  // a file of ours holds other patterns, or there are none and a file is left
};

// Stateless apart from its folders; any thread. Writing needs root on a real system; reading the
// state does not (the files are public).
class TLocalNetworkAccessPolicy {
public:
    static constexpr const char* kPolicyName = "LocalNetworkAccessAllowedForUrls";

    // `systemRoot` is "/" on a real system; tests give a folder that stands for it. The policy
    // file is "<baseName>-local-network-access.json".
    TLocalNetworkAccessPolicy(std::filesystem::path systemRoot, std::string baseName);

    // The patterns of one allow-list line, https before http: the line's host (a wildcard
    // "*.domain" as "[*.]domain") with the port the line admits for each scheme: none given is
    // the scheme's default port (an origin that states no port), "*" any port, a number that
    // port (never a scheme's default port, which origins do not state). Empty when the line
    // cannot be expressed: an empty line, IPv6 hosts, characters outside host names, a port that
    // is not 1-65535 in plain decimal, a wildcard on an address, hosts longer than DNS allows.
    static std::vector<std::string> Patterns(std::string_view line);

    // The patterns of every line of an allow list.
    static TLocalNetworkAccessSites Translate(const std::vector<std::string>& allowList);

    // The file's text: one JSON object holding the policy with `patterns`.
    static std::string PolicyText(const std::vector<std::string>& patterns);

    // The managed policy folders of the browsers installed, each once: Chromium's
    // etc/chromium/policies/managed (when etc/chromium, the installation folder or that folder
    // exists), Ubuntu's older etc/chromium-browser/policies/managed, and Google Chrome's
    // etc/opt/chrome/policies/managed (when etc/opt/chrome, opt/google/chrome or that folder exists).
    std::vector<std::filesystem::path> PolicyFolders() const;

    std::string FileName() const;

    // Writes the policy file with `patterns` into every folder of PolicyFolders() (file 0644,
    // new folders 0755), replacing it whole; with no pattern, removes it instead. Every other
    // file of the folders is left alone. Returns the files written or removed. Throws
    // ELocalNetworkAccessPolicy with "Error trying to set the Local Network Access policy file:"
    // + CR LF + the reason.
    std::vector<std::filesystem::path> Write(const std::vector<std::string>& patterns) const;

    TLocalNetworkAccessState State(const std::vector<std::string>& patterns) const;

private:
    std::filesystem::path m_systemRoot;
    std::string m_baseName;
};

} // namespace vlpt
