// A least-recently-used cache of fixed capacity with an optional hash index,
// and the volume's two instances ("securid", "legacy").
//
// One allocated block holds everything, sized at creation:
//
//   LruCache header
//   item_count entries of item_size bytes each (LruEntry header + payload)
//   item_count LruHashLink            } only when a hash size was given
//   hash_size bucket heads (pointers) }
//
// After creation the cache allocates only the optional variable parts of
// entries. Every operation accepts a null cache and then returns null or 0.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;

// Header of every entry; the fixed payload of LruCache.payload_bytes bytes
// follows it. A key given to a lookup is an LruEntry-shaped item whose
// payload (and variable part) the comparison reads.
struct LruEntry {
  LruEntry* next;    // next (older) entry of the used list, or next free one
  LruEntry* prev;    // previous (more recent) entry; null for the most recent
  void* var_data;    // optional owned variable part, null when none
  std::size_t var_size;  // its size in bytes, 0 when none
};

// The payload that follows an entry's header.
inline void* util_lru_payload(LruEntry* e) { return e + 1; }
inline const void* util_lru_payload(const LruEntry* e) { return e + 1; }

struct LruHashLink {
  LruHashLink* next;
  LruEntry* entry;
};

// 0 when `entry` matches `key`, non-zero otherwise.
using LruCompare = int (*)(const LruEntry* entry, const LruEntry* key);
// Called on an entry that is evicted, dropped (with LRU_CALL_DOFREE) or
// destroyed, before its variable part is released.
using LruDoFree = void (*)(LruEntry* entry);
// An entry's (or key's) bucket index, 0..hash_size-1. An index outside that
// range switches hashing off for the life of the cache.
using LruHash = int (*)(const LruEntry* entry);

struct LruCache {
  const char* name;          // label; the caller's constant, not copied
  LruEntry* most_recent;     // first entry of the used list
  LruEntry* oldest;          // last entry of the used list (evicted first)
  LruEntry* free_entries;    // chained through LruEntry.next
  LruHashLink* free_links;   // chained through LruHashLink.next
  LruHashLink** buckets;     // hash_size chains
  LruDoFree dofree;
  LruHash hash;              // null when hashing is absent or switched off
  u32 reads;                 // lookups made by util_lru_find
  u32 writes;                // stores made by util_lru_put
  u32 hits;                  // lookups that found an entry
  u32 payload_bytes;         // item size less the entry header
  u32 hash_size;             // buckets; 0 means no hashing
};

// Flags of the drop operations.
enum LruDropFlags : int {
  LRU_CALL_DOFREE = 0x1,  // call dofree on every entry removed
  LRU_WALK_ALL = 0x2,     // walk the whole used list even when hashing
};

// A new cache, or null (errno from the allocator, or EINVAL for an item size
// smaller than the entry header). `item_size` includes the entry header; an
// item count of 0 is taken as 1. Without both a hash callback and a hash
// size there is no hashing.
LruCache* util_lru_new(const char* name, LruDoFree dofree, LruHash hash,
                       std::size_t item_size, u32 item_count, u32 hash_size);
// The matching entry, now the most recent, or null.
LruEntry* util_lru_find(LruCache* cache, const LruEntry* key,
                        LruCompare compare);
// Stores a copy of `item` (payload and variable part) as the most recent
// entry and returns it; an existing matching entry is returned unchanged.
// Null when the variable part cannot be allocated (errno ENOMEM).
LruEntry* util_lru_put(LruCache* cache, const LruEntry* item,
                       LruCompare compare);
// Removes every entry matching `key`; returns their number.
int util_lru_drop_matching(LruCache* cache, const LruEntry* key,
                           LruCompare compare, int flags);
// Removes one entry of the used list; 1, or 0 for a null cache.
int util_lru_drop_entry(LruCache* cache, LruEntry* entry, int flags);
// Unlinks one used entry onto the free list (the hash link is the caller's).
void util_lru_release_entry(LruCache* cache, LruEntry* entry, int flags);
// Links an entry into its bucket.
void util_lru_hash_add(LruCache* cache, LruEntry* entry);
// Unlinks an entry from bucket `index`.
void util_lru_hash_del(LruCache* cache, LruEntry* entry, int index);
// Releases every entry's variable part and the block.
void util_lru_destroy(LruCache* cache);

// Payload sizes of the volume's caches (their items belong to the permission
// layer).
constexpr std::size_t kSecuridPayloadBytes = 16;
constexpr std::size_t kLegacyPayloadBytes = 32;
constexpr u32 kSecuridEntries = 16;
constexpr u32 kLegacyEntries = 8;

// Creates Volume.securid_cache and Volume.legacy_cache (no hash, no dofree);
// a failed creation leaves its field null.
void vol_make_caches(Volume* vol);
// Destroys both caches and clears the fields.
void vol_drop_caches(Volume* vol);

}  // namespace oak
