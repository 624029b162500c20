// Directory create, link and unlink on the library-made fixture volume:
// sleuthkit reads the tree exactly as built (names with their DOS halves,
// contents, link counts), a remount finds everything again and the volume
// check is clean; the layouts of new records; the unlink table; a
// duplicate name; and each failing device write of a create and an
// unlink in turn.
#include "files/dir_create.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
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
#include "attrs/attr_write.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "security/objid_store.h"
#include "testing/fault_device.h"
#include "testing/fixture_image.h"
#include "testing/fixture_volume.h"
#include "testing/fls_names.h"
#include "testing/mounted_volume.h"
#include "testing/ntfs_image.h"
#include "testing/stop_sweep.h"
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
using testing::fls_names;
using testing::run_program;
using testing::TempFile;

// Both the shared fixture and SameSeedSameVolume build from this value, so that test compares two
// builds of the same input. Records, names and hashes in the tests are looked up in the fixture's
// own description, not written out for one seed.
constexpr u64 kSeed = 0x5eed;

// Widens each byte to one 16-bit unit without decoding, so it is right for ASCII text only. The
// string's own length is used, so an embedded zero survives: the three bytes a, 0, b become three
// units.
std::vector<u16> utf16(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

struct Mounted : testing::MountedVolume {
  explicit Mounted(const std::string& path)
      : MountedVolume(path, 0, kExpectFreeCounted) {}
  explicit Mounted(Device* device)
      : MountedVolume(device, 0, kExpectFreeCounted) {}
};

// One fixture image per process; each test works on a copy.
const testing::FixtureImage& fixture() {
  // A function-local static is built on the first call and then reused, and the pointer is never
  // deleted here, so references handed out stay valid until the process ends. Building can fail,
  // which is why users of the image assert fx.img first.
  static const testing::FixtureImage* f =
      testing::make_fixture_image(OAKFORM_PATH, kSeed);
  return *f;
}

// The copy is made from the bytes held in memory, so what one test writes never reaches another.
// The returned pointer owns the temporary file. Declare it before the Mounted that uses it, so
// that the mount is destroyed first.
std::unique_ptr<TempFile> fresh_copy() {
  return testing::image_copy(fixture().bytes, "oak-dircreate");
}

// A failing istat is recorded as a test failure, but its output is still returned, so callers
// search whatever text there is and go on.
std::string istat_text(const TempFile& img, u64 record) {
  const testing::ProgramResult r = run_program(
      {testing::program_path("istat"), img.path(), std::to_string(record)});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// The attribute id of a $DATA stream from istat's listing.
std::string data_address(const std::string& istat, u64 record,
                         const std::string& stream) {
  // icat reads the unnamed $DATA when it is given the bare record number, so the default stream
  // needs no attribute address.
  if (stream.empty()) return std::to_string(record);
  std::istringstream in(istat);
  std::string line;
  while (std::getline(in, line)) {
    // 128 is the type code of $DATA, so this picks the lines of data streams. The name is then
    // matched together with the space or tab after it, so that a stream called "ab" is not taken
    // for one called "a".
    const auto t = line.find("Type: $DATA (128-");
    if (t == std::string::npos) continue;
    if (line.find("Name: " + stream + " ") == std::string::npos &&
        line.find("Name: " + stream + "\t") == std::string::npos)
      continue;
    // Cuts out what stands between the parentheses. For record 70 and a line with "Type: $DATA
    // (128-4)" the result is "70-128-4", the record-type-id form that icat takes.
    const auto start = t + std::strlen("Type: $DATA (");
    return std::to_string(record) + "-" +
           line.substr(start, line.find(')', start) - start);
  }
  // No line matched. A real address is never empty, so the caller can assert on this and print the
  // whole listing.
  return "";
}

std::vector<u8> read_stream(Inode* ni, const std::string& stream) {
  const std::vector<u16> n = utf16(stream);
  AttrHandle* h = stream.empty()
                      ? attr_acquire(ni, AT_DATA, EmptyName, 0)
                      : attr_acquire(ni, AT_DATA, n.data(),
                                     static_cast<u32>(n.size()));
  // A stream that cannot be opened, or that reads short below, comes back as these two marker
  // bytes. The hash comparison in the caller then fails with a message instead of the helper
  // stopping the test. An empty stream is a proper result and skips the read.
  if (!h) return {0xde, 0xad};
  std::vector<u8> v(static_cast<std::size_t>(h->data_size));
  const s64 got = v.empty() ? 0 : attr_read_at(h, 0, h->data_size, v.data());
  attr_release(h);
  if (got != static_cast<s64>(v.size())) return {0xde, 0xad};
  return v;
}

// Every name the fixture made (but those in `gone`) is found by the path
// walk with its record, and every file left holds its streams.
void expect_tree(Volume* vol, const FixtureVolume& fv,
                 const std::set<std::string>& gone, const std::string& what) {
  // A file with several names is met once for each, and the set makes its streams be read only
  // once. A file that loses one name but keeps another is still read; one whose names are all in
  // `gone` is left out. A failed ASSERT here leaves only this helper, so the calling test goes on.
  std::set<u64> records;
  for (const FixtureName& n : fv.names) {
    if (gone.count(n.path())) continue;
    Inode* ni = dir_open_path(vol, nullptr, n.path().c_str());
    ASSERT_TRUE(ni) << what << ": " << n.path() << " " << strerror(errno);
    EXPECT_EQ(ni->record_number, n.record) << what << ": " << n.path();
    EXPECT_EQ(inode_release(ni), 0);
    records.insert(n.record);
  }
  for (u64 rec : records) {
    const FixtureFile* f = fv.file(rec);
    ASSERT_TRUE(f);
    Inode* ni = inode_fetch(vol, rec);
    ASSERT_TRUE(ni) << what;
    for (const auto& s : f->streams)
      EXPECT_EQ(testing::fixture_hash(read_stream(ni, s.name)), s.hash)
          << what << ": " << f->label << " stream '" << s.name << "'";
    EXPECT_EQ(inode_release(ni), 0);
  }
}

void expect_clean(Volume* vol, const std::string& what) {
  const testing::VolumeFindings f = testing::volume_check(vol);
  EXPECT_TRUE(f.clean()) << what << "\n" << f.text();
}

bool sleuthkit() {
  return testing::have_program("fls") && testing::have_program("icat") &&
         testing::have_program("istat");
}

TEST(FixtureVolume, SleuthkitReadsTheTreeAsBuilt) {
  OAK_REQUIRE(sleuthkit(), "sleuthkit is not installed");
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  const FixtureVolume& fv = fx.fv;
  const std::map<std::string, u64> listed = fls_names(*fx.img);
  std::map<u64, std::string> istats;
  // istat runs once for each file and its text is kept, since the loop over names and the loop
  // over files both search it. A record missing from fv.files would give an empty text through
  // operator[], so the searches below fail instead of passing.
  for (const FixtureFile& f : fv.files)
    istats[f.record] = istat_text(*fx.img, f.record);
  int dos = 0, win32 = 0, both = 0, posix = 0;
  for (const FixtureName& n : fv.names) {
    // fls shows every name but the DOS halves, which istat lists with the
    // file's other names.
    EXPECT_NE(istats[n.record].find("Name: " + n.name + "\n"),
              std::string::npos)
        << n.path();
    auto it = listed.find(n.path());
    // A DOS half must be absent from the fls listing, so finding one there is the error. These
    // names are settled by the istat search above and skip the record comparison below, which
    // needs an entry in the listing.
    if (n.name_space == NS_DOS) {
      EXPECT_EQ(it, listed.end()) << n.path();
      ++dos;
      continue;
    }
    ASSERT_NE(it, listed.end()) << "fls does not list " << n.path();
    EXPECT_EQ(it->second, n.record) << n.path();
    win32 += n.name_space == NS_WIN32;
    both += n.name_space == NS_WIN32_AND_DOS;
    posix += n.name_space == NS_POSIX;
  }
  // These lower bounds guard the test itself: if the fixture stopped making names of one
  // namespace, the loop above would pass without having checked that kind.
  EXPECT_GE(dos, 2);
  EXPECT_GE(win32, 3);
  EXPECT_GE(both, 1);
  EXPECT_GT(posix, 100);
  int alists = 0, named = 0, objids = 0;
  for (const FixtureFile& f : fv.files) {
    const std::string& istat = istats[f.record];
    EXPECT_NE(istat.find("Links: " + std::to_string(f.links) + "\n"),
              std::string::npos)
        << f.label << "\n" << istat;
    if (f.needs_alist) {
      EXPECT_NE(istat.find("$ATTRIBUTE_LIST"), std::string::npos) << f.label;
      ++alists;
    }
    if (!f.object_id.empty()) {
      EXPECT_NE(istat.find("$OBJECT_ID"), std::string::npos) << f.label;
      ++objids;
    }
    // The two ways to hold security are exclusive: a file with security id 0 carries a descriptor
    // attribute of its own, and a file with another id must not have one. Comparing both sides as
    // booleans checks both directions at once.
    EXPECT_EQ(istat.find("$SECURITY_DESCRIPTOR") != std::string::npos,
              f.security_id == 0)
        << f.label;
    for (const auto& s : f.streams) {
      named += !s.name.empty();
      const std::string addr = data_address(istat, f.record, s.name);
      ASSERT_FALSE(addr.empty()) << f.label << " " << s.name << "\n" << istat;
      // The content is read by icat, not by the library, so the hash confirms the layout on disk
      // with a reader that shares no code with the one under test. Named streams go through the
      // address found above.
      EXPECT_EQ(testing::fixture_hash(testing::icat_bytes(*fx.img, addr)),
                s.hash)
          << f.label << " stream '" << s.name << "' (" << addr << ")";
    }
  }
  EXPECT_EQ(alists, 2);
  EXPECT_GE(named, 2);
  EXPECT_EQ(objids, 2);
  const FixtureFile* packed = fv.file_labelled("compressed");
  ASSERT_TRUE(packed);
  EXPECT_NE(istats[packed->record].find("Non-Resident, Compressed"),
            std::string::npos)
      << istats[packed->record];
  const std::string many = istat_text(*fx.img, fv.many_record);
  EXPECT_NE(many.find("$INDEX_ALLOCATION"), std::string::npos);

  // The library finds it all again, the big directory through more than
  // one level of index blocks.
  Mounted m(fx.img->path());
  ASSERT_TRUE(m.vol) << strerror(errno);
  expect_tree(m.vol, fv, {}, "remount");
  expect_clean(m.vol, "fixture");
  Inode* big = inode_fetch(m.vol, fv.many_record);
  ASSERT_TRUE(big);
  int deepest = 0;
  for (const FixtureName* n : fv.names_in("/many")) {
    // Builds a search key in the form of a file name value with only the length and the units
    // filled in. For "ab" the length byte is 2 and the units go at kName and kName + 2. The other
    // fields stay zero, and the seek must still find the entry.
    std::vector<u8> key(FileNameValue::bytes_for(
        static_cast<u32>(n->name.size())), 0);
    key[FileNameValue::kNameLength] = static_cast<u8>(n->name.size());
    for (std::size_t i = 0; i < n->name.size(); ++i)
      le_put_u16(key.data(), FileNameValue::kName + 2 * i,
                 static_cast<u16>(n->name[i]));
    IndexCursor* c = index_cursor_new(big, I30Name, kI30NameUnits);
    ASSERT_TRUE(c);
    ASSERT_EQ(index_seek_key(key.data(), static_cast<int>(key.size()), c), 0)
        << n->name;
    // An entry of a B-tree can sit in an inner node, so a single name may be found at a shallow
    // depth. The greatest depth over all names of the directory shows how far down the tree goes.
    deepest = std::max(deepest, static_cast<int>(c->depth));
    index_cursor_free(c);
  }
  EXPECT_GE(deepest, 2);
  EXPECT_EQ(inode_release(big), 0);
}

TEST(FixtureVolume, SameSeedSameVolume) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  FixtureVolume again;
  std::string why;
  // This calls the builder directly, not fixture(), which would only hand back the image already
  // made and compare it with itself.
  auto img = testing::fixture_image(OAKFORM_PATH, kSeed, &again, &why);
  ASSERT_TRUE(img) << why;
  // The sizes are asserted, not just expected, because the loops below index both vectors with one
  // counter and would run past the end of the shorter one.
  ASSERT_EQ(again.names.size(), fx.fv.names.size());
  for (std::size_t i = 0; i < again.names.size(); ++i) {
    EXPECT_EQ(again.names[i].path(), fx.fv.names[i].path());
    EXPECT_EQ(again.names[i].record, fx.fv.names[i].record);
  }
  ASSERT_EQ(again.files.size(), fx.fv.files.size());
  for (std::size_t i = 0; i < again.files.size(); ++i) {
    ASSERT_EQ(again.files[i].streams.size(), fx.fv.files[i].streams.size());
    for (std::size_t j = 0; j < again.files[i].streams.size(); ++j)
      EXPECT_EQ(again.files[i].streams[j].hash,
                fx.fv.files[i].streams[j].hash);
  }
}

// The records creation lays out, read back from the fixture.
TEST(DirCreate, NewRecordsHoldTheirTypesLayout) {
  const testing::FixtureImage& fx = fixture();
  ASSERT_TRUE(fx.img);
  Mounted m(fx.img->path());
  ASSERT_TRUE(m.vol);
  // Returns the whole value of an attribute as bytes. A missing attribute and one with an empty
  // value both give an empty vector. The handle is released before the return, so the caller may
  // release the inode at any time afterwards.
  auto value_of = [&](Inode* ni, u32 type, const u16* name, u32 len) {
    AttrHandle* h = attr_acquire(ni, type, name, len);
    if (!h) return std::vector<u8>{};
    std::vector<u8> v(static_cast<std::size_t>(h->data_size));
    if (!v.empty()) attr_read_at(h, 0, h->data_size, v.data());
    attr_release(h);
    return v;
  };
  auto fn_attributes = [&](Inode* ni) {
    // The vector returned by value_of is a temporary that lives until the end of this expression,
    // so the pointer into it is valid while the field is read.
    return FileNameValue::file_attributes(
        value_of(ni, AT_FILE_NAME, nullptr, 0).data());
  };
  struct Case {
    const char* label;
    std::vector<u8> data;  // empty with data_size -1: no $DATA
    u32 fn_bits;
    bool directory;
  };
  // 24 bytes: an eight-byte tag, "IntxBLK" and a zero, then two little-endian 64-bit numbers, here
  // 8 and 1.
  const std::vector<u8> blk = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0,
                               8,   0,   0,   0,   0,   0,   0,   0,
                               1,   0,   0,   0,   0,   0,   0,   0};
  // The character device differs from the block device in three letters of the tag and in the two
  // numbers, which become 4 and 0. The zero that ends the tag is kept from the copy.
  std::vector<u8> chr = blk;
  chr[4] = 'C'; chr[5] = 'H'; chr[6] = 'R';
  chr[8] = 4; chr[16] = 0;
  // The link's tag ends in 1, not 0, and the target follows in UTF-16LE with no terminator.
  // "docs/readme.txt" has 15 units, so the value is 8 + 30 = 38 bytes long.
  std::vector<u8> lnk = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
  for (char c : std::string("docs/readme.txt")) {
    lnk.push_back(static_cast<u8>(c));
    lnk.push_back(0);
  }
  // A fifo and a socket are told apart by their data alone: the fifo has none and the socket a
  // single zero byte. Both have the system bit, which the plain empty file at the end lacks.
  const Case cases[] = {
      {"dir still", {}, FA_HAS_NAME_INDEX | FA_ARCHIVE, true},
      {"block device", blk, FA_SYSTEM | FA_ARCHIVE, false},
      {"char device", chr, FA_SYSTEM | FA_ARCHIVE, false},
      {"symlink", lnk, FA_SYSTEM | FA_ARCHIVE, false},
      {"fifo", {}, FA_SYSTEM | FA_ARCHIVE, false},
      {"socket", {0}, FA_SYSTEM | FA_ARCHIVE, false},
      {"size empty.txt", {}, FA_ARCHIVE, false},
  };
  for (const Case& c : cases) {
    const FixtureFile* f = fx.fv.file_labelled(c.label);
    ASSERT_TRUE(f) << c.label;
    Inode* ni = inode_fetch(m.vol, f->record);
    ASSERT_TRUE(ni) << c.label;
    EXPECT_EQ(FileRecord::link_count(ni->record), 1) << c.label;
    EXPECT_EQ((FileRecord::flags(ni->record) & FR_DIRECTORY) != 0, c.directory)
        << c.label;
    EXPECT_EQ(fn_attributes(ni), c.fn_bits) << c.label;
    // The system bit must be the same in the inode's own attributes as in its file name value; the
    // other bits are compared only for the name.
    EXPECT_EQ(ni->file_attributes & FA_SYSTEM, c.fn_bits & FA_SYSTEM)
        << c.label;
    if (c.directory) {
      const std::vector<u8> root =
          value_of(ni, AT_INDEX_ROOT, I30Name, kI30NameUnits);
      // An empty directory's root is 16 bytes of root header, 16 of index header and one 16-byte
      // end entry. Counted from the index header at 16, the entries start 16 bytes on, at 32, and
      // header plus entry make the used length of 32 read at offset 20. The entry's own length is
      // at 40, and its flags at 44 hold 2, the mark of the last entry.
      ASSERT_EQ(root.size(), 48u) << c.label;
      EXPECT_EQ(le_u32(root.data(), 0), AT_FILE_NAME);
      EXPECT_EQ(le_u32(root.data(), 4), 1u);
      EXPECT_EQ(le_u32(root.data(), 8), m.vol->index_block_bytes);
      EXPECT_EQ(le_u32(root.data(), 20), 32u);
      EXPECT_EQ(le_u16(root.data(), 40), 16);
      EXPECT_EQ(le_u16(root.data(), 44), 2);
      EXPECT_EQ(dir_check_empty(ni), 0);
    } else {
      EXPECT_EQ(value_of(ni, AT_DATA, EmptyName, 0), c.data) << c.label;
    }
    // Without a security id: the short form and the 80-byte descriptor.
    EXPECT_EQ(value_of(ni, AT_STANDARD_INFORMATION, EmptyName, 0).size(), 48u);
    EXPECT_EQ(value_of(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0).size(), 80u);
    EXPECT_EQ(inode_release(ni), 0);
  }
  // With one: the long form holding it and no descriptor of its own.
  const FixtureFile* shared = fx.fv.file_labelled("size tiny.txt");
  ASSERT_TRUE(shared);
  Inode* ni = inode_fetch(m.vol, shared->record);
  ASSERT_TRUE(ni);
  const std::vector<u8> si = value_of(ni, AT_STANDARD_INFORMATION, EmptyName, 0);
  // 72 bytes against the 48 of the short form above: the added 24 bytes have the room for the
  // security id, which is read at its offset below only once the size is known to be right.
  ASSERT_EQ(si.size(), 72u);
  EXPECT_EQ(le_u32(si.data(), StdInfoValue::kSecurityId), 0x100u);
  EXPECT_TRUE(value_of(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0).empty());
  EXPECT_EQ(inode_release(ni), 0);
  // A non-empty directory is not empty.
  Inode* docs = dir_open_path(m.vol, nullptr, "/docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(dir_check_empty(docs), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(inode_release(docs), 0);
}

// Copies of the cluster bitmap and the MFT record bitmap at one moment, for comparing byte by
// byte. Two copies may differ in length, because the record bitmap can grow when records are
// added.
struct BitmapBytes {
  std::vector<u8> clusters, records;
};
BitmapBytes bitmaps(Volume* vol) {
  BitmapBytes b;
  b.clusters.resize(static_cast<std::size_t>(vol->bitmap_data->data_size));
  attr_read_at(vol->bitmap_data, 0, vol->bitmap_data->data_size,
               b.clusters.data());
  b.records.resize(static_cast<std::size_t>(vol->mft_bitmap->data_size));
  attr_read_at(vol->mft_bitmap, 0, vol->mft_bitmap->data_size,
               b.records.data());
  return b;
}

// Unlinks `path` through the library: 0 or -1 with errno.
// The file is opened by `record` when it is given, else by the path.
int unlink_path(Volume* vol, const std::string& path, u64 record = 0) {
  // The path must hold a slash. "/docs/tiny.txt" splits into "/docs" and "tiny.txt", while
  // "/Linked At Root" leaves an empty directory part, which the path walk has to take as the root.
  const auto slash = path.rfind('/');
  const std::string dir_path = path.substr(0, slash);
  const std::vector<u16> name = utf16(path.substr(slash + 1));
  Inode* dir = dir_open_path(vol, nullptr, dir_path.c_str());
  if (!dir) return -1;
  // Opening by record lets a test ask for a name that the path walk would not find, so that the
  // refusal comes from dir_unlink itself. Record 0 means that none was given.
  Inode* ni = record ? inode_fetch(vol, record)
                     : dir_open_path(vol, nullptr, path.c_str());
  if (!ni) {
    // Releasing the directory may change errno, and callers compare it with the reason for which
    // the open failed.
    ErrnoKeeper keep;
    inode_release(dir);
    return -1;
  }
  // The reference on `ni` goes to dir_unlink, on failure too, so it is not released here. The
  // directory's reference stays with this function.
  const int rc = dir_unlink(vol, nullptr, ni, dir, name.data(),
                            static_cast<u8>(name.size()));
  ErrnoKeeper keep;
  // A release that reports a failure is tried once more, which matters when a device write was
  // made to fail. ErrnoKeeper above it keeps the errno of the unlink for the caller.
  if (inode_release(dir) != 0) inode_release(dir);
  return rc;
}

TEST(DirUnlink, Table) {
  OAK_REQUIRE(sleuthkit(), "sleuthkit is not installed");
  const FixtureVolume& fv = fixture().fv;
  struct Case {
    const char* what;
    std::string path;    // the name asked for
    int result;
    int err;
    std::set<std::string> gone;  // names that go
    bool file_goes;
  };
  const Case cases[] = {
      {"Win32 name with its DOS twin", "/Long File Name.txt", 0, 0,
       {"/Long File Name.txt", "/LONGFI~1.TXT"}, true},
      {"the DOS name alone takes its twin", "/docs/ANOTHE~1.DOC", 0, 0,
       {"/docs/Another long name.doc", "/docs/ANOTHE~1.DOC"}, true},
      {"one name valid for both", "/docs/deep/readme.txt", 0, 0,
       {"/docs/deep/readme.txt"}, true},
      {"a POSIX name of a file with more", "/links/second name", 0, 0,
       {"/links/second name"}, false},
      {"a lone Win32 name", "/Linked At Root", 0, 0, {"/Linked At Root"},
       false},
      {"a Win32 name matched ignoring case", "/LINKED AT ROOT", 0, 0,
       {"/Linked At Root"}, false},
      {"a POSIX name in other case (the volume is case-sensitive)",
       "/docs/SMALL.TXT", -1, ENOENT, {}, false},
      {"the last name of a non-empty directory", "/docs/deep", -1, ENOTEMPTY,
       {}, false},
      {"the last name of an empty directory", "/docs/deep/er/still", 0, 0,
       {"/docs/deep/er/still"}, true},
      {"a name that is not there", "/docs/none such", -1, ENOENT, {}, false},
  };
  // Each case starts from its own copy of the fixture, so the cases do not depend on their order
  // and `gone` lists only what one unlink removes.
  for (const Case& c : cases) {
    auto img = fresh_copy();
    u64 record = 0;
    {
      Mounted m(img->path());
      ASSERT_TRUE(m.vol) << c.what;
      // The name as asked for may differ in case from the one stored.
      std::string found = c.path;
      if (!c.gone.empty()) found = *c.gone.rbegin();
      // The names in `gone` belong to one file, so whichever matches last gives the same record.
      // For a refused unlink the set is empty and the record stays 0.
      for (const FixtureName& n : fv.names)
        if (c.gone.count(n.path())) record = n.record;
      const u32 free_records = static_cast<u32>(m.vol->free_record_total);
      // A refused case looks for its file ignoring case. "/docs/SMALL.TXT" thus opens the record
      // of small.txt and dir_unlink has to report ENOENT itself. "/docs/none such" matches
      // nothing, stays 0, and the path walk reports the error.
      u64 open_by = record;
      if (!open_by)
        for (const FixtureName& n : fv.names)
          if (strcasecmp(n.path().c_str(), c.path.c_str()) == 0)
            open_by = n.record;
      const int rc = unlink_path(m.vol, c.path, open_by);
      EXPECT_EQ(rc, c.result) << c.what;
      if (c.result != 0) {
        EXPECT_EQ(errno, c.err) << c.what;
      }
      if (c.file_goes) {
        // Exactly one record comes back, since the files deleted by these cases have no extent
        // records. LastLinkGivesEverythingBack covers a file with several.
        EXPECT_EQ(m.vol->free_record_total, free_records + 1u) << c.what;
      }
      // fls reads the image file directly, so the volume has to be unmounted first for the changes
      // to be in it.
      EXPECT_EQ(m.unmount(), 0) << c.what;
    }
    const std::map<std::string, u64> listed = fls_names(*img);
    for (const FixtureName& n : fv.names) {
      if (n.name_space == NS_DOS) continue;
      EXPECT_EQ(listed.count(n.path()), c.gone.count(n.path()) ? 0u : 1u)
          << c.what << ": " << n.path();
    }
    Mounted again(img->path());
    ASSERT_TRUE(again.vol) << c.what;
    expect_tree(again.vol, fv, c.gone, c.what);
    expect_clean(again.vol, c.what);
    // For a file that stays, the count must fall by as many names as went, which covers the cases
    // where the stored name differs in case from the one asked for.
    if (record && !c.file_goes && c.result == 0) {
      Inode* ni = inode_fetch(again.vol, record);
      ASSERT_TRUE(ni) << c.what;
      EXPECT_EQ(FileRecord::link_count(ni->record),
                fv.file(record)->links - c.gone.size())
          << c.what;
      EXPECT_EQ(inode_release(ni), 0);
    }
    if (c.file_goes) {
      // The record number is free after the delete, so a fetch has to fail. Should it succeed, the
      // inode is released to let the mount close normally.
      Inode* ni = inode_fetch(again.vol, record);
      EXPECT_FALSE(ni) << c.what;
      if (ni) inode_release(ni);
    }
  }
}

// A file made and filled on the fixture, then unlinked: its clusters, its
// records (an attribute list's extents too) and its $ObjId entry go, and
// both bitmaps are byte for byte as they were before it was made.
TEST(DirUnlink, LastLinkGivesEverythingBack) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  Inode* docs = dir_open_path(m.vol, nullptr, "/docs");
  ASSERT_TRUE(docs);
  // Taken before the create, so that the comparison at the end covers the new record and any
  // extents, clusters and index blocks it caused.
  const BitmapBytes before = bitmaps(m.vol);
  const s64 free_clusters = m.vol->free_cluster_total;
  const std::vector<u16> name = utf16("doomed");
  Inode* ni = dir_create(docs, 0, name.data(), 6, kTypeRegular);
  ASSERT_TRUE(ni) << strerror(errno);
  const u64 record = ni->record_number;
  const std::vector<u8> oid(16, 0x42);
  ASSERT_EQ(testing::fixture_set_object_id(ni, oid), 0) << strerror(errno);
  // Many runs: every other cluster is written after a hole, so the
  // mapping pairs move out behind an attribute list.
  AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(h);
  const s64 cb = m.vol->cluster_bytes;
  const std::vector<u8> piece(static_cast<std::size_t>(cb), 0x5a);
  // Writes at clusters 0, 2, 4 and so on up to 598: 300 clusters are allocated with 299 holes
  // between them. Adjacent writes could merge into a few runs, and the mapping pairs would then
  // stay small.
  for (int k = 0; k < 300; ++k)
    ASSERT_EQ(attr_write_at(h, 2 * k * cb, cb, piece.data()), cb);
  attr_release(h);
  const std::vector<u16> big = utf16("big");
  ASSERT_EQ(attr_create(ni, AT_DATA, big.data(), 3, nullptr, 0), 0);
  EXPECT_EQ(inode_release(ni), 0);
  // The file is released and fetched again, so the check for the attribute list and the unlink
  // work on an inode opened after the streams were written.
  ni = inode_fetch(m.vol, record);
  ASSERT_TRUE(ni);
  EXPECT_TRUE(ni->state_bits & IS_HAS_ALIST);
  // Below the old count less 299 means at least 300 clusters taken, one for each piece written.
  // Without this check, a file that allocated nothing would pass the comparison after the unlink.
  EXPECT_LT(m.vol->free_cluster_total, free_clusters - 299);
  // dir_unlink takes over the reference on `ni`, which must not be used or released after this.
  // `docs` stays open and is released below.
  ASSERT_EQ(dir_unlink(m.vol, nullptr, ni, docs, name.data(), 6), 0)
      << strerror(errno);
  EXPECT_EQ(m.vol->free_cluster_total, free_clusters);
  const BitmapBytes after = bitmaps(m.vol);
  EXPECT_EQ(after.clusters, before.clusters);
  // The MFT bitmap may have grown for the new records and does not shrink again, so only the bytes
  // that existed before are compared. The cluster bitmap covers the whole volume and is compared
  // in full.
  ASSERT_GE(after.records.size(), before.records.size());
  EXPECT_EQ(std::vector<u8>(after.records.begin(),
                            after.records.begin() +
                                static_cast<long>(before.records.size())),
            before.records);
  EXPECT_EQ(inode_release(docs), 0);
  expect_clean(m.vol, "after the unlink");
  // The object id is no longer indexed: a new file may take it.
  Inode* root = inode_fetch(m.vol, 5);
  ASSERT_TRUE(root);
  const std::vector<u16> other = utf16("takes the id");
  Inode* again = dir_create(root, 0, other.data(),
                            static_cast<u8>(other.size()), kTypeRegular);
  ASSERT_TRUE(again);
  // An entry left in the $ObjId index would make this id a duplicate, so the second use succeeds
  // only if the unlink removed the entry along with the file.
  EXPECT_EQ(testing::fixture_set_object_id(again, oid), 0)
      << strerror(errno);
  EXPECT_EQ(inode_release(again), 0);
  EXPECT_EQ(inode_release(root), 0);
}

