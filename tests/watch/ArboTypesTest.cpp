// JSON forms of the status records, status names and the conversion of query values.
#include "watch/ArboTypes.h"

#include "messaging/JsonWriter.h"
#include "watch/WmiQuery.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

// Compares the compact dump() text as one string, so member order, spelling and nulls are all
// fixed together. Fields left unset must still appear, as null; a record with two values set has
// all thirteen members.
TEST(PrintJobStatusJson, OnlyIdAndStateSetGivesAllMembersInWireOrder)
{
    TPrintJobStatus status;
    status.Id = 7;
    status.State = 16;
    EXPECT_EQ(R"({"id":7,"state":16,"state-description":null,"completed-pages":null,"date-completed":null,)"
              R"("date-creation":null,"date-processing":null,"name":null,"printer":null,"total-pages":null,)"
              R"("user":null,"paper":null,"priority":null})",
        ToJSON(status).dump());
}

// WriteJson gives the same members in the same order as dump(), but with a space on each side of a
// colon, after a comma and inside the braces. Comparing whole strings makes a single changed space
// fail.
TEST(PrintJobStatusJson, WireLayoutByteForByte)
{
    TPrintJobStatus status;
    status.Id = 7;
    status.State = 16;
    EXPECT_EQ(R"({ "id" : 7, "state" : 16, "state-description" : null, "completed-pages" : null, )"
              R"("date-completed" : null, "date-creation" : null, "date-processing" : null, "name" : null, )"
              R"("printer" : null, "total-pages" : null, "user" : null, "paper" : null, "priority" : null })",
        WriteJson(ToJSON(status)));

    // The last TDateTime part is milliseconds, so 250 becomes ".250". The name mixes a two-byte
    // UTF-8 character, which must pass through as raw bytes, with quotes and a newline, which must
    // come out as backslash escapes.
    status.DateCreation = TDateTime{2024, 3, 5, 14, 7, 9, 250};
    status.Name = "caf\xc3\xa9 \"q\"\n";
    const std::string text = WriteJson(ToJSON(status));
    EXPECT_NE(std::string::npos, text.find(R"("date-creation" : "2024-03-05T14:07:09.250Z")")) << text;
    EXPECT_NE(std::string::npos, text.find("\"name\" : \"caf\xc3\xa9 \\\"q\\\"\\n\"")) << text;
}

// An empty array is written "[]" with no inner space, while a filled one gets a space after each
// comma. The unset middle capability leaves no gap or null: 4, unset, 2 becomes "[4, 2]".
TEST(ExtendedInfoPrinterJson, WireLayoutOfEmptyAndFilledArrays)
{
    TExtendedInfoPrinter info;
    info.Capabilities = {TNullableUInt16(4), TNullableUInt16(), TNullableUInt16(2)};
    info.CapabilityDescriptions = {TNullableText(), TNullableText()};
    const std::string text = WriteJson(ToJSON(info));
    EXPECT_TRUE(text.starts_with(R"({ "Attributes" : null, "Availability" : null, "AvailableJobSheets" : [], )"
                                 R"("AveragePagesPerMinute" : null, "Capabilities" : [4, 2], "CapabilityDescriptions" : [], )"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("VerticalResolution" : null, "WorkOffline" : null })")) << text;
}

// No two fields hold the same value, so two members swapped in the conversion would change the
// text. The three dates differ too, in their seconds and milliseconds.
TEST(PrintJobStatusJson, EveryFieldGoesToItsMember)
{
    TPrintJobStatus status;
    // The largest 32-bit unsigned value; a conversion through a signed 32-bit integer would write
    // -1 instead.
    status.Id = 4294967295u;
    status.Name = "Q3 \"report\".pdf";
    status.Paper = "A4";
    status.Priority = 50;
    // The state is written as a decimal number: 0x1080 is 4096 + 128, so 4224.
    status.State = 0x1080;
    status.StateDescription = "PRINTED,COMPLETE";
    status.DateCreation = TDateTime{2024, 3, 5, 14, 7, 9, 250};
    status.DateProcessing = TDateTime{2024, 3, 5, 14, 7, 10, 0};
    // Five milliseconds must be padded to three digits, ".005"; without the padding it would read
    // as half a second.
    status.DateCompleted = TDateTime{2024, 3, 5, 14, 7, 11, 5};
    status.TotalPages = 3;
    status.CompletedPages = 2;
    status.Printer = "vlpt-raw";
    status.User = "ana";
    EXPECT_EQ(R"({"id":4294967295,"state":4224,"state-description":"PRINTED,COMPLETE","completed-pages":2,)"
              R"("date-completed":"2024-03-05T14:07:11.005Z","date-creation":"2024-03-05T14:07:09.250Z",)"
              R"("date-processing":"2024-03-05T14:07:10.000Z","name":"Q3 \"report\".pdf","printer":"vlpt-raw",)"
              R"("total-pages":3,"user":"ana","paper":"A4","priority":50})",
        ToJSON(status).dump());
}

