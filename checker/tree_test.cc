/*
 * Builds a tree from 4096 keys in each of four insertion orders, then checks its height, the
 * lookups and the number of items released. The release counter is shared by the cases, so it is
 * reset before each destroy.
 */
#include "checker/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace oak {
namespace {

int released = 0;
void count_release(void* item) {
  ++released;
  std::free(item);
}

TEST(BalancedTree, StaysBalancedAndFindsEveryItem) {
  struct Case {
    const char* order;
    std::function<u64(u64)> key;
  };
  // Keys are distinct within each case, which the release count relies on; in the last, 4099 is
  // prime and above every i.
  const Case cases[] = {
      {"ascending", [](u64 i) { return i; }},
      {"descending", [](u64 i) { return 100000 - i; }},
      {"zig-zag", [](u64 i) { return i % 2 ? i : 100000 - i; }},
      {"scattered", [](u64 i) { return (i * 7919) % 4099; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    TreeNode* root = nullptr;
    constexpr u64 kCount = 4096;
    for (u64 i = 0; i < kCount; ++i) {
      u64* item = static_cast<u64*>(std::malloc(sizeof(u64)));
      *item = c.key(i);
      TreeNode* before = chk_tree_find(root, item, chk_u64_order);
      root = chk_tree_insert(root, item, chk_u64_order);
      // A key already there is not inserted twice.
      if (before) std::free(item);
    }
    // 1.44 log2(n) bounds an AVL tree's height.
    ASSERT_TRUE(root);
    // With 4096 items, log2 is 12 and 1.44 * 12 is 17.28, rounded up to 18.
    EXPECT_LE(root->height, 18);
    for (u64 i = 0; i < kCount; ++i) {
      const u64 k = c.key(i);
      TreeNode* n = chk_tree_find(root, &k, chk_u64_order);
      ASSERT_TRUE(n);
      EXPECT_EQ(*static_cast<u64*>(n->item), k);
    }
    // 2^40 lies above every key made here.
    const u64 absent = u64{1} << 40;
    EXPECT_FALSE(chk_tree_find(root, &absent, chk_u64_order));
    released = 0;
    chk_tree_destroy(root, count_release);
    EXPECT_EQ(released, 4096);
  }
  const u64 a = 1, b = 2;
  EXPECT_EQ(chk_u64_order(&a, &b), -1);
  EXPECT_EQ(chk_u64_order(&b, &a), 1);
  EXPECT_EQ(chk_u64_order(&a, &a), 0);
}

}  // namespace
}  // namespace oak
