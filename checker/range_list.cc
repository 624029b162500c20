/*
 * Takes a ring of heap nodes apart in one walk.
 */
#include "checker/range_list.h"

#include <cstdlib>

#include "checker/alloc_check.h"

namespace oak {

void chk_range_list_clear(DListLink* head) {
  DListLink* l = head->next;
  while (l && l != head) {
    // Read before the frees, as the link lies inside the node.
    DListLink* next = l->next;
    RangeNode* n = OAK_DLIST_ENTRY(l, RangeNode, link);
    std::free(n->range);
    std::free(n);
    l = next;
  }
  util_dlist_init(head);
}

}  // namespace oak
