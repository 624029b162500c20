// Record edits and attribute lists on a mounted oakform volume: inserts in
// type and name order with instance numbers, deletes, flag changes,
// creates, moves into extent records and back, a file filled until its
// attributes move out and an attribute list carries them, damaged lists,
// and every failing device write in turn. Each state is checked by walking
// the file's records and list, after a remount, and with sleuthkit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "attrs/mft_alloc.h"
#include "attrs/unicode.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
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
using testing::ProgramResult;
using testing::run_program;
using testing::TempFile;

constexpr s64 kFileRecord = 23;  // a free record of a fresh oakform volume
constexpr MftRef kFileRef = kFileRecord;

std::vector<u16> units_of(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

std::string text_of(const u8* name, u32 units) {
  std::string s;
  for (u32 i = 0; i < units; ++i) s += static_cast<char>(le_u16(name, 2 * i));
  return s;
}

// A device over the image and the volume on it.
struct Mounted {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  explicit Mounted(const std::string& path) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (dev) vol = vol_attach_device(dev, 0);
    if (vol) {
      EXPECT_EQ(vol_count_free(vol), 0);
    }
  }
  explicit Mounted(Device* device) {
    vol = vol_attach_device(device, 0);
    if (vol) {
      EXPECT_EQ(vol_count_free(vol), 0);
    }
  }
  int unmount() {
    int rc = vol ? vol_teardown(vol) : 0;
    vol = nullptr;
    if (dev) dev_delete(dev);
    dev = nullptr;
    return rc;
  }
  ~Mounted() { unmount(); }
};

// An oakform volume with one small file in record 23, a record oakform
// leaves free and initialised; extent records come from $MFT's growth.
std::unique_ptr<TempFile> make_volume() {
  auto img = std::make_unique<TempFile>(8 << 20, "oak-edit");
  EXPECT_EQ(testing::format_image(*img, {}).status, 0);
  testing::RootFile f;
  f.name = "file";
  f.record = kFileRecord;
  f.content = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_TRUE(testing::add_root_file(*img, f));
  return img;
}

bool bit_set(Volume* vol, u64 record) {
  u8 b = 0;
  if (attr_read_at(vol->mft_bitmap, static_cast<s64>(record >> 3), 1, &b) != 1)
    return false;
  return (b >> (record & 7)) & 1;
}

// Walks one record: every attribute sane, in type order, instances unique
// and below next_instance. Returns its attributes as (type, name, instance).
struct Seen {
  u32 type;
  std::string name;
  u16 instance;
};
std::vector<Seen> walk_record(Volume* vol, Inode* inode) {
  std::vector<Seen> out;
  EXPECT_EQ(mft_record_verify(vol, inode->record_number, inode->record), 0);
  AttrSearch s{};
  attr_search_init(&s, nullptr, inode->record);
  std::set<u16> instances;
  u32 last_type = 0;
  while (attr_scan_record(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0,
                          &s) == 0) {
    const u8* a = s.attr;
    const u32 avail = FileRecord::bytes_in_use(inode->record) -
                      static_cast<u32>(a - inode->record);
    EXPECT_TRUE(attr_record_sane(a, avail));
    EXPECT_GE(AttrHeader::type(a), last_type);
    last_type = AttrHeader::type(a);
    EXPECT_TRUE(instances.insert(AttrHeader::instance(a)).second);
    EXPECT_LT(AttrHeader::instance(a),
              FileRecord::next_instance(inode->record));
    out.push_back({AttrHeader::type(a),
                   text_of(AttrHeader::name(a), AttrHeader::name_units(a)),
                   AttrHeader::instance(a)});
  }
  EXPECT_EQ(errno, ENOENT);
  return out;
}

// Checks the open file: its records and, with a list, that the list names
// exactly the records' attributes (but the list itself), in use and
// marked in $MFT's bitmap. Returns the names of its $DATA streams.
std::set<std::string> check_file(Volume* vol, Inode* base) {
  std::set<std::string> streams;
  std::multiset<std::tuple<u64, u16>> in_records;
  const bool has_list = base->state_bits & IS_HAS_ALIST;
  if (has_list) {
    EXPECT_EQ(inode_load_extents(base), 0);
  }
  std::vector<Inode*> all = {base};
  // Extents given up wait for the write-back that frees them.
  for (s32 i = 0; has_list && i < base->extent_count; ++i)
    if (inode_extent_usable(base->extents[i])) all.push_back(base->extents[i]);
  for (Inode* in : all) {
    EXPECT_TRUE(FileRecord::flags(in->record) & FR_IN_USE);
    EXPECT_TRUE(bit_set(vol, in->record_number)) << in->record_number;
    if (in != base) {
      EXPECT_EQ(mref_record(FileRecord::base_reference(in->record)),
                base->record_number);
    }
    for (const Seen& a : walk_record(vol, in)) {
      if (a.type == AT_DATA) streams.insert(a.name);
      if (a.type != AT_ATTRIBUTE_LIST)
        in_records.insert({in->record_number, a.instance});
    }
  }
  if (has_list) {
    std::multiset<std::tuple<u64, u16>> listed;
    u32 off = 0;
    while (off < base->alist_bytes) {
      const u8* e = base->alist_copy + off;
      EXPECT_GE(AlistEntry::length(e), 0x20);
      if (AlistEntry::length(e) < 0x20) break;
      listed.insert({mref_record(AlistEntry::file_ref(e)),
                     AlistEntry::instance(e)});
      off += AlistEntry::length(e);
    }
    EXPECT_EQ(off, base->alist_bytes);
    // Sorted by type, then name (these names sort alike in every rule).
    std::vector<std::pair<u32, std::string>> keys;
    for (u32 o = 0; o + 0x20 <= base->alist_bytes && AlistEntry::length(base->alist_copy + o) >= 0x20;
         o += AlistEntry::length(base->alist_copy + o)) {
      const u8* e = base->alist_copy + o;
      keys.push_back({AlistEntry::type(e),
                      text_of(e + AlistEntry::kName, AlistEntry::name_length(e))});
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(listed, in_records);
  }
  return streams;
}

// Every stream found through attr_seek (through the list when there is one)
// with its value.
void expect_streams(Inode* inode, const std::map<std::string, std::string>& want) {
  for (const auto& [name, value] : want) {
    std::vector<u16> n = units_of(name);
    AttrSearch* s = attr_search_new(inode, nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(attr_seek(AT_DATA, n.empty() ? EmptyName : n.data(),
                        static_cast<u32>(n.size()), CASE_SENSITIVE, 0, nullptr,
                        0, s),
              0)
        << name;
    const u8* a = s->attr;
    ASSERT_FALSE(AttrHeader::non_resident(a));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(AttrHeader::value(a)),
                          AttrHeader::value_length(a)),
              value)
        << name;
    attr_search_free(s);
  }
}

