// The default-printer watcher: the CUPS default destination, read at an interval.
#include "watch/DefaultPrinterWatcher.h"

#include "engines/printers/CupsHandles.h"

#include <iostream>
#include <optional>

namespace vlpt {

namespace {

constexpr std::chrono::milliseconds kConfirmPause(200);

// The default destination's name, "" when there is none; nothing when the server could not be
// asked. A connection of its own per check: one small local request every few seconds.
std::optional<std::string> DefaultDestination(std::chrono::milliseconds timeout)
{
    cups::THttp http = cups::Connect(timeout);
    if (!http)
        return std::nullopt;
    cups::TDest dest = cups::NamedDest(http.get(), nullptr);
    if (dest)
        return std::string(dest.get()->name);
    // No default at all (or one naming a queue the server lacks) is an answer; anything else is not.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !cups::TimedOut(http.get()))
        return std::string();
    return std::nullopt;
}

} // namespace

TDefaultPrinterWatcher::TDefaultPrinterWatcher() = default;

TDefaultPrinterWatcher::~TDefaultPrinterWatcher()
{
    Stop();
}

void TDefaultPrinterWatcher::Start()
{
    if (m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_lock);
        m_stopRequested = false;
    }
    m_thread = std::thread([this] { Execute(); });
}

void TDefaultPrinterWatcher::Stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stopRequested = true;
    }
    m_stopSignal.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}

std::string TDefaultPrinterWatcher::Current() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

bool TDefaultPrinterWatcher::WaitForStop(std::chrono::milliseconds pause)
{
    std::unique_lock lock(m_lock);
    m_stopSignal.wait_for(lock, pause, [this] { return m_stopRequested; });
    return m_stopRequested;
}

void TDefaultPrinterWatcher::Execute()
{
    bool known = false;
    do {
        try {
            std::optional<std::string> current = DefaultDestination(m_spoolerTimeout);
            // lpoptions rewrites its file in place: a read in between sees no user default for a
            // moment. A change counts once a second read a little later agrees.
            if (current && known && *current != Current()) {
                if (WaitForStop(kConfirmPause))
                    break;
                if (DefaultDestination(m_spoolerTimeout) != current)
                    current.reset();
            }
            std::string last;
            bool changed = false;
            if (current) {
                std::lock_guard lock(m_lock);
                last = m_current;
                changed = known && *current != last;
                m_current = *current;
                known = true;
            }
            if (changed && OnDefaultPrinterChange)
                OnDefaultPrinterChange(*current);
        } catch (const std::exception& e) {
            std::clog << "Default printer watcher: " << e.what() << '\n';
        }
        ++m_checks;
        m_running = true;
    } while (!WaitForStop(m_interval));
}

} // namespace vlpt
