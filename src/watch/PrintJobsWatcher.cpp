// The job status watcher: one thread on a server-wide CUPS event subscription, a status cache of the
// most recent jobs, and the registrations of the print-job handlers.
#include "watch/PrintJobsWatcher.h"

#include "engines/printers/CupsHandles.h"
#include "engines/printers/CupsStates.h"
#include "watch/CupsSubscription.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>

namespace vlpt {

namespace {

// The server ignores notify-wait, so events are pulled (one small local request each time). At a
// short interval while a registered job moves (just registered, pending on a printer that takes
// it, printing, or its data still arriving), so that its end is seen soon after it happens; less
// and less often, up to kWaitingPollCeilingMs, while every registered job waits on something
// outside (held, stopped, or pending on a paused printer); and only now and then with nothing
// registered, to keep the status cache and the subscription and to notice a server that went away
// (where the server announces its events on the doorbell, nothing registered means pulling only
// when announced and once a minute besides). A registration or a lookup that found nothing wakes
// the watcher at once; events in between wait in the subscription.
constexpr int kActivePollMs = 10;
constexpr int kWaitingPollCeilingMs = 500;
constexpr int kIdlePollMs = 10 * 1000;
// Pause before trying an unreachable server again.
constexpr int kRetryIntervalMs = 2000;
// Job ids whose final status was reported, so that later events for them (a deleted queue re-reports
// its whole history as cancelled) are ignored.
constexpr std::size_t kMaxFinishedJobs = 1000;

const std::vector<std::string> kJobEvents = {"job-created", "job-completed", "job-state-changed", "job-stopped", "job-progress"};

bool Succeeded(const cups::TIpp& response)
{
    return response && ippGetStatusCode(response.get()) < IPP_STATUS_REDIRECTION_OTHER_SITE;
}

// The attributes of one event, or of one job from Get-Job-Attributes.
struct TJobFacts {
    bool Known = false;
    bool Missing = false; // the server answered that it has no such job
    std::string User;
    std::vector<std::string> Reasons;
    int State = 0;
    int Impressions = -1;
    int ImpressionsCompleted = -1;
    int Priority = -1;
    std::string Media;
};

// The server side of the watcher; used only by the watcher thread.
class TEventSource {
public:
    TEventSource(TPrintJobsWatcher& watcher, const std::atomic<std::chrono::milliseconds::rep>& timeout,
                 const std::atomic<bool>& stopping, TCupsDoorbell& doorbell)
        : m_watcher(watcher)
        , m_subscription(kJobEvents, timeout, stopping, &doorbell)
    {
    }

    // One round: connect and subscribe when needed, pull the pending events and report them; a
    // server that is away may cost the watched jobs (ServerAway). Returns the pause before the
    // next round.
    int Round(std::atomic<bool>& subscribed);
    void CancelSubscription() { m_subscription.Cancel(); }
    bool Announced() const { return m_subscription.Pushed(); }

private:
    // Pulls and reports the events; false when the server could not be reached or did not answer.
    bool Exchange(bool& gotEvents);
    cups::TIpp Request(ipp_t* request) { return m_subscription.Request(request); }
    // A round failed: once the server has not answered for the spooler time-out, the watched jobs
    // are given up.
    void ServerAway();
    void HandleEvent(ipp_t* event);
    TJobFacts FetchJob(int jobId);
    // Reads the states of the open and the watched jobs once, after events may have been missed;
    // jobs the server does not know are lost.
    void ResyncJobs();
    void CheckSpoolingJobs();
    std::uint32_t PrinterFlags(const std::string& printer);
    void MarkFinished(std::uint32_t jobId);
    // Whether a registered job may change soon, so that it is pulled for at the short interval.
    bool Moving(std::uint32_t jobId);

