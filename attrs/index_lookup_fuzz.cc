// Lookups and listings over a hostile $I30 index: whatever the root value
// and the blocks hold, every lookup and listing ends (found, ENOENT, or a
// clean refusal), nothing is read or written outside the buffers or the
// volume, and a lookup through the cursor and one through the directory
// code that both find a name find the same entry.
//
// Input: byte 0 options (bit 0 case-sensitive volume, bit 1 list system
// and hidden names, bit 2 mark a block found through the cursor dirty, bit
// 3 cluster 512 instead of 1,024 bytes); bytes 1..2 the root value's
// length L (at most what a record holds), then L bytes of root value, then
// 8 bytes of $I30 $BITMAP, then the device: the clusters of
// $INDEX_ALLOCATION, as stored (protected blocks), up to 64 KiB.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/list.h"
#include "core/mft.h"
#include "core/volume.h"

using namespace oak;

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}

constexpr u32 kRecord = 1024;
constexpr s64 kDeviceBytes = 65 * 1024;
constexpr s64 kAllocBytes = 64 * 1024;  // from byte 1,024 of the device
std::vector<u8> g_device;

void inside(s64 count, s64 offset) {
  s64 end;
  if (count < 0 || offset < 0 || __builtin_add_overflow(offset, count, &end) ||
      end > static_cast<s64>(g_device.size()))
    broken("transfer outside the volume");
}

s64 mem_pread(Device*, void* buf, s64 count, s64 offset) {
  inside(count, offset);
  std::memcpy(buf, g_device.data() + offset, static_cast<std::size_t>(count));
  return count;
}

s64 mem_pwrite(Device*, const void* buf, s64 count, s64 offset) {
  inside(count, offset);
  std::memcpy(g_device.data() + offset, buf, static_cast<std::size_t>(count));
  return count;
}

const DeviceOps kMemOps = {nullptr, nullptr,    nullptr,    nullptr,
                           nullptr, mem_pread,  mem_pwrite, nullptr,
                           nullptr, nullptr,    nullptr};

// Appends an attribute record of `len` bytes before the end marker; its
// start, or null when the record is full.
u8* append(u8* rec, u32 len) {
  const u32 at = FileRecord::bytes_in_use(rec) - 8;
  if (at + len + 8 > kRecord) return nullptr;
  u8* a = rec + at;
  std::memset(a, 0, len + 8);
  AttrHeader::set_length(a, len);
  le_put_u32(a, len, FileRecord::kEndMarker);
  FileRecord::set_bytes_in_use(rec, at + len + 8);
  return a;
}

void put_i30_name(u8* a, u16 at) {
  AttrHeader::set_name_units(a, 4);
  AttrHeader::set_name_offset(a, at);
  const char* n = "$I30";
  for (int i = 0; i < 4; ++i) le_put_u16(a, at + 2 * i, static_cast<u8>(n[i]));
}

u8* put_resident(u8* rec, u32 type, bool i30, const u8* value, u32 n,
                 u16 instance) {
  const u32 name_area = i30 ? 8 : 0;
  const u32 len = 0x18 + name_area + ((n + 7) & ~7u);
  u8* a = append(rec, len);
  if (!a) return nullptr;
  AttrHeader::set_type(a, type);
  AttrHeader::set_instance(a, instance);
  if (i30) put_i30_name(a, 0x18);
  AttrHeader::set_value_length(a, n);
  AttrHeader::set_value_offset(a, static_cast<u16>(0x18 + name_area));
  if (n) std::memcpy(a + 0x18 + name_area, value, n);
  return a;
}

// $INDEX_ALLOCATION: one run of the device's clusters from byte 1,024.
bool put_allocation(u8* rec, u8 cluster_shift) {
  const u32 len = 0x40 + 8 + 8;
  u8* a = append(rec, len);
  if (!a) return false;
  AttrHeader::set_type(a, AT_INDEX_ALLOCATION);
  AttrHeader::set_non_resident(a, 1);
  AttrHeader::set_instance(a, 3);
  put_i30_name(a, 0x40);
  const s64 clusters = kAllocBytes >> cluster_shift;
  const s64 lcn = 1024 >> cluster_shift;
  AttrHeader::set_lowest_vcn(a, 0);
  AttrHeader::set_highest_vcn(a, clusters - 1);
  AttrHeader::set_pairs_offset(a, 0x48);
  AttrHeader::set_allocated_size(a, kAllocBytes);
  AttrHeader::set_data_size(a, kAllocBytes);
  AttrHeader::set_initialized_size(a, kAllocBytes);
  // One run: a 2-byte length and a 1-byte LCN, then the end of the pairs.
  u8* p = a + 0x48;
  p[0] = 0x12;
  le_put_u16(p, 1, static_cast<u16>(clusters));
  p[3] = static_cast<u8>(lcn);
  p[4] = 0;
  return true;
}

u16* g_upcase = nullptr;
u32 g_upcase_units = 0;

struct Count {
  int calls;
};

int count_names(void* data, const u16* name, u8 len, u8, s64, u64, u32) {
  // Touch every unit handed out: the sanitizers see any read past it.
  u32 sum = 0;
  for (u8 i = 0; i < len; ++i) sum += name[i];
  auto* c = static_cast<Count*>(data);
  ++c->calls;
  return sum == 0xffffffffu ? 1 : 0;
}

std::vector<u8> filename_key(const u16* name, u32 units) {
  std::vector<u8> v(FileNameValue::bytes_for(units), 0);
  v[FileNameValue::kNameLength] = static_cast<u8>(units);
  std::memcpy(v.data() + FileNameValue::kName, name, 2u * units);
  return v;
}

