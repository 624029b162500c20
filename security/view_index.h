// The view indexes of $Extend ($ObjId:$O, $Reparse:$R): opening one through
// its file's name and closing the cursor so that what changed is written.
#pragma once

#include "core/types.h"

namespace oak {

struct AttrHandle;
struct Inode;
struct Volume;
struct IndexCursor;

// Opens the file `file_name` of $Extend (record 11) and a cursor on its
// index `index_name` (units long); the cursor holds the file's inode. Null
// with errno: ENOENT when $Extend has no such file, else the open's errno.
IndexCursor* view_index_open(Volume* vol, const char* file_name,
                             const u16* index_name, u32 units);
// Writes what the cursor changed now: its block, and the index's inode
// with the root. The cursor is reset. 0, or -1 with the first errno (the
// inode stays dirty, so a later write-back tries again).
int view_index_flush(IndexCursor* cursor);
// Frees the cursor and releases its inode. After a change (`changed`) the
// cursor's entry and the inode are marked dirty first, so the block is
// written as the cursor goes and the root with the inode. 0 with errno as
// it was on entry, or -1 with the first errno.
int view_index_close(IndexCursor* cursor, bool changed);

// Before a file is deleted: takes the entry of the inode's unnamed
// attribute `type` out of the store's view index, which `open` opens;
// `remove` takes it out (>= 0, or -1 with errno) and says whether it did.
// 0 also when the inode has no such attribute or the volume no such index;
// -1 with the first errno otherwise.
int view_index_drop_for_inode(Inode* ni, u32 type,
                              IndexCursor* (*open)(Volume* vol),
                              s64 (*remove)(AttrHandle* handle,
                                            IndexCursor* cursor,
                                            bool* removed));

}  // namespace oak
