// The print job handler over the real TLS server: parse replies, raw channels, job statuses from
// the watcher with exactly one done message, failures while printing, and the manual duplex box.
#include "jobs/PrintJobHandler.h"

#include "ServerFixture.h"
#include "engines/printers/ArboPrinters.h"
#include "jobs/JobFileInfoFactory.h"
#include "messaging/JsonWriter.h"
#include "support/PtyPair.h"
#include "watch/PrintJobsWatcher.h"

#include "JobMessages.h"
#include "JobTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>


namespace vlpt::test {
namespace {

namespace fs = std::filesystem;


// A null name leaves Name unset, which is not the same as an empty name. The tests use this for
// deletion events, where the expected message is built from an equally nameless status.
TPrintJobStatusPtr Status(std::uint32_t id, const char* name, std::uint32_t state)
{
    auto status = std::make_shared<TPrintJobStatus>();
    status->Id = id;
    if (name)
        status->Name = std::string(name);
    status->State = state;
    return status;
}

// A device with one queue whose raw documents are kept and get the scripted job ids in turn.
class TScriptedDevice final : public TPrinter {
public:
    // Called here because virtual calls still reach this class's overrides at this point. Once the
    // base destructor runs, they would no longer do so.
    ~TScriptedDevice() override { BeginDestroy(); }
    // Used up from the front, one id per document that ends normally. A test sets it before
    // sending its job, while the main thread is not yet using the device.
    std::vector<std::uint32_t> JobIds;
    // Holds just the latest document, since starting another one clears it.
    std::string Document;

protected:
    void DoEnumPrinters(std::vector<std::string>& printers) override { printers = {"scripted"}; }
    void DoStartDocument() override { Document.clear(); }
    // Takes the whole block and reports it as written, so the caller never sees a short write.
    bool DoWrite(const void* data, std::size_t count, std::size_t& written) override
    {
        Document.append(static_cast<const char*>(data), count);
        written = count;
        return true;
    }
    // Returns 0 when there is no job to follow, either because the document was aborted or because
    // the ids have run out. With JobIds = {801} the first finished document gets 801 and the next
    // gets 0. An aborted document leaves the list untouched.
    std::uint32_t DoEndDocument(bool aborted) override
    {
        if (aborted || JobIds.empty())
            return 0;
        const std::uint32_t id = JobIds.front();
        JobIds.erase(JobIds.begin());
        return id;
    }
};

// Answers as a user who closes the dialog without choosing, so a job that asks for a printer ends
// as cancelled.
class TScriptedPrintDialog final : public IPrintDialog {
public:
    std::optional<std::string> ChoosePrinter() override { return std::nullopt; }
};

class PrintJobHandlerTest : public ServerFixture {
protected:
    // The base fixture goes first because the context and handler table used here belong to it.
    // The watcher pointer and the handler are put in place on the main thread, before a test opens
    // its first client.
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_main.RunSync([this] {
            m_context.PrintJobsWatcher = &m_watcher;
            RegisterPrintJobHandler(m_handlers, TPrintJobRoles{&m_dialog, &m_device, &RawEngines()});
        });
    }

    // Nothing else was sent before the answer to a ping with a fresh id (ids of ended requests stay used).
    void ExpectNothingMore(TTestWebSocketClient& client)
    {
        // The counter makes the id new for each call, so one test can check for silence several
        // times.
        const std::string id = "sentinel" + std::to_string(++m_sentinels);
        client.SendText(R"({"id":")" + id + R"(","type":"ping"})");
        // Messages are read in the order they arrived, so a stray one would be read here in place
        // of the pong and fail the comparison. That proves silence without a timed wait. The round
        // trip also shows that the connection still works.
        EXPECT_EQ(client.ReadText(), Message(id, TJson{{"pong", nullptr}}));
        EXPECT_EQ(client.ReadText(), Last(id));
    }

