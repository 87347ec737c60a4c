// Print jobs end to end over the real TLS server against the private cupsd: raw jobs to the
// default, a named and a chosen queue with their captures and statuses, the spooler lookup by
// document name, and the device's failures as the page sees them; and against a cupsd of the
// test's own that stops answering, goes away or restarts while it prints.
#include "jobs/PrintJobHandler.h"

#include "ServerFixture.h"
#include "engines/printers/ArboPrinters.h"
#include "engines/FileRAW.h"
#include "jobs/JobFileInfoFactory.h"
#include "engines/CupsTestSupport.h"
#include "messaging/JsonWriter.h"
#include "support/PrivateTestEnv.h"
#include "support/TestEnv.h"
#include "watch/PrintJobsWatcher.h"

#include "JobMessages.h"
#include "JobTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;


// Whether the temporary folder holds no job folder, within the environment's patience: a handler
// that ended is freed on the main thread soon after its end message, which may reach the page first.
bool NoJobFolderLeft(TTestMainThread& main, const fs::path& tempFolder)
{
    return WaitUntil([&] {
        main.RunSync([] {});
        for (const auto& entry : fs::directory_iterator(tempFolder))
            if (entry.path().filename().string().rfind("pfg", 0) == 0)
                return false;
        return true;
    });
}

class TChoosingDialog final : public IPrintDialog {
public:
    std::optional<std::string> ChoosePrinter() override { return Choice; }
    std::optional<std::string> Choice;
};

class PrintJobIntegrationTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_watcher.Start();
        m_main.RunSync([this] {
            m_context.PrintJobsWatcher = &m_watcher;
            RegisterPrintJobHandler(m_handlers, TPrintJobRoles{&m_dialog, nullptr, &RawEngines()});
            // The device is shared by every test of the program: start each from the default queue.
            Printer().SetRawMode(false);
            Printer().Refresh();
        });
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        m_watcher.Stop();
    }

    struct TOutcome {
        std::vector<TJson> Statuses;
        std::uint32_t JobId = 0;
    };

    // Reads the parse reply, the job's statuses in order, the done message and the end.
    TOutcome ReadUntilDone(TTestWebSocketClient& client, const std::string& id)
    {
        EXPECT_EQ(client.ReadText(), Result(id, TPrintJobHandler::kParsingOk));
        TOutcome outcome;
        while (true) {
            const std::string text = client.ReadText();
            if (text == Result(id, TPrintJobHandler::kDone))
                break;
            const TJson message = TJson::parse(text);
            EXPECT_EQ(message["id"], id);
            EXPECT_EQ(message["type"], "message") << text;
            if (message["type"] != "message")
                return outcome;
            outcome.Statuses.push_back(message["data"]);
        }
        EXPECT_EQ(client.ReadText(), Last(id));
        if (!outcome.Statuses.empty() && outcome.Statuses.front()["id"].is_number())
            outcome.JobId = outcome.Statuses.front()["id"].get<std::uint32_t>();
        for (const TJson& status : outcome.Statuses)
            EXPECT_EQ(status["id"], outcome.JobId) << status.dump();
        return outcome;
    }

    void ExpectNothingMore(TTestWebSocketClient& client)
    {
        const std::string id = "sentinel" + std::to_string(++m_sentinels);
        client.SendText(R"({"id":")" + id + R"(","type":"ping"})");
        EXPECT_EQ(client.ReadText(), Message(id, TJson{{"pong", nullptr}}));
        EXPECT_EQ(client.ReadText(), Last(id));
    }

    bool JobFoldersGone() { return NoJobFolderLeft(m_main, m_tempFolder); }

    TTestEnv m_env = TTestEnv::Running();
    TPrintJobsWatcher m_watcher;
    TChoosingDialog m_dialog;
    int m_sentinels = 0;
};

