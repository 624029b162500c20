/*
 * Covers the mount-table lookup and then whole mounts of image files. The lookup tests feed
 * vol_mount_state a table and a busy probe of their own, set through process-wide overrides that
 * the fixture resets. The mount tests format or unpack an image, often patch its records or raw
 * bytes, mount it with a set of flags, and compare the errno and the image bytes with what those
 * flags allow. Patches are made while no volume is mounted, and the bytes are mostly compared
 * after the holder's scope has closed, so that teardown writes count too.
 */
#include "volume/mount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "core/device.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

// The overrides outlive a single test, so TearDown puts both back to the defaults; otherwise a
// later test would read a table that no longer exists. The image file plays the part of the device
// named in the table.
class MountTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vol_mount_table_override(nullptr);
    vol_mount_busy_probe_override(nullptr);
  }
  void use_table(const std::string& text) {
    table_.write(0, text.data(), static_cast<s64>(text.size()));
    vol_mount_table_override(table_.path().c_str());
  }
  TempFile image_{4096, "dev"};
  TempFile table_{0, "mounts"};
};

TEST_F(MountTableTest, FlagsOfTheMatchingEntry) {
  struct Case {
    const char* what;
    std::string mount_point, options;
    u32 state;
  };
  // With "ro,rw" the entry counts as writable, so finding "ro" alone does not settle it. A mount
  // point of "/" adds MST_ROOT on top of the other bits.
  const Case cases[] = {
      {"read-write", "/mnt/x", "rw,noatime", MST_MOUNTED},
      {"root", "/", "rw", MST_MOUNTED | MST_ROOT},
      {"read-only", "/mnt/x", "ro,noatime", MST_MOUNTED | MST_READ_ONLY},
      {"ro and rw", "/mnt/x", "ro,rw", MST_MOUNTED},
      {"read-only root", "/", "ro", MST_MOUNTED | MST_ROOT | MST_READ_ONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile table(0, "mounts");
    // The proc line comes first, so the scan has to pass over an entry that does not match.
    std::string text = "proc /proc proc rw 0 0\n" + image_.path() + " " +
                       c.mount_point + " ntfs " + c.options + " 0 0\n";
    table.write(0, text.data(), static_cast<s64>(text.size()));
    vol_mount_table_override(table.path().c_str());
    // Filled with ones so that bits merely or-ed into the caller's value would show; the function
    // must assign the whole word.
    u32 state = 0xFFFF;
    ASSERT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
    EXPECT_EQ(state, c.state);
  }
}

TEST_F(MountTableTest, ADifferentPathToTheSameNodeMatches) {
  std::string link = image_.path() + ".link";
  ASSERT_EQ(symlink(image_.path().c_str(), link.c_str()), 0);
  // The table names the link and the query names the file, so comparing the two strings would not
  // find the entry.
  use_table(link + " /mnt/y ntfs rw 0 0\n");
  u32 state = 0;
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, MST_MOUNTED);
  unlink(link.c_str());
}

TEST_F(MountTableTest, NotListed) {
  // One entry is a path that does not exist and the other is no path at all. Neither may turn the
  // lookup into an error: it succeeds and replaces the 7 with 0.
  use_table("/dev/nothing-like-it /mnt ntfs rw 0 0\nnone /x tmpfs rw 0 0\n");
  u32 state = 7;
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, 0u);
}

TEST_F(MountTableTest, Failures) {
  u32 state = 0;
  // An unreadable table is an error, unlike a readable one that lacks the device.
  vol_mount_table_override("/nonexistent/mounts");
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), -1);
  vol_mount_table_override(nullptr);
  errno = 0;
  EXPECT_EQ(vol_mount_state("/nonexistent/device", &state), -1);
  EXPECT_EQ(vol_mount_state(nullptr, &state), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vol_scan_mount_table(image_.path().c_str(), nullptr), -1);
}

TEST_F(MountTableTest, BusyProbe) {
  use_table("none /x tmpfs rw 0 0\n");
  // The unary plus turns the captureless lambda into a plain function pointer. The table does not
  // list the image, so the busy bit must come from the probe alone.
  vol_mount_busy_probe_override(+[](const char*) { return 1; });
  u32 state = 0;
  ASSERT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, MST_BUSY);
  // The real probe looks at block devices only: a regular file is never busy.
  vol_mount_busy_probe_override(nullptr);
  ASSERT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, 0u);
}

