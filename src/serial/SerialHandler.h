// Serial port sessions: a page opens a port, writes to it, receives pieces cut at its terminator
// and works the control lines.
#pragma once

#include "messaging/Subscriber.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vlpt {

class THandlerTable;

struct TSerialRoles {
    // How long the port is tried before the session fails.
    std::chrono::milliseconds OpenTimeout = std::chrono::seconds(180);
    // The control lines of each opened port; unset: the driver's (tests stand in for ptys' none).
    std::function<std::unique_ptr<IModemLines>()> ModemLines;
};

// One "serial" request: owns its open port until "close", the end of its connection or the loss
// of the device. Constructor and Deliver: main thread (the open loop serves other connections
// while it waits). The receive callback runs on the port's thread and touches only the receive
// buffer and the thread-safe sends; the destructor stops that thread before anything is freed.
class TSerialHandler final : public TSubscriber {
public:
    // Throws ESerialParameters "Serial Port required parameters were not specified or are
    // invalid" when a parameter is missing or out of range. Answers { "result": "Open" } once the
    // port opened, else reports "Could not open the port <port>. Timeout" and finishes.
    TSerialHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data,
                   const TSerialRoles& roles);
    ~TSerialHandler() override;

    // "close", then with flow control 0 "rts", "cts", "dtr", "dsr", then "data".
    void Deliver(const TJson& data) override;

    // Page text → the bytes it stands for: each character up to U+00FF is one byte of that value,
    // others keep their UTF-8 bytes.
    static std::string BytesOfText(const std::string& text);
    // Bytes → text whose characters are the byte values (U+0000 to U+00FF), as UTF-8.
    static std::string TextOfBytes(std::string_view bytes);

private:
    void Received(std::string_view bytes);
    void Failed(const std::string& reason);
    // Whether this call ends the session (only the first does).
    bool End() { return !m_ended.exchange(true); }

    std::string m_portName;
    int m_flowControl = 0;
    std::string m_terminator; // as bytes
    std::unique_ptr<TSerialPort> m_port;
    std::string m_receiveBuffer; // the port's thread only
    std::atomic<bool> m_ended = false;
};

class ESerialParameters : public std::runtime_error {
public:
    ESerialParameters() : std::runtime_error("Serial Port required parameters were not specified or are invalid") {}
};

// Registers TSerialHandler for "serial".
void RegisterSerialHandler(THandlerTable& table, TSerialRoles roles = {});

} // namespace vlpt
