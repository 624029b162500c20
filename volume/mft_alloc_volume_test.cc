// MFT record allocation on mounted oakform volumes held in the
// fault-injecting device's memory: records taken until $MFT:$BITMAP and
// $MFT:$DATA must grow, the volume remounted and checked after each step,
// and every failing device call of a take, a growth and a release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "attrs/bitmap_attr.h"
#include "core/attr_header.h"
#include "core/bitmap.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/stop_sweep.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;

std::vector<u8> oakform_image(s64 bytes, const std::vector<std::string>& args) {
  TempFile img(bytes, "oak-mft-alloc");
  const ProgramResult r = format_image(img, args);
  EXPECT_EQ(r.status, 0) << r.out;
  return img.read_all();
}

const std::vector<u8>& small_image() {
  static const std::vector<u8> image = oakform_image(8 * kMiB, {"-c", "4096"});
  return image;
}

// A writable mount over a memory copy of an image.
class MemVolume {
 public:
  explicit MemVolume(const std::vector<u8>& image)
      : fd_(std::make_unique<FaultDevice>(static_cast<s64>(image.size()))) {
    std::memcpy(fd_->memory().data(), image.data(), image.size());
    mount();
  }
  ~MemVolume() { unmount(); }
  Volume* vol() const { return vol_; }
  FaultDevice& fd() { return *fd_; }

  // Tears the volume down (writing back what is dirty) and mounts the
  // device's bytes afresh. False when the mount fails.
  bool remount() {
    unmount();
    std::vector<u8> bytes = fd_->memory();
    fd_ = std::make_unique<FaultDevice>(static_cast<s64>(bytes.size()));
    fd_->memory() = std::move(bytes);
    return mount();
  }
  void forget() { vol_ = nullptr; }
  void unmount() {
    if (vol_) vol_teardown(vol_);
    vol_ = nullptr;
  }

 private:
  bool mount() {
    vol_ = vol_attach_device(fd_->dev(), MF_NO_CACHES);
    if (vol_ && vol_count_free(vol_) != 0) unmount();
    return vol_ != nullptr;
  }
  std::unique_ptr<FaultDevice> fd_;
  Volume* vol_ = nullptr;
};

// Takes a base record and writes it as it is (in use, no attributes).
s64 take_and_store(Volume* vol) {
  Inode* inode = mft_take_record(vol, nullptr);
  if (!inode) return -1;
  const s64 number = static_cast<s64>(inode->record_number);
  if (mft_write_one(vol, inode->record_number, inode->record) != 0) {
    // Not stored: the record goes back.
    mft_release_record(vol, inode);
    return -1;
  }
  inode_discard(inode);
  return number;
}

