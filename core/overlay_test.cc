#include "core/overlay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "testing/fault_device.h"
#include "testing/temp_file.h"

namespace oak {
namespace {

// The real device behind the overlay, as a table of operations over a
// virtual disk whose byte at offset o is pattern(o): any size costs no
// memory. Its write slots count calls, which must stay at zero.
struct PatternDisk {
  s64 size = 0;
  s64 max_per_read = 0;   // >0: pread returns at most this many bytes
  int fail_pread_at = 0;  // >0: that pread call (1-based) fails with EIO
  int pread_calls = 0;
  int write_calls = 0;
  int open_flags = -1;
  int stat_calls = 0;
  int ioctl_calls = 0;
  s64 position = 0;
  bool fail_seek = false;
};
PatternDisk g_disk;

u8 pattern(s64 o) { return static_cast<u8>((o * 131) ^ (o >> 9) ^ (o >> 17)); }

int disk_open(Device* dev, int flags) {
  g_disk.open_flags = flags;
  dev->state_bits |= DS_OPEN;
  if ((flags & O_ACCMODE) != O_RDWR) dev->state_bits |= DS_READ_ONLY;
  return 0;
}
int disk_close(Device* dev) {
  dev->state_bits &= ~static_cast<u32>(DS_OPEN);
  return 0;
}
s64 disk_seek(Device*, s64 offset, int whence) {
  if (g_disk.fail_seek || whence != SEEK_SET || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  g_disk.position = offset;
  return offset;
}
s64 disk_read(Device*, void*, s64) {
  ++g_disk.write_calls;  // the overlay never reads by position either
  errno = EIO;
  return -1;
}
s64 disk_write(Device*, const void*, s64) {
  ++g_disk.write_calls;
  errno = EROFS;
  return -1;
}
s64 disk_pread(Device*, void* buf, s64 count, s64 offset) {
  ++g_disk.pread_calls;
  if (g_disk.fail_pread_at && g_disk.pread_calls == g_disk.fail_pread_at) {
    errno = EIO;
    return -1;
  }
  if (offset >= g_disk.size) return 0;
  s64 n = std::min(count, g_disk.size - offset);
  if (g_disk.max_per_read > 0) n = std::min(n, g_disk.max_per_read);
  for (s64 i = 0; i < n; ++i) static_cast<u8*>(buf)[i] = pattern(offset + i);
  return n;
}
s64 disk_pwrite(Device*, const void*, s64, s64) {
  ++g_disk.write_calls;
  errno = EROFS;
  return -1;
}
int disk_sync(Device*) { return 0; }
int disk_stat(Device*, struct stat* st) {
  ++g_disk.stat_calls;
  std::memset(st, 0, sizeof *st);
  st->st_size = g_disk.size;
  return 0;
}
int disk_ioctl(Device*, unsigned long request, void*) {
  ++g_disk.ioctl_calls;
  return request == 0x1234 ? 77 : -1;
}

const DeviceOps kDiskOps = {disk_open,  disk_close,  disk_seek, disk_read,
                            disk_write, disk_pread,  disk_pwrite, disk_sync,
                            disk_stat,  disk_ioctl,  nullptr};

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(200000); }
  void TearDown() override {
    overlay_free(dev_.overlay);
    EXPECT_EQ(g_disk.write_calls, 0) << "the real device was written";
  }

  void reset(s64 size) {
    if (dev_.overlay) overlay_free(dev_.overlay);
    g_disk = PatternDisk{};
    g_disk.size = size;
    written_.clear();
    dev_ = Device{};
    dev_.ops = &dev_overlay_ops;
    dev_.state_bits = DS_OVERLAY;
    dev_.overlay = overlay_new(&kDiskOps);
    ASSERT_NE(dev_.overlay, nullptr);
    ASSERT_EQ(dev_overlay_op_open(&dev_, O_RDWR), 0);
  }

  // What the device would hold after the writes made so far.
  std::vector<u8> expected(s64 offset, s64 count) const {
    std::vector<u8> v(static_cast<size_t>(count));
    for (s64 i = 0; i < count; ++i) {
      auto it = written_.find(offset + i);
      v[static_cast<size_t>(i)] =
          it != written_.end() ? it->second : pattern(offset + i);
    }
    return v;
  }

