/*
 * Checks decoding, encoding, lookup, merging and I/O of runlists against tables of expected
 * elements and bytes, random round trips and a volume image. A typical test builds a vector of
 * elements or an attribute record in memory, hands it to a library call and compares the result,
 * terminator included. Runlist arrays live in malloc'd memory, and a merge takes over the arrays
 * passed to it only when it succeeds, so ownership in the tests changes hands at that point. The
 * I/O tests attach a device that can inject faults to a volume that only borrows it. The last
 * fixture unpacks a real image once for its whole suite and skips its tests when the image cannot
 * be had.
 */
#include "core/runlist.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/attr_header.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "testing/fault_device.h"
#include "testing/temp_file.h"
#include "core/volume.h"

namespace oak {

// GoogleTest finds this by argument-dependent lookup in the namespace of RunEntry, so it has to
// stay outside the unnamed namespace below; inside it, failures would print raw bytes instead of
// the three values.
void PrintTo(const RunEntry& e, std::ostream* os) {
  *os << "{" << e.vcn << ", " << e.lcn << ", " << e.length << "}";
}

namespace {

using Runs = std::vector<RunEntry>;
using Bytes = std::vector<u8>;

// Puts a whole runlist on one line for failure messages and traces. It walks the vector to its
// end, so the terminator and anything after a zero length show up too, as in
// {0,100,24}{24,200,16}.
std::string show(const Runs& r) {
  std::string s;
  for (const RunEntry& e : r)
    s += "{" + std::to_string(e.vcn) + "," + std::to_string(e.lcn) + "," +
         std::to_string(e.length) + "}";
  return s;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Two hex digits, a space and the closing NUL fill the four bytes exactly: 0x0a is written as
  // "0a " plus NUL.
  char buf[4];
  for (u8 x : b) {
    std::snprintf(buf, sizeof buf, "%02x ", x);
    s += buf;
  }
  return s;
}

// The elements up to and including the terminator.
Runs runs_of(const RunEntry* rl) {
  Runs r;
  // The only stop is an element of length 0, which is copied before the loop ends. The array must
  // therefore be non-null and terminated; comparing results through this function checks the
  // terminator's VCN and LCN as well.
  for (;; ++rl) {
    r.push_back(*rl);
    if (rl->length == 0) break;
  }
  return r;
}

// Runlist arrays come from the malloc family, since they are resized in place or moved by the
// library, so the default delete of unique_ptr would not match.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using RunlistPtr = std::unique_ptr<RunEntry, FreeDeleter>;

// A malloc'd runlist array holding exactly these elements (rounded up to the
// allocation step, as the library's arrays are).
RunEntry* make_rl(const Runs& r) {
  // Tests that pass a runlist to a merge need an array from the library's own allocator, because
  // the merge may resize or free it. Vector storage would not do there. The caller owns the
  // result.
  RunEntry* rl = runlist_resize(nullptr, 0, static_cast<int>(r.size()));
  if (rl == nullptr) return nullptr;
  std::memcpy(rl, r.data(), r.size() * sizeof(RunEntry));
  return rl;
}

// A non-resident attribute record carrying `pairs` at 0x40.
struct RecordFields {
  // Both VCNs are inclusive: 24 clusters from the start are lowest 0 and highest 23, and an empty
  // attribute has highest -1.
  s64 lowest = 0;
  s64 highest = 0;
  // Tests usually leave this 0 for extents with a nonzero lowest VCN and give the size in the
  // first extent's record.
  s64 allocated = 0;  // bytes
  Bytes pairs;
};

// Builds the header fields that decoding reads and puts the pairs right behind the 0x40-byte
// header. The length is rounded up to a multiple of 8, so 5 bytes of pairs give 0x45 and then
// 0x48. The padding is zero and counts as part of the record, so pairs without a closing zero may
// still find one there.
Bytes make_record(const RecordFields& fields) {
  u32 len = static_cast<u32>((0x40 + fields.pairs.size() + 7) & ~std::size_t{7});
  Bytes rec(len, 0);
  le_put_u32(rec.data(), AttrHeader::kType, 0x80);
  le_put_u32(rec.data(), AttrHeader::kLength, len);
  rec[AttrHeader::kNonResident] = 1;
  le_put_s64(rec.data(), AttrHeader::kLowestVcn, fields.lowest);
  le_put_s64(rec.data(), AttrHeader::kHighestVcn, fields.highest);
  le_put_u16(rec.data(), AttrHeader::kPairsOffset, 0x40);
  le_put_s64(rec.data(), AttrHeader::kAllocatedSize, fields.allocated);
  std::memcpy(rec.data() + 0x40, fields.pairs.data(), fields.pairs.size());
  return rec;
}

// Frees the Volume block alone. The device it points to belongs to the test or fixture that
// attached it.
struct VolumeDeleter {
  void operator()(Volume* v) const { std::free(v); }
};

// Sets just what the pairs code needs: the version, which decides how holes are written, and the
// cluster geometry, so shift 9 gives 512 bytes and shift 12 gives 4096. Device and cluster count
// are left to the I/O tests, which must set both before any transfer.
std::unique_ptr<Volume, VolumeDeleter> make_volume(int major, int shift) {
  std::unique_ptr<Volume, VolumeDeleter> v(vol_new());
  v->version_major = static_cast<u8>(major);
  v->cluster_shift = static_cast<u8>(shift);
  v->cluster_bytes = 1u << shift;
  return v;
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  const char* name;
  s64 lowest;
  s64 highest;
  // Multiplied by 4096 in the loop because the table decodes with shift 12; 24 clusters become
  // 98304 bytes.
  s64 alloc_clusters;
  Bytes pairs;
  int err;  // 0: success with `want`
  Runs want;
};

// The low half of a header byte is the size of the length field, the high half the size of the
// signed LCN delta, both little-endian. So 21 18 34 56 is 0x18 = 24 clusters at 0x5634, and a
// following 11 10 F0 is 16 clusters at 0x5634 - 16 = 0x5624. A high half of 0 is a hole and leaves
// the base for the next delta alone, while a delta that lands on -1 also gives a hole but moves
// the base to -1.
TEST(RunlistDecode, Table) {
  const s64 E = RUN_END, U = RUN_UNMAPPED, H = RUN_HOLE;
  // The damaged rows each break one limit. Length F8 is -8 and LCN FE is -2. Highest VCN 100 needs
  // 101 clusters where the pairs give 0x33 = 51. Two deltas of 2^62 add up to 2^63, one more than
  // a signed 64-bit LCN can hold. In the last row the run ends at VCN 2^62 + 1, which fits, but
  // its byte position after a shift by 12 does not.
  const DecodeCase cases[] = {
      {"one run", 0, 23, 24, {0x21, 0x18, 0x34, 0x56, 0x00}, 0,
       {{0, 0x5634, 24}, {24, E, 0}}},
      {"negative one-byte delta", 0, 39, 40,
       {0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x00}, 0,
       {{0, 0x5634, 24}, {24, 0x5624, 16}, {40, E, 0}}},
      {"F=0 hole keeps the delta base", 0, 39, 40,
       {0x21, 0x18, 0x34, 0x56, 0x01, 0x08, 0x11, 0x08, 0x10, 0x00}, 0,
       {{0, 0x5634, 24}, {24, H, 8}, {32, 0x5644, 8}, {40, E, 0}}},
      {"delta landing on -1 is a hole, next delta from -1", 0, 39, 40,
       {0x21, 0x18, 0x34, 0x56, 0x21, 0x08, 0xCB, 0xA9, 0x21, 0x08, 0x01,
        0x56, 0x00},
       0, {{0, 0x5634, 24}, {24, H, 8}, {32, 0x5600, 8}, {40, E, 0}}},
      {"128 in two bytes", 0, 127, 128, {0x22, 0x80, 0x00, 0x80, 0x00, 0x00},
       0, {{0, 128, 128}, {128, E, 0}}},
      {"eight-byte fields", 0, 0, 2,
       {0x81, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00}, 0,
       {{0, 0x0fffffffffffffff, 2}, {2, E, 0}}},
      {"allocation beyond the pairs gets an unmapped filler", 0, 23, 30,
       {0x21, 0x18, 0x34, 0x56, 0x00}, 0,
       {{0, 0x5634, 24}, {24, U, 6}, {30, E, 0}}},
      {"later extent", 24, 39, 0, {0x11, 0x10, 0x20, 0x00}, 0,
       {{0, U, 24}, {24, 0x20, 16}, {40, U, 0}}},
      {"empty attribute", 0, -1, 0, {0x00}, 0, {{0, E, 0}}},
      {"highest 0 is accepted", 0, 0, 24, {0x21, 0x18, 0x34, 0x56, 0x00}, 0,
       {{0, 0x5634, 24}, {24, E, 0}}},
      // Damage.
      {"highest VCN beyond the pairs", 0, 100, 200,
       {0x11, 0x33, 0x10, 0x00}, EIO, {}},
      {"zero-size length field", 0, 0, 24, {0x10, 0x05, 0x00}, EIO, {}},
      {"length field over 8 bytes", 0, 0, 24,
       {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x00}, EIO, {}},
      {"LCN field over 8 bytes", 0, 0, 24,
       {0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, EIO, {}},
      {"zero length in the middle hides nothing", 0, 0, 40,
       {0x11, 0x08, 0x10, 0x11, 0x00, 0x20, 0x11, 0x08, 0x10, 0x00}, EIO, {}},
      {"negative length", 0, 0, 24, {0x11, 0xF8, 0x10, 0x00}, EIO, {}},
      {"LCN below -1", 0, 0, 24, {0x11, 0x08, 0xFE, 0x00}, EIO, {}},
      {"more runs than allocated", 0, 23, 10, {0x21, 0x18, 0x34, 0x56, 0x00},
       EIO, {}},
      {"vcn + length overflows", 0x7ffffffffffffff0, 0, 0,
       {0x01, 0x7f, 0x00}, EIO, {}},
      {"lcn + delta overflows", 0, 0, 0,
       {0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x81, 1, 0, 0, 0, 0, 0, 0, 0,
        0x40, 0x00},
       EIO, {}},
      {"run end past the LCN range", 0, 0, 0,
       {0x81, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00}, EIO,
       {}},
      {"byte position of the end overflows", 1, 0, 0,
       {0x18, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00}, EIO, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rec = make_record({c.lowest, c.highest, c.alloc_clusters * 4096,
                             c.pairs});
    // Cleared before the call so that a value left by an earlier row cannot pass for this row's
    // error.
    errno = 0;
    RunlistPtr rl(runlist_from_pairs(3, 12, rec.data(), nullptr));
    if (c.err != 0) {
      // The streamed text is evaluated only when the check fails, and then rl is not null. Calling
      // runs_of outside the message would dereference null on the expected path.
      EXPECT_EQ(rl, nullptr) << show(runs_of(rl.get()));
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_NE(rl, nullptr) << "errno " << errno;
    EXPECT_EQ(runs_of(rl.get()), c.want) << show(runs_of(rl.get()));
  }
}

TEST(RunlistDecode, RecordBounds) {
  // The pairs occupy 0x40 to 0x44 and the record is padded to 0x48. The cases below patch a copy
  // of this record one field at a time, so each refusal comes from that field alone.
  Bytes good = make_record({0, 23, 24 * 4096, {0x21, 0x18, 0x34, 0x56, 0x00}});
  // The record ends inside the pairs: each field must lie wholly inside.
  for (u32 len = 0x41; len < 0x45; ++len) {
    SCOPED_TRACE(len);
    Bytes rec = good;
    // Only the claimed length shrinks; the bytes behind it stay valid in the buffer. A decoder
    // that read past the length would find good pairs and succeed. At 0x41 only the header byte is
    // inside, at 0x43 half of the LCN is missing.
    le_put_u32(rec.data(), AttrHeader::kLength, len);
    errno = 0;
    EXPECT_EQ(runlist_from_pairs(3, 12, rec.data(), nullptr), nullptr);
    EXPECT_EQ(errno, EIO);
  }
  // No closing zero byte inside the record.
  {
    Bytes rec = good;
    // With length 0x44 the one run, at 0x40 to 0x43, is complete and only the zero byte at 0x44
    // falls outside. A whole run is not enough: the list of pairs has to be closed within the
    // record.
    le_put_u32(rec.data(), AttrHeader::kLength, 0x44);
    errno = 0;
    EXPECT_EQ(runlist_from_pairs(3, 12, rec.data(), nullptr), nullptr);
    EXPECT_EQ(errno, EIO);
  }
  // The width selects which little-endian writer patches the field at off. Errors fall in two
  // groups: EINVAL for a record that is the wrong thing to pass (resident, or a negative lowest
  // VCN), EIO for one whose contents do not add up. Offset 0x48 is exactly the padded length, the
  // first offset with no byte left to read.
  struct Case {
    const char* name;
    std::size_t off;
    int width;
    s64 value;
    int err;
  } cases[] = {
      {"pairs offset at the end", AttrHeader::kPairsOffset, 2, 0x48, EIO},
      {"pairs offset past the end", AttrHeader::kPairsOffset, 2, 0xfff0, EIO},
      {"record shorter than its header", AttrHeader::kLength, 4, 0x38, EIO},
      {"resident record", AttrHeader::kNonResident, 1, 0, EINVAL},
      {"negative lowest VCN", AttrHeader::kLowestVcn, 8, -1, EINVAL},
      {"negative allocated size", AttrHeader::kAllocatedSize, 8, -4096, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rec = good;
    if (c.width == 1) rec[c.off] = static_cast<u8>(c.value);
    if (c.width == 2) le_put_u16(rec.data(), c.off, static_cast<u16>(c.value));
    if (c.width == 4) le_put_u32(rec.data(), c.off, static_cast<u32>(c.value));
    if (c.width == 8) le_put_s64(rec.data(), c.off, c.value);
    errno = 0;
    EXPECT_EQ(runlist_from_pairs(3, 12, rec.data(), nullptr), nullptr);
    EXPECT_EQ(errno, c.err);
  }
  errno = 0;
  EXPECT_EQ(runlist_from_pairs(3, 12, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(RunlistDecode, AllocationIsWholeStepsOfRealBytes) {
  // 300 one-cluster runs: more than one step of elements.
  Bytes pairs;
  for (int i = 0; i < 300; ++i) {
    // Each triple is one cluster with a delta of 2, so run i lies at LCN 2 * (i + 1) and run 299
    // at 600. The gap of one cluster keeps neighbours from being adjacent on disk, so there is
    // nothing to join and 300 runs remain 300 elements.
    pairs.push_back(0x11);
    pairs.push_back(1);
    pairs.push_back(2);  // every other cluster
  }
  pairs.push_back(0);
  Bytes rec = make_record({0, 299, 300 * 4096, pairs});
  RunlistPtr rl(runlist_from_pairs(3, 12, rec.data(), nullptr));
  ASSERT_NE(rl, nullptr);
  Runs r = runs_of(rl.get());
  ASSERT_EQ(r.size(), 301u);
  EXPECT_EQ(r[299], (RunEntry{299, 600, 1}));
  // One step holds 170 elements, so 301 need two. The usable size of the block shows that the
  // array really has the room that later in-place growth within a step counts on.
  std::size_t usable = malloc_usable_size(rl.get());
  EXPECT_GE(usable, 301 * sizeof(RunEntry));
  EXPECT_GE(usable, 2 * kRunlistStep);
}

TEST(RunlistDecode, FailureLeavesExistingRunlistAlone) {
  const s64 U = RUN_UNMAPPED, E = RUN_END;
  Runs first = {{0, 100, 24}, {24, U, 16}, {40, E, 0}};
  // Kept as a raw pointer on purpose: the failing call below must leave the array with the test,
  // while the succeeding one takes it over. An owner set up here would free it a second time after
  // the merge.
  RunEntry* existing = make_rl(first);
  ASSERT_NE(existing, nullptr);
  // Damaged second extent.
  Bytes bad =
      make_record({24, 39, 0, {0x11, 0x10, 0xF0, 0x11, 0x00, 0x01, 0x00}});
  // The record's first delta is F0, which is -16 from a base of 0 and so no valid LCN; its second
  // run has length 0. Decoding has to refuse it before the existing array is touched.
  errno = 0;
  EXPECT_EQ(runlist_from_pairs(3, 12, bad.data(), existing), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(runs_of(existing), first);
  // A good one merges into it.
  Bytes good = make_record({24, 39, 0, {0x11, 0x10, 0x20, 0x00}});
  // From here on only merged may be used or freed, since the merge may have moved or released the
  // old array.
  RunEntry* merged = runlist_from_pairs(3, 12, good.data(), existing);
  ASSERT_NE(merged, nullptr);
  RunlistPtr owner(merged);
  // The runs now reach the allocated size: the runlist ends there.
  EXPECT_EQ(runs_of(merged), (Runs{{0, 100, 24}, {24, 0x20, 16}, {40, E, 0}}));
}

// Once the first extent has fixed the end of the attribute, no extent may describe clusters behind
// it: with an end at 40, a run from 24 of 0x14 = 20 clusters reaches 44. The last row is the same
// rule in the other order, where a first extent that allocates 30 clusters arrives after runs up
// to 40 were loaded. Each refusal is EIO and leaves the loaded runlist as it was.
TEST(RunlistDecode, RunsBeyondTheAllocatedSizeAreRefused) {
  const s64 U = RUN_UNMAPPED, E = RUN_END;
  struct Case {
    const char* what;
    Runs existing;
    RecordFields extent;
  };
  const Case cases[] = {
      {"later extent starting at the end",
       {{0, 100, 24}, {24, U, 16}, {40, E, 0}},
       {40, 41, 0, {0x11, 0x02, 0x20, 0x00}}},
      {"later extent crossing the end",
       {{0, 100, 24}, {24, U, 16}, {40, E, 0}},
       {24, 43, 0, {0x11, 0x14, 0x20, 0x00}}},
      {"later extent past the end of a fully loaded runlist",
       {{0, 100, 24}, {24, 200, 16}, {40, E, 0}},
       {50, 59, 0, {0x11, 0x0A, 0x20, 0x00}}},
      {"first extent ending before runs already loaded",
       {{0, U, 24}, {24, 200, 16}, {40, U, 0}},
       {0, 23, 30 * 4096, {0x11, 0x18, 0x64, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunEntry* existing = make_rl(c.existing);
    ASSERT_NE(existing, nullptr);
    // Taking ownership before the call is right here because each row must fail, and a failed
    // merge leaves the array with its caller.
    RunlistPtr owner(existing);
    Bytes rec = make_record(c.extent);
    errno = 0;
    EXPECT_EQ(runlist_from_pairs(3, 12, rec.data(), existing), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(runs_of(existing), c.existing);
  }
}

// Uses 512-byte clusters so that the result depends on the volume's shift. The 12289 allocated
// bytes need a 25th cluster that the pairs do not describe, which shows up as one unmapped cluster
// before the end.
TEST(RunlistDecode, FromVolumeUsesItsGeometry) {
  auto vol = make_volume(3, 9);
  // 24 clusters of 512 bytes, allocation 24 * 512 + 1 rounds up to 25.
  Bytes rec =
      make_record({0, 23, 24 * 512 + 1, {0x21, 0x18, 0x34, 0x56, 0x00}});
  RunlistPtr rl(runlist_from_pairs_new(vol.get(), rec.data(), nullptr));
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(runs_of(rl.get()),
            (Runs{{0, 0x5634, 24}, {24, RUN_UNMAPPED, 1}, {25, RUN_END, 0}}));
  errno = 0;
  EXPECT_EQ(runlist_from_pairs_new(nullptr, rec.data(), nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------
// Width and values

TEST(RunlistPairs, WidthAndPutValue) {
  // The width is the fewest bytes whose top bit still gives the right sign. 127 fits in 7F, but
  // 128 needs 80 00, because 80 alone reads back as -128; in the same way -129 needs 7F FF.
  struct Case {
    s64 value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x00}},
      {-1, {0xff}},
      {-128, {0x80}},
      {-129, {0x7f, 0xff}},
      {255, {0xff, 0x00}},
      {0x7fff, {0xff, 0x7f}},
      {0x8000, {0x00, 0x80, 0x00}},
      {-32768, {0x00, 0x80}},
      {-32769, {0xff, 0x7f, 0xff}},
      {0x5634, {0x34, 0x56}},
      {-0x5635, {0xcb, 0xa9}},
      {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(runlist_pairs_width(c.value), static_cast<int>(c.bytes.size()));
    // Eight bytes is the widest value. The ninth is there because the second argument of the
    // writer is the last byte it may use, not one past it.
    u8 buf[9] = {};
    int n = runlist_pairs_put_value(buf, buf + 8, c.value);
    ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    // One byte too few.
    errno = 0;
    // With an inclusive last byte, buf + n - 2 leaves room for n - 1 bytes, exactly one short of
    // the value.
    EXPECT_EQ(runlist_pairs_put_value(buf, buf + n - 2, c.value), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
}

// ---------------------------------------------------------------------------
// Encoding

struct EncodeCase {
  const char* name;
  Runs runs;
  // Encoding may start inside a run, whose front part is then left out and whose LCN moves along.
  // From VCN 5 of {0, 100, 10} the first run is 5 clusters at 105 (69), and the delta to the next
  // run at 200 is 95 (5F), not 100.
  s64 first_vcn;
  Bytes v3;  // expected on a version 3 volume
  Bytes v1;  // expected on a version 1 volume (empty: same as v3)
};

// The versions differ only in holes. Version 3 writes a hole without an LCN field, so the next
// delta is taken from the last real run: 0x5600 - 0x5634 = -0x34, or CC. Version 1 writes the hole
// as a delta to -1 and goes on from there: -1 - 0x5634 gives CB A9, then 0x5600 + 1 gives 01 56.
TEST(RunlistEncode, TableOnVersions3And1) {
  const s64 E = RUN_END, H = RUN_HOLE, U = RUN_UNMAPPED;
  // The rows also pin down sign handling. LCN 200 is written as C8 00 since C8 alone is negative,
  // and the steps 1000 to 872 to 743 are -128 in one byte and -129 in two. A zero-length element
  // closes the pairs whether its LCN is the end marker or unmapped.
  const EncodeCase cases[] = {
      {"one run", {{0, 0x5634, 24}, {24, E, 0}}, 0,
       {0x21, 0x18, 0x34, 0x56, 0x00}, {}},
      {"negative delta", {{0, 0x5634, 24}, {24, 0x5624, 16}, {40, E, 0}}, 0,
       {0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x00}, {}},
      {"hole between runs",
       {{0, 0x5634, 24}, {24, H, 8}, {32, 0x5600, 4}, {36, E, 0}}, 0,
       {0x21, 0x18, 0x34, 0x56, 0x01, 0x08, 0x11, 0x04, 0xCC, 0x00},
       {0x21, 0x18, 0x34, 0x56, 0x21, 0x08, 0xCB, 0xA9, 0x21, 0x04, 0x01,
        0x56, 0x00}},
      {"leading hole", {{0, H, 16}, {16, 0x30, 16}, {32, E, 0}}, 0,
       {0x01, 0x10, 0x11, 0x10, 0x30, 0x00},
       {0x11, 0x10, 0xFF, 0x11, 0x10, 0x31, 0x00}},
      {"128 as two bytes", {{0, 128, 128}, {128, E, 0}}, 0,
       {0x22, 0x80, 0x00, 0x80, 0x00, 0x00}, {}},
      {"-128 and -129 deltas",
       {{0, 1000, 1}, {1, 872, 1}, {2, 743, 1}, {3, U, 0}}, 0,
       {0x21, 0x01, 0xE8, 0x03, 0x11, 0x01, 0x80, 0x21, 0x01, 0x7F, 0xFF,
        0x00},
       {}},
      {"from the middle of a run",
       {{0, 100, 10}, {10, 200, 10}, {20, E, 0}}, 5,
       {0x11, 0x05, 0x69, 0x11, 0x0A, 0x5F, 0x00}, {}},
      {"from the middle of a hole", {{0, H, 10}, {10, 50, 10}, {20, E, 0}}, 4,
       {0x01, 0x06, 0x11, 0x0A, 0x32, 0x00},
       {0x11, 0x06, 0xFF, 0x11, 0x0A, 0x33, 0x00}},
      {"from the second element", {{0, 100, 10}, {10, 200, 10}, {20, E, 0}},
       10, {0x21, 0x0A, 0xC8, 0x00, 0x00}, {}},
      {"at the terminator", {{0, 100, 10}, {10, E, 0}}, 10, {0x00}, {}},
      {"unmapped tail is not encoded", {{0, 100, 10}, {10, U, 0}}, 0,
       {0x11, 0x0A, 0x64, 0x00}, {}},
  };
  for (const EncodeCase& c : cases) {
    for (int version : {3, 1}) {
      SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version));
      const Bytes& want = (version == 1 && !c.v1.empty()) ? c.v1 : c.v3;
      auto vol = make_volume(version, 12);
      // The limit is set out of reach so that the count runs to the end of the list and can be
      // compared with the exact size.
      int size = runlist_pairs_size(vol.get(), c.runs.data(), c.first_vcn,
                                    INT_MAX);
      EXPECT_EQ(size, static_cast<int>(want.size()));
      // Four spare bytes let the encoder finish with room to spare; the exact-size call further
      // down then shows that it needs none of them.
      Bytes buf(want.size() + 4, 0xEE);
      const RunEntry* stop = nullptr;
      ASSERT_EQ(runlist_pairs_encode(vol.get(), buf.data(),
                                     static_cast<int>(buf.size()),
                                     c.runs.data(), c.first_vcn, &stop),
                0)
          << "errno " << errno;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + want.size()), want)
          << hex(buf);
      ASSERT_NE(stop, nullptr);
      // A stop at the terminator means that nothing was left over. When the buffer is too small it
      // is the first element not written instead.
      EXPECT_EQ(stop->length, 0);
      // Exactly the size is enough; one byte less is not.
      Bytes exact(want.size(), 0xEE);
      // The measured size already includes the closing zero byte. This call also passes a null
      // stop, which callers may do when they do not need the position.
      EXPECT_EQ(runlist_pairs_encode(vol.get(), exact.data(),
                                     static_cast<int>(exact.size()),
                                     c.runs.data(), c.first_vcn, nullptr),
                0);
      EXPECT_EQ(exact, want);
    }
  }
}

// The first run takes 4 bytes and the closing zero 1, which fills the buffer of 5. The second
// would need 4 more for its delta of -0x4400. The output must still be a valid, closed list, and
// stop names the element from which a caller can go on in another record.
TEST(RunlistEncode, FullBufferStopsCleanly) {
  auto vol = make_volume(3, 12);
  Runs runs = {{0, 0x5634, 24}, {24, 0x1234, 16}, {40, RUN_END, 0}};
  Bytes buf(5, 0xEE);
  const RunEntry* stop = nullptr;
  errno = 0;
  EXPECT_EQ(runlist_pairs_encode(vol.get(), buf.data(), 5, runs.data(), 0,
                                 &stop),
            -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(buf, (Bytes{0x21, 0x18, 0x34, 0x56, 0x00}));
  EXPECT_EQ(stop, &runs[1]);
  // Nothing fits: just the terminator, the first element named.
  Bytes one(1, 0xEE);
  errno = 0;
  EXPECT_EQ(runlist_pairs_encode(vol.get(), one.data(), 1, runs.data(), 0,
                                 &stop),
            -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(stop, &runs[0]);
  errno = 0;
  // With no room even for the closing zero, the call fails without a byte to write to.
  EXPECT_EQ(runlist_pairs_encode(vol.get(), one.data(), 0, runs.data(), 0,
                                 &stop),
            -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(RunlistEncode, SizeStopsPastTheLimit) {
  auto vol = make_volume(3, 12);
  Runs runs;
  // LCNs rise by 100, which fits in one signed byte, so the first run costs 4 bytes and each later
  // one 3.
  for (int i = 0; i < 10; ++i) runs.push_back({i * 4, 0x5000 + i * 100, 4});
  runs.push_back({40, RUN_END, 0});
  int full = runlist_pairs_size(vol.get(), runs.data(), 0, INT_MAX);
  EXPECT_EQ(full, 1 + 4 + 9 * 3);  // 0x21 04 lo hi, then 0x11 04 64 ...
  // The count stops at the first element whose start finds it past the
  // limit; the result is then above the limit.
  int small = runlist_pairs_size(vol.get(), runs.data(), 0, 6);
  EXPECT_GT(small, 6);
  EXPECT_LT(small, full);
  // Closing byte plus first run make 5, which is not past 6, so the second run is still counted
  // and gives 8. Callers may therefore only conclude that the size is above the limit, not read it
  // as the true size.
  EXPECT_EQ(small, 1 + 4 + 3);
  // A null runlist at VCN 0 counts as empty and needs just the closing zero.
  EXPECT_EQ(runlist_pairs_size(vol.get(), nullptr, 0, 10), 1);
}

TEST(RunlistEncode, Refusals) {
  auto vol = make_volume(3, 12);
  const s64 E = RUN_END, U = RUN_UNMAPPED;
  // EINVAL stands for a request that cannot be met, such as a first VCN outside the list or an
  // unmapped run in the range, and EIO for elements that make no sense. An err of 0 marks the row
  // whose outcome depends on the version: from a hole at -1 to INT64_MAX the delta is 2^63, which
  // does not fit.
  struct Case {
    const char* name;
    Runs runs;
    s64 first_vcn;
    int err;
  } cases[] = {
      {"negative first VCN", {{0, 5, 4}, {4, E, 0}}, -1, EINVAL},
      {"first VCN past the end", {{0, 5, 4}, {4, E, 0}}, 5, EINVAL},
      {"first VCN before the start", {{8, 5, 4}, {12, E, 0}}, 4, EINVAL},
      {"unmapped run in range", {{0, 5, 4}, {4, U, 4}, {8, E, 0}}, 0, EINVAL},
      {"LCN below -2", {{0, 5, 4}, {4, -7, 4}, {8, E, 0}}, 0, EIO},
      {"negative length", {{0, 5, -4}, {-4, E, 0}}, 0, EIO},
      {"delta overflows", {{0, RUN_HOLE, 1}, {1, INT64_MAX, 1}, {2, E, 0}},
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int version : {3, 1}) {
      vol->version_major = static_cast<u8>(version);
      Bytes buf(64, 0);
      errno = 0;
      int r = runlist_pairs_encode(vol.get(), buf.data(), 64, c.runs.data(),
                                   c.first_vcn, nullptr);
      int s = runlist_pairs_size(vol.get(), c.runs.data(), c.first_vcn, 64);
      if (c.err == 0) {
        // Only version 1 writes the hole's LCN, from which the delta to a
        // huge LCN overflows.
        if (version == 1) {
          EXPECT_EQ(r, -1);
          EXPECT_EQ(s, -1);
          EXPECT_EQ(errno, EIO);
        } else {
          EXPECT_EQ(r, 0);
        }
        continue;
      }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(s, -1);
      EXPECT_EQ(errno, c.err);
    }
  }
  Bytes buf(4, 0xEE);
  // Starts non-null so that the null found after the call proves that the encoder set it.
  const RunEntry* stop = &cases[0].runs[0];
  EXPECT_EQ(runlist_pairs_encode(vol.get(), buf.data(), 4, nullptr, 0, &stop),
            0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(stop, nullptr);
  errno = 0;
  // A null runlist has no position other than VCN 0, so asking for VCN 1 is refused.
  EXPECT_EQ(runlist_pairs_encode(vol.get(), buf.data(), 4, nullptr, 1, &stop),
            -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(runlist_pairs_size(vol.get(), nullptr, 1, 10), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Random runlists encode and decode back unchanged, from VCN 0 and from a
// VCN inside, on both volume versions.
TEST(RunlistEncode, RoundTripProperty) {
  // A fixed seed, so that a failing iteration can be run again; the trace below prints the runlist
  // itself as well.
  std::mt19937_64 rng(0x0a4b5c6d7e8f9012ull);
  auto pick = [&](s64 lo, s64 hi) {
    return std::uniform_int_distribution<s64>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 2000; ++iter) {
    int n = static_cast<int>(pick(1, 40));
    Runs runs;
    s64 vcn = 0;
    for (int i = 0; i < n; ++i) {
      s64 len;
      // The ranges aim at different field widths: up to 127 in one byte, 128 to 70000 in two or
      // three, up to 2^40 in as many as six, and powers of two to hit the sign-bit boundaries.
      // Forty runs of 2^40 clusters stay below 2^46, so even at shift 16 the byte size fits in 64
      // bits.
      switch (pick(0, 3)) {
        case 0: len = pick(1, 127); break;
        case 1: len = pick(128, 70000); break;
        case 2: len = pick(1, s64{1} << 40); break;
        default: len = 1 << pick(0, 20); break;
      }
      // One run in five is a hole, so two holes can follow each other. The comparison below is
      // element by element, which means that decoding has to keep such neighbours apart rather
      // than join them.
      s64 lcn = pick(0, 4) == 0 ? RUN_HOLE : pick(0, s64{1} << pick(1, 47));
      runs.push_back({vcn, lcn, len});
      vcn += len;
    }
    runs.push_back({vcn, RUN_END, 0});
    int shift = static_cast<int>(pick(9, 16));
    for (int version : {3, 1}) {
      SCOPED_TRACE("iter " + std::to_string(iter) + " v" +
                   std::to_string(version) + " " + show(runs));
      auto vol = make_volume(version, shift);
      // From VCN 0 (first extent) and from a VCN inside (later extent).
      s64 from = iter % 3 == 0 ? 0 : pick(0, vcn - 1);
      // The size is measured first and the buffer made exactly that large, so each iteration also
      // checks that measuring and encoding agree.
      int size = runlist_pairs_size(vol.get(), runs.data(), from, INT_MAX);
      ASSERT_GT(size, 0);
      Bytes pairs(static_cast<std::size_t>(size), 0xEE);
      ASSERT_EQ(runlist_pairs_encode(vol.get(), pairs.data(), size,
                                     runs.data(), from, nullptr),
                0);
      RecordFields fields{from, vcn - 1, vcn << shift, pairs};
      Bytes rec = make_record(fields);
      RunlistPtr back(runlist_from_pairs(version, shift, rec.data(), nullptr));
      ASSERT_NE(back, nullptr) << "errno " << errno << " " << hex(pairs);
      // Builds the expected list from the original: an unmapped element for what lies before the
      // first VCN, then the runs from there on.
      Runs want;
      if (from != 0) want.push_back({0, RUN_UNMAPPED, from});
      for (const RunEntry& e : runs) {
        // A run that ends at or before the first VCN is not in the record. The terminator has
        // length 0 and is let through, so the list stays closed.
        if (e.length != 0 && e.vcn + e.length <= from) continue;
        RunEntry w = e;
        if (w.length != 0 && w.vcn < from) {
          // The run that contains the first VCN loses its front. With {0, 100, 10} and a first VCN
          // of 5 it becomes {5, 105, 5}; a hole keeps its LCN because that is a marker and not a
          // position.
          s64 cut = from - w.vcn;
          w.vcn = from;
          w.length -= cut;
          if (w.lcn >= 0) w.lcn += cut;
        }
        want.push_back(w);
      }
      // A later extent cannot tell where the attribute ends, so its terminator is unmapped. Only
      // the first extent yields the end marker.
      if (from != 0) want.back().lcn = RUN_UNMAPPED;
      ASSERT_EQ(runs_of(back.get()), want);
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups, cuts, holes, allocation

TEST(RunlistLookup, LcnAt) {
  // Past the last run the terminator answers: unmapped in a, the end in b. A VCN before the first
  // element, like 0 in b, also gives the end, and a terminator that carries a real LCN, as in c,
  // is never taken for a cluster. Inside a run the offset is added, so VCN 12 in b is 300 + 2 =
  // 302. A null runlist is unmapped throughout, but a negative VCN is a bad argument even there.
  const s64 U = RUN_UNMAPPED, E = RUN_END, H = RUN_HOLE;
  Runs a = {{0, 100, 10}, {10, U, 0}};
  Runs b = {{4, H, 6}, {10, 300, 5}, {15, U, 5}, {20, E, 0}};
  Runs c = {{0, 7, 2}, {2, 99, 0}};  // a terminator with a real LCN
  struct Case {
    const Runs* runs;
    s64 vcn;
    s64 want;
  } cases[] = {
      {&a, 5, 105}, {&a, 0, 100}, {&a, 9, 109}, {&a, 10, U}, {&a, 11, U},
      {&a, -1, RUN_BAD_ARG}, {&b, 0, E}, {&b, 4, H}, {&b, 12, 302},
      {&b, 16, U}, {&b, 20, E}, {&b, 1000, E}, {&c, 2, E}, {nullptr, 3, U},
      {nullptr, -3, RUN_BAD_ARG},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.vcn);
    EXPECT_EQ(runlist_lcn_at(t.runs ? t.runs->data() : nullptr, t.vcn),
              t.want);
  }
}

TEST(RunlistLookup, Cut) {
  const s64 E = RUN_END;
  struct Case {
    const char* name;
    s64 vcn;
    int ret;
    int err;
    Runs want;
  } cases[] = {
      {"inside a run", 15, 0, 0, {{0, 100, 10}, {10, 200, 5}, {15, E, 0}}},
      {"at a run's first VCN", 10, 0, 0, {{0, 100, 10}, {10, E, 0}}},
      {"at the start", 0, 0, 0, {{0, E, 0}}},
      {"at the terminator", 30, -1, EIO, {}},
      {"past the terminator", 31, -1, EIO, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row because the cut writes its terminator into the array. The storage
    // belongs to a vector, so the test also relies on the cut working in place, without resizing
    // or freeing.
    Runs runs = {{0, 100, 10}, {10, 200, 20}, {30, E, 0}};
    RunEntry* rl = runs.data();
    errno = 0;
    EXPECT_EQ(runlist_cut(&rl, c.vcn), c.ret);
    if (c.ret == 0)
      EXPECT_EQ(runs_of(rl), c.want) << show(runs_of(rl));
    else
      EXPECT_EQ(errno, c.err);
  }
  // The list starts at VCN 8, so a cut at 4 lies before it. That is a bad argument (EINVAL), while
  // a cut at or past the terminator is EIO.
  Runs late = {{8, 1, 4}, {12, E, 0}};
  RunEntry* rl = late.data();
  errno = 0;
  EXPECT_EQ(runlist_cut(&rl, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  RunEntry* none = nullptr;
  EXPECT_EQ(runlist_cut(&none, 0), -1);
  EXPECT_EQ(runlist_cut(nullptr, 0), -1);
}

TEST(RunlistLookup, HolesAndAllocatedBytes) {
  const s64 U = RUN_UNMAPPED, E = RUN_END, H = RUN_HOLE;
  auto vol = make_volume(3, 12);
  // Only real runs count as allocated: 10 clusters, a hole of 5 and 1 more cluster give 11 * 4096.
  // An unmapped run makes both questions unanswerable, because nothing is known about its
  // clusters, so both calls fail with EINVAL.
  struct Case {
    Runs runs;
    int hole;
    s64 bytes;
  } cases[] = {
      {{{0, 100, 10}, {10, 200, 5}, {15, E, 0}}, 0, 15 * 4096},
      {{{0, 100, 10}, {10, H, 5}, {15, 7, 1}, {16, E, 0}}, 1, 11 * 4096},
      {{{0, E, 0}}, 0, 0},
      {{{0, 100, 10}, {10, U, 5}, {15, E, 0}}, -1, -1},
      {{{0, U, 10}, {10, H, 5}, {15, E, 0}}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.runs));
    errno = 0;
    EXPECT_EQ(runlist_has_hole(c.runs.data()), c.hole);
    if (c.hole < 0) {
      EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(runlist_allocated_bytes(vol.get(), c.runs.data()), c.bytes);
    if (c.bytes < 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  // The first hole answers before a later unmapped run is seen.
  Runs early = {{0, H, 2}, {2, U, 2}, {4, E, 0}};
  EXPECT_EQ(runlist_has_hole(early.data()), 1);
  errno = 0;
  EXPECT_EQ(runlist_has_hole(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(runlist_allocated_bytes(vol.get(), nullptr), -1);
  EXPECT_EQ(runlist_allocated_bytes(nullptr, cases[0].runs.data()), -1);
  // The clusters fit in 64 bits but their size in bytes, 4096 times as much, does not, so the sum
  // has to be refused rather than wrapped.
  Runs huge = {{0, 1, INT64_MAX / 2}, {INT64_MAX / 2, E, 0}};
  errno = 0;
  EXPECT_EQ(runlist_allocated_bytes(vol.get(), huge.data()), -1);
  EXPECT_EQ(errno, EIO);
}

// ---------------------------------------------------------------------------
// Array management

TEST(RunlistArray, ResizeInWholeSteps) {
  // The elements that fit whole in one step. The assertion ties the other numbers in these tests
  // to it: 200 or 301 elements are meant to need a second step, and a larger step would quietly
  // make those checks weaker.
  constexpr int kPer = static_cast<int>(kRunlistStep / sizeof(RunEntry));
  static_assert(kPer == 170);
  RunEntry* rl = runlist_resize(nullptr, 0, 1);
  ASSERT_NE(rl, nullptr);
  EXPECT_GE(malloc_usable_size(rl), kRunlistStep);
  // Within one step nothing moves.
  EXPECT_EQ(runlist_resize(rl, 1, kPer), rl);
  EXPECT_EQ(runlist_resize(rl, kPer, 2), rl);
  // Marks the last slot of the first step, so that the growth and the shrinking below have to show
  // that they carry the contents over.
  rl[kPer - 1] = {1, 2, 3};
  RunEntry* grown = runlist_resize(rl, kPer, kPer + 1);
  ASSERT_NE(grown, nullptr);
  rl = grown;
  EXPECT_GE(malloc_usable_size(rl), 2 * kRunlistStep);
  EXPECT_EQ(rl[kPer - 1], (RunEntry{1, 2, 3}));
  RunEntry* shrunk = runlist_resize(rl, kPer + 1, kPer);
  ASSERT_NE(shrunk, nullptr);
  rl = shrunk;
  EXPECT_EQ(rl[kPer - 1], (RunEntry{1, 2, 3}));
  errno = 0;
  // A negative count is refused and the array stays with the caller, which is why it is still
  // freed below.
  EXPECT_EQ(runlist_resize(rl, 1, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::free(rl);
}

TEST(RunlistArray, MakeRoomMoveCopy) {
  const s64 E = RUN_END;
  RunEntry* rl = make_rl({{0, 10, 5}, {5, 20, 5}, {10, E, 0}});
  ASSERT_NE(rl, nullptr);
  // Grow past one step: the element's address is given in the new array.
  RunEntry* e = runlist_make_room(&rl, rl + 1, 200);
  ASSERT_NE(e, nullptr);
  // The call may move the array, so it updates rl and returns the new address of the same element.
  // The comparison uses the updated rl; pointers taken before the call must not be used after it.
  EXPECT_EQ(e, rl + 1);
  EXPECT_GE(malloc_usable_size(rl), 2 * kRunlistStep);
  EXPECT_EQ(runs_of(rl), (Runs{{0, 10, 5}, {5, 20, 5}, {10, E, 0}}));
  // Arguments are destination index, source index and count. Elements 1 and 2 go to 2 and 3, so
  // element 2 is both source and target and has to be read before it is overwritten.
  runlist_move(rl, 2, 1, 2);  // overlapping
  EXPECT_EQ(rl[2], (RunEntry{5, 20, 5}));
  EXPECT_EQ(rl[3], (RunEntry{10, E, 0}));
  runlist_move(rl, 1, 1, 5);   // same index: nothing
  runlist_move(rl, 0, 1, 0);   // no count: nothing
  EXPECT_EQ(rl[0], (RunEntry{0, 10, 5}));
  Runs src = {{7, 7, 7}, {8, 8, 8}};
  // Copying takes a second array: elements 0 and 1 of src land at 4 and 5. Neither copying nor
  // moving makes room, which is why the array was grown first. A count below 1 does nothing.
  runlist_copy(rl, 4, src.data(), 0, 2);
  EXPECT_EQ(rl[5], (RunEntry{8, 8, 8}));
  runlist_copy(rl, 0, src.data(), 0, -1);
  EXPECT_EQ(rl[0], (RunEntry{0, 10, 5}));
  errno = 0;
  EXPECT_EQ(runlist_make_room(nullptr, rl, 1), nullptr);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(runlist_make_room(&rl, nullptr, 1), nullptr);
  EXPECT_EQ(errno, EIO);
  std::free(rl);
}

TEST(RunlistArray, Joinable) {
  // Real runs join only when both VCN and LCN continue, as 0 + 5 = 5 and 10 + 5 = 15 do. Holes
  // need just consecutive VCNs, and two unmapped elements join even across a gap, from 5 to 9
  // here. Different kinds never join.
  const s64 U = RUN_UNMAPPED, H = RUN_HOLE;
  struct Case {
    RunEntry a, b;
    int want;
  } cases[] = {
      {{0, 10, 5}, {5, 15, 3}, 1},
      {{0, 10, 5}, {5, 16, 3}, 0},
      {{0, 10, 5}, {6, 15, 3}, 0},
      {{0, H, 5}, {5, H, 3}, 1},
      {{0, H, 5}, {5, 5, 3}, 0},
      {{0, U, 5}, {5, U, 3}, 1},
      {{0, U, 5}, {9, U, 3}, 1},
      {{0, U, 5}, {5, H, 3}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runlist_joinable(&c.a, &c.b), c.want)
        << show({c.a}) << show({c.b});
  }
  RunEntry a{0, 10, 5}, b{5, 15, 3};
  // Joining only adds the second length to the first, 5 + 3 = 8, and leaves the second element in
  // place for the caller to remove.
  runlist_join(&a, &b);
  EXPECT_EQ(a, (RunEntry{0, 10, 8}));
}

// ---------------------------------------------------------------------------
// Merging

// True when the runlist is in order, contiguous from 0 and ends in a proper
// terminator.
bool well_formed(const RunEntry* rl) {
  // Holds where the next element must start, so a gap, an overlap or a first element away from VCN
  // 0 is caught by one comparison. The same value then checks the terminator's position.
  s64 vcn = 0;
  for (; rl->length != 0; ++rl) {
    if (rl->vcn != vcn || rl->length < 0) return false;
    // Of the markers below a hole only unmapped may have a length; an end marker in the middle of
    // the list is an error.
    if (rl->lcn < RUN_HOLE && rl->lcn != RUN_UNMAPPED) return false;
    vcn += rl->length;
  }
  return rl->vcn == vcn && (rl->lcn == RUN_END || rl->lcn == RUN_UNMAPPED);
}

struct CombineCase {
  const char* name;
  Runs dst;  // empty: null
  // An empty vector here also stands for a null pointer, as for dst.
  Runs src;
  int err;
  Runs want;
};

// Only the source's real runs and holes are put in; its unmapped elements change nothing. They may
// land on unmapped ranges, holes or past the end, never on real runs. Joins follow from the
// numbers: 1000 + 24 = 1024 continues the first run, so 24 and 16 clusters become one run of 40.
// The end marker survives, and moves from 20 to 25 when a run from inside a hole reaches past it.
TEST(RunlistCombine, Shapes) {
  const s64 U = RUN_UNMAPPED, E = RUN_END, H = RUN_HOLE;
  const CombineCase cases[] = {
      {"second extent into the first",
       {{0, 1000, 24}, {24, U, 16}, {40, E, 0}},
       {{0, U, 24}, {24, 5000, 16}, {40, U, 0}}, 0,
       {{0, 1000, 24}, {24, 5000, 16}, {40, E, 0}}},
      {"first extent into the second",
       {{0, U, 24}, {24, 5000, 16}, {40, U, 0}},
       {{0, 1000, 24}, {24, U, 16}, {40, E, 0}}, 0,
       {{0, 1000, 24}, {24, 5000, 16}, {40, E, 0}}},
      {"continuing run joins", {{0, 1000, 24}, {24, U, 16}, {40, E, 0}},
       {{0, U, 24}, {24, 1024, 16}, {40, U, 0}}, 0,
       {{0, 1000, 40}, {40, E, 0}}},
      {"middle extent between two loaded ones",
       {{0, 1000, 10}, {10, U, 10}, {20, 3000, 20}, {40, E, 0}},
       {{0, U, 10}, {10, 2000, 10}, {20, U, 0}}, 0,
       {{0, 1000, 10}, {10, 2000, 10}, {20, 3000, 20}, {40, E, 0}}},
      {"extent inside an unmapped range",
       {{0, 1000, 10}, {10, U, 30}, {40, E, 0}},
       {{0, U, 15}, {15, 2000, 5}, {20, U, 0}}, 0,
       {{0, 1000, 10}, {10, U, 5}, {15, 2000, 5}, {20, U, 20}, {40, E, 0}}},
      {"extent past the end of the described part",
       {{0, U, 24}, {24, 5000, 16}, {40, U, 0}},
       {{0, U, 40}, {40, 7000, 10}, {50, U, 0}}, 0,
       {{0, U, 24}, {24, 5000, 16}, {40, 7000, 10}, {50, U, 0}}},
      {"run into the middle of a hole",
       {{0, 1000, 10}, {10, H, 20}, {30, E, 0}}, {{15, 2000, 5}, {20, U, 0}},
       0, {{0, 1000, 10}, {10, H, 5}, {15, 2000, 5}, {20, H, 10}, {30, E, 0}}},
      {"run at the start of a hole", {{0, 1000, 10}, {10, H, 20}, {30, E, 0}},
       {{10, 2000, 5}, {15, U, 0}}, 0,
       {{0, 1000, 10}, {10, 2000, 5}, {15, H, 15}, {30, E, 0}}},
      {"run at the end of a hole", {{0, 1000, 10}, {10, H, 20}, {30, E, 0}},
       {{25, 2000, 5}, {30, U, 0}}, 0,
       {{0, 1000, 10}, {10, H, 15}, {25, 2000, 5}, {30, E, 0}}},
      {"run over a whole hole", {{0, 1000, 10}, {10, H, 20}, {30, E, 0}},
       {{10, 1010, 20}, {30, U, 0}}, 0, {{0, 1000, 30}, {30, E, 0}}},
      {"appended run", {{0, 1000, 10}, {10, E, 0}},
       {{10, 1010, 5}, {15, E, 0}}, 0, {{0, 1000, 15}, {15, E, 0}}},
      {"appended run after a gap", {{0, 1000, 10}, {10, U, 0}},
       {{0, U, 20}, {20, 9, 5}, {25, U, 0}}, 0,
       {{0, 1000, 10}, {10, U, 10}, {20, 9, 5}, {25, U, 0}}},
      {"null source", {{0, 1000, 10}, {10, E, 0}}, {}, 0,
       {{0, 1000, 10}, {10, E, 0}}},
      {"null destination, source from VCN 0", {}, {{0, 1000, 10}, {10, E, 0}},
       0, {{0, 1000, 10}, {10, E, 0}}},
      {"null destination, later source", {}, {{24, 5000, 16}, {40, U, 0}}, 0,
       {{0, U, 24}, {24, 5000, 16}, {40, U, 0}}},
      {"run to the end of a hole, source ending the attribute",
       {{0, 1000, 10}, {10, H, 10}, {20, E, 0}}, {{15, 2000, 5}, {20, E, 0}},
       0, {{0, 1000, 10}, {10, H, 5}, {15, 2000, 5}, {20, E, 0}}},
      {"run from a hole past the attribute's end",
       {{0, 1000, 10}, {10, H, 10}, {20, E, 0}}, {{15, 2000, 10}, {25, U, 0}},
       0, {{0, 1000, 10}, {10, H, 5}, {15, 2000, 10}, {25, E, 0}}},
      // Refusals.
      {"source that is not contiguous", {{0, 1000, 10}, {10, U, 0}},
       {{10, 5, 4}, {15, U, 0}}, EINVAL, {}},
      {"source starting before the destination", {{10, U, 10}, {20, E, 0}},
       {{5, 7, 10}, {15, U, 0}}, ERANGE, {}},
      {"real runs at the same VCN", {{0, 1000, 24}, {24, E, 0}},
       {{0, 2000, 24}, {24, E, 0}}, ERANGE, {}},
      {"source inside a real run", {{0, 1000, 24}, {24, E, 0}},
       {{0, U, 10}, {10, 2000, 4}, {14, U, 0}}, ERANGE, {}},
      {"source over a real run behind an unmapped one",
       {{0, U, 10}, {10, 1000, 10}, {20, E, 0}}, {{0, 2000, 15}, {15, U, 0}},
       ERANGE, {}},
      {"source without described runs",
       {{0, 1000, 24}, {24, U, 16}, {40, E, 0}}, {{0, U, 40}, {40, U, 0}},
       EINVAL, {}},
  };
  for (const CombineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both arrays come from malloc because a successful merge takes them over and may resize one
    // and free the other.
    RunEntry* d = c.dst.empty() ? nullptr : make_rl(c.dst);
    RunEntry* s = c.src.empty() ? nullptr : make_rl(c.src);
    errno = 0;
    RunEntry* r = runlist_combine(d, s);
    if (c.err != 0) {
      // ERANGE means that the two lists overlap or are ordered in a way that cannot be merged,
      // EINVAL that the source itself is broken or describes nothing.
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(errno, c.err);
      // Both arrays are still the caller's, untouched.
      EXPECT_EQ(runs_of(d), c.dst);
      EXPECT_EQ(runs_of(s), c.src);
      std::free(d);
      std::free(s);
      continue;
    }
    ASSERT_NE(r, nullptr) << "errno " << errno;
    EXPECT_EQ(runs_of(r), c.want) << show(runs_of(r));
    EXPECT_TRUE(well_formed(r));
    // Freeing the result is enough, since d and s were both taken over by the merge.
    std::free(r);
  }
}

// The extents of one attribute, loaded in every order, give the same full
// runlist.
TEST(RunlistCombine, ExtentOrderDoesNotMatter) {
  // Four extents, over 100 clusters of allocation (the last 10
  // undescribed) or over exactly the 90 clusters they describe.
  const Bytes later[] = {
      make_record({20, 39, 0, {0x21, 0x14, 0x40, 0x10, 0x00}}),
      make_record({40, 59, 0, {0x01, 0x14, 0x00}}),
      make_record({60, 89, 0, {0x21, 0x1E, 0x60, 0x10, 0x00}}),
  };
  // Each record's deltas start again from 0, so its first LCN is absolute. No real run continues
  // the one before it (0x1000 + 20 is 0x1014, not 0x1040), so nothing joins and the element count
  // is the same for each order.
  const Runs described = {{0, 0x1000, 20}, {20, 0x1040, 20},
                          {40, RUN_HOLE, 20}, {60, 0x1060, 30}};
  struct Case {
    // Only the first extent's record carries this size, so until that one is loaded the end of the
    // attribute is unknown.
    s64 allocated_clusters;
    Runs tail;  // after the described runs
  };
  const Case cases[] = {
      {100, {{90, RUN_UNMAPPED, 10}, {100, RUN_END, 0}}},
      {90, {{90, RUN_END, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> recs = {make_record(
        {0, 19, c.allocated_clusters * 4096, {0x21, 0x14, 0x00, 0x10, 0x00}})};
    recs.insert(recs.end(), std::begin(later), std::end(later));
    Runs want = described;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    const s64 end = want.back().vcn;
    // next_permutation steps through the orders above its starting point and stops at the last
    // one, so starting sorted is what makes it visit all 24.
    std::vector<int> order = {0, 1, 2, 3};
    int perms = 0;
    do {
      SCOPED_TRACE(std::to_string(c.allocated_clusters) + " clusters, order " +
                   std::to_string(order[0]) + std::to_string(order[1]) +
                   std::to_string(order[2]) + std::to_string(order[3]));
      RunEntry* rl = nullptr;
      for (int i : order) {
        // Each success takes over the previous rl, so no owner may hold it during the loop. It
        // gets one only after the last extent is in.
        RunEntry* next = runlist_from_pairs(3, 12, recs[i].data(), rl);
        ASSERT_NE(next, nullptr) << "errno " << errno;
        rl = next;
        ASSERT_TRUE(well_formed(rl)) << show(runs_of(rl));
      }
      RunlistPtr owner(rl);
      // Element for element, the attribute's end marker included: the
      // order of loading leaves no trace.
      EXPECT_EQ(runs_of(rl), want) << show(runs_of(rl));
      EXPECT_EQ(runlist_lcn_at(rl, end), RUN_END);
      EXPECT_EQ(runlist_lcn_at(rl, 1000), RUN_END);
      // Loading the last extent again changes nothing: its real runs are
      // refused as already there (ERANGE), its holes put back as they were.
      errno = 0;
      if (RunEntry* again =
              runlist_from_pairs(3, 12, recs[order[3]].data(), rl)) {
        // The successful merge has already taken the old array over. Releasing it first keeps the
        // reset below from freeing it again. This branch is reached by the extent that is only a
        // hole; those with real runs are refused.
        owner.release();
        owner.reset(again);
        rl = again;
      } else {
        EXPECT_EQ(errno, ERANGE);
      }
      EXPECT_EQ(runs_of(rl), want) << show(runs_of(rl));
      ++perms;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(perms, 24);
  }
}

// A random runlist cut into extents at random VCNs (inside runs and holes
// too), each encoded into its own record, then loaded in a random order:
// every cluster maps as in the original, and every step is well-formed.
TEST(RunlistCombine, RandomExtentsInRandomOrder) {
  std::mt19937_64 rng(0x5eed0f0a4b00ull);
  auto pick = [&](s64 lo, s64 hi) {
    return std::uniform_int_distribution<s64>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 500; ++iter) {
    Runs runs;
    s64 vcn = 0;
    int n = static_cast<int>(pick(1, 30));
    for (int i = 0; i < n; ++i) {
      s64 len = pick(1, 300);
      // One run in four is a hole. Cuts may later fall inside holes too, which gives extents that
      // begin, end or consist of nothing but a hole.
      s64 lcn = pick(0, 3) == 0 ? RUN_HOLE : pick(0, 1 << 30);
      // Sometimes continue the previous run, so that merges join.
      if (i > 0 && runs.back().lcn >= 0 && pick(0, 4) == 0)
        lcn = runs.back().lcn + runs.back().length;
      runs.push_back({vcn, lcn, len});
      vcn += len;
    }
    const s64 total = vcn;
    runs.push_back({total, RUN_END, 0});
    std::vector<s64> cuts = {0, total};
    for (int k = static_cast<int>(pick(0, 6)); k > 0; --k)
      cuts.push_back(pick(1, total - 1));
    std::sort(cuts.begin(), cuts.end());
    // Two equal cuts would make an extent of no clusters, so duplicates go. Each remaining pair of
    // neighbours is one extent, from the first VCN up to but not including the second.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    int version = iter % 2 ? 3 : 1;
    auto vol = make_volume(version, 12);
    std::vector<Bytes> recs;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // The cut changes the array, and the other extents still need the full list, so each works
      // on its own copy.
      Runs part = runs;
      RunEntry* p = part.data();
      // The last extent ends at the terminator, where a cut would be refused with EIO. The list
      // already ends there, so it is used as it is.
      if (cuts[i + 1] < total) {
        ASSERT_EQ(runlist_cut(&p, cuts[i + 1]), 0);
      }
      // Starts at the extent's first VCN and stops at the terminator that the cut wrote, so runs
      // crossing either border are encoded only in part.
      int size = runlist_pairs_size(vol.get(), p, cuts[i], INT_MAX);
      ASSERT_GT(size, 0);
      Bytes pairs(static_cast<std::size_t>(size));
      ASSERT_EQ(runlist_pairs_encode(vol.get(), pairs.data(), size, p, cuts[i],
                                     nullptr),
                0);
      // The highest VCN is inclusive, hence the minus 1. Only the extent that starts at VCN 0
      // gives the allocated size, and loading it is what fixes the end of the attribute.
      recs.push_back(make_record({cuts[i], cuts[i + 1] - 1,
                                  i == 0 ? total << 12 : 0, pairs}));
    }
    std::vector<std::size_t> order(recs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    SCOPED_TRACE("iter " + std::to_string(iter) + " " + show(runs));
    RunEntry* rl = nullptr;
    for (std::size_t i : order) {
      RunEntry* next = runlist_from_pairs(version, 12, recs[i].data(), rl);
      ASSERT_NE(next, nullptr) << "extent " << i << " errno " << errno << " "
                               << show(runs_of(rl));
      rl = next;
      ASSERT_TRUE(well_formed(rl)) << show(runs_of(rl));
    }
    RunlistPtr owner(rl);
    // The result is compared through lookups and not element by element, because merging joins
    // runs that continue each other while the original may list them apart. First, middle and last
    // cluster of each run are enough, as the mapping inside a run is linear.
    for (const RunEntry& e : runs) {
      if (e.length == 0) break;
      for (s64 v : {e.vcn, e.vcn + e.length / 2, e.vcn + e.length - 1}) {
        s64 want = e.lcn < 0 ? e.lcn : e.lcn + (v - e.vcn);
        ASSERT_EQ(runlist_lcn_at(rl, v), want)
            << "vcn " << v << " " << show(runs_of(rl));
      }
    }
    // Every extent loaded: the runlist ends the attribute whatever the
    // order, with no zero-length element before the terminator.
    Runs got = runs_of(rl);
    EXPECT_EQ(got.back(), (RunEntry{total, RUN_END, 0})) << show(got);
    EXPECT_EQ(runlist_lcn_at(rl, total), RUN_END);
  }
}

// Calls the four ways of placing runs directly. The arguments are the destination and its element
// count with terminator, the source and its count, and the index in the destination to work at.
// The sources are plain vectors, so these functions must copy from them and never free them.
TEST(RunlistCombine, PutShapesDirectly) {
  const s64 U = RUN_UNMAPPED, E = RUN_END, H = RUN_HOLE;
  Runs src = {{24, 5000, 16}};
  RunEntry* d = make_rl({{0, 1000, 24}, {24, U, 16}, {40, E, 0}});
  // Replaces the element at index 1 as a whole: the source covers its VCNs 24 to 39 exactly.
  RunEntry* r = runlist_put_over(d, 3, src.data(), 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(runs_of(r), (Runs{{0, 1000, 24}, {24, 5000, 16}, {40, E, 0}}));
  std::free(r);

  d = make_rl({{0, 1000, 10}, {10, H, 20}, {30, E, 0}});
  Runs mid = {{15, 2000, 5}};
  // Cuts the hole at 10 to 29 in two around the run at 15 to 19, which leaves 5 clusters before
  // and 10 behind. The list grows by two elements, the run and the second half of the hole.
  r = runlist_put_split(d, 3, mid.data(), 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(runs_of(r), (Runs{{0, 1000, 10}, {10, H, 5}, {15, 2000, 5},
                              {20, H, 10}, {30, E, 0}}));
  std::free(r);

  d = make_rl({{0, 1000, 10}, {10, H, 20}, {30, E, 0}});
  Runs tail = {{25, 2000, 5}};
  // The run sits at the end of the hole, so the element before it is shortened from 20 to 15
  // clusters.
  r = runlist_put_after(d, 3, tail.data(), 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(runs_of(r),
            (Runs{{0, 1000, 10}, {10, H, 15}, {25, 2000, 5}, {30, E, 0}}));
  std::free(r);

  d = make_rl({{0, 1000, 10}, {10, H, 20}, {30, E, 0}});
  Runs head = {{10, 2000, 5}};
  // The run sits at the start of the hole, so the element behind it has to move its first VCN from
  // 10 to 15 and shrink to match.
  r = runlist_put_inside(d, 3, head.data(), 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(runs_of(r),
            (Runs{{0, 1000, 10}, {10, 2000, 5}, {15, H, 15}, {30, E, 0}}));
  std::free(r);

  errno = 0;
  EXPECT_EQ(runlist_put_over(nullptr, 3, src.data(), 1, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------
// I/O through a runlist

using testing::FaultDevice;
using testing::TempFile;

constexpr int kShift = 9;  // 512-byte clusters
constexpr s64 kClusters = 64;

// A volume over a memory device whose every byte is a function of its
// position, so that each byte read shows where it came from.
struct IoFixture {
  // The 64 clusters of 512 bytes make 32768 bytes. Declared before the volume, the device is
  // destroyed after it.
  FaultDevice fd{kClusters << kShift};
  std::unique_ptr<Volume, VolumeDeleter> vol = make_volume(3, kShift);

  IoFixture() {
    // i * 7 alone repeats every 256 bytes, so clusters would look alike. Adding the cluster number
    // tells them apart: the first byte of cluster 2 is 2, that of cluster 10 is 10.
    for (std::size_t i = 0; i < fd.memory().size(); ++i)
      fd.memory()[i] = static_cast<u8>((i * 7 + (i >> 9)) & 0xff);
    EXPECT_EQ(fd.open(O_RDWR), 0);
    vol->device = fd.dev();
    // Transfers are checked against this count before they reach the device; make_volume does not
    // set it.
    vol->cluster_count = kClusters;
  }
  // The device is part of fd, so the volume drops its pointer before the members are destroyed.
  ~IoFixture() { vol->device = nullptr; }
};

// What reading the runlist (first element at byte 0) gives for [pos,
// pos + count): the bytes of every run in order, zeros for holes, until the
// first element that is neither.
Bytes model_read(const Bytes& dev, const Runs& runs, s64 pos, s64 count) {
  // Lays the described part out flat and then cuts the range from it, so the model shares no
  // position arithmetic with the code under test. It works for small lists only, since it costs a
  // byte per byte described.
  Bytes flat;
  for (const RunEntry& e : runs) {
    if (e.length == 0 || e.lcn < RUN_HOLE) break;
    for (s64 b = 0; b < (e.length << kShift); ++b)
      flat.push_back(e.lcn == RUN_HOLE ? 0 : dev[(e.lcn << kShift) + b]);
  }
  if (pos >= static_cast<s64>(flat.size())) return {};
  s64 end = std::min<s64>(pos + count, static_cast<s64>(flat.size()));
  return Bytes(flat.begin() + pos, flat.begin() + end);
}

TEST(RunlistIo, ReadThroughRunsAndHoles) {
  IoFixture f;
  // Seven clusters, 3584 bytes, can be read before the unmapped run. So 3583 is the last readable
  // byte, 3584 fails, and a request of 100000 comes back short at 3584. The request at 1023 for 2
  // bytes takes the last byte of the first run and the first zero of the hole.
  const Runs runs = {{0, 2, 2}, {2, RUN_HOLE, 1}, {3, 10, 3}, {6, 40, 1},
                     {7, RUN_UNMAPPED, 2}, {9, RUN_END, 0}};
  struct Case {
    s64 pos, count;
  } cases[] = {{0, 512},   {0, 7 * 512}, {300, 2000}, {1023, 2},
               {1024, 512}, {1500, 100}, {3000, 1000}, {3583, 1},
               {3584, 10},  {0, 100000}, {5000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.count));
    Bytes want = model_read(f.fd.memory(), runs, c.pos, c.count);
    Bytes got(static_cast<std::size_t>(c.count), 0xEE);
    errno = 0;
    s64 n = runlist_read(f.vol.get(), runs.data(), c.pos, c.count, got.data());
    // A read that cannot deliver even one byte is an error; one that stops later returns the count
    // so far.
    if (want.empty()) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, EIO);
      continue;
    }
    ASSERT_EQ(n, static_cast<s64>(want.size()));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, want);
  }
  u8 b;
  EXPECT_EQ(runlist_read(f.vol.get(), runs.data(), 0, 0, &b), 0);
  for (auto [pos, count] : {std::pair<s64, s64>{-1, 1}, {0, -1}}) {
    errno = 0;
    EXPECT_EQ(runlist_read(f.vol.get(), runs.data(), pos, count, &b), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(runlist_read(nullptr, runs.data(), 0, 1, &b), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(runlist_read(f.vol.get(), nullptr, 0, 1, &b), -1);
}

TEST(RunlistIo, DeviceFaults) {
  // The two runs, 1024 bytes each, are not adjacent on the device, so a clean read takes two
  // device calls. The call numbers in the table count from there.
  const Runs runs = {{0, 2, 2}, {2, 10, 2}, {4, RUN_END, 0}};
  struct Case {
    const char* name;
    // Arms the device before the read. Calls are numbered from 1 and an interrupted one counts:
    // with interruptions at 1 and 3, call 2 reads the first run and call 4 the second.
    void (*arm)(FaultDevice&);
    s64 want;  // bytes, or -1
    int err;
  } cases[] = {
      {"first read fails",
       [](FaultDevice& d) { d.fail(FaultDevice::kPread, 1, EIO); }, -1, EIO},
      {"first read fails with ENXIO",
       [](FaultDevice& d) { d.fail(FaultDevice::kPread, 1, ENXIO); }, -1,
       ENXIO},
      {"second run fails",
       [](FaultDevice& d) { d.fail(FaultDevice::kPread, 2, EIO); }, 1024, 0},
      {"interrupted reads are retried",
       [](FaultDevice& d) {
         d.eintr(FaultDevice::kPread, 1);
         d.eintr(FaultDevice::kPread, 3);
       },
       2048, 0},
      {"end of device in the second run",
       [](FaultDevice& d) { d.shorten(FaultDevice::kPread, 2, 0); }, 1024, 0},
      {"end of device at once",
       [](FaultDevice& d) { d.shorten(FaultDevice::kPread, 1, 0); }, -1, EIO},
      {"short read then end",
       [](FaultDevice& d) {
         // Call 2 delivers 100 bytes of the second run, and the retry for the rest, call 3,
         // reports the end. What arrived before that still counts: 1024 + 100.
         d.shorten(FaultDevice::kPread, 2, 100);
         d.shorten(FaultDevice::kPread, 3, 0);
       },
       1024 + 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row starts the call counter over, which the fixed call numbers depend
    // on.
    IoFixture f;
    c.arm(f.fd);
    Bytes got(2048, 0xEE);
    errno = 0;
    s64 n = runlist_read(f.vol.get(), runs.data(), 0, 2048, got.data());
    EXPECT_EQ(n, c.want);
    if (c.want < 0) {
      EXPECT_EQ(errno, c.err);
      continue;
    }
    Bytes want = model_read(f.fd.memory(), runs, 0, n);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, want);
  }
}

TEST(RunlistIo, RunsPastTheVolumeAreRefused) {
  const s64 E = RUN_END;
  struct Case {
    const char* name;
    Runs runs;
    // A run is checked as a whole before any of it is transferred: cluster 63 with length 2 is
    // refused although its first cluster exists. For the LCN 2^60 the shift by 9 would not fit in
    // 64 bits, so the check has to work in clusters and not in bytes.
    s64 want;  // bytes done before the bad run, or -1
  } cases[] = {
      {"run reaching past the last cluster",
       {{0, kClusters - 1, 2}, {2, E, 0}},
       -1},
      {"run starting past the volume", {{0, kClusters, 1}, {1, E, 0}}, -1},
      {"huge LCN", {{0, INT64_MAX - 4, 2}, {2, E, 0}}, -1},
      {"LCN whose byte position overflows",
       {{0, s64{1} << 60, 1}, {1, E, 0}},
       -1},
      {"good run, then a bad one",
       {{0, 3, 1}, {1, kClusters + 5, 1}, {2, E, 0}},
       512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoFixture f;
    Bytes before = f.fd.memory();
    Bytes buf(1024, 0x5A);
    errno = 0;
    EXPECT_EQ(runlist_read(f.vol.get(), c.runs.data(), 0, 1024, buf.data()),
              c.want);
    if (c.want < 0) {
      EXPECT_EQ(errno, EIO);
    }
    // The device must not be called at all for a refused run; the one call in the mixed row
    // belongs to the good run.
    EXPECT_EQ(f.fd.calls(FaultDevice::kPread), c.want < 0 ? 0 : 1);
    errno = 0;
    EXPECT_EQ(runlist_write(f.vol.get(), c.runs.data(), 0, 0, 1024, buf.data()),
              c.want);
    EXPECT_EQ(f.fd.calls(FaultDevice::kPwrite), c.want < 0 ? 0 : 1);
    if (c.want < 0) {
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(f.fd.memory(), before);
    }
  }
}

TEST(RunlistIo, WriteThroughRunsHolesAndReadOnly) {
  IoFixture f;
  // The runlist's first element lies at byte 4096 of the attribute.
  const Runs runs = {
      {8, 2, 1}, {9, RUN_HOLE, 2}, {11, 20, 2}, {13, RUN_END, 0}};
  // One buffer byte for each byte of the runlist, hole included: cluster 0 of the buffer goes to
  // the first run, 1 and 2 fall on the hole, 3 and 4 go to the last run.
  Bytes data(5 * 512);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<u8>(i * 13 + 1);
  Bytes before = f.fd.memory();
  // From byte 100 of the first run through the whole runlist.
  s64 n = runlist_write(f.vol.get(), runs.data(), 4096, 4096 + 100,
                        5 * 512 - 100, data.data() + 100);
  EXPECT_EQ(n, 5 * 512 - 100);
  Bytes want = before;
  // Only the real runs change the device. Bytes 100 to 511 go to cluster 2 and the last 1024 to
  // cluster 20; the data over the hole is dropped but counts in the returned length.
  std::memcpy(&want[2 * 512 + 100], &data[100], 512 - 100);
  std::memcpy(&want[20 * 512], &data[3 * 512], 2 * 512);
  EXPECT_EQ(f.fd.memory(), want);
  // Reading back through the runlist gives the data, zeros for the hole.
  Bytes back(5 * 512);
  // Reading takes positions from the runlist's first element, so it starts at 0 here, while
  // writing takes positions in the attribute together with the byte at which the list starts,
  // 4096.
  ASSERT_EQ(runlist_read(f.vol.get(), runs.data(), 0, 5 * 512, back.data()),
            5 * 512);
  EXPECT_EQ(Bytes(back.begin() + 100, back.begin() + 512),
            Bytes(data.begin() + 100, data.begin() + 512));
  EXPECT_EQ(Bytes(back.begin() + 512, back.begin() + 3 * 512), Bytes(1024, 0));
  EXPECT_EQ(Bytes(back.begin() + 3 * 512, back.end()),
            Bytes(data.begin() + 3 * 512, data.end()));

  // A failing device write: nothing done is an error, later ones partial.
  f.fd.fail(FaultDevice::kPwrite, f.fd.calls(FaultDevice::kPwrite) + 1, EIO);
  errno = 0;
  EXPECT_EQ(
      runlist_write(f.vol.get(), runs.data(), 4096, 4096, 512, data.data()),
      -1);
  EXPECT_EQ(errno, EIO);
  f.fd.eintr(FaultDevice::kPwrite, f.fd.calls(FaultDevice::kPwrite) + 1);
  EXPECT_EQ(
      runlist_write(f.vol.get(), runs.data(), 4096, 4096, 512, data.data()),
      512);
  // The second device write from here belongs to the last run. The first run's 512 bytes and the
  // 1024 of the hole are already counted, which gives 3 * 512.
  f.fd.fail(FaultDevice::kPwrite, f.fd.calls(FaultDevice::kPwrite) + 2, EIO);
  EXPECT_EQ(
      runlist_write(f.vol.get(), runs.data(), 4096, 4096, 5 * 512, data.data()),
      3 * 512);

  // Read-only volume: every run counts as written, nothing reaches the device.
  f.vol->state_bits |= VS_READ_ONLY;
  Bytes snapshot = f.fd.memory();
  int writes = f.fd.calls(FaultDevice::kPwrite);
  Bytes other(5 * 512, 0x77);
  EXPECT_EQ(runlist_write(f.vol.get(), runs.data(), 4096, 4096, 5 * 512,
                          other.data()),
            5 * 512);
  EXPECT_EQ(f.fd.calls(FaultDevice::kPwrite), writes);
  EXPECT_EQ(f.fd.memory(), snapshot);

  // A position before the runlist's first element is no position in it.
  errno = 0;
  // Byte 100 of the attribute lies before byte 4096, where this runlist starts.
  EXPECT_EQ(runlist_write(f.vol.get(), runs.data(), 4096, 100, 10, data.data()),
            -1);
  EXPECT_EQ(errno, EINVAL);
}

// Uses a real file because a write past its end would make it longer instead of failing, so the
// file's size shows whether a transfer got through to the image.
TEST(RunlistIo, ImageFileNeverGrows) {
  constexpr s64 kBytes = kClusters << kShift;
  TempFile img(kBytes, "runlist");
  auto fd = FaultDevice::over_file(img.path());
  ASSERT_EQ(fd->open(O_RDWR), 0);
  auto vol = make_volume(3, kShift);
  vol->device = fd->dev();
  vol->cluster_count = kClusters;
  Bytes data(1024);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<u8>(i ^ 0x3c);
  // The second run is the last cluster, 63, so a valid write ends exactly at the end of the image.
  const Runs good = {{0, 5, 1}, {1, kClusters - 1, 1}, {2, RUN_END, 0}};
  EXPECT_EQ(runlist_write(vol.get(), good.data(), 0, 0, 1024, data.data()),
            1024);
  EXPECT_EQ(img.read(5 * 512, 512), Bytes(data.begin(), data.begin() + 512));
  EXPECT_EQ(img.read(kBytes - 512, 512), Bytes(data.begin() + 512, data.end()));
  // Hostile LCNs beyond the volume: over the end of the image, far past it.
  for (s64 lcn : {kClusters, kClusters + 1000, s64{1} << 40}) {
    const Runs bad = {{0, lcn, 2}, {2, RUN_END, 0}};
    errno = 0;
    EXPECT_EQ(runlist_write(vol.get(), bad.data(), 0, 0, 1024, data.data()),
              -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(img.size(), kBytes);
  Bytes back(1024);
  EXPECT_EQ(runlist_read(vol.get(), good.data(), 0, 1024, back.data()), 1024);
  EXPECT_EQ(back, data);
  vol->device = nullptr;
}

// ---------------------------------------------------------------------------
// A volume that Windows wrote

// The mapping pairs of every non-resident attribute record in the MFT of a
// Windows 10 volume decode, agree with sleuthkit's istat, read through the
// device, and encode back to exactly the bytes Windows wrote.
class RunlistWindowsVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = std::string(OAK_SHARED_DIR) +
                      "/testdata/windows-10-small.vol.gz";
    if (access(src.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << src;
    // Unpacked once for all the tests of the suite.
    if (!unpacked_) {
      // Set before the attempt, so that a failed unpacking is not tried again; later tests of the
      // suite then skip for want of the image.
      unpacked_ = true;
      auto img = std::make_unique<TempFile>(0, "runlist-win");
      auto r = testing::run_program(
          {"/bin/sh", "-c", "gunzip -c '" + src + "' > '" + img->path() + "'"});
      if (r.status == 0) shared_img_ = std::move(img);
    }
    if (!shared_img_) GTEST_SKIP() << "could not unpack " << src;
    img_ = shared_img_.get();
    fd_ = FaultDevice::over_file(img_->path());
    ASSERT_EQ(fd_->open(O_RDONLY), 0);
    // The geometry comes from the NTFS boot sector: bytes per sector, sectors per cluster, total
    // sectors, the first cluster of the MFT and the size of its records.
    Bytes boot = img_->read(0, 512);
    u16 sector = le_u16(boot.data(), 0x0b);
    u8 per_cluster = boot[0x0d];
    cluster_ = static_cast<u32>(sector) * per_cluster;
    // Counting trailing zero bits gives the shift because cluster sizes are powers of two: 4096
    // gives 12.
    shift_ = __builtin_ctz(cluster_);
    s8 rec = le_s8(boot.data(), 0x40);
    // A negative value is an exponent and not a cluster count: -10 means 2^10 = 1024 bytes, which
    // lets a record be smaller than a cluster.
    record_ = rec < 0 ? 1u << -rec : static_cast<u32>(rec) * cluster_;
    vol_ = make_volume(3, shift_);
    vol_->device = fd_->dev();
    vol_->cluster_count = le_s64(boot.data(), 0x28) * sector / cluster_;
    mft_lcn_ = le_s64(boot.data(), 0x30);
  }
  void TearDown() override {
    // A skipped SetUp returns before the volume exists, and TearDown still runs.
    if (vol_) vol_->device = nullptr;
  }
  static void TearDownTestSuite() { shared_img_.reset(); }

  // Record `n` of the MFT with its update-sequence protection removed, read
  // through the MFT's own runlist.
  Bytes record(const RunEntry* mft, s64 n) {
    // Returns an empty vector when the record cannot be read in full, lacks the signature or fails
    // its fixup check. Callers test for that before they look at any field.
    Bytes rec(record_);
    if (runlist_read(vol_.get(), mft, n * record_, record_, rec.data()) !=
        record_)
      return {};
    if (le_u32(rec.data(), 0) != 0x454C4946) return {};  // "FILE"
    // On disk the last two bytes of each protected block hold a sequence number in place of the
    // data. They must be put back before the attributes are parsed, or fields that cross such a
    // place would be wrong.
    if (util_fixup_remove(rec.data(), record_) != 0) return {};
    return rec;
  }

  // The runlist of $MFT:$DATA, from record 0 read straight from the device
  // (the MFT maps itself); null when it cannot be had.
  RunlistPtr mft_runlist() {
    // record() needs the runlist that is built here, so record 0 is read from the image at the
    // position the boot sector gives.
    Bytes rec0 = img_->read(mft_lcn_ * cluster_, record_);
    if (util_fixup_remove(rec0.data(), record_) != 0) return nullptr;
    RunlistPtr mft;
    for (std::size_t off : attributes(rec0)) {
      // Type 0x80 is $DATA, and the byte at offset 8 is the non-resident flag; only such records
      // have mapping pairs.
      if (le_u32(rec0.data(), off) == 0x80 && rec0[off + 8] == 1)
        mft.reset(
            runlist_from_pairs_new(vol_.get(), rec0.data() + off, nullptr));
    }
    return mft;
  }

  // Offsets of the attribute records in an MFT record.
  static std::vector<std::size_t> attributes(const Bytes& rec) {
    std::vector<std::size_t> out;
    std::size_t off = le_u16(rec.data(), 0x14);
    // Type and length take 8 bytes, so both must lie inside the record before they are read.
    while (off + 8 <= rec.size()) {
      u32 type = le_u32(rec.data(), off);
      u32 len = le_u32(rec.data(), off + 4);
      // Stops at the end mark or at a length that cannot be right. The minimum of 0x18 also
      // guarantees progress, since a length of 0 would repeat the same offset for ever, and the
      // upper limit keeps each returned attribute inside the record.
      if (type == 0xffffffffu || len < 0x18 || len > rec.size() - off) break;
      out.push_back(off);
      off += len;
    }
    return out;
  }

  // Shared by the tests of the suite and dropped after the last one; img_ only borrows it.
  static inline std::unique_ptr<TempFile> shared_img_;
  static inline bool unpacked_ = false;
  TempFile* img_ = nullptr;
  std::unique_ptr<FaultDevice> fd_;
  std::unique_ptr<Volume, VolumeDeleter> vol_;
  u32 cluster_ = 0;
  int shift_ = 0;
  u32 record_ = 0;
  s64 mft_lcn_ = 0;
};

TEST_F(RunlistWindowsVolume, PairsMatchWhatWindowsWrote) {
  // Record 0 read straight from the device maps the MFT itself.
  RunlistPtr mft = mft_runlist();
  ASSERT_NE(mft, nullptr);
  // The MFT's first cluster must be where the boot sector says, which checks the decoded list
  // against a second source.
  EXPECT_EQ(runlist_lcn_at(mft.get(), 0), mft_lcn_);
  s64 mft_bytes = runlist_allocated_bytes(vol_.get(), mft.get());
  ASSERT_GT(mft_bytes, 0);

  int attrs_checked = 0;
  for (s64 n = 0; n < mft_bytes / record_; ++n) {
    Bytes rec = record(mft.get(), n);
    // Bit 0 of the flags at 0x16 marks a record in use. Freed records may still hold old
    // attributes, so they are passed over.
    if (rec.empty() || !(le_u16(rec.data(), 0x16) & 1)) continue;
    for (std::size_t off : attributes(rec)) {
      const u8* a = rec.data() + off;
      if (a[8] != 1) continue;
      SCOPED_TRACE("record " + std::to_string(n) + " type " +
                   std::to_string(le_u32(a, 0)));
      RunlistPtr rl(runlist_from_pairs_new(vol_.get(), a, nullptr));
      ASSERT_NE(rl, nullptr) << "errno " << errno;
      ASSERT_TRUE(well_formed(rl.get()));
      s64 lowest = le_s64(a, AttrHeader::kLowestVcn);
      s64 highest = le_s64(a, AttrHeader::kHighestVcn);
      // Encode what this record describes and compare with its bytes.
      RunEntry* p = rl.get();
      // When the allocation goes beyond what this record describes, decoding adds an unmapped run,
      // and encoding would refuse it. The cut removes it. It is made only when something lies
      // behind highest + 1, because a cut at the terminator itself fails.
      if (highest + 1 < runs_of(p).back().vcn) {
        ASSERT_EQ(runlist_cut(&p, highest + 1), 0);
      }
      std::size_t pairs_at = le_u16(a, AttrHeader::kPairsOffset);
      u32 len = le_u32(a, AttrHeader::kLength);
      // Starting at the record's lowest VCN skips the unmapped element that decoding puts before a
      // later extent.
      int size = runlist_pairs_size(vol_.get(), p, lowest, INT_MAX);
      ASSERT_GT(size, 0);
      ASSERT_LE(pairs_at + size, len);
      Bytes enc(static_cast<std::size_t>(size));
      ASSERT_EQ(runlist_pairs_encode(vol_.get(), enc.data(), size, p, lowest,
                                     nullptr),
                0);
      // The comparison includes the closing zero byte, and it can hold only if the encoder picks
      // the same field widths as Windows did.
      EXPECT_EQ(enc, Bytes(a + pairs_at, a + pairs_at + size)) << hex(enc);
      ++attrs_checked;
    }
  }
  // Guards against a pass in which the loop found next to nothing to compare.
  EXPECT_GT(attrs_checked, 10);

  // The $LogFile read through its runlist starts with a restart page.
  Bytes rec2 = record(mft.get(), 2);
  ASSERT_FALSE(rec2.empty());
  for (std::size_t off : attributes(rec2)) {
    if (le_u32(rec2.data(), off) != 0x80) continue;
    RunlistPtr rl(
        runlist_from_pairs_new(vol_.get(), rec2.data() + off, nullptr));
    ASSERT_NE(rl, nullptr);
    Bytes page(4096);
    ASSERT_EQ(runlist_read(vol_.get(), rl.get(), 0, 4096, page.data()), 4096);
    EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "RSTR");
  }
}

TEST_F(RunlistWindowsVolume, ClustersAgreeWithIstat) {
  RunlistPtr mft = mft_runlist();
  ASSERT_NE(mft, nullptr);
  int compared = 0;
  for (s64 n : {0, 1, 2, 4, 6, 7, 9, 33, 34, 35}) {
    SCOPED_TRACE("record " + std::to_string(n));
    auto r = testing::run_program(
        {"/bin/sh", "-c", "istat '" + img_->path() + "' " + std::to_string(n)});
    // The shell returns 127 when the command does not exist; any other failure just leaves this
    // record out.
    if (r.status == 127) GTEST_SKIP() << "no istat";
    if (r.status != 0) continue;
    // The first non-resident $DATA the tool lists, and its clusters.
    std::vector<s64> oracle;
    std::size_t at = r.out.find("Type: $DATA (128-");
    if (at == std::string::npos) continue;
    std::size_t eol = r.out.find('\n', at);
    // A resident $DATA has its contents in the record and no clusters to compare.
    if (r.out.substr(at, eol - at).find("Non-Resident") == std::string::npos)
      continue;
    // The cluster numbers follow on the next lines, up to the next attribute's "Type:" line or the
    // end of the output.
    std::size_t pos = eol + 1;
    while (pos < r.out.size() && r.out.compare(pos, 5, "Type:") != 0) {
      std::size_t end = r.out.find('\n', pos);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(pos, end - pos);
      char* q = line.data();
      while (*q) {
        char* next;
        long long v = std::strtoll(q, &next, 10);
        // strtoll leaves next at q when it finds no further number, which ends the line and covers
        // trailing blanks.
        if (next == q) break;
        oracle.push_back(v);
        q = next;
      }
      pos = end + 1;
    }
    Bytes rec = record(mft.get(), n);
    ASSERT_FALSE(rec.empty());
    std::vector<s64> ours;
    for (std::size_t off : attributes(rec)) {
      const u8* a = rec.data() + off;
      // Once an attribute has yielded clusters the rest are skipped, to match the single attribute
      // taken from the tool's output.
      if (le_u32(a, 0) != 0x80 || a[8] != 1 || !ours.empty()) continue;
      RunlistPtr rl(runlist_from_pairs_new(vol_.get(), a, nullptr));
      ASSERT_NE(rl, nullptr);
      for (const RunEntry& e : runs_of(rl.get()))
        for (s64 c = 0; e.lcn >= 0 && c < e.length; ++c)
          ours.push_back(e.lcn + c);
    }
    if (oracle.empty()) continue;
    // Our runs cover the whole allocation and may go on after the tool's list ends, so only the
    // common front is compared, cluster by cluster and in order.
    ASSERT_GE(ours.size(), oracle.size());
    EXPECT_EQ(std::vector<s64>(ours.begin(), ours.begin() + oracle.size()),
              oracle);
    ++compared;
  }
  // Records may be left out above for several reasons; this makes sure that enough of them were
  // really compared.
  EXPECT_GE(compared, 5);
}

}  // namespace
}  // namespace oak
