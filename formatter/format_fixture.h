// Test fixture for the formatter's steps: a fresh options record and layout
// state around every test, and a fault-injecting device standing in for the
// target through the formatter's device seam.
#pragma once

#include <gtest/gtest.h>
#include <linux/fs.h>

#include <memory>

#include "core/device.h"
#include "formatter/device_check.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "formatter/run.h"
#include "testing/fault_device.h"
#include "core/volume.h"

namespace oak::testing {

class FormatFixture : public ::testing::Test {
 protected:
  void SetUp() override { fresh_state(); }

  // Clean layout state and default options naming the fault device; table
  // tests call it again for every case.
  void fresh_state(s32 force = 1) {
    mkf_cleanup();
    mkf_options_init(&mkf_opts);
    mkf_opts.device_path = "fault-device";
    mkf_opts.force = force;
  }
  void TearDown() override {
    mkf_cleanup();
    mkf_device_ops = &dev_unix_ops;
    mkf_device_private = nullptr;
    fd_.reset();
  }

  // A memory device of `memory` bytes that reports `reported` bytes as its
  // size, used as the formatter's target.
  FaultDevice& target(s64 reported, s64 memory = 1 << 20) {
    fd_ = std::make_unique<FaultDevice>(memory);
    fd_->answer_u64(BLKGETSIZE64, static_cast<u64>(reported));
    mkf_device_ops = fd_->ops();
    mkf_device_private = fd_.get();
    return *fd_;
  }

  // Volume object, device and geometry; `cluster` as -c gives it (-1: not
  // given). True when both steps succeed.
  bool measure(s32 cluster = -1) {
    Volume* vol = vol_new();
    mkf_layout.volume = vol;
    if (!vol) return false;
    if (cluster >= 0) vol->cluster_bytes = static_cast<u32>(cluster);
    return mkf_open_device(vol) && mkf_set_volume_params(vol);
  }

  // measure() and every layout step.
  bool lay_out(s32 cluster = -1) {
    return measure(cluster) && mkf_prepare_bitmaps() && mkf_layout_mft() &&
           mkf_layout_logfile() && mkf_layout_boot() && mkf_layout_badclus();
  }

  Volume* vol() const { return mkf_layout.volume; }

  std::unique_ptr<FaultDevice> fd_;
};

}  // namespace oak::testing
