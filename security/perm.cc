/*
 * Answers Unix permission questions about NTFS inodes and turns Unix owner, group and mode changes
 * back into security descriptors. Reads of owner and mode try a cache first and fall back to the
 * inode's descriptor, mapping its SIDs to ids through the maps in the context. Changes check the
 * caller's rights, then look for a known security id for the same owner, group and mode, and
 * otherwise build a new descriptor and store it. Two cache paths coexist: inodes with a security
 * id use a table indexed by that id, while directories without one use an LRU list keyed by inode.
 * The rest derives inherited descriptors for children and reads, splits or merges raw descriptors
 * and the attribute word.
 */
#include "security/perm.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "security/acl.h"
#include "security/sd.h"
#include "security/secure_store.h"
#include "security/sid.h"
#include "security/usermap.h"

namespace oak {

namespace {

// The path names the task by one id in both places. The longest result, with two ten-digit ids, is
// 39 characters plus the terminator, so it fits in the buffer.
int open_task_status_file(u32 tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/task/%u/status", tid, tid);
  return open(path, O_RDONLY | O_CLOEXEC);
}

// Lies above the 12 mode bits, so a file and a directory with the same mode get different cache
// keys. Mode 0755 is 0x1ED for a file and 0x101ED for a directory.
constexpr u32 kModeDirKey = 0x10000;
constexpr u16 kModeMask = 0xFFF;

bool is_dir(const Inode* ni) {
  return (FileRecord::flags(ni->record) & FR_DIRECTORY) != 0;
}
bool long_form_with_id(const Inode* ni) {
  return (ni->state_bits & IS_LONG_STDINFO) && ni->security_id != 0;
}
// The sequence number is part of the key, so a record that is reused under a new sequence does not
// match an entry cached for its former inode.
u64 legacy_key(const Inode* ni) {
  return mref_make(ni->record_number, FileRecord::sequence(ni->record));
}
u32 mode_key(u32 mode, bool dir) {
  return (mode & kModeMask) | (dir ? kModeDirKey : 0);
}

// An LruEntry-shaped key with its payload, on the stack.
template <class Payload>
struct LruKey {
  // The comparison callbacks reach the payload of a search key through util_lru_payload, just as
  // they do for stored entries, so item has to stay where that function looks for it, behind head.
  LruEntry head{};
  Payload item{};
};

LegacyCacheItem* legacy_payload(LruEntry* e) {
  return static_cast<LegacyCacheItem*>(util_lru_payload(e));
}

// Returns a pointer into the cached entry, not a copy, so it must not be kept across a call that
// may drop or replace entries. Null means a miss.
PermCacheEntry* legacy_find(Volume* vol, const Inode* ni) {
  LruKey<LegacyCacheItem> key;
  key.item.inode_number = legacy_key(ni);
  LruEntry* e = util_lru_find(vol->legacy_cache, &key.head, sec_cache_same_inode);
  return e ? &legacy_payload(e)->entry : nullptr;
}

void legacy_drop(Volume* vol, const Inode* ni) {
  LruKey<LegacyCacheItem> key;
  key.item.inode_number = legacy_key(ni);
  util_lru_drop_matching(vol->legacy_cache, &key.head, sec_cache_same_inode, 0);
}

// The owner, group and mode of an inode: from the cache, else from its
// descriptor (which may be moved into $Secure and is offered to the cache
// when `offer_all`, else only for the long form). False without a
// descriptor.
struct Owner {
  u32 uid;
  u32 gid;
  u32 mode;
};

bool owner_from_descriptor(PermContext* ctx, Inode* ni, Owner* out,
                           bool offer_all) {
  Volume* vol = ctx->volume;
  MallocPtr<u8> sd(sec_desc_of_inode(vol, ni));
  if (!sd) return false;
  const u8* owner = sec_sd_owner_sid_effective(sd.get());
  // A zero offset means that the descriptor has no group. It becomes a null pointer here, because
  // adding it to the base would yield the header as if it were a SID.
  const u32 goff = le_u32(sd.get(), SecurityDescriptor::kGroup);
  const u8* group = goff ? sd.get() + goff : nullptr;
  if (!owner || !group) {
    errno = EIO;
    return false;
  }
  out->gid = sec_map_gid_of_sid(ctx->group_map, group);
  out->uid = sec_map_uid_of_sid(ctx->user_map, owner);
  out->mode = acl_mode_from_descriptor(sd.get(), owner, group, is_dir(ni)) &
              kModeMask;
  // The upgrade result is ignored: the owner and mode are already in out, so a failure there does
  // not fail the lookup. The state bits are read again below because the upgrade may have changed
  // them, and they choose which cache takes the entry.
  if (!(ni->state_bits & IS_LONG_STDINFO) &&
      (vol->sec_options & kSecOptUpgrade))
    sec_upgrade_inode(vol, sd.get(), ni);
  if (offer_all || (ni->state_bits & IS_LONG_STDINFO))
    sec_permcache_enter(ctx, ni, out->uid, out->gid, out->mode);
  return true;
}

// A cache hit skips the descriptor, and with it the upgrade attempt. On a miss offer_all decides
// whether a directory without the long form is cached too.
bool owner_of(PermContext* ctx, Inode* ni, Owner* out, bool offer_all) {
  if (PermCacheEntry* e = sec_permcache_find(ctx, ni)) {
    *out = {e->uid, e->gid, static_cast<u32>(e->mode_bits & kModeMask)};
    return true;
  }
  return owner_from_descriptor(ctx, ni, out, offer_all);
}

// Without a user map there is nothing to compare a caller with. sec_check_access, sec_caller_perms
// and sec_caller_owns_inode then grant the request.
bool mapped(const PermContext* ctx) { return ctx && ctx->user_map; }

// Owner and group SIDs of a new descriptor for uid/gid, the administrators
// SID for both when either does not map.
void sids_for(PermContext* ctx, u32 uid, u32 gid, u8* ubuf, u8* gbuf,
              const u8** owner, const u8** group) {
  *owner = sec_map_sid_of_uid(ctx->user_map, uid, ubuf);
  *group = sec_map_sid_of_gid(ctx->group_map, gid, gbuf);
  // Both SIDs are replaced together even if just one failed to map, so the pair is either fully
  // mapped or fully administrators. The results may point into ubuf and gbuf, so callers keep
  // those buffers alive as long as the pointers.
  if (!*owner || !*group) {
    *owner = kAdministratorsSid;
    *group = kAdministratorsSid;
  }
}

// Two-level lookup: the quotient of the id picks a block and the remainder an entry in it. Blocks
// are allocated zeroed, so the valid bit tells a filled entry from an untouched one. Ids whose
// block does not exist return before the lookup counter is touched.
PermCacheEntry* index_entry(PermCache* cache, u32 id, bool count) {
  if (!cache) return nullptr;
  const u32 block = id / kPermBlockEntries;
  if (block > cache->last_block || !cache->blocks[block]) return nullptr;
  if (count) cache->lookups++;
  PermCacheEntry* e = &cache->blocks[block][id % kPermBlockEntries];
  if (!(e->mode_bits & kPermEntryValid)) return nullptr;
  if (count) cache->hits++;
  return e;
}

// The read, write and execute bits of each class that an access needs.
bool bits_allow(u32 perms, u32 wanted) {
  // A bit in whichever class is enough, because perms has already been cut down to the caller's
  // class by sec_caller_perms. For mode 0640 a group member arrives with 0x20: that meets 0x124,
  // so reading passes, but not 0x92, so writing fails.
  if ((wanted & kWantRead) && !(perms & 0x124)) return false;
  if ((wanted & kWantWrite) && !(perms & 0x92)) return false;
  if ((wanted & kWantExec) && !(perms & 0x49)) return false;
  return true;
}

// Accepts the seven non-empty combinations of 0x100, 0x80 and 0x40, the owner-class bits. Zero and
// bits of other classes are refused, which keeps the shift by 6 in sec_caller_perms meaningful.
bool known_request(u32 wanted) {
  switch (wanted) {
    case 0x100: case 0x80: case 0x40: case 0xC0: case 0x180: case 0x140:
    case 0x1C0:
      return true;
  }
  return false;
}

}  // namespace

// A table of function pointers that can be replaced at run time. sec_in_group opens the task
// status through it instead of calling open_task_status_file directly.
PermSystemOps perm_system_ops = {::getpwnam, ::getpwuid, ::getgrnam,
                                 ::getgrgid, open_task_status_file};

// The first map entry with this uid decides; later entries for the same uid are not consulted. Uid
// 0 is reported as belonging to no listed group.
int sec_in_listed_group(PermContext* ctx, u32 uid, u32 gid) {
  if (!ctx || uid == 0) return 0;
  for (const IdMapEntry* e = ctx->user_map; e; e = e->next) {
    if (e->id != uid) continue;
    for (u32 i = 0; i < e->group_count; ++i)
      if (e->groups[i] == gid) return 1;
    return 0;
  }
  return 0;
}

// With kSecOptListedGroups the map answers for uid. Otherwise the answer comes from the
// supplementary groups of the task ctx->tid and uid is not used, so callers pass the uid of that
// same context. If the status cannot be opened, the caller counts as not a member.
int sec_in_group(PermContext* ctx, u32 uid, u32 gid) {
  if (!ctx) return 0;
  if (ctx->volume && (ctx->volume->sec_options & kSecOptListedGroups))
    return sec_in_listed_group(ctx, uid, gid);
  const int fd = perm_system_ops.open_task_status(ctx->tid);
  if (fd < 0) return 0;
  // A small state machine over the bytes, so that the keyword and the
  // numbers may straddle the 1,024-byte reads.
  static const char kKeyword[] = "Groups:";
  // kSeekLine is the final state and stops both loops. Scanning begins in kKeyword_ because the
  // first byte of the file is also the start of a line.
  enum { kSeekLine, kKeyword_, kSkipLine, kNumbers } state = kKeyword_;
  std::size_t matched = 0;
  u64 value = 0;
  bool in_number = false, overflow = false;
  int result = 0;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && state != kSeekLine; ++i) {
      const char c = buf[i];
      if (state == kSkipLine) {
        if (c == '\n') {
          state = kKeyword_;
          matched = 0;
        }
      } else if (state == kKeyword_) {
        // The keyword counts only from the start of a line, so a mismatch needs no backtracking:
        // the rest of the line is skipped. On a "Gid:" line the G matches, the i does not, and
        // scanning resumes after the newline.
        if (c == kKeyword[matched]) {
          if (++matched == sizeof kKeyword - 1) state = kNumbers;
        } else {
          state = c == '\n' ? kKeyword_ : kSkipLine;
          matched = 0;
        }
      } else {  // kNumbers
        if (c >= '0' && c <= '9') {
          // The flag stays set until the number ends, so an oversized number cannot match even if
          // further digits wrap value back into the 32-bit range.
          value = value * 10 + static_cast<u64>(c - '0');
          if (value > 0xFFFFFFFFu) overflow = true;
          in_number = true;
          continue;
        }
        // The comparison waits for the character after the number, so group 100 is not found in
        // the prefix of 1000. It also comes before the end-of-list test below, so the last number
        // before the newline still counts.
        if (in_number) {
          if (!overflow && value == gid) {
            result = 1;
            state = kSeekLine;
            break;
          }
          value = 0;
          in_number = overflow = false;
        }
        if (c != ' ' && c != '\t') state = kSeekLine;  // the list ended
      }
    }
    if (state == kSeekLine) break;
  }
  // Covers input that ends right after a digit, where no following character triggered the
  // comparison in the loop.
  if (state == kNumbers && in_number && !overflow && value == gid) result = 1;
  close(fd);
  return result;
}

