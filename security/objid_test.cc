/*
 * Checks the byte layout of an object-id index entry and how a 48-bit record number and a 16-bit
 * value above it pack into one reference. The expected bytes are spelled out by hand, so a moved
 * field fails the comparison.
 */
#include "security/objid.h"

#include <gtest/gtest.h>

#include <vector>

namespace oak {
namespace {

TEST(ObjId, IndexEntryLayout) {
  u8 value[ObjIdValue::kSize];
  for (int i = 0; i < 64; ++i) value[i] = static_cast<u8>(0x40 + i);
  // No expected byte is 0xAA, so one left unwritten shows up.
  std::vector<u8> e(ObjIdIndexEntry::kSize, 0xAA);
  u64 ref = objid_file_reference(0x123456789abcULL, 0x0102);
  EXPECT_EQ(ref, 0x0102123456789abcULL);
  objid_index_entry_put(e.data(), value, ref);

  std::vector<u8> want = {0x20, 0, 0x38, 0, 0, 0, 0, 0,
                          0x58, 0, 0x10, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) want.push_back(static_cast<u8>(0x40 + i));
  const u8 ref_bytes[] = {0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01};
  want.insert(want.end(), ref_bytes, ref_bytes + 8);
  for (int i = 16; i < 64; ++i) want.push_back(static_cast<u8>(0x40 + i));
  ASSERT_EQ(want.size(), 0x58u);
  EXPECT_EQ(e, want);
}

TEST(ObjId, FileReferenceKeepsRecordNumberTo48Bits) {
  EXPECT_EQ(objid_file_reference(0xffff000000000005ULL, 1), 0x0001000000000005ULL);
}

}  // namespace
}  // namespace oak
