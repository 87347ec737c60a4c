// Used request ids as keyed digests.
#include "messaging/RequestIdSet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vlpt {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kFirstSlots = 64;
constexpr TRequestIdSet::TDigest kFree{};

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
    if (m_hasLast && id == m_lastId)
        return m_lastDigest;
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_init(m_mac.get(), nullptr, 0, nullptr) != 1
        || EVP_MAC_update(m_mac.get(), reinterpret_cast<const unsigned char*>(id.data()), id.size()) != 1
        || EVP_MAC_final(m_mac.get(), mac, &length, sizeof mac) != 1 || length < sizeof(TDigest))
        throw std::runtime_error("The request id cannot be digested");
    TDigest digest;
    std::memcpy(digest.data(), mac, digest.size());
    if (digest == kFree)
        digest[0] = 1; // the free slot's mark; a digest this unlikely may share a slot

    // Only ids of a usual length: a long one is not copied for the sake of a second lookup.
    if (id.size() <= 64) {
        m_lastId.assign(id);
        m_lastDigest = digest;
        m_hasLast = true;
    }
    return digest;
}

std::size_t TRequestIdSet::Slot(const TDigest& digest) const
{
    // Compared as two words: this is the hot loop of every request.
    const auto words = [](const TDigest& value) {
        std::array<std::uint64_t, 2> result;
        std::memcpy(result.data(), value.data(), sizeof result);
        return result;
    };
    const auto wanted = words(digest);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = wanted[0] & mask;; slot = (slot + 1) & mask) {
        const auto here = words(m_slots[slot]);
        if (here == wanted || (here[0] == 0 && here[1] == 0))
            return slot;
    }
}

void TRequestIdSet::Grow()
{
    std::vector<TDigest> old = std::move(m_slots);
    m_slots.assign(old.empty() ? kFirstSlots : 2 * old.size(), kFree);
    for (const TDigest& digest : old)
        if (digest != kFree)
            m_slots[Slot(digest)] = digest;
}

bool TRequestIdSet::Contains(std::string_view id) const
{
    return !m_slots.empty() && m_slots[Slot(Digest(id))] != kFree;
}

void TRequestIdSet::Insert(std::string_view id)
{
    // At most half full: a free slot is always near.
    if (2 * (m_size + 1) > m_slots.size())
        Grow();
    const TDigest digest = Digest(id);
    TDigest& slot = m_slots[Slot(digest)];
    if (slot == kFree) {
        slot = digest;
        ++m_size;
    }
}

} // namespace vlpt
