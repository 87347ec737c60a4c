// TCupsSubscription: one server-wide IPP event subscription of this process, pulled with
// Get-Notifications. Included only by the .cpp files of the watchers that talk to CUPS.
#pragma once

#include "engines/printers/CupsHandles.h"
#include "watch/CupsDoorbell.h"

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
//
// With a doorbell, the subscription names it as its recipient, so that the server announces each
// event there; a server that refuses such a recipient gets a plain pull subscription instead.
class TCupsSubscription {
public:
    // How often a pushed subscription is pulled with nothing announced: a net for a notifier
    // that died, or a server that restarted without it.
    static constexpr std::chrono::milliseconds kPushedPullInterval{60000};

    // `events`: the notify-events keywords to subscribe to. `spoolerTimeout` is read at every request.
    // `doorbell` (may be null) must outlive the subscription; it is used on the same thread.
    TCupsSubscription(std::vector<std::string> events, const std::atomic<std::chrono::milliseconds::rep>& spoolerTimeoutMs,
                      const std::atomic<bool>& stopping, TCupsDoorbell* doorbell = nullptr);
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
    // Whether the server announces this subscription's events on the doorbell: a watcher then
    // waits for the doorbell and pulls only now and then besides.
    bool Pushed() const { return m_pushing && m_subscriptionId != 0 && m_doorbell->Live(); }

    // The connection, for further requests of the same thread between pulls; null while away.
    http_t* Http() const { return m_http.get(); }
    // One request on the connection, with the time-out; the response or null.
    cups::TIpp Request(ipp_t* request);

private:
    static int KeepWaiting(http_t* http, void* self);
    void AddOperationBasics(ipp_t* request) const;
    bool Subscribe();
    cups::TIpp CreateSubscription(bool push);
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
    TCupsDoorbell* m_doorbell = nullptr;
    bool m_pushing = false;      // the current subscription has the doorbell as its recipient
    bool m_pushRefused = false;  // the server would not take it: pull subscriptions from now on
};

// The subscriptions' user data prefix; the pid follows.
inline constexpr const char* kCupsSubscriptionUserData = "vellumport:";

} // namespace vlpt
