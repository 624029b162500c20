/*
 * Checks bit order, 64-bit addressing, the previous value returned and the refusal of bad
 * arguments. Small vectors are compared as whole bytes, so a stray write to a neighbouring bit
 * shows up. The large case uses a mapped region, because a vector would fill a gigabyte with
 * zeros.
 */
#include "core/bitmap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "testing/testdata.h"

namespace oak {
namespace {

TEST(BitmapTest, LeastSignificantBitFirst) {
  std::vector<u8> bm(4, 0);
  bitmap_bit_set(bm.data(), 0, 1);
  bitmap_bit_set(bm.data(), 9, 1);
  bitmap_bit_set(bm.data(), 31, 1);
  // Bit 9 is bit 1 of byte 1, hence 0x02; bit 31 is bit 7 of byte 3, hence 0x80.
  EXPECT_EQ(bm, (std::vector<u8>{0x01, 0x02, 0x00, 0x80}));
  for (s64 k = 0; k < 32; ++k)
    EXPECT_EQ(bitmap_bit_get(bm.data(), k), (k == 0 || k == 9 || k == 31) ? 1
                                                                          : 0)
        << k;
  bitmap_bit_set(bm.data(), 9, 0);
  EXPECT_EQ(bm[1], 0x00);
  // Clearing and setting touch only their own bit.
  std::vector<u8> full(2, 0xFF);
  bitmap_bit_set(full.data(), 12, 0);
  EXPECT_EQ(full, (std::vector<u8>{0xFF, 0xEF}));
}

TEST(BitmapTest, BitsBeyondFourGigabitsAddressTheRightByte) {
  // Bit numbers are 64-bit: a large bitmap's high bits do not wrap. The
  // 1 GiB bitmap is mapped, not filled, so only the pages touched take
  // memory.
  const s64 bit = (s64{1} << 33) + 5;
  const size_t bytes = static_cast<size_t>((bit >> 3) + 1);
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  OAK_REQUIRE(map != MAP_FAILED, "cannot map 1 GiB of address space: " << std::strerror(errno));
  u8* bm = static_cast<u8*>(map);
  bitmap_bit_set(bm, bit, 1);
  EXPECT_EQ(bm[bytes - 1], 0x20);
  // Byte 2^30 modulo 2^29 is byte 0, where a bit number cut to 32 bits (5) would have landed.
  EXPECT_EQ(bm[static_cast<size_t>((bit >> 3) % (s64{1} << 29))], 0);
  EXPECT_EQ(bitmap_bit_get(bm, bit), 1);
  munmap(map, bytes);
}

TEST(BitmapTest, ChangeReturnsPreviousValue) {
  std::vector<u8> bm(1, 0);
  EXPECT_EQ(bitmap_bit_change(bm.data(), 3, 1), 0);
  EXPECT_EQ(bitmap_bit_change(bm.data(), 3, 1), 1);
  EXPECT_EQ(bitmap_bit_change(bm.data(), 3, 0), 1);
  EXPECT_EQ(bitmap_bit_change(bm.data(), 3, 0), 0);
  EXPECT_EQ(bm[0], 0);
}

TEST(BitmapTest, NullBitmapAndBadValues) {
  std::vector<u8> bm(1, 0x0F);
  // Bit 6 starts clear and bit 1 set, so a value of 2 taken as either 0 or 1 would alter one of
  // them.
  EXPECT_EQ(bitmap_bit_change(bm.data(), 6, 2), 0xFF);
  EXPECT_EQ(bitmap_bit_change(bm.data(), 1, 2), 0xFF);
  bitmap_bit_set(bm.data(), 6, 2);
  bitmap_bit_set(bm.data(), 1, 0xFF);
  EXPECT_EQ(bm[0], 0x0F);
  EXPECT_EQ(bitmap_bit_get(nullptr, 0), 0xFF);
  EXPECT_EQ(bitmap_bit_change(nullptr, 0, 1), 0xFF);
  bitmap_bit_set(nullptr, 0, 1);  // nothing, no crash
}

}  // namespace
}  // namespace oak
