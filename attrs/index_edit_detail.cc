#include "attrs/index_edit_detail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/attr.h"
#include "attrs/inode.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak::index_detail {

namespace {

// Zeros the bytes between the end of the node's used part and its
// allocated end, so that entries cut out leave nothing behind that a
// reader of slack space could take for a live name.
void clear_slack(u8* block) {
  u8* node = IndxBlock::node(block);
  const u32 used = IndexNodeHeader::index_length(node);
  const u32 alloc = IndexNodeHeader::allocated_size(node);
  if (used < alloc) std::memset(node + used, 0, alloc - used);
}

}  // namespace

// Bytes an empty block of the index offers its entries.
u32 block_capacity(u32 block_size) {
  return block_size - IndxBlock::kNode - IndxBlock::entries_offset_for(block_size);
}

u8* cursor_node(IndexCursor* c) {
  return c->in_root ? IndexRootValue::node(c->root) : IndxBlock::node(c->block);
}

bool entry_has_child(const u8* e) { return IndexKeyEntry::flags(e) & IE_NODE; }

// Locates the root again (after anything that may have moved the record's
// bytes) and keeps its search in the cursor.
int root_refresh(IndexCursor* c) {
  attr_search_free(c->root_search);
  c->root_search = nullptr;
  c->root = index_root_locate(c->inode, c->name, c->name_len, &c->root_search);
  if (!c->root) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  return 0;
}

void root_mark_dirty(IndexCursor* c) {
  if (c->root_search && c->root_search->inode)
    inode_set_dirty(c->root_search->inode);
  inode_set_dirty(c->inode);
}

// Writes the record holding a changed root now, for a change that a block
// write about to follow depends on (a block cut at a median whose root
// entry must already lead to the other half). On failure the inode stays
// dirty; the caller undoes its change.
int root_commit(IndexCursor* c) {
  root_mark_dirty(c);
  return inode_write_back(c->inode);
}

// The root fields a lookup sets, for operations that start without one.
int cursor_prime(IndexCursor* c) {
  if (root_refresh(c) != 0) return -1;
  const u32 bs = IndexRootValue::block_size(c->root);
  if (!index_block_size_ok(bs)) {
    errno = EIO;
    return -1;
  }
  const Volume* vol = c->inode->volume;
  c->block_size = bs;
  c->vcn_shift = bs < vol->cluster_bytes ? 9 : vol->cluster_shift;
  c->collate = collate_pick(IndexRootValue::collation_rule(c->root));
  if (!c->collate) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

int ensure_alloc_open(IndexCursor* c) {
  if (c->alloc) return 0;
  c->alloc = index_alloc_open(c, c->inode);
  if (!c->alloc) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  return 0;
}

// A copy of `entry` that carries a child VCN (8 bytes longer when it had
// none).
u8* dup_as_node(const u8* entry) {
  u8* copy = index_entry_dup(entry);
  if (!copy) return nullptr;
  if (entry_has_child(copy)) return copy;
  const u16 len = IndexKeyEntry::length(copy);
  u8* grown = static_cast<u8*>(std::realloc(copy, len + 8u));
  if (!grown) {
    std::free(copy);
    errno = ENOMEM;
    return nullptr;
  }
  std::memset(grown + len, 0, 8);
  IndexKeyEntry::set_length(grown, static_cast<u16>(len + 8));
  IndexKeyEntry::set_flags(grown,
                           static_cast<u16>(IndexKeyEntry::flags(grown) | IE_NODE));
  return grown;
}

// Inserts a copy of `copy` (no end entry) into a node that was checked to
// have room.
int node_put(u8* node, const u8* copy, u8* before) {
  return index_node_insert_entry(node, copy, before);
}

bool vcn_on_path(const IndexCursor* c, s64 vcn) {
  for (int d = 1; d < c->depth; ++d)
    if (c->path_vcn[d] == vcn) return true;
  return false;
}

// Gives the cursor an owned block buffer (an existing one is reused; it
// must not be dirty).
int cursor_block_buffer(IndexCursor* c) {
  if (c->block) return 0;
  c->block = static_cast<u8*>(std::malloc(c->block_size));
  if (!c->block) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int block_out(IndexCursor* c, u8* block) {
  clear_slack(block);
  return index_block_write(c, block);
}

int flush_out(IndexCursor* c) {
  if (c->block) clear_slack(c->block);
  return index_cursor_flush_block(c);
}

void cursor_on(IndexCursor* c, u8* e) {
  c->entry = e;
  c->key = e ? IndexKeyEntry::key(e) : nullptr;
  c->key_len = e ? IndexKeyEntry::key_length(e) : 0;
}

}  // namespace oak::index_detail
