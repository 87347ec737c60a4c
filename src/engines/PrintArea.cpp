// Placement of pages and images on the printer canvas.
#include "engines/PrintArea.h"

#include "engines/printers/ArboPrinters.h"

#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numbers>

namespace vlpt {

namespace {

// Turns the natural size of a page or image into a box in device pixels, and that box into a cairo
// transform. TPrintArea::Of copies the printer's geometry once and the placement methods compute
// from that copy alone, so a change of printer settings needs a new copy. Image tokens go from
// ReadImageTokens into PlaceImage, while PDF and page set pages are placed by options. MapIntoBox
// takes the finished box and is the one step that touches cairo.
constexpr double kDefaultDpi = 96;

// The token's value in `name`: digits with at most one ".", right after the first occurrence.
std::optional<double> TokenValue(const std::string& name, const char* token)
{
    // Only the first occurrence counts: "PW=x PW=4" has no width. Nothing checks the character
    // before the token.
    const std::size_t found = name.find(token);
    if (found == std::string::npos)
        return std::nullopt;
    const std::size_t begin = found + std::char_traits<char>::length(token);
    std::size_t end = begin;
    bool dot = false;
    bool digit = false;
    // In "PW=4.jpg" the run is "4.", with the extension's dot, and still reads as 4; in
    // "PW=4.5.jpg" the second dot ends it.
    for (; end < name.size(); ++end) {
        const char c = name[end];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!digit)
        return std::nullopt;
    double value = 0;
    // from_chars reads "." as the separator whatever the locale.
    const auto [last, error] = std::from_chars(name.data() + begin, name.data() + end, value);
    // A run of digits too large for a double counts as absent.
    if (error != std::errc() || last != name.data() + end)
        return std::nullopt;
    return value;
}

struct TArea {
    double Width;
    double Height;
};

} // namespace

TImageTokens ReadImageTokens(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    TImageTokens tokens;
    tokens.Width = TokenValue(name, "PW=");
    if (tokens.Width)
        tokens.Height = TokenValue(name, "PH=");
    tokens.Left = TokenValue(name, "PX=");
    tokens.Top = TokenValue(name, "PY=");
    // npos + 3 wraps round to 2, so the length test alone would let a missing token through.
    if (const std::size_t found = name.find("PO="); found != std::string::npos && found + 3 < name.size()) {
        const char orientation = name[found + 3];
        if (orientation == 'L' || orientation == 'P')
            tokens.Orientation = orientation;
    }
    return tokens;
}

// 2.5 gives 2 and 3.5 gives 4, so two boxes half a pixel apart may round differently.
double Nearest(double value)
{
    // The default rounding mode rounds halves to even.
    return std::nearbyint(value);
}

TPrintArea TPrintArea::Of(TPrinter& printer, const std::optional<TCustomPaperSize>& customPaper)
{
    TPrintArea area;
    area.XDpi = printer.XDPI();
    area.YDpi = printer.YDPI();
    area.PageWidth = printer.PageWidth();
    area.PageHeight = printer.PageHeight();
    // With no printers the paper is not asked for and the work corner stays at 0, 0.
    if (!printer.Printers().empty()) {
        const TPaperItem paper = printer.PaperSize().PaperRect();
        area.WorkLeft = paper.WorkRect.Left;
        area.WorkTop = paper.WorkRect.Top;
    }
    area.CustomPaper = customPaper;
    return area;
}

TPageBox TPrintArea::PlacePdfPage(double width, double height, const TPageImageOptions& options) const
{
    TPageBox box;
    box.QuarterTurns = options.Rotation;
    // An explicit rotation wins over auto-rotate. A square page stays upright.
    if (options.AutoRotate && options.Rotation == 0)
        box.QuarterTurns = width > height ? 3 : 0;
    const bool turned = box.QuarterTurns == 1 || box.QuarterTurns == 3;
    // Points are 1/72 inch: 612 points at 600 dpi are 5100 pixels.
    const double wd = XDpi * width / 72.0;
    const double hd = YDpi * height / 72.0;
    const double w0 = turned ? hd : wd;
    const double h0 = turned ? wd : hd;
    // Custom paper replaces the printable area as the space to fill, in unrounded pixels.
    const TArea area = CustomPaper ? TArea{XDpi * CustomPaper->WidthInches(), YDpi * CustomPaper->HeightInches()}
                                   : TArea{static_cast<double>(PageWidth), static_cast<double>(PageHeight)};
    if (options.Sizing == 1) {
        // The smaller ratio lets both sides fit, and it may enlarge. A 5100 x 6600 page in a 4800
        // x 6400 area scales by 0.941 to 4800 x 6212, with Y at 94.
        const double scale = std::min(area.Width / w0, area.Height / h0);
        box.Width = Nearest(w0 * scale);
        box.Height = Nearest(h0 * scale);
        box.Y = Nearest((area.Height - box.Height) * 0.5);
        // Custom paper is placed in the middle of the printable width, so centring on PageWidth
        // also centres on the paper. Y stays within the paper's own height.
        box.X = CustomPaper ? Nearest((PageWidth - box.Width) * 0.5) : Nearest((area.Width - box.Width) * 0.5);
        return box;
    }
    // Sizing other than 1 keeps the actual size. Only this path is shifted by the work corner;
    // fitted pages have returned already.
    box.Width = Nearest(w0);
    box.Height = Nearest(h0);
    box.X = CustomPaper ? Nearest((PageWidth - area.Width) * 0.5) : 0;
    box.Y = 0;
    // The page's corner on the sheet's corner, not on the printable area's.
    box.X -= WorkLeft;
    box.Y -= WorkTop;
    // Centring adds to the offsets above. A page larger than the area gets a negative share: 5100
    // in 4800 moves by -150, overhanging equally on both sides.
    if (options.AutoCenter) {
        box.X += Nearest((area.Width - box.Width) * 0.5);
        box.Y += Nearest((area.Height - box.Height) * 0.5);
    }
    return box;
}

// Follows PlacePdfPage's turning and fitting rules, but the size is already in device pixels, so
// no resolution is applied to it.
TPageBox TPrintArea::PlacePageSetPage(double width, double height, const TPageImageOptions& options) const
{
    TPageBox box;
    bool turned = false;
    if (!options.AutoRotate || options.Rotation != 0) {
        box.QuarterTurns = options.Rotation;
        turned = options.Rotation == 1 || options.Rotation == 3;
    } else if (height < width) {
        box.QuarterTurns = 3;
        turned = true;
    }
    const double w0 = turned ? height : width;
    const double h0 = turned ? width : height;
    const TArea area = CustomPaper ? TArea{XDpi * CustomPaper->WidthInches(), YDpi * CustomPaper->HeightInches()}
                                   : TArea{static_cast<double>(PageWidth), static_cast<double>(PageHeight)};
    if (options.Sizing == 1) {
        const double scale = std::min(area.Width / w0, area.Height / h0);
        box.Width = Nearest(w0 * scale);
        box.Height = Nearest(h0 * scale);
        box.Y = Nearest((area.Height - box.Height) * 0.5);
        box.X = CustomPaper ? Nearest((PageWidth - box.Width) * 0.5) : Nearest((area.Width - box.Width) * 0.5);
        return box;
    }
    // At actual size the box keeps its fractions and is not moved by the work corner, unlike a PDF
    // page's.
    box.Width = w0;
    box.Height = h0;
    box.X = CustomPaper ? Nearest((PageWidth - area.Width) * 0.5) : 0;
    box.Y = 0;
    if (options.AutoCenter) {
        box.X += Nearest((area.Width - box.Width) * 0.5);
        box.Y += Nearest((area.Height - box.Height) * 0.5);
    }
    return box;
}

TPageBox TPrintArea::PlaceImage(double width, double height, const TImageTokens& tokens) const
{
    const double pw = tokens.Width ? Nearest(XDpi * *tokens.Width) : 0;
    const double ph = tokens.Width && tokens.Height ? Nearest(YDpi * *tokens.Height) : 0;
    double px = tokens.Left ? Nearest(XDpi * *tokens.Left) : 0;
    const double py = tokens.Top ? Nearest(YDpi * *tokens.Top) : 0;
    // "PX=" counts from the custom paper's left edge. With PageWidth 5100 and paper 2400 pixels
    // wide, this adds 1350.
    if (CustomPaper)
        px += Nearest((PageWidth - XDpi * CustomPaper->WidthInches()) * 0.5);
    // A missing, zero or sub-pixel size on either side means fitting, so "PW=" without "PH=" does
    // not stretch.
    if (pw < 1 || ph < 1) {
        // Fitted, enlarged as well as reduced, at the area's top; "PY=" plays no part.
        TArea area{static_cast<double>(PageWidth), static_cast<double>(PageHeight)};
        // When fitting, "PX=" still moves the image on custom paper but is dropped without it.
        if (CustomPaper)
            area = {Nearest(XDpi * CustomPaper->WidthInches()), Nearest(YDpi * CustomPaper->HeightInches())};
        else
            px = 0;
        // Width and height must not be 0; NaturalSize gives at least 1 for each.
        const double scale = std::min(area.Width / width, area.Height / height);
        return {px, 0, Nearest(width * scale), Nearest(height * scale), 0};
    }
    // Stretched to exactly the box, whatever the image's proportions.
    return {px, py, pw, ph, 0};
}

std::pair<double, double> TPrintArea::NaturalSize(unsigned pixelWidth, unsigned pixelHeight, unsigned dotsPerMetreX,
                                                  unsigned dotsPerMetreY) const
{
    // 11811 dots per metre are about 300 dpi, so 3000 such pixels become 6000 on a 600 dpi
    // printer.
    const auto dpi = [](unsigned dotsPerMetre) { return dotsPerMetre == 0 ? kDefaultDpi : dotsPerMetre / 100.0 * 2.54; };
    const double width = Nearest(XDpi * static_cast<double>(pixelWidth) / dpi(dotsPerMetreX));
    const double height = Nearest(YDpi * static_cast<double>(pixelHeight) / dpi(dotsPerMetreY));
    // One pixel at 600 dpi on a 72 dpi printer rounds to 0; the minimum keeps it visible and keeps
    // later divisions valid.
    return {std::max(width, 1.0), std::max(height, 1.0)};
}

// Cairo applies the last call to the coordinates first: the source is scaled, then rotated about
// its corner, then moved. Changing the call order misplaces the page. Both source sizes must be
// above 0.
void MapIntoBox(cairo_t* cr, const TPageBox& box, double sourceWidth, double sourceHeight)
{
    constexpr double kQuarter = std::numbers::pi / 2;
    switch (box.QuarterTurns) {
    case 1:
        // The source's top-left corner lands on the box's top-right; its x axis runs down, so the
        // source width is scaled to the box height.
        cairo_translate(cr, box.X + box.Width, box.Y);
        cairo_rotate(cr, kQuarter);
        cairo_scale(cr, box.Height / sourceWidth, box.Width / sourceHeight);
        break;
    case 2:
        cairo_translate(cr, box.X + box.Width, box.Y + box.Height);
        cairo_rotate(cr, 2 * kQuarter);
        cairo_scale(cr, box.Width / sourceWidth, box.Height / sourceHeight);
        break;
    case 3:
        // The source's top-left corner lands on the box's bottom-left and its x axis runs up.
        cairo_translate(cr, box.X, box.Y + box.Height);
        cairo_rotate(cr, -kQuarter);
        cairo_scale(cr, box.Height / sourceWidth, box.Width / sourceHeight);
        break;
    // Any value outside 1 to 3 is drawn upright.
    default:
        cairo_translate(cr, box.X, box.Y);
        cairo_scale(cr, box.Width / sourceWidth, box.Height / sourceHeight);
        break;
    }
}

} // namespace vlpt
