// The server's bounds over real TLS: text message size, queued outgoing bytes, the handshake's
// time, and connections in all and per origin. After each, the server still answers a ping.
#include "ServerFixture.h"

#include "server/Stream.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kPong = R"({ "id" : "alive", "type" : "message", "data" : { "pong" : null } })";

std::string UpgradeFromAllowedPage()
{
    return "GET / HTTP/1.1\r\n"
           "Host: localhost\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Origin: https://localhost:8443\r\n\r\n";
}

// A frame header announcing `length` bytes, masked, with none of the payload after it.
std::string HeaderOnly(std::uint8_t first, std::uint64_t length)
{
    std::string header{static_cast<char>(first), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8)
        header += static_cast<char>((length >> shift) & 0xFF);
    return header + std::string("\x01\x02\x03\x04", 4);
}

// Waits (up to a generous limit) until `done` holds.
bool WaitUntil(const std::function<bool()>& done)
{
    for (int wait = 0; wait < 3000; ++wait) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::size_t EntriesIn(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

class ServerLimitsTest : public ServerFixture {
protected:
    // What the server sends after its greeting when an allowed page sends `frames`.
    std::vector<TServerFrame> FramesAnswering(const std::string& frames)
    {
        auto answer = FramesAfterUpgrade(RawTlsExchange(m_port, TestCertificates().Authority, UpgradeFromAllowedPage() + frames));
        EXPECT_FALSE(answer.empty());
        if (!answer.empty())
            answer.erase(answer.begin());
        return answer;
    }

    void ExpectAlive()
    {
        auto client = OpenClient();
        client->SendText(R"({"id":"alive","type":"ping"})");
        EXPECT_EQ(client->ReadText(), kPong);
    }
};

// --- text message size ---------------------------------------------------------------------

TEST_F(ServerLimitsTest, TextOverTheLimitIsRefusedOnItsHeaderWith1009)
{
    struct TCase {
        const char* name;
        std::string bytes;
    };
    const TCase cases[] = {
        {"one byte over 16 MiB", HeaderOnly(0x81, (16ull << 20) + 1)},
        {"256 MiB", HeaderOnly(0x81, 256ull << 20)},
        {"first of its frames", HeaderOnly(0x01, (16ull << 20) + 1)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No payload follows: the answer can only come from the header.
        const auto frames = FramesAnswering(c.bytes);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].CloseCode(), 1009);
    }
    ExpectAlive();
}

TEST_F(ServerLimitsTest, TextOfExactlyTheLimitIsTaken)
{
    auto client = OpenClient();
    client->SendText(std::string(16u << 20, ' ')); // not JSON: no answer
    client->SendText(R"({"id":"alive","type":"ping"})");
    EXPECT_EQ(client->ReadText(), kPong);
}

TEST_F(ServerLimitsTest, TextLimitCountsEveryFrameOfAMessageButNotBinaryMessages)
{
    TLimits limits;
    limits.MaxTextMessageSize = 1000;
    RestartWithLimits(limits);
    const std::string ping = MaskedFrame(0x81, R"({"id":"alive","type":"ping"})");
    const std::string close = MaskedFrame(0x88, std::string("\x03\xe8", 2));
    struct TCase {
        const char* name;
        std::string bytes;
        int closeCode;
    };
    const TCase cases[] = {
        {"two frames of 600", MaskedFrame(0x01, std::string(600, ' ')) + MaskedFrame(0x80, std::string(600, ' ')), 1009},
        {"three frames up to 1001", MaskedFrame(0x01, std::string(500, ' ')) + MaskedFrame(0x00, std::string(500, ' '))
                                        + MaskedFrame(0x80, " "),
         1009},
        {"two frames of 500", MaskedFrame(0x01, std::string(500, ' ')) + MaskedFrame(0x80, std::string(500, ' ')), 1000},
        {"messages of 1000 each", MaskedFrame(0x81, std::string(1000, ' ')) + MaskedFrame(0x81, std::string(1000, ' ')), 1000},
        {"binary of 5000", MaskedFrame(0x82, std::string(5000, 'b')), 1000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = FramesAnswering(c.bytes + ping + close);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().CloseCode(), c.closeCode);
        bool answered = false;
        for (const auto& frame : frames)
            answered = answered || frame.Payload == kPong;
        EXPECT_EQ(answered, c.closeCode == 1000);
    }
    ExpectAlive();
}

// --- queued outgoing bytes -----------------------------------------------------------------

// Answers every text with 64 KiB, as a page's big requests would be.
class TBigAnswers final : public IMessageSink {
public:
    explicit TBigAnswers(IConnection& connection) : m_connection(connection) {}
    void OnTextMessage(const std::string& text) override { m_connection.SendText(text + std::string(64 * 1024, 'a')); }
    void OnBinaryMessage(TStream&) override {}

private:
    IConnection& m_connection;
};

TEST_F(ServerLimitsTest, PageThatDoesNotReadIsClosedOnceItsQueueIsFull)
{
    TLimits limits;
    limits.MaxSendQueueSize = 1u << 20;
    RestartWithLimits(limits);
    SetCheck([this](const std::string& origin, IConnection& connection) -> std::unique_ptr<IMessageSink> {
        if (origin != kAllowedOrigin)
            return m_check->Check(origin, connection);
        connection.SendText("hello");
        return std::make_unique<TBigAnswers>(connection);
    });
    auto page = Connect();
    ASSERT_EQ(page->Open(kAllowedOrigin), 101);
    EXPECT_EQ(page->ReadText(), "hello");
    // 3,000 requests and not one answer read: 192 MiB of answers would pile up.
    const std::string request = R"({"id":")" + std::string(64 * 1024, 'i') + R"(","type":"ping"})";
    try {
        for (int sent = 0; sent < 3000; ++sent)
            page->SendText(request);
    } catch (const std::exception&) {
        // The server has closed the connection under the page's writes.
    }
    // The server ended it, not the page (which still holds its end and has read nothing).
    EXPECT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 0; }));
    // Whatever answers the page finds, its stream ends: with 1008 when the close frame got through.
    try {
        for (int read = 0; read < 3000; ++read)
            page->Read();
        ADD_FAILURE() << "the connection stayed open";
    } catch (const std::exception&) {
        EXPECT_TRUE(page->CloseCode() == 0 || page->CloseCode() == 1008) << page->CloseCode();
    }
    page.reset();
    SetCheck({});
    ExpectAlive();
}

