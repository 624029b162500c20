// Index construction of the formatter: ordered insertion of entries into an
// index root held in a record's $INDEX_ROOT, or into the root directory's one
// INDX block; the turn of the root directory's small index into a root plus
// that block; the order of view-index keys; and the entries of $Secure
// ($SDH, $SII), $Quota ($Q, $O) and $ObjId ($O), plus the two routines that
// give a system file its $FILE_NAME and its directory entry. Nothing here
// uses the library's index engine: the indexes of a new volume are small and
// built in order. No insertion writes beyond its record or block.
//
// $Q entry (collation 0x10, key: owner id), 0x48 bytes without SID and 0x58
// with one:
//   0x00 u16 data offset 0x14   0x02 u16 data length 0x30/0x40   0x04 u32 0
//   0x08 u16 entry length       0x0a u16 key length 4  0x0c u16 0  0x0e u16 0
//   0x10 u32 owner id   0x14 u32 version 2   0x18 u32 flags 1
//   0x1c u64 bytes used 0   0x24 u64 change time   0x2c s64 warning -1
//   0x34 s64 hard limit -1  0x3c u64 exceeded time 0  0x44 SID (owner 0x100:
//   S-1-5-32-544), then 4 zero bytes
// $O entry of $Quota (collation 0x11, key: SID), 0x28 bytes:
//   0x00 u16 0x20  0x02 u16 4  0x08 u16 0x28  0x0a u16 0x10
//   0x10 16-byte SID S-1-5-32-544   0x20 u32 owner id 0x100   0x24 u32 0x20
// $O entry of $ObjId (collation 0x13, key: GUID), 0x58 bytes:
//   0x00 u16 0x20  0x02 u16 0x38  0x08 u16 0x58  0x0a u16 0x10
//   0x10 16-byte GUID   0x20 u64 file reference   0x28 48 zero bytes
//
// Every routine returns 0 or a negative errno value (mkf_collate_view:
// -1, 0 or 1).
#pragma once

#include "attrs/unicode.h"
#include "core/types.h"

namespace oak {

// Index names (UTF-16, a 0 unit after the name).
extern const u16 mkf_sdh_name[5];  // "$SDH"
extern const u16 mkf_sii_name[5];  // "$SII"
extern const u16 mkf_q_name[3];    // "$Q"
extern const u16 mkf_o_name[3];    // "$O"

// Entry sizes of the $Quota and $ObjId indexes.
constexpr u32 kQuotaQEntryBytes = 0x48;
constexpr u32 kQuotaQEntryWithSidBytes = 0x58;
constexpr u32 kQuotaOEntryBytes = 0x28;
constexpr u32 kObjIdEntryBytes = 0x58;

// Turns the record's small index root `name` into a root with one child
// entry (VCN 0) over a new INDX block holding every entry, adds the
// same-named $BITMAP and $INDEX_ALLOCATION (the block written to fresh
// clusters), and hands the block (unprotected, malloc'd) out in *block.
// -ENOTDIR without that root, -EINVAL for a root that is not a plain
// resident one, -EOPNOTSUPP for case mode 1.
int mkf_index_upgrade(u8* record, const char* name, u32 name_units,
                      CaseMode case_mode, u8** block);
// Moves the used part of the block's node from `pos` up by `bytes` and
// raises its index length. -ENOSPC when the node's allocated size cannot
// take them, -EINVAL for a position outside the used part.
int mkf_index_block_make_room(u8* block, u8* pos, u32 bytes);
// Order of two view-index keys under a collation rule: 0x10 (u32), 0x11
// (bytes, shorter first), 0x12 (two u32), 0x13 (u32 words, shorter first);
// any other rule gives 0.
int mkf_collate_view(const void* key1, const void* key2, u32 length1,
                     u32 length2, u32 collation_rule);
// Inserts a whole index entry (`entry_length` bytes, a multiple of 8) into
// the record's $INDEX_ROOT `name`, in key order. indexed_type 0x30 orders
// FileNameValue keys by name, 0 view keys by the root's collation rule.
// -ENOSPC when the record cannot take it, -EEXIST for a duplicate key (and
// for a record without that root), -EINVAL for another indexed type.
int mkf_index_root_insert(const u8* entry, u32 entry_length, u8* record,
                          const u16* name, u32 name_units, u32 indexed_type);
// Inserts a $I30 entry for the FileNameValue `key` (key_length bytes) with
// the file reference into the block's node, in name order. The block is one
// mkf_index_upgrade laid out: its node's allocated size is taken as the
// buffer's extent. -ENOSPC when the entry does not fit, -EEXIST for a
// duplicate name.
int mkf_index_block_insert(u8* block, u64 file_ref, const u8* key,
                           u32 key_length);
// One $SDH and one $SII entry into the record's roots for every entry of
// the $SDS image.
int mkf_secure_index_fill(const u8* sds, s64 sds_length, u8* record);
// The two $Q entries (owners 1 and 0x100) and the $O entry of $Quota.
int mkf_quota_index_fill(u8* record);
// The $O entry of $ObjId for the GUID and file reference.
int mkf_objid_index_add(u8* record, const u8* guid, u64 file_ref);
// Gives the child its $FILE_NAME (raising its link count) and puts the entry
// into the parent record's "$I30" root.
int mkf_link_in_root_index(u8* parent, u64 parent_ref, u8* child,
                           u64 child_ref, s64 allocated_size, s64 data_size,
                           u32 file_attributes, u16 packed_ea_size,
                           u32 reparse_tag, const char* name, u8 name_type);
// The same with the entry going into the root directory's INDX block; the
// allocated size is the data size rounded up to 8 when the given one is 0 or
// the child's $DATA is resident.
int mkf_link_in_directory(u8* block, u64 parent_ref, u8* child,
                          u64 child_ref, s64 allocated_size, s64 data_size,
                          u32 file_attributes, u16 packed_ea_size,
                          u32 reparse_tag, const char* name, u8 name_type);

}  // namespace oak
