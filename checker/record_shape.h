// The attribute records of one MFT record, found in one pass, for a
// record plain enough that the library's searches over it come down to
// that pass: every attribute record sane (attr_record_sane) up to the end
// marker inside bytes in use, at most kShapeMaxAttrs of them, and no
// $ATTRIBUTE_LIST, so that no search leaves the record. For such a record
// attr_seek of a type T finds the first attribute record whose type is T
// or above when it is of type T (and unnamed, when asked for the unnamed
// one), a search that goes on does the same from the next record,
// attr_next_record yields each in turn, and inode_fetch opens it exactly
// when it is in use and its first record of type $STANDARD_INFORMATION or
// above is an unnamed resident $STANDARD_INFORMATION of at least the short
// form. The passes over every record use the shape to do in one reading
// what would take a search each; a record that has none goes the
// library's way.
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;

constexpr u32 kShapeMaxAttrs = 32;

struct RecordShape {
  u32 count;                      // attribute records before the end marker
  const u8* attr[kShapeMaxAttrs];
};

// Fills the shape of a record that mft_record_check passed. False when the
// record is not plain enough (the shape is then not to be used).
bool chk_record_shape(const u8* record, RecordShape* shape);

// The attribute record attr_seek(type, name) would find on a fresh search,
// or going on from record `from` (the index after the one it stands on):
// its index, or -1 for ENOENT. `unnamed`: attr_seek with EmptyName; else
// with any name.
int chk_shape_seek(const RecordShape* shape, u32 type, bool unnamed,
                   u32 from = 0);

// Whether inode_fetch would open the record (`vol` for its state bits).
bool chk_shape_opens(const Volume* vol, const u8* record,
                     const RecordShape* shape);

// The $FILE_NAME values the orphan scan takes from the record
// (chk_next_file_name's answers): the first `max` of them, in *names; their
// count.
int chk_shape_orphan_names(const RecordShape* shape, const u8* names[],
                           int max);

}  // namespace oak
