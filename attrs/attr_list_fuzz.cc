// Fuzz target: take the input as the attribute list of a base record that
// holds $STANDARD_INFORMATION, the list itself, a resident $DATA and a
// $I30 index root, and search through it: enumeration, typed, named and
// VCN searches, the end position, and the checker-mount repair. Extent
// records cannot be read (the volume has no $MFT), so every entry that
// points away from the base is unreachable. No search may run without end
// or leave its record.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fuzz_volume.h"

using namespace oak;

namespace {

constexpr u32 kRecordBytes = 1024;
constexpr u64 kBase = 40;

struct Fixture {
  Fixture() {
    vol = testing::fuzz_volume();
    vol->record_bytes = kRecordBytes;
    vol->record_shift = 10;
    vol->cluster_bytes = 4096;
    vol->cluster_shift = 12;
  }
  Volume* vol;
};

void put_resident(u8* rec, u32 type, const u16* name, u8 units,
                  const u8* value, u32 value_len, u16 instance) {
  const u32 at = FileRecord::bytes_in_use(rec) - 8;
  const u32 name_area = (2u * units + 7) & ~7u;
  const u32 len = 0x18 + name_area + ((value_len + 7) & ~7u);
  u8* a = rec + at;
  std::memset(a, 0, len + 8);
  AttrHeader::set_type(a, type);
  AttrHeader::set_length(a, len);
  AttrHeader::set_name_units(a, units);
  AttrHeader::set_name_offset(a, units ? 0x18 : 0);
  AttrHeader::set_instance(a, instance);
  for (u32 i = 0; i < units; ++i) le_put_u16(a, 0x18 + 2 * i, name[i]);
  AttrHeader::set_value_length(a, value_len);
  AttrHeader::set_value_offset(a, static_cast<u16>(0x18 + name_area));
  if (value_len) std::memcpy(a + 0x18 + name_area, value, value_len);
  le_put_u32(a, len, 0xffffffff);
  FileRecord::set_bytes_in_use(rec, at + len + 8);
}

// Repeats the search until it fails; a walk that does not end is a bug.
void exhaust(u32 type, const u16* name, u32 name_len, s64 vcn,
             AttrSearch* s, const u8* rec) {
  for (int i = 0; i < 10000; ++i) {
    if (attr_seek(type, name, name_len, CASE_SENSITIVE, vcn, nullptr, 0, s))
      return;
    if (s->record == rec &&
        (s->attr < rec || s->attr + 16 > rec + kRecordBytes))
      std::abort();
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 1 || size > 600) return 0;
  const u8 mode = data[0];
  const u8* list = data + 1;
  const u32 list_bytes = static_cast<u32>(size - 1);
  fx.vol->state_bits = (mode & 1) ? VS_REPAIR_MODE : 0;

  std::vector<u8> rec(kRecordBytes, 0);
  if (mft_record_prepare(fx.vol, kBase, rec.data()) != 0) std::abort();
  FileRecord::set_flags(rec.data(), FR_IN_USE | FR_DIRECTORY);
  const u8 si[0x48] = {};
  put_resident(rec.data(), AT_STANDARD_INFORMATION, nullptr, 0, si, 0x48, 0);
  put_resident(rec.data(), AT_ATTRIBUTE_LIST, nullptr, 0, list, list_bytes, 1);
  const u8 content[5] = {1, 2, 3, 4, 5};
  put_resident(rec.data(), AT_DATA, nullptr, 0, content, 5, 2);
  const u8 root[32] = {};
  put_resident(rec.data(), AT_INDEX_ROOT, I30Name, 4, root, 32, 3);

  Inode inode{};
  inode.record_number = kBase;
  inode.record = rec.data();
  inode.volume = fx.vol;
  inode.state_bits = IS_HAS_ALIST;
  inode.alist_bytes = list_bytes;
  inode.alist_copy = static_cast<u8*>(std::malloc(list_bytes ? list_bytes : 1));
  if (list_bytes) std::memcpy(inode.alist_copy, list, list_bytes);
  util_dlist_init(&inode.open_attrs);

  AttrSearch* s = attr_search_new(&inode, nullptr);
  if (!s) return 0;
  exhaust(AT_UNUSED, nullptr, 0, 0, s, rec.data());
  attr_search_init(s, &inode, nullptr);
  exhaust(AT_DATA, EmptyName, 0, 0, s, rec.data());
  attr_search_init(s, &inode, nullptr);
  exhaust(AT_DATA, nullptr, 0, (mode >> 1) * 7, s, rec.data());
  attr_search_init(s, &inode, nullptr);
  exhaust(AT_INDEX_ROOT, I30Name, 4, 0, s, rec.data());
  attr_search_init(s, &inode, nullptr);
  exhaust(AT_INDEX_ALLOCATION, I30Name, 4, 0, s, rec.data());
  attr_search_init(s, &inode, nullptr);
  (void)attr_seek(AT_END, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s);
  attr_search_free(s);

  // A repair keeps the record and its list copy in step.
  AttrSearch t{};
  attr_search_init(&t, &inode, nullptr);
  t.first = 1;
  if (attr_scan_record(AT_ATTRIBUTE_LIST, nullptr, 0, CASE_SENSITIVE, nullptr,
                       0, &t) == 0) {
    if (AttrHeader::value_length(t.attr) != inode.alist_bytes ||
        std::memcmp(AttrHeader::value(t.attr), inode.alist_copy,
                    inode.alist_bytes) != 0)
      std::abort();
  }
  std::free(inode.alist_copy);
  return 0;
}
