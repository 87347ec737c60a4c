// The program itself, headless: a page on the allow list is served end to end; others are refused;
// a port in use leaves it running without a server.
#include "HeadlessProgram.h"
#include "TestWebSocketClient.h"

#include "shell/Version.h"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

using HeadlessServiceTest = HeadlessProgramTest;

TEST_F(HeadlessServiceTest, PageOnTheAllowListIsServedAndOthersAreRefused)
{
    auto service = StartHeadless();
    // StartHeadless() also returns when the program has exited or 60 s (1200 waits of 50 ms) have
    // passed, so a return alone proves nothing: the port is tried once more, and a failure ends
    // the test with the program's errors.
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const TCertificate authority = Authority();
    ASSERT_FALSE(authority.Empty());

    TTestWebSocketClient page(m_port, authority);
    ASSERT_EQ(page.Open("https://localhost:8443"), 101);
    // The greeting is the first message on a new connection and has to be read before an answer
    // can be.
    EXPECT_EQ(page.ReadText(), "{ \"version\" : \"" + ProgramVersion() + "\", \"connection\" : \"CONNECTED\" }");
    page.SendText(R"({"id":"1","type":"ping"})");
    // One ping gets two messages, the data and then the closing one with "last"; both are read
    // here so that the next ReadText() meets the answer to the binary message.
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "last" : true })");
    page.SendBinary("0123456789abcdef");
    // The id in the error is the tail of what was sent: of the 16 characters 0123456789abcdef, the
    // last eight, 89abcdef.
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
    // TMPDIR points here. It is looked at after Stop(), so whatever the binary message left behind
    // would show.
    EXPECT_TRUE(fs::is_empty(m_root / "tmp"));
}

TEST_F(HeadlessServiceTest, LeftoversOfACrashedRunAreRemovedAtStartUp)
{
    const fs::path folder = m_root / "tmp";
    const std::string guid = "89ABCDEF0123456789ABCDEF01234567";
    std::ofstream(folder / ("tmp" + guid)) << "a connection's binary message";
    fs::permissions(folder / ("tmp" + guid), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(folder / ("pfg" + guid) / "docs");
    fs::permissions(folder / ("pfg" + guid), fs::perms::owner_all);
    std::ofstream(folder / ("pfg" + guid) / "docs" / "page.pdf") << "%PDF-1.4";
    std::ofstream(folder / "notes.txt") << "someone else's";
    std::ofstream(m_root / "precious") << "outside";
    // The link is named like a leftover, "tmp" and 32 hexadecimal digits, so only its being a link
    // tells it from the file above.
    fs::create_symlink(m_root / "precious", folder / ("tmp" + std::string(32, 'E')));

    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    // Nothing is polled here: the removal must be complete by the time the port accepts
    // connections.
    EXPECT_FALSE(fs::exists(folder / ("tmp" + guid)));
    EXPECT_FALSE(fs::exists(folder / ("pfg" + guid)));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    // is_symlink() looks at the link itself, whereas exists() would follow it; the target is
    // checked by its own path below.
    EXPECT_TRUE(fs::is_symlink(folder / ("tmp" + std::string(32, 'E'))));
    EXPECT_TRUE(fs::exists(m_root / "precious"));

    TTestWebSocketClient page(m_port, Authority());
    ASSERT_EQ(page.Open("https://localhost:8443"), 101);
    page.ReadText(); // the greeting
    page.SendText(R"({"id":"1","type":"ping"})");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(service->Stop().Code, 0) << service->Errors();
}

// Resident memory of a process in MiB.
double ResidentMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmRSS:   20480 kB": substr(6) drops the label, stod skips the
        // blanks and stops at the unit, and 20480 / 1024 gives 20 MiB.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

TEST_F(HeadlessServiceTest, PageThatNeverReadsCostsNoMemoryOnceItIsGone)
{
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const TCertificate authority = Authority();
    {
        // One ordinary connection comes before the measurement, so that memory taken once by a
        // first connection counts as "before". The block ends it before the reading is taken.
        TTestWebSocketClient warmUp(m_port, authority);
        ASSERT_EQ(warmUp.Open("https://localhost:8443"), 101);
        warmUp.ReadText();
    }
    const double before = ResidentMiB(service->Pid());
    {
        // 3,000 pings with 64 KB ids, and not one answer read.
        TTestWebSocketClient page(m_port, authority);
        ASSERT_EQ(page.Open("https://localhost:8443"), 101);
        // 3,000 ids of 64,000 characters come to about 183 MiB, far above the 16 MiB of leeway
        // below, so answers still held for the page would show.
        const std::string id(64 * 1000, 'i');
        try {
            for (int ping = 0; ping < 3000; ++ping)
                page.SendText(R"({"id":")" + id + std::to_string(ping) + R"(","type":"ping"})");
        } catch (const std::exception&) {
            // closed by the service
        }
    }
    // The memory goes back once the page has left (the allocator hands it back shortly after).
    // AddressSanitizer's allocator keeps freed memory in quarantine: only the real one can tell.
#if !defined(__SANITIZE_ADDRESS__)
    double after = 0;
    // At most 200 waits of 50 ms, 10 s in all, ending as soon as the memory is back.
    for (int wait = 0; wait < 200; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = ResidentMiB(service->Pid());
        if (after < before + 16)
            break;
    }
    EXPECT_LT(after, before + 16) << "resident before " << before << " MiB, after " << after << " MiB";
#else
    // Only the other branch reads the value; the cast avoids an unused-variable warning here.
    static_cast<void>(before);
#endif

    TTestWebSocketClient next(m_port, authority);
    ASSERT_EQ(next.Open("https://localhost:8443"), 101);
    next.ReadText();
    next.SendText(R"({"id":"after","type":"ping"})");
    EXPECT_EQ(next.ReadText(), R"({ "id" : "after", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(service->Stop().Code, 0) << service->Errors();
}

TEST_F(HeadlessServiceTest, PortInUseLeavesTheServiceRunningWithoutAServer)
{
    boost::asio::io_context io;
    // Opens, binds and listens at once. Declared before the service, it is destroyed after it and
    // holds the port throughout.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), m_port});
    // Started directly, not with StartHeadless(): its Accepts() would connect to the holder above
    // and take that for the program.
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
