// Fuzz target: take the input as a raw MFT record and run the checker's
// bare-record lookup, its resident builders and the cut of the old index
// attributes over it, as they would run over a record that is damaged in
// any way. Nothing may be read or written outside the record, and a record
// they changed must still be one the record checks accept.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "checker/index_rebuild.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fuzz_volume.h"

using namespace oak;

namespace {

struct Fixture {
  Volume* vol = testing::fuzz_volume();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 2) return 0;
  const u32 sizes[] = {512, 1024, 2048, 4096};
  const u32 record_bytes = sizes[data[0] & 3];
  fx.vol->record_bytes = record_bytes;
  std::vector<u8> rec(record_bytes, 0);
  std::memcpy(rec.data(), data + 1, std::min<size_t>(size - 1, record_bytes));
  const bool sound = mft_record_counts_ok(rec.data());

  // Lookups: any type, a named one, a valued one, and the walk on from the
  // first hit to the end.
  const u16 name[] = {'$', 'I', '3', '0'};
  struct Query {
    u32 type;
    const u16* name;
    u32 name_len;
    const void* value;
    u32 value_len;
  };
  const Query queries[] = {
      {AT_UNUSED, nullptr, 0, nullptr, 0},
      {AT_INDEX_ROOT, name, 4, nullptr, 0},
      {AT_DATA, EmptyName, 0, nullptr, 0},
      {AT_FILE_NAME, nullptr, 0, data, static_cast<u32>(std::min<size_t>(size, 80))},
  };
  for (const Query& q : queries) {
    AttrSearch* s = attr_search_new(nullptr, rec.data());
    if (!s) return 0;
    int steps = 0;
    while (chk_record_find_attr(fx.vol, q.type, q.name, q.name_len,
                                IGNORE_CASE, q.value, q.value_len, s) == 0) {
      const u8* a = s->attr;
      if (a < rec.data() || a + 8 > rec.data() + record_bytes) std::abort();
      if (++steps > static_cast<int>(record_bytes / 8)) std::abort();
    }
    attr_search_free(s);
  }

  // The builders refuse a record whose counts cannot be trusted, and leave
  // one they changed sound.
  std::vector<u8> copy = rec;
  const int si = chk_record_add_std_info(fx.vol, copy.data(), 0x26, 0);
  if (si == 0 && (!sound || !mft_record_counts_ok(copy.data()))) std::abort();
  copy = rec;
  const int fn = chk_record_add_file_name(fx.vol, copy.data(), 5, 0, 0, 0, 0,
                                          0, "name", 3, 0, 0);
  if (fn == 0 && (!sound || !mft_record_counts_ok(copy.data()))) std::abort();
  copy = rec;
  const int res = chk_record_add_resident(fx.vol, copy.data(), AT_DATA, "s", 1,
                                          0, 0, 0, data, std::min<u32>(size, 64));
  if (res == 0 && (!sound || !mft_record_counts_ok(copy.data()))) std::abort();
  // The old index attributes come out of any record the counts accept,
  // which stays one they accept; anything else is refused unchanged.
  copy = rec;
  const int cut = chk_record_cut_old_index(fx.vol, copy.data());
  if (cut >= 0 && (!sound || !mft_record_counts_ok(copy.data()))) std::abort();
  if (cut < 0 && copy != rec) std::abort();
  return 0;
}
