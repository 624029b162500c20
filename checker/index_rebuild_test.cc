// The index rebuild on the library-made fixture volume: a directory whose
// $I30 attributes are deleted gets every name back (same records, the same
// listing in collation order, entries with the right sizes), the volume
// check is clean and sleuthkit lists the same tree; the name insertion for
// each kind of name; the system records rebuilt from nothing; the record
// builders and lookups; device writes that fail.
#include "checker/index_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/collate.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "checker/checker.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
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
#include "toolsupport/default_sd.h"
#include "toolsupport/tool_util.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::FixtureName;
using testing::FixtureVolume;
using testing::fls_names;
using testing::TempFile;

// This seed goes into the common fixture image and into the volumes OtherGeometries formats for
// itself, so the names there come from the same source.
constexpr u64 kSeed = 0x1d3b;
// The tests mount with these flags when they damage or rebuild something. Results are then read
// back through a second mount with flags 0, so what is judged is the state on the image and not
// what the rebuilding mount still held in memory.
constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;
// This goes in as the last two arguments of chk_index_add_names. It has the same bits as the value
// dir_lookup_text returns for a name it does not find, but the two have nothing to do with each
// other.
constexpr u64 kKeep = ~u64{0};

// 255 units of CJK ideographs, each three bytes of UTF-8.
std::string cjk_name() {
  // The code points run from 0x4e00 to 0x4e00 + 254 * 7 = 0x54f2. All lie above 0x7ff and below
  // the surrogates, so each takes three bytes of UTF-8 and one unit of UTF-16: 765 bytes become
  // 255 units, the most that the one-byte name length can hold.
  std::string s;
  for (int i = 0; i < 255; ++i) {
    const u32 cp = 0x4e00 + static_cast<u32>(i * 7);
    // The sixteen bits of the code point are split 4 + 6 + 6 over the three bytes. The first one,
    // 0x4e00, gives 0xe4, 0xb8, 0x80.
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// The converter hands back a malloc buffer through `name`; it is copied and freed here, so callers
// own nothing but the vector. If the conversion fails the result is empty, which later size and
// content comparisons would show.
std::vector<u16> utf16_of(const std::string& text) {
  u16* name = nullptr;
  const int n = uni_from_locale(text.c_str(), &name);
  std::vector<u16> v;
  if (n > 0) v.assign(name, name + n);
  // `name` stays null when the converter gives no buffer, and free accepts null, so no branch is
  // needed.
  std::free(name);
  return v;
}

// Callers have to test `vol` after construction, since a mount that failed shows there as null.
struct Mounted : testing::MountedVolume {
  Mounted(const std::string& path, u32 flags) : MountedVolume(path, flags, 0) {}
  explicit Mounted(Device* dev) : MountedVolume(dev, kCheckerMount, 0) {}
};

// One fixture image per process, with a directory holding a file of a
// 255-unit CJK name added; each test works on a copy.
const testing::FixtureImage& fixture() {
  // The static is set up on first use and the hook below runs once for the whole process. If the
  // image could not be made, `img` is null, which is why the tests assert fx.img before anything
  // else.
  static const testing::FixtureImage* f = testing::make_fixture_image(
      OAKFORM_PATH, kSeed, [](testing::FixtureImage* fx) {
        Mounted m(fx->img->path(), 0);
        EXPECT_TRUE(m.vol);
        if (!m.vol) return;
        Inode* root = inode_fetch(m.vol, 5);
        const std::vector<u16> d = utf16_of("cjk");
        Inode* dir = dir_create(root, 0, d.data(), static_cast<u8>(d.size()),
                                kTypeDirectory);
        EXPECT_TRUE(dir);
        const std::string name = cjk_name();
        const std::vector<u16> n = utf16_of(name);
        EXPECT_EQ(n.size(), 255u);
        // Without its directory the file cannot be created; the null then falls through to the
        // check below instead of being passed on as a parent.
        Inode* file = dir ? dir_create(dir, 0, n.data(),
                                       static_cast<u8>(n.size()), kTypeRegular)
                          : nullptr;
        EXPECT_TRUE(file);
        // The two names join the fixture's own list so that the loops over fv.names, which look
        // names up and open paths, cover them too. A root entry has the directory "", and the
        // paths of the others start with a slash.
        if (dir && file) {
          fx->fv.names.push_back({"", "cjk", NS_POSIX, dir->record_number});
          fx->fv.names.push_back({"/cjk", name, NS_POSIX, file->record_number});
        }
        // The child goes first and the root last, and all three are given back before the volume
        // is unmounted.
        EXPECT_EQ(inode_release(file), 0);
        EXPECT_EQ(inode_release(dir), 0);
        EXPECT_EQ(inode_release(root), 0);
        EXPECT_EQ(m.unmount(), 0);
      });
  return *f;
}

std::unique_ptr<TempFile> fresh_copy() {
  // The copy is made from the bytes kept in the fixture, which include the cjk directory added by
  // the hook. Damage done by one test or one case therefore does not reach the next.
  return testing::image_copy(fixture().bytes, "oak-rebuild");
}

// A directory listing: name units and the record each names, in order.
struct Listed {
  std::vector<u16> name;
  u8 space;
  u64 record;
  // EXPECT_EQ on two whole listings needs this comparison: the units, the name space and the
  // record must all agree.
  bool operator==(const Listed&) const = default;
};

// Callback for dir_list; `data` must point to the vector that listing() passes. The name is
// copied, the sequence number is stripped from the reference, and 0 lets the listing go on.
int collect(void* data, const u16* name, u8 len, u8 space, s64, u64 mref,
            u32) {
  static_cast<std::vector<Listed>*>(data)->push_back(
      {std::vector<u16>(name, name + len), space, mref_record(mref)});
  return 0;
}

std::vector<Listed> listing(Inode* dir) {
  std::vector<Listed> v;
  // The position starts at 0 for a listing from the beginning. The names arrive in the order in
  // which the index blocks are stored, so two listings are compared only after sorting.
  s64 pos = 0;
  EXPECT_EQ(dir_list(dir, &pos, &v, collect), 0) << strerror(errno);
  return v;
}

// Every $I30 entry of the directory in key order, as (key bytes, ref).
std::vector<std::pair<std::vector<u8>, u64>> entries(Inode* dir) {
  // If no cursor can be made the result is empty, just as for an index without names. A caller
  // that has to tell the two apart needs a check of its own, such as a rebuild that returned 0 or
  // index_root_peek.
  std::vector<std::pair<std::vector<u8>, u64>> v;
  IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits);
  if (!c) return v;
  // The walk goes from the smallest key to the largest and does not hand out the end entry, so an
  // empty directory gives an empty vector. Key bytes are copied because `e` points into memory
  // that the cursor walks over; the reference keeps its sequence number.
  for (u8* e = index_walk_first(c); e; e = index_step_next(e, c)) {
    const u8* k = IndexKeyEntry::key(e);
    v.push_back({std::vector<u8>(k, k + IndexKeyEntry::key_length(e)),
                 IndexKeyEntry::file_ref(e)});
  }
  index_cursor_free(c);
  return v;
}

// Deletes the directory's $I30 root, allocation and bitmap.
void drop_index(Inode* dir) {
  for (u32 type : {AT_INDEX_ALLOCATION, AT_BITMAP, AT_INDEX_ROOT}) {
    AttrHandle* h = attr_acquire(dir, type, I30Name, kI30NameUnits);
    // A small directory has just the root, so a missing allocation or bitmap is expected, but no
    // error other than ENOENT is.
    if (!h) {
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    EXPECT_EQ(attr_delete(h), 0) << strerror(errno);
    attr_release(h);
  }
  // A fatal assertion ends this helper and not the test that called it. A rebuild that follows
  // would then start from an index that is still there.
  ASSERT_FALSE(index_root_peek(dir, I30Name, kI30NameUnits));
}

Inode* open_dir(Volume* vol, const std::string& path) {
  // The empty string stands for the root, record 5, which matches the `dir` field of root names in
  // the fixture. The caller releases the inode; null means the open failed.
  return path.empty() ? inode_fetch(vol, 5)
                      : dir_open_path(vol, nullptr, path.c_str());
}

void expect_clean(const std::string& path, const std::string& what) {
  // The image must be unmounted by the caller before this runs, since it is opened a second time
  // here.
  Mounted m(path, 0);
  ASSERT_TRUE(m.vol) << what << ": remount " << strerror(errno);
  // The free counts are taken before volume_check, as they are at the other places in these tests
  // that run the check.
  ASSERT_EQ(vol_count_free(m.vol), 0);
  const testing::VolumeFindings f = testing::volume_check(m.vol);
  EXPECT_TRUE(f.clean()) << what << "\n" << f.text();
}

// What of an $I30 key identifies a name: the parent and the name with its
// name space (times, sizes and attributes are copies of the file's).
std::vector<u8> name_part(const std::vector<u8>& key) {
  // A key too short to hold the fixed part is returned whole, so that it shows up as a difference
  // instead of being read past its end.
  if (key.size() < FileNameValue::kHeaderBytes) return key;
  // The first 8 bytes are the parent reference; the times, sizes and attributes between them and
  // the name length are left out. For a name of four units the key has 0x42 + 8 = 74 bytes, of
  // which 8 + 10 = 18 remain: the reference, the length, the name space and the units.
  std::vector<u8> v(key.begin(), key.begin() + 8);
  v.insert(v.end(), key.begin() + FileNameValue::kNameLength, key.end());
  return v;
}

// The sizes a rebuilt entry carries: those of the unnamed $DATA for a plain
// file (a resident value's length, rounded up to 8 as allocated), else
// those of the $FILE_NAME it was made from.
void expect_entry_sizes(Volume* vol, const std::vector<u8>& key, u64 record) {
  // The key gives the sizes stored in the index, and the inode fetched here gives what they are
  // compared with.
  Inode* ni = inode_fetch(vol, record);
  ASSERT_TRUE(ni) << record;
  const s64 asize = le_s64(key.data(), FileNameValue::kAllocatedSize);
  const s64 dsize = le_s64(key.data(), FileNameValue::kDataSize);
  // The handle is null for a directory, which has no unnamed $DATA; that sends the check to the
  // $FILE_NAME branch and is passed to attr_release as it is.
  AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
  const bool dir = FileRecord::flags(ni->record) & FR_DIRECTORY;
  // Records up to 16 are left to the second branch along with directories, so for the system files
  // the sizes come from their own $FILE_NAME although they may have a $DATA.
  if (!dir && record > 16 && h) {
    EXPECT_EQ(dsize, ni->data_size) << record;
    EXPECT_EQ(asize, ni->allocated_size) << record;
  } else {
    bool seen = false;
    AttrSearch* s = attr_search_new(ni, nullptr);
    // A file may have several names (hard links, a Win32 and a DOS name), so each $FILE_NAME is
    // visited until the search runs out.
    while (s && attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr,
                          0, s) == 0) {
      const u8* v = AttrHeader::value(s->attr);
      const u32 n = AttrHeader::value_length(s->attr);
      // Equal lengths are tested first, which keeps memcmp within both buffers. The comparison
      // starts at the name length byte, so length, name space and units must match while times and
      // sizes may differ.
      if (n == key.size() && std::memcmp(v + FileNameValue::kNameLength,
                                         key.data() + FileNameValue::kNameLength,
                                         n - FileNameValue::kNameLength) == 0) {
        EXPECT_EQ(asize, le_s64(v, FileNameValue::kAllocatedSize)) << record;
        EXPECT_EQ(dsize, le_s64(v, FileNameValue::kDataSize)) << record;
        seen = true;
      }
    }
    attr_search_free(s);
    // Without this a name that matches no $FILE_NAME of the file would pass without a size having
    // been compared.
    EXPECT_TRUE(seen) << record;
  }
  attr_release(h);
  EXPECT_EQ(inode_release(ni), 0);
}

TEST(IndexRebuild, EveryNameComesBackInCollationOrder) {
  // For each directory the test records the listing and the keys, deletes the index, rebuilds it
  // and compares within the same mount; then it checks the image from outside with a fresh mount
  // and with fls.
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  struct Case {
    const char* dir;
    const char* what;
  };
  const Case cases[] = {
      {"", "the root"},
      {"/many", "a directory with two levels of index blocks"},
      {"/docs/deep", "a small directory with a Win32 + DOS pair"},
      {"/links", "two hard links of one file in one directory"},
      {"/docs", "lone Win32 and POSIX names, a link from elsewhere"},
      {"/cjk", "a 255-unit CJK name"},
  };
  const bool have_fls = testing::have_program("fls");
  OAK_REQUIRE(have_fls, "sleuthkit is not installed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = fresh_copy();
    // The fls listing is taken while the volume is not mounted, because fls reads the image file
    // itself.
    const std::map<std::string, u64> before = have_fls ? fls_names(*img)
                                                       : std::map<std::string, u64>{};
    std::vector<Listed> was;
    std::vector<std::pair<std::vector<u8>, u64>> keys_before;
    {
      Mounted m(img->path(), kCheckerMount);
      ASSERT_TRUE(m.vol) << strerror(errno);
      Inode* dir = open_dir(m.vol, c.dir);
      ASSERT_TRUE(dir) << strerror(errno);
      // Both views are needed from before the deletion: the listing for names, spaces and records,
      // the key walk for the order.
      was = listing(dir);
      keys_before = entries(dir);
      drop_index(dir);
      CheckRun run{};
      ASSERT_EQ(chk_rebuild_dir_index(m.vol, dir, &run), 0) << strerror(errno);
      // The same names for the same files; the listing shows the blocks in
      // block order, which the rebuild need not repeat.
      std::vector<Listed> now = listing(dir);
      auto by_name = [](const Listed& a, const Listed& b) {
        // The record breaks the tie between equal names, so both vectors end up in the same order
        // when they hold the same elements.
        return a.name != b.name ? a.name < b.name : a.record < b.record;
      };
      std::sort(was.begin(), was.end(), by_name);
      std::sort(now.begin(), now.end(), by_name);
      EXPECT_EQ(now, was);
      // The walk in key order meets the same names in the same order (the
      // collation order), naming the same files.
      const auto keys_after = entries(dir);
      // The loop below indexes both vectors with one counter, so a difference in size has to end
      // the test here.
      ASSERT_EQ(keys_after.size(), keys_before.size());
      for (std::size_t i = 0; i < keys_after.size(); ++i) {
        EXPECT_EQ(keys_after[i].second, keys_before[i].second) << i;
        EXPECT_EQ(name_part(keys_after[i].first),
                  name_part(keys_before[i].first))
            << i;
        // name_part left the sizes out of the comparison above; they are checked separately
        // because the rebuild takes them from the file, and an old entry may have carried stale
        // ones.
        expect_entry_sizes(m.vol, keys_after[i].first,
                           mref_record(keys_after[i].second));
      }
      for (const FixtureName& n : fx.fv.names) {
        if (n.dir != c.dir) continue;
        // Besides the walk, each name is looked up by its text, which goes down the tree by
        // comparisons and would fail if an entry sat in the wrong subtree.
        const u64 ref = dir_lookup_text(dir, n.name.c_str());
        // The whole value is tested before the record is taken out of it, since mref_record would
        // turn the not-found value into something that looks like a record number.
        ASSERT_NE(ref, ~u64{0}) << n.path() << " " << strerror(errno);
        EXPECT_EQ(mref_record(ref), n.record) << n.path();
      }
      EXPECT_EQ(inode_release(dir), 0);
      EXPECT_EQ(m.unmount(), 0);
    }
    // The mount has gone out of scope by now, so the remount and fls see what was written to the
    // image.
    expect_clean(img->path(), c.what);
    if (have_fls) {
      EXPECT_EQ(fls_names(*img), before);
    }
  }
}

// A missing name is recorded as a failure but the test goes on with record 0, so a misspelt
// fixture name shows first as this message and then as odd results behind it.
u64 record_of(const FixtureVolume& fv, const std::string& dir,
              const std::string& name) {
  for (const FixtureName& n : fv.names)
    if (n.dir == dir && n.name == name) return n.record;
  ADD_FAILURE() << "no fixture name " << dir << "/" << name;
  return 0;
}

// The names of the directory's $I30 entries, as UTF-16.
std::multiset<std::vector<u16>> indexed_names(Inode* dir) {
  // A multiset keeps duplicates, so a name that was inserted twice is seen as a difference.
  std::multiset<std::vector<u16>> out;
  for (const auto& [key, ref] : entries(dir)) {
    (void)ref;
    const u8 n = key[FileNameValue::kNameLength];
    std::vector<u16> name(n);
    // The units are read one by one as little-endian values at kName + 2 * k, so the third unit (k
    // = 2) lies four bytes after the start of the name.
    for (u8 k = 0; k < n; ++k)
      name[k] = le_u16(key.data(), FileNameValue::kName + 2u * k);
    out.insert(name);
  }
  return out;
}

// Each kind of name goes in exactly once, by itself or with its twin as
// the filter asks; a name indexed already is not an error.
TEST(IndexAddNames, EachKindOfNameOnce) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  const FixtureVolume& fv = fx.fv;
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  // One call of chk_index_add_names per row. `added` holds what that call alone contributes to the
  // index; `err` is looked at when `result` is not 0.
  struct Case {
    const char* dir;
    const char* file_dir;   // where the file's fixture name is
    const char* file_name;  // "" for no file
    // -1 takes each name of the file that has the directory as its parent. Other values pick a
    // name space: 1 the long Win32 name, 2 the DOS one, and 0 finds nothing for a file without a
    // POSIX name, which gives ENOENT.
    int filter;
    int result;
    int err;
    std::vector<std::string> added;
  };
  // The rows for one directory build on each other. "Another long name.doc" goes in with filter 1,
  // its DOS twin with filter 2, and the row after them, with -1, returns 0 and adds nothing
  // because both are there. The file from /links adds just the link whose parent is /docs, and a
  // file of /many has no name there at all.
  const Case cases[] = {
      {"/docs", "/docs", "", -1, 0, 0, {}},
      {"/docs", "/docs", "Lone Win32 Name", -1, 0, 0, {"Lone Win32 Name"}},
      {"/docs", "/docs", "posix:only?name", -1, 0, 0, {"posix:only?name"}},
      {"/docs", "/docs", "Another long name.doc", 1, 0, 0,
       {"Another long name.doc"}},
      {"/docs", "/docs", "Another long name.doc", 2, 0, 0, {"ANOTHE~1.DOC"}},
      {"/docs", "/docs", "Another long name.doc", -1, 0, 0, {}},
      {"/docs", "/docs", "Another long name.doc", 0, -1, ENOENT, {}},
      {"/docs", "/links", "original", -1, 0, 0, {"linked-from-docs"}},
      {"/docs", "/many", fv.names_in("/many")[0]->name.c_str(), -1, -1, ENOENT,
       {}},
      {"/docs/deep", "/docs/deep", "readme.txt", -1, 0, 0, {"readme.txt"}},
      {"", "", "Long File Name.txt", -1, 0, 0,
       {"Long File Name.txt", "LONGFI~1.TXT"}},
      {"/links", "/links", "original", -1, 0, 0, {"original", "second name"}},
  };
  // One inode per directory is kept open for all rows, so that each row adds to the index the
  // earlier ones left.
  std::map<std::string, Inode*> dirs;
  std::map<std::string, std::multiset<std::vector<u16>>> expect;
  // Open every directory before any index goes: the path walk needs them.
  for (const Case& c : cases) {
    // The reference is to the slot in the map, which starts as null; a directory that occurs in
    // several rows is opened once.
    Inode*& dir = dirs[c.dir];
    if (!dir) dir = open_dir(m.vol, c.dir);
    ASSERT_TRUE(dir) << c.dir;
  }
  for (auto& [path, dir] : dirs) drop_index(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " <- " + c.file_name + " filter " +
                 std::to_string(c.filter));
    Inode* dir = dirs[c.dir];
    Inode* file = nullptr;
    if (*c.file_name) {
      file = inode_fetch(m.vol, record_of(fv, c.file_dir, c.file_name));
      ASSERT_TRUE(file);
    }
    // Cleared so that an error left by an earlier call cannot pass for the one expected here.
    errno = 0;
    EXPECT_EQ(chk_index_add_names(dir, file, c.filter, kKeep, kKeep), c.result);
    if (c.result) {
      EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    // For the rows without a file this releases a null pointer, which is expected to return 0.
    EXPECT_EQ(inode_release(file), 0);
    for (const std::string& n : c.added) expect[c.dir].insert(utf16_of(n));
    // The whole index is compared after each row, not just the new names, so an insertion that
    // loses or repeats an older entry is caught at the row that did it.
    EXPECT_EQ(indexed_names(dir), expect[c.dir]);
  }
  // A directory without a child holds the end entry alone.
  const u8* root = index_root_peek(dirs["/docs"], I30Name, kI30NameUnits);
  ASSERT_TRUE(root);
  EXPECT_EQ(IndexRootValue::indexed_type(root), u32{AT_FILE_NAME});
  EXPECT_EQ(IndexRootValue::collation_rule(root), 1u);
  EXPECT_EQ(IndexRootValue::block_size(root), m.vol->index_block_bytes);
  errno = 0;
  EXPECT_EQ(chk_index_add_names(nullptr, nullptr, -1, kKeep, kKeep), -1);
  EXPECT_EQ(errno, EINVAL);
  for (auto& [path, dir] : dirs) EXPECT_EQ(inode_release(dir), 0) << path;
  EXPECT_EQ(m.unmount(), 0);
  expect_clean(img->path(), "names added");
}

