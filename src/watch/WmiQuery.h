// WmiQuery: the printer and print-job query helper, answered from the CUPS server's attributes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
// Date-times are texts in the 14-digit form "yyyymmddHHMMSS.ffffff+ooo".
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

// The objects of `className` ("Win32_Printer" or "Win32_PrintJob") that satisfy `condition`
// (a WQL condition; empty selects all), with the named properties; an empty list or "*" gives every
// property. Any thread (each query uses a server connection of its own). A server that keeps any
// request waiting longer than `timeout` fails the query. Throws EWmiQuery.
std::vector<TWmiObject> WmiQueryObjects(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The "Win32_Printer" object of the one queue called `name`, every property in class order, read
// with one request for that queue; nothing when the server has no such queue. Any thread.
// Throws EWmiQuery when the server cannot be reached or does not answer within `timeout`.
std::optional<TWmiObject> WmiPrinterObject(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same, as rows of "name=value" texts, one entry per requested property, in request order.
std::vector<std::vector<std::string>> WmiQuery(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether `object` satisfies the WQL condition: comparisons (=, <>, !=, <, >, <=, >=, LIKE, IS [NOT] NULL)
// of a property with a quoted text (backslash escapes), a number or TRUE/FALSE/NULL, joined by
// AND, OR, NOT and parentheses. Texts compare without regard to letter case, as WQL does.
// Throws EWmiQuery("Invalid query") for a condition that does not parse or names an unknown property.
bool WqlMatches(const std::string& condition, const TWmiObject& object);

} // namespace vlpt
