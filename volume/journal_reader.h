// The $LogFile reader: record pages through a page cache, log records
// assembled (also across pages), the backward walk from the newest page to
// the oldest record the client still needs, the open-attribute table the
// dump records describe, and the selection of the records to redo. The
// library writes no log records; it only reads them.
//
// JournalRecordPageHeader (every record page; update-sequence protected):
//   0x00 4   "RCRD"          0x04 u16 usa_offset   0x06 u16 usa_count
//   0x08 u64 last LSN; in a buffer page of a 1.1 log its low 32 bits are
//            the byte position of the page it stands for
//   0x10 u32 flags (0x1: a record ends in this page)
//   0x14 u16 page count      0x16 u16 page position
//   0x18 u16 next record offset (where the next record would start)
//   0x20 u64 last end LSN    0x28     update sequence array
//   0x3c u32 (2.0 logs) byte position of the page a buffer page stands for
// Record data starts at H = 0x28 + align8(2 x usa_count).
//
// JournalRecordHeader (0x30 bytes, then the client data):
//   0x00 u64 this LSN   0x08 u64 client previous LSN  0x10 u64 undo-next LSN
//   0x18 u32 client data length   0x1c u16 client seq  0x1e u16 client index
//   0x20 u32 type (1 client, 2 checkpoint)   0x24 u32 transaction id
//   0x28 u16 record flags
// Client data of a client record:
//   0x30 u16 redo op   0x32 u16 undo op   0x34 u16 redo offset
//   0x36 u16 redo length  0x38 u16 undo offset  0x3a u16 undo length
//   0x3c u16 target attribute (open-attribute key)  0x3e u16 LCN count
//   0x40 u16 record offset  0x42 u16 attribute offset  0x44 u16 cluster index
//   0x46 u16 target flags   0x48 s64 target VCN   0x50 s64 x LCN count
// Redo data lies at redo offset + 0x30 with LCNs, + 0x28 without (undo
// likewise).
//
// Page numbers: 0 and 1 are the restart pages, 2 .. B-1 buffer pages (B = 4
// for a 1.1 log, 32 for 2.0), B .. (log bytes >> page shift) - 1 the
// circular record area. Log pages are 512 bytes to 64 KiB.
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

struct AttrHandle;
struct Inode;
struct Volume;

struct JournalRecordPageHeader {
  static constexpr std::size_t kLastLsn = 0x08;
  static constexpr std::size_t kFlags = 0x10;
  static constexpr std::size_t kPageCount = 0x14;
  static constexpr std::size_t kPagePosition = 0x16;
  static constexpr std::size_t kNextRecordOffset = 0x18;
  static constexpr std::size_t kLastEndLsn = 0x20;
  static constexpr std::size_t kUsa = 0x28;
  static constexpr std::size_t kV2Position = 0x3c;
  static constexpr u32 kFlagRecordEnds = 0x1;
};

struct JournalRecordHeader {
  static constexpr std::size_t kThisLsn = 0x00;
  static constexpr std::size_t kPreviousLsn = 0x08;
  static constexpr std::size_t kUndoNextLsn = 0x10;
  static constexpr std::size_t kClientDataLength = 0x18;
  static constexpr std::size_t kClientSeq = 0x1c;
  static constexpr std::size_t kClientIndex = 0x1e;
  static constexpr std::size_t kType = 0x20;
  static constexpr std::size_t kTransactionId = 0x24;
  static constexpr std::size_t kRecordFlags = 0x28;
  static constexpr std::size_t kRedoOp = 0x30;
  static constexpr std::size_t kUndoOp = 0x32;
  static constexpr std::size_t kRedoOffset = 0x34;
  static constexpr std::size_t kRedoLength = 0x36;
  static constexpr std::size_t kUndoOffset = 0x38;
  static constexpr std::size_t kUndoLength = 0x3a;
  static constexpr std::size_t kTargetAttribute = 0x3c;
  static constexpr std::size_t kLcnCount = 0x3e;
  static constexpr std::size_t kRecordOffset = 0x40;
  static constexpr std::size_t kAttributeOffset = 0x42;
  static constexpr std::size_t kClusterIndex = 0x44;
  static constexpr std::size_t kTargetFlags = 0x46;
  static constexpr std::size_t kTargetVcn = 0x48;
  static constexpr std::size_t kLcnList = 0x50;
  static constexpr u32 kBytes = 0x30;
  static constexpr u32 kTypeClient = 1;
  static constexpr u32 kTypeCheckpoint = 2;
};

