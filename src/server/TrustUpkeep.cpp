// The trust upkeep on Linux: inotify on the browsers' profile folders, certutil for the databases.
#include "server/TrustUpkeep.h"

#include <openssl/x509.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Runs one background loop that waits in poll() on an inotify descriptor and an eventfd, and turns
// what arrives into a single pending check with a deadline. An event that ReadEvents finds
// relevant, or a CheckAgain call, sets that deadline; once it passes, the folders are watched anew
// and Check goes through the databases. The covered set links the two halves: Check adds the
// folders that hold the authority, and events take them out again. Other threads meet the loop in
// the atomic flag, the eventfd and the list under the mutex.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A database a browser is still creating may refuse certutil for a moment: tried again a few times.
constexpr int kRetries = 3;
constexpr auto kRetryPause = std::chrono::seconds(2);

bool IsDatabaseFile(std::string_view name)
{
    return std::any_of(std::begin(TNssDatabases::kDatabaseFiles), std::end(TNssDatabases::kDatabaseFiles),
                       [&](const char* file) { return name == file; });
}

// Forgets what was known of the databases in `folder` and below: they may have been made anew.
void ForgetUnder(std::set<fs::path>& covered, const fs::path& folder)
{
    std::erase_if(covered, [&](const fs::path& known) {
        // For folder /a/b, known /a/b gives "." and /a/b/c gives "c", both erased, while /a/x
        // gives "../x" and stays. An empty result means no relative path exists, so that entry
        // stays too.
        const fs::path relative = known.lexically_relative(folder);
        return !relative.empty() && *relative.begin() != "..";
    });
}

bool SameUntrusting(const std::vector<TUntrustingBrowser>& a, const std::vector<TUntrustingBrowser>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TUntrustingBrowser& x, const TUntrustingBrowser& y) {
        return x.Browser == y.Browser && x.Folder == y.Folder && x.Reason == y.Reason;
    });
}

} // namespace

TTrustUpkeep::TTrustUpkeep(TTrustUpkeepSettings settings, TLog log, TChanged changed)
    : m_settings(std::move(settings)), m_log(std::move(log)), m_changed(std::move(changed))
{
    // The thread needs the certificate alone, not the authority's key.
    if (!m_settings.Authority.Empty())
        m_settings.Authority = TCertificate(X509_dup(m_settings.Authority.Certificate()), nullptr);
}

TTrustUpkeep::~TTrustUpkeep()
{
    // Joined before the descriptors are closed, because the thread polls them and the stop
    // callback writes to m_wake. Not joinable when Start was never called or threw.
    if (m_thread.joinable()) {
        m_thread.request_stop(); // the stop callback wakes the poll
        m_thread.join();
    }
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_wake >= 0)
        ::close(m_wake);
}