// Sizes the block table to reach the block of security_id and leaves its pointers null. The slot
// must be empty, since it is overwritten without freeing what it held; sec_permcache_enter calls
// this only in that case. The slot is set after both allocations succeed, so a failure leaves it
// alone.
PermCache* sec_permcache_create(PermContext* ctx, u32 security_id) {
  if (!ctx || !ctx->cache_slot) return nullptr;
  const u32 block = security_id / kPermBlockEntries;
  if (block >= kPermMaxBlocks) return nullptr;
  auto* cache = static_cast<PermCache*>(std::calloc(1, sizeof(PermCache)));
  if (!cache) return nullptr;
  cache->blocks = static_cast<PermCacheEntry**>(
      std::calloc(block + 1, sizeof(PermCacheEntry*)));
  if (!cache->blocks) {
    std::free(cache);
    return nullptr;
  }
  cache->last_block = block;
  *ctx->cache_slot = cache;
  return cache;
}

// Copies just the table of block pointers, so entries keep their addresses and pointers to them
// survive growth. Growing from last_block 2 to block 5 makes six slots: three copied and three
// null. On failure the old cache stays in place and usable, although null is returned.
PermCache* sec_permcache_grow(PermContext* ctx, u32 security_id) {
  if (!ctx || !ctx->cache_slot || !*ctx->cache_slot) return nullptr;
  PermCache* cache = *ctx->cache_slot;
  const u32 block = security_id / kPermBlockEntries;
  if (block <= cache->last_block) return cache;
  if (block >= kPermMaxBlocks) return nullptr;
  auto** blocks = static_cast<PermCacheEntry**>(
      std::calloc(block + 1, sizeof(PermCacheEntry*)));
  if (!blocks) return nullptr;
  std::memcpy(blocks, cache->blocks,
              (cache->last_block + 1) * sizeof(PermCacheEntry*));
  std::free(cache->blocks);
  cache->blocks = blocks;
  cache->last_block = block;
  return cache;
}

