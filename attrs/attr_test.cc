/*
 * Checks attribute lookup, bounds checking and handle management against file records built by
 * hand in memory. The fixture lays out a record byte by byte and wraps it in a volume and an
 * inode. The tests then seek through that record, or acquire handles on its attributes, and
 * compare the offsets, sizes and errno they get. Attributes are appended in sorted order, since a
 * failed seek is expected to stop where the missing attribute would be inserted. The inode points
 * straight into the fixture's buffer, so a change to the bytes is what the next seek or acquire
 * sees.
 */
#include "attrs/attr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/inode.h"
#include "core/mft.h"
#include "core/volume.h"

namespace oak {
namespace {

// Widens one char to one UTF-16 unit without decoding, so it suits ASCII names only.
std::vector<u16> u16s(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

// A 1,024-byte 3.1 record built attribute by attribute (callers add them in
// sorted order), with a volume and an inode around it.
class RecordFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vol_ = vol_new();
    vol_->version_major = 3;
    vol_->version_minor = 1;
    vol_->record_bytes = 1024;
    // Name lookups that ignore case need this table; it has one entry for each 16-bit unit, hence
    // the 65,536 checked below.
    vol_->upcase_units = uni_make_default_upcase(&vol_->upcase_table);
    ASSERT_EQ(65536u, vol_->upcase_units);
    rec_.assign(1024, 0);
    ASSERT_EQ(0, mft_record_prepare(vol_, 7, rec_.data()));
    // The inode borrows the buffer of rec_. A test that assigns to rec_ sets this pointer again,
    // because an assignment may move the storage.
    inode_.record = rec_.data();
    inode_.volume = vol_;
    inode_.record_number = 7;
  }
  void TearDown() override {
    // The table is reached through vol_, so it is freed before the volume itself.
    std::free(vol_->upcase_table);
    std::free(vol_);
  }

  // Bytes in use count the 8-byte end marker, so the marker starts at in_use() - 8.
  u32 in_use() const { return le_u32(rec_.data(), 0x18); }

  // Appends a resident attribute before the end marker; returns its offset.
  u32 add_resident(u32 type, const std::string& name,
                   const std::vector<u8>& value) {
    // The new attribute starts where the end marker stood, and a new marker is written behind it.
    // There is no check for room: callers must keep the total within the 1,024 bytes.
    const u32 at = in_use() - 8;
    // Name and value are each padded to 8 bytes. For "Alpha" with a 3-byte value the name takes 10
    // bytes, padded to 16, and the value 8, so the length is 0x18 + 16 + 8 = 0x30 and the value
    // starts at 0x28.
    const u32 name_area = (2 * name.size() + 7) & ~7u;
    const u32 len = 0x18 + name_area + ((value.size() + 7) & ~7u);
    u8* a = rec_.data() + at;
    // Clears the padding as well as the 8 bytes of the coming marker, of which only the first four
    // are set below.
    std::memset(a, 0, len + 8);
    le_put_u32(a, 0, type);
    le_put_u32(a, 4, len);
    le_put_u8(a, 9, static_cast<u8>(name.size()));
    le_put_u16(a, 0x0a, name.empty() ? 0 : 0x18);
    for (size_t i = 0; i < name.size(); ++i)
      le_put_u16(a, 0x18 + 2 * i, static_cast<u8>(name[i]));
    le_put_u32(a, 0x10, static_cast<u32>(value.size()));
    le_put_u16(a, 0x14, static_cast<u16>(0x18 + name_area));
    if (!value.empty())
      std::memcpy(a + 0x18 + name_area, value.data(), value.size());
    le_put_u32(a, len, 0xffffffff);
    le_put_u32(rec_.data(), 0x18, at + len + 8);
    return at;
  }
  // Appends a non-resident attribute with an empty runlist.
  u32 add_nonresident(u32 type, const std::string& name, s64 data_size) {
    const u32 at = in_use() - 8;
    const u32 name_area = (2 * name.size() + 7) & ~7u;
    // The 8 bytes behind the name hold the mapping pairs. They stay zero, and a zero byte closes
    // the list, so no run is described. For "zeta" the name area is 8 bytes, the pairs start at
    // 0x48 and the length is 0x50.
    const u32 len = 0x40 + name_area + 8;
    u8* a = rec_.data() + at;
    std::memset(a, 0, len + 8);
    le_put_u32(a, 0, type);
    le_put_u32(a, 4, len);
    le_put_u8(a, 8, 1);
    le_put_u8(a, 9, static_cast<u8>(name.size()));
    le_put_u16(a, 0x0a, 0x40);
    for (size_t i = 0; i < name.size(); ++i)
      le_put_u16(a, 0x40 + 2 * i, static_cast<u8>(name[i]));
    // A highest VCN of -1 beside a lowest VCN of 0 says that the attribute covers no clusters.
    le_put_s64(a, 0x18, -1);
    le_put_u16(a, 0x20, static_cast<u16>(0x40 + name_area));
    le_put_s64(a, 0x30, data_size);
    le_put_u32(a, len, 0xffffffff);
    le_put_u32(rec_.data(), 0x18, at + len + 8);
    return at;
  }

