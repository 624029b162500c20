// Index layouts and the node helpers that work on one node in memory.
// Every NTFS index is a B+tree: a resident $INDEX_ROOT holding the top node,
// "INDX" blocks in $INDEX_ALLOCATION for the lower nodes, a $BITMAP of used
// blocks. (The cursor and lookup live with the index code that uses them.)
//
// IndexRootValue (value of $INDEX_ROOT):
//   0  u32 indexed_type    0x30 for $I30, 0 for view indexes
//   4  u32 collation_rule  CollateRule
//   8  u32 block_size      bytes per index block
//   12 u8  block_clusters  clusters per block (512-byte units when smaller)
//   13 3   reserved
//   16 16  node            IndexNodeHeader of the root; entries follow
// IndexNodeHeader (offsets counted from the header's own first byte):
//   0  u32 entries_offset  4 u32 index_length (end of the used part)
//   8  u32 allocated_size  12 u8 flags (1: inner node)   13 3 reserved
// IndxBlock (block_size bytes, update-sequence protected):
//   0 "INDX"  4 u16 usa_offset (0x28)  6 u16 usa_count  8 u64 lsn
//   16 s64 vcn  24 IndexNodeHeader  40 update sequence array
// IndexKeyEntry (length a multiple of 8):
//   0  u64 file_ref ($I30)  | 0 u16 data_offset, 2 u16 data_length,
//                           | 4 u32 reserved (view indexes)
//   8  u16 length  10 u16 key_length  12 u16 flags  14 u16 reserved
//   16 key ($I30: a whole FileNameValue)
//   length - 8  s64 child_vcn (when flags & 0x1)
//
// The helpers below step through a node on trust in its counts; before any
// of them touches a node read from disk, index_node_sane must accept it.
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

struct IndexRootValue {
  static constexpr std::size_t kIndexedType = 0;
  static constexpr std::size_t kCollationRule = 4;
  static constexpr std::size_t kBlockSize = 8;
  static constexpr std::size_t kBlockClusters = 12;
  static constexpr std::size_t kNode = 16;
  static constexpr u32 kHeaderBytes = 32;  // fixed part + node header

  static u32 indexed_type(const u8* v) { return le_u32(v, kIndexedType); }
  static u32 collation_rule(const u8* v) { return le_u32(v, kCollationRule); }
  static u32 block_size(const u8* v) { return le_u32(v, kBlockSize); }
  static u8 block_clusters(const u8* v) { return le_u8(v, kBlockClusters); }
  static u8* node(u8* v) { return v + kNode; }
  static const u8* node(const u8* v) { return v + kNode; }
};

// IndexNodeHeader.flags bit.
constexpr u8 kIndexNodeHasChildren = 0x1;

struct IndexNodeHeader {
  static constexpr std::size_t kEntriesOffset = 0;
  static constexpr std::size_t kIndexLength = 4;
  static constexpr std::size_t kAllocatedSize = 8;
  static constexpr std::size_t kFlags = 12;
  static constexpr u32 kBytes = 16;

  static u32 entries_offset(const u8* h) { return le_u32(h, kEntriesOffset); }
  static u32 index_length(const u8* h) { return le_u32(h, kIndexLength); }
  static u32 allocated_size(const u8* h) { return le_u32(h, kAllocatedSize); }
  static u8 flags(const u8* h) { return le_u8(h, kFlags); }
  static void set_entries_offset(u8* h, u32 v) {
    le_put_u32(h, kEntriesOffset, v);
  }
  static void set_index_length(u8* h, u32 v) { le_put_u32(h, kIndexLength, v); }
  static void set_allocated_size(u8* h, u32 v) {
    le_put_u32(h, kAllocatedSize, v);
  }
  static void set_flags(u8* h, u8 v) { le_put_u8(h, kFlags, v); }
};

struct IndxBlock {
  static constexpr std::size_t kMagic = 0;
  static constexpr std::size_t kUsaOffset = 4;
  static constexpr std::size_t kUsaCount = 6;
  static constexpr std::size_t kLsn = 8;
  static constexpr std::size_t kVcn = 16;
  static constexpr std::size_t kNode = 24;
  static constexpr std::size_t kUsa = 40;
  static constexpr u16 kUsaOffsetValue = 0x28;

  static bool is_indx(const u8* b) {
    return b[0] == 'I' && b[1] == 'N' && b[2] == 'D' && b[3] == 'X';
  }
  static s64 vcn(const u8* b) { return le_s64(b, kVcn); }
  static u8* node(u8* b) { return b + kNode; }
  static const u8* node(const u8* b) { return b + kNode; }
  // entries_offset of a new block: (16 + 2 * usa_count + 7) rounded down to 8.
  static constexpr u32 entries_offset_for(u32 block_size) {
    return (16 + 2 * (block_size / 512 + 1) + 7) & ~7u;
  }
};