// An attribute list that names a record of another file: deleting the
// file gives back only the records whose base reference is this file, and
// frees none of the clusters the other file's record maps.
TEST(DirUnlink, KeepsExtentRecordsOfAnotherBase) {
  const FixtureVolume& fv = fixture().fv;
  const FixtureFile* a = fv.file_labelled("fragmented a");
  const FixtureFile* b = fv.file_labelled("fragmented b");
  ASSERT_TRUE(a && b);
  auto img = fresh_copy();
  // The first extent record of each file is noted here. The foreign one needs its sequence number
  // as well, because a reference joins record number and sequence, and one with the wrong sequence
  // would be stale and not lead to b's record.
  u64 own = 0, foreign = 0;
  u16 foreign_seq = 0;
  {
    Mounted m(img->path());
    ASSERT_TRUE(m.vol);
    for (const FixtureFile* f : {a, b}) {
      Inode* ni = inode_fetch(m.vol, f->record);
      ASSERT_TRUE(ni);
      // The extents array is filled by this call, so it has to run before extents[0] is used.
      ASSERT_EQ(inode_load_extents(ni), 0);
      ASSERT_GT(ni->extent_count, 0);
      (f == a ? own : foreign) = ni->extents[0]->record_number;
      if (f == b) foreign_seq = FileRecord::sequence(ni->extents[0]->record);
      EXPECT_EQ(inode_release(ni), 0);
    }
  }
  // a's list now names b's extent record in place of its own.
  ASSERT_TRUE(testing::edit_record(*img, static_cast<s64>(a->record),
                                   [&](std::vector<u8>& r) {
    // Walks the attributes of the base record, stepping by the length stored 4 bytes into each.
    // The loop has no test for the end marker: it relies on the file having an attribute list,
    // which a file with extent records must have.
    u32 off = FileRecord::first_attr_offset(r.data());
    while (le_u32(r.data(), off) != AT_ATTRIBUTE_LIST)
      off += le_u32(r.data(), off + 4);
    const u8* attr = r.data() + off;
    // The entries are changed in place inside the record, which is possible only while the list is
    // resident. In a non-resident list these bytes would be mapping pairs.
    ASSERT_FALSE(AttrHeader::non_resident(attr));
    u8* list = r.data() + off + AttrHeader::value_offset(attr);
    // Every entry that points to a's own extent is redirected, as several attributes may share
    // that record. Entries for the base record stay as they are.
    for (u32 e = 0; e < AttrHeader::value_length(attr);
         e += AlistEntry::length(list + e))
      if (mref_record(AlistEntry::file_ref(list + e)) == own)
        le_put_u64(list + e, AlistEntry::kFileRef,
                   mref_make(foreign, foreign_seq));
  }));
  {
    Mounted m(img->path());
    ASSERT_TRUE(m.vol);
    // The return value is not checked. What counts is the state on disk afterwards: b's record and
    // data must be untouched, however the unlink of a with its altered list ended.
    unlink_path(m.vol, "/docs/fragmented-a.bin", a->record);
    EXPECT_EQ(m.unmount(), 0);
  }
  // Read straight from the image after the unmount: b's extent must still be marked in use and
  // still name b as its base.
  const std::vector<u8> rec = testing::read_record(*img, static_cast<s64>(foreign));
  ASSERT_FALSE(rec.empty());
  EXPECT_TRUE(FileRecord::flags(rec.data()) & FR_IN_USE);
  EXPECT_EQ(mref_record(le_u64(rec.data(), FileRecord::kBaseReference)),
            b->record);
  Mounted again(img->path());
  ASSERT_TRUE(again.vol);
  // Besides the names, this reads back the streams of every file left, b included, so clusters
  // taken from b and overwritten would show up as a wrong hash.
  expect_tree(again.vol, fv, {"/docs/fragmented-a.bin"}, "foreign extent");
  // b keeps every cluster its records map; a's own extent, no longer
  // named, is left behind (a leak).
  const testing::VolumeFindings found = testing::volume_check(again.vol);
  EXPECT_TRUE(found.at_most_leaks()) << found.text();
}

