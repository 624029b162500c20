// What the shared MFT scan (checker/mft_scan.h) learned of every record, a
// byte a record, for the passes after it: the orphan scan skips a record
// whose names the tree walk found in their parents' indexes, and the
// MFT-bitmap check takes the bit each record should have. The facts hold
// as long as nothing was written to the device since the scan ended
// (chk_record_table_valid): a repair anywhere makes every later pass do
// its own reading again, as it did before there was a scan.
//
// One byte of RecordTable.facts:
//   bits 0-1  the names the orphan scan judges, all of which the walk
//             must find (1 or 2; 0: a directory without names), or
//             RT_EXAMINE (3): the record must be examined in full
//   bit 2     the tree walk found name 0 in its parent's index
//   bit 3     the tree walk found name 1 in its parent's index
//   bits 4-5  the MFT-bitmap bit: RT_MFT_CLEAR, RT_MFT_SET, or RT_MFT_ASK
//             (the record must be looked at when the check runs)
// Name k is the k-th $FILE_NAME the orphan scan's search would yield.
#pragma once

#include <vector>

#include "core/types.h"

namespace oak {

struct Volume;

enum RecordFact : u8 {
  RT_NAMES_MASK = 0x03,
  RT_EXAMINE = 0x03,
  RT_CONFIRMED_0 = 0x04,
  RT_CONFIRMED_1 = 0x08,
  RT_MFT_MASK = 0x30,
  RT_MFT_CLEAR = 0x00,
  RT_MFT_SET = 0x10,
  RT_MFT_ASK = 0x20,
};

struct RecordTable {
  std::vector<u8> facts;  // one per record scanned
  u64 writes = 0;         // Device.writes when the scan ended
  bool complete = false;  // the scan went through every record unhindered
};

// A table for `records` records, every fact "examine / ask"; null with
// ENOMEM.
RecordTable* chk_record_table_new(u64 records);
void chk_record_table_free(RecordTable* table);

// Marks the table complete as of now.
void chk_record_table_seal(RecordTable* table, const Volume* vol);
// Whether the facts still describe the volume: complete, and no write to
// its device since.
bool chk_record_table_valid(const RecordTable* table, const Volume* vol);

// The facts of record r (RT_EXAMINE | RT_MFT_ASK past the table's end).
u8 chk_record_table_get(const RecordTable* table, u64 r);
void chk_record_table_set(RecordTable* table, u64 r, u8 facts);
// The tree walk found name `ordinal` (0 or 1) of record r in its parent.
void chk_record_table_confirm(RecordTable* table, u64 r, int ordinal);
// Whether the orphan scan may pass over record r: it holds no name to look
// up, or every one it would look up was confirmed.
bool chk_record_table_names_confirmed(const RecordTable* table, u64 r);

}  // namespace oak
