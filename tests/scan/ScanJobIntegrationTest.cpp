// Scan jobs over the real TLS server on SANE's test backend (the test environment's SANE
// configuration: test:0 and test:1, gray, 8 bits, 50 dpi, solid black, 80 × 100 mm).
#include "ScanJobs.h"
#include "ScanTestSupport.h"
#include "ServerFixture.h"

#include "scan/ScanJobHandler.h"
#include "scan/ScannersWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace vlpt::test {
namespace {

using namespace std::chrono_literals;

// Starts a server whose scan jobs run through a scanner watcher built on VLPT_SCAN_HOST, then
// talks to it as a WebSocket client. A test sends a request as text and gets back text messages
// for results, errors and the end, and binary messages for pages. ReadUntilEnd gathers these for
// one job id into a list of events and the page bytes, which the tests compare and decode. The
// watcher is created on m_main after the base set-up and released after the base tear-down,
// because the server's context refers to it in between.
class ScanJobTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_main.RunSync([&] {
            m_scanners = std::make_unique<TScannersWatcher>(VLPT_SCAN_HOST);
            m_context.Scanners = m_scanners.get();
            // The function captures the plain pointer by copy, so it keeps reaching this watcher
            // even if m_context.Scanners is changed later.
            m_context.ScannerNames = [scanners = m_scanners.get()] { return scanners->ScannerNames(); };
            RegisterScanJobHandler(m_handlers);
        });
    }
    void TearDown() override
    {
        // Every job is over before SANE goes.
        ServerFixture::TearDown();
        m_scanners.reset();
    }

    // Leaves out the feeder and duplex members, so a job made here scans one flatbed page unless
    // the test adds them.
    static TJson Job(const std::string& scanner, int pixelMode, int resolution, int format = 0)
    {
        return TJson{{"scanner_name", scanner}, {"pixel_mode", pixelMode}, {"resolution", resolution},
                     {"output_image_format", format}};
    }

    // Sole owner of the watcher; m_context holds plain pointers that do not keep it alive.
    std::unique_ptr<TScannersWatcher> m_scanners;
};

TEST_F(ScanJobTest, TheScannerListNamesBothDevicesOfTheTestBackendApart)
{
    auto client = OpenClient();
    client->SendText(Request("l", "scanner_list"));
    const TJson reply = TJson::parse(client->ReadText());
    // Arrays compare element by element, so the order of the two names matters as well.
    EXPECT_EQ(reply["data"], (TJson{{"result", {kTest0, kTest1}}})) << reply;
    // The list is followed by a separate closing message; the default of false makes a missing
    // flag fail.
    EXPECT_EQ(TJson::parse(client->ReadText()).value("last", false), true);
}

TEST_F(ScanJobTest, EachParameterErrorIsAnErrorReplyAndTheEndInTheOrderOfTheChecks)
{
    // Each row passes the checks before the one it names and still breaks a later one. The third
    // has a valid mode 2, no resolution and a bad format 3, and the resolution is what gets
    // reported.
    static const struct {
        const char* Data;
        const char* Text;
    } kCases[] = {
        {R"({"pixel_mode":7,"output_image_format":7})", "Scanner name is required"},
        {R"({"scanner_name":"x","pixel_mode":3,"output_image_format":3})", "Invalid pixel mode"},
        {R"({"scanner_name":"x","pixel_mode":2,"output_image_format":3})", "Resolution is required"},
        {R"({"scanner_name":"x","pixel_mode":0,"resolution":300,"output_image_format":3})", "Invalid output image format"},
    };
    auto client = OpenClient();
    int n = 0;
    for (const auto& c : kCases) {
        const std::string id = "bad" + std::to_string(n++);
        client->SendText(ScanJob(id, TJson::parse(c.Data)));
        // No scanner is called "x", yet the reply is about the parameters: they are checked before
        // the scanner is looked up.
        EXPECT_EQ(ReadUntilEnd(*client, id).Events, (TEvents{std::string("error: ") + c.Text, "end"})) << c.Data;
    }
    // A request without "data" has no scanner name either.
    client->SendText(Request("nodata", "scan_job"));
    EXPECT_EQ(ReadUntilEnd(*client, "nodata").Events, (TEvents{"error: Scanner name is required", "end"}));
    const auto logged = Logged();
    ASSERT_FALSE(logged.empty());
    // The first entry belongs to bad0, the first row's job, and carries the same text as its reply
    // without the "error: " prefix.
    EXPECT_EQ(logged.front(), "Job ID bad0\r\nAdditional info: Scanner name is required");
    // The connection goes on.
    client->SendText(Request("p", "ping"));
    EXPECT_EQ(TJson::parse(client->ReadText())["data"], (TJson{{"pong", nullptr}}));
}

