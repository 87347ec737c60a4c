// LibreOffice conversions as child processes with a time limit.
#include "engines/OfficeConverter.h"

#include "shell/Guid.h"
#include "shell/Limits.h"
#include "shell/Owned.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Converts office documents to PDF by running LibreOffice as a child process inside a temporary
// folder that the converter owns. Without a password soffice is called directly; with one, a
// Python script written to that folder starts soffice and receives the password on standard input.
// Convert starts the process, waits until it ends, the time is up or the waiter gives up, then
// kills its whole process group and looks for the PDF. The log in the same folder supplies the
// error text. The returned PDF disappears with the converter, which must therefore outlive its
// use.
extern char** environ;

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Opens the document with its password through the scripting bridge and exports it, since
// soffice's command line has no password. Arguments: soffice, profile URL, pipe name, source,
// target, export filter; the password is the standard input.
constexpr const char* kPasswordScript = R"PY(import sys, time, subprocess
import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

soffice, profile, pipe, source, target, export = sys.argv[1:7]
password = sys.stdin.read()

def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p

office = subprocess.Popen([soffice, "-env:UserInstallation=" + profile, "--headless", "--invisible",
                           "--nologo", "--norestore", "--nolockcheck", "--nodefault",
                           "--accept=pipe,name=" + pipe + ";urp;"])
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
while True:
    try:
        remote = resolver.resolve("uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext")
        break
    except NoConnectException:
        if office.poll() is not None:
            sys.exit("Error: LibreOffice ended before it could be reached")
        time.sleep(0.1)
desktop = remote.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", remote)
status = 0
try:
    document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(source), "_blank", 0,
                                            (prop("Hidden", True), prop("ReadOnly", True), prop("Password", password)))
except Exception:
    document = None
if document is None:
    print("Error: the document could not be opened with the password given", file=sys.stderr)
    status = 1
else:
    document.storeToURL(uno.systemPathToFileUrl(target), (prop("FilterName", export),))
    document.close(True)
try:
    desktop.terminate()
except Exception:
    pass
office.wait()
sys.exit(status)
)PY";

// A file URL of an absolute path, every byte outside the unreserved set percent-encoded.
std::string FileUrl(const std::string& path)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// The last line with text of the converter's output, without its line end.
std::string LastLine(const fs::path& log)
{
    std::ifstream in(log);
    std::string line;
    std::string last;
    // Blank lines never replace the text found so far. A log that cannot be opened gives an empty
    // result, which Convert treats like a silent converter.
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            last = line;
    }
    return last;
}