// The record of the type and name in a record buffer, or null.
const u8* find_named(u8* rec, u32 type, const std::string& name) {
  AttrSearch s{};
  attr_search_init(&s, nullptr, rec);
  while (attr_scan_record(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0,
                          &s) == 0)
    if (AttrHeader::type(s.attr) == type &&
        text_of(AttrHeader::name(s.attr), AttrHeader::name_units(s.attr)) == name)
      return s.attr;
  return nullptr;
}

std::string value_for(int i) {
  return "stream value number " + std::to_string(i) + std::string(20, 'x');
}
std::string name_for(int i) {
  return std::string("s") + static_cast<char>('a' + i / 10) +
         static_cast<char>('0' + i % 10);
}

int create_stream(Inode* inode, const std::string& name,
                  const std::string& value) {
  std::vector<u16> n = units_of(name);
  return attr_create(inode, AT_DATA, n.data(), static_cast<u8>(n.size()),
                     value.data(), static_cast<s64>(value.size()));
}

int delete_stream(Inode* inode, const std::string& name) {
  std::vector<u16> n = units_of(name);
  AttrHandle* h = attr_acquire(inode, AT_DATA, n.data(),
                               static_cast<u32>(n.size()));
  if (!h) return -1;
  const int rc = attr_delete(h);
  attr_release(h);
  return rc;
}

// istat's list of attributes: "Type: $DATA (128-5)   Name: sa0 ...".
std::string istat(const TempFile& img) {
  ProgramResult r =
      run_program({"/usr/bin/istat", img.path(), std::to_string(kFileRecord)});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// The bytes icat reads at the address ("23", "23-128-5").
std::vector<u8> icat(const TempFile& img, const std::string& address) {
  ProgramResult r = run_program({"/usr/bin/icat", img.path(), address});
  EXPECT_EQ(r.status, 0) << address;
  return std::vector<u8>(r.out.begin(), r.out.end());
}

// The attribute id istat shows for the $DATA of that name ("" unnamed), or
// -1: "Type: $DATA (128-5)   Name: sa0   Resident ...".
int tsk_data_id(const std::string& istat_out, const std::string& name) {
  const std::string tag = "Name: " + (name.empty() ? "N/A" : name) + " ";
  std::istringstream lines(istat_out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Type: $DATA (128-", 0) == 0 &&
        line.find(tag) != std::string::npos)
      return std::atoi(line.c_str() + 17);
  }
  return -1;
}

class RecordEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    OAK_REQUIRE(testing::have_program("istat"), "sleuthkit is not installed");
    img_ = make_volume();
    m_ = std::make_unique<Mounted>(img_->path());
    ASSERT_TRUE(m_->vol);
    inode_ = inode_fetch(m_->vol, kFileRef);
    ASSERT_TRUE(inode_);
  }
  void TearDown() override {
    if (inode_) {
      EXPECT_EQ(inode_release(inode_), 0);
    }
    m_.reset();
  }
  // Writes everything back, remounts and opens the file again.
  void remount() {
    ASSERT_EQ(inode_release(inode_), 0);
    inode_ = nullptr;
    ASSERT_EQ(m_->unmount(), 0);
    m_ = std::make_unique<Mounted>(img_->path());
    ASSERT_TRUE(m_->vol);
    const testing::VolumeFindings f = testing::volume_check(m_->vol);
    EXPECT_TRUE(f.clean()) << f.text();
    inode_ = inode_fetch(m_->vol, kFileRef);
    ASSERT_TRUE(inode_);
  }
  std::unique_ptr<TempFile> img_;
  std::unique_ptr<Mounted> m_;
  Inode* inode_ = nullptr;
};

TEST_F(RecordEdits, InsertsGoInTypeAndNameOrderWithInstances) {
  u8* rec = inode_->record;
  const u16 next = FileRecord::next_instance(rec);
  std::vector<u16> b = units_of("b"), a = units_of("a"), c = units_of("c");
  const u8 id[16] = {1, 2, 3};
  const int off_b = attr_record_insert_inline(inode_, AT_DATA, b.data(), 1,
                                              "bb", 2, 0);
  ASSERT_GT(off_b, 0);
  const int off_c = attr_record_insert_runs(inode_, AT_DATA, c.data(), 1, 0, 1, 0);
  ASSERT_GT(off_c, 0);
  const int off_a = attr_record_insert_inline(inode_, AT_DATA, a.data(), 1,
                                              nullptr, 5, 0);
  ASSERT_GT(off_a, 0);
  ASSERT_GT(attr_record_insert_inline(inode_, AT_OBJECT_ID, nullptr, 0, id, 16,
                                      0),
            0);
  // The offsets name the records built, with the next instances in turn.
  (void)off_a;
  const u8* ra = find_named(rec, AT_DATA, "a");
  ASSERT_TRUE(ra);
  EXPECT_EQ(AttrHeader::type(ra), AT_DATA);
  EXPECT_EQ(AttrHeader::instance(ra), next + 2);
  EXPECT_EQ(AttrHeader::value_length(ra), 5u);
  EXPECT_EQ(std::memcmp(AttrHeader::value(ra), "\0\0\0\0\0", 5), 0);
  EXPECT_EQ(AttrHeader::name_offset(ra), 0x18);
  (void)off_b;
  (void)off_c;
  const u8* rc = find_named(rec, AT_DATA, "c");
  ASSERT_TRUE(rc);
  EXPECT_EQ(AttrHeader::non_resident(rc), 1);
  EXPECT_EQ(AttrHeader::highest_vcn(rc), -1);
  EXPECT_EQ(AttrHeader::name_offset(rc), 0x40);
  EXPECT_EQ(AttrHeader::length(rc), 0x50u);
  EXPECT_EQ(AttrHeader::pairs_offset(rc), 0x48);
  EXPECT_EQ(FileRecord::next_instance(rec), next + 4);
  std::vector<std::string> order;
  for (const Seen& x : walk_record(m_->vol, inode_)) {
    order.push_back(std::to_string(x.type) + ":" + x.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"16:", "48:", "64:", "128:",
                                             "128:a", "128:b", "128:c"}));

  // An equal record, a type that may not be resident, one that must stay
  // resident made non-resident, no room: refused, the record unchanged.
  const std::vector<u8> before(rec, rec + m_->vol->record_bytes);
  std::vector<u16> txf(UtilityStreamName, UtilityStreamName + 9);
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  };
  const std::vector<u8> big(2000, 7);
  const Case cases[] = {
      {"same name", [&] { return attr_record_insert_inline(inode_, AT_DATA, b.data(), 1, "x", 1, 0); }, EEXIST},
      {"same runs", [&] { return attr_record_insert_runs(inode_, AT_DATA, c.data(), 1, 0, 1, 0); }, EEXIST},
      {"index allocation inline", [&] { return attr_record_insert_inline(inode_, AT_INDEX_ALLOCATION, I30Name, 4, nullptr, 0, 0); }, EPERM},
      {"utility stream with runs", [&] { return attr_record_insert_runs(inode_, AT_LOGGED_UTILITY_STREAM, txf.data(), 9, 0, 1, 0); }, EPERM},
      {"no room", [&] { return attr_record_insert_inline(inode_, AT_DATA, units_of("z").data(), 1, big.data(), 900, 0); }, ENOSPC},
      {"null name with units", [&] { return attr_record_insert_inline(inode_, AT_DATA, nullptr, 2, nullptr, 0, 0); }, EINVAL},
      {"no pairs", [&] { return attr_record_insert_runs(inode_, AT_DATA, units_of("q").data(), 1, 0, 0, 0); }, EINVAL},
      {"null inode", [&] { return attr_record_insert_inline(nullptr, AT_DATA, nullptr, 0, nullptr, 0, 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(std::vector<u8>(rec, rec + m_->vol->record_bytes), before)
        << c.what;
  }

  // Flags, then a delete; all of it survives a remount.
  ASSERT_EQ(attr_record_update_flags(inode_, AT_DATA, b.data(), 1, 0x4000,
                                     0x4000),
            0);
  EXPECT_EQ(attr_record_update_flags(inode_, AT_DATA, units_of("nope").data(),
                                     4, 1, 1),
            -1);
  EXPECT_EQ(errno, ENOENT);
  AttrSearch* s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_DATA, a.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, s), 0);
  ASSERT_EQ(attr_record_delete(s), 0);
  attr_search_free(s);
  remount();
  order.clear();
  for (const Seen& x : walk_record(m_->vol, inode_)) {
    order.push_back(std::to_string(x.type) + ":" + x.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"16:", "48:", "64:", "128:",
                                             "128:b", "128:c"}));
  s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_DATA, b.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, s), 0);
  EXPECT_EQ(AttrHeader::flags(s->attr), 0x4000);
  attr_search_free(s);
  const std::string out = istat(*img_);
  EXPECT_NE(out.find("Name: b"), std::string::npos) << out;
  EXPECT_NE(out.find("Name: c"), std::string::npos) << out;
  EXPECT_EQ(out.find("Name: a "), std::string::npos) << out;
}

