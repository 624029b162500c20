/*
 * Keeps a fixed number of entries in one allocated block and recycles the least recently used one
 * when none is free. An entry sits on the used list or the free list, both chained through its own
 * next field. While the hash callback is set, used entries are also linked into buckets; if that
 * index proves unusable the callback is cleared and lookups walk the used list. Removal takes out
 * the hash link before dofree runs or the payload is overwritten, because the bucket is computed
 * from the entry itself.
 */
#include "core/lru.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/volume.h"

namespace oak {

namespace {

// Entries are `stride` bytes apart, addressed by byte offset from the first.
LruEntry* entry_at(LruCache* c, std::size_t stride, u32 i) {
  char* first = reinterpret_cast<char*>(c + 1);
  return reinterpret_cast<LruEntry*>(first + stride * i);
}

// Bucket of `e`, or -1 when the hash callback answers out of range (which
// switches hashing off).
int bucket_of(LruCache* c, const LruEntry* e) {
  int idx = c->hash(e);
  if (idx < 0 || static_cast<u32>(idx) >= c->hash_size) {
    // Clearing the callback is the whole switch: buckets and links stay in the block, but the code
    // that would read them tests hash first.
    c->hash = nullptr;
    return -1;
  }
  return idx;
}

void unlink_used(LruCache* c, LruEntry* e) {
  // A missing neighbour means e is at that end of the list, so the end pointer moves instead; for
  // a sole entry both ends become null.
  if (e->prev)
    e->prev->next = e->next;
  else
    c->most_recent = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    c->oldest = e->prev;
  e->next = nullptr;
  e->prev = nullptr;
}

void link_front(LruCache* c, LruEntry* e) {
  e->prev = nullptr;
  e->next = c->most_recent;
  if (c->most_recent)
    c->most_recent->prev = e;
  else
    c->oldest = e;
  c->most_recent = e;
}

void push_free(LruCache* c, LruEntry* e) {
  e->prev = nullptr;
  e->next = c->free_entries;
  c->free_entries = e;
}

// Search without counting or moving.
LruEntry* search(LruCache* c, const LruEntry* key, LruCompare compare) {
  // A miss in the bucket is final, so items that compare equal must hash to the same bucket. If
  // bucket_of has just switched hashing off, the search falls through to the list.
  if (c->hash) {
    int idx = bucket_of(c, key);
    if (idx >= 0) {
      for (LruHashLink* l = c->buckets[idx]; l; l = l->next)
        if (compare(l->entry, key) == 0) return l->entry;
      return nullptr;
    }
  }
  for (LruEntry* e = c->most_recent; e; e = e->next)
    if (compare(e, key) == 0) return e;
  return nullptr;
}

// Takes `e` out of its bucket when hashing is in force.
void hash_remove(LruCache* c, LruEntry* e) {
  if (!c->hash) return;
  int idx = bucket_of(c, e);
  if (idx >= 0) util_lru_hash_del(c, e, idx);
}

}  // namespace

LruCache* util_lru_new(const char* name, LruDoFree dofree, LruHash hash,
                       std::size_t item_size, u32 item_count, u32 hash_size) {
  if (item_size < sizeof(LruEntry) ||
      item_size - sizeof(LruEntry) > 0xffffffffu) {
    errno = EINVAL;
    return nullptr;
  }
  if (item_count == 0) item_count = 1;
  // Entries start with pointers: keep every one aligned whatever the item
  // size the caller gave.
  std::size_t stride = (item_size + alignof(LruEntry) - 1) &
                       ~(alignof(LruEntry) - 1);
  if (!hash || hash_size == 0) {
    hash = nullptr;
    hash_size = 0;
  }
  std::size_t entries_bytes, links_bytes = 0, buckets_bytes = 0, total;
  bool overflow = __builtin_mul_overflow(stride, item_count, &entries_bytes);
  if (hash_size) {
    overflow |= __builtin_mul_overflow(sizeof(LruHashLink), item_count,
                                       &links_bytes);
    overflow |= __builtin_mul_overflow(sizeof(LruHashLink*), hash_size,
                                       &buckets_bytes);
  }
  overflow |= __builtin_add_overflow(sizeof(LruCache), entries_bytes, &total);
  overflow |= __builtin_add_overflow(total, links_bytes, &total);
  overflow |= __builtin_add_overflow(total, buckets_bytes, &total);
  if (overflow) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* c = static_cast<LruCache*>(std::calloc(1, total));
  if (!c) return nullptr;
  c->name = name;
  c->dofree = dofree;
  c->hash = hash;
  c->hash_size = hash_size;
  // Taken from the caller's size, not the stride: with 8-byte pointers an item of 37 bytes has a
  // stride of 40 but a payload of 37 - 32 = 5.
  c->payload_bytes = static_cast<u32>(item_size - sizeof(LruEntry));
  // Chain the entries in address order.
  for (u32 i = item_count; i-- > 0;) push_free(c, entry_at(c, stride, i));
  if (hash_size) {
    // The links start where the last entry's stride ends, and the bucket heads follow them. The
    // rounded stride keeps the links aligned.
    char* after = reinterpret_cast<char*>(c + 1) + entries_bytes;
    auto* links = reinterpret_cast<LruHashLink*>(after);
    c->buckets = reinterpret_cast<LruHashLink**>(links + item_count);
    for (u32 i = item_count; i-- > 0;) {
      links[i].next = c->free_links;
      c->free_links = &links[i];
    }
  }
  return c;
}

LruEntry* util_lru_find(LruCache* cache, const LruEntry* key,
                        LruCompare compare) {
  if (!cache) return nullptr;
  LruEntry* e = search(cache, key, compare);
  if (e) {
    cache->hits++;
    if (cache->most_recent != e) {
      unlink_used(cache, e);
      link_front(cache, e);
    }
  }
  cache->reads++;
  return e;
}

LruEntry* util_lru_put(LruCache* cache, const LruEntry* item,
                       LruCompare compare) {
  if (!cache) return nullptr;
  LruEntry* e = search(cache, item, compare);
  if (e) {
    cache->writes++;
    return e;
  }
  const bool want_var = item->var_data != nullptr && item->var_size != 0;
  bool var_failed = false;
  if (cache->free_entries) {
    e = cache->free_entries;
    cache->free_entries = e->next;
    e->next = nullptr;
    e->var_data = nullptr;
    e->var_size = 0;
    if (want_var) {
      e->var_data = std::malloc(item->var_size);
      var_failed = e->var_data == nullptr;
    }
  } else {
    // With no free entry, all of them are on the used list, and a count of at least 1 means there
    // is an oldest to recycle.
    e = cache->oldest;
    unlink_used(cache, e);
    hash_remove(cache, e);
    if (cache->dofree) cache->dofree(e);
    if (!want_var) {
      std::free(e->var_data);
      e->var_data = nullptr;
      e->var_size = 0;
    } else {
      // realloc acts as malloc when the evicted entry had no part. On failure it leaves the old
      // block allocated, hence the free below.
      void* grown = std::realloc(e->var_data, item->var_size);
      if (grown) {
        e->var_data = grown;
      } else {
        // An entry on the free list holds no variable part.
        std::free(e->var_data);
        e->var_data = nullptr;
        e->var_size = 0;
        var_failed = true;
      }
    }
  }
  // The entry goes back to the free list; if it was evicted for this store, its old contents are
  // already lost.
  if (var_failed) {
    push_free(cache, e);
    errno = ENOMEM;
    return nullptr;
  }
  link_front(cache, e);
  // Copying the item's header as well would overwrite the list pointers just set and the entry's
  // own var_data.
  std::memcpy(util_lru_payload(e), util_lru_payload(item),
              cache->payload_bytes);
  if (want_var) {
    std::memcpy(e->var_data, item->var_data, item->var_size);
    e->var_size = item->var_size;
  }
  // Must follow the payload copy, because the callback picks the bucket from the entry's contents.
  if (cache->hash) util_lru_hash_add(cache, e);
  cache->writes++;
  return e;
}

void util_lru_release_entry(LruCache* cache, LruEntry* entry, int flags) {
  if (!cache || !entry) return;
  if ((flags & LRU_CALL_DOFREE) && cache->dofree) cache->dofree(entry);
  unlink_used(cache, entry);
  push_free(cache, entry);
  std::free(entry->var_data);
  entry->var_data = nullptr;
  entry->var_size = 0;
}

int util_lru_drop_matching(LruCache* cache, const LruEntry* key,
                           LruCompare compare, int flags) {
  if (!cache) return 0;
  int removed = 0;
  if (!(flags & LRU_WALK_ALL) && cache->hash) {
    int idx = bucket_of(cache, key);
    if (idx >= 0) {
      LruHashLink* l = cache->buckets[idx];
      while (l) {
        // util_lru_hash_del moves the link to the free chain and rewrites its next, so the
        // successor is read first.
        LruHashLink* next = l->next;
        LruEntry* e = l->entry;
        if (compare(e, key) == 0) {
          util_lru_hash_del(cache, e, idx);
          util_lru_release_entry(cache, e, flags);
          removed++;
          // Hashing may have been switched off by a broken chain; the rest
          // of the bucket is then no longer trusted.
          if (!cache->hash) break;
        }
        l = next;
      }
      // With hashing still on, the key's bucket is the whole answer. Otherwise the list walk below
      // carries on with the same count; entries already removed have left the list and are not
      // counted twice.
      if (cache->hash) return removed;
    }
  }
  LruEntry* e = cache->most_recent;
  while (e) {
    LruEntry* next = e->next;
    if (compare(e, key) == 0) {
      hash_remove(cache, e);
      util_lru_release_entry(cache, e, flags);
      removed++;
    }
    e = next;
  }
  return removed;
}

int util_lru_drop_entry(LruCache* cache, LruEntry* entry, int flags) {
  if (!cache) return 0;
  hash_remove(cache, entry);
  util_lru_release_entry(cache, entry, flags);
  return 1;
}

void util_lru_hash_add(LruCache* cache, LruEntry* entry) {
  if (!cache || !cache->hash) return;
  int idx = bucket_of(cache, entry);
  if (idx < 0) return;
  LruHashLink* l = cache->free_links;
  // There is one link per entry, so running out means links and entries no longer agree.
  if (!l) {
    cache->hash = nullptr;
    return;
  }
  cache->free_links = l->next;
  l->entry = entry;
  l->next = cache->buckets[idx];
  cache->buckets[idx] = l;
}

void util_lru_hash_del(LruCache* cache, LruEntry* entry, int index) {
  if (!cache || !cache->hash) return;
  if (index < 0 || static_cast<u32>(index) >= cache->hash_size) {
    cache->hash = nullptr;
    return;
  }
  // p is the address of the pointer leading to the link, so removing a bucket's head needs no
  // special case.
  for (LruHashLink** p = &cache->buckets[index]; *p; p = &(*p)->next) {
    if ((*p)->entry == entry) {
      LruHashLink* l = *p;
      *p = l->next;
      l->entry = nullptr;
      l->next = cache->free_links;
      cache->free_links = l;
      return;
    }
  }
  // The entry was not in its bucket, so the index no longer matches the used list and is
  // abandoned.
  cache->hash = nullptr;
}

void util_lru_destroy(LruCache* cache) {
  if (!cache) return;
  // Only used entries are visited, since those on the free list own no variable part.
  for (LruEntry* e = cache->most_recent; e;) {
    LruEntry* next = e->next;
    if (cache->dofree) cache->dofree(e);
    std::free(e->var_data);
    e = next;
  }
  std::free(cache);
}

void vol_make_caches(Volume* vol) {
  vol->securid_cache =
      util_lru_new("securid", nullptr, nullptr,
                   sizeof(LruEntry) + kSecuridPayloadBytes, kSecuridEntries, 0);
  vol->legacy_cache =
      util_lru_new("legacy", nullptr, nullptr,
                   sizeof(LruEntry) + kLegacyPayloadBytes, kLegacyEntries, 0);
}

void vol_drop_caches(Volume* vol) {
  util_lru_destroy(vol->securid_cache);
  vol->securid_cache = nullptr;
  util_lru_destroy(vol->legacy_cache);
  vol->legacy_cache = nullptr;
}

}  // namespace oak
