// Headless use by a person: the start-up summary, --help, and the sites managed from the command
// line beside a running instance.
#include "HeadlessProgram.h"
#include "TestWebSocketClient.h"

#include "shell/Version.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

class HeadlessSitesTest : public HeadlessProgramTest {
protected:
    TProcessResult Run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{VLPT_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProcess(command, {}, std::chrono::seconds(60), m_options);
    }
    int OpenFrom(const std::string& origin) { return TTestWebSocketClient(m_port, Authority()).Open(origin); }
};

TEST_F(HeadlessSitesTest, TheSummarySaysWhereItListensWhatItKeepsAndWhoMayConnect)
{
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const std::vector<std::string> expected{
        "Vellumport " + ProgramVersion() + " is running headless.",
        "Address: wss://localhost:" + std::to_string(m_port),
        "Data folder: " + m_dataFolder.string() + "/",
        "Authority: " + (m_dataFolder / "vlpt_ca.cer").string() + " (",
        "Allowed sites: 1; other sites are refused (--allow-site=https://host:port allows one",
    };
    EXPECT_TRUE(service->WaitForOutput(
        [&](const std::string& out, const std::string&) {
            return out.find(expected.back()) != std::string::npos;
        },
        std::chrono::seconds(20)));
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
    EXPECT_EQ(OpenFrom("https://shop.example:8443"), 403);

    struct TCase {
        std::vector<std::string> Arguments;
        int Exit;
        std::string Line;
    };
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
    EXPECT_EQ(Run({"--remove-site=shop.example:8443"}).Exit.Code, 0);
    EXPECT_EQ(OpenFrom("https://shop.example:8443"), 403);
    EXPECT_EQ(service->Stop().Code, 0);
}

TEST_F(HeadlessSitesTest, HelpListsEveryOptionAndAnUnknownSiteIsToldHowToAllowIt)
{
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
            return out.find("Connection from unknown.example refused: the site is not on the allow list. "
                            "--allow-site=unknown.example allows it.")
                != std::string::npos;
        },
        std::chrono::seconds(20)))
        << service->Output();
    EXPECT_EQ(service->Stop().Code, 0);
}

} // namespace
} // namespace vlpt::test
