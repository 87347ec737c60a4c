// The scan job's worker.
#include "scan/ScanJobHandlerThread.h"

#include "scan/ScanErrors.h"

namespace vlpt {

namespace {

constexpr const char* kCouldNotPerform = "Could not perform scan job. ";

} // namespace

TScanJobHandlerThread::TScanJobHandlerThread(std::unique_ptr<TScannerDevice> device, TCallbacks callbacks)
    : m_device(std::move(device))
    , m_callbacks(std::move(callbacks))
    , m_thread([this] { Run(); })
{
}

TScanJobHandlerThread::~TScanJobHandlerThread()
{
    m_cancelled = true;
    m_device->Cancel();
    m_thread.join();
}

void TScanJobHandlerThread::Run()
{
    std::string failure;
    try {
        m_device->Scan([this](std::string&& page) {
            if (!m_cancelled)
                m_callbacks.OnPage(std::move(page));
        });
    } catch (const EScanJob& error) {
        failure = error.what();
    } catch (const std::exception& error) {
        failure = kCouldNotPerform + std::string(error.what());
    }
    // Closed before the page hears of the end, so that its next job finds the scanner free.
    m_device->Close();
    if (m_cancelled)
        return;
    try {
        if (failure.empty())
            m_callbacks.OnDone();
        else
            m_callbacks.OnError(failure);
    } catch (const std::exception&) {
        // Nothing escapes the thread: the connection is going away.
    }
}

} // namespace vlpt
