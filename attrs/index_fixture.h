// Test fixture: $I30 directories built on the small in-memory volume of
// attrs/mft_fixture.h. A directory is a record with $FILE_NAME,
// $INDEX_ROOT, and (when the tree has blocks) $INDEX_ALLOCATION over real
// clusters and a $BITMAP; the index is laid out from a sorted list of names
// as a B-tree of at most `fanout` keys per node, so a few hundred names
// give three or four levels.
//
// Blocks are 4,096 bytes on 1,024-byte clusters: VCNs count clusters and
// block n sits at VCN 4n, at cluster kIndexLcn + 4n.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "attrs/collate.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/index_walk.h"
#include "attrs/mft_fixture.h"
#include "attrs/unicode.h"

namespace oak::testing {

// The $FILE_NAME value naming `name` in the directory `parent`.
inline std::vector<u8> filename_key(const std::string& name, u64 parent,
                                    u32 attrs = FA_ARCHIVE,
                                    u8 name_space = NS_WIN32) {
  std::vector<u8> v(FileNameValue::bytes_for(static_cast<u32>(name.size())),
                    0);
  le_put_u64(v.data(), FileNameValue::kParentRef, parent);
  le_put_u32(v.data(), FileNameValue::kFileAttributes, attrs);
  v[FileNameValue::kNameLength] = static_cast<u8>(name.size());
  v[FileNameValue::kNameSpace] = name_space;
  for (size_t i = 0; i < name.size(); ++i)
    le_put_u16(v.data(), FileNameValue::kName + 2 * i,
               static_cast<u8>(name[i]));
  return v;
}

struct TestEntry {
  std::vector<u8> key;  // empty: the end entry
  u64 ref = 0;
  s64 child = -1;  // -1: none
};

inline std::vector<u8> entry_bytes(const TestEntry& t) {
  const u32 key_area = static_cast<u32>(t.key.size() + 7) & ~7u;
  const u32 len = IndexKeyEntry::kHeaderBytes + key_area +
                  (t.child >= 0 ? IndexKeyEntry::kChildVcnBytes : 0);
  std::vector<u8> e(len, 0);
  IndexKeyEntry::set_file_ref(e.data(), t.ref);
  IndexKeyEntry::set_length(e.data(), static_cast<u16>(len));
  IndexKeyEntry::set_key_length(e.data(), static_cast<u16>(t.key.size()));
  u16 flags = 0;
  if (t.key.empty()) flags |= IE_END;
  if (t.child >= 0) flags |= IE_NODE;
  IndexKeyEntry::set_flags(e.data(), flags);
  std::copy(t.key.begin(), t.key.end(), e.begin() + IndexKeyEntry::kKey);
  if (t.child >= 0) index_entry_set_child_vcn(e.data(), t.child);
  return e;
}

// Lays a node out at `header`: the entries (the end entry is the caller's
// last), entries_offset `first`, allocated size `allocated`.
inline void put_node(u8* header, u32 first, u32 allocated,
                     const std::vector<TestEntry>& entries) {
  u32 off = first;
  bool inner = false;
  for (const TestEntry& t : entries) {
    const std::vector<u8> e = entry_bytes(t);
    ASSERT_LE(off + e.size(), allocated) << "node too small";
    std::copy(e.begin(), e.end(), header + off);
    off += static_cast<u32>(e.size());
    inner = inner || t.child >= 0;
  }
  IndexNodeHeader::set_entries_offset(header, first);
  IndexNodeHeader::set_index_length(header, off);
  IndexNodeHeader::set_allocated_size(header, allocated);
  IndexNodeHeader::set_flags(header, inner ? kIndexNodeHasChildren : 0);
}

inline u32 node_bytes(const std::vector<TestEntry>& entries) {
  u32 n = IndexNodeHeader::kBytes;
  for (const TestEntry& t : entries)
    n += static_cast<u32>(entry_bytes(t).size());
  return n;
}

inline std::vector<u8> root_value(const std::vector<TestEntry>& entries,
                                  u32 block_size,
                                  u32 rule = COLLATE_FILE_NAME) {
  const u32 node = node_bytes(entries);
  std::vector<u8> v(IndexRootValue::kNode + node, 0);
  le_put_u32(v.data(), IndexRootValue::kIndexedType, AT_FILE_NAME);
  le_put_u32(v.data(), IndexRootValue::kCollationRule, rule);
  le_put_u32(v.data(), IndexRootValue::kBlockSize, block_size);
  v[IndexRootValue::kBlockClusters] = static_cast<u8>(block_size / 1024);
  put_node(v.data() + IndexRootValue::kNode, IndexNodeHeader::kBytes, node,
           entries);
  return v;
}

// An INDX block before protection: header, update sequence (number 1) and
// the node.
inline std::vector<u8> indx_block(u32 block_size, s64 vcn,
                                  const std::vector<TestEntry>& entries) {
  std::vector<u8> b(block_size, 0);
  b[0] = 'I';
  b[1] = 'N';
  b[2] = 'D';
  b[3] = 'X';
  le_put_u16(b.data(), IndxBlock::kUsaOffset, IndxBlock::kUsaOffsetValue);
  le_put_u16(b.data(), IndxBlock::kUsaCount,
             static_cast<u16>(block_size / 512 + 1));
  le_put_s64(b.data(), IndxBlock::kVcn, vcn);
  le_put_u16(b.data(), IndxBlock::kUsa, 1);
  put_node(b.data() + IndxBlock::kNode, IndxBlock::entries_offset_for(block_size),
           block_size - IndxBlock::kNode, entries);
  return b;
}

// Builds and stores directories on the fixture's volume.
class DirFixture : public MftVolumeFixture {
 protected:
  static constexpr u32 kBlock = 4096;
  static constexpr s64 kIndexLcn = 100;
  static constexpr s64 kBlockClusters = kBlock / kCluster;
  static constexpr s64 kMaxBlocks = (kClusters - kIndexLcn) / kBlockClusters;

