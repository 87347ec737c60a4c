// One server-wide event subscription: made, renewed, pulled and cancelled over one connection.
#include "watch/CupsSubscription.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vlpt {

namespace {

// Keeps one event subscription alive on the CUPS server and hands out its events in sequence
// order. Pull drives it all: it connects, subscribes or renews where needed, then asks for events
// from m_nextSequence on. A failure clears either m_subscriptionId (0 means none) or m_http, and
// that tells the next Pull how much to rebuild. Requests go through Request, which sets the
// deadline that KeepWaiting checks while libcups waits.
constexpr std::chrono::milliseconds kConnectTimeout(5000);
// How often a request in progress checks its deadline and whether the watcher stops.
constexpr std::chrono::milliseconds kWaitSlice(200);
constexpr int kLeaseSeconds = 600;
// Renewal happens only inside Pull, so it needs slack: with pulls 60 s apart it goes out by about
// 300 s, half of the 600 s lease.
constexpr int kRenewAfterSeconds = 240;

bool ProcessAlive(long pid)
{
    // Signal 0 only probes. EPERM means that the process exists but belongs to another user. Zero
    // and negative pids would address process groups, so they count as dead.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// libcups makes a connection anew by itself when the server closed it, which would hide that the
// server restarted (and forgot the events since it last saved the subscription).
ino_t SocketIdentity(http_t* http)
{
    struct stat status {};
    const int fd = http ? httpGetFd(http) : -1;
    // The inode tells sockets apart where the descriptor number cannot, since a new connection may
    // get the old number again. 0 means no connection.
    return fd >= 0 && ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

bool Succeeded(const cups::TIpp& response)
{
    // A null response (nothing came back) counts as failure; the success codes all lie below the
    // redirection range.
    return response && ippGetStatusCode(response.get()) < IPP_STATUS_REDIRECTION_OTHER_SITE;
}

} // namespace

// Sends nothing; the first Pull connects. Both atomics are held by reference and must outlive the
// object, including the Cancel in its destructor.
TCupsSubscription::TCupsSubscription(std::vector<std::string> events,
    const std::atomic<std::chrono::milliseconds::rep>& spoolerTimeoutMs, const std::atomic<bool>& stopping,
    TCupsDoorbell* doorbell)
    : m_events(std::move(events))
    , m_spoolerTimeoutMs(spoolerTimeoutMs)
    , m_stopping(stopping)
    , m_userData(std::string(kCupsSubscriptionUserData) + std::to_string(::getpid()))
    , m_doorbell(doorbell)
{
}

TCupsSubscription::~TCupsSubscription()
{
    Cancel();
}

void TCupsSubscription::AddOperationBasics(ipp_t* request) const
{
    // The URI names the server rather than a queue. The user name has to be the same in each
    // request, as "my-subscriptions" selects by it.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
}

cups::TIpp TCupsSubscription::Request(ipp_t* request)
{
    // Takes ownership of the request on both paths: deleted here without a connection, otherwise
    // freed by cupsDoRequest. Callers therefore pass release().
    if (!m_http) {
        ippDelete(request);
        return {};
    }
    // A fresh deadline for each request, so a Pull that also subscribes or renews can last several
    // time-outs.
    m_requestDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_spoolerTimeoutMs.load());
    return cups::TIpp(cupsDoRequest(m_http.get(), request, "/"));
}

int TCupsSubscription::KeepWaiting(http_t*, void* self)
{
    const auto& subscription = *static_cast<const TCupsSubscription*>(self);
    // 1 lets libcups wait for another slice, 0 makes it give up the request.
    return !subscription.m_stopping && std::chrono::steady_clock::now() < subscription.m_requestDeadline ? 1 : 0;
}

bool TCupsSubscription::Pull(TPulled& pulled)
{
    pulled = {};
    if (!m_http) {
        const std::chrono::milliseconds timeout(m_spoolerTimeoutMs.load());
        // The shorter limit wins: a spooler time-out of 30000 ms gives 5000 here, one of 2000
        // gives 2000.
        m_http = cups::Connect(std::min(kConnectTimeout, timeout), kWaitSlice, KeepWaiting, this);
        if (!m_http)
            return false;
    }
    // Must come before the check for 0: Cancel clears the id, so the block below subscribes anew
    // and reports the gap. This also catches a connection that an earlier failed Pull dropped
    // while the id stayed set.
    if (m_subscriptionId != 0 && SocketIdentity(m_http.get()) != m_socket)
        Cancel();
    if (m_subscriptionId == 0) {
        if (!Subscribe()) {
            m_http.reset();
            return false;
        }
        pulled.Gap = true;
    }
    if (std::chrono::steady_clock::now() - m_renewed > std::chrono::seconds(kRenewAfterSeconds))
        Renew();

    cups::TIpp request(ippNewRequest(IPP_OP_GET_NOTIFICATIONS));
    AddOperationBasics(request.get());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", m_subscriptionId);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", m_nextSequence);
    cups::TIpp response = Request(request.release());
    if (!Succeeded(response)) {
        // Not-found costs only the subscription and the connection stays. Any other failure drops
        // the connection but keeps the id, which the next Pull cancels once it sees another
        // socket.
        const ipp_status_t status = response ? ippGetStatusCode(response.get()) : cupsLastError();
        if (status == IPP_STATUS_ERROR_NOT_FOUND)
            m_subscriptionId = 0; // expired or forgotten: made anew at the next pull
        else
            m_http.reset();
        return false;
    }

    std::vector<cups::TIpp> events = cups::Groups(response.get(), IPP_TAG_EVENT_NOTIFICATION);