TEST(IndexRebuild, EmptyDirectoryAndRefusals) {
  // The first half rebuilds a directory that has no children and takes the resulting root apart;
  // the second half passes arguments that the rebuild must refuse.
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  Inode* still = open_dir(m.vol, "/docs/deep/er/still");
  ASSERT_TRUE(still);
  drop_index(still);
  CheckRun run{};
  ASSERT_EQ(chk_rebuild_dir_index(m.vol, still, &run), 0) << strerror(errno);
  AttrHandle* h = attr_acquire(still, AT_INDEX_ROOT, I30Name, kI30NameUnits);
  ASSERT_TRUE(h);
  // 16 bytes of root head, 16 bytes of node header and a 16-byte end entry make 48.
  EXPECT_EQ(h->data_size, 48);
  attr_release(h);
  const u8* root = index_root_peek(still, I30Name, kI30NameUnits);
  ASSERT_TRUE(root);
  const u8* node = IndexRootValue::node(root);
  // Offsets in the node header count from the node itself: the entries start right after its 16
  // bytes, and 16 + 16 = 0x20 is both the length in use and the length allocated, so the root has
  // no slack.
  EXPECT_EQ(IndexNodeHeader::entries_offset(node), 0x10u);
  EXPECT_EQ(IndexNodeHeader::index_length(node), 0x20u);
  EXPECT_EQ(IndexNodeHeader::allocated_size(node), 0x20u);
  const u8* end = node + 0x10;
  // An end entry without key and without child is 16 bytes long, and flag 2 marks it as the last
  // one of its node.
  EXPECT_EQ(IndexKeyEntry::length(end), 0x10);
  EXPECT_EQ(IndexKeyEntry::flags(end), 2);
  EXPECT_EQ(dir_check_empty(still), 0);

  Inode* file = inode_fetch(m.vol, record_of(fx.fv, "/docs", "tiny.txt"));
  ASSERT_TRUE(file);
  struct Case {
    Volume* vol;
    Inode* dir;
    int err;
  };
  // A null volume, a null directory and an inode that is a plain file. The last one gets its own
  // error, ENOTDIR.
  const Case cases[] = {{nullptr, still, EINVAL},
                        {m.vol, nullptr, EINVAL},
                        {m.vol, file, ENOTDIR}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(chk_rebuild_dir_index(c.vol, c.dir, &run), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(inode_release(file), 0);
  EXPECT_EQ(inode_release(still), 0);
  EXPECT_EQ(m.unmount(), 0);
  expect_clean(img->path(), "empty directory");
}

// Damage to one file's record that the scan must survive: the file is left
// out of the rebuilt index, every other name comes back.
TEST(IndexRebuild, DamagedRecordsAreSkipped) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  // Each value is one way to spoil the record of a single file; all but kTorn are done to the
  // record in memory and written back.
  enum Damage {
    kTorn,
    kValuePastAttr,
    kNamePastValue,
    kNameEmpty,
    kAttrLengthZero,
    kAttrPastRecord,
    kInUsePastAllocated,
  };
  struct Case {
    Damage damage;
    const char* what;
  };
  const Case cases[] = {
      {kTorn, "a sector end that does not match the update sequence"},
      {kValuePastAttr, "a $FILE_NAME value reaching past its attribute"},
      {kNamePastValue, "a name length reaching past the value"},
      {kNameEmpty, "a name of no unit"},
      {kAttrLengthZero, "an attribute of length 0"},
      {kAttrPastRecord, "an attribute reaching past the record"},
      {kInUsePastAllocated, "bytes in use above bytes allocated"},
  };
  // The victim is a child of the directory that is rebuilt, so the scan cannot avoid meeting it.
  const u64 victim = record_of(fx.fv, "/docs", "small.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = fresh_copy();
    Mounted m(img->path(), kCheckerMount);
    ASSERT_TRUE(m.vol);
    Volume* vol = m.vol;
    std::vector<u8> rec(vol->record_bytes);
    // Reading and writing through the record functions keeps the update sequence valid. The scan
    // thus gets past the sector check and meets the damage in the attribute itself.
    ASSERT_EQ(mft_read_one(vol, victim, rec.data()), 0);
    u8* fn = util_record_attr_of_type(AT_FILE_NAME, rec.data());
    ASSERT_TRUE(fn);
    u8* value = fn + AttrHeader::value_offset(fn);
    switch (c.damage) {
      case kTorn:
        // Nothing is changed in memory for this case: the write below would store a matching
        // update sequence again, so the sector end is spoilt on the disk after it.
        break;
      case kValuePastAttr:
        // The value starts behind the attribute header, so a value as long as the whole attribute
        // ends past it.
        AttrHeader::set_value_length(fn, AttrHeader::length(fn));
        break;
      case kNamePastValue:
        // 200 units need 400 bytes after the fixed part, while the value of small.txt holds 9
        // units, 18 bytes.
        le_put_u8(value, FileNameValue::kNameLength, 200);
        break;
      case kNameEmpty:
        le_put_u8(value, FileNameValue::kNameLength, 0);
        break;
      case kAttrLengthZero:
        // A walk that trusted this length would stay on the same attribute for good.
        AttrHeader::set_length(fn, 0);
        break;
      case kAttrPastRecord:
        // The attribute does not start at offset 0, so a length equal to the whole record takes
        // its end past the record.
        AttrHeader::set_length(fn, vol->record_bytes);
        break;
      case kInUsePastAllocated:
        // 8 more than the record holds, so the count stays a multiple of 8 and is wrong by its
        // size alone.
        FileRecord::set_bytes_in_use(rec.data(), vol->record_bytes + 8);
        break;
    }
    ASSERT_EQ(mft_write_one(vol, victim, rec.data()), 0);
    if (c.damage == kTorn) {
      // The record number becomes a byte offset in $MFT, then a cluster of $MFT, then a device
      // position. With 1024-byte records and 4096-byte clusters, record 70 is at offset 71680,
      // which is cluster 17 of $MFT and 2048 bytes into it.
      const u64 pos = victim * vol->record_bytes;
      const s64 lcn = attr_cluster_of(vol->mft_data,
                                      static_cast<s64>(pos >> vol->cluster_shift));
      ASSERT_GE(lcn, 0);
      // Bytes 510 and 511 end the first 512-byte stride of the record, where the update sequence
      // number is stored on the disk. Overwriting them makes the record look torn.
      const s64 at = (lcn << vol->cluster_shift) +
                     static_cast<s64>(pos & (vol->cluster_bytes - 1)) + 510;
      ASSERT_EQ(dev_write_at(vol->device, at, 2, "XY"), 2);
    }
    // The path is walked through the root's index, which is intact, so the directory opens
    // although one of its children is damaged.
    Inode* dir = open_dir(vol, "/docs");
    ASSERT_TRUE(dir);
    drop_index(dir);
    CheckRun run{};
    ASSERT_EQ(chk_rebuild_dir_index(vol, dir, &run), 0) << strerror(errno);
    for (const FixtureName& n : fx.fv.names) {
      if (n.dir != "/docs") continue;
      errno = 0;
      const u64 ref = dir_lookup_text(dir, n.name.c_str());
      // The victim has to be missing with ENOENT, not with an I/O error: the lookup itself must
      // succeed in finding nothing, as the rebuilt index has no entry for it.
      if (n.record == victim) {
        EXPECT_EQ(ref, ~u64{0}) << n.name;
        EXPECT_EQ(errno, ENOENT);
      } else {
        EXPECT_EQ(mref_record(ref), n.record) << n.name << " " << strerror(errno);
      }
    }
    EXPECT_EQ(inode_release(dir), 0);
    EXPECT_EQ(m.unmount(), 0);
  }
}

// The device position of a record of $MFT.
s64 record_position(Volume* vol, u64 record) {
  const u64 pos = record * vol->record_bytes;
  const s64 lcn =
      attr_cluster_of(vol->mft_data, static_cast<s64>(pos >> vol->cluster_shift));
  // No cluster is mapped there; the shift below would make a false position out of the negative
  // number. The result is the start of the record, so a caller that writes a whole record from it
  // relies on the record lying in one piece.
  if (lcn < 0) return -1;
  return (lcn << vol->cluster_shift) +
         static_cast<s64>(pos & (vol->cluster_bytes - 1));
}

// The value of the record's first attribute of `type`, copied.
std::vector<u8> first_value(const u8* record, u32 type) {
  // The lookup helper takes a pointer it could write through, so it works on a copy. The size
  // comes from the record's own allocated count, which has to be right.
  std::vector<u8> copy(record, record + FileRecord::bytes_allocated(record));
  const u8* a = util_record_attr_of_type(type, copy.data());
  // A missing attribute and a non-resident one both give an empty vector; callers assert the size
  // before they read fields from it.
  if (!a || AttrHeader::non_resident(a)) return {};
  const u8* v = a + AttrHeader::value_offset(a);
  return std::vector<u8>(v, v + AttrHeader::value_length(a));
}

std::vector<std::pair<std::vector<u8>, u64>> identities(Inode* dir) {
  // Comparing these instead of entries() lets a rebuilt index differ in times, sizes and
  // attributes, which the builders set afresh, but not in name, parent, reference or order.
  std::vector<std::pair<std::vector<u8>, u64>> v;
  for (const auto& [key, ref] : entries(dir)) v.push_back({name_part(key), ref});
  return v;
}

// The root and $Extend, wiped from the disk, are built again from nothing:
// the volume mounts, the records hold what the builders put there and the
// rebuilt index finds every name again.
TEST(SystemRecords, RootAndExtendFromNothing) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  struct Case {
    u64 record;
    const char* name;
    int insert;
  };
  // `insert` is 1 for $Extend, whose parent, the root, is intact, and 0 for the root itself, whose
  // own index does not exist again until the rebuild further down.
  const Case cases[] = {{11, "$Extend", 1}, {5, ".", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = fresh_copy();
    // The system records carry their own number as sequence number, so $Extend is record 11 with
    // sequence 11. The check on FileRecord::sequence below expects the same of the rebuilt record.
    const u64 self = mref_make(c.record, static_cast<u16>(c.record));
    const u64 root_ref = mref_make(5, 5);
    std::vector<std::pair<std::vector<u8>, u64>> before;
    {
      Mounted m(img->path(), kCheckerMount);
      ASSERT_TRUE(m.vol);
      Volume* vol = m.vol;
      Inode* dir = inode_fetch(vol, c.record);
      ASSERT_TRUE(dir);
      before = identities(dir);
      // An empty list would make the comparison after the rebuild pass without showing anything.
      ASSERT_FALSE(before.empty());
      // The inode is given up before its record is overwritten, so that no open copy of the old
      // record is left to be used or written back.
      ASSERT_EQ(inode_release(dir), 0);
      const s64 at = record_position(vol, c.record);
      ASSERT_GE(at, 0);
      std::vector<u8> zeros(vol->record_bytes, 0);
      ASSERT_EQ(dev_write_at(vol->device, at, vol->record_bytes, zeros.data()),
                vol->record_bytes);
      errno = 0;
      // A record of zeros lacks the signature of a file record, so the fetch must fail; this
      // proves that the wipe hit the right place.
      ASSERT_FALSE(inode_fetch(vol, c.record));
      EXPECT_EQ(errno, EIO);

      // The order is fixed: the reset makes a valid empty record, the recreation fills in its
      // attributes, and the inode can be opened for the index rebuild after that.
      ASSERT_EQ(chk_reset_record(vol, self), 0) << strerror(errno);
      ASSERT_EQ(chk_recreate_dir_record(vol, self, root_ref, c.name, c.insert),
                0)
          << strerror(errno);
      dir = inode_fetch(vol, self);
      ASSERT_TRUE(dir) << strerror(errno);
      CheckRun run{};
      ASSERT_EQ(chk_rebuild_dir_index(vol, dir, &run), 0) << strerror(errno);
      EXPECT_EQ(identities(dir), before);

      const u8* r = dir->record;
      EXPECT_EQ(FileRecord::sequence(r), c.record);
      EXPECT_EQ(FileRecord::flags(r), FR_IN_USE | FR_DIRECTORY);
      EXPECT_EQ(FileRecord::link_count(r), 1);
      // Only the newer record header, told by its update sequence offset, has a field for the
      // record's own number; in the older one those bytes belong to something else.
      if (FileRecord::usa_offset(r) == FileRecord::kUsaOffset31) {
        EXPECT_EQ(FileRecord::self_number(r), c.record);
      }
      const std::vector<u8> si = first_value(r, AT_STANDARD_INFORMATION);
      // The size is asserted first because the fields below are read from the copy by offset.
      ASSERT_EQ(si.size(), StdInfoValue::kShortBytes);
      // The four times all hold the fixed stamp 116444736000000000, the start of 1970 counted in
      // 100 ns steps from 1601; it is the value that chk_time_stamp is expected to return in
      // RefusalsAndLayouts.
      for (std::size_t t : {StdInfoValue::kCreated, StdInfoValue::kDataChanged,
                            StdInfoValue::kRecordChanged, StdInfoValue::kAccessed})
        EXPECT_EQ(le_s64(si.data(), t), 0x019DB1DED53E8000LL);
      // 0x26 is hidden (2), system (4) and archive (0x20).
      EXPECT_EQ(le_u32(si.data(), StdInfoValue::kFileAttributes), 0x26u);
      const std::vector<u8> fn = first_value(r, AT_FILE_NAME);
      ASSERT_GE(fn.size(), FileNameValue::kHeaderBytes);
      EXPECT_EQ(FileNameValue::parent_ref(fn.data()), root_ref);
      for (std::size_t t : {FileNameValue::kCreated, FileNameValue::kModified,
                            FileNameValue::kMftChanged, FileNameValue::kAccessed})
        EXPECT_EQ(le_s64(fn.data(), t), 0x019DB1DED53E8000LL);
      EXPECT_EQ(le_s64(fn.data(), FileNameValue::kAllocatedSize), 0);
      EXPECT_EQ(le_s64(fn.data(), FileNameValue::kDataSize), 0);
      // 0x10000000 is the mark that $FILE_NAME uses for a directory; hidden and system make up the
      // 6. The archive bit of the other attribute is not repeated here.
      EXPECT_EQ(FileNameValue::file_attributes(fn.data()), 0x10000006u);
      EXPECT_EQ(FileNameValue::name_space(fn.data()), NS_WIN32_AND_DOS);
      const std::vector<u16> want = utf16_of(c.name);
      ASSERT_EQ(FileNameValue::name_length(fn.data()), want.size());
      for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(le_u16(fn.data(), FileNameValue::kName + 2 * k), want[k]);

      AttrHandle* sd = attr_acquire(dir, AT_SECURITY_DESCRIPTOR, EmptyName, 0);
      // The root carries a security descriptor attribute of its own, which is compared byte by
      // byte with the built-in one. $Extend must not have one.
      if (c.record == 5) {
        ASSERT_TRUE(sd);
        const u8* bytes = nullptr;
        u32 len = 0;
        sec_root_dir_sd(&bytes, &len);
        ASSERT_EQ(sd->data_size, len);
        std::vector<u8> got(len);
        EXPECT_EQ(attr_read_at(sd, 0, len, got.data()), len);
        EXPECT_EQ(std::memcmp(got.data(), bytes, len), 0);
        // The descriptor stays in the record if 0x200 bytes are left beside it. A 1024-byte record
        // thus takes up to 512 bytes of it, a 4096-byte record up to 3584, and anything longer
        // goes out to clusters.
        EXPECT_EQ((sd->state & AH_NON_RESIDENT) != 0,
                  vol->record_bytes < len + 0x200u);
        attr_release(sd);
      } else {
        EXPECT_FALSE(sd);
      }
      EXPECT_EQ(inode_release(dir), 0);
      EXPECT_EQ(m.unmount(), 0);
    }
    // A new mount reads the rebuilt records from the image. Opening each fixture name by its path
    // shows that the root leads to all of them again.
    Mounted m(img->path(), 0);
    ASSERT_TRUE(m.vol) << strerror(errno);
    for (const FixtureName& n : fx.fv.names) {
      Inode* ni = dir_open_path(m.vol, nullptr, n.path().c_str());
      ASSERT_TRUE(ni) << n.path() << " " << strerror(errno);
      EXPECT_EQ(ni->record_number, n.record) << n.path();
      EXPECT_EQ(inode_release(ni), 0);
    }
    Inode* root = inode_fetch(m.vol, 5);
    ASSERT_TRUE(root);
    EXPECT_EQ(mref_record(dir_lookup_text(root, "$Extend")), 11u);
    EXPECT_EQ(inode_release(root), 0);
  }
}

// Each device write of a rebuild of the directory with index blocks and an
// attribute list fails in turn, and every write after it (a stop): up to
// the switch of the record the rebuild reports -1 with EIO; whatever the
// stop, the volume mounts with every name of the directory in place, in
// the old index or the new one, and at most clusters that nothing maps.
TEST(IndexRebuildFaults, AStopAtAnyWriteKeepsEveryName) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  int failed = 0;
  // The loop has no upper bound of its own. If the rebuild makes nine writes, rounds 1 to 9 each
  // hit the fault and round 10 runs through and ends it.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    // The starting image is put back in place for each round, so the rounds do not build on each
    // other's half-done state.
    img->write(0, fx.bytes.data(), static_cast<s64>(fx.bytes.size()));
    int writes = 0;
    {
      auto fd = FaultDevice::over_file(img->path());
      Volume* vol = vol_attach_device(fd->dev(), kCheckerMount);
      ASSERT_TRUE(vol) << strerror(errno);
      Inode* dir = open_dir(vol, "/many");
      ASSERT_TRUE(dir);
      // Mounting and opening the directory may write as well; the counter is set back so that `n`
      // counts the writes of the rebuild alone.
      fd->reset_counts();
      fd->fail_from(FaultDevice::kPwrite, n, EIO);
      CheckRun run{};
      errno = 0;
      const int r = chk_rebuild_dir_index(vol, dir, &run);
      // Taken right after the rebuild, before the release and the teardown can add writes of their
      // own.
      writes = fd->calls(FaultDevice::kPwrite);
      // Once the record is switched the rebuild is done: a stop in giving
      // the old index up leaves only leaks.
      if (r != 0) {
        // A failure has to come from the planned fault, so at least `n` writes must have been
        // tried.
        EXPECT_GE(writes, n);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EIO) << strerror(errno);
        ++failed;
      }
      // The device works again from here, as the cleanup may have to write.
      fd->clear_faults();
      // The first release may still fail after the stop; the second try must then succeed, or the
      // inode would stay open at the teardown.
      if (inode_release(dir) != 0) {
        EXPECT_EQ(inode_release(dir), 0);
      }
      vol_teardown(vol);
    }
    Mounted again(img->path(), 0);
    ASSERT_TRUE(again.vol) << strerror(errno);
    for (const FixtureName& name : fx.fv.names) {
      if (name.dir != "/many") continue;
      Inode* ni = dir_open_path(again.vol, nullptr, name.path().c_str());
      ASSERT_TRUE(ni) << name.path() << " " << strerror(errno);
      EXPECT_EQ(ni->record_number, name.record);
      EXPECT_EQ(inode_release(ni), 0);
    }
    ASSERT_EQ(vol_count_free(again.vol), 0);
    // rfind with position 0 finds the text at the very start or not at all, so each finding must
    // begin with this phrase. Findings of any other kind fail the test.
    for (const std::string& f : testing::volume_check(again.vol).items)
      EXPECT_EQ(f.rfind("set in $Bitmap but mapped by no runlist", 0), 0u) << f;
    // The test stands after the checks, so the round in which no fault was reached is verified
    // like the others.
    if (writes < n) break;
  }
  // Guards against a test that passes because the faults came too late to stop anything.
  EXPECT_GT(failed, 3);
}

