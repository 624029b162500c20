// Helpers the formatter's record builders and index construction share:
// owners for searches and converted names, the volume's upcase table, and
// the one test of a record's counts every insertion makes before it moves
// a byte.
#pragma once

#include <cerrno>
#include <memory>

#include "attrs/attr.h"
#include "attrs/unicode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/types.h"
#include "formatter/layout.h"
#include "core/volume.h"

namespace oak {

// A negative errno for a failed call that may have left errno at 0.
inline int mkf_neg_errno(int fallback = EIO) {
  return errno > 0 ? -errno : -fallback;
}

struct SearchFree {
  void operator()(AttrSearch* s) const { attr_search_free(s); }
};
using SearchPtr = std::unique_ptr<AttrSearch, SearchFree>;

struct NameFree {
  void operator()(u16* n) const { uni_free_name(n); }
};
using NamePtr = std::unique_ptr<u16, NameFree>;

inline const u16* mkf_upcase_table() {
  const Volume* vol = mkf_layout.volume;
  return vol ? vol->upcase_table : nullptr;
}
inline u32 mkf_upcase_units() {
  const Volume* vol = mkf_layout.volume;
  return vol && vol->upcase_table ? vol->upcase_units : 0;
}

}  // namespace oak
