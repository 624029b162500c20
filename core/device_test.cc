/*
 * Checks the device layer from argument refusal up to real files, locks and path names. Most tests
 * drive the dev_* calls over FaultDevice, whose operation slots are scripted to fail, shorten or
 * lengthen a transfer at a given call number; the tests then compare the result, errno, the state
 * bits and the number of slot calls. Those call numbers run on from one transfer to the next until
 * reset_counts, so the order of calls inside a test matters. The Unix operations run on temporary
 * image files, with forked children standing in for other processes because fcntl locks do not
 * conflict within one process. A loop device and a fake /sys/block tree cover block requests and
 * device-mapper names.
 */
#include "core/device.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fixup.h"
#include "core/le.h"
#include "core/overlay.h"
#include "testing/fault_device.h"
#include "testing/temp_file.h"
#include "core/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::TempFile;

// --- helpers ---------------------------------------------------------------

// A scratch directory removed (with what the test put in it) at the end.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer, and
  // path_ is taken from that buffer only after the call. An empty TMPDIR counts as unset, since it
  // would otherwise put the directory at the file system root.
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string((t && *t) ? t : "/tmp") + "/oakdev-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
  }
  // The error_code overload reports a failed removal through ec instead of throwing, which must
  // not happen in a destructor. The error is then dropped, so a leftover directory does not fail a
  // test.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
};

// An ASSERT here returns from this helper only: the test is marked as failed but goes on running
// after the call. Mode "w" empties a file that already exists.
void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Creates missing parents too, and a directory that is already there is no error, so callers may
// list overlapping paths in any order.
void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path;
}

// Another process holding an fcntl lock on a file until destroyed (fcntl
// locks are per process, so a conflict needs a second one).
class LockHolder {
 public:
  // Returns only after the child has reported over the ready pipe, so the lock is already in
  // place, or known to have failed, when the test goes on. The child then sleeps on the release
  // pipe and keeps the lock for as long as it lives. Callers must check locked(), because a failed
  // open or lock does not stop the constructor.
  LockHolder(const std::string& path, short type) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Once the child has dropped its own copy of the write end, the end of the parent shows up
      // as end of file on the release pipe, and the child exits instead of waiting forever.
      close(release[1]);
      // fcntl grants a write lock only on a descriptor open for writing, and a read lock only on
      // one open for reading. The zeroed l_start and l_len make the lock cover the whole file.
      int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
      struct flock fl;
      std::memset(&fl, 0, sizeof(fl));
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      if (read(release[0], &c, 1) < 0) _exit(1);
      // _exit skips the exit handlers and the stdio buffers copied from the test process, which
      // would otherwise run or be printed twice. The end of the process releases the lock.
      _exit(0);
    }
    // The parent must close its copy of the write end before reading: if the child dies without
    // answering, the read then sees end of file and ok stays 0, where an open copy would make it
    // block.
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) ok = 0;
    close(ready[0]);
    locked_ = ok == 1;
  }
  // The byte and the close each wake the child, as its read returns 1 or 0, so the result of the
  // write does not matter. Waiting for the child reaps it and guarantees that the lock is gone
  // when the destructor returns.
  ~LockHolder() {
    char c = 0;
    if (write(release_fd_, &c, 1) < 0) {
    }
    close(release_fd_);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// From another process: the type of the lock that would block a lock of
// `probe` type on the whole file (F_UNLCK when nothing would).
short conflicting_lock(const std::string& path, short probe) {
  // The question has to come from a forked child: F_GETLK does not report locks of the asking
  // process, and a child does not inherit its parent's fcntl locks. The child closing its
  // inherited descriptors does not disturb the parent's locks either.
  int answer[2];
  if (pipe(answer) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(answer[0]);
    int fd = open(path.c_str(), O_RDONLY);
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = probe;
    fl.l_whence = SEEK_SET;
    // Two values that are not lock types mark a failed query: -1 when the child could not open or
    // ask, -2 when no complete answer arrived. Either one fails a comparison with F_RDLCK, F_WRLCK
    // or F_UNLCK.
    short type = -1;
    // F_GETLK places no lock, so a read-only descriptor is enough even for a write probe. It
    // overwrites fl with the blocking lock, or only sets l_type to F_UNLCK when nothing blocks.
    if (fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0) type = fl.l_type;
    if (write(answer[1], &type, sizeof(type)) != sizeof(type)) _exit(1);
    _exit(0);
  }
  close(answer[1]);
  short type = -2;
  if (read(answer[0], &type, sizeof(type)) != sizeof(type)) type = -2;
  close(answer[0]);
  int status;
  waitpid(pid, &status, 0);
  return type;
}

// Each byte is 7 more than the one before, modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is
// odd, the values repeat only after 256 bytes, so data shifted by a smaller distance shows up in a
// comparison.
std::vector<u8> pattern(size_t n, u8 seed = 1) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

// --- device object ---------------------------------------------------------

TEST(DevObject, NewDeleteAndArguments) {
  errno = 0;
  EXPECT_EQ(dev_new(nullptr, 0, &dev_unix_ops, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // The path need not exist, because dev_new copies the name and opens nothing.
  Device* dev = dev_new("/no/such/device", DS_SYNC_WRITES, &dev_unix_ops,
                        nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->path, "/no/such/device");
  EXPECT_EQ(dev->ops, &dev_unix_ops);
  EXPECT_EQ(dev->state_bits, u32{DS_SYNC_WRITES});
  EXPECT_EQ(dev->heads, -1);
  EXPECT_EQ(dev->sectors_per_track, -1);
  EXPECT_EQ(dev->overlay, nullptr);
  EXPECT_EQ(dev_overlay_is_used(dev), 0);

  // The bit is set by hand because dev_delete looks at nothing else to decide whether the device
  // is open. The refused delete must leave the object whole, as the test goes on using it and
  // deletes it for real once the bit is cleared.
  dev->state_bits |= DS_OPEN;
  errno = 0;
  EXPECT_EQ(dev_delete(dev), -1);
  EXPECT_EQ(errno, EBUSY);
  dev->state_bits &= ~DS_OPEN;
  EXPECT_EQ(dev_delete(dev), 0);

  errno = 0;
  EXPECT_EQ(dev_delete(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Every other argument in the table is valid, so the null device is what gets refused. The
// protected calls use count 0 with size 512 for that reason, and unix_close must say EINVAL here,
// not the EBADF it gives for a closed device.
TEST(DevObject, NullDeviceIsRefusedEverywhere) {
  char buf[8];
  struct Call {
    const char* name;
    std::function<s64()> run;
  };
  const Call calls[] = {
      {"sync_if_dirty", [] { return s64{dev_sync_if_dirty(nullptr)}; }},
      {"read_at", [&] { return s64{dev_read_at(nullptr, 0, 1, buf)}; }},
      {"write_at", [&] { return s64{dev_write_at(nullptr, 0, 1, buf)}; }},
      {"size_in_blocks", [] { return s64{dev_size_in_blocks(nullptr, 512)}; }},
      {"offset_readable", [] { return s64{dev_offset_readable(nullptr, 0)}; }},
      {"partition_start", [] { return s64{dev_partition_start(nullptr)}; }},
      {"load_geometry", [] { return s64{dev_load_geometry(nullptr)}; }},
      {"heads", [] { return s64{dev_heads(nullptr)}; }},
      {"sectors_per_track", [] { return s64{dev_sectors_per_track(nullptr)}; }},
      {"sector_size", [] { return s64{dev_sector_size(nullptr)}; }},
      {"set_block_size", [] { return s64{dev_set_block_size(nullptr, 512)}; }},
      {"discard", [] { return s64{dev_discard(nullptr, 0, 512, 0)}; }},
      {"read_protected", [&] { return s64{dev_read_protected(nullptr, 0, 0, 512, buf)}; }},
      {"write_protected", [&] { return s64{dev_write_protected(nullptr, 0, 0, 512, buf)}; }},
      {"unix_open", [] { return s64{dev_unix_open(nullptr, O_RDONLY)}; }},
      {"unix_close", [] { return s64{dev_unix_close(nullptr)}; }},
  };
  for (const Call& c : calls) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
  // A null device simply has no captured writes: the answer is 0, not the -1 of the calls above.
  EXPECT_EQ(dev_overlay_is_used(nullptr), 0);
}

TEST(DevObject, SyncIfDirtyCallsSyncOnlyWhenDirty) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  EXPECT_EQ(dev_sync_if_dirty(fd.dev()), 0);
  EXPECT_EQ(fd.calls(FaultDevice::kSync), 0);
  fd.dev()->state_bits |= DS_DIRTY;
  // The failed sync must leave DS_DIRTY set. That is what makes the second dev_sync_if_dirty reach
  // the slot again and brings the count to 2; a bit cleared too early would lose the retry.
  fd.fail(FaultDevice::kSync, 1, EIO);
  errno = 0;
  EXPECT_EQ(dev_sync_if_dirty(fd.dev()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_sync_if_dirty(fd.dev()), 0);
  EXPECT_EQ(fd.calls(FaultDevice::kSync), 2);
  EXPECT_FALSE(fd.dev()->state_bits & DS_DIRTY);
}

// --- positioned reads and writes -------------------------------------------

TEST(DevReadAt, TotalsAtTheEndAndOnBadArguments) {
  const s64 mib = 1 << 20;
  FaultDevice fd(mib);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  char buf[16];
  struct Case {
    s64 pos, count;
    void* buf;
    s64 result;
    int err;  // errno on -1
  };
  const Case cases[] = {
      {mib - 1, 10, buf, 1, 0},       // last byte only
      {mib, 10, buf, 0, 0},           // at the end
      {mib + 100, 10, buf, 0, 0},     // beyond the end
      {0, 0, buf, 0, 0},              // nothing asked
      {0, 0, nullptr, -1, EINVAL},    // null buffer even for 0
      {-1, 1, buf, -1, EINVAL},
      {0, -1, buf, -1, EINVAL},
      {INT64_MAX, 2, buf, -1, EINVAL},  // position + count would wrap
  };
  for (const Case& c : cases) {
    // errno is cleared for each case, so a value left over from an earlier refusal cannot satisfy
    // the check.
    errno = 0;
    EXPECT_EQ(dev_read_at(fd.dev(), c.pos, c.count, c.buf), c.result)
        << c.pos << "+" << c.count;
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
  // The last byte takes two calls (the second finds the end); argument
  // refusals and the empty read make none.
  EXPECT_EQ(fd.calls(FaultDevice::kPread), 4);
}

TEST(DevReadAt, LoopsOverShortReadsAndKeepsPartialTotals) {
  FaultDevice fd(8192);
  fd.memory() = pattern(8192);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  std::vector<u8> buf(4096);

  // A short transfer is followed by another call for the rest.
  fd.shorten(FaultDevice::kPread, 1, 100);
  // The second call asks for the remaining 3996 bytes and gets 1, so the third asks for 3995: 100
  // + 1 + 3995 = 4096.
  fd.shorten(FaultDevice::kPread, 2, 1);
  EXPECT_EQ(dev_read_at(fd.dev(), 10, 4096, buf.data()), 4096);
  EXPECT_EQ(fd.calls(FaultDevice::kPread), 3);
  // The odd start of 10 exposes a loop that advances the buffer and the device position by
  // different amounts.
  EXPECT_EQ(0, std::memcmp(buf.data(), fd.memory().data() + 10, 4096));

  struct Case {
    const char* what;
    int fail_err;    // errno of the failing call
    bool short_first;  // the first call moves 1000 bytes first
    s64 result;
  };
  const Case cases[] = {
      {"failure after a partial read", EIO, true, 1000},
      {"failure at once", EIO, false, -1},
      {"interrupted at once", EINTR, false, -1},
      {"interrupted after a partial read", EINTR, true, 1000},
  };
  for (const Case& c : cases) {
    fd.clear_faults();
    fd.reset_counts();
    // nth ends up as the number of the failing call, 1 or 2. Because the loop stops there, it is
    // also the expected number of calls, which shows that EINTR is not retried.
    int nth = 1;
    if (c.short_first) fd.shorten(FaultDevice::kPread, nth++, 1000);
    fd.fail(FaultDevice::kPread, nth, c.fail_err);
    errno = 0;
    EXPECT_EQ(dev_read_at(fd.dev(), 0, 4096, buf.data()), c.result) << c.what;
    // errno is checked even when a partial count comes back: dev_read_at leaves the failing call's
    // errno in place, and it is the only sign of why the count is short.
    EXPECT_EQ(errno, c.fail_err) << c.what;
    EXPECT_EQ(fd.calls(FaultDevice::kPread), nth) << c.what;
  }

  // A zero-byte answer is the end of the device: the total so far.
  fd.clear_faults();
  fd.reset_counts();
  fd.shorten(FaultDevice::kPread, 1, 300);
  // A zero answer ends the loop without an error, so 300 comes back although the device holds more
  // bytes.
  fd.shorten(FaultDevice::kPread, 2, 0);
  EXPECT_EQ(dev_read_at(fd.dev(), 0, 4096, buf.data()), 300);
  EXPECT_EQ(fd.calls(FaultDevice::kPread), 2);
}

// The read-only half and the writable half share one device, so the close and the second open
// between them are needed to change the mode.
TEST(DevWriteAt, ReadOnlyDirtyAndPartialTotals) {
  FaultDevice fd(8192);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  std::vector<u8> data = pattern(4096, 3);

  // The count test comes before the read-only test.
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 0, data.data()), 0);
  errno = 0;
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 10, data.data()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);
  EXPECT_FALSE(fd.dev()->state_bits & DS_DIRTY);
  ASSERT_EQ(fd.close(), 0);

  ASSERT_EQ(fd.open(O_RDWR), 0);
  fd.dev()->state_bits &= ~DS_READ_ONLY;  // the double keeps what open set
  // This is still call number 1, because the read-only refusal and the empty write above returned
  // before the pwrite slot.
  fd.shorten(FaultDevice::kPwrite, 1, 10);
  EXPECT_EQ(dev_write_at(fd.dev(), 100, 4096, data.data()), 4096);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 2);
  // Without DS_SYNC_WRITES a successful write leaves the device dirty, and the flush is up to a
  // later sync.
  EXPECT_TRUE(fd.dev()->state_bits & DS_DIRTY);
  EXPECT_EQ(0, std::memcmp(fd.memory().data() + 100, data.data(), 4096));

  fd.clear_faults();
  fd.reset_counts();
  fd.shorten(FaultDevice::kPwrite, 1, 512);
  fd.fail(FaultDevice::kPwrite, 2, EIO);
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 4096, data.data()), 512);
  // The previous transfer used calls 1 and 2, so call 3 is the first call of the next one. Nothing
  // has moved by then, and the result is -1 instead of a partial count.
  fd.fail(FaultDevice::kPwrite, 3, ENOSPC);
  errno = 0;
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 4096, data.data()), -1);
  EXPECT_EQ(errno, ENOSPC);

  // The end of the memory: the bytes that fit, then ENOSPC stops the loop.
  fd.clear_faults();
  // Only 8192 - 8096 = 96 bytes fit; the second call fails and the loop returns what was written.
  EXPECT_EQ(dev_write_at(fd.dev(), 8192 - 96, 4096, data.data()), 96);
}

