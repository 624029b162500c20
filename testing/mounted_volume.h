// A volume mounted from an image or attached to a device for one test, and
// unmounted when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/device.h"
#include "core/types.h"
#include "core/volume.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

namespace oak::testing {

class MountedVolume {
 public:
  // What the test expects of the mount, checked as it is made: that it
  // succeeds, and that a volume it made counts its free space.
  static constexpr u32 kExpectMount = 1;
  static constexpr u32 kExpectFreeCounted = 2;

  MountedVolume(const std::string& path, u32 flags, u32 expect) {
    vol = vol_mount_path(path.c_str(), flags);
    if (expect & kExpectMount) {
      EXPECT_TRUE(vol) << "mount: " << std::strerror(errno);
    }
    check_free(expect);
  }
  MountedVolume(Device* dev, u32 flags, u32 expect) {
    vol = vol_attach_device(dev, flags);
    if (expect & kExpectMount) {
      EXPECT_TRUE(vol) << "attach: " << std::strerror(errno);
    }
    check_free(expect);
  }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;
  ~MountedVolume() { unmount(); }

  // Tears the volume down (deleting the device only when it owns it).
  int unmount() {
    const int rc = vol ? vol_unmount(vol, 0) : 0;
    vol = nullptr;
    return rc;
  }

  Volume* vol = nullptr;

 private:
  void check_free(u32 expect) {
    if (vol && (expect & kExpectFreeCounted)) {
      EXPECT_EQ(vol_count_free(vol), 0);
    }
  }
};

}  // namespace oak::testing