TEST_F(PrintJobIntegrationTest, RawWorkedExampleReachesTheDefaultQueueTwiceInOneJob)
{
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("PCC=2|^XA^XZ", R"({"type":0})"), "JOB00001"));
    const TOutcome outcome = ReadUntilDone(*client, "JOB00001");
    ASSERT_NE(outcome.JobId, 0u);
    ASSERT_FALSE(outcome.Statuses.empty());
    // In order: spooling first, the completion (status flag 0x1000) last and only there.
    EXPECT_EQ(outcome.Statuses.front()["state-description"], "SPOOLING") << outcome.Statuses.front().dump();
    for (std::size_t k = 0; k < outcome.Statuses.size(); ++k) {
        const TJson& state = outcome.Statuses[k]["state"];
        ASSERT_TRUE(state.is_number()) << outcome.Statuses[k].dump();
        EXPECT_EQ((state.get<std::uint32_t>() & 0x1000) != 0, k + 1 == outcome.Statuses.size()) << outcome.Statuses[k].dump();
    }
    const TCapture capture = m_env.WaitForJobCapture(kRawQueue, static_cast<int>(outcome.JobId));
    EXPECT_EQ(capture.Bytes(), "PCC=2|^XA^XZPCC=2|^XA^XZ");
    ExpectNothingMore(*client);
    EXPECT_TRUE(JobFoldersGone()) << "nothing of the job stays in the temporary folder";
}

TEST_F(PrintJobIntegrationTest, InstalledPrinterByNameAndTheDefaultFallback)
{
    auto client = OpenClient();
    const std::string named = R"({"type":1,"name":")" + std::string(kRawQueue2) + R"("})";
    client->SendBinary(JobMessage(Container("named", named), "JOB00002"));
    const TOutcome first = ReadUntilDone(*client, "JOB00002");
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue2, static_cast<int>(first.JobId)).Bytes(), "named");

    client->SendBinary(JobMessage(Container("fallback", R"({"type":1,"name":"vlpt-no-such-queue","use_default":true})"), "JOB00003"));
    const TOutcome second = ReadUntilDone(*client, "JOB00003");
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue, static_cast<int>(second.JobId)).Bytes(), "fallback");

    client->SendBinary(JobMessage(Container("lost", R"({"type":1,"name":"vlpt-no-such-queue"})"), "JOB00004"));
    EXPECT_EQ(client->ReadText(), Result("JOB00004", TPrintJobHandler::kParsingOk));
    EXPECT_EQ(client->ReadText(), Error("JOB00004", "Job cancelled: Printer \"vlpt-no-such-queue\" doesn't exist."));
    EXPECT_EQ(client->ReadText(), Last("JOB00004"));
    ExpectNothingMore(*client);
}

TEST_F(PrintJobIntegrationTest, InstalledPrinterSettingsReachTheDeviceOrFailTheJob)
{
    auto client = OpenClient();
    const std::string queue(kRawQueue2);
    // A custom size is not a paper name: the device keeps its paper and the job prints.
    client->SendBinary(JobMessage(Container("custom", R"({"type":1,"name":")" + queue + R"(","paper":"Custom.210x297mm","duplex":2})"),
                                  "JOB00012"));
    const TOutcome custom = ReadUntilDone(*client, "JOB00012");
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue2, static_cast<int>(custom.JobId)).Bytes(), "custom");
    TDuplexOption duplex = TDuplexOption::doDefault;
    m_main.RunSync([&] { duplex = Printer().Duplex(); });
    EXPECT_EQ(duplex, TDuplexOption::doDuplexLongEdge);

    client->SendBinary(JobMessage(Container("paper", R"({"type":1,"name":")" + queue + R"(","paper":"vlpt-no-such-paper"})"), "JOB00013"));
    EXPECT_EQ(client->ReadText(), Result("JOB00013", TPrintJobHandler::kParsingOk));
    EXPECT_EQ(client->ReadText(), Error("JOB00013", "Job cancelled: Paper \"vlpt-no-such-paper\" not supported!"));
    EXPECT_EQ(client->ReadText(), Last("JOB00013"));
    ExpectNothingMore(*client);
}