void sec_permcache_free(PermContext* ctx) {
  if (!ctx || !ctx->cache_slot || !*ctx->cache_slot) return;
  PermCache* cache = *ctx->cache_slot;
  // last_block is an index, not a count, hence the inclusive bound. Blocks that were never filled
  // are null, which free accepts.
  for (u32 i = 0; i <= cache->last_block; ++i) std::free(cache->blocks[i]);
  std::free(cache->blocks);
  std::free(cache);
  *ctx->cache_slot = nullptr;
}

// Picks the cache by the form of the inode, with the same tests as sec_permcache_find; the two
// must agree or entries would be stored where no lookup finds them. Inodes that are neither long
// form with an id nor directories are not cached. A null return means not cached, and
// owner_from_descriptor carries on regardless.
PermCacheEntry* sec_permcache_enter(PermContext* ctx, Inode* ni, u32 uid,
                                    u32 gid, u32 mode) {
  if (!ctx || !ni) return nullptr;
  if (long_form_with_id(ni)) {
    const u32 id = ni->security_id;
    const u32 block = id / kPermBlockEntries;
    if (block >= kPermMaxBlocks || !ctx->cache_slot) return nullptr;
    PermCache* cache = *ctx->cache_slot;
    if (!cache) cache = sec_permcache_create(ctx, id);
    else cache = sec_permcache_grow(ctx, id);
    if (!cache) return nullptr;
    // Blocks are allocated on first use, so a high id costs table pointers but not the blocks
    // below it.
    if (!cache->blocks[block]) {
      auto* entries = static_cast<PermCacheEntry*>(
          std::calloc(kPermBlockEntries, sizeof(PermCacheEntry)));
      if (!entries) return nullptr;
      cache->blocks[block] = entries;
    }
    // The slot belongs to the security id, so inodes sharing an id share this entry. The inherited
    // ids are reset to zero, meaning unknown, and sec_child_inherited_id fills them again on
    // demand.
    PermCacheEntry* e = &cache->blocks[block][id % kPermBlockEntries];
    e->uid = uid;
    e->gid = gid;
    e->inherit_file_id = 0;
    e->inherit_dir_id = 0;
    e->mode_bits = static_cast<u16>((mode & kModeMask) | kPermEntryValid);
    cache->entered++;
    return e;
  }
  if (!is_dir(ni) || !ctx->volume) return nullptr;
  // A new owner or mode replaces what was cached for the directory.
  legacy_drop(ctx->volume, ni);
  LruKey<LegacyCacheItem> item;
  item.item.inode_number = legacy_key(ni);
  item.item.entry = {uid, gid, 0, 0,
                     static_cast<u16>((mode & kModeMask) | kPermEntryValid)};
  LruEntry* e =
      util_lru_put(ctx->volume->legacy_cache, &item.head, sec_cache_same_inode);
  return e ? &legacy_payload(e)->entry : nullptr;
}

// The returned entry is the cached one itself. sec_child_inherited_id relies on this when it
// writes inherited ids through the pointer.
PermCacheEntry* sec_permcache_find(PermContext* ctx, Inode* ni) {
  if (!ctx || !ni) return nullptr;
  if (long_form_with_id(ni))
    return index_entry(ctx->cache_slot ? *ctx->cache_slot : nullptr,
                       ni->security_id, true);
  if (!is_dir(ni) || !ctx->volume) return nullptr;
  return legacy_find(ctx->volume, ni);
}

// Returns zero for a match, in the manner of memcmp. security_id is left out of the comparison
// because it is the value being looked up; search keys carry 0 there.
int sec_cache_same_owner_mode(const LruEntry* a, const LruEntry* b) {
  const auto* x = static_cast<const SecuridCacheItem*>(util_lru_payload(a));
  const auto* y = static_cast<const SecuridCacheItem*>(util_lru_payload(b));
  return !(x->uid == y->uid && x->gid == y->gid && x->mode_key == y->mode_key);
}

