// Test helper: every entry of an index in key order, copied out, through
// the in-order walk.
#pragma once

#include <vector>

#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/index_edit.h"
#include "core/types.h"

namespace oak::testing {

// Copies of the entries; `ok` false when the walk failed.
inline std::vector<std::vector<u8>> index_entries(Inode* ni, const u16* name,
                                                  u32 units,
                                                  bool* ok = nullptr) {
  std::vector<std::vector<u8>> out;
  if (ok) *ok = false;
  IndexCursor* c = index_cursor_new(ni, name, units);
  if (!c) return out;
  errno = 0;
  u8* e = index_walk_first(c);
  if (!e) {
    if (ok) *ok = errno == ENOENT;
  } else {
    for (; e; e = index_step_next(e, c))
      out.emplace_back(e, e + IndexKeyEntry::length(e));
    if (ok) *ok = errno == 0;
  }
  index_cursor_free(c);
  return out;
}

}  // namespace oak::testing
