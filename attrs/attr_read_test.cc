/*
 * Checks reads through attribute handles against a small volume whose device lives in memory, so
 * bytes can be planted, faults injected and device calls counted. A test builds an attribute
 * inside an MFT record buffer, opens a handle on it and compares the result with a value worked
 * out from the run layout. The fixture keeps the record, the inode and one handle together, and
 * the steps of a test share the device's call counters, which are reset where a later count
 * matters. Other tests cover protected blocks, copies straight from an attribute record and the
 * path from disk to data.
 */
#include "attrs/attr_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/mft_fixture.h"
#include "attrs/mft_io.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::NonResident;

// A file whose unnamed $DATA maps clusters 100..103, a hole of 2 clusters
// and clusters 200..203: 10 KiB allocated, data size 9,900, initialised to
// 8,000. Every cluster byte on the device holds a pattern of its position.
class AttrRead : public testing::MftVolumeFixture {
 protected:
  // Both sizes fall inside a cluster, so neither boundary is hidden by alignment: with 1,024-byte
  // clusters, 8,000 is byte 832 of cluster 7 and 9,900 is byte 684 of cluster 9.
  static constexpr s64 kData = 9900;
  static constexpr s64 kInit = 8000;

  void SetUp() override {
    MftVolumeFixture::SetUp();
    // i * 7 repeats every 256 bytes, so alone it would fill neighbouring clusters with the same
    // bytes. Adding i >> 10 shifts the bytes by the cluster number, which makes a read from the
    // wrong cluster show up.
    for (s64 i = 100 * kCluster; i < kClusters * kCluster; ++i)
      dev_->memory()[i] = static_cast<u8>(i * 7 + (i >> 10));
    // The inode is set up over rec_'s buffer and attributes are added to that same buffer later,
    // so rec_ must not be resized once init_inode has run.
    rec_ = make_record(30);
    init_inode(&file_, 30, rec_.data());
  }
  void TearDown() override {
    // The handle goes before the base class takes the volume down. It is still null here in tests
    // that use just the volume's own handles.
    attr_release(handle_);
    MftVolumeFixture::TearDown();
  }
  // Opens the unnamed $DATA described by nr (appended to the record).
  AttrHandle* open(const NonResident& nr) {
    // The attribute has to be in the record before the handle is acquired. A test should call this
    // once: a second call would overwrite handle_, and TearDown releases a single handle.
    testing::put_nonresident(vol_, rec_.data(), nr);
    handle_ = attr_acquire(&file_, AT_DATA, EmptyName, 0);
    // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns
    // a value. Callers assert on the returned pointer themselves.
    EXPECT_TRUE(handle_) << errno;
    return handle_;
  }
  NonResident three_runs() const {
    NonResident nr;
    // Entries are first VCN, LCN and length in clusters. The lengths 4 + 2 + 4 give the 10
    // allocated clusters, and the entry of length 0 ends the list.
    nr.runs = {{0, 100, 4}, {4, RUN_HOLE, 2}, {6, 200, 4}, {10, RUN_END, 0}};
    nr.allocated = 10 * kCluster;
    nr.data = kData;
    nr.initialized = kInit;
    nr.flags = ADF_SPARSE;
    return nr;
  }
  u8 pattern(s64 device_pos) const { return dev_->memory()[device_pos]; }
  // What the value holds at byte pos of the three-run layout.
  u8 expected(s64 pos) const {
    // The initialised size is tested first because it overrides the runs: byte 8,500 has a real
    // cluster, yet reads as zero. Byte 7,000 is VCN 6, offset 856, so it comes from cluster 200;
    // byte 5,000 is VCN 4, inside the hole.
    if (pos >= kInit) return 0;
    const s64 vcn = pos / kCluster, ofs = pos % kCluster;
    if (vcn < 4) return pattern((100 + vcn) * kCluster + ofs);
    if (vcn < 6) return 0;
    return pattern((200 + vcn - 6) * kCluster + ofs);
  }

  std::vector<u8> rec_;
  Inode file_{};
  AttrHandle* handle_ = nullptr;
};

