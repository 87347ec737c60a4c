// Plain text files printed through the print job path into the private cupsd, the PDF that reaches
// the queue read back with poppler's tools: words and their boxes, lines per page, alignments,
// colours, styles, orientation, custom paper, encodings and manual duplex.
//
// Most cases use DejaVu Sans Mono, whose every glyph advances 1233/2048 em, so the width of a line
// is known from its length alone: 10 points make a character 8.02734 pixels at 96 dpi and 6.02051
// points on paper. The raw queue prints A4 at 72 dpi without margins: its canvas pixel is a point.
#include "CanvasFixtures.h"
#include "CanvasJobFixture.h"

#include "engines/CupsTestSupport.h"

#include <algorithm>
#include <cmath>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMono = "DejaVu Sans Mono";
constexpr double kMonoAdvance = 1233.0 / 2048; // em
// Positions read back from the PDF are good to a few hundredths of a point (widths there are in
// thousandths of an em, pango's advances in 1/1024 point).
constexpr double kNear = 0.1;

// The raw queue's A4 with the default half-inch margins, in points (= device pixels).
constexpr double kLeft = 36;
constexpr double kTop = 36;
constexpr double kAvailableWidth = 595 - 72;
constexpr double kAvailableHeight = 842 - 72;

// Line height in device pixels for DejaVu at `points` on a printer of `dpi`: the font's ascent
// plus descent (1901 + 483 units of 2048) measured at 96 dpi, scaled, rounded half to even.
int LineHeight(double points, int dpi)
{
    const double at96 = points * 96 / 72 * (1901.0 + 483.0) / 2048;
    return static_cast<int>(std::nearbyint(dpi / 96.0 * at96));
}

// Characters of a UTF-8 text.
std::size_t CodePoints(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The candidate width rule at 72 dpi for `n` characters of 10-point mono.
double MonoWidth(std::size_t n)
{
    return std::nearbyint(72.0 / 96 * n * kMonoAdvance * 10 * 96 / 72);
}

struct TWord {
    double XMin = 0;
    double YMin = 0;
    double XMax = 0;
    double YMax = 0;
    std::string Text;
};

struct TLine {
    int Page = 0;
    std::vector<TWord> Words;

    double Y() const { return Words.front().YMin; }
    double Left() const { return Words.front().XMin; }
    double Right() const { return Words.back().XMax; }
    std::string Joined() const
    {
        std::string text;
        for (const TWord& word : Words)
            text += (text.empty() ? "" : " ") + word.Text;
        return text;
    }
};

std::string Unescape(std::string text)
{
    const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},
                                                            {"&lt;", "<"},    {"&gt;", ">"},   {"&amp;", "&"}};
    for (const auto& [entity, character] : entities)
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::strlen(entity), character);
    return text;
}

double Attribute(const std::string& tag, const std::string& name)
{
    const std::size_t at = tag.find(name + "=\"");
    return at == std::string::npos ? -1 : std::stod(tag.substr(at + name.size() + 2));
}

// The printed text as lines of words with their boxes (pdftotext -bbox), page by page, top down.
std::vector<TLine> PrintedLines(const TPrintedPdf& pdf)
{
    const TProcessResult boxes = RunProcess({"pdftotext", "-bbox", pdf.File().string(), "-"});
    EXPECT_TRUE(boxes.Exit.Succeeded()) << boxes.Errors;
    // pdftotext lists a page's words in its own reading order: sorted here, top down, left to right.
    std::vector<std::pair<int, TWord>> words;
    int page = 0;
    std::istringstream in(boxes.Output);
    for (std::string row; std::getline(in, row);) {
        if (row.find("<page ") != std::string::npos) {
            ++page;
            continue;
        }
        const std::size_t open = row.find("<word ");
        if (open == std::string::npos)
            continue;
        const std::size_t close = row.find('>', open);
        const std::size_t end = row.find("</word>", close);
        const std::string tag = row.substr(open, close - open);
        words.push_back({page, {Attribute(tag, "xMin"), Attribute(tag, "yMin"), Attribute(tag, "xMax"), Attribute(tag, "yMax"),
                                Unescape(row.substr(close + 1, end - close - 1))}});
    }
    std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        if (std::abs(a.second.YMin - b.second.YMin) > 0.01)
            return a.second.YMin < b.second.YMin;
        return a.second.XMin < b.second.XMin;
    });
    std::vector<TLine> lines;
    for (auto& [onPage, word] : words) {
        if (lines.empty() || lines.back().Page != onPage || std::abs(lines.back().Y() - word.YMin) > 0.01)
            lines.push_back({onPage, {}});
        lines.back().Words.push_back(std::move(word));
    }
    return lines;
}

