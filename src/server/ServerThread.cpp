// The server on the main thread's reactor: non-blocking sockets, OpenSSL and WebSocket frames.
//
// Threads: the main thread does all of it — accepting, TLS, reading the upgrade, reading frames,
// dispatching, and writing — from its loop, woken by the reactor's descriptor. A page's message is
// thus read, handled and answered without a thread hop. Other threads (watchers, handlers' workers)
// only queue their sends under the connection's lock and post a flush to the reactor.
//
// One message at a time: a connection whose message is being handled (its sink is on the stack) is
// busy and reads nothing more until the handler returns, while other connections may be served in
// the pauses of a WaitFor. The main thread runs the reactor only where handed-over work may run, so
// a modal dialog's loop never reads or dispatches anything.
//
// Frames are parsed here rather than with a WebSocket library: every text frame goes to the
// dispatcher on its own and every binary fragment raises a status event, which needs the frame
// boundaries.
#include "server/ServerThread.h"

#include "server/FileStream.h"
#include "server/Reactor.h"
#include "server/UpgradeRequest.h"
#include "server/WebSocketFrame.h"
#include "shell/Owned.h"
#include "shell/ShellRoles.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlpt {

namespace {

// A connection's read buffer starts at one TLS record and grows for big payloads up to this: an
// idle connection then costs little memory.
constexpr std::size_t kInitialReadBuffer = 17 * 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kBinaryPiece = 128 * 1024;
constexpr std::size_t kCoalesceLimit = 16 * 1024; // one TLS record
// The container's limit: offsets inside a job are 32-bit.
constexpr std::uint64_t kMessageLimit = std::uint64_t(1) << 31;
constexpr auto kShutdownWait = std::chrono::seconds(1);
// How long a closing connection's queued messages may take to leave.
constexpr auto kDrainWait = std::chrono::seconds(10);
constexpr auto kAcceptRetryWait = std::chrono::milliseconds(50);
// Memory freed by ended connections goes back to the system at most this often.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);
// After the last thing done the reactor keeps looking this long before the main thread sleeps:
// a page that sends its next request at once is read without a wake-up. Bounded, so an idle
// service uses no processor time.
constexpr auto kSpin = std::chrono::microseconds(200);
// What one connection may read in one go before the others get their turn.
constexpr std::size_t kReadBudget = 1024 * 1024;
constexpr int kDispatchBudget = 16;
constexpr const char* kBindFailed = "Failed to bind socket to the port";

std::string TlsErrorText(unsigned long error)
{
    int code = ERR_GET_REASON(error);
    bool remote = false;
    // Reasons from SSL_AD_REASON_OFFSET on are alerts the peer sent; the rest are ours.
    if (code >= SSL_AD_REASON_OFFSET) {
        remote = true;
        code -= SSL_AD_REASON_OFFSET;
    }
    return "[ERROR] SSL Error. Code: " + std::to_string(code) + ", IsFatal: true, Remote: " + (remote ? "true" : "false");
}

enum class TIo { Done, Wait, Ended };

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

    // Main thread. Exceptions of the handler are swallowed: an error report must not fail.
    void RaiseError(const std::string& text)
    {
        try {
            if (m_errorHandler)
                m_errorHandler(text);
        } catch (...) {
        }
    }
    void RaiseStatus(TServerStatus status) { m_statusDisplay.ShowServerStatus(status); }
    bool OnMainThread() const { return std::this_thread::get_id() == m_mainId; }

    // Main thread.
    void ConnectionEnded(TConnection* connection);
    bool AdmitOrigin(const std::string& origin);
    void ReleaseOrigin(const std::string& origin);

    std::uint16_t m_port = 0;
    TCertificateStore m_certificates;
    IMainThread& m_mainThread;
    IStatusDisplay& m_statusDisplay;
    TConnectionCheckHandler m_check;
    TServerErrorHandler m_errorHandler;
    TLimits m_limits;

    TOwned<SSL_CTX, SSL_CTX_free> m_tls;
    // Main thread only (or the stopping thread once the main loop has ended).
    std::unique_ptr<TReactor> m_reactor;
    std::thread::id m_mainId;
    int m_listener = -1;
    std::uint64_t m_listenerKey = 0;
    TReactor::TTimer m_retryTimer = 0;
    TReactor::TTimer m_trimTimer = 0;
    bool m_attached = false;
    std::unordered_map<TConnection*, std::shared_ptr<TConnection>> m_connections;
    std::unordered_map<std::string, std::uint64_t> m_origins;

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint16_t> m_localPort{0};
    std::atomic<std::size_t> m_count{0};

private:
    void StartOnMain();
    void StopOnMain();
    void Accept();
    void ScheduleTrim();
};

