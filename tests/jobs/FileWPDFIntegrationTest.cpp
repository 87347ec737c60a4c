// PDF files printed through the print job path into the private cupsd, the PDF that reaches the
// queue read back with poppler's tools: pages and their order, placement by both sizing rules,
// rotations, grayscale, annotations, passwords and broken files, manual duplex.
#include "CanvasFixtures.h"
#include "CanvasJobFixture.h"

#include "engines/CupsTestSupport.h"
#include "support/TestAuthority.h"


#include <algorithm>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tolerance of a box edge in points: two pixels of the 150 dpi rendering.
constexpr double kEdge = 1.0;
constexpr int kDpi = 150;

void ExpectBox(const TRectPt& actual, const TRectPt& expected, const std::string& what)
{
    EXPECT_NEAR(actual.Left, expected.Left, kEdge) << what << ": " << actual << " expected " << expected;
    EXPECT_NEAR(actual.Top, expected.Top, kEdge) << what << ": " << actual << " expected " << expected;
    EXPECT_NEAR(actual.Right, expected.Right, kEdge) << what << ": " << actual << " expected " << expected;
    EXPECT_NEAR(actual.Bottom, expected.Bottom, kEdge) << what << ": " << actual << " expected " << expected;
}

// The test driver's PPD with another resolution as its default.
std::string PpdWithResolution(const fs::path& folder, const std::string& resolution)
{
    std::ifstream in(kTestPpd);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string from = "*DefaultResolution: 300dpi";
    text.replace(text.find(from), from.size(), "*DefaultResolution: " + resolution);
    const std::string option = "*Resolution 600dpi/600 DPI:";
    text.insert(text.find(option), "*Resolution " + resolution + "/" + resolution + ": \"\"\n");
    const fs::path path = folder / "resolution.ppd";
    std::ofstream(path) << text;
    return path.string();
}

class FileWPDFTest : public CanvasJobTest {
protected:
    // Base64 of a CMS message of `password` for this connection's session certificate.
    std::string EncryptedPassword(const std::string& password)
    {
        if (m_sessionCertificate.empty()) {
            // Asked once: a request id stays used on its connection.
            m_client->SendText(R"({"id":"cert","type":"session_certificate"})");
            const TJson reply = TJson::parse(m_client->ReadText());
            m_client->ReadText(); // the end
            m_sessionCertificate = reply.at("data").at("result").at("certificate").get<std::string>();
        }
        return EncryptForCertificate(m_sessionCertificate, password);
    }

    std::string m_sessionCertificate;
};

// ---- pages and their order

TEST_F(FileWPDFTest, RangesAndReverseChooseThePagesAndTheirOrder)
{
    const std::string pdf = MarkedPdf(std::vector<TPdfPage>(5));
    struct TCase {
        const char* Range;
        bool Reverse;
        std::vector<int> Pages;
    };
    const TCase cases[] = {
        {"", false, {1, 2, 3, 4, 5}},
        {"", true, {5, 4, 3, 2, 1}},
        {"2-4", false, {2, 3, 4}},
        {"1,3-4", true, {4, 3, 1}},
        {" 5 , 1 - 2 ", false, {5, 1, 2}},
    };
    for (const TCase& c : cases) {
        const TPrinted printed = Print("five.pdf", pdf, {{"file_type", 5}, {"range", c.Range}, {"reverse", c.Reverse}}, Queue(kPdfQueue));
        ASSERT_TRUE(printed.Error.empty()) << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        ASSERT_EQ(out.Pages(), static_cast<int>(c.Pages.size())) << "range '" << c.Range << "'";
        for (std::size_t k = 0; k < c.Pages.size(); ++k)
            EXPECT_NE(out.Text(static_cast<int>(k) + 1).find("Page " + std::to_string(c.Pages[k])), std::string::npos)
                << "range '" << c.Range << "' page " << k + 1 << ": " << out.Text(static_cast<int>(k) + 1);
    }
    EXPECT_EQ(Print("five.pdf", pdf, {{"file_type", 5}, {"range", "4-6"}}, Queue(kPdfQueue)).Error,
              "Job cancelled: five.pdf: Invalid Page Range");
}

// ---- placement

struct TPlacementCase {
    const char* Name;
    std::vector<TPdfPage> Pages;
    json Options;
    const char* Paper;  // the target's "paper"
    bool DriverQueue;   // the test driver: margins of 18 and 36 points, 300 dpi
    std::pair<double, double> Sheet;
    TRectPt Page;       // the drawn page on the sheet, in points
    TRectPt Marker;     // its red corner
};

