// GUID text from OpenSSL's random generator.
#include "shell/Guid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vlpt {

std::string NewGuidText()
{
    unsigned char bytes[16];
    // RAND_bytes reports success only as 1, and the buffer must not be used otherwise.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("The random generator failed");
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(32);
    for (unsigned char byte : bytes) {
        // High half first: 0xA7 becomes "A7". Sixteen bytes give the 32 characters reserved.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

} // namespace vlpt
