// TPrintersWatcher: follows the CUPS server's queues being added, changed and deleted.
#pragma once

#include "watch/ArboTypes.h"
#include "watch/CupsDoorbell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlpt {

// Change flags of a printer event, as the Windows spooler numbers them.
namespace PrinterChange {
constexpr std::uint32_t kAdded = 0x1;
constexpr std::uint32_t kSet = 0x2;
constexpr std::uint32_t kDeleted = 0x4;
constexpr std::uint32_t kFailedConnection = 0x8;
constexpr std::uint32_t kAll = 0xFF;
// Any job change: such an event never reaches a printer subscriber.
constexpr std::uint32_t kJobChanges = 0xFF00;
} // namespace PrinterChange

using TExtendedInfoPrinterPtr = std::shared_ptr<const TExtendedInfoPrinter>;

// One printer event: the change flags, what the event carried, last (always false). Runs on the
// watcher's thread under its subscription lock: it may send through a dispatcher, hand work to
// another thread without waiting for it, and Unsubscribe; it must not wait for the main thread.
using TPrintUpdateEvent = std::function<void(std::uint32_t evtType, const TExtendedInfoPrinterPtr& update, bool last)>;

// Thread-safe (own lock). Created stopped; Start() runs its thread until Stop() or destruction.
//
// One server-wide IPP subscription to the printer events (its own, beside the job watcher's). Where
// the server announces its events on the watcher's doorbell, they are pulled when announced and
// otherwise once a minute, so that an idle service asks nothing; where it does not, they are
// pulled soon after an event and then less often, up to kIdlePollCeiling apart while nothing
// happens, so that an event still arrives within that bound. Nothing asks the server for every printer except when the
// subscription is made anew (after a start, a server restart or lost events), to learn which
// queues came or went meanwhile. Each event becomes the change flags of the Windows spooler and a
// record holding what the event carried plus the printer's status fields from its full record.
// A server that is away, or a subscription the server refuses, is tried again every 2 seconds for
// as long as it takes; the watcher counts as running all the while, so subscriptions made
// meanwhile are kept and get their events once the server is back.
class TPrintersWatcher {
public:
    // The longest pause between two pulls of the server's events when they are not announced.
    static constexpr std::chrono::milliseconds kIdlePollCeiling{2000};

    TPrintersWatcher();
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    // Marks the watcher running and starts its thread (once).
    void Start();
    // Ends the thread and cancels the server subscription; afterwards the watcher is not running.
    void Stop();
    bool Running() const { return m_running; }
    // Whether the subscription on the server is in place and events are arriving.
    bool Subscribed() const { return m_subscribed; }
    // Whether the server announces the subscription's events on the watcher's doorbell.
    bool Announced() const { return m_announced; }
    // The longest any one request to the server may wait for its answer. Default 30 s. Any thread.
    void SetSpoolerTimeout(std::chrono::milliseconds timeout) { m_spoolerTimeout = timeout.count(); }
    std::chrono::milliseconds SpoolerTimeout() const { return std::chrono::milliseconds(m_spoolerTimeout.load()); }

    // False when the watcher is not running; otherwise appends `callback` of `owner` to the list of
    // `mask` (masks keep the order of their first subscription), calls `subscribed` (when set)
    // still under the lock, so that it runs before any event reaches the callback, and returns
    // true. Any thread.
    bool Subscribe(std::uint32_t mask, const void* owner, TPrintUpdateEvent callback,
                   const std::function<void()>& subscribed = {});
    // Removes every callback of `owner`. Once it returns no callback of theirs runs on another
    // thread. Any thread, also from inside a callback.
    void Unsubscribe(const void* owner);
    // The number of callbacks subscribed (for tests and diagnostics).
    std::size_t SubscriptionCount() const;

    // Calls, under the lock, every callback of every mask that shares a flag with `change`, masks
    // in their order and callbacks in theirs, with (change, info, false); nothing when `change`
    // holds a job change. The watcher thread calls it for each event.
    void Dispatch(std::uint32_t change, const TExtendedInfoPrinterPtr& info);

private:
    struct TSubscription {
        const void* Owner = nullptr;
        std::uint64_t Serial = 0;
        TPrintUpdateEvent Callback;
    };

    void Execute();
    bool IsSubscribedNoLock(std::uint64_t serial) const;
    // Waits up to `ms` for Stop; true when stopping.
    bool WaitForStop(int ms);

    mutable std::recursive_mutex m_lock;
    std::vector<std::pair<std::uint32_t, std::vector<TSubscription>>> m_subscriptions;
    std::uint64_t m_nextSerial = 1;

    // The watcher thread sleeps on it between rounds; Stop wakes it.
    TCupsDoorbell m_doorbell;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_subscribed{false};
    std::atomic<bool> m_announced{false};
    std::atomic<std::chrono::milliseconds::rep> m_spoolerTimeout{30000};
    std::thread m_thread;
};

} // namespace vlpt
