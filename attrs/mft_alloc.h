// Allocating and releasing MFT records: the search of $MFT:$BITMAP
// (Volume.mft_bitmap) for a free record, its growth by a cluster and by 8
// bytes (64 records) at a time, the growth of $MFT:$DATA (Volume.mft_data)
// by 16 records' worth of clusters and its formatting record by record up
// to the record handed out, and the record as a new base or extent Inode.
//
// Records 0 to 63 go only to $MFT itself (its extent records, from record
// 0 on, never past 407); every other search starts at 64 or above. Every
// growth step undoes its own changes when it fails (runlist, cluster bits,
// mapping pairs, sizes) and keeps the first errno.
//
// Volume.free_record_total counts the clear bits of $MFT:$BITMAP plus 8
// records per byte the bitmap has allocated beyond its data size (as the
// mount counts it): a new bitmap cluster adds 8 x the cluster bytes, new
// bitmap bytes inside the allocation add nothing, a record taken or
// released moves it by one.
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrHandle;

// A free record number (>= 64, or from 0 for an extent of $MFT), or -1
// with errno: ENOSPC (none below the limit the bitmap and the data's
// allocation set), EINVAL, or the bitmap read's errno. The search starts
// at Volume.next_record_hint (base null) or after the base's record.
s64 mft_bitmap_seek_clear(Volume* vol, const Inode* base);

// Set or clear one bit of a bitmap attribute (bitmap_attr_set_run).
int mft_bit_set(AttrHandle* bitmap, s64 bit);
int mft_bit_clear(AttrHandle* bitmap, s64 bit);

// Adds one cluster to $MFT:$BITMAP, next to its last run when free. 0; -3
// when the mapping pairs no longer fit in their record and $MFT has just
// been given an attribute list (nothing else changed: call again); or -1
// with errno: EIO (a last run of length 0 or without clusters), ENOSPC (no
// cluster), or the claim's, the merge's, the record edits' or the runlist
// store's errno, with nothing changed.
int mft_bitmap_grow_alloc(Volume* vol);
int mft_bitmap_grow_alloc_call(Volume* vol);
// Raises the initialised (and, when below it, the data) size of
// $MFT:$BITMAP by 8 bytes and writes them as zeros. 0, or -1 with errno
// (EIO for a short write, EINVAL when the allocation has no room): the
// sizes are put back.
int mft_bitmap_grow_init(Volume* vol);

// Adds 16 records' worth of clusters to $MFT:$DATA (one record's worth
// when that much is not free). 0, -3 or -1 as the bitmap growth.
int mft_data_grow_alloc(Volume* vol);
// Makes $MFT:$DATA hold `needed` bytes of formatted records: grows its
// allocation, writes the new records empty, writes the new sizes to
// record 0 and writes $MFT back. 0, or -1 with errno; the sizes are put
// back on failure (clusters already added stay, mapped and recorded).
int mft_data_grow_init(Volume* vol, s64 needed);
// The same for an extent record of $MFT itself: no cluster is claimed
// (the MFT is what is being extended), so the allocation must already
// hold `needed` bytes, else EIO.
int mft_data_init_for_extent(Volume* vol, s64 needed);

// Stores a runlist whose mapping pairs no longer fit in their record:
// through the attribute's extent records when the inode has an attribute
// list (0, or -1 with errno), else gives the inode one and returns -3 so
// that the caller starts again (-1 when that fails).
int mft_runs_commit(AttrHandle* handle);

// A new Inode for a free record: a base record (base null; the hint moves
// past it and it enters the inode cache) or an extent record of base. The
// record is laid out empty and in use, keeping its sequence number; it is
// written with the inode. Null with errno: EINVAL, ENOSPC, or the errno of
// the search, the growth or the record read. A free record whose
// protection is torn is laid out afresh.
Inode* mft_take_record(Volume* vol, Inode* base);
// An extent record of $MFT from records 0 to 407; neither $MFT:$BITMAP nor
// $MFT:$DATA grows. EIO for a record whose bit was clear while it is in
// use.
Inode* mft_take_record_for_mft(Volume* vol);

// Frees the inode's record: the in-use flag is cleared and the sequence
// number raised (0xffff wraps to 1, 0 stays), the record written, its bit
// cleared and the inode released. 0, or -1 with errno: the flag, sequence
// and bit are put back when the write or the clearing fails.
int mft_release_record(Volume* vol, Inode* inode);

}  // namespace oak
