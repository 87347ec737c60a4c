// End-to-end raw print jobs of 1 MiB and 1 GiB over the real TLS server into the private cupsd:
// time from the last byte sent to the job's last status, throughput, and the process's peak memory.
// And 50 raw jobs sent as one job group against the same 50 sent as separate job messages on one
// connection, side by side: the time per job of each, and their ratio.
// Run inside the test environment: scripts/testenv.sh start DIR, then VLPT_TESTENV=DIR
// CUPS_SERVER=DIR/cups/cups.sock bench_PrintJobBench.
#include "ServerFixture.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/JobMessages.h"
#include "jobs/JobTestSupport.h"
#include "jobs/PrintJobGroupHandler.h"
#include "jobs/PrintJobHandler.h"
#include "support/TestEnv.h"
#include "watch/PrintJobsWatcher.h"

#include <benchmark/benchmark.h>

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sys/resource.h>

namespace vlpt::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The server of the tests with the print-job handler, a started job watcher and the real device.
class TBenchServer final : public ServerFixture {
public:
    void Start()
    {
        SetUp();
        m_watcher.Start();
        m_main.RunSync([this] {
            m_context.PrintJobsWatcher = &m_watcher;
            RegisterPrintJobHandler(m_handlers, TPrintJobRoles{nullptr, nullptr, &vlpt::test::RawEngines()});
            RegisterPrintJobGroupHandler(m_handlers, TPrintJobRoles{nullptr, nullptr, &vlpt::test::RawEngines()});
        });
    }
    void Stop()
    {
        TearDown();
        m_watcher.Stop();
    }
    std::uint16_t Port() const { return m_port; }
    std::unique_ptr<TTestWebSocketClient> Client() { return OpenClient(); }
    void TestBody() override {}

private:
    TPrintJobsWatcher m_watcher;
};

long PeakRssKiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One server for every benchmark of the run.
TBenchServer& SharedServer()
{
    static TBenchServer* server = [] {
        auto* s = new TBenchServer;
        s->Start();
        return s;
    }();
    return *server;
}

