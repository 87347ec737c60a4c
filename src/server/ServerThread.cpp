// Listening and connection threads on Boost.Asio and OpenSSL, with WebSocket frames read one by one.
//
// Threads: the listening thread runs the io_context, which does all network I/O (accept, TLS,
// reads and writes) so that an OpenSSL stream is never used from two threads. Each connection has
// its own thread that reads the page's bytes through that io_context, waits for each completion,
// and hands every event to the main thread synchronously. Sends from any thread are posted to the
// io_context and written in order, one write in flight per connection.
//
// Frames are parsed here rather than with Beast's WebSocket stream: every text frame goes to the
// dispatcher on its own and every binary fragment raises a status event, which needs the frame
// boundaries that Beast's stream does not expose.
#include "server/ServerThread.h"

#include "server/FileStream.h"
#include "server/UpgradeRequest.h"
#include "server/WebSocketFrame.h"
#include "shell/ShellRoles.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlpt {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A connection's read buffer starts at one TLS record and grows for big payloads up to this: an
// idle connection then costs little memory.
constexpr std::size_t kInitialReadBuffer = 16 * 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kCoalesceLimit = 16 * 1024; // one TLS record
// The container's limit: offsets inside a job are 32-bit.
constexpr std::uint64_t kMessageLimit = std::uint64_t(1) << 31;
constexpr auto kShutdownWait = std::chrono::seconds(1);
// How long a closing connection's queued messages may take to leave.
constexpr auto kDrainWait = std::chrono::seconds(10);
constexpr auto kAcceptRetryWait = std::chrono::milliseconds(50);
// Memory freed by ended connections goes back to the system at most this often.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);
constexpr const char* kBindFailed = "Failed to bind socket to the port";

// Endings that are the peer going away or our own closing, not TLS failures worth reporting.
bool IsNormalEnd(const error_code& error)
{
    return error == asio::error::eof || error == ssl::error::stream_truncated || error == asio::error::operation_aborted
        || error == asio::error::connection_reset || error == asio::error::bad_descriptor
        || error == asio::error::broken_pipe || error == asio::error::not_connected;
}

std::string TlsErrorText(const error_code& error)
{
    int code = error.value();
    bool remote = false;
    if (error.category() == asio::error::get_ssl_category()) {
        const int reason = ERR_GET_REASON(static_cast<unsigned long>(error.value()));
        // Reasons from SSL_AD_REASON_OFFSET on are alerts the peer sent; the rest are ours.
        if (reason >= SSL_AD_REASON_OFFSET) {
            remote = true;
            code = reason - SSL_AD_REASON_OFFSET;
        } else {
            code = reason;
        }
    }
    return "[ERROR] SSL Error. Code: " + std::to_string(code) + ", IsFatal: true, Remote: " + (remote ? "true" : "false");
}

} // namespace

class TServerThread::TImpl {
public:
    class TConnection;

    TImpl(std::uint16_t port, const TCertificateStore& certificates, IMainThread& mainThread, IStatusDisplay& statusDisplay)
        : m_port(port)
        , m_certificates(certificates)
        , m_mainThread(mainThread)
        , m_statusDisplay(statusDisplay)
    {
    }

    ~TImpl() { Stop(); }

    void Start();
    void Stop();

    // Runs `work` on the main thread and waits; false when the main thread no longer takes work.
    // Exceptions of `work` are reported through the error handler.
    bool OnMainThread(const std::function<void()>& work);
    void RaiseError(const std::string& text)
    {
        OnMainThread([&] {
            if (m_errorHandler)
                m_errorHandler(text);
        });
    }
    void RaiseStatus(TServerStatus status)
    {
        OnMainThread([&] { m_statusDisplay.ShowServerStatus(status); });
    }

    void ConnectionEnded(const std::shared_ptr<TConnection>& connection);

    // Counts a connection of `origin`; false when that origin already has its most.
    bool AdmitOrigin(const std::string& origin);
    void ReleaseOrigin(const std::string& origin);

    std::uint16_t m_port = 0;
    TCertificateStore m_certificates;
    IMainThread& m_mainThread;
    IStatusDisplay& m_statusDisplay;
    TConnectionCheckHandler m_check;
    TServerErrorHandler m_errorHandler;
    TLimits m_limits;

    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    ssl::context m_tls{ssl::context::tls_server};
    tcp::acceptor m_acceptor{m_io};
    asio::steady_timer m_retryTimer{m_io};
    // io_context thread only.
    asio::steady_timer m_trimTimer{m_io};
    bool m_trimPending = false;
    std::thread m_thread;
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint16_t> m_localPort{0};

