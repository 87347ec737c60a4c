// The encoding of one scanned page, fed row by row as the scanner's lines arrive.
#pragma once

#include "scan/ClientScanJobParser.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vlpt {

// What a page is: its size in pixels, 1 (gray) or 3 (RGB) samples of 8 bits per pixel, and the
// resolution it was scanned at (dots per inch; 0 when unknown).
struct TPageGeometry {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    int Channels = 1;
    double Resolution = 0;
};

// One page; one thread at a time. Failures throw std::runtime_error with the encoder's reason.
class TScanPageEncoder {
public:
    virtual ~TScanPageEncoder() = default;

    // The next row: Width × Channels samples, top row first.
    virtual void WriteRow(const std::uint8_t* samples) = 0;
    // After Height rows: the encoded file. Its capacity leaves room for a request id behind it.
    virtual std::string Finish() = 0;

    // JPEG (quality 100), PNG (the encoder's defaults) or lossless TIFF (LZW).
    static std::unique_ptr<TScanPageEncoder> Create(TScanImageFormat format, const TPageGeometry& geometry);

protected:
    // Reserves the output's memory once, for as much as the raw page and then some: it is only
    // address space until written, and the file never moves while it grows (growing by copies
    // would hold the page up to three times).
    static void ReserveOutput(std::string& output, const TPageGeometry& geometry);
};

} // namespace vlpt