void TTrustUpkeep::Start()
{
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    // Opened before the thread starts, since Run's stop callback writes to it. If a later step
    // fails, the destructor closes what was opened.
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    m_thread = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void TTrustUpkeep::CheckAgain()
{
    if (m_wake < 0)
        return;
    // Set before the write: the other way round the loop could wake, empty the eventfd, find no
    // flag and sleep again with the request unserved.
    m_checkAgain = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

std::vector<TUntrustingBrowser> TTrustUpkeep::Untrusting() const
{
    std::lock_guard lock(m_mutex);
    return m_untrusting;
}

void TTrustUpkeep::Run(std::stop_token stop)
{
    // request_stop runs this on the stopping thread; without the write, a poll with no timeout
    // would sleep on and hold up the join.
    const std::stop_callback wake(stop, [this] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    });
    using TClock = std::chrono::steady_clock;
    // Without a home folder every path would be relative to the working folder.
    if (!m_settings.Locations.Home.is_absolute())
        return;
    try {
        // Watched before the first check, so nothing made in between is missed.
        ArmWatches();
        bool pending = true;
        TClock::time_point deadline = TClock::now() + m_settings.FirstCheckDelay;
        int retries = 0;
        while (!stop.stop_requested()) {
            int timeout = -1;
            if (pending) {
                // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout. A
                // deadline already past is clamped to 0, because a negative timeout would make
                // poll wait without end.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
                timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
            }
            pollfd descriptors[] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int ready = ::poll(descriptors, 2, timeout);
            if (ready < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
            if (stop.stop_requested())
                return;
            if (ready > 0 && (descriptors[1].revents & POLLIN)) {
                // Reading resets the counter; left unread, it would make every later poll return
                // at once.
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
            }
            if (m_checkAgain.exchange(false)) {
                m_covered.clear();
                deadline = pending ? std::min(deadline, TClock::now()) : TClock::now();
                pending = true;
                retries = 0;
            }
            if (ready > 0 && (descriptors[0].revents & POLLIN) && ReadEvents()) {
                const auto settled = TClock::now() + m_settings.Settle;
                // With a Settle of 250 ms and nothing pending, events at 0 and 100 ms give one
                // check at 350 ms. The later time wins, so an event at 100 ms does not cut a first
                // delay of 1000 ms short.
                deadline = pending ? std::max(deadline, settled) : settled;
                pending = true;
                retries = 0;
            }
            if (!pending || TClock::now() < deadline)
                continue;
            // Folders may have appeared or gone: watched anew before they are checked.
            ArmWatches();
            pending = false;
            // A failing check is followed by at most three more, two seconds apart; then the loop
            // waits for an event or CheckAgain, which both start the count anew.
            if (Check(stop) && retries < kRetries) {
                ++retries;
                pending = true;
                deadline = TClock::now() + kRetryPause;
            }
        }
    } catch (const std::exception& failure) {
        if (m_log)
            m_log(TEventKind::Error, std::string("Browsers' new certificate databases are no longer watched: ") + failure.what());
    }
}

void TTrustUpkeep::ArmWatches()
{
    // Only the names are dropped. m_watches stays, as the kernel returns the same descriptor for a
    // folder already watched; a watch no longer wanted finds no names here, and ReadEvents passes
    // over the files it reports.
    m_interest.clear();
    for (const TNssWatchedFolder& watched : TNssDatabases(m_settings.Locations).WatchedFolders()) {
        for (const std::string& name : watched.Names)
            Watch(watched.Folder, name);
    }
}

void TTrustUpkeep::Watch(const fs::path& folder, const std::string& name)
{
    fs::path target = folder.lexically_normal();
    std::string wanted = name;
    std::error_code error;
    // A folder not there yet: its nearest parent that is, for the next step down.
    while (!fs::is_directory(target, error)) {
        // With only /h present, folder /h/a/b first yields the name b in /h/a, then a in /h, so /h
        // is watched for a. Once a appears, the next ArmWatches gets a step further.
        const fs::path parent = target.parent_path();
        if (parent == target || target.filename().empty())
            return;
        wanted = target.filename().string();
        target = parent;
    }
    const int watch = ::inotify_add_watch(m_inotify, target.c_str(), kWatchMask);
    if (watch < 0)
        return; // unreadable or out of watches: that folder is checked at the next start only
    m_watches[watch] = target;
    m_interest[target].insert(wanted);
}

bool TTrustUpkeep::ReadEvents()
{
    bool matters = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return matters;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Comes with descriptor -1, so it has to be handled before the lookup in m_watches.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every database is read again.
                m_covered.clear();
                matters = true;
                continue;
            }
            const auto watch = m_watches.find(event->wd);
            if (watch == m_watches.end())
                continue;
            // A copy, because erasing the entry below would leave a reference dangling.
            const fs::path folder = watch->second;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (event->mask & IN_IGNORED)
                    m_watches.erase(watch);
                ForgetUnder(m_covered, folder);
                matters = matters || m_interest.contains(folder);
                continue;
            }
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            const auto interest = m_interest.find(folder);
            if (name.empty() || interest == m_interest.end() || !interest->second.contains(name))
                continue;
            if (IsDatabaseFile(name)) {
                // Only a database file that appears: writes to one (ours included) change nothing.
                if (!(event->mask & (IN_CREATE | IN_MOVED_TO)))
                    continue;
                m_covered.erase(folder);
            } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                // What appears here may bring other databases under the same paths. A mere
                // IN_CLOSE_WRITE forgets nothing, yet still asks for a check, which finds the
                // databases not covered so far.
                ForgetUnder(m_covered, folder / name);
            }
            matters = true;
        }
    }
}

bool TTrustUpkeep::Check(const std::stop_token& stop)
{
    std::vector<TUntrustingBrowser> untrusting;
    for (const TNssDatabase& database : TNssDatabases(m_settings.Locations).KnownDatabases()) {
        // A check cut short leaves the published list as it was, since a partial one would hide
        // failures.
        if (stop.stop_requested())
            return false;
        if (m_covered.contains(database.Folder) || !TNssDatabases::HasDatabase(database.Folder))
            continue;
        if (TNssDatabases::HoldsAuthority(database.Folder, m_settings.Authority, m_settings.Nickname)) {
            m_covered.insert(database.Folder);
            m_reported.erase(database.Folder);
            continue;
        }
        // One refusing database does not keep the others from being checked; an exception of
        // another kind leaves Check and ends the loop in Run.
        try {
            const bool changed =
                TNssDatabases::AddAuthorityTo(database.Folder, m_settings.Authority, m_settings.Nickname, m_settings.Own);
            m_covered.insert(database.Folder);
            m_reported.erase(database.Folder);
            if (changed && m_log)
                m_log(TEventKind::Information, "The certificate authority was added to the certificate database of "
                                                   + database.Browser + ": " + database.Folder.string());
        } catch (const ENssDatabases& failure) {
            untrusting.push_back({database.Browser, database.Folder, failure.what()});
            // Logged once per reason, not at every retry.
            auto& reported = m_reported[database.Folder];
            if (reported != failure.what() && m_log)
                m_log(TEventKind::Warning, failure.what());
            reported = failure.what();
        }
    }
    bool changed = false;
    {
        // The list is replaced under the lock, but m_changed is called after its release: a
        // callback that calls Untrusting() would otherwise lock the same mutex twice.
        std::lock_guard lock(m_mutex);
        changed = !SameUntrusting(m_untrusting, untrusting);
        m_untrusting = untrusting;
    }
    if (changed && m_changed)
        m_changed();
    return !untrusting.empty();
}

} // namespace vlpt