    // Whether no job folder is left in the test's temporary folder, within a minute: a handler that
    // ended is freed on the main thread soon after its end message, which may reach the page first.
    bool JobFoldersGone()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            // An empty task that is waited for gives the main thread a turn, so a handler queued
            // for freeing can go before the folder is scanned.
            m_main.RunSync([] {});
            bool any = false;
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test: "pfgA1" counts and "xpfg" does not.
            for (const auto& entry : fs::directory_iterator(m_tempFolder))
                any = any || entry.path().filename().string().rfind("pfg", 0) == 0;
            if (!any)
                return true;
            // Checked after the scan, so even a late pass looks at the folder once more before
            // giving up.
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string NetworkJson(int port) { return R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(port) + "}"; }

    TPrintJobsWatcher m_watcher; // not started: the tests feed it statuses
    TScriptedDevice m_device; // main thread only; nothing may reach a real spooler here
    TScriptedPrintDialog m_dialog;
    int m_sentinels = 0;
};

TEST_F(PrintJobHandlerTest, BadContainerGetsOneErrorAndTheEndWithoutParsingOk)
{
    auto client = OpenClient();
    // No target has type 9, so the container fails while it is parsed and the error takes the
    // place of the parsing reply.
    client->SendBinary(JobMessage(Container("^XA", R"({"type":9})"), "JOB00001"));
    EXPECT_EQ(client->ReadText(), Error("JOB00001", "ClientPrintJob parsing error: Invalid printer type"));
    EXPECT_EQ(client->ReadText(), Last("JOB00001"));
    ExpectNothingMore(*client);
    const auto shown = m_boxes.Shown();
    // Stops the test here if the count is wrong, because the next lines index the list.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Text, "ClientPrintJob parsing error: Invalid printer type");
    EXPECT_EQ(shown[0].Kind, TMessageKind::Error);
    EXPECT_TRUE(JobFoldersGone());
}

TEST_F(PrintJobHandlerTest, RawJobToANetworkPrinterIsNeverWatchedAndNeverDone)
{
    TTcpSink sink;
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("PCC=2|^XA^XZ", NetworkJson(sink.Port())), "JOB00002"));
    EXPECT_EQ(client->ReadText(), Result("JOB00002", TPrintJobHandler::kParsingOk));
    const TJson notWatched = TJson::parse(client->ReadText());
    EXPECT_EQ(notWatched["id"], "JOB00002");
    // A raw channel has no spooler job number, so the status carries -1 instead.
    EXPECT_EQ(notWatched["data"]["id"], -1);
    EXPECT_EQ(notWatched["data"]["description"], "Print job of this file could not be watched");
    const std::string file = notWatched["data"]["file"];
    const fs::path path(file);
    EXPECT_EQ(path.filename(), "raw");
    // The file lies at temporary folder / job folder / raw, so two steps up must give the
    // temporary folder.
    EXPECT_EQ(path.parent_path().parent_path(), m_tempFolder) << file;
    EXPECT_TRUE(IsJobFolderName(path.parent_path().filename().string())) << file;
    // The 12 bytes arrive twice, and the "PCC=2|" prefix is sent along with both copies instead of
    // being stripped.
    EXPECT_EQ(sink.Bytes(), "PCC=2|^XA^XZPCC=2|^XA^XZ");
    // An end message would be caught here as well: the request is still open after its unwatched
    // status.
    ExpectNothingMore(*client);
}

TEST_F(PrintJobHandlerTest, RawChannelJobsAreNeverMatchedToSpoolerJobsByName)
{
    // A spooler job whose document name contains the raw file's name is another page's job.
    m_watcher.ProcessUpdate(Status(501, "raw", 5), JobChange::kAdded);
    TTcpSink sink;
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("^XA^XZ", NetworkJson(sink.Port())), "JOB00003"));
    EXPECT_EQ(client->ReadText(), Result("JOB00003", TPrintJobHandler::kParsingOk));
    const TJson notWatched = TJson::parse(client->ReadText());
    // Had the handler looked for its file by name, job 501 would have matched "raw" and its status
    // would have come instead of this text.
    EXPECT_EQ(notWatched["data"]["description"], TPrintJobHandler::kNotWatched);
    EXPECT_EQ(sink.Bytes(), "^XA^XZ");
    ExpectNothingMore(*client);
}

