// The double's own promises, which every I/O test leans on.
#include "testing/fault_device.h"

#include <linux/fs.h>
#include <linux/hdreg.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace oak::testing {
namespace {

// Drives the fault-injecting device double through its table of operations. A test opens a
// FaultDevice, sets faults, hooks or canned answers on it, calls dev->ops, and checks the results,
// the call counts of the slots and the backing memory. Calls are counted from 1 and injected
// failures count too, so the order of calls inside a test is part of what it checks. errno is
// cleared before each call whose errno is checked, so that an old value cannot pass for a new one.
TEST(FaultDevice, CountsEverySlotThroughTheTable) {
  FaultDevice fd(4096);
  Device* dev = fd.dev();
  ASSERT_EQ(fd.open(O_RDWR), 0);
  EXPECT_EQ(fd.last_open_flags(), O_RDWR);
  EXPECT_TRUE(dev->state_bits & DS_OPEN);
  EXPECT_FALSE(dev->state_bits & DS_READ_ONLY);
  char buf[16] = "0123456789";
  struct stat st;
  EXPECT_EQ(dev->ops->seek(dev, 100, SEEK_SET), 100);
  EXPECT_EQ(dev->ops->write(dev, buf, 10), 10);
  EXPECT_EQ(fd.position(), 110);
  EXPECT_EQ(dev->ops->seek(dev, -10, SEEK_CUR), 100);
  char back[16] = {};
  EXPECT_EQ(dev->ops->read(dev, back, 10), 10);
  EXPECT_STREQ(back, buf);
  EXPECT_EQ(dev->ops->pwrite(dev, buf, 4, 4092), 4);
  // The memory ends at 4096, so a read from 4090 can give just 6 of the 16 bytes; the write above
  // stops exactly at the end and is whole.
  EXPECT_EQ(dev->ops->pread(dev, back, 16, 4090), 6);
  EXPECT_EQ(dev->ops->seek(dev, 0, SEEK_END), 4096);
  EXPECT_TRUE(dev->state_bits & DS_DIRTY);
  EXPECT_EQ(dev->ops->sync(dev), 0);
  EXPECT_FALSE(dev->state_bits & DS_DIRTY);
  EXPECT_EQ(dev->ops->stat(dev, &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dev->ops->discard(dev, 0, 512, 1), 0);
  EXPECT_EQ(fd.close(), 0);

  // One count per slot in the enum's order: the 3 stands for the seeks to 100, back by 10 and to
  // the end, and the 0 for the ioctl slot, which this test leaves alone.
  const int expect[FaultDevice::kSlotCount] = {1, 1, 3, 1, 1, 1, 1, 1, 1, 0, 1};
  for (int s = 0; s < FaultDevice::kSlotCount; s++)
    EXPECT_EQ(fd.calls(static_cast<FaultDevice::Slot>(s)), expect[s]) << s;
  fd.reset_counts();
  EXPECT_EQ(fd.calls(FaultDevice::kSeek), 0);
}

TEST(FaultDevice, NthStickyShortAndInterruptedCalls) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  Device* dev = fd.dev();
  char buf[100];
  // Each rule names a slot and the number of the call it hits, so call 5 falls between the rules
  // and succeeds, and call 6 starts a failure that lasts.
  fd.fail(FaultDevice::kPread, 2, ENXIO);
  fd.eintr(FaultDevice::kPread, 3);
  fd.shorten(FaultDevice::kPread, 4, 7);
  fd.fail_from(FaultDevice::kPread, 6, EIO);
  struct Step {
    s64 result;
    int err;
  };
  const Step steps[] = {{100, 0}, {-1, ENXIO}, {-1, EINTR}, {7, 0},
                        {100, 0}, {-1, EIO},   {-1, EIO}};
  for (const Step& step : steps) {
    errno = 0;
    EXPECT_EQ(dev->ops->pread(dev, buf, 100, 0), step.result);
    if (step.result < 0) {
      EXPECT_EQ(errno, step.err);
    }
  }
  // This lifts the lasting failure too; without it the next pread, the eighth, would also give
  // EIO.
  fd.clear_faults();
  EXPECT_EQ(dev->ops->pread(dev, buf, 100, 0), 100);

  // A shortened write to 0 reports nothing written.
  fd.shorten(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 1, 0);
  EXPECT_EQ(dev->ops->write(dev, buf, 10), 0);
  // Writes stop at the end of the memory.
  EXPECT_EQ(dev->ops->pwrite(dev, buf, 100, 4090), 6);
  errno = 0;
  EXPECT_EQ(dev->ops->pwrite(dev, buf, 100, 4096), -1);
  EXPECT_EQ(errno, ENOSPC);
}

// The write hook sees the write and pwrite calls counted together; the
// call it fails moves nothing, and it keeps its place through clear_faults.
TEST(FaultDevice, WriteHookStopsAtTheNthWriteOfEitherSlot) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  Device* dev = fd.dev();
  std::vector<int> seen;
  // The hook gets the running number of the write and returns 0 to let it through, or the errno to
  // fail it with.
  fd.on_write([&seen](int n) {
    seen.push_back(n);
    return n >= 3 ? EIO : 0;
  });
  const char a[4] = {'a', 'a', 'a', 'a'};
  EXPECT_EQ(dev->ops->pwrite(dev, a, 4, 0), 4);
  ASSERT_EQ(dev->ops->seek(dev, 8, SEEK_SET), 8);
  EXPECT_EQ(dev->ops->write(dev, a, 4), 4);
  fd.clear_faults();
  errno = 0;
  EXPECT_EQ(dev->ops->pwrite(dev, a, 4, 100), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev->ops->write(dev, a, 4), -1);
  // The refused third and fourth writes are in the list as well: the hook is asked about a write
  // even after it has refused an earlier one.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(fd.writes(), 4);
  EXPECT_EQ(fd.memory()[100], 0);
  // The write from 8 left the position at 12, which is where the refused fourth write would have
  // landed.
  EXPECT_EQ(fd.memory()[12], 0);
  EXPECT_EQ(fd.memory()[8], 'a');
  fd.on_write(nullptr);
  EXPECT_EQ(dev->ops->pwrite(dev, a, 4, 100), 4);
}