// Ties init and destroy of the spawn actions to a scope, so a throw while starting the process
// releases them. Not copyable, since a bytewise copy would be destroyed twice.
class TSpawnActions {
public:
    TSpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~TSpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    TSpawnActions(const TSpawnActions&) = delete;
    TSpawnActions& operator=(const TSpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// The same scope guard for the spawn attributes.
class TSpawnAttributes {
public:
    TSpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~TSpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    TSpawnAttributes(const TSpawnAttributes&) = delete;
    TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
    posix_spawnattr_t* Get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// A converter process leading a process group of its own; killed with its group unless it was
// reaped, so nothing it started outlives the conversion.
class TConverterProcess {
public:
    TConverterProcess(const std::vector<std::string>& arguments, const fs::path& log, const std::string& input)
    {
        int pipeEnds[2];
        // Close-on-exec keeps the child from inheriting the write end. Holding it, the child would
        // never see the end of its own input and the script would wait forever in its read.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            throw EOfficeFailed(std::string("cannot start the converter: ") + std::strerror(errno));
        TFileDescriptor readEnd(pipeEnds[0]);
        TFileDescriptor writeEnd(pipeEnds[1]);

        TSpawnActions actions;
        // The duplicate on standard input does not carry the close-on-exec flag, so it is the one
        // pipe end that survives in the child.
        posix_spawn_file_actions_adddup2(actions.Get(), readEnd.Get(), STDIN_FILENO);
        // Actions run in the order they are added: output has to be on the log before errors are
        // pointed at the same place. The log is readable by its owner only.
        posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO);
        TSpawnAttributes attributes;
        // A child inherits blocked signals and ignored ones across exec. Starting with nothing
        // blocked, and with SIGPIPE and SIGCHLD at their defaults, makes the converter independent
        // of how this process handles signals.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigmask(attributes.Get(), &none);
        posix_spawnattr_setsigdefault(attributes.Get(), &defaults);
        // Group 0 means a new group named after the child's own id, which is what Kill relies on
        // when it signals the negative id.
        posix_spawnattr_setpgroup(attributes.Get(), 0);
        posix_spawnattr_setflags(attributes.Get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> argv;
        // The pointers refer to strings in `arguments`, which outlives the call; the cast only
        // satisfies the signature, as spawning does not modify them.
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // Returns the error number instead of setting errno. A program name without a slash is
        // searched for in PATH.
        const int error = ::posix_spawnp(&m_pid, argv[0], actions.Get(), attributes.Get(), argv.data(), environ);
        if (error != 0) {
            // The id is unspecified after a failed start; -1 marks that there is no process to
            // signal.
            m_pid = -1;
            throw EOfficeMissing(arguments.front() + ": " + std::strerror(error));
        }
        readEnd.Close();
        // A password fits the pipe's buffer; a child that never reads it does not hold us.
        ::fcntl(writeEnd.Get(), F_SETFL, O_NONBLOCK);
        // A write may take only part of the input, so the loop continues from what was sent. The
        // script's read returns only at end of file, so the write end must not stay open beyond
        // this constructor.
        std::size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = ::write(writeEnd.Get(), input.data() + sent, input.size() - sent);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ~TConverterProcess() { Kill(); }
    TConverterProcess(const TConverterProcess&) = delete;
    TConverterProcess& operator=(const TConverterProcess&) = delete;

    // Whether the converter has ended (it stays unreaped until Kill).
    bool Ended() const
    {
        // Zeroed because waitid also returns 0 when the child is still running, and then leaves
        // si_pid at 0; the comparison tells the two cases apart. WNOWAIT leaves the status for
        // Kill to collect.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid;
    }

    // Kills the group (the leader is not reaped yet, so its id still names the group), then reaps
    // the leader. Returns its exit status, -1 when it did not exit by itself.
    int Kill()
    {
        // Makes a second call harmless: Convert kills explicitly, and the destructor calls this
        // again.
        if (m_pid <= 0)
            return -1;
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        // A leader that had already exited keeps its own status despite the signal; one ended by
        // the signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

TJobWaitEnd PollingWait(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline)
{
    // Readiness is tested before the clock, so a process that finishes during the last sleep still
    // counts as ready, and it is tested at least once even if the deadline has passed.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return TJobWaitEnd::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return TJobWaitEnd::Ready;
}

} // namespace

TOfficeSettings TOfficeSettings::FromLimits(const TLimits& limits)
{
    TOfficeSettings settings;
    settings.Timeout = limits.OfficeTimeout;
    // A variable that is unset or empty leaves the default program in place.
    if (const char* program = std::getenv("VLPT_SOFFICE"); program && *program)
        settings.Program = program;
    return settings;
}

TOfficeConverter::TOfficeConverter(TOfficeSettings settings, const std::string& workFolder)
    : m_settings(std::move(settings))
{
    // Made absolute because the profile is passed as a file URL, which needs a full path. mkdtemp
    // overwrites the six X characters in place, hence the writable buffer, and gives access to the
    // owner only.
    std::string pattern = (fs::absolute(workFolder) / "office-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw EOfficeFailed(std::string("cannot make the conversion folder: ") + std::strerror(errno));
    m_folder = pattern;
}

TOfficeConverter::~TOfficeConverter()
{
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    fs::remove_all(m_folder, ignored);
}

std::string TOfficeConverter::Convert(const std::string& source, TOfficeModule module, const std::string& password,
                                      const TJobWaiter& waiter)
{
    const fs::path folder(m_folder);
    const fs::path out = folder / "out";
    const fs::path profile = folder / "profile";
    std::error_code error;
    // The result is not tested: on a further conversion the folder exists already, and if it could
    // not be made, no PDF appears and the check at the end reports it.
    fs::create_directory(out, error);
    const std::string input = fs::absolute(source).string();
    // soffice names its output after the source with the last extension replaced, so
    // "report.v2.xlsx" is expected as "report.v2.pdf". The script is given this same path, which
    // lets both routes share one check.
    const fs::path target = out / (fs::path(input).stem().string() + ".pdf");

    std::vector<std::string> arguments;
    if (password.empty()) {
        arguments = {m_settings.Program, "-env:UserInstallation=" + FileUrl(profile.string()), "--headless", "--invisible",
                     "--nologo", "--norestore", "--nolockcheck", "--nodefault", "--convert-to", "pdf",
                     "--outdir", out.string(), input};
    } else {
        const fs::path script = folder / "convert.py";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before Python starts.
        std::ofstream(script) << kPasswordScript;
        // The password is left out of the arguments, as other processes can list those. The pipe
        // name is new for each run, so parallel conversions do not reach each other's office.
        arguments = {"/usr/bin/python3", script.string(), m_settings.Program, FileUrl(profile.string()),
                     "vlpt-" + NewGuidText(), input, target.string(),
                     module == TOfficeModule::Calc ? "calc_pdf_Export" : "writer_pdf_Export"};
    }

    TConverterProcess process(arguments, folder / "converter.log", password);
    const auto deadline = std::chrono::steady_clock::now() + m_settings.Timeout;
    const auto ended = [&process] { return process.Ended(); };
    // Without a waiter the calling thread sleeps between checks. If a waiter throws, the
    // destructor of `process` still kills the group.
    const TJobWaitEnd end = waiter ? waiter(ended, deadline) : PollingWait(ended, deadline);
    // Done however the wait ended: it collects the exit status and stops leftover helpers before
    // the output is examined.
    const int status = process.Kill();
    if (end == TJobWaitEnd::TimedOut)
        throw EOfficeFailed("LibreOffice did not finish the conversion within " + std::to_string(m_settings.Timeout.count())
                            + " seconds and was stopped");
    if (end == TJobWaitEnd::Abandoned)
        throw EOfficeFailed("the conversion was stopped: the page has gone");

    // Success is judged by a PDF with content, not by the exit status, so a non-zero status with a
    // finished file is accepted.
    if (fs::is_regular_file(target, error) && fs::file_size(target, error) > 0)
        return target.string();
    // soffice can end with status 0 and say nothing when it cannot open a file. With a password
    // this case is left out, because the script prints its own message.
    if (password.empty() && status == 0 && LastLine(folder / "converter.log").empty())
        throw EOfficeFailed("LibreOffice could not open the document (it may need a password)");
    std::string reason = LastLine(folder / "converter.log");
    if (reason.empty())
        reason = "LibreOffice converted nothing (exit status " + std::to_string(status) + ")";
    throw EOfficeFailed(reason);
}

} // namespace vlpt
