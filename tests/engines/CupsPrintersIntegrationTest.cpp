// The CUPS back end against the private cupsd: queues, options on the submitted jobs, raw bytes and
// canvas PDFs as the capture server receives them.
#include "engines/printers/CupsPrinters.h"

#include "engines/CupsTestSupport.h"
#include "support/PrivateTestEnv.h"
#include "support/PrinterErrors.h"

#include <cairo.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <random>
#include <thread>

namespace vlpt {
namespace {

using namespace vlpt::test;


// A PDF as poppler reads it; the pages rendered at 72 dpi for placement checks.
class TPdf {
public:
    // Bytes that are not a PDF leave m_document null, which Valid() reports; the error object is
    // dropped, so the reason is not kept.
    explicit TPdf(const std::string& bytes) : m_bytes(bytes)
    {
        GBytes* data = g_bytes_new(m_bytes.data(), m_bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        GError* error = nullptr;
        m_document = poppler_document_new_from_stream(stream, static_cast<goffset>(m_bytes.size()), nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        // The document holds its own reference to the stream, and the stream one to the bytes, so
        // both local references can be released here even though poppler goes on reading from
        // them.
        g_object_unref(stream);
        g_bytes_unref(data);
    }
    ~TPdf()
    {
        if (m_document)
            g_object_unref(m_document);
    }
    bool Valid() const { return m_document != nullptr; }
    // Needs a document that was read, so tests look at Valid() or the page count before the page
    // itself. Page indexes start at 0 here, unlike the printer's page numbers.
    int Pages() const { return poppler_document_get_n_pages(m_document); }
    std::pair<double, double> Size(int page) const
    {
        PopplerPage* p = poppler_document_get_page(m_document, page);
        double width = 0;
        double height = 0;
        poppler_page_get_size(p, &width, &height);
        g_object_unref(p);
        return {width, height};
    }
    // Whether the pixel at (x, y) points from the top-left corner is dark.
    bool Dark(int page, int x, int y) const
    {
        const auto [width, height] = Size(page);
        // Page sizes are in points, so an image of that size has one pixel per point, which is 72
        // dpi. The added 1 makes room for a fraction: a width of 595.28 needs 596 pixels.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width) + 1, static_cast<int>(height) + 1);
        cairo_t* cr = cairo_create(surface);
        // A new image surface starts as zeros, which is black, and poppler draws just the page's
        // content. Without the white ground an empty page would count as dark everywhere.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        PopplerPage* p = poppler_document_get_page(m_document, page);
        poppler_page_render(p, cr);
        g_object_unref(p);
        // Cairo may hold back drawing; the flush has to come before the pixels are read directly.
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        // An RGB24 pixel takes 4 bytes, and rows are `stride` bytes apart, which may be more than
        // width * 4. The point is not checked against the image, so callers must stay on the page.
        const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        // Looks at the lowest byte, the blue channel, which is enough for black squares on white
        // paper. The middle threshold leaves room for softened edges.
        return (pixel & 0xFF) < 0x80;
    }

private:
    std::string m_bytes;
    PopplerDocument* m_document = nullptr;
};

class CupsPrinterTest : public ::testing::Test {
protected:
    void SetUp() override { IsolateFromUserDefaults(env); }

    std::string Capture(const std::string& queue, std::uint32_t jobId)
    {
        return env.WaitForJobCapture(queue, static_cast<int>(jobId)).Bytes();
    }

    // Draws a filled square of `size` device pixels at the printable area's origin.
    static void DrawSquare(TPrinter& printer, int size)
    {
        // Handle() throws unless a canvas document is open, so BeginDoc has to come first. The
        // rectangle goes to the current page.
        cairo_t* cr = printer.Canvas().Handle();
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, 0, 0, size, size);
        cairo_fill(cr);
    }

    // Declared before the printer, so it is made first and destroyed last: the printer goes away
    // while the environment still exists.
    TTestEnv env = TTestEnv::Running();
    TCupsPrinter printer;
};

TEST_F(CupsPrinterTest, ListsEveryQueueWithTheDefaultFirst)
{
    // The queue is made before the printer is first asked for its list, so that the list can
    // contain it.
    const TTestQueue ppd(env, "ppd", {.Ppd = kTestPpd});
    const std::string kPpdQueue = ppd.Name();
    const auto& printers = printer.Printers();
    ASSERT_FALSE(printers.empty());
    EXPECT_EQ("vlpt-raw", printers.front());
    for (const std::string& queue : {std::string(kRawQueue2), std::string(kPdfQueue), std::string(kDriverQueue), kPpdQueue})
        EXPECT_NE(printers.end(), std::find(printers.begin(), printers.end(), queue)) << queue;
    EXPECT_EQ(0, printer.PrinterIndex());
    EXPECT_EQ("vlpt-raw", printer.PrinterName());
}

TEST_F(CupsPrinterTest, SelectionErrorsAndTheDefaultPrinter)
{
    const TTestQueue ppd(env, "ppd", {.Ppd = kTestPpd});
    const std::string kPpdQueue = ppd.Name();
    ExpectPrinterError([&] { printer.SelectPrinter("vlpt-no-such-queue"); }, "Printer \"vlpt-no-such-queue\" doesn't exist.");
    // The size of the list is the first index past its end, the smallest one that must be refused.
    ExpectPrinterError([&] { printer.SetPrinterIndex(static_cast<int>(printer.Printers().size())); }, "Printer index out of range!");
    printer.SelectPrinter(kPpdQueue);
    EXPECT_EQ(kPpdQueue, printer.PrinterName());
    printer.SetPrinterIndex(-1);
    EXPECT_EQ("vlpt-raw", printer.PrinterName());
    EXPECT_EQ(0, printer.PrinterIndex());
}

TEST_F(CupsPrinterTest, DriverQueueReportsPapersTraysResolutionAndPrintableArea)
{
    const TTestQueue ppd(env, "ppd", {.Ppd = kTestPpd});
    const std::string kPpdQueue = ppd.Name();
    printer.SelectPrinter(kPpdQueue);
    const auto papers = printer.PaperSize().SupportedPapers();
    EXPECT_NE(papers.end(), std::find(papers.begin(), papers.end(), "A4"));
    EXPECT_NE(papers.end(), std::find(papers.begin(), papers.end(), "Letter"));
    EXPECT_EQ("A4", printer.PaperSize().DefaultPaperName());
    EXPECT_EQ("A4", printer.PaperSize().PaperName());
    EXPECT_EQ((std::vector<std::string>{"tray-1", "manual"}), printer.Bins());
    // The server does not say which tray a driver queue takes by default: none is set, the queue decides.
    EXPECT_EQ("", printer.BinName());
    printer.SetBinName("manual");
    EXPECT_EQ("manual", printer.BinName());
    printer.SetBinName("tray-9");
    EXPECT_EQ("manual", printer.BinName()) << "an unknown tray leaves the tray unchanged";
    printer.RestoreDefaultBin();
    EXPECT_EQ("", printer.BinName());
    EXPECT_EQ(300, printer.XDPI());
    EXPECT_EQ(300, printer.YDPI());
    // A4 at 300 dpi with margins of 18 pt (75 px) left and right, 36 pt (150 px) top and bottom.
    const TPaperItem a4 = printer.PaperSize().PaperRect();
    // A4 is 210 by 297 mm; at 300 dpi that is 2480.3 by 3507.9 pixels. The tolerances absorb
    // rounding between points and pixels.
    EXPECT_NEAR(2480, a4.PhysicalRect.Width(), 2);
    EXPECT_NEAR(3508, a4.PhysicalRect.Height(), 2);
    EXPECT_NEAR(75, a4.WorkRect.Left, 1);
    EXPECT_NEAR(150, a4.WorkRect.Top, 1);
    // Both margins come off each side: 2 * 75 = 150 across and 2 * 150 = 300 down.
    EXPECT_NEAR(a4.PhysicalRect.Width() - 150, printer.PageWidth(), 2);
    EXPECT_NEAR(a4.PhysicalRect.Height() - 300, printer.PageHeight(), 2);
    // Landscape turns the sheet and its margins.
    printer.SetOrientation(1);
    const TPaperItem turned = printer.PaperSize().PaperRect();
    // The height of the upright sheet becomes the width, and the top margin of 150 px becomes the
    // left one. These are exact comparisons, because both rectangles come from the same numbers.
    EXPECT_EQ(a4.PhysicalRect.Height(), turned.PhysicalRect.Width());
    EXPECT_EQ(a4.WorkRect.Top, turned.WorkRect.Left);
    EXPECT_EQ(printer.PageWidth(), a4.WorkRect.Height());
    ExpectPrinterError([&] { printer.PaperSize().SetPaperName("Tabloid"); }, "Paper \"Tabloid\" not supported!");
    EXPECT_EQ("A4", printer.PaperSize().PaperName());
    EXPECT_EQ(TPrinterKind::pkLocal, printer.PrinterType());
    // Other tests print on this queue at the same time.
    const TPrinterStatus state = printer.PrinterState();
    EXPECT_TRUE(state == TPrinterStatus::stReady || state == TPrinterStatus::stPrinting) << static_cast<int>(state);
    EXPECT_TRUE(printer.CanPrint());
    EXPECT_FALSE(printer.Fonts().empty());
}

TEST_F(CupsPrinterTest, RawQueueHasNoPapersAndUsesTheBuiltInTable)
{
    printer.SelectPrinter("vlpt-pdf");
    EXPECT_EQ((std::vector<std::string>{"Letter", "A4", "Legal"}), printer.PaperSize().SupportedPapers());
    EXPECT_TRUE(printer.Bins().empty());
    // Without papers of its own the queue works in points, and the first built-in paper, Letter,
    // gives 612 by 792 with no margins.
    EXPECT_EQ(72, printer.XDPI());
    EXPECT_EQ(612, printer.PageWidth());
    EXPECT_EQ(792, printer.PageHeight());
}

TEST_F(CupsPrinterTest, OptionsReachTheSubmittedJob)
{
    const TTestQueue ppd(env, "ppd", {.Ppd = kTestPpd});
    const std::string kPpdQueue = ppd.Name();
    struct TCase {
        int Orientation;
        TDuplexOption Duplex;
        const char* Paper;
        const char* Tray;
        int Copies;
        const char* Media;
        const char* OrientationRequested;
        const char* Sides;
    };
    // In landscape the expected sides value is the opposite of the requested edge: long edge with
    // orientation 1 becomes "two-sided-short-edge", and short edge becomes "two-sided-long-edge".
    // Upright pages keep the edge as asked, and the default means one-sided.
    static const TCase kCases[] = {
        {0, TDuplexOption::doDuplexLongEdge, "Letter", "manual", 2, "na_letter_8.5x11in", "portrait", "two-sided-long-edge"},
        {1, TDuplexOption::doDuplexLongEdge, "A4", "tray-1", 1, "iso_a4_210x297mm", "landscape", "two-sided-short-edge"},
        {0, TDuplexOption::doDuplexShortEdge, "A4", "tray-1", 3, "iso_a4_210x297mm", "portrait", "two-sided-short-edge"},
        {1, TDuplexOption::doDuplexShortEdge, "Letter", "manual", 1, "na_letter_8.5x11in", "landscape", "two-sided-long-edge"},
        {0, TDuplexOption::doDefault, "A4", "tray-1", 1, "iso_a4_210x297mm", "portrait", "one-sided"},
    };
    // All submitted first, then awaited: the filter chain runs while the next job is made.
    std::vector<std::pair<std::uint32_t, std::string>> submitted;
    // Each round sets every option again, so a value left from the previous case cannot decide the
    // result. The queue is selected first because paper and tray names are checked against the
    // selected printer.
    for (const auto& c : kCases) {
        printer.SelectPrinter(kPpdQueue);
        printer.SetOrientation(c.Orientation);
        printer.SetDuplex(c.Duplex);
        printer.PaperSize().SetPaperName(c.Paper);
        printer.SetBinName(c.Tray);
        printer.SetCopies(c.Copies);
        const std::string title = UniqueTitle("options");
        printer.SetTitle(title);
        printer.BeginDoc();
        DrawSquare(printer, 100);
        const std::uint32_t jobId = printer.EndDoc();
        ASSERT_GT(jobId, 0u);
        // Read right after submission, without waiting for the job to finish; these attributes
        // must already be on the job when EndDoc returns its id.
        const auto job = JobAttributes(static_cast<int>(jobId));
        EXPECT_EQ(title, job.at("job-name"));
        EXPECT_EQ(std::to_string(c.Copies), job.at("copies")) << title;
        EXPECT_EQ(c.Media, job.at("media")) << title;
        EXPECT_EQ(c.OrientationRequested, job.at("orientation-requested")) << title;
        EXPECT_EQ(c.Sides, job.at("sides")) << title;
        EXPECT_EQ(c.Tray, job.at("media-source")) << title;
        // The default does not read back as itself: it comes back as simplex, which matches the
        // "one-sided" sent with the job.
        EXPECT_EQ(c.Duplex == TDuplexOption::doDefault ? TDuplexOption::doSimplex : c.Duplex, printer.Duplex());
        submitted.emplace_back(jobId, title);
    }
    for (const auto& [jobId, title] : submitted)
        EXPECT_FALSE(Capture(kPpdQueue, jobId).empty()) << title;
}

TEST_F(CupsPrinterTest, RawDocumentArrivesUnchangedUnderItsJobId)
{
    std::string data(300000, '\0');
    // A constant seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto& byte : data)
        byte = static_cast<char>(random());
    // The first 256 bytes hold each byte value once, including zero, line ends and control codes,
    // which a text conversion on the way would change.
    for (int i = 0; i < 256; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<char>(i);

    printer.SelectPrinter("vlpt-raw2");
    // The mode has to be set before BeginDoc; changing it while a document is open throws.
    printer.SetRawMode(true);
    const std::string title = UniqueTitle("raw");
    printer.SetTitle(title);
    printer.SetCopies(3); // raw data is repeated by its engine, never by the printer
    printer.BeginDoc();
    std::size_t offset = 0;
    while (offset < data.size()) {
        std::size_t written = 0;
        // Each chunk is 65553 bytes, a little over 64 KiB, so the boundaries fall at uneven
        // places. The 300000 bytes take four full chunks (262212) and a last one of 37788.
        const std::size_t chunk = std::min<std::size_t>(65536 + 17, data.size() - offset);
        ASSERT_TRUE(printer.Write(data.data() + offset, chunk, written));
        ASSERT_EQ(chunk, written);
        offset += written;
    }
    const std::uint32_t jobId = printer.EndDoc();
    ASSERT_GT(jobId, 0u);
    const auto listed = env.JobIds(kRawQueue2);
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), static_cast<int>(jobId)));
    const auto job = JobAttributes(static_cast<int>(jobId));
    EXPECT_EQ(std::to_string(jobId), job.at("job-id"));
    EXPECT_EQ(title, job.at("job-name"));
    EXPECT_NE(std::string::npos, job.at("job-printer-uri").find("/printers/vlpt-raw2"));
    // Compared with EXPECT_TRUE, so that a failure prints the two sizes and not 300000 bytes of
    // binary data. Equality also shows that the copy count of 3 did not repeat the data.
    const std::string captured = Capture("vlpt-raw2", jobId);
    EXPECT_TRUE(captured == data) << "captured " << captured.size() << " bytes of " << data.size();
    // Aborted is passed as well, so a job that fails ends the wait with a state that does not
    // match.
    EXPECT_EQ(TJobState::Completed, env.WaitForJobState(static_cast<int>(jobId), {TJobState::Completed, TJobState::Aborted}));
}

TEST_F(CupsPrinterTest, EmptyRawDocumentIsAJobThatEndsWithoutPrinting)
{
    printer.SelectPrinter("vlpt-raw2");
    printer.SetRawMode(true);
    printer.SetTitle(UniqueTitle("empty"));
    printer.BeginDoc();
    // No Write came before, yet the document still gets a job id; the job then ends as canceled,
    // not completed.
    const std::uint32_t jobId = printer.EndDoc();
    ASSERT_GT(jobId, 0u);
    EXPECT_EQ(TJobState::Canceled, env.WaitForJobState(static_cast<int>(jobId), {TJobState::Canceled, TJobState::Aborted, TJobState::Completed}));
    EXPECT_EQ(printer.Title(), JobAttributes(static_cast<int>(jobId)).at("job-name"));
}

TEST_F(CupsPrinterTest, StoppedQueueReportsStoppedAndCannotPrint)
{
    const TTestQueue queue(env, "paused");
    // cupsdisable stops a queue from printing while it may still accept jobs; cupsreject, used
    // further down, refuses new jobs. A failed tool run ends the test, since the queue would then
    // be in its normal state.
    ASSERT_EQ(0, RunCupsTool(env, "cupsdisable", queue.Name()));
    printer.SelectPrinter(queue.Name());
    EXPECT_EQ(TPrinterStatus::stStopped, printer.PrinterState());
    EXPECT_FALSE(printer.CanPrint());
}

TEST_F(CupsPrinterTest, RawDocumentThatCannotStartShowsAsFailedWrites)
{
    const TTestQueue queue(env, "reject");
    ASSERT_EQ(0, RunCupsTool(env, "cupsreject", queue.Name()));
    printer.SelectPrinter(queue.Name());
    printer.SetRawMode(true);
    printer.BeginDoc();
    // Starts at 1, so that the 0 below shows that the failed write set it.
    std::size_t written = 1;
    EXPECT_FALSE(printer.Write("abc", 3, written));
    EXPECT_EQ(0u, written);
    // Id 0 means that no job was made. EndDoc does not throw here and still closes the document.
    EXPECT_EQ(0u, printer.EndDoc());
    EXPECT_FALSE(printer.Printing());
}

TEST_F(CupsPrinterTest, CanvasDocumentOfThreePagesArrivesAsAPdfOfThePaperSize)
{
    // This queue works at 72 dpi without margins, so a canvas unit is one point and the drawn
    // sizes can be used directly as positions in the rendered page.
    printer.SelectPrinter("vlpt-pdf");
    printer.PaperSize().SetPaperName("A4");
    const std::string title = UniqueTitle("canvas");
    printer.SetTitle(title);
    printer.BeginDoc();
    // Page n: a square of n * 50 pixels at the origin.
    for (int page = 1; page <= 3; ++page) {
        // BeginDoc has already opened page 1; calling NewPage there too would put an empty page in
        // front.
        if (page > 1)
            printer.NewPage();
        DrawSquare(printer, page * 50);
    }
    const std::uint32_t jobId = printer.EndDoc();
    ASSERT_GT(jobId, 0u);
    EXPECT_EQ(title, JobAttributes(static_cast<int>(jobId)).at("job-name"));
    const TPdf pdf(Capture("vlpt-pdf", jobId));
    ASSERT_TRUE(pdf.Valid());
    ASSERT_EQ(3, pdf.Pages());
    for (int page = 0; page < 3; ++page) {
        const auto [width, height] = pdf.Size(page);
        EXPECT_NEAR(595, width, 0.5);
        EXPECT_NEAR(842, height, 0.5);
        // Page index 0 has an edge of 50: the pixel at 47 must be dark and the one at 53 light.
        // Staying 3 pixels off keeps softened edges out, and the growing size shows that the pages
        // are in order.
        const int edge = (page + 1) * 50;
        EXPECT_TRUE(pdf.Dark(page, 2, 2)) << page;
        EXPECT_TRUE(pdf.Dark(page, edge - 3, edge - 3)) << page;
        EXPECT_FALSE(pdf.Dark(page, edge + 3, edge + 3)) << page;
    }
}

TEST_F(CupsPrinterTest, CanvasUnitIsADevicePixelFromThePrintableCorner)
{
    const TTestQueue ppd(env, "ppd", {.Ppd = kTestPpd});
    const std::string kPpdQueue = ppd.Name();
    printer.SelectPrinter(kPpdQueue);
    printer.PaperSize().SetPaperName("A4");
    printer.SetOrientation(0);
    printer.SetTitle(UniqueTitle("pixels"));
    printer.BeginDoc();
    DrawSquare(printer, 300); // one inch at 300 dpi, from (18 pt, 36 pt)
    const std::uint32_t jobId = printer.EndDoc();
    ASSERT_GT(jobId, 0u);
    const TPdf pdf(Capture(kPpdQueue, jobId));
    ASSERT_EQ(1, pdf.Pages());
    EXPECT_NEAR(595, pdf.Size(0).first, 0.5);
    // 300 pixels are 72 pt, so the square covers 18 to 90 across and 36 to 108 down. The points
    // lie just outside or inside these limits: 15 is left of 18, 33 is above 36, 93 is past 90 and
    // 111 is past 108.
    EXPECT_FALSE(pdf.Dark(0, 15, 40));
    EXPECT_FALSE(pdf.Dark(0, 25, 33));
    EXPECT_TRUE(pdf.Dark(0, 20, 38));
    EXPECT_TRUE(pdf.Dark(0, 88, 106));
    EXPECT_FALSE(pdf.Dark(0, 93, 106));
    EXPECT_FALSE(pdf.Dark(0, 88, 111));
}

TEST_F(CupsPrinterTest, OrientationChangedBetweenPagesTurnsTheNextPage)
{
    printer.SelectPrinter("vlpt-pdf");
    printer.PaperSize().SetPaperName("Letter");
    printer.SetOrientation(0);
    printer.SetTitle(UniqueTitle("turn"));
    printer.BeginDoc();
    // Page 1 is already open and keeps its upright width of 612; the page made by NewPage is the
    // first to get the turned width of 792.
    printer.SetOrientation(1);
    printer.NewPage();
    const std::uint32_t jobId = printer.EndDoc();
    printer.SetOrientation(0);
    const TPdf pdf(Capture("vlpt-pdf", jobId));
    ASSERT_EQ(2, pdf.Pages());
    EXPECT_NEAR(612, pdf.Size(0).first, 0.5);
    EXPECT_NEAR(792, pdf.Size(1).first, 0.5);
}

TEST_F(CupsPrinterTest, AbortSubmitsNothing)
{
    const TTestQueue ppd(env, "ppd", {.Ppd = kTestPpd});
    const std::string kPpdQueue = ppd.Name();
    printer.SelectPrinter(kPpdQueue);
    const std::string title = UniqueTitle("aborted");
    printer.SetTitle(title);
    printer.BeginDoc();
    DrawSquare(printer, 10);
    printer.Abort();
    EXPECT_FALSE(printer.Printing());
    // No job of the server carries the title.
    cups_job_t* jobs = nullptr;
    // Asks for the jobs of all users, finished ones included, so a job that was submitted and
    // quickly canceled would also be found.
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kPpdQueue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    // A failed query lists nothing, which would pass for "nothing submitted".
    ASSERT_GE(count, 0) << cupsLastErrorString();
    // A job may come without a title; the empty text stands in for it, because a null pointer
    // cannot be compared with a string.
    for (int i = 0; i < count; ++i)
        EXPECT_NE(title, jobs[i].title ? jobs[i].title : "");
    cupsFreeJobs(count, jobs);
}

TEST_F(CupsPrinterTest, ModeAndStateErrors)
{
    printer.SelectPrinter("vlpt-raw2");
    std::size_t written = 0;
    ExpectPrinterError([&] { printer.Write("x", 1, written); }, "Printer is not in Raw Mode");
    ExpectPrinterError([&] { printer.EndDoc(); }, "Printer is not printing");
    printer.SetRawMode(true);
    ExpectPrinterError([&] { (void)printer.Canvas(); }, "Canvas not allowed in Raw Mode");
    printer.BeginDoc();
    ExpectPrinterError([&] { printer.BeginDoc(); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetRawMode(false); }, "Printer is printing");
    // The document has to be closed before raw mode can be left, as the refused SetRawMode(false)
    // above shows.
    printer.Abort();
    printer.SetRawMode(false);
    ExpectPrinterError([&] { (void)printer.Canvas().Handle(); }, "Printer is not printing");
}

// The back end against a cupsd of the test's own that stops answering (SIGSTOP): every request and
// every write of a document gives up at the spooler time-out with one clear error, and the device
// works again once the server answers.
class CupsPrinterStoppedServerTest : public ::testing::Test {
protected:
    void SetUp() override { IsolateFromUserDefaults(env); }

