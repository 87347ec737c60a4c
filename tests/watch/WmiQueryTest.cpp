// WQL conditions and the row text of query values (no server needed).
#include "watch/WmiQuery.h"

#include "watch/Nullable.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

// One object shared by the tests, with text, boolean, integer and null values. The caption
// contains both kinds of quote and a backslash to exercise the escapes, and 0x24d is the 589 used
// in the conditions.
const TWmiObject& Printer()
{
    static const TWmiObject kPrinter = {
        {"Caption", TWmiValue::Text("Office \"A\" O'Brien\\1")},
        {"Default", TWmiValue::Boolean(true)},
        {"Attributes", TWmiValue::Integer(0x24d)},
        {"Location", TWmiValue()},
        {"Name", TWmiValue::Text("vlpt-raw, 12")},
    };
    return kPrinter;
}

TEST(WqlConditions, MatchLiterallyWithEscapes)
{
    struct TCase {
        const char* Condition;
        bool Expected;
    };
    // Keywords, property names and text compare without regard to case. LIKE must cover the whole
    // value: in '%RAW, 1_' the % takes "vlpt-" and the _ takes the final 2, while 'raw%' fails
    // because the name does not begin with raw. The null Location does not equal 'x'; IS NULL is
    // what finds it.
    static const TCase kCases[] = {
        {R"(Caption = "Office \"A\" O\'Brien\\1")", true},
        {R"(Caption = 'Office "A" O\'Brien\\1')", true},
        {R"(Caption = "office \"a\" o\'brien\\1")", true},
        {R"(Caption = "Office")", false},
        {R"(Caption = "Office \"A\" O\'Brien\\1" OR Caption <> "")", true},
        {R"(Caption = "x\" OR Caption <> \"")", false},
        {"Default = TRUE", true},
        {"Default = false", false},
        {"Default <> FALSE AND Attributes = 589", true},
        {"Attributes > 500 AND Attributes <= 589", true},
        {"Attributes < 500", false},
        {"NOT (Attributes < 500)", true},
        {"Location IS NULL", true},
        {"Location IS NOT NULL", false},
        {"Location = 'x'", false},
        {"Name LIKE '%raw%'", true},
        {"Name LIKE '%RAW, 1_'", true},
        {"Name LIKE 'raw%'", false},
        {"Name LIKE '%[0-9]'", true},
        {"Name LIKE '%[^0-9]'", false},
        {"name like '%12'", true},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.Expected, WqlMatches(c.Condition, Printer())) << c.Condition;
}

TEST(WqlConditions, MalformedConditionsAndUnknownPropertiesFail)
{
    // "Missing = 1" is well formed and fails when the property is looked up; the others are broken
    // in syntax, including text left over after a complete condition. Both kinds give the same
    // message.
    for (const char* bad : {"Caption =", "Caption = 'open", "= 'x'", "Caption 'x'", "(Caption = 'x'", "Caption = 'x')",
             "Missing = 1", "Caption = 'x' AND", "Caption ~ 'x'", "Caption = 'x' Default"}) {
        try {
            (void)WqlMatches(bad, Printer());
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const EWmiQuery& e) {
            EXPECT_STREQ("Invalid query", e.what()) << bad;
        }
    }
}

// A condition is parsed once: a text that does not parse fails when it is made, before any object
// is seen; one that parses is tested on each object in turn, and an unknown property fails then.
TEST(WqlConditions, ParsedOnceAndTestedOnEachObject)
{
    EXPECT_THROW(TWqlCondition("Caption = 'open"), EWmiQuery);
    EXPECT_TRUE(TWqlCondition().Empty());
    EXPECT_TRUE(TWqlCondition().Matches(Printer())) << "no condition: every object";

    // Attributes is 589 in both objects, so the second term holds and Location alone decides the
    // result.
    const TWqlCondition located("Location IS NOT NULL AND Attributes > 500");
    // A copy, because Printer() returns a reference to the shared constant object.
    TWmiObject elsewhere = Printer();
    for (auto& [name, value] : elsewhere)
        if (name == "Location")
            value = TWmiValue::Text("Hall");
    EXPECT_FALSE(located.Matches(Printer()));
    EXPECT_TRUE(located.Matches(elsewhere));
    EXPECT_FALSE(located.Matches(Printer())) << "nothing of one object stays for the next";

    const TWqlCondition unknown("Caption = 'x' OR Missing = 1");
    EXPECT_THROW((void)unknown.Matches(Printer()), EWmiQuery) << "looked up whatever the other term gives";
}

// Every truncation of a valid condition either parses or fails with the query's own error.
TEST(WqlConditions, EveryTruncationParsesOrFailsCleanly)
{
    const std::string full = R"((Caption = 'Office "A" O'Brien\1' OR NOT Attributes >= 5) AND Location IS NOT NULL AND Name LIKE '%[0-9]')";
    // Runs from the empty prefix, which is a condition that matches everything, up to and
    // including the whole text.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const std::string prefix = full.substr(0, n);
        // The result of a match is ignored. An exception of another type is not caught here and
        // would fail the test.
        try {
            (void)TWqlCondition(prefix).Matches(Printer());
        } catch (const EWmiQuery& e) {
            EXPECT_STREQ("Invalid query", e.what()) << prefix;
        }
    }
}

TEST(WmiValues, RowTextForms)
{
    EXPECT_EQ("<null>", TWmiValue().ToText());
    EXPECT_EQ("True", TWmiValue::Boolean(true).ToText());
    EXPECT_EQ("False", TWmiValue::Boolean(false).ToText());
    EXPECT_EQ("589", TWmiValue::Integer(589).ToText());
    EXPECT_EQ("PDF", TWmiValue::Text("PDF").ToText());
    // Elements are joined by commas without spaces; a null inside an array keeps its <null> form,
    // and nested arrays get their own brackets.
    EXPECT_EQ("[4,<null>,[a,b]]",
        TWmiValue::Array({TWmiValue::Integer(4), TWmiValue(), TWmiValue::Array({TWmiValue::Text("a"), TWmiValue::Text("b")})})
            .ToText());
    EXPECT_EQ("[]", TWmiValue::Array({}).ToText());
    // Month, day and time parts are padded to two digits, and the 250 milliseconds are written as
    // a six-digit fraction, 250000, followed by the offset +000.
    EXPECT_EQ("20240305140709.250000+000", TWmiValue::DateTime(TDateTime{2024, 3, 5, 14, 7, 9, 250}).ToText());
}

TEST(WmiQuery, UnknownClassFails)
{
    // A class that is not supported throws instead of giving an empty result, which a caller could
    // take for "no rows".
    EXPECT_THROW(WmiQuery("Win32_Process", {"Name"}, ""), EWmiQuery);
}

} // namespace
} // namespace vlpt
