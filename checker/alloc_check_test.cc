// The allocation check on real volumes: $Bitmap repaired to exactly what
// the records call for (the test-side derivation is the oracle), clean
// volumes left alone, chunked mode (-w, -u) giving the same bytes as one
// window, crosslinks noted with their owners, the bad-cluster count, damage
// that must stop the check before anything is written, and device faults
// during the rewrite.
#include "checker/alloc_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "checker/checker.h"
#include "checker/driver.h"
#include "checker/run_util.h"
#include "core/attr_header.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/fixture_volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::RootFile;
using testing::TempFile;

// Used both for byte sizes and for cluster numbers: one MiB of bitmap describes 8 * kMiB clusters,
// which is where the tests place the border between two chunks.
constexpr s64 kMiB = s64{1} << 20;
constexpr s64 kGiB = s64{1} << 30;
constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

// A volume mounted the way oakrun mounts it, over the fault device.
struct Mounted {
  // Declared beside a raw pointer that depends on it: the destructor body takes the volume down
  // first, and the device is destroyed after that with the members.
  std::unique_ptr<FaultDevice> fd;
  Volume* vol = nullptr;
  // A failed mount leaves vol null with errno set by the attach, so a user of this struct has to
  // test vol before going on.
  explicit Mounted(const TempFile& img, u32 flags = kCheckerMount) {
    fd = FaultDevice::over_file(img.path());
    vol = vol_attach_device(fd->dev(), flags);
  }
  ~Mounted() {
    if (vol) chk_volume_takedown(vol, 1);
  }
};

// The tests fill these by position, so the order of the fields matters: {1, 0, 1} is a 1 MiB bound
// with crosslinks noted, {0, 1, 0} is automatic memory mode without them.
struct Options {
  s64 mem_mib = 0;
  int automatic_mem = 0;
  int crosslinked = 0;
};

void set_options(const Options& o) {
  // The options are process-wide and outlive a check, so they start from zero each time; a bound
  // or flag from the previous case would otherwise carry over.
  chk_options = CheckOptions{};
  chk_options.mem_limit_mib = o.mem_mib;
  chk_options.automatic_mem = o.automatic_mem;
  chk_options.crosslinked_check = o.crosslinked;
}

// result and err are taken straight after the check. crosslinked is the counter of the run, which
// is filled with or without the list of owners.
struct Outcome {
  int result;
  int err;
  int writes;  // pwrite calls on the device
  u64 crosslinked;
};

// The run of the last check(), whose crosslink list the tests read.
CheckRun last_run{};

// One allocation check; `faults` may arm the device after the mount.
Outcome check(const TempFile& img, const Options& o,
              const std::function<void(FaultDevice&)>& faults = nullptr,
              bool timed_out = false) {
  set_options(o);
  chk_crosslink_list_clear(&last_run);
  Mounted m(img);
  EXPECT_TRUE(m.vol) << errno;
  if (!m.vol) return {-99, errno, 0, 0};
  last_run = CheckRun{};
  CheckRun& run = last_run;
  run.start_time = static_cast<s32>(time(nullptr));
  run.timed_out = timed_out ? 1 : 0;
  m.fd->reset_counts();
  if (faults) faults(*m.fd);
  errno = 0;
  const int rc = chk_alloc_check(m.vol, &run);
  const int err = errno;
  const int writes = m.fd->calls(FaultDevice::kPwrite);
  std::free(run.window.buffer);
  m.fd->clear_faults();
  return {rc, err, writes, run.crosslinked};
}

std::vector<u8> disk_bitmap(const TempFile& img) {
  Mounted m(img, MF_READ_ONLY);
  // An empty vector stands for a failed mount here and for a short read below. Each call mounts
  // the image afresh, so the bytes are those the last check left on it.
  if (!m.vol) return {};
  AttrHandle* h = m.vol->bitmap_data;
  std::vector<u8> out(static_cast<size_t>(h->data_size));
  if (attr_read_at(h, 0, h->data_size, out.data()) != h->data_size) return {};
  return out;
}

std::vector<u8> expected_bitmap(const TempFile& img) {
  Mounted m(img, MF_READ_ONLY);
  std::vector<u8> out;
  // This bitmap is derived from the records rather than read from $Bitmap, which lets it be
  // compared with disk_bitmap on a damaged image as well as on a sound one.
  if (!m.vol || !testing::volume_expected_bitmap(m.vol, &out)) return {};
  return out;
}

std::string findings(const TempFile& img) {
  Mounted m(img, MF_READ_ONLY);
  // Failures come back as text too, so a comparison with the empty string covers three things at
  // once: the image mounts, its free counts can be taken and the volume check has nothing to
  // report.
  if (!m.vol) return "does not mount";
  if (vol_count_free(m.vol) != 0) return "free counts fail";
  return testing::volume_check(m.vol).text();
}

// Byte offset of $Bitmap's data on the image (oakform lays it in one run).
s64 bitmap_offset(const TempFile& img) {
  const testing::ImageGeometry g = testing::image_geometry(img);
  // Record 6 is $Bitmap. Its $DATA run is turned into a byte offset so that the tests can change
  // bits on the image without mounting it.
  const std::vector<u8> rec = testing::read_record(img, 6);
  return testing::first_run_offset(rec, testing::attr_offset(rec, AT_DATA),
                                   g.cluster_bytes);
}

