// The server over real TLS: origins, greeting, refusal, frames, binary streaming, status, ending.
#include "ServerFixture.h"

#include "server/FileStream.h"
#include "server/Stream.h"
#include "server/ServerThread.h"
#include "shell/app/SiteCheck.h"
#include "shell/Version.h"

#include <boost/asio.hpp>

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <random>

#include <sys/stat.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

// "tmp" followed by 32 upper-case hex digits.
bool IsTemporaryName(const std::string& name)
{
    // The length 35 is the 3 letters of "tmp" plus 32 digits. rfind with position 0 can match only
    // at the start, so it is a prefix test, and the digit search begins at index 3 to skip the
    // prefix. Lower-case hex digits fail.
    return name.size() == 35 && name.rfind("tmp", 0) == 0
        && name.find_first_not_of("0123456789ABCDEF", 3) == std::string::npos;
}

// originLines holds zero or more complete header lines, each ending in CRLF; the last CRLF added
// here closes the header block. With "" the request has no origin line. Tests that send WebSocket
// frames append them directly to the result.
std::string UpgradeRequest(const std::string& originLines)
{
    return "GET / HTTP/1.1\r\n"
           "Host: localhost\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n"
        + originLines + "\r\n";
}

// Records what reaches the dispatcher's place and answers so that the client can follow.
class TRecordingSink final : public IMessageSink {
public:
    // Both references are kept for the sink's life, so the connection and the main thread must
    // outlive it.
    TRecordingSink(IConnection& connection, TTestMainThread& main) : m_connection(connection), m_main(main) {}

    void OnTextMessage(const std::string& text) override
    {
        // A failed EXPECT lets the handler go on, so the reply still goes out and the client gets
        // the answer it is reading for.
        EXPECT_TRUE(m_main.IsCurrent());
        m_connection.SendText("text:" + text);
    }
    void OnBinaryMessage(TStream& message) override
    {
        EXPECT_TRUE(m_main.IsCurrent());
        // The stream must arrive rewound: the payload is read from here without a seek, for the
        // full Size().
        EXPECT_EQ(message.Position(), 0);
        std::string bytes(static_cast<std::size_t>(message.Size()), '\0');
        message.ReadExactly(bytes.data(), bytes.size());
        auto* file = dynamic_cast<TFileStream*>(&message);
        // ASSERT returns from the handler on failure, so a stream of another type gets no reply
        // and LastFile keeps its earlier value.
        ASSERT_NE(file, nullptr);
        // The path is stored before the reply is sent, so a client that has read the reply can
        // count on finding it set. The path outlives the stream reference, which belongs to this
        // call.
        LastFile = file->Path();
        m_connection.SendBinary("binary:" + bytes);
    }

    // Written on the main thread; tests read it there too, through RunSync.
    fs::path LastFile;

private:
    IConnection& m_connection;
    TTestMainThread& m_main;
};

class ServerThreadTest : public ServerFixture {
protected:
    // Every accepted connection gets a recording sink; the last one is kept for inspection.
    void UseRecordingSink()
    {
        // The greeting is sent before the sink is made, so "hello" is the first text the client
        // reads. m_sink is a plain pointer to a sink whose ownership is handed over with the
        // return value: it is usable while that connection lives, and the next accepted connection
        // overwrites it.
        SetCheck([this](const std::string&, IConnection& connection) -> std::unique_ptr<IMessageSink> {
            connection.SendText("hello");
            auto sink = std::make_unique<TRecordingSink>(connection, m_main);
            m_sink = sink.get();
            return sink;
        });
    }
    std::unique_ptr<TTestWebSocketClient> OpenRecorded()
    {
        // Needs a check that greets with "hello", either the one from UseRecordingSink or one a
        // test installs itself. Reading the greeting here makes the next text the client reads the
        // answer to its own first message.
        auto client = Connect();
        EXPECT_EQ(client->Open(kAllowedOrigin), 101);
        EXPECT_EQ(client->ReadText(), "hello");
        return client;
    }

    TRecordingSink* m_sink = nullptr; // main thread
};

TEST_F(ServerThreadTest, ConnectionWithoutOriginIsClosedWithoutAReply)
{
    // An empty answer means that not even an HTTP error line came back, and the prompt must not
    // have been asked either.
    EXPECT_EQ(RawTlsExchange(m_port, TestCertificates().Authority, UpgradeRequest("")), "");
    EXPECT_TRUE(m_prompt.Asked().empty());
}