    // Many readers, one writer: written when a connection is added or removed.
    mutable std::shared_mutex m_listMutex;
    std::vector<std::shared_ptr<TConnection>> m_connections;

    // Open connections by origin; never taken with m_listMutex.
    std::mutex m_originMutex;
    std::unordered_map<std::string, std::uint64_t> m_origins;

private:
    // The listening thread: runs the io_context until Stop.
    void Run();
    void DoAccept();
    void OnAccepted(tcp::socket socket);
    // Hands the memory that ended connections freed back to the system, soon and once per burst.
    void ScheduleTrim();
};

// One accepted connection. The socket and the outgoing queue belong to the io_context's thread;
// the reading side belongs to the connection's own thread; the sink is used on the main thread.
class TServerThread::TImpl::TConnection final : public IConnection, public std::enable_shared_from_this<TConnection> {
public:
    TConnection(TImpl& server, tcp::socket socket)
        : m_server(server)
        , m_stream(std::move(socket), server.m_tls)
        , m_shutdownTimer(server.m_io)
        , m_handshakeTimer(server.m_io)
        , m_input(kInitialReadBuffer)
    {
    }

    void StartThread()
    {
        try {
            m_thread = std::thread([self = shared_from_this()] { self->Run(); });
        } catch (...) {
            m_running = false;
            throw;
        }
    }
    // Any thread but the connection's own; the stopping thread and the network thread may both call it.
    void JoinThread()
    {
        std::lock_guard lock(m_joinMutex);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Running() const { return m_running; }

    // io_context thread: closes the connection unless its upgrade request has arrived in time.
    void ArmHandshakeTimer(std::chrono::steady_clock::duration limit)
    {
        m_handshakeTimer.expires_after(limit);
        m_handshakeTimer.async_wait([self = shared_from_this()](const error_code& error) {
            if (!error)
                self->CloseSocket();
        });
    }
    bool HasSink() const { return static_cast<bool>(m_sink); }
    // After the thread has ended, on the thread that stops the server.
    void DropSink() { m_sink.reset(); }

    void SendText(std::string text) override { QueueFrame(TFrameOpcode::Text, std::move(text)); }
    void SendBinary(std::string bytes) override { QueueFrame(TFrameOpcode::Binary, std::move(bytes)); }

    void RunOnMainThreadLater(std::function<void()> work) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_takesWork)
            return;
        m_mainWork.push_back(std::move(work));
        m_wake.notify_all();
    }

    bool PeerGone() override
    {
        // Under the lock that CloseSocket takes before the socket closes: the descriptor stays ours.
        std::lock_guard lock(m_sendMutex);
        if (!m_sendsOpen)
            return true;
        pollfd peer{m_stream.lowest_layer().native_handle(), POLLRDHUP, 0};
        return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    // io_context thread: closes the socket at once; pending operations end with an error.
    void CloseSocket()
    {
        {
            std::lock_guard lock(m_sendMutex);
            m_sendsOpen = false;
        }
        if (m_closed)
            return;
        m_closed = true;
        DropQueued(0);
        error_code ignored;
        m_stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.lowest_layer().close(ignored);
        m_shutdownTimer.cancel();
        m_handshakeTimer.cancel();
        if (m_onClosed) {
            auto onClosed = std::move(m_onClosed);
            m_onClosed = nullptr;
            onClosed();
        }
    }

private:
    struct TOutgoing {
        std::string Header;
        std::string Payload;
        // Bytes of it counted against the send queue's limit (the HTTP responses are not).
        std::uint64_t Counted = 0;
    };

    struct TAwaitState {
        bool Done = false;
        error_code Error;
        std::size_t Bytes = 0;
    };

    struct TResult {
        error_code Error;
        std::size_t Bytes = 0;
    };

    // Completion handler of an awaited operation; fits both (error) and (error, bytes).
    struct TDone {
        std::shared_ptr<TConnection> Self;
        std::shared_ptr<TAwaitState> State;
        void operator()(const error_code& error, std::size_t bytes = 0) const { Self->Complete(*State, error, bytes); }
    };

    // --- connection thread ---------------------------------------------------------------

    void Run()
    {
        try {
            Serve();
        } catch (const std::exception& failure) {
            m_server.RaiseError(failure.what());
        }
        End();
    }

    void Serve()
    {
        const TResult handshake = Await([this](TDone done) { m_stream.async_handshake(ssl::stream_base::server, done); });
        if (handshake.Error) {
            // A peer that leaves before saying anything (a port probe) is no TLS failure.
            if (!m_server.m_stopping && !IsNormalEnd(handshake.Error))
                m_server.RaiseError(TlsErrorText(handshake.Error));
            return;
        }

        std::string head;
        if (!ReadRequestHead(head))
            return;
        // In time: from here on the page waits for us (the site prompt may take a while).
        Post([this] { m_handshakeTimer.cancel(); });
        const TUpgradeRequest request = TUpgradeRequest::Parse(head);
        if (!request.Origin) {
            // No origin: the connection ends without an HTTP reply.
            Post([this] { CloseSocket(); });
            return;
        }
        if (!request.IsWebSocketUpgrade()) {
            Post([this, response = BadRequestResponse()] { Reply(response); });
            return;
        }
        // Counted before the check, so that an origin at its most asks the user nothing.
        m_origin = *request.Origin;
        if (!m_server.AdmitOrigin(*m_origin)) {
            m_origin.reset();
            Post([this, response = ServiceUnavailableResponse()] { Reply(response); });
            return;
        }

        std::unique_ptr<IMessageSink> sink;
        const bool checked = m_server.OnMainThread([&] {
            if (m_server.m_check)
                sink = m_server.m_check(*request.Origin, *this);
        });
        if (!checked)
            return;
        if (!sink) {
            Post([this, response = ForbiddenResponse()] { Reply(response); });
            return;
        }
        m_sink = std::move(sink);
        // Only an open WebSocket has a file for its binary messages.
        m_tempFile.emplace(TFileStream::CreateTemporary());
        // The 101 goes out ahead of the greeting that the check has already queued.
        Post([this, response = SwitchingProtocolsResponse(request.Header("Sec-WebSocket-Key"))] { Open(response); });
        ReadFrames();
    }

    void End()
    {
        Await([this](TDone done) {
            if (m_closed) {
                done(error_code{});
                return;
            }
            m_onClosed = [done] { done(error_code{}); };
            RequestClose();
        });
        {
            std::lock_guard lock(m_mutex);
            m_takesWork = false;
            m_mainWork.clear();
        }
        if (m_sink) {
            // The dispatcher and its handlers go away on the main thread; when it takes no more
            // work, Stop frees them instead.
            m_server.OnMainThread([this] { m_sink.reset(); });
        }
        m_tempFile.reset();
        if (m_origin)
            m_server.ReleaseOrigin(*m_origin);
        // Posted before the flag falls, so that Stop's io_context still runs the clean-up.
        m_server.ConnectionEnded(shared_from_this());
        m_running = false;
    }

    bool OnMainThread(const std::function<void()>& work) { return m_server.OnMainThread(work); }

    template <class Start>
    TResult Await(Start start)
    {
        auto state = std::make_shared<TAwaitState>();
        Post([done = TDone{shared_from_this(), state}, start = std::move(start)]() mutable { start(done); });
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (state->Done)
                return {state->Error, state->Bytes};
            if (!m_mainWork.empty()) {
                std::function<void()> work = std::move(m_mainWork.front());
                m_mainWork.pop_front();
                lock.unlock();
                OnMainThread(work);
                lock.lock();
                continue;
            }
            m_wake.wait(lock);
        }
    }

    void Complete(TAwaitState& state, const error_code& error, std::size_t bytes)
    {
        std::lock_guard lock(m_mutex);
        state.Done = true;
        state.Error = error;
        state.Bytes = bytes;
        m_wake.notify_all();
    }

    std::string_view Buffered() const { return {m_input.data() + m_begin, m_end - m_begin}; }
    void Consume(std::size_t count) { m_begin += count; }

    // Reads more bytes after those buffered, at least `wanted` of them when that much room is left
    // (a frame's payload is read in big pieces: one hand-over per buffer, not per TLS record);
    // false when the connection has ended.
    bool ReadMore(std::size_t wanted = 1)
    {
        if (m_begin > 0) {
            std::memmove(m_input.data(), m_input.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_end + wanted > m_input.size() && m_input.size() < kReadBufferSize)
            m_input.resize(std::min(kReadBufferSize, std::max(2 * m_input.size(), m_end + wanted)));
        if (m_end == m_input.size())
            return false;
        const std::size_t room = m_input.size() - m_end;
        const std::size_t atLeast = std::clamp<std::size_t>(wanted, 1, room);
        const TResult result = Await([this, room, atLeast](TDone done) {
            asio::async_read(m_stream, asio::buffer(m_input.data() + m_end, room), asio::transfer_at_least(atLeast), done);
        });
        m_end += result.Bytes;
        if (result.Error && result.Bytes < atLeast) {
            if (!IsNormalEnd(result.Error) && result.Error.category() == asio::error::get_ssl_category() && !m_server.m_stopping)
                m_server.RaiseError(TlsErrorText(result.Error));
            return false;
        }
        return true;
    }

    bool ReadRequestHead(std::string& head)
    {
        for (;;) {
            const std::string_view buffered = Buffered();
            const auto end = buffered.find("\r\n\r\n");
            if (end != std::string_view::npos) {
                head.assign(buffered.substr(0, end + 2));
                Consume(end + 4);
                return true;
            }
            if (buffered.size() > kMaxRequestHead || !ReadMore())
                return false;
        }
    }

    // Reads a frame's payload, unmasked, handing it to `take` piece by piece as it arrives.
    template <class Take>
    bool ReadPayload(const TFrameHeader& header, Take take)
    {
        std::uint64_t offset = 0;
        while (offset < header.Length) {
            if (Buffered().empty() && !ReadMore(static_cast<std::size_t>(
                    std::min<std::uint64_t>(header.Length - offset, kReadBufferSize))))
                return false;
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(Buffered().size(), header.Length - offset));
            char* piece = m_input.data() + m_begin;
            ApplyMask(piece, count, header.Mask, offset);
            if (!take(piece, count))
                return false;
            Consume(count);
            offset += count;
        }
        return true;
    }

    void ReadFrames()
    {
        // The data message in progress; Continuation while there is none.
        TFrameOpcode message = TFrameOpcode::Continuation;
        std::uint64_t messageSize = 0;
        // A text message's frames are passed on one by one, but its UTF-8 is judged whole.
        TUtf8Validator text;
        const std::uint64_t textLimit = std::min(kMessageLimit, m_server.m_limits.MaxTextMessageSize);
        for (;;) {
            TFrameHeader header;
            std::size_t headerSize = 0;
            while ((headerSize = TFrameHeader::Parse(Buffered(), header)) == 0) {
                if (!ReadMore())
                    return;
            }
            Consume(headerSize);
            if (!header.ValidFromClient()) {
                SendClose(TCloseCode::ProtocolError);
                return;
            }
            const auto opcode = static_cast<TFrameOpcode>(header.Opcode);

            if (header.IsControl()) {
                std::string payload;
                if (!ReadPayload(header, [&](const char* data, std::size_t size) {
                        payload.append(data, size);
                        return true;
                    }))
                    return;
                if (opcode == TFrameOpcode::Ping) {
                    QueueFrame(TFrameOpcode::Pong, std::move(payload));
                } else if (opcode == TFrameOpcode::Close) {
                    if (const auto error = ClosePayloadError(payload))
                        SendClose(*error);
                    else
                        QueueFrame(TFrameOpcode::Close, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
                    return;
                }
                continue;
            }

            if ((opcode == TFrameOpcode::Continuation) == (message == TFrameOpcode::Continuation)) {
                SendClose(TCloseCode::ProtocolError);
                return;
            }
            if (opcode != TFrameOpcode::Continuation) {
                message = opcode;
                messageSize = 0;
                text.Reset();
            }
            // On the header, before any of the payload is read: a frame's length is the page's word.
            messageSize += header.Length;
            if (messageSize > (message == TFrameOpcode::Text ? textLimit : kMessageLimit)) {
                SendClose(TCloseCode::TooBig);
                return;
            }

            const bool read = message == TFrameOpcode::Text ? ReadTextFrame(header, text) : ReadBinaryFrame(header);
            if (!read)
                return;
            if (header.Final) {
                if (message == TFrameOpcode::Binary && !EndBinaryMessage())
                    return;
                message = TFrameOpcode::Continuation;
            }
        }
    }

    // Each text frame is a text message of its own; empty ones are dropped. Text that is not
    // UTF-8 (so far, or at the end of the message) closes the connection before it is passed on.
    bool ReadTextFrame(const TFrameHeader& header, TUtf8Validator& validator)
    {
        std::string text;
        text.reserve(static_cast<std::size_t>(header.Length));
        if (!ReadPayload(header, [&](const char* data, std::size_t size) {
                text.append(data, size);
                return true;
            }))
            return false;
        if (!validator.Feed(text) || (header.Final && !validator.Complete())) {
            SendClose(TCloseCode::InvalidPayload);
            return false;
        }
        if (text.empty())
            return true;
        return OnMainThread([&] { m_sink->OnTextMessage(text); });
    }

    bool ReadBinaryFrame(const TFrameHeader& header)
    {
        if (!OnMainThread([this] { m_server.m_statusDisplay.ShowServerStatus(TServerStatus::Downloading); }))
            return false;
        return ReadPayload(header, [&](const char* data, std::size_t size) {
            try {
                m_tempFile->Write(data, size);
                return true;
            } catch (const EStream& error) {
                m_server.RaiseError(error.what());
                return false;
            }
        });
    }

    bool EndBinaryMessage()
    {
        try {
            if (m_tempFile->Size() > 0) {
                m_tempFile->Seek(0, TSeekOrigin::Begin);
                if (!OnMainThread([this] { m_sink->OnBinaryMessage(*m_tempFile); }))
                    return false;
            }
            m_tempFile->Clear();
        } catch (const EStream& error) {
            m_server.RaiseError(error.what());
            return false;
        }
        return OnMainThread([this] { m_server.m_statusDisplay.ShowServerStatus(TServerStatus::Online); });
    }

    void SendClose(TCloseCode code)
    {
        const auto value = static_cast<std::uint16_t>(code);
        std::string payload{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
        QueueFrame(TFrameOpcode::Close, std::move(payload));
    }

    // --- any thread ----------------------------------------------------------------------

    template <class Work>
    void Post(Work work)
    {
        asio::post(m_server.m_io, [self = shared_from_this(), work = std::move(work)]() mutable { work(); });
    }

    void QueueFrame(TFrameOpcode opcode, std::string payload)
    {
        TOutgoing outgoing{TFrameHeader::Encode(opcode, payload.size()), std::move(payload)};
        outgoing.Counted = outgoing.Header.size() + outgoing.Payload.size();
        // Under the lock so that nothing is posted once the socket has closed.
        std::lock_guard lock(m_sendMutex);
        if (!m_sendsOpen)
            return;
        if (m_queued.fetch_add(outgoing.Counted) + outgoing.Counted > m_server.m_limits.MaxSendQueueSize) {
            // A page that does not read would otherwise hold any amount of our memory.
            m_queued -= outgoing.Counted;
            m_sendsOpen = false;
            Post([this] { Overflow(); });
            return;
        }
        Post([this, outgoing = std::move(outgoing)]() mutable { Enqueue(std::move(outgoing)); });
    }

    // --- io_context thread ---------------------------------------------------------------

    void Enqueue(TOutgoing outgoing)
    {
        if (m_closed || m_closeRequested) {
            m_queued -= outgoing.Counted;
            return;
        }
        m_outbox.push_back(std::move(outgoing));
        if (m_open && !m_writing) {
            // Started from the queue rather than at once, so that messages sent together (an
            // answer and its end message) leave together.
            m_writing = true;
            Post([this] { WriteNext(); });
        }
    }

    void Open(const std::string& response)
    {
        if (m_closed)
            return;
        m_outbox.push_front(TOutgoing{response, {}});
        m_open = true;
        if (!m_writing)
            WriteNext();
    }

    // Answers the request with `response` and closes.
    void Reply(const std::string& response)
    {
        if (m_closed)
            return;
        DropQueued(0);
        m_outbox.push_back(TOutgoing{response, {}});
        m_open = true;
        m_closeRequested = true;
        if (!m_writing)
            WriteNext();
    }

    // Too much waiting to be sent: what waits is dropped and the page gets 1008, but only briefly
    // the chance to take it, since it reads nothing.
    void Overflow()
    {
        if (m_closed || m_closeRequested)
            return;
        if (!m_open) {
            CloseSocket();
            return;
        }
        // The frame being written stays until its write ends: its buffers are in use.
        DropQueued(m_inFlight ? 1 : 0);
        const auto code = static_cast<std::uint16_t>(TCloseCode::PolicyViolation);
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        m_outbox.push_back(TOutgoing{TFrameHeader::Encode(TFrameOpcode::Close, payload.size()), std::move(payload)});
        m_closeRequested = true;
        CloseAfter(kShutdownWait);
        if (!m_writing)
            WriteNext();
    }

    // Closes the socket after `wait` unless the TLS close is begun (and timed) first.
    void CloseAfter(std::chrono::steady_clock::duration wait)
    {
        m_shutdownTimer.expires_after(wait);
        m_shutdownTimer.async_wait([self = shared_from_this()](const error_code& error) {
            if (!error)
                self->CloseSocket();
        });
    }

    // Drops what waits to be sent but the first `keep` entries.
    void DropQueued(std::size_t keep)
    {
        while (m_outbox.size() > keep) {
            m_queued -= m_outbox.back().Counted;
            m_outbox.pop_back();
        }
        if (m_outbox.empty())
            std::deque<TOutgoing>().swap(m_outbox); // its blocks too
    }

    // Closes once what is queued has been written, or after kDrainWait when the page does not
    // take it.
    void RequestClose()
    {
        // A reply or an overflow has arranged the close already.
        if (m_closed || m_shuttingDown || m_closeRequested)
            return;
        m_closeRequested = true;
        if (!m_open)
            CloseSocket();
        else if (!m_writing)
            BeginShutdown();
        else
            CloseAfter(kDrainWait);
    }

    void WriteNext()
    {
        if (m_closed) {
            m_writing = false;
            return;
        }
        if (m_outbox.empty()) {
            m_writing = false;
            if (m_closeRequested)
                BeginShutdown();
            return;
        }
        m_writing = true;
        if (m_outbox.size() > 1 && m_outbox.front().Header.size() + m_outbox.front().Payload.size() < kCoalesceLimit) {
            // Small messages waiting together go out as one TLS record.
            TOutgoing merged;
            while (!m_outbox.empty()
                   && merged.Header.size() + m_outbox.front().Header.size() + m_outbox.front().Payload.size() <= kCoalesceLimit) {
                merged.Header += m_outbox.front().Header;
                merged.Header += m_outbox.front().Payload;
                merged.Counted += m_outbox.front().Counted;
                m_outbox.pop_front();
            }
            m_outbox.push_front(std::move(merged));
        }
        const TOutgoing& front = m_outbox.front();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(front.Header), asio::buffer(front.Payload)};
        m_inFlight = true;
        asio::async_write(m_stream, buffers, [self = shared_from_this()](const error_code& error, std::size_t) {
            self->m_inFlight = false;
            if (!self->m_outbox.empty()) {
                self->m_queued -= self->m_outbox.front().Counted;
                self->m_outbox.pop_front();
            }
            if (error) {
                self->m_writing = false;
                self->CloseSocket();
                return;
            }
            self->WriteNext();
        });
    }

    // The TLS close: our close_notify, a short wait for the page's, then the socket closes.
    void BeginShutdown()
    {
        if (m_closed || m_shuttingDown)
            return;
        m_shuttingDown = true;
        CloseAfter(kShutdownWait);
        m_stream.async_shutdown([self = shared_from_this()](const error_code&) { self->CloseSocket(); });
    }

    TImpl& m_server;

    // io_context thread only.
    ssl::stream<tcp::socket> m_stream;
    asio::steady_timer m_shutdownTimer;
    asio::steady_timer m_handshakeTimer;
    std::deque<TOutgoing> m_outbox;
    bool m_open = false;
    bool m_writing = false;
    bool m_inFlight = false; // the outbox's first entry is being written
    bool m_closeRequested = false;
    bool m_shuttingDown = false;
    bool m_closed = false;
    std::function<void()> m_onClosed;

    std::mutex m_sendMutex;
    bool m_sendsOpen = true;
    // Bytes queued and not yet written: added by senders under m_sendMutex, taken off by the
    // io_context thread as they leave.
    std::atomic<std::uint64_t> m_queued{0};

    // Connection thread only (the io_context fills m_input while the thread waits).
    std::optional<TFileStream> m_tempFile;
    std::vector<char> m_input;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::unique_ptr<IMessageSink> m_sink;
    // The origin counted for this connection, once it has been.
    std::optional<std::string> m_origin;

    std::mutex m_joinMutex;
    std::thread m_thread;
    // Running from creation, before the connection is listed: Stop must never see a listed
    // connection as ended before its thread has started, or the network could stop under it.
    std::atomic<bool> m_running{true};

    // Completions and queued main-thread work for the connection thread.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_mainWork;
    bool m_takesWork = true;
};

