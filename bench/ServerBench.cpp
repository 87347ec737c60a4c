// The service as pages meet it: ping round trips on one connection, streaming a 256 MiB binary
// message with the service's peak memory, and 1,000 connections open at once (threads, memory,
// time to open them and to ping each) against an anchor run side by side: a Python `websockets`
// TLS server doing the same work on one thread. Runs the real program (build/vellumport
// --headless, next to this benchmark's folder, or VLPT_EXECUTABLE) in a throwaway home.
#include "ProcessFigures.h"
#include "shell/Identity.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program; both servers' environments are
// built from it.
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
// 256u << 20 is 268,435,456 bytes, which at 1 MiB a frame makes 256 payload frames.
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr std::size_t kFrameBytes = 1u << 20;
constexpr std::size_t kConnections = 1000;
// The service lets one origin open 256 connections: the pages come from four.
constexpr int kOrigins = 4;

// Without the variable, the path is found from this benchmark's own: build/bench/ServerBench loses
// its file name, then its folder, and leaves build/vellumport.
fs::path Executable()
{
    if (const char* path = std::getenv("VLPT_EXECUTABLE"))
        return path;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vellumport";
}

using vlpt::test::FreePort;
using vlpt::test::CpuSeconds;

// Peak resident memory of a process in KiB (VmHWM).
long PeakMemoryKiB(pid_t pid)
{
    // The kernel's high-water mark does not fall when memory is freed, so a figure read here
    // includes whatever the same process did earlier.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind from position 0 tests for a prefix only. stol then skips the blanks before the
        // number and stops at the unit after it.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// A field of /proc/<pid>/status ("Threads", "VmRSS" in KiB), or -1.
long StatusField(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so a name that merely begins another field's name does
        // not hit it.
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// A probe for start-up: it connects and drops the connection at once. The error_code overload
// turns a refusal into false instead of an exception, and a synchronous connect needs no running
// io_context.
bool Accepts(std::uint16_t port)
{
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// Starts a program with `environment`, its standard output thrown away; waits for it when asked.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> environment, bool wait)
{
    // posix_spawn wants null-terminated arrays of char pointers. These point into the strings of
    // the two by-value parameters, which must not be changed or resized before the spawn.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& argument : argv)
        args.push_back(argument.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; standard error stays shared with the benchmark, so a
    // server's complaints remain visible.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The program is not searched for in PATH, so argv[0] has to be a path. Failure comes back as
    // the return value, not through errno.
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("Cannot start " + argv[0]);
    // After a waited run the child is already reaped: the returned pid no longer names it and must
    // not go to Terminate. The exit status is not passed on.
    if (wait) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return pid;
}

void Terminate(pid_t pid)
{
    // The guard matters for the initial -1, since kill(-1) would signal every process the user may
    // signal.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        // Waiting reaps the child and also holds the caller until it is gone, so the temporary
        // folder is not removed under a running server.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// The running service in a home of its own, with localhost:8443 on its allow list.
class TService {
public:
    // The order counts: folders and the pkexec script first, then a short run that sets the port,
    // then the allow list, and last the lasting headless run, which is polled until it can be
    // used.
    TService()
    {
        for (const char* folder : {"home", "install", "tmp", "root/usr/local/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_root / folder);
        // This script takes the place of pkexec through VLPT_PKEXEC and fails at once, so a
        // request for higher rights gets no password prompt that would hold up the run.
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_root / "pkexec", fs::perms::owner_all);
        m_port = FreePort();
        const vlpt::TIdentity& identity = vlpt::Identity();
        auto lower = [](std::string text) {
            // tolower is defined only for values of unsigned char and EOF, hence the parameter
            // type.
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            return text;
        };
        // Has to match the folder the program derives from the same identity under HOME: the allow
        // list is written there and the authority's certificate awaited there.
        m_dataFolder = m_root / "home/.local/share" / ("." + lower(identity.ShortCompanyName)) / lower(identity.InternalName);
        m_authorityFile = m_dataFolder / (lower(identity.InternalName) + "_ca.cer");

        // This run must end before the next step: the data folder is not among those created
        // above, and an ofstream would not create it.
        Run({"--Port=" + std::to_string(m_port)}, true);
        // Lists localhost:8443 to localhost:8446, the same origins MeasureConnections gives its
        // pages; a change of the base port or the count must be made in both places.
        std::ofstream allowList(m_dataFolder / "allow_list", std::ios::binary);
        for (int origin = 0; origin < kOrigins; ++origin)
            allowList << "localhost:" << 8443 + origin << "\r\n";
        // Closing flushes the lines to disk before the headless run starts and could read the
        // file.
        allowList.close();
        m_pid = Run({"--headless"}, false);
        // Up to 600 waits of 100 ms, about a minute. The certificate is awaited as well as the
        // port because AuthorityPem reads that file next.
        for (int wait = 0; wait < 600; ++wait) {
            if (fs::exists(m_authorityFile) && Accepts(m_port))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("The service did not start listening");
    }
    ~TService()
    {
        // The destructor's body runs before the members are destroyed, so the service has ended
        // when m_temp goes.
        Terminate(m_pid);
    }

    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const fs::path& AuthorityFile() const { return m_authorityFile; }
    std::string AuthorityPem() const
    {
        std::ifstream file(m_authorityFile);
        std::stringstream pem;
        pem << file.rdbuf();
        return pem.str();
    }

private:
    pid_t Run(std::vector<std::string> arguments, bool wait)
    {
        std::vector<std::string> environment;
        // Copies the benchmark's environment except the variables that would lead the program to
        // the user's real home or to a desktop. HOME is left out here so that the one added below
        // is the only one.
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
        // The service clears its temporary folder of leftovers at start-up: give it its own.
        environment.push_back("TMPDIR=" + (m_root / "tmp").string());
        arguments.insert(arguments.begin(), Executable().string());
        return Spawn(std::move(arguments), std::move(environment), wait);
    }

    // Must stay declared before m_root, whose initialiser asks it for the path; members are
    // initialised in order of declaration.
    vlpt::test::TTempFolder m_temp{"bench"};
    fs::path m_root = m_temp.Path();
    fs::path m_dataFolder;
    fs::path m_authorityFile;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// Started at the first call and shared by all benchmarks of the run, then ended at exit. Its
// memory and CPU figures therefore carry over from one benchmark to the next, which is why they
// are read before and after.
TService& Service()
{
    static TService service;
    return service;
}

// What pages trust: one TLS client context for every page of the same server.
class TTrust {
public:
    explicit TTrust(const std::string& authorityPem)
    {
        // The certificate is trusted for this context only; the system's store is neither used nor
        // changed.
        m_tls.add_certificate_authority(asio::buffer(authorityPem));
        m_tls.set_verify_mode(ssl::verify_peer);
    }
    ssl::context& Context() { return m_tls; }

private:
    ssl::context m_tls{ssl::context::tls_client};
};

TTrust& ServiceTrust()
{
    // Building the trust calls Service() first, so the service is up and its certificate written
    // before the PEM is read.
    static TTrust trust(Service().AuthorityPem());
    return trust;
}

// Every page's socket is used synchronously, so one io_context serves them all.
asio::io_context& ClientIo()
{
    static asio::io_context io;
    return io;
}

// A page's connection: TLS verified against the server's authority, WebSocket with its origin.
class TPage {
public:
    TPage() : TPage(Service().Port(), ServiceTrust(), "https://localhost:8443") {}
    TPage(std::uint16_t port, TTrust& trust, const std::string& origin) : m_ws(ClientIo(), trust.Context())
    {
        // verify_peer checks the chain alone; this adds the check that the certificate is for
        // localhost. It has to be set before the TLS handshake.
        SSL_set1_host(m_ws.next_layer().native_handle(), "localhost");
        beast::get_lowest_layer(m_ws).connect({asio::ip::make_address("127.0.0.1"), port});
        // Pings are tiny, and without this the kernel could hold one back to join it with later
        // data, which would show up as latency.
        beast::get_lowest_layer(m_ws).set_option(tcp::no_delay(true));
        m_ws.next_layer().handshake(ssl::stream_base::client);
        // The decorator runs during the WebSocket handshake, so it is set before it, and it keeps
        // its own copy of the origin.
        m_ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
        // Zero lifts the library's limit on the size of an incoming message.
        m_ws.read_message_max(0);
        m_ws.handshake("localhost", "/");
        // Reading the greeting here means that the first Read after construction returns the
        // answer to the page's own request. A server without a greeting would block this
        // constructor.
        Read(); // the greeting
    }

    void Send(const std::string& text) { m_ws.write(asio::buffer(text)); }
    std::string Read()
    {
        // A read appends to the buffer, so the previous message has to go first.
        m_buffer.clear();
        m_ws.read(m_buffer);
        return beast::buffers_to_string(m_buffer.data());
    }
    // The page leaves as a browser's does: a close frame, then the TLS close.
    void Close()
    {
        boost::system::error_code ignored;
        m_ws.close(websocket::close_code::going_away, ignored);
    }

    // One binary message written frame by frame, never held whole.
    void SendBinaryInFrames(const std::string& head, std::size_t payloadBytes, const std::string& tail)
    {
        m_ws.binary(true);
        // With automatic fragmentation off, each write_some below goes out as one frame of exactly
        // the given size. 256 MiB becomes 258 frames: the head, 256 of payload and the tail.
        m_ws.auto_fragment(false);
        std::string frame(kFrameBytes, '\x5a');
        m_ws.write_some(false, asio::buffer(head));
        // The same 1 MiB buffer is sent again and again, the last time cut to what remains: 2.5
        // MiB would go as 1, 1 and 0.5.
        for (std::size_t sent = 0; sent < payloadBytes; sent += kFrameBytes)
            m_ws.write_some(false, asio::buffer(frame.data(), std::min(kFrameBytes, payloadBytes - sent)));
        // true marks the final frame; until it arrives the server has an unfinished message. The
        // stream then returns to text, which Send relies on.
        m_ws.write_some(true, asio::buffer(tail));
        m_ws.binary(false);
    }

private:
    websocket::stream<ssl::stream<tcp::socket>> m_ws;
    beast::flat_buffer m_buffer;
};

// The anchor: Python's websockets over TLS on one event loop, with the same greeting and ping
// answers, and a self-signed RSA 2048 localhost certificate (the service's key size) made here.
class TAnchor {
public:
    TAnchor()
    {
        MakeCertificate();
        std::ofstream(m_root / "anchor.py") << kScript;
        m_port = FreePort();
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
            environment.emplace_back(*variable);
        // The script reads its arguments by position: port, certificate, key.
        m_pid = Spawn({"/usr/bin/python3", (m_root / "anchor.py").string(), std::to_string(m_port),
                       (m_root / "cert.pem").string(), (m_root / "key.pem").string()},
                      environment, false);
        for (int wait = 0; wait < 300; ++wait) {
            if (Accepts(m_port))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("The anchor did not start listening");
    }
    ~TAnchor()
    {
        Terminate(m_pid);
    }

    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const std::string& CertificatePem() const { return m_certificate; }

private:
    // Mirrors what TPage and the benchmarks expect: a greeting on connecting, then two messages
    // per ping, the answer and the end, both with the request's id. Compression and keep-alive
    // pings are off, and the backlog of 2048 is above the 1000 connections opened.
    static constexpr const char* kScript = R"(
import asyncio, json, ssl, sys, websockets

GREETING = '{ "version" : "anchor", "connection" : "CONNECTED" }'

async def serve(socket, path=None):
    await socket.send(GREETING)
    async for message in socket:
        try:
            ident = json.loads(message)["id"]
        except (ValueError, KeyError, TypeError):
            continue
        await socket.send('{ "id" : "%s", "type" : "message", "data" : { "pong" : null } }' % ident)
        await socket.send('{ "id" : "%s", "type" : "message", "last" : true }' % ident)

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(serve, "127.0.0.1", int(sys.argv[1]), ssl=context, compression=None,
                                ping_interval=None, max_size=None, backlog=2048):
        await asyncio.Future()

asyncio.run(main())
)";

    // One helper for both object types, hence the void pointer. The memory belongs to the BIO, so
    // the text is copied into a string before the BIO is freed.
    static std::string Pem(int (*write)(BIO*, void*), void* object)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio, object);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return pem;
    }

    void MakeCertificate()
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        // Versions count from zero: 2 means X.509 version 3, the one that has extensions.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from an hour ago to a day ahead, in seconds.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer equal to subject makes it self-signed, so the same PEM serves as the server's
        // certificate and as the pages' authority.
        X509_set_issuer_name(certificate, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        // The alternative name satisfies the host check in TPage; CA:TRUE marks the certificate as
        // an authority.
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            // The certificate takes a copy, so the extension is still freed here.
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // The signature covers everything set above, so signing comes last.
        X509_sign(certificate, key, EVP_sha256());
        m_certificate = Pem([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); }, certificate);
        const std::string keyPem = Pem(
            [](BIO* bio, void* object) {
                return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr, nullptr);
            },
            key);
        X509_free(certificate);
        EVP_PKEY_free(key);
        std::ofstream(m_root / "cert.pem") << m_certificate;
        std::ofstream(m_root / "key.pem") << keyPem;
        fs::permissions(m_root / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
    }

    vlpt::test::TTempFolder m_temp{"anchor"};
    fs::path m_root = m_temp.Path();
    std::string m_certificate;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

void BM_PingRoundTrip(benchmark::State& state)
{
    TPage page;
    // Read after the page has connected, so the handshake's CPU time is not charged to the pings.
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
            // Left unread, the end message would be taken for the next ping's answer and every
            // later time would be wrong.
            page.Read(); // the end message
            microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["pings"] = static_cast<double>(kPings);
    // Of 10,000 sorted times these are elements 5000 and 9900.
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["max_us"] = microseconds.back();
    // Dividing by kPings alone is right only because the benchmark is registered with one
    // iteration.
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
    // Static, so numbering continues over the 1 MiB and 256 MiB runs.
    static int message = 0;
    for (auto _ : state) {
        // A new id each time: the service answers an id once per connection.
        char id[16];
        // Three digits after BENCH give exactly the 8 bytes of the id field: the first is
        // BENCH001, and the remainder by 1000 keeps the width.
        std::snprintf(id, sizeof id, "BENCH%03d", ++message % 1000);
        const auto start = Clock::now();
        // The clock covers sending the whole message and waiting for the first answer; the end
        // message is read after it stops.
        page.SendBinaryInFrames(std::string("\x63\x70\x6a\x02", 4), payloadBytes, std::string("--") + id);
        const std::string answer = page.Read();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (answer.find(id) == std::string::npos)
            state.SkipWithError("unexpected answer");
        page.Read(); // the end message under the same id
        state.SetIterationTime(seconds);
    }
    // Counts the payload only, not the 14 bytes around it.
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
// Registered before the 256 MiB run, because the service's peak never falls and the larger message
// would hide the smaller one's.
BENCHMARK(BM_StreamBinary1MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamBinary256MiB(benchmark::State& state)
{
    StreamJob(state, kStreamBytes);
}
BENCHMARK(BM_StreamBinary256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct TConnectionFigures {
    double OpenSeconds = 0;    // open every connection, one after the other (TLS, upgrade, greeting)
    double PingSeconds = 0;    // a ping on every connection, then every answer read
    double CloseSeconds = 0;   // every page leaves, until the server's threads are back
    long ThreadsOpen = 0;
    long ThreadsAfter = 0;
    double RssBeforeMiB = 0;
    double RssOpenMiB = 0;
    double RssAfterMiB = 0;    // a second after the last page left
};

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// kConnections pages on `port`, from kOrigins origins.
TConnectionFigures MeasureConnections(pid_t server, std::uint16_t port, TTrust& trust)
{
    TConnectionFigures figures;
    // The baseline for judging when the server has let go of all its connections.
    const long threadsBefore = StatusField(server, "Threads");
    figures.RssBeforeMiB = static_cast<double>(StatusField(server, "VmRSS")) / 1024.0;
    std::vector<std::unique_ptr<TPage>> pages;
    pages.reserve(kConnections);
    auto start = Clock::now();
    // Taking the index modulo 4 gives 250 pages per origin, under the service's limit of 256.
    for (std::size_t index = 0; index < kConnections; ++index)
        pages.push_back(std::make_unique<TPage>(port, trust, "https://localhost:" + std::to_string(8443 + index % kOrigins)));
    figures.OpenSeconds = Seconds(start);
    figures.ThreadsOpen = StatusField(server, "Threads");
    figures.RssOpenMiB = static_cast<double>(StatusField(server, "VmRSS")) / 1024.0;

    start = Clock::now();
    // All pings go out before any answer is read, so the server has many requests waiting at once;
    // this is not a sum of single round trips.
    for (std::size_t index = 0; index < kConnections; ++index)
        pages[index]->Send(R"({"id":"c)" + std::to_string(index) + R"(","type":"ping"})");
    for (std::size_t index = 0; index < kConnections; ++index) {
        const std::string answer = pages[index]->Read();
        pages[index]->Read(); // the end message
        // The quotes on both sides keep "c1" from matching the answer for "c10".
        if (answer.find("\"c" + std::to_string(index) + "\"") == std::string::npos)
            throw std::runtime_error("unexpected answer: " + answer);
    }
    figures.PingSeconds = Seconds(start);

    start = Clock::now();
    for (auto& page : pages)
        page->Close();
    pages.clear();
    // Waits at most about ten seconds for the thread count to return to the baseline; that wait is
    // part of CloseSeconds.
    for (int wait = 0; wait < 1000 && StatusField(server, "Threads") > threadsBefore; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    figures.CloseSeconds = Seconds(start);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    figures.ThreadsAfter = StatusField(server, "Threads");
    figures.RssAfterMiB = static_cast<double>(StatusField(server, "VmRSS")) / 1024.0;
    return figures;
}

void BM_ThousandConnections(benchmark::State& state)
{
    // A thousand pages need a thousand descriptors here (the service raises its own limit).
    rlimit descriptors{};
    // Raising the soft limit to the hard one needs no privilege. It is done before the anchor is
    // spawned because a child inherits the limit, and the anchor holds as many sockets.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    // Starts the service now if no earlier benchmark did, keeping its start-up out of the figures.
    Service();
    TAnchor anchor;
    TTrust anchorTrust(anchor.CertificatePem());
    TConnectionFigures ours;
    TConnectionFigures theirs;
    for (auto _ : state) {
        // Side by side, the anchor before and after so that neither gets the quieter moment
        // alone: its best times, and its memory from the first run (Python keeps what it freed).
        theirs = MeasureConnections(anchor.Pid(), anchor.Port(), anchorTrust);
        ours = MeasureConnections(Service().Pid(), Service().Port(), ServiceTrust());
        const TConnectionFigures again = MeasureConnections(anchor.Pid(), anchor.Port(), anchorTrust);
        // Only the two times take the better run; memory and threads stay those of the first.
        theirs.OpenSeconds = std::min(theirs.OpenSeconds, again.OpenSeconds);
        theirs.PingSeconds = std::min(theirs.PingSeconds, again.PingSeconds);
        state.SetIterationTime(ours.OpenSeconds + ours.PingSeconds);
    }
    // The rise from before the pages to all of them open, shared out: 50 MiB over 1000 connections
    // is 51.2 KiB each.
    const auto perConnectionKiB = [](const TConnectionFigures& figures) {
        return (figures.RssOpenMiB - figures.RssBeforeMiB) * 1024.0 / static_cast<double>(kConnections);
    };
    state.counters["connections"] = static_cast<double>(kConnections);
    state.counters["open_s"] = ours.OpenSeconds;
    state.counters["ping_each_s"] = ours.PingSeconds;
    state.counters["close_s"] = ours.CloseSeconds;
    state.counters["threads_open"] = static_cast<double>(ours.ThreadsOpen);
    state.counters["threads_after"] = static_cast<double>(ours.ThreadsAfter);
    state.counters["rss_before_MiB"] = ours.RssBeforeMiB;
    state.counters["rss_open_MiB"] = ours.RssOpenMiB;
    state.counters["rss_after_MiB"] = ours.RssAfterMiB;
    state.counters["KiB_per_connection"] = perConnectionKiB(ours);
    state.counters["anchor_open_s"] = theirs.OpenSeconds;
    state.counters["anchor_ping_each_s"] = theirs.PingSeconds;
    state.counters["anchor_threads_open"] = static_cast<double>(theirs.ThreadsOpen);
    state.counters["anchor_rss_open_MiB"] = theirs.RssOpenMiB;
    state.counters["anchor_KiB_per_connection"] = perConnectionKiB(theirs);
    // In all three ratios the service is divided by the anchor, so below 1 the service is quicker
    // or smaller.
    state.counters["open_ratio"] = ours.OpenSeconds / theirs.OpenSeconds;
    state.counters["ping_each_ratio"] = ours.PingSeconds / theirs.PingSeconds;
    state.counters["memory_per_connection_ratio"] = perConnectionKiB(ours) / perConnectionKiB(theirs);
}
BENCHMARK(BM_ThousandConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// The service and the anchor start inside the benchmarks, so a run filtered to one benchmark
// starts only what it uses.
BENCHMARK_MAIN();