TEST_F(ScanJobTest, AFlatbedPageDecodesToTheSizeModeAndFormatAsked)
{
    // Only pixel mode 0 gives a gray page; 1, 2 and -1 all give colour.
    static const struct {
        int PixelMode;
        int Resolution;
        int Format;
        TMagic Magic;
        bool Gray;
        int Scanned; // the resolution the device scans at
    } kCases[] = {
        {0, 75, 0, TMagic::Jpeg, true, 75},   {1, 100, 1, TMagic::Png, false, 100}, {2, 60, 2, TMagic::Tiff, false, 60},
        {0, 150, 1, TMagic::Png, true, 150},  {-1, 50, 0, TMagic::Jpeg, false, 50}, {0, 40, 2, TMagic::Tiff, true, 40},
        // No resolution a device can take: it keeps its own, the test backend's 50 dpi, never an
        // earlier job's.
        {0, -20, 1, TMagic::Png, true, 50},
        // Past the device's range (1 to 1200 dpi): the nearest it has.
        {0, 5000, 0, TMagic::Jpeg, true, 1200}, {0, 2147483647, 1, TMagic::Png, true, 1200},
    };
    auto client = OpenClient();
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "pixel mode " << c.PixelMode << ", " << c.Resolution << " dpi, format " << c.Format);
        const std::string id = "flat" + std::to_string(n++) + "x";
        client->SendText(ScanJob(id, Job(kTest0, c.PixelMode, c.Resolution, c.Format)));
        const TScanOutcome outcome = ReadUntilEnd(*client, id);
        // Stops the test on a failed job, since front() below must not be called on an empty list
        // of pages.
        ASSERT_EQ(outcome.Events, Succeeded(1));
        const std::string& bytes = outcome.Pages.front();
        EXPECT_EQ(MagicOf(bytes), c.Magic);
        const TDecodedPage page = Decode(bytes);
        // What SANE gives scanimage for the same device and settings.
        const TReferenceGeometry reference = ScanimageGeometry("test:0", c.Gray ? "Gray" : "Color", c.Scanned);
        EXPECT_EQ(page.Width, reference.Width);
        EXPECT_EQ(page.Height, reference.Height);
        // A second check that does not depend on scanimage: 80 mm at 75 dpi is 236.2 pixels, so a
        // width of 236 passes.
        EXPECT_NEAR(page.Width, 80 / 25.4 * c.Scanned, 1.0);
        EXPECT_EQ(page.Channels, c.Gray ? 1 : 3);
        // 75 dpi is 2952.76 dots per metre; stored as 2953 it reads back as 75.006, well within
        // the tolerance.
        EXPECT_NEAR(page.DotsPerInch, c.Scanned, 0.05); // FreeImage keeps dots per metre
        // The test picture is solid black, all of it.
        EXPECT_LE(*std::max_element(page.Samples.begin(), page.Samples.end()), 2);
    }
}

TEST_F(ScanJobTest, AFeederScanSendsItsPagesThenTheIdOnlyMessageAndTheEnd)
{
    // Zero and negative counts empty the feeder, and 25 ends without an error when the 10 sheets
    // run out. A missing count means one page.
    static const struct {
        const char* Options;
        std::size_t Pages;
    } kCases[] = {
        // The test backend's feeder holds 10 sheets.
        {R"({"enable_feeder":true,"feeder_count":0})", 10},
        {R"({"enable_feeder":true,"feeder_count":-1})", 10},
        {R"({"enable_feeder":true,"feeder_count":3})", 3},
        {R"({"enable_feeder":true,"feeder_count":25})", 10},
        {R"({"enable_feeder":true})", 1},
        // No duplex source on this device: the feeder.
        {R"({"enable_feeder":true,"enable_duplex":true,"feeder_count":4})", 4},
        // Without the feeder: the flatbed, whatever the count (and the earlier job's feeder is not kept).
        {R"({"feeder_count":5})", 1},
        {R"({"enable_duplex":true})", 1},
    };
    auto client = OpenClient();
    int n = 0;
    for (const auto& c : kCases) {
        const std::string id = "adf" + std::to_string(n++) + "x";
        TJson data = Job(kTest1, 1, 30, 1);
        // Adds the row's members on top of the job; those the row leaves out stay absent, so the
        // parser's defaults apply.
        data.update(TJson::parse(c.Options));
        client->SendText(ScanJob(id, data));
        const TScanOutcome outcome = ReadUntilEnd(*client, id);
        EXPECT_EQ(outcome.Events, Succeeded(c.Pages)) << c.Options;
        // Each page is decoded on its own, so every binary message must hold a complete image.
        // Mode 1 asks for colour, hence three channels.
        for (const std::string& bytes : outcome.Pages)
            EXPECT_EQ(Decode(bytes).Channels, 3) << c.Options;
    }
}

