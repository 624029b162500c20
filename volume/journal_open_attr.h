// The open-attribute table of a log replay: one entry for each attribute
// the log's client had open, keyed by its offset in the logged table and
// kept sorted by that key, filled from the dump records and the
// OpenNonResidentAttribute records, through which the redo side finds the
// attribute a record targets.
//
// Logged open-attribute entries (dump records and OpenNonResidentAttribute):
//   size 0x28: reference at 0x18, LSN at 0x20, type at 0x10
//   size 0x2c: reference at 0x10, LSN at 0x18, type at 0x24
#pragma once

#include "core/types.h"
#include "volume/journal_reader.h"

namespace oak {

// One open attribute of the log's client (the table is sorted by key).
struct OpenAttrEntry {
  u64 record;  // 48-bit MFT record number
  u64 lsn;
  u32 type;    // 0: not yet known
  u16 key;     // offset in the logged open-attribute table
  u16 name_bytes;
  u16 name_room;
  u8* name;    // name_room bytes
};

// Open-attribute table: the entry for `key` with room for name_bytes,
// made when missing (inserted in key order); null when memory runs out.
OpenAttrEntry* jrnl_open_attr_lookup(JournalReader* rd, u16 key,
                                     u32 name_bytes);
// Fills reference, LSN and type from a logged entry of `size` bytes (0x28 or
// 0x2c; other sizes change nothing).
void jrnl_open_attr_from_dump(OpenAttrEntry* e, const u8* logged, u32 size);
// Frees every entry and the table.
void jrnl_open_attr_free(JournalReader* rd);
// The attribute name an OpenNonResidentAttribute record carries after its
// redo and undo data (none without an undo part), at most 0x1fe bytes and
// inside the record; null with 0 bytes when there is none.
const u8* jrnl_open_attr_name(const JournalRecordNode* node, u32* bytes);
// Byte length of UTF-16 text up to its first zero unit, below `limit`.
u32 jrnl_utf16_bytes(const u8* text, u32 limit);
// The later end of redo and undo data, rounded up to 8.
u32 jrnl_record_data_size(const u8* record);

}  // namespace oak
