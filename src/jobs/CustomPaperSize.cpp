// Custom paper sizes.
#include "jobs/CustomPaperSize.h"

#include <charconv>
#include <cstddef>
#include <string_view>

namespace vlpt {

namespace {

// Parses custom paper names and converts their dimensions to inches. Match walks the text from
// left to right, with Number consuming each dimension, and returns views into the caller's string,
// so that string must outlive the result. The constructor turns those views into numbers and a
// unit, while IsCustom runs the same match and drops the result, so the two agree on what counts
// as a custom size.
struct TMatch {
    std::string_view Width;
    std::string_view Height;
    std::string_view Unit;
};

// [0-9]+(\.[0-9]+)? at `position`; advances past it. Empty when there is none.
std::string_view Number(std::string_view text, std::size_t& position)
{
    const std::size_t begin = position;
    const auto digits = [&] {
        const std::size_t start = position;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9')
            ++position;
        return position > start;
    };
    if (!digits())
        return {};
    if (position < text.size() && text[position] == '.') {
        const std::size_t dot = position++;
        // Stepping back leaves the dot unread, so "Custom.1.x2" fails in Match, which finds "."
        // where it needs "x".
        if (!digits())
            position = dot; // "1." is the number 1 followed by "."
    }
    return text.substr(begin, position - begin);
}

// The whole of ^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in)?$, case-sensitive.
std::optional<TMatch> Match(std::string_view text)
{
    constexpr std::string_view kPrefix = "Custom.";
    if (text.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    std::size_t position = kPrefix.size();
    TMatch match;
    match.Width = Number(text, position);
    if (match.Width.empty() || position >= text.size() || text[position] != 'x')
        return std::nullopt;
    ++position;
    match.Height = Number(text, position);
    if (match.Height.empty())
        return std::nullopt;
    // Everything after the height must be a unit, which anchors the match at the end of the text:
    // "Custom.8.5x11inch" leaves "inch" and is refused.
    match.Unit = text.substr(position);
    if (!match.Unit.empty() && match.Unit != "mm" && match.Unit != "cm" && match.Unit != "in")
        return std::nullopt;
    return match;
}

// Locale-independent: from_chars always reads "." as the decimal separator.
double ReadNumber(std::string_view text)
{
    double value = 0;
    // Match has already limited the text to digits with at most one inner dot, so no sign or
    // exponent gets here.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// An inch is 25.4 mm, so a width of 210 mm gives about 8.27; inches pass through unchanged.
double ToInches(double value, TPaperUnit unit)
{
    switch (unit) {
    case TPaperUnit::Millimetres:
        return value / 25.4;
    case TPaperUnit::Centimetres:
        return value / 2.54;
    case TPaperUnit::Inches:
        break;
    }
    return value;
}

} // namespace

TCustomPaperSize::TCustomPaperSize(const std::string& text)
{
    const std::optional<TMatch> match = Match(text);
    if (!match)
        throw EJobInvalid("Invalid custom paper format");
    m_width = ReadNumber(match->Width);
    m_height = ReadNumber(match->Height);
    const std::string_view unit = match->Unit;
    // Match let through only the three units or none, so the last branch covers both "in" and a
    // missing unit.
    m_unit = unit == "mm" ? TPaperUnit::Millimetres : unit == "cm" ? TPaperUnit::Centimetres : TPaperUnit::Inches;
}

bool TCustomPaperSize::IsCustom(const std::string& text)
{
    return Match(text).has_value();
}

double TCustomPaperSize::WidthInches() const
{
    return ToInches(m_width, m_unit);
}

double TCustomPaperSize::HeightInches() const
{
    return ToInches(m_height, m_unit);
}

} // namespace vlpt
