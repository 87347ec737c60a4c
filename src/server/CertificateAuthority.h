// The three certificate profiles: the authority, the localhost server certificate and the session certificate.
#pragma once

#include "server/Certificate.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlpt {

struct TIdentity;

using TClockTime = std::chrono::system_clock::time_point;

// What an issuing operation reads besides its arguments. Unset members mean the process-wide
// identity and the current time; tests set them to fixed values.
struct TIssueContext {
    const TIdentity* Identity = nullptr;
    std::optional<TClockTime> Now;
    // Asked now and then while the key is made (on the issuing thread); true abandons the issuing,
    // which then throws ECertificateAuthority. Unset: never abandoned.
    std::function<bool()> Cancelled;
    // A server certificate's key made ahead (TServerKeyFile), used instead of a new one; the
    // caller keeps it. Null: a new key.
    EVP_PKEY* Key = nullptr;
};

// Failures of key generation, signing or encoding; carries OpenSSL's reason.
class ECertificateAuthority : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A new self-signed authority (RSA 4096, SHA-256) with its private key; its common name is
// "<product> CA Root - " + 8 random characters. Any thread. Throws ECertificateAuthority.
TCertificate CreateAuthority(const TIssueContext& context = {});

// A new "localhost" server certificate (RSA 2048) signed by `authority`, whose alternative names
// are localhost, 127.0.0.1, the host name's IPv4 addresses and the lines of `dataFolder`/"san"
// (created empty when missing). `authority` must carry its private key. Any thread.
// Throws ECertificateAuthority.
TCertificate IssueServerCertificate(const TCertificate& authority, const std::filesystem::path& dataFolder,
                                    const TIssueContext& context = {});

// A new session certificate (RSA 2048, valid one day) signed by `authority`. Any thread.
// Throws ECertificateAuthority.
TCertificate IssueSessionCertificate(const TCertificate& authority, const TIssueContext& context = {});

// One subject alternative name of the server certificate.
struct TAlternativeName {
    enum class TKind { Dns, Ip };
    TKind Kind = TKind::Dns;
    std::string Value;
    bool operator==(const TAlternativeName&) const = default;
};

// The server certificate's alternative names in their order, reading (and creating) "san".
std::vector<TAlternativeName> ServerAlternativeNames(const std::filesystem::path& dataFolder);

// The random part of an authority name: 8 characters from 0-9, A-Z and a-y.
std::string RandomAuthoritySuffix();

} // namespace vlpt
