// The watchers' cost at rest and their speed at work, through the real program (build/vellumport
// --headless): the program's CPU ticks over 60 idle seconds with a page connected, subscribed to
// the printer events and after a job of its own, against the test server's cupsd over the same
// window; and a small raw job from the job message to "ClientPrintJob done", against lp
// submitting the same bytes and the job reaching its completed state, side by side.
// Run inside the test environment: scripts/testenv.sh start DIR, then VLPT_TESTENV=DIR
// CUPS_SERVER=DIR/cups/cups.sock bench_WatchersIdleBench.
#include "BenchService.h"
#include "ProcessFigures.h"

#include "messaging/JsonWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vlpt::test {
namespace {

constexpr std::chrono::seconds kIdleWindow(60);
constexpr int kRounds = 9;

// The test environment's cupsd: the process whose command line names the environment's config folder.
pid_t CupsdPid()
{
    const std::string folder = TTestEnv::Running().Dir().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command = FileBytes(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("cupsd") != std::string::npos && command.find(folder) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

std::string Request(const std::string& id, const std::string& type)
{
    return WriteJson(TJson{{"id", id}, {"type", type}, {"data", "{}"}});
}

const std::string kSmallJob = "PCC=1|" + std::string(4096, 'x');

// One small raw job on the raw queue: seconds from the job message to "ClientPrintJob done".
double SmallJobDone(TTestWebSocketClient& page, int round)
{
    char id[16]; // 8 characters for rounds below 10,000,000
    std::snprintf(id, sizeof id, "W%07d", round);
    const auto start = TClock::now();
    page.SendBinary(JobMessage(Container(kSmallJob, R"({"type":1,"name":"vlpt-raw"})"), id));
    while (true) {
        const TJson reply = TJson::parse(page.ReadText());
        if (reply["type"] == "error")
            throw std::runtime_error(reply.dump());
        if (reply.contains("data") && reply["data"].is_object() && reply["data"].value("result", "") == "ClientPrintJob done")
            break;
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    const TJson end = TJson::parse(page.ReadText());
    if (!end.contains("last"))
        throw std::runtime_error("no end message after the done message");
    return seconds;
}

// lp submitting the same bytes, until the server has completed the job.
double LpDone(const fs::path& file)
{
    const auto start = TClock::now();
    const TProcessResult lp = RunProcess({"lp", "-d", "vlpt-raw", "-o", "raw", file.string()});
    const std::size_t dash = lp.Output.find("vlpt-raw-");
    if (!lp.Exit.Succeeded() || dash == std::string::npos)
        throw std::runtime_error("lp failed: " + lp.Errors);
    TTestEnv::Running().WaitForJobState(std::atoi(lp.Output.c_str() + dash + 9), {TJobState::Completed},
                                        std::chrono::minutes(1));
    return std::chrono::duration<double>(TClock::now() - start).count();
}

void BM_SmallRawJobDoneAgainstLp(benchmark::State& state)
{
    const fs::path file = Service().Root() / "small.raw";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    auto page = Service().Page();
    SmallJobDone(*page, 0); // the watcher's subscription and the queue warmed
    LpDone(file);
    std::vector<double> service;
    std::vector<double> anchor;
    for (auto _ : state) {
        for (int round = 1; round <= kRounds; ++round) {
            service.push_back(SmallJobDone(*page, round));
            anchor.push_back(LpDone(file));
        }
        state.SetIterationTime(Median(service));
    }
    state.counters["service_ms"] = Median(service) * 1000;
    state.counters["lp_ms"] = Median(anchor) * 1000;
    state.counters["ratio"] = Median(service) / Median(anchor);
}
BENCHMARK(BM_SmallRawJobDoneAgainstLp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCpuWithAPageSubscribed(benchmark::State& state)
{
    auto page = Service().Page();
    for (const char* type : {"on_printer_creation", "on_printer_modification", "on_printer_deletion"}) {
        page->SendText(Request(type, type));
        if (page->ReadText().find("OK") == std::string::npos) {
            state.SkipWithError("a printer event subscription failed");
            return;
        }
    }
    auto printing = Service().Page();
    SmallJobDone(*printing, 100); // the job watcher has followed a job of this page
    const pid_t cupsd = CupsdPid();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the job's last events pulled
    for (auto _ : state) {
        const long serviceBefore = CpuTicks(Service().Pid());
        const long cupsdBefore = cupsd ? CpuTicks(cupsd) : 0;
        const auto start = TClock::now();
        std::this_thread::sleep_for(kIdleWindow);
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        const long serviceTicks = CpuTicks(Service().Pid()) - serviceBefore;
        const long cupsdTicks = cupsd ? CpuTicks(cupsd) - cupsdBefore : -1;
        state.SetIterationTime(seconds);
        const double perSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
        state.counters["service_ticks"] = static_cast<double>(serviceTicks);
        state.counters["service_cpu_percent"] = 100.0 * serviceTicks / perSecond / seconds;
        state.counters["cupsd_ticks"] = static_cast<double>(cupsdTicks);
    }
}
BENCHMARK(BM_IdleCpuWithAPageSubscribed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