TEST(FaultDevice, ReadOnlyOpenAndClosedStates) {
  FaultDevice fd(4096);
  Device* dev = fd.dev();
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  EXPECT_TRUE(dev->state_bits & DS_READ_ONLY);
  char buf[4] = {};
  errno = 0;
  EXPECT_EQ(dev->ops->pwrite(dev, buf, 4, 0), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(fd.open(O_RDONLY), -1);
  EXPECT_EQ(errno, EBUSY);

  // An injected close failure still releases the device.
  fd.fail(FaultDevice::kClose, 1, EIO);
  errno = 0;
  EXPECT_EQ(fd.close(), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(dev->state_bits & DS_OPEN);
  errno = 0;
  // The failed close above already ended the open, so this one finds nothing to close and gives
  // EBADF.
  EXPECT_EQ(fd.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FaultDevice, IoctlAnswersAndLog) {
  FaultDevice fd(0);
  Device* dev = fd.dev();
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  u64 bytes = 0;
  errno = 0;
  // A request with no answer set gets ENOTTY, the errno Linux gives for a request that a file does
  // not support.
  EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, &bytes), -1);
  EXPECT_EQ(errno, ENOTTY);
  fd.answer_u64(BLKGETSIZE64, 1ull << 40);
  EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, &bytes), 0);
  EXPECT_EQ(bytes, 1ull << 40);
  int sector = 0;
  fd.answer_int(BLKSSZGET, 4096);
  EXPECT_EQ(dev->ops->ioctl(dev, BLKSSZGET, &sector), 0);
  EXPECT_EQ(sector, 4096);
  struct hd_geometry geo;
  fd.answer_geometry(16, 63, 4096);
  EXPECT_EQ(dev->ops->ioctl(dev, HDIO_GETGEO, &geo), 0);
  EXPECT_EQ(geo.heads, 16);
  EXPECT_EQ(geo.sectors, 63);
  EXPECT_EQ(geo.start, 4096ul);
  fd.refuse_ioctl(BLKSSZGET, EPERM);
  errno = 0;
  EXPECT_EQ(dev->ops->ioctl(dev, BLKSSZGET, &sector), -1);
  EXPECT_EQ(errno, EPERM);
  // An injected failure wins over an answer.
  fd.fail(FaultDevice::kIoctl, fd.calls(FaultDevice::kIoctl) + 1, EIO);
  errno = 0;
  EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, &bytes), -1);
  EXPECT_EQ(errno, EIO);
  // The log holds the requests in call order, including those that were refused or failed.
  const std::vector<unsigned long> log = {BLKGETSIZE64, BLKGETSIZE64,
                                          BLKSSZGET,    HDIO_GETGEO,
                                          BLKSSZGET,    BLKGETSIZE64};
  EXPECT_EQ(fd.ioctl_log(), log);

  fd.set_stat_mode(S_IFBLK | 0660);
  struct stat st;
  EXPECT_EQ(dev->ops->stat(dev, &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
}

TEST(FaultDevice, EndlessAndOverlayModes) {
  FaultDevice endless(0);
  endless.set_endless(true);
  ASSERT_EQ(endless.open(O_RDONLY), 0);
  // Filled with 0xFF, so that the zeros checked below must come from the read.
  std::vector<u8> buf(64, 0xFF);
  Device* dev = endless.dev();
  EXPECT_EQ(dev->ops->pread(dev, buf.data(), 64, s64{1} << 60), 64);
  EXPECT_EQ(buf, std::vector<u8>(64, 0));

  // Under the overlay the double is the real device: it sees only reads.
  FaultDevice::Options opt;
  opt.state_bits = DS_OVERLAY;
  FaultDevice fd(1 << 18, opt);
  EXPECT_EQ(fd.dev()->ops, &dev_overlay_ops);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  std::vector<u8> data(1000, 0x42);
  EXPECT_EQ(dev_write_at(fd.dev(), 10, 1000, data.data()), 1000);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);
  EXPECT_GE(fd.calls(FaultDevice::kPread), 1);
  // The written bytes stay in the overlay: neither the pwrite count nor the memory of the double
  // changes, while the overlay reads from it at least once.
  EXPECT_EQ(fd.memory(), std::vector<u8>(1 << 18, 0));
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 1);
}

