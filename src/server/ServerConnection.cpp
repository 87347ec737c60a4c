// One connection of the server: TLS on a non-blocking socket, the upgrade request, WebSocket frames
// and the send queue, all on the main thread's reactor. Other threads only queue their sends under
// the connection's lock and post a flush to the reactor.
//
// Frames are parsed here rather than with a WebSocket library: every text frame goes to the
// dispatcher on its own and every binary fragment raises a status event, which needs the frame
// boundaries.
#include "server/ServerConnection.h"

#include "server/UpgradeRequest.h"
#include "shell/ShellRoles.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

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
// What one connection may read in one go before the others get their turn.
constexpr std::size_t kReadBudget = 1024 * 1024;
constexpr int kDispatchBudget = 16;

// Notes whether the socket's last read left it empty: it returned less than asked for (or nothing).
// With read-ahead the TLS layer asks for all the room it has, so a short read means the page had
// sent no more: the next event says when it does, and the read that would only find EAGAIN is saved.
long NoteDrained(BIO* bio, int operation, const char*, std::size_t length, int, long, int result, std::size_t* processed)
{
    if (operation == (BIO_CB_READ | BIO_CB_RETURN))
        *reinterpret_cast<bool*>(BIO_get_callback_arg(bio)) = result <= 0 || (processed && *processed < length);
    return result;
}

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

} // namespace

void TServerConnection::TSslFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

TServerConnection::TServerConnection(IConnectionHost& host, TReactor& postTo, TFileDescriptor descriptor, SSL* ssl)
    : m_host(host)
    , m_limits(host.Limits())
    , m_postTo(postTo)
    , m_descriptor(std::move(descriptor))
    , m_ssl(ssl)
    , m_input(kInitialReadBuffer)
{
    if (BIO* socket = SSL_get_rbio(m_ssl.get())) {
        BIO_set_callback_arg(socket, reinterpret_cast<char*>(&m_socketDrained));
        BIO_set_callback_ex(socket, NoteDrained);
    }
}

TServerConnection::~TServerConnection()
{
    Release();
}

void TServerConnection::SendText(std::string text)
{
    QueueFrame(TFrameOpcode::Text, std::move(text));
}

void TServerConnection::SendBinary(std::string bytes)
{
    QueueFrame(TFrameOpcode::Binary, std::move(bytes));
}

void TServerConnection::Begin()
{
    std::weak_ptr<TServerConnection> weak = weak_from_this();
    m_key = m_host.Reactor()->Add(m_descriptor.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP, [weak](std::uint32_t events) {
        if (auto self = weak.lock())
            self->OnEvent(events);
    });
    m_handshakeTimer = m_host.Reactor()->After(m_limits.HandshakeTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->m_handshakeTimer = 0;
            self->CloseSocket();
        }
    });
}

void TServerConnection::RunOnMainThreadLater(std::function<void()> work)
{
    {
        std::lock_guard lock(m_sendMutex);
        if (!m_takesWork)
            return;
        m_mainWork.push_back(std::move(work));
    }
    Schedule();
}

