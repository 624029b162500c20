// The checker's hand-made take-down of a volume brought up by the library:
// the system inodes and their handles are released (a leak would show
// under the sanitizer), a dirty one is written first, and the device is
// synced and closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "checker/driver.h"
#include "checker/run_util.h"
#include "core/device.h"
#include "core/inode.h"
#include "testing/fault_device.h"
#include "testing/temp_file.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;

TEST(CheckTakedown, ReleasesTheSystemInodesAndClosesTheDevice) {
  testing::TempFile img(8 << 20, "oak-takedown");
  testing::ProgramResult fmt = testing::run_program(
      {OAKFORM_PATH, "-F", "-T", "-q", "-c", "4096", img.path()});
  ASSERT_EQ(fmt.status, 0) << fmt.out;

  struct Case {
    bool open_volume_and_bitmap;
    bool dirty_volume_inode;
    int sync;
  } cases[] = {{false, false, 1}, {true, false, 0}, {true, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.open_volume_and_bitmap
                                      << c.dirty_volume_inode << c.sync);
    std::unique_ptr<FaultDevice> dev = FaultDevice::over_file(img.path());
    Volume* vol = vol_bring_up(dev->dev(), 0);
    ASSERT_TRUE(vol) << errno;
    if (c.open_volume_and_bitmap) {
      vol->volume_inode = inode_fetch(vol, 3);
      ASSERT_TRUE(vol->volume_inode) << errno;
      vol->bitmap_inode = inode_fetch(vol, 6);
      ASSERT_TRUE(vol->bitmap_inode) << errno;
      vol->bitmap_data = attr_acquire(vol->bitmap_inode, AT_DATA, EmptyName, 0);
      ASSERT_TRUE(vol->bitmap_data) << errno;
    }
    if (c.dirty_volume_inode) {
      vol->volume_inode->time_accessed = 0x0123456789abcdef;
      inode_set_dirty(vol->volume_inode);
    }
    dev->reset_counts();
    chk_volume_takedown(vol, c.sync);
    EXPECT_FALSE(dev->dev()->state_bits & DS_OPEN);
    EXPECT_EQ(dev->calls(FaultDevice::kClose), 1);
    // Only the dirty $Volume record is written ($MFT and $MFTMirr copies).
    EXPECT_EQ(dev->calls(FaultDevice::kPwrite), c.dirty_volume_inode ? 2 : 0);
    if (c.dirty_volume_inode) {
      EXPECT_EQ(dev->calls(FaultDevice::kSync), 1);
      // The written record reads back with the new time.
      std::unique_ptr<FaultDevice> again = FaultDevice::over_file(img.path());
      Volume* check = vol_bring_up(again->dev(), MF_READ_ONLY);
      ASSERT_TRUE(check) << errno;
      Inode* v = inode_fetch(check, 3);
      ASSERT_TRUE(v) << errno;
      EXPECT_EQ(v->time_accessed, 0x0123456789abcdef);
      EXPECT_EQ(0, chk_inode_put(v));
      EXPECT_EQ(0, vol_teardown(check));
    }
  }
}

}  // namespace
}  // namespace oak