TEST_F(PrintJobIntegrationTest, UserSelectedPrinterPrintsOnTheChosenQueue)
{
    m_dialog.Choice = std::string(kRawQueue2);
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("PCC=3|chosen", R"({"type":5})"), "JOB00005"));
    const TOutcome outcome = ReadUntilDone(*client, "JOB00005");
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue2, static_cast<int>(outcome.JobId)).Bytes(),
              "PCC=3|chosenPCC=3|chosenPCC=3|chosen");
}

TEST_F(PrintJobIntegrationTest, KindsWithoutAnEngineCancelTheJobAndPrintNothing)
{
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container(Zip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1,"file_type":5}])"},
                                                 {"a.pdf", "%PDF-1.4"}}),
                                            R"({"type":0})"),
                                  "JOB00006"));
    EXPECT_EQ(client->ReadText(), Result("JOB00006", TPrintJobHandler::kParsingOk));
    EXPECT_EQ(client->ReadText(), Error("JOB00006", "Job cancelled: Printing of PDF files is not available in this version"));
    EXPECT_EQ(client->ReadText(), Last("JOB00006"));
    ExpectNothingMore(*client);
    EXPECT_TRUE(JobFoldersGone());
}

// The engine's own lookup when the spooler gave no job id: by the file's name among the jobs.
class TLookupEngine final : public TFileBase {
public:
    using TFileBase::TFileBase;
    std::uint32_t PrintPages(const std::vector<std::string>&) override { return 0; }
    int PageCount() override { return 1; }
    std::uint32_t Lookup() { return FindJobId(); }
};

// A raw job held in the spooler until ReleaseJob: the lookup sees only jobs that are still there,
// and a small raw job may have printed and left before the lookup runs.
int HeldRawJob(std::string_view queue, const std::string& title, const std::string& data)
{
    const std::string printer(queue);
    cups_option_t* options = nullptr;
    const int count = cupsAddOption("job-hold-until", "indefinite", 0, &options);
    const int jobId = cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), title.c_str(), count, options);
    cupsFreeOptions(count, options);
    EXPECT_GT(jobId, 0) << cupsLastErrorString();
    EXPECT_EQ(HTTP_STATUS_CONTINUE, cupsStartDocument(CUPS_HTTP_DEFAULT, printer.c_str(), jobId, title.c_str(), CUPS_FORMAT_RAW, 1));
    EXPECT_EQ(HTTP_STATUS_CONTINUE, cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()));
    EXPECT_EQ(IPP_STATUS_OK, cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str())) << cupsLastErrorString();
    return jobId;
}

void ReleaseJob(int jobId)
{
    ipp_t* request = ippNewRequest(IPP_OP_RELEASE_JOB);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"));
    EXPECT_LT(cupsLastError(), IPP_STATUS_REDIRECTION_OTHER_SITE) << cupsLastErrorString();
}

TEST_F(PrintJobIntegrationTest, AnUnknownJobIdIsFoundByTheDocumentName)
{
    const std::string name = "vlpt-lookup-" + std::to_string(::getpid()) + ".bin";
    const int jobId = HeldRawJob(kRawQueue, "job of " + name, "lookup");
    std::uint32_t found = 0;
    std::uint32_t absent = 1;
    m_main.RunSync([&] {
        TJobFileRAW info;
        info.SetFileName(name);
        TLookupEngine engine("/somewhere/" + name, Printer(), info);
        found = engine.Lookup();
        TLookupEngine other("/somewhere/vlpt-never-printed-it's", Printer(), info);
        absent = other.Lookup();
    });
    EXPECT_EQ(found, static_cast<std::uint32_t>(jobId));
    EXPECT_EQ(absent, 0u);
    ReleaseJob(jobId);
    m_env.WaitForJobCapture(kRawQueue, jobId);
}