// Returns zero when both entries carry the same key from legacy_key.
int sec_cache_same_inode(const LruEntry* a, const LruEntry* b) {
  const auto* x = static_cast<const LegacyCacheItem*>(util_lru_payload(a));
  const auto* y = static_cast<const LegacyCacheItem*>(util_lru_payload(b));
  return x->inode_number != y->inode_number;
}

// Returns the mode cut down to the class that applies to the caller, or -1 if the owner cannot be
// read. The special bits 0xE00 are kept in each class so that sec_check_access can still see the
// sticky bit.
int sec_caller_perms(PermContext* ctx, Inode* ni, u32 wanted) {
  if (!mapped(ctx) || (ctx->uid == 0 && !(wanted & kWantExec)))
    return kModeMask;
  Owner o;
  if (!owner_of(ctx, ni, &o, false)) return -1;
  const u32 mode = o.mode;
  // Root gets here only for execution, which needs an execute bit in at least one class. Mode 0644
  // gives 0, mode 0700 gives the full mask.
  if (ctx->uid == 0) return (mode & 0x49) ? kModeMask : 0;
  if (ctx->uid == o.uid) return static_cast<int>(mode & 0xFC0);
  bool member = ctx->gid == o.gid;
  // The group lookup can mean reading a file, so it is skipped when group and other agree on the
  // wanted bits. For mode 0754 the two differ only in execute: a request of 0x40 needs the lookup,
  // a request of 0x100 does not. The result is therefore meaningful for the wanted bits, not as a
  // full statement of the caller's class.
  if (!member && (((wanted >> 6) & (mode ^ (mode >> 3)) & 7) != 0))
    member = sec_in_group(ctx, ctx->uid, o.gid) != 0;
  return static_cast<int>(mode & (member ? 0xE38 : 0xE07));
}

// Returns 0 for refused, with errno set here or by the failed lookup, and 1 for allowed. A delete
// request can also return 2: the directory is sticky and the caller does not own it, so ownership
// of the entry still matters. Callers must not treat the result as a plain yes or no.
int sec_check_access(PermContext* ctx, Inode* ni, u32 wanted) {
  if (!ni) {
    errno = EINVAL;
    return 0;
  }
  const bool dir = is_dir(ni);
  // Delete requests are valid only on a directory, since it is the directory's write and search
  // bits that decide. Other requests must pass known_request.
  if (wanted == kWantDelete ? !dir : !known_request(wanted)) {
    errno = EINVAL;
    return 0;
  }
  if (!mapped(ctx)) return 1;
  // Executing a regular file is the one case in which root goes on to the mode check.
  if (ctx->uid == 0 && (dir || !(wanted & kWantExec))) return 1;
  const int perms = sec_caller_perms(ctx, ni, wanted);
  if (perms < 0) return 0;
  const u32 p = static_cast<u32>(perms);
  if (wanted == kWantDelete) {
    // Deleting an entry always needs write and search on the directory;
    // the sticky bit only narrows it further to the entry's owner.
    if (!bits_allow(p, kWantWrite | kWantExec)) {
      errno = EACCES;
      return 0;
    }
    // With mode 01777 (0x3FF), a caller in the other class arrives here with 0x207: write and
    // search pass above, and 0x200 sends the request on to the ownership test.
    if (!(p & 0x200)) return 1;
    struct stat st {};
    if (sec_fill_owner_and_mode(ctx, ni, &st) < 0) return 0;
    return st.st_uid == ctx->uid ? 1 : 2;
  }
  if (!bits_allow(p, wanted)) {
    errno = EACCES;
    return 0;
  }
  return 1;
}

// Returns the 12 mode bits, or -1 on failure. Without a user map st is left untouched and the full
// mask is returned. The file type bits of st_mode survive, so 0x4000 with mode 0755 becomes
// 0x41ED. Passing true to owner_of also lets directories without a security id into the cache.
int sec_fill_owner_and_mode(PermContext* ctx, Inode* ni, struct stat* st) {
  if (!mapped(ctx)) return kModeMask;
  Owner o;
  if (!owner_of(ctx, ni, &o, true)) return -1;
  if (st) {
    st->st_uid = o.uid;
    st->st_gid = o.gid;
    st->st_mode = (st->st_mode & ~static_cast<mode_t>(kModeMask)) | o.mode;
  }
  return static_cast<int>(o.mode);
}

// Returns 1 for the owner, for root and when no user map is in use. A failed lookup yields 0 as
// well, so errno is what tells it from EPERM.
int sec_caller_owns_inode(PermContext* ctx, Inode* ni) {
  if (!mapped(ctx) || ctx->uid == 0) return 1;
  Owner o;
  if (!owner_of(ctx, ni, &o, false)) return 0;
  if (o.uid != ctx->uid) {
    errno = EPERM;
    return 0;
  }
  return 1;
}

// Returns 0 when no id can be given, which includes volumes below version 3, as these have no
// $Secure file. The cache maps owner, group, mode and kind to an id, so repeated creations with
// the same values skip building a descriptor.
u32 sec_id_for_new_file(PermContext* ctx, u32 uid, u32 gid, u32 mode,
                        bool dir) {
  if (!ctx || !ctx->volume) return 0;
  Volume* vol = ctx->volume;
  LruKey<SecuridCacheItem> key;
  key.item = {uid, gid, mode_key(mode, dir), 0};
  if (LruEntry* e = util_lru_find(vol->securid_cache, &key.head,
                                  sec_cache_same_owner_mode))
    return static_cast<SecuridCacheItem*>(util_lru_payload(e))->security_id;
  if (vol->version_major < 3) return 0;
  u8 ubuf[Sid::kMaxSize], gbuf[Sid::kMaxSize];
  const u8 *owner, *group;
  sids_for(ctx, uid, gid, ubuf, gbuf, &owner, &group);
  MallocPtr<u8> sd(sec_sd_from_mode(mode, dir, owner, group));
  if (!sd) return 0;
  const u32 id = sec_id_for(vol, sd.get(), sec_sd_length(sd.get()));
  // A zero id is a failure and is not cached; otherwise later calls would keep returning it from
  // the cache.
  if (id) {
    key.item.security_id = id;
    util_lru_put(vol->securid_cache, &key.head, sec_cache_same_owner_mode);
  }
  return id;
}

