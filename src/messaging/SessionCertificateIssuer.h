// One connection's session certificate, issued once on a thread of its own so that making the key
// holds up no other page.
#pragma once

#include "server/Certificate.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlpt {

// Issues a session certificate signed by `authority`; gives up (throwing) once `cancelled`
// returns true. Called on the issuer's worker thread.
using TSessionCertificateIssue
    = std::function<TCertificate(const TCertificate& authority, const std::function<bool()>& cancelled)>;

// Created, used and destroyed on the main thread by its dispatcher; its worker thread lives only
// while an issuing runs and never outlives the issuer. Every request made before the certificate
// exists waits for the same issuing and gets the same certificate, kept for the rest of the
// connection.
class TSessionCertificateIssuer {
public:
    using TReady = std::function<void(const TCertificate& certificate)>;
    using TFailed = std::function<void(const std::string& text)>;

    // `authorities` (entry 0 signs; null or empty: there is no authority) outlives the issuer.
    // `issue` unset: the authority's own session certificate profile. `ended`, when set, is the
    // worker's last call: the owner may then have Reap run on the main thread.
    TSessionCertificateIssuer(const TCertificateStore* authorities, TSessionCertificateIssue issue,
                              std::function<void()> ended = {});
    // Stops first.
    ~TSessionCertificateIssuer();
    TSessionCertificateIssuer(const TSessionCertificateIssuer&) = delete;
    TSessionCertificateIssuer& operator=(const TSessionCertificateIssuer&) = delete;

    // With the certificate issued, calls `ready` at once. Otherwise keeps both callbacks and starts
    // the issuing unless it runs already; its worker then calls each waiting request's `ready`
    // with the certificate, or its `failed` with the failure's text (a later request then starts
    // a new issuing). Callbacks on the worker must neither throw nor wait for the main thread.
    // Throws std::runtime_error "There is no certificate authority" without an authority.
    // Main thread.
    void Request(TReady ready, TFailed failed);

    // The certificate once issued; empty before. Any thread.
    TCertificate Certificate() const;

    // Joins a worker that has ended, freeing its thread. Main thread.
    void Reap();

    // Abandons an issuing in progress, drops the requests waiting for it and joins the worker:
    // no callback runs once it has returned, and later requests are dropped. Main thread.
    void Stop();

private:
    struct TWaiting {
        TReady Ready;
        TFailed Failed;
    };
    // The worker thread.
    void Run();
    void IssueAndAnswer();

    const TCertificateStore* m_authorities = nullptr;
    TSessionCertificateIssue m_issue;
    std::function<void()> m_ended;
    std::atomic<bool> m_cancelled{false};

    mutable std::mutex m_mutex;
    TCertificate m_certificate;
    std::vector<TWaiting> m_waiting;
    bool m_issuing = false;
    bool m_stopped = false;
    // Main thread only.
    std::thread m_worker;
};

} // namespace vlpt