::testing::AssertionResult checks_clean(Volume* vol) {
  if (inode_write_back(vol->mft_inode) != 0)
    return ::testing::AssertionFailure() << "$MFT write-back: " << errno;
  const VolumeFindings f = volume_check(vol);
  if (f.clean()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << f.text();
}

TEST(MftTake, RecordsUntilTheMftGrows) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  const s64 data_alloc = vol->mft_data->allocated_size;
  const s64 bitmap_init = vol->mft_bitmap->initialized_size;
  const s64 records_before = data_alloc >> vol->record_shift;
  std::vector<s64> taken;
  // Past the records the MFT holds, past its bitmap's 64-record steps.
  const s64 target = records_before + 40;
  while (static_cast<s64>(taken.size()) < target - 64) {
    const s64 free_before = vol->free_record_total;
    const s64 r = take_and_store(vol);
    ASSERT_GE(r, 64) << errno;
    EXPECT_EQ(vol->free_record_total, free_before - 1);
    if (!taken.empty()) {
      EXPECT_EQ(r, taken.back() + 1);
    }
    taken.push_back(r);
    if (taken.size() % 16 == 1) {
      ASSERT_TRUE(checks_clean(vol)) << r;
    }
  }
  EXPECT_GT(vol->mft_data->allocated_size, data_alloc);
  EXPECT_GT(vol->mft_bitmap->initialized_size, bitmap_init);
  ASSERT_TRUE(checks_clean(vol));

  // One more cluster of $MFT:$BITMAP, then a remount.
  const s64 bitmap_alloc = vol->mft_bitmap->allocated_size;
  ASSERT_EQ(mft_bitmap_grow_alloc(vol), 0) << errno;
  EXPECT_EQ(vol->mft_bitmap->allocated_size, bitmap_alloc + vol->cluster_bytes);
  ASSERT_TRUE(checks_clean(vol));
  const s64 grown_alloc = vol->mft_data->allocated_size;
  const s64 grown_init = vol->mft_data->initialized_size;
  ASSERT_TRUE(m.remount());
  vol = m.vol();
  EXPECT_EQ(vol->mft_data->allocated_size, grown_alloc);
  EXPECT_EQ(vol->mft_data->initialized_size, grown_init);
  EXPECT_EQ(vol->mft_bitmap->allocated_size,
            bitmap_alloc + vol->cluster_bytes);
  const VolumeFindings f = volume_check(vol);
  EXPECT_TRUE(f.clean()) << f.text();
  // Every record taken is an empty "FILE" record in use; the records
  // formatted beyond the last one taken are empty and free.
  std::vector<u8> rec(vol->record_bytes);
  for (s64 r = 64; r < (grown_init >> vol->record_shift); ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(mft_read_one(vol, static_cast<MftRef>(r), rec.data()), 0);
    EXPECT_TRUE(FileRecord::is_file(rec.data()));
    EXPECT_EQ(FileRecord::bytes_in_use(rec.data()),
              FileRecord::first_attr_offset(rec.data()) + 8u);
    const bool was_taken = r <= taken.back();
    EXPECT_EQ((FileRecord::flags(rec.data()) & FR_IN_USE) != 0, was_taken);
    EXPECT_GE(FileRecord::sequence(rec.data()), 1);
  }
  // Record 0 maps exactly its allocated size (the check compares them too).
  const std::vector<u8> r0 = [&] {
    std::vector<u8> b(vol->record_bytes);
    EXPECT_EQ(mft_read_one(vol, 0, b.data()), 0);
    return b;
  }();
  RunEntry* rl = nullptr;
  for (u32 off = FileRecord::first_attr_offset(r0.data());
       off + 8 <= r0.size() && le_u32(r0.data(), off) != 0xffffffffu;
       off += AttrHeader::length(r0.data() + off)) {
    if (AttrHeader::type(r0.data() + off) != AT_DATA) continue;
    rl = runlist_from_pairs(vol->version_major, vol->cluster_shift,
                            r0.data() + off, nullptr);
    ASSERT_TRUE(rl);
    s64 clusters = 0;
    for (const RunEntry* e = rl; e->length; ++e) clusters += e->length;
    EXPECT_EQ(clusters << vol->cluster_shift,
              AttrHeader::allocated_size(r0.data() + off));
    std::free(rl);
    break;
  }
  EXPECT_TRUE(rl);
}

TEST(MftTake, ReleasedRecordsComeBackWithTheirSequence) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* a = mft_take_record(vol, nullptr);
  ASSERT_TRUE(a);
  const s64 number = static_cast<s64>(a->record_number);
  const u16 sequence = FileRecord::sequence(a->record);
  const s64 free_total = vol->free_record_total;
  ASSERT_EQ(mft_release_record(vol, a), 0) << errno;
  EXPECT_EQ(vol->free_record_total, free_total + 1);
  ASSERT_TRUE(checks_clean(vol));
  vol->next_record_hint = number;
  Inode* b = mft_take_record(vol, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<s64>(b->record_number), number);
  EXPECT_EQ(FileRecord::sequence(b->record), sequence + 1);
  ASSERT_EQ(mft_release_record(vol, b), 0);
  ASSERT_TRUE(checks_clean(vol));
}