// JournalOp: redo and undo operation codes.
enum JournalOp : u16 {
  JOP_NOOP = 0x00,
  JOP_COMPENSATION = 0x01,
  JOP_INIT_FILE_RECORD = 0x02,
  JOP_DEALLOC_FILE_RECORD = 0x03,
  JOP_WRITE_END_OF_FILE_RECORD = 0x04,
  JOP_CREATE_ATTRIBUTE = 0x05,
  JOP_DELETE_ATTRIBUTE = 0x06,
  JOP_UPDATE_RESIDENT_VALUE = 0x07,
  JOP_UPDATE_NONRESIDENT_VALUE = 0x08,
  JOP_UPDATE_MAPPING_PAIRS = 0x09,
  JOP_DELETE_DIRTY_CLUSTERS = 0x0a,
  JOP_SET_NEW_ATTRIBUTE_SIZES = 0x0b,
  JOP_ADD_INDEX_ENTRY_ROOT = 0x0c,
  JOP_DELETE_INDEX_ENTRY_ROOT = 0x0d,
  JOP_ADD_INDEX_ENTRY_ALLOCATION = 0x0e,
  JOP_DELETE_INDEX_ENTRY_ALLOCATION = 0x0f,
  JOP_WRITE_END_OF_INDEX_BUFFER = 0x10,
  JOP_SET_INDEX_ENTRY_VCN_ROOT = 0x11,
  JOP_SET_INDEX_ENTRY_VCN_ALLOCATION = 0x12,
  JOP_UPDATE_FILE_NAME_ROOT = 0x13,
  JOP_UPDATE_FILE_NAME_ALLOCATION = 0x14,
  JOP_SET_BITS = 0x15,
  JOP_CLEAR_BITS = 0x16,
  JOP_HOT_FIX = 0x17,
  JOP_END_TOP_LEVEL_ACTION = 0x18,
  JOP_PREPARE_TRANSACTION = 0x19,
  JOP_COMMIT_TRANSACTION = 0x1a,
  JOP_FORGET_TRANSACTION = 0x1b,
  JOP_OPEN_NONRESIDENT_ATTRIBUTE = 0x1c,
  JOP_OPEN_ATTRIBUTE_TABLE_DUMP = 0x1d,
  JOP_ATTRIBUTE_NAMES_DUMP = 0x1e,
  JOP_DIRTY_PAGE_TABLE_DUMP = 0x1f,
  JOP_TRANSACTION_TABLE_DUMP = 0x20,
  JOP_UPDATE_RECORD_DATA_ROOT = 0x21,
  JOP_UPDATE_RECORD_DATA_ALLOCATION = 0x22,
  JOP_WIN10_ACTION_35 = 0x23,
  JOP_WIN10_ACTION_36 = 0x24,
  JOP_WIN10_ACTION_37 = 0x25,
  JOP_COUNT = 0x26,
};

constexpr u32 kJournalPageSlots = 96;
constexpr u32 kJournalRecordSlots = 64;
constexpr u32 kJournalMinLogPage = 512;
constexpr u32 kJournalMaxLogPage = 0x10000;
// Longest attribute name a log record carries (255 UTF-16 units).
constexpr u32 kJournalMaxNameBytes = 0x1fe;

