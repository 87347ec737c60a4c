// Site options of the command line.
#include "shell/app/SiteCommands.h"

#include "shell/CommandLine.h"
#include "shell/Text.h"
#include "shell/app/ConsoleRoles.h"
#include "sites/SiteLists.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace vlpt {

namespace {

// The entry an origin or a site stands for, as the prompt would store it (wildcard entries such as
// "*.example.com" or "host:*" as they are); empty when it names no site.
std::string EntryOf(const std::string& site)
{
    std::string entry;
    if (site.find("://") != std::string::npos) {
        try {
            entry = AsciiLower(TSiteLists::SiteKey(site));
        } catch (const std::exception&) {
            return {};
        }
    } else {
        // Without a scheme the text is taken as the entry itself, only lower-cased:
        // "Example.COM:8443" becomes "example.com:8443".
        entry = AsciiLower(site);
    }
    // Anything outside this ASCII set makes the whole entry invalid: "example.com/path" fails on
    // the slash, and so does a space or an accented letter. A leading colon, as in ":8443", is
    // refused because no host stands before it.
    const bool plain = !entry.empty() && entry.front() != ':' && std::all_of(entry.begin(), entry.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '_'
            || c == '*' || c == '[' || c == ']';
    });
    return plain ? entry : std::string();
}

// Drops every entry equal to `entry` regardless of ASCII case, duplicates included, and tells
// whether there was one. From "a.com", "b.com", "A.com", removing "a.com" leaves "b.com".
bool Remove(const TSiteLists& lists, TSiteList list, const std::string& entry)
{
    std::vector<std::string> entries = lists.Read(list);
    const auto end = std::remove_if(entries.begin(), entries.end(),
                                    [&](const std::string& line) { return EqualIgnoringAsciiCase(line, entry); });
    // No match: the list is not written at all.
    if (end == entries.end())
        return false;
    entries.erase(end, entries.end());
    lists.Write(list, entries);
    return true;
}

bool Contains(const TSiteLists& lists, TSiteList list, const std::string& entry)
{
    const std::vector<std::string> entries = lists.Read(list);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& line) { return EqualIgnoringAsciiCase(line, entry); });
}

// Moves the entry to `list`, taking it off the opposite one first so that it does not stand on
// both. Exceptions pass through to RunSiteCommand, which reports them.
int Put(const TSiteLists& lists, TSiteList list, const std::string& entry, std::FILE* out)
{
    const TSiteList other = list == TSiteList::Allow ? TSiteList::Block : TSiteList::Allow;
    Remove(lists, other, entry);
    // Repeating a command adds no duplicate, yet prints the same confirmation.
    if (!Contains(lists, list, entry))
        lists.Append(list, entry);
    WriteConsoleLine(out, (list == TSiteList::Allow ? "Allowed " : "Blocked ") + entry + ".");
    return static_cast<int>(TSiteCommandStatus::Done);
}

} // namespace

// Empty when no site option is given, which tells the caller that nothing was handled here;
// otherwise a TSiteCommandStatus as a number.
std::optional<int> RunSiteCommand(const TCommandLine& commandLine, const std::filesystem::path& dataFolder, std::FILE* out,
                                  const TAllowListEdited& edited)
{
    static constexpr const char* kEditing[] = {"allow-site", "block-site", "remove-site"};
    const char* option = nullptr;
    // No break, so with several editing options the last in kEditing wins, whatever their order on
    // the command line: --remove-site beats --allow-site. Just that one is carried out, and any of
    // them takes precedence over --list-sites.
    for (const char* name : kEditing)
        if (commandLine.HasOption(name))
            option = name;
    const bool listing = commandLine.HasOption("list-sites");
    if (!option && !listing)
        return std::nullopt;

    const TSiteLists lists(dataFolder);
    try {
        lists.Prepare();
        if (!option) {
            for (const std::string& entry : lists.Read(TSiteList::Allow))
                WriteConsoleLine(out, "allow " + entry);
            for (const std::string& entry : lists.Read(TSiteList::Block))
                WriteConsoleLine(out, "block " + entry);
            return static_cast<int>(TSiteCommandStatus::Done);
        }
        const std::string value = commandLine.LongValue(option);
        const std::string entry = EntryOf(value);
        // Checked before either list is touched, so a mistyped site changes nothing.
        if (entry.empty()) {
            WriteConsoleLine(out, "Not a site: \"" + value + "\" (give it as --" + std::string(option)
                                      + "=https://host:port or host:port).");
            return static_cast<int>(TSiteCommandStatus::InvalidSite);
        }
        int status = static_cast<int>(TSiteCommandStatus::Done);
        // The string_view makes this a comparison of characters; two `const char*` would compare
        // addresses.
        if (std::string_view(option) == "allow-site") {
            status = Put(lists, TSiteList::Allow, entry, out);
        } else if (std::string_view(option) == "block-site") {
            status = Put(lists, TSiteList::Block, entry, out);
        } else {
            // Both removals run before the results are combined. Joined directly with ||, a hit on
            // the allow list would skip the block list.
            const bool allowed = Remove(lists, TSiteList::Allow, entry);
            const bool blocked = Remove(lists, TSiteList::Block, entry);
            // Nothing changed, so this returns without calling `edited`.
            if (!allowed && !blocked) {
                WriteConsoleLine(out, entry + " is on neither list.");
                return static_cast<int>(TSiteCommandStatus::NotListed);
            }
            WriteConsoleLine(out, "Removed " + entry + ".");
        }
        // The edit is done and stays whatever follows it.
        if (edited)
            edited(lists.Read(TSiteList::Allow), out);
        return status;
    } catch (const std::exception& error) {
        WriteConsoleLine(out, std::string("The site lists cannot be used: ") + error.what());
        return static_cast<int>(TSiteCommandStatus::ListsUnusable);
    }
}

} // namespace vlpt
