// TWinPrinter under Wine against the private cupsd: Wine's winspool lists the CUPS queues and
// spools every document to them, so what the back end asks of winspool and GDI arrives at the
// capture server. Where Wine answers differently from Windows, the test's name says so.
#include "engines/printers/WinPrinters.h"
#include "support/PrinterErrors.h"

#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <cwchar>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultQueue = "vlpt-raw";
constexpr const char* kRawQueue = "vlpt-raw2";
constexpr const char* kCanvasQueue = "vlpt-pdf";
// The queue with a driver of its own (tests/windows/WinTestPrinter.ppd), added by the prefix fixture.
constexpr const char* kPpdQueue = "vlpt-win-ppd";
constexpr auto kCaptureTimeout = std::chrono::seconds(30);

// The test environment's folder as Wine shows the Unix file system: drive Z: is "/".
fs::path TestEnvDir()
{
    const char* dir = std::getenv("VLPT_TESTENV");
    if (!dir || !*dir)
        return {};
    std::string path = std::string("Z:") + dir;
    std::replace(path.begin(), path.end(), '/', '\\');
    return fs::path(path);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One complete capture: its bytes and the CUPS job id of its name ("<sequence>-<job id>.bin").
struct TCapture {
    int CupsJobId = 0;
    std::string Bytes;
};

// Waits for the capture of a queue whose bytes hold `marker`.
std::optional<TCapture> WaitForCapture(const std::string& queue, const std::string& marker)
{
    const fs::path dir = TestEnvDir() / "capture" / queue;
    const auto deadline = std::chrono::steady_clock::now() + kCaptureTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 12 || name[6] != '-' || entry.path().extension() != ".bin")
                continue;
            std::string bytes = ReadFile(entry.path());
            if (bytes.find(marker) == std::string::npos)
                continue;
            return TCapture{std::atoi(name.substr(7).c_str()), std::move(bytes)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// A text no other run's document holds.
std::string UniqueMarker(const std::string& what)
{
    return "vlpt-win-" + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

const DEVMODEW& DevMode(const std::vector<unsigned char>& buffer)
{
    return *reinterpret_cast<const DEVMODEW*>(buffer.data());
}

int Count(const std::string& text, const std::string& what)
{
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class WinPrinterTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(TestEnvDir().empty()) << "VLPT_TESTENV is not set"; }

    TWinPrinter m_printer;
};

// ---- the list, the default and the selection

using WinPrinterList = WinPrinterTest;

TEST_F(WinPrinterList, DefaultPrinterComesFirstAndEveryQueueIsListed)
{
    const auto& printers = m_printer.Printers();
    ASSERT_FALSE(printers.empty());
    EXPECT_EQ(kDefaultQueue, printers[0]);
    for (const char* queue : {"vlpt-raw", "vlpt-raw2", "vlpt-pdf", "vlpt-cupspdf"})
        EXPECT_EQ(1, std::count(printers.begin(), printers.end(), queue)) << queue;
    EXPECT_EQ(0, m_printer.PrinterIndex());
    EXPECT_EQ(kDefaultQueue, m_printer.PrinterName());

    // The same name as winspool's own answer.
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(std::wstring(L"vlpt-raw"), std::wstring(name));
}

TEST_F(WinPrinterList, SelectingByNameAndIndex)
{
    m_printer.SelectPrinter(kCanvasQueue);
    const auto& printers = m_printer.Printers();
    const int index = static_cast<int>(std::find(printers.begin(), printers.end(), kCanvasQueue) - printers.begin());
    EXPECT_EQ(index, m_printer.PrinterIndex());
    EXPECT_EQ(kCanvasQueue, m_printer.PrinterName());
    ASSERT_FALSE(m_printer.WorkingDevMode().empty());
    EXPECT_EQ(std::wstring(L"vlpt-pdf"), std::wstring(DevMode(m_printer.WorkingDevMode()).dmDeviceName));

    // -1 is the default printer, which is index 0.
    m_printer.SetPrinterIndex(-1);
    EXPECT_EQ(0, m_printer.PrinterIndex());
    EXPECT_EQ(kDefaultQueue, m_printer.PrinterName());

    m_printer.SetPrinterIndex(index);
    EXPECT_EQ(kCanvasQueue, m_printer.PrinterName());
    // Refresh keeps the selection by name.
    m_printer.Refresh();
    EXPECT_EQ(kCanvasQueue, m_printer.PrinterName());
    // The empty name selects the default printer.
    m_printer.SelectPrinter("");
    EXPECT_EQ(kDefaultQueue, m_printer.PrinterName());
}

TEST_F(WinPrinterList, SelectionFailures)
{
    const int count = static_cast<int>(m_printer.Printers().size());
    for (int index : {-2, count, count + 5})
        ExpectPrinterError([&] { m_printer.SetPrinterIndex(index); }, "Printer index out of range!");
    ExpectPrinterError([&] { m_printer.SelectPrinter("no-such-printer"); }, "Printer \"no-such-printer\" doesn't exist.");
    // A failed selection leaves the previous one.
    EXPECT_EQ(kDefaultQueue, m_printer.PrinterName());
}

// ---- options written into the working device mode

using WinPrinterOptions = WinPrinterTest;

TEST_F(WinPrinterOptions, CopiesAreWrittenIntoTheDeviceMode)
{
    m_printer.SelectPrinter(kRawQueue);
    static const struct {
        int Given;
        int Written;
    } kCases[] = {{3, 3}, {1, 1}, {0, 1}, {-4, 1}, {99, 99}};
    for (const auto& c : kCases) {
        m_printer.SetCopies(c.Given);
        EXPECT_EQ(c.Written, DevMode(m_printer.WorkingDevMode()).dmCopies) << c.Given;
        EXPECT_EQ(c.Written, m_printer.Copies()) << c.Given;
    }
}

TEST_F(WinPrinterOptions, OrientationCodesMapOntoPortraitAndLandscape)
{
    m_printer.SelectPrinter(kRawQueue);
    static const struct {
        int Code;
        short Written;
        int Read;
    } kCases[] = {{1, DMORIENT_LANDSCAPE, 1}, {0, DMORIENT_PORTRAIT, 0}, {3, DMORIENT_LANDSCAPE, 1}, {2, DMORIENT_PORTRAIT, 0}};
    for (const auto& c : kCases) {
        m_printer.SetOrientation(c.Code);
        EXPECT_EQ(c.Written, DevMode(m_printer.WorkingDevMode()).dmOrientation) << c.Code;
        EXPECT_EQ(c.Read, m_printer.Orientation()) << c.Code;
    }
}

TEST_F(WinPrinterOptions, DuplexFollowsTheOrientation)
{
    m_printer.SelectPrinter(kRawQueue);
    static const struct {
        int Orientation;
        TDuplexOption Option;
        short Written;
    } kCases[] = {
        {0, TDuplexOption::doSimplex, DMDUP_SIMPLEX},
        {0, TDuplexOption::doDuplexLongEdge, DMDUP_VERTICAL},
        {0, TDuplexOption::doDuplexShortEdge, DMDUP_HORIZONTAL},
        {1, TDuplexOption::doSimplex, DMDUP_SIMPLEX},
        {1, TDuplexOption::doDuplexLongEdge, DMDUP_HORIZONTAL},
        {1, TDuplexOption::doDuplexShortEdge, DMDUP_VERTICAL},
    };
    for (const auto& c : kCases) {
        m_printer.SetOrientation(c.Orientation);
        m_printer.SetDuplex(c.Option);
        EXPECT_EQ(c.Written, DevMode(m_printer.WorkingDevMode()).dmDuplex)
            << c.Orientation << " " << static_cast<int>(c.Option);
        EXPECT_EQ(c.Option, m_printer.Duplex()) << c.Orientation << " " << static_cast<int>(c.Option);
    }
    // The default reproduces the printer's own default duplex, which the queues give as simplex.
    m_printer.SetDuplex(TDuplexOption::doDefault);
    EXPECT_EQ(m_printer.GetDefaultDuplex(), m_printer.Duplex());
    EXPECT_EQ(TDuplexOption::doSimplex, m_printer.GetDefaultDuplex());
}

TEST_F(WinPrinterOptions, PaperIsChosenFromTheDriversList)
{
    m_printer.SelectPrinter(kRawQueue);
    TPaperSize& paper = m_printer.PaperSize();
    const std::vector<std::string> papers = paper.SupportedPapers();
    ASSERT_GE(papers.size(), 2u);
    for (const char* name : {"A4", "Letter"})
        EXPECT_NE(papers.end(), std::find(papers.begin(), papers.end(), name)) << name;
    EXPECT_NE(papers.end(), std::find(papers.begin(), papers.end(), paper.DefaultPaperName()));

    for (const char* name : {"Letter", "A4"}) {
        paper.SetPaperName(name);
        EXPECT_EQ(name, paper.PaperName());
        const short expected = std::string(name) == "A4" ? DMPAPER_A4 : DMPAPER_LETTER;
        EXPECT_EQ(expected, DevMode(m_printer.WorkingDevMode()).dmPaperSize) << name;
    }
    ExpectPrinterError([&] { paper.SetPaperName("Napkin"); }, "Paper \"Napkin\" not supported!");
    EXPECT_EQ("A4", paper.PaperName());
    EXPECT_EQ(DMPAPER_A4, DevMode(m_printer.WorkingDevMode()).dmPaperSize);
}

// The trays as the driver lists them, name and number.
std::vector<std::pair<std::string, short>> DriverTrays(const wchar_t* printer)
{
    const int count = DeviceCapabilitiesW(printer, L"", DC_BINNAMES, nullptr, nullptr);
    std::vector<std::pair<std::string, short>> trays;
    if (count <= 0)
        return trays;
    std::vector<wchar_t> names(static_cast<std::size_t>(count) * 24);
    std::vector<WORD> numbers(static_cast<std::size_t>(count));
    DeviceCapabilitiesW(printer, L"", DC_BINNAMES, names.data(), nullptr);
    DeviceCapabilitiesW(printer, L"", DC_BINS, reinterpret_cast<wchar_t*>(numbers.data()), nullptr);
    for (int i = 0; i < count; ++i) {
        std::wstring name(names.data() + i * 24, 24);
        name.resize(std::wcslen(name.c_str()));
        trays.emplace_back(std::string(name.begin(), name.end()), static_cast<short>(numbers[static_cast<std::size_t>(i)]));
    }
    return trays;
}

TEST_F(WinPrinterOptions, TraysAreChosenFromTheDriversList)
{
    m_printer.SelectPrinter(kRawQueue);
    const auto trays = DriverTrays(L"vlpt-raw2");
    ASSERT_GE(trays.size(), 2u);
    std::vector<std::string> names;
    for (const auto& tray : trays)
        names.push_back(tray.first);
    EXPECT_EQ(names, m_printer.Bins());

    for (const auto& [name, number] : trays) {
        m_printer.SetBinName(name);
        EXPECT_EQ(number, DevMode(m_printer.WorkingDevMode()).dmDefaultSource) << name;
        EXPECT_EQ(name, m_printer.BinName());
    }
    // A tray the printer does not list leaves the device mode as it was.
    const short before = DevMode(m_printer.WorkingDevMode()).dmDefaultSource;
    m_printer.SetBinName("No such tray");
    EXPECT_EQ(before, DevMode(m_printer.WorkingDevMode()).dmDefaultSource);
}

// Wine's device mode names the automatic tray DMBIN_AUTO (7) while its driver lists "Automatically
// Select" as DMBIN_FORMSOURCE (15): the default tray has no name, and restoring it is the unlisted
// tray's no-op, which leaves the device mode as it is.
TEST_F(WinPrinterOptions, WineDefaultTrayIsNotInItsTrayList)
{
    m_printer.SelectPrinter(kRawQueue);
    ASSERT_EQ(DMBIN_AUTO, DevMode(m_printer.WorkingDevMode()).dmDefaultSource);
    EXPECT_EQ("", m_printer.BinName());
    const auto trays = DriverTrays(L"vlpt-raw2");
    ASSERT_FALSE(trays.empty());
    m_printer.SetBinName(trays.back().first);
    m_printer.RestoreDefaultBin();
    EXPECT_EQ(trays.back().second, DevMode(m_printer.WorkingDevMode()).dmDefaultSource);
}

// The driver's queue defaults to long-edge duplex: doDefault is that, mapped by the orientation, and
// writes the printer's own value back.
TEST_F(WinPrinterOptions, DefaultDuplexIsThePrintersOwn)
{
    m_printer.SelectPrinter(kPpdQueue);
    m_printer.SetOrientation(0);
    EXPECT_EQ(TDuplexOption::doDuplexLongEdge, m_printer.GetDefaultDuplex());
    EXPECT_EQ(TDuplexOption::doDuplexLongEdge, m_printer.Duplex());
    m_printer.SetDuplex(TDuplexOption::doSimplex);
    m_printer.SetDuplex(TDuplexOption::doDefault);
    EXPECT_EQ(DMDUP_VERTICAL, DevMode(m_printer.WorkingDevMode()).dmDuplex);

    m_printer.SetOrientation(1);
    EXPECT_EQ(TDuplexOption::doDuplexShortEdge, m_printer.GetDefaultDuplex());
    m_printer.SetDuplex(TDuplexOption::doSimplex);
    m_printer.SetDuplex(TDuplexOption::doDefault);
    EXPECT_EQ(DMDUP_VERTICAL, DevMode(m_printer.WorkingDevMode()).dmDuplex);
    EXPECT_EQ(TDuplexOption::doDuplexShortEdge, m_printer.Duplex());
}

TEST_F(WinPrinterOptions, PapersAndTraysOfTheDriversQueue)
{
    m_printer.SelectPrinter(kPpdQueue);
    EXPECT_EQ((std::vector<std::string>{"Automatically Select", "Upper Tray", "Lower Tray", "Manual Feed"}),
              m_printer.Bins());
    const std::vector<std::string> papers = m_printer.PaperSize().SupportedPapers();
    EXPECT_EQ(3u, papers.size());
    EXPECT_EQ(DMPAPER_LETTER, DevMode(m_printer.WorkingDevMode()).dmPaperSize);
    EXPECT_EQ(m_printer.PaperSize().DefaultPaperName(), m_printer.PaperSize().PaperName());
    m_printer.PaperSize().SetPaperName("A5");
    EXPECT_EQ(DMPAPER_A5, DevMode(m_printer.WorkingDevMode()).dmPaperSize);
    EXPECT_EQ("A5", m_printer.PaperSize().PaperName());
    EXPECT_NE("A5", m_printer.PaperSize().DefaultPaperName());
    // A5 at the queue's 600 dpi: 148 x 210 mm.
    EXPECT_EQ(600, m_printer.XDPI());
    const TPaperItem a5 = m_printer.PaperSize().PaperRect();
    EXPECT_NEAR(148.0 / 25.4 * 600, a5.PhysicalRect.Width(), 25.0);
    EXPECT_NEAR(210.0 / 25.4 * 600, a5.PhysicalRect.Height(), 25.0);
    // The printable area is the PPD's, in sheet coordinates.
    EXPECT_EQ(18 * 600 / 72, a5.WorkRect.Left);
    EXPECT_LT(a5.WorkRect.Right, a5.PhysicalRect.Right);
}

TEST_F(WinPrinterOptions, PrinterWithOneTray)
{
    m_printer.SelectPrinter("vlpt-cupspdf");
    EXPECT_EQ(1u, m_printer.Bins().size());
    EXPECT_FALSE(m_printer.DuplexSupported());
    m_printer.SelectPrinter(kRawQueue);
    EXPECT_TRUE(m_printer.DuplexSupported());
}

// ---- the device context: resolution, paper rectangles, kind, state, fonts

using WinPrinterDevice = WinPrinterTest;

TEST_F(WinPrinterDevice, ResolutionAndPaperRectanglesComeFromTheDeviceContext)
{
    m_printer.SelectPrinter(kCanvasQueue);
    m_printer.PaperSize().SetPaperName("A4");
    m_printer.SetOrientation(0);
    const int xdpi = m_printer.XDPI();
    const int ydpi = m_printer.YDPI();
    EXPECT_GT(xdpi, 72);
    EXPECT_GT(ydpi, 72);

    // The current paper: the sheet and its printable area from GetDeviceCaps.
    const TPaperItem a4 = m_printer.PaperSize().PaperRect();
    EXPECT_EQ("A4", a4.PaperName);
    EXPECT_NEAR(210.0 / 25.4 * xdpi, a4.PhysicalRect.Width(), 2.0);
    EXPECT_NEAR(297.0 / 25.4 * ydpi, a4.PhysicalRect.Height(), 2.0);
    EXPECT_LE(a4.WorkRect.Width(), a4.PhysicalRect.Width());
    EXPECT_GT(a4.WorkRect.Width(), 0);
    EXPECT_EQ(a4.WorkRect.Width(), m_printer.PageWidth());
    EXPECT_EQ(a4.WorkRect.Height(), m_printer.PageHeight());

    // Another paper: its size from DC_PAPERSIZE, the whole sheet printable.
    const TPaperItem letter = m_printer.PaperSize().PaperRect("Letter");
    EXPECT_NEAR(8.5 * xdpi, letter.PhysicalRect.Width(), 2.0);
    EXPECT_NEAR(11.0 * ydpi, letter.PhysicalRect.Height(), 2.0);
    EXPECT_EQ(letter.PhysicalRect, letter.WorkRect);

    // A landscape page turns the current sheet.
    m_printer.SetOrientation(1);
    const TPaperItem turned = m_printer.PaperSize().PaperRect();
    EXPECT_EQ(a4.PhysicalRect.Width(), turned.PhysicalRect.Height());
    EXPECT_EQ(a4.PhysicalRect.Height(), turned.PhysicalRect.Width());

    // Raw documents have no device context: 72 dpi and no rectangle.
    m_printer.SetRawMode(true);
    EXPECT_EQ(72, m_printer.XDPI());
    EXPECT_EQ(72, m_printer.YDPI());
    ExpectPrinterError([&] { m_printer.PaperSize().PaperRect("Letter"); }, "The paper \"Letter\" has no defined rectangle!");
}

TEST_F(WinPrinterDevice, KindStateAndAbilities)
{
    m_printer.SelectPrinter(kRawQueue);
    EXPECT_EQ(TPrinterKind::pkLocal, m_printer.PrinterType());
    const TPrinterStatus state = m_printer.PrinterState();
    EXPECT_TRUE(state == TPrinterStatus::stReady || state == TPrinterStatus::stPrinting) << static_cast<int>(state);
    EXPECT_TRUE(m_printer.CanPrint());
    EXPECT_TRUE(m_printer.CanRenderCopies());
}

// On Windows status 0 with a job in the spooler reads as printing. Wine's GetPrinterA answers
// status 0 and no jobs whatever CUPS and its own spooler hold (an open document, a disabled
// queue): every printer reads as ready and able to print.
TEST_F(WinPrinterDevice, WineReportsEveryPrinterReady)
{
    m_printer.SelectPrinter(kRawQueue);
    m_printer.SetRawMode(true);
    m_printer.SetTitle(UniqueMarker("state"));
    m_printer.BeginDoc();
    EXPECT_EQ(TPrinterStatus::stReady, m_printer.PrinterState());
    EXPECT_TRUE(m_printer.CanPrint());
    m_printer.Abort();
}

TEST_F(WinPrinterDevice, FontsAreListedOnceEach)
{
    m_printer.SelectPrinter(kCanvasQueue);
    std::vector<std::string> fonts = m_printer.Fonts();
    EXPECT_FALSE(fonts.empty());
    std::sort(fonts.begin(), fonts.end());
    EXPECT_EQ(fonts.end(), std::adjacent_find(fonts.begin(), fonts.end()));
}

// ---- documents

using WinPrinterDocument = WinPrinterTest;

TEST_F(WinPrinterDocument, ModeAndStateChecks)
{
    m_printer.SelectPrinter(kRawQueue);
    std::size_t written = 0;
    ExpectPrinterError([&] { m_printer.Write("x", 1, written); }, "Printer is not in Raw Mode");
    ExpectPrinterError([&] { m_printer.NewPage(); }, "Printer is not printing");
    ExpectPrinterError([&] { m_printer.Abort(); }, "Printer is not printing");
    ExpectPrinterError([&] { static_cast<TWinPrinterCanvas&>(m_printer.Canvas()).DeviceContext(); },
                       "Printer is not printing");
    m_printer.SetRawMode(true);
    ExpectPrinterError([&] { m_printer.Canvas(); }, "Canvas not allowed in Raw Mode");

    m_printer.SetTitle(UniqueMarker("state"));
    m_printer.BeginDoc();
    ExpectPrinterError([&] { m_printer.BeginDoc(); }, "Printer is printing");
    ExpectPrinterError([&] { m_printer.SetCopies(2); }, "Printer is printing");
    ExpectPrinterError([&] { m_printer.SetRawMode(false); }, "Printer is printing");
    ExpectPrinterError([&] { m_printer.SetPrinterIndex(0); }, "Printer is printing");
    m_printer.Abort();
    EXPECT_FALSE(m_printer.Printing());
}

// Wine's spooler numbers its documents itself, from 1 in each process, and hands the finished
// spool file to CUPS only at EndDocPrinter: the id StartDocPrinterA answers is Wine's, not the CUPS
// job's (on Windows both are the spooler's one id). The CUPS job is found by its bytes instead.
TEST_F(WinPrinterDocument, RawBytesArriveUnchangedWineNumbersJobsItself)
{
    m_printer.SelectPrinter(kRawQueue);
    m_printer.SetRawMode(true);
    const std::string marker = UniqueMarker("raw");
    std::string payload = "^XA^FD" + marker + "^FS^XZ\r\n";
    for (int byte = 0; byte < 256; ++byte)
        payload += static_cast<char>(byte);
    m_printer.SetTitle(marker);
    m_printer.BeginDoc();
    EXPECT_NE(0u, m_printer.JobId());
    std::size_t written = 0;
    // Two writes: the document is one stream of bytes whatever its pieces.
    ASSERT_TRUE(m_printer.Write(payload.data(), 100, written));
    EXPECT_EQ(100u, written);
    ASSERT_TRUE(m_printer.Write(payload.data() + 100, payload.size() - 100, written));
    EXPECT_EQ(payload.size() - 100, written);
    const std::uint32_t startId = m_printer.JobId();
    const std::uint32_t jobId = m_printer.EndDoc();
    EXPECT_EQ(startId, jobId);

    const auto capture = WaitForCapture(kRawQueue, marker);
    ASSERT_TRUE(capture) << "no capture of " << marker;
    EXPECT_EQ(payload, capture->Bytes);
    EXPECT_GT(capture->CupsJobId, 0);

    // The next document of the process gets Wine's next number.
    m_printer.BeginDoc();
    const std::uint32_t nextId = m_printer.JobId();
    m_printer.Abort();
    EXPECT_EQ(jobId + 1, nextId);
}

TEST_F(WinPrinterDocument, CanvasDocumentToAnOutputFile)
{
    m_printer.SelectPrinter(kCanvasQueue);
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    const fs::path file = fs::path(folder) / (UniqueMarker("file") + ".ps");
    m_printer.SetOutputFileName(file.string());
    m_printer.SetTitle(UniqueMarker("file"));
    m_printer.BeginDoc();
    m_printer.NewPage();
    m_printer.NewPage();
    EXPECT_NE(0u, m_printer.EndDoc());
    const std::string bytes = ReadFile(file);
    fs::remove(file);
    EXPECT_EQ(0u, bytes.rfind("%!PS", 0));
    EXPECT_EQ(3, Count(bytes, "\n%%Page:"));
}

// Wine's GDI prints through its PostScript driver: the CUPS job is PostScript, a page per page.
TEST_F(WinPrinterDocument, CanvasDocumentOfTwoPagesArrivesAsTwoPostScriptPages)
{
    m_printer.SelectPrinter(kCanvasQueue);
    m_printer.SetRawMode(false);
    const std::string marker = UniqueMarker("canvas");
    m_printer.SetTitle(marker);
    m_printer.BeginDoc();
    EXPECT_EQ(1, m_printer.PageNumber());
    EXPECT_EQ(m_printer.YDPI(), m_printer.Canvas().FontPixelsPerInch());
    HDC dc = static_cast<TWinPrinterCanvas&>(m_printer.Canvas()).DeviceContext();
    EXPECT_TRUE(TextOutW(dc, 100, 100, L"first page", 10));
    m_printer.NewPage();
    EXPECT_EQ(2, m_printer.PageNumber());
    dc = static_cast<TWinPrinterCanvas&>(m_printer.Canvas()).DeviceContext();
    EXPECT_TRUE(Rectangle(dc, 100, 100, 400, 400));
    const std::uint32_t jobId = m_printer.EndDoc();
    EXPECT_NE(0u, jobId);

    const auto capture = WaitForCapture(kCanvasQueue, marker);
    ASSERT_TRUE(capture) << "no capture of " << marker;
    EXPECT_EQ(0u, capture->Bytes.rfind("%!PS", 0));
    EXPECT_EQ(2, Count(capture->Bytes, "\n%%Page:"));
    EXPECT_GT(capture->CupsJobId, 0);
}

// What the setters wrote into the device mode is what the driver prints with: the PostScript of the
// driver's queue carries the PPD's code for the tray, paper and duplex, and one document per copy
// (Wine's PostScript driver repeats the document for copies).
TEST_F(WinPrinterDocument, OptionsOfTheDeviceModeReachTheDriversOutput)
{
    static const struct {
        int Orientation;
        TDuplexOption Duplex;
        const char* Paper;
        const char* Tray;
        int Copies;
        const char* Features[3];
        const char* PageOrientation;
    } kCases[] = {
        {0, TDuplexOption::doDuplexShortEdge, "A5", "Manual Feed", 2,
         {"*InputSlot Manual", "*PageSize A5", "*Duplex DuplexTumble"}, "Portrait"},
        {1, TDuplexOption::doDuplexLongEdge, "A4", "Upper Tray", 1,
         {"*InputSlot Upper", "*PageSize A4", "*Duplex DuplexTumble"}, "Landscape"},
        {1, TDuplexOption::doDuplexShortEdge, "A4", "Lower Tray", 3,
         {"*InputSlot Lower", "*PageSize A4", "*Duplex DuplexNoTumble"}, "Landscape"},
        {0, TDuplexOption::doSimplex, "A5", "Upper Tray", 1,
         {"*InputSlot Upper", "*PageSize A5", "*Duplex None"}, "Portrait"},
    };
    m_printer.SelectPrinter(kPpdQueue);
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.Paper) + " " + c.Tray + " " + std::to_string(c.Copies));
        m_printer.SetCopies(c.Copies);
        m_printer.SetOrientation(c.Orientation);
        m_printer.PaperSize().SetPaperName(c.Paper);
        m_printer.SetDuplex(c.Duplex);
        m_printer.SetBinName(c.Tray);
        const std::string marker = UniqueMarker("options");
        m_printer.SetTitle(marker);
        m_printer.BeginDoc();
        m_printer.EndDoc();
        const auto capture = WaitForCapture(kPpdQueue, marker);
        ASSERT_TRUE(capture) << "no capture of " << marker;
        for (const char* feature : c.Features)
            EXPECT_EQ(c.Copies, Count(capture->Bytes, std::string("%%BeginFeature: ") + feature + "\n")) << feature;
        EXPECT_EQ(c.Copies, Count(capture->Bytes, std::string("%%Orientation: ") + c.PageOrientation));
        EXPECT_EQ(c.Copies, Count(capture->Bytes, "%%EOF"));
    }
}

