// Images and page sets printed through the print job path into the private cupsd, the PDF that
// reaches the queue read back with poppler's tools: placement tokens in file names, fitting,
// images at full resolution with JPEGs embedded as they are, page sets with their pages, turns,
// grayscale and sizes, and files that cannot be read.
#include "CanvasFixtures.h"
#include "CanvasJobFixture.h"

#include "engines/FreeBitmap.h"

namespace vlpt::test {
namespace {

using nlohmann::json;

constexpr double kEdge = 1.0;
constexpr int kDpi = 150;

void ExpectBox(const TRectPt& actual, const TRectPt& expected, const std::string& what)
{
    EXPECT_NEAR(actual.Left, expected.Left, kEdge) << what << ": " << actual << " expected " << expected;
    EXPECT_NEAR(actual.Top, expected.Top, kEdge) << what << ": " << actual << " expected " << expected;
    EXPECT_NEAR(actual.Right, expected.Right, kEdge) << what << ": " << actual << " expected " << expected;
    EXPECT_NEAR(actual.Bottom, expected.Bottom, kEdge) << what << ": " << actual << " expected " << expected;
}

std::string Png(FIBITMAP* bitmap)
{
    return ImageBytes(bitmap, FIF_PNG);
}

// A photo-like picture: smooth colour gradients, as a camera's JPEG.
FIBITMAP* Photo(unsigned width, unsigned height)
{
    FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24);
    for (unsigned y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x) {
            line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(x * 255 / width);
            line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(y * 255 / height);
            line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(128 + (x + y) % 64);
        }
    }
    return bitmap;
}

using FileImageTest = CanvasJobTest;

// ---- single images: the raw queue's Letter sheet at 72 dpi, its printable area the whole sheet

TEST_F(FileImageTest, TokensInTheFileNamePlaceOrFitTheImage)
{
    struct TCase {
        const char* Name;
        unsigned Width, Height; // pixels at 72 dpi
        std::pair<double, double> Sheet;
        TRectPt Box;
    };
    const TCase cases[] = {
        // Stretched to 2 x 1 inches, half an inch from the left, at the top.
        {"label PW=2 PH=1 PX=0.5.png", 100, 100, {612, 792}, {36, 0, 180, 72}},
        // "PH=" alone is not a size: fitted, enlarged to the sheet's width.
        {"photo PH=1.png", 200, 100, {612, 792}, {0, 0, 612, 306}},
        // The second "." ends the value: 1.2 inches, nearest(86.4) points.
        {"sized PW=1.2.3 PH=1.png", 50, 50, {612, 792}, {0, 0, 86, 72}},
        // Fitted: a small image grows until it meets the height, at the top-left corner; "PX=" and
        // "PY=" play no part then.
        {"small PX=1 PY=2.png", 20, 40, {612, 792}, {0, 0, 396, 792}},
        // Landscape: the sheet turns before the image is placed.
        {"wide PO=L PW=3 PH=2.png", 30, 20, {792, 612}, {0, 0, 216, 144}},
    };
    for (const TCase& c : cases) {
        const TPrinted printed = Print(c.Name, Png(MarkedBitmap(c.Width, c.Height, kDarkBlue, kRed)), {{"file_type", 0}},
                                       Queue(kPdfQueue, "Letter"));
        ASSERT_TRUE(printed.Error.empty()) << c.Name << ": " << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        ASSERT_EQ(out.Pages(), 1) << c.Name;
        const auto [width, height] = out.PageSize(1);
        EXPECT_NEAR(width, c.Sheet.first, 0.5) << c.Name;
        EXPECT_NEAR(height, c.Sheet.second, 0.5) << c.Name;
        const TRaster raster = out.Raster(1, kDpi);
        ExpectBox(raster.Bounds(Inked), c.Box, c.Name);
        const TRectPt& b = c.Box;
        ExpectBox(raster.Bounds(Red), {b.Left, b.Top, b.Left + b.Width() / 5, b.Top + b.Height() / 5}, std::string(c.Name) + " marker");
    }
}