TEST(DevWriteAt, SyncWritesTurnAFailedSyncIntoAShortCount) {
  FaultDevice::Options opt;
  opt.state_bits = DS_SYNC_WRITES;
  FaultDevice fd(8192, opt);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  std::vector<u8> data = pattern(1000);
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 1000, data.data()), 1000);
  // The sync comes once at the end of the transfer, not after each pwrite.
  EXPECT_EQ(fd.calls(FaultDevice::kSync), 1);
  EXPECT_FALSE(fd.dev()->state_bits & DS_DIRTY);

  fd.fail(FaultDevice::kSync, 2, EIO);
  // All 1000 bytes reached the slot, but they may not be on the medium. The result is lowered to
  // 1000 - 1 = 999 so that a caller comparing counts notices, and DS_DIRTY stays set for a later
  // attempt.
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 1000, data.data()), 999);
  EXPECT_TRUE(fd.dev()->state_bits & DS_DIRTY);

  // Nothing written: no sync.
  fd.fail(FaultDevice::kPwrite, 3, EIO);
  // The two writes above took one pwrite call each, so the scripted third call opens this
  // transfer. With a total of 0, dev_write_at returns before it reaches the sync.
  EXPECT_EQ(dev_write_at(fd.dev(), 0, 1000, data.data()), -1);
  EXPECT_EQ(fd.calls(FaultDevice::kSync), 2);
}

// --- protected blocks ------------------------------------------------------

// `count` protected blocks of `size` bytes, each with its own pattern, magic
// "FILE" and the update sequence array at 0x30.
std::vector<u8> protected_blocks(int count, u32 size) {
  // The header fields are written after the fill so that they replace the pattern bytes. The
  // sequence number is what tells the blocks apart: 100, 101, 102.
  std::vector<u8> b(static_cast<size_t>(count) * size);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<u8>(i * 13 + 5);
  for (int k = 0; k < count; k++) {
    u8* p = b.data() + static_cast<size_t>(k) * size;
    le_put_u32(p, kFixupMagic, kMagicFile);
    le_put_u16(p, kFixupUsaOffset, 0x30);
    // The array holds the sequence number plus one saved word for each 512-byte stride, so a block
    // of 1024 bytes has 1024 / 512 + 1 = 3 entries.
    le_put_u16(p, kFixupUsaCount, static_cast<u16>(size / 512 + 1));
    le_put_u16(p, 0x30, static_cast<u16>(100 + k));
  }
  return b;
}

