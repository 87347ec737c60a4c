// An epoll reactor run by the main thread: ready descriptors, timers, and work other threads post.
#pragma once

#include "shell/Owned.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vlpt {

// Main thread only, except Post. Descriptor() is readable whenever something waits to be run, so
// the main thread's loop can sleep on it and call RunReady when it wakes.
class TReactor {
public:
    using TReady = std::function<void(std::uint32_t events)>;
    using TTimer = std::uint64_t;

    // Throws std::system_error when the kernel refuses the epoll, eventfd or timerfd.
    TReactor();
    ~TReactor();
    TReactor(const TReactor&) = delete;
    TReactor& operator=(const TReactor&) = delete;

    int Descriptor() const { return m_epoll.Get(); }

    // Watches `descriptor` edge-triggered for `events` (EPOLLIN, EPOLLOUT...); `ready` gets the
    // events that occurred. The returned key removes it. The descriptor stays the caller's.
    std::uint64_t Add(int descriptor, std::uint32_t events, TReady ready);
    void Remove(std::uint64_t key, int descriptor);

    // Thread-safe: `work` runs on the main thread at its next turn.
    void Post(std::function<void()> work);
    // Runs `work` at the end of this turn (before the loop sleeps again), after what is ready.
    void Defer(std::function<void()> work);

    // Runs `work` once `delay` has passed; 0 is never returned.
    TTimer After(std::chrono::steady_clock::duration delay, std::function<void()> work);
    // Nothing happens for a timer that has run or was cancelled.
    void Cancel(TTimer timer);

    // Runs everything that is ready without waiting, then keeps looking for `spin` after the last
    // thing it ran (a page that answers at once is served without a sleep and a wake-up). Stops
    // after `budget` in all so that the rest of the main loop gets its turn; Descriptor() stays
    // readable when work is left.
    void RunReady(std::chrono::microseconds spin = {}, std::chrono::microseconds budget = std::chrono::milliseconds(4));

private:
    // Runs one batch; true when anything ran.
    bool RunOnce();
    void RunTimers();
    void ArmTimerNoLock();
    void Wake();

    // Declared in this order so that they close in reverse.
    TFileDescriptor m_epoll;
    TFileDescriptor m_wake;
    TFileDescriptor m_timerFd;
    std::uint64_t m_nextKey = 2;
    std::unordered_map<std::uint64_t, TReady> m_watched;

    std::multimap<std::chrono::steady_clock::time_point, TTimer> m_deadlines;
    std::unordered_map<TTimer, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_timers;
    TTimer m_nextTimer = 1;
    std::chrono::steady_clock::time_point m_armed = std::chrono::steady_clock::time_point::max();

    std::vector<std::function<void()>> m_deferred;

    std::mutex m_postMutex;
    std::vector<std::function<void()>> m_posted;
    bool m_wakePending = false;
};

} // namespace vlpt
