// An X.509 certificate with its optional private key, and an ordered store of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace vlpt {

// Owns one certificate and, when present, its private key. Copies share the OpenSSL objects
// (reference-counted by OpenSSL), which are not modified after creation: safe to read from any thread.
class TCertificate {
public:
    TCertificate() = default;
    // Takes ownership of both (key may be null).
    TCertificate(X509* certificate, EVP_PKEY* privateKey);
    TCertificate(const TCertificate& other);
    TCertificate& operator=(const TCertificate& other);
    TCertificate(TCertificate&&) noexcept = default;
    TCertificate& operator=(TCertificate&&) noexcept = default;
    ~TCertificate();

    bool Empty() const { return !m_certificate; }
    bool HasPrivateKey() const { return static_cast<bool>(m_privateKey); }

    X509* Certificate() const { return m_certificate.get(); }
    EVP_PKEY* PrivateKey() const { return m_privateKey.get(); }

    // PEM ("-----BEGIN CERTIFICATE-----" ...), lines ended with "\n".
    std::string CertificatePem() const;
    // PKCS#8 PEM of the private key; empty when there is none.
    std::string PrivateKeyPem() const;

private:
    struct TX509Free {
        void operator()(X509* certificate) const;
    };
    struct TKeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<X509, TX509Free> m_certificate;
    std::unique_ptr<EVP_PKEY, TKeyFree> m_privateKey;
};

// An in-memory certificate store; entry 0 of a vault's store is the authority.
class TCertificateStore {
public:
    std::size_t Count() const { return m_entries.size(); }
    const TCertificate& Entry(std::size_t index) const { return m_entries.at(index); }
    void Add(TCertificate certificate) { m_entries.push_back(std::move(certificate)); }
    void Remove(std::size_t index) { m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index)); }

private:
    std::vector<TCertificate> m_entries;
};

} // namespace vlpt
