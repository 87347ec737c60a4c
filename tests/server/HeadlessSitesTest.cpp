// Headless use by a person: the start-up summary, --help, and the sites managed from the command
// line beside a running instance.
#include "HeadlessProgram.h"
#include "TestWebSocketClient.h"

#include "server/LocalNetworkAccessPolicy.h"
#include "shell/FileWriting.h"
#include "shell/Version.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

// Run() starts a second, short-lived process with the same environment as the service, so both
// work on the same data folder; OpenFrom() then shows what the running service makes of a change.
class HeadlessSitesTest : public HeadlessProgramTest {
protected:
    TProcessResult Run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{VLPT_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProcess(command, {}, std::chrono::seconds(60), m_options);
    }
    // Returns the HTTP status of the handshake: 101 when the site is admitted, 403 when it is
    // refused. The client is a temporary, so no connection outlives the call.
    int OpenFrom(const std::string& origin) { return TTestWebSocketClient(m_port, Authority()).Open(origin); }
};

TEST_F(HeadlessSitesTest, TheSummarySaysWhereItListensWhatItKeepsAndWhoMayConnect)
{
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    // Listed in the order they must appear. The authority's line stops at the bracket because the
    // text after it is not checked here.
    const std::vector<std::string> expected{
        "Vellumport " + ProgramVersion() + " is running headless.",
        "Address: wss://localhost:" + std::to_string(m_port),
        "Data folder: " + m_dataFolder.string() + "/",
        "Authority: " + (m_dataFolder / "vlpt_ca.cer").string() + " (",
        "Allowed sites: 1; other sites are refused (--allow-site=https://host:port allows one",
        "Local Network Access: neither Chromium nor Google Chrome is installed; no browser policy is needed.",
    };
    // Waiting for the last line is enough: the search below fails if an earlier one does not stand
    // before it.
    EXPECT_TRUE(service->WaitForOutput(
        [&](const std::string& out, const std::string&) {
            return out.find(expected.back()) != std::string::npos;
        },
        std::chrono::seconds(20)));
    // Each search starts where the previous match ended, so a line that is present but out of
    // order fails too.
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const std::size_t found = service->Output().find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << service->Output();
        at = found + line.size();
    }
    EXPECT_EQ(service->Stop().Code, 0);
}

TEST_F(HeadlessSitesTest, SitesChangedFromTheCommandLineTakeEffectInTheRunningInstance)
{
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    // Refused first, so that the 101 further down can only come from the change made in between.
    EXPECT_EQ(OpenFrom("https://shop.example:8443"), 403);

    struct TCase {
        std::vector<std::string> Arguments;
        int Exit;
        std::string Line;
    };
    // The cases run in this order and build on each other: --list-sites shows what the two before
    // it stored, with the scheme dropped and the host in lower case. The exit codes tell a change
    // made (0) from a site on neither list (1) and from text that is no site (2).
    const TCase cases[] = {
        {{"--allow-site=https://Shop.Example:8443"}, 0, "Allowed shop.example:8443."},
        {{"--block-site=*.ads.example"}, 0, "Blocked *.ads.example."},
        {{"--list-sites"}, 0, "allow localhost:8443\nallow shop.example:8443\nblock *.ads.example\n"},
        {{"--remove-site=nowhere.example"}, 1, "nowhere.example is on neither list."},
        {{"--allow-site=https://bad host"}, 2, "Not a site: \"https://bad host\""},
    };
    for (const TCase& c : cases) {
        const TProcessResult result = Run(c.Arguments);
        EXPECT_EQ(result.Exit.Code, c.Exit) << c.Arguments[0] << result.Output;
        EXPECT_NE(result.Output.find(c.Line), std::string::npos) << c.Arguments[0] << "\n" << result.Output;
    }
    // The running instance admits the allowed site at once, and refuses it once removed.
    EXPECT_EQ(OpenFrom("https://shop.example:8443"), 101);
    // Removing the site puts it on neither list, and headless that is enough for a refusal; it
    // need not be blocked.
    EXPECT_EQ(Run({"--remove-site=shop.example:8443"}).Exit.Code, 0);
    EXPECT_EQ(OpenFrom("https://shop.example:8443"), 403);
    EXPECT_EQ(service->Stop().Code, 0);
}

