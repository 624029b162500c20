#include "toolsupport/attrdef_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/le.h"

namespace oak {
namespace {

// The rows as the format documents them, written out here on their own so
// that a slip in the library's row list shows up as a byte difference.
struct GoldenRow {
  std::u16string name;
  u32 type;
  u32 flags;
  s64 min, max;
};
const GoldenRow kGolden[16] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0x00, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0x80, 0, -1},
    {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0x00, 0, 65536},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
    {u"", 0, 0, 0, 0},
};

TEST(AttrDefTable, MatchesTheGoldenRows) {
  ASSERT_EQ(2560u, sizeof(util_attrdef_table));
  std::vector<u8> want(2560, 0);
  for (int r = 0; r < 16; ++r) {
    u8* row = want.data() + 160 * r;
    const GoldenRow& g = kGolden[r];
    for (size_t i = 0; i < g.name.size(); ++i) {
      row[2 * i] = static_cast<u8>(g.name[i] & 0xff);
      row[2 * i + 1] = static_cast<u8>(g.name[i] >> 8);
    }
    for (int i = 0; i < 4; ++i) {
      row[128 + i] = static_cast<u8>(g.type >> (8 * i));
      row[140 + i] = static_cast<u8>(g.flags >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
      row[144 + i] = static_cast<u8>(static_cast<u64>(g.min) >> (8 * i));
      row[152 + i] = static_cast<u8>(static_cast<u64>(g.max) >> (8 * i));
    }
  }
  const std::vector<u8> got(util_attrdef_table, util_attrdef_table + 2560);
  for (int r = 0; r < 16; ++r) {
    EXPECT_TRUE(std::equal(want.begin() + 160 * r, want.begin() + 160 * (r + 1),
                           got.begin() + 160 * r))
        << "row " << r;
  }
  // A few bytes by hand: the image starts with "$S" in UTF-16, row 14 holds
  // type 0x100, and the unlimited maximum of $DATA is all ones.
  EXPECT_EQ(0, std::memcmp(util_attrdef_table, "$\0S\0T\0", 6));
  EXPECT_EQ(0x100u, le_u32(util_attrdef_table, 14 * 160 + 128));
  EXPECT_EQ(-1, le_s64(util_attrdef_table, 7 * 160 + 152));
  EXPECT_EQ(578, le_s64(util_attrdef_table, 2 * 160 + 152));
}

class MakeRoom : public ::testing::Test {
 protected:
  // A 1,024-byte record with its first attribute at 0x38 and `in_use` used.
  void layout(u32 in_use) {
    rec.assign(1024, 0);
    std::memcpy(rec.data(), "FILE", 4);
    le_put_u16(rec.data(), 0x14, 0x38);
    le_put_u32(rec.data(), 0x18, in_use);
    le_put_u32(rec.data(), 0x1c, 1024);
    for (u32 i = 0x38; i < in_use; ++i) rec[i] = static_cast<u8>(i);
  }
  std::vector<u8> rec;
};

TEST_F(MakeRoom, FillsExactlyAndRefusesOneMore) {
  layout(1000);
  std::vector<u8> before = rec;
  EXPECT_EQ(-ENOSPC, util_record_make_room(rec.data(), rec.data() + 0x38, 25));
  EXPECT_EQ(before, rec);
  EXPECT_EQ(0, util_record_make_room(rec.data(), rec.data() + 0x38, 24));
  EXPECT_EQ(1024u, le_u32(rec.data(), 0x18));
  // The used part moved up by 24; the gap keeps its old bytes.
  EXPECT_TRUE(std::equal(before.begin() + 0x38, before.begin() + 1000,
                         rec.begin() + 0x38 + 24));
  EXPECT_TRUE(std::equal(before.begin() + 0x38, before.begin() + 0x38 + 24,
                         rec.begin() + 0x38));
  // A count of 0 is fine on a full record.
  EXPECT_EQ(0, util_record_make_room(rec.data(), rec.data() + 0x38, 0));
}

TEST_F(MakeRoom, AtTheEndMarker) {
  layout(0x100);
  le_put_u32(rec.data(), 0xf8, 0xffffffff);
  le_put_u32(rec.data(), 0xfc, 0);
  ASSERT_EQ(0, util_record_make_room(rec.data(), rec.data() + 0xf8, 16));
  EXPECT_EQ(0x110u, le_u32(rec.data(), 0x18));
  EXPECT_EQ(0xffffffffu, le_u32(rec.data(), 0x108));
  EXPECT_EQ(0u, le_u32(rec.data(), 0x10c));
}

TEST_F(MakeRoom, RefusesInconsistentRecords) {
  struct Case {
    const char* what;
    u32 in_use;
    u32 alloc;
    u32 pos;
    u32 count;
    int result;
  };
  const Case cases[] = {
      {"in use past allocated", 1100, 1024, 0x38, 8, -EIO},
      {"position past the used part", 0x100, 1024, 0x108, 8, -EIO},
      {"position inside the header", 0x100, 1024, 0x10, 8, -EIO},
      // 32-bit sums would wrap and pass; the count is refused instead.
      {"count that wraps", 0x100, 1024, 0x38, 0xfffffff0u, -ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout(0x100);
    le_put_u32(rec.data(), 0x18, c.in_use);
    le_put_u32(rec.data(), 0x1c, c.alloc);
    const std::vector<u8> before = rec;
    const int rc =
        util_record_make_room(rec.data(), rec.data() + c.pos, c.count);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(before, rec);
  }
}

TEST_F(MakeRoom, RefusesAFirstAttributeInsideTheHeader) {
  // Room opened at such a first attribute would move the header, counts
  // included, and the caller would then write past the record.
  struct Case {
    const char* what;
    u16 first;
    u16 usa_offset, usa_count;
  };
  const Case cases[] = {
      {"at 0x08", 0x08, 0x30, 3},
      {"at 0x20", 0x20, 0x30, 3},
      {"inside the update sequence array", 0x30, 0x30, 3},
      {"before the array's end", 0x38, 0x30, 5},
      {"not 8-aligned", 0x3c, 0x30, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout(0x100);
    le_put_u16(rec.data(), 0x04, c.usa_offset);
    le_put_u16(rec.data(), 0x06, c.usa_count);
    le_put_u16(rec.data(), 0x14, c.first);
    const std::vector<u8> before = rec;
    EXPECT_EQ(-EIO,
              util_record_make_room(rec.data(), rec.data() + c.first, 16));
    EXPECT_EQ(before, rec);
  }
}

}  // namespace
}  // namespace oak