  static s64 block_vcn(s64 n) { return n * kBlockClusters; }

  // A cursor on the directory's $I30; freed by the test.
  IndexCursor* cursor() {
    IndexCursor* c = index_cursor_new(&dir_, I30Name, kI30NameUnits);
    EXPECT_TRUE(c);
    return c;
  }
  std::string key_name(const IndexCursor* c) {
    std::string s;
    const u8 n = FileNameValue::name_length(c->key);
    for (u8 i = 0; i < n; ++i)
      s += static_cast<char>(le_u16(c->key, FileNameValue::kName + 2 * i));
    return s;
  }

  // The names "name000" ... in collation order (digits and lower case
  // letters: plain byte order of the upcased text is the order).
  static std::vector<std::string> names(int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "name%03d", i);
      v.push_back(buf);
    }
    return v;
  }
  // The reference the fixture gives the i-th name: record 100 + i,
  // sequence 7.
  static u64 ref_of(size_t i) { return mref_make(100 + i, 7); }

  // Lays out a B-tree over sorted[lo, hi). Blocks are appended to blocks_
  // (their entries); the root's entries are returned.
  std::vector<TestEntry> build(const std::vector<std::string>& sorted,
                               size_t lo, size_t hi, size_t fanout) {
    std::vector<TestEntry> node;
    const size_t n = hi - lo;
    if (n <= fanout) {
      for (size_t i = lo; i < hi; ++i)
        node.push_back({filename_key(sorted[i], dir_ref()), ref_of(i), -1});
      node.push_back({});
      return node;
    }
    // fanout separators split the range into fanout + 1 children.
    const size_t parts = fanout + 1;
    const size_t child_n = (n - fanout) / parts;
    size_t extra = (n - fanout) % parts;
    size_t at = lo;
    for (size_t p = 0; p < parts; ++p) {
      const size_t len = child_n + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
      const s64 child = child_block(sorted, at, at + len, fanout);
      at += len;
      if (p + 1 < parts) {
        node.push_back({filename_key(sorted[at], dir_ref()), ref_of(at), child});
        ++at;
      } else {
        node.push_back({{}, 0, child});
      }
    }
    return node;
  }

  s64 child_block(const std::vector<std::string>& sorted, size_t lo,
                  size_t hi, size_t fanout) {
    const size_t slot = blocks_.size();
    blocks_.emplace_back();
    std::vector<TestEntry> entries = build(sorted, lo, hi, fanout);
    blocks_[slot] = entries;
    return block_vcn(static_cast<s64>(slot));
  }

  // The name in a test entry's key.
  static std::string name_of(const TestEntry& t) {
    std::string s;
    const u8 n = t.key[FileNameValue::kNameLength];
    for (u8 i = 0; i < n; ++i)
      s += static_cast<char>(le_u16(t.key.data(), FileNameValue::kName + 2 * i));
    return s;
  }

  u64 dir_ref() const { return mref_make(dir_number_, dir_sequence_); }

  // Makes directory record dir_number_ over `sorted` names and stores the
  // blocks on the device. The record stays in dir_rec_; dir_ is an inode
  // over it.
  void make_dir(const std::vector<std::string>& sorted, size_t fanout) {
    blocks_.clear();
    root_entries_ = build(sorted, 0, sorted.size(), fanout);
    ASSERT_LE(blocks_.size(), static_cast<size_t>(kMaxBlocks));
    for (size_t i = 0; i < blocks_.size(); ++i)
      store_block(indx_block(kBlock, block_vcn(static_cast<s64>(i)),
                             blocks_[i]));
    write_record(root_value(root_entries_, kBlock));
  }

  // Stores `block` at the place of the VCN in its header.
  void store_block(const std::vector<u8>& block) {
    const s64 vcn = IndxBlock::vcn(block.data());
    put_disk((kIndexLcn + vcn) * kCluster, block);
  }

  // The directory record with this root value (and an allocation of
  // blocks_.size() blocks, all marked in use, when there are blocks).
  void write_record(const std::vector<u8>& root) {
    dir_rec_ = make_record(dir_number_);
    FileRecord::set_flags(dir_rec_.data(), FR_IN_USE | FR_DIRECTORY);
    FileRecord::set_sequence(dir_rec_.data(), dir_sequence_);
    std::vector<u8> si(StdInfoValue::kShortBytes, 0);
    put_resident(dir_rec_.data(), AT_STANDARD_INFORMATION, {}, si, 0);
    put_resident(dir_rec_.data(), AT_FILE_NAME, {},
                 filename_key("dir", parent_ref_,
                              FA_HAS_NAME_INDEX | FA_ARCHIVE),
                 1);
    root_at_ = put_resident(dir_rec_.data(), AT_INDEX_ROOT, units_of("$I30"),
                            root, 2);
    if (!blocks_.empty()) {
      const s64 n = static_cast<s64>(blocks_.size());
      NonResident a;
      a.type = AT_INDEX_ALLOCATION;
      a.name = units_of("$I30");
      a.runs = {{0, kIndexLcn, n * kBlockClusters},
                {n * kBlockClusters, RUN_END, 0}};
      a.allocated = a.data = a.initialized = n * kBlock;
      a.instance = 3;
      put_nonresident(vol_, dir_rec_.data(), a);
      std::vector<u8> bits(static_cast<size_t>((n + 63) / 64 * 8), 0);
      for (s64 i = 0; i < n; ++i) bits[i / 8] |= static_cast<u8>(1u << (i % 8));
      put_resident(dir_rec_.data(), AT_BITMAP, units_of("$I30"), bits, 4);
    }
    init_inode(&dir_, dir_number_, dir_rec_.data());
  }

  // The root value inside dir_rec_.
  u8* root_in_record() {
    u8* a = dir_rec_.data() + root_at_;
    return a + AttrHeader::value_offset(a);
  }

  // The block as stored (protection removed), and storing it back.
  std::vector<u8> read_block(s64 n) {
    std::vector<u8> b = disk((kIndexLcn + block_vcn(n)) * kCluster, kBlock);
    EXPECT_EQ(0, util_fixup_remove(b.data(), kBlock));
    return b;
  }


  u64 dir_number_ = 24;
  u16 dir_sequence_ = 3;
  u64 parent_ref_ = mref_make(5, 5);
  std::vector<u8> dir_rec_;
  u32 root_at_ = 0;
  Inode dir_{};
  std::vector<TestEntry> root_entries_;
  std::vector<std::vector<TestEntry>> blocks_;
};

// A directory fixture with the walk from the first entry and entries named
// for the tests of the index edits.
class IndexTreeFixture : public DirFixture {
 protected:
  // The walk from the first entry: the names, and errno where it stopped.
  std::pair<std::vector<std::string>, int> walk_all() {
    std::vector<std::string> out;
    IndexCursor* c = cursor();
    u8* e = index_walk_first(c);
    int err = errno;
    while (e && out.size() < 100000) {
      out.push_back(key_name(c));
      e = index_step_next(e, c);
      err = errno;
    }
    EXPECT_EQ(index_cursor_free(c), 0);
    return {out, err};
  }
  TestEntry named(const std::string& n, s64 child = -1) {
    return {filename_key(n, dir_ref()), 1, child};
  }
};

}  // namespace oak::testing