// Deterministic words of 1 to 12 characters with punctuation among them, and one word wider than
// the raw queue's line (90 characters, 542 points) that still ends on the sheet.
std::vector<std::string> SampleWords(std::size_t count, bool accented)
{
    static const char* const kStems[] = {"\"quoted\"", "it's", "(paren)", "semi;colon", "100%", "a&b", "<tag>", "x",
                                         "wrap", "comma,", "dots...", "q?", "ok!", "[sq]", "{br}", "hy-phen"};
    static const char* const kAccented[] = {"caf\xC3\xA9", "na\xC3\xAFve", "\xC3\x91" "and\xC3\xBA", "Gr\xC3\xBC\xC3\x9F" "e",
                                            "\xC3\xA9t\xC3\xA9", "K\xC3\xB6ln"};
    std::vector<std::string> words;
    unsigned seed = 7;
    for (std::size_t k = 0; k < count; ++k) {
        seed = seed * 1103515245u + 12345u;
        const unsigned pick = (seed >> 16) % 16;
        if (k == count / 2)
            words.push_back(std::string(90, 'W'));
        else if (accented && pick % 3 == 0)
            words.push_back(kAccented[pick % 6]);
        else
            words.push_back(kStems[pick]);
    }
    return words;
}

// The words joined by runs of blanks and tabs, leading and trailing ones too.
std::string WithBlankRuns(const std::vector<std::string>& words)
{
    static const char* const kRuns[] = {" ", "   ", "\t", " \t  "};
    std::string line = "  ";
    for (std::size_t k = 0; k < words.size(); ++k)
        line += words[k] + kRuns[k % 4];
    return line;
}

class FileWTXTTest : public CanvasJobTest {
protected:
    // Prints `bytes` as text.txt with the descriptor's options and returns the captured PDF.
    std::unique_ptr<TPrintedPdf> PrintText(const std::string& bytes, json descriptor, const json& target = Queue(kPdfQueue, "A4"))
    {
        descriptor["file_type"] = 6;
        if (!descriptor.contains("font_name"))
            descriptor["font_name"] = kMono;
        const TPrinted printed = Print("text.txt", bytes, descriptor, target);
        EXPECT_TRUE(printed.Error.empty()) << printed.Error;
        if (!printed.Error.empty())
            return nullptr;
        return std::make_unique<TPrintedPdf>(Captured(target["name"].get<std::string>(), printed.JobId));
    }

    // Wrapping of one source line of `words` into `lines` against the available width: every word
    // printed as it stands and in order, none split, each line as full as the greedy rule allows.
    static void ExpectGreedyLines(const std::vector<TLine>& lines, const std::vector<std::string>& words, double available,
                                  const std::string& what)
    {
        std::vector<std::string> printed;
        for (const TLine& line : lines)
            for (const TWord& word : line.Words)
                printed.push_back(word.Text);
        ASSERT_EQ(printed, words) << what;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const std::size_t length = CodePoints(lines[k].Joined());
            if (lines[k].Words.size() > 1) {
                EXPECT_LE(MonoWidth(length), available) << what << ": line " << k << " too wide: " << lines[k].Joined();
            }
            if (k + 1 < lines.size()) {
                EXPECT_GT(MonoWidth(length + 1 + CodePoints(lines[k + 1].Words.front().Text)), available)
                    << what << ": line " << k << " could have taken the next word: " << lines[k].Joined();
            }
        }
    }
};

// ---- wrapping and alignment