  s64 write(s64 offset, const std::vector<u8>& data) {
    s64 r = dev_overlay_op_pwrite(&dev_, data.data(),
                                  static_cast<s64>(data.size()), offset);
    if (r >= 0) {
      for (size_t i = 0; i < data.size(); ++i)
        if (offset + static_cast<s64>(i) < g_disk.size)
          written_[offset + static_cast<s64>(i)] = data[i];
    }
    return r;
  }

  std::vector<u8> read(s64 offset, s64 count, s64* got = nullptr) {
    std::vector<u8> v(static_cast<size_t>(count));
    s64 r = dev_overlay_op_pread(&dev_, v.data(), count, offset);
    if (got) *got = r;
    else EXPECT_EQ(r, count) << "read at " << offset;
    if (r >= 0) v.resize(static_cast<size_t>(r));
    return v;
  }

  static std::vector<u8> bytes(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
    return v;
  }

  Device dev_{};
  std::map<s64, u8> written_;
};

TEST_F(OverlayTest, OpensTheRealDeviceWithoutWriteAccess) {
  EXPECT_EQ(g_disk.open_flags & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(dev_.state_bits & DS_OPEN);
  EXPECT_FALSE(dev_.state_bits & DS_READ_ONLY);
  EXPECT_EQ(dev_overlay_op_open(&dev_, O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);

  // Other flags pass through; only the access mode is cleared.
  ASSERT_EQ(dev_overlay_op_close(&dev_), 0);
  ASSERT_EQ(dev_overlay_op_open(&dev_, O_RDWR | O_SYNC), 0);
  EXPECT_EQ(g_disk.open_flags, O_SYNC);
}

TEST_F(OverlayTest, EveryOperationNeedsAnOpenDevice) {
  ASSERT_EQ(dev_overlay_op_close(&dev_), 0);
  EXPECT_FALSE(dev_.state_bits & DS_OPEN);
  u8 buf[4] = {};
  struct stat st;
  struct Call {
    const char* what;
    std::function<s64()> run;
  };
  const Call calls[] = {
      {"close", [&] { return s64{dev_overlay_op_close(&dev_)}; }},
      {"seek", [&] { return s64{dev_overlay_op_seek(&dev_, 0, SEEK_SET)}; }},
      {"read", [&] { return s64{dev_overlay_op_read(&dev_, buf, 4)}; }},
      {"write", [&] { return s64{dev_overlay_op_write(&dev_, buf, 4)}; }},
      {"pread", [&] { return s64{dev_overlay_op_pread(&dev_, buf, 4, 0)}; }},
      {"pwrite", [&] { return s64{dev_overlay_op_pwrite(&dev_, buf, 4, 0)}; }},
      {"sync", [&] { return s64{dev_overlay_op_sync(&dev_)}; }},
      {"stat", [&] { return s64{dev_overlay_op_stat(&dev_, &st)}; }},
      {"ioctl", [&] { return s64{dev_overlay_op_ioctl(&dev_, 0x1234, nullptr)}; }},
      {"discard", [&] { return s64{dev_overlay_op_discard(&dev_, 0, 512, 0)}; }},
  };
  for (const Call& c : calls) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(errno, EBADF) << c.what;
  }
  EXPECT_EQ(dev_.overlay->block_count, 0u);
  // Reopen for TearDown's sake.
  ASSERT_EQ(dev_overlay_op_open(&dev_, O_RDWR), 0);
}

TEST_F(OverlayTest, WriteAcrossABlockBoundaryMakesTwoBlocks) {
  const auto data = bytes(10, 0xA0);
  EXPECT_EQ(write(131070, data), 10);
  EXPECT_EQ(dev_.overlay->block_count, 2u);
  const OverlayBlock* first = dev_overlay_find(dev_.overlay, 0);
  const OverlayBlock* second = dev_overlay_find(dev_.overlay, 131072);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->start, 0u);
  EXPECT_EQ(second->start, 131072u);
  EXPECT_EQ(first->valid_bytes, 131072u);
  EXPECT_EQ(second->valid_bytes, 200000u - 131072u);
  // Two bytes changed in the first block, eight in the second.
  EXPECT_EQ(std::memcmp(first->data + 131070, data.data(), 2), 0);
  EXPECT_EQ(std::memcmp(second->data, data.data() + 2, 8), 0);
  EXPECT_EQ(first->data[131069], pattern(131069));
  EXPECT_EQ(second->data[8], pattern(131072 + 8));
  EXPECT_EQ(read(131070, 10), data);
  EXPECT_EQ(read(131000, 200), expected(131000, 200));
}

TEST_F(OverlayTest, ReadsMixWrittenAndDeviceData) {
  write(300, bytes(100, 1));  // block 0 only
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  // From inside block 0 into unwritten block 1 and on to the device's end.
  EXPECT_EQ(read(0, 200000), expected(0, 200000));
  EXPECT_EQ(read(131000, 1000), expected(131000, 1000));
  // Reading never creates blocks.
  EXPECT_EQ(dev_.overlay->block_count, 1u);
}

TEST_F(OverlayTest, EndOfDevice) {
  // 50 of the 100 bytes lie on the device: they are kept, the rest dropped,
  // and the write reports the whole count.
  EXPECT_EQ(write(199950, bytes(100, 9)), 100);
  s64 got = 0;
  auto tail = read(199990, 20, &got);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(tail, expected(199990, 10));
  EXPECT_EQ(read(199950, 50), bytes(50, 9));

  // A write that starts exactly where the device's data ends is dropped.
  reset(262144);
  EXPECT_EQ(write(262144, bytes(10, 1)), 10);
  // Unwritten device data read past the end of the device is a short
  // transfer: EIO.
  reset(200000);
  u8 buf[64];
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pread(&dev_, buf, 64, 199990), -1);
  EXPECT_EQ(errno, EIO);
  // Writing beyond the device's data inside a loaded block is EIO.
  EXPECT_EQ(write(150000, bytes(4, 1)), 4);
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, buf, 4, 250000), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(OverlayTest, ArgumentChecks) {
  u8 buf[8] = {};
  struct Case {
    s64 count, offset;
    bool write;
  } cases[] = {
      {8, -1, false}, {-1, 0, false}, {8, -1, true},
      {-1, 0, true},  {s64{0x100000000}, 0, true},
      {8, INT64_MAX - 3, false}, {8, INT64_MAX - 3, true},
  };
  for (const auto& c : cases) {
    errno = 0;
    s64 r = c.write ? dev_overlay_op_pwrite(&dev_, buf, c.count, c.offset)
                    : dev_overlay_op_pread(&dev_, buf, c.count, c.offset);
    EXPECT_EQ(r, -1) << c.count << " at " << c.offset;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(dev_.overlay->block_count, 0u);
  EXPECT_EQ(dev_overlay_op_pread(&dev_, buf, 0, 0), 0);
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, buf, 0, 0), 0);
  EXPECT_EQ(dev_.overlay->block_count, 0u);
}

