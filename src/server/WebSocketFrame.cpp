// WebSocket frame headers and the handshake key.
#include "server/WebSocketFrame.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace vlpt {

// Decodes and encodes WebSocket frame headers, checks and unmasks payloads, and computes the
// handshake's accept value. Parse works on a buffer that may still be filling: it returns 0 until
// the whole header is there, and then the header's size, which is where the payload starts. It
// judges nothing itself; ValidFromClient applies the protocol's rules to the parsed fields.
// TUtf8Validator and ApplyMask both take payloads in pieces, the one through kept state, the other
// through an offset.
std::size_t TFrameHeader::Parse(std::string_view bytes, TFrameHeader& header)
{
    if (bytes.size() < 2)
        return 0;
    const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    // Fields are written as they are read, so after a return of 0 the header may be half filled.
    header.Final = (byte(0) & 0x80) != 0;
    header.Reserved = static_cast<std::uint8_t>((byte(0) >> 4) & 0x07);
    header.Opcode = byte(0) & 0x0F;
    header.Masked = (byte(1) & 0x80) != 0;
    std::size_t size = 2;
    std::uint64_t length = byte(1) & 0x7F;
    if (length == 126 || length == 127) {
        const std::size_t extended = length == 126 ? 2 : 8;
        if (bytes.size() < size + extended)
            return 0;
        // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes, highest
        // first, so 01 00 gives 256.
        length = 0;
        for (std::size_t index = 0; index < extended; ++index)
            length = (length << 8) | byte(size + index);
        size += extended;
    }
    header.Length = length;
    if (header.Masked) {
        if (bytes.size() < size + 4)
            return 0;
        for (std::size_t index = 0; index < 4; ++index)
            header.Mask[index] = byte(size + index);
        size += 4;
    }
    return size;
}

// Client frames must be masked, and the top bit of a 64-bit length must be zero. Control frames
// may not be split or exceed 125 bytes; an opcode outside the six named ones falls out of the
// switch and is refused.
bool TFrameHeader::ValidFromClient() const
{
    if (Reserved != 0 || !Masked || (Length >> 63) != 0)
        return false;
    switch (static_cast<TFrameOpcode>(Opcode)) {
    case TFrameOpcode::Continuation:
    case TFrameOpcode::Text:
    case TFrameOpcode::Binary:
        return true;
    case TFrameOpcode::Close:
    case TFrameOpcode::Ping:
    case TFrameOpcode::Pong:
        return Final && Length <= 125;
    }
    return false;
}

// Writes the header of an unmasked, final frame in the shortest length form: 125 takes one byte,
// 126 becomes 126, 0, 126, and 65536 takes the marker 127 and eight bytes.
std::string TFrameHeader::Encode(TFrameOpcode opcode, std::uint64_t length)
{
    std::string header;
    header += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    if (length < 126) {
        header += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        header += static_cast<char>(126);
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xFF);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header += static_cast<char>((length >> shift) & 0xFF);
    }
    return header;
}

// A character may be split between calls: m_needed, m_low and m_high carry what the next byte must
// be. After E2 at the end of one call, two more bytes are awaited in the next. Feed never clears
// m_failed.
bool TUtf8Validator::Feed(std::string_view bytes)
{
    std::size_t index = 0;
    const std::size_t size = bytes.size();
    while (!m_failed && index < size) {
        if (m_needed == 0) {
            // Text is mostly ASCII: eight bytes at a time while no byte has its top bit set.
            while (index + 8 <= size) {
                std::uint64_t word = 0;
                std::memcpy(&word, bytes.data() + index, sizeof word);
                if ((word & 0x8080808080808080ull) != 0)
                    break;
                index += 8;
            }
            if (index == size)
                break;
            const auto lead = static_cast<std::uint8_t>(bytes[index++]);
            m_low = 0x80;
            m_high = 0xBF;
            if (lead < 0x80)
                continue;
            if (lead >= 0xC2 && lead <= 0xDF) {
                m_needed = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                m_needed = 2;
                if (lead == 0xE0)
                    m_low = 0xA0; // overlong below U+0800
                else if (lead == 0xED)
                    m_high = 0x9F; // surrogates
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                m_needed = 3;
                if (lead == 0xF0)
                    m_low = 0x90; // overlong below U+10000
                else if (lead == 0xF4)
                    m_high = 0x8F; // past U+10FFFF
            } else {
                m_failed = true;
            }
            continue;
        }
        const auto next = static_cast<std::uint8_t>(bytes[index++]);
        if (next < m_low || next > m_high) {
            m_failed = true;
            break;
        }
        // The narrowed range holds only for the byte right after the lead, so E0 80 fails while E0
        // A0 80 passes.
        m_low = 0x80;
        m_high = 0xBF;
        --m_needed;
    }
    return !m_failed;
}

std::optional<TCloseCode> ClosePayloadError(std::string_view payload)
{
    if (payload.empty())
        return std::nullopt;
    if (payload.size() == 1)
        return TCloseCode::ProtocolError;
    // 03 E8 gives 1000; the casts keep E8 from being sign-extended where char is signed.
    const unsigned code = (static_cast<unsigned>(static_cast<std::uint8_t>(payload[0])) << 8)
        | static_cast<std::uint8_t>(payload[1]);
    // 1004 to 1006 and 1015 are reserved for reports inside an endpoint, never for the wire.
    const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!sendable)
        return TCloseCode::ProtocolError;
    TUtf8Validator reason;
    if (!reason.Feed(payload.substr(2)) || !reason.Complete())
        return TCloseCode::InvalidPayload;
    return std::nullopt;
}

// XOR undoes itself, so this masks and unmasks alike. offset is the position of data in the
// payload: at 5 the first byte uses mask[1], and three bytes go singly before the wide loop starts
// at 8.
void ApplyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset)
{
    std::size_t index = 0;
    // Byte by byte up to a whole turn of the mask, then eight bytes at a time (payloads are big).
    for (; index < size && ((offset + index) & 3) != 0; ++index)
        data[index] = static_cast<char>(data[index] ^ static_cast<char>(mask[(offset + index) & 3]));
    std::uint64_t wide = 0;
    unsigned char pattern[8];
    for (std::size_t byte = 0; byte < 8; ++byte)
        pattern[byte] = mask[byte & 3];
    std::memcpy(&wide, pattern, sizeof wide);
    for (; index + 8 <= size; index += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + index, sizeof word);
        word ^= wide;
        std::memcpy(data + index, &word, sizeof word);
    }
    for (; index < size; ++index)
        data[index] = static_cast<char>(data[index] ^ static_cast<char>(mask[(offset + index) & 3]));
}

std::string WebSocketAcceptKey(std::string_view clientKey)
{
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string input = std::string(clientKey) + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    // A 20-byte digest gives 4 * 7 = 28 characters; the extra one is for the zero byte
    // EVP_EncodeBlock writes, which the resize cuts off.
    std::string encoded(4 * ((digestLength + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digestLength));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

} // namespace vlpt
