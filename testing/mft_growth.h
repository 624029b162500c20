// A $MFT grown on fragmented free space until it needs an attribute list:
// for the tests and fuzz targets that need a record 0 which reaches its
// runs, $FILE_NAME or $BITMAP through its list. Header only, so that fuzz
// targets (which link no test framework) use it too.
#pragma once

#include <vector>

#include "attrs/attr_read.h"
#include "attrs/bitmap_attr.h"
#include "attrs/mft_alloc.h"
#include "core/bitmap.h"
#include "core/types.h"
#include "core/volume.h"

namespace oak::testing {

// Sets every other free cluster in $Bitmap (their numbers in *pattern; a
// leak, until the caller gives them back), so that each new $MFT cluster
// is a run of its own, then grows $MFT:$DATA `growths` times. The growths
// done before one answered -3 (it gave $MFT its attribute list: the same
// growth again goes through it), or -1.
inline int mft_fragment_and_grow(Volume* vol, std::vector<s64>* pattern,
                                 int growths) {
  std::vector<u8> bm(static_cast<std::size_t>(vol->bitmap_data->data_size));
  if (attr_read_at(vol->bitmap_data, 0, static_cast<s64>(bm.size()),
                   bm.data()) != static_cast<s64>(bm.size()))
    return -1;
  for (s64 c = 1; c < vol->cluster_count; c += 2)
    if (!bitmap_bit_get(bm.data(), c)) {
      if (bitmap_attr_set_run(vol->bitmap_data, c, 1) != 0) return -1;
      pattern->push_back(c);
    }
  vol->free_cluster_total -= static_cast<s64>(pattern->size());
  for (int i = 0; i < growths; ++i) {
    const int r = mft_data_grow_alloc(vol);
    if (r == -3) return i;
    if (r != 0) return -1;
  }
  return growths;
}

}  // namespace oak::testing
