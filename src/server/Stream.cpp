// Stream helpers shared by every stream.
#include "server/Stream.h"

namespace vlpt {

void TStream::ReadExactly(void* buffer, std::size_t count)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const std::size_t got = Read(bytes, count);
        if (got == 0)
            throw EStream("Unexpected end of stream");
        bytes += got;
        count -= got;
    }
}

} // namespace vlpt
