// The permission layer: what a POSIX caller (uid, gid, task) may do with an
// inode under its NTFS security descriptor and the user mapping (usermap.h),
// ownership and mode changes, security ids for new files and children, whole
// descriptors and their parts, and the file-attribute word.
//
// Without a user mapping (PermContext.user_map null) every caller has every
// permission. Two caches keep answers cheap: the context's table indexed by
// security id (PermCache: blocks of 64 entries, ids below 262,144), and the
// volume's LRU caches "securid" ({uid, gid, mode key} -> security id) and
// "legacy" (directories without a security id, keyed by their MFT reference
// with its sequence number, so that a reused record never inherits an old
// owner and mode).
//
// Selection bits of descriptor parts: 1 owner, 2 group, 4 DACL, 8 SACL.
// Wanted bits of an access check: 0x100 read, 0x80 write, 0x40 execute and
// their combinations; 0x2C0 asks whether an entry of a directory may be
// deleted.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstddef>

#include "core/lru.h"
#include "core/types.h"

namespace oak {

struct Inode;
struct Volume;
struct IdMapEntry;

struct PermCacheEntry {
  u32 uid;
  u32 gid;
  u32 inherit_file_id;  // security id for new files here; 0 = not known yet
  u32 inherit_dir_id;   // the same for new subdirectories
  u16 mode_bits;        // mode & 0xFFF, and kPermEntryValid
};
constexpr u16 kPermEntryValid = 0x1000;
constexpr u32 kPermBlockEntries = 64;
constexpr u32 kPermMaxBlocks = 4096;  // ids below 262,144 are cached

struct PermCache {
  u32 last_block;  // index of the last block slot
  u32 entered;     // entries stored
  u32 lookups;
  u32 hits;
  PermCacheEntry** blocks;  // last_block + 1 slots, null when not allocated
};

struct PermContext {
  Volume* volume;
  IdMapEntry* user_map;  // null: no mapping in force
  IdMapEntry* group_map;
  PermCache** cache_slot;  // the cache may be shared and replaced
  u32 uid;
  u32 gid;
  u32 tid;  // task id for the supplementary-group lookup
};

// Payloads of the volume's two LRU caches.
struct SecuridCacheItem {
  u32 uid;
  u32 gid;
  u32 mode_key;  // mode & 0xFFF, plus 0x10000 for a directory
  u32 security_id;
};
struct LegacyCacheItem {
  u64 inode_number;  // the key: MftRef with its sequence number
  PermCacheEntry entry;
};
static_assert(sizeof(SecuridCacheItem) <= kSecuridPayloadBytes);
static_assert(sizeof(LegacyCacheItem) <= kLegacyPayloadBytes);

// Volume.sec_options bits the layer reads.
constexpr u32 kSecOptUpgrade = 0x8;       // move old-style descriptors into $Secure
constexpr u32 kSecOptListedGroups = 0x10;  // group membership from the mapping

// Access requests.
constexpr u32 kWantRead = 0x100;
constexpr u32 kWantWrite = 0x80;
constexpr u32 kWantExec = 0x40;
constexpr u32 kWantDelete = 0x2C0;

// An id argument that leaves the owner or group unchanged.
constexpr u32 kIdUnchanged = 0xFFFFFFFFu;

// Where the layer meets the system: the account database and the caller's
// task status file. The C library's by default; tests put their own.
struct PermSystemOps {
  struct passwd* (*getpwnam)(const char* name);
  struct passwd* (*getpwuid)(uid_t uid);
  struct group* (*getgrnam)(const char* name);
  struct group* (*getgrgid)(gid_t gid);
  // Opens "/proc/<tid>/task/<tid>/status" for reading: a descriptor or -1.
  int (*open_task_status)(u32 tid);
};
extern PermSystemOps perm_system_ops;

int sec_in_group(PermContext* ctx, u32 uid, u32 gid);
int sec_in_listed_group(PermContext* ctx, u32 uid, u32 gid);

PermCache* sec_permcache_create(PermContext* ctx, u32 security_id);
PermCache* sec_permcache_grow(PermContext* ctx, u32 security_id);
void sec_permcache_free(PermContext* ctx);
PermCacheEntry* sec_permcache_enter(PermContext* ctx, Inode* ni, u32 uid,
                                    u32 gid, u32 mode);
PermCacheEntry* sec_permcache_find(PermContext* ctx, Inode* ni);
int sec_cache_same_owner_mode(const LruEntry* a, const LruEntry* b);
int sec_cache_same_inode(const LruEntry* a, const LruEntry* b);

// The mode bits that apply to the caller, or -1 (no descriptor).
int sec_caller_perms(PermContext* ctx, Inode* ni, u32 wanted);
// 1 allowed; 0 denied (EACCES, or the errno of a failed lookup; EINVAL for
// an unknown request); 2 a sticky directory owned by another user whose
// write and execute bits the caller holds (the entry's owner decides).
int sec_check_access(PermContext* ctx, Inode* ni, u32 wanted);
// The 12 mode bits, also stored in st (uid, gid, low 12 bits of st_mode);
// 0xFFF without mapping (st untouched); -1 without a descriptor.
int sec_fill_owner_and_mode(PermContext* ctx, Inode* ni, struct stat* st);
// 1 when the caller may act as the owner, else 0 (EPERM).
int sec_caller_owns_inode(PermContext* ctx, Inode* ni);

u32 sec_id_for_new_file(PermContext* ctx, u32 uid, u32 gid, u32 mode,
                        bool is_dir);
int sec_apply_owner_and_mode(PermContext* ctx, Inode* ni, u32 uid, u32 gid,
                             u32 mode);
int sec_change_mode(PermContext* ctx, Inode* ni, u32 mode);
int sec_change_owner(PermContext* ctx, Inode* ni, u32 uid, u32 gid);
int sec_change_owner_and_mode(PermContext* ctx, Inode* ni, u32 uid, u32 gid,
                              u32 mode);

// The security id of the descriptor a child of a parent with descriptor
// `parent_sd` (checked) gets, or 0.
u32 sec_child_descriptor_id(PermContext* ctx, const u8* parent_sd,
                            bool is_dir);
u32 sec_child_inherited_id(PermContext* ctx, Inode* dir, bool is_dir);

// The descriptor's length, copied when size is at least that; -errno.
int sec_get_raw_descriptor(PermContext* ctx, Inode* ni, u8* buffer,
                           std::size_t size);
// 0, or -1 with errno (EINVAL: empty, fails its check, length not exactly
// `size`, flag 0x1; ENOMEM; the store's errno).
int sec_set_raw_descriptor(PermContext* ctx, Inode* ni, const u8* sd,
                           std::size_t size, int flags);

// Copies the selected parts of the checked descriptor `sd` into `buffer`:
// 1, or 0 with EINVAL and the needed size in *needed.
int sec_extract_parts(const u8* sd, u32 selection, u8* buffer,
                      std::size_t size, std::size_t* needed);
// Stores for the inode the descriptor made of the selected parts of `fresh`
// and the others of `old` (both checked): 1 when stored, else 0.
int sec_merge_parts(Volume* vol, const u8* old, const u8* fresh,
                    u32 selection, Inode* ni);

// 4 (the word copied when size >= 4), or -errno.
int sec_get_attrib_value(Inode* ni, void* buffer, std::size_t size);
// 0, or -1 with errno (EINVAL: size below 4; EEXIST: flag 0x1; the flag
// update's errno).
int sec_set_attrib_value(Inode* ni, const void* value, std::size_t size,
                         int flags);

// Closes a permission context: $Secure detached, the mapping and the cache
// freed. 0, or -1 with the first errno of the releases.
int sec_close_context(PermContext* ctx);

}  // namespace oak
