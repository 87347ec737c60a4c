// The request ids a connection has used up, kept as digests: a few bytes per id, however long.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
    std::size_t Size() const { return m_size; }

    // The digest `id` is kept as.
    TDigest Digest(std::string_view id) const;

private:
    struct TMacFree {
        void operator()(EVP_MAC_CTX* context) const;
    };
    // The slot where `digest` is or would go.
    std::size_t Slot(const TDigest& digest) const;
    void Grow();

    // Keyed once; each digest restarts it with the same key.
    std::unique_ptr<EVP_MAC_CTX, TMacFree> m_mac;
    // A request's id is looked up and then taken: its digest is made once.
    mutable std::string m_lastId;
    mutable TDigest m_lastDigest{};
    mutable bool m_hasLast = false;
    // Open addressing over the digests themselves, which are uniformly random already: their first
    // bytes are the hash, and a lookup reads one or two neighbouring slots instead of chasing a
    // node per entry (a page may have used a million ids). The all-zero digest marks a free slot.
    std::vector<TDigest> m_slots;
    std::size_t m_size = 0;
};

} // namespace vlpt
