// The program itself, headless: a page on the allow list is served end to end; others are refused;
// a port in use leaves it running without a server.
#include "HeadlessProgram.h"
#include "TestWebSocketClient.h"

#include "shell/Version.h"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

using HeadlessServiceTest = HeadlessProgramTest;

TEST_F(HeadlessServiceTest, PageOnTheAllowListIsServedAndOthersAreRefused)
{
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const TCertificate authority = Authority();
    ASSERT_FALSE(authority.Empty());

    TTestWebSocketClient page(m_port, authority);
    ASSERT_EQ(page.Open("https://localhost:8443"), 101);
    EXPECT_EQ(page.ReadText(), "{ \"version\" : \"" + ProgramVersion() + "\", \"connection\" : \"CONNECTED\" }");
    page.SendText(R"({"id":"1","type":"ping"})");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "last" : true })");
    page.SendBinary("0123456789abcdef");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "89abcdef", "type" : "error", "data" : )"
                               R"("Error: Malformed message. Operation not supported or invalid message" })");

    // Unknown sites are refused headless, and the console says so.
    EXPECT_EQ(TTestWebSocketClient(m_port, authority).Open("https://example.test"), 403);
    EXPECT_TRUE(service->WaitForOutput(
        [](const std::string& out, const std::string&) {
            return out.find("Connection from example.test refused: the site is not on the allow list.") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << service->Output();

    const TExitStatus ended = service->Stop();
    EXPECT_EQ(ended.Code, 0) << service->Errors();
    EXPECT_TRUE(fs::is_empty(m_root / "tmp"));
}

TEST_F(HeadlessServiceTest, PortInUseLeavesTheServiceRunningWithoutAServer)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), m_port});
    TProcess service({VLPT_EXECUTABLE, "--headless"}, m_options);
    EXPECT_TRUE(service.WaitForOutput(
        [](const std::string&, const std::string& errors) {
            return errors.find("Failed to bind socket to the port") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << service.Errors();
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.Stop().Code, 0);
}

} // namespace
} // namespace vlpt::test