TEST(DirUnlink, ArgumentsAndOpenTwice) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  struct Case {
    // Every case must be refused with EINVAL and change nothing, so all of them can share one
    // mount, and the tree is checked once at the end.
    const char* what;
    bool null_dir;
    u8 len;  // 21: the Win32 half of a Win32 + DOS pair, else tiny.txt
    bool open_twice;
  };
  const Case cases[] = {{"no directory", true, 8, false},
                        {"empty name", false, 0, false},
                        {"last link of a file open twice", false, 8, true},
                        {"both halves of a pair, open twice", false, 21, true}};
  for (const Case& c : cases) {
    const std::string leaf = c.len == 21 ? "Another long name.doc" : "tiny.txt";
    const std::vector<u16> name = utf16(leaf);
    Inode* docs = dir_open_path(m.vol, nullptr, "/docs");
    Inode* ni = dir_open_path(m.vol, nullptr, ("/docs/" + leaf).c_str());
    ASSERT_TRUE(docs && ni) << c.what;
    if (c.open_twice) {
      // Fetching a record that is already open adds a reference, which is why the pointer is only
      // tested and not kept. The count it raises is what makes the unlink of the last link refuse.
      ASSERT_TRUE(inode_fetch(m.vol, ni->record_number));
    }
    EXPECT_EQ(dir_unlink(m.vol, nullptr, ni, c.null_dir ? nullptr : docs,
                         name.data(), c.len),
              -1)
        << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    // The refused unlink has already dropped one reference on `ni`. Only the cases that opened it
    // twice still hold one here; a release in the others would be one too many.
    if (c.open_twice) {
      EXPECT_EQ(inode_release(ni), 0);
    }
    EXPECT_EQ(inode_release(docs), 0);
  }
  expect_tree(m.vol, fixture().fv, {}, "after refused unlinks");
}

