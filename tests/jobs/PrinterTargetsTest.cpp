// Printer targets: their keys, defaults and checks, custom paper sizes, and the raw channels
// against a real TCP listener, pseudo-terminals standing in for serial and printer ports, and the
// paths a page may name instead of a port.
#include "jobs/ClientPrintPrinterParser.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/JobFileInfoFactory.h"
#include "shell/ShellRoles.h"
#include "support/PtyPair.h"

#include "JobTestSupport.h"
#include "TestMainThread.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a target from JSON text with the default roles and limits; tests that need a dialog, a
// main thread or a shorter send time-out call CreatePrinterTarget themselves. Text that is not
// JSON throws from the parser, before any check of the target's keys.
std::unique_ptr<TClientPrintPrinterParser> Target(const std::string& text)
{
    return CreatePrinterTarget(json::parse(text));
}

// Gives access to the members of one target kind. The result points into the object the unique_ptr
// owns, so that pointer has to outlive it. A wrong kind throws instead of returning null, which
// ends the test at once rather than letting it go on through a bad pointer.
template <typename T>
T& As(const std::unique_ptr<TClientPrintPrinterParser>& target)
{
    auto* typed = dynamic_cast<T*>(target.get());
    if (!typed)
        throw std::runtime_error("wrong target kind");
    return *typed;
}

// Makes bytes whose order can be checked: 0, 131, 6 and so on, with one added after every 251
// bytes. Byte 1024 is 4 where byte 0 is 0, so blocks of 1024 bytes differ from their neighbours.
// The sequence repeats only after 251 * 256 = 64256 bytes, which divides no power of two, so a
// lost, doubled or swapped block of such a size changes the result.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

TEST(PrinterTargets, KindsAndTheirKeysWithDefaults)
{
    EXPECT_EQ(Target(R"({"type":0})")->Kind(), TPrinterTargetKind::Default);
    EXPECT_EQ(Target(R"({"type":5})")->Kind(), TPrinterTargetKind::UserSelected);
    // The type is judged by its numeric value: 1.0 counts as 1, while the string "1" is refused in
    // the next test.
    EXPECT_EQ(Target(R"({"type":1.0})")->Kind(), TPrinterTargetKind::Installed);

    // Named variables keep the targets alive, since the references taken from them below would
    // otherwise dangle after the statement.
    const auto installed = Target(R"({"type":1})");
    const auto& i = As<TInstalledPrinter>(installed);
    EXPECT_EQ(i.Name(), "");
    EXPECT_EQ(i.Paper(), "");
    EXPECT_EQ(i.Tray(), "");
    EXPECT_FALSE(i.UseDefault());
    EXPECT_EQ(i.Duplex(), 0);
    const auto full = Target(R"({"type":1,"name":"Q","paper":"A4","tray":"Top","use_default":true,"duplex":-1})");
    const auto& f = As<TInstalledPrinter>(full);
    EXPECT_EQ(f.Name(), "Q");
    EXPECT_EQ(f.Paper(), "A4");
    EXPECT_EQ(f.Tray(), "Top");
    EXPECT_TRUE(f.UseDefault());
    EXPECT_EQ(f.Duplex(), -1) << "negative duplex values pass on to the device";

    const auto serial = Target(R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})");
    const auto& s = As<TSerialPrinter>(serial);
    EXPECT_EQ(s.Port(), "/dev/ttyS0");
    EXPECT_EQ(s.BaudRate(), 9600);
    EXPECT_EQ(s.DataBits() + s.FlowControl() + s.Parity() + s.StopBits(), 0);

    // One of dns and ip is enough together with a port; the one left out reads as an empty string.
    const auto network = Target(R"({"type":4,"dns":"printer.local","port":9100})");
    EXPECT_EQ(As<TNetworkPrinter>(network).Dns(), "printer.local");
    EXPECT_EQ(As<TNetworkPrinter>(network).Ip(), "");
    EXPECT_EQ(As<TNetworkPrinter>(network).Port(), 9100);

    // A temporary target is fine here because it lives until the end of the whole statement,
    // comparison included.
    EXPECT_EQ(As<TParallelPrinter>(Target(R"({"type":2,"port":"/dev/lp0"})")).Port(), "/dev/lp0");
}

