// The encoder for each output format.
#include "scan/ScanPageEncoder.h"

#include "scan/JpegPageEncoder.h"
#include "scan/PngPageEncoder.h"
#include "scan/TiffPageEncoder.h"

namespace vlpt {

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
