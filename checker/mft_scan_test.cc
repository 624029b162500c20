// The shared MFT scan changes how the passes read, not what they find: on
// a table of damage, oakrun with the scan and with -M (every pass reading
// for itself, as before there was a scan) leave the same bytes and end the
// same way. And on the volume itself: what the scan notes holds until the
// first write; the marking it does ahead is the marking the check would
// do; after the tree walk every named record of a clean volume is one the
// orphan scan may pass over.
#include "checker/mft_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "checker/alloc_check.h"
#include "testing/damage_fixture.h"
#include "checker/driver.h"
#include "checker/metadata.h"
#include "checker/orphan.h"
#include "checker/record_table.h"
#include "checker/run_util.h"
#include "checker/tree_walk.h"
#include "core/device.h"
#include "core/mft.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/reparse_store.h"
#include "testing/fault_device.h"
#include "testing/mounted_volume.h"

namespace oak {
namespace {

using testing::DamageImage;
using testing::FaultDevice;
using testing::FixtureVolume;
using testing::TempFile;

constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

const testing::DamageBase* base() {
  std::string why;
  const testing::DamageBase* b = testing::damage_base(
      OAKFORM_PATH, testing::damage_geometries()[0], &why);
  EXPECT_NE(b, nullptr) << why;
  return b;
}

std::unique_ptr<TempFile> copy_of(const TempFile& img) {
  auto out = std::make_unique<TempFile>(0, "oak-scan");
  testing::run_program({testing::program_path("cp"), "--sparse=always",
                        img.path(), out->path()});
  return out;
}

u64 rec_of(const FixtureVolume& fv, const std::string& label) {
  const testing::FixtureFile* f = fv.file_labelled(label);
  return f ? f->record : 0;
}

struct Row {
  const char* name;
  std::function<bool(DamageImage&, const FixtureVolume&)> patch;
  std::vector<std::string> args;
};

// Rows whose repairs stamp the time of the run (a deletion, a found-files
// directory) cannot leave the same bytes twice; the damage table checks
// them with the scan.
TEST(MftScan, ARunWithTheScanWritesWhatARunWithoutItWrites) {
  const testing::DamageBase* b = base();
  ASSERT_NE(b, nullptr);
  const Row rows[] = {
      {"no damage", [](DamageImage&, const FixtureVolume&) { return true; },
       {}},
      {"$Bitmap: a live file's cluster cleared",
       [](DamageImage& img, const FixtureVolume& fv) {
         const s64 lcn =
             img.first_lcn(static_cast<s64>(rec_of(fv, "size bigger.bin")));
         return lcn >= 0 && img.set_cluster_bit(lcn, 0);
       },
       {}},
      {"$Bitmap: a run no file uses set",
       [](DamageImage& img, const FixtureVolume&) {
         const s64 at = img.cluster_count() - 40;
         for (s64 k = 0; k < 9; ++k)
           if (!img.set_cluster_bit(at + k, 1)) return false;
         return true;
       },
       {}},
      {"MFT bitmap: an in-use record's bit clear",
       [](DamageImage& img, const FixtureVolume& fv) {
         return img.set_record_bit(
             static_cast<s64>(rec_of(fv, "size several.bin")), 0);
       },
       {}},
      {"MFT bitmap: a record's bit clear, -u",
       [](DamageImage& img, const FixtureVolume& fv) {
         return img.set_record_bit(
             static_cast<s64>(rec_of(fv, "size several.bin")), 0);
       },
       {"-u"}},
      // The object-id pass repairs while the scan goes on.
      {"an object id missing from $O",
       [](DamageImage& img, const FixtureVolume& fv) {
         const auto at = img.dir_entry(11, "$ObjId");
         if (!at) return false;
         const std::vector<u8> ext =
             at->vcn == testing::DamageEntrySpot::kIndexRoot
                 ? img.record(img.holder(11, 0x90, testing::kI30))
                 : img.index_block(11, testing::kI30, at->vcn);
         const s64 objid = static_cast<s64>(le_u64(ext.data(), at->off) &
                                            ((u64{1} << 48) - 1));
         const testing::FixtureFile* f = fv.file_labelled("streams");
         if (!f || f->object_id.size() != 16) return false;
         const std::vector<u16> o = {'$', 'O'};
         const auto spot = img.find_entry(objid, o, [f](const u8* e, std::size_t) {
           return std::memcmp(e + testing::dmg::kEntryKey, f->object_id.data(),
                              16) == 0;
         });
         return spot && img.remove_entry(objid, o, *spot);
       },
       {}},
      // And keeps $R in step the same way.
      {"a reparse point missing from $R",
       [](DamageImage& img, const FixtureVolume& fv) {
         const u64 r = rec_of(fv, "size small.txt");
         testing::MountedVolume m(img.file().path(), 0,
                                  testing::MountedVolume::kExpectMount);
         Inode* ni = m.vol ? inode_fetch(m.vol, r) : nullptr;
         if (!ni) return false;
         // An opaque (non-Microsoft) tag with its GUID and four bytes of
         // data.
         u8 value[8 + 16 + 4] = {};
         le_put_u32(value, 0, 0x00000123);
         le_put_u16(value, 4, sizeof value - 8);
         value[8] = 0x5a;
         const bool set = reparse_value_set(ni, value, sizeof value, 0) == 0;
         if (inode_release(ni) != 0 || !set) return false;
         return chk_reparse_entries_drop(m.vol, r) == 0 && m.unmount() == 0;
       },
       {}},
      // The object-id pass's scrub, done inside the scan too.
      {"two attributes of a record with one instance number",
       [](DamageImage& img, const FixtureVolume& fv) {
         const s64 f = static_cast<s64>(rec_of(fv, "size several.bin"));
         const std::vector<u8> r = img.record(f);
         const s64 si = DamageImage::find_attr(r, 0x10);
         const s64 fn = DamageImage::find_attr(r, 0x30);
         if (si < 0 || fn < 0) return false;
         return img.edit_record(f, [si, fn](std::vector<u8>& b) {
           le_put_u16(b.data(), static_cast<std::size_t>(fn) + 0x0E,
                      le_u16(b.data(), static_cast<std::size_t>(si) + 0x0E));
         });
       },
       {}},
      // The tree walk's and the orphan scan's mends, which the scan's
      // checks of entries and names leave to them.
      {"a file record flagged a directory",
       [](DamageImage& img, const FixtureVolume& fv) {
         return img.edit_record(
             static_cast<s64>(rec_of(fv, "size tiny.txt")),
             [](std::vector<u8>& b) {
               le_put_u16(b.data(), testing::dmg::kRecFlags,
                          le_u16(b.data(), testing::dmg::kRecFlags) | 2);
             });
       },
       {}},
      {"an entry's sizes disagree with a resident file",
       [](DamageImage& img, const FixtureVolume& fv) {
         const s64 docs = static_cast<s64>(rec_of(fv, "dir docs"));
         const auto spot = img.dir_entry(docs, "small.txt");
         return spot && img.edit_entry(docs, testing::kI30, *spot, [](u8* e) {
           u8* key = e + testing::dmg::kEntryKey;
           le_put_u64(key, testing::dmg::kFnDataSize,
                      le_u64(key, testing::dmg::kFnDataSize) + 9);
         });
       },
       {}},
      {"an entry's key names another parent",
       [](DamageImage& img, const FixtureVolume& fv) {
         const s64 docs = static_cast<s64>(rec_of(fv, "dir docs"));
         const auto spot = img.dir_entry(docs, "small.txt");
         return spot && img.edit_entry(docs, testing::kI30, *spot, [](u8* e) {
           le_put_u64(e + testing::dmg::kEntryKey, testing::dmg::kFnParent,
                      u64{5} << 48 | 5);
         });
       },
       {}},
      {"a file's name cut from its directory",
       [](DamageImage& img, const FixtureVolume& fv) {
         const auto spot = img.dir_entry(
             static_cast<s64>(rec_of(fv, "dir docs")), "small.txt");
         return spot && spot->leaf &&
                img.remove_entry(static_cast<s64>(rec_of(fv, "dir docs")),
                                 testing::kI30, *spot);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto with = copy_of(*b->img);
    {
      DamageImage di(*with);
      ASSERT_TRUE(row.patch(di, b->fv));
    }
    auto without = copy_of(*with);
    std::vector<std::string> args = row.args;
    const testing::ProgramResult a =
        testing::damage_oakrun(OAKRUN_PATH, args, with->path());
    args.push_back("-M");
    const testing::ProgramResult m =
        testing::damage_oakrun(OAKRUN_PATH, args, without->path());
    EXPECT_EQ(a.status, m.status);
    EXPECT_EQ(testing::damage_digest(with->path()),
              testing::damage_digest(without->path()));
  }
}

// A volume mounted as oakrun mounts it, with the run context of a check.
struct Check {
  std::unique_ptr<FaultDevice> fd;
  Volume* vol = nullptr;
  CheckRun run{};
  explicit Check(const TempFile& img) {
    chk_options = CheckOptions{};
    chk_options.alloc_check = 1;
    chk_options.orphan_check = 1;
    chk_options.mft_readahead = 1;
    fd = FaultDevice::over_file(img.path());
    vol = vol_attach_device(fd->dev(), kCheckerMount);
    run.start_time = static_cast<s32>(time(nullptr));
  }
  ~Check() {
    std::free(run.window.buffer);
    chk_mft_scan_release(&run);
    if (run.objid_inode) inode_release(run.objid_inode);
    if (vol) chk_volume_takedown(vol, 1);
  }
};

TEST(MftScan, NotesHoldUntilTheFirstWrite) {
  const testing::DamageBase* b = base();
  ASSERT_NE(b, nullptr);
  auto img = copy_of(*b->img);
  Check c(*img);
  ASSERT_NE(c.vol, nullptr);
  ASSERT_EQ(chk_open_objid_index(c.vol, &c.run), 0);
  ASSERT_EQ(chk_mft_scan(c.vol, &c.run), 0);
  ASSERT_NE(c.run.records, nullptr);
  EXPECT_TRUE(chk_record_table_valid(c.run.records, c.vol));
  EXPECT_EQ(c.run.objid_done, 1);
  ASSERT_EQ(chk_objid_pass(c.vol, &c.run), 0);
  EXPECT_TRUE(chk_record_table_valid(c.run.records, c.vol));

  // The walk opens each directory (a read of its record) and reads
  // neither a file's record nor an index block the scan found good.
  int dirs = 0;
  for (const testing::FixtureFile& f : b->fv.files)
    dirs += f.type == kTypeDirectory;
  c.fd->reset_counts();
  ASSERT_EQ(chk_check_dir_tree(c.vol, &c.run, ~u64{0}, 0), 0);
  const int with_notes = c.fd->calls(FaultDevice::kPread);
  EXPECT_LE(with_notes, dirs + 4);
  {
    Check plain(*img);
    ASSERT_NE(plain.vol, nullptr);
    plain.fd->reset_counts();
    ASSERT_EQ(chk_check_dir_tree(plain.vol, &plain.run, ~u64{0}, 0), 0);
    EXPECT_LT(with_notes, plain.fd->calls(FaultDevice::kPread));
  }
  // After the walk, every in-use base record from 16 up whose names the
  // fixture gives is one the orphan scan may pass over.
  EXPECT_TRUE(chk_record_table_valid(c.run.records, c.vol));
  int passed = 0;
  // (The table holds two names a record: the hard-linked file is examined.)
  for (const testing::FixtureFile& f : b->fv.files) {
    const std::size_t names = b->fv.names_of(f.record).size();
    if (f.record < 16 || names == 0 || names > 2) continue;
    EXPECT_TRUE(chk_record_table_names_confirmed(c.run.records, f.record))
        << f.label;
    ++passed;
  }
  EXPECT_GT(passed, 30);

  // One write, even of bytes the device holds already, and nothing noted
  // is taken any more.
  u8* rec = nullptr;
  ASSERT_EQ(mft_record_fetch(c.vol, 20, &rec, nullptr), 0);
  ASSERT_EQ(mft_write_one(c.vol, 20, rec), 0);
  std::free(rec);
  EXPECT_FALSE(chk_record_table_valid(c.run.records, c.vol));
}

// The marking the scan does ahead is the marking the check does itself.
TEST(MftScan, MarkingAheadIsTheChecksOwn) {
  const testing::DamageBase* b = base();
  ASSERT_NE(b, nullptr);
  auto img = copy_of(*b->img);
  std::vector<u8> ahead, own;
  for (bool scan : {true, false}) {
    Check c(*img);
    ASSERT_NE(c.vol, nullptr);
    if (scan) {
      ASSERT_EQ(chk_mft_scan(c.vol, &c.run), 0);
      ASSERT_NE(c.run.alloc_ahead, nullptr);
    }
    ASSERT_EQ(chk_alloc_check(c.vol, &c.run), 0);
    EXPECT_EQ(c.run.alloc_ahead, nullptr);
    ASSERT_NE(c.run.window.buffer, nullptr);
    (scan ? ahead : own)
        .assign(c.run.window.buffer, c.run.window.buffer + c.run.window.size);
    EXPECT_GT(c.run.used_clusters, 0u);
  }
  EXPECT_EQ(ahead, own);
}

}  // namespace
}  // namespace oak