// An orientation set during a document resets its device context (ResetDCW): the next page is
// turned, in the context and in the driver's output.
TEST_F(WinPrinterDocument, OrientationChangesBetweenPages)
{
    m_printer.SelectPrinter(kPpdQueue);
    m_printer.SetCopies(1);
    m_printer.SetOrientation(0);
    m_printer.PaperSize().SetPaperName("A4");
    const std::string marker = UniqueMarker("turn");
    m_printer.SetTitle(marker);
    m_printer.BeginDoc();
    HDC dc = static_cast<TWinPrinterCanvas&>(m_printer.Canvas()).DeviceContext();
    const int portraitWidth = GetDeviceCaps(dc, HORZRES);
    const int portraitHeight = GetDeviceCaps(dc, VERTRES);
    m_printer.SetOrientation(1);
    m_printer.NewPage();
    dc = static_cast<TWinPrinterCanvas&>(m_printer.Canvas()).DeviceContext();
    EXPECT_GT(GetDeviceCaps(dc, HORZRES), portraitWidth);
    EXPECT_LT(GetDeviceCaps(dc, VERTRES), portraitHeight);
    m_printer.EndDoc();

    const auto capture = WaitForCapture(kPpdQueue, marker);
    ASSERT_TRUE(capture) << "no capture of " << marker;
    const std::size_t second = capture->Bytes.find("%%Page: 2 2");
    ASSERT_NE(std::string::npos, second);
    EXPECT_NE(std::string::npos, capture->Bytes.substr(0, second).find("\n0 rotate\n"));
    EXPECT_NE(std::string::npos, capture->Bytes.substr(second).find("\n-90 rotate\n"));
}

