#include "toolsupport/tool_util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "testing/testdata.h"

namespace oak::testing {
namespace {

TEST(SizeFromText, Table) {
  struct Case {
    const char* text;
    int suffixes;
    int ok;
    s64 value;
  };
  const Case cases[] = {
      {"10k", 1, 1, 10000},
      {"10K", 1, 1, 10000},
      {"3m", 1, 1, 3000000},
      {"2G", 1, 1, 2000000000},
      {"1T", 1, 1, 1000000000000},
      {"0x10", 1, 1, 16},
      {"010", 0, 1, 8},
      {"10x", 1, 0, 0},
      {"10-", 0, 1, 10},
      {"10k", 0, 0, 0},
      {"10kb", 1, 1, 10000},  // after a suffix nothing is examined
      {"-5", 1, 0, 0},
      {"", 1, 0, 0},
      {"k", 1, 0, 0},
      {"9223372036854775807", 0, 1, INT64_MAX},
      {"9223372036854775808", 0, 0, 0},  // out of range
      {"9223372036854775t", 1, 0, 0},    // the product overflows
      {"9223372t", 1, 1, 9223372000000000000},
      {"9223373t", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    s64 v = -77;
    EXPECT_EQ(util_size_from_text(c.text, &v, c.suffixes), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : -77);  // a failure stores nothing
  }
  s64 v;
  errno = 0;
  EXPECT_EQ(util_size_from_text(nullptr, &v, 1), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(util_size_from_text("1", nullptr, 1), 0);
}

TEST(RangeFromText, Table) {
  struct Case {
    const char* text;
    int suffixes;
    int ok;
    s64 start, end;
  };
  const Case cases[] = {
      {"-5", 0, 1, 0, 5},
      {"5", 0, 1, 5, 5},
      {"5-", 0, 1, 5, 0x7FFFFFFF},
      {"-", 0, 1, 0, 0x7FFFFFFF},
      {"3-9", 0, 1, 3, 9},
      {"1k-2k", 1, 1, 1000, 2000},
      {"x-5", 0, 0, 0, 0},
      {"5-x", 0, 0, 0, 0},
      {"1k-2", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    s64 a = -1, b = -1;
    EXPECT_EQ(util_range_from_text(c.text, &a, &b, c.suffixes), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.start);
      EXPECT_EQ(b, c.end);
    }
  }
  s64 a, b;
  EXPECT_EQ(util_range_from_text(nullptr, &a, &b, 0), 0);
  EXPECT_EQ(util_range_from_text("1", nullptr, &b, 0), 0);
}

TEST(MbsToUtf16, IntoNewAndCallerBuffers) {
  u16* buf = nullptr;
  ASSERT_EQ(util_mbs_to_utf16("abc", &buf, 0), 3);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[3], 0);
  std::free(buf);

  // A buffer too small is grown; one large enough is used as it is.
  buf = static_cast<u16*>(std::malloc(2 * sizeof(u16)));
  ASSERT_EQ(util_mbs_to_utf16("hello", &buf, 2), 5);
  EXPECT_EQ(buf[4], 'o');
  EXPECT_EQ(buf[5], 0);
  u16* same = buf;
  ASSERT_EQ(util_mbs_to_utf16("hi", &buf, 6), 2);
  EXPECT_EQ(buf, same);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_EQ(buf[2], 0);
  std::free(buf);

  errno = 0;
  EXPECT_EQ(util_mbs_to_utf16("x", nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(MbsToUtf16, LocaleText) {
  OAK_REQUIRE(std::setlocale(LC_ALL, "C.UTF-8"), "no C.UTF-8 locale");
  u16* buf = nullptr;
  EXPECT_EQ(util_mbs_to_utf16("\xc3\xa9t\xc3\xa9", &buf, 0), 3);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[0], 0xE9);
  std::free(buf);
  buf = nullptr;
  EXPECT_EQ(util_mbs_to_utf16("\xc3", &buf, 0), -1);  // cut character
  std::free(buf);
  std::setlocale(LC_ALL, "C");
}

TEST(LocaleFromEnv, SetsOrReports) {
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(util_locale_from_env(), 0);
  setenv("LC_ALL", "xx_NO.SUCH-LOCALE", 1);
  EXPECT_EQ(util_locale_from_env(), 1);
  unsetenv("LC_ALL");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace oak::testing