// The name of the node's first entry, when its bytes are there.
void add_first_name(const u8* node, const u8* end,
                    std::vector<std::vector<u16>>* probes) {
  if (end - node < 16) return;
  const u64 off = le_u32(node, 0);
  if (off > static_cast<u64>(end - node)) return;
  const u8* e = node + off;
  if (end - e < 16 + 66) return;
  const u8 units = e[16 + 64];
  if (units == 0 || end - e < 16 + 66 + 2 * units) return;
  std::vector<u16> n(units);
  std::memcpy(n.data(), e + 16 + 66, 2u * units);
  probes->push_back(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 3) return 0;
  if (!g_upcase) g_upcase_units = uni_make_default_upcase(&g_upcase);
  if (!g_upcase) return 0;
  const u8 options = data[0];
  const u32 root_len = le_u16(data, 1);
  if (root_len > 800 || size < 3 + root_len + 8) return 0;
  const u8* root = data + 3;
  const u8* bitmap = root + root_len;
  const u8* rest = bitmap + 8;
  const std::size_t rest_len = size - (3 + root_len + 8);

  g_device.assign(static_cast<std::size_t>(kDeviceBytes), 0);
  std::memcpy(g_device.data() + 1024, rest,
              rest_len < kAllocBytes ? rest_len : kAllocBytes);

  Device dev{};
  dev.ops = &kMemOps;
  Volume* vol = vol_new();
  if (!vol) return 0;
  vol->device = &dev;
  vol->version_major = 3;
  vol->version_minor = 1;
  const u8 shift = (options & 0x8) ? 9 : 10;
  vol->cluster_shift = shift;
  vol->cluster_bytes = 1u << shift;
  vol->cluster_count = kDeviceBytes >> shift;
  vol->record_bytes = kRecord;
  vol->record_shift = 10;
  vol->upcase_table = g_upcase;
  vol->upcase_units = g_upcase_units;
  vol->state_bits = (options & 0x1) ? VS_CASE_SENSITIVE : 0;
  if (options & 0x2) vol->state_bits |= VS_LIST_SYSTEM | VS_LIST_HIDDEN;

  std::vector<u8> rec(kRecord, 0);
  if (mft_record_prepare(vol, 24, rec.data()) != 0) broken("prepare");
  FileRecord::set_flags(rec.data(), FR_IN_USE | FR_DIRECTORY);
  const u8 std_info[0x30] = {};
  u16 dir_name[3] = {'d', 'i', 'r'};
  std::vector<u8> fn = filename_key(dir_name, 3);
  le_put_u64(fn.data(), 0, mref_make(5, 5));
  bool ok = put_resident(rec.data(), AT_STANDARD_INFORMATION, false, std_info,
                         sizeof std_info, 0) &&
            put_resident(rec.data(), AT_FILE_NAME, false, fn.data(),
                         static_cast<u32>(fn.size()), 1) &&
            put_resident(rec.data(), AT_INDEX_ROOT, true, root, root_len, 2) &&
            put_allocation(rec.data(), shift) &&
            put_resident(rec.data(), AT_BITMAP, true, bitmap, 8, 4);
  if (ok) {
    Inode dir{};
    dir.record_number = 24;
    dir.record = rec.data();
    dir.volume = vol;
    util_dlist_init(&dir.open_attrs);
    util_dlist_init(&dir.cache_link);

    // Names to look for: a few fixed ones and the first name of the root
    // and of the first block, when they have one.
    std::vector<std::vector<u16>> probes = {
        {'a'}, {'n', 'a', 'm', 'e', '0', '0', '1'}, {'z', 'z', 'z'}};
    if (root_len >= 32) add_first_name(root + 16, root + root_len, &probes);
    add_first_name(g_device.data() + 1024 + 24,
                   g_device.data() + g_device.size(), &probes);
    for (const std::vector<u16>& name : probes) {
      errno = 0;
      const u64 by_dir = dir_lookup_utf16(&dir, name.data(),
                                          static_cast<int>(name.size()));
      const int dir_err = errno;
      if (by_dir == ~u64{0} && dir_err == 0) broken("lookup failed silently");

      IndexCursor* c = index_cursor_new(&dir, I30Name, kI30NameUnits);
      if (!c) broken("cursor");
      const std::vector<u8> key =
          filename_key(name.data(), static_cast<u32>(name.size()));
      errno = 0;
      const int r =
          index_seek_key(key.data(), static_cast<int>(key.size()), c);
      if (r == 0) {
        if (!c->entry) broken("found without an entry");
        if ((options & 0x1) && by_dir != ~u64{0} &&
            IndexRootValue::collation_rule(root) == COLLATE_FILE_NAME &&
            IndexKeyEntry::file_ref(c->entry) != by_dir)
          broken("the two lookups found different entries");
        if ((options & 0x4) && !c->in_root) index_cursor_mark_dirty(c);
      } else if (errno == 0) {
        broken("seek failed silently");
      }
      index_cursor_free(c);
    }

    Count count{0};
    s64 pos = 0;
    errno = 0;
    const int lr = dir_list(&dir, &pos, &count, count_names);
    if (lr != 0 && errno == 0) broken("listing failed silently");
    // Every listing shows "." and ".." at most once each, and one name per
    // entry of at most 64 blocks and a root.
    if (count.calls > 2 + 64 * 4096 / 16 + 1024 / 16)
      broken("listing showed more names than the nodes hold");
    if (!util_dlist_is_empty(&dir.open_attrs)) broken("a handle stayed open");
  }
  vol->upcase_table = nullptr;
  std::free(vol);
  return 0;
}