// Documents to an output file instead of the spooler: the raw bytes as written; a canvas
// document abandoned with AbortDoc leaves no file.
TEST_F(WinPrinterDocument, OutputFilesOfRawAndAbortedDocuments)
{
    m_printer.SelectPrinter(kCanvasQueue);
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);

    m_printer.SetRawMode(true);
    const fs::path rawFile = fs::path(folder) / (UniqueMarker("raw-file") + ".prn");
    m_printer.SetOutputFileName(rawFile.string());
    m_printer.BeginDoc();
    const std::string payload("raw\r\n\x1b@\0bytes", 13); // with a NUL byte
    std::size_t written = 0;
    ASSERT_TRUE(m_printer.Write(payload.data(), payload.size(), written));
    EXPECT_NE(0u, m_printer.EndDoc());
    EXPECT_EQ(payload, ReadFile(rawFile));
    fs::remove(rawFile);

    m_printer.SetRawMode(false);
    const fs::path canvasFile = fs::path(folder) / (UniqueMarker("aborted") + ".ps");
    m_printer.SetOutputFileName(canvasFile.string());
    m_printer.BeginDoc();
    m_printer.NewPage();
    m_printer.Abort();
    EXPECT_FALSE(m_printer.Printing());
    EXPECT_FALSE(fs::exists(canvasFile));
    m_printer.SetOutputFileName("");
}