void set_bits(const TempFile& img, s64 first, s64 count, bool on) {
  const s64 at = bitmap_offset(img);
  // One byte is read, changed and written back per cluster, so neighbouring bits keep their
  // values. Cluster 1802 is bit 2 of byte 225, as 225 * 8 + 2 = 1802. The arithmetic holds only
  // while $Bitmap's data is one contiguous run.
  for (s64 c = first; c < first + count; ++c) {
    std::vector<u8> b = img.read(at + c / 8, 1);
    if (on)
      b[0] |= static_cast<u8>(1u << (c % 8));
    else
      b[0] &= static_cast<u8>(~(1u << (c % 8)));
    img.write(at + c / 8, b.data(), 1);
  }
}

// First cluster of the unnamed $DATA of a fixture file of several clusters.
s64 live_file_cluster(const TempFile& img, const testing::FixtureVolume& fv) {
  Mounted m(img, MF_READ_ONLY);
  if (!m.vol) return -1;
  for (const testing::FixtureFile& f : fv.files) {
    // Four clusters or more means that VCNs 1 to 3 exist, enough for the case that clears three
    // bits. Sparse files are passed over because their VCN 1 may be a hole with no cluster.
    if (f.sparse || f.streams.empty() || !f.streams[0].name.empty() ||
        f.streams[0].content.size() < 4 * m.vol->cluster_bytes)
      continue;
    Inode* ni = inode_fetch(m.vol, f.record);
    if (!ni) continue;
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    // The lookup is for VCN 1, so the cluster returned is the second of the file.
    s64 lcn = h ? attr_cluster_of(h, 1) : -1;
    attr_release(h);
    chk_inode_put(ni);
    // Holes and failed lookups give no positive LCN; the search then moves on to the next fixture
    // file, and the caller sees -1 only when none fits.
    if (lcn > 0) return lcn;
  }
  return -1;
}

// A stretch of `count` clusters in the upper half that nothing uses.
s64 free_stretch(const std::vector<u8>& expected, s64 clusters, s64 count) {
  // The scan starts 64 clusters past the middle, clear of the middle cluster that has a case of
  // its own, and ends before a stretch could reach the last cluster. Steps of 8 may miss a stretch
  // that starts between them, so -1 means none was found at these positions.
  for (s64 c = clusters / 2 + 64; c + count < clusters; c += 8) {
    bool free = true;
    for (s64 i = 0; i < count && free; ++i)
      free = !((expected[(c + i) / 8] >> ((c + i) % 8)) & 1);
    if (free) return c;
  }
  return -1;
}

s64 cluster_count(const TempFile& img) {
  Mounted m(img, MF_READ_ONLY);
  return m.vol ? m.vol->cluster_count : -1;
}

TEST(AllocCheck, CleanVolumesAreLeftAlone) {
  testing::FixtureVolume fv;
  std::string why;
  auto img = testing::fixture_image(OAKFORM_PATH, 7, &fv, &why);
  ASSERT_TRUE(img) << why;
  ASSERT_EQ(findings(*img), "");
  const std::string before = testing::image_fingerprint(*img);
  for (const Options& o : {Options{}, Options{1, 0, 1}, Options{0, 1, 1}}) {
    Outcome r = check(*img, o);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.writes, 0);
    EXPECT_EQ(r.crosslinked, 0u);
    EXPECT_TRUE(util_dlist_is_empty(chk_crosslink_list(&last_run)));
  }
  EXPECT_EQ(testing::image_fingerprint(*img), before);

  for (const char* name :
       {testing::kWindowsSmallVolume, testing::kWindowsCompressedVolume}) {
    SCOPED_TRACE(name);
    auto win = testing::unpack_test_volume(name);
    OAK_REQUIRE(win, "test volume " << name);
    const std::string fp = testing::image_fingerprint(*win);
    for (const Options& o : {Options{}, Options{0, 0, 1}}) {
      Outcome r = check(*win, o);
      EXPECT_EQ(r.result, 0) << r.err;
      EXPECT_EQ(r.writes, 0);
      EXPECT_EQ(r.crosslinked, 0u);
    }
    EXPECT_EQ(testing::image_fingerprint(*win), fp);
  }
}

