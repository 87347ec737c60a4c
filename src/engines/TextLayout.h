// The rules of plain text typesetting that need no font: decoding, lines, words, wrapping,
// justification and the colour text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt {

// The file's bytes as UTF-8 text. A byte-order mark decides the encoding (UTF-8, UTF-16 little or
// big endian) and is dropped; without one the bytes are UTF-8. What does not decode (a broken
// sequence, a lone surrogate, an odd last byte) and NUL become U+FFFD, so the result is always
// valid UTF-8. Valid UTF-8 is returned in the same storage: a large text is not held twice.
std::string DecodeText(std::string bytes);

// Lines kept in one buffer, each known by where it ends: a line costs its bytes and 8 more, however
// short (a text of line breaks alone would take four times its size as separate strings). A value.
class TTextLines {
public:
    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    std::string_view operator[](std::size_t index) const
    {
        const std::size_t begin = index == 0 ? 0 : m_ends[index - 1];
        return std::string_view(m_text).substr(begin, m_ends[index] - begin);
    }
    void push_back(std::string_view line)
    {
        m_text.append(line);
        m_ends.push_back(m_text.size());
    }
    void reserve(std::size_t lines, std::size_t bytes)
    {
        m_ends.reserve(lines);
        m_text.reserve(bytes);
    }
    std::vector<std::string> ToVector() const;

private:
    std::string m_text;
    std::vector<std::size_t> m_ends;
};

// The text cut into lines at CR, LF and CR LF; a break at the very end starts no further line,
// so empty text has no lines.
TTextLines SplitLines(std::string_view text);

// A word of a line: bytes [Begin, End).
struct TWordSpan {
    std::size_t Begin = 0;
    std::size_t End = 0;
    friend bool operator==(const TWordSpan&, const TWordSpan&) = default;
};

// The words of `line`, separated by runs of blanks and control characters (bytes up to U+0020,
// and DEL); leading and trailing ones belong to no word.
std::vector<TWordSpan> SplitWords(std::string_view line);

// The words joined by one space each, and where each word lies in that text.
struct TJoinedWords {
    std::string Text;
    std::vector<TWordSpan> Words;
};
TJoinedWords JoinWords(std::string_view line, const std::vector<TWordSpan>& words);

// A wrapped line: words First to Last of its source line. Broken: finished because the next word
// did not fit (only such lines are justified).
struct TWrappedLine {
    std::size_t First = 0;
    std::size_t Last = 0;
    bool Broken = false;
    friend bool operator==(const TWrappedLine&, const TWrappedLine&) = default;
};

// Wraps `wordCount` (at least 1) words into lines no wider than `availableWidth` where they can
// be: a word joins the current line while the width of the current line, one space and the word
// is not above it; a word wider than that stays whole on a line of its own. `width(first, last)`
// is the width of words first..last joined by single spaces, in the same unit.
std::vector<TWrappedLine> WrapWords(std::size_t wordCount, double availableWidth,
                                    const std::function<double(std::size_t first, std::size_t last)>& width);

// Words first..last of `joined` with `extra` further spaces put into the gaps: one at a time,
// each next to the next space found from the search position, left to right, the search going on
// after the two spaces, and starting again at the line's first space when none is found further
// on. Costs time in proportion to the words and the extra spaces. No gaps or extra below 1: the
// words as they are joined.
std::string JustifiedLine(const TJoinedWords& joined, std::size_t first, std::size_t last, long long extra);

// A colour, 0..255 each.
struct TTextColour {
    std::uint8_t Red = 0;
    std::uint8_t Green = 0;
    std::uint8_t Blue = 0;
    friend bool operator==(const TTextColour&, const TTextColour&) = default;
};

// An optional "#" then hexadecimal digits: 6 give red, green and blue; 3 stand for 6 with each
// digit doubled; anything else is black.
TTextColour ParseTextColour(std::string_view text);

} // namespace vlpt
