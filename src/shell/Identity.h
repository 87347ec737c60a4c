// Product identity: the branding values used for titles, folders, file names and certificates.
#pragma once

#include <cstdint>
#include <string>

namespace vlpt {

// Read-only after start-up; safe to read from any thread.
struct TIdentity {
    std::string ProductName;
    std::string InternalName;
    std::string CompanyName;
    std::string ShortCompanyName;
    std::string CompanyCountry;
    std::string Website;
    std::string DefaultPortText;

    // The built-in values with every placeholder token replaced by its debug default.
    static TIdentity BuiltIn();

    // Replaces each value that still equals its placeholder token with its debug default.
    void ResolvePlaceholders();

    // The default port parsed as an unsigned 16-bit number; 0 or unparsable text gives 24443.
    std::uint16_t DefaultPort() const;
};

inline constexpr std::uint16_t kFallbackPort = 24443;

// The process-wide identity (resolved on first use).
const TIdentity& Identity();

} // namespace vlpt