TEST_F(MountTableTest, TheSystemTable) {
  vol_mount_table_override(nullptr);
  if (access("/proc/mounts", R_OK) != 0) GTEST_SKIP() << "no /proc/mounts";
  u32 state = 0;
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  // Only the mounted bit is tested, since this runs against the live system's table.
  EXPECT_EQ(state & MST_MOUNTED, 0u);
}


// --- Mounting whole images.

constexpr u32 kCheckerFlags = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

// A device over an image file and the volume mounted on it; the volume is
// torn down and the device deleted when the holder goes.
struct Mounted {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  // Stays 0 when the device itself could not be created, so a null vol with err 0 points to
  // dev_new and not to the mount.
  int err = 0;  // errno of a failed mount

  Mounted(const std::string& path, u32 flags) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (!dev) return;
    // Cleared before the mount and saved right after it, so later calls in the test cannot disturb
    // the reported errno.
    errno = 0;
    vol = vol_attach_device(dev, flags);
    if (!vol) err = errno;
  }
  // For a device owned by the caller, such as a FaultDevice's: dev stays null, so the destructor
  // tears down the volume and does not delete the device.
  explicit Mounted(Device* device, u32 flags) {
    errno = 0;
    vol = vol_attach_device(device, flags);
    if (!vol) err = errno;
  }
  ~Mounted() {
    if (vol) vol_teardown(vol);
    if (dev) dev_delete(dev);
  }
  // A copy would tear down the same volume and delete the same device twice.
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
};

// Zero bits of a byte string.
s64 zero_bits(const std::vector<u8>& bytes) {
  s64 n = 0;
  // A byte of 0x0f has four set bits and so adds 8 - 4 = 4.
  for (u8 b : bytes) n += 8 - __builtin_popcount(b);
  return n;
}

// What a mounted volume must show of the image it came from; sleuthkit's
// icat reads the two bitmaps for the free counts.
void expect_mounted_facts(const TempFile& img, Volume* vol, const char* label) {
  // Being an ASSERT in a helper, this returns to the caller, which goes on running; the callers
  // therefore test m.vol themselves first.
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->version_major, 3);
  EXPECT_EQ(vol->version_minor, 1);
  EXPECT_STREQ(vol->label_text, label);
  EXPECT_EQ(vol->upcase_units, 65536u);
  EXPECT_EQ(vol->attrdef_bytes, 2560);
  EXPECT_EQ(vol_version_ok(vol), 0);
  ASSERT_TRUE(vol->volume_inode && vol->bitmap_inode && vol->bitmap_data);
  ASSERT_EQ(vol_count_free(vol), 0);
  // Record 6 is $Bitmap, so its zero bits are the free clusters.
  const std::vector<u8> bitmap = icat_bytes(img, "6");
  ASSERT_FALSE(bitmap.empty());
  EXPECT_EQ(vol->free_cluster_total, zero_bits(bitmap));
  // Attribute 176 (0xb0) of record 0 is the $BITMAP of $MFT, one bit per record.
  const std::vector<u8> mft_bitmap = icat_bytes(img, "0-176");
  ASSERT_FALSE(mft_bitmap.empty());
  // Allocated bytes past the data size could still map eight records each. With 4096 bytes
  // allocated and 8 in use, (4096 - 8) * 8 = 32704 records are added to the zero bits.
  EXPECT_EQ(vol->free_record_total,
            zero_bits(mft_bitmap) + 8 * (vol->mft_bitmap->allocated_size -
                                         vol->mft_bitmap->data_size));
}

struct ImageShape {
  const char* tag;
  s64 bytes;
  int sector;
  int cluster;
  bool large_records;
};

constexpr s64 kMiB = s64{1} << 20;
constexpr s64 kGiB = s64{1} << 30;