// One accepted connection. Everything but the send queue belongs to the main thread; the send
// queue and the work queued for the main thread are guarded by m_sendMutex.
class TServerThread::TImpl::TConnection final : public IConnection, public std::enable_shared_from_this<TConnection> {
public:
    TConnection(TImpl& server, int descriptor, SSL* ssl)
        : m_server(server)
        , m_descriptor(descriptor)
        , m_ssl(ssl)
        , m_input(kInitialReadBuffer)
    {
    }

    ~TConnection() override { Release(); }

    // Main thread: watches the socket and reads what has already arrived.
    void Begin()
    {
        std::weak_ptr<TConnection> weak = weak_from_this();
        m_key = m_server.m_reactor->Add(m_descriptor, EPOLLIN | EPOLLOUT | EPOLLRDHUP, [weak](std::uint32_t events) {
            if (auto self = weak.lock())
                self->OnEvent(events);
        });
        m_handshakeTimer = m_server.m_reactor->After(m_server.m_limits.HandshakeTimeout, [weak] {
            if (auto self = weak.lock()) {
                self->m_handshakeTimer = 0;
                self->CloseSocket();
            }
        });
    }

    void SendText(std::string text) override { QueueFrame(TFrameOpcode::Text, std::move(text)); }
    void SendBinary(std::string bytes) override { QueueFrame(TFrameOpcode::Binary, std::move(bytes)); }

    void RunOnMainThreadLater(std::function<void()> work) override
    {
        {
            std::lock_guard lock(m_sendMutex);
            if (!m_takesWork)
                return;
            m_mainWork.push_back(std::move(work));
        }
        Schedule();
    }

