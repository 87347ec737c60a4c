// A window onto a byte range of another stream, through which job payloads and their parts are read.
#pragma once

#include "server/Stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vlpt {

// Presents bytes [start, end) of `underlying` as a stream whose positions count from `start`.
// A window with start and end both 0 stands for the whole underlying stream. Reads are not
// clipped at the window's end: every reader bounds its reads by Size(). Windows nest (a window
// over a window counts its offsets within the inner one). Does not own the underlying stream,
// which must outlive it. Not thread-safe: one user at a time.
class TArboFileStream final : public TStream {
public:
    TArboFileStream(TStream& underlying, std::int32_t start, std::int32_t end);

    std::int64_t Size() override;
    // Positions are relative to the window's start. Throws EStream from the underlying stream.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // Reads at the underlying stream's position, not clipped. Throws EStream.
    std::size_t Read(void* buffer, std::size_t count) override;
    // Passed to the underlying stream unchanged.
    void Write(const void* buffer, std::size_t count) override;

    std::int32_t Start() const { return m_start; }
    std::int32_t End() const { return m_end; }

private:
    std::int32_t m_start = 0;
    std::int32_t m_end = 0;
    TStream& m_underlying;
};

// Copies exactly `count` bytes from `source`'s position to `write` in bounded chunks, never
// holding more than one chunk in memory. Throws EStream when the source ends first, and what
// `write` throws.
void CopyStreamBytes(TStream& source, std::int64_t count, const std::function<void(const void*, std::size_t)>& write);

} // namespace vlpt
