// Index insertion, removal and walk.
#include "attrs/index_edit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// Attempts of one insertion or removal. Each restart follows a split, a
// push-down or a grown root, so a sound tree settles within a few per
// level; one that does not is damage.
constexpr int kMaxAttempts = 2 * kIndexMaxDepth + 8;
// Length of an end entry that leads to a child.
constexpr u32 kEndNodeEntryBytes = IndexKeyEntry::kHeaderBytes + 8;
// Reparse tags of the two kinds whose names may go: mount points and
// symbolic links.
constexpr u32 kReparseTagMountPoint = 0xA0000003;
constexpr u32 kReparseTagSymlink = 0xA000000C;

bool block_size_ok(u32 size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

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

int block_out(IndexCursor* c, u8* block);

// A node as it was, to put back when a later step of a change fails: a
// root's header and used part, or a whole block.
struct NodeImage {
  bool root = false;
  std::vector<u8> bytes;
};

NodeImage root_image(IndexCursor* c) {
  NodeImage im;
  im.root = true;
  const u8* n = IndexRootValue::node(c->root);
  im.bytes.assign(n, n + IndexNodeHeader::index_length(n));
  return im;
}

NodeImage block_image(const IndexCursor* c, const u8* block) {
  NodeImage im;
  im.bytes.assign(block, block + c->block_size);
  return im;
}

// Puts the node back: a block is written again, a root sized back and its
// record written. Best effort (a second failure leaves the first one's
// state); errno is kept.
void restore_image(IndexCursor* c, const NodeImage& im) {
  ErrnoKeeper keep;
  if (!im.root) {
    std::vector<u8> copy = im.bytes;
    block_out(c, copy.data());
    return;
  }
  if (root_refresh(c) != 0) return;
  const u32 alloc = IndexNodeHeader::allocated_size(im.bytes.data());
  u8* node = IndexRootValue::node(c->root);
  if (IndexNodeHeader::allocated_size(node) >= im.bytes.size()) {
    std::memcpy(node, im.bytes.data(), im.bytes.size());
    if (index_root_resize(c, alloc) != 0) return;
  } else {
    if (index_root_resize(c, alloc) != 0) return;
    std::memcpy(IndexRootValue::node(c->root), im.bytes.data(), im.bytes.size());
  }
  root_commit(c);
}

// The root fields a lookup sets, for operations that start without one.
int cursor_prime(IndexCursor* c) {
  if (root_refresh(c) != 0) return -1;
  const u32 bs = IndexRootValue::block_size(c->root);
  if (!block_size_ok(bs)) {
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

// Position of `entry` among the node's entries; -1 when it is not one.
int entry_position(u8* node, const u8* entry) {
  const int count = index_node_count(node);
  for (int i = 0; i <= count; ++i)
    if (index_entry_at(node, i) == entry) return i;
  return -1;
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

// Gives up blocks no node refers to any more: each is first written back
// as an empty leaf (a scan of the allocation must not find old names in a
// block given up), then its bit is cleared. The first errno of the bit
// changes is kept.
int clear_bits(IndexCursor* c, const std::vector<s64>& vcns) {
  int err = 0;
  for (s64 v : vcns) {
    MallocPtr<u8> blk(index_block_new(c, v, c->block_size, 0));
    if (blk) {
      u8* node = IndxBlock::node(blk.get());
      const u32 first = IndexNodeHeader::entries_offset(node);
      u8* end = node + first;
      IndexKeyEntry::set_length(end, IndexKeyEntry::kHeaderBytes);
      IndexKeyEntry::set_flags(end, IE_END);
      IndexNodeHeader::set_index_length(node, first + IndexKeyEntry::kHeaderBytes);
      // The scrub is best effort: the block is already out of the tree.
      ErrnoKeeper keep;
      block_out(c, blk.get());
    }
    if (index_bitmap_clear(c, v) != 0 && !err) err = errno ? errno : EIO;
  }
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

bool is_link(Inode* target) {
  if (!target) return false;
  s64 size = 0;
  void* v = attr_load_value(target, AT_REPARSE_POINT, nullptr, 0, &size);
  if (!v) return false;
  const bool link =
      size >= 4 && (le_u32(static_cast<const u8*>(v), 0) == kReparseTagMountPoint ||
                    le_u32(static_cast<const u8*>(v), 0) == kReparseTagSymlink);
  std::free(v);
  return link;
}

// Zeros the bytes between the end of the node's used part and its
// allocated end, so that entries cut out leave nothing behind that a
// reader of slack space could take for a live name.
void clear_slack(u8* block) {
  u8* node = IndxBlock::node(block);
  const u32 used = IndexNodeHeader::index_length(node);
  const u32 alloc = IndexNodeHeader::allocated_size(node);
  if (used < alloc) std::memset(node + used, 0, alloc - used);
}

int block_out(IndexCursor* c, u8* block) {
  clear_slack(block);
  return index_block_write(c, block);
}

int flush_out(IndexCursor* c) {
  if (c->block) clear_slack(c->block);
  return index_cursor_flush_block(c);
}

// Writes a block that may lie past the end of $INDEX_ALLOCATION: the
// allocation is first extended over it (zeros), as the protected write
// only goes to bytes the attribute already holds.
int write_new_block(IndexCursor* c, u8* block) {
  if (ensure_alloc_open(c) != 0) return -1;
  const s64 vcn = IndxBlock::vcn(block);
  if (vcn < 0 || c->vcn_shift > 62 || vcn > (INT64_MAX >> c->vcn_shift)) {
    errno = EIO;
    return -1;
  }
  const s64 pos = vcn << c->vcn_shift;
  s64 end;
  if (__builtin_add_overflow(pos, static_cast<s64>(c->block_size), &end)) {
    errno = EIO;
    return -1;
  }
  if (end > c->alloc->initialized_size || end > c->alloc->data_size) {
    // The growth recomputes the sparse layout, which wants the whole
    // runlist in memory before the record's sizes change.
    if (!(c->alloc->state & AH_FULLY_MAPPED) && attr_load_runlist(c->alloc) != 0)
      return -1;
    std::vector<u8> zeros(c->block_size, 0);
    const s64 n = attr_write_at(c->alloc, pos, c->block_size, zeros.data());
    if (n != static_cast<s64>(c->block_size)) {
      if (n >= 0 || errno == 0) errno = EIO;
      return -1;
    }
  }
  return block_out(c, block);
}

// Places the leaf copy `copy` at the far left (leftmost) or far right of
// the subtree below the entry `from`, which lies at position `from_pos` of
// the node at the cursor's depth: the one place where a key that orders
// just after (leftmost) or just before (rightmost) that subtree can go. The
// leaf is written at once. 0; -3 when the leaf was full and has been split
// (start again); -1 with errno.
int place_leaf_copy(IndexCursor* c, const u8* copy, const u8* from, int from_pos,
                    bool leftmost, NodeImage* before) {
  if (!entry_has_child(from)) {
    errno = EIO;
    return -1;
  }
  if (ensure_alloc_open(c) != 0 || cursor_block_buffer(c) != 0) return -1;
  c->path_ordinal[c->depth] = from_pos;
  s64 vcn = index_entry_child_vcn(from);
  c->in_root = 0;
  c->block_dirty = 0;
  for (;;) {
    if (index_depth_push(c) != 0) return -1;
    if (vcn < 0 || vcn_on_path(c, vcn)) {
      errno = EIO;
      return -1;
    }
    c->path_vcn[c->depth] = vcn;
    if (index_block_read(c, vcn, c->block) != 0) return -1;
    u8* node = IndxBlock::node(c->block);
    const int count = index_node_count(node);
    const int pos = leftmost ? 0 : count;
    u8* e = index_entry_at(node, pos);
    if (!e) {
      errno = EIO;
      return -1;
    }
    if (IndexNodeHeader::flags(node) & kIndexNodeHasChildren) {
      if (!entry_has_child(e)) {
        errno = EIO;
        return -1;
      }
      c->path_ordinal[c->depth] = pos;
      vcn = index_entry_child_vcn(e);
      continue;
    }
    if (entry_has_child(e)) {
      errno = EIO;
      return -1;
    }
    const u64 need = static_cast<u64>(IndexNodeHeader::index_length(node)) +
                     IndexKeyEntry::length(copy);
    if (need <= IndexNodeHeader::allocated_size(node)) {
      *before = block_image(c, c->block);
      if (node_put(node, copy, e) != 0) return -1;
      return block_out(c, c->block);
    }
    const int r = index_split(c);
    return r == -1 ? -1 : -3;
  }
}

// The node at the cursor's depth after its child blocks `emptied` lost
// their last entries. Takes out the reference to the last of them and
// clears their bits once nothing refers to them.
int remove_emptied(IndexCursor* c, std::vector<s64>& emptied) {
  MallocPtr<u8> pbuf;
  for (;;) {
    const int pd = c->depth;
    u8* pnode;
    bool root = c->path_vcn[pd] == kIndexRootVcn || pd == 0;
    if (root) {
      if (root_refresh(c) != 0) return -1;
      pnode = IndexRootValue::node(c->root);
    } else {
      if (!pbuf) {
        pbuf.reset(static_cast<u8*>(std::malloc(c->block_size)));
        if (!pbuf) {
          errno = ENOMEM;
          return -1;
        }
      }
      if (index_block_read(c, c->path_vcn[pd], pbuf.get()) != 0) return -1;
      pnode = IndxBlock::node(pbuf.get());
    }
    const int ppos = c->path_ordinal[pd];
    u8* p = index_entry_at(pnode, ppos);
    if (!p || !entry_has_child(p) ||
        index_entry_child_vcn(p) != emptied.back()) {
      errno = EIO;
      return -1;
    }
    const bool p_end = index_entry_is_last(p);
    const int count = index_node_count(pnode);

    if (p_end && count == 0) {
      if (!root) {
        // This block is left with nothing but its end entry: it goes too.
        emptied.push_back(c->path_vcn[pd]);
        if (index_depth_pop(c) != 0) return -1;
        continue;
      }
      // The root lost its only child: it becomes a leaf again.
      const u32 new_len = IndexNodeHeader::index_length(pnode) - 8;
      IndexKeyEntry::set_flags(p, static_cast<u16>(IndexKeyEntry::flags(p) & ~IE_NODE));
      IndexKeyEntry::set_length(p, static_cast<u16>(IndexKeyEntry::length(p) - 8));
      IndexNodeHeader::set_index_length(pnode, new_len);
      IndexNodeHeader::set_flags(pnode, 0);
      root_mark_dirty(c);
      if (index_root_resize(c, new_len) != 0) return -1;
      return clear_bits(c, emptied);
    }

    // The entry that leads to the emptied child must go, its key moved to
    // a leaf first: P itself when it is not the end entry, else the entry
    // before it, whose child the end entry then takes over.
    u8* moved = p_end ? index_entry_at(pnode, count - 1) : p;
    const int moved_pos = p_end ? count - 1 : ppos;
    if (!moved || !entry_has_child(moved)) {
      errno = EIO;
      return -1;
    }
    MallocPtr<u8> leaf_copy(index_entry_dup_as_leaf(moved));
    MallocPtr<u8> saved_node;
    if (!leaf_copy) return -1;
    const u8* from = p_end ? moved : index_entry_next(p);
    const int from_pos = p_end ? moved_pos : ppos + 1;
    // The key goes below a sibling, never into a block being given up (two
    // entries sharing a child is damage).
    if (!entry_has_child(from)) {
      errno = EIO;
      return -1;
    }
    for (s64 v : emptied) {
      if (index_entry_child_vcn(from) == v) {
        errno = EIO;
        return -1;
      }
    }
    const u32 used = IndexNodeHeader::index_length(pnode);
    // The parent is read again after the leaf is placed: a root may have
    // moved, a block buffer is reused.
    std::vector<u8> parent_copy(pnode, pnode + used);
    NodeImage leaf_before;
    int r = place_leaf_copy(c, leaf_copy.get(), from, from_pos, !p_end,
                            &leaf_before);
    if (r != 0) return r;
    c->depth = pd;
    if (root) {
      if (root_refresh(c) != 0) return -1;
      pnode = IndexRootValue::node(c->root);
    } else {
      if (index_block_read(c, c->path_vcn[pd], pbuf.get()) != 0) return -1;
      pnode = IndxBlock::node(pbuf.get());
    }
    if (IndexNodeHeader::index_length(pnode) != used ||
        std::memcmp(pnode, parent_copy.data(), used) != 0) {
      errno = EIO;
      return -1;
    }
    u8* m = index_entry_at(pnode, moved_pos);
    if (p_end) {
      u8* end = index_entry_at(pnode, count);
      index_entry_set_child_vcn(end, index_entry_child_vcn(m));
    }
    if (index_node_remove_entry(pnode, m) != 0) return -1;
    // The parent goes out now: while it is not written the key stands in
    // both places, and a failure takes the copy out of the leaf again.
    const bool stored =
        root ? index_root_resize(c, IndexNodeHeader::index_length(pnode)) == 0 &&
                   root_commit(c) == 0
             : block_out(c, pbuf.get()) == 0;
    if (!stored) {
      if (root) {
        NodeImage im;
        im.root = true;
        im.bytes = parent_copy;
        restore_image(c, im);
      }
      restore_image(c, leaf_before);
      return -1;
    }
    return clear_bits(c, emptied);
  }
}

// The block at the cursor's depth (in the cursor's buffer) loses its last
// entry.
int remove_last_in_block(IndexCursor* c) {
  std::vector<s64> emptied{c->path_vcn[c->depth]};
  if (index_depth_pop(c) != 0) return -1;
  return remove_emptied(c, emptied);
}

// Descends from `x` (an entry with a child, in the node at the cursor's
// depth) through first entries to a leaf, read into `buf`; the path is
// recorded. `guard_depth` is a level whose block must not come again.
int descend_left(IndexCursor* c, const u8* x, u8* buf, int guard_depth) {
  if (!entry_has_child(x)) {
    errno = EIO;
    return -1;
  }
  s64 vcn = index_entry_child_vcn(x);
  for (;;) {
    if (index_depth_push(c) != 0) return -1;
    if (vcn < 0 || vcn_on_path(c, vcn) ||
        (guard_depth > 0 && c->path_vcn[guard_depth] == vcn)) {
      errno = EIO;
      return -1;
    }
    c->path_vcn[c->depth] = vcn;
    c->path_ordinal[c->depth] = 0;
    if (index_block_read(c, vcn, buf) != 0) return -1;
    const u8* node = IndxBlock::node(buf);
    const u8* first = index_header_first_entry(node);
    if (!(IndexNodeHeader::flags(node) & kIndexNodeHasChildren)) return 0;
    if (!entry_has_child(first)) {
      errno = EIO;
      return -1;
    }
    vcn = index_entry_child_vcn(first);
  }
}

// The entry E the cursor stands on has a child: its in-order successor
// (the first key of the subtree after it) takes its place.
int remove_node_entry(IndexCursor* c) {
  if (ensure_alloc_open(c) != 0) return -1;
  const int ed = c->depth;
  u8* node = cursor_node(c);
  u8* e = c->entry;
  const int epos = entry_position(node, e);
  if (epos < 0 || index_entry_is_last(e)) {
    errno = EIO;
    return -1;
  }
  u8* x = index_entry_next(e);
  if (!entry_has_child(x)) {
    errno = EIO;
    return -1;
  }
  c->path_ordinal[ed] = epos + 1;
  MallocPtr<u8> leaf(static_cast<u8*>(std::malloc(c->block_size)));
  if (!leaf) {
    errno = ENOMEM;
    return -1;
  }
  if (descend_left(c, x, leaf.get(), ed) != 0) return -1;
  u8* lnode = IndxBlock::node(leaf.get());
  const int leaf_depth = c->depth;
  if (index_node_count(lnode) < 1) {
    errno = EIO;
    return -1;
  }
  u8* l = index_header_first_entry(lnode);
  if (entry_has_child(l)) {
    errno = EIO;
    return -1;
  }
  MallocPtr<u8> copy(dup_as_node(l));
  if (!copy) return -1;
  index_entry_set_child_vcn(copy.get(), index_entry_child_vcn(e));
  const int d = static_cast<int>(IndexKeyEntry::length(copy.get())) -
                static_cast<int>(IndexKeyEntry::length(e));
  const u32 new_len = static_cast<u32>(
      static_cast<int>(IndexNodeHeader::index_length(node)) + d);

  c->depth = ed;
  if (c->in_root) {
    if (d > 0) {
      const int r = index_root_make_room(c, new_len);
      if (r != 0) return r;
      node = IndexRootValue::node(c->root);
      e = index_entry_at(node, epos);
    }
  } else if (d > 0 && IndexNodeHeader::allocated_size(node) < new_len) {
    const int r = index_split(c);
    return r == -1 ? -1 : -3;
  }
  if (!e) {
    errno = EIO;
    return -1;
  }
  const NodeImage e_before = c->in_root ? root_image(c) : block_image(c, c->block);
  if (index_node_remove_entry(node, e) != 0) {
    errno = EIO;
    return -1;
  }
  u8* at = index_entry_at(node, epos);
  if (!at || node_put(node, copy.get(), at) != 0) {
    ErrnoKeeper keep;
    if (c->in_root) restore_image(c, e_before);
    return -1;
  }
  // The successor is cut from its leaf next: the node that holds its copy
  // goes out first, the root's record included.
  if (c->in_root) {
    if (index_root_resize(c, IndexNodeHeader::index_length(node)) != 0 ||
        root_commit(c) != 0) {
      restore_image(c, e_before);
      return -1;
    }
  } else if (flush_out(c) != 0) {
    std::memcpy(c->block, e_before.bytes.data(), e_before.bytes.size());
    return -1;
  }
  c->entry = nullptr;

  // The successor now stands in E's place; its leaf copy goes. When that
  // empties the leaf and room has to be made first, the leaf is found
  // again below the successor's new place and the step repeated.
  const std::vector<u8> lkey(IndexKeyEntry::key(copy.get()),
                             IndexKeyEntry::key(copy.get()) +
                                 IndexKeyEntry::key_length(copy.get()));
  c->depth = leaf_depth;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::free(c->block);
    c->block = leaf.release();
    c->block_dirty = 0;
    c->in_root = 0;
    lnode = IndxBlock::node(c->block);
    int r;
    if (index_node_count(lnode) > 1) {
      r = index_node_remove_entry(lnode, index_header_first_entry(lnode)) == 0
              ? flush_out(c)
              : -1;
    } else {
      r = remove_last_in_block(c);
    }
    // On a first failure E's node gets E back, so that the successor is
    // not left standing twice; after a restart the tree has moved on.
    if (r == -1 && attempt == 0) restore_image(c, e_before);
    if (r != -3) return r;
    if (index_cursor_reset(c) != 0) return -1;
    if (index_seek_key(lkey.data(), static_cast<int>(lkey.size()), c) != 0 ||
        !entry_has_child(c->entry) || index_entry_is_last(c->entry)) {
      errno = EIO;
      return -1;
    }
    if (ensure_alloc_open(c) != 0) return -1;
    u8* fnode = cursor_node(c);
    const int fpos = entry_position(fnode, c->entry);
    if (fpos < 0) {
      errno = EIO;
      return -1;
    }
    c->path_ordinal[c->depth] = fpos + 1;
    leaf.reset(static_cast<u8*>(std::malloc(c->block_size)));
    if (!leaf) {
      errno = ENOMEM;
      return -1;
    }
    if (descend_left(c, index_entry_next(c->entry), leaf.get(),
                     c->in_root ? 0 : c->depth) != 0)
      return -1;
    const u8* l2 = index_header_first_entry(IndxBlock::node(leaf.get()));
    if (index_node_count(IndxBlock::node(leaf.get())) != 1 ||
        c->collate(c->inode->volume, lkey.data(), static_cast<int>(lkey.size()),
                   IndexKeyEntry::key(l2), IndexKeyEntry::key_length(l2)) != 0) {
      errno = EIO;
      return -1;
    }
  }
  errno = EIO;
  return -1;
}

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
    u8* e = index_entry_at(node, c->path_ordinal[c->depth]);
    if (!e) {
      errno = EIO;
      return nullptr;
    }
    if (!index_entry_is_last(e)) return e;
    if (c->depth == 0) {
      errno = 0;
      return nullptr;
    }
  }
}

void cursor_on(IndexCursor* c, u8* e) {
  c->entry = e;
  c->key = e ? IndexKeyEntry::key(e) : nullptr;
  c->key_len = e ? IndexKeyEntry::key_length(e) : 0;
}

// Drops the reference of an attribute handle at the end of a scope.
struct HandleRelease {
  void operator()(AttrHandle* h) const {
    ErrnoKeeper keep;
    attr_release(h);
  }
};
using HandlePtr = std::unique_ptr<AttrHandle, HandleRelease>;

// Clears the bit of a block just taken unless the change that took it
// went through (keep()).
class TakenBlock {
 public:
  TakenBlock(IndexCursor* c, s64 vcn) : c_(c), vcn_(vcn) {}
  ~TakenBlock() {
    if (!c_) return;
    ErrnoKeeper keep;
    index_bitmap_clear(c_, vcn_);
  }
  TakenBlock(const TakenBlock&) = delete;
  TakenBlock& operator=(const TakenBlock&) = delete;
  void keep() { c_ = nullptr; }

 private:
  IndexCursor* c_;
  s64 vcn_;
};

}  // namespace

u8* index_block_new(IndexCursor* c, s64 vcn, u32 block_size, u8 node_flags) {
  (void)c;
  if (!block_size_ok(block_size)) {
    errno = EINVAL;
    return nullptr;
  }
  u8* b = static_cast<u8*>(std::calloc(1, block_size));
  if (!b) {
    errno = ENOMEM;
    return nullptr;
  }
  b[0] = 'I';
  b[1] = 'N';
  b[2] = 'D';
  b[3] = 'X';
  const u16 usa_count = static_cast<u16>(block_size / 512 + 1);
  le_put_u16(b, IndxBlock::kUsaOffset, IndxBlock::kUsaOffsetValue);
  le_put_u16(b, IndxBlock::kUsaCount, usa_count);
  le_put_u64(b, IndxBlock::kLsn, 0);
  le_put_s64(b, IndxBlock::kVcn, vcn);
  le_put_u16(b, IndxBlock::kUsa, 1);
  u8* node = IndxBlock::node(b);
  IndexNodeHeader::set_entries_offset(node,
                                      IndxBlock::entries_offset_for(block_size));
  IndexNodeHeader::set_index_length(node, 0);
  IndexNodeHeader::set_allocated_size(node, block_size - IndxBlock::kNode);
  IndexNodeHeader::set_flags(node, node_flags);
  return b;
}

u8* index_node_median(u8* node) {
  return index_entry_at(node, index_node_count(node) / 2);
}

s64 index_vcn_to_block_number(const IndexCursor* c, s64 vcn) {
  if (vcn < 0 || c->block_size == 0 || c->vcn_shift > 62 ||
      vcn > (INT64_MAX >> c->vcn_shift)) {
    errno = EIO;
    return -1;
  }
  return (vcn << c->vcn_shift) / c->block_size;
}

s64 index_block_number_to_vcn(const IndexCursor* c, s64 block) {
  s64 bytes;
  if (block < 0 || __builtin_mul_overflow(block, static_cast<s64>(c->block_size),
                                          &bytes)) {
    errno = EIO;
    return -1;
  }
  return bytes >> c->vcn_shift;
}

int index_bitmap_ensure(IndexCursor* c) {
  if (!c || !c->inode) {
    errno = EINVAL;
    return -1;
  }
  if (attr_is_present(c->inode, AT_BITMAP, c->name, c->name_len)) return 0;
  const u8 zeros[8] = {};
  return attr_create(c->inode, AT_BITMAP, c->name, static_cast<u8>(c->name_len),
                     zeros, sizeof zeros);
}

int index_bitmap_mark(IndexCursor* c, s64 vcn, bool value) {
  const s64 block = index_vcn_to_block_number(c, vcn);
  if (block < 0) return -1;
  const s64 byte_at = block / 8;
  HandlePtr h(attr_acquire(c->inode, AT_BITMAP, c->name, c->name_len));
  if (!h) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  if (value && h->data_size <= byte_at) {
    const int r = attr_set_size(h.get(), (byte_at + 8) & ~s64{7});
    if (r != 0) {
      if (r == -2) errno = ENOSPC;
      return -1;
    }
  }
  if (byte_at >= h->data_size) {
    errno = EIO;
    return -1;
  }
  u8 byte = 0;
  if (attr_read_at(h.get(), byte_at, 1, &byte) != 1) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  const u8 old = byte;
  if (value)
    byte = static_cast<u8>(byte | (1u << (block & 7)));
  else
    byte = static_cast<u8>(byte & ~(1u << (block & 7)));
  if (attr_write_at(h.get(), byte_at, 1, &byte) != 1) {
    if (errno == 0) errno = EIO;
    // A resident bitmap may hold the new byte in its record already, to be
    // written with it later: the old one goes back.
    ErrnoKeeper keep;
    attr_write_at(h.get(), byte_at, 1, &old);
    return -1;
  }
  return 0;
}

int index_bitmap_set(IndexCursor* c, s64 vcn) {
  return index_bitmap_mark(c, vcn, true);
}

int index_bitmap_clear(IndexCursor* c, s64 vcn) {
  return index_bitmap_mark(c, vcn, false);
}

s64 index_block_allocate(IndexCursor* c) {
  s64 size = 0;
  u8* bits = static_cast<u8*>(
      attr_load_value(c->inode, AT_BITMAP, c->name, c->name_len, &size));
  if (!bits) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  s64 block = size * 8;
  for (s64 i = 0; i < size; ++i) {
    if (bits[i] == 0xff) continue;
    int bit = 0;
    while (bits[i] & (1u << bit)) ++bit;
    block = i * 8 + bit;
    break;
  }
  std::free(bits);
  const s64 vcn = index_block_number_to_vcn(c, block);
  if (vcn < 0) return -1;
  if (index_bitmap_set(c, vcn) != 0) return -1;
  return vcn;
}

int index_alloc_ensure(IndexCursor* c) {
  if (index_bitmap_ensure(c) != 0) return -1;
  if (!attr_is_present(c->inode, AT_INDEX_ALLOCATION, c->name, c->name_len) &&
      attr_create(c->inode, AT_INDEX_ALLOCATION, c->name,
                  static_cast<u8>(c->name_len), nullptr, 0) != 0)
    return -1;
  return ensure_alloc_open(c);
}

int index_root_resize(IndexCursor* c, u32 new_length) {
  if (root_refresh(c) != 0) return -1;
  u8* node = IndexRootValue::node(c->root);
  if (new_length < IndexNodeHeader::index_length(node) ||
      new_length > 0xffff0000u) {
    errno = EIO;
    return -1;
  }
  // A shrinking root gives up its room first, so that the node never
  // claims bytes its value no longer has.
  if (new_length < IndexNodeHeader::allocated_size(node))
    IndexNodeHeader::set_allocated_size(node, new_length);
  AttrHandle* h = attr_acquire(c->inode, AT_INDEX_ROOT, c->name, c->name_len);
  if (!h) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  int r = attr_set_size(h, s64{new_length} + IndexRootValue::kNode);
  if (r == -1 && errno == ENOSPC) r = -2;
  {
    ErrnoKeeper keep;
    attr_release(h);
  }
  {
    ErrnoKeeper keep;
    if (root_refresh(c) != 0) return -1;
  }
  if (r == 0) {
    IndexNodeHeader::set_allocated_size(IndexRootValue::node(c->root), new_length);
    root_mark_dirty(c);
  }
  return r;
}

int index_root_make_room(IndexCursor* c, u32 new_length) {
  const int r = index_root_resize(c, new_length);
  if (r != -2) return r;
  if (index_root_push_down(c) != 0) return -1;
  return -3;
}

int index_root_push_down(IndexCursor* c) {
  if (!c || !c->inode) {
    errno = EINVAL;
    return -1;
  }
  if (cursor_prime(c) != 0) return -1;
  const u32 bs = c->block_size;
  {
    const u8* node = IndexRootValue::node(c->root);
    const u32 used = IndexNodeHeader::index_length(node) -
                     IndexNodeHeader::entries_offset(node);
    // A root in a large record can hold more than a small block.
    if (used > block_capacity(bs)) {
      errno = ENOSPC;
      return -1;
    }
  }
  if (index_alloc_ensure(c) != 0) return -1;
  const s64 vcn = index_block_allocate(c);
  if (vcn < 0) return -1;
  TakenBlock taken(c, vcn);
  {
    if (root_refresh(c) != 0) return -1;
    const u8* node = IndexRootValue::node(c->root);
    const u32 first = IndexNodeHeader::entries_offset(node);
    const u32 used = IndexNodeHeader::index_length(node) - first;
    MallocPtr<u8> blk(index_block_new(c, vcn, bs, IndexNodeHeader::flags(node)));
    if (!blk) return -1;
    u8* bnode = IndxBlock::node(blk.get());
    const u32 bfirst = IndexNodeHeader::entries_offset(bnode);
    std::memcpy(bnode + bfirst, node + first, used);
    IndexNodeHeader::set_index_length(bnode, bfirst + used);
    if (write_new_block(c, blk.get()) != 0) return -1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (root_refresh(c) != 0) return -1;
    u8* node = IndexRootValue::node(c->root);
    const u32 first = IndexNodeHeader::entries_offset(node);
    u8 fresh[IndexNodeHeader::kBytes + kEndNodeEntryBytes] = {};
    IndexNodeHeader::set_entries_offset(fresh, first);
    IndexNodeHeader::set_index_length(fresh, first + kEndNodeEntryBytes);
    IndexNodeHeader::set_allocated_size(fresh, first + kEndNodeEntryBytes);
    IndexNodeHeader::set_flags(fresh, kIndexNodeHasChildren);
    u8* end = fresh + IndexNodeHeader::kBytes;
    IndexKeyEntry::set_length(end, kEndNodeEntryBytes);
    IndexKeyEntry::set_flags(end, IE_NODE | IE_END);
    index_entry_set_child_vcn(end, vcn);
    AttrSearch* s = c->root_search;
    if (attr_value_set_length(s->record, s->attr,
                              IndexRootValue::kNode + first + kEndNodeEntryBytes) ==
        0) {
      u8* root = AttrHeader::value(s->attr);
      u8* rnode = IndexRootValue::node(root);
      // The node header sits at the node's start; entries at `first`.
      std::memcpy(rnode, fresh, IndexNodeHeader::kBytes);
      std::memcpy(rnode + first, end, kEndNodeEntryBytes);
      c->root = root;
      root_mark_dirty(c);
      taken.keep();
      return 0;
    }
    // A root that cannot take its 24-byte end entry in a full record moves
    // into an extent record.
    if (errno != ENOSPC || attempt > 0 || (c->inode->state_bits & IS_HAS_ALIST))
      return -1;
    if (inode_create_attr_list(c->inode) != 0 || root_refresh(c) != 0 ||
        attr_record_relocate_away(c->root_search, kEndNodeEntryBytes) != 0)
      return -1;
  }
  return -1;
}

int index_split(IndexCursor* c) {
  if (!c || !c->block || c->in_root || c->depth < 1) {
    errno = EINVAL;
    return -1;
  }
  u8* b = c->block;
  // The block is written here, as halves, or not at all.
  c->block_dirty = 0;
  const s64 bvcn = c->path_vcn[c->depth];
  u8* bnode = IndxBlock::node(b);
  if (IndxBlock::vcn(b) != bvcn || index_node_count(bnode) < 2) {
    errno = EIO;
    return -1;
  }
  u8* m = index_node_median(bnode);
  if (!m || index_entry_is_last(m)) {
    errno = EIO;
    return -1;
  }
  if (index_depth_pop(c) != 0) return -1;
  const int pd = c->depth;
  const int ppos = c->path_ordinal[pd];
  const bool root = pd == 0;
  const u32 mlen = IndexKeyEntry::length(m) + (entry_has_child(m) ? 0 : 8);

  MallocPtr<u8> pbuf;
  if (root) {
    if (root_refresh(c) != 0) return -1;
    const u32 want = IndexNodeHeader::index_length(IndexRootValue::node(c->root)) + mlen;
    const u32 have = IndexNodeHeader::allocated_size(IndexRootValue::node(c->root));
    if (want > have) {
      const int r = index_root_make_room(c, want);
      if (r != 0) return r;
    }
  } else {
    pbuf.reset(static_cast<u8*>(std::malloc(c->block_size)));
    if (!pbuf) {
      errno = ENOMEM;
      return -1;
    }
    if (index_block_read(c, c->path_vcn[pd], pbuf.get()) != 0) return -1;
    const u8* pnode = IndxBlock::node(pbuf.get());
    if (IndexNodeHeader::allocated_size(pnode) <
        static_cast<u64>(IndexNodeHeader::index_length(pnode)) + mlen) {
      // The parent is full too: it splits first, and the caller starts
      // again from the top.
      std::free(c->block);
      c->block = pbuf.release();
      c->block_dirty = 0;
      const int r = index_split(c);
      return r == -1 ? -1 : -3;
    }
  }

  auto parent_node = [&]() -> u8* {
    if (!root) return IndxBlock::node(pbuf.get());
    if (root_refresh(c) != 0) return nullptr;
    return IndexRootValue::node(c->root);
  };
  {
    // The parent entry followed down must lead to this block.
    u8* pn = parent_node();
    if (!pn) return -1;
    u8* s0 = index_entry_at(pn, ppos);
    if (!s0 || !entry_has_child(s0) || index_entry_child_vcn(s0) != bvcn) {
      errno = EIO;
      return -1;
    }
  }
  const s64 nvcn = index_block_allocate(c);
  if (nvcn < 0) return -1;
  TakenBlock taken(c, nvcn);
  u8* pnode = parent_node();
  u8* s = pnode ? index_entry_at(pnode, ppos) : nullptr;
  MallocPtr<u8> mcopy(dup_as_node(m));
  MallocPtr<u8> nblk(index_block_new(c, nvcn, c->block_size, IndexNodeHeader::flags(bnode)));
  if (!pnode || !mcopy || !nblk) return -1;
  if (!s || !entry_has_child(s) || index_entry_child_vcn(s) != bvcn) {
    errno = EIO;
    return -1;
  }
  {
    // Right half: everything after the median, the end entry included.
    u8* nnode = IndxBlock::node(nblk.get());
    const u8* from = index_entry_next(m);
    const u32 n = static_cast<u32>(bnode + IndexNodeHeader::index_length(bnode) - from);
    const u32 nfirst = IndexNodeHeader::entries_offset(nnode);
    std::memcpy(nnode + nfirst, from, n);
    IndexNodeHeader::set_index_length(nnode, nfirst + n);
    if (write_new_block(c, nblk.get()) != 0) return -1;
  }
  // The median goes up, leading to the left half; the entry that led to
  // the whole block now leads to the right half.
  index_entry_set_child_vcn(mcopy.get(), bvcn);
  index_entry_set_child_vcn(s, nvcn);
  if (node_put(pnode, mcopy.get(), s) != 0) {
    index_entry_set_child_vcn(s, bvcn);
    return -1;
  }
  // After a failure from here on, the parent goes back to leading to the
  // whole block, which on disk still holds every entry; the right half is
  // left unreferenced and its bit cleared.
  auto undo_parent = [&] {
    ErrnoKeeper keep;
    u8* pn = parent_node();
    u8* ins = pn ? index_entry_at(pn, ppos) : nullptr;
    if (!ins || index_node_remove_entry(pn, ins) != 0) return;
    u8* s2 = index_entry_at(pn, ppos);
    if (s2) index_entry_set_child_vcn(s2, bvcn);
    if (root)
      root_commit(c);
    else
      block_out(c, pbuf.get());
  };
  if (root ? root_commit(c) != 0 : block_out(c, pbuf.get()) != 0) {
    undo_parent();
    return -1;
  }
  // Left half: cut at the median; an inner block's end entry takes the
  // median's child.
  u8* end = index_find_last_entry(m, bnode + IndexNodeHeader::index_length(bnode));
  if (!end) {
    errno = EIO;
    undo_parent();
    return -1;
  }
  if (entry_has_child(end) && entry_has_child(m))
    index_entry_set_child_vcn(end, index_entry_child_vcn(m));
  const u32 elen = IndexKeyEntry::length(end);
  const u32 moff = static_cast<u32>(m - bnode);
  std::memmove(m, end, elen);
  IndexNodeHeader::set_index_length(bnode, moff + elen);
  if (block_out(c, b) != 0) {
    undo_parent();
    return -1;
  }
  taken.keep();
  cursor_on(c, nullptr);
  return 0;
}

int index_insert_entry(IndexCursor* c, const u8* entry) {
  if (!c || !c->inode || !entry) {
    errno = EINVAL;
    return -1;
  }
  const u32 len = IndexKeyEntry::length(entry);
  const u32 key_len = IndexKeyEntry::key_length(entry);
  const u32 tail = entry_has_child(entry) ? 8 : 0;
  if (len < IndexKeyEntry::kHeaderBytes + tail || len % 8 != 0 || key_len == 0 ||
      key_len > len - IndexKeyEntry::kHeaderBytes - tail ||
      (IndexKeyEntry::flags(entry) & IE_END)) {
    errno = EINVAL;
    return -1;
  }
  MallocPtr<u8> leaf(tail ? index_entry_dup_as_leaf(entry) : index_entry_dup(entry));
  if (!leaf) return -1;
  const u32 leaf_len = IndexKeyEntry::length(leaf.get());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (index_seek_key(IndexKeyEntry::key(leaf.get()), static_cast<int>(key_len),
                       c) == 0) {
      index_cursor_reset(c);
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    // An entry that could not live in an empty block (as an inner entry,
    // beside an end entry with a child) would split nodes for ever.
    if (leaf_len + 8 + kEndNodeEntryBytes > block_capacity(c->block_size)) {
      errno = ENOSPC;
      return -1;
    }
    u8* node = cursor_node(c);
    const u64 want = static_cast<u64>(IndexNodeHeader::index_length(node)) + leaf_len;
    if (want <= IndexNodeHeader::allocated_size(node)) {
      if (node_put(node, leaf.get(), c->entry) != 0) return -1;
      index_cursor_mark_dirty(c);
      if (c->in_root) root_mark_dirty(c);
      return 0;
    }
    const int r = c->in_root ? index_root_make_room(c, static_cast<u32>(want))
                             : index_split(c);
    if (r == -1) return -1;
    inode_set_dirty(c->inode);
    if (index_cursor_reset(c) != 0) return -1;
  }
  errno = EIO;
  return -1;
}

int index_insert_filename(Inode* dir, const u8* value, std::size_t value_bytes,
                          u64 mref) {
  if (!dir || !value || !filename_value_fits(value, value_bytes)) {
    errno = EINVAL;
    return -1;
  }
  const u32 key_len = FileNameValue::bytes_for(FileNameValue::name_length(value));
  const u32 len = (key_len + IndexKeyEntry::kHeaderBytes + 7) & ~7u;
  MallocPtr<u8> e(static_cast<u8*>(std::calloc(1, len)));
  if (!e) {
    errno = ENOMEM;
    return -1;
  }
  IndexKeyEntry::set_file_ref(e.get(), mref);
  IndexKeyEntry::set_length(e.get(), static_cast<u16>(len));
  IndexKeyEntry::set_key_length(e.get(), static_cast<u16>(key_len));
  std::memcpy(e.get() + IndexKeyEntry::kKey, value, key_len);
  IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits);
  if (!c) return -1;
  int r = index_insert_entry(c, e.get());
  if (r != 0) {
    ErrnoKeeper keep;
    index_cursor_free(c);
    return -1;
  }
  return index_cursor_free(c);
}

