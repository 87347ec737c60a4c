// The image library's bitmaps as canvas images: every pixel layout the library decodes to comes out
// with its colours, its top row on top and its transparency; page sets and files it cannot read.
#include "engines/FreeBitmap.h"

#include "support/TempFolder.h"

#include <FreeImage.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <stdlib.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Writes small pictures with FreeImage into a temporary folder, reads them back through
// TFreeBitmap or TFreeMultiBitmap, and checks what comes out. Colour tests turn the loaded bitmap
// into a canvas image, draw it with cairo on a white surface and read single pixels back, so
// loading, conversion and drawing are tested together. Saving consumes the bitmap passed in, so a
// test keeps only the path. Limits passed to the loaders count pixels, width times height, and
// failures arrive as EImageError with a text the tests compare.
class FreeBitmapTest : public ::testing::Test {
protected:
    // Saves and frees the bitmap; returns the file's path.
    std::string Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& name, int flags = 0)
    {
        const std::string path = (m_folder / name).string();
        EXPECT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), flags)) << name;
        FreeImage_Unload(bitmap);
        return path;
    }

    // The canvas image drawn 1:1 over white; the pixel at (x, y) as 0xRRGGBB.
    static std::uint32_t DrawnPixel(const TCanvasImage& image, int x, int y)
    {
        // RGB24 keeps each pixel in a native 32-bit word whose top byte is unused, hence the mask
        // below. The white paint matters for translucent images, which blend with it.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.Width(), image.Height());
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        image.StretchDraw(cr, {0, 0, static_cast<double>(image.Width()), static_cast<double>(image.Height()), 0});
        // Cairo may hold back drawing, so the surface is flushed before its memory is read
        // directly.
        cairo_surface_flush(surface);
        // The stride is in bytes, so the row offset is added to the byte pointer before the cast
        // to 32-bit pixels.
        const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface)
                                                                  + y * cairo_image_surface_get_stride(surface));
        const std::uint32_t pixel = row[x] & 0xFFFFFF;
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return pixel;
    }

    // Must stay declared before m_folder, whose initialiser calls Path() on it; members are
    // initialised in declaration order.
    test::TTempFolder m_temp{"freebitmap"};
    fs::path m_folder = m_temp.Path();
};

// A 4 x 4 bitmap whose top row is `top` and the others `rest`, in the layout asked for.
FIBITMAP* TwoColours(unsigned bpp, RGBQUAD top, RGBQUAD rest)
{
    // Painted at 32 bits whatever layout is wanted, then converted, so one pixel loop serves all
    // layouts.
    FIBITMAP* rgb = FreeImage_Allocate(4, 4, 32);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 4; ++x) {
            RGBQUAD colour = y == 3 ? top : rest; // the library's last row is the top one
            FreeImage_SetPixelColor(rgb, x, y, &colour);
        }
    if (bpp == 32)
        return rgb;
    FIBITMAP* rgb24 = FreeImage_ConvertTo24Bits(rgb);
    FreeImage_Unload(rgb);
    // Eight bits means a palette of at most 4 entries, enough for two colours. One bit is a
    // threshold at 128, so only black and white come through unchanged.
    FIBITMAP* converted = bpp == 24 ? rgb24
                        : bpp == 16 ? FreeImage_ConvertTo16Bits565(rgb24)
                        : bpp == 8  ? FreeImage_ColorQuantizeEx(rgb24, FIQ_NNQUANT, 4)
                                    : FreeImage_Threshold(rgb24, 128);
    // At 24 bits `converted` is rgb24 itself, and freeing it here would return a dangling pointer.
    if (converted != rgb24)
        FreeImage_Unload(rgb24);
    return converted;
}