TEST(AllocCheck, RewritesBitmapToWhatTheRecordsClaim) {
  testing::FixtureVolume fv;
  std::string why;
  auto base = testing::fixture_image(OAKFORM_PATH, 7, &fv, &why);
  ASSERT_TRUE(base) << why;
  // The whole image is kept in memory. It undoes the damage before each case and afterwards shows
  // that no byte outside the repaired bitmap has changed.
  const std::vector<u8> pristine = base->read_all();
  const std::vector<u8> want = expected_bitmap(*base);
  // The derived bitmap has to agree with the one on the fresh volume first; otherwise a later
  // mismatch could come from the derivation and not from the damage.
  ASSERT_EQ(want, disk_bitmap(*base));
  const s64 clusters = cluster_count(*base);
  const s64 live = live_file_cluster(*base, fv);
  ASSERT_GT(live, 0);
  const s64 spare = free_stretch(want, clusters, 20);
  ASSERT_GT(spare, 0);

  struct Case {
    const char* what;
    std::function<void(const TempFile&)> damage;
  };
  const Case cases[] = {
      {"a live file's cluster cleared",
       [&](const TempFile& img) { set_bits(img, live, 1, false); }},
      {"a free run set",
       [&](const TempFile& img) { set_bits(img, spare, 20, true); }},
      {"both, and $MFT's first cluster cleared",
       [&](const TempFile& img) {
         set_bits(img, live, 3, false);
         set_bits(img, spare, 5, true);
         set_bits(img, testing::image_geometry(img).mft_offset /
                           testing::image_geometry(img).cluster_bytes,
                  1, false);
       }},
      {"the bits past the last cluster cleared",
       [&](const TempFile& img) {
         // The bitmap is stored in whole bytes, so it has more bits than the volume has clusters.
         // With 4095 clusters in 512 bytes, for example, 4096 - 4095 = 1 bit would be left over.
         // Those bits are 1 in the expected bitmap, so clearing them is a difference the check
         // must repair.
         set_bits(img, clusters, static_cast<s64>(want.size()) * 8 - clusters,
                  false);
       }},
  };
  for (const Options& o : {Options{}, Options{0, 1, 0}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      base->write(0, pristine.data(), static_cast<s64>(pristine.size()));
      c.damage(*base);
      // Makes sure the damage really reached $Bitmap; a case that changed nothing would make the
      // expected write below meaningless.
      ASSERT_NE(disk_bitmap(*base), want);
      Outcome r = check(*base, o);
      EXPECT_EQ(r.result, 0) << r.err;
      EXPECT_GT(r.writes, 0);
      EXPECT_EQ(disk_bitmap(*base), want);
      EXPECT_EQ(findings(*base), "");
      // Only $Bitmap was written.
      EXPECT_EQ(base->read_all(), pristine);
      // A second check must find nothing to do, which shows that the bitmap written and the bitmap
      // computed agree in every bit, the padding included.
      Outcome again = check(*base, o);
      EXPECT_EQ(again.result, 0);
      EXPECT_EQ(again.writes, 0);
    }
  }
}

