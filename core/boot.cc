#include "core/boot.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/device.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {

namespace {

bool is_power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// log2 of a power of two.
u8 log2_exact(u64 v) { return static_cast<u8>(__builtin_ctzll(v)); }

// The valid size codes of clusters_per_record and clusters_per_index_block.
bool size_code_valid(u8 code) {
  switch (code) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64:
      return true;
    default:
      return code >= 0xE1 && code <= 0xF7;
  }
}

// Bytes of a record or index block from its size code, 0 when the code
// gives no usable size (not a valid code, zero, not a power of two, or
// beyond 32 bits). Codes 0xF8..0xFF would give records of 2 to 256 bytes,
// too small for even a record header.
u32 size_from_code(s8 code, u8 cluster_shift) {
  if (!size_code_valid(static_cast<u8>(code))) return 0;
  u64 bytes;
  if (code < 0) {
    const int shift = -static_cast<int>(code);
    if (shift >= 32) return 0;
    bytes = u64{1} << shift;
  } else {
    bytes = static_cast<u64>(code) << cluster_shift;
  }
  if (!is_power_of_two(bytes) || bytes > 0xFFFFFFFFu) return 0;
  return static_cast<u32>(bytes);
}

}  // namespace

int boot_check_sector(const void* sector) {
  if (!sector) return 0;
  if (std::memcmp(static_cast<const u8*>(sector) + kBootOemId, kBootOemText,
                  sizeof kBootOemText) != 0)
    return 0;

  const u16 sector_bytes = le_u16(sector, kBootSectorBytesOff);
  if (sector_bytes < 256 || sector_bytes > 4096) return 0;

  const u8 spc = le_u8(sector, kBootSectorsPerCluster);
  switch (spc) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128:
      break;
    default:
      return 0;
  }
  if (static_cast<u32>(sector_bytes) * spc > kBootMaxClusterBytes) return 0;

  // Fields a FAT boot sector uses and an NTFS one leaves zero.
  if (le_u16(sector, kBootReservedSectors) != 0 ||
      le_u16(sector, kBootRootEntries) != 0 ||
      le_u16(sector, kBootSectors16) != 0 ||
      le_u16(sector, kBootFatSectors) != 0 ||
      le_u32(sector, kBootSectors32) != 0 || le_u8(sector, kBootFatCount) != 0)
    return 0;

  if (!size_code_valid(le_u8(sector, kBootClustersPerRecord)) ||
      !size_code_valid(le_u8(sector, kBootClustersPerIndexBlock)))
    return 0;
  return 1;
}

int boot_load_geometry(Volume* vol, const void* sector, bool check_end_marker) {
  errno = EINVAL;
  if (!vol || !sector || !vol->device || !vol->device->ops ||
      !vol->device->ops->seek)
    return -1;

  // The sector size must be a power of two: its shift converts sector
  // numbers to byte offsets everywhere. The sizes boot_check_sector refuses
  // (sectors outside 256..4096, clusters over 64 KiB, invalid size codes)
  // are refused here too, so no caller can get records or blocks smaller
  // than their own headers.
  const u16 sector_bytes = le_u16(sector, kBootSectorBytesOff);
  if (!is_power_of_two(sector_bytes) || sector_bytes < 256 ||
      sector_bytes > 4096)
    return -1;
  vol->sector_bytes = sector_bytes;
  vol->sector_shift = log2_exact(sector_bytes);

  const u8 spc = le_u8(sector, kBootSectorsPerCluster);
  if (!is_power_of_two(spc)) return -1;
  const s64 total_sectors = le_s64(sector, kBootTotalSectors);
  if (total_sectors <= 0) return -1;

  // The volume's size in bytes must fit in an s64: every byte offset into
  // it (clusters and records included) is then computable.
  if (total_sectors > (INT64_MAX >> vol->sector_shift)) return -1;
  const s64 last_byte = (total_sectors - 1) << vol->sector_shift;
  errno = 0;
  if (vol->device->ops->seek(vol->device, last_byte, SEEK_SET) < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  errno = EINVAL;

  vol->cluster_count = total_sectors >> log2_exact(spc);

  vol->mft_start_lcn = le_s64(sector, kBootMftLcn);
  vol->mirror_start_lcn = le_s64(sector, kBootMirrorLcn);
  if (vol->mft_start_lcn < 0 || vol->mft_start_lcn > vol->cluster_count ||
      vol->mirror_start_lcn < 0 || vol->mirror_start_lcn > vol->cluster_count)
    return -1;

  const u32 cluster_bytes = static_cast<u32>(sector_bytes) * spc;
  if (!is_power_of_two(cluster_bytes) || cluster_bytes > kBootMaxClusterBytes)
    return -1;
  vol->cluster_bytes = cluster_bytes;
  vol->cluster_shift = log2_exact(cluster_bytes);

  const u32 record_bytes =
      size_from_code(le_s8(sector, kBootClustersPerRecord), vol->cluster_shift);
  if (record_bytes == 0) return -1;
  vol->record_bytes = record_bytes;
  vol->record_shift = log2_exact(record_bytes);

  const u32 index_bytes = size_from_code(
      le_s8(sector, kBootClustersPerIndexBlock), vol->cluster_shift);
  if (index_bytes == 0) return -1;
  vol->index_block_bytes = index_bytes;
  vol->index_block_shift = log2_exact(index_bytes);

  // $MFTMirr holds at least four records, or one cluster's worth when a
  // cluster holds more. 4 x a 2 GiB record does not fit in 32 bits.
  if (u64{4} * record_bytes < cluster_bytes)
    vol->mirror_records = cluster_bytes / record_bytes;
  else
    vol->mirror_records = 4;

  if (check_end_marker &&
      le_u16(sector, kBootEndMarker) != kBootEndMarkerValue)
    return -1;
  return 0;
}

int boot_load_geometry_lenient(Volume* vol, const void* sector) {
  return boot_load_geometry(vol, sector, false);
}

}  // namespace oak