    bool first = true;
    for (auto& event : events) {
        // With m_nextSequence at 5, events 4, 5, 6 give 5 and 6 and leave it at 7; a first event
        // of 8 sets Gap. An event without a number reads as 0 and is skipped, as the counter
        // starts at 1.
        const int sequence = ippGetInteger(ippFindAttribute(event.get(), "notify-sequence-number", IPP_TAG_INTEGER), 0);
        if (sequence < m_nextSequence)
            continue;
        // The server keeps a bounded number of events per subscription: a jump means some were dropped.
        if (first && sequence > m_nextSequence)
            pulled.Gap = true;
        first = false;
        m_nextSequence = sequence + 1;
        pulled.Events.push_back(std::move(event));
    }
    return true;
}

// Runs before each new subscription. One made by this process is left alone, because its pid is
// alive.
void TCupsSubscription::CancelStaleSubscriptions()
{
    cups::TIpp request(ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS));
    AddOperationBasics(request.get());
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 1);
    // Without them the server answers with the ids alone.
    static const char* const kAttributes[] = {"notify-subscription-id", "notify-user-data"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
    cups::TIpp response = Request(request.release());
    if (!Succeeded(response))
        return;
    std::vector<int> stale;
    int id = 0;
    std::string userData;
    const std::size_t prefix = std::strlen(kCupsSubscriptionUserData);
    // Judges the group just read, then clears both values so that none leaks into the next.
    // "vellumport:4242" is stale when process 4242 is gone. Groups without an id, such as the
    // operation attributes, add nothing.
    const auto endGroup = [&]() {
        if (id > 0 && userData.rfind(kCupsSubscriptionUserData, 0) == 0 && !ProcessAlive(std::atol(userData.c_str() + prefix)))
            stale.push_back(id);
        id = 0;
        userData.clear();
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        const char* name = ippGetName(attr);
        // A nameless attribute separates two groups.
        if (!name) {
            endGroup();
        } else if (std::strcmp(name, "notify-subscription-id") == 0) {
            id = ippGetInteger(attr, 0);
        } else if (std::strcmp(name, "notify-user-data") == 0) {
            int length = 0;
            const void* data = ippGetOctetString(attr, 0, &length);
            // Octet strings carry a length and need not end in a null; the copy gives atol its
            // terminator.
            userData.assign(static_cast<const char*>(data), data ? static_cast<std::size_t>(length) : 0);
        }
    }
    // No separator need follow the last group, so it is closed here.
    endGroup();
    for (int staleId : stale) {
        cups::TIpp cancel(ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION));
        AddOperationBasics(cancel.get());
        ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", staleId);
        cups::TIpp ignored = Request(cancel.release());
    }
}

// `push` requires a doorbell that is already listening, since its RecipientUri goes into the
// request; Subscribe sees to that.
cups::TIpp TCupsSubscription::CreateSubscription(bool push)
{
    // Borrows the strings of m_events, which must stay unchanged until the request is built.
    std::vector<const char*> events;
    for (const auto& event : m_events)
        events.push_back(event.c_str());
    cups::TIpp request(ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS));
    AddOperationBasics(request.get());
    // Pulled either way: the server's rss notifier only says that there is something to pull.
    if (push)
        ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr,
            m_doorbell->RecipientUri().c_str());
    else
        ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", static_cast<int>(events.size()),
        nullptr, events.data());
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
    ippAddOctetString(request.get(), IPP_TAG_SUBSCRIPTION, "notify-user-data", m_userData.data(),
        static_cast<int>(m_userData.size()));
    return Request(request.release());
}

bool TCupsSubscription::Subscribe()
{
    CancelStaleSubscriptions();
    // Listen returns true at once when already listening. Clearing Live below keeps Pushed() false
    // until the new subscription's notifier has sent its own PUT.
    bool push = m_doorbell && !m_pushRefused && m_doorbell->Listen();
    if (push)
        m_doorbell->ResetLive();
    // Only an answered error turns push off for good; with no answer at all, the next Subscribe
    // tries the doorbell again.
    cups::TIpp response = CreateSubscription(push);
    if (push && response && ippGetStatusCode(response.get()) >= IPP_STATUS_ERROR_BAD_REQUEST) {
        // No rss notifier there (or not for us): a request it answered, so it would answer the same again.
        m_pushRefused = true;
        push = false;
        response = CreateSubscription(push);
    }
    if (!Succeeded(response))
        return false;
    const int id = ippGetInteger(ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER), 0);
    if (id <= 0)
        return false;
    m_subscriptionId = id;
    m_pushing = push;
    // Taken after the requests, as libcups may have reconnected during them.
    m_socket = SocketIdentity(m_http.get());
    m_nextSequence = 1;
    m_renewed = std::chrono::steady_clock::now();
    return true;
}

void TCupsSubscription::Renew()
{
    cups::TIpp request(ippNewRequest(IPP_OP_RENEW_SUBSCRIPTION));
    AddOperationBasics(request.get());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_subscriptionId);
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
    // A failure shows at the next pull, which then subscribes anew.
    cups::TIpp ignored = Request(request.release());
    // Set whatever the answer was, so a refused renewal is not repeated at each pull.
    m_renewed = std::chrono::steady_clock::now();
}

void TCupsSubscription::Cancel()
{
    if (m_subscriptionId == 0 || !m_http)
        return;
    cups::TIpp request(ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION));
    AddOperationBasics(request.get());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_subscriptionId);
    cups::TIpp ignored = Request(request.release());
    // Cleared even when the request failed, so a second Cancel does nothing; a subscription left
    // on the server ends with its lease.
    m_subscriptionId = 0;
}

} // namespace vlpt
