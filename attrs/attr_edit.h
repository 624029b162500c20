// Edits of attribute records inside MFT records: opening a gap, resizing a
// record or a resident value (buffer level), and on inodes inserting a
// resident or non-resident record at its sorted place with the record's
// next instance number, deleting one, changing its flags, moving it into
// another record of the file, and creating and deleting whole attributes,
// keeping the base inode's attribute list (attrs/alist.h) in step.
//
// Records built by the inserts (zeros wherever no field is written):
//   resident:     header 0x18, name at 0x18 (offset 0 when unnamed), value
//                 at 0x18 + align8(2 x name units); indexed flag for
//                 $FILE_NAME; length = value offset + align8(value length)
//   non-resident: header 0x40 (0x48 when flags & 0x8001), name right after
//                 it (name offset = header size also when unnamed), mapping
//                 pairs at length - align8(pairs size); compression unit 4
//                 when flags & 0x1; highest VCN -1 when the lowest VCN is 0
//
// Every insertion checks that the record has room before it moves a byte,
// and one that fails after the record went in takes it out again, so the
// record is as it was.
//
// The buffer-level edits (open_gap, set_length, value_set_length) trust
// nothing in the record: they refuse with EIO a record whose counts
// mft_record_counts_ok (core/mft.h) does not accept, or an attribute that
// does not lie inside the used part.
#pragma once

#include "core/types.h"

namespace oak {

struct Inode;
struct AttrSearch;
struct AttrHandle;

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

// Inserts a resident record (value null: zeros) into the inode's own record
// at its sorted place (type, name, value). The record's byte offset, or -1
// with errno: EINVAL (null inode, null name with units), EPERM (the type may
// not be resident), EEXIST (the file has an attribute of that type and name;
// for $FILE_NAME, of that value too), ENOSPC (no room), EIO (damaged
// record), or the list's errno.
int attr_record_insert_inline(Inode* inode, u32 type, const u16* name,
                             u8 name_len, const void* value, u32 value_len,
                             u16 flags);
// Inserts a non-resident record with pairs_size (at least 1) bytes of
// mapping pairs, the first one 0 (an empty runlist when lowest_vcn is 0).
// The record's byte offset, or -1 with errno as above (EPERM: the type must
// stay resident).
int attr_record_insert_runs(Inode* inode, u32 type, const u16* name,
                            u8 name_len, s64 lowest_vcn, int pairs_size,
                            u16 flags);

// Deletes the record the search stands on: its list entry first (so a
// failure there changes nothing), then the record. An extent record left
// empty is freed (the base record never is: its inode belongs to the
// caller, who decides about the file); a list that names no other record than the base is
// deleted too, clusters and all. 0, or -1 with errno (EINVAL, EIO, the
// list's errno). The search must be rewound afterwards.
int attr_record_delete(AttrSearch* search);

// Creates an attribute with `size` bytes of `value` (null: zeros, or an
// empty stream of that size): resident when it may be and fits, else
// non-resident; into the base record, an extent record with room, or a new
// extent record (the inode gets an attribute list when it needs one). 0, or
// -1 with errno: EINVAL (null inode, negative size, $ATTRIBUTE_LIST, a value
// missing for a type that must stay resident), ERANGE (outside $AttrDef's
// limits; resident-only above the record size), ENOSPC, EIO, or the
// allocator's or the write path's errno.
int attr_create(Inode* inode, u32 type, const u16* name, u8 name_len,
                const void* value, s64 size);

// flags of the first matching record = (old & ~mask) | (flags & mask). 0, or
// -1 with ENOENT (or the search's errno).
int attr_record_update_flags(Inode* inode, u32 type, const u16* name,
                             u32 name_len, u16 flags, u16 mask);

// Frees the attribute's clusters and removes all its records; the handle
// stays open for attr_release. 0, or -1 with errno (the deletion goes on
// after a failure to free clusters).
int attr_delete(AttrHandle* handle);

// Moves the record the list-mode search stands on into `target`, a record
// of the same file, with the target's next instance number, and points its
// list entry there. 0 (also for a target that already holds it), or -1 with
// errno: EINVAL (bad search or target, search not in list mode), EEXIST
// (the target has an attribute of that type and name), ENOSPC, EIO.
int attr_record_relocate_to(AttrSearch* search, Inode* target);
// Moves it into the first extent record with room for it and extra_bytes
// more, else into a new extent record. 0, or -1 with errno (EINVAL without
// an attribute list).
int attr_record_relocate_away(AttrSearch* search, int extra_bytes);

}  // namespace oak
