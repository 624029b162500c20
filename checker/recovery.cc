#include "checker/recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_def.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "checker/checker.h"
#include "checker/metadata.h"
#include "core/attr_header.h"
#include "core/boot.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "toolsupport/attrdef_table.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {

namespace {

// Device positions are counted in 512-byte units whatever sector size the volume itself uses.
constexpr s64 kSector = 512;
constexpr u64 kMftRecord = 0;
constexpr u64 kMirrorRecord = 1;
constexpr u64 kBitmapRecord = 6;
constexpr u64 kUpcaseRecord = 10;
constexpr s64 kUpcaseMaxUnits = 65536;
// A size of 8 GiB or more is reported as an error, while one between the unit limit and this is
// rewritten.
constexpr s64 kUpcaseSizeLimit = s64{1} << 33;

// Attribute record fields.
constexpr std::size_t kAttrType = 0x00;
constexpr std::size_t kAttrLength = 0x04;
constexpr std::size_t kAttrNonResident = 0x08;
constexpr std::size_t kAttrNameLength = 0x09;
constexpr std::size_t kAttrNameOffset = 0x0A;
constexpr std::size_t kAttrFlags = 0x0C;
constexpr std::size_t kAttrValueLength = 0x10;
constexpr std::size_t kAttrValueOffset = 0x14;
// Shares offset 0x10 with the resident value length: the non-resident byte decides which of the
// two layouts applies, so test it before reading either.
constexpr std::size_t kAttrLowestVcn = 0x10;
constexpr std::size_t kAttrHighestVcn = 0x18;
constexpr std::size_t kAttrAllocatedSize = 0x28;
constexpr u32 kAttrMinResident = 0x18;
constexpr u32 kAttrMinNonResident = 0x40;
constexpr u16 kAttrCompressed = 0x0001;
constexpr u16 kAttrEncrypted = 0x4000;
constexpr u32 kEndMarker = 0xFFFFFFFFu;
constexpr u16 kRecordInUse = 0x0001;

// Lets a failing path set errno and return in one statement.
int fail(int err) {
  errno = err;
  return -1;
}

u32 mount_flags_for_recovery() {
  u32 flags = MF_CHECKER | MF_FIX_MIRROR;
  if (chk_options.playlog) flags |= MF_KEEP_JOURNAL;
  if (chk_options.simulate) flags |= MF_DRY_RUN;
  return flags;
}

// A scratch volume record over the device, for the boot-sector geometry.
struct ScratchVolume {
  Volume* vol = nullptr;
  // Frees only the record itself. The device it points to is neither closed nor released by this.
  ~ScratchVolume() { std::free(vol); }
};

// Closes the device when the scope opened it; keeps errno.
struct DeviceOpener {
  Device* dev;
  // Set only after a successful open, so a failed open, or a scope that never opens, does not
  // close a device somebody else holds.
  bool opened = false;
  explicit DeviceOpener(Device* d) : dev(d) {}
  int open(int flags) {
    if (dev->ops->open(dev, flags) != 0) return -1;
    opened = true;
    return 0;
  }
  ~DeviceOpener() {
    if (opened) {
      ErrnoKeeper keep;
      dev->ops->close(dev);
    }
  }
};

// The checks run from cheap to dependent: a valid sector, then a geometry that loads, then a size
// that fits. The volume must also leave the device's last 512-byte sector free: on 2048 sectors,
// last is 2047, so a total of 2047 passes and 2048 is bad.
bool primary_is_bad(Volume* vol, const u8* primary, s64 primary_total,
                    s64 last) {
  if (boot_check_sector(primary) != 1) return true;
  if (boot_load_geometry(vol, primary, true) != 0) return true;
  // On an image file a seek past the end succeeds, so the geometry test
  // cannot see a volume larger than its device: count against the device.
  const s64 bps = le_u16(primary, kBootSectorBytesOff);
  s64 total_bytes;
  if (__builtin_mul_overflow(primary_total, bps, &total_bytes)) return true;
  return total_bytes > last * kSector;
}

// Bytes of an attribute record's name, or of its resident value, lie inside
// its length.
bool inside(u64 off, u64 len, u64 limit) { return off <= limit && len <= limit - off; }

}  // namespace

int chk_write_boot_sector(Device* dev, const u8* sector) {
  const s64 got = dev_write_at(dev, 0, kSector, sector);
  if (got == kSector) return 0;
  // A short write sets no errno of its own, while a negative result keeps the one from the device.
  if (got >= 0) errno = EINVAL;
  return -1;
}

// The copy is read, given its new total and validated before anything is written, so an unusable
// candidate leaves sector 0 as it was and the caller can try the next one.
int chk_restore_boot_from_copy(Volume* vol, u8* primary, s64 copy_sector,
                               s64 total_sectors, bool primary_bad) {
  u8 copy[kSector];
  s64 pos;
  if (copy_sector < 0 || __builtin_mul_overflow(copy_sector, kSector, &pos))
    return fail(EINVAL);
  const s64 got = dev_read_at(vol->device, pos, kSector, copy);
  if (got != kSector) return got < 0 ? -1 : fail(EINVAL);
  // The total counts the copy's own sectors.
  const u16 bps = le_u16(copy, kBootSectorBytesOff);
  // Refuses zero as well, which keeps the division on the next line from dividing by zero.
  if (bps < kSector || bps % kSector != 0) return fail(EINVAL);
  // Stored before the geometry test, so that test judges the total that will be written. With
  // 4096-byte sectors, 8184 sectors of 512 bytes become 8184 / 8 = 1023.
  le_put_s64(copy, kBootTotalSectors, total_sectors / (bps / kSector));
  if (boot_check_sector(copy) != 1 || boot_load_geometry(vol, copy, true) != 0)
    return fail(EINVAL);
  // A bad primary is replaced whole. A good one keeps all its other fields and takes only the two
  // MFT positions, which the sector and geometry tests do not prove right.
  if (primary_bad) return chk_write_boot_sector(vol->device, copy);
  le_put_s64(primary, kBootMftLcn, le_s64(copy, kBootMftLcn));
  le_put_s64(primary, kBootMirrorLcn, le_s64(copy, kBootMirrorLcn));
  return chk_write_boot_sector(vol->device, primary);
}

