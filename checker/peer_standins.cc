// Weak stand-ins for the peers' functions this branch calls, so the
// branch links and its tests run before those branches are merged. Each is
// overridden by the real definition; the file goes at the merge.
#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "core/mft.h"
#include "attrs/inode.h"
#include "checker/peer_interfaces.h"
#include "checker/run_util.h"
#include "core/bitmap.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {

__attribute__((weak)) int chk_rebuild_system_dir(Volume*, CheckRun*, u64, u64,
                                                 const char*) {
  errno = EIO;
  return -1;
}

__attribute__((weak)) void chk_resolve_flagged_inode(CheckRun*, int) {}

__attribute__((weak)) int chk_for_each_record(
    Volume* vol, CheckRun* run, int (*callback)(Volume*, CheckRun*)) {
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  const s64 bits = vol->mft_bitmap->initialized_size * 8;
  u8 buf[8192];
  s64 read_bits = 0;
  for (s64 r = 0; r < records && r < bits; ++r) {
    if (r == read_bits) {
      const s64 n = attr_read_at(vol->mft_bitmap, r / 8, sizeof buf, buf);
      if (n < 0) return -1;
      if (n == 0) return 0;
      read_bits += n * 8;
    }
    if (!bitmap_bit_get(buf, r % (8 * static_cast<s64>(sizeof buf)))) continue;
    Inode* ni = inode_fetch(vol, static_cast<u64>(r));
    if (!ni) continue;
    if (FileRecord::base_reference(ni->record) == 0) {
      run->inode = ni;
      const int res = callback(vol, run);
      run->inode = nullptr;
      if (res != 0) {
        inode_release(ni);
        return -1;
      }
    }
    inode_release(ni);
  }
  return 0;
}

__attribute__((weak)) int chk_create_index_root(Inode* inode, const u16* name,
                                                u32 name_len, u32 indexed_type,
                                                u32 collation_rule) {
  Volume* vol = inode->volume;
  u8 v[48] = {};
  le_put_u32(v, 0, indexed_type == 0x30 ? 0x30 : 0);
  le_put_u32(v, 4, collation_rule);
  le_put_u32(v, 8, vol->index_block_bytes);
  le_put_u8(v, 12, static_cast<u8>(vol->index_block_bytes < vol->cluster_bytes
                                       ? vol->index_block_bytes / vol->sector_bytes
                                       : vol->index_block_bytes / vol->cluster_bytes));
  le_put_u32(v, 16, 0x10);
  le_put_u32(v, 20, 0x20);
  le_put_u32(v, 24, 0x20);
  le_put_u16(v, 32 + 8, 0x10);
  le_put_u16(v, 32 + 12, 2);
  return attr_create(inode, AT_INDEX_ROOT, name, static_cast<u8>(name_len), v,
                     sizeof v);
}

__attribute__((weak)) int chk_index_add_names(Inode* dir, Inode* file,
                                              int filter, u64, u64) {
  if (!dir) {
    errno = EINVAL;
    return -1;
  }
  u8* root = index_root_peek(dir, I30Name, kI30NameUnits);
  if (!root) {
    if (errno != ENOENT) return -1;
    if (chk_create_index_root(dir, I30Name, kI30NameUnits, 0x30, 1) != 0)
      return -1;
  }
  if (!file) return 0;
  AttrSearch* s = attr_search_new(file, nullptr);
  if (!s) return -1;
  std::vector<std::vector<u8>> names;
  while (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   s) == 0) {
    const u8* v = AttrHeader::value(s->attr);
    if (mref_record(le_u64(v, 0)) != dir->record_number) continue;
    const u8 ns = le_u8(v, 65);
    if (filter == -1 || filter == ns)
      names.emplace_back(v, v + AttrHeader::value_length(s->attr));
  }
  attr_search_free(s);
  if (names.empty()) {
    errno = ENOENT;
    return -1;
  }
  const u64 ref = mref_make(file->record_number,
                            FileRecord::sequence(file->record));
  for (const auto& n : names)
    if (index_insert_filename(dir, n.data(), ref) != 0) return -1;
  return 0;
}

}  // namespace oak
