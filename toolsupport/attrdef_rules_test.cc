/*
 * Checks the lookup, size and residency rules that read a volume's attribute definition table,
 * with a zeroed Volume set up by hand in place of a mounted one. The fixture copies the built-in
 * table into memory it owns and points the volume at it, so a test can shorten the length, drop
 * the table or overwrite a row without touching the constant image. A fresh fixture is made for
 * every test, so such damage does not carry over from one to the next.
 */
#include "attrs/attr_def.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "toolsupport/attrdef_table.h"
#include "core/volume.h"

namespace oak {
namespace {

class AttrDefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.resize(16);
    // Sixteen entries of 160 bytes are 2,560, so the copy fills the vector exactly.
    std::memcpy(table_.data(), util_attrdef_table, kAttrDefTableBytes);
    // The volume borrows the vector's storage, so table_ must not be resized after this.
    vol_.attrdef_table = table_.data();
    vol_.attrdef_bytes = kAttrDefTableBytes;
    vol_.upcase_units = uni_make_default_upcase(&vol_.upcase_table);
  }
  void TearDown() override { std::free(vol_.upcase_table); }
  Volume vol_{};
  std::vector<AttrDefEntry> table_;
};

TEST_F(AttrDefTest, Lookup) {
  const AttrDefEntry* fn = attr_def_entry_for(&vol_, AT_FILE_NAME);
  ASSERT_TRUE(fn);
  // $FILE_NAME is the third row. Comparing addresses shows that the result points into the
  // volume's own table and is not a copy.
  EXPECT_EQ(table_.data() + 2, fn);
  EXPECT_EQ(68, fn->min_size());
  ASSERT_TRUE(attr_def_entry_for(&vol_, AT_LOGGED_UTILITY_STREAM));

  struct Case {
    const char* what;
    s32 bytes;
    u32 type;
    int err;
  };
  const Case cases[] = {
      {"between two rows", 2560, 0x38, ENOENT},
      {"above every row", 2560, 0x200, ENOENT},
      {"past the byte length", 160 * 3, AT_OBJECT_ID, ENOENT},
      {"a partial row does not count", 160 * 4 - 1, AT_SECURITY_DESCRIPTOR,
       ENOENT},
      {"negative length", -160, AT_STANDARD_INFORMATION, ENOENT},
      {"type 0", 2560, 0, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vol_.attrdef_bytes = c.bytes;
    // A value left by the previous case could otherwise pass for the one expected here.
    errno = 0;
    EXPECT_EQ(nullptr, attr_def_entry_for(&vol_, c.type));
    EXPECT_EQ(c.err, errno);
  }
  vol_.attrdef_bytes = 2560;
  // A type-0 row ends the table even when rows follow it.
  std::memset(table_[3].raw, 0, 160);
  // $VOLUME_NAME sits untouched in row 5, so the miss can only come from the search stopping at
  // the zeroed row 3.
  EXPECT_EQ(nullptr, attr_def_entry_for(&vol_, AT_VOLUME_NAME));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, attr_def_entry_for(nullptr, AT_DATA));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(AttrDefTest, SizeLimits) {
  struct Case {
    u32 type;
    s64 size;
    int result;
    int err;
  };
  // $STANDARD_INFORMATION allows 48 to 72 bytes: both ends pass, and 47 and 73 fall one byte
  // outside.
  const Case cases[] = {
      {AT_STANDARD_INFORMATION, 48, 0, 0},
      {AT_STANDARD_INFORMATION, 72, 0, 0},
      {AT_STANDARD_INFORMATION, 47, -1, ERANGE},
      {AT_STANDARD_INFORMATION, 73, -1, ERANGE},
      {AT_VOLUME_NAME, 0, 0, 0},  // minimum 2 ignored for the volume name
      {AT_VOLUME_NAME, 257, -1, ERANGE},
      {AT_ATTRIBUTE_LIST, 0x40000, 0, 0},
      {AT_ATTRIBUTE_LIST, 0x40001, -1, ERANGE},
      {AT_DATA, 1LL << 50, 0, 0},  // maximum -1: no limit
      {AT_DATA, -1, -1, EINVAL},
      {0x38, 10, -1, ENOENT},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.result, attr_def_size_allowed(&vol_, c.type, c.size))
        << std::hex << c.type << " " << std::dec << c.size;
    EXPECT_EQ(c.err, errno);
  }
  // $ATTRIBUTE_LIST over 0x40000 fails whatever the table says.
  vol_.attrdef_table = nullptr;
  EXPECT_EQ(-1, attr_def_size_allowed(&vol_, AT_ATTRIBUTE_LIST, 0x40001));
  EXPECT_EQ(ERANGE, errno);
  vol_.attrdef_table = table_.data();
  // A maximum of 0 sets no limit.
  le_put_s64(table_[13].raw, AttrDefEntry::kMaxSize, 0);
  // Row 13 is $EA with a maximum of 65,536, which would refuse these 1,048,576 bytes had it not
  // been zeroed.
  EXPECT_EQ(0, attr_def_size_allowed(&vol_, AT_EA, 1 << 20));
}

TEST_F(AttrDefTest, ResidencyRules) {
  // The two names differ only in their last unit, so a comparison that stopped early would treat
  // them alike. Neither has a terminator, hence the explicit count of 9.
  const u16 txf[] = {'$', 'T', 'X', 'F', '_', 'D', 'A', 'T', 'A'};
  const u16 other[] = {'$', 'T', 'X', 'F', '_', 'D', 'A', 'T', 'B'};
  errno = 0;
  EXPECT_EQ(-1,
            attr_def_runs_allowed(&vol_, AT_STANDARD_INFORMATION, nullptr, 0));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(0, attr_def_runs_allowed(&vol_, AT_DATA, nullptr, 0));
  // The table row of this type lacks the must-stay-resident flag 0x40, so the refusal depends on
  // the name.
  EXPECT_EQ(-1, attr_def_runs_allowed(&vol_, AT_LOGGED_UTILITY_STREAM, txf, 9));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(0,
            attr_def_runs_allowed(&vol_, AT_LOGGED_UTILITY_STREAM, other, 9));
  EXPECT_EQ(-1, attr_def_runs_allowed(&vol_, 0x38, nullptr, 0));
  EXPECT_EQ(ENOENT, errno);

  EXPECT_EQ(0, attr_def_inline_allowed(&vol_, AT_DATA));
  EXPECT_EQ(0, attr_def_inline_allowed(&vol_, 0x38));  // flags not consulted
  EXPECT_EQ(-1, attr_def_inline_allowed(&vol_, AT_INDEX_ALLOCATION));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(-1, attr_def_inline_allowed(&vol_, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, attr_def_inline_allowed(nullptr, AT_DATA));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
}  // namespace oak