// Each candidate is passed both its position and the total it implies: a copy placed right after
// the volume sits at the sector number equal to the volume's length. The verdict on the primary is
// taken once, before any attempt, and holds for all of them.
int chk_find_boot_copy(Volume* vol, u8* primary, s64 primary_total) {
  const s64 sectors = dev_size_in_blocks(vol->device, kSector);
  if (sectors < 1) return -1;
  const s64 last = sectors - 1;
  const bool bad = primary_is_bad(vol, primary, primary_total, last);
  // The primary's total in 512-byte sectors, when its sector size is sane.
  const s64 bps = le_u16(primary, kBootSectorBytesOff);
  s64 t;
  // Computes t, the 512-byte position just past the volume the primary describes: 1000 sectors of
  // 4096 bytes give 8000. It becomes -1 when the fields are unusable, which switches off both
  // attempts at the end.
  if (bps < kSector || bps > 4096 || bps % kSector != 0 || primary_total < 1 ||
      __builtin_mul_overflow(primary_total, bps / kSector, &t))
    t = -1;
  // With a single sector the copy position would be sector 0, the primary itself.
  if (last >= 1 &&
      chk_restore_boot_from_copy(vol, primary, last, last, bad) == 0)
    return 0;
  // A volume of larger sectors keeps its copy in its own last sector.
  for (s64 size : {1024, 2048, 4096}) {
    // On a device of 8192 sectors, a 4096-byte copy starts at 8192 - 8 = 8184. The probe must
    // state the very size being tried, so a sector that belongs to another layout is not taken for
    // a copy.
    const s64 at = sectors - size / kSector;
    u8 probe[kSector];
    if (at < 1 || dev_read_at(vol->device, at * kSector, kSector, probe) != kSector ||
        le_u16(probe, kBootSectorBytesOff) != size)
      continue;
    if (chk_restore_boot_from_copy(vol, primary, at, at, bad) == 0) return 0;
  }
  // The volume ends before the device does, as on an oversized partition. When t equals last, the
  // first attempt has already covered it.
  if (t >= 1 && t < last &&
      chk_restore_boot_from_copy(vol, primary, t, t, bad) == 0)
    return 0;
  // The primary claims more than the device holds, so sector 0 is read back as its own copy and
  // its total is cut to last.
  if (t > last && chk_restore_boot_from_copy(vol, primary, 0, last, bad) == 0)
    return 0;
  return -1;
}

// Works on a scratch volume, because no real one could be brought up from this boot sector.
int chk_repair_boot_sector(Device* dev, u32 mount_flags) {
  if (!dev || !dev->ops || !dev->path) return fail(EINVAL);
  ScratchVolume scratch;
  scratch.vol = vol_new();
  if (!scratch.vol) return -1;
  Volume* vol = scratch.vol;
  vol->state_bits |= VS_CASE_SENSITIVE | VS_LIST_SYSTEM | VS_LIST_HIDDEN;
  vol->state_bits &= ~VS_DOT_HIDDEN;
  if (mount_flags & MF_READ_ONLY) vol->state_bits |= VS_READ_ONLY;

  // Declared after the scratch volume and therefore destroyed before it: the device is closed
  // while the record that refers to it still exists.
  DeviceOpener opener(dev);
  if (opener.open((vol->state_bits & VS_READ_ONLY) ? O_RDONLY : O_RDWR) != 0)
    return -1;
  vol->device = dev;
  u8 primary[kSector];
  const s64 got = dev_read_at(dev, 0, kSector, primary);
  if (got != kSector) return got < 0 ? -1 : fail(EINVAL);
  // Tested only after the read, so a device that cannot be opened or read reports its own error
  // even without the force option. Nothing has been written up to here.
  if (!chk_options.force) return fail(EINVAL);
  if (chk_find_boot_copy(vol, primary, le_s64(primary, kBootTotalSectors)) != 0)
    return fail(EINVAL);
  return 0;
}

