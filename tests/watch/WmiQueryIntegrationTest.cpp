// Printer and print-job queries answered from the private cupsd.
#include "watch/WmiQuery.h"

#include "engines/CupsTestSupport.h"
#include "support/PrivateTestEnv.h"
#include "watch/ArboTypes.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace vlpt {
namespace {

using namespace vlpt::test;


class WmiQueryTest : public ::testing::Test {
protected:
    void SetUp() override { IsolateFromUserDefaults(env); }

    // Queries one printer and fills a record from the row by matching property names. The caption
    // is put into the condition unescaped, so it must not contain a double quote or a backslash.
    static TExtendedInfoPrinter Complete(const std::string& caption)
    {
        const auto objects = WmiQueryObjects("Win32_Printer", {}, "Caption = \"" + caption + "\"");
        // An ASSERT macro cannot be used in a function that returns a value, so the empty result
        // is checked again below before front() is called.
        EXPECT_EQ(1u, objects.size()) << caption;
        TExtendedInfoPrinter info;
        if (objects.empty())
            return info;
        // A field whose property name is empty is skipped, and one without a matching property in
        // the row keeps its initial value.
        info.ForEachField([&objects](const char*, const char* property, auto& field) {
            for (const auto& [name, value] : objects.front())
                if (*property && name == property)
                    FromWmiValue(value, field);
        });
        return info;
    }

