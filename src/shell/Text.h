// Small text helpers: ASCII case without the locale (names, keys, hosts and headers are ASCII).
#pragma once

#include <string>
#include <string_view>

namespace vlpt {

constexpr char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLower(std::string_view text);

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

} // namespace vlpt