// The sizes stretch the bitmap both ways: 16 MiB in 64 KiB clusters is 256 clusters, while 64 GiB
// in 512-byte clusters is 2^27, which needs a 16 MiB bitmap.
const ImageShape kShapes[] = {
    {"512/512", 8 * kMiB, 512, 512, false},
    {"512/4k", 8 * kMiB, 512, 4096, false},
    {"512/64k", 16 * kMiB, 512, 65536, false},
    {"512/4k/r4k", 8 * kMiB, 512, 4096, true},
    {"4k/4k", 8 * kMiB, 4096, 4096, false},
    {"4k/64k/r4k", 16 * kMiB, 4096, 65536, true},
    {"large 512/512/r4k", 64 * kGiB, 512, 512, true},
    {"large 512/4k", 64 * kGiB, 512, 4096, false},
    {"large 4k/64k", 64 * kGiB, 4096, 65536, false},
};

std::vector<std::string> shape_args(const ImageShape& s) {
  std::vector<std::string> a = {"-s", std::to_string(s.sector), "-c",
                                std::to_string(s.cluster), "-L", "OakTest"};
  // Passed only for the shapes tagged r4k; the others take the formatter's default record size.
  if (s.large_records) a.push_back("-l");
  return a;
}

TEST(VolumeMount, EveryFormatterGeometryMountsInCheckerMode) {
  OAK_REQUIRE(have_program("icat"), "sleuthkit is not installed");
  for (const ImageShape& shape : kShapes) {
    SCOPED_TRACE(shape.tag);
    TempFile img(shape.bytes, "oak-mount");
    ProgramResult fmt = format_image(img, shape_args(shape));
    ASSERT_EQ(fmt.status, 0) << fmt.out;
    // Taken before the mount and compared after its scope has closed, so writes made by the
    // teardown would be noticed as well.
    const std::string before = image_fingerprint(img);
    {
      Mounted m(img.path(), kCheckerFlags);
      ASSERT_TRUE(m.vol) << "errno " << m.err;
      expect_mounted_facts(img, m.vol, "OakTest");
      EXPECT_EQ(m.vol->cluster_bytes, static_cast<u32>(shape.cluster));
      // MF_CHECKER shows up in the volume as VS_REPAIR_MODE, and MF_NO_CACHES as VS_NO_CACHES.
      EXPECT_EQ(m.vol->state_bits & (VS_REPAIR_MODE | VS_NO_CACHES),
                u32{VS_REPAIR_MODE | VS_NO_CACHES});
    }
    // A clean volume mounted and taken down again is not written to.
    EXPECT_EQ(image_fingerprint(img), before);
  }
}

TEST(VolumeMount, WindowsVolumesMount) {
  OAK_REQUIRE(have_program("icat"), "sleuthkit is not installed");
  for (const char* name : {kWindowsSmallVolume, kWindowsCompressedVolume}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TempFile> img = unpack_test_volume(name);
    OAK_REQUIRE(img, "could not unpack testdata/" << name);
    const std::string before = file_digest(img->path());
    // The expected label is taken from sleuthkit's output instead of being written down here.
    const ProgramResult fs = run_program({program_path("fsstat"), img->path()});
    const std::string key = "Volume Name: ";
    const std::size_t at = fs.out.find(key);
    ASSERT_NE(at, std::string::npos) << fs.out;
    // The label runs from the end of the key to the line break. With the key at 10, its 13
    // characters and the break at 30, it starts at 23 and has 30 - 10 - 13 = 7 characters.
    const std::string label =
        fs.out.substr(at + key.size(), fs.out.find('\n', at) - at - key.size());
    {
      Mounted m(img->path(), kCheckerFlags);
      ASSERT_TRUE(m.vol) << "errno " << m.err;
      expect_mounted_facts(*img, m.vol, label.c_str());
    }
    // Holds only while the journals of these volumes are clean, because a checker mount resets an
    // unclean one.
    EXPECT_EQ(file_digest(img->path()), before);
  }
}

// Changes one byte of mirror record 3 ($Volume) inside its used part, with
// the mirror copy's protection kept intact.
void make_mirror_differ(const TempFile& img) {
  ASSERT_TRUE(edit_record(img, 3, [](std::vector<u8>& rec) {
    const s64 info = attr_offset(rec, 0x70);
    ASSERT_GE(info, 0);
    // The xor with a non-zero constant is certain to change the byte, and a second call would
    // restore it, so call this once per image.
    rec[static_cast<std::size_t>(info) + 0x0e] ^= 0x5a;  // the instance
  }, /*copy=*/1));
}

