// The site list files: an origin (the input's first line) checked against an allow list and a
// block list (the rest, split at the first NUL byte) written as files, and lists rewritten.
#include "FuzzSupport.h"

#include "sites/SiteLists.h"
#include "sites/SiteUrl.h"

#include <algorithm>
#include <fstream>

using namespace vlpt;
using vlpt::fuzz::Check;

namespace {

void WriteBytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Check(static_cast<bool>(file), "the list file is written");
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool Lists(const std::vector<std::string>& lines, const std::string& candidate)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return EqualIgnoringCase(line, candidate); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest = fuzz::Text(data, size);
    const auto lineEnd = rest.find('\n');
    const std::string origin(rest.substr(0, lineEnd));
    rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
    const auto split = rest.find('\0');
    const std::string_view allowText = rest.substr(0, split);
    const std::string_view blockText = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

    const std::filesystem::path folder = fuzz::FreshFolder("data");
    const TSiteLists lists(folder);
    WriteBytes(lists.Path(TSiteList::Allow), allowText);
    WriteBytes(lists.Path(TSiteList::Block), blockText);

    const std::vector<std::string> allowed = lists.Read(TSiteList::Allow);
    const std::vector<std::string> blocked = lists.Read(TSiteList::Block);
    for (const auto* lines : {&allowed, &blocked})
        for (const std::string& line : *lines)
            Check(line.find('\n') == std::string::npos, "an entry is one line");

    TSiteStatus status = TSiteStatus::Unknown;
    try {
        status = lists.CheckSite(origin);
    } catch (const ESiteUrl&) {
        return 0; // refused without asking
    }
    // The first candidate on either list decides, the allow list asked first.
    TSiteStatus expected = TSiteStatus::Unknown;
    for (const std::string& candidate : TSiteLists::Candidates(origin)) {
        if (Lists(allowed, candidate)) {
            expected = TSiteStatus::Allowed;
            break;
        }
        if (Lists(blocked, candidate)) {
            expected = TSiteStatus::Blocked;
            break;
        }
    }
    Check(status == expected, "the first listed candidate decides");

    // What the site manager saves reads back as it was, and the site it adds is then allowed.
    lists.Write(TSiteList::Allow, allowed);
    Check(lists.Read(TSiteList::Allow) == allowed, "a saved list reads back the same");
    if (status == TSiteStatus::Unknown) {
        const std::string key = TSiteLists::SiteKey(origin);
        lists.Append(TSiteList::Allow, key);
        Check(lists.CheckSite(origin) == TSiteStatus::Allowed, "a site added to the allow list is allowed");
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateTempFolder();
    return 0;
}
