/*
 * Pins the descriptor hash and the exact bytes of the index entries, which have to stay fixed
 * because both end up on disk.
 */
#include "security/secure.h"

#include <gtest/gtest.h>

#include <vector>

namespace oak {
namespace {

TEST(Secure, RotateLeft) {
  EXPECT_EQ(sec_rotl(0x80000001u, 3), 0x0000000Cu);
  // Counts 0 and 32 both return the value unchanged; a plain pair of shifts would shift a 32-bit
  // value by 32, which is undefined in C++.
  EXPECT_EQ(sec_rotl(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(sec_rotl(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(sec_rotl(0xF0000000u, 4), 0x0000000Fu);
}

TEST(Secure, HashUsesWholeWordsOnly) {
  const u8 d[] = {1, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff};
  // h = rotl(0,3) + 1 = 1; h = rotl(1,3) + 2 = 10; the 3 trailing bytes are
  // not part of any word.
  EXPECT_EQ(sec_desc_hash(d, sizeof d), 10u);
  EXPECT_EQ(sec_desc_hash(d, 8), 10u);
  // With no whole word the hash keeps its starting value, 0.
  EXPECT_EQ(sec_desc_hash(d, 3), 0u);
  // Wrap-around modulo 2^32 and rotation of the high bits.
  const u8 e[] = {0xff, 0xff, 0xff, 0xff, 0x01, 0, 0, 0};
  // The sum wraps: 0xffffffff rotated is still 0xffffffff, and adding 1 gives 0.
  EXPECT_EQ(sec_desc_hash(e, 8), sec_rotl(0xffffffffu, 3) + 1u);
}

TEST(Secure, IndexEntryLayouts) {
  SdsEntryHeader h{0x12345678, 0x101, 0x80, 0x7C};
  // The 0xAA fill exposes any byte the writer skips, the zero fields included.
  std::vector<u8> sdh(SdhEntry::kSize, 0xAA);
  sec_sdh_entry_put(sdh.data(), h);
  const std::vector<u8> want_sdh = {
      24, 0, 20, 0, 0, 0, 0, 0, 48, 0, 8, 0, 0, 0, 0, 0,
      0x78, 0x56, 0x34, 0x12, 0x01, 0x01, 0, 0,               // key
      0x78, 0x56, 0x34, 0x12, 0x01, 0x01, 0, 0,               // data
      0x80, 0, 0, 0, 0, 0, 0, 0, 0x7C, 0, 0, 0,
      0x49, 0, 0x49, 0};
  EXPECT_EQ(sdh, want_sdh);

  std::vector<u8> sii(SiiEntry::kSize, 0xAA);
  sec_sii_entry_put(sii.data(), h);
  const std::vector<u8> want_sii = {
      20, 0, 20, 0, 0, 0, 0, 0, 40, 0, 4, 0, 0, 0, 0, 0,
      0x01, 0x01, 0, 0,                                       // key
      0x78, 0x56, 0x34, 0x12, 0x01, 0x01, 0, 0,
      0x80, 0, 0, 0, 0, 0, 0, 0, 0x7C, 0, 0, 0};
  EXPECT_EQ(sii, want_sii);

  // The header starts at byte 20, so its 64-bit offset field is read from byte 28, which is not
  // 8-byte aligned.
  SdsEntryHeader back = sec_sds_header_get(sii.data() + SiiEntry::kData);
  EXPECT_EQ(back.hash, h.hash);
  EXPECT_EQ(back.security_id, h.security_id);
  EXPECT_EQ(back.offset, h.offset);
  EXPECT_EQ(back.length, h.length);
}

}  // namespace
}  // namespace oak
