// Feeds arbitrary blocks to the removal of update-sequence protection, and
// checks the apply / undo / remove round trip on what it accepts.
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fixup.h"
#include "core/le.h"

namespace {

using namespace oak;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// True when no byte of the array is also the end of some stride: only
// then are apply and remove exact inverses.
bool array_clear_of_stride_ends(const std::vector<u8>& b) {
  const u32 off = le_u16(b.data(), kFixupUsaOffset);
  const u32 end = off + 2u * le_u16(b.data(), kFixupUsaCount);
  for (u32 s = kFixupStrideBytes - 2; s < b.size(); s += kFixupStrideBytes)
    if (s + 2 > off && s < end) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size the caller claims; the buffer is exactly
  // that large, so any read or write past it is caught by the sanitizer.
  static const u32 kSizes[] = {0, 8, 500, 512, 1000, 1024, 1536, 2048, 4096};
  const u32 block_size = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  std::vector<u8> block(block_size);
  const size_t n = size - 1 < block_size ? size - 1 : block_size;
  if (n) std::memcpy(block.data(), data + 1, n);
  if (block_size < 8) {
    // Too small to hold a header: refused without reading it.
    require(util_fixup_remove(block_size ? block.data() : nullptr,
                              block_size) == -1);
    return 0;
  }

  const std::vector<u8> original = block;
  errno = 0;
  const int r = util_fixup_remove(block.data(), block_size);
  if (r != 0) {
    require(r == -1 && (errno == EINVAL || errno == EIO));
    // Refused: untouched, or only the magic replaced by "BAAD".
    require(std::memcmp(block.data() + 4, original.data() + 4,
                        block_size - 4) == 0);
    if (errno == EINVAL) require(block == original);
    if (errno == EIO) require(le_u32(block.data(), 0) == kMagicBaad);
    return 0;
  }
  require(util_fixup_geometry_sane(block.data(), block_size));

  // Round trip: apply, keep the bytes as they would go to disk, undo, and
  // remove from the disk copy: both must give back the same block.
  const u32 magic = le_u32(block.data(), 0);
  const std::vector<u8> removed = block;
  const int a = util_fixup_apply(block.data(), block_size);
  if (magic == kMagicBaad || magic == kMagicHole) {
    require(a == -1 && block == removed);
    return 0;
  }
  require(a == 0);
  std::vector<u8> on_disk = block;
  util_fixup_undo_apply(block.data());
  if (array_clear_of_stride_ends(removed)) {
    require(util_fixup_remove(on_disk.data(), block_size) == 0);
    require(on_disk == block);
    const u32 off = le_u16(removed.data(), kFixupUsaOffset);
    for (u32 i = 0; i < block_size; ++i)
      if (i < off || i >= off + 2u * le_u16(removed.data(), kFixupUsaCount))
        require(block[i] == removed[i]);
  }
  return 0;
}
