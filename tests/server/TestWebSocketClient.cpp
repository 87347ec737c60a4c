// The test client on Beast's WebSocket stream over Asio SSL.
#include "TestWebSocketClient.h"

#include "server/WebSocketFrame.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <stdexcept>

namespace vlpt::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Drives a Beast WebSocket over TLS from blocking test code. Handshakes, reads and the close are
// started asynchronously, and RunUntil then turns the io_context until the handler sets its flag
// or the limit passes; message and ping writes block directly. TImpl finishes TCP and TLS in its
// constructor, after which Open must succeed before messages are exchanged. The free functions
// serve tests below that level: MaskedFrame builds client frames by hand, RawTlsExchange sends raw
// bytes, and FramesAfterUpgrade splits what came back.
constexpr auto kWaitLimit = std::chrono::seconds(30);

// Must run before a stream is made from the context, since a new SSL object takes over the
// context's verify mode. The store takes its own reference to the certificate, so the caller keeps
// its own.
void TrustAuthority(ssl::context& context, const TCertificate& authority)
{
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context.native_handle()), authority.Certificate());
    context.set_verify_mode(ssl::verify_peer);
}

// The connection goes to an IP address, so the name has to be given here: once as SNI for the
// server and once for OpenSSL to check against the certificate. Both must be set before the
// handshake.
void VerifyName(SSL* ssl)
{
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
}

// Runs the io_context until `done` is set, at most kWaitLimit.
void RunUntil(asio::io_context& io, const bool& done, const char* what)
{
    // A context that ran out of work in an earlier wait is stopped, and would run nothing more
    // without a restart.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // Slices of 100 ms let the deadline be checked even when no handler runs.
    while (!done && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    if (!done)
        throw std::runtime_error(std::string("Timed out waiting for ") + what);
}

} // namespace

class TTestWebSocketClient::TImpl {
public:
    TImpl(std::uint16_t port, const TCertificate& authority)
    {
        TrustAuthority(m_tls, authority);
        m_ws.emplace(m_io, m_tls);
        VerifyName(m_ws->next_layer().native_handle());
        beast::get_lowest_layer(*m_ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // As browsers do: without it the tail of a message written in two parts waits for the
        // server's delayed acknowledgement (about 40 ms) before it is sent.
        beast::get_lowest_layer(*m_ws).set_option(tcp::no_delay(true));
        bool done = false;
        error_code error;
        m_ws->next_layer().async_handshake(ssl::stream_base::client, [&](const error_code& e) {
            error = e;
            done = true;
        });
        RunUntil(m_io, done, "the TLS handshake");
        if (error)
            throw boost::system::system_error(error, "TLS handshake");
    }

    int Open(const std::string& origin)
    {
        // Beast sends no Origin of its own; the decorator adds it to the upgrade request.
        m_ws->set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
        // 0 lifts Beast's limit on the message size, so large messages can be read whole.
        m_ws->read_message_max(0);
        websocket::response_type response;
        bool done = false;
        error_code error;
        m_ws->async_handshake(response, "localhost", "/", [&](const error_code& e) {
            error = e;
            done = true;
        });
        RunUntil(m_io, done, "the WebSocket handshake");
        // A refused upgrade also sets an error, but then the server's HTTP status is the result
        // the caller wants, 403 for example. An error together with status 101 means the answer
        // was no valid upgrade, so it throws.
        if (error && response.result_int() == 101)
            throw boost::system::system_error(error, "WebSocket handshake");
        if (!error) {
            // Without automatic fragmenting each Write leaves as one frame, whatever its size.
            m_ws->auto_fragment(false);
            // Beast calls this from within a read or a close, so the list of pongs grows only
            // while one of them runs.
            m_ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong)
                    m_pongs.emplace_back(payload);
            });
        }
        return static_cast<int>(response.result_int());
    }

    void Write(bool binary, const std::string& bytes)
    {
        m_ws->binary(binary);
        m_ws->write(asio::buffer(bytes));
    }

    void SendFrames(const std::vector<std::string>& frames, bool binary)
    {
        m_ws->binary(binary);
        // The final bit goes on the last element alone: {"a", "", "b"} gives two frames without it
        // and one with it. An empty list sends nothing.
        for (std::size_t index = 0; index < frames.size(); ++index)
            m_ws->write_some(index + 1 == frames.size(), asio::buffer(frames[index]));
    }

    void SendPing(const std::string& payload) { m_ws->ping(websocket::ping_data(payload)); }

    TMessage Read()
    {
        beast::flat_buffer buffer;
        bool done = false;
        error_code error;
        m_ws->async_read(buffer, [&](const error_code& e, std::size_t) {
            error = e;
            done = true;
        });
        RunUntil(m_io, done, "a message");
        if (error)
            throw boost::system::system_error(error, "read");
        return {m_ws->got_binary(), beast::buffers_to_string(buffer.data())};
    }

    int Close()
    {
        bool done = false;
        error_code error;
        m_ws->async_close(websocket::close_code::normal, [&](const error_code& e) {
            error = e;
            done = true;
        });
        RunUntil(m_io, done, "the close");
        // Beast completes the close only once the peer's close frame has come.
        if (error)
            throw boost::system::system_error(error, "close");
        return static_cast<int>(m_ws->reason().code);
    }

    int CloseCode() const { return m_ws->reason().code; }
    const std::vector<std::string>& Pongs() const { return m_pongs; }