TEST_F(FileWPDFTest, PagesArePlacedTurnedAndSizedByTheRules)
{
    const TTestQueue driver(m_env, "pdfplace", {.Ppd = kTestPpd});
    RefreshPrinters();
    // Letter printable area at 300 dpi: from (75, 150) px, 2400 x 3000 px.
    const TPlacementCase cases[] = {
        // A4 fitted: s = min(2400 / 2479.17, 3000 / 3508.33); 2120 x 3000 px centred across.
        {"fit A4 into Letter", {{595, 842}}, {{"sizing", 1}}, "Letter", true, {612, 792},
         {51.6, 36, 560.4, 756}, {51.6, 36, 51.6 + 508.8 / 5, 36 + 144}},
        // Actual size: the page's corner on the sheet's corner (offsets -75, -150 px).
        {"actual size at the corner", {{300, 400}}, {{"sizing", 0}}, "Letter", true, {612, 792},
         {0, 0, 300, 400.08}, {0, 0, 60, 80}},
        // Centred: x = -75 + 575, y = -150 + nearest(666.5) = 516.
        {"actual size centred", {{300, 400}}, {{"sizing", 0}, {"auto_center", true}}, "Letter", true, {612, 792},
         {138, 159.84, 438, 559.92}, {138, 159.84, 198, 239.84}},
        // A quarter turn clockwise swaps the sizes: 500 x 300; the top-left corner goes top-right.
        {"rotation 1", {{300, 500}}, {{"rotation", 1}}, "A4", false, {595, 842}, {0, 0, 500, 300}, {400, 0, 500, 60}},
        {"rotation 3", {{300, 500}}, {{"rotation", 3}}, "A4", false, {595, 842}, {0, 0, 500, 300}, {0, 240, 100, 300}},
        {"rotation 2", {{300, 500}}, {{"rotation", 2}}, "A4", false, {595, 842}, {0, 0, 300, 500}, {240, 400, 300, 500}},
        // Turned and fitted: s = min(595 / 500, 842 / 300); y = nearest(242.5) = 242.
        {"rotation 1 fitted", {{300, 500}}, {{"rotation", 1}, {"sizing", 1}}, "A4", false, {595, 842},
         {0, 242, 595, 599}, {476, 242, 595, 313.4}},
        // A custom paper is no paper of the device, which keeps the A4 of the case before; its area
        // is centred across that sheet: x = nearest((595 - 144) / 2) = 226.
        {"custom paper", {{144, 288}}, {{"sizing", 1}}, "Custom.4x4in", false, {595, 842},
         {226, 0, 370, 288}, {226, 0, 254.8, 57.6}},
    };
    for (const TPlacementCase& c : cases) {
        json descriptor = c.Options;
        descriptor["file_type"] = 5;
        const std::string queue = c.DriverQueue ? driver.Name() : std::string(kPdfQueue);
        const TPrinted printed = Print("placed.pdf", MarkedPdf(c.Pages), descriptor, Queue(queue, c.Paper));
        ASSERT_TRUE(printed.Error.empty()) << c.Name << ": " << printed.Error;
        const TPrintedPdf out(Captured(queue, printed.JobId));
        ASSERT_EQ(out.Pages(), 1) << c.Name;
        const auto [width, height] = out.PageSize(1);
        EXPECT_NEAR(width, c.Sheet.first, 0.5) << c.Name;
        EXPECT_NEAR(height, c.Sheet.second, 0.5) << c.Name;
        const TRaster raster = out.Raster(1, kDpi);
        ExpectBox(raster.Bounds(Inked), c.Page, c.Name);
        ExpectBox(raster.Bounds(Red), c.Marker, std::string(c.Name) + " marker");
    }
}

TEST_F(FileWPDFTest, AutoRotateTurnsLandscapePagesAloneAnticlockwise)
{
    const TPrinted printed = Print("mixed.pdf", MarkedPdf({{842, 595}, {595, 842}, {842, 595}}),
                                   {{"file_type", 5}, {"auto_rotate", true}, {"sizing", 1}}, Queue(kPdfQueue, "A4"));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
    ASSERT_EQ(out.Pages(), 3);
    // Landscape pages fill the A4 sheet turned: their top-left marker comes to the bottom-left.
    const TRectPt turned{0, 842 - 168.4, 119, 842};
    const TRectPt upright{0, 0, 119, 168.4};
    for (int page = 1; page <= 3; ++page) {
        const TRaster raster = out.Raster(page, kDpi);
        ExpectBox(raster.Bounds(Inked), {0, 0, 595, 842}, "page " + std::to_string(page));
        ExpectBox(raster.Bounds(Red), page == 2 ? upright : turned, "marker of page " + std::to_string(page));
    }
}

