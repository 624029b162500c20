// The attribute search through an attribute list into extent records, and
// the reads that go through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/mft_fixture.h"
#include "attrs/mft_io.h"

namespace oak {
namespace {

using testing::NonResident;
using testing::put_nonresident;
using testing::put_resident;
using testing::units_of;

struct Entry {
  u32 type;
  std::vector<u16> name;
  s64 lowest_vcn;
  MftRef ref;
  u16 instance;
};

void put_entry(std::vector<u8>& list, const Entry& e) {
  const u32 len = AlistEntry::bytes_for(static_cast<u32>(e.name.size()));
  const size_t at = list.size();
  list.resize(at + len, 0);
  u8* p = list.data() + at;
  le_put_u32(p, AlistEntry::kType, e.type);
  le_put_u16(p, AlistEntry::kLength, static_cast<u16>(len));
  le_put_u8(p, AlistEntry::kNameLength, static_cast<u8>(e.name.size()));
  le_put_u8(p, AlistEntry::kNameOffset, AlistEntry::kName);
  le_put_s64(p, AlistEntry::kLowestVcn, e.lowest_vcn);
  le_put_u64(p, AlistEntry::kFileRef, e.ref);
  le_put_u16(p, AlistEntry::kInstance, e.instance);
  for (size_t i = 0; i < e.name.size(); ++i)
    le_put_u16(p, AlistEntry::kName + 2 * i, e.name[i]);
}

// Record 40 is the base of a file whose unnamed $DATA has three extents:
// VCN 0..99 in the base (clusters 100..), 100..199 in record 41 (a hole)
// and 200..249 in record 42 (clusters 300..). Both extents are on disk; the
// base is held in memory with its list copy, as an opened inode is.
class AttrList : public testing::MftVolumeFixture {
 protected:
  static constexpr s64 kData = 250 * kCluster - 500;

  void SetUp() override {
    MftVolumeFixture::SetUp();
    for (s64 i = 100 * kCluster; i < kClusters * kCluster; ++i)
      dev_->memory()[i] = static_cast<u8>(i * 13 + (i >> 10));
    entries_ = {
        {AT_STANDARD_INFORMATION, {}, 0, mref_make(40, 1), 0},
        {AT_DATA, {}, 0, mref_make(40, 1), 2},
        {AT_DATA, {}, 100, mref_make(41, 1), 0},
        {AT_DATA, {}, 200, mref_make(42, 1), 0},
    };
  }
  void TearDown() override {
    attr_release(handle_);
    for (s32 i = 0; i < base_.extent_count; ++i)
      inode_discard(base_.extents[i]);
    if (base_.extent_count >= 0) std::free(base_.extents);
    std::free(base_.alist_copy);
    MftVolumeFixture::TearDown();
  }

  void build() {
    std::vector<u8> list;
    for (const Entry& e : entries_) put_entry(list, e);
    base_rec_ = make_record(40);
    put_resident(base_rec_.data(), AT_STANDARD_INFORMATION, {},
                 std::vector<u8>(0x48, 0), 0);
    put_resident(base_rec_.data(), AT_ATTRIBUTE_LIST, {}, list, 1);
    NonResident d;
    d.runs = {{0, 100, 100}, {100, RUN_UNMAPPED, 0}};
    d.allocated = 250 * kCluster;
    d.data = d.initialized = kData;
    d.instance = 2;
    put_nonresident(vol_, base_rec_.data(), d);
    init_inode(&base_, 40, base_rec_.data());
    base_.state_bits = IS_HAS_ALIST;
    base_.alist_bytes = static_cast<u32>(list.size());
    base_.alist_copy = static_cast<u8*>(std::malloc(list.size()));
    std::memcpy(base_.alist_copy, list.data(), list.size());

    std::vector<u8> x = make_record(41);
    FileRecord::set_base_reference(x.data(), mref_make(40, 1));
    NonResident d1;
    d1.runs = {{100, RUN_HOLE, 100}, {200, RUN_UNMAPPED, 0}};
    put_nonresident(vol_, x.data(), d1);
    ASSERT_EQ(0, mft_write_one(vol_, 41, x.data()));
    x = make_record(42);
    FileRecord::set_base_reference(x.data(), mref_make(40, 1));
    NonResident d2;
    d2.runs = {{200, 300, 50}, {250, RUN_END, 0}};
    put_nonresident(vol_, x.data(), d2);
    ASSERT_EQ(0, mft_write_one(vol_, 42, x.data()));
    dev_->reset_counts();
  }
  u8 expected(s64 pos) const {
    const s64 vcn = pos / kCluster, ofs = pos % kCluster;
    if (vcn < 100) return dev_->memory()[(100 + vcn) * kCluster + ofs];
    if (vcn < 200) return 0;
    return dev_->memory()[(300 + vcn - 200) * kCluster + ofs];
  }
  // Record number of the record the search stands in.
  u64 where(const AttrSearch* s) const { return s->inode->record_number; }

