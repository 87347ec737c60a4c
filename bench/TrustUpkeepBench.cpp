// The trust upkeep's cost: reading one database's presence with 10 Firefox profiles (against a bare
// `certutil -L` and the full inventory), and the program's start-up to its first answered ping
// with 10 profiles that need the authority, against the same start with none, side by side.
#include "TestWebSocketClient.h"
#include "server/ChildProcess.h"
#include "server/NssDatabases.h"
#include "support/TestAuthority.h"
#include "shell/FileWriting.h"
#include "support/Process.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the divisor that turns a pass over the whole set into a per-database time.
constexpr int kProfiles = 10;
// Starts of each machine. An odd count gives Median a true middle value: with 11 it picks index 5,
// the sixth smallest.
constexpr int kStarts = 11;

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, so the
// number is free for the program to bind but nothing reserves it in between.
std::uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::tcp::v4(), 0});
    return acceptor.local_endpoint().port();
}

// Sorts its own copy, so the caller's vector keeps its order. The vector must not be empty; with
// an even count the upper of the two middle values is returned.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The empty password lets later certutil calls open the database without stopping at a prompt. A
// failure throws, since timings against a missing database would mean nothing.
void MakeDatabase(const fs::path& folder)
{
    fs::create_directories(folder);
    if (!vlpt::RunProcess({"certutil", "-N", "-d", "sql:" + folder.string(), "--empty-password"}).Succeeded())
        throw std::runtime_error("certutil -N failed in " + folder.string());
}

// kProfiles Firefox profiles listed in `home`'s classic profiles.ini.
std::vector<fs::path> MakeProfiles(const fs::path& home)
{
    const fs::path root = home / ".mozilla/firefox";
    std::vector<fs::path> profiles;
    fs::create_directories(root);
    std::ofstream list(root / "profiles.ini");
    for (int index = 0; index < kProfiles; ++index) {
        const std::string name = "p" + std::to_string(index) + ".default";
        MakeDatabase(root / name);
        // IsRelative=1 makes Path relative to the folder of profiles.ini, so "p0.default" resolves
        // to .mozilla/firefox/p0.default. The list is sure to be on disk only once the stream
        // closes on return.
        list << "[Profile" << index << "]\nName=" << name << "\nIsRelative=1\nPath=" << name << "\n\n";
        profiles.push_back(root / name);
    }
    return profiles;
}

