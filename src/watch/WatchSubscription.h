// TWatchSubscription: a registration with a watcher that ends when its handle goes.
#pragma once

#include <functional>
#include <utility>

namespace vlpt {

// Move-only owner of one registration: destroying, resetting or assigning over the handle ends
// the registration, at most once. Made by the watcher that registered (it passes the function
// that ends it); the watcher must outlive its handles. The handle itself belongs to one thread;
// ending a registration is as thread-safe as the watcher's own unregistering, and once it has
// returned, no callback of that registration runs on another thread.
class TWatchSubscription {
public:
    TWatchSubscription() = default;
    explicit TWatchSubscription(std::function<void()> end) : m_end(std::move(end)) {}
    ~TWatchSubscription() { Reset(); }
    TWatchSubscription(TWatchSubscription&& other) noexcept : m_end(std::exchange(other.m_end, {})) {}
    TWatchSubscription& operator=(TWatchSubscription&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_end = std::exchange(other.m_end, {});
        }
        return *this;
    }
    TWatchSubscription(const TWatchSubscription&) = delete;
    TWatchSubscription& operator=(const TWatchSubscription&) = delete;

    // Ends the registration now (nothing when already ended or empty).
    void Reset() noexcept
    {
        if (auto end = std::exchange(m_end, {}))
            end();
    }
    // Whether the handle still holds a registration to end.
    bool Active() const { return static_cast<bool>(m_end); }

private:
    std::function<void()> m_end;
};

} // namespace vlpt
