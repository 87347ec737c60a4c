// One accepted TLS WebSocket connection on the main thread's reactor: handshake, upgrade, frames, sends.
#pragma once

#include "server/Connection.h"
#include "server/FileStream.h"
#include "server/Reactor.h"
#include "server/WebSocketFrame.h"
#include "shell/Limits.h"
#include "shell/Owned.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;

namespace vlpt {

class EStream;
class TServerConnection;
enum class TServerStatus;

// What a connection asks of the server that accepted it. Main thread only (or the stopping thread
// once the main loop has ended), except Limits, which does not change after the start.
class IConnectionHost {
public:
    virtual ~IConnectionHost() = default;

    // Null once the server has stopped.
    virtual TReactor* Reactor() = 0;
    virtual const TLimits& Limits() const = 0;
    virtual bool Stopping() const = 0;
    virtual bool OnMainThread() const = 0;
    // Exceptions of the error handler are swallowed: an error report must not fail.
    virtual void RaiseError(const std::string& text) = 0;
    virtual void RaiseStatus(TServerStatus status) = 0;
    // The connection check: a sink for the messages of `connection`, or null when refused. May throw.
    virtual std::unique_ptr<IMessageSink> CheckOrigin(const std::string& origin, IConnection& connection) = 0;
    // Counts one more connection of `origin`; false (nothing counted) when it has its most.
    virtual bool AdmitOrigin(const std::string& origin) = 0;
    virtual void ReleaseOrigin(const std::string& origin) = 0;
    // The connection is over: the host lets go of it (it is freed after the caller's frame).
    virtual void ConnectionEnded(TServerConnection* connection) = 0;
};

// One accepted connection. Everything but the send queue belongs to the main thread; the send
// queue and the work queued for the main thread are guarded by m_sendMutex, so that SendText,
// SendBinary and RunOnMainThreadLater may be called from any thread. Kept alive by the host's
// list and, while it runs, by its own frames; the reactor's callbacks hold it weakly.
class TServerConnection final : public IConnection, public std::enable_shared_from_this<TServerConnection> {
public:
    // Takes both: the accepted socket and its TLS object (in accept state) on it. `postTo` is where
    // posts from other threads go; it outlives every connection that is not yet closed.
    TServerConnection(IConnectionHost& host, TReactor& postTo, TFileDescriptor descriptor, SSL* ssl);
    ~TServerConnection() override;
    TServerConnection(const TServerConnection&) = delete;
    TServerConnection& operator=(const TServerConnection&) = delete;

    // Main thread: watches the socket and reads what has already arrived. Throws what the reactor
    // throws (the connection then closes as it goes).
    void Begin();

    void SendText(std::string text) override;
    void SendBinary(std::string bytes) override;
    void RunOnMainThreadLater(std::function<void()> work) override;
    // Main thread: whether the page has hung up, also while its connection reads nothing (one of
    // its own handlers is waiting).
    bool PeerGone() override;

    // Main thread (or the stopping thread once the main loop has ended): closes at once and frees
    // the dispatcher unless one of its handlers is still on the stack.
    void Abort();

private:
    struct TSslFree {
        void operator()(SSL* ssl) const;
    };

    struct TOutgoing {
        std::string Header;
        std::string Payload;
        // Bytes of it counted against the send queue's limit (the HTTP responses are not).
        std::uint64_t Counted = 0;
    };

    // What is read next.
    enum class TReadState { Handshake, Head, Frames, Done };

    // Where the sending side is; it only moves forward.
    enum class TSendState {
        // Nothing written yet: the upgrade has not been answered.
        Unopened,
        // The WebSocket is open: queued messages leave.
        Open,
        // The close is asked for: nothing more is taken, what waits leaves, then the TLS close.
        Closing,
        // Our close_notify is out: a short wait for the page's.
        ShuttingDown,
        // The socket is closed.
        Closed,
    };

    // Where a TLS call failed, which decides whether it is reported and how the connection ends.
    enum class TFailedAt { Handshake, Read, Write, Shutdown };

    enum class TIo { Done, Wait, Ended };

    // Main thread: reading.
    void OnEvent(std::uint32_t events);
    void Pump();
    void Again();
    bool Handshake();
    std::string_view Buffered() const { return {m_input.data() + m_begin, m_end - m_begin}; }
    void Consume(std::size_t count);
    TIo ReadSome();
    bool Process();
    bool ProcessHead();
    bool ProcessFrame();
    void EndFrame();
    template <class Work>
    void RunBusy(Work& work);
    template <class Work>
    void Dispatch(Work work);
    void AfterDispatch();
    void RunMainWork();
    void ReadEnded();
    void SendClose(TCloseCode code);
    void SendCloseFrame(std::string payload);

    // Any thread: sending.
    void QueueFrame(TFrameOpcode opcode, std::string payload);
    void Schedule();

    // Main thread: writing and closing.
    void Serve();
    void TakeQueued();
    void Flush();
    void Reply(const std::string& response);
    void Overflow();
    void DropQueued(std::size_t keep);
    void RequestClose();
    void CloseAfter(std::chrono::steady_clock::duration wait);
    void CancelTimer(TReactor::TTimer& timer);
    void BeginShutdown();
    void DrainShutdown();
    void Advance(TSendState next);
    void Fail(TFailedAt where, int sslError);
    void Fail(const EStream& error);
    void CloseSocket();
    void Finish();
    void Release();

    IConnectionHost& m_host;
    const TLimits& m_limits;
    TReactor& m_postTo;

    // Main thread only.
    TFileDescriptor m_descriptor;
    std::unique_ptr<SSL, TSslFree> m_ssl;
    std::uint64_t m_key = 0;
    TReactor::TTimer m_handshakeTimer = 0;
    TReactor::TTimer m_closeTimer = 0;
    TReadState m_state = TReadState::Handshake;
    TSendState m_send = TSendState::Unopened;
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
    // The socket's last read found it empty; cleared by the next readable event.
    bool m_socketDrained = false;
    bool m_deferred = false;
    std::deque<TOutgoing> m_out;
    std::size_t m_outOffset = 0; // of m_out's first entry, written
    // A write waits for the socket to take more.
    bool m_wantWrite = false;
    // The dispatcher and everything of the connection are freed.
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

} // namespace vlpt