TEST_F(OverlayTest, OnlyWritesCreateBlocks) {
  read(0, 200000);
  read(5, 7);
  EXPECT_EQ(dev_.overlay->block_count, 0u);
  EXPECT_EQ(dev_overlay_op_sync(&dev_), 0);
  EXPECT_EQ(dev_.overlay->block_count, 0u);
  write(7, bytes(1, 0));
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  // Rewrites reuse their block.
  write(8, bytes(100, 3));
  write(0, bytes(131072, 5));
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  EXPECT_EQ(read(0, 200000), expected(0, 200000));
}

TEST_F(OverlayTest, ShortDeviceReadsStillFillTheBlock) {
  // A device that hands out at most 4096 bytes per call: the block is
  // loaded by a loop, so writes anywhere in it are kept.
  g_disk.max_per_read = 4096;
  EXPECT_EQ(write(100000, bytes(16, 4)), 16);
  const OverlayBlock* b = dev_overlay_find(dev_.overlay, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->valid_bytes, 131072u);
  EXPECT_EQ(read(0, 200000), expected(0, 200000));
}

TEST_F(OverlayTest, FailedBlockLoadLeavesOverlayAsItWas) {
  write(10, bytes(10, 1));
  ASSERT_EQ(dev_.overlay->block_count, 1u);
  g_disk.fail_pread_at = g_disk.pread_calls + 1;
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, bytes(10, 2).data(), 10, 140000),
            -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  EXPECT_EQ(dev_overlay_find(dev_.overlay, 140000), nullptr);
  g_disk.fail_pread_at = 0;
  EXPECT_EQ(read(0, 200000), expected(0, 200000));
}