    // Main thread: whether the page has hung up, also while its connection reads nothing (one of
    // its own handlers is waiting).
    bool PeerGone() override
    {
        if (m_closed || m_descriptor < 0)
            return true;
        pollfd peer{m_descriptor, POLLRDHUP, 0};
        return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    // Main thread (or the stopping thread once the main loop has ended): closes at once and frees
    // the dispatcher unless one of its handlers is still on the stack.
    void Abort()
    {
        CloseSocket();
    }

private:
    struct TOutgoing {
        std::string Header;
        std::string Payload;
        // Bytes of it counted against the send queue's limit (the HTTP responses are not).
        std::uint64_t Counted = 0;
    };

    enum class TState { Handshake, Head, Frames, Done };

    // --- main thread: reading -----------------------------------------------------------

    void OnEvent(std::uint32_t events)
    {
        if (m_closed)
            return;
        if ((events & EPOLLOUT) != 0 && m_wantWrite)
            Flush();
        Pump();
    }

    // Reads and handles what the page has sent until the socket has nothing more, the connection
    // is busy or ended, or its turn is over.
    void Pump()
    {
        if (m_closed || m_pumping)
            return;
        const auto self = shared_from_this();
        m_pumping = true;
        std::size_t read = 0;
        int dispatched = 0;
        for (;;) {
            if (m_closed)
                break;
            if (m_busy > 0) {
                // Work of this connection waits in a nested turn: the event is taken up once it returns.
                m_readMissed = true;
                break;
            }
            if (m_shuttingDown) {
                DrainShutdown();
                break;
            }
            if (m_state == TState::Done)
                break;
            if (m_state == TState::Handshake) {
                if (!Handshake())
                    break;
                continue;
            }
            const int before = m_dispatches;
            if (Process()) {
                dispatched += m_dispatches - before;
                if (dispatched >= kDispatchBudget) {
                    Again();
                    break;
                }
                continue;
            }
            if (read >= kReadBudget) {
                Again();
                break;
            }
            const std::size_t had = m_end;
            const TIo io = ReadSome();
            if (io == TIo::Wait)
                break;
            if (io == TIo::Ended) {
                ReadEnded();
                break;
            }
            read += m_end - had;
        }
        m_pumping = false;
    }

    // Has Pump called again at the next turn, after the other connections.
    void Again()
    {
        std::weak_ptr<TConnection> weak = weak_from_this();
        m_server.m_reactor->Post([weak] {
            if (auto self = weak.lock())
                self->Pump();
        });
    }

    bool Handshake()
    {
        ERR_clear_error();
        const int result = SSL_do_handshake(m_ssl);
        if (result == 1) {
            m_state = TState::Head;
            return true;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return false;
        ReportFailure(error);
        CloseSocket();
        return false;
    }

    // A TLS failure worth reporting; a peer that simply went away (a port probe) is none.
    void ReportFailure(int sslError)
    {
        const unsigned long failure = ERR_peek_last_error();
        ERR_clear_error();
        if (sslError != SSL_ERROR_SSL || m_server.m_stopping || failure == 0)
            return;
        if (ERR_GET_LIB(failure) == ERR_LIB_SSL && ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return;
        m_server.RaiseError(TlsErrorText(failure));
    }

    std::string_view Buffered() const { return {m_input.data() + m_begin, m_end - m_begin}; }
    void Consume(std::size_t count)
    {
        m_begin += count;
        if (m_begin == m_end)
            m_begin = m_end = 0;
    }

    TIo ReadSome()
    {
        if (m_begin > 0) {
            std::memmove(m_input.data(), m_input.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_end == m_input.size()) {
            if (m_input.size() >= kReadBufferSize)
                return TIo::Ended; // nothing may need this much unconsumed
            m_input.resize(std::min(kReadBufferSize, 2 * m_input.size()));
        }
        ERR_clear_error();
        const int count = SSL_read(m_ssl, m_input.data() + m_end, static_cast<int>(m_input.size() - m_end));
        if (count > 0) {
            m_end += static_cast<std::size_t>(count);
            return TIo::Done;
        }
        const int error = SSL_get_error(m_ssl, count);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return TIo::Wait;
        ReportFailure(error);
        return TIo::Ended;
    }

    // Handles what is buffered; false when more bytes are needed first.
    bool Process()
    {
        if (m_state == TState::Head)
            return ProcessHead();
        return ProcessFrame();
    }

    bool ProcessHead()
    {
        const std::string_view buffered = Buffered();
        const auto end = buffered.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (buffered.size() > kMaxRequestHead) {
                m_state = TState::Done;
                CloseSocket();
                return true;
            }
            return false;
        }
        const std::string head(buffered.substr(0, end + 2));
        Consume(end + 4);
        // In time: from here on the page waits for us (the site prompt may take a while).
        CancelTimer(m_handshakeTimer);
        m_state = TState::Done;
        const TUpgradeRequest request = TUpgradeRequest::Parse(head);
        if (!request.Origin) {
            // No origin: the connection ends without an HTTP reply.
            CloseSocket();
            return true;
        }
        if (!request.IsWebSocketUpgrade()) {
            Reply(BadRequestResponse());
            return true;
        }
        // Counted before the check, so that an origin at its most asks the user nothing.
        if (!m_server.AdmitOrigin(*request.Origin)) {
            Reply(ServiceUnavailableResponse());
            return true;
        }
        m_origin = *request.Origin;

        std::unique_ptr<IMessageSink> sink;
        Dispatch([&] {
            if (m_server.m_check)
                sink = m_server.m_check(*request.Origin, *this);
        });
        if (m_closed) {
            // Ended while the check ran: the dispatcher it made goes at once, here.
            sink.reset();
            return true;
        }
        if (!sink) {
            Reply(ForbiddenResponse());
            return true;
        }
        m_sink = std::move(sink);
        try {
            // Only an open WebSocket has a file for its binary messages.
            m_tempFile.emplace(TFileStream::CreateTemporary());
        } catch (const EStream& error) {
            m_server.RaiseError(error.what());
            CloseSocket();
            return true;
        }
        // The 101 goes out ahead of the greeting that the check has already queued.
        m_out.push_front(TOutgoing{SwitchingProtocolsResponse(request.Header("Sec-WebSocket-Key")), {}});
        m_open = true;
        m_state = TState::Frames;
        Flush();
        return true;
    }

    bool ProcessFrame()
    {
        if (!m_inFrame) {
            const std::size_t headerSize = TFrameHeader::Parse(Buffered(), m_header);
            if (headerSize == 0)
                return false;
            Consume(headerSize);
            if (!m_header.ValidFromClient()) {
                SendClose(TCloseCode::ProtocolError);
                return true;
            }
            const auto opcode = static_cast<TFrameOpcode>(m_header.Opcode);
            m_payloadDone = 0;
            m_control.clear();
            if (!m_header.IsControl()) {
                if ((opcode == TFrameOpcode::Continuation) == (m_message == TFrameOpcode::Continuation)) {
                    SendClose(TCloseCode::ProtocolError);
                    return true;
                }
                if (opcode != TFrameOpcode::Continuation) {
                    m_message = opcode;
                    m_messageSize = 0;
                    m_validator.Reset();
                }
                // On the header, before any of the payload is read: a frame's length is the page's word.
                m_messageSize += m_header.Length;
                const std::uint64_t textLimit = std::min(kMessageLimit, m_server.m_limits.MaxTextMessageSize);
                if (m_messageSize > (m_message == TFrameOpcode::Text ? textLimit : kMessageLimit)) {
                    SendClose(TCloseCode::TooBig);
                    return true;
                }
                m_text.clear();
                if (m_message == TFrameOpcode::Text)
                    m_text.reserve(static_cast<std::size_t>(m_header.Length));
                else
                    m_server.RaiseStatus(TServerStatus::Downloading);
            }
            m_inFrame = true;
        }

        // The payload, unmasked piece by piece as it arrives; a binary one in big pieces, so that
        // the file is written a buffer at a time rather than a record at a time.
        const std::uint64_t remaining = m_header.Length - m_payloadDone;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(Buffered().size(), remaining));
        if (count == 0 && remaining > 0)
            return false;
        if (!m_header.IsControl() && m_message == TFrameOpcode::Binary && count < std::min<std::uint64_t>(remaining, kBinaryPiece))
            return false;
        char* piece = m_input.data() + m_begin;
        ApplyMask(piece, count, m_header.Mask, m_payloadDone);
        if (m_header.IsControl()) {
            m_control.append(piece, count);
        } else if (m_message == TFrameOpcode::Text) {
            m_text.append(piece, count);
        } else {
            try {
                m_tempFile->Write(piece, count);
            } catch (const EStream& error) {
                m_server.RaiseError(error.what());
                Consume(count);
                ReadEnded();
                return true;
            }
        }
        Consume(count);
        m_payloadDone += count;
        if (m_payloadDone < m_header.Length)
            return true;
        m_inFrame = false;
        EndFrame();
        return true;
    }

    void EndFrame()
    {
        const auto opcode = static_cast<TFrameOpcode>(m_header.Opcode);
        if (m_header.IsControl()) {
            if (opcode == TFrameOpcode::Ping) {
                QueueFrame(TFrameOpcode::Pong, std::move(m_control));
                m_control.clear();
                Flush();
            } else if (opcode == TFrameOpcode::Close) {
                if (const auto error = ClosePayloadError(m_control))
                    SendClose(*error);
                else
                    SendCloseFrame(m_control.substr(0, std::min<std::size_t>(m_control.size(), 2)));
            }
            return;
        }
        const bool final = m_header.Final;
        if (m_message == TFrameOpcode::Text) {
            // Each text frame is a text message of its own; empty ones are dropped. Text that is
            // not UTF-8 (so far, or at the end of the message) closes before it is passed on.
            if (!m_validator.Feed(m_text) || (final && !m_validator.Complete())) {
                SendClose(TCloseCode::InvalidPayload);
                return;
            }
            if (final)
                m_message = TFrameOpcode::Continuation;
            if (!m_text.empty()) {
                std::string text = std::move(m_text);
                m_text.clear();
                Dispatch([&] { m_sink->OnTextMessage(text); });
            }
            return;
        }
        if (!final)
            return;
        m_message = TFrameOpcode::Continuation;
        try {
            if (m_tempFile->Size() > 0) {
                m_tempFile->Seek(0, TSeekOrigin::Begin);
                Dispatch([this] { m_sink->OnBinaryMessage(*m_tempFile); });
                if (m_closed)
                    return;
            }
            m_tempFile->Clear();
        } catch (const EStream& error) {
            m_server.RaiseError(error.what());
            ReadEnded();
            return;
        }
        m_server.RaiseStatus(TServerStatus::Online);
    }

    // Runs one piece of the connection's handling (a message, the check) with the connection busy.
    template <class Work>
    void Dispatch(Work work)
    {
        const auto self = shared_from_this();
        ++m_busy;
        ++m_dispatches;
        try {
            work();
        } catch (const std::exception& error) {
            m_server.RaiseError(error.what());
        } catch (...) {
        }
        --m_busy;
        AfterDispatch();
    }

    // Between messages: what was sent goes out together, then the queued main-thread work runs.
    void AfterDispatch()
    {
        if (m_busy > 0)
            return;
        if (m_closed) {
            Finish();
            return;
        }
        Flush();
        RunMainWork();
    }

    void RunMainWork()
    {
        for (;;) {
            if (m_busy > 0 || m_finished)
                return;
            std::function<void()> work;
            {
                std::lock_guard lock(m_sendMutex);
                if (m_mainWork.empty())
                    return;
                work = std::move(m_mainWork.front());
                m_mainWork.pop_front();
            }
            const auto self = shared_from_this();
            ++m_busy;
            try {
                work();
            } catch (const std::exception& error) {
                m_server.RaiseError(error.what());
            } catch (...) {
            }
            --m_busy;
            if (m_closed) {
                Finish();
                return;
            }
            if (m_busy == 0 && std::exchange(m_readMissed, false) && !m_pumping)
                Again();
        }
    }

    // The page will send nothing more that we read: close once what is queued has left.
    void ReadEnded()
    {
        m_state = TState::Done;
        RequestClose();
    }

    void SendClose(TCloseCode code)
    {
        const auto value = static_cast<std::uint16_t>(code);
        SendCloseFrame(std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
    }

    // Queues the close frame behind what is queued, then closes once it has left.
    void SendCloseFrame(std::string payload)
    {
        TakeQueued();
        m_out.push_back(TOutgoing{TFrameHeader::Encode(TFrameOpcode::Close, payload.size()), std::move(payload)});
        ReadEnded();
    }

    // --- any thread: sending ------------------------------------------------------------

    void QueueFrame(TFrameOpcode opcode, std::string payload)
    {
        TOutgoing outgoing{TFrameHeader::Encode(opcode, payload.size()), std::move(payload)};
        outgoing.Counted = outgoing.Header.size() + outgoing.Payload.size();
        {
            std::lock_guard lock(m_sendMutex);
            if (!m_sendsOpen)
                return;
            if (m_queued + outgoing.Counted > m_server.m_limits.MaxSendQueueSize) {
                // A page that does not read would otherwise hold any amount of our memory.
                m_sendsOpen = false;
                m_overflow = true;
            } else {
                m_queued += outgoing.Counted;
                m_incoming.push_back(std::move(outgoing));
            }
        }
        Schedule();
    }

    // Has the queue written and the main-thread work run soon: at the end of this dispatch or this
    // turn of the reactor, or by a wake-up when called from elsewhere.
    void Schedule()
    {
        if (m_server.OnMainThread() && m_busy > 0 && m_server.m_reactor) {
            // AfterDispatch writes it; the deferred flush serves a handler that waits meanwhile.
            if (!m_deferred) {
                m_deferred = true;
                std::weak_ptr<TConnection> weak = weak_from_this();
                m_server.m_reactor->Defer([weak] {
                    if (auto self = weak.lock()) {
                        self->m_deferred = false;
                        self->Serve();
                    }
                });
            }
            return;
        }
        // Posted under the lock: the reactor outlives every connection that is not yet closed,
        // and closing takes this lock.
        std::lock_guard lock(m_sendMutex);
        if (m_posted || m_noPosts)
            return;
        m_posted = true;
        std::weak_ptr<TConnection> weak = weak_from_this();
        m_postTo->Post([weak] {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(self->m_sendMutex);
                    self->m_posted = false;
                }
                self->Serve();
            }
        });
    }

public:
    // Main thread, before Begin: where posts from other threads go.
    void SetReactor(TReactor* reactor) { m_postTo = reactor; }

private:
    // Main thread: what Schedule asked for.
    void Serve()
    {
        if (m_closed)
            return;
        bool overflow = false;
        {
            std::lock_guard lock(m_sendMutex);
            overflow = std::exchange(m_overflow, false);
        }
        if (overflow) {
            Overflow();
            return;
        }
        Flush();
        if (m_busy == 0)
            RunMainWork();
    }

    // --- main thread: writing -----------------------------------------------------------

    // Moves what other threads queued behind what waits here; nothing once the close is asked for.
    void TakeQueued()
    {
        std::lock_guard lock(m_sendMutex);
        if (!m_open || m_closeRequested) {
            if (m_closeRequested) {
                for (const auto& dropped : m_incoming)
                    m_queued -= dropped.Counted;
                m_incoming.clear();
            }
            return;
        }
        for (auto& outgoing : m_incoming)
            m_out.push_back(std::move(outgoing));
        m_incoming.clear();
    }

    void Flush()
    {
        if (m_closed)
            return;
        TakeQueued();
        while (!m_out.empty()) {
            if (m_outOffset == 0 && m_out.size() > 1 && m_out.front().Header.size() + m_out.front().Payload.size() < kCoalesceLimit) {
                // Small messages waiting together go out as one TLS record.
                TOutgoing merged;
                while (!m_out.empty()
                       && merged.Header.size() + m_out.front().Header.size() + m_out.front().Payload.size() <= kCoalesceLimit) {
                    merged.Header += m_out.front().Header;
                    merged.Header += m_out.front().Payload;
                    merged.Counted += m_out.front().Counted;
                    m_out.pop_front();
                }
                m_out.push_front(std::move(merged));
            }
            TOutgoing& front = m_out.front();
            const std::size_t total = front.Header.size() + front.Payload.size();
            const bool inHeader = m_outOffset < front.Header.size();
            const char* data = inHeader ? front.Header.data() + m_outOffset : front.Payload.data() + (m_outOffset - front.Header.size());
            const std::size_t size = inHeader ? front.Header.size() - m_outOffset : total - m_outOffset;
            ERR_clear_error();
            const int written = SSL_write(m_ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (written > 0) {
                m_outOffset += static_cast<std::size_t>(written);
                if (m_outOffset == total) {
                    m_outOffset = 0;
                    {
                        std::lock_guard lock(m_sendMutex);
                        m_queued -= front.Counted;
                    }
                    m_out.pop_front();
                }
                continue;
            }
            const int error = SSL_get_error(m_ssl, written);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                m_wantWrite = true;
                return;
            }
            ERR_clear_error();
            CloseSocket();
            return;
        }
        m_wantWrite = false;
        if (m_closeRequested)
            BeginShutdown();
    }

    // Answers the request with `response` and closes.
    void Reply(const std::string& response)
    {
        DropQueued(0);
        m_out.push_back(TOutgoing{response, {}});
        m_open = true;
        m_state = TState::Done;
        m_closeRequested = true;
        Flush();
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
        // A message partly written stays: the record stream must not break off in its middle.
        DropQueued(m_outOffset > 0 ? 1 : 0);
        const auto code = static_cast<std::uint16_t>(TCloseCode::PolicyViolation);
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        m_out.push_back(TOutgoing{TFrameHeader::Encode(TFrameOpcode::Close, payload.size()), std::move(payload)});
        m_state = TState::Done;
        m_closeRequested = true;
        CloseAfter(kShutdownWait);
        Flush();
    }

    // Drops what waits to be sent but the first `keep` entries.
    void DropQueued(std::size_t keep)
    {
        std::lock_guard lock(m_sendMutex);
        for (const auto& dropped : m_incoming)
            m_queued -= dropped.Counted;
        m_incoming.clear();
        while (m_out.size() > keep) {
            m_queued -= m_out.back().Counted;
            m_out.pop_back();
        }
        if (m_out.empty())
            std::deque<TOutgoing>().swap(m_out); // its blocks too
    }

    // Closes once what is queued has been written, or after kDrainWait when the page does not
    // take it.
    void RequestClose()
    {
        if (m_closed || m_shuttingDown || m_closeRequested)
            return;
        TakeQueued();
        m_closeRequested = true;
        if (!m_open) {
            CloseSocket();
            return;
        }
        if (!m_out.empty())
            CloseAfter(kDrainWait);
        Flush();
    }

    // Closes the socket after `wait` unless it has closed by then.
    void CloseAfter(std::chrono::steady_clock::duration wait)
    {
        CancelTimer(m_closeTimer);
        std::weak_ptr<TConnection> weak = weak_from_this();
        m_closeTimer = m_server.m_reactor->After(wait, [weak] {
            if (auto self = weak.lock()) {
                self->m_closeTimer = 0;
                self->CloseSocket();
            }
        });
    }

    void CancelTimer(TReactor::TTimer& timer)
    {
        if (timer != 0 && m_server.m_reactor)
            m_server.m_reactor->Cancel(timer);
        timer = 0;
    }

    // The TLS close: our close_notify, a short wait for the page's, then the socket closes.
    void BeginShutdown()
    {
        if (m_closed || m_shuttingDown)
            return;
        m_shuttingDown = true;
        CloseAfter(kShutdownWait);
        ERR_clear_error();
        const int result = SSL_shutdown(m_ssl);
        ERR_clear_error();
        if (result == 1) {
            CloseSocket();
            return;
        }
        if (result < 0) {
            const int error = SSL_get_error(m_ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                CloseSocket();
                return;
            }
        }
        if (!m_pumping)
            Pump();
    }

    // While shutting down: reads until the page's close_notify or its end.
    void DrainShutdown()
    {
        char scrap[4096];
        for (;;) {
            ERR_clear_error();
            const int count = SSL_read(m_ssl, scrap, sizeof scrap);
            if (count > 0)
                continue;
            const int error = SSL_get_error(m_ssl, count);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return;
            CloseSocket();
            return;
        }
    }

    // Closes the socket at once; the dispatcher goes once none of its handlers is on the stack.
    void CloseSocket()
    {
        {
            std::lock_guard lock(m_sendMutex);
            m_sendsOpen = false;
            m_noPosts = true;
            m_takesWork = false;
            m_mainWork.clear();
        }
        if (m_closed)
            return;
        m_closed = true;
        m_state = TState::Done;
        CancelTimer(m_handshakeTimer);
        CancelTimer(m_closeTimer);
        DropQueued(0);
        if (m_server.m_reactor)
            m_server.m_reactor->Remove(m_key, m_descriptor);
        Release();
        if (m_busy == 0)
            Finish();
    }

    // Frees the dispatcher and everything of the connection, once.
    void Finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        const auto self = shared_from_this();
        {
            std::lock_guard lock(m_sendMutex);
            m_takesWork = false;
            m_mainWork.clear();
        }
        // The dispatcher and its handlers go away on the main thread.
        m_sink.reset();
        m_tempFile.reset();
        if (m_origin)
            m_server.ReleaseOrigin(*m_origin);
        m_origin.reset();
        m_server.ConnectionEnded(this);
    }