TEST_F(PrintJobHandlerTest, SpooledJobIsFollowedUntilItIsGoneThenDoneOnce)
{
    m_device.JobIds = {801};
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("PCC=2|^XA^XZ", R"({"type":0})"), "JOB00004"));
    EXPECT_EQ(client->ReadText(), Result("JOB00004", TPrintJobHandler::kParsingOk));
    // A job with a spooler id gets no unwatched status; the page hears nothing until the watcher
    // reports. The ping follows the job on the same connection, so its answer also shows that
    // printing is over before the events below are fed in.
    ExpectNothingMore(*client);
    // Read on the main thread because that is where the device is written to.
    m_main.RunSync([this] { EXPECT_EQ(m_device.Document, "PCC=2|^XA^XZPCC=2|^XA^XZ"); });

    m_watcher.ProcessUpdate(Status(801, "raw", 5), JobChange::kAdded);
    EXPECT_EQ(client->ReadText(), Message("JOB00004", ToJSON(*Status(801, "raw", 5))));
    ExpectNothingMore(*client);
    // The deletion event has no name, and the expected message has none either: the handler passes
    // on the status as it came and does not fill in "raw" from the earlier event.
    m_watcher.ProcessUpdate(Status(801, nullptr, 9), JobChange::kDeleted);
    EXPECT_EQ(client->ReadText(), Message("JOB00004", ToJSON(*Status(801, nullptr, 9))));
    EXPECT_EQ(client->ReadText(), Result("JOB00004", TPrintJobHandler::kDone));
    EXPECT_EQ(client->ReadText(), Last("JOB00004"));
    ExpectNothingMore(*client);
    // A late event for the job reaches nobody.
    m_watcher.ProcessUpdate(Status(801, nullptr, 9), JobChange::kDeleted);
    ExpectNothingMore(*client);
    EXPECT_TRUE(JobFoldersGone()) << "the job folder goes with the request";
}

TEST_F(PrintJobHandlerTest, AJobGoneBeforeItIsRegisteredGetsItsHistoryThenOneDone)
{
    // Both events come before the job is even sent, so they can reach the page only if the watcher
    // keeps the history of a job that has already ended.
    m_watcher.ProcessUpdate(Status(802, "raw", 5), JobChange::kAdded);
    m_watcher.ProcessUpdate(Status(802, nullptr, 9), JobChange::kDeleted);
    m_device.JobIds = {802};
    auto client = OpenClient();
    // Selects the queue by name, matching the single name that the scripted device lists.
    client->SendBinary(JobMessage(Container("fast", R"({"type":1,"name":"scripted"})"), "JOB00005"));
    EXPECT_EQ(client->ReadText(), Result("JOB00005", TPrintJobHandler::kParsingOk));
    // The history is replayed in its original order, and the done message comes after the
    // deletion, just as for a job followed live.
    EXPECT_EQ(client->ReadText(), Message("JOB00005", ToJSON(*Status(802, "raw", 5))));
    EXPECT_EQ(client->ReadText(), Message("JOB00005", ToJSON(*Status(802, nullptr, 9))));
    EXPECT_EQ(client->ReadText(), Result("JOB00005", TPrintJobHandler::kDone));
    EXPECT_EQ(client->ReadText(), Last("JOB00005"));
    ExpectNothingMore(*client);
}

