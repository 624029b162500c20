/*
 * Adds walk one circular list, shared by the whole process, looking for a clash before they link
 * in a new node with its own copy of the name. No lock guards the list, so calls must not overlap.
 */
#include "checker/name_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "checker/run_util.h"
#include "core/list.h"

namespace oak {

namespace {

// The process-wide name list of chk_name_list_add.
struct NameNode {
  DListLink link;
  int kind;
  char name[512];
};
DListLink name_list = {&name_list, &name_list};

}  // namespace

int chk_name_list_add(const char* name, int kind) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t len = std::strlen(name);
  // The terminator must fit too: 511 bytes pass, 512 fail.
  if (len >= sizeof(NameNode{}.name)) {
    errno = EINVAL;
    return -1;
  }
  for (DListLink* l = name_list.next; l != &name_list; l = l->next) {
    const NameNode* n = OAK_DLIST_ENTRY(l, NameNode, link);
    // A stored -1 blocks its name for every kind, but not the reverse: after "a" of kind 1, "a" of
    // kind -1 still goes in.
    if ((n->kind == kind || n->kind == -1) && std::strcmp(n->name, name) == 0) {
      errno = EIO;
      return -1;
    }
  }
  NameNode* n = static_cast<NameNode*>(std::calloc(1, sizeof *n));
  if (!n) {
    errno = ENOMEM;
    return -1;
  }
  n->kind = kind;
  std::memcpy(n->name, name, len + 1);
  util_dlist_append(&n->link, &name_list);
  return 0;
}

void chk_name_list_clear() { chk_list_free_all(&name_list); }

}  // namespace oak
