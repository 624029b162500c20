#include "formatter/layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boot.h"
#include "core/device.h"
#include "core/le.h"
#include "core/runlist.h"
#include "formatter/boot_image.h"
#include "formatter/device_check.h"
#include "formatter/extents.h"
#include "formatter/options.h"
#include "core/volume.h"

namespace oak {

FormatLayout mkf_layout;

namespace {

s64 div_round_up(s64 a, s64 b) { return (a + b - 1) / b; }

s64 cluster_bytes() { return mkf_layout.volume->cluster_bytes; }
s64 cluster_count() { return mkf_layout.volume->cluster_count; }
s64 record_bytes() { return mkf_layout.volume->record_bytes; }

// The cluster right after the 8192-byte boot area.
constexpr s32 kMinChunkBytes = 1048576;

s64 boot_clusters() {
  s64 n = div_round_up(kBootAreaBytes, cluster_bytes());
  return n < 1 ? 1 : n;
}

}  // namespace

RunEntry* mkf_run_single(s64 lcn, s64 length) {
  auto* rl = static_cast<RunEntry*>(std::calloc(1, kRunlistStep));
  if (!rl) return nullptr;
  rl[0] = RunEntry{0, lcn, length};
  rl[1] = RunEntry{length, RUN_HOLE, 0};
  return rl;
}

int mkf_prepare_bitmaps() {
  FormatLayout& L = mkf_layout;
  if (!L.volume || cluster_bytes() <= 0 || record_bytes() <= 0) {
    errno = EINVAL;
    return 0;
  }
  const s64 clusters = cluster_count();
  s64 bytes = (div_round_up(clusters, 8) + 7) & ~static_cast<s64>(7);
  if (clusters <= 0 || bytes > 0x7FFFFFFF) {
    errno = EINVAL;
    return 0;
  }
  L.bitmap_bytes = static_cast<s32>(bytes);
  // The raw writers render and write one chunk per device write. A page
  // per write costs several times what the same bytes cost in large writes,
  // and $Bitmap alone is 256 MiB on an 8 TiB volume: a 1 MiB buffer keeps
  // the run at the speed of the device for a fixed, small memory cost.
  L.chunk_bytes = mkf_page_size();
  if (L.chunk_bytes < kMinChunkBytes) {
    L.chunk_bytes = (kMinChunkBytes / L.chunk_bytes) * L.chunk_bytes;
  }
  L.chunk = static_cast<u8*>(std::calloc(1, L.chunk_bytes));
  if (!L.chunk) return 0;
  if (!mkf_extent_add(clusters, bytes * 8 - clusters)) return 0;
  s64 mft = 27 * record_bytes();
  if (mft < cluster_bytes()) mft = cluster_bytes();
  L.mft_bytes = static_cast<s32>(mft);
  s64 map = (div_round_up(mft / record_bytes(), 8) + 7) & ~static_cast<s64>(7);
  L.mft_bitmap_bytes = static_cast<s32>(map);
  L.mft_bitmap = static_cast<u8*>(std::calloc(1, map));
  if (!L.mft_bitmap) return 0;
  L.mft_bitmap_run = mkf_run_single(boot_clusters(), 1);
  if (!L.mft_bitmap_run) return 0;
  return mkf_extent_add(boot_clusters(), 1);
}

int mkf_layout_mft() {
  FormatLayout& L = mkf_layout;
  if (!L.mft_bitmap_run) {
    errno = EINVAL;
    return 0;
  }
  if (L.mft_lcn == 0) {
    L.mft_lcn = L.mft_bitmap_run[0].lcn + L.mft_bitmap_run[0].length;
    if (L.mft_lcn * cluster_bytes() <= 16383) {
      L.mft_lcn = div_round_up(16384, cluster_bytes());
    }
  }
  const s64 clusters = cluster_count();
  s64 zone;
  switch (mkf_opts.mft_zone_multiplier) {
    case 2: zone = clusters >> 2; break;
    case 3: zone = (clusters * 3) >> 3; break;
    case 4: zone = clusters >> 1; break;
    default: zone = clusters >> 3; break;
  }
  L.alloc_start = L.mft_lcn + zone;
  s64 mft_clusters = div_round_up(L.mft_bytes, cluster_bytes());
  L.mft_run = mkf_run_single(L.mft_lcn, mft_clusters);
  if (!L.mft_run) return 0;
  mkf_extent_add(L.mft_lcn, mft_clusters);
  s64 volume_bytes = mkf_opts.sector_count * mkf_opts.sector_size;
  L.mirror_lcn = (volume_bytes / 2) / cluster_bytes();
  s64 mirror_clusters = div_round_up(4 * record_bytes(), cluster_bytes());
  L.mirror_run = mkf_run_single(L.mirror_lcn, mirror_clusters);
  if (!L.mirror_run) return 0;
  int ok = mkf_extent_add(L.mirror_lcn, mirror_clusters);
  L.logfile_lcn = L.mirror_lcn + mirror_clusters;
  return ok;
}

int mkf_layout_logfile() {
  FormatLayout& L = mkf_layout;
  const s64 cs = cluster_bytes();
  const s64 bytes = cluster_count() * cs;
  s64 size;
  if (bytes <= 2097151) {
    size = 256 * 1024;
  } else if (bytes <= 3999999) {
    size = 512 * 1024;
  } else if (bytes <= 209715200) {
    size = 2 * 1024 * 1024;
  } else if (bytes <= 12884901887) {
    size = bytes / 200 / cs * cs;
  } else {
    size = 64 * 1024 * 1024;
  }
  s64 count = size / cs;
  // The journal must end inside the volume. Halving keeps the size a whole
  // number of clusters, so the run and the value length agree.
  while (size > 0 && L.logfile_lcn + count >= cluster_count()) {
    size = size / 2 / cs * cs;
    count = size / cs;
  }
  if (size < 262144) {
    errno = ENOSPC;
    return 0;
  }
  L.logfile_bytes = static_cast<s32>(div_round_up(size, cs) * cs);
  L.logfile_run = mkf_run_single(L.logfile_lcn, count);
  if (!L.logfile_run) return 0;
  return mkf_extent_add(L.logfile_lcn, count);
}

int mkf_layout_boot() {
  FormatLayout& L = mkf_layout;
  L.boot_run = mkf_run_single(0, boot_clusters());
  if (!L.boot_run) return 0;
  return mkf_extent_add(0, boot_clusters());
}

int mkf_layout_badclus() {
  mkf_layout.badclus_run = mkf_run_single(RUN_HOLE, cluster_count());
  return mkf_layout.badclus_run ? 1 : 0;
}

int mkf_zero_and_scan() {
  FormatLayout& L = mkf_layout;
  Device* dev = L.volume ? L.volume->device : nullptr;
  if (!dev || !L.mft_buffer || L.mft_bytes < cluster_bytes()) {
    errno = EINVAL;
    return 0;
  }
  const s64 cs = cluster_bytes();
  const s64 clusters = cluster_count();
  const s64 ss = mkf_opts.sector_size;
  if (dev->ops->seek(dev, 0, SEEK_SET) < 0) return 0;
  for (s64 i = 0; i < clusters; ++i) {
    s64 n = mkf_write_all(dev, L.mft_buffer, cs);
    if (n == cs) continue;
    if (n != -1 || errno != EIO || i == 0) return 0;
    if (!mkf_badlist_add(i)) return 0;
    if (dev->ops->seek(dev, (i + 1) * cs, SEEK_SET) < 0) return 0;
  }
  s64 sectors = (mkf_opts.sector_count * ss) % cs / ss;
  for (s64 i = 0; i < sectors; ++i) {
    s64 n = mkf_write_all(dev, L.mft_buffer, ss);
    if (n == ss) continue;
    if (i == sectors - 1 || n != -1 || errno != EIO) return 0;
    if (dev->ops->seek(dev, ss, SEEK_CUR) < 0) return 0;
  }
  return 1;
}

namespace {

// The boot sector's encoding of a record or index-block size: clusters per
// item when it is a cluster or more, else -log2(bytes) as a signed byte.
bool size_code(s64 bytes, s64 cluster, u8* out) {
  if (bytes >= cluster) {
    s64 v = bytes / cluster;
    if (v > 127) return false;
    *out = static_cast<u8>(v);
    return true;
  }
  int shift = __builtin_ctzll(static_cast<unsigned long long>(bytes));
  if ((s64{1} << shift) != bytes) return false;
  *out = static_cast<u8>(static_cast<s8>(-shift));
  return true;
}

}  // namespace

int mkf_build_boot_area(u8* area) {
  const FormatLayout& L = mkf_layout;
  const Volume* vol = L.volume;
  if (!area || !vol || mkf_opts.sector_size <= 0) {
    errno = EINVAL;
    return 0;
  }
  std::memset(area, 0, kBootAreaBytes);
  std::memcpy(area, mkf_boot_image(), kBootImageBytes);
  const s64 ss = mkf_opts.sector_size;
  const s64 cs = vol->cluster_bytes;
  le_put_u16(area, kBootSectorBytesOff, static_cast<u16>(ss));
  le_put_u8(area, kBootSectorsPerCluster, static_cast<u8>(cs / ss));
  le_put_u8(area, kBootMedia, 0xF8);
  s32 spt = mkf_opts.sectors_per_track < 0 ? 0 : mkf_opts.sectors_per_track;
  s32 heads = mkf_opts.heads < 0 ? 0 : mkf_opts.heads;
  s64 start = mkf_opts.partition_start < 0 ? 0 : mkf_opts.partition_start;
  le_put_u16(area, kBootSectorsPerTrack, static_cast<u16>(spt));
  le_put_u16(area, kBootHeads, static_cast<u16>(heads));
  le_put_u32(area, kBootHiddenSectors, static_cast<u32>(start));
  le_put_u8(area, kBootDriveNumber, 0x80);
  le_put_u8(area, kBootExtSignature, 0x80);
  le_put_s64(area, kBootTotalSectors, mkf_opts.sector_count);
  le_put_s64(area, kBootMftLcn, L.mft_lcn);
  le_put_s64(area, kBootMirrorLcn, L.mirror_lcn);
  u8 code;
  if (!size_code(vol->record_bytes, cs, &code)) {
    errno = EINVAL;
    return 0;
  }
  le_put_u8(area, kBootClustersPerRecord, code);
  if (!size_code(vol->index_block_bytes, cs, &code)) {
    errno = EINVAL;
    return 0;
  }
  le_put_u8(area, kBootClustersPerIndexBlock, code);
  u64 high = static_cast<u32>(random());
  u64 low = static_cast<u32>(random());
  le_put_u64(area, kBootSerial, (high << 32) | low);
  le_put_u32(area, kBootChecksum, 0);
  if (!boot_check_sector(area)) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

int mkf_write_backup_boot(const u8* area) {
  const Volume* vol = mkf_layout.volume;
  Device* dev = vol ? vol->device : nullptr;
  if (!area || !dev) {
    errno = EINVAL;
    return -1;
  }
  const s64 ss = mkf_opts.sector_size;
  s64 size = ss < 512 ? 512 : ss;
  // The area kept back after the volume's last sector: with sectors of 512
  // bytes or more the one sector (count + 1) x ss - size; with 256-byte
  // sectors the start of the two kept sectors, so the copy stays inside.
  s64 pos = mkf_opts.sector_count * ss;
  if (mkf_opts.no_action) return 0;  // moving the position is not needed
  if (dev->ops->seek(dev, pos, SEEK_SET) < 0) return -1;
  if (size > kBootAreaBytes) size = kBootAreaBytes;
  return mkf_write_all(dev, area, size) == size ? 0 : -1;
}

// CRC-64 of the $UpCase "$Info" stream. Constants chosen for this program:
//   P = 0xC96C5795D7870F42, the bit-reversed form of the ECMA-182
//       polynomial 0x42F0E1EBA9EA3693 (processed LSB first);
//   X = 0xFFFFFFFFFFFFFFFF, XORed in before and after.
// The same in every run, so the value only tells a table from another.
namespace {
constexpr u64 kCrc64Poly = 0xC96C5795D7870F42ULL;
constexpr u64 kCrc64Xor = 0xFFFFFFFFFFFFFFFFULL;
// The table of the polynomial, and seven more derived from it that let the
// loop take eight bytes a step (slot k gives a byte's effect k bytes on).
u64 g_crc64_table[8][256];
bool g_crc64_ready = false;

void crc64_build() {
  for (u64 i = 0; i < 256; ++i) {
    u64 v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kCrc64Poly : v >> 1;
    g_crc64_table[0][i] = v;
  }
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) {
      const u64 prev = g_crc64_table[k - 1][i];
      g_crc64_table[k][i] = (prev >> 8) ^ g_crc64_table[0][prev & 0xFF];
    }
  g_crc64_ready = true;
}
}  // namespace

u64 mkf_crc64(u64 crc, const void* buffer, s64 length) {
  crc ^= kCrc64Xor;
  if (!buffer) {
    if (!g_crc64_ready) crc64_build();
    return crc ^ kCrc64Xor;
  }
  if (!g_crc64_ready) crc64_build();
  const u8* p = static_cast<const u8*>(buffer);
  s64 i = 0;
  for (; i + 8 <= length; i += 8) {
    const u64 v = crc ^ le_u64(p, static_cast<std::size_t>(i));
    crc = g_crc64_table[7][v & 0xFF] ^ g_crc64_table[6][(v >> 8) & 0xFF] ^
          g_crc64_table[5][(v >> 16) & 0xFF] ^
          g_crc64_table[4][(v >> 24) & 0xFF] ^
          g_crc64_table[3][(v >> 32) & 0xFF] ^
          g_crc64_table[2][(v >> 40) & 0xFF] ^
          g_crc64_table[1][(v >> 48) & 0xFF] ^ g_crc64_table[0][v >> 56];
  }
  for (; i < length; ++i) {
    crc = g_crc64_table[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ kCrc64Xor;
}

void mkf_fill_upcase_info(u8* info, const u16* table, u32 units) {
  std::memset(info, 0, kUpcaseInfoBytes);
  le_put_u32(info, 0x00, kUpcaseInfoBytes);
  // The table as it lies on disk: little-endian units, a slice at a time.
  u64 crc = 0;
  u8 slice[4096];
  constexpr u32 kSliceUnits = sizeof slice / 2;
  for (u32 i = 0; i < units; i += kSliceUnits) {
    const u32 n = units - i < kSliceUnits ? units - i : kSliceUnits;
    for (u32 k = 0; k < n; ++k) le_put_u16(slice, 2 * k, table[i + k]);
    crc = mkf_crc64(crc, slice, 2 * static_cast<s64>(n));
  }
  le_put_u64(info, 0x08, crc);
}

}  // namespace oak
