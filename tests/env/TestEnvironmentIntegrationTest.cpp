// The test environment itself: its CUPS delivers documents unchanged, capture modes drive job
// states, SANE lists the test scanners, pty pairs relay both ways.
#include "support/Process.h"
#include "support/PtyPair.h"
#include "support/TestEnv.h"

#include <fcntl.h>
#include <poll.h>
#include <sane/sane.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace vlpt::test {
namespace {

using namespace std::chrono_literals;

// Payloads ---------------------------------------------------------------------------------------

std::string EveryByteValue()
{
    // Four rounds of 256 bytes, rising from 0 to 255 and then falling, so each value is seen next
    // to its neighbours in both orders. That includes the control characters a terminal or filter
    // might act on.
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.push_back(static_cast<char>(round % 2 == 0 ? value : 255 - value));
    return bytes;
}

std::string RandomBytes(std::size_t size, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed, so a failing payload is the same
    // on the next run.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// A one-page PDF, made with ghostscript so the test does not depend on the product's engines.
std::string OnePagePdf()
{
    return PdfFromPostScript("%!PS\n/Helvetica findfont 24 scalefont setfont\n"
                             "72 720 moveto (Vellumport test page) show showpage\n");
}

// Where two byte strings first differ, for a readable failure on multi-MiB payloads.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // With both ends given, mismatch stops at the shorter string. If one is a prefix of the other,
    // the offset reported is the shorter length.
    auto [at, _] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return ::testing::AssertionFailure()
           << "expected " << expected.size() << " bytes, got " << actual.size()
           << "; first difference at offset " << (at - expected.begin());
}

// Each test gets its own TTestEnv object, but the standard queues are shared between tests and
// keep earlier jobs. Tests that count captures or change a capture mode therefore create a
// TTestQueue of their own.
class TTestEnvironmentTest : public ::testing::Test {
protected:
    TTestEnv m_env = TTestEnv::Running();
};

// CUPS and the capture server ------------------------------------------------------------------

TEST_F(TTestEnvironmentTest, RunsWithThePrivateServerInTheEnvironment)
{
    const char* cupsServer = std::getenv("CUPS_SERVER");
    const char* saneConfig = std::getenv("SANE_CONFIG_DIR");
    // The comparisons below build strings from these pointers, which a null pointer would not
    // survive, hence the assertions.
    ASSERT_NE(cupsServer, nullptr);
    ASSERT_NE(saneConfig, nullptr);
    EXPECT_EQ(cupsServer, m_env.CupsSocket().string());
    EXPECT_EQ(saneConfig, m_env.SaneConfigDir().string());
}

TEST_F(TTestEnvironmentTest, ListsItsQueuesWithTheRawQueueAsDefault)
{
    TProcessOptions options;
    // The expected texts are the English ones, so the locale is fixed. A private HOME, and the
    // removal of LPDEST and PRINTER below, keep the user's own default printer from replacing the
    // server's.
    options.Environment = {"LC_ALL=C", "HOME=" + (m_env.Dir() / "home").string()};
    options.Unset = {"LPDEST", "PRINTER"};
    TProcessResult listing =
        RunProcess({"lpstat", "-h", m_env.CupsSocket().string(), "-p", "-d"}, {}, 30s, options);
    ASSERT_TRUE(listing.Exit.Succeeded()) << listing.Errors;
    // The blank after the name ends the match, so a queue whose name merely begins with this one
    // does not count as found.
    for (std::string_view queue : {kRawQueue, kRawQueue2, kPdfQueue, kDriverQueue})
        EXPECT_NE(listing.Output.find("printer " + std::string(queue) + " "), std::string::npos)
            << queue << " missing from:\n" << listing.Output;
    EXPECT_NE(listing.Output.find("system default destination: vlpt-raw\n"), std::string::npos)
        << listing.Output;
}

struct TDeliveryCase {
    const char* Name;
    std::string_view Queue;
    const char* Format; // empty: raw
    // A plain function pointer, which lambdas without captures convert to. The document is built
    // only when its case runs, so the large one costs nothing at program start.
    std::string (*Make)();
};

const TDeliveryCase kDeliveryCases[] = {
    {"every byte value", kRawQueue, "", EveryByteValue},
    {"6 MiB and an odd tail", kRawQueue, "", [] { return RandomBytes(6 * 1024 * 1024 + 7, 1); }},
    {"printer job language escapes", kRawQueue2, "",
     [] {
         static constexpr char kJob[] = "\x1b%-12345X@PJL JOB\r\n\x1b%-12345X\0\r\n";
         // The job contains a NUL byte, so its length must come from the array. One is subtracted
         // for the terminator the compiler adds.
         return std::string(kJob, sizeof(kJob) - 1);
     }},
    {"a PDF, untouched by filters", kPdfQueue, "application/pdf", OnePagePdf},
};

TEST_F(TTestEnvironmentTest, RawQueuesDeliverDocumentsUnchanged)
{
    for (const TDeliveryCase& delivery : kDeliveryCases) {
        SCOPED_TRACE(delivery.Name);
        std::string document = delivery.Make();
        int jobId = m_env.SubmitJob(delivery.Queue, document, delivery.Format);
        // Looked up by job id because the queue may already hold captures from other tests.
        TCapture capture = m_env.WaitForJobCapture(delivery.Queue, jobId);
        EXPECT_TRUE(SameBytes(document, capture.Bytes()));
        // Waits for either final state, so an aborted job fails the comparison at once instead of
        // running into the timeout.
        EXPECT_EQ(m_env.WaitForJobState(jobId, {TJobState::Completed, TJobState::Aborted}),
                  TJobState::Completed);
    }
}

TEST_F(TTestEnvironmentTest, JobIdFromCreateJobIsTheOneCupsListsAndCaptures)
{
    int jobId = m_env.SubmitJob(kRawQueue2, "job id check\n");
    std::vector<int> listed = m_env.JobIds(kRawQueue2);
    // Searched for rather than compared with the whole list, since other jobs of this shared queue
    // may be listed too.
    EXPECT_NE(std::find(listed.begin(), listed.end(), jobId), listed.end());
    EXPECT_EQ(m_env.WaitForJobCapture(kRawQueue2, jobId).JobId, jobId);
}

TEST_F(TTestEnvironmentTest, CapturesAfterAMarkAreNewOnes)
{
    TTestQueue queue(m_env, "mark");
    int first = m_env.SubmitJob(queue.Name(), "first\n");
    // The first job must be finished before the mark is taken. Otherwise its document could arrive
    // afterwards and pass for the new one.
    m_env.WaitForJobState(first, {TJobState::Completed});
    // The mark is the number of captures so far. Passing 1 to WaitForCapture yields the capture
    // with sequence 2, as sequences count from 1.
    int mark = m_env.Mark(queue.Name());
    EXPECT_EQ(mark, 1);
    int second = m_env.SubmitJob(queue.Name(), "second\n");
    TCapture capture = m_env.WaitForCapture(queue.Name(), mark);
    EXPECT_EQ(capture.Sequence, 2);
    EXPECT_EQ(capture.JobId, second);
    EXPECT_EQ(capture.Bytes(), "second\n");
    EXPECT_EQ(m_env.Captures(queue.Name()).size(), 2u);
}

TEST_F(TTestEnvironmentTest, DriverQueueRunsTheCupsPdfFilterChain)
{
    int jobId = m_env.SubmitJob(kDriverQueue, OnePagePdf(), "application/pdf");
    std::string postScript = m_env.WaitForJobCapture(kDriverQueue, jobId).Bytes();
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole document.
    EXPECT_EQ(postScript.rfind("%!PS-Adobe", 0), 0u) << postScript.substr(0, 80);
    EXPECT_EQ(m_env.WaitForJobState(jobId, {TJobState::Completed, TJobState::Aborted}),
              TJobState::Completed);

    // The PostScript is turned back into a PDF so that pdfinfo can count its pages. The job id in
    // the name keeps runs apart.
    std::filesystem::path pdf = m_env.Dir() / "home" / ("driver-" + std::to_string(jobId) + ".pdf");
    {
        // The inner block closes the stream, so the file is complete before pdfinfo reads it.
        std::ofstream out(pdf, std::ios::binary);
        out << PdfFromPostScript(postScript);
    }
    TProcessResult info = RunProcess({"pdfinfo", pdf.string()});
    // Removed before the assertion, which would leave the test early and keep the file.
    std::filesystem::remove(pdf);
    ASSERT_TRUE(info.Exit.Succeeded()) << info.Errors;
    // The blanks are pdfinfo's own column padding and part of the match. The line feed keeps 10 or
    // more pages from matching.
    EXPECT_NE(info.Output.find("Pages:           1\n"), std::string::npos) << info.Output;
}

// Larger than any loopback socket buffers: the backend cannot finish writing it unread.
const std::size_t kUnbufferedSize = 32 * 1024 * 1024;

TEST_F(TTestEnvironmentTest, StalledCaptureKeepsTheJobProcessingUntilReadAgain)
{
    TTestQueue queue(m_env, "stall");
    // Set before the job is submitted, so its connection is stalled from the first byte.
    m_env.SetMode(queue.Name(), TCaptureMode::Stall);
    std::string document = RandomBytes(kUnbufferedSize, 2);
    int jobId = m_env.SubmitJob(queue.Name(), document);

    // The final states are waited for as well, so a job that ends too early is reported at once.
    ASSERT_EQ(m_env.WaitForJobState(jobId, {TJobState::Processing, TJobState::Completed,
                                            TJobState::Aborted}),
              TJobState::Processing);
    // The backend is connected and the server reads nothing: no capture, the job still prints.
    ASSERT_EQ(m_env.WaitForConnection(queue.Name(), 0), 1);
    EXPECT_TRUE(m_env.Captures(queue.Name()).empty());
    EXPECT_EQ(m_env.JobState(jobId), TJobState::Processing);

    // Reading resumes for the job already under way. The full comparison below shows that no byte
    // was lost or repeated across the pause.
    m_env.SetMode(queue.Name(), TCaptureMode::Normal);
    EXPECT_TRUE(SameBytes(document, m_env.WaitForJobCapture(queue.Name(), jobId).Bytes()));
    EXPECT_EQ(m_env.WaitForJobState(jobId, {TJobState::Completed, TJobState::Aborted}),
              TJobState::Completed);
}

TEST_F(TTestEnvironmentTest, FailingConnectionsAbortTheJob)
{
    struct TCase {
        const char* Name;
        TCaptureMode Mode;
        const char* UriOptions;
    };
    // contimeout limits how long the CUPS socket backend retries a refused connection, here to one
    // second. A reset needs no such limit because the connection was made.
    const TCase cases[] = {
        {"refused until the connect timeout", TCaptureMode::Refuse, "contimeout=1"},
        {"reset at once", TCaptureMode::Drop, ""},
    };
    for (const TCase& failure : cases) {
        SCOPED_TRACE(failure.Name);
        TTestQueue queue(m_env, "fail", {failure.UriOptions, ""});
        m_env.SetMode(queue.Name(), failure.Mode);
        // A small document could vanish into the socket buffers and count as sent before the reset
        // is noticed. This size cannot.
        int jobId = m_env.SubmitJob(queue.Name(), RandomBytes(kUnbufferedSize, 3));
        EXPECT_EQ(m_env.WaitForJobState(jobId, {TJobState::Completed, TJobState::Aborted}),
                  TJobState::Aborted);
        EXPECT_TRUE(m_env.Captures(queue.Name()).empty());
    }
}

// SANE ------------------------------------------------------------------------------------------

class TSaneSession {
public:
    TSaneSession() { m_status = sane_init(nullptr, nullptr); }
    ~TSaneSession()
    {
        // sane_exit is called only to balance a successful sane_init.
        if (m_status == SANE_STATUS_GOOD)
            sane_exit();
    }
    // A copy would call sane_exit a second time for one sane_init.
    TSaneSession(const TSaneSession&) = delete;
    TSaneSession& operator=(const TSaneSession&) = delete;
    SANE_Status Status() const { return m_status; }

private:
    SANE_Status m_status = SANE_STATUS_INVAL;
};

TEST_F(TTestEnvironmentTest, SaneListsTheTestBackendsScanners)
{
    // Must outlive the use of the device list below, which belongs to SANE and is valid only until
    // sane_exit or the next sane_get_devices.
    TSaneSession session;
    ASSERT_EQ(session.Status(), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    // SANE_TRUE asks for local devices only, so scanners offered over the network stay out.
    ASSERT_EQ(sane_get_devices(&devices, SANE_TRUE), SANE_STATUS_GOOD);
    std::set<std::string> names;
    // The list ends with a null pointer and has no separate count.
    for (const SANE_Device** device = devices; *device != nullptr; ++device)
        names.insert((*device)->name);
    // Compared as a whole set: a real scanner or another backend showing up fails the test just as
    // a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"test:0", "test:1"}));
}

// Serial stand-ins ------------------------------------------------------------------------------

class TTerminal {
public:
    // O_NOCTTY keeps the opened terminal from becoming the controlling terminal of the test
    // process, and O_CLOEXEC keeps child processes from holding it open. A failed open leaves -1,
    // which the test checks through Fd().
    explicit TTerminal(const std::string& path)
        : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
    }
    ~TTerminal()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptor twice.
    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;
    int Fd() const { return m_fd; }

    // Makes a single write call, and a short count is reported as false rather than continued. The
    // payload used here is 1024 bytes.
    bool WriteAll(const std::string& bytes) const
    {
        return write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads `size` bytes or what arrives before the timeout.
    std::string Read(std::size_t size, std::chrono::milliseconds timeout) const
    {
        std::string bytes;
        // The steady clock is not moved by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{m_fd, POLLIN, 0};
            // Polls in slices of 50 ms so that the deadline is looked at again, which means a
            // silent line can overrun the timeout by about one slice.
            if (poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[4096];
            // Asks for no more than is still missing, so later bytes stay in the terminal for the
            // next call.
            ssize_t got = read(m_fd, buffer, std::min(sizeof(buffer), size - bytes.size()));
            if (got > 0)
                bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    int m_fd = -1;
};

TEST_F(TTestEnvironmentTest, PtyPairRelaysEveryByteBothWays)
{
    TPtyPair pair;
    ASSERT_NE(pair.First(), pair.Second());
    TTerminal first(pair.First());
    TTerminal second(pair.Second());
    ASSERT_GE(first.Fd(), 0) << pair.First();
    ASSERT_GE(second.Fd(), 0) << pair.Second();

    // Includes the bytes a terminal in its usual mode would translate, echo or act on, such as
    // carriage return, interrupt and flow control, so the pair must relay them raw.
    const std::string bytes = EveryByteValue();
    ASSERT_TRUE(first.WriteAll(bytes));
    EXPECT_TRUE(SameBytes(bytes, second.Read(bytes.size(), 10s)));
    std::string reversed(bytes.rbegin(), bytes.rend());
    ASSERT_TRUE(second.WriteAll(reversed));
    EXPECT_TRUE(SameBytes(reversed, first.Read(reversed.size(), 10s)));
}

} // namespace
} // namespace vlpt::test
