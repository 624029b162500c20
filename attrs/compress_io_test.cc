// Compressed reads on a hand-made volume: a hole block, a plain block and a
// compressed block read in one call, the uninitialised tail, damaged
// blocks, refused geometry and device failures.
#include "attrs/compress_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/compress.h"
#include "attrs/mft_fixture.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::NonResident;

// A file whose unnamed $DATA (1,024-byte clusters, blocks of 16) holds
//   block 0  VCN  0..15  a hole
//   block 1  VCN 16..31  plain, clusters 100..115
//   block 2  VCN 32..47  compressed into clusters 200..201, hole 34..47
class CompressRead : public testing::MftVolumeFixture {
 protected:
  static constexpr s64 kBlock = 16 * kCluster;
  static constexpr s64 kData = 3 * kBlock - 100;

  void SetUp() override {
    MftVolumeFixture::SetUp();
    for (s64 i = 0; i < kBlock; ++i)
      dev_->memory()[100 * kCluster + i] = static_cast<u8>(i * 13 + (i >> 9));
    rec_ = make_record(30);
    init_inode(&file_, 30, rec_.data());
  }
  void TearDown() override {
    attr_release(handle_);
    MftVolumeFixture::TearDown();
  }
  // The bytes of block 2: a pattern that compresses well.
  static u8 packed_byte(s64 i) { return static_cast<u8>(i % 64 + i / 4096 * 3); }
  // Compresses the first `chunks` chunks of block 2 into clusters 200..201.
  void store_packed_block(int chunks) {
    std::vector<u8> seq;
    for (int c = 0; c < chunks; ++c) {
      std::vector<u8> in(4096);
      for (s64 i = 0; i < 4096; ++i) in[i] = packed_byte(c * 4096 + i);
      u8 out[kCompressChunkMaxBytes];
      const int n = compress_chunk(in.data(), 4096, out);
      ASSERT_GT(n, 0);
      seq.insert(seq.end(), out, out + n);
    }
    seq.push_back(0);
    seq.push_back(0);
    ASSERT_LE(seq.size(), 2 * kCluster);
    seq.resize(2 * kCluster, 0);
    put_raw(200 * kCluster, seq);
  }
  NonResident layout() const {
    NonResident nr;
    nr.runs = {{0, RUN_HOLE, 16}, {16, 100, 16}, {32, 200, 2},
               {34, RUN_HOLE, 14}, {48, RUN_END, 0}};
    nr.allocated = 3 * kBlock;
    nr.data = nr.initialized = kData;
    nr.flags = ADF_COMPRESSED;
    nr.compression_unit = 4;
    return nr;
  }
  AttrHandle* open(const NonResident& nr) {
    testing::put_nonresident(vol_, rec_.data(), nr);
    handle_ = attr_acquire(&file_, AT_DATA, EmptyName, 0);
    EXPECT_TRUE(handle_) << errno;
    return handle_;
  }
  u8 expected(s64 pos, int chunks = 4) const {
    if (pos < kBlock) return 0;
    if (pos < 2 * kBlock) return dev_->memory()[100 * kCluster + pos - kBlock];
    const s64 i = pos - 2 * kBlock;
    return i < chunks * 4096 ? packed_byte(i) : 0;
  }

  std::vector<u8> rec_;
  Inode file_{};
  AttrHandle* handle_ = nullptr;
};

TEST_F(CompressRead, HolePlainAndCompressedBlocksReadInOneCall) {
  store_packed_block(4);
  AttrHandle* h = open(layout());
  ASSERT_TRUE(h);
  const s64 from = kBlock - 100;
  const s64 n = kData - from;
  std::vector<u8> buf(static_cast<std::size_t>(n) + 50, 0xee);
  ASSERT_EQ(n, attr_read_at(h, from, n + 50, buf.data())) << errno;
  for (s64 i = 0; i < n; ++i) ASSERT_EQ(expected(from + i), buf[i]) << from + i;
  EXPECT_EQ(0xee, buf[n]);
  // Reads inside each block alone.
  struct Case {
    s64 pos, count;
  };
  const Case cases[] = {{0, 10}, {kBlock + 5, 3000}, {2 * kBlock + 4000, 200},
                        {kData - 1, 1}};
  for (const Case& c : cases) {
    std::vector<u8> b(static_cast<std::size_t>(c.count));
    ASSERT_EQ(c.count, attr_read_at(h, c.pos, c.count, b.data()));
    for (s64 i = 0; i < c.count; ++i) ASSERT_EQ(expected(c.pos + i), b[i]);
  }
  EXPECT_EQ(0, attr_read_at(h, kData, 10, buf.data()));
}

