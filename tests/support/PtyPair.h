// A pair of connected pseudo-terminals from socat, standing in for a serial device and its port.
#pragma once

#include "support/Process.h"

#include <chrono>
#include <memory>
#include <string>

namespace vlpt::test {

// Runs `socat -d -d pty,raw,echo=0 pty,raw,echo=0`: bytes written to one end are read at the
// other, both ways. One thread only (the test's own: socat dies with that thread); socat is
// ended on destruction.
class TPtyPair {
public:
    // Starts socat and waits until both ends exist and it relays. Throws EProcess on failure.
    explicit TPtyPair(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~TPtyPair();
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;

    // The /dev/pts paths: the service opens one, the test plays the device on the other.
    const std::string& First() const { return m_first; }
    const std::string& Second() const { return m_second; }

private:
    std::unique_ptr<TProcess> m_socat;
    std::string m_first;
    std::string m_second;
};

} // namespace vlpt::test
