// Orphan recovery on fixture volumes: names missing from their parent's
// index go back in, files whose parent was freed land in a found-files
// directory with their content, a failed insertion leaves the file alone,
// unreadable records are freed (and only those), and found names skip the
// ones that exist.
#include "checker/orphan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index_edit.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "testing/fault_device.h"
#include "testing/fixture_image.h"
#include "testing/fixture_volume.h"
#include "testing/fls_names.h"
#include "testing/mounted_volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::FixtureFile;
using testing::FixtureName;
using testing::FixtureVolume;
using testing::ProgramResult;
using testing::TempFile;
using testing::run_program;

constexpr u64 kSeed = 0x6f727068;
constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

struct Mounted : testing::MountedVolume {
  // Only a plain mount counts the free space.
  explicit Mounted(const TempFile& img, u32 flags = 0)
      : MountedVolume(img.path(), flags,
                      kExpectMount | (flags == 0 ? kExpectFreeCounted : 0)) {}
  Mounted(Device* dev, u32 flags) : MountedVolume(dev, flags, kExpectMount) {}
};

const testing::FixtureImage& fixture() {
  static const testing::FixtureImage* f =
      testing::make_fixture_image(OAKFORM_PATH, kSeed);
  return *f;
}

std::unique_ptr<TempFile> fresh_copy() {
  return testing::image_copy(fixture().bytes, "oak-orphan");
}

ProgramResult oakrun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OAKRUN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

void expect_content(const TempFile& img, const FixtureFile& f) {
  if (f.streams.empty() || !f.streams[0].name.empty()) return;
  const auto got = testing::icat_bytes(img, std::to_string(f.record));
  EXPECT_EQ(testing::fixture_hash(got), f.streams[0].hash)
      << "record " << f.record << " (" << f.label << ")";
}

// A second dry run is clean and changes nothing, sleuthkit and the library
// read the volume, every regular file keeps its content.
void expect_clean_after_repair(const TempFile& img) {
  const std::string before = testing::file_digest(img.path());
  const ProgramResult again = oakrun({"-s", img.path()});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(testing::file_digest(img.path()), before);
  EXPECT_EQ(run_program({testing::program_path("fsstat"), img.path()}).status, 0);
  {
    Mounted m(img);
    ASSERT_TRUE(m.vol);
    const testing::VolumeFindings found = testing::volume_check(m.vol);
    EXPECT_TRUE(found.clean()) << found.text();
  }
  for (const FixtureFile& f : fixture().fv.files)
    if (f.type == kTypeRegular) expect_content(img, f);
}

void repair(const TempFile& img, const std::vector<std::string>& extra = {}) {
  const std::string damaged = testing::file_digest(img.path());
  std::vector<std::string> dry = {"-s"};
  dry.insert(dry.end(), extra.begin(), extra.end());
  dry.push_back(img.path());
  const ProgramResult d = oakrun(dry);
  EXPECT_EQ(d.status, 101) << d.out;
  EXPECT_EQ(testing::file_digest(img.path()), damaged);
  std::vector<std::string> real = extra;
  real.push_back(img.path());
  const ProgramResult r = oakrun(real);
  ASSERT_EQ(r.status, 0) << r.out;
}

void require_tools() {
  OAK_REQUIRE(!testing::program_path("fls").empty(), "sleuthkit missing");
  ASSERT_TRUE(fixture().img);
}

const FixtureName* name_at(const std::string& path) {
  for (const FixtureName& n : fixture().fv.names)
    if (n.path() == path) return &n;
  return nullptr;
}

// The $FILE_NAME values of a record that name `parent`.
std::vector<std::vector<u8>> names_under(Volume* vol, u64 record, u64 parent) {
  std::vector<std::vector<u8>> out;
  Inode* ni = inode_fetch(vol, record);
  EXPECT_TRUE(ni);
  if (!ni) return out;
  AttrSearch* s = attr_search_new(ni, nullptr);
  while (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   s) == 0) {
    const u8* v = AttrHeader::value(s->attr);
    if (mref_record(FileNameValue::parent_ref(v)) == parent)
      out.emplace_back(v, v + AttrHeader::value_length(s->attr));
  }
  attr_search_free(s);
  inode_release(ni);
  return out;
}

