// Index lookup: the cursor that one index operation works through, the
// search of a key from the root down through the INDX blocks, and the
// block I/O and VCN arithmetic of an index. The layouts and the node
// helpers are in attrs/index.h, the comparison rules in attrs/collate.h.
//
// A lookup is made on a fresh or reset cursor. It leaves the cursor on the
// entry found, or on the insertion point (the first leaf entry whose key
// orders after the searched key, or the leaf's end entry), with the path
// from the root in path_vcn / path_ordinal:
//
//   depth d   path_vcn[d]          path_ordinal[d]
//   0         -2 (the root)        position of the entry followed or found
//   1..31     VCN of the block     (at the last depth: only when found)
//
// VCN arithmetic: byte position in $INDEX_ALLOCATION = VCN << vcn_shift,
// where vcn_shift is 9 when a block is smaller than a cluster, else the
// cluster shift. All of it is signed 64-bit.
//
// Every node is checked where its bytes enter: a root when it is located
// (value inside its attribute record and the record; entries_offset at
// least 16 and a multiple of 8; index_length <= allocated_size <= the bytes
// the value has for the node; every entry and key inside the node, and for
// $FILE_NAME keys the name inside the key), a block when it is read. The
// search then walks the node without re-reading lengths it has not checked.
#pragma once

#include <cstddef>

#include "attrs/attr.h"
#include "attrs/collate.h"
#include "attrs/index.h"
#include "core/types.h"

namespace oak {

struct Inode;

// Levels of an index a cursor can follow, the root included.
constexpr int kIndexMaxDepth = 32;
// path_vcn of the root.
constexpr s64 kIndexRootVcn = -2;

struct IndexCursor {
  Inode* inode;          // base inode holding the index
  const u16* name;       // index name, not owned
  u32 name_len;          // units
  u8* entry;             // current entry; null while idle
  u8* key;               // entry + 16
  u16 key_len;           // the entry's key_length
  CollateFn collate;     // from the root's rule, set at each lookup
  s32 in_root;           // 1: entry lies in the root
  u8* root;              // IndexRootValue inside the MFT record buffer
  AttrSearch* root_search;  // stands on the $INDEX_ROOT record; owned
  u8* block;             // block_size bytes holding the entry; owned
  AttrHandle* alloc;     // open $INDEX_ALLOCATION; one reference owned
  s32 path_ordinal[kIndexMaxDepth];
  s64 path_vcn[kIndexMaxDepth];
  s32 depth;             // 0 = root; at most 31
  s32 block_dirty;       // block must be written at release
  u32 block_size;        // from the root value
  u8 vcn_shift;
};

// A zero-filled cursor on the base inode of `inode`; null with EINVAL for a
// null inode, ENOMEM when allocation fails.
IndexCursor* index_cursor_new(Inode* inode, const u16* name, u32 name_len);
// Releases what the cursor holds: the root search, the block (written first
// when it is dirty), the $INDEX_ALLOCATION handle. Everything is released
// even when the write fails; the result says whether it did: 0, or -1 with
// the write's errno. Null is accepted (0).
int index_cursor_release_state(IndexCursor* cursor);
// Release, then free the cursor. 0, or -1 with errno as above.
int index_cursor_free(IndexCursor* cursor);
// Release, then zero every field but inode, name and name_len, ready for
// another lookup. 0, or -1 with errno as above.
int index_cursor_reset(IndexCursor* cursor);
// Entry in a block: the block is to be written at release. Entry in the
// root: the inode whose record holds the root is marked dirty.
void index_cursor_mark_dirty(IndexCursor* cursor);
// Writes the current block now and clears block_dirty; 0, or -1 with errno
// (EINVAL when the cursor holds no block; block_dirty stays set on a
// failed write).
int index_cursor_flush_block(IndexCursor* cursor);

// Looks `key` up. 0 found; -1 with errno: ENOENT (absent; the cursor stands
// at the insertion point), EINVAL (null key, length below 1, non-resident
// root, negative child VCN), EIO (root missing or damaged, block size below
// 512, $INDEX_ALLOCATION missing under an inner root, a block that cannot
// be read or fails its check, a descent from a leaf block, a child VCN
// already on the path), ERANGE (key sizes the rule refuses), EOPNOTSUPP
// (unknown collation rule, more than 32 levels), ENOMEM. The cursor holds
// what it took in every case; release or reset it.
int index_seek_key(const void* key, int key_len, IndexCursor* cursor);

// The IndexRootValue of the index `name` of the inode, with the search left
// standing on its record (*search_out; the caller frees it). Null with
// errno: ENOENT (no such root), EINVAL (null arguments, non-resident root),
// EIO (a root that fails the checks above), or the search's errno.
u8* index_root_locate(Inode* inode, const u16* name, u32 name_len,
                      AttrSearch** search_out);
// The same, freeing the search at once; the pointer is valid while the
// record is unchanged.
u8* index_root_peek(Inode* inode, const u16* name, u32 name_len);
// A malloc'd 32-byte copy of the root value header and node header of the
// index named like the attribute record `attr`; null with errno.
u8* index_root_header_copy(Inode* inode, const u8* attr);
// attr_acquire of the $INDEX_ALLOCATION of the cursor's index on `inode`.
AttrHandle* index_alloc_open(IndexCursor* cursor, Inode* inode);

// True when the block of `block_size` bytes that was read at `vcn` can be
// walked: magic "INDX", its own VCN equal to `vcn`, allocated_size + 24
// equal to block_size, and its node passes the checks above (file_names:
// keys are $FILE_NAME values). False sets errno EIO.
bool index_block_sane(const u8* block, u32 block_size, s64 vcn,
                      bool file_names);
// Reads the block at `vcn` into `buffer` (block_size bytes, update
// sequence removed) and checks it. 0, or -1 with errno (EIO for a short
// read or a block that fails the check, EINVAL without an open allocation
// or for a VCN whose position does not fit).
int index_block_read(IndexCursor* cursor, s64 vcn, u8* buffer);
// index_block_sane with the cursor's block size; 0 or -1 with EIO.
int index_block_check(IndexCursor* cursor, const u8* block, s64 vcn);
// Writes `block` at the position of the VCN in its own header. 0 when the
// one block was written, else -1 with errno (EIO for a short write). The
// caller's buffer is unchanged.
int index_block_write(IndexCursor* cursor, u8* block);

// depth + 1; -1 with EOPNOTSUPP when it would reach 32.
int index_depth_push(IndexCursor* cursor);
// depth - 1; -1 with EINVAL when it would fall below 0.
int index_depth_pop(IndexCursor* cursor);
s64 index_vcn_to_offset(const IndexCursor* cursor, s64 vcn);
s64 index_offset_to_vcn(const IndexCursor* cursor, s64 offset);

}  // namespace oak
