// Parsing of site addresses.
#include "sites/SiteUrl.h"

#include <algorithm>

namespace vlpt {

namespace {

// The longest host name DNS allows. Every list candidate is a suffix of the host, so a longer one
// would cost memory by the square of its length and cannot name a real site anyway.
constexpr std::size_t kMaxHostLength = 253;

// Every branch of Parse takes its host through here, so the limit holds for plain, bracketed and
// scheme-less forms alike. An empty host passes.
std::string CheckedHost(std::string_view host)
{
    if (host.size() > kMaxHostLength)
        throw ESiteUrl("The host name is longer than " + std::to_string(kMaxHostLength) + " characters");
    return std::string(host);
}

std::uint16_t ParsePort(std::string_view digits)
{
    // "host:" therefore equals "host"; a stated port 0 also reads as no port.
    if (digits.empty())
        return 0;
    unsigned long value = 0;
    for (char c : digits) {
        // Testing the value before the next digit keeps it at 655359 or less, so long input cannot
        // overflow. "700000" stops at its sixth digit, while "70000" is caught after the loop.
        if (c < '0' || c > '9' || value > 65535)
            throw ESiteUrl("'" + std::string(digits) + "' is not a valid port number");
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535)
        throw ESiteUrl("'" + std::string(digits) + "' is not a valid port number");
    return static_cast<std::uint16_t>(value);
}

} // namespace

TSiteUrl TSiteUrl::Parse(std::string_view text)
{
    TSiteUrl url;
    std::string_view rest = text;
    if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
        url.Scheme = std::string(rest.substr(0, schemeEnd));
        rest.remove_prefix(schemeEnd + 3);
    } else if (rest.find_first_of("/:") == std::string_view::npos) {
        url.Host = CheckedHost(rest);
        return url;
    }

    const auto firstSlash = rest.find('/');
    // The search ends at the first slash, so an "@" inside the path does not cut off the host.
    if (const auto at = rest.substr(0, firstSlash).find('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);

    // Brackets protect the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port 8080.
    // Without a closing bracket, all the remaining text is the host.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        const auto hostEnd = close == std::string_view::npos ? rest.size() : close;
        url.Host = CheckedHost(rest.substr(1, hostEnd - 1));
        rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
    } else {
        const auto hostEnd = std::min(rest.find_first_of(":/"), rest.size());
        url.Host = CheckedHost(rest.substr(0, hostEnd));
        rest.remove_prefix(hostEnd);
    }

    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        const auto portEnd = std::min(rest.find('/'), rest.size());
        url.Port = ParsePort(rest.substr(0, portEnd));
        rest.remove_prefix(portEnd);
    }
    url.Path = std::string(rest);
    return url;
}

// No default port is derived from the scheme, so "example.com" and "example.com:443" are different
// keys.
std::string TSiteUrl::SiteKey() const
{
    return Port != 0 ? Host + ":" + std::to_string(Port) : Host;
}

} // namespace vlpt