TEST_F(ServerLimitsTest, PageThatReadsIsNeverCutWhateverItReceives)
{
    TLimits limits;
    limits.MaxSendQueueSize = 1u << 20;
    RestartWithLimits(limits);
    SetCheck([this](const std::string& origin, IConnection& connection) -> std::unique_ptr<IMessageSink> {
        if (origin != kAllowedOrigin)
            return m_check->Check(origin, connection);
        connection.SendText("hello");
        return std::make_unique<TBigAnswers>(connection);
    });
    auto page = Connect();
    ASSERT_EQ(page->Open(kAllowedOrigin), 101);
    EXPECT_EQ(page->ReadText(), "hello");
    // 64 MiB in all, but never more than a few answers waiting at once.
    for (int round = 0; round < 1000; ++round) {
        page->SendText("r");
        ASSERT_EQ(page->ReadText().size(), 1u + 64 * 1024);
    }
}

// --- handshake time ------------------------------------------------------------------------

TEST_F(ServerLimitsTest, ConnectionsThatStopMidHandshakeAreDroppedWithTheirThreadsAndDescriptors)
{
    TLimits limits;
    limits.HandshakeTimeout = std::chrono::seconds(1);
    RestartWithLimits(limits);
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), m_port);
    tcp::socket(io, tcp::v4()); // the client's own reactor descriptors, before the count
    const std::size_t threadsBefore = EntriesIn("/proc/self/task");
    const std::size_t descriptorsBefore = EntriesIn("/proc/self/fd");

    std::vector<std::unique_ptr<tcp::socket>> silent;             // connect, then nothing
    std::vector<std::unique_ptr<tcp::socket>> halfHello;          // the start of a TLS record
    std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> halfRequest; // TLS, then half a request
    for (int index = 0; index < 34; ++index) {
        silent.push_back(std::make_unique<tcp::socket>(io));
        silent.back()->connect(server);
    }
    for (int index = 0; index < 33; ++index) {
        halfHello.push_back(std::make_unique<tcp::socket>(io));
        halfHello.back()->connect(server);
        asio::write(*halfHello.back(), asio::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    }
    for (int index = 0; index < 33; ++index) {
        halfRequest.push_back(std::make_unique<ssl::stream<tcp::socket>>(io, tls));
        halfRequest.back()->lowest_layer().connect(server);
        halfRequest.back()->handshake(ssl::stream_base::client);
        asio::write(*halfRequest.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nOrig")));
    }

    // Every one is closed by the server while the clients still hold their ends.
    EXPECT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 0; })) << m_server->ConnectionCount();
    char byte = 0;
    for (auto& socket : silent) {
        error_code error;
        socket->read_some(asio::buffer(&byte, 1), error);
        EXPECT_TRUE(error) << "a silent connection is still open";
    }
    for (auto& socket : halfHello) {
        error_code error;
        socket->read_some(asio::buffer(&byte, 1), error);
        EXPECT_TRUE(error) << "a half handshake is still open";
    }
    for (auto& stream : halfRequest) {
        error_code error;
        stream->read_some(asio::buffer(&byte, 1), error);
        EXPECT_TRUE(error) << "a half request is still open";
    }
    // Their threads are joined and their descriptors closed: only the clients' own 100 remain.
    EXPECT_TRUE(WaitUntil([&] { return EntriesIn("/proc/self/task") == threadsBefore; }))
        << EntriesIn("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(WaitUntil([&] { return EntriesIn("/proc/self/fd") == descriptorsBefore + 100; }))
        << EntriesIn("/proc/self/fd") << " descriptors, " << descriptorsBefore << " before";
    EXPECT_TRUE(TemporaryFiles().empty());
    ExpectAlive();
}

