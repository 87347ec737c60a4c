// TPrinterListRefresh: hands "refresh the printer list" from the watcher threads to the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vlpt {

class IMainThread;

// Request: any thread, never waits (a watcher callback runs under its watcher's lock, which the
// main thread may be waiting for). Its own thread then runs `refresh` on the main thread, where the
// printer device layer lives, so the list never changes under a print job or a list request.
// Requests made while one is pending are one refresh. `refresh` returns false to be run again
// after the given pause (the device layer is busy). Stopped (and joined) by the destructor.
class TPrinterListRefresh {
public:
    TPrinterListRefresh(IMainThread& mainThread, std::function<bool()> refresh,
                        std::chrono::milliseconds retryPause = std::chrono::seconds(1));
    ~TPrinterListRefresh();
    TPrinterListRefresh(const TPrinterListRefresh&) = delete;
    TPrinterListRefresh& operator=(const TPrinterListRefresh&) = delete;

    void Request();

private:
    void Execute();

    IMainThread& m_mainThread;
    std::function<bool()> m_refresh;
    std::chrono::milliseconds m_retryPause;
    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_pending = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace vlpt