private:
    // Declared in this order so that destruction takes the stream down before the TLS context and
    // the io_context it uses.
    asio::io_context m_io;
    ssl::context m_tls{ssl::context::tls_client};
    std::optional<websocket::stream<ssl::stream<tcp::socket>>> m_ws;
    std::vector<std::string> m_pongs;
};

TTestWebSocketClient::TTestWebSocketClient(std::uint16_t port, const TCertificate& authority)
    : m_impl(std::make_unique<TImpl>(port, authority))
{
}

TTestWebSocketClient::~TTestWebSocketClient() = default;

int TTestWebSocketClient::Open(const std::string& origin)
{
    return m_impl->Open(origin);
}

void TTestWebSocketClient::SendText(const std::string& text)
{
    m_impl->Write(false, text);
}

void TTestWebSocketClient::SendBinary(const std::string& bytes)
{
    m_impl->Write(true, bytes);
}

void TTestWebSocketClient::SendFrames(const std::vector<std::string>& frames, bool binary)
{
    m_impl->SendFrames(frames, binary);
}

void TTestWebSocketClient::SendPing(const std::string& payload)
{
    m_impl->SendPing(payload);
}

TTestWebSocketClient::TMessage TTestWebSocketClient::Read()
{
    return m_impl->Read();
}

std::string TTestWebSocketClient::ReadText()
{
    TMessage message = m_impl->Read();
    if (message.Binary)
        throw std::runtime_error("A binary message came where text was expected");
    return message.Data;
}

std::vector<std::string> TTestWebSocketClient::Pongs() const
{
    return m_impl->Pongs();
}

int TTestWebSocketClient::Close()
{
    return m_impl->Close();
}

std::string MaskedFrame(std::uint8_t first, const std::string& payload)
{
    const std::array<std::uint8_t, 4> mask{0x1F, 0x2E, 0x3D, 0x4C};
    std::string frame(1, static_cast<char>(first));
    // 0x80 marks the payload as masked. A length up to 125 fits the same byte (5 gives 0x85); 300
    // is written as 0xFE 0x01 0x2C, and 65536 as 0xFF followed by eight bytes, highest first.
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
    for (std::uint8_t byte : mask)
        frame += static_cast<char>(byte);
    std::string masked = payload;
    ApplyMask(masked.data(), masked.size(), mask, 0);
    return frame + masked;
}

int TServerFrame::CloseCode() const
{
    // Any other opcode, or a payload below two bytes, has no code. The bytes 0x03 0xE8 give 3 *
    // 256 + 232 = 1000; the unsigned casts keep 0xE8 from being sign-extended.
    if (Opcode != 0x8 || Payload.size() < 2)
        return 0;
    return (static_cast<std::uint8_t>(Payload[0]) << 8) | static_cast<std::uint8_t>(Payload[1]);
}

std::vector<TServerFrame> FramesAfterUpgrade(const std::string& answer)
{
    std::vector<TServerFrame> frames;
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return frames;
    std::string_view rest(answer);
    rest.remove_prefix(end + 4);
    for (;;) {
        TFrameHeader header;
        const std::size_t size = TFrameHeader::Parse(rest, header);
        // Comparing by subtraction keeps a huge announced length from overflowing a sum with the
        // header size.
        if (size == 0 || rest.size() - size < header.Length)
            return frames;
        frames.push_back({header.Final, header.Opcode, std::string(rest.substr(size, header.Length))});
        rest.remove_prefix(size + header.Length);
    }
}

int TTestWebSocketClient::CloseCode() const
{
    return m_impl->CloseCode();
}

std::string RawTlsExchange(std::uint16_t port, const TCertificate& authority, const std::string& request,
                           const std::string& until)
{
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    TrustAuthority(tls, authority);
    ssl::stream<tcp::socket> stream(io, tls);
    VerifyName(stream.native_handle());
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

    bool done = false;
    error_code error;
    stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
        error = e;
        done = true;
    });
    RunUntil(io, done, "the TLS handshake");
    if (error)
        throw boost::system::system_error(error, "TLS handshake");

    done = false;
    asio::async_write(stream, asio::buffer(request), [&](const error_code& e, std::size_t) {
        error = e;
        done = true;
    });
    RunUntil(io, done, "the request to be written");
    if (error)
        throw boost::system::system_error(error, "write");

    std::string received;
    char buffer[4096];
    for (;;) {
        done = false;
        std::size_t count = 0;
        stream.async_read_some(asio::buffer(buffer), [&](const error_code& e, std::size_t n) {
            error = e;
            count = n;
            done = true;
        });
        RunUntil(io, done, "the server to answer or close");
        // Bytes that arrive are kept before the error is looked at. Any error counts as the end of
        // the connection and returns what came so far, while silence until the limit throws. The
        // search covers the whole text, so `until` may be split over two reads.
        received.append(buffer, count);
        if (error || (!until.empty() && received.find(until) != std::string::npos))
            return received;
    }
}

} // namespace vlpt::test