    TPrintJobsWatcher& m_watcher;
    TCupsSubscription m_subscription;
    // The last round that got through; the start counts as one.
    std::chrono::steady_clock::time_point m_lastContact = std::chrono::steady_clock::now();
    bool m_resyncDue = false;
    std::set<std::uint32_t> m_started;
    std::set<std::uint32_t> m_finished;
    std::deque<std::uint32_t> m_finishedOrder;
    std::set<std::uint32_t> m_open;
    // Jobs last seen while their data was arriving: the server sends no event when such a job
    // becomes pending, so their state is read until they leave that state.
    std::map<std::uint32_t, std::pair<std::string, std::string>> m_spooling;
    bool m_hadSubscription = false;
    // The last state and status flags seen of each open job, for the pace of the pulls.
    struct TJobPace {
        int State = 0;
        std::uint32_t Status = 0;
    };
    std::map<std::uint32_t, TJobPace> m_states;
    int m_waitingPause = kActivePollMs;
};

int TEventSource::Round(std::atomic<bool>& subscribed)
{
    bool gotEvents = false;
    if (!Exchange(gotEvents)) {
        subscribed = false;
        ServerAway();
        return kRetryIntervalMs;
    }
    subscribed = true;
    m_lastContact = std::chrono::steady_clock::now();
    CheckSpoolingJobs();
    if (gotEvents) {
        m_waitingPause = kActivePollMs;
        return 0;
    }
    const std::vector<std::uint32_t> watched = m_watcher.WatchedJobs();
    if (watched.empty()) {
        m_waitingPause = kActivePollMs;
        return m_subscription.Pushed() ? static_cast<int>(TCupsSubscription::kPushedPullInterval.count()) : kIdlePollMs;
    }
    if (std::any_of(watched.begin(), watched.end(), [this](std::uint32_t id) { return Moving(id); })) {
        m_waitingPause = kActivePollMs;
        return kActivePollMs;
    }
    const int pause = m_waitingPause;
    m_waitingPause = std::min(2 * m_waitingPause, kWaitingPollCeilingMs);
    return pause;
}

bool TEventSource::Moving(std::uint32_t jobId)
{
    if (m_spooling.count(jobId))
        return true;
    auto it = m_states.find(jobId);
    if (it == m_states.end()) {
        // Registered before any event of it was read here: its state once, from the server.
        const TJobFacts facts = FetchJob(static_cast<int>(jobId));
        if (!facts.Known && !facts.Missing)
            return true; // no answer: asked again next round
        // A job the server does not know (state 0) waits: only a resync can end it.
        it = m_states.emplace(jobId, facts.Known ? TJobPace{facts.State, JobStatusFromCups(facts.State, facts.Reasons, 0)} : TJobPace{}).first;
    }
    const TJobPace& pace = it->second;
    if (pace.State == 0)
        return false;
    if (pace.State == static_cast<int>(TCupsJobState::Held) || pace.State == static_cast<int>(TCupsJobState::Stopped))
        return false;
    return !(pace.State == static_cast<int>(TCupsJobState::Pending) && (pace.Status & JobStatus::kPaused));
}

bool TEventSource::Exchange(bool& gotEvents)
{
    TCupsSubscription::TPulled pulled;
    if (!m_subscription.Pull(pulled))
        return false;
    // A subscription made anew (ours after a failure, or after a server restart that brought the
    // old one back as it last saved it, without the jobs made since) or events the server dropped:
    // the jobs' states are read once before the new events. The first subscription has nothing to catch up.
    if (pulled.Gap && m_hadSubscription)
        m_resyncDue = true;
    m_hadSubscription = true;
    if (m_resyncDue) {
        m_resyncDue = false;
        ResyncJobs();
    }
    for (const auto& event : pulled.Events)
        HandleEvent(event.get());
    gotEvents = !pulled.Events.empty();
    return true;
}

void TEventSource::ServerAway()
{
    // Whatever happened meanwhile (a restart forgets unsaved jobs) is read again once it is back.
    m_resyncDue = true;
    if (std::chrono::steady_clock::now() - m_lastContact < m_watcher.SpoolerTimeout())
        return;
    // Jobs registered while it stays away are given up at the next failed round.
    const std::vector<std::uint32_t> watched = m_watcher.WatchedJobs();
    if (watched.empty())
        return;
    for (std::uint32_t id : watched)
        MarkFinished(id);
    m_watcher.EndLostJobs(watched);
}

std::uint32_t TEventSource::PrinterFlags(const std::string& printer)
{
    cups::TIpp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s", printer.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttributes[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttributes);
    cups::TIpp response = Request(request.release());
    if (!Succeeded(response))
        return 0;
    ipp_attribute_t* accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    return PrinterStatusFromCups(ippGetInteger(ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM), 0),
        cups::Strings(ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD)),
        !accepting || ippGetBoolean(accepting, 0));
}

