// Runs of bits in bitmap attributes ($Bitmap, $MFT:$BITMAP): set or cleared
// through the attribute's value I/O, in bounded buffers, the neighbouring
// bits of a partly covered first or last byte read back and kept. Bit
// order as core/bitmap.h.
//
// Only bytes the value already holds are changed: a run that reaches past
// the initialised part of the value is refused (EIO) before anything is
// written, so a damaged caller cannot grow a bitmap by writing into it.
// Non-resident values are written in place over their clusters, resident
// ones through the attribute write path.
#pragma once

#include "core/types.h"

namespace oak {

struct AttrHandle;

// Sets or clears bits [first, first + count) of the bitmap attribute. 0 (also
// for count 0), or -1 with errno: EINVAL (null handle, negative first or
// count, value above 1), EIO (a run past the initialised value, a short
// read or write), EOPNOTSUPP (a compressed or encrypted value),
// or the I/O's errno. A failed fill stops at once; bytes already written
// stay written.
int bitmap_attr_fill_run(AttrHandle* handle, u8 value, s64 first, s64 count);
int bitmap_attr_set_run(AttrHandle* handle, s64 first, s64 count);
int bitmap_attr_clear_run(AttrHandle* handle, s64 first, s64 count);

}  // namespace oak
