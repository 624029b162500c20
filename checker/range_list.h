// Lists of cluster ranges (RangeNode, checker/alloc_check.h), each node and
// its range from malloc.
#pragma once

#include "core/list.h"

namespace oak {

// Frees every RangeNode of the list with its range; the head is left
// empty.
void chk_range_list_clear(DListLink* head);

}  // namespace oak