TEST_F(AttrRead, RunsHolesAndTheUninitialisedTailRead) {
  AttrHandle* h = open(three_runs());
  ASSERT_TRUE(h);
  EXPECT_EQ(kData, h->data_size);
  // The buffer is larger than the value so that the cut at the data size is visible, and its
  // filler is not zero so that untouched bytes differ from zeros the read wrote.
  std::vector<u8> buf(12000, 0xee);
  ASSERT_EQ(kData, attr_read_at(h, 0, 12000, buf.data()));
  for (s64 i = 0; i < kData; ++i) ASSERT_EQ(expected(i), buf[i]) << i;
  EXPECT_EQ(0xee, buf[kData]);  // nothing past the value is touched
  // Two real runs, two device reads; the hole and the tail cost none.
  EXPECT_EQ(2, dev_->calls(FaultDevice::kPread));

  struct Case {
    s64 pos, count, result;
    int preads;  // device reads the case makes
  };
  // Two cases straddle a boundary: kInit - 4 takes 4 bytes from the device and 4 zeros, and 3 *
  // kCluster + 1000 takes the last 24 bytes of the first run and 76 zeros of the hole.
  const Case cases[] = {
      {kData, 10, 0, 0},             // at the data size
      {kData + 5000, 10, 0, 0},      // past it
      {kData - 10, 100, 10, 0},      // across it: cut, zeros, no device
      {kInit, 1000, 1000, 0},        // past the initialised size
      {4 * kCluster, 2 * kCluster, 2 * kCluster, 0},  // the hole alone
      {kInit - 4, 8, 8, 1},          // across the initialised size
      {3 * kCluster + 1000, 100, 100, 1},  // run, then hole
      {100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The whole-value read and the earlier cases have already counted device calls, so the counter
    // starts again for each case.
    dev_->reset_counts();
    // The extra byte keeps the buffer non-empty for the case that asks for 0 bytes.
    std::vector<u8> out(static_cast<size_t>(c.count) + 1, 0xee);
    EXPECT_EQ(c.result, attr_read_at(h, c.pos, c.count, out.data())) << c.pos;
    for (s64 i = 0; i < c.result; ++i)
      ASSERT_EQ(expected(c.pos + i), out[i]) << c.pos << "+" << i;
    EXPECT_EQ(c.preads, dev_->calls(FaultDevice::kPread)) << c.pos;
  }
}

TEST_F(AttrRead, BadArgumentsAndDamageGiveTheirErrors) {
  NonResident nr = three_runs();
  // The last run reaches past the volume's clusters.
  nr.runs[2] = {6, kClusters - 2, 4};
  AttrHandle* h = open(nr);
  ASSERT_TRUE(h);
  std::vector<u8> buf(kData);
  struct Case {
    AttrHandle* handle;
    s64 pos, count;
    void* buf;
    s64 result;
    int err;
  };
  // The two reads that meet the damage differ in what precedes it. Starting at VCN 6 there is
  // nothing to return, so the result is -1; starting at 0, the 4 real clusters and 2 hole clusters
  // give 6,144 bytes.
  const Case cases[] = {
      {nullptr, 0, 10, buf.data(), -1, EINVAL},
      {h, -1, 10, buf.data(), -1, EINVAL},
      {h, 0, -1, buf.data(), -1, EINVAL},
      {h, 0, 10, nullptr, -1, EINVAL},
      {h, 6 * kCluster, 100, buf.data(), -1, EIO},
      // Bytes before the damaged run come back; the damage ends the read.
      {h, 0, kData, buf.data(), 6 * kCluster, 0},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.result, attr_read_at(c.handle, c.pos, c.count, c.buf)) << c.pos;
    // errno is compared just for the failing cases; the partial read is judged by its count.
    if (c.err) {
      EXPECT_EQ(c.err, errno) << c.pos;
    }
  }
}

