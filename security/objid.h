// Object ids: the value of the get/set interface and the entry of the $O
// view index of $Extend/$ObjId.
//
// ObjIdValue (64 bytes; GUIDs of 16 bytes):
//   0 object id | 16 birth volume id | 32 birth object id | 48 domain id
// The $OBJECT_ID attribute itself holds the object id alone (16 bytes).
//
// ObjIdIndexEntry (88 bytes):
//   off   width  value
//   0x00  u16    data offset 0x20
//   0x02  u16    data length 0x38
//   0x04  u32    0
//   0x08  u16    entry length 0x58
//   0x0A  u16    key length 0x10
//   0x0C  u16    flags 0
//   0x0E  u16    0
//   0x10  16     key: the object id
//   0x20  u64    file reference (record number, sequence in bits 48-63)
//   0x28  16     birth volume id
//   0x38  16     birth object id
//   0x48  16     domain id
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct ObjIdValue {
  static constexpr std::size_t kObjectId = 0;
  static constexpr std::size_t kBirthVolumeId = 16;
  static constexpr std::size_t kBirthObjectId = 32;
  static constexpr std::size_t kDomainId = 48;
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kIdSize = 16;
};

struct ObjIdIndexEntry {
  static constexpr std::size_t kDataOffset = 0x00;
  static constexpr std::size_t kDataLength = 0x02;
  static constexpr std::size_t kLength = 0x08;
  static constexpr std::size_t kKeyLength = 0x0A;
  static constexpr std::size_t kFlags = 0x0C;
  static constexpr std::size_t kKey = 0x10;
  static constexpr std::size_t kFileReference = 0x20;
  static constexpr std::size_t kBirthVolumeId = 0x28;
  static constexpr std::size_t kBirthObjectId = 0x38;
  static constexpr std::size_t kDomainId = 0x48;
  static constexpr std::size_t kSize = 0x58;
  static constexpr u16 kDataOffsetValue = 0x20;
  static constexpr u16 kDataLengthValue = 0x38;
  static constexpr u16 kKeySize = 0x10;
};

// The 64-bit file reference of a record: number in bits 0-47, sequence
// number in bits 48-63.
inline u64 objid_file_reference(u64 record_number, u16 sequence) {
  return (record_number & 0xffffffffffffULL) |
         (static_cast<u64>(sequence) << 48);
}

// Fill the 88-byte $O entry at `p` for a 64-byte ObjIdValue and the file's
// reference.
void objid_index_entry_put(u8* p, const u8* value, u64 file_reference);

}  // namespace oak
