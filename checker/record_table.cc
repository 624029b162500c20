/*
 * Keeps a byte of facts for each record and answers later passes from it. New records, and lookups
 * past the end or on a null table, read as "examine / ask", so a missing fact costs a reading
 * instead of skipping one. Sealing stores the device's write count for the validity test; the
 * other lookups don't make that test, so it has to be asked separately.
 */
#include "checker/record_table.h"

#include <cerrno>
#include <new>

#include "core/device.h"
#include "core/volume.h"

namespace oak {

RecordTable* chk_record_table_new(u64 records) {
  RecordTable* t = new (std::nothrow) RecordTable;
  if (!t) {
    errno = ENOMEM;
    return nullptr;
  }
  try {
    // Running out of memory and a count past the vector's limit both throw here, and both end as
    // ENOMEM.
    t->facts.assign(records, RT_EXAMINE | RT_MFT_ASK);
  } catch (const std::exception&) {
    delete t;
    errno = ENOMEM;
    return nullptr;
  }
  return t;
}

void chk_record_table_free(RecordTable* table) { delete table; }

void chk_record_table_seal(RecordTable* table, const Volume* vol) {
  if (!table || !vol || !vol->device) return;
  table->writes = vol->device->writes;
  table->complete = true;
}

bool chk_record_table_valid(const RecordTable* table, const Volume* vol) {
  return table && table->complete && vol && vol->device &&
         vol->device->writes == table->writes;
}

u8 chk_record_table_get(const RecordTable* table, u64 r) {
  if (!table || r >= table->facts.size()) return RT_EXAMINE | RT_MFT_ASK;
  return table->facts[r];
}

void chk_record_table_set(RecordTable* table, u64 r, u8 facts) {
  // Replaces the whole byte, earlier confirmations and marks included, so it must come before
  // them.
  if (table && r < table->facts.size()) table->facts[r] = facts;
}

void chk_record_table_confirm(RecordTable* table, u64 r, int ordinal) {
  if (!table || r >= table->facts.size() || ordinal < 0 || ordinal > 1) return;
  table->facts[r] |= ordinal == 0 ? RT_CONFIRMED_0 : RT_CONFIRMED_1;
}

bool chk_record_table_names_confirmed(const RecordTable* table, u64 r) {
  const u8 f = chk_record_table_get(table, r);
  // Facts 0x16 (two names, only name 0 confirmed) fail; 0x1E passes. RT_EXAMINE reaches the
  // default whatever was confirmed.
  switch (f & RT_NAMES_MASK) {
    case 0:
      return true;
    case 1:
      return (f & RT_CONFIRMED_0) != 0;
    case 2:
      return (f & (RT_CONFIRMED_0 | RT_CONFIRMED_1)) ==
             (RT_CONFIRMED_0 | RT_CONFIRMED_1);
    default:
      return false;
  }
}

void chk_record_table_mark(RecordTable* table, u64 r, u8 bits) {
  if (table && r < table->facts.size()) table->facts[r] |= bits;
}

bool chk_record_table_entry_good(const RecordTable* table, u64 dir, u64 r) {
  return table && dir < table->facts.size() && r < table->facts.size() &&
         (table->facts[dir] & RT_LISTED) && !(table->facts[r] & RT_UNCHECKED);
}

const DirReplay* chk_record_table_replay(const RecordTable* table, u64 dir) {
  if (!table || dir >= table->facts.size() || !(table->facts[dir] & RT_LISTED))
    return nullptr;
  const auto it = table->replays.find(dir);
  if (it == table->replays.end()) return nullptr;
  const DirReplay& d = it->second;
  // The pointer is into the table's own map and dies with the table.
  return d.whole && d.bad == 0 && d.waiting == 0 ? &d : nullptr;
}

}  // namespace oak
