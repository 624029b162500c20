// The walk on hand-built (and hostile) trees of the small in-memory volume:
// every level, children shared between entries (exponentially many paths),
// cycles, and the walk on from a key a lookup found.
#include "attrs/index_walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "attrs/index_fixture.h"
#include "attrs/index_lookup.h"

namespace oak {
namespace {

using testing::filename_key;
using testing::indx_block;
using testing::root_value;
using testing::TestEntry;

class IndexWalk : public testing::IndexTreeFixture {};

TEST_F(IndexWalk, WalkVisitsEveryKeyOfADeepTreeOnceInOrder) {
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
TEST_F(IndexWalk, WalkOverSharedChildrenIsEioWithoutGoingRound) {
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

TEST_F(IndexWalk, WalkIntoACycleOrADamagedBlockIsEio) {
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

// A walk goes on from wherever a lookup found its key: a leaf, an inner
// block or the root.
TEST_F(IndexWalk, WalkFromAFoundKeyGoesOnInOrder) {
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