// A directory whose base record has no room for an index with blocks: its
// index had been a leaf root, and named streams filled the record since.
// The rebuild gives it an attribute list and puts the new index, with what
// the base gives up for the list, into an extension record written before
// the base names it; later rebuilds move it between extension records. A
// stop at any write of any of them leaves the old index or the new one, and
// at most leaks.
TEST(IndexRebuild, ABaseRecordWithoutRoomGetsAnExtensionRecord) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  std::vector<std::string> names;
  // The directory is kept by its record number, which stays the same through the rounds, so it can
  // be fetched without a path.
  u64 full = 0;
  {
    Mounted m(img->path(), 0);
    ASSERT_TRUE(m.vol);
    Inode* root = inode_fetch(m.vol, 5);
    const std::vector<u16> d = utf16_of("full");
    Inode* dir = dir_create(root, 0, d.data(), static_cast<u8>(d.size()),
                            kTypeDirectory);
    ASSERT_TRUE(dir);
    full = dir->record_number;
    // An index entry for such a name takes 176 bytes, so the 60 of them need more than 10 KiB.
    // That fits into no root, and the rebuild has to make index blocks.
    for (int i = 0; i < 60; ++i) {
      names.push_back("file-" + std::to_string(i) + std::string(40, 'x'));
      const std::vector<u16> n = utf16_of(names.back());
      Inode* f = dir_create(dir, 0, n.data(), static_cast<u8>(n.size()),
                            kTypeRegular);
      ASSERT_TRUE(f);
      EXPECT_EQ(inode_release(f), 0);
    }
    // The index shrinks to an empty leaf root, the record fills up.
    drop_index(dir);
    // The files still name this directory as their parent, but the new root lists none of them.
    // That is why the first count of found names is 0.
    ASSERT_EQ(chk_create_index_root(dir, I30Name, kI30NameUnits, AT_FILE_NAME,
                                    COLLATE_FILE_NAME),
              0);
    const std::vector<u8> value(64, 's');
    // A stream of 64 bytes takes about 96 bytes with its header and name. The loop stops at 0xB0 =
    // 176 bytes free or less, so a little room is left, but not enough for the new index
    // attributes.
    for (int k = 0; FileRecord::bytes_allocated(dir->record) -
                        FileRecord::bytes_in_use(dir->record) >
                    0xB0;
         ++k) {
      // Built in place: gcc 12 at -O3 misreads "s" + std::to_string(k)
      // as an overlapping copy (-Wrestrict).
      std::string stream_name = std::to_string(k);
      stream_name.insert(stream_name.begin(), 's');
      const std::vector<u16> sn = utf16_of(stream_name);
      ASSERT_EQ(attr_create(dir, AT_DATA, sn.data(), static_cast<u8>(sn.size()),
                            value.data(), static_cast<s64>(value.size())),
                0);
      // An attribute list that came up here already would spoil the start the test needs: a base
      // record that is full and has no list.
      ASSERT_FALSE(dir->state_bits & IS_HAS_ALIST);
    }
    EXPECT_EQ(inode_release(dir), 0);
    EXPECT_EQ(inode_release(root), 0);
    ASSERT_EQ(m.unmount(), 0);
  }
  const std::vector<u8> start = img->read_all();
  // How many of the names the library finds; the volume check, leaks
  // aside, is clean.
  auto found_names = [&](const std::string& when) {
    Mounted m(img->path(), 0);
    EXPECT_TRUE(m.vol) << when;
    if (!m.vol) return -1;
    Inode* dir = inode_fetch(m.vol, full);
    EXPECT_TRUE(dir) << when;
    if (!dir) return -1;
    int found = 0;
    for (const std::string& n : names)
      if (dir_lookup_text(dir, n.c_str()) != ~u64{0}) ++found;
    EXPECT_EQ(inode_release(dir), 0);
    EXPECT_EQ(vol_count_free(m.vol), 0);
    // Leaks: clusters or records set that nothing maps or names (an
    // extension record written before the base that was to name it).
    const testing::VolumeFindings f = testing::volume_check(m.vol);
    EXPECT_TRUE(f.at_most_leaks()) << when << ": " << f.text();
    return found;
  };
  const int all = static_cast<int>(names.size());
  const char* const rounds[] = {"the first rebuild", "the second rebuild",
                                "the third rebuild"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(rounds[round]);
    // Each round starts from the image that the completed run of the round before has left.
    const std::vector<u8> before = img->read_all();
    const int had = found_names("before");
    // Round 0 starts from the empty root and the later ones from a full index. A stopped rebuild
    // may show the count from before or all 60, and in the later rounds the two are the same, so
    // no stop may cost a name.
    EXPECT_EQ(had, round == 0 ? 0 : all);
    for (int n = 1;; ++n) {
      img->write(0, before.data(), static_cast<s64>(before.size()));
      int writes = 0;
      int r = 0;
      {
        auto fd = FaultDevice::over_file(img->path());
        Volume* vol = vol_attach_device(fd->dev(), kCheckerMount);
        ASSERT_TRUE(vol) << strerror(errno);
        Inode* dir = inode_fetch(vol, full);
        ASSERT_TRUE(dir);
        fd->reset_counts();
        fd->fail_from(FaultDevice::kPwrite, n, EIO);
        CheckRun run{};
        r = chk_rebuild_dir_index(vol, dir, &run);
        writes = fd->calls(FaultDevice::kPwrite);
        fd->clear_faults();
        if (inode_release(dir) != 0) {
          EXPECT_EQ(inode_release(dir), 0);
        }
        vol_teardown(vol);
      }
      // The old index or the new one, nothing between.
      const int now = found_names("stopped at write " + std::to_string(n));
      // A count between the two would mean an index that was put in place while it was still
      // incomplete.
      EXPECT_TRUE(now == had || now == all) << now << " at write " << n;
      // The rebuild finished before the fault was reached, so it must have returned 0 and the new
      // index must be in use. The image of this run is kept for what follows.
      if (writes < n) {
        EXPECT_EQ(now, all);
        EXPECT_EQ(r, 0) << strerror(errno);
        break;
      }
    }
    Mounted m(img->path(), 0);
    ASSERT_TRUE(m.vol);
    Inode* dir = inode_fetch(m.vol, full);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->state_bits & IS_HAS_ALIST);
    // The extension records have to be loaded before their count means anything.
    ASSERT_EQ(inode_load_extents(dir), 0);
    // The first: one record with the index and what the base gave up for
    // the list. The second: that record keeps those, and the index, which
    // may not go where the old one is cut out, takes another. The third:
    // the index goes back into the first, which lost nothing this time,
    // and the second, left empty, is given back.
    EXPECT_EQ(dir->extent_count, round == 1 ? 2 : 1);
    EXPECT_TRUE(index_root_peek(dir, I30Name, kI30NameUnits));
    EXPECT_EQ(inode_release(dir), 0);
  }
  // The rounds must have left a changed image, or what they compared would have been one and the
  // same state.
  EXPECT_NE(img->read_all(), start);
  // Sleuthkit reads the directory through its list too.
  OAK_REQUIRE(testing::have_program("fls"), "sleuthkit is not installed");
  const std::map<std::string, u64> listed = fls_names(*img);
  for (const std::string& n : names) EXPECT_EQ(listed.count("/full/" + n), 1u) << n;
}