// Moves every attribute living in an extent back into the base record.
void move_home(Inode* base) {
  for (bool moved = true; moved;) {
    moved = false;
    AttrSearch* s = attr_search_new(base, nullptr);
    while (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) == 0) {
      if (s->inode == base) continue;
      ASSERT_EQ(attr_record_relocate_to(s, base), 0);
      moved = true;
      break;
    }
    attr_search_free(s);
  }
}

TEST_F(RecordEdits, FilledFileMovesAttributesOutThroughAnAttributeList) {
  std::map<std::string, std::string> want = {{"", "hello"}};
  constexpr int kStreams = 16;
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(create_stream(inode_, name_for(i), value_for(i)), 0) << i;
    want[name_for(i)] = value_for(i);
  }
  ASSERT_TRUE(inode_->state_bits & IS_HAS_ALIST);
  ASSERT_GT(inode_->extent_count, 0);
  EXPECT_EQ(alist_still_required(inode_), 1);
  std::set<std::string> names;
  for (const auto& kv : want) names.insert(kv.first);
  EXPECT_EQ(check_file(m_->vol, inode_), names);
  expect_streams(inode_, want);
  // A stream that lives in an extent is found by type, name and VCN.
  AttrSearch* s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr,
                      0, s),
            0);
  attr_search_free(s);

  remount();
  ASSERT_TRUE(inode_->state_bits & IS_HAS_ALIST);
  EXPECT_EQ(check_file(m_->vol, inode_), names);
  expect_streams(inode_, want);
  const std::string out = istat(*img_);
  for (const auto& kv : want) {
    if (!kv.first.empty()) {
      EXPECT_NE(out.find("Name: " + kv.first), std::string::npos) << kv.first;
    }
  }
  EXPECT_NE(out.find("$ATTRIBUTE_LIST"), std::string::npos) << out;

  for (const std::string& name : {std::string(""), name_for(0), name_for(kStreams - 1)}) {
    // sleuthkit numbers the attributes of extent records its own way.
    const int id = tsk_data_id(out, name);
    ASSERT_GE(id, 0) << name;
    std::vector<u8> got = icat(
        *img_, std::to_string(kFileRecord) + "-128-" + std::to_string(id));
    EXPECT_EQ(std::string(got.begin(), got.end()), want[name]) << name;
  }

  // Removing them again: once nothing lives outside the base record the
  // list is no longer needed.
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(delete_stream(inode_, name_for(i)), 0) << i;
    want.erase(name_for(i));
  }
  move_home(inode_);
  EXPECT_EQ(alist_still_required(inode_), 0);
  EXPECT_EQ(check_file(m_->vol, inode_), std::set<std::string>{""});
  remount();
  EXPECT_EQ(check_file(m_->vol, inode_), std::set<std::string>{""});
  expect_streams(inode_, want);
  EXPECT_EQ(icat(*img_, std::to_string(kFileRecord)),
            std::vector<u8>({'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(RecordEdits, RelocateAwayAndBack) {
  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  EXPECT_EQ(inode_create_attr_list(inode_), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(alist_still_required(inode_), 0);
  ASSERT_EQ(create_stream(inode_, "x", "moving"), 0);
  check_file(m_->vol, inode_);

  std::vector<u16> x = units_of("x");

  AttrSearch* s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_DATA, x.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, s), 0);
  // Not in list mode: refused.
  AttrSearch plain{};
  attr_search_init(&plain, inode_, nullptr);
  plain.attr = s->attr;
  EXPECT_EQ(attr_record_relocate_to(&plain, inode_), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(attr_record_relocate_away(s, 0), 0);
  attr_search_free(s);
  EXPECT_EQ(alist_still_required(inode_), 1);
  ASSERT_EQ(inode_->extent_count, 1);
  const u64 extent = inode_->extents[0]->record_number;
  const std::vector<u8> base_before(inode_->record,
                                    inode_->record + m_->vol->record_bytes);
  const std::vector<u8> list_before(inode_->alist_copy,
                                    inode_->alist_copy + inode_->alist_bytes);
  // With x in an extent, a second x in the base record is refused through
  // the list, whatever its value; record and list stay as they were.
  EXPECT_EQ(attr_record_insert_inline(inode_, AT_DATA, x.data(), 1, "other", 5, 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(std::vector<u8>(inode_->record, inode_->record + m_->vol->record_bytes),
            base_before);
  EXPECT_EQ(std::vector<u8>(inode_->alist_copy, inode_->alist_copy + inode_->alist_bytes),
            list_before);
  check_file(m_->vol, inode_);
  remount();
  check_file(m_->vol, inode_);
  expect_streams(inode_, {{"x", "moving"}, {"", "hello"}});
  EXPECT_NE(istat(*img_).find("Name: x"), std::string::npos);

  s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_DATA, x.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, s), 0);
  ASSERT_NE(s->inode, inode_);
  EXPECT_EQ(s->inode->record_number, extent);
  // A second copy of the same attribute in the target is refused.
  ASSERT_EQ(attr_record_relocate_to(s, inode_), 0);
  attr_search_free(s);
  EXPECT_EQ(alist_still_required(inode_), 0);
  check_file(m_->vol, inode_);
  remount();
  check_file(m_->vol, inode_);
  expect_streams(inode_, {{"x", "moving"}, {"", "hello"}});
}

TEST_F(RecordEdits, DeletingTheLastOutsideEntryDropsTheList) {
  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  ASSERT_EQ(create_stream(inode_, "x", "moving"), 0);
  std::vector<u16> x = units_of("x");
  AttrSearch* s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_DATA, x.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, s), 0);
  ASSERT_EQ(attr_record_relocate_away(s, 0), 0);
  attr_search_free(s);
  ASSERT_EQ(inode_->extent_count, 1);
  const u64 extent = inode_->extents[0]->record_number;
  ASSERT_EQ(delete_stream(inode_, "x"), 0);
  EXPECT_FALSE(inode_->state_bits & IS_HAS_ALIST);
  // The emptied extent record is freed once the base record without the
  // list is on disk.
  EXPECT_TRUE(bit_set(m_->vol, extent));
  EXPECT_EQ(inode_write_back(inode_), 0);
  EXPECT_EQ(inode_->extent_count, 0);
  EXPECT_FALSE(inode_->state_bits & IS_HAS_ALIST);
  EXPECT_FALSE(bit_set(m_->vol, extent));
  check_file(m_->vol, inode_);
  remount();
  EXPECT_FALSE(inode_->state_bits & IS_HAS_ALIST);
  check_file(m_->vol, inode_);
  EXPECT_EQ(istat(*img_).find("$ATTRIBUTE_LIST"), std::string::npos);
}

