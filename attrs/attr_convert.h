// Moving an attribute's value between the two record forms, the resize of a
// resident value (which decides when a value no longer fits and makes room:
// other attributes made non-resident, attributes moved out, an attribute
// list, a new extent record), and the switch of a non-resident first record
// between the plain and the sparse layout.
//
// Record forms (AttrHeader offsets):
//   resident      name at 0x18, value at align8(0x18 + 2 x name units)
//   non-resident  name at 0x40 (0x48 with the compressed-size field),
//                 mapping pairs at align8(name offset + 2 x name units);
//                 0x22 compression unit 4 for method 1 and for sparse
// A resident attribute's sizes as the handle keeps them: initialised = data
// = value length, allocated = compressed = align8(value length).
//
// Both conversions prepare the new record and the value in scratch memory
// first: when a step fails, the record, the handle and the clusters are as
// they were.
#pragma once

#include "attrs/attr.h"
#include "core/types.h"

namespace oak {

// Makes a resident attribute non-resident; search stands on its record.
// 0, or -1 with errno: EINVAL (already non-resident, a value outside its
// record), EPERM (the type must stay resident), ENOSPC (no clusters, or no
// room for the record), EIO (a short write), or the allocator's errno.
int attr_convert_to_runs(AttrHandle* handle, AttrSearch* search);
// Makes a non-resident attribute resident; search stands on its first
// record. 0, or -1 with errno: EINVAL (not the first record, resident, an
// attribute with extent records), EPERM ($MFT's $BITMAP,
// $INDEX_ALLOCATION), EOPNOTSUPP (encrypted), ENOSPC (no room), EIO (a
// short read).
int attr_convert_to_inline(AttrHandle* handle, AttrSearch* search);

// Resizes a resident value (force_runs: make it non-resident at its
// current size). 0; -1 with errno; -2 with ENOSPC when the record holds
// nothing but this attribute, or the $INDEX_ROOT reserve would be used.
int attr_inline_resize(AttrHandle* handle, s64 new_size, int force_runs);
int attr_inline_resize_entry(AttrHandle* handle, s64 new_size);
// Makes the attribute non-resident at its current size; a result of 0 that
// leaves it resident is -1 with EIO.
int attr_inline_resize_strict(AttrHandle* handle);

// For the record with lowest VCN 0 (any other: 0 at once): records the
// allocated size, switches between the plain and the sparse layout as the
// runlist's holes (mode 2: the recorded state) require, and records the
// compressed size. 0; -1 (search freed); -2 (search freed, the caller
// starts its store again: an attribute list was made or the record moved);
// -3 with errno (the search is still the caller's).
int attr_update_sparse_layout(AttrHeader* attr, AttrHandle* handle,
                              u8* record, int mode, AttrSearch* search);

}  // namespace oak