// A link count of 0 on disk while names are left: the count never wraps,
// the file is not deleted while a name still names it, and the count
// follows the names left.
TEST(DirUnlink, ZeroLinkCountOnDiskDoesNotDeleteANamedFile) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  const FixtureFile* f = fixture().fv.file_labelled("hard links");
  ASSERT_TRUE(f);
  Inode* ni = inode_fetch(m.vol, f->record);
  ASSERT_TRUE(ni);
  // The count is changed in the record in memory. Marking the inode dirty makes the release write
  // it out, without which the next fetch could still see the old count.
  FileRecord::set_link_count(ni->record, 0);
  inode_set_dirty(ni);
  EXPECT_EQ(inode_release(ni), 0);
  const s64 free_records = m.vol->free_record_total;
  EXPECT_EQ(unlink_path(m.vol, "/links/second name", f->record), 0)
      << strerror(errno);
  EXPECT_EQ(m.vol->free_record_total, free_records);
  ni = inode_fetch(m.vol, f->record);
  ASSERT_TRUE(ni);
  // The expected value comes from the names left, not from the 0 that was stored: taking 1 from a
  // 16-bit 0 would give 65535.
  EXPECT_EQ(FileRecord::link_count(ni->record), f->links - 1);
  EXPECT_EQ(inode_release(ni), 0);
  expect_tree(m.vol, fixture().fv, {"/links/second name"}, "count 0");
  expect_clean(m.vol, "count 0");
}

