// TDefaultPrinterWatcher: notices when the user's default printer changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vlpt {

// The new default printer's name (empty when there is none). Runs on the watcher's thread: it may
// hand work to another thread without waiting for it, nothing slow.
using TDefaultPrinterChangeEvent = std::function<void(const std::string& printer)>;

// Thread-safe. Created stopped; Start() runs its thread until Stop() or destruction.
//
// Every interval (5 s) it reads the CUPS default destination as libcups resolves it for this user
// (LPDEST, PRINTER, the lpoptions default, else the server's default) and calls the event with the
// new name once per change; the same printer set again calls nothing. A server that cannot be
// reached is a check skipped, not a change: the watcher keeps trying at the same interval.
class TDefaultPrinterWatcher {
public:
    static constexpr std::chrono::milliseconds kInterval{5000};

    TDefaultPrinterWatcher();
    ~TDefaultPrinterWatcher();
    TDefaultPrinterWatcher(const TDefaultPrinterWatcher&) = delete;
    TDefaultPrinterWatcher& operator=(const TDefaultPrinterWatcher&) = delete;

    // Set before Start.
    TDefaultPrinterChangeEvent OnDefaultPrinterChange;
    // The pause between checks; set before Start (tests shorten it).
    void SetInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    // The longest one check may wait for the server. Default 30 s; set before Start.
    void SetSpoolerTimeout(std::chrono::milliseconds timeout) { m_spoolerTimeout = timeout; }

    // Starts the thread (once); the first check only learns the current default.
    void Start();
    // Ends the thread. Idempotent.
    void Stop();
    // Whether the thread runs; set once the first check has been made (answered or not).
    bool Running() const { return m_running; }
    // Checks made so far, answered or not (for tests: "two more checks and no event").
    std::uint64_t Checks() const { return m_checks; }
    // The default printer of the last answered check.
    std::string Current() const;

private:
    void Execute();
    bool WaitForStop(std::chrono::milliseconds pause);

    std::chrono::milliseconds m_interval = kInterval;
    std::chrono::milliseconds m_spoolerTimeout{30000};
    mutable std::mutex m_lock;
    std::condition_variable m_stopSignal;
    bool m_stopRequested = false;
    std::string m_current;
    std::atomic<bool> m_running{false};
    std::atomic<std::uint64_t> m_checks{0};
    std::thread m_thread;
};

} // namespace vlpt
