/*
 * Builds a five-node list and clears it twice.
 */
#include "checker/range_list.h"

#include <gtest/gtest.h>

#include "checker/alloc_check.h"
#include "core/list.h"

namespace oak {
namespace {

TEST(RangeList, ClearFreesEveryNode) {
  DListLink head;
  util_dlist_init(&head);
  for (u64 i = 0; i < 5; ++i) {
    RangeNode* n = chk_range_node_new(i + 1, i * 10);
    ASSERT_TRUE(n);
    util_dlist_append(&n->link, &head);
  }
  chk_range_list_clear(&head);
  EXPECT_TRUE(util_dlist_is_empty(&head));
  // The first clear reset the head, so this second walk meets no freed node.
  chk_range_list_clear(&head);
  EXPECT_TRUE(util_dlist_is_empty(&head));
}

}  // namespace
}  // namespace oak