TEST_F(FreeBitmapTest, EveryLayoutKeepsItsColoursWithTheTopRowOnTop)
{
    const RGBQUAD red{0, 0, 255, 255};  // blue, green, red, reserved
    const RGBQUAD blue{255, 0, 0, 255};
    const RGBQUAD white{255, 255, 255, 255};
    const RGBQUAD black{0, 0, 0, 255};
    struct TCase {
        unsigned Bpp;
        RGBQUAD Top, Rest;
        std::uint32_t TopPixel, RestPixel;
    };
    // Full-strength primaries survive 16 bits, where red and blue have 5 bits each: 255 becomes
    // 31, the maximum, and expands to 255 again. The 1-bit case takes white and black because its
    // threshold leaves no other colours.
    const TCase cases[] = {
        {32, red, blue, 0xFF0000, 0x0000FF},
        {24, red, blue, 0xFF0000, 0x0000FF},
        {16, red, blue, 0xFF0000, 0x0000FF},
        {8, red, blue, 0xFF0000, 0x0000FF},
        {1, white, black, 0xFFFFFF, 0x000000},
    };
    for (const TCase& c : cases) {
        const std::string path = Save(TwoColours(c.Bpp, c.Top, c.Rest), FIF_BMP, "layout" + std::to_string(c.Bpp) + ".bmp");
        const TCanvasImage image = TFreeBitmap::Load(path, 1000).ToCanvasImage();
        // Stops the test before DrawnPixel would index a row of an image with the wrong size.
        ASSERT_EQ(image.Width(), 4) << c.Bpp;
        // Row 0 must show the top colour and row 3 the other; an image loaded upside down would
        // swap them and fail both checks.
        EXPECT_EQ(DrawnPixel(image, 1, 0), c.TopPixel) << c.Bpp << " bits";
        EXPECT_EQ(DrawnPixel(image, 2, 3), c.RestPixel) << c.Bpp << " bits";
    }
}

TEST_F(FreeBitmapTest, TransparencyShowsThePaperAndSixteenBitChannelsAreRead)
{
    FIBITMAP* half = FreeImage_Allocate(2, 2, 32);
    RGBQUAD translucentRed{0, 0, 255, 128};
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 2; ++x)
            FreeImage_SetPixelColor(half, x, y, &translucentRed);
    const TCanvasImage translucent = TFreeBitmap::Load(Save(half, FIF_PNG, "half.png"), 1000).ToCanvasImage();
    const std::uint32_t pixel = DrawnPixel(translucent, 0, 0);
    // Red over white stays 255, while green is only the paper showing through: 255 * (1 - 128 /
    // 255) = 127. The tolerance of 2 allows for rounding when alpha is multiplied in.
    EXPECT_EQ(pixel >> 16, 0xFFu);
    EXPECT_NEAR(static_cast<int>(pixel >> 8 & 0xFF), 127, 2) << std::hex << pixel;

    FIBITMAP* deep = FreeImage_AllocateT(FIT_RGB16, 2, 2);
    for (unsigned y = 0; y < 2; ++y) {
        // Sixteen-bit channels are written through the scan line, because FreeImage_SetPixelColor
        // handles only standard bitmaps. Full green, 0xFFFF, must come out as 0xFF.
        auto* line = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(deep, static_cast<int>(y)));
        for (unsigned x = 0; x < 2; ++x)
            line[x] = {0, 0xFFFF, 0};
    }
    EXPECT_EQ(DrawnPixel(TFreeBitmap::Load(Save(deep, FIF_PNG, "deep.png"), 1000).ToCanvasImage(), 1, 1), 0x00FF00u);
}

TEST_F(FreeBitmapTest, GrayscaleCopiesHaveNoColour)
{
    const std::string path = Save(TwoColours(24, {0, 0, 255, 255}, {0, 200, 0, 255}), FIF_PNG, "colour.png");
    const TCanvasImage gray = TFreeBitmap::Load(path, 1000).Grayscale().ToCanvasImage();
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{3, 3}}) {
        const std::uint32_t pixel = DrawnPixel(gray, x, y);
        // DrawnPixel has cleared the top byte, so the shift by 16 leaves red alone; grey means red
        // equals green and blue.
        EXPECT_EQ(pixel >> 16, pixel >> 8 & 0xFF) << std::hex << pixel;
        EXPECT_EQ(pixel >> 16, pixel & 0xFF) << std::hex << pixel;
        // Bare paper would also pass the two equality checks, so white is ruled out.
        EXPECT_NE(pixel, 0xFFFFFFu);
    }
}

TEST_F(FreeBitmapTest, AJpegReachesAPdfCanvasAsItsOwnBytes)
{
    const std::string path = Save(TwoColours(24, {0, 0, 255, 255}, {255, 0, 0, 255}), FIF_JPEG, "photo.jpg", JPEG_QUALITYSUPERB);
    std::ifstream in(path, std::ios::binary);
    const std::string jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string pdf;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &pdf, 100, 100);
    cairo_t* cr = cairo_create(surface);
    // The box asks for one quarter turn, so the JPEG bytes must survive a rotated drawing too.
    TFreeBitmap::Load(path, 1000).ToCanvasImage().StretchDraw(cr, {10, 10, 80, 80, 1});
    cairo_destroy(cr);
    // Destroying the surface finishes the PDF; before that, `pdf` may lack part of the output.
    cairo_surface_destroy(surface);
    // The whole file must appear unchanged inside the PDF; decoding and compressing the picture
    // again would give different bytes.
    EXPECT_NE(pdf.find(jpeg), std::string::npos);
    EXPECT_NE(pdf.find("/DCTDecode"), std::string::npos);
}