TEST_F(AttrRead, ShortDeviceReadReturnsOnlyTheBytesRead) {
  AttrHandle* h = open(three_runs());
  ASSERT_TRUE(h);
  std::vector<u8> buf(kData, 0xee);
  // The second run's read stops after 100 bytes: the hole before it is
  // counted, the tail after it and the initialised-size zeros are not.
  dev_->shorten(FaultDevice::kPread, 2, 100);
  // A third device read would fail, so the expected count of 6,144 + 100 = 6,244 also shows that
  // such a failure does not replace the bytes already delivered.
  dev_->fail(FaultDevice::kPread, 3, EIO);
  EXPECT_EQ(6 * kCluster + 100, attr_read_at(h, 0, kData, buf.data()));
  for (s64 i = 0; i < 6 * kCluster + 100; ++i)
    ASSERT_EQ(expected(i), buf[i]) << i;

  // A device that gives nothing: EIO, or its own errno.
  dev_->clear_faults();
  // Faults are tied to the number of the call, so the counter must be back at zero for "call 1" to
  // mean the next read.
  dev_->reset_counts();
  dev_->shorten(FaultDevice::kPread, 1, 0);
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(h, 0, 10, buf.data()));
  EXPECT_EQ(EIO, errno);
  dev_->clear_faults();
  dev_->reset_counts();
  dev_->fail(FaultDevice::kPread, 1, ENXIO);
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(h, 0, 10, buf.data()));
  EXPECT_EQ(ENXIO, errno);
  // An interrupted call is repeated.
  dev_->clear_faults();
  dev_->reset_counts();
  dev_->eintr(FaultDevice::kPread, 1);
  EXPECT_EQ(10, attr_read_at(h, 0, 10, buf.data()));
  // One interrupted call and one that succeeds make two, while the caller sees a plain result of
  // 10.
  EXPECT_EQ(2, dev_->calls(FaultDevice::kPread));
}