void TEventSource::CheckSpoolingJobs()
{
    for (auto it = m_spooling.begin(); it != m_spooling.end();) {
        const std::uint32_t id = it->first;
        const TJobFacts facts = FetchJob(static_cast<int>(id));
        const bool incoming = facts.State == static_cast<int>(TCupsJobState::Held)
            && std::find(facts.Reasons.begin(), facts.Reasons.end(), "job-incoming") != facts.Reasons.end();
        if (facts.Known && incoming) {
            ++it;
            continue;
        }
        if (facts.Known && facts.State == static_cast<int>(TCupsJobState::Pending)) {
            auto status = std::make_shared<TPrintJobStatus>();
            status->Id = id;
            status->Printer = it->second.first;
            if (!it->second.second.empty())
                status->Name = it->second.second;
            if (!facts.User.empty())
                status->User = facts.User;
            const std::uint32_t state = JobStatusFromCups(facts.State, facts.Reasons, PrinterFlags(it->second.first));
            status->State = state;
            status->StateDescription = JoinNames(JobStatusNames(state));
            if (facts.Priority >= 0)
                status->Priority = static_cast<std::uint32_t>(facts.Priority);
            m_states[id] = {facts.State, state};
            m_watcher.ProcessUpdate(status, JobChange::kSet);
        }
        // Any other state is announced by the server's own events.
        it = m_spooling.erase(it);
    }
}

TJobFacts TEventSource::FetchJob(int jobId)
{
    TJobFacts facts;
    cups::TIpp request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", jobId);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttributes[] = {"job-originating-user-name", "job-state-reasons", "job-state",
        "job-impressions", "job-impressions-completed", "job-priority", "media", "job-name", "job-printer-uri"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    cups::TIpp response = Request(request.release());
    if (!Succeeded(response)) {
        facts.Missing = (response ? ippGetStatusCode(response.get()) : cupsLastError()) == IPP_STATUS_ERROR_NOT_FOUND;
        return facts;
    }
    ipp_t* r = response.get();
    facts.Known = true;
    facts.User = cups::String(ippFindAttribute(r, "job-originating-user-name", IPP_TAG_NAME));
    facts.Reasons = cups::Strings(ippFindAttribute(r, "job-state-reasons", IPP_TAG_KEYWORD));
    facts.State = ippGetInteger(ippFindAttribute(r, "job-state", IPP_TAG_ENUM), 0);
    if (ipp_attribute_t* a = ippFindAttribute(r, "job-impressions", IPP_TAG_INTEGER))
        facts.Impressions = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(r, "job-impressions-completed", IPP_TAG_INTEGER))
        facts.ImpressionsCompleted = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(r, "job-priority", IPP_TAG_INTEGER))
        facts.Priority = ippGetInteger(a, 0);
    facts.Media = cups::String(ippFindAttribute(r, "media", IPP_TAG_ZERO));
    return facts;
}

void TEventSource::MarkFinished(std::uint32_t jobId)
{
    m_open.erase(jobId);
    m_states.erase(jobId);
    m_spooling.erase(jobId);
    m_started.erase(jobId);
    if (m_finished.insert(jobId).second) {
        m_finishedOrder.push_back(jobId);
        if (m_finishedOrder.size() > kMaxFinishedJobs) {
            m_finished.erase(m_finishedOrder.front());
            m_finishedOrder.pop_front();
        }
    }
}

