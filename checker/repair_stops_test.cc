// oakrun's own repairs stopped at every write, as a power loss would stop
// them, on the fixture volume of each geometry (testing/stop_sweep.h with
// half_done): the bytes a stop leaves hold no problem the volume did not
// hold before but leaks (no cluster free while a record maps it, no list
// naming a record given back), every file the repair does not touch reads
// as before, and the next oakrun finishes the repair to a clean second run.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/inode.h"
#include "attrs/alist.h"
#include "attrs/mft_io.h"
#include "checker/checker.h"
#include "checker/tree_walk.h"
#include "core/attr_header.h"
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

INSTANTIATE_TEST_SUITE_P(
    Geometries, RepairStops,
    ::testing::Range<std::size_t>(0, testing::sweep_geometries().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(testing::sweep_geometries()[info.param].name);
    });

}  // namespace
}  // namespace oak