TEST_F(ServerThreadTest, OnlyTheHeaderNamedExactlyOriginCounts)
{
    struct TCase {
        const char* name;
        std::string headers;
        const char* expectedStart; // empty: closed without a reply
    };
    // The lower-case line ahead of the real one names a blocked site and still ends in 101, which
    // shows that a header with the wrong case is skipped, not merely refused. The two "first one
    // wins" cases swap the same two lines to show that order alone decides.
    const TCase cases[] = {
        {"lower case", "origin: https://localhost:8443\r\n", ""},
        {"upper case", "ORIGIN: https://localhost:8443\r\n", ""},
        {"space before the colon", "Origin : https://localhost:8443\r\n", ""},
        {"other header ending in Origin", "X-Origin: https://localhost:8443\r\n", ""},
        {"exact", "Origin: https://localhost:8443\r\n", "HTTP/1.1 101 Switching Protocols\r\n"},
        {"value trimmed", "Origin:    https://localhost:8443   \r\n", "HTTP/1.1 101 Switching Protocols\r\n"},
        {"first one wins (blocked first)", "Origin: https://blocked.test:8443\r\nOrigin: https://localhost:8443\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"first one wins (allowed first)", "Origin: https://localhost:8443\r\nOrigin: https://blocked.test:8443\r\n",
         "HTTP/1.1 101 Switching Protocols\r\n"},
        {"lower-case line before the real one", "origin: https://blocked.test:8443\r\nOrigin: https://localhost:8443\r\n",
         "HTTP/1.1 101 Switching Protocols\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.expectedStart;
        // Cases that expect 101 pass "CONNECTED", a word from the greeting that follows the
        // handshake; the others pass an empty string, as no greeting comes for them.
        const std::string answer = RawTlsExchange(m_port, TestCertificates().Authority, UpgradeRequest(c.headers),
                                                  expected.find("101") != std::string::npos ? "CONNECTED" : "");
        // Empty needs its own branch: substr(0, 0) equals "" for whatever answer came, so the
        // prefix comparison would pass even if the server had replied.
        if (expected.empty())
            EXPECT_EQ(answer, "");
        else
            EXPECT_EQ(answer.substr(0, expected.size()), expected) << answer;
    }
}

TEST_F(ServerThreadTest, AcceptedConnectionGetsTheGreetingFirstAndExactly)
{
    auto client = Connect();
    ASSERT_EQ(client->Open(kAllowedOrigin), 101);
    EXPECT_EQ(client->ReadText(),
              "{ \"version\" : \"" + ProgramVersion() + "\", \"connection\" : \"CONNECTED\" }");
    // One request brings two texts: the data itself, then a separate message with "last" that ends
    // the answer to this id.
    client->SendText(R"({"id":"1","type":"ping"})");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "1", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "1", "type" : "message", "last" : true })");
}

TEST_F(ServerThreadTest, BlockedOriginGets403AndNoGreeting)
{
    EXPECT_EQ(Connect()->Open(kBlockedOrigin), 403);
    // The second attempt looks at the raw bytes, so it also pins the headers and proves that
    // nothing follows the empty body.
    const std::string answer = RawTlsExchange(m_port, TestCertificates().Authority,
                                              UpgradeRequest("Origin: https://blocked.test:8443\r\n"));
    EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(m_prompt.Asked().empty());
}

TEST_F(ServerThreadTest, UnknownOriginIsDecidedByThePromptWithItsLowerCaseSiteKey)
{
    // The first origin is refused and the second allowed, so both outcomes of the prompt are seen
    // to reach the HTTP status.
    m_prompt.Allow(false);
    EXPECT_EQ(Connect()->Open("https://Shop.Example.TEST:8443"), 403);
    m_prompt.Allow(true);
    auto client = OpenClient("https://Shop.Example.TEST");
    // The key keeps a port that was given and has none where the origin had none. These are two
    // different keys, so the refusal of the first does not settle the second and the prompt is
    // asked again.
    EXPECT_EQ(m_prompt.Asked(), (std::vector<std::string>{"shop.example.test:8443", "shop.example.test"}));
}

TEST_F(ServerThreadTest, OriginThatCannotBeParsedIsRefusedWithoutAsking)
{
    // With the prompt set to allow, the 403 can come only from the failed parse of the port
    // "84x3".
    m_prompt.Allow(true);
    EXPECT_EQ(Connect()->Open("https://localhost:84x3"), 403);
    EXPECT_TRUE(m_prompt.Asked().empty());
}

TEST_F(ServerThreadTest, RequestThatIsNotAnUpgradeGetsBadRequest)
{
    // The origin is an allowed one, so the refusal is due to the missing upgrade headers and not
    // to the site check.
    const std::string answer = RawTlsExchange(m_port, TestCertificates().Authority,
                                              "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://localhost:8443\r\n\r\n");
    // 24 is the length of "HTTP/1.1 400 Bad Request"; the headers after it are left open.
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 400 Bad Request");
}

TEST_F(ServerThreadTest, EachTextFrameIsAMessageAndEmptyOnesAreDropped)
{
    UseRecordingSink();
    auto client = OpenRecorded();
    // The sink would answer an empty message with "text:". Since answers are read in order, a
    // frame that was wrongly passed on would turn up in place of "ab", "cd" or "ef" below.
    client->SendText("");
    client->SendFrames({"ab", "", "cd"}, false);
    client->SendFrames({"", ""}, false);
    client->SendText("ef");
    EXPECT_EQ(client->ReadText(), "text:ab");
    EXPECT_EQ(client->ReadText(), "text:cd");
    EXPECT_EQ(client->ReadText(), "text:ef");
}