TEST(FaultDevice, OverLongAnswersClaimMoreThanAsked) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  Device* dev = fd.dev();
  // The 0xEE fill marks bytes that a read must leave alone: after a read of 8 that claims 8 + 5 =
  // 13, guard[8] is still 0xEE.
  std::vector<u8> guard(64, 0xEE);
  const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  fd.lengthen(FaultDevice::kPread, 1, 5);
  fd.lengthen(FaultDevice::kPwrite, 1, 1);
  fd.lengthen(FaultDevice::kRead, 1, 100);
  fd.lengthen(FaultDevice::kWrite, 1, 3);
  EXPECT_EQ(dev->ops->pwrite(dev, data, 8, 0), 9);
  // A read claims more but writes no byte past what it was asked for.
  EXPECT_EQ(dev->ops->pread(dev, guard.data(), 8, 0), 13);
  EXPECT_EQ(std::memcmp(guard.data(), data, 8), 0);
  EXPECT_EQ(guard[8], 0xEE);
  EXPECT_EQ(dev->ops->write(dev, data, 4), 7);
  EXPECT_EQ(dev->ops->seek(dev, 0, SEEK_SET), 0);
  EXPECT_EQ(dev->ops->read(dev, guard.data(), 2), 102);
  // Only the Nth call.
  EXPECT_EQ(dev->ops->pread(dev, guard.data(), 8, 0), 8);
  EXPECT_EQ(dev->ops->pwrite(dev, data, 8, 0), 8);
}