// A cached log page: `bytes` holds alloc_bytes + 0x28 bytes.
struct JournalPage {
  u32 number;       // page held (number + 1 while nothing was read)
  u32 alloc_bytes;  // page size it was allocated for
  u32 data_offset;  // H
  bool valid;
  u8* bytes;
};

// One collected record; `record` holds `length` bytes.
struct JournalRecordNode {
  JournalRecordNode* newer;
  JournalRecordNode* older;
  u32 flags;  // kNodeSelected
  u32 length;
  u8* record;
};
constexpr u32 kNodeSelected = 0x1;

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

struct JournalReader;
// Runs on the records selected for redo once the walk reached the oldest
// needed record; 0 or 1. Null means jrnl_redo_chain.
using JournalRedoFn = int (*)(JournalReader* rd, JournalRecordNode* oldest);

struct JournalReader {
  Volume* volume;
  Inode* log_inode;
  AttrHandle* log_data;
  u32 log_bytes;
  s64 oldest_lsn;
  s64 restart_lsn;
  s64 clean_oldest_lsn;
  u8 area_copy[44];
  u8 client_copy[160];
  u8 header_copy[30];
  u32 page_bytes;
  u32 page_shift;
  u32 redone_count;
  u32 undone_count;
  JournalRecordNode* list_head;  // oldest
  JournalRecordNode* list_tail;  // newest
  u32 open_attr_count;
  OpenAttrEntry** open_attrs;
  JournalPage* pages[kJournalPageSlots];
  int log_v2;
  JournalRedoFn redo;  // tests and the fuzz target replace the redo chain
};

// Opens $LogFile and its $DATA into a zeroed reader. 0, or -1 with EIO.
int jrnl_reader_open(JournalReader* rd, Volume* vol);
// Releases the $DATA handle and the inode and frees the pages and the
// open-attribute table. 0, or -1 with the errno of the inode release.
int jrnl_reader_close(JournalReader* rd);
// With `take`: copies header, area and first client of `page` (a whole
// restart page, checked by the caller) and sets the LSNs and the page size.
// Always sets clean_oldest_lsn to oldest_lsn. 1 when the area lacks the
// clean flag, else 0.
int jrnl_reader_load_restart(JournalReader* rd, const u8* page, int take);
// Finds and loads the restart page; the cached page 0 when it is "RSTR" of
// version 1.1 or 2.0 (log_v2 set for 2.0) and its log page size is a power
// of two of 512 to 64 KiB, else null.
const JournalPage* jrnl_restart_take(JournalReader* rd);

// Number of buffer pages (B) of the log.
u32 jrnl_buffer_pages(const JournalReader* rd);
// Pages in the whole log file.
u32 jrnl_log_pages(const JournalReader* rd);

// The valid cached page `n`, read on first use, or null (unreadable, past
// the file, or failing the record-page checks: update-sequence count
// P/512 + 1 with the array inside the page, H <= P - 0x30, every stride end
// matching). A page of 0xff bytes is valid and holds nothing. The pointer
// lasts until the next jrnl_page_get.
const JournalPage* jrnl_page_get(JournalReader* rd, u32 n);
// Removes the protection of a record page in place; 1 on a stride-end
// mismatch or an array that does not fit `size`, else 0.
int jrnl_page_unfix(JournalReader* rd, JournalPage* page, u32 size);
// Of two pages, the one whose last end LSN is strictly higher (the first on
// a tie; the other when one is null), or null when that is not "RCRD".
const JournalPage* jrnl_page_newer(const JournalPage* a, const JournalPage* b);
// The page before `page` in log order (skipping pages where no record
// ends, at most one lap of the record area), or null.
const JournalPage* jrnl_page_before(JournalReader* rd, const JournalPage* page);
// 1 when the record header (and, when `avail` holds them, its client
// fields) is sound, else 0. `avail` bytes of the record are readable.
int jrnl_record_sane(const u8* record, u32 avail);
// Offset of the first whole record to take from `page` after `prev`, `n`
// pages between them; 0 when there is none.
u32 jrnl_page_first_record(JournalReader* rd, u32 n, const JournalPage* page,
                           const JournalPage* prev);
