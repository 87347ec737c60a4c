// JSON forms of the status records, status flag names and conversions of query values.
#include "watch/ArboTypes.h"

#include "watch/WmiQuery.h"

#include <array>
#include <charconv>
#include <utility>

namespace vlpt {

namespace {

// Converts values between three forms: query results become nullable record fields, records become
// JSON, and status bit masks become lists of names. The FromWmiValue overloads empty their target
// before converting, so a rejected scalar value leaves the field empty instead of stale. Both
// integer overloads share one range check, and the array template hands each element to the scalar
// overload for its type. The JSON side writes a member for every field it visits, whether filled
// or not. The functions keep no state between calls.
struct TFlagName {
    const char* Name;
    std::uint32_t Flag;
};

// Alphabetical, as the printer status descriptions list them.
constexpr std::array<TFlagName, 25> kPrinterStatusNames = {{
    {"BUSY", 0x200},
    {"DOOR_OPEN", 0x400000},
    {"ERROR", 0x2},
    {"INITIALIZING", 0x8000},
    {"IO_ACTIVE", 0x100},
    {"MANUAL_FEED", 0x20},
    {"NO_TONER", 0x40000},
    {"NOT_AVAILABLE", 0x1000},
    {"OFFLINE", 0x80},
    {"OUT_OF_MEMORY", 0x200000},
    {"OUTPUT_BIN_FULL", 0x800},
    {"PAGE_PUNT", 0x80000},
    {"PAPER_JAM", 0x8},
    {"PAPER_OUT", 0x10},
    {"PAPER_PROBLEM", 0x40},
    {"PAUSED", 0x1},
    {"PENDING_DELETION", 0x4},
    {"POWER_SAVE", 0x1000000},
    {"PRINTING", 0x400},
    {"PROCESSING", 0x4000},
    {"SERVER_UNKNOWN", 0x800000},
    {"TONER_LOW", 0x20000},
    {"USER_INTERVENTION", 0x100000},
    {"WAITING", 0x2000},
    {"WARMING_UP", 0x10000},
}};

// One name per job status flag, in flag order.
constexpr std::array<TFlagName, 15> kJobStatusNames = {{
    {"PAUSED", 0x1},
    {"ERROR", 0x2},
    {"DELETING", 0x4},
    {"SPOOLING", 0x8},
    {"PRINTING", 0x10},
    {"OFFLINE", 0x20},
    {"PAPEROUT", 0x40},
    {"PRINTED", 0x80},
    {"DELETED", 0x100},
    {"BLOCKED_DEVQ", 0x200},
    {"USER_INTERVENTION", 0x400},
    {"RESTART", 0x800},
    {"COMPLETE", 0x1000},
    {"RETAINED", 0x2000},
    {"RENDERING_LOCALLY", 0x4000},
}};

// The result follows the table, not the bit positions: printer flags 0x12 give ERROR (0x2) and
// then PAPER_OUT (0x10). Bits without a table entry are passed over silently, and 0 gives an empty
// list.
template <std::size_t N>
std::vector<std::string> NamesOf(const std::array<TFlagName, N>& table, std::uint32_t flags)
{
    std::vector<std::string> names;
    for (const auto& entry : table)
        if (flags & entry.Flag)
            names.emplace_back(entry.Name);
    return names;
}

// Builds the exception but leaves the throw to the caller, which lets functions with a return
// value end in a throw statement.
EWmiQuery ConversionError(const TWmiValue& value, const char* type)
{
    return EWmiQuery("Could not convert variant of type (" + value.TypeName() + ") into type (" + type + ")");
}

// Accepts integers, booleans and decimal text up to max. Null ends in the exception like any other
// kind that does not fit, so callers test for it first.
std::uint64_t ToUnsigned(const TWmiValue& value, std::uint64_t max, const char* type)
{
    switch (value.Kind()) {
    case TWmiValue::TKind::Integer:
        // The sign is tested before the cast, since a negative number would become a large
        // unsigned one.
        if (value.AsInteger() >= 0 && static_cast<std::uint64_t>(value.AsInteger()) <= max)
            return static_cast<std::uint64_t>(value.AsInteger());
        break;
    case TWmiValue::TKind::Boolean:
        return value.AsBoolean() ? 1 : 0;
    case TWmiValue::TKind::Text: {
        const std::string& text = value.AsText();
        std::uint64_t result = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
        // The end pointer must reach the end of the text, so "12a" is refused although from_chars
        // reads 12. Empty text, a sign or a leading space fails as well.
        if (error == std::errc() && end == text.data() + text.size() && result <= max)
            return result;
        break;
    }
    default:
        break;
    }
    throw ConversionError(value, type);
}

// The caller must already have checked that the range lies inside the text and holds only digits.
// The characters '0' and '7' give 0 and then 7.
int Digits(const std::string& text, std::size_t offset, std::size_t count)
{
    int result = 0;
    for (std::size_t i = offset; i < offset + count; ++i)
        result = result * 10 + (text[i] - '0');
    return result;
}

} // namespace

nlohmann::ordered_json ToJSON(const TPrintJobStatus& status)
{
    // ordered_json keeps insertion order, so the order of these assignments is the order on the
    // wire. It differs from the order of the struct's fields.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = ToJSON(status.Id);
    json["state"] = ToJSON(status.State);
    json["state-description"] = ToJSON(status.StateDescription);
    json["completed-pages"] = ToJSON(status.CompletedPages);
    json["date-completed"] = ToJSON(status.DateCompleted);
    json["date-creation"] = ToJSON(status.DateCreation);
    json["date-processing"] = ToJSON(status.DateProcessing);
    json["name"] = ToJSON(status.Name);
    json["printer"] = ToJSON(status.Printer);
    json["total-pages"] = ToJSON(status.TotalPages);
    json["user"] = ToJSON(status.User);
    json["paper"] = ToJSON(status.Paper);
    json["priority"] = ToJSON(status.Priority);
    return json;
}

nlohmann::ordered_json ToJSON(const TExtendedInfoPrinter& info)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // The generic lambda lets each field pick its own ToJSON overload: an empty scalar becomes
    // null, an empty array []. The query property name is not needed here.
    info.ForEachField([&json](const char* key, const char*, const auto& field) { json[key] = ToJSON(field); });
    return json;
}

