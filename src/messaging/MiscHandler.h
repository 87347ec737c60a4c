// The one-shot utility requests: about, update, ping, fonts, serial ports, scanners, session certificate.
#pragma once

#include "messaging/Subscriber.h"

#include <string>

namespace vlpt {

class TCertificate;
class THandlerTable;

// Answers inside its constructor and finishes there (so it is never registered). Main thread.
class TMiscHandler final : public TSubscriber {
public:
    // `data` is not read by any of these operations. Throws when the answer cannot be built
    // (the dispatcher turns that into an error reply).
    TMiscHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data);

    // The reply's "data" for `kind`.
    static TJson Answer(TSubscriberManager& dispatcher, TOperation kind);

    // The certificate's RSA public key as PKCS#1 PEM: header, "\r\n", base64 in lines of 64
    // characters joined with "\r\n", "\r\n", footer, no final line break. Throws std::runtime_error
    // when the key is not RSA.
    static std::string PublicKeyPem(const TCertificate& certificate);
};

// Registers TMiscHandler for its seven operations.
void RegisterMiscHandlers(THandlerTable& table);

} // namespace vlpt
