// The wire layout of JSON sent to pages.
#include "messaging/JsonWriter.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

// Compares the output of WriteJson and WriteEnvelope with exact text. Objects have a space inside
// their braces and on both sides of the colon, arrays have none inside their brackets, and empty
// ones are written as {} and []. WriteEnvelope is held against WriteJson of the equivalent object,
// so the object layout is the reference for both. The remaining tests read the output back and
// append it to existing text.
TEST(JsonWriter, WritesTheWireLayout)
{
    struct TCase {
        const char* name;
        TJson value;
        const char* expected;
    };
    // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
    // fit a signed literal before the minus is applied.
    const TCase cases[] = {
        {"empty object", TJson::object(), "{}"},
        {"empty array", TJson::array(), "[]"},
        {"null", nullptr, "null"},
        {"booleans", TJson::array({true, false}), "[true, false]"},
        {"integers", TJson::array({0, -5, 18446744073709551615ull, -9223372036854775807ll - 1}),
         "[0, -5, 18446744073709551615, -9223372036854775808]"},
        {"fractions", TJson::array({0.5, 2.25, -1e-7}), "[0.5, 2.25, -1e-07]"},
        {"one member", TJson{{"pong", nullptr}}, "{ \"pong\" : null }"},
        {"members keep their order",
         TJson{{"id", "1"}, {"type", "message"}, {"data", {{"pong", nullptr}}}},
         "{ \"id\" : \"1\", \"type\" : \"message\", \"data\" : { \"pong\" : null } }"},
        {"end message", TJson{{"id", "1"}, {"type", "message"}, {"last", true}},
         "{ \"id\" : \"1\", \"type\" : \"message\", \"last\" : true }"},
        {"array of objects and empties",
         TJson{{"result", TJson::array({TJson{{"a", 1}}, TJson::object(), TJson::array()})}},
         "{ \"result\" : [{ \"a\" : 1 }, {}, []] }"},
        {"nested arrays", TJson::array({TJson::array({1, 2}), TJson::array({3})}), "[[1, 2], [3]]"},
        {"object inside object inside array", TJson::array({TJson{{"x", TJson{{"y", TJson::object()}}}}}),
         "[{ \"x\" : { \"y\" : {} } }]"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteJson(c.value), c.expected);
    }
}

TEST(JsonWriter, EscapesStringsTheStandardWayAndKeepsUtf8)
{
    struct TCase {
        std::string text;
        std::string expected;
    };
    // Texts with a NUL inside are given their length, as the string would otherwise end there.
    // Control characters below 0x20 become escapes, while 0x7f and valid UTF-8 pass through. The
    // byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes ef bf bd, instead of
    // making the write fail.
    const TCase cases[] = {
        {"plain", "\"plain\""},
        {"quote \" backslash \\ slash /", "\"quote \\\" backslash \\\\ slash /\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"\xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(WriteJson(TJson(c.text)), c.expected);
        // The same text used as a member name must come out escaped just as it does as a value.
        EXPECT_EQ(WriteJson(TJson{{c.text, 1}}), "{ " + c.expected + " : 1 }");
        // The envelope escapes an id the page chose as the object would.
        EXPECT_EQ(WriteEnvelope(c.text, "error", "data", TJson(c.text)),
                  WriteJson(TJson{{"id", c.text}, {"type", "error"}, {"data", c.text}}));
    }
}

TEST(JsonWriter, TheEnvelopeIsTheObjectsLayout)
{
    const TJson data = {{"result", TJson::array({1, "two", TJson::object()})}, {"more", {{"x", nullptr}}}};
    // The third argument names the last member and the fourth is its value, so one function writes
    // both data messages and end messages.
    EXPECT_EQ(WriteEnvelope("7", "message", "data", data), WriteJson(TJson{{"id", "7"}, {"type", "message"}, {"data", data}}));
    EXPECT_EQ(WriteEnvelope("7", "message", "last", TJson(true)), "{ \"id\" : \"7\", \"type\" : \"message\", \"last\" : true }");
}

TEST(JsonWriter, OutputParsesBackToTheSameValue)
{
    const TJson value = TJson::parse(R"({"a":[1,{"b":"c\n","d":[]},null],"e":{},"f":-0.25,"g":"\u00e9"})");
    EXPECT_EQ(TJson::parse(WriteJson(value)), value);
}

TEST(JsonWriter, AppendsToWhatIsThere)
{
    std::string out = "prefix ";
    WriteJson(TJson{{"k", "v"}}, out);
    EXPECT_EQ(out, "prefix { \"k\" : \"v\" }");
}

} // namespace
} // namespace vlpt