bool TServerThread::TImpl::OnMainThread(const std::function<void()>& work)
{
    try {
        m_mainThread.RunSync([&] {
            try {
                work();
            } catch (const std::exception& error) {
                if (m_errorHandler)
                    m_errorHandler(error.what());
            } catch (...) {
            }
        });
        return true;
    } catch (...) {
        return false;
    }
}

void TServerThread::TImpl::Start()
{
    if (m_started)
        return;
    m_started = true;
    std::size_t leaf = m_certificates.Count();
    for (std::size_t index = 0; index < m_certificates.Count(); ++index) {
        if (m_certificates.Entry(index).HasPrivateKey()) {
            leaf = index;
            break;
        }
    }
    if (leaf == m_certificates.Count())
        throw std::runtime_error("The server certificate store holds no certificate with its private key");
    SSL_CTX* context = m_tls.native_handle();
    const TCertificate& certificate = m_certificates.Entry(leaf);
    if (SSL_CTX_use_certificate(context, certificate.Certificate()) != 1
        || SSL_CTX_use_PrivateKey(context, certificate.PrivateKey()) != 1 || SSL_CTX_check_private_key(context) != 1)
        throw std::runtime_error("The server certificate cannot be used");
    for (std::size_t index = 0; index < m_certificates.Count(); ++index) {
        if (index != leaf)
            SSL_CTX_add1_chain_cert(context, m_certificates.Entry(index).Certificate());
    }

    // Every connection holds a socket and a file: allow as many descriptors as the system lets us
    // (the usual soft limit of 1024 would run out before MaxConnections).
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }

    // Binding happens here, on the main thread, so that the listening thread never waits for it:
    // stopping from the main thread can then always join that thread.
    RaiseStatus(TServerStatus::Waiting);
    error_code error;
    m_acceptor.open(tcp::v4(), error);
    if (!error)
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        m_acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), m_port), error);
    if (!error)
        m_acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        error_code ignored;
        m_acceptor.close(ignored);
        RaiseError(kBindFailed);
        return;
    }
    m_localPort = m_acceptor.local_endpoint(error).port();
    RaiseStatus(TServerStatus::Online);

    m_work.emplace(m_io.get_executor());
    DoAccept();
    m_thread = std::thread([this] { Run(); });
}