TEST(PrinterTargets, ChecksAndTheirTexts)
{
    // The inside of a valid serial target without its braces and type, so that the last check can
    // put the type in front of it.
    const std::string serialOk = R"("port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)";
    struct TCase {
        std::string Json;
        std::string Message;
    };
    // Each serial row with all its keys departs from a valid target in one value. The numbers are
    // the first ones out of range: data bits 4, flow control 4, parity 5, stop bits 3, and a baud
    // rate of 0. Type 4294967296 is 2^32, which would turn into the valid type 0 if it were cut to
    // 32 bits before the check. An empty port, ip or dns counts as missing.
    const TCase cases[] = {
        {R"({})", "ClientPrintJob parsing error: Invalid printer type"},
        {R"({"type":"1"})", "ClientPrintJob parsing error: Invalid printer type"},
        {R"({"type":null})", "ClientPrintJob parsing error: Invalid printer type"},
        {R"({"type":6})", "ClientPrintJob parsing error: Invalid printer type"},
        {R"({"type":4294967296})", "ClientPrintJob parsing error: Invalid printer type"},
        {R"({"type":1,"duplex":4})", "Invalid values"},
        {R"({"type":2})", "ParallelPrinter: Port Name is required"},
        {R"({"type":2,"port":""})", "ParallelPrinter: Port Name is required"},
        {R"({"type":3})", "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":0,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":4,"flow_control":0,"parity":0,"stop_bits":0})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":4,"parity":0,"stop_bits":0})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":5,"stop_bits":0})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":3})",
         "SerialPrinter required parameters were not specified or are invalid"},
        {R"({"type":4})", "NetworkPrinter required parameters were not specified."},
        {R"({"type":4,"ip":"127.0.0.1"})", "NetworkPrinter required parameters were not specified."},
        {R"({"type":4,"port":9100})", "NetworkPrinter required parameters were not specified."},
        {R"({"type":4,"ip":"","dns":"","port":9100})", "NetworkPrinter required parameters were not specified."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Json);
        // The texts are compared, which EXPECT_THROW could not do. Only EJobInvalid is caught:
        // another exception type leaves the loop and fails the test.
        try {
            Target(c.Json);
            ADD_FAILURE() << "accepted";
        } catch (const EJobInvalid& error) {
            EXPECT_EQ(error.what(), c.Message);
        }
    }
    // The counterpart of the refused rows: the highest accepted value of each setting, 3, 3, 4 and
    // 2, all in one target.
    EXPECT_NO_THROW(Target(R"({"type":3,"port":"/dev/ttyS0","baud_rate":115200,"data_bits":3,"flow_control":3,"parity":4,"stop_bits":2})"));
    EXPECT_NO_THROW(Target("{\"type\":3," + serialOk + "}"));
}

TEST(CustomPaperSize, PatternUnitsAndFailures)
{
    struct TCase {
        const char* Text;
        double Width;
        double Height;
        TPaperUnit Unit;
    };
    // Only the first dot belongs to the prefix; later ones are decimal points, so "Custom.8.5x11"
    // is 8.5 by 11. Without a unit the size is in inches.
    const TCase sizes[] = {
        {"Custom.210x297mm", 210, 297, TPaperUnit::Millimetres},
        {"Custom.21x29.7cm", 21, 29.7, TPaperUnit::Centimetres},
        {"Custom.8.5x11", 8.5, 11, TPaperUnit::Inches},
        {"Custom.4x6in", 4, 6, TPaperUnit::Inches},
    };
    for (const TCase& c : sizes) {
        SCOPED_TRACE(c.Text);
        // An assertion that stops the test, because the constructor on the next line throws for
        // text that does not match.
        ASSERT_TRUE(TCustomPaperSize::IsCustom(c.Text));
        const TCustomPaperSize size(c.Text);
        EXPECT_DOUBLE_EQ(size.Width(), c.Width);
        EXPECT_DOUBLE_EQ(size.Height(), c.Height);
        EXPECT_EQ(size.Unit(), c.Unit);
    }
    // 254 mm / 25.4 = 10 inches, and below 5.08 cm / 2.54 = 2 inches. The small tolerance allows
    // for rounding in the division.
    EXPECT_NEAR(TCustomPaperSize("Custom.254x127mm").WidthInches(), 10.0, 1e-9);
    EXPECT_NEAR(TCustomPaperSize("Custom.2.54x5.08cm").HeightInches(), 2.0, 1e-9);

    // The pattern is case-sensitive and must cover the whole text, so a trailing space, a leading
    // X or half a unit ("m") fails. Both sizes are required, and a decimal point needs digits on
    // both sides: "1." and ".5" are refused.
    for (const char* text : {"Custom.210X297", "custom.210x297", "Custom.210x297pt", "Custom.x297", "Custom.210x", "Custom.1.x2",
                             "A4", "", "Custom.210x297mm ", "Custom.210x297m", "Custom.210x297mmx", "Custom..5x1", "XCustom.1x2"}) {
        SCOPED_TRACE(text);
        // IsCustom and the constructor have to agree: whatever the first turns down, the second
        // must throw on.
        EXPECT_FALSE(TCustomPaperSize::IsCustom(text));
        try {
            TCustomPaperSize size(text);
            ADD_FAILURE() << "parsed";
        } catch (const EJobInvalid& error) {
            EXPECT_STREQ(error.what(), "Invalid custom paper format");
        }
    }
}

