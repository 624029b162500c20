// Bit operations on bitmaps. Bit k of a bitmap is bit (k mod 8) of byte
// k / 8, least significant bit first; this holds for $Bitmap (one bit per
// cluster), $MFT:$BITMAP (one bit per record), index bitmaps and every
// in-memory copy of them. A bit value is 0 or 1.
//
// The in-memory operations take no bitmap size: the bit number must lie
// inside the caller's buffer (0 <= bit < 8 x its bytes). Callers that take
// bit numbers from disk bound them before the call:
// - the checker's cluster accounting: LCNs of runs against the volume's
//   cluster count (and its bitmap window), before marking them;
// - the checker's MFT-bitmap check and orphan scan: record numbers against
//   the records that the MFT data and its bitmap hold;
// - the journal replay's set/clear-bits operations: first bit and count
//   from the log record against the clusters it read, in its target-range
//   tests.
// The formatter sets bits of its own layout, not of anything read.
#pragma once

#include "core/types.h"

namespace oak {

// Sets (value 1) or clears (value 0) bit `bit`. Nothing for a null bitmap
// or a value above 1.
void bitmap_bit_set(u8* bitmap, s64 bit, u8 value);

// 0 or 1; 0xFF for a null bitmap.
u8 bitmap_bit_get(const u8* bitmap, s64 bit);

// Sets the bit to `value` and returns its previous value (0 or 1); 0xFF and
// no change for a null bitmap or a value above 1.
u8 bitmap_bit_change(u8* bitmap, s64 bit, u8 value);

}  // namespace oak
