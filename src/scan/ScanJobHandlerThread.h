// The worker thread of one scan job: scans on its own thread so the main thread goes on serving.
#pragma once

#include "scan/ScannerDevice.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vlpt {

// Created and destroyed on the main thread; the callbacks run on the worker thread, never after
// destruction has begun. The device is used by the worker until it closes it, at the end of the
// scan, before the last callback.
class TScanJobHandlerThread {
public:
    struct TCallbacks {
        // Each scanned page's encoded bytes, handed over.
        std::function<void(std::string page)> OnPage;
        // After the last page; the device is closed by then.
        std::function<void()> OnDone;
        // The scan failed with this text, after the pages already handed over; the device is closed.
        std::function<void(const std::string& text)> OnError;
    };

    // Starts the worker at once.
    TScanJobHandlerThread(std::unique_ptr<TScannerDevice> device, TCallbacks callbacks);
    // Cancels the scan and waits for the worker to end; a cancelled scan reports nothing.
    ~TScanJobHandlerThread();
    TScanJobHandlerThread(const TScanJobHandlerThread&) = delete;
    TScanJobHandlerThread& operator=(const TScanJobHandlerThread&) = delete;

private:
    void Run();

    std::unique_ptr<TScannerDevice> m_device;
    TCallbacks m_callbacks;
    std::atomic<bool> m_cancelled = false;
    std::thread m_thread; // last: started once everything above is in place
};

} // namespace vlpt
