// A serial device: its line settings, data received as it arrives, writes in order, control lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vlpt {

enum class TParity { None, Odd, Even, Mark, Space };
enum class TStopBits { One, OnePointFive, Two };
enum class TFlowControl { None, Software, Hardware };
enum class TModemLine { Rts, Dtr, Cts, Dsr };

struct TSerialSettings {
    unsigned BaudRate = 9600;
    int DataBits = 8; // 5 to 8
    TParity Parity = TParity::None;
    TStopBits StopBits = TStopBits::One;
    TFlowControl FlowControl = TFlowControl::None;
};

// A port that cannot be opened, set up or used; the text says which and why.
class ESerialPort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The modem control lines of an open port. Replaceable because a pty has none.
class IModemLines {
public:
    virtual ~IModemLines() = default;
    // Throws ESerialPort when the line cannot be read or set.
    virtual bool Get(TModemLine line) = 0;
    virtual void Set(TModemLine line, bool on) = 0;
};

// Owns one open device. Construction, Configure, Write, the lines and destruction: the owner's
// thread (the main thread); the receive callbacks run on the port's own thread, which the
// destructor stops and joins before the port closes, so no callback outlives it.
class TSerialPort {
public:
    // Bytes as they arrive; and the reason when the device went away (no callback follows).
    using TReceived = std::function<void(std::string_view bytes)>;
    using TFailed = std::function<void(const std::string& reason)>;

    // Opens `device` when it is a terminal that can be a serial port (not a console, a virtual
    // terminal or the controlling terminal); symlinks such as /dev/serial/by-id are followed and
    // what they reach is checked. Nothing is written before the check. Throws ESerialPort
    // "Could not open device <device>: <reason>".
    explicit TSerialPort(const std::string& device);
    ~TSerialPort();
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;

    // Raw mode with these settings; speeds without a constant of their own are asked of the
    // driver as they are. Throws ESerialPort "Could not set up port <device>: <reason>".
    void Configure(const TSerialSettings& settings);

    // Starts handing what the device sends to `received`, on the port's thread, until it fails.
    void StartReceiving(TReceived received, TFailed failed);

    // Queues `bytes`; they are written in order on the port's thread without blocking the caller.
    // A failed write is dropped.
    void Write(std::string bytes);
    // Writes all of `bytes` now, waiting at most `timeout` for the device to take each part.
    // Throws ESerialPort with the reason. Not while receiving.
    void WriteAll(std::string_view bytes, std::chrono::milliseconds timeout);

    // Throws ESerialPort when the driver cannot read or set the line.
    bool Line(TModemLine line);
    void SetLine(TModemLine line, bool on);
    void SetModemLines(std::unique_ptr<IModemLines> lines);

    const std::string& Device() const { return m_device; }

private:
    class TImpl;
    std::string m_device;
    std::unique_ptr<TImpl> m_impl;
};

} // namespace vlpt