TEST_F(AttrRead, ClusterLookups) {
  AttrHandle* h = open(three_runs());
  ASSERT_TRUE(h);
  // A lookup adds the distance into the run to its first cluster: VCN 2 gives 100 + 2, and VCN 9
  // gives 200 + (9 - 6) = 203. VCN 10 is the first one after the last run.
  EXPECT_EQ(102, attr_cluster_of(h, 2));
  EXPECT_EQ(RUN_HOLE, attr_cluster_of(h, 5));
  EXPECT_EQ(203, attr_cluster_of(h, 9));
  EXPECT_EQ(RUN_END, attr_cluster_of(h, 10));
  EXPECT_EQ(RUN_BAD_ARG, attr_cluster_of(h, -1));
  // The run lookup returns the entry that covers the VCN, so asking for 7 yields the run that
  // starts at 6.
  const RunEntry* e = attr_run_at(h, 7);
  ASSERT_TRUE(e);
  EXPECT_EQ(6, e->vcn);
  EXPECT_EQ(200, e->lcn);
  errno = 0;
  EXPECT_EQ(nullptr, attr_run_at(h, 10));
  EXPECT_EQ(ENOENT, errno);
  // errno still holds ENOENT from the lookup before, which cannot be mistaken for the EINVAL
  // expected here.
  EXPECT_EQ(nullptr, attr_run_at(h, -1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, attr_load_runlist(h));
  EXPECT_TRUE(h->state & AH_FULLY_MAPPED);
}

TEST_F(AttrRead, EncryptedDataHasARawViewWithItsTrailer) {
  NonResident nr;
  nr.runs = {{0, 100, 1}, {1, RUN_END, 0}};
  nr.allocated = kCluster;
  nr.data = nr.initialized = 1000;
  nr.flags = ADF_ENCRYPTED;
  file_.file_attributes = 0x4000;
  AttrHandle* h = open(nr);
  ASSERT_TRUE(h);
  std::vector<u8> buf(1100, 0xee);
  errno = 0;
  // Without the volume's raw switch the handle opens but its data cannot be read.
  EXPECT_EQ(-1, attr_read_at(h, 0, 1100, buf.data()));
  EXPECT_EQ(EACCES, errno);

  vol_->raw_encrypted_io = 1;
  // The raw view is the 1,000 bytes rounded up to 1,024 plus a 2-byte trailer. The trailer holds
  // the padding length, 1,024 - 1,000 = 24, low byte first, hence 24 and 0.
  ASSERT_EQ(1026, attr_read_at(h, 0, 1100, buf.data()));
  for (s64 i = 0; i < 1024; ++i) ASSERT_EQ(pattern(100 * kCluster + i), buf[i]);
  EXPECT_EQ(24, buf[1024]);
  EXPECT_EQ(0, buf[1025]);
  // Ranges that end inside the trailer.
  struct Case {
    s64 pos, count, result;
    std::vector<u8> tail;  // the last bytes of the result
  };
  // Offsets 1024 and 1025 are the trailer's bytes and 1026 is the end of the view. The read at
  // 1020 takes 4 data bytes and the first trailer byte.
  const Case cases[] = {
      {1025, 1, 1, {0}},
      {1024, 1, 1, {24}},
      {1024, 2, 2, {24, 0}},
      {1020, 5, 5, {pattern(100 * kCluster + 1023), 24}},
      {1026, 1, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<u8> out(8, 0xee);
    ASSERT_EQ(c.result, attr_read_at(h, c.pos, c.count, out.data())) << c.pos;
    // The expected bytes are lined up with the end of the result: with 5 bytes read and 2
    // expected, they are compared with out[3] and out[4].
    for (size_t i = 0; i < c.tail.size(); ++i)
      EXPECT_EQ(c.tail[i], out[c.result - c.tail.size() + i]) << c.pos;
  }
  // The raw view needs the whole value initialised.
  h->initialized_size = 500;
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(h, 0, 10, buf.data()));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(AttrRead, ResidentReadIsCutToTheRecordsValue) {
  testing::put_resident(rec_.data(), AT_DATA, {}, {1, 2, 3, 4, 5}, 0);
  handle_ = attr_acquire(&file_, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(handle_);
  std::vector<u8> buf(64, 0xee);
  // Of 5 bytes, 3 remain from offset 2, and the first of them is the value 3.
  EXPECT_EQ(3, attr_read_at(handle_, 2, 64, buf.data()));
  EXPECT_EQ(3, buf[0]);
  // A handle whose sizes claim more than the record holds.
  handle_->data_size = handle_->initialized_size = 40;
  // The length in the record wins over the handle's 40: 5 bytes come back and the sixth buffer
  // byte keeps its filler.
  EXPECT_EQ(5, attr_read_at(handle_, 0, 40, buf.data()));
  EXPECT_EQ(0xee, buf[5]);
  // A resident value lies in the record already in memory, so neither read goes to the device.
  EXPECT_EQ(0, dev_->calls(FaultDevice::kPread));
}

TEST_F(AttrRead, CompressionMethodsOtherThanOneAreRefused) {
  NonResident nr = three_runs();
  nr.flags = 2;
  // The unit is an exponent: 2^4 = 16 clusters to a block, matched by 4 real clusters and a hole
  // of 12. The layout is consistent, so the method is what gets refused, and that happens at the
  // read, not at the open.
  nr.compression_unit = 4;
  nr.allocated = 16 * kCluster;
  nr.runs = {{0, 100, 4}, {4, RUN_HOLE, 12}, {16, RUN_END, 0}};
  AttrHandle* h = open(nr);
  ASSERT_TRUE(h);
  std::vector<u8> buf(100);
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(h, 0, 100, buf.data()));
  EXPECT_EQ(EOPNOTSUPP, errno);
}

TEST_F(AttrRead, TornProtectedBlockFailsTheWholeRead) {
  std::vector<u8> recs;
  for (u64 r = 2; r < 5; ++r) {
    std::vector<u8> rec = make_record(r);
    recs.insert(recs.end(), rec.begin(), rec.end());
  }
  // The records are stored through the record writer and read back through the protected reader,
  // so the first comparison covers a full round trip.
  ASSERT_EQ(0, mft_records_store(vol_, 2, 3, recs.data()));
  std::vector<u8> buf(3 * 1024);
  ASSERT_EQ(3, attr_read_protected(vol_->mft_data, 2 * 1024, 3, 1024,
                                   buf.data()));
  EXPECT_EQ(recs, buf);
  // Tear the middle block's second stride.
  dev_->memory()[kMftLcn * kCluster + 3 * 1024 + 1023] ^= 0x55;
  errno = 0;
  EXPECT_EQ(-1, attr_read_protected(vol_->mft_data, 2 * 1024, 3, 1024,
                                    buf.data()));
  EXPECT_EQ(EIO, errno);
  // The call fails as a whole, yet the third block has been worked through as well: the torn one
  // is marked and the one after it is ready for use.
  EXPECT_EQ(0, std::memcmp(buf.data() + 1024, "BAAD", 4));
  EXPECT_EQ(0, std::memcmp(buf.data() + 2048, "FILE", 4));
  struct Case {
    s64 count;
    u32 size;
  };
  // A negative count, a zero size, a size that is not a multiple of the 512-byte stride, and a
  // count whose product with the size does not fit in 64 bits. The write must refuse the same set.
  const Case bad[] = {{-1, 1024}, {1, 0}, {1, 1000}, {INT64_MAX, 1024}};
  for (const Case& c : bad) {
    errno = 0;
    EXPECT_EQ(-1, attr_read_protected(vol_->mft_data, 0, c.count, c.size,
                                      buf.data()));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, attr_write_protected(vol_->mft_data, 0, c.count, c.size,
                                       buf.data()));
    EXPECT_EQ(EINVAL, errno);
  }
}

TEST_F(AttrRead, ProtectedWriteLeavesTheCallersBlocksAsTheyWere) {
  std::vector<u8> rec = make_record(6);
  // Fills the body with known bytes, including both stride ends at 510 and 1022, so a sequence
  // number left behind there would be noticed.
  for (u32 i = 0x100; i < 1024; ++i) rec[i] = static_cast<u8>(i);
  const std::vector<u8> before = rec;
  ASSERT_EQ(1, attr_write_protected(vol_->mft_data, 6 * 1024, 1, 1024,
                                    rec.data()));
  // Only the update sequence array changed: its number is raised and it
  // holds the saved stride ends.
  EXPECT_EQ(le_u16(before.data(), 0x30) + 1, le_u16(rec.data(), 0x30));
  // The array is 6 bytes at 0x30: the number and one saved value for each of the two strides. The
  // comparisons cover everything before 0x30 and from 0x36 on, which includes the stride ends put
  // back after the write.
  EXPECT_EQ(0, std::memcmp(before.data(), rec.data(), 0x30));
  EXPECT_EQ(0, std::memcmp(before.data() + 0x36, rec.data() + 0x36,
                           1024 - 0x36));
  // On disk both stride ends hold the raised number.
  const s64 at = kMftLcn * kCluster + 6 * 1024;
  EXPECT_EQ(le_u16(before.data(), 0x30) + 1, le_u16(disk(at + 510, 2).data(), 0));
  EXPECT_EQ(le_u16(before.data(), 0x30) + 1, le_u16(disk(at + 1022, 2).data(), 0));
  // Past the initialised records the write path raises the initialised
  // size and the block lands in the allocated clusters.
  const s64 past = kMftInitRecords * 1024;
  ASSERT_EQ(1, attr_write_protected(vol_->mft_data, past, 1, 1024,
                                    rec.data()));
  EXPECT_EQ(past + 1024, vol_->mft_data->initialized_size);
  const std::vector<u8> landed = disk(kMftLcn * kCluster + past, 1024);
  EXPECT_EQ(0, std::memcmp(landed.data(), "FILE", 4));
  std::vector<u8> back(1024);
  ASSERT_EQ(1, attr_read_protected(vol_->mft_data, past, 1, 1024,
                                   back.data()));
  // Starts after the update sequence array, which ends at 0x36, and so compares the blocks'
  // contents and not their protection.
  EXPECT_EQ(0, std::memcmp(back.data() + 0x38, rec.data() + 0x38,
                           1024 - 0x38));
}

TEST_F(AttrRead, RecordValueCopyReadsOnlyUpToTheDataSize) {
  struct Case {
    const char* what;
    u32 type;
    u16 flags;
    std::vector<RunEntry> runs;
    s64 allocated, data;
    s64 result;
    int err;
  };
  // A result of 0 is ambiguous: the empty value and the failures share it, and errno tells them
  // apart. Most failures contradict a size with a run, such as one cluster (1,024 bytes) for a
  // data size of 1,500.
  const Case cases[] = {
      {"two clusters", AT_ATTRIBUTE_LIST, 0, {{0, 100, 2}, {2, RUN_END, 0}},
       2048, 1500, 1500, 0},
      {"empty", AT_ATTRIBUTE_LIST, 0, {{0, RUN_END, 0}}, 0, 0, 0, 0},
      {"plain $DATA", AT_DATA, 0, {{0, 100, 2}, {2, RUN_END, 0}}, 2048, 2048,
       2048, 0},
      {"runs end before the data size", AT_ATTRIBUTE_LIST, 0,
       {{0, 100, 1}, {1, RUN_END, 0}}, 2048, 1500, 0, EIO},
      {"hole", AT_ATTRIBUTE_LIST, 0, {{0, RUN_HOLE, 2}, {2, RUN_END, 0}}, 2048,
       1500, 0, EIO},
      {"starts past VCN 0", AT_ATTRIBUTE_LIST, 0,
       {{1, 100, 1}, {2, RUN_END, 0}}, 2048, 1500, 0, EIO},
      {"run longer than the allocation", AT_ATTRIBUTE_LIST, 0,
       {{0, 100, 1u << 30}, {1 << 30, RUN_END, 0}}, 2048, 1500, 0, EIO},
      {"run past the volume", AT_ATTRIBUTE_LIST, 0,
       {{0, kClusters - 1, 2}, {2, RUN_END, 0}}, 2048, 1500, 0, EIO},
      {"data size past the allocation", AT_ATTRIBUTE_LIST, 0,
       {{0, 100, 2}, {2, RUN_END, 0}}, 2048, 4096, 0, EIO},
      {"negative data size", AT_ATTRIBUTE_LIST, 0,
       {{0, 100, 2}, {2, RUN_END, 0}}, 2048, -5, 0, EIO},
      {"compressed $DATA", AT_DATA, ADF_COMPRESSED,
       {{0, 100, 16}, {16, RUN_END, 0}}, 16384, 2048, 0, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> rec = make_record(31);
    NonResident nr;
    nr.type = c.type;
    nr.runs = c.runs;
    nr.allocated = c.allocated;
    nr.data = nr.initialized = c.data;
    nr.flags = c.flags;
    // The unit of 4 makes blocks of 16 clusters, which is the length of the compressed case's run.
    nr.compression_unit = c.flags ? 4 : 0;
    const u32 at = testing::put_nonresident(vol_, rec.data(), nr);
    // Exactly the data size: a copy past it is a sanitizer report.
    std::vector<u8> out(c.data > 0 ? static_cast<size_t>(c.data) : 1);
    // Starts from a value that no case expects, so a success has to set errno to 0 itself.
    errno = -1;
    EXPECT_EQ(c.result, attr_record_copy_value(vol_, rec.data() + at,
                                               out.data()));
    EXPECT_EQ(c.err, errno);
    for (s64 i = 0; i < c.result; ++i)
      ASSERT_EQ(pattern(100 * kCluster + i), out[i]) << i;
  }
  // Resident values, whole or past their record.
  std::vector<u8> rec = make_record(31);
  const u32 at = testing::put_resident(rec.data(), AT_ATTRIBUTE_LIST, {},
                                       {9, 8, 7}, 0);
  std::vector<u8> out(16);
  EXPECT_EQ(3, attr_record_copy_value(vol_, rec.data() + at, out.data()));
  EXPECT_EQ(0, errno);
  EXPECT_EQ(7, out[2]);
  // Claims 64 bytes where the record holds 3, so the value would run past the attribute.
  AttrHeader::set_value_length(rec.data() + at, 0x40);
  EXPECT_EQ(0, attr_record_copy_value(vol_, rec.data() + at, out.data()));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, attr_record_copy_value(nullptr, rec.data() + at, out.data()));
  EXPECT_EQ(EINVAL, errno);
}

// Damaged records on disk, taken through the whole read path (fetch, open,
// read): each ends with EIO, and no read reaches past the volume.
TEST_F(AttrRead, DamagedRecordsGiveEioThroughTheReadPath) {
  struct Case {
    const char* what;
    std::vector<RunEntry> runs;
    size_t field;  // offset in the $DATA record to patch (0: none)
    u32 width;
    u64 value;
    bool tear;  // break the record's second stride end on disk
  };
  const std::vector<RunEntry> good = {{0, 100, 4}, {4, RUN_END, 0}};
  const Case cases[] = {
      {"torn record", good, 0, 0, 0, true},
      {"run past the volume", {{0, kClusters - 2, 4}, {4, RUN_END, 0}}, 0, 0,
       0, false},
      {"LCN at the cluster count", {{0, kClusters, 4}, {4, RUN_END, 0}}, 0, 0,
       0, false},
      {"huge LCN", {{0, s64{1} << 52, 4}, {4, RUN_END, 0}}, 0, 0, 0, false},
      {"huge run", {{0, 100, s64{1} << 50}, {s64{1} << 50, RUN_END, 0}}, 0, 0,
       0, false},
      {"pairs past the record", good, AttrHeader::kPairsOffset, 2, 0x3f0,
       false},
      {"truncated pairs", good, 0x41, 1, 0x48, false},
      {"record length past the record", good, AttrHeader::kLength, 4, 0x800,
       false},
      {"zero record length", good, AttrHeader::kLength, 4, 0, false},
      {"name past the record", good, AttrHeader::kNameUnits, 1, 0xff, false},
      {"lowest VCN not 0", good, AttrHeader::kLowestVcn, 8, 3, false},
      {"compression unit too large", good, AttrHeader::kFlags, 2,
       ADF_SPARSE | ADF_COMPRESSED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> rec = make_record(33);
    NonResident nr;
    nr.runs = c.runs;
    nr.allocated = 4 * kCluster;
    nr.data = nr.initialized = 4 * kCluster;
    const u32 at = testing::put_nonresident(vol_, rec.data(), nr);
    u8* a = rec.data() + at;
    // The width picks the store to use; a width of 0 matches none and leaves the record as it was
    // built.
    if (c.width == 1) le_put_u8(a, c.field, static_cast<u8>(c.value));
    if (c.width == 2) le_put_u16(a, c.field, static_cast<u16>(c.value));
    if (c.width == 4) le_put_u32(a, c.field, static_cast<u32>(c.value));
    if (c.width == 8) le_put_u64(a, c.field, c.value);
    // The flag case also needs a bad compression unit at 0x22. As an exponent, 200 cannot describe
    // a block.
    if (c.field == AttrHeader::kFlags) le_put_u8(a, 0x22, 200);
    ASSERT_EQ(0, mft_write_one(vol_, 33, rec.data()));
    // The tear comes after the write, on the device itself: the writer would have protected a
    // change made in rec as ordinary content.
    if (c.tear) dev_->memory()[kMftLcn * kCluster + 33 * 1024 + 1022] ^= 1;

    record_reads();
    errno = 0;
    int err = 0;
    u8* got = nullptr;
    // Damage may be caught at the fetch, the open or the read, depending on the case. err takes
    // errno at the stage that failed, before the release and the free can change it.
    if (mft_record_fetch(vol_, 33, &got, nullptr) != 0) {
      err = errno;
    } else {
      Inode inode{};
      init_inode(&inode, 33, got);
      AttrHandle* h = attr_acquire(&inode, AT_DATA, EmptyName, 0);
      if (!h) {
        err = errno;
      } else {
        std::vector<u8> buf(4 * kCluster);
        if (attr_read_at(h, 0, 4 * kCluster, buf.data()) < 0) err = errno;
        attr_release(h);
      }
      std::free(got);
    }
    EXPECT_EQ(EIO, err);
    // Without at least one recorded read, the check that reads stay inside the volume would pass
    // on an empty list.
    EXPECT_FALSE(testing::recorded_reads().empty());
    EXPECT_TRUE(reads_inside_volume());
  }
}

}  // namespace
}  // namespace oak
