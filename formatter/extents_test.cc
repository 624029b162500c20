/*
 * Checks the extent list, the cluster claims and the raw writers against small hand-computed
 * layouts. The list tests change the global mkf_layout and compare its nodes, in order, with the
 * expected spans, so both sorting and node boundaries count. The writer tests run on a memory
 * device prefilled with 0xEE, where a byte still holding that value was not written. Short, empty
 * and failing writes are scheduled by call number, counted from the writes made so far. Expected
 * values therefore depend on how many device calls each writer makes and in what order.
 */
#include "formatter/extents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/runlist.h"
#include "formatter/format_fixture.h"

namespace oak::testing {
namespace {

using Spans = std::vector<std::pair<s64, s64>>;

// Copies the list node by node without joining neighbours, so a test can tell {10, 10} from {10,
// 5}, {15, 5}.
Spans extents() {
  Spans out;
  for (ClusterExtent* e = mkf_layout.extents; e; e = e->next) {
    out.emplace_back(e->first, e->count);
  }
  return out;
}

class ExtentTest : public FormatFixture {};

TEST_F(ExtentTest, AddMergesOnlyIntoThePredecessor) {
  EXPECT_EQ(mkf_extent_add(10, 5), 1);
  EXPECT_EQ(mkf_extent_add(15, 5), 1);
  EXPECT_EQ(extents(), (Spans{{10, 10}}));
  // Empties the list, so that the same two extents can be added in the opposite order. The second
  // add then finds only a successor and gets a node of its own.
  mkf_cleanup();
  EXPECT_EQ(mkf_extent_add(15, 5), 1);
  EXPECT_EQ(mkf_extent_add(10, 5), 1);
  EXPECT_EQ(extents(), (Spans{{10, 5}, {15, 5}}));
  // A count of 0 succeeds and must not leave an empty node behind.
  EXPECT_EQ(mkf_extent_add(30, 0), 1);
  EXPECT_EQ(extents(), (Spans{{10, 5}, {15, 5}}));
}

TEST_F(ExtentTest, OverlapIsReportedAndStillInserted) {
  ASSERT_EQ(mkf_extent_add(10, 5), 1);
  EXPECT_EQ(mkf_extent_add(12, 1), 0);
  EXPECT_EQ(extents(), (Spans{{10, 5}, {12, 1}}));
  mkf_cleanup();
  ASSERT_EQ(mkf_extent_add(10, 5), 1);
  EXPECT_EQ(mkf_extent_add(8, 3), 0);  // runs into its successor
  EXPECT_EQ(extents(), (Spans{{8, 3}, {10, 5}}));
}

TEST_F(ExtentTest, RemoveSplitsAndSpansNodes) {
  ASSERT_EQ(mkf_extent_add(10, 5), 1);
  // Cuts the middle out of one node: cluster 10 stays in front, 13 and 14 behind.
  EXPECT_EQ(mkf_extent_remove(11, 2), 1);
  EXPECT_EQ(extents(), (Spans{{10, 1}, {13, 2}}));
  ASSERT_EQ(mkf_extent_add(20, 10), 1);
  // Covers [10, 22): the nodes {10, 1} and {13, 2} vanish and {20, 10} loses its first two
  // clusters. Clusters in the range that were already free do not make the call fail.
  EXPECT_EQ(mkf_extent_remove(10, 12), 1);  // across three nodes
  EXPECT_EQ(extents(), (Spans{{22, 8}}));
  EXPECT_EQ(mkf_extent_remove(0, 0), 1);
  EXPECT_EQ(mkf_extent_remove(100, 5), 1);
  EXPECT_EQ(extents(), (Spans{{22, 8}}));
}

TEST_F(ExtentTest, TestAndSet) {
  ASSERT_EQ(mkf_extent_add(10, 5), 1);
  EXPECT_EQ(mkf_cluster_test_and_set(12, 1), 1);
  // Cluster 15 was free, so the answer is 0, but the call marks it and the repeat below gets 1.
  EXPECT_EQ(mkf_cluster_test_and_set(15, 1), 0);  // joins [10, 5)
  EXPECT_EQ(mkf_cluster_test_and_set(15, 1), 1);
  EXPECT_EQ(mkf_cluster_test_and_set(3, 0), 0);   // never frees or sets
  EXPECT_EQ(extents(), (Spans{{10, 6}}));
}

TEST_F(ExtentTest, Render) {
  ASSERT_EQ(mkf_extent_add(0, 10), 1);
  ASSERT_EQ(mkf_extent_add(20, 3), 1);
  // Set bits beforehand show that the render clears the buffer first.
  u8 buf[2] = {0xAA, 0xAA};
  // The window is clusters 8 to 23. Of [0, 10) only 8 and 9 fall inside, giving bits 0 and 1
  // (0x03); 20 to 22 become bits 4 to 6 of the second byte (0x70).
  mkf_extents_render(buf, 8, 16);
  EXPECT_EQ(buf[0], 0x03);
  EXPECT_EQ(buf[1], 0x70);

  mkf_cleanup();
  // Clusters 3 to 72: bits 3 to 7 give 0xF8, bytes 1 to 8 are full, and cluster 72 is bit 0 of
  // byte 9.
  ASSERT_EQ(mkf_extent_add(3, 70), 1);  // head bits, whole bytes, tail bits
  std::vector<u8> big(12, 0x55);
  mkf_extents_render(big.data(), 0, 96);
  const u8 want[12] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0x01, 0x00, 0x00};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(big[i], want[i]) << i;
}

// A volume of `clusters` clusters of 4096 bytes with the allocation start at
// `start`.
void small_volume(s64 clusters, s64 start) {
  // The volume is handed to mkf_layout, where the claim and the runlist writer look it up. The
  // size and shift have to agree: 1 << 12 is 4096.
  Volume* v = vol_new();
  ASSERT_NE(v, nullptr);
  mkf_layout.volume = v;
  v->cluster_bytes = 4096;
  v->cluster_shift = 12;
  v->cluster_count = clusters;
  mkf_layout.alloc_start = start;
}

TEST_F(ExtentTest, ClaimFromTheZoneEndUpward) {
  small_volume(100, 40);
  // Puts an obstacle two clusters above the start, so the claim takes 40 and 41, skips to 44 and
  // needs a second run.
  ASSERT_EQ(mkf_extent_add(42, 2), 1);
  RunEntry* rl = mkf_claim_scattered(5);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl[0].vcn, 0);
  EXPECT_EQ(rl[0].lcn, 40);
  EXPECT_EQ(rl[0].length, 2);
  EXPECT_EQ(rl[1].vcn, 2);
  EXPECT_EQ(rl[1].lcn, 44);
  EXPECT_EQ(rl[1].length, 3);
  EXPECT_EQ(rl[2].vcn, 5);
  EXPECT_EQ(rl[2].length, 0);
  // Cluster 44 joins the extent that ends there, but 40 and 41 stay a separate node because
  // nothing merges into a successor.
  EXPECT_EQ(extents(), (Spans{{40, 2}, {42, 5}}));
  EXPECT_EQ(mkf_claim_scattered(0), nullptr);
  std::free(rl);
}