// A record write that fails leaves the record as it was on the disk.
TEST(SystemRecordFaults, FailedRecordWritesAreReported) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    int (*op)(Volume* vol);
  };
  const Case cases[] = {
      {"reset", [](Volume* vol) { return chk_reset_record(vol, mref_make(11, 11)); }},
      {"recreate",
       [](Volume* vol) {
         return chk_recreate_dir_record(vol, mref_make(11, 11), mref_make(5, 5),
                                        "$Extend", 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    img->write(0, fx.bytes.data(), static_cast<s64>(fx.bytes.size()));
    {
      auto fd = FaultDevice::over_file(img->path());
      Volume* vol = vol_attach_device(fd->dev(), kCheckerMount);
      ASSERT_TRUE(vol);
      // The count is not reset here, so the fault is placed one past the writes that the mount has
      // made, which is the first write of the operation.
      fd->fail_from(FaultDevice::kPwrite, fd->calls(FaultDevice::kPwrite) + 1,
                    EIO);
      errno = 0;
      EXPECT_EQ(c.op(vol), -1);
      EXPECT_EQ(errno, EIO);
      fd->clear_faults();
      vol_teardown(vol);
    }
    // The comparison covers the whole image, so neither the mount, nor the failed operation, nor
    // the teardown after the faults are cleared may have changed a byte.
    EXPECT_EQ(img->read_all(), fx.bytes);
    Mounted again(img->path(), 0);
    EXPECT_TRUE(again.vol) << strerror(errno);
  }
}

// A prepared empty record of the volume, as the builders start from.
std::vector<u8> blank_record(Volume* vol) {
  // The record exists in memory alone and stands for no record of the volume. The builders fill
  // the buffer, and the tests read it back without writing it to $MFT.
  std::vector<u8> r(vol->record_bytes, 0);
  EXPECT_EQ(mft_record_prepare(vol, 0, r.data()), 0);
  return r;
}

const u8* attr_at(const std::vector<u8>& rec, u32 type, int nth = 0) {
  // The walk trusts each length and stops at the end mark, so it may be used on a sound record
  // only. The damage cases below call it before they spoil the length.
  const u8* a = rec.data() + FileRecord::first_attr_offset(rec.data());
  while (AttrHeader::type(a) != AT_END) {
    // The counter goes down only for attributes of the right type because of the short-circuit;
    // nth = 1 thus skips one match and returns the second.
    if (AttrHeader::type(a) == type && nth-- == 0) return a;
    a += AttrHeader::length(a);
  }
  return nullptr;
}

TEST(RecordBuilders, RefusalsAndLayouts) {
  // The table drives one record through refusals and additions; the layout is then read back field
  // by field.
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  Volume* vol = m.vol;
  const s64 stamp = chk_time_stamp();
  EXPECT_EQ(stamp, 116444736000000000LL);

  std::vector<u8> rec = blank_record(vol);
  // This one stays without $STANDARD_INFORMATION, for the case in which a name is added too early.
  std::vector<u8> bare = blank_record(vol);
  std::vector<u8> big(vol->record_bytes, 0x5a);
  // One unit above the 255 that the length byte can express.
  const std::string too_long(256, 'n');
  struct Case {
    const char* what;
    std::function<int()> op;
    // The builders return 0 or the negated error itself, unlike chk_rebuild_dir_index, which
    // returns -1 and sets errno.
    int result;
  };
  // The cases and the checks after them use this pointer, which stays valid because the vector is
  // not resized.
  u8* r = rec.data();
  // The rows share `r` and must run in this order: the second $STANDARD_INFORMATION and the
  // repeated stream are refused because of what earlier rows put in, and the instance numbers
  // checked below count the additions that succeeded.
  const Case cases[] = {
      {"a name before $STANDARD_INFORMATION",
       [&] {
         return chk_record_add_file_name(vol, bare.data(), mref_make(5, 5), 0,
                                         0, 0, 0, 0, "x", NS_POSIX, 0, 0);
       },
       -ENOENT},
      {"$STANDARD_INFORMATION",
       [&] { return chk_record_add_std_info(vol, r, 0x26, 0); }, 0},
      {"a second $STANDARD_INFORMATION",
       [&] { return chk_record_add_std_info(vol, r, 0x26, 0); }, -EEXIST},
      {"EA size and reparse tag together",
       [&] {
         return chk_record_add_file_name(vol, r, mref_make(5, 5), 0, 0, 0, 8,
                                         0xa000000c, "x", NS_POSIX, 0, 0);
       },
       -EINVAL},
      {"an empty name",
       [&] {
         return chk_record_add_file_name(vol, r, mref_make(5, 5), 0, 0, 0, 0,
                                         0, "", NS_POSIX, 0, 0);
       },
       -EINVAL},
      {"a name of 256 units",
       [&] {
         return chk_record_add_file_name(vol, r, mref_make(5, 5), 0, 0, 0, 0,
                                         0, too_long.c_str(), NS_POSIX, 0, 0);
       },
       -ENAMETOOLONG},
      {"a name with its EA size",
       [&] {
         return chk_record_add_file_name(vol, r, mref_make(5, 5), 4096, 4000,
                                         0x20, 0x18, 0, "name", NS_WIN32, 0,
                                         0);
       },
       0},
      {"a non-resident request to the resident builder",
       [&] {
         return chk_record_add_resident(vol, r, AT_DATA, nullptr, 0, 1, 0, 0,
                                        "v", 1);
       },
       -EOPNOTSUPP},
      {"a value the record cannot hold",
       [&] {
         return chk_record_add_resident(vol, r, AT_DATA, nullptr, 0, 0, 0, 0,
                                        big.data(), vol->record_bytes - 0x40);
       },
       -EOPNOTSUPP},
      {"named stream b", [&] {
         return chk_record_add_resident(vol, r, AT_DATA, "bee", 1, 0, 0, 0,
                                        "bbbb", 4);
       }, 0},
      {"named stream a", [&] {
         return chk_record_add_resident(vol, r, AT_DATA, "a", 1, 0, 0, 0,
                                        "aa", 2);
       }, 0},
      {"named stream a again", [&] {
         return chk_record_add_resident(vol, r, AT_DATA, "a", 1, 0, 0, 0,
                                        "aa", 2);
       }, -EEXIST},
      {"compressed non-resident", [&] {
         return chk_record_add_nonresident(vol, r, AT_DATA, nullptr, 0, 1,
                                           ADF_COMPRESSED, "x", 1);
       }, -EOPNOTSUPP},
      {"encrypted non-resident", [&] {
         return chk_record_add_nonresident(vol, r, AT_DATA, nullptr, 0, 1,
                                           ADF_ENCRYPTED, "x", 1);
       }, -EOPNOTSUPP},
      {"sparse non-resident", [&] {
         return chk_record_add_nonresident(vol, r, AT_DATA, nullptr, 0, 1,
                                           ADF_SPARSE, "x", 1);
       }, -EOPNOTSUPP},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(), c.result) << c.what;

  // $STANDARD_INFORMATION: the short form, every time the fixed stamp.
  const u8* si = attr_at(rec, AT_STANDARD_INFORMATION);
  ASSERT_TRUE(si);
  EXPECT_EQ(AttrHeader::value_length(si), 0x30u);
  // The first attribute of an empty record gets instance 0; the $FILE_NAME follows with 1 and the
  // two streams with 2 and 3.
  EXPECT_EQ(AttrHeader::instance(si), 0);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(le_s64(AttrHeader::value(si), 8 * t), stamp);
  EXPECT_EQ(le_u32(AttrHeader::value(si), 0x20), 0x26u);
  // $FILE_NAME: indexed, the times of $STANDARD_INFORMATION, the EA size.
  const u8* fn = attr_at(rec, AT_FILE_NAME);
  ASSERT_TRUE(fn);
  EXPECT_EQ(AttrHeader::resident_flags(fn), kResidentIndexed);
  // The fixed part of 0x42 bytes and four units of two bytes for "name".
  EXPECT_EQ(AttrHeader::value_length(fn), 0x42u + 2 * 4);
  const u8* fv = AttrHeader::value(fn);
  EXPECT_EQ(FileNameValue::parent_ref(fv), mref_make(5, 5));
  // The times start at offset 8 here, behind the parent reference, and not at 0 as in
  // $STANDARD_INFORMATION.
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(le_s64(fv, 8 * t), stamp);
  EXPECT_EQ(le_s64(fv, FileNameValue::kAllocatedSize), 4096);
  EXPECT_EQ(le_s64(fv, FileNameValue::kDataSize), 4000);
  EXPECT_EQ(le_u32(fv, FileNameValue::kReparseOrEa), 0x18u);
  EXPECT_EQ(FileNameValue::name_space(fv), NS_WIN32);
  // Named streams in collation order, each with the next instance number.
  const u8* a = attr_at(rec, AT_DATA, 0);
  const u8* b = attr_at(rec, AT_DATA, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(AttrHeader::name_units(a), 1);
  EXPECT_EQ(le_u16(a, AttrHeader::name_offset(a)), 'a');
  // The resident header takes 0x18 bytes and the name of one unit two more; the value starts at
  // the next multiple of 8.
  EXPECT_EQ(AttrHeader::value_offset(a), 0x20);
  EXPECT_EQ(AttrHeader::instance(b), 2);
  EXPECT_EQ(AttrHeader::instance(a), 3);
  // Three would be too few and five too many: the refused calls must not have used up a number.
  EXPECT_EQ(FileRecord::next_instance(r), 4);
  EXPECT_TRUE(mft_record_counts_ok(r));

  // The long form carries the security id.
  std::vector<u8> longer = blank_record(vol);
  // A security id other than 0 calls for the longer value, 0x48 bytes instead of 0x30, since the
  // id lies at 0x34, behind the end of the short form.
  ASSERT_EQ(chk_record_add_std_info(vol, longer.data(), 0, 0x101), 0);
  si = attr_at(longer, AT_STANDARD_INFORMATION);
  ASSERT_TRUE(si);
  EXPECT_EQ(AttrHeader::value_length(si), 0x48u);
  EXPECT_EQ(le_u32(AttrHeader::value(si), 0x34), 0x101u);
}

TEST(RecordBuilders, NonResidentValueLandsInItsClusters) {
  // The attribute is built in a record in memory, but its value goes to real clusters of the
  // volume; the test decodes the runlist and reads them back from the device.
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  Volume* vol = m.vol;
  std::vector<u8> rec = blank_record(vol);
  ASSERT_EQ(chk_record_add_std_info(vol, rec.data(), 0, 0), 0);
  // 100 bytes short of three clusters, so that the last cluster has a tail which must be zeroed.
  // With 4096-byte clusters that is a value of 12188 bytes in an allocation of 12288.
  std::vector<u8> value(3 * vol->cluster_bytes - 100);
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<u8>(i * 13 + 1);
  ASSERT_EQ(chk_record_add_nonresident(vol, rec.data(), AT_DATA, nullptr, 0, 1,
                                       0, value.data(), value.size()),
            0);
  const u8* a = attr_at(rec, AT_DATA);
  ASSERT_TRUE(a);
  EXPECT_EQ(AttrHeader::non_resident(a), 1);
  // The header of a non-resident attribute that is neither named nor compressed is 0x40 bytes
  // long, and the mapping pairs follow it.
  EXPECT_EQ(AttrHeader::pairs_offset(a), 0x40);
  EXPECT_EQ(AttrHeader::lowest_vcn(a), 0);
  // The highest VCN is inclusive: three clusters are 0 to 2.
  EXPECT_EQ(AttrHeader::highest_vcn(a), 2);
  EXPECT_EQ(AttrHeader::allocated_size(a), 3 * s64{vol->cluster_bytes});
  EXPECT_EQ(AttrHeader::data_size(a), static_cast<s64>(value.size()));
  EXPECT_EQ(AttrHeader::initialized_size(a), static_cast<s64>(value.size()));
  MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, a, nullptr));
  ASSERT_TRUE(rl);
  // Filled with a value other than 0, so that bytes which were not read cannot pass for the zeroed
  // tail.
  std::vector<u8> back(3 * vol->cluster_bytes, 0xee);
  s64 at = 0;
  // The runs may lie anywhere, so they are read one after the other into one buffer; an element of
  // length 0 ends the list. Each cluster must also be marked as used in the bitmap.
  for (const RunEntry* e = rl.get(); e->length; ++e) {
    ASSERT_GE(e->lcn, 0);
    for (s64 k = 0; k < e->length; ++k)
      EXPECT_GT(util_cluster_bit(vol, e->lcn + k), 0) << e->lcn + k;
    const s64 n = e->length * vol->cluster_bytes;
    ASSERT_EQ(dev_read_at(vol->device, e->lcn * vol->cluster_bytes, n,
                          back.data() + at),
              n);
    at += n;
  }
  EXPECT_TRUE(std::equal(value.begin(), value.end(), back.begin()));
  for (std::size_t i = value.size(); i < back.size(); ++i)
    ASSERT_EQ(back[i], 0) << i;
  // No record on the volume refers to these clusters, so they are given back here, or they would
  // stay allocated.
  EXPECT_EQ(cluster_release_runlist(vol, rl.get()), 0);
}

TEST(RecordLookup, WalksABareRecord) {
  // A record is built with two named streams and an index root, and lookups are run over it with
  // names and values that hit, miss or fall between.
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  Volume* vol = m.vol;
  std::vector<u8> rec = blank_record(vol);
  u8* r = rec.data();
  ASSERT_EQ(chk_record_add_std_info(vol, r, 0, 0), 0);
  ASSERT_EQ(chk_record_add_resident(vol, r, AT_DATA, "b", 1, 0, 0, 0, "22", 2),
            0);
  ASSERT_EQ(chk_record_add_resident(vol, r, AT_DATA, "D", 1, 0, 0, 0, "4", 1),
            0);
  ASSERT_EQ(chk_record_add_resident(vol, r, AT_INDEX_ROOT, nullptr, 0, 0, 0,
                                    0, "x", 1),
            0);
  // The streams are called "b" and "D". These names are written in the other case, or lie between
  // the two, to show how the case mode decides.
  const u16 b[] = {'B'};
  const u16 c[] = {'c'};
  const u16 d[] = {'d'};
  struct Case {
    const char* what;
    u32 type;
    const u16* name;
    u32 name_len;
    CaseMode mode;
    const char* value;
    int result;
    int err;
    // A miss is also checked for where the search stopped, which is at the attribute that sorts
    // after the one wanted. $BITMAP sorts after $INDEX_ROOT, so that search stops at the end mark.
    u32 at_type;  // of search->attr afterwards
  };
  // A null name takes an attribute with any name, while EmptyName with length 0 asks for the
  // unnamed one, which is missing here. The streams are in order without regard to case: b stands
  // before D although the code of "D" is the smaller one.
  const Case cases[] = {
      {"any type", AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0, 0,
       AT_STANDARD_INFORMATION},
      {"unnamed $DATA: the named ones sort after", AT_DATA, EmptyName, 0,
       CASE_SENSITIVE, nullptr, -1, ENOENT, AT_DATA},
      {"B ignoring case", AT_DATA, b, 1, IGNORE_CASE, nullptr, 0, 0, AT_DATA},
      {"B exactly: before b", AT_DATA, b, 1, CASE_SENSITIVE, nullptr, -1,
       ENOENT, AT_DATA},
      {"d ignoring case", AT_DATA, d, 1, IGNORE_CASE, nullptr, 0, 0, AT_DATA},
      {"c: between b and D", AT_DATA, c, 1, IGNORE_CASE, nullptr, -1, ENOENT,
       AT_DATA},
      {"b with its value", AT_DATA, b, 1, IGNORE_CASE, "22", 0, 0, AT_DATA},
      {"b with a shorter value", AT_DATA, b, 1, IGNORE_CASE, "2", -1, ENOENT,
       AT_DATA},
      {"$BITMAP: past the index root", AT_BITMAP, nullptr, 0, CASE_SENSITIVE,
       nullptr, -1, ENOENT, AT_END},
  };
  for (const Case& k : cases) {
    AttrSearch* s = attr_search_new(nullptr, r);
    ASSERT_TRUE(s);
    errno = 0;
    const u32 vlen = k.value ? static_cast<u32>(std::strlen(k.value)) : 0;
    EXPECT_EQ(chk_record_lookup(vol, k.type, k.name, k.name_len, k.mode,
                                k.value, vlen, s),
              k.result)
        << k.what;
    if (k.result) {
      EXPECT_EQ(errno, k.err) << k.what;
    }
    EXPECT_EQ(AttrHeader::type(s->attr), k.at_type) << k.what;
    attr_search_free(s);
  }
  // A later call goes on after the attribute found.
  AttrSearch* s = attr_search_new(nullptr, r);
  ASSERT_EQ(chk_record_lookup(vol, AT_DATA, nullptr, 0, CASE_SENSITIVE,
                              nullptr, 0, s), 0);
  ASSERT_EQ(chk_record_find_attr(vol, AT_DATA, nullptr, 0, CASE_SENSITIVE,
                                 nullptr, 0, s), 0);
  EXPECT_EQ(le_u16(s->attr, AttrHeader::name_offset(s->attr)), 'D');
  attr_search_free(s);

  // Damage: a record length of 0, an attribute past the record.
  struct Damage {
    const char* what;
    u32 length;
  };
  const Damage damage[] = {{"length 0", 0},
                           {"past the record", vol->record_bytes}};
  for (const Damage& dmg : damage) {
    std::vector<u8> bad = rec;
    // The vector itself is not const; attr_at merely returns a const pointer. The attribute is
    // found while the copy is still sound and spoilt after that.
    u8* a = const_cast<u8*>(attr_at(bad, AT_DATA));
    AttrHeader::set_length(a, dmg.length);
    AttrSearch* ds = attr_search_new(nullptr, bad.data());
    errno = 0;
    // The index root sorts after $DATA, so the search has to step over the damaged attribute and
    // cannot succeed before it.
    EXPECT_EQ(chk_record_lookup(vol, AT_INDEX_ROOT, nullptr, 0,
                                CASE_SENSITIVE, nullptr, 0, ds),
              -1)
        << dmg.what;
    EXPECT_EQ(errno, EIO) << dmg.what;
    attr_search_free(ds);
  }
  // A record claiming more bytes than its buffer holds: the builders would
  // open room past the buffer.
  {
    std::vector<u8> bad = rec;
    le_put_u32(bad.data(), FileRecord::kBytesAllocated, 2 * vol->record_bytes);
    AttrSearch* ds = attr_search_new(nullptr, bad.data());
    errno = 0;
    EXPECT_EQ(chk_record_lookup(vol, AT_DATA, nullptr, 0, CASE_SENSITIVE,
                                nullptr, 0, ds),
              -1);
    EXPECT_EQ(errno, EIO);
    attr_search_free(ds);
    // The builder must refuse on the same ground, with the error as its return value, before it
    // moves anything in the buffer.
    EXPECT_EQ(chk_record_add_resident(vol, bad.data(), AT_EA, nullptr, 0, 0, 0,
                                      0, "x", 1),
              -EIO);
  }
  // Refusals: no search; a search over an inode with an attribute list.
  errno = 0;
  EXPECT_EQ(chk_record_lookup(vol, AT_DATA, nullptr, 0, CASE_SENSITIVE,
                              nullptr, 0, nullptr),
            -1);
  EXPECT_EQ(errno, EINVAL);
  // A file with enough fragments to need an attribute list. Its attributes are spread over several
  // records, so a lookup in the base record alone could miss one that exists, and it is refused.
  const testing::FixtureFile* frag = fx.fv.file_labelled("fragmented a");
  ASSERT_TRUE(frag);
  Inode* ni = inode_fetch(vol, frag->record);
  ASSERT_TRUE(ni);
  ASSERT_TRUE(ni->state_bits & IS_HAS_ALIST);
  AttrSearch* ls = attr_search_new(ni, nullptr);
  errno = 0;
  EXPECT_EQ(chk_record_lookup(vol, AT_DATA, nullptr, 0, CASE_SENSITIVE,
                              nullptr, 0, ls),
            -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // The search goes back to its start before it is used again. The list itself is held in the base
  // record, so asking for that type is allowed.
  attr_search_reset(ls);
  EXPECT_EQ(chk_record_lookup(vol, AT_ATTRIBUTE_LIST, nullptr, 0,
                              CASE_SENSITIVE, nullptr, 0, ls),
            0);
  attr_search_free(ls);
  EXPECT_EQ(inode_release(ni), 0);
}

// The blocks-per-index-block byte of an empty root for each geometry.
TEST(EmptyIndexRoot, BlockUnitsPerGeometry) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  Volume* vol = m.vol;
  Inode* dir = open_dir(vol, "/docs/deep/er/still");
  ASSERT_TRUE(dir);
  drop_index(dir);
  // Two ways of counting. A block at least as large as a cluster is counted in clusters: 4096 /
  // 1024 = 4. A smaller one is counted in units of 512 bytes: 4096 / 512 = 8, also where sectors
  // have 4096 bytes. Sizes below one sector (256, or 2048 on 4096) and sizes that are no power of
  // two (3072, 6144) are refused.
  struct Case {
    u32 block, sector, cluster;
    int result;
    int err;
    u8 units;
  };
  const Case cases[] = {
      {4096, 512, 8192, 0, 0, 8},   {4096, 512, 1024, 0, 0, 4},
      {4096, 512, 4096, 0, 0, 1},   {4096, 4096, 65536, 0, 0, 8},
      {4096, 4096, 8192, 0, 0, 8},  {2048, 4096, 8192, -1, EINVAL, 0},
      {8192, 512, 4096, 0, 0, 2},   {3072, 512, 4096, -1, EINVAL, 0},
      {256, 512, 4096, -1, EINVAL, 0}, {6144, 512, 4096, -1, EINVAL, 0},
  };
  // The volume stays mounted with its true geometry; the copy is there to put the three changed
  // fields back.
  const Volume saved = *vol;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + "/" + std::to_string(c.sector) +
                 "/" + std::to_string(c.cluster));
    vol->index_block_bytes = c.block;
    vol->sector_bytes = static_cast<u16>(c.sector);
    vol->cluster_bytes = c.cluster;
    errno = 0;
    const int r = chk_create_index_root(dir, I30Name, kI30NameUnits,
                                        AT_FILE_NAME, COLLATE_FILE_NAME);
    // Restored before the first assertion and before the attribute is read, because a fatal
    // assertion would leave the test with a false geometry and the calls below work on the real
    // volume.
    vol->index_block_bytes = saved.index_block_bytes;
    vol->sector_bytes = saved.sector_bytes;
    vol->cluster_bytes = saved.cluster_bytes;
    ASSERT_EQ(r, c.result);
    if (r) {
      EXPECT_EQ(errno, c.err);
      // A refused case has created no root, so there is nothing to read or to delete.
      continue;
    }
    AttrHandle* h = attr_acquire(dir, AT_INDEX_ROOT, I30Name, kI30NameUnits);
    ASSERT_TRUE(h);
    std::vector<u8> v(48);
    ASSERT_EQ(attr_read_at(h, 0, 48, v.data()), 48);
    // The head of the root: indexed type at 0 (0x30 is $FILE_NAME), collation rule at 4, block
    // size at 8 and the unit count at 12.
    EXPECT_EQ(le_u32(v.data(), 0), 0x30u);
    EXPECT_EQ(le_u32(v.data(), 4), 1u);
    EXPECT_EQ(le_u32(v.data(), 8), c.block);
    EXPECT_EQ(v[12], c.units);
    // The next case creates the same attribute again, so this one has to go first.
    EXPECT_EQ(attr_delete(h), 0);
    attr_release(h);
  }
  // A view index root: no indexed type.
  ASSERT_EQ(chk_create_index_root(dir, I30Name, kI30NameUnits, 0,
                                  COLLATE_ULONG),
            0);
  const u8* root = index_root_peek(dir, I30Name, kI30NameUnits);
  ASSERT_TRUE(root);
  EXPECT_EQ(IndexRootValue::indexed_type(root), 0u);
  EXPECT_EQ(IndexRootValue::collation_rule(root), u32{COLLATE_ULONG});
  EXPECT_EQ(inode_release(dir), 0);
}

