// The printers watcher: one thread on a server-wide CUPS subscription to printer events, and the
// subscriptions of the main window and the pages.
#include "watch/PrintersWatcher.h"

#include "engines/printers/CupsStates.h"
#include "watch/CupsSubscription.h"
#include "watch/WmiQuery.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>

namespace vlpt {

namespace {

// The server ignores notify-wait, so events are pulled (one small local request): soon after an
// event, as more often follow (a new queue's states, a change in several steps), then less and
// less often, doubling up to the watcher's ceiling while nothing happens.
constexpr int kFirstPollMs = 250;
constexpr int kPollCeilingMs = static_cast<int>(TPrintersWatcher::kIdlePollCeiling.count());
// Pause before trying an unreachable server (or a refused subscription) again.
constexpr int kRetryIntervalMs = 2000;

// The groups expand on the server: printer-state-changed also brings printer-stopped,
// printer-restarted and printer-shutdown; printer-config-changed brings printer-media-changed and
// printer-finishings-changed.
const std::vector<std::string> kPrinterEvents = {"printer-added", "printer-deleted", "printer-modified",
    "printer-state-changed", "printer-config-changed"};

const TWmiValue* Property(const TWmiObject& object, const char* name)
{
    for (const auto& [key, value] : object)
        if (key == name)
            return &value;
    return nullptr;
}

template <typename Field>
void Fill(Field& field, const TWmiObject& object, const char* name)
{
    if (const TWmiValue* value = Property(object, name))
        FromWmiValue(*value, field);
}

// The server side of the watcher; used only by the watcher thread.
class TPrinterEventSource {
public:
    TPrinterEventSource(TPrintersWatcher& watcher, const std::atomic<std::chrono::milliseconds::rep>& timeout,
                        const std::atomic<bool>& stopping, TCupsDoorbell& doorbell)
        : m_watcher(watcher)
        , m_timeout(timeout)
        , m_subscription(kPrinterEvents, timeout, stopping, &doorbell)
    {
    }

    // One round: pull the pending events and report them. Returns the pause before the next round.
    int Round(std::atomic<bool>& subscribed)
    {
        TCupsSubscription::TPulled pulled;
        if (!m_subscription.Pull(pulled)) {
            subscribed = false;
            return kRetryIntervalMs;
        }
        subscribed = true;
        if (pulled.Gap)
            m_resyncDue = true;
        if (m_resyncDue && Resync())
            m_resyncDue = false;
        // One queue's record serves all its events of one pull (a job brings a few state changes).
        m_pullRecords.clear();
        for (const auto& event : pulled.Events)
            HandleEvent(event.get());
        m_pullRecords.clear();
        if (!pulled.Events.empty()) {
            m_idlePause = kFirstPollMs;
            return 0;
        }
        if (m_subscription.Pushed())
            return static_cast<int>(TCupsSubscription::kPushedPullInterval.count());
        const int pause = m_idlePause;
        m_idlePause = std::min(2 * m_idlePause, kPollCeilingMs);
        return pause;
    }

    void Cancel() { m_subscription.Cancel(); }
    bool Announced() const { return m_subscription.Pushed(); }

private:
    std::chrono::milliseconds Timeout() const { return std::chrono::milliseconds(m_timeout.load()); }