TEST(MftTake, ATornFreeRecordIsLaidOutAfresh) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  // Format a few records beyond the first free one, then tear one.
  for (int i = 0; i < 3; ++i) ASSERT_GE(take_and_store(vol), 0);
  Inode* spare = mft_take_record(vol, nullptr);
  ASSERT_TRUE(spare);
  const s64 torn = static_cast<s64>(spare->record_number);
  ASSERT_EQ(mft_release_record(vol, spare), 0);
  const s64 pos = torn << vol->record_shift;
  const s64 lcn = attr_cluster_of(vol->mft_data, pos >> vol->cluster_shift);
  ASSERT_GE(lcn, 0);
  const s64 at = (lcn << vol->cluster_shift) +
                 (pos & (vol->cluster_bytes - 1)) + 510;
  m.fd().memory()[static_cast<std::size_t>(at)] ^= 0x5a;
  std::vector<u8> rec(vol->record_bytes);
  errno = 0;
  EXPECT_EQ(mft_read_one(vol, static_cast<MftRef>(torn), rec.data()), -1);
  EXPECT_EQ(errno, EIO);
  vol->next_record_hint = torn;
  for (int round = 0; round < 2; ++round) {
    Inode* t = mft_take_record(vol, nullptr);
    ASSERT_TRUE(t) << errno;
    EXPECT_EQ(static_cast<s64>(t->record_number), torn + round);
    EXPECT_EQ(mft_write_one(vol, t->record_number, t->record), 0);
    inode_discard(t);
  }
  ASSERT_TRUE(checks_clean(vol));
}