TEST(PrinterTargets, UserSelectedPrinterCancelledFailsBeforePrinting)
{
    // Stands for a user who closes the dialog: no value means cancelled. The counter shows how
    // often the target asked.
    struct TCancelledDialog final : IPrintDialog {
        std::optional<std::string> ChoosePrinter() override
        {
            ++Shown;
            return std::nullopt;
        }
        int Shown = 0;
    } dialog;
    // The target gets a pointer to the dialog, which is declared first and so outlives it.
    auto target = CreatePrinterTarget(json::parse(R"({"type":5})"), TPrintTargetRoles{&dialog});
    TPrinter printer;
    // No folder is set and no file is written, so the cancel text can only appear if the choice
    // comes before the file is needed.
    TJobFileRAW file;
    file.SetFileName("raw");
    try {
        target->Print(file, printer);
        ADD_FAILURE() << "printed";
    } catch (const EPrinter& error) {
        EXPECT_STREQ(error.what(), "User has cancelled the operation.");
    }
    EXPECT_EQ(dialog.Shown, 1);
}

// Raw channels read the job's file from its folder.
class RawChannelTest : public ::testing::Test {
protected:
    // Writes the job's bytes to disk and describes them in the fixture's single m_file. The stream
    // is a temporary, so the bytes are flushed and the file closed before the description is
    // returned. A second call overwrites both the file and the object that earlier callers still
    // refer to. Tests that print several copies give the target the same number through SetCopies.
    TJobFileRAW& File(const std::string& bytes, int copies)
    {
        std::ofstream(m_temp.Path() / "raw", std::ios::binary) << bytes;
        m_file.SetFileName("raw");
        m_file.SetFolder(m_temp.Path().string() + "/");
        m_file.SetCopies(copies);
        return m_file;
    }

    TScopedTempDir m_temp;
    TJobFileRAW m_file;
    TPrinter m_printer;
};

TEST_F(RawChannelTest, NetworkPrinterSendsEveryCopyOverOneConnection)
{
    const std::string data = Pattern(25 * 1024 * 1024 + 17); // three blocks per copy
    TTcpSink sink;
    auto target = Target(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(sink.Port()) + "}");
    target->SetCopies(2);
    // The result is 0 because the bytes go straight to the socket and there is no spooler job to
    // name.
    EXPECT_EQ(target->Print(File(data, 2), m_printer), 0u);
    EXPECT_EQ(target->PrinterName(), "127.0.0.1:" + std::to_string(sink.Port()));
    const std::string& got = sink.Bytes();
    // The size is checked first and stops the test: 2 * 26214417 = 52428834 bytes. The contents
    // are then compared inside EXPECT_TRUE, so that a mismatch does not print both strings of that
    // length.
    ASSERT_EQ(got.size(), 2 * data.size());
    EXPECT_TRUE(got == data + data);
}

