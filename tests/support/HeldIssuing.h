// A session certificate issuing that the test holds until it lets it go, and that notices being
// abandoned.
#pragma once

#include "messaging/SessionCertificateIssuer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vlpt::test {

// Thread-safe. Each issuing waits until Release (or until it is abandoned, then throws), then
// returns what `issue` makes, or throws `failure` when one is set.
class THeldIssuing {
public:
    using TMake = std::function<TCertificate(const TCertificate& authority, const std::function<bool()>& cancelled)>;

    explicit THeldIssuing(TMake make) : m_make(std::move(make)) {}

    // What the dispatcher's context gets; `this` must outlive every dispatcher using it.
    TSessionCertificateIssue Issue()
    {
        return [this](const TCertificate& authority, const std::function<bool()>& cancelled) {
            std::unique_lock lock(m_mutex);
            ++m_entered;
            m_changed.notify_all();
            while (!m_released) {
                if (cancelled()) {
                    m_abandoned = true;
                    m_changed.notify_all();
                    throw std::runtime_error("abandoned");
                }
                m_changed.wait_for(lock, std::chrono::milliseconds(2));
            }
            if (!m_failure.empty())
                throw std::runtime_error(m_failure);
            lock.unlock();
            return m_make(authority, cancelled);
        };
    }

    void Release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    void FailWith(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(text);
    }

    // Waits (at most 30 s) until `count` issuings have begun.
    bool WaitUntilEntered(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_entered >= count; });
    }
    // Waits (at most 30 s) until an issuing has seen that it was abandoned.
    bool WaitUntilAbandoned()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_abandoned; });
    }
    int Entered()
    {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }

private:
    TMake m_make;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
    bool m_released = false;
    bool m_abandoned = false;
    std::string m_failure;
};

} // namespace vlpt::test
