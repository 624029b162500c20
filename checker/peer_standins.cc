// Weak stand-ins for the peers' functions this branch calls, so the
// branch links and its tests run before those branches are merged. Each is
// overridden by the real definition; the file goes at the merge.
#include <cerrno>
#include <cstring>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/index.h"
#include "attrs/inode.h"
#include "checker/peer_interfaces.h"
#include "checker/run_util.h"
#include "core/bitmap.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {

__attribute__((weak)) int chk_rebuild_system_dir(Volume*, CheckRun*, u64, u64,
                                                 const char*) {
  // The directory is not rebuilt, so the caller must see a failure with an errno to report.
  errno = EIO;
  return -1;
}

__attribute__((weak)) void chk_resolve_flagged_inode(CheckRun*, int) {}

__attribute__((weak)) int chk_for_each_record(
    Volume* vol, CheckRun* run, int (*callback)(Volume*, CheckRun*)) {
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  const s64 bits = vol->mft_bitmap->initialized_size * 8;
  // The buffer holds 65536 bits, so after a full read record 65536 is bit 0 of the next one.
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
    // A record that cannot be opened is passed over and does not end the walk.
    if (!ni) continue;
    // Extension records carry a nonzero base reference and never reach the callback. run->inode is
    // set only while the callback runs, since the inode is released right after.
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
  // Blocks smaller than a cluster are counted in sectors, others in clusters: 4096-byte blocks
  // with 512-byte sectors give 8 on 65536-byte clusters and 1 on 4096-byte ones.
  le_put_u8(v, 12, static_cast<u8>(vol->index_block_bytes < vol->cluster_bytes
                                       ? vol->index_block_bytes / vol->sector_bytes
                                       : vol->index_block_bytes / vol->cluster_bytes));
  // These offsets count from byte 16: the entries start 0x10 later, at byte 32, and 0x20 bytes
  // reach the end of the value.
  le_put_u32(v, 16, 0x10);
  le_put_u32(v, 20, 0x20);
  le_put_u32(v, 24, 0x20);
  // The only entry is the end entry, 0x10 bytes long with flag 2, so the index starts empty.
  le_put_u16(v, 32 + 8, 0x10);
  le_put_u16(v, 32 + 12, 2);
  return attr_create(inode, AT_INDEX_ROOT, name, static_cast<u8>(name_len), v,
                     sizeof v);
}

}  // namespace oak