TEST(DirCreate, DuplicateNameGivesTheRecordBack) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  Inode* docs = dir_open_path(m.vol, nullptr, "/docs");
  ASSERT_TRUE(docs);
  // A copy of the directory's record as it is before the refused creates. It is compared below
  // while `docs` is still open, since docs->record is usable only as long as that reference is
  // held.
  const std::vector<u8> docs_record(docs->record,
                                    docs->record + m.vol->record_bytes);
  const BitmapBytes before = bitmaps(m.vol);
  const s64 free_records = m.vol->free_record_total;
  struct Case {
    const char* what;
    std::string name;
    int err;
  };
  // The last name is built with its length of 3, because a constructor that takes only the text
  // would stop at the zero and produce the valid name "a".
  const Case cases[] = {{"the same name", "small.txt", EEXIST},
                        {"a slash", "a/b", EINVAL},
                        {"a zero unit", std::string("a\0b", 3), EINVAL}};
  for (const Case& c : cases) {
    const std::vector<u16> n = utf16(c.name);
    // Cleared first, so that a code left by the case before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(dir_create(docs, 0, n.data(), static_cast<u8>(n.size()),
                         kTypeRegular),
              nullptr)
        << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    // A create that finds the name taken late must give back the record it had allocated, and the
    // count shows whether it did. The bitmaps below show the same for the exact bits.
    EXPECT_EQ(m.vol->free_record_total, free_records) << c.what;
  }
  EXPECT_EQ(std::vector<u8>(docs->record, docs->record + m.vol->record_bytes),
            docs_record);
  EXPECT_EQ(inode_release(docs), 0);
  const BitmapBytes after = bitmaps(m.vol);
  EXPECT_EQ(after.clusters, before.clusters);
  EXPECT_EQ(after.records, before.records);
  expect_clean(m.vol, "after refused creates");
  EXPECT_EQ(m.unmount(), 0);
  Mounted again(img->path());
  ASSERT_TRUE(again.vol);
  expect_tree(again.vol, fixture().fv, {}, "after refused creates");
}

