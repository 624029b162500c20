/*
 * Walks an index tree in key order without recursion. The cursor holds one block buffer and, for
 * each level, the VCN and entry ordinal of the path, so going down overwrites the parent block and
 * climbing reads it again. An entry's child subtree comes before the entry itself, so a step goes
 * down the next entry's child if it has one, and up when a node runs out. On a null result, errno
 * tells the end from a failure.
 */
#include "attrs/index_walk.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "attrs/index_edit_detail.h"
#include "core/inode.h"

namespace oak {

using namespace index_detail;

namespace {

// Descends from `entry` (which has a child) to the first entry of its
// leftmost leaf; that may be the end entry of an empty leaf.
u8* descend_leftmost(IndexCursor* c, u8* entry) {
  if (ensure_alloc_open(c) != 0) return nullptr;
  if (c->in_root) {
    c->in_root = 0;
    if (cursor_block_buffer(c) != 0) return nullptr;
  }
  s64 vcn = index_entry_child_vcn(entry);
  for (;;) {
    if (c->depth + 1 >= kIndexMaxDepth) {
      errno = EIO;
      return nullptr;
    }
    ++c->depth;
    // This stops only a child that is its own ancestor; a block shared by siblings passes here and
    // is caught by the key order check in index_step_next.
    if (vcn < 0 || vcn_on_path(c, vcn)) {
      errno = EIO;
      return nullptr;
    }
    c->path_vcn[c->depth] = vcn;
    c->path_ordinal[c->depth] = 0;
    if (index_block_read(c, vcn, c->block) != 0) {
      errno = EIO;
      return nullptr;
    }
    u8* first = index_header_first_entry(IndxBlock::node(c->block));
    if (!entry_has_child(first)) return first;
    vcn = index_entry_child_vcn(first);
  }
}

// Climbs to the parent entry whose child was just finished; null with
// errno 0 at the end of the index.
u8* climb_to_next(IndexCursor* c) {
  for (;;) {
    if (c->depth <= 0) {
      errno = 0;
      return nullptr;
    }
    --c->depth;
    u8* node;
    if (c->depth == 0) {
      std::free(c->block);
      c->block = nullptr;
      c->in_root = 1;
      if (root_refresh(c) != 0) return nullptr;
      node = IndexRootValue::node(c->root);
    } else {
      if (index_block_read(c, c->path_vcn[c->depth], c->block) != 0) {
        errno = EIO;
        return nullptr;
      }
      node = IndxBlock::node(c->block);
    }
    // Pointers into the parent did not survive the descent, so the entry is found again by its
    // ordinal.
    u8* e = index_entry_at(node, c->path_ordinal[c->depth]);
    if (!e) {
      errno = EIO;
      return nullptr;
    }
    // An end entry has no key to give, so once its child is finished this node is too.
    if (!index_entry_is_last(e)) return e;
    if (c->depth == 0) {
      errno = 0;
      return nullptr;
    }
  }
}

}  // namespace

u8* index_walk_first(IndexCursor* c) {
  if (!c || !c->inode) {
    errno = EINVAL;
    return nullptr;
  }
  if (cursor_prime(c) != 0) return nullptr;
  c->depth = 0;
  c->in_root = 1;
  c->path_vcn[0] = kIndexRootVcn;
  c->path_ordinal[0] = 0;
  u8* e = index_header_first_entry(IndexRootValue::node(c->root));
  if (entry_has_child(e)) {
    e = descend_leftmost(c, e);
    if (e && index_entry_is_last(e)) e = climb_to_next(c);
  } else if (index_entry_is_last(e)) {
    e = nullptr;
    errno = ENOENT;
  }
  // A climb that ran off the root leaves errno 0, as when the end entry's child is an empty leaf;
  // here that means an empty index.
  if (!e && errno == 0) errno = ENOENT;
  cursor_on(c, e);
  return e;
}

u8* index_step_next(u8* entry, IndexCursor* c) {
  if (!entry || !c || (!c->root && !c->block)) {
    errno = EINVAL;
    return nullptr;
  }
  // The key is copied because moving to another block overwrites or frees the one `entry` points
  // into.
  std::vector<u8> prev;
  if (!index_entry_is_last(entry))
    prev.assign(IndexKeyEntry::key(entry),
                IndexKeyEntry::key(entry) + IndexKeyEntry::key_length(entry));
  u8* r;
  if (!index_entry_is_last(entry)) {
    u8* f = index_entry_next(entry);
    // Moved on before the descent, so that the later climb lands on `f` and not on `entry` again.
    ++c->path_ordinal[c->depth];
    if (entry_has_child(f)) {
      r = descend_leftmost(c, f);
      if (r && index_entry_is_last(r)) r = climb_to_next(c);
    } else if (index_entry_is_last(f)) {
      r = climb_to_next(c);
    } else {
      r = f;
    }
  } else {
    r = climb_to_next(c);
  }
  if (r && index_entry_is_last(r)) {
    errno = 0;
    r = nullptr;
  }
  if (r && !prev.empty() && c->collate) {
    const int order = c->collate(c->inode->volume, prev.data(),
                                 static_cast<int>(prev.size()),
                                 IndexKeyEntry::key(r),
                                 IndexKeyEntry::key_length(r));
    // Only -1, the old key sorting before the new one, is accepted. With a leaf "a" under both
    // "k02" and the end entry, the walk gives "a", "k02", then meets "a" again and fails.
    if (order != -1) {
      errno = EIO;
      r = nullptr;
    }
  }
  cursor_on(c, r);
  return r;
}

}  // namespace oak