TEST_F(ExtentTest, ClaimHalvesItsWindowWhenTheTopIsFull) {
  small_volume(100, 40);
  ASSERT_EQ(mkf_extent_add(40, 60), 1);  // everything from the zone end up
  ASSERT_EQ(mkf_extent_add(20, 18), 1);  // [20, 38) taken, 38 and 39 free
  RunEntry* rl = mkf_claim_scattered(3);
  ASSERT_NE(rl, nullptr);
  // [20, 40) first, ascending: 38, 39; then [10, 20): 10.
  EXPECT_EQ(rl[0].lcn, 38);
  EXPECT_EQ(rl[0].length, 2);
  EXPECT_EQ(rl[1].lcn, 10);
  EXPECT_EQ(rl[1].length, 1);
  EXPECT_EQ(rl[2].length, 0);
  EXPECT_EQ(mkf_layout.alloc_start, 10);  // later claims start lower
  std::free(rl);
}

TEST_F(ExtentTest, ClaimOfAFullVolumeFailsAndGivesBackWhatItTook) {
  small_volume(64, 32);
  // The claim takes 60 to 63, finds all the lower windows taken and fails with four of ten
  // clusters. Those four had merged into the big extent, so giving them back has to cut it to 60
  // again.
  ASSERT_EQ(mkf_extent_add(0, 60), 1);  // 60..63 free
  Spans before = extents();
  errno = 0;
  EXPECT_EQ(mkf_claim_scattered(10), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(extents(), before);
}

TEST_F(ExtentTest, ReleaseSkipsHoles) {
  ASSERT_EQ(mkf_extent_add(0, 100), 1);
  // The hole's 20 clusters have no place on the volume; only [10, 15) and [50, 60) may be cut out.
  RunEntry rl[] = {{0, 10, 5}, {5, RUN_HOLE, 20}, {25, 50, 10}, {35, RUN_END, 0}};
  mkf_runlist_release(rl);
  EXPECT_EQ(extents(), (Spans{{0, 10}, {15, 35}, {60, 40}}));
}

TEST_F(ExtentTest, BadListGrowsBySixteen) {
  // Forty entries make the list grow at counts 0, 16 and 32, so the values below must survive two
  // moves or extensions of the array.
  for (s64 i = 0; i < 40; ++i) ASSERT_EQ(mkf_badlist_add(i * 3), 1);
  EXPECT_EQ(mkf_layout.bad_count, 40u);
  for (s64 i = 0; i < 40; ++i) EXPECT_EQ(mkf_layout.bad_list[i], i * 3);
}

// The raw writers over a memory device of 64 clusters of 4096 bytes.
class WriterTest : public FormatFixture {
 protected:
  void SetUp() override {
    FormatFixture::SetUp();
    dev_ = std::make_unique<FaultDevice>(64 * 4096);
    ASSERT_EQ(dev_->open(O_RDWR), 0);
    // Same cluster count as the device, so a run accepted by the volume check also fits into the
    // memory behind it.
    small_volume(64, 32);
    mkf_layout.chunk_bytes = 4096;
    // One cluster per chunk: a longer bitmap or fill needs several device writes.
    mkf_layout.chunk = static_cast<u8*>(std::calloc(1, 4096));
    std::vector<u8>& mem = dev_->memory();
    // Marks the whole device, so stray writes and missing zeroes both show.
    std::fill(mem.begin(), mem.end(), 0xEE);
  }
  void TearDown() override {
    // The device goes before the base fixture's teardown, the reverse of the order in SetUp.
    dev_.reset();
    FormatFixture::TearDown();
  }
  int writes() const { return dev_->calls(FaultDevice::kWrite); }
  std::unique_ptr<FaultDevice> dev_;
};

TEST_F(WriterTest, WriteAllContinuesAfterPartialWrites) {
  std::vector<u8> data(10000, 0x5A);
  // The device takes 1000 bytes, then none, then 3000; the fourth write carries the remaining
  // 6000. A single empty write must not end the loop.
  dev_->shorten(FaultDevice::kWrite, writes() + 1, 1000);
  dev_->shorten(FaultDevice::kWrite, writes() + 2, 0);
  dev_->shorten(FaultDevice::kWrite, writes() + 3, 3000);
  EXPECT_EQ(mkf_write_all(dev_->dev(), data.data(), 10000), 10000);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(dev_->memory()[i], 0x5A) << i;
  EXPECT_EQ(dev_->memory()[10000], 0xEE);
}

TEST_F(WriterTest, WriteAllStopsAfterThreeEmptyWrites) {
  std::vector<u8> data(10000, 0x5A);
  int w = writes();
  dev_->shorten(FaultDevice::kWrite, w + 1, 100);
  for (int i = 2; i <= 4; ++i) dev_->shorten(FaultDevice::kWrite, w + i, 0);
  EXPECT_EQ(mkf_write_all(dev_->dev(), data.data(), 10000), 100);
  // One partial write and three empty ones; there is no fifth attempt.
  EXPECT_EQ(writes(), w + 4);
}

TEST_F(WriterTest, AFailedWriteIsNeverCountedAsWritten) {
  std::vector<u8> data(10000, 0x5A);
  dev_->shorten(FaultDevice::kWrite, writes() + 1, 1000);
  dev_->fail(FaultDevice::kWrite, writes() + 2, EIO);
  errno = 0;
  EXPECT_EQ(mkf_write_all(dev_->dev(), data.data(), 10000), -1);
  EXPECT_EQ(errno, EIO);

  RunEntry rl[] = {{0, 4, 3}, {3, RUN_HOLE, 0}};
  // A start value no write could produce: the call has to reset it before counting.
  s64 written = -5;
  // The run holds 12288 bytes, so the first request is for all 10000. The device takes 4096 and
  // refuses the rest.
  dev_->shorten(FaultDevice::kWrite, writes() + 1, 4096);
  dev_->fail(FaultDevice::kWrite, writes() + 2, ENOSPC);
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, data.data(), 10000, &written,
                              MKF_WRITE_VALUE),
            -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(written, 4096);  // only what the device took

  // The zeroing of the last cluster's tail is part of the write: its
  // failure fails the whole write.
  dev_->clear_faults();
  int w = writes();
  // Write w + 1 carries the 100 value bytes and succeeds. The next three are attempts at the zero
  // tail, and all come back empty.
  dev_->shorten(FaultDevice::kWrite, w + 2, 0);
  dev_->shorten(FaultDevice::kWrite, w + 3, 0);
  dev_->shorten(FaultDevice::kWrite, w + 4, 0);
  RunEntry one[] = {{0, 4, 1}, {1, RUN_HOLE, 0}};
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), one, data.data(), 100, nullptr,
                              MKF_WRITE_VALUE),
            -1);
}