TEST_F(FileWTXTTest, WrappedLinesKeepWordsWholeAndFollowTheAlignment)
{
    const std::vector<std::string> words = SampleWords(120, false);
    const std::string text = WithBlankRuns(words) + "\n";
    const double space = 10 * kMonoAdvance; // a character in points
    for (int alignment = 0; alignment <= 3; ++alignment) {
        const std::string what = "alignment " + std::to_string(alignment);
        const auto pdf = PrintText(text, {{"alignment", alignment}});
        ASSERT_TRUE(pdf) << what;
        ASSERT_EQ(pdf->Pages(), 1) << what;
        const std::vector<TLine> lines = PrintedLines(*pdf);
        ASSERT_GT(lines.size(), 5u) << what;
        ExpectGreedyLines(lines, words, kAvailableWidth, what);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const TLine& line = lines[k];
            const std::string at = what + ", line " + std::to_string(k) + " '" + line.Joined() + "'";
            const double width = CodePoints(line.Joined()) * space;
            const bool last = k + 1 == lines.size();
            switch (alignment) {
            case 0:
                EXPECT_NEAR(line.Left(), kLeft, kNear) << at;
                break;
            case 1:
                EXPECT_NEAR(line.Left(), kLeft + std::nearbyint((kAvailableWidth - width) * 0.5), kNear) << at;
                break;
            case 2:
                EXPECT_NEAR(line.Right(), kLeft + kAvailableWidth, kNear) << at;
                break;
            case 3:
                EXPECT_NEAR(line.Left(), kLeft, kNear) << at;
                if (!last && line.Words.size() > 1) {
                    // Flush within one space, by the whole number of spaces that fit.
                    EXPECT_LE(line.Right(), kLeft + kAvailableWidth + kNear) << at;
                    EXPECT_GT(line.Right(), kLeft + kAvailableWidth - space) << at;
                } else {
                    EXPECT_NEAR(line.Right() - line.Left(), width, kNear) << at << " is not justified";
                }
                break;
            }
            // Blank runs print as one space, except for justification's extra spaces.
            if (alignment != 3 || last) {
                for (std::size_t w = 1; w < line.Words.size(); ++w)
                    EXPECT_NEAR(line.Words[w].XMin - line.Words[w - 1].XMax, space, kNear) << at << " word " << w;
            }
        }
    }
}

TEST_F(FileWTXTTest, AlignmentFourKeepsEachLineWholeAsItStands)
{
    const std::string longLine = "start" + std::string(3, ' ') + std::string(60, 'a') + " " + std::string(60, 'b') + " end";
    const std::string text = longLine + "\nsecond\tline\n\nfourth\n";
    const auto pdf = PrintText(text, {{"alignment", 4}});
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->Pages(), 1);
    const std::vector<TLine> lines = PrintedLines(*pdf);
    ASSERT_GE(lines.size(), 3u);
    // The long line is one line running off the sheet's right edge: its second word starts where
    // three spaces put it, its third is cut by the sheet's edge.
    ASSERT_EQ(lines[0].Words.size(), 3u);
    EXPECT_EQ(lines[0].Words[0].Text, "start");
    EXPECT_NEAR(lines[0].Words[1].XMin, kLeft + 8 * 10 * kMonoAdvance, kNear);
    EXPECT_EQ(lines[0].Words[1].Text, std::string(60, 'a'));
    EXPECT_EQ(lines[0].Words[2].Text.find_first_not_of('b'), std::string::npos);
    EXPECT_GT(lines[0].Words[2].XMax, 594);
    const TRaster raster = pdf->Raster(1, 72);
    const TRectPt ink = raster.Bounds(Inked);
    EXPECT_GE(ink.Right, 594) << "the long line reaches the right edge";
    const int h = LineHeight(10, 72);
    EXPECT_NEAR(lines[1].Y() - lines[0].Y(), h, kNear);
    EXPECT_EQ(lines[1].Joined(), "second line");
    EXPECT_NEAR(lines[2].Y() - lines[1].Y(), 2 * h, kNear) << "the empty line keeps its place";
    EXPECT_EQ(lines[2].Joined(), "fourth");

    // Wrapped, the same line takes two: "start" and the a's (66 characters), the b's and "end".
    const auto wrapped = PrintText(longLine + "\n", {{"alignment", 0}});
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(PrintedLines(*wrapped).size(), 2u);
}

// ---- lines and pages

