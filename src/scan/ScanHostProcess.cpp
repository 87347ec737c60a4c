// The scanner program's process.
#include "scan/ScanHostProcess.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn as it is, so the program runs with the service's environment.
extern char** environ;

namespace vlpt {

namespace {

// Must equal the constant of the same name in ScanHost.cpp, where the program picks the channel
// up.
constexpr int kChannelDescriptor = 3;

TFileDescriptor StartProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments, pid_t& pid)
{
    int ends[2];
    // Close-on-exec keeps both ends out of other programs the service starts; the copy made by
    // dup2 below does not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("cannot start the scanner program: ") + std::strerror(errno));
    TFileDescriptor ours(ends[0]);
    // Closes when this function returns, leaving the program as the holder of its end; otherwise
    // the service would not read the end of the stream when the program dies.
    TFileDescriptor theirs(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // Has to precede the closefrom below, which closes the original of this descriptor when its
    // number is above 3.
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kChannelDescriptor);
    // Nothing else of the service's reaches the backends.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChannelDescriptor + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked signal stays blocked and an ignored one stays ignored across exec, so the program
    // is given an empty mask and default actions.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group named by the child's own pid, which is what lets Kill signal
    // -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // Taken only once argv is complete, since a later insertion could move the strings and leave
    // these pointers dangling.
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        pid = -1;
        throw std::runtime_error(program.string() + ": " + std::strerror(error));
    }
    return ours;
}

} // namespace

// StartProcess writes m_pid while m_channel is being initialised, so m_pid must stay declared
// before m_channel; in the other order its -1 initialiser would wipe out the pid.
TScanHostProcess::TScanHostProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    : m_channel(StartProcess(program, arguments, m_pid))
{
}

TScanHostProcess::~TScanHostProcess()
{
    End(std::chrono::milliseconds(0));
}

void TScanHostProcess::Kill()
{
    // Unreaped, the leader's id still names its group.
    if (m_pid > 0)
        ::kill(-m_pid, SIGKILL);
}

void TScanHostProcess::End(std::chrono::milliseconds grace)
{
    if (m_pid <= 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        // Any error other than EINTR means there is no such child left to wait for, so waiting on
        // would never end.
        if (ended == m_pid || (ended < 0 && errno != EINTR))
            break;
        if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
            Kill();
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the run started in its group goes with it.
    ::kill(-m_pid, SIGKILL);
    // Once reaped, the id may be given to another process; -1 turns later calls of Kill and End
    // into no-ops.
    m_pid = -1;
}

} // namespace vlpt
