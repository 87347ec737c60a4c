// The test main thread.
#include "TestMainThread.h"

namespace vlpt::test {

TTestMainThread::TTestMainThread()
    : m_thread([this] { Run(); })
{
}

TTestMainThread::~TTestMainThread()
{
    Stop();
}

void TTestMainThread::RunSync(std::function<void()> work)
{
    if (IsCurrent()) {
        work();
        return;
    }
    TTask task{std::move(work)};
    std::unique_lock lock(m_mutex);
    if (m_stopped)
        throw EMainThreadGone();
    m_queue.push_back(&task);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return task.Done || task.Refused; });
    if (task.Refused)
        throw EMainThreadGone();
    if (task.Failure)
        std::rethrow_exception(task.Failure);
}

void TTestMainThread::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable() && !IsCurrent())
        m_thread.join();
}

void TTestMainThread::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopped || !m_queue.empty(); });
        if (m_stopped) {
            for (TTask* task : m_queue)
                task->Refused = true;
            m_queue.clear();
            m_changed.notify_all();
            return;
        }
        TTask* task = m_queue.front();
        m_queue.pop_front();
        RunTask(*task, lock);
    }
}

void TTestMainThread::ServeUntil(std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(m_mutex);
    while (m_changed.wait_until(lock, until, [&] { return m_stopped || !m_queue.empty(); })) {
        if (m_stopped) {
            // Stop refuses what is queued once the running work returns; until then only pause.
            lock.unlock();
            std::this_thread::sleep_until(until);
            return;
        }
        TTask* task = m_queue.front();
        m_queue.pop_front();
        RunTask(*task, lock);
    }
}

void TTestMainThread::RunTask(TTask& task, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    try {
        task.Work();
    } catch (...) {
        task.Failure = std::current_exception();
    }
    lock.lock();
    task.Done = true;
    m_changed.notify_all();
}

} // namespace vlpt::test
