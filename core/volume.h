// The Volume: the library's handle on one NTFS file system, with its state
// bits, the mount-flag word callers pass when opening one, and the
// allocator's zone bits. Every layer reads it, so it sits at the bottom;
// volume/volume.h brings volumes up from a device and tears them down.
#pragma once

#include <cstddef>

#include "core/list.h"
#include "core/types.h"

namespace oak {

struct Device;
struct Inode;
struct AttrHandle;
struct IndexCursor;
struct LruCache;
struct AttrDefEntry;
struct RunEntry;

// VolumeState bits (Volume.state_bits).
enum VolumeState : u32 {
  VS_READ_ONLY = 0x1,
  VS_CASE_SENSITIVE = 0x2,
  VS_JOURNAL_CLEARED = 0x4,
  VS_LIST_SYSTEM = 0x8,
  VS_LIST_HIDDEN = 0x10,
  VS_DOT_HIDDEN = 0x20,
  VS_COMPRESS_OK = 0x40,
  VS_FIXUP_QUIET = 0x80,
  VS_NO_CACHES = 0x100,
  VS_REPAIR_MODE = 0x200,
  VS_KEEP_LOGFILE = 0x400,
  VS_OWN_DEVICE = 0x800,
  VS_PROBE_UNUSED = 0x1000,
  VS_OPEN_FREE_RECORDS = 0x2000,
};

// MountFlags: the word passed to bring-up and mount.
enum MountFlags : u32 {
  MF_READ_ONLY = 0x1,
  MF_SYNC_IO = 0x10,
  MF_KEEP_JOURNAL = 0x10000,
  MF_REPLAY_FIRST = 0x01000000,
  MF_CHECKER = 0x02000000,
  MF_LOAD_ONLY = 0x04000000,
  MF_FIX_MIRROR = 0x10000000,
  MF_SKIP_HIBERNATION_TEST = 0x20000000,
  MF_NO_CACHES = 0x40000000,
  MF_DRY_RUN = 0x80000000,
};

// ZoneBits (Volume.zone_full_bits): zones a search found full.
enum ZoneBits : u8 {
  ZONE_MFT = 0x1,
  ZONE_ABOVE = 0x2,
  ZONE_BELOW = 0x4,
};

constexpr int kInodeBuckets = 512;

struct Volume {
  Device* device;
  char* label_text;
  u32 state_bits;
  Inode* volume_inode;
  u8 version_major;
  u8 version_minor;
  u16 volume_flags;
  u16 sector_bytes;
  u8 sector_shift;
  u32 cluster_bytes;
  u32 record_bytes;
  u32 index_block_bytes;
  u8 cluster_shift;
  u8 record_shift;
  u8 index_block_shift;
  u8 zone_full_bits;
  s64 next_record_hint;
  s64 mft_reserve_begin;
  s64 mft_reserve_end;
  s64 cursor_mft;
  s64 cursor_above;
  s64 cursor_below;
  s64 cluster_count;
  Inode* bitmap_inode;
  AttrHandle* bitmap_data;
  s64 mft_start_lcn;
  Inode* mft_inode;
  AttrHandle* mft_data;
  AttrHandle* mft_bitmap;
  Inode* sec_store_inode;
  IndexCursor* sii_cursor;
  IndexCursor* sdh_cursor;
  s32 sec_busy_depth;
  u32 sec_options;
  u32 mirror_records;
  s64 mirror_start_lcn;
  Inode* mirror_inode;
  AttrHandle* mirror_data;
  u16* upcase_table;
  u32 upcase_units;
  u16* lowcase_table;
  AttrDefEntry* attrdef_table;
  s32 attrdef_bytes;
  s64 free_cluster_total;
  s64 free_record_total;
  s32 raw_encrypted_io;
  LruCache* securid_cache;
  LruCache* legacy_cache;
  // A stamp of the state of $Bitmap and $MFT:$BITMAP, unique in the process:
  // a copy of bitmap bits taken under one stamp is stale under any other,
  // also once this volume is gone and another sits at its address. 0 (a
  // Volume not made by vol_new) stamps nothing.
  u64 bitmap_generation;
  // Clusters that no release clears while they are set here: another file
  // maps them too (attrs/cluster.h, cluster_pin_runs). Not owned.
  const RunEntry* pinned_runs;
  std::size_t pinned_count;
  DListLink inode_buckets[kInodeBuckets];
};

// A zero-filled Volume whose inode-cache heads are empty lists, with a
// bitmap stamp of its own; null with the allocator's errno.
Volume* vol_new();

// Where vol_new takes the memory of a Volume and vol_teardown gives it back:
// calloc and free, unless a test puts its own pair here to make a new
// volume land where an earlier one lay (it then tears its volumes down
// through vol_teardown alone).
struct VolumeMemory {
  void* (*take)(std::size_t bytes);  // zero-filled, or null with errno
  void (*give_back)(void* block);
};
extern VolumeMemory vol_memory;

// Gives the volume's bitmaps a new stamp: called by whatever changes their
// bits, so that every copy taken before is known stale.
void vol_bitmaps_changed(Volume* vol);

// Clean-up helper: when *saved holds 0, store the current errno in it. Call
// after each failed release so the first error survives.
void util_keep_first_errno(int* saved);

}  // namespace oak
