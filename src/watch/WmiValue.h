// TWmiValue: one property value of a printer or print-job query, and the objects made of them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vlpt {

struct TDateTime;

// A query failed: unknown class or property, a condition that does not parse, the server unreachable.
class EWmiQuery : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One property value as a query returns it: null, text, Boolean, integer or array of values.
// Date-times are texts in the 14-digit form "yyyymmddHHMMSS.ffffff+ooo". A plain value: any thread.
class TWmiValue {
public:
    enum class TKind { Null, Text, Boolean, Integer, Array };

    TWmiValue() = default;
    static TWmiValue Text(std::string text);
    static TWmiValue Boolean(bool value);
    static TWmiValue Integer(std::int64_t value);
    static TWmiValue Array(std::vector<TWmiValue> elements);
    // A date-time in the query text form, offset +000.
    static TWmiValue DateTime(const TDateTime& value);

    TKind Kind() const { return m_kind; }
    bool IsNull() const { return m_kind == TKind::Null; }
    const std::string& AsText() const { return m_text; }
    bool AsBoolean() const { return m_integer != 0; }
    std::int64_t AsInteger() const { return m_integer; }
    const std::vector<TWmiValue>& AsArray() const { return m_array; }

    // The row text: "<null>", "[a,b]" for arrays, "True"/"False", decimal numbers, text as it is.
    std::string ToText() const;
    // The type's name for conversion messages.
    std::string TypeName() const;

private:
    TKind m_kind = TKind::Null;
    std::string m_text;
    std::int64_t m_integer = 0;
    std::vector<TWmiValue> m_array;
};

// One returned object: its properties in the requested order (all properties, in class order, for "*").
using TWmiObject = std::vector<std::pair<std::string, TWmiValue>>;

// The object's property of that name, letter case ignored as the query language does; null when
// the object has none.
const TWmiValue* FindWmiProperty(const TWmiObject& object, const std::string& name);

} // namespace vlpt
