// The synchronous hand-over to the Qt main thread.
#include "shell/ui/QtMainThread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

namespace vlpt {

namespace {

QEvent::Type DrainEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

TQtMainThread::TQtMainThread()
    : m_arrivedSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Every loop announces that it is about to sleep; back in the top-level loop after a nested one
    // has ended, that is the moment to pick up the work which had to wait.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (!MayDrain())
                return;
            std::lock_guard lock(m_mutex);
            if ((!m_queue.empty() || m_sourceDeferred) && !m_drainPosted)
                PostDrainNoLock();
        });
    }
}

TQtMainThread::~TQtMainThread()
{
    Stop();
    delete m_notifier.data();
    // The eventfd closes after the notifier has gone.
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
    if (m_serving) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_arrivedSignal.Get(), &one, sizeof one);
    }
    task.Finished.wait(lock, [&] { return task.Done || task.Refused; });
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
    if (MayDrain()) {
        Drain();
        if (m_sourceDeferred && m_notifier) {
            m_sourceDeferred = false;
            m_notifier->setEnabled(true);
        }
    }
    return true;
}

void TQtMainThread::SetReadySource(int descriptor, std::function<void()> ready)
{
    if (QThread::currentThread() != thread()) {
        // Only once the loop has ended: the notifier stays until destruction but calls nothing.
        std::lock_guard lock(m_mutex);
        m_ready = nullptr;
        return;
    }
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_sourceDeferred = false;
    m_sourceDescriptor = ready ? descriptor : -1;
    {
        std::lock_guard lock(m_mutex);
        m_ready = std::move(ready);
    }
    if (m_sourceDescriptor < 0)
        return;
    m_notifier = new QSocketNotifier(m_sourceDescriptor, QSocketNotifier::Read, this);
    connect(m_notifier.data(), &QSocketNotifier::activated, this, [this] { OnSourceReady(); });
}

std::function<void()> TQtMainThread::ReadyFunction() const
{
    std::lock_guard lock(m_mutex);
    return m_ready;
}

void TQtMainThread::OnSourceReady()
{
    if (!MayDrain()) {
        // A modal dialog's loop (or work of our own running): the source waits for the top level.
        if (m_notifier)
            m_notifier->setEnabled(false);
        m_sourceDeferred = true;
        return;
    }
    const std::function<void()> ready = ReadyFunction();
    if (!ready)
        return;
    m_draining = true;
    try {
        ready();
    } catch (...) {
    }
    m_draining = false;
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
    if (!mayServe) {
        std::this_thread::sleep_until(until);
        return;
    }
    // Events processed by served work must not start a drain of their own under this one.
    const bool wasDraining = m_draining;
    m_draining = true;
    const std::function<void()> ready = ReadyFunction();
    // Work may wait that no descriptor announces (what the current work has just sent).
    if (ready)
        ready();
    for (;;) {
        for (;;) {
            TTask* task = nullptr;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopped || m_queue.empty()) {
                    m_serving = true;
                    break;
                }
                task = m_queue.front();
                m_queue.pop_front();
            }
            RunTask(*task);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            break;
        pollfd sources[2] = {{m_arrivedSignal.Get(), POLLIN, 0}, {ready ? m_sourceDescriptor : -1, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        const int count = ::ppoll(sources, 2, &timeout, nullptr);
        if (count < 0 && errno != EINTR)
            break;
        if ((sources[0].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_arrivedSignal.Get(), &value, sizeof value);
        }
        if (ready && (sources[1].revents & POLLIN) != 0)
            ready();
    }
    {
        std::lock_guard lock(m_mutex);
        m_serving = false;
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
    std::lock_guard lock(m_mutex);
    task.Done = true;
    task.Finished.notify_one();
}

void TQtMainThread::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (TTask* task : m_queue) {
            task->Refused = true;
            task->Finished.notify_one();
        }
        m_queue.clear();
    }
}

} // namespace vlpt