TEST_F(PrintJobIntegrationTest, RawEngineCopiesGoIntoOneSpoolerJob)
{
    TScopedTempDir temp;
    std::ofstream(temp.Path() / "raw", std::ios::binary) << "0123456789";
    std::ofstream(temp.Path() / "empty", std::ios::binary);
    std::uint32_t tripled = 0;
    std::uint32_t empty = 0;
    m_main.RunSync([&] {
        TPrinter& printer = Printer();
        printer.SelectPrinter(std::string(kRawQueue2));
        printer.SetTitle("vlpt raw engine");
        TJobFileRAW info;
        info.SetFolder(temp.Path().string() + "/");
        info.SetFileName("raw");
        info.SetCopies(3);
        tripled = RawEngines().Create(info, printer)->Print();
        info.SetFileName("empty");
        empty = RawEngines().Create(info, printer)->Print();
    });
    ASSERT_NE(tripled, 0u);
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue2, static_cast<int>(tripled)).Bytes(), "012345678901234567890123456789");
    EXPECT_NE(empty, 0u) << "an empty raw document is still a job with its id";
}

// Jobs on a cupsd of the test's own, which the tests stop (SIGSTOP), kill and restart mid-job.
class PrintJobServerLossTest : public ServerFixture {
protected:
    // `timeout`: the CUPS time-out of the device and the watcher, as the service sets both.
    void Start(std::chrono::seconds timeout)
    {
        IsolateFromUserDefaults(m_env);
        m_watcher.SetSpoolerTimeout(timeout);
        m_watcher.Start();
        m_main.RunSync([this, timeout] {
            m_context.PrintJobsWatcher = &m_watcher;
            m_context.Limits.CupsTimeout = timeout;
            RegisterPrintJobHandler(m_handlers, TPrintJobRoles{nullptr, nullptr, &RawEngines()});
            // The device is shared by every test of the program: start from this server's default.
            Printer().SetRawMode(false);
            Printer().Refresh();
        });
        ASSERT_TRUE(WaitUntil([this] { return m_watcher.Subscribed(); }));
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        m_watcher.Stop();
    }

    // Reads the parse reply and the job's statuses until one has all of `flags`; returns the job id.
    std::uint32_t ReadUntilState(TTestWebSocketClient& client, const std::string& id, std::uint32_t flags)
    {
        EXPECT_EQ(client.ReadText(), Result(id, TPrintJobHandler::kParsingOk));
        for (;;) {
            const TJson message = TJson::parse(client.ReadText());
            EXPECT_EQ(message["type"], "message") << message.dump();
            if (message["type"] != "message" || !message["data"]["state"].is_number())
                return 0;
            if ((message["data"]["state"].get<std::uint32_t>() & flags) == flags)
                return message["data"]["id"].get<std::uint32_t>();
        }
    }

    void ExpectPong(TTestWebSocketClient& client)
    {
        const std::string id = "ping" + std::to_string(++m_pings);
        client.SendText(R"({"id":")" + id + R"(","type":"ping"})");
        EXPECT_EQ(client.ReadText(), Message(id, TJson{{"pong", nullptr}}));
        EXPECT_EQ(client.ReadText(), Last(id));
    }

    bool JobFoldersGone() { return NoJobFolderLeft(m_main, m_tempFolder); }

    TPrivateTestEnv m_cupsd;
    const TTestEnv& m_env = m_cupsd.Env();
    // Set before the main thread and the watcher's thread first talk to CUPS.
    TScopedCupsServer m_cupsServer{m_env.CupsSocket()};
    TPrintJobsWatcher m_watcher;
    int m_pings = 0;
};

