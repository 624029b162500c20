#include "formatter/device_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "attrs/compress_io.h"
#include "core/device.h"
#include "formatter/options.h"
#include "volume/mount.h"
#include "core/volume.h"

namespace oak {

const DeviceOps* mkf_device_ops = &dev_unix_ops;
void* mkf_device_private = nullptr;

int mkf_page_size() {
  long n = sysconf(_SC_PAGESIZE);
  if (n < 0) n = sysconf(_SC_PAGESIZE);
  if (n < 0) return 4096;
  return static_cast<int>(n);
}

int mkf_is_whole_disk(dev_t rdev) {
  // major()/minor() rather than the 16-bit split (number >> 8, low byte):
  // the two agree for minors below 256, but from the 17th SCSI disk on the
  // minor no longer fits in eight bits and the split would take a whole
  // disk for something else.
  const unsigned maj = major(rdev);
  const unsigned min = minor(rdev);
  switch (maj) {
    case 3: case 22: case 33: case 34: case 56: case 57:
    case 88: case 89: case 90: case 91:  // IDE: 64 minors per disk
      return (min & 0x3F) == 0;
    case 8: case 65: case 66: case 67: case 68: case 69: case 70:
    case 71:  // SCSI: 16 minors per disk
      return (min & 0x0F) == 0;
    default:
      return 0;
  }
}

int mkf_open_device(Volume* vol) {
  FormatOptions& o = mkf_opts;
  if (!vol || !o.device_path) {
    errno = EINVAL;
    return 0;
  }
  Device* dev = dev_new(o.device_path, 0, mkf_device_ops, mkf_device_private);
  if (!dev) return 0;
  vol->device = dev;
  if (dev->ops->open(dev, o.no_action ? O_RDONLY : O_RDWR) != 0) return 0;
  struct stat st;
  if (dev->ops->stat(dev, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    if (mkf_is_whole_disk(st.st_rdev) && !o.force) return 0;
  } else {
    if (!o.force) return 0;
    if (o.sector_count == 0) {
      if (st.st_size == 0 && st.st_blocks == 0) return 0;
      if (o.sector_size == 0) {
        o.sector_count = st.st_size ? st.st_size / 512 : st.st_blocks;
        o.sector_size = 512;
      } else if (o.sector_size > 0) {
        s64 bytes = st.st_size;
        if (bytes == 0 && __builtin_mul_overflow(static_cast<s64>(st.st_blocks),
                                                 s64{512}, &bytes)) {
          return 0;
        }
        o.sector_count = bytes / o.sector_size;
      } else {
        o.sector_count = -1;  // measured with the sector size, like no count
      }
    }
  }
  u32 state = 0;
  if (vol_mount_state(o.device_path, &state) == 0) {
    if ((state & (MST_MOUNTED | MST_BUSY)) && !o.force) return 0;
  }
  return 1;
}

int mkf_set_volume_params(Volume* vol) {
  FormatOptions& o = mkf_opts;
  if (!vol || !vol->device) {
    errno = EINVAL;
    return 0;
  }
  Device* dev = vol->device;
  errno = EINVAL;

  // 1-2. Sector size.
  if (o.sector_size < 0) {
    int s = dev_sector_size(dev);
    o.sector_size = s < 0 ? 512 : s;
  }
  const s32 ss = o.sector_size;
  if ((ss & (ss - 1)) != 0 || ss < 256 || ss > 4096) return 0;
  dev_set_block_size(dev, ss);

  // 3-4. Sector count and discard. A given count is held against the
  // device too: one beyond its end would put the volume's tail and the
  // backup boot sector where there is no storage (a file would grow to take
  // them, a block device would fail part-way through the format).
  const s64 measured = dev_size_in_blocks(dev, ss);
  if (o.sector_count < 0) {
    o.sector_count = measured;
    if (o.sector_count < 1) return 0;
  } else if (measured < 0 || o.sector_count > measured) {
    errno = EINVAL;
    return 0;
  }
  // A discard throws the device's contents away: under -n, which promises
  // to leave the device as it is, it is not asked for.
  if ((o.discard || o.secure_discard) && !o.no_action) {
    s64 bytes;
    if (!__builtin_mul_overflow(o.sector_count, static_cast<s64>(ss), &bytes)) {
      dev_discard(dev, 0, bytes, o.secure_discard);
    }
  }

  // 5. The last 512 bytes stay outside the volume for the backup boot sector.
  o.sector_count -= ss < 512 ? 512 / ss : 1;

  // 6-8. Partition start, sectors per track, heads.
  if (o.partition_start < 0) {
    s64 p = dev_partition_start(dev);
    o.partition_start = (p < 0 || p >= (s64{1} << 32)) ? 0 : p;
  } else if (o.partition_start >= (s64{1} << 32)) {
    return 0;
  }
  if (o.sectors_per_track < 0) {
    int v = dev_sectors_per_track(dev);
    o.sectors_per_track = (v < 0 || v >= 65536) ? 0 : v;
  } else if (o.sectors_per_track >= 65536) {
    return 0;
  }
  if (o.heads < 0) {
    int v = dev_heads(dev);
    o.heads = (v < 0 || v >= 65536) ? 0 : v;
  } else if (o.heads >= 65536) {
    return 0;
  }

  // 9. Volume size.
  s64 volume_bytes;
  if (o.sector_count < 1 ||
      __builtin_mul_overflow(o.sector_count, static_cast<s64>(ss),
                             &volume_bytes) ||
      volume_bytes <= 1048575) {
    errno = EINVAL;
    return 0;
  }

  // 10-11. Cluster size.
  if (vol->cluster_bytes == 0) {
    s64 c = ss > 4096 ? ss : 4096;
    while (volume_bytes / c >= (s64{1} << 32)) {
      c <<= 1;
      if (c >= 65536) return 0;
    }
    vol->cluster_bytes = static_cast<u32>(c);
  }
  const u32 cs = vol->cluster_bytes;
  if ((cs & (cs - 1)) != 0 || cs < static_cast<u32>(ss) ||
      cs > 128u * static_cast<u32>(ss) || cs > 65536) {
    return 0;
  }
  vol->cluster_shift = static_cast<u8>(__builtin_ctz(cs));

  // 12. Compression only with clusters of at most 4096 bytes.
  if (o.enable_compression && cs > kCompressMaxClusterBytes) {
    if (!o.force) return 0;
    o.enable_compression = 0;
  }

  // 13. Cluster count.
  vol->cluster_count = volume_bytes / cs;
  if (volume_bytes / ss != o.sector_count ||
      vol->cluster_count >= (s64{1} << 32)) {
    return 0;
  }

  // 14-15. Record and index block sizes.
  u32 rec = o.large_records ? 4096 : 1024;
  if (rec < static_cast<u32>(ss)) rec = ss;
  vol->record_bytes = rec;
  vol->record_shift = static_cast<u8>(__builtin_ctz(rec));
  u32 ib = 4096;
  if (ib < static_cast<u32>(ss)) ib = ss;
  vol->index_block_bytes = ib;
  vol->index_block_shift = static_cast<u8>(__builtin_ctz(ib));
  return 1;
}

}  // namespace oak