void TEventSource::HandleEvent(ipp_t* event)
{
    const int jobId = ippGetInteger(ippFindAttribute(event, "notify-job-id", IPP_TAG_INTEGER), 0);
    if (jobId <= 0)
        return;
    const auto id = static_cast<std::uint32_t>(jobId);
    if (m_finished.count(id))
        return;
    const std::string name = cups::String(ippFindAttribute(event, "notify-subscribed-event", IPP_TAG_KEYWORD));
    const int jobState = ippGetInteger(ippFindAttribute(event, "job-state", IPP_TAG_ENUM), 0);
    ipp_attribute_t* accepting = ippFindAttribute(event, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    const std::uint32_t printerFlags = PrinterStatusFromCups(
        ippGetInteger(ippFindAttribute(event, "printer-state", IPP_TAG_ENUM), 0),
        cups::Strings(ippFindAttribute(event, "printer-state-reasons", IPP_TAG_KEYWORD)),
        !accepting || ippGetBoolean(accepting, 0));

    // The event's own job-state-reasons are made up from the state; the job's real ones say more,
    // but only while the job is still in the event's state (events are read a little later).
    TJobFacts facts = FetchJob(jobId);
    const bool current = facts.Known && facts.State == jobState;
    std::vector<std::string> reasons = current ? facts.Reasons
                                               : cups::Strings(ippFindAttribute(event, "job-state-reasons", IPP_TAG_KEYWORD));
    if (jobState == static_cast<int>(TCupsJobState::Held) && name == "job-created"
        && (!facts.Known || facts.State != static_cast<int>(TCupsJobState::Held)))
        reasons.emplace_back("job-incoming"); // created by Create-Job: its document was still arriving

    const bool final = JobStateIsFinal(jobState) || name == "job-completed";
    const std::uint32_t state = JobStatusFromCups(jobState, reasons, printerFlags);

    auto status = std::make_shared<TPrintJobStatus>();
    status->Id = id;
    if (ipp_attribute_t* jobName = ippFindAttribute(event, "job-name", IPP_TAG_NAME))
        status->Name = cups::String(jobName);
    if (ipp_attribute_t* printer = ippFindAttribute(event, "printer-name", IPP_TAG_NAME))
        status->Printer = cups::String(printer);
    if (facts.Known && !facts.User.empty())
        status->User = facts.User;
    status->State = state;
    status->StateDescription = JoinNames(JobStatusNames(state));
    // The server's text replaces the flag names where it explains a failure.
    const std::string text = cups::String(ippFindAttribute(event, "notify-text", IPP_TAG_TEXT));
    if (!text.empty()
        && (jobState == static_cast<int>(TCupsJobState::Aborted) || jobState == static_cast<int>(TCupsJobState::Stopped)))
        status->StateDescription = text;
    if (facts.Known && facts.Impressions > 0)
        status->TotalPages = static_cast<std::uint32_t>(facts.Impressions);
    if (current && facts.ImpressionsCompleted >= 0)
        status->CompletedPages = static_cast<std::uint32_t>(facts.ImpressionsCompleted);
    else if (ipp_attribute_t* sheets = ippFindAttribute(event, "job-impressions-completed", IPP_TAG_INTEGER))
        status->CompletedPages = static_cast<std::uint32_t>(std::max(0, ippGetInteger(sheets, 0)));
    if (facts.Known && !facts.Media.empty())
        status->Paper = facts.Media;
    if (facts.Known && facts.Priority >= 0)
        status->Priority = static_cast<std::uint32_t>(facts.Priority);

    std::uint32_t change = JobChange::kSet;
    if (name == "job-created") {
        status->DateCreation = TDateTime::Now();
        change = JobChange::kAdded;
    }
    if (jobState == static_cast<int>(TCupsJobState::Processing) && m_started.insert(id).second)
        status->DateProcessing = TDateTime::Now();
    if (name == "job-progress")
        change |= JobChange::kWritten;
    if (state == JobStatus::kSpooling)
        m_spooling[id] = {status->Printer.HasValue() ? status->Printer.Value() : std::string(),
            status->Name.HasValue() ? status->Name.Value() : std::string()};
    else
        m_spooling.erase(id);
    if (final) {
        status->DateCompleted = TDateTime::Now();
        change = JobChange::kSet | JobChange::kDeleted;
        MarkFinished(id);
    } else {
        m_open.insert(id);
        m_states[id] = {jobState, state};
    }
    m_watcher.ProcessUpdate(status, change);
}

void TEventSource::ResyncJobs()
{
    std::set<std::uint32_t> ids = m_open;
    for (std::uint32_t id : m_watcher.WatchedJobs())
        if (!m_finished.count(id))
            ids.insert(id);
    std::vector<std::uint32_t> lost;
    for (std::uint32_t id : ids) {
        TJobFacts facts = FetchJob(static_cast<int>(id));
        if (facts.Missing) {
            // A server that came back without the job (a restart before it was saved).
            MarkFinished(id);
            lost.push_back(id);
            continue;
        }
        if (!facts.Known || facts.State == 0)
            continue;
        auto status = std::make_shared<TPrintJobStatus>();
        status->Id = id;
        const std::uint32_t state = JobStatusFromCups(facts.State, facts.Reasons, 0);
        status->State = state;
        status->StateDescription = JoinNames(JobStatusNames(state));
        if (!facts.User.empty())
            status->User = facts.User;
        if (facts.ImpressionsCompleted >= 0)
            status->CompletedPages = static_cast<std::uint32_t>(facts.ImpressionsCompleted);
        std::uint32_t change = JobChange::kSet;
        if (JobStateIsFinal(facts.State)) {
            status->DateCompleted = TDateTime::Now();
            change |= JobChange::kDeleted;
            MarkFinished(id);
        } else {
            m_states[id] = {facts.State, state};
        }
        m_watcher.ProcessUpdate(status, change);
    }
    if (!lost.empty())
        m_watcher.EndLostJobs(lost);
}

} // namespace

