// Test helper: every entry of an index in key order, copied out, through a
// cursor's lookup of the smallest key and the in-order walk.
#pragma once

#include <vector>

#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/index_edit.h"
#include "core/types.h"

namespace oak::testing {

// Copies of the entries; `ok` false when the lookup failed otherwise than
// with ENOENT.
inline std::vector<std::vector<u8>> index_entries(Inode* ni, const u16* name,
                                                  u32 units, int key_len,
                                                  bool* ok = nullptr) {
  std::vector<std::vector<u8>> out;
  if (ok) *ok = false;
  IndexCursor* c = index_cursor_new(ni, name, units);
  if (!c) return out;
  std::vector<u8> key(static_cast<std::size_t>(key_len), 0);
  if (index_seek_key(key.data(), key_len, c) == 0 || errno == ENOENT) {
    if (ok) *ok = true;
    u8* e = c->entry;
    if (e && index_entry_is_last(e)) e = index_step_next(e, c);
    for (; e; e = index_step_next(e, c))
      out.emplace_back(e, e + IndexKeyEntry::length(e));
  }
  index_cursor_free(c);
  return out;
}

}  // namespace oak::testing
