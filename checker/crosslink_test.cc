// The crosslink repair through the library on oakform volumes held in the
// fault-injecting device's memory: choosing a free run, collecting them
// from $Bitmap, moving a stretch longer than 1 MiB in steps, and what
// happens without room with and without -e.
#include "checker/crosslink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "checker/alloc_check.h"
#include "checker/checker.h"
#include "core/bitmap.h"
#include "core/device.h"
#include "core/list.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;

constexpr s64 kMiB = 1 << 20;
constexpr s64 kRec = 20;

TEST(CrosslinkFreeRuns, SmallestFitFirstOfEqualExactAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<u64, u64>> runs;  // {first LCN, count}
    u64 need;
    s64 hint;
    int chosen;  // index, -1 none
  };
  const Case cases[] = {
      {"empty list", {}, 1, -1, -1},
      {"none large enough", {{10, 2}, {20, 3}}, 4, -1, -1},
      {"smallest that fits", {{10, 9}, {30, 5}, {50, 7}}, 5, -1, 1},
      {"of equal runs the first", {{10, 9}, {30, 6}, {50, 6}}, 5, -1, 1},
      {"an exact fit ends the walk", {{10, 4}, {30, 3}, {50, 3}}, 3, -1, 1},
      {"with a hint the walk stops past it", {{10, 9}, {30, 8}, {50, 5}}, 5, 20, 0},
      {"with a hint and no candidate yet", {{10, 2}, {30, 8}, {50, 5}}, 5, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckRun run{};
    util_dlist_init(&run.free_runs);
    std::vector<RangeNode*> nodes;
    for (const auto& [first, count] : c.runs) {
      nodes.push_back(chk_free_run_new(count, first));
      ASSERT_TRUE(nodes.back());
      util_dlist_append(&nodes.back()->link, &run.free_runs);
    }
    RangeNode* got = chk_find_free_run(&run, c.need, c.hint);
    EXPECT_EQ(got, c.chosen < 0 ? nullptr : nodes[static_cast<size_t>(c.chosen)]);
    chk_free_run_list_clear(&run.free_runs);
    EXPECT_TRUE(util_dlist_is_empty(&run.free_runs));
  }
}