namespace {

// The bytes $Bitmap has for a volume of `clusters` clusters: one bit each,
// rounded up to a whole 8 bytes, as the formatters and Windows size it.
s64 bitmap_bytes_for(s64 clusters) { return ((clusters + 63) / 64) * 8; }

// Whether $Bitmap is a non-resident stream whose written bytes cover
// `clusters` clusters, mapped without holes onto clusters of the volume
// past the boot sector's: the allocation check writes it in place.
bool bitmap_covers(AttrHandle* h, s64 clusters) {
  if (!(h->state & AH_NON_RESIDENT) || h->initialized_size < 0 ||
      h->initialized_size > h->data_size || h->data_size > h->allocated_size)
    return false;
  if (h->initialized_size < clusters / 8 + (clusters % 8 != 0)) return false;
  if (attr_load_runlist(h) != 0 || !chk_runlist_sane(h->runlist, clusters, true))
    return false;
  for (const RunEntry* e = h->runlist; e->length != 0; ++e)
    if (e->lcn < 0) return false;
  return true;
}

// The copy of the primary boot sector whose own total sectors is the
// sector it lies in, that is the primary in all but its total, and whose
// volume $Bitmap sizes exactly: a backup at the end of the device (as
// oakform writes it) or right after the volume (as Windows does). Searched
// where $Bitmap's size says the volume ends. True with the copy in `copy`.
bool find_bitmap_copy(Volume* vol, const u8* primary, s64 bitmap_bytes,
                      u8* copy) {
  const u16 bps = le_u16(primary, kBootSectorBytesOff);
  const u8 spc = primary[kBootSectorsPerCluster];
  const s64 sectors = dev_size_in_blocks(vol->device, bps);
  if (sectors < 2 || bitmap_bytes < 8 || bitmap_bytes % 8 != 0 ||
      bitmap_bytes > (INT64_MAX >> 4) / spc)
    return false;
  // Clusters a $Bitmap of this size serves, from one 8-byte word less.
  const s64 first = (8 * (bitmap_bytes - 8) + 1) * spc;
  const s64 last = std::min(sectors - 1, 8 * bitmap_bytes * spc + spc - 1);
  auto agrees = [&](const u8* c, s64 at) {
    if (boot_check_sector(c) != 1 || le_u16(c, 0x1FE) != 0xAA55 ||
        le_s64(c, kBootTotalSectors) != at ||
        bitmap_bytes_for(at / spc) != bitmap_bytes)
      return false;
    // Everything but the total and the boot code is the primary's.
    return std::memcmp(c, primary, kBootTotalSectors) == 0 &&
           std::memcmp(c + kBootMftLcn, primary + kBootMftLcn,
                       0x54 - kBootMftLcn) == 0;
  };
  constexpr s64 kPiece = 256;  // sectors read at once
  std::vector<u8> buf(static_cast<std::size_t>(kPiece) * bps);
  for (s64 at = std::max<s64>(first, 1); at <= last; at += kPiece) {
    const s64 n = std::min(kPiece, last - at + 1);
    if (dev_read_at(vol->device, at * bps, n * bps, buf.data()) != n * bps)
      return false;
    for (s64 i = 0; i < n; ++i) {
      if (!agrees(buf.data() + i * bps, at + i)) continue;
      std::memcpy(copy, buf.data() + i * bps, kSector);
      return true;
    }
  }
  return false;
}

}  // namespace

int chk_boot_agrees_with_bitmap(Volume* vol) {
  AttrHandle* h = vol ? vol->bitmap_data : nullptr;
  if (!h) return fail(EINVAL);
  const s64 clusters = vol->cluster_count;
  if (bitmap_covers(h, clusters) && h->data_size <= bitmap_bytes_for(clusters))
    return 0;
  u8 primary[kSector];
  if (dev_read_at(vol->device, 0, kSector, primary) != kSector) return fail(EIO);
  u8 copy[kSector];
  // Which of the two is wrong only a copy can tell: without one, neither
  // the clusters past the boot sector's end that $Bitmap counts nor those
  // it cannot hold may be trusted.
  if (!(h->state & AH_NON_RESIDENT) ||
      !find_bitmap_copy(vol, primary, h->data_size, copy) ||
      !bitmap_covers(h, le_s64(copy, kBootTotalSectors) /
                            primary[kBootSectorsPerCluster]))
    return fail(EIO);
  // The boot repair's rule: only with -f, and a primary that is wrong gets
  // the copy.
  if (!chk_options.force) return fail(EINVAL);
  if (chk_write_boot_sector(vol->device, copy) != 0) return -1;
  return 1;
}

int chk_attr_type_known(u32 type) {
  if (type == 0 || type >= 0x1000) return 1;
  // For example 0x80 is known, while 0x85 is no multiple of 0x10 and 0x110 lies in the gap below
  // 0x1000.
  return type % 0x10 == 0 && type >= 0x10 && type <= 0x100;
}

// A zero length ends the list, so the caller must pass a terminated one. A null list is not sane.
int chk_runlist_sane(const RunEntry* rl, s64 clusters, bool first_hole_bad) {
  if (!rl) return 0;
  for (const RunEntry* e = rl; e->length != 0; ++e) {
    if (e->length < 0) return 0;
    // Holes and unmapped stretches have no clusters to check. They must be taken out before the
    // range test, which refuses every LCN of zero or less.
    if (e->lcn == RUN_HOLE || e->lcn == RUN_UNMAPPED) {
      if (first_hole_bad && e->vcn == 0 && e->lcn == RUN_HOLE) return 0;
      continue;
    }
    s64 end;
    // The end is exclusive: with 1000 clusters, a run of 10 at LCN 990 ends at 1000 and passes, a
    // run of 11 does not. The addition is checked because a damaged length could overflow it.
    if (e->lcn <= 0 || e->lcn >= clusters ||
        __builtin_add_overflow(e->lcn, e->length, &end) || end > clusters)
      return 0;
  }
  return 1;
}