// A link target too long for the record is stored non-resident, and its
// name carries the sizes of that $DATA.
TEST(DirCreate, LongLinkTarget) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  Inode* root = inode_fetch(m.vol, 5);
  ASSERT_TRUE(root);
  // 700 units make 1400 bytes, and with the 8-byte tag the value is 1408 long, more than a usual
  // 1024-byte record can hold.
  std::vector<u16> target(700);
  for (std::size_t i = 0; i < target.size(); ++i)
    target[i] = static_cast<u16>('a' + i % 26);
  const std::vector<u16> name = utf16("long link");
  Inode* ni = dir_create_symlink(root, 0, name.data(),
                                 static_cast<u8>(name.size()), target.data(),
                                 static_cast<u32>(target.size()));
  ASSERT_TRUE(ni) << strerror(errno);
  const u64 record = ni->record_number;
  EXPECT_EQ(inode_release(ni), 0);
  EXPECT_EQ(inode_release(root), 0);
  // Unmounting and mounting again makes the checks below read the link from the image and not from
  // anything held in memory.
  EXPECT_EQ(m.unmount(), 0);
  Mounted again(img->path());
  ASSERT_TRUE(again.vol);
  ni = inode_fetch(again.vol, record);
  ASSERT_TRUE(ni);
  const std::vector<u8> data = read_stream(ni, "");
  ASSERT_EQ(data.size(), 8 + 2 * target.size());
  // Only the seven letters of the tag are compared; the eighth byte is left out.
  EXPECT_EQ(std::string(data.begin(), data.begin() + 7), "IntxLNK");
  // The last unit starts at byte 8 + 1398 = 1406 of 1408. Since 699 % 26 is 23, it must be 'x',
  // which shows that the end of the value was written too.
  EXPECT_EQ(le_u16(data.data(), 8 + 2 * 699), target[699]);
  EXPECT_EQ(inode_release(ni), 0);
  expect_clean(again.vol, "long link target");
}

TEST(DirLink, RefusesItselfAndBadNames) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  Inode* docs = dir_open_path(m.vol, nullptr, "/docs");
  ASSERT_TRUE(docs);
  const std::vector<u16> n = utf16("self");
  // A directory given as its own parent is refused, as the link would make a loop in the tree.
  // dir_link takes no references, so `docs` is still usable and is released once at the end.
  EXPECT_EQ(dir_link(docs, docs, n.data(), 4, NS_POSIX), -1);
  EXPECT_EQ(errno, EINVAL);
  Inode* f = dir_open_path(m.vol, nullptr, "/docs/tiny.txt");
  ASSERT_TRUE(f);
  const std::vector<u16> taken = utf16("small.txt");
  EXPECT_EQ(dir_link(f, docs, taken.data(), 9, NS_POSIX), -1);
  EXPECT_EQ(errno, EEXIST);
  // The refused link must not have raised the count, which would otherwise exceed the number of
  // names.
  EXPECT_EQ(FileRecord::link_count(f->record), 1);
  EXPECT_EQ(inode_release(f), 0);
  Inode* parent = dir_open_parent(docs);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->record_number, 5u);
  // The root has no directory above it, so asking for its parent gives null and not the root
  // again.
  EXPECT_EQ(dir_open_parent(parent), nullptr);
  EXPECT_EQ(inode_release(parent), 0);
  EXPECT_EQ(inode_release(docs), 0);
}