int index_remove_current(IndexCursor* c) {
  if (!c || (!c->root && !c->block) || !c->entry ||
      index_entry_is_last(c->entry)) {
    errno = EINVAL;
    return -1;
  }
  if (entry_has_child(c->entry)) return remove_node_entry(c);
  u8* node = cursor_node(c);
  if (!c->in_root && index_node_has_one(node)) return remove_last_in_block(c);
  if (index_node_remove_entry(node, c->entry) != 0) {
    errno = EIO;
    return -1;
  }
  cursor_on(c, nullptr);
  if (c->in_root) {
    root_mark_dirty(c);
    return index_root_resize(c, IndexNodeHeader::index_length(node)) == 0 ? 0 : -1;
  }
  return flush_out(c);
}

namespace {

// The removal loop of both removal helpers; `target` non-null asks for the
// reparse-point test of $I30 entries.
int remove_by_key(Inode* inode, const u16* name, u32 name_len, const void* key,
                  int key_len, bool file_names, Inode* target) {
  if (!inode || !key || key_len < 1) {
    errno = EINVAL;
    return -1;
  }
  IndexCursor* c = index_cursor_new(inode, name, name_len);
  if (!c) return -1;
  int rc = -1;
  errno = EIO;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (index_seek_key(key, key_len, c) != 0) break;
    if (file_names && c->key_len >= FileNameValue::kHeaderBytes &&
        (FileNameValue::file_attributes(c->key) & FA_REPARSE_POINT) &&
        !is_link(target)) {
      errno = EOPNOTSUPP;
      break;
    }
    const int r = index_remove_current(c);
    if (r == -1) break;
    inode_set_dirty(c->inode);
    if (r == 0) {
      rc = 0;
      break;
    }
    if (index_cursor_reset(c) != 0) break;
    errno = EIO;
  }
  if (rc != 0) {
    ErrnoKeeper keep;
    index_cursor_free(c);
    return -1;
  }
  return index_cursor_free(c);
}

}  // namespace