bool TServerConnection::PeerGone()
{
    if (m_send == TSendState::Closed || !m_descriptor)
        return true;
    pollfd peer{m_descriptor.Get(), POLLRDHUP, 0};
    return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TServerConnection::Abort()
{
    CloseSocket();
}

// --- main thread: reading -----------------------------------------------------------

void TServerConnection::OnEvent(std::uint32_t events)
{
    if (m_send == TSendState::Closed)
        return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        m_socketDrained = false;
    if ((events & EPOLLOUT) != 0 && m_wantWrite)
        Flush();
    Pump();
}

// Reads and handles what the page has sent until the socket has nothing more, the connection
// is busy or ended, or its turn is over.
void TServerConnection::Pump()
{
    if (m_send == TSendState::Closed || m_pumping)
        return;
    const auto self = shared_from_this();
    m_pumping = true;
    std::size_t read = 0;
    int dispatched = 0;
    for (;;) {
        if (m_send == TSendState::Closed)
            break;
        if (m_busy > 0) {
            // Work of this connection waits in a nested turn: the event is taken up once it returns.
            m_readMissed = true;
            break;
        }
        if (m_send == TSendState::ShuttingDown) {
            DrainShutdown();
            break;
        }
        if (m_state == TReadState::Done)
            break;
        if (m_state == TReadState::Handshake) {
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
        if (ReadSome() != TIo::Done)
            break;
        read += m_end - had;
    }
    m_pumping = false;
}

// Has Pump called again at the next turn, after the other connections.
void TServerConnection::Again()
{
    std::weak_ptr<TServerConnection> weak = weak_from_this();
    m_host.Reactor()->Post([weak] {
        if (auto self = weak.lock())
            self->Pump();
    });
}

bool TServerConnection::Handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl.get());
    if (result == 1) {
        m_state = TReadState::Head;
        return true;
    }
    const int error = SSL_get_error(m_ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return false;
    Fail(TFailedAt::Handshake, error);
    return false;
}

void TServerConnection::Consume(std::size_t count)
{
    m_begin += count;
    if (m_begin == m_end)
        m_begin = m_end = 0;
}

// Reads what the socket has; Ended once the page's side is over (the connection then closes).
TServerConnection::TIo TServerConnection::ReadSome()
{
    if (m_begin > 0) {
        std::memmove(m_input.data(), m_input.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_end == m_input.size()) {
        if (m_input.size() >= kReadBufferSize) {
            ReadEnded(); // nothing may need this much unconsumed
            return TIo::Ended;
        }
        m_input.resize(std::min(kReadBufferSize, 2 * m_input.size()));
    }
    if (m_socketDrained && !SSL_has_pending(m_ssl.get()))
        return TIo::Wait;
    ERR_clear_error();
    const int count = SSL_read(m_ssl.get(), m_input.data() + m_end, static_cast<int>(m_input.size() - m_end));
    if (count > 0) {
        m_end += static_cast<std::size_t>(count);
        return TIo::Done;
    }
    const int error = SSL_get_error(m_ssl.get(), count);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return TIo::Wait;
    Fail(TFailedAt::Read, error);
    return TIo::Ended;
}

// Handles what is buffered; false when more bytes are needed first.
bool TServerConnection::Process()
{
    if (m_state == TReadState::Head)
        return ProcessHead();
    return ProcessFrame();
}

bool TServerConnection::ProcessHead()
{
    const std::string_view buffered = Buffered();
    const auto end = buffered.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (buffered.size() > kMaxRequestHead) {
            m_state = TReadState::Done;
            CloseSocket();
            return true;
        }
        return false;
    }
    const std::string head(buffered.substr(0, end + 2));
    Consume(end + 4);
    // In time: from here on the page waits for us (the site prompt may take a while).
    CancelTimer(m_handshakeTimer);
    m_state = TReadState::Done;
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
    if (!m_host.AdmitOrigin(*request.Origin)) {
        Reply(ServiceUnavailableResponse());
        return true;
    }
    m_origin = *request.Origin;

    std::unique_ptr<IMessageSink> sink;
    Dispatch([&] { sink = m_host.CheckOrigin(*request.Origin, *this); });
    if (m_send == TSendState::Closed) {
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
        Fail(error);
        return true;
    }
    // The 101 goes out ahead of the greeting that the check has already queued.
    m_out.push_front(TOutgoing{SwitchingProtocolsResponse(request.Header("Sec-WebSocket-Key")), {}});
    Advance(TSendState::Open);
    m_state = TReadState::Frames;
    Flush();
    return true;
}

bool TServerConnection::ProcessFrame()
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
            const std::uint64_t textLimit = std::min(kMessageLimit, m_limits.MaxTextMessageSize);
            if (m_messageSize > (m_message == TFrameOpcode::Text ? textLimit : kMessageLimit)) {
                SendClose(TCloseCode::TooBig);
                return true;
            }
            m_text.clear();
            if (m_message == TFrameOpcode::Text)
                m_text.reserve(static_cast<std::size_t>(m_header.Length));
            else
                m_host.RaiseStatus(TServerStatus::Downloading);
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
            Consume(count);
            Fail(error);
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

void TServerConnection::EndFrame()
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
            if (m_send == TSendState::Closed)
                return;
        }
        m_tempFile->Clear();
    } catch (const EStream& error) {
        Fail(error);
        return;
    }
    m_host.RaiseStatus(TServerStatus::Online);
}

// Runs `work` with the connection busy; what it throws is reported, never passed on.
template <class Work>
void TServerConnection::RunBusy(Work& work)
{
    ++m_busy;
    try {
        work();
    } catch (const std::exception& error) {
        m_host.RaiseError(error.what());
    } catch (...) {
    }
    --m_busy;
}

// Runs one piece of the connection's handling (a message, the check) with the connection busy.
template <class Work>
void TServerConnection::Dispatch(Work work)
{
    const auto self = shared_from_this();
    ++m_dispatches;
    RunBusy(work);
    AfterDispatch();
}

