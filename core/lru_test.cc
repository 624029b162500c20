/*
 * Drives the cache through its public calls with payloads of a key and a value, and reads the
 * cache's fields and lists directly to see what changed. The parameterised tests run once with
 * list search and once with a hash index, and expect the same results from both. The others cover
 * null caches, creation limits, a hash callback that goes out of range, a drop limited to one
 * bucket, and the two caches of a volume.
 */
#include "core/lru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/volume.h"

namespace oak {
namespace {

// An item of the tests: entry header, then a 4-byte key and 4 bytes of value.
struct Item {
  // Has to come first: the tests pass &item.e to the cache, and as_item casts back from that
  // address.
  LruEntry e;
  u32 key;
  u32 value;
};

Item make(u32 key, u32 value = 0, void* var = nullptr, size_t var_size = 0) {
  // Value-initialisation leaves next and prev null. The var pointer is only borrowed, so it must
  // stay valid until the put has copied it.
  Item it{};
  it.key = key;
  it.value = value;
  it.e.var_data = var;
  it.e.var_size = var_size;
  return it;
}

const Item* as_item(const LruEntry* e) {
  return reinterpret_cast<const Item*>(e);
}

int by_key(const LruEntry* entry, const LruEntry* key) {
  // The inequality yields 0 for equal keys, which the cache takes as a match.
  return as_item(entry)->key != as_item(key)->key;
}

// Matches every key with the same parity.
int by_parity(const LruEntry* entry, const LruEntry* key) {
  return (as_item(entry)->key & 1) != (as_item(key)->key & 1);
}

// Holds addresses for counting and comparing. Destroying a cache also appends its remaining
// entries, so SetUp clears the vector before each parameterised test.
std::vector<LruEntry*> g_freed;
void record_free(LruEntry* e) { g_freed.push_back(e); }

// Keys 1 and 5 share bucket 1, while 3 and 7 fall in bucket 3.
int hash4(const LruEntry* e) { return static_cast<int>(as_item(e)->key % 4); }
// Key 99 answers 7, beyond the 4 buckets of the test that uses this callback.
int hash_bad(const LruEntry* e) { return as_item(e)->key == 99 ? 7 : 0; }

// Lists the keys from most recent to oldest, checking the back links and the oldest pointer on the
// way; for an empty list oldest must be null.
std::vector<u32> used_keys(const LruCache* c) {
  std::vector<u32> keys;
  const LruEntry* prev = nullptr;
  for (const LruEntry* e = c->most_recent; e; e = e->next) {
    EXPECT_EQ(e->prev, prev);
    keys.push_back(as_item(e)->key);
    prev = e;
  }
  EXPECT_EQ(c->oldest, prev);
  return keys;
}

class LruTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_freed.clear();
    // The parameter sets callback and bucket count together, since a cache hashes only when given
    // both.
    bool hashed = GetParam();
    cache_ = util_lru_new("test", record_free, hashed ? hash4 : nullptr,
                          sizeof(Item), 16, hashed ? 4 : 0);
    ASSERT_NE(cache_, nullptr);
  }
  // Also runs when the assertion in SetUp has failed, which is fine because destroying a null
  // cache does nothing.
  void TearDown() override { util_lru_destroy(cache_); }
  LruCache* cache_ = nullptr;
};

TEST_P(LruTest, NewCacheIsEmpty) {
  EXPECT_STREQ(cache_->name, "test");
  EXPECT_EQ(cache_->most_recent, nullptr);
  EXPECT_EQ(cache_->oldest, nullptr);
  EXPECT_EQ(cache_->payload_bytes, sizeof(Item) - sizeof(LruEntry));
  EXPECT_EQ(cache_->reads + cache_->writes + cache_->hits, 0u);
  int free_count = 0;
  for (LruEntry* e = cache_->free_entries; e; e = e->next) {
    EXPECT_EQ(e->var_data, nullptr);
    ++free_count;
  }
  EXPECT_EQ(free_count, 16);
  Item k = make(1);
  EXPECT_EQ(util_lru_find(cache_, &k.e, by_key), nullptr);
  // A miss counts as a read but not as a hit.
  EXPECT_EQ(cache_->reads, 1u);
  EXPECT_EQ(cache_->hits, 0u);
}

