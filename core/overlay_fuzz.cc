// Runs arbitrary sequences of writes and reads through the overlay and
// compares every read with a plain model of the device as written. The
// device behind it never takes a write and may hand out short reads.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/overlay.h"

namespace {

using namespace oak;

std::vector<u8>* g_disk = nullptr;
s64 g_max_per_read = 0;
bool g_written = false;

int f_open(Device* dev, int) {
  dev->state_bits |= DS_OPEN;
  return 0;
}
int f_close(Device* dev) {
  dev->state_bits &= ~static_cast<u32>(DS_OPEN);
  return 0;
}
s64 f_seek(Device*, s64 offset, int) { return offset; }
s64 f_read(Device*, void*, s64) { return -1; }
s64 f_write(Device*, const void*, s64) {
  g_written = true;
  return -1;
}
int g_pread_calls = 0;
int g_fail_every = 0;  // >0: every so many pread calls one fails
bool g_failed = false; // a failure was injected during the current step

s64 f_pread(Device*, void* buf, s64 count, s64 offset) {
  if (g_fail_every > 0 && ++g_pread_calls % g_fail_every == 0) {
    g_failed = true;
    errno = EIO;
    return -1;
  }
  const s64 size = static_cast<s64>(g_disk->size());
  if (offset >= size) return 0;
  s64 n = count < size - offset ? count : size - offset;
  if (g_max_per_read > 0 && n > g_max_per_read) n = g_max_per_read;
  std::memcpy(buf, g_disk->data() + offset, static_cast<size_t>(n));
  return n;
}
s64 f_pwrite(Device*, const void*, s64, s64) {
  g_written = true;
  return -1;
}
int f_sync(Device*) { return 0; }
int f_stat(Device*, struct stat*) { return -1; }
int f_ioctl(Device*, unsigned long, void*) { return -1; }

const DeviceOps kOps = {f_open,  f_close, f_seek, f_read,  f_write, f_pread,
                        f_pwrite, f_sync, f_stat, f_ioctl, nullptr};

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Reader {
  const u8* p;
  size_t n;
  u64 take(int bytes) {
    u64 v = 0;
    for (int i = 0; i < bytes && n; ++i, ++p, --n) v |= u64{*p} << (8 * i);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // A device of up to 6 blocks, its bytes a pattern that differs from
  // block to block. (The table's growth needs hundreds of blocks: the unit
  // tests cover it.)
  const s64 disk_bytes = static_cast<s64>(in.take(3) % (s64{6} << 17)) + 1;
  std::vector<u8> disk(static_cast<size_t>(disk_bytes));
  static u8 tile[4096];
  for (size_t i = 0; i < sizeof tile; ++i) tile[i] = static_cast<u8>(i * 7 + (i >> 8));
  for (size_t at = 0; at < disk.size(); at += sizeof tile) {
    const size_t n = std::min(sizeof tile, disk.size() - at);
    std::memcpy(disk.data() + at, tile, n);
    disk[at] = static_cast<u8>(at >> 12);
  }
  const std::vector<u8> pristine = disk;
  std::vector<u8> model = disk;
  g_disk = &disk;
  g_max_per_read = static_cast<s64>(in.take(1)) * 512;
  g_written = false;
  g_pread_calls = 0;
  const u8 fail_code = static_cast<u8>(in.take(1));
  g_fail_every = fail_code < 200 ? 0 : fail_code - 198;  // 2..57

  Device dev{};
  dev.ops = &dev_overlay_ops;
  dev.state_bits = DS_OVERLAY;
  dev.overlay = overlay_new(&kOps);
  if (!dev.overlay) return 0;
  require(dev_overlay_op_open(&dev, O_RDWR) == 0);

  std::vector<u8> buf;
  while (in.n >= 6) {
    const u8 op = static_cast<u8>(in.take(1));
    // Offsets over the device's blocks, some sharing a bucket, some past
    // the device's end.
    u64 block = in.take(1) % 8;
    if (op & 0x10) block *= 77;
    const s64 offset = static_cast<s64>(block) * 131072 +
                       static_cast<s64>(in.take(2) % 131072);
    const s64 count = static_cast<s64>(in.take(1)) * ((op & 0x20) ? 1024 : 1);
    buf.resize(static_cast<size_t>(count));
    g_failed = false;
    if (op & 1) {
      for (s64 i = 0; i < count; ++i) buf[static_cast<size_t>(i)] = static_cast<u8>(op + i);
      errno = 0;
      const s64 r = dev_overlay_op_pwrite(&dev, buf.data(), count, offset);
      if (r < 0) {
        // A failed write changes nothing: the model stays as it is.
        require(errno == EIO && (g_failed || offset > disk_bytes));
        continue;
      }
      require(r == count);
      for (s64 i = 0; i < count && offset + i < disk_bytes; ++i)
        model[static_cast<size_t>(offset + i)] = buf[static_cast<size_t>(i)];
    } else {
      errno = 0;
      const s64 r = dev_overlay_op_pread(&dev, buf.data(), count, offset);
      if (r < 0) {
        // Unwritten device data runs out before the count: EIO.
        require(errno == EIO && (g_failed || offset + count > disk_bytes));
        continue;
      }
      require(r <= count);
      if (r < count) require(offset + r >= disk_bytes);
      require(r == 0 || std::memcmp(buf.data(), model.data() + offset,
                                    static_cast<size_t>(r)) == 0);
    }
  }
  // Every block is where its bucket says, and none hides behind an empty
  // head.
  Overlay* ov = dev.overlay;
  u32 counted = 0;
  for (u32 i = 0; i < ov->bucket_count; ++i) {
    if (!ov->buckets[i].in_use) {
      require(ov->buckets[i].next == nullptr);
      continue;
    }
    for (const OverlayBlock* b = &ov->buckets[i]; b; b = b->next) {
      require(b->in_use && (b->start / ov->block_bytes) % ov->bucket_count == i);
      ++counted;
    }
  }
  require(counted == ov->block_count);
  require(!g_written && disk == pristine);
  require(dev_overlay_op_close(&dev) == 0);
  overlay_free(dev.overlay);
  return 0;
}
