#include "core/device.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fixup.h"
#include "core/overlay.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// What the Unix operations keep in Device.private_ while the device is open.
struct UnixHolder {
  int fd;
};


int fail(int err) {
  errno = err;
  return -1;
}

bool is_power_of_two(s64 v) { return v > 0 && (v & (v - 1)) == 0; }

// The descriptor of an open Unix device, or -1 with errno set.
int unix_fd(const Device* dev) {
  if (!dev) return fail(EINVAL);
  const auto* holder = static_cast<const UnixHolder*>(dev->private_);
  if (!(dev->state_bits & DS_OPEN) || !holder) return fail(EBADF);
  return holder->fd;
}

// Locks or unlocks the whole file (offset 0, length 0) without waiting.
int lock_whole_file(int fd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_SETLK, &fl);
}

// Byte position and length of a cluster range, refused when the range does
// not lie inside the volume. The check is written so that it cannot wrap.
int cluster_range(const Volume* vol, s64 lcn, s64 count, s64* pos,
                  s64* bytes) {
  if (!vol || lcn < 0 || count < 0) return fail(EINVAL);
  if (lcn > vol->cluster_count || count > vol->cluster_count - lcn)
    return fail(ESPIPE);
  // The cluster count came from the boot sector; a geometry whose byte
  // range does not fit in 64 bits is damaged.
  if (vol->cluster_shift > 62) return fail(EIO);
  const s64 unit = s64{1} << vol->cluster_shift;
  if (__builtin_mul_overflow(lcn, unit, pos) ||
      __builtin_mul_overflow(count, unit, bytes))
    return fail(EIO);
  s64 end;
  if (__builtin_add_overflow(*pos, *bytes, &end)) return fail(EIO);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device object

Device* dev_new(const char* name, u32 state_bits, const DeviceOps* ops,
                void* private_data) {
  if (!name || !ops) {
    errno = EINVAL;
    return nullptr;
  }
  auto* dev = static_cast<Device*>(std::calloc(1, sizeof(Device)));
  if (!dev) return nullptr;
  dev->path = strdup(name);
  if (!dev->path) {
    ErrnoKeeper keep;
    std::free(dev);
    return nullptr;
  }
  dev->ops = ops;
  dev->state_bits = state_bits;
  dev->private_ = private_data;
  dev->heads = -1;
  dev->sectors_per_track = -1;
  dev->overlay = nullptr;
  if (state_bits & DS_OVERLAY) {
    dev->overlay = overlay_new(ops);
    if (!dev->overlay) {
      ErrnoKeeper keep;
      std::free(dev->path);
      std::free(dev);
      return nullptr;
    }
    dev->ops = &dev_overlay_ops;
  }
  return dev;
}

int dev_delete(Device* dev) {
  if (!dev) return fail(EINVAL);
  if (dev->state_bits & DS_OPEN) return fail(EBUSY);
  overlay_free(dev->overlay);
  std::free(dev->path);
  std::free(dev);
  return 0;
}

int dev_sync_if_dirty(Device* dev) {
  if (!dev) return fail(EINVAL);
  if (!(dev->state_bits & DS_DIRTY)) return 0;
  return dev->ops->sync(dev);
}

int dev_overlay_is_used(Device* dev) {
  if (!dev || !dev->overlay) return 0;
  return dev->overlay->block_count > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Byte and block I/O

s64 dev_read_at(Device* dev, s64 pos, s64 count, void* buf) {
  if (!dev || !buf || count < 0 || pos < 0) return fail(EINVAL);
  if (count == 0) return 0;
  s64 end;
  if (__builtin_add_overflow(pos, count, &end)) return fail(EINVAL);
  u8* out = static_cast<u8*>(buf);
  s64 total = 0;
  while (count > 0) {
    s64 n = dev->ops->pread(dev, out + total, count, pos + total);
    if (n == 0) break;
    if (n < 0 || n > count) {
      // An operation that claims more than it was asked for is broken; it
      // must not make us trust bytes beyond the buffer.
      if (n > count) errno = EIO;
      return total > 0 ? total : -1;
    }
    total += n;
    count -= n;
  }
  return total;
}

s64 dev_write_at(Device* dev, s64 pos, s64 count, const void* buf) {
  if (!dev || !buf || count < 0 || pos < 0) return fail(EINVAL);
  if (count == 0) return 0;
  if (dev->state_bits & DS_READ_ONLY) return fail(EROFS);
  s64 end;
  if (__builtin_add_overflow(pos, count, &end)) return fail(EINVAL);
  if (dev_before_change(dev) != 0) return -1;
  dev->state_bits |= DS_DIRTY;
  dev_note_write(dev);
  const u8* in = static_cast<const u8*>(buf);
  s64 total = 0;
  while (count > 0) {
    s64 n = dev->ops->pwrite(dev, in + total, count, pos + total);
    if (n == 0) break;
    if (n < 0 || n > count) {
      if (n > count) errno = EIO;
      if (total == 0) return -1;
      break;
    }
    total += n;
    count -= n;
  }
  if ((dev->state_bits & DS_SYNC_WRITES) && total > 0 &&
      dev->ops->sync(dev) != 0)
    return total - 1;  // a short count tells the caller the write is unsafe
  return total;
}

s64 dev_read_protected(Device* dev, s64 pos, s64 block_count, u32 block_size,
                       void* buf) {
  if (!dev || !is_power_of_two(block_size) ||
      block_size % kFixupStrideBytes != 0 || block_count < 0)
    return fail(EINVAL);
  s64 bytes;
  if (__builtin_mul_overflow(block_count, s64{block_size}, &bytes))
    return fail(EINVAL);
  s64 got = dev_read_at(dev, pos, bytes, buf);
  if (got < 0) return -1;
  const s64 blocks = got / block_size;
  u8* p = static_cast<u8*>(buf);
  ErrnoKeeper keep;  // a damaged block is reported by its "BAAD" magic
  for (s64 i = 0; i < blocks; i++)
    util_fixup_remove(p + i * block_size, block_size);
  return blocks;
}

s64 dev_write_protected(Device* dev, s64 pos, s64 block_count, u32 block_size,
                        void* buf) {
  if (!dev || block_count < 0 || block_size == 0 ||
      block_size % kFixupStrideBytes != 0 || !buf)
    return fail(EINVAL);
  if (block_count == 0) return 0;
  s64 bytes;
  if (__builtin_mul_overflow(block_count, s64{block_size}, &bytes))
    return fail(EINVAL);
  u8* p = static_cast<u8*>(buf);
  s64 applied = 0;
  for (; applied < block_count; applied++) {
    if (util_fixup_apply(p + applied * block_size, block_size) != 0) {
      if (applied == 0) return -1;
      break;  // write only the blocks before the refused one
    }
  }
  s64 written = dev_write_at(dev, pos, applied * block_size, buf);
  {
    ErrnoKeeper keep;
    for (s64 i = 0; i < applied; i++) util_fixup_undo_apply(p + i * block_size);
  }
  if (written < 0) return -1;
  return written / block_size;
}

s64 dev_read_clusters(const Volume* vol, s64 lcn, s64 count, void* buf) {
  s64 pos, bytes;
  if (cluster_range(vol, lcn, count, &pos, &bytes) != 0) return -1;
  s64 got = dev_read_at(vol->device, pos, bytes, buf);
  if (got < 0) return -1;
  return got >> vol->cluster_shift;
}

s64 dev_write_clusters(const Volume* vol, s64 lcn, s64 count,
                       const void* buf) {
  s64 pos, bytes;
  if (cluster_range(vol, lcn, count, &pos, &bytes) != 0) return -1;
  if (vol->state_bits & VS_READ_ONLY) return count;
  s64 put = dev_write_at(vol->device, pos, bytes, buf);
  if (put < 0) return -1;
  return put >> vol->cluster_shift;
}

// ---------------------------------------------------------------------------
// Size, geometry and discard

int dev_offset_readable(Device* dev, s64 offset) {
  if (!dev) return fail(EINVAL);
  if (dev->ops->seek(dev, offset, SEEK_SET) < 0) return -1;
  char byte;
  s64 n = dev->ops->read(dev, &byte, 1);
  if (n == 1) return 0;
  // The end of the device, or an answer of more bytes than asked.
  if (n >= 0) errno = EIO;
  return -1;
}

s64 dev_size_in_blocks(Device* dev, int block_size) {
  if (!dev || !is_power_of_two(block_size)) return fail(EINVAL);

  u64 bytes = 0;
  if (dev->ops->ioctl(dev, BLKGETSIZE64, &bytes) >= 0) {
    if (bytes > static_cast<u64>(INT64_MAX)) return fail(EOVERFLOW);
    return static_cast<s64>(bytes) / block_size;
  }
  unsigned long sectors = 0;
  if (dev->ops->ioctl(dev, BLKGETSIZE, &sectors) >= 0) {
    s64 total;
    if (sectors > static_cast<u64>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<s64>(sectors), s64{512}, &total))
      return fail(EOVERFLOW);
    return total / block_size;
  }
  struct floppy_struct floppy;
  std::memset(&floppy, 0, sizeof(floppy));
  if (dev->ops->ioctl(dev, FDGETPRM, &floppy) >= 0)
    return static_cast<s64>(floppy.size) * 512 / block_size;

  // No size request answered: find the last readable byte. Offset 0 is
  // never tested, so an empty or unreadable device measures one byte.
  s64 low = 0;
  s64 high = 1024;
  while (dev_offset_readable(dev, high) == 0) {
    low = high;
    if (high > INT64_MAX / 2) {
      // A device readable at every offset we can name has no size we can
      // give; doubling again would overflow.
      dev->ops->seek(dev, 0, SEEK_SET);
      return fail(EOVERFLOW);
    }
    high *= 2;
  }
  while (low < high - 1) {
    s64 mid = low + (high - low) / 2;
    if (dev_offset_readable(dev, mid) == 0)
      low = mid;
    else
      high = mid;
  }
  dev->ops->seek(dev, 0, SEEK_SET);
  return (low + 1) / block_size;
}

int dev_load_geometry(Device* dev) {
  if (!dev) return fail(EINVAL);
  struct hd_geometry geo;
  std::memset(&geo, 0, sizeof(geo));
  if (dev->ops->ioctl(dev, HDIO_GETGEO, &geo) < 0) return -1;
  dev->heads = geo.heads;
  dev->sectors_per_track = geo.sectors;
  return 0;
}

s64 dev_partition_start(Device* dev) {
  if (!dev) return fail(EINVAL);
  struct hd_geometry geo;
  std::memset(&geo, 0, sizeof(geo));
  if (dev->ops->ioctl(dev, HDIO_GETGEO, &geo) < 0) return -1;
  // The whole start is returned, not only its low 32 bits: the caller
  // decides what to do with a start it cannot record.
  if (geo.start > static_cast<unsigned long>(INT64_MAX)) return fail(EOVERFLOW);
  return static_cast<s64>(geo.start);
}

int dev_heads(Device* dev) {
  if (!dev) return fail(EINVAL);
  if (dev->heads == -1) dev_load_geometry(dev);
  if (dev->heads == -1) return fail(EINVAL);
  return dev->heads;
}

int dev_sectors_per_track(Device* dev) {
  if (!dev) return fail(EINVAL);
  if (dev->sectors_per_track == -1) dev_load_geometry(dev);
  if (dev->sectors_per_track == -1) return fail(EINVAL);
  return dev->sectors_per_track;
}

int dev_sector_size(Device* dev) {
  if (!dev) return fail(EINVAL);
  int size = 0;
  if (dev->ops->ioctl(dev, BLKSSZGET, &size) < 0) return -1;
  return size;
}

int dev_set_block_size(Device* dev, int block_size) {
  if (!dev) return fail(EINVAL);
  int size = block_size;
  if (dev->ops->ioctl(dev, BLKBSZSET, &size) < 0 &&
      (dev->state_bits & DS_BLOCKDEV))
    return -1;
  return 0;
}

int dev_discard(Device* dev, s64 offset, s64 length, int secure) {
  if (!dev) return fail(EINVAL);
  if (!dev->ops->discard) return fail(EOPNOTSUPP);
  int r = dev->ops->discard(dev, offset, length, secure);
  if (r != 0 && secure) r = dev->ops->discard(dev, offset, length, 0);
  return r;
}

// ---------------------------------------------------------------------------
// Unix operations

int dev_unix_open(Device* dev, int flags) {
  if (!dev) return fail(EINVAL);
  if (dev->state_bits & DS_OPEN) return fail(EBUSY);
  const u32 entry_state = dev->state_bits;

  struct stat st;
  if (stat(dev->path, &st) != 0) return -1;
  if (S_ISBLK(st.st_mode)) dev->state_bits |= DS_BLOCKDEV;

  auto* holder = static_cast<UnixHolder*>(std::calloc(1, sizeof(UnixHolder)));
  if (!holder) {
    dev->state_bits = entry_state;
    return -1;
  }
  dev->private_ = holder;

  const bool want_rw = (flags & O_ACCMODE) == O_RDWR;
  int open_flags = flags;
  if (!(dev->state_bits & DS_BLOCKDEV) && want_rw) open_flags |= O_EXCL;
  // In overlay mode the real device is only ever read.
  if (dev->state_bits & DS_OVERLAY) open_flags &= ~(O_ACCMODE | O_EXCL);

  holder->fd = open(dev->path, open_flags);
  if (holder->fd < 0) {
    ErrnoKeeper keep;
    std::free(holder);
    dev->private_ = nullptr;
    dev->state_bits = entry_state;
    return -1;
  }
  // Linux lets a write-protected block device be opened for writing and
  // refuses each write later; refuse the open instead, as the device is.
  int read_only = 0;
  if (want_rw && (dev->state_bits & DS_BLOCKDEV) &&
      !(dev->state_bits & DS_OVERLAY) &&
      ioctl(holder->fd, BLKROGET, &read_only) == 0 && read_only) {
    close(holder->fd);
    std::free(holder);
    dev->private_ = nullptr;
    dev->state_bits = entry_state;
    return fail(EROFS);
  }
  if (!want_rw) dev->state_bits |= DS_READ_ONLY;

  const bool writer = !(dev->state_bits & (DS_READ_ONLY | DS_OVERLAY));
  if (lock_whole_file(holder->fd, writer ? F_WRLCK : F_RDLCK) != 0) {
    ErrnoKeeper keep;
    close(holder->fd);
    std::free(holder);
    dev->private_ = nullptr;
    dev->state_bits = entry_state;
    return -1;
  }
  dev->state_bits |= DS_OPEN;
  return 0;
}

int dev_unix_close(Device* dev) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  if (dev->state_bits & DS_DIRTY) {
    if (fsync(fd) != 0) return -1;  // still open: the caller may retry
    dev->state_bits &= ~DS_DIRTY;
  }
  {
    ErrnoKeeper keep;
    lock_whole_file(fd, F_UNLCK);
  }
  // Linux releases the descriptor even when close fails, so the device is
  // closed either way; keeping it "open" would invite a second close of a
  // number that may by then belong to someone else.
  int r = close(fd);
  ErrnoKeeper keep;
  dev->state_bits &= ~DS_OPEN;
  std::free(dev->private_);
  dev->private_ = nullptr;
  return r == 0 ? 0 : -1;
}