TEST_F(ServerThreadTest, TwoFrameRequestReachesTheDispatcherAsTwoRequests)
{
    auto client = OpenClient();
    // Each fragment is a complete request. The two are not joined into one text, and both answers
    // to "a" come before those to "b".
    client->SendFrames({R"({"id":"a","type":"ping"})", R"({"id":"b","type":"ping"})"}, false);
    EXPECT_EQ(client->ReadText(), R"({ "id" : "a", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "a", "type" : "message", "last" : true })");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "b", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "b", "type" : "message", "last" : true })");
}

TEST_F(ServerThreadTest, BinaryFragmentsStreamToThePrivateTemporaryFileWithStatusEvents)
{
    UseRecordingSink();
    auto client = OpenRecorded();
    struct TCase {
        const char* name;
        std::vector<std::string> fragments;
    };
    // The fixed seed gives the same bytes on each run. The size, 3145745 bytes, is split below
    // into 1000000 and 2145745, so neither fragment ends on a power-of-two block.
    std::mt19937 random(7);
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (char& c : big)
        c = static_cast<char>(random());
    // The explicit length 3 keeps the leading zero byte: a string built from the bare literal
    // would stop there and be empty.
    const TCase cases[] = {
        {"one fragment", {"abc"}},
        {"four fragments, one empty", {"abc", "", "defgh", "i"}},
        {"all byte values", {std::string("\x00\x01\xff", 3), std::string(1, '\x80')}},
        {"large fragments", {big.substr(0, 1000000), big.substr(1000000)}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Statuses pile up over the whole test, so the count is taken before sending and marks
        // where this case's own events begin.
        const std::size_t before = m_status.Count();
        client->SendFrames(c.fragments, true);
        std::string whole;
        for (const std::string& fragment : c.fragments)
            whole += fragment;
        const auto message = client->Read();
        EXPECT_TRUE(message.Binary);
        // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure text.
        EXPECT_TRUE(message.Data == "binary:" + whole) << "payload differs";
        // There is one Downloading per fragment, empty ones included, and one Online at the end:
        // four fragments give five events. The wait is needed because the reply may reach the
        // client before the last status is recorded.
        ASSERT_TRUE(m_status.WaitForCount(before + c.fragments.size() + 1));
        std::vector<TServerStatus> expected(c.fragments.size(), TServerStatus::Downloading);
        expected.push_back(TServerStatus::Online);
        const auto statuses = m_status.Statuses();
        EXPECT_EQ(std::vector<TServerStatus>(statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end()), expected);

        fs::path file;
        // The sink writes LastFile on the main thread, so it is copied there and then examined
        // here.
        m_main.RunSync([&] { file = m_sink->LastFile; });
        EXPECT_EQ(file.parent_path(), m_tempFolder);
        EXPECT_TRUE(IsTemporaryName(file.filename().string())) << file;
        // The reply proved that the file held the whole payload, yet it is empty now: the content
        // is dropped after handling while the file itself stays for the connection.
        EXPECT_EQ(fs::file_size(file), 0u);
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        // The mask removes the file-type bits of st_mode; what remains must be read and write for
        // the owner and nothing for anyone else.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
}

TEST_F(ServerThreadTest, EmptyBinaryMessageRaisesStatusButReachesNoHandler)
{
    UseRecordingSink();
    auto client = OpenRecorded();
    const std::size_t before = m_status.Count();
    // Had the sink been called, its "binary:" reply would arrive before "text:after" and the next
    // read would fail. The status still goes through Downloading and back to Online.
    client->SendBinary("");
    client->SendText("after");
    EXPECT_EQ(client->ReadText(), "text:after");
    ASSERT_TRUE(m_status.WaitForCount(before + 2));
    const auto statuses = m_status.Statuses();
    EXPECT_EQ(statuses[before], TServerStatus::Downloading);
    EXPECT_EQ(statuses[before + 1], TServerStatus::Online);
}

TEST_F(ServerThreadTest, PingIsAnsweredAndCloseIsEchoed)
{
    auto client = OpenClient();
    client->SendPing("are you there");
    client->SendText(R"({"id":"p","type":"ping"})");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "p", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "p", "type" : "message", "last" : true })");
    // The pong went out before the replies to the later message, with the ping's payload.
    EXPECT_EQ(client->Pongs(), std::vector<std::string>{"are you there"});
    EXPECT_EQ(client->Close(), 1000);
}

// --- protocol: close frames and UTF-8 --------------------------------------------------------