TEST_F(HeadlessSitesTest, HelpListsEveryOptionAndAnUnknownSiteIsToldHowToAllowIt)
{
    // Run before the service is started, so the help has to come, and the process end, without a
    // running instance.
    const TProcessResult help = Run({"--help"});
    EXPECT_EQ(help.Exit.Code, 0);
    for (const char* option : {"--reinstall-certificates", "--quiet", "--version", "--debug", "--verbose",
                               "--headless", "--Port=N", "--allow-site=ORIGIN", "--block-site=ORIGIN",
                               "--remove-site=ORIGIN", "--list-sites", "--help"})
        EXPECT_NE(help.Output.find(option), std::string::npos) << option;

    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    EXPECT_EQ(OpenFrom("https://unknown.example"), 403);
    EXPECT_TRUE(service->WaitForOutput(
        [](const std::string& out, const std::string&) {
            // The site is named without its scheme, and the suggested option carries that same
            // form, ready to be typed.
            return out.find("Connection from unknown.example refused: the site is not on the allow list. "
                            "--allow-site=unknown.example allows it.")
                != std::string::npos;
        },
        std::chrono::seconds(20)))
        << service->Output();
    EXPECT_EQ(service->Stop().Code, 0);
}

// Chromium is installed in the stand-in root, beside an administrator's own policy file, and
// pkexec grants at once keeping the environment: as root the program writes the policy itself,
// as a user through its elevated copy.
class HeadlessSitePolicyTest : public HeadlessSitesTest {
protected:
    void SetUp() override
    {
        // Has to come first: it makes the folders and the executable pkexec that the lines below
        // build on, and runs the program once while there is no Chromium folder yet. The policy is
        // therefore still unwritten when a test begins.
        HeadlessSitesTest::SetUp();
        fs::create_directories(PolicyFolder());
        std::ofstream(PolicyFolder() / "admin.json") << kAdministratorPolicy;
        // Truncating replaces the refusing script but keeps the file's permissions, so it stays
        // executable. The new one runs its arguments in its own place and passes their exit code
        // on.
        std::ofstream(m_root / "pkexec", std::ios::trunc) << "#!/bin/sh\nexec \"$@\"\n";
    }
    // Lies under the folder given as VLPT_SYSTEM_ROOT, so the machine's own /etc is not involved.
    fs::path PolicyFolder() const { return m_root / "root/etc/chromium/policies/managed"; }
    fs::path PolicyFile() const { return PolicyFolder() / "vlpt-local-network-access.json"; }

    // Compared character for character after each option: the program may add its own file to the
    // folder but must leave this one as it was.
    static constexpr const char* kAdministratorPolicy = R"({"HomepageLocation":"https://intranet.example"})";
};

