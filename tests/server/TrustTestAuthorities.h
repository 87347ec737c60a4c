// Authorities with chosen names for the trust tests (EC keys: quick to make), and a test of "ours" by bytes.
#pragma once

#include "server/Certificate.h"
#include "shell/Identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vlpt::test {

using TNameEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string DerOf(const TCertificate& certificate)
{
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.Certificate(), &bytes);
    if (length <= 0)
        return {};
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The name this program gives its authorities, with `suffix` as the random part.
inline TNameEntries OwnAuthorityName(const std::string& suffix, const TIdentity& identity = Identity())
{
    return {{"C", identity.CompanyCountry}, {"O", identity.CompanyName}, {"CN", identity.ProductName + " CA Root - " + suffix}};
}

enum class TAuthorityKind { SelfSigned, NotAnAuthority };

// A certificate named `subject` (entries in order, as UTF-8), valid from yesterday for a year:
// self-signed unless `issuer` (with its key) signs it; an authority unless told otherwise.
inline TCertificate MakeTestCertificate(const TNameEntries& subject, TAuthorityKind kind = TAuthorityKind::SelfSigned,
                                        const TCertificate* issuer = nullptr)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    TCertificate result(certificate, key);
    if (!key || !certificate)
        throw std::runtime_error("cannot make a test certificate");
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer->Certificate()) : name);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 86400);
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->Certificate() : certificate, certificate, nullptr, nullptr, 0);
    const char* constraints = kind == TAuthorityKind::SelfSigned ? "critical,CA:TRUE" : "critical,CA:FALSE";
    if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, constraints)) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate, issuer ? issuer->PrivateKey() : key, EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign a test certificate");
    return result;
}

// "Ours" for the lower layers' tests: exactly the given certificates.
inline std::function<bool(const TCertificate&)> Among(const std::vector<const TCertificate*>& certificates)
{
    std::vector<std::string> ders;
    for (const TCertificate* certificate : certificates)
        ders.push_back(DerOf(*certificate));
    return [ders](const TCertificate& found) {
        return std::find(ders.begin(), ders.end(), DerOf(found)) != ders.end();
    };
}

} // namespace vlpt::test
