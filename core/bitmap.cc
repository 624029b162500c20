/*
 * Splits a bit number into a byte index (bit >> 3) and a mask from its low three bits, with no
 * bounds check.
 */
#include "core/bitmap.h"

namespace oak {

void bitmap_bit_set(u8* bitmap, s64 bit, u8 value) {
  if (!bitmap || value > 1) return;
  const u8 mask = static_cast<u8>(1u << (bit & 7));
  if (value)
    bitmap[bit >> 3] |= mask;
  else
    bitmap[bit >> 3] &= static_cast<u8>(~mask);
}

u8 bitmap_bit_get(const u8* bitmap, s64 bit) {
  if (!bitmap) return 0xFF;
  return (bitmap[bit >> 3] >> (bit & 7)) & 1;
}

u8 bitmap_bit_change(u8* bitmap, s64 bit, u8 value) {
  if (!bitmap || value > 1) return 0xFF;
  // Read first, since the write below replaces the bit.
  const u8 old = bitmap_bit_get(bitmap, bit);
  bitmap_bit_set(bitmap, bit, value);
  return old;
}

}  // namespace oak