// ---- no printers: a prefix of its own whose print server does not answer (ctest entry
// windows.WinPrinterNone sets VLPT_NO_PRINTERS)

class WinPrinterNone : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("VLPT_NO_PRINTERS"))
            GTEST_SKIP() << "needs a Wine prefix without print server (ctest entry windows.WinPrinterNone)";
        ASSERT_TRUE(m_printer.Printers().empty());
    }

    TWinPrinter m_printer;
};

TEST_F(WinPrinterNone, SelectionAndOptionsFail)
{
    EXPECT_EQ(-1, m_printer.PrinterIndex());
    EXPECT_EQ("", m_printer.PrinterName());
    for (int index : {0, -1, 3})
        ExpectPrinterError([&] { m_printer.SetPrinterIndex(index); }, "No printers defined!");
    ExpectPrinterError([&] { m_printer.SetCopies(2); }, "No printers found.");
    // Selecting by name changes nothing and reports nothing.
    m_printer.SelectPrinter("vlpt-raw");
    m_printer.SelectPrinter("");
    EXPECT_EQ(-1, m_printer.PrinterIndex());
}

TEST_F(WinPrinterNone, BuiltInPapersAt72Dpi)
{
    EXPECT_EQ(72, m_printer.XDPI());
    EXPECT_EQ(72, m_printer.YDPI());
    EXPECT_EQ(0, m_printer.PageWidth());
    EXPECT_EQ(0, m_printer.PageHeight());
    EXPECT_EQ((std::vector<std::string>{"Letter", "A4", "Legal"}), m_printer.PaperSize().SupportedPapers());
    const TPaperItem a4 = m_printer.PaperSize().PaperRect("A4");
    EXPECT_EQ((TPaperRect{0, 0, 595, 842}), a4.PhysicalRect);
    EXPECT_EQ(a4.PhysicalRect, a4.WorkRect);
}

