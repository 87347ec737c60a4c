// The dispatcher: envelope, operation routing, binary framing, error replies and file passwords.
#include "messaging/SubscriberManager.h"

#include "messaging/HandlerTable.h"
#include "messaging/JsonReader.h"
#include "server/Stream.h"
#include "server/StreamWindow.h"
#include "shell/Owned.h"
#include "messaging/Subscriber.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vlpt {

namespace {

// Turns the messages of one connection into handler calls and writes the handlers' answers back.
// An incoming message yields an id and an operation, and Route then delivers it to the live
// handler or has Dispatch create one. Handlers reply through the Send methods and leave through
// EndSubscription, which parks them in a list that FreeFinishedHandlers empties later, so a
// handler is not deleted under its own feet. One mutex guards the handler bookkeeping and another
// orders the writes; handlers are destroyed and messages sent with the bookkeeping mutex released,
// since either may lead back here.
constexpr const char* kNoId = "NO_ID";
constexpr const char* kIdNotFound = "Error: Malformed message. ID not found";
constexpr const char* kNotSupported = "Error: Malformed message. Operation not supported or invalid message";
constexpr const char* kTooManyRequests = "Error: Too many requests in progress on this connection";
constexpr const char* kDecryptFailed = "Decrypting File Password: Could not decrypt the message. ";

// Equals the longer magic (5 bytes) plus the trailer (10), so the magic and the id can be read
// without overlapping. At exactly 15 bytes a group message has an empty payload and a job message
// one byte.
constexpr std::int64_t kMinimumBinarySize = 15;
constexpr std::size_t kBinaryIdSize = 8;
constexpr std::int64_t kBinaryTrailerSize = 10; // 2 unread bytes and the id
constexpr unsigned char kJobMagic[] = {0x63, 0x70, 0x6A, 0x02};
constexpr unsigned char kGroupMagic[] = {0x63, 0x70, 0x6A, 0x67, 0x02};

// A decryption failure of a given kind, named in the error reply.
class EDecryption : public std::runtime_error {
public:
    EDecryption(std::string kind, const std::string& message) : std::runtime_error(message), m_kind(std::move(kind)) {}
    const std::string& Kind() const { return m_kind; }

private:
    std::string m_kind;
};

// Takes the oldest queued error, usually nearest the cause, and empties this thread's queue so
// that nothing is left for a later call to report. A code without a reason text gives the
// fallback.
std::string OpenSslReason(const char* fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : fallback;
}

std::string DecodeBase64(const std::string& text)
{
    // The decoder takes its length as an int, so a longer text would be cut by the cast below.
    if (text.size() > INT_MAX)
        throw EDecryption("EBase64Error", "The text is too long");
    TOwned<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> context(EVP_ENCODE_CTX_new());
    if (!context)
        throw EDecryption("EBase64Error", "Out of memory");
    EVP_DecodeInit(context.get());
    // Four characters give at most three bytes, and the extra three cover an incomplete last
    // group: 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes. The resize below trims this to what
    // was really written.
    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(decoded.data());
    // Only a negative result is an error: EVP_DecodeUpdate also returns 0, when it has met the end
    // of the data.
    if (EVP_DecodeUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0
        || EVP_DecodeFinal(context.get(), out + length, &finalLength) < 0)
        throw EDecryption("EBase64Error", "The text is not valid Base64");
    decoded.resize(static_cast<std::size_t>(length + finalLength));
    return decoded;
}

std::string DecryptEnvelope(const std::string& der, const TCertificate& certificate)
{
    // Clears errors left by earlier calls on this thread, or OpenSslReason could name an unrelated
    // one.
    ERR_clear_error();
    // The BIO reads straight from `der` without copying, so the string must stay alive and
    // unchanged until parsing is done.
    TOwned<BIO, BIO_free_all> in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    TOwned<CMS_ContentInfo, CMS_ContentInfo_free> cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    if (!cms)
        throw EDecryption("ECmsError", OpenSslReason("not a CMS message"));
    TOwned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    if (!out || CMS_decrypt(cms.get(), certificate.PrivateKey(), certificate.Certificate(), nullptr, out.get(), 0) != 1)
        throw EDecryption("ECmsError", OpenSslReason("decryption failed"));
    char* data = nullptr;
    // `data` points into the BIO's own buffer, which goes away with `out`; the returned string is
    // therefore a copy.
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The id of a request as text: strings as they are, numbers in decimal.
std::string IdText(const TJson& id)
{
    if (id.is_string())
        return id.get<std::string>();
    if (id.is_number_integer() || id.is_number_unsigned())
        return id.dump();
    // A whole number written as a float gets the same text as the integer: 5.0 becomes "5",
    // matching both 5 and the string "5". Below 9.0e15 a double holds whole numbers exactly and
    // the cast cannot overflow.
    if (id.is_number_float()) {
        const double value = id.get<double>();
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
            return std::to_string(static_cast<long long>(value));
    }
    // Whatever is left, such as null, 1.5 or an object, is identified by its JSON text. Invalid
    // UTF-8 is replaced, where the default error handler would throw.
    return id.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

} // namespace

// The constructing thread is remembered as the main thread, which EndSubscription compares
// against. The callback given to the certificate issuer posts Reap to the main thread instead of
// calling it directly.
TSubscriberManager::TSubscriberManager(const TMessagingContext& context, IConnection& connection)
    : m_context(context)
    , m_connection(connection)
    , m_mainThread(std::this_thread::get_id())
    , m_sessionCertificates(context.CAStorage, context.IssueSessionCertificate, [this] {
        m_connection.RunOnMainThreadLater([this] { m_sessionCertificates.Reap(); });
    })
{
}

TSubscriberManager::~TSubscriberManager()
{
    // First, so that no answer of the issuing can reach a handler freed below.
    m_sessionCertificates.Stop();
    // With the map emptied before any handler is destroyed, a handler that calls Finish while
    // going away finds no entry: its end message is sent, but nothing is queued or freed twice.
    std::map<std::string, std::unique_ptr<TSubscriber>> subscribers;
    std::vector<std::unique_ptr<TSubscriber>> finished;
    {
        std::lock_guard lock(m_mapMutex);
        subscribers.swap(m_subscribers);
        finished.swap(m_finished);
    }
    // Freed outside the lock: a handler going away may still send or finish.
    subscribers.clear();
    finished.clear();
    FreeFinishedHandlers();
}

TOperation TSubscriberManager::GetOperationType(const TJson& request)
{
    const auto type = request.find("type");
    if (type == request.end() || !type->is_string())
        return TOperation::Unsupported;
    return OperationFromName(type->get_ref<const std::string&>());
}

TOperation TSubscriberManager::GetBinaryOperationType(TStream& message)
{
    try {
        if (message.Size() < kMinimumBinarySize)
            return TOperation::Unsupported;
        unsigned char magic[sizeof kGroupMagic];
        // OnBinaryMessage has just read the id at the end, so the position must go back to the
        // start.
        message.Seek(0, TSeekOrigin::Begin);
        message.ReadExactly(magic, sizeof magic);
        // Five bytes are read even for the four-byte magic, which the minimum size allows. The two
        // magics differ in their fourth byte, so the order of the tests does not matter.
        if (std::memcmp(magic, kJobMagic, sizeof kJobMagic) == 0)
            return TOperation::PrintJob;
        if (std::memcmp(magic, kGroupMagic, sizeof kGroupMagic) == 0)
            return TOperation::PrintJobGroup;
    } catch (const EStream&) {
    }
    return TOperation::Unsupported;
}

void TSubscriberManager::OnTextMessage(const std::string& text)
{
    const TLimits& limits = m_context.Limits;
    std::string id;
    TOperation operation = TOperation::Unsupported;
    // Stands for absent data. It also remains when "data" is not a string: the member is expected
    // to hold JSON as text, so an object placed there directly is ignored and the handler sees {}.
    std::string dataText = "{}";
    {
        TJson request;
        try {
            request = ParseJson<TJson>(text, limits.MaxJsonDepth, limits.MaxJsonValues);
        } catch (const EJsonRefused&) {
            // Too big to read, or ambiguous: no id in it can be trusted.
            SendError(kNoId, kIdNotFound);
            return;
        } catch (const TJson::exception&) {
            return; // not JSON: no reply, nothing changes
        }
        const auto idMember = request.is_object() ? request.find("id") : request.end();
        if (!request.is_object() || idMember == request.end()) {
            SendError(kNoId, kIdNotFound);
            return;
        }
        id = IdText(*idMember);
        if (IdTooLong(id)) {
            // Neither kept nor echoed: the page gets the answer of a request without an id.
            SendError(kNoId, kIdNotFound);
            return;
        }
        // Checked before any handler is looked up, so a follow-up message to a live handler must
        // name a supported operation too. It is not compared with the operation that handler was
        // created for.
        operation = GetOperationType(request);
        if (operation == TOperation::Unsupported) {
            SendError(id, kNotSupported);
            return;
        }
        const auto dataMember = request.find("data");
        if (dataMember != request.end() && dataMember->is_string())
            dataText = std::move(dataMember->get_ref<std::string&>());
    } // the envelope is freed before "data" is read
    TJson data = TJson::object(); // most requests carry none
    try {
        if (dataText != "{}")
            data = ParseJson<TJson>(dataText, limits.MaxJsonDepth, limits.MaxJsonValues);
    } catch (const EJsonRefused&) {
        SendError(id, kNotSupported);
        return;
    } catch (const TJson::exception&) {
        return; // "data" that is not JSON: no reply, nothing changes
    }
    dataText = std::string(); // not needed while the handler runs

    // An empty TCreate tells Route that the operation has no handler. The lambdas capture locals
    // by reference, which holds because Route uses them before it returns.
    const TTextHandlerFactory* factory = m_context.Handlers ? m_context.Handlers->FindText(operation) : nullptr;
    Route(
        id, [&](TSubscriber& handler) { handler.Deliver(data); },
        factory ? TCreate([&] { return (*factory)(*this, operation, id, data); }) : TCreate());
}

void TSubscriberManager::OnBinaryMessage(TStream& message)
{
    const std::int64_t size = message.Size();
    if (size < kMinimumBinarySize) {
        SendError(kNoId, kIdNotFound);
        return;
    }
    std::string id(kBinaryIdSize, '\0');
    // The id is the last eight bytes: in a 15-byte message it starts at offset 7. Its length is
    // fixed, so only an eight-byte text id can name the same request.
    message.Seek(size - static_cast<std::int64_t>(kBinaryIdSize), TSeekOrigin::Begin);
    message.ReadExactly(id.data(), id.size());
    if (IdTooLong(id)) {
        SendError(kNoId, kIdNotFound);
        return;
    }

    const TOperation operation = GetBinaryOperationType(message);
    if (operation == TOperation::Unsupported) {
        SendError(id, kNotSupported);
        return;
    }
    // Skips the magic, 4 or 5 bytes. The last argument below is the offset where the trailer
    // begins, 5 in a 15-byte message.
    const std::int64_t start = operation == TOperation::PrintJob ? sizeof kJobMagic : sizeof kGroupMagic;
    TStreamWindow payload(message, start, size - kBinaryTrailerSize);

    const TBinaryHandlerFactory* factory = m_context.Handlers ? m_context.Handlers->FindBinary(operation) : nullptr;
    Route(
        id, [&](TSubscriber& handler) { handler.Deliver(payload); },
        factory ? TCreate([&] { return (*factory)(*this, operation, id, payload); }) : TCreate());
}

void TSubscriberManager::Route(const std::string& id, const std::function<void(TSubscriber&)>& deliver,
                               const TCreate& create)
{
    // While this is above zero, EndSubscription on the main thread leaves the freeing to the end
    // of Route.
    ++m_dispatchDepth;
    try {
        TSubscriber* registered = nullptr;
        bool used = false;
        std::size_t active = 0;
        {
            std::lock_guard lock(m_mapMutex);
            const auto found = m_subscribers.find(id);
            // The raw pointer is used after the lock is released, because the handler may take
            // that lock itself. Its own Finish only moves it to m_finished and does not delete it.
            registered = found == m_subscribers.end() ? nullptr : found->second.get();
            used = !registered && m_usedIds.Contains(id);
            active = m_subscribers.size();
        }
        // The order matters: a live handler still gets its messages when the connection is at its
        // limit, and a message for a used id is dropped without a reply. With a limit of 2 and two
        // handlers registered, a new id is refused.
        if (registered)
            deliver(*registered);
        else if (!used && !create)
            SendError(id, kNotSupported);
        else if (!used && active >= m_context.Limits.MaxActiveRequests)
            SendError(id, kTooManyRequests); // the id stays free: the page may try again later
        else if (!used)
            Dispatch(id, create);
    } catch (...) {
        // Without this, a count left above zero would make EndSubscription wait for a dispatch
        // that is already over, and finished handlers would pile up.
        --m_dispatchDepth;
        FreeFinishedHandlers();
        throw;
    }
    --m_dispatchDepth;
    FreeFinishedHandlers();
}

void TSubscriberManager::Dispatch(const std::string& id, const std::function<std::unique_ptr<TSubscriber>()>& create)
{
    {
        // A handler that finishes inside its constructor is not in the map yet. Publishing its id
        // first lets EndSubscription recognise it and set m_creatingFinished; the lock is needed
        // because that call may come from a worker thread.
        std::lock_guard lock(m_mapMutex);
        m_creatingId = id;
        m_creating = true;
        m_creatingFinished = false;
    }
    std::unique_ptr<TSubscriber> handler;
    try {
        handler = create();
    } catch (const std::exception& error) {
        // The request's own failure: the page hears of it and the connection carries on.
        SendError(id, error.what());
        // m_creating is still set, so this sends the end message and marks the creation as
        // finished; the id then becomes used below.
        EndSubscription(id);
    }
    bool finished = false;
    {
        std::lock_guard lock(m_mapMutex);
        m_creating = false;
        // Decided and registered under one lock, so an EndSubscription from another thread comes
        // either before, and sets the flag, or after, and finds the map entry. A factory that
        // returned null counts as finished.
        finished = m_creatingFinished || !handler;
        if (finished)
            m_usedIds.Insert(id);
        else
            m_subscribers[id] = std::move(handler);
    }
    // A one-shot handler has done its work: only its id stays taken.
    handler.reset();
}

void TSubscriberManager::SendText(std::string text)
{
    std::lock_guard lock(m_sendMutex);
    m_connection.SendText(std::move(text));
}

void TSubscriberManager::SendMessage(const std::string& id, TJson data)
{
    // The envelope is built before SendText takes the send lock, so threads wait for each other
    // only while handing over, and messages go out in the order they get that lock.
    SendText(WriteEnvelope(id, "message", "data", data));
}

void TSubscriberManager::SendBinary(const std::string& id, std::string_view bytes)
{
    std::string message;
    // One allocation holds both the bytes and the id.
    message.reserve(bytes.size() + id.size());
    message.append(bytes);
    message.append(id);
    std::lock_guard lock(m_sendMutex);
    m_connection.SendBinary(std::move(message));
}

void TSubscriberManager::SendBinaryOwned(const std::string& id, std::string bytes)
{
    bytes.append(id);
    std::lock_guard lock(m_sendMutex);
    m_connection.SendBinary(std::move(bytes));
}

void TSubscriberManager::SendError(const std::string& id, const std::string& text)
{
    if (m_context.LogError)
        m_context.LogError("Job ID " + id + "\r\n" + "Additional info: " + text);
    SendText(WriteEnvelope(id, "error", "data", TJson(text)));
}

void TSubscriberManager::EndSubscription(const std::string& id, TIdAfterEnd after)
{
    // Sent before the map is touched: until the entry is erased the id cannot start a new request,
    // so a successor's replies cannot overtake this end message. It goes out even when no handler
    // is registered.
    SendText(WriteEnvelope(id, "message", "last", TJson(true)));

    bool queued = false;
    {
        std::lock_guard lock(m_mapMutex);
        if (after == TIdAfterEnd::Taken)
            m_usedIds.Insert(id);
        // Nothing to move yet: Dispatch still owns the handler, and on seeing the flag it destroys
        // it and marks the id used, whatever `after` says.
        if (m_creating && id == m_creatingId) {
            m_creatingFinished = true;
            return;
        }
        const auto found = m_subscribers.find(id);
        if (found == m_subscribers.end())
            return;
        // Ownership moves out before the erase, which would otherwise destroy the handler here,
        // under the lock and perhaps within its own call.
        m_finished.push_back(std::move(found->second));
        m_subscribers.erase(found);
        // The test below compares the thread first, so m_dispatchDepth, which no lock guards, is
        // read on the main thread only.
        queued = true;
    }
    // The caller is usually the handler itself, still inside one of its own operations: it is
    // freed once the current dispatch is over, or by the next hand-over of this connection.
    if (queued && !(std::this_thread::get_id() == m_mainThread && m_dispatchDepth > 0))
        m_connection.RunOnMainThreadLater([this] { FreeFinishedHandlers(); });
}

void TSubscriberManager::FreeFinishedHandlers()
{
    std::vector<std::unique_ptr<TSubscriber>> finished;
    {
        std::lock_guard lock(m_mapMutex);
        // Swapped out so that the destructors run unlocked: one that sends its end message through
        // EndSubscription takes m_mapMutex, which is not recursive.
        finished.swap(m_finished);
    }
    finished.clear();
}

std::size_t TSubscriberManager::LiveHandlerCount() const
{
    std::lock_guard lock(m_mapMutex);
    return m_subscribers.size();
}

bool TSubscriberManager::IdTooLong(const std::string& id) const
{
    // Counts bytes, not characters, so an id with non-ASCII letters reaches the limit sooner.
    return id.size() > m_context.Limits.MaxRequestIdLength;
}

void TSubscriberManager::RequestSessionCertificate(TSessionCertificateIssuer::TReady ready,
                                                   TSessionCertificateIssuer::TFailed failed)
{
    m_sessionCertificates.Request(std::move(ready), std::move(failed));
}

TCertificate TSubscriberManager::SessionCertificate() const
{
    return m_sessionCertificates.Certificate();
}

std::string TSubscriberManager::DecryptFilePassword(const std::string& encrypted)
{
    try {
        const TCertificate certificate = m_sessionCertificates.Certificate();
        if (certificate.Empty() || !certificate.HasPrivateKey())
            throw EDecryption("ECmsError", "No session certificate was requested on this connection");
        // Both steps report failure as EDecryption, so bad Base64 and an undecryptable message end
        // in the same reply, told apart by the kind.
        return DecryptEnvelope(DecodeBase64(encrypted), certificate);
    } catch (const EDecryption& error) {
        // No request id is passed in, hence NO_ID. The caller gets empty text, which an encrypted
        // empty password would also give.
        SendError(kNoId, std::string(kDecryptFailed) + "\r\n" + error.Kind() + ": " + error.what());
    }
    return {};
}

} // namespace vlpt
