// Reparse points of files: the $REPARSE_POINT attribute, the reparse-point
// bit (0x400) of the file's attributes and the file's entry in
// $Extend/$Reparse:$R (key: tag, file reference), kept in step. The layouts
// and the value check are in security/reparse.h.
//
// The set and remove operations leave the file's inode and $Reparse marked
// dirty for the caller's write-back. A failure leaves attribute, bit and
// index as they were before the call.
#pragma once

#include <cstddef>

#include "core/types.h"
#include "security/objid_store.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrHandle;
struct IndexCursor;

// The name "$R" of the index.
extern const u16 ReparseIndexName[3];
constexpr u32 kReparseIndexNameUnits = 2;
// FileAttrBits: the file is a reparse point.
constexpr u32 kFileAttrReparsePoint = 0x400;

// A cursor on $R of $Reparse, holding the $Reparse inode; null with errno
// (ENOENT when $Extend has no $Reparse). Close it with view_index_close.
IndexCursor* reparse_index_open(Volume* vol);
// Inserts the entry {tag, the inode's reference}: 0, or -1 with errno.
int reparse_index_insert(Inode* ni, IndexCursor* cursor, u32 tag);
// Removes the $R entry {tag of the open $REPARSE_POINT, its file's
// reference}; the tag goes to *tag. The attribute's data size (0 for an
// empty attribute, nothing looked up), or -1 with errno: ENODATA for a
// value shorter than 4 bytes, the lookup's or the removal's errno.
s64 reparse_index_remove_for(AttrHandle* handle, IndexCursor* cursor,
                             u32* tag);
// Stores `value` (size bytes) as the inode's $REPARSE_POINT and indexes its
// tag, replacing the entry of the value held before; the reparse-point bit
// is set. 0, or -1 with errno; on failure the old value and entry are put
// back (or, when that fails too, the attribute is deleted and the bit
// cleared).
int reparse_value_store(Inode* ni, IndexCursor* cursor, const u8* value,
                        std::size_t size);
// The value's size, copied when `size` is at least that; a negative errno:
// ENODATA (the file is not a reparse point, or has no value), EIO (a value
// above 16 KiB).
int reparse_value_get(Inode* ni, u8* buffer, std::size_t size);
// Gives the inode the reparse point `value`. 0, or -1 with errno: EINVAL
// (reparse_data_check), ENODATA (SET_REPLACE_ONLY and absent), EEXIST
// (SET_CREATE_ONLY and present), EOPNOTSUPP (a new one below NTFS 3.0), the
// index open's or the store's errno.
int reparse_value_set(Inode* ni, const u8* value, std::size_t size, int flags);
// Removes the reparse point, its entry and the bit. 0, or -1 with errno:
// EINVAL, ENODATA (no $REPARSE_POINT), the index open's errno, the
// deletion's errno (the entry is then put back).
int reparse_value_remove(Inode* ni);
// Before a file is deleted: removes its $R entry. 0 also when it has no
// $REPARSE_POINT or the volume no $Reparse; -1 with errno otherwise.
int reparse_drop_for_inode(Inode* ni);
// 1 when the inode's reparse point is a mount point or a symbolic link,
// else 0 (no value, fewer than 4 bytes, another tag).
int reparse_is_link(Inode* ni);

}  // namespace oak
