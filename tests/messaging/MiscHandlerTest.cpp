// Utility request helpers: the public key's PEM form.
#include "messaging/MiscHandler.h"
#include "server/Certificate.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>

#include <stdlib.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Makes self-signed certificates around fresh keys and checks the text PublicKeyPem returns for
// them. SelfSigned hands the new X509 and the key it was given to TCertificate and frees neither.
// The RSA test takes the PEM apart again: it strips header and footer, splits and joins the lines,
// decodes the Base64 and lets OpenSSL read the key back for comparison. The other test expects an
// exception for a key that is not RSA and for an empty certificate.
TCertificate SelfSigned(EVP_PKEY* key)
{
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    // The signature covers the fields set above, so signing has to come last.
    X509_sign(certificate, key, EVP_sha256());
    return TCertificate(certificate, key);
}

TEST(MiscHandler, PublicKeyIsPkcs1PemWithCrLfAnd64CharacterLines)
{
    // The sizes give last lines of different lengths: a 1024-bit key is 140 bytes of DER and 188
    // Base64 characters, which makes lines of 64, 64 and 60.
    for (unsigned bits : {1024u, 2048u, 3072u}) {
        SCOPED_TRACE(bits);
        const TCertificate certificate = SelfSigned(EVP_RSA_gen(bits));
        const std::string pem = TMiscHandler::PublicKeyPem(certificate);
        const std::string header = "-----BEGIN RSA PUBLIC KEY-----\r\n";
        const std::string footer = "\r\n-----END RSA PUBLIC KEY-----";
        ASSERT_EQ(pem.substr(0, header.size()), header);
        ASSERT_EQ(pem.substr(pem.size() - footer.size()), footer);
        const std::string body = pem.substr(header.size(), pem.size() - header.size() - footer.size());
        std::vector<std::string> lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = body.find("\r\n", start);
            lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 2;
        }
        for (std::size_t index = 0; index + 1 < lines.size(); ++index)
            EXPECT_EQ(lines[index].size(), 64u);
        // A line break just before the footer's own would leave an empty last line here.
        EXPECT_GE(lines.back().size(), 1u);
        EXPECT_LE(lines.back().size(), 64u);
        EXPECT_EQ(body.find('\n', 0) == std::string::npos, lines.size() == 1);

        // PKCS#1 RSAPublicKey: a SEQUENCE whose first element is the modulus INTEGER (the
        // SubjectPublicKeyInfo form would open with the algorithm's SEQUENCE instead).
        std::string base64;
        for (const std::string& line : lines)
            base64 += line;
        std::string der(base64.size(), '\0');
        int derLength = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                        reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
        // EVP_DecodeBlock counts padding as decoded bytes: 188 characters give 141, and the single
        // '=' brings that down to the real 140. Its -1 for bad input stays negative and fails the
        // next assertion.
        derLength -= static_cast<int>(std::count(base64.end() - 2, base64.end(), '='));
        ASSERT_GT(derLength, 4);
        EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
        // In DER a length byte with its high bit set holds in its low seven bits how many length
        // bytes follow. For the 1024-bit key it is 0x81, so one more follows and the INTEGER tag
        // is at index 3.
        const std::size_t lengthBytes = (static_cast<unsigned char>(der[1]) & 0x80) ? (der[1] & 0x7F) : 0;
        EXPECT_EQ(static_cast<unsigned char>(der[2 + lengthBytes]), 0x02);
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &bytes, derLength);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(key, X509_get0_pubkey(certificate.Certificate())), 1);
        EVP_PKEY_free(key);
    }
}

TEST(MiscHandler, PublicKeyOfANonRsaCertificateIsRefused)
{
    EXPECT_THROW(TMiscHandler::PublicKeyPem(SelfSigned(EVP_EC_gen("P-256"))), std::runtime_error);
    EXPECT_THROW(TMiscHandler::PublicKeyPem(TCertificate()), std::runtime_error);
}

} // namespace
} // namespace vlpt