TEST_F(RawChannelTest, NetworkPrinterByNameAndAnEmptyFileSendsNothing)
{
    TTcpSink sink;
    auto target = Target(R"({"type":4,"dns":"localhost","port":)" + std::to_string(sink.Port()) + "}");
    target->SetCopies(3);
    EXPECT_EQ(target->Print(File("", 3), m_printer), 0u);
    EXPECT_EQ(sink.Bytes(), "");
    // The printer's name is built from the host as the page gave it, not from the address it
    // resolves to.
    EXPECT_EQ(target->PrinterName(), "localhost:" + std::to_string(sink.Port()));
}

TEST_F(RawChannelTest, NetworkPrinterRefusedFailsWithTheConnectText)
{
    // Finds a port that refuses connections: binding to port 0 lets the system choose a free one,
    // and its number is kept after the acceptor is closed. The connection attempt then fails with
    // ECONNREFUSED, whose number ends the expected text.
    int port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    } // closed: nobody listens there now
    auto target = Target(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(port) + "}");
    try {
        target->Print(File("data", 1), m_printer);
        ADD_FAILURE() << "connected";
    } catch (const EPrinter& error) {
        EXPECT_EQ(std::string(error.what()), "Could not connect to the network printer. Connection Error: " + std::to_string(ECONNREFUSED));
    }
}

TEST_F(RawChannelTest, NetworkPrinterPeerResetFailsWithTheSocketErrorText)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::thread peer([&] {
        boost::asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        // Reset once the data flows: a reset before that could reach the client as a failed connect.
        char first[1];
        boost::system::error_code ignored;
        // The overload with an error code is used because an exception leaving a thread's function
        // would end the whole program.
        socket.read_some(boost::asio::buffer(first), ignored);
        // Lingering with a time of zero makes close() drop the connection with a reset instead of
        // an orderly end, so the sender sees an error.
        socket.set_option(boost::asio::socket_base::linger(true, 0));
        socket.close();
    });
    auto target = Target(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(acceptor.local_endpoint().port()) + "}");
    // Four copies of 30 MiB are far more than the socket buffers hold, so the target is still
    // sending when the reset arrives.
    target->SetCopies(4);
    try {
        target->Print(File(Pattern(30 * 1024 * 1024), 4), m_printer);
        ADD_FAILURE() << "sent";
    } catch (const EPrinter& error) {
        const std::string text = error.what();
        // Only the fixed start and the separator are compared, since the error number can differ
        // with the moment at which the reset meets the sender, for example ECONNRESET or EPIPE.
        EXPECT_EQ(text.rfind("Connection error to printer\".\r\nDetails: ", 0), 0u) << text;
        EXPECT_NE(text.find(" - "), std::string::npos) << text;
    }
    // The thread uses io and acceptor by reference, so it has to finish before they are destroyed.
    peer.join();
}

TEST_F(RawChannelTest, NetworkPrinterThatTakesNoDataTimesOut)
{
    TTcpSilentPeer peer;
    auto target = CreatePrinterTarget(json::parse(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(peer.Port()) + "}"),
                                      {}, TLimits{.SendTimeout = std::chrono::seconds(1)});
    try {
        // 32 MiB cannot fit in the socket buffers, so sending has to stall on a peer that takes
        // nothing. A small file would be swallowed by the buffers and the send would succeed.
        target->Print(File(Pattern(32 * 1024 * 1024), 1), m_printer);
        ADD_FAILURE() << "sent";
    } catch (const EPrinter& error) {
        EXPECT_EQ(std::string(error.what()), "Connection error to printer\".\r\nDetails: " + std::to_string(ETIMEDOUT) + " - "
                                                 + std::strerror(ETIMEDOUT));
    }
}