    void Release()
    {
        if (m_ssl) {
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_descriptor >= 0) {
            ::shutdown(m_descriptor, SHUT_RDWR);
            ::close(m_descriptor);
            m_descriptor = -1;
        }
    }

    TImpl& m_server;
    TReactor* m_postTo = nullptr;

    // Main thread only.
    int m_descriptor = -1;
    SSL* m_ssl = nullptr;
    std::uint64_t m_key = 0;
    TReactor::TTimer m_handshakeTimer = 0;
    TReactor::TTimer m_closeTimer = 0;
    TState m_state = TState::Handshake;
    std::vector<char> m_input;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    // The frame being read.
    bool m_inFrame = false;
    TFrameHeader m_header;
    std::uint64_t m_payloadDone = 0;
    std::string m_control;
    std::string m_text;
    // The data message in progress; Continuation while there is none.
    TFrameOpcode m_message = TFrameOpcode::Continuation;
    std::uint64_t m_messageSize = 0;
    // A text message's frames are passed on one by one, but its UTF-8 is judged whole.
    TUtf8Validator m_validator;
    std::optional<TFileStream> m_tempFile;
    std::unique_ptr<IMessageSink> m_sink;
    // The origin counted for this connection, once it has been.
    std::optional<std::string> m_origin;
    int m_busy = 0;
    int m_dispatches = 0;
    bool m_pumping = false;
    // The socket became ready while the connection was busy outside Pump: edge-triggered, so no
    // second event comes for what has arrived.
    bool m_readMissed = false;
    bool m_deferred = false;
    std::deque<TOutgoing> m_out;
    std::size_t m_outOffset = 0; // of m_out's first entry, written
    bool m_open = false;
    bool m_wantWrite = false;
    bool m_closeRequested = false;
    bool m_shuttingDown = false;
    bool m_closed = false;
    bool m_finished = false;