TEST_F(WinPrinterNone, DocumentsHaveNoPrinterHandle)
{
    for (const bool raw : {true, false}) {
        m_printer.SetRawMode(raw);
        ExpectPrinterError([&] { m_printer.BeginDoc(); }, "Printer handle not defined");
        // The document the failed start left open ends without a job; raw writes go nowhere.
        EXPECT_TRUE(m_printer.Printing());
        std::size_t written = 7;
        if (raw) {
            EXPECT_FALSE(m_printer.Write("abc", 3, written));
            EXPECT_EQ(0u, written);
        }
        EXPECT_EQ(0u, m_printer.EndDoc());
        EXPECT_FALSE(m_printer.Printing());
    }
}

TEST_F(WinPrinterNone, TraysKindAndStateFail)
{
    ExpectPrinterError([&] { m_printer.Bins(); }, "Printer handle not defined");
    ExpectPrinterError([&] { m_printer.SetBinName("Upper Tray"); }, "DoSetBinName error : unable to get current DevMode");
    // Without a printer handle winspool refuses; the message carries the system's text for it.
    static const struct {
        std::function<void(TWinPrinter&)> Call;
        const char* Prefix;
    } kCases[] = {
        {[](TWinPrinter& printer) { printer.PrinterType(); }, "GetPrinterType failed : "},
        {[](TWinPrinter& printer) { printer.PrinterState(); }, "GetPrinterState failed : "},
        {[](TWinPrinter& printer) { printer.CanPrint(); }, "GetPrinterState failed : "},
    };
    for (const auto& c : kCases) {
        try {
            c.Call(m_printer);
            ADD_FAILURE() << "no exception, expected: " << c.Prefix;
        } catch (const EPrinter& e) {
            const std::string text = e.what();
            EXPECT_EQ(0u, text.rfind(c.Prefix, 0)) << text;
            EXPECT_GT(text.size(), std::string(c.Prefix).size()) << text;
            EXPECT_EQ(std::string::npos, text.find('\n')) << text;
        }
    }
}

} // namespace
} // namespace vlpt
