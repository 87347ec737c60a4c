// Serial sessions over the real server, with socat pty pairs playing the devices.
#include "ServerFixture.h"

#include "serial/SerialHandler.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs serial sessions through a live server: a WebSocket client sends requests as JSON text, the
// handler opens one end of a pty pair, and the test plays the device at the other end. The static
// helpers build the requests and check the replies, which are read one by one in arrival order, so
// an unexpected message makes the next check fail. Control lines can be replaced by a shared log,
// but the test must create the log first and then register the handler again.
constexpr const char* kInvalid = "Serial Port required parameters were not specified or are invalid";

// The far end of a pty pair: what the device sends and reads.
class TDevice {
public:
    // O_NONBLOCK keeps a read without data from hanging the test; O_NOCTTY keeps the pty from
    // becoming the controlling terminal of the test process.
    explicit TDevice(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~TDevice() { ::close(m_fd); }

    // A short write counts as a failure too. The assertion leaves only this method, so the test
    // itself runs on after it.
    void Send(const std::string& bytes) { ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Reads until `count` bytes came or nothing more arrives within `quiet`.
    std::string Receive(std::size_t count, std::chrono::milliseconds quiet = 5s)
    {
        std::string got;
        while (got.size() < count) {
            pollfd ready{m_fd, POLLIN, 0};
            // The wait starts anew for each piece, so `quiet` limits the gap between pieces and
            // not the total time.
            if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0)
                break;
            char buffer[4096];
            // One read may return more than `count` bytes. The surplus is kept, so a comparison
            // with the exact text also notices extra bytes.
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // End of file and errors end the loop as a timeout does: the caller gets what came so
            // far, possibly an empty string.
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int m_fd = -1;
};

// Control lines kept in memory, each call recorded in order.
struct TLineLog {
    // Held during Get and Set, so the level read and its entry in Calls belong together even when
    // calls come from several threads.
    std::mutex Mutex;
    std::vector<std::string> Calls;
    // The two levels differ, so a reply that mixed up the lines would show.
    bool Cts = true;
    bool Dsr = false;
};

class TRecordedLines final : public IModemLines {
public:
    explicit TRecordedLines(std::shared_ptr<TLineLog> log) : m_log(std::move(log)) {}
    bool Get(TModemLine line) override
    {
        std::lock_guard lock(m_log->Mutex);
        m_log->Calls.push_back(line == TModemLine::Cts ? "get cts" : "get dsr");
        return line == TModemLine::Cts ? m_log->Cts : m_log->Dsr;
    }
    void Set(TModemLine line, bool on) override
    {
        std::lock_guard lock(m_log->Mutex);
        m_log->Calls.push_back(std::string(line == TModemLine::Rts ? "rts " : "dtr ") + (on ? "on" : "off"));
    }

private:
    // Shared with the fixture, so the records can still be read after the session has destroyed
    // its lines object.
    std::shared_ptr<TLineLog> m_log;
};

class SerialHandlerTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // m_lines is still null here, so the handler starts with its default roles. A test that
        // wants the log sets m_lines and calls Register again.
        Register({});
    }
    void Register(TSerialRoles roles)
    {
        // A factory given by the caller wins over the log. The lambda holds its own shared pointer
        // to the log and needs nothing else of the fixture.
        if (!roles.ModemLines && m_lines)
            roles.ModemLines = [log = m_lines] { return std::make_unique<TRecordedLines>(log); };
        RegisterHandlers([&](THandlerTable& table) { RegisterSerialHandler(table, roles); });
    }

    static std::string Open(const std::string& port, const std::string& extra = {}, const std::string& id = "s")
    {
        // A complete request that the handler accepts; `extra` then replaces single keys. With
        // {"stop_bits":3} the other four numbers stay as they are here.
        TJson data = TJson::parse(R"({"baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})");
        // Set before `extra` is merged, so {"port":""} in `extra` replaces the port as well.
        data["port"] = port;
        if (!extra.empty())
            data.update(TJson::parse(extra));
        return TJson{{"id", id}, {"type", "serial"}, {"data", data.dump()}}.dump();
    }
    // "data" travels as JSON text inside a string.
    static std::string Later(const std::string& data, const std::string& id = "s")
    {
        return TJson{{"id", id}, {"type", "serial"}, {"data", TJson::parse(data).dump()}}.dump();
    }
    static TJson Next(TTestWebSocketClient& client) { return TJson::parse(client.ReadText()); }
    static void ExpectData(TTestWebSocketClient& client, const TJson& data)
    {
        const TJson message = Next(client);
        EXPECT_EQ(message["type"], "message") << message;
        EXPECT_EQ(message["data"], data) << message;
    }
    static void ExpectEnd(TTestWebSocketClient& client, const std::string& id = "s")
    {
        const TJson message = Next(client);
        EXPECT_EQ(message["id"], id) << message;
        // A message without "last" counts as not the last one, so the check fails instead of
        // throwing.
        EXPECT_EQ(message.value("last", false), true) << message;
    }
    // Leaves the id unchecked; callers follow it with ExpectEnd, which checks the id of the
    // closing message.
    static void ExpectError(TTestWebSocketClient& client, const std::string& text)
    {
        const TJson message = Next(client);
        EXPECT_EQ(message["type"], "error") << message;
        EXPECT_EQ(message["data"], text) << message;
    }