void TServerThread::TImpl::Run()
{
    for (;;) {
        try {
            m_io.run();
            return;
        } catch (const std::exception& failure) {
            // A failing completion handler must not end the network for every connection.
            RaiseError(failure.what());
        }
    }
}

void TServerThread::TImpl::DoAccept()
{
    m_acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
        if (m_stopping || !m_acceptor.is_open())
            return;
        if (error) {
            // Out of descriptors and the like: try again shortly rather than spin.
            m_retryTimer.expires_after(kAcceptRetryWait);
            m_retryTimer.async_wait([this](const error_code& waitError) {
                if (!waitError && !m_stopping)
                    DoAccept();
            });
            return;
        }
        OnAccepted(std::move(socket));
        DoAccept();
    });
}

void TServerThread::TImpl::OnAccepted(tcp::socket socket)
{
    error_code ignored;
    {
        // Each connection costs a thread: past the limit it is closed before TLS, at no cost.
        std::shared_lock lock(m_listMutex);
        if (m_connections.size() >= m_limits.MaxConnections) {
            socket.close(ignored);
            return;
        }
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<TConnection>(*this, std::move(socket));
    connection->ArmHandshakeTimer(m_limits.HandshakeTimeout);
    {
        std::unique_lock lock(m_listMutex);
        m_connections.push_back(connection);
    }
    try {
        connection->StartThread();
    } catch (const std::system_error&) {
        // No thread to be had: this connection goes, the server keeps accepting.
        connection->CloseSocket();
        std::unique_lock lock(m_listMutex);
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
    }
}

bool TServerThread::TImpl::AdmitOrigin(const std::string& origin)
{
    std::lock_guard lock(m_originMutex);
    std::uint64_t& count = m_origins[origin];
    if (count >= m_limits.MaxConnectionsPerOrigin) {
        if (count == 0)
            m_origins.erase(origin);
        return false;
    }
    ++count;
    return true;
}

void TServerThread::TImpl::ReleaseOrigin(const std::string& origin)
{
    std::lock_guard lock(m_originMutex);
    const auto found = m_origins.find(origin);
    if (found != m_origins.end() && --found->second == 0)
        m_origins.erase(found);
}

void TServerThread::TImpl::ScheduleTrim()
{
    if (m_trimPending || m_stopping)
        return;
    m_trimPending = true;
    m_trimTimer.expires_after(kTrimDelay);
    m_trimTimer.async_wait([this](const error_code& error) {
        m_trimPending = false;
        if (!error)
            ::malloc_trim(0);
    });
}

void TServerThread::TImpl::ConnectionEnded(const std::shared_ptr<TConnection>& connection)
{
    asio::post(m_io, [this, connection] {
        connection->JoinThread();
        if (connection->HasSink())
            return; // its dispatcher is freed by Stop
        {
            std::unique_lock lock(m_listMutex);
            m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
        }
        // The allocator keeps what a connection's thread freed unless told to hand it back.
        ScheduleTrim();
    });
}

void TServerThread::TImpl::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    // Waited for: an accept handler that began before the flag was set may still be listing its
    // connection, and once this has run on the network thread every listed socket is closed and
    // no connection is listed after it.
    std::promise<void> closed;
    asio::post(m_io, [this, &closed] {
        error_code ignored;
        m_acceptor.close(ignored);
        m_retryTimer.cancel();
        m_trimTimer.cancel();
        {
            std::shared_lock lock(m_listMutex);
            for (const auto& connection : m_connections)
                connection->CloseSocket();
        }
        closed.set_value();
    });
    closed.get_future().wait();
    // Every connection thread is joined while the network still runs: a thread may still have an
    // operation to hand to it (its handshake, its close), which ends at once on the closed socket.
    for (;;) {
        std::vector<std::shared_ptr<TConnection>> listed;
        {
            std::shared_lock lock(m_listMutex);
            listed = m_connections;
        }
        for (const auto& connection : listed)
            connection->JoinThread();
        std::shared_lock lock(m_listMutex);
        if (std::none_of(m_connections.begin(), m_connections.end(),
                         [](const auto& connection) { return connection->Running(); }))
            break;
    }
    m_work.reset();
    m_thread.join();

    std::vector<std::shared_ptr<TConnection>> left;
    {
        std::unique_lock lock(m_listMutex);
        left.swap(m_connections);
    }
    for (const auto& connection : left) {
        connection->JoinThread();
        connection->DropSink();
    }
}

TServerThread::TServerThread(std::uint16_t port, const TCertificateStore& certificates, IMainThread& mainThread,
                             IStatusDisplay& statusDisplay)
    : m_impl(std::make_unique<TImpl>(port, certificates, mainThread, statusDisplay))
{
}

TServerThread::~TServerThread() = default;

void TServerThread::SetConnectionCheck(TConnectionCheckHandler check)
{
    m_impl->m_check = std::move(check);
}

void TServerThread::SetErrorHandler(TServerErrorHandler handler)
{
    m_impl->m_errorHandler = std::move(handler);
}

void TServerThread::SetLimits(const TLimits& limits)
{
    m_impl->m_limits = limits;
}

void TServerThread::Start()
{
    m_impl->Start();
}

void TServerThread::Stop()
{
    m_impl->Stop();
}

std::uint16_t TServerThread::LocalPort() const
{
    return m_impl->m_localPort;
}

std::size_t TServerThread::ConnectionCount() const
{
    std::shared_lock lock(m_impl->m_listMutex);
    return static_cast<std::size_t>(std::count_if(m_impl->m_connections.begin(), m_impl->m_connections.end(),
                                                  [](const auto& connection) { return connection->Running(); }));
}

} // namespace vlpt
