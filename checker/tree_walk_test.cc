// The directory tree check on fixture volumes: each case patches one kind
// of damage with the library (so records and blocks keep correct fixups, or
// tears a block on purpose), runs the check on a checker mount, and then
// holds the volume against what the fixture builder made: every untouched
// name still leads to its record, and a second check changes no byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "attrs/mft_io.h"
#include "checker/alloc_check.h"
#include "checker/checker.h"
#include "checker/delete_inode.h"
#include "checker/record_mend.h"
#include "checker/system_dir.h"
#include "checker/tree_walk.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/ntfs_time.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/reparse.h"
#include "security/reparse_store.h"
#include "security/view_index.h"
#include "testing/fault_device.h"
#include "testing/fixture_volume.h"
#include "testing/ntfs_image.h"
#include "testing/testdata.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FixtureVolume;
using testing::TempFile;

// The checker's mount, as retried: a damaged root index would fail the
// hibernation file's lookup, which is not what these tests look at.
constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES |
                              MF_SKIP_HIBERNATION_TEST;
constexpr u64 kNone = ~u64{0};

// The 255-unit CJK name added beside the fixture's own names.
std::vector<u16> cjk_name() {
  std::vector<u16> n(255);
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<u16>(0x4e00 + i);
  return n;
}

// The geometries the suite runs on: oakform's arguments.
struct Geometry {
  const char* name;
  std::vector<std::string> args;
};
const Geometry kGeometries[] = {
    {"Default", {}},
    {"SmallClusters", {"-c", "512"}},
    {"LargeRecords", {"-l"}},
};

// A fixture image of one geometry, with the CJK name added.
struct Master {
  std::unique_ptr<TempFile> image;
  FixtureVolume fv;
  u64 cjk_record = 0;
};

// Builds the master of a geometry. False with the reason in *why.
bool build_master(const Geometry& g, Master* m, std::string* why) {
  m->image = std::make_unique<TempFile>(16 << 20, "oak-tree-master");
  const testing::ProgramResult r =
      testing::format_image_with(OAKFORM_PATH, *m->image, g.args);
  if (r.status != 0) {
    *why = "oakform: " + r.out;
    return false;
  }
  // The builder holds one inode open under several names: with caches.
  Volume* vol = vol_mount_path(m->image->path().c_str(), 0);
  if (!vol || vol_count_free(vol) != 0) {
    *why = "mount";
    if (vol) vol_unmount(vol, 0);
    return false;
  }
  bool ok = testing::fixture_build(vol, 11, &m->fv, why);
  // A name of the longest length, outside the Latin range, in /docs.
  Inode* docs = ok ? dir_open_path(vol, nullptr, "/docs") : nullptr;
  if (docs) {
    std::vector<u16> name = cjk_name();
    Inode* f = dir_create(docs, 0, name.data(), 255, kTypeRegular);
    if (f) {
      m->cjk_record = f->record_number;
      ok = inode_release(f) == 0;
    } else {
      ok = false;
      *why = "CJK name";
    }
    ok = inode_release(docs) == 0 && ok;
  }
  ok = vol_unmount(vol, 0) == 0 && ok;
  return ok && m->cjk_record != 0;
}

// Each test works on a copy of its geometry's master, made once.
class TreeWalk : public ::testing::TestWithParam<int> {
 public:
  static void TearDownTestSuite() {
    for (Master*& m : masters_) {
      delete m;
      m = nullptr;
    }
  }

  void SetUp() override {
    Master*& m = masters_[GetParam()];
    if (!m) {
      m = new Master;
      std::string why;
      if (!build_master(kGeometries[GetParam()], m, &why)) {
        delete m;
        m = nullptr;
        FAIL() << why;
      }
    }
    chk_options = CheckOptions{};
    std::vector<u8> bytes = m->image->read_all();
    img_ = std::make_unique<TempFile>(0, "oak-tree");
    img_->write(0, bytes.data(), static_cast<s64>(bytes.size()));
  }
  const FixtureVolume* fv() const { return &masters_[GetParam()]->fv; }
  u64 cjk() const { return masters_[GetParam()]->cjk_record; }
  void TearDown() override { chk_options = CheckOptions{}; }

  // Mounts the copy (library mount for patching, checker mount for checks).
  Volume* mount(u32 flags) {
    Volume* vol = vol_mount_path(img_->path().c_str(), flags);
    EXPECT_TRUE(vol) << errno;
    return vol;
  }

  // Runs one tree check on a checker mount; the result and errno.
  std::pair<int, int> check(CheckRun* run_in = nullptr) {
    Volume* vol = mount(kCheckerMount);
    if (!vol) return {-2, errno};
    CheckRun local{};
    CheckRun* run = run_in ? run_in : &local;
    errno = 0;
    const int r = chk_check_dir_tree(vol, run, kNone, 0);
    // errno says something only after a failure.
    const int e = r == 0 ? 0 : errno;
    EXPECT_EQ(run->visited, nullptr);
    EXPECT_EQ(run->depth_lists.slots, nullptr);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
    return {r, e};
  }

