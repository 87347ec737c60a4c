// Scanning in the program itself (headless), each test with a SANE configuration of its own:
// SANE reads its configuration once per process. Slow scans come from the test backend's
// read delay, failures from its read status.
#include "HeadlessProgram.h"
#include "ScanJobs.h"
#include "ScanTestSupport.h"
#include "TestWebSocketClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vlpt::test {
namespace {

using namespace std::chrono_literals;

// 200 ms after every buffer the backend passes on: a 300 dpi gray page takes about 3.5 s.
const std::vector<std::string> kSlow = {"read-delay true", "read-delay-duration 200000"};
constexpr int kSlowResolution = 300;

class ScanServiceTest : public HeadlessProgramTest {
protected:
    void Start(const TSaneConfig& config)
    {
        m_options.Environment.push_back("SANE_CONFIG_DIR=" + config.Folder().string());
        m_service = StartHeadless();
        ASSERT_TRUE(m_service->Running()) << m_service->Errors();
        m_authority = Authority();
    }
    std::unique_ptr<TTestWebSocketClient> Client()
    {
        auto client = std::make_unique<TTestWebSocketClient>(m_port, m_authority);
        EXPECT_EQ(client->Open("https://localhost:8443"), 101);
        client->ReadText(); // the greeting
        return client;
    }
    static TJson Job(const std::string& scanner, int pixelMode, int resolution, int format = 0)
    {
        return TJson{{"scanner_name", scanner}, {"pixel_mode", pixelMode}, {"resolution", resolution},
                     {"output_image_format", format}};
    }
    static void ExpectPing(TTestWebSocketClient& client, const std::string& id)
    {
        client.SendText(Request(id, "ping"));
        const TJson reply = TJson::parse(client.ReadText());
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["data"], (TJson{{"pong", nullptr}})) << reply;
        client.ReadText(); // its end
    }
    // Ends the program as the session would, with a scan perhaps still running.
    void ExpectCleanExit()
    {
        const TExitStatus ended = m_service->Stop();
        EXPECT_EQ(ended.Code, 0) << "signal " << ended.Signal << "\n" << m_service->Errors();
    }

    std::unique_ptr<TProcess> m_service;
    TCertificate m_authority;
};

TEST_F(ScanServiceTest, WithoutBackendsTheListIsEmptyAndAJobCannotStart)
{
    const TSaneConfig config({}, false);
    Start(config);
    auto client = Client();
    client->SendText(Request("l", "scanner_list"));
    EXPECT_EQ(TJson::parse(client->ReadText())["data"], (TJson{{"result", TJson::array()}}));
    client->ReadText();
    client->SendText(ScanJob("j", Job(kTest0, 0, 50)));
    const std::string text = "Could not start scan job. There is no scanner named \"" + kTest0 + "\"";
    EXPECT_EQ(ReadUntilEnd(*client, "j").Events, (TEvents{"error: " + text, "end"}));
    // The local user is told as well: headless, on the console.
    EXPECT_TRUE(m_service->WaitForOutput(
        [&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; }, 20s))
        << m_service->Output();
    ExpectCleanExit();
}

TEST_F(ScanServiceTest, ASecondJobOnABusyScannerFailsAtOnceWhileOtherConnectionsAreServed)
{
    const TSaneConfig config(kSlow);
    Start(config);
    auto scanning = Client();
    scanning->SendText(ScanJob("first", Job(kTest0, 0, kSlowResolution)));
    ASSERT_EQ(TJson::parse(scanning->ReadText())["data"]["result"], kParsingOk);

    // Another connection is answered while the page scans: the scan is still on, as the busy
    // scanner shows after the ping.
    auto other = Client();
    ExpectPing(*other, "ping1");
    other->SendText(ScanJob("second", Job(kTest0, 0, 50)));
    EXPECT_EQ(ReadUntilEnd(*other, "second").Events,
              (TEvents{"error: Could not start scan job. The scanner is busy with another scan job", "end"}));
    // The other scanner is free.
    other->SendText(ScanJob("elsewhere", Job(kTest1, 0, 30)));
    EXPECT_EQ(ReadUntilEnd(*other, "elsewhere").Events, Succeeded(1));

    const TScanOutcome first = ReadUntilEnd(*scanning, "first");
    ASSERT_EQ(first.Events, (TEvents{"page", "id-only", "end"}));
    const TDecodedPage page = Decode(first.Pages.front());
    const TReferenceGeometry reference = ScanimageGeometry("test:0", "Gray", kSlowResolution, config.Folder());
    EXPECT_EQ(page.Width, reference.Width);
    EXPECT_EQ(page.Height, reference.Height);

    // Once the first job has ended, the scanner takes the next.
    other->SendText(ScanJob("third", Job(kTest0, 0, 30)));
    EXPECT_EQ(ReadUntilEnd(*other, "third").Events, Succeeded(1));
    ExpectCleanExit();
}

