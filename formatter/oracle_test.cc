// Volumes made by oakform, read back by an independent NTFS reader
// (sleuthkit's fsstat, fls, istat and icat) over a matrix of geometries.
// What another implementation sees is what a user's other tools will see.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "attrs/unicode.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "toolsupport/attrdef_table.h"

namespace oak {
namespace {

using testing::ProgramResult;
using testing::run_program;
using testing::TempFile;

// Looks in three fixed directories, not in PATH, and returns the first executable match; an empty
// string means the tool was not found.
std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool have_sleuthkit() {
  return !find_tool("fsstat").empty() && !find_tool("fls").empty() &&
         !find_tool("icat").empty() && !find_tool("istat").empty();
}

// Needs have_sleuthkit() to have been true: for an absent tool the path put in front of the
// arguments would be empty.
ProgramResult tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), find_tool(name));
  return run_program(args);
}

// Value of a "Key: value" line of fsstat's report.
std::string field(const std::string& report, const std::string& key) {
  // The key must follow a line break, so "Sector Size" cannot match in the middle of another line.
  // Callers put a line break in front of the report so that its first line can match too.
  auto at = report.find("\n" + key + ":");
  if (at == std::string::npos) return "<missing " + key + ">";
  at += key.size() + 2;
  auto end = report.find('\n', at);
  // On a last line without a line break, end is npos; the count is then larger than the text and
  // substr stops at the end of the report.
  std::string v = report.substr(at, end - at);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
  return v;
}

// fls -r lines "r/r 4-128-1:\t$AttrDef" -> name (with "+ " depth prefix
// kept) mapped to the record number.
std::map<std::string, long> listing(const std::string& out) {
  std::map<std::string, long> names;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string depth;
    size_t i = 0;
    while (i < line.size() && line[i] == '+') {
      depth += "+";
      i += 2;
    }
    // For "+ r/r 25-144-2:", a tab and "$ObjId:$O", i is 2 here, past the depth mark, so the blank
    // found is the one after "r/r"; strtol then reads 25 and stops at the hyphen, and the key
    // becomes "+$ObjId:$O".
    size_t sp = line.find(' ', i);
    if (sp == std::string::npos || sp > tab) continue;
    long rec = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    names[depth + line.substr(tab + 1)] = rec;
  }
  return names;
}

struct Geometry {
  const char* tag;
  long long bytes;
  int sector;
  int cluster;
  bool large_records;
};

class OracleTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(OracleTest, SleuthkitReadsTheNewVolume) {
  OAK_REQUIRE(have_sleuthkit(), "sleuthkit is not installed");
  const Geometry& g = GetParam();
  TempFile img(g.bytes, "oak-oracle");
  // -T fixes the time stamps and the seed of the serial numbers, so a geometry that fails gives
  // the same volume on the next run.
  std::vector<std::string> args = {OAKFORM_PATH, "-F", "-T", "-q",
                                   "-s", std::to_string(g.sector),
                                   "-c", std::to_string(g.cluster),
                                   "-L", "OakTest"};
  if (g.large_records) args.push_back("-l");
  args.push_back(img.path());
  ProgramResult fmt = run_program(args);
  ASSERT_EQ(fmt.status, 0) << fmt.out;

  // A record is at least one sector: 1024 bytes on 512-byte sectors, 4096 on 4096-byte sectors,
  // and 4096 under -l in either case.
  const int record = g.large_records ? 4096 : std::max(1024, g.sector);

  ProgramResult fs = tool("fsstat", {img.path()});
  ASSERT_EQ(fs.status, 0) << fs.out;
  const std::string r = "\n" + fs.out;
  EXPECT_EQ(field(r, "File System Type"), "NTFS");
  EXPECT_EQ(field(r, "Volume Name"), "OakTest");
  EXPECT_EQ(field(r, "Cluster Size"), std::to_string(g.cluster));
  EXPECT_EQ(field(r, "Sector Size"), std::to_string(g.sector));
  EXPECT_EQ(field(r, "Size of MFT Entries"), std::to_string(record) + " bytes");
  EXPECT_EQ(field(r, "Size of Index Records"),
            std::to_string(std::max(4096, g.sector)) + " bytes");
  EXPECT_EQ(field(r, "Root Directory"), "5");

  ProgramResult ls = tool("fls", {"-r", img.path()});
  ASSERT_EQ(ls.status, 0) << ls.out;
  auto names = listing(ls.out);
  // Names that must be present with these record numbers; further lines from fls are accepted. The
  // four entries with "+" are the indexes of $Extend's children.
  const std::map<std::string, long> want = {
      {"$MFT", 0},       {"$MFTMirr", 1}, {"$LogFile", 2},   {"$Volume", 3},
      {"$AttrDef", 4},   {"$Bitmap", 6},  {"$Boot", 7},      {"$BadClus", 8},
      {"$BadClus:$Bad", 8}, {"$Secure:$SDS", 9}, {"$Secure:$SDH", 9},
      {"$Secure:$SII", 9}, {"$UpCase", 10}, {"$UpCase:$Info", 10},
      {"$Extend", 11},   {"+$ObjId:$O", 25}, {"+$Quota:$O", 24},
      {"+$Quota:$Q", 24}, {"+$Reparse:$R", 26}};
  for (const auto& [name, rec] : want) {
    auto it = names.find(name);
    if (it == names.end()) {
      ADD_FAILURE() << "fls does not list " << name << "\n" << ls.out;
      continue;
    }
    EXPECT_EQ(it->second, rec) << name;
  }

