// The service as pages meet it: ping round trips on one connection, and streaming a 256 MiB
// binary message, with the service's peak memory. Runs the real program (build/vellumport
// --headless, next to this benchmark's folder, or VLPT_EXECUTABLE) in a throwaway home.
#include "shell/Identity.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <benchmark/benchmark.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPings = 10000;
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr std::size_t kFrameBytes = 1u << 20;

fs::path Executable()
{
    if (const char* path = std::getenv("VLPT_EXECUTABLE"))
        return path;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vellumport";
}

std::uint16_t FreePort()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(tcp::v4(), 0));
    return acceptor.local_endpoint().port();
}

// Peak resident memory of a process in KiB (VmHWM).
long PeakMemoryKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// CPU time a process has used, in seconds (user and system).
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The running service in a home of its own, with localhost:8443 on its allow list.
class TService {
public:
    TService()
    {
        char pattern[] = "/tmp/vlpt-bench-XXXXXX";
        m_root = mkdtemp(pattern);
        for (const char* folder : {"home", "install", "root/usr/local/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_root / folder);
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_root / "pkexec", fs::perms::owner_all);
        m_port = FreePort();
        const vlpt::TIdentity& identity = vlpt::Identity();
        auto lower = [](std::string text) {
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            return text;
        };
        m_dataFolder = m_root / "home/.local/share" / ("." + lower(identity.ShortCompanyName)) / lower(identity.InternalName);
        m_authorityFile = m_dataFolder / (lower(identity.InternalName) + "_ca.cer");

        Run({"--Port=" + std::to_string(m_port)}, true);
        std::ofstream(m_dataFolder / "allow_list", std::ios::binary) << "localhost:8443\r\n";
        m_pid = Run({"--headless"}, false);
        for (int wait = 0; wait < 600; ++wait) {
            if (fs::exists(m_authorityFile) && Accepts())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("The service did not start listening");
    }
    ~TService()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        fs::remove_all(m_root);
    }

    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const fs::path& AuthorityFile() const { return m_authorityFile; }

private:
    pid_t Run(std::vector<std::string> arguments, bool wait)
    {
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "HOME" && name != "LOCALAPPDATA" && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME"
                && name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM")
                environment.push_back(entry);
        }
        environment.push_back("HOME=" + (m_root / "home").string());
        environment.push_back("VLPT_INSTALL_DIR=" + (m_root / "install").string());
        environment.push_back("VLPT_SYSTEM_ROOT=" + (m_root / "root").string());
        environment.push_back("VLPT_PKEXEC=" + (m_root / "pkexec").string());
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string program = Executable().string();
        std::vector<char*> argv{program.data()};
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("Cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        if (wait) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        return pid;
    }

    bool Accepts() const
    {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::make_address("127.0.0.1"), m_port}, error);
        return !error;
    }

    fs::path m_root;
    fs::path m_dataFolder;
    fs::path m_authorityFile;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

TService& Service()
{
    static TService service;
    return service;
}

// A page's connection: TLS verified against the service's authority, WebSocket with its origin.
class TPage {
public:
    TPage()
    {
        std::ifstream file(Service().AuthorityFile());
        std::stringstream pem;
        pem << file.rdbuf();
        m_tls.add_certificate_authority(asio::buffer(pem.str()));
        m_tls.set_verify_mode(ssl::verify_peer);
        SSL_set1_host(m_ws.next_layer().native_handle(), "localhost");
        beast::get_lowest_layer(m_ws).connect({asio::ip::make_address("127.0.0.1"), Service().Port()});
        beast::get_lowest_layer(m_ws).set_option(tcp::no_delay(true));
        m_ws.next_layer().handshake(ssl::stream_base::client);
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::origin, "https://localhost:8443"); }));
        m_ws.read_message_max(0);
        m_ws.handshake("localhost", "/");
        Read(); // the greeting
    }

    void Send(const std::string& text) { m_ws.write(asio::buffer(text)); }
    std::string Read()
    {
        m_buffer.clear();
        m_ws.read(m_buffer);
        return beast::buffers_to_string(m_buffer.data());
    }

    // One binary message written frame by frame, never held whole.
    void SendBinaryInFrames(const std::string& head, std::size_t payloadBytes, const std::string& tail)
    {
        m_ws.binary(true);
        m_ws.auto_fragment(false);
        std::string frame(kFrameBytes, '\x5a');
        m_ws.write_some(false, asio::buffer(head));
        for (std::size_t sent = 0; sent < payloadBytes; sent += kFrameBytes)
            m_ws.write_some(false, asio::buffer(frame.data(), std::min(kFrameBytes, payloadBytes - sent)));
        m_ws.write_some(true, asio::buffer(tail));
        m_ws.binary(false);
    }

private:
    asio::io_context m_io;
    ssl::context m_tls{ssl::context::tls_client};
    websocket::stream<ssl::stream<tcp::socket>> m_ws{m_io, m_tls};
    beast::flat_buffer m_buffer;
};

void BM_PingRoundTrip(benchmark::State& state)
{
    TPage page;
    const double cpuBefore = CpuSeconds(Service().Pid());
    std::vector<double> microseconds;
    microseconds.reserve(kPings);
    for (auto _ : state) {
        microseconds.clear();
        for (std::size_t ping = 0; ping < kPings; ++ping) {
            const std::string id = std::to_string(ping);
            const auto start = Clock::now();
            page.Send(R"({"id":")" + id + R"(","type":"ping"})");
            page.Read(); // the answer
            page.Read(); // the end message
            microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["pings"] = static_cast<double>(kPings);
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["max_us"] = microseconds.back();
    state.counters["service_cpu_us_per_ping"] = (CpuSeconds(Service().Pid()) - cpuBefore) * 1e6 / kPings;
}
BENCHMARK(BM_PingRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// A print-job message: magic, payload, two bytes, 8-byte id. No job handler is registered yet,
// so the dispatcher's answer (an error under the id) comes once the whole message has arrived.
void StreamJob(benchmark::State& state, std::size_t payloadBytes)
{
    TPage page;
    const long before = PeakMemoryKiB(Service().Pid());
    const double cpuBefore = CpuSeconds(Service().Pid());
    for (auto _ : state) {
        const auto start = Clock::now();
        page.SendBinaryInFrames(std::string("\x63\x70\x6a\x02", 4), payloadBytes, "--BENCH001");
        const std::string answer = page.Read();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (answer.find("BENCH001") == std::string::npos)
            state.SkipWithError("unexpected answer");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes));
    state.counters["service_peak_rss_MiB"] = static_cast<double>(PeakMemoryKiB(Service().Pid())) / 1024.0;
    state.counters["service_peak_rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["service_cpu_s_per_message"] =
        (CpuSeconds(Service().Pid()) - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_StreamBinary1MiB(benchmark::State& state)
{
    StreamJob(state, 1u << 20);
}
BENCHMARK(BM_StreamBinary1MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamBinary256MiB(benchmark::State& state)
{
    StreamJob(state, kStreamBytes);
}
BENCHMARK(BM_StreamBinary256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
