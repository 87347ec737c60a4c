// WebSocket frame headers (RFC 6455): parsing the page's frames and writing our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
enum class TCloseCode : std::uint16_t { Normal = 1000, ProtocolError = 1002, TooBig = 1009 };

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

// Applies (or removes) a mask to `size` bytes that start `offset` bytes into the payload.
void ApplyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view clientKey);

} // namespace vlpt
