#include "checker/alloc_check.h"

#include <cerrno>
#include <cstdlib>

#include "attrs/unicode.h"

namespace oak {

DListLink chk_crosslink_list = {&chk_crosslink_list, &chk_crosslink_list};

int chk_alloc_check(Volume*, CheckRun*) { return 0; }

int chk_count_bad_clusters(Volume*) { return 0; }

RangeNode* chk_range_node_new(u64 count, u64 start) {
  auto* node = static_cast<RangeNode*>(std::malloc(sizeof(RangeNode)));
  auto* range = static_cast<ClusterRange*>(std::malloc(sizeof(ClusterRange)));
  if (!node || !range) {
    std::free(node);
    std::free(range);
    errno = ENOMEM;
    return nullptr;
  }
  range->start = start;
  range->count = count;
  node->range = range;
  util_dlist_init(&node->link);
  return node;
}

namespace {

void free_ranges(DListLink* head) {
  DListLink* l = head->next;
  while (l != head) {
    DListLink* next = l->next;
    RangeNode* node = OAK_DLIST_ENTRY(l, RangeNode, link);
    std::free(node->range);
    std::free(node);
    l = next;
  }
  util_dlist_init(head);
}

}  // namespace

void chk_crosslink_list_clear() {
  DListLink* head = &chk_crosslink_list;
  DListLink* l = head->next;
  while (l != head) {
    DListLink* next = l->next;
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    free_ranges(&e->ranges);
    uni_free_name(e->name);
    std::free(e);
    l = next;
  }
  util_dlist_init(head);
}

}  // namespace oak