TEST_P(LruTest, SeventeenthItemEvictsTheOldestUnlessFound) {
  // Sixteen stores fill the cache and leave key 1 the oldest.
  for (u32 k = 1; k <= 16; ++k) {
    Item it = make(k, k * 10);
    ASSERT_NE(util_lru_put(cache_, &it.e, by_key), nullptr);
  }
  Item seventeen = make(17);
  ASSERT_NE(util_lru_put(cache_, &seventeen.e, by_key), nullptr);
  Item one = make(1);
  EXPECT_EQ(util_lru_find(cache_, &one.e, by_key), nullptr);
  ASSERT_EQ(g_freed.size(), 1u);  // dofree ran on the evicted entry

  // Finding 2 makes it recent; the next eviction takes 3.
  Item two = make(2);
  LruEntry* e = util_lru_find(cache_, &two.e, by_key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(as_item(e)->value, 20u);
  EXPECT_EQ(cache_->most_recent, e);
  Item eighteen = make(18);
  // The list now runs 2, 17, 16 and so on down to 3, which puts key 3 at the tail.
  util_lru_put(cache_, &eighteen.e, by_key);
  Item three = make(3);
  EXPECT_EQ(util_lru_find(cache_, &three.e, by_key), nullptr);
  EXPECT_NE(util_lru_find(cache_, &two.e, by_key), nullptr);
  EXPECT_EQ(used_keys(cache_).size(), 16u);
}

TEST_P(LruTest, StoringAMatchReturnsTheCachedEntryUnchanged) {
  Item a = make(5, 50);
  Item b = make(6, 60);
  LruEntry* ea = util_lru_put(cache_, &a.e, by_key);
  util_lru_put(cache_, &b.e, by_key);
  Item again = make(5, 999);
  // Key 5 matches, so the value 999 is discarded and the first entry comes back.
  EXPECT_EQ(util_lru_put(cache_, &again.e, by_key), ea);
  EXPECT_EQ(as_item(ea)->value, 50u);
  EXPECT_EQ(used_keys(cache_), (std::vector<u32>{6, 5}));  // not moved
  // The store that only found a match is counted too.
  EXPECT_EQ(cache_->writes, 3u);
}

TEST_P(LruTest, FindCountsAndReorders) {
  for (u32 k = 1; k <= 3; ++k) {
    Item it = make(k);
    util_lru_put(cache_, &it.e, by_key);
  }
  EXPECT_EQ(used_keys(cache_), (std::vector<u32>{3, 2, 1}));
  Item k3 = make(3), k1 = make(1), k9 = make(9);
  EXPECT_NE(util_lru_find(cache_, &k3.e, by_key), nullptr);  // already first
  EXPECT_EQ(used_keys(cache_), (std::vector<u32>{3, 2, 1}));
  EXPECT_NE(util_lru_find(cache_, &k1.e, by_key), nullptr);  // the oldest
  EXPECT_EQ(used_keys(cache_), (std::vector<u32>{1, 3, 2}));
  EXPECT_EQ(util_lru_find(cache_, &k9.e, by_key), nullptr);
  // Three lookups were made, and the one for key 9 missed.
  EXPECT_EQ(cache_->reads, 3u);
  EXPECT_EQ(cache_->hits, 2u);
}

TEST_P(LruTest, DropMatchingCallsDofreeOnlyWhenAsked) {
  for (u32 k = 1; k <= 6; ++k) {
    Item it = make(k);
    util_lru_put(cache_, &it.e, by_key);
  }
  Item odd = make(1);
  // Walking the whole list finds every odd key even with a hash in force.
  EXPECT_EQ(util_lru_drop_matching(cache_, &odd.e, by_parity,
                                   LRU_CALL_DOFREE | LRU_WALK_ALL),
            3);
  EXPECT_EQ(g_freed.size(), 3u);
  EXPECT_EQ(used_keys(cache_), (std::vector<u32>{6, 4, 2}));
  Item four = make(4);
  // Key 4 goes without LRU_CALL_DOFREE, so g_freed stays at 3.
  EXPECT_EQ(util_lru_drop_matching(cache_, &four.e, by_key, 0), 1);
  EXPECT_EQ(g_freed.size(), 3u);
  EXPECT_EQ(used_keys(cache_), (std::vector<u32>{6, 2}));
  EXPECT_EQ(util_lru_find(cache_, &four.e, by_key), nullptr);
  // The freed entries are reused.
  for (u32 k = 10; k < 24; ++k) {
    Item it = make(k);
    ASSERT_NE(util_lru_put(cache_, &it.e, by_key), nullptr);
  }
  // Two entries were left, and the 14 keys from 10 to 23 fill the cache exactly.
  EXPECT_EQ(used_keys(cache_).size(), 16u);
  EXPECT_EQ(g_freed.size(), 3u);  // no eviction was needed
}

TEST_P(LruTest, DropEntryRemovesOne) {
  Item a = make(1), b = make(2);
  LruEntry* ea = util_lru_put(cache_, &a.e, by_key);
  util_lru_put(cache_, &b.e, by_key);
  EXPECT_EQ(util_lru_drop_entry(cache_, ea, LRU_CALL_DOFREE), 1);
  EXPECT_EQ(g_freed, std::vector<LruEntry*>{ea});
  EXPECT_EQ(used_keys(cache_), std::vector<u32>{2});
  EXPECT_EQ(util_lru_find(cache_, &a.e, by_key), nullptr);
}

TEST_P(LruTest, VariablePartsAreCopiedResizedAndReleased) {
  char text[] = "variable part";
  Item a = make(1, 0, text, sizeof text);
  LruEntry* e = util_lru_put(cache_, &a.e, by_key);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->var_data, nullptr);
  // The part must be a copy in memory the entry owns, not the caller's array.
  EXPECT_NE(e->var_data, static_cast<void*>(text));
  EXPECT_EQ(e->var_size, sizeof text);
  EXPECT_STREQ(static_cast<char*>(e->var_data), "variable part");
  // Fill up so that the next store evicts key 1 and reuses its part.
  for (u32 k = 2; k <= 16; ++k) {
    Item it = make(k);
    util_lru_put(cache_, &it.e, by_key);
  }
  char longer[64];
  std::memset(longer, 'z', sizeof longer);
  Item b = make(17, 0, longer, sizeof longer);
  // The evicted entry's 14-byte part, terminating zero included, is resized to 64 bytes for the
  // new one.
  LruEntry* eb = util_lru_put(cache_, &b.e, by_key);
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(eb->var_size, sizeof longer);
  EXPECT_EQ(std::memcmp(eb->var_data, longer, sizeof longer), 0);
  // The next eviction (key 2, no part) by an item without one leaves none.
  Item c = make(18);
  LruEntry* ec = util_lru_put(cache_, &c.e, by_key);
  EXPECT_EQ(ec->var_data, nullptr);
  // Dropping frees the part (checked by the sanitizer build).
  EXPECT_EQ(util_lru_drop_entry(cache_, eb, 0), 1);
  // eb still points into the cache's block, where the drop only moved it to the free list, so its
  // fields can be read until the cache is destroyed.
  EXPECT_EQ(eb->var_data, nullptr);
  EXPECT_EQ(eb->var_size, 0u);
}

