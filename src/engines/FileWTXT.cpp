// Plain text printing on pango: wrapped at 96 dots per inch and scaled to the printer, drawn on
// the printer canvas in points so that differing horizontal and vertical resolutions keep the
// glyphs' proportions.
#include "engines/FileWTXT.h"

#include "engines/CanvasPages.h"
#include "engines/PrintArea.h"
#include "engines/TextLayout.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/Limits.h"
#include "shell/Owned.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlpt {

namespace {

using TOwnedContext = TOwned<PangoContext, g_object_unref>;
using TOwnedLayout = TOwned<PangoLayout, g_object_unref>;

// Text is read once, wrapped once and then drawn page by page from stored lines. The constructor
// reads, decodes and splits the file; the first page count or print wraps the lines against widths
// measured at 96 dpi and scaled to device pixels, and keeps the lines, fonts, line height and page
// count. Printing draws a slice of those lines per page, in points at 72 to the inch. It relies on
// the fonts and line height of the layout step, so that step has to come first.
constexpr double kMeasureDpi = 96;
constexpr double kPointsPerInch = 72;
constexpr int kDefaultFontSize = 10;
// Margins past this many inches only push the text off any paper; they are read as this.
constexpr double kMaxMargin = 1000;
// The text whose height is the line height: capitals, descenders and accents.
constexpr const char* kLineHeightSample = "MOQqpj\u00D1\u00D3";
// The face fontconfig gives when the name is empty: the desktop's text face.
constexpr const char* kDefaultFamily = "Sans";

// A context whose font sizes in points become `dpi` / 72 units each. Glyph positions and metrics
// are not rounded to whole units, so widths at 96 dpi scale linearly to the printer's resolution.
TOwnedContext NewContext(PangoFontMap* fontMap, double dpi)
{
    TOwnedContext context(pango_font_map_create_context(fontMap));
    // A 10-point font is 13.33 units high at 96 dpi and 10 units at 72, where a unit is a point.
    pango_cairo_context_set_resolution(context.get(), dpi);
    const TOwned<cairo_font_options_t, cairo_font_options_destroy> options(cairo_font_options_create());
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context.get(), options.get());
    // With rounding on, an error of half a unit at 96 dpi would grow to about 3 pixels at 600 dpi
    // and add up along the line, so measured and drawn widths would drift apart.
    pango_context_set_round_glyph_positions(context.get(), FALSE);
    return context;
}

// Returns the file's bytes, at most as many as its size when opened. Failures become ETextError
// with the file's name but not its folder.
std::string ReadFile(const std::string& path, std::uint64_t maxFileSize)
{
    const std::string name = std::filesystem::path(path).filename().string();
    const auto failed = [&](int error) {
        return ETextError("Cannot open file \"" + name + "\": " + std::strerror(error));
    };
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0)
        throw failed(errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0)
        throw failed(errno);
    // The size of a pipe, device or directory does not tell how much text it holds. Checking the
    // open descriptor rather than the path means that the file tested is the file read.
    if (!S_ISREG(status.st_mode))
        throw failed(EINVAL);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (size > maxFileSize)
        throw ETextError("The text file is too large to print: " + std::to_string(size) + " bytes (at most "
                         + std::to_string(maxFileSize) + " bytes)");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so reading goes on from `done`. An
    // interrupted read is repeated; a zero means the file became shorter since its size was taken,
    // and the buffer is then cut to what arrived.
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.Get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw failed(errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// Margins and area in device pixels, as the layout and the printing compute them alike.
struct TTextGeometry {
    int XDpi = 72;
    int YDpi = 72;
    double Left = 0;
    double Top = 0;
    double AvailableWidth = 0;
    double AvailableHeight = 0;
};

// Turns margins in inches into whole device pixels and subtracts them from the page, or from the
// custom paper when there is one. At 600 dpi a page 5100 pixels wide with half-inch margins loses
// 300 on each side and leaves 4500. Margins larger than the paper give a negative area, which
// callers have to expect.
TTextGeometry Geometry(TPrinter& printer, const TTextOptions& options, const std::optional<TCustomPaperSize>& paper)
{
    const TPrintArea area = TPrintArea::Of(printer, paper);
    const auto margin = [](double inches) { return std::clamp(inches, 0.0, kMaxMargin); };
    TTextGeometry geometry;
    geometry.XDpi = area.XDpi;
    geometry.YDpi = area.YDpi;
    geometry.Left = Nearest(area.XDpi * margin(options.MarginLeft));
    geometry.Top = Nearest(area.YDpi * margin(options.MarginTop));
    const double right = Nearest(area.XDpi * margin(options.MarginRight));
    const double bottom = Nearest(area.YDpi * margin(options.MarginBottom));
    const double width = paper ? Nearest(area.XDpi * paper->WidthInches()) : area.PageWidth;
    const double height = paper ? Nearest(area.YDpi * paper->HeightInches()) : area.PageHeight;
    geometry.AvailableWidth = width - geometry.Left - right;
    geometry.AvailableHeight = height - geometry.Top - bottom;
    // Custom paper is centred across the page: paper 4100 pixels wide on a page of 5100 moves the
    // text 500 to the right. The top is not moved.
    if (paper)
        geometry.Left += Nearest((area.PageWidth - width) * 0.5);
    return geometry;
}

} // namespace

