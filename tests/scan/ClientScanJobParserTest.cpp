// Scan job parameters: defaults, JSON types, and the checks in their order.
#include "scan/ClientScanJobParser.h"
#include "scan/ScanErrors.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

// Feeds JSON texts and objects to the scan job parser and checks both ways a construction can end:
// an EScanJob whose text belongs to the first failed check, or an object whose getters return the
// parameters. The function below turns the first outcome into a string, with the empty string for
// data that was accepted, so tables can hold both kinds of case. Tests that read getters build the
// parser directly, where an unexpected exception fails the test.
std::string FailureOf(const char* data)
{
    try {
        TClientScanJobParser parser(TJson::parse(data));
    } catch (const EScanJob& error) {
        // Only EScanJob counts as an answer; a JSON syntax error or another exception passes
        // through and fails the test.
        return error.what();
    }
    return "";
}

TEST(ClientScanJobParserTest, ChecksRunInTheirOrderAndTheFirstFailureIsTheText)
{
    // Narrowing to 32 bits would turn 4294967596 (2^32 + 300) into a valid 300, so its failure
    // shows that the value is dropped, not cut. 2147483647 still fits and is rejected as a mode.
    static const struct {
        const char* Data;
        const char* Failure;
    } kCases[] = {
        // Every check fails: the name's is first.
        {R"({"pixel_mode":3,"output_image_format":3})", "Scanner name is required"},
        {R"({})", "Scanner name is required"},
        {R"({"scanner_name":""})", "Scanner name is required"},
        {R"({"scanner_name":7,"resolution":300})", "Scanner name is required"},
        {R"({"scanner_name":"s","pixel_mode":3,"output_image_format":3})", "Invalid pixel mode"},
        {R"({"scanner_name":"s","pixel_mode":2147483647})", "Invalid pixel mode"},
        {R"({"scanner_name":"s","output_image_format":3})", "Resolution is required"},
        {R"({"scanner_name":"s","resolution":0,"output_image_format":9})", "Resolution is required"},
        // Another JSON type is the default: no resolution.
        {R"({"scanner_name":"s","resolution":"300"})", "Resolution is required"},
        {R"({"scanner_name":"s","resolution":300.5})", "Resolution is required"},
        {R"({"scanner_name":"s","resolution":4294967596})", "Resolution is required"},
        {R"({"scanner_name":"s","resolution":300,"output_image_format":3})", "Invalid output image format"},
        // Passing: 2 and negative values of both.
        {R"({"scanner_name":"s","resolution":300,"pixel_mode":2,"output_image_format":2})", ""},
        {R"({"scanner_name":"s","resolution":-5,"pixel_mode":-1,"output_image_format":-1})", ""},
        // A mode out of the 32-bit range is the default (1), not a failure.
        {R"({"scanner_name":"s","resolution":300,"pixel_mode":4294967296})", ""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(FailureOf(c.Data), c.Failure) << c.Data;
}

TEST(ClientScanJobParserTest, DataThatIsNoObjectHasNoScannerName)
{
    // Both texts are valid JSON, so parsing succeeds and the parser's own name check has to report
    // them.
    EXPECT_EQ(FailureOf("[1, 2]"), "Scanner name is required");
    EXPECT_EQ(FailureOf("\"scanner\""), "Scanner name is required");
}

TEST(ClientScanJobParserTest, MembersOfAnotherTypeTakeTheirDefaults)
{
    // The raw string needs its own delimiter because the name ends in a parenthesis and a quote,
    // which would close a plain one.
    const TClientScanJobParser parser(TJson::parse(
        R"json({"scanner_name":"A (b)","resolution":150,"pixel_mode":"0","output_image_format":true,
            "enable_duplex":1,"enable_feeder":"true","feeder_count":2.0})json"));
    EXPECT_EQ(parser.ScannerName(), "A (b)");
    EXPECT_EQ(parser.Resolution(), 150);
    // Converting the string "0" would have given gray.
    EXPECT_EQ(parser.PixelModeValue(), 1);
    EXPECT_EQ(parser.PixelMode(), TPixelMode::Color);
    // A true read as the number 1 would have given Png.
    EXPECT_EQ(parser.OutputImageFormat(), TScanImageFormat::Jpeg);
    EXPECT_FALSE(parser.EnableDuplex());
    EXPECT_FALSE(parser.EnableFeeder());
    // 2.0 is a floating-point number in JSON, so it does not count as 2.
    EXPECT_EQ(parser.FeederCount(), 1);
}

TEST(ClientScanJobParserTest, ModesAndFormatsMapAsTheValuesSay)
{
    static const struct {
        int PixelMode;
        int Format;
        TPixelMode Mode;
        TScanImageFormat Output;
    } kCases[] = {
        {0, 0, TPixelMode::Gray, TScanImageFormat::Jpeg},  {1, 1, TPixelMode::Color, TScanImageFormat::Png},
        {2, 2, TPixelMode::Color, TScanImageFormat::Tiff}, {-1, -1, TPixelMode::Color, TScanImageFormat::Jpeg},
    };
    for (const auto& c : kCases) {
        // The feeder count has no range check: -3 comes back unchanged.
        TJson data{{"scanner_name", "s"}, {"resolution", 300}, {"pixel_mode", c.PixelMode}, {"output_image_format", c.Format},
                   {"enable_duplex", true}, {"enable_feeder", true}, {"feeder_count", -3}};
        const TClientScanJobParser parser(data);
        EXPECT_EQ(parser.PixelMode(), c.Mode) << data;
        EXPECT_EQ(parser.OutputImageFormat(), c.Output) << data;
        EXPECT_TRUE(parser.EnableDuplex());
        EXPECT_TRUE(parser.EnableFeeder());
        EXPECT_EQ(parser.FeederCount(), -3);
    }
}

} // namespace
} // namespace vlpt::test
