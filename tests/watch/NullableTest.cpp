// TNullable and the date-time text of the records.
#include "watch/Nullable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vlpt {
namespace {

// Checks that a nullable keeps "no value" apart from values such as false, and that reading an
// empty one throws ENullable. The other tests cover TDateTime: its text is the stored fields with
// a Z added, and FromUnixLocal fills those fields from the local clock. The tests that set TZ
// change it for the whole process, so they save it and put it back at their end.
TEST(Nullable, EmptyValueCannotBeRead)
{
    TNullableUInt32 value;
    EXPECT_FALSE(value.HasValue());
    try {
        (void)value.Value();
        // FAIL returns from the test and throws nothing, so the handler below does not see it.
        FAIL() << "no exception";
    } catch (const ENullable& e) {
        EXPECT_STREQ("Variable has no value", e.what());
    }
}

TEST(Nullable, AssigningSetsTheFlagAndClearEmptiesIt)
{
    TNullableText text;
    text = "Q3 report.pdf";
    ASSERT_TRUE(text.HasValue());
    EXPECT_EQ("Q3 report.pdf", text.Value());
    text.Clear();
    EXPECT_FALSE(text.HasValue());
    EXPECT_THROW((void)text.Value(), ENullable);

    const TNullableBoolean flag(false);
    EXPECT_TRUE(flag.HasValue());
    EXPECT_FALSE(flag.Value());
    const TNullableUInt16 word(65535);
    EXPECT_EQ(65535, word.Value());
}

TEST(Nullable, DateTimeTextIsTheStoredClockWithZ)
{
    struct TCase {
        TDateTime Value;
        const char* Text;
    };
    static const TCase kCases[] = {
        {{2024, 3, 5, 14, 7, 9, 250}, "2024-03-05T14:07:09.250Z"},
        {{1, 1, 1, 0, 0, 0, 0}, "0001-01-01T00:00:00.000Z"},
        {{9999, 12, 31, 23, 59, 59, 999}, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : kCases) {
        const std::string text = c.Value.ToText();
        EXPECT_EQ(c.Text, text);
        // Ten characters of date, the T, twelve of time and the Z make 24, even for year 1, thanks
        // to the leading zeros.
        EXPECT_EQ(24u, text.size());
    }
}

TEST(Nullable, DateTimeTextDoesNotDependOnTheTimeZone)
{
    const TDateTime value{2024, 3, 5, 14, 7, 9, 250};
    const char* old = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the text getenv returned.
    const std::string saved = old ? old : "";
    for (const char* zone : {"UTC", "America/Argentina/Buenos_Aires", "Asia/Tokyo"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ("2024-03-05T14:07:09.250Z", value.ToText()) << zone;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Nullable, FromUnixLocalUsesTheLocalClock)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ("2023-01-15T10:30:00.000Z", TDateTime::FromUnixLocal(1673778600).ToText());
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // The same instant is nine hours later on Tokyo's clock, 19:30 instead of 10:30, and the Z
    // stays although the text is local time.
    EXPECT_EQ("2023-01-15T19:30:00.000Z", TDateTime::FromUnixLocal(1673778600).ToText());
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
} // namespace vlpt
