// The $Secure store's on-disk entries and the $SDS hash.
//
// Each distinct descriptor lives once in the $SDS stream under a security id,
// indexed by id in $SII and by hash in $SDH.
//
// SdsEntryHeader (20 bytes; also the data part of both index entries):
//   off  width  field
//   0    u32    hash of the descriptor
//   4    u32    security id
//   8    u64    offset of this entry (its header) in $SDS
//   16   u32    length: 20 + descriptor length
// The descriptor follows the header. Entries start on 16-byte boundaries in
// the even 256 KiB halves of $SDS; each is mirrored 256 KiB later.
//
// SiiEntry (40 bytes, an index entry keyed by security id):
//   0 u16 data offset 20 | 2 u16 data length 20 | 4 u32 0 | 8 u16 length 40
//   10 u16 key length 4 | 12 u16 flags 0 | 14 u16 0 | 16 u32 key: security id
//   20 SdsEntryHeader
//
// SdhEntry (48 bytes, keyed by hash then security id):
//   0 u16 data offset 24 | 2 u16 data length 20 | 4 u32 0 | 8 u16 length 48
//   10 u16 key length 8 | 12 u16 flags 0 | 14 u16 0 | 16 u32 key: hash
//   20 u32 key: security id | 24 SdsEntryHeader | 44 u32 0x00490049 ("II")
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct SdsEntryHeader {
  u32 hash;
  u32 security_id;
  u64 offset;
  u32 length;

  static constexpr std::size_t kHash = 0;
  static constexpr std::size_t kSecurityId = 4;
  static constexpr std::size_t kOffset = 8;
  static constexpr std::size_t kLength = 16;
  static constexpr std::size_t kSize = 20;
};

struct SiiEntry {
  static constexpr std::size_t kDataOffset = 0;
  static constexpr std::size_t kDataLength = 2;
  static constexpr std::size_t kLength = 8;
  static constexpr std::size_t kKeyLength = 10;
  static constexpr std::size_t kFlags = 12;
  static constexpr std::size_t kKeySecurityId = 16;
  static constexpr std::size_t kData = 20;
  static constexpr std::size_t kSize = 40;
  static constexpr u16 kKeySize = 4;
};

struct SdhEntry {
  static constexpr std::size_t kDataOffset = 0;
  static constexpr std::size_t kDataLength = 2;
  static constexpr std::size_t kLength = 8;
  static constexpr std::size_t kKeyLength = 10;
  static constexpr std::size_t kFlags = 12;
  static constexpr std::size_t kKeyHash = 16;
  static constexpr std::size_t kKeySecurityId = 20;
  static constexpr std::size_t kData = 24;
  static constexpr std::size_t kPadding = 44;
  static constexpr std::size_t kSize = 48;
  static constexpr u16 kKeySize = 8;
  static constexpr u32 kPaddingValue = 0x00490049;
};

// $SDS geometry and ids.
inline constexpr u64 kSdsHalfSize = 256 * 1024;   // entries / mirror halves
inline constexpr u64 kSdsEntryAlign = 16;
inline constexpr u32 kFirstSecurityId = 0x100;

// Reads / writes the 20-byte header at `p` (the caller checks the bytes fit).
SdsEntryHeader sec_sds_header_get(const u8* p);
void sec_sds_header_put(u8* p, const SdsEntryHeader& h);

// Fill a whole 40-byte $SII or 48-byte $SDH entry for the header.
void sec_sii_entry_put(u8* p, const SdsEntryHeader& h);
void sec_sdh_entry_put(u8* p, const SdsEntryHeader& h);

// 32-bit left rotation.
u32 sec_rotl(u32 value, unsigned bits);
// $SDS hash of a descriptor of `length` bytes: over its little-endian u32
// words (the length rounded down to 4), h = rotl(h, 3) + word.
u32 sec_desc_hash(const u8* sd, std::size_t length);

}  // namespace oak