std::vector<std::string> StatusNames(std::uint32_t printerStatus)
{
    return NamesOf(kPrinterStatusNames, printerStatus);
}

std::vector<std::string> JobStatusNames(std::uint32_t jobStatus)
{
    return NamesOf(kJobStatusNames, jobStatus);
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) {
        if (!text.empty())
            text += ',';
        text += name;
    }
    return text;
}

void FromWmiValue(const TWmiValue& value, TNullableText& field)
{
    field.Clear();
    if (value.IsNull())
        return;
    // An array has no single text form, so it is refused; the other kinds go through ToText.
    if (value.Kind() == TWmiValue::TKind::Array)
        throw ConversionError(value, "String");
    field = value.ToText();
}

void FromWmiValue(const TWmiValue& value, TNullableBoolean& field)
{
    field.Clear();
    switch (value.Kind()) {
    case TWmiValue::TKind::Null:
        return;
    case TWmiValue::TKind::Boolean:
        field = value.AsBoolean();
        return;
    case TWmiValue::TKind::Integer:
        // Any number except 0 counts as true, so -1 is true as well.
        field = value.AsInteger() != 0;
        return;
    case TWmiValue::TKind::Text:
        // Only these two spellings of each word are accepted; "TRUE" or the text "1" ends in the
        // exception.
        if (value.AsText() == "True" || value.AsText() == "true") {
            field = true;
            return;
        }
        if (value.AsText() == "False" || value.AsText() == "false") {
            field = false;
            return;
        }
        break;
    default:
        break;
    }
    throw ConversionError(value, "Boolean");
}

void FromWmiValue(const TWmiValue& value, TNullableDateTime& field)
{
    field.Clear();
    if (value.IsNull())
        return;
    if (value.Kind() != TWmiValue::TKind::Text)
        throw ConversionError(value, "Date");
    // Only the 14 digits of the date and time are read: fraction and offset are ignored.
    const std::string& text = value.AsText();
    // The length is tested first, so the loop never reads past the end of a short text.
    bool valid = text.size() >= 14;
    for (std::size_t i = 0; valid && i < 14; ++i)
        valid = text[i] >= '0' && text[i] <= '9';
    TDateTime dt;
    if (valid) {
        dt.Year = Digits(text, 0, 4);
        dt.Month = Digits(text, 4, 2);
        dt.Day = Digits(text, 6, 2);
        dt.Hour = Digits(text, 8, 2);
        dt.Minute = Digits(text, 10, 2);
        dt.Second = Digits(text, 12, 2);
        static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The month range is tested before the table is indexed with it; the order of the
        // conditions keeps the index within 0 to 11. An all-zero text fails at the year.
        valid = dt.Year >= 1 && dt.Month >= 1 && dt.Month <= 12 && dt.Day >= 1 && dt.Day <= kDaysInMonth[dt.Month - 1]
            && dt.Hour < 24 && dt.Minute < 60 && dt.Second < 60;
    }
    if (!valid)
        throw EWmiQuery("\"" + text + "\" is not a valid date and time");
    field = dt;
}

void FromWmiValue(const TWmiValue& value, TNullableUInt32& field)
{
    field.Clear();
    // Null is no error here: the field simply stays empty.
    if (!value.IsNull())
        field = static_cast<std::uint32_t>(ToUnsigned(value, 0xFFFFFFFFu, "Cardinal"));
}

void FromWmiValue(const TWmiValue& value, TNullableUInt16& field)
{
    field.Clear();
    // The limit is checked before the cast, so 65536 raises an exception instead of wrapping to 0.
    if (!value.IsNull())
        field = static_cast<std::uint16_t>(ToUnsigned(value, 0xFFFFu, "Word"));
}

// A null value gives an empty vector, while a null element stays as an empty entry and keeps its
// position. Nested arrays are refused by the scalar overloads. If an element fails, the vector
// keeps those converted before it plus one empty entry.
template <NullableValue T>
void FromWmiValue(const TWmiValue& value, std::vector<TNullable<T>>& field)
{
    field.clear();
    if (value.IsNull())
        return;
    if (value.Kind() != TWmiValue::TKind::Array) {
        // A scalar where an array is expected is taken as a one-element array.
        field.emplace_back();
        FromWmiValue(value, field.back());
        return;
    }
    for (const auto& element : value.AsArray()) {
        field.emplace_back();
        FromWmiValue(element, field.back());
    }
}

// The template body is visible only in this file, so other files link against these
// instantiations. A new element type needs its own line here.
template void FromWmiValue(const TWmiValue&, std::vector<TNullableText>&);
template void FromWmiValue(const TWmiValue&, std::vector<TNullableBoolean>&);
template void FromWmiValue(const TWmiValue&, std::vector<TNullableDateTime>&);
template void FromWmiValue(const TWmiValue&, std::vector<TNullableUInt32>&);
template void FromWmiValue(const TWmiValue&, std::vector<TNullableUInt16>&);

} // namespace vlpt
