// A site address as typed or sent as a connection's origin, split into scheme, host, port and path.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vlpt {

// A port part that is not a number, or a host longer than DNS allows.
class ESiteUrl : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Plain value; safe to use from any thread.
struct TSiteUrl {
    std::string Scheme;
    std::string Host;
    std::uint16_t Port = 0; // 0 when the text states no port
    std::string Path;

    // Text before "://" is the scheme; an optional user part up to the first "@" before any "/" is
    // skipped; a host in square brackets loses them; the host ends at the first ":" or "/"; the
    // digits after ":" are the port; the rest is the path. A text without scheme, "/" or ":" is the
    // host as a whole. Throws ESiteUrl when the port part is not a number from 0 to 65535, and when
    // the host is longer than 253 characters.
    static TSiteUrl Parse(std::string_view text);

    // The host, followed by ":" and the port when a port is stated; letter case as given.
    std::string SiteKey() const;
};

} // namespace vlpt