// The font objects of one engine: a font map of its own, so that its caches go with the engine.
struct TFileWTXT::TFonts {
    TOwned<PangoFontMap, g_object_unref> FontMap{pango_cairo_font_map_new()};
    TOwned<PangoFontDescription, pango_font_description_free> Description{pango_font_description_new()};
    TOwned<PangoAttrList, pango_attr_list_unref> Attributes{pango_attr_list_new()};

    explicit TFonts(const TTextOptions& options)
    {
        pango_font_description_set_family(Description.get(), options.FontName.empty() ? kDefaultFamily : options.FontName.c_str());
        // A size below kMinFontSize becomes 10 points, not the minimum, while one above
        // kMaxFontSize is cut to that maximum.
        int size = options.FontSize;
        if (size < kMinFontSize)
            size = kDefaultFontSize;
        size = std::min(size, kMaxFontSize);
        // Pango counts sizes in 1024ths of a point, so 10 points are passed as 10240.
        pango_font_description_set_size(Description.get(), size * PANGO_SCALE);
        pango_font_description_set_weight(Description.get(), options.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_style(Description.get(), options.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
        // A new attribute covers the whole text, and the list takes ownership of it.
        if (options.Underline)
            pango_attr_list_insert(Attributes.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (options.Strikethrough)
            pango_attr_list_insert(Attributes.get(), pango_attr_strikethrough_new(TRUE));
    }

    // A layout in this font on `context`. Paragraph separators inside a line are drawn, not broken at.
    TOwnedLayout NewLayout(PangoContext* context) const
    {
        TOwnedLayout layout(pango_layout_new(context));
        pango_layout_set_font_description(layout.get(), Description.get());
        pango_layout_set_attributes(layout.get(), Attributes.get());
        // Each stored line must stay one line high, because printing moves down by a single line
        // height per stored line.
        pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
        return layout;
    }
};

namespace {

// The logical width of `text` in the layout's units (pixels at its context's resolution).
double TextWidth(PangoLayout* layout, std::string_view text)
{
    // The text stays set in the layout afterwards, and PrintPages draws it from there. The length
    // is passed because a string_view need not end in a zero byte.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

// `offsets[i]`: the advance of the text's glyphs whose clusters begin before byte i, in pango
// units, so that a run of whole words measures offsets[end] - offsets[begin] from one shaping.
void CumulativeAdvances(PangoLayout* layout, const std::string& text, std::vector<double>& offsets)
{
    // Each glyph's width is first stored one place after its cluster's first byte, then a running
    // sum is made. Four one-byte letters of widths 5, 6, 3 and 7 give 0, 5, 11, 14, 21, so the
    // last two measure 21 - 11 = 10.
    offsets.assign(text.size() + 1, 0);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        // A null run marks the end of a line; `continue` still evaluates the loop condition, so
        // the iterator moves on.
        const PangoGlyphItem* run = pango_layout_iter_get_run_readonly(iter);
        if (!run)
            continue;
        const int base = run->item->offset;
        for (int glyph = 0; glyph < run->glyphs->num_glyphs; ++glyph) {
            // Cluster positions count from the start of the run's item, hence the added base.
            // Storing by byte makes the visual order of runs irrelevant, so right-to-left text
            // sums correctly too.
            const std::size_t at = static_cast<std::size_t>(base + run->glyphs->log_clusters[glyph]);
            if (at < text.size())
                offsets[at + 1] += run->glyphs->glyphs[glyph].geometry.width;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    for (std::size_t at = 1; at < offsets.size(); ++at)
        offsets[at] += offsets[at - 1];
}

} // namespace

void TFileWTXT::Register(TEngineTable& table, const TLimits& limits)
{
    table.Register(TFileKind::Text, [maxFileSize = limits.MaxTextFileSize, maxLineLength = limits.MaxTextLineLength](
                                        TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileWTXT>(file.FilePath(), printer, static_cast<TJobFileTXTInfo&>(file), maxFileSize,
                                           maxLineLength);
    });
}

TFileWTXT::TFileWTXT(std::string filePath, TPrinter& printer, TJobFileTXTInfo& info, std::uint64_t maxFileSize,
                     std::uint64_t maxLineLength)
    : TFileBase(std::move(filePath), printer, info)
    , m_info(info)
{
    // Both limits are enforced at construction, before anything is printed: the file size on the
    // raw bytes, the line length on the decoded text.
    m_sourceLines = SplitLines(DecodeText(ReadFile(FilePath(), maxFileSize)));
    for (std::size_t index = 0; index < m_sourceLines.size(); ++index)
        if (m_sourceLines[index].size() > maxLineLength)
            throw ETextError("The text file has a line too long to print: line " + std::to_string(index + 1) + " has "
                             + std::to_string(m_sourceLines[index].size()) + " bytes (at most "
                             + std::to_string(maxLineLength) + " bytes)");
}

TFileWTXT::~TFileWTXT() = default;

int TFileWTXT::PageCount()
{
    LayOut();
    return m_pageCount;
}

// Fills the stored lines, line height and page count once. The source lines are used up here, so
// the flag also keeps a later call from laying out nothing; options changed after the first call
// do not rewrap the text.
void TFileWTXT::LayOut()
{
    if (m_laidOut)
        return;
    const TTextOptions& options = m_info.Options;
    TPrinter& printer = PrinterDevice();
    // The orientation first: the area is that of the pages as they will be printed.
    printer.SetOrientation(options.Orientation);
    const TTextGeometry geometry = Geometry(printer, options, CustomPaperSize());
    m_fonts = std::make_unique<TFonts>(options);
    const TOwnedContext context = NewContext(m_fonts->FontMap.get(), kMeasureDpi);
    const TOwnedLayout layout = m_fonts->NewLayout(context.get());

    const double xScale = geometry.XDpi / kMeasureDpi;
    PangoRectangle logical{};
    pango_layout_set_text(layout.get(), kLineHeightSample, -1);
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    // A sample 18.5 units high becomes 600 / 96 * 18.5 = 115.6, so 116 pixels at 600 dpi. The
    // minimum of 1 keeps the division by it below valid.
    m_lineHeight = std::max(1, static_cast<int>(Nearest(geometry.YDpi / kMeasureDpi * logical.height / PANGO_SCALE)));

    const double available = geometry.AvailableWidth;
    const double space = xScale * TextWidth(layout.get(), " ");
    TTextLines lines;
    // This alignment keeps the source lines as they are, with no wrapping and no change to their
    // spaces.
    if (options.Alignment == 4) {
        lines = std::move(m_sourceLines);
    } else {
        std::vector<double> offsets;
        for (std::size_t index = 0; index < m_sourceLines.size(); ++index) {
            const std::string_view source = m_sourceLines[index];
            const std::vector<TWordSpan> words = SplitWords(source);
            // A line without words becomes an empty one, so blank lines keep their height on the
            // page.
            if (words.empty()) {
                lines.push_back({});
                continue;
            }
            const TJoinedWords joined = JoinWords(source, words);
            // The joined line is shaped once, and every width the wrapping asks for is then a
            // subtraction.
            CumulativeAdvances(layout.get(), joined.Text, offsets);
            // From the start of the first word to the end of the last, with the gaps between them.
            // Wrapping compares it rounded to whole pixels; justification uses the exact value.
            const auto width = [&](std::size_t first, std::size_t last) {
                return xScale * (offsets[joined.Words[last].End] - offsets[joined.Words[first].Begin]) / PANGO_SCALE;
            };
            for (const TWrappedLine& wrapped :
                 WrapWords(words.size(), available, [&](std::size_t first, std::size_t last) { return Nearest(width(first, last)); })) {
                long long extra = 0;
                // Only lines marked as broken are stretched. With 4500 pixels available, a width
                // of 4420 and a space of 30, floor(80 / 30) gives 2 extra spaces; rounding down
                // keeps the line inside the margin.
                if (options.Alignment == 3 && wrapped.Broken && space > 0)
                    extra = static_cast<long long>(std::floor((available - width(wrapped.First, wrapped.Last)) / space));
                lines.push_back(JustifiedLine(joined, wrapped.First, wrapped.Last, extra));
            }
        }
    }
    m_sourceLines = {};
    m_lines = std::move(lines);
    // A line taller than the page still prints, one to a page, rather than nothing at all.
    m_linesPerPage = std::max(1, static_cast<int>(std::min(std::floor(geometry.AvailableHeight / m_lineHeight), 1e9)));
    // Rounds up: 120 lines at 50 a page give (120 + 49) / 50 = 3 pages. An empty file still counts
    // as one page.
    m_pageCount = std::max<int>(1, static_cast<int>((m_lines.size() + m_linesPerPage - 1) / m_linesPerPage));
    m_laidOut = true;
}

std::uint32_t TFileWTXT::PrintPages(const std::vector<std::string>& pages)
{
    LayOut();
    const TTextOptions& options = m_info.Options;
    TPrinter& printer = PrinterDevice();
    // Repeated here because LayOut returns early once it has run, and the shared printer may have
    // been turned since. The geometry then matches the one used for wrapping.
    printer.SetOrientation(options.Orientation);
    const TTextGeometry geometry = Geometry(printer, options, CustomPaperSize());
    const TOwnedContext context = NewContext(m_fonts->FontMap.get(), kPointsPerInch);
    const TOwnedLayout layout = m_fonts->NewLayout(context.get());
    const TTextColour colour = ParseTextColour(options.Color);
    // At 600 dpi a pixel is 72 / 600 = 0.12 points.
    const double toPointsX = kPointsPerInch / geometry.XDpi;
    const double toPointsY = kPointsPerInch / geometry.YDpi;

    return PrintCanvasPages(printer, pages, [&](const std::string& entry) {
        cairo_t* cr = printer.Canvas().Handle();
        const std::optional<int> number = PageNumber(entry);
        // An entry that is no page number, or one past the last line, draws nothing and raises no
        // error.
        if (!number)
            return;
        // With 50 lines a page, page 3 starts at line index 100, and of 120 lines it ends at 120,
        // not 150.
        const std::size_t first = static_cast<std::size_t>(*number - 1) * static_cast<std::size_t>(m_linesPerPage);
        if (first >= m_lines.size())
            return;
        const std::size_t end = std::min(m_lines.size(), first + static_cast<std::size_t>(m_linesPerPage));
        cairo_save(cr);
        // One unit is one point both ways from here.
        cairo_scale(cr, 1 / toPointsX, 1 / toPointsY);
        // Has to follow the scaling, since it takes the canvas's current transformation into the
        // context.
        pango_cairo_update_context(cr, context.get());
        cairo_set_source_rgb(cr, colour.Red / 255.0, colour.Green / 255.0, colour.Blue / 255.0);
        double y = geometry.Top;
        // Positions advance in device pixels, the unit the lines per page were counted in, and
        // become points only when drawn. Empty lines skip the drawing but still move `y`.
        for (std::size_t line = first; line < end; ++line, y += m_lineHeight) {
            const std::string_view text = m_lines[line];
            if (text.empty())
                continue;
            double x = geometry.Left;
            // 1 centres and 2 aligns right; the others start at the left margin, justified lines
            // having received their extra spaces in LayOut. Both branches leave the line's text in
            // the layout for drawing.
            if (options.Alignment == 1 || options.Alignment == 2) {
                // Measured in points and turned back into pixels: 216 points / 0.12 = 1800 pixels,
                // so centring in 4500 starts 1350 from the margin.
                const double w = TextWidth(layout.get(), text) / toPointsX;
                x += options.Alignment == 1 ? Nearest((geometry.AvailableWidth - w) * 0.5) : geometry.AvailableWidth - w;
            } else {
                pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
            }
            cairo_move_to(cr, x * toPointsX, y * toPointsY);
            pango_cairo_show_layout(cr, layout.get());
        }
        cairo_restore(cr);
        // A cairo context keeps its first error, so one check after the page covers all drawing
        // calls above.
        if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
            throw ETextError(cairo_status_to_string(cairo_status(cr)));
    });
}

} // namespace vlpt
