// The cluster allocator, bitmap runs and the volume consistency check on
// mounted volumes: oakform images held in the fault-injecting device's
// memory, and the Windows 10 test volumes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/bitmap_attr.h"
#include "attrs/cluster.h"
#include "core/bitmap.h"
#include "core/device.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;

// An oakform image, made once per argument list.
const std::vector<u8>& pristine(s64 bytes, const std::vector<std::string>& args) {
  static std::vector<std::pair<std::string, std::vector<u8>>> made;
  std::string key = std::to_string(bytes);
  for (const std::string& a : args) key += " " + a;
  for (auto& m : made)
    if (m.first == key) return m.second;
  TempFile img(bytes, "oak-alloc");
  const ProgramResult r = format_image(img, args);
  EXPECT_EQ(r.status, 0) << r.out;
  made.emplace_back(key, img.read_all());
  return made.back().second;
}

// A volume mounted writable on a memory device holding a copy of an image.
struct MemVolume {
  FaultDevice fd;
  Volume* vol = nullptr;
  explicit MemVolume(const std::vector<u8>& image)
      : fd(static_cast<s64>(image.size())) {
    std::memcpy(fd.memory().data(), image.data(), image.size());
    vol = vol_attach_device(fd.dev(), MF_NO_CACHES);
    if (vol && vol_count_free(vol) != 0) {
      vol_teardown(vol);
      vol = nullptr;
    }
  }
  ~MemVolume() {
    if (vol) vol_teardown(vol);
  }
  std::vector<u8> bitmap() const {
    std::vector<u8> b(static_cast<std::size_t>(vol->bitmap_data->data_size));
    EXPECT_EQ(attr_read_at(vol->bitmap_data, 0, static_cast<s64>(b.size()),
                           b.data()),
              static_cast<s64>(b.size()));
    return b;
  }
};

std::vector<RunEntry> runs_of(const RunEntry* rl) {
  std::vector<RunEntry> v;
  for (const RunEntry* e = rl;; ++e) {
    v.push_back(*e);
    if (e->length == 0) break;
  }
  return v;
}

// --- The consistency check itself on volumes made right.

struct FormatCase {
  const char* tag;
  s64 bytes;
  std::vector<std::string> args;
};

const FormatCase kFormats[] = {
    {"s512_c512", 8 * kMiB, {"-s", "512", "-c", "512"}},
    {"s512_c1k", 8 * kMiB, {"-s", "512", "-c", "1024"}},
    {"s512_c4k", 8 * kMiB, {"-s", "512", "-c", "4096"}},
    {"s512_c64k", 16 * kMiB, {"-s", "512", "-c", "65536"}},
    {"s512_c512_r4k", 8 * kMiB, {"-s", "512", "-c", "512", "-l"}},
    {"s512_c4k_r4k", 8 * kMiB, {"-s", "512", "-c", "4096", "-l"}},
    {"s4k_c4k", 8 * kMiB, {"-s", "4096", "-c", "4096"}},
    {"s4k_c64k_r4k", 16 * kMiB, {"-s", "4096", "-c", "65536", "-l"}},
    {"default_64m", 64 * kMiB, {}},
};

TEST(VolumeCheck, CleanOnEveryOakformGeometry) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.tag);
    MemVolume m(pristine(c.bytes, c.args));
    ASSERT_TRUE(m.vol) << errno;
    const VolumeFindings f = volume_check(m.vol);
    EXPECT_TRUE(f.clean()) << f.text();
  }
}

