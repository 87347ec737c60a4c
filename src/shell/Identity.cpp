// Product identity values and their placeholder rule.
#include "shell/Identity.h"

#include <charconv>

namespace vlpt {

namespace {

// Field is a pointer to member, so one loop can treat all the strings alike. A new placeholder
// needs only a new row in the table below.
struct TPlaceholder {
    std::string TIdentity::*Field;
    const char* Token;
    const char* DebugDefault;
};

const TPlaceholder kPlaceholders[] = {
    {&TIdentity::ProductName, "{product_name}", "VLPT DEBUG MODE"},
    {&TIdentity::InternalName, "{internal_name}", "vlptdebug"},
    {&TIdentity::CompanyName, "{company_name}", "COMPANY"},
    {&TIdentity::ShortCompanyName, "{short_company_name}", "SHORTCOMPANY"},
    {&TIdentity::CompanyCountry, "{company_country}", "AR"},
    {&TIdentity::Website, "{website}", "https://debug.invalid/"},
};

} // namespace

TIdentity TIdentity::BuiltIn()
{
    TIdentity identity{
        .ProductName = "Vellumport",
        .InternalName = "VLPT",
        .CompanyName = "Arbolake Software S.A.",
        .ShortCompanyName = "Arbolake",
        .CompanyCountry = "AR",
        .Website = "https://vellumport.arbolake.example/",
        .DefaultPortText = "24443",
    };
    identity.ResolvePlaceholders();
    return identity;
}

void TIdentity::ResolvePlaceholders()
{
    for (const auto& placeholder : kPlaceholders) {
        // The whole value must equal the token: "{internal_name}" becomes "vlptdebug", but text
        // that merely contains the token stays. A second call changes nothing, as no default is
        // itself a token.
        if (this->*placeholder.Field == placeholder.Token)
            this->*placeholder.Field = placeholder.DebugDefault;
    }
}

std::uint16_t TIdentity::DefaultPort() const
{
    std::uint16_t port = 0;
    const char* first = DefaultPortText.data();
    const char* last = first + DefaultPortText.size();
    auto [end, error] = std::from_chars(first, last, port);
    // Parsing into 16 bits rejects "70000" as out of range, "443x" fails because text is left
    // over, and empty text or "-1" does not parse at all.
    if (error != std::errc{} || end != last || port == 0)
        return kFallbackPort;
    return port;
}

const TIdentity& Identity()
{
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const TIdentity identity = TIdentity::BuiltIn();
    return identity;
}

} // namespace vlpt