TEST_F(ScanJobTest, AnUnknownNameFailsEvenAfterAJobOnAValidScanner)
{
    auto client = OpenClient();
    // Puts a successful job before the bad names, so falling back to the scanner used last would
    // show up as a scan instead of an error.
    client->SendText(ScanJob("ok", Job(kTest0, 0, 50)));
    EXPECT_EQ(ReadUntilEnd(*client, "ok").Events, Succeeded(1));

    // The product name alone is not a name here (two devices share it), nor another case.
    static const char* const kNames[] = {"Noname frontend-tester", "noname frontend-tester (test:0)", "test:0",
                                         "Noname frontend-tester (test:0) "};
    int n = 0;
    for (const char* name : kNames) {
        const std::string id = "unknown" + std::to_string(n++);
        client->SendText(ScanJob(id, Job(name, 0, 50)));
        // Names must match exactly: the bare device "test:0" fails, and so does the full name with
        // one trailing space. The reply quotes the name as it was sent, space included.
        EXPECT_EQ(ReadUntilEnd(*client, id).Events,
                  (TEvents{"error: Could not start scan job. There is no scanner named \"" + std::string(name) + "\"", "end"}));
    }
    // The local user is told too.
    const auto shown = m_boxes.Shown();
    // One box for each failed job, four in all; the successful job before them showed none.
    ASSERT_EQ(shown.size(), std::size(kNames));
    EXPECT_EQ(shown.front().Text, "Could not start scan job. There is no scanner named \"Noname frontend-tester\"");
    EXPECT_EQ(shown.front().Kind, TMessageKind::Error);

    // And the valid one still works.
    client->SendText(ScanJob("again", Job(kTest0, 0, 50)));
    EXPECT_EQ(ReadUntilEnd(*client, "again").Events, Succeeded(1));
}

TEST_F(ScanJobTest, WithoutScannerAccessTheListIsEmptyAndAJobFails)
{
    // Both members have to be cleared, as the name function holds its own pointer and would go on
    // listing scanners. The watcher itself stays alive in m_scanners until the tear-down.
    m_main.RunSync([&] {
        m_context.Scanners = nullptr;
        m_context.ScannerNames = nullptr;
    });
    auto client = OpenClient();
    client->SendText(Request("l", "scanner_list"));
    EXPECT_EQ(TJson::parse(client->ReadText())["data"], (TJson{{"result", TJson::array()}}));
    client->SendText(ScanJob("j", Job(kTest0, 0, 50)));
    // The job's parameters are valid, so the missing scanner access is what ends it.
    EXPECT_EQ(ReadUntilEnd(*client, "j").Events,
              (TEvents{"error: Could not establish a connection with scanner. Check if TWAIN is installed", "end"}));
    // Only the job shows a box; asking for the list without scanner access does not.
    ASSERT_EQ(m_boxes.Shown().size(), 1u);
}

TEST_F(ScanJobTest, JobsOnBothScannersOfOneConnectionRunSideBySide)
{
    auto client = OpenClient();
    client->SendText(ScanJob("left", Job(kTest0, 1, 200, 1)));
    client->SendText(ScanJob("right", Job(kTest1, 0, 200, 0)));
    // Read all of both, in whatever order they interleave.
    std::map<std::string, TEvents> events;
    // Pages are kept by job id, apart from the events, so that each can be decoded after both jobs
    // have ended.
    std::map<std::string, std::vector<std::string>> pages;
    int ended = 0;
    // Each job sends one message marked as last, so two of them mean that both are over.
    while (ended < 2) {
        const TTestWebSocketClient::TMessage message = client->Read();
        if (message.Binary) {
            // A binary message is the page's bytes followed directly by the job id; whatever does
            // not end in "left" is taken to be from "right".
            const bool left = message.Data.ends_with("left");
            // Cuts off the id, 4 or 5 bytes. A message that is just "left" leaves nothing, which
            // is the id-only message sent after the last page.
            const std::string page = message.Data.substr(0, message.Data.size() - (left ? 4 : 5));
            events[left ? "left" : "right"].push_back(page.empty() ? "id-only" : "page");
            if (!page.empty())
                pages[left ? "left" : "right"].push_back(page);
            continue;
        }
        const TJson json = TJson::parse(message.Data);
        const std::string id = json["id"];
        if (json.value("last", false)) {
            events[id].push_back("end");
            ++ended;
        } else {
            // An error reply has a string as its data, so looking up "result" in it throws and
            // fails the test.
            events[id].push_back(json["data"]["result"].get<std::string>());
        }
    }
    // The jobs may interleave freely, but within each one the events must keep the order of a job
    // that ran alone.
    EXPECT_EQ(events["left"], Succeeded(1));
    EXPECT_EQ(events["right"], Succeeded(1));
    // Left asked for colour and right for gray, so pages delivered under the wrong id would have
    // the wrong channel count. at() throws if no page came.
    EXPECT_EQ(Decode(pages["left"].at(0)).Channels, 3);
    EXPECT_EQ(Decode(pages["right"].at(0)).Channels, 1);
}

} // namespace
} // namespace vlpt::test