    TTestEnv env = TTestEnv::Running();
};

TEST_F(WmiQueryTest, BasicPrinterRowOfTheDefaultQueue)
{
    // Each row entry is "property=value", in the order the properties are asked for here, which is
    // what the indexes below rely on.
    const auto rows = WmiQuery("Win32_Printer",
        {"Caption", "Default", "EnableBIDI", "WorkOffline", "PortName", "Local", "Network", "Shared"}, "Caption = \"vlpt-raw\"");
    ASSERT_EQ(1u, rows.size());
    const auto& row = rows.front();
    ASSERT_EQ(8u, row.size());
    EXPECT_EQ("Caption=vlpt-raw", row[0]);
    EXPECT_EQ("Default=True", row[1]);
    EXPECT_EQ("EnableBIDI=False", row[2]);
    EXPECT_EQ("WorkOffline=False", row[3]);
    // rfind with start position 0 tests for a prefix; the port number after it is left open.
    EXPECT_EQ(0u, row[4].rfind("PortName=socket://127.0.0.1:", 0)) << row[4];
    EXPECT_EQ("Local=True", row[5]);
    EXPECT_EQ("Network=False", row[6]);
    EXPECT_EQ("Shared=False", row[7]);
}

TEST_F(WmiQueryTest, ConditionsSelectLiterally)
{
    const auto all = WmiQuery("Win32_Printer", {"Caption"}, "");
    EXPECT_GE(all.size(), 4u) << "the four queues of the test environment at least";
    // The escaped quotes make the whole right side one literal that no queue is called. If \"
    // ended the literal, the OR term would select the queues with a non-empty caption.
    EXPECT_TRUE(WmiQuery("Win32_Printer", {"Caption"}, R"(Caption = "vlpt-raw\" OR Caption <> \"")").empty());
    // Single quotes delimit a literal too, and the comparison ignores letter case.
    EXPECT_EQ(1u, WmiQuery("Win32_Printer", {"Caption"}, "Caption = 'VLPT-RAW2'").size());
    // An unknown name in the property list is an error, not an empty column.
    EXPECT_THROW(WmiQuery("Win32_Printer", {"NoSuchProperty"}, ""), EWmiQuery);
}

TEST_F(WmiQueryTest, CompleteRecordsFollowTheQueues)
{
    const TExtendedInfoPrinter defaultQueue = Complete("vlpt-raw");
    EXPECT_TRUE(defaultQueue.IsDefault.Value());
    // Bit 0x4 goes with IsDefault: it is set here and must be clear for the two queues below that
    // are not the default.
    EXPECT_EQ(0x4u, defaultQueue.Attributes.Value() & 0x4u);

    // An idle raw queue of this test alone.
    const TTestQueue idle(env, "wmi-raw");
    const TExtendedInfoPrinter raw = Complete(idle.Name());
    EXPECT_FALSE(raw.IsDefault.Value());
    EXPECT_TRUE(raw.RawOnly.Value());
    // The mask 0x124D also covers 0x4 and 0x8, so the test requires those two bits to be clear
    // while 0x1000, 0x200, 0x40 and 0x1 are set. Other bits are not looked at.
    EXPECT_EQ(0x1241u, raw.Attributes.Value() & 0x124Du);
    EXPECT_EQ("Local Raw Printer", raw.DriverName.Value());
    EXPECT_EQ(0u, raw.PrinterState.Value());
    EXPECT_EQ(3, raw.PrinterStatus.Value());
    EXPECT_FALSE(raw.HorizontalResolution.HasValue());

    const TExtendedInfoPrinter driver = Complete("vlpt-cupspdf");
    EXPECT_FALSE(driver.IsDefault.Value());
    EXPECT_FALSE(driver.RawOnly.Value());
    // Neither 0x1000, which the raw queue has, nor the default queue's 0x4.
    EXPECT_EQ(0u, driver.Attributes.Value() & 0x1004u);
    EXPECT_TRUE(driver.HorizontalResolution.HasValue());
    EXPECT_FALSE(driver.PrinterPaperNames.empty());

    const auto json = ToJSON(driver);
    // Pins the number of fields in the record, so adding or removing one means changing this
    // number. A field without a value is still written, as null, and an empty list as [].
    EXPECT_EQ(85u, json.size());
    EXPECT_TRUE(json["Status"].is_null());
    EXPECT_EQ("\"vlpt-cupspdf\"", json["Name"].dump());
    EXPECT_EQ("[]", json["CharSetsSupported"].dump());

    const TTestQueue queue(env, "wmi-stopped");
    // Disabling the queue is what moves state and status from the idle queue's 0 and 3 to 1 and 6.
    ASSERT_EQ(0, RunCupsTool(env, "cupsdisable", queue.Name()));
    const TExtendedInfoPrinter stopped = Complete(queue.Name());
    EXPECT_EQ(0x1u, stopped.PrinterState.Value());
    EXPECT_EQ(6, stopped.PrinterStatus.Value());
}

TEST_F(WmiQueryTest, PrintJobsOfTheSpooler)
{
    const TTestQueue queue(env, "wmi-jobs");
    // A disabled queue keeps the job pending; on an enabled one it could be finished and gone
    // before the query runs.
    ASSERT_EQ(0, RunCupsTool(env, "cupsdisable", queue.Name()));
    const char* kHeldQueue = queue.Name().c_str();
    const std::string title = UniqueTitle("wmi-job");
    const int jobId = cupsCreateJob(CUPS_HTTP_DEFAULT, kHeldQueue, title.c_str(), 0, nullptr);
    ASSERT_GT(jobId, 0);
    // The last argument marks this as the job's final document. The data may be written only after
    // the server has answered CONTINUE, and the document must be finished before its status is
    // known.
    ASSERT_EQ(HTTP_STATUS_CONTINUE, cupsStartDocument(CUPS_HTTP_DEFAULT, kHeldQueue, jobId, title.c_str(), CUPS_FORMAT_RAW, 1));
    ASSERT_EQ(HTTP_STATUS_CONTINUE, cupsWriteRequestData(CUPS_HTTP_DEFAULT, "data", 4));
    ASSERT_EQ(IPP_STATUS_OK, cupsFinishDocument(CUPS_HTTP_DEFAULT, kHeldQueue));

    const auto rows = WmiQuery("Win32_PrintJob", {"JobId", "Document", "Name", "Owner", "StatusMask"},
        "Document LIKE '%" + title + "%'");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("JobId=" + std::to_string(jobId), rows[0][0]);
    EXPECT_EQ("Document=" + title, rows[0][1]);
    // The job's name is made of the queue and the job id, "queue, id", not of the title.
    EXPECT_EQ("Name=" + queue.Name() + ", " + std::to_string(jobId), rows[0][2]);
    EXPECT_EQ(std::string("Owner=") + cupsUser(), rows[0][3]);
    EXPECT_EQ("StatusMask=1", rows[0][4]) << "pending on a stopped printer";

    cupsCancelJob2(CUPS_HTTP_DEFAULT, kHeldQueue, jobId, 0);
    // Finished and cancelled jobs are not listed, but the cancellation may take a moment to show,
    // so the query is repeated until it comes back empty.
    EXPECT_TRUE(WaitUntil([&] { return WmiQuery("Win32_PrintJob", {"JobId"}, "JobId = " + std::to_string(jobId)).empty(); }));
}

// The typed lookups of the print path: by id, and the last job whose document name contains a
// text (letter case ignored) on a queue (an instance names its queue), with no condition text.
TEST_F(WmiQueryTest, TypedJobLookupsFindHeldJobsByIdAndByDocumentName)
{
    const TTestQueue queue(env, "wmi-typed");
    ASSERT_EQ(0, RunCupsTool(env, "cupsdisable", queue.Name()));
    // Names a condition text would have to quote, and LIKE's wildcards, taken literally.
    const std::string title = UniqueTitle("it's_50%[a]");
    // Both documents contain the title and differ in their prefix, so a search for the title alone
    // has to choose, and the later submission must win.
    const int older = env.SubmitJob(queue.Name(), "older", {}, "Q3 " + title + ".bin");
    const int newer = env.SubmitJob(queue.Name(), "newer", {}, "Q4 " + title + ".bin");

    const auto byId = SpoolerJobById(static_cast<std::uint32_t>(older));
    ASSERT_TRUE(byId.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(older), byId->Id);
    EXPECT_EQ("Q3 " + title + ".bin", byId->Document);
    EXPECT_EQ(queue.Name(), byId->Printer);

    struct TCase {
        std::string Name;
        std::string Printer;
        int Expected; // 0: none
    };
    // An empty printer name searches all queues, and "/draft" is dropped before queues are
    // compared. "q3" finds "Q3", since case is ignored. The sixth name has [b] where the documents
    // have [a]. An empty document name finds nothing, although every name contains the empty text.
    const TCase kCases[] = {
        {title, queue.Name(), newer},
        {title, "", newer},
        {title, queue.Name() + "/draft", newer},
        {"q3 " + title, queue.Name(), older},
        {"Q3 " + title, kRawQueue2.data(), 0},
        {"it's_50%[b]" + title.substr(std::string("it's_50%[a]").size()), "", 0},
        {"", queue.Name(), 0},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name + " on " + c.Printer);
        // CUPS job ids start at 1, so 0 can stand for "no job".
        const auto found = LastSpoolerJobByDocument(c.Name, c.Printer);
        EXPECT_EQ(c.Expected, found ? static_cast<int>(found->Id) : 0);
    }

    for (const int id : {older, newer})
        cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.Name().c_str(), id, 0);
    EXPECT_TRUE(WaitUntil([&] { return !SpoolerJobById(static_cast<std::uint32_t>(older)); })) << "only jobs in the spooler";
    EXPECT_FALSE(LastSpoolerJobByDocument(title, "").has_value());
}