// A network job handed over while a serial job waits for its port runs inside that wait: when
// the outer wait's time is up first, the network job gives up with the time-out text instead of
// holding the outer one past its limit.
TEST_F(RawChannelTest, ANetworkJobInsideAnotherWaitEndsByTheOuterDeadline)
{
    TTestMainThread main;
    TTcpSilentPeer peer;
    // The port does not exist, so this job keeps trying to open it until its two seconds are over.
    // During that wait the main thread takes on other work, which is how the network job gets to
    // run inside it.
    auto outer = CreatePrinterTarget(
        json::parse(R"({"type":3,"port":"/dev/vlpt-no-such-port","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"),
        TPrintTargetRoles{nullptr, &main});
    As<TSerialPrinter>(outer).SetOpenTimeout(std::chrono::seconds(2));
    // The inner job's own limit is ten minutes, so a time-out seen soon after the start can only
    // come from the outer job's two seconds.
    auto inner = CreatePrinterTarget(json::parse(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(peer.Port()) + "}"),
                                     TPrintTargetRoles{nullptr, &main}, TLimits{.SendTimeout = std::chrono::seconds(600)});
    // Prepared once, before the thread starts: both jobs share this file, and another call to File
    // would rewrite it under the job already running.
    TJobFileInfo& file = File(Pattern(32 * 1024 * 1024), 1);

    // Atomic because the test's thread polls it while the main thread sets it.
    std::atomic<bool> outerWaiting{false};
    std::atomic<bool> outerDone{false};
    bool innerEndedFirst = false;
    std::string outerOutcome = "opened";
    std::string innerOutcome = "sent";
    // RunSync blocks its caller until the work is done, so the outer job needs a thread of its own
    // to leave the test free to hand over the inner one.
    std::thread first([&] {
        main.RunSync([&] {
            outerWaiting = true;
            try {
                outer->Print(file, m_printer);
            } catch (const EPrinter& error) {
                outerOutcome = error.what();
            }
            outerDone = true;
        });
    });
    // Waits until the outer job has begun on the main thread; otherwise the inner job could be
    // queued first and run on its own.
    while (!outerWaiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    main.RunSync([&] {
        try {
            inner->Print(file, m_printer);
        } catch (const EPrinter& error) {
            innerOutcome = error.what();
        }
        // Read while still on the main thread. If the jobs are nested, the outer Print cannot have
        // returned yet and outerDone is still false; had the inner one run afterwards, it would be
        // true.
        innerEndedFirst = !outerDone;
    });
    // The outer outcome is written through that thread's work, so it may be read only after the
    // join.
    first.join();

    EXPECT_TRUE(innerEndedFirst);
    EXPECT_EQ(innerOutcome, "Connection error to printer\".\r\nDetails: " + std::to_string(ETIMEDOUT) + " - " + std::strerror(ETIMEDOUT));
    EXPECT_EQ(outerOutcome, "Could not open port /dev/vlpt-no-such-port. Timeout");
}

TEST_F(RawChannelTest, SerialPrinterWritesEveryCopyToThePort)
{
    TPtyPair pty;
    const std::string data = Pattern(1025); // two blocks
    std::string got;
    // Plays the device at the other end of the pair. It has to read while Print writes, since a
    // terminal's buffer is limited. Reads may return any part of the data, so they are collected
    // until 3 * 1025 = 3075 bytes are there; a failed open or read ends the loop early and the
    // comparison below fails.
    std::thread device([&] {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test program's controlling
        // terminal.
        const int fd = ::open(pty.Second().c_str(), O_RDONLY | O_NOCTTY);
        char buffer[4096];
        while (fd >= 0 && got.size() < 3 * data.size()) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    auto target = Target(R"({"type":3,"port":")" + pty.First()
                         + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})");
    target->SetCopies(3);
    EXPECT_EQ(target->Print(File(data, 3), m_printer), 0u);
    device.join();
    EXPECT_EQ(target->PrinterName(), pty.First());
    // On a mismatch only the received length is printed, as the bytes are not readable text.
    EXPECT_TRUE(got == data + data + data) << got.size();
}

TEST_F(RawChannelTest, SerialPrinterThatNeverOpensTimesOut)
{
    auto target = Target(R"({"type":3,"port":"/dev/vlpt-no-such-port","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})");
    // A port that is missing is tried again until this time is up, hence the "Timeout" in the
    // text. A parallel port that is missing fails without one.
    As<TSerialPrinter>(target).SetOpenTimeout(std::chrono::milliseconds(250));
    try {
        target->Print(File("x", 1), m_printer);
        ADD_FAILURE() << "opened";
    } catch (const EPrinter& error) {
        EXPECT_STREQ(error.what(), "Could not open port /dev/vlpt-no-such-port. Timeout");
    }
}

TEST_F(RawChannelTest, SerialPrinterOpensNothingButASerialPortAndSaysSoAtOnce)
{
    const fs::path file = m_temp.Path() / "bashrc";
    std::ofstream(file) << "keep";
    const fs::path fifo = m_temp.Path() / "fifo";
    // A FIFO that nobody reads would block a plain open for writing, so this case also shows that
    // the refusal does not hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& port : {file.string(), fifo.string(), m_temp.Path().string(), std::string("/dev/null"),
                                   std::string("/dev/tty"), std::string("/dev/ptmx")}) {
        SCOPED_TRACE(port);
        auto target = Target(R"({"type":3,"port":")" + port
                             + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})");
        // Long enough that a retried open would end in the time-out text instead.
        As<TSerialPrinter>(target).SetOpenTimeout(std::chrono::seconds(60));
        try {
            target->Print(File("PWNED", 1), m_printer);
            ADD_FAILURE() << "printed";
        } catch (const EPrinter& error) {
            EXPECT_EQ(std::string(error.what()), "SerialPrinter: \"" + port + "\" is not a serial port");
        }
    }
    // The old contents show that the file was neither truncated nor written to.
    EXPECT_EQ(ReadFile(file), "keep");
}