  std::vector<Entry> entries_;
  std::vector<u8> base_rec_;
  Inode base_{};
  AttrHandle* handle_ = nullptr;
};

using SearchPtr = std::unique_ptr<AttrSearch, void (*)(AttrSearch*)>;

TEST_F(AttrList, VcnSearchLandsOnTheExtentHoldingIt) {
  build();
  struct Case {
    s64 vcn;
    u64 record;
    s64 lowest;
  };
  const Case cases[] = {
      {0, 40, 0},     {99, 40, 0},    {100, 41, 100}, {150, 41, 100},
      {199, 41, 100}, {200, 42, 200}, {249, 42, 200}, {5000, 42, 200},
  };
  for (const Case& c : cases) {
    SearchPtr s(attr_search_new(&base_, nullptr), attr_search_free);
    ASSERT_EQ(0, attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, c.vcn,
                           nullptr, 0, s.get()))
        << c.vcn << " errno " << errno;
    EXPECT_EQ(c.record, where(s.get())) << c.vcn;
    EXPECT_EQ(c.lowest, AttrHeader::lowest_vcn(s->attr)) << c.vcn;
    EXPECT_EQ(&base_, s->base_inode);
  }
  // Stepping through one search visits the three extents in order.
  SearchPtr s(attr_search_new(&base_, nullptr), attr_search_free);
  std::vector<u64> seen;
  while (attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   s.get()) == 0)
    seen.push_back(where(s.get()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ((std::vector<u64>{40, 41, 42}), seen);
  EXPECT_EQ(s->record, base_rec_.data());  // back on the base record
  // An absent attribute: ENOENT at its insertion point in the base record.
  SearchPtr t(attr_search_new(&base_, nullptr), attr_search_free);
  EXPECT_EQ(-1, attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0,
                          nullptr, 0, t.get()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(base_rec_.data(), t->record);
  EXPECT_EQ(AT_DATA, AttrHeader::type(t->attr));
}

TEST_F(AttrList, EnumerationYieldsTheListRecordInItsPlace) {
  build();
  SearchPtr s(attr_search_new(&base_, nullptr), attr_search_free);
  std::vector<std::pair<u32, u64>> seen;
  while (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   s.get()) == 0)
    seen.emplace_back(AttrHeader::type(s->attr), where(s.get()));
  EXPECT_EQ(ENOENT, errno);
  const std::vector<std::pair<u32, u64>> want = {
      {AT_STANDARD_INFORMATION, 40}, {AT_ATTRIBUTE_LIST, 40}, {AT_DATA, 40},
      {AT_DATA, 41}, {AT_DATA, 42}};
  EXPECT_EQ(want, seen);
  EXPECT_EQ(base_rec_.data(), s->record);
  EXPECT_EQ(AT_END, AttrHeader::type(s->attr));
}

TEST_F(AttrList, ReadsGoThroughEveryExtent) {
  build();
  handle_ = attr_acquire(&base_, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(handle_) << errno;
  EXPECT_EQ(kData, handle_->data_size);
  std::vector<u8> buf(kData + 100, 0xee);
  ASSERT_EQ(kData, attr_read_at(handle_, 0, kData + 100, buf.data()));
  for (s64 i = 0; i < kData; ++i) ASSERT_EQ(expected(i), buf[i]) << i;
  // Each extent record was read once.
  EXPECT_EQ(2, base_.extent_count);
  const int preads = dev_->calls(testing::FaultDevice::kPread);
  ASSERT_EQ(kData, attr_read_at(handle_, 0, kData, buf.data()));
  EXPECT_EQ(2, dev_->calls(testing::FaultDevice::kPread) - preads);
  EXPECT_EQ(0, attr_load_runlist(handle_));
  EXPECT_TRUE(handle_->state & AH_FULLY_MAPPED);
  EXPECT_EQ(RUN_HOLE, attr_cluster_of(handle_, 150));
  EXPECT_EQ(310, attr_cluster_of(handle_, 210));
  EXPECT_EQ(RUN_END, attr_cluster_of(handle_, 250));
}

TEST_F(AttrList, WholeRunlistLoadsInOneWalk) {
  build();
  handle_ = attr_acquire(&base_, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(handle_) << errno;
  ASSERT_EQ(0, attr_load_runlist(handle_)) << errno;
  EXPECT_TRUE(handle_->state & AH_FULLY_MAPPED);
  EXPECT_EQ(RUN_END, runlist_lcn_at(handle_->runlist, 250));
  EXPECT_EQ(349, runlist_lcn_at(handle_->runlist, 249));
  attr_release(handle_);
  handle_ = nullptr;
  // From VCN 120 on: only the runs from the second extent on are mapped.
  handle_ = attr_acquire(&base_, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(handle_);
  ASSERT_EQ(0, attr_load_runs_range(handle_, 120)) << errno;
  EXPECT_EQ(RUN_HOLE, runlist_lcn_at(handle_->runlist, 120));
  EXPECT_EQ(300, runlist_lcn_at(handle_->runlist, 200));
  EXPECT_EQ(RUN_UNMAPPED, runlist_lcn_at(handle_->runlist, 50));
  EXPECT_FALSE(handle_->state & AH_FULLY_MAPPED);
}

TEST_F(AttrList, WrongSequenceNumberIsDamageAndLeavesTheSearchOnTheBase) {
  entries_[2].ref = mref_make(41, 9);
  build();
  SearchPtr s(attr_search_new(&base_, nullptr), attr_search_free);
  errno = 0;
  EXPECT_EQ(-1, attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 150, nullptr,
                          0, s.get()));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(base_rec_.data(), s->record);
  EXPECT_EQ(&base_, s->inode);
  // The read of those clusters fails the same way; the first extent reads.
  handle_ = attr_acquire(&base_, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(handle_);
  std::vector<u8> buf(kData);
  EXPECT_EQ(100 * kCluster, attr_read_at(handle_, 0, kData, buf.data()));
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(handle_, 150 * kCluster, 10, buf.data()));
  EXPECT_EQ(EIO, errno);
}

// Damaged lists: every entry fault ends the search with EIO on the base
// record, without reading outside the list.
TEST_F(AttrList, DamagedEntriesGiveEio) {
  struct Case {
    const char* what;
    size_t entry;  // which entry is damaged
    size_t field;
    u32 width;
    u64 value;
    bool truncate;  // cut the list inside that entry instead
  };
  const Case cases[] = {
      {"length 0", 2, AlistEntry::kLength, 2, 0, false},
      {"shorter than its header", 2, AlistEntry::kLength, 2, 0x18, false},
      {"length past the list", 2, AlistEntry::kLength, 2, 0x1000, false},
      {"name past its end", 2, AlistEntry::kNameLength, 1, 200, false},
      {"list ends inside an entry", 2, 0, 0, 0, true},
      {"reference to a record past the MFT", 2, AlistEntry::kFileRef, 8,
       mref_make(5000, 1), false},
      {"instance of another type", 1, AlistEntry::kInstance, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    base_ = Inode{};
    handle_ = nullptr;
    SetUp();
    build();
    u8* list = base_.alist_copy;
    size_t at = 0;
    for (size_t i = 0; i < c.entry; ++i) at += AlistEntry::length(list + at);
    if (c.truncate) {
      base_.alist_bytes = static_cast<u32>(at + 0x10);
    } else if (c.width == 1) {
      le_put_u8(list + at, c.field, static_cast<u8>(c.value));
    } else if (c.width == 2) {
      le_put_u16(list + at, c.field, static_cast<u16>(c.value));
    } else if (c.width == 4) {
      le_put_u32(list + at, c.field, static_cast<u32>(c.value));
    } else {
      le_put_u64(list + at, c.field, c.value);
    }
    record_reads();
    SearchPtr s(attr_search_new(&base_, nullptr), attr_search_free);
    errno = 0;
    int rc = 0;
    // Walk every $DATA extent: the damage is met on the way.
    while ((rc = attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0, nullptr,
                           0, s.get())) == 0) {
    }
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(base_rec_.data(), s->record);
    EXPECT_TRUE(reads_inside_volume());
  }
}

// On a checker mount, a listed $I30 index root whose record cannot be
// reached loses its list entry (in the copy and in the record), so that the
// index can be rebuilt; any other failure, and any other mount, keeps it.
TEST_F(AttrList, RepairDropsAnUnreachableI30EntryOnly) {
  struct Case {
    const char* what;
    bool repair_mode;
    u16 damaged_length;  // 0: the entry is sound
    const u16* name;
    bool dropped;
  };
  const Case cases[] = {
      {"checker mount", true, 0, I30Name, true},
      {"ordinary mount", false, 0, I30Name, false},
      {"entry itself damaged", true, 0x18, I30Name, false},
      {"entry past the list", true, 0x60, I30Name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    base_ = Inode{};
    handle_ = nullptr;
    SetUp();
    entries_.push_back(
        {AT_INDEX_ROOT, units_of("$I30"), 0, mref_make(5000, 1), 0});
    build();
    // The list shrinks through the resize, which checks $AttrDef: one row
    // for the list type, without limits.
    AttrDefEntry rows[2]{};
    le_put_u32(rows[0].raw, AttrDefEntry::kType, AT_ATTRIBUTE_LIST);
    vol_->attrdef_table = rows;
    vol_->attrdef_bytes = sizeof rows;
    if (c.repair_mode) vol_->state_bits |= VS_REPAIR_MODE;
    const u32 bytes = base_.alist_bytes;
    const u32 last = bytes - AlistEntry::bytes_for(4);
    if (c.damaged_length)
      le_put_u16(base_.alist_copy + last, AlistEntry::kLength,
                 c.damaged_length);
    const u32 in_use = FileRecord::bytes_in_use(base_rec_.data());
    SearchPtr s(attr_search_new(&base_, nullptr), attr_search_free);
    errno = 0;
    EXPECT_EQ(-1, attr_seek(AT_INDEX_ROOT, c.name, 4, CASE_SENSITIVE, 0,
                            nullptr, 0, s.get()));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(base_rec_.data(), s->record);
    if (!c.dropped) {
      EXPECT_EQ(bytes, base_.alist_bytes);
      EXPECT_FALSE(base_.state_bits & IS_ALIST_DIRTY);
      vol_->attrdef_table = nullptr;
      continue;
    }
    EXPECT_EQ(last, base_.alist_bytes);
    EXPECT_TRUE(base_.state_bits & IS_ALIST_DIRTY);
    EXPECT_EQ(in_use - AlistEntry::bytes_for(4),
              FileRecord::bytes_in_use(base_rec_.data()));
    // The record's list value is the new copy, and the rest of the file
    // still reads.
    SearchPtr t(attr_search_new(&base_, nullptr), attr_search_free);
    ASSERT_EQ(0, attr_scan_record(AT_ATTRIBUTE_LIST, nullptr, 0,
                                  CASE_SENSITIVE, nullptr, 0, t.get()));
    ASSERT_EQ(last, AttrHeader::value_length(t->attr));
    EXPECT_EQ(0, std::memcmp(AttrHeader::value(t->attr), base_.alist_copy,
                             last));
    SearchPtr u(attr_search_new(&base_, nullptr), attr_search_free);
    EXPECT_EQ(-1, attr_seek(AT_INDEX_ROOT, I30Name, 4, CASE_SENSITIVE, 0,
                            nullptr, 0, u.get()));
    EXPECT_EQ(ENOENT, errno);
    SearchPtr v(attr_search_new(&base_, nullptr), attr_search_free);
    EXPECT_EQ(0, attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 150,
                           nullptr, 0, v.get()));
    EXPECT_EQ(41u, where(v.get()));
    vol_->attrdef_table = nullptr;
  }
}

}  // namespace
}  // namespace oak
