// Fuzz target: take the input as an MFT record (the first byte picks the
// record size), and when it passes the checks of a record read from disk
// and has a plain shape, hold every answer of the shape against the
// library's: the searches of each type (unnamed and any name, from the
// start and going on), the walk of attr_next_record, the orphan scan's
// names, and the open of inode_fetch (as inode_open_in_place gives it).
// A difference aborts.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "checker/orphan.h"
#include "checker/record_shape.h"
#include "core/fixup.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fuzz_volume.h"

using namespace oak;

namespace {

const u32 kTypes[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                      0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0x100, 0x1000};

void check_seeks(u8* rec, const RecordShape& shape, u32 type, bool unnamed) {
  AttrSearch s;
  attr_search_init(&s, nullptr, rec);
  int i = chk_shape_seek(&shape, type, unnamed);
  for (;;) {
    const int rc = attr_seek(type, unnamed ? EmptyName : nullptr, 0,
                             CASE_SENSITIVE, 0, nullptr, 0, &s);
    if (rc != 0) {
      if (i >= 0 || errno != ENOENT) std::abort();
      return;
    }
    if (i < 0 || s.attr != shape.attr[i]) std::abort();
    i = chk_shape_seek(&shape, type, unnamed, static_cast<u32>(i) + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Volume* vol = testing::fuzz_volume();
  if (size < 2) return 0;
  const u32 sizes[] = {512, 1024, 2048, 4096};
  const u32 record_bytes = sizes[data[0] & 3];
  vol->record_bytes = record_bytes;
  std::vector<u8> rec(record_bytes, 0);
  std::memcpy(rec.data(), data + 1, std::min<size_t>(size - 1, record_bytes));
  // Only what the cache hands out reaches a shape.
  if (mft_record_verify(vol, 0, rec.data()) != 0 ||
      !util_fixup_geometry_sane(rec.data(), record_bytes))
    return 0;
  RecordShape shape;
  if (!chk_record_shape(rec.data(), &shape)) return 0;
  for (u32 type : kTypes) {
    check_seeks(rec.data(), shape, type, true);
    check_seeks(rec.data(), shape, type, false);
  }
  {
    AttrSearch s;
    attr_search_init(&s, nullptr, rec.data());
    u32 i = 0;
    while (attr_next_record(&s) == 0)
      if (i >= shape.count || s.attr != shape.attr[i++]) std::abort();
    if (errno != ENOENT || i != shape.count) std::abort();
  }
  {
    AttrSearch s;
    attr_search_init(&s, nullptr, rec.data());
    const u8* names[3];
    const int n = chk_shape_orphan_names(&shape, names, 3);
    for (int k = 0; k < 3; ++k) {
      const u8* v = chk_next_file_name(&s);
      if (k < n ? v != names[k] : v != nullptr) std::abort();
      if (!v) break;
    }
  }
  std::vector<u8> copy = rec;
  Inode ni;
  const bool opens = inode_open_in_place(vol, 0, copy.data(), &ni) == 0;
  if (opens) inode_close_in_place(&ni);
  if (opens != chk_shape_opens(vol, rec.data(), &shape)) std::abort();
  return 0;
}
