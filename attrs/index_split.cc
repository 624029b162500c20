#include "attrs/index_split.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/index_bitmap.h"
#include "attrs/index_edit_detail.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "core/inode.h"
#include "core/owners.h"

namespace oak {

using namespace index_detail;

namespace {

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

u8* index_node_median(u8* node) {
  return index_entry_at(node, index_node_count(node) / 2);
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

}  // namespace oak
