// End-to-end raw print jobs of 1 MiB and 1 GiB over the real TLS server into the private cupsd:
// time from the last byte sent to the job's last status, throughput, and the process's peak memory.
// Run inside the test environment: scripts/testenv.sh start DIR, then VLPT_TESTENV=DIR
// CUPS_SERVER=DIR/cups/cups.sock bench_PrintJobBench.
#include "ServerFixture.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/JobTestSupport.h"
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

#include <chrono>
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
        });
    }
    void Stop()
    {
        TearDown();
        m_watcher.Stop();
    }
    std::uint16_t Port() const { return m_port; }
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

// Streams one raw job of `size` bytes (copies prefix none) in 1 MiB frames and waits for its end.
void RunJob(benchmark::State& state, std::uint64_t size)
{
    static TBenchServer* server = [] {
        auto* s = new TBenchServer;
        s->Start();
        return s;
    }();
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

BENCHMARK_CAPTURE(RunJob, raw_1MiB, std::uint64_t(1) << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJob, raw_1GiB, std::uint64_t(1) << 30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
