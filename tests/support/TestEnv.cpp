// Test environment access: capture files and control socket, libcups against the private server.
#include "support/TestEnv.h"

#include "support/Process.h"

#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

namespace vlpt::test {

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;
// Lets a test drive a private CUPS server and a capture server, and see what the print queues
// send. Commands to the capture server are single lines over a Unix socket, while finished
// captures are read straight from its folder. A test takes a mark, submits a job, then polls for a
// newer connection or capture, or for a job state. The waits share one polling loop and throw
// ETestEnv when time runs out. A TTestQueue registers its name with the capture server first,
// because the port in the reply goes into the CUPS device URI, and undoes both on destruction.
constexpr std::chrono::milliseconds kPollInterval(20);
constexpr int kCupsTimeoutMs = 30000;

struct THttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using THttp = std::unique_ptr<http_t, THttpClose>;

// For IPP responses, which the caller must free; the request is not held this way because
// cupsDoRequest takes it over.
struct TIppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using TIpp = std::unique_ptr<ipp_t, TIppDelete>;

class TFd {
public:
    explicit TFd(int fd) : m_fd(fd) {}
    ~TFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptor twice, the second time perhaps hitting an unrelated
    // file that had been given the number since.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

std::string CupsError(std::string_view what)
{
    return std::string(what) + ": " + cupsLastErrorString();
}

std::string ModeName(TCaptureMode mode)
{
    switch (mode) {
    case TCaptureMode::Normal:
        return "normal";
    case TCaptureMode::Stall:
        return "stall";
    case TCaptureMode::Refuse:
        return "refuse";
    case TCaptureMode::Drop:
        return "drop";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "normal";
}

std::string StateName(TJobState state)
{
    switch (state) {
    case TJobState::Pending:
        return "pending";
    case TJobState::Held:
        return "held";
    case TJobState::Processing:
        return "processing";
    case TJobState::Stopped:
        return "stopped";
    case TJobState::Canceled:
        return "canceled";
    case TJobState::Aborted:
        return "aborted";
    case TJobState::Completed:
        return "completed";
    }
    // JobState casts the server's number unchecked, so a value without an enumerator can get here.
    return "unknown";
}

// Guards the std::stoi calls in Captures: empty text, signs and spaces are refused, so a stray
// file name is skipped instead of throwing or being half parsed.
bool AllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

// Polls `find` until it yields a value or the timeout passes.
template <typename TFind>
auto PollFor(std::chrono::milliseconds timeout, TFind find) -> decltype(find())
{
    // The clock is steady, so a change of the system time neither shortens nor stretches the wait.
    auto deadline = TClock::now() + timeout;
    while (true) {
        // The look comes before the deadline check, so even a zero timeout tries once, and a
        // result that appears during the last sleep is still found. A slow `find` can overrun the
        // timeout, as it is not interrupted.
        if (auto found = find())
            return found;
        if (TClock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace

std::string TCapture::Bytes() const
{
    std::ifstream in(File, std::ios::binary);
    // An unreadable file throws, so an empty string means that the capture really holds no bytes.
    if (!in)
        throw ETestEnv("cannot read capture " + File.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TTestEnv TTestEnv::Running()
{
    const char* named = std::getenv("VLPT_TESTENV");
    // A variable that is set but empty counts as unset, and the folder fixed at build time is
    // used.
    TTestEnv env(named != nullptr && *named != '\0' ? fs::path(named) : fs::path(VLPT_TESTENV_DIR));
    std::error_code error;
    // With the error code overload a folder that cannot be examined counts as not running and gets
    // the message below, not a filesystem exception.
    if (!fs::exists(env.Dir() / "run" / "ready", error))
        throw ETestEnv("the test environment in " + env.Dir().string() +
                       " is not running: integration tests run inside ctest's testenv fixture "
                       "(or after scripts/testenv.sh start " + env.Dir().string() + ")");
    // The ready file could outlast its server; a ping that gets no good reply throws here, before
    // a test relies on the environment.
    env.Control("ping");
    return env;
}

TTestEnv::TTestEnv(fs::path dir)
    : m_dir(std::move(dir))
{
}

fs::path TTestEnv::CupsSocket() const
{
    return m_dir / "cups" / "cups.sock";
}

fs::path TTestEnv::SaneConfigDir() const
{
    return m_dir / "sane";
}

fs::path TTestEnv::CaptureDir(std::string_view queue) const
{
    return m_dir / "capture" / std::string(queue);
}

// The entries have the NAME=value form of TProcessOptions::Environment, so a child started with
// them uses this environment's servers.
std::vector<std::string> TTestEnv::ChildEnvironment() const
{
    return {"VLPT_TESTENV=" + m_dir.string(), "CUPS_SERVER=" + CupsSocket().string(),
            "SANE_CONFIG_DIR=" + SaneConfigDir().string()};
}

// Captures --------------------------------------------------------------------------------------

std::vector<TCapture> TTestEnv::Captures(std::string_view queue) const
{
    std::vector<TCapture> captures;
    std::error_code error;
    // When the folder cannot be opened, the error code overload gives an end iterator, so a queue
    // without a folder has no captures and the waits keep polling.
    for (const fs::directory_entry& entry : fs::directory_iterator(CaptureDir(queue), error)) {
        // "<six-digit sequence>-<job id>.bin"; ".<sequence>.part" files are not complete yet.
        std::string name = entry.path().filename().string();
        constexpr std::string_view kSuffix = ".bin";
        // The shortest valid name has six digits, a dash, one digit and the suffix, 12 characters.
        // This length check also keeps name[6] and the substr calls below in range.
        if (name.size() < 8 + kSuffix.size() || name[6] != '-' ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        std::string sequence = name.substr(0, 6);
        // For "000012-345.bin" (14 characters) this takes 14 - 7 - 4 = 3 characters from position
        // 7: job 345, with sequence 12.
        std::string job = name.substr(7, name.size() - 7 - kSuffix.size());
        if (!AllDigits(sequence) || !AllDigits(job))
            continue;
        captures.push_back({std::stoi(sequence), std::stoi(job), entry.path()});
    }
    // Directory order is arbitrary; the waits return the first match and rely on this order to
    // make it the earliest.
    std::sort(captures.begin(), captures.end(),
              [](const TCapture& a, const TCapture& b) { return a.Sequence < b.Sequence; });
    return captures;
}

// Take the mark before the action that should cause a connection or capture: the waits accept only
// numbers strictly above it, so one that came earlier would be missed.
int TTestEnv::Mark(std::string_view queue) const
{
    return std::stoi(Control("mark " + std::string(queue)));
}

int TTestEnv::WaitForConnection(std::string_view queue, int mark,
                                std::chrono::milliseconds timeout) const
{
    auto found = PollFor(timeout, [&]() -> std::optional<int> {
        // Each poll is a full control exchange, so an error from the capture server ends the wait
        // at once by exception.
        int now = Mark(queue);
        return now > mark ? std::optional<int>(now) : std::nullopt;
    });
    if (!found)
        throw ETestEnv("no connection on " + std::string(queue) + " after " +
                       std::to_string(mark) + " within " + std::to_string(timeout.count()) + " ms");
    // This is the latest number, not necessarily mark + 1: with mark 4 and two connections between
    // polls it is 6.
    return *found;
}

TCapture TTestEnv::WaitForCapture(std::string_view queue, int mark,
                                  std::chrono::milliseconds timeout) const
{
    auto found = PollFor(timeout, [&]() -> std::optional<TCapture> {
        // Captures come sorted, so this is the lowest sequence above the mark; later ones can be
        // reached by passing the returned sequence as the next mark.
        for (TCapture& capture : Captures(queue))
            if (capture.Sequence > mark)
                return capture;
        return std::nullopt;
    });
    if (!found)
        throw ETestEnv("no capture on " + std::string(queue) + " after " + std::to_string(mark) +
                       " within " + std::to_string(timeout.count()) + " ms");
    return *found;
}

// Needs no mark, since the job id picks the capture; if a job has several, the one with the lowest
// sequence is returned.
TCapture TTestEnv::WaitForJobCapture(std::string_view queue, int jobId,
                                     std::chrono::milliseconds timeout) const
{
    auto found = PollFor(timeout, [&]() -> std::optional<TCapture> {
        for (TCapture& capture : Captures(queue))
            if (capture.JobId == jobId)
                return capture;
        return std::nullopt;
    });
    if (!found)
        throw ETestEnv("no capture of job " + std::to_string(jobId) + " on " +
                       std::string(queue) + " within " + std::to_string(timeout.count()) + " ms");
    return *found;
}

void TTestEnv::SetMode(std::string_view queue, TCaptureMode mode) const
{
    Control("mode " + std::string(queue) + " " + ModeName(mode));
}

// One connection per command: sends the line, reads up to the first newline and returns what
// follows "ok ". A plain "ok" gives an empty string, "ok 17" gives "17", and any other reply
// throws with its text.
std::string TTestEnv::Control(std::string_view command) const
{
    std::string path = (m_dir / "capture" / "control.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes; a longer
    // one would overrun sun_path.
    if (path.size() >= sizeof(address.sun_path))
        throw ETestEnv("control socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    TFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.Get() < 0)
        throw ETestEnv(std::string("socket: ") + std::strerror(errno));
    // Ten seconds for each blocking send or receive, so a hung capture server fails the test
    // instead of blocking it forever.
    timeval timeout{10, 0};
    setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw ETestEnv("capture server at " + path + ": " + std::strerror(errno));
    std::string line = std::string(command) + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // test program.
    if (send(sock.Get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw ETestEnv("capture server: sending failed");
    std::string reply;
    char buffer[512];
    // A stream socket may deliver the reply in pieces, so reading goes on until a newline arrives.
    // End of stream or a timeout before that is a failure, even if part of the reply came.
    while (reply.find('\n') == std::string::npos) {
        ssize_t got = recv(sock.Get(), buffer, sizeof(buffer), 0);
        if (got <= 0)
            throw ETestEnv("capture server: no reply to \"" + std::string(command) + "\"");
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    reply.erase(reply.find('\n'));
    if (reply == "ok")
        return {};
    if (reply.rfind("ok ", 0) == 0)
        return reply.substr(3);
    throw ETestEnv("capture server: \"" + std::string(command) + "\": " + reply);
}

// CUPS ------------------------------------------------------------------------------------------

namespace {

THttp ConnectCups(const fs::path& socketPath)
{
    // A host that is a path makes libcups use the Unix socket, so the machine's own CUPS server is
    // not contacted. A null result is turned into an exception, so callers need no check.
    THttp http(httpConnect2(socketPath.c_str(), ippPort(), nullptr, AF_LOCAL,
                            HTTP_ENCRYPTION_NEVER, 1, kCupsTimeoutMs, nullptr));
    if (!http)
        throw ETestEnv("cannot connect to the private CUPS at " + socketPath.string());
    return http;
}

} // namespace

int TTestEnv::SubmitJob(std::string_view queue, std::string_view document, std::string_view format,
                        std::string_view title) const
{
    THttp http = ConnectCups(CupsSocket());
    // libcups wants null-terminated strings, which a string_view does not promise.
    std::string name(queue);
    std::string jobTitle(title);
    int jobId = cupsCreateJob(http.get(), name.c_str(), jobTitle.c_str(), 0, nullptr);
    if (jobId <= 0)
        throw ETestEnv(CupsError("cupsCreateJob " + name));
    // Without a format the document is sent as raw, which asks CUPS to pass the bytes on
    // unfiltered.
    std::string type = format.empty() ? std::string(CUPS_FORMAT_RAW) : std::string(format);
    if (cupsStartDocument(http.get(), name.c_str(), jobId, jobTitle.c_str(), type.c_str(), 1) !=
        HTTP_STATUS_CONTINUE)
        throw ETestEnv(CupsError("cupsStartDocument " + name));
    constexpr std::size_t kChunk = 64 * 1024;
    // A document of 150000 bytes goes out as 65536, 65536 and 18928 bytes. An empty one skips the
    // loop but is still started and finished.
    for (std::size_t offset = 0; offset < document.size(); offset += kChunk) {
        std::size_t size = std::min(kChunk, document.size() - offset);
        if (cupsWriteRequestData(http.get(), document.data() + offset, size) !=
            HTTP_STATUS_CONTINUE)
            throw ETestEnv(CupsError("cupsWriteRequestData " + name));
    }
    if (cupsFinishDocument(http.get(), name.c_str()) != IPP_STATUS_OK)
        throw ETestEnv(CupsError("cupsFinishDocument " + name));
    return jobId;
}

std::optional<TJobState> TTestEnv::JobState(int jobId) const
{
    THttp http = ConnectCups(CupsSocket());
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-state");
    // cupsDoRequest frees the request.
    TIpp response(cupsDoRequest(http.get(), request, "/"));
    // The successful IPP status codes end at this constant, so anything above it, such as an
    // unknown job, gives nullopt.
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return std::nullopt;
    ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (state == nullptr)
        return std::nullopt;
    // The cast takes the IPP job-state number as it is, so the values of TJobState must stay equal
    // to the IPP ones.
    return static_cast<TJobState>(ippGetInteger(state, 0));
}

TJobState TTestEnv::WaitForJobState(int jobId, std::initializer_list<TJobState> states,
                                    std::chrono::milliseconds timeout) const
{
    // Kept outside the lambda so that the timeout message can name the state seen last.
    std::optional<TJobState> last;
    auto found = PollFor(timeout, [&]() -> std::optional<TJobState> {
        last = JobState(jobId);
        // A job can pass through a brief state between two polls; list the later states too when
        // they are acceptable.
        if (last && std::find(states.begin(), states.end(), *last) != states.end())
            return last;
        return std::nullopt;
    });
    if (!found)
        throw ETestEnv("job " + std::to_string(jobId) + " still " +
                       (last ? StateName(*last) : std::string("unknown")) + " after " +
                       std::to_string(timeout.count()) + " ms");
    return *found;
}

std::vector<int> TTestEnv::JobIds(std::string_view queue) const
{
    THttp http = ConnectCups(CupsSocket());
    cups_job_t* jobs = nullptr;
    std::string name(queue);
    // The 0 asks for the jobs of all users, and the last argument includes finished ones as well
    // as active ones.
    int count = cupsGetJobs2(http.get(), &jobs, name.c_str(), 0, CUPS_WHICHJOBS_ALL);
    if (count < 0)
        throw ETestEnv(CupsError("cupsGetJobs2 " + name));
    std::vector<int> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(jobs[i].id);
    // The array belongs to the caller and is freed with its count; the ids were copied out before.
    cupsFreeJobs(count, jobs);
    return ids;
}

void TTestEnv::CancelJob(std::string_view queue, int jobId) const
{
    THttp http = ConnectCups(CupsSocket());
    std::string name(queue);
    // The 0 means no purge: the job is canceled but its record is not deleted, so its state can
    // still be queried.
    if (cupsCancelJob2(http.get(), name.c_str(), jobId, 0) != IPP_STATUS_OK)
        throw ETestEnv(CupsError("cupsCancelJob2 " + name));
}

std::string PdfFromPostScript(std::string_view postScript)
{
    // The final "-" reads the PostScript from standard input and "-sOutputFile=-" writes the PDF
    // to standard output, so no temporary files are needed.
    TProcessResult result = RunProcess({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                        "-sDEVICE=pdfwrite", "-sOutputFile=-", "-"},
                                       postScript);
    // The exit code alone is not enough: output that does not begin with the PDF signature is
    // refused too.
    if (!result.Exit.Succeeded() || result.Output.rfind("%PDF", 0) != 0)
        throw ETestEnv("ghostscript failed: " + result.Errors);
    return result.Output;
}

// Queues of one test ----------------------------------------------------------------------------

TTestQueue::TTestQueue(const TTestEnv& env, std::string_view tag, TTestQueueOptions options)
    : m_env(env)
{
    std::string tagText(tag);
    auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    };
    // The tag becomes part of a space-separated control line and of a CUPS queue name, so spaces,
    // newlines and slashes must not get in.
    if (tagText.empty() || tagText.size() > 40 ||
        !std::all_of(tagText.begin(), tagText.end(), allowed))
        throw ETestEnv("bad queue tag \"" + tagText + "\"");
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "%04x", static_cast<unsigned>(random() & 0xffff));
    // Tag "scan" in process 1234 with random value 0xaf gives "vlpt-t-scan-1234-00af". The process
    // id keeps parallel test programs apart, the suffix separates queues within one program.
    m_name = "vlpt-t-" + tagText + "-" + std::to_string(getpid()) + "-" + suffix;
    m_port = static_cast<std::uint16_t>(std::stoi(m_env.Control("add " + m_name)));

    std::string uri = "socket://127.0.0.1:" + std::to_string(m_port);
    if (!options.UriOptions.empty())
        uri += "/?" + options.UriOptions;
    std::vector<std::string> command = {"lpadmin", "-h", m_env.CupsSocket().string(),
                                        "-p", m_name, "-v", uri};
    if (options.Ppd.empty()) {
        command.insert(command.end(), {"-m", "raw"});
    } else {
        command.insert(command.end(), {"-P", options.Ppd});
    }
    // The -E must follow -p: there it enables the queue and makes it accept jobs, while before it
    // lpadmin reads it as a request for encryption. With abort-job a failed job is dropped and the
    // queue goes on, instead of stopping for later jobs.
    command.insert(command.end(), {"-E", "-o", "printer-is-shared=false", "-o",
                                   "printer-error-policy=abort-job"});
    TProcessResult result = RunProcess(command, {}, std::chrono::seconds(30));
    if (!result.Exit.Succeeded()) {
        // The destructor does not run for an object whose constructor throws, so the registration
        // is undone here.
        m_env.Control("remove " + m_name);
        throw ETestEnv("lpadmin " + m_name + ": " + result.Errors);
    }
}

TTestQueue::~TTestQueue()
{
    // An exception leaving a destructor would end the program, so problems become test failures
    // instead.
    try {
        TProcessResult result = RunProcess(
            {"lpadmin", "-h", m_env.CupsSocket().string(), "-x", m_name}, {},
            std::chrono::seconds(30));
        if (!result.Exit.Succeeded())
            ADD_FAILURE() << "lpadmin -x " << m_name << ": " << result.Errors;
        // Sent after the CUPS queue is deleted, and also when lpadmin reported an error, so that
        // the capture server's side is still released.
        m_env.Control("remove " + m_name);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "removing queue " << m_name << ": " << error.what();
    }
}

} // namespace vlpt::test
