// Job groups end to end over the real TLS server against the private cupsd: the worked example's
// bytes on the queue with every status carrying its job's index, every error text of the group
// container, a failing job while the next one prints, jobs that cannot be watched, a bad job
// container, and the groups that end without any job left to watch.
#include "jobs/PrintJobGroupHandler.h"

#include "ServerFixture.h"
#include "engines/CupsTestSupport.h"
#include "engines/printers/ArboPrinters.h"
#include "messaging/JsonWriter.h"
#include "support/TestEnv.h"
#include "watch/PrintJobsWatcher.h"

#include "JobMessages.h"
#include "JobTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using TParser = TClientPrintJobGroupParser;

// Sends job groups through a real server and compares what the client is told with what reached
// the queue. The fixture wires the watcher, a scripted print dialog and the raw engine into the
// handlers; its PrintGroup method sends one group and sorts the replies, up to the done message,
// into an outcome that the tests examine. All requests of a test share one connection, so each
// must be read to its end message before the next is sent, or its leftovers would be taken for the
// next one's replies.
class TChoosingDialog final : public IPrintDialog {
public:
    std::optional<std::string> ChoosePrinter() override { return Choice; }
    // Empty stands for a cancelled dialog, and it starts out empty.
    std::optional<std::string> Choice;
};

// 4 length bytes, 12 of data and 10 of JSON make 26 bytes; the next container is 4 + 26 + 10 = 40.
// The worked example's indexes depend on these sizes.
const std::string kJob0 = Container("PCC=2|^XA^XZ", R"({"type":0})");
const std::string kJob1 = Container("second job, 26 bytes long.", R"({"type":0})");
// A user-selected printer whose dialog the test cancels.
const std::string kCancelledJob = Container("never printed", R"({"type":5})");

class PrintJobGroupIntegrationTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_watcher.Start();
        // The context and the handlers are set up through m_main, and before the client opens, so
        // that its first request already finds them.
        m_main.RunSync([this] {
            m_context.PrintJobsWatcher = &m_watcher;
            RegisterPrintJobHandler(m_handlers, TPrintJobRoles{&m_dialog, nullptr, &RawEngines()});
            RegisterPrintJobGroupHandler(m_handlers, TPrintJobRoles{&m_dialog, nullptr, &RawEngines()});
            Printer().SetRawMode(false);
            Printer().Refresh();
        });
        m_client = OpenClient();
    }
    void TearDown() override
    {
        // The client goes first, then the server, and the watcher last: the context holds a plain
        // pointer to it, so it must be there as long as the server can use it.
        m_client.reset();
        ServerFixture::TearDown();
        m_watcher.Stop();
    }

    // Everything a group's request sent after its parse reply, up to the done message.
    struct TOutcome {
        // Statuses are in this list too; the map below holds them again, grouped by job.
        std::vector<TJson> Messages; // the "data" of each message, in order
        std::vector<std::string> Errors;
        std::map<std::uint32_t, std::vector<TJson>> Statuses; // by spooler job id
        std::map<std::uint32_t, int> IndexOf;                  // spooler job id → client job index
    };

    // Sends the group and reads the parse reply, everything up to "ClientPrintJobGroup done" (once),
    // and the end message.
    TOutcome PrintGroup(const std::string& payload, const std::string& id)
    {
        m_client->SendBinary(GroupMessage(payload, id));
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(m_client->ReadText(), Result(id, TPrintJobHandler::kParsingOk));
        TOutcome outcome;
        while (true) {
            const std::string text = m_client->ReadText();
            if (text == Result(id, TPrintJobGroupHandler::kDone))
                break;
            const TJson message = TJson::parse(text);
            EXPECT_EQ(message["id"], id) << text;
            if (message["type"] == "error") {
                // An error does not end the request: other jobs of the group may still report, so
                // reading goes on.
                outcome.Errors.push_back(message["data"].get<std::string>());
                continue;
            }
            EXPECT_FALSE(message.contains("last")) << "the request ended before its done message: " << text;
            // After an end message there is no done message to wait for, so what was gathered so
            // far is returned instead of reading on.
            if (message.contains("last"))
                return outcome;
            const TJson& data = message["data"];
            outcome.Messages.push_back(data);
            // A message about an unwatched job has an id, -1, but no state, so it stays out of the
            // statuses.
            if (data.contains("state") && data["id"].is_number()) {
                const auto jobId = data["id"].get<std::uint32_t>();
                outcome.Statuses[jobId].push_back(data);
                const int index = data["client_job_index"].get<int>();
                // emplace leaves an existing entry alone and returns it either way. If job 7 first
                // came with index 0 and later with 1, the stored 0 is compared with 1 and the test
                // fails.
                EXPECT_EQ(outcome.IndexOf.emplace(jobId, index).first->second, index) << "one index per job: " << text;
            }
        }
        EXPECT_EQ(m_client->ReadText(), Last(id));
        return outcome;
    }

    // Sends a ping and requires its pong to be the very next text. A stray message from an earlier
    // request would be read first and fail the comparison. The counter gives each ping its own id.
    void ExpectNothingMore()
    {
        const std::string id = "sentinel" + std::to_string(++m_sentinels);
        m_client->SendText(R"({"id":")" + id + R"(","type":"ping"})");
        EXPECT_EQ(m_client->ReadText(), Message(id, TJson{{"pong", nullptr}}));
        EXPECT_EQ(m_client->ReadText(), Last(id));
    }

    bool JobFoldersGone()
    {
        // Polls, because a folder may still be there when the client already has the end message.
        // One entry starting with "pfg" is enough for another round.
        return WaitUntil([&] {
            m_main.RunSync([] {});
            for (const auto& entry : fs::directory_iterator(m_tempFolder))
                if (entry.path().filename().string().rfind("pfg", 0) == 0)
                    return false;
            return true;
        });
    }

    // Every status of a job carries its index as its last member, and the job completes last.
    static void ExpectIndexedStatuses(const std::vector<TJson>& statuses, int index)
    {
        // Stops only this helper; the calling test runs on with the failure recorded.
        ASSERT_FALSE(statuses.empty());
        for (std::size_t k = 0; k < statuses.size(); ++k) {
            const TJson& status = statuses[k];
            // The order of the members is part of what is checked, which works because TJson keeps
            // them in the order they were written.
            EXPECT_EQ(status.begin().key(), "id") << status.dump();
            EXPECT_EQ((--status.end()).key(), "client_job_index") << status.dump();
            EXPECT_EQ(status["client_job_index"], index) << status.dump();
            // Bit 0x1000 must be set in the last status and clear in all before it: with three
            // statuses, only k = 2 may have it. A status after completion fails as well.
            EXPECT_EQ((status["state"].get<std::uint32_t>() & 0x1000) != 0, k + 1 == statuses.size()) << status.dump();
        }
    }

    TTestEnv m_env = TTestEnv::Running();
    TPrintJobsWatcher m_watcher;
    TChoosingDialog m_dialog;
    std::unique_ptr<TTestWebSocketClient> m_client;
    int m_sentinels = 0;
};

TEST_F(PrintJobGroupIntegrationTest, WorkedExampleReachesTheQueueWithEveryStatusIndexed)
{
    // The header is written out by hand: 2 jobs, then 0x42 = 66 bytes, the sum of 26 and 40. The
    // explicit length 8 is needed because the text contains zero bytes. End indexes are inclusive,
    // so the jobs span 0 to 25 and 26 to 65.
    const std::string payload = std::string("\x02\x00\x00\x00\x42\x00\x00\x00", 8) + kJob0 + kJob1
        + R"([{"startIndex":0,"endIndex":25},{"startIndex":26,"endIndex":65}])";
    const TOutcome outcome = PrintGroup(payload, "GRP00001");
    EXPECT_TRUE(outcome.Errors.empty());
    ASSERT_EQ(outcome.Statuses.size(), 2u);
    std::map<int, std::uint32_t> jobOf;
    for (const auto& [jobId, index] : outcome.IndexOf)
        jobOf[index] = jobId;
    // Two jobs carrying the same index would collapse into one entry here.
    ASSERT_EQ(jobOf.size(), 2u);
    EXPECT_LT(jobOf[0], jobOf[1]) << "the jobs print in their order";
    ExpectIndexedStatuses(outcome.Statuses.at(jobOf[0]), 0);
    ExpectIndexedStatuses(outcome.Statuses.at(jobOf[1]), 1);
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue, static_cast<int>(jobOf[0])).Bytes(), "PCC=2|^XA^XZPCC=2|^XA^XZ");
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue, static_cast<int>(jobOf[1])).Bytes(), "second job, 26 bytes long.");
    ExpectNothingMore();
    EXPECT_TRUE(JobFoldersGone()) << "nothing of the group stays in the temporary folder";
}

