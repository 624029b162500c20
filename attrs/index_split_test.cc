// Making room on hand-built trees of the small in-memory volume: splits of
// damaged nodes, entries and roots too large for the index's blocks. The
// edits on real volumes are tested in volume/index_edit_volume_test.cc.
#include "attrs/index_split.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "attrs/index_fixture.h"
#include "attrs/index_insert.h"
#include "attrs/index_lookup.h"

namespace oak {
namespace {

using testing::filename_key;
using testing::root_value;

class IndexSplit : public testing::IndexTreeFixture {};

TEST_F(IndexSplit, SplitOfADamagedNodeIsEioAndChangesNothing) {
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
TEST_F(IndexSplit, EntriesAndRootsTooLargeForTheBlocksAreEnospc) {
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

}  // namespace
}  // namespace oak
