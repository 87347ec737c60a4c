// The dispatcher of one connection: decodes its messages, routes them to handlers by request id,
// and is the only path by which handlers write to the page.
#pragma once

#include "server/Connection.h"
#include "messaging/JsonWriter.h"
#include "messaging/Operation.h"
#include "messaging/RequestIdSet.h"
#include "messaging/SessionCertificateIssuer.h"
#include "server/Certificate.h"
#include "shell/Limits.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vlpt {

class IMainThread;
class IMessageBoxes;
class THandlerTable;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TScannersWatcher;
class TStream;
class TSubscriber;

// What the dispatchers and their handlers reach; process-wide objects, not owned, outliving every
// dispatcher. Unset members are absent (no handler table: every operation is unsupported).
struct TMessagingContext {
    const THandlerTable* Handlers = nullptr;
    IMainThread* MainThread = nullptr;
    IMessageBoxes* MessageBoxes = nullptr;
    // Writes one error entry to the event log; thread-safe.
    std::function<void(const std::string& entry)> LogError;
    // The authority store; entry 0 is the authority (with its key) that signs session certificates.
    const TCertificateStore* CAStorage = nullptr;
    // How session certificates are issued (on a dispatcher's worker thread); unset: the
    // authority's session certificate profile.
    TSessionCertificateIssue IssueSessionCertificate;
    TPrintJobsWatcher* PrintJobsWatcher = nullptr;
    TPrintersWatcher* PrintersWatcher = nullptr;
    TScannersWatcher* Scanners = nullptr;
    // The names of the scanner sources; unset while there is no scanner access.
    std::function<std::vector<std::string>()> ScannerNames;
    // The machine's serial ports; unset: none.
    std::function<std::vector<std::string>()> SerialPortNames;
    // The bounds of what one page may send and hold.
    TLimits Limits;
};

// Whether a request's id may be used again once its handler has ended.
enum class TIdAfterEnd { Free, Taken };

// Created on the main thread by the connection check of an accepted connection, after the greeting,
// and destroyed there when the connection ends (abandoning a session certificate being issued,
// then freeing every handler). OnTextMessage, OnBinaryMessage, handler creation and
// RequestSessionCertificate: main thread only. SendMessage, SendBinary, SendError and
// EndSubscription: any thread; the send lock makes each serialise-and-send step atomic and
// ordered with the others of this connection.
class TSubscriberManager final : public IMessageSink {
public:
    // `context` and `connection` outlive the dispatcher.
    TSubscriberManager(const TMessagingContext& context, IConnection& connection);
    ~TSubscriberManager() override;
    TSubscriberManager(const TSubscriberManager&) = delete;
    TSubscriberManager& operator=(const TSubscriberManager&) = delete;

    // A text request { "id", "type", "data" }. Text that is not JSON gets no reply; JSON past the
    // depth or value limits, or naming a member twice, and an id longer than the limit get the
    // "NO_ID" malformed-message error; such "data" gets the unsupported-operation error.
    void OnTextMessage(const std::string& text) override;
    // A binary request: magic, payload, 2 unread bytes, 8-byte id.
    void OnBinaryMessage(TStream& message) override;

    // The operation named by the request's "type"; Unsupported when missing, not a string or unknown.
    static TOperation GetOperationType(const TJson& request);
    // PrintJob or PrintJobGroup from the magic bytes; Unsupported otherwise (or shorter than 15 bytes).
    static TOperation GetBinaryOperationType(TStream& message);

    // { "id", "type" : "message", "data" }.
    void SendMessage(const std::string& id, TJson data);
    // `bytes` followed by the UTF-8 bytes of `id`.
    void SendBinary(const std::string& id, std::string_view bytes);
    // The same, taking the bytes: the id is appended in place, so a large message (a scanned
    // page) is not copied when its capacity has room for the id.
    void SendBinaryOwned(const std::string& id, std::string bytes);
    // { "id", "type" : "error", "data" : text }, and the event-log entry
    // "Job ID <id>\r\nAdditional info: <text>".
    void SendError(const std::string& id, const std::string& text);
    // { "id", "type" : "message", "last" : true }; then the handler registered under `id`, if
    // any, is forgotten and freed on the main thread once it has returned. With
    // TIdAfterEnd::Taken the id stays used for the rest of the connection, as a one-shot's does.
    void EndSubscription(const std::string& id, TIdAfterEnd after = TIdAfterEnd::Free);

    // Base64 of a CMS enveloped-data message for the session certificate → its content as text.
    // On failure: the error reply "Decrypting File Password: Could not decrypt the message. \r\n
    // <kind>: <reason>" under "NO_ID", and empty text. Any thread once the certificate exists.
    std::string DecryptFilePassword(const std::string& encrypted);

    // Whether the page of this connection has gone (closed or hung up). Any thread.
    bool ConnectionGone() const { return m_connection.PeerGone(); }

    // The connection's session certificate, issued by the authority on first use (on a worker
    // thread) and kept for the rest of the connection: see TSessionCertificateIssuer::Request.
    // Main thread. Throws std::runtime_error when there is no authority.
    void RequestSessionCertificate(TSessionCertificateIssuer::TReady ready, TSessionCertificateIssuer::TFailed failed);
    // The session certificate once issued, else empty. Any thread.
    TCertificate SessionCertificate() const;

    const TMessagingContext& Context() const { return m_context; }

    // Handlers alive in the map (for tests and diagnostics).
    std::size_t LiveHandlerCount() const;

private:
    // Hands a message to the handler registered under `id`; else, unless the id was used, creates
    // one with `create` (empty: the operation has no handler, answered as unsupported). Frees the
    // handlers that finished meanwhile, also when the delivery throws.
    using TCreate = std::function<std::unique_ptr<TSubscriber>()>;
    void Route(const std::string& id, const std::function<void(TSubscriber&)>& deliver, const TCreate& create);
    // Creates a handler for a new id and registers it, unless it finished inside its constructor.
    void Dispatch(const std::string& id, const std::function<std::unique_ptr<TSubscriber>()>& create);
    void SendText(std::string text);
    void FreeFinishedHandlers();
    // Whether `id` is too long to be kept or echoed.
    bool IdTooLong(const std::string& id) const;

    const TMessagingContext& m_context;
    IConnection& m_connection;
    std::thread::id m_mainThread;

    // Guards the maps below and m_finished: EndSubscription may come from any thread.
    mutable std::mutex m_mapMutex;
    std::map<std::string, std::unique_ptr<TSubscriber>> m_subscribers;
    // Ids of one-shot requests: taken for the rest of the connection.
    TRequestIdSet m_usedIds;
    // Handlers forgotten by EndSubscription, waiting to be freed on the main thread.
    std::vector<std::unique_ptr<TSubscriber>> m_finished;
    std::string m_creatingId;
    bool m_creating = false;
    bool m_creatingFinished = false;
    int m_dispatchDepth = 0; // main thread only

    std::mutex m_sendMutex;

    TSessionCertificateIssuer m_sessionCertificates;
};

} // namespace vlpt
