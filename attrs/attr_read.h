// Runlist mapping on demand and the byte reads of attribute values.
//
// A non-resident handle starts without a runlist; the extents it needs are
// decoded from their attribute records the first time a VCN in them is
// asked for, and kept. Reads cover the resident value, the clusters of a
// non-resident value (holes and the part past the initialised size read as
// zeros without touching the device), and, when Volume.raw_encrypted_io is
// on, the raw view of encrypted data:
//
//   raw view = the clusters' bytes up to the data size rounded up to 512,
//              then a u16 trailer: (512 - data size % 512) % 512
//
// Protected blocks (MFT records, index blocks, journal pages) are read and
// written here with their update-sequence protection removed or applied.
#pragma once

#include "attrs/attr.h"
#include "core/runlist.h"
#include "core/types.h"

namespace oak {

// Makes the runlist cover vcn, decoding the extent that holds it when it is
// not mapped yet. 0, or -1 with errno (EINVAL for a negative vcn or a
// missing or resident handle, EIO for damaged or overlapping extents, the
// search's errno).
int attr_load_run_at(AttrHandle* handle, s64 vcn);
// Maps every extent from the one holding vcn to the end of the allocation
// (only the one holding vcn when the handle already has a runlist). Sets
// AH_FULLY_MAPPED when the walk covered everything from VCN 0. 0 or -1.
int attr_load_runs_range(AttrHandle* handle, s64 vcn);
// Maps the whole runlist and sets AH_FULLY_MAPPED. 0, or -1 with EIO for an
// extent chain that does not start at 0, goes backwards or stops short.
// Runs of an extent record past the allocated size are left out: a stop
// between the writes of the attribute's records can leave an extent that
// maps clusters the record holding the sizes does not count yet.
int attr_load_runlist(AttrHandle* handle);
// Decodes one attribute record's mapping pairs into the handle's runlist,
// but the runs of an extent record (lowest VCN above 0) at or past the
// handle's allocated size. 0, or -1 with EIO (a resident record, damaged
// pairs, runs overlapping those mapped) or the allocator's errno.
int attr_merge_record_runs(AttrHandle* handle, const u8* attr);

// The element holding vcn (its LCN a cluster or RUN_HOLE), mapping it on
// demand; the pointer is valid until the runlist next changes. Null with
// EINVAL (no handle, resident, negative vcn), ENOENT (past the end) or EIO.
RunEntry* attr_run_at(AttrHandle* handle, s64 vcn);
// The LCN of vcn (>= 0), RUN_HOLE, RUN_END past the end, RUN_BAD_ARG for
// bad arguments, or -5 when mapping failed.
s64 attr_cluster_of(AttrHandle* handle, s64 vcn);
constexpr s64 kClusterMapFailed = -5;

// Reads count bytes of the value from pos. Bytes read (short at the end of
// the value, or after a device failure once some bytes came in: only the
// bytes actually read, from pos on, are counted), or -1 with errno: EINVAL
// (bad arguments; raw view whose initialised size is not the data size),
// EACCES (encrypted unnamed $DATA without the raw switch), EOPNOTSUPP
// (a compression method other than 1; method 1 is read by
// compress_attr_read_at), EIO (damage; device read of nothing), EOVERFLOW
// (a damaged compressed block).
s64 attr_read_at(AttrHandle* handle, s64 pos, s64 count, void* buffer);
// attr_read_at without its argument checks.
s64 attr_read_core(AttrHandle* handle, s64 pos, s64 count, void* buffer);

// Reads count blocks of block_size (a non-zero multiple of 512) from pos and
// removes their protection. Whole blocks read, or -1: EINVAL for bad
// arguments, EIO when a block is torn (that block then carries "BAAD"),
// else the read's errno. A block whose array does not describe it (a
// zeroed, never-written block) is returned as read.
s64 attr_read_protected(AttrHandle* handle, s64 pos, s64 count,
                        u32 block_size, void* buffer);
// Applies the protection to count blocks, writes them at pos through the
// attribute write path (attr_write_at: the value grows, and holes get
// clusters, as a write needs) and puts the caller's blocks back as they were
// (the update sequence numbers stay raised). Whole blocks written, or -1
// with errno; a block the protection refuses limits the write to the blocks
// before it (the first one refused fails the call with EINVAL).
s64 attr_write_protected(AttrHandle* handle, s64 pos, s64 count,
                         u32 block_size, void* buffer);

// The bytes at the start of every volume that hold the boot sector and its
// code, which no attribute but $Boot's data maps.
constexpr s64 kBootAreaBytes = 8192;
// attr_run_device_offset for a write: also EIO when the bytes would land
// in the volume's first cluster or in the boot area.
s64 attr_run_write_offset(const Volume* vol, const RunEntry* e, s64 offset,
                          s64 n);
// Byte on the device of byte `offset` into run e, for a transfer of n bytes
// inside the run. A run that does not lie wholly inside the volume, or
// arithmetic that overflows, is damage: -1 with EIO.
s64 attr_run_device_offset(const Volume* vol, const RunEntry* e, s64 offset,
                           s64 n);

}  // namespace oak
