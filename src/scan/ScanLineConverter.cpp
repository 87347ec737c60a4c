// Scanner lines to 8-bit samples.
#include "scan/ScanLineConverter.h"

#include "scan/ScanErrors.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vlpt {

namespace {

constexpr const char* kCouldNotPerform = "Could not perform scan job. ";

} // namespace

TScanLineConverter::TScanLineConverter(TFrameFormat format, int depth, std::uint32_t pixelsPerLine,
                                       std::size_t bytesPerLine)
    : m_format(format)
    , m_depth(depth)
    , m_pixels(pixelsPerLine)
    , m_bytesPerLine(bytesPerLine)
{
    if (depth != 1 && depth != 8 && depth != 16)
        throw EScanJob(std::string(kCouldNotPerform) + "Samples of " + std::to_string(depth) + " bits are not supported");
    // Rounded up to whole bytes: 10 gray pixels of 1 bit need (10 + 7) / 8 = 2 bytes, 3 colour
    // pixels of 16 bits need 18. This check is what keeps Convert's reads inside the line.
    const std::size_t bits = SamplesPerLine() * static_cast<std::size_t>(depth);
    if (pixelsPerLine == 0 || bytesPerLine < (bits + 7) / 8)
        throw EScanJob(std::string(kCouldNotPerform) + "The scanner reported lines of an impossible size");
}

void TScanLineConverter::Convert(const std::uint8_t* line, std::uint8_t* samples) const
{
    const std::size_t count = SamplesPerLine();
    switch (m_depth) {
    case 8:
        std::memcpy(samples, line, count);
        break;
    case 16:
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t sample = 0;
            // Copied because the line need not be aligned for 16-bit access. The low byte is
            // dropped, not rounded: 0x12FF gives 0x12.
            std::memcpy(&sample, line + 2 * i, sizeof sample);
            samples[i] = static_cast<std::uint8_t>(sample >> 8);
        }
        break;
    // Depth 1, the one value left after the constructor's check.
    default: {
        // Bit 7 of each byte comes first.
        const bool gray = m_format == TFrameFormat::Gray;
        for (std::size_t i = 0; i < count; ++i) {
            // Sample 10 is in byte 1, shifted right by 7 - 2 = 5.
            const bool set = (line[i / 8] >> (7 - i % 8)) & 1;
            // The comparison inverts gray only: a set bit gives 0 in gray and 255 in colour, a
            // clear bit the reverse.
            samples[i] = set != gray ? 255 : 0;
        }
        break;
    }
    }
}

} // namespace vlpt