    // Any thread, under m_sendMutex.
    std::mutex m_sendMutex;
    std::deque<TOutgoing> m_incoming;
    // Bytes queued and not yet written.
    std::uint64_t m_queued = 0;
    bool m_sendsOpen = true;
    bool m_overflow = false;
    bool m_posted = false;
    bool m_noPosts = false; // closed: nothing more is posted to the reactor
    std::deque<std::function<void()>> m_mainWork;
    bool m_takesWork = true;
};

void TServerThread::TImpl::Start()
{
    if (m_started.exchange(true))
        return;
    std::size_t leaf = m_certificates.Count();
    for (std::size_t index = 0; index < m_certificates.Count(); ++index) {
        if (m_certificates.Entry(index).HasPrivateKey()) {
            leaf = index;
            break;
        }
    }
    if (leaf == m_certificates.Count())
        throw std::runtime_error("The server certificate store holds no certificate with its private key");
    m_tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!m_tls)
        throw std::runtime_error("The TLS context cannot be made");
    SSL_CTX* context = m_tls.get();
    const TCertificate& certificate = m_certificates.Entry(leaf);
    if (SSL_CTX_use_certificate(context, certificate.Certificate()) != 1
        || SSL_CTX_use_PrivateKey(context, certificate.PrivateKey()) != 1 || SSL_CTX_check_private_key(context) != 1)
        throw std::runtime_error("The server certificate cannot be used");
    for (std::size_t index = 0; index < m_certificates.Count(); ++index) {
        if (index != leaf)
            SSL_CTX_add1_chain_cert(context, m_certificates.Entry(index).Certificate());
    }
    // Partial writes: a big message leaves record by record while the page takes it. Read-ahead:
    // a record's header and body come in one read.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
    ERR_clear_error();

    // Every connection holds a socket and a file: allow as many descriptors as the system lets us
    // (the usual soft limit of 1024 would run out before MaxConnections).
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    m_mainThread.RunSync([this] { StartOnMain(); });
}