std::vector<u8> mirror_bytes(const TempFile& img, s64 records) {
  const ImageGeometry g = image_geometry(img);
  return img.read(g.mirror_offset, records * g.record_bytes);
}
std::vector<u8> mft_bytes(const TempFile& img, s64 records) {
  const ImageGeometry g = image_geometry(img);
  return img.read(g.mft_offset, records * g.record_bytes);
}

TEST(VolumeMount, MirrorTruthTable) {
  struct Case {
    const char* what;
    u32 flags;
    int err;        // 0: mounts
    bool rewritten; // the mirror then equals $MFT's first records
  };
  // MF_FIX_MIRROR acts only on a writable mount outside checker mode; with MF_CHECKER the
  // difference stays fatal even when the fix is asked for. A plain read-only mount is the one case
  // that accepts the difference and leaves it there.
  const Case cases[] = {
      {"read-only: ignored", MF_READ_ONLY, 0, false},
      {"read-only checker: fatal", MF_READ_ONLY | MF_CHECKER, EIO, false},
      {"checker with fix: fatal", kCheckerFlags, EIO, false},
      {"writable with fix: rewritten", MF_FIX_MIRROR | MF_NO_CACHES, 0, true},
      {"writable without fix: fatal", MF_NO_CACHES, EIO, false},
      {"load only, writable: fatal", MF_LOAD_ONLY, EIO, false},
      {"load only with fix: rewritten", MF_LOAD_ONLY | MF_FIX_MIRROR, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-mirror");
    ASSERT_EQ(format_image(img, {"-L", "Mirror"}).status, 0);
    const std::vector<u8> clean_mirror = mirror_bytes(img, 4);
    make_mirror_differ(img);
    const std::vector<u8> damaged = mirror_bytes(img, 4);
    // Proves that the edit reached the mirror, without which the cases expecting no change would
    // mean nothing.
    ASSERT_NE(damaged, clean_mirror);
    {
      Mounted m(img.path(), c.flags);
      EXPECT_EQ(m.vol != nullptr, c.err == 0);
      EXPECT_EQ(m.err, c.err);
      if (m.vol) {
        EXPECT_EQ(m.vol->mirror_records, 4u);
      }
    }
    if (c.rewritten) {
      // The second comparison settles the direction of the copy: had the damaged mirror been
      // copied over $MFT, the two would agree but differ from the bytes saved before the damage.
      EXPECT_EQ(mirror_bytes(img, 4), mft_bytes(img, 4));
      EXPECT_EQ(mirror_bytes(img, 4), clean_mirror);
    } else {
      EXPECT_EQ(mirror_bytes(img, 4), damaged);
    }
  }
}

TEST(VolumeMount, DamagedInUseRecordInEitherCopyIsEio) {
  for (int copy : {0, 1}) {
    SCOPED_TRACE(copy ? "$MFTMirr" : "$MFT");
    TempFile img(8 * kMiB, "oak-mirror");
    ASSERT_EQ(format_image(img, {}).status, 0);
    // Record 2 keeps its in-use flag but loses its magic.
    const ImageGeometry g = image_geometry(img);
    const s64 at = record_offset(img, 2, copy);
    // Only the four magic bytes change, so the record's flags still mark it as in use.
    img.write(at, "XILE", 4);
    ASSERT_GT(g.record_bytes, 0);
    // Read-only mounts tolerate a differing mirror, never a damaged record.
    Mounted m(img.path(), MF_READ_ONLY);
    EXPECT_FALSE(m.vol);
    EXPECT_EQ(m.err, EIO);
  }
}

TEST(VolumeMount, MirrorWriteFailureFailsTheMount) {
  TempFile img(8 * kMiB, "oak-mirror");
  ASSERT_EQ(format_image(img, {}).status, 0);
  make_mirror_differ(img);
  const std::vector<u8> damaged = mirror_bytes(img, 4);
  auto fd = FaultDevice::over_file(img.path());
  // ENOSPC, not EIO, so that the failed repair cannot be mistaken for a refused mirror difference,
  // which reports EIO.
  fd->fail_at(FaultDevice::kPwrite, image_geometry(img).mirror_offset, ENOSPC);
  Mounted m(fd->dev(), MF_FIX_MIRROR | MF_NO_CACHES);
  EXPECT_FALSE(m.vol);
  EXPECT_EQ(m.err, ENOSPC);
  EXPECT_EQ(mirror_bytes(img, 4), damaged);
  // The mount opened the device, so its failure path has to close it again although the caller
  // keeps the object.
  EXPECT_FALSE(fd->dev()->state_bits & DS_OPEN);
}

// The $LogFile bytes of an image, through sleuthkit.
std::vector<u8> logfile_bytes(const TempFile& img) { return icat_bytes(img, "2"); }

// Clears the clean flag of both restart pages (client 0 stays in use): the
// journal then holds work to replay.
void make_journal_unclean(const TempFile& img) {
  const std::vector<u8> rec = read_record(img, 2);
  ASSERT_FALSE(rec.empty());
  const s64 log = first_run_offset(rec, attr_offset(rec, 0x80),
                                   image_geometry(img).cluster_bytes);
  ASSERT_GT(log, 0);
  // The flags word lies at 0x30 + 0x0e = 0x3e of each restart page, which for the second page is
  // byte 4158 of the log. The sixteen bytes rewritten do not reach the end of a 512-byte sector,
  // where the page's protection words are, so they need no new protection.
  for (s64 page : {s64{0}, s64{4096}}) {
    std::vector<u8> area = img.read(log + page + 0x30, 0x10);
    // 0x0002 is the clean flag that the formatter sets; finding anything else would mean that the
    // offset is wrong.
    ASSERT_EQ(le_u16(area.data(), 0x0e), 0x0002);
    le_put_u16(area.data(), 0x0e, 0);
    img.write(log + page + 0x30, area.data(), static_cast<s64>(area.size()));
  }
}

TEST(VolumeMount, JournalPolicyTruthTable) {
  OAK_REQUIRE(have_program("icat"), "sleuthkit is not installed");
  struct Case {
    const char* what;
    u32 flags;
    bool reset;
  };
  // MF_KEEP_JOURNAL counts only together with MF_CHECKER. MF_REPLAY_FIRST keeps the log too:
  // attaching a device does no replay itself and leaves the work in place. Read-only and load-only
  // mounts do not touch the log.
  const Case cases[] = {
      {"checker: reset", kCheckerFlags, true},
      {"checker keeping the journal: kept", kCheckerFlags | MF_KEEP_JOURNAL,
       false},
      {"plain writable: reset", MF_NO_CACHES, true},
      {"replay first: kept", MF_NO_CACHES | MF_REPLAY_FIRST, false},
      {"keep-journal without checker: reset", MF_NO_CACHES | MF_KEEP_JOURNAL,
       true},
      {"read-only: untouched", MF_READ_ONLY, false},
      {"read-only checker: untouched", MF_READ_ONLY | MF_CHECKER, false},
      {"load only: untouched", MF_LOAD_ONLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-journal");
    ASSERT_EQ(format_image(img, {}).status, 0);
    const std::vector<u8> fresh = logfile_bytes(img);
    // More than the two restart pages, so the comparison also covers log records.
    ASSERT_GT(fresh.size(), 8192u);
    make_journal_unclean(img);
    const std::vector<u8> unclean = logfile_bytes(img);
    ASSERT_NE(unclean, fresh);
    {
      Mounted m(img.path(), c.flags);
      ASSERT_TRUE(m.vol) << "errno " << m.err;
    }
    // A reset journal is byte for byte what oakform writes for its size.
    EXPECT_EQ(logfile_bytes(img) == fresh, c.reset);
    // With both comparisons, a partly reset log fails in either kind of case, since it equals
    // neither the fresh nor the unclean bytes.
    EXPECT_EQ(logfile_bytes(img) == unclean, !c.reset);
    // ...and reads as clean at the next mount.
    Mounted again(img.path(), MF_NO_CACHES | MF_REPLAY_FIRST);
    ASSERT_TRUE(again.vol);
    errno = 0;
    EXPECT_EQ(vol_journal_clean_check(again.vol), c.reset ? 0 : -1);
    EXPECT_EQ(errno, c.reset ? 0 : EOPNOTSUPP);
  }
}

TEST(VolumeMount, MountPathOwnsItsDevice) {
  TempFile img(8 * kMiB, "oak-path");
  ASSERT_EQ(format_image(img, {"-L", "ByName"}).status, 0);
  // Given a path, the mount makes the device itself and marks the volume with VS_OWN_DEVICE, so
  // the test has no device to delete.
  Volume* vol = vol_mount_path(img.path().c_str(), kCheckerFlags);
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->state_bits & VS_OWN_DEVICE);
  EXPECT_STREQ(vol->label_text, "ByName");
  EXPECT_EQ(vol_unmount(vol, 0), 0);

  // The dry run keeps every write in memory: an unclean journal is reset in
  // the overlay only.
  make_journal_unclean(img);
  const std::string unclean = image_fingerprint(img);
  vol = vol_mount_path(img.path().c_str(), MF_DRY_RUN | MF_NO_CACHES);
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->device->state_bits & DS_OVERLAY);
  // Reads through the overlay and so sees the reset journal, while the fingerprint below shows
  // that the file still holds the unclean one.
  EXPECT_EQ(vol_journal_clean_check(vol), 0);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
  EXPECT_EQ(image_fingerprint(img), unclean);

  struct Case {
    const char* what;
    const char* path;
    u32 flags;
    int err;
  };
  // Kept as a named string because the cases hold only its c_str() pointer.
  const std::string missing = img.path() + ".missing";
  const Case cases[] = {
      // The replay before the mount cannot open the device either.
      {"replay first, no such device", missing.c_str(),
       MF_REPLAY_FIRST | MF_FIX_MIRROR, ENOENT},
      {"no such device", missing.c_str(), MF_NO_CACHES, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(vol_mount_path(c.path, c.flags), nullptr);
    EXPECT_EQ(errno, c.err);
  }
  errno = 0;
  EXPECT_EQ(vol_unmount(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(image_fingerprint(img), unclean);
}

// Hostile system records: each patch makes the mount fail with its errno,
// and nothing is written.
TEST(VolumeMount, HostileSystemValuesAreRefused) {
  struct Case {
    const char* what;
    s64 record;
    std::function<void(std::vector<u8>&)> patch;
    int err;
  };
  // Returns the start of the attribute's header, so the offsets in the patches count from there. A
  // missing attribute is reported with EXPECT, because ASSERT cannot be used in a lambda that
  // returns a value; the null result makes the patch do nothing.
  auto value_of = [](std::vector<u8>& rec, u32 type) -> u8* {
    const s64 a = attr_offset(rec, type);
    EXPECT_GE(a, 0);
    return a < 0 ? nullptr : rec.data() + a;
  };
  const Case cases[] = {
      {"$VOLUME_INFORMATION of 8 bytes", 3,
       [&](std::vector<u8>& rec) {
         // Offset 0x10 is the value length. Eight bytes end just where the major version at 0x08
         // would begin.
         if (u8* a = value_of(rec, 0x70)) le_put_u32(a, 0x10, 8);
       },
       EIO},
      {"$VOLUME_INFORMATION value past its record", 3,
       [&](std::vector<u8>& rec) {
         if (u8* a = value_of(rec, 0x70)) le_put_u32(a, 0x10, 0x400);
       },
       EIO},
      {"$VOLUME_NAME value past its record", 3,
       [&](std::vector<u8>& rec) {
         // 0x3f0 is 1008, less than a 1024-byte record, so a test of the length alone would not
         // catch it; the value's start offset has to be added.
         if (u8* a = value_of(rec, 0x60)) le_put_u32(a, 0x10, 0x3f0);
       },
       EIO},
      {"$AttrDef of 4 GiB", 4,
       [&](std::vector<u8>& rec) {
         if (u8* a = value_of(rec, 0x80)) {
           // Offsets 0x28, 0x30 and 0x38 hold the allocated, data and initialised sizes. They are
           // set so that none exceeds the one before it, which leaves the sheer size as the thing
           // to refuse.
           le_put_s64(a, 0x28, s64{0xffffffff} + 1);
           le_put_s64(a, 0x30, s64{0xffffffff});
           le_put_s64(a, 0x38, s64{0xffffffff});
         }
       },
       EINVAL},
      {"$AttrDef of 2 MiB", 4,
       [&](std::vector<u8>& rec) {
         if (u8* a = value_of(rec, 0x80)) {
           le_put_s64(a, 0x28, 2 * kMiB);
           le_put_s64(a, 0x30, 2 * kMiB);
           le_put_s64(a, 0x38, 2 * kMiB);
         }
       },
       EINVAL},
      {"$UpCase of 256 KiB", 10,
       [&](std::vector<u8>& rec) {
         if (u8* a = value_of(rec, 0x80)) {
           // 256 KiB is 131072 units, twice the 65536 values that a UTF-16 unit can take.
           le_put_s64(a, 0x28, 256 * 1024);
           le_put_s64(a, 0x30, 256 * 1024);
           le_put_s64(a, 0x38, 256 * 1024);
         }
       },
       EINVAL},
      {"$UpCase of 0x7e units", 10,
       [&](std::vector<u8>& rec) {
         if (u8* a = value_of(rec, 0x80)) {
           // 0xfc is 252 bytes, or 126 units (0x7e), too few to cover ASCII. The allocated size
           // can stay, as it is still the larger one.
           le_put_s64(a, 0x30, 0xfc);
           le_put_s64(a, 0x38, 0xfc);
         }
       },
       EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-hostile");
    ASSERT_EQ(format_image(img, {}).status, 0);
    ASSERT_TRUE(edit_record(img, c.record, c.patch));
    // Records the mirror holds are patched in both copies.
    if (c.record < 4) {
      // With one copy patched the two would differ, and the checker mount would fail with EIO for
      // that reason, hiding the check under test.
      ASSERT_TRUE(edit_record(img, c.record, c.patch, 1));
    }
    const std::string before = image_fingerprint(img);
    // Run in both modes because the refusal must not depend on write access. The u32{} gives both
    // list elements the same type.
    for (u32 flags : {kCheckerFlags, u32{MF_READ_ONLY}}) {
      Mounted m(img.path(), flags);
      EXPECT_FALSE(m.vol);
      EXPECT_EQ(m.err, c.err) << "flags " << std::hex << flags;
    }
    EXPECT_EQ(image_fingerprint(img), before);
  }
}

TEST(VolumeMount, CaseSensitiveUpcaseTableIsRefused) {
  TempFile img(8 * kMiB, "oak-upcase");
  ASSERT_EQ(format_image(img, {}).status, 0);
  const std::vector<u8> rec = read_record(img, 10);
  const s64 at = first_run_offset(rec, attr_offset(rec, 0x80),
                                  image_geometry(img).cluster_bytes);
  ASSERT_GT(at, 0);
  u8 unit[2] = {'a', 0};
  // The table is indexed by unit at two bytes each, so the entry for 'a' (0x61) is at byte 194.
  img.write(at + 2 * 'a', unit, 2);  // "a" upcases to "a"
  Mounted m(img.path(), MF_READ_ONLY);
  EXPECT_FALSE(m.vol);
  EXPECT_EQ(m.err, EIO);
}

TEST(VolumeMount, VolumeWithoutNameHasAnEmptyLabel) {
  TempFile img(8 * kMiB, "oak-noname");
  ASSERT_EQ(format_image(img, {"-L", "Gone"}).status, 0);
  for (int copy : {0, 1}) {
    ASSERT_TRUE(edit_record(img, 3, [](std::vector<u8>& rec) {
      const s64 a = attr_offset(rec, 0x60);
      ASSERT_GE(a, 0);
      // The old label text stays in the record under a type that is not looked up, so an empty
      // label shows that a missing $VOLUME_NAME is accepted.
      le_put_u32(rec.data(), static_cast<std::size_t>(a), 0x61);  // unknown
      // Keep the record's attributes in order: type 0x61 sorts before 0x70.
    }, copy));
  }
  Mounted m(img.path(), MF_READ_ONLY);
  ASSERT_TRUE(m.vol) << m.err;
  EXPECT_STREQ(m.vol->label_text, "");
}


TEST(VolumeMount, LabelThatDoesNotConvertKeepsItsLowBytes) {
  TempFile img(8 * kMiB, "oak-label");
  ASSERT_EQ(format_image(img, {"-L", "ABCD"}).status, 0);
  for (int copy : {0, 1}) {
    ASSERT_TRUE(edit_record(img, 3, [](std::vector<u8>& rec) {
      const s64 a = attr_offset(rec, 0x60);
      ASSERT_GE(a, 0);
      u8* v = rec.data() + a + le_u16(rec.data(), static_cast<std::size_t>(a) + 0x14);
      // Eight bytes are four units, so the new units fit over "ABCD" without changing any length.
      ASSERT_EQ(le_u32(rec.data(), static_cast<std::size_t>(a) + 0x10), 8u);
      // An unpaired surrogate makes the label unconvertible.
      const u16 units[] = {0xd800, 'B', 0x00e9, 0x1234};
      for (int i = 0; i < 4; ++i) le_put_u16(v, 2 * static_cast<std::size_t>(i), units[i]);
    }, copy));
  }
  Mounted m(img.path(), MF_READ_ONLY);
  ASSERT_TRUE(m.vol) << m.err;
  // Units up to 0xff keep their low byte, here 'B' and 0xe9. Larger ones become '_': 0x1234 does
  // not turn into its low byte 0x34, which would read as '4'.
  EXPECT_STREQ(m.vol->label_text, "_B\xe9_");
}


TEST(VolumeMount, ShortMirrorIsComparedAsFarAsItGoes) {
  TempFile img(8 * kMiB, "oak-mirror");
  ASSERT_EQ(format_image(img, {}).status, 0);
  const s64 rb = image_geometry(img).record_bytes;
  // $MFTMirr holds two records only; record 3 differs past its end.
  for (int copy : {0, 1}) {
    ASSERT_TRUE(edit_record(img, 1, [rb](std::vector<u8>& rec) {
      const s64 a = attr_offset(rec, 0x80);
      ASSERT_GE(a, 0);
      // Cuts the data and initialised sizes to two records; the bytes of records 2 and 3 stay on
      // disk after the new end.
      le_put_s64(rec.data(), static_cast<std::size_t>(a) + 0x30, 2 * rb);
      le_put_s64(rec.data(), static_cast<std::size_t>(a) + 0x38, 2 * rb);
    }, copy));
  }
  make_mirror_differ(img);
  const std::vector<u8> before = mirror_bytes(img, 4);
  // These flags make a mirror difference fatal, so the mount succeeds only if the comparison stops
  // after two records.
  Mounted m(img.path(), kCheckerFlags);
  ASSERT_TRUE(m.vol) << m.err;
  EXPECT_EQ(m.vol->mirror_records, 2u);
  EXPECT_EQ(mirror_bytes(img, 4), before);
}

TEST(VolumeMount, JournalWithoutAValidRestartPage) {
  OAK_REQUIRE(have_program("icat"), "sleuthkit is not installed");
  TempFile img(8 * kMiB, "oak-journal");
  ASSERT_EQ(format_image(img, {}).status, 0);
  const std::vector<u8> fresh = logfile_bytes(img);
  const std::vector<u8> rec = read_record(img, 2);
  const s64 log = first_run_offset(rec, attr_offset(rec, 0x80),
                                   image_geometry(img).cluster_bytes);
  ASSERT_GT(log, 0);
  // Both pages claim 128 KiB system pages: neither is a restart page.
  for (s64 page : {s64{0}, s64{4096}}) {
    u8 size[4];
    // 0x20000 is 131072, written over the system page size at 0x10 of each restart page.
    le_put_u32(size, 0, 0x20000);
    img.write(log + page + 0x10, size, 4);
  }
  const std::vector<u8> damaged = logfile_bytes(img);
  {
    // A read-only mount still succeeds here; only the explicit check reports the journal, with the
    // same errno as for one that holds work.
    Mounted ro(img.path(), MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(ro.vol);
    errno = 0;
    EXPECT_EQ(vol_journal_clean_check(ro.vol), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  EXPECT_EQ(logfile_bytes(img), damaged);
  {
    Mounted m(img.path(), kCheckerFlags);
    ASSERT_TRUE(m.vol) << m.err;
    EXPECT_TRUE(m.vol->state_bits & VS_JOURNAL_CLEARED);
  }
  // The reset rebuilds the restart pages in full and takes nothing from the damaged ones, so the
  // bogus page size is gone too.
  EXPECT_EQ(logfile_bytes(img), fresh);
}

}  // namespace
}  // namespace oak::testing
