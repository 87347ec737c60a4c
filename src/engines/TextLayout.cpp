// Plain text rules: decoding, lines, words, wrapping, justification, colours.
#include "engines/TextLayout.h"

#include "shell/Owned.h"

#include <glib.h>

#include <cmath>

namespace vlpt {

namespace {

// Prepares plain text for a typesetter that does the measuring itself. DecodeText gives valid
// UTF-8, SplitLines cuts it into lines, SplitWords finds the words of a line and JoinWords
// rewrites them with single spaces. WrapWords handles word indexes only and gets widths from a
// callback; its ranges fit JustifiedLine, which reads the joined text. Positions are byte offsets,
// and cuts fall only at ASCII bytes, so no character is split.
constexpr gunichar kReplacement = 0xFFFD;

void AppendCodePoint(std::string& out, gunichar code)
{
    // g_unichar_to_utf8 writes at most 6 bytes and no terminator, so the returned length is
    // needed.
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(code, buffer)));
}

// UTF-16 code units read in the given byte order; lone surrogates, NUL (which the typesetter cannot
// take) and an odd last byte become U+FFFD.
std::string FromUtf16(std::string_view bytes, bool bigEndian)
{
    const auto unit = [&](std::size_t at) {
        // The unsigned casts keep bytes above 0x7F from being sign-extended into the high bits.
        const auto high = static_cast<unsigned char>(bytes[at + (bigEndian ? 0 : 1)]);
        const auto low = static_cast<unsigned char>(bytes[at + (bigEndian ? 1 : 0)]);
        return static_cast<gunichar>(high << 8 | low);
    };
    std::string out;
    // A unit takes at most 3 bytes and a surrogate pair 4, so only the mark for an odd last byte
    // can outgrow this.
    out.reserve(bytes.size() / 2 * 3);
    std::size_t at = 0;
    for (; at + 1 < bytes.size(); at += 2) {
        const gunichar first = unit(at);
        if (first >= 0xD800 && first <= 0xDBFF && at + 3 < bytes.size()) {
            const gunichar second = unit(at + 2);
            if (second >= 0xDC00 && second <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step skips the
                // second unit.
                AppendCodePoint(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                at += 2;
                continue;
            }
        }
        // A high surrogate without its partner costs only itself; the unit after it is read
        // afresh.
        AppendCodePoint(out, first == 0 || (first >= 0xD800 && first <= 0xDFFF) ? kReplacement : first);
    }
    if (at < bytes.size())
        AppendCodePoint(out, kReplacement);
    return out;
}

// Bytes from 0x80 up never separate, so multi-byte characters stay whole and a no-break space
// belongs to its word.
bool Separator(unsigned char c)
{
    return c <= 0x20 || c == 0x7F;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string DecodeText(std::string bytes)
{
    const std::string_view view = bytes;
    if (view.starts_with("\xFF\xFE"))
        return FromUtf16(view.substr(2), false);
    if (view.starts_with("\xFE\xFF"))
        return FromUtf16(view.substr(2), true);
    // The erase leaves `view` with the old length, so from here on only `bytes` is used.
    if (view.starts_with("\xEF\xBB\xBF"))
        bytes.erase(0, 3);
    // An embedded NUL fails this check just as a broken sequence does, and goes on to the repair
    // below.
    if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr))
        return bytes;
    const TOwned<gchar, g_free> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return valid.get();
}

std::vector<std::string> TTextLines::ToVector() const
{
    std::vector<std::string> lines;
    lines.reserve(size());
    for (std::size_t index = 0; index < size(); ++index)
        lines.emplace_back((*this)[index]);
    return lines;
}

TTextLines SplitLines(std::string_view text)
{
    TTextLines lines;
    // Counting first avoids regrowing the buffers for a large text. CR LF counts twice, which only
    // reserves too much.
    std::size_t breaks = 0;
    for (const char c : text)
        breaks += c == '\n' || c == '\r';
    lines.reserve(breaks + 1, text.size());
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        // In "a\r\n\nb" the first break takes two bytes and the next one, giving "a", an empty
        // line and "b".
        begin = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

std::vector<TWordSpan> SplitWords(std::string_view line)
{
    std::vector<TWordSpan> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && Separator(static_cast<unsigned char>(line[at])))
            ++at;
        // Without this, trailing blanks would yield an empty word.
        if (at == line.size())
            break;
        const std::size_t begin = at;
        while (at < line.size() && !Separator(static_cast<unsigned char>(line[at])))
            ++at;
        words.push_back({begin, at});
    }
    return words;
}

