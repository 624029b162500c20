// Opening the volume for oakrun: the quick tests of -c and -a on clean and
// flagged volumes, the refusal of a mounted device, a write-protected device,
// and the hibernation test.
#include "checker/open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "core/device.h"
#include "core/le.h"
#include "core/volume.h"
#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "testing/fixture_volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::ProgramResult;
using testing::RootFile;
using testing::TempFile;

// Tests the opening of volumes at two levels: by running the oakrun program on image files and
// reading its exit status, and by calling the open functions directly on a device. Images are
// freshly formatted or unpacked, then damaged by small helpers that edit bytes on disk.
// Fingerprints taken before and after a run show whether anything was written. The direct tests
// share the global chk_options and the mount table override, so they set these before an open and
// take the override away afterwards. A volume is torn down before its device is deleted.
constexpr s64 kMiB = s64{1} << 20;
constexpr s64 kGiB = s64{1} << 30;

ProgramResult oakrun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OAKRUN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_program(argv);
}

// One way to format an image. The tag gives the -s and -c values, and r4k marks the shapes that
// add -l.
struct Shape {
  const char* tag;
  s64 bytes;
  std::vector<std::string> args;
};

const Shape kShapes[] = {
    {"512/512", 8 * kMiB, {"-s", "512", "-c", "512"}},
    {"512/4k", 8 * kMiB, {"-s", "512", "-c", "4096"}},
    {"512/64k", 16 * kMiB, {"-s", "512", "-c", "65536"}},
    {"512/4k/r4k", 8 * kMiB, {"-s", "512", "-c", "4096", "-l"}},
    {"4k/4k", 8 * kMiB, {"-s", "4096", "-c", "4096"}},
    {"4k/64k/r4k", 16 * kMiB, {"-s", "4096", "-c", "65536", "-l"}},
    {"large 512/512/r4k", 64 * kGiB, {"-s", "512", "-c", "512", "-l"}},
    {"large 512/4k", 64 * kGiB, {"-s", "512", "-c", "4096"}},
    {"large 4k/64k", 64 * kGiB, {"-s", "4096", "-c", "65536"}},
};

TEST(CheckOpen, CleanVolumesNeedNoCheckAndAreNotWritten) {
  auto check = [](const TempFile& img) {
    // Taken once for all four modes, so a write by an earlier mode also shows up in the later
    // comparisons.
    const std::string before = testing::image_fingerprint(img);
    // The quick test, the gate, the dry run and the full check: a clean
    // volume needs nothing and gets nothing written.
    for (const char* mode : {"-c", "-a", "-s", ""}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args;
      if (*mode) args.push_back(mode);
      args.push_back(img.path());
      ProgramResult r = oakrun(args);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(testing::image_fingerprint(img), before);
    }
  };
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.tag);
    TempFile img(s.bytes, "oakrun-open");
    ASSERT_EQ(testing::format_image(img, s.args).status, 0);
    check(img);
  }
  for (const char* name :
       {testing::kWindowsSmallVolume, testing::kWindowsCompressedVolume}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TempFile> img = testing::unpack_test_volume(name);
    OAK_REQUIRE(img, "could not unpack testdata/" << name);
    check(*img);
  }
}