// A write slot that answers nonsense: a negative count other than -1, or
// more bytes than it was given.
s64 g_bogus_answer;
s64 bogus_write(Device*, const void*, s64 count) {
  // A negative setting is returned as it is; a positive one is the excess over the request, so 1
  // means one byte too many.
  return g_bogus_answer < 0 ? g_bogus_answer : count + g_bogus_answer;
}

TEST_F(WriterTest, NonsenseFromTheDeviceIsAFailure) {
  // Only the write slot of the copied table is replaced, so seeks still reach the real device and
  // the runlist writer gets as far as its first write.
  DeviceOps ops = *dev_->dev()->ops;
  ops.write = bogus_write;
  Device fake = *dev_->dev();
  fake.ops = &ops;
  std::vector<u8> data(4096, 1);
  RunEntry rl[] = {{0, 4, 1}, {1, RUN_HOLE, 0}};
  // -1 is left out because it is the regular failure answer, for which errno is not overwritten.
  for (s64 answer : {s64{-2}, s64{-4096}, s64{1}, s64{100000}}) {
    SCOPED_TRACE(answer);
    g_bogus_answer = answer;
    errno = 0;
    EXPECT_EQ(mkf_write_all(&fake, data.data(), 4096), -1);
    EXPECT_EQ(errno, EIO);
    s64 written = 0;
    for (int mode : {MKF_WRITE_VALUE, MKF_WRITE_BITMAP, MKF_WRITE_FILL}) {
      EXPECT_EQ(mkf_runlist_write(&fake, rl, data.data(), 4096, &written, mode),
                -1);
      EXPECT_EQ(written, 0);
    }
  }
}

