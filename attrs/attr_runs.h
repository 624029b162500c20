// Keeping a non-resident attribute's records in step with its runlist and
// sizes: the mapping-pairs store across the base record and its extent
// records, growing and shrinking the allocation, the size change of any
// attribute, and the whole-attribute helpers built on them (whole value,
// named $DATA streams, presence, delete by name, bitmap zero count).
//
// Set-size modes (attr_set_size_core, attr_runs_grow, attr_store_runlist):
//   0  clusters are always allocated; the sparse layout is recomputed
//   1  $DATA of a version 3 volume grows by one hole run; the sparse layout
//      is recomputed from the runlist
//   2  as 1, but the recorded sparse state is kept (an appending write fills
//      the hole next)
// Other types, and volumes of major version 2 or less, always get clusters.
//
// While storing, an extent record the runlist no longer reaches is marked
// with highest VCN -2 and deleted once the runlist is stored.
#pragma once

#include "attrs/attr.h"
#include "core/types.h"

namespace oak {

struct Inode;

// Encodes the runlist from from_vcn (or from 0, when the first record's
// layout has to change between the plain and the sparse form) into the
// attribute's records: records are resized and filled, new extent records
// taken when the pairs do not fit, extent records past the end deleted.
// 0, or -1 with errno: EINVAL (no handle, no runlist, resident), EIO
// (damaged runlist or records), ENOSPC (no room that any move could make),
// or the errno of the record edits and the allocator. Records changed
// before a failure stay changed in memory, their inodes marked dirty.
int attr_store_runlist(AttrHandle* handle, s64 from_vcn, int mode);
int attr_store_runlist_from(AttrHandle* handle, s64 from_vcn);

// Ends the allocation at new_size (rounded up to a cluster, or to a
// compression block) and sets the data size, and the initialised size when
// it lies above. The runlist is cut and stored first and the clusters are
// freed only once the records no longer map them. A new size of 0 makes the
// attribute resident when that can be done. 0, or -1 with errno (ERANGE
// from the size limits, EIO, or the store's errno).
int attr_runs_shrink(AttrHandle* handle, s64 new_size);
// Extends the allocation to cover new_size (clusters, or one hole run for
// $DATA in modes 1 and 2 on version 3 volumes) and sets the data size. A
// failure frees what was added and leaves the runlist as it was. 0, or -1.
int attr_runs_grow(AttrHandle* handle, s64 new_size, int mode);
int attr_runs_grow_entry(AttrHandle* handle, s64 new_size, int mode);

// Sets the data size of any attribute. 0; -1 with errno (EINVAL: no
// handle, a negative size, $MFT's $DATA; EACCES: encrypted; EOPNOTSUPP:
// compressed otherwise than by method 1); -2 with ENOSPC when a resident
// value cannot grow in its record and nothing can be moved.
int attr_set_size_core(AttrHandle* handle, s64 new_size, int mode);
// attr_set_size_core in mode 1; the handle's AH_APPENDING and
// AH_NEWLY_NON_RESIDENT bits are cleared whatever the result.
int attr_set_size(AttrHandle* handle, s64 new_size);
int attr_set_size_plain(AttrHandle* handle, s64 new_size);

// The whole value of the attribute in a buffer from util_alloc (the caller
// frees it), its size through out_size when given; null with errno (the
// open's, the allocator's, EIO for a short read).
void* attr_load_value(Inode* inode, u32 type, const u16* name, u32 name_len,
                      s64* out_size);

// Reads from / writes to the named $DATA stream. The read stops at the data
// size; the write grows the stream. Bytes moved (fewer when the transfer
// stopped part way: at the end for a read, at a failure once some bytes
// moved), or the negated errno (-EINVAL for a negative offset or a
// transfer whose end overflows).
s64 attr_stream_read(Inode* inode, const u16* stream_name, u32 name_len,
                     void* buffer, s64 size, s64 offset);
s64 attr_stream_write(Inode* inode, const u16* stream_name, u32 name_len,
                      const void* buffer, s64 size, s64 offset);

// True when the inode has an attribute of the type and name.
bool attr_is_present(Inode* inode, u32 type, const u16* name, u32 name_len);
// Deletes the attribute of the type and name: the result of attr_delete,
// -1 with EINVAL for a null inode, or the open's errno.
int attr_drop_by_name(Inode* inode, u32 type, const u16* name, u32 name_len);

// Entry i of the 256-byte table is the number of zero bits in byte i; from
// util_alloc (the caller frees it), null when out of memory.
u8* attr_zero_bit_table();
// Zero bits of a bitmap attribute's value, or -1 with errno (nothing read,
// a failed read, out of memory).
s64 attr_count_clear_bits(AttrHandle* bitmap);

}  // namespace oak
