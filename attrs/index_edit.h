// Changes to an index B+tree and its walk in key order: insertion (growing
// the root, pushing its entries down into a new INDX block, splitting full
// blocks around their median), removal (from a leaf, of a block's last
// entry, of an inner entry replaced by its in-order successor), the index
// $BITMAP of used blocks, and the $I30 helpers of the directory code.
//
// Results inside the index code: 0 done, -1 failed (errno set), -2 the MFT
// record cannot hold a larger root, -3 room was made (root pushed down or a
// block split) and the operation must start again from a fresh lookup.
// index_insert_entry and index_remove_name_key restart by themselves, a
// bounded number of times (a tree that never settles is EIO).
//
// Nodes are never merged: a block is given up only when it loses its last
// entry, and is then written back empty before its bit is cleared. Every
// change keeps each key reachable at every step: a copy of an entry is
// written in its new place (a root with its record) before the old one is
// cut, a failure of the second write puts the first node back, and a
// block's bit is cleared only once no node refers to it. A failed device
// write can leave a block marked in $BITMAP that no node refers to (and,
// when the write that puts a node back fails too, a key twice); it never
// loses a key.
#pragma once

#include <cstddef>

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak {

struct Inode;

// Inserts a copy of `entry` (an IndexKeyEntry; its child VCN, when it has
// one, is dropped) into the index of the cursor, which must be fresh or
// reset. A changed block is written when the caller resets or frees the
// cursor (whose result then says whether it went out); a changed root is
// written with its inode. 0; -1 with errno: EEXIST (the key is
// present), EINVAL (null or malformed entry), ENOSPC (an entry too long for
// an empty block of the index, or a root that no block of the index could
// take), EIO (damage, or restarts without end), the lookup's and the write
// path's errno.
int index_insert_entry(IndexCursor* cursor, const u8* entry);
// Builds the $I30 entry of the FileNameValue `value` (`value_bytes` long)
// naming MFT reference `mref` and inserts it into the directory's $I30. 0,
// or -1 with errno (EINVAL for a null inode or value or a value too short
// for the name its name length announces, and those of index_insert_entry).
int index_insert_filename(Inode* dir, const u8* value, std::size_t value_bytes,
                          u64 mref);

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

// The walk in key order. index_walk_first puts a fresh or reset cursor on
// the first entry of the index (null with errno: ENOENT for an empty index,
// or the lookup's); index_step_next gives the entry after `entry`, where the
// cursor stands (found by a lookup or by the walk), or null: errno 0 at the
// end, EIO for an index whose keys do not rise strictly along the walk (so
// a hostile index whose nodes share children is refused at the first key
// seen twice), a loop of child VCNs, a block that fails its checks, or more
// than 31 levels; ENOMEM.
u8* index_walk_first(IndexCursor* cursor);
u8* index_step_next(u8* entry, IndexCursor* cursor);

// A malloc'd 32-byte copy of the root value header and node header of the
// index named like the attribute record `attr`; null with errno.
u8* index_root_header_copy(Inode* inode, const u8* attr);

// --- The pieces the operations above are built of; exposed for the
// directory and metadata stores and for tests.

// A new zero-filled INDX block at `vcn` (update sequence number 1, no
// entries at all: the caller lays out the node). Null with ENOMEM.
u8* index_block_new(IndexCursor* cursor, s64 vcn, u32 block_size,
                    u8 node_flags);
// The entry at position count / 2 (count: entries before the end entry).
u8* index_node_median(u8* node);
s64 index_vcn_to_block_number(const IndexCursor* cursor, s64 vcn);
s64 index_block_number_to_vcn(const IndexCursor* cursor, s64 block);

// Creates the 8-byte all-zero $BITMAP of the index when it has none.
int index_bitmap_ensure(IndexCursor* cursor);
// Sets or clears the bit of the block at `vcn`, growing the bitmap by 8
// bytes at a time when setting past its end. 0, or -1 with errno (EIO for
// a clear past the end or a transfer that moved nothing).
int index_bitmap_mark(IndexCursor* cursor, s64 vcn, bool value);
int index_bitmap_set(IndexCursor* cursor, s64 vcn);
int index_bitmap_clear(IndexCursor* cursor, s64 vcn);
// The VCN of the first free block, marked in use; -1 with errno.
s64 index_block_allocate(IndexCursor* cursor);
// $BITMAP and an empty $INDEX_ALLOCATION when missing, then the allocation
// opened into the cursor. 0 or -1.
int index_alloc_ensure(IndexCursor* cursor);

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