TEST_F(FileImageTest, AJpegIsEmbeddedAsItIsAtFullResolution)
{
    const std::string jpeg = ImageBytes(Photo(1200, 800), FIF_JPEG, JPEG_QUALITYGOOD);
    const TPrinted printed = Print("photo.jpg", jpeg, {{"file_type", 0}}, Queue(kPdfQueue, "Letter"));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    const std::string captured = Captured(kPdfQueue, printed.JobId);
    EXPECT_LT(captured.size(), jpeg.size() * 3 / 2) << "the job is not the picture encoded anew";
    EXPECT_NE(captured.find(jpeg.substr(0, 4096)), std::string::npos) << "the JPEG's own bytes are in the document";
    const TPrintedPdf out(captured);
    const auto images = out.Images();
    ASSERT_EQ(images.size(), 1u);
    // page num type width height color comp bpc enc ...
    EXPECT_EQ(images[0][3], "1200");
    EXPECT_EQ(images[0][4], "800");
    EXPECT_EQ(images[0][8], "jpeg");
    const TRaster raster = out.Raster(1, 50);
    EXPECT_GT(raster.ColouredPixels(), 10000u) << "single images print in colour";
    ExpectBox(raster.Bounds(Inked), {0, 0, 612, 408}, "fitted photo");
}

TEST_F(FileImageTest, OtherImagesAreDrawnFromTheirPixelsAtFullResolution)
{
    const TPrinted printed = Print("picture.png", Png(Photo(1200, 800)), {}, Queue(kPdfQueue, "Letter"));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error << " (a name the image library reads picks the image engine)";
    const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
    const auto images = out.Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0][3], "1200");
    EXPECT_EQ(images[0][4], "800");
    EXPECT_NE(images[0][8], "jpeg");
}

TEST_F(FileImageTest, AnImageThatCannotBeDecodedFailsTheFile)
{
    EXPECT_EQ(Print("broken.png", "these bytes are no picture", {{"file_type", 0}}, Queue(kPdfQueue, "Letter")).Error,
              "Job cancelled: Could not load image file.");
    EXPECT_EQ(Print("empty.jpg", "", {{"file_type", 0}}, Queue(kPdfQueue, "Letter")).Error, "Job cancelled: Could not load image file.");
}

TEST_F(FileImageTest, AnImageAboveThePixelLimitFailsBeforeAnythingIsPrinted)
{
    TFixtureFolder folder;
    std::ofstream(folder / "big.png", std::ios::binary) << Png(MarkedBitmap(400, 300, kDarkBlue, kRed));
    std::string failure;
    bool printing = true;
    m_main.RunSync([&] {
        TJobFileImageInfo info;
        info.SetFileName("big.png");
        TFileImage engine((folder / "big.png").string(), Printer(), info, 400 * 300 - 1);
        try {
            engine.PrintAll();
        } catch (const EImageError& error) {
            failure = error.what();
        }
        printing = Printer().Printing();
    });
    EXPECT_EQ(failure, ImageTooLargeText(400, 300, 400 * 300 - 1));
    EXPECT_FALSE(printing);
}

// ---- page sets

TEST_F(FileImageTest, EveryPageOfATiffGifOrIconFileIsASheet)
{
    const TRgb colours[] = {{200, 0, 0}, {0, 160, 0}, {0, 0, 200}};
    for (const FREE_IMAGE_FORMAT format : {FIF_TIFF, FIF_GIF, FIF_ICO}) {
        std::vector<FIBITMAP*> pages;
        for (unsigned k = 0; k < 3; ++k) {
            const unsigned side = format == FIF_ICO ? 16 * (k + 1) : 100 + 50 * k;
            pages.push_back(MarkedBitmap(side, side, colours[k], colours[k]));
        }
        const std::string name = std::string("pages.") + FreeImage_GetFormatFromFIF(format);
        const TPrinted printed = Print(name, PageSetBytes(pages, format), {{"file_type", 8}, {"sizing", 1}}, Queue(kPdfQueue, "Letter"));
        ASSERT_TRUE(printed.Error.empty()) << name << ": " << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        ASSERT_EQ(out.Pages(), 3) << name;
        for (int page = 1; page <= 3; ++page) {
            const TRaster raster = out.Raster(page, kDpi);
            const unsigned char* centre = raster.Pixel(raster.Width() / 2, raster.Height() / 2);
            const TRgb& colour = colours[page - 1];
            EXPECT_NEAR(centre[0], colour.Red, 12) << name << " page " << page;
            EXPECT_NEAR(centre[1], colour.Green, 12) << name << " page " << page;
            EXPECT_NEAR(centre[2], colour.Blue, 12) << name << " page " << page;
            // Fitted and centred on the Letter sheet: the width fills it.
            ExpectBox(raster.Bounds(Inked), {0, 90, 612, 702}, name + " page " + std::to_string(page));
        }
    }
}

