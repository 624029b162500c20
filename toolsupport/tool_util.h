// Small utilities both programs link: the locale set-up, locale text to
// UTF-16 into a caller's buffer, size and range parsing with decimal
// suffixes, a volume open that refuses devices in use and dirty volumes,
// the path text of an inode, a label for an attribute, single-bit lookups
// in $Bitmap and in $MFT's $BITMAP through cached 512-byte windows, the
// system-file tests and an iterator over MFT records by kind.
#pragma once

#include "core/types.h"

namespace oak {

struct AttrSearch;
struct Inode;
struct Volume;

// Sets every locale category from the environment. 0, or 1 when that fails
// (the current locale is then only queried and stays as it was).
int util_locale_from_env();

// Converts locale text to UTF-16. *buf null: a new buffer is handed back
// through it. Otherwise the caller's buffer of `capacity` units is used, and
// reallocated to (units + 1) units when too small. The result is terminated
// by a 0 unit. Returns the unit count, or -1 with errno (EINVAL for a null
// `buf`).
int util_mbs_to_utf16(const char* text, u16** buf, int capacity);

// Parses a non-negative number (base 0: decimal, 0x hex, leading-0 octal).
// With `suffixes`, one of k/K (10^3), m/M (10^6), g/G (10^9), t/T (10^12)
// may follow; "-" or the end of the text always may. A product that does not
// fit in s64 fails. 1 with *value stored, or 0 (EINVAL for null arguments).
int util_size_from_text(const char* text, s64* value, int suffixes);

// Parses "a-b", "a", "-b" (start 0) or "a-" (end 0x7FFFFFFF). 1 with both
// stored, or 0.
int util_range_from_text(const char* text, s64* start, s64* end,
                         int suffixes);

// 1 when the device may be used: it exists and is not in the mount table
// (a mounted device, or a mount table that cannot be read, is usable only
// with `force`). 0 otherwise (EINVAL for a null path).
int util_device_usable(const char* path, int force);

// Mounts the device by name (vol_mount_path) after util_device_usable, with
// force = MF_FIX_MIRROR in `flags`. A volume whose dirty flag is set is
// unmounted again unless forced. The volume, or null with errno: EINVAL,
// EBUSY for a device in use, EUCLEAN for a dirty volume, or the mount's.
Volume* util_volume_open_checked(const char* path, u32 flags);

// The next attribute record of `type` (any name) the search reaches, or
// null with the search's errno.
u8* util_attr_first_of_type(u32 type, AttrSearch* search);
// The first attribute record of `type` inside the bare MFT record, or null
// with errno.
u8* util_record_attr_of_type(u32 type, u8* record);

// The path of the inode from the root ("/a/b"), at most 20 levels, names in
// the locale ("<MFT%llu>" for one that does not convert); names that do not
// fit in the buffer end the text. 1, or 0 (EINVAL for bad arguments, or a
// path deeper than 20 levels).
int util_inode_path_text(Inode* inode, char* buffer, int size);

// "NAME" or "NAME(stream)" for an attribute record: the type's name from
// the volume's $AttrDef ("<UNKNOWN>" when absent), the stream name when it
// has one ("<UNKNOWN>" when it does not convert). Always 0 (EINVAL for a
// missing record or buffer).
int util_attr_label_text(Volume* vol, const u8* attr, char* buffer, int size);

// The $Bitmap bit of a cluster (bits past the end of the bitmap read as
// set) and the $MFT $BITMAP bit of a record (past the end: clear). Non-zero
// when set, 0 when clear, -1 with errno on failure. Each keeps one window of
// 4,096 bits for the process, read again for a bit outside it, for another
// volume, and once the volume's allocator changed the bitmap
// (Volume.bitmap_generation).
int util_cluster_bit(Volume* vol, s64 cluster);
int util_record_bit(Volume* vol, s64 record);

// 1 for records 0 to 10, and 11 on NTFS 3.x; 0 for others; -1 without a
// volume (from 11 on).
int util_record_is_system(const Volume* vol, s64 record);
// 1 for a system record (or an extent of one) and for a file whose first
// name's parent is one (other than the root); 0 for others; -1 without an
// inode, a volume, or a $FILE_NAME.
int util_inode_is_system(Inode* inode);

// RecordWalk.wanted and RecordWalk.kind bits.
enum RecordKind : u32 {
  RK_IN_USE = 0x01,
  RK_FREE = 0x02,
  RK_HAS_DATA = 0x04,
  RK_DIRECTORY = 0x08,  // $INDEX_ROOT named $I30, tested only when wanted
  RK_SYSTEM = 0x10,
  RK_USER = 0x20,
  RK_HAS_STD_INFO = 0x40,  // or has an $ATTRIBUTE_LIST
  RK_NO_STD_INFO = 0x80,
};

// The state of a walk over the MFT's records (zero-filled when made).
struct RecordWalk {
  u32 wanted;      // RecordKind bits asked for
  u32 kind;        // RecordKind bits of the current record
  Inode* inode;    // the current record's inode
  Volume* volume;
  s64 record;      // -1 before the first step
  bool placeholder;  // inode is the walk's own copy of a free record
};

// A new walk (record -1), or null with errno (EINVAL without a volume).
RecordWalk* util_walk_new(Volume* vol);
// Steps to the next record whose kind shares a bit with `wanted`: 0 with
// walk->inode held (a free record comes as a placeholder inode holding a
// copy of its raw bytes), 1 past the last record, -1 on failure (a negative
// errno when releasing the previous inode failed). Records in use that do
// not open are passed over.
int util_walk_next(RecordWalk* walk);
// Releases the held inode and frees the walk; null is ignored.
void util_walk_free(RecordWalk* walk);

}  // namespace oak