TEST(FaultDevice, FaultsByByteOffset) {
  FaultDevice fd(1 << 16);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  Device* dev = fd.dev();
  std::vector<u8> buf(4096);
  // An offset rule hits whichever call covers that byte and stays in force, so the one at 10000
  // fails two of the cases below. With no errno given, the failure is EIO.
  fd.fail_at(FaultDevice::kPread, 10000, ENXIO);
  fd.shorten_at(FaultDevice::kPwrite, 20000);
  fd.fail_at(FaultDevice::kRead, 3000);
  struct Case {
    const char* what;
    FaultDevice::Slot slot;
    s64 offset, count;
    s64 result;
    int err;
  };
  // A call covers its offset up to offset + count - 1: 5904 + 4096 ends at byte 9999 and passes,
  // while 5905 reaches 10000 and fails. A shortened write stops before the byte, so one from 19000
  // gives 20000 - 19000 = 1000 and one from 20000 gives 0.
  const Case cases[] = {
      {"read ending before the byte", FaultDevice::kPread, 5904, 4096, 4096, 0},
      {"read holding the byte", FaultDevice::kPread, 5905, 4096, -1, ENXIO},
      {"read starting at it", FaultDevice::kPread, 10000, 1, -1, ENXIO},
      {"read starting after it", FaultDevice::kPread, 10001, 4096, 4096, 0},
      {"write holding the byte", FaultDevice::kPwrite, 19000, 4096, 1000, 0},
      {"write starting at it", FaultDevice::kPwrite, 20000, 16, 0, 0},
      {"write after it", FaultDevice::kPwrite, 20001, 16, 16, 0},
      {"positioned read over it", FaultDevice::kRead, 2048, 4096, -1, EIO},
  };
  for (const Case& c : cases) {
    errno = 0;
    s64 r;
    if (c.slot == FaultDevice::kPread) {
      r = dev->ops->pread(dev, buf.data(), c.count, c.offset);
    } else if (c.slot == FaultDevice::kPwrite) {
      r = dev->ops->pwrite(dev, buf.data(), c.count, c.offset);
    } else {
      // The read slot takes no offset, so the position has to be set first.
      ASSERT_EQ(dev->ops->seek(dev, c.offset, SEEK_SET), c.offset);
      r = dev->ops->read(dev, buf.data(), c.count);
    }
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
}

TEST(FaultDevice, GeneratedContentForAHugeDevice) {
  const s64 size = s64{8} << 40;  // 8 TiB, none of it in memory
  // A byte depends on nothing but its offset, so a range can be checked without keeping it. At 5
  // TiB + 123 the product ends in 123 * 7 = 861, low byte 0x5D, and the shifted part has a low
  // byte of 0, so the result is 0x5D.
  auto byte_at = [](s64 off) { return static_cast<u8>((off * 7) ^ (off >> 20)); };
  FaultDevice fd(size, [&](s64 off, u8* out, s64 n) {
    for (s64 i = 0; i < n; ++i) out[i] = byte_at(off + i);
  });
  EXPECT_EQ(fd.size(), size);
  EXPECT_TRUE(fd.memory().empty());
  ASSERT_EQ(fd.open(O_RDWR), 0);
  Device* dev = fd.dev();
  struct stat st;
  ASSERT_EQ(dev->ops->stat(dev, &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(dev->ops->seek(dev, 0, SEEK_END), size);

  std::vector<u8> buf(10000);
  const s64 far = (s64{5} << 40) + 123;
  ASSERT_EQ(dev->ops->pread(dev, buf.data(), 10000, far), 10000);
  for (s64 i = 0; i < 10000; ++i) ASSERT_EQ(buf[i], byte_at(far + i)) << i;
  // The end: a short read, then nothing; a write there is refused.
  EXPECT_EQ(dev->ops->pread(dev, buf.data(), 10000, size - 100), 100);
  EXPECT_EQ(buf[99], byte_at(size - 1));
  EXPECT_EQ(dev->ops->pread(dev, buf.data(), 10, size), 0);
  errno = 0;
  EXPECT_EQ(dev->ops->pwrite(dev, buf.data(), 1, size), -1);
  EXPECT_EQ(errno, ENOSPC);

  // Written bytes, across a page boundary, read back among generated ones.
  const std::vector<u8> data(5000, 0x5A);
  const s64 at = (s64{7} << 40) + 4000;
  ASSERT_EQ(dev->ops->pwrite(dev, data.data(), 5000, at), 5000);
  ASSERT_EQ(dev->ops->pread(dev, buf.data(), 10000, at - 2000), 10000);
  for (s64 i = 0; i < 10000; ++i) {
    const s64 off = at - 2000 + i;
    const bool written = off >= at && off < at + 5000;
    ASSERT_EQ(buf[i], written ? 0x5A : byte_at(off)) << i;
  }
  // The last, partial page.
  ASSERT_EQ(dev->ops->pwrite(dev, data.data(), 50, size - 10), 10);
  ASSERT_EQ(dev->ops->pread(dev, buf.data(), 20, size - 20), 20);
  // The 50-byte write from size - 10 was cut to 10, so of these last 20 bytes the first ten are
  // still generated and the last ten are written ones.
  EXPECT_EQ(buf[9], byte_at(size - 11));
  EXPECT_EQ(buf[10], 0x5A);
  EXPECT_EQ(buf[19], 0x5A);
}

}  // namespace
}  // namespace oak::testing