  // The search holds a pointer to inode_ and is released through attr_search_free when it leaves
  // scope.
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> search() {
    return {attr_search_new(&inode_, nullptr), attr_search_free};
  }
  // Turns the position of a search into an offset in the record, comparable with what the add
  // functions return.
  u32 pos(const AttrSearch* s) const {
    return static_cast<u32>(s->attr - rec_.data());
  }

  Volume* vol_ = nullptr;
  std::vector<u8> rec_;
  Inode inode_{};
};

// Record with six attributes in the order a search expects: by type, then by name ("Alpha" before
// "zeta"), then by value (0x20 before 0x40 in the second byte of the two file names). Expected
// positions in the tests are the offsets kept here.
class AttrSearchTest : public RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    si_ = add_resident(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x30, 1));
    fn_a_ = add_resident(AT_FILE_NAME, "", {0x10, 0x20, 0x30});
    fn_b_ = add_resident(AT_FILE_NAME, "", {0x10, 0x40});
    data_ads_ = add_resident(AT_DATA, "Alpha", {1, 2, 3});
    data_zeta_ = add_nonresident(AT_DATA, "zeta", 4096);
    root_ = add_resident(AT_INDEX_ROOT, "$I30", std::vector<u8>(32, 0));
    // Offset of the end marker, where a search that runs past the last attribute comes to rest.
    end_ = in_use() - 8;
  }
  u32 si_, fn_a_, fn_b_, data_ads_, data_zeta_, root_, end_;
};

