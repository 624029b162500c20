/*
 * Checks how the formatter opens its target and settles the geometry, against a device double that
 * answers size, sector size and disk geometry as told. Tests that need the geometry go through the
 * fixture's measure(), which makes a volume and runs both steps; those about refusals stop after
 * mkf_open_device. State travels in process-wide objects: mkf_opts carries options in and settled
 * values out, mkf_layout holds the volume, and mkf_device_ops with mkf_device_private name the
 * double. A table test on a device therefore cleans up and resets the options before each case,
 * and does so before it replaces the double the old volume was opened on.
 */
#include "formatter/device_check.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "formatter/format_fixture.h"
#include "testing/temp_file.h"
#include "volume/mount.h"

namespace oak::testing {
namespace {

// The SCSI rows take a whole disk at every 16th minor (8:16 is one, 8:17 a partition of it), the
// IDE rows at every 64th (3:64). Majors outside both groups, such as 7, 259 and 72, answer 0 even
// for minor 0.
TEST(WholeDisk, ByMajorAndMinor) {
  struct Case {
    unsigned major, minor;
    int whole;
  };
  const Case cases[] = {
      {8, 0, 1},  {8, 1, 0},  {8, 16, 1}, {8, 17, 0}, {65, 0, 1}, {71, 32, 1},
      {3, 0, 1},  {3, 1, 0},  {3, 64, 1}, {22, 0, 1}, {91, 64, 1}, {91, 65, 0},
      {7, 0, 0},  {259, 0, 0}, {253, 0, 0}, {72, 0, 0},
      {8, 256, 1}, {8, 257, 0}, {65, 496, 1}, {65, 497, 0},  // sdq, sdq1 ...
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    EXPECT_EQ(mkf_is_whole_disk(makedev(c.major, c.minor)), c.whole);
    // The old form keeps the minor in the low 8 bits, so 8:17 is 0x811. A minor of 256 would spill
    // into the major: 8 << 8 | 256 is 0x900, which reads as 9:0.
    if (c.minor < 256) {  // the 16-bit numbering agrees
      EXPECT_EQ(mkf_is_whole_disk(static_cast<dev_t>(c.major << 8 | c.minor)),
                c.whole);
    }
  }
}

class DeviceCheckTest : public FormatFixture {};

// The size rows sit on both sides of a limit. With 512-byte sectors one sector is held back, so a
// device of 16 TiB gives a volume just under 2^32 clusters of 4096 bytes and keeps that size. One
// sector more makes the volume exactly 16 TiB, which is 2^32 clusters, and the cluster doubles to
// 8192. The same step repeats at 32 and 64 TiB; at 128 TiB the next doubling would pass 65,536
// bytes and the volume is refused.
TEST_F(DeviceCheckTest, GeometryRules) {
  struct Case {
    const char* what;
    s64 device_bytes;
    int logical_sector;  // BLKSSZGET answer, 0: none
    s32 s, c;            // -s, -c; -1 not given
    int compress, large, force;
    bool ok;
    u32 cluster, record, index;
    int compression_after;
    // Counted after the backup boot sector is taken off: 1 GiB is 2,097,152 sectors of 512 bytes
    // and leaves 2,097,151, while 256-byte sectors lose two, 4,194,304 to 4,194,302.
    s64 sectors_after;
  };
  const s64 G = s64{1} << 30, T = s64{1} << 40;
  const Case cases[] = {
      {"defaults", G, 0, -1, -1, 0, 0, 1, true, 4096, 1024, 4096, 0, 2097151},
      {"device sector size", G, 4096, -1, -1, 0, 0, 1, true, 4096, 4096, 4096,
       0, 262143},
      {"-s 512 over 4096-byte sectors", G, 4096, 512, -1, 0, 0, 1, true, 4096,
       1024, 4096, 0, 2097151},
      {"-s 256 keeps two sectors", G, 0, 256, -1, 0, 0, 1, true, 4096, 1024,
       4096, 0, 4194302},
      {"-s 8192", G, 0, 8192, -1, 0, 0, 1, false, 0, 0, 0, 0, 0},
      {"-s 100", G, 0, 100, -1, 0, 0, 1, false, 0, 0, 0, 0, 0},
      {"-s 0", G, 0, 0, -1, 0, 0, 1, false, 0, 0, 0, 0, 0},
      {"1 MiB is too small", 2048 * 512, 0, -1, -1, 0, 0, 1, false, 0, 0, 0, 0,
       0},
      {"1 MiB + 1 sector", 2049 * 512, 0, -1, -1, 0, 0, 1, true, 4096, 1024,
       4096, 0, 2048},
      {"just under 16 TiB volume", 16 * T, 0, -1, -1, 0, 0, 1, true, 4096,
       1024, 4096, 0, (16 * T) / 512 - 1},
      {"16 TiB volume", 16 * T + 512, 0, -1, -1, 0, 0, 1, true, 8192, 1024,
       4096, 0, (16 * T) / 512},
      {"32 TiB volume", 32 * T + 512, 0, -1, -1, 0, 0, 1, true, 16384, 1024,
       4096, 0, (32 * T) / 512},
      {"64 TiB volume", 64 * T + 512, 0, -1, -1, 0, 0, 1, true, 32768, 1024,
       4096, 0, (64 * T) / 512},
      {"128 TiB volume", 128 * T + 512, 0, -1, -1, 0, 0, 1, false, 0, 0, 0, 0,
       0},
      {"-c 0 chooses", G, 0, -1, 0, 0, 0, 1, true, 4096, 1024, 4096, 0,
       2097151},
      {"-c 512", G, 0, -1, 512, 0, 0, 1, true, 512, 1024, 4096, 0, 2097151},
      {"-c 65536", G, 0, -1, 65536, 0, 0, 1, true, 65536, 1024, 4096, 0,
       2097151},
      {"-c 3000", G, 0, -1, 3000, 0, 0, 1, false, 0, 0, 0, 0, 0},
      {"-c 256 under 512-byte sectors", G, 0, -1, 256, 0, 0, 1, false, 0, 0,
       0, 0, 0},
      {"-c 131072", G, 0, -1, 131072, 0, 0, 1, false, 0, 0, 0, 0, 0},
      {"-c 65536 over 256-byte sectors", G, 0, 256, 65536, 0, 0, 1, false, 0,
       0, 0, 0, 0},
      {"2^32 clusters", 2 * T + 1024, 0, -1, 512, 0, 0, 1, false, 0, 0, 0, 0,
       0},
      {"-C with 4096", G, 0, -1, -1, 1, 0, 1, true, 4096, 1024, 4096, 1,
       2097151},
      {"-C -c 8192 without -F", G, 0, -1, 8192, 1, 0, 0, false, 0, 0, 0, 0, 0},
      {"-C -c 8192 with -F", G, 0, -1, 8192, 1, 0, 1, true, 8192, 1024, 4096,
       0, 2097151},
      {"-l", G, 0, -1, -1, 0, 1, 1, true, 4096, 4096, 4096, 0, 2097151},
      {"-l with 4096-byte sectors", G, 4096, -1, -1, 0, 1, 1, true, 4096, 4096,
       4096, 0, 262143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state(c.force);
    mkf_opts.sector_size = c.s;
    mkf_opts.enable_compression = c.compress;
    mkf_opts.large_records = c.large;
    FaultDevice& fd = target(c.device_bytes);
    fd.set_stat_mode(S_IFBLK | 0660);  // a partition: no -F needed
    // Left unanswered, the query must not fail the run: the rows with neither an answer nor -s
    // expect counts in 512-byte sectors.
    if (c.logical_sector) fd.answer_int(BLKSSZGET, c.logical_sector);
    // -1 leaves the volume's cluster size untouched, while 0 is stored as given; the "-c 0
    // chooses" row expects both to end in the default choice.
    EXPECT_EQ(measure(c.c), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(vol()->cluster_bytes, c.cluster);
    // Comparing the shift with the size also proves the size a power of two, here and for the
    // record and index block below.
    EXPECT_EQ(1u << vol()->cluster_shift, c.cluster);
    EXPECT_EQ(vol()->record_bytes, c.record);
    EXPECT_EQ(1u << vol()->record_shift, c.record);
    EXPECT_EQ(vol()->index_block_bytes, c.index);
    EXPECT_EQ(1u << vol()->index_block_shift, c.index);
    // Large clusters with -C are an error without -F; with it the run goes on and the option
    // itself is switched off, so later steps that read mkf_opts see no compression.
    EXPECT_EQ(mkf_opts.enable_compression, c.compression_after);
    EXPECT_EQ(mkf_opts.sector_count, c.sectors_after);
    // The division rounds down, so a partial cluster at the end is not counted: 2,097,151 sectors
    // of 512 bytes hold 262,143 clusters of 4096 bytes and seven sectors over.
    EXPECT_EQ(vol()->cluster_count,
              mkf_opts.sector_count * mkf_opts.sector_size / c.cluster);
  }
}

// An option of -1 means not given and is filled from the device; a given value is kept. A given
// sector count still loses the backup sector, 4096 becoming 4095. The count of 2^62 has to be
// refused before it is turned into bytes, since 2^62 * 512 does not fit in 64 bits.
TEST_F(DeviceCheckTest, GivenCountsAndProbedValues) {
  struct Case {
    const char* what;
    s64 count, start;
    s32 heads, spt;
    bool ok;
    s64 count_after, start_after;
    s32 heads_after, spt_after;
  };
  const Case cases[] = {
      {"probed", -1, -1, -1, -1, true, 2097151, 63, 16, 32},
      {"given", 4096, 100, 255, 63, true, 4095, 100, 255, 63},
      {"start of 2^32", -1, s64{1} << 32, -1, -1, false, 0, 0, 0, 0},
      {"65536 heads", -1, -1, 65536, -1, false, 0, 0, 0, 0},
      {"65536 sectors per track", -1, -1, -1, 65536, false, 0, 0, 0, 0},
      {"65535 heads", -1, -1, 65535, 65535, true, 2097151, 63, 65535, 65535},
      {"a count whose bytes overflow", s64{1} << 62, -1, -1, -1, false, 0, 0,
       0, 0},
      {"a count of one sector", 1, -1, -1, -1, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Force is on by default here, which lets the double through although it reports itself as a
    // regular file.
    fresh_state();
    mkf_opts.sector_count = c.count;
    mkf_opts.partition_start = c.start;
    mkf_opts.heads = c.heads;
    mkf_opts.sectors_per_track = c.spt;
    FaultDevice& fd = target(s64{1} << 30);
    // Heads, sectors per track and partition start, in that order; the "probed" row expects each
    // of them back in mkf_opts.
    fd.answer_geometry(16, 32, 63);
    EXPECT_EQ(measure(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(mkf_opts.sector_count, c.count_after);
    EXPECT_EQ(mkf_opts.partition_start, c.start_after);
    EXPECT_EQ(mkf_opts.heads, c.heads_after);
    EXPECT_EQ(mkf_opts.sectors_per_track, c.spt_after);
  }
}

// The limit is the measured device, not the count after the reserve: 32,768 sectors of 512 bytes
// are accepted and become 32,767, but 32,769 are refused. Both ways of measuring are covered, the
// size a block device reports and the probing of a file that reports none.
TEST_F(DeviceCheckTest, GivenCountAboveTheDeviceIsRefused) {
  // 16 MiB: 32,768 sectors of 512 bytes, or 4,096 of 4,096 bytes.
  const s64 kBytes = 16 << 20;
  struct Case {
    const char* what;
    bool block;  // a block device answering its size; else a file probed
    s32 sector_size;
    s64 count;
    bool ok;
    s64 count_after;
  };
  const Case cases[] = {
      {"block: the whole device", true, -1, 32768, true, 32767},
      {"block: less", true, -1, 16384, true, 16383},
      {"block: one sector more", true, -1, 32769, false, 0},
      {"block: 40000", true, -1, 40000, false, 0},
      {"block: 70000", true, -1, 70000, false, 0},
      {"block: 4096-byte sectors, one more", true, 4096, 4097, false, 0},
      {"block: 4096-byte sectors, all", true, 4096, 4096, true, 4095},
      {"file: the whole file", false, -1, 32768, true, 32767},
      {"file: one sector more", false, -1, 32769, false, 0},
      {"file: 40000", false, -1, 40000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    mkf_opts.sector_count = c.count;
    mkf_opts.sector_size = c.sector_size;
    mkf_opts.discard = 1;  // a refused count must not even discard
    // The double is set up by hand because target() always answers BLKGETSIZE64, and the file rows
    // need that query to stay unanswered so that the size is probed.
    fd_ = std::make_unique<FaultDevice>(kBytes);
    if (c.block) {
      fd_->set_stat_mode(S_IFBLK | 0660);
      fd_->answer_u64(BLKGETSIZE64, static_cast<u64>(kBytes));
    }
    mkf_device_ops = fd_->ops();
    mkf_device_private = fd_.get();
    EXPECT_EQ(measure(), c.ok);
    // Checked for accepted counts too: settling the geometry may read or discard but does not
    // write.
    EXPECT_EQ(fd_->calls(FaultDevice::kWrite), 0);
    EXPECT_EQ(fd_->calls(FaultDevice::kPwrite), 0);
    if (!c.ok) {
      EXPECT_TRUE(fd_->discards().empty());
      continue;
    }
    EXPECT_EQ(mkf_opts.sector_count, c.count_after);
  }
  // A device whose size cannot be measured takes no count on trust.
  fresh_state();
  mkf_opts.sector_count = 32768;
  fd_ = std::make_unique<FaultDevice>(kBytes);
  fd_->set_endless(true);
  mkf_device_ops = fd_->ops();
  mkf_device_private = fd_.get();
  EXPECT_FALSE(measure());
}

// A target without disk geometry, such as an image file, must still be formatted, so the three
// values fall back to zero and the step succeeds.
TEST_F(DeviceCheckTest, UnknownGeometryGivesZeros) {
  target(s64{1} << 30);  // HDIO_GETGEO unanswered
  ASSERT_TRUE(measure());
  EXPECT_EQ(mkf_opts.partition_start, 0);
  EXPECT_EQ(mkf_opts.heads, 0);
  EXPECT_EQ(mkf_opts.sectors_per_track, 0);
}

// Discarding is an optimisation, so both attempts fail here and the geometry step must still
// return success. The secure request comes first and the plain one only follows its failure, even
// though mkf_opts.discard was not set.
TEST_F(DeviceCheckTest, DiscardIsAskedAndItsFailureIgnored) {
  mkf_opts.secure_discard = 1;
  FaultDevice& fd = target(s64{1} << 30);
  fd.fail(FaultDevice::kDiscard, 1, EOPNOTSUPP);
  fd.fail(FaultDevice::kDiscard, 2, EOPNOTSUPP);
  ASSERT_TRUE(measure());
  ASSERT_EQ(fd.discards().size(), 2u);  // secure, then plain
  EXPECT_EQ(fd.discards()[0].offset, 0);
  // The range is the full reported size, including the sector later held back for the backup boot
  // sector.
  EXPECT_EQ(fd.discards()[0].length, s64{1} << 30);
  EXPECT_EQ(fd.discards()[0].secure, 1);
  EXPECT_EQ(fd.discards()[1].secure, 0);
}

// A discard destroys data just as a write does, so -n has to suppress both kinds although both are
// asked for.
TEST_F(DeviceCheckTest, NoDiscardUnderNoAction) {
  mkf_opts.discard = 1;
  mkf_opts.secure_discard = 1;
  mkf_opts.no_action = 1;
  FaultDevice& fd = target(s64{1} << 30);
  ASSERT_TRUE(measure());
  EXPECT_TRUE(fd.discards().empty());
}

TEST_F(DeviceCheckTest, OpenFlags) {
  FaultDevice& fd = target(s64{1} << 30);
  ASSERT_TRUE(measure());
  // O_ACCMODE keeps just the access mode, so other flags in the open call do not disturb the
  // comparison.
  EXPECT_EQ(fd.last_open_flags() & O_ACCMODE, O_RDWR);
  // The first volume has to go before target() destroys the double it was opened on. The options
  // stay as they are, with -n added for the second opening.
  mkf_cleanup();
  mkf_opts.no_action = 1;
  FaultDevice& ro = target(s64{1} << 30);
  ASSERT_TRUE(measure());
  EXPECT_EQ(ro.last_open_flags() & O_ACCMODE, O_RDONLY);
}

// The stat slot of the double, answering as the block device `rdev`.
dev_t g_rdev;
// The stat slot is a plain function pointer and cannot carry state, so the original slot and the
// device number to report are kept in globals. Both must be set before the replacement is
// installed.
int (*g_double_stat)(Device*, struct stat*);
int stat_as_block_device(Device* dev, struct stat* st) {
  int r = g_double_stat(dev, st);
  st->st_mode = S_IFBLK | 0660;
  st->st_rdev = g_rdev;
  return r;
}

// Without -F a regular file and a whole disk are refused and a partition is accepted; -F lets the
// first two through.
TEST_F(DeviceCheckTest, Refusals) {
  struct Case {
    const char* what;
    int kind;  // 0 regular file, 1 block device
    unsigned major, minor;
    int force;
    bool ok;
  };
  const Case cases[] = {
      {"regular file", 0, 0, 0, 0, false},
      {"regular file with -F", 0, 0, 0, 1, true},
      {"first SCSI disk", 1, 8, 0, 0, false},
      {"first SCSI disk with -F", 1, 8, 0, 1, true},
      {"its first partition", 1, 8, 1, 0, true},
      {"IDE disk", 1, 3, 64, 0, false},
      {"IDE partition", 1, 3, 65, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state(c.force);
    FaultDevice& fd = target(s64{1} << 30);
    // A copy, so that replacing the stat slot does not alter the double's own table. It lives for
    // one pass of the loop, and so the pass ends with mkf_cleanup(), which lets go of the volume
    // while this table still exists.
    DeviceOps ops = *fd.ops();
    if (c.kind == 1) {
      g_double_stat = ops.stat;
      g_rdev = static_cast<dev_t>(c.major << 8 | c.minor);
      ops.stat = stat_as_block_device;
    }
    mkf_device_ops = &ops;
    Volume* v = vol_new();
    mkf_layout.volume = v;
    EXPECT_EQ(mkf_open_device(v), c.ok ? 1 : 0);
    // A refused device stays with the volume for the clean-up.
    ASSERT_NE(v->device, nullptr);
    mkf_cleanup();
  }
}

// A sector count of 0 takes the size from the target file while it is being opened. 3 MiB gives
// 6144 sectors at the fallback size of 512 or 768 at 4096. With the sector size at -1 the count
// becomes -1 as well, which leaves both to the geometry step. That step is not run here, as it
// would take the backup sector off the count.
TEST_F(DeviceCheckTest, FileSizeTakenWithAZeroCount) {
  struct Case {
    s32 sector_size;
    s64 count_after;  // before the geometry step
    s32 sector_after;
  };
  const s64 bytes = 3 << 20;
  const Case cases[] = {{0, bytes / 512, 512}, {4096, bytes / 4096, 4096},
                        {-1, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector_size);
    fresh_state();
    mkf_opts.sector_count = 0;
    mkf_opts.sector_size = c.sector_size;
    target(bytes, bytes);
    Volume* v = vol_new();
    mkf_layout.volume = v;
    ASSERT_EQ(mkf_open_device(v), 1);
    EXPECT_EQ(mkf_opts.sector_count, c.count_after);
    EXPECT_EQ(mkf_opts.sector_size, c.sector_after);
  }
  // An empty file is refused.
  fresh_state();
  mkf_opts.sector_count = 0;
  target(0, 0);
  Volume* v = vol_new();
  mkf_layout.volume = v;
  EXPECT_EQ(mkf_open_device(v), 0);
}

// Being listed in the mount table and being busy are tried one at a time, so each is shown to
// refuse the device by itself and to give way to -F.
TEST_F(DeviceCheckTest, MountedOrBusyDeviceRefusedUnlessForced) {
  TempFile image(1 << 20, "mounted");
  TempFile table(0, "mtab");
  // The first field has to equal mkf_opts.device_path, which is why the cases name the temporary
  // image instead of the fixture's default path.
  std::string line = image.path() + " /mnt/somewhere ntfs rw 0 0\n";
  table.write(0, line.data(), static_cast<s64>(line.size()));
  vol_mount_table_override(table.path().c_str());
  struct Case {
    const char* what;
    bool listed, busy;
    int force;
    bool ok;
  };
  const Case cases[] = {
      {"listed", true, false, 0, false},
      {"listed, forced", true, false, 1, true},
      {"busy", false, true, 0, false},
      {"busy, forced", false, true, 1, true},
      {"neither", false, false, 0, true},
  };
  TempFile empty_table(0, "mtab-empty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mkf_cleanup();
    mkf_options_init(&mkf_opts);
    mkf_opts.device_path = image.path().c_str();
    mkf_opts.force = c.force;
    vol_mount_table_override(c.listed ? table.path().c_str()
                                      : empty_table.path().c_str());
    vol_mount_busy_probe_override(
        c.busy ? +[](const char*) { return 1; } : +[](const char*) { return 0; });
    FaultDevice& fd = target(1 << 20);
    DeviceOps ops = *fd.ops();
    g_double_stat = ops.stat;
    // 8:1 is no whole disk, so without -F that rule stays quiet and the mount check decides the
    // result.
    g_rdev = static_cast<dev_t>(8 << 8 | 1);  // a partition
    ops.stat = stat_as_block_device;
    mkf_device_ops = &ops;
    Volume* v = vol_new();
    mkf_layout.volume = v;
    EXPECT_EQ(mkf_open_device(v), c.ok ? 1 : 0);
    mkf_cleanup();
  }
  // A mount table that cannot be read counts as neither mounted nor busy,
  // even where the busy probe would refuse: without -F, on a partition, the
  // reading of the table alone decides.
  const struct {
    const char* what;
    const char* table;
    bool ok;
  } unreadable[] = {
      {"table unreadable", "/nonexistent/mounts", true},
      {"table readable", empty_table.path().c_str(), false},
  };
  // The rows differ in the table alone, with the probe reporting busy in both, so a different
  // outcome can come from nothing else.
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.what);
    mkf_cleanup();
    mkf_options_init(&mkf_opts);
    mkf_opts.device_path = image.path().c_str();
    mkf_opts.force = 0;
    vol_mount_table_override(c.table);
    vol_mount_busy_probe_override(+[](const char*) { return 1; });
    FaultDevice& fd = target(1 << 20);
    DeviceOps ops = *fd.ops();
    g_double_stat = ops.stat;
    g_rdev = static_cast<dev_t>(8 << 8 | 1);
    ops.stat = stat_as_block_device;
    mkf_device_ops = &ops;
    Volume* v = vol_new();
    mkf_layout.volume = v;
    EXPECT_EQ(mkf_open_device(v), c.ok ? 1 : 0);
    mkf_cleanup();
  }
  // Both overrides are process-wide and the table path belongs to a file about to be removed, so
  // they are taken back before other tests run.
  vol_mount_busy_probe_override(nullptr);
  vol_mount_table_override(nullptr);
}

TEST(PageSize, Positive) {
  EXPECT_GT(mkf_page_size(), 0);
  // A power of two has a single bit set, so clearing the lowest one leaves zero: 4096 & 4095 is 0.
  EXPECT_EQ(mkf_page_size() & (mkf_page_size() - 1), 0);
}

}  // namespace
}  // namespace oak::testing
