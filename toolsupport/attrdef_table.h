// The built-in $AttrDef table that both programs carry (the formatter writes
// it into every new volume, the checker restores it), and the routine that
// opens room inside an MFT record buffer for a new attribute record.
//
// 16 rows of AttrDefEntry (160 bytes each, 2,560 bytes), ascending type
// order, the last row all zero:
//   $STANDARD_INFORMATION 0x10  $ATTRIBUTE_LIST 0x20  $FILE_NAME 0x30
//   $OBJECT_ID 0x40  $SECURITY_DESCRIPTOR 0x50  $VOLUME_NAME 0x60
//   $VOLUME_INFORMATION 0x70  $DATA 0x80  $INDEX_ROOT 0x90
//   $INDEX_ALLOCATION 0xA0  $BITMAP 0xB0  $REPARSE_POINT 0xC0
//   $EA_INFORMATION 0xD0  $EA 0xE0  $LOGGED_UTILITY_STREAM 0x100
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

constexpr std::size_t kAttrDefTableBytes = 2560;

// The table image, little-endian, exactly as written to $AttrDef (a
// reference to the constant array, so sizeof gives its 2,560 bytes).
extern const u8 (&util_attrdef_table)[kAttrDefTableBytes];

// Moves the used part of the record from `pos` up by `count` bytes and raises
// bytes_in_use by count; the gap keeps its old bytes. 0; -28 (-ENOSPC) when
// bytes_in_use + count exceeds bytes_allocated; -5 (-EIO) when the record's
// counts are inconsistent or pos lies outside its used part.
int util_record_make_room(u8* record, u8* pos, u32 count);

}  // namespace oak