    // Runs `work` on a thread of its own: libcups reads the private server's name there first.
    static void OnThreadOfItsOwn(const std::function<void()>& work)
    {
        // An exception that leaves a thread's function ends the whole program. It is kept here and
        // thrown again after join, so the test fails in the usual way; join also makes the shared
        // variable readable without a lock.
        std::exception_ptr failure;
        std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure)
            std::rethrow_exception(failure);
    }

    // kTimedOut contains this number of seconds as text, so the two have to change together.
    static constexpr auto kTimeout = std::chrono::seconds(2);
    static constexpr const char* kTimedOut = "The print server did not answer within 2 seconds";

    // The order of the three members counts: env refers into cupsd, and server is built from env's
    // socket. At the end they go in reverse, so the server setting is dropped before cupsd itself.
    TPrivateTestEnv cupsd;
    const TTestEnv& env = cupsd.Env();
    TScopedCupsServer server{env.CupsSocket()};
};

TEST_F(CupsPrinterStoppedServerTest, WritesAndRequestsGiveUpAtTheTimeoutWithOneClearError)
{
    // An ASSERT that fails in here returns from this function only; the printer is still destroyed
    // on its own thread.
    OnThreadOfItsOwn([this] {
        TCupsPrinter printer;
        printer.SelectPrinter(std::string(kRawQueue));
        printer.SetRawMode(true);
        printer.SetTitle(UniqueTitle("stopped"));
        printer.SetSpoolerTimeout(kTimeout); // from the document's connection on
        printer.BeginDoc();
        const std::string block(256 * 1024, 'x');
        std::size_t written = 0;
        // This write has to succeed while the server still runs, so that the later time-out can
        // come only from the stop.
        ASSERT_TRUE(printer.Write(block.data(), block.size(), written));
        ASSERT_TRUE(WaitUntil([this] { return !cupsd.IncomingDocuments().empty(); })) << "the document is arriving";

        // Mid-document: the socket fills up and the next write would wait for ever.
        cupsd.SignalCupsd(SIGSTOP);
        // The loop offers up to 4096 * 256 KiB = 1 GiB, far more than socket buffers hold, so a
        // write must block and time out before the loop ends.
        ExpectPrinterError([&] {
            for (int k = 0; k < 4096; ++k)
                printer.Write(block.data(), block.size(), written);
        }, kTimedOut);
        printer.Abort(); // without asking the stopped server to cancel
        EXPECT_FALSE(printer.Printing());

        // Every other kind of request, in an order that keeps the selection each one needs.
        ExpectPrinterError([&] { printer.PrinterState(); }, std::string("GetPrinterState failed : ") + kTimedOut);
        // Possible because Abort has closed the raw document. BeginDoc then succeeds against the
        // stopped server, since a canvas document is sent at its end.
        printer.SetRawMode(false);
        printer.BeginDoc();
        ExpectPrinterError([&] { printer.EndDoc(); }, kTimedOut); // the canvas PDF's submission
        // A failed submission still closes the document; otherwise the mode change on the next
        // line would throw.
        EXPECT_FALSE(printer.Printing());
        printer.SetRawMode(true);
        printer.BeginDoc(); // a raw start that gets no answer shows at the first write
        ExpectPrinterError([&] { printer.Write("x", 1, written); }, kTimedOut);
        // The failed write leaves the document open, and selecting a printer is refused while one
        // is.
        printer.Abort();
        ExpectPrinterError([&] { printer.SelectPrinter(std::string(kRawQueue2)); },
                           std::string("OpenPrinter exception : ") + kTimedOut);
        ExpectPrinterError([&] { printer.Refresh(); }, kTimedOut);

        // Answering again (after the requests that gave up), the server takes the next document.
        cupsd.SignalCupsd(SIGCONT);
        // The short limit was there to make the waits end soon; the server, running again, now
        // gets ample time to answer.
        printer.SetSpoolerTimeout(std::chrono::seconds(30));
        // The list is read again and the queue selected again, because the last attempts at both
        // failed.
        printer.Refresh();
        printer.SelectPrinter(std::string(kRawQueue));
        // Raw mode is still on from the second raw document, so this one takes bytes through
        // Write.
        printer.BeginDoc();
        ASSERT_TRUE(printer.Write("after the stop", 14, written));
        const std::uint32_t jobId = printer.EndDoc();
        ASSERT_GT(jobId, 0u);
        // The captured bytes hold this text alone: nothing from the documents given up before may
        // be mixed into the new job.
        EXPECT_EQ(env.WaitForJobCapture(kRawQueue, static_cast<int>(jobId)).Bytes(), "after the stop");
    });
}

} // namespace
} // namespace vlpt
