// A private test environment: scripts/testenv.sh in a folder of its own, its cupsd under the test's control.
#include "support/PrivateTestEnv.h"

#include "support/Process.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace vlpt::test {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kScriptTimeout(120);
const std::string kScript = VLPT_SOURCE_DIR "/scripts/testenv.sh";

fs::path MakeFolder()
{
    // Short: the socket path inside must fit a sockaddr_un.
    char pattern[] = "/tmp/vlpt-cupsd-XXXXXX";
    if (!mkdtemp(pattern))
        throw ETestEnv("mkdtemp failed");
    return pattern;
}

pid_t ReadPid(const fs::path& file)
{
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        throw ETestEnv("no process id in " + file.string());
    return static_cast<pid_t>(pid);
}

// Alive and not a zombie.
bool Alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Quotes a path for sh.
std::string Quoted(const fs::path& path)
{
    std::string quoted = "'";
    for (char c : path.string())
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

TPrivateTestEnv::TPrivateTestEnv()
    : m_dir(MakeFolder())
    , m_env(m_dir)
{
    try {
        const TProcessResult started = RunProcess({kScript, "start", m_dir.string()}, {}, kScriptTimeout);
        if (!started.Exit.Succeeded())
            throw ETestEnv("private test environment: " + started.Errors);
        m_env.Control("ping");
        m_cupsd = ReadPid(m_dir / "run" / "cupsd.pid");
        // State written as it changes, not up to a minute later: a killed cupsd keeps its queues.
        std::ofstream(m_dir / "cups" / "etc" / "cupsd.conf", std::ios::app) << "DirtyCleanInterval 0\n";
        EndCupsd(SIGTERM);
        StartCupsd();
    } catch (...) {
        Remove();
        throw;
    }
}

TPrivateTestEnv::~TPrivateTestEnv()
{
    Remove();
}

void TPrivateTestEnv::Remove() noexcept
{
    // A stopped cupsd would not see the script's SIGTERM.
    if (m_cupsd > 0 && Alive(m_cupsd))
        ::kill(m_cupsd, SIGCONT);
    try {
        const TProcessResult stopped = RunProcess({kScript, "stop", m_dir.string()}, {}, kScriptTimeout);
        if (!stopped.Exit.Succeeded())
            ADD_FAILURE() << "stopping the private test environment: " << stopped.Errors;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "stopping the private test environment: " << error.what();
    }
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

void TPrivateTestEnv::SignalCupsd(int signal) const
{
    if (::kill(m_cupsd, signal) != 0)
        throw ETestEnv("kill cupsd: " + std::string(std::strerror(errno)));
}

void TPrivateTestEnv::EndCupsd(int signal)
{
    SignalCupsd(signal);
    if (signal != SIGKILL)
        ::kill(m_cupsd, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (Alive(m_cupsd)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw ETestEnv("cupsd " + std::to_string(m_cupsd) + " did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void TPrivateTestEnv::StartCupsd()
{
    // As scripts/testenv.sh starts it: detached, with the same configuration and no session bus.
    const fs::path cups = m_dir / "cups";
    const std::string command = "setsid env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "
                                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + Quoted(cups / "no-dbus") + " "
        + Quoted(cups / "bin" / "cupsd") + " -f -c " + Quoted(cups / "etc" / "cupsd.conf") + " -s "
        + Quoted(cups / "etc" / "cups-files.conf") + " </dev/null >>" + Quoted(cups / "log" / "cupsd.out")
        + " 2>&1 & echo $! >" + Quoted(m_dir / "run" / "cupsd.pid");
    const TProcessResult launched = RunProcess({"sh", "-c", command}, {}, kScriptTimeout);
    if (!launched.Exit.Succeeded())
        throw ETestEnv("starting cupsd: " + launched.Errors);
    m_cupsd = ReadPid(m_dir / "run" / "cupsd.pid");

    TProcessOptions options;
    options.Environment = {"CUPS_SERVER=" + m_env.CupsSocket().string(), "HOME=" + (m_dir / "home").string()};
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    for (;;) {
        const TProcessResult answer = RunProcess({"lpstat", "-r"}, {}, kScriptTimeout, options);
        if (answer.Output.rfind("scheduler is running", 0) == 0)
            return;
        if (std::chrono::steady_clock::now() >= deadline || !Alive(m_cupsd))
            throw ETestEnv("cupsd did not come up again: " + answer.Output + answer.Errors);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<fs::path> TPrivateTestEnv::IncomingDocuments() const
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_dir / "cups" / "spool", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })
            && entry.is_regular_file(error))
            files.push_back(entry.path());
    }
    return files;
}

TScopedCupsServer::TScopedCupsServer(const fs::path& socket)
{
    if (const char* old = std::getenv("CUPS_SERVER")) {
        m_had = true;
        m_old = old;
    }
    setenv("CUPS_SERVER", socket.c_str(), 1);
}

TScopedCupsServer::~TScopedCupsServer()
{
    if (m_had)
        setenv("CUPS_SERVER", m_old.c_str(), 1);
    else
        unsetenv("CUPS_SERVER");
}

} // namespace vlpt::test
