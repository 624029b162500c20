// The cache of $MFT pieces held against the library's own reads: every
// record of library-made volumes (three geometries) and of a Windows
// volume, asked in order, backwards and at random, is what
// mft_record_fetch reads, bytes and errno; inode_open_in_place over it
// opens exactly when inode_fetch does, with the same facts. A torn record,
// a bad magic, a sequence number that is not the record's, a record past
// the initialised ones and a read that fails in the middle of a piece get
// the answer a read of that record alone gives; a write makes the cache
// read again; a reader going in order reads in large pieces.
//
// (The test of attrs/mft_cache.h, among the volume tests: it mounts.)
#include "attrs/mft_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/fixture_volume.h"
#include "testing/mounted_volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::TempFile;

constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

// A volume mounted as oakrun mounts it, over the fault device.
struct Mounted {
  std::unique_ptr<FaultDevice> fd;
  std::unique_ptr<testing::MountedVolume> mounted;
  Volume* vol = nullptr;
  explicit Mounted(const TempFile& img)
      : fd(FaultDevice::over_file(img.path())),
        mounted(std::make_unique<testing::MountedVolume>(
            fd->dev(), kCheckerMount, testing::MountedVolume::kExpectMount)),
        vol(mounted->vol) {}
};

struct CacheFree {
  void operator()(MftCache* c) const { mft_cache_free(c); }
};
using CacheOwner = std::unique_ptr<MftCache, CacheFree>;

u64 record_count(const Volume* vol) {
  return static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
}

// The facts of an open inode that its users read.
std::string facts(const Inode* ni) {
  constexpr u32 kKept = IS_HAS_ALIST | IS_LONG_STDINFO | IS_SIZES_VALID;
  return std::to_string(ni->file_attributes) + " " +
         std::to_string(ni->data_size) + " " +
         std::to_string(ni->allocated_size) + " " +
         std::to_string(ni->time_created) + " " +
         std::to_string(ni->time_data_changed) + " " +
         std::to_string(ni->time_record_changed) + " " +
         std::to_string(ni->time_accessed) + " " +
         std::to_string(ni->security_id) + " " +
         std::to_string(ni->owner_id) + " " +
         std::to_string(ni->state_bits & kKept) + " " +
         std::to_string(ni->alist_bytes);
}

// What record `ref` reads as on its own: the record (or errno), and
// whether and how inode_fetch opens it.
struct Alone {
  std::vector<u8> bytes;
  int err = 0;
  bool opens = false;
  int open_err = 0;
  std::string facts;
};

Alone read_alone(Volume* vol, MftRef ref) {
  Alone a;
  u8* rec = nullptr;
  errno = 0;
  if (mft_record_fetch(vol, ref, &rec, nullptr) == 0) {
    a.bytes.assign(rec, rec + vol->record_bytes);
    std::free(rec);
  } else {
    a.err = errno;
  }
  errno = 0;
  if (Inode* ni = inode_fetch(vol, ref)) {
    a.opens = true;
    a.facts = facts(ni);
    inode_release(ni);
  } else {
    a.open_err = errno;
  }
  return a;
}

// Every record of `vol` through the cache, in the order given, against
// its reads alone. The problems found.
std::vector<std::string> compare(Volume* vol, MftCache* cache,
                                 const std::vector<MftRef>& order,
                                 const std::vector<Alone>& alone) {
  std::vector<std::string> bad;
  for (MftRef ref : order) {
    const u64 r = mref_record(ref);
    const Alone& want = alone[r];
    errno = 0;
    u8* rec = mft_cache_record(cache, ref);
    const int err = errno;
    const std::string at = "record " + std::to_string(r);
    if (!rec) {
      if (want.err == 0 || err != want.err)
        bad.push_back(at + ": errno " + std::to_string(err) + ", alone " +
                      std::to_string(want.err));
      continue;
    }
    if (want.err != 0 ||
        std::memcmp(rec, want.bytes.data(), want.bytes.size()) != 0) {
      bad.push_back(at + ": bytes differ (alone errno " +
                    std::to_string(want.err) + ")");
      continue;
    }
    Inode in_place;
    errno = 0;
    const bool opens = inode_open_in_place(vol, ref, rec, &in_place) == 0;
    const int open_err = errno;
    if (opens != want.opens || (!opens && open_err != want.open_err))
      bad.push_back(at + ": opens " + std::to_string(opens) + "/" +
                    std::to_string(open_err) + ", fetch " +
                    std::to_string(want.opens) + "/" +
                    std::to_string(want.open_err));
    if (opens) {
      if (facts(&in_place) != want.facts)
        bad.push_back(at + ": facts " + facts(&in_place) + " / " + want.facts);
      EXPECT_EQ(inode_close_in_place(&in_place), 0);
    }
  }
  return bad;
}

