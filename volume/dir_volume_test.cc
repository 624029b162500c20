// Directory lookups and listings on real volumes, against sleuthkit's fls:
// every name fls -r lists on an oakform volume and on both Windows 10
// volumes is found by the path walk, by the text lookup in its directory
// and by the index cursor, with fls's record number; every directory lists
// the names fls shows in it, in index order. The Windows volumes' root and
// $Extend hold INDX blocks, so their names are found through blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/device.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::ProgramResult;
using testing::run_program;
using testing::TempFile;

std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// One name fls lists: its full path and record number.
struct Named {
  std::string path;
  u64 record;
  bool dir;
};

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// fls -r -p: "r/r 39-128-1:\tpath". Streams are listed as "path:stream";
// deleted names (marked *) and the virtual $OrphanFiles are not in any
// index.
std::vector<Named> fls_names(const std::string& image) {
  ProgramResult r = run_program({find_tool("fls"), "-r", "-p", image});
  EXPECT_EQ(0, r.status) << r.out.substr(0, 300);
  std::set<std::pair<std::string, u64>> seen;
  std::vector<Named> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 4) continue;
    const std::string head = line.substr(0, tab);
    std::string path = line.substr(tab + 1);
    if (head.find('*') != std::string::npos || head.rfind("V/V", 0) == 0 ||
        path.rfind("$OrphanFiles", 0) == 0)
      continue;
    const size_t sp = head.find(' ');
    const u64 record = std::stoull(head.substr(sp + 1));
    const size_t colon = path.find(':', path.rfind('/') + 1);
    if (colon != std::string::npos) path.resize(colon);
    if (seen.insert({path, record}).second)
      out.push_back({path, record, head.rfind("d/d", 0) == 0});
  }
  return out;
}

struct Opened {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  explicit Opened(const std::string& path) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (dev) vol = vol_bring_up(dev, MF_READ_ONLY);
  }
  ~Opened() {
    if (vol) vol_teardown(vol);
    if (dev) dev_delete(dev);
  }
};

struct Listed {
  std::vector<u16> name;
  s64 position;
  u64 ref;
};

int collect(void* data, const u16* name, u8 len, u8, s64 position, u64 ref,
            u32) {
  static_cast<std::vector<Listed>*>(data)->push_back(
      {std::vector<u16>(name, name + len), position, ref});
  return 0;
}

std::string text_of(const std::vector<u16>& name) {
  char* t = nullptr;
  if (uni_to_locale(name.data(), static_cast<int>(name.size()), &t, 0) < 0)
    return "?";
  std::string s(t);
  std::free(t);
  return s;
}

std::string flip_case(std::string s) {
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
  }
  return s;
}

