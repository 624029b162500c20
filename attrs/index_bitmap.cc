#include "attrs/index_bitmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/index_edit_detail.h"
#include "core/le.h"
#include "core/owners.h"

namespace oak {

using namespace index_detail;

namespace {

// Drops the reference of an attribute handle at the end of a scope.
struct HandleRelease {
  void operator()(AttrHandle* h) const {
    ErrnoKeeper keep;
    attr_release(h);
  }
};
using HandlePtr = std::unique_ptr<AttrHandle, HandleRelease>;

}  // namespace

u8* index_block_new(IndexCursor* c, s64 vcn, u32 block_size, u8 node_flags) {
  (void)c;
  if (!index_block_size_ok(block_size)) {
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

}  // namespace oak