TEST_F(FileWPDFTest, DifferingResolutionsUseTheVerticalOneForHeights)
{
    TFixtureFolder folder;
    const TTestQueue driver(m_env, "pdfxy", {.Ppd = PpdWithResolution(folder / "", "300x600dpi")});
    RefreshPrinters();
    // Letter at 300 x 600 dpi: printable area from (75, 300) px, 2400 x 6000 px. A 2-inch square
    // page is 600 x 1200 px: fitted by 4 it is 2400 x 4800 px, 600 px down.
    struct TCase {
        int Sizing;
        TRectPt Page;
    };
    for (const TCase& c : {TCase{1, {18, 108, 594, 684}}, TCase{0, {0, 0, 144, 144}}}) {
        const TPrinted printed = Print("square.pdf", MarkedPdf({{144, 144}}), {{"file_type", 5}, {"sizing", c.Sizing}},
                                       Queue(driver.Name(), "Letter"));
        ASSERT_TRUE(printed.Error.empty()) << printed.Error;
        const TPrintedPdf out(Captured(driver.Name(), printed.JobId));
        ExpectBox(out.Raster(1, kDpi).Bounds(Inked), c.Page, "sizing " + std::to_string(c.Sizing));
    }
}

// ---- what the options change

TEST_F(FileWPDFTest, GrayscaleLeavesNoColourKeepsTextAndPlacement)
{
    const std::string pdf = ColourfulPdf();
    TRectPt colourBounds;
    for (const bool grayscale : {false, true}) {
        const TPrinted printed = Print("colour.pdf", pdf, {{"file_type", 5}, {"grayscale", grayscale}, {"sizing", 1}},
                                       Queue(kPdfQueue, "A4"));
        ASSERT_TRUE(printed.Error.empty()) << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        const TRaster raster = out.Raster(1, 100);
        if (grayscale)
            EXPECT_EQ(raster.ColouredPixels(), 0u) << "every pixel has R = G = B";
        else
            EXPECT_GT(raster.ColouredPixels(), 10000u) << "colour printing keeps the colours";
        EXPECT_NE(out.Text().find("Grayscale keeps text as text"), std::string::npos) << out.Text();
        const TRectPt bounds = raster.Bounds(Inked);
        if (!grayscale)
            colourBounds = bounds;
        else
            ExpectBox(bounds, colourBounds, "grayscale placement");
    }
}

