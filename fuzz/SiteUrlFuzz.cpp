// Site addresses: a connection's "Origin" or an address typed into the site manager, split into
// its parts, and the list entries it is looked up under.
#include "FuzzSupport.h"

#include "sites/SiteLists.h"
#include "sites/SiteUrl.h"

#include <algorithm>

using namespace vlpt;
using vlpt::fuzz::Check;

namespace {

// Parses the input as a site address and compares TSiteUrl's parts with the key and candidates
// TSiteLists derives from the same text. A refused text must be refused by both; an accepted one
// has its parts, then its key, then its candidates checked, each step building on the one before.
// Lower folds ASCII letters only, independent of locale, and serves as the reference for the
// candidates' letter case.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::Text(data, size);
    TSiteUrl url;
    try {
        // Only ESiteUrl counts as a refusal; any other exception leaves the target and is reported
        // as a crash.
        url = TSiteUrl::Parse(text);
    } catch (const ESiteUrl&) {
        bool threw = false;
        try {
            TSiteLists::Candidates(text);
        } catch (const ESiteUrl&) {
            threw = true;
        }
        Check(threw, "the candidates refuse what the parser refuses");
        return 0;
    }
    Check(url.Host.size() + url.Scheme.size() + url.Path.size() <= text.size(), "the parts come from the text");
    Check(text.find(url.Host) != std::string_view::npos, "the host is a piece of the text");
    // Bracketed hosts are exempt from the slash rule, so the test looks for a "[" anywhere in the
    // text.
    Check(url.Host.find('/') == std::string::npos || text.find('[') != std::string_view::npos,
          "a host out of brackets ends at the first slash");
    // What follows a bracketed host up to a ":" or "/" is the path as well.
    Check(url.Path.empty() || url.Path.front() == '/' || text.find('[') != std::string_view::npos,
          "a path starts with a slash");

    const std::string key = url.SiteKey();
    Check(key == TSiteLists::SiteKey(text), "the site key is the parsed one");
    // Port 0 stands for no port in the key: "example.com" alone, but "example.com:8080" with port
    // 8080.
    Check(url.Port == 0 ? key == url.Host : key == url.Host + ":" + std::to_string(url.Port), "the key is host and port");

    const std::vector<std::string> candidates = TSiteLists::Candidates(text);
    // The size test comes first because it guards the two index accesses. For "Example.com:8080"
    // these are "example.com:8080" and "example.com:*".
    Check(candidates.size() >= 2 && candidates[0] == Lower(key) && candidates[1] == Lower(url.Host) + ":*",
          "the site itself comes first, then the host with any port");
    for (const std::string& candidate : candidates)
        Check(candidate == Lower(candidate), "candidates are lower case");
    // Starts at 2, past the two exact-host entries; rfind with position 0 matches only at the very
    // start.
    for (std::size_t index = 2; index < candidates.size(); ++index)
        Check(candidates[index].rfind("*.", 0) == 0, "the others are wildcards of the host's domains");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateTempFolder();
    return 0;
}
