// WebSocket frame headers (RFC 6455): parsing the page's frames and writing our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlpt {

enum class TFrameOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close codes we send.
enum class TCloseCode : std::uint16_t {
    Normal = 1000,
    ProtocolError = 1002,
    InvalidPayload = 1007,  // text that is not UTF-8
    PolicyViolation = 1008, // a page that does not read what it is sent
    TooBig = 1009,
};

// One frame header. Plain value; any thread.
struct TFrameHeader {
    bool Final = false;
    std::uint8_t Reserved = 0;  // the three RSV bits
    std::uint8_t Opcode = 0;    // raw, may be a value TFrameOpcode does not name
    bool Masked = false;
    std::uint64_t Length = 0;
    std::array<std::uint8_t, 4> Mask{};

    // Reads a header from the start of `bytes`: its size in bytes, or 0 when `bytes` is too
    // short to hold it yet.
    static std::size_t Parse(std::string_view bytes, TFrameHeader& header);

    // The header of one unmasked final frame as the service sends it.
    static std::string Encode(TFrameOpcode opcode, std::uint64_t length);

    bool IsControl() const { return (Opcode & 0x8) != 0; }
    // Unknown opcodes, reserved bits, unmasked client frames, oversized or fragmented control
    // frames and 64-bit lengths with the top bit set all break the protocol.
    bool ValidFromClient() const;
};

// Judges UTF-8 piece by piece, so that a text message split across frames, with a character
// split across them, is judged as a whole. Strict: overlong forms, surrogates and code points past
// U+10FFFF are invalid. Plain value; one thread at a time.
class TUtf8Validator {
public:
    // False once the bytes fed so far cannot begin valid UTF-8 (and from then on).
    bool Feed(std::string_view bytes);
    // Whether the bytes fed so far end where a character ends (the end of a message must).
    bool Complete() const { return !m_failed && m_needed == 0; }
    // Forgets what was fed, for the next message.
    void Reset() { *this = TUtf8Validator{}; }

private:
    bool m_failed = false;
    std::uint8_t m_needed = 0; // continuation bytes the current character still needs
    std::uint8_t m_low = 0x80; // the range allowed for the next continuation byte
    std::uint8_t m_high = 0xBF;
};

// What is wrong with the payload of a page's close frame: a one-byte body or a code that no
// endpoint may send is a protocol error, a reason that is not UTF-8 an invalid payload. Nothing
// when it may be answered with its code.
std::optional<TCloseCode> ClosePayloadError(std::string_view payload);

// Applies (or removes) a mask to `size` bytes that start `offset` bytes into the payload.
void ApplyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view clientKey);

} // namespace vlpt