s64 dev_unix_seek(Device* dev, s64 offset, int whence) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  return lseek(fd, offset, whence);
}

s64 dev_unix_read(Device* dev, void* buf, s64 count) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  if (count < 0) return fail(EINVAL);
  return read(fd, buf, static_cast<size_t>(count));
}

s64 dev_unix_write(Device* dev, const void* buf, s64 count) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  if (count < 0) return fail(EINVAL);
  if (dev->state_bits & DS_READ_ONLY) return fail(EROFS);
  dev->state_bits |= DS_DIRTY;
  return write(fd, buf, static_cast<size_t>(count));
}

s64 dev_unix_pread(Device* dev, void* buf, s64 count, s64 offset) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  if (count < 0) return fail(EINVAL);
  return pread(fd, buf, static_cast<size_t>(count), offset);
}

s64 dev_unix_pwrite(Device* dev, const void* buf, s64 count, s64 offset) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  if (count < 0) return fail(EINVAL);
  if (dev->state_bits & DS_READ_ONLY) return fail(EROFS);
  dev->state_bits |= DS_DIRTY;
  return pwrite(fd, buf, static_cast<size_t>(count), offset);
}

int dev_unix_sync(Device* dev) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  if (dev->state_bits & DS_READ_ONLY) return 0;
  int r = fsync(fd);
  if (r == 0) dev->state_bits &= ~DS_DIRTY;
  return r;
}

