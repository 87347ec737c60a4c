// The real program, headless, for the benchmarks that print through it: a throwaway home with
// localhost:8443 allowed, its job messages and their statuses, the raw queue's captures, and the
// helpers their anchors share (a command's time, a median, a process's memory).
#pragma once

#include "TestWebSocketClient.h"

#include "jobs/JobTestSupport.h"
#include "jobs/JobMessages.h"
#include "server/Certificate.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/TempFolder.h"
#include "support/TestAuthority.h"
#include "support/TestEnv.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlpt::test {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// VLPT_EXECUTABLE wins when set. Otherwise the path is taken from the running benchmark's own
// binary, two folders up: build/bench/X gives build/vellumport.
inline fs::path Executable()
{
    if (const char* path = std::getenv("VLPT_EXECUTABLE"))
        return path;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vellumport";
}

inline std::string FileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A /proc/<pid>/status value in KiB ("VmRSS", "VmHWM").
inline long StatusKiB(pid_t pid, const std::string& name)
{
    // A line such as "VmRSS:   20480 kB" gives 20480: stol skips the blanks after the colon and
    // stops before the unit.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    // Reached when the process is gone or its status lacks the field.
    return -1;
}

// Starts the peak (VmHWM) anew from the present resident size.
inline void ResetPeak(pid_t pid)
{
    // The temporary stream closes at the end of the statement, so the kernel has the request
    // before a job is sent.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Takes a copy, so the caller's order stays. Needs at least one value; three give index 1, the
// middle, and an even count gives the upper of the two middle ones.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- the service

// The program in a throwaway home with localhost:8443 allowed; stopped at the end.
class TService {
public:
    TService()
    {
        for (const char* folder : {"home", "appdata", "install", "tmp", "root/usr/local/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_root / folder);
        // A script that grants nothing: 126 is the status pkexec gives when its dialog is
        // dismissed, so no run waits for a password.
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_root / "pkexec", fs::perms::owner_all);
        m_options.Environment = {"HOME=" + (m_root / "home").string(), "LOCALAPPDATA=" + (m_root / "appdata").string(),
                                 "TMPDIR=" + (m_root / "tmp").string(), "VLPT_INSTALL_DIR=" + (m_root / "install").string(),
                                 "VLPT_SYSTEM_ROOT=" + (m_root / "root").string(), "VLPT_PKEXEC=" + (m_root / "pkexec").string()};
        for (const std::string& setting : TTestEnv::Running().ChildEnvironment())
            m_options.Environment.push_back(setting);
        // Removed so that the caller's own desktop session and data folders do not reach the
        // child.
        m_options.Unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        m_options.OnParentDeath = TParentDeath::Ignore;
        m_dataFolder = m_root / "appdata" / ".arbolake" / "vlpt";
        // Chosen before the configuring run, which is the only one given the port; the headless
        // start below has no port argument.
        m_port = FreePort();
        const TProcessResult configured = RunProcess({Executable().string(), "--Port=" + std::to_string(m_port)}, {},
                                                     std::chrono::seconds(120), m_options);
        if (!configured.Exit.Succeeded())
            throw std::runtime_error("The service could not be configured: " + configured.Errors);
        // Written between the configuring run and the headless start, so the list is complete on
        // disk when the service comes up.
        std::ofstream(m_dataFolder / "allow_list", std::ios::binary) << "localhost:8443\r\n";
        m_process = std::make_unique<TProcess>(std::vector<std::string>{Executable().string(), "--headless"}, m_options);
        // 600 tries with 100 ms between them: at least a minute before giving up.
        for (int wait = 0; wait < 600; ++wait) {
            // The file is tested first because Connects() reads the authority from it.
            if (fs::exists(m_dataFolder / "vlpt_ca.cer") && Connects())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("The service did not start listening");
    }
    ~TService()
    {
        m_process->Stop();
    }

    pid_t Pid() const { return m_process->Pid(); }
    const fs::path& Root() const { return m_root; }

    // A page's connection, its greeting read.
    std::unique_ptr<TTestWebSocketClient> Page() const
    {
        auto page = std::make_unique<TTestWebSocketClient>(m_port, Authority());
        // 101 is HTTP's Switching Protocols, the answer to an accepted WebSocket upgrade. The
        // origin is the one in the allow list.
        if (page->Open("https://localhost:8443") != 101)
            throw std::runtime_error("The service refused the page");
        // Taken off the connection here so that the first text PrintOne reads belongs to its job.
        page->ReadText();
        return page;
    }

private:
    // Any exception, from reading the certificate or from connecting, means not ready yet, and the
    // constructor's loop tries again.
    bool Connects() const
    {
        try {
            TTestWebSocketClient probe(m_port, Authority());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    TCertificate Authority() const { return CertificateFromPem(FileBytes(m_dataFolder / "vlpt_ca.cer")); }

    // Declared first: m_root is initialised from it, and as members are destroyed in reverse order
    // the folder outlives m_process.
    TTempFolder m_temp{"bench"};
    fs::path m_root = m_temp.Path();
    fs::path m_dataFolder;
    TProcessOptions m_options;
    std::uint16_t m_port = 0;
    std::unique_ptr<TProcess> m_process;
};

// Started by the first call and shared by all later ones, until the program exits. The benchmarks
// call it before their timed part, so the start is not measured.
inline TService& Service()
{
    static TService service;
    return service;
}

struct TJobRun {
    double Seconds = 0; // from the job message to the job's last status
    std::uint32_t JobId = 0;
    std::string Error;
};

// One file group job of one file on the raw capture queue, read to its done message.
inline TJobRun PrintOne(const std::string& name, const std::string& bytes, const std::string& descriptor)
{
    // Counts across all benchmarks of the run, so each job gets its own eight-character id:
    // BNC00001, BNC00002 and so on.
    static int jobs = 0;
    char id[16];
    std::snprintf(id, sizeof id, "BNC%05d", ++jobs);
    const std::string message = JobMessage(
        Container(Zip({{"metadata.json", "[" + descriptor + "]"}, {name, bytes}}), R"({"type":1,"name":"vlpt-raw"})"), id);
    // The message is packed and the connection opened before the clock starts, so neither counts
    // in Seconds.
    auto page = Service().Page();
    TJobRun run;
    const auto start = TClock::now();
    // Without any status the run lasts 0 seconds.
    auto last = start;
    page->SendBinary(message);
    while (true) {
        const std::string text = page->ReadText();
        const TJson reply = TJson::parse(text);
        // The whole reply is kept as the error; callers take an empty Error as success.
        if (reply["type"] == "error") {
            run.Error = text;
            break;
        }
        const TJson& data = reply["data"];
        if (data.contains("result") && data["result"] == "ClientPrintJob done")
            break;
        // Only statuses move the end time. With statuses at 0.4 s and 1.9 s and the done message
        // at 2.0 s, Seconds is 1.9.
        if (data.contains("state")) {
            last = TClock::now();
            run.JobId = data["id"].get<std::uint32_t>();
        }
    }
    run.Seconds = std::chrono::duration<double>(last - start).count();
    return run;
}

// Wall time including the command's own start. A failing command throws, so its time never enters
// a median.
inline double TimeCommand(const std::vector<std::string>& argv)
{
    const auto start = TClock::now();
    const TProcessResult result = RunProcess(argv, {}, std::chrono::minutes(10));
    if (!result.Exit.Succeeded())
        throw std::runtime_error(argv.front() + " failed: " + result.Errors);
    return std::chrono::duration<double>(TClock::now() - start).count();
}

// pdfinfo's page count of a job's capture on the raw queue.
inline int CapturedPages(std::uint32_t jobId)
{
    const TCapture capture = TTestEnv::Running().WaitForJobCapture("vlpt-raw", static_cast<int>(jobId), std::chrono::minutes(5));
    const std::string info = RunProcess({"pdfinfo", capture.File.string()}).Output;
    const std::size_t found = info.find("Pages:");
    // Skips the six characters of "Pages:"; atoi passes over the blanks, so "Pages:   200" gives
    // 200. Without that line the result is -1, which matches no expected count.
    return found == std::string::npos ? -1 : std::atoi(info.c_str() + found + 6);
}

} // namespace vlpt::test