TEST_F(FileImageTest, PageSetPagesAreTurnedSizedAndCentredByTheirOptions)
{
    // Landscape 300 x 200 and portrait 200 x 300 pixels at 72 dpi, on an A4 sheet.
    const auto pages = [] {
        return PageSetBytes({MarkedBitmap(300, 200, kDarkBlue, kRed), MarkedBitmap(200, 300, kDarkBlue, kRed)}, FIF_TIFF);
    };
    struct TCase {
        const char* Name;
        json Options;
        TRectPt Box[2];
        TRectPt Marker[2];
    };
    // Fitted, a 200 x 300 outline scales by 842 / 300 to 561 x 842, 17 from the left.
    const double s = 842.0 / 300;
    const TCase cases[] = {
        {"auto-rotate", {{"auto_rotate", true}, {"sizing", 1}},
         {{17, 0, 578, 842}, {17, 0, 578, 842}},
         {{17, 842 - 60 * s, 17 + 40 * s, 842}, {17, 0, 17 + 40 * s, 60 * s}}},
        {"upside down", {{"rotation", 2}, {"sizing", 0}},
         {{0, 0, 300, 200}, {0, 0, 200, 300}},
         {{240, 160, 300, 200}, {160, 240, 200, 300}}},
        {"actual size centred", {{"sizing", 0}, {"auto_center", true}},
         {{148, 321, 448, 521}, {198, 271, 398, 571}},
         {{148, 321, 208, 361}, {198, 271, 238, 331}}},
    };
    for (const TCase& c : cases) {
        json descriptor = c.Options;
        descriptor["file_type"] = 8;
        const TPrinted printed = Print("two.tif", pages(), descriptor, Queue(kPdfQueue, "A4"));
        ASSERT_TRUE(printed.Error.empty()) << c.Name << ": " << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        ASSERT_EQ(out.Pages(), 2) << c.Name;
        for (int page = 0; page < 2; ++page) {
            const TRaster raster = out.Raster(page + 1, kDpi);
            const std::string what = std::string(c.Name) + " page " + std::to_string(page + 1);
            ExpectBox(raster.Bounds(Inked), c.Box[page], what);
            ExpectBox(raster.Bounds(Red), c.Marker[page], what + " marker");
        }
    }
}

TEST_F(FileImageTest, APageWithoutResolutionIsTakenAt96Dpi)
{
    // 192 x 96 pixels at 96 dpi are 2 x 1 inches: 144 x 72 points, centred on the Letter sheet.
    const std::string tiff = PageSetBytes({MarkedBitmap(192, 96, kDarkBlue, kRed, 0)}, FIF_TIFF);
    const TPrinted printed = Print("nodpi.tif", tiff, {{"file_type", 8}, {"auto_center", true}}, Queue(kPdfQueue, "Letter"));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    ExpectBox(TPrintedPdf(Captured(kPdfQueue, printed.JobId)).Raster(1, kDpi).Bounds(Inked), {234, 360, 378, 432}, "page");
}

TEST_F(FileImageTest, GrayscaleTurnsPageSetPagesGrey)
{
    const auto colourful = [] { return PageSetBytes({Photo(300, 200)}, FIF_TIFF); };
    for (const bool grayscale : {false, true}) {
        const TPrinted printed = Print("photo.tif", colourful(), {{"file_type", 8}, {"grayscale", grayscale}, {"sizing", 1}},
                                       Queue(kPdfQueue, "Letter"));
        ASSERT_TRUE(printed.Error.empty()) << printed.Error;
        const TRaster raster = TPrintedPdf(Captured(kPdfQueue, printed.JobId)).Raster(1, 50);
        if (grayscale)
            EXPECT_EQ(raster.ColouredPixels(), 0u);
        else
            EXPECT_GT(raster.ColouredPixels(), 10000u);
    }
}

TEST_F(FileImageTest, FilesThatAreNoPageSetFailToLoad)
{
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"picture.png", Png(MarkedBitmap(50, 50, kDarkBlue, kRed))},
                                      {"scan.tif", "II*\0 not really a TIFF"},
                                      {"scan.tif", ""}}) {
        EXPECT_EQ(Print(name, bytes, {{"file_type", 8}}, Queue(kPdfQueue, "Letter")).Error, "Job cancelled: Could not load TIF file.") << name;
    }
}

} // namespace
} // namespace vlpt::test
