// The node steps that the index edits (insertion, making room, removal)
// and the walk share: the node the cursor stands in, the root located
// again after its record moved, the writes of a root's record and of a
// block (slack zeroed), the cursor primed from the root alone, and entry
// copies that carry a child. Internal to the attrs/index_* components.
#pragma once

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak::index_detail {

// Attempts of one insertion or removal. Each restart follows a split, a
// push-down or a grown root, so a sound tree settles within a few per
// level; one that does not is damage.
constexpr int kMaxAttempts = 2 * kIndexMaxDepth + 8;
// Length of an end entry that leads to a child.
constexpr u32 kEndNodeEntryBytes = IndexKeyEntry::kHeaderBytes + 8;

// Bytes an empty block of the index offers its entries.
u32 block_capacity(u32 block_size);
// The node of the root or of the cursor's block, where the cursor stands.
u8* cursor_node(IndexCursor* c);
bool entry_has_child(const u8* e);
// Locates the root again and keeps its search in the cursor (EIO when it
// is gone).
int root_refresh(IndexCursor* c);
void root_mark_dirty(IndexCursor* c);
// Writes the record holding a changed root now; on failure the inode stays
// dirty and the caller undoes its change.
int root_commit(IndexCursor* c);
// The root fields a lookup sets, for operations that start without one.
int cursor_prime(IndexCursor* c);
// Opens $INDEX_ALLOCATION into the cursor (EIO when it is missing).
int ensure_alloc_open(IndexCursor* c);
// A malloc'd copy of `entry` that carries a child VCN.
u8* dup_as_node(const u8* entry);
// Inserts a copy of `copy` (no end entry) before `before` in a node that
// was checked to have room.
int node_put(u8* node, const u8* copy, u8* before);
// Whether `vcn` is a block on the cursor's path above its depth.
bool vcn_on_path(const IndexCursor* c, s64 vcn);
// Gives the cursor an owned block buffer (an existing one is reused; it
// must not be dirty).
int cursor_block_buffer(IndexCursor* c);
// Writes a block, or the cursor's dirty block, with its slack zeroed.
int block_out(IndexCursor* c, u8* block);
int flush_out(IndexCursor* c);
// Puts the cursor on `e` (null: on nothing).
void cursor_on(IndexCursor* c, u8* e);

}  // namespace oak::index_detail
