// Printer targets and their printing: through the printer device, or over TCP, serial or parallel ports.
#include "jobs/ClientPrintPrinterParser.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"
#include "shell/Owned.h"
#include "shell/ShellRoles.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vlpt {

namespace {

// The job's file opened for reading by a raw channel; closed in every case.
class TJobFile {
public:
    explicit TJobFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (!m_fd)
            throw EPrinter(std::strerror(errno));
        struct stat info {};
        if (::fstat(m_fd.Get(), &info) != 0)
            throw EPrinter(std::strerror(errno));
        m_size = static_cast<std::uint64_t>(info.st_size);
    }

    std::uint64_t Size() const { return m_size; }
    // Fills `count` bytes (the caller knows they are there). Throws EPrinter.
    void ReadExactly(unsigned char* buffer, std::size_t count)
    {
        while (count > 0) {
            const ssize_t got = ::read(m_fd.Get(), buffer, count);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                throw EPrinter(got == 0 ? "Unexpected end of file" : std::strerror(errno));
            buffer += got;
            count -= static_cast<std::size_t>(got);
        }
    }
    void Rewind()
    {
        if (::lseek(m_fd.Get(), 0, SEEK_SET) < 0)
            throw EPrinter(std::strerror(errno));
    }

private:
    TFileDescriptor m_fd;
    std::uint64_t m_size = 0;
};

// Sends the file `copies` times in blocks of at most `blockSize`, the last block of each copy
// shrunk to what is left.
template <typename TSend>
void SendInBlocks(TJobFile& file, int copies, std::size_t blockSize, TSend&& send)
{
    const std::uint64_t size = file.Size();
    const std::uint64_t blocks = (size + blockSize - 1) / blockSize;
    std::vector<unsigned char> buffer(blocks == 1 ? static_cast<std::size_t>(size) : (blocks == 0 ? 0 : blockSize));
    for (int copy = 0; copy < copies; ++copy) {
        std::uint64_t left = size;
        for (std::uint64_t block = 0; block < blocks; ++block) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            file.ReadExactly(buffer.data(), count);
            send(buffer.data(), count);
            left -= count;
        }
        file.Rewind();
    }
}

bool InRange(int value, int last)
{
    return value >= 0 && value <= last;
}

enum class TLinks { Refuse, Follow };
enum class TOpened { Yes, Missing, Refused };