TEST_F(PrintJobHandlerTest, AJobLostWithTheSpoolerGetsAnErrorThenOneDone)
{
    m_device.JobIds = {804};
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("lost", R"({"type":0})"), "JOB00020"));
    EXPECT_EQ(client->ReadText(), Result("JOB00020", TPrintJobHandler::kParsingOk));
    ExpectNothingMore(*client);
    // What the watcher does when the spooler has gone away for good.
    m_watcher.EndLostJobs({804});
    const TJson status = TJson::parse(client->ReadText());
    EXPECT_EQ(status["id"], "JOB00020");
    EXPECT_EQ(status["data"]["id"], 804);
    EXPECT_EQ(status["data"]["state"], 0x102);
    EXPECT_EQ(status["data"]["state-description"], TPrintJobsWatcher::kServerGone);
    // The error comes in addition to the done message, not in place of it. The order is status,
    // error, done, end.
    EXPECT_EQ(client->ReadText(), Error("JOB00020", TPrintJobsWatcher::kServerGone));
    EXPECT_EQ(client->ReadText(), Result("JOB00020", TPrintJobHandler::kDone));
    EXPECT_EQ(client->ReadText(), Last("JOB00020"));
    ExpectNothingMore(*client);
    EXPECT_TRUE(JobFoldersGone());
    EXPECT_TRUE(m_boxes.Shown().empty()) << "a box would hold the watcher's thread until clicked away";
}

TEST_F(PrintJobHandlerTest, TheDeviceWaitsForTheSpoolerAsLongAsTheLimitSays)
{
    // Changed on the main thread and before the job is sent, so the handler sees the new limit
    // when it sets up the device.
    m_main.RunSync([this] { m_context.Limits.CupsTimeout = std::chrono::seconds(7); });
    m_device.JobIds = {805};
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container("x", R"({"type":0})"), "JOB00021"));
    EXPECT_EQ(client->ReadText(), Result("JOB00021", TPrintJobHandler::kParsingOk));
    ExpectNothingMore(*client);
    // Starts at zero, so the comparison cannot pass by chance if the value is not fetched.
    std::chrono::milliseconds timeout{};
    m_main.RunSync([&] { timeout = m_device.SpoolerTimeout(); });
    EXPECT_EQ(timeout, std::chrono::seconds(7));
}

TEST_F(PrintJobHandlerTest, AClosedConnectionFreesTheHandlerAndItsJobsReachNobody)
{
    m_device.JobIds = {803};
    {
        auto client = OpenClient();
        client->SendBinary(JobMessage(Container("x", R"({"type":0})"), "JOB00010"));
        EXPECT_EQ(client->ReadText(), Result("JOB00010", TPrintJobHandler::kParsingOk));
        ExpectNothingMore(*client);
        client->Close();
    }
    // Closing takes effect on the server a little later, so this polls for up to 200 times 10 ms,
    // about two seconds.
    for (int k = 0; k < 200 && m_server->ConnectionCount() != 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Going on with a live connection would send the events below to a handler that still exists,
    // and the test would prove nothing.
    ASSERT_EQ(m_server->ConnectionCount(), 0u);
    // Lets the main thread finish the freeing it was given before the events are fed in.
    m_main.RunSync([] {});
    // The freed handler unregistered: these events must not reach it (the sanitizer build checks).
    m_watcher.ProcessUpdate(Status(803, "raw", 5), JobChange::kAdded);
    m_watcher.ProcessUpdate(Status(803, nullptr, 9), JobChange::kDeleted);
    EXPECT_TRUE(JobFoldersGone());
}

TEST_F(PrintJobHandlerTest, RawJobToASerialPortOverThePage)
{
    // The job opens the first end as its serial port, while the thread below reads from the second
    // end as the printer would.
    TPtyPair pty;
    std::string got;
    std::thread device([&] {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        const int fd = ::open(pty.Second().c_str(), O_RDONLY | O_NOCTTY);
        char buffer[4096];
        // 24 bytes is two copies of the 12-byte document. A terminal may hand over its data in
        // pieces, so the loop collects until the total is there.
        while (fd >= 0 && got.size() < 24) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    auto client = OpenClient();
    const std::string target = R"({"type":3,"port":")" + pty.First()
        + R"(","baud_rate":19200,"data_bits":0,"flow_control":1,"parity":2,"stop_bits":2})";
    client->SendBinary(JobMessage(Container("PCC=2|^XA^XZ", target), "JOB00011"));
    std::string parsed;
    std::string next;
    // An exception must not leave the test before the join below: destroying a thread that is
    // still joinable ends the whole process.
    try {
        parsed = client->ReadText();
        next = client->ReadText();
    } catch (...) {
        ::close(::open(pty.First().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK)); // never leave the reader waiting
    }
    // The reader thread fills the received text without a lock, so it may be looked at only after
    // this join.
    device.join();
    EXPECT_EQ(parsed, Result("JOB00011", TPrintJobHandler::kParsingOk));
    // An empty text means that reading failed, and parsing it would throw.
    ASSERT_FALSE(next.empty());
    const TJson notWatched = TJson::parse(next);
    EXPECT_EQ(notWatched["data"]["description"], TPrintJobHandler::kNotWatched) << next;
    EXPECT_EQ(got, "PCC=2|^XA^XZPCC=2|^XA^XZ");
    ExpectNothingMore(*client);
}