  // $AttrDef and $UpCase read back through another implementation's
  // attribute and runlist code.
  ProgramResult ad = tool("icat", {img.path(), "4"});
  ASSERT_EQ(ad.status, 0);
  // The size check has to stop the test on failure, since the memcmp below reads the full table
  // length from the output.
  ASSERT_EQ(ad.out.size(), kAttrDefTableBytes);
  EXPECT_EQ(std::memcmp(ad.out.data(), util_attrdef_table, kAttrDefTableBytes),
            0);

  u16* upcase = nullptr;
  u32 units = uni_make_default_upcase(&upcase);
  ASSERT_EQ(units, 65536u);
  ProgramResult up = tool("icat", {img.path(), "10"});
  ASSERT_EQ(up.status, 0);
  ASSERT_EQ(up.out.size(), 131072u);
  // The volume holds the table little-endian, so the expected bytes are split out by value and not
  // copied from memory: 0x0041 becomes 41 00 on any host. 65536 units give 131072 bytes.
  std::vector<u8> want_up(131072);
  for (u32 i = 0; i < units; ++i) {
    want_up[2 * i] = static_cast<u8>(upcase[i]);
    want_up[2 * i + 1] = static_cast<u8>(upcase[i] >> 8);
  }
  std::free(upcase);
  EXPECT_EQ(std::memcmp(up.out.data(), want_up.data(), want_up.size()), 0);

  // istat parses the records' attributes; the root names itself ".".
  ProgramResult root = tool("istat", {img.path(), "5"});
  ASSERT_EQ(root.status, 0) << root.out;
  // Both attributes must show, because the formatter turns the root's small index into a root over
  // one INDX block even on an empty volume.
  EXPECT_NE(root.out.find("$INDEX_ROOT"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("$INDEX_ALLOCATION"), std::string::npos) << root.out;
  ProgramResult vol = tool("istat", {img.path(), "3"});
  ASSERT_EQ(vol.status, 0) << vol.out;
  EXPECT_NE(vol.out.find("$VOLUME_INFORMATION"), std::string::npos) << vol.out;
}

constexpr long long kMiB = 1024ll * 1024;
constexpr long long kGiB = 1024 * kMiB;

// sleuthkit reads a label beyond the Basic Multilingual Plane back as the
// text it was given.
TEST(OracleLabel, NonBmpLabelReadsBack) {
  OAK_REQUIRE(have_sleuthkit(), "sleuthkit is not installed");
  TempFile img(16 << 20, "oak-oracle-label");
  // The last four bytes are UTF-8 for U+1F4F7, which takes the surrogate pair D83D DCF7 in the
  // volume's UTF-16 name: 7 units of plain text and 2 for the sign.
  const std::string label = "Photos \xf0\x9f\x93\xb7";
  ProgramResult fmt =
      run_program({OAKFORM_PATH, "-F", "-T", "-q", "-L", label, img.path()});
  ASSERT_EQ(fmt.status, 0) << fmt.out;
  ProgramResult fs = tool("fsstat", {img.path()});
  ASSERT_EQ(fs.status, 0) << fs.out;
  EXPECT_EQ(field("\n" + fs.out, "Volume Name"), label);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, OracleTest,
    ::testing::Values(
        Geometry{"small_512_c512", 8 * kMiB, 512, 512, false},
        Geometry{"small_512_c4k", 8 * kMiB, 512, 4096, false},
        Geometry{"small_512_c64k", 16 * kMiB, 512, 65536, false},
        Geometry{"small_512_c4k_r4k", 8 * kMiB, 512, 4096, true},
        Geometry{"small_4k_c4k", 8 * kMiB, 4096, 4096, false},
        Geometry{"small_4k_c64k_r4k", 16 * kMiB, 4096, 65536, true},
        Geometry{"large_512_c512_r4k", 64 * kGiB, 512, 512, true},
        Geometry{"large_512_c4k", 64 * kGiB, 512, 4096, false},
        Geometry{"large_4k_c64k", 64 * kGiB, 4096, 65536, false}),
    [](const ::testing::TestParamInfo<Geometry>& info) {
      // googletest builds the test name from this text, so tags must be unique and hold only
      // letters, digits and underscores.
      return std::string(info.param.tag);
    });

}  // namespace
}  // namespace oak
