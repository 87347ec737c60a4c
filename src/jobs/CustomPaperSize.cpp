// Custom paper sizes.
#include "jobs/CustomPaperSize.h"

#include <charconv>
#include <regex>

namespace vlpt {

namespace {

const std::regex& Pattern()
{
    static const std::regex pattern(R"(^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in)?$)");
    return pattern;
}

// Locale-independent: from_chars always reads "." as the decimal separator.
double ReadNumber(const std::string& text)
{
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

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
    std::smatch match;
    if (!std::regex_match(text, match, Pattern()))
        throw EJobInvalid("Invalid custom paper format");
    m_width = ReadNumber(match[1].str());
    m_height = ReadNumber(match[3].str());
    const std::string unit = match[5].str();
    m_unit = unit == "mm" ? TPaperUnit::Millimetres : unit == "cm" ? TPaperUnit::Centimetres : TPaperUnit::Inches;
}

bool TCustomPaperSize::IsCustom(const std::string& text)
{
    return std::regex_match(text, Pattern());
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