TEST_F(FileWTXTTest, LinesFillPagesAtTheScaledLineHeightAndNoneIsLost)
{
    const TTestQueue driver(m_env, "textpages", {.Ppd = kTestPpd});
    RefreshPrinters();
    struct TCase {
        const char* Name;
        json Target;
        double FontSize;
        int Dpi;
        double Top;                // the first line's top on the sheet, in points
        double AvailableHeight;    // in device pixels
    };
    const TCase cases[] = {
        {"raw A4 at 72 dpi, 10 points", Queue(kPdfQueue, "A4"), 10, 72, kTop, kAvailableHeight},
        {"raw A4 at 72 dpi, 12 points", Queue(kPdfQueue, "A4"), 12, 72, kTop, kAvailableHeight},
        // Letter's printable area starts 36 points down and is 3000 pixels high.
        {"driver Letter at 300 dpi, 12 points", Queue(driver.Name(), "Letter"), 12, 300, 36 + 36, 3000 - 300},
    };
    for (const TCase& c : cases) {
        const int h = LineHeight(c.FontSize, c.Dpi);
        const int perPage = static_cast<int>(c.AvailableHeight / h);
        // Two and a half pages of numbered lines with empty lines among them.
        const int count = perPage * 2 + perPage / 2;
        std::string text;
        std::vector<int> numbered;
        for (int k = 0; k < count; ++k) {
            if (k % 7 == 3) {
                text += "\n";
            } else {
                text += "Line " + std::to_string(k) + "\n";
                numbered.push_back(k);
            }
        }
        const auto pdf = PrintText(text, {{"font_size", c.FontSize}}, c.Target);
        ASSERT_TRUE(pdf) << c.Name;
        EXPECT_EQ(pdf->Pages(), 3) << c.Name;
        const std::vector<TLine> lines = PrintedLines(*pdf);
        ASSERT_EQ(lines.size(), numbered.size()) << c.Name << ": every non-empty line printed once";
        const double pitch = h * 72.0 / c.Dpi;
        // Where the top of a line lies below the point it is drawn at, the same for every line.
        const double offset = lines.front().Y() - c.Top;
        EXPECT_LT(std::abs(offset), 1.0) << c.Name << ": lines start at the top margin";
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const int number = numbered[k];
            EXPECT_EQ(lines[k].Joined(), "Line " + std::to_string(number)) << c.Name;
            EXPECT_EQ(lines[k].Page, number / perPage + 1) << c.Name << ": line " << number;
            EXPECT_NEAR(lines[k].Y(), c.Top + offset + (number % perPage) * pitch, kNear) << c.Name << ": line " << number;
        }
    }
}

TEST_F(FileWTXTTest, OrientationIsSetBeforeTheTextIsWrappedAndCut)
{
    const std::vector<std::string> words = SampleWords(60, false);
    std::string text = WithBlankRuns(words) + "\n";
    for (int k = 0; k < 60; ++k)
        text += "row " + std::to_string(k) + "\n";
    struct TCase {
        int Orientation;
        double Width;
        double Height;
    };
    for (const TCase& c : {TCase{1, 842, 595}, TCase{2, 595, 842}, TCase{3, 842, 595}}) {
        const std::string what = "orientation " + std::to_string(c.Orientation);
        const auto pdf = PrintText(text, {{"orientation", c.Orientation}});
        ASSERT_TRUE(pdf) << what;
        const auto [width, height] = pdf->PageSize(1);
        EXPECT_NEAR(width, c.Width, 0.5) << what;
        EXPECT_NEAR(height, c.Height, 0.5) << what;
        const std::vector<TLine> lines = PrintedLines(*pdf);
        const std::size_t wrapped = lines.size() - 60;
        ExpectGreedyLines(std::vector<TLine>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(wrapped)), words,
                          c.Width - 72, what);
        const int perPage = static_cast<int>((c.Height - 72) / LineHeight(10, 72));
        const int total = static_cast<int>(lines.size());
        EXPECT_EQ(pdf->Pages(), (total + perPage - 1) / perPage) << what;
        EXPECT_EQ(lines.back().Page, pdf->Pages()) << what;
        EXPECT_EQ(lines.back().Joined(), "row 59") << what;
    }
}

