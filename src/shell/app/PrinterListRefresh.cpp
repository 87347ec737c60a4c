// The hand-over of printer list refreshes to the main thread.
#include "shell/app/PrinterListRefresh.h"

#include "shell/ShellRoles.h"

#include <exception>
#include <iostream>

namespace vlpt {

// Request only sets a flag and wakes this object's own thread, which has the refresh run through
// RunSync, so the requester does not wait for the main thread. m_lock guards both flags and is
// released while the refresh runs. m_thread is declared last, so the flags, lock and signal exist
// before Execute starts.
TPrinterListRefresh::TPrinterListRefresh(IMainThread& mainThread, std::function<bool()> refresh,
                                         std::chrono::milliseconds retryPause)
    : m_mainThread(mainThread)
    , m_refresh(std::move(refresh))
    , m_retryPause(retryPause)
    , m_thread([this] { Execute(); })
{
}

TPrinterListRefresh::~TPrinterListRefresh()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_signal.notify_all();
    m_thread.join();
}

void TPrinterListRefresh::Request()
{
    {
        std::lock_guard lock(m_lock);
        m_pending = true;
    }
    m_signal.notify_all();
}

void TPrinterListRefresh::Execute()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_signal.wait(lock, [this] { return m_pending || m_stop; });
        if (m_stop)
            return;
        // Cleared before the refresh, so a request arriving while it runs sets the flag again and
        // gets another run.
        m_pending = false;
        lock.unlock();
        // Stays true when RunSync throws, so a failure is logged and not retried.
        bool done = true;
        try {
            m_mainThread.RunSync([this, &done] { done = m_refresh(); });
        } catch (const std::exception& e) {
            // The main loop has ended: nothing is left to refresh.
            std::clog << "Printer list refresh: " << e.what() << '\n';
        }
        lock.lock();
        if (!done) {
            // Only m_stop cuts the pause short; requests made during it merge into the retry.
            m_signal.wait_for(lock, m_retryPause, [this] { return m_stop; });
            m_pending = true;
        }
    }
}

} // namespace vlpt
