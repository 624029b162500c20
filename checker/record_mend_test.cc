/*
 * Holds chk_record_attrs_sane to hand-built 1024-byte records, whole ones giving 0 and damaged
 * ones 1.
 */
#include "checker/record_mend.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/le.h"
#include "core/mft.h"

namespace oak {
namespace {

// A record of one $STANDARD_INFORMATION-sized attribute and the end marker.
std::vector<u8> record_with(u32 type, u32 len, u32 in_use_delta = 0) {
  std::vector<u8> r(1024);
  le_put_u16(r.data(), FileRecord::kFirstAttrOffset, 0x38);
  le_put_u32(r.data(), 0x38, type);
  le_put_u32(r.data(), 0x3c, len);
  const u32 end = 0x38 + len;
  // No marker is written for a zero length, where it would overwrite the type at 0x38, nor where
  // it would fall outside the buffer, as with length 0x1000.
  if (len && end + 8 <= r.size()) le_put_u32(r.data(), end, 0xffffffffu);
  // For length 0x60 the marker lies at 0x98 and bytes in use is 0xa0; a delta of 8 makes it 0xa8,
  // which no longer matches the walk.
  le_put_u32(r.data(), FileRecord::kBytesInUse, end + 8 + in_use_delta);
  le_put_u32(r.data(), FileRecord::kBytesAllocated, 1024);
  return r;
}

TEST(RecordAttrsSane, Cases) {
  struct Case {
    const char* what;
    std::vector<u8> record;
    int result;
  };
  std::vector<u8> end_at_edge(1024);
  le_put_u16(end_at_edge.data(), FileRecord::kFirstAttrOffset, 1020);
  // The marker's type just fits, 1020 + 4 = 1024, but its 8 bytes would end at 1028.
  le_put_u32(end_at_edge.data(), 1020, 0xffffffffu);
  le_put_u32(end_at_edge.data(), FileRecord::kBytesInUse, 1028);
  le_put_u32(end_at_edge.data(), FileRecord::kBytesAllocated, 1024);
  std::vector<u8> first_past_end = record_with(0x10, 0x60);
  // The walk must refuse this offset before reading there, since 0xfffc is far outside the
  // 1024-byte buffer.
  le_put_u16(first_past_end.data(), FileRecord::kFirstAttrOffset, 0xfffc);
  const Case cases[] = {
      {"one attribute and the end marker", record_with(0x10, 0x60), 0},
      {"$LOGGED_UTILITY_STREAM", record_with(0x100, 0x60), 0},
      {"type 0x1000", record_with(0x1000, 0x60), 0},
      {"a zero length", record_with(0x10, 0), 1},
      {"a length past the record", record_with(0x10, 0x1000), 1},
      {"an unknown type", record_with(0x18, 0x60), 1},
      {"a type above 0x100", record_with(0x110, 0x60), 1},
      {"bytes in use past the marker", record_with(0x10, 0x60, 8), 1},
      {"the marker without its 8 bytes", end_at_edge, 1},
      {"a first offset past the record", first_past_end, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chk_record_attrs_sane(1024, c.record.data()), c.result);
  }
  // With a size of 16 the attribute at 0x38 is out of bounds, though the buffer holds it.
  EXPECT_EQ(chk_record_attrs_sane(16, record_with(0x10, 0x60).data()), 1);
}

}  // namespace
}  // namespace oak