TEST_F(AttrSearchTest, FindsByTypeNameAndValue) {
  const auto alpha = u16s("ALPHA");
  const auto zeta = u16s("zeta");
  const auto beta = u16s("beta");
  const std::vector<u8> fn_b_value = {0x10, 0x40};
  // The errno is compared only for failing cases, but the position is compared for both outcomes:
  // after ENOENT it is the place where the attribute would go.
  struct Case {
    const char* what;
    u32 type;
    const u16* name;
    u32 name_len;
    CaseMode mode;
    const void* value;
    u32 value_len;
    int result;
    int err;
    u32 where;
  };
  // A null name accepts whatever name is there, while EmptyName with length 0 asks for an unnamed
  // attribute. Mode 0 compares exactly: in "ALPHA" the 'L' (0x4c) is below the 'l' (0x6c) of
  // "Alpha", so the search stops on that attribute. "beta" falls between "Alpha" and "zeta" and
  // stops on the latter.
  const Case cases[] = {
      {"type only", AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, 0, 0, fn_a_},
      {"value", AT_FILE_NAME, nullptr, 0, 0, fn_b_value.data(), 2, 0, 0, fn_b_},
      {"named, ignoring case", AT_DATA, alpha.data(), 5, IGNORE_CASE, nullptr,
       0, 0, 0, data_ads_},
      {"named, exact, non-resident", AT_DATA, zeta.data(), 4, 0, nullptr, 0, 0,
       0, data_zeta_},
      {"I30", AT_INDEX_ROOT, I30Name, 4, 0, nullptr, 0, 0, 0, root_},
      // Unnamed $DATA asked, only named ones present: stops on the first.
      {"unnamed among named", AT_DATA, EmptyName, 0, 0, nullptr, 0, -1, ENOENT,
       data_ads_},
      // "ALPHA" exact orders before "Alpha": ENOENT on it.
      {"exact case mismatch", AT_DATA, alpha.data(), 5, 0, nullptr, 0, -1,
       ENOENT, data_ads_},
      // A name between two present names stops at the second.
      {"name between", AT_DATA, beta.data(), 4, IGNORE_CASE, nullptr, 0, -1,
       ENOENT, data_zeta_},
      {"absent type", AT_OBJECT_ID, nullptr, 0, 0, nullptr, 0, -1, ENOENT,
       data_ads_},
      {"past every type", AT_BITMAP, nullptr, 0, 0, nullptr, 0, -1, ENOENT,
       end_},
      {"end of record", AT_END, nullptr, 0, 0, nullptr, 0, -1, ENOENT, end_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A search goes on from its last match, so each case takes a new one.
    auto s = search();
    errno = 0;
    EXPECT_EQ(c.result, attr_seek(c.type, c.name, c.name_len, c.mode, 0,
                                  c.value, c.value_len, s.get()));
    if (c.result) {
      EXPECT_EQ(c.err, errno);
    }
    EXPECT_EQ(c.where, pos(s.get()));
  }
}

TEST_F(AttrSearchTest, ValueOrderAndInsertionPoint) {
  // {0x10,0x30} < {0x10,0x20,0x30}? No: 0x30 > 0x20, so it goes past fn_a
  // and stops before fn_b = {0x10,0x40}.
  const std::vector<u8> v = {0x10, 0x30};
  auto s = search();
  EXPECT_EQ(-1,
            attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, v.data(), 2, s.get()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(fn_b_, pos(s.get()));
  // A shorter value equal on its length orders first.
  const std::vector<u8> shorter = {0x10};
  // The search now stands on fn_b, beyond the expected answer; without the reset it could not come
  // back to fn_a.
  attr_search_reset(s.get());
  EXPECT_EQ(-1, attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, shorter.data(), 1,
                          s.get()));
  EXPECT_EQ(fn_a_, pos(s.get()));
}

// Repeating the same seek moves to the next match instead of returning the first again. When the
// matches run out, the position is the first attribute of a higher type, here the "Alpha" $DATA.
TEST_F(AttrSearchTest, StepsThroughMatchesAndEnumerates) {
  auto s = search();
  ASSERT_EQ(0, attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(fn_a_, pos(s.get()));
  ASSERT_EQ(0, attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(fn_b_, pos(s.get()));
  EXPECT_EQ(-1, attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(data_ads_, pos(s.get()));

  attr_search_reset(s.get());
  std::vector<u32> seen;
  // AT_UNUSED with a null name matches whatever comes next, which makes the loop a walk over the
  // record in stored order.
  while (attr_seek(AT_UNUSED, nullptr, 0, 0, 0, nullptr, 0, s.get()) == 0)
    seen.push_back(pos(s.get()));
  // ENOENT marks a regular end of the walk; a damaged record ends it with EIO instead.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ((std::vector<u32>{si_, fn_a_, fn_b_, data_ads_, data_zeta_, root_}),
            seen);
  EXPECT_EQ(end_, pos(s.get()));
}

// A type that is present gives its first attribute, and an absent one gives the first attribute of
// a higher type. If nothing higher exists, the result is -1 with ENOSPC and the position is the
// end marker, which is still a usable place to append.
TEST_F(AttrSearchTest, InsertPoint) {
  auto s = search();
  EXPECT_EQ(0, attr_seek_insert_point(AT_DATA, s.get()));
  EXPECT_EQ(data_ads_, pos(s.get()));
  attr_search_reset(s.get());
  EXPECT_EQ(0, attr_seek_insert_point(AT_OBJECT_ID, s.get()));
  EXPECT_EQ(data_ads_, pos(s.get()));
  attr_search_reset(s.get());
  errno = 0;
  EXPECT_EQ(-1, attr_seek_insert_point(AT_BITMAP, s.get()));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(end_, pos(s.get()));
}

TEST_F(AttrSearchTest, BareRecordsTakeNoNames) {
  // This search is given a record but no inode, and so no volume with an upcase table. Seeks by
  // type work and so does asking for the unnamed attribute, which gives ENOENT as both $DATA here
  // are named. A real name is refused with EINVAL.
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> s(
      attr_search_new(nullptr, rec_.data()), attr_search_free);
  ASSERT_TRUE(s);
  EXPECT_EQ(0, attr_seek(AT_DATA, nullptr, 0, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(data_ads_, pos(s.get()));
  attr_search_reset(s.get());
  EXPECT_EQ(-1, attr_seek(AT_DATA, EmptyName, 0, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(ENOENT, errno);
  attr_search_reset(s.get());
  EXPECT_EQ(-1,
            attr_seek(AT_INDEX_ROOT, I30Name, 4, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(EINVAL, errno);

  errno = 0;
  // With neither an inode nor a record there is nothing to search.
  EXPECT_EQ(nullptr, attr_search_new(nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

// The returned text is allocated and belongs to the caller, who frees it with std::free. An empty
// or null name gives a null pointer, not an empty string.
TEST(AttrNameToMbs, TextOrNull) {
  const u16 name[] = {'$', 'I', '3', '0'};
  char* text = attr_name_to_mbs(name, 4);
  ASSERT_TRUE(text);
  EXPECT_STREQ("$I30", text);
  std::free(text);
  EXPECT_EQ(nullptr, attr_name_to_mbs(EmptyName, 0));
  EXPECT_EQ(nullptr, attr_name_to_mbs(nullptr, 3));
}

TEST(AttrRecordValueLength, BothForms) {
  u8 a[0x48] = {};
  le_put_u32(a, 0x10, 77);
  // Zero is a valid length, so callers need errno to tell it from an error. Starting with a stale
  // EBUSY shows that success clears it.
  errno = EBUSY;
  EXPECT_EQ(77, attr_record_value_length(a));
  EXPECT_EQ(0, errno);
  // Switching the form flag moves the length from the 32-bit field at 0x10 to the 64-bit one at
  // 0x30; 1 << 40 would not survive a 32-bit read.
  le_put_u8(a, 8, 1);
  le_put_s64(a, 0x30, 1LL << 40);
  EXPECT_EQ(1LL << 40, attr_record_value_length(a));
  EXPECT_EQ(0, attr_record_value_length(nullptr));
  EXPECT_EQ(EINVAL, errno);
}

// Damaged records: each is found out with EIO by a walk over every
// attribute, and none makes the walk read outside the record.
TEST_F(RecordFixture, HostileRecordsGiveEio) {
  const u32 si =
      add_resident(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x30, 1));
  const u32 data = add_resident(AT_DATA, "ab", {1, 2, 3, 4});
  // Undamaged copy that is put back before each case, so that a case carries one defect only.
  const std::vector<u8> good = rec_;
  struct Case {
    const char* what;
    u32 off;
    int width;
    u64 value;
  };
  // Offsets are relative to the record. The "ab" attribute is 0x18 + 8 + 8 = 0x28 bytes long, so
  // data + 0x28 is the end marker and a name or value reaching beyond 0x28 is out of bounds. Its
  // length is also below the 0x40 bytes of a non-resident header, so setting the form flag alone
  // is enough to break it. A zero length would keep a walk in place for ever if it were accepted.
  const Case cases[] = {
      {"zero-length attribute", si + 4, 4, 0},
      {"length not a multiple of 8", data + 4, 4, 0x26},
      {"attribute past the used part", data + 4, 4, 0x200},
      {"attribute past the record", data + 4, 4, 0x10000},
      {"name out of bounds", data + 0x0a, 2, 0x30},
      {"name length out of bounds", data + 9, 1, 200},
      {"value out of bounds", data + 0x10, 4, 0x100},
      {"value offset out of bounds", data + 0x14, 2, 0xfff0},
      {"non-resident header too long", data + 8, 1, 1},
      {"bytes in use past allocated", 0x18, 4, 1032},
      {"allocated past the volume's record", 0x1c, 4, 2048},
      {"in use cuts the end marker", 0x18, 4, data + 0x28 + 2},
      {"no end marker", data + 0x28, 4, 0x90},
      {"first attribute inside the header", 0x14, 2, 0x20},
      {"first attribute inside the update sequence array", 0x14, 2, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_ = good;
    inode_.record = rec_.data();
    // Writes the field in its own width, so the neighbouring fields keep their values.
    if (c.width == 1) le_put_u8(rec_.data(), c.off, static_cast<u8>(c.value));
    if (c.width == 2) le_put_u16(rec_.data(), c.off, static_cast<u16>(c.value));
    if (c.width == 4) le_put_u32(rec_.data(), c.off, static_cast<u32>(c.value));
    auto s = search();
    int rc;
    // Steps over the attributes in front of the damage; the seek that meets it returns -1 and ends
    // the loop.
    while ((rc = attr_seek(AT_UNUSED, nullptr, 0, 0, 0, nullptr, 0, s.get())) ==
           0) {
    }
    EXPECT_EQ(EIO, errno);
    // A typed search that reaches the damage fails the same way.
    attr_search_reset(s.get());
    // AT_END lies behind the attributes, so this seek has to cross the damaged spot. On the
    // restored record below the same call gives ENOENT.
    EXPECT_EQ(-1, attr_seek(AT_END, nullptr, 0, 0, 0, nullptr, 0, s.get()));
    EXPECT_EQ(EIO, errno);
  }
  rec_ = good;
  inode_.record = rec_.data();
  auto s = search();
  EXPECT_EQ(-1, attr_seek(AT_END, nullptr, 0, 0, 0, nullptr, 0, s.get()));
  EXPECT_EQ(ENOENT, errno);
}

// The second argument is the number of bytes available, which must cover the stored length. The
// value starts at 0x18: 8 bytes end exactly at 0x20 and pass, 9 end at 0x21 and fail. The same
// holds for names, where 4 units take 8 bytes and 5 take 10.
TEST(AttrRecordSane, EdgeOfTheLength) {
  u8 a[0x50] = {};
  le_put_u32(a, 0, AT_DATA);
  le_put_u32(a, 4, 0x20);
  le_put_u32(a, 0x10, 8);
  le_put_u16(a, 0x14, 0x18);  // value exactly fills the record
  EXPECT_TRUE(attr_record_sane(a, 0x20));
  EXPECT_FALSE(attr_record_sane(a, 0x1f));
  le_put_u32(a, 0x10, 9);
  EXPECT_FALSE(attr_record_sane(a, 0x20));
  le_put_u32(a, 0x10, 0);
  le_put_u8(a, 9, 4);
  le_put_u16(a, 0x0a, 0x18);  // name of 8 bytes exactly fills it
  EXPECT_TRUE(attr_record_sane(a, 0x20));
  le_put_u8(a, 9, 5);
  EXPECT_FALSE(attr_record_sane(a, 0x20));
  // A non-resident record needs its 0x40-byte header, 0x48 when compressed.
  le_put_u8(a, 9, 0);
  le_put_u8(a, 8, 1);
  le_put_u32(a, 4, 0x40);
  EXPECT_TRUE(attr_record_sane(a, 0x50));
  // The sparse flag calls for the compressed-size field behind the 0x40-byte header, so the same
  // length is now 8 bytes short.
  le_put_u16(a, 0x0c, ADF_SPARSE);
  EXPECT_FALSE(attr_record_sane(a, 0x50));
  le_put_u32(a, 4, 0x48);
  EXPECT_TRUE(attr_record_sane(a, 0x50));
  // The mapping pairs start inside the record: at least their closing zero
  // byte must fit.
  le_put_u16(a, 0x20, 0x47);
  EXPECT_TRUE(attr_record_sane(a, 0x50));
  // The length is 0x48, so 0x47 is its last byte. 0x48 is just outside the record although the
  // buffer goes on to 0x50, which shows that the stored length is the limit and not the available
  // bytes.
  for (u16 pairs : {0x48, 0x50, 0xfff8}) {
    le_put_u16(a, 0x20, pairs);
    EXPECT_FALSE(attr_record_sane(a, 0x50)) << pairs;
  }
}

TEST(AttrHandleSizes, CompressionUnitMustFit) {
  Volume vol{};
  vol.cluster_shift = 12;
  Inode inode{};
  inode.volume = &vol;
  struct Case {
    u8 unit;
    int result;
  };
  // A unit is the binary logarithm of clusters per block. With 4 KiB clusters, unit 4 gives 16
  // clusters and a 64 KiB block, and unit 7 gives 512 KiB. Unit 8 is refused, and 200 and 255
  // would be shifts wider than the integer.
  const Case cases[] = {{4, 0}, {7, 0}, {8, -1}, {200, -1}, {255, -1}};
  for (const Case& c : cases) {
    AttrHandle h{};
    attr_handle_prepare(&h, &inode, AT_DATA, EmptyName, 0);
    errno = 0;
    EXPECT_EQ(c.result,
              attr_handle_set_sizes(&h, true, ADF_COMPRESSED, false, false,
                                    65536, 1000, 1000, 8192, c.unit))
        << int(c.unit);
    if (c.result == 0) {
      EXPECT_EQ(1u << (c.unit + 12), h.cblock_size);
      EXPECT_EQ(c.unit + 12, h.cblock_bits);
      EXPECT_EQ(1u << c.unit, h.cblock_clusters);
      EXPECT_EQ(8192, h.compressed_size);
      EXPECT_TRUE(inode.file_attributes & 0x800);
    } else {
      EXPECT_EQ(EIO, errno);
      // A refused unit leaves no state flag set on the handle.
      EXPECT_EQ(0u, h.state);
    }
  }
  // On 64 KiB clusters a unit of 4 would make a 1 MiB block: still fits.
  vol.cluster_shift = 16;
  AttrHandle h{};
  attr_handle_prepare(&h, &inode, AT_DATA, EmptyName, 0);
  // Unit 8 was refused above at the same 1 MiB block size that passes here, so the block size
  // alone does not decide.
  EXPECT_EQ(0, attr_handle_set_sizes(&h, true, ADF_SPARSE, false, true, 0, 0, 0,
                                     0, 4));
  EXPECT_EQ(1u << 20, h.cblock_size);
  // A named stream does not touch the inode's attributes.
  inode.file_attributes = 0;
  AttrHandle named{};
  attr_handle_prepare(&named, &inode, AT_DATA, I30Name, 4);
  EXPECT_EQ(0, attr_handle_set_sizes(&named, true, ADF_SPARSE, false, true, 0,
                                     0, 0, 0, 4));
  EXPECT_EQ(0u, inode.file_attributes);
}

}  // namespace
}  // namespace oak

namespace oak {
namespace {

// Handles are shared by type and name: a second acquire returns the same pointer and raises the
// refcount. Each acquire needs its own release, and the inode's list of open handles is empty
// after the last one.
TEST_F(AttrSearchTest, AcquireSharesOneHandlePerAttribute) {
  const auto alpha = u16s("Alpha");
  // Any name: the first $DATA, whose name the handle copies.
  AttrHandle* any = attr_acquire(&inode_, AT_DATA, nullptr, 0);
  ASSERT_TRUE(any) << errno;
  EXPECT_EQ(5u, any->name_len);
  EXPECT_EQ(0, uni_cmp_n(any->name, alpha.data(), 5));
  // The value has 3 bytes, and the allocated size is that rounded up to 8, as it lies in the
  // record.
  EXPECT_EQ(3, any->data_size);
  EXPECT_EQ(8, any->allocated_size);
  EXPECT_TRUE(any->state & AH_LINKED);
  AttrHandle* again = attr_acquire(&inode_, AT_DATA, alpha.data(), 5);
  EXPECT_EQ(any, again);
  EXPECT_EQ(2, any->refcount);

  const auto zeta = u16s("zeta");
  AttrHandle* z = attr_acquire(&inode_, AT_DATA, zeta.data(), 4);
  ASSERT_TRUE(z);
  EXPECT_NE(zeta.data(), z->name);  // its own copy
  EXPECT_TRUE(z->state & AH_NON_RESIDENT);
  EXPECT_EQ(4096, z->data_size);
  AttrHandle* root = attr_acquire(&inode_, AT_INDEX_ROOT, I30Name, 4);
  ASSERT_TRUE(root);
  EXPECT_EQ(I30Name, root->name);  // shared names are not copied

  errno = 0;
  EXPECT_EQ(nullptr, attr_acquire(&inode_, AT_DATA, EmptyName, 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, attr_acquire(nullptr, AT_DATA, nullptr, 0));
  EXPECT_EQ(EINVAL, errno);

  // Both names refer to one handle with a refcount of 2, so two calls are needed to let it go. A
  // null handle is accepted.
  attr_release(again);
  attr_release(any);
  attr_release(z);
  attr_release(root);
  attr_release(nullptr);
  EXPECT_TRUE(util_dlist_is_empty(&inode_.open_attrs));

  // Without caches every acquire makes its own handle, linked all the
  // same: a change through one marks the other outdated, and its next use
  // reads the record again.
  vol_->state_bits |= VS_NO_CACHES;
  AttrHandle* a = attr_acquire(&inode_, AT_DATA, zeta.data(), 4);
  AttrHandle* b = attr_acquire(&inode_, AT_DATA, zeta.data(), 4);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->state & AH_LINKED);
  EXPECT_TRUE(b->state & AH_LINKED);
  // The last argument is the handle that made the change. It is left out, since it already knows
  // the new state.
  attr_handles_outdated(&inode_, AT_DATA, zeta.data(), 4, a);
  EXPECT_FALSE(a->state & AH_OUTDATED);
  EXPECT_TRUE(b->state & AH_OUTDATED);
  b->data_size = 12345;  // what the outdated handle believed
  // Reads the sizes from the record again, so the false 12345 gives way to the 4096 stored there.
  EXPECT_EQ(attr_handle_current(b), 0);
  EXPECT_FALSE(b->state & AH_OUTDATED);
  EXPECT_EQ(b->data_size, a->data_size);
  attr_release(a);
  attr_release(b);
  EXPECT_TRUE(util_dlist_is_empty(&inode_.open_attrs));
}

// The compression state of an unnamed $DATA is the record's, also for a
// stream with nothing written: a handle that wrote otherwise than its
// record says would store blocks no reader reads back. The compressed size
// is taken only from a record laid out with it.
TEST_F(RecordFixture, AcquireTakesCompressionFromTheRecordOrTheFile) {
  struct Case {
    const char* what;
    u16 flags;
    u8 unit;
    s64 initialized;
    bool file_compressed;
    bool ok;
    u16 want_flags;
    s64 want_compressed;
  };
  // The compression of the file itself differs from that of its stream in several cases, and the
  // stream's flags are expected to win. Unit 0 on a compressed record is refused. A compressed
  // size is expected only where the record has the field; elsewhere it is 0.
  const Case cases[] = {
      {"compressed record", ADF_COMPRESSED, 4, 4096, false, true,
       ADF_COMPRESSED, 0x7000},
      {"compressed record, unit 0", ADF_COMPRESSED, 0, 4096, false,
       false, 0, 0},
      {"empty plain stream of a compressed file", 0, 4, 0, true, true, 0, 0},
      {"empty compressed stream of a plain file", ADF_COMPRESSED, 4, 0,
       false, true, ADF_COMPRESSED, 0x7000},
      {"written stream of a compressed file", 0, 0, 4096, true, true,
       0, 0},
  };
  vol_->cluster_bytes = 4096;
  vol_->cluster_shift = 12;
  vol_->state_bits |= VS_COMPRESS_OK;
  const std::vector<u8> empty = rec_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_ = empty;
    inode_.record = rec_.data();
    inode_.file_attributes = c.file_compressed ? 0x800 : 0;
    const u32 at = add_nonresident(AT_DATA, "", 8192);
    u8* a = rec_.data() + at;
    // A record with the compressed-size field is 8 bytes longer.
    if (c.flags & ADF_HAS_COMPRESSED_SIZE) {
      // The field lies at 0x40 and pushes the name and the mapping pairs to 0x48. The length grows
      // from 0x48 to 0x50, and the end marker and the bytes in use have to move with it, or the
      // walk would miss the end.
      const u32 len = AttrHeader::length(a) + 8;
      AttrHeader::set_length(a, len);
      le_put_u32(a, len, 0xffffffff);
      FileRecord::set_bytes_in_use(rec_.data(), at + len + 8);
      AttrHeader::set_name_offset(a, 0x48);
      AttrHeader::set_pairs_offset(a, 0x48);
      AttrHeader::set_compressed_size(a, 0x7000);
    } else {
      // What lies where the field would be (here the mapping pairs) must
      // not be taken for it.
      le_put_u64(a, AttrHeader::kCompressedSize, 0x5555);
    }
    AttrHeader::set_flags(a, c.flags);
    AttrHeader::set_compression_unit(a, c.unit);
    AttrHeader::set_initialized_size(a, c.initialized);
    errno = 0;
    AttrHandle* h = attr_acquire(&inode_, AT_DATA, EmptyName, 0);
    EXPECT_EQ(c.ok, h != nullptr) << errno;
    // The refused acquire must not leave a half-made handle in the inode's list.
    if (!h) {
      EXPECT_EQ(EIO, errno);
      EXPECT_TRUE(util_dlist_is_empty(&inode_.open_attrs));
      continue;
    }
    EXPECT_EQ(c.want_flags, h->data_flags);
    EXPECT_EQ(c.want_compressed, h->compressed_size);
    // The record itself is left as read.
    EXPECT_EQ(c.flags, AttrHeader::flags(a));
    // A compressed stream is mirrored into the file's attributes.
    if (c.want_flags) {
      EXPECT_EQ(0x800u, inode_.file_attributes & 0x800);
    }
    // Handles are shared, so one still open here would be returned to the next case in place of a
    // handle read from the new record.
    attr_release(h);
  }
}

}  // namespace
}  // namespace oak