TEST(WmiQueryStoppedServerTest, QueriesOfAServerThatStopsAnsweringFailWithTheTimeout)
{
    TPrivateTestEnv cupsd;
    IsolateFromUserDefaults(cupsd.Env());
    const TScopedCupsServer server(cupsd.Env().CupsSocket());
    // A thread of its own reads the private server's name (libcups keeps it per thread).
    std::thread([&cupsd] {
        // Proves that the server answers before it is stopped, so the failures below come from the
        // stop.
        ASSERT_FALSE(WmiQuery("Win32_Printer", {"Name"}, "").empty());
        // SIGSTOP freezes the process but leaves its socket open: a connection is not refused, it
        // just gets no answer, so the query's own timeout has to end the wait.
        cupsd.SignalCupsd(SIGSTOP);
        for (const char* className : {"Win32_Printer", "Win32_PrintJob"}) {
            try {
                WmiQuery(className, {}, "", std::chrono::seconds(2));
                ADD_FAILURE() << className << ": no failure";
            } catch (const EWmiQuery& failure) {
                EXPECT_STREQ("The print server did not answer within 2 seconds", failure.what()) << className;
            }
        }
        // The server has to run again before the last query, which shows that the timeouts do not
        // spoil later queries on the same thread.
        cupsd.SignalCupsd(SIGCONT);
        EXPECT_FALSE(WmiQuery("Win32_Printer", {"Name"}, "").empty());
    }).join();
}

} // namespace
} // namespace vlpt