TEST_F(FileWPDFTest, AnnotationsAppearOnlyWhenAsked)
{
    std::string withAnnotations;
    std::string without;
    for (const bool annotations : {true, false}) {
        const TPrinted printed = Print("annotated.pdf", AnnotatedPdf(), {{"file_type", 5}, {"annotations", annotations}},
                                       Queue(kPdfQueue, "A4"));
        ASSERT_TRUE(printed.Error.empty()) << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        const TRaster raster = out.Raster(1, 72);
        ExpectBox(raster.Bounds(Blue), {20, 180, 120, 280}, "page content");
        if (annotations)
            ExpectBox(raster.Bounds(Red), {150, 50, 250, 150}, "annotation");
        else
            EXPECT_EQ(raster.Bounds(Red).Width(), 0) << "no annotation";
        (annotations ? withAnnotations : without) = raster.Rgb();
    }
    // Nothing else differs: outside the annotation's square the pages are the same.
    ASSERT_EQ(withAnnotations.size(), without.size());
    const int width = 595;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < without.size(); i += 3) {
        const int x = static_cast<int>(i / 3 % width);
        const int y = static_cast<int>(i / 3 / width);
        const bool inAnnotation = x >= 149 && x <= 251 && y >= 49 && y <= 151;
        if (!inAnnotation && withAnnotations.compare(i, 3, without, i, 3) != 0)
            ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

// ---- passwords and broken files

TEST_F(FileWPDFTest, PasswordsAreDecryptedForTheDocumentAndWrongOnesFail)
{
    const std::string encrypted = EncryptedPdf(MarkedPdf({{300, 300}}), "user secret", "owner secret");
    struct TCase {
        const char* Password; // null: no "password" member
        const char* Error;    // null: printed
    };
    const TCase cases[] = {
        {"user secret", nullptr},
        {"owner secret", nullptr},
        {"not the password", "Job cancelled: Password required or invalid password"},
        {nullptr, "Job cancelled: Password required or invalid password"},
    };
    for (const TCase& c : cases) {
        json descriptor{{"file_type", 5}};
        if (c.Password)
            descriptor["password"] = EncryptedPassword(c.Password);
        const TPrinted printed = Print("locked.pdf", encrypted, descriptor, Queue(kPdfQueue));
        if (c.Error) {
            EXPECT_EQ(printed.Error, c.Error);
            continue;
        }
        ASSERT_TRUE(printed.Error.empty()) << printed.Error;
        EXPECT_NE(TPrintedPdf(Captured(kPdfQueue, printed.JobId)).Text().find("Page 1"), std::string::npos);
    }
}

TEST_F(FileWPDFTest, FilesThatAreNotPdfsFailWithTheFormatText)
{
    const std::string pdf = MarkedPdf({{300, 300}, {300, 300}});
    for (const std::string& bytes : {std::string("this is not a PDF document"), pdf.substr(0, pdf.size() / 3), std::string()}) {
        EXPECT_EQ(Print("broken.pdf", bytes, {{"file_type", 5}}, Queue(kPdfQueue)).Error,
                  "Job cancelled: File is not a PDF document or is corrupted");
    }
}

// ---- the engine's document

TEST_F(FileWPDFTest, AFailureMidwayStillEndsTheDocumentAndAnEmptyListPrintsNothing)
{
    const TTestQueue queue(m_env, "pdfend");
    RefreshPrinters();
    TFixtureFolder folder;
    std::ofstream(folder / "two.pdf", std::ios::binary) << MarkedPdf({{300, 300}, {300, 300}});
    std::string failure;
    std::uint32_t empty = 1;
    bool printingAfter = true;
    m_main.RunSync([&] {
        TPrinter& printer = Printer();
        printer.SelectPrinter(queue.Name());
        printer.SetTitle("two.pdf");
        TJobFilePDFInfo info;
        info.SetFileName("two.pdf");
        TFileWPDF engine((folder / "two.pdf").string(), printer, info);
        try {
            engine.PrintPages({"2", "7"});
        } catch (const EPdfError& error) {
            failure = error.what();
        }
        printingAfter = printer.Printing();
        empty = engine.PrintPages({});
        printingAfter = printingAfter || printer.Printing();
    });
    EXPECT_EQ(failure, TFileWPDF::kPageError);
    EXPECT_FALSE(printingAfter) << "the printer is not left printing";
    EXPECT_EQ(empty, 0u);
    // The page drawn before the failure was printed, with the sheet begun for the next one; the
    // empty list made no job.
    const std::vector<int> jobs = m_env.JobIds(queue.Name());
    ASSERT_EQ(jobs.size(), 1u);
    const TPrintedPdf out(m_env.WaitForJobCapture(queue.Name(), jobs.front()).Bytes());
    EXPECT_EQ(out.Pages(), 2);
    EXPECT_NE(out.Text(1).find("Page 2"), std::string::npos);
    EXPECT_EQ(out.Raster(2, 36).Bounds(Inked).Width(), 0) << "nothing on the sheet of the page that failed";
}

TEST_F(FileWPDFTest, ManualDuplexPrintsTwoJobsWithThePromptBetween)
{
    const TTestQueue queue(m_env, "pdfduplex");
    RefreshPrinters();
    const TPrinted printed = Print("five.pdf", MarkedPdf(std::vector<TPdfPage>(5)),
                                   {{"file_type", 5}, {"manual_duplex", true}, {"duplex_message", "Turn the sheets over"}},
                                   Queue(queue.Name()));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    std::vector<int> jobs = m_env.JobIds(queue.Name());
    std::sort(jobs.begin(), jobs.end());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(jobs.back()), printed.JobId) << "the second pass's job is the one followed";
    const std::vector<std::vector<int>> expected{{4, 2}, {1, 3, 5}};
    for (std::size_t pass = 0; pass < 2; ++pass) {
        const TPrintedPdf out(m_env.WaitForJobCapture(queue.Name(), jobs[pass]).Bytes());
        ASSERT_EQ(out.Pages(), static_cast<int>(expected[pass].size()));
        for (std::size_t k = 0; k < expected[pass].size(); ++k)
            EXPECT_NE(out.Text(static_cast<int>(k) + 1).find("Page " + std::to_string(expected[pass][k])), std::string::npos)
                << "pass " << pass + 1 << " page " << k + 1;
    }
    const auto shown = m_boxes.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().Text, "Turn the sheets over");

    // One page: the first pass is empty and prints nothing; the prompt still comes.
    const TPrinted single = Print("five.pdf", MarkedPdf(std::vector<TPdfPage>(5)),
                                  {{"file_type", 5}, {"manual_duplex", true}, {"range", "3"}}, Queue(queue.Name()));
    ASSERT_TRUE(single.Error.empty()) << single.Error;
    EXPECT_EQ(m_env.JobIds(queue.Name()).size(), 3u);
    EXPECT_EQ(m_boxes.Shown().size(), 2u);
    EXPECT_NE(TPrintedPdf(Captured(queue.Name(), single.JobId)).Text().find("Page 3"), std::string::npos);
}

} // namespace
} // namespace vlpt::test