int dev_unix_stat(Device* dev, struct stat* out) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  return fstat(fd, out);
}

int dev_unix_ioctl(Device* dev, unsigned long request, void* arg) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  return ioctl(fd, request, arg);
}

int dev_unix_discard(Device* dev, s64 offset, s64 length, int secure) {
  int fd = unix_fd(dev);
  if (fd < 0) return -1;
  // The requests go through the table in force, which for a Unix device is
  // this one's ioctl.
  int sector = 0;
  errno = 0;
  if (dev->ops->ioctl(dev, BLKSSZGET, &sector) < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  if (sector <= 0 || sector % 512 != 0) return fail(EIO);
  if (offset < 0 || length < 0 || offset % sector != 0 ||
      length % sector != 0)
    return fail(EINVAL);
  u64 range[2] = {static_cast<u64>(offset), static_cast<u64>(length)};
  errno = 0;
  if (dev->ops->ioctl(dev, secure ? BLKSECDISCARD : BLKDISCARD, range) < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return 0;
}

int dev_unix_fd(const Device* dev) { return unix_fd(dev); }

const DeviceOps dev_unix_ops = {
    .open = dev_unix_open,
    .close = dev_unix_close,
    .seek = dev_unix_seek,
    .read = dev_unix_read,
    .write = dev_unix_write,
    .pread = dev_unix_pread,
    .pwrite = dev_unix_pwrite,
    .sync = dev_unix_sync,
    .stat = dev_unix_stat,
    .ioctl = dev_unix_ioctl,
    .discard = dev_unix_discard,
};

// ---------------------------------------------------------------------------
// Paths

char* dev_path_mapper_name_at(const char* sys_root, const char* component,
                              char* out) {
  if (!sys_root || !component || !out) {
    errno = EINVAL;
    return nullptr;
  }
  char name_path[280];
  int n = std::snprintf(name_path, sizeof(name_path), "%s/sys/block/%s/dm/name",
                        sys_root, component);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name_path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  FILE* f = std::fopen(name_path, "r");
  if (!f) return nullptr;
  char line[272];
  char* got = std::fgets(line, sizeof(line), f);
  {
    ErrnoKeeper keep;
    std::fclose(f);
  }
  if (!got) {
    errno = ENOENT;
    return nullptr;
  }
  size_t len = std::strlen(line);
  if (len <= 1) {
    errno = ENOENT;
    return nullptr;
  }
  // The name file ends its one line with a newline; a line without one did
  // not fit the buffer, and a cut name would name another device.
  if (line[len - 1] != '\n') {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  line[len - 1] = '\0';
  char mapper[280];
  n = std::snprintf(mapper, sizeof(mapper), "/dev/mapper/%s", line);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(mapper)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(out, mapper, static_cast<size_t>(n) + 1);
  return out;
}

char* dev_path_mapper_name(const char* component, char* out) {
  return dev_path_mapper_name_at("", component, out);
}

char* dev_path_canonical_at(const char* sys_root, const char* path,
                            char* out) {
  if (!sys_root || !path || !out) {
    errno = EINVAL;
    return nullptr;
  }
  if (!realpath(path, out)) return nullptr;
  const char* last = std::strrchr(out, '/');
  if (last && std::strncmp(last, "/dm-", 4) == 0 &&
      std::isdigit(static_cast<unsigned char>(last[4]))) {
    char mapped[PATH_MAX + 1];
    ErrnoKeeper keep;  // an unmapped node keeps its resolved name
    if (dev_path_mapper_name_at(sys_root, last + 1, mapped))
      std::strcpy(out, mapped);
  }
  return out;
}

char* dev_path_canonical(const char* path, char* out) {
  return dev_path_canonical_at("", path, out);
}

}  // namespace oak