TPrintJobsWatcher::TPrintJobsWatcher() = default;

TPrintJobsWatcher::~TPrintJobsWatcher()
{
    Stop();
}

void TPrintJobsWatcher::Start()
{
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_running = true;
    m_thread = std::thread([this] { Execute(); });
}

void TPrintJobsWatcher::Stop()
{
    m_stopping = true;
    m_doorbell.Wake();
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
    m_subscribed = false;
    m_announced = false;
}

bool TPrintJobsWatcher::WaitForStop(int ms)
{
    // Rung, woken or timed out, the next round pulls.
    if (ms > 0 && !m_stopping)
        m_doorbell.Wait(std::chrono::milliseconds(ms));
    return m_stopping;
}

void TPrintJobsWatcher::Execute()
{
    TEventSource source(*this, m_spoolerTimeout, m_stopping, m_doorbell);
    // The thread ends only when told to: every failure is retried, so registrations keep being served.
    while (!WaitForStop(0)) {
        int pause = kRetryIntervalMs;
        try {
            pause = source.Round(m_subscribed);
            m_announced = source.Announced();
        } catch (const std::exception& e) {
            std::clog << "Job status watcher: " << e.what() << '\n';
        } catch (...) {
            std::clog << "Job status watcher: unknown failure\n";
        }
        if (WaitForStop(pause))
            break;
    }
    try {
        source.CancelSubscription();
    } catch (...) {
    }
    m_subscribed = false;
}

void TPrintJobsWatcher::ProcessUpdate(const TPrintJobStatusPtr& status, std::uint32_t change)
{
    if (!status || !status->Id.HasValue())
        return;
    const std::uint32_t id = status->Id.Value();
    // Delivered and cached in one step under the callbacks lock: a registration in between would
    // find the status neither delivered to it nor in the history it replays.
    std::lock_guard lock(m_callbacksLock);
    const bool deleted = (change & JobChange::kDeleted) != 0;
    Dispatch(id, status, deleted);
    if (deleted)
        m_callbacks.erase(id);
    CacheAdd(status, change);
}

void TPrintJobsWatcher::Dispatch(std::uint32_t jobId, const TPrintJobStatusPtr& status, bool last)
{
    std::lock_guard lock(m_callbacksLock);
    const auto it = m_callbacks.find(jobId);
    if (it == m_callbacks.end())
        return;
    // A callback may register or unregister (the lock is recursive): walk a copy and skip what was removed.
    const std::vector<TRegistration> registrations = it->second;
    for (const auto& registration : registrations) {
        if (!IsRegisteredNoLock(jobId, registration.Serial))
            continue;
        try {
            registration.Callback(jobId, status, last);
        } catch (const std::exception& e) {
            std::clog << "Job status callback failed: " << e.what() << '\n';
        }
        if (last)
            RemoveSerialNoLock(jobId, registration.Serial);
    }
}

void TPrintJobsWatcher::CacheAdd(const TPrintJobStatusPtr& status, std::uint32_t change)
{
    std::lock_guard lock(m_cacheLock);
    const std::uint32_t id = status->Id.Value();
    auto it = std::find_if(m_cache.begin(), m_cache.end(), [id](const auto& entry) { return entry.first == id; });
    if (it == m_cache.end()) {
        if (m_cache.size() >= kMaxCachedJobs)
            m_cache.pop_front();
        m_cache.emplace_back(id, std::vector<TPrintJobStatusCacheItem>{});
        it = std::prev(m_cache.end());
    }
    it->second.push_back({status, change});
}