int index_remove_key(Inode* inode, const u16* name, u32 name_len,
                     const void* key, int key_len) {
  return remove_by_key(inode, name, name_len, key, key_len, false, nullptr);
}

int index_remove_name_key(Inode* dir, Inode* target, const u8* key,
                          int key_len) {
  return remove_by_key(dir, I30Name, kI30NameUnits, key, key_len, true, target);
}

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
  if (!e && errno == 0) errno = ENOENT;
  cursor_on(c, e);
  return e;
}

u8* index_step_next(u8* entry, IndexCursor* c) {
  if (!entry || !c || (!c->root && !c->block)) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<u8> prev;
  if (!index_entry_is_last(entry))
    prev.assign(IndexKeyEntry::key(entry),
                IndexKeyEntry::key(entry) + IndexKeyEntry::key_length(entry));
  u8* r;
  if (!index_entry_is_last(entry)) {
    u8* f = index_entry_next(entry);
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
    if (order != -1) {
      errno = EIO;
      r = nullptr;
    }
  }
  cursor_on(c, r);
  return r;
}

u8* index_root_header_copy(Inode* inode, const u8* attr) {
  if (!inode || !attr) {
    errno = EINVAL;
    return nullptr;
  }
  const u8* root = index_root_peek(
      inode, reinterpret_cast<const u16*>(AttrHeader::name(attr)),
      AttrHeader::name_units(attr));
  if (!root) return nullptr;
  u8* copy = static_cast<u8*>(std::malloc(IndexRootValue::kHeaderBytes));
  if (!copy) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(copy, root, IndexRootValue::kHeaderBytes);
  return copy;
}

}  // namespace oak