// Bool() supplies false and true, so each LruTest case runs without and with the hash.
INSTANTIATE_TEST_SUITE_P(PlainAndHashed, LruTest, ::testing::Bool());

TEST(LruCache, NullCacheIsAccepted) {
  Item k = make(1);
  EXPECT_EQ(util_lru_find(nullptr, &k.e, by_key), nullptr);
  EXPECT_EQ(util_lru_put(nullptr, &k.e, by_key), nullptr);
  EXPECT_EQ(util_lru_drop_matching(nullptr, &k.e, by_key, 0), 0);
  EXPECT_EQ(util_lru_drop_entry(nullptr, &k.e, 0), 0);
  util_lru_destroy(nullptr);
}

TEST(LruCache, HashNeedsBothCallbackAndSize) {
  // Here a has a callback but no buckets, and b has buckets but no callback; neither may end up
  // hashing.
  LruCache* a = util_lru_new("a", nullptr, hash4, sizeof(Item), 4, 0);
  LruCache* b = util_lru_new("b", nullptr, nullptr, sizeof(Item), 4, 8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash, nullptr);
  EXPECT_EQ(b->hash, nullptr);
  EXPECT_EQ(b->hash_size, 0u);
  util_lru_destroy(a);
  util_lru_destroy(b);
  // Cleared first so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(util_lru_new("c", nullptr, nullptr, sizeof(LruEntry) - 1, 4, 0),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  LruCache* one = util_lru_new("d", nullptr, nullptr, sizeof(Item), 0, 0);
  ASSERT_NE(one, nullptr);  // a count of 0 is taken as 1
  Item x = make(1), y = make(2);
  util_lru_put(one, &x.e, by_key);
  // With a single entry, storing key 2 evicts key 1.
  util_lru_put(one, &y.e, by_key);
  EXPECT_EQ(used_keys(one), std::vector<u32>{2});
  util_lru_destroy(one);
}

