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
//   bit 6     RT_UNCHECKED: an entry of a listed directory names the record
//             and was not found good by the scan (it failed, came after the
//             record, or was not kept)
//   bit 7     RT_LISTED: a directory whose every index entry the scan met
//             (and checked when it reached the record it names)
// Name k is the k-th $FILE_NAME the orphan scan's search would yield. The
// tree walk passes an entry of a listed directory that names a record the
// scan went through and did not mark unchecked: the scan found it good.
#pragma once

#include <unordered_map>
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
  RT_UNCHECKED = 0x40,
  RT_LISTED = 0x80,
};

// What the listing of a directory the scan listed handed the walk's
// callback for its subdirectories (and "." and ".."), in order: the walk
// takes these calls instead of listing the directory again once every
// entry of it was found good. A call: u8 name units, u8 name space, u32
// type, u64 reference, the units.
struct DirReplay {
  u32 waiting = 0;     // entries kept for records the scan has not reached
  u32 bad = 0;         // entries not found good
  bool whole = true;   // no entry of a free block was met
  std::vector<u8> calls;
};

struct RecordTable {
  std::vector<u8> facts;  // one per record scanned
  u64 writes = 0;         // Device.writes when the scan ended
  bool complete = false;  // the scan went through every record unhindered
  std::unordered_map<u64, DirReplay> replays;  // by directory record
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
// Sets the bits `bits` of record r's facts.
void chk_record_table_mark(RecordTable* table, u64 r, u8 bits);
// Whether the tree walk may pass the entry of directory `dir` that names
// record `r` (while the table is valid): dir is listed, r lies in the
// table and is not unchecked.
bool chk_record_table_entry_good(const RecordTable* table, u64 dir, u64 r);
// The calls the walk may take for directory `dir` instead of listing it:
// the scan listed it whole and found every entry good. Null otherwise.
const DirReplay* chk_record_table_replay(const RecordTable* table, u64 dir);

}  // namespace oak
