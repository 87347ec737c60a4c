// Small text helpers.
#include "shell/Text.h"

#include <algorithm>

namespace vlpt {

// Lowers and compares text one char at a time, changing only A to Z.
std::string AsciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = AsciiLower(c);
    return lower;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first because std::equal reads b for the full length of a.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

} // namespace vlpt
