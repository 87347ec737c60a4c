// The page encoders, checked by decoding their output with another decoder (FreeImage).
#include "ScanTestSupport.h"

#include "scan/ScanPageEncoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vlpt::test {
namespace {

constexpr unsigned kWidth = 37; // odd, so that no row is a multiple of anything
constexpr unsigned kHeight = 23;

// Smooth ramps, a different one per channel: JPEG keeps them within a few levels even with its
// chroma halved.
std::uint8_t Sample(unsigned x, unsigned y, int channel)
{
    // The largest value is 36 * 5 + 22 * 1 + 50 = 252, at the last pixel of channel 2, so the cast
    // never wraps. A larger page or steeper ramp could wrap from 255 to 0, an edge that JPEG would
    // not keep within the tolerance.
    const unsigned c = static_cast<unsigned>(channel);
    return static_cast<std::uint8_t>(x * (3 + c) + y * (3 - c) + c * 25);
}

std::string Encode(TScanImageFormat format, int channels, double resolution = 300)
{
    TPageGeometry geometry{kWidth, kHeight, channels, resolution};
    auto encoder = TScanPageEncoder::Create(format, geometry);
    // One buffer is refilled for every row, so WriteRow must have taken what it needs from it by
    // the time it returns.
    std::vector<std::uint8_t> row(kWidth * static_cast<unsigned>(channels));
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x) {
            for (int c = 0; c < channels; ++c)
                row[x * static_cast<unsigned>(channels) + static_cast<unsigned>(c)] = Sample(x, y, c);
        }
        encoder->WriteRow(row.data());
    }
    return encoder->Finish();
}

TEST(ScanPageEncoderTest, EachFormatDecodesToThePageItWasGiven)
{
    static const struct {
        TScanImageFormat Format;
        TMagic Magic;
        int Tolerance; // JPEG is lossy, the others are not
    } kFormats[] = {
        {TScanImageFormat::Jpeg, TMagic::Jpeg, 6},
        {TScanImageFormat::Png, TMagic::Png, 0},
        {TScanImageFormat::Tiff, TMagic::Tiff, 0},
    };
    for (const auto& format : kFormats) {
        for (const int channels : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format.Format) << ", " << channels << " channels");
            const std::string bytes = Encode(format.Format, channels);
            EXPECT_EQ(MagicOf(bytes), format.Magic);
            const TDecodedPage page = Decode(bytes);
            // These three are assertions because At computes its index from the page's own size
            // without a bounds check: the loops below may only run on a page of the expected
            // shape.
            ASSERT_EQ(page.Width, kWidth);
            ASSERT_EQ(page.Height, kHeight);
            ASSERT_EQ(page.Channels, channels);
            // A resolution kept as whole dots per metre comes back slightly off: 300 dpi is 11811
            // per metre, which Decode turns into 299.9994.
            EXPECT_NEAR(page.DotsPerInch, 300, 0.01);
            // Keeping only the largest difference gives one failure per page instead of up to 37 *
            // 23 * 3 = 2553.
            int worst = 0;
            for (unsigned y = 0; y < kHeight; ++y) {
                for (unsigned x = 0; x < kWidth; ++x) {
                    for (int c = 0; c < channels; ++c)
                        worst = std::max(worst, std::abs(page.At(x, y, c) - Sample(x, y, c)));
                }
            }
            EXPECT_LE(worst, format.Tolerance);
        }
    }
}

TEST(ScanPageEncoderTest, AnUnknownResolutionWritesNone)
{
    // The 0 replaces Encode's default of 300 and stands for an unknown resolution; an exception
    // from either the encoder or Decode fails the test.
    for (const auto format : {TScanImageFormat::Png, TScanImageFormat::Tiff})
        EXPECT_NO_THROW(Decode(Encode(format, 1, 0)));
}

TEST(ScanPageEncoderTest, AnEncodersRefusalIsAnErrorWithItsReason)
{
    // JPEG has 16-bit sizes; PNG refuses an empty row.
    try {
        TScanPageEncoder::Create(TScanImageFormat::Jpeg, {70000, 10, 3, 300});
        ADD_FAILURE() << "a JPEG of 70000 pixels was accepted";
    } catch (const std::runtime_error& error) {
        // 65500 is libjpeg's own limit on a dimension, so finding it shows that the library's
        // message made it into the exception.
        EXPECT_NE(std::string(error.what()).find("65500"), std::string::npos) << error.what();
    }
    EXPECT_THROW(TScanPageEncoder::Create(TScanImageFormat::Png, {0, 10, 1, 300}), std::runtime_error);
}

TEST(ScanPageEncoderTest, AFailureAfterTheStartIsAnErrorToo)
{
    // Create and the first WriteRow stand outside the expectation, so only Finish may throw. The
    // encoder is then destroyed with its image incomplete, which its destructor has to cope with.
    auto encoder = TScanPageEncoder::Create(TScanImageFormat::Jpeg, {kWidth, kHeight, 1, 300});
    std::vector<std::uint8_t> row(kWidth, 128);
    encoder->WriteRow(row.data());
    EXPECT_THROW(encoder->Finish(), std::runtime_error); // 22 rows short
}

} // namespace
} // namespace vlpt::test