// Writes the mapping pairs of one hole of `clusters` clusters into the
// non-resident record at `off` of the inode's record, covering VCNs from
// its lowest VCN on.
void put_hole_pairs(Inode* inode, int off, s64 clusters) {
  u8* a = inode->record + off;
  u8* p = a + AttrHeader::pairs_offset(a);
  p[0] = 0x01;  // one byte of length, no LCN: a hole
  p[1] = static_cast<u8>(clusters);
  p[2] = 0;
  AttrHeader::set_highest_vcn(a, AttrHeader::lowest_vcn(a) + clusters - 1);
}

TEST_F(RecordEdits, AnAttributeInTwoRecordsIsFoundByVcn) {
  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  std::vector<u16> v = units_of("v");
  const int first = attr_record_insert_runs(inode_, AT_DATA, v.data(), 1, 0, 8,
                                            ADF_SPARSE);
  ASSERT_GT(first, 0);
  put_hole_pairs(inode_, first, 100);
  u8* a = inode_->record + first;
  const s64 bytes = 200 * s64{m_->vol->cluster_bytes};
  AttrHeader::set_allocated_size(a, bytes);
  AttrHeader::set_data_size(a, bytes);
  AttrHeader::set_initialized_size(a, 0);
  AttrHeader::set_compressed_size(a, 0);
  // The second half lives in an extent record.
  Inode* ext = mft_take_record(m_->vol, inode_);
  ASSERT_TRUE(ext);
  const int second = attr_record_insert_runs(ext, AT_DATA, v.data(), 1, 100, 8,
                                             ADF_SPARSE);
  ASSERT_GT(second, 0);
  put_hole_pairs(ext, second, 100);
  // The same VCN again is refused.
  EXPECT_EQ(attr_record_insert_runs(ext, AT_DATA, v.data(), 1, 100, 8, 0), -1);
  EXPECT_EQ(errno, EEXIST);
  check_file(m_->vol, inode_);
  struct Case {
    s64 vcn;
    s64 lowest;  // of the record found
  };
  const Case cases[] = {{0, 0}, {50, 0}, {99, 0}, {100, 100}, {150, 100}, {1000, 100}};
  for (const Case& c : cases) {
    AttrSearch* s = attr_search_new(inode_, nullptr);
    ASSERT_EQ(attr_seek(AT_DATA, v.data(), 1, CASE_SENSITIVE, c.vcn, nullptr, 0,
                        s),
              0)
        << c.vcn;
    EXPECT_EQ(AttrHeader::lowest_vcn(s->attr), c.lowest) << c.vcn;
    EXPECT_EQ(s->inode == inode_, c.lowest == 0) << c.vcn;
    attr_search_free(s);
  }
  remount();
  check_file(m_->vol, inode_);
  AttrHandle* h = attr_acquire(inode_, AT_DATA, v.data(), 1);
  ASSERT_TRUE(h);
  ASSERT_EQ(attr_load_runlist(h), 0);
  EXPECT_EQ(attr_cluster_of(h, 150), -1);  // a hole, mapped from the extent
  // Deleting it removes both records, and the extent record goes with the
  // write-back of the base record.
  EXPECT_EQ(attr_delete(h), 0);
  attr_release(h);
  EXPECT_EQ(inode_write_back(inode_), 0);
  EXPECT_EQ(inode_->extent_count, 0);
  EXPECT_FALSE(inode_->state_bits & IS_HAS_ALIST);
  check_file(m_->vol, inode_);
}

