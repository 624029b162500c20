// Index edits and the walk on hand-built (and hostile) trees of the small
// in-memory volume: the walk over every level, children shared between
// entries (exponentially many paths) and cycles, splits of damaged nodes,
// entries and roots too large for the index's blocks, removal arguments.
// The edits on real volumes are tested in volume/index_edit_volume_test.cc.
#include "attrs/index_edit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attrs/index_fixture.h"
#include "attrs/inode.h"

namespace oak {
namespace {

using testing::DirFixture;
using testing::entry_bytes;
using testing::filename_key;
using testing::indx_block;
using testing::root_value;
using testing::TestEntry;

class IndexEdit : public DirFixture {
 protected:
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

TEST_F(IndexEdit, WalkVisitsEveryKeyOfADeepTreeOnceInOrder) {
  for (int count : {0, 1, 5, 40, 90}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> all = names(count);
    make_dir(all, 3);
    auto [seen, err] = walk_all();
    EXPECT_EQ(seen, all);
    EXPECT_EQ(err, count == 0 ? ENOENT : 0);
  }
}

// Every inner entry of every level leads to the same block: without a
// guard the walk would go through 2^24 paths.
TEST_F(IndexEdit, WalkOverSharedChildrenIsEioWithoutGoingRound) {
  constexpr int kLevels = 24;
  blocks_.clear();
  // Block i (i < kLevels - 1) holds "k<i>" and the end entry, both leading
  // to block i + 1; the last block is a leaf holding "a".
  for (int i = 0; i < kLevels; ++i) {
    std::vector<TestEntry> node;
    if (i + 1 < kLevels) {
      char k[8];
      std::snprintf(k, sizeof k, "k%02d", kLevels - i);
      node.push_back(named(k, block_vcn(i + 1)));
      node.push_back({{}, 0, block_vcn(i + 1)});
    } else {
      node.push_back(named("a"));
      node.push_back({});
    }
    blocks_.push_back(node);
  }
  for (size_t i = 0; i < blocks_.size(); ++i)
    store_block(indx_block(kBlock, block_vcn(static_cast<s64>(i)), blocks_[i]));
  write_record(root_value({named("zz", block_vcn(0)), {{}, 0, block_vcn(0)}}, kBlock));
  auto [seen, err] = walk_all();
  EXPECT_EQ(err, EIO);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "a");
  EXPECT_EQ(seen[1], "k02");
  EXPECT_LE(seen.size(), 3u);
}

TEST_F(IndexEdit, WalkIntoACycleOrADamagedBlockIsEio) {
  const std::vector<std::string> all = names(40);
  struct Case {
    const char* what;
    int block;  // block to replace
    std::vector<TestEntry> entries;
    bool torn;
  };
  make_dir(all, 3);
  const std::vector<std::vector<TestEntry>> good = blocks_;
  const Case cases[] = {
      {"a leaf's parent leads back to the first block", 0,
       {named("name001", block_vcn(0)), {{}, 0, block_vcn(0)}}, false},
      {"a torn block", 1, good[1], true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    make_dir(all, 3);
    std::vector<u8> b = indx_block(kBlock, block_vcn(k.block), k.entries);
    store_block(b);
    if (k.torn)
      dev_->memory()[(kIndexLcn + block_vcn(k.block)) * kCluster + 1022] ^= 0xff;
    auto [seen, err] = walk_all();
    EXPECT_EQ(err, EIO);
    EXPECT_LT(seen.size(), all.size());
  }
}

TEST_F(IndexEdit, SplitOfADamagedNodeIsEioAndChangesNothing) {
  const std::vector<std::string> all = names(40);
  make_dir(all, 3);
  const std::vector<u8> disk_before = dev_->memory();
  const std::vector<u8> record_before = dir_rec_;
  struct Case {
    const char* what;
    // Bends the cursor standing on a leaf at depth 2 after a lookup.
    void (*bend)(IndexCursor* c);
  };
  const Case cases[] = {
      {"a leaf of one entry",
       [](IndexCursor* c) {
         u8* node = IndxBlock::node(c->block);
         while (index_node_count(node) > 1)
           index_node_remove_entry(node, index_header_first_entry(node));
       }},
      {"a leaf of no entry",
       [](IndexCursor* c) {
         u8* node = IndxBlock::node(c->block);
         while (index_node_count(node) > 0)
           index_node_remove_entry(node, index_header_first_entry(node));
       }},
      {"a parent entry leading elsewhere",
       [](IndexCursor* c) { c->path_ordinal[c->depth - 1] += 1; }},
      {"a block whose own VCN differs from the path",
       [](IndexCursor* c) { c->path_vcn[c->depth] += 4; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    IndexCursor* c = cursor();
    const std::vector<u8> key = filename_key("name000", dir_ref());
    ASSERT_EQ(index_seek_key(key.data(), static_cast<int>(key.size()), c), 0);
    ASSERT_EQ(c->in_root, 0);
    ASSERT_GE(c->depth, 2);
    k.bend(c);
    errno = 0;
    EXPECT_EQ(index_split(c), -1);
    EXPECT_EQ(errno, EIO);
    c->block_dirty = 0;
    EXPECT_EQ(index_cursor_free(c), 0);
    EXPECT_EQ(dev_->memory(), disk_before);
    EXPECT_EQ(dir_rec_, record_before);
  }
}

// 512-byte blocks offer their entries 464 bytes: an entry that could not
// stand in an empty block beside an end entry, and a root whose entries
// would not fit one block, are refused before anything changes.
TEST_F(IndexEdit, EntriesAndRootsTooLargeForTheBlocksAreEnospc) {
  constexpr u32 kSmallBlock = 512;
  // A root of two 330-byte entries: more than one 512-byte block holds.
  const std::string n132(132, 'b');
  write_record(root_value({named(std::string(132, 'a')), named(n132), {}},
                          kSmallBlock));
  const std::vector<u8> record_before = dir_rec_;
  {
    IndexCursor* c = cursor();
    errno = 0;
    EXPECT_EQ(index_root_push_down(c), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(index_cursor_free(c), 0);
    EXPECT_EQ(dir_rec_, record_before);
  }
  struct Case {
    u32 name_units;
    int result;
    int err;
  };
  // Entry length 16 + align8(66 + 2n): 200 units give 488 (refused),
  // 190 give 464 (refused: no room beside the end entry), 170 give 424
  // (accepted into the root, which has room).
  const Case cases[] = {{200, -1, ENOSPC}, {190, -1, ENOSPC}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name_units);
    const std::vector<u8> v = filename_key(std::string(k.name_units, 'c'), dir_ref());
    errno = 0;
    EXPECT_EQ(index_insert_filename(&dir_, v.data(), v.size(), 7), k.result);
    EXPECT_EQ(errno, k.err);
    EXPECT_EQ(dir_rec_, record_before);
  }
}

TEST_F(IndexEdit, BadArgumentsAndAbsentKeys) {
  make_dir(names(5), 3);
  const std::vector<u8> v = filename_key("x", dir_ref());
  const std::vector<u8> absent = filename_key("zzz", dir_ref());
  // A value that holds one unit of name but announces 200.
  std::vector<u8> long_claim = filename_key("y", dir_ref());
  long_claim[FileNameValue::kNameLength] = 200;
  std::vector<u8> short_entry(16, 0);
  IndexKeyEntry::set_length(short_entry.data(), 12);
  IndexCursor* idle = cursor();
  IndexCursor* at_end = cursor();
  ASSERT_EQ(index_seek_key(absent.data(), static_cast<int>(absent.size()), at_end),
            -1);
  ASSERT_TRUE(index_entry_is_last(at_end->entry));
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  };
  const Case cases[] = {
      {"filename without inode",
       [&] { return index_insert_filename(nullptr, v.data(), v.size(), 1); }, EINVAL},
      {"filename without value",
       [&] { return index_insert_filename(&dir_, nullptr, v.size(), 1); }, EINVAL},
      {"filename value one byte short of its name",
       [&] { return index_insert_filename(&dir_, v.data(), v.size() - 1, 1); },
       EINVAL},
      {"filename value without its fixed part",
       [&] { return index_insert_filename(&dir_, v.data(), 40, 1); }, EINVAL},
      {"name length past the end of the value",
       [&] {
         return index_insert_filename(&dir_, long_claim.data(),
                                      long_claim.size(), 1);
       },
       EINVAL},
      {"entry shorter than its header",
       [&] { return index_insert_entry(idle, short_entry.data()); }, EINVAL},
      {"removal on an idle cursor", [&] { return index_remove_current(idle); },
       EINVAL},
      {"removal of the end entry", [&] { return index_remove_current(at_end); },
       EINVAL},
      {"removal without a key",
       [&] { return index_remove_name_key(&dir_, nullptr, nullptr, 3); }, EINVAL},
      {"removal of an absent key",
       [&] {
         return index_remove_name_key(&dir_, nullptr, absent.data(),
                                      static_cast<int>(absent.size()));
       },
       ENOENT},
      {"insertion of a present key",
       [&] {
         const std::vector<u8> k = filename_key("name002", dir_ref());
         return index_insert_filename(&dir_, k.data(), k.size(), 1);
       },
       EEXIST},
  };
  const std::vector<u8> record_before = dir_rec_;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    errno = 0;
    EXPECT_EQ(k.call(), -1);
    EXPECT_EQ(errno, k.err);
    EXPECT_EQ(dir_rec_, record_before);
  }
  EXPECT_EQ(index_cursor_free(idle), 0);
  EXPECT_EQ(index_cursor_free(at_end), 0);
}

// A name flagged as a reparse point goes only with a mount point or a
// symbolic link; with no such inode given it stays.
TEST_F(IndexEdit, ReparsePointNamesAreNotRemovedWithoutALinkTarget) {
  const std::vector<u8> k = filename_key("link", dir_ref(), FA_REPARSE_POINT);
  write_record(root_value({{k, 1, -1}, {}}, kBlock));
  const std::vector<u8> record_before = dir_rec_;
  errno = 0;
  EXPECT_EQ(index_remove_name_key(&dir_, nullptr, k.data(), static_cast<int>(k.size())),
            -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(dir_rec_, record_before);
}

// A walk goes on from wherever a lookup found its key: a leaf, an inner
// block or the root.
TEST_F(IndexEdit, WalkFromAFoundKeyGoesOnInOrder) {
  const std::vector<std::string> all = names(90);
  make_dir(all, 3);
  for (size_t from : {size_t{0}, size_t{3}, size_t{20}, size_t{47}, size_t{89}}) {
    SCOPED_TRACE(all[from]);
    IndexCursor* c = cursor();
    const std::vector<u8> k = filename_key(all[from], dir_ref());
    ASSERT_EQ(index_seek_key(k.data(), static_cast<int>(k.size()), c), 0);
    std::vector<std::string> rest;
    for (u8* e = index_step_next(c->entry, c); e; e = index_step_next(e, c))
      rest.push_back(key_name(c));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(rest, std::vector<std::string>(all.begin() + static_cast<long>(from) + 1,
                                             all.end()));
    EXPECT_EQ(index_cursor_free(c), 0);
  }
}

}  // namespace
}  // namespace oak
