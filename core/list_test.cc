/*
 * Checks a circular doubly linked list whose links are embedded in the caller's nodes, with a bare
 * link as its head. The tests change the list and then read it back through values(), which
 * follows next until it meets the head again and checks back links on the way.
 */
#include "core/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace oak {
namespace {

struct Node {
  int value;
  DListLink link;
};

std::vector<int> values(DListLink* head) {
  std::vector<int> out;
  for (DListLink* l = head->next; l != head; l = l->next) {
    // For the last node l->next is the head, so the head's own prev is checked too.
    EXPECT_EQ(l->next->prev, l);
    out.push_back(OAK_DLIST_ENTRY(l, Node, link)->value);
  }
  return out;
}

TEST(DList, AppendRemoveAndJoin) {
  DListLink head;
  util_dlist_init(&head);
  EXPECT_TRUE(util_dlist_is_empty(&head));
  Node n[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  for (auto& x : n) util_dlist_append(&x.link, &head);
  EXPECT_FALSE(util_dlist_is_empty(&head));
  EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3, 4}));

  util_dlist_remove(&n[1].link);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 3, 4}));
  // The removed node keeps its own fields.
  EXPECT_EQ(n[1].link.prev, &n[0].link);
  EXPECT_EQ(n[1].link.next, &n[2].link);

  // Linking between two adjacent nodes.
  util_dlist_link(&n[1].link, &n[0].link, &n[2].link);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3, 4}));

  // Joining drops what lay between.
  util_dlist_join(&n[0].link, &n[3].link);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 4}));
  // Joining the head to itself closes the ring around it, which drops nodes 1 and 4 at once.
  util_dlist_join(&head, &head);
  EXPECT_TRUE(util_dlist_is_empty(&head));
}

TEST(DList, RemovingTheOnlyNodeLeavesAnEmptyHead) {
  DListLink head;
  util_dlist_init(&head);
  Node a{7, {}};
  util_dlist_append(&a.link, &head);
  EXPECT_EQ(head.next, &a.link);
  EXPECT_EQ(head.prev, &a.link);
  util_dlist_remove(&a.link);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  EXPECT_TRUE(util_dlist_is_empty(&head));
}

}  // namespace
}  // namespace oak
