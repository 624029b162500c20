// Circular doubly linked lists with the link embedded in the structure it
// links. A list head is a bare DListLink; an empty head points to itself in
// both fields, and its owner sets it so (util_dlist_init).
#pragma once

namespace oak {

struct DListLink {
  DListLink* next;
  DListLink* prev;
};

}  // namespace oak