TEST_F(CompressRead, BlockWhoseChunksEndEarlyReadsZerosAfterThem) {
  store_packed_block(2);
  AttrHandle* h = open(layout());
  ASSERT_TRUE(h);
  std::vector<u8> b(kBlock - 100, 0xee);
  ASSERT_EQ(kBlock - 100, attr_read_at(h, 2 * kBlock, kBlock - 100, b.data()));
  for (s64 i = 0; i < kBlock - 100; ++i)
    ASSERT_EQ(expected(2 * kBlock + i, 2), b[i]) << i;
}

TEST_F(CompressRead, PastTheInitialisedSizeReadsNothingFromTheDevice) {
  store_packed_block(4);
  NonResident nr = layout();
  nr.initialized = kBlock + 10;
  AttrHandle* h = open(nr);
  ASSERT_TRUE(h);
  std::vector<u8> b(kBlock, 0xee);
  dev_->reset_counts();
  ASSERT_EQ(kBlock, attr_read_at(h, 2 * kBlock - 100, kBlock, b.data()));
  EXPECT_EQ(0, dev_->calls(FaultDevice::kPread));
  EXPECT_EQ(std::vector<u8>(kBlock, 0), b);
  // Across it: the bytes below it come from the device, the rest are zeros.
  std::vector<u8> c(20, 0xee);
  ASSERT_EQ(20, attr_read_at(h, kBlock, 20, c.data()));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i < 10 ? expected(kBlock + i) : 0, c[i]);
}

TEST_F(CompressRead, DamageAndDeviceFailures) {
  store_packed_block(4);
  AttrHandle* h = open(layout());
  ASSERT_TRUE(h);
  std::vector<u8> b(3 * kBlock);
  // A read failure on the compressed block: nothing read before it.
  dev_->fail_at(FaultDevice::kPread, 200 * kCluster + 10);
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(h, 2 * kBlock, 100, b.data()));
  EXPECT_EQ(EIO, errno);
  // After the plain block came in: its bytes are returned.
  EXPECT_EQ(kBlock, attr_read_at(h, kBlock, 2 * kBlock - 200, b.data()));
  dev_->clear_faults();
  // A compressed block whose first chunk reaches past the input.
  std::vector<u8> bad(kCluster, 0);
  bad[0] = 0xff;
  bad[1] = 0xbf;
  put_raw(200 * kCluster, bad);
  errno = 0;
  EXPECT_EQ(-1, attr_read_at(h, 2 * kBlock, 100, b.data()));
  EXPECT_EQ(EOVERFLOW, errno);
}

TEST_F(CompressRead, BlockGeometryOtherThanSixteenClustersIsRefused) {
  struct Case {
    u8 unit;
  };
  const Case cases[] = {{1}, {3}, {5}, {7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    NonResident nr = layout();
    nr.compression_unit = c.unit;
    rec_ = make_record(30);
    init_inode(&file_, 30, rec_.data());
    attr_release(handle_);
    AttrHandle* h = open(nr);
    ASSERT_TRUE(h);
    std::vector<u8> b(100);
    errno = 0;
    EXPECT_EQ(-1, attr_read_at(h, 0, 100, b.data()));
    EXPECT_EQ(EIO, errno);
    errno = 0;
    EXPECT_EQ(-1, attr_write_at(h, 0, 100, b.data()));
    EXPECT_EQ(EIO, errno);
    errno = 0;
    EXPECT_EQ(1, attr_flush_compressed(h));
    EXPECT_EQ(EIO, errno);
  }
}

}  // namespace
}  // namespace oak
