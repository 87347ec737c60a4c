// Session certificates issued off the main thread.
#include "messaging/SessionCertificateIssuer.h"

#include "server/CertificateAuthority.h"

#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

namespace vlpt {

namespace {

// Making keys is the worker's whole work: the threads that answer pages go first.
constexpr int kWorkerNice = 10;

} // namespace

TSessionCertificateIssuer::TSessionCertificateIssuer(const TCertificateStore* authorities, TSessionCertificateIssue issue,
                                                     std::function<void()> ended)
    : m_authorities(authorities)
    , m_issue(std::move(issue))
    , m_ended(std::move(ended))
{
    if (!m_issue) {
        m_issue = [](const TCertificate& authority, const std::function<bool()>& cancelled) {
            return IssueSessionCertificate(authority, TIssueContext{.Cancelled = cancelled});
        };
    }
}

TSessionCertificateIssuer::~TSessionCertificateIssuer()
{
    Stop();
}

void TSessionCertificateIssuer::Request(TReady ready, TFailed failed)
{
    std::unique_lock lock(m_mutex);
    if (!m_certificate.Empty()) {
        const TCertificate certificate = m_certificate;
        lock.unlock();
        ready(certificate);
        return;
    }
    if (m_stopped)
        return;
    if (!m_authorities || m_authorities->Count() == 0)
        throw std::runtime_error("There is no certificate authority");
    m_waiting.push_back({std::move(ready), std::move(failed)});
    if (m_issuing)
        return;
    m_issuing = true;
    lock.unlock();
    // The worker of a failed issuing has handed out its failures or is about to return.
    if (m_worker.joinable())
        m_worker.join();
    try {
        m_worker = std::thread([this] { Run(); });
    } catch (...) {
        // No thread to be had: this request fails at once, and the next one tries again.
        lock.lock();
        m_issuing = false;
        m_waiting.clear();
        throw;
    }
}

void TSessionCertificateIssuer::Run()
{
    // Linux nice values are per thread; failing to lower it only costs the others some speed.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
    IssueAndAnswer();
    if (m_ended && !m_cancelled)
        m_ended();
}

void TSessionCertificateIssuer::IssueAndAnswer()
{
    TCertificate certificate;
    std::string failure;
    try {
        certificate = m_issue(m_authorities->Entry(0), [this] { return m_cancelled.load(); });
        if (certificate.Empty())
            failure = "No session certificate was issued";
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::vector<TWaiting> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_issuing = false;
        if (m_cancelled)
            return;
        // Kept before anyone hears of it: a page can only use a certificate it was sent.
        if (failure.empty())
            m_certificate = certificate;
        waiting.swap(m_waiting);
    }
    for (TWaiting& request : waiting) {
        try {
            if (failure.empty())
                request.Ready(certificate);
            else
                request.Failed(failure);
        } catch (...) {
            // Callbacks report their own failures; one that escapes must not end the process.
        }
    }
}

void TSessionCertificateIssuer::Reap()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_issuing)
            return;
    }
    if (m_worker.joinable())
        m_worker.join();
}

TCertificate TSessionCertificateIssuer::Certificate() const
{
    std::lock_guard lock(m_mutex);
    return m_certificate;
}

void TSessionCertificateIssuer::Stop()
{
    m_cancelled = true;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    if (m_worker.joinable())
        m_worker.join();
    std::lock_guard lock(m_mutex);
    m_waiting.clear();
}

} // namespace vlpt
