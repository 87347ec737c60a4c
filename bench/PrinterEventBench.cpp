// From lpadmin changing a queue to the printers watcher's event: the median over 20 changes,
// against lpadmin's own run time measured side by side; then the watcher's CPU time while idle;
// then the whole way to a page: lpadmin adding, changing and deleting a queue (20 of each) to the
// event a page subscribed through the running service receives.
// Run inside the test environment (scripts/bench.sh; VLPT_TESTENV and CUPS_SERVER point there).
#include "BenchService.h"
#include "ProcessFigures.h"
#include "watch/PrintersWatcher.h"

#include "support/Process.h"
#include "support/TestEnv.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace vlpt;
using namespace vlpt::test;
using Clock = std::chrono::steady_clock;

namespace {

// The page's messages as they arrive, each with its time, read on a thread of its own.
class TPageEvents {
public:
    explicit TPageEvents(std::unique_ptr<TTestWebSocketClient> page) : m_page(std::move(page)) {}
    ~TPageEvents()
    {
        if (m_reader.joinable())
            m_reader.join();
    }
    TTestWebSocketClient& Page() { return *m_page; }
    // Reads until `ends` end messages have come (one per subscription closed).
    void StartReading(int ends)
    {
        m_reader = std::thread([this, ends] {
            int seen = 0;
            while (seen < ends) {
                std::string text;
                try {
                    text = m_page->ReadText();
                } catch (const std::exception&) {
                    break;
                }
                if (text.find("\"last\"") != std::string::npos)
                    ++seen;
                std::lock_guard lock(m_mutex);
                m_messages.push_back({Clock::now(), std::move(text)});
                m_arrived.notify_all();
            }
        });
    }
    // The time of the first message from now on holding every one of `parts`; nullopt after 30 s.
    std::optional<Clock::time_point> WaitFor(const std::vector<std::string>& parts)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Clock::time_point> at;
        m_arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            while (!m_messages.empty()) {
                auto [time, text] = std::move(m_messages.front());
                m_messages.pop_front();
                if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) { return text.find(part) != std::string::npos; })) {
                    at = time;
                    return true;
                }
            }
            return false;
        });
        return at;
    }

private:
    std::unique_ptr<TTestWebSocketClient> m_page;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<std::pair<Clock::time_point, std::string>> m_messages;
};

// lpadmin to the page's event, per kind of change; false when an event did not come.
bool PageLatencies(const TTestEnv& env)
{
    TPageEvents events(Service().Page());
    for (const char* kind : {"on_printer_creation", "on_printer_modification", "on_printer_deletion"}) {
        events.Page().SendText(std::string(R"({"id":")") + kind + R"(","type":")" + kind + R"("})");
        if (events.Page().ReadText().find("OK") == std::string::npos) {
            std::fprintf(stderr, "%s was not subscribed\n", kind);
            return false;
        }
    }
    events.StartReading(3);
    const std::string socket = env.CupsSocket().string();
    std::vector<double> added, changed, deleted;
    auto timed = [&](const std::vector<std::string>& command, const std::vector<std::string>& parts, std::vector<double>& into) {
        const auto start = Clock::now();
        if (!RunProcess(command, {}, std::chrono::seconds(30)).Exit.Succeeded()) {
            std::fprintf(stderr, "%s failed\n", command[3].c_str());
            return false;
        }
        const auto at = events.WaitFor(parts);
        if (!at) {
            std::fprintf(stderr, "no page event after lpadmin %s %s\n", command[3].c_str(), command[4].c_str());
            return false;
        }
        into.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
        return true;
    };
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i) {
        const std::string name = "bench-page-" + std::to_string(::getpid()) + "-" + std::to_string(i);
        const std::string text = "page change " + std::to_string(i);
        ok = timed({"lpadmin", "-h", socket, "-p", name, "-v", "socket://127.0.0.1:9", "-m", "raw", "-E"},
                   {R"("on_printer_creation")", name}, added)
            && timed({"lpadmin", "-h", socket, "-p", name, "-D", text}, {R"("on_printer_modification")", text}, changed)
            && timed({"lpadmin", "-h", socket, "-x", name}, {R"("on_printer_deletion")", name}, deleted);
        std::this_thread::sleep_for(std::chrono::milliseconds(97 + 13 * i));
    }
    for (const char* kind : {"on_printer_creation", "on_printer_modification", "on_printer_deletion"})
        events.Page().SendText(std::string(R"({"id":")") + kind + R"(","type":"close"})");
    if (!ok)
        return false;
    std::printf("through the service to a page (median / max ms over 20): added %.1f / %.1f, changed %.1f / %.1f, "
                "deleted %.1f / %.1f\n",
                Median(added), *std::max_element(added.begin(), added.end()), Median(changed),
                *std::max_element(changed.begin(), changed.end()), Median(deleted),
                *std::max_element(deleted.begin(), deleted.end()));
    return true;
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
    const double cpuBefore = CpuSeconds(::getpid());
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double cpu = CpuSeconds(::getpid()) - cpuBefore;
    std::printf("idle: %.3f s CPU in %.1f s = %.3f %% of one core\n", cpu, idleSeconds, 100.0 * cpu / idleSeconds);
    watcher.Stop();
    return PageLatencies(env) ? 0 : 1;
}
