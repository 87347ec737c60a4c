// The used request ids: what is taken stays taken, whatever the ids look like and however many.
#include "messaging/RequestIdSet.h"

#include <gtest/gtest.h>

#include <string>

namespace vlpt {
namespace {

// Inserts ids into a TRequestIdSet and asks for them again, for many short ids and for a few odd
// ones. Contains must turn true with the first Insert of an id, and Size counts different ids
// only. The last test compares the digests of two sets.
TEST(RequestIdSet, TakenIdsAreFoundAndOthersAreNotAsTheSetGrows)
{
    TRequestIdSet ids;
    EXPECT_FALSE(ids.Contains("1")) << "empty";
    constexpr int kCount = 200000;
    for (int k = 0; k < kCount; ++k) {
        const std::string id = std::to_string(k);
        ASSERT_FALSE(ids.Contains(id)) << id;
        ids.Insert(id);
        ids.Insert(id); // taken twice is taken once
        ASSERT_TRUE(ids.Contains(id)) << id;
    }
    EXPECT_EQ(ids.Size(), static_cast<std::size_t>(kCount));
    for (int k = 0; k < kCount; k += 997)
        EXPECT_TRUE(ids.Contains(std::to_string(k))) << k;
    // Ids are compared as text and not as numbers, so "01" and " 1" differ from the taken "1".
    for (const std::string other : {"-1", "200000", "01", " 1", "1 ", ""})
        EXPECT_FALSE(ids.Contains(other)) << other;
}

TEST(RequestIdSet, IdsOfAnyBytesAndLengthAreTheirOwn)
{
    TRequestIdSet ids;
    const std::string longId(5000, 'a');
    // The last two share their first 5000 bytes, so an id cut to a prefix would be mistaken for
    // the other.
    const std::string cases[] = {"", std::string("\0", 1), std::string("a\0b", 3), "\xff\xfe", longId, longId + "b"};
    for (const auto& id : cases) {
        EXPECT_FALSE(ids.Contains(id));
        ids.Insert(id);
    }
    for (const auto& id : cases)
        EXPECT_TRUE(ids.Contains(id));
    EXPECT_FALSE(ids.Contains(std::string(4999, 'a')));
    EXPECT_FALSE(ids.Contains(longId + "c"));
    EXPECT_EQ(ids.Size(), std::size(cases));
}

TEST(RequestIdSet, EachSetHasItsOwnKey)
{
    TRequestIdSet first;
    TRequestIdSet second;
    EXPECT_NE(first.Digest("same"), second.Digest("same"));
    EXPECT_EQ(first.Digest("same"), first.Digest(std::string("same")));
}

} // namespace
} // namespace vlpt