int chk_attr_record_sane(const u8* rec, u32 offset, int cluster_shift,
                         s64 clusters, u32 record_size, int, u64 number) {
  const u32 in_use = le_u32(rec, FileRecord::kBytesInUse);
  if (in_use > record_size || offset > in_use ||
      in_use - offset < kAttrMinResident)
    return 0;
  const u8* a = rec + offset;
  const u32 len = le_u32(a, kAttrLength);
  const u8 non_resident = le_u8(a, kAttrNonResident);
  if (non_resident > 1) return 0;
  if (len < (non_resident ? kAttrMinNonResident : kAttrMinResident) ||
      len % 8 != 0 || len > in_use - offset)
    return 0;
  const u32 type = le_u32(a, kAttrType);
  chk_attr_type_known(type);  // an unknown type alone does not condemn
  const u32 name_len = le_u8(a, kAttrNameLength);
  if (name_len && !inside(le_u16(a, kAttrNameOffset), u64{name_len} * 2, len))
    return 0;
  if (!non_resident &&
      !inside(le_u16(a, kAttrValueOffset), le_u32(a, kAttrValueLength), len))
    return 0;
  // The rules below serve the bring-up of $MFT, which reads its unnamed
  // streams only; they hold for its extension records as for record 0.
  if (number != kMftRecord || name_len != 0) return 1;

  if (type == AT_DATA) {
    if (!non_resident) return 0;
    if (le_u16(a, kAttrFlags) & (kAttrCompressed | kAttrEncrypted)) return 0;
    const s64 lowest = le_s64(a, kAttrLowestVcn);
    const s64 highest = le_s64(a, kAttrHighestVcn);
    const s64 allocated = le_s64(a, kAttrAllocatedSize);
    s64 covered;
    if (lowest < 0 || highest < lowest) return 0;
    // The sizes live in the extent that starts the stream.
    if (lowest == 0 &&
        (__builtin_add_overflow(highest, 1, &covered) ||
         __builtin_mul_overflow(covered, s64{1} << cluster_shift, &covered) ||
         allocated < covered))
      return 0;
  }
  if ((type == AT_DATA || type == AT_BITMAP) && non_resident) {
    RunEntry* rl = runlist_from_pairs(3, cluster_shift, a, nullptr);
    if (!rl) return 0;
    MallocPtr<RunEntry> own(rl);
    if (!chk_runlist_sane(rl, clusters, true)) return 0;
  }
  return 1;
}