// Every record through a new cache (of max_bytes) in each order a reader
// may take, against its reads alone.
void compare_in_every_order(Volume* vol, const std::vector<Alone>& alone,
                            u32 max_bytes = kMftCacheDefaultBytes);

// The orders a reader may take: in order, backwards, at random.
std::vector<std::vector<MftRef>> orders(u64 records) {
  std::vector<MftRef> forward;
  for (u64 r = 0; r < records; ++r) forward.push_back(r);
  std::vector<MftRef> backward(forward.rbegin(), forward.rend());
  std::vector<MftRef> shuffled = forward;
  std::mt19937 gen(7);
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  return {forward, backward, shuffled};
}

void compare_in_every_order(Volume* vol, const std::vector<Alone>& alone,
                            u32 max_bytes) {
  for (const std::vector<MftRef>& order : orders(alone.size())) {
    CacheOwner cache(mft_cache_new(vol, max_bytes));
    ASSERT_TRUE(cache);
    const std::vector<std::string> bad = compare(vol, cache.get(), order, alone);
    EXPECT_TRUE(bad.empty()) << bad.size() << " records, first: "
                             << (bad.empty() ? "" : bad[0]);
  }
}

void check_volume(const TempFile& img, const std::string& what) {
  SCOPED_TRACE(what);
  Mounted m(img);
  ASSERT_NE(m.vol, nullptr) << errno;
  const u64 records = record_count(m.vol);
  ASSERT_GT(records, 16u);
  std::vector<Alone> alone;
  for (u64 r = 0; r < records; ++r) alone.push_back(read_alone(m.vol, r));
  int opened = 0;
  for (const Alone& a : alone) opened += a.opens;
  EXPECT_GT(opened, 16);
  for (u32 max_bytes : {kMftCacheDefaultBytes, 0u})
    compare_in_every_order(m.vol, alone, max_bytes);
  // With their sequence numbers, and with one that is not theirs.
  CacheOwner cache(mft_cache_new(m.vol));
  for (u64 r = 0; r < records; ++r) {
    if (alone[r].err) continue;
    const u16 seq = FileRecord::sequence(alone[r].bytes.data());
    EXPECT_NE(mft_cache_record(cache.get(), mref_make(r, seq)), nullptr) << r;
    const u16 other = static_cast<u16>(seq + 1 ? seq + 1 : 1);
    errno = 0;
    EXPECT_EQ(mft_cache_record(cache.get(), mref_make(r, other)), nullptr) << r;
    EXPECT_EQ(errno, EIO) << r;
  }
  errno = 0;
  EXPECT_EQ(mft_cache_record(cache.get(), records), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_EQ(mft_cache_record_count(cache.get()), records);
}

TEST(MftCache, EveryRecordAsMftRecordFetchReadsIt) {
  struct Geometry {
    const char* name;
    std::vector<std::string> args;
  };
  const Geometry geometries[] = {
      {"default", {}}, {"512-byte clusters", {"-c", "512"}}, {"4 KiB records", {"-l"}}};
  for (const Geometry& g : geometries) {
    testing::FixtureVolume fv;
    std::string why;
    auto img = testing::fixture_image(OAKFORM_PATH, 31, &fv, &why, 16 << 20,
                                      g.args);
    ASSERT_NE(img, nullptr) << why;
    check_volume(*img, g.name);
  }
  auto img = testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(img != nullptr, "needs the small Windows volume");
  check_volume(*img, testing::kWindowsSmallVolume);
}

// Damage and failures: each record gets the answer a read of it alone
// gives, the others of its piece are not held back by it.
TEST(MftCache, DamageAndFailuresAnswerRecordByRecord) {
  testing::FixtureVolume fv;
  std::string why;
  auto img = testing::fixture_image(OAKFORM_PATH, 31, &fv, &why);
  ASSERT_NE(img, nullptr) << why;
  // Record 20 torn (a stride end that is not the sequence number), record
  // 21 without its magic.
  const s64 torn = testing::record_offset(*img, 20) + 510;
  std::vector<u8> two = img->read(torn, 2);
  two[0] ^= 0x5A;
  img->write(torn, two.data(), 2);
  img->write(testing::record_offset(*img, 21), "XXXX", 4);

  Mounted m(*img);
  ASSERT_NE(m.vol, nullptr);
  const u64 records = record_count(m.vol);
  // A read that fails in the middle of the first pieces: record 30.
  m.fd->fail_at(FaultDevice::kPread, testing::record_offset(*img, 30) + 100);
  std::vector<Alone> alone;
  for (u64 r = 0; r < records; ++r) alone.push_back(read_alone(m.vol, r));
  EXPECT_EQ(alone[20].err, EIO);
  EXPECT_EQ(alone[21].err, EIO);
  EXPECT_EQ(alone[30].err, EIO);
  EXPECT_EQ(alone[29].err, 0);
  compare_in_every_order(m.vol, alone);
  // The failure gone, record 30 reads: it was never held as failed.
  CacheOwner cache(mft_cache_new(m.vol));
  ASSERT_NE(mft_cache_record(cache.get(), 29), nullptr);
  EXPECT_EQ(mft_cache_record(cache.get(), 30), nullptr);
  m.fd->clear_faults();
  EXPECT_NE(mft_cache_record(cache.get(), 30), nullptr);
}

// A write to the device (through the library or not) makes every piece go:
// the next answer is what the device holds now.
TEST(MftCache, WhatIsWrittenIsReadAgain) {
  testing::FixtureVolume fv;
  std::string why;
  auto img = testing::fixture_image(OAKFORM_PATH, 31, &fv, &why);
  ASSERT_NE(img, nullptr) << why;
  Mounted m(*img);
  ASSERT_NE(m.vol, nullptr);
  CacheOwner cache(mft_cache_new(m.vol));
  const u64 r = 17;
  u8* rec = mft_cache_record(cache.get(), r);
  ASSERT_NE(rec, nullptr);
  std::vector<u8> changed(rec, rec + m.vol->record_bytes);
  FileRecord::set_link_count(changed.data(),
                             static_cast<u16>(FileRecord::link_count(rec) + 3));
  const u64 writes = m.vol->device->writes;
  ASSERT_EQ(mft_write_one(m.vol, r, changed.data()), 0);
  EXPECT_GT(m.vol->device->writes, writes);
  rec = mft_cache_record(cache.get(), r);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(FileRecord::link_count(rec), FileRecord::link_count(changed.data()));
  // A record whose bytes the write did not touch reads as it is, too.
  ASSERT_NE(mft_cache_record(cache.get(), r + 1), nullptr);
}

// Going in order the pieces grow to the largest; going about, a piece is
// aligned on its size and each is read once while the cache holds it.
TEST(MftCache, InOrderLargePiecesAboutOneRegionEachPieceOnce) {
  testing::FixtureVolume fv;
  std::string why;
  // 128 MiB: an MFT zone that holds 4,096 more records in one run.
  auto img = testing::fixture_image(OAKFORM_PATH, 31, &fv, &why, 128 << 20);
  ASSERT_NE(img, nullptr) << why;
  {
    // $MFT grows with the files made in it.
    Volume* vol = vol_mount_path(img->path().c_str(), 0);
    ASSERT_NE(vol, nullptr);
    // Records taken, then given back: the initialised part stays.
    std::vector<Inode*> taken;
    while (record_count(vol) < 4096 && taken.size() < 8192) {
      Inode* ni = mft_take_record(vol, nullptr);
      ASSERT_NE(ni, nullptr) << taken.size();
      taken.push_back(ni);
    }
    for (Inode* ni : taken) ASSERT_EQ(mft_release_record(vol, ni), 0);
    ASSERT_EQ(vol_unmount(vol, 0), 0);
  }
  Mounted m(*img);
  ASSERT_NE(m.vol, nullptr);
  const u64 records = record_count(m.vol);
  ASSERT_GE(records, 4096u);
  CacheOwner cache(mft_cache_new(m.vol));
  m.fd->reset_counts();
  for (u64 r = 0; r < records; ++r)
    ASSERT_NE(mft_cache_record(cache.get(), r), nullptr) << r;
  // 4 MiB of records: pieces of 64 KiB, then 128, 256, 512 KiB, 1 MiB ...
  EXPECT_LE(m.fd->calls(FaultDevice::kPread), 12);

  // Backwards over 1 MiB of records: 16 aligned pieces of 64 KiB.
  CacheOwner about(mft_cache_new(m.vol));
  const u64 per_piece = (64u << 10) / m.vol->record_bytes;
  m.fd->reset_counts();
  for (u64 r = 16 * per_piece; r-- > 0;)
    ASSERT_NE(mft_cache_record(about.get(), r), nullptr) << r;
  for (u64 r = 0; r < 16 * per_piece; r += 3)
    ASSERT_NE(mft_cache_record(about.get(), r), nullptr) << r;
  EXPECT_EQ(m.fd->calls(FaultDevice::kPread), 16);
}

}  // namespace
}  // namespace oak
