// Making room in an index B+tree: growing the root in its MFT record,
// pushing the root's entries down into a new block when the record cannot
// hold more, and splitting a full block around its median (the parent
// first, so that a key is always reachable; a failed second write puts
// the parent back and leaves at most an unreferenced block marked in
// $BITMAP).
//
// Results: 0 done, -1 failed (errno set), -2 the MFT record cannot hold a
// larger root, -3 room was made and the operation must start again from a
// fresh lookup.
#pragma once

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak {

// The entry at position count / 2 (count: entries before the end entry).
u8* index_node_median(u8* node);

// Sets the root value to new_length + 16 bytes and the root node's
// allocated size to new_length; the cursor's root is located again. 0, -1,
// or -2 when the record cannot hold it.
int index_root_resize(IndexCursor* cursor, u32 new_length);
// index_root_resize; when the record cannot hold the root, the root is
// pushed down and the answer is -3.
int index_root_make_room(IndexCursor* cursor, u32 new_length);
// Moves every root entry into a new block; the root keeps one end entry
// leading to it. 0, or -1 with errno (ENOSPC: the entries do not fit one
// block).
int index_root_push_down(IndexCursor* cursor);
// Splits the full block in the cursor's buffer at the cursor's depth
// around its median. 0 (split), -3 (a node above was split or the root
// pushed down instead), -1 (EIO: fewer than two entries or a parent entry
// that does not lead to the block; the write path's errno).
int index_split(IndexCursor* cursor);

}  // namespace oak