// oakform keeps $MFTMirr in the middle cluster; Windows does not.
TEST(AllocCheck, MiddleClusterSetOnDiskIsForgivenOnceAsTheFirstDifference) {
  auto img = testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(img, "test volume " << testing::kWindowsSmallVolume);
  const s64 clusters = cluster_count(*img);
  const std::vector<u8> want = expected_bitmap(*img);
  ASSERT_EQ(want, disk_bitmap(*img));
  const s64 half = clusters / 2;
  // The middle cluster has to be free by the records, or setting its bit would be no difference at
  // all.
  ASSERT_FALSE((want[half / 8] >> (half % 8)) & 1) << "middle cluster used";
  const s64 other = free_stretch(want, clusters, 1);
  // The second difference must lie above the middle cluster, because the middle one is let through
  // only when it is the first difference met.
  ASSERT_GT(other, half);
  const std::string pristine = testing::image_fingerprint(*img);

  set_bits(*img, half, 1, true);
  const std::string forgiven = testing::image_fingerprint(*img);
  Outcome r = check(*img, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.writes, 0);
  // The bit is still set on disk: the difference was passed over, not repaired, so the image
  // equals the one taken after the damage and not the pristine one.
  EXPECT_EQ(testing::image_fingerprint(*img), forgiven);

  // A second difference after it is not forgiven: the rewrite clears both.
  set_bits(*img, other, 1, true);
  r = check(*img, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(disk_bitmap(*img), want);
  // Once a rewrite happens the whole computed bitmap counts, so the middle bit that was let
  // through before is cleared along with the other one.
  EXPECT_EQ(testing::image_fingerprint(*img), pristine);
}

// Two images formatted alike, damaged alike, checked with and without a
// memory bound: the same result and the same $Bitmap, and that $Bitmap is
// what the records call for.
TEST(AllocCheck, ChunkedModeWritesWhatOneWindowWrites) {
  struct Shape {
    const char* what;
    s64 bytes;  // 512-byte clusters: 8 clusters of bitmap per 4 KiB
  };
  // 2.5 MiB of bitmap (a last partial chunk) and exactly 3 MiB (a last
  // chunk checked in full).
  const Shape shapes[] = {{"partial last chunk", 10 * kGiB},
                          {"exact chunks", 12 * kGiB}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    std::vector<std::vector<u8>> written;
    std::vector<u64> crosslinked;
    const Options modes[] = {Options{0, 0, 1}, Options{1, 0, 1}};
    for (const Options& o : modes) {
      TempFile img(s.bytes, "oak-alloc-big");
      ASSERT_EQ(testing::format_image(img, {"-c", "512"}).status, 0);
      const s64 clusters = cluster_count(img);
      const s64 edge = 8 * kMiB;  // first cluster of the second chunk
      ASSERT_GT(clusters, edge + 4096);
      // A file across the chunk edge, $Bitmap knowing nothing of it; a file
      // sharing its last clusters across the edge; a free run set in the
      // last chunk; a file at the very end of the volume.
      ASSERT_TRUE(testing::add_root_file(
          img, RootFile{"zcross", 20, {}, edge - 5, 10, 10 * 512}));
      ASSERT_TRUE(testing::add_root_file(
          img, RootFile{"zshare", 21, {}, edge - 2, 4, 4 * 512}));
      ASSERT_TRUE(testing::add_root_file(
          img, RootFile{"ztail", 22, {}, clusters - 300, 100, 100 * 512}));
      set_bits(img, clusters - 2000, 40, true);
      Outcome r = check(img, o);
      EXPECT_EQ(r.result, 0) << r.err;
      EXPECT_GT(r.writes, 0);
      // The bound held: the check ran in chunks.
      EXPECT_EQ(chk_options.mem_limit_mib, o.mem_mib);
      crosslinked.push_back(r.crosslinked);
      // The sharer met second is the owner noted, one stretch across the
      // edge in its own VCNs.
      ASSERT_FALSE(util_dlist_is_empty(chk_crosslink_list(&last_run)));
      CrosslinkEntry* e = OAK_DLIST_ENTRY(chk_crosslink_list(&last_run)->next,
                                          CrosslinkEntry, link);
      EXPECT_EQ(e->file_ref, 21u);
      EXPECT_EQ(e->type, AT_DATA);
      EXPECT_EQ(e->clusters, 4u);
      EXPECT_EQ(e->link.next, chk_crosslink_list(&last_run));
      ASSERT_FALSE(util_dlist_is_empty(&e->ranges));
      RangeNode* n = OAK_DLIST_ENTRY(e->ranges.next, RangeNode, link);
      EXPECT_EQ(n->range->start, 0u);
      EXPECT_EQ(n->range->count, 4u);
      EXPECT_EQ(n->link.next, &e->ranges);
      chk_crosslink_list_clear(&last_run);
      const std::vector<u8> got = disk_bitmap(img);
      EXPECT_EQ(got, expected_bitmap(img));
      written.push_back(got);
      EXPECT_EQ(check(img, o).writes, 0);
      chk_crosslink_list_clear(&last_run);
    }
    EXPECT_EQ(written[0], written[1]);
    EXPECT_EQ(crosslinked[0], crosslinked[1]);
    EXPECT_EQ(crosslinked[0], 4u);
  }
}

// The same through the program: -w 1 and no bound leave the same bytes, and
// a dry run afterwards finds nothing to write.
TEST(AllocCheck, ProgramWithMemoryBoundWritesTheSameBytes) {
  std::vector<std::string> prints;
  for (const char* bound : {"", "1"}) {
    SCOPED_TRACE(bound);
    TempFile img(10 * kGiB, "oak-alloc-big");
    ASSERT_EQ(testing::format_image(img, {"-c", "512"}).status, 0);
    const s64 clusters = cluster_count(img);
    // The 30 clusters start 7 before the second chunk, so 7 bits belong to the first chunk and 23
    // to the second. $Bitmap has none of them set yet.
    ASSERT_TRUE(testing::add_root_file(
        img, RootFile{"zcross", 20, {}, 8 * kMiB - 7, 30, 30 * 512}));
    set_bits(img, clusters - 5000, 70, true);
    // Clusters 40 to 47 are exactly byte 5 of the bitmap, which puts one difference near the start
    // of the first chunk while the one above lies in the last.
    set_bits(img, 40, 8, true);
    std::vector<std::string> argv = {OAKRUN_PATH};
    if (*bound) argv.insert(argv.end(), {"-w", bound});
    argv.push_back(img.path());
    testing::ProgramResult r = testing::run_program(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(disk_bitmap(img), expected_bitmap(img));
    prints.push_back(testing::image_fingerprint(img));
    r = testing::run_program({OAKRUN_PATH, "-s", img.path()});
    EXPECT_EQ(r.status, 0) << r.out;
    // The dry run must not touch the image, and its status of 0 says that the run before it left
    // no work.
    EXPECT_EQ(testing::image_fingerprint(img), prints.back());
  }
  EXPECT_EQ(prints[0], prints[1]);
}

TEST(AllocCheck, CrosslinksAreNotedWithEveryOwner) {
  TempFile img(16 * kMiB, "oak-alloc");
  ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
  // 20 owns 1800..1809; 21 shares 1802..1808, 22 shares 1809.
  ASSERT_TRUE(testing::add_root_file(
      img, RootFile{"za", 20, {}, 1800, 10, 10 * 4096}));
  ASSERT_TRUE(testing::add_root_file(
      img, RootFile{"zb", 21, {}, 1802, 7, 7 * 4096}));
  ASSERT_TRUE(testing::add_root_file(
      img, RootFile{"zc", 22, {}, 1809, 1, 4096}));
  // Without -b: counted only.
  Outcome r = check(img, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.crosslinked, 8u);
  EXPECT_TRUE(util_dlist_is_empty(chk_crosslink_list(&last_run)));

  r = check(img, {0, 0, 1});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.crosslinked, 8u);
  struct Want {
    u64 record;
    u64 clusters;
    std::vector<std::pair<u64, u64>> ranges;
  };
  const Want want[] = {{21, 7, {{0, 7}}}, {22, 1, {{0, 1}}}};
  size_t i = 0;
  DListLink* const crosslinks = chk_crosslink_list(&last_run);
  for (DListLink* l = crosslinks->next; l != crosslinks; l = l->next, ++i) {
    ASSERT_LT(i, std::size(want));
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    EXPECT_EQ(e->file_ref, want[i].record);
    EXPECT_EQ(e->type, AT_DATA);
    EXPECT_EQ(e->name, EmptyName);
    EXPECT_EQ(e->name_len, 0u);
    EXPECT_EQ(e->clusters, want[i].clusters);
    std::vector<std::pair<u64, u64>> got;
    for (DListLink* n = e->ranges.next; n != &e->ranges; n = n->next) {
      RangeNode* node = OAK_DLIST_ENTRY(n, RangeNode, link);
      got.push_back({node->range->start, node->range->count});
    }
    EXPECT_EQ(got, want[i].ranges);
  }
  EXPECT_EQ(i, std::size(want));
  chk_crosslink_list_clear(&last_run);
  EXPECT_TRUE(util_dlist_is_empty(chk_crosslink_list(&last_run)));
}

TEST(AllocCheck, SeparateCrosslinkedStretchesGiveOneRangeEach) {
  TempFile img(16 * kMiB, "oak-alloc");
  ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
  ASSERT_TRUE(testing::add_root_file(
      img, RootFile{"za", 20, {}, 1800, 2, 2 * 4096}));
  ASSERT_TRUE(testing::add_root_file(
      img, RootFile{"zb", 21, {}, 1805, 2, 2 * 4096}));
  // 22 runs over both: 1799..1806.
  ASSERT_TRUE(testing::add_root_file(
      img, RootFile{"zc", 22, {}, 1799, 8, 8 * 4096}));
  Outcome r = check(img, {0, 0, 1});
  EXPECT_EQ(r.result, 0);
  ASSERT_FALSE(util_dlist_is_empty(chk_crosslink_list(&last_run)));
  CrosslinkEntry* e = OAK_DLIST_ENTRY(chk_crosslink_list(&last_run)->next,
                                      CrosslinkEntry, link);
  EXPECT_EQ(e->file_ref, 22u);
  EXPECT_EQ(e->clusters, 4u);
  std::vector<std::pair<u64, u64>> got;
  for (DListLink* n = e->ranges.next; n != &e->ranges; n = n->next) {
    RangeNode* node = OAK_DLIST_ENTRY(n, RangeNode, link);
    got.push_back({node->range->start, node->range->count});
  }
  EXPECT_EQ(got, (std::vector<std::pair<u64, u64>>{{1, 2}, {6, 2}}));
  EXPECT_EQ(e->link.next, chk_crosslink_list(&last_run));
  chk_crosslink_list_clear(&last_run);
}

// Offset of the $DATA named "$Bad" in record 8 (protection removed); the
// offset of the end marker in *end.
u32 bad_stream_offset(const std::vector<u8>& rec, u32* end) {
  // The record header holds the offset of the first attribute at 0x14. From there the walk moves
  // on by each attribute's own length, at offset 4, until the type 0xffffffff ends it.
  u32 off = le_u16(rec.data(), 0x14);
  u32 bad = 0;
  while (off + 8 <= rec.size() && le_u32(rec.data(), off) != 0xffffffffu) {
    // The stream is picked by its type and a name length of 4 units, without comparing the name;
    // should several match, the last one wins.
    if (le_u32(rec.data(), off) == AT_DATA && rec[off + 9] == 4) bad = off;
    const u32 len = le_u32(rec.data(), off + 4);
    // A length of zero would keep the walk on the same attribute for good.
    if (!len) break;
    off += len;
  }
  *end = off;
  // 0 can stand for "not found" because the record header lies there and no attribute can.
  return bad;
}

// Writes new mapping pairs for record 8's $Bad: the given runs {lcn, count}
// over holes, the stream still covering the whole volume.
void set_bad_runs(const TempFile& img, s64 clusters,
                  const std::vector<std::pair<s64, s64>>& runs) {
  // Appends one run: a header byte with the width of the length in its low half and the width of
  // the LCN delta in its high half, then both values in little-endian order. A hole has no delta,
  // so its high half is 0.
  auto put = [](std::vector<u8>* out, s64 len, bool has_lcn, s64 delta) {
    auto width = [](s64 v) {
      int n = 1;
      // Finds the fewest bytes that hold v as a signed number. 127 fits in one, but 200 needs two,
      // since a single byte 0xc8 would be read back as negative.
      while (n < 8 && (v < -(s64{1} << (8 * n - 1)) || v >= (s64{1} << (8 * n - 1))))
        ++n;
      return n;
    };
    const int lw = width(len);
    const int dw = has_lcn ? width(delta) : 0;
    // The run {200, 3} comes out as 21 03 c8 00: one byte of length, two bytes of delta.
    out->push_back(static_cast<u8>(lw | (dw << 4)));
    for (int i = 0; i < lw; ++i) out->push_back(static_cast<u8>(len >> (8 * i)));
    for (int i = 0; i < dw; ++i)
      out->push_back(static_cast<u8>(delta >> (8 * i)));
  };
  std::vector<u8> pairs;
  s64 vcn = 0, prev = 0;
  // In $Bad the VCN of a bad cluster equals its LCN, so runs must come in ascending order without
  // overlap. For {200, 3}, {400, 2} this writes a hole of 200, 3 clusters at delta 200, a hole of
  // 400 - 203 = 197, 2 clusters at delta 200, and a hole up to the end.
  for (auto [lcn, count] : runs) {
    if (lcn > vcn) put(&pairs, lcn - vcn, false, 0);
    put(&pairs, count, true, lcn - prev);
    prev = lcn;
    vcn = lcn + count;
  }
  if (vcn < clusters) put(&pairs, clusters - vcn, false, 0);
  pairs.push_back(0);
  ASSERT_TRUE(testing::edit_record(img, 8, [&](std::vector<u8>& rec) {
    // $Bad is the named $DATA, the last attribute of the record.
    u32 off = 0;
    const u32 bad = bad_stream_offset(rec, &off);
    ASSERT_NE(bad, 0u);
    const u32 pairs_at = le_u16(rec.data(), bad + 0x20);
    // Attribute lengths are multiples of 8, so the header plus the new pairs is rounded up; the
    // bytes in between are zeroed below.
    const u32 len = (pairs_at + static_cast<u32>(pairs.size()) + 7) & ~7u;
    // Nothing may follow the attribute, because its length changes and a later attribute would
    // have to be moved.
    ASSERT_EQ(bad + le_u32(rec.data(), bad + 4), off) << "not the last";
    ASSERT_LT(bad + len + 8, rec.size());
    std::memset(rec.data() + bad + pairs_at, 0, len - pairs_at);
    std::memcpy(rec.data() + bad + pairs_at, pairs.data(), pairs.size());
    le_put_u32(rec.data(), bad + 4, len);
    // The end marker moves behind the resized attribute, and the used size of the record at 0x18
    // is set to end 8 bytes after its start, so that header and contents agree.
    le_put_u32(rec.data(), bad + len, 0xffffffffu);
    le_put_u32(rec.data(), bad + len + 4, 0);
    le_put_u32(rec.data(), 0x18, bad + len + 8);
  }));
}

TEST(AllocCheck, BadClusterCount) {
  struct Case {
    const char* what;
    std::vector<std::pair<s64, s64>> runs;  // empty: keep oakform's $Bad
    bool rename;                            // no stream named "$Bad"
    int expected;
  };
  // The expected count is the sum of the real runs, 3 + 2 = 5 in the second case; holes add
  // nothing. A missing stream gives -1, which keeps it apart from a volume without bad clusters.
  const Case cases[] = {
      {"none", {}, false, 0},
      {"two runs", {{200, 3}, {400, 2}}, false, 5},
      {"one run at the end", {{4000, 90}}, false, 90},
      {"no $Bad stream", {}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(16 * kMiB, "oak-alloc");
    ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
    const s64 clusters = cluster_count(img);
    if (!c.runs.empty()) set_bad_runs(img, clusters, c.runs);
    if (c.rename) {
      ASSERT_TRUE(testing::edit_record(img, 8, [](std::vector<u8>& rec) {
        u32 end = 0;
        const u32 bad = bad_stream_offset(rec, &end);
        ASSERT_NE(bad, 0u);
        // The name offset is at 0x0a of the attribute and a UTF-16 unit takes two bytes, so byte 6
        // of the name is the low byte of its fourth letter.
        rec[bad + le_u16(rec.data(), bad + 0x0a) + 6] = 'x';  // "$Bax"
      }));
    }
    Mounted m(img);
    ASSERT_TRUE(m.vol) << errno;
    EXPECT_EQ(chk_count_bad_clusters(m.vol), c.expected);
    if (!c.runs.empty()) {
      // Bad clusters belong to $BadClus: the check marks them used.
      set_options({});
      CheckRun run{};
      EXPECT_EQ(chk_alloc_check(m.vol, &run), 0);
      std::free(run.window.buffer);
    }
  }
}

// A user file whose runlist is damaged part way, after a run it shares with
// a live file: the stream is emptied (the file and its name stay) and the
// marking starts again, so the live file keeps every cluster.
TEST(AllocCheck, DamagedStreamIsEmptiedAndTheMarkingStartsAgain) {
  for (const Options& o : {Options{}, Options{0, 0, 1}}) {
    TempFile img(16 * kMiB, "oak-alloc");
    ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
    ASSERT_TRUE(testing::add_root_file(
        img, RootFile{"za", 20, {}, 1800, 4, 4 * 4096}));
    set_bits(img, 1800, 4, true);
    ASSERT_TRUE(testing::add_root_file(
        img, RootFile{"zb", 21, {}, 1802, 2 + 0x1000, 4096}));
    ASSERT_TRUE(testing::edit_record(img, 21, [](std::vector<u8>& rec) {
      const s64 a = testing::attr_offset(rec, AT_DATA);
      const u32 p = le_u16(rec.data(), a + 0x20);
      // Two clusters at 1802, then 0x1000 at an LCN whose end overflows.
      std::vector<u8> pairs = {0x21, 0x02, 0x0a, 0x07, 0x82, 0x00, 0x10};
      const u64 delta = 0x7fffffffffffff00ull - 1802;
      for (int i = 0; i < 8; ++i) pairs.push_back(static_cast<u8>(delta >> (8 * i)));
      pairs.push_back(0);
      ASSERT_LE(p + pairs.size(), le_u32(rec.data(), a + 4));
      std::memset(rec.data() + a + p, 0, le_u32(rec.data(), a + 4) - p);
      std::memcpy(rec.data() + a + p, pairs.data(), pairs.size());
    }));
    set_bits(img, 3000, 8, true);
    Outcome r = check(img, o);
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.crosslinked, 0u);
    EXPECT_TRUE(util_dlist_is_empty(chk_crosslink_list(&last_run)));
    {
      Mounted m(img, MF_READ_ONLY);
      ASSERT_TRUE(m.vol);
      Inode* kept = inode_fetch(m.vol, 21);
      ASSERT_NE(kept, nullptr) << std::strerror(errno);
      AttrHandle* h = attr_acquire(kept, AT_DATA, EmptyName, 0);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->data_size, 0);
      EXPECT_FALSE(h->state & AH_NON_RESIDENT);
      attr_release(h);
      EXPECT_EQ(kept->data_size, 0);
      chk_inode_put(kept);
      Inode* live = inode_fetch(m.vol, 20);
      EXPECT_NE(live, nullptr);
      chk_inode_put(live);
    }
    const std::vector<u8> bitmap = disk_bitmap(img);
    EXPECT_EQ(bitmap, expected_bitmap(img));
    EXPECT_EQ(bitmap[1800 / 8] & 0x0f, 0x0f) << "the live file's clusters";
    EXPECT_EQ(check(img, o).writes, 0);
  }
}

