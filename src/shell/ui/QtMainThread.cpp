// The synchronous hand-over to the Qt main thread.
#include "shell/ui/QtMainThread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace vlpt {

namespace {

QEvent::Type DrainEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

TQtMainThread::TQtMainThread()
{
    // Every loop announces that it is about to sleep; back in the top-level loop after a nested one
    // has ended, that is the moment to pick up the work which had to wait.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (!MayDrain())
                return;
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty() && !m_drainPosted)
                PostDrainNoLock();
        });
    }
}

TQtMainThread::~TQtMainThread()
{
    Stop();
}

void TQtMainThread::RunSync(std::function<void()> work)
{
    if (!QCoreApplication::instance() || QThread::currentThread() == thread()) {
        work();
        return;
    }
    TTask task{std::move(work)};
    std::unique_lock lock(m_mutex);
    if (m_stopped)
        throw EMainThreadStopped();
    m_queue.push_back(&task);
    if (!m_drainPosted)
        PostDrainNoLock();
    m_arrived.notify_all();
    m_finished.wait(lock, [&] { return task.Done || task.Refused; });
    if (task.Refused)
        throw EMainThreadStopped();
    if (task.Failure)
        std::rethrow_exception(task.Failure);
}

int TQtMainThread::Exec()
{
    // The application's loop is one level deeper than the caller. Taken here rather than from
    // inside the loop: a timer that happens to fire first in a nested loop would name that one.
    m_topLevel = QThread::currentThread()->loopLevel() + 1;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = false;
        if (!m_queue.empty() && !m_drainPosted)
            PostDrainNoLock();
    }
    const int exitCode = QCoreApplication::exec();
    m_topLevel = -1;
    Stop();
    return exitCode;
}

std::size_t TQtMainThread::PendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

bool TQtMainThread::event(QEvent* event)
{
    if (event->type() != DrainEventType())
        return QObject::event(event);
    {
        std::lock_guard lock(m_mutex);
        m_drainPosted = false;
    }
    // Inside a nested loop the work stays queued; aboutToBlock posts again from the top level.
    if (MayDrain())
        Drain();
    return true;
}

void TQtMainThread::PostDrainNoLock()
{
    m_drainPosted = true;
    QCoreApplication::postEvent(this, new QEvent(DrainEventType()));
}

bool TQtMainThread::MayDrain() const
{
    return m_topLevel > 0 && !m_draining && QThread::currentThread()->loopLevel() == m_topLevel;
}

void TQtMainThread::Drain()
{
    m_draining = true;
    for (;;) {
        TTask* task = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty() || m_stopped)
                break;
            task = m_queue.front();
            m_queue.pop_front();
        }
        RunTask(*task);
    }
    m_draining = false;
}

void TQtMainThread::ServeUntil(std::chrono::steady_clock::time_point until)
{
    // Only where the top-level loop could run the work: a wait inside a modal dialog's loop serves
    // nothing, as the dialog's loop itself does not.
    const bool mayServe = m_topLevel > 0 && QThread::currentThread()->loopLevel() == m_topLevel;
    // Events processed by served work must not start a drain of their own under this one.
    const bool wasDraining = m_draining;
    m_draining = true;
    std::unique_lock lock(m_mutex);
    while (m_arrived.wait_until(lock, until, [&] { return mayServe && !m_stopped && !m_queue.empty(); })) {
        TTask* task = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        RunTask(*task);
        lock.lock();
    }
    m_draining = wasDraining;
}

void TQtMainThread::RunTask(TTask& task)
{
    try {
        task.Work();
    } catch (...) {
        task.Failure = std::current_exception();
    }
    {
        std::lock_guard lock(m_mutex);
        task.Done = true;
    }
    m_finished.notify_all();
}

void TQtMainThread::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (TTask* task : m_queue)
            task->Refused = true;
        m_queue.clear();
    }
    m_finished.notify_all();
}

} // namespace vlpt