std::string CloseBody(int code, const std::string& reason = {})
{
    // The code goes out high byte first: 1000 is 0x03E8, giving the bytes 03 E8. The braces select
    // the list constructor, so the two values become two characters rather than a count and a fill
    // character.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// What the server sends after its greeting when an allowed page sends `frames`.
std::vector<TServerFrame> FramesAnswering(std::uint16_t port, const std::string& frames)
{
    // The frames travel with the upgrade request, so the server may receive them before it has
    // answered the handshake. Each use below sends bytes that end the connection.
    auto answer = FramesAfterUpgrade(RawTlsExchange(port, TestCertificates().Authority,
                                                    UpgradeRequest("Origin: https://localhost:8443\r\n") + frames));
    EXPECT_FALSE(answer.empty());
    // If the upgrade failed there is no greeting, and erasing from an empty vector is undefined.
    // The caller then gets an empty list and fails on its own size check.
    if (!answer.empty())
        answer.erase(answer.begin()); // the greeting
    return answer;
}

TEST_F(ServerThreadTest, CloseFrameIsAnsweredWithItsCodeUnlessItBreaksTheProtocol)
{
    struct TCase {
        const char* name;
        std::string body;
        std::string answer; // the body of the server's close frame
    };
    // A valid code comes back alone, without its reason: 1001 with "bye" is answered by two bytes.
    // An empty body gets an empty body. A single byte cannot hold a code, so it counts as a
    // protocol error, 1002, like the codes that may not be sent. A valid code with a broken reason
    // gives 1007.
    const TCase cases[] = {
        {"empty", "", ""},
        {"normal", CloseBody(1000), CloseBody(1000)},
        {"going away with a reason", CloseBody(1001, "bye \xe2\x82\xac"), CloseBody(1001)},
        {"lowest private code", CloseBody(3000), CloseBody(3000)},
        {"highest private code", CloseBody(4999), CloseBody(4999)},
        {"one byte", "\x03", CloseBody(1002)},
        {"below the range", CloseBody(999), CloseBody(1002)},
        {"reserved 1004", CloseBody(1004), CloseBody(1002)},
        {"no status (never sent)", CloseBody(1005), CloseBody(1002)},
        {"abnormal (never sent)", CloseBody(1006), CloseBody(1002)},
        {"TLS failure (never sent)", CloseBody(1015), CloseBody(1002)},
        {"unassigned 2999", CloseBody(2999), CloseBody(1002)},
        {"past the range", CloseBody(5000), CloseBody(1002)},
        {"reason not UTF-8", CloseBody(1000, "\xff"), CloseBody(1007)},
        {"reason cut inside a character", CloseBody(1000, "\xe2\x82"), CloseBody(1007)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x88 is the final-frame bit 0x80 plus opcode 8, close.
        const auto frames = FramesAnswering(m_port, MaskedFrame(0x88, c.body));
        // ASSERT leaves the test on a wrong count, so frames[0] below is there to read.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Opcode, 0x8);
        EXPECT_EQ(frames[0].Payload, c.answer);
    }
    // A new connection still gets its answer, so the bad close frames ended their own connections
    // and not the server.
    auto client = OpenClient();
    client->SendText(R"({"id":"alive","type":"ping"})");
    EXPECT_EQ(client->ReadText(), R"({ "id" : "alive", "type" : "message", "data" : { "pong" : null } })");
}

TEST_F(ServerThreadTest, TextThatIsNotUtf8ClosesWith1007BeforeTheDispatcherSeesIt)
{
    const std::string ping = MaskedFrame(0x81, R"({"id":"after","type":"ping"})");
    struct TCase {
        const char* name;
        std::vector<std::string> frames; // first frame text, the others continuations, the last final
    };
    // The literal "a\x80" "b" is split because b is a hex digit and would otherwise be taken into
    // the escape. In the pair E2, 28 the second byte is an ordinary "(", so the character begun in
    // the first frame cannot be completed by the second.
    const TCase cases[] = {
        {"a byte that is never UTF-8", {"\xff"}},
        {"inside a request", {"{\"id\":\"\xff\",\"type\":\"ping\"}"}},
        {"stray continuation byte", {"a\x80" "b"}},
        {"overlong slash", {"\xc0\xaf"}},
        {"overlong three bytes", {"\xe0\x80\xaf"}},
        {"surrogate", {"\xed\xa0\x80"}},
        {"past U+10FFFF", {"\xf4\x90\x80\x80"}},
        {"lead byte past F4", {"\xf5\x80\x80\x80"}},
        {"message ends inside a character", {"abc\xe2\x82"}},
        {"character broken across frames", {"\xe2", "\x28"}},
        {"last frame empty after a cut character", {"\xe2\x82", ""}},
        {"bad byte in a later frame", {R"({"id":"x",)", "\xff"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        for (std::size_t index = 0; index < c.frames.size(); ++index) {
            const bool last = index + 1 == c.frames.size();
            // Bit 0x80 marks the last frame, and opcode 1 goes on the first frame alone, since
            // continuations carry 0. One frame gives 0x81; two give 0x01 and 0x80.
            bytes += MaskedFrame(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (index == 0 ? 0x1 : 0x0)), c.frames[index]);
        }
        // The ping after it must get no answer: the connection is over.
        const auto frames = FramesAnswering(m_port, bytes + ping);
        // Exactly one frame, the close, means that neither the broken text nor the ping was
        // answered.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].CloseCode(), 1007);
    }
}

TEST_F(ServerThreadTest, CharactersSplitAcrossFramesAreValidText)
{
    const std::string ping = MaskedFrame(0x81, R"({"id":"after","type":"ping"})");
    // The closing frame ends the exchange, and its echoed code 1000 shows that the text before it
    // was not taken as an error.
    const std::string close = MaskedFrame(0x88, CloseBody(1000));
    struct TCase {
        const char* name;
        std::string bytes;
    };
    // The decoder's state must survive frame borders, and also a ping (0x89) that arrives between
    // two halves of a character. The last case puts characters of one, two, three and four bytes
    // into a single id.
    const TCase cases[] = {
        {"three-byte character in three frames",
         MaskedFrame(0x01, "\xe2") + MaskedFrame(0x00, "\x82") + MaskedFrame(0x80, "\xac")},
        {"four-byte character in two frames", MaskedFrame(0x01, "\xf0\x9f") + MaskedFrame(0x80, "\x98\x80")},
        {"a ping between the halves", MaskedFrame(0x01, "\xe2\x82") + MaskedFrame(0x89, "p") + MaskedFrame(0x80, "\xac")},
        {"request id with characters of every length", MaskedFrame(0x81, "{\"id\":\"\x7f\xc2\x80\xe2\x82\xac\xf4\x8f\xbf\xbf\",\"type\":\"ping\"}")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = FramesAnswering(m_port, c.bytes + ping + close);
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(frames.back().CloseCode(), 1000);
        // Counted from the end, because the text under test may draw replies of its own first. The
        // last frame is the close, the one before it the "last" message of the ping, and the third
        // from the end its pong data.
        const auto& answer = frames[frames.size() - 3];
        EXPECT_EQ(answer.Payload, R"({ "id" : "after", "type" : "message", "data" : { "pong" : null } })");
    }
}

TEST_F(ServerThreadTest, UnmaskedFrameIsAProtocolErrorThatClosesTheConnection)
{
    // 0x81 is a final text frame and 0x02 a length of two with the mask bit clear; a client's
    // frames must have that bit set.
    const std::string unmaskedText = std::string("\x81\x02hi", 4);
    const std::string answer = RawTlsExchange(m_port, TestCertificates().Authority,
                                              UpgradeRequest("Origin: https://localhost:8443\r\n") + unmaskedText);
    // A close frame with a two-byte body, 0x03EA, which is 1002. It is sought at the end because
    // the upgrade response and the greeting come first. The size check before substr prevents an
    // unsigned wrap-around in the start position.
    const std::string closeFrame("\x88\x02\x03\xea", 4);
    ASSERT_GE(answer.size(), closeFrame.size());
    EXPECT_EQ(answer.substr(answer.size() - closeFrame.size()), closeFrame);
}

// The header's second byte, FF, is the mask bit plus 127, which announces an eight-byte length.
// That length is 0x80000001, or 2147483649, and the last four bytes are the mask key. No payload
// is sent, so the answer must follow from the announced length alone.
TEST_F(ServerThreadTest, MessageOverTheTwoGibibyteLimitClosesTheConnection)
{
    // A binary frame announcing 2 GiB + 1 bytes: refused on its header, before any payload.
    const std::string header("\x82\xff\x00\x00\x00\x00\x80\x00\x00\x01\x01\x02\x03\x04", 14);
    const std::string answer = RawTlsExchange(m_port, TestCertificates().Authority,
                                              UpgradeRequest("Origin: https://localhost:8443\r\n") + header);
    // 0x03F1 is 1009, the close code for a message that is too big.
    const std::string closeFrame("\x88\x02\x03\xf1", 4);
    ASSERT_GE(answer.size(), closeFrame.size());
    EXPECT_EQ(answer.substr(answer.size() - closeFrame.size()), closeFrame);
}

// --- one message at a time ----------------------------------------------------------------

// Main thread only: what the sinks of every connection saw, and whether two ever ran at once
// outside a wait that serves others.
struct TSharedRecord {
    // Holds the texts in the order their handlers began, mixed with markers such as "wait over"
    // that are added when a wait ends.
    std::vector<std::string> Handled;
    // Running counts handlers and handed-over work that have begun and not returned; Waiting
    // counts those among them that are inside WaitFor. A new handler may begin only while the two
    // are equal. With one handler waiting they are 1 and 1, which is allowed; with one busy they
    // are 1 and 0, which is an overlap.
    int Running = 0;
    int Waiting = 0;
    int Overlaps = 0;
    int OffMainThread = 0;
};

// Echoes each message; "wait" sends "waiting", then waits (serving other connections) until a
// message "b" has been handled elsewhere. "later" has a worker thread hand the same wait over as
// main-thread work of the connection ("working", then "worked").
class TOrderSink final : public IMessageSink {
public:
    TOrderSink(IConnection& connection, TTestMainThread& main, TSharedRecord& record)
        : m_connection(connection), m_main(main), m_record(record)
    {
    }
    // A std::thread that is still joinable when destroyed terminates the program, and the worker
    // uses this sink and its connection, so it is joined before the members go.
    ~TOrderSink() override
    {
        if (m_worker.joinable())
            m_worker.join();
    }

    void OnTextMessage(const std::string& text) override
    {
        if (!m_main.IsCurrent())
            ++m_record.OffMainThread;
        // Tested before this handler adds itself to Running, otherwise it would count as its own
        // overlap.
        if (m_record.Running != m_record.Waiting)
            ++m_record.Overlaps;
        ++m_record.Running;
        m_record.Handled.push_back(text);
        if (text == "wait") {
            m_connection.SendText("waiting");
            ++m_record.Waiting;
            // WaitFor runs on the main thread, where the sinks also write Handled, so the
            // condition reads it without a lock. A "b" handled before the wait began satisfies it
            // too. After 20 seconds it gives up, and the marker "wait timed out" makes the test
            // fail instead of hang.
            const bool seen = m_main.WaitFor(
                [&] { return std::find(m_record.Handled.begin(), m_record.Handled.end(), "b") != m_record.Handled.end(); },
                std::chrono::steady_clock::now() + std::chrono::seconds(20), std::chrono::milliseconds(5));
            --m_record.Waiting;
            m_record.Handled.push_back(seen ? "wait over" : "wait timed out");
        }
        // The worker stays joinable after its function has returned, so a second "later" starts
        // nothing; assigning to a joinable thread would terminate the program. The handed-over
        // work needs the main thread, which is busy here until this handler returns, so
        // "echo:later" goes out before "working".
        if (text == "later" && !m_worker.joinable())
            m_worker = std::thread([this] { m_connection.RunOnMainThreadLater([this] { WorkLater(); }); });
        m_connection.SendText("echo:" + text);
        --m_record.Running;
    }
    void OnBinaryMessage(TStream&) override {}

private:
    // Runs on the main thread after the handler has returned. It raises Running and Waiting
    // together, so handlers of other connections that run during its wait find the two equal and
    // report no overlap.
    void WorkLater()
    {
        ++m_record.Running;
        ++m_record.Waiting;
        m_connection.SendText("working");
        const bool seen = m_main.WaitFor(
            [&] { return std::find(m_record.Handled.begin(), m_record.Handled.end(), "b") != m_record.Handled.end(); },
            std::chrono::steady_clock::now() + std::chrono::seconds(20), std::chrono::milliseconds(5));
        m_record.Handled.push_back(seen ? "work over" : "work timed out");
        --m_record.Waiting;
        --m_record.Running;
        m_connection.SendText("worked");
    }

    IConnection& m_connection;
    TTestMainThread& m_main;
    TSharedRecord& m_record;
    std::thread m_worker;
};

class ServerOrderTest : public ServerThreadTest {
protected:
    void SetUp() override
    {
        ServerThreadTest::SetUp();
        // All sinks of a test share m_record, which is how an overlap between different
        // connections can be seen. The greeting is the "hello" that OpenRecorded expects.
        SetCheck([this](const std::string&, IConnection& connection) -> std::unique_ptr<IMessageSink> {
            connection.SendText("hello");
            return std::make_unique<TOrderSink>(connection, m_main, m_record);
        });
    }
    // Read on the main thread, where the sinks write it.
    TSharedRecord Record()
    {
        TSharedRecord copy;
        // The copy is made on the main thread, so it cannot catch a handler halfway through its
        // changes.
        m_main.RunSync([&] { copy = m_record; });
        return copy;
    }

    TSharedRecord m_record; // main thread
};

TEST_F(ServerOrderTest, PipelinedMessagesOfManyConnectionsAreHandledOneAtATimeAndAnsweredInOrder)
{
    constexpr int kClients = 12;
    constexpr int kMessages = 40;
    std::vector<std::thread> clients;
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never moves.
    std::vector<std::string> failures(kClients);
    for (int index = 0; index < kClients; ++index) {
        clients.emplace_back([&, index] {
            // An exception leaving a thread function would terminate the program, so it is kept as
            // text and checked after the join.
            try {
                auto client = OpenRecorded();
                // All at once, without waiting for answers: the server reads ahead of its handling.
                for (int message = 0; message < kMessages; ++message)
                    client->SendText("c" + std::to_string(index) + "-" + std::to_string(message));
                for (int message = 0; message < kMessages; ++message) {
                    const std::string expected = "echo:c" + std::to_string(index) + "-" + std::to_string(message);
                    const std::string text = client->ReadText();
                    if (text != expected)
                        throw std::runtime_error("got " + text + " for " + expected);
                }
            } catch (const std::exception& error) {
                failures[index] = error.what();
            }
        });
    }
    for (auto& client : clients)
        client.join();
    for (int index = 0; index < kClients; ++index)
        EXPECT_EQ(failures[index], "") << "client " << index;
    const TSharedRecord record = Record();
    // 12 clients with 40 messages each make 480 entries; a lost or repeated message would change
    // the count.
    EXPECT_EQ(record.Handled.size(), std::size_t(kClients * kMessages));
    EXPECT_EQ(record.Overlaps, 0);
    EXPECT_EQ(record.OffMainThread, 0);
}

// A handler that waits serves other pages meanwhile, but never its own page's next message: that
// one waits for the handler to return, and the answers keep their order.
TEST_F(ServerOrderTest, WaitingHandlerServesOtherPagesButNotItsOwnNextMessage)
{
    auto a = OpenRecorded();
    auto b = OpenRecorded();
    a->SendText("wait");
    // "a2" is sent ahead of "b" and yet must be handled after it, because its own connection's
    // handler is still waiting.
    a->SendText("a2");
    // What the handler sent before its wait reaches the page during the wait.
    EXPECT_EQ(a->ReadText(), "waiting");
    b->SendText("b");
    EXPECT_EQ(b->ReadText(), "echo:b");
    EXPECT_EQ(a->ReadText(), "echo:wait");
    EXPECT_EQ(a->ReadText(), "echo:a2");
    const TSharedRecord record = Record();
    // "b" falls between "wait" and "wait over", so it was served inside the wait, and "a2" follows
    // once the handler was done.
    EXPECT_EQ(record.Handled, (std::vector<std::string>{"wait", "b", "wait over", "a2"}));
    EXPECT_EQ(record.Overlaps, 0);
    EXPECT_EQ(record.OffMainThread, 0);
}

// A page's message that arrives while handed-over work of its own connection waits is read and
// answered once that work has returned.
TEST_F(ServerOrderTest, MessageArrivingWhileTheConnectionsOwnWorkWaitsIsAnsweredAfterIt)
{
    auto a = OpenRecorded();
    auto b = OpenRecorded();
    a->SendText("later");
    EXPECT_EQ(a->ReadText(), "echo:later");
    // Reading "working" first makes sure that the handed-over work has begun before "a2" is sent,
    // so "a2" arrives during the wait or its end, not ahead of the work.
    EXPECT_EQ(a->ReadText(), "working");
    a->SendText("a2");
    b->SendText("b");
    EXPECT_EQ(b->ReadText(), "echo:b");
    EXPECT_EQ(a->ReadText(), "worked");
    EXPECT_EQ(a->ReadText(), "echo:a2");
    const TSharedRecord record = Record();
    EXPECT_EQ(record.Handled, (std::vector<std::string>{"later", "b", "work over", "a2"}));
    EXPECT_EQ(record.Overlaps, 0);
    EXPECT_EQ(record.OffMainThread, 0);
}

TEST_F(ServerThreadTest, EndedConnectionFreesItsDispatcherAndDeletesItsFile)
{
    std::atomic<int> alive{0};
    class TLingering final : public IMessageSink {
    public:
        TLingering(std::atomic<int>& alive, TTestMainThread& main) : m_alive(alive), m_main(main) { ++m_alive; }
        ~TLingering() override
        {
            // Whatever thread ends the connection, the sink has to be destroyed on the main
            // thread.
            EXPECT_TRUE(m_main.IsCurrent());
            --m_alive;
        }
        void OnTextMessage(const std::string&) override {}
        void OnBinaryMessage(TStream&) override {}

    private:
        std::atomic<int>& m_alive;
        TTestMainThread& m_main;
    };
    SetCheck([&](const std::string&, IConnection& connection) -> std::unique_ptr<IMessageSink> {
        connection.SendText("hello");
        return std::make_unique<TLingering>(alive, m_main);
    });
    {
        auto client = OpenRecorded();
        EXPECT_EQ(alive, 1);
        // The connection has its temporary file from the start, although no binary message has
        // been sent.
        EXPECT_EQ(TemporaryFiles().size(), 1u);
        client->Close();
    }
    // The cleanup goes on after the client has closed, so this polls for up to 20 seconds (2000
    // times 10 ms) and leaves the verdict to the checks below.
    for (int wait = 0; wait < 2000 && (alive != 0 || m_server->ConnectionCount() != 0); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(ServerThreadTest, StopEndsOpenConnectionsAndFreesTheirDispatchers)
{
    auto first = OpenClient();
    auto second = OpenClient();
    // A reply comes from the connection's dispatcher: both exist once both have answered.
    for (auto* client : {first.get(), second.get()}) {
        client->SendText(R"({"id":"p","type":"ping"})");
        // Two reads take the data and the "last" message of the ping's answer.
        client->ReadText();
        client->ReadText();
    }
    ASSERT_EQ(LiveDispatchers(), 2);
    m_server->Stop();
    // Checked without polling: the connections and dispatchers must be gone by the time Stop
    // returns.
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    EXPECT_EQ(LiveDispatchers(), 0);
    EXPECT_THROW(first->Read(), std::exception);
    EXPECT_TRUE(TemporaryFiles().empty());
}

// As at the program's end: the main loop has ended, so the connections cannot hand their
// dispatchers to it, and Stop itself must free them.
TEST_F(ServerThreadTest, StopFreesTheDispatchersWhenTheMainThreadTakesNoMoreWork)
{
    auto first = OpenClient();
    auto second = OpenClient();
    for (auto* client : {first.get(), second.get()}) {
        client->SendText(R"({"id":"p","type":"ping"})");
        client->ReadText();
        client->ReadText();
    }
    ASSERT_EQ(LiveDispatchers(), 2);
    // The main thread has to stop first; in the other order this would repeat the test above.
    m_main.Stop();
    m_server->Stop();
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    EXPECT_EQ(LiveDispatchers(), 0);
    EXPECT_THROW(first->Read(), std::exception);
    EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(ServerThreadTest, PlainConnectionFailsTheHandshakeWithTheFormattedError)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_port});
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::system::error_code error;
    char byte;
    // Blocks until the server sends something or closes. The error code overload is used because a
    // closed connection is an expected outcome and must not throw.
    socket.read_some(boost::asio::buffer(&byte, 1), error);
    std::vector<std::string> errors;
    for (int wait = 0; wait < 2000 && (errors = Errors()).empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(errors.size(), 1u);
    const std::string prefix = "[ERROR] SSL Error. Code: ";
    const std::string suffix = ", IsFatal: true, Remote: false";
    ASSERT_GT(errors[0].size(), prefix.size() + suffix.size()) << errors[0];
    EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(errors[0].substr(errors[0].size() - suffix.size()), suffix);
    // What lies between prefix and suffix must be digits. The value itself is left open, and the
    // size check above guarantees at least one character.
    const std::string code = errors[0].substr(prefix.size(), errors[0].size() - prefix.size() - suffix.size());
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << errors[0];
}

TEST_F(ServerThreadTest, PortInUseLeavesTheServerWaitingWithTheBindError)
{
    // The second server gets its own recorder, so its statuses do not mix with those of the
    // fixture's server.
    TRecordingStatus status;
    TServerThread second(m_port, TestCertificates().ServerStore, m_main, status);
    std::vector<std::string> errors;
    std::mutex mutex;
    // Installed before Start so that an early bind error is not missed. The mutex is there because
    // the handler may run on another thread than this loop.
    second.SetErrorHandler([&](const std::string& text) {
        std::lock_guard lock(mutex);
        errors.push_back(text);
    });
    second.Start();
    for (int wait = 0; wait < 2000; ++wait) {
        {
            // The lock is released before the sleep, so the handler can add its text meanwhile.
            std::lock_guard lock(mutex);
            if (!errors.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    second.Stop();
    // Read without the lock, which relies on no handler call coming after Stop. Exactly one entry
    // also means that the same error was not reported repeatedly while waiting.
    EXPECT_EQ(errors, (std::vector<std::string>{"Failed to bind socket to the port"}));
    EXPECT_EQ(status.Statuses(), (std::vector<TServerStatus>{TServerStatus::Waiting}));
    EXPECT_EQ(second.LocalPort(), 0);
    // The first server is untouched.
    OpenClient();
}

TEST_F(ServerThreadTest, StoreWithoutAPrivateKeyCannotStart)
{
    TCertificateStore withoutKey;
    // X509_dup gives this entry its own copy of the certificate, apart from the shared test store;
    // the null key is the point of the test.
    withoutKey.Add(TCertificate(X509_dup(TestCertificates().ServerStore.Entry(0).Certificate()), nullptr));
    TServerThread server(0, withoutKey, m_main, m_status);
    EXPECT_THROW(server.Start(), std::runtime_error);
}

} // namespace
} // namespace vlpt::test

namespace vlpt::test {
namespace {

// Connections that arrive while the server stops must not keep Stop waiting: one accepted as the
// stop began could be listed after Stop had looked, and the network stopped under its handshake.
TEST_F(ServerThreadTest, StopReturnsWhileConnectionsKeepArriving)
{
    // The pause before Stop cycles through 0 to 4 ms, four rounds each, to move the stop to
    // different moments of an arriving connection.
    for (int round = 0; round < 20; ++round) {
        // Port 0 lets the system pick a free port, which LocalPort reports after Start.
        auto server = std::make_unique<TServerThread>(0, TestCertificates().ServerStore, m_main, m_status);
        server->Start();
        const std::uint16_t port = server->LocalPort();
        std::atomic<bool> connecting{true};
        std::thread client([&] {
            boost::asio::io_context io;
            const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
            while (connecting) {
                // Each socket connects and is dropped at once at the end of the loop body, without
                // a TLS handshake. Errors are ignored because connecting fails as soon as the
                // server no longer listens.
                boost::asio::ip::tcp::socket socket(io);
                boost::system::error_code ignored;
                socket.connect(endpoint, ignored);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        // Stop runs on a thread of its own so that a hang can be timed. The future of std::async
        // blocks in its destructor until the task ends, so a stuck Stop would also hold up leaving
        // this scope; hence the abort below.
        auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
        const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Cleared after the wait, not before, so that connections keep arriving during the whole
        // stop.
        connecting = false;
        client.join();
        if (!returned) {
            ADD_FAILURE() << "Stop did not return in round " << round;
            std::abort(); // the server's threads are stuck: nothing can be cleaned up
        }
    }
}

} // namespace
} // namespace vlpt::test