// While one connection's serial job waits for its port, another connection is answered and can
// close (its dispatcher is freed on the main thread in the wait); then the port appears and the job
// goes on. The port is a symbolic link made only after the other connection has gone.
TEST_F(PrintJobHandlerTest, OtherConnectionsAreServedWhileASerialJobWaitsForItsPort)
{
    TPtyPair pty;
    const fs::path port = m_root / "ttyLater";
    std::string got;
    std::thread device([&] {
        const int fd = ::open(pty.Second().c_str(), O_RDONLY | O_NOCTTY);
        char buffer[64];
        // Three bytes is the whole document, "abc".
        while (fd >= 0 && got.size() < 3) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    auto printing = OpenClient();
    const std::string target = R"({"type":3,"port":")" + port.string()
        + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})";
    printing->SendBinary(JobMessage(Container("abc", target), "JOB00020"));
    // Sent just before the handler starts on its port: from here on the job is in its wait.
    EXPECT_EQ(printing->ReadText(), Result("JOB00020", TPrintJobHandler::kParsingOk));
    try {
        auto other = OpenClient();
        other->SendText(R"({"id":"p1","type":"ping"})");
        EXPECT_EQ(other->ReadText(), Message("p1", TJson{{"pong", nullptr}}));
        EXPECT_EQ(other->ReadText(), Last("p1"));
        other->Close();
    } catch (const std::exception& error) {
        // Recorded as a failure instead of thrown on, because the reader thread still has to be
        // released and joined further down.
        ADD_FAILURE() << "the other connection was not served: " << error.what();
    }
    // Waits up to 500 times 10 ms for the count to fall to one, which is the connection whose job
    // is still waiting.
    for (int k = 0; k < 500 && m_server->ConnectionCount() != 1; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_server->ConnectionCount(), 1u);

    // From now on the path can be opened, so the next attempt of the waiting job succeeds and it
    // prints.
    fs::create_symlink(pty.First(), port);
    std::string next;
    try {
        next = printing->ReadText();
    } catch (...) {
        ::close(::open(pty.First().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK)); // never leave the reader waiting
    }
    device.join();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(TJson::parse(next)["data"]["description"], TPrintJobHandler::kNotWatched) << next;
    EXPECT_EQ(got, "abc");
    ExpectNothingMore(*printing);
}

