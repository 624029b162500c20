// Index cursor, lookup and block I/O.
#include "attrs/index_lookup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/attr_read.h"
#include "attrs/unicode.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/fixup.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// True when the keys of the index are $FILE_NAME values: an index of that
// attribute, or one ordered by file names (whose rule reads the name).
bool keys_are_file_names(const u8* root) {
  // Either sign is enough: the indexed type may be something else while the collation rule still
  // reads names, and then the name inside each key needs its bounds checked as well.
  return IndexRootValue::indexed_type(root) == AT_FILE_NAME ||
         IndexRootValue::collation_rule(root) == COLLATE_FILE_NAME;
}

// The node checks shared by the root and the blocks: index_node_sane plus
// the alignment of the first entry, which the entry layout relies on.
bool node_fits(const u8* header, std::size_t avail, bool file_names) {
  // The size test comes first because the offset is itself read from the node header; with fewer
  // bytes than a header there is nothing to read it from.
  if (avail < IndexNodeHeader::kBytes ||
      IndexNodeHeader::entries_offset(header) % 8 != 0) {
    errno = EIO;
    return false;
  }
  return index_node_sane(header, avail, file_names);
}

// Values are zero or above, so a caller can tell them from the -1 that node_search returns on
// failure.
enum NodeResult { kFound, kLeafEnd, kDescend };

// Searches one checked node. kFound and kLeafEnd give the entry (found, or
// the insertion point in a leaf); kDescend gives the entry whose child must
// be followed and its child VCN. -1 with errno on failure.
int node_search(const void* key, int key_len, IndexCursor* c, u8* header,
                u8** entry_out, s64* child_out) {
  // A linear walk in key order. Searching "d" among entries "b" and "f": "b" orders before it, so
  // the walk advances; "f" orders after it, so the walk stops at position 1. In a leaf that is the
  // insertion point; in an inner node the child of "f" holds the keys between the two.
  const Volume* vol = c->inode->volume;
  // index_length and entries_offset both count from the node header, so off can be compared with
  // used directly and added to header.
  const u64 used = IndexNodeHeader::index_length(header);
  u64 off = IndexNodeHeader::entries_offset(header);
  u8* e = nullptr;
  int pos = 0;
  for (;; ++pos) {
    if (off + IndexKeyEntry::kHeaderBytes > used) {
      errno = ERANGE;
      return -1;
    }
    e = header + off;
    const u64 len = IndexKeyEntry::length(e);
    if (off + len > used) {
      errno = ERANGE;
      return -1;
    }
    // The end entry closes the node and is tested before the key is touched, since it has none to
    // compare. Reaching it means the key orders after all the others here, so its child, if it has
    // one, is the one to follow.
    if (index_entry_is_last(e)) break;
    if (!c->collate) {
      errno = EOPNOTSUPP;
      return -1;
    }
    const int r = c->collate(vol, key, key_len, IndexKeyEntry::key(e),
                             IndexKeyEntry::key_length(e));
    // -2 is the comparison refusing the key sizes, not an ordering; it must be caught before the
    // walk would treat it as "go on".
    if (r == -2) {
      errno = ERANGE;
      return -1;
    }
    if (r == -1) break;
    if (r == 0) {
      c->path_ordinal[c->depth] = pos;
      *entry_out = e;
      errno = 0;
      return kFound;
    }
    off += len;
  }
  *entry_out = e;
  if (!(IndexKeyEntry::flags(e) & IE_NODE)) return kLeafEnd;
  // The node check guarantees room for the child VCN in a flagged entry.
  const s64 vcn = index_entry_child_vcn(e);
  // Refusing negative VCNs also keeps a damaged child from passing for the root's marker, -2, in
  // path_vcn.
  if (vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  // Recorded for followed and found entries; a leaf insertion point leaves the ordinal of its
  // depth untouched, so callers can't rely on it there.
  c->path_ordinal[c->depth] = pos;
  *child_out = vcn;
  return kDescend;
}

// The cursor's entry and key point into the node itself, either the root's record or the block
// buffer, and die with it.
void cursor_finish(IndexCursor* c, u8* entry) {
  c->entry = entry;
  c->key = IndexKeyEntry::key(entry);
  c->key_len = IndexKeyEntry::key_length(entry);
}

bool block_position(const IndexCursor* c, s64 vcn, s64* pos) {
  // Compares against the shifted-down maximum so that the shift below cannot overflow. With
  // vcn_shift 9, VCN 8 gives byte position 4096.
  if (vcn < 0 || c->vcn_shift > 62 || vcn > (INT64_MAX >> c->vcn_shift)) {
    errno = EINVAL;
    return false;
  }
  *pos = vcn << c->vcn_shift;
  return true;
}

}  // namespace

