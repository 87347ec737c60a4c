// The one-shot utility requests: about, update, ping, fonts, serial ports, scanners, session certificate.
#pragma once

#include "messaging/Subscriber.h"

#include <string>

namespace vlpt {

class TCertificate;
class THandlerTable;

// Answers inside its constructor and finishes there (so it is never registered), except a
// "session_certificate" request made before the connection's certificate exists: that one is
// registered and answered from the issuing worker thread once the certificate is made. Either
// way its id stays taken. Constructor: main thread.
class TMiscHandler final : public TSubscriber {
public:
    // `data` is not read by any of these operations. Throws when the answer cannot be built
    // (the dispatcher turns that into an error reply).
    TMiscHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data);

    // Ends the request and keeps its id taken. Any thread.
    void Finish() override;

    // The reply's "data" for `kind`, any but SessionCertificate.
    static TJson Answer(TSubscriberManager& dispatcher, TOperation kind);
    // The reply's "data" for a session certificate: its PEM and its public key.
    static TJson SessionCertificateAnswer(const TCertificate& certificate);

    // The certificate's RSA public key as PKCS#1 PEM: header, "\r\n", base64 in lines of 64
    // characters joined with "\r\n", "\r\n", footer, no final line break. Throws std::runtime_error
    // when the key is not RSA.
    static std::string PublicKeyPem(const TCertificate& certificate);
};

// Registers TMiscHandler for its seven operations.
void RegisterMiscHandlers(THandlerTable& table);

} // namespace vlpt