// Damage the check cannot account for: it fails and writes nothing, even
// where $Bitmap also differs.
TEST(AllocCheck, UnaccountableDamageStopsTheCheckBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::function<void(const TempFile&)> damage;
    int err;
  };
  auto break_pairs = [](s64 record) {
    return [record](const TempFile& img) {
      ASSERT_TRUE(testing::edit_record(img, record, [](std::vector<u8>& rec) {
        const s64 a = testing::attr_offset(rec, AT_DATA);
        ASSERT_GE(a, 0);
        const u32 p = le_u16(rec.data(), a + 0x20);
        rec[a + p] = 0x19;  // a length field of 9 bytes
      }));
    };
  };
  const Case cases[] = {
      {"$Boot runlist", break_pairs(7), EIO},
      {"in-use base record without $STANDARD_INFORMATION",
       [&](const TempFile& img) {
         ASSERT_TRUE(testing::add_root_file(
             img, RootFile{"za", 20, {}, 1800, 4, 4 * 4096}));
         ASSERT_TRUE(testing::edit_record(img, 20, [](std::vector<u8>& rec) {
           const s64 a = testing::attr_offset(rec, 0x10);
           le_put_u32(rec.data(), a, 0x40);  // now an object id
         }));
       }, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(16 * kMiB, "oak-alloc");
    ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
    c.damage(img);
    set_bits(img, 3000, 8, true);
    const std::string before = testing::image_fingerprint(img);
    for (const Options& o : {Options{}, Options{0, 0, 1}}) {
      Outcome r = check(img, o);
      EXPECT_EQ(r.result, -1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.writes, 0);
      chk_crosslink_list_clear(&last_run);
    }
    EXPECT_EQ(testing::image_fingerprint(img), before);
  }
}