// Writes through a runlist onto the fault device: holes skip their bytes,
// the tail of the last run is zeroed, runs outside the volume and failing
// or idle writes are reported.
TEST(RunsWrite, HolesTailsAndFailures) {
  constexpr u32 kCluster = 512;
  // The device lives in memory, 64 clusters long, so its content can be inspected directly.
  FaultDevice fd(64 * kCluster);
  ASSERT_EQ(fd.open(O_RDWR), 0);
  // A bare volume with no mount behind it; the cluster size, its shift and the cluster count set
  // below are what this test supplies. Size and shift must agree: 1 << 9 = 512.
  MallocPtr<Volume> vol(vol_new());
  ASSERT_TRUE(vol);
  vol->cluster_bytes = kCluster;
  vol->cluster_shift = 9;
  vol->cluster_count = 64;
  // A known fill shows afterwards which clusters were left alone.
  std::fill(fd.memory().begin(), fd.memory().end(), 0xcc);
  // 2460 bytes: five clusters less 100, so the last of them is written partly with data and partly
  // with zeros.
  std::vector<u8> data(5 * kCluster - 100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  // Clusters 0 and 1 of the value go to 10 and 11 on the device, cluster 2 is a hole, 3 and 4 go
  // to 20 and 21.
  const RunEntry rl[] = {{0, 10, 2}, {2, RUN_HOLE, 1}, {3, 20, 2},
                         {5, RUN_END, 0}};
  s64 written = 0;
  // Two different counts: the result is the 2460 bytes of the value, hole included, while
  // `written` is what reached the device, four clusters or 2048 bytes, zeroed tail included.
  EXPECT_EQ(chk_runs_write(vol.get(), fd.dev(), rl, data.data(), data.size(),
                           &written),
            static_cast<s64>(data.size()));
  EXPECT_EQ(written, 4 * kCluster);
  const std::vector<u8>& mem = fd.memory();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * kCluster,
                         mem.begin() + 10 * kCluster));
  // The data for cluster 20 starts at the third cluster of the value: the 512 bytes that belong to
  // the hole are passed over and not moved up.
  EXPECT_TRUE(std::equal(data.begin() + 3 * kCluster, data.end(),
                         mem.begin() + 20 * kCluster));
  // The value fills 924 bytes of the last run; bytes 924 to 1023 must be zero and not the old
  // fill.
  for (u32 i = 2 * kCluster - 100; i < 2 * kCluster; ++i)
    ASSERT_EQ(mem[20 * kCluster + i], 0) << i;
  // The clusters right behind both runs still have the fill, so nothing was written past a run.
  EXPECT_EQ(mem[12 * kCluster], 0xcc);
  EXPECT_EQ(mem[22 * kCluster], 0xcc);

  struct Case {
    const char* what;
    // Called after the old faults are cleared. Faults are numbered by the device's running call
    // count, which is why each one is placed relative to the calls made so far.
    std::function<void()> arm;
    RunEntry first;
    s64 result;
    int err;
    s64 written;
  };
  const Case cases[] = {
      {"a failing write", [&] { fd.fail(FaultDevice::kWrite, fd.calls(FaultDevice::kWrite) + 1); },
       {0, 10, 1}, -1, EIO, 0},
      {"a failing seek", [&] { fd.fail(FaultDevice::kSeek, fd.calls(FaultDevice::kSeek) + 1); },
       {0, 10, 1}, -1, EIO, 0},
      {"three writes that move nothing",
       [&] {
         // The first write moves 100 bytes and the next three move none, at which point the writer
         // gives up: it returns the 100 bytes it got down, without an error.
         const int n = fd.calls(FaultDevice::kWrite);
         fd.shorten(FaultDevice::kWrite, n + 1, 100);
         for (int k = 2; k <= 4; ++k) fd.shorten(FaultDevice::kWrite, n + k, 0);
       },
       {0, 10, 1}, 100, 0, 100},
      {"a run past the volume", [] {}, {0, 63, 2}, -1, EINVAL, 0},
      {"a run ending past the volume", [] {}, {0, INT64_MAX, 2}, -1, EINVAL, 0},
  };
  for (const Case& c : cases) {
    fd.clear_faults();
    c.arm();
    // A list of one run and its end. The run from cluster 63 for 2 would end at 65 of 64. The one
    // that starts at INT64_MAX would overflow if start and length were simply added.
    const RunEntry one[] = {c.first, {c.first.length, RUN_END, 0}};
    s64 w = 0;
    errno = 0;
    EXPECT_EQ(chk_runs_write(vol.get(), fd.dev(), one, data.data(), kCluster,
                             &w),
              c.result)
        << c.what;
    // The idle-write case returns a count, so errno says nothing there.
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err) << c.what;
    }
    EXPECT_EQ(w, c.written) << c.what;
  }
  fd.clear_faults();
  // With the device marked read-only the full write must be refused with EROFS; the mark is taken
  // off again afterwards.
  fd.dev()->state_bits |= DS_READ_ONLY;
  errno = 0;
  EXPECT_EQ(chk_dev_write_full(fd.dev(), data.data(), 10), -1);
  EXPECT_EQ(errno, EROFS);
  fd.dev()->state_bits &= ~DS_READ_ONLY;
}

