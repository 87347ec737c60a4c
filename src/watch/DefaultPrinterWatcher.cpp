// The default-printer watcher: the CUPS default destination, read when the lpoptions files or the
// server's printer events say it may have changed.
#include "watch/DefaultPrinterWatcher.h"

#include "engines/printers/CupsHandles.h"
#include "shell/Owned.h"
#include "watch/CupsSubscription.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace vlpt {

namespace {

constexpr std::chrono::milliseconds kConfirmPause(200);
// A new server default is a state change of the old and the new default queue.
const std::vector<std::string> kDefaultEvents = {"printer-added", "printer-deleted", "printer-state-changed"};

// The default destination's name, "" when there is none; nothing when the server could not be
// asked. A connection of its own per check: checks are rare.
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

// The folders of the two lpoptions files libcups reads, watched with inotify: the user's
// (~/.cups, or the home folder until it exists) and the system's (CUPS_SERVERROOT, else /etc/cups).
class TOptionFilesWatch {
public:
    TOptionFilesWatch() : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        const char* home = std::getenv("HOME");
        const char* serverRoot = std::getenv("CUPS_SERVERROOT");
        if (home && *home)
            m_userFolder = std::filesystem::path(home) / ".cups";
        m_systemFolder = serverRoot && *serverRoot ? serverRoot : "/etc/cups";
        if (!m_inotify)
            return;
        m_system = ::inotify_add_watch(m_inotify.Get(), m_systemFolder.c_str(), kFileMask);
        WatchUser();
    }

    int Descriptor() const { return m_inotify.Get(); }
    // Both files are watched (a user without a home folder has only the system's).
    bool Complete() const { return m_system >= 0 && (m_userFolder.empty() || m_user >= 0 || m_home >= 0); }

    // Reads the pending events; true when one of them may have changed a default.
    bool Changed()
    {
        bool changed = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_inotify.Get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
                if (event->mask & IN_Q_OVERFLOW) {
                    changed = true;
                } else if (event->wd == m_home && name == ".cups") {
                    changed = true;
                } else if (event->wd == m_user && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
                    changed = true;
                    m_user = -1;
                } else if ((event->wd == m_user || event->wd == m_system) && name == "lpoptions") {
                    changed = true;
                }
            }
        }
        if (m_user < 0)
            WatchUser();
        return changed;
    }

private:
    static constexpr std::uint32_t kFileMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;

    // The user's folder once it exists; its parent until then, to see it made.
    void WatchUser()
    {
        if (m_userFolder.empty())
            return;
        m_user = ::inotify_add_watch(m_inotify.Get(), m_userFolder.c_str(), kFileMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (m_user >= 0) {
            if (m_home >= 0)
                ::inotify_rm_watch(m_inotify.Get(), m_home);
            m_home = -1;
        } else if (m_home < 0) {
            m_home = ::inotify_add_watch(m_inotify.Get(), m_userFolder.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            // Made between the two calls: watch it after all.
            if (std::filesystem::is_directory(m_userFolder))
                WatchUser();
        }
    }

    TFileDescriptor m_inotify;
    std::filesystem::path m_userFolder;
    std::filesystem::path m_systemFolder;
    int m_system = -1;
    int m_user = -1;
    int m_home = -1;
};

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
    m_stopping = false;
    m_thread = std::thread([this] { Execute(); });
}

void TDefaultPrinterWatcher::Stop()
{
    m_stopping = true;
    m_doorbell.Wake();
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
    if (!m_stopping)
        m_doorbell.Wait(pause);
    return m_stopping;
}

void TDefaultPrinterWatcher::Execute()
{
    TOptionFilesWatch files;
    TCupsSubscription subscription(kDefaultEvents, m_spoolerTimeoutMs, m_stopping, &m_doorbell);
    bool known = false;
    bool checkDue = true;
    bool subscribedBefore = false;
    while (!m_stopping) {
        if (checkDue) {
            checkDue = false;
            const std::chrono::milliseconds timeout(m_spoolerTimeoutMs.load());
            try {
                std::optional<std::string> current = DefaultDestination(timeout);
                // lpoptions rewrites its file in place: a read in between sees no user default for
                // a moment. A change counts once a second read a little later agrees.
                if (current && known && *current != Current()) {
                    if (WaitForStop(kConfirmPause))
                        break;
                    if (DefaultDestination(timeout) != current)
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
        }

        // The server's events since the last look: any of them may have moved the default.
        TCupsSubscription::TPulled pulled;
        try {
            if (subscription.Pull(pulled)) {
                // A subscription made anew after the first: the server restarted or dropped events.
                if (!pulled.Events.empty() || (pulled.Gap && subscribedBefore))
                    checkDue = true;
                subscribedBefore = true;
            }
        } catch (const std::exception& e) {
            std::clog << "Default printer watcher: " << e.what() << '\n';
        }
        if (checkDue)
            continue;
        m_announced = subscription.Pushed() && files.Complete();
        const std::chrono::milliseconds pause = m_interval.value_or(m_announced ? TCupsSubscription::kPushedPullInterval : kInterval);
        const unsigned woke = m_doorbell.Wait(pause, files.Descriptor());
        if (m_stopping)
            break;
        if ((woke & TCupsDoorbell::kReadable) && files.Changed())
            checkDue = true;
        // A time-out checks too: the net under what is not announced.
        if (woke == TCupsDoorbell::kTimedOut)
            checkDue = true;
    }
    try {
        subscription.Cancel();
    } catch (...) {
    }
}

} // namespace vlpt
