// The open-attribute table of a log replay.
#include "volume/journal_open_attr.h"

#include <cstdlib>
#include <cstring>

#include "core/le.h"
#include "volume/journal_apply.h"
#include "volume/journal_format.h"

namespace oak {

namespace {

using RH = JournalRecordHeader;

}  // namespace

u32 jrnl_utf16_bytes(const u8* text, u32 limit) {
  // Testing n + 1 keeps the two-byte read inside `limit`, so an odd last byte is never read and
  // the result is even: with limit 5 and no zero unit it is 4.
  u32 n = 0;
  while (n + 1 < limit && le_u16(text, n) != 0) n += 2;
  return n;
}

u32 jrnl_record_data_size(const u8* record) {
  const u32 redo = jrnl_redo_data_offset(record) + le_u16(record, RH::kRedoLength);
  const u32 undo = jrnl_undo_data_offset(record) + le_u16(record, RH::kUndoLength);
  // Without LCNs, redo offset 0x28 with length 9 ends at 0x59 and undo offset 0x38 with length 8
  // at 0x68, giving 0x68.
  return align8(redo > undo ? redo : undo);
}

void jrnl_open_attr_from_dump(OpenAttrEntry* e, const u8* logged, u32 size) {
  std::size_t ref_at, lsn_at, type_at;
  if (size == 0x28) {
    ref_at = 0x18;
    lsn_at = 0x20;
    type_at = 0x10;
  } else if (size == 0x2c) {
    ref_at = 0x10;
    lsn_at = 0x18;
    type_at = 0x24;
  } else {
    return;
  }
  // The top 16 bits of a file reference are its sequence number; the mask leaves the record
  // number.
  e->record = le_u64(logged, ref_at) & 0x0000ffffffffffffULL;
  e->lsn = le_u64(logged, lsn_at);
  e->type = le_u32(logged, type_at);
}

OpenAttrEntry* jrnl_open_attr_lookup(JournalReader* rd, u16 key,
                                     u32 name_bytes) {
  if (name_bytes > kJournalMaxNameBytes) name_bytes = kJournalMaxNameBytes;
  u32 lo = 0;
  u32 hi = rd->open_attr_count;
  OpenAttrEntry** t = rd->open_attrs;
  // Ends with lo at the last key not above `key`, or at 0 when there is none.
  while (lo + 1 < hi) {
    const u32 mid = (lo + hi) / 2;
    if (t[mid]->key <= key) {
      lo = mid;
      if (t[mid]->key == key) break;
    } else {
      hi = mid;
    }
  }
  if (lo < rd->open_attr_count && t[lo]->key == key) {
    OpenAttrEntry* e = t[lo];
    if (e->name_room < name_bytes) {
      u8* grown = static_cast<u8*>(std::realloc(e->name, name_bytes));
      if (!grown) return nullptr;
      e->name = grown;
      e->name_room = static_cast<u16>(name_bytes);
    }
    return e;
  }
  // An empty table takes the entry at 0; otherwise it goes after the last
  // key below it.
  u32 at;
  if (rd->open_attr_count == 0) {
    at = 0;
  } else if (lo == 0 && t[0]->key > key) {
    at = 0;
  } else {
    // With keys 0x18 and 0x40, key 0x30 leaves lo at 0 and goes in at 1.
    at = lo + 1;
  }
  auto* e = static_cast<OpenAttrEntry*>(std::calloc(1, sizeof(OpenAttrEntry)));
  if (!e) return nullptr;
  // At least one byte is requested because calloc may return null for size 0, which would read as
  // a failure.
  e->name = static_cast<u8*>(std::calloc(1, name_bytes ? name_bytes : 1));
  if (!e->name) {
    std::free(e);
    return nullptr;
  }
  e->name_room = static_cast<u16>(name_bytes);
  e->key = key;
  // Growing the array comes last, so a failure up to here leaves the table as it was. Entries are
  // held by pointer and keep their address when the array moves.
  auto** grown = static_cast<OpenAttrEntry**>(std::realloc(
      rd->open_attrs, sizeof(OpenAttrEntry*) * (rd->open_attr_count + 1)));
  if (!grown) {
    std::free(e->name);
    std::free(e);
    return nullptr;
  }
  rd->open_attrs = grown;
  std::memmove(grown + at + 1, grown + at,
               sizeof(OpenAttrEntry*) * (rd->open_attr_count - at));
  grown[at] = e;
  ++rd->open_attr_count;
  return e;
}

void jrnl_open_attr_free(JournalReader* rd) {
  for (u32 i = 0; i < rd->open_attr_count; ++i) {
    std::free(rd->open_attrs[i]->name);
    std::free(rd->open_attrs[i]);
  }
  std::free(rd->open_attrs);
  rd->open_attrs = nullptr;
  rd->open_attr_count = 0;
}

const u8* jrnl_open_attr_name(const JournalRecordNode* node, u32* bytes) {
  *bytes = 0;
  if (le_u16(node->record, RH::kUndoLength) == 0) return nullptr;
  const u32 at = jrnl_record_data_size(node->record);
  // Must precede the subtraction below, which would wrap around in u32 if the data ended past the
  // record.
  if (at >= node->length) return nullptr;
  u32 n = jrnl_utf16_bytes(node->record + at, node->length - at);
  if (n > kJournalMaxNameBytes) n = kJournalMaxNameBytes;
  *bytes = n;
  return node->record + at;
}

}  // namespace oak
