// A scanned page encoded as PNG, row by row.
#pragma once

#include "scan/ScanPageEncoder.h"

#include <memory>

namespace vlpt {

// See TScanPageEncoder. The constructor throws std::runtime_error when the encoder refuses the geometry.
class TPngPageEncoder final : public TScanPageEncoder {
public:
    explicit TPngPageEncoder(const TPageGeometry& geometry);
    ~TPngPageEncoder() override;

    void WriteRow(const std::uint8_t* samples) override;
    std::string Finish() override;

private:
    struct TState;
    std::unique_ptr<TState> m_state;
};

} // namespace vlpt
