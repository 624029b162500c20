/*
 * Checks the calls that build, verify and adjust MFT records in memory, along with small helpers
 * for bits, inodes and record references. A test sets a version and a record size on a new Volume
 * and lets mft_record_prepare fill a byte vector. It then either compares the vector with bytes
 * laid down by put16 and put32, or patches a field and hands the record to the call under test.
 * The verify and step-back tests depend on a good record, so they assert that prepare succeeded
 * before going on.
 */
#include "core/mft.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fixup.h"
#include "core/inode.h"
#include "core/runlist.h"
#include "testing/temp_file.h"
#include "core/volume.h"

namespace oak {
namespace {

// Frees the struct with std::free alone, so no destructor runs and whatever its members point to
// is left untouched.
struct VolumeDeleter {
  void operator()(Volume* v) const { std::free(v); }
};

std::unique_ptr<Volume, VolumeDeleter> make_volume(u8 major, u8 minor,
                                                   u32 record_bytes) {
  std::unique_ptr<Volume, VolumeDeleter> vol(vol_new());
  vol->version_major = major;
  vol->version_minor = minor;
  vol->record_bytes = record_bytes;
  return vol;
}

// Writes the low byte first, so 0x1201 becomes 01 12. The index operator does no range check: off
// + 1 must lie inside the buffer.
void put16(std::vector<u8>& b, size_t off, u16 v) {
  b[off] = v & 0xff;
  b[off + 1] = v >> 8;
}
void put32(std::vector<u8>& b, size_t off, u32 v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xff;
}

// Empty records, written out field by field: usa offset/count, first
// attribute, bytes in use, and the record number of the 3.1 form.
TEST(MftRecordPrepare, EmptyRecordsAreByteExact) {
  // The columns depend on each other. The array has one slot for the update sequence number and
  // one per 512-byte sector, so 4096 bytes give 9. The first attribute follows it, rounded up to
  // 8: 0x2a + 18 = 0x3c becomes 0x40. The bytes in use end 8 later, at 0x48.
  struct Case {
    u8 major, minor;
    u32 size;
    u16 usa_offset, usa_count, first_attr;
    u32 in_use;
  };
  const Case cases[] = {
      {3, 0, 512, 0x2a, 2, 0x30, 0x38},  {3, 0, 1024, 0x2a, 3, 0x30, 0x38},
      {3, 0, 4096, 0x2a, 9, 0x40, 0x48}, {3, 1, 512, 0x30, 2, 0x38, 0x40},
      {3, 1, 1024, 0x30, 3, 0x38, 0x40}, {3, 1, 4096, 0x30, 9, 0x48, 0x50},
      {1, 2, 1024, 0x2a, 3, 0x30, 0x38}, {4, 0, 1024, 0x30, 3, 0x38, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.major) << "." << int(c.minor) << " " << c.size);
    auto vol = make_volume(c.major, c.minor, c.size);
    const u64 number = 0x12345678;
    std::vector<u8> want(c.size, 0);
    std::memcpy(want.data(), "FILE", 4);
    put16(want, 0x04, c.usa_offset);
    put16(want, 0x06, c.usa_count);
    put16(want, 0x10, 1);  // sequence
    put16(want, 0x14, c.first_attr);
    put32(want, 0x18, c.in_use);
    put32(want, 0x1c, c.size);
    // In the 0x2a form the array itself covers offset 0x2c, so only the 0x30 form can hold the
    // number there.
    if (c.usa_offset == 0x30) put32(want, 0x2c, static_cast<u32>(number));
    put16(want, c.usa_offset, 1);  // update sequence number
    put32(want, c.first_attr, 0xffffffff);

    // Garbage everywhere; the saved sector ends are left as they are.
    std::vector<u8> rec(c.size, 0xa5);
    // Slot 0 is the update sequence number, so the saved sector ends begin at slot 1.
    for (u32 i = 1; i < c.usa_count; ++i) {
      put16(rec, c.usa_offset + 2 * i, static_cast<u16>(0x1200 + i));
      put16(want, c.usa_offset + 2 * i, static_cast<u16>(0x1200 + i));
    }
    // The reference carries sequence 7 while the expected record holds 1: only the record number
    // is taken from it.
    ASSERT_EQ(0,
              mft_record_prepare(vol.get(), mref_make(number, 7), rec.data()));
    EXPECT_EQ(want, rec);
    EXPECT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
  }
}

TEST(MftRecordPrepare, Refusals) {
  auto vol31 = make_volume(3, 1, 1024);
  std::vector<u8> rec(1024, 0x5a);
  const std::vector<u8> before = rec;
  errno = 0;
  // 1 << 32 is the first number too large for the 32-bit field.
  EXPECT_EQ(-1, mft_record_prepare(vol31.get(), 1ULL << 32, rec.data()));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(before, rec);
  // The old form has no record number field, so any number goes.
  auto vol30 = make_volume(3, 0, 1024);
  EXPECT_EQ(0, mft_record_prepare(vol30.get(), 1ULL << 32, rec.data()));
  EXPECT_EQ(-1, mft_record_prepare(nullptr, 0, rec.data()));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, mft_record_prepare(vol31.get(), 0, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

TEST(MftRecordVerify, RefusesDamage) {
  auto vol = make_volume(3, 1, 1024);
  std::vector<u8> good(1024);
  ASSERT_EQ(0, mft_record_prepare(vol.get(), 5, good.data()));
  struct Case {
    const char* what;
    size_t off;
    int width;
    u32 value;
  };
  // Each row spoils one field of a record with 3 array slots at 0x30, its first attribute at 0x38
  // and 0x40 bytes in use. Five slots would end at 0x30 + 10 = 0x3a, past 0x38. With 0x3c bytes in
  // use, only 4 of the 8 needed after 0x38 remain.
  const Case cases[] = {
      {"magic", 0, 4, 0x44414142},  // "BAAD"
      {"allocated size", 0x1c, 4, 2048},
      {"first attribute past record", 0x14, 2, 1024},
      {"no room for end marker", 0x14, 2, 1024 - 4},
      {"in use past allocated", 0x18, 4, 1025},
      {"first attribute inside the header", 0x14, 2, 0x08},
      {"first attribute at 0x20", 0x14, 2, 0x20},
      {"first attribute inside the update sequence array", 0x14, 2, 0x30},
      {"update sequence array past the first attribute", 0x06, 2, 5},
      {"first attribute not 8-aligned", 0x14, 2, 0x3c},
      {"first attribute leaving no room for the end marker in use", 0x18, 4,
       0x3c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> rec = good;
    if (c.width == 2)
      put16(rec, c.off, static_cast<u16>(c.value));
    else
      put32(rec, c.off, c.value);
    errno = 0;
    EXPECT_EQ(-1, mft_record_verify(vol.get(), 0, rec.data()));
    EXPECT_EQ(EIO, errno);
  }
  // Edges that still hold: end marker exactly at the end, full record.
  std::vector<u8> rec = good;
  // 1016 + 8 = 1024 just fits. The bytes in use must grow too, or the attribute would start beyond
  // them.
  put16(rec, 0x14, 1024 - 8);
  put32(rec, 0x18, 1024);
  EXPECT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
}

TEST(MftUsnBack, LowersAndWraps) {
  auto vol = make_volume(3, 1, 1024);
  std::vector<u8> rec(1024);
  ASSERT_EQ(0, mft_record_prepare(vol.get(), 0, rec.data()));
  const struct {
    u16 before, after;
  } cases[] = {{5, 4}, {2, 1}, {1, 0xfffe}, {0, 0xfffe}, {0xffff, 0xfffe}};
  // Stepping back skips 0 and 0xffff: 1 goes to 0xfffe, not to 0.
  for (const auto& c : cases) {
    put16(rec, 0x30, c.before);
    ASSERT_EQ(0, mft_usn_back(rec.data()));
    EXPECT_EQ(c.after, le_u16(rec.data(), 0x30)) << c.before;
  }
  errno = 0;
  EXPECT_EQ(-1, mft_usn_back(nullptr));
  EXPECT_EQ(EINVAL, errno);
  put16(rec, 0x04, 0x1fe);  // array offset outside the first sector
  EXPECT_EQ(-1, mft_usn_back(rec.data()));
  EXPECT_EQ(EINVAL, errno);
}

TEST(MftBits, FirstZeroBitAndMftInode) {
  // Bits count from the lowest: 0xfb is 11111011, so the answer is 2. A full byte gives 8, one
  // past the last bit.
  EXPECT_EQ(0, mft_first_zero_bit(0x00));
  EXPECT_EQ(1, mft_first_zero_bit(0x01));
  EXPECT_EQ(4, mft_first_zero_bit(0xef));
  EXPECT_EQ(7, mft_first_zero_bit(0x7f));
  EXPECT_EQ(2, mft_first_zero_bit(0xfb));
  EXPECT_EQ(8, mft_first_zero_bit(0xff));

  // Value initialisation zeroes the record number, and record 0 is the MFT itself.
  Inode inode{};
  EXPECT_TRUE(mft_is_mft_inode(&inode));
  inode.record_number = 1;
  EXPECT_FALSE(mft_is_mft_inode(&inode));
  EXPECT_FALSE(mft_is_mft_inode(nullptr));
}

TEST(MftRef, Parts) {
  // The record number fills the low 48 bits, the sequence the high 16.
  const MftRef ref = mref_make(0x0000123456789abcULL, 0xbeef);
  EXPECT_EQ(0x0000123456789abcULL, mref_record(ref));
  EXPECT_EQ(0xbeef, mref_sequence(ref));
  EXPECT_EQ(0xbeef123456789abcULL, ref);
}

}  // namespace
}  // namespace oak
