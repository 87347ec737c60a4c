// Child processes through posix_spawn with pipes for input and output.
#include "server/ChildProcess.h"

#include "shell/Owned.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

// Runs a program to its end through posix_spawnp. RunProcess makes a socket pair for the input and
// a pipe for the output, and the file actions map their child ends onto the standard descriptors.
// After the spawn the parent closes its copies of those ends, sends the input, closes its sending
// end so that the child sees end of file, and reads the output until it ends. Only then does it
// call waitpid: waiting first could hang on a child blocked by a full output pipe.
extern char** environ;

namespace vlpt {

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// A pipe, or a socket pair where writing must not raise SIGPIPE when the reader has gone.
enum class TChannel { Pipe, Socket };

class TPipe {
public:
    // Both ends are close-on-exec, so the child keeps just the duplicates that dup2 makes;
    // otherwise it would hold the sending end of its own input and never see end of file. On
    // failure both members stay unset, which Valid() reports.
    explicit TPipe(TChannel channel)
    {
        std::array<int, 2> ends{-1, -1};
        const int made = channel == TChannel::Pipe ? ::pipe2(ends.data(), O_CLOEXEC)
                                                   : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
        if (made == 0) {
            m_read = TFileDescriptor(ends[0]);
            m_write = TFileDescriptor(ends[1]);
        }
    }
    bool Valid() const { return m_read.Valid(); }
    int Read() const { return m_read.Get(); }
    int Write() const { return m_write.Get(); }
    void CloseRead() { m_read.Close(); }
    void CloseWrite() { m_write.Close(); }

private:
    // Declared in this order so that the read end closes first.
    TFileDescriptor m_write;
    TFileDescriptor m_read;
};

class TFileActions {
public:
    TFileActions() { m_valid = ::posix_spawn_file_actions_init(&m_actions) == 0; }
    ~TFileActions()
    {
        if (m_valid)
            ::posix_spawn_file_actions_destroy(&m_actions);
    }
    // A copy would destroy the same actions twice.
    TFileActions(const TFileActions&) = delete;
    TFileActions& operator=(const TFileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &m_actions; }
    bool Valid() const { return m_valid; }

private:
    posix_spawn_file_actions_t m_actions{};
    bool m_valid = false;
};

} // namespace

TProcessResult RunProcess(const std::vector<std::string>& arguments, const std::string& input, TProcessStreams streams)
{
    TProcessResult result;
    // Exactly 65536 bytes of input pass; 65537 are refused before anything is started.
    if (arguments.empty() || input.size() > kMaxInput) {
        result.Output = "invalid process arguments";
        return result;
    }
    TPipe inputPipe(TChannel::Socket);
    TPipe outputPipe(TChannel::Pipe);
    TFileActions actions;
    if (!inputPipe.Valid() || !outputPipe.Valid() || !actions.Valid()) {
        result.Output = std::strerror(errno);
        return result;
    }
    // With Inherited no actions are added: both channels vanish from the child at exec, and the
    // read loop below ends with an empty Output.
    if (streams == TProcessStreams::Captured) {
        posix_spawn_file_actions_adddup2(actions.Get(), inputPipe.Read(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(actions.Get(), outputPipe.Write(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.Get(), outputPipe.Write(), STDERR_FILENO);
    }

    // The pointers borrow from `arguments`, which outlives the spawn; the list must end with a
    // null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], actions.Get(), nullptr, argv.data(), environ);
    inputPipe.CloseRead();
    // While the parent held this write end, the read loop below would never reach end of file.
    outputPipe.CloseWrite();
    // posix_spawnp returns its error number, so the text comes from `spawned` and not from errno.
    if (spawned != 0) {
        result.Output = std::string(arguments[0]) + ": " + std::strerror(spawned);
        return result;
    }

    // The input fits in the socket's buffer, so writing it all before reading cannot block for
    // good; a child that does not read it gives an error here, not a signal.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t count = ::send(inputPipe.Write(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        // A child that stops reading is no failure here: its output and exit status are still
        // collected.
        if (count <= 0)
            break;
        written += static_cast<std::size_t>(count);
    }
    inputPipe.CloseWrite();

    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(outputPipe.Read(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        result.Output.append(buffer.data(), static_cast<std::size_t>(count));
    }

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    // A child ended by a signal leaves ExitCode empty, so Succeeded() is false.
    if (WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    return result;
}

} // namespace vlpt
