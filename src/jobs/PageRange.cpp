// Page ranges.
#include "jobs/PageRange.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vlpt {

namespace {

// Checks page-range texts and expands them into the pages to print. Both public functions strip
// spaces and split at commas, but only IsValidPageRange rejects bad input; PageList skips a span
// it cannot read and knows no page count, so a range should be validated before it is expanded.
std::string WithoutSpaces(const std::string& text)
{
    std::string result;
    for (const char c : text)
        if (c != ' ')
            result += c;
    return result;
}

// Empty parts are kept, and an empty text gives one empty part. ReadPage refuses these, which is
// how "", "1,,3" and "-5" become invalid ranges.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    while (true) {
        const auto end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

// A decimal integer of digits only that fits 32 bits.
std::optional<int> ReadPage(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone are not enough: 2147483648 overflows int and is reported through `error`.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

bool IsValidPageRange(const std::string& range, int pageCount)
{
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        const std::vector<std::string> parts = Split(item, '-');
        if (parts.size() == 1) {
            const auto page = ReadPage(parts[0]);
            if (!page || *page < 1 || *page > pageCount)
                return false;
        } else if (parts.size() == 2) {
            const auto first = ReadPage(parts[0]);
            const auto last = ReadPage(parts[1]);
            if (!first || !last || *first < 1 || *first > *last || *last > pageCount)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::string> PageList(const std::string& range, bool manualDuplex, bool reverse, TDuplexPass pass)
{
    std::vector<std::string> pages;
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        const auto dash = item.find('-');
        if (dash == std::string::npos) {
            // A single item is passed on as text, so "07" stays "07", while spans are renumbered.
            pages.push_back(item);
            continue;
        }
        const auto first = ReadPage(item.substr(0, dash));
        const auto last = ReadPage(item.substr(dash + 1));
        if (!first || !last)
            continue;
        for (int page = *first; page <= *last; ++page)
            pages.push_back(std::to_string(page));
    }
    // Reversal comes before the duplex split, so the passes pick positions in the reversed list,
    // not page numbers.
    if (reverse)
        std::reverse(pages.begin(), pages.end());
    if (!manualDuplex)
        return pages;

    std::vector<std::string> half;
    // Positions count from 1: the first pass takes the even ones, the second the odd ones.
    for (std::size_t index = pass == TDuplexPass::First ? 1 : 0; index < pages.size(); index += 2)
        half.push_back(pages[index]);
    if (pass == TDuplexPass::First)
        std::reverse(half.begin(), half.end());
    return half;
}

} // namespace vlpt
