// A serial session's receive latency: from the far end's write of a terminated piece to the page's
// message, over a socat pty pair and the real TLS server; 1 MiB in 1 KiB pieces, every byte
// checked. The anchor is the same pty pair read directly by a second process-side reader.
#include "ServerFixture.h"

#include "serial/SerialHandler.h"
#include "support/PtyPair.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vlpt::test {
namespace {

using Clock = std::chrono::steady_clock;
// Length of a piece with its ending: 1022 letters plus the two bytes of "\r\n".
constexpr std::size_t kPiece = 1024;
constexpr std::size_t kPieces = 1024; // 1 MiB

// Borrows a test fixture outside the test runner: nothing calls SetUp and TearDown here but Start
// and Stop, so each Start needs its Stop. The empty TestBody only makes the class concrete.
class TSerialBenchServer final : public ServerFixture {
public:
    void Start()
    {
        SetUp();
        RegisterHandlers([](THandlerTable& table) { RegisterSerialHandler(table); });
    }
    void Stop() { TearDown(); }
    std::unique_ptr<TTestWebSocketClient> Client() { return OpenClient(); }
    void TestBody() override {}
};

// The letters run through the alphabet from a start that moves with the index: piece 0 begins
// "ABC", piece 1 "BCD", piece 26 "ABC" again. Neighbouring pieces thus differ, and a repeated,
// lost or shifted one fails the comparison.
std::string Piece(std::size_t index)
{
    std::string piece(kPiece - 2, 'a');
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>('A' + (index + i) % 26);
    return piece + "\r\n";
}

// Needs at least one sample. With all 1024 sorted, the median is element 512 and the 99th
// percentile element 1024 * 99 / 100 = 1013.
void Report(benchmark::State& state, std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void ServiceLatency(benchmark::State& state)
{
    TSerialBenchServer server;
    server.Start();
    for (auto _ : state) {
        TPtyPair pty;
        const int device = ::open(pty.Second().c_str(), O_RDWR | O_NOCTTY);
        auto client = server.Client();
        TJson data{{"port", pty.First()}, {"baud_rate", 115200}, {"data_bits", 0}, {"flow_control", 0}, {"parity", 0}, {"stop_bits", 0}};
        client->SendText(TJson{{"id", "b"}, {"type", "serial"}, {"data", data.dump()}}.dump());
        // The answer to opening has to be taken off the connection first, or the loop would
        // compare it with piece 0.
        client->ReadText(); // Open
        std::vector<double> micros;
        for (std::size_t index = 0; index < kPieces; ++index) {
            const std::string piece = Piece(index);
            const auto start = Clock::now();
            if (::write(device, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                state.SkipWithError("write failed");
            const TJson message = TJson::parse(client->ReadText());
            // The time is taken before the content is compared, so the check's cost stays out; a
            // wrong first piece still leaves Report one sample.
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (message["data"]["data"] != piece) {
                state.SkipWithError("the piece arrived changed");
                break;
            }
        }
        // The session is closed under the id that opened it, and its answer awaited, while the far
        // end is still open.
        client->SendText(TJson{{"id", "b"}, {"type", "serial"}, {"data", R"({"close":true})"}}.dump());
        client->ReadText();
        ::close(device);
        Report(state, std::move(micros));
    }
    server.Stop();
}

// The anchor: the same pieces through the same kind of pty pair, read at the near end directly.
void DirectPtyLatency(benchmark::State& state)
{
    for (auto _ : state) {
        TPtyPair pty;
        const int device = ::open(pty.Second().c_str(), O_RDWR | O_NOCTTY);
        const int port = ::open(pty.First().c_str(), O_RDWR | O_NOCTTY);
        std::vector<double> micros;
        std::string buffer(64 * 1024, '\0');
        for (std::size_t index = 0; index < kPieces; ++index) {
            const std::string piece = Piece(index);
            const auto start = Clock::now();
            if (::write(device, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                state.SkipWithError("write failed");
            std::string got;
            // A read may return only part of a piece, so the parts are gathered until the
            // terminator shows, the same condition that completes a piece for the service.
            while (got.find("\r\n") == std::string::npos) {
                const ssize_t n = ::read(port, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                got.append(buffer.data(), static_cast<std::size_t>(n));
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        ::close(port);
        ::close(device);
        Report(state, std::move(micros));
    }
}

// One iteration suffices, as the function itself loops over 1024 pieces and reports percentiles of
// them.
BENCHMARK(DirectPtyLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ServiceLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
