// The blocks of an index's $INDEX_ALLOCATION: new "INDX" blocks, block
// numbers and VCNs, and the index $BITMAP (one bit per block, grown 8
// bytes at a time) through which blocks are taken and given up.
#pragma once

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak {

// A new zero-filled INDX block at `vcn` (update sequence number 1, no
// entries at all: the caller lays out the node). Null with ENOMEM.
u8* index_block_new(IndexCursor* cursor, s64 vcn, u32 block_size,
                    u8 node_flags);
s64 index_vcn_to_block_number(const IndexCursor* cursor, s64 vcn);
s64 index_block_number_to_vcn(const IndexCursor* cursor, s64 block);

// Creates the 8-byte all-zero $BITMAP of the index when it has none.
int index_bitmap_ensure(IndexCursor* cursor);
// Sets or clears the bit of the block at `vcn`, growing the bitmap by 8
// bytes at a time when setting past its end. 0, or -1 with errno (EIO for
// a clear past the end or a transfer that moved nothing).
int index_bitmap_mark(IndexCursor* cursor, s64 vcn, bool value);
int index_bitmap_set(IndexCursor* cursor, s64 vcn);
int index_bitmap_clear(IndexCursor* cursor, s64 vcn);
// The VCN of the first free block, marked in use; -1 with errno.
s64 index_block_allocate(IndexCursor* cursor);
// $BITMAP and an empty $INDEX_ALLOCATION when missing, then the allocation
// opened into the cursor. 0 or -1.
int index_alloc_ensure(IndexCursor* cursor);

}  // namespace oak
