// The request ids a connection has used up, kept as digests: a few bytes per id, however long.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace vlpt {

// Each id is kept as 16 bytes of HMAC-SHA-256 under a key of this set's own, drawn at creation
// and never shown: two ids share a digest only by a chance of about 2^-128 per pair, which a
// page cannot steer because it cannot compute digests. Not thread-safe: the owner guards it.
class TRequestIdSet {
public:
    using TDigest = std::array<unsigned char, 16>;

    // Throws std::runtime_error when no random key can be drawn or HMAC is missing.
    TRequestIdSet();
    ~TRequestIdSet();
    TRequestIdSet(const TRequestIdSet&) = delete;
    TRequestIdSet& operator=(const TRequestIdSet&) = delete;

    bool Contains(std::string_view id) const;
    void Insert(std::string_view id);
    std::size_t Size() const { return m_digests.size(); }

    // The digest `id` is kept as.
    TDigest Digest(std::string_view id) const;

private:
    struct TMacFree {
        void operator()(EVP_MAC_CTX* context) const;
    };
    // The digests are uniformly random already: their first bytes are the hash.
    struct THash {
        std::size_t operator()(const TDigest& digest) const noexcept
        {
            std::size_t value = 0;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };

    // Keyed once; each digest restarts it with the same key.
    std::unique_ptr<EVP_MAC_CTX, TMacFree> m_mac;
    std::unordered_set<TDigest, THash> m_digests;
};

} // namespace vlpt