namespace {

// What the walk of one record found: how many of the attributes that $MFT
// and $MFTMirr need, and where record 0 keeps its list and the start of
// its data.
struct RecordWalk {
  int si = 0, fn = 0, data = 0, bitmap = 0, lists = 0;
  u32 list_at = 0;   // the $ATTRIBUTE_LIST record
  u32 data0_at = 0;  // the unnamed $DATA from VCN 0
};

// The record's header and every attribute up to the end marker sane.
bool walk_record(const u8* rec, int cluster_shift, s64 clusters,
                 u32 record_size, int side, u64 number, RecordWalk* w) {
  if (record_size < FileRecord::kHeaderBytesOld + 2) return false;
  if (std::memcmp(rec, "FILE", 4) != 0) return false;
  if (le_u32(rec, FileRecord::kBytesAllocated) != record_size) return false;
  const u32 in_use = le_u32(rec, FileRecord::kBytesInUse);
  const u32 first = le_u16(rec, FileRecord::kFirstAttrOffset);
  const u32 usa = le_u16(rec, FileRecord::kUsaOffset);
  if (in_use > record_size || first > in_use || usa + 2u > record_size)
    return false;
  u32 off = first;
  for (;;) {
    if (in_use - off < 4) return false;  // no end marker
    const u32 type = le_u32(rec, off);
    if (type == kEndMarker) return true;
    if (!chk_attr_record_sane(rec, off, cluster_shift, clusters, record_size,
                              side, number))
      return false;
    const bool unnamed = le_u8(rec, off + kAttrNameLength) == 0;
    w->si += type == AT_STANDARD_INFORMATION;
    w->fn += type == AT_FILE_NAME;
    w->data += type == AT_DATA;
    w->bitmap += type == AT_BITMAP;
    if (type == AT_ATTRIBUTE_LIST) {
      ++w->lists;
      w->list_at = off;
    }
    if (type == AT_DATA && unnamed && le_u8(rec, off + kAttrNonResident) &&
        le_s64(rec, off + kAttrLowestVcn) == 0)
      w->data0_at = off;
    off += le_u32(rec, off + kAttrLength);  // >= 0x18: the walk advances
  }
}

// The clusters of $MFT's data as far as its records read so far map them:
// one runlist for each of its extents, in VCN order.
struct MftMap {
  int cluster_shift = 0;
  std::vector<MallocPtr<RunEntry>> parts;
  s64 lcn_of(s64 vcn) const {
    for (const MallocPtr<RunEntry>& p : parts) {
      const s64 lcn = runlist_lcn_at(p.get(), vcn);
      if (lcn >= 0) return lcn;
    }
    return -1;
  }
};

// `count` bytes from byte `pos` of a stream whose runs `map` holds (each
// inside the volume), cluster by cluster. 0, or -1 for an unmapped cluster
// or a short read.
int read_mapped(Device* dev, const MftMap& map, s64 pos, u32 count, u8* out) {
  const s64 cluster = s64{1} << map.cluster_shift;
  for (u32 done = 0; done < count;) {
    s64 at;
    if (__builtin_add_overflow(pos, s64{done}, &at)) return -1;
    const s64 lcn = map.lcn_of(at >> map.cluster_shift);
    if (lcn < 0) return -1;
    const s64 in = at & (cluster - 1);
    const u32 n = static_cast<u32>(std::min<s64>(count - done, cluster - in));
    if (dev_read_at(dev, (lcn << map.cluster_shift) + in, n, out + done) != n)
      return -1;
    done += n;
  }
  return 0;
}

// A record of $MFT read through the runs known so far, its protection
// removed.
bool read_mft_record(Device* dev, const MftMap& map, u64 number,
                     u32 record_size, std::vector<u8>* out) {
  if (number > static_cast<u64>(INT64_MAX) / record_size) return false;
  out->assign(record_size, 0);
  return read_mapped(dev, map, static_cast<s64>(number * record_size),
                     record_size, out->data()) == 0 &&
         util_fixup_remove(out->data(), record_size) == 0;
}

// The attribute of the record that list entry `e` names (its type, name
// and lowest VCN), or null. The record passed walk_record.
const u8* attr_for_entry(const u8* rec, const u8* e) {
  const u32 units = AlistEntry::name_length(e);
  for (u32 off = le_u16(rec, FileRecord::kFirstAttrOffset);
       le_u32(rec, off) != kEndMarker; off += le_u32(rec, off + kAttrLength)) {
    const u8* a = rec + off;
    if (le_u32(a, kAttrType) != AlistEntry::type(e) ||
        le_u8(a, kAttrNameLength) != units)
      continue;
    const s64 lowest = le_u8(a, kAttrNonResident) ? le_s64(a, kAttrLowestVcn) : 0;
    if (lowest != AlistEntry::lowest_vcn(e)) continue;
    if (std::memcmp(a + le_u16(a, kAttrNameOffset),
                    e + AlistEntry::name_offset(e), 2 * std::size_t{units}) == 0)
      return a;
  }
  return nullptr;
}

// Record 0 with an attribute list (its own attributes sane, `w` their
// count): the list reads whole and every entry is sane; every record it
// names is an in-use extension record of $MFT, sane under record 0's
// rules, that holds the attribute its entry names, reached through the
// runs of the data extents before it, as the bring-up reaches it; and
// $FILE_NAME, $DATA and $BITMAP are among the entries. Extension records
// are read from the device, where the records past the mirror live.
bool list_reaches_sane(Device* dev, const u8* rec, const RecordWalk& w,
                       int cluster_shift, s64 clusters, u32 record_size,
                       int side) {
  if (!dev || w.lists != 1 || w.data0_at == 0 || w.si == 0) return false;
  MftMap map;
  map.cluster_shift = cluster_shift;
  RunEntry* first = runlist_from_pairs(3, cluster_shift, rec + w.data0_at, nullptr);
  if (!first) return false;
  map.parts.emplace_back(first);
  const s64 allocated = le_s64(rec, w.data0_at + kAttrAllocatedSize);
  const s64 data_clusters = allocated >> cluster_shift;

  // The list's value, in the record or in clusters of its own.
  const u8* la = rec + w.list_at;
  std::vector<u8> list;
  if (!le_u8(la, kAttrNonResident)) {
    const u8* v = la + le_u16(la, kAttrValueOffset);
    list.assign(v, v + le_u32(la, kAttrValueLength));
  } else {
    const s64 size = AttrHeader::data_size(la);
    if (le_s64(la, kAttrLowestVcn) != 0 || size < 0 || size > kAlistMaxBytes ||
        size > le_s64(la, kAttrAllocatedSize))
      return false;
    MftMap lmap;
    lmap.cluster_shift = cluster_shift;
    RunEntry* rl = runlist_from_pairs(3, cluster_shift, la, nullptr);
    if (!rl) return false;
    lmap.parts.emplace_back(rl);
    if (!chk_runlist_sane(rl, clusters, true)) return false;
    list.assign(static_cast<std::size_t>(size), 0);
    if (read_mapped(dev, lmap, 0, static_cast<u32>(size), list.data()) != 0)
      return false;
  }
  if (list.empty()) return false;

  struct Entry {
    u32 off;
    u64 record;
  };
  std::vector<Entry> entries;
  int fn = 0, data = 0, bitmap = 0;
  for (std::size_t off = 0; off < list.size();) {
    const u8* e = list.data() + off;
    if (list.size() - off < AlistEntry::kHeaderBytes) return false;
    const u32 len = AlistEntry::length(e);
    if (len < AlistEntry::kHeaderBytes || len % 8 != 0 ||
        len > list.size() - off ||
        !inside(AlistEntry::name_offset(e), 2 * u64{AlistEntry::name_length(e)},
                len) ||
        AlistEntry::lowest_vcn(e) < 0)
      return false;
    const u32 type = AlistEntry::type(e);
    fn += type == AT_FILE_NAME;
    data += type == AT_DATA;
    bitmap += type == AT_BITMAP;
    entries.push_back({static_cast<u32>(off), mref_record(AlistEntry::file_ref(e))});
    off += len;
  }
  if (!fn || !data || !bitmap) return false;

  // The records the list names, each read and tested once.
  std::map<u64, std::vector<u8>> named;
  auto record_of = [&](const Entry& en) -> const u8* {
    if (en.record == kMftRecord) return rec;
    auto it = named.find(en.record);
    if (it != named.end()) return it->second.data();
    std::vector<u8> ext;
    RecordWalk ew;
    const u16 seq = mref_sequence(AlistEntry::file_ref(list.data() + en.off));
    if (!read_mft_record(dev, map, en.record, record_size, &ext) ||
        !walk_record(ext.data(), cluster_shift, clusters, record_size, side,
                     kMftRecord, &ew) ||
        ew.lists != 0 ||
        !(le_u16(ext.data(), FileRecord::kFlags) & kRecordInUse) ||
        mref_record(FileRecord::base_reference(ext.data())) != kMftRecord ||
        (seq != 0 && seq != FileRecord::sequence(ext.data())))
      return nullptr;
    return named.emplace(en.record, std::move(ext)).first->second.data();
  };

  // The data extents in VCN order, each reached through the runs of those
  // before it; those past the allocated size (a stop while $MFT grew) hold
  // nothing that counts.
  s64 next;
  if (__builtin_add_overflow(le_s64(rec, w.data0_at + kAttrHighestVcn), 1,
                             &next))
    return false;
  for (const Entry& en : entries) {
    const u8* e = list.data() + en.off;
    if (AlistEntry::type(e) != AT_DATA || AlistEntry::name_length(e) != 0 ||
        AlistEntry::lowest_vcn(e) == 0)
      continue;
    if (next >= data_clusters) break;
    if (AlistEntry::lowest_vcn(e) != next) return false;
    const u8* ext = record_of(en);
    const u8* a = ext ? attr_for_entry(ext, e) : nullptr;
    if (!a) return false;
    RunEntry* rl = runlist_from_pairs(3, cluster_shift, a, nullptr);
    if (!rl) return false;
    map.parts.emplace_back(rl);
    if (__builtin_add_overflow(le_s64(a, kAttrHighestVcn), 1, &next))
      return false;
  }
  for (const Entry& en : entries) {
    const u8* r = record_of(en);
    if (!r || !attr_for_entry(r, list.data() + en.off)) return false;
  }
  return true;
}

}  // namespace