const std::vector<u8>& pristine() {
  static std::vector<u8> bytes;
  if (bytes.empty()) {
    testing::TempFile img(64 * kMiB, "oak-xlink");
    const testing::ProgramResult r =
        testing::format_image(img, {"-s", "512", "-c", "4096"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(testing::add_root_file(img, {"zxlink", kRec, {}, -1, 0, 0}));
    bytes = img.read_all();
  }
  return bytes;
}

struct XlinkVolume {
  FaultDevice fd;
  Volume* vol = nullptr;
  std::vector<u8> data;
  XlinkVolume() : fd(static_cast<s64>(pristine().size())) {
    std::memcpy(fd.memory().data(), pristine().data(), pristine().size());
  }
  ~XlinkVolume() { unmount(); }
  bool mount() {
    vol = vol_attach_device(fd.dev(), MF_NO_CACHES);
    if (vol && vol_count_free(vol) != 0) unmount();
    return vol != nullptr;
  }
  void unmount() {
    if (vol) vol_teardown(vol);
    vol = nullptr;
  }
  // The file's unnamed $DATA: `clusters` clusters of a pattern.
  bool write_file(s64 clusters) {
    if (!mount()) return false;
    data.resize(static_cast<size_t>(clusters * vol->cluster_bytes));
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<u8>(i * 31 + (i >> 12));
    Inode* ni = inode_fetch(vol, kRec);
    AttrHandle* h = ni ? attr_acquire(ni, AT_DATA, EmptyName, 0) : nullptr;
    const bool ok = h && attr_write_at(h, 0, static_cast<s64>(data.size()),
                                       data.data()) ==
                             static_cast<s64>(data.size());
    if (h) attr_release(h);
    if (ni) inode_release(ni);
    unmount();
    return ok;
  }
  std::vector<RunEntry> runs() {
    std::vector<RunEntry> v;
    Inode* ni = inode_fetch(vol, kRec);
    AttrHandle* h = ni ? attr_acquire(ni, AT_DATA, EmptyName, 0) : nullptr;
    if (h && attr_load_runlist(h) == 0)
      for (const RunEntry* e = h->runlist; e->length; ++e) v.push_back(*e);
    if (h) attr_release(h);
    if (ni) inode_release(ni);
    return v;
  }
  std::vector<u8> read() {
    std::vector<u8> out;
    Inode* ni = inode_fetch(vol, kRec);
    AttrHandle* h = ni ? attr_acquire(ni, AT_DATA, EmptyName, 0) : nullptr;
    if (h) {
      out.resize(static_cast<size_t>(h->data_size));
      if (attr_read_at(h, 0, h->data_size, out.data()) != h->data_size) out.clear();
      attr_release(h);
    }
    if (ni) inode_release(ni);
    return out;
  }
};

// An entry for the file's unnamed $DATA over VCNs [0, clusters).
CrosslinkEntry* make_entry(u64 clusters) {
  auto* e = static_cast<CrosslinkEntry*>(calloc(1, sizeof(CrosslinkEntry)));
  e->file_ref = kRec;
  e->type = AT_DATA;
  e->name = EmptyName;
  e->clusters = clusters;
  util_dlist_init(&e->ranges);
  util_dlist_append(&chk_range_node_new(clusters, 0)->link, &e->ranges);
  return e;
}

TEST(CrosslinkRepair, FreeRunsAreTheClearRunsOfTheBitmap) {
  XlinkVolume m;
  ASSERT_TRUE(m.mount());
  CheckRun run{};
  ASSERT_EQ(chk_collect_free_runs(m.vol, &run), 0);
  std::vector<u8> bits(static_cast<size_t>(m.vol->bitmap_data->data_size));
  ASSERT_EQ(attr_read_at(m.vol->bitmap_data, 0, static_cast<s64>(bits.size()),
                         bits.data()),
            static_cast<s64>(bits.size()));
  std::vector<std::pair<u64, u64>> want, got;
  for (s64 c = 0; c < m.vol->cluster_count; ++c) {
    if (bitmap_bit_get(bits.data(), c)) continue;
    if (!want.empty() && want.back().first + want.back().second == static_cast<u64>(c))
      ++want.back().second;
    else
      want.push_back({static_cast<u64>(c), 1});
  }
  for (DListLink* l = run.free_runs.next; l != &run.free_runs; l = l->next) {
    const ClusterRange* r = OAK_DLIST_ENTRY(l, RangeNode, link)->range;
    got.push_back({r->start, r->count});
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.empty());
  chk_free_run_list_clear(&run.free_runs);
}

// 300 clusters of 4 KiB, more than 1 MiB: the move goes in a 256-cluster
// step and a rest, the record written after each, so a failure in the
// second step leaves the first moved and mapped on disk.
TEST(CrosslinkRepair, LongStretchMovesInSteps) {
  for (bool fail_second : {false, true}) {
    SCOPED_TRACE(fail_second ? "second step fails" : "both steps");
    XlinkVolume m;
    ASSERT_TRUE(m.write_file(300));
    ASSERT_TRUE(m.mount());
    const std::vector<RunEntry> before = m.runs();
    ASSERT_EQ(before.size(), 1u);
    CheckRun run{};
    ASSERT_EQ(chk_collect_free_runs(m.vol, &run), 0);
    RangeNode* free_run = chk_find_free_run(&run, 300, -1);
    ASSERT_TRUE(free_run);
    const s64 target = static_cast<s64>(free_run->range->start);
    chk_free_run_list_clear(&run.free_runs);
    if (fail_second)
      m.fd.fail_at(FaultDevice::kPwrite, (target + 256) * m.vol->cluster_bytes);
    Inode* ni = inode_fetch(m.vol, kRec);
    ASSERT_TRUE(ni);
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(h);
    CrosslinkEntry* e = make_entry(300);
    EXPECT_EQ(chk_copy_crosslinked_runs(m.vol, h, ni, e, static_cast<u64>(target)),
              fail_second ? -1 : 0);
    m.fd.clear_faults();
    attr_release(h);
    inode_release(ni);
    util_dlist_append(&e->link, chk_crosslink_list(&run));
    chk_crosslink_list_clear(&run);
    m.unmount();

    ASSERT_TRUE(m.mount());
    const std::vector<RunEntry> after = m.runs();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].lcn, target);
    EXPECT_EQ(after[0].length, fail_second ? 256 : 300);
    EXPECT_EQ(m.read(), m.data);
    // The clusters the move gave back are marked again: the other owner of
    // a real crosslink still uses them.
    std::vector<u8> bits(static_cast<size_t>(m.vol->bitmap_data->data_size));
    attr_read_at(m.vol->bitmap_data, 0, static_cast<s64>(bits.size()), bits.data());
    for (s64 c = before[0].lcn; c < before[0].lcn + before[0].length; ++c)
      EXPECT_TRUE(bitmap_bit_get(bits.data(), c)) << c;
  }
}

