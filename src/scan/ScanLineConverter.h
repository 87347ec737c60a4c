// One line of a scanner's frame turned into 8-bit samples for the page encoders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlpt {

// The kinds of frame a page can be built from in one pass.
enum class TFrameFormat { Gray, Rgb };

// A plain value; any thread. Samples of 16 bits (in the machine's byte order) give their high
// byte; 1-bit gray is 0 = white, 1 = black; 1-bit colour samples are 1 = full intensity.
class TScanLineConverter {
public:
    // Throws EScanJob ("Could not perform scan job. " + the reason) for a depth other than 1, 8
    // or 16, or a line of fewer bytes than its pixels need.
    TScanLineConverter(TFrameFormat format, int depth, std::uint32_t pixelsPerLine, std::size_t bytesPerLine);

    int Channels() const { return m_format == TFrameFormat::Gray ? 1 : 3; }
    // Samples of one converted line: pixels × channels.
    std::size_t SamplesPerLine() const { return static_cast<std::size_t>(m_pixels) * static_cast<std::size_t>(Channels()); }
    // Bytes of one line as the scanner sends it (what follows the pixels is ignored).
    std::size_t BytesPerLine() const { return m_bytesPerLine; }

    // `line` holds BytesPerLine bytes; `samples` receives SamplesPerLine samples.
    void Convert(const std::uint8_t* line, std::uint8_t* samples) const;

private:
    TFrameFormat m_format = TFrameFormat::Gray;
    int m_depth = 8;
    std::uint32_t m_pixels = 0;
    std::size_t m_bytesPerLine = 0;
};

} // namespace vlpt