// The same wait ending in its time-out: another connection's ping is answered before the job
// fails with the time-out text.
TEST_F(PrintJobHandlerTest, AnotherConnectionIsAnsweredBeforeASerialJobTimesOut)
{
    auto other = OpenClient();
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> waiting{false};
    // Stands in for the job's connection thread, which hands its message to the main thread.
    std::thread job([&] {
        // The main thread object is handed to the printer so that other connections can be served
        // during the wait for the port, although the print call itself occupies that thread.
        TSerialPrinter target(TJson::parse(R"({"port":"/dev/vlpt-no-such-port","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"),
                              &m_main);
        // Long enough for the ping to be answered first, short enough to keep the test quick.
        target.SetOpenTimeout(std::chrono::seconds(3));
        std::ofstream(m_root / "raw", std::ios::binary) << "x";
        TJobFileRAW file;
        file.SetFileName("raw");
        file.SetFolder(m_root.string() + "/");
        // Stays as it is if printing returns without an error, so an unexpected success shows up
        // in the recorded events.
        std::string outcome = "opened";
        // The exception is caught inside the task, on the main thread, and only its text is
        // carried out. The call blocks until the task ends, so the captured locals stay valid.
        m_main.RunSync([&] {
            // Set on the main thread just before printing, so the ping below goes out when that
            // thread is already taken by the job.
            waiting = true;
            try {
                target.Print(file, m_device);
            } catch (const EPrinter& error) {
                outcome = error.what();
            }
        });
        std::lock_guard lock(mutex);
        events.push_back(outcome);
    });
    while (!waiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string pong;
    try {
        other->SendText(R"({"id":"p2","type":"ping"})");
        pong = other->ReadText();
    } catch (const std::exception& error) {
        pong = error.what();
    }
    {
        std::lock_guard lock(mutex);
        events.push_back(pong);
    }
    job.join();
    // The order is the point: the pong has to be recorded before the time-out text. Had the ping
    // waited for the job, the two would be swapped.
    EXPECT_EQ(events, (std::vector<std::string>{Message("p2", TJson{{"pong", nullptr}}),
                                                "Could not open port /dev/vlpt-no-such-port. Timeout"}));
    EXPECT_EQ(other->ReadText(), Last("p2"));
}

// A network printer that accepts and never reads holds only its own job: another connection is
// answered while the job sends, the job then fails after the send time-out, and its page is
// answered afterwards.
TEST_F(PrintJobHandlerTest, APrinterThatTakesNoDataHoldsOnlyItsOwnJob)
{
    m_main.RunSync([this] { m_context.Limits.SendTimeout = std::chrono::seconds(2); });
    TTcpSilentPeer peer;
    auto printing = OpenClient();
    auto other = OpenClient();
    std::mutex mutex;
    std::vector<std::string> events;
    // Two threads write to the list, so the lock both protects it and fixes the order of the
    // events.
    const auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    // 32 MiB is meant to be far more than the socket buffers hold, so sending stalls once they are
    // full and the send time-out can strike.
    printing->SendBinary(JobMessage(Container(std::string(32 << 20, 'x'), NetworkJson(peer.Port())), "JOB00030"));
    EXPECT_EQ(printing->ReadText(), Result("JOB00030", TPrintJobHandler::kParsingOk));
    // Each connection is read on a thread of its own, so the list shows which answer came first.
    // Reading them in turn would hide that.
    std::thread job([&] {
        try {
            record(printing->ReadText());
        } catch (const std::exception& error) {
            record(std::string("job connection: ") + error.what());
        }
    });
    try {
        other->SendText(R"({"id":"p3","type":"ping"})");
        record(other->ReadText());
    } catch (const std::exception& error) {
        record(std::string("other connection: ") + error.what());
    }
    job.join();
    // The pong comes first although the job was sent earlier. The error number and its text are
    // taken from the system, so the test does not fix them itself.
    EXPECT_EQ(events, (std::vector<std::string>{
                          Message("p3", TJson{{"pong", nullptr}}),
                          Error("JOB00030", "Job cancelled: Connection error to printer\".\r\nDetails: " + std::to_string(ETIMEDOUT) + " - "
                                                + std::strerror(ETIMEDOUT))}));
    EXPECT_EQ(other->ReadText(), Last("p3"));
    EXPECT_EQ(printing->ReadText(), Last("JOB00030"));
    ExpectNothingMore(*printing);
    EXPECT_TRUE(JobFoldersGone());
}

// Containers built to write where they should not, or to cost the service memory or disk: each
// ends with its error and the end, leaves nothing behind, and the service answers afterwards.
TEST_F(PrintJobHandlerTest, HostileContainersEndWithTheirErrorAndTheServiceGoesOn)
{
    const fs::path file = m_root / "bashrc";
    std::ofstream(file) << "keep";
    const fs::path fifo = m_root / "fifo";
    // Opening a FIFO for writing normally blocks until someone reads it, so this case also shows
    // that the job is refused without hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string corrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
    // The archive claims 100 bytes for an entry that expands to 128 MiB. A check of the declared
    // size would let it through; the limit of 64 MiB has to hold for the bytes really unpacked.
    const std::string bomb = WithDeclaredSize(
        Zip({{"metadata.json", R"([{"file_name":"zeros.bin","copies":1}])"}, {"zeros.bin", std::string(128 << 20, '\0')}}), "zeros.bin", 100);
    // Blanks between brackets are still valid JSON, so only the size limit of 1 MiB can refuse
    // this entry.
    const std::string hugeMetadata = Zip({{"metadata.json", "[" + std::string(32 << 20, ' ') + "]"}});
    // The brackets balance, so the text is well formed and is refused for its depth alone. A
    // parser that calls itself per level could run out of stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct TCase {
        const char* What;
        std::string Container;
        bool Parses; // "Parsing OK" comes before the error
        std::string Error;
    };
    const TCase cases[] = {
        {"parallel port that is a file", Container("PWNED", R"({"type":2,"port":")" + file.string() + R"("})"), true,
         "Job cancelled: ParallelPrinter: \"" + file.string() + "\" is not a printer port"},
        {"parallel port that is a FIFO", Container("PWNED", R"({"type":2,"port":")" + fifo.string() + R"("})"), true,
         "Job cancelled: ParallelPrinter: \"" + fifo.string() + "\" is not a printer port"},
        {"ZIP bomb", Container(bomb, R"({"type":0})"), true,
         "Job cancelled: " + corrupt + "The entry \"zeros.bin\" expands the job past 67108864 bytes"},
        {"metadata.json of 32 MiB", Container(hugeMetadata, R"({"type":0})"), false,
         corrupt + "The entry \"metadata.json\" is larger than 1048576 bytes"},
        {"JSON part 100,000 deep", Container("abc", R"({"type":0,"x":)" + deep + "}"), false,
         "Invalid ClientPrintJob: JSON data is invalid: JSON nested too deeply"},
    };
    auto client = OpenClient();
    // Gives JOB00040 to JOB00044, eight characters like the other job ids.
    int number = 40;
    // The cases share one connection, so each also shows that the failure before it did not end
    // the connection.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string id = "JOB000" + std::to_string(number++);
        client->SendBinary(JobMessage(c.Container, id));
        if (c.Parses) {
            EXPECT_EQ(client->ReadText(), Result(id.c_str(), TPrintJobHandler::kParsingOk));
        }
        EXPECT_EQ(client->ReadText(), Error(id, c.Error));
        EXPECT_EQ(client->ReadText(), Last(id));
        ExpectNothingMore(*client);
        EXPECT_TRUE(JobFoldersGone());
    }
    // The file named as a parallel port must still have its old content, which shows that the
    // refusal came before any write or truncation.
    EXPECT_EQ(ReadFile(file), "keep");
}

