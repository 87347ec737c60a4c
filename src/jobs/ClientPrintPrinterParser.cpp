// Printer targets and their printing: through the printer device, or over TCP, serial or parallel ports.
#include "jobs/ClientPrintPrinterParser.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"
#include "shell/ShellRoles.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vlpt {

namespace {

// The job's file opened for reading by a raw channel; closed in every case.
class TJobFile {
public:
    explicit TJobFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (m_fd < 0)
            throw EPrinter(std::strerror(errno));
        struct stat info {};
        if (::fstat(m_fd, &info) != 0) {
            const int error = errno;
            ::close(m_fd);
            throw EPrinter(std::strerror(error));
        }
        m_size = static_cast<std::uint64_t>(info.st_size);
    }
    ~TJobFile() { ::close(m_fd); }
    TJobFile(const TJobFile&) = delete;
    TJobFile& operator=(const TJobFile&) = delete;

    std::uint64_t Size() const { return m_size; }
    // Fills `count` bytes (the caller knows they are there). Throws EPrinter.
    void ReadExactly(unsigned char* buffer, std::size_t count)
    {
        while (count > 0) {
            const ssize_t got = ::read(m_fd, buffer, count);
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
        if (::lseek(m_fd, 0, SEEK_SET) < 0)
            throw EPrinter(std::strerror(errno));
    }

private:
    int m_fd = -1;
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

bool TClientPrintPrinterParser::UsesPrinterDevice() const
{
    const TPrinterTargetKind kind = Kind();
    return kind == TPrinterTargetKind::Default || kind == TPrinterTargetKind::Installed
        || kind == TPrinterTargetKind::UserSelected;
}

namespace {

std::unique_ptr<TClientPrintPrinterParser> CreateTargetOfType(int type, const nlohmann::json& description,
                                                              const TPrintTargetRoles& roles);

} // namespace

std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& description,
                                                               const TPrintTargetRoles& roles)
{
    const nlohmann::json* type = nullptr;
    if (description.is_object()) {
        const auto found = description.find("type");
        if (found != description.end() && found->is_number())
            type = &*found;
    }
    std::unique_ptr<TClientPrintPrinterParser> target = CreateTargetOfType(type ? JsonInt(description, "type", -1) : -1, description, roles);
    target->m_engines = roles.Engines;
    return target;
}

namespace {

std::unique_ptr<TClientPrintPrinterParser> CreateTargetOfType(int type, const nlohmann::json& description,
                                                              const TPrintTargetRoles& roles)
{
    switch (type) {
    case 0:
        return std::make_unique<TDefaultPrinter>();
    case 1:
        return std::make_unique<TInstalledPrinter>(description);
    case 2:
        return std::make_unique<TParallelPrinter>(description);
    case 3:
        return std::make_unique<TSerialPrinter>(description, roles.MainThread);
    case 4:
        return std::make_unique<TNetworkPrinter>(description);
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

TNetworkPrinter::TNetworkPrinter(const nlohmann::json& description)
    : m_dns(JsonText(description, "dns"))
    , m_ip(JsonText(description, "ip"))
    , m_port(JsonInt(description, "port", 0))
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
    m_printerName = address + ":" + std::to_string(m_port);
    try {
        asio::io_context io;
        tcp::socket socket(io);
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(address, std::to_string(m_port));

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

        SendInBlocks(data, m_copies, kBlockSize,
                     [&](const unsigned char* bytes, std::size_t count) { asio::write(socket, asio::buffer(bytes, count)); });
    } catch (const boost::system::system_error& error) {
        throw EPrinter("Connection error to printer\".\r\nDetails: " + std::to_string(error.code().value()) + " - "
                       + error.code().message());
    }
    return 0;
}

TSerialPrinter::TSerialPrinter(const nlohmann::json& description, IMainThread* mainThread)
    : m_port(JsonText(description, "port"))
    , m_baudRate(JsonInt(description, "baud_rate", 0))
    , m_dataBits(JsonInt(description, "data_bits", -1))
    , m_flowControl(JsonInt(description, "flow_control", -1))
    , m_parity(JsonInt(description, "parity", -1))
    , m_stopBits(JsonInt(description, "stop_bits", -1))
    , m_mainThread(mainThread)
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
    // the main thread serves other connections in the pauses.
    const auto deadline = std::chrono::steady_clock::now() + m_openTimeout;
    boost::system::error_code openError;
    const auto opened = [&] {
        port.open(m_port, openError);
        return !openError;
    };
    if (m_mainThread) {
        m_mainThread->WaitFor(opened, deadline, kRetryPause);
    } else {
        while (!opened() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kRetryPause);
    }
    if (openError)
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

    try {
        SendInBlocks(data, m_copies, kBlockSize,
                     [&](const unsigned char* bytes, std::size_t count) { asio::write(port, asio::buffer(bytes, count)); });
    } catch (const boost::system::system_error& error) {
        throw EPrinter("Could not write to port " + m_port + ": " + error.code().message());
    }
    return 0;
}

TParallelPrinter::TParallelPrinter(const nlohmann::json& description)
    : m_port(JsonText(description, "port"))
{
    if (m_port.empty())
        throw EJobInvalid("ParallelPrinter: Port Name is required");
}

std::uint32_t TParallelPrinter::Print(TJobFileInfo& file, TPrinter&)
{
    m_printerName = m_port;
    TJobFile data(file.FilePath());
    // Write-only, never created: the device must exist.
    const int fd = ::open(m_port.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw EPrinter("Could not print to port \"" + m_port + "\"");
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};

    SendInBlocks(data, m_copies, kBlockSize, [&](const unsigned char* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t written = ::write(fd, bytes, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return; // a failed write ends this block, not the job
            bytes += written;
            count -= static_cast<std::size_t>(written);
        }
    });
    return 0;
}

} // namespace vlpt