// Takes every entry of the record's names under its parent out of the
// parent's index, leaving the record as it is.
void unindex(const TempFile& img, const std::string& path) {
  const FixtureName* n = name_at(path);
  ASSERT_TRUE(n) << path;
  const FixtureName* dir = n->dir.empty() ? nullptr : name_at(n->dir);
  const u64 parent = dir ? dir->record : 5;
  Mounted m(img);
  ASSERT_TRUE(m.vol);
  const auto names = names_under(m.vol, n->record, parent);
  ASSERT_FALSE(names.empty());
  Inode* d = inode_fetch(m.vol, parent);
  Inode* f = inode_fetch(m.vol, n->record);
  ASSERT_TRUE(d && f);
  for (const auto& v : names)
    EXPECT_EQ(index_remove_name_key(d, f, v.data(), static_cast<int>(v.size())),
              0)
        << path << ": " << std::strerror(errno);
  EXPECT_EQ(inode_release(f), 0);
  EXPECT_EQ(inode_release(d), 0);
}

TEST(OrphanScan, NameMissingFromItsParentGoesBackIn) {
  require_tools();
  struct Case {
    const char* path;
  };
  const Case cases[] = {
      {"/docs/Lone Win32 Name"},       // no DOS twin to go with it
      {"/docs/Another long name.doc"}, // Win32 and DOS pair: both entries
      {"/docs/posix:only?name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FixtureName* n = name_at(c.path);
    ASSERT_TRUE(n);
    auto img = fresh_copy();
    unindex(*img, c.path);
    ASSERT_EQ(testing::fls_names(*img, true).count(c.path), 0u)
        << run_program({testing::program_path("fls"), "-r", "-p", img->path()}).out;
    repair(*img);
    const auto names = testing::fls_names(*img, true);
    ASSERT_EQ(names.count(c.path), 1u);
    EXPECT_EQ(names.at(c.path), n->record);
    expect_clean_after_repair(*img);
  }
}

// A root whose index block cannot be read when the scan meets it (no tree
// walk ran first) gets its index rebuilt in its own record: every name of the
// root lists again and the record keeps what it had, its times among them
// (a root made anew would carry 1970).
TEST(OrphanScan, RootWithADamagedIndexIsRebuiltInItsRecord) {
  require_tools();
  auto img = fresh_copy();
  s64 block_at = -1;
  s64 changed = 0;
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    Inode* root = inode_fetch(m.vol, 5);
    ASSERT_TRUE(root);
    changed = root->time_data_changed;
    AttrHandle* h = attr_acquire(root, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits);
    ASSERT_TRUE(h);
    ASSERT_EQ(attr_load_runlist(h), 0);
    block_at = h->runlist[0].lcn * m.vol->cluster_bytes;
    attr_release(h);
    EXPECT_EQ(inode_release(root), 0);
  }
  ASSERT_GT(block_at, 0);
  {
    auto fd = FaultDevice::over_file(img->path());
    Mounted m(fd->dev(), kCheckerMount);
    ASSERT_TRUE(m.vol);
    // The root's only block does not read from here on.
    fd->fail_at(FaultDevice::kPread, block_at, EIO);
    CheckRun run{};
    EXPECT_EQ(chk_orphan_scan(m.vol, &run), 0);
    EXPECT_EQ(run.root_rebuilt, 1);
    fd->clear_faults();
  }
  Mounted m(*img);
  ASSERT_TRUE(m.vol);
  Inode* root = inode_fetch(m.vol, 5);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->time_data_changed, changed);
  for (const FixtureName& n : fixture().fv.names) {
    if (!n.dir.empty()) continue;
    EXPECT_EQ(mref_record(dir_lookup_text(root, n.name.c_str())), n.record)
        << n.name;
  }
  EXPECT_EQ(inode_release(root), 0);
}