    std::shared_ptr<TLineLog> m_lines;
};

TEST_F(SerialHandlerTest, OpensAtTheDefaultsAndPushesTheWholeBufferOnceTheTerminatorCame)
{
    TPtyPair pty;
    TDevice device(pty.Second());
    auto client = OpenClient();
    client->SendText(Open(pty.First()));
    ExpectData(*client, {{"result", "Open"}});

    // No terminator yet, so nothing may be pushed: an early "AB" would be the next message read
    // and would fail the check below.
    device.Send("AB");
    // The pieces reach the service apart; only the second holds the terminator.
    std::this_thread::sleep_for(200ms);
    device.Send("C\r\nD");
    ExpectData(*client, {{"data", "ABC\r\nD"}});
    // The reply is "E\r\n" and not "D\r\nE\r\n": the "D" behind the first terminator went out with
    // the first push, and the buffer was emptied.
    device.Send("E\r\n");
    ExpectData(*client, {{"data", "E\r\n"}});

    client->SendText(Later(R"({"data":"hello\r\n"})"));
    EXPECT_EQ(device.Receive(7), "hello\r\n");
    client->SendText(Later(R"({"close":true})"));
    ExpectEnd(*client);
}

TEST_F(SerialHandlerTest, ParametersOutOfRangeAreAnErrorReplyAndTheEnd)
{
    // Each case spoils one field of a valid request, so the error can come from that field alone.
    // Numbers given as strings are refused, not converted.
    static const char* const kCases[] = {
        R"({"stop_bits":3})", R"({"parity":5})", R"({"data_bits":4})", R"({"flow_control":4})",
        R"({"stop_bits":-1})", R"({"parity":-1})", R"({"data_bits":-1})", R"({"flow_control":-1})",
        R"({"baud_rate":0})", R"({"baud_rate":"9600"})", R"({"port":""})", R"({"data_bits":"0"})",
    };
    auto client = OpenClient();
    int n = 0;
    for (const char* extra : kCases) {
        // A new id for each request, "bad0" to "bad11", ties each closing message to its own case.
        const std::string id = "bad" + std::to_string(n++);
        client->SendText(Open("/dev/ttyS0", extra, id));
        const TJson error = Next(*client);
        EXPECT_EQ(error["type"], "error") << extra;
        EXPECT_EQ(error["data"], kInvalid) << extra;
        ExpectEnd(*client, id);
    }
    // A missing baud rate too.
    client->SendText(Later(R"({"port":"/dev/ttyS0","data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})", "nb"));
    ExpectError(*client, kInvalid);
    ExpectEnd(*client, "nb");
}

TEST_F(SerialHandlerTest, AnEmptyTerminatorNeverPushes)
{
    TPtyPair pty;
    TDevice device(pty.Second());
    auto client = OpenClient();
    client->SendText(Open(pty.First(), R"({"end":""})"));
    ExpectData(*client, {{"result", "Open"}});
    device.Send("line\r\nmore\r\n");
    // Gives a wrong push time to arrive; ExpectEnd would then read it in place of the closing
    // message and fail.
    std::this_thread::sleep_for(200ms);
    client->SendText(Later(R"({"close":true,"data":"not written"})"));
    ExpectEnd(*client);
    // "close" with "data" wrote nothing.
    EXPECT_EQ(device.Receive(1, 300ms), "");
}

TEST_F(SerialHandlerTest, EveryByteValueTravelsBothWaysAsTheCodePointOfTheSameValue)
{
    TPtyPair pty;
    TDevice device(pty.Second());
    auto client = OpenClient();
    // The terminator is the byte pair ff fe. Counting up from 0 to 255 puts fe before ff, so the
    // pair first appears in the suffix added below and everything arrives as one push.
    client->SendText(Open(pty.First(), R"({"end":"\u00ff\u00fe"})"));
    ExpectData(*client, {{"result", "Open"}});

    std::string bytes;
    std::string text; // the same values as code points, in UTF-8
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
        text += TSerialHandler::TextOfBytes(std::string(1, static_cast<char>(value)));
    }
    client->SendText(Later(TJson{{"data", text}}.dump()));
    // The range includes bytes a terminal would normally act on, such as 0x03, 0x0a and 0x13, so
    // this also shows that the port passes them on unchanged.
    EXPECT_EQ(device.Receive(256), bytes);

    device.Send(bytes + "\xff\xfe");
    ExpectData(*client, {{"data", text + "\u00ff\u00fe"}});
}

