// The serial port on Asio's serial_port, with termios for the line and ioctls for the modem lines.
#include "serial/SerialPort.h"

#include "serial/SerialSpeed.h"
#include "shell/Owned.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vlpt {

namespace asio = boost::asio;

namespace {

// Call it right after the failed call, since a later library call may overwrite errno. The text is
// copied into the returned string because strerror keeps ownership of its buffer.
std::string Reason()
{
    return std::strerror(errno);
}

// Terminals a page must never reach: the virtual consoles (major 4 below 64), the controlling
// terminal, the system console and the pty multiplexer (major 5).
bool IsConsoleDevice(dev_t device)
{
    const unsigned majorNumber = major(device);
    // /dev/tty1 is 4:1 and is turned away, while /dev/ttyS0 is 4:64 and passes, because serial
    // ports share major 4 from minor 64 up.
    return (majorNumber == 4 && minor(device) < 64) || majorNumber == 5;
}

struct TSpeed {
    unsigned Rate;
    speed_t Constant;
};

// A termios speed constant need not equal its rate in number, so Configure looks the rate up here.
// A rate without a row goes to SetArbitraryBaudRate instead.
constexpr TSpeed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Borrows the descriptor and never closes it; the port object in TImpl owns it, so this object
// must not be used after that port closes.
class TIoctlLines final : public IModemLines {
public:
    explicit TIoctlLines(int descriptor) : m_descriptor(descriptor) {}

    bool Get(TModemLine line) override
    {
        int bits = 0;
        if (::ioctl(m_descriptor, TIOCMGET, &bits) != 0)
            throw ESerialPort(Reason());
        // TIOCMGET returns the state of all the lines in one mask, from which the bit asked for is
        // picked.
        return (bits & Bit(line)) != 0;
    }
    void Set(TModemLine line, bool on) override
    {
        int bit = Bit(line);
        // TIOCMBIS and TIOCMBIC change only the bits in the mask, so setting RTS leaves DTR as it
        // was without reading the state first.
        if (::ioctl(m_descriptor, on ? TIOCMBIS : TIOCMBIC, &bit) != 0)
            throw ESerialPort(Reason());
    }

private:
    static int Bit(TModemLine line)
    {
        switch (line) {
        case TModemLine::Rts:
            return TIOCM_RTS;
        case TModemLine::Dtr:
            return TIOCM_DTR;
        case TModemLine::Cts:
            return TIOCM_CTS;
        case TModemLine::Dsr:
            return TIOCM_DSR;
        }
        return 0;
    }

    int m_descriptor = -1;
};

} // namespace