// The first offset from H, in steps of 8, where a sound record header
// lies, or 0. Neither program calls it.
u32 jrnl_page_scan_record(JournalReader* rd, const JournalPage* page);
// Device byte offset of cluster `vcn` of $LogFile, or the negative answer
// of the cluster lookup. Neither program calls it.
s64 jrnl_vcn_to_offset(JournalReader* rd, s64 vcn);
// Lists and pushes the records of one page; 0 go on, 1 failure, 2 done.
int jrnl_page_collect(JournalReader* rd, u32 page_number, u32 n,
                      const JournalPage* page, const JournalPage* prev,
                      const JournalPage* next);
// Assembles the record starting at offset s of `page` from the later pages
// and pushes it; 0, 1 or 2 as jrnl_list_push.
int jrnl_list_push_spanning(JournalReader* rd, u32 page_number,
                            const JournalPage* page, const JournalPage* next,
                            u32 s);
// Pushes a copy of one record as the new oldest node; once its LSN is at or
// below the oldest needed one, builds the tables, selects and runs the
// redo: 2 when that succeeded, 1 when it failed; otherwise 0 (1 also when
// memory runs out).
int jrnl_list_push(JournalReader* rd, const u8* record, u32 length);
// Fills the open-attribute table from the dump records of the list. 0.
int jrnl_list_tables(JournalReader* rd);
// Selects the records to redo (no transaction, or a forgotten one, at or
// below the restart LSN).
void jrnl_list_settle(JournalReader* rd);
// Frees every node of the list.
void jrnl_list_free(JournalReader* rd);
// Walks the log back from the newest page; 0 (also when a lap ended
// without reaching the oldest needed record) or 1.
int jrnl_walk_back(JournalReader* rd, const JournalPage* page, u32 page_number,
                   const JournalPage* prev, u32 prev_number);
// Version 2.0: the buffer page with the highest last LSN; 0 with its number,
// or 1.
int jrnl_newest_buffer_page(JournalReader* rd, u32* number);

// Open-attribute table: the entry for `key` with room for name_bytes,
// made when missing (inserted in key order); null when memory runs out.
OpenAttrEntry* jrnl_open_attr_lookup(JournalReader* rd, u16 key,
                                     u32 name_bytes);
// Fills reference, LSN and type from a logged entry of `size` bytes (0x28 or
// 0x2c; other sizes change nothing).
void jrnl_open_attr_from_dump(OpenAttrEntry* e, const u8* logged, u32 size);
// The attribute name an OpenNonResidentAttribute record carries after its
// redo and undo data (none without an undo part), at most 0x1fe bytes and
// inside the record; null with 0 bytes when there is none.
const u8* jrnl_open_attr_name(const JournalRecordNode* node, u32* bytes);
// Byte length of UTF-16 text up to its first zero unit, below `limit`.
u32 jrnl_utf16_bytes(const u8* text, u32 limit);

// Logged record accessors (the caller checked length >= 0x50).
inline u16 jrnl_rec_u16(const JournalRecordNode* n, std::size_t off) {
  return le_u16(n->record, off);
}
inline s64 jrnl_rec_lsn(const u8* record) {
  return le_s64(record, JournalRecordHeader::kThisLsn);
}
// Offset of the redo (undo) data within the record.
u32 jrnl_redo_data_offset(const u8* record);
u32 jrnl_undo_data_offset(const u8* record);
// The later end of redo and undo data, rounded up to 8.
u32 jrnl_record_data_size(const u8* record);
// The redo (or undo) data of a node when it lies inside the record: its
// pointer and length; null otherwise (and for an empty part).
const u8* jrnl_logged_data(const JournalRecordNode* node, bool redo,
                           u32* length);

}  // namespace oak
