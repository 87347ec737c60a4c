// A scanned page encoded as a lossless (LZW) TIFF, row by row.
#pragma once

#include "scan/ScanPageEncoder.h"

#include <memory>

namespace vlpt {

// See TScanPageEncoder. The constructor throws std::runtime_error when the encoder refuses the geometry.
class TTiffPageEncoder final : public TScanPageEncoder {
public:
    explicit TTiffPageEncoder(const TPageGeometry& geometry);
    ~TTiffPageEncoder() override;

    void WriteRow(const std::uint8_t* samples) override;
    std::string Finish() override;

private:
    struct TState;
    std::unique_ptr<TState> m_state;
};

} // namespace vlpt