int chk_mft_record_sane(const u8* rec, int cluster_shift, s64 clusters,
                        u32 record_size, int side, u64 number, Device* dev) {
  RecordWalk w;
  if (!walk_record(rec, cluster_shift, clusters, record_size, side, number, &w))
    return 0;
  if (number == kMftRecord) {
    if (w.lists && dev)
      return list_reaches_sane(dev, rec, w, cluster_shift, clusters,
                               record_size, side);
    return w.si && w.fn && w.data && w.bitmap;
  }
  if (number == kMirrorRecord) return w.fn && w.data;
  return 1;
}

namespace {

// The two sides of the reconcile: N records each, and whether they read.
struct MirrorSides {
  // Bytes per record, and below it the number of records compared. Both must be set before rec()
  // is used.
  u32 rb = 0;
  u32 n = 0;
  int cluster_shift = 0;
  s64 clusters = 0;
  // Index 0 is $MFT and index 1 is $MFTMirr, in this and the arrays below.
  s64 lcn[2] = {0, 0};
  std::vector<u8> buf[2];
  // Stays false for a side that failed to read, whose buffer then holds nothing to be judged.
  bool read[2] = {false, false};
  u8* rec(int side, u32 i) { return buf[side].data() + std::size_t{i} * rb; }
};

// 1 when the side's record i is newer than the other's, by the update
// sequence number: a gap of 0x7FFF or more means the counter wrapped.
int usn_newer(u16 a, u16 b) {
  // For 5 against 3 the gap is 2 and the larger is newer. For 2 against 0xFFFE the gap is 0xFFFC,
  // so the counter wrapped and 2 is newer.
  const int diff = a > b ? a - b : b - a;
  if (diff < 0x7FFF) return a > b;
  return a < b;
}

int reconcile_records(MirrorSides* s, Device* dev, Volume* vol) {
  // Where record 0's extension records are read from.
  Device* from = vol ? vol->device : dev;
  for (u32 i = 0; i < s->n; ++i) {
    u8* r[2] = {s->rec(0, i), s->rec(1, i)};
    bool good[2];
    for (int side = 0; side < 2; ++side)
      good[side] = s->read[side] &&
                   (le_u16(r[side], FileRecord::kFlags) & kRecordInUse) &&
                   chk_mft_record_sane(r[side], s->cluster_shift, s->clusters,
                                       s->rb, side, i, from);
    if (good[0] && good[1]) {
      const u16 a = le_u16(r[0], le_u16(r[0], FileRecord::kUsaOffset));
      const u16 b = le_u16(r[1], le_u16(r[1], FileRecord::kUsaOffset));
      if (a != b) {
        if (usn_newer(a, b))
          good[1] = false;
        else
          good[0] = false;
      }
    }
    if (s->read[0] && s->read[1]) {
      u32 l = s->rb;
      u32 used = 0;
      for (int side = 0; side < 2; ++side)
        if (good[side])
          used = std::max(used, le_u32(r[side], FileRecord::kBytesInUse));
      if ((good[0] || good[1]) && used < s->rb) l = used;
      if (std::memcmp(r[0], r[1], l) == 0) continue;
    }
    int winner;
    if (good[0])
      winner = 0;  // also when both are still good
    else if (good[1])
      winner = 1;
    else
      return fail(EIO);
    if (vol) {
      if (mft_write_one(vol, i, r[winner]) != 0) return -1;
      continue;
    }
    const int loser = 1 - winner;
    std::memcpy(r[loser], r[winner], s->rb);
    for (int side : {loser, winner}) {
      const s64 pos = (s->lcn[side] << s->cluster_shift) + s64{i} * s->rb;
      const s64 got = dev_write_protected(dev, pos, 1, s->rb, r[side]);
      if (got < 0) return -1;
      if (got != 1) return fail(EIO);
    }
  }
  return 0;
}

// The raw side: the geometry from the boot sector, its two LCNs inside the
// volume.
int raw_geometry(Device* dev, MirrorSides* s) {
  u8 boot[kSector];
  const s64 got = dev_read_at(dev, 0, kSector, boot);
  if (got != kSector || boot_check_sector(boot) != 1) return fail(EIO);
  ScratchVolume scratch;
  scratch.vol = vol_new();
  if (!scratch.vol) return -1;
  scratch.vol->device = dev;
  if (boot_load_geometry_lenient(scratch.vol, boot) != 0) return fail(EIO);
  s->rb = scratch.vol->record_bytes;
  s->n = scratch.vol->mirror_records;
  s->cluster_shift = scratch.vol->cluster_shift;
  s->clusters = scratch.vol->cluster_count;
  // Taken as loaded: chk_reconcile_mft_mirror compares them with the cluster count before it reads
  // from them.
  s->lcn[0] = scratch.vol->mft_start_lcn;
  s->lcn[1] = scratch.vol->mirror_start_lcn;
  return 0;
}

// The upcase rewrite proper, over a $Bitmap already open.
int write_upcase(Volume* vol, AttrHandle* upcase) {
  const s64 size = vol->bitmap_data->data_size;
  s64 bits;
  // Writing may allocate: only over a $Bitmap that can be the volume's.
  if (__builtin_mul_overflow(size, 8, &bits) || bits < vol->cluster_count ||
      bits >= 2 * vol->cluster_count ||
      vol->bitmap_data->allocated_size < size)
    return fail(EIO);
  // The size checks of the write path read the attribute definitions,
  // which a volume only brought up has not loaded: the built-in table
  // serves (the volume frees it with itself).
  if (!vol->attrdef_table) {
    // A heap copy is needed because the volume frees this pointer; the built-in table itself must
    // not be handed over.
    auto* table = static_cast<AttrDefEntry*>(std::malloc(kAttrDefTableBytes));
    if (!table) return fail(ENOMEM);
    std::memcpy(table, util_attrdef_table, kAttrDefTableBytes);
    vol->attrdef_table = table;
    vol->attrdef_bytes = static_cast<s32>(kAttrDefTableBytes);
  }
  // Two bytes per unit: a full table of 65536 units is 131072 bytes. The units are converted to
  // little-endian first, as the disk stores them.
  const s64 bytes = s64{vol->upcase_units} * 2;
  std::vector<u8> raw(static_cast<std::size_t>(bytes));
  for (u32 i = 0; i < vol->upcase_units; ++i)
    le_put_u16(raw.data(), 2 * std::size_t{i}, vol->upcase_table[i]);
  // The contents go in before any cut, so a failed write leaves the old length in place.
  const s64 got = attr_write_at(upcase, 0, bytes, raw.data());
  if (got != bytes) return got < 0 ? -1 : fail(EIO);
  // A longer value would still be refused by the next mount.
  if (upcase->data_size > bytes && attr_set_size(upcase, bytes) != 0) return -1;
  return 0;
}

}  // namespace

