// TDefaultPrinterWatcher: notices when the user's default printer changes.
#pragma once

#include "watch/CupsDoorbell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vlpt {

// The new default printer's name (empty when there is none). Runs on the watcher's thread: it may
// hand work to another thread without waiting for it, nothing slow.
using TDefaultPrinterChangeEvent = std::function<void(const std::string& printer)>;

// Thread-safe. Created stopped; Start() runs its thread until Stop() or destruction.
//
// It reads the CUPS default destination as libcups resolves it for this user (LPDEST, PRINTER, the
// lpoptions default, else the server's default) and calls the event with the new name once per
// change; the same printer set again calls nothing. It reads it when something may have changed it:
// the user's or the system's lpoptions file written (inotify), or a printer event announced on its
// doorbell (the server reports a new server default as a state change of both queues, and a queue
// added or deleted may make or unmake the lpoptions default). With both in place it reads it once a
// minute besides; without them, every 5 seconds. A server that cannot be reached is a check
// skipped, not a change: the watcher keeps trying.
class TDefaultPrinterWatcher {
public:
    // The pause between checks while changes are not announced.
    static constexpr std::chrono::milliseconds kInterval{5000};

    TDefaultPrinterWatcher();
    ~TDefaultPrinterWatcher();
    TDefaultPrinterWatcher(const TDefaultPrinterWatcher&) = delete;
    TDefaultPrinterWatcher& operator=(const TDefaultPrinterWatcher&) = delete;

    // Set before Start.
    TDefaultPrinterChangeEvent OnDefaultPrinterChange;
    // The pause between checks, announced changes or not; set before Start (tests shorten it).
    void SetInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    // The longest one check may wait for the server. Default 30 s; set before Start.
    void SetSpoolerTimeout(std::chrono::milliseconds timeout) { m_spoolerTimeoutMs = timeout.count(); }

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
    // Whether changes are announced (the lpoptions files are watched and the server announces its
    // printer events), so that nothing is asked while nothing changes.
    bool Announced() const { return m_announced; }

private:
    void Execute();
    // Waits up to `pause` for Stop; true when stopping.
    bool WaitForStop(std::chrono::milliseconds pause);

    std::optional<std::chrono::milliseconds> m_interval;
    std::atomic<std::chrono::milliseconds::rep> m_spoolerTimeoutMs{30000};
    mutable std::mutex m_lock;
    std::string m_current;
    // The watcher thread sleeps on it between checks; Stop wakes it.
    TCupsDoorbell m_doorbell;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_announced{false};
    std::atomic<std::uint64_t> m_checks{0};
    std::thread m_thread;
};

} // namespace vlpt