namespace {

// The attribute word follows the mode whichever way the security id came:
// a file its owner may not write is read-only for Windows, and the copies
// of the word in its directory entries must be refreshed.
void apply_mode_to_attributes(Inode* ni, u32 mode, bool dir) {
  // Directories keep their attribute word. For files only the owner's write bit counts: mode 0444
  // sets the read-only bit, mode 0644 clears it.
  if (dir) return;
  if (mode & 0x80)
    ni->file_attributes &= ~0x1u;
  else
    ni->file_attributes |= 0x1u;
  ni->state_bits |= IS_DIRENTS_STALE;
}

}  // namespace

// Stores an owner, group and mode without checking the caller; sec_change_mode, sec_change_owner
// and sec_change_owner_and_mode do that first. Returns 0, or -1 on failure.
int sec_apply_owner_and_mode(PermContext* ctx, Inode* ni, u32 uid, u32 gid,
                             u32 mode) {
  if (!ctx || !ctx->volume || !ni) {
    errno = EINVAL;
    return -1;
  }
  Volume* vol = ctx->volume;
  const bool dir = is_dir(ni);
  LruKey<SecuridCacheItem> key;
  key.item = {uid, gid, mode_key(mode, dir), 0};
  // Only the long form has room for a security id. If the id for these values is known, switching
  // the inode to it is enough, and no descriptor is built or stored.
  if (ni->state_bits & IS_LONG_STDINFO) {
    if (LruEntry* e = util_lru_find(vol->securid_cache, &key.head,
                                    sec_cache_same_owner_mode)) {
      ni->security_id =
          static_cast<SecuridCacheItem*>(util_lru_payload(e))->security_id;
      apply_mode_to_attributes(ni, mode, dir);
      inode_set_dirty(ni);
      return 0;
    }
  }
  u8 ubuf[Sid::kMaxSize], gbuf[Sid::kMaxSize];
  const u8 *owner, *group;
  sids_for(ctx, uid, gid, ubuf, gbuf, &owner, &group);
  MallocPtr<u8> sd(sec_sd_from_mode(mode, dir, owner, group));
  if (!sd) return -1;
  // The descriptor is stored before the attribute word changes, so a failure leaves the read-only
  // bit matching the old mode.
  if (sec_set_for_inode(vol, sd.get(), ni) != 0) return -1;
  apply_mode_to_attributes(ni, mode, dir);
  if ((ni->state_bits & IS_LONG_STDINFO) && ni->security_id) {
    key.item.security_id = ni->security_id;
    util_lru_put(vol->securid_cache, &key.head, sec_cache_same_owner_mode);
  }
  // An entry in the LRU cache is keyed by inode and would keep returning the old owner and mode.
  // An inode with a security id needs no drop, because its lookup follows the new id.
  if (dir && !ni->security_id) legacy_drop(vol, ni);
  return 0;
}

int sec_change_mode(PermContext* ctx, Inode* ni, u32 mode) {
  if (!ctx || !ni) {
    errno = EINVAL;
    return -1;
  }
  Owner o;
  if (!owner_of(ctx, ni, &o, false)) {
    errno = EIO;
    return -1;
  }
  if (ctx->uid != 0 && ctx->uid != o.uid) {
    errno = EPERM;
    return -1;
  }
  // A caller who is neither root nor in the file's group may not set the setgid bit. It is removed
  // silently and the rest of the change proceeds: 02755 (0x5ED) becomes 0755 (0x1ED).
  if (ctx->uid != 0 && ctx->gid != o.gid &&
      !sec_in_group(ctx, ctx->uid, o.gid))
    mode &= ~0x400u;
  return sec_apply_owner_and_mode(ctx, ni, o.uid, o.gid, mode);
}

namespace {

// The owner-change rule shared by both changes; fills the current owner.
int owner_change_allowed(PermContext* ctx, Inode* ni, u32 uid, u32 gid,
                         Owner* o) {
  // The lookup runs before the root shortcut because both callers need the current values in o to
  // resolve kIdUnchanged.
  if (!owner_of(ctx, ni, o, false)) {
    errno = EIO;
    return -1;
  }
  if (ctx->uid == 0) return 0;
  // Callers other than root may not give a file away: they must own it and may at most restate the
  // present uid. The group may change only to their own or to one they belong to.
  const bool same_owner = ctx->uid == o->uid &&
                          (uid == kIdUnchanged || uid == o->uid);
  const bool group_ok = gid == kIdUnchanged || gid == ctx->gid ||
                        sec_in_group(ctx, ctx->uid, gid);
  if (same_owner && group_ok) return 0;
  errno = EPERM;
  return -1;
}

}  // namespace

int sec_change_owner(PermContext* ctx, Inode* ni, u32 uid, u32 gid) {
  if (!ctx || !ni) {
    errno = EINVAL;
    return -1;
  }
  Owner o;
  if (owner_change_allowed(ctx, ni, uid, gid, &o) != 0) return -1;
  const u32 new_uid = uid == kIdUnchanged ? o.uid : uid;
  const u32 new_gid = gid == kIdUnchanged ? o.gid : gid;
  u32 mode = o.mode;
  // Handing a file to a new owner other than root removes setuid and setgid but keeps the sticky
  // bit: 04755 (0x9ED) becomes 0x1ED. A change of group alone leaves the mode as it was.
  if (new_uid != o.uid && new_uid != 0) mode &= 0x3FF;
  return sec_apply_owner_and_mode(ctx, ni, new_uid, new_gid, mode);
}