TEST_F(FileWTXTTest, MarginsAndACustomPaperAreaPlaceAndCutTheText)
{
    std::string text;
    for (int k = 0; k < 40; ++k)
        text += "Entry " + std::to_string(k) + " of the list\n";
    struct TCase {
        const char* Name;
        json Options;
        const char* Paper;
        double Left;        // the lines' left edge on the sheet
        double Top;
        double Available;   // width
        int PerPage;
    };
    const int h = LineHeight(10, 72);
    const TCase cases[] = {
        {"margins", {{"margin_left", 1.25}, {"margin_top", 2}, {"margin_right", 4}, {"margin_bottom", 6.5}}, "A4",
         90, 144, 595 - 90 - 288, static_cast<int>((842 - 144 - 468) / h)},
        {"margins below 0 count as 0", {{"margin_left", -1}, {"margin_top", -0.25}}, "A4", 0, 0, 595 - 36,
         static_cast<int>((842 - 36) / h)},
        // 4 inches square centred across the A4 sheet: 154 = nearest(153.5) points to its left.
        {"custom paper", json::object(), "Custom.4x4in", 154 + 36, 36, 288 - 72, static_cast<int>((288 - 72) / h)},
    };
    for (const TCase& c : cases) {
        const auto pdf = PrintText(text, c.Options, Queue(kPdfQueue, c.Paper));
        ASSERT_TRUE(pdf) << c.Name;
        const std::vector<TLine> lines = PrintedLines(*pdf);
        ASSERT_FALSE(lines.empty()) << c.Name;
        EXPECT_EQ(pdf->Pages(), (static_cast<int>(lines.size()) + c.PerPage - 1) / c.PerPage) << c.Name;
        EXPECT_LT(std::abs(lines.front().Y() - c.Top), 1.0) << c.Name;
        for (const TLine& line : lines) {
            EXPECT_NEAR(line.Left(), c.Left, kNear) << c.Name << ": " << line.Joined();
            if (line.Words.size() > 1) {
                EXPECT_LE(MonoWidth(CodePoints(line.Joined())), c.Available) << c.Name << ": " << line.Joined();
            }
        }
    }
}

// ---- colours and styles

TEST_F(FileWTXTTest, ColourTextsGiveTheInkColour)
{
    struct TCase {
        const char* Colour;
        bool White;
        unsigned char Rgb[3];
    };
    const TCase cases[] = {
        {"#fff", true, {255, 255, 255}},
        {"12ab34", false, {0x12, 0xAB, 0x34}},
        {"#c03", false, {0xCC, 0x00, 0x33}},
        {"#12345", false, {0, 0, 0}},
        {"navy", false, {0, 0, 0}},
    };
    for (const TCase& c : cases) {
        const auto pdf = PrintText("MMMM\n", {{"color", c.Colour}, {"font_size", 40}, {"bold", true}});
        ASSERT_TRUE(pdf) << c.Colour;
        EXPECT_NE(pdf->Text().find("MMMM"), std::string::npos) << c.Colour;
        const TRaster raster = pdf->Raster(1, 72);
        // The pixel farthest from white is one inside a stroke: the ink itself.
        int farthest = 0;
        const unsigned char* ink = nullptr;
        for (int y = 0; y < raster.Height(); ++y)
            for (int x = 0; x < raster.Width(); ++x) {
                const unsigned char* p = raster.Pixel(x, y);
                const int distance = 3 * 255 - p[0] - p[1] - p[2];
                if (distance > farthest) {
                    farthest = distance;
                    ink = p;
                }
            }
        if (c.White) {
            EXPECT_EQ(ink, nullptr) << c.Colour << ": nothing but white on the sheet";
            continue;
        }
        ASSERT_NE(ink, nullptr) << c.Colour;
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(ink[channel], c.Rgb[channel], 6) << c.Colour << " channel " << channel;
    }
}

