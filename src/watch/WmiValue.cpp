// Query property values: construction and their row texts.
#include "watch/WmiValue.h"

#include "watch/Nullable.h"

#include <strings.h>

#include <cstdio>

namespace vlpt {

// Builds query values and turns them into text. Each factory starts from a null value and sets the
// kind plus the one field that kind uses; Boolean shares m_integer with Integer, as 0 or 1.
// DateTime makes a plain Text value, so date-times compare and print as text.
TWmiValue TWmiValue::Text(std::string text)
{
    TWmiValue value;
    value.m_kind = TKind::Text;
    value.m_text = std::move(text);
    return value;
}

TWmiValue TWmiValue::Boolean(bool flag)
{
    TWmiValue value;
    value.m_kind = TKind::Boolean;
    value.m_integer = flag ? 1 : 0;
    return value;
}

TWmiValue TWmiValue::Integer(std::int64_t number)
{
    TWmiValue value;
    value.m_kind = TKind::Integer;
    value.m_integer = number;
    return value;
}

TWmiValue TWmiValue::Array(std::vector<TWmiValue> elements)
{
    TWmiValue value;
    value.m_kind = TKind::Array;
    value.m_array = std::move(elements);
    return value;
}

TWmiValue TWmiValue::DateTime(const TDateTime& dt)
{
    char text[40];
    // The fraction has six digits, so milliseconds are scaled to microseconds: 5 March 2024
    // 14:07:09 and 250 ms becomes "20240305140709.250000+000". The offset is a fixed text; no time
    // zone conversion happens here.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06d+000", dt.Year, dt.Month, dt.Day, dt.Hour, dt.Minute,
        dt.Second, dt.Millisecond * 1000);
    return Text(text);
}

std::string TWmiValue::ToText() const
{
    switch (m_kind) {
    case TKind::Null:
        return "<null>";
    case TKind::Text:
        return m_text;
    case TKind::Boolean:
        return m_integer ? "True" : "False";
    case TKind::Integer:
        return std::to_string(m_integer);
    case TKind::Array: {
        std::string text = "[";
        for (std::size_t i = 0; i < m_array.size(); ++i) {
            if (i)
                text += ',';
            // Elements render themselves, so nested arrays work, but texts are neither quoted nor
            // escaped: "a,b" as one element reads like two.
            text += m_array[i].ToText();
        }
        return text + "]";
    }
    }
    return {};
}

std::string TWmiValue::TypeName() const
{
    switch (m_kind) {
    case TKind::Null:
        return "Null";
    case TKind::Text:
        return "UnicodeString";
    case TKind::Boolean:
        return "Boolean";
    case TKind::Integer:
        return "Int64";
    case TKind::Array:
        return "Array";
    }
    return {};
}

// Scans in order and returns the first match. The pointer leads into `object`, so it is valid only
// while that object lives and its list is unchanged.
const TWmiValue* FindWmiProperty(const TWmiObject& object, const std::string& name)
{
    for (const auto& [key, value] : object)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return &value;
    return nullptr;
}

} // namespace vlpt