TEST_F(FreeBitmapTest, SidesAboveTheCanvasLimitAreScaledDown)
{
    FIBITMAP* wide = FreeImage_Allocate(40000, 2, 24);
    // 80000 pixels are far below the limit of 1048576, so only the side length can cause the
    // scaling.
    const TCanvasImage image = TFreeBitmap::Load(Save(wide, FIF_BMP, "wide.bmp"), 1u << 20).ToCanvasImage();
    EXPECT_EQ(image.Width(), 32767);
    // 2 * 32767 / 40000 is about 1.64 and comes out as 1, not rounded up to 2.
    EXPECT_EQ(image.Height(), 1);
}

TEST_F(FreeBitmapTest, FilesTheLibraryCannotReadOrThatAreTooLargeFail)
{
    std::ofstream(m_folder / "text.png") << "not a picture";
    for (const char* name : {"text.png", "missing.png"}) {
        try {
            TFreeBitmap::Load((m_folder / name).string(), 1000);
            ADD_FAILURE() << name;
        } catch (const EImageError& error) {
            EXPECT_STREQ(error.what(), "Could not load image file.") << name;
        }
    }
    const std::string big = Save(FreeImage_Allocate(40, 30, 24), FIF_PNG, "big.png");
    try {
        // The limit is inclusive: 1200 pixels fail against 1199 here and load against 1200 below.
        TFreeBitmap::Load(big, 40 * 30 - 1);
        ADD_FAILURE() << "no limit";
    } catch (const EImageError& error) {
        EXPECT_EQ(error.what(), ImageTooLargeText(40, 30, 40 * 30 - 1));
    }
    EXPECT_EQ(TFreeBitmap::Load(big, 40 * 30).Width(), 40u);
}

TEST_F(FreeBitmapTest, PageSetsOpenOnlyAsTiffGifOrIcon)
{
    const std::string tiff = (m_folder / "three.tif").string();
    FIMULTIBITMAP* set = FreeImage_OpenMultiBitmap(FIF_TIFF, tiff.c_str(), TRUE, FALSE, TRUE, 0);
    for (int page = 0; page < 3; ++page) {
        // Widths of 10, 11 and 12 tell the pages apart, so width 12 at index 2 proves that indexes
        // start at 0.
        FIBITMAP* bitmap = FreeImage_Allocate(10 + page, 10, 24);
        FreeImage_AppendPage(set, bitmap);
        FreeImage_Unload(bitmap);
    }
    // Closing writes the collected pages to disk, so it has to succeed before the file is opened
    // for reading.
    ASSERT_TRUE(FreeImage_CloseMultiBitmap(set, 0));

    TFreeMultiBitmap pages(tiff);
    EXPECT_EQ(pages.PageCount(), 3);
    EXPECT_EQ(pages.LockPage(2, 1000)->Bitmap().Width(), 12u);
    // The nearest indexes on either side of the valid range 0 to 2.
    for (const int index : {-1, 3}) {
        try {
            pages.LockPage(index, 1000);
            ADD_FAILURE() << index;
        } catch (const EImageError& error) {
            EXPECT_STREQ(error.what(), TFreeMultiBitmap::kLoadFailed);
        }
    }
    try {
        pages.LockPage(0, 99);
        ADD_FAILURE() << "no limit";
    } catch (const EImageError& error) {
        EXPECT_EQ(error.what(), ImageTooLargeText(10, 10, 99));
    }

    const std::string png = Save(FreeImage_Allocate(4, 4, 24), FIF_PNG, "one.png");
    // Only the first bytes of a TIFF signature, so the name and beginning fit but no page can be
    // read. The PNG beside it is a valid picture of a kind not accepted as a page set.
    std::ofstream(m_folder / "fake.tif") << "II*";
    for (const std::string& path : {png, (m_folder / "fake.tif").string(), (m_folder / "missing.tif").string()}) {
        try {
            TFreeMultiBitmap refused(path);
            ADD_FAILURE() << path;
        } catch (const EImageError& error) {
            EXPECT_STREQ(error.what(), TFreeMultiBitmap::kLoadFailed) << path;
        }
    }
}

} // namespace
} // namespace vlpt
