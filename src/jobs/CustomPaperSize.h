// A custom paper size named in a printer target's "paper" value, such as Custom.210x297mm.
#pragma once

#include "jobs/JobErrors.h"

#include <optional>
#include <string>

namespace vlpt {

enum class TPaperUnit : int { Millimetres = 0, Centimetres = 1, Inches = 2 };

// A value type; any thread.
class TCustomPaperSize {
public:
    // Parses "Custom.<width>x<height>[mm|cm|in]" (no unit: inches), "." as the decimal separator
    // whatever the locale. Throws EJobInvalid "Invalid custom paper format" when it does not match.
    explicit TCustomPaperSize(const std::string& text);
    TCustomPaperSize(double width, double height, TPaperUnit unit) : m_width(width), m_height(height), m_unit(unit) {}

    // Whether `text` names a custom size (matches the pattern, case-sensitively).
    static bool IsCustom(const std::string& text);

    double Width() const { return m_width; }
    double Height() const { return m_height; }
    TPaperUnit Unit() const { return m_unit; }
    // The size in inches.
    double WidthInches() const;
    double HeightInches() const;

private:
    double m_width = 0;
    double m_height = 0;
    TPaperUnit m_unit = TPaperUnit::Inches;
};

} // namespace vlpt
