/*
 * Runs boot_check_sector and boot_load_geometry on synthetic boot sectors, with no real disk
 * behind them. The tests start from one valid baseline sector and change the fields they are
 * about, so a refusal points to those fields. The geometry tests also need a Volume with a device,
 * since the code seeks to the volume's last sector; the fixture supplies a fake one whose size is
 * a global. Most rules sit in tables that pair a patch with an expected result, and the loops
 * rebuild the sector for every row.
 */
#include "core/boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/device.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {
namespace {

// A device that only answers seeks: inside its size they land, beyond it
// they fail with ENXIO, as a block device's size check would.
s64 g_device_bytes = 0;
int g_seek_calls = 0;
// Set by fake_seek even when the seek fails; GeometryOfBaseline reads it to see which offset was
// asked for.
s64 g_last_seek = -1;

s64 fake_seek(Device*, s64 offset, int whence) {
  ++g_seek_calls;
  g_last_seek = offset;
  if (whence != SEEK_SET || offset < 0 || offset >= g_device_bytes) {
    errno = ENXIO;
    return -1;
  }
  return offset;
}

// boot_load_geometry uses no operation but seek; calling another one would hit a null pointer and
// end the test run.
const DeviceOps kSeekOnlyOps = {nullptr, nullptr, fake_seek, nullptr,
                                nullptr, nullptr, nullptr,   nullptr,
                                nullptr, nullptr, nullptr};

// Lets unique_ptr release what vol_new() returned with std::free instead of its default delete.
struct VolumeFree {
  void operator()(Volume* v) const { std::free(v); }
};

class BootTest : public ::testing::Test {
 protected:
  // Must stay repeatable: GeometryRules calls it again for each row, and reset() then frees the
  // previous row's volume.
  void SetUp() override {
    device_ = Device{};
    device_.ops = &kSeekOnlyOps;
    vol_.reset(vol_new());
    ASSERT_NE(vol_, nullptr);
    vol_->device = &device_;
    // 1 TiB, far beyond the baseline's last sector at byte 104857088, so the seek fails only in
    // the row that asks for 2^40 sectors.
    g_device_bytes = s64{1} << 40;
    g_seek_calls = 0;
  }

  // A valid sector: 512-byte sectors, 8 per cluster, 1024-byte records,
  // one-cluster index blocks, 204800 sectors (25600 clusters).
  static std::vector<u8> baseline() {
    std::vector<u8> s(kBootSectorBytes, 0);
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    std::memcpy(&s[kBootOemId], "NTFS    ", 8);
    le_put_u16(s.data(), kBootSectorBytesOff, 512);
    le_put_u8(s.data(), kBootSectorsPerCluster, 8);
    // Fields that the boot code does not examine get nonzero values too, so a check that wrongly
    // covered them would refuse the baseline.
    le_put_u8(s.data(), kBootMedia, 0xF8);
    le_put_u16(s.data(), kBootSectorsPerTrack, 63);
    le_put_u16(s.data(), kBootHeads, 255);
    le_put_u32(s.data(), kBootHiddenSectors, 2048);
    le_put_u8(s.data(), kBootDriveNumber, 0x80);
    le_put_u8(s.data(), kBootExtSignature, 0x80);
    le_put_s64(s.data(), kBootTotalSectors, 204800);
    le_put_s64(s.data(), kBootMftLcn, 4);
    le_put_s64(s.data(), kBootMirrorLcn, 12800);
    // A negative code is a power of two in bytes: -10 gives 2^10 = 1024. A positive one counts
    // clusters: 1 gives 4096 bytes here.
    le_put_s8(s.data(), kBootClustersPerRecord, -10);
    le_put_s8(s.data(), kBootClustersPerIndexBlock, 1);
    le_put_u64(s.data(), kBootSerial, 0x1122334455667788ull);
    le_put_u16(s.data(), kBootEndMarker, 0xAA55);
    return s;
  }

