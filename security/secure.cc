/*
 * Converts $SDS entry headers between memory and their little-endian disk form, and computes the
 * descriptor hash. Both index writers work in the same order: index_entry_head clears and fills
 * the common 16 bytes, then come the key and a copy of the $SDS header as data. Nothing here
 * checks buffer sizes, so callers must provide the full entry.
 */
#include "security/secure.h"

#include "core/le.h"

namespace oak {

SdsEntryHeader sec_sds_header_get(const u8* p) {
  SdsEntryHeader h;
  h.hash = le_u32(p, SdsEntryHeader::kHash);
  h.security_id = le_u32(p, SdsEntryHeader::kSecurityId);
  h.offset = le_u64(p, SdsEntryHeader::kOffset);
  h.length = le_u32(p, SdsEntryHeader::kLength);
  return h;
}

void sec_sds_header_put(u8* p, const SdsEntryHeader& h) {
  le_put_u32(p, SdsEntryHeader::kHash, h.hash);
  le_put_u32(p, SdsEntryHeader::kSecurityId, h.security_id);
  le_put_u64(p, SdsEntryHeader::kOffset, h.offset);
  le_put_u32(p, SdsEntryHeader::kLength, h.length);
}

// Both index entries open with the same 16-byte index-entry header; only the
// sizes differ.
static void index_entry_head(u8* p, u16 data_offset, u16 length,
                             u16 key_length) {
  for (std::size_t i = 0; i < 16; ++i) p[i] = 0;
  le_put_u16(p, 0, data_offset);
  le_put_u16(p, 2, SdsEntryHeader::kSize);
  le_put_u16(p, 8, length);
  le_put_u16(p, 10, key_length);
}

void sec_sii_entry_put(u8* p, const SdsEntryHeader& h) {
  index_entry_head(p, SiiEntry::kData, SiiEntry::kSize, SiiEntry::kKeySize);
  le_put_u32(p, SiiEntry::kKeySecurityId, h.security_id);
  sec_sds_header_put(p + SiiEntry::kData, h);
}

void sec_sdh_entry_put(u8* p, const SdsEntryHeader& h) {
  index_entry_head(p, SdhEntry::kData, SdhEntry::kSize, SdhEntry::kKeySize);
  le_put_u32(p, SdhEntry::kKeyHash, h.hash);
  le_put_u32(p, SdhEntry::kKeySecurityId, h.security_id);
  sec_sds_header_put(p + SdhEntry::kData, h);
  le_put_u32(p, SdhEntry::kPadding, SdhEntry::kPaddingValue);
}

u32 sec_rotl(u32 value, unsigned bits) {
  // Masking keeps the shift below 32, and 0 returns early because a right shift by 32 is undefined
  // for a u32.
  bits &= 31;
  if (bits == 0) return value;
  return (value << bits) | (value >> (32 - bits));
}

u32 sec_desc_hash(const u8* sd, std::size_t length) {
  u32 h = 0;
  // Up to three trailing bytes are left out: a length of 10 hashes bytes 0 to 7. Different
  // descriptors can therefore share a hash.
  for (std::size_t off = 0; off + 4 <= length; off += 4)
    h = sec_rotl(h, 3) + le_u32(sd, off);
  return h;
}

}  // namespace oak
