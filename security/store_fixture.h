// Test fixture of the security stores: an oakform volume mounted read-write
// over the fault-injecting device's memory, remounted from its bytes, and
// bare files made in it from free records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr_edit.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {

inline std::vector<u8> oakform_bytes(s64 size) {
  TempFile img(size, "oak-store");
  const ProgramResult r = format_image(img, {});
  EXPECT_EQ(r.status, 0) << r.out;
  return img.read_all();
}

class MemVolume {
 public:
  explicit MemVolume(const std::vector<u8>& image)
      : fd_(std::make_unique<FaultDevice>(static_cast<s64>(image.size()))) {
    std::memcpy(fd_->memory().data(), image.data(), image.size());
    mount();
  }
  ~MemVolume() { unmount(); }
  Volume* vol() const { return vol_; }
  FaultDevice& fd() { return *fd_; }

  // Tears the volume down and mounts the device's bytes afresh.
  bool remount() {
    const int rc = unmount();
    EXPECT_EQ(rc, 0) << "teardown: " << errno;
    std::vector<u8> bytes = fd_->memory();
    fd_ = std::make_unique<FaultDevice>(static_cast<s64>(bytes.size()));
    fd_->memory() = std::move(bytes);
    return mount();
  }
  int unmount() {
    int rc = vol_ ? vol_teardown(vol_) : 0;
    vol_ = nullptr;
    return rc;
  }
  // The device's bytes in a file, for sleuthkit.
  std::unique_ptr<TempFile> to_file() const {
    auto f = std::make_unique<TempFile>(0, "oak-store-img");
    f->write(0, fd_->memory().data(), static_cast<s64>(fd_->memory().size()));
    return f;
  }

 private:
  bool mount() {
    vol_ = vol_attach_device(fd_->dev(), MF_NO_CACHES);
    if (vol_ && vol_count_free(vol_) != 0) unmount();
    return vol_ != nullptr;
  }
  std::unique_ptr<FaultDevice> fd_;
  Volume* vol_ = nullptr;
};

// A file of its own record holding only a short $STANDARD_INFORMATION; a
// directory when `dir` (the record flag alone: enough for the reparse
// check). Written at once so a remount finds it.
inline Inode* make_file(Volume* vol, bool dir = false) {
  Inode* ni = mft_take_record(vol, nullptr);
  if (!ni) return nullptr;
  u8 si[StdInfoValue::kShortBytes] = {};
  if (attr_create(ni, AT_STANDARD_INFORMATION, EmptyName, 0, si,
                  sizeof si) != 0) {
    mft_release_record(vol, ni);
    return nullptr;
  }
  if (dir)
    FileRecord::set_flags(ni->record,
                          FileRecord::flags(ni->record) | FR_DIRECTORY);
  inode_set_dirty(ni);
  if (inode_write_back(ni) != 0) return nullptr;
  return ni;
}

inline ::testing::AssertionResult volume_clean(Volume* vol) {
  const VolumeFindings f = volume_check(vol);
  if (f.clean()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << f.text();
}

}  // namespace oak::testing
