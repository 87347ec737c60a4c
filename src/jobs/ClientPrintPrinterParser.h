// Printer targets: where a job's files go (default, installed or chosen printer, or a raw channel).
#pragma once

#include "jobs/CustomPaperSize.h"
#include "shell/Limits.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vlpt {

class IMainThread;
class IPrintDialog;
class TEngineTable;
class TJobFileInfo;
class TPrinter;

// What targets reach outside the job; not owned, outliving the target. A missing print dialog
// answers as cancelled; without a main thread a waiting target only sleeps.
struct TPrintTargetRoles {
    IPrintDialog* PrintDialog = nullptr;
    IMainThread* MainThread = nullptr;
    // The engines the printer kinds print files with; null: none (every file fails as not available).
    const TEngineTable* Engines = nullptr;
};

// A character device by its driver's numbers.
struct TDeviceId {
    unsigned Major = 0;
    unsigned Minor = 0;
};

// Whether a character device may be opened by a raw channel. Any thread.
using TPortCheck = std::function<bool(const TDeviceId&)>;

// The printer ports: the parallel printer driver's devices (major 6, /dev/lpN) and the USB printer
// driver's (/dev/usb/lpN: the kernel names them so in sysfs; their major is shared with other USB
// devices). Nothing else: terminals, memory, disk, console, input and misc devices are refused.
bool IsPrinterPort(const TDeviceId& device);
// The serial ports: terminals the kernel lists as serial lines or pseudo-terminal slaves
// (/proc/tty/drivers); the controlling terminal, consoles, virtual terminals and pty masters are not.
bool IsSerialPort(const TDeviceId& device);

enum class TPrinterTargetKind : int { Default = 0, Installed = 1, Parallel = 2, Serial = 3, Network = 4, UserSelected = 5 };

// The abstract target. Main thread only.
class TClientPrintPrinterParser {
public:
    virtual ~TClientPrintPrinterParser() = default;

    virtual TPrinterTargetKind Kind() const = 0;
    // Prints one file of the job: the printer kinds through the file's engine on `printer`, the
    // raw channels by writing the file themselves. Returns the spooler job id, 0 when none is known
    // (always for raw channels). Throws with the texts of each kind, and the engine's failures.
    virtual std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) = 0;

    // The kinds that print through the printer device (and so take its raw mode).
    bool UsesPrinterDevice() const;

    // The name of the printer or channel the last Print used.
    const std::string& PrinterName() const { return m_printerName; }
    int Copies() const { return m_copies; }
    void SetCopies(int copies) { m_copies = copies; }

protected:
    // Prints `file` on `printer` with its kind's engine from the table, on `paper` when given.
    std::uint32_t RunEngine(TJobFileInfo& file, TPrinter& printer,
                            std::optional<TCustomPaperSize> paper = std::nullopt) const;

    std::string m_printerName;
    int m_copies = 1;

private:
    friend std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json&, const TPrintTargetRoles&,
                                                                          const TLimits&);
    const TEngineTable* m_engines = nullptr;
};

// Builds the target of a container's JSON part; the raw channels take their send time-out from
// `limits`. Throws EJobInvalid "ClientPrintJob parsing error: Invalid printer type" and the kinds'
// check texts.
std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& description,
                                                               const TPrintTargetRoles& roles = {},
                                                               const TLimits& limits = {});

class TDefaultPrinter final : public TClientPrintPrinterParser {
public:
    TPrinterTargetKind Kind() const override { return TPrinterTargetKind::Default; }
    std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) override;
};

class TInstalledPrinter final : public TClientPrintPrinterParser {
public:
    // Throws EJobInvalid "Invalid values" for "duplex" above 3.
    explicit TInstalledPrinter(const nlohmann::json& description);
    TPrinterTargetKind Kind() const override { return TPrinterTargetKind::Installed; }
    // Throws the device's printer-not-found text when the name is unknown and use_default is off,
    // "Invalid custom paper format" never (a non-matching paper is a paper name).
    std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) override;

    const std::string& Name() const { return m_name; }
    const std::string& Tray() const { return m_tray; }
    const std::string& Paper() const { return m_paper; }
    bool UseDefault() const { return m_useDefault; }
    int Duplex() const { return m_duplex; }

private:
    std::string m_name;
    std::string m_tray;
    std::string m_paper;
    bool m_useDefault = false;
    int m_duplex = 0;
};

class TUserSelectedPrinter final : public TClientPrintPrinterParser {
public:
    explicit TUserSelectedPrinter(IPrintDialog* dialog) : m_dialog(dialog) {}
    TPrinterTargetKind Kind() const override { return TPrinterTargetKind::UserSelected; }
    // Throws EPrinter "User has cancelled the operation." when the dialog is cancelled.
    std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) override;

