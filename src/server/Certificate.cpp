// TCertificate: shared ownership of OpenSSL certificate and key objects, PEM export.
#include "server/Certificate.h"

#include "shell/Owned.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace vlpt {

namespace {

using TBio = TOwned<BIO, BIO_free>;

// Copies the bytes out, because the pointer from BIO_get_mem_data refers to memory that the BIO
// frees with itself.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

} // namespace

void TCertificate::TX509Free::operator()(X509* certificate) const
{
    X509_free(certificate);
}

void TCertificate::TKeyFree::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

TCertificate::TCertificate(X509* certificate, EVP_PKEY* privateKey)
    : m_certificate(certificate), m_privateKey(privateKey)
{
}

TCertificate::TCertificate(const TCertificate& other)
{
    *this = other;
}

TCertificate& TCertificate::operator=(const TCertificate& other)
{
    if (this == &other)
        return *this;
    // Take the new references first so a failure leaves this object as it was.
    X509* certificate = other.m_certificate.get();
    EVP_PKEY* key = other.m_privateKey.get();
    if (certificate && X509_up_ref(certificate) != 1)
        throw std::runtime_error("X509_up_ref failed");
    if (key && EVP_PKEY_up_ref(key) != 1) {
        // Gives back the certificate reference taken just above, which nothing owns yet. X509_free
        // accepts null, so a key without a certificate is fine here.
        X509_free(certificate);
        throw std::runtime_error("EVP_PKEY_up_ref failed");
    }
    // The old objects are released only now. If both sides already share an object, the extra
    // reference taken above keeps it alive through the reset.
    m_certificate.reset(certificate);
    m_privateKey.reset(key);
    return *this;
}

TCertificate::~TCertificate() = default;

std::string TCertificate::CertificatePem() const
{
    if (!m_certificate)
        return {};
    TBio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), m_certificate.get()) != 1)
        throw std::runtime_error("PEM_write_bio_X509 failed");
    return BioText(bio.get());
}

std::string TCertificate::PrivateKeyPem() const
{
    if (!m_privateKey)
        return {};
    TBio bio(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments leave the key unencrypted in the PEM, so whoever
    // receives the text holds the usable key.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_privateKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("PEM_write_bio_PrivateKey failed");
    return BioText(bio.get());
}

} // namespace vlpt
