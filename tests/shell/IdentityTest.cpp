// Identity placeholders, default port, version text and command-line lookup.
#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/Version.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

// Checks the small text rules that start-up rests on: filling unset identity values, reading a
// port and a version from text, and finding options on the command line. Each test builds its own
// objects or calls a plain function on literal text, so nothing carries over from one to the next.
// Port and version text that cannot be used must give a fixed fallback value, not an error.
TEST(IdentityTest, PlaceholdersBecomeDebugDefaults)
{
    TIdentity identity{"{product_name}", "{internal_name}", "{company_name}", "{short_company_name}",
        "{company_country}", "{website}", "24443"};
    identity.ResolvePlaceholders();
    EXPECT_EQ(identity.ProductName, "VLPT DEBUG MODE");
    EXPECT_EQ(identity.InternalName, "vlptdebug");
    EXPECT_EQ(identity.CompanyName, "COMPANY");
    EXPECT_EQ(identity.ShortCompanyName, "SHORTCOMPANY");
    EXPECT_EQ(identity.CompanyCountry, "AR");

    const TIdentity& builtIn = Identity();
    EXPECT_EQ(builtIn.ProductName, "Vellumport");
    EXPECT_EQ(builtIn.InternalName, "VLPT");
    EXPECT_EQ(builtIn.ShortCompanyName, "Arbolake");
}

TEST(IdentityTest, DefaultPortZeroOrUnparsableIs24443)
{
    // 70000 is above 65535, the top of 16 bits, so it must fall back to 24443 and not wrap around
    // to 4464.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"24443", 24443}, {"8080", 8080}, {"0", 24443}, {"", 24443}, {"x", 24443}, {"70000", 24443}};
    for (const auto& [text, expected] : cases) {
        TIdentity identity = TIdentity::BuiltIn();
        identity.DefaultPortText = text;
        EXPECT_EQ(identity.DefaultPort(), expected) << text;
    }
}

TEST(VersionTest, FourNumbersOrZeros)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3.4", "1.2.3.4"}, {"0.1.0.0", "0.1.0.0"}, {"1.2.3", "0.0.0.0"}, {"1.2.3.4.5", "0.0.0.0"},
        {"", "0.0.0.0"}, {"1..3.4", "0.0.0.0"}, {"a.b.c.d", "0.0.0.0"}, {"@PROJECT_VERSION@", "0.0.0.0"}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(VersionFromText(text), expected) << text;
    EXPECT_NE(ProgramVersion(), "0.0.0.0");
}

TEST(CommandLineTest, ShortAndLongFormsAreCaseSensitive)
{
    TCommandLine commandLine({"-q", "--reinstall-certificates", "--Port=1", "--verbose=x"});
    EXPECT_TRUE(commandLine.HasOption('q', "quiet"));
    EXPECT_TRUE(commandLine.HasOption('c', "reinstall-certificates"));
    EXPECT_TRUE(commandLine.HasOption("verbose"));
    EXPECT_FALSE(commandLine.HasOption('Q', "Quiet"));
    // No matching by first letter: --verbose is present, yet it does not answer for v or version.
    EXPECT_FALSE(commandLine.HasOption('v', "version"));
    EXPECT_FALSE(TCommandLine({"--q"}).HasOption('q', "quiet"));
    EXPECT_FALSE(TCommandLine({"-quiet"}).HasOption('q', "quiet"));
    EXPECT_EQ(commandLine.LongValue("Port"), "1");
    // A value counts only after an equals sign, not as the next argument.
    EXPECT_EQ(TCommandLine({"--Port", "5"}).LongValue("Port"), "");
}

} // namespace
} // namespace vlpt