  // Every fixture name (but those of the records in `gone`) leads to its
  // record, and the CJK name to its file.
  void expect_names_reachable(const std::set<u64>& gone = {},
                              bool bitmap_settled = true) {
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol);
    int checked = 0;
    for (const testing::FixtureName& n : fv()->names) {
      if (gone.count(n.record)) continue;
      SCOPED_TRACE(n.path());
      Inode* dir = dir_open_path(vol, nullptr, n.dir.empty() ? "/" : n.dir.c_str());
      ASSERT_TRUE(dir) << errno;
      const u64 ref = dir_lookup_text(dir, n.name.c_str());
      EXPECT_NE(ref, kNone) << errno;
      EXPECT_EQ(mref_record(ref), n.record);
      // The entry's sequence number is the record's own.
      Inode* f = inode_fetch(vol, ref);
      EXPECT_TRUE(f) << errno;
      if (f) {
        EXPECT_EQ(inode_release(f), 0);
      }
      EXPECT_EQ(inode_release(dir), 0);
      ++checked;
    }
    EXPECT_GT(checked, 150);
    if (!gone.count(cjk())) {
      Inode* docs = dir_open_path(vol, nullptr, "/docs");
      ASSERT_TRUE(docs);
      std::vector<u16> name = cjk_name();
      EXPECT_EQ(mref_record(dir_lookup_utf16(docs, name.data(), 255)),
                cjk());
      EXPECT_EQ(inode_release(docs), 0);
    }
    // And every stream of every untouched file holds what was written.
    int streams = 0;
    for (const testing::FixtureFile& f : fv()->files) {
      if (gone.count(f.record)) continue;
      Inode* ni = inode_fetch(vol, f.record);
      ASSERT_TRUE(ni) << f.label << ": " << errno;
      for (const testing::FixtureStream& st : f.streams) {
        SCOPED_TRACE(f.label + ":" + st.name);
        u16* name = nullptr;
        int units = 0;
        if (!st.name.empty()) {
          units = uni_from_utf8(st.name.c_str(), &name);
          ASSERT_GT(units, 0);
        }
        AttrHandle* h = attr_acquire(ni, AT_DATA, name ? name : EmptyName,
                                     static_cast<u32>(units));
        std::free(name);
        ASSERT_TRUE(h) << errno;
        std::vector<u8> got(st.content.size());
        EXPECT_EQ(h->data_size, static_cast<s64>(st.content.size()));
        if (!got.empty()) {
          EXPECT_EQ(attr_read_at(h, 0, static_cast<s64>(got.size()),
                                 got.data()),
                    static_cast<s64>(got.size()));
        }
        EXPECT_EQ(testing::fixture_hash(got), st.hash);
        attr_release(h);
        ++streams;
      }
      EXPECT_EQ(inode_release(ni), 0);
    }
    EXPECT_GT(streams, 150);
    if (bitmap_settled) {
      ASSERT_EQ(vol_count_free(vol), 0);
      testing::VolumeFindings findings = testing::volume_check(vol);
      EXPECT_TRUE(findings.clean()) << findings.text();
    }
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }

  // A second check finds nothing to do: not one byte changes.
  void expect_second_check_clean() {
    const std::string before = testing::file_digest(img_->path());
    EXPECT_EQ(check(), std::make_pair(0, 0));
    EXPECT_EQ(testing::file_digest(img_->path()), before);
  }

  u64 record_of(const std::string& path) {
    for (const testing::FixtureName& n : fv()->names)
      if (n.path() == path) return n.record;
    ADD_FAILURE() << "no fixture name " << path;
    return 0;
  }

  // Opens `dir` on a library mount, looks `name` up with a cursor and lets
  // `patch` change the entry; the block or the record is written back with
  // its protection.
  void patch_entry(const std::string& dir, const std::string& name,
                   const std::function<void(u8* entry)>& patch) {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    Inode* d = dir_open_path(vol, nullptr, dir.c_str());
    ASSERT_TRUE(d) << errno;
    std::vector<u8> key(FileNameValue::bytes_for(static_cast<u32>(name.size())));
    key[FileNameValue::kNameLength] = static_cast<u8>(name.size());
    for (size_t i = 0; i < name.size(); ++i)
      le_put_u16(key.data(), FileNameValue::kName + 2 * i,
                 static_cast<u8>(name[i]));
    IndexCursor* c = index_cursor_new(d, I30Name, kI30NameUnits);
    ASSERT_TRUE(c);
    ASSERT_EQ(index_seek_key(key.data(), static_cast<int>(key.size()), c), 0)
        << errno;
    patch(c->entry);
    index_cursor_mark_dirty(c);
    EXPECT_EQ(index_cursor_free(c), 0);
    inode_set_dirty(d);
    EXPECT_EQ(inode_release(d), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }

  // Byte offset on the image of the index block at `vcn` of `dir`.
  s64 index_block_offset(const std::string& dir, s64 vcn) {
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    if (!vol) return -1;
    Inode* d = dir_open_path(vol, nullptr, dir.c_str());
    EXPECT_TRUE(d);
    AttrHandle* h = attr_acquire(d, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits);
    EXPECT_TRUE(h) << errno;
    s64 off = -1;
    if (h) {
      const u8 shift = vol->index_block_bytes < vol->cluster_bytes
                           ? 9
                           : vol->cluster_shift;
      const s64 byte = vcn << shift;
      const s64 lcn = attr_cluster_of(h, byte >> vol->cluster_shift);
      if (lcn >= 0)
        off = (lcn << vol->cluster_shift) + (byte & (vol->cluster_bytes - 1));
      attr_release(h);
    }
    inode_release(d);
    vol_unmount(vol, 0);
    return off;
  }

  static Master* masters_[3];
  std::unique_ptr<TempFile> img_;
};

Master* TreeWalk::masters_[3] = {};

INSTANTIATE_TEST_SUITE_P(Geometries, TreeWalk, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kGeometries[info.param].name);
                         });

// What the fixture builder writes is no damage: a lone Win32 name, a POSIX
// name, DOS pairs, hard links, the 255-unit CJK name. The check changes
// nothing.
TEST_P(TreeWalk, CleanVolumeIsLeftAlone) {
  const std::string before = testing::file_digest(img_->path());
  EXPECT_EQ(check(), std::make_pair(0, 0));
  EXPECT_EQ(testing::file_digest(img_->path()), before);
  expect_names_reachable();
}