// The record the walk is deleting stays out of the rebuilt index; a run past
// its time limit still rebuilds the whole index (its caller tests the limit
// before it starts: an index cut short would lose every name after the cut).
TEST(IndexRebuild, TargetAndTimeLimit) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  // The target is one of the children of /docs, so without the exclusion it would be indexed
  // again. /links is used for the time limit and has nothing to do with it.
  const u64 target = record_of(fx.fv, "/docs", "small.txt");
  Inode* docs = open_dir(m.vol, "/docs");
  Inode* links = open_dir(m.vol, "/links");
  ASSERT_TRUE(docs && links);
  drop_index(docs);
  drop_index(links);
  CheckRun run{};
  run.target_ref = mref_make(target, 1);
  ASSERT_EQ(chk_rebuild_dir_index(m.vol, docs, &run), 0);
  for (const FixtureName& n : fx.fv.names) {
    if (n.dir != "/docs") continue;
    const u64 ref = dir_lookup_text(docs, n.name.c_str());
    // A name not found gives all ones, and the record part of that is the full record mask. One
    // comparison thus covers both the excluded file and those that must be present.
    EXPECT_EQ(mref_record(ref), n.record == target ? kMftRefRecordMask
                                                  : n.record)
        << n.name;
  }
  CheckRun late{};
  late.timed_out = 1;
  ASSERT_EQ(chk_rebuild_dir_index(m.vol, links, &late), 0);
  std::size_t listed = 0;
  for (const FixtureName& n : fx.fv.names) {
    if (n.dir != "/links") continue;
    ++listed;
    EXPECT_EQ(mref_record(dir_lookup_text(links, n.name.c_str())), n.record)
        << n.name;
  }
  // Without a name in /links the loop above would have checked nothing.
  EXPECT_GT(listed, 0u);
  // Equal counts also rule out extra or repeated entries, which the lookups by name would not
  // notice.
  EXPECT_EQ(entries(links).size(), listed);
  EXPECT_EQ(inode_release(links), 0);
  EXPECT_EQ(inode_release(docs), 0);
}

