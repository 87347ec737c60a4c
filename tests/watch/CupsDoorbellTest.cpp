// The doorbell as the server's rss notifier and strangers talk to it: what rings, what it answers,
// and what it does not let hold it.
#include "watch/CupsDoorbell.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vlpt {
namespace {

using namespace std::chrono_literals;

// The port and path of "rss://127.0.0.1:PORT/PATH?max_events=1".
std::pair<int, std::string> Address(const std::string& uri)
{
    const std::size_t colon = uri.rfind(':');
    const std::size_t slash = uri.find('/', colon);
    return {std::stoi(uri.substr(colon + 1, slash - colon - 1)), uri.substr(slash, uri.find('?') - slash)};
}

// A plain blocking connection over loopback. The kernel completes the connect and buffers what is
// sent before the doorbell accepts, so a test can connect, send and only then call Wait, all on
// one thread.
class TClient {
public:
    explicit TClient(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Not an ASSERT: gtest's fatal checks return from the function, which a constructor does
        // not allow.
        EXPECT_EQ(::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void Close() { m_fd.Close(); }
    // MSG_NOSIGNAL makes a send on a connection the doorbell has closed fail with an error instead
    // of ending the test process with SIGPIPE. A failed ASSERT leaves only Send, not the calling
    // test.
    void Send(const std::string& text) { ASSERT_EQ(::send(m_fd.Get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // What arrived within a moment; "<closed>" appended when the doorbell closed the connection.
    std::string Received()
    {
        std::string text;
        pollfd fd{m_fd.Get(), POLLIN, 0};
        // Reading stops after 100 ms of silence, and every arrival starts that time again.
        while (::poll(&fd, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed.
            if (got <= 0)
                return text + "<closed>";
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    TFileDescriptor m_fd;
};

// Chunk sizes are hexadecimal: "<rss/>" is sent as size 6, the six bytes, then the ending chunk of
// size 0. With expectContinue only the header is built and body is ignored. Otherwise body must
// not be empty, since its size of 0 would already end the message.
std::string Put(const std::string& path, const std::string& body, bool expectContinue = false)
{
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "PUT " + path + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        + (expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n" + (expectContinue ? "" : std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
}

constexpr const char* kCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

class CupsDoorbellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_doorbell.Listen());
        std::tie(m_port, m_path) = Address(m_doorbell.RecipientUri());
        // Putting the URI together again from the parsed parts checks both its form and Address,
        // on which every request below depends.
        ASSERT_EQ(m_doorbell.RecipientUri(), "rss://127.0.0.1:" + std::to_string(m_port) + m_path + "?max_events=1");
    }
    TCupsDoorbell m_doorbell;
    int m_port = 0;
    std::string m_path;
};

TEST_F(CupsDoorbellTest, TheNotifiersPutsRingOnOneConnectionAndAreAnsweredAsItExpects)
{
    EXPECT_FALSE(m_doorbell.Live());
    TClient notifier(m_port);
    // As the notifier does it: the header, a wait for 100 Continue, then the chunked feed.
    notifier.Send(Put(m_path, "", true));
    // The header alone rings, before any of the feed has been sent.
    EXPECT_EQ(m_doorbell.Wait(2s), TCupsDoorbell::kRung);
    EXPECT_TRUE(m_doorbell.Live());
    EXPECT_EQ(notifier.Received(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The chunk size 241 is hexadecimal, matching the 0x241 (577) bytes that follow it.
    notifier.Send("241\r\n" + std::string(0x241, 'x') + "\r\n0\r\n\r\n");
    EXPECT_EQ(m_doorbell.Wait(200ms), TCupsDoorbell::kTimedOut) << "the feed's end is no new ring";
    EXPECT_EQ(notifier.Received(), kCreated);

    // The next event on the same connection, the whole message at once.
    notifier.Send(Put(m_path, "<rss/>"));
    EXPECT_EQ(m_doorbell.Wait(2s), TCupsDoorbell::kRung);
    EXPECT_EQ(notifier.Received(), kCreated);

    // Its end rings as well: the subscription may have gone with it.
    notifier.Close();
    EXPECT_EQ(m_doorbell.Wait(2s), TCupsDoorbell::kRung);

    m_doorbell.ResetLive();
    EXPECT_FALSE(m_doorbell.Live());
}

TEST_F(CupsDoorbellTest, ABurstOfAnnouncementsRingsOnceAndEachIsAnswered)
{
    TClient notifier(m_port);
    std::string burst;
    for (int k = 0; k < 50; ++k)
        burst += Put(m_path, "<rss/>");
    notifier.Send(burst);
    int rings = 0;
    std::string answers;
    // Each round lets the doorbell work and then collects its answers, so they may be spread over
    // several Waits. A ring in any later round would raise the count above 1.
    for (int round = 0; round < 5; ++round) {
        if (m_doorbell.Wait(100ms) & TCupsDoorbell::kRung)
            ++rings;
        answers += notifier.Received();
    }
    EXPECT_EQ(rings, 1);
    std::size_t created = 0;
    for (std::size_t at = answers.find(kCreated); at != std::string::npos; at = answers.find(kCreated, at + 1))
        ++created;
    EXPECT_EQ(created, 50u);
}

// Each stranger's connection ends before the next case's wait, which sees no ring for it either.
TEST_F(CupsDoorbellTest, OtherRequestsAreRefusedWithoutARing)
{
    // Besides the wrong methods, one path is foreign and one is the right path without its first
    // character after the slash, so a near match must fail too.
    const std::string cases[] = {
        "GET " + m_path + " HTTP/1.1\r\nHost: localhost\r\n\r\n", // the notifier's first look for an old feed
        Put("/elsewhere", "<rss/>"),
        Put("/" + m_path.substr(2), "<rss/>"),
        "POST " + m_path + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
    };
    for (const auto& request : cases) {
        TClient stranger(m_port);
        stranger.Send(request);
        EXPECT_EQ(m_doorbell.Wait(300ms), TCupsDoorbell::kTimedOut) << request;
        // The exact comparison also shows that the connection stays open after a 404, since
        // Received would otherwise append "<closed>".
        EXPECT_EQ(stranger.Received(), kNotFound) << request;
    }
    EXPECT_FALSE(m_doorbell.Live());
}

TEST_F(CupsDoorbellTest, MalformedOrOversizedRequestsLoseTheirConnection)
{
    const std::string cases[] = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not HTTP\r\n\r\n",
        "PUT " + m_path + " HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
        "PUT " + m_path + " HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
        "PUT " + m_path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const auto& request : cases) {
        TClient stranger(m_port);
        stranger.Send(request);
        // The result is left unchecked: this Wait just gives the doorbell time to handle the
        // request, and the test makes no claim about a ring.
        m_doorbell.Wait(300ms);
        // Only the end is compared, so an answer sent before the close is allowed. The message
        // shows 40 characters because one request is over 9000 bytes long.
        EXPECT_TRUE(stranger.Received().ends_with("<closed>")) << request.substr(0, 40);
    }
    // Still serving.
    TClient notifier(m_port);
    notifier.Send(Put(m_path, "<rss/>"));
    EXPECT_EQ(m_doorbell.Wait(2s), TCupsDoorbell::kRung);
}

TEST_F(CupsDoorbellTest, IdleConnectionsCannotCrowdTheNotifierOut)
{
    // The vector keeps all twenty clients open to the end of the test, so a closed one was closed
    // by the doorbell.
    std::vector<std::unique_ptr<TClient>> idle;
    for (int k = 0; k < 20; ++k) {
        idle.push_back(std::make_unique<TClient>(m_port));
        // A short Wait after each connect lets the doorbell take the connections one by one, in
        // the order of the vector.
        m_doorbell.Wait(10ms);
    }
    TClient notifier(m_port);
    m_doorbell.Wait(50ms);
    notifier.Send(Put(m_path, "<rss/>"));
    EXPECT_EQ(m_doorbell.Wait(2s), TCupsDoorbell::kRung);
    EXPECT_EQ(notifier.Received(), kCreated);
    EXPECT_TRUE(idle.front()->Received().ends_with("<closed>")) << "the oldest went";
}

TEST(CupsDoorbellWaitTest, AWakeOrAReadableDescriptorEndsTheWait)
{
    TCupsDoorbell doorbell; // a Wait serves no one before Listen: only the wake and the descriptor
    doorbell.Wake();
    EXPECT_EQ(doorbell.Wait(5s), TCupsDoorbell::kWoken) << "a Wake before the Wait counts";
    EXPECT_EQ(doorbell.Wait(50ms), TCupsDoorbell::kTimedOut) << "once";

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        doorbell.Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(doorbell.Wait(30s), TCupsDoorbell::kWoken);
    // The wide gap between 10 s and the 30 s timeout proves that the wake ended the wait, even on
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Needed before the test returns: destroying a thread that was not joined terminates the
    // program, and this one uses the doorbell by reference.
    waker.join();

    // An eventfd created with a count of 1 is readable from the start, so the Wait has no need to
    // block.
    TFileDescriptor extra(::eventfd(1, EFD_CLOEXEC));
    EXPECT_EQ(doorbell.Wait(5s, extra.Get()), TCupsDoorbell::kReadable);
}

} // namespace
} // namespace vlpt
