// Test fixture of the record builders and index construction: a volume of
// chosen geometry over a fault-injecting memory device, installed as the
// formatter's layout volume, and fresh records laid out by
// mft_record_prepare.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/unicode.h"
#include "core/mft.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "formatter/run.h"
#include "testing/fault_device.h"
#include "core/volume.h"

namespace oak::testing {

class BuildFixture : public ::testing::Test {
 protected:
  void SetUp() override { setup_volume(4096, 1024, 4 << 20); }

  void TearDown() override { teardown_volume(); }

  void teardown_volume() {
    if (mkf_layout.volume) mkf_layout.volume->device = nullptr;
    mkf_cleanup();
    fd_.reset();
  }

  // A volume of `cluster`-byte clusters, `record`-byte records and
  // `bytes` bytes of device memory.
  void setup_volume(u32 cluster, u32 record, s64 bytes, u16 sector = 512) {
    teardown_volume();
    mkf_options_init(&mkf_opts);
    mkf_opts.zero_time = 1;
    fd_ = std::make_unique<FaultDevice>(bytes);
    ASSERT_EQ(fd_->open(O_RDWR), 0);
    Volume* vol = vol_new();
    ASSERT_NE(vol, nullptr);
    vol->device = fd_->dev();
    vol->cluster_bytes = cluster;
    vol->cluster_shift = static_cast<u8>(__builtin_ctz(cluster));
    vol->sector_bytes = sector;
    vol->sector_shift = static_cast<u8>(__builtin_ctz(sector));
    vol->record_bytes = record;
    vol->cluster_count = bytes / cluster;
    vol->version_major = 3;
    vol->version_minor = 1;
    ASSERT_EQ(uni_make_default_upcase(&vol->upcase_table), 65536u);
    vol->upcase_units = 65536;
    mkf_layout.volume = vol;
    mkf_layout.chunk_bytes = 65536;
    mkf_layout.chunk = static_cast<u8*>(std::malloc(65536));
    mkf_layout.alloc_start = vol->cluster_count / 2;
  }

  Volume* vol() const { return mkf_layout.volume; }

  // A fresh record numbered `number`.
  std::vector<u8> record(u64 number = 30) {
    std::vector<u8> r(vol()->record_bytes);
    EXPECT_EQ(mft_record_prepare(vol(), mref_make(number, 1), r.data()), 0);
    return r;
  }

  std::unique_ptr<FaultDevice> fd_;

 public:
  // The attributes of a record in order: pointers to their headers.
  static std::vector<u8*> attrs_of(std::vector<u8>& r) {
    std::vector<u8*> out;
    u8* a = r.data() + FileRecord::first_attr_offset(r.data());
    while (AttrHeader::type(a) != AT_END) {
      out.push_back(a);
      a += AttrHeader::length(a);
    }
    return out;
  }
};

}  // namespace oak::testing