TEST(DirDosNames, SetReadAndRemove) {
  auto img = fresh_copy();
  Mounted m(img->path());
  ASSERT_TRUE(m.vol);
  Inode* root = inode_fetch(m.vol, 5);
  ASSERT_TRUE(root);
  const u64 docs_rec = mref_record(dir_lookup_text(root, "docs"));
  EXPECT_EQ(inode_release(root), 0);
  Inode* docs = inode_fetch(m.vol, docs_rec);
  Inode* f = dir_open_path(m.vol, nullptr, "/docs/Another long name.doc");
  ASSERT_TRUE(docs && f);
  u16 buf[255];
  EXPECT_EQ(dir_get_dos_name(f, docs_rec, buf), 12);
  char text[16] = {};
  // The text form takes the size of its buffer and returns the length of the name without the
  // terminator. Given 4 bytes for a 12-character name, it answers -ERANGE and not a shortened
  // name.
  EXPECT_EQ(dir_get_dos_name_text(f, &docs_rec, text, sizeof text), 12);
  EXPECT_STREQ(text, "ANOTHE~1.DOC");
  EXPECT_EQ(dir_get_dos_name_text(f, &docs_rec, text, 4), -ERANGE);
  EXPECT_EQ(dir_get_long_name(f, docs_rec, buf), 21);
  // Set the namespace only of a name of the same length: "Another" is a
  // prefix of the long name and must not select it.
  const std::vector<u16> prefix = utf16("Another");
  EXPECT_EQ(dir_set_name_namespace(f, docs, prefix.data(), 7, NS_POSIX), -1);
  EXPECT_EQ(errno, ENOENT);
  // Flag 1 refuses to replace; the same name is 0 at once.
  inode_fetch(m.vol, f->record_number);
  // The calls that set or remove a DOS name take over the references on both the file and the
  // directory, even when they refuse. Each fetch without a result adds one for the call to use up,
  // so that `f` and `docs` stay valid afterwards.
  inode_fetch(m.vol, docs_rec);
  EXPECT_EQ(dir_set_dos_name(f, docs, "OTHER~1.DOC", 11, 1), -1);
  EXPECT_EQ(errno, EEXIST);
  inode_fetch(m.vol, f->record_number);
  inode_fetch(m.vol, docs_rec);
  EXPECT_EQ(dir_set_dos_name(f, docs, "ANOTHE~1.DOC", 12, 0), 0);
  // A new short name replaces the old one.
  inode_fetch(m.vol, f->record_number);
  inode_fetch(m.vol, docs_rec);
  EXPECT_EQ(dir_set_dos_name(f, docs, "ANOTH2~1.DOC", 12, 0), 0)
      << strerror(errno);
  // Opened again by its long name to look at the stored result. This leaves two references on `f`:
  // the later refused call takes one and the release at the end drops the other.
  f = dir_open_path(m.vol, nullptr, "/docs/Another long name.doc");
  ASSERT_TRUE(f);
  EXPECT_EQ(dir_get_dos_name_text(f, &docs_rec, text, sizeof text), 12);
  EXPECT_STREQ(text, "ANOTH2~1.DOC");
  // The long name and its DOS half count as one link each. Still 2 here means that the old short
  // name was removed and not just joined by the new one.
  EXPECT_EQ(FileRecord::link_count(f->record), 2);
  // A lone Win32 name gets its DOS half and keeps it.
  Inode* w = dir_open_path(m.vol, nullptr, "/docs/Lone Win32 Name");
  ASSERT_TRUE(w);
  // Only the directory needs another reference here, because `w` is given up to the call and
  // opened again by its new short name.
  inode_fetch(m.vol, docs_rec);
  EXPECT_EQ(dir_set_dos_name(w, docs, "LONEWI~1", 8, 0), 0) << strerror(errno);
  w = dir_open_path(m.vol, nullptr, "/docs/LONEWI~1");
  ASSERT_TRUE(w) << strerror(errno);
  // The lone name had a count of 1, and the added DOS half makes it 2.
  EXPECT_EQ(FileRecord::link_count(w->record), 2);
  EXPECT_EQ(dir_get_dos_name(w, docs_rec, buf), 8);
  // Removing it leaves the long name alone, as a POSIX name.
  inode_fetch(m.vol, docs_rec);
  EXPECT_EQ(dir_remove_dos_name(w, docs), 0) << strerror(errno);
  w = dir_open_path(m.vol, nullptr, "/docs/Lone Win32 Name");
  ASSERT_TRUE(w);
  EXPECT_EQ(FileRecord::link_count(w->record), 1);
  // The call for units reports a missing DOS name as length 0, while the text form below reports
  // it as -ENODATA.
  EXPECT_EQ(dir_get_dos_name(w, docs_rec, buf), 0);
  EXPECT_EQ(dir_get_dos_name_text(w, &docs_rec, nullptr, 0), -ENODATA);
  EXPECT_EQ(inode_release(w), 0);
  // Names Windows cannot use are refused.
  inode_fetch(m.vol, docs_rec);
  // The question mark is not allowed in a Windows name. This refusal comes back as the negative
  // error code itself, whereas the refusal to replace a name above returned -1 with the code in
  // errno.
  EXPECT_EQ(dir_set_dos_name(f, docs, "BAD?NAME", 8, 0), -EINVAL);
  EXPECT_EQ(dir_open_path(m.vol, nullptr, "/docs/BAD?NAME"), nullptr);
  EXPECT_EQ(inode_release(f), 0);
  EXPECT_EQ(inode_release(docs), 0);
  EXPECT_EQ(m.unmount(), 0);
  Mounted again(img->path());
  ASSERT_TRUE(again.vol);
  expect_clean(again.vol, "after DOS-name changes");
  // Only the replaced short name is excused. The name that became a POSIX one must still be found
  // under the same path.
  std::set<std::string> gone = {"/docs/ANOTHE~1.DOC"};
  expect_tree(again.vol, fixture().fv, gone, "after DOS-name changes");
  Inode* moved = dir_open_path(again.vol, nullptr, "/docs/ANOTH2~1.DOC");
  EXPECT_TRUE(moved);
  if (moved) inode_release(moved);
}

// Each device write of an operation fails in turn; the volume mounts
// afterwards, the volume check is clean and every name that was there
// before the operation (but the one it removes) is still found.
void each_write_fails(const char* what, const std::string& removed,
                      int min_writes, const std::function<void(Volume*)>& op) {
  const FixtureVolume& fv = fixture().fv;
  auto img = fresh_copy();
  const std::vector<u8>& pristine = fixture().bytes;
  // Round n lets the nth write fail. If the operation and unmount make 6 writes, rounds 1 to 6
  // each hit one and round 7 runs undisturbed, ending the loop with writes at 6, below n.
  for (int n = 1;; ++n) {
    // Puts the unchanged fixture back over the results of the last round, so each failure meets
    // the same starting state and the nth write is comparable between rounds.
    img->write(0, pristine.data(), static_cast<s64>(pristine.size()));
    int writes = 0;
    {
      auto fd = FaultDevice::over_file(img->path());
      Mounted m(fd->dev());
      ASSERT_TRUE(m.vol) << what << " " << n;
      // The mount may write as well. Resetting the counts after it makes n count from the first
      // write of the operation. The unmount stays inside the counted part, so writes held back
      // until then can fail too.
      fd->reset_counts();
      fd->fail(FaultDevice::kPwrite, n, EIO);
      op(m.vol);
      m.unmount();
      writes = fd->calls(FaultDevice::kPwrite);
    }
    // Mounted from the file itself, with no failing device in between, to see what a later user of
    // the volume would find.
    Mounted again(img->path());
    ASSERT_TRUE(again.vol) << what << " write " << n;
    expect_clean(again.vol, std::string(what) + " write " + std::to_string(n));
    // The removed name is excused, not required to be gone: after a failed write either the old or
    // the new state of that name is accepted.
    std::set<std::string> gone;
    if (!removed.empty()) gone.insert(removed);
    expect_tree(again.vol, fv, gone,
                std::string(what) + " write " + std::to_string(n));
    if (writes < n) {
      // The operation reached the writes it is meant to fail.
      EXPECT_GT(n, min_writes) << what;
      break;
    }
  }
}

