/*
 * Checks the GUID helpers on fixed bytes, on a null pointer, on seeded random output and on single
 * non-zero bytes. Each random test calls srandom first, so its results repeat from run to run.
 */
#include "security/guid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace oak {
namespace {

TEST(Guid, TextOfKnownBytes) {
  u8 g[16];
  for (int i = 0; i < 16; ++i) g[i] = static_cast<u8>(i);
  char buf[kGuidTextSize];
  ASSERT_EQ(util_guid_text(g, buf), buf);
  // Bytes 00 01 02 03 form the little-endian u32 0x03020100, so the first three groups look
  // reversed while bytes 8 to 15 keep their order.
  EXPECT_STREQ(buf, "03020100-0504-0706-0809-0a0b0c0d0e0f");

  char* owned = util_guid_text(g, nullptr);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, buf);
  std::free(owned);

  const u8 ff[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_STREQ(util_guid_text(ff, buf), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Guid, NullGuidPointerIsRefused) {
  char buf[kGuidTextSize];
  errno = 0;
  EXPECT_EQ(util_guid_text(nullptr, buf), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Guid, RandomGuidsAreVersion4WithTheStandardVariant) {
  srandom(12345);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    u8 g[16];
    util_guid_random(g);
    ASSERT_EQ(g[7] & 0xf0, 0x40);
    ASSERT_EQ(g[8] & 0xc0, 0x80);
    char buf[kGuidTextSize];
    ASSERT_NE(util_guid_text(g, buf), nullptr);
    // Eight digits, a hyphen, four digits and a hyphen come first, which puts the third group at
    // index 14.
    ASSERT_EQ(buf[14], '4');  // the version digit of the text form
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The same seed gives the same GUIDs (the formatter's reproducible runs).
  u8 a[16], b[16];
  srandom(7);
  util_guid_random(a);
  srandom(7);
  util_guid_random(b);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST(Guid, NullTest) {
  u8 g[16] = {};
  EXPECT_EQ(util_guid_is_null(g), 0);
  // One byte at a time is set and cleared again, so a scan that skipped any position would fail
  // here.
  for (int i = 0; i < 16; ++i) {
    g[i] = 1;
    EXPECT_NE(util_guid_is_null(g), 0) << i;
    g[i] = 0;
  }
}

}  // namespace
}  // namespace oak
