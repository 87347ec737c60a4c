// The window stream.
#include "jobs/ArboFileStream.h"

#include <algorithm>
#include <vector>

namespace vlpt {

// Nothing is sought here, and windows over one stream share its position, so seek before the first
// read.
TArboFileStream::TArboFileStream(TStream& underlying, std::int32_t start, std::int32_t end)
    : m_start(start)
    , m_end(end)
    , m_underlying(underlying)
{
}

std::int64_t TArboFileStream::Size()
{
    // A window of 8 to 108 has size 100.
    if (m_start != 0 || m_end != 0)
        return static_cast<std::int64_t>(m_end) - m_start;
    return m_underlying.Size();
}

std::int64_t TArboFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    case TSeekOrigin::Begin:
        return m_underlying.Seek(m_start + offset, TSeekOrigin::Begin) - m_start;
    case TSeekOrigin::Current:
        return m_underlying.Seek(offset, TSeekOrigin::Current) - m_start;
    case TSeekOrigin::End:
        // In a window of 8 to 108, offset -4 seeks the underlying stream to 104 and returns 96.
        if (m_end != 0)
            return m_underlying.Seek(m_end + offset, TSeekOrigin::Begin) - m_start;
        return m_underlying.Seek(offset, TSeekOrigin::End) - m_start;
    }
    return m_underlying.Position() - m_start;
}

std::size_t TArboFileStream::Read(void* buffer, std::size_t count)
{
    return m_underlying.Read(buffer, count);
}

void TArboFileStream::Write(const void* buffer, std::size_t count)
{
    m_underlying.Write(buffer, count);
}

void CopyStreamBytes(TStream& source, std::int64_t count, const std::function<void(const void*, std::size_t)>& write)
{
    constexpr std::int64_t kChunk = 256 * 1024;
    // A negative count clamps to an empty buffer and skips the loop; a small copy allocates just
    // its own size.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kChunk)));
    while (count > 0) {
        const auto want = static_cast<std::size_t>(std::min(count, kChunk));
        // A chunk is read whole before it is passed on, so a source that ends early throws with
        // the earlier chunks already written.
        source.ReadExactly(buffer.data(), want);
        write(buffer.data(), want);
        count -= static_cast<std::int64_t>(want);
    }
}

} // namespace vlpt
