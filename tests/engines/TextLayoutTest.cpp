// The font-free rules of text printing: decoding by byte-order mark, lines, words, greedy wrapping,
// the placement of justification's extra spaces, the colour text; and the engine's file checks.
#include "engines/FileWTXT.h"
#include "engines/TextLayout.h"
#include "engines/printers/ArboPrinters.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace vlpt {
namespace {

using namespace std::string_literals;

// Encoded bytes go in and UTF-8 is expected out in every case. A mark selects the decoder and is
// itself dropped, and without a mark the bytes are read as UTF-8. Whatever cannot be decoded, and
// NUL too, becomes U+FFFD (EF BF BD), so decoding replaces such input rather than failing.
TEST(TextLayoutTest, TheByteOrderMarkDecidesTheEncoding)
{
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::string Text;
    };
    // The s suffix keeps embedded NUL bytes, where a plain literal would end at the first one.
    // Literals are split after a hex escape because a following letter such as a or b would be
    // read as another hex digit. The surrogate pair works out as units D83D and DE00: 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
    const TCase cases[] = {
        {"UTF-8 without a mark", "caf\xC3\xA9 \xC3\x91", "caf\xC3\xA9 \xC3\x91"},
        {"UTF-8 with its mark, dropped", "\xEF\xBB\xBF" "a\xC3\xA9", "a\xC3\xA9"},
        {"UTF-16 little endian", "\xFF\xFE" "a\0\xE9\0\n\0"s, "a\xC3\xA9\n"},
        {"UTF-16 big endian", "\xFE\xFF" "\0a\0\xE9"s, "a\xC3\xA9"},
        {"UTF-16 surrogate pair", "\xFF\xFE" "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
        {"UTF-16 lone surrogate and odd byte", "\xFF\xFE" "\x3D\xD8" "b\0" "c"s, "\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"broken UTF-8 replaced", "a\xC3(b\xFF", "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
        {"a mark alone", "\xFF\xFE", ""},
        {"NUL in UTF-8", "a\0b"s, "a\xEF\xBF\xBD" "b"},
        {"NUL in UTF-16", "\xFF\xFE" "a\0\0\0"s, "a\xEF\xBF\xBD"},
        {"Latin-1 bytes are not guessed", "caf\xE9", "caf\xEF\xBF\xBD"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(DecodeText(c.Bytes), c.Text) << c.Name;
}

// CR, LF and CR LF each end one line, and a terminator at the very end opens no further line.
// Empty text therefore has no lines at all, while two bare line feeds give two empty ones.
TEST(TextLayoutTest, LinesBreakAtCrLfAndCrLf)
{
    struct TCase {
        std::string Text;
        std::vector<std::string> Lines;
    };
    // In "a\n\r\nb" the LF ends "a", the CR LF pair ends one empty line, and "b" needs no
    // terminator. Counting CR and LF separately there would give a second empty line.
    const TCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"\n\n", {"", ""}},
        {"a\n\r\nb", {"a", "", "b"}},
        {"a\r\rb\r\n", {"a", "", "b"}},
        {"a\n\n\nb", {"a", "", "", "b"}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(SplitLines(c.Text).ToVector(), c.Lines) << "'" << c.Text << "'";
}

TEST(TextLayoutTest, WordsAreSeparatedByBlanksAndControlCharacters)
{
    struct TCase {
        std::string Line;
        std::string Joined;
    };
    // The letter à is C3 A0 and the no-break space is C2 A0, so a splitter that took the single
    // byte A0 for a blank would cut through both.
    const TCase cases[] = {
        {"", ""},
        {" \t \x01 ", ""},
        {"  He said \"Hi!\"\t\t(really?)  ", "He said \"Hi!\" (really?)"},
        {"a\x7F" "b\x1F" "c", "a b c"},
        // A no-break space and accented letters are part of their words.
        {"d\xC3\xA9j\xC3\xA0\xC2\xA0vu  x", "d\xC3\xA9j\xC3\xA0\xC2\xA0vu x"},
    };
    for (const TCase& c : cases) {
        // JoinWords rebuilds the line with one space between words, and its spans refer to that
        // new text, not to c.Line.
        const TJoinedWords joined = JoinWords(c.Line, SplitWords(c.Line));
        EXPECT_EQ(joined.Text, c.Joined) << "'" << c.Line << "'";
        // End is exclusive, so End - Begin is the length. A space inside a span would mean that
        // the spans still follow the offsets of the original line.
        for (const TWordSpan& word : joined.Words)
            EXPECT_EQ(joined.Text.substr(word.Begin, word.End - word.Begin).find(' '), std::string::npos);
    }
}

TEST(TextLayoutTest, WrappingIsGreedyAndNeverSplitsAWord)
{
    // Words of these widths; a space is 1 wide.
    struct TCase {
        const char* Name;
        std::vector<double> Widths;
        double Available;
        // First and last word index, both inclusive, then a flag that is true when another line
        // follows.
        std::vector<TWrappedLine> Lines;
    };
    // The limit itself still fits: 3 + 3 + 2 plus two spaces is exactly 10. With a last word of 3
    // the sum is 11, so the line ends after word 1. A line takes at least one word even when
    // nothing fits, otherwise wrapping could not advance.
    const TCase cases[] = {
        {"one word", {5}, 10, {{0, 0, false}}},
        {"all fit exactly", {3, 3, 2}, 10, {{0, 2, false}}},
        {"one over", {3, 3, 3}, 10, {{0, 1, true}, {2, 2, false}}},
        {"a word wider than the line stays whole", {2, 20, 2, 2}, 10, {{0, 0, true}, {1, 1, true}, {2, 3, false}}},
        {"nothing fits", {2, 2}, 0, {{0, 0, true}, {1, 1, false}}},
    };
    for (const TCase& c : cases) {
        // Measures words first to last inclusive. The sum starts with the gaps between them, so a
        // single word has none.
        const auto width = [&](std::size_t first, std::size_t last) {
            double sum = static_cast<double>(last - first);
            for (std::size_t k = first; k <= last; ++k)
                sum += c.Widths[k];
            return sum;
        };
        EXPECT_EQ(WrapWords(c.Widths.size(), c.Available, width), c.Lines) << c.Name;
    }
}

TEST(TextLayoutTest, ExtraSpacesGoLeftToRightAndWrapAround)
{
    struct TCase {
        std::string Line;
        long long Extra;
        std::string Justified;
    };
    const TCase cases[] = {
        {"a b c d", 0, "a b c d"},
        {"a b c d", -1, "a b c d"},
        {"a b c d", 1, "a  b c d"},
        {"a b c d", 3, "a  b  c  d"},
        // Round two starts at the first space; the search goes on two spaces further, which is
        // still inside the widened gap, so the first gap takes two more before the search moves on.
        {"a b c", 3, "a   b  c"},
        {"a b c", 4, "a    b  c"},
        {"a b c", 5, "a    b   c"},
        {"a b c", 6, "a    b    c"},
        {"one", 5, "one"},
    };
    for (const TCase& c : cases) {
        const TJoinedWords joined = JoinWords(c.Line, SplitWords(c.Line));
        // The last index is inclusive and size() - 1 would wrap around for a line without words,
        // so each case needs at least one.
        EXPECT_EQ(JustifiedLine(joined, 0, joined.Words.size() - 1, c.Extra), c.Justified) << c.Line << " + " << c.Extra;
    }
    // A part of the line: words 1 to 2 only.
    const TJoinedWords joined = JoinWords("x yy zz w", SplitWords("x yy zz w"));
    // Only the chosen words are returned. Their single gap takes both extra spaces, which makes
    // three.
    EXPECT_EQ(JustifiedLine(joined, 1, 2, 2), "yy   zz");
}

// The same placement done literally on the text: insert next to the next space found from the
// search position, go on after the two spaces, start again at the first space when none is left.
std::string InsertLiterally(std::string line, long long extra)
{
    std::size_t from = 0;
    for (long long k = 0; k < extra; ++k) {
        std::size_t found = line.find(' ', from);
        if (found == std::string::npos)
            found = line.find(' ');
        // With no space in the line, found would still be npos here and insert would throw, so
        // callers asking for extra spaces must pass a line of two or more words.
        line.insert(found, " ");
        // Steps over the space found and the one just inserted. In "a b c" the first insertion is
        // at 1, so the search resumes at 3 and finds the second gap at 4.
        from = found + 2;
    }
    return line;
}

TEST(TextLayoutTest, ExtraSpacesMatchTheLiteralInsertionForManyCounts)
{
    // One, two and five gaps, so 40 extra spaces go round each line several times and the
    // wrap-around is compared as well as the first pass.
    for (const std::string line : {"a b", "aa b cc", "a b c d e f"}) {
        const TJoinedWords joined = JoinWords(line, SplitWords(line));
        for (long long extra = 0; extra <= 40; ++extra)
            EXPECT_EQ(JustifiedLine(joined, 0, joined.Words.size() - 1, extra), InsertLiterally(line, extra))
                << line << " + " << extra;
    }
}

TEST(TextLayoutTest, ColourTexts)
{
    struct TCase {
        const char* Text;
        TTextColour Colour;
    };
    // Three digits are doubled one by one, so f80 means FF 88 00, and the leading # is optional.
    // Any other length, a second #, a non-hex digit or a leading blank gives black, the same value
    // that "#000000" gives.
    const TCase cases[] = {
        {"#000000", {0, 0, 0}},
        {"#fff", {255, 255, 255}},
        {"#FfF", {255, 255, 255}},
        {"12ab34", {0x12, 0xAB, 0x34}},
        {"#12ab34", {0x12, 0xAB, 0x34}},
        {"#f80", {0xFF, 0x88, 0x00}},
        {"#12345", {0, 0, 0}},
        {"#1234567", {0, 0, 0}},
        {"##fff", {0, 0, 0}},
        {"#ggg", {0, 0, 0}},
        {"red", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"#", {0, 0, 0}},
        {" #fff", {0, 0, 0}},
    };
    for (const TCase& c : cases) {
        const TTextColour colour = ParseTextColour(c.Text);
        EXPECT_EQ(colour, c.Colour) << "'" << c.Text << "' gave " << int(colour.Red) << "," << int(colour.Green) << ","
                                    << int(colour.Blue);
    }
}

// ---- the engine's file

TEST(FileWTXTFileTest, AFileThatCannotBeReadOrIsTooLargeOrHasTooLongALineFailsAtCreation)
{
    const test::TTempFolder folder("text");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the engine opens it.
    std::ofstream(folder / "ten.txt") << "0123456789";
    std::ofstream(folder / "lines.txt") << "1234\n12345\r\n\n123456\n";
    std::filesystem::create_directory(folder / "folder.txt");
    TPrinter printer;
    TJobFileTXTInfo info;
    struct TCase {
        std::string Name;
        std::uint64_t Limit;
        std::uint64_t LineLimit;
        std::string Error; // empty: created
    };
    // Both limits are inclusive: 10 bytes pass at 10 and fail at 9. The messages carry the bare
    // file name although the engine is given the full path.
    const TCase cases[] = {
        {"ten.txt", 10, 10, ""},
        {"ten.txt", 9, 10, "The text file is too large to print: 10 bytes (at most 9 bytes)"},
        {"ten.txt", 10, 9, "The text file has a line too long to print: line 1 has 10 bytes (at most 9 bytes)"},
        {"lines.txt", 100, 6, ""},
        {"lines.txt", 100, 5, "The text file has a line too long to print: line 4 has 6 bytes (at most 5 bytes)"},
        {"missing.txt", 10, 10, "Cannot open file \"missing.txt\": No such file or directory"},
        {"folder.txt", 10, 10, "Cannot open file \"folder.txt\": Invalid argument"},
    };
    for (const TCase& c : cases) {
        std::string error;
        try {
            // The checks run in the constructor, so creating the engine is the whole test. If
            // nothing is thrown, error stays empty and matches the cases that expect success.
            TFileWTXT engine((folder / c.Name).string(), printer, info, c.Limit, c.LineLimit);
        } catch (const ETextError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.Error) << c.Name << " limits " << c.Limit << ", " << c.LineLimit;
    }
}

} // namespace
} // namespace vlpt