TEST_F(WriterTest, ValueOverRunsZeroesTheLastClusterTail) {
  std::vector<u8> data(100, 0x77);
  RunEntry rl[] = {{0, 5, 1}, {1, RUN_HOLE, 0}};
  s64 written = 0;
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, data.data(), 100, &written,
                              MKF_WRITE_VALUE),
            100);
  EXPECT_EQ(written, 100);
  const std::vector<u8>& mem = dev_->memory();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(mem[5 * 4096 + i], 0x77);
  for (int i = 100; i < 4096; ++i) ASSERT_EQ(mem[5 * 4096 + i], 0) << i;
  // The bytes just before and just after cluster 5 must keep the fill.
  EXPECT_EQ(mem[5 * 4096 - 1], 0xEE);
  EXPECT_EQ(mem[6 * 4096], 0xEE);
}

TEST_F(WriterTest, RunsBeyondTheValueAreZeroedAndNothingOutsideThem) {
  std::vector<u8> data(100, 0x77);
  // The value ends 100 bytes into the first run. The second run holds none of it, yet both its
  // clusters are zeroed.
  RunEntry rl[] = {{0, 4, 1}, {1, 9, 2}, {3, RUN_END, 0}};
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, data.data(), 100, nullptr,
                              MKF_WRITE_VALUE),
            100);
  const std::vector<u8>& mem = dev_->memory();
  for (int i = 100; i < 4096; ++i) ASSERT_EQ(mem[4 * 4096 + i], 0) << i;
  for (int i = 0; i < 2 * 4096; ++i) ASSERT_EQ(mem[9 * 4096 + i], 0) << i;
  EXPECT_EQ(mem[5 * 4096], 0xEE);
  EXPECT_EQ(mem[11 * 4096], 0xEE);
  EXPECT_EQ(mem[8 * 4096 + 4095], 0xEE);
}

