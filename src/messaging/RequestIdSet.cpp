// Used request ids as keyed digests.
#include "messaging/RequestIdSet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vlpt {

namespace {

constexpr std::size_t kKeySize = 32;

} // namespace

void TRequestIdSet::TMacFree::operator()(EVP_MAC_CTX* context) const
{
    EVP_MAC_CTX_free(context);
}

TRequestIdSet::TRequestIdSet()
{
    unsigned char key[kKeySize];
    if (RAND_bytes(key, static_cast<int>(sizeof key)) != 1)
        throw std::runtime_error("No random key for the request ids");
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m_mac.reset(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac); // the context keeps its own reference
    char digestName[] = "SHA256";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                     OSSL_PARAM_construct_end()};
    const bool keyed = m_mac && EVP_MAC_init(m_mac.get(), key, sizeof key, parameters) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed)
        throw std::runtime_error("HMAC-SHA-256 is not available for the request ids");
}

TRequestIdSet::~TRequestIdSet() = default;

TRequestIdSet::TDigest TRequestIdSet::Digest(std::string_view id) const
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_init(m_mac.get(), nullptr, 0, nullptr) != 1
        || EVP_MAC_update(m_mac.get(), reinterpret_cast<const unsigned char*>(id.data()), id.size()) != 1
        || EVP_MAC_final(m_mac.get(), mac, &length, sizeof mac) != 1 || length < sizeof(TDigest))
        throw std::runtime_error("The request id cannot be digested");
    TDigest digest;
    std::memcpy(digest.data(), mac, digest.size());
    return digest;
}

bool TRequestIdSet::Contains(std::string_view id) const
{
    return m_digests.count(Digest(id)) != 0;
}

void TRequestIdSet::Insert(std::string_view id)
{
    m_digests.insert(Digest(id));
}

} // namespace vlpt