// Index blocks this library reads: powers of two from one sector up to the
// largest cluster a volume has; anything else is damage, and a root cannot
// make a lookup allocate more than this.
constexpr bool index_block_size_ok(u32 size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

enum IndexEntryFlags : u16 {
  IE_NODE = 0x1,  // carries a child VCN in its last 8 bytes
  IE_END = 0x2,   // the end entry of its node
};

struct IndexKeyEntry {
  static constexpr std::size_t kFileRef = 0;
  static constexpr std::size_t kDataOffset = 0;
  static constexpr std::size_t kDataLength = 2;
  static constexpr std::size_t kDataReserved = 4;
  static constexpr std::size_t kLength = 8;
  static constexpr std::size_t kKeyLength = 10;
  static constexpr std::size_t kFlags = 12;
  static constexpr std::size_t kReserved = 14;
  static constexpr std::size_t kKey = 16;
  static constexpr u32 kHeaderBytes = 16;
  static constexpr u32 kChildVcnBytes = 8;

  static u64 file_ref(const u8* e) { return le_u64(e, kFileRef); }
  static u16 data_offset(const u8* e) { return le_u16(e, kDataOffset); }
  static u16 data_length(const u8* e) { return le_u16(e, kDataLength); }
  static u16 length(const u8* e) { return le_u16(e, kLength); }
  static u16 key_length(const u8* e) { return le_u16(e, kKeyLength); }
  static u16 flags(const u8* e) { return le_u16(e, kFlags); }
  static u8* key(u8* e) { return e + kKey; }
  static const u8* key(const u8* e) { return e + kKey; }
  static void set_file_ref(u8* e, u64 v) { le_put_u64(e, kFileRef, v); }
  static void set_length(u8* e, u16 v) { le_put_u16(e, kLength, v); }
  static void set_key_length(u8* e, u16 v) { le_put_u16(e, kKeyLength, v); }
  static void set_flags(u8* e, u16 v) { le_put_u16(e, kFlags, v); }
};

// True when the node at `header`, with `avail` bytes from the header to the
// end of its buffer, can be walked by the helpers below: the header fits;
// entries_offset, index_length and allocated_size are ordered and inside the
// buffer; each entry has its 16-byte header, a length that is a multiple of 8
// and stays inside the used part, a key inside the entry (before the child
// VCN when it has one) and, when file_names is set, a FileNameValue key that
// holds its whole name; the walk meets an end entry. False sets errno EIO.
bool index_node_sane(const u8* header, std::size_t avail, bool file_names);

u8* index_header_first_entry(u8* header);
const u8* index_header_first_entry(const u8* header);
u8* index_header_end(u8* header);
const u8* index_header_end(const u8* header);
u8* index_entry_next(u8* entry);
const u8* index_entry_next(const u8* entry);
// 1 when flag 0x2 is set or the length is 0.
int index_entry_is_last(const u8* entry);
// The first end entry from `first`, stepping while below `limit`; null when
// none lies below it.
u8* index_find_last_entry(u8* first, const u8* limit);
// Entry at position n (from 0); null past the end entry.
u8* index_entry_at(u8* header, int n);
// The entry before `entry`; null for the first (or an entry not in the node).
u8* index_entry_before(u8* header, const u8* entry);
// Entries before the end entry, stopping at the node end.
int index_node_count(const u8* header);
bool index_node_has_one(const u8* header);
bool index_node_is_empty(const u8* header);
// Removes the entry: index_length falls by its length, the rest of the used
// part moves over it. 0, or -1 with EINVAL when it is not inside the node.
int index_node_remove_entry(u8* header, u8* entry);
// Copies `entry` in at `pos`, moving the used part from pos up. 0, or -1 with
// ENOSPC when the node's allocated size cannot take it, EINVAL for a position
// outside the used part.
int index_node_insert_entry(u8* header, const u8* entry, u8* pos);
u8* index_entry_vcn_slot(u8* entry);
s64 index_entry_child_vcn(const u8* entry);
void index_entry_set_child_vcn(u8* entry, s64 vcn);
// malloc'd copy of the entry's length bytes; null with errno.
u8* index_entry_dup(const u8* entry);
// malloc'd copy without the child VCN (8 bytes shorter when flag 0x1 was set,
// the flag cleared, length updated); null with errno.
u8* index_entry_dup_as_leaf(const u8* entry);
// The $I30 key's file name as malloc'd locale text; null with errno.
char* index_entry_name_text(const u8* entry);
// Make and drop the name text of one entry, or of every entry of a sane
// $I30 node (diagnostic walks; they issue nothing).
void index_entry_trace(const u8* entry);
void index_node_trace(const u8* header);

}  // namespace oak