TEST_F(ScanServiceTest, ALeavingPageCancelsItsScanAndFreesTheScanner)
{
    const TSaneConfig config(kSlow);
    Start(config);
    {
        auto leaving = Client();
        leaving->SendText(ScanJob("gone", Job(kTest0, 1, kSlowResolution)));
        ASSERT_EQ(TJson::parse(leaving->ReadText())["data"]["result"], kParsingOk);
    } // the connection closes mid-scan

    // The service notices the closed connection on its own time: until then the scanner is busy.
    auto next = Client();
    TEvents events;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string id = "next" + std::to_string(attempt) + "x";
        next->SendText(ScanJob(id, Job(kTest0, 0, 30)));
        events = ReadUntilEnd(*next, id).Events;
        if (events.front() != "error: Could not start scan job. The scanner is busy with another scan job")
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(events, Succeeded(1));

    // Ending the program while a scan runs cancels it and ends cleanly.
    next->SendText(ScanJob("running", Job(kTest1, 0, kSlowResolution)));
    ASSERT_EQ(TJson::parse(next->ReadText())["data"]["result"], kParsingOk);
    ExpectCleanExit();
}

TEST_F(ScanServiceTest, ADeviceErrorDuringTheScanEndsTheJobWithItsReasonNeverWithSuccess)
{
    const TSaneConfig config({"read-status-code \"SANE_STATUS_JAMMED\""});
    Start(config);
    auto client = Client();
    for (const char* options : {R"({})", R"({"enable_feeder":true,"feeder_count":0})"}) {
        const std::string id = std::string("jam") + (options[1] == '}' ? "flat" : "feed");
        TJson data = Job(kTest0, 1, 50, 1);
        data.update(TJson::parse(options));
        client->SendText(ScanJob(id, data));
        EXPECT_EQ(ReadUntilEnd(*client, id).Events,
                  (TEvents{kParsingOk, "error: Could not perform scan job. Document feeder jammed", "end"}))
            << options;
    }
    ExpectPing(*client, "after");
    ExpectCleanExit();
}

TEST_F(ScanServiceTest, AThreePassScannerFailsClearlyInColourAndScansGray)
{
    const TSaneConfig config({"three-pass true"});
    Start(config);
    auto client = Client();
    client->SendText(ScanJob("colour", Job(kTest0, 1, 50)));
    EXPECT_EQ(ReadUntilEnd(*client, "colour").Events,
              (TEvents{kParsingOk,
                       "error: Could not perform scan job. Scanners that send a page in several passes are not supported",
                       "end"}));
    client->SendText(ScanJob("gray", Job(kTest0, 0, 50)));
    EXPECT_EQ(ReadUntilEnd(*client, "gray").Events, Succeeded(1));
    ExpectCleanExit();
}

TEST_F(ScanServiceTest, AHandScannerPageWhoseHeightComesWithItsEndIsEncodedWhole)
{
    const TSaneConfig config({"hand-scanner true"});
    Start(config);
    auto client = Client();
    for (const auto& [pixelMode, format] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1, 2}}) {
        const std::string id = "hand" + std::to_string(pixelMode) + std::to_string(format);
        client->SendText(ScanJob(id, Job(kTest0, pixelMode, 100, format)));
        const TScanOutcome outcome = ReadUntilEnd(*client, id);
        ASSERT_EQ(outcome.Events, Succeeded(1)) << id;
        const TDecodedPage page = Decode(outcome.Pages.front());
        const TReferenceGeometry reference = ScanimageGeometry("test:0", pixelMode == 0 ? "Gray" : "Color", 100, config.Folder());
        EXPECT_EQ(page.Width, reference.Width) << id;
        EXPECT_EQ(page.Height, reference.Height) << id;
        EXPECT_NEAR(page.Width, 110 / 25.4 * 100, 1.0) << id; // a hand scanner is 11 cm wide
        EXPECT_EQ(page.Channels, pixelMode == 0 ? 1 : 3) << id;
    }
    ExpectCleanExit();
}

} // namespace
} // namespace vlpt::test
