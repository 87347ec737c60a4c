// Bounded JSON reading: the depth scan, the value count, repeated names, and values read exactly
// as nlohmann's own reader reads them.
#include "messaging/JsonReader.h"

#include <gtest/gtest.h>

#include <string>

namespace vlpt {
namespace {

// Runs JsonDepthWithin and ParseJson over tables of texts and limits. The depth scan is tried
// alone first. Outcome then turns the ways ParseJson can end into a word, so that a single table
// covers depth, value count, repeated names, syntax and number range for both nlohmann value
// types. The last test compares accepted texts with what nlohmann's own parse makes of them.
TEST(JsonReader, DepthCountsBracketsOutsideStringsOnly)
{
    struct TCase {
        std::string text;
        std::uint64_t maxDepth;
        bool within;
    };
    // Depth is the number of brackets open at once, with both kinds counted alike: {"a":{"b":[]}}
    // opens three, so a limit of 3 passes and 2 does not, while [[],[],[]] has at most two open.
    // The scan judges depth and not syntax, so empty and unbalanced texts get an answer too.
    const TCase cases[] = {
        {"", 0, true},
        {"0", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"[[]]", 1, false},
        {"[[]]", 2, true},
        {R"({"a":{"b":[]}})", 3, true},
        {R"({"a":{"b":[]}})", 2, false},
        {"[[],[],[]]", 2, true},
        // Brackets inside strings, also after escaped quotes and backslashes, are text.
        {R"(["[[[[{{{{"])", 1, true},
        {R"(["\"[[[["])", 1, true},
        {R"(["\\",[[]]])", 2, false},
        {R"(["\\\"[[",[]])", 2, true},
        {R"({"[[[":"]]]"})", 1, true},
        // Stray closing brackets do not lend depth to what follows.
        {"]]]][", 1, true},
        {"]]]][[", 1, false},
        {"[" + std::string(100000, '[') + std::string(100001, ']'), 128, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(JsonDepthWithin(c.text, c.maxDepth), c.within) << c.text.substr(0, 40) << " / " << c.maxDepth;
}

// The outcome of reading `text` into both value types: "ok", or which refusal.
template <typename Json>
std::string Outcome(const std::string& text, std::uint64_t maxDepth, std::uint64_t maxValues)
{
    // nlohmann::json and ordered_json share their exception classes, so these handlers serve both
    // instantiations. An exception of another type gets no word here and fails the calling test.
    try {
        ParseJson<Json>(text, maxDepth, maxValues);
        return "ok";
    } catch (const EJsonTooDeep&) {
        return "deep";
    } catch (const EJsonTooManyValues&) {
        return "values";
    } catch (const EJsonDuplicateName&) {
        return "duplicate";
    } catch (const nlohmann::json::parse_error&) {
        return "syntax";
    } catch (const nlohmann::json::out_of_range&) {
        return "range";
    }
}

// The last name decides whether the object repeats one: ManyMembers(50, "m17") has m17 twice,
// ManyMembers(50, "other") has 51 different names.
std::string ManyMembers(int count, const std::string& last)
{
    std::string text = "{";
    for (int index = 0; index < count; ++index)
        text += "\"m" + std::to_string(index) + "\":" + std::to_string(index) + ",";
    return text + "\"" + last + "\":true}";
}

TEST(JsonReader, LimitsRepeatedNamesAndSyntaxEachHaveTheirRefusal)
{
    struct TCase {
        std::string text;
        std::uint64_t maxDepth;
        std::uint64_t maxValues;
        const char* outcome;
    };
    // Objects, arrays and the values in them each count as one value: {"a":[true,null,"x"]} is an
    // object, an array and three scalars, so a limit of 5 passes and 4 is refused.
    const TCase cases[] = {
        {"[[[0]]]", 3, 100, "ok"},
        {"[[[0]]]", 2, 100, "deep"},
        {R"({"a":[true,null,"x"]})", 2, 5, "ok"},
        {R"({"a":[true,null,"x"]})", 2, 4, "values"},
        {"[1,2,3]", 1, 4, "ok"},
        {"[1,2,3]", 1, 3, "values"},
        {"[]", 1, 1, "ok"},
        {"{}", 1, 1, "ok"},
        {R"("text")", 0, 1, "ok"},
        // Member names are not values.
        {R"({"a":1,"b":2})", 1, 3, "ok"},
        {R"({"a":1,"a":2})", 1, 100, "duplicate"},
        {R"({"a":{"b":1,"b":1}})", 2, 100, "duplicate"},
        {R"([{"a":1},{"a":1}])", 2, 100, "ok"},
        {ManyMembers(50, "m17"), 1, 1000, "duplicate"},
        {ManyMembers(50, "other"), 1, 1000, "ok"},
        {R"({"a":1)", 1, 100, "syntax"},
        {"[1] [2]", 1, 100, "syntax"},
        {"{\"a\":\"\xff\"}", 1, 100, "syntax"},
        {"", 1, 100, "syntax"},
        {"1e99999", 1, 100, "range"},
        // Too deep wins over broken: the scan comes first.
        {"[[[[", 2, 100, "deep"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(Outcome<nlohmann::json>(c.text, c.maxDepth, c.maxValues), c.outcome);
        EXPECT_EQ(Outcome<nlohmann::ordered_json>(c.text, c.maxDepth, c.maxValues), c.outcome);
    }
}

TEST(JsonReader, ValuesAreReadAsTheLibraryReadsThemAndOrderedObjectsKeepTheirOrder)
{
    // The two long integers are the largest unsigned and signed 64-bit values, which a reader
    // going through double would round.
    const std::string texts[] = {
        "null",
        "[true,false,null]",
        R"({"z":1,"a":-2,"m":18446744073709551615,"f":-1.5e-3,"i":9223372036854775807})",
        R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","e":"","nested":{"x":[[],{},[{"y":[1,[2,[3]]]}]]}})",
        "  [ 1 , { \"k\" : \"v\" } ]  ",
        ManyMembers(200, "last"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(ParseJson<nlohmann::json>(text, 16, 10000), nlohmann::json::parse(text));
        const nlohmann::ordered_json ordered = ParseJson<nlohmann::ordered_json>(text, 16, 10000);
        EXPECT_EQ(ordered, nlohmann::ordered_json::parse(text));
        // Comparing json values treats an integer and an equal fraction as the same; the dumped
        // text tells 1 from 1.0, so it also shows that the kind of number was kept.
        EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
    }
}

} // namespace
} // namespace vlpt