TEST(VolumeCheck, CleanOnTheWindowsVolumes) {
  for (const char* name : {kWindowsSmallVolume, kWindowsCompressedVolume}) {
    SCOPED_TRACE(name);
    auto img = unpack_test_volume(name);
    OAK_REQUIRE(img, "test volume " << name);
    Device* dev = dev_new(img->path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_TRUE(dev);
    Volume* vol = vol_attach_device(dev, MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol) << errno;
    ASSERT_EQ(vol_count_free(vol), 0);
    const VolumeFindings f = volume_check(vol);
    EXPECT_TRUE(f.clean()) << f.text();
    vol_teardown(vol);
    dev_delete(dev);
  }
}

TEST(VolumeCheck, ReportsWhatIsWrong) {
  MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
  ASSERT_TRUE(m.vol);
  // A free cluster marked used, a used one marked free, a total off by one.
  const std::vector<u8> bm = m.bitmap();
  s64 free_lcn = -1, used_lcn = -1;
  for (s64 c = m.vol->mft_reserve_end; c < m.vol->cluster_count; ++c)
    if (!bitmap_bit_get(bm.data(), c)) {
      free_lcn = c;
      break;
    }
  for (s64 c = 1; c < m.vol->cluster_count; ++c)
    if (bitmap_bit_get(bm.data(), c)) {
      used_lcn = c;
      break;
    }
  ASSERT_GE(free_lcn, 0);
  ASSERT_GE(used_lcn, 0);
  ASSERT_EQ(bitmap_attr_set_run(m.vol->bitmap_data, free_lcn, 1), 0);
  ASSERT_EQ(bitmap_attr_clear_run(m.vol->bitmap_data, used_lcn, 1), 0);
  m.vol->free_record_total += 1;
  const VolumeFindings f = volume_check(m.vol);
  const std::string t = f.text();
  EXPECT_NE(t.find("set in $Bitmap but mapped by no runlist: clusters " +
                   std::to_string(free_lcn)),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("mapped but clear in $Bitmap: clusters " +
                   std::to_string(used_lcn)),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("free_record_total"), std::string::npos) << t;
  EXPECT_EQ(t.find("free_cluster_total"), std::string::npos) << t;
}

// --- Bit runs on $Bitmap.

TEST(BitmapAttr, RunsKeepTheirNeighbours) {
  MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
  ASSERT_TRUE(m.vol);
  AttrHandle* h = m.vol->bitmap_data;
  const s64 bytes = h->data_size;
  struct Case {
    const char* what;
    u8 value;
    s64 first, count;
    int result, err;
    int writes;  // device writes the fill makes
  };
  const Case cases[] = {
      {"inside the head byte", 1, 3, 2, 0, 0, 1},
      {"inside the head byte, cleared", 0, 9, 5, 0, 0, 1},
      {"ending mid-byte", 1, 0, 12, 0, 0, 1},
      {"head and tail bytes", 0, 5, 20, 0, 0, 1},
      {"whole bytes only", 1, 64, 64, 0, 0, 1},
      {"nothing", 1, 100, 0, 0, 0, 0},
      {"the last bit", 1, 8 * bytes - 1, 1, 0, 0, 1},
      {"one bit past the value", 1, 8 * bytes - 1, 2, -1, EIO, 0},
      {"far past the value", 0, s64{1} << 40, 8, -1, EIO, 0},
      {"negative first", 1, -1, 1, -1, EINVAL, 0},
      {"negative count", 1, 0, -1, -1, EINVAL, 0},
      {"value 2", 2, 0, 1, -1, EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A pattern that shows any bit changed by mistake.
    std::vector<u8> before(static_cast<std::size_t>(bytes));
    for (std::size_t i = 0; i < before.size(); ++i)
      before[i] = static_cast<u8>(0xa5 ^ i);
    ASSERT_EQ(attr_write_in_place(h, 0, bytes, before.data()), bytes);
    const int writes = m.fd.calls(FaultDevice::kPwrite);
    errno = 0;
    EXPECT_EQ(bitmap_attr_fill_run(h, c.value, c.first, c.count), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(m.fd.calls(FaultDevice::kPwrite) - writes, c.writes);
    std::vector<u8> want = before;
    if (c.result == 0)
      for (s64 b = c.first; b < c.first + c.count; ++b)
        bitmap_bit_set(want.data(), b, c.value);
    EXPECT_EQ(m.bitmap(), want);
  }
}

TEST(BitmapAttr, LongRunsGoInBoundedWrites) {
  // 65,540 bits from 0: 8192 whole bytes in one write, then one more byte
  // read back with only its bits 0 to 3 changed.
  MemVolume m(pristine(256 * kMiB, {"-c", "512"}));
  ASSERT_TRUE(m.vol);
  AttrHandle* h = m.vol->bitmap_data;
  ASSERT_GT(h->data_size, 8200);
  std::vector<u8> before(8200, 0xa0);
  ASSERT_EQ(attr_write_in_place(h, 0, 8200, before.data()), 8200);
  const int writes = m.fd.calls(FaultDevice::kPwrite);
  ASSERT_EQ(bitmap_attr_set_run(h, 0, 65540), 0);
  EXPECT_GE(m.fd.calls(FaultDevice::kPwrite) - writes, 2);
  std::vector<u8> got(8200);
  ASSERT_EQ(attr_read_at(h, 0, 8200, got.data()), 8200);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(got[i], 0xff) << i;
  EXPECT_EQ(got[8192], 0xaf);
  EXPECT_EQ(got[8193], 0xa0);
}

// --- The allocator.

// A volume whose upper zone is all used except the listed runs; the check
// is not clean on it, the allocator's answers are what is looked at.
struct Shaped : MemVolume {
  std::vector<u8> start;
  explicit Shaped(const std::vector<std::pair<s64, s64>>& free_runs)
      : MemVolume(pristine(64 * kMiB, {"-c", "4096"})) {
    if (!vol) return;
    const s64 from = vol->mft_reserve_end;
    EXPECT_EQ(bitmap_attr_set_run(vol->bitmap_data, from,
                                  vol->cluster_count - from),
              0);
    for (auto [lcn, len] : free_runs)
      EXPECT_EQ(bitmap_attr_clear_run(vol->bitmap_data, from + lcn, len), 0);
    vol->free_cluster_total = 1000000;
    start = bitmap();
  }
};

TEST(ClusterClaim, Table) {
  // LCNs are relative to the upper zone's start (all in its first window).
  struct Case {
    const char* what;
    std::vector<std::pair<s64, s64>> free_runs;
    s64 cursor;     // upper-zone position, relative; -1: the zone start
    s64 start_lcn;  // relative; -1: none
    s64 count;
    std::vector<std::pair<s64, s64>> want;  // relative runs
    int err;
  };
  const Case cases[] = {
      {"longest run, first of equals", {{3, 2}, {10, 5}, {20, 5}}, 1, -1, 5,
       {{10, 5}}, 0},
      {"longer than the longest takes the next", {{3, 2}, {10, 5}, {20, 5}}, 1,
       -1, 7, {{10, 5}, {20, 2}}, 0},
      {"every free fragment of a window", {{1, 1}, {3, 1}, {5, 1}, {7, 1}},
       0, -1, 4, {{1, 1}, {3, 1}, {5, 1}, {7, 1}}, 0},
      {"given start free", {{40, 6}, {100, 30}}, 0, 41, 3, {{41, 3}}, 0},
      {"given start used: its window's free run", {{100, 30}}, 0, 41, 3,
       {{100, 3}}, 0},
      {"no room", {{10, 3}}, 0, -1, 4, {}, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shaped v(c.free_runs);
    ASSERT_TRUE(v.vol);
    Volume* vol = v.vol;
    // Nothing below or in the MFT zone either, for the ENOSPC row.
    if (c.err == ENOSPC) {
      ASSERT_EQ(bitmap_attr_set_run(vol->bitmap_data, 0, vol->mft_reserve_end),
                0);
      v.start = v.bitmap();
    }
    const s64 base = vol->mft_reserve_end;
    vol->cursor_above = base + c.cursor;
    const s64 total = vol->free_cluster_total;
    errno = 0;
    RunEntry* rl = cluster_claim(vol, 7, c.count,
                                 c.start_lcn < 0 ? -1 : base + c.start_lcn, 1);
    if (c.err) {
      EXPECT_FALSE(rl);
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(v.bitmap(), v.start);
      EXPECT_EQ(vol->zone_full_bits, ZONE_MFT | ZONE_ABOVE | ZONE_BELOW);
      EXPECT_EQ(vol->free_cluster_total, total);
      // Every zone is full now: the next claim fails at once.
      const int reads = v.fd.calls(FaultDevice::kPread);
      EXPECT_FALSE(cluster_claim(vol, 0, 1, -1, 1));
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(v.fd.calls(FaultDevice::kPread), reads);
      // A release in the upper zone opens it again at that run.
      ASSERT_EQ(cluster_release_run(vol, base + 500, 2), 0);
      EXPECT_EQ(vol->zone_full_bits, ZONE_MFT | ZONE_BELOW);
      EXPECT_EQ(vol->cursor_above, base + 500);
      RunEntry* again = cluster_claim(vol, 0, 5, -1, 1);
      ASSERT_TRUE(again);
      // From the new position to the zone end, then from the zone start.
      EXPECT_EQ(runs_of(again),
                (std::vector<RunEntry>{{0, base + 500, 2},
                                       {2, base + 10, 3},
                                       {5, RUN_UNMAPPED, 0}}));
      std::free(again);
      continue;
    }
    ASSERT_TRUE(rl) << errno;
    std::vector<RunEntry> want;
    s64 vcn = 7;
    for (auto [lcn, len] : c.want) {
      want.push_back({vcn, base + lcn, len});
      vcn += len;
    }
    want.push_back({vcn, RUN_UNMAPPED, 0});
    EXPECT_EQ(runs_of(rl), want);
    EXPECT_EQ(vol->free_cluster_total, total - c.count);
    std::vector<u8> expect = v.start;
    for (auto [lcn, len] : c.want)
      for (s64 b = 0; b < len; ++b) bitmap_bit_set(expect.data(), base + lcn + b, 1);
    EXPECT_EQ(v.bitmap(), expect);
    // Given back, the bitmap is as it was.
    ASSERT_EQ(cluster_release_runlist(vol, rl), 0);
    EXPECT_EQ(v.bitmap(), v.start);
    EXPECT_EQ(vol->free_cluster_total, total);
    std::free(rl);
  }
}

TEST(ClusterClaim, CountZeroAndBadArguments) {
  MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
  ASSERT_TRUE(m.vol);
  const std::vector<u8> before = m.bitmap();
  RunEntry* rl = cluster_claim(m.vol, 9, 0, -1, 1);
  ASSERT_TRUE(rl);
  EXPECT_EQ(runs_of(rl), (std::vector<RunEntry>{{9, RUN_UNMAPPED, 0}}));
  std::free(rl);
  EXPECT_EQ(m.bitmap(), before);
  struct Case {
    s64 count, start_lcn;
    int zone;
  };
  for (const Case& c : {Case{-1, -1, 1}, Case{1, -2, 1}, Case{1, -1, 2}}) {
    errno = 0;
    EXPECT_FALSE(cluster_claim(m.vol, 0, c.count, c.start_lcn, c.zone));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(volume_check(m.vol).clean());
}

TEST(ClusterClaim, RunAcrossAWindowEdgeIsOneElement) {
  Shaped v({});
  ASSERT_TRUE(v.vol);
  Volume* vol = v.vol;
  // The first window edge above the zone start.
  const s64 edge = (vol->mft_reserve_end / 4096 + 1) * 4096;
  ASSERT_LT(edge + 10, vol->cluster_count);
  ASSERT_EQ(bitmap_attr_clear_run(vol->bitmap_data, edge - 3, 8), 0);
  vol->cursor_above = edge - 100;
  RunEntry* rl = cluster_claim(vol, 0, 8, -1, 1);
  ASSERT_TRUE(rl) << errno;
  EXPECT_EQ(runs_of(rl),
            (std::vector<RunEntry>{{0, edge - 3, 8}, {8, RUN_UNMAPPED, 0}}));
  // The position moved 512 clusters past the last one taken.
  EXPECT_EQ(vol->cursor_above, edge + 5 + 512);
  std::free(rl);
}

TEST(ClusterClaim, NothingAtOrPastTheClusterCount) {
  // $Bitmap padding bits cleared by damage: the allocator stops at the
  // cluster count, and releases past it are refused.
  Shaped v({});
  ASSERT_TRUE(v.vol);
  Volume* vol = v.vol;
  const s64 n = vol->cluster_count;
  const s64 padding = 8 * vol->bitmap_data->data_size - n;
  ASSERT_EQ(bitmap_attr_clear_run(vol->bitmap_data, n - 3, 3), 0);
  // Pretend the volume ends five clusters earlier: its last clusters and
  // the padding are all clear.
  vol->cluster_count = n - 5;
  (void)padding;
  // The upper zone has nothing below the count: what is taken comes from
  // the other zones.
  vol->cursor_above = vol->mft_reserve_end + 1;
  RunEntry* rl = cluster_claim(vol, 0, 4, -1, 1);
  ASSERT_TRUE(rl) << errno;
  for (const RunEntry* e = rl; e->length; ++e)
    EXPECT_LE(e->lcn + e->length, vol->cluster_count);
  EXPECT_TRUE(vol->zone_full_bits & ZONE_ABOVE);
  ASSERT_EQ(cluster_release_runlist(vol, rl), 0);
  std::free(rl);
  const std::vector<u8> before = v.bitmap();
  errno = 0;
  EXPECT_EQ(cluster_release_run(vol, n - 6, 2), -1);
  EXPECT_EQ(errno, EIO);
  const RunEntry past[] = {{0, 100, 1}, {1, n - 5, 1}, {2, RUN_UNMAPPED, 0}};
  errno = 0;
  EXPECT_EQ(cluster_release_runlist(vol, past), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(v.bitmap(), before);
  vol->cluster_count = n;
}

TEST(ClusterClaim, RepairModeLeavesTheFreeTotal) {
  MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
  ASSERT_TRUE(m.vol);
  m.vol->state_bits |= VS_REPAIR_MODE;
  const s64 total = m.vol->free_cluster_total;
  RunEntry* rl = cluster_claim(m.vol, 0, 10, -1, 1);
  ASSERT_TRUE(rl);
  EXPECT_EQ(m.vol->free_cluster_total, total);
  ASSERT_EQ(cluster_release_runlist(m.vol, rl), 0);
  EXPECT_EQ(m.vol->free_cluster_total, total + 10);
  std::free(rl);
}

TEST(ClusterClaim, ClaimAndReleaseKeepTheVolumeConsistent) {
  MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
  ASSERT_TRUE(m.vol);
  RunEntry* rl = cluster_claim(m.vol, 0, 50, -1, 1);
  ASSERT_TRUE(rl);
  // Claimed clusters belong to no runlist yet: exactly they are reported.
  VolumeFindings f = volume_check(m.vol);
  ASSERT_FALSE(f.clean());
  for (const std::string& i : f.items)
    EXPECT_NE(i.find("set in $Bitmap but mapped by no runlist"),
              std::string::npos)
        << i;
  ASSERT_EQ(cluster_release_runlist(m.vol, rl), 0);
  std::free(rl);
  f = volume_check(m.vol);
  EXPECT_TRUE(f.clean()) << f.text();
}

TEST(ClusterClaim, EveryFailingDeviceCallGivesEverythingBack) {
  // Each device read and write of a claim (and of the release that
  // follows) fails in turn: the claim fails and leaves the bitmap as it
  // was, or succeeds; either way the volume checks clean after release.
  for (FaultDevice::Slot slot : {FaultDevice::kPread, FaultDevice::kPwrite}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(slot) + " call " + std::to_string(nth));
      MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
      ASSERT_TRUE(m.vol);
      const std::vector<u8> before = m.bitmap();
      const s64 total = m.vol->free_cluster_total;
      m.vol->cursor_above = m.vol->cluster_count - 40;  // two zone passes
      m.fd.fail(slot, m.fd.calls(slot) + nth);
      errno = 0;
      RunEntry* rl = cluster_claim(m.vol, 0, 60, -1, 1);
      const bool hit = m.fd.calls(slot) >= nth;
      m.fd.clear_faults();
      if (!rl) {
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(m.bitmap(), before);
        EXPECT_EQ(m.vol->free_cluster_total, total);
      } else {
        EXPECT_EQ(cluster_release_runlist(m.vol, rl), 0);
        std::free(rl);
      }
      const VolumeFindings f = volume_check(m.vol);
      EXPECT_TRUE(f.clean()) << f.text();
      if (!hit) break;
    }
  }
}

TEST(ClusterRelease, EveryFailingDeviceCallKeepsTheCountsTrue) {
  // A runlist of several runs given back while each device read and write
  // fails in turn: the free total always matches the bitmap, and what was
  // not freed is still there, whole runs, to be freed again.
  for (FaultDevice::Slot slot : {FaultDevice::kPread, FaultDevice::kPwrite}) {
    int failures = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(slot) + " call " + std::to_string(nth));
      MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
      ASSERT_TRUE(m.vol);
      const std::vector<u8> before = m.bitmap();
      const RunEntry runs[] = {{0, 1600, 5},
                               {5, RUN_HOLE, 4},
                               {9, 1700, 20},
                               {29, 1900, 3},
                               {32, RUN_UNMAPPED, 0}};
      for (const RunEntry& r : runs)
        if (r.lcn >= 0) {
          for (s64 c = r.lcn; c < r.lcn + r.length; ++c)
            ASSERT_FALSE(bitmap_bit_get(before.data(), c));
          ASSERT_EQ(bitmap_attr_set_run(m.vol->bitmap_data, r.lcn, r.length),
                    0);
        }
      m.vol->free_cluster_total -= 28;
      m.fd.fail(slot, m.fd.calls(slot) + nth);
      errno = 0;
      const int r = cluster_release_runlist(m.vol, runs);
      const bool hit = m.fd.calls(slot) >= nth;
      m.fd.clear_faults();
      if (!hit) break;
      if (r != 0) {
        ++failures;
        EXPECT_EQ(errno, EIO);
        const std::vector<u8> now = m.bitmap();
        for (const RunEntry& run : runs) {
          if (run.lcn < 0) continue;
          const u8 first = bitmap_bit_get(now.data(), run.lcn);
          for (s64 c = run.lcn; c < run.lcn + run.length; ++c)
            EXPECT_EQ(bitmap_bit_get(now.data(), c), first) << c;
          if (first) {
            EXPECT_EQ(cluster_release_run(m.vol, run.lcn, run.length), 0);
          }
        }
      }
      EXPECT_EQ(m.bitmap(), before);
      const VolumeFindings f = volume_check(m.vol);
      EXPECT_TRUE(f.clean()) << f.text();
    }
    EXPECT_GT(failures, 0);
  }
}

// Pinned clusters stay set whichever release meets them, and the free
// total counts only the clusters cleared; once the pin ends they go.
TEST(ClusterRelease, PinnedClustersStaySet) {
  const RunEntry runs[] = {{0, 1600, 10}, {10, 1700, 20}, {30, RUN_UNMAPPED, 0}};
  // Overlapping pins, one across the end of a run, one past both.
  const RunEntry pins[] = {{0, 1602, 3}, {0, 1603, 4}, {0, 1698, 5},
                           {0, 1719, 1}, {0, 5000, 2}};
  auto held = [&](s64 c) {
    for (const RunEntry& p : pins)
      if (c >= p.lcn && c < p.lcn + p.length) return true;
    return false;
  };
  struct Case {
    const char* what;
    std::function<int(Volume*)> release;
  };
  const Case cases[] = {
      {"runlist", [&](Volume* v) { return cluster_release_runlist(v, runs); }},
      {"runs", [&](Volume* v) {
         return cluster_release_runs(v, {runs[0], runs[1]});
       }},
      {"run by run", [&](Volume* v) {
         return cluster_release_run(v, runs[0].lcn, runs[0].length) ||
                cluster_release_run(v, runs[1].lcn, runs[1].length);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
    ASSERT_TRUE(m.vol);
    const std::vector<u8> before = m.bitmap();
    for (const RunEntry& r : {runs[0], runs[1]}) {
      ASSERT_EQ(bitmap_attr_set_run(m.vol->bitmap_data, r.lcn, r.length), 0);
      m.vol->free_cluster_total -= r.length;
    }
    cluster_pin_runs(m.vol, pins, std::size(pins));
    EXPECT_EQ(c.release(m.vol), 0);
    cluster_pin_runs(m.vol, nullptr, 0);
    const std::vector<u8> now = m.bitmap();
    for (const RunEntry& r : {runs[0], runs[1]})
      for (s64 k = r.lcn; k < r.lcn + r.length; ++k)
        EXPECT_EQ(bitmap_bit_get(now.data(), k), held(k) ? 1 : 0) << k;
    // The total matches the bits: only leaks are left.
    const VolumeFindings f = volume_check(m.vol);
    EXPECT_TRUE(f.at_most_leaks()) << f.text();
    for (const RunEntry& r : {runs[0], runs[1]})
      for (s64 k = r.lcn; k < r.lcn + r.length; ++k)
        if (held(k)) {
          EXPECT_EQ(cluster_release_run(m.vol, k, 1), 0);
        }
    EXPECT_EQ(m.bitmap(), before);
    EXPECT_TRUE(volume_check(m.vol).clean());
  }
}

TEST(ClusterRelease, AttributeRanges) {
  MemVolume m(pristine(8 * kMiB, {"-c", "4096"}));
  ASSERT_TRUE(m.vol);
  // $MFT:$DATA, a real attribute: its clusters are given back, and the
  // bits and the total put back by hand after each row.
  AttrHandle* h = m.vol->mft_data;  // $MFT:$DATA, mapped from VCN 0
  ASSERT_EQ(attr_load_runlist(h), 0);
  const s64 clusters = h->allocated_size >> m.vol->cluster_shift;
  const std::vector<u8> before = m.bitmap();
  const s64 total = m.vol->free_cluster_total;
  struct Case {
    s64 start, count, result;
    int err;
  };
  const Case cases[] = {
      {0, 1, 1, 0},
      {1, -1, clusters - 1, 0},
      {clusters, -1, 0, 0},
      {clusters + 5, 3, 0, 0},
      {clusters - 2, 5, -1, EIO},
      {-1, 1, -1, EINVAL},
      {0, -2, -1, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    errno = 0;
    EXPECT_EQ(cluster_release_attr_range(m.vol, h, c.start, c.count), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
    }
    // Put the bits and the total back.
    ASSERT_EQ(attr_write_in_place(m.vol->bitmap_data, 0,
                                  static_cast<s64>(before.size()),
                                  before.data()),
              static_cast<s64>(before.size()));
    m.vol->free_cluster_total = total;
  }
  EXPECT_TRUE(volume_check(m.vol).clean());
}

TEST(ClusterAlloc, LongestFreeRunAndPositions) {
  struct Case {
    std::vector<u8> bytes;
    s64 want;
  };
  const Case cases[] = {
      {{0xff, 0xff}, -1},
      {{0x00, 0x00}, 0},
      {{0x01, 0x00}, 1},
      {{0x0f, 0xf0}, 4},
      {{0xf0, 0x0f}, 0},       // 0..3 and 12..15: the first of equals
      {{0x81, 0x81}, 1},       // bits 1..6 and 9..14: first wins
      {{0xff, 0x7f}, 15},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cluster_longest_free_run(c.bytes.data(),
                                       static_cast<int>(c.bytes.size())),
              c.want);
  s64 pos = 50;
  cluster_zone_pos_clamp(10, 100, &pos, 5);
  EXPECT_EQ(pos, 50);
  cluster_zone_pos_clamp(10, 100, &pos, 70);
  EXPECT_EQ(pos, 70);
  cluster_zone_pos_clamp(10, 100, &pos, 100);
  EXPECT_EQ(pos, 10);
}

}  // namespace
}  // namespace oak::testing