TEST_F(WriterTest, ValueAcrossRunsAndHoles) {
  std::vector<u8> data(4 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
  // The hole uses up the second 4096 bytes of the value, so cluster 20 receives the data from
  // offset 8192 on.
  RunEntry rl[] = {{0, 10, 1}, {1, RUN_HOLE, 1}, {2, 20, 2}, {4, RUN_END, 0}};
  s64 written = 0;
  dev_->shorten(FaultDevice::kWrite, writes() + 2, 1000);  // partial, continues
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, data.data(), 4 * 4096 - 10,
                              &written, MKF_WRITE_VALUE),
            4 * 4096 - 10);
  // The hole counts in the return value but not here: 4096 bytes in the first run and 8182 in the
  // last.
  EXPECT_EQ(written, 3 * 4096 - 10);
  const std::vector<u8>& mem = dev_->memory();
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(mem[10 * 4096 + i], data[i]);
  for (int i = 0; i < 2 * 4096 - 10; ++i) {
    ASSERT_EQ(mem[20 * 4096 + i], data[2 * 4096 + i]) << i;
  }
  for (int i = 2 * 4096 - 10; i < 2 * 4096; ++i) ASSERT_EQ(mem[20 * 4096 + i], 0);
  EXPECT_EQ(mem[11 * 4096], 0xEE);  // the hole's place is untouched
}