    // The names of the server's queues; nothing when it did not answer.
    std::optional<std::set<std::string>> ListPrinters()
    {
        cups::TIpp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        cups::TIpp response = m_subscription.Request(request.release());
        std::set<std::string> names;
        if (!response)
            return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? std::optional(names) : std::nullopt;
        if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND)
            return names; // no queues at all
        if (ippGetStatusCode(response.get()) >= IPP_STATUS_REDIRECTION_OTHER_SITE)
            return std::nullopt;
        for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get()))
            if (ippGetGroupTag(attr) == IPP_TAG_PRINTER && ippGetName(attr) && std::strcmp(ippGetName(attr), "printer-name") == 0)
                names.insert(cups::String(attr));
        return names;
    }

    // After a new subscription or lost events: the queues that came or went meanwhile are reported
    // as added or deleted. The first list of a run only says what is there.
    bool Resync()
    {
        const auto names = ListPrinters();
        if (!names)
            return false;
        if (m_listed) {
            for (const auto& name : m_known)
                if (!names->count(name))
                    Report(PrinterChange::kDeleted, name, std::nullopt, std::nullopt);
            for (const auto& name : *names)
                if (!m_known.count(name))
                    Report(PrinterChange::kAdded, name, std::nullopt, Record(name));
        }
        m_known = *names;
        m_listed = true;
        return true;
    }

    // The printer's full record; nothing when the queue is gone or the server did not answer.
    std::optional<TWmiObject> Record(const std::string& name)
    {
        try {
            return WmiPrinterObject(name, Timeout());
        } catch (const EWmiQuery&) {
            return std::nullopt;
        }
    }

    // The record read once per pull.
    const std::optional<TWmiObject>& PullRecord(const std::string& name)
    {
        auto it = m_pullRecords.find(name);
        if (it == m_pullRecords.end())
            it = m_pullRecords.emplace(name, Record(name)).first;
        return it->second;
    }

    void HandleEvent(ipp_t* event)
    {
        const std::string name = cups::String(ippFindAttribute(event, "printer-name", IPP_TAG_NAME));
        if (name.empty())
            return;
        const std::string kind = cups::String(ippFindAttribute(event, "notify-subscribed-event", IPP_TAG_KEYWORD));
        ipp_attribute_t* accepting = ippFindAttribute(event, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
        const std::uint32_t status = PrinterStatusFromCups(ippGetInteger(ippFindAttribute(event, "printer-state", IPP_TAG_ENUM), 0),
            cups::Strings(ippFindAttribute(event, "printer-state-reasons", IPP_TAG_KEYWORD)),
            !accepting || ippGetBoolean(accepting, 0));

        if (kind == "printer-deleted") {
            // A queue we never knew of (added and gone between two pulls, before its added event
            // was read) is still reported: its added event came first.
            m_known.erase(name);
            m_pullRecords.erase(name); // a queue of that name added again later in the pull is new
            Report(PrinterChange::kDeleted, name, status, std::nullopt);
            return;
        }
        const std::optional<TWmiObject>& record = PullRecord(name);
        if (m_known.count(name)) {
            Report(PrinterChange::kSet, name, status, record);
            return;
        }
        // A new queue's first events (its states) come before its added event, and a deleted
        // queue's stray state event after its deleted one: an unknown name is a new queue when the
        // server has it, and forgotten otherwise.
        if (kind != "printer-added" && !record)
            return;
        m_known.insert(name);
        Report(PrinterChange::kAdded, name, status, record);
    }

    // `status`: the status word the event carried; without one, the record's.
    void Report(std::uint32_t change, const std::string& name, std::optional<std::uint32_t> status,
                const std::optional<TWmiObject>& record)
    {
        auto info = std::make_shared<TExtendedInfoPrinter>();
        info->Name = name;
        if (record) {
            // What a spooler notification carries besides the status: driver, resolution of the
            // device mode, attributes and job count. CUPS events carry none of them, the record does.
            Fill(info->DriverName, *record, "DriverName");
            Fill(info->HorizontalResolution, *record, "HorizontalResolution");
            Fill(info->VerticalResolution, *record, "VerticalResolution");
            Fill(info->Attributes, *record, "Attributes");
            Fill(info->JobCountSinceLastReset, *record, "JobCountSinceLastReset");
            // The status entry's fields from the printer's full record.
            Fill(info->AveragePagesPerMinute, *record, "AveragePagesPerMinute");
            Fill(info->Comment, *record, "Comment");
            Fill(info->WorkOffline, *record, "WorkOffline");
            Fill(info->ShareName, *record, "ShareName");
            Fill(info->Shared, *record, "Shared");
            Fill(info->ServerName, *record, "ServerName");
            Fill(info->SeparatorFile, *record, "SeparatorFile");
            Fill(info->RawOnly, *record, "RawOnly");
            Fill(info->Queued, *record, "Queued");
            Fill(info->Priority, *record, "Priority");
            Fill(info->PrintProcessor, *record, "PrintProcessor");
            Fill(info->PrintJobDataType, *record, "PrintJobDataType");
            Fill(info->PortName, *record, "PortName");
            Fill(info->Network, *record, "Network");
            Fill(info->Location, *record, "Location");
            Fill(info->Local, *record, "Local");
            Fill(info->KeepPrintedJobs, *record, "KeepPrintedJobs");
            Fill(info->Hidden, *record, "Hidden");
            if (!status)
                if (const TWmiValue* state = Property(*record, "PrinterState"); state && !state->IsNull())
                    status = static_cast<std::uint32_t>(state->AsInteger());
        }
        if (status && (record || change != PrinterChange::kDeleted)) {
            info->StatusInfo = static_cast<std::uint16_t>(*status & 0xFFFF);
            info->Status = JoinNames(StatusNames(*status));
        }
        m_watcher.Dispatch(change, info);
    }

    TPrintersWatcher& m_watcher;
    const std::atomic<std::chrono::milliseconds::rep>& m_timeout;
    TCupsSubscription m_subscription;
    std::set<std::string> m_known;
    bool m_listed = false;
    bool m_resyncDue = false;
    int m_idlePause = kFirstPollMs;
    std::map<std::string, std::optional<TWmiObject>> m_pullRecords;
};

} // namespace