// Each row damages one directory's index; the check rebuilds (or, for
// sizes, refreshes) it, every name is reachable again, and a second check
// is clean.
TEST_P(TreeWalk, DamagedIndexesAreRepaired) {
  struct Case {
    const char* what;
    std::function<void(TreeWalk*)> damage;
  };
  const Case cases[] = {
      {"an entry with a stale sequence number",
       [](TreeWalk* t) {
         t->patch_entry("/docs", "small.txt", [](u8* e) {
           const u64 ref = IndexKeyEntry::file_ref(e);
           IndexKeyEntry::set_file_ref(
               e, mref_make(mref_record(ref), mref_sequence(ref) + 1));
         });
       }},
      {"an entry whose sizes disagree with the file",
       [](TreeWalk* t) {
         t->patch_entry("/docs", "several.bin", [](u8* e) {
           u8* key = IndexKeyEntry::key(e);
           le_put_s64(key, FileNameValue::kDataSize, 3);
           le_put_s64(key, FileNameValue::kAllocatedSize, 4096 * 1024);
         });
       }},
      {"an entry naming a free record",
       [](TreeWalk* t) {
         t->patch_entry("/docs/deep", "readme.txt", [](u8* e) {
           IndexKeyEntry::set_file_ref(e, mref_make(200, 1));
         });
       }},
      {"an entry naming a record past the MFT",
       [](TreeWalk* t) {
         t->patch_entry("/links", "original", [](u8* e) {
           IndexKeyEntry::set_file_ref(e, mref_make(1u << 30, 1));
         });
       }},
      {"an entry whose name is not the file's",
       [](TreeWalk* t) {
         t->patch_entry("/dev", "pipe", [](u8* e) {
           u8* key = IndexKeyEntry::key(e);
           le_put_u16(key, FileNameValue::kName, 'P');
         });
       }},
      {"a torn index block in /many",
       [](TreeWalk* t) {
         const s64 off = t->index_block_offset("/many", 0);
         ASSERT_GT(off, 0);
         // The last two bytes of the first sector hold the sequence
         // number the array checks: a different value tears the block.
         std::vector<u8> b = t->img_->read(off + 510, 2);
         b[0] ^= 0x5a;
         t->img_->write(off + 510, b.data(), 2);
       }},
      {"a root index whose length disagrees with its entries, its block torn",
       [](TreeWalk* t) {
         Volume* vol = t->mount(MF_NO_CACHES);
         ASSERT_TRUE(vol);
         Inode* root = inode_fetch(vol, 5);
         ASSERT_TRUE(root);
         u8* value = index_root_peek(root, I30Name, kI30NameUnits);
         ASSERT_TRUE(value);
         u8* node = IndexRootValue::node(value);
         IndexNodeHeader::set_index_length(
             node, IndexNodeHeader::index_length(node) - 8);
         const bool has_blocks =
             IndexNodeHeader::flags(node) & kIndexNodeHasChildren;
         inode_set_dirty(root);
         ASSERT_EQ(inode_release(root), 0);
         ASSERT_EQ(vol_unmount(vol, 0), 0);
         // And its first index block torn, when it has blocks.
         if (!has_blocks) return;
         const s64 off = t->index_block_offset("/", 0);
         ASSERT_GT(off, 0);
         std::vector<u8> b = t->img_->read(off + 1022, 2);
         b[1] ^= 0xa5;
         t->img_->write(off + 1022, b.data(), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::string clean = testing::file_digest(img_->path());
    c.damage(this);
    if (HasFatalFailure()) return;
    ASSERT_NE(testing::file_digest(img_->path()), clean);
    EXPECT_EQ(check(), std::make_pair(0, 0));
    expect_names_reachable();
    expect_second_check_clean();
  }
}

// A directory listed under a second name inside its own subtree makes a
// cycle; the walk visits each directory once, ends, and takes the second
// name out of the record and of the index that holds it.
TEST_P(TreeWalk, CycleBetweenDirectoriesEnds) {
  {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    Inode* deep = dir_open_path(vol, nullptr, "/docs/deep");
    Inode* still = dir_open_path(vol, nullptr, "/docs/deep/er/still");
    ASSERT_TRUE(deep && still);
    // A second $FILE_NAME of /docs/deep, in "still", indexed there.
    const char16_t loop[] = u"loop";
    std::vector<u8> v(FileNameValue::bytes_for(4));
    le_put_u64(v.data(), FileNameValue::kParentRef,
               mref_make(still->record_number,
                         FileRecord::sequence(still->record)));
    le_put_u32(v.data(), FileNameValue::kFileAttributes, FA_HAS_NAME_INDEX);
    v[FileNameValue::kNameLength] = 4;
    v[FileNameValue::kNameSpace] = NS_POSIX;
    for (int i = 0; i < 4; ++i)
      le_put_u16(v.data(), FileNameValue::kName + 2 * i, loop[i]);
    ASSERT_EQ(attr_create(deep, AT_FILE_NAME, EmptyName, 0, v.data(),
                          static_cast<s64>(v.size())),
              0)
        << errno;
    ASSERT_EQ(index_insert_filename(
                  still, v.data(), v.size(),
                  mref_make(deep->record_number,
                            FileRecord::sequence(deep->record))),
              0)
        << errno;
    EXPECT_EQ(inode_release(still), 0);
    EXPECT_EQ(inode_release(deep), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  EXPECT_EQ(check(), std::make_pair(0, 0));
  {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    Inode* deep = dir_open_path(vol, nullptr, "/docs/deep");
    Inode* still = dir_open_path(vol, nullptr, "/docs/deep/er/still");
    ASSERT_TRUE(deep && still);
    const u16 loop[] = {'l', 'o', 'o', 'p'};
    EXPECT_EQ(dir_lookup_utf16(still, loop, 4), ~u64{0});
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(FileRecord::link_count(deep->record), 1);
    AttrSearch* s = attr_search_new(deep, nullptr);
    ASSERT_TRUE(s);
    int names = 0;
    while (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                     s) == 0)
      ++names;
    attr_search_free(s);
    EXPECT_EQ(names, 1);
    EXPECT_EQ(inode_release(still), 0);
    EXPECT_EQ(inode_release(deep), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  expect_names_reachable();
  expect_second_check_clean();
}

// A flagged inode is taken out of every directory the walk finds it in,
// whose indexes are rebuilt without it; one link goes per name removed and
// the record only with the last link.
TEST_P(TreeWalk, FlaggedInodeIsDeleted) {
  struct Case {
    const char* path;
    const char* start;  // directory the walk starts at, or null
    bool record_freed;
  };
  const Case cases[] = {{"/docs/tiny.txt", nullptr, true},
                        {"/links/original", nullptr, true},
                        {"/links/original", "/links", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " from "
                                      << (c.start ? c.start : "/"));
    SetUp();
    const u64 victim = record_of(c.path);
    const std::vector<const testing::FixtureName*> names = fv()->names_of(victim);
    u16 links_before = 0;
    u64 start = 0;
    {
      Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
      ASSERT_TRUE(vol);
      Inode* ni = inode_fetch(vol, victim);
      ASSERT_TRUE(ni);
      links_before = FileRecord::link_count(ni->record);
      inode_release(ni);
      if (c.start) {
        Inode* d = dir_open_path(vol, nullptr, c.start);
        ASSERT_TRUE(d);
        start = d->record_number;
        inode_release(d);
      }
      vol_unmount(vol, 0);
    }
    CheckRun run{};
    run.target_ref = victim;
    {
      Volume* vol = mount(kCheckerMount);
      ASSERT_TRUE(vol);
      EXPECT_EQ(chk_check_dir_tree(vol, &run, kNone, start), 0) << errno;
      EXPECT_EQ(vol_unmount(vol, 0), 0);
    }
    EXPECT_EQ(run.found, 1);
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol);
    int removed = 0;
    for (const testing::FixtureName* n : names) {
      SCOPED_TRACE(n->path());
      const bool walked = !c.start || n->dir == c.start;
      Inode* d = dir_open_path(vol, nullptr, n->dir.empty() ? "/" : n->dir.c_str());
      ASSERT_TRUE(d);
      const u64 ref = dir_lookup_text(d, n->name.c_str());
      if (walked) {
        EXPECT_EQ(ref, kNone);
        EXPECT_EQ(errno, ENOENT);
        ++removed;
      } else {
        EXPECT_EQ(mref_record(ref), victim);
      }
      inode_release(d);
    }
    errno = 0;
    Inode* ni = inode_fetch(vol, victim);
    if (c.record_freed) {
      EXPECT_FALSE(ni);
      EXPECT_EQ(errno, ENOENT);
    } else {
      ASSERT_TRUE(ni) << errno;
      EXPECT_EQ(FileRecord::link_count(ni->record), links_before - removed);
      // The names the record keeps are the links it counts.
      AttrSearch* search = attr_search_new(ni, nullptr);
      ASSERT_TRUE(search);
      int names_left = 0;
      while (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr,
                       0, search) == 0)
        ++names_left;
      attr_search_free(search);
      EXPECT_EQ(names_left, links_before - removed);
      inode_release(ni);
    }
    vol_unmount(vol, 0);
    expect_names_reachable({victim});
    expect_second_check_clean();
  }
}

// A file deleted with a reparse point whose value no longer reads takes its
// $Reparse entry with it: the store cannot find the entry by the value's tag.
TEST_P(TreeWalk, DeletedReparsePointWithAnUnreadableValueLeavesNoEntry) {
  const u64 victim = record_of("/docs/tiny.txt");
  auto entries_naming = [&](Volume* vol) {
    IndexCursor* c = view_index_open(vol, "$Reparse", ReparseIndexName,
                                     kReparseIndexNameUnits);
    EXPECT_TRUE(c) << errno;
    int n = 0;
    if (!c) return -1;
    for (u8* e = index_walk_first(c); e; e = index_step_next(e, c))
      if (IndexKeyEntry::key_length(e) == ReparseIndexEntry::kKeySize &&
          mref_record(le_u64(IndexKeyEntry::key(e), 4)) == victim)
        ++n;
    view_index_close(c, false);
    return n;
  };
  {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    Inode* ni = inode_fetch(vol, victim);
    ASSERT_TRUE(ni);
    // An opaque (non-Microsoft) tag with its GUID and four bytes of data.
    std::vector<u8> value(8 + 16 + 4, 0);
    le_put_u32(value.data(), 0, 0x00000123);
    le_put_u16(value.data(), 4, static_cast<u16>(value.size() - 8));
    value[8] = 0x5a;
    ASSERT_EQ(reparse_value_set(ni, value.data(), value.size(), 0), 0) << errno;
    ASSERT_EQ(inode_release(ni), 0);
    EXPECT_EQ(entries_naming(vol), 1);
    // The value is cut to two bytes: the tag no longer reads.
    ni = inode_fetch(vol, victim);
    ASSERT_TRUE(ni);
    AttrSearch* s = attr_search_new(ni, nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(attr_seek(AT_REPARSE_POINT, nullptr, 0, CASE_SENSITIVE, 0,
                        nullptr, 0, s), 0);
    le_put_u32(s->attr, AttrHeader::kValueLength, 2);
    attr_search_free(s);
    ASSERT_EQ(mft_write_one(vol, victim, ni->record), 0);
    ASSERT_EQ(inode_release(ni), 0);
    ASSERT_EQ(vol_unmount(vol, 0), 0);
  }
  CheckRun run{};
  run.target_ref = victim;
  {
    Volume* vol = mount(kCheckerMount);
    ASSERT_TRUE(vol);
    EXPECT_EQ(chk_check_dir_tree(vol, &run, kNone, 0), 0) << errno;
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  EXPECT_EQ(run.found, 1);
  Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
  ASSERT_TRUE(vol);
  errno = 0;
  EXPECT_FALSE(inode_fetch(vol, victim));
  EXPECT_EQ(entries_naming(vol), 0);
  vol_unmount(vol, 0);
}

// A root record whose attributes do not walk to its bytes in use is
// rebuilt from nothing before the walk, its index from the MFT.
TEST_P(TreeWalk, UnusableRootIsRecreated) {
  {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    std::vector<u8> rec(vol->record_bytes);
    ASSERT_EQ(mft_read_one(vol, 5, rec.data()), 0);
    FileRecord::set_bytes_in_use(rec.data(),
                                 FileRecord::bytes_in_use(rec.data()) + 8);
    ASSERT_EQ(chk_record_attrs_sane(vol->record_bytes, rec.data()), 1);
    ASSERT_EQ(mft_write_one(vol, 5, rec.data()), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  EXPECT_EQ(check(), std::make_pair(0, 0));
  {
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol);
    Inode* root = inode_fetch(vol, mref_make(5, 5));
    ASSERT_TRUE(root) << errno;
    EXPECT_EQ(chk_record_attrs_sane(vol->record_bytes, root->record), 0);
    EXPECT_TRUE(FileRecord::flags(root->record) & FR_DIRECTORY);
    EXPECT_EQ(inode_release(root), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  // The old root's index blocks are left for the allocation check to give
  // back: a record that failed its test has no runs to trust.
  expect_names_reachable({}, false);
  expect_second_check_clean();
}

// Another phase hands over the inode it walks: it leaves its directory and,
// with its only link, its record; the run's target fields are cleared.
TEST_P(TreeWalk, FlaggedInodeOfAnotherPhaseIsResolved) {
  for (const char* path : {"/docs/small.txt", "/links/original"}) {
    SCOPED_TRACE(path);
    SetUp();
    const u64 victim = record_of(path);
    {
      Volume* vol = mount(kCheckerMount);
      ASSERT_TRUE(vol);
      CheckRun run{};
      run.inode = inode_fetch(vol, victim);
      ASSERT_TRUE(run.inode);
      run.search = attr_search_new(run.inode, nullptr);
      ASSERT_TRUE(run.search);
      chk_resolve_flagged_inode(&run, 1);
      EXPECT_EQ(run.search, nullptr);
      EXPECT_EQ(run.target_ref, 0u);
      EXPECT_EQ(run.target_parent, 0u);
      EXPECT_EQ(run.found, 0);
      EXPECT_EQ(inode_release(run.inode), 0);
      EXPECT_EQ(vol_unmount(vol, 0), 0);
    }
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol);
    // Every name of the inode is gone with it.
    for (const testing::FixtureName* n : fv()->names_of(victim)) {
      SCOPED_TRACE(n->path());
      Inode* d = dir_open_path(vol, nullptr, n->dir.empty() ? "/" : n->dir.c_str());
      ASSERT_TRUE(d);
      EXPECT_EQ(dir_lookup_text(d, n->name.c_str()), kNone);
      EXPECT_EQ(errno, ENOENT);
      EXPECT_EQ(inode_release(d), 0);
    }
    errno = 0;
    EXPECT_FALSE(inode_fetch(vol, victim));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
    expect_names_reachable({victim});
    expect_second_check_clean();
  }
}

// One entry of /docs checked against its record, patched row by row; a
// free block's stale copy is accepted where a live entry is damage.
TEST_P(TreeWalk, IndexEntryCheck) {
  Volume* vol = mount(kCheckerMount);
  ASSERT_TRUE(vol);
  Inode* docs = dir_open_path(vol, nullptr, "/docs");
  Inode* deep = dir_open_path(vol, nullptr, "/docs/deep");
  ASSERT_TRUE(docs && deep);
  std::vector<u8> entry;
  {
    const std::string name = "several.bin";
    std::vector<u8> key(FileNameValue::bytes_for(static_cast<u32>(name.size())));
    key[FileNameValue::kNameLength] = static_cast<u8>(name.size());
    for (size_t i = 0; i < name.size(); ++i)
      le_put_u16(key.data(), FileNameValue::kName + 2 * i,
                 static_cast<u8>(name[i]));
    IndexCursor* c = index_cursor_new(docs, I30Name, kI30NameUnits);
    ASSERT_TRUE(c);
    ASSERT_EQ(index_seek_key(key.data(), static_cast<int>(key.size()), c), 0);
    entry.assign(c->entry, c->entry + IndexKeyEntry::length(c->entry));
    ASSERT_EQ(index_cursor_free(c), 0);
  }
  // A record inside the MFT that is not in use.
  u64 free_record = 0;
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  for (u64 r = 24; r < records && !free_record; ++r) {
    Inode* ni = inode_fetch(vol, r);
    if (!ni && errno == ENOENT) free_record = r;
    if (ni) inode_release(ni);
  }
  ASSERT_NE(free_record, 0u);
  auto set_ref = [](u64 record, int seq_delta) {
    return [record, seq_delta](u8* e) {
      const u64 ref = IndexKeyEntry::file_ref(e);
      IndexKeyEntry::set_file_ref(
          e, mref_make(record ? record : mref_record(ref),
                       static_cast<u16>(mref_sequence(ref) + seq_delta)));
    };
  };
  struct Case {
    const char* what;
    std::function<void(u8*)> patch;
    bool in_deep;  // checked as an entry of /docs/deep
    int unused;
    int result;
  };
  const Case cases[] = {
      {"the entry as it is", [](u8*) {}, false, 0, 0},
      {"the entry from a free block", [](u8*) {}, false, 1, 0},
      {"another sequence number", set_ref(0, 1), false, 0, -1},
      {"another sequence number, free block", set_ref(0, 1), false, 1, 0},
      {"a free record", set_ref(free_record, 0), false, 0, -1},
      {"a free record, free block", set_ref(free_record, 0), false, 1, 0},
      {"a record past the MFT", set_ref(1u << 30, 0), false, 1, -1},
      {"under another directory", [](u8*) {}, true, 0, -1},
      {"another name",
       [](u8* e) { le_put_u16(IndexKeyEntry::key(e), FileNameValue::kName, 'X'); },
       false, 1, -1},
      {"another name space",
       [](u8* e) { IndexKeyEntry::key(e)[FileNameValue::kNameSpace] ^= 1; },
       false, 0, -1},
      {"stale sizes, free block",
       [](u8* e) { le_put_s64(IndexKeyEntry::key(e), FileNameValue::kDataSize, 1); },
       false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> e = entry;
    c.patch(e.data());
    EXPECT_EQ(chk_check_index_entry(c.in_deep ? deep : docs, vol, e.data(),
                                    c.unused),
              c.result);
    EXPECT_FALSE(vol->state_bits & VS_PROBE_UNUSED);
  }
  EXPECT_EQ(inode_release(deep), 0);
  EXPECT_EQ(inode_release(docs), 0);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
  // A stale size in a free block's copy refreshes nothing.
  expect_second_check_clean();
}

// Past the time limit the walk stops, and a directory it found broken keeps
// its index for the next check instead of losing it unrebuilt.
TEST_P(TreeWalk, TimeLimitLeavesBrokenDirectoriesAsTheyWere) {
  patch_entry("/docs", "small.txt", [](u8* e) {
    const u64 ref = IndexKeyEntry::file_ref(e);
    IndexKeyEntry::set_file_ref(
        e, mref_make(mref_record(ref), mref_sequence(ref) + 1));
  });
  const std::string damaged = testing::file_digest(img_->path());
  chk_options.timeout_seconds = 1;
  CheckRun run{};
  run.timed_out = 1;
  EXPECT_EQ(check(&run), std::make_pair(0, 0));
  EXPECT_EQ(testing::file_digest(img_->path()), damaged);
  chk_options.timeout_seconds = 0;
  EXPECT_EQ(check(), std::make_pair(0, 0));
  EXPECT_NE(testing::file_digest(img_->path()), damaged);
  expect_names_reachable();
}

// A file without unnamed $DATA is indexed by the rebuild with its names'
// sizes; it is no damage to its directory.
TEST_P(TreeWalk, FileWithoutUnnamedDataIsNoDamage) {
  {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    Inode* ni = inode_fetch(vol, record_of("/docs/tiny.txt"));
    ASSERT_TRUE(ni);
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(h);
    ASSERT_EQ(attr_delete(h), 0);
    attr_release(h);
    EXPECT_EQ(inode_release(ni), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  expect_second_check_clean();
}

// A block of /many that the device cannot read makes the listing fail
// with EIO: the directory is rebuilt from the MFT, every file listed again.
TEST_P(TreeWalk, UnreadableIndexBlockIsRebuilt) {
  const s64 off = index_block_offset("/many", 0);
  ASSERT_GT(off, 0);
  const std::string before = testing::file_digest(img_->path());
  {
    std::unique_ptr<testing::FaultDevice> fd =
        testing::FaultDevice::over_file(img_->path());
    ASSERT_TRUE(fd);
    Volume* vol = vol_attach_device(fd->dev(), kCheckerMount);
    ASSERT_TRUE(vol) << errno;
    fd->fail_at(testing::FaultDevice::kPread, off + 100);
    CheckRun run{};
    EXPECT_EQ(chk_check_dir_tree(vol, &run, kNone, 0), 0) << errno;
    fd->clear_faults();
    EXPECT_EQ(vol_teardown(vol), 0);
  }
  // The directory was rebuilt: its index is new.
  EXPECT_NE(testing::file_digest(img_->path()), before);
  expect_names_reachable();
  expect_second_check_clean();
}

// Writes that fail from the n-th on, in a rebuild and in the deletion of a
// flagged inode: the walk ends, and every inode it fetched is released
// whatever failed (the sanitizer build sees a leak otherwise). One
// geometry: the paths are the same on the others.
TEST_P(TreeWalk, FailedWritesLeaveNoInodeOpen) {
  if (GetParam() != 0) return;
  struct Case {
    const char* what;
    const char* target;  // a flagged inode, or none
    bool stale_entry;    // an entry of /docs to rebuild its index for
  };
  const Case cases[] = {{"a rebuild", nullptr, true},
                        {"a flagged inode of several links", "/links/original",
                         false},
                        {"a flagged inode of one link", "/docs/tiny.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.stale_entry)
      patch_entry("/docs", "small.txt", [](u8* e) {
        const u64 ref = IndexKeyEntry::file_ref(e);
        IndexKeyEntry::set_file_ref(
            e, mref_make(mref_record(ref), mref_sequence(ref) + 1));
      });
    const u64 target = c.target ? record_of(c.target) : 0;
    const std::vector<u8> bytes = img_->read_all();
    // The writes of a run that succeeds.
    int writes = 0;
    for (int n = 0; n == 0 || n <= writes; ++n) {
      testing::FaultDevice fd(static_cast<s64>(bytes.size()));
      std::memcpy(fd.memory().data(), bytes.data(), bytes.size());
      Volume* vol = vol_attach_device(fd.dev(), kCheckerMount);
      ASSERT_TRUE(vol) << errno;
      const int before = fd.calls(testing::FaultDevice::kPwrite);
      if (n > 0) fd.fail_from(testing::FaultDevice::kPwrite, before + n);
      CheckRun run{};
      run.target_ref = target;
      const int r = chk_check_dir_tree(vol, &run, kNone, 0);
      if (n == 0) {
        EXPECT_EQ(r, 0) << errno;
        writes = fd.calls(testing::FaultDevice::kPwrite) - before;
        ASSERT_GT(writes, 0);
      }
      EXPECT_EQ(run.visited, nullptr);
      EXPECT_EQ(run.depth_lists.slots, nullptr);
      fd.clear_faults();
      vol_teardown(vol);
    }
  }
}

// A start reference names a directory whose index the caller knows to be
// damaged: it is rebuilt without being read, and nothing else is walked.
TEST_P(TreeWalk, StartReferenceIsRebuiltUnread) {
  const std::string before = testing::file_digest(img_->path());
  {
    Volume* vol = mount(kCheckerMount);
    ASSERT_TRUE(vol);
    Inode* docs = dir_open_path(vol, nullptr, "/docs");
    ASSERT_TRUE(docs);
    const u64 ref =
        mref_make(docs->record_number, FileRecord::sequence(docs->record));
    EXPECT_EQ(inode_release(docs), 0);
    CheckRun run{};
    EXPECT_EQ(chk_check_dir_tree(vol, &run, ref, 0), 0) << errno;
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  EXPECT_NE(testing::file_digest(img_->path()), before);
  expect_names_reachable();
  expect_second_check_clean();
}

// Garbage inside the entries of /many's index blocks, under valid
// protection: every check ends, with 0 or -1, and leaves a volume that
// mounts and that a further check settles.
TEST_P(TreeWalk, GarbageInIndexBlocksNeverCrashes) {
  std::vector<s64> blocks;
  for (s64 vcn = 0; vcn < 64; ++vcn) {
    const s64 off = index_block_offset("/many", vcn);
    if (off > 0) blocks.push_back(off);
  }
  ASSERT_FALSE(blocks.empty());
  u64 rng = 0x9e3779b97f4a7c15ull;
  auto next = [&rng]() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    SetUp();
    const s64 block = blocks[next() % blocks.size()];
    const int bytes = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < bytes; ++i) {
      // Inside the block's node, never on a sector's protected last two
      // bytes, so the block still reads.
      s64 at = 0x40 + static_cast<s64>(next() % (4096 - 0x40));
      if (at % 512 >= 510) at -= 2;
      u8 v = static_cast<u8>(next());
      img_->write(block + at, &v, 1);
    }
    const std::pair<int, int> r = check();
    EXPECT_TRUE(r.first == 0 || r.first == -1) << r.first;
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
    if (r.first == 0) expect_second_check_clean();
  }
}

// $Extend rebuilt from nothing: a directory again, named in the root, its
// index holding the system files that name it as their parent.
TEST_P(TreeWalk, ExtendIsRebuiltAsASystemDirectory) {
  {
    Volume* vol = mount(kCheckerMount);
    ASSERT_TRUE(vol);
    CheckRun run{};
    EXPECT_EQ(chk_rebuild_system_dir(vol, &run, mref_make(11, 11),
                                     mref_make(5, 5), "$Extend"),
              0)
        << errno;
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
  ASSERT_TRUE(vol);
  Inode* ext = dir_open_path(vol, nullptr, "/$Extend");
  ASSERT_TRUE(ext) << errno;
  EXPECT_EQ(ext->record_number, 11u);
  EXPECT_TRUE(FileRecord::flags(ext->record) & FR_DIRECTORY);
  for (const char* name : {"$ObjId", "$Reparse"}) {
    SCOPED_TRACE(name);
    const u64 ref = dir_lookup_text(ext, name);
    ASSERT_NE(ref, kNone) << errno;
    Inode* ni = inode_fetch(vol, ref);
    EXPECT_TRUE(ni) << errno;
    if (ni) {
      EXPECT_EQ(inode_release(ni), 0);
    }
  }
  EXPECT_EQ(inode_release(ext), 0);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
  expect_second_check_clean();
}

TEST_P(TreeWalk, StartThatIsNoDirectoryIsRefused) {
  struct Case {
    const char* what;
    u64 start_inode;
    const char* start_path;
    int result;
    int error;
  };
  const u64 file = record_of("/docs/small.txt");
  const Case cases[] = {
      {"a file as start record", file, nullptr, -1, ENOTDIR},
      {"a file as start path", 0, "/docs/small.txt", -1, ENOTDIR},
      {"a missing start path", 0, "/docs/none", -1, EIO},
      {"a directory as start record", record_of("/docs/deep"), nullptr, 0, 0},
  };
  const std::string before = testing::file_digest(img_->path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chk_options.start_path = c.start_path;
    Volume* vol = mount(kCheckerMount);
    ASSERT_TRUE(vol);
    CheckRun run{};
    errno = 0;
    EXPECT_EQ(chk_check_dir_tree(vol, &run, kNone, c.start_inode), c.result);
    if (c.result) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(vol_unmount(vol, 0), 0);
    chk_options.start_path = nullptr;
  }
  EXPECT_EQ(testing::file_digest(img_->path()), before);
}

// Takes the attribute of `type` out of a raw record (protection removed),
// closing the gap. False when it has none.
bool cut_attr(u8* rec, u32 type) {
  const u32 used = FileRecord::bytes_in_use(rec);
  for (u32 off = FileRecord::first_attr_offset(rec); off + 8 <= used;) {
    const u32 t = le_u32(rec, off);
    if (t == FileRecord::kEndMarker) return false;
    const u32 len = le_u32(rec, off + 4);
    if (len == 0 || len > used - off) return false;
    if (t == type) {
      std::memmove(rec + off, rec + off + len, used - off - len);
      std::memset(rec + used - len, 0, len);
      le_put_u32(rec, FileRecord::kBytesInUse, used - len);
      return true;
    }
    off += len;
  }
  return false;
}

// A file or directory that lost only its $STANDARD_INFORMATION opens with
// ENOENT. The walk's entry check meets it first and gives it a new one, so
// its directory keeps its index and the file its place.
TEST_P(TreeWalk, RecordWithoutStdInfoIsMendedWhereTheWalkMeetsIt) {
  const u64 file = record_of("/docs/several.bin");
  const u64 dir = record_of("/docs/deep/er");
  {
    Volume* vol = mount(MF_NO_CACHES);
    ASSERT_TRUE(vol);
    for (const u64 r : {file, dir}) {
      u8* rec = nullptr;
      ASSERT_EQ(mft_record_fetch(vol, r, &rec, nullptr), 0);
      ASSERT_TRUE(cut_attr(rec, AT_STANDARD_INFORMATION));
      EXPECT_EQ(mft_write_one(vol, r, rec), 0);
      std::free(rec);
      errno = 0;
      EXPECT_EQ(inode_fetch(vol, r), nullptr);
      EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  EXPECT_EQ(check(), std::make_pair(0, 0));
  {
    Volume* vol = mount(MF_READ_ONLY | MF_NO_CACHES);
    ASSERT_TRUE(vol);
    const s64 now = util_time_now();
    for (const u64 r : {file, dir}) {
      SCOPED_TRACE(r);
      Inode* ni = inode_fetch(vol, r);
      ASSERT_TRUE(ni) << errno;
      EXPECT_EQ(!!(ni->state_bits & IS_LONG_STDINFO), vol->version_major >= 3);
      EXPECT_EQ(ni->security_id, 0u);
      // Recent times, the attributes its name carries.
      EXPECT_LE(ni->time_created, now);
      EXPECT_GT(ni->time_created, now - s64{600} * 10000000);
      EXPECT_EQ(ni->time_data_changed, ni->time_created);
      AttrSearch* search = attr_search_new(ni, nullptr);
      ASSERT_TRUE(search);
      ASSERT_EQ(attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0,
                          nullptr, 0, search),
                0);
      EXPECT_EQ(ni->file_attributes,
                FileNameValue::file_attributes(AttrHeader::value(search->attr)) &
                    ~u32{FA_HAS_NAME_INDEX});
      attr_search_free(search);
      EXPECT_EQ(inode_release(ni), 0);
    }
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
  expect_names_reachable();
  expect_second_check_clean();
}

// Only an in-use base record from 16 up that passes the attribute test and
// lacks nothing but its $STANDARD_INFORMATION is mended; every other record
// is left as it is, byte for byte.
TEST_P(TreeWalk, StdInfoIsRestoredOnlyWhereThatIsAllThatIsLost) {
  Volume* vol = mount(MF_NO_CACHES);
  ASSERT_TRUE(vol);
  // An extension record (of a file fragmented enough for a list), and a
  // free record.
  u64 extension = 0, free_record = 0, alist_base = 0;
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  for (u64 r = 24; r < records; ++r) {
    u8* rec = nullptr;
    if (mft_record_fetch(vol, r, &rec, nullptr) != 0) continue;
    const bool in_use = FileRecord::flags(rec) & FR_IN_USE;
    if (in_use && FileRecord::base_reference(rec) && !extension) {
      extension = r;
      alist_base = mref_record(FileRecord::base_reference(rec));
    }
    if (!in_use && !free_record) free_record = r;
    std::free(rec);
  }
  ASSERT_NE(extension, 0u);
  ASSERT_NE(free_record, 0u);

  auto edit = [&](u64 r, const std::function<bool(u8*)>& patch) {
    u8* rec = nullptr;
    if (mft_record_fetch(vol, r, &rec, nullptr) != 0) return false;
    const bool ok = patch(rec) && mft_write_one(vol, r, rec) == 0;
    std::free(rec);
    return ok;
  };
  auto no_std_info = [](u8* rec) {
    return cut_attr(rec, AT_STANDARD_INFORMATION);
  };
  struct Case {
    const char* what;
    u64 record;
    std::function<bool(u8*)> patch;  // null: as it is
    int result;
  };
  const Case cases[] = {
      {"a file without it", record_of("/docs/tiny.txt"), no_std_info, 1},
      {"a file that has it", record_of("/docs/small.txt"), nullptr, 0},
      {"a file without it or a name", record_of("/docs/empty.txt"),
       [](u8* rec) {
         return cut_attr(rec, AT_STANDARD_INFORMATION) &&
                cut_attr(rec, AT_FILE_NAME);
       },
       0},
      {"a file without it whose bytes in use are wrong",
       record_of("/docs/resident.bin"),
       [](u8* rec) {
         if (!cut_attr(rec, AT_STANDARD_INFORMATION)) return false;
         le_put_u32(rec, FileRecord::kBytesInUse,
                    FileRecord::bytes_in_use(rec) + 8);
         return true;
       },
       0},
      {"a file with a list but without it", alist_base, no_std_info, 0},
      {"an extension record", extension, nullptr, 0},
      {"a free record", free_record, nullptr, 0},
      {"the root, a system record", 5, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.patch) {
      ASSERT_TRUE(edit(c.record, c.patch));
    }
    std::vector<u8> before(vol->record_bytes);
    ASSERT_EQ(mft_read_one(vol, c.record, before.data()), 0);
    errno = 0;
    EXPECT_EQ(chk_restore_std_info(vol, c.record), c.result);
    EXPECT_EQ(errno, 0);
    std::vector<u8> after(vol->record_bytes);
    ASSERT_EQ(mft_read_one(vol, c.record, after.data()), 0);
    EXPECT_EQ(after == before, c.result == 0);
    if (c.result == 1) {
      // Written with its protection: it reads and opens again.
      Inode* ni = inode_fetch(vol, c.record);
      EXPECT_TRUE(ni) << errno;
      if (ni) {
        EXPECT_EQ(inode_release(ni), 0);
      }
    }
  }
  // A record that does not read is the read's failure.
  errno = 0;
  EXPECT_EQ(chk_restore_std_info(vol, records + 100), -1);
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(chk_restore_std_info(nullptr, 30), -1);
  EXPECT_EQ(errno, EINVAL);
  // The fetch opens what it mends, and leaves the rest with ENOENT.
  ASSERT_TRUE(edit(record_of("/docs/bigger.bin"), no_std_info));
  Inode* ni = chk_inode_fetch_mend(vol, record_of("/docs/bigger.bin"));
  EXPECT_TRUE(ni) << errno;
  if (ni) {
    EXPECT_EQ(inode_release(ni), 0);
  }
  errno = 0;
  EXPECT_EQ(chk_inode_fetch_mend(vol, alist_base), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
}

// What Windows writes is no damage: free index blocks full of stale
// entries, DOS names, system files. The check changes no byte.
TEST(TreeWalkWindows, WindowsVolumesAreLeftAlone) {
  for (const char* name :
       {testing::kWindowsSmallVolume, testing::kWindowsCompressedVolume}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TempFile> img = testing::unpack_test_volume(name);
    OAK_REQUIRE(img, "test volume " << name);
    chk_options = CheckOptions{};
    const std::string before = testing::file_digest(img->path());
    Volume* vol = vol_mount_path(img->path().c_str(), kCheckerMount);
    ASSERT_TRUE(vol) << errno;
    CheckRun run{};
    EXPECT_EQ(chk_check_dir_tree(vol, &run, kNone, 0), 0) << errno;
    EXPECT_EQ(vol_unmount(vol, 0), 0);
    EXPECT_EQ(testing::file_digest(img->path()), before);
  }
}

// --- Unit-level pieces.

TEST(DepthList, DuplicatesByNameSpace) {
  CheckRun run{};
  DListLink head;
  util_dlist_init(&head);
  DListLink* slots[1] = {&head};
  run.depth_lists = DepthVector{slots, 1, 16};
  run.depth = 0;
  WalkEntry any{}, win32{}, dos{}, both{};
  any = {{}, nullptr, 10, 0, -1};
  win32 = {{}, nullptr, 20, 0, NS_WIN32};
  dos = {{}, nullptr, 30, 0, NS_DOS};
  both = {{}, nullptr, 40, 0, NS_WIN32_AND_DOS};
  for (WalkEntry* e : {&any, &win32, &dos, &both})
    util_dlist_append(&e->link, &head);
  struct Case {
    u64 record;
    s32 name_space;
    int result;
  };
  const Case cases[] = {
      {10, NS_POSIX, 1}, {10, NS_DOS, 1},         {20, NS_WIN32, 1},
      {20, NS_DOS, 0},   {20, NS_WIN32_AND_DOS, 1}, {30, NS_WIN32, 0},
      {30, NS_DOS, 1},   {40, NS_WIN32, 1},        {40, NS_DOS, 1},
      {40, NS_POSIX, 0}, {50, NS_WIN32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.record << "/" << c.name_space);
    EXPECT_EQ(chk_depth_list_has(&run, c.record, c.name_space), c.result);
  }
}

TEST(RebuildSystemDir, OnlyTheRootAndExtend) {
  CheckRun run{};
  Volume vol{};
  errno = 0;
  EXPECT_EQ(chk_rebuild_system_dir(&vol, &run, mref_make(7, 7),
                                   mref_make(5, 5), "x"),
            -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(chk_check_dir_tree(nullptr, &run, kNone, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace oak