TEST_F(PrintJobHandlerTest, AFailureWhilePrintingCancelsTheRestOfTheJob)
{
    TTcpSink sink;
    // The second file is named but missing from the archive: it cannot be read.
    const std::string metadata = R"([{"file_name":"a.bin","copies":1},{"file_name":"missing.bin","copies":1},{"file_name":"c.bin","copies":1}])";
    auto client = OpenClient();
    client->SendBinary(JobMessage(Container(Zip({{"metadata.json", metadata}, {"a.bin", "A"}, {"c.bin", "C"}}), NetworkJson(sink.Port())),
                                  "JOB00006"));
    EXPECT_EQ(client->ReadText(), Result("JOB00006", TPrintJobHandler::kParsingOk));
    // The first file was already sent when the second one failed, so its unwatched status still
    // comes ahead of the error.
    const TJson notWatched = TJson::parse(client->ReadText());
    EXPECT_EQ(notWatched["data"]["description"], TPrintJobHandler::kNotWatched);
    EXPECT_EQ(client->ReadText(), Error("JOB00006", "Job cancelled: No such file or directory"));
    EXPECT_EQ(client->ReadText(), Last("JOB00006"));
    ExpectNothingMore(*client);
    // "C" is missing although c.bin is in the archive: the job stops at the first file that fails
    // and does not skip ahead.
    EXPECT_EQ(sink.Bytes(), "A");
    const auto shown = m_boxes.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Text, "Job cancelled: No such file or directory");
    EXPECT_TRUE(JobFoldersGone());
}

