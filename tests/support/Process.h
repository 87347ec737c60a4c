// Child processes for tests: spawn, feed standard input, collect output, wait with a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt::test {

class EProcess : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TParentDeath { Kill, Ignore };

struct TProcessOptions {
    // "NAME=value" entries replacing or adding to the inherited environment.
    std::vector<std::string> Environment;
    // Names removed from the inherited environment.
    std::vector<std::string> Unset;
    // Empty: the caller's working directory.
    std::string WorkingDirectory;
    // Kill: the child gets SIGKILL when the thread that started it ends, so a crashed or killed
    // test leaves nothing running. Start such a child from the test's own thread.
    TParentDeath OnParentDeath = TParentDeath::Kill;
};

struct TExitStatus {
    int Code = -1;   // the exit code, -1 when a signal ended the process
    int Signal = 0;  // the signal that ended it, 0 when it exited

    bool Succeeded() const { return Code == 0; }
};

// One child process with pipes on its standard input, output and error.
// One thread only. The destructor kills (SIGKILL) and reaps a child that is still running.
class TProcess {
public:
    // Starts argv[0], searched on PATH when it holds no '/'. Throws EProcess when it cannot start.
    explicit TProcess(std::vector<std::string> argv, TProcessOptions options = {});
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // Writes all of `data` to the child's standard input, collecting its output meanwhile.
    // Throws EProcess when the child closed its input or the timeout ends first.
    void Write(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Closes the child's standard input (it reads end of file).
    void CloseInput();

    // Collects output until `ready(stdout, stderr)` holds; false when the child ended or the
    // timeout passed first.
    bool WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& ready,
                       std::chrono::milliseconds timeout);
    // Waits for the child to end, collecting its output; nullopt when the timeout passed first
    // (the child keeps running).
    std::optional<TExitStatus> Wait(std::chrono::milliseconds timeout);
    // Sends a signal to a running child.
    void Signal(int signal);
    // Ends the child: SIGTERM, then SIGKILL after `grace`; returns how it ended.
    TExitStatus Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    bool Running();
    const std::string& Output() const { return m_output; }
    const std::string& Errors() const { return m_errors; }

private:
    // Reads what is available and reaps the child if it ended, waiting up to `slice` for events.
    void Pump(std::chrono::milliseconds slice);
    void Reap(bool block);

    pid_t m_pid = -1;
    int m_input = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_output;
    std::string m_errors;
    std::optional<TExitStatus> m_exit;
};

struct TProcessResult {
    TExitStatus Exit;
    std::string Output;
    std::string Errors;
};

// Runs a command to its end with `input` on its standard input. Throws EProcess when it cannot
// start or does not end within the timeout (it is killed then).
TProcessResult RunProcess(std::vector<std::string> argv, std::string_view input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          TProcessOptions options = {});

} // namespace vlpt::test
