// The $LogFile reader: record pages through a page cache, log records
// assembled (also across pages), the backward walk from the newest page to
// the oldest record the client still needs, and the selection of the
// records to redo. The library writes no log records; it only reads them.
// The formats are in journal_format.h.
//
// Page numbers: 0 and 1 are the restart pages, 2 .. B-1 buffer pages, and
// B .. (log bytes >> page shift) - 1 the circular record area. Log pages
// are 512 bytes to 64 KiB.
//
// Where the record area starts (B) is read from the log itself, since
// Windows keeps more pages before it than the version alone says: a 1.1
// log has its two buffer pages 2 and 3, a 2.0 log its buffer pages from 2,
// and both may keep erased pages and tail copies of record pages after
// them (Windows 10 starts the record area at page 34 of a 4 KiB-page log).
// From page 4 (1.1) or 32 (2.0) on, B is the first page that is a record
// page in its own right: an "RCRD" page that is not a tail copy, a tail
// copy being a page whose position field at 0x3c (a header field of 4 KiB
// pages only) names another page. Erased pages (0xffffffff), pages that
// are not "RCRD" and pages that fail their update-sequence check are passed
// over. The search stops below page 64; a log without such a page keeps
// B = 4 (1.1) or 32 (2.0). So a young log walks back to B and ends there
// (the page before it, the last page, is erased), and a wrapped log walks
// from B on to the last page, never into the pages before B.
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"
#include "volume/journal_format.h"

namespace oak {

struct AttrHandle;
struct Inode;
struct JournalExtent;
struct OpenAttrEntry;
struct Volume;

// Page cache: record pages at slot (number & 63), the pages before the
// record area at 64 + number.
constexpr u32 kJournalRecordSlots = 64;
constexpr u32 kJournalBufferSlots = 64;
constexpr u32 kJournalPageSlots = kJournalRecordSlots + kJournalBufferSlots;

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
  // Where the record area starts (B): 0 until jrnl_restart_take found it.
  u32 first_page;
  // Bytes of the records in the node list: no more than the log holds, so
  // a hostile log cannot make the list outgrow the log it came from.
  u64 list_bytes;
  // Node visits of the last selection; it visits each node at most twice.
  u64 settle_visits;
  // The clusters no logged target but an MFT record may name, gathered by
  // the engine on first use: state 0 not yet, 1 ready, 2 failed.
  JournalExtent* kept_out;
  u32 kept_out_count;
  u32 kept_out_state;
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
// of two of 512 to 64 KiB, else null. Then finds where the record area
// starts (above).
const JournalPage* jrnl_restart_take(JournalReader* rd);

// Number of pages before the record area (B): as found by
// jrnl_restart_take, until then 4 for a 1.1 log and 32 for 2.0.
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
// memory runs out or the list would hold more bytes than the log).
int jrnl_list_push(JournalReader* rd, const u8* record, u32 length);
// Fills the open-attribute table from the dump records of the list. 0.
int jrnl_list_tables(JournalReader* rd);
// Selects the records to redo: every ForgetTransaction record, and at or
// below the restart LSN every record without a transaction and every
// record followed by a ForgetTransaction record of its transaction (ids are
// reused, so a record after the last forget of its id is unfinished work).
// One pass, newest first.
void jrnl_list_settle(JournalReader* rd);
// Frees every node of the list.
void jrnl_list_free(JournalReader* rd);
// Walks the log back from the newest page; 0 (also when a lap ended
// without reaching the oldest needed record) or 1.
int jrnl_walk_back(JournalReader* rd, const JournalPage* page, u32 page_number,
                   const JournalPage* prev, u32 prev_number);
// Version 2.0: of the buffer pages 2 .. B-1, the one with the highest last
// LSN; 0 with its number, or 1.
int jrnl_newest_buffer_page(JournalReader* rd, u32* number);

// Logged record accessors (the caller checked length >= 0x50).
inline u16 jrnl_rec_u16(const JournalRecordNode* n, std::size_t off) {
  return le_u16(n->record, off);
}
inline s64 jrnl_rec_lsn(const u8* record) {
  return le_s64(record, JournalRecordHeader::kThisLsn);
}

}  // namespace oak