  Device device_;
  std::unique_ptr<Volume, VolumeFree> vol_;
};

using Patch = std::function<void(u8*)>;

// One row: `patch` edits a fresh baseline, `valid` is the return value then expected, and `what`
// names the row in a failure message.
struct CheckCase {
  const char* what;
  Patch patch;
  int valid;
};

TEST_F(BootTest, CheckSectorRules) {
  auto u8_at = [](std::size_t off, u8 v) {
    return [=](u8* s) { le_put_u8(s, off, v); };
  };
  auto u16_at = [](std::size_t off, u16 v) {
    return [=](u8* s) { le_put_u16(s, off, v); };
  };
  auto geometry = [](u16 sector_bytes, u8 spc) {
    return [=](u8* s) {
      le_put_u16(s, kBootSectorBytesOff, sector_bytes);
      le_put_u8(s, kBootSectorsPerCluster, spc);
    };
  };
  // Limits are tested from both sides: 255 and 256, 4096 and 4097 for the sector size, and
  // products of 65536 and 131072 for the cluster size. 768 is accepted here because
  // boot_check_sector tests just the range; GeometryRules expects boot_load_geometry to refuse it,
  // as it is not a power of two.
  const CheckCase cases[] = {
      {"baseline", [](u8*) {}, 1},
      {"oem id MSDOS5.0", [](u8* s) { std::memcpy(s + 3, "MSDOS5.0", 8); }, 0},
      {"oem id NTFS with zeros", [](u8* s) { std::memset(s + 7, 0, 4); }, 0},
      {"oem id lower case", [](u8* s) { s[3] = 'n'; }, 0},
      {"sector size 255", geometry(255, 1), 0},
      {"sector size 256", geometry(256, 1), 1},
      {"sector size 4096", geometry(4096, 1), 1},
      {"sector size 4097", geometry(4097, 1), 0},
      {"sector size 0", geometry(0, 1), 0},
      {"sector size 768 passes the range test", geometry(768, 1), 1},
      {"sectors per cluster 0", geometry(512, 0), 0},
      {"sectors per cluster 3", geometry(512, 3), 0},
      {"sectors per cluster 255", geometry(512, 255), 0},
      {"512 x 128 = 65536", geometry(512, 128), 1},
      {"4096 x 16 = 65536", geometry(4096, 16), 1},
      {"4096 x 32 is too big", geometry(4096, 32), 0},
      {"1024 x 128 is too big", geometry(1024, 128), 0},
      {"reserved sectors", u16_at(kBootReservedSectors, 1), 0},
      {"fat count", u8_at(kBootFatCount, 2), 0},
      {"root entries", u16_at(kBootRootEntries, 512), 0},
      {"sectors16", u16_at(kBootSectors16, 1), 0},
      {"fat sectors", u16_at(kBootFatSectors, 9), 0},
      {"sectors32", [](u8* s) { le_put_u32(s, kBootSectors32, 1); }, 0},
      {"no end marker", u16_at(kBootEndMarker, 0), 1},
      {"unexamined fields", [](u8* s) {
         le_put_u8(s, kBootMedia, 0);
         le_put_u32(s, kBootChecksum, 0xFFFFFFFF);
         // The fill ends right before the end marker: 0x054 + 426 = 0x1FE.
         std::memset(s + kBootCode, 0xCC, 426);
       }, 1},
  };
  for (const auto& c : cases) {
    auto s = baseline();
    c.patch(s.data());
    EXPECT_EQ(boot_check_sector(s.data()), c.valid) << c.what;
  }
  EXPECT_EQ(boot_check_sector(nullptr), 0);
}

TEST_F(BootTest, CheckSectorSizeCodes) {
  for (int code = 0; code < 256; ++code) {
    const bool valid = code == 1 || code == 2 || code == 4 || code == 8 ||
                       code == 16 || code == 32 || code == 64 ||
                       (code >= 0xE1 && code <= 0xF7);
    // One field changes while the other keeps its valid baseline code, so a refusal can come only
    // from the field under test.
    for (std::size_t field :
         {kBootClustersPerRecord, kBootClustersPerIndexBlock}) {
      auto s = baseline();
      le_put_u8(s.data(), field, static_cast<u8>(code));
      EXPECT_EQ(boot_check_sector(s.data()), valid ? 1 : 0)
          << "code " << code << " at " << field;
    }
  }
}

TEST_F(BootTest, GeometryOfBaseline) {
  auto s = baseline();
  ASSERT_EQ(boot_load_geometry(vol_.get(), s.data(), true), 0);
  EXPECT_EQ(vol_->sector_bytes, 512);
  EXPECT_EQ(vol_->sector_shift, 9);
  EXPECT_EQ(vol_->cluster_bytes, 4096u);
  EXPECT_EQ(vol_->cluster_shift, 12);
  EXPECT_EQ(vol_->record_bytes, 1024u);
  EXPECT_EQ(vol_->record_shift, 10);
  EXPECT_EQ(vol_->index_block_bytes, 4096u);
  EXPECT_EQ(vol_->index_block_shift, 12);
  EXPECT_EQ(vol_->cluster_count, 25600);
  EXPECT_EQ(vol_->mft_start_lcn, 4);
  EXPECT_EQ(vol_->mirror_start_lcn, 12800);
  // 4 x 1024 is not below the 4096-byte cluster, so the minimum of four applies.
  EXPECT_EQ(vol_->mirror_records, 4u);
  // The device was asked to reach the last sector.
  EXPECT_EQ(g_last_seek, (204800 - 1) * 512);
}

// One row of GeometryRules. For a refusal only the result and errno are compared, as the geometry
// may be half filled; the last two fields are then unused.
struct GeometryCase {
  const char* what;
  Patch patch;
  int result;        // 0 or -1
  int err;           // errno when -1
  u32 record_bytes;  // checked when 0
  u32 mirror_records;
};

TEST_F(BootTest, GeometryRules) {
  auto lcns = [](s64 mft, s64 mirror) {
    return [=](u8* s) {
      le_put_s64(s, kBootMftLcn, mft);
      le_put_s64(s, kBootMirrorLcn, mirror);
    };
  };
  auto codes = [](u16 sector_bytes, u8 spc, s8 record, s8 index) {
    return [=](u8* s) {
      le_put_u16(s, kBootSectorBytesOff, sector_bytes);
      le_put_u8(s, kBootSectorsPerCluster, spc);
      le_put_s8(s, kBootClustersPerRecord, record);
      le_put_s8(s, kBootClustersPerIndexBlock, index);
      // The baseline's 12800 would lie past the end with larger clusters: 204800 sectors at 128
      // per cluster make just 1600 clusters.
      le_put_s64(s, kBootMirrorLcn, 2);  // inside the fewest clusters used
    };
  };
  auto total = [](s64 t) {
    return [=](u8* s) { le_put_s64(s, kBootTotalSectors, t); };
  };
  // Mirror counts above four come from cluster size / record size: 65536 / 1024 = 64 and 4096 /
  // 512 = 8. An LCN equal to the cluster count is accepted, one more is not. The row with 2^40
  // sectors passes the overflow test, but its last sector lies just below byte 2^49, past the
  // 2^40-byte device, so errno is the seek's ENXIO and not EINVAL.
  const GeometryCase cases[] = {
      {"baseline", [](u8*) {}, 0, 0, 1024, 4},
      {"record code 0xF6 is 1024 bytes", codes(512, 8, -10, 1), 0, 0, 1024, 4},
      {"record code 1 with 4096-byte clusters", codes(512, 8, 1, 1), 0, 0,
       4096, 4},
      {"record code 0xE1 is 2 GiB", codes(512, 8, -31, 1), 0, 0, 1u << 31, 4},
      {"1024-byte records in 65536-byte clusters", codes(512, 128, -10, 1), 0,
       0, 1024, 64},
      {"4096-byte records in 4096-byte clusters", codes(4096, 1, 1, 1), 0, 0,
       4096, 4},
      {"mft at the cluster count", lcns(25600, 2), 0, 0, 1024, 4},
      {"mirror at the cluster count", lcns(4, 25600), 0, 0, 1024, 4},
      {"mft one past the cluster count", lcns(25601, 2), -1, EINVAL, 0, 0},
      {"mirror one past the cluster count", lcns(4, 25601), -1, EINVAL, 0, 0},
      {"negative mft", lcns(-1, 2), -1, EINVAL, 0, 0},
      {"negative mirror", lcns(4, INT64_MIN), -1, EINVAL, 0, 0},
      {"no end marker", [](u8* s) { le_put_u16(s, kBootEndMarker, 0x55AA); },
       -1, EINVAL, 0, 0},
      {"no sectors", total(0), -1, EINVAL, 0, 0},
      {"negative sectors", total(-5), -1, EINVAL, 0, 0},
      {"most negative sectors", total(INT64_MIN), -1, EINVAL, 0, 0},
      // The byte offset of the last sector does not fit in 64 bits.
      {"sector count overflows", total(INT64_MAX), -1, EINVAL, 0, 0},
      {"volume bytes overflow by one sector", total((INT64_MAX >> 9) + 1), -1,
       EINVAL, 0, 0},
      {"device too small", total(s64{1} << 40), -1, ENXIO, 0, 0},
      // What boot_check_sector would refuse must still not give a nonsense
      // geometry here.
      {"sector size 0", codes(0, 8, -10, 1), -1, EINVAL, 0, 0},
      {"sector size 768", codes(768, 8, -10, 1), -1, EINVAL, 0, 0},
      {"sector size 128", codes(128, 8, -10, 1), -1, EINVAL, 0, 0},
      {"sector size 8192", codes(8192, 1, -10, 1), -1, EINVAL, 0, 0},
      {"4096 x 32 is too big", codes(4096, 32, -10, 1), -1, EINVAL, 0, 0},
      {"sectors per cluster 0", codes(512, 0, -10, 1), -1, EINVAL, 0, 0},
      {"sectors per cluster 3", codes(512, 3, -10, 1), -1, EINVAL, 0, 0},
      {"record code 0", codes(512, 8, 0, 1), -1, EINVAL, 0, 0},
      {"record code 3", codes(512, 8, 3, 1), -1, EINVAL, 0, 0},
      {"record code 0xE0 (2^32)", codes(512, 8, -32, 1), -1, EINVAL, 0, 0},
      {"record code 0x80 (2^128)", codes(512, 8, -128, 1), -1, EINVAL, 0, 0},
      {"record code 127", codes(512, 128, 127, 1), -1, EINVAL, 0, 0},
      {"index code 0", codes(512, 8, -10, 0), -1, EINVAL, 0, 0},
      {"index code 0x81", codes(512, 8, -10, -127), -1, EINVAL, 0, 0},
      {"index code 96", codes(512, 8, -10, 96), -1, EINVAL, 0, 0},
      // Codes below 2^9 bytes name records smaller than their own header.
      {"record code 0xFF (2 bytes)", codes(512, 8, -1, 1), -1, EINVAL, 0, 0},
      {"record code 0xF8 (256 bytes)", codes(512, 8, -8, 1), -1, EINVAL, 0,
       0},
      {"index code 0xFC (16 bytes)", codes(512, 8, -10, -4), -1, EINVAL, 0,
       0},
      {"record code 0xF7 is 512 bytes", codes(512, 8, -9, 1), 0, 0, 512, 8},
  };
  for (const auto& c : cases) {
    // Each row gets a new volume, so sizes left by an earlier row cannot satisfy the checks.
    SetUp();
    auto s = baseline();
    c.patch(s.data());
    errno = 0;
    EXPECT_EQ(boot_load_geometry(vol_.get(), s.data(), true), c.result)
        << c.what;
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err) << c.what;
      continue;
    }
    EXPECT_EQ(vol_->record_bytes, c.record_bytes) << c.what;
    EXPECT_EQ(1u << vol_->record_shift, vol_->record_bytes) << c.what;
    EXPECT_EQ(vol_->mirror_records, c.mirror_records) << c.what;
    EXPECT_EQ(1u << vol_->cluster_shift, vol_->cluster_bytes) << c.what;
    EXPECT_EQ(1u << vol_->index_block_shift, vol_->index_block_bytes)
        << c.what;
  }
}