// Checks one volume; with expect_blocks, some names of the root and of
// $Extend must lie in index blocks.
void check_volume(const std::string& image, bool expect_blocks) {
  const std::vector<Named> names = fls_names(image);
  ASSERT_GT(names.size(), 10u);
  Opened o(image);
  ASSERT_TRUE(o.vol) << errno;
  Volume* vol = o.vol;

  // Path walk and text lookup, as stored and (volume ignoring case) with
  // every letter's case flipped.
  for (bool ignore_case : {false, true}) {
    if (ignore_case) vol->state_bits &= ~VS_CASE_SENSITIVE;
    else vol->state_bits |= VS_CASE_SENSITIVE;
    for (const Named& n : names) {
      const std::string path = ignore_case ? flip_case(n.path) : n.path;
      Inode* in = dir_open_path(vol, nullptr, path.c_str());
      ASSERT_TRUE(in) << path << " errno " << errno;
      EXPECT_EQ(n.record, in->record_number) << path;
      EXPECT_EQ(0, inode_release(in));

      Inode* parent = dir_open_path(vol, nullptr, parent_of(path).c_str());
      ASSERT_TRUE(parent) << parent_of(path);
      errno = 0;
      const u64 ref = dir_lookup_text(parent, base_of(path).c_str());
      EXPECT_EQ(n.record, mref_record(ref)) << path << " errno " << errno;
      EXPECT_EQ(0, inode_release(parent));
    }
  }
  vol->state_bits |= VS_CASE_SENSITIVE;

  // The cursor finds every name's key in its directory's index.
  for (const Named& n : names) {
    Inode* parent = dir_open_path(vol, nullptr, parent_of(n.path).c_str());
    ASSERT_TRUE(parent);
    u16* raw = nullptr;
    const int units = uni_from_locale(base_of(n.path).c_str(), &raw);
    ASSERT_GT(units, 0);
    std::vector<u8> key(FileNameValue::bytes_for(static_cast<u32>(units)), 0);
    key[FileNameValue::kNameLength] = static_cast<u8>(units);
    std::memcpy(key.data() + FileNameValue::kName, raw, 2u * units);
    std::free(raw);
    IndexCursor* c = index_cursor_new(parent, I30Name, kI30NameUnits);
    ASSERT_TRUE(c);
    EXPECT_EQ(0, index_seek_key(key.data(), static_cast<int>(key.size()), c))
        << n.path << " errno " << errno;
    if (c->entry) {
      EXPECT_EQ(n.record, mref_record(IndexKeyEntry::file_ref(c->entry)));
    }
    EXPECT_EQ(0, index_cursor_free(c));
    EXPECT_EQ(0, inode_release(parent));
  }

  // Listings: every name fls shows in a directory, and the entries of each
  // node in collation order.
  vol->state_bits |= VS_LIST_SYSTEM | VS_LIST_HIDDEN;
  std::map<std::string, std::set<std::pair<std::string, u64>>> children;
  children[""];
  for (const Named& n : names) {
    children[parent_of(n.path)].insert({base_of(n.path), n.record});
    if (n.dir) children[n.path];
  }
  int in_blocks = 0;
  for (const auto& [dir_path, want] : children) {
    Inode* dir = dir_open_path(vol, nullptr, dir_path.c_str());
    ASSERT_TRUE(dir) << dir_path;
    std::vector<Listed> got;
    s64 pos = 0;
    ASSERT_EQ(0, dir_list(dir, &pos, &got, collect)) << dir_path << errno;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(dir->record_number, mref_record(got[0].ref));
    std::set<std::pair<std::string, u64>> have;
    for (size_t i = 2; i < got.size(); ++i)
      have.insert({text_of(got[i].name), mref_record(got[i].ref)});
    for (const auto& w : want)
      EXPECT_TRUE(have.count(w)) << dir_path << "/" << w.first;

    const u8* root = index_root_peek(dir, I30Name, kI30NameUnits);
    ASSERT_TRUE(root);
    const s64 block = IndexRootValue::block_size(root);
    for (size_t i = 3; i < got.size(); ++i) {
      const auto node_of = [&](s64 p) {
        return p < vol->record_bytes ? -1 : (p - vol->record_bytes) / block;
      };
      if (node_of(got[i - 1].position) != node_of(got[i].position)) continue;
      EXPECT_LT(uni_names_order(got[i - 1].name.data(),
                                static_cast<u32>(got[i - 1].name.size()),
                                got[i].name.data(),
                                static_cast<u32>(got[i].name.size()),
                                CASE_SENSITIVE, vol->upcase_table,
                                vol->upcase_units),
                0)
          << dir_path << ": " << text_of(got[i - 1].name) << " before "
          << text_of(got[i].name);
    }
    if (dir_path.empty() || dir_path == "$Extend") {
      for (const Listed& l : got)
        if (l.position >= vol->record_bytes) ++in_blocks;
    }
    EXPECT_EQ(0, inode_release(dir));
  }
  if (expect_blocks) {
    EXPECT_GT(in_blocks, 0);
  }
}

TEST(DirVolume, OakformVolumeNamesAreFoundAndListed) {
  OAK_REQUIRE(!find_tool("fls").empty(), "sleuthkit's fls is missing");
  TempFile img(16 << 20, "oak-dir");
  ProgramResult fmt =
      run_program({OAKFORM_PATH, "-F", "-T", "-q", img.path()});
  ASSERT_EQ(0, fmt.status) << fmt.out;
  check_volume(img.path(), false);
}

class DirWindowsVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(DirWindowsVolume, NamesAreFoundThroughIndexBlocksAndListed) {
  OAK_REQUIRE(!find_tool("fls").empty(), "sleuthkit's fls is missing");
  std::unique_ptr<TempFile> img = testing::unpack_test_volume(GetParam());
  OAK_REQUIRE(img, "could not unpack testdata/" << GetParam());
  check_volume(img->path(), true);
}

INSTANTIATE_TEST_SUITE_P(Windows, DirWindowsVolume,
                         ::testing::Values(testing::kWindowsSmallVolume,
                                           testing::kWindowsCompressedVolume),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return i.index == 0 ? std::string("Small")
                                               : std::string("Compressed");
                         });

}  // namespace
}  // namespace oak