TEST_F(FileWTXTTest, BoldItalicUnderlineAndStrikeThroughChangeTheDrawing)
{
    constexpr int kDpi = 150;
    const std::string text = "x x x x x x x x\n";
    // Rows of the sheet where ink runs unbroken across most of the text: a drawn rule.
    const auto rules = [&](const TRaster& raster, const TRectPt& area) {
        std::vector<double> rows;
        const int left = static_cast<int>(area.Left * kDpi / 72);
        const int right = static_cast<int>(area.Right * kDpi / 72);
        for (int y = 0; y < raster.Height(); ++y) {
            int run = 0;
            int longest = 0;
            for (int x = left; x < right; ++x) {
                run = Inked(raster.Pixel(x, y)) ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            if (longest > (right - left) * 9 / 10)
                rows.push_back(y * 72.0 / kDpi);
        }
        return rows;
    };
    const auto plain = PrintText(text, {{"font_size", 20}});
    ASSERT_TRUE(plain);
    const TRaster plainRaster = plain->Raster(1, kDpi);
    const TRectPt glyphs = plainRaster.Bounds(Inked); // the x's: from the x-height to the baseline
    EXPECT_TRUE(rules(plainRaster, glyphs).empty());
    struct TCase {
        const char* Flag;
        const char* FontName; // in pdffonts, empty: the regular face
        double RuleFrom;      // where rules may lie, in points on the sheet; none when both are 0
        double RuleTo;
    };
    const TCase cases[] = {
        {"bold", "DejaVuSansMono-Bold", 0, 0},
        {"italic", "DejaVuSansMono-Oblique", 0, 0},
        {"underline", "", glyphs.Bottom, glyphs.Bottom + 8},
        {"strikethrough", "", glyphs.Top, glyphs.Bottom},
    };
    for (const TCase& c : cases) {
        const auto pdf = PrintText(text, {{"font_size", 20}, {c.Flag, true}});
        ASSERT_TRUE(pdf) << c.Flag;
        const TProcessResult fonts = RunProcess({"pdffonts", pdf->File().string()});
        EXPECT_NE(fonts.Output.find(*c.FontName ? c.FontName : "DejaVuSansMono"), std::string::npos) << c.Flag << fonts.Output;
        if (!*c.FontName) {
            EXPECT_EQ(fonts.Output.find("DejaVuSansMono-"), std::string::npos) << c.Flag << fonts.Output;
        }
        const std::vector<double> rows = rules(pdf->Raster(1, kDpi), glyphs);
        if (c.RuleFrom == 0 && c.RuleTo == 0) {
            EXPECT_TRUE(rows.empty()) << c.Flag;
            continue;
        }
        ASSERT_FALSE(rows.empty()) << c.Flag << ": a rule across the text";
        for (const double row : rows) {
            EXPECT_GT(row, c.RuleFrom) << c.Flag;
            EXPECT_LT(row, c.RuleTo) << c.Flag;
        }
    }
}

// ---- encodings

std::string Utf16(const std::u16string& text, bool bigEndian)
{
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

TEST_F(FileWTXTTest, AccentedTextPrintsInEveryEncodingItsMarkNames)
{
    const std::vector<std::string> expected{"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", "\xC3\x91" "and\xC3\xBA, caf\xC3\xA9 & cr\xC3\xA8me",
                                            "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 \xCE\xB1\xCE\xB2\xCE\xB3"};
    const std::u16string wide = u"Grüße aus Köln\r\nÑandú, café & crème\r\n“quoted” – αβγ\r\n";
    std::string utf8;
    for (const std::string& line : expected)
        utf8 += line + "\n";
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    const TCase cases[] = {
        {"UTF-8", utf8},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
        {"UTF-16 little endian", Utf16(wide, false)},
        {"UTF-16 big endian", Utf16(wide, true)},
    };
    for (const TCase& c : cases) {
        const auto pdf = PrintText(c.Bytes, {{"font_name", "DejaVu Sans"}});
        ASSERT_TRUE(pdf) << c.Name;
        const TProcessResult layout = RunProcess({"pdftotext", "-layout", pdf->File().string(), "-"});
        std::vector<std::string> printed;
        std::istringstream in(layout.Output);
        for (std::string line; std::getline(in, line);) {
            const std::size_t begin = line.find_first_not_of(" \f");
            if (begin != std::string::npos)
                printed.push_back(line.substr(begin, line.find_last_not_of(' ') + 1 - begin));
        }
        EXPECT_EQ(printed, expected) << c.Name;
    }
}

// ---- the open points

TEST_F(FileWTXTTest, ALineTallerThanThePageAnUnsetFontAndNoSizeStillPrint)
{
    // A line higher than the page prints one to a page rather than nothing.
    const auto tall = PrintText("A\nB\nC\n", {{"font_size", 900}});
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->Pages(), 3);
    // Sizes below 1 point print at the default 10.
    for (const int size : {0, -12}) {
        const auto pdf = PrintText("a\nb\n", {{"font_size", size}});
        ASSERT_TRUE(pdf) << size;
        const std::vector<TLine> lines = PrintedLines(*pdf);
        ASSERT_EQ(lines.size(), 2u) << size;
        EXPECT_NEAR(lines[1].Y() - lines[0].Y(), LineHeight(10, 72), kNear) << size;
        EXPECT_NEAR(lines[0].Right() - lines[0].Left(), 10 * kMonoAdvance, kNear) << size;
    }
    // No font name, or one the system does not have: the system's sans-serif face.
    for (const char* name : {"", "No Such Font Family"}) {
        const auto pdf = PrintText("Plain words\n", {{"font_name", name}});
        ASSERT_TRUE(pdf) << name;
        EXPECT_NE(pdf->Text().find("Plain words"), std::string::npos) << name;
        const TProcessResult fonts = RunProcess({"pdffonts", pdf->File().string()});
        EXPECT_NE(fonts.Output.find("DejaVuSans"), std::string::npos) << name << fonts.Output;
        EXPECT_EQ(fonts.Output.find("Mono"), std::string::npos) << name << fonts.Output;
    }
}

// ---- manual duplex

TEST_F(FileWTXTTest, ManualDuplexPrintsBothPassesFromOneLayout)
{
    const TTestQueue queue(m_env, "textduplex");
    RefreshPrinters();
    const int perPage = static_cast<int>(kAvailableHeight / LineHeight(10, 72));
    std::string text;
    for (int k = 0; k < perPage * 5; ++k)
        text += "Line " + std::to_string(k) + "\n";
    const TPrinted printed = Print("five.txt", text,
                                   {{"file_type", 6}, {"font_name", kMono}, {"manual_duplex", true}, {"duplex_message", "Turn over"}},
                                   Queue(queue.Name(), "A4"));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    std::vector<int> jobs = m_env.JobIds(queue.Name());
    std::sort(jobs.begin(), jobs.end());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(jobs.back()), printed.JobId);
    const std::vector<std::vector<int>> expected{{4, 2}, {1, 3, 5}};
    for (std::size_t pass = 0; pass < 2; ++pass) {
        const TPrintedPdf out(m_env.WaitForJobCapture(queue.Name(), jobs[pass]).Bytes());
        const std::vector<TLine> lines = PrintedLines(out);
        ASSERT_EQ(out.Pages(), static_cast<int>(expected[pass].size()));
        for (std::size_t k = 0; k < expected[pass].size(); ++k) {
            const auto first = std::find_if(lines.begin(), lines.end(), [&](const TLine& line) { return line.Page == int(k) + 1; });
            ASSERT_NE(first, lines.end());
            EXPECT_EQ(first->Joined(), "Line " + std::to_string((expected[pass][k] - 1) * perPage)) << "pass " << pass + 1;
        }
    }
    ASSERT_EQ(m_boxes.Shown().size(), 1u);
    EXPECT_EQ(m_boxes.Shown().front().Text, "Turn over");

    // The second pass prints from the layout of the first, whatever happened to the file since.
    TFixtureFolder folder;
    const fs::path file = folder / "changing.txt";
    std::ofstream(file) << "first page\n" << std::string(perPage - 1, '\n') << "second page\n";
    std::vector<std::string> pages;
    m_main.RunSync([&] {
        TPrinter& printer = Printer();
        printer.SelectPrinter(queue.Name());
        printer.PaperSize().SetPaperName("A4");
        printer.SetTitle("changing.txt");
        TJobFileTXTInfo info;
        info.SetFileName("changing.txt");
        info.Options.FontName = kMono;
        TFileWTXT engine(file.string(), printer, info, TLimits{}.MaxTextFileSize, TLimits{}.MaxTextLineLength);
        EXPECT_EQ(engine.PageCount(), 2);
        engine.PrintPages({"2"});
        std::ofstream(file) << "rewritten\n";
        EXPECT_EQ(engine.PageCount(), 2);
        engine.PrintPages({"1"});
    });
    jobs = m_env.JobIds(queue.Name());
    std::sort(jobs.begin(), jobs.end());
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_NE(TPrintedPdf(m_env.WaitForJobCapture(queue.Name(), jobs[2]).Bytes()).Text().find("second page"), std::string::npos);
    EXPECT_NE(TPrintedPdf(m_env.WaitForJobCapture(queue.Name(), jobs[3]).Bytes()).Text().find("first page"), std::string::npos);
}

} // namespace
} // namespace vlpt::test
