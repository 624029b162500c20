// The open-attribute table on its own; its filling from dump records is
// tested with the reader in volume/journal_reader_test.cc.
#include "volume/journal_open_attr.h"

#include <gtest/gtest.h>

#include "volume/journal_reader.h"

namespace oak {
namespace {

TEST(JournalOpenAttrTable, InsertsInKeyOrderFromAnEmptyTable) {
  JournalReader rd{};
  for (u16 key : {u16{0x18}, u16{0x40}, u16{0x30}, u16{0x08}, u16{0x40}})
    ASSERT_NE(jrnl_open_attr_lookup(&rd, key, 4), nullptr);
  ASSERT_EQ(rd.open_attr_count, 4u);
  const u16 want[] = {0x08, 0x18, 0x30, 0x40};
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(rd.open_attrs[i]->key, want[i]);
  // A longer name enlarges the entry it finds.
  OpenAttrEntry* e = jrnl_open_attr_lookup(&rd, 0x30, 0x1fe);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name_room, 0x1fe);
  EXPECT_EQ(rd.open_attr_count, 4u);
  EXPECT_EQ(jrnl_reader_close(&rd), 0);
}

}  // namespace
}  // namespace oak