TEST_F(SerialHandlerTest, ControlLinesWorkOnlyWithoutFlowControlAndInTheirOrder)
{
    // Must come before Register, which looks at m_lines when it chooses the factory for the lines.
    m_lines = std::make_shared<TLineLog>();
    Register({});
    TPtyPair pty;
    auto client = OpenClient();
    client->SendText(Open(pty.First(), R"({"flow_control":2})", "hw"));
    ExpectData(*client, {{"result", "Open"}});
    client->SendText(Later(R"({"cts":1,"rts":true})", "hw"));
    client->SendText(Later(R"({"close":true})", "hw"));
    ExpectEnd(*client, "hw"); // no { "cts" } before it
    EXPECT_TRUE(m_lines->Calls.empty());

    // Opens the same port again, so the first session must have let go of it by the time its
    // closing message is out.
    client->SendText(Open(pty.First()));
    ExpectData(*client, {{"result", "Open"}});
    // For "cts" and "dsr" the key alone asks for the level, whatever its value, even null or 0;
    // for "rts" and "dtr" the value is the level to set. The calls follow the handler's order, not
    // the order of the keys here.
    client->SendText(Later(R"({"dsr":null,"dtr":false,"cts":0,"rts":true})"));
    ExpectData(*client, {{"cts", true}});
    ExpectData(*client, {{"dsr", false}});
    EXPECT_EQ(m_lines->Calls, (std::vector<std::string>{"rts on", "get cts", "dtr off", "get dsr"}));
    client->SendText(Later(R"({"close":true})"));
    ExpectEnd(*client);
}

TEST_F(SerialHandlerTest, APtyHasNoControlLinesAndTheSessionGoesOn)
{
    TPtyPair pty;
    TDevice device(pty.Second());
    auto client = OpenClient();
    client->SendText(Open(pty.First()));
    ExpectData(*client, {{"result", "Open"}});
    // No log is set in this test, so the request reaches the real pty. The write that follows
    // shows that the error did not end the session.
    client->SendText(Later(R"({"cts":true})"));
    const TJson error = Next(*client);
    EXPECT_EQ(error["type"], "error") << error;
    client->SendText(Later(R"({"data":"still here"})"));
    EXPECT_EQ(device.Receive(10), "still here");
    client->SendText(Later(R"({"close":true})"));
    ExpectEnd(*client);
}

TEST_F(SerialHandlerTest, AMissingPortTimesOutWhileOtherConnectionsAreAnswered)
{
    // Long enough for the second client to connect and send its ping while the first still waits
    // for its port.
    Register({1500ms, {}});
    const std::string missing = (m_root / "ttyMissing").string();
    auto waiting = OpenClient();
    waiting->SendText(Open(missing));
    auto other = OpenClient();
    other->SendText(R"({"id":"p","type":"ping"})");
    const TJson pong = Next(*other);
    EXPECT_EQ(pong["data"], TJson::parse(R"({"pong":null})"));
    ExpectError(*waiting, "Could not open the port " + missing + ". Timeout");
    ExpectEnd(*waiting);
}

TEST_F(SerialHandlerTest, WhatIsNoSerialDeviceIsRefusedAtOnceAndNeverWritten)
{
    // With a wait of 60 seconds, a quick reply must be a refusal and not a wait that ran out,
    // although both carry the text "Timeout".
    Register({60s, {}});
    const fs::path file = m_root / "notes.txt";
    std::ofstream(file) << "keep";
    const fs::path link = m_root / "ttyLink";
    // The link has the name of a tty but leads to a regular file, so a check of the name alone
    // would let it through.
    fs::create_symlink(file, link);
    const fs::path fifo = m_root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto client = OpenClient();
    for (const std::string& port : {file.string(), link.string(), m_root.string(), fifo.string(), std::string("/dev/null"),
                                   std::string("/dev/tty")}) {
        client->SendText(Open(port, R"({"end":"x"})", port));
        ExpectError(*client, "Could not open the port " + port + ". Timeout");
        ExpectEnd(*client, port);
    }
    std::ifstream in(file);
    // The old content shows that the file was neither truncated nor written to, directly or
    // through the link.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(SerialHandlerTest, ADeviceThatGoesAwayEndsTheSession)
{
    auto client = OpenClient();
    {
        TPtyPair pty;
        client->SendText(Open(pty.First()));
        ExpectData(*client, {{"result", "Open"}});
    } // socat ends: the port's far side is gone
    // The error text is left open; what matters is that an error comes first and the closing
    // message after it.
    const TJson error = Next(*client);
    EXPECT_EQ(error["type"], "error") << error;
    ExpectEnd(*client);
}

} // namespace
} // namespace vlpt::test
