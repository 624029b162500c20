// Bit runs in bitmap attributes.
#include "attrs/bitmap_attr.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "core/inode.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr s64 kFillBufferBytes = 8192;

int fail_with(int err) {
  errno = err;
  return -1;
}

// Reads the one byte at `pos` of the value; short: EIO.
int read_byte(AttrHandle* h, s64 pos, u8* out) {
  const s64 got = attr_read_at(h, pos, 1, out);
  if (got == 1) return 0;
  if (got >= 0) errno = EIO;
  return -1;
}

void fill_bits(u8* byte, int from, int to, u8 value) {
  for (int b = from; b < to; ++b) {
    if (value)
      *byte = static_cast<u8>(*byte | (1u << b));
    else
      *byte = static_cast<u8>(*byte & ~(1u << b));
  }
}

}  // namespace

int bitmap_attr_fill_run(AttrHandle* h, u8 value, s64 first, s64 count) {
  if (!h || first < 0 || count < 0 || value > 1) return fail_with(EINVAL);
  if (count == 0) return 0;
  s64 end;
  if (__builtin_add_overflow(first, count, &end) || end > INT64_MAX - 7)
    return fail_with(EIO);
  // The last byte touched must already be part of the value.
  const s64 end_byte = (end + 7) >> 3;
  if (end_byte > h->initialized_size || end_byte > h->data_size)
    return fail_with(EIO);

  // Copies of the volume's bitmap bits are stale from the first write on,
  // whether the fill ends well or not.
  if (h->inode) vol_bitmaps_changed(h->inode->volume);
  const u8 fill = value ? 0xff : 0x00;
  std::vector<u8> buf(static_cast<std::size_t>(
      end_byte - (first >> 3) < kFillBufferBytes ? end_byte - (first >> 3)
                                                 : kFillBufferBytes));
  s64 bit = first;
  while (bit < end) {
    const s64 byte_pos = bit >> 3;
    s64 bytes = end_byte - byte_pos;
    if (bytes > kFillBufferBytes) bytes = kFillBufferBytes;
    std::memset(buf.data(), fill, static_cast<std::size_t>(bytes));
    const int head = static_cast<int>(bit & 7);
    const s64 chunk_end_bit =
        (byte_pos + bytes) * 8 < end ? (byte_pos + bytes) * 8 : end;
    const int tail = static_cast<int>(chunk_end_bit & 7);  // bits used in last
    if (head != 0 || tail != 0) {
      // A partly covered byte keeps its other bits: read it back first.
      if (head != 0 && read_byte(h, byte_pos, &buf[0]) != 0) return -1;
      if (tail != 0 && (bytes > 1 || head == 0) &&
          read_byte(h, byte_pos + bytes - 1,
                    &buf[static_cast<std::size_t>(bytes - 1)]) != 0)
        return -1;
      if (bytes == 1) {
        fill_bits(&buf[0], head, tail != 0 ? tail : 8, value);
      } else {
        if (head != 0) fill_bits(&buf[0], head, 8, value);
        if (tail != 0)
          fill_bits(&buf[static_cast<std::size_t>(bytes - 1)], 0, tail, value);
      }
    }
    // The bytes lie inside the value (checked above): a resident value is
    // changed in its record, clusters in place.
    const s64 put = (h->state & AH_NON_RESIDENT)
                        ? attr_write_in_place(h, byte_pos, bytes, buf.data())
                        : attr_write_at(h, byte_pos, bytes, buf.data());
    if (put < 0) return -1;
    if (put != bytes) return fail_with(EIO);
    bit = chunk_end_bit;
  }
  return 0;
}

int bitmap_attr_set_run(AttrHandle* h, s64 first, s64 count) {
  return bitmap_attr_fill_run(h, 1, first, count);
}

int bitmap_attr_clear_run(AttrHandle* h, s64 first, s64 count) {
  return bitmap_attr_fill_run(h, 0, first, count);
}

}  // namespace oak
