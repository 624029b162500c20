// Volume bring-up and teardown.
#include "volume/volume.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/boot.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/lru.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"

namespace oak {

namespace {

constexpr s64 kFirstFreeRecordHint = 24;

// Whether `bytes` bytes at LCN lcn lie inside the volume.
bool bytes_inside_volume(const Volume* vol, s64 lcn, u32 bytes) {
  // In clusters: a hostile cluster count need not fit in bytes.
  const s64 clusters = (static_cast<s64>(bytes) + vol->cluster_bytes - 1) >>
                       vol->cluster_shift;
  // Comparing against cluster_count - lcn avoids the overflow that lcn + clusters could hit; the
  // checks on lcn must come first so the subtraction stays positive. The byte count is rounded up:
  // 1024 bytes in 512-byte clusters need 2 clusters, so the volume's last cluster is refused,
  // while with 4096-byte clusters 1 is enough and it is accepted.
  return lcn >= 0 && lcn < vol->cluster_count &&
         clusters <= vol->cluster_count - lcn;
}

// The facts of $STANDARD_INFORMATION for the $MFT inode, which is not
// opened through the inode fetch: without them a later write-back of the
// inode would store zero times and ids. A value that cannot be read leaves
// the inode as it is.
void load_mft_attributes(Inode* mft) {
  AttrSearchPtr search = attr_search_scoped(mft);
  if (!search) return;
  ErrnoKeeper keep;
  if (attr_seek(AT_STANDARD_INFORMATION, EmptyName, 0, CASE_SENSITIVE, 0,
                nullptr, 0, search.get()) != 0)
    return;
  const u8* a = search->attr;
  if (AttrHeader::non_resident(a) ||
      AttrHeader::value_length(a) < StdInfoValue::kShortBytes)
    return;
  const u8* si = AttrHeader::value(a);
  mft->file_attributes = le_u32(si, StdInfoValue::kFileAttributes);
  mft->time_created = le_s64(si, StdInfoValue::kCreated);
  mft->time_data_changed = le_s64(si, StdInfoValue::kDataChanged);
  mft->time_record_changed = le_s64(si, StdInfoValue::kRecordChanged);
  mft->time_accessed = le_s64(si, StdInfoValue::kAccessed);
  if (AttrHeader::value_length(a) >= StdInfoValue::kLongBytes) {
    mft->state_bits |= IS_LONG_STDINFO;
    mft->owner_id = le_u32(si, StdInfoValue::kOwnerId);
    mft->security_id = le_u32(si, StdInfoValue::kSecurityId);
    mft->quota_charged = le_u64(si, StdInfoValue::kQuotaCharged);
    mft->usn = le_u64(si, StdInfoValue::kUsn);
  }
}

// Copies the $ATTRIBUTE_LIST of $MFT found by the search into the inode.
int load_mft_alist(Volume* vol, Inode* mft, const u8* a) {
  mft->state_bits |= IS_HAS_ALIST;
  // The range check also makes the later narrowing to u32 lossless. From the malloc on, the buffer
  // belongs to the inode, so the error returns do not free it; read_mft_base releases the inode
  // when a step fails.
  const s64 len = attr_record_value_length(a);
  if (len < 1 || len > kAlistMaxBytes) {
    errno = EIO;
    return -1;
  }
  mft->alist_copy = static_cast<u8*>(std::malloc(len));
  if (!mft->alist_copy) return -1;
  mft->alist_bytes = static_cast<u32>(len);
  if (attr_record_copy_value(vol, a, mft->alist_copy) != len) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Decodes every unnamed $DATA record of $MFT, in VCN order, into the
// runlist of Volume.mft_data.
int load_mft_runlist(Volume* vol, AttrSearch* search) {
  AttrHandle* data = vol->mft_data;
  s64 next = 0;
  s64 last_highest = 0;
  bool found = false;
  for (;;) {
    if (attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, next, nullptr, 0,
                  search) != 0) {
      if (errno == ENOENT) break;
      return -1;
    }
    found = true;
    const u8* a = search->attr;
    const u16 flags = AttrHeader::flags(a);
    if (!AttrHeader::non_resident(a) || (flags & ADF_COMPRESSION_MASK) ||
        (flags & ADF_ENCRYPTED) || AttrHeader::lowest_vcn(a) != next) {
      errno = EIO;
      return -1;
    }
    if (attr_merge_record_runs(data, a) != 0) return -1;
    const s64 lowest = AttrHeader::lowest_vcn(a);
    last_highest = AttrHeader::highest_vcn(a);
    if (__builtin_add_overflow(last_highest, 1, &next)) {
      errno = EIO;
      return -1;
    }
    if (next < 1) break;
    // Each record must move the walk on, or it would find itself again.
    if (next <= lowest) {
      errno = EIO;
      return -1;
    }
    // Records past the allocated size (a stop while $MFT grew) hold none
    // of its runs.
    if (next >= data->allocated_size >> vol->cluster_shift) break;
  }
  if (!found) {
    errno = EIO;
    return -1;
  }
  const s64 clusters = data->allocated_size >> vol->cluster_shift;
  if (last_highest != 0 && last_highest < clusters - 1) {
    errno = EIO;
    return -1;
  }
  // Every pass over the records counts them from these sizes: they must
  // describe clusters the volume has, the written part inside the data and
  // the data inside what is allocated.
  if (data->initialized_size < 0 || data->initialized_size > data->data_size ||
      data->data_size > data->allocated_size ||
      clusters > vol->cluster_count) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int read_mft_base_steps(Volume* vol, Inode* mft) {
  if (!bytes_inside_volume(vol, vol->mft_start_lcn, vol->record_bytes) ||
      vol->mft_start_lcn > (INT64_MAX >> vol->cluster_shift)) {
    errno = EIO;
    return -1;
  }
  const s64 got =
      dev_read_protected(vol->device, vol->mft_start_lcn << vol->cluster_shift,
                         1, vol->record_bytes, mft->record);
  if (got != 1) {
    if (got != -1) errno = EIO;
    return -1;
  }
  if (mft_record_verify(vol, 0, mft->record) != 0) return -1;

  AttrSearchPtr search = attr_search_scoped(mft);
  if (!search) return -1;
  if (attr_seek(AT_ATTRIBUTE_LIST, EmptyName, 0, CASE_SENSITIVE, 0, nullptr,
                0, search.get()) == 0) {
    if (load_mft_alist(vol, mft, search->attr) != 0) return -1;
  } else if (errno != ENOENT) {
    errno = EIO;
    return -1;
  }
  load_mft_attributes(mft);

  vol->mft_data = attr_acquire(mft, AT_DATA, EmptyName, 0);
  if (!vol->mft_data) return -1;
  attr_search_reset(search.get());
  if (load_mft_runlist(vol, search.get()) != 0) return -1;

  const RunEntry* first = vol->mft_data->runlist;
  if (first && first->length != 0 && first->vcn == 0 &&
      first->lcn != vol->mft_start_lcn) {
    errno = EIO;
    return -1;
  }
  mft->data_size = vol->mft_data->data_size;
  mft->allocated_size = vol->mft_data->allocated_size;
  mft->state_bits |= IS_SIZES_VALID;
  vol->mft_bitmap = attr_acquire(mft, AT_BITMAP, EmptyName, 0);
  if (!vol->mft_bitmap) return -1;
  return 0;
}

// Whether the boot sector's record size is the one record 0 has, before a
// buffer of that size is made: its first sector must be a "FILE" record
// that lies inside the volume and allocates exactly that many bytes.
bool record_size_agrees(Volume* vol) {
  if (!bytes_inside_volume(vol, vol->mft_start_lcn, vol->record_bytes) ||
      vol->mft_start_lcn > (INT64_MAX >> vol->cluster_shift))
    return false;
  u8 head[512];
  if (dev_read_at(vol->device, vol->mft_start_lcn << vol->cluster_shift,
                  sizeof head, head) != static_cast<s64>(sizeof head))
    return false;
  return FileRecord::is_file(head) &&
         FileRecord::bytes_allocated(head) == vol->record_bytes;
}

int read_mft_base(Volume* vol) {
  if (!record_size_agrees(vol)) {
    errno = EIO;
    return -1;
  }
  Inode* mft = inode_new_blank(vol);
  if (!mft) return -1;
  mft->record = static_cast<u8*>(std::malloc(vol->record_bytes));
  if (!mft->record) {
    ErrnoKeeper keep;
    inode_discard(mft);
    return -1;
  }
  mft->record_number = 0;
  inode_cache_enter(mft);
  vol->mft_inode = mft;
  if (read_mft_base_steps(vol, mft) == 0) return 0;

  int kept = errno;
  vol_drop_attr(&vol->mft_bitmap);
  vol_drop_attr(&vol->mft_data);
  if (vol_drop_inode(&vol->mft_inode) != 0) util_keep_first_errno(&kept);
  errno = kept;
  return -1;
}

int read_mft_mirror(Volume* vol) {
  vol->mirror_inode = inode_fetch(vol, SystemRecord::kMftMirr);
  int kept = 0;
  if (vol->mirror_inode) {
    vol->mirror_data = attr_acquire(vol->mirror_inode, AT_DATA, EmptyName, 0);
    if (vol->mirror_data && attr_load_run_at(vol->mirror_data, 0) == 0) {
      const RunEntry* first = vol->mirror_data->runlist;
      if (!first || first->length == 0 || first->vcn != 0 ||
          first->lcn == vol->mirror_start_lcn)
        return 0;
      errno = EIO;
    }
  }
  util_keep_first_errno(&kept);
  vol_drop_attr(&vol->mirror_data);
  if (vol->mirror_inode && vol_drop_inode(&vol->mirror_inode) != 0)
    util_keep_first_errno(&kept);
  errno = kept;
  return -1;
}

// Must run before the device is opened, as the open mode follows VS_READ_ONLY. MF_KEEP_JOURNAL has
// an effect only together with MF_CHECKER.
void set_state_bits(Volume* vol, u32 flags) {
  vol->state_bits |= VS_CASE_SENSITIVE | VS_LIST_SYSTEM | VS_LIST_HIDDEN;
  vol->state_bits &= ~VS_DOT_HIDDEN;
  vol->state_bits |= VS_COMPRESS_OK;
  if (flags & MF_READ_ONLY) vol->state_bits |= VS_READ_ONLY;
  if (flags & MF_NO_CACHES) vol->state_bits |= VS_NO_CACHES;
  vol->state_bits &= ~VS_PROBE_UNUSED;
  if (flags & MF_CHECKER) {
    vol->state_bits |= VS_REPAIR_MODE | VS_FIXUP_QUIET;
    if (flags & MF_KEEP_JOURNAL) vol->state_bits |= VS_KEEP_LOGFILE;
  }
  vol->state_bits &= ~VS_OPEN_FREE_RECORDS;
}

// The MFT zone: from the MFT's first cluster (or 0 when the MFT lies within
// the boot area) for an eighth of the volume, halved until it ends before
// the last cluster.
int lay_out_mft_zone(Volume* vol) {
  // Halving cannot bring the zone's end below its start.
  if (vol->mft_start_lcn >= vol->cluster_count) {
    errno = EINVAL;
    return -1;
  }
  vol->zone_full_bits = 0;
  // With 1000 clusters and the MFT at 950, zone starts at 125: the ends 1075 and 1012 are too far,
  // and 31 gives 981, which fits. With the MFT at 999, zone shrinks to 0 and the zone is empty.
  s64 zone = vol->cluster_count >> 3;
  vol->cursor_mft = vol->mft_start_lcn;
  vol->mft_reserve_begin = vol->mft_start_lcn;
  const u32 cb = vol->cluster_bytes;
  // With 4096-byte clusters this gives 16383 / 4096 = 3; 3 clusters are 12288 bytes, not above
  // 16383, so the count becomes 20479 / 4096 = 4. An MFT starting at cluster 4 or lower then has
  // its zone begin at 0. With 65536-byte clusters the first result, 2, stands.
  u32 boot_clusters = ((cb + 4096) * 2 - 1) / cb;
  if (static_cast<u64>(cb) * boot_clusters <= 16383)
    boot_clusters = (cb + 16383) / cb;
  if (static_cast<s64>(boot_clusters) >= vol->mft_reserve_begin)
    vol->mft_reserve_begin = 0;
  vol->mft_reserve_end = vol->mft_start_lcn + zone;
  while (vol->mft_reserve_end >= vol->cluster_count) {
    zone >>= 1;
    vol->mft_reserve_end = vol->mft_start_lcn + zone;
  }
  vol->cursor_above = vol->mft_reserve_end;
  vol->cursor_below = 0;
  vol->next_record_hint = kFirstFreeRecordHint;
  return 0;
}

// Runs the bring-up in dependency order and cleans up nothing itself: on -1, vol_bring_up hands
// the partly filled volume to vol_teardown.
int bring_up_steps(Volume* vol, Device* dev, u32 flags) {
  vol->upcase_units = uni_make_default_upcase(&vol->upcase_table);
  if (vol->upcase_units == 0 || !vol->upcase_table) {
    if (errno == 0) errno = ENOMEM;
    return -1;
  }
  vol->lowcase_table = nullptr;
  set_state_bits(vol, flags);

  int open_flags = (vol->state_bits & VS_READ_ONLY) ? O_RDONLY : O_RDWR;
  if (flags & MF_SYNC_IO) open_flags |= O_SYNC;
  if (dev->ops->open(dev, open_flags) != 0) return -1;
  // Set only after a successful open, so teardown syncs and closes just a device that was really
  // opened.
  vol->device = dev;

  MallocPtr<u8> boot(static_cast<u8*>(std::malloc(kBootSectorBytes)));
  if (!boot) return -1;
  const s64 got = dev_read_at(dev, 0, kBootSectorBytes, boot.get());
  if (got != static_cast<s64>(kBootSectorBytes)) {
    if (got != -1) errno = EINVAL;
    return -1;
  }
  if (boot_check_sector(boot.get()) != 1) {
    errno = EINVAL;
    return -1;
  }
  // The zone layout and the MFT reads below depend on the volume's geometry, so this has to come
  // before them.
  if (boot_load_geometry(vol, boot.get(), (flags & MF_CHECKER) != 0) < 0)
    return -1;
  boot.reset();
  dev_set_block_size(dev, vol->sector_bytes);

  if (lay_out_mft_zone(vol) != 0) return -1;
  if (read_mft_base(vol) != 0) return -1;
  return read_mft_mirror(vol);
}

// Whether teardown leaves the inode's release to the volume's own drops.
bool held_by_volume_only(const Inode* inode) {
  const u64 r = inode->record_number;
  return (r == 0 || r == SystemRecord::kMftMirr || r == SystemRecord::kVolume ||
          r == SystemRecord::kBitmap) &&
         inode->open_count == 1;
}

// Writes back a system inode when its record is dirty; the result is
// ignored, as its release right after tries again and reports.
void write_back_if_dirty(Inode* inode) {
  if (inode && (inode->state_bits & IS_RECORD_DIRTY)) {
    ErrnoKeeper keep;
    inode_write_back(inode);
  }
}

// Releases a system inode at teardown. One whose write-back failed stays
// open after its release; the failure is kept and the changes given up, so
// that the second release frees it with the volume.
void drop_inode_kept(Inode** slot, int* kept) {
  // vol_drop_inode clears the slot even when the release fails, so the pointer is saved first for
  // the second attempt.
  Inode* inode = *slot;
  if (!inode || vol_drop_inode(slot) == 0) return;
  util_keep_first_errno(kept);
  ErrnoKeeper keep;
  const u32 dirty = IS_RECORD_DIRTY | IS_ALIST_DIRTY;
  // With the dirty bits cleared on the inode and its extents, the second release has no pending
  // changes to write and cannot fail on them again.
  inode->state_bits &= ~dirty;
  for (s32 i = 0; i < inode->extent_count; ++i)
    inode->extents[i]->state_bits &= ~dirty;
  inode->open_count = 0;
  inode_release(inode);
}

}  // namespace

// On success the caller owns the volume and ends it with vol_teardown. On failure the result is
// null and errno tells why; the Device object itself is not freed.
Volume* vol_bring_up(Device* dev, u32 mount_flags) {
  if (!dev || !dev->ops || !dev->path) {
    errno = EINVAL;
    return nullptr;
  }
  Volume* vol = vol_new();
  if (!vol) return nullptr;
  if (bring_up_steps(vol, dev, mount_flags) == 0) return vol;
  // vol_teardown sets errno to its own outcome, possibly 0, which would hide why the bring-up
  // failed.
  ErrnoKeeper keep;
  vol_teardown(vol);
  return nullptr;
}

int vol_teardown(Volume* vol) {
  int kept = 0;
  for (DListLink& head : vol->inode_buckets) {
    for (DListLink* l = head.next; l != &head; l = l->next) {
      Inode* inode = OAK_DLIST_ENTRY(l, Inode, cache_link);
      if (held_by_volume_only(inode)) continue;
      if (inode_write_back(inode) != 0) util_keep_first_errno(&kept);
    }
  }
  drop_inode_kept(&vol->volume_inode, &kept);

  write_back_if_dirty(vol->bitmap_inode);
  vol_drop_attr(&vol->bitmap_data);
  drop_inode_kept(&vol->bitmap_inode, &kept);

  // Both records are written while every handle is open: a record below
  // Volume.mirror_records goes to $MFT:$DATA and to $MFTMirr:$DATA. Then
  // $MFTMirr goes first, since releasing it may still write through $MFT.
  write_back_if_dirty(vol->mft_inode);
  write_back_if_dirty(vol->mirror_inode);
  vol_drop_attr(&vol->mirror_data);
  drop_inode_kept(&vol->mirror_inode, &kept);

  vol_drop_attr(&vol->mft_bitmap);
  vol_drop_attr(&vol->mft_data);
  drop_inode_kept(&vol->mft_inode, &kept);

  if (Device* dev = vol->device) {
    if (dev->ops->sync(dev) != 0) util_keep_first_errno(&kept);
    if (dev->ops->close(dev) != 0) util_keep_first_errno(&kept);
    vol->device = nullptr;
  }
  vol_drop_caches(vol);
  std::free(vol->label_text);
  std::free(vol->upcase_table);
  std::free(vol->lowcase_table);
  std::free(vol->attrdef_table);
  vol_memory.give_back(vol);
  errno = kept;
  return kept ? -1 : 0;
}

// Clearing the slot makes a repeated call harmless, which lets failed bring-up steps and teardown
// both drop the same handle.
void vol_drop_attr(AttrHandle** slot) {
  if (!slot || !*slot) return;
  attr_release(*slot);
  *slot = nullptr;
}

// Unlike vol_drop_attr, an empty slot is an error here, so callers test for null first when an
// absent inode is acceptable.
int vol_drop_inode(Inode** slot) {
  if (!slot || !*slot) {
    errno = EINVAL;
    return -1;
  }
  const int result = inode_release(*slot);
  *slot = nullptr;
  return result;
}

// Returns 0 for a null record or one that is not a file record, so callers can treat 0 as nothing
// usable.
u32 mft_record_bytes_in_use(const u8* record) {
  if (!record || !FileRecord::is_file(record)) return 0;
  return FileRecord::bytes_in_use(record);
}

}  // namespace oak