TEST_F(HeadlessSitePolicyTest, SiteOptionsKeepTheBrowsersPolicyInStepWithTheAllowList)
{
    struct TCase {
        std::string Option;
        std::vector<std::string> AllowList; // after the option; the fixture allows localhost:8443
        std::string PolicyLine;             // empty: the allow list gives the same policy, nothing is said
    };
    const std::string updated = "The Local Network Access policy of Chromium and Google Chrome was updated: ";
    // Each case starts from the lists the one before left. Every allowed site here gives two
    // patterns: two sites make 4, the wildcard makes it 6, blocking shop.example:8443 takes it off
    // the allow list and leaves 4, then 2, and with no site left the policy goes. Blocking
    // ads.example changes only the block list, so the patterns stay the same.
    const TCase cases[] = {
        {"--allow-site=https://Shop.Example:8443", {"localhost:8443", "shop.example:8443"},
         updated + "4 patterns for the allowed sites."},
        {"--allow-site=*.shop.example", {"localhost:8443", "shop.example:8443", "*.shop.example"},
         updated + "6 patterns for the allowed sites."},
        {"--block-site=ads.example", {"localhost:8443", "shop.example:8443", "*.shop.example"}, ""},
        {"--block-site=shop.example:8443", {"localhost:8443", "*.shop.example"},
         updated + "4 patterns for the allowed sites."},
        {"--remove-site=*.shop.example", {"localhost:8443"}, updated + "2 patterns for the allowed sites."},
        {"--remove-site=localhost:8443", {},
         "The Local Network Access policy of Chromium and Google Chrome was removed: no site is allowed."},
    };
    for (const TCase& c : cases) {
        // Names the option in each failure below, which would otherwise not tell the cases apart.
        SCOPED_TRACE(c.Option);
        const TProcessResult result = Run({c.Option});
        EXPECT_EQ(result.Exit.Code, 0) << result.Output << result.Errors;
        // An unchanged policy must not be mentioned at all, so the search is for the bare name,
        // not for one particular sentence.
        if (c.PolicyLine.empty())
            EXPECT_EQ(result.Output.find("Local Network Access"), std::string::npos) << result.Output;
        else
            EXPECT_NE(result.Output.find(c.PolicyLine), std::string::npos) << result.Output;
        // The expected file is worked out from the list by the policy class itself, so this checks
        // that the file follows the allow list; the counts in PolicyLine are the figures fixed by
        // hand.
        const std::vector<std::string> patterns = TLocalNetworkAccessPolicy::Translate(c.AllowList).Patterns;
        // With no pattern left the file has to be gone, not merely empty.
        if (patterns.empty())
            EXPECT_FALSE(fs::exists(PolicyFile()));
        else
            EXPECT_EQ(ReadWholeFile(PolicyFile()), TLocalNetworkAccessPolicy::PolicyText(patterns));
        EXPECT_EQ(ReadWholeFile(PolicyFolder() / "admin.json"), kAdministratorPolicy);
    }
}

TEST_F(HeadlessSitePolicyTest, TheSummarySaysWhetherTheBrowsersPolicyIsInPlace)
{
    // The summary is written at start-up, so each call starts an instance of its own and stops it
    // before the lists are changed again. A failed ASSERT_TRUE leaves only the lambda, which must
    // return void for it; the test itself goes on.
    const auto summaryLine = [this](const std::string& expected) {
        auto service = StartHeadless();
        ASSERT_TRUE(Accepts(m_port)) << service->Errors();
        EXPECT_TRUE(service->WaitForOutput(
            [&](const std::string& out, const std::string&) { return out.find(expected) != std::string::npos; },
            std::chrono::seconds(30)))
            << service->Output();
        EXPECT_EQ(service->Stop().Code, 0);
    };
    summaryLine("Local Network Access: the browsers' policy is not in place: Chromium refuses pages of public sites "
                "unless the user allows them at its prompt; --reinstall-certificates writes it");
    // Writes the policy as well as the list: localhost:8443 and shop.example:8443 give the 4
    // patterns the next summary counts.
    ASSERT_EQ(Run({"--allow-site=shop.example:8443"}).Exit.Code, 0);
    summaryLine("Local Network Access: the browsers' policy is in place (4 patterns): pages of the allowed sites "
                "reach the service without the browser's prompt.");
    // Edited by hand: a line no pattern expresses is counted; a site added is missing from the policy.
    std::ofstream(m_dataFolder / "allow_list", std::ios::app | std::ios::binary) << "[::1]:8443\r\nnew.example\r\n";
    // The lines were appended straight to the file, without an option that would have updated the
    // policy, so the policy still holds the 4 patterns of before. Of the two new lines, [::1]:8443
    // is the one left out.
    summaryLine("Local Network Access: the browsers' policy does not match the allow list; --reinstall-certificates "
                "rewrites it (as root or through pkexec). 1 allow-list line left out (the browsers' patterns cannot "
                "express it).");
    // The installation brings it in step again.
    const TProcessResult installed = Run({"--headless", "--reinstall-certificates"});
    // With --reinstall-certificates the program does its work and ends, even beside --headless;
    // Run() expects it to exit within its 60 s.
    EXPECT_EQ(installed.Exit.Code, 0) << installed.Output << installed.Errors;
    // The expected list lacks [::1]:8443, which gives no pattern, although the line is still in
    // the allow list.
    EXPECT_EQ(ReadWholeFile(PolicyFile()),
              TLocalNetworkAccessPolicy::PolicyText(
                  TLocalNetworkAccessPolicy::Translate({"localhost:8443", "shop.example:8443", "new.example"}).Patterns));
}

} // namespace
} // namespace vlpt::test
