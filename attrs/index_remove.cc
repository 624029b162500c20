#include "attrs/index_remove.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/filename.h"
#include "attrs/index_bitmap.h"
#include "attrs/index_edit_detail.h"
#include "attrs/index_split.h"
#include "attrs/inode.h"
#include "core/le.h"
#include "core/owners.h"

namespace oak {

using namespace index_detail;

namespace {

// Reparse tags of the two kinds whose names may go: mount points and
// symbolic links.
constexpr u32 kReparseTagMountPoint = 0xA0000003;
constexpr u32 kReparseTagSymlink = 0xA000000C;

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

// Position of `entry` among the node's entries; -1 when it is not one.
int entry_position(u8* node, const u8* entry) {
  const int count = index_node_count(node);
  for (int i = 0; i <= count; ++i)
    if (index_entry_at(node, i) == entry) return i;
  return -1;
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

int index_remove_key(Inode* inode, const u16* name, u32 name_len,
                     const void* key, int key_len) {
  return remove_by_key(inode, name, name_len, key, key_len, false, nullptr);
}

int index_remove_name_key(Inode* dir, Inode* target, const u8* key,
                          int key_len) {
  return remove_by_key(dir, I30Name, kI30NameUnits, key, key_len, true, target);
}

}  // namespace oak
