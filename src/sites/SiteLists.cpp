// Site lists: files, migration from the old names, candidate entries and lookup.
#include "sites/SiteLists.h"

#include "shell/Text.h"
#include "sites/SiteUrl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Keeps two text files of site entries and decides from them whether an origin is allowed, blocked
// or unknown. CheckSite makes sure both files exist, turns the origin into exact and wildcard
// strings, reads both files and looks for equal lines; no pattern matching takes place, so a "*"
// works only in the forms Candidates builds. Reading, writing and appending handle whole files,
// and the data folder is the only state.
constexpr const char* kAllowListName = "allow_list";
constexpr const char* kBlockListName = "block_list";
constexpr const char* kOldAllowListName = "white_list";
constexpr const char* kOldBlockListName = "black_list";

bool Contains(const std::vector<std::string>& lines, std::string_view candidate)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return EqualIgnoringAsciiCase(line, candidate); });
}

void MigrateOldList(const fs::path& oldPath, const fs::path& newPath)
{
    // The old list counts only while the new file does not exist, so a second run cannot overwrite
    // later edits to the new one.
    if (!fs::exists(oldPath) || fs::exists(newPath))
        return;
    fs::copy_file(oldPath, newPath);
    fs::last_write_time(newPath, fs::last_write_time(oldPath));
}

void CreateEmptyWhenMissing(const fs::path& path)
{
    if (fs::exists(path))
        return;
    std::ofstream file(path, std::ios::binary);
    if (!file)
        throw fs::filesystem_error("Cannot create file", path, std::error_code(errno, std::generic_category()));
}

} // namespace

TSiteLists::TSiteLists(fs::path dataFolder) : m_dataFolder(std::move(dataFolder)) {}

fs::path TSiteLists::Path(TSiteList list) const
{
    return m_dataFolder / (list == TSiteList::Allow ? kAllowListName : kBlockListName);
}

void TSiteLists::Prepare() const
{
    // Migration has to come before the empty files are created: an empty new file would make
    // MigrateOldList skip the old list.
    MigrateOldList(m_dataFolder / kOldAllowListName, Path(TSiteList::Allow));
    MigrateOldList(m_dataFolder / kOldBlockListName, Path(TSiteList::Block));
    CreateEmptyWhenMissing(Path(TSiteList::Allow));
    CreateEmptyWhenMissing(Path(TSiteList::Block));
}

std::string TSiteLists::SiteKey(std::string_view origin)
{
    return TSiteUrl::Parse(origin).SiteKey();
}

std::vector<std::string> TSiteLists::Candidates(std::string_view origin)
{
    const TSiteUrl url = TSiteUrl::Parse(origin);
    const std::string host = AsciiLower(url.Host);
    const std::string hostPort = AsciiLower(url.SiteKey());

    std::vector<std::string> candidates{hostPort, host + ":*"};
    for (std::size_t dot = hostPort.find('.', 1); dot != std::string::npos; dot = hostPort.find('.', dot + 1))
        candidates.push_back("*" + hostPort.substr(dot));
    for (std::size_t dot = host.find('.', 1); dot != std::string::npos; dot = host.find('.', dot + 1))
        candidates.push_back("*" + host.substr(dot) + ":*");
    return candidates;
}

TSiteStatus TSiteLists::CheckSite(std::string_view origin) const
{
    Prepare();
    const std::vector<std::string> candidates = Candidates(origin);
    const std::vector<std::string> allowed = Read(TSiteList::Allow);
    const std::vector<std::string> blocked = Read(TSiteList::Block);
    for (const std::string& candidate : candidates) {
        if (Contains(allowed, candidate))
            return TSiteStatus::Allowed;
        if (Contains(blocked, candidate))
            return TSiteStatus::Blocked;
    }
    return TSiteStatus::Unknown;
}

std::vector<std::string> TSiteLists::Read(TSiteList list) const
{
    const fs::path path = Path(list);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (!fs::exists(path))
            return {};
        throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    }
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\nb" gives "a" (end moves from 2 to 1, next is 3) and then "b". A final line break adds
    // no empty entry, but an empty line in between is kept as one.
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        const std::size_t next = end == std::string::npos ? content.size() : end + 1;
        if (end == std::string::npos)
            end = content.size();
        else if (end > start && content[end - 1] == '\r')
            --end;
        lines.emplace_back(content, start, end - start);
        start = next;
    }
    return lines;
}

void TSiteLists::Write(TSiteList list, const std::vector<std::string>& entries) const
{
    const fs::path path = Path(list);
    std::string content;
    for (const std::string& entry : entries)
        content += entry + "\r\n";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a failure at that point still reaches the check below; the
    // destructor would hide it.
    if (file)
        file.close();
    if (!file)
        throw std::runtime_error(path.string() + ": " + std::strerror(errno));
}

void TSiteLists::Append(TSiteList list, const std::string& entry) const
{
    // Only creates the file and migrates nothing, so Prepare has to run earlier if an old list is
    // to be taken over. Duplicates are not filtered out.
    CreateEmptyWhenMissing(Path(list));
    std::vector<std::string> entries = Read(list);
    entries.push_back(entry);
    Write(list, entries);
}

} // namespace vlpt