// On other geometries (4 KiB records with 512-byte clusters: index blocks
// of several clusters; 4 KiB sectors with 64 KiB clusters: blocks smaller
// than a cluster) the root, the directory with index blocks and the one
// with hard links are rebuilt, and the root is rebuilt from nothing.
TEST(IndexRebuild, OtherGeometries) {
  struct Geometry {
    const char* tag;
    s64 bytes;
    std::vector<std::string> args;
  };
  const Geometry geometries[] = {
      {"s512_c512_r4k", 16 << 20, {"-s", "512", "-c", "512", "-l"}},
      {"s4k_c64k_r4k", 64 << 20, {"-s", "4096", "-c", "65536", "-l"}},
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(g.tag);
    TempFile img(g.bytes, "oak-rebuild-geometry");
    const testing::ProgramResult f =
        testing::format_image_with(OAKFORM_PATH, img, g.args);
    ASSERT_EQ(f.status, 0) << f.out;
    FixtureVolume fv;
    {
      Mounted m(img.path(), 0);
      ASSERT_TRUE(m.vol) << strerror(errno);
      ASSERT_EQ(vol_count_free(m.vol), 0);
      std::string why;
      ASSERT_TRUE(testing::fixture_build(m.vol, kSeed, &fv, &why)) << why;
      ASSERT_EQ(m.unmount(), 0);
    }
    {
      Mounted m(img.path(), kCheckerMount);
      ASSERT_TRUE(m.vol);
      // All three are opened before the first index goes, because the paths lead through the root,
      // whose index is the first to be deleted.
      std::vector<Inode*> dirs;
      for (const char* path : {"", "/many", "/links"}) {
        dirs.push_back(open_dir(m.vol, path));
        ASSERT_TRUE(dirs.back()) << path;
      }
      for (Inode* d : dirs) {
        const auto before = identities(d);
        // The root value's head as the formatter and directory creation
        // wrote it: type, rule, block size, blocks per index block.
        const u8* old_root = index_root_peek(d, I30Name, kI30NameUnits);
        ASSERT_TRUE(old_root);
        // Copied, because old_root points to bytes that the deletion of the index removes.
        const std::vector<u8> head(old_root, old_root + 16);
        drop_index(d);
        CheckRun run{};
        ASSERT_EQ(chk_rebuild_dir_index(m.vol, d, &run), 0) << strerror(errno);
        EXPECT_EQ(identities(d), before) << d->record_number;
        const u8* new_root = index_root_peek(d, I30Name, kI30NameUnits);
        ASSERT_TRUE(new_root);
        // The 16 bytes include the blocks-per-index-block value, which is counted differently when
        // a block is smaller than a cluster; the rebuild has to arrive at what the volume had.
        EXPECT_EQ(std::vector<u8>(new_root, new_root + 16), head)
            << d->record_number;
        EXPECT_EQ(inode_release(d), 0);
      }
      ASSERT_EQ(m.unmount(), 0);
    }
    expect_clean(img.path(), g.tag);
    {
      Mounted m(img.path(), kCheckerMount);
      ASSERT_TRUE(m.vol);
      // A separate mount for the root record itself: the reset drops what it held, and the
      // recreation and the index rebuild bring it back before the paths below are opened.
      ASSERT_EQ(chk_reset_record(m.vol, mref_make(5, 5)), 0);
      ASSERT_EQ(chk_recreate_dir_record(m.vol, mref_make(5, 5), mref_make(5, 5),
                                        ".", 0),
                0);
      Inode* root = inode_fetch(m.vol, 5);
      ASSERT_TRUE(root);
      CheckRun run{};
      ASSERT_EQ(chk_rebuild_dir_index(m.vol, root, &run), 0);
      AttrHandle* sd = attr_acquire(root, AT_SECURITY_DESCRIPTOR, EmptyName, 0);
      ASSERT_TRUE(sd);
      EXPECT_EQ(sd->data_size, kRootDirSdSize);
      attr_release(sd);
      EXPECT_EQ(inode_release(root), 0);
      ASSERT_EQ(m.unmount(), 0);
    }
    Mounted m(img.path(), 0);
    ASSERT_TRUE(m.vol) << strerror(errno);
    for (const FixtureName& n : fv.names) {
      Inode* ni = dir_open_path(m.vol, nullptr, n.path().c_str());
      ASSERT_TRUE(ni) << n.path() << " " << strerror(errno);
      EXPECT_EQ(ni->record_number, n.record) << n.path();
      EXPECT_EQ(inode_release(ni), 0);
    }
  }
}