// A named stream that gains its first hole takes the sparse layout: the
// compressed-size field after the header, the name moved behind it,
// compression unit 4; losing its last hole gives the plain layout back.
// The data reads back the same through the library and sleuthkit.
TEST_F(RecordEdits, AStreamSwitchesIntoAndOutOfTheSparseLayout) {
  const std::string bulk(3000, 'q');
  ASSERT_EQ(create_stream(inode_, "sp", bulk), 0);
  const s64 cb = m_->vol->cluster_bytes;
  auto expect_layout = [&](bool sparse, s64 size) {
    const u8* a = find_named(inode_->record, AT_DATA, "sp");
    ASSERT_TRUE(a);
    ASSERT_TRUE(AttrHeader::non_resident(a));
    EXPECT_EQ((AttrHeader::flags(a) & ADF_SPARSE) != 0, sparse);
    EXPECT_EQ(AttrHeader::compression_unit(a), sparse ? 4 : 0);
    const u32 header = sparse ? AttrHeader::kCompressedHeaderBytes
                              : AttrHeader::kNonResidentHeaderBytes;
    EXPECT_EQ(AttrHeader::name_offset(a), header);
    EXPECT_EQ(text_of(AttrHeader::name(a), AttrHeader::name_units(a)), "sp");
    EXPECT_EQ(AttrHeader::pairs_offset(a), header + 8);
    EXPECT_EQ(AttrHeader::data_size(a), size);
    if (sparse) {
      // Only the real clusters count.
      EXPECT_EQ(AttrHeader::compressed_size(a), ((3000 + cb - 1) / cb) * cb);
    }
    std::string got(static_cast<std::size_t>(size), '\0');
    AttrHandle* h = attr_acquire(inode_, AT_DATA, units_of("sp").data(), 2);
    ASSERT_TRUE(h);
    EXPECT_EQ(attr_read_at(h, 0, size, got.data()), size);
    attr_release(h);
    std::string want = bulk;
    want.resize(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(got, want);
    const std::vector<u8> tsk = icat(
        *img_, std::to_string(kFileRecord) + "-128-" +
                   std::to_string(tsk_data_id(istat(*img_), "sp")));
    EXPECT_EQ(std::string(tsk.begin(), tsk.end()), want);
  };
  AttrHandle* h = attr_acquire(inode_, AT_DATA, units_of("sp").data(), 2);
  ASSERT_TRUE(h);
  ASSERT_EQ(attr_set_size(h, 3000 + 10 * cb), 0);  // grows by a hole
  attr_release(h);
  remount();
  expect_layout(true, 3000 + 10 * cb);
  h = attr_acquire(inode_, AT_DATA, units_of("sp").data(), 2);
  ASSERT_TRUE(h);
  ASSERT_EQ(attr_set_size(h, 3000), 0);  // the hole goes
  attr_release(h);
  remount();
  expect_layout(false, 3000);
}

// When the record before an extent record takes more of the runs (room
// was made in it), the store moves the extent's lowest VCN up, and the
// attribute list's entry with it: a search by VCN through the list then
// still lands on the record that maps it.
TEST_F(RecordEdits, TheStoreMovesTheListEntryWithTheExtentsLowestVcn) {
  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  ASSERT_EQ(create_stream(inode_, "pad", std::string(300, 'p')), 0);
  ASSERT_EQ(create_stream(inode_, "fr", ""), 0);
  AttrHandle* h = attr_acquire(inode_, AT_DATA, units_of("fr").data(), 2);
  ASSERT_TRUE(h);
  const s64 cb = m_->vol->cluster_bytes;
  const std::vector<u8> piece(static_cast<std::size_t>(cb), 0x6b);
  std::vector<u8> model;
  auto extent_entry = [&]() -> u8* {
    for (u32 off = 0; off < inode_->alist_bytes;
         off += AlistEntry::length(inode_->alist_copy + off)) {
      u8* e = inode_->alist_copy + off;
      if (AlistEntry::type(e) == AT_DATA && AlistEntry::name_length(e) == 2 &&
          AlistEntry::lowest_vcn(e) > 0)
        return e;
    }
    return nullptr;
  };
  // Clusters one hole apart, until the runs spill into two extent records:
  // the first of them keeps runs when the first record grows.
  auto extents = [&]() {
    int n = 0;
    for (u32 off = 0; off < inode_->alist_bytes;
         off += AlistEntry::length(inode_->alist_copy + off)) {
      const u8* x = inode_->alist_copy + off;
      n += AlistEntry::type(x) == AT_DATA && AlistEntry::name_length(x) == 2 &&
           AlistEntry::lowest_vcn(x) > 0;
    }
    return n;
  };
  for (int k = 0; extents() < 2; ++k) {
    ASSERT_LT(k, 4000);
    ASSERT_EQ(attr_write_at(h, 2 * k * cb, cb, piece.data()), cb);
    model.resize(static_cast<std::size_t>(2 * k * cb), 0);
    model.insert(model.end(), piece.begin(), piece.end());
  }
  const s64 old_lowest = AlistEntry::lowest_vcn(extent_entry());
  attr_release(h);
  // Room in the base record, then a store from VCN 0 (a cluster written
  // into the first hole).
  ASSERT_EQ(delete_stream(inode_, "pad"), 0);
  h = attr_acquire(inode_, AT_DATA, units_of("fr").data(), 2);
  ASSERT_TRUE(h);
  ASSERT_EQ(attr_write_at(h, cb, cb, piece.data()), cb);
  std::copy(piece.begin(), piece.end(), model.begin() + cb);
  attr_release(h);
  u8* e = extent_entry();
  ASSERT_TRUE(e);
  const s64 new_lowest = AlistEntry::lowest_vcn(e);
  EXPECT_GT(new_lowest, old_lowest);
  Inode* ext = inode_load_extent(inode_, AlistEntry::file_ref(e));
  ASSERT_TRUE(ext);
  const u8* a = find_named(ext->record, AT_DATA, "fr");
  ASSERT_TRUE(a);
  EXPECT_EQ(AttrHeader::lowest_vcn(a), new_lowest);
  remount();
  h = attr_acquire(inode_, AT_DATA, units_of("fr").data(), 2);
  ASSERT_TRUE(h);
  std::vector<u8> got(model.size());
  // Read by pieces, each mapping the VCN it starts at through the list.
  for (s64 at = 0; at < static_cast<s64>(got.size()); at += cb)
    ASSERT_EQ(attr_read_at(h, at, cb, got.data() + at), cb) << at;
  EXPECT_EQ(got, model);
  attr_release(h);
  check_file(m_->vol, inode_);
}

// The times of a file whose name lives in an extent record go there too,
// through the attribute list.
TEST_F(RecordEdits, TimesReachANameInAnExtentRecord) {
  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  ASSERT_EQ(inode_make_room(inode_, static_cast<int>(m_->vol->record_bytes) -
                                        0x100),
            0);
  auto name_record = [](Inode* inode) -> Inode* {
    AttrSearch* s = attr_search_new(inode, nullptr);
    Inode* owner = nullptr;
    if (s && attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr,
                       0, s) == 0)
      owner = s->inode;
    attr_search_free(s);
    return owner;
  };
  ASSERT_NE(name_record(inode_), inode_);
  u8 times[32];
  for (int i = 0; i < 4; ++i) le_put_s64(times, 8 * i, 1000 + i);
  EXPECT_EQ(inode_times_write(inode_, times, sizeof times, 0), 0) << errno;
  remount();
  Inode* owner = name_record(inode_);
  ASSERT_TRUE(owner);
  EXPECT_NE(owner, inode_);
  AttrSearch* s = attr_search_new(inode_, nullptr);
  ASSERT_EQ(attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr,
                      0, s),
            0);
  const u8* fn = AttrHeader::value(s->attr);
  EXPECT_EQ(le_s64(fn, FileNameValue::kCreated), 1000);
  EXPECT_EQ(le_s64(fn, FileNameValue::kModified), 1001);
  attr_search_free(s);
  check_file(m_->vol, inode_);
}