TEST(ExtendedInfoPrinterJson, NewRecordHas85MembersInFieldOrderWithEmptyArrays)
{
    const TExtendedInfoPrinter info;
    const auto json = ToJSON(info);
    // Fatal on a mismatch, because the fixed positions read from keys below would be out of range
    // in a much shorter record.
    ASSERT_EQ(85u, json.size());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ("Attributes", keys.front());
    EXPECT_EQ("WorkOffline", keys.back());
    // Positions count from 0. These two samples inside the record catch a field added, removed or
    // moved ahead of them, which the checks of the first and last key would miss.
    EXPECT_EQ("IsDefault", keys[18]);
    EXPECT_EQ("Status", keys[77]);
    EXPECT_TRUE(json["AvailableJobSheets"].is_array());
    EXPECT_TRUE(json["AvailableJobSheets"].empty());
    EXPECT_TRUE(json["Capabilities"].is_array());
    EXPECT_TRUE(json["Caption"].is_null());
    EXPECT_TRUE(json["IsDefault"].is_null());
    const std::string text = json.dump();
    EXPECT_TRUE(text.starts_with(R"({"Attributes":null,"Availability":null,"AvailableJobSheets":[],)"
                                 R"("AveragePagesPerMinute":null,"Capabilities":[],"CapabilityDescriptions":[],)"
                                 R"("Caption":null,"CharSetsSupported":[],"Comment":null,)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("UntilTime":null,"VerticalResolution":null,"WorkOffline":null})")) << text;
}

// Elements without a value are dropped when the array is written, so the JSON may be shorter than
// the vector: three capabilities give two numbers, and two unset descriptions give "[]", not
// "[null,null]".
TEST(ExtendedInfoPrinterJson, ArraysKeepOnlyElementsWithValues)
{
    TExtendedInfoPrinter info;
    info.Capabilities = {TNullableUInt16(4), TNullableUInt16(), TNullableUInt16(2)};
    info.CapabilityDescriptions = {TNullableText(), TNullableText()};
    info.IsDefault = true;
    info.InstallDate = TDateTime{2023, 1, 15, 10, 30, 0, 0};
    const auto json = ToJSON(info);
    EXPECT_EQ("[4,2]", json["Capabilities"].dump());
    EXPECT_EQ("[]", json["CapabilityDescriptions"].dump());
    EXPECT_EQ("true", json["IsDefault"].dump());
    EXPECT_EQ("\"2023-01-15T10:30:00.000Z\"", json["InstallDate"].dump());
}

