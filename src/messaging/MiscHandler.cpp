// The utility requests.
#include "messaging/MiscHandler.h"

#include "messaging/FontList.h"
#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "server/Certificate.h"
#include "shell/Owned.h"
#include "shell/Version.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace vlpt {

namespace {

// Every entry except SessionCertificate needs a case of its own in Answer; without one its request
// ends in the logic_error there.
constexpr TOperation kOperations[] = {
    TOperation::About,       TOperation::Update,       TOperation::Ping,
    TOperation::FontsList,   TOperation::SerialPortsList, TOperation::ScannerList,
    TOperation::SessionCertificate,
};

TJson StringArray(const std::vector<std::string>& names)
{
    // Made an array up front: a default TJson is null, so an empty list would otherwise reach the
    // page as null instead of [].
    TJson array = TJson::array();
    for (const std::string& name : names)
        array.push_back(name);
    return array;
}

// OPENSSL_free is a macro: TOwned needs a function.
void FreeOpenSslBytes(unsigned char* bytes)
{
    OPENSSL_free(bytes);
}

} // namespace

TMiscHandler::TMiscHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson&)
    : TSubscriber(dispatcher, kind, id)
{
    if (kind != TOperation::SessionCertificate) {
        SendMessage(Answer(dispatcher, kind), TMessageEnd::Last);
        return;
    }
    // Making the key takes long: other pages are served meanwhile. An existing certificate is
    // answered at once, here.
    dispatcher.RequestSessionCertificate(
        [this](const TCertificate& certificate) {
            // Only building the answer is guarded, because PublicKeyPem throws for a key that is
            // not RSA. The page then gets the error text, and the return keeps a second reply from
            // following it.
            TJson answer;
            try {
                answer = SessionCertificateAnswer(certificate);
            } catch (const std::exception& error) {
                ReportError(error.what(), TReportMode::Page);
                // Must stay the last use of this handler, which may be freed during the call.
                Finish();
                return;
            }
            SendMessage(std::move(answer), TMessageEnd::Last);
        },
        [this](const std::string& text) {
            ReportError(text, TReportMode::Page);
            Finish();
        });
}

void TMiscHandler::Finish()
{
    // Copied first: the dispatcher may free this handler before EndSubscription returns.
    TSubscriberManager& dispatcher = Dispatcher();
    const std::string id = Id();
    dispatcher.EndSubscription(id, TIdAfterEnd::Taken);
}

TJson TMiscHandler::Answer(TSubscriberManager& dispatcher, TOperation kind)
{
    switch (kind) {
    case TOperation::About:
        // nlohmann reads a brace list of pairs that each start with a string as an object, so this
        // is {"result": version} and not a nested array.
        return TJson{{"result", ProgramVersion()}};
    case TOperation::Update:
        return TJson{{"result", "Not implemented yet"}};
    case TOperation::Ping:
        return TJson{{"pong", nullptr}};
    case TOperation::FontsList:
        return TJson{{"result", StringArray(InstalledFontNames())}};
    case TOperation::SerialPortsList:
    {
        // The callback may be unset; the page then gets {"result": []} rather than an error.
        const auto& names = dispatcher.Context().SerialPortNames;
        return TJson{{"result", StringArray(names ? names() : std::vector<std::string>{})}};
    }
    case TOperation::ScannerList: {
        const auto& names = dispatcher.Context().ScannerNames;
        return TJson{{"result", StringArray(names ? names() : std::vector<std::string>{})}};
    }
    default:
        // SessionCertificate lands here too: its reply needs a certificate, which this method does
        // not have.
        throw std::logic_error("Not a utility request");
    }
}

TJson TMiscHandler::SessionCertificateAnswer(const TCertificate& certificate)
{
    return TJson{{"result", TJson{{"certificate", certificate.CertificatePem()}, {"public_key", PublicKeyPem(certificate)}}}};
}

std::string TMiscHandler::PublicKeyPem(const TCertificate& certificate)
{
    // The get0 call lends the key, which stays owned by the certificate and must not be freed
    // here. A missing certificate leaves the key null and fails like a key of the wrong type.
    EVP_PKEY* key = certificate.Certificate() ? X509_get0_pubkey(certificate.Certificate()) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw std::runtime_error("The session certificate has no RSA public key");
    // For an RSA key this is the PKCS#1 RSAPublicKey structure.
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself and the caller has to free it;
    // derOwner does so on every way out, exceptions included.
    const int derLength = i2d_PublicKey(key, &der);
    if (derLength <= 0)
        throw std::runtime_error("The public key cannot be encoded");
    const TOwned<unsigned char, FreeOpenSslBytes> derOwner(der);

    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL, hence the extra one. For 270 bytes that is 361, cut back to 360 by the resize.
    std::string base64(static_cast<std::size_t>(4 * ((derLength + 2) / 3)) + 1, '\0');
    const int base64Length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, derLength);
    base64.resize(static_cast<std::size_t>(base64Length));

    std::string pem = "-----BEGIN RSA PUBLIC KEY-----\r\n";
    // The break goes before each line but the first, so a length that is a multiple of 64 leaves
    // no blank line. 360 characters give five full lines and one of 40, where append stops at the
    // end of the string.
    for (std::size_t start = 0; start < base64.size(); start += 64) {
        if (start > 0)
            pem += "\r\n";
        pem.append(base64, start, 64);
    }
    pem += "\r\n-----END RSA PUBLIC KEY-----";
    return pem;
}

void RegisterMiscHandlers(THandlerTable& table)
{
    for (TOperation operation : kOperations) {
        table.Register(operation, [](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                     const TJson& data) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TMiscHandler>(dispatcher, kind, id, data);
        });
    }
}

} // namespace vlpt