TEST_F(PrintJobGroupIntegrationTest, ABadGroupContainerIsOneErrorAndTheEnd)
{
    // Takes signed values so that a negative length can be sent: -5 goes out as the bytes FB FF FF
    // FF.
    const auto header = [](std::int32_t count, std::int32_t length) {
        return LittleEndian32(static_cast<std::uint32_t>(count)) + LittleEndian32(static_cast<std::uint32_t>(length));
    };
    struct TCase {
        std::string Payload;
        std::string Error;
    };
    // kJob0 is 26 bytes long, so a length of 500 reaches past the payload and an endIndex of 26 is
    // one beyond the last valid byte, 25. The count mismatch announces two jobs but lists one.
    const TCase cases[] = {
        {header(1, -5) + kJob0 + "[]", TParser::kIndexesInconsistent},
        {header(1, 500) + kJob0 + "[]", TParser::kIndexesInconsistent},
        {header(1, 26) + kJob0 + R"([{"startIndex":0,"endIndex":26}])", TParser::kIndexesInconsistent},
        {header(1, 26) + kJob0 + R"({"startIndex":0})", std::string(TParser::kJsonInvalid) + "the index of the jobs is not an array"},
        {header(2, 26) + kJob0 + R"([{"startIndex":0,"endIndex":25}])", TParser::kCountMismatch},
        {header(1, 26) + kJob0 + R"([{"startIndex":0}])", TParser::kIncomplete},
    };
    int request = 0;
    for (const TCase& c : cases) {
        char id[9];
        // Three letters and five digits make the 8 bytes that the message format reserves for the
        // id; the ninth char is the terminator.
        std::snprintf(id, sizeof id, "BAD%05d", ++request);
        m_client->SendBinary(GroupMessage(c.Payload, id));
        EXPECT_EQ(m_client->ReadText(), Error(id, c.Error));
        EXPECT_EQ(m_client->ReadText(), Last(id));
    }
    // JSON that is not JSON: the reader's message after the group's text.
    m_client->SendBinary(GroupMessage(header(1, 26) + kJob0 + "[{", "BADJSON1"));
    const TJson error = TJson::parse(m_client->ReadText());
    EXPECT_EQ(error["type"], "error");
    // Only the start is compared, since the rest is the JSON reader's own wording.
    EXPECT_EQ(error["data"].get<std::string>().rfind(TParser::kJsonInvalid, 0), 0u) << error.dump();
    EXPECT_EQ(m_client->ReadText(), Last("BADJSON1"));
    ExpectNothingMore();
    // The local user saw each of them.
    const auto shown = m_boxes.Shown();
    // Six table cases and the malformed JSON make seven boxes.
    EXPECT_EQ(shown.size(), std::size(cases) + 1);
}

TEST_F(PrintJobGroupIntegrationTest, AFailingJobIsCancelledWhileTheNextOnePrints)
{
    m_dialog.Choice.reset(); // the user cancels the print dialog of job 0
    const TOutcome outcome = PrintGroup(GroupContainer({kCancelledJob, kJob1}), "GRP00002");
    ASSERT_EQ(outcome.Errors, std::vector<std::string>{"Job 0 cancelled: User has cancelled the operation."});
    ASSERT_EQ(outcome.Statuses.size(), 1u);
    const auto& [jobId, statuses] = *outcome.Statuses.begin();
    // The surviving job keeps index 1, its place in the group, although it is the only one
    // printed.
    ExpectIndexedStatuses(statuses, 1);
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue, static_cast<int>(jobId)).Bytes(), "second job, 26 bytes long.");
    bool boxShown = false;
    for (const auto& box : m_boxes.Shown())
        boxShown |= box.Text == "Job 0 cancelled: User has cancelled the operation.";
    EXPECT_TRUE(boxShown);
    ExpectNothingMore();
}

