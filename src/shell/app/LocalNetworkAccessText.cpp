// Texts about the Local Network Access policy.
#include "shell/app/LocalNetworkAccessText.h"

#include "sites/SiteLists.h"

#include <exception>

namespace vlpt {

namespace {

// Puts the outcome of a policy update, or the present state of the policy, into English sentences,
// and reads the allow list that the policy follows. The text functions only build and return
// strings; showing them is left to the caller. Both share the policy's name or the counting
// helper, so their wording stays alike.
constexpr const char* kPolicy = "The Local Network Access policy of Chromium and Google Chrome";

// Only 1 takes the singular: 1 gives "1 pattern", while 0 and 2 give "0 patterns" and "2
// patterns".
std::string Count(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

std::optional<std::vector<std::string>> ReadAllowList(const std::filesystem::path& dataFolder)
{
    try {
        const TSiteLists lists(dataFolder);
        lists.Prepare();
        return lists.Read(TSiteList::Allow);
    } catch (const std::exception&) {
        // An empty optional means the list is unknown; an empty vector inside it is a real answer,
        // that the list holds nothing. Callers must keep the two apart.
        return std::nullopt;
    }
}

std::vector<std::string> LocalNetworkAccessUpdateLines(const TLocalNetworkAccessUpdate& update)
{
    using TResult = TLocalNetworkAccessUpdate::TResult;
    std::vector<std::string> lines;
    switch (update.Result) {
    case TResult::NoBrowser:
    case TResult::InStep:
        return lines;
    case TResult::Written:
        // Zero patterns is reported as a removal, not as an update with "0 patterns".
        lines.push_back(update.Patterns == 0
                            ? std::string(kPolicy) + " was removed: no site is allowed."
                            : std::string(kPolicy) + " was updated: "
                                  + Count(update.Patterns, "pattern", "patterns") + " for the allowed sites.");
        // Follows either sentence above, with one output line for each allow-list line that was
        // left out.
        for (const std::string& line : update.LeftOut)
            lines.push_back("Left out of it (no browser pattern expresses it): \"" + line + "\".");
        return lines;
    case TResult::NotPossible:
        lines.push_back(std::string(kPolicy)
                        + " was not updated: it needs root, and pkexec is not installed (run the command with sudo).");
        return lines;
    case TResult::Refused:
        lines.push_back(std::string(kPolicy)
                        + " was not updated: administrator rights were not granted (--reinstall-certificates writes it).");
        return lines;
    // TService::UpdateLocalNetworkAccess takes lines.front() for this result, so this case must
    // yield at least one line.
    case TResult::Failed:
        lines.push_back(std::string(kPolicy) + " was not updated: the elevated update ended with exit code "
                        + std::to_string(update.ExitStatus) + ".");
        return lines;
    }
    return lines;
}

std::string LocalNetworkAccessSummaryLine(TLocalNetworkAccessState state, const TLocalNetworkAccessSites& sites)
{
    std::string line = "Local Network Access: ";
    switch (state) {
    case TLocalNetworkAccessState::NoBrowser:
        // Returns at once, so the note on left-out lines below is not added when there is no
        // browser to use the patterns.
        return line + "neither Chromium nor Google Chrome is installed; no browser policy is needed.";
    case TLocalNetworkAccessState::InPlace:
        // An empty pattern list can be in place too: the state then agrees with the allow list by
        // there being no policy.
        line += sites.Patterns.empty()
            ? "no site is allowed, so the browsers have no policy of ours; pages of public sites meet the browser's prompt."
            : "the browsers' policy is in place (" + Count(sites.Patterns.size(), "pattern", "patterns")
                + "): pages of the allowed sites reach the service without the browser's prompt.";
        break;
    case TLocalNetworkAccessState::Missing:
        line += "the browsers' policy is not in place: Chromium refuses pages of public sites unless the user "
                "allows them at its prompt; --reinstall-certificates writes it (as root or through pkexec).";
        break;
    case TLocalNetworkAccessState::OutOfStep:
        line += "the browsers' policy does not match the allow list; --reinstall-certificates rewrites it (as root "
                "or through pkexec).";
        break;
    }
    // Shared by the states that break out of the switch. One line left out reads "1 allow-list
    // line left out" and ends with "it"; two read "2 allow-list lines left out" and end with
    // "them".
    if (!sites.LeftOut.empty())
        line += " " + Count(sites.LeftOut.size(), "allow-list line", "allow-list lines")
            + " left out (the browsers' patterns cannot express " + (sites.LeftOut.size() == 1 ? "it" : "them") + ").";
    return line;
}

} // namespace vlpt