TEST(LruCache, OutOfRangeBucketSwitchesHashingOffForGood) {
  LruCache* c = util_lru_new("h", nullptr, hash_bad, sizeof(Item), 4, 4);
  ASSERT_NE(c, nullptr);
  Item a = make(1), bad = make(99), b = make(2);
  util_lru_put(c, &a.e, by_key);
  EXPECT_NE(c->hash, nullptr);
  // The search inside the put already hashes key 99 and gets 7, so hashing is off before the entry
  // is stored and it gets no bucket link.
  util_lru_put(c, &bad.e, by_key);
  EXPECT_EQ(c->hash, nullptr);
  util_lru_put(c, &b.e, by_key);
  // Every entry is still found through the list.
  EXPECT_NE(util_lru_find(c, &a.e, by_key), nullptr);
  EXPECT_NE(util_lru_find(c, &bad.e, by_key), nullptr);
  EXPECT_NE(util_lru_find(c, &b.e, by_key), nullptr);
  // With the callback gone the drop walks the used list, though the flags do not ask for it.
  EXPECT_EQ(util_lru_drop_matching(c, &a.e, by_key, 0), 1);
  EXPECT_EQ(used_keys(c).size(), 2u);
  util_lru_destroy(c);
}

TEST(LruCache, HashedDropWalksOnlyTheKeysBucket) {
  LruCache* c = util_lru_new("h", nullptr, hash4, sizeof(Item), 8, 4);
  ASSERT_NE(c, nullptr);
  // Keys 0 to 7 fill all 8 entries without an eviction, two to a bucket.
  for (u32 k = 0; k < 8; ++k) {
    Item it = make(k);
    util_lru_put(c, &it.e, by_key);
  }
  // By parity, key 1's bucket holds 1 and 5; 3 and 7 lie in another bucket.
  Item odd = make(1);
  EXPECT_EQ(util_lru_drop_matching(c, &odd.e, by_parity, 0), 2);
  EXPECT_EQ(used_keys(c), (std::vector<u32>{7, 6, 4, 3, 2, 0}));
  EXPECT_NE(c->hash, nullptr);
  util_lru_destroy(c);
}

TEST(LruCache, VolumeCaches) {
  Volume* vol = vol_new();
  ASSERT_NE(vol, nullptr);
  vol_make_caches(vol);
  ASSERT_NE(vol->securid_cache, nullptr);
  ASSERT_NE(vol->legacy_cache, nullptr);
  EXPECT_STREQ(vol->securid_cache->name, "securid");
  EXPECT_STREQ(vol->legacy_cache->name, "legacy");
  EXPECT_EQ(vol->securid_cache->payload_bytes, 16u);
  EXPECT_EQ(vol->legacy_cache->payload_bytes, 32u);
  EXPECT_EQ(vol->securid_cache->hash, nullptr);
  EXPECT_EQ(vol->legacy_cache->dofree, nullptr);
  int n = 0;
  // Nothing has been stored yet, so the length of the free list is the capacity.
  for (LruEntry* e = vol->legacy_cache->free_entries; e; e = e->next) ++n;
  EXPECT_EQ(n, 8);
  // The caches are separate allocations, so they are dropped while the volume still holds their
  // pointers.
  vol_drop_caches(vol);
  EXPECT_EQ(vol->securid_cache, nullptr);
  EXPECT_EQ(vol->legacy_cache, nullptr);
  free(vol);
}

}  // namespace
}  // namespace oak