// Opens the character device at `path` for `access` (O_WRONLY, O_RDWR), non-blocking, when
// `allowed` accepts it. The node is first reached with O_PATH, which runs no driver (opening some
// devices acts by itself) and cannot block on a FIFO; after the check the very node checked is
// opened through that descriptor, so a path swapped in between changes nothing.
TOpened OpenCheckedDevice(const std::string& path, int access, TLinks links, const TPortCheck& allowed, TFileDescriptor& device)
{
    const TFileDescriptor node(::open(path.c_str(), O_PATH | O_CLOEXEC | (links == TLinks::Refuse ? O_NOFOLLOW : 0)));
    if (!node)
        return TOpened::Missing;
    struct stat before {};
    // With O_NOFOLLOW a link is reached itself and is no character device.
    if (::fstat(node.Get(), &before) != 0 || !S_ISCHR(before.st_mode)
        || !allowed(TDeviceId{::major(before.st_rdev), ::minor(before.st_rdev)}))
        return TOpened::Refused;
    const std::string self = "/proc/self/fd/" + std::to_string(node.Get());
    TFileDescriptor opened(::open(self.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened)
        return TOpened::Missing;
    struct stat after {};
    if (::fstat(opened.Get(), &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev
        || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
        return TOpened::Refused;
    device = std::move(opened);
    return TOpened::Yes;
}

enum class TChannel { Socket, Device };
enum class TWriteEnd { Written, TimedOut, Stopped, Failed };

struct TWriteOutcome {
    TWriteEnd End = TWriteEnd::Written;
    int Error = 0;
};

// How long one wait for a busy channel lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds kPollSlice{50};
// Some drivers (the parallel printer's) have no poll and always look writable: the pause keeps a
// busy device from being asked in a tight loop.
constexpr std::chrono::milliseconds kBusyPause{10};

// Writes every byte to the non-blocking `fd`, waiting while it is busy. Ends with TimedOut when
// it takes nothing for `timeout`, Stopped once `stop` is set, Failed with errno on an error.
TWriteOutcome WriteWithTimeout(int fd, TChannel channel, const unsigned char* data, std::size_t count,
                               std::chrono::milliseconds timeout, const std::atomic<bool>& stop)
{
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();
    bool busyAfterReady = false;
    while (count > 0) {
        if (stop)
            return {TWriteEnd::Stopped};
        // MSG_NOSIGNAL: a peer that went away is an error here, not a signal for the process.
        const ssize_t written = channel == TChannel::Socket ? ::send(fd, data, count, MSG_NOSIGNAL) : ::write(fd, data, count);
        if (written > 0) {
            data += written;
            count -= static_cast<std::size_t>(written);
            lastProgress = Clock::now();
            busyAfterReady = false;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return {TWriteEnd::Failed, written == 0 ? EIO : errno};
        const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress);
        if (left <= std::chrono::milliseconds::zero())
            return {TWriteEnd::TimedOut};
        if (busyAfterReady)
            std::this_thread::sleep_for(std::min(left, kBusyPause));
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        busyAfterReady = polled > 0;
    }
    return {};
}

// How often a main thread that serves others looks whether the channel's thread has finished.
constexpr std::chrono::milliseconds kServePause{10};

// Runs `send` on a thread of its own while the calling thread, when it is the main thread, serves
// other connections; without a main thread it runs here. When an outer wait on the main thread
// ends first, `stop` is set and the thread is joined once it has seen it. Rethrows what `send`
// throws.
void RunOffMainThread(IMainThread* mainThread, std::atomic<bool>& stop, const std::function<void()>& send)
{
    if (!mainThread) {
        send();
        return;
    }
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            send();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    try {
        if (!mainThread->WaitFor([&] { return done.load(); }, std::chrono::steady_clock::time_point::max(), kServePause))
            stop = true;
    } catch (...) {
        stop = true;
        worker.join();
        throw;
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

std::string NetworkError(int code)
{
    return "Connection error to printer\".\r\nDetails: " + std::to_string(code) + " - "
        + boost::system::error_code(code, boost::system::system_category()).message();
}

} // namespace

std::uint32_t TClientPrintPrinterParser::RunEngine(TJobFileInfo& file, TPrinter& printer,
                                                  std::optional<TCustomPaperSize> paper) const
{
    static const TEngineTable kNoEngines;
    std::unique_ptr<TFileBase> engine = (m_engines ? *m_engines : kNoEngines).Create(file, printer);
    if (paper)
        engine->SetCustomPaperSize(std::move(paper));
    return engine->Print();
}

bool IsPrinterPort(const TDeviceId& device)
{
    // The parallel printer driver owns its major outright.
    constexpr unsigned kParallelPrinterMajor = 6;
    if (device.Major == kParallelPrinterMajor)
        return true;
    std::ifstream uevent("/sys/dev/char/" + std::to_string(device.Major) + ":" + std::to_string(device.Minor) + "/uevent");
    std::string line;
    while (std::getline(uevent, line))
        if (line.rfind("DEVNAME=usb/lp", 0) == 0)
            return line.size() > 14 && line.find_first_not_of("0123456789", 14) == std::string::npos;
    return false;
}

bool IsSerialPort(const TDeviceId& device)
{
    // Lines: driver name, node, major, minor or first-last, type; the last four fields are read.
    std::ifstream drivers("/proc/tty/drivers");
    std::string line;
    while (std::getline(drivers, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() < 5)
            continue;
        const std::string& type = words[words.size() - 1];
        if (type != "serial" && type != "pty:slave")
            continue;
        try {
            if (std::stoul(words[words.size() - 3]) != device.Major)
                continue;
            const std::string& minors = words[words.size() - 2];
            const auto dash = minors.find('-');
            const unsigned long first = std::stoul(minors.substr(0, dash));
            const unsigned long last = dash == std::string::npos ? first : std::stoul(minors.substr(dash + 1));
            if (device.Minor >= first && device.Minor <= last)
                return true;
        } catch (const std::exception&) {
            continue; // a line of another layout
        }
    }
    return false;
}

bool TClientPrintPrinterParser::UsesPrinterDevice() const
{
    const TPrinterTargetKind kind = Kind();
    return kind == TPrinterTargetKind::Default || kind == TPrinterTargetKind::Installed
        || kind == TPrinterTargetKind::UserSelected;
}

namespace {

std::unique_ptr<TClientPrintPrinterParser> CreateTargetOfType(int type, const nlohmann::json& description,
                                                              const TPrintTargetRoles& roles, const TLimits& limits);

} // namespace

std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& description,
                                                               const TPrintTargetRoles& roles, const TLimits& limits)
{
    const nlohmann::json* type = nullptr;
    if (description.is_object()) {
        const auto found = description.find("type");
        if (found != description.end() && found->is_number())
            type = &*found;
    }
    std::unique_ptr<TClientPrintPrinterParser> target = CreateTargetOfType(type ? JsonInt(description, "type", -1) : -1, description, roles, limits);
    target->m_engines = roles.Engines;
    return target;
}

namespace {

std::unique_ptr<TClientPrintPrinterParser> CreateTargetOfType(int type, const nlohmann::json& description,
                                                              const TPrintTargetRoles& roles, const TLimits& limits)
{
    switch (type) {
    case 0:
        return std::make_unique<TDefaultPrinter>();
    case 1:
        return std::make_unique<TInstalledPrinter>(description);
    case 2:
        return std::make_unique<TParallelPrinter>(description, roles.MainThread, limits.SendTimeout);
    case 3:
        return std::make_unique<TSerialPrinter>(description, roles.MainThread, limits.SendTimeout);
    case 4:
        return std::make_unique<TNetworkPrinter>(description, roles.MainThread, limits.SendTimeout);
    case 5:
        return std::make_unique<TUserSelectedPrinter>(roles.PrintDialog);
    default:
        throw EJobInvalid("ClientPrintJob parsing error: Invalid printer type");
    }
}

} // namespace

std::uint32_t TDefaultPrinter::Print(TJobFileInfo& file, TPrinter& printer)
{
    printer.SetPrinterIndex(-1);
    m_printerName = printer.PrinterName();
    printer.SetCopies(m_copies);
    printer.SetTitle(file.FileName());
    return RunEngine(file, printer);
}

TInstalledPrinter::TInstalledPrinter(const nlohmann::json& description)
    : m_name(JsonText(description, "name"))
    , m_tray(JsonText(description, "tray"))
    , m_paper(JsonText(description, "paper"))
    , m_useDefault(JsonBool(description, "use_default", false))
    , m_duplex(JsonInt(description, "duplex", 0))
{
    if (m_duplex > 3)
        throw EJobInvalid("Invalid values");
}

std::uint32_t TInstalledPrinter::Print(TJobFileInfo& file, TPrinter& printer)
{
    m_printerName = printer.PrinterName();
    try {
        printer.SelectPrinter(m_name);
    } catch (const EPrinter&) {
        if (!m_useDefault)
            throw;
        printer.SetPrinterIndex(-1);
    }
    std::optional<TCustomPaperSize> customPaper;
    if (TCustomPaperSize::IsCustom(m_paper))
        customPaper.emplace(m_paper);
    else if (!m_paper.empty())
        printer.PaperSize().SetPaperName(m_paper);
    if (!m_tray.empty())
        printer.SetBinName(m_tray);
    printer.SetDuplex(static_cast<TDuplexOption>(m_duplex));
    printer.SetCopies(m_copies);
    printer.SetTitle(file.FileName());
    return RunEngine(file, printer, std::move(customPaper));
}

std::uint32_t TUserSelectedPrinter::Print(TJobFileInfo& file, TPrinter& printer)
{
    const bool rawMode = printer.RawMode();
    const std::optional<std::string> chosen = m_dialog ? m_dialog->ChoosePrinter() : std::nullopt;
    if (!chosen)
        throw EPrinter("User has cancelled the operation.");
    printer.SelectPrinter(*chosen);
    printer.SetCopies(m_copies);
    printer.SetRawMode(rawMode);
    m_printerName = printer.PrinterName();
    return RunEngine(file, printer);
}

TNetworkPrinter::TNetworkPrinter(const nlohmann::json& description, IMainThread* mainThread,
                                 std::chrono::milliseconds sendTimeout)
    : m_dns(JsonText(description, "dns"))
    , m_ip(JsonText(description, "ip"))
    , m_port(JsonInt(description, "port", 0))
    , m_mainThread(mainThread)
    , m_sendTimeout(sendTimeout)
{
    if ((m_ip.empty() && m_dns.empty()) || m_port == 0)
        throw EJobInvalid("NetworkPrinter required parameters were not specified.");
}

std::uint32_t TNetworkPrinter::Print(TJobFileInfo& file, TPrinter&)
{
    namespace asio = boost::asio;
    using asio::ip::tcp;

    TJobFile data(file.FilePath());
    const std::string address = m_ip.empty() ? m_dns : m_ip;
    const std::string port = std::to_string(m_port);
    m_printerName = address + ":" + port;
    std::atomic<bool> stop{false};
    // Name look-up, connection and sending all wait on the network: none of it on the main thread.
    RunOffMainThread(m_mainThread, stop, [&, copies = m_copies, timeout = m_sendTimeout] {
        try {
            asio::io_context io;
            tcp::socket socket(io);
            tcp::resolver resolver(io);
            const auto endpoints = resolver.resolve(address, port);

            boost::system::error_code connectResult = asio::error::would_block;
            asio::async_connect(socket, endpoints,
                                [&](const boost::system::error_code& error, const tcp::endpoint&) { connectResult = error; });
            io.run_for(kConnectTimeout);
            if (connectResult == asio::error::would_block) {
                socket.close();
                io.run();
                connectResult = asio::error::timed_out;
            }
            if (connectResult)
                throw EPrinter("Could not connect to the network printer. Connection Error: "
                               + std::to_string(connectResult.value()));

            socket.non_blocking(true);
            SendInBlocks(data, copies, kBlockSize, [&](const unsigned char* bytes, std::size_t count) {
                const TWriteOutcome outcome = WriteWithTimeout(socket.native_handle(), TChannel::Socket, bytes, count, timeout, stop);
                if (outcome.End == TWriteEnd::Failed)
                    throw EPrinter(NetworkError(outcome.Error));
                if (outcome.End != TWriteEnd::Written)
                    throw EPrinter(NetworkError(ETIMEDOUT));
            });
        } catch (const boost::system::system_error& error) {
            throw EPrinter(NetworkError(error.code().value()));
        }
    });
    return 0;
}

TSerialPrinter::TSerialPrinter(const nlohmann::json& description, IMainThread* mainThread,
                               std::chrono::milliseconds sendTimeout)
    : m_port(JsonText(description, "port"))
    , m_baudRate(JsonInt(description, "baud_rate", 0))
    , m_dataBits(JsonInt(description, "data_bits", -1))
    , m_flowControl(JsonInt(description, "flow_control", -1))
    , m_parity(JsonInt(description, "parity", -1))
    , m_stopBits(JsonInt(description, "stop_bits", -1))
    , m_mainThread(mainThread)
    , m_sendTimeout(sendTimeout)
{
    if (m_port.empty() || m_baudRate == 0 || !InRange(m_dataBits, 3) || !InRange(m_flowControl, 3)
        || !InRange(m_parity, 4) || !InRange(m_stopBits, 2))
        throw EJobInvalid("SerialPrinter required parameters were not specified or are invalid");
}

std::uint32_t TSerialPrinter::Print(TJobFileInfo& file, TPrinter&)
{
    namespace asio = boost::asio;

    m_printerName = m_port;
    TJobFile data(file.FilePath());
    asio::io_context io;
    asio::serial_port port(io);

    // Tries until the port opens or the time is up, pausing between tries instead of spinning;
    // the main thread serves other connections in the pauses. A path that is there but is no
    // serial port fails at once: waiting would not make it one.
    const auto deadline = std::chrono::steady_clock::now() + m_openTimeout;
    const auto opened = [&] {
        TFileDescriptor device;
        // Links are followed: serial ports are commonly reached through /dev/serial/by-id.
        const TOpened result = OpenCheckedDevice(m_port, O_RDWR, TLinks::Follow, IsSerialPort, device);
        termios settings {};
        if (result == TOpened::Refused || (result == TOpened::Yes && ::tcgetattr(device.Get(), &settings) != 0))
            throw EPrinter("SerialPrinter: \"" + m_port + "\" is not a serial port");
        if (result != TOpened::Yes)
            return false;
        // Raw bytes, receiver on, modem lines ignored: the starting point the options below change.
        ::cfmakeraw(&settings);
        settings.c_iflag |= IGNPAR;
        settings.c_cflag |= CREAD | CLOCAL;
        if (::tcsetattr(device.Get(), TCSANOW, &settings) != 0)
            return false;
        boost::system::error_code assignError;
        port.assign(device.Get(), assignError);
        if (assignError)
            return false;
        device.Release(); // the port owns it now
        return true;
    };
    bool isOpen = false;
    if (m_mainThread) {
        isOpen = m_mainThread->WaitFor(opened, deadline, kRetryPause);
    } else {
        while (!(isOpen = opened()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kRetryPause);
    }
    if (!isOpen)
        throw EPrinter("Could not open port " + m_port + ". Timeout");

    using asio::serial_port_base;
    static constexpr unsigned kDataBits[] = {8, 7, 6, 5};
    static constexpr serial_port_base::stop_bits::type kStopBits[] = {
        serial_port_base::stop_bits::one, serial_port_base::stop_bits::onepointfive, serial_port_base::stop_bits::two};
    static constexpr serial_port_base::flow_control::type kFlow[] = {
        serial_port_base::flow_control::none, serial_port_base::flow_control::software,
        serial_port_base::flow_control::hardware, serial_port_base::flow_control::none};
    static constexpr serial_port_base::parity::type kParity[] = {
        serial_port_base::parity::none, serial_port_base::parity::odd, serial_port_base::parity::even,
        serial_port_base::parity::odd, serial_port_base::parity::even};
    boost::system::error_code setupError;
    port.set_option(serial_port_base::parity(kParity[m_parity]), setupError);
    if (!setupError)
        port.set_option(serial_port_base::baud_rate(static_cast<unsigned>(m_baudRate)), setupError);
    if (!setupError)
        port.set_option(serial_port_base::character_size(kDataBits[m_dataBits]), setupError);
    if (!setupError)
        port.set_option(serial_port_base::stop_bits(kStopBits[m_stopBits]), setupError);
    if (!setupError)
        port.set_option(serial_port_base::flow_control(kFlow[m_flowControl]), setupError);
    if (!setupError && m_parity >= 3) {
        // Mark and space parity: the odd or even bit made constant (1 or 0).
        termios settings {};
        if (::tcgetattr(port.native_handle(), &settings) == 0) {
            settings.c_cflag |= CMSPAR;
            if (::tcsetattr(port.native_handle(), TCSANOW, &settings) != 0)
                setupError.assign(errno, boost::system::system_category());
        } else {
            setupError.assign(errno, boost::system::system_category());
        }
    }
    if (setupError)
        throw EPrinter("Could not set up port " + m_port + ": " + setupError.message());

    // A port held back by flow control takes nothing: written from a thread of its own, with a time-out.
    std::atomic<bool> stop{false};
    RunOffMainThread(m_mainThread, stop, [&, copies = m_copies, timeout = m_sendTimeout] {
        SendInBlocks(data, copies, kBlockSize, [&](const unsigned char* bytes, std::size_t count) {
            const TWriteOutcome outcome = WriteWithTimeout(port.native_handle(), TChannel::Device, bytes, count, timeout, stop);
            if (outcome.End == TWriteEnd::Failed)
                throw EPrinter("Could not write to port " + m_port + ": "
                               + boost::system::error_code(outcome.Error, boost::system::system_category()).message());
            if (outcome.End != TWriteEnd::Written)
                throw EPrinter("Could not write to port " + m_port + ". Timeout");
        });
    });
    return 0;
}

TParallelPrinter::TParallelPrinter(const nlohmann::json& description, IMainThread* mainThread,
                                   std::chrono::milliseconds sendTimeout)
    : m_port(JsonText(description, "port"))
    , m_mainThread(mainThread)
    , m_sendTimeout(sendTimeout)
{
    if (m_port.empty())
        throw EJobInvalid("ParallelPrinter: Port Name is required");
}

std::uint32_t TParallelPrinter::Print(TJobFileInfo& file, TPrinter&)
{
    m_printerName = m_port;
    TJobFile data(file.FilePath());
    std::atomic<bool> stop{false};
    // Opening a printer port may wait for the port to be free: that too is off the main thread.
    RunOffMainThread(m_mainThread, stop, [&, copies = m_copies, timeout = m_sendTimeout] {
        // Write-only, never created, and never anything but a printer: a page names this path.
        TFileDescriptor device;
        switch (OpenCheckedDevice(m_port, O_WRONLY, TLinks::Refuse, m_portCheck, device)) {
        case TOpened::Yes:
            break;
        case TOpened::Missing:
            throw EPrinter("Could not print to port \"" + m_port + "\"");
        case TOpened::Refused:
            throw EPrinter("ParallelPrinter: \"" + m_port + "\" is not a printer port");
        }
        SendInBlocks(data, copies, kBlockSize, [&](const unsigned char* bytes, std::size_t count) {
            const TWriteOutcome outcome = WriteWithTimeout(device.Get(), TChannel::Device, bytes, count, timeout, stop);
            // Another failed write ends this block, not the job.
            if (outcome.End == TWriteEnd::TimedOut || outcome.End == TWriteEnd::Stopped)
                throw EPrinter("Could not print to port \"" + m_port + "\". Timeout");
        });
    });
    return 0;
}

} // namespace vlpt