// The done message normally follows the last watched job, so a group without one needs its own way
// to end. PrintGroup returning at all is the main check; the empty group is a count of 0, a length
// of 0 and "[]".
TEST_F(PrintJobGroupIntegrationTest, GroupsWithNothingLeftToWatchStillEnd)
{
    m_dialog.Choice.reset();
    struct TCase {
        const char* Name;
        std::vector<std::string> Jobs;
        std::vector<std::string> Errors;
    };
    const TCase cases[] = {
        {"empty group", {}, {}},
        {"every job failed", {kCancelledJob, kCancelledJob},
         {"Job 0 cancelled: User has cancelled the operation.", "Job 1 cancelled: User has cancelled the operation."}},
    };
    int request = 0;
    for (const TCase& c : cases) {
        char id[9];
        std::snprintf(id, sizeof id, "END%05d", ++request);
        const TOutcome outcome = PrintGroup(GroupContainer(c.Jobs), id);
        EXPECT_EQ(outcome.Errors, c.Errors) << c.Name;
        EXPECT_TRUE(outcome.Messages.empty()) << c.Name;
    }
    ExpectNothingMore();
    EXPECT_TRUE(JobFoldersGone());
}

TEST_F(PrintJobGroupIntegrationTest, AJobThatCannotBeWatchedSaysSoWithItsIndex)
{
    // Takes the place of a network printer; it listens before the job is sent, and its port goes
    // into the job's JSON.
    TTcpSink sink;
    const std::string network = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(sink.Port()) + "}";
    const TOutcome outcome = PrintGroup(GroupContainer({kJob1, Container("^XA^XZ", network)}), "GRP00003");
    EXPECT_TRUE(outcome.Errors.empty());
    const TJson* notWatched = nullptr;
    for (const TJson& message : outcome.Messages)
        if (message.contains("description"))
            notWatched = &message;
    // Fatal, because the pointer is dereferenced below. It points into the outcome, which lives
    // until the end of the test.
    ASSERT_NE(notWatched, nullptr);
    std::vector<std::string> keys;
    for (const auto& item : notWatched->items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "id", "client_job_index", "description"}));
    EXPECT_EQ((*notWatched)["id"], -1);
    EXPECT_EQ((*notWatched)["client_job_index"], 1);
    EXPECT_EQ((*notWatched)["description"], TPrintJobHandler::kNotWatched);
    EXPECT_EQ(fs::path((*notWatched)["file"].get<std::string>()).filename(), "raw");
    // Waits until the connection is closed, then returns what arrived. It joins the sink's thread,
    // so it can be called only once.
    EXPECT_EQ(sink.Bytes(), "^XA^XZ");
    ASSERT_EQ(outcome.Statuses.size(), 1u);
    ExpectIndexedStatuses(outcome.Statuses.begin()->second, 0);
    ExpectNothingMore();
}

// A container that cannot be parsed ends the group, whereas a cancelled job lets the next one
// print. The error text has no job number in front.
TEST_F(PrintJobGroupIntegrationTest, ABadJobContainerStopsTheGroupThere)
{
    // Announces 100 bytes of data where only 15 follow. Its place in the group index is correct,
    // so the group still gets its parse reply and the error comes only when this job's turn is
    // reached.
    const std::string bad = LittleEndian32(100) + "short" + R"({"type":0})";
    const TOutcome outcome = PrintGroup(GroupContainer({kJob1, bad, kJob0}), "GRP00004");
    EXPECT_EQ(outcome.Errors, std::vector<std::string>{"Invalid ClientPrintJob: The data indexes are not consistent"});
    // Job 0 printed and was followed to its end; job 2 never printed.
    ASSERT_EQ(outcome.Statuses.size(), 1u);
    ExpectIndexedStatuses(outcome.Statuses.begin()->second, 0);
    ExpectNothingMore();
    EXPECT_TRUE(JobFoldersGone());
}

} // namespace
} // namespace vlpt::test