// Streams one raw job of `size` bytes (copies prefix none) in 1 MiB frames and waits for its end.
void RunJob(benchmark::State& state, std::uint64_t size)
{
    TBenchServer* server = &SharedServer();
    const TTestEnv env = TTestEnv::Running();

    for (auto _ : state) {
        asio::io_context io;
        ssl::context tls(ssl::context::tls_client);
        tls.set_verify_mode(ssl::verify_none); // measuring, not checking trust
        beast::websocket::stream<ssl::stream<tcp::socket>> ws(io, tls);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
            request.set(beast::http::field::origin, "https://localhost:8443");
        }));
        ws.read_message_max(0);
        ws.handshake("localhost", "/");
        ws.auto_fragment(false);
        beast::flat_buffer buffer;
        ws.read(buffer); // greeting
        buffer.clear();

        const auto start = std::chrono::steady_clock::now();
        ws.binary(true);
        std::string head("cpj\x02", 4);
        for (int shift = 0; shift < 32; shift += 8)
            head += static_cast<char>((size >> shift) & 0xFF);
        ws.write_some(false, asio::buffer(head));
        std::string chunk(1 << 20, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>('A' + i % 26);
        for (std::uint64_t sent = 0; sent < size;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
            ws.write_some(false, asio::buffer(chunk.data(), count));
            sent += count;
        }
        ws.write_some(true, asio::buffer(std::string(R"({"type":0})") + "--" + "BENCH001"));
        const auto lastByteSent = std::chrono::steady_clock::now();

        auto lastStatus = lastByteSent;
        std::uint32_t jobId = 0;
        while (true) {
            ws.read(buffer);
            const std::string text = beast::buffers_to_string(buffer.data());
            buffer.clear();
            const TJson message = TJson::parse(text);
            if (message["type"] == "error") {
                state.SkipWithError(text.c_str());
                break;
            }
            const TJson& data = message["data"];
            if (data.contains("result") && data["result"] == TPrintJobHandler::kDone)
                break;
            if (data.contains("state")) {
                lastStatus = std::chrono::steady_clock::now();
                jobId = data["id"].get<std::uint32_t>();
            }
        }
        ws.read(buffer); // the end message
        const double total = std::chrono::duration<double>(lastStatus - start).count();
        state.SetIterationTime(total);
        state.counters["last_byte_to_last_status_ms"] =
            std::chrono::duration<double, std::milli>(lastStatus - lastByteSent).count();
        state.counters["throughput_MiB_per_s"] = static_cast<double>(size) / (1 << 20) / total;
        state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
        if (jobId != 0) {
            const TCapture capture = env.WaitForJobCapture(kRawQueue, static_cast<int>(jobId), std::chrono::minutes(10));
            if (std::filesystem::file_size(capture.File) != size)
                state.SkipWithError("the capture differs in size from the job");
        }
        beast::error_code ignored;
        ws.close(beast::websocket::close_code::normal, ignored);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

constexpr int kGroupJobs = 50;

std::string RawJob(int n)
{
    return Container("PCC=1|group bench job " + std::to_string(n), R"({"type":0})");
}

// The 50 jobs as separate messages, all sent at once; seconds until the last one is done, or a
// negative value when a job did not report its statuses.
double SeparateJobs(TTestWebSocketClient& client, int round)
{
    const auto start = std::chrono::steady_clock::now();
    std::set<std::string> open;
    for (int n = 0; n < kGroupJobs; ++n) {
        char id[9];
        std::snprintf(id, sizeof id, "S%02d%05d", round % 100, n);
        open.insert(id);
        client.SendBinary(JobMessage(RawJob(n), id));
    }
    std::map<std::string, int> statuses;
    while (!open.empty()) {
        const TJson message = TJson::parse(client.ReadText());
        const std::string id = message["id"];
        if (message.contains("last")) {
            open.erase(id);
            continue;
        }
        if (message["type"] == "error")
            return -1;
        if (message["data"].contains("state"))
            ++statuses[id];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return statuses.size() == kGroupJobs ? seconds : -1;
}

// The 50 jobs in one group message; seconds until the group is done, or a negative value when a
// job did not report its statuses.
double GroupedJobs(TTestWebSocketClient& client, int round)
{
    std::vector<std::string> jobs;
    for (int n = 0; n < kGroupJobs; ++n)
        jobs.push_back(RawJob(n));
    char id[9];
    std::snprintf(id, sizeof id, "G%07d", round);
    const auto start = std::chrono::steady_clock::now();
    client.SendBinary(GroupMessage(GroupContainer(jobs), id));
    std::set<int> indexes;
    while (true) {
        const TJson message = TJson::parse(client.ReadText());
        if (message.contains("last"))
            break;
        if (message["type"] == "error")
            return -1;
        if (message["data"].contains("client_job_index"))
            indexes.insert(message["data"]["client_job_index"].get<int>());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return indexes.size() == kGroupJobs ? seconds : -1;
}

// Rounds of both, alternating, on one connection; the medians per job and their ratio.
void GroupOfRawJobs(benchmark::State& state)
{
    TBenchServer& server = SharedServer();
    const auto client = server.Client();
    for (auto _ : state) {
        std::vector<double> separate;
        std::vector<double> grouped;
        for (int round = 0; round < 3; ++round) {
            separate.push_back(SeparateJobs(*client, round) / kGroupJobs);
            grouped.push_back(GroupedJobs(*client, round) / kGroupJobs);
            if (separate.back() < 0 || grouped.back() < 0) {
                state.SkipWithError("a job's statuses did not reach the page");
                return;
            }
        }
        std::sort(separate.begin(), separate.end());
        std::sort(grouped.begin(), grouped.end());
        state.SetIterationTime(grouped[1] * kGroupJobs);
        state.counters["separate_ms_per_job"] = separate[1] * 1000;
        state.counters["group_ms_per_job"] = grouped[1] * 1000;
        state.counters["group_to_separate_ratio"] = grouped[1] / separate[1];
    }
}

BENCHMARK(GroupOfRawJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(RunJob, raw_1MiB, std::uint64_t(1) << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJob, raw_1GiB, std::uint64_t(1) << 30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