TEST_F(RawChannelTest, SerialPrinterThatTakesNoDataTimesOut)
{
    TLocalPty pty; // nobody reads
    // The send limit governs writing once the port is open; SetOpenTimeout governs only the
    // opening. 4 MiB overfills the terminal's buffer, so the write stalls and the one-second limit
    // applies.
    auto target = CreatePrinterTarget(json::parse(R"({"type":3,"port":")" + pty.Path()
                                                  + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"),
                                      {}, TLimits{.SendTimeout = std::chrono::seconds(1)});
    try {
        target->Print(File(Pattern(4 * 1024 * 1024), 1), m_printer);
        ADD_FAILURE() << "printed";
    } catch (const EPrinter& error) {
        EXPECT_EQ(std::string(error.what()), "Could not write to port " + pty.Path() + ". Timeout");
    }
}

// A second serial job handed over while the first waits runs inside that wait; it must end with
// the first one's time, not its own, or the first would be held up past its limit.
TEST_F(RawChannelTest, ASerialJobWaitingInsideAnotherEndsByTheOuterDeadline)
{
    TTestMainThread main;
    const std::string port = R"({"type":3,"port":"/dev/vlpt-no-such-port","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})";
    auto outer = CreatePrinterTarget(json::parse(port), TPrintTargetRoles{nullptr, &main});
    auto inner = CreatePrinterTarget(json::parse(port), TPrintTargetRoles{nullptr, &main});
    As<TSerialPrinter>(outer).SetOpenTimeout(std::chrono::seconds(2));
    As<TSerialPrinter>(inner).SetOpenTimeout(std::chrono::seconds(60));
    TJobFileInfo& file = File("x", 1);

    std::atomic<bool> outerWaiting{false};
    std::atomic<bool> outerDone{false};
    bool innerNested = false;
    bool innerEndedFirst = false;
    std::string outerOutcome = "opened";
    std::string innerOutcome = "opened";
    // Catches the failure inside the work itself, so no exception has to cross RunSync or the
    // thread, and keeps its text for the checks at the end.
    const auto print = [&](TClientPrintPrinterParser& target, std::string& outcome) {
        try {
            target.Print(file, m_printer);
        } catch (const EPrinter& error) {
            outcome = error.what();
        }
    };
    std::thread first([&] {
        main.RunSync([&] {
            outerWaiting = true;
            print(*outer, outerOutcome);
            outerDone = true;
        });
    });
    while (!outerWaiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto innerStart = std::chrono::steady_clock::now();
    main.RunSync([&] {
        // Confirms that the inner job starts while the outer one is still waiting. Without this
        // the time measured below would say nothing about nesting.
        innerNested = !outerDone;
        print(*inner, innerOutcome);
        // Read on the main thread: the outer job cannot go on before this work returns.
        innerEndedFirst = !outerDone;
    });
    const auto innerTook = std::chrono::steady_clock::now() - innerStart;
    first.join();

    EXPECT_TRUE(innerNested);
    EXPECT_TRUE(innerEndedFirst);
    // Thirty seconds lies well between the two limits of 2 and 60 seconds, which leaves room for a
    // slow machine and still tells them apart.
    EXPECT_LT(innerTook, std::chrono::seconds(30)); // its own limit was cut to the outer one's
    EXPECT_EQ(innerOutcome, "Could not open port /dev/vlpt-no-such-port. Timeout");
    EXPECT_EQ(outerOutcome, "Could not open port /dev/vlpt-no-such-port. Timeout");
}

