// The record table's answers: whether a record's names were all found,
// from the names noted and the names confirmed; records past the table
// must be examined; the table holds only while the device is unwritten.
#include "checker/record_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/device.h"
#include "core/volume.h"

namespace oak {
namespace {

TEST(RecordTable, NamesConfirmed) {
  struct Case {
    u8 names;     // 0, 1, 2 or RT_EXAMINE
    int confirm;  // bit 0: name 0, bit 1: name 1
    bool passed;
  };
  const Case cases[] = {
      {0, 0, true},           {1, 0, false},          {1, 1, true},
      {1, 2, false},          {2, 1, false},          {2, 2, false},
      {2, 3, true},           {RT_EXAMINE, 3, false}, {RT_EXAMINE, 0, false},
  };
  std::unique_ptr<RecordTable, void (*)(RecordTable*)> t(
      chk_record_table_new(4), chk_record_table_free);
  ASSERT_TRUE(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.names) << "/" << c.confirm);
    chk_record_table_set(t.get(), 2, c.names | RT_MFT_SET);
    if (c.confirm & 1) chk_record_table_confirm(t.get(), 2, 0);
    if (c.confirm & 2) chk_record_table_confirm(t.get(), 2, 1);
    EXPECT_EQ(chk_record_table_names_confirmed(t.get(), 2), c.passed);
    EXPECT_EQ(chk_record_table_get(t.get(), 2) & RT_MFT_MASK, RT_MFT_SET);
  }
  // New records and those past the table are examined, their bits asked.
  EXPECT_FALSE(chk_record_table_names_confirmed(t.get(), 1));
  EXPECT_EQ(chk_record_table_get(t.get(), 4), RT_EXAMINE | RT_MFT_ASK);
  chk_record_table_confirm(t.get(), 9, 0);  // past the end: nothing
  EXPECT_FALSE(chk_record_table_names_confirmed(nullptr, 0));
}

TEST(RecordTable, ValidWhileTheDeviceIsUnwritten) {
  std::unique_ptr<RecordTable, void (*)(RecordTable*)> t(
      chk_record_table_new(1), chk_record_table_free);
  Device dev{};
  Volume vol{};
  vol.device = &dev;
  EXPECT_FALSE(chk_record_table_valid(t.get(), &vol));  // not sealed
  chk_record_table_seal(t.get(), &vol);
  EXPECT_TRUE(chk_record_table_valid(t.get(), &vol));
  dev_note_write(&dev);
  EXPECT_FALSE(chk_record_table_valid(t.get(), &vol));
}

}  // namespace
}  // namespace oak
