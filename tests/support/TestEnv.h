// The private test environment of the integration tests: its CUPS, capture server and SANE.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt::test {

class ETestEnv : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The queues scripts/testenv.sh creates. Raw queues hand the bytes of every job, of any format,
// to the capture server unchanged; the driver queue runs the cups-pdf PPD's filter chain, so its
// captures are the PostScript the cups-pdf backend would turn into a PDF.
inline constexpr std::string_view kRawQueue = "vlpt-raw";  // also the server's default
inline constexpr std::string_view kRawQueue2 = "vlpt-raw2";
inline constexpr std::string_view kPdfQueue = "vlpt-pdf";
inline constexpr std::string_view kDriverQueue = "vlpt-cupspdf";

inline constexpr std::chrono::milliseconds kWaitTimeout = std::chrono::seconds(60);

// What the capture server does with a queue's connections (see scripts/capture_server.py).
enum class TCaptureMode {
    Normal, // accept and read: jobs complete
    Stall,  // accept, read nothing: the job stays processing until the mode changes back
    Refuse, // not listening: the backend retries (job processing) until the URI's contimeout
    Drop,   // accept and reset at once: large jobs fail in the backend
};

// One connection's bytes, complete: the capture server renames it into place before it closes
// the connection, so its CUPS job cannot be completed before the capture is.
struct TCapture {
    int Sequence = 0; // per queue, from 1, in the order connections came
    int JobId = 0;    // the CUPS job printing when the connection came; 0 when unknown
    std::filesystem::path File;

    std::string Bytes() const;
};

// IPP job states.
enum class TJobState {
    Pending = 3,
    Held = 4,
    Processing = 5,
    Stopped = 6,
    Canceled = 7,
    Aborted = 8,
    Completed = 9,
};

// Access to one running environment. Thread-safe: it holds only paths, each call connects anew.
// Integration tests of several folders share it at the same time: a test finds its own capture
// by its job id (WaitForJobCapture) or uses a queue of its own (TTestQueue), and changes the
// mode only of its own queues.
class TTestEnv {
public:
    // The environment named by VLPT_TESTENV (else this build's). Throws ETestEnv when it is not
    // running.
    static TTestEnv Running();
    explicit TTestEnv(std::filesystem::path dir);

    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path CupsSocket() const;
    std::filesystem::path SaneConfigDir() const;
    std::filesystem::path CaptureDir(std::string_view queue) const;
    // "NAME=value" entries that point a child process (the service) at this environment.
    std::vector<std::string> ChildEnvironment() const;

    // Complete captures of a queue, by sequence.
    std::vector<TCapture> Captures(std::string_view queue) const;
    // The sequence of the queue's latest connection so far, complete or not.
    int Mark(std::string_view queue) const;
    // Waits until a connection with a sequence above `mark` came, complete or not; returns the
    // new mark. Throws ETestEnv on timeout.
    int WaitForConnection(std::string_view queue, int mark,
                          std::chrono::milliseconds timeout = kWaitTimeout) const;
    // The first complete capture whose sequence is above `mark`. Throws ETestEnv on timeout.
    TCapture WaitForCapture(std::string_view queue, int mark,
                            std::chrono::milliseconds timeout = kWaitTimeout) const;
    // The complete capture of one CUPS job. Throws ETestEnv on timeout.
    TCapture WaitForJobCapture(std::string_view queue, int jobId,
                               std::chrono::milliseconds timeout = kWaitTimeout) const;
    // Applies to new and open connections of the queue at once.
    void SetMode(std::string_view queue, TCaptureMode mode) const;
    // One capture server command; returns the text after "ok". Throws ETestEnv on an error.
    std::string Control(std::string_view command) const;

    // Submits one document with libcups (cupsCreateJob, cupsStartDocument, cupsWriteRequestData,
    // cupsFinishDocument) to the private server. `format` empty: raw. Returns the job id; throws
    // ETestEnv with CUPS's message on failure.
    int SubmitJob(std::string_view queue, std::string_view document, std::string_view format = {},
                  std::string_view title = "vlpt test") const;
    // The job's state; nullopt when the server does not know the job.
    std::optional<TJobState> JobState(int jobId) const;
    // Waits until the job is in one of `states`; returns it. Throws ETestEnv on timeout.
    TJobState WaitForJobState(int jobId, std::initializer_list<TJobState> states,
                              std::chrono::milliseconds timeout = kWaitTimeout) const;
    // The ids of every job of the queue the server keeps, finished ones included.
    std::vector<int> JobIds(std::string_view queue) const;
    // Cancels a job. Throws ETestEnv with CUPS's message on failure.
    void CancelJob(std::string_view queue, int jobId) const;

private:
    std::filesystem::path m_dir;
};

// A PDF of PostScript (a capture of the driver queue), made by ghostscript as the cups-pdf
// backend makes it. Throws ETestEnv when ghostscript fails.
std::string PdfFromPostScript(std::string_view postScript);

struct TTestQueueOptions {
    // Appended to the device URI as "/?<text>", e.g. "contimeout=1" to end a refused job soon.
    std::string UriOptions;
    // A PPD for the queue; empty: a raw queue.
    std::string Ppd;
};

// A queue for one test alone, served by its own capture port; deleted on destruction (its
// captures stay). Its name appears in printer lists of tests running meanwhile. One thread.
class TTestQueue {
public:
    // `tag` (letters, digits, '-', '_') becomes part of the name. Throws ETestEnv on failure.
    TTestQueue(const TTestEnv& env, std::string_view tag, TTestQueueOptions options = {});
    ~TTestQueue();
    TTestQueue(const TTestQueue&) = delete;
    TTestQueue& operator=(const TTestQueue&) = delete;

    const std::string& Name() const { return m_name; }
    std::uint16_t Port() const { return m_port; }

private:
    TTestEnv m_env;
    std::string m_name;
    std::uint16_t m_port = 0;
};

} // namespace vlpt::test