void TServerThread::TImpl::StartOnMain()
{
    m_mainId = std::this_thread::get_id();
    RaiseStatus(TServerStatus::Waiting);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool bound = m_listener >= 0;
    if (bound) {
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(m_port);
        bound = ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             && ::listen(m_listener, SOMAXCONN) == 0;
    }
    if (!bound) {
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
        RaiseError(kBindFailed);
        return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        m_localPort = ntohs(local.sin_port);
    RaiseStatus(TServerStatus::Online);

    m_reactor = std::make_unique<TReactor>();
    m_listenerKey = m_reactor->Add(m_listener, EPOLLIN, [this](std::uint32_t) { Accept(); });
    m_mainThread.SetReadySource(m_reactor->Descriptor(), [this] {
        if (m_reactor)
            m_reactor->RunReady(kSpin);
    });
    m_attached = true;
    Accept();
}

void TServerThread::TImpl::Accept()
{
    for (;;) {
        if (m_stopping || m_listener < 0)
            return;
        const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && m_retryTimer == 0) {
                // Out of descriptors and the like: try again shortly rather than spin.
                m_retryTimer = m_reactor->After(kAcceptRetryWait, [this] {
                    m_retryTimer = 0;
                    Accept();
                });
            }
            return;
        }
        // Past the limit a connection is closed before TLS, at no cost.
        if (m_connections.size() >= m_limits.MaxConnections) {
            ::close(descriptor);
            continue;
        }
        const int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(m_tls.get());
        if (!ssl || SSL_set_fd(ssl, descriptor) != 1) {
            SSL_free(ssl);
            ::close(descriptor);
            ERR_clear_error();
            continue;
        }
        SSL_set_accept_state(ssl);
        auto connection = std::make_shared<TConnection>(*this, descriptor, ssl);
        connection->SetReactor(m_reactor.get());
        try {
            connection->Begin();
        } catch (const std::exception&) {
            continue; // the connection closes as it goes
        }
        m_connections.emplace(connection.get(), connection);
        ++m_count;
    }
}

