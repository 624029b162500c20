// Test fixture: a small volume in the memory of a fault-injecting device,
// with a $MFT whose $DATA maps real clusters and a $MFTMirr, both opened as
// attribute handles, and helpers that append attribute records to a record
// buffer. Geometry: 1,024-byte clusters and records, version 3.1.
//
//   clusters 16..79   $MFT:$DATA, 64 records, the first kMftInitRecords
//                     initialised (formatted empty, record 0 is $MFT itself)
//   clusters 90..93   $MFTMirr:$DATA, 4 records
//   clusters 100..    free for test data
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "attrs/attr.h"
#include "attrs/unicode.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"

namespace oak::testing {

inline std::vector<u16> units_of(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

// Appends a resident attribute before the end marker of rec; its offset.
inline u32 put_resident(u8* rec, u32 type, const std::vector<u16>& name,
                        const std::vector<u8>& value, u16 instance) {
  const u32 at = FileRecord::bytes_in_use(rec) - 8;
  const u32 name_area = static_cast<u32>(2 * name.size() + 7) & ~7u;
  const u32 len =
      0x18 + name_area + (static_cast<u32>(value.size() + 7) & ~7u);
  u8* a = rec + at;
  std::memset(a, 0, len + 8);
  AttrHeader::set_type(a, type);
  AttrHeader::set_length(a, len);
  AttrHeader::set_name_units(a, static_cast<u8>(name.size()));
  AttrHeader::set_name_offset(a, name.empty() ? 0 : 0x18);
  AttrHeader::set_instance(a, instance);
  for (size_t i = 0; i < name.size(); ++i)
    le_put_u16(a, 0x18 + 2 * i, name[i]);
  AttrHeader::set_value_length(a, static_cast<u32>(value.size()));
  AttrHeader::set_value_offset(a, static_cast<u16>(0x18 + name_area));
  if (!value.empty()) std::memcpy(a + 0x18 + name_area, value.data(),
                                  value.size());
  le_put_u32(a, len, 0xffffffff);
  FileRecord::set_bytes_in_use(rec, at + len + 8);
  return at;
}

struct NonResident {
  u32 type = AT_DATA;
  std::vector<u16> name;
  std::vector<RunEntry> runs;  // from lowest_vcn, with a terminator
  s64 allocated = 0, data = 0, initialized = 0;
  u16 flags = 0;
  u16 instance = 0;
  u8 compression_unit = 0;
};

// Appends a non-resident attribute whose pairs encode nr.runs; its offset.
inline u32 put_nonresident(const Volume* vol, u8* rec, const NonResident& nr) {
  const u32 at = FileRecord::bytes_in_use(rec) - 8;
  const u32 head = (nr.flags & ADF_HAS_COMPRESSED_SIZE) ? 0x48 : 0x40;
  const u32 name_area = static_cast<u32>(2 * nr.name.size() + 7) & ~7u;
  const s64 lowest = nr.runs.front().vcn;
  u8 pairs[256] = {};
  const RunEntry* stop = nullptr;
  EXPECT_EQ(0, runlist_pairs_encode(vol, pairs, sizeof pairs, nr.runs.data(),
                                    lowest, &stop));
  const int pairs_size =
      runlist_pairs_size(vol, nr.runs.data(), lowest, sizeof pairs);
  const u32 pairs_area = static_cast<u32>(pairs_size + 7) & ~7u;
  const u32 len = head + name_area + pairs_area;
  u8* a = rec + at;
  std::memset(a, 0, len + 8);
  AttrHeader::set_type(a, nr.type);
  AttrHeader::set_length(a, len);
  AttrHeader::set_non_resident(a, 1);
  AttrHeader::set_name_units(a, static_cast<u8>(nr.name.size()));
  AttrHeader::set_name_offset(a, static_cast<u16>(head));
  AttrHeader::set_flags(a, nr.flags);
  AttrHeader::set_instance(a, nr.instance);
  for (size_t i = 0; i < nr.name.size(); ++i)
    le_put_u16(a, head + 2 * i, nr.name[i]);
  AttrHeader::set_lowest_vcn(a, lowest);
  AttrHeader::set_highest_vcn(a, nr.runs.back().vcn - 1);
  AttrHeader::set_pairs_offset(a, static_cast<u16>(head + name_area));
  AttrHeader::set_compression_unit(a, nr.compression_unit);
  AttrHeader::set_allocated_size(a, nr.allocated);
  AttrHeader::set_data_size(a, nr.data);
  AttrHeader::set_initialized_size(a, nr.initialized);
  if (head == 0x48) AttrHeader::set_compressed_size(a, nr.allocated);
  std::memcpy(a + head + name_area, pairs, static_cast<size_t>(pairs_size));
  le_put_u32(a, len, 0xffffffff);
  FileRecord::set_bytes_in_use(rec, at + len + 8);
  return at;
}

// Every device read asked of the fixture's device, as (offset, count),
// while MftVolumeFixture::record_reads is on.
inline std::vector<std::pair<s64, s64>>& recorded_reads() {
  static std::vector<std::pair<s64, s64>> reads;
  return reads;
}
inline s64 recording_pread(Device* dev, void* buf, s64 count, s64 offset) {
  recorded_reads().emplace_back(offset, count);
  return FaultDevice::op_pread(dev, buf, count, offset);
}

class MftVolumeFixture : public ::testing::Test {
 protected:
  static constexpr u32 kCluster = 1024;
  static constexpr s64 kClusters = 512;
  static constexpr s64 kMftLcn = 16;
  static constexpr s64 kMftRecords = 64;
  static constexpr s64 kMftInitRecords = 48;
  static constexpr s64 kMirrorLcn = 90;
  static constexpr u32 kMirrorRecords = 4;

  void SetUp() override {
    dev_ = std::make_unique<FaultDevice>(kClusters * kCluster);
    ASSERT_EQ(0, dev_->open(O_RDWR));
    vol_ = vol_new();
    ASSERT_TRUE(vol_);
    vol_->device = dev_->dev();
    vol_->version_major = 3;
    vol_->version_minor = 1;
    vol_->cluster_bytes = kCluster;
    vol_->cluster_shift = 10;
    vol_->record_bytes = 1024;
    vol_->record_shift = 10;
    vol_->cluster_count = kClusters;
    vol_->mirror_records = kMirrorRecords;
    vol_->upcase_units = uni_make_default_upcase(&vol_->upcase_table);
    ASSERT_EQ(65536u, vol_->upcase_units);

    // Every initialised record formatted empty, as on disk.
    for (s64 r = 0; r < kMftInitRecords; ++r) {
      std::vector<u8> rec(1024, 0);
      ASSERT_EQ(0, mft_record_prepare(vol_, r, rec.data()));
      put_disk(kMftLcn * kCluster + r * 1024, rec);
      if (r < kMirrorRecords) put_disk(kMirrorLcn * kCluster + r * 1024, rec);
    }
    mft_rec_ = make_record(0);
    NonResident d;
    d.runs = {{0, kMftLcn, kMftRecords}, {kMftRecords, RUN_END, 0}};
    d.allocated = kMftRecords * kCluster;
    d.data = kMftRecords * 1024;
    d.initialized = kMftInitRecords * 1024;
    put_nonresident(vol_, mft_rec_.data(), d);
    put_disk(kMftLcn * kCluster, mft_rec_);
    mirror_rec_ = make_record(1);
    d.runs = {{0, kMirrorLcn, 4}, {4, RUN_END, 0}};
    d.allocated = d.data = d.initialized = 4 * 1024;
    put_nonresident(vol_, mirror_rec_.data(), d);
    put_disk(kMftLcn * kCluster + 1024, mirror_rec_);

    init_inode(&mft_inode_, 0, mft_rec_.data());
    init_inode(&mirror_inode_, 1, mirror_rec_.data());
    vol_->mft_data = attr_acquire(&mft_inode_, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(vol_->mft_data) << errno;
    vol_->mirror_data = attr_acquire(&mirror_inode_, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(vol_->mirror_data) << errno;
    dev_->reset_counts();
  }

  void TearDown() override {
    if (dev_) dev_->dev()->ops = dev_->ops();
    if (vol_) {
      attr_release(vol_->mft_data);
      attr_release(vol_->mirror_data);
      std::free(vol_->upcase_table);
      std::free(vol_);
    }
  }

  // A record laid out empty and in use, ready for put_* helpers.
  std::vector<u8> make_record(u64 number) {
    std::vector<u8> rec(1024, 0);
    EXPECT_EQ(0, mft_record_prepare(vol_, number, rec.data()));
    FileRecord::set_flags(rec.data(), FR_IN_USE);
    return rec;
  }
  void init_inode(Inode* inode, u64 number, u8* record) {
    *inode = Inode{};
    inode->record_number = number;
    inode->record = record;
    inode->volume = vol_;
    util_dlist_init(&inode->open_attrs);
  }
  // Stores a protected block on the device as a write would (the caller's
  // copy is left as it was).
  void put_disk(s64 pos, std::vector<u8> block) {
    ASSERT_EQ(0, util_fixup_apply(block.data(), static_cast<u32>(block.size())));
    put_raw(pos, block);
  }
  void put_raw(s64 pos, const std::vector<u8>& bytes) {
    std::memcpy(dev_->memory().data() + pos, bytes.data(), bytes.size());
  }
  std::vector<u8> disk(s64 pos, s64 n) const {
    const u8* p = dev_->memory().data() + pos;
    return std::vector<u8>(p, p + n);
  }

  // Starts recording the device's reads afresh.
  void record_reads() {
    recording_ops_ = *dev_->ops();
    recording_ops_.pread = recording_pread;
    dev_->dev()->ops = &recording_ops_;
    recorded_reads().clear();
  }
  // True when every recorded read lies inside the volume.
  bool reads_inside_volume() const {
    for (const auto& [offset, count] : recorded_reads())
      if (offset < 0 || offset + count > kClusters * kCluster) return false;
    return true;
  }

  std::unique_ptr<FaultDevice> dev_;
  DeviceOps recording_ops_{};
  Volume* vol_ = nullptr;
  std::vector<u8> mft_rec_, mirror_rec_;
  Inode mft_inode_{}, mirror_inode_{};
};

}  // namespace oak::testing