TEST(DirFaults, EveryFailingWriteOfCreateAndUnlink) {
  each_write_fails("create", "", 4, [](Volume* vol) {
    Inode* docs = dir_open_path(vol, nullptr, "/docs");
    if (!docs) return;
    const std::vector<u16> n = utf16("new file");
    Inode* ni = dir_create(docs, 0, n.data(), static_cast<u8>(n.size()),
                           kTypeRegular);
    if (ni) {
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      if (h) {
        // 9000 bytes do not fit in a usual record, so the write has to allocate clusters and the
        // sweep also covers the writes for the bitmap and the data.
        std::vector<u8> data(9000, 7);
        attr_write_at(h, 0, static_cast<s64>(data.size()), data.data());
        attr_release(h);
      }
      // The release may be where the failing write happens, so it is tried once more to keep the
      // inode from staying open into the unmount.
      if (inode_release(ni) != 0) inode_release(ni);
    }
    if (inode_release(docs) != 0) inode_release(docs);
  });
  each_write_fails("unlink of a name", "/links/second name", 2,
                   [](Volume* vol) {
    unlink_path(vol, "/links/second name");
  });
  each_write_fails("unlink of a file", "/docs/several.bin", 4,
                   [](Volume* vol) {
    unlink_path(vol, "/docs/several.bin");
  });
}

// The same operations stopped at every write, on the fixture volume of
// each geometry: the bytes left mount with at most leaks, every other file
// reads as before, and each name the operation touches is as it was or as
// the operation left it.
class DirStops : public ::testing::TestWithParam<std::size_t> {
 protected:
  const testing::FixtureImage& fx() {
    return testing::sweep_fixture(OAKFORM_PATH, GetParam());
  }
  void sweep(const std::string& what, std::vector<std::string> paths,
             const std::function<void(Volume*)>& run) {
    testing::StopSweepOp op;
    op.what = what;
    // The argument is moved away here, so the loop below has to read op.touched_paths. A path that
    // the fixture does not have, such as a name to be created, adds no record.
    op.touched_paths = std::move(paths);
    // A name's file: every other name of it is touched too.
    for (const std::string& p : op.touched_paths)
      for (const FixtureName& n : fx().fv.names)
        if (n.path() == p) op.touched_records.push_back(n.record);
    op.run = run;
    testing::stop_sweep(fx().bytes, fx().fv, op, OAKRUN_PATH);
  }
};

// Creates `name` in `dir` (a file of `bytes` bytes, or a directory).
void create_in(Volume* vol, const std::string& dir, const std::string& name,
               u32 type, std::size_t bytes) {
  Inode* d = dir_open_path(vol, nullptr, dir.c_str());
  if (!d) return;
  const std::vector<u16> n = utf16(name);
  Inode* ni = dir_create(d, 0, n.data(), static_cast<u8>(n.size()), type);
  if (ni && bytes) {
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    if (h) {
      const std::vector<u8> data(bytes, 7);
      attr_write_at(h, 0, static_cast<s64>(data.size()), data.data());
      attr_release(h);
    }
  }
  // `ni` is null here when the create failed. The child is released before its directory, in the
  // reverse order of opening.
  testing::release_for_good(ni);
  testing::release_for_good(d);
}

TEST_P(DirStops, Create) {
  sweep("create a file", {"/docs/new file"}, [](Volume* vol) {
    create_in(vol, "/docs", "new file", kTypeRegular, 0);
  });
  sweep("create a symbolic link", {"/links/new link"}, [](Volume* vol) {
    Inode* d = dir_open_path(vol, nullptr, "/links");
    if (!d) return;
    const std::vector<u16> n = utf16("new link");
    const std::vector<u16> target = utf16("../docs/small.txt");
    testing::release_for_good(dir_create_symlink(
        d, 0, n.data(), static_cast<u8>(n.size()), target.data(),
        static_cast<u32>(target.size())));
    testing::release_for_good(d);
  });
  // This uses the directory whose entries fill index blocks, so the new name goes through those
  // and not just through the root kept in the record.
  sweep("create a directory", {"/many/new directory"}, [](Volume* vol) {
    create_in(vol, "/many", "new directory", kTypeDirectory, 0);
  });
}

TEST_P(DirStops, Unlink) {
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"unlink of one name of several", "/links/second name"},
      {"unlink of a file with extents", "/docs/fragmented-a.bin"},
      {"unlink of a file with an object id", "/streams/with-streams"},
      {"unlink of a Win32 name and its DOS twin", "/Long File Name.txt"},
      {"unlink of an empty directory", "/docs/deep/er/still"},
  };
  for (const Case& c : cases) {
    const std::string path = c.path;
    sweep(c.what, {path}, [path](Volume* vol) {
      const auto slash = path.rfind('/');
      const std::vector<u16> name = utf16(path.substr(slash + 1));
      Inode* dir = dir_open_path(vol, nullptr, path.substr(0, slash).c_str());
      // If the directory does not open, `ni` stays null too and only the release at the end runs.
      // On the normal path dir_unlink takes the reference on `ni`, which leaves just the directory
      // to release.
      Inode* ni = dir ? dir_open_path(vol, nullptr, path.c_str()) : nullptr;
      if (ni)
        dir_unlink(vol, nullptr, ni, dir, name.data(),
                   static_cast<u8>(name.size()));
      testing::release_for_good(dir);
    });
  }
}

TEST_P(DirStops, DosNames) {
  // The DOS-name calls take both references.
  auto set = [](const std::string& path, const std::string& dos) {
    // The strings are captured by copy, so the returned function holds its own and does not depend
    // on the arguments of `set`, which are references.
    return [path, dos](Volume* vol) {
      Inode* dir = dir_open_path(vol, nullptr,
                                 path.substr(0, path.rfind('/')).c_str());
      Inode* ni = dir ? dir_open_path(vol, nullptr, path.c_str()) : nullptr;
      // Without the file no DOS-name call is made, and the directory's reference is still held
      // here. On the other path both references go with the call and nothing is released after it.
      if (!ni) {
        testing::release_for_good(dir);
        return;
      }
      // An empty short name stands for removal, which is how the last sweep below uses it.
      if (dos.empty())
        dir_remove_dos_name(ni, dir);
      else
        dir_set_dos_name(ni, dir, dos.c_str(), dos.size(), 0);
    };
  };
  sweep("DOS name for a lone Win32 name",
        {"/docs/Lone Win32 Name", "/docs/LONEWI~1"},
        set("/docs/Lone Win32 Name", "LONEWI~1"));
  sweep("DOS name replaced",
        {"/docs/Another long name.doc", "/docs/ANOTHE~1.DOC",
         "/docs/ANOTH2~1.DOC"},
        set("/docs/Another long name.doc", "ANOTH2~1.DOC"));
  // The short name asked for is the long name itself in other case. Its upper-case spelling is
  // listed as touched too, so that name may be present or absent after a stop.
  sweep("DOS name the long name's own",
        {"/docs/Another long name.doc", "/docs/ANOTHE~1.DOC",
         "/docs/ANOTHER LONG NAME.DOC"},
        set("/docs/Another long name.doc", "another long name.doc"));
  sweep("DOS name removed", {"/Long File Name.txt", "/LONGFI~1.TXT"},
        set("/Long File Name.txt", ""));
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, DirStops,
    ::testing::Range<std::size_t>(0, testing::sweep_geometries().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      // GoogleTest builds the test name from this text, so each geometry's name must be unique and
      // made of letters, digits and underscores only.
      return std::string(testing::sweep_geometries()[info.param].name);
    });

}  // namespace
}  // namespace oak