// The mode comes from the caller, so the current one read into o is not carried over; o supplies
// just the ids that stay unchanged.
int sec_change_owner_and_mode(PermContext* ctx, Inode* ni, u32 uid, u32 gid,
                              u32 mode) {
  if (!ctx || !ni) {
    errno = EINVAL;
    return -1;
  }
  Owner o;
  if (owner_change_allowed(ctx, ni, uid, gid, &o) != 0) return -1;
  return sec_apply_owner_and_mode(ctx, ni, uid == kIdUnchanged ? o.uid : uid,
                                  gid == kIdUnchanged ? o.gid : gid, mode);
}

// Builds the descriptor a new child inherits, laid out as header, DACL, SACL, owner and group, and
// returns its id, or 0 on failure. dir describes the child, not the parent.
u32 sec_child_descriptor_id(PermContext* ctx, const u8* parent_sd,
                            bool dir) {
  if (!ctx || !ctx->volume || !parent_sd) return 0;
  u8 ubuf[Sid::kMaxSize], gbuf[Sid::kMaxSize];
  const u8 *owner, *group;
  if (mapped(ctx)) {
    owner = sec_map_sid_of_uid(ctx->user_map, ctx->uid, ubuf);
    group = sec_map_sid_of_gid(ctx->group_map, ctx->gid, gbuf);
    // Each SID falls back to administrators on its own here, unlike in sids_for, so a mapped owner
    // is kept when the group has no mapping.
    if (!owner) owner = kAdministratorsSid;
    if (!group) group = kAdministratorsSid;
  } else {
    const u32 ooff = le_u32(parent_sd, SecurityDescriptor::kOwner);
    const u32 goff = le_u32(parent_sd, SecurityDescriptor::kGroup);
    // Without a map the child takes the parent's owner and group, so a parent lacking either one
    // cannot provide a descriptor. Both pointers then refer to parent_sd, which must stay valid
    // until the copies below.
    if (!ooff || !goff) return 0;
    owner = parent_sd + ooff;
    group = parent_sd + goff;
  }
  const std::size_t olen = sec_sid_length(owner), glen = sec_sid_length(group);
  // Each inherited ACL is bounded by its 16-bit size field, however much the
  // creator SIDs grow: room for two of them, whatever the parent holds.
  constexpr std::size_t kAclCap = 0x10000;
  const std::size_t cap = SecurityDescriptor::kHeaderSize + 2 * kAclCap +
                          olen + glen;
  // Zeroed memory matters: the offset of an ACL that is not inherited is never written and has to
  // read as zero, meaning absent.
  MallocPtr<u8> sd(static_cast<u8*>(std::calloc(1, cap)));
  if (!sd) return 0;
  u8* p = sd.get();
  p[SecurityDescriptor::kRevision] = SecurityDescriptor::kRevisionValue;
  u16 control = SE_SELF_RELATIVE;
  std::size_t pos = SecurityDescriptor::kHeaderSize;
  const u32 doff = le_u32(parent_sd, SecurityDescriptor::kDacl);
  if (doff) {
    const int n = acl_derive_for_child(parent_sd + doff, p + pos, kAclCap,
                                       owner, group, dir);
    if (n < 0) return 0;
    // A result of zero means nothing was inherited. The offset and the present flag then both stay
    // clear and pos does not move, so the next part starts at the same place.
    if (n > 0) {
      le_put_u32(p, SecurityDescriptor::kDacl, static_cast<u32>(pos));
      control |= SE_DACL_PRESENT;
      pos += static_cast<std::size_t>(n);
    }
  }
  const u32 soff = le_u32(parent_sd, SecurityDescriptor::kSacl);
  if (soff) {
    const int n = acl_derive_for_child(parent_sd + soff, p + pos, kAclCap,
                                       owner, group, dir);
    if (n < 0) return 0;
    if (n > 0) {
      le_put_u32(p, SecurityDescriptor::kSacl, static_cast<u32>(pos));
      control |= SE_SACL_PRESENT;
      pos += static_cast<std::size_t>(n);
    }
  }
  // Written after both ACLs because each may add its present flag.
  le_put_u16(p, SecurityDescriptor::kControl, control);
  std::memcpy(p + pos, owner, olen);
  le_put_u32(p, SecurityDescriptor::kOwner, static_cast<u32>(pos));
  pos += olen;
  std::memcpy(p + pos, group, glen);
  le_put_u32(p, SecurityDescriptor::kGroup, static_cast<u32>(pos));
  pos += glen;
  // The length passed on is pos, the bytes actually used, not the much larger capacity.
  return sec_id_for(ctx->volume, p, pos);
}

u32 sec_child_inherited_id(PermContext* ctx, Inode* dir_inode, bool dir) {
  if (!ctx || !ctx->volume || !dir_inode) return 0;
  PermCacheEntry* e = nullptr;
  // Inherited ids are remembered only in the entry of a directory that has a security id, with
  // separate fields for child files and child directories. If the directory is not in the cache, e
  // stays null and the id is worked out without being remembered.
  if (long_form_with_id(dir_inode)) {
    e = sec_permcache_find(ctx, dir_inode);
    if (e) {
      const u32 cached = dir ? e->inherit_dir_id : e->inherit_file_id;
      if (cached) return cached;
    }
  }
  MallocPtr<u8> sd(sec_desc_of_inode(ctx->volume, dir_inode));
  if (!sd) return 0;
  const u32 id = sec_child_descriptor_id(ctx, sd.get(), dir);
  if (e && id) (dir ? e->inherit_dir_id : e->inherit_file_id) = id;
  return id;
}

// Returns the full descriptor length even when nothing was copied, so a caller can ask with a null
// buffer and call again with enough room. Errors come back as negative errno values instead of -1.
int sec_get_raw_descriptor(PermContext* ctx, Inode* ni, u8* buffer,
                           std::size_t size) {
  if (!ctx || !ctx->volume || !ni) return -EINVAL;
  MallocPtr<u8> sd(sec_desc_of_inode(ctx->volume, ni));
  if (!sd) return -(errno ? errno : EIO);
  const u32 len = sec_sd_length(sd.get());
  if (buffer && size >= len) std::memcpy(buffer, sd.get(), len);
  return static_cast<int>(len);
}

