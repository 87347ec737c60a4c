// A window onto a byte range of another stream: how a binary message's payload is handed on.
#pragma once

#include "server/Stream.h"

namespace vlpt {

// Presents bytes [start, end) of `underlying` as a stream of its own whose positions count from
// `start`; reads stop at the window's end. Does not own the underlying stream, which must outlive
// it. Not thread-safe: one user at a time.
class TStreamWindow final : public TStream {
public:
    TStreamWindow(TStream& underlying, std::int64_t start, std::int64_t end);

    std::int64_t Size() override { return m_end - m_start; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::size_t Read(void* buffer, std::size_t count) override;
    // Writes through at the window's position (not clipped).
    void Write(const void* buffer, std::size_t count) override;

private:
    TStream& m_underlying;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
};

} // namespace vlpt
