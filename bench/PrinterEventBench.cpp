// From lpadmin changing a queue to the printers watcher's event: the median over 20 changes,
// against lpadmin's own run time measured side by side; then the watcher's CPU time while idle.
// Run inside the test environment (scripts/testenv.sh start build/testenv, CUPS_SERVER pointing there).
#include "watch/PrintersWatcher.h"

#include "support/Process.h"
#include "support/TestEnv.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace vlpt;
using namespace vlpt::test;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system CPU time of this process, in seconds (/proc/self/stat fields 14 and 15).
double ProcessCpuSeconds()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const TTestEnv env = TTestEnv::Running();
    TPrintersWatcher watcher;
    watcher.Start();
    std::mutex mutex;
    std::condition_variable arrived;
    std::string lastComment;
    Clock::time_point lastAt;
    TTestQueue queue(env, "bench-events");
    const std::string name = queue.Name();
    watcher.Subscribe(PrinterChange::kSet, &watcher, [&](std::uint32_t, const TExtendedInfoPrinterPtr& info, bool) {
        if (!info->Name.HasValue() || info->Name.Value() != name || !info->Comment.HasValue())
            return;
        std::lock_guard lock(mutex);
        lastComment = info->Comment.Value();
        lastAt = Clock::now();
        arrived.notify_all();
    });
    while (!watcher.Subscribed())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> latencies;
    std::vector<double> anchors;
    for (int i = 0; i < 20; ++i) {
        const std::string text = "bench change " + std::to_string(i);
        const auto start = Clock::now();
        const TProcessResult result = RunProcess({"lpadmin", "-h", env.CupsSocket().string(), "-p", name, "-D", text}, {},
                                                 std::chrono::seconds(30));
        const auto done = Clock::now();
        if (!result.Exit.Succeeded()) {
            std::fprintf(stderr, "lpadmin failed: %s\n", result.Errors.c_str());
            return 1;
        }
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return lastComment == text; })) {
            std::fprintf(stderr, "no event for change %d\n", i);
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(lastAt - start).count());
        anchors.push_back(std::chrono::duration<double, std::milli>(done - start).count());
        lock.unlock();
        // Changes one at a time, at different points of the pull interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(97 + 13 * i));
    }
    const double median = Median(latencies);
    const double anchor = Median(anchors);
    std::printf("lpadmin -D -> event: median %.1f ms, max %.1f ms over %zu changes\n", median,
                *std::max_element(latencies.begin(), latencies.end()), latencies.size());
    std::printf("anchor (lpadmin's own run time): median %.1f ms; ratio %.2f\n", anchor, median / anchor);

    // Idle: nothing changes for 20 s; the process's CPU time is the watcher's (its pulls).
    const double cpuBefore = ProcessCpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    std::printf("idle: %.3f s CPU in %.1f s = %.3f %% of one core\n", cpu, idleSeconds, 100.0 * cpu / idleSeconds);
    watcher.Stop();
    return 0;
}