int sec_set_raw_descriptor(PermContext* ctx, Inode* ni, const u8* sd,
                           std::size_t size, int flags) {
  // The size must equal the descriptor's own length exactly, so trailing bytes are refused. The
  // structure check runs before sec_sd_length reads the data.
  if (!ctx || !ctx->volume || !ni || !sd || size == 0 || (flags & 0x1) ||
      !sec_sd_check(sd, size) || sec_sd_length(sd) != size) {
    errno = EINVAL;
    return -1;
  }
  MallocPtr<u8> copy(static_cast<u8*>(std::malloc(size)));
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(copy.get(), sd, size);
  if (sec_set_for_inode(ctx->volume, copy.get(), ni) != 0) return -1;
  // The owner and mode cached for a directory without a security id came from the old descriptor
  // and would otherwise still be returned.
  if (is_dir(ni) && !ni->security_id) legacy_drop(ctx->volume, ni);
  return 0;
}

namespace {

// The parts of a checked descriptor, each bounded by the descriptor's own
// length before anything is copied from it.
struct Parts {
  // The pointers borrow from the descriptor given to parts_of, which must outlive this object. A
  // part that is absent has a null pointer and length 0.
  const u8* acl[2] = {};   // DACL, SACL
  std::size_t acl_len[2] = {};
  const u8* sid[2] = {};   // owner, group
  std::size_t sid_len[2] = {};
  u16 control = 0;
};

bool parts_of(const u8* sd, Parts* out) {
  const u32 len = sec_sd_length(sd);
  out->control = le_u16(sd, SecurityDescriptor::kControl);
  const std::size_t acl_offs[2] = {SecurityDescriptor::kDacl,
                                   SecurityDescriptor::kSacl};
  for (int i = 0; i < 2; ++i) {
    const u32 off = le_u32(sd, acl_offs[i]);
    if (!off) continue;
    // Testing off against len first keeps the unsigned subtraction from wrapping. With a length of
    // 100, an ACL at offset 96 leaves 4 bytes, too few for the 8-byte header, and is rejected
    // before its size field is read.
    if (off > len || len - off < 8) return false;
    const std::size_t n = le_u16(sd, off + 2);
    if (n < 8 || n > len - off) return false;
    out->acl[i] = sd + off;
    out->acl_len[i] = n;
  }
  const std::size_t sid_offs[2] = {SecurityDescriptor::kOwner,
                                   SecurityDescriptor::kGroup};
  for (int i = 0; i < 2; ++i) {
    const u32 off = le_u32(sd, sid_offs[i]);
    if (!off) continue;
    // The fixed SID header must fit before sec_sid_length may read it; the length it returns is
    // then checked against the remaining bytes.
    if (off > len || len - off < Sid::kHeaderSize) return false;
    const std::size_t n = sec_sid_length(sd + off);
    if (n > len - off) return false;
    out->sid[i] = sd + off;
    out->sid_len[i] = n;
  }
  return true;
}

// Writes the parts in the order DACL, SACL, owner, group; returns the
// length.
std::size_t put_parts(u8* out, const u8* const acl[2],
                      const std::size_t acl_len[2], const u8* const sid[2],
                      const std::size_t sid_len[2], u16 control) {
  // Clearing the header leaves offset 0 for absent parts. The caller must provide room for the
  // header plus the lengths of the non-null parts, as no capacity is passed in.
  std::memset(out, 0, SecurityDescriptor::kHeaderSize);
  out[SecurityDescriptor::kRevision] = SecurityDescriptor::kRevisionValue;
  le_put_u16(out, SecurityDescriptor::kControl, control);
  std::size_t pos = SecurityDescriptor::kHeaderSize;
  const std::size_t acl_offs[2] = {SecurityDescriptor::kDacl,
                                   SecurityDescriptor::kSacl};
  const std::size_t sid_offs[2] = {SecurityDescriptor::kOwner,
                                   SecurityDescriptor::kGroup};
  for (int i = 0; i < 2; ++i) {
    if (!acl[i]) continue;
    std::memcpy(out + pos, acl[i], acl_len[i]);
    le_put_u32(out, acl_offs[i], static_cast<u32>(pos));
    pos += acl_len[i];
  }
  for (int i = 0; i < 2; ++i) {
    if (!sid[i]) continue;
    std::memcpy(out + pos, sid[i], sid_len[i]);
    le_put_u32(out, sid_offs[i], static_cast<u32>(pos));
    pos += sid_len[i];
  }
  return pos;
}

// These bits have the values of the SECURITY_INFORMATION flags in Windows.
constexpr u32 kSelOwner = 1, kSelGroup = 2, kSelDacl = 4, kSelSacl = 8;

}  // namespace

int sec_extract_parts(const u8* sd, u32 selection, u8* buffer,
                      std::size_t size, std::size_t* needed) {
  Parts p;
  if (!sd || !parts_of(sd, &p)) {
    errno = EINVAL;
    return 0;
  }
  const bool sel[4] = {(selection & kSelDacl) != 0, (selection & kSelSacl) != 0,
                       (selection & kSelOwner) != 0,
                       (selection & kSelGroup) != 0};
  const u8* acl[2] = {sel[0] ? p.acl[0] : nullptr, sel[1] ? p.acl[1] : nullptr};
  const u8* sid[2] = {sel[2] ? p.sid[0] : nullptr, sel[3] ? p.sid[1] : nullptr};
  std::size_t need = SecurityDescriptor::kHeaderSize;
  for (int i = 0; i < 2; ++i) {
    if (acl[i]) need += p.acl_len[i];
    if (sid[i]) need += p.sid_len[i];
  }
  // Reported before the buffer is checked, so a caller whose buffer is too small can learn the
  // size and try again. A part that is selected but absent adds nothing.
  if (needed) *needed = need;
  if (!buffer || size < need) {
    errno = EINVAL;
    return 0;
  }
  u16 control = SE_SELF_RELATIVE;
  // The control bits follow the parts they describe: 0x1 owner defaulted, 0x2 group defaulted,
  // 0x140C the present, defaulted, auto-inherited and protected bits of the DACL, and 0x2830 the
  // same four for the SACL.
  if (sel[2]) control |= p.control & 0x1;
  if (sel[3]) control |= p.control & 0x2;
  if (sel[0]) control |= p.control & 0x140C;
  if (sel[1]) control |= p.control & 0x2830;
  put_parts(buffer, acl, p.acl_len, sid, p.sid_len, control);
  return 1;
}