TEST_F(BootTest, IncompleteLastClusterIsDropped) {
  auto s = baseline();
  // 204807 / 8 is 25600 with 7 sectors left over; the shift in the cluster count drops them, while
  // the reach test still seeks to sector 204806.
  le_put_s64(s.data(), kBootTotalSectors, 204807);
  ASSERT_EQ(boot_load_geometry(vol_.get(), s.data(), true), 0);
  EXPECT_EQ(vol_->cluster_count, 25600);
}

TEST_F(BootTest, LenientSkipsOnlyTheEndMarker) {
  auto s = baseline();
  le_put_u16(s.data(), kBootEndMarker, 0);
  EXPECT_EQ(boot_load_geometry(vol_.get(), s.data(), false), 0);
  EXPECT_EQ(boot_load_geometry_lenient(vol_.get(), s.data()), 0);
  EXPECT_EQ(vol_->cluster_count, 25600);
  // The end marker is still wrong and was accepted above, so the refusal must come from the MFT
  // LCN: the lenient form keeps that rule.
  le_put_s64(s.data(), kBootMftLcn, -1);
  errno = 0;
  EXPECT_EQ(boot_load_geometry_lenient(vol_.get(), s.data()), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(BootTest, NullArgumentsAreRefused) {
  auto s = baseline();
  EXPECT_EQ(boot_load_geometry(nullptr, s.data(), true), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(boot_load_geometry(vol_.get(), nullptr, true), -1);
  EXPECT_EQ(errno, EINVAL);
  // A volume without a device must be refused before its operations are looked up; the argument
  // test relies on its left-to-right order for this.
  vol_->device = nullptr;
  EXPECT_EQ(boot_load_geometry(vol_.get(), s.data(), true), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace oak
