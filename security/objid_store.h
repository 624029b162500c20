// Object ids of files: the $OBJECT_ID attribute (the 16-byte id) and its
// entry in $Extend/$ObjId:$O (the id as key, the file's reference and the
// birth volume, birth object and domain ids as data), kept in step. The
// layouts are in security/objid.h.
//
// The set and remove operations leave the file's inode and $ObjId marked
// dirty for the caller's write-back. A failure leaves attribute and index
// as they were before the call.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrHandle;
struct IndexCursor;

// Create/replace flags of the set operations.
enum SetFlags : int {
  SET_CREATE_ONLY = 1,   // the attribute must not exist yet
  SET_REPLACE_ONLY = 2,  // the attribute must exist already
};

// The name "$O" of the index.
extern const u16 ObjIdIndexName[3];
constexpr u32 kObjIdIndexNameUnits = 2;

// A cursor on $O of $ObjId, holding the $ObjId inode; null with errno
// (ENOENT when $Extend has no $ObjId). Close it with view_index_close.
IndexCursor* objid_index_open(Volume* vol);
// Builds the $O entry of the 64-byte ObjIdValue for the inode (its record
// number and sequence number) and inserts it: 0, or -1 with errno (EEXIST
// when the id is indexed already).
int objid_index_insert(Inode* ni, IndexCursor* cursor, const u8* value);
// Removes the $O entry of the object id the open $OBJECT_ID holds, when the
// index has one naming this file: its ids go to bytes 16 to 63 of `out`
// (64 bytes; bytes 0 to 15 get the id). The attribute's data size (0 for an
// empty attribute, nothing looked up), or -1 with errno: ENODATA for a
// value shorter than 16 bytes, the lookup's or the removal's errno.
s64 objid_index_remove_for(AttrHandle* handle, IndexCursor* cursor, u8* out);
// 0 when $O holds `id` (16 bytes) for the inode's record (the sequence
// number is not compared); its three further ids go to bytes 16 to 63 of
// `out` (64 bytes). -1 otherwise.
int objid_index_find(Inode* ni, const u8* id, u8* out);
// Makes sure the inode has an unnamed $OBJECT_ID, creating an empty one
// when the flags allow it. 0, or -1 with errno: EEXIST (SET_CREATE_ONLY and
// present), ENODATA (SET_REPLACE_ONLY and absent), EOPNOTSUPP (no object
// ids below NTFS 3.0), or the creation's errno.
int objid_attr_prepare(Inode* ni, int flags);
// Stores the 16-byte id of the 64-byte `value` in the inode's $OBJECT_ID
// and indexes `value`, replacing the entry of the id held before. 0, or -1
// with errno; on failure the old value and entry are put back (or, when
// that fails too, the attribute is deleted so no value is left unindexed).
int objid_value_store(Inode* ni, IndexCursor* cursor, const u8* value,
                      std::size_t size);
// The object id: 16, or 64 when $O holds the entry for this file; the
// bytes are copied when `size` is at least that. A negative errno: ENODATA
// (no $OBJECT_ID), EOPNOTSUPP (a value that is not 16 bytes).
int objid_value_get(Inode* ni, u8* buffer, std::size_t size);
// Gives the inode the object id `value` (16 to 64 bytes; missing trailing
// ids are zeros). 0, or -1 with errno: EINVAL, EEXIST (the id is indexed
// already, for any file), the flags' errors of objid_attr_prepare, or the
// store's errno.
int objid_value_set(Inode* ni, const u8* value, std::size_t size, int flags);
// Removes the object id and its index entry. 0, or -1 with errno: EINVAL,
// ENODATA (no $OBJECT_ID), the index open's errno, the deletion's errno
// (the entry is then put back).
int objid_value_remove(Inode* ni);
// Before a file is deleted: removes its $O entry. 0 also when it has no
// $OBJECT_ID or the volume no $ObjId; -1 with errno otherwise.
int objid_drop_for_inode(Inode* ni);

}  // namespace oak