// Takes the selected parts from fresh and the others from old, then stores the result on ni.
// Returns 1 on success and 0 on failure. A part that is selected but absent in fresh is thereby
// removed.
int sec_merge_parts(Volume* vol, const u8* old, const u8* fresh,
                    u32 selection, Inode* ni) {
  Parts o, n;
  if (!vol || !old || !fresh || !ni || !parts_of(old, &o) ||
      !parts_of(fresh, &n)) {
    errno = EINVAL;
    return 0;
  }
  const bool take_dacl = selection & kSelDacl, take_sacl = selection & kSelSacl;
  const bool take_owner = selection & kSelOwner,
             take_group = selection & kSelGroup;
  const u8* acl[2] = {take_dacl ? n.acl[0] : o.acl[0],
                      take_sacl ? n.acl[1] : o.acl[1]};
  const std::size_t acl_len[2] = {take_dacl ? n.acl_len[0] : o.acl_len[0],
                                  take_sacl ? n.acl_len[1] : o.acl_len[1]};
  const u8* sid[2] = {take_owner ? n.sid[0] : o.sid[0],
                      take_group ? n.sid[1] : o.sid[1]};
  const std::size_t sid_len[2] = {take_owner ? n.sid_len[0] : o.sid_len[0],
                                  take_group ? n.sid_len[1] : o.sid_len[1]};
  u16 control = SE_SELF_RELATIVE;
  if (take_dacl) {
    // The auto-inherited bit 0x400 is not copied from fresh but set when fresh carries the request
    // bit 0x100. A control of 0x0104 thus contributes 0x0404. The SACL branch treats 0x200 and
    // 0x800 in the same way.
    control |= n.control & 0x100C;
    if (n.control & 0x100) control |= 0x400;
  } else {
    control |= o.control & 0x140C;
  }
  if (take_sacl) {
    control |= n.control & 0x2030;
    if (n.control & 0x200) control |= 0x800;
  } else {
    control |= o.control & 0x2830;
  }
  control |= (take_owner ? n.control : o.control) & 0x1;
  control |= (take_group ? n.control : o.control) & 0x2;
  const std::size_t total = SecurityDescriptor::kHeaderSize + acl_len[0] +
                            acl_len[1] + sid_len[0] + sid_len[1];
  MallocPtr<u8> out(static_cast<u8*>(std::malloc(total)));
  if (!out) return 0;
  const u8* a[2] = {acl[0], acl[1]};
  const u8* s[2] = {sid[0], sid[1]};
  const std::size_t len = put_parts(out.get(), a, acl_len, s, sid_len, control);
  // The merged descriptor is checked as a whole before it reaches the inode, since parts that are
  // valid singly may not form a valid combination.
  if (!sec_sd_check(out.get(), len)) {
    errno = EINVAL;
    return 0;
  }
  return sec_set_for_inode(vol, out.get(), ni) == 0 ? 1 : 0;
}

// Returns 4, or a negative errno value. With a size below 4 nothing is copied, which serves as a
// size query. The directory bit 0x10 comes from the record flags, whatever the stored word says,
// and a word that would be zero is reported as 0x80.
int sec_get_attrib_value(Inode* ni, void* buffer, std::size_t size) {
  if (!ni) return -EINVAL;
  u32 word = ni->file_attributes;
  if (is_dir(ni)) word |= 0x10;
  else word &= ~0x10u;
  if (word == 0) word = 0x80;
  if (size >= 4) {
    if (!buffer) return -EINVAL;
    std::memcpy(buffer, &word, 4);
  }
  return 4;
}

// Only bits in the mask change, and others are ignored without an error. For a file holding 0x20,
// a value of 0x81 gives 0x01: 0x20 is in the mask and is cleared, 0x80 is outside it and is
// dropped. Bytes after the first four are not read.
int sec_set_attrib_value(Inode* ni, const void* value, std::size_t size,
                         int flags) {
  if (!ni || !value || size < 4) {
    errno = EINVAL;
    return -1;
  }
  if (flags & 0x1) {
    errno = EEXIST;
    return -1;
  }
  u32 v;
  std::memcpy(&v, value, 4);
  const bool dir = is_dir(ni);
  const u32 mask = dir ? 0x3927 : 0x3127;
  // For directories the compression state is also kept in the flags of the index root. That is
  // updated first, so a failure returns with the attribute word unchanged and the two still in
  // step.
  if (dir && ((v ^ ni->file_attributes) & mask & FA_COMPRESSED)) {
    const u16 method = (v & FA_COMPRESSED) ? 1 : 0;
    if (attr_record_update_flags(ni, AT_INDEX_ROOT, I30Name, 4, method, 0xFF) !=
        0)
      return -1;
  }
  ni->file_attributes = (ni->file_attributes & ~mask) | (v & mask);
  ni->state_bits |= IS_DIRENTS_STALE | IS_RECORD_DIRTY;
  return 0;
}

// The result of closing the volume's security state is returned, but the maps and the permission
// cache are freed even if that close failed. The context object itself is not freed.
int sec_close_context(PermContext* ctx) {
  if (!ctx) return 0;
  const int rc = sec_close_context(ctx->volume);
  ErrnoKeeper keep;
  usermap_free(&ctx->user_map, &ctx->group_map);
  sec_permcache_free(ctx);
  return rc;
}

}  // namespace oak
