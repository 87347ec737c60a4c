// Scanner lines to 8-bit samples for every depth and frame kind.
#include "scan/ScanErrors.h"
#include "scan/ScanLineConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vlpt::test {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The fill of 0xAA is a marker: no test here expects that value, so a sample that Convert leaves
// unwritten shows up as a mismatch.
TBytes Converted(const TScanLineConverter& converter, const TBytes& line)
{
    TBytes samples(converter.SamplesPerLine(), 0xAA);
    converter.Convert(line.data(), samples.data());
    return samples;
}

TEST(ScanLineConverterTest, EightBitLinesPassAndWhatFollowsThePixelsIsIgnored)
{
    // Three gray pixels need 3 of the 5 bytes and two RGB pixels 6 of the 7; the 99s are padding
    // and must not reach the samples.
    const TScanLineConverter gray(TFrameFormat::Gray, 8, 3, 5);
    EXPECT_EQ(Converted(gray, {1, 2, 3, 99, 99}), (TBytes{1, 2, 3}));
    const TScanLineConverter rgb(TFrameFormat::Rgb, 8, 2, 7);
    EXPECT_EQ(Converted(rgb, {1, 2, 3, 4, 5, 6, 99}), (TBytes{1, 2, 3, 4, 5, 6}));
}

TEST(ScanLineConverterTest, SixteenBitSamplesInTheMachinesOrderGiveTheirHighByte)
{
    // Copied with memcpy, the values keep the byte order of the machine. 0x00FF must give 0x00:
    // the low byte is dropped, not rounded up.
    const std::uint16_t values[] = {0xFFFF, 0x8000, 0x00FF, 0x1234};
    TBytes line(sizeof values);
    std::memcpy(line.data(), values, sizeof values);
    EXPECT_EQ(Converted(TScanLineConverter(TFrameFormat::Gray, 16, 4, 8), line), (TBytes{0xFF, 0x80, 0x00, 0x12}));
    // Two RGB pixels take 2 * 3 * 2 = 12 bytes, so the second array fills bytes 8 to 11 behind the
    // four values already there.
    line.resize(12, 0);
    const std::uint16_t more[] = {0xABCD, 0x0100};
    std::memcpy(line.data() + 8, more, sizeof more);
    EXPECT_EQ(Converted(TScanLineConverter(TFrameFormat::Rgb, 16, 2, 12), line), (TBytes{0xFF, 0x80, 0x00, 0x12, 0xAB, 0x01}));
}

TEST(ScanLineConverterTest, OneBitGrayIsBlackForSetBitsAndOneBitColourIsFullForThem)
{
    // Ten pixels: the first bit of each byte is the leftmost.
    const TBytes line = {0b1010'0000, 0b0100'0000};
    EXPECT_EQ(Converted(TScanLineConverter(TFrameFormat::Gray, 1, 10, 2), line),
              (TBytes{0, 255, 0, 255, 255, 255, 255, 255, 255, 0}));
    // Colour bits come interleaved: 110 is the first pixel and 010 the second, and the last two
    // bits are padding.
    EXPECT_EQ(Converted(TScanLineConverter(TFrameFormat::Rgb, 1, 2, 1), {0b1100'1000}), (TBytes{255, 255, 0, 0, 255, 0}));
}

TEST(ScanLineConverterTest, DepthsAndLineSizesThatCannotBeAreRefused)
{
    // Depths 4, 0 and 12 fail although the bytes would suffice. The others have a valid depth but
    // are one byte short (ten 1-bit pixels need 2 bytes), or have no pixels.
    static const struct {
        TFrameFormat Format;
        int Depth;
        std::uint32_t Pixels;
        std::size_t Bytes;
    } kCases[] = {
        {TFrameFormat::Gray, 4, 10, 10}, {TFrameFormat::Gray, 0, 10, 10}, {TFrameFormat::Rgb, 12, 10, 100},
        {TFrameFormat::Gray, 8, 10, 9},  {TFrameFormat::Rgb, 8, 10, 29},  {TFrameFormat::Gray, 16, 10, 19},
        {TFrameFormat::Gray, 1, 10, 1},  {TFrameFormat::Gray, 8, 0, 10},
    };
    for (const auto& c : kCases) {
        EXPECT_THROW(TScanLineConverter(c.Format, c.Depth, c.Pixels, c.Bytes), EScanJob)
            << c.Depth << " bits, " << c.Pixels << " pixels, " << c.Bytes << " bytes";
    }
}

} // namespace
} // namespace vlpt::test