IndexCursor* index_cursor_new(Inode* inode, const u16* name, u32 name_len) {
  if (!inode) {
    errno = EINVAL;
    return nullptr;
  }
  auto* c = static_cast<IndexCursor*>(std::calloc(1, sizeof(IndexCursor)));
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  c->inode = inode_base_of(inode);
  c->name = name;
  c->name_len = name_len;
  return c;
}

// Order matters: a dirty block is written while the allocation handle is still open, because
// index_block_write goes through it. A failed write is remembered in err and reported after the
// remaining resources are released, so the block's changes are lost but nothing leaks.
int index_cursor_release_state(IndexCursor* c) {
  if (!c) return 0;
  int err = 0;
  if (c->root_search) {
    attr_search_free(c->root_search);
    c->root_search = nullptr;
  }
  if (c->block) {
    if (c->block_dirty && !c->in_root && index_block_write(c, c->block) != 0)
      err = errno ? errno : EIO;
    std::free(c->block);
    c->block = nullptr;
    c->block_dirty = 0;
  }
  if (c->alloc) {
    attr_release(c->alloc);
    c->alloc = nullptr;
  }
  c->root = nullptr;
  c->entry = nullptr;
  c->key = nullptr;
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

int index_cursor_free(IndexCursor* c) {
  if (!c) return 0;
  const int r = index_cursor_release_state(c);
  ErrnoKeeper keep;
  std::free(c);
  return r;
}

int index_cursor_reset(IndexCursor* c) {
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  const int r = index_cursor_release_state(c);
  ErrnoKeeper keep;
  // These three fields are saved across the memset; the zeroed depth, path and pointers are what
  // index_seek_key expects to start from.
  Inode* inode = c->inode;
  const u16* name = c->name;
  const u32 name_len = c->name_len;
  std::memset(c, 0, sizeof(*c));
  c->inode = inode;
  c->name = name;
  c->name_len = name_len;
  return r;
}

void index_cursor_mark_dirty(IndexCursor* c) {
  if (!c || !c->entry) return;
  if (c->in_root) {
    // The root may lie in an extent record, so the inode taken is the one the search stands on,
    // not the cursor's base inode.
    if (c->root_search && c->root_search->inode)
      inode_set_dirty(c->root_search->inode);
  } else {
    c->block_dirty = 1;
  }
}

int index_cursor_flush_block(IndexCursor* c) {
  if (!c || !c->block || c->in_root) {
    errno = EINVAL;
    return -1;
  }
  if (index_block_write(c, c->block) != 0) return -1;
  // Cleared after a successful write, so after a failure the release tries the block again.
  c->block_dirty = 0;
  return 0;
}

u8* index_root_locate(Inode* inode, const u16* name, u32 name_len,
                      AttrSearch** search_out) {
  if (search_out) *search_out = nullptr;
  if (!inode || !inode->volume || !inode->record || !search_out) {
    errno = EINVAL;
    return nullptr;
  }
  MallocPtr<AttrSearch> search(attr_search_new(inode, nullptr));
  if (!search) return nullptr;
  if (attr_seek(AT_INDEX_ROOT, name, name_len, CASE_SENSITIVE, 0, nullptr, 0,
                search.get()) != 0)
    return nullptr;
  u8* attr = search->attr;
  if (AttrHeader::non_resident(attr)) {
    errno = EINVAL;
    return nullptr;
  }
  // The record the search stands on (the base record or an extent) holds
  // the attribute record, which holds the value, which holds the node.
  const u64 record_bytes = inode->volume->record_bytes;
  const u8* record = search->record;
  // Establishes attr_off <= record_bytes, without which the subtraction in the length test below
  // would wrap around.
  if (attr < record || static_cast<u64>(attr - record) > record_bytes) {
    errno = EIO;
    return nullptr;
  }
  const u64 attr_off = static_cast<u64>(attr - record);
  const u64 attr_len = AttrHeader::length(attr);
  const u64 value_off = AttrHeader::value_offset(attr);
  const u64 value_len = AttrHeader::value_length(attr);
  // Each test makes the next one's subtraction valid: the attribute fits the record, the value
  // starts inside the attribute, the value ends inside it. The minimum value length then keeps
  // value_len - kNode from wrapping when the node is checked.
  if (attr_len < AttrHeader::kResidentHeaderBytes ||
      attr_len > record_bytes - attr_off || value_off > attr_len ||
      value_len > attr_len - value_off ||
      value_len < IndexRootValue::kHeaderBytes) {
    errno = EIO;
    return nullptr;
  }
  u8* root = attr + value_off;
  if (!node_fits(IndexRootValue::node(root), value_len - IndexRootValue::kNode,
                 keys_are_file_names(root)))
    return nullptr;
  *search_out = search.release();
  return root;
}

u8* index_root_peek(Inode* inode, const u16* name, u32 name_len) {
  AttrSearch* search = nullptr;
  u8* root = index_root_locate(inode, name, name_len, &search);
  attr_search_free(search);
  return root;
}

AttrHandle* index_alloc_open(IndexCursor* c, Inode* inode) {
  if (!c || !inode) {
    errno = EINVAL;
    return nullptr;
  }
  return attr_acquire(inode, AT_INDEX_ALLOCATION, c->name, c->name_len);
}

bool index_block_sane(const u8* block, u32 block_size, s64 vcn,
                      bool file_names) {
  // An update-sequence array that does not describe the block means its
  // protection was never removed: the stride ends still hold the sequence
  // number.
  if (!block || block_size < IndxBlock::kUsa || !IndxBlock::is_indx(block) ||
      !util_fixup_geometry_sane(block, block_size) ||
      IndxBlock::vcn(block) != vcn) {
    errno = EIO;
    return false;
  }
  const u8* node = IndxBlock::node(block);
  const u64 avail = block_size - IndxBlock::kNode;
  // A block's node must fill the block exactly: 4096 bytes minus the 24 before the node header
  // leaves 4072. The root has no such test, as its node may be smaller than the value.
  if (IndexNodeHeader::allocated_size(node) != avail) {
    errno = EIO;
    return false;
  }
  return node_fits(node, avail, file_names);
}

int index_block_check(IndexCursor* c, const u8* block, s64 vcn) {
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  // Without a located root the key type is inferred from the comparison function the cursor
  // carries.
  const bool file_names = c->root ? keys_are_file_names(c->root)
                                  : c->collate == collate_names_upcased;
  return index_block_sane(block, c->block_size, vcn, file_names) ? 0 : -1;
}

int index_block_read(IndexCursor* c, s64 vcn, u8* buffer) {
  if (!c || !c->alloc || !buffer || !index_block_size_ok(c->block_size)) {
    errno = EINVAL;
    return -1;
  }
  s64 pos;
  if (!block_position(c, vcn, &pos)) return -1;
  const s64 n = attr_read_protected(c->alloc, pos, 1, c->block_size, buffer);
  if (n != 1) {
    // A count of 0 is a short read with no errno of its own; a negative count keeps the errno
    // already set.
    if (n >= 0) errno = EIO;
    return -1;
  }
  return index_block_check(c, buffer, vcn);
}

int index_block_write(IndexCursor* c, u8* block) {
  if (!c || !c->alloc || !block || !index_block_size_ok(c->block_size)) {
    errno = EINVAL;
    return -1;
  }
  s64 pos;
  // The position comes from the block's own header rather than the cursor's path, so a new block
  // needs its VCN filled in before it is written.
  if (!block_position(c, IndxBlock::vcn(block), &pos)) return -1;
  const s64 n = attr_write_protected(c->alloc, pos, 1, c->block_size, block);
  if (n != 1) {
    if (n >= 0) errno = EIO;
    return -1;
  }
  return 0;
}

int index_depth_push(IndexCursor* c) {
  // The path arrays have 32 slots, so depth 30 may still become 31, but 31 is refused.
  if (c->depth + 1 >= kIndexMaxDepth) {
    errno = EOPNOTSUPP;
    return -1;
  }
  ++c->depth;
  return 0;
}

int index_depth_pop(IndexCursor* c) {
  if (c->depth <= 0) {
    errno = EINVAL;
    return -1;
  }
  --c->depth;
  return 0;
}

s64 index_vcn_to_offset(const IndexCursor* c, s64 vcn) {
  // Shifts as unsigned, since left-shifting a negative signed value may be undefined. Unlike
  // block_position, there is no range check.
  return static_cast<s64>(static_cast<u64>(vcn) << c->vcn_shift);
}

s64 index_offset_to_vcn(const IndexCursor* c, s64 offset) {
  return offset >> c->vcn_shift;
}

int index_seek_key(const void* key, int key_len, IndexCursor* c) {
  if (!c || !c->inode || !c->inode->volume || !key || key_len < 1) {
    errno = EINVAL;
    return -1;
  }
  const Volume* vol = c->inode->volume;
  AttrSearch* search = nullptr;
  u8* root = index_root_locate(c->inode, c->name, c->name_len, &search);
  if (!root) {
    // ENOENT is reserved for "key absent, cursor at the insertion point"; a missing root must not
    // look like that to a caller about to insert.
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  // The cursor takes over the search before any further check, so a failure from here on is
  // cleaned up by release or reset. Overwriting the field is also why a used cursor must be reset
  // first.
  c->root_search = search;
  c->root = root;

  const u32 block_size = IndexRootValue::block_size(root);
  if (!index_block_size_ok(block_size)) {
    errno = EIO;
    return -1;
  }
  c->block_size = block_size;
  // With 4096-byte clusters and 1024-byte blocks the shift is 9, so each block spans two VCNs and
  // VCN 6 is byte 3072. With 4096-byte blocks the shift is the cluster's 12 and VCN 6 is byte
  // 24576.
  c->vcn_shift = block_size < vol->cluster_bytes ? 9 : vol->cluster_shift;
  c->collate = collate_pick(IndexRootValue::collation_rule(root));
  if (!c->collate) {
    errno = EOPNOTSUPP;
    return -1;
  }

  c->depth = 0;
  c->path_vcn[0] = kIndexRootVcn;
  u8* entry = nullptr;
  s64 child = 0;
  int r = node_search(key, key_len, c, IndexRootValue::node(root), &entry,
                      &child);
  if (r < 0) return -1;
  // The search ended in the root itself, so no allocation is opened and c->alloc and c->block stay
  // null.
  if (r != kDescend) {
    c->in_root = 1;
    cursor_finish(c, entry);
    if (r == kFound) return 0;
    errno = ENOENT;
    return -1;
  }

  c->alloc = index_alloc_open(c, c->inode);
  if (!c->alloc) {
    errno = EIO;
    return -1;
  }
  // One buffer serves all levels, each read overwriting the parent block. Going back up therefore
  // means rereading a parent by its path_vcn.
  MallocPtr<u8> buf(static_cast<u8*>(std::malloc(block_size)));
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  s64 vcn = kIndexRootVcn;
  for (;;) {
    c->path_vcn[c->depth] = vcn;
    if (index_depth_push(c) != 0) return -1;
    // A child that is already on the path would lead round in a circle.
    for (int d = 1; d < c->depth; ++d) {
      if (c->path_vcn[d] == child) {
        errno = EIO;
        return -1;
      }
    }
    vcn = child;
    if (index_block_read(c, vcn, buf.get()) != 0) {
      errno = EIO;
      return -1;
    }
    u8* node = IndxBlock::node(buf.get());
    r = node_search(key, key_len, c, node, &entry, &child);
    if (r < 0) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    if (r != kDescend) {
      c->in_root = 0;
      // Ownership moves to the cursor once the search has ended; on the error returns the buffer
      // is still held here and freed.
      c->block = buf.release();
      c->path_vcn[c->depth] = vcn;
      cursor_finish(c, entry);
      if (r == kFound) return 0;
      errno = ENOENT;
      return -1;
    }
    // The entry claimed a child, and the node header has to agree; a leaf block with such an entry
    // is damage.
    if (!(IndexNodeHeader::flags(node) & kIndexNodeHasChildren)) {
      errno = EIO;
      return -1;
    }
  }
}

u8* index_root_header_copy(Inode* inode, const u8* attr) {
  if (!inode || !attr) {
    errno = EINVAL;
    return nullptr;
  }
  // The peeked pointer refers to the live record, so the header is copied out to outlast later
  // changes to it.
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
