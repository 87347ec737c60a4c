// TCertificate and TCertificateStore: shared ownership, copies and PEM export.
#include "server/Certificate.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vlpt {
namespace {

// A small self-signed certificate made directly with OpenSSL, independent of the authority code.
TCertificate MakeSelfSigned(const char* commonName)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    return TCertificate(certificate, key);
}

TEST(Certificate, EmptyHasNothingAndExportsNothing)
{
    TCertificate empty;
    EXPECT_TRUE(empty.Empty());
    EXPECT_FALSE(empty.HasPrivateKey());
    EXPECT_EQ(empty.CertificatePem(), "");
    EXPECT_EQ(empty.PrivateKeyPem(), "");
    TCertificate copy(empty);
    EXPECT_TRUE(copy.Empty());
}

TEST(Certificate, CopiesShareTheObjectsAndOutliveTheOriginal)
{
    TCertificate copy;
    X509* raw = nullptr;
    {
        TCertificate original = MakeSelfSigned("share");
        raw = original.Certificate();
        copy = original;
        EXPECT_EQ(copy.Certificate(), original.Certificate());
        EXPECT_EQ(copy.PrivateKey(), original.PrivateKey());
        copy = copy; // self-assignment keeps the objects
    }
    ASSERT_FALSE(copy.Empty());
    EXPECT_EQ(copy.Certificate(), raw);
    EXPECT_TRUE(copy.HasPrivateKey());
    EXPECT_EQ(X509_check_private_key(copy.Certificate(), copy.PrivateKey()), 1);
}

TEST(Certificate, PemRoundTripsThroughOpenSsl)
{
    const TCertificate certificate = MakeSelfSigned("pem");
    const std::string pem = certificate.CertificatePem();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.back(), '\n');
    EXPECT_EQ(pem.find('\r'), std::string::npos);

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* read = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(X509_cmp(read, certificate.Certificate()), 0);
    X509_free(read);

    const std::string keyPem = certificate.PrivateKeyPem();
    EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, certificate.PrivateKey()), 1);
    EVP_PKEY_free(key);
}

TEST(CertificateStore, KeepsOrderAndRemovesByIndex)
{
    TCertificateStore store;
    store.Add(MakeSelfSigned("a"));
    store.Add(MakeSelfSigned("b"));
    store.Add(MakeSelfSigned("c"));
    ASSERT_EQ(store.Count(), 3u);
    const X509* c = store.Entry(2).Certificate();
    store.Remove(1);
    ASSERT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.Entry(1).Certificate(), c);
    EXPECT_THROW(store.Entry(2), std::out_of_range);
}

} // namespace
} // namespace vlpt
