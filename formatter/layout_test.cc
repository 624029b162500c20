/*
 * Checks where a new volume's structures land, and what the boot, CRC and zero-fill helpers
 * produce, against numbers worked out by hand. A typical test points the fixture at a fake device
 * with target(), runs the layout steps with lay_out(), then reads the shared mkf_layout and
 * mkf_opts. Because that state is process-wide, loops that lay out afresh for each case reset it
 * first. Later tests go on from a finished layout: they build the boot area, write its backup, or
 * run the zero-fill pass, with faults armed relative to the device's running call count.
 */
#include "formatter/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/unicode.h"
#include "core/boot.h"
#include "core/le.h"
#include "core/runlist.h"
#include "formatter/boot_image.h"
#include "formatter/extents.h"
#include "formatter/format_fixture.h"

namespace oak::testing {
namespace {

using LayoutTest = FormatFixture;

TEST_F(LayoutTest, WorkedExampleOfOneGibibyte) {
  target(s64{2097152} * 512);
  ASSERT_TRUE(lay_out());
  const FormatLayout& L = mkf_layout;
  // One sector is kept back for the backup boot sector. The remaining 2097151 * 512 bytes make
  // 262143.875 clusters of 4096, and the partial one is dropped.
  EXPECT_EQ(mkf_opts.sector_count, 2097151);
  EXPECT_EQ(vol()->cluster_bytes, 4096u);
  EXPECT_EQ(vol()->cluster_count, 262143);
  // 262143 bits round up to 32768 bytes, already a multiple of 8. The one surplus bit is the
  // padding extent checked at the end.
  EXPECT_EQ(L.bitmap_bytes, 32768);
  EXPECT_EQ(L.mft_bitmap_run[0].lcn, 2);
  EXPECT_EQ(L.mft_bitmap_run[0].length, 1);
  // The MFT bitmap ends before cluster 3, but $MFT may not begin below byte 16384, so it starts at
  // cluster 4 and cluster 3 stays free.
  EXPECT_EQ(L.mft_lcn, 4);
  // 27 records of 1024 bytes fill 6.75 clusters, hence the run of 7.
  EXPECT_EQ(L.mft_bytes, 27648);
  EXPECT_EQ(L.mft_run[0].lcn, 4);
  EXPECT_EQ(L.mft_run[0].length, 7);  // clusters 4 to 10
  // The MFT zone is 262143 / 8 = 32767 clusters, counted from $MFT at cluster 4.
  EXPECT_EQ(L.alloc_start, 32771);
  // Half of 1073741312 bytes is 536870656; divided by 4096 and rounded down this gives 131071.
  EXPECT_EQ(L.mirror_lcn, 131071);
  EXPECT_EQ(L.mirror_run[0].length, 1);
  EXPECT_EQ(L.logfile_lcn, 131072);
  // 262143 * 4096 / 200 is 5368688 bytes, cut down to 1310 whole clusters.
  EXPECT_EQ(L.logfile_bytes, 5365760);
  EXPECT_EQ(L.logfile_run[0].length, 1310);
  EXPECT_EQ(L.boot_run[0].lcn, 0);
  EXPECT_EQ(L.boot_run[0].length, 2);
  // $Bad is a single hole as long as the volume; the terminator's vcn therefore equals the cluster
  // count.
  EXPECT_EQ(L.badclus_run[0].lcn, RUN_HOLE);
  EXPECT_EQ(L.badclus_run[0].length, 262143);
  EXPECT_EQ(L.badclus_run[1].vcn, 262143);
  EXPECT_EQ(L.badclus_run[1].length, 0);
  // The backup boot sector: byte 1,073,741,312, the device's last sector.
  EXPECT_EQ(mkf_opts.sector_count * mkf_opts.sector_size, 1073741312);

  // Allocated: boot 0-1, MFT bitmap 2, $MFT 4-10, mirror, journal, padding.
  struct Span {
    s64 first, count;
  };
  std::vector<Span> got;
  for (ClusterExtent* e = L.extents; e; e = e->next) got.push_back({e->first, e->count});
  // $Boot, added last, does not merge into its successor.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].first, 0);
  EXPECT_EQ(got[0].count, 2);
  EXPECT_EQ(got[1].first, 2);
  EXPECT_EQ(got[1].count, 1);
  EXPECT_EQ(got[2].first, 4);
  EXPECT_EQ(got[2].count, 7);
  EXPECT_EQ(got[3].first, 131071);
  EXPECT_EQ(got[3].count, 1311);  // the journal merged into the mirror
  EXPECT_EQ(got[4].first, 262143);
  EXPECT_EQ(got[4].count, 1);  // padding to 32768 bytes
}

// Varies cluster, sector and record size, since each one shifts the rounding of the fixed
// positions.
TEST_F(LayoutTest, EdgeCasesOfThePlacement) {
  struct Case {
    const char* what;
    s64 device_bytes;
    s32 sector;   // -s, -1 = device's
    s32 cluster;  // -c, -1 = chosen
    int large;
    // Positions and lengths are in clusters; only the fields named bytes are in bytes.
    s64 boot_len, mft_bitmap_lcn, mft_lcn, mirror_lcn, mirror_len;
    s64 logfile_lcn, logfile_bytes, clusters;
  };
  // In the first row 8192 boot bytes take 16 clusters, byte 16384 is cluster 32, and four
  // 1024-byte mirror records take 8 clusters, so the journal starts at 1048575 + 8 = 1048583.
  const Case cases[] = {
      {"512-byte clusters", s64{1} << 30, -1, 512, 0, 16, 16, 32, 1048575, 8,
       1048583, 5368320, 2097151},
      {"64 KiB clusters", s64{1} << 30, -1, 65536, 0, 1, 1, 2, 8191, 1, 8192,
       5308416, 16383},
      {"10 MiB device", s64{20480} * 512, -1, -1, 0, 2, 2, 4, 1279, 1, 1280,
       2097152, 2559},
      {"just over 1 MiB", 1048576 + 2 * 4096, -1, -1, 0, 2, 2, 4, 128, 1, 129,
       262144, 257},
      {"4 KiB records, 4 KiB clusters", s64{1} << 30, -1, -1, 1, 2, 2, 4,
       131071, 4, 131075, 5365760, 262143},
      {"4096-byte sectors (records raised to 4096)", s64{1} << 30, 4096, -1, 0,
       2, 2, 4, 131071, 4, 131075, 5365760, 262143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the options are set, so that no case inherits the geometry of the one
    // before.
    fresh_state();
    mkf_opts.sector_size = c.sector;
    mkf_opts.large_records = c.large;
    target(c.device_bytes);
    ASSERT_TRUE(lay_out(c.cluster));
    const FormatLayout& L = mkf_layout;
    EXPECT_EQ(vol()->cluster_count, c.clusters);
    EXPECT_EQ(L.boot_run[0].length, c.boot_len);
    EXPECT_EQ(L.mft_bitmap_run[0].lcn, c.mft_bitmap_lcn);
    EXPECT_EQ(L.mft_lcn, c.mft_lcn);
    EXPECT_EQ(L.mirror_lcn, c.mirror_lcn);
    EXPECT_EQ(L.mirror_run[0].length, c.mirror_len);
    EXPECT_EQ(L.logfile_lcn, c.logfile_lcn);
    EXPECT_EQ(L.logfile_bytes, c.logfile_bytes);
    // The journal size is a whole number of clusters, so its run covers it exactly.
    EXPECT_EQ(L.logfile_run[0].length * vol()->cluster_bytes, c.logfile_bytes);
    EXPECT_LT(L.logfile_lcn + L.logfile_run[0].length, vol()->cluster_count);
  }
}

// Pins both sides of each size step. The size is not monotonic: just past 200 MiB it falls from 2
// MiB to 1 MiB, because the volume / 200 rule takes over there.
TEST_F(LayoutTest, LogFileSizeRule) {
  struct Case {
    s64 clusters;  // of 4096 bytes, set directly
    s64 bytes;
  };
  const Case cases[] = {
      {511, 262144},                  // 2,093,056 bytes
      {512, 524288},                  // 2,097,152 bytes
      {976, 524288},                  // 3,997,696
      {977, 2097152},                 // 4,001,792
      {51200, 2097152},               // 200 MiB
      {51201, 1048576},               // / 200 rounded down to clusters
      {3145727, 64421888},            // 12 GiB - 4096
      {3145728, 67108864},            // 12 GiB
      {s64{1} << 31, 67108864},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    mkf_cleanup();
    // The journal step is tested alone, on a bare volume with just the cluster geometry filled in,
    // so sizes up to 8 TiB need no device.
    Volume* v = vol_new();
    ASSERT_NE(v, nullptr);
    mkf_layout.volume = v;
    v->cluster_bytes = 4096;
    v->cluster_count = c.clusters;
    mkf_layout.logfile_lcn = 1;  // nothing to halve
    ASSERT_EQ(mkf_layout_logfile(), 1);
    EXPECT_EQ(mkf_layout.logfile_bytes, c.bytes);
  }
}

TEST_F(LayoutTest, LogFileHalvesToFitAndFailsBelowQuarterMebibyte) {
  mkf_cleanup();
  Volume* v = vol_new();
  ASSERT_NE(v, nullptr);
  mkf_layout.volume = v;
  v->cluster_bytes = 4096;
  v->cluster_count = 1000;           // 4,096,000 bytes: 2 MiB wanted
  // 2 MiB is 512 clusters and does not fit behind cluster 500; half of it, 256 clusters, does.
  mkf_layout.logfile_lcn = 500;      // only 499 clusters behind it
  ASSERT_EQ(mkf_layout_logfile(), 1);
  EXPECT_EQ(mkf_layout.logfile_bytes, 1048576);  // halved once
  EXPECT_EQ(mkf_layout.logfile_run[0].length, 256);

  mkf_cleanup();
  v = vol_new();
  mkf_layout.volume = v;
  v->cluster_bytes = 4096;
  v->cluster_count = 1000;
  // 256 KiB is 64 clusters, far more than the ten or fewer left here, so the step fails instead of
  // placing a smaller journal.
  mkf_layout.logfile_lcn = 990;  // no room even for 256 KiB
  EXPECT_EQ(mkf_layout_logfile(), 0);
}

TEST_F(LayoutTest, MftZoneMultipliers) {
  struct Case {
    int z;
    s64 zone;
  };
  const s64 clusters = 262143;
  // Both "not given" (-1) and the out-of-range 5 fall back to one eighth. Multiplying before
  // dividing matters for 3: 262143 * 3 / 8 is 98303.
  const Case cases[] = {{-1, clusters / 8}, {1, clusters / 8},
                        {2, clusters / 4},  {3, clusters * 3 / 8},
                        {4, clusters / 2},  {5, clusters / 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    fresh_state();
    mkf_opts.mft_zone_multiplier = c.z;
    target(s64{2097152} * 512);
    ASSERT_TRUE(lay_out());
    // The 4 is the first cluster of $MFT, where the zone begins.
    EXPECT_EQ(mkf_layout.alloc_start, 4 + c.zone);
  }
}

// The steps run one by one here so that a foreign extent can be slipped in between the bitmaps and
// the MFT layout, which must refuse the collision.
TEST_F(LayoutTest, OverlappingFixedStructureFailsItsStep) {
  target(s64{2097152} * 512);
  ASSERT_TRUE(measure());
  ASSERT_EQ(mkf_prepare_bitmaps(), 1);
  // Something already holds the mirror's cluster.
  ASSERT_EQ(mkf_extent_add(131071, 1), 1);
  EXPECT_EQ(mkf_layout_mft(), 0);
}

TEST(BootImage, ShapeOfTheImage) {
  const u8* img = mkf_boot_image();
  EXPECT_EQ(img[0], 0xEB);  // jump over the parameter block
  // A short jump counts from the byte after its two-byte instruction, so displacement + 2 is the
  // target: the first byte behind the parameter block.
  EXPECT_EQ(img[1] + 2, 0x54);
  EXPECT_EQ(std::memcmp(img + 3, "NTFS    ", 8), 0);
  // The image leaves the parameter block zero; mkf_build_boot_area fills in the volume's values.
  for (int i = 0x0B; i <= 0x53; ++i) EXPECT_EQ(img[i], 0) << i;
  EXPECT_EQ(le_u16(img, 0x1FE), 0xAA55);
  const char msg[] = "not a bootable volume";
  bool found = false;
  for (int i = 0x54; i + static_cast<int>(sizeof(msg)) < 0x1FE; ++i) {
    // Compares without the terminating null, so the message may be followed by more text.
    if (std::memcmp(img + i, msg, sizeof(msg) - 1) == 0) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(LayoutTest, BootSectorValues) {
  mkf_opts.heads = 255;
  mkf_opts.sectors_per_track = 63;
  mkf_opts.partition_start = 2048;
  target(s64{2097152} * 512);
  ASSERT_TRUE(lay_out());
  // The 0xCC fill exposes bytes the builder fails to write, such as the zero tail behind the
  // image.
  std::vector<u8> area(kBootAreaBytes, 0xCC);
  ASSERT_EQ(mkf_build_boot_area(area.data()), 1);
  const u8* b = area.data();
  EXPECT_EQ(std::memcmp(b, mkf_boot_image(), 0x0B), 0);
  EXPECT_EQ(std::memcmp(b + 0x54, mkf_boot_image() + 0x54, kBootImageBytes - 0x54), 0);
  for (int i = kBootImageBytes; i < kBootAreaBytes; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(le_u16(b, 0x0B), 512);
  // Sectors per cluster: 4096 / 512.
  EXPECT_EQ(b[0x0D], 8);
  EXPECT_EQ(b[0x15], 0xF8);
  EXPECT_EQ(le_u16(b, 0x18), 63);
  EXPECT_EQ(le_u16(b, 0x1A), 255);
  EXPECT_EQ(le_u32(b, 0x1C), 2048u);
  EXPECT_EQ(b[0x24], 0x80);
  EXPECT_EQ(b[0x26], 0x80);
  EXPECT_EQ(le_s64(b, 0x28), 2097151);  // one less than the device
  EXPECT_EQ(le_s64(b, 0x30), 4);
  EXPECT_EQ(le_s64(b, 0x38), 131071);
  EXPECT_EQ(b[0x40], 0xF6);  // 1024-byte records: -10
  EXPECT_EQ(b[0x44], 1);     // 4096-byte index blocks: one cluster
  EXPECT_EQ(le_u32(b, 0x50), 0u);
  EXPECT_EQ(le_u16(b, 0x1FE), 0xAA55);
  EXPECT_EQ(boot_check_sector(b), 1);
}

// A record at least as big as a cluster is stored as a cluster count. A smaller one is stored as
// the negative power of two of its size: 0xF4 is -12, meaning 4096 bytes.
TEST_F(LayoutTest, RecordSizeCodes) {
  struct Case {
    s32 cluster;
    int large;
    u8 record_code, index_code;
  };
  const Case cases[] = {
      {4096, 1, 1, 1},      // 4096-byte records and clusters
      {512, 0, 2, 8},       // 1024-byte records over 512-byte clusters
      {65536, 0, 0xF6, 0xF4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    fresh_state();
    mkf_opts.large_records = c.large;
    target(s64{1} << 30);
    ASSERT_TRUE(lay_out(c.cluster));
    std::vector<u8> area(kBootAreaBytes);
    ASSERT_EQ(mkf_build_boot_area(area.data()), 1);
    EXPECT_EQ(area[0x40], c.record_code);
    EXPECT_EQ(area[0x44], c.index_code);
  }
}

TEST_F(LayoutTest, SerialRepeatsWithTheSameSeed) {
  target(s64{1} << 30);
  ASSERT_TRUE(lay_out());
  std::vector<u8> a(kBootAreaBytes), b(kBootAreaBytes);
  // Seeded after lay_out(), right before the build, so that the serial's numbers are the first two
  // drawn.
  srandom(3054539008u);
  ASSERT_EQ(mkf_build_boot_area(a.data()), 1);
  srandom(3054539008u);
  ASSERT_EQ(mkf_build_boot_area(b.data()), 1);
  EXPECT_EQ(a, b);
  srandom(3054539008u);
  u32 first = static_cast<u32>(random());
  u32 second = static_cast<u32>(random());
  // The first number drawn is the high half of the serial, the second the low half. Swapping the
  // draws would change the serial a given seed yields.
  EXPECT_EQ(le_u32(a.data(), 0x48), second);
  EXPECT_EQ(le_u32(a.data(), 0x4C), first);
}

TEST_F(LayoutTest, BackupBootGoesToTheKeptSector) {
  struct Case {
    s32 sector;
    s64 size;
  };
  // The copy is one sector but at least 512 bytes, so 256-byte sectors need two kept back: 8192 -
  // 2 = 8190 remain.
  const Case cases[] = {{512, 512}, {4096, 4096}, {256, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    fresh_state();
    mkf_opts.sector_size = c.sector;
    const s64 device = 2 << 20;
    FaultDevice& fd = target(device, device);
    ASSERT_TRUE(lay_out());
    std::vector<u8> area(kBootAreaBytes);
    ASSERT_EQ(mkf_build_boot_area(area.data()), 1);
    ASSERT_EQ(mkf_write_backup_boot(area.data()), 0);
    const std::vector<u8>& mem = fd.memory();
    // The copy ends exactly at the device's end, outside the volume.
    EXPECT_EQ(mkf_opts.sector_count * c.sector, device - c.size);
    EXPECT_EQ(std::memcmp(mem.data() + device - c.size, area.data(), c.size), 0);
    // The device starts zeroed, so this also shows that laying out and building the area wrote
    // nothing.
    for (s64 i = 0; i < device - c.size; ++i) ASSERT_EQ(mem[i], 0) << i;
  }
}

TEST_F(LayoutTest, BackupBootFailures) {
  FaultDevice& fd = target(2 << 20, 2 << 20);
  ASSERT_TRUE(lay_out());
  std::vector<u8> area(kBootAreaBytes);
  ASSERT_EQ(mkf_build_boot_area(area.data()), 1);
  // Fault positions are absolute call numbers, hence the current count plus one for the next
  // write.
  fd.fail(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 1, EIO);
  EXPECT_EQ(mkf_write_backup_boot(area.data()), -1);
  fd.shorten(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 1, 100);
  fd.shorten(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 2, 0);
  fd.shorten(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 3, 0);
  fd.shorten(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 4, 0);
  EXPECT_EQ(mkf_write_backup_boot(area.data()), -1);  // short after 3 empties
  // The writer seeks before it writes, so a failed seek must end it too.
  fd.fail(FaultDevice::kSeek, fd.calls(FaultDevice::kSeek) + 1, EINVAL);
  EXPECT_EQ(mkf_write_backup_boot(area.data()), -1);
}

TEST(Crc64, KnownValuesAndChaining) {
  // The null-buffer call builds the table and has to precede any real computation.
  mkf_crc64(0, nullptr, 0);
  EXPECT_EQ(mkf_crc64(7, nullptr, 0), 7u);
  // With this polynomial and XOR constant the check value of "123456789"
  // is 0x995DC9BBDF1939FA.
  EXPECT_EQ(mkf_crc64(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
  // Passing one result in as the next start value equals a single pass over the joined bytes, so
  // data can be summed in pieces.
  u64 part = mkf_crc64(0, "1234", 4);
  EXPECT_EQ(mkf_crc64(part, "56789", 5), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(mkf_crc64(0, "", 0), 0u);
}

TEST(UpcaseInfo, FieldsOfTheDefaultTable) {
  u16* table = nullptr;
  u32 units = uni_make_default_upcase(&table);
  ASSERT_EQ(units, 65536u);
  u8 info[kUpcaseInfoBytes];
  std::memset(info, 0xCC, sizeof(info));
  mkf_crc64(0, nullptr, 0);
  mkf_fill_upcase_info(info, table, units);
  EXPECT_EQ(le_u32(info, 0), 32u);
  EXPECT_EQ(le_u32(info, 4), 0u);
  std::vector<u8> bytes(2 * units);
  // The CRC covers the table as little-endian bytes, so the expected value is computed from an
  // explicit serialisation, not from the host's u16 layout.
  for (u32 i = 0; i < units; ++i) le_put_u16(bytes.data(), 2 * i, table[i]);
  EXPECT_EQ(le_u64(info, 8), mkf_crc64(0, bytes.data(), 2 * units));
  for (int i = 0x10; i < 0x20; ++i) EXPECT_EQ(info[i], 0) << i;
  std::free(table);
}

}  // namespace
}  // namespace oak::testing

namespace oak::testing {
namespace {

// The zero-fill pass over a 2 MiB + 1 KiB device of 4096-byte clusters: 512
// whole clusters, then the sectors behind the last whole cluster.
class ZeroFillTest : public FormatFixture {
 protected:
  void SetUp() override {
    FormatFixture::SetUp();
    // 2 MiB gives 512 clusters and the 1024 extra bytes two trailing sectors. The 0xEE fill below
    // makes untouched bytes visible.
    const s64 bytes = (2 << 20) + 1024 + 512;  // + the kept sector
    FaultDevice& fd = target(bytes, bytes);
    std::fill(fd.memory().begin(), fd.memory().end(), 0xEE);
    ASSERT_TRUE(lay_out());
    // mft_bytes is set by the layout, so the buffer can be sized only after lay_out().
    mkf_layout.mft_buffer = static_cast<u8*>(std::calloc(1, mkf_layout.mft_bytes));
    ASSERT_NE(mkf_layout.mft_buffer, nullptr);
  }
  int writes() const { return fd_->calls(FaultDevice::kWrite); }
};

TEST_F(ZeroFillTest, ZeroesTheWholeVolumeButNotTheKeptSector) {
  ASSERT_EQ(vol()->cluster_count, 512);
  ASSERT_EQ(mkf_zero_and_scan(), 1);
  const std::vector<u8>& mem = fd_->memory();
  const s64 volume = mkf_opts.sector_count * 512;
  EXPECT_EQ(volume, (2 << 20) + 1024);
  for (s64 i = 0; i < volume; ++i) ASSERT_EQ(mem[i], 0) << i;
  for (s64 i = volume; i < volume + 512; ++i) ASSERT_EQ(mem[i], 0xEE) << i;
  EXPECT_EQ(mkf_layout.bad_count, 0u);
}

TEST_F(ZeroFillTest, UnwritableClustersAreCollected) {
  int w = writes();
  // The pass writes one cluster per call from cluster 0, so the nth call hits cluster n - 1.
  fd_->fail(FaultDevice::kWrite, w + 4, EIO);  // cluster 3
  fd_->fail(FaultDevice::kWrite, w + 9, EIO);  // cluster 8
  ASSERT_EQ(mkf_zero_and_scan(), 1);
  ASSERT_EQ(mkf_layout.bad_count, 2u);
  EXPECT_EQ(mkf_layout.bad_list[0], 3);
  EXPECT_EQ(mkf_layout.bad_list[1], 8);
  // The pass went on at the next cluster.
  EXPECT_EQ(fd_->memory()[9 * 4096], 0);
  // A failed cluster keeps its old bytes.
  EXPECT_EQ(fd_->memory()[8 * 4096], 0xEE);
}

TEST_F(ZeroFillTest, FatalFailures) {
  struct Case {
    const char* what;
    int nth;  // write call, 1-based within the pass
    int err;  // 0: a short write
  };
  // EIO is tolerated for ordinary clusters, but not for cluster 0 or the very last sector. Calls 1
  // to 512 are clusters, 513 and 514 the trailing sectors.
  const Case cases[] = {
      {"cluster 0", 1, EIO},
      {"another error", 5, ENOSPC},
      {"a short write", 5, 0},
      {"the last trailing sector", 514, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fd_->clear_faults();
    // The count keeps growing across cases, so the base is read again for each pass.
    int w = writes();
    if (c.err) {
      fd_->fail(FaultDevice::kWrite, w + c.nth, c.err);
    } else {
      // 100 bytes followed by three empty writes, so retrying cannot complete the cluster.
      for (int i = 0; i < 4; ++i) fd_->shorten(FaultDevice::kWrite, w + c.nth + i, i ? 0 : 100);
    }
    EXPECT_EQ(mkf_zero_and_scan(), 0);
  }
  // An earlier trailing sector with EIO is skipped.
  fd_->clear_faults();
  fd_->fail(FaultDevice::kWrite, writes() + 513, EIO);
  EXPECT_EQ(mkf_zero_and_scan(), 1);
}

}  // namespace
}  // namespace oak::testing
