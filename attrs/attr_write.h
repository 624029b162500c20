// The write path of attribute values: the one entry for writing bytes into
// any attribute (resident values patched in their MFT record, which is
// written at once; non-resident values written cluster run by cluster run
// after the attribute was grown, its initialised size raised and the holes
// under the write given clusters), and its two helpers: zeroing a byte
// range over the allocated clusters, and allocating clusters for a hole.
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
// the raw switch is on), EOPNOTSUPP (compressed), EIO (damaged runlists or
// records, a device that moves nothing), ENOSPC, or the device's and the
// allocator's errno. A failed write puts back the initialised size (on
// disk too), returns its new clusters and shrinks the attribute to its old
// data size. With VS_READ_ONLY the clusters are not written but the write
// reports success; MFT record writes go out whatever the state.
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

}  // namespace oak