// The bytes of a block that protection leaves alone (all but the array).
bool same_payload(const u8* a, const u8* b, u32 size) {
  // For 1024 bytes the array covers 0x30 (48) up to 48 + 2 * 3 = 54, so bytes 48 to 53 are
  // skipped. The stride ends at 510 and 1022 are compared, which is how the tests see that the
  // protection was taken off again.
  const u32 array_end = 0x30 + 2 * (size / 512 + 1);
  for (u32 i = 0; i < size; i++) {
    if (i >= 0x30 && i < array_end) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Uses a start of 4096 so that a wrong block offset would also land in the wrong place on the
// device, and checks the memory copy and the device copy of each block separately.
TEST(DevProtected, WriteThenReadRoundTrip) {
  const u32 size = 1024;
  FaultDevice fd(64 * 1024);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  std::vector<u8> blocks = protected_blocks(3, size);
  // A copy is needed because dev_write_protected protects the caller's buffer in place and undoes
  // it afterwards.
  const std::vector<u8> original = blocks;

  EXPECT_EQ(dev_write_protected(fd.dev(), 4096, 3, size, blocks.data()), 3);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 1);  // one write for all blocks
  for (int k = 0; k < 3; k++) {
    const u8* mem = blocks.data() + k * size;
    const u8* disk = fd.memory().data() + 4096 + k * size;
    // In memory the block is usable again; on disk every stride ends in
    // the raised sequence number.
    EXPECT_TRUE(same_payload(mem, original.data() + k * size, size)) << k;
    // The undo restores the words at the stride ends but keeps the raised number: block 0 goes in
    // with 100 and comes out with 101, matching what is on the device at 510 and 1022.
    EXPECT_EQ(le_u16(mem, 0x30), 101 + k);
    EXPECT_EQ(le_u16(disk, 510), 101 + k);
    EXPECT_EQ(le_u16(disk, 1022), 101 + k);
  }

  std::vector<u8> back(3 * size);
  EXPECT_EQ(dev_read_protected(fd.dev(), 4096, 3, size, back.data()), 3);
  for (int k = 0; k < 3; k++)
    EXPECT_TRUE(same_payload(back.data() + k * size,
                             original.data() + k * size, size))
        << k;

  // A torn write of block 1's second stride: it comes back marked "BAAD"
  // and still counts as read; its neighbours are fine.
  le_put_u16(fd.memory().data(), 4096 + size + 1022, 0xDEAD);
  // The result is computed from the bytes read, not from the outcome of removing the protection,
  // so callers have to look at the magic of each block.
  EXPECT_EQ(dev_read_protected(fd.dev(), 4096, 3, size, back.data()), 3);
  EXPECT_EQ(le_u32(back.data(), 0), kMagicFile);
  EXPECT_EQ(le_u32(back.data(), size), kMagicBaad);
  EXPECT_EQ(le_u32(back.data(), 2 * size), kMagicFile);
}

TEST(DevProtected, WriteStopsBeforeARefusedBlock) {
  const u32 size = 1024;
  FaultDevice fd(64 * 1024);
  ASSERT_EQ(fd.open(O_RDWR), 0);

  // The second of three is marked "BAAD": only the first is written.
  std::vector<u8> blocks = protected_blocks(3, size);
  // The loop applies block 0, is refused at block 1 and breaks with applied = 1, so one block of
  // 1024 bytes is handed to dev_write_at.
  le_put_u32(blocks.data(), size, kMagicBaad);
  const std::vector<u8> original = blocks;
  EXPECT_EQ(dev_write_protected(fd.dev(), 0, 3, size, blocks.data()), 1);
  EXPECT_EQ(le_u16(fd.memory().data(), 510), 101);
  EXPECT_EQ(le_u16(fd.memory().data(), size + 510), 0);  // block 2 untouched
  EXPECT_TRUE(same_payload(blocks.data(), original.data(), size));
  // The refused block and the one after it must match byte for byte, the array included, because
  // the loop stopped before changing them.
  EXPECT_EQ(0, std::memcmp(blocks.data() + size, original.data() + size,
                           2 * size));

  // The first one refused: that failure is the result, nothing written.
  fd.reset_counts();
  le_put_u32(blocks.data(), 0, kMagicBaad);
  errno = 0;
  EXPECT_EQ(dev_write_protected(fd.dev(), 0, 3, size, blocks.data()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);

  // A failed write still puts every applied block back.
  blocks = protected_blocks(2, size);
  const std::vector<u8> two = blocks;
  // Call 1 again: the counts were reset above, and the refused write made no pwrite call.
  fd.fail(FaultDevice::kPwrite, 1, EIO);
  errno = 0;
  EXPECT_EQ(dev_write_protected(fd.dev(), 0, 2, size, blocks.data()), -1);
  // The undo loop runs after the failed write, so this also checks that it does not disturb the
  // errno of the write.
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(same_payload(blocks.data(), two.data(), size));
  EXPECT_TRUE(same_payload(blocks.data() + size, two.data() + size, size));

  // A short write counts whole blocks only.
  fd.shorten(FaultDevice::kPwrite, 2, size + 10);
  // The first call moves 1024 + 10 = 1034 of 2048 bytes and the next one fails, so 1034 / 1024 = 1
  // whole block is reported. The ten bytes of the second block are on the device but not counted.
  fd.fail(FaultDevice::kPwrite, 3, EIO);
  EXPECT_EQ(dev_write_protected(fd.dev(), 0, 2, size, blocks.data()), 1);
}

TEST(DevProtected, BlockSizeAndCountRules) {
  FaultDevice fd(64 * 1024);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  std::vector<u8> buf = protected_blocks(2, 1536);
  struct Case {
    u32 size;
    s64 count;
    // The two directions have separate expectations because the read demands a power of two while
    // the write accepts any nonzero multiple of 512; 1536 is the size that separates them.
    bool read_ok, write_ok;
  };
  const Case cases[] = {
      {1536, 1, false, true},  // a multiple of 512, not a power of two
      {0, 1, false, false},
      {256, 1, false, false},
      {1000, 1, false, false},
      {1024, -1, false, false},
      {1024, 0, true, true},
      {512, 1, true, true},
  };
  for (const Case& c : cases) {
    std::vector<u8> b = c.size == 1536 ? buf : protected_blocks(1, 4096);
    // The block was built for 4096 bytes and has 4096 / 512 + 1 = 9 array entries. Treated as one
    // 512-byte block it must declare 1 + 1 = 2, or the header would contradict the size.
    if (c.size == 512) le_put_u16(b.data(), kFixupUsaCount, 2);
    errno = 0;
    s64 r = dev_read_protected(fd.dev(), 0, c.count, c.size, b.data());
    EXPECT_EQ(r >= 0, c.read_ok) << "read " << c.size << " x " << c.count;
    if (!c.read_ok) {
      EXPECT_EQ(errno, EINVAL);
    }
    // Built anew because the read has overwritten b with whatever the device holds, which need not
    // be a block that can be protected.
    b = c.size == 1536 ? buf : protected_blocks(1, 4096);
    if (c.size == 512) le_put_u16(b.data(), kFixupUsaCount, 2);
    errno = 0;
    r = dev_write_protected(fd.dev(), 0, c.count, c.size, b.data());
    EXPECT_EQ(r >= 0, c.write_ok) << "write " << c.size << " x " << c.count;
    if (!c.write_ok) {
      EXPECT_EQ(errno, EINVAL);
    }
    // r holds the write's result here: a count of 0 gives 0, not an error.
    if (c.count == 0) {
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(DevProtected, ShortReadRemovesProtectionOfWholeBlocksOnly) {
  const u32 size = 1024;
  FaultDevice fd(64 * 1024);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  std::vector<u8> blocks = protected_blocks(2, size);
  ASSERT_EQ(dev_write_protected(fd.dev(), 0, 2, size, blocks.data()), 2);
  std::vector<u8> back(2 * size, 0);
  fd.shorten(FaultDevice::kPread, fd.calls(FaultDevice::kPread) + 1,
             size + 600);
  // Neither read has happened yet, so + 2 names the second call of the coming transfer. The first
  // call delivers 1024 + 600 = 1624 bytes, the second fails, and 1624 / 1024 leaves one whole
  // block.
  fd.fail(FaultDevice::kPread, fd.calls(FaultDevice::kPread) + 2, EIO);
  EXPECT_EQ(dev_read_protected(fd.dev(), 0, 2, size, back.data()), 1);
  EXPECT_EQ(le_u16(back.data(), 510), le_u16(blocks.data(), 510));
  // The partial second block is left as read: its first stride end still
  // holds the sequence number.
  EXPECT_EQ(le_u16(back.data(), size + 510), 102);

  // With no byte read at all the failure itself is the result, unlike the partial read above,
  // which still returned its whole block.
  fd.fail(FaultDevice::kPread, fd.calls(FaultDevice::kPread) + 1, EIO);
  EXPECT_EQ(dev_read_protected(fd.dev(), 0, 2, size, back.data()), -1);
}

// A device that answers a transfer with more bytes than it was asked for is
// broken: the byte counts it gives cannot be trusted, so the transfer fails
// with EIO when nothing was moved yet and ends short otherwise (errno then
// tells why), and nothing past the buffer is touched.
TEST(DevTransfer, AnswerClaimingMoreThanAskedIsRefused) {
  enum Op { kRead, kWrite, kProbe };
  struct Case {
    const char* what;
    bool overlay;
    Op op;
    FaultDevice::Slot slot;
    s64 short_first;  // the first call moves this many (-1: all), the
                      // next claims 7 bytes more than asked
    s64 result;
    int err;
  };
  const Case cases[] = {
      {"read, first call", false, kRead, FaultDevice::kPread, -1, -1, EIO},
      {"read, after a short call", false, kRead, FaultDevice::kPread, 1000,
       1000, EIO},
      {"write, first call", false, kWrite, FaultDevice::kPwrite, -1, -1, EIO},
      {"write, after a short call", false, kWrite, FaultDevice::kPwrite, 100,
       100, EIO},
      {"overlay read of the device's bytes", true, kRead, FaultDevice::kPread,
       -1, -1, EIO},
      {"overlay write loading its block", true, kWrite, FaultDevice::kPread,
       -1, -1, EIO},
      {"offset probe", false, kProbe, FaultDevice::kRead, -1, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultDevice::Options opt;
    if (c.overlay) opt.state_bits = DS_OVERLAY;
    FaultDevice fd(1 << 20, opt);
    fd.memory() = pattern(1 << 20);
    ASSERT_EQ(fd.open(O_RDWR), 0);
    int nth = 1;
    if (c.short_first >= 0) fd.shorten(c.slot, nth++, c.short_first);
    // With 1000 bytes moved first, the second call asks for 3096 and claims 3103. The loop must
    // discard that answer altogether and return 1000, not add any part of it.
    fd.lengthen(c.slot, nth, 7);
    // The 64 bytes past the 4096 asked for are a guard: byte 4096 must still hold 0xEE afterwards.
    std::vector<u8> buf(4096 + 64, 0xEE);
    const std::vector<u8> data(4096, 0x11);
    errno = 0;
    // None of the cases expects -2, so an operation the switch does not handle cannot pass
    // unnoticed.
    s64 r = -2;
    switch (c.op) {
      case kRead:
        r = dev_read_at(fd.dev(), 8192, 4096, buf.data());
        break;
      case kWrite:
        r = dev_write_at(fd.dev(), 8192, 4096, data.data());
        break;
      case kProbe:
        // The probe asks for one byte. An answer of 8 is neither 1 nor negative, so it takes the
        // same path as the end of the device and gives EIO.
        r = dev_offset_readable(fd.dev(), 8192);
        break;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(buf[4096], 0xEE);
    // A write that failed while loading the bytes under its block must leave no block behind;
    // otherwise the overlay would later present that block as captured data.
    if (c.overlay) {
      EXPECT_EQ(dev_overlay_is_used(fd.dev()), 0);
    }
  }
}

// --- overlay mode ----------------------------------------------------------

TEST(DevOverlay, WritesStayInMemoryUntilDelete) {
  FaultDevice::Options opt;
  opt.state_bits = DS_OVERLAY;
  FaultDevice fd(1 << 20, opt);
  fd.memory() = pattern(1 << 20);
  const std::vector<u8> before = fd.memory();
  ASSERT_NE(fd.dev()->overlay, nullptr);
  EXPECT_EQ(fd.dev()->ops, &dev_overlay_ops);
  // The overlay keeps the double's table as the one underneath, so reads of bytes that were not
  // captured still reach the double while dev->ops points at the overlay's table.
  EXPECT_EQ(fd.dev()->overlay->under_ops, fd.ops());

  ASSERT_EQ(fd.open(O_RDWR), 0);
  EXPECT_EQ(fd.last_open_flags() & O_ACCMODE, O_RDONLY);
  // The real device is opened read-only, but DS_READ_ONLY must stay clear, or dev_write_at would
  // refuse with EROFS before the overlay saw the write.
  EXPECT_FALSE(fd.dev()->state_bits & DS_READ_ONLY);
  std::vector<u8> buf(4096);
  EXPECT_EQ(dev_read_at(fd.dev(), 0, 4096, buf.data()), 4096);
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 0);  // reading captures nothing

  std::vector<u8> data(100, 0xAB);
  // The range crosses the 128 KiB mark at 131072: 2 bytes lie before it and 98 after it.
  EXPECT_EQ(dev_write_at(fd.dev(), 131070, 100, data.data()), 100);
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 1);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);
  EXPECT_EQ(fd.memory(), before);
  EXPECT_EQ(dev_read_at(fd.dev(), 131070, 100, buf.data()), 100);
  EXPECT_EQ(0, std::memcmp(buf.data(), data.data(), 100));

  // Still known after the close; dev_delete (in the destructor) frees it.
  ASSERT_EQ(fd.close(), 0);
  EXPECT_EQ(dev_overlay_is_used(fd.dev()), 1);
}

TEST(DevOverlay, ImageFileIsNeverOpenedForWriting) {
  TempFile img(1 << 20);
  std::vector<u8> seed = pattern(1 << 20);
  img.write(0, seed.data(), static_cast<s64>(seed.size()));
  const std::string digest = testing::file_digest(img.path());

  Device* dev = dev_new(img.path().c_str(), DS_OVERLAY, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->ops->open(dev, O_RDWR), 0);
  EXPECT_FALSE(dev->state_bits & DS_READ_ONLY);
  EXPECT_EQ(fcntl(dev_unix_fd(dev), F_GETFL) & O_ACCMODE, O_RDONLY);
  // A write probe reporting F_RDLCK shows that the overlay device holds only a read lock, so other
  // readers are still admitted. The probe has to run while the device is open.
  EXPECT_EQ(conflicting_lock(img.path(), F_WRLCK), F_RDLCK);
  std::vector<u8> data(5000, 0x5A);
  EXPECT_EQ(dev_write_at(dev, 70000, 5000, data.data()), 5000);
  EXPECT_EQ(dev_sync_if_dirty(dev), 0);
  std::vector<u8> back(5000);
  EXPECT_EQ(dev_read_at(dev, 70000, 5000, back.data()), 5000);
  EXPECT_EQ(back, data);
  EXPECT_EQ(dev->ops->close(dev), 0);
  EXPECT_EQ(dev_overlay_is_used(dev), 1);
  EXPECT_EQ(dev_delete(dev), 0);
  // Compared after the close and the delete, so a write-back by either of them would be noticed
  // too.
  EXPECT_EQ(testing::file_digest(img.path()), digest);
}

// --- the double over a file ------------------------------------------------

TEST(FaultDeviceFile, TransfersGoToTheFileAndFaultsStillApply) {
  TempFile img(65536);
  auto fd = FaultDevice::over_file(img.path());
  ASSERT_EQ(fd->open(O_RDWR), 0);
  std::vector<u8> data = pattern(3000, 4);
  fd->shorten(FaultDevice::kPwrite, 1, 1000);
  EXPECT_EQ(dev_write_at(fd->dev(), 512, 3000, data.data()), 3000);
  EXPECT_EQ(fd->calls(FaultDevice::kPwrite), 2);
  EXPECT_EQ(dev_sync_if_dirty(fd->dev()), 0);
  EXPECT_EQ(img.read(512, 3000), data);
  // Unlike fail, which hits a single call, fail_from keeps failing from the given call on; that is
  // why two reads in a row return -1 until the faults are cleared.
  fd->fail_from(FaultDevice::kPread, 1, EIO);
  std::vector<u8> back(10);
  EXPECT_EQ(dev_read_at(fd->dev(), 0, 10, back.data()), -1);
  EXPECT_EQ(dev_read_at(fd->dev(), 0, 10, back.data()), -1);
  fd->clear_faults();
  EXPECT_EQ(dev_read_at(fd->dev(), 512, 10, back.data()), 10);
  EXPECT_EQ(0, std::memcmp(back.data(), data.data(), 10));
  EXPECT_EQ(dev_size_in_blocks(fd->dev(), 512), 128);  // by the probe
}

// --- clusters --------------------------------------------------------------

struct ClusterVolume {
  // Builds a volume that is just complete enough for the cluster calls: with the default shift of
  // 12, 16 clusters of 4096 bytes make a 65536-byte device. The volume only borrows the device,
  // which belongs to fd. The open is checked with EXPECT because ASSERT cannot return from a
  // constructor.
  explicit ClusterVolume(s64 clusters, u8 shift = 12)
      : fd(clusters << shift), vol(vol_new()) {
    vol->device = fd.dev();
    vol->cluster_count = clusters;
    vol->cluster_shift = shift;
    vol->cluster_bytes = 1u << shift;
    fd.memory() = pattern(static_cast<size_t>(clusters << shift));
    EXPECT_EQ(fd.open(O_RDWR), 0);
  }
  // Frees the volume alone; the Device it points to goes with the fd member, which is destroyed
  // after this body has run.
  ~ClusterVolume() { std::free(vol); }
  FaultDevice fd;
  Volume* vol;
};

TEST(DevClusters, RangeChecksCannotWrap) {
  ClusterVolume cv(16);
  std::vector<u8> buf(16 << 12);
  struct Case {
    s64 lcn, count;
    s64 result;
    int err;
  };
  // The check compares count with cluster_count - lcn instead of adding. An empty range at cluster
  // 16 passes because 0 <= 16 - 16, one at 17 fails on lcn alone, and 1 + INT64_MAX is refused as
  // INT64_MAX > 15 without forming the sum.
  const Case cases[] = {
      {0, 16, 16, 0},
      {15, 1, 1, 0},
      {16, 0, 0, 0},
      {16, 1, -1, ESPIPE},
      {15, 2, -1, ESPIPE},
      {17, 0, -1, ESPIPE},
      {-1, 1, -1, EINVAL},
      {0, -1, -1, EINVAL},
      {1, INT64_MAX, -1, ESPIPE},   // lcn + count would wrap
      {INT64_MAX, 1, -1, ESPIPE},
      {INT64_MAX, INT64_MAX, -1, ESPIPE},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(dev_read_clusters(cv.vol, c.lcn, c.count, buf.data()), c.result)
        << "read " << c.lcn << "+" << c.count;
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    EXPECT_EQ(dev_write_clusters(cv.vol, c.lcn, c.count, buf.data()),
              c.result)
        << "write " << c.lcn << "+" << c.count;
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
  errno = 0;
  EXPECT_EQ(dev_read_clusters(nullptr, 0, 1, buf.data()), -1);
  EXPECT_EQ(errno, EINVAL);

  // A cluster count whose byte range does not fit in 64 bits is damaged
  // geometry, not a wrap into a small offset.
  cv.vol->cluster_count = INT64_MAX;
  errno = 0;
  // Cluster 2^52 lies inside the enlarged count, so the range check lets it through. Its byte
  // position is 2^52 * 4096 = 2^64, which wrapped would be position 0; the checked multiplication
  // turns it into EIO.
  EXPECT_EQ(dev_read_clusters(cv.vol, s64{1} << 52, 1, buf.data()), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(DevClusters, TransfersWholeClusters) {
  ClusterVolume cv(16);
  std::vector<u8> buf(3 << 12);
  EXPECT_EQ(dev_read_clusters(cv.vol, 5, 3, buf.data()), 3);
  EXPECT_EQ(0, std::memcmp(buf.data(), cv.fd.memory().data() + (5 << 12),
                           buf.size()));

  // A short read counts only whole clusters.
  cv.fd.shorten(FaultDevice::kPread, cv.fd.calls(FaultDevice::kPread) + 1,
                (2 << 12) + 100);
  // The first call moves 8192 + 100 bytes and the second fails; 8292 >> 12 gives 2 clusters.
  cv.fd.fail(FaultDevice::kPread, cv.fd.calls(FaultDevice::kPread) + 2, EIO);
  EXPECT_EQ(dev_read_clusters(cv.vol, 0, 3, buf.data()), 2);

  std::vector<u8> data = pattern(3 << 12, 9);
  // Clusters 13 to 15 are the last three, so the write ends exactly at the end of the volume.
  EXPECT_EQ(dev_write_clusters(cv.vol, 13, 3, data.data()), 3);
  EXPECT_EQ(0, std::memcmp(cv.fd.memory().data() + (13 << 12), data.data(),
                           data.size()));
}

TEST(DevClusters, ReadOnlyVolumeWritesNothing) {
  ClusterVolume cv(16);
  cv.vol->state_bits |= VS_READ_ONLY;
  const std::vector<u8> before = cv.fd.memory();
  std::vector<u8> data(8 << 12, 0xEE);
  // The full count comes back although nothing is written, so a caller on a read-only volume
  // cannot tell from the result that the data was dropped.
  EXPECT_EQ(dev_write_clusters(cv.vol, 2, 8, data.data()), 8);
  EXPECT_EQ(cv.fd.calls(FaultDevice::kPwrite), 0);
  EXPECT_EQ(cv.fd.memory(), before);
  EXPECT_FALSE(cv.fd.dev()->state_bits & DS_DIRTY);
  // The range is still checked.
  errno = 0;
  // Only 16 - 10 = 6 clusters follow the start, so a count of 8 is refused before the read-only
  // shortcut is reached.
  EXPECT_EQ(dev_write_clusters(cv.vol, 10, 8, data.data()), -1);
  EXPECT_EQ(errno, ESPIPE);
}

// --- size ------------------------------------------------------------------

TEST(DevSize, IoctlOrderThenTheProbe) {
  const std::vector<unsigned long> all = {BLKGETSIZE64, BLKGETSIZE, FDGETPRM};
  struct Case {
    const char* what;
    int answered;  // index in `all` of the request that answers, -1 none
    s64 result;    // for 5,000,000 bytes and 512-byte blocks
  };
  const Case cases[] = {
      {"64-bit byte count", 0, 9765},
      {"sector count", 1, 9765},
      {"floppy parameters", 2, 9765},
      {"probe", -1, 9765},
  };
  for (const Case& c : cases) {
    FaultDevice fd(5000000);
    ASSERT_EQ(fd.open(O_RDONLY), 0);
    if (c.answered == 0) fd.answer_u64(BLKGETSIZE64, 5000000);
    // 5000000 / 512 is 9765 with 320 bytes left over, so the ways of asking agree on 9765 whether
    // they count bytes or whole sectors.
    if (c.answered == 1) fd.answer_ulong(BLKGETSIZE, 5000000 / 512);
    if (c.answered == 2) {
      fd.on_ioctl(FDGETPRM, [](void* arg) {
        struct floppy_struct fs;
        std::memset(&fs, 0, sizeof(fs));
        fs.size = 5000000 / 512;
        std::memcpy(arg, &fs, sizeof(fs));
        return 0;
      });
    }
    EXPECT_EQ(dev_size_in_blocks(fd.dev(), 512), c.result) << c.what;
    std::vector<unsigned long> expect(
        all.begin(), all.begin() + (c.answered < 0 ? 3 : c.answered + 1));
    // The log must hold the requests up to and including the one that answered, and none after it:
    // an answer from BLKGETSIZE leaves two entries, and the probe case leaves all three.
    EXPECT_EQ(fd.ioctl_log(), expect) << c.what;
    if (c.answered >= 0) {
      EXPECT_EQ(fd.calls(FaultDevice::kRead), 0) << c.what;
    } else {
      EXPECT_GT(fd.calls(FaultDevice::kRead), 0);
      EXPECT_EQ(fd.position(), 0);  // seeked back to the start
    }
  }
}

TEST(DevSize, BlockSizesAndProbeEdges) {
  FaultDevice fd(5000000);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  for (int bad : {3, 0, -512, 1000}) {
    errno = 0;
    EXPECT_EQ(dev_size_in_blocks(fd.dev(), bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  // A bad block size is refused before the device is asked anything.
  EXPECT_EQ(fd.calls(FaultDevice::kIoctl), 0);
  EXPECT_EQ(dev_size_in_blocks(fd.dev(), 1), 5000000);
  EXPECT_EQ(dev_size_in_blocks(fd.dev(), 4096), 1220);  // partial block dropped

  // The probe never tests offset 0: an empty device measures one byte.
  FaultDevice empty(0);
  ASSERT_EQ(empty.open(O_RDONLY), 0);
  // Offset 1024 is unreadable, so the search runs between 0 and 1024 and every test fails until
  // low = 0 and high = 1. The result is (0 + 1) / 1 = 1, or 1 / 512 = 0 with 512-byte blocks.
  EXPECT_EQ(dev_size_in_blocks(empty.dev(), 1), 1);
  EXPECT_EQ(dev_size_in_blocks(empty.dev(), 512), 0);

  // Sizes on both sides of the probe's first step.
  for (s64 size : {s64{1024}, s64{1025}, s64{2048}, s64{3000}}) {
    // With 1024 bytes the first probe, at offset 1024, already fails and the search stays below
    // it. With 1025 bytes that probe succeeds, and the search runs between 1024 and 2048.
    FaultDevice d(size);
    ASSERT_EQ(d.open(O_RDONLY), 0);
    EXPECT_EQ(dev_size_in_blocks(d.dev(), 1), size) << size;
  }
}

TEST(DevSize, EndlessDeviceStopsInsteadOfOverflowing) {
  FaultDevice fd(0);
  fd.set_endless(true);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  errno = 0;
  EXPECT_EQ(dev_size_in_blocks(fd.dev(), 512), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  // The probe doubles from 2^10 and stops at 2^62, the first value above INT64_MAX / 2. That is 53
  // reads, so the bound of 64 catches a loop that does not stop there.
  EXPECT_LT(fd.calls(FaultDevice::kRead), 64);
  EXPECT_EQ(fd.position(), 0);
}

TEST(DevSize, SizesThatDoNotFitAreRefused) {
  FaultDevice fd(0);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  // 2^63 is one more than INT64_MAX; cast to a signed count it would turn negative.
  fd.answer_u64(BLKGETSIZE64, u64{1} << 63);
  errno = 0;
  EXPECT_EQ(dev_size_in_blocks(fd.dev(), 512), -1);
  EXPECT_EQ(errno, EOVERFLOW);

  // The first request has to be refused, or the sector count would not be asked for. With a 64-bit
  // long, ULONG_MAX / 256 is 2^56 - 1 sectors, which fits in 64 bits by itself but not after the
  // multiplication by 512.
  fd.refuse_ioctl(BLKGETSIZE64, ENOTTY);
  fd.answer_ulong(BLKGETSIZE, ULONG_MAX / 256);
  errno = 0;
  EXPECT_EQ(dev_size_in_blocks(fd.dev(), 512), -1);
  EXPECT_EQ(errno, EOVERFLOW);
}

TEST(DevSize, ImageFileThroughUnixOps) {
  TempFile img(5000000);
  Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev_unix_open(dev, O_RDONLY), 0);
  EXPECT_EQ(dev_size_in_blocks(dev, 512), 9765);
  // Seeking by 0 from the current position reports it without moving, which shows that the probe
  // went back to the start.
  EXPECT_EQ(dev_unix_seek(dev, 0, SEEK_CUR), 0);
  // The last byte of a 5000000-byte file is at offset 4999999. A seek to 5000000 still succeeds,
  // so it is the empty read that marks the end.
  EXPECT_EQ(dev_offset_readable(dev, 4999999), 0);
  EXPECT_EQ(dev_offset_readable(dev, 5000000), -1);
  EXPECT_EQ(dev_unix_close(dev), 0);
  EXPECT_EQ(dev_delete(dev), 0);
}

// --- geometry --------------------------------------------------------------

TEST(DevGeometry, LoadedOnceFromTheGeometryRequest) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  fd.answer_geometry(255, 63, 2048);
  EXPECT_EQ(dev_heads(fd.dev()), 255);
  EXPECT_EQ(dev_sectors_per_track(fd.dev()), 63);
  EXPECT_EQ(dev_heads(fd.dev()), 255);
  // The first dev_heads call stores heads and sectors together, so the three questions cost one
  // request. dev_partition_start keeps nothing and asks each time.
  EXPECT_EQ(fd.calls(FaultDevice::kIoctl), 1);
  EXPECT_EQ(dev_partition_start(fd.dev()), 2048);
  EXPECT_EQ(fd.calls(FaultDevice::kIoctl), 2);

  // A start beyond 32 bits comes back whole, for the caller to judge.
  fd.answer_geometry(16, 32, (1ul << 32) + 63);
  EXPECT_EQ(dev_partition_start(fd.dev()), (s64{1} << 32) + 63);
}

TEST(DevGeometry, UnknownGeometry) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  errno = 0;
  EXPECT_EQ(dev_load_geometry(fd.dev()), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(dev_heads(fd.dev()), -1);
  // dev_heads ignores the failed load and reports a geometry that is still unknown, so EINVAL
  // replaces the ENOTTY of the request.
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(dev_sectors_per_track(fd.dev()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dev_partition_start(fd.dev()), -1);
  // The field stays -1 after a failure, so a later call asks the device again.
  EXPECT_EQ(fd.dev()->heads, -1);
}

TEST(DevGeometry, SectorSizeAndBlockSize) {
  FaultDevice fd(4096);
  ASSERT_EQ(fd.open(O_RDONLY), 0);
  EXPECT_EQ(dev_sector_size(fd.dev()), -1);
  fd.answer_int(BLKSSZGET, 4096);
  EXPECT_EQ(dev_sector_size(fd.dev()), 4096);

  int asked = 0;
  // The block size travels through a pointer, so the handler copies it out during the call, while
  // the int it points to still exists.
  fd.on_ioctl(BLKBSZSET, [&asked](void* arg) {
    std::memcpy(&asked, arg, sizeof(asked));
    return 0;
  });
  EXPECT_EQ(dev_set_block_size(fd.dev(), 2048), 0);
  EXPECT_EQ(asked, 2048);

  // A refusal matters only on a block device.
  fd.refuse_ioctl(BLKBSZSET, EINVAL);
  EXPECT_EQ(dev_set_block_size(fd.dev(), 512), 0);
  fd.dev()->state_bits |= DS_BLOCKDEV;
  errno = 0;
  EXPECT_EQ(dev_set_block_size(fd.dev(), 512), -1);
  EXPECT_EQ(errno, EINVAL);
}

// --- discard ---------------------------------------------------------------

TEST(DevDiscard, SecureFailureFallsBackOnce) {
  FaultDevice fd(1 << 20);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  EXPECT_EQ(dev_discard(fd.dev(), 0, 4096, 1), 0);
  ASSERT_EQ(fd.discards().size(), 1u);

  // Call 2 is the secure attempt of the next discard and call 3 its plain retry. The failed
  // attempt is logged as well, which gives three entries.
  fd.fail(FaultDevice::kDiscard, 2, EOPNOTSUPP);
  EXPECT_EQ(dev_discard(fd.dev(), 4096, 8192, 1), 0);
  ASSERT_EQ(fd.discards().size(), 3u);
  EXPECT_EQ(fd.discards()[1].secure, 1);
  EXPECT_EQ(fd.discards()[2].secure, 0);
  EXPECT_EQ(fd.discards()[2].offset, 4096);
  EXPECT_EQ(fd.discards()[2].length, 8192);

  // Without the secure flag a failure is final.
  fd.fail(FaultDevice::kDiscard, 4, EIO);
  errno = 0;
  EXPECT_EQ(dev_discard(fd.dev(), 0, 4096, 0), -1);
  EXPECT_EQ(errno, EIO);
  // Only one entry was added: without the secure flag there is no second attempt.
  EXPECT_EQ(fd.discards().size(), 4u);

  FaultDevice::Options opt;
  // This leaves the discard slot null, which dev_discard has to test before calling through it.
  opt.has_discard = false;
  FaultDevice none(4096, opt);
  ASSERT_EQ(none.open(O_RDWR), 0);
  errno = 0;
  EXPECT_EQ(dev_discard(none.dev(), 0, 4096, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// The Unix discard issues its requests through the table's ioctl slot; this
// table answers them in place of a real block device.
struct FakeDiscardIoctl {
  // The members are static because a table slot is a plain function pointer with no place for
  // per-test state. They keep their values from one test or case to the next, so each user sets
  // them first.
  static int sector;
  static int sector_errno;  // BLKSSZGET fails with this when not 0 (-1 : 0)
  static std::vector<std::pair<unsigned long, std::vector<u64>>> log;
  static int sector_asks;
  static int ioctl(Device*, unsigned long request, void* arg) {
    if (request == BLKSSZGET) {
      sector_asks++;
      if (sector_errno != 0) {
        // The value -1 makes the request fail with errno 0, which dev_unix_discard must turn into
        // EIO so that a failure does not arrive without a reason.
        errno = sector_errno == -1 ? 0 : sector_errno;
        return -1;
      }
      std::memcpy(arg, &sector, sizeof(sector));
      return 0;
    }
    // Only the two discard requests may get this far: 16 bytes are read from arg, an offset and a
    // length, which a request passing a single int would not provide.
    u64 range[2];
    std::memcpy(range, arg, sizeof(range));
    log.push_back({request, {range[0], range[1]}});
    return 0;
  }
};
int FakeDiscardIoctl::sector = 512;
int FakeDiscardIoctl::sector_errno = 0;
std::vector<std::pair<unsigned long, std::vector<u64>>> FakeDiscardIoctl::log;
int FakeDiscardIoctl::sector_asks = 0;

TEST(DevDiscard, UnixDiscardChecksAlignment) {
  TempFile img(1 << 20);
  // The table is copied so that one slot can be replaced. The device keeps a pointer to this
  // local, so it has to be deleted before the test returns.
  DeviceOps ops = dev_unix_ops;
  ops.ioctl = FakeDiscardIoctl::ioctl;
  Device* dev = dev_new(img.path().c_str(), 0, &ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev_unix_open(dev, O_RDWR), 0);

  FakeDiscardIoctl::sector = 4096;
  FakeDiscardIoctl::sector_errno = 0;
  FakeDiscardIoctl::log.clear();
  EXPECT_EQ(dev_discard(dev, 8192, 4096, 1), 0);
  ASSERT_EQ(FakeDiscardIoctl::log.size(), 1u);
  EXPECT_EQ(FakeDiscardIoctl::log[0].first, BLKSECDISCARD);
  EXPECT_EQ(FakeDiscardIoctl::log[0].second, (std::vector<u64>{8192, 4096}));
  EXPECT_EQ(dev_discard(dev, 0, 4096, 0), 0);
  EXPECT_EQ(FakeDiscardIoctl::log.back().first, BLKDISCARD);

  struct Case {
    const char* what;
    int sector, sector_errno;
    s64 offset, length;
    int err;
  };
  // In the 1000-byte sector case the length is a multiple of the sector size, so only the rule
  // about multiples of 512 can refuse it. That makes the error EIO for a bad answer from the
  // device, not EINVAL for a bad argument.
  const Case cases[] = {
      {"unaligned offset", 4096, 0, 512, 4096, EINVAL},
      {"unaligned length", 4096, 0, 0, 1000, EINVAL},
      {"sector size 0", 0, 0, 0, 4096, EIO},
      {"sector size not a multiple of 512", 1000, 0, 0, 1000, EIO},
      {"request failed without errno", 512, -1, 0, 512, EIO},
      {"request failed", 512, ENOTTY, 0, 512, ENOTTY},
  };
  for (const Case& c : cases) {
    FakeDiscardIoctl::sector = c.sector;
    FakeDiscardIoctl::sector_errno = c.sector_errno;
    FakeDiscardIoctl::log.clear();
    FakeDiscardIoctl::sector_asks = 0;
    errno = 0;
    // Secure asked: both attempts fail the same way.
    EXPECT_EQ(dev_discard(dev, c.offset, c.length, 1), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    // dev_discard repeats a failed secure request as a plain one, and each attempt asks for the
    // sector size again. The empty log shows that neither got as far as a discard request.
    EXPECT_EQ(FakeDiscardIoctl::sector_asks, 2) << c.what;
    EXPECT_TRUE(FakeDiscardIoctl::log.empty()) << c.what;
  }
  EXPECT_EQ(dev_unix_close(dev), 0);
  EXPECT_EQ(dev_delete(dev), 0);
}

// --- Unix open and lock ----------------------------------------------------

TEST(DevUnixOpen, LockTypeFollowsTheMode) {
  struct Case {
    const char* what;
    int flags;
    u32 extra_state;
    short lock;  // the lock we should hold
    bool read_only;
    int access;  // O_ACCMODE of the descriptor
  };
  const Case cases[] = {
      {"read-write", O_RDWR, 0, F_WRLCK, false, O_RDWR},
      {"read-only", O_RDONLY, 0, F_RDLCK, true, O_RDONLY},
      {"overlay read-write", O_RDWR, DS_OVERLAY, F_RDLCK, false, O_RDONLY},
  };
  for (const Case& c : cases) {
    TempFile img(1 << 20);
    Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_NE(dev, nullptr);
    dev->state_bits |= c.extra_state;  // overlay mode without the overlay
    ASSERT_EQ(dev_unix_open(dev, c.flags), 0) << c.what;
    EXPECT_TRUE(dev->state_bits & DS_OPEN);
    EXPECT_FALSE(dev->state_bits & DS_BLOCKDEV);
    // In overlay mode the descriptor is read-only but the device is not marked so: the bit follows
    // the mode the caller asked for, not the mode of the descriptor.
    EXPECT_EQ(!!(dev->state_bits & DS_READ_ONLY), c.read_only) << c.what;
    int fd = dev_unix_fd(dev);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, c.access) << c.what;
    // Seen from another process: a writer is blocked by our lock; a reader
    // only by a write lock.
    EXPECT_EQ(conflicting_lock(img.path(), F_WRLCK), c.lock) << c.what;
    EXPECT_EQ(conflicting_lock(img.path(), F_RDLCK),
              c.lock == F_WRLCK ? F_WRLCK : F_UNLCK)
        << c.what;
    EXPECT_EQ(dev_unix_close(dev), 0);
    EXPECT_EQ(dev->private_, nullptr);
    // With the device closed, nothing blocks even a write probe.
    EXPECT_EQ(conflicting_lock(img.path(), F_WRLCK), F_UNLCK) << c.what;
    EXPECT_EQ(dev_delete(dev), 0);
  }
}

TEST(DevUnixOpen, ConflictingLockOfAnotherProcessFailsTheOpen) {
  struct Case {
    const char* what;
    short held;  // by the other process
    int flags;
    u32 extra_state;
    bool opens;
  };
  const Case cases[] = {
      {"writer against a reader", F_RDLCK, O_RDWR, 0, false},
      {"writer against a writer", F_WRLCK, O_RDWR, 0, false},
      {"reader against a writer", F_WRLCK, O_RDONLY, 0, false},
      {"reader against a reader", F_RDLCK, O_RDONLY, 0, true},
      {"overlay against a reader", F_RDLCK, O_RDWR, DS_OVERLAY, true},
      {"overlay against a writer", F_WRLCK, O_RDWR, DS_OVERLAY, false},
  };
  for (const Case& c : cases) {
    TempFile img(65536);
    // Declared after the image, so it is destroyed first: the other process is gone before the
    // file is removed.
    LockHolder other(img.path(), c.held);
    ASSERT_TRUE(other.locked()) << c.what;
    Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_NE(dev, nullptr);
    dev->state_bits |= c.extra_state;  // overlay mode without the overlay
    errno = 0;
    int r = dev_unix_open(dev, c.flags);
    if (c.opens) {
      EXPECT_EQ(r, 0) << c.what;
      EXPECT_EQ(dev_unix_close(dev), 0);
    } else {
      EXPECT_EQ(r, -1) << c.what;
      // POSIX lets F_SETLK report a conflict with either of these two values.
      EXPECT_TRUE(errno == EACCES || errno == EAGAIN) << c.what << errno;
      // Everything the open did is undone.
      EXPECT_EQ(dev->state_bits, c.extra_state) << c.what;
      EXPECT_EQ(dev->private_, nullptr);
    }
    EXPECT_EQ(dev_delete(dev), 0);
  }
}

TEST(DevUnixOpen, BadNamesAndStates) {
  TempDir dir;
  struct Case {
    std::string name;
    int flags;
    int err;
  };
  const Case cases[] = {
      {dir / "missing", O_RDONLY, ENOENT},
      {dir.path(), O_RDWR, EISDIR},
      {dir / "missing/below", O_RDWR, ENOENT},
  };
  for (const Case& c : cases) {
    Device* dev = dev_new(c.name.c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_NE(dev, nullptr);
    errno = 0;
    EXPECT_EQ(dev_unix_open(dev, c.flags), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(dev->state_bits, 0u);
    EXPECT_EQ(dev->private_, nullptr);
    EXPECT_EQ(dev_delete(dev), 0);
  }

  TempFile img(4096);
  Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  char buf[4] = {};
  struct Closed {
    const char* what;
    std::function<s64()> run;
  };
  // The device exists but is closed, so these calls must fail with EBADF, which keeps this state
  // apart from the EINVAL of a null device.
  const Closed closed[] = {
      {"close", [&] { return s64{dev_unix_close(dev)}; }},
      {"seek", [&] { return s64{dev_unix_seek(dev, 0, SEEK_SET)}; }},
      {"pread", [&] { return s64{dev_unix_pread(dev, buf, 1, 0)}; }},
      {"pwrite", [&] { return s64{dev_unix_pwrite(dev, buf, 1, 0)}; }},
      {"sync", [&] { return s64{dev_unix_sync(dev)}; }},
  };
  for (const Closed& c : closed) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(errno, EBADF) << c.what;
  }

  ASSERT_EQ(dev_unix_open(dev, O_RDWR), 0);
  errno = 0;
  EXPECT_EQ(dev_unix_open(dev, O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  // The close succeeding shows that the refused second open left the first descriptor and its
  // holder alone.
  EXPECT_EQ(dev_unix_close(dev), 0);
  EXPECT_EQ(dev_delete(dev), 0);
}

TEST(DevUnixOps, ReadWriteSyncAndClose) {
  TempFile img(65536);
  Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev_unix_open(dev, O_RDONLY), 0);
  char buf[8] = "abcdefg";
  errno = 0;
  EXPECT_EQ(dev_unix_pwrite(dev, buf, 4, 0), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(dev_unix_write(dev, buf, 4), -1);
  EXPECT_EQ(errno, EROFS);
  // A sync on a read-only device succeeds without touching the file, since there is nothing to
  // flush.
  EXPECT_EQ(dev_unix_sync(dev), 0);
  EXPECT_FALSE(dev->state_bits & DS_DIRTY);
  ASSERT_EQ(dev_unix_close(dev), 0);

  // dev_unix_open sets DS_READ_ONLY but does not clear it, and the close leaves it in place.
  // Without this line the writes on the reopened device would fail with EROFS.
  dev->state_bits &= ~DS_READ_ONLY;
  ASSERT_EQ(dev_unix_open(dev, O_RDWR), 0);
  EXPECT_EQ(dev_write_at(dev, 100, 7, buf), 7);
  EXPECT_TRUE(dev->state_bits & DS_DIRTY);
  // pwrite does not move the file position, so the plain read needs this seek to find the bytes
  // just written.
  EXPECT_EQ(dev_unix_seek(dev, 100, SEEK_SET), 100);
  char back[8] = {};
  EXPECT_EQ(dev_unix_read(dev, back, 7), 7);
  EXPECT_STREQ(back, "abcdefg");
  struct stat st;
  EXPECT_EQ(dev_unix_stat(dev, &st), 0);
  EXPECT_EQ(st.st_size, 65536);
  EXPECT_EQ(dev_unix_sync(dev), 0);
  EXPECT_FALSE(dev->state_bits & DS_DIRTY);
  // A dirty device is flushed on close.
  EXPECT_EQ(dev_unix_seek(dev, 0, SEEK_SET), 0);
  EXPECT_EQ(dev_unix_write(dev, buf, 3), 3);
  EXPECT_TRUE(dev->state_bits & DS_DIRTY);
  EXPECT_EQ(dev_unix_close(dev), 0);
  EXPECT_FALSE(dev->state_bits & (DS_OPEN | DS_DIRTY));
  EXPECT_EQ(dev_delete(dev), 0);
  // Both writes must be in the file: the one flushed by the sync at offset 100 and the one flushed
  // by the close at offset 0.
  EXPECT_EQ(img.read(0, 3), (std::vector<u8>{'a', 'b', 'c'}));
  EXPECT_EQ(img.read(100, 2), (std::vector<u8>{'a', 'b'}));
}

TEST(DevUnixOps, FailedCloseStillReleasesTheDevice) {
  TempFile img(4096);
  Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  // Read-only keeps the device free of DS_DIRTY. On a dirty device the close would call fsync
  // first, fail there and leave the device open, which is a different path from the one tested
  // here.
  ASSERT_EQ(dev_unix_open(dev, O_RDONLY), 0);
  // Close the descriptor behind the device's back: its own close then
  // fails, yet the device must count as closed (the number is gone).
  ASSERT_EQ(close(dev_unix_fd(dev)), 0);
  errno = 0;
  EXPECT_EQ(dev_unix_close(dev), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(dev->state_bits & DS_OPEN);
  EXPECT_EQ(dev->private_, nullptr);
  EXPECT_EQ(dev_delete(dev), 0);
}

// A loop device over an image file, detached at the end; empty path when
// this machine cannot make one (not root, no loop support, no losetup).
class LoopDevice {
 public:
  // Each way of failing returns with path_ empty, which callers must test before using the device.
  // The first tool that can be executed decides the outcome; a failure of it does not lead to
  // trying the other.
  explicit LoopDevice(const std::string& image) {
    if (geteuid() != 0) return;
    for (const char* tool : {"/usr/sbin/losetup", "/sbin/losetup"}) {
      if (access(tool, X_OK) != 0) continue;
      tool_ = tool;
      testing::ProgramResult r =
          testing::run_program({tool_, "-f", "--show", image});
      if (r.status != 0) return;
      std::string out = r.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
      struct stat st;
      // The output is accepted only if it names an existing block device, so other text printed by
      // the tool cannot become the path under test.
      if (out.rfind("/dev/", 0) == 0 && stat(out.c_str(), &st) == 0 &&
          S_ISBLK(st.st_mode))
        path_ = out;
      return;
    }
  }
  // An empty path means there is nothing to detach; tool_ is set whenever path_ is.
  ~LoopDevice() {
    if (!path_.empty()) testing::run_program({tool_, "-d", path_});
  }
  const std::string& path() const { return path_; }

 private:
  std::string tool_;
  std::string path_;
};

TEST(DevUnixOpen, LoopDeviceAnswersTheBlockRequests) {
  TempFile img(1 << 20);
  // Declared after the image, so the loop device is detached before its backing file is removed.
  LoopDevice loop(img.path());
  if (loop.path().empty()) GTEST_SKIP() << "needs root and a loop device";

  Device* dev = dev_new(loop.path().c_str(), 0, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->ops->open(dev, O_RDWR), 0);
  EXPECT_TRUE(dev->state_bits & DS_BLOCKDEV);
  EXPECT_FALSE(dev->state_bits & DS_READ_ONLY);
  // The 1 MiB image gives 1048576 / 512 = 2048 blocks.
  EXPECT_EQ(dev_size_in_blocks(dev, 512), 2048);
  int sector = dev_sector_size(dev);
  EXPECT_GE(sector, 512);
  EXPECT_EQ(dev_set_block_size(dev, 4096), 0);
  std::vector<u8> data = pattern(4096, 2);
  EXPECT_EQ(dev_write_at(dev, 8192, 4096, data.data()), 4096);
  EXPECT_EQ(dev_sync_if_dirty(dev), 0);
  std::vector<u8> back(4096);
  EXPECT_EQ(dev_read_at(dev, 8192, 4096, back.data()), 4096);
  EXPECT_EQ(back, data);
  // Discard: unaligned ranges are refused before the kernel sees them; an
  // aligned one is done or refused by the kernel, never half-checked.
  errno = 0;
  EXPECT_EQ(dev_discard(dev, 1, 4096, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // Whether the kernel supports the discard depends on the machine, so either outcome is accepted
  // as long as a failure comes with an errno.
  int r = dev_discard(dev, 0, 65536, 0);
  if (r != 0) {
    EXPECT_NE(errno, 0);
  }
  EXPECT_EQ(dev->ops->close(dev), 0);
  EXPECT_EQ(dev_delete(dev), 0);
}

// --- paths -----------------------------------------------------------------

TEST(DevPath, CanonicalResolvesLinks) {
  TempDir dir;
  char want[PATH_MAX + 1];
  // The temporary directory may itself be reached through a link, so expected paths are built from
  // its resolved name.
  ASSERT_NE(realpath(dir.path().c_str(), want), nullptr);
  const std::string real = want;
  write_file(dir / "image", "x");
  make_dirs(dir / "sub");
  ASSERT_EQ(symlink((dir / "image").c_str(), (dir / "abs-link").c_str()), 0);
  // A relative target is resolved from the directory that holds the link, so "../image" seen from
  // sub is the image one level up.
  ASSERT_EQ(symlink("../image", (dir / "sub/rel-link").c_str()), 0);
  ASSERT_EQ(symlink("abs-link", (dir / "link-to-link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

  struct Case {
    std::string path;
    const char* result;  // relative to the real dir; null: failure
  };
  const Case cases[] = {
      {dir / "image", "/image"},
      {dir / "abs-link", "/image"},
      {dir / "sub/rel-link", "/image"},
      {dir / "link-to-link", "/image"},
      {dir / "sub/../image", "/image"},
      {dir / "dangling", nullptr},
      {dir / "missing", nullptr},
  };
  for (const Case& c : cases) {
    char out[PATH_MAX + 1];
    char* r = dev_path_canonical(c.path.c_str(), out);
    if (c.result) {
      // Success returns the caller's own buffer, not a new string that would have to be freed.
      ASSERT_EQ(r, out) << c.path;
      EXPECT_EQ(std::string(out), real + c.result) << c.path;
    } else {
      EXPECT_EQ(r, nullptr) << c.path;
    }
  }
  char out[PATH_MAX + 1];
  EXPECT_EQ(dev_path_canonical(nullptr, out), nullptr);
}

TEST(DevPath, DeviceMapperNodesGetTheirMapperName) {
  TempDir dir;
  // A fake /sys/block below `sys` and device nodes (plain files) below
  // `dev`; the code looks the name file up below the seam's root.
  const std::string sys = dir / "sys-root";
  make_dirs(sys + "/sys/block/dm-3/dm");
  make_dirs(sys + "/sys/block/dm-4/dm");
  make_dirs(sys + "/sys/block/dm-6/dm");
  make_dirs(sys + "/sys/block/dm-7/dm");
  write_file(sys + "/sys/block/dm-3/dm/name", "vg-root\n");
  write_file(sys + "/sys/block/dm-4/dm/name", "\n");
  // The name buffer takes at most 271 characters, so the 300-character name is read without its
  // newline. The missing newline is how the cut is noticed.
  write_file(sys + "/sys/block/dm-6/dm/name", std::string(300, 'n'));
  // 270 characters and the newline just fit the 272-byte line buffer, but "/dev/mapper/" adds 12,
  // and 282 characters are too many for the 280-byte path buffer.
  write_file(sys + "/sys/block/dm-7/dm/name", std::string(270, 'm') + "\n");
  make_dirs(dir / "dev");
  for (const char* n : {"dm-3", "dm-4", "dm-5", "dm-6", "dm-7", "dm-x",
                        "xdm-3"})
    write_file(dir / ("dev/" + std::string(n)), "");
  char realdir[PATH_MAX + 1];
  ASSERT_NE(realpath(dir.path().c_str(), realdir), nullptr);
  const std::string real = realdir;

  struct Case {
    const char* node;
    std::string result;
  };
  const Case cases[] = {
      {"dm-3", "/dev/mapper/vg-root"},
      {"dm-4", real + "/dev/dm-4"},  // a name of at most one character
      {"dm-5", real + "/dev/dm-5"},  // no name file
      {"dm-6", real + "/dev/dm-6"},  // a name cut short by the line buffer
      {"dm-7", real + "/dev/dm-7"},  // a mapper path that does not fit
      {"dm-x", real + "/dev/dm-x"},  // no digit after the hyphen
      {"xdm-3", real + "/dev/xdm-3"},
  };
  for (const Case& c : cases) {
    // The links are named "link-dm-3" and so on, so the mapper lookup can only come from the
    // resolved name. A failed lookup is no failure of the call: the resolved path stays in out.
    const std::string link = dir / (std::string("link-") + c.node);
    ASSERT_EQ(symlink((dir / ("dev/" + std::string(c.node))).c_str(),
                      link.c_str()),
              0);
    char out[PATH_MAX + 1];
    ASSERT_EQ(dev_path_canonical_at(sys.c_str(), link.c_str(), out), out)
        << c.node;
    EXPECT_EQ(std::string(out), c.result) << c.node;
  }

  char out[PATH_MAX + 1];
  EXPECT_EQ(dev_path_mapper_name_at(sys.c_str(), "dm-3", out), out);
  EXPECT_STREQ(out, "/dev/mapper/vg-root");
  errno = 0;
  // Called directly, the lookup reports why it failed, which dev_path_canonical_at hides by
  // falling back to the resolved name.
  EXPECT_EQ(dev_path_mapper_name_at(sys.c_str(), "dm-7", out), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // A component that does not fit the name-file path is refused, not cut.
  const std::string long_component = "dm-" + std::string(300, '1');
  errno = 0;
  // This call uses the real root, but the 303-character component overflows the 280-byte path and
  // is refused before any file is opened, so the machine's own /sys does not affect the result.
  EXPECT_EQ(dev_path_mapper_name(long_component.c_str(), out), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(dev_path_mapper_name(nullptr, out), nullptr);
}

}  // namespace
}  // namespace oak
