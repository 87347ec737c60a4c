// TPrintJobsWatcher: follows every job on the CUPS server and reports its status to registered handlers.
#pragma once

#include "watch/ArboTypes.h"
#include "watch/CupsDoorbell.h"
#include "watch/WatchSubscription.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vlpt {

// Change flags of a status: job added, set, deleted, written.
namespace JobChange {
constexpr std::uint32_t kAdded = 0x100;
constexpr std::uint32_t kSet = 0x200;
constexpr std::uint32_t kDeleted = 0x400;
constexpr std::uint32_t kWritten = 0x800;
constexpr std::uint32_t kAll = 0xFF00;
} // namespace JobChange

// A job's status update; last = true when the job has left the spooler and nothing follows. A
// final status with Lost set means the watcher gave the job up because the server went away.
// Runs on the watcher's thread (live) or the registering thread (history replay), always under the
// callbacks lock: it may send through a dispatcher, RegisterJob and UnregisterJob, nothing slow.
using TPrintJobUpdateEvent = std::function<void(std::uint32_t jobId, const TPrintJobStatusPtr& update, bool last)>;

// One cached status with the change flags of the event that produced it.
struct TPrintJobStatusCacheItem {
    TPrintJobStatusPtr Status;
    std::uint32_t Change = 0;
};

// Thread-safe. Lock order: the callbacks lock before the cache lock, never the other way.
// Created stopped; Start() runs the watcher thread until Stop() or destruction. It asks the server
// for events at a short interval only while a registered job moves, less and less often while the
// registered jobs all wait (held, stopped, on a paused printer), and with nothing registered when
// the server announces an event on the watcher's doorbell, once a minute besides (every 10 seconds
// where the server announces nothing); a registration or a lookup that found nothing has it ask at once.
//
// A server that goes away is tried again every 2 seconds, for as long as it takes. The jobs being
// watched wait for it for the spooler time-out (counted from the last answer); a server that is
// back by then (a restart) keeps them, and their states are read anew. After it they are ended
// with a lost status (see EndLostJobs), and so are jobs registered while the server stays away and
// jobs that a server coming back no longer knows.
class TPrintJobsWatcher {
public:
    static constexpr std::size_t kMaxCachedJobs = 200;
    // The description of a lost job's final status.
    static constexpr const char* kServerGone = "The print server went away";

    TPrintJobsWatcher();
    ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    // Starts the thread (once). A server that is not running is retried with a pause.
    void Start();
    // Ends the thread and cancels the server subscription. Idempotent.
    void Stop();
    // Whether the thread runs (it ends only by Stop).
    bool Running() const { return m_running; }
    // Whether the subscription on the server is in place and events are arriving.
    bool Subscribed() const { return m_subscribed; }
    // Whether the server announces the subscription's events on the watcher's doorbell.
    bool Announced() const { return m_announced; }
    // The longest any one request to the server may wait for its answer, and how long watched jobs
    // wait for a server that went away. Default 30 s. Any thread; applies from the next request.
    void SetSpoolerTimeout(std::chrono::milliseconds timeout) { m_spoolerTimeout = timeout.count(); }
    std::chrono::milliseconds SpoolerTimeout() const { return std::chrono::milliseconds(m_spoolerTimeout.load()); }

    // Registers `callback` for the job under the registrant `owner` and replays the job's cached
    // history to it at once (last = true only on a final deleted status). The registration lasts
    // until the returned handle goes (or is reset), the job's final status, or UnregisterJob /
    // UnregisterAll of the owner, whichever comes first; the watcher must outlive the handle. Any thread.
    [[nodiscard]] TWatchSubscription RegisterJob(std::uint32_t jobId, const void* owner, TPrintJobUpdateEvent callback);
    // Removes the owner's registrations for the job. Once it returns, no callback of theirs runs
    // on another thread. Any thread.
    void UnregisterJob(std::uint32_t jobId, const void* owner);
    // Removes all of the owner's registrations (a connection or handler going away).
    void UnregisterAll(const void* owner);
    // The id of the most recently added cached job whose document name contains `name`; 0 when none.
    std::uint32_t JobIdByDocumentName(const std::string& name) const;

    // One status of a job: dispatched to the registrations (the job's registrations are removed
    // when `change` says deleted) and added to the cache. The watcher thread calls it for each event.
    void ProcessUpdate(const TPrintJobStatusPtr& status, std::uint32_t change);
    // The ids of the jobs that have registrations.
    std::vector<std::uint32_t> WatchedJobs() const;
    // Ends each job with a final, lost status (error and deleted, described by kServerGone), as a
    // deleted event would: its registrations get it with last = true and are removed, and it is
    // cached for later registrations. The watcher thread calls it when the server is gone.
    void EndLostJobs(const std::vector<std::uint32_t>& jobIds);

private:
    struct TRegistration {
        std::uint64_t Serial = 0;
        const void* Owner = nullptr;
        TPrintJobUpdateEvent Callback;
    };

    void Execute();
    void Dispatch(std::uint32_t jobId, const TPrintJobStatusPtr& status, bool last);
    void CacheAdd(const TPrintJobStatusPtr& status, std::uint32_t change);
    bool IsRegisteredNoLock(std::uint32_t jobId, std::uint64_t serial) const;
    void RemoveSerialNoLock(std::uint32_t jobId, std::uint64_t serial);
    // Has the watcher thread pull at once. Any thread.
    void Wake() const;
    // Waits up to `ms` for Stop or Wake; true when stopping.
    bool WaitForStop(int ms);

    mutable std::recursive_mutex m_callbacksLock;
    mutable std::mutex m_cacheLock;
    std::map<std::uint32_t, std::vector<TRegistration>> m_callbacks;
    std::deque<std::pair<std::uint32_t, std::vector<TPrintJobStatusCacheItem>>> m_cache;
    std::uint64_t m_nextSerial = 1;

    // The watcher thread sleeps on it between rounds; Wake and Stop ring it.
    TCupsDoorbell m_doorbell;
    std::atomic<bool> m_stopping{false}; // Stop has begun: requests in progress give up
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_subscribed{false};
    std::atomic<bool> m_announced{false};
    std::atomic<std::chrono::milliseconds::rep> m_spoolerTimeout{30000};
    std::thread m_thread;
};

} // namespace vlpt