// Between messages: what was sent goes out together, then the queued main-thread work runs.
void TServerConnection::AfterDispatch()
{
    if (m_busy > 0)
        return;
    if (m_send == TSendState::Closed) {
        Finish();
        return;
    }
    Flush();
    RunMainWork();
}

void TServerConnection::RunMainWork()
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
        RunBusy(work);
        if (m_send == TSendState::Closed) {
            Finish();
            return;
        }
        if (m_busy == 0 && std::exchange(m_readMissed, false) && !m_pumping)
            Again();
    }
}

// The page will send nothing more that we read: close once what is queued has left.
void TServerConnection::ReadEnded()
{
    m_state = TReadState::Done;
    RequestClose();
}

void TServerConnection::SendClose(TCloseCode code)
{
    const auto value = static_cast<std::uint16_t>(code);
    SendCloseFrame(std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
}

// Queues the close frame behind what is queued, then closes once it has left.
void TServerConnection::SendCloseFrame(std::string payload)
{
    TakeQueued();
    m_out.push_back(TOutgoing{TFrameHeader::Encode(TFrameOpcode::Close, payload.size()), std::move(payload)});
    ReadEnded();
}

// --- any thread: sending ------------------------------------------------------------

void TServerConnection::QueueFrame(TFrameOpcode opcode, std::string payload)
{
    TOutgoing outgoing{TFrameHeader::Encode(opcode, payload.size()), std::move(payload)};
    outgoing.Counted = outgoing.Header.size() + outgoing.Payload.size();
    {
        std::lock_guard lock(m_sendMutex);
        if (!m_sendsOpen)
            return;
        if (m_queued + outgoing.Counted > m_limits.MaxSendQueueSize) {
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
void TServerConnection::Schedule()
{
    if (m_host.OnMainThread() && m_busy > 0 && m_host.Reactor()) {
        // AfterDispatch writes it; the deferred flush serves a handler that waits meanwhile.
        if (!m_deferred) {
            m_deferred = true;
            std::weak_ptr<TServerConnection> weak = weak_from_this();
            m_host.Reactor()->Defer([weak] {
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
    std::weak_ptr<TServerConnection> weak = weak_from_this();
    m_postTo.Post([weak] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->m_sendMutex);
                self->m_posted = false;
            }
            self->Serve();
        }
    });
}

// Main thread: what Schedule asked for.
void TServerConnection::Serve()
{
    if (m_send == TSendState::Closed)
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

// --- main thread: writing and closing -----------------------------------------------

// Moves what other threads queued behind what waits here; nothing once the close is asked for.
void TServerConnection::TakeQueued()
{
    std::lock_guard lock(m_sendMutex);
    if (m_send != TSendState::Open) {
        if (m_send != TSendState::Unopened) {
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

void TServerConnection::Flush()
{
    if (m_send == TSendState::Closed)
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
        const int written = SSL_write(m_ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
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
        const int error = SSL_get_error(m_ssl.get(), written);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            m_wantWrite = true;
            return;
        }
        Fail(TFailedAt::Write, error);
        return;
    }
    m_wantWrite = false;
    if (m_send == TSendState::Closing)
        BeginShutdown();
}

// Answers the request with `response` and closes.
void TServerConnection::Reply(const std::string& response)
{
    DropQueued(0);
    m_out.push_back(TOutgoing{response, {}});
    Advance(TSendState::Closing);
    m_state = TReadState::Done;
    Flush();
}

// Too much waiting to be sent: what waits is dropped and the page gets 1008, but only briefly
// the chance to take it, since it reads nothing.
void TServerConnection::Overflow()
{
    if (m_send >= TSendState::Closing)
        return;
    if (m_send == TSendState::Unopened) {
        CloseSocket();
        return;
    }
    // A message partly written stays: the record stream must not break off in its middle.
    DropQueued(m_outOffset > 0 ? 1 : 0);
    const auto code = static_cast<std::uint16_t>(TCloseCode::PolicyViolation);
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    m_out.push_back(TOutgoing{TFrameHeader::Encode(TFrameOpcode::Close, payload.size()), std::move(payload)});
    m_state = TReadState::Done;
    Advance(TSendState::Closing);
    CloseAfter(kShutdownWait);
    Flush();
}

// Drops what waits to be sent but the first `keep` entries.
void TServerConnection::DropQueued(std::size_t keep)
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
void TServerConnection::RequestClose()
{
    if (m_send >= TSendState::Closing)
        return;
    TakeQueued();
    if (m_send == TSendState::Unopened) {
        CloseSocket();
        return;
    }
    Advance(TSendState::Closing);
    if (!m_out.empty())
        CloseAfter(kDrainWait);
    Flush();
}

// Closes the socket after `wait` unless it has closed by then.
void TServerConnection::CloseAfter(std::chrono::steady_clock::duration wait)
{
    CancelTimer(m_closeTimer);
    std::weak_ptr<TServerConnection> weak = weak_from_this();
    m_closeTimer = m_host.Reactor()->After(wait, [weak] {
        if (auto self = weak.lock()) {
            self->m_closeTimer = 0;
            self->CloseSocket();
        }
    });
}

void TServerConnection::CancelTimer(TReactor::TTimer& timer)
{
    if (timer != 0 && m_host.Reactor())
        m_host.Reactor()->Cancel(timer);
    timer = 0;
}

// The TLS close: our close_notify, a short wait for the page's, then the socket closes.
void TServerConnection::BeginShutdown()
{
    if (m_send >= TSendState::ShuttingDown)
        return;
    Advance(TSendState::ShuttingDown);
    CloseAfter(kShutdownWait);
    ERR_clear_error();
    const int result = SSL_shutdown(m_ssl.get());
    ERR_clear_error();
    if (result == 1) {
        CloseSocket();
        return;
    }
    if (result < 0) {
        const int error = SSL_get_error(m_ssl.get(), result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            Fail(TFailedAt::Shutdown, error);
            return;
        }
    }
    if (!m_pumping)
        Pump();
}

// While shutting down: reads until the page's close_notify or its end.
void TServerConnection::DrainShutdown()
{
    char scrap[4096];
    for (;;) {
        ERR_clear_error();
        const int count = SSL_read(m_ssl.get(), scrap, sizeof scrap);
        if (count > 0)
            continue;
        const int error = SSL_get_error(m_ssl.get(), count);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return;
        // The page's close_notify, or its end: either way the close is over.
        CloseSocket();
        return;
    }
}

// The one place that decides what a TLS failure means. One of the handshake or of reading is
// reported unless the peer simply went away (a port probe, a closed tab) or the server stops; one
// of writing or of the TLS close follows a peer that is gone, which is no news. After a failed
// read what is queued may still leave; any other failure closes the socket at once.
void TServerConnection::Fail(TFailedAt where, int sslError)
{
    if (where == TFailedAt::Handshake || where == TFailedAt::Read) {
        const unsigned long failure = ERR_peek_last_error();
        ERR_clear_error();
        const bool wentAway = ERR_GET_LIB(failure) == ERR_LIB_SSL && ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        if (sslError == SSL_ERROR_SSL && !m_host.Stopping() && failure != 0 && !wentAway)
            m_host.RaiseError(TlsErrorText(failure));
    } else {
        ERR_clear_error();
    }
    if (where == TFailedAt::Read)
        ReadEnded();
    else
        CloseSocket();
}

// A binary message's file failed: reported, then the connection closes as after a failed read.
void TServerConnection::Fail(const EStream& error)
{
    m_host.RaiseError(error.what());
    ReadEnded();
}

void TServerConnection::Advance(TSendState next)
{
    m_send = std::max(m_send, next);
}

// Closes the socket at once; the dispatcher goes once none of its handlers is on the stack.
void TServerConnection::CloseSocket()
{
    {
        std::lock_guard lock(m_sendMutex);
        m_sendsOpen = false;
        m_noPosts = true;
        m_takesWork = false;
        m_mainWork.clear();
    }
    if (m_send == TSendState::Closed)
        return;
    m_send = TSendState::Closed;
    m_state = TReadState::Done;
    CancelTimer(m_handshakeTimer);
    CancelTimer(m_closeTimer);
    DropQueued(0);
    if (m_host.Reactor())
        m_host.Reactor()->Remove(m_key, m_descriptor.Get());
    Release();
    if (m_busy == 0)
        Finish();
}

// Frees the dispatcher and everything of the connection, once.
void TServerConnection::Finish()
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
        m_host.ReleaseOrigin(*m_origin);
    m_origin.reset();
    m_host.ConnectionEnded(this);
}

void TServerConnection::Release()
{
    m_ssl.reset();
    if (m_descriptor) {
        ::shutdown(m_descriptor.Get(), SHUT_RDWR);
        m_descriptor.Close();
    }
}

} // namespace vlpt