// A directory whose name gives itself as its parent is not indexed in
// itself: the tree would loop.
TEST(IndexRebuild, SelfParentIsNotIndexed) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  auto img = fresh_copy();
  Mounted m(img->path(), kCheckerMount);
  ASSERT_TRUE(m.vol);
  Volume* vol = m.vol;
  const u64 still = record_of(fx.fv, "/docs/deep/er", "still");
  std::vector<u8> rec(vol->record_bytes);
  ASSERT_EQ(mft_read_one(vol, still, rec.data()), 0);
  u8* fn = util_record_attr_of_type(AT_FILE_NAME, rec.data());
  ASSERT_TRUE(fn);
  // The reference carries the record's current sequence number, so it is a valid reference to the
  // directory itself. What keeps the name out must be the comparison with the directory and not a
  // stale sequence.
  le_put_u64(fn + AttrHeader::value_offset(fn), FileNameValue::kParentRef,
             mref_make(still, FileRecord::sequence(rec.data())));
  // Written before the inode is fetched, so that the open directory and the scan of $MFT both see
  // the changed parent.
  ASSERT_EQ(mft_write_one(vol, still, rec.data()), 0);
  Inode* dir = inode_fetch(vol, still);
  ASSERT_TRUE(dir);
  drop_index(dir);
  CheckRun run{};
  ASSERT_EQ(chk_rebuild_dir_index(vol, dir, &run), 0) << strerror(errno);
  // With itself as its parent the directory matches its own scan, so the entry is missing only if
  // the rebuild leaves this case out on purpose.
  EXPECT_TRUE(entries(dir).empty());
  EXPECT_EQ(inode_release(dir), 0);
}

}  // namespace
}  // namespace oak
