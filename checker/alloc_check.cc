#include "checker/alloc_check.h"

namespace oak {

DListLink chk_crosslink_list = {&chk_crosslink_list, &chk_crosslink_list};

int chk_alloc_check(Volume*, CheckRun*) { return 0; }

int chk_count_bad_clusters(Volume*) { return 0; }

// No entry is recorded yet; the list only needs to be left empty.
void chk_crosslink_list_clear() { util_dlist_init(&chk_crosslink_list); }

}  // namespace oak