int chk_reconcile_mft_mirror(Device* dev, Volume* vol) {
  MirrorSides s;
  // Constructed in both cases but opened only for the raw one, so a volume's own device is not
  // closed here.
  DeviceOpener opener(dev);
  if (vol) {
    s.rb = vol->record_bytes;
    s.n = vol->mirror_records;
    s.cluster_shift = vol->cluster_shift;
    s.clusters = vol->cluster_count;
    s.lcn[0] = vol->mft_start_lcn;
    s.lcn[1] = vol->mirror_start_lcn;
  } else {
    if (!dev || !dev->ops) return fail(EINVAL);
    // Synchronous, so the raw record writes do not linger in a cache when the volume is next
    // brought up.
    if (opener.open(O_RDWR | O_SYNC) != 0) return -1;
    if (raw_geometry(dev, &s) != 0) return -1;
  }
  u64 bytes;
  // Damaged geometry could ask for a huge buffer, so anything above 16 MiB is refused. Four
  // records of 1024 bytes need just 4096.
  if (s.n == 0 || s.rb == 0 ||
      __builtin_mul_overflow(u64{s.n}, u64{s.rb}, &bytes) || bytes > (1u << 24))
    return fail(EIO);
  // Remembers why a side failed. It is used only if both do, since one readable side is enough to
  // go on.
  int err = 0;
  for (int side = 0; side < 2; ++side) {
    s.buf[side].assign(bytes, 0);
    if (vol) {
      AttrHandle* h = side == 0 ? vol->mft_data : vol->mirror_data;
      if (!h) {
        err = EIO;
        continue;
      }
      // Record by record: a torn record comes back marked "BAAD" and only
      // fails its own test.
      bool all = true;
      for (u32 i = 0; i < s.n && all; ++i) {
        const s64 got = attr_read_protected(h, s64{i} * s.rb, 1, s.rb,
                                            s.rec(side, i));
        if (got == 1) continue;
        if (got < 0 && errno == EIO && std::memcmp(s.rec(side, i), "BAAD", 4) == 0)
          continue;
        all = false;
        err = got < 0 && errno ? errno : EIO;
      }
      s.read[side] = all;
      continue;
    }
    // The records must lie inside the volume before their byte position is
    // computed.
    const s64 record_clusters =
        (s64{s.n} * s.rb + (s64{1} << s.cluster_shift) - 1) >> s.cluster_shift;
    if (s.lcn[side] < 1 || s.lcn[side] > s.clusters - record_clusters) {
      err = EIO;
      continue;
    }
    const s64 got = dev_read_protected(dev, s.lcn[side] << s.cluster_shift,
                                       s.n, s.rb, s.buf[side].data());
    // A partial read counts as no read at all, unlike the record-by-record path above.
    s.read[side] = got == s64{s.n};
    if (!s.read[side]) err = got < 0 && errno ? errno : EIO;
  }
  if (!s.read[0] && !s.read[1]) return fail(err ? err : EIO);
  return reconcile_records(&s, dev, vol);
}

