// Cluster relocation on mounted oakform volumes held in the fault-injecting
// device's memory: what the runlist, the data and $Bitmap look like after a
// move, and that a move that fails part-way leaves a volume whose every
// cluster is mapped once and whose files read as before.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_write.h"
#include "core/le.h"
#include "attrs/bitmap_attr.h"
#include "attrs/cluster_reloc.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/bitmap.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;
constexpr s64 kRecA = 20;
constexpr s64 kRecB = 21;

// An 8 MiB volume of 512-byte clusters (so $Bitmap spans several allocator
// windows) with two empty files in the root.
const std::vector<u8>& pristine() {
  static std::vector<u8> bytes;
  if (!bytes.empty()) return bytes;
  TempFile img(8 * kMiB, "oak-reloc");
  const ProgramResult r = format_image(img, {"-s", "512", "-c", "512"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(add_root_file(img, {"zreloc-a", kRecA, {}, -1, 0, 0}));
  EXPECT_TRUE(add_root_file(img, {"zreloc-b", kRecB, {}, -1, 0, 0}));
  bytes = img.read_all();
  return bytes;
}

std::vector<u8> pattern(s64 bytes, u8 seed) {
  std::vector<u8> v(static_cast<size_t>(bytes));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<u8>(seed + i * 7 + (i >> 9) * 13);
  return v;
}

std::vector<RunEntry> runs_of(const RunEntry* rl) {
  std::vector<RunEntry> v;
  for (const RunEntry* e = rl;; ++e) {
    v.push_back(*e);
    if (e->length == 0) break;
  }
  return v;
}

// How file A is laid out before the move.
enum Layout {
  kOneRun,      // 8 clusters in one run
  kSingles,     // 8 runs of one cluster, file B's clusters between them
  kAfterHole,   // a hole of `hole` clusters, then 2 clusters
  kFullRecord,  // 8 clusters in one run, the record filled by a named stream
};

struct RelocVolume {
  FaultDevice fd;
  Volume* vol = nullptr;
  s64 cb = 0;
  std::vector<u8> a_data;  // file A's whole value
  std::vector<u8> b_data;

  RelocVolume() : fd(static_cast<s64>(pristine().size())) {
    std::memcpy(fd.memory().data(), pristine().data(), pristine().size());
  }
  ~RelocVolume() { unmount(); }

  bool mount() {
    vol = vol_attach_device(fd.dev(), MF_NO_CACHES);
    if (vol && vol_count_free(vol) != 0) unmount();
    if (vol) cb = vol->cluster_bytes;
    return vol != nullptr;
  }
  void unmount() {
    if (vol) vol_teardown(vol);
    vol = nullptr;
  }

  // Writes file A (and B where the layout needs it) and unmounts.
  bool build(Layout layout, s64 hole = 0) {
    if (!mount()) return fail("mount");
    Inode* a = inode_fetch(vol, kRecA);
    Inode* b = inode_fetch(vol, kRecB);
    if (!a || !b) return fail("fetch");
    AttrHandle* ha = attr_acquire(a, AT_DATA, EmptyName, 0);
    AttrHandle* hb = attr_acquire(b, AT_DATA, EmptyName, 0);
    if (!ha || !hb) return fail("acquire");
    bool ok = true;
    if (layout == kOneRun) {
      a_data = pattern(8 * cb, 1);
      ok = attr_write_at(ha, 0, 8 * cb, a_data.data()) == 8 * cb;
    } else if (layout == kSingles) {
      a_data = pattern(8 * cb, 2);
      b_data = pattern(2 * cb, 3);
      ok = attr_write_at(ha, 0, 8 * cb, a_data.data()) == 8 * cb &&
           attr_write_at(hb, 0, 2 * cb, b_data.data()) == 2 * cb &&
           scatter(ha, hb);
    } else if (layout == kFullRecord) {
      a_data = pattern(8 * cb, 5);
      ok = attr_write_at(ha, 0, 8 * cb, a_data.data()) == 8 * cb &&
           fill_record(a);
    } else {
      a_data.assign(static_cast<size_t>(hole * cb), 0);
      const std::vector<u8> tail = pattern(2 * cb, 4);
      a_data.insert(a_data.end(), tail.begin(), tail.end());
      ok = attr_write_at(ha, hole * cb, 2 * cb, tail.data()) == 2 * cb;
    }
    attr_release(ha);
    attr_release(hb);
    ok = inode_release(a) == 0 && ok;
    ok = inode_release(b) == 0 && ok;
    unmount();
    return ok || fail("write");
  }
  static bool fail(const char* what) {
    ADD_FAILURE() << what << ": errno " << errno;
    return false;
  }

  // A resident named stream that leaves fewer than 8 bytes of the record
  // free: any growth of the runlist's pairs needs room made elsewhere.
  static bool fill_record(Inode* ni) {
    static const u16 name[] = {'f', 'i', 'l', 'l'};
    const u32 size = ni->volume->record_bytes;
    const u32 used = le_u32(ni->record, 0x18);
    // Attribute header 0x18 and the name's 8 bytes; the end marker is in
    // the bytes in use already.
    const s64 value = static_cast<s64>(size - used) - 0x18 - 8;
    if (value <= 0) return false;
    std::vector<u8> v(static_cast<size_t>(value & ~s64{7}), 0x6b);
    return attr_create(ni, AT_DATA, name, 4, v.data(),
                       static_cast<s64>(v.size())) == 0 &&
           size - le_u32(ni->record, 0x18) < 8;
  }

  // Lays file A's 8 clusters out one by one at F, F + 2, ... F + 14, file
  // B's two clusters at F + 1 and F + 3, and leaves the other gaps free.
  bool scatter(AttrHandle* ha, AttrHandle* hb) {
    if (attr_load_runlist(ha) != 0 || attr_load_runlist(hb) != 0) return false;
    const RunEntry old_a = ha->runlist[0], old_b = hb->runlist[0];
    const s64 f = free_run(16, 0);
    if (f < 0) return false;
    RunEntry* rl = runlist_resize(nullptr, 0, 9);
    for (s64 i = 0; i < 8; ++i) {
      rl[i] = RunEntry{i, f + 2 * i, 1};
      if (dev_write_at(vol->device, (f + 2 * i) * cb, cb,
                       a_data.data() + i * cb) != cb ||
          bitmap_attr_set_run(vol->bitmap_data, f + 2 * i, 1) != 0)
        return false;
    }
    rl[8] = RunEntry{8, RUN_END, 0};
    std::free(ha->runlist);
    ha->runlist = rl;
    RunEntry* rb = runlist_resize(nullptr, 0, 3);
    rb[0] = RunEntry{0, f + 1, 1};
    rb[1] = RunEntry{1, f + 3, 1};
    rb[2] = RunEntry{2, RUN_END, 0};
    std::free(hb->runlist);
    hb->runlist = rb;
    return dev_write_at(vol->device, (f + 1) * cb, cb, b_data.data()) == cb &&
           dev_write_at(vol->device, (f + 3) * cb, cb, b_data.data() + cb) == cb &&
           bitmap_attr_set_run(vol->bitmap_data, f + 1, 1) == 0 &&
           bitmap_attr_set_run(vol->bitmap_data, f + 3, 1) == 0 &&
           attr_store_runlist_from(ha, 0) == 0 &&
           attr_store_runlist_from(hb, 0) == 0 &&
           bitmap_attr_clear_run(vol->bitmap_data, old_a.lcn, old_a.length) == 0 &&
           bitmap_attr_clear_run(vol->bitmap_data, old_b.lcn, old_b.length) == 0;
  }

  std::vector<u8> bitmap() const {
    std::vector<u8> b(static_cast<size_t>(vol->bitmap_data->data_size));
    attr_read_at(vol->bitmap_data, 0, static_cast<s64>(b.size()), b.data());
    return b;
  }
  // The first LCN of `n` clear bits at or after `from`.
  s64 free_run(s64 n, s64 from) const {
    const std::vector<u8> b = bitmap();
    s64 len = 0;
    for (s64 c = from; c < vol->cluster_count; ++c) {
      len = bitmap_bit_get(b.data(), c) ? 0 : len + 1;
      if (len == n) return c - n + 1;
    }
    return -1;
  }
  // A clear cluster followed by a set one, at or after `from`.
  s64 free_before_used(s64 from) const {
    const std::vector<u8> b = bitmap();
    for (s64 c = from; c + 1 < vol->cluster_count; ++c)
      if (!bitmap_bit_get(b.data(), c) && bitmap_bit_get(b.data(), c + 1))
        return c;
    return -1;
  }
  // Device offset of byte `byte` of $Bitmap.
  s64 bitmap_byte_offset(s64 byte) const {
    return attr_cluster_of(vol->bitmap_data, byte / cb) * cb + byte % cb;
  }
};

// File A's runlist and value, read afresh.
struct FileView {
  std::vector<RunEntry> runs;
  std::vector<u8> data;
};
FileView view_a(Volume* vol) {
  FileView v;
  Inode* a = inode_fetch(vol, kRecA);
  if (!a) return v;
  AttrHandle* h = attr_acquire(a, AT_DATA, EmptyName, 0);
  if (h && attr_load_runlist(h) == 0) {
    v.runs = runs_of(h->runlist);
    v.data.resize(static_cast<size_t>(h->data_size));
    if (attr_read_at(h, 0, h->data_size, v.data.data()) != h->data_size)
      v.data.clear();
  }
  if (h) attr_release(h);
  inode_release(a);
  return v;
}

s64 lcn_at(const std::vector<RunEntry>& runs, s64 vcn) {
  for (const RunEntry& r : runs)
    if (r.length && vcn >= r.vcn && vcn < r.vcn + r.length)
      return r.lcn < 0 ? r.lcn : r.lcn + (vcn - r.vcn);
  return RUN_END;
}

// Moves file A's clusters; *writes (when given) counts the device writes
// the move itself made, before the inode is written back.
int move_a(Volume* vol, s64 vcn, s64 target, s64 count,
           FaultDevice* fd = nullptr, s64* writes = nullptr) {
  Inode* a = inode_fetch(vol, kRecA);
  if (!a) return -2;
  AttrHandle* h = attr_acquire(a, AT_DATA, EmptyName, 0);
  if (!h) {
    inode_release(a);
    return -2;
  }
  const s64 before = fd ? fd->calls(FaultDevice::kPwrite) : 0;
  const int rc = cluster_reloc_move_range(h, vcn, target, count);
  if (fd && writes) *writes = fd->calls(FaultDevice::kPwrite) - before;
  const int err = errno;
  attr_release(h);
  if (inode_release(a) != 0) return -3;
  errno = err;
  return rc;
}

TEST(ClusterRelocVolume, MovesRangesAndLeavesAConsistentVolume) {
  struct Case {
    const char* name;
    Layout layout;
    s64 vcn, count;
    size_t elements;  // runlist elements after the move, terminator included
  };
  const Case cases[] = {
      {"a whole run", kOneRun, 0, 8, 2},
      {"the first part of a run", kOneRun, 0, 3, 3},
      {"a range starting inside a run", kOneRun, 2, 3, 4},
      {"the end of a run", kOneRun, 5, 3, 3},
      {"several runs land contiguous", kSingles, 0, 8, 2},
      {"several runs from inside the second", kSingles, 1, 5, 5},
      {"the last part of the last run", kSingles, 7, 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelocVolume m;
    ASSERT_TRUE(m.build(c.layout));
    ASSERT_TRUE(m.mount()) << errno;
    const FileView before = view_a(m.vol);
    ASSERT_EQ(before.data, m.a_data);

    const s64 target = m.free_run(c.count + 2, m.vol->cluster_count / 2) + 1;
    ASSERT_GT(target, 0);
    ASSERT_EQ(move_a(m.vol, c.vcn, target, c.count), 0) << errno;
    m.unmount();

    ASSERT_TRUE(m.mount());
    const FileView after = view_a(m.vol);
    EXPECT_EQ(after.data, m.a_data);
    EXPECT_EQ(after.runs.size(), c.elements);
    const std::vector<u8> bits = m.bitmap();
    for (s64 v = 0; v < 8; ++v) {
      const s64 old_lcn = lcn_at(before.runs, v);
      const bool moving = v >= c.vcn && v < c.vcn + c.count;
      EXPECT_EQ(lcn_at(after.runs, v),
                moving ? target + (v - c.vcn) : old_lcn)
          << "vcn " << v;
      EXPECT_EQ(bitmap_bit_get(bits.data(), old_lcn), !moving) << "vcn " << v;
    }
    const VolumeFindings f = volume_check(m.vol);
    EXPECT_TRUE(f.clean()) << f.text();
    if (c.layout == kSingles) {
      Inode* b = inode_fetch(m.vol, kRecB);
      ASSERT_TRUE(b);
      std::vector<u8> got(m.b_data.size());
      EXPECT_EQ(attr_stream_read(b, EmptyName, 0, got.data(), static_cast<s64>(got.size()), 0), static_cast<s64>(got.size()));
      EXPECT_EQ(got, m.b_data);
      inode_release(b);
    }
  }
}

// A hole ending at the target LCN must not swallow the moved run.
TEST(ClusterRelocVolume, RunAfterAHoleEndingAtTheTargetStaysData) {
  RelocVolume m;
  ASSERT_TRUE(m.mount());
  const s64 target = m.free_run(4, m.vol->cluster_count / 2);
  ASSERT_GT(target, 0);
  m.unmount();
  // -1 + (target + 1) = target.
  ASSERT_TRUE(m.build(kAfterHole, target + 1));
  ASSERT_TRUE(m.mount());
  const FileView before = view_a(m.vol);
  ASSERT_EQ(lcn_at(before.runs, 0), RUN_HOLE) << "no sparse write here";
  ASSERT_EQ(move_a(m.vol, target + 1, target, 2), 0) << errno;
  m.unmount();
  ASSERT_TRUE(m.mount());
  const FileView after = view_a(m.vol);
  EXPECT_EQ(lcn_at(after.runs, 0), RUN_HOLE);
  EXPECT_EQ(lcn_at(after.runs, target + 1), target);
  EXPECT_EQ(after.data, m.a_data);
  const VolumeFindings f = volume_check(m.vol);
  EXPECT_TRUE(f.clean()) << f.text();
}

// Refusals change no byte of the device.
TEST(ClusterRelocVolume, RefusalsLeaveTheDeviceAsItWas) {
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {
      {"target partly in use", ENOSPC},
      {"range into the hole", EINVAL},
      {"range past the end", EINVAL},
      {"target past the volume", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelocVolume m;
    ASSERT_TRUE(m.mount());
    const s64 hole = m.free_run(4, m.vol->cluster_count / 2);
    m.unmount();
    ASSERT_TRUE(m.build(kAfterHole, hole));
    ASSERT_TRUE(m.mount());
    const s64 data_vcn = hole;
    s64 vcn = data_vcn, target = m.free_run(4, 0), count = 2;
    if (c.err == ENOSPC) {
      target = m.free_before_used(target);
    } else if (std::string(c.name) == "range into the hole") {
      vcn = data_vcn - 1;
    } else if (std::string(c.name) == "range past the end") {
      vcn = data_vcn + 1;
    } else {
      target = m.vol->cluster_count - 1;
    }
    ASSERT_GT(target, 0);
    const std::vector<u8> image = m.fd.memory();
    const s64 free_total = m.vol->free_cluster_total;
    errno = 0;
    EXPECT_EQ(move_a(m.vol, vcn, target, count), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(m.vol->free_cluster_total, free_total);
    m.unmount();
    EXPECT_TRUE(m.fd.memory() == image) << "device changed";
  }
}

// A move whose split runlist no longer fits the full record: every device
// write the move makes (the claim, the copy, the store's room making, the
// release; the inode's write-back after it is not the move's) fails in
// turn. Whatever failed, the file reads as before after a
// remount, it maps either the old or the new clusters, and the volume check
// is clean but for old clusters a failed release left marked.
TEST(ClusterRelocVolume, EveryFailedWriteOfAMoveLeavesAConsistentVolume) {
  s64 writes = 0;
  {
    RelocVolume m;
    ASSERT_TRUE(m.build(kFullRecord));
    ASSERT_TRUE(m.mount());
    const s64 target = m.free_run(4, m.vol->cluster_count / 2);
    ASSERT_EQ(move_a(m.vol, 0, target, 1, &m.fd, &writes), 0) << errno;
  }
  ASSERT_GE(writes, 3) << "claim, copy and release at least";
  for (s64 nth = 1; nth <= writes; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth) + " of " + std::to_string(writes));
    RelocVolume m;
    ASSERT_TRUE(m.build(kFullRecord));
    ASSERT_TRUE(m.mount());
    const FileView before = view_a(m.vol);
    const s64 target = m.free_run(4, m.vol->cluster_count / 2);
    m.fd.fail(FaultDevice::kPwrite,
              static_cast<int>(m.fd.calls(FaultDevice::kPwrite) + nth));
    const int rc = move_a(m.vol, 0, target, 1);
    m.fd.clear_faults();
    m.unmount();
    ASSERT_TRUE(m.mount());
    const FileView after = view_a(m.vol);
    EXPECT_EQ(after.data, m.a_data);
    const s64 now = lcn_at(after.runs, 0);
    EXPECT_TRUE(now == before.runs[0].lcn || now == target) << now;
    if (rc == 0) {
      EXPECT_EQ(now, target);
    }
    const VolumeFindings f = volume_check(m.vol);
    for (const std::string& item : f.items)
      EXPECT_NE(item.find("mapped by no runlist"), std::string::npos) << item;
  }
}

TEST(ClusterRelocVolume, VolumeOwnStreamsDoNotMove) {
  RelocVolume m;
  ASSERT_TRUE(m.mount());
  const s64 target = m.free_run(4, 0);
  for (s64 rec : {0, 1, 6, 7}) {
    SCOPED_TRACE(rec);
    Inode* ni = inode_fetch(m.vol, static_cast<u64>(rec));
    ASSERT_TRUE(ni);
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(h);
    errno = 0;
    EXPECT_EQ(cluster_reloc_move_range(h, 0, target, 1), -1);
    EXPECT_EQ(errno, EPERM);
    attr_release(h);
    inode_release(ni);
  }
}

// A failure injected at each step of a move: the move fails, and after a
// remount every file reads as before and the volume check is clean.
TEST(ClusterRelocVolume, InjectedFailuresLeaveAConsistentVolume) {
  enum Where { kSourceRead, kTargetWrite, kOldBitsAlways };
  struct Case {
    const char* name;
    Where where;
    int result;
    bool at_target;  // the data ends at the target
  };
  const Case cases[] = {
      {"copy: source read", kSourceRead, -1, false},
      {"copy: target write", kTargetWrite, -1, false},
      {"free: every clearing of the old run", kOldBitsAlways, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelocVolume m;
    ASSERT_TRUE(m.build(kOneRun));
    ASSERT_TRUE(m.mount());
    const FileView before = view_a(m.vol);
    const s64 old_lcn = before.runs[0].lcn;
    const s64 target = m.free_run(8, m.vol->cluster_count / 2);
    ASSERT_GT(target, 0);
      // The old run's bits and the target's lie in different windows.
    ASSERT_GT(target / 8, old_lcn / 8 + 512);
    switch (c.where) {
      case kSourceRead:
        m.fd.fail_at(FaultDevice::kPread, old_lcn * m.cb + 3 * m.cb);
        break;
      case kTargetWrite:
        m.fd.fail_at(FaultDevice::kPwrite, target * m.cb + 5 * m.cb);
        break;
      case kOldBitsAlways:
        m.fd.fail_at(FaultDevice::kPwrite, m.bitmap_byte_offset(old_lcn / 8));
        break;
    }
    const int rc = move_a(m.vol, 0, target, 8);
    m.fd.clear_faults();
    EXPECT_EQ(rc, c.result);
    m.unmount();
    ASSERT_TRUE(m.mount());
    const FileView after = view_a(m.vol);
    EXPECT_EQ(after.data, m.a_data);
    EXPECT_EQ(lcn_at(after.runs, 0), c.at_target ? target : old_lcn);
    const VolumeFindings f = volume_check(m.vol);
    if (c.where == kOldBitsAlways) {
      // The old run stays set with nothing mapping it: a leak the next
      // allocation check gives back, never a cluster mapped twice.
      for (const std::string& item : f.items)
        EXPECT_NE(item.find("mapped by no runlist"), std::string::npos)
            << item;
    } else {
      EXPECT_TRUE(f.clean()) << f.text();
    }
  }
}

}  // namespace
}  // namespace oak::testing