// A machine of its own for one run of the program: home, data, install folder, system root.
class TMachine {
public:
    TMachine()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vlpt-trust-bench-XXXXXX";
        m_root = mkdtemp(pattern);
        for (const char* folder : {"home", "appdata", "install", "tmp", "root/usr/local/share/ca-certificates",
                                   "root/usr/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_root / folder);
        // A substitute for pkexec that fails at once, without a prompt. The temporary stream
        // closes at the end of this statement, so the script is complete before it is made
        // executable.
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_root / "pkexec", fs::perms::owner_all);
        m_options.Environment = {"HOME=" + (m_root / "home").string(), "LOCALAPPDATA=" + (m_root / "appdata").string(),
                                 "TMPDIR=" + (m_root / "tmp").string(), "VLPT_INSTALL_DIR=" + (m_root / "install").string(),
                                 "VLPT_SYSTEM_ROOT=" + (m_root / "root").string(),
                                 "VLPT_PKEXEC=" + (m_root / "pkexec").string()};
        // Values inherited from the caller's session would otherwise reach the program; the XDG
        // folders, for one, take precedence over the defaults under HOME.
        m_options.Unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                           "VLPT_VAULT_PASSWORD"};
        // Chosen before the first start, which receives it as --Port. Later starts pass no port,
        // yet StartToFirstPing connects to this one, so the setting has to survive from the first
        // run.
        m_port = FreePort();
        // The first start: the vault, the authority, Chromium's database.
        const auto configured = vlpt::test::RunProcess({VLPT_EXECUTABLE, "--Port=" + std::to_string(m_port)}, {},
                                                       std::chrono::seconds(120), m_options);
        if (configured.Exit.Code != 0)
            throw std::runtime_error("the first start failed: " + configured.Errors);
        // Written after the first start because a stream creates no missing folders. The entry is
        // the host and port of the origin that StartToFirstPing opens its page with.
        std::ofstream(m_root / "appdata/.arbolake/vlpt/allow_list", std::ios::binary) << "localhost:8443\r\n";
        m_authority = ReadAuthority(m_root / "appdata/.arbolake/vlpt/vlpt_ca.cer");
    }
    ~TMachine() { fs::remove_all(m_root); }

    fs::path Home() const { return m_root / "home"; }
    const vlpt::TCertificate& Authority() const { return m_authority; }

    // Seconds from the program's start to its first answered ping.
    double StartToFirstPing()
    {
        // Taken before the process is created, so launching it counts towards the result.
        const Clock::time_point start = Clock::now();
        vlpt::test::TProcess program({VLPT_EXECUTABLE, "--headless"}, m_options);
        for (;;) {
            // Stands outside the try block, so this exception leaves the function instead of being
            // caught below and retried. The limit is checked between attempts and does not
            // interrupt one in progress.
            if (Clock::now() - start > std::chrono::seconds(60))
                throw std::runtime_error("the program did not answer");
            try {
                vlpt::test::TTestWebSocketClient page(m_port, m_authority);
                // 101 is HTTP's "Switching Protocols", the sign of an accepted WebSocket. Any
                // other status leads to another attempt with the same process and the same start
                // time.
                if (page.Open("https://localhost:8443") != 101)
                    continue;
                // One message arrives before the ping is sent; it is read and dropped so that the
                // next ReadText gets the answer.
                page.ReadText();
                page.SendText(R"({"id":"1","type":"ping"})");
                page.ReadText();
                // Fixed before the close and the two-second wait, so neither is measured.
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                page.Close();
                // Ended only once the upkeep's work is done, so the next start finds a quiet machine.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                program.Stop();
                return seconds;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

private:
    static vlpt::TCertificate ReadAuthority(const fs::path& file) { return vlpt::test::CertificateFromPem(vlpt::ReadWholeFile(file)); }

    fs::path m_root;
    vlpt::test::TProcessOptions m_options;
    std::uint16_t m_port = 0;
    vlpt::TCertificate m_authority;
};

// Returns the first nickname that contains the marker, or an empty string when none does.
std::string NicknameOf(const fs::path& database)
{
    for (const auto& listed : vlpt::TNssDatabases::List(database)) {
        if (listed.Nickname.find(" Local CA ") != std::string::npos)
            return listed.Nickname;
    }
    return {};
}

void BM_PresenceCheckTenProfiles(benchmark::State& state)
{
    TMachine machine;
    const std::vector<fs::path> profiles = MakeProfiles(machine.Home());
    // The nickname the program gives the authority, as it wrote it into Chromium's database.
    const std::string nickname = NicknameOf(machine.Home() / ".local/share/pki/nssdb");
    for (const fs::path& profile : profiles)
        vlpt::RunProcess({"certutil", "-A", "-d", "sql:" + profile.string(), "-n", nickname, "-t", "C,,"},
                         machine.Authority().CertificatePem());
    double ours = 0;
    double bare = 0;
    double inventory = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (const fs::path& profile : profiles) {
            // A miss throws, so the time of a failed lookup never passes for that of a successful
            // one.
            if (!vlpt::TNssDatabases::HoldsAuthority(profile, machine.Authority(), nickname))
                throw std::runtime_error("presence not found in " + profile.string());
        }
        // Milliseconds per database: a pass of 50 ms over 10 profiles gives 5. Each iteration
        // overwrites the three figures, so the counters report the last one.
        ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kProfiles;
        start = Clock::now();
        for (const fs::path& profile : profiles)
            vlpt::RunProcess({"certutil", "-L", "-d", "sql:" + profile.string()});
        bare = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kProfiles;
        start = Clock::now();
        for (const fs::path& profile : profiles)
            vlpt::TNssDatabases::Contains(profile, machine.Authority());
        inventory = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kProfiles;
        // The library expects seconds for the whole pass: 5 ms per database becomes 5 * 10 / 1000
        // = 0.05. The two comparison passes stay out of the reported time.
        state.SetIterationTime(ours * kProfiles / 1000.0);
    }
    state.counters["profiles"] = kProfiles;
    state.counters["presence_ms_per_db"] = ours;
    state.counters["anchor_certutil_L_ms_per_db"] = bare;
    state.counters["inventory_ms_per_db"] = inventory;
    state.counters["presence_ratio"] = ours / bare;
}
BENCHMARK(BM_PresenceCheckTenProfiles)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartUpWithTenProfiles(benchmark::State& state)
{
    TMachine plain;
    TMachine withProfiles;
    std::vector<double> anchor;
    std::vector<double> ours;
    for (auto _ : state) {
        for (int run = 0; run < kStarts; ++run) {
            // New profiles before each start, so every start has all ten to add the authority to.
            fs::remove_all(withProfiles.Home() / ".mozilla");
            MakeProfiles(withProfiles.Home());
            // Side by side, taking turns at going first, so that neither gets the quieter moments alone.
            if (run % 2 == 0) {
                // Runs 0 to 10 put the plain machine first six times and the other five times.
                anchor.push_back(plain.StartToFirstPing());
                ours.push_back(withProfiles.StartToFirstPing());
            } else {
                ours.push_back(withProfiles.StartToFirstPing());
                anchor.push_back(plain.StartToFirstPing());
            }
        }
        state.SetIterationTime(Median(ours));
    }
    state.counters["starts"] = kStarts;
    state.counters["first_ping_s"] = Median(ours);
    state.counters["anchor_first_ping_s"] = Median(anchor);
    state.counters["start_ratio"] = Median(ours) / Median(anchor);
}
// One iteration already holds 22 starts, each followed by a two-second wait, so it takes at least
// 44 seconds.
BENCHMARK(BM_StartUpWithTenProfiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
