// TCupsSubscription: one server-wide IPP event subscription of this process, pulled with
// Get-Notifications. Included only by the .cpp files of the watchers that talk to CUPS.
#pragma once

#include "engines/printers/CupsHandles.h"

#include <atomic>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vlpt {

// Used by one thread only (the watcher's). Every request gives up at the spooler time-out, or at
// once when `stopping` is set.
//
// The subscription carries "vellumport:<pid>" as its user data, so that a later run can cancel the
// subscriptions of a run that ended without doing so (the server keeps them across restarts).
class TCupsSubscription {
public:
    // `events`: the notify-events keywords to subscribe to. `spoolerTimeout` is read at every request.
    TCupsSubscription(std::vector<std::string> events, const std::atomic<std::chrono::milliseconds::rep>& spoolerTimeoutMs,
                      const std::atomic<bool>& stopping);
    ~TCupsSubscription();
    TCupsSubscription(const TCupsSubscription&) = delete;
    TCupsSubscription& operator=(const TCupsSubscription&) = delete;

    // What one Pull gave.
    struct TPulled {
        // The events, each in a message of its own, in sequence order.
        std::vector<cups::TIpp> Events;
        // The subscription was made anew (first pull, server restart, expiry) or events were
        // dropped by the server: whatever happened since the last pull is known only by asking.
        bool Gap = false;
    };

    // Connects and subscribes when needed, renews the lease in time and pulls the pending events.
    // False when the server could not be reached, did not answer or refused the subscription;
    // the next call tries again from the start.
    bool Pull(TPulled& pulled);
    // Cancels the subscription on the server (when there is one and the server answers).
    void Cancel();

    // The connection, for further requests of the same thread between pulls; null while away.
    http_t* Http() const { return m_http.get(); }
    // One request on the connection, with the time-out; the response or null.
    cups::TIpp Request(ipp_t* request);

private:
    static int KeepWaiting(http_t* http, void* self);
    void AddOperationBasics(ipp_t* request) const;
    bool Subscribe();
    void CancelStaleSubscriptions();
    void Renew();

    std::vector<std::string> m_events;
    const std::atomic<std::chrono::milliseconds::rep>& m_spoolerTimeoutMs;
    const std::atomic<bool>& m_stopping;
    cups::THttp m_http;
    ino_t m_socket = 0;
    std::chrono::steady_clock::time_point m_requestDeadline;
    int m_subscriptionId = 0;
    int m_nextSequence = 1;
    std::chrono::steady_clock::time_point m_renewed;
    std::string m_userData;
};

// The subscriptions' user data prefix; the pid follows.
inline constexpr const char* kCupsSubscriptionUserData = "vellumport:";

} // namespace vlpt