TEST(MftTake, SearchRulesAndBadArguments) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  // oakform's bitmap describes 64 records: none is free for a base record
  // until the bitmap grows.
  errno = 0;
  EXPECT_EQ(mft_bitmap_seek_clear(vol, nullptr), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_GE(take_and_store(vol), 64);
  // The hint at 24 searches from 64; records below 64 go to $MFT only.
  vol->next_record_hint = 24;
  const s64 first = mft_bitmap_seek_clear(vol, nullptr);
  EXPECT_GE(first, 64);
  const s64 for_mft = mft_bitmap_seek_clear(vol, vol->mft_inode);
  EXPECT_GE(for_mft, 0);
  EXPECT_LT(for_mft, 64);
  errno = 0;
  EXPECT_EQ(mft_bitmap_seek_clear(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(mft_take_record(nullptr, nullptr));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(mft_release_record(vol, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A record with its bit clear while it is in use is skipped (its bit
  // set, and no more counted free) and the next free one handed out. The
  // clear bit counts as a free record, as a mount would count it.
  const s64 r = take_and_store(vol);
  ASSERT_GE(r, 64);
  ASSERT_EQ(mft_bit_clear(vol->mft_bitmap, r), 0);
  ++vol->free_record_total;
  vol->next_record_hint = r;
  Inode* next = mft_take_record(vol, nullptr);
  ASSERT_TRUE(next);
  EXPECT_GT(static_cast<s64>(next->record_number), r);
  EXPECT_EQ(mft_write_one(vol, next->record_number, next->record), 0);
  inode_discard(next);
  ASSERT_TRUE(checks_clean(vol));
}

TEST(MftTake, ExtentRecords) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* base = vol->volume_inode;
  const s32 extents = base->extent_count;
  Inode* e = mft_take_record(vol, base);
  ASSERT_TRUE(e) << errno;
  EXPECT_GE(static_cast<s64>(e->record_number), 64);
  EXPECT_EQ(e->extent_count, -1);
  EXPECT_EQ(e->base_inode, base);
  EXPECT_EQ(base->extent_count, extents + 1);
  EXPECT_EQ(base->extents[base->extent_count - 1], e);
  EXPECT_EQ(FileRecord::base_reference(e->record),
            mref_make(base->record_number, FileRecord::sequence(base->record)));
  // An extent of $MFT itself comes from the records below 64, and neither
  // the hint nor the free-record search of base records moves.
  const s64 hint = vol->next_record_hint;
  Inode* me = mft_take_record(vol, vol->mft_inode);
  ASSERT_TRUE(me) << errno;
  EXPECT_LT(static_cast<s64>(me->record_number), 64);
  EXPECT_EQ(me->base_inode, vol->mft_inode);
  EXPECT_EQ(vol->next_record_hint, hint);
  ASSERT_EQ(mft_release_record(vol, me), 0) << errno;
  ASSERT_EQ(mft_release_record(vol, e), 0) << errno;
  EXPECT_EQ(base->extent_count, extents);
  EXPECT_TRUE(checks_clean(vol));
}

TEST(MftGrow, PairsThatNoLongerFitGoThroughAnAttributeList) {
  // Every other free cluster used: each new $MFT cluster is a run of its
  // own, until record 0 cannot hold the mapping pairs.
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  std::vector<u8> bm(static_cast<std::size_t>(vol->bitmap_data->data_size));
  ASSERT_EQ(attr_read_at(vol->bitmap_data, 0, static_cast<s64>(bm.size()),
                         bm.data()),
            static_cast<s64>(bm.size()));
  std::vector<s64> pattern;
  for (s64 c = 1; c < vol->cluster_count; c += 2)
    if (!bitmap_bit_get(bm.data(), c)) {
      ASSERT_EQ(bitmap_attr_set_run(vol->bitmap_data, c, 1), 0);
      pattern.push_back(c);
    }
  vol->free_cluster_total -= static_cast<s64>(pattern.size());
  int retries = 0;
  for (int i = 0; i < 200 && !(vol->mft_inode->state_bits & IS_HAS_ALIST);
       ++i) {
    const int r = mft_data_grow_alloc(vol);
    ASSERT_NE(r, -1) << errno << " after " << i;
    if (r == -3) ++retries;
  }
  ASSERT_TRUE(vol->mft_inode->state_bits & IS_HAS_ALIST);
  EXPECT_EQ(retries, 1);
  // Once more, now through the list into an extent record of $MFT.
  const s64 alloc = vol->mft_data->allocated_size;
  ASSERT_EQ(mft_data_grow_alloc(vol), 0) << errno;
  EXPECT_GT(vol->mft_data->allocated_size, alloc);
  EXPECT_GT(vol->mft_inode->extent_count, 0);
  for (s64 c : pattern) ASSERT_EQ(cluster_release_run(vol, c, 1), 0);
  ASSERT_TRUE(checks_clean(vol));
  const s64 grown = vol->mft_data->allocated_size;
  ASSERT_TRUE(m.remount());
  vol = m.vol();
  EXPECT_EQ(vol->mft_data->allocated_size, grown);
  EXPECT_TRUE(vol->mft_inode->state_bits & IS_HAS_ALIST);
  const VolumeFindings f = volume_check(vol);
  EXPECT_TRUE(f.clean()) << f.text();
  // Records are still taken and found after the remount.
  ASSERT_GE(take_and_store(vol), 64) << errno;
  ASSERT_TRUE(checks_clean(vol));
}

TEST(MftGrow, EveryFailingCallAroundTheListLeavesAConsistentVolume) {
  // How many growths fit in record 0 on this volume.
  int fitting = 0;
  {
    MemVolume m(small_image());
    ASSERT_TRUE(m.vol());
    std::vector<s64> pattern;
    fitting = mft_fragment_and_grow(m.vol(), &pattern, 200);
    ASSERT_GT(fitting, 0);
    ASSERT_LT(fitting, 200);
  }
  // The growth that makes the list, and the first one through it.
  for (int growths : {fitting, fitting + 1}) {
    for (FaultDevice::Slot slot :
         {FaultDevice::kPread, FaultDevice::kPwrite}) {
      int failures = 0;
      for (int nth = 1; nth < 400; ++nth) {
        SCOPED_TRACE(std::string(growths == fitting ? "making the list"
                                                    : "through the list") +
                     (slot == FaultDevice::kPread ? " read " : " write ") +
                     std::to_string(nth));
        MemVolume m(small_image());
        ASSERT_TRUE(m.vol());
        Volume* vol = m.vol();
        std::vector<s64> pattern;
        // The -3 of the growth past `fitting` made the list; the same
        // growth again goes through it.
        ASSERT_EQ(mft_fragment_and_grow(vol, &pattern, growths), fitting);
        if (growths > fitting) {
          ASSERT_EQ(mft_data_grow_alloc(vol), 0);
        }
        const int before = m.fd().calls(slot);
        m.fd().fail(slot, before + nth);
        int r = mft_data_grow_alloc(vol);
        if (r == -3) r = mft_data_grow_alloc(vol);
        const bool hit = m.fd().calls(slot) >= before + nth;
        m.fd().clear_faults();
        if (!hit) break;
        if (r != 0) ++failures;
        for (s64 c : pattern) ASSERT_EQ(cluster_release_run(vol, c, 1), 0);
        ASSERT_TRUE(m.remount());
        const VolumeFindings f = volume_check(m.vol());
        EXPECT_TRUE(f.clean()) << "growth " << r << "\n" << f.text();
      }
      EXPECT_GT(failures, 0);
    }
  }
}

// Every failing device call in turn during `step`; afterwards the volume
// mounts and checks clean, and, when the step failed, the bitmaps and
// totals are as before.
void sweep(const char* what, const std::function<void(Volume*)>& prepare,
           const std::function<int(Volume*)>& step) {
  int failures_seen = 0;
  for (FaultDevice::Slot slot : {FaultDevice::kPread, FaultDevice::kPwrite}) {
    for (int nth = 1; nth < 400; ++nth) {
      SCOPED_TRACE(std::string(what) + (slot == FaultDevice::kPread
                                            ? " read "
                                            : " write ") +
                   std::to_string(nth));
      MemVolume m(small_image());
      ASSERT_TRUE(m.vol());
      prepare(m.vol());
      ASSERT_EQ(inode_write_back(m.vol()->mft_inode), 0);
      const int before = m.fd().calls(slot);
      m.fd().fail(slot, before + nth);
      errno = 0;
      const int r = step(m.vol());
      const int step_errno = errno;
      const bool hit = m.fd().calls(slot) >= before + nth;
      m.fd().clear_faults();
      const VolumeFindings live = volume_check(m.vol());
      ASSERT_TRUE(m.remount());
      const VolumeFindings f = volume_check(m.vol());
      EXPECT_TRUE(f.clean()) << "step " << r << " errno " << step_errno
                             << "\nbefore the remount:\n" << live.text()
                             << "after:\n" << f.text();
      if (!hit) break;
      ++failures_seen;
    }
    // The step does I/O of this kind at all, and every call of it failed once.
    EXPECT_GT(failures_seen, 0) << what << " slot " << slot;
    failures_seen = 0;
  }
}

TEST(MftTake, EveryFailingCallLeavesAConsistentVolume) {
  // A take that must grow $MFT:$BITMAP and $MFT:$DATA.
  // Records taken up to the end of $MFT:$DATA's allocation, so that the
  // next take must add clusters.
  auto fill_mft = [](Volume* vol) {
    for (;;) {
      const s64 r = take_and_store(vol);
      ASSERT_GE(r, 0);
      if ((r + 2) * static_cast<s64>(vol->record_bytes) >
          vol->mft_data->allocated_size)
        break;
    }
  };
  auto take = [](Volume* vol) { return take_and_store(vol) < 0 ? -1 : 0; };
  sweep("take with growth", fill_mft, take);
  sweep("plain take", [](Volume*) {}, take);
  // A release of a record taken and stored: an extent (of $Volume), which
  // can be written back without attributes of its own whatever happens.
  Inode* held = nullptr;
  sweep("release",
        [&](Volume* vol) {
          held = mft_take_record(vol, vol->volume_inode);
          ASSERT_TRUE(held);
          ASSERT_EQ(mft_write_one(vol, held->record_number, held->record), 0);
        },
        [&](Volume* vol) { return mft_release_record(vol, held); });
  // A bitmap cluster.
  sweep("bitmap cluster", [](Volume*) {},
        [](Volume* vol) { return mft_bitmap_grow_alloc(vol); });
}

// The growths stopped at every write, on the fixture volume of each
// geometry: the bytes left mount with at most leaks, and every file reads
// as before.
class MftGrowStops : public ::testing::TestWithParam<std::size_t> {
 protected:
  const FixtureImage& fixture() {
    return sweep_fixture(OAKFORM_PATH, GetParam());
  }
  // On a checker mount (no caches): records are taken as bare records.
  // With oakrun_after, oakrun must also repair what each stop left.
  void sweep(const std::vector<u8>& image, const std::string& what,
             const std::function<void(Volume*)>& run,
             bool oakrun_after = false) {
    StopSweepOp op;
    op.what = what;
    op.run = run;
    op.mount_flags = MF_NO_CACHES;
    op.oakrun_after = oakrun_after;
    stop_sweep(image, fixture().fv, op, OAKRUN_PATH);
  }
};

int grow_data(Volume* vol) {
  int r = mft_data_grow_alloc(vol);
  if (r == -3) r = mft_data_grow_alloc(vol);
  return r;
}

TEST_P(MftGrowStops, Plain) {
  sweep(fixture().bytes, "$MFT:$DATA growth", [](Volume* vol) { grow_data(vol); });
  sweep(fixture().bytes, "$MFT:$BITMAP growth",
        [](Volume* vol) { mft_bitmap_grow_alloc(vol); });
  // Files (records with their standard information, no name) made until
  // one needs $MFT:$DATA to grow.
  sweep(fixture().bytes, "records taken until $MFT grows", [](Volume* vol) {
    const s64 alloc = vol->mft_data->allocated_size;
    while (vol->mft_data->allocated_size == alloc) {
      Inode* ni = mft_take_record(vol, nullptr);
      if (!ni) break;
      const std::vector<u8> si(StdInfoValue::kShortBytes, 0);
      const bool made = attr_create(ni, AT_STANDARD_INFORMATION, EmptyName, 0,
                                    si.data(), static_cast<s64>(si.size())) == 0;
      release_for_good(ni);
      if (!made) break;
    }
  });
}

// Free space fragmented (every other free cluster left set: a leak the
// image keeps) so that each growth adds a run, grown until the runs no
// longer fit in record 0: the growth that gives $MFT its attribute list,
// and one through the list. A stop between the writes of record 0 to $MFT
// and to $MFTMirr leaves two copies of a record 0 that reaches $FILE_NAME
// and $BITMAP through its list only: oakrun must settle them (and whatever
// else the stop left) to a clean second run.
TEST_P(MftGrowStops, WithItsAttributeList) {
  // Records larger than 1 KiB would hold more runs than the volume has
  // free clusters: a named stream of $MFT takes the room above 1 KiB.
  const std::vector<u8> padded = prepared_image(fixture().bytes, [](Volume* vol) {
    const s64 pad = s64{vol->record_bytes} - 1024;
    if (pad <= 0) return;
    const std::vector<u16> name = {'p', 'a', 'd'};
    const std::vector<u8> value(static_cast<std::size_t>(pad), 0x11);
    ASSERT_EQ(attr_create(vol->mft_inode, AT_DATA, name.data(), 3, value.data(),
                          pad),
              0);
    ASSERT_EQ(inode_write_back(vol->mft_inode), 0);
  });
  int fitting = -1;
  prepared_image(padded, [&](Volume* vol) {
    std::vector<s64> pattern;
    fitting = mft_fragment_and_grow(vol, &pattern, 400);
  });
  ASSERT_GT(fitting, 0);
  ASSERT_LT(fitting, 400);
  const std::vector<u8> before_list = prepared_image(padded, [&](Volume* vol) {
    std::vector<s64> pattern;
    ASSERT_EQ(mft_fragment_and_grow(vol, &pattern, fitting), fitting);
  });
  sweep(before_list, "$MFT growth that makes its list",
        [](Volume* vol) { grow_data(vol); }, true);
  const std::vector<u8> with_list = prepared_image(before_list, [](Volume* vol) {
    ASSERT_EQ(grow_data(vol), 0);
    ASSERT_TRUE(vol->mft_inode->state_bits & IS_HAS_ALIST);
  });
  sweep(with_list, "$MFT growth through its list",
        [](Volume* vol) { grow_data(vol); }, true);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, MftGrowStops,
    ::testing::Range<std::size_t>(0, sweep_geometries().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(sweep_geometries()[info.param].name);
    });

}  // namespace
}  // namespace oak::testing