// Names follow the table, not the bits: 0x88 is 0x80 (OFFLINE) plus 0x8 (PAPER_JAM), and the
// higher bit comes first. A bit without a name adds nothing, so 0x2000001 gives just PAUSED. The
// last case sets bits 0 to 24 and expects 25 names.
TEST(StatusNames, DescribeTheSetFlagsInTableOrder)
{
    struct TCase {
        std::uint32_t Status;
        const char* Text;
    };
    static const TCase kCases[] = {
        {0x0, ""},
        {0x1, "PAUSED"},
        {0x402, "ERROR,PRINTING"},
        {0x88, "OFFLINE,PAPER_JAM"},
        {0x2000000, ""},
        {0x2000001, "PAUSED"},
        {0x4400, "PRINTING,PROCESSING"},
        {0x1FFFFFF, "BUSY,DOOR_OPEN,ERROR,INITIALIZING,IO_ACTIVE,MANUAL_FEED,NO_TONER,NOT_AVAILABLE,OFFLINE,"
                    "OUT_OF_MEMORY,OUTPUT_BIN_FULL,PAGE_PUNT,PAPER_JAM,PAPER_OUT,PAPER_PROBLEM,PAUSED,"
                    "PENDING_DELETION,POWER_SAVE,PRINTING,PROCESSING,SERVER_UNKNOWN,TONER_LOW,"
                    "USER_INTERVENTION,WAITING,WARMING_UP"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.Text, JoinNames(StatusNames(c.Status))) << std::hex << c.Status;
}

// Job flags have a table of their own, listed from the lowest bit up: 0x452 is 0x2 + 0x10 + 0x40 +
// 0x400, giving ERROR, PRINTING, PAPEROUT, USER_INTERVENTION. The same number means different
// things in the two tables: PRINTING is 0x10 here but 0x400 for a printer.
TEST(StatusNames, JobFlagsHaveOneNameEachInFlagOrder)
{
    EXPECT_EQ("", JoinNames(JobStatusNames(0)));
    EXPECT_EQ("PRINTING", JoinNames(JobStatusNames(0x10)));
    EXPECT_EQ("PRINTED,COMPLETE", JoinNames(JobStatusNames(0x1080)));
    EXPECT_EQ("ERROR,PRINTING,PAPEROUT,USER_INTERVENTION", JoinNames(JobStatusNames(0x452)));
    EXPECT_EQ(15u, JobStatusNames(0x7FFF).size());
}

TEST(FromWmiValue, ScalarsTakeTheirTypeAndNullGivesEmpty)
{
    TNullableText text;
    FromWmiValue(TWmiValue::Text("PDF"), text);
    EXPECT_EQ("PDF", text.Value());
    // The variable still holds "PDF" from the conversion above, so this shows that a null value
    // clears the target instead of leaving it alone.
    FromWmiValue(TWmiValue(), text);
    EXPECT_FALSE(text.HasValue());

    TNullableBoolean flag;
    FromWmiValue(TWmiValue::Boolean(true), flag);
    EXPECT_TRUE(flag.Value());

    TNullableUInt32 number;
    FromWmiValue(TWmiValue::Integer(4294967295LL), number);
    EXPECT_EQ(4294967295u, number.Value());
    // Out-of-range numbers must throw, not wrap. A plain cast would turn -1 into 4294967295, the
    // valid value just accepted, and 65536 into 0 for the 16-bit case below.
    EXPECT_THROW(FromWmiValue(TWmiValue::Integer(-1), number), EWmiQuery);

    TNullableUInt16 word;
    FromWmiValue(TWmiValue::Integer(3), word);
    EXPECT_EQ(3, word.Value());
    EXPECT_THROW(FromWmiValue(TWmiValue::Integer(65536), word), EWmiQuery);
}

// The text is year, month, day, hour, minute and second without separators. The "+060" is not
// applied: 10:30 stays 10:30 although ToText ends in "Z". Fourteen digits with nothing after them
// are accepted as well.
TEST(FromWmiValue, DatesReadTheFourteenDigitsAndIgnoreTheOffset)
{
    TNullableDateTime date;
    FromWmiValue(TWmiValue::Text("20230115103000.000000+060"), date);
    EXPECT_EQ("2023-01-15T10:30:00.000Z", date.Value().ToText());
    FromWmiValue(TWmiValue::Text("20231231235959"), date);
    EXPECT_EQ("2023-12-31T23:59:59.000Z", date.Value().ToText());

    // In order: empty, one digit short, separators between the parts, month 13 and hour 25. The
    // last two have enough digits, so the ranges must be checked and not just the length.
    for (const char* bad : {"", "2023011510300", "2023-01-15 10:30", "20231315103000.000000+000", "20230115253000"})
        EXPECT_THROW(FromWmiValue(TWmiValue::Text(bad), date), EWmiQuery) << bad;
}

// The conversion keeps a null as an unset element, so positions in the vector match those in the
// query value; it is ToJSON that leaves the element out later.
TEST(FromWmiValue, ArraysGetOneElementPerValue)
{
    std::vector<TNullableText> names;
    FromWmiValue(TWmiValue::Array({TWmiValue::Text("A4")}), names);
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ("A4", names[0].Value());

    std::vector<TNullableUInt16> codes;
    FromWmiValue(TWmiValue::Array({TWmiValue::Integer(4), TWmiValue(), TWmiValue::Integer(2)}), codes);
    ASSERT_EQ(3u, codes.size());
    EXPECT_FALSE(codes[1].HasValue());
    EXPECT_EQ("[4,2]", ToJSON(codes).dump());

    // codes still has three elements here: a null in place of an array must empty the vector, not
    // append to it or keep old entries.
    FromWmiValue(TWmiValue(), codes);
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ("[]", ToJSON(codes).dump());
}

TEST(FromWmiValue, FillsARecordThroughItsFieldTable)
{
    const TWmiObject row = {{"Caption", TWmiValue::Text("vlpt-raw")}, {"Default", TWmiValue::Boolean(true)},
        {"Capabilities", TWmiValue::Array({TWmiValue::Integer(4)})}, {"Status", TWmiValue::Text("OK")}};
    TExtendedInfoPrinter info;
    // ForEachField hands over each field with its property name. The parameter is auto& so that
    // the FromWmiValue overload is picked by the field's own type, and so that the record itself
    // is filled, not a copy.
    info.ForEachField([&row](const char*, const char* property, auto& field) {
        // The property name decides the match, not the member's name: "Default" fills IsDefault. A
        // field with an empty property name is skipped whatever the row holds, and a field the row
        // does not mention stays unset.
        for (const auto& [name, value] : row)
            if (*property && name == property)
                FromWmiValue(value, field);
    });
    EXPECT_EQ("vlpt-raw", info.Caption.Value());
    EXPECT_TRUE(info.IsDefault.Value());
    EXPECT_EQ(1u, info.Capabilities.size());
    EXPECT_FALSE(info.Status.HasValue()) << "Status is never read from a query";
}

} // namespace
} // namespace vlpt
