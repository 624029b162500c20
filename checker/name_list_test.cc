/*
 * Runs a table of adds through the process-wide list, where a row's result depends on the rows
 * before it, then checks that a clear lets a refused name in again.
 */
#include "checker/name_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace oak {
namespace {

TEST(NameList, RefusesTheSameNameOfTheSameKind) {
  struct Case {
    const char* name;
    int kind;
    int result;
    int error;
  };
  const std::string long_name(512, 'x');
  const Case cases[] = {
      {"a", 1, 0, 0},    {"a", 1, -1, EIO},          {"a", 2, 0, 0},
      {"b", -1, 0, 0},   {"b", 7, -1, EIO},          {"c", 1, 0, 0},
      {long_name.c_str(), 1, -1, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << "/" << c.kind);
    // A successful add need not touch errno, which the rows expecting 0 compare.
    errno = 0;
    EXPECT_EQ(chk_name_list_add(c.name, c.kind), c.result);
    EXPECT_EQ(errno, c.error);
  }
  chk_name_list_clear();
  EXPECT_EQ(chk_name_list_add("a", 1), 0);
  chk_name_list_clear();
}

}  // namespace
}  // namespace oak
