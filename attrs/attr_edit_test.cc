#include "attrs/attr_edit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "core/le.h"
#include "core/mft.h"

namespace oak {
namespace {

// A 1,024-byte record: first attribute at 0x38, then attributes A (0x20 bytes
// of type `a_type`, resident value of 8 bytes at 0x18) and B (0x28 bytes),
// then the end marker. Every other used byte holds its own offset so that a
// move shows up exactly.
class EditTest : public ::testing::Test {
 protected:
  static constexpr u32 kA = 0x38, kB = 0x58, kEnd = 0x80;
  void layout(u32 a_type = AT_DATA) {
    rec.assign(1024, 0xee);
    std::memcpy(rec.data(), "FILE", 4);
    le_put_u16(rec.data(), 0x04, 0x30);  // update sequence array 0x30..0x36
    le_put_u16(rec.data(), 0x06, 3);
    le_put_u16(rec.data(), 0x14, kA);
    le_put_u32(rec.data(), 0x18, kEnd + 8);
    le_put_u32(rec.data(), 0x1c, 1024);
    for (u32 i = kA; i < kEnd + 8; ++i) rec[i] = static_cast<u8>(i);
    u8* a = rec.data() + kA;
    le_put_u32(a, 0, a_type);
    le_put_u32(a, 4, 0x20);
    le_put_u8(a, 8, 0);
    le_put_u8(a, 9, 0);
    le_put_u32(a, 0x10, 8);
    le_put_u16(a, 0x14, 0x18);
    u8* b = rec.data() + kB;
    le_put_u32(b, 0, AT_BITMAP);
    le_put_u32(b, 4, 0x28);
    le_put_u8(b, 8, 0);
    le_put_u8(b, 9, 0);
    le_put_u32(b, 0x10, 0x10);
    le_put_u16(b, 0x14, 0x18);
    le_put_u32(rec.data(), kEnd, 0xffffffff);
    le_put_u32(rec.data(), kEnd + 4, 0);
  }
  u32 in_use() const { return le_u32(rec.data(), 0x18); }
  u8* at(u32 off) { return rec.data() + off; }
  std::vector<u8> rec;
};

TEST_F(EditTest, OpenGapMovesTheUsedPart) {
  layout();
  const std::vector<u8> before = rec;
  ASSERT_EQ(0, attr_record_open_gap(rec.data(), at(kB), 13));  // rounds to 16
  EXPECT_EQ(kEnd + 8 + 16, in_use());
  EXPECT_TRUE(std::equal(before.begin() + kB, before.begin() + kEnd + 8,
                         rec.begin() + kB + 16));
  EXPECT_TRUE(std::equal(before.begin() + 0x20, before.begin() + kB,
                         rec.begin() + 0x20));
  // A gap at the end marker and a gap of 0.
  EXPECT_EQ(0, attr_record_open_gap(rec.data(), at(in_use() - 8), 8));
  EXPECT_EQ(0xffffffffu, le_u32(rec.data(), in_use() - 8));
  const u32 used = in_use();
  EXPECT_EQ(0, attr_record_open_gap(rec.data(), at(kA), 0));
  EXPECT_EQ(used, in_use());
}

TEST_F(EditTest, OpenGapRefusals) {
  struct Case {
    const char* what;
    u32 where;
    u32 size;
    u32 in_use;
    int err;
  };
  const Case cases[] = {
      {"fills the record exactly", kA, 1024 - (kEnd + 8), kEnd + 8, 0},
      {"one step too many", kA, 1024 - (kEnd + 8) + 1, kEnd + 8, ENOSPC},
      {"size that wraps in 32 bits", kA, 0xfffffffcu, kEnd + 8, ENOSPC},
      {"past the end marker", kEnd + 8, 8, kEnd + 8, EINVAL},
      {"inside the header", 0x20, 8, kEnd + 8, EINVAL},
      {"in use past allocated", kA, 8, 1032, EIO},
      {"in use below the first attribute", kA, 8, 0x30, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout();
    le_put_u32(rec.data(), 0x18, c.in_use);
    const std::vector<u8> before = rec;
    errno = 0;
    const int rc = attr_record_open_gap(rec.data(), at(c.where), c.size);
    if (c.err == 0) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(1024u, in_use());
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(c.err, errno);
      EXPECT_EQ(before, rec);
    }
  }
}

TEST_F(EditTest, SetLengthGrowsShrinksAndCuts) {
  layout();
  std::vector<u8> before = rec;
  ASSERT_EQ(0, attr_record_set_length(rec.data(), at(kA), 0x2c));  // to 0x30
  EXPECT_EQ(0x30u, AttrHeader::length(at(kA)));
  EXPECT_EQ(kEnd + 8 + 0x10, in_use());
  EXPECT_TRUE(std::equal(before.begin() + kB, before.begin() + kEnd + 8,
                         rec.begin() + kB + 0x10));

  layout();
  before = rec;
  ASSERT_EQ(0, attr_record_set_length(rec.data(), at(kB), 0x18));
  EXPECT_EQ(0x18u, AttrHeader::length(at(kB)));
  EXPECT_EQ(0xffffffffu, le_u32(rec.data(), kB + 0x18));
  EXPECT_EQ(kEnd + 8 - 0x10, in_use());

  // Cutting A out brings B to its place and leaves B's length field alone.
  layout();
  before = rec;
  ASSERT_EQ(0, attr_record_set_length(rec.data(), at(kA), 0));
  EXPECT_EQ(kEnd + 8 - 0x20, in_use());
  EXPECT_TRUE(std::equal(before.begin() + kB, before.begin() + kEnd + 8,
                         rec.begin() + kA));
  // Same length: nothing happens.
  before = rec;
  ASSERT_EQ(0, attr_record_set_length(rec.data(), at(kA), 0x24));
  EXPECT_EQ(before, rec);
}

TEST_F(EditTest, SetLengthRoomAndTheIndexRootReserve) {
  // Growing A by `grow` bytes: fits up to the allocation, except that a
  // growing $INDEX_ROOT must leave the last 0x78 bytes free.
  const u32 room = 1024 - (kEnd + 8);
  struct Case {
    u32 type;
    u32 grow;
    int result;
    int err;
  };
  const Case cases[] = {
      {AT_DATA, room, 0, 0},
      {AT_DATA, room + 8, -1, ENOSPC},
      {AT_INDEX_ROOT, room - kIndexRootReserve, 0, 0},
      {AT_INDEX_ROOT, room - kIndexRootReserve + 8, -2, ENOSPC},
      {AT_INDEX_ROOT, room + 8, -1, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.type << " " << c.grow);
    layout(c.type);
    errno = 0;
    EXPECT_EQ(c.result,
              attr_record_set_length(rec.data(), at(kA), 0x20 + c.grow));
    EXPECT_EQ(c.err, errno);
  }
  // A root that already reaches into the reserve may grow further.
  layout(AT_INDEX_ROOT);
  le_put_u32(rec.data(), 0x18, 1024 - 0x40);
  EXPECT_EQ(0, attr_record_set_length(rec.data(), at(kA), 0x20 + 0x20));
}

TEST_F(EditTest, SetLengthTrustsNothing) {
  struct Case {
    const char* what;
    u32 off;
    int width;
    u32 value;
    u32 attr;
  };
  const Case cases[] = {
      {"in use past allocated", 0x18, 4, 1032, kA},
      {"first attribute past in use", 0x14, 2, 0x100, kA},
      {"old length past the used part", kB + 4, 4, 0x100, kB},
      {"old length of zero", kB + 4, 4, 0, kB},
      {"old length not a multiple of 8", kB + 4, 4, 0x21, kB},
      {"attribute is the end marker", 0, 0, 0, kEnd},
      {"attribute past the used part", 0, 0, 0, kEnd + 8},
      {"attribute before the first", 0, 0, 0, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout();
    if (c.width == 2) le_put_u16(rec.data(), c.off, static_cast<u16>(c.value));
    if (c.width == 4) le_put_u32(rec.data(), c.off, c.value);
    const std::vector<u8> before = rec;
    errno = 0;
    EXPECT_EQ(-1, attr_record_set_length(rec.data(), at(c.attr), 0x40));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(before, rec);
  }
  // Missing arguments are the caller's mistake, not damage.
  layout();
  errno = 0;
  EXPECT_EQ(-1, attr_record_set_length(nullptr, at(kA), 0x40));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, attr_value_set_length(rec.data(), nullptr, 4));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(EditTest, EveryEditRefusesAFirstAttributeInsideTheHeader) {
  // A gap opened there would move the header (its counts included) and the
  // next edit would write past the record.
  struct Case {
    const char* what;
    u16 first;
    u16 usa_count;
  };
  const Case cases[] = {
      {"at 0x08", 0x08, 3},
      {"at 0x20", 0x20, 3},
      {"inside the update sequence array", 0x30, 3},
      {"before the array's end", kA, 5},
      {"not 8-aligned", kA + 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout();
    le_put_u16(rec.data(), 0x14, c.first);
    le_put_u16(rec.data(), 0x06, c.usa_count);
    const std::vector<u8> before = rec;
    errno = 0;
    EXPECT_EQ(-1, attr_record_open_gap(rec.data(), at(c.first), 16));
    EXPECT_EQ(EIO, errno);
    errno = 0;
    EXPECT_EQ(-1, attr_record_set_length(rec.data(), at(kA), 0x40));
    EXPECT_EQ(EIO, errno);
    errno = 0;
    EXPECT_EQ(-1, attr_value_set_length(rec.data(), at(kA), 4));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(before, rec);
  }
}

TEST_F(EditTest, ValueSetLength) {
  layout();
  // Grow A's value from 8 to 20 bytes: record 0x18 + 24, new bytes zero.
  ASSERT_EQ(0, attr_value_set_length(rec.data(), at(kA), 20));
  EXPECT_EQ(20u, AttrHeader::value_length(at(kA)));
  EXPECT_EQ(0x30u, AttrHeader::length(at(kA)));
  for (u32 i = 8; i < 20; ++i) EXPECT_EQ(0, rec[kA + 0x18 + i]) << i;
  EXPECT_EQ(static_cast<u8>(kA + 0x18), rec[kA + 0x18]);  // old value kept
  EXPECT_EQ(AT_BITMAP, AttrHeader::type(at(kA + 0x30)));
  // Shrink it to 1 byte.
  ASSERT_EQ(0, attr_value_set_length(rec.data(), at(kA), 1));
  EXPECT_EQ(1u, AttrHeader::value_length(at(kA)));
  EXPECT_EQ(0x20u, AttrHeader::length(at(kA)));

  // A value that claims to lie outside its attribute is refused.
  layout();
  le_put_u32(at(kA), 0x10, 0x100);
  const std::vector<u8> before = rec;
  EXPECT_EQ(-1, attr_value_set_length(rec.data(), at(kA), 4));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(before, rec);
  // A value offset inside the attribute header: resizing would shrink the
  // record below its header (to 0 it would cut the attribute out and then
  // write the value length into the next one), so the record is damage.
  for (u16 value_off : {0, 8, 0x10}) {
    SCOPED_TRACE(value_off);
    layout();
    le_put_u16(at(kA), 0x14, value_off);
    le_put_u32(at(kA), 0x10, 0);
    const std::vector<u8> untouched = rec;
    errno = 0;
    EXPECT_EQ(-1, attr_value_set_length(rec.data(), at(kA), 0));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(untouched, rec);
  }
  // No room.
  layout();
  EXPECT_EQ(-1, attr_value_set_length(rec.data(), at(kA), 4000));
  EXPECT_EQ(ENOSPC, errno);

  // A non-resident attribute has no value in the record to resize: A becomes
  // one sane non-resident $DATA of 0x48 bytes (one run of one cluster) that
  // reaches the end marker.
  layout();
  u8* a = at(kA);
  std::memset(a, 0, kEnd - kA);
  le_put_u32(a, 0, AT_DATA);
  le_put_u32(a, 4, kEnd - kA);
  le_put_u8(a, 8, 1);
  le_put_u16(a, 0x0a, 0x40);          // name offset
  le_put_u16(a, 0x20, 0x40);          // mapping pairs
  le_put_u64(a, 0x28, 4096);          // allocated
  le_put_u64(a, 0x30, 100);           // data size
  le_put_u64(a, 0x38, 100);           // initialized
  const u8 pairs[] = {0x11, 0x01, 0x10, 0x00};
  std::memcpy(a + 0x40, pairs, sizeof pairs);
  const std::vector<u8> nonres = rec;
  for (u32 length : {0u, 8u, 100u}) {
    SCOPED_TRACE(length);
    errno = 0;
    EXPECT_EQ(-1, attr_value_set_length(rec.data(), a, length));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nonres, rec);
  }
}

}  // namespace
}  // namespace oak
