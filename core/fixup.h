// Update-sequence (multi-sector) protection of blocks that span several
// 512-byte strides: "FILE", "INDX", "RSTR", "CHKD", "RCRD". It is applied
// before a block is written and removed after it is read; a block whose
// stride ends disagree (a torn write) is marked "BAAD".
//
// Header of every protected block (little-endian):
//   0x00  4  magic       "FILE", "INDX", "RSTR", "CHKD", "RCRD"; "BAAD" when
//                        found damaged; "HOLE" is never written
//   0x04 u16 usa_offset  byte offset of the update sequence array; even
//   0x06 u16 usa_count   u16 entries in the array: 1 + strides in the block
// The array holds the update sequence number (USN), then for each stride the
// two bytes that belong at its end. On disk, the last two bytes of every
// 512-byte stride hold the USN instead. Strides are 512 bytes whatever the
// sector size.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

constexpr u32 kFixupStrideBytes = 512;
constexpr std::size_t kFixupMagic = 0x00;
constexpr std::size_t kFixupUsaOffset = 0x04;
constexpr std::size_t kFixupUsaCount = 0x06;
// The array lies after these header fields, never over them.
constexpr std::size_t kFixupHeaderBytes = 0x08;

// Magic values as little-endian u32 (le_u32 of the first four bytes).
constexpr u32 kMagicFile = 0x454C4946;  // "FILE"
constexpr u32 kMagicIndx = 0x58444E49;  // "INDX"
constexpr u32 kMagicRstr = 0x52545352;  // "RSTR"
constexpr u32 kMagicChkd = 0x444B4843;  // "CHKD"
constexpr u32 kMagicRcrd = 0x44524352;  // "RCRD"
constexpr u32 kMagicBaad = 0x44414142;  // "BAAD"
constexpr u32 kMagicHole = 0x454C4F48;  // "HOLE"

// True when the header of `block` (`size` bytes) describes a usable array:
// size a non-zero multiple of 512, usa_offset even and past the 8 header
// bytes, the whole array inside the block, usa_count - 1 == size / 512.
// Reads nothing outside the block.
bool util_fixup_geometry_sane(const void* block, u32 size);

// Removes the protection after a read. 0; -1 with EINVAL for bad geometry
// (block untouched) or EIO when a stride end does not hold the USN (magic
// overwritten with "BAAD", nothing else changed).
int util_fixup_remove(void* block, u32 size);

// The same; `report` has no effect.
int util_fixup_remove_ex(void* block, u32 size, bool report);

// Applies the protection before a write: raises the USN (cycling 1..0xFFFE),
// saves every stride end into the array and stores the USN there. 0, or -1
// with EINVAL (null block, magic "BAAD" or "HOLE", bad geometry); a refused
// block is not written into.
int util_fixup_apply(void* block, u32 size);

// Puts the saved stride ends back after the write, so the block in memory is
// usable again; the USN stays raised. Call only on a block that
// util_fixup_apply accepted: the stride count is taken from its usa_count,
// which that call checked against the size.
void util_fixup_undo_apply(void* block);

}  // namespace oak
