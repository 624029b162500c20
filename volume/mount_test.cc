#include "volume/mount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/temp_file.h"
#include "testing/testdata.h"

namespace oak::testing {
namespace {

class MountTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vol_mount_table_override(nullptr);
    vol_mount_busy_probe_override(nullptr);
  }
  void use_table(const std::string& text) {
    table_.write(0, text.data(), static_cast<s64>(text.size()));
    vol_mount_table_override(table_.path().c_str());
  }
  TempFile image_{4096, "dev"};
  TempFile table_{0, "mounts"};
};

TEST_F(MountTableTest, FlagsOfTheMatchingEntry) {
  struct Case {
    const char* what;
    std::string mount_point, options;
    u32 state;
  };
  const Case cases[] = {
      {"read-write", "/mnt/x", "rw,noatime", MST_MOUNTED},
      {"root", "/", "rw", MST_MOUNTED | MST_ROOT},
      {"read-only", "/mnt/x", "ro,noatime", MST_MOUNTED | MST_READ_ONLY},
      {"ro and rw", "/mnt/x", "ro,rw", MST_MOUNTED},
      {"read-only root", "/", "ro", MST_MOUNTED | MST_ROOT | MST_READ_ONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile table(0, "mounts");
    std::string text = "proc /proc proc rw 0 0\n" + image_.path() + " " +
                       c.mount_point + " ntfs " + c.options + " 0 0\n";
    table.write(0, text.data(), static_cast<s64>(text.size()));
    vol_mount_table_override(table.path().c_str());
    u32 state = 0xFFFF;
    ASSERT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
    EXPECT_EQ(state, c.state);
  }
}

TEST_F(MountTableTest, ADifferentPathToTheSameNodeMatches) {
  std::string link = image_.path() + ".link";
  ASSERT_EQ(symlink(image_.path().c_str(), link.c_str()), 0);
  use_table(link + " /mnt/y ntfs rw 0 0\n");
  u32 state = 0;
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, MST_MOUNTED);
  unlink(link.c_str());
}

TEST_F(MountTableTest, NotListed) {
  use_table("/dev/nothing-like-it /mnt ntfs rw 0 0\nnone /x tmpfs rw 0 0\n");
  u32 state = 7;
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, 0u);
}

TEST_F(MountTableTest, Failures) {
  u32 state = 0;
  vol_mount_table_override("/nonexistent/mounts");
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), -1);
  vol_mount_table_override(nullptr);
  errno = 0;
  EXPECT_EQ(vol_mount_state("/nonexistent/device", &state), -1);
  EXPECT_EQ(vol_mount_state(nullptr, &state), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vol_scan_mount_table(image_.path().c_str(), nullptr), -1);
}

TEST_F(MountTableTest, BusyProbe) {
  use_table("none /x tmpfs rw 0 0\n");
  vol_mount_busy_probe_override(+[](const char*) { return 1; });
  u32 state = 0;
  ASSERT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, MST_BUSY);
  // The real probe looks at block devices only: a regular file is never busy.
  vol_mount_busy_probe_override(nullptr);
  ASSERT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state, 0u);
}

TEST_F(MountTableTest, TheSystemTable) {
  vol_mount_table_override(nullptr);
  OAK_REQUIRE(access("/proc/mounts", R_OK) == 0, "/proc is not mounted");
  u32 state = 0;
  EXPECT_EQ(vol_mount_state(image_.path().c_str(), &state), 0);
  EXPECT_EQ(state & MST_MOUNTED, 0u);
}

}  // namespace
}  // namespace oak::testing