TEST_F(RecordEdits, MakeRoomEndsWhenNothingMoreCanMove) {
  // Without a list nothing can move; a negative request is refused.
  const u32 free_now = FileRecord::bytes_allocated(inode_->record) -
                       FileRecord::bytes_in_use(inode_->record);
  EXPECT_EQ(inode_make_room(inode_, static_cast<int>(free_now)), 0);
  EXPECT_EQ(inode_make_room(inode_, static_cast<int>(free_now) + 8), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(inode_make_room(inode_, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  // With a list, everything but the standard information and the list
  // moves out, and then the request that cannot be met ends with ENOSPC.
  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(create_stream(inode_, name_for(i), value_for(i)), 0);
  EXPECT_EQ(inode_make_room(inode_, static_cast<int>(m_->vol->record_bytes)), -1);
  EXPECT_EQ(errno, ENOSPC);
  std::vector<u32> home;
  for (const Seen& a : walk_record(m_->vol, inode_)) home.push_back(a.type);
  EXPECT_EQ(home, (std::vector<u32>{AT_STANDARD_INFORMATION, AT_ATTRIBUTE_LIST}));
  std::map<std::string, std::string> want = {{"", "hello"}};
  for (int i = 0; i < 4; ++i) want[name_for(i)] = value_for(i);
  check_file(m_->vol, inode_);
  expect_streams(inode_, want);
  remount();
  check_file(m_->vol, inode_);
  expect_streams(inode_, want);
  const std::string out = istat(*img_);
  EXPECT_NE(out.find("Name: " + name_for(3)), std::string::npos) << out;
}

TEST_F(RecordEdits, DamagedListsAreRefusedUnchanged) {
  // A name reaching out of its attribute record makes no list entry.
  u8* data = const_cast<u8*>(find_named(inode_->record, AT_DATA, ""));
  ASSERT_TRUE(data);
  const std::vector<u8> sound_record(inode_->record,
                                     inode_->record + m_->vol->record_bytes);
  AttrHeader::set_name_units(data, 200);
  AttrHeader::set_name_offset(data, 0x18);
  EXPECT_EQ(inode_create_attr_list(inode_), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(inode_->state_bits & IS_HAS_ALIST);
  EXPECT_EQ(inode_->alist_copy, nullptr);
  std::memcpy(inode_->record, sound_record.data(), sound_record.size());

  ASSERT_EQ(inode_create_attr_list(inode_), 0);
  ASSERT_EQ(inode_->alist_bytes, 3u * 0x20);
  const std::vector<u8> sound(inode_->alist_copy,
                              inode_->alist_copy + inode_->alist_bytes);
  struct Case {
    const char* what;
    u32 entry;   // entry whose length is patched
    u16 length;  // new length
  };
  const Case cases[] = {
      {"zero length", 1, 0},
      {"short entry", 1, 0x18},
      {"below the smallest entry", 0, 0x1a},
      {"past the list", 1, 0x60},
      {"far past the list", 2, 0xfff8},
      {"not a multiple of 8", 0, 0x21},
  };
  std::vector<u16> n = units_of("new");
  for (const Case& c : cases) {
    std::memcpy(inode_->alist_copy, sound.data(), sound.size());
    le_put_u16(inode_->alist_copy, c.entry * 0x20 + AlistEntry::kLength,
               c.length);
    const std::vector<u8> damaged(inode_->alist_copy,
                                  inode_->alist_copy + inode_->alist_bytes);
    const std::vector<u8> record(inode_->record,
                                 inode_->record + m_->vol->record_bytes);
    // Removal of the damaged entry and of a sound one.
    for (u32 on : {c.entry, c.entry == 2 ? 0u : 2u}) {
      AttrSearch s{};
      attr_search_init(&s, inode_, nullptr);
      s.alist_entry = inode_->alist_copy + on * 0x20;
      errno = 0;
      EXPECT_EQ(alist_remove_entry(&s), -1) << c.what << " " << on;
      EXPECT_EQ(errno, EIO) << c.what << " " << on;
    }
    // Insertion of a new record's entry.
    u8 fake[0x20] = {};
    AttrHeader::set_type(fake, AT_DATA);
    AttrHeader::set_length(fake, 0x20);
    AttrHeader::set_value_offset(fake, 0x18);
    errno = 0;
    EXPECT_EQ(alist_insert_entry(inode_, fake), -1) << c.what;
    EXPECT_EQ(errno, EIO) << c.what;
    EXPECT_EQ(inode_->alist_bytes, sound.size()) << c.what;
    EXPECT_EQ(std::vector<u8>(inode_->alist_copy,
                              inode_->alist_copy + inode_->alist_bytes),
              damaged)
        << c.what;
    EXPECT_EQ(std::vector<u8>(inode_->record,
                              inode_->record + m_->vol->record_bytes),
              record)
        << c.what;
  }
  std::memcpy(inode_->alist_copy, sound.data(), sound.size());
  // An entry pointer outside the list, and no list at all.
  AttrSearch s{};
  attr_search_init(&s, inode_, nullptr);
  s.alist_entry = inode_->alist_copy + inode_->alist_bytes;
  EXPECT_EQ(alist_remove_entry(&s), -1);
  EXPECT_EQ(errno, EINVAL);
  check_file(m_->vol, inode_);
}

TEST(RecordEditsNoVolume, ArgumentsAreChecked) {
  EXPECT_EQ(alist_still_required(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(alist_remove_entry(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(alist_insert_entry(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(attr_record_delete(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(attr_create(nullptr, AT_DATA, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(inode_make_room(nullptr, 8), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(inode_create_attr_list(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(attr_record_relocate_to(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(RecordEdits, CreateChecksSizesAndResidency) {
  struct Case {
    const char* what;
    u32 type;
    std::string name;
    bool value;
    s64 size;
    int err;
  };
  std::vector<u16> txf(UtilityStreamName, UtilityStreamName + 9);
  const Case cases[] = {
      {"negative size", AT_DATA, "n", true, -1, EINVAL},
      {"the list itself", AT_ATTRIBUTE_LIST, "", true, 8, EINVAL},
      {"below the minimum", AT_STANDARD_INFORMATION, "q", true, 8, ERANGE},
      {"must stay resident without a value", AT_LOGGED_UTILITY_STREAM, "$TXF_DATA", false, 8, EINVAL},
      {"must stay resident above the record", AT_LOGGED_UTILITY_STREAM, "$TXF_DATA", true, 4096, ERANGE},
      {"file name above its maximum", AT_FILE_NAME, "", true, 600, ERANGE},
  };
  const std::vector<u8> before(inode_->record,
                               inode_->record + m_->vol->record_bytes);
  const std::vector<char> value(5000, 'v');
  for (const Case& c : cases) {
    std::vector<u16> n = units_of(c.name);
    errno = 0;
    EXPECT_EQ(attr_create(inode_, c.type, n.data(), static_cast<u8>(n.size()),
                          c.value ? value.data() : nullptr, c.size),
              -1)
        << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(std::vector<u8>(inode_->record,
                              inode_->record + m_->vol->record_bytes),
              before)
        << c.what;
  }
  // An empty stream and one too large to be resident become non-resident.
  ASSERT_EQ(create_stream(inode_, "e", ""), 0);
  AttrHandle* h = attr_acquire(inode_, AT_DATA, units_of("e").data(), 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data_size, 0);
  attr_release(h);
  // A size whose low 32 bits are small is no small resident value.
  std::vector<u16> wrap = units_of("wrap");
  const s64 wrap_size = (s64{1} << 32) + 16;
  ASSERT_EQ(attr_create(inode_, AT_DATA, wrap.data(), 4, nullptr, wrap_size), 0);
  h = attr_acquire(inode_, AT_DATA, wrap.data(), 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->state & AH_NON_RESIDENT);
  EXPECT_EQ(h->data_size, wrap_size);
  EXPECT_EQ(attr_delete(h), 0);
  attr_release(h);
  EXPECT_EQ(find_named(inode_->record, AT_DATA, "wrap"), nullptr);
  // A hole of 4 MiB (sleuthkit refuses holes longer than the volume), and a
  // value larger than a record.
  std::vector<u16> hole = units_of("hole");
  ASSERT_EQ(attr_create(inode_, AT_DATA, hole.data(), 4, nullptr, s64{1} << 22),
            0);
  h = attr_acquire(inode_, AT_DATA, hole.data(), 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->state & AH_NON_RESIDENT);
  EXPECT_EQ(h->data_size, s64{1} << 22);
  attr_release(h);
  std::string bulk;
  for (int i = 0; i < 600; ++i) bulk += static_cast<char>('A' + i % 23);
  bulk += bulk + bulk + bulk + bulk;  // 3000 bytes
  ASSERT_EQ(create_stream(inode_, "big", bulk), 0);
  h = attr_acquire(inode_, AT_DATA, units_of("big").data(), 3);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->state & AH_NON_RESIDENT);
  EXPECT_EQ(h->data_size, 3000);
  attr_release(h);
  const s64 free_before = m_->vol->free_cluster_total;
  check_file(m_->vol, inode_);
  remount();
  check_file(m_->vol, inode_);
  std::string got(3000, '\0');
  h = attr_acquire(inode_, AT_DATA, units_of("big").data(), 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(attr_read_at(h, 0, 3000, got.data()), 3000);
  EXPECT_EQ(got, bulk);
  EXPECT_EQ(icat(*img_, std::to_string(kFileRecord) + "-128-" +
                            std::to_string(tsk_data_id(istat(*img_), "big"))),
            std::vector<u8>(bulk.begin(), bulk.end()));
  // Deleting it frees its cluster (the check after the remount holds the
  // bitmap against every runlist).
  EXPECT_EQ(attr_delete(h), 0);
  attr_release(h);
  EXPECT_EQ(m_->vol->free_cluster_total, free_before + 1);
  EXPECT_EQ(find_named(inode_->record, AT_DATA, "big"), nullptr);
  check_file(m_->vol, inode_);
  remount();
  check_file(m_->vol, inode_);
}

// Each device write of an operation fails in turn; the volume mounts
// afterwards and the file is consistent.
void each_write_fails(const std::function<void(Inode*)>& op,
                      const char* what, int min_writes) {
  auto img = make_volume();
  const s64 size = 8 << 20;
  const std::vector<u8> pristine = img->read(0, size);
  for (int n = 1;; ++n) {
    img->write(0, pristine.data(), size);
    int writes = 0;
    {
      auto fd = FaultDevice::over_file(img->path());
      Mounted m(fd->dev());
      ASSERT_TRUE(m.vol) << what << " " << n;
      Inode* inode = inode_fetch(m.vol, kFileRef);
      ASSERT_TRUE(inode);
      fd->reset_counts();
      fd->fail(FaultDevice::kPwrite, n, EIO);
      op(inode);
      // A failed write-back leaves the inode open; the retry writes it.
      if (inode_release(inode) != 0) inode_release(inode);
      m.unmount();
      writes = fd->calls(FaultDevice::kPwrite);
    }
    Mounted again(img->path());
    ASSERT_TRUE(again.vol) << what << " write " << n;
    const testing::VolumeFindings f = testing::volume_check(again.vol);
    EXPECT_TRUE(f.clean()) << what << " write " << n << "\n" << f.text();
    Inode* inode = inode_fetch(again.vol, kFileRef);
    ASSERT_TRUE(inode) << what << " write " << n << " " << strerror(errno);
    check_file(again.vol, inode);
    expect_streams(inode, {{"", "hello"}});
    EXPECT_EQ(inode_release(inode), 0);
    if (writes < n) {
      // The operation wrote at least the record and, for the moves, the
      // record bitmap and an extent record.
      EXPECT_GT(n, min_writes) << what;
      break;
    }
  }
}

TEST(RecordEditFaults, EveryFailingWriteLeavesAConsistentVolume) {
  OAK_REQUIRE(testing::have_program("istat"), "sleuthkit is not installed");
  each_write_fails([](Inode* inode) { create_stream(inode, "x", "value"); },
                   "insertion", 1);
  each_write_fails(
      [](Inode* inode) {
        if (inode_create_attr_list(inode) != 0) return;
        if (create_stream(inode, "x", "moving") != 0) return;
        std::vector<u16> x = units_of("x");
        AttrSearch* s = attr_search_new(inode, nullptr);
        if (attr_seek(AT_DATA, x.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, s) == 0)
          attr_record_relocate_away(s, 0);
        attr_search_free(s);
      },
      "relocation", 3);
  each_write_fails(
      [](Inode* inode) {
        for (int i = 0; i < 16; ++i)
          if (create_stream(inode, name_for(i), value_for(i)) != 0) return;
      },
      "attribute-list creation", 3);
}

// The same operations stopped at every write, on the fixture volume of
// each geometry: the bytes left mount, hold at most leaks, and every file
// but the one edited reads as before; that one is as it was or as the
// edit left it.
class RecordEditStops : public ::testing::TestWithParam<std::size_t> {
 protected:
  const testing::FixtureImage& fixture() {
    return testing::sweep_fixture(OAKFORM_PATH, GetParam());
  }
  // The record of the fixture file labelled `label`.
  u64 record_of(const std::string& label) {
    const testing::FixtureFile* f = fixture().fv.file_labelled(label);
    EXPECT_TRUE(f) << label;
    return f ? f->record : 0;
  }
  void sweep(const std::string& what, u64 record,
             const std::function<void(Inode*)>& edit) {
    testing::StopSweepOp op;
    op.what = what;
    op.touched_records = {record};
    op.run = [record, edit](Volume* vol) {
      Inode* inode = inode_fetch(vol, record);
      if (!inode) return;
      edit(inode);
      testing::release_for_good(inode);
    };
    testing::stop_sweep(fixture().bytes, fixture().fv, op, OAKRUN_PATH);
  }
};

// Streams enough to need an attribute list in a record of the geometry.
int streams_for_a_list(const Volume* vol) {
  return 16 * static_cast<int>(vol->record_bytes / 1024);
}

int add_streams(Inode* inode, int count) {
  for (int i = 0; i < count; ++i)
    if (create_stream(inode, name_for(i), value_for(i)) != 0) return -1;
  return 0;
}

TEST_P(RecordEditStops, AttributeListCreationAndMakeRoom) {
  sweep("named streams", record_of("size small.txt"), [](Inode* inode) {
    add_streams(inode, streams_for_a_list(inode->volume));
  });
  sweep("list and room", record_of("streams"), [](Inode* inode) {
    if (inode_create_attr_list(inode) != 0) return;
    inode_make_room(inode, static_cast<int>(inode->volume->record_bytes * 3 / 4));
  });
}

// One cluster written one hole after the end of the file.
int append_cluster(Inode* inode) {
  AttrHandle* h = attr_acquire(inode, AT_DATA, EmptyName, 0);
  if (!h) return -1;
  const s64 cb = inode->volume->cluster_bytes;
  const std::vector<u8> piece(static_cast<std::size_t>(cb), 0x3c);
  const s64 put = attr_write_at(h, h->data_size + cb, cb, piece.data());
  attr_release(h);
  return put == cb ? 0 : -1;
}

TEST_P(RecordEditStops, StoreIntoANewExtent) {
  // The fragmented file grows cluster by cluster, one hole before each,
  // until its runs are one append short of needing another extent record;
  // that append is the operation.
  const u64 record = record_of("fragmented a");
  int before_new = -1;
  {
    testing::prepared_image(fixture().bytes, [&](Volume* vol) {
      Inode* inode = inode_fetch(vol, record);
      ASSERT_TRUE(inode);
      ASSERT_EQ(inode_load_extents(inode), 0);
      const s32 extents = inode->extent_count;
      for (int n = 0; n < 1000 && inode->extent_count == extents; ++n) {
        ASSERT_EQ(append_cluster(inode), 0);
        before_new = n;
      }
      EXPECT_EQ(inode_release(inode), 0);
    });
  }
  ASSERT_GE(before_new, 0);
  const std::vector<u8> image =
      testing::prepared_image(fixture().bytes, [&](Volume* vol) {
        Inode* inode = inode_fetch(vol, record);
        ASSERT_TRUE(inode);
        for (int n = 0; n < before_new; ++n) ASSERT_EQ(append_cluster(inode), 0);
        EXPECT_EQ(inode_release(inode), 0);
      });
  testing::StopSweepOp op;
  op.what = "runs into a new extent";
  op.touched_records = {record};
  op.run = [record](Volume* vol) {
    Inode* inode = inode_fetch(vol, record);
    if (!inode) return;
    append_cluster(inode);
    testing::release_for_good(inode);
  };
  testing::stop_sweep(image, fixture().fv, op, OAKRUN_PATH);
}

TEST_P(RecordEditStops, ShrinkToInlineAndDelete) {
  auto set_size = [](s64 clusters) {
    return [clusters](Inode* inode) {
      AttrHandle* h = attr_acquire(inode, AT_DATA, EmptyName, 0);
      if (!h) return;
      attr_set_size(h, clusters * inode->volume->cluster_bytes);
      attr_release(h);
    };
  };
  sweep("shrink", record_of("size bigger.bin"), set_size(5));
  sweep("shrink to resident", record_of("size bigger.bin"), set_size(0));
  sweep("delete", record_of("streams"), [](Inode* inode) {
    const std::vector<u16> big = units_of("big");
    attr_drop_by_name(inode, AT_DATA, big.data(), 3);
  });
}

// A file whose list outgrew its base record: one more stream, one stream
// less. Each rewrites the non-resident list.
TEST_P(RecordEditStops, NonResidentListRewrite) {
  const u64 record = record_of("size tiny.txt");
  int count = 0;
  const std::vector<u8> image =
      testing::prepared_image(fixture().bytes, [&](Volume* vol) {
        Inode* inode = inode_fetch(vol, record);
        ASSERT_TRUE(inode);
        count = 4 * streams_for_a_list(vol);
        EXPECT_EQ(add_streams(inode, count), 0);
        AttrHandle* list = attr_acquire(inode, AT_ATTRIBUTE_LIST, EmptyName, 0);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->state & AH_NON_RESIDENT);
        attr_release(list);
        EXPECT_EQ(inode_release(inode), 0);
      });
  for (const bool add : {true, false}) {
    testing::StopSweepOp op;
    op.what = add ? "a stream more" : "a stream less";
    op.touched_records = {record};
    op.run = [record, count, add](Volume* vol) {
      Inode* inode = inode_fetch(vol, record);
      if (!inode) return;
      if (add)
        create_stream(inode, "added", "a value of its own");
      else
        delete_stream(inode, name_for(count / 2));
      testing::release_for_good(inode);
    };
    testing::stop_sweep(image, fixture().fv, op, OAKRUN_PATH);
  }
}

// Streams deleted from the extent records of a file until none is left
// there, and the rest moved home: the list goes with the last of them.
TEST_P(RecordEditStops, MovesHome) {
  const u64 record = record_of("size small.txt");
  int count = 0;
  const std::vector<u8> image =
      testing::prepared_image(fixture().bytes, [&](Volume* vol) {
        Inode* inode = inode_fetch(vol, record);
        ASSERT_TRUE(inode);
        count = streams_for_a_list(vol);
        EXPECT_EQ(add_streams(inode, count), 0);
        EXPECT_TRUE(inode->state_bits & IS_HAS_ALIST);
        EXPECT_EQ(inode_release(inode), 0);
      });
  testing::StopSweepOp op;
  op.what = "streams deleted and moved home";
  op.touched_records = {record};
  op.run = [record, count](Volume* vol) {
    Inode* inode = inode_fetch(vol, record);
    if (!inode) return;
    for (int i = 2; i < count; ++i)
      if (delete_stream(inode, name_for(i)) != 0) break;
    for (bool moved = true; moved;) {
      moved = false;
      AttrSearch* s = attr_search_new(inode, nullptr);
      while (s && attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr,
                            0, s) == 0) {
        if (s->inode == inode) continue;
        moved = attr_record_relocate_to(s, inode) == 0;
        break;
      }
      attr_search_free(s);
    }
    testing::release_for_good(inode);
  };
  testing::stop_sweep(image, fixture().fv, op, OAKRUN_PATH);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, RecordEditStops,
    ::testing::Range<std::size_t>(0, testing::sweep_geometries().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(testing::sweep_geometries()[info.param].name);
    });

}  // namespace
}  // namespace oak