TEST_F(OverlayTest, FailedWriteChangesNothing) {
  // The write spans an existing block, a new one and one whose load fails:
  // no byte changes and the new block is taken away again.
  reset(1 << 20);
  write(0, bytes(8, 1));
  ASSERT_EQ(dev_.overlay->block_count, 1u);
  const int calls = g_disk.pread_calls;
  g_disk.fail_pread_at = calls + 2;  // the second block loaded
  errno = 0;
  const auto data = bytes(3 * 131072, 9);
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, data.data(),
                                  static_cast<s64>(data.size()), 100),
            -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  EXPECT_EQ(dev_overlay_find(dev_.overlay, 131072), nullptr);
  g_disk.fail_pread_at = 0;
  EXPECT_EQ(read(0, 1 << 20), expected(0, 1 << 20));

  // On an overlay without blocks, a failed write leaves none: it is not a
  // captured write.
  reset(1 << 20);
  g_disk.fail_pread_at = g_disk.pread_calls + 3;
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, data.data(),
                                  static_cast<s64>(data.size()), 5000),
            -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_.overlay->block_count, 0u);
  for (u32 i = 0; i < dev_.overlay->bucket_count; ++i) {
    EXPECT_FALSE(dev_.overlay->buckets[i].in_use) << i;
    EXPECT_EQ(dev_.overlay->buckets[i].next, nullptr) << i;
  }
  // A long write fails at its last block: blocks 0 and 77 share a bucket
  // (head and chain), and both go again.
  reset(s64{100} * 131072);
  write(5 * 131072, bytes(4, 4));  // one block that was there before
  g_disk.fail_pread_at = g_disk.pread_calls + 79;  // block 79: the last
  std::vector<u8> big(80 * 131072, 0xEE);
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, big.data(),
                                  static_cast<s64>(big.size()), 0),
            -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  for (u32 i = 0; i < dev_.overlay->bucket_count; ++i) {
    const OverlayBlock& head = dev_.overlay->buckets[i];
    EXPECT_EQ(head.in_use, i == 5 ? 1u : 0u) << i;
    EXPECT_EQ(head.next, nullptr) << i;
  }
  g_disk.fail_pread_at = 0;
  EXPECT_EQ(read(0, 100 * 131072), expected(0, 100 * 131072));

  // A write starting past the device's data inside a loaded block fails
  // without touching the blocks it would have spanned.
  reset(200000);
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pwrite(&dev_, data.data(), 10, 250000), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_.overlay->block_count, 0u);
}

TEST_F(OverlayTest, NoBlockBeyondTheDevicesData) {
  // The device ends inside the second block: a write running on past it
  // keeps what lies on the device and makes no third block.
  const auto data = bytes(70000, 2);
  EXPECT_EQ(write(199950, data), 70000);
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  EXPECT_EQ(dev_overlay_find(dev_.overlay, 262144), nullptr);
  EXPECT_EQ(read(199950, 50), std::vector<u8>(data.begin(), data.begin() + 50));
}

TEST_F(OverlayTest, WriteThatCapturesNothingLeavesNoBlock) {
  // The device ends on a block boundary: a write running past it fills the
  // last block and makes none past the end.
  reset(262144);
  EXPECT_EQ(write(262140, bytes(10, 4)), 10);
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  EXPECT_EQ(dev_overlay_find(dev_.overlay, 262144), nullptr);
  EXPECT_EQ(read(262140, 4), bytes(4, 4));

  // Writes that store no byte (at the device's end, on a boundary or
  // inside a block) are dropped whole and count as nothing captured.
  struct Case {
    s64 size;
    s64 offset;
    s64 count;
  };
  const Case cases[] = {
      {262144, 262144, 10},
      {262144, 262144, 300000},
      {200000, 200000, 10},
      {200000, 200000, 131072},
  };
  for (const Case& c : cases) {
    reset(c.size);
    const auto data = bytes(static_cast<size_t>(c.count), 6);
    errno = 0;
    EXPECT_EQ(write(c.offset, data), c.count) << c.size << " " << c.offset;
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(dev_.overlay->block_count, 0u) << c.size << " " << c.offset;
    EXPECT_EQ(dev_overlay_find(dev_.overlay, static_cast<u64>(c.offset)),
              nullptr);
  }
}

