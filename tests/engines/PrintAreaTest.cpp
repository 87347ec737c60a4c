// The placement rules of the canvas engines on printers of known geometry, and the tokens of image
// file names: every formula's branch, halves rounded to even, custom papers and turned pages.
#include "engines/PrintArea.h"

#include <gtest/gtest.h>

#include <cairo.h>

namespace vlpt {

// gtest prints boxes that differ with this.
std::ostream& operator<<(std::ostream& out, const TPageBox& box)
{
    return out << "{" << box.X << ", " << box.Y << ", " << box.Width << " x " << box.Height << ", turns " << box.QuarterTurns << "}";
}

namespace {

// The test driver's Letter at 300 dpi: printable area from (75, 150), 2400 x 3000 pixels.
TPrintArea DriverLetter()
{
    return {300, 300, 2400, 3000, 75, 150, std::nullopt};
}
// A raw queue's A4 at 72 dpi: the printable area is the sheet.
TPrintArea RawA4()
{
    return {72, 72, 595, 842, 0, 0, std::nullopt};
}
TPrintArea WithCustom(TPrintArea area, double width, double height)
{
    area.CustomPaper.emplace(width, height, TPaperUnit::Inches);
    return area;
}

TPageImageOptions Options(int sizing, int rotation = 0, bool autoRotate = false, bool autoCenter = false)
{
    TPageImageOptions options;
    options.Sizing = sizing;
    options.Rotation = static_cast<std::uint8_t>(rotation);
    options.AutoRotate = autoRotate;
    options.AutoCenter = autoCenter;
    return options;
}

TEST(ImageTokensTest, ValuesAreDigitsWithOneDotRightAfterTheToken)
{
    struct TCase {
        const char* Name;
        std::optional<double> Width, Height, Left, Top;
        char Orientation;
    };
    const TCase cases[] = {
        {"label PW=2 PH=1 PX=0.5.png", 2, 1, 0.5, std::nullopt, 0},
        {"PH=1 PX=3 PY=4.png", std::nullopt, std::nullopt, 3, 4, 0}, // "PH=" only after "PW="
        {"PW=1.2.3.png", 1.2, std::nullopt, std::nullopt, std::nullopt, 0},
        {"PW=.5 PH=2..png", 0.5, 2, std::nullopt, std::nullopt, 0},
        {"pw=2 ph=1 px=1.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}, // case matters
        {"PW=x PH=2.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},      // empty value: absent
        {"PW=. PX=7.png", std::nullopt, std::nullopt, 7, std::nullopt, 0},
        {"PW=3PW=4PH=5.png", 3, 5, std::nullopt, std::nullopt, 0},                             // the first one counts
        {"PX=12abc.bmp", std::nullopt, std::nullopt, 12, std::nullopt, 0},
        {"PO=L.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 'L'},
        {"PO=Portrait.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 'P'},
        {"PO=l.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"name PO=", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"/tmp/pfg0/PW=9 PH=9/photo PW=2.jpg", 2, std::nullopt, std::nullopt, std::nullopt, 0}, // the name only
    };
    for (const TCase& c : cases) {
        const TImageTokens tokens = ReadImageTokens(c.Name);
        EXPECT_EQ(tokens.Width, c.Width) << c.Name;
        EXPECT_EQ(tokens.Height, c.Height) << c.Name;
        EXPECT_EQ(tokens.Left, c.Left) << c.Name;
        EXPECT_EQ(tokens.Top, c.Top) << c.Name;
        EXPECT_EQ(tokens.Orientation, c.Orientation) << c.Name;
    }
}

TEST(PrintAreaTest, NearestRoundsHalvesToEven)
{
    EXPECT_EQ(Nearest(0.5), 0);
    EXPECT_EQ(Nearest(1.5), 2);
    EXPECT_EQ(Nearest(2.5), 2);
    EXPECT_EQ(Nearest(666.5), 666);
    EXPECT_EQ(Nearest(-75.5), -76);
    EXPECT_EQ(Nearest(2119.95), 2120);
}

TEST(PrintAreaTest, PdfPagesFollowBothSizingRules)
{
    struct TCase {
        const char* Name;
        TPrintArea Area;
        double Width, Height; // points
        TPageImageOptions Options;
        TPageBox Box;
    };
    const TCase cases[] = {
        // s = min(2400 / 2479.17, 3000 / 3508.33): the height fills, centred across.
        {"fit A4 on Letter", DriverLetter(), 595, 842, Options(1), {140, 0, 2120, 3000, 0}},
        {"fit ignores auto-center", DriverLetter(), 595, 842, Options(1, 0, false, true), {140, 0, 2120, 3000, 0}},
        // The page's corner on the sheet's: the printable area's offset taken off.
        {"actual size", DriverLetter(), 300, 400, Options(0), {-75, -150, 1250, 1667, 0}},
        {"actual size centred", DriverLetter(), 300, 400, Options(0, 0, false, true), {500, 516, 1250, 1667, 0}},
        // Turned a quarter: sizes swap, fit uses min(Aw / Hd, Ah / Wd).
        {"rotation 1", RawA4(), 300, 500, Options(0, 1), {0, 0, 500, 300, 1}},
        {"rotation 3 fitted", RawA4(), 300, 500, Options(1, 3), {0, 242, 595, 357, 3}},
        {"rotation 2 keeps sizes", RawA4(), 300, 500, Options(0, 2), {0, 0, 300, 500, 2}},
        // Auto-rotate turns landscape pages anticlockwise, leaves the others, and yields to a rotation.
        {"auto-rotate landscape", RawA4(), 842, 595, Options(1, 0, true), {0, 0, 595, 842, 3}},
        {"auto-rotate portrait", RawA4(), 595, 842, Options(1, 0, true), {0, 0, 595, 842, 0}},
        {"auto-rotate square", RawA4(), 300, 300, Options(0, 0, true), {0, 0, 300, 300, 0}},
        {"rotation wins over auto-rotate", RawA4(), 842, 595, Options(0, 2, true), {0, 0, 842, 595, 2}},
        // A custom paper: its area, centred across the printer's page.
        {"custom fit", WithCustom(RawA4(), 4, 4), 144, 288, Options(1), {226, 0, 144, 288, 0}},
        {"custom actual", WithCustom(RawA4(), 4, 4), 144, 288, Options(0), {154, 0, 144, 288, 0}},
        {"custom actual centred", WithCustom(RawA4(), 4, 5), 144, 288, Options(0, 0, false, true), {226, 36, 144, 288, 0}},
        // Resolutions that differ: widths by XDPI, heights by YDPI.
        {"300 x 600 dpi", {300, 600, 2400, 6000, 75, 300, std::nullopt}, 144, 144, Options(1), {0, 600, 2400, 4800, 0}},
        {"custom height by YDPI", WithCustom({300, 600, 2400, 6000, 0, 0, std::nullopt}, 2, 2), 144, 144, Options(1),
         {900, 0, 600, 1200, 0}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.Area.PlacePdfPage(c.Width, c.Height, c.Options), c.Box) << c.Name;
}

TEST(PrintAreaTest, PageSetPagesKeepTheirNaturalSizeOrFit)
{
    struct TCase {
        const char* Name;
        TPrintArea Area;
        double Width, Height; // natural size, device pixels
        TPageImageOptions Options;
        TPageBox Box;
    };
    const TCase cases[] = {
        {"fit", RawA4(), 200, 300, Options(1), {17, 0, 561, 842, 0}},
        {"auto-rotate landscape", RawA4(), 300, 200, Options(1, 0, true), {17, 0, 561, 842, 3}},
        {"auto-rotate portrait", RawA4(), 200, 300, Options(0, 0, true), {0, 0, 200, 300, 0}},
        {"rotation 1 swaps", RawA4(), 300, 200, Options(0, 1), {0, 0, 200, 300, 1}},
        {"rotation 2 keeps", RawA4(), 300, 200, Options(0, 2), {0, 0, 300, 200, 2}},
        // Actual size stays at the printable corner: no sheet offset as for PDF pages.
        {"actual", DriverLetter(), 300, 200, Options(0), {0, 0, 300, 200, 0}},
        {"actual centred", RawA4(), 300, 200, Options(0, 0, false, true), {148, 321, 300, 200, 0}},
        {"custom fit", WithCustom(RawA4(), 4, 4), 100, 200, Options(1), {226, 0, 144, 288, 0}},
        {"custom actual", WithCustom(RawA4(), 4, 4), 100, 200, Options(0), {154, 0, 100, 200, 0}},
        {"custom actual centred", WithCustom(RawA4(), 4, 4), 100, 200, Options(0, 0, false, true), {248, 44, 100, 200, 0}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.Area.PlacePageSetPage(c.Width, c.Height, c.Options), c.Box) << c.Name;
}

TEST(PrintAreaTest, ImagesAreStretchedToTheirTokensOrFittedAtTheTop)
{
    const auto tokens = [](const char* name) { return ReadImageTokens(name); };
    struct TCase {
        const char* Name;
        TPrintArea Area;
        double Width, Height;
        TPageBox Box;
    };
    const TCase cases[] = {
        {"label PW=2 PH=1 PX=0.5.png", RawA4(), 100, 100, {36, 0, 144, 72, 0}},
        {"PW=2 PH=1 PX=0.5 PY=1.png", RawA4(), 100, 100, {36, 72, 144, 72, 0}},
        {"PH=1.png", RawA4(), 200, 100, {0, 0, 595, 298, 0}},
        {"PX=3 PY=3.png", RawA4(), 20, 40, {0, 0, 421, 842, 0}},
        // A width that rounds to no pixel is no size.
        {"PW=0.001 PH=1.png", RawA4(), 100, 100, {0, 0, 595, 595, 0}},
        // A custom paper: the area is its size, centred across; "PX=" adds to that.
        {"fit.png", WithCustom(RawA4(), 4, 4), 100, 200, {154, 0, 144, 288, 0}},
        {"fit PX=1.png", WithCustom(RawA4(), 4, 4), 100, 200, {226, 0, 144, 288, 0}},
        {"box PW=1 PH=1 PX=1 PY=1.png", WithCustom(RawA4(), 4, 4), 100, 200, {226, 72, 72, 72, 0}},
        {"tall PW=1 PH=2.png", {300, 600, 2400, 6000, 0, 0, std::nullopt}, 10, 10, {0, 0, 300, 1200, 0}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.Area.PlaceImage(c.Width, c.Height, tokens(c.Name)), c.Box) << c.Name;
}

TEST(PrintAreaTest, NaturalSizeIsThePixelsAtTheImagesResolution)
{
    const TPrintArea area{300, 600, 2400, 6000, 0, 0, std::nullopt};
    // 11811 dots per metre are 299.9994 dpi.
    EXPECT_EQ(area.NaturalSize(300, 300, 11811, 11811), (std::pair<double, double>{300, 600}));
    // A resolution that reads 0 is 96 dpi.
    EXPECT_EQ(area.NaturalSize(96, 96, 0, 0), (std::pair<double, double>{300, 600}));
    EXPECT_EQ(area.NaturalSize(96, 96, 0, 11811), (std::pair<double, double>{300, 192}));
    // Never less than one pixel, so that fitting has something to scale.
    EXPECT_EQ(RawA4().NaturalSize(1, 1, 1000000, 1000000), (std::pair<double, double>{1, 1}));
}

TEST(PrintAreaTest, MapIntoBoxTurnsTheSourceClockwise)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    struct TCase {
        int Turns;
        std::pair<double, double> Origin;  // where the source's (0, 0) lands
        std::pair<double, double> FarSide; // where its (width, 0) lands
    };
    // A 40 x 20 source into a box at (100, 200); turned boxes are 20 x 40.
    for (const TCase& c : {TCase{0, {100, 200}, {140, 200}}, TCase{1, {120, 200}, {120, 240}}, TCase{2, {140, 220}, {100, 220}},
                           TCase{3, {100, 240}, {100, 200}}}) {
        const bool turned = c.Turns % 2 == 1;
        cairo_save(cr);
        MapIntoBox(cr, {100, 200, turned ? 20.0 : 40.0, turned ? 40.0 : 20.0, c.Turns}, 40, 20);
        double x = 0, y = 0;
        cairo_user_to_device(cr, &x, &y);
        EXPECT_NEAR(x, c.Origin.first, 1e-9) << c.Turns;
        EXPECT_NEAR(y, c.Origin.second, 1e-9) << c.Turns;
        x = 40;
        y = 0;
        cairo_user_to_device(cr, &x, &y);
        EXPECT_NEAR(x, c.FarSide.first, 1e-9) << c.Turns;
        EXPECT_NEAR(y, c.FarSide.second, 1e-9) << c.Turns;
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

} // namespace
} // namespace vlpt