TPrintersWatcher::TPrintersWatcher() = default;

TPrintersWatcher::~TPrintersWatcher()
{
    Stop();
}

void TPrintersWatcher::Start()
{
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_running = true;
    m_thread = std::thread([this] { Execute(); });
}

void TPrintersWatcher::Stop()
{
    m_stopping = true;
    m_doorbell.Wake();
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
    m_subscribed = false;
    m_announced = false;
}

bool TPrintersWatcher::WaitForStop(int ms)
{
    // Rung or not, the next round pulls: a ring says only that there is something to pull.
    if (ms > 0 && !m_stopping)
        m_doorbell.Wait(std::chrono::milliseconds(ms));
    return m_stopping;
}

void TPrintersWatcher::Execute()
{
    TPrinterEventSource source(*this, m_spoolerTimeout, m_stopping, m_doorbell);
    // Every failure is tried again: the thread ends only when told to, so subscriptions keep being served.
    while (!WaitForStop(0)) {
        int pause = kRetryIntervalMs;
        try {
            pause = source.Round(m_subscribed);
            m_announced = source.Announced();
        } catch (const std::exception& e) {
            std::clog << "Printers watcher: " << e.what() << '\n';
        } catch (...) {
            std::clog << "Printers watcher: unknown failure\n";
        }
        if (WaitForStop(pause))
            break;
    }
    try {
        source.Cancel();
    } catch (...) {
    }
    m_subscribed = false;
}

bool TPrintersWatcher::Subscribe(std::uint32_t mask, const void* owner, TPrintUpdateEvent callback,
                                 const std::function<void()>& subscribed)
{
    if (!m_running)
        return false;
    std::lock_guard lock(m_lock);
    auto it = std::find_if(m_subscriptions.begin(), m_subscriptions.end(), [mask](const auto& entry) { return entry.first == mask; });
    if (it == m_subscriptions.end()) {
        m_subscriptions.emplace_back(mask, std::vector<TSubscription>{});
        it = std::prev(m_subscriptions.end());
    }
    it->second.push_back({owner, m_nextSerial++, std::move(callback)});
    if (subscribed)
        subscribed();
    return true;
}

void TPrintersWatcher::Unsubscribe(const void* owner)
{
    std::lock_guard lock(m_lock);
    for (auto& [mask, list] : m_subscriptions)
        list.erase(std::remove_if(list.begin(), list.end(), [owner](const auto& s) { return s.Owner == owner; }), list.end());
}

std::size_t TPrintersWatcher::SubscriptionCount() const
{
    std::lock_guard lock(m_lock);
    std::size_t count = 0;
    for (const auto& [mask, list] : m_subscriptions)
        count += list.size();
    return count;
}

bool TPrintersWatcher::IsSubscribedNoLock(std::uint64_t serial) const
{
    for (const auto& [mask, list] : m_subscriptions)
        for (const auto& subscription : list)
            if (subscription.Serial == serial)
                return true;
    return false;
}

void TPrintersWatcher::Dispatch(std::uint32_t change, const TExtendedInfoPrinterPtr& info)
{
    if (change & PrinterChange::kJobChanges)
        return;
    std::lock_guard lock(m_lock);
    // A callback may subscribe or unsubscribe (the lock is recursive): walk a copy of each list
    // and skip what was removed meanwhile.
    for (std::size_t m = 0; m < m_subscriptions.size(); ++m) {
        if ((m_subscriptions[m].first & change) == 0)
            continue;
        const std::vector<TSubscription> list = m_subscriptions[m].second;
        for (const auto& subscription : list) {
            if (!IsSubscribedNoLock(subscription.Serial))
                continue;
            try {
                subscription.Callback(change, info, false);
            } catch (const std::exception& e) {
                std::clog << "Printer event callback failed: " << e.what() << '\n';
            }
        }
    }
}

} // namespace vlpt
