// oakrun's own repairs stopped at every write, as a power loss would stop
// them, on the fixture volume of each geometry (testing/stop_sweep.h with
// half_done): the bytes a stop leaves hold no problem the volume did not
// hold before but leaks (no cluster free while a record maps it, no list
// naming a record given back), every file the repair does not touch reads
// as before, and the next oakrun finishes the repair to a clean second run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "attrs/alist.h"
#include "attrs/mft_io.h"
#include "checker/alloc_check.h"
#include "checker/checker.h"
#include "checker/delete_inode.h"
#include "checker/driver.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fixture_image.h"
#include "testing/stop_sweep.h"
#include "volume/mount.h"

namespace oak {
namespace {

using testing::FixtureFile;
using testing::StopSweepOp;

// The checker's mount.
constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES |
                              MF_SKIP_HIBERNATION_TEST;

class RepairStops : public ::testing::TestWithParam<std::size_t> {
 protected:
  const testing::FixtureImage& fx() {
    return testing::sweep_fixture(OAKFORM_PATH, GetParam());
  }
  const FixtureFile& file(const char* label) {
    const FixtureFile* f = fx().fv.file_labelled(label);
    EXPECT_TRUE(f) << label;
    static const FixtureFile none{};
    return f ? *f : none;
  }
  void sweep(const std::vector<u8>& image, const std::string& what,
             std::vector<u64> touched, const std::function<void(Volume*)>& run) {
    StopSweepOp op;
    op.what = what;
    op.touched_records = std::move(touched);
    op.run = run;
    op.mount_flags = kCheckerMount;
    op.half_done = true;
    testing::stop_sweep(image, fx().fv, op, OAKRUN_PATH);
  }
};

// The inode another phase found broken, handed to the tree walk, which
// deletes it with its last name and rebuilds the index of its directory.
void delete_flagged(Volume* vol, u64 record) {
  CheckRun run{};
  run.inode = inode_fetch(vol, record);
  if (!run.inode) return;
  run.search = attr_search_new(run.inode, nullptr);
  if (!run.search) {
    testing::release_for_good(run.inode);
    return;
  }
  chk_resolve_flagged_inode(&run, 0);
  attr_search_free(run.search);
  testing::release_for_good(run.inode);
}

// The first extent record of `record`, with its sequence number.
MftRef first_extent(Volume* vol, u64 record) {
  Inode* ni = inode_fetch(vol, record);
  if (!ni) return 0;
  MftRef ref = 0;
  if (inode_load_extents(ni) == 0 && ni->extent_count > 0)
    ref = mref_make(ni->extents[0]->record_number,
                    FileRecord::sequence(ni->extents[0]->record));
  inode_release(ni);
  return ref;
}

// Makes sure the file has extent records: on 4 KiB records the fixture's
// fragmented files keep every run in their base record, so most of what it
// holds moves out.
void give_extent_records(Volume* vol, u64 record) {
  Inode* ni = inode_fetch(vol, record);
  ASSERT_TRUE(ni);
  ASSERT_EQ(inode_load_extents(ni), 0);
  if (ni->extent_count == 0) {
    if (!(ni->state_bits & IS_HAS_ALIST)) {
      ASSERT_EQ(inode_create_attr_list(ni), 0);
    }
    ASSERT_EQ(inode_make_room(ni, static_cast<int>(vol->record_bytes * 3 / 4)),
              0);
  }
  ASSERT_EQ(inode_release(ni), 0);
}

// A file whose runs need extent records is deleted: its base record goes
// free before the extent records its list names, and its clusters only once
// neither maps them. One whose list names an extent record of another file
// (in place of its own) leaves that record and every cluster it maps to
// the other file.
TEST_P(RepairStops, DeletedFileWithExtentRecords) {
  const FixtureFile& a = file("fragmented a");
  const FixtureFile& b = file("fragmented b");
  ASSERT_TRUE(a.needs_alist && b.needs_alist);
  const u64 victim = a.record;
  const std::vector<u8> image =
      testing::prepared_image(fx().bytes, [&](Volume* vol) {
        give_extent_records(vol, a.record);
        give_extent_records(vol, b.record);
      });
  sweep(image, "a flagged file with extent records", {victim},
        [victim](Volume* vol) { delete_flagged(vol, victim); });

  const std::vector<u8> foreign = testing::prepared_image(
      image, [&](Volume* vol) {
        const MftRef own = first_extent(vol, a.record);
        const MftRef other = first_extent(vol, b.record);
        ASSERT_NE(own, 0u);
        ASSERT_NE(other, 0u);
        std::vector<u8> rec(vol->record_bytes);
        ASSERT_EQ(mft_read_one(vol, a.record, rec.data()), 0);
        u32 off = FileRecord::first_attr_offset(rec.data());
        while (AttrHeader::type(rec.data() + off) != AT_ATTRIBUTE_LIST)
          off += AttrHeader::length(rec.data() + off);
        u8* attr = rec.data() + off;
        ASSERT_FALSE(AttrHeader::non_resident(attr));
        u8* list = attr + AttrHeader::value_offset(attr);
        for (u32 e = 0; e < AttrHeader::value_length(attr);
             e += AlistEntry::length(list + e))
          if (AlistEntry::type(list + e) == AT_DATA &&
              mref_record(AlistEntry::file_ref(list + e)) == mref_record(own))
            le_put_u64(list + e, AlistEntry::kFileRef, other);
        ASSERT_EQ(mft_write_one(vol, a.record, rec.data()), 0);
      });
  sweep(foreign, "a flagged file whose list names another file's extent",
        {victim}, [victim](Volume* vol) { delete_flagged(vol, victim); });
}

// The first mapping pair of the non-resident attribute `type` (unnamed,
// or $I30) of a record: where its LCN field lies, its width, LCN and
// length.
struct FirstPair {
  std::size_t lcn_at = 0;
  int width = 0;
  s64 lcn = -1;
  s64 length = 0;
};
bool first_pair(const std::vector<u8>& r, u32 type, FirstPair* out) {
  for (u32 off = FileRecord::first_attr_offset(r.data());
       AttrHeader::type(r.data() + off) != AT_END;
       off += AttrHeader::length(r.data() + off)) {
    const u8* a = r.data() + off;
    if (AttrHeader::type(a) != type || !AttrHeader::non_resident(a)) continue;
    const std::size_t pairs = off + le_u16(a, AttrHeader::kPairsOffset);
    const u8 head = r[pairs];
    const int l = head & 0xF, f = head >> 4;
    if (l == 0 || f == 0) return false;
    out->lcn_at = pairs + 1 + static_cast<std::size_t>(l);
    out->width = f;
    out->length = 0;
    for (int i = l - 1; i >= 0; --i)
      out->length = (out->length << 8) | r[pairs + 1 + static_cast<std::size_t>(i)];
    s64 v = 0;
    for (int i = f - 1; i >= 0; --i)
      v = (v << 8) | r[out->lcn_at + static_cast<std::size_t>(i)];
    if (r[out->lcn_at + static_cast<std::size_t>(f) - 1] & 0x80)
      v -= s64{1} << (8 * f);
    out->lcn = v;
    return true;
  }
  return false;
}

// Points the first run of `type` in `record` at LCN `lcn`.
void set_first_lcn(Volume* vol, u64 record, u32 type, s64 lcn) {
  std::vector<u8> r(vol->record_bytes);
  ASSERT_EQ(mft_read_one(vol, record, r.data()), 0);
  FirstPair p;
  ASSERT_TRUE(first_pair(r, type, &p));
  ASSERT_LT(lcn, s64{1} << (8 * p.width - 1)) << "the LCN field is too narrow";
  for (int i = 0; i < p.width; ++i)
    r[p.lcn_at + static_cast<std::size_t>(i)] = static_cast<u8>(lcn >> (8 * i));
  ASSERT_EQ(mft_write_one(vol, record, r.data()), 0);
}

FirstPair first_pair_of(Volume* vol, u64 record, u32 type) {
  std::vector<u8> r(vol->record_bytes);
  FirstPair p;
  EXPECT_EQ(mft_read_one(vol, record, r.data()), 0);
  EXPECT_TRUE(first_pair(r, type, &p));
  return p;
}

// The allocation check with the crosslink repair, as oakrun runs it with
// `options` (-b, -D).
void repair_crosslinks(Volume* vol, bool delete_crosslinked) {
  const CheckOptions saved = chk_options;
  chk_options.crosslinked_check = 1;
  chk_options.delete_crosslinked = delete_crosslinked ? 1 : 0;
  CheckRun run{};
  chk_run_init(&run, &chk_options);
  chk_alloc_loop(vol, &run);
  std::free(run.window.buffer);
  chk_crosslink_list_clear(&run);
  chk_options = saved;
}

// Two owners of the same clusters parted: the stream met second moves to
// free clusters (-b) or is dropped (-b -D), a directory index on $LogFile's
// clusters is rebuilt elsewhere (-b). The clusters the other owner keeps
// are never clear in $Bitmap while it maps them, whatever write stops.
TEST_P(RepairStops, CrosslinkRepair) {
  const u64 several = file("size several.bin").record;
  const u64 bigger = file("size bigger.bin").record;
  // "several.bin" pointed at the first clusters of "bigger.bin" (a later
  // record, which the check meets second).
  const std::vector<u8> files = testing::prepared_image(fx().bytes, [&](Volume* vol) {
    const FirstPair b = first_pair_of(vol, bigger, AT_DATA);
    ASSERT_GE(b.length, first_pair_of(vol, several, AT_DATA).length);
    set_first_lcn(vol, several, AT_DATA, b.lcn);
  });
  struct Case {
    const char* what;
    bool drop;
    std::vector<std::string> options;
  };
  for (const Case& c : {Case{"a crosslinked stream moved", false, {"-b"}},
                        Case{"a crosslinked stream dropped", true, {"-b", "-D"}}}) {
    StopSweepOp op;
    op.what = c.what;
    op.touched_records = {several, bigger};
    op.mount_flags = kCheckerMount;
    op.half_done = true;
    op.oakrun_args = c.options;
    const bool drop = c.drop;
    op.run = [drop](Volume* vol) { repair_crosslinks(vol, drop); };
    testing::stop_sweep(files, fx().fv, op, OAKRUN_PATH);
  }

  // /many's first index clusters copied into the second half of $LogFile
  // and the index pointed there.
  const u64 many = fx().fv.many_record;
  const std::vector<u8> index = testing::prepared_image(fx().bytes, [&](Volume* vol) {
    const FirstPair log = first_pair_of(vol, 2, AT_DATA);
    const FirstPair ix = first_pair_of(vol, many, AT_INDEX_ALLOCATION);
    const s64 target = log.lcn + log.length / 2;
    ASSERT_LE(ix.length, log.length / 2);
    const s64 cb = vol->cluster_bytes;
    std::vector<u8> blocks(static_cast<std::size_t>(ix.length * cb));
    ASSERT_EQ(dev_read_at(vol->device, ix.lcn * cb, ix.length * cb, blocks.data()),
              ix.length * cb);
    ASSERT_EQ(dev_write_at(vol->device, target * cb, ix.length * cb, blocks.data()),
              ix.length * cb);
    set_first_lcn(vol, many, AT_INDEX_ALLOCATION, target);
  });
  StopSweepOp op;
  op.what = "a crosslinked directory index rebuilt";
  op.touched_records = {many};
  op.mount_flags = kCheckerMount;
  op.half_done = true;
  op.oakrun_args = {"-b"};
  op.run = [](Volume* vol) { repair_crosslinks(vol, false); };
  testing::stop_sweep(index, fx().fv, op, OAKRUN_PATH);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, RepairStops,
    ::testing::Range<std::size_t>(0, testing::sweep_geometries().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(testing::sweep_geometries()[info.param].name);
    });

}  // namespace
}  // namespace oak