TEST_F(PrintJobHandlerTest, CancelledPrintDialogCancelsTheJob)
{
    auto client = OpenClient();
    // Type 5 asks the print dialog for the printer, and the scripted dialog returns none.
    client->SendBinary(JobMessage(Container("^XA^XZ", R"({"type":5})"), "JOB00007"));
    EXPECT_EQ(client->ReadText(), Result("JOB00007", TPrintJobHandler::kParsingOk));
    EXPECT_EQ(client->ReadText(), Error("JOB00007", "Job cancelled: User has cancelled the operation."));
    EXPECT_EQ(client->ReadText(), Last("JOB00007"));
    ExpectNothingMore(*client);
}

// The manual duplex box, on a dispatcher of its own.
class TDroppingConnection final : public IConnection {
public:
    void SendText(std::string) override {}
    void SendBinary(std::string) override {}
    // Runs the work at once on the calling thread, so this test needs no main loop.
    void RunOnMainThreadLater(std::function<void()> work) override { work(); }
};

TEST(PrintJobHandlerPrompt, ManualDuplexBoxShowsTheMessageOrTheDefaultSentences)
{
    TRecordingMessageBoxes boxes;
    TMessagingContext context;
    context.MessageBoxes = &boxes;
    TDroppingConnection connection;
    TSubscriberManager dispatcher(context, connection);
    // An empty payload cannot be parsed, so the constructor shows an error box but still leaves a
    // usable handler to call the prompt on.
    TFileStream payload = StreamOf("");
    TPrinter printer;
    // Declared last, so it is destroyed before the dispatcher, payload and printer that it was
    // given. The dialog may be null because nothing here asks for a printer.
    TPrintJobHandler handler(dispatcher, TOperation::PrintJob, "JOB00009", payload, TPrintJobRoles{nullptr, &printer, &RawEngines()});
    // Taken after construction, so the two prompts are found at this index and the next, however
    // many boxes the parse error has shown.
    const std::size_t before = boxes.Shown().size(); // the parse error's box
    handler.ManualDuplexPrompt("");
    handler.ManualDuplexPrompt("Turn the pages over");
    const auto shown = boxes.Shown();
    ASSERT_EQ(shown.size(), before + 2);
    // The empty message has been replaced by the default sentences, while the second prompt keeps
    // its own text unchanged.
    EXPECT_EQ(shown[before].Text, "First half of the print job has been printed.\r\n"
                                  "Please flip over the printed papers for the second side printing and then click [OK];");
    EXPECT_EQ(shown[before].Kind, TMessageKind::Information);
    EXPECT_EQ(shown[before].Buttons, TMessageButtons::Ok);
    EXPECT_EQ(shown[before + 1].Text, "Turn the pages over");
}

} // namespace
} // namespace vlpt::test
