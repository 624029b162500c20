// Circular doubly linked lists with the link embedded in the structure it
// links. A list head is a bare DListLink; an empty head points to itself in
// both fields, and its owner sets it so (util_dlist_init).
#pragma once

#include <cstddef>

namespace oak {

struct DListLink {
  DListLink* next;
  DListLink* prev;
};

// Makes `head` an empty list.
inline void util_dlist_init(DListLink* head) {
  head->next = head;
  head->prev = head;
}

// Links `node` between two adjacent nodes `prev` and `next`.
inline void util_dlist_link(DListLink* node, DListLink* prev,
                            DListLink* next) {
  next->prev = node;
  node->next = next;
  node->prev = prev;
  prev->next = node;
}

// Links `node` before `head`, i.e. at the tail of the list.
inline void util_dlist_append(DListLink* node, DListLink* head) {
  util_dlist_link(node, head->prev, head);
}

// Makes `prev` and `next` adjacent, dropping whatever lay between them.
inline void util_dlist_join(DListLink* prev, DListLink* next) {
  next->prev = prev;
  prev->next = next;
}

// Unlinks `node` by joining its neighbours. The node's own two fields are
// left as they were.
inline void util_dlist_remove(DListLink* node) {
  util_dlist_join(node->prev, node->next);
}

// True when the list has no node.
inline bool util_dlist_is_empty(const DListLink* head) {
  return head->next == head;
}

}  // namespace oak

// The structure of type `type` whose DListLink member `member` is at `link`.
#define OAK_DLIST_ENTRY(link, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(link) - \
                           offsetof(type, member)))
