// Removal from an index B+tree: from a leaf, of a block's last entry (the
// emptied block is given up and its key's neighbour moved to keep the
// parent sound), of an inner entry replaced by its in-order successor.
// Nodes are never merged: a block is given up only when it loses its last
// entry, and is then written back empty before its bit is cleared. Every
// step keeps each key reachable: a copy of an entry is written in its new
// place (a root with its record) before the old one is cut, and a failure
// of the second write puts the first node back.
#pragma once

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak {

struct Inode;

// Removes the entry the cursor stands on (after a lookup found it). 0, -1
// with errno (EINVAL: no cursor, no node, the end entry; EIO: damage), or
// -3: room was made, look the key up again and repeat.
int index_remove_current(IndexCursor* cursor);
// Removes the entry with `key` from the index `name` of the inode (any
// index: $I30 or a view index), restarting after room was made. 0, or -1
// with errno (ENOENT when absent, and those of index_remove_current).
int index_remove_key(Inode* inode, const u16* name, u32 name_len,
                     const void* key, int key_len);
// Removes the $I30 entry with the FileNameValue key `key` from the
// directory; `target` is the inode the entry names (a reparse point may
// only lose its name when it is a mount point or a symbolic link). 0, or -1
// with errno: ENOENT (absent), EOPNOTSUPP (another kind of reparse point),
// EINVAL, EIO, and those of the write path.
int index_remove_name_key(Inode* dir, Inode* target, const u8* key,
                          int key_len);

}  // namespace oak
