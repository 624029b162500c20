// Reparse points: the $REPARSE_POINT value, the entry of the $R view index of
// $Extend/$Reparse, and the check of a value before it is stored.
//
// ReparsePointValue (the published reparse data buffer):
//   off  width  field
//   0    u32    reparse tag (mount point 0xA0000003, symbolic link 0xA000000C;
//               other tags are opaque data)
//   4    u16    data length: value size - 8
//   6    u16    reserved
//   8    u16    substitute name offset (from the start of the path buffer)
//   10   u16    substitute name length (bytes)
//   12   u16    print name offset
//   14   u16    print name length
//   16   -      mount point: path buffer (UTF-16)
//   16   u32    symbolic link: flags, bit 0 = relative target
//   20   -      symbolic link: path buffer
//
// ReparseIndexEntry (32 bytes):
//   0x00 u16 data offset 0x1C | 0x02 u16 data length 0 | 0x04 u32 0
//   0x08 u16 entry length 0x20 | 0x0A u16 key length 0x0C | 0x0C u16 flags 0
//   0x0E u16 0 | 0x10 u32 key: tag | 0x14 u64 key: file reference | 0x1C u32 0
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Inode;

struct ReparsePointValue {
  static constexpr std::size_t kTag = 0;
  static constexpr std::size_t kDataLength = 4;
  static constexpr std::size_t kReserved = 6;
  static constexpr std::size_t kSubstituteOffset = 8;
  static constexpr std::size_t kSubstituteLength = 10;
  static constexpr std::size_t kPrintOffset = 12;
  static constexpr std::size_t kPrintLength = 14;
  static constexpr std::size_t kMountPointPath = 16;
  static constexpr std::size_t kSymlinkFlags = 16;
  static constexpr std::size_t kSymlinkPath = 20;
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr u32 kSymlinkRelative = 0x1;
};

inline constexpr u32 kReparseTagMountPoint = 0xA0000003;
inline constexpr u32 kReparseTagSymlink = 0xA000000C;

struct ReparseIndexEntry {
  static constexpr std::size_t kDataOffset = 0x00;
  static constexpr std::size_t kDataLength = 0x02;
  static constexpr std::size_t kLength = 0x08;
  static constexpr std::size_t kKeyLength = 0x0A;
  static constexpr std::size_t kFlags = 0x0C;
  static constexpr std::size_t kKeyTag = 0x10;
  static constexpr std::size_t kKeyFileReference = 0x14;
  static constexpr std::size_t kSize = 0x20;
  static constexpr u16 kDataOffsetValue = 0x1C;
  static constexpr u16 kKeySize = 0x0C;
};

// Fill the 32-bit $R entry at `p` for a tag and the file's reference.
void reparse_index_entry_put(u8* p, u32 tag, u64 file_reference);

// 1 when `value` (size bytes) may be stored as the $REPARSE_POINT of `ni`:
// the data length agrees with the size, a mount point is only set on a
// directory, and a link's substitute name lies inside the value. 0 with
// EINVAL otherwise.
int reparse_data_check(const Inode* ni, const u8* value, std::size_t size);

// The check of reparse_data_check on the value alone, for a file that is
// (is_dir) or is not a directory: 1 when the value may be stored, 0 with
// EINVAL otherwise.
int reparse_value_check(bool is_dir, const u8* value, std::size_t size);

}  // namespace oak