private:
    IPrintDialog* m_dialog = nullptr;
};

class TNetworkPrinter final : public TClientPrintPrinterParser {
public:
    static constexpr std::size_t kBlockSize = 10 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kConnectTimeout{1500};

    // Throws EJobInvalid "NetworkPrinter required parameters were not specified.". Print runs on
    // the main thread when `mainThread` is given, and serves other connections while it sends.
    explicit TNetworkPrinter(const nlohmann::json& description, IMainThread* mainThread = nullptr,
                             std::chrono::milliseconds sendTimeout = TLimits{}.SendTimeout);
    TPrinterTargetKind Kind() const override { return TPrinterTargetKind::Network; }
    // Sends the file `copies` times over one TCP connection, from a thread of its own. Throws
    // EPrinter "Could not connect to the network printer. Connection Error: <code>" and
    // "Connection error to printer\".\r\nDetails: <code> - <message>", the latter with ETIMEDOUT
    // when the printer takes no data for the send time-out.
    std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) override;

    const std::string& Dns() const { return m_dns; }
    const std::string& Ip() const { return m_ip; }
    int Port() const { return m_port; }

private:
    std::string m_dns;
    std::string m_ip;
    int m_port = 0;
    IMainThread* m_mainThread = nullptr;
    std::chrono::milliseconds m_sendTimeout;
};

class TSerialPrinter final : public TClientPrintPrinterParser {
public:
    static constexpr std::size_t kBlockSize = 1024;
    static constexpr std::chrono::seconds kOpenTimeout{180};
    static constexpr std::chrono::milliseconds kRetryPause{100};

    // Throws EJobInvalid "SerialPrinter required parameters were not specified or are invalid".
    // While the port does not open, and while it writes, Print serves other connections through
    // `mainThread` (when given; Print then runs on the main thread).
    explicit TSerialPrinter(const nlohmann::json& description, IMainThread* mainThread = nullptr,
                            std::chrono::milliseconds sendTimeout = TLimits{}.SendTimeout);
    TPrinterTargetKind Kind() const override { return TPrinterTargetKind::Serial; }
    // Opens only serial ports (IsSerialPort), non-blocking. Throws EPrinter "Could not open port
    // <port>. Timeout" when the port does not open in time, "SerialPrinter: \"<port>\" is not a
    // serial port" at once for any other existing path, "Could not write to port <port>. Timeout"
    // when the port takes no data for the send time-out.
    std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) override;

    // Shorter open time-out for tests.
    void SetOpenTimeout(std::chrono::milliseconds timeout) { m_openTimeout = timeout; }

    const std::string& Port() const { return m_port; }
    int BaudRate() const { return m_baudRate; }
    int DataBits() const { return m_dataBits; }
    int FlowControl() const { return m_flowControl; }
    int Parity() const { return m_parity; }
    int StopBits() const { return m_stopBits; }

private:
    std::string m_port;
    int m_baudRate = 0;
    int m_dataBits = -1;
    int m_flowControl = -1;
    int m_parity = -1;
    int m_stopBits = -1;
    std::chrono::milliseconds m_openTimeout = kOpenTimeout;
    IMainThread* m_mainThread = nullptr;
    std::chrono::milliseconds m_sendTimeout;
};

class TParallelPrinter final : public TClientPrintPrinterParser {
public:
    static constexpr std::size_t kBlockSize = 1024;

    // Throws EJobInvalid "ParallelPrinter: Port Name is required". Print runs on the main thread
    // when `mainThread` is given, and serves other connections while it writes.
    explicit TParallelPrinter(const nlohmann::json& description, IMainThread* mainThread = nullptr,
                              std::chrono::milliseconds sendTimeout = TLimits{}.SendTimeout);
    TPrinterTargetKind Kind() const override { return TPrinterTargetKind::Parallel; }
    // Opens the port only when it is itself (not a link to) a character device that the port check
    // accepts, non-blocking, and writes to it from a thread of its own. Throws EPrinter "Could not
    // print to port \"<port>\"" when it cannot be opened, "ParallelPrinter: \"<port>\" is not a
    // printer port" when it is anything else, and "Could not print to port \"<port>\". Timeout"
    // when it takes no data for the send time-out.
    std::uint32_t Print(TJobFileInfo& file, TPrinter& printer) override;

    // The devices accepted; IsPrinterPort unless replaced (tests stand in a terminal for a printer).
    void SetPortCheck(TPortCheck check) { m_portCheck = std::move(check); }

    const std::string& Port() const { return m_port; }

private:
    std::string m_port;
    IMainThread* m_mainThread = nullptr;
    std::chrono::milliseconds m_sendTimeout;
    TPortCheck m_portCheck = IsPrinterPort;
};

} // namespace vlpt
