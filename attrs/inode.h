// Inode services: opening an MFT record as an Inode through the volume's
// inode cache (bucket = record number & 0x1ff), releasing it by reference
// count with write-back of what changed, attaching the extent records its
// attribute list names, storing its $STANDARD_INFORMATION and its times.
// The Inode record, its state bits and the StdInfoValue layout are in
// core/inode.h.
//
// Write-back order: standard information and directory entries, then the
// records in the order that survives a stop at any write: the extent
// records that receive what the base record is to name (IS_WRITE_FIRST),
// the attribute list, the base record, then the other extent records
// (those that lost what the base no longer names, and those given up,
// written free and then cleared in $MFT:$BITMAP). Clusters the records
// stopped mapping are held and cleared in $Bitmap only once every record
// is written without them. A step that fails leaves its dirty bit set so
// that a later release tries again, and stops the writes that would have
// needed it on disk first; the failure is reported as EIO when any step
// failed with EIO, else as EBUSY.
#pragma once

#include <cstddef>
#include <vector>

#include "core/inode.h"
#include "core/mft.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct RunEntry;

// Opens the record named by ref (its sequence number checked when not 0)
// with one more reference. Null with errno: EINVAL (no volume), ENOENT
// (record not in use; no $STANDARD_INFORMATION), EIO (damage), or the
// read's or the allocator's errno.
Inode* inode_fetch(Volume* vol, MftRef ref);
Inode* inode_fetch_core(Volume* vol, MftRef ref);

// The open of inode_fetch over a record the caller has read (protection
// removed) and keeps where it lies for as long as the inode is open: the
// same checks (mft_record_check, in use) and facts, with no read, no cache
// and no allocation of the inode, which is the caller's `out`. 0, or -1
// with inode_fetch's errno. An inode opened so is read from, never
// released: inode_close_in_place frees what the open attached (the list
// copy, extents) and never the record. 0, or -1 with EBUSY when something
// marked it or an extent dirty (the change was not written).
int inode_open_in_place(Volume* vol, MftRef ref, u8* record, Inode* out);
int inode_close_in_place(Inode* inode);

// Drops one reference; the last one writes back what changed, frees the
// extent inodes and the inode. 0 (also for null), or -1 with EIO or EBUSY
// when a write-back failed: the inode then stays open. An extent inode is
// released whole and leaves its base's array.
int inode_release(Inode* inode);
int inode_release_core(Inode* inode);

// A zeroed inode bound to the volume with empty list heads; null with the
// allocator's errno, EINVAL without a volume.
Inode* inode_make_blank(Volume* vol);
Inode* inode_new_blank(Volume* vol);
// Frees the attribute-list copy, the record buffer and the inode.
void inode_discard(Inode* inode);
// Enters the cache (unless VS_NO_CACHES); the reference count becomes 1.
void inode_cache_enter(Inode* inode);
// The base inode of an extent inode, else the inode itself.
Inode* inode_base_of(Inode* inode);
// Sets IS_RECORD_DIRTY on the inode and, for an extent, on its base.
void inode_set_dirty(Inode* inode);

// The extent inode of ref's record, attached to base (or to the base of an
// extent given as base). Null with errno: EINVAL (no base), EIO (another
// sequence number than the attached one; a $MFT extent outside the mapped
// runs of $MFT; ref naming the base record), or the fetch's errno.
Inode* inode_load_extent(Inode* base, MftRef ref);
// Attaches every extent named in the attribute list. 0, or -1 with errno:
// EINVAL (list flag without a copy), EIO (an entry shorter than its header
// or its name, or reaching past the list's end), or the attach's errno.
int inode_load_extents(Inode* inode);

// Writes the inode's attributes, times (unless IS_TIMES_PINNED) and, in the
// long form, owner id, security id, quota charged and USN into its
// $STANDARD_INFORMATION value and marks the inode dirty. 0, or -1 with the
// search's errno, EIO for a value that is not resident or shorter than the
// short form.
int inode_store_std_info(Inode* inode);

// Brings every directory entry that names the inode (one per $FILE_NAME)
// in line with it: file attributes, sizes, reparse tag and times. The
// directory is the inode itself for its own "." name, else dir_hint when it
// is the parent, else the parent opened here. A missing entry is EIO except
// in repair mode. 0, or -1 with the first error.
int inode_update_dir_entries(Inode* inode, Inode* dir_hint);

// Writes back the dirty parts of the inode and of its extents, refreshing
// its directory entries first when they are stale. 0, or -1 with EIO or
// EBUSY; the bits of failed steps stay set.
int inode_write_back(Inode* inode);
int inode_write_back_core(Inode* inode, Inode* dir_hint);
// Writes back, then releases; a failed write-back returns -1 (EBUSY unless
// EIO) and the inode stays open.
int inode_write_back_release(Inode* inode, Inode* dir_hint);
// Writes the dirty records of the inode's file now, in write-back order
// (without the standard information and directory entry steps), for a
// change that must reach the disk at once. 0, or -1 with EIO or EBUSY.
int inode_write_records(Inode* inode);

// Marks an extent record dirty as one that receives what its base record
// is to name: write-back puts it on disk before the base record. A base
// inode is only marked dirty.
void inode_set_dirty_first(Inode* extent);
// Holds clusters that the file's records no longer map: they are cleared
// in $Bitmap once every record of the file is written without them, and
// stay allocated (a leak) when that never happens. 0, or -1 with ENOMEM
// (the clusters then stay allocated).
int inode_hold_clusters(Inode* inode, const std::vector<RunEntry>& runs);
// Gives up an extent record that no longer holds anything the base names:
// it is marked free in memory, written free after the base record, and
// only then cleared in $MFT:$BITMAP; its inode goes with that write-back.
void inode_give_up_extent(Inode* extent);
// Whether an attached extent is a record in use, not one given up.
bool inode_extent_usable(const Inode* extent);

// Sets the times of the mask (1 access, 2 data change, 4 record change) to
// now, for record 5 and records 16 and above on a writable volume; marks
// the record dirty and the directory entries stale.
void inode_touch_times(Inode* inode, int mask);
// Copies creation, data-change, access and record-change time (8 bytes
// each, little-endian) as far as size allows. Bytes copied, 32 for size 0,
// -ERANGE for a size below 8 or no buffer, else -errno of the search.
int inode_times_read(Inode* inode, void* buffer, std::size_t size);
// Pins and sets creation (and, from 16 bytes, data-change; from 24, access)
// time from buffer, the record-change time to now, in the inode, its
// $STANDARD_INFORMATION and every unnamed $FILE_NAME (through the
// attribute list into extent records). 0 when a $FILE_NAME took them, else
// -1 (ERANGE for size below 8, EEXIST for flag 0x1, ENOENT without a
// $FILE_NAME, or the search's errno).
int inode_times_write(Inode* inode, const void* buffer, std::size_t size,
                      int flags);

// 1 when the attribute is the "$Bad" $DATA of record 8, else 0; -1 with
// EINVAL without an attribute.
int inode_is_bad_cluster_stream(u64 record_number, const u8* attr);

}  // namespace oak
