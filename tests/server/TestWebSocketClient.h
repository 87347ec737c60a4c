// A real TLS WebSocket client for tests (Beast), verifying the server against the authority.
#pragma once

#include "server/Certificate.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlpt::test {

// One client connection; one thread at a time. Every wait is bounded (a generous limit) and
// throws std::runtime_error when it runs out, so that a broken server fails a test instead of
// hanging it.
class TTestWebSocketClient {
public:
    // Connects to 127.0.0.1:`port` and completes TLS, verifying the certificate chain against
    // `authority` and the name "localhost". Throws on failure.
    TTestWebSocketClient(std::uint16_t port, const TCertificate& authority);
    ~TTestWebSocketClient();
    TTestWebSocketClient(const TTestWebSocketClient&) = delete;
    TTestWebSocketClient& operator=(const TTestWebSocketClient&) = delete;

    // Sends the upgrade with "Origin: <origin>"; returns the HTTP status of the answer (101 when
    // the WebSocket is open).
    int Open(const std::string& origin);

    void SendText(const std::string& text);
    void SendBinary(const std::string& bytes);
    // One message in several frames (a frame per element, empty ones included).
    void SendFrames(const std::vector<std::string>& frames, bool binary);
    void SendPing(const std::string& payload);
    // The payloads of the pongs received so far (they arrive while reading or closing), in order.
    std::vector<std::string> Pongs() const;

    struct TMessage {
        bool Binary = false;
        std::string Data;
    };
    TMessage Read();
    // The next message, which must be text.
    std::string ReadText();

    // Sends a close frame (1000) and waits for the server's; returns the code it carries (0 when it
    // has none). Throws when the connection ends without the server's close frame.
    int Close();

    // The code of the close frame the server sent (a read then fails), 0 while none came.
    int CloseCode() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> m_impl;
};

// A client frame built by hand: `first` is the frame's first byte (final bit, reserved bits and
// opcode), the payload is masked with a fixed key.
std::string MaskedFrame(std::uint8_t first, const std::string& payload);

// One frame the server sent.
struct TServerFrame {
    bool Final = false;
    std::uint8_t Opcode = 0;
    std::string Payload;
    // The code of a close frame (its first two bytes), else 0.
    int CloseCode() const;
};
// The frames that follow the HTTP response in `answer` (the bytes of RawTlsExchange); a cut last
// frame is left out.
std::vector<TServerFrame> FramesAfterUpgrade(const std::string& answer);

// Sends `request` as it is over TLS (verified as above) and returns every byte the server sends
// before it ends the connection, or as soon as what arrived contains `until` when that is given.
std::string RawTlsExchange(std::uint16_t port, const TCertificate& authority, const std::string& request,
                           const std::string& until = {});

} // namespace vlpt::test