// The record of a directory goes free under what it holds: its files get
// found-files names, a directory in it moves there whole under its name.
TEST(OrphanScan, ChildrenOfAFreedParentLandInFoundFiles) {
  require_tools();
  struct Case {
    const char* freed;
    // Paths expected afterwards, each with the fixture path that named the
    // same record before.
    std::vector<std::pair<std::string, std::string>> moved;
  };
  const Case cases[] = {
      {"/streams",
       {{"/oakrun.00000000/file.00000000", ""},
        {"/oakrun.00000000/file.00000001", ""}}},
      {"/docs/deep/er", {{"/oakrun.00000000/still", "/docs/deep/er/still"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freed);
    const FixtureName* dir = name_at(c.freed);
    ASSERT_TRUE(dir);
    const auto children = fixture().fv.names_in(c.freed);
    ASSERT_EQ(children.size(), c.moved.size());
    auto img = fresh_copy();
    ASSERT_TRUE(testing::edit_record(*img, static_cast<s64>(dir->record),
                                     [](std::vector<u8>& rec) {
      FileRecord::set_flags(rec.data(),
                            FileRecord::flags(rec.data()) & ~FR_IN_USE);
    }));
    repair(*img);
    const auto names = testing::fls_names(*img, true);
    std::vector<u64> found, want;
    for (const auto& [now, was] : c.moved) {
      ASSERT_EQ(names.count(now), 1u) << now;
      found.push_back(names.at(now));
      if (!was.empty()) {
        EXPECT_EQ(names.at(now), name_at(was)->record) << now;
      }
    }
    for (const FixtureName* n : children) want.push_back(n->record);
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    // What the moved directory held is still under it.
    for (const auto& [now, was] : c.moved) {
      if (was.empty()) continue;
      for (const FixtureName* n : fixture().fv.names_in(was)) {
        const std::string path = now + "/" + n->name;
        ASSERT_EQ(names.count(path), 1u) << path;
        EXPECT_EQ(names.at(path), n->record) << path;
      }
    }
    {
      Mounted m(*img);
      ASSERT_TRUE(m.vol);
      for (u64 r : want) {
        Inode* ni = inode_fetch(m.vol, r);
        ASSERT_TRUE(ni);
        EXPECT_EQ(FileRecord::link_count(ni->record), 1);
        inode_release(ni);
      }
    }
    expect_clean_after_repair(*img);
  }
}

// An insertion that fails (here the write of the index block) leaves the
// file as it was: in use, its name and content intact; a later run indexes
// it.
TEST(OrphanScan, FailedInsertionLeavesTheFile) {
  require_tools();
  const auto in_many = fixture().fv.names_in("/many");
  ASSERT_FALSE(in_many.empty());
  const FixtureName* n = in_many[in_many.size() / 2];
  auto img = fresh_copy();
  unindex(*img, n->path());
  {
    auto fd = FaultDevice::over_file(img->path());
    ASSERT_TRUE(fd);
    Mounted m(fd->dev(), kCheckerMount);
    ASSERT_TRUE(m.vol);
    // The next write (the index block taking the name) fails, once.
    fd->fail(FaultDevice::kPwrite, fd->calls(FaultDevice::kPwrite) + 1);
    CheckRun run{};
    EXPECT_EQ(chk_orphan_scan(m.vol, &run), 0);
    m.unmount();
  }
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    Inode* ni = inode_fetch(m.vol, n->record);
    ASSERT_TRUE(ni) << std::strerror(errno);
    inode_release(ni);
    EXPECT_EQ(names_under(m.vol, n->record, fixture().fv.many_record).size(), 1u);
  }
  expect_content(*img, *fixture().fv.file(n->record));
  repair(*img);
  EXPECT_EQ(testing::fls_names(*img, true).count(n->path()), 1u);
  expect_clean_after_repair(*img);
}

// A file whose record lost its $STANDARD_INFORMATION and whose entry is
// gone is met first by the scan: it gets a new one, stays in use and, in
// the orphan scan, goes back under its directory with its content.
TEST(OrphanScan, RecordWithoutStdInfoIsMendedAndKept) {
  require_tools();
  const FixtureName* n = name_at("/docs/bigger.bin");
  ASSERT_TRUE(n);
  struct Case {
    const char* what;
    int (*scan)(Volume*, CheckRun*);
    bool back_in_docs;
  };
  const Case cases[] = {
      {"orphan scan", chk_orphan_scan, true},
      {"plain scan",
       [](Volume* vol, CheckRun* run) { return chk_plain_record_scan(run, vol); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = fresh_copy();
    unindex(*img, n->path());
    {
      Mounted m(*img, MF_NO_CACHES);
      ASSERT_TRUE(m.vol);
      u8* rec = nullptr;
      ASSERT_EQ(mft_record_fetch(m.vol, n->record, &rec, nullptr), 0);
      const u32 used = FileRecord::bytes_in_use(rec);
      const u32 at = FileRecord::first_attr_offset(rec);
      ASSERT_EQ(AttrHeader::type(rec + at), AT_STANDARD_INFORMATION);
      const u32 len = AttrHeader::length(rec + at);
      std::memmove(rec + at, rec + at + len, used - at - len);
      std::memset(rec + used - len, 0, len);
      le_put_u32(rec, FileRecord::kBytesInUse, used - len);
      EXPECT_EQ(mft_write_one(m.vol, n->record, rec), 0);
      std::free(rec);
    }
    {
      Mounted m(*img, kCheckerMount);
      ASSERT_TRUE(m.vol);
      CheckRun run{};
      EXPECT_EQ(c.scan(m.vol, &run), 0);
      EXPECT_EQ(m.unmount(), 0);
    }
    Mounted m(*img, MF_READ_ONLY);
    ASSERT_TRUE(m.vol);
    Inode* ni = inode_fetch(m.vol, n->record);
    ASSERT_TRUE(ni) << std::strerror(errno);
    EXPECT_TRUE(FileRecord::flags(ni->record) & FR_IN_USE);
    inode_release(ni);
    Inode* docs = dir_open_path(m.vol, nullptr, "/docs");
    ASSERT_TRUE(docs);
    const u64 ref = dir_lookup_text(docs, "bigger.bin");
    inode_release(docs);
    if (c.back_in_docs) {
      EXPECT_EQ(mref_record(ref), n->record);
    } else {
      EXPECT_EQ(ref, ~u64{0});
    }
    m.unmount();
    expect_content(*img, *fixture().fv.file(n->record));
  }
}

// A record that no longer reads (torn) is freed by the scan and by the
// plain scan of -O.
TEST(OrphanScan, TornRecordIsFreed) {
  require_tools();
  const FixtureFile* f = fixture().fv.file_labelled("posix");
  ASSERT_TRUE(f);
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{}}, {{"-O"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "orphan scan" : "plain scan");
    auto img = fresh_copy();
    const s64 at = testing::record_offset(*img, static_cast<s64>(f->record));
    auto rec = img->read(at, 2);
    img->write(at + 510, rec.data(), 2);  // a stride end without the USN
    repair(*img, c.args);
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    u8* raw = nullptr;
    ASSERT_EQ(mft_record_fetch(m.vol, f->record, &raw, nullptr), 0);
    EXPECT_FALSE(FileRecord::flags(raw) & FR_IN_USE);
    std::free(raw);
    u8 byte = 0;
    ASSERT_EQ(attr_read_at(m.vol->mft_bitmap, static_cast<s64>(f->record / 8), 1,
                           &byte),
              1);
    EXPECT_EQ((byte >> (f->record % 8)) & 1, 0);
  }
}

TEST(OrphanScan, FreeRecordRaisesTheSequence) {
  ASSERT_TRUE(fixture().img);
  const FixtureFile* f = fixture().fv.file_labelled("posix");
  ASSERT_TRUE(f);
  auto img = fresh_copy();
  Mounted m(*img, kCheckerMount);
  ASSERT_TRUE(m.vol);
  u8* raw = nullptr;
  ASSERT_EQ(mft_record_fetch(m.vol, f->record, &raw, nullptr), 0);
  const u16 seq = FileRecord::sequence(raw);
  std::free(raw);
  CheckRun run{};
  const s64 free_before = m.vol->free_record_total;
  struct Case {
    u64 record;
    int result;
  };
  const s64 records = m.vol->mft_data->initialized_size >> m.vol->record_shift;
  const Case cases[] = {{f->record, 0}, {static_cast<u64>(records) + 100, -1}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(chk_free_mft_record(&run, m.vol, c.record), c.result) << c.record;
    if (c.result) {
      EXPECT_NE(errno, 0);
    }
  }
  raw = nullptr;
  ASSERT_EQ(mft_record_fetch(m.vol, f->record, &raw, nullptr), 0);
  EXPECT_FALSE(FileRecord::flags(raw) & FR_IN_USE);
  EXPECT_EQ(FileRecord::sequence(raw), static_cast<u16>(seq + 1));
  std::free(raw);
  EXPECT_EQ(m.vol->free_record_total, free_before + 1);
  EXPECT_EQ(run.mft_bitmap_recheck, 0u);
  EXPECT_EQ(chk_free_mft_record(&run, nullptr, f->record), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(OrphanScan, FoundNamesSkipThoseThatExist) {
  ASSERT_TRUE(fixture().img);
  auto img = fresh_copy();
  Mounted m(*img, kCheckerMount);
  ASSERT_TRUE(m.vol);
  Inode* root = inode_fetch(m.vol, 5);
  ASSERT_TRUE(root);
  const std::string taken = "oakrun.00000000";
  std::vector<u16> units(taken.begin(), taken.end());
  Inode* d = dir_create(root, 0, units.data(), static_cast<u8>(units.size()),
                        kTypeDirectory);
  ASSERT_TRUE(d);
  inode_release(d);
  CheckRun run{};
  u16* name = nullptr;
  const int len = chk_pick_found_name(&run, root, kFoundDirMode, &name);
  ASSERT_EQ(len, 15);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name), 15),
            u"oakrun.00000001");
  EXPECT_EQ(run.found_dir_seq, 2u);
  EXPECT_EQ(run.orphan_seq, 0u);
  std::free(name);
  EXPECT_EQ(chk_pick_found_name(&run, nullptr, kFoundDirMode, &name), -1);
  EXPECT_EQ(errno, EINVAL);
  inode_release(root);
}

}  // namespace
}  // namespace oak
