// The window stream.
#include "server/StreamWindow.h"

#include <algorithm>
#include <cstdint>

namespace vlpt {

// Translates window positions to underlying ones by adding m_start. It keeps no position of its
// own, so using the underlying stream directly also moves the window. An end before the start
// gives an empty window.
TStreamWindow::TStreamWindow(TStream& underlying, std::int64_t start, std::int64_t end)
    : m_underlying(underlying)
    , m_start(start)
    , m_end(std::max(start, end))
{
    m_underlying.Seek(m_start, TSeekOrigin::Begin);
}

std::int64_t TStreamWindow::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t base = m_start;
    if (origin == TSeekOrigin::Current)
        base = m_underlying.Position();
    else if (origin == TSeekOrigin::End)
        base = m_end;
    // Offsets may come from what a page sent.
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        throw EStream("Seek beyond the largest stream position");
    if (target < m_start)
        throw EStream("Seek before the start of the window");
    // A target past m_end is allowed here; Read then returns 0. In a window [100, 150), seeking
    // -10 from the end goes to 140 and returns 40, and a Read of 50 then asks for 10.
    return m_underlying.Seek(target, TSeekOrigin::Begin) - m_start;
}

std::size_t TStreamWindow::Read(void* buffer, std::size_t count)
{
    const std::int64_t position = m_underlying.Position();
    if (position >= m_end)
        return 0;
    const auto left = static_cast<std::uint64_t>(m_end - position);
    return m_underlying.Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, left)));
}

void TStreamWindow::Write(const void* buffer, std::size_t count)
{
    m_underlying.Write(buffer, count);
}

} // namespace vlpt
