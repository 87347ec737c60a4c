// posix_spawn-based child processes with poll-driven pipes.
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace vlpt::test {

namespace {

using TClock = std::chrono::steady_clock;

std::string ErrnoText(std::string_view what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Both ends close on exec: the child gets its copies through dup2 only.
std::array<int, 2> MakePipe()
{
    std::array<int, 2> fds{-1, -1};
    if (pipe2(fds.data(), O_CLOEXEC) != 0)
        throw EProcess(ErrnoText("pipe2", errno));
    return fds;
}

void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::vector<std::string> BuildEnvironment(const TProcessOptions& options)
{
    auto replaced = [&options](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        for (const std::string& unset : options.Unset)
            if (name == unset)
                return true;
        for (const std::string& added : options.Environment)
            if (name == std::string_view(added).substr(0, added.find('=')))
                return true;
        return false;
    };
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!replaced(*entry))
            result.emplace_back(*entry);
    for (const std::string& added : options.Environment)
        result.push_back(added);
    return result;
}

std::string FindEnvironment(const std::vector<std::string>& environment, std::string_view name)
{
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return {};
}

// The executable a name stands for: itself when it holds a '/', else the first match on PATH.
std::string ResolveProgram(const std::string& name, const std::string& path)
{
    auto executable = [](const std::string& candidate) {
        struct stat info {};
        return stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               access(candidate.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return executable(name) ? name : std::string();
    std::string_view rest = path.empty() ? std::string_view("/usr/bin:/bin") : path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (executable(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

// write() with SIGPIPE held back, so a child that closed its input gives EPIPE, not a signal.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t written = write(fd, data, size);
    int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        timespec zero{};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// Reads what a non-blocking pipe holds; closes it at end of file.
void Drain(int& fd, std::string& into)
{
    std::array<char, 65536> buffer{};
    while (fd >= 0) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            CloseFd(fd);
        } else if (errno != EINTR) {
            if (errno != EAGAIN)
                CloseFd(fd);
            return;
        }
    }
}

std::chrono::milliseconds Remaining(TClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

constexpr std::chrono::milliseconds kSlice(20);

} // namespace

TProcess::TProcess(std::vector<std::string> argv, TProcessOptions options)
{
    if (argv.empty())
        throw EProcess("no program to run");
    std::vector<std::string> environment = BuildEnvironment(options);
    std::string searchPath = FindEnvironment(environment, "PATH");
    std::string program = ResolveProgram(argv[0], searchPath);
    if (program.empty())
        throw EProcess(argv[0] + ": no such program");
    if (options.OnParentDeath == TParentDeath::Kill) {
        // setpriv sets the parent-death signal and then executes the program in the same
        // process, which posix_spawn alone cannot do.
        std::string setpriv = ResolveProgram("setpriv", searchPath);
        if (!setpriv.empty()) {
            argv.insert(argv.begin(), {setpriv, "--pdeathsig", "KILL", "--", program});
            argv.erase(argv.begin() + 5);
            program = setpriv;
        }
    }

    std::array<int, 2> input = MakePipe();
    std::array<int, 2> output{-1, -1};
    std::array<int, 2> errors{-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&input[0], &input[1], &output[0], &output[1], &errors[0], &errors[1]})
            CloseFd(*fd);
    };
    try {
        output = MakePipe();
        errors = MakePipe();
    } catch (...) {
        closeAll();
        throw;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    if (!options.WorkingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.WorkingDirectory.c_str());
    // The child starts with default signal handling whatever the test process changed.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);

    int error = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, args.data(),
                            env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        closeAll();
        m_pid = -1;
        throw EProcess(ErrnoText(program, error));
    }
    CloseFd(input[0]);
    CloseFd(output[1]);
    CloseFd(errors[1]);
    m_input = std::exchange(input[1], -1);
    m_stdout = std::exchange(output[0], -1);
    m_stderr = std::exchange(errors[0], -1);
    SetNonBlocking(m_input);
    SetNonBlocking(m_stdout);
    SetNonBlocking(m_stderr);
}

TProcess::~TProcess()
{
    if (m_pid > 0 && !m_exit) {
        kill(m_pid, SIGKILL);
        Reap(true);
    }
    CloseFd(m_input);
    CloseFd(m_stdout);
    CloseFd(m_stderr);
}

void TProcess::Write(std::string_view data, std::chrono::milliseconds timeout)
{
    auto deadline = TClock::now() + timeout;
    while (!data.empty()) {
        if (m_input < 0)
            throw EProcess("standard input is closed");
        std::array<pollfd, 3> fds{{{m_input, POLLOUT, 0}, {m_stdout, POLLIN, 0},
                                   {m_stderr, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), static_cast<int>(kSlice.count())) < 0 && errno != EINTR)
            throw EProcess(ErrnoText("poll", errno));
        Drain(m_stdout, m_output);
        Drain(m_stderr, m_errors);
        ssize_t written = WriteWithoutSigpipe(m_input, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
            int error = errno;
            CloseFd(m_input);
            throw EProcess(error == EPIPE ? std::string("the child closed its standard input")
                                          : ErrnoText("write", error));
        }
        if (!data.empty() && TClock::now() >= deadline)
            throw EProcess("the child did not read its standard input in time");
    }
}

void TProcess::CloseInput()
{
    CloseFd(m_input);
}

void TProcess::Pump(std::chrono::milliseconds slice)
{
    std::array<pollfd, 2> fds{{{m_stdout, POLLIN, 0}, {m_stderr, POLLIN, 0}}};
    // Closed pipes have fd -1, which poll ignores; with neither open it just waits the slice.
    if (poll(fds.data(), fds.size(), static_cast<int>(slice.count())) < 0 && errno != EINTR)
        throw EProcess(ErrnoText("poll", errno));
    Drain(m_stdout, m_output);
    Drain(m_stderr, m_errors);
    Reap(false);
}

void TProcess::Reap(bool block)
{
    if (m_pid <= 0 || m_exit)
        return;
    int status = 0;
    pid_t reaped = 0;
    do
        reaped = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (reaped < 0 && errno == EINTR);
    if (reaped != m_pid)
        return;
    TExitStatus exit;
    if (WIFEXITED(status))
        exit.Code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.Signal = WTERMSIG(status);
    m_exit = exit;
    // What the child wrote before it ended; a grandchild holding the pipes open is not waited for.
    Drain(m_stdout, m_output);
    Drain(m_stderr, m_errors);
}

bool TProcess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& ready,
    std::chrono::milliseconds timeout)
{
    auto deadline = TClock::now() + timeout;
    while (true) {
        if (ready(m_output, m_errors))
            return true;
        if (m_exit || TClock::now() >= deadline)
            return false;
        Pump(std::min(kSlice, Remaining(deadline)));
    }
}

std::optional<TExitStatus> TProcess::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = TClock::now() + timeout;
    while (!m_exit) {
        if (TClock::now() >= deadline)
            return std::nullopt;
        Pump(std::min(kSlice, Remaining(deadline)));
    }
    return m_exit;
}

void TProcess::Signal(int signal)
{
    if (Running())
        kill(m_pid, signal);
}

TExitStatus TProcess::Stop(std::chrono::milliseconds grace)
{
    Signal(SIGTERM);
    if (auto exit = Wait(grace))
        return *exit;
    kill(m_pid, SIGKILL);
    Reap(true);
    return *m_exit;
}

bool TProcess::Running()
{
    Reap(false);
    return !m_exit;
}

TProcessResult RunProcess(std::vector<std::string> argv, std::string_view input,
                          std::chrono::milliseconds timeout, TProcessOptions options)
{
    std::string name = argv.empty() ? std::string() : argv[0];
    auto deadline = TClock::now() + timeout;
    TProcess process(std::move(argv), std::move(options));
    if (!input.empty())
        process.Write(input, timeout);
    process.CloseInput();
    std::optional<TExitStatus> exit = process.Wait(Remaining(deadline));
    if (!exit) {
        process.Stop(std::chrono::milliseconds(0));
        throw EProcess(name + " did not end within " + std::to_string(timeout.count()) + " ms");
    }
    return {*exit, process.Output(), process.Errors()};
}

} // namespace vlpt::test