// A stretch larger than every free run: without -e nothing changes and the
// repair fails (the crosslink stays); with -e the stream is emptied and
// kept.
TEST(CrosslinkRepair, NoRoomLeavesTheStreamOrEmptiesItWithE) {
  for (int e_option : {0, 1}) {
    SCOPED_TRACE(e_option ? "-e" : "no -e");
    XlinkVolume m;
    ASSERT_TRUE(m.write_file(8));
    ASSERT_TRUE(m.mount());
    const std::vector<u8> image = m.fd.memory();
    CheckOptions saved = chk_options;
    chk_options.delete_crosslinked_if_no_space = e_option;
    // Claims more clusters than the volume has free in one run.
    CrosslinkEntry* e = make_entry(8);
    e->clusters = static_cast<u64>(m.vol->cluster_count);
    CheckRun run{};
    util_dlist_append(&e->link, chk_crosslink_list(&run));
    int changed = 0;
    errno = 0;
    EXPECT_EQ(chk_repair_crosslinks(m.vol, &run, &changed), e_option ? 0 : -1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(run.relocated, 0u);
    EXPECT_TRUE(util_dlist_is_empty(chk_crosslink_list(&run)));
    chk_options = saved;
    m.unmount();
    ASSERT_TRUE(m.mount());
    if (e_option) {
      EXPECT_TRUE(m.read().empty());
      EXPECT_TRUE(m.runs().empty());
      // The deleted clusters stay marked: in a real crosslink the other
      // owner maps them (here nobody does, and the check says so).
      const testing::VolumeFindings f = testing::volume_check(m.vol);
      ASSERT_EQ(f.items.size(), 1u) << f.text();
      EXPECT_NE(f.items[0].find("mapped by no runlist"), std::string::npos);
    } else {
      EXPECT_EQ(m.read(), m.data);
      m.unmount();
      EXPECT_TRUE(m.fd.memory() == image) << "device changed";
    }
  }
}

// System files never lose their data to -D, and $MFT, $MFTMirr, $Bitmap
// and $Boot never move.
TEST(CrosslinkRepair, SystemStreamsStayWhereTheyAre) {
  for (u64 rec : {0, 1, 2, 6, 7, 10}) {
    SCOPED_TRACE(rec);
    XlinkVolume m;
    ASSERT_TRUE(m.mount());
    const std::vector<u8> image = m.fd.memory();
    CheckOptions saved = chk_options;
    chk_options.delete_crosslinked = 1;
    CrosslinkEntry* e = make_entry(1);
    e->file_ref = rec;
    CheckRun run{};
    util_dlist_append(&e->link, chk_crosslink_list(&run));
    int changed = 0;
    const bool fixed = rec == 0 || rec == 1 || rec == 6 || rec == 7;
    // A stream that never moves keeps its crosslink, and the repair says so.
    EXPECT_EQ(chk_repair_crosslinks(m.vol, &run, &changed), fixed ? -1 : 0);
    chk_options = saved;
    m.unmount();
    if (fixed) {
      EXPECT_TRUE(m.fd.memory() == image) << "device changed";
    } else {
      // Others move: nothing is deleted, the stream reads as before.
      ASSERT_TRUE(m.mount());
      Inode* ni = inode_fetch(m.vol, rec);
      ASSERT_TRUE(ni);
      EXPECT_TRUE(attr_is_present(ni, AT_DATA, EmptyName, 0));
      inode_release(ni);
    }
  }
}

}  // namespace
}  // namespace oak