TEST_F(OverlayTest, PositionedByReadWriteAndSeek) {
  EXPECT_EQ(dev_overlay_op_seek(&dev_, 1000, SEEK_SET), 1000);
  EXPECT_EQ(dev_.overlay->position, 1000);
  const auto data = bytes(24, 6);
  EXPECT_EQ(dev_overlay_op_write(&dev_, data.data(), 24), 24);
  EXPECT_EQ(dev_.overlay->position, 1024);
  EXPECT_EQ(g_disk.position, 1024);  // the real device follows
  for (size_t i = 0; i < data.size(); ++i) written_[1000 + i] = data[i];
  u8 buf[16];
  EXPECT_EQ(dev_overlay_op_read(&dev_, buf, 16), 16);
  EXPECT_EQ(dev_.overlay->position, 1040);
  EXPECT_EQ(std::vector<u8>(buf, buf + 16), expected(1024, 16));
  dev_overlay_op_seek(&dev_, 990, SEEK_SET);
  EXPECT_EQ(dev_overlay_op_read(&dev_, buf, 16), 16);
  EXPECT_EQ(std::vector<u8>(buf, buf + 16), expected(990, 16));

  // A failing seek of the real device puts the position back.
  g_disk.fail_seek = true;
  EXPECT_EQ(dev_overlay_op_read(&dev_, buf, 16), 16);
  EXPECT_EQ(dev_.overlay->position, 1006);
  EXPECT_EQ(dev_overlay_op_seek(&dev_, 5, SEEK_SET), -1);
  EXPECT_EQ(dev_.overlay->position, 1006);
}

