// The test main thread.
#include "TestMainThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace vlpt::test {

// Runs handed-over closures on one dedicated thread, which alternates between draining the queue
// and sleeping in ppoll. RunSync queues a pointer to a task on the caller's stack, writes to the
// eventfd to wake the thread and blocks until the task is done or refused. The mutex guards the
// queue, the stop flag and the ready source, while work and the ready callback run with it
// released so that they can call back in. Stop sets the flag first and then wakes the thread,
// which refuses what is still queued.
TTestMainThread::TTestMainThread()
    : m_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_thread([this] { Run(); })
{
}

TTestMainThread::~TTestMainThread()
{
    Stop();
    ::close(m_signal);
}

void TTestMainThread::RunSync(std::function<void()> work)
{
    // Queueing from the thread itself would wait for work that this same thread has to run, a
    // deadlock.
    if (IsCurrent()) {
        work();
        return;
    }
    TTask task{std::move(work)};
    std::unique_lock lock(m_mutex);
    if (m_stopped)
        throw EMainThreadGone();
    m_queue.push_back(&task);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_signal, &one, sizeof one);
    task.Finished.wait(lock, [&] { return task.Done || task.Refused; });
    if (task.Refused)
        throw EMainThreadGone();
    if (task.Failure)
        std::rethrow_exception(task.Failure);
}

void TTestMainThread::SetReadySource(int descriptor, std::function<void()> ready)
{
    std::lock_guard lock(m_mutex);
    m_sourceDescriptor = ready ? descriptor : -1;
    m_ready = std::move(ready);
}

void TTestMainThread::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_signal, &one, sizeof one);
    if (m_thread.joinable() && !IsCurrent())
        m_thread.join();
}

bool TTestMainThread::RunQueued()
{
    for (;;) {
        TTask* task = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return false;
            if (m_queue.empty())
                return true;
            task = m_queue.front();
            m_queue.pop_front();
        }
        try {
            task->Work();
        } catch (...) {
            task->Failure = std::current_exception();
        }
        // The notification is sent under the lock because the task lives on the waiter's stack:
        // once the waiter sees Done it returns and destroys Finished.
        std::lock_guard lock(m_mutex);
        task->Done = true;
        task->Finished.notify_one();
    }
}

void TTestMainThread::WaitAndServe(const std::chrono::steady_clock::time_point* until)
{
    int descriptor = -1;
    {
        std::lock_guard lock(m_mutex);
        descriptor = m_sourceDescriptor;
    }
    // A descriptor of -1 makes ppoll skip the second entry, so without a source the signal alone
    // wakes the thread.
    pollfd sources[2] = {{m_signal, POLLIN, 0}, {descriptor, POLLIN, 0}};
    timespec timeout{};
    if (until) {
        // A deadline already past gives a zero timeout, a plain poll; 1.5 s left becomes 1 s and
        // 500000000 ns.
        const auto left = std::max(std::chrono::nanoseconds(0),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now()));
        timeout = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    }
    ::ppoll(sources, 2, until ? &timeout : nullptr, nullptr);
    if ((sources[0].revents & POLLIN) != 0) {
        // One read resets the counter, so several writes merge into one wake-up; that is enough
        // because RunQueued then drains the whole queue.
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_signal, &value, sizeof value);
    }
    if ((sources[1].revents & POLLIN) != 0) {
        std::function<void()> ready;
        {
            std::lock_guard lock(m_mutex);
            ready = m_ready;
        }
        if (ready)
            ready();
    }
}

void TTestMainThread::Run()
{
    for (;;) {
        if (!RunQueued())
            break;
        WaitAndServe(nullptr);
    }
    std::lock_guard lock(m_mutex);
    for (TTask* task : m_queue) {
        task->Refused = true;
        task->Finished.notify_one();
    }
    m_queue.clear();
}

void TTestMainThread::ServeUntil(std::chrono::steady_clock::time_point until)
{
    std::function<void()> ready;
    {
        std::lock_guard lock(m_mutex);
        ready = m_ready;
    }
    if (ready)
        ready();
    while (std::chrono::steady_clock::now() < until) {
        if (!RunQueued()) {
            // Stop refuses what is queued once the running work returns; until then only pause.
            std::this_thread::sleep_until(until);
            return;
        }
        WaitAndServe(&until);
    }
}

} // namespace vlpt::test
