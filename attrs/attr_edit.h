// Edits of attribute records inside an MFT record buffer: opening a gap,
// resizing a record or a resident value.
//
// The buffer-level edits (open_gap, set_length, value_set_length) trust
// nothing in the record: they refuse with EIO a record whose counts
// mft_record_counts_ok (core/mft.h) does not accept, or an attribute that
// does not lie inside the used part.
#pragma once

#include "core/types.h"

namespace oak {

// Reserve kept free at the end of a record for $INDEX_ROOT growth.
constexpr u32 kIndexRootReserve = 0x78;

// Opens a gap of size (rounded up to 8) bytes at `at` by moving the used part
// up. 0, or -1 with EINVAL (at outside [first attribute, end marker]),
// ENOSPC (no room) or EIO (inconsistent record).
int attr_record_open_gap(u8* record, u8* at, u32 size);

// Resizes the attribute record (new length rounded up to 8; 0 cuts it out).
// 0; -1 with ENOSPC or EIO; -2 with ENOSPC when a growing $INDEX_ROOT would
// reach into the last 0x78 bytes of the record.
int attr_record_set_length(u8* record, u8* attr, u32 new_length);

// Resizes a resident value; new bytes read as zeros. 0, or the result of
// attr_record_set_length (-1 with EINVAL for a non-resident attribute, EIO
// for a value outside the attribute or starting inside its header).
int attr_value_set_length(u8* record, u8* attr, u32 new_value_length);

}  // namespace oak
