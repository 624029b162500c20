#include "attrs/mft_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr_read.h"
#include "attrs/mft_fixture.h"

namespace oak {
namespace {

using testing::FaultDevice;

class MftIo : public testing::MftVolumeFixture {
 protected:
  s64 mft_pos(s64 record) const { return kMftLcn * kCluster + record * 1024; }
  s64 mirror_pos(s64 record) const {
    return kMirrorLcn * kCluster + record * 1024;
  }
  // count records, each marked in use and tagged with its number at 0x100.
  std::vector<u8> tagged(s64 first, s64 count) {
    std::vector<u8> buf;
    for (s64 r = first; r < first + count; ++r) {
      std::vector<u8> rec = make_record(static_cast<u64>(r));
      le_put_u64(rec.data(), 0x100, 0xabc000 + r);
      buf.insert(buf.end(), rec.begin(), rec.end());
    }
    return buf;
  }
};

TEST_F(MftIo, StoreWritesMirrorRecordsByteIdenticalAndLoadReadsThemBack) {
  std::vector<u8> buf = tagged(0, 6);
  const std::vector<u8> before = buf;
  ASSERT_EQ(0, mft_records_store(vol_, 0, 6, buf.data())) << errno;
  // The caller's records hold what they held, their sequence numbers raised.
  for (s64 r = 0; r < 6; ++r) {
    u8* rec = buf.data() + r * 1024;
    const u8* old = before.data() + r * 1024;
    EXPECT_EQ(le_u16(old, 0x30) + 1, le_u16(rec, 0x30));
    EXPECT_EQ(0, std::memcmp(rec + 0x38, old + 0x38, 1024 - 0x38));
  }
  for (s64 r = 0; r < 4; ++r)
    EXPECT_EQ(disk(mft_pos(r), 1024), disk(mirror_pos(r), 1024)) << r;
  // Record 4 and 5 are not mirrored; the mirror has only 4 records anyway.
  std::vector<u8> back(6 * 1024);
  ASSERT_EQ(0, mft_records_load(vol_, 0, 6, back.data()));
  EXPECT_EQ(buf, back);

  // A record past the mirror touches only $MFT.
  std::vector<u8> mirror_before = disk(mirror_pos(0), 4 * 1024);
  std::vector<u8> one = tagged(4, 1);
  ASSERT_EQ(0, mft_write_one(vol_, 4, one.data()));
  EXPECT_EQ(mirror_before, disk(mirror_pos(0), 4 * 1024));
}

TEST_F(MftIo, RangesPastTheInitialisedRecordsGiveEspipe) {
  std::vector<u8> buf = tagged(0, 2);
  struct Case {
    MftRef first;
    s64 count;
    bool store;
    int err;
  };
  const Case cases[] = {
      {kMftInitRecords, 1, false, ESPIPE},
      {kMftInitRecords - 1, 2, false, ESPIPE},
      {kMftInitRecords, 1, true, ESPIPE},
      {kMftInitRecords - 1, 2, true, ESPIPE},
      // The sum of first and count would wrap.
      {kMftRefRecordMask, 2, false, ESPIPE},
      {1, INT64_MAX, false, ESPIPE},
      {1, INT64_MAX, true, ESPIPE},
      {0, -1, false, EINVAL},
      {0, -1, true, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    const int rc = c.store ? mft_records_store(vol_, c.first, c.count, buf.data())
                           : mft_records_load(vol_, c.first, c.count, buf.data());
    EXPECT_EQ(-1, rc) << c.first << "+" << c.count;
    EXPECT_EQ(c.err, errno) << c.first << "+" << c.count;
  }
  EXPECT_EQ(0, dev_->calls(FaultDevice::kPread) + dev_->calls(FaultDevice::kPwrite));
  // The last initialised record is still reachable.
  EXPECT_EQ(0, mft_read_one(vol_, kMftInitRecords - 1, buf.data()));
}

TEST_F(MftIo, FetchChecksTheRecordAndItsSequenceNumber) {
  std::vector<u8> rec = tagged(5, 1);
  FileRecord::set_sequence(rec.data(), 7);
  ASSERT_EQ(0, mft_write_one(vol_, 5, rec.data()));

  u8* got = nullptr;
  u8* first = nullptr;
  ASSERT_EQ(0, mft_record_fetch(vol_, mref_make(5, 7), &got, &first));
  ASSERT_TRUE(got);
  EXPECT_EQ(got + 0x38, first);
  EXPECT_EQ(0xabc005u, le_u64(got, 0x100));
  std::free(got);

  got = nullptr;
  errno = 0;
  EXPECT_EQ(-1, mft_record_fetch(vol_, mref_make(5, 8), &got, nullptr));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(nullptr, got);  // nothing handed out, nothing leaked

  // A torn record: one stride end no longer holds the sequence number.
  std::vector<u8> raw = disk(mft_pos(5), 1024);
  raw[1022] ^= 0xff;
  put_raw(mft_pos(5), raw);
  std::vector<u8> buf(1024);
  u8* mine = buf.data();
  errno = 0;
  EXPECT_EQ(-1, mft_record_fetch(vol_, 5, &mine, nullptr));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, std::memcmp(buf.data(), "BAAD", 4));

  // An array that does not describe the record leaves it unprotected.
  std::vector<u8> odd = tagged(6, 1);
  ASSERT_EQ(0, mft_write_one(vol_, 6, odd.data()));
  raw = disk(mft_pos(6), 1024);
  le_put_u16(raw.data(), 0x06, 2);  // one stride for a two-stride record
  put_raw(mft_pos(6), raw);
  errno = 0;
  EXPECT_EQ(-1, mft_record_fetch(vol_, 6, &mine, nullptr));
  EXPECT_EQ(EIO, errno);
}

TEST_F(MftIo, BlankWriteLaysOutAnEmptyRecord) {
  ASSERT_EQ(0, mft_record_blank_write(vol_, 9));
  std::vector<u8> rec(1024);
  ASSERT_EQ(0, mft_read_one(vol_, 9, rec.data()));
  std::vector<u8> want(1024, 0);
  ASSERT_EQ(0, mft_record_prepare(vol_, 9, want.data()));
  // Equal but for the update sequence array the write filled in.
  EXPECT_EQ(0, std::memcmp(rec.data() + 0x38, want.data() + 0x38, 1024 - 0x38));
  EXPECT_EQ(0, std::memcmp(rec.data(), want.data(), 0x30));
  errno = 0;
  EXPECT_EQ(-1, mft_record_blank_write(vol_, -1));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(MftIo, MirrorFailureIsReportedAfterTheMftWrite) {
  std::vector<u8> buf = tagged(0, 2);
  // First pwrite: $MFT; the second, the mirror, fails.
  dev_->fail(FaultDevice::kPwrite, 2, EIO);
  errno = 0;
  EXPECT_EQ(-1, mft_records_store(vol_, 0, 2, buf.data()));
  EXPECT_EQ(EIO, errno);
  std::vector<u8> back(2 * 1024);
  ASSERT_EQ(0, mft_records_load(vol_, 0, 2, back.data()));
  EXPECT_EQ(buf, back);
}

}  // namespace
}  // namespace oak
