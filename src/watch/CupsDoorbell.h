// TCupsDoorbell: a local HTTP endpoint on which the server's rss notifier announces the events of a
// subscription, so that a watcher pulls when something happened instead of at a short interval.
#pragma once

#include "shell/Owned.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlpt {

// The server ignores Get-Notifications' notify-wait, so without a push a watcher can only ask at an
// interval. A subscription whose recipient is RecipientUri() makes the server run its rss notifier,
// which PUTs the subscription's feed here once at the start and once per event; each PUT on our
// path rings. The feed itself is read and dropped: the events are pulled from the subscription
// as before, so a ring from anyone else costs one pull and nothing more.
//
// Wake() is thread-safe; everything else belongs to the watcher's thread.
class TCupsDoorbell {
public:
    // What ended a Wait; more than one may be set.
    enum TWoke : unsigned {
        kTimedOut = 0,
        kRung = 1,     // a PUT arrived on our path, or the connection of one ended
        kWoken = 2,    // Wake() was called
        kReadable = 4, // the extra descriptor became readable
    };
    static constexpr std::chrono::milliseconds kRingSpacing{20};

    TCupsDoorbell();
    ~TCupsDoorbell();
    TCupsDoorbell(const TCupsDoorbell&) = delete;
    TCupsDoorbell& operator=(const TCupsDoorbell&) = delete;

    // Starts listening on 127.0.0.1 at a port of the system's choosing; false (and no recipient)
    // when it could not. Once.
    bool Listen();
    // "rss://127.0.0.1:PORT/TOKEN?max_events=1", or "" when not listening.
    const std::string& RecipientUri() const { return m_uri; }
    // Whether a PUT on our path arrived since the last ResetLive: the pushes reach us.
    bool Live() const { return m_live; }
    // A new subscription: its notifier has to announce itself again.
    void ResetLive() { m_live = false; }

    // Waits up to `timeout` for a ring, a Wake or `extra` (when >= 0) becoming readable, serving
    // the notifier's requests meanwhile. A Wake before the call ends it at once. Rings come at
    // most once per kRingSpacing (a burst of events, or anyone flooding the port, costs a pull
    // per spacing); one that came meanwhile is kept for a later Wait.
    unsigned Wait(std::chrono::milliseconds timeout, int extra = -1);
    // Ends the current or the next Wait. Any thread.
    void Wake() const;

private:
    struct TClient;
    void Accept();
    // Reads what the client sent and answers it; false when the connection is to be closed.
    bool Serve(TClient& client, bool& rung);

    TFileDescriptor m_wake; // eventfd
    TFileDescriptor m_listener;
    std::string m_uri;
    std::string m_path;
    bool m_live = false;
    bool m_ringPending = false;
    std::chrono::steady_clock::time_point m_lastRing;
    std::vector<std::unique_ptr<TClient>> m_clients;
    std::uint64_t m_accepted = 0;
};

} // namespace vlpt
