// The encoder for each output format.
#include "scan/ScanPageEncoder.h"

#include "scan/JpegPageEncoder.h"
#include "scan/PngPageEncoder.h"
#include "scan/TiffPageEncoder.h"

#include <algorithm>
#include <cstdint>

namespace vlpt {

namespace {

constexpr std::uint64_t kSlack = 64 * 1024;       // headers, and the request id sent behind the page
constexpr std::uint64_t kMostReserved = 1ull << 30; // beyond it the file grows as it must

} // namespace

void TScanPageEncoder::ReserveOutput(std::string& output, const TPageGeometry& geometry)
{
    const std::uint64_t raw = static_cast<std::uint64_t>(geometry.Width) * geometry.Height
                            * static_cast<std::uint64_t>(std::max(geometry.Channels, 1));
    try {
        output.reserve(static_cast<std::size_t>(std::min(raw + raw / 8 + kSlack, kMostReserved)));
    } catch (const std::exception&) {
        // Less address space than hoped: it grows as it goes.
    }
}

std::unique_ptr<TScanPageEncoder> TScanPageEncoder::Create(TScanImageFormat format, const TPageGeometry& geometry)
{
    switch (format) {
    case TScanImageFormat::Png:
        return std::make_unique<TPngPageEncoder>(geometry);
    case TScanImageFormat::Tiff:
        return std::make_unique<TTiffPageEncoder>(geometry);
    case TScanImageFormat::Jpeg:
        break;
    }
    return std::make_unique<TJpegPageEncoder>(geometry);
}

} // namespace vlpt