TJoinedWords JoinWords(std::string_view line, const std::vector<TWordSpan>& words)
{
    TJoinedWords joined;
    joined.Words.reserve(words.size());
    for (const TWordSpan& word : words) {
        // Empty text marks the first word, which holds because SplitWords gives no empty spans.
        if (!joined.Text.empty())
            joined.Text += ' ';
        const std::size_t begin = joined.Text.size();
        joined.Text.append(line.substr(word.Begin, word.End - word.Begin));
        joined.Words.push_back({begin, joined.Text.size()});
    }
    return joined;
}

std::vector<TWrappedLine> WrapWords(std::size_t wordCount, double availableWidth,
                                    const std::function<double(std::size_t first, std::size_t last)>& width)
{
    std::vector<TWrappedLine> lines;
    std::size_t first = 0;
    // Starting at 1 leaves a line's first word unmeasured, so a word that is too wide still gets a
    // line and the loop moves on.
    for (std::size_t word = 1; word < wordCount; ++word) {
        // Equal width still fits. With 10 available, a space of 1 and words of 4, 5 and 3, the
        // first two fill 10 and stay together; the third would make 14 and starts a new line.
        if (availableWidth < width(first, word)) {
            lines.push_back({first, word - 1, true});
            first = word;
        }
    }
    // The last line is never marked broken, so it is not justified. No words give no lines.
    if (wordCount > 0)
        lines.push_back({first, wordCount - 1, false});
    return lines;
}

std::string JustifiedLine(const TJoinedWords& joined, std::size_t first, std::size_t last, long long extra)
{
    const std::string_view text = joined.Text;
    const auto words = [&](std::size_t from, std::size_t to) {
        return text.substr(joined.Words[from].Begin, joined.Words[to].End - joined.Words[from].Begin);
    };
    // `last` must not be below `first`, or this wraps to a huge count.
    const std::size_t gapCount = last - first;
    if (gapCount == 0 || extra < 1)
        return std::string(words(first, last));
    // The spaces of each gap, and the search position as a gap and a space within it: putting a
    // space next to the found one and going on two spaces further stays in the gap while it has
    // spaces left there, else moves to the next gap's first space, or past the last gap.
    std::vector<long long> gaps(gapCount, 1);
    std::size_t gap = 0;
    long long offset = 0;
    // Over two gaps, three extra spaces give 3 and 2. The position is then still inside the first
    // gap, so a fourth gives 4 and 2, not 3 and 3.
    for (long long k = 0; k < extra; ++k) {
        if (gap == gapCount) {
            gap = 0;
            offset = 0;
        }
        ++gaps[gap];
        offset += 2;
        if (offset >= gaps[gap]) {
            ++gap;
            offset = 0;
        }
    }
    std::string line;
    line.reserve(words(first, last).size() + static_cast<std::size_t>(extra));
    for (std::size_t word = first; word <= last; ++word) {
        if (word > first)
            line.append(static_cast<std::size_t>(gaps[word - first - 1]), ' ');
        line.append(words(word, word));
    }
    return line;
}

TTextColour ParseTextColour(std::string_view text)
{
    if (text.starts_with('#'))
        text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 3)
        return {};
    int digits[6] = {};
    // One bad digit makes the whole colour black; no part of it is kept.
    for (std::size_t k = 0; k < text.size(); ++k) {
        digits[k] = HexDigit(text[k]);
        if (digits[k] < 0)
            return {};
    }
    // Times 17 doubles the digit: 8 becomes 136, which is 0x88, and F becomes 255.
    if (text.size() == 3)
        return {static_cast<std::uint8_t>(digits[0] * 17), static_cast<std::uint8_t>(digits[1] * 17),
                static_cast<std::uint8_t>(digits[2] * 17)};
    return {static_cast<std::uint8_t>(digits[0] * 16 + digits[1]), static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
            static_cast<std::uint8_t>(digits[4] * 16 + digits[5])};
}

} // namespace vlpt