TEST_F(WriterTest, BitmapAndFillModes) {
  ASSERT_EQ(mkf_extent_add(0, 3), 1);
  // A chunk of 4096 bytes covers 32768 clusters, so cluster 40000 is reached only if the second
  // chunk is rendered from its own offset. Nine clusters fill byte 5000 and one bit of the next.
  ASSERT_EQ(mkf_extent_add(40000, 9), 1);  // bits in the second chunk
  RunEntry rl[] = {{0, 8, 2}, {2, RUN_HOLE, 0}};
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, nullptr, 8192, nullptr,
                              MKF_WRITE_BITMAP),
            8192);
  const std::vector<u8>& mem = dev_->memory();
  EXPECT_EQ(mem[8 * 4096], 0x07);
  EXPECT_EQ(mem[8 * 4096 + 5000], 0xFF);  // cluster 40000 = byte 5000
  EXPECT_EQ(mem[8 * 4096 + 5001], 0x01);
  EXPECT_EQ(mem[8 * 4096 + 1], 0x00);

  RunEntry fill[] = {{0, 30, 2}, {2, RUN_HOLE, 0}};
  // Takes a full chunk, then 1904 bytes; the last 2192 bytes of the second cluster are zeroed, not
  // filled.
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), fill, nullptr, 6000, nullptr,
                              MKF_WRITE_FILL),
            6000);
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(mem[30 * 4096 + i], 0xFF);
  for (int i = 6000; i < 8192; ++i) ASSERT_EQ(mem[30 * 4096 + i], 0x00);
}

TEST_F(WriterTest, WriteLaterOnlyPlaces) {
  RunEntry rl[] = {{0, 8, 2}, {2, RUN_HOLE, 0}};
  s64 written = 9;
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, nullptr, 8192, &written,
                              MKF_WRITE_LATER),
            8192);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(dev_->calls(FaultDevice::kSeek), 0);
  // The first value past the last mode is refused.
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, nullptr, 8192, nullptr, 4), -1);
}

TEST_F(WriterTest, RunlistWriteStopsAfterThreeEmptyWrites) {
  std::vector<u8> data(8192, 1);
  RunEntry rl[] = {{0, 4, 2}, {2, RUN_HOLE, 0}};
  int w = writes();
  dev_->shorten(FaultDevice::kWrite, w + 1, 500);
  for (int i = 2; i <= 4; ++i) dev_->shorten(FaultDevice::kWrite, w + i, 0);
  s64 written = 0;
  // The 500 bytes taken before the three empty writes are returned as a short count, not as a
  // failure.
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, data.data(), 8192, &written,
                              MKF_WRITE_VALUE),
            500);
  EXPECT_EQ(written, 500);
}

TEST_F(WriterTest, RunsOutsideTheVolumeAreRefused) {
  std::vector<u8> data(4096, 1);
  // Cluster 63 is the last one, so a run of two ends at 65 and is refused whole, before its valid
  // half is written.
  RunEntry beyond[] = {{0, 63, 2}, {2, RUN_HOLE, 0}};
  errno = 0;
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), beyond, data.data(), 4096, nullptr,
                              MKF_WRITE_VALUE),
            -1);
  EXPECT_EQ(errno, EINVAL);
  // Only RUN_HOLE may be skipped; another lcn that names no cluster is an error.
  RunEntry unmapped[] = {{0, RUN_UNMAPPED, 2}, {2, RUN_END, 0}};
  EXPECT_EQ(mkf_runlist_write(dev_->dev(), unmapped, data.data(), 4096,
                              nullptr, MKF_WRITE_VALUE),
            -1);
  EXPECT_EQ(writes(), 0);
}

TEST_F(WriterTest, NoActionWritesNothingAndReportsSuccess) {
  mkf_opts.no_action = 1;
  std::vector<u8> data(8192, 1);
  RunEntry rl[] = {{0, 4, 2}, {2, RUN_HOLE, 0}};
  s64 written = 9;
  EXPECT_EQ(mkf_write_all(dev_->dev(), data.data(), 8192), 8192);
  for (int mode : {MKF_WRITE_VALUE, MKF_WRITE_BITMAP, MKF_WRITE_FILL}) {
    // The full length is reported while `written` is reset to 0, which is how a caller can tell
    // that nothing reached the device.
    EXPECT_EQ(mkf_runlist_write(dev_->dev(), rl, data.data(), 8000, &written,
                                mode),
              8000);
    EXPECT_EQ(written, 0);
  }
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(dev_->calls(FaultDevice::kPwrite), 0);
  for (u8 b : dev_->memory()) ASSERT_EQ(b, 0xEE);
}

}  // namespace
}  // namespace oak::testing