// No printer port exists here: a pseudo-terminal, accepted by the test's own check, stands in.
TEST_F(RawChannelTest, ParallelPrinterWritesEveryCopyToThePort)
{
    TLocalPty pty;
    const std::string data = Pattern(1024 * 5 + 1);
    std::string got;
    // Started before printing, so that the terminal is drained while the port is written. The
    // string belongs to this thread until the join.
    std::thread reader([&] { got = pty.Read(2 * data.size()); });
    auto target = Target(R"({"type":2,"port":")" + pty.Path() + R"("})");
    // By the normal rule a pseudo-terminal is no printer port. The replacement accepts exactly
    // this one, by major and minor number, so the rest of the path runs as it would for a real
    // port.
    As<TParallelPrinter>(target).SetPortCheck([&](const TDeviceId& id) { return id.Major == pty.Major() && id.Minor == pty.Minor(); });
    target->SetCopies(2);
    EXPECT_EQ(target->Print(File(data, 2), m_printer), 0u);
    reader.join();
    EXPECT_EQ(target->PrinterName(), pty.Path());
    EXPECT_TRUE(got == data + data) << got.size();
}

// A page names the port: nothing but a printer is opened, whatever the path is, and nothing
// blocks or is written on the way.
TEST_F(RawChannelTest, ParallelPrinterOpensNothingButAPrinterPort)
{
    TLocalPty pty;
    const fs::path file = m_temp.Path() / "bashrc";
    std::ofstream(file) << "keep";
    const fs::path fifo = m_temp.Path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path fifoRead = m_temp.Path() / "fifo-read";
    ASSERT_EQ(::mkfifo(fifoRead.c_str(), 0600), 0);
    // Opened without blocking, as no writer exists yet. With a reader present even a non-blocking
    // open for writing would succeed, so this FIFO can be refused only for what it is.
    const int fifoReader = ::open(fifoRead.c_str(), O_RDONLY | O_NONBLOCK);
    const fs::path linkToFile = m_temp.Path() / "link-file";
    fs::create_symlink(file, linkToFile);
    const fs::path linkToPort = m_temp.Path() / "link-port";
    fs::create_symlink(pty.Path(), linkToPort);
    const fs::path linkToNull = m_temp.Path() / "link-null";
    fs::create_symlink("/dev/null", linkToNull);

    struct TCase {
        const char* What;
        std::string Port;
        bool AcceptThePty = false; // the stand-in check, to show that links are refused as links
    };
    // The link to the pseudo-terminal runs with a check that accepts its target, so it is refused
    // for being a link. The last row names the same terminal directly under the normal rule and is
    // refused for its device.
    const TCase cases[] = {
        {"regular file", file.string()},
        {"FIFO without a reader", fifo.string()},
        {"FIFO with a reader", fifoRead.string()},
        {"directory", m_temp.Path().string()},
        {"link to a regular file", linkToFile.string()},
        {"link to a port the check accepts", linkToPort.string(), true},
        {"link to a memory device", linkToNull.string()},
        {"memory device", "/dev/null"},
        {"memory device", "/dev/zero"},
        {"memory device", "/dev/full"},
        {"controlling terminal", "/dev/tty"},
        {"console", "/dev/console"},
        {"pty master", "/dev/ptmx"},
        {"terminal", pty.Path()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.What) + " " + c.Port);
        // Skips devices this machine lacks, such as a console in a container. symlink_status looks
        // at the link itself and does not follow it.
        if (!fs::exists(fs::symlink_status(c.Port)))
            continue;
        auto target = Target(R"({"type":2,"port":")" + c.Port + R"("})");
        if (c.AcceptThePty)
            As<TParallelPrinter>(target).SetPortCheck([&](const TDeviceId& id) { return id.Major == pty.Major() && id.Minor == pty.Minor(); });
        try {
            target->Print(File("PWNED", 1), m_printer);
            ADD_FAILURE() << "printed";
        } catch (const EPrinter& error) {
            EXPECT_EQ(std::string(error.what()), "ParallelPrinter: \"" + c.Port + "\" is not a printer port");
        }
    }
    EXPECT_EQ(ReadFile(file), "keep");
    char buffer[8];
    // Zero means the end of the data: nothing was written and no writer still holds the FIFO open.
    // A writer left open would make this read fail with EAGAIN instead.
    EXPECT_EQ(::read(fifoReader, buffer, sizeof buffer), 0) << "nothing reached the FIFO's reader";
    ::close(fifoReader);
}

