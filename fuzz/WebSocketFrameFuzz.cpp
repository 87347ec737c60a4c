// WebSocket frames as a page sends them: headers one after another, each payload unmasked in the
// pieces reads happen to deliver, as the server's frame reader does.
#include "FuzzSupport.h"

#include "server/WebSocketFrame.h"

#include <algorithm>

using namespace vlpt;
using vlpt::fuzz::Check;

namespace {

bool SameHeader(const TFrameHeader& a, const TFrameHeader& b)
{
    return a.Final == b.Final && a.Reserved == b.Reserved && a.Opcode == b.Opcode && a.Masked == b.Masked
        && a.Length == b.Length && (!a.Masked || a.Mask == b.Mask);
}

bool KnownOpcode(std::uint8_t opcode)
{
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

void CheckHeader(std::string_view bytes, const TFrameHeader& header, std::size_t size)
{
    const std::uint8_t lengthCode = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
    const std::size_t expected = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0) + (header.Masked ? 4 : 0);
    Check(size == expected, "the header's size follows its length code and mask bit");
    Check(lengthCode >= 126 || header.Length == lengthCode, "a short length is the length");
    Check(lengthCode != 126 || header.Length <= 0xFFFF, "a 16-bit length fits 16 bits");
    // Every cut before the end is too short; the header alone parses the same.
    for (std::size_t cut = 0; cut < size; ++cut) {
        TFrameHeader partial;
        Check(TFrameHeader::Parse(bytes.substr(0, cut), partial) == 0, "a cut header waits for more bytes");
    }
    TFrameHeader alone;
    Check(TFrameHeader::Parse(bytes.substr(0, size), alone) == size && SameHeader(alone, header),
          "a header parses the same without what follows");

    const bool valid = header.ValidFromClient();
    if (valid) {
        Check(header.Reserved == 0 && header.Masked && (header.Length >> 63) == 0 && KnownOpcode(header.Opcode),
              "a valid client frame is masked, with a known opcode and no reserved bits");
        Check(!header.IsControl() || (header.Final && header.Length <= 125), "a valid control frame is short and final");
    }
    // Our own frames of the same kind and length read back as what they say.
    if (KnownOpcode(header.Opcode)) {
        const std::string encoded = TFrameHeader::Encode(static_cast<TFrameOpcode>(header.Opcode), header.Length);
        TFrameHeader back;
        Check(TFrameHeader::Parse(encoded, back) == encoded.size() && back.Final && !back.Masked && back.Reserved == 0
                  && back.Opcode == header.Opcode && back.Length == header.Length,
              "an encoded header parses back");
    }
}

// The payload unmasked in one go, in pieces whose sizes come from the payload itself, and byte by
// byte by the rule of RFC 6455: all three agree, and masking again gives the bytes back.
void CheckUnmasking(std::string_view payload, const std::array<std::uint8_t, 4>& mask)
{
    std::string reference(payload);
    for (std::size_t index = 0; index < reference.size(); ++index)
        reference[index] = static_cast<char>(reference[index] ^ static_cast<char>(mask[index & 3]));

    std::string whole(payload);
    ApplyMask(whole.data(), whole.size(), mask, 0);
    Check(whole == reference, "the payload unmasks as the RFC says");

    std::string pieces(payload);
    std::size_t offset = 0;
    while (offset < pieces.size()) {
        const std::size_t count = std::min<std::size_t>(pieces.size() - offset,
                                                        1 + static_cast<std::uint8_t>(payload[offset]) % 37);
        ApplyMask(pieces.data() + offset, count, mask, offset);
        offset += count;
    }
    Check(pieces == reference, "a payload unmasked in pieces is the same");

    ApplyMask(whole.data(), whole.size(), mask, 0);
    Check(whole == payload, "masking twice gives the bytes back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes = fuzz::Text(data, size);
    for (;;) {
        TFrameHeader header;
        const std::size_t headerSize = TFrameHeader::Parse(bytes, header);
        if (headerSize == 0) {
            Check(bytes.size() < 14, "only a short rest waits for more bytes");
            return 0;
        }
        CheckHeader(bytes, header, headerSize);
        bytes.remove_prefix(headerSize);
        if (!header.ValidFromClient())
            return 0; // the server closes with 1002
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(header.Length, bytes.size()));
        CheckUnmasking(bytes.substr(0, count), header.Mask);
        bytes.remove_prefix(count);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateTempFolder();
    return 0;
}