int chk_restore_upcase(Volume* vol, AttrHandle* upcase) {
  if (!vol || !upcase || !vol->upcase_table || vol->upcase_units == 0)
    return fail(EINVAL);
  // If the volume has no $Bitmap open, it is opened into the volume's own fields, where
  // write_upcase looks for it, and dropped again afterwards. One that was already open is left
  // alone.
  const bool own_bitmap = !vol->bitmap_data;
  if (own_bitmap) {
    vol->bitmap_inode = inode_fetch(vol, kBitmapRecord);
    if (!vol->bitmap_inode) return -1;
    vol->bitmap_data = attr_acquire(vol->bitmap_inode, AT_DATA, EmptyName, 0);
    if (!vol->bitmap_data) {
      ErrnoKeeper keep;
      vol_drop_inode(&vol->bitmap_inode);
      return -1;
    }
  }
  int rc = write_upcase(vol, upcase);
  if (own_bitmap) {
    // Dropping the handles may change errno, and the caller needs the one from the write.
    ErrnoKeeper keep;
    vol_drop_attr(&vol->bitmap_data);
    vol_drop_inode(&vol->bitmap_inode);
  }
  return rc;
}

int chk_check_upcase(Volume* vol) {
  Inode* ni = inode_fetch(vol, kUpcaseRecord);
  if (!ni) return -1;
  AttrHandle* data = attr_acquire(ni, AT_DATA, EmptyName, 0);
  if (!data) {
    ErrnoKeeper keep;
    inode_release(ni);
    return -1;
  }
  int rc = 0;
  const s64 size = data->data_size;
  if (size < 0 || size >= kUpcaseSizeLimit) {
    rc = fail(EINVAL);
  } else {
    // A table longer than every 16-bit unit is damage the mount refuses:
    // rewrite it rather than read gigabytes of it.
    const bool too_long = size > kUpcaseMaxUnits * 2;
    const s64 units = too_long ? 0 : size / 2;
    std::vector<u8> raw(static_cast<std::size_t>(units * 2));
    s64 got = units ? attr_read_at(data, 0, units * 2, raw.data()) : 0;
    if (got != units * 2) {
      rc = got < 0 ? -1 : fail(EIO);
    } else {
      s64 c = 0x20;
      for (; c < units && c <= 0x7E; ++c) {
        const u16 want = (c >= 0x61 && c <= 0x7A) ? static_cast<u16>(c - 0x20)
                                                   : static_cast<u16>(c);
        if (le_u16(raw.data(), static_cast<std::size_t>(2 * c)) != want) break;
      }
      if (c > 0x7E) {
        u16* table = static_cast<u16*>(
            std::malloc(static_cast<std::size_t>(units) * sizeof(u16)));
        if (!table) {
          rc = fail(ENOMEM);
        } else {
          for (s64 i = 0; i < units; ++i)
            table[i] = le_u16(raw.data(), static_cast<std::size_t>(2 * i));
          std::free(vol->upcase_table);
          vol->upcase_table = table;
          vol->upcase_units = static_cast<u32>(units);
        }
      } else {
        rc = chk_restore_upcase(vol, data);
      }
    }
  }
  int err = rc ? errno : 0;
  attr_release(data);
  // A record that cannot be written back loses its unwritten change rather
  // than outlive the recovery.
  if (chk_inode_put_or_drop(ni) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  errno = err;
  return rc;
}

int chk_reset_journal_if_needed(Volume* vol) {
  if (vol->state_bits & VS_JOURNAL_CLEARED) return 0;
  return vol_clear_journal(vol);
}

namespace {

// vol_bring_up, refusing (EINVAL) a volume larger than its device: on an
// image file the geometry's seek to the last sector succeeds whatever the
// size, and such a boot sector is the damage to repair.
Volume* bring_up(Device* dev, u32 flags) {
  Volume* vol = vol_bring_up(dev, flags);
  if (!vol) return nullptr;
  const s64 sectors = dev_size_in_blocks(dev, kSector);
  s64 bytes;
  // An unknown device size or a product that overflows also counts as not fitting. Sizes are
  // compared in bytes because clusters and device sectors differ in unit.
  if (sectors > 0 &&
      !__builtin_mul_overflow(vol->cluster_count, s64{vol->cluster_bytes},
                              &bytes) &&
      bytes <= sectors * kSector)
    return vol;
  vol_teardown(vol);
  // Set after the teardown, which could otherwise leave its own value behind.
  errno = EINVAL;
  return nullptr;
}

}  // namespace

// Brings the volume up at most three times, with one repair between tries. Each repair opens and
// closes the device itself, so it must run while no volume holds it.
int chk_recover_unmountable(Device* dev) {
  const u32 flags = mount_flags_for_recovery();
  Volume* vol = bring_up(dev, flags);
  if (!vol) {
    // Without the force option this fails, so a volume that does not come up at first goes no
    // further, not even to the raw mirror repair.
    if (chk_repair_boot_sector(dev, flags) != 0) return -1;
    vol = bring_up(dev, flags);
    if (!vol) {
      if (chk_reconcile_mft_mirror(dev, nullptr) != 0) return -1;
      vol = bring_up(dev, flags);
      if (!vol) return -1;
    }
  }
  // Runs even if the raw pass has just succeeded, this time with the volume's handles. Each later
  // step needs the earlier ones to have succeeded.
  int rc = chk_reconcile_mft_mirror(dev, vol);
  if (rc == 0) rc = chk_check_upcase(vol);
  if (rc == 0) rc = chk_reset_journal_if_needed(vol);

  // Kept across the unmount, which runs whatever the steps returned. The first failure is the one
  // reported.
  int err = rc ? errno : 0;
  // A failed write-back loses repairs: it fails the recovery.
  if (vol_unmount(vol, 0) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  errno = err;
  return rc;
}

}  // namespace oak
