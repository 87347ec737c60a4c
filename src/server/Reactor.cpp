// The main thread's reactor on epoll, with an eventfd for posted work and a timerfd for timers.
#include "server/Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vlpt {

namespace {

// Keys 0 and 1 mark the reactor's own descriptors in epoll's user data. m_nextKey starts at 2, so
// a key from Add never matches them.
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kTimerKey = 1;
constexpr int kBatch = 64;

// Reads errno, so call it straight after the failed system call, before anything can overwrite it.
[[noreturn]] void ThrowSystem(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

TReactor::TReactor()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!m_epoll)
        ThrowSystem("epoll_create1");
    m_wake = TFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_timerFd = TFileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!m_wake || !m_timerFd)
        ThrowSystem("eventfd");
    // Level-triggered: a wake-up stays visible until it has been read.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.u64 = kTimerKey;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wake) != 0
        || ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_timerFd.Get(), &timer) != 0)
        ThrowSystem("epoll_ctl");
}

// The descriptors close in reverse order: the timer, the wake-up, then the epoll.
TReactor::~TReactor() = default;

std::uint64_t TReactor::Add(int descriptor, std::uint32_t events, TReady ready)
{
    const std::uint64_t key = m_nextKey++;
    epoll_event event{};
    // Edge-triggered: readiness is reported when it changes, so a callback that stops before
    // EAGAIN may get no further event for what is left.
    event.events = events | EPOLLET;
    event.data.u64 = key;
    // Registered before the map entry is made, so a throw leaves m_watched unchanged.
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, descriptor, &event) != 0)
        ThrowSystem("epoll_ctl");
    m_watched.emplace(key, std::move(ready));
    return key;
}

void TReactor::Remove(std::uint64_t key, int descriptor)
{
    // Erasing the entry is what silences the callback, even for an event already fetched in this
    // batch. An unknown key leaves epoll alone, so a repeated Remove cannot unregister a reused
    // descriptor number.
    if (m_watched.erase(key) > 0 && descriptor >= 0)
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, descriptor, nullptr);
}

void TReactor::Post(std::function<void()> work)
{
    bool wake = false;
    {
        std::lock_guard lock(m_postMutex);
        m_posted.push_back(std::move(work));
        // Only the first post since the last drain writes to the eventfd: three posts in a row
        // cost one write. Queue and flag change under one lock, so work is either taken by the
        // drain or wakes the loop again.
        wake = !m_wakePending;
        m_wakePending = true;
    }
    if (wake)
        Wake();
}

void TReactor::Defer(std::function<void()> work)
{
    // Needs no wake-up from within a callback: RunOnce empties this list before it returns.
    m_deferred.push_back(std::move(work));
}

void TReactor::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

TReactor::TTimer TReactor::After(std::chrono::steady_clock::duration delay, std::function<void()> work)
{
    const auto deadline = std::chrono::steady_clock::now() + delay;
    const TTimer timer = m_nextTimer++;
    m_timers.emplace(timer, std::make_pair(deadline, std::move(work)));
    m_deadlines.emplace(deadline, timer);
    // The timerfd is set again only for a new earliest deadline: armed for 50 ms, a timer at 80
    // changes nothing, one at 20 re-arms.
    if (deadline < m_armed)
        ArmTimerNoLock();
    return timer;
}

void TReactor::Cancel(TTimer timer)
{
    const auto found = m_timers.find(timer);
    if (found == m_timers.end())
        return;
    // Timers may share a deadline, so the id picks the right entry.
    auto [first, last] = m_deadlines.equal_range(found->second.first);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second == timer) {
            m_deadlines.erase(entry);
            break;
        }
    }
    m_timers.erase(found);
    // The timerfd may fire early for a cancelled timer; RunTimers then simply re-arms.
}

void TReactor::ArmTimerNoLock()
{
    itimerspec deadline{};
    if (m_deadlines.empty()) {
        m_armed = std::chrono::steady_clock::time_point::max();
    } else {
        m_armed = m_deadlines.begin()->first;
        // Split for an absolute timespec: 12.5 s becomes tv_sec 12 and tv_nsec 500000000.
        const auto since = m_armed.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        deadline.it_value.tv_sec = seconds.count();
        deadline.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
        if (deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0)
            deadline.it_value.tv_nsec = 1; // zero would disarm
    }
    // steady_clock is CLOCK_MONOTONIC on Linux.
    ::timerfd_settime(m_timerFd.Get(), TFD_TIMER_ABSTIME, &deadline, nullptr);
}

void TReactor::RunTimers()
{
    std::uint64_t expirations = 0;
    // Reading clears the expiration, otherwise the level-triggered timerfd would be reported again
    // at once.
    [[maybe_unused]] const ssize_t read = ::read(m_timerFd.Get(), &expirations, sizeof expirations);
    // Taken once, so a timer that a callback adds with a positive delay waits for a later pass.
    const auto now = std::chrono::steady_clock::now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const TTimer timer = m_deadlines.begin()->second;
        m_deadlines.erase(m_deadlines.begin());
        auto found = m_timers.find(timer);
        if (found == m_timers.end())
            continue;
        // Taken out of both maps before it runs, so the callback can add timers or cancel its own
        // id.
        std::function<void()> work = std::move(found->second.second);
        m_timers.erase(found);
        work();
    }
    // Needed even when callbacks added timers: m_armed still holds the past deadline, so After saw
    // theirs as later and did not arm.
    ArmTimerNoLock();
}

bool TReactor::RunOnce()
{
    epoll_event events[kBatch];
    // Timeout 0 never sleeps; on an error count is -1 and the loop is skipped.
    const int count = ::epoll_wait(m_epoll.Get(), events, kBatch, 0);
    bool ran = false;
    for (int index = 0; index < count; ++index) {
        const std::uint64_t key = events[index].data.u64;
        if (key == kWakeKey) {
            std::uint64_t value = 0;
            // Read before the swap: the other way round, it could swallow the wake-up for work
            // posted in between.
            [[maybe_unused]] const ssize_t read = ::read(m_wake.Get(), &value, sizeof value);
            std::vector<std::function<void()>> posted;
            {
                std::lock_guard lock(m_postMutex);
                posted.swap(m_posted);
                m_wakePending = false;
            }
            // Run without the lock, so work may itself call Post.
            for (auto& work : posted)
                work();
            ran = true;
        } else if (key == kTimerKey) {
            RunTimers();
            ran = true;
        } else {
            // Copied: the callback may remove itself (and others of this batch, which are then skipped).
            const auto found = m_watched.find(key);
            if (found == m_watched.end())
                continue;
            TReady ready = found->second;
            ready(events[index].events);
            ran = true;
        }
    }
    // Repeats because deferred work may defer more; the swap keeps the list being walked from
    // growing.
    while (!m_deferred.empty()) {
        std::vector<std::function<void()>> deferred;
        deferred.swap(m_deferred);
        for (auto& work : deferred)
            work();
        ran = true;
    }
    return ran;
}

void TReactor::RunReady(std::chrono::microseconds spin, std::chrono::microseconds budget)
{
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    for (;;) {
        const bool ran = RunOnce();
        const auto now = std::chrono::steady_clock::now();
        if (ran)
            last = now;
        // Checked only between batches, so one long callback can overrun the budget.
        if (now - start >= budget) {
            // Whatever is still ready keeps the descriptor readable: the loop comes back at once.
            return;
        }
        // With the default spin of 0 the first pass that runs nothing ends the call.
        if (!ran && now - last >= spin)
            return;
    }
}

} // namespace vlpt