std::vector<std::uint32_t> TPrintJobsWatcher::WatchedJobs() const
{
    std::lock_guard lock(m_callbacksLock);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, registrations] : m_callbacks)
        if (!registrations.empty())
            ids.push_back(id);
    return ids;
}

void TPrintJobsWatcher::EndLostJobs(const std::vector<std::uint32_t>& jobIds)
{
    for (std::uint32_t id : jobIds) {
        auto status = std::make_shared<TPrintJobStatus>();
        status->Id = id;
        status->State = JobStatus::kError | JobStatus::kDeleted;
        status->StateDescription = kServerGone;
        status->DateCompleted = TDateTime::Now();
        status->Lost = true;
        ProcessUpdate(status, JobChange::kSet | JobChange::kDeleted);
    }
}

bool TPrintJobsWatcher::IsRegisteredNoLock(std::uint32_t jobId, std::uint64_t serial) const
{
    const auto it = m_callbacks.find(jobId);
    if (it == m_callbacks.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(), [serial](const auto& r) { return r.Serial == serial; });
}

void TPrintJobsWatcher::RemoveSerialNoLock(std::uint32_t jobId, std::uint64_t serial)
{
    const auto it = m_callbacks.find(jobId);
    if (it == m_callbacks.end())
        return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [serial](const auto& r) { return r.Serial == serial; }), list.end());
    if (list.empty())
        m_callbacks.erase(it);
}

TWatchSubscription TPrintJobsWatcher::RegisterJob(std::uint32_t jobId, const void* owner, TPrintJobUpdateEvent callback)
{
    std::lock_guard lock(m_callbacksLock);
    const std::uint64_t serial = m_nextSerial++;
    m_callbacks[jobId].push_back({serial, owner, callback});
    // A job to follow: pulled now and then at the short interval. Woken only once the registration
    // is in place, or a round that had just found nothing to follow would go back to the idle wait.
    Wake();
    TWatchSubscription subscription([this, jobId, serial] {
        std::lock_guard lock(m_callbacksLock);
        RemoveSerialNoLock(jobId, serial);
    });

    std::vector<TPrintJobStatusCacheItem> items;
    {
        std::lock_guard cacheLock(m_cacheLock);
        const auto it = std::find_if(m_cache.begin(), m_cache.end(), [jobId](const auto& entry) { return entry.first == jobId; });
        if (it != m_cache.end())
            items = it->second;
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (!IsRegisteredNoLock(jobId, serial))
            break;
        const bool last = k + 1 == items.size() && (items[k].Change & JobChange::kDeleted);
        try {
            callback(jobId, items[k].Status, last);
        } catch (const std::exception& e) {
            std::clog << "Job status callback failed: " << e.what() << '\n';
        }
        if (last)
            RemoveSerialNoLock(jobId, serial);
    }
    return subscription;
}

void TPrintJobsWatcher::UnregisterJob(std::uint32_t jobId, const void* owner)
{
    std::lock_guard lock(m_callbacksLock);
    const auto it = m_callbacks.find(jobId);
    if (it == m_callbacks.end())
        return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [owner](const auto& r) { return r.Owner == owner; }), list.end());
    if (list.empty())
        m_callbacks.erase(it);
}

void TPrintJobsWatcher::UnregisterAll(const void* owner)
{
    std::lock_guard lock(m_callbacksLock);
    for (auto it = m_callbacks.begin(); it != m_callbacks.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [owner](const auto& r) { return r.Owner == owner; }), list.end());
        it = list.empty() ? m_callbacks.erase(it) : std::next(it);
    }
}

std::uint32_t TPrintJobsWatcher::JobIdByDocumentName(const std::string& name) const
{
    if (name.empty())
        return 0;
    std::lock_guard lock(m_cacheLock);
    for (auto it = m_cache.rbegin(); it != m_cache.rend(); ++it) {
        const auto found = std::find_if(it->second.begin(), it->second.end(),
            [](const auto& item) { return item.Status->Name.HasValue(); });
        if (found == it->second.end())
            continue;
        if (found->Status->Name.Value().find(name) != std::string::npos)
            return it->first;
    }
    // Perhaps not pulled yet: a later lookup finds it.
    Wake();
    return 0;
}

void TPrintJobsWatcher::Wake() const
{
    m_doorbell.Wake();
}

} // namespace vlpt
