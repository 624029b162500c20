// Test helper: the bytes of a SID from its identifier authority and
// sub-authorities, written out by hand so that tests do not build their
// inputs with the code under test.
#pragma once

#include <initializer_list>
#include <vector>

#include "core/le.h"
#include "core/types.h"

namespace oak::testing {

inline std::vector<u8> sid_bytes(u64 authority, std::initializer_list<u32> subs,
                                 u8 revision = 1) {
  std::vector<u8> s(8 + 4 * subs.size());
  s[0] = revision;
  s[1] = static_cast<u8>(subs.size());
  for (int i = 0; i < 6; ++i)
    s[2 + i] = static_cast<u8>(authority >> (8 * (5 - i)));
  std::size_t off = 8;
  for (u32 v : subs) {
    le_put_u32(s.data(), off, v);
    off += 4;
  }
  return s;
}

}  // namespace oak::testing