TEST_F(ServerLimitsTest, HandshakeTimeEndsWithTheRequestSoTheSitePromptMayTakeLonger)
{
    TLimits limits;
    limits.HandshakeTimeout = std::chrono::seconds(1);
    RestartWithLimits(limits);
    SetCheck([this](const std::string& origin, IConnection& connection) {
        // The user takes their time to answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return m_check->Check(origin, connection);
    });
    auto client = OpenClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client->SendText(R"({"id":"alive","type":"ping"})");
    EXPECT_EQ(client->ReadText(), kPong);
}

// --- connections in all and per origin -----------------------------------------------------

TEST_F(ServerLimitsTest, OriginAtItsLimitGets503WithoutBeingAskedAbout)
{
    TLimits limits;
    limits.MaxConnectionsPerOrigin = 2;
    RestartWithLimits(limits);
    m_prompt.Allow(true);
    auto first = OpenClient("https://shop.test");
    auto second = OpenClient("https://shop.test");
    EXPECT_EQ(m_prompt.Asked().size(), 2u);
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Origin: https://shop.test\r\n\r\n";
    EXPECT_EQ(RawTlsExchange(m_port, TestCertificates().Authority, upgrade),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(m_prompt.Asked().size(), 2u);
    // Other origins are not held back.
    auto other = OpenClient(kAllowedOrigin);
    auto another = OpenClient(kAllowedOrigin);
    // A connection that ends frees its place.
    first->Close();
    first.reset();
    EXPECT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 3; }));
    auto third = OpenClient("https://shop.test");
    third->SendText(R"({"id":"alive","type":"ping"})");
    EXPECT_EQ(third->ReadText(), kPong);
}

TEST_F(ServerLimitsTest, ConnectionsPastTheTotalAreClosedBeforeTls)
{
    TLimits limits;
    limits.MaxConnections = 3;
    RestartWithLimits(limits);
    std::vector<std::unique_ptr<TTestWebSocketClient>> open;
    for (int index = 0; index < 3; ++index)
        open.push_back(OpenClient());
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_THROW(Connect(), std::exception);
    EXPECT_EQ(m_server->ConnectionCount(), 3u);
    open.front()->Close();
    open.erase(open.begin());
    EXPECT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 2; }));
    // The place is taken again only once the ended connection has left the list.
    std::unique_ptr<TTestWebSocketClient> again;
    EXPECT_TRUE(WaitUntil([&] {
        try {
            again = OpenClient();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    ASSERT_TRUE(again);
    again->SendText(R"({"id":"alive","type":"ping"})");
    EXPECT_EQ(again->ReadText(), kPong);
}

} // namespace
} // namespace vlpt::test