TEST_F(RawChannelTest, ParallelPrinterThatTakesNoDataTimesOut)
{
    TLocalPty pty; // nobody reads: the terminal's buffer fills and the port stops taking data
    auto target = CreatePrinterTarget(json::parse(R"({"type":2,"port":")" + pty.Path() + R"("})"), {},
                                      TLimits{.SendTimeout = std::chrono::seconds(1)});
    // Comparing the major number is enough to let this test's own terminal through.
    As<TParallelPrinter>(target).SetPortCheck([&](const TDeviceId& id) { return id.Major == pty.Major(); });
    try {
        target->Print(File(Pattern(4 * 1024 * 1024), 1), m_printer);
        ADD_FAILURE() << "printed";
    } catch (const EPrinter& error) {
        EXPECT_EQ(std::string(error.what()), "Could not print to port \"" + pty.Path() + "\". Timeout");
    }
}

TEST(PortRules, PrinterAndSerialPortsByTheirDevices)
{
    TLocalPty pty;
    struct TCase {
        const char* What;
        TDeviceId Device;
        bool Printer;
        bool Serial;
    };
    // Pairs of major and minor number, judged without opening anything. The minor counts as well:
    // on Linux the virtual terminals share major 4 with the ttyS serial ports. The last row takes
    // its numbers from a live pseudo-terminal, which counts as a serial port; that is why the
    // serial tests need no replacement check and the parallel ones do.
    const TCase cases[] = {
        {"parallel printer lp0", {6, 0}, true, false},
        {"parallel printer lp3", {6, 3}, true, false},
        {"/dev/null", {1, 3}, false, false},
        {"/dev/mem", {1, 1}, false, false},
        {"/dev/kmsg", {1, 11}, false, false},
        {"/dev/tty", {5, 0}, false, false},
        {"/dev/console", {5, 1}, false, false},
        {"/dev/ptmx", {5, 2}, false, false},
        {"virtual terminal tty1", {4, 1}, false, false},
        {"a pty master", {128, 0}, false, false},
        {"misc: watchdog", {10, 130}, false, false},
        {"misc: uinput", {10, 223}, false, false},
        {"input event", {13, 64}, false, false},
        {"SCSI generic", {21, 0}, false, false},
        {"a pseudo-terminal slave", {pty.Major(), pty.Minor()}, false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(IsPrinterPort(c.Device), c.Printer);
        EXPECT_EQ(IsSerialPort(c.Device), c.Serial);
    }
}

TEST_F(RawChannelTest, ParallelPrinterNeedsAnExistingDevice)
{
    const fs::path device = m_temp.Path() / "no-lp";
    auto target = Target(R"({"type":2,"port":")" + device.string() + R"("})");
    try {
        target->Print(File("x", 1), m_printer);
        ADD_FAILURE() << "printed";
    } catch (const EPrinter& error) {
        EXPECT_EQ(std::string(error.what()), "Could not print to port \"" + device.string() + "\"");
    }
    // Opening the port must not create it; otherwise a mistyped name would leave an ordinary file
    // holding the print data.
    EXPECT_FALSE(fs::exists(device));
}

TEST_F(RawChannelTest, AMissingJobFileFailsTheFile)
{
    auto target = Target(R"({"type":2,"port":"/dev/null"})");
    // Filled in by hand because File() would also write the file that has to be missing here.
    m_file.SetFileName("raw");
    m_file.SetFolder(m_temp.Path().string() + "/");
    EXPECT_THROW(target->Print(m_file, m_printer), EPrinter);
}

} // namespace
} // namespace vlpt::test
