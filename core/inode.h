// Inodes: an open MFT record with the facts the library keeps about it in
// memory, and the $STANDARD_INFORMATION value those facts come from.
//
// StdInfoValue (value of $STANDARD_INFORMATION, type 0x10, unnamed):
//   0x00 s64 created        0x08 s64 data_changed
//   0x10 s64 record_changed 0x18 s64 accessed
//   0x20 u32 file_attributes (FileAttrBits)
//   0x24 12  not interpreted                         short form: 0x30 bytes
//   0x30 u32 owner_id       0x34 u32 security_id
//   0x38 u64 quota_charged  0x40 u64 usn             long form:  0x48 bytes
// The value is resident and at least 0x30 bytes; a value of 0x48 bytes or
// more holds the long form. The services on inodes are in attrs/inode.h.
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/list.h"
#include "core/mft.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct RunEntry;

struct StdInfoValue {
  static constexpr std::size_t kCreated = 0x00;
  static constexpr std::size_t kDataChanged = 0x08;
  static constexpr std::size_t kRecordChanged = 0x10;
  static constexpr std::size_t kAccessed = 0x18;
  static constexpr std::size_t kFileAttributes = 0x20;
  static constexpr std::size_t kOwnerId = 0x30;
  static constexpr std::size_t kSecurityId = 0x34;
  static constexpr std::size_t kQuotaCharged = 0x38;
  static constexpr std::size_t kUsn = 0x40;

  static constexpr u32 kShortBytes = 0x30;
  static constexpr u32 kLongBytes = 0x48;
};

// Inode.state_bits.
enum InodeState : u32 {
  IS_RECORD_DIRTY = 0x1,
  IS_HAS_ALIST = 0x2,
  IS_ALIST_DIRTY = 0x4,
  IS_DIRENTS_STALE = 0x8,
  IS_LONG_STDINFO = 0x10,
  IS_TIMES_PINNED = 0x20,
  IS_SIZES_VALID = 0x40,
  IS_CACHED = 0x80,
  // An extent record that receives what its base record is to name (a new
  // record, an attribute moved in, runs it maps anew): written before the
  // base record.
  IS_WRITE_FIRST = 0x100,
  // An extent record given up: written free after the base record that
  // stopped naming it, then its $MFT:$BITMAP bit is cleared.
  IS_FREE_AFTER_WRITE = 0x200,
  // A given-up extent record that is on disk free: its bit goes next.
  IS_FREE_ON_DISK = 0x400,
};

constexpr u32 kAlistMaxBytes = 0x40000;

struct Inode {
  u64 record_number;  // the reference without its sequence number
  u8* record;         // FileRecord of Volume.record_bytes, owned
  Volume* volume;     // not owned
  u32 state_bits;     // InodeState
  u32 file_attributes;
  u32 alist_bytes;   // at most 0x40000
  u8* alist_copy;    // the whole $ATTRIBUTE_LIST value, owned
  s32 extent_count;  // extents of a base inode; -1 marks an extent inode
  union {
    Inode** extents;    // base inode: its extent inodes (capacity steps of 4)
    Inode* base_inode;  // extent inode: its base
  };
  s64 data_size;       // unnamed $DATA
  s64 allocated_size;  // or its compressed size when flags & 0x8001
  s64 time_created;
  s64 time_data_changed;
  s64 time_record_changed;
  s64 time_accessed;
  u32 owner_id;
  u32 security_id;
  u64 quota_charged;
  u64 usn;
  DListLink cache_link;  // in Volume.inode_buckets
  s32 open_count;
  DListLink open_attrs;  // open AttrHandles (AttrHandle.open_link)
  // Clusters the records no longer map, cleared in $Bitmap once every
  // record of the file is written without them (base inode only).
  RunEntry* held_runs;  // malloc
  s32 held_count;
};

}  // namespace oak
