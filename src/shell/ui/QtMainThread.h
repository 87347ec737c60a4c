// The synchronous hand-over to the Qt main thread: queued work runs only from the main loop itself.
#pragma once

#include "shell/Owned.h"
#include "shell/ShellRoles.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace vlpt {

// Raised to a waiting caller when the main loop has ended and its work will never run.
class EMainThreadStopped : public std::runtime_error {
public:
    EMainThreadStopped() : std::runtime_error("The main thread has stopped") {}
};

// Created and destroyed on the main thread, after the application object; RunSync and
// PendingCount are thread-safe (own mutex).
//
// Work handed over from another thread waits in a queue that is drained only while the main
// thread is in its top-level loop (the one Exec runs) and no queued work is already running. A
// modal dialog's nested loop (the permission prompt, a message box, the About window) therefore
// never runs another connection's work: it waits, and runs in order once the dialog has closed.
// A WaitFor called from work of the top-level loop serves the queue during its pauses. The ready
// source (the server's reactor) is served in the same places, and is left alone while a modal
// dialog's loop runs.
class TQtMainThread final : public QObject, public IMainThread {
    Q_OBJECT
public:
    TQtMainThread();
    ~TQtMainThread() override;
    TQtMainThread(const TQtMainThread&) = delete;
    TQtMainThread& operator=(const TQtMainThread&) = delete;

    // From another thread: queues `work` and waits until the main loop has run it; rethrows what
    // it threw, or throws EMainThreadStopped when the loop ends first. On the main thread, or
    // without an application object: runs `work` at once.
    void RunSync(std::function<void()> work) override;
    void SetReadySource(int descriptor, std::function<void()> ready) override;

    // Main thread only. Runs the application's event loop as the top-level loop and returns its
    // exit code; afterwards queued and later work is refused with EMainThreadStopped (until the
    // loop is run again).
    int Exec();

    // The number of queued pieces of work that have not started yet.
    std::size_t PendingCount() const;

protected:
    bool event(QEvent* event) override;
    void ServeUntil(std::chrono::steady_clock::time_point until) override;

private:
    // Each caller waits on its own task: finishing one wakes only its caller.
    struct TTask {
        std::function<void()> Work;
        std::exception_ptr Failure;
        bool Done = false;
        bool Refused = false;
        std::condition_variable Finished;
    };

    void PostDrainNoLock();
    bool MayDrain() const;
    void Drain();
    // Runs one task taken from the queue and wakes its caller.
    void RunTask(TTask& task);
    void Stop();
    void OnSourceReady();
    // Main thread: the ready source's function, or none.
    std::function<void()> ReadyFunction() const;

    mutable std::mutex m_mutex;
    std::deque<TTask*> m_queue;
    bool m_drainPosted = false;
    bool m_stopped = false;
    // Written when work arrives while ServeUntil waits (it polls this and the ready source).
    TFileDescriptor m_arrivedSignal;
    bool m_serving = false;
    std::function<void()> m_ready;
    // Main thread only.
    int m_topLevel = -1;
    bool m_draining = false;
    int m_sourceDescriptor = -1;
    QPointer<QSocketNotifier> m_notifier;
    // The source became readable where it may not be served: its notifier is off until the top
    // level is back.
    bool m_sourceDeferred = false;
};

} // namespace vlpt