// The io context's thread runs every read and queued write; the owner's thread only posts to it.
class TSerialPort::TImpl {
public:
    explicit TImpl(int descriptor) : m_port(m_io), m_lines(std::make_unique<TIoctlLines>(descriptor))
    {
        // From here the Asio port owns the descriptor and closes it when destroyed. The thread
        // starts only afterwards, so no handler can meet a port that is not yet assigned.
        m_port.assign(descriptor);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~TImpl()
    {
        // Posted rather than called here, because the port object is used on the io thread and
        // Asio does not allow one such object to be used from two threads at once.
        asio::post(m_io, [this] {
            boost::system::error_code ignored;
            m_port.cancel(ignored);
            // While the work guard is held, run() keeps waiting even with nothing pending, as
            // before StartReceiving. Without it, run() returns once no handler or operation is
            // left.
            m_work.reset();
        });
        // The handlers capture this, so the thread has to end before the members they use are
        // destroyed.
        m_thread.join();
    }

    int Descriptor() { return m_port.native_handle(); }

    void StartReceiving(TReceived received, TFailed failed)
    {
        // The callbacks are stored on the io thread, the one that later calls them, so they need
        // no lock. Start only once per port: a second chain of reads would share m_buffer with the
        // first.
        asio::post(m_io, [this, received = std::move(received), failed = std::move(failed)]() mutable {
            m_received = std::move(received);
            m_failed = std::move(failed);
            Read();
        });
    }

    void Write(std::string bytes)
    {
        asio::post(m_io, [this, bytes = std::move(bytes)]() mutable {
            m_writes.push_back(std::move(bytes));
            // A size of 1 means nothing was in flight. Of two strings queued together, the first
            // starts the write and the second only waits for WriteFront's handler. One write at a
            // time matters because async_write may take several steps, and two at once could mix
            // their bytes.
            if (m_writes.size() == 1)
                WriteFront();
        });
    }

    IModemLines& Lines() { return *m_lines; }
    void SetLines(std::unique_ptr<IModemLines> lines) { m_lines = std::move(lines); }

private:
    void Read()
    {
        m_port.async_read_some(asio::buffer(m_buffer), [this](const boost::system::error_code& error, std::size_t count) {
            // An aborted read comes from the destructor's cancel and is not a device failure, so
            // neither callback runs.
            if (error == asio::error::operation_aborted)
                return;
            if (count > 0)
                m_received(std::string_view(m_buffer.data(), count));
            if (error) {
                // EIO: the far end of a pty closed, or a USB adapter was unplugged.
                m_failed(error == asio::error::eof ? std::string("the device closed") : error.message());
                return;
            }
            // The next read starts only after the callback has returned, so chunks arrive one at a
            // time and in order.
            Read();
        });
    }

    void WriteFront()
    {
        // The buffer refers to the string at the front without copying it, so that string must
        // stay in the queue until the handler runs. Adding to the back of a deque does not move
        // it.
        asio::async_write(m_port, asio::buffer(m_writes.front()), [this](const boost::system::error_code& error, std::size_t) {
            if (error == asio::error::operation_aborted)
                return;
            m_writes.pop_front();
            if (!m_writes.empty())
                WriteFront();
        });
    }

    // Declared before the port, so it is destroyed after it; an Asio object must not outlive its
    // context.
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    asio::serial_port m_port;
    std::unique_ptr<IModemLines> m_lines;
    std::array<char, 4096> m_buffer{};
    std::deque<std::string> m_writes;
    TReceived m_received;
    TFailed m_failed;
    std::thread m_thread;
};

TSerialPort::TSerialPort(const std::string& device) : m_device(device)
{
    const auto fail = [&](const std::string& reason) -> void {
        throw ESerialPort("Could not open device " + device + ": " + reason);
    };
    // What the path names is checked before it is opened (opening some devices has effects of its
    // own), and again on the open descriptor, which a swapped path cannot change.
    struct stat info {};
    // A failing stat is not reported here: the open that follows fails too in the usual case, and
    // its errno gives the reason.
    if (::stat(device.c_str(), &info) == 0 && (!S_ISCHR(info.st_mode) || IsConsoleDevice(info.st_rdev)))
        fail("not a serial device");
    // Non-blocking: a modem line or a device that never answers cannot hold the open.
    TFileDescriptor descriptor(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor)
        fail(Reason());
    if (::fstat(descriptor.Get(), &info) != 0)
        fail(Reason());
    termios settings{};
    // tcgetattr succeeds only on a terminal, which rules out other character devices such as
    // /dev/null. The settings it reads are not used.
    if (!S_ISCHR(info.st_mode) || ::tcgetattr(descriptor.Get(), &settings) != 0)
        fail("not a serial device");
    if (IsConsoleDevice(info.st_rdev))
        fail("not a serial device");
    m_impl = std::make_unique<TImpl>(descriptor.Release());
}

TSerialPort::~TSerialPort() = default;

void TSerialPort::Configure(const TSerialSettings& settings)
{
    const int descriptor = m_impl->Descriptor();
    const auto fail = [&](const std::string& reason) -> void {
        throw ESerialPort("Could not set up port " + m_device + ": " + reason);
    };
    termios line{};
    if (::tcgetattr(descriptor, &line) != 0)
        fail(Reason());
    ::cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    // These fields are cleared first because the options below are only ORed in. CS5 is zero on
    // Linux, so size bits left over from CS8 would otherwise win.
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Checked before the table is indexed: 5 gives index 0 and 8 gives index 3.
    if (settings.DataBits < 5 || settings.DataBits > 8)
        fail("unsupported data bits");
    line.c_cflag |= kSizes[settings.DataBits - 5];
    switch (settings.Parity) {
    case TParity::None:
        break;
    case TParity::Odd:
        line.c_cflag |= PARENB | PARODD;
        break;
    case TParity::Even:
        line.c_cflag |= PARENB;
        break;
    case TParity::Mark: // the parity bit held at 1
        line.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case TParity::Space: // held at 0
        line.c_cflag |= PARENB | CMSPAR;
        break;
    }
    // Linux has no 1.5 stop bits: two are the closest the receiver still reads.
    if (settings.StopBits != TStopBits::One)
        line.c_cflag |= CSTOPB;
    if (settings.FlowControl == TFlowControl::Software)
        line.c_iflag |= IXON | IXOFF;
    else if (settings.FlowControl == TFlowControl::Hardware)
        line.c_cflag |= CRTSCTS;
    // A read returns as soon as one byte is there. With VMIN at 0 a read could return no bytes,
    // which Asio reports as end of file and Read would take for a closed device.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;

    const TSpeed* speed = nullptr;
    for (const TSpeed& candidate : kSpeeds)
        if (candidate.Rate == settings.BaudRate)
            speed = &candidate;
    if (speed)
        ::cfsetspeed(&line, speed->Constant);
    if (::tcsetattr(descriptor, TCSANOW, &line) != 0)
        fail(Reason());
    // Comes after tcsetattr because SetArbitraryBaudRate reads the current settings back and
    // replaces only the speed. A rate of 9600 was already set through B9600; 250000 has no row and
    // is set here.
    if (!speed && !SetArbitraryBaudRate(descriptor, settings.BaudRate))
        fail("the driver does not take " + std::to_string(settings.BaudRate) + " baud: " + Reason());
}

void TSerialPort::StartReceiving(TReceived received, TFailed failed)
{
    m_impl->StartReceiving(std::move(received), std::move(failed));
}

void TSerialPort::Write(std::string bytes)
{
    if (!bytes.empty())
        m_impl->Write(std::move(bytes));
}

// Writes straight to the descriptor on the calling thread, past the queue, so bytes still queued
// by Write have no fixed order relative to these.
void TSerialPort::WriteAll(std::string_view bytes, std::chrono::milliseconds timeout)
{
    const int descriptor = m_impl->Descriptor();
    while (!bytes.empty()) {
        pollfd ready{descriptor, POLLOUT, 0};
        // The timeout starts anew on each round, so it limits the wait for progress and not the
        // whole call. A hang-up also ends the poll, and the write below then reports the reason.
        const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            throw ESerialPort(Reason());
        if (polled == 0)
            throw ESerialPort("the device took no data for " + std::to_string(timeout.count() / 1000) + " s");
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            // The descriptor is non-blocking, so EAGAIN means the room seen by poll is gone again;
            // the loop goes back to waiting.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw ESerialPort(Reason());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool TSerialPort::Line(TModemLine line)
{
    return m_impl->Lines().Get(line);
}

void TSerialPort::SetLine(TModemLine line, bool on)
{
    m_impl->Lines().Set(line, on);
}

// Replaces the ioctl lines and destroys them at once. The pointer must not be null, because Line
// and SetLine use it unchecked, and it is swapped without a lock, so call it on the thread that
// uses the lines.
void TSerialPort::SetModemLines(std::unique_ptr<IModemLines> lines)
{
    m_impl->SetLines(std::move(lines));
}

} // namespace vlpt