TEST_F(OverlayTest, OtherSlots) {
  errno = 0;
  EXPECT_EQ(dev_overlay_op_discard(&dev_, 0, 4096, 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  struct stat st;
  EXPECT_EQ(dev_overlay_op_stat(&dev_, &st), 0);
  EXPECT_EQ(st.st_size, 200000);
  EXPECT_EQ(dev_overlay_op_ioctl(&dev_, 0x1234, nullptr), 77);
  EXPECT_EQ(g_disk.stat_calls, 1);
  EXPECT_EQ(g_disk.ioctl_calls, 1);
  // Closing keeps the blocks.
  write(0, bytes(4, 4));
  ASSERT_EQ(dev_overlay_op_close(&dev_), 0);
  EXPECT_EQ(dev_.overlay->block_count, 1u);
  ASSERT_EQ(dev_overlay_op_open(&dev_, O_RDWR), 0);
  EXPECT_EQ(read(0, 8), expected(0, 8));
}

// Block numbers that all share a bucket in the 77-bucket table and in the
// 141-bucket one it grows into.
s64 colliding_block(s64 k) { return k * 77 * 141; }

TEST_F(OverlayTest, FirstGrowthAtTheSpecifiedPoint) {
  reset(s64{1} << 46);
  Overlay* ov = dev_.overlay;
  for (s64 k = 0; k < 191; ++k) {
    ASSERT_EQ(write(colliding_block(k) * 131072 + k, bytes(3, static_cast<u8>(k))), 3);
  }
  EXPECT_EQ(ov->block_count, 191u);
  EXPECT_EQ(ov->bucket_count, 77u);
  // A colliding block added to 191 grows the table.
  ASSERT_EQ(write(colliding_block(191) * 131072, bytes(3, 1)), 3);
  EXPECT_EQ(ov->bucket_count, 141u);
  EXPECT_EQ(ov->block_count, 192u);
  for (s64 k = 0; k <= 191; ++k)
    EXPECT_NE(dev_overlay_find(ov, static_cast<u64>(colliding_block(k)) *
                                       131072),
              nullptr)
        << k;
}

TEST_F(OverlayTest, BlockWhoseNewBucketIsEmptyAfterGrowthIsKept) {
  // 191 blocks all in bucket 0 of both tables. The next block collides in
  // the old table (bucket 0) but has an empty head in the grown one: it
  // must go into that head, not behind it.
  reset(s64{1} << 46);
  Overlay* ov = dev_.overlay;
  for (s64 k = 0; k < 191; ++k)
    ASSERT_EQ(write(colliding_block(k) * 131072, bytes(2, 0)), 2);
  const s64 lonely = 77 * 5;  // old bucket 0, new bucket 385 mod 141 = 103
  const auto data = bytes(64, 0x5A);
  ASSERT_EQ(write(lonely * 131072 + 1000, data), 64);
  ASSERT_EQ(ov->bucket_count, 141u);
  EXPECT_TRUE(ov->buckets[lonely % 141].in_use);
  EXPECT_EQ(ov->buckets[lonely % 141].start, static_cast<u64>(lonely) * 131072);
  EXPECT_EQ(read(lonely * 131072 + 1000, 64), data);
  // Rewrites land in the same block.
  ASSERT_EQ(write(lonely * 131072 + 1010, bytes(4, 1)), 4);
  EXPECT_EQ(ov->block_count, 192u);
  EXPECT_EQ(read(lonely * 131072, 131072), expected(lonely * 131072, 131072));
}

TEST_F(OverlayTest, HundredsOfBlocksAcrossGrowthsWithRewrites) {
  // Keys chosen so that many collide, several growths happen, and every
  // block is rewritten after each growth and read back.
  reset(s64{1} << 46);
  Overlay* ov = dev_.overlay;
  std::vector<s64> blocks;
  u32 buckets_seen = ov->bucket_count;
  int growths = 0;
  for (s64 k = 0; k < 420; ++k) {
    const s64 block = (k % 3 == 0) ? colliding_block(k) : k * 77 + (k % 5);
    if (std::find(blocks.begin(), blocks.end(), block) != blocks.end())
      continue;
    blocks.push_back(block);
    ASSERT_EQ(write(block * 131072 + (k % 4096), bytes(32, static_cast<u8>(k))),
              32);
    ASSERT_EQ(ov->block_count, blocks.size());
    if (ov->bucket_count != buckets_seen) {
      ++growths;
      buckets_seen = ov->bucket_count;
      for (size_t i = 0; i < blocks.size(); ++i) {
        const s64 at = blocks[i] * 131072 + 5000;
        ASSERT_EQ(write(at, bytes(16, static_cast<u8>(i + growths))), 16);
      }
      ASSERT_EQ(ov->block_count, blocks.size()) << "a rewrite made a block";
      for (s64 b : blocks)
        ASSERT_EQ(read(b * 131072, 6000), expected(b * 131072, 6000))
            << "block " << b << " after growth to " << ov->bucket_count;
    }
  }
  EXPECT_EQ(growths, 2);
  EXPECT_EQ(ov->bucket_count, 269u);
  // Every block sits in its own bucket's chain.
  u32 counted = 0;
  for (u32 i = 0; i < ov->bucket_count; ++i) {
    const OverlayBlock* head = &ov->buckets[i];
    if (!head->in_use) {
      EXPECT_EQ(head->next, nullptr) << "chain behind an empty head " << i;
      continue;
    }
    for (const OverlayBlock* b = head; b; b = b->next) {
      EXPECT_TRUE(b->in_use);
      EXPECT_EQ((b->start / 131072) % ov->bucket_count, i);
      ++counted;
    }
  }
  EXPECT_EQ(counted, ov->block_count);
}

TEST(OverlayNewTest, EmptyOverlay) {
  errno = 0;
  EXPECT_EQ(overlay_new(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  Overlay* ov = overlay_new(&kDiskOps);
  ASSERT_NE(ov, nullptr);
  EXPECT_EQ(ov->under_ops, &kDiskOps);
  EXPECT_EQ(ov->block_bytes, 131072u);
  EXPECT_EQ(ov->block_count, 0u);
  EXPECT_EQ(ov->bucket_count, 77u);
  EXPECT_EQ(ov->position, 0);
  EXPECT_EQ(dev_overlay_grow(ov), 0);  // not full: nothing happens
  EXPECT_EQ(ov->bucket_count, 77u);
  overlay_free(ov);
  overlay_free(nullptr);
}

// --- through the whole device layer ----------------------------------------

using testing::FaultDevice;
using testing::TempFile;

std::string sha256_of(const std::string& path) {
  const char* tool = "/usr/bin/sha256sum";
  if (access(tool, X_OK) != 0) return "";
  auto r = testing::run_program({tool, path});
  if (r.status != 0) return "";
  return r.out.substr(0, 64);
}

std::vector<u8> noise(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u8> v(n);
  for (auto& b : v) b = static_cast<u8>(gen());
  return v;
}

// A 1024-byte record ready for dev_write_protected.
std::vector<u8> record(u8 fill) {
  std::vector<u8> r(1024, fill);
  le_put_u32(r.data(), 0, kMagicFile);
  le_put_u16(r.data(), kFixupUsaOffset, 0x30);
  le_put_u16(r.data(), kFixupUsaCount, 3);
  le_put_u16(r.data(), 0x30, 1);
  return r;
}

TEST(OverlayImageTest, DeviceFileNeverChanges) {
  const s64 size = 3 * 1024 * 1024 + 1000;  // ends inside a block
  TempFile img(size);
  const auto seed = noise(static_cast<size_t>(size), 1);
  img.write(0, seed.data(), size);
  const std::string sha_before = sha256_of(img.path());
  const std::string digest_before = testing::file_digest(img.path());
  std::vector<u8> model = seed;

  Device* dev = dev_new(img.path().c_str(), DS_OVERLAY, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->ops->open(dev, O_RDWR), 0);
  EXPECT_EQ(dev_overlay_is_used(dev), 0);

  // Writes of every shape: small, across block boundaries, whole blocks,
  // many blocks at once, and one that runs off the end of the device.
  struct Span {
    s64 offset, count;
  } spans[] = {{0, 512},           {131070, 10},      {262144, 131072},
               {500000, 1200000},  {size - 50, 100},  {3 * 131072 - 1, 2},
               {1 << 20, 4096},    {77, 1}};
  u32 n = 2;
  for (const auto& sp : spans) {
    const auto data = noise(static_cast<size_t>(sp.count), n++);
    ASSERT_EQ(dev_write_at(dev, sp.offset, sp.count, data.data()), sp.count)
        << sp.offset;
    for (s64 i = 0; i < sp.count && sp.offset + i < size; ++i)
      model[static_cast<size_t>(sp.offset + i)] = data[static_cast<size_t>(i)];
  }
  // Protected records go through fixup apply and undo on the way.
  std::vector<u8> recs;
  for (u8 f : {0x11, 0x22, 0x33}) {
    auto r = record(f);
    recs.insert(recs.end(), r.begin(), r.end());
  }
  ASSERT_EQ(dev_write_protected(dev, 2 * 1024 * 1024, 3, 1024, recs.data()), 3);
  std::vector<u8> back(3 * 1024);
  ASSERT_EQ(dev_read_protected(dev, 2 * 1024 * 1024, 3, 1024, back.data()), 3);
  EXPECT_EQ(back, recs);
  std::vector<u8> raw(3 * 1024);
  ASSERT_EQ(dev_read_at(dev, 2 * 1024 * 1024, 3 * 1024, raw.data()), 3 * 1024);
  std::copy(raw.begin(), raw.end(), model.begin() + 2 * 1024 * 1024);

  std::vector<u8> all(static_cast<size_t>(size));
  ASSERT_EQ(dev_read_at(dev, 0, size, all.data()), size);
  EXPECT_TRUE(all == model) << "reads do not see the writes";
  EXPECT_EQ(dev_sync_if_dirty(dev), 0);
  EXPECT_EQ(dev->ops->close(dev), 0);
  EXPECT_EQ(dev_overlay_is_used(dev), 1);
  EXPECT_EQ(dev_delete(dev), 0);

  EXPECT_EQ(testing::file_digest(img.path()), digest_before);
  if (sha_before.empty()) GTEST_SKIP() << "no sha256sum";
  EXPECT_EQ(sha256_of(img.path()), sha_before);
  EXPECT_TRUE(img.read_all() == seed);
}

TEST(OverlayImageTest, ReadOnlyRunCapturesNothing) {
  TempFile img(1 << 20);
  const auto seed = noise(1 << 20, 9);
  img.write(0, seed.data(), 1 << 20);
  Device* dev = dev_new(img.path().c_str(), DS_OVERLAY, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->ops->open(dev, O_RDWR), 0);
  std::vector<u8> buf(1 << 20);
  EXPECT_EQ(dev_read_at(dev, 0, 1 << 20, buf.data()), 1 << 20);
  EXPECT_TRUE(buf == seed);
  EXPECT_EQ(dev->ops->close(dev), 0);
  EXPECT_EQ(dev_overlay_is_used(dev), 0);
  EXPECT_EQ(dev_delete(dev), 0);
}

FaultDevice::Options overlay_options() {
  FaultDevice::Options opt;
  opt.state_bits = DS_OVERLAY;
  return opt;
}

TEST(OverlayFaultTest, BlockLoadSurvivesShortReads) {
  FaultDevice fd(1 << 20, overlay_options());
  fd.memory() = noise(1 << 20, 3);
  const auto seed = fd.memory();
  ASSERT_EQ(fd.open(O_RDWR), 0);
  // The load of the block is cut short twice; the loop reads on.
  const int next = fd.calls(FaultDevice::kPread) + 1;
  fd.shorten(FaultDevice::kPread, next, 100);
  fd.shorten(FaultDevice::kPread, next + 1, 70000);
  const auto data = noise(64, 4);
  ASSERT_EQ(dev_write_at(fd.dev(), 131000, 64, data.data()), 64);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);
  const OverlayBlock* b = dev_overlay_find(fd.dev()->overlay, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->valid_bytes, 131072u);
  std::vector<u8> back(262144);
  ASSERT_EQ(dev_read_at(fd.dev(), 0, 262144, back.data()), 262144);
  std::vector<u8> want(seed.begin(), seed.begin() + 262144);
  std::copy(data.begin(), data.end(), want.begin() + 131000);
  EXPECT_TRUE(back == want);
  EXPECT_TRUE(fd.memory() == seed);
}

TEST(OverlayFaultTest, FailedLoadCapturesNothing) {
  FaultDevice fd(1 << 20, overlay_options());
  fd.memory() = noise(1 << 20, 5);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  fd.fail(FaultDevice::kPread, fd.calls(FaultDevice::kPread) + 1, EIO);
  u8 data[16] = {1, 2, 3};
  errno = 0;
  EXPECT_EQ(dev_write_at(fd.dev(), 4096, 16, data), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 0);
  EXPECT_EQ(fd.dev()->overlay->block_count, 0u);
  // A failure in the middle of a load (after a short first read) too.
  const int next = fd.calls(FaultDevice::kPread) + 1;
  fd.shorten(FaultDevice::kPread, next, 4096);
  fd.fail(FaultDevice::kPread, next + 1, ENXIO);
  errno = 0;
  EXPECT_EQ(dev_write_at(fd.dev(), 4096, 16, data), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 0);
  // The next attempt works, and reads see it.
  EXPECT_EQ(dev_write_at(fd.dev(), 4096, 16, data), 16);
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 1);
  u8 back[16];
  EXPECT_EQ(dev_read_at(fd.dev(), 4096, 16, back), 16);
  EXPECT_EQ(std::memcmp(back, data, 16), 0);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);
}

TEST(OverlayFaultTest, UnwrittenReadsGoStraightToTheDevice) {
  FaultDevice fd(1 << 20, overlay_options());
  fd.memory() = noise(1 << 20, 6);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  // A short read of device data is read on, never mistaken for data.
  const int before = fd.calls(FaultDevice::kPread);
  fd.shorten(FaultDevice::kPread, before + 1, 10);
  std::vector<u8> back(300000);
  ASSERT_EQ(dev_read_at(fd.dev(), 1000, 300000, back.data()), 300000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), fd.memory().begin() + 1000));
  // At most up to a block boundary per device call: 1000..131072 (twice,
  // for the short read), a whole block, then the rest. Nothing is cached.
  EXPECT_EQ(fd.calls(FaultDevice::kPread) - before, 4);
  EXPECT_EQ(fd.dev()->overlay->block_count, 0u);
  // A failing device read fails the overlay read.
  fd.fail(FaultDevice::kPread, fd.calls(FaultDevice::kPread) + 1, EIO);
  u8 b[8];
  errno = 0;
  EXPECT_EQ(dev_overlay_op_pread(fd.dev(), b, 8, 0), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace oak