// The library's own fixture volume, a compressed file among its files: a
// full check finds nothing to do, writes nothing, and the compressed file
// still reads as it was written.
TEST(CheckOpen, FixtureVolumeWithACompressedFileIsNotWritten) {
  testing::FixtureVolume fv;
  std::string why;
  std::unique_ptr<TempFile> img =
      testing::fixture_image(OAKFORM_PATH, 20, &fv, &why);
  ASSERT_TRUE(img) << why;
  const testing::FixtureFile* packed = fv.file_labelled("compressed");
  ASSERT_TRUE(packed);
  const std::string before = testing::image_fingerprint(*img);
  ProgramResult r = oakrun({img->path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testing::image_fingerprint(*img), before);
  Volume* vol = vol_mount_path(img->path().c_str(), MF_READ_ONLY);
  ASSERT_TRUE(vol) << errno;
  Inode* ino = inode_fetch(vol, packed->record);
  ASSERT_TRUE(ino) << errno;
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(h) << errno;
  // Without this check the read below could pass on a file stored plainly and prove nothing about
  // compressed data.
  EXPECT_EQ(ADF_COMPRESSED, h->data_flags & ADF_COMPRESSION_MASK);
  std::vector<u8> got(static_cast<std::size_t>(h->data_size));
  EXPECT_EQ(h->data_size, attr_read_at(h, 0, h->data_size, got.data()));
  EXPECT_EQ(packed->streams.front().hash, testing::fixture_hash(got));
  attr_release(h);
  EXPECT_EQ(0, inode_release(ino));
  EXPECT_EQ(0, vol_unmount(vol, 0));
}

void set_dirty(const TempFile& img) {
  // Record 3 is changed in both of its copies, so that the two still agree and the dirty flag is
  // the only thing out of order.
  for (int copy : {0, 1}) {
    ASSERT_TRUE(testing::edit_record(img, 3, [](std::vector<u8>& rec) {
      const s64 a = testing::attr_offset(rec, 0x70);
      ASSERT_GE(a, 0);
      // The attribute's value offset is stored at 0x14 and the flags lie 0x0a into the value. For
      // an attribute at 0x120 with value offset 0x18, f is 0x120 + 0x18 + 0x0a = 0x142.
      const std::size_t f = static_cast<std::size_t>(
          a + le_u16(rec.data(), static_cast<std::size_t>(a) + 0x14) + 0x0a);
      le_put_u16(rec.data(), f, le_u16(rec.data(), f) | 0x1);
    }, copy));
  }
}

// Finds the journal through the first run of record 2's data attribute and clears the clean flag
// directly in the image, so the file system structures around it stay intact.
void unclean_journal(const TempFile& img) {
  const std::vector<u8> rec = testing::read_record(img, 2);
  ASSERT_FALSE(rec.empty());
  const s64 log = testing::first_run_offset(
      rec, testing::attr_offset(rec, 0x80),
      testing::image_geometry(img).cluster_bytes);
  ASSERT_GT(log, 0);
  // The journal starts with two restart pages, and both are changed so that neither still calls
  // the journal clean. The writes land at 0x3e and 0x103e from its start.
  for (s64 page : {s64{0}, s64{4096}}) {
    const u8 zero[2] = {0, 0};
    img.write(log + page + 0x30 + 0x0e, zero, 2);  // the clean flag
  }
}

// Eight bytes are fewer than the 4096 the test wants, so the length alone already counts this file
// as hibernation data.
void hibernated(const TempFile& img) {
  RootFile f{"hiberfil.sys", 20, {'h', 'i', 'b', 'r', 1, 2, 3, 4}};
  ASSERT_TRUE(testing::add_root_file(img, f));
}

TEST(CheckOpen, FlaggedVolumesNeedAFullCheck) {
  struct Case {
    const char* what;
    std::function<void(const TempFile&)> apply;
  };
  const Case cases[] = {
      {"dirty flag", set_dirty},
      {"unclean journal", unclean_journal},
      {"hibernation file", hibernated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own image, so only one of the three reasons can be behind the status.
    TempFile img(8 * kMiB, "oakrun-open");
    ASSERT_EQ(testing::format_image(img, {}).status, 0);
    // The image has to pass before the change; otherwise a 100 afterwards could come from the
    // formatting.
    ASSERT_EQ(oakrun({"-c", img.path()}).status, 0);
    c.apply(img);
    const std::string before = testing::image_fingerprint(img);
    ProgramResult r = oakrun({"-c", img.path()});
    EXPECT_EQ(r.status, 100) << r.out;
    EXPECT_EQ(r.out, "");
    // -c mounts read-only: nothing is reset, cleared or deleted.
    EXPECT_EQ(testing::image_fingerprint(img), before);
  }
}

TEST(CheckOpen, DeviceInTheMountTableIsRefused) {
  TempFile img(8 * kMiB, "oakrun-open");
  ASSERT_EQ(testing::format_image(img, {}).status, 0);
  // A listed device is refused whatever its mount options, so a read-only mount counts as well.
  for (const char* options : {"rw", "ro"}) {
    SCOPED_TRACE(options);
    TempFile table(0, "mounts");
    const std::string text = img.path() + " /mnt/x ntfs " + options + " 0 0\n";
    table.write(0, text.data(), static_cast<s64>(text.size()));
    vol_mount_table_override(table.path().c_str());
    // The options are global, so values left by another test are wiped before the device path is
    // set.
    chk_options = CheckOptions{};
    chk_options.device_path = img.path().c_str();
    Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_TRUE(dev);
    // A non-null start value, never dereferenced, lets the check below prove that a refusal sets
    // *vol to null.
    Volume* vol = reinterpret_cast<Volume*>(1);
    EXPECT_EQ(chk_open_volume(dev, &vol), 1);
    EXPECT_EQ(vol, nullptr);
    EXPECT_FALSE(dev->state_bits & DS_OPEN) << "the device was opened";
    dev_delete(dev);
    vol_mount_table_override(nullptr);
  }
  // Not listed: the same device opens.
  TempFile table(0, "mounts");
  // The table is empty this time, while chk_options still names the image from the last round of
  // the loop.
  vol_mount_table_override(table.path().c_str());
  Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
  Volume* vol = nullptr;
  EXPECT_EQ(chk_open_volume(dev, &vol), 0);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol_teardown(vol), 0);
  dev_delete(dev);
  vol_mount_table_override(nullptr);
}

TEST(CheckOpen, WriteProtectedDeviceEndsWith23) {
  TempFile img(8 * kMiB, "oakrun-open");
  ASSERT_EQ(testing::format_image(img, {}).status, 0);
  unclean_journal(img);  // a full check would have to write
  const std::string losetup = testing::program_path("losetup");
  if (losetup.empty()) GTEST_SKIP() << "this machine has no losetup";
  // The loop device is attached read-only, on the first free node, and --show prints that node's
  // name.
  ProgramResult loop =
      testing::run_program({losetup, "-r", "-f", "--show", img.path()});
  // Cuts the output at the line end, so "/dev/loop3\n" becomes "/dev/loop3".
  std::string node = loop.out.substr(0, loop.out.find('\n'));
  if (loop.status != 0 || node.rfind("/dev/loop", 0) != 0)
    GTEST_SKIP() << "this machine cannot provide a read-only loop device: "
                 << loop.out;
  const std::string before = testing::image_fingerprint(img);
  ProgramResult r = oakrun({node});
  ProgramResult fast = oakrun({"-c", node});
  // Detached before the results are judged, so a failed expectation does not leave the loop device
  // behind.
  testing::run_program({losetup, "-d", node});
  EXPECT_EQ(r.status, 23) << r.out;
  EXPECT_EQ(r.out, "");
  // -c mounts read-only and says what the journal needs.
  EXPECT_EQ(fast.status, 100) << fast.out;
  EXPECT_EQ(testing::image_fingerprint(img), before);
}

// The hibernation file's first 4096 bytes decide; a short file counts as
// hibernation data.
TEST(CheckOpen, HibernationTest) {
  struct Case {
    const char* what;
    std::vector<u8> content;  // resident data, when no cluster is used
    // Also picks the kind of file: -2 adds none, -1 stores content in the record, and 0 or more
    // uses clusters.
    s64 size;                 // non-resident data over a zero cluster
    s64 nonzero_at;           // a byte set in that cluster, or -1
    int result;
    int err;  // of a failure
  };
  const Case cases[] = {
      {"no file", {}, -2, -1, 0, 0},
      {"empty file", {}, -1, -1, -1, EPERM},
      {"100 bytes", std::vector<u8>(100, 0), -1, -1, -1, EPERM},
      {"signature", {'H', 'I', 'B', 'R'}, -1, -1, -1, EPERM},
      {"4096 zero bytes", {}, 4096, -1, 0, 0},
      {"a word set at 2000", {}, 4096, 2000, -1, EPERM},
      {"a byte set past 4096", {}, 8192, 5000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oakrun-hiber");
    // The cluster size is fixed because the offsets below are worked out with 4096.
    ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
    if (c.size != -2) {
      RootFile f{"hiberfil.sys", 20, c.content};
      if (c.size >= 0) {
        // Clusters near the end of an oakform volume are free and zero.
        f.lcn = 1800;
        // Rounds up to whole clusters: 4096 bytes take (4096 + 4095) / 4096 = 1, and 8192 take 2.
        f.clusters = (c.size + 4095) / 4096;
        f.size = c.size;
        if (c.nonzero_at >= 0) {
          const u8 one = 1;
          // Cluster 1800 starts at byte 7372800, inside the 8388608 of the image. An offset of
          // 2000 falls within the 4096 bytes examined, while 5000 lies in the second cluster and
          // is not looked at.
          img.write(f.lcn * 4096 + c.nonzero_at, &one, 1);
        }
      }
      ASSERT_TRUE(testing::add_root_file(img, f));
    }
    Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
    // A read-only attach must succeed even with hibernation data present, so that
    // chk_is_hibernated can be called on its own.
    Volume* vol = vol_attach_device(dev, MF_CHECKER | MF_READ_ONLY);
    ASSERT_TRUE(vol) << errno;
    // Cleared so that an EPERM seen afterwards comes from the call under test.
    errno = 0;
    EXPECT_EQ(chk_is_hibernated(vol), c.result);
    if (c.result) {
      EXPECT_EQ(errno, c.err);
    }
    // The gate turns a -1 from the hibernation test into 100; the fresh image gives it no other
    // reason.
    EXPECT_EQ(chk_needs_full_check(dev, vol), c.result ? 100 : 0);
    EXPECT_EQ(vol_teardown(vol), 0);
    dev_delete(dev);
  }
}

// A hibernated volume mounts on the second attempt, without the test.
TEST(CheckOpen, HibernatedVolumeOpensWithoutTheTest) {
  TempFile img(8 * kMiB, "oakrun-hiber");
  ASSERT_EQ(testing::format_image(img, {}).status, 0);
  hibernated(img);
  Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
  errno = 0;
  // Shows that a writable attach without the skip flag is refused, which is the first attempt
  // chk_open_volume makes. The same device is then used again for the open.
  EXPECT_EQ(vol_attach_device(dev, MF_CHECKER | MF_NO_CACHES), nullptr);
  EXPECT_EQ(errno, EPERM);
  chk_options = CheckOptions{};
  chk_options.device_path = img.path().c_str();
  TempFile table(0, "mounts");
  // An empty table keeps the machine's own mounts out of the result.
  vol_mount_table_override(table.path().c_str());
  Volume* vol = nullptr;
  EXPECT_EQ(chk_open_volume(dev, &vol), 0);
  vol_mount_table_override(nullptr);
  ASSERT_TRUE(vol);
  // Skipping the test at mount time does not hide the file: the gate looks for it again and still
  // asks for a full check.
  EXPECT_EQ(chk_needs_full_check(dev, vol), 100);
  EXPECT_EQ(vol_teardown(vol), 0);
  dev_delete(dev);
}

}  // namespace
}  // namespace oak