TEST_F(PrintJobServerLossTest, StoppedServerFailsTheJobAtTheTimeoutAndTheServiceGoesOn)
{
    Start(std::chrono::seconds(5));
    auto client = OpenClient();
    // Stopped once the document is arriving: the rest of it fills the socket and waits.
    std::thread stopper([this] {
        if (WaitUntil([this] { return !m_cupsd.IncomingDocuments().empty(); }))
            m_cupsd.SignalCupsd(SIGSTOP);
    });
    client->SendBinary(JobMessage(Container(std::string(64 << 20, 'p'), R"({"type":0})"), "JOB00040"));
    stopper.join();
    EXPECT_EQ(client->ReadText(), Result("JOB00040", TPrintJobHandler::kParsingOk));
    EXPECT_EQ(client->ReadText(), Error("JOB00040", "Job cancelled: The print server did not answer within 5 seconds"));
    EXPECT_EQ(client->ReadText(), Last("JOB00040"));
    // The other connections were held up only for the time-out.
    auto other = OpenClient();
    ExpectPong(*other);
    ExpectPong(*client);
    EXPECT_TRUE(JobFoldersGone());
    m_cupsd.SignalCupsd(SIGCONT);
}

TEST_F(PrintJobServerLossTest, KilledServerEndsTheWatchedJobWithAnErrorThenDone)
{
    Start(std::chrono::seconds(5));
    m_env.SetMode(kRawQueue, TCaptureMode::Stall);
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("never printed", R"({"type":0})"), "JOB00041"));
    const std::uint32_t jobId = ReadUntilState(*client, "JOB00041", 0x10);
    ASSERT_NE(jobId, 0u) << "printing";
    m_cupsd.EndCupsd(SIGKILL);

    // Statuses that were on their way, then the lost end, the error, done and the end.
    TJson lost;
    for (;;) {
        lost = TJson::parse(client->ReadText());
        ASSERT_EQ(lost["type"], "message") << lost.dump();
        if (lost["data"]["state-description"] == TPrintJobsWatcher::kServerGone)
            break;
    }
    EXPECT_EQ(lost["data"]["id"], jobId);
    EXPECT_EQ(lost["data"]["state"], 0x102) << "error, deleted";
    EXPECT_EQ(client->ReadText(), Error("JOB00041", TPrintJobsWatcher::kServerGone));
    EXPECT_EQ(client->ReadText(), Result("JOB00041", TPrintJobHandler::kDone));
    EXPECT_EQ(client->ReadText(), Last("JOB00041"));
    ExpectPong(*client);
    EXPECT_TRUE(JobFoldersGone()) << "the job folder goes with the request";
    EXPECT_TRUE(m_boxes.Shown().empty()) << "nobody has to click anything away";
}

TEST_F(PrintJobServerLossTest, QuicklyRestartedServerKeepsTheJobUntilItIsDone)
{
    Start(std::chrono::seconds(30));
    m_env.SetMode(kRawQueue, TCaptureMode::Stall);
    auto client = OpenClient();
    // More than the sockets hold: still being sent when the server stops, so it takes it up again.
    client->SendBinary(JobMessage(Container(std::string(16 << 20, 'k'), R"({"type":0})"), "JOB00042"));
    const std::uint32_t jobId = ReadUntilState(*client, "JOB00042", 0x10);
    ASSERT_NE(jobId, 0u) << "printing";
    m_cupsd.EndCupsd(SIGTERM);
    m_cupsd.StartCupsd();
    m_env.SetMode(kRawQueue, TCaptureMode::Normal);
    std::uint32_t lastState = 0;
    for (;;) {
        const std::string text = client->ReadText();
        if (text == Result("JOB00042", TPrintJobHandler::kDone))
            break;
        const TJson message = TJson::parse(text);
        ASSERT_EQ(message["type"], "message") << text;
        EXPECT_NE(message["data"]["state-description"], TPrintJobsWatcher::kServerGone);
        lastState = message["data"]["state"].get<std::uint32_t>();
    }
    EXPECT_EQ(client->ReadText(), Last("JOB00042"));
    EXPECT_EQ(lastState, 0x1080u) << "printed, complete";
    ExpectPong(*client);
    EXPECT_TRUE(JobFoldersGone());
}

} // namespace
} // namespace vlpt::test