// Records whose clusters the check must count though the usual walk would
// pass them by, and records it may pass by.
TEST(AllocCheck, RecordsOutsideTheMftBitmap) {
  struct Case {
    const char* what;
    std::function<void(const TempFile&)> damage;
    bool rewrite;
  };
  auto clear_mft_bit = [](const TempFile& img, s64 record) {
    const testing::ImageGeometry g = testing::image_geometry(img);
    const std::vector<u8> rec = testing::read_record(img, 0);
    // The MFT's own bitmap is the $BITMAP attribute of record 0, with one bit per record: record
    // 20 is bit 4 of byte 2. The assertion on the offset stops the edit if no run is found for it.
    const s64 a = testing::attr_offset(rec, AT_BITMAP);
    const s64 at = testing::first_run_offset(rec, a, g.cluster_bytes);
    ASSERT_GE(at, 0);
    std::vector<u8> b = img.read(at + record / 8, 1);
    b[0] &= static_cast<u8>(~(1u << (record % 8)));
    img.write(at + record / 8, b.data(), 1);
  };
  const Case cases[] = {
      {"in-use file with its MFT bit clear", [&](const TempFile& img) {
         ASSERT_TRUE(testing::add_root_file(
             img, RootFile{"za", 20, {}, 1800, 4, 4 * 4096}));
         // With the file's clusters already set in $Bitmap, a check that skipped the record would
         // clear them and write. No write therefore shows that the record was counted.
         set_bits(img, 1800, 4, true);
         clear_mft_bit(img, 20);
       }, false},
      {"torn free record", [&](const TempFile& img) {
         ASSERT_TRUE(testing::add_root_file(
             img, RootFile{"za", 20, {}, 1800, 4, 4 * 4096}));
         clear_mft_bit(img, 20);
         const s64 at = testing::record_offset(img, 20);
         const u8 junk[2] = {0x55, 0xaa};
         // These bytes end the first 512-byte sector and no longer match the update sequence
         // number, so the record reads as torn. Its clusters were never set in $Bitmap, and the
         // absence of a write shows they were not counted.
         img.write(at + 510, junk, 2);  // the first sector's check bytes
       }, false},
      {"free record with runs", [&](const TempFile& img) {
         ASSERT_TRUE(testing::add_root_file(
             img, RootFile{"za", 20, {}, 1800, 4, 4 * 4096}));
         set_bits(img, 1800, 4, true);
         ASSERT_TRUE(testing::edit_record(img, 20, [](std::vector<u8>& rec) {
           // Zeroing the flags at 0x16 takes the record out of use while its runs remain. The four
           // bits set above then belong to nobody, and the check has to clear them.
           le_put_u16(rec.data(), 0x16, 0);
         }));
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(16 * kMiB, "oak-alloc");
    ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
    c.damage(img);
    const std::vector<u8> before = disk_bitmap(img);
    Outcome r = check(img, {});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.writes > 0, c.rewrite);
    if (!c.rewrite) EXPECT_EQ(disk_bitmap(img), before);
    else EXPECT_EQ(disk_bitmap(img), expected_bitmap(img));
  }
}

// A file with an attribute list whose base record is freed: its extension
// records stay in use, so the clusters they map stay used.
TEST(AllocCheck, ExtensionRecordsOfAFreedBaseKeepTheirClusters) {
  testing::FixtureVolume fv;
  std::string why;
  auto img = testing::fixture_image(OAKFORM_PATH, 7, &fv, &why);
  ASSERT_TRUE(img) << why;
  const testing::FixtureFile* frag = nullptr;
  for (const testing::FixtureFile& f : fv.files)
    if (f.needs_alist) frag = &f;
  ASSERT_TRUE(frag);
  ASSERT_TRUE(testing::edit_record(*img, static_cast<s64>(frag->record),
                                   [](std::vector<u8>& rec) {
                                     // Just the base record loses its in-use flag. The extension
                                     // records are untouched and still name a base that is gone.
                                     le_put_u16(rec.data(), 0x16, 0);
                                   }));
  Outcome r = check(*img, {0, 0, 1});
  EXPECT_EQ(r.result, 0) << r.err;
  EXPECT_EQ(disk_bitmap(*img), expected_bitmap(*img));
  // Rules out this one finding and not all of them, since the freed base record stays on the
  // volume as damage made by the test.
  EXPECT_EQ(findings(*img).find("mapped but clear"), std::string::npos)
      << findings(*img);
  EXPECT_EQ(check(*img, {}).writes, 0);
}

TEST(AllocCheck, DeviceFaultsDuringTheRewrite) {
  struct Case {
    const char* what;
    Options options;
    std::function<void(FaultDevice&)> faults;
    int result;
    bool repaired;
  };
  // A failed write comes back as its negative errno, not as the -1 of a failed marking. A write
  // that moves no bytes counts as EIO, whereas one cut to 100 bytes is continued from there and
  // the repair succeeds.
  const Case cases[] = {
      {"write fails", {}, [](FaultDevice& d) { d.fail(FaultDevice::kPwrite, 1); },
       -EIO, false},
      {"write finds no room", {},
       [](FaultDevice& d) { d.fail(FaultDevice::kPwrite, 1, ENOSPC); },
       -ENOSPC, false},
      {"write moves nothing", {},
       [](FaultDevice& d) { d.shorten(FaultDevice::kPwrite, 1, 0); }, -EIO,
       false},
      {"short write goes on", {},
       [](FaultDevice& d) { d.shorten(FaultDevice::kPwrite, 1, 100); }, 0,
       true},
      {"every write fails, chunked", {1, 0, 0},
       [](FaultDevice& d) { d.fail_from(FaultDevice::kPwrite, 1); }, -EIO,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Chunks need more than 1 MiB of bitmap: 512-byte clusters on 6 GiB.
    const bool chunked = c.options.mem_mib != 0;
    TempFile img(chunked ? 6 * kGiB : 16 * kMiB, "oak-alloc");
    ASSERT_EQ(testing::format_image(img, {"-c", chunked ? "512" : "4096"})
                  .status,
              0);
    const std::vector<u8> want = expected_bitmap(img);
    // Cluster 9 * kMiB lies past the border at 8 * kMiB, so in chunked mode the difference, and
    // with it the write that fails, belongs to the second chunk.
    set_bits(img, chunked ? 9 * kMiB : 3000, 8, true);
    Outcome r = check(img, c.options, c.faults);
    EXPECT_EQ(r.result, c.result);
    // Compared as a truth value, because in the failing cases the bitmap is required to stay
    // different.
    EXPECT_EQ(disk_bitmap(img) == want, c.repaired);
    // A later check with a sound device repairs it.
    EXPECT_EQ(check(img, c.options).result, 0);
    EXPECT_EQ(disk_bitmap(img), want);
  }
}

// Out of time, the check writes nothing rather than a bitmap it has not
// compared; a later check repairs it.
TEST(AllocCheck, TimeLimitWritesNothing) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    TempFile img(chunked ? 6 * kGiB : 16 * kMiB, "oak-alloc");
    ASSERT_EQ(testing::format_image(img, {"-c", chunked ? "512" : "4096"})
                  .status,
              0);
    const std::vector<u8> want = expected_bitmap(img);
    set_bits(img, 40, 8, true);
    const Options o{chunked ? 1 : 0, 0, 0};
    const std::vector<u8> damaged = disk_bitmap(img);
    // The last argument starts the run with its time already used up.
    Outcome r = check(img, o, nullptr, true);
    // Running out of time is not reported as a failure, so the result alone does not say that
    // $Bitmap was compared.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.writes, 0);
    EXPECT_EQ(disk_bitmap(img), damaged);
    // This run starts with the flag clear again, and the difference that was left alone is now
    // found and repaired.
    EXPECT_EQ(check(img, o).result, 0);
    EXPECT_EQ(disk_bitmap(img), want);
  }
}

TEST(AllocCheck, UnreadableBitmapIsRewritten) {
  TempFile img(16 * kMiB, "oak-alloc");
  ASSERT_EQ(testing::format_image(img, {"-c", "4096"}).status, 0);
  const std::vector<u8> want = expected_bitmap(img);
  set_bits(img, 3000, 8, true);
  // The offset is worked out beforehand, so that the fault below hits the read of $Bitmap's first
  // bytes and not those of the records.
  const s64 at = bitmap_offset(img);
  Outcome r = check(img, {}, [at](FaultDevice& d) {
    d.fail_at(FaultDevice::kPread, at);
  });
  EXPECT_EQ(r.result, 0);
  // A $Bitmap that cannot be read is handled as one that differs. The computed bitmap comes from
  // the records alone, so it can replace the old contents without their ever being read.
  EXPECT_GT(r.writes, 0);
  // Read through a new mount with a device of its own, on which no fault is armed.
  EXPECT_EQ(disk_bitmap(img), want);
}

}  // namespace
}  // namespace oak
