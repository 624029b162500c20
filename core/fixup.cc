#include "core/fixup.h"

#include <cerrno>

#include "core/le.h"

namespace oak {

namespace {

// Offset of the last two bytes of stride i.
inline std::size_t stride_end(u32 i) {
  return static_cast<std::size_t>(i + 1) * kFixupStrideBytes - 2;
}

}  // namespace

bool util_fixup_geometry_sane(const void* block, u32 size) {
  // A zero size is a multiple of 512 too, but then not even the header
  // could be read.
  if (!block || size == 0 || size % kFixupStrideBytes != 0) return false;
  const u16 usa_offset = le_u16(block, kFixupUsaOffset);
  const u16 usa_count = le_u16(block, kFixupUsaCount);
  // An array over usa_offset or usa_count would let the sequence number
  // rewrite them between apply and undo, and undo would then walk strides
  // outside the block. Every real block keeps its array well past them.
  if ((usa_offset & 1) || usa_offset < kFixupHeaderBytes) return false;
  if (static_cast<u32>(usa_count) != size / kFixupStrideBytes + 1) return false;
  return le_fits(size, usa_offset, static_cast<std::size_t>(usa_count) * 2);
}

int util_fixup_remove(void* block, u32 size) {
  if (!util_fixup_geometry_sane(block, size)) {
    errno = EINVAL;
    return -1;
  }
  const u16 usa_offset = le_u16(block, kFixupUsaOffset);
  const u32 strides = size / kFixupStrideBytes;
  const u16 usn = le_u16(block, usa_offset);

  // Check every stride before restoring any, so a torn block keeps all its
  // stride ends as read and only its magic changes.
  for (u32 i = 0; i < strides; ++i) {
    if (le_u16(block, stride_end(i)) != usn) {
      le_put_u32(block, kFixupMagic, kMagicBaad);
      errno = EIO;
      return -1;
    }
  }
  for (u32 i = 0; i < strides; ++i) {
    le_put_u16(block, stride_end(i), le_u16(block, usa_offset + 2 * (i + 1)));
  }
  return 0;
}

int util_fixup_remove_ex(void* block, u32 size, bool /*report*/) {
  return util_fixup_remove(block, size);
}

int util_fixup_apply(void* block, u32 size) {
  if (!util_fixup_geometry_sane(block, size)) {
    errno = EINVAL;
    return -1;
  }
  const u32 magic = le_u32(block, kFixupMagic);
  if (magic == kMagicBaad || magic == kMagicHole) {
    errno = EINVAL;
    return -1;
  }
  const u16 usa_offset = le_u16(block, kFixupUsaOffset);
  const u32 strides = size / kFixupStrideBytes;

  // 0 and 0xFFFF are never used as sequence numbers: 1..0xFFFE cycles.
  u16 usn = static_cast<u16>(le_u16(block, usa_offset) + 1);
  if (usn == 0xFFFF || usn == 0) usn = 1;
  le_put_u16(block, usa_offset, usn);

  for (u32 i = 0; i < strides; ++i) {
    le_put_u16(block, usa_offset + 2 * (i + 1), le_u16(block, stride_end(i)));
    le_put_u16(block, stride_end(i), usn);
  }
  return 0;
}

void util_fixup_undo_apply(void* block) {
  if (!block) return;
  const u16 usa_offset = le_u16(block, kFixupUsaOffset);
  const u16 usa_count = le_u16(block, kFixupUsaCount);
  for (u32 i = 0; i + 1 < usa_count; ++i) {
    le_put_u16(block, stride_end(i), le_u16(block, usa_offset + 2 * (i + 1)));
  }
}

}  // namespace oak
