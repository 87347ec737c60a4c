// WebSocket frame headers: lengths, masks, truncations, validity, and the handshake key.
#include "server/WebSocketFrame.h"

#include <gtest/gtest.h>

#include <string>

namespace vlpt {
namespace {

// Taking integers lets a test write bytes above 0x7F without casts and keeps zero bytes, at which
// a string built from a plain literal would stop.
std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

TEST(WebSocketFrame, ParsesEveryLengthFormAndTheMask)
{
    struct TCase {
        const char* name;
        std::string bytes;
        // The expected return value of Parse: two fixed bytes, plus 0, 2 or 8 bytes of extended
        // length, plus 4 for a mask. Since a whole header has at least two bytes, zero is free to
        // mean that more input is needed.
        std::size_t size;
        bool final;
        std::uint8_t opcode;
        bool masked;
        std::uint64_t length;
    };
    // The second byte holds the mask bit 0x80 and seven bits of length, where 126 and 127 announce
    // a longer form. For example, 0xFE is 0x80 + 126, so the next two bytes 0x00 0x7E give the
    // length 126 and the header takes 2 + 2 + 4 = 8 bytes. Extended lengths are big-endian: in the
    // 64-bit row the fourth byte is 1 with four bytes after it, hence 1 << 32.
    const TCase cases[] = {
        {"empty final text, masked", Bytes({0x81, 0x80, 1, 2, 3, 4}), 6, true, 1, true, 0},
        {"125 bytes", Bytes({0x82, 0xFD, 1, 2, 3, 4}), 6, true, 2, true, 125},
        {"16-bit length", Bytes({0x02, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}), 8, false, 2, true, 126},
        {"16-bit maximum", Bytes({0x00, 0xFE, 0xFF, 0xFF, 1, 2, 3, 4}), 8, false, 0, true, 65535},
        {"64-bit length", Bytes({0x80, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}), 14, true, 0, true, 1ull << 32},
        {"unmasked", Bytes({0x89, 0x03}), 2, true, 9, false, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFrameHeader header;
        // The extra text shows that the result counts the header alone, not the bytes that follow
        // it, and that Parse does not wait for the whole payload.
        EXPECT_EQ(TFrameHeader::Parse(c.bytes + "payload", header), c.size);
        EXPECT_EQ(header.Final, c.final);
        EXPECT_EQ(header.Opcode, c.opcode);
        EXPECT_EQ(header.Masked, c.masked);
        EXPECT_EQ(header.Length, c.length);
        if (c.masked) {
            EXPECT_EQ(header.Mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
        }
        // Every truncation of a header asks for more bytes.
        for (std::size_t cut = 0; cut < c.size; ++cut)
            EXPECT_EQ(TFrameHeader::Parse(c.bytes.substr(0, cut), header), 0u) << "cut at " << cut;
    }
}

TEST(WebSocketFrame, EncodesServerFramesWithTheShortestLength)
{
    // The lengths lie on both sides of each change of form: 125 is the last that fits in the
    // second byte, 65535 the last that fits in two more. The mask bit stays clear, as server
    // frames are not masked.
    EXPECT_EQ(TFrameHeader::Encode(TFrameOpcode::Text, 0), Bytes({0x81, 0x00}));
    EXPECT_EQ(TFrameHeader::Encode(TFrameOpcode::Text, 125), Bytes({0x81, 125}));
    EXPECT_EQ(TFrameHeader::Encode(TFrameOpcode::Binary, 126), Bytes({0x82, 126, 0x00, 0x7E}));
    EXPECT_EQ(TFrameHeader::Encode(TFrameOpcode::Binary, 65535), Bytes({0x82, 126, 0xFF, 0xFF}));
    EXPECT_EQ(TFrameHeader::Encode(TFrameOpcode::Close, 65536), Bytes({0x88, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
    // Encoding and parsing must agree at the same limits, and 3000000000 also checks a length
    // beyond a signed 32-bit integer. Neither function holds a control frame to 125 bytes; for
    // frames from a client that is the task of ValidFromClient.
    for (std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 3000000000ull}) {
        TFrameHeader header;
        const std::string encoded = TFrameHeader::Encode(TFrameOpcode::Pong, length);
        EXPECT_EQ(TFrameHeader::Parse(encoded, header), encoded.size());
        EXPECT_EQ(header.Length, length);
        EXPECT_TRUE(header.Final);
        EXPECT_FALSE(header.Masked);
        EXPECT_EQ(header.Opcode, 0xA);
    }
}

TEST(WebSocketFrame, ClientFramesThatBreakTheProtocolAreInvalid)
{
    struct TCase {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Each refused row breaks one rule. 0xC1 is the final bit 0x80, a reserved bit 0x40 and opcode
    // 1; 0x09 is a ping without its final bit; 0x88 with length 126 is a control frame above the
    // limit of 125. The all-zero masks are accepted, so only the presence of a mask matters.
    const TCase cases[] = {
        {"masked text", Bytes({0x81, 0x85, 0, 0, 0, 0}), true},
        {"masked continuation", Bytes({0x00, 0x80, 0, 0, 0, 0}), true},
        {"masked ping", Bytes({0x89, 0x80, 0, 0, 0, 0}), true},
        {"unmasked text", Bytes({0x81, 0x05}), false},
        {"reserved bit", Bytes({0xC1, 0x80, 0, 0, 0, 0}), false},
        {"unknown data opcode", Bytes({0x83, 0x80, 0, 0, 0, 0}), false},
        {"unknown control opcode", Bytes({0x8B, 0x80, 0, 0, 0, 0}), false},
        {"fragmented ping", Bytes({0x09, 0x80, 0, 0, 0, 0}), false},
        {"long close", Bytes({0x88, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}), false},
        {"length with the top bit", Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFrameHeader header;
        // Parse succeeds even for the invalid rows: it only reads the fields, and the protocol
        // rules are applied afterwards. The check must be fatal, because otherwise the next line
        // would judge a header that was never filled.
        ASSERT_GT(TFrameHeader::Parse(c.bytes, header), 0u);
        EXPECT_EQ(header.ValidFromClient(), c.valid);
    }
}

TEST(WebSocketFrame, MaskAppliedInPiecesEqualsMaskAppliedWhole)
{
    const std::array<std::uint8_t, 4> mask{0x37, 0xFA, 0x21, 0x3D};
    std::string whole = "Hello, frames that arrive in pieces";
    std::string pieces = whole;
    // The last argument is the position of the first byte within the payload, which selects the
    // mask byte by its remainder modulo 4. The pieces start at 0, 3 and 13, so the third begins
    // with mask[1]; starting again from mask[0] would garble it.
    ApplyMask(whole.data(), whole.size(), mask, 0);
    ApplyMask(pieces.data(), 3, mask, 0);
    ApplyMask(pieces.data() + 3, 10, mask, 3);
    ApplyMask(pieces.data() + 13, pieces.size() - 13, mask, 13);
    EXPECT_EQ(pieces, whole);
    // RFC 6455's masked "Hello".
    std::string hello = Bytes({0x7f, 0x9f, 0x4d, 0x51, 0x58});
    // Masking is an exclusive or, so the same call also unmasks: 0x7f ^ 0x37 = 0x48, which is "H".
    ApplyMask(hello.data(), hello.size(), mask, 0);
    EXPECT_EQ(hello, "Hello");
}

TEST(WebSocketFrame, Utf8IsJudgedWholeWhateverTheCuts)
{
    struct TCase {
        const char* name;
        std::string text;
        bool valid;
    };
    // The rows sit on the edges of the valid ranges. "\xf4\x8f\xbf\xbf" is U+10FFFF, the last
    // character, and "\xf4\x90\x80\x80" would be the next; "\xed\x9f\xbf" is U+D7FF, just before
    // the surrogates that start at "\xed\xa0\x80".
    const TCase cases[] = {
        {"empty", "", true},
        {"ASCII longer than a word", "The quick brown fox jumps over the lazy dog", true},
        {"every length of character", "\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},
        {"last character before the surrogates", "\xed\x9f\xbf", true},
        {"first character after the surrogates", "\xee\x80\x80", true},
        {"lone continuation", "\x80", false},
        {"C0 and C1 leads are overlong", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x9f\xbf", false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
        {"high surrogate", "\xed\xa0\x80", false},
        {"low surrogate", "\xed\xbf\xbf", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"FF", "\xff", false},
        {"lead followed by ASCII", "\xe2\x28\xa1", false},
        {"cut at the end", "ok \xf0\x9f\x98", false},
        {"bad byte after a long ASCII run", "abcdefghijklmnopqrstuvwxyz\xff", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TUtf8Validator whole;
        // Both answers are needed: Feed judges the bytes seen so far, and Complete tells whether
        // the text stops between characters. A text cut inside a character may be refused only
        // once it is known that nothing follows.
        EXPECT_EQ(whole.Feed(c.text) && whole.Complete(), c.valid);
        // Cut anywhere, in two pieces, the verdict is the same; a valid text is never refused early.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            // The validator has to carry an unfinished character from one call to the next. The
            // cuts include 0 and the full size, so an empty piece is fed too and must change
            // nothing.
            TUtf8Validator pieces;
            const bool first = pieces.Feed(std::string_view(c.text).substr(0, cut));
            const bool second = first && pieces.Feed(std::string_view(c.text).substr(cut));
            EXPECT_EQ(second && pieces.Complete(), c.valid) << "cut at " << cut;
            if (c.valid) {
                EXPECT_TRUE(first) << "cut at " << cut;
            }
        }
        // One byte at a time.
        TUtf8Validator bytes;
        // Feed stands on the left of the && in the loop, so it is called for every byte even after
        // one has been refused.
        bool fed = true;
        for (char byte : c.text)
            fed = bytes.Feed(std::string_view(&byte, 1)) && fed;
        EXPECT_EQ(fed && bytes.Complete(), c.valid);
    }
    // A refusal sticks: even plain "a" is refused after "\xff", until Reset makes the validator
    // ready for a new text.
    TUtf8Validator reused;
    EXPECT_FALSE(reused.Feed("\xff"));
    EXPECT_FALSE(reused.Feed("a"));
    reused.Reset();
    EXPECT_TRUE(reused.Feed("a") && reused.Complete());
}

TEST(WebSocketFrame, ClosePayloadErrors)
{
    // The code goes first, high byte before low: 1000 is 0x03E8 and becomes 0x03 0xE8.
    const auto body = [](int code, const std::string& reason) {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
    };
    EXPECT_EQ(ClosePayloadError(""), std::nullopt);
    // An empty payload is allowed, but a single byte cannot hold a code and is an error.
    EXPECT_EQ(ClosePayloadError("\x03"), TCloseCode::ProtocolError);
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1014, 3000, 4999})
        EXPECT_EQ(ClosePayloadError(body(code, "")), std::nullopt) << code;
    // These are the neighbours of the accepted ranges, such as 999, 2999 and 5000, and the
    // reserved codes inside them, such as 1005 and 1006, which must not appear in a frame.
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
        EXPECT_EQ(ClosePayloadError(body(code, "")), TCloseCode::ProtocolError) << code;
    // The reason must be whole UTF-8. Dropping the last byte of "é" leaves a lone lead byte, and
    // the answer is then InvalidPayload rather than ProtocolError, although the code 1000 itself
    // is fine.
    EXPECT_EQ(ClosePayloadError(body(1000, "caf\xc3\xa9")), std::nullopt);
    EXPECT_EQ(ClosePayloadError(body(1000, "caf\xc3")), TCloseCode::InvalidPayload);
}

TEST(WebSocketFrame, AcceptKeyFollowsTheHandshakeRule)
{
    EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

} // namespace
} // namespace vlpt
