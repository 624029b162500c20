// The write path of attribute values: the one entry for writing bytes into
// any attribute (resident values patched in their MFT record, which is
// written at once; non-resident values written cluster run by cluster run
// after the attribute was grown, its initialised size raised and the holes
// under the write given clusters), and its two helpers: zeroing a byte
// range over the allocated clusters, and allocating clusters for a hole;
// and for compressed $DATA (method 1, one compression block per write;
// attrs/compress_io.h) the block preparation before a write, the zeros in
// front of a write past the valid data, and the closing flush of the last
// block.
//
// New clusters never show what the disk held before: the part of the first
// new cluster in front of the write is zeroed and the last one is padded
// with zeros; when the write fails or stops part way, the new clusters it
// did not fill go back to being a hole and are freed once the records no
// longer map them.
#pragma once

#include "attrs/attr.h"
#include "core/runlist.h"
#include "core/types.h"

namespace oak {

// Writes count bytes from buffer at position. Bytes written (count, or
// fewer when the device stopped part way before the initialised size had
// to be raised), or -1 with errno: EINVAL (bad arguments, a position or
// count that is negative or whose sum overflows), EACCES (encrypted, unless
// the raw switch is on), EOPNOTSUPP (compressed otherwise than with method
// 1 on $DATA), EIO (damaged runlists or
// records, a device that moves nothing), ENOSPC, or the device's and the
// allocator's errno. A failed write puts back the initialised size (on
// disk too), returns its new clusters and shrinks the attribute to its old
// data size. With VS_READ_ONLY the clusters are not written but the write
// reports success; MFT record writes go out whatever the state.
// Compressed $DATA: the bytes between the initialised size and position
// are written as zeros first; the write stops at the end of the
// compression block holding position (the bytes written say so); a write
// that reaches its block's end stores the block compressed when that saves
// a cluster, any other leaves it plain until attr_flush_compressed.
s64 attr_write_at(AttrHandle* handle, s64 position, s64 count,
                  const void* buffer);

// Writes zeros over the allocated clusters of [position, position + count);
// holes are skipped. 0, or -1 with errno (EINVAL for a null handle or a
// negative position or count).
int attr_zero_clusters(AttrHandle* handle, s64 position, s64 count);

// The cursor stands on a hole at offset_in_run bytes from the run's start;
// gives clusters to the part of the hole that count bytes from there
// cover (whole clusters), zeroes the new clusters in front of the write
// position and lowers update_vcn to the first new VCN. On success the
// cursor stands on the new run and offset_in_run is relative to it. 0, or
// -1 with errno; on failure the runlist and the allocation are as before.
int attr_allocate_hole(AttrHandle* handle, s64 count, s64* offset_in_run,
                       RunEntry** cursor, s64* update_vcn);

// Compressed writes. The compressed-part clusters of the block being
// written: 0 plain (or given clusters just now), k stored compressed in k
// clusters, the clusters per block for a hole.
//
// The cursor stands on a hole of at least one block: the part of it that
// the write's block takes. Lowers update_vcn to the hole's VCN. The block's
// compressed-part clusters, or -1 with errno (EINVAL, EIO for a hole that
// does not end on a block boundary).
int attr_split_compressed_run(AttrHandle* handle, RunEntry** cursor,
                              s64 position, s64 count, s64* update_vcn);
// The cursor stands on a real run: maps the whole runlist, and when a hole
// follows inside the block holding position gives it clusters (the old
// compressed clusters stay in front) and puts the cursor back on the run
// holding position. The compressed-part clusters (the real clusters in
// front of that hole when was_non_resident, else 0; 0 without a hole), or
// -1 with errno.
int attr_prepare_compressed_block(AttrHandle* handle, RunEntry** cursor,
                                  s64 position, s64 count, s64* update_vcn,
                                  int was_non_resident);
// Writes zeros from the initialised size up to position (a resident value
// is resized first): the rest of the initialised size's block, the whole
// blocks between as a hole (or as zero blocks where clusters lie), the
// start of position's block. 0, or -1 with errno; a failure of the first
// zero write leaves the sizes as they were.
int attr_compressed_zero_gap(AttrHandle* handle, s64 position);
// Compresses the last block of a compressed non-resident value when it is
// still plain. 0 on success or when there is nothing to do (also within a
// flush, errno EIO then), 1 with errno on failure: EINVAL, EACCES
// (encrypted), EIO (damaged geometry or runlist), the device's.
int attr_flush_compressed(AttrHandle* handle);

// Writes count bytes as they are over clusters the value already has,
// inside its initialised part, without touching any record or allocating:
// for bitmaps ($Bitmap, an attribute's $BITMAP), whose writes happen while
// the allocator works.
// A resident, compressed or encrypted value, or a range that would need
// clusters or a larger initialised size, gives EOPNOTSUPP. Bytes written
// (short after a device failure once some bytes went out), or -1 with
// errno.
s64 attr_write_in_place(AttrHandle* handle, s64 pos, s64 count,
                        const void* buffer);

}  // namespace oak
