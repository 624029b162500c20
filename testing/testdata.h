// Test data that travels with the project (testdata/ in the checkout) and
// the rule for what a test may do without: under CI (CI=true in the
// environment) a missing tool, locale or data file fails the test; on a
// developer's machine it skips with the reason.
#pragma once

#include <memory>
#include <string>

#include "testing/temp_file.h"

namespace oak::testing {

// Path of testdata/NAME in this checkout.
std::string testdata_path(const std::string& name);

// True when the environment says CI=true.
bool under_ci();

// True when `name` is an executable on PATH.
bool have_program(const std::string& name);

// Unpacks testdata/GZ_NAME into a fresh sparse temporary image (zero blocks
// become holes, so a 1 GiB volume costs only its data). Null when the file
// or gunzip is missing or the unpacking fails.
std::unique_ptr<TempFile> unpack_test_volume(const std::string& gz_name);

// The two Windows 10 volumes (see testdata/README.md).
inline constexpr const char* kWindowsSmallVolume = "windows-10-small.vol.gz";
inline constexpr const char* kWindowsCompressedVolume =
    "windows-10-compressed.vol.gz";

}  // namespace oak::testing

// Use inside a test body: when `cond` is false the test skips with `why`,
// or fails under CI, where everything a test needs must be installed.
#define OAK_REQUIRE(cond, why)                                         \
  do {                                                                 \
    if (!(cond)) {                                                     \
      if (::oak::testing::under_ci()) {                                \
        GTEST_FAIL() << "required under CI: " << why;                  \
      } else {                                                         \
        GTEST_SKIP() << why;                                           \
      }                                                                \
    }                                                                  \
  } while (0)