bool TServerThread::TImpl::AdmitOrigin(const std::string& origin)
{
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
    const auto found = m_origins.find(origin);
    if (found != m_origins.end() && --found->second == 0)
        m_origins.erase(found);
}

void TServerThread::TImpl::ScheduleTrim()
{
    if (m_trimTimer != 0 || m_stopping || !m_reactor)
        return;
    m_trimTimer = m_reactor->After(kTrimDelay, [this] {
        m_trimTimer = 0;
        ::malloc_trim(0);
    });
}

void TServerThread::TImpl::ConnectionEnded(TConnection* connection)
{
    const auto found = m_connections.find(connection);
    if (found == m_connections.end())
        return;
    // Freed after the caller's frame: it holds its own reference.
    m_connections.erase(found);
    --m_count;
    // The allocator keeps what a connection freed unless told to hand it back.
    ScheduleTrim();
}

void TServerThread::TImpl::Stop()
{
    if (!m_started || m_stopped.exchange(true))
        return;
    try {
        m_mainThread.RunSync([this] { StopOnMain(); });
    } catch (...) {
        // The main loop has ended: nothing else runs the reactor any more.
        StopOnMain();
    }
}

void TServerThread::TImpl::StopOnMain()
{
    m_stopping = true;
    if (m_attached) {
        m_mainThread.SetReadySource(-1, {});
        m_attached = false;
    }
    if (m_reactor) {
        if (m_listener >= 0)
            m_reactor->Remove(m_listenerKey, m_listener);
        m_reactor->Cancel(m_retryTimer);
        m_reactor->Cancel(m_trimTimer);
    }
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    // Copied: each one leaves the list as it ends.
    std::vector<std::shared_ptr<TConnection>> open;
    open.reserve(m_connections.size());
    for (const auto& [key, connection] : m_connections)
        open.push_back(connection);
    for (const auto& connection : open)
        connection->Abort();
    m_connections.clear();
    m_count = 0;
    open.clear();
    m_reactor.reset();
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
    return m_impl->m_count;
}

} // namespace vlpt
