// $LogFile restart pages: the two pages at the start of the journal that say
// where the log stands and whether a client still has work in it. Layout,
// validity checks, the clean test, and the builder of the fresh clean page
// that both the journal reset and the formatter write.
//
// JournalRestartHeader (offset 0; update-sequence protected):
//   0x00 4  magic "RSTR" (or "CHKD")   0x04 u16 usa_offset  0x06 u16 usa_count
//   0x08 u64 chkdsk_lsn (0 in "RSTR")   0x10 u32 system_page_size
//   0x14 u32 log_page_size              0x18 u16 restart_area_offset
//   0x1a s16 minor_version              0x1c s16 major_version
//   0x1e     update sequence array (when usa_offset is 0x1e)
// JournalRestartArea (at restart_area_offset, 0x2c bytes):
//   0x00 u64 current_lsn  0x08 u16 log_clients  0x0a u16 client_free_list
//   0x0c u16 client_in_use_list  0x0e u16 flags (0x2 closed cleanly)
//   0x10 u32 seq_number_bits  0x14 u16 restart_area_length
//   0x16 u16 client_array_offset (from the area)  0x18 u64 file_size
//   0x20 u32 last_lsn_data_length  0x24 u16 record_header_length
//   0x26 u16 log_page_data_offset  0x28 u32 restart_log_open_count
// JournalClient (160 bytes each, at the client array offset):
//   0x00 u64 oldest_lsn  0x08 u64 client_restart_lsn  0x10 u16 prev_client
//   0x12 u16 next_client  0x14 u16 seq_number  0x16 6 reserved
//   0x1c u32 client_name_length (bytes)  0x20 128 client_name (UTF-16)
// List links and heads use 0xffff for "none".
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

struct AttrHandle;

struct JournalRestartHeader {
  static constexpr std::size_t kMagic = 0x00;
  static constexpr std::size_t kUsaOffset = 0x04;
  static constexpr std::size_t kUsaCount = 0x06;
  static constexpr std::size_t kChkdskLsn = 0x08;
  static constexpr std::size_t kSystemPageSize = 0x10;
  static constexpr std::size_t kLogPageSize = 0x14;
  static constexpr std::size_t kRestartAreaOffset = 0x18;
  static constexpr std::size_t kMinorVersion = 0x1a;
  static constexpr std::size_t kMajorVersion = 0x1c;
  static constexpr std::size_t kUsa = 0x1e;
  static constexpr u32 kBytes = 0x1e;

  static bool is_rstr(const u8* p) {
    return p[0] == 'R' && p[1] == 'S' && p[2] == 'T' && p[3] == 'R';
  }
  static bool is_chkd(const u8* p) {
    return p[0] == 'C' && p[1] == 'H' && p[2] == 'K' && p[3] == 'D';
  }
  static u16 usa_offset(const u8* p) { return le_u16(p, kUsaOffset); }
  static u16 usa_count(const u8* p) { return le_u16(p, kUsaCount); }
  static s64 chkdsk_lsn(const u8* p) { return le_s64(p, kChkdskLsn); }
  static u32 system_page_size(const u8* p) {
    return le_u32(p, kSystemPageSize);
  }
  static u32 log_page_size(const u8* p) { return le_u32(p, kLogPageSize); }
  static u16 restart_area_offset(const u8* p) {
    return le_u16(p, kRestartAreaOffset);
  }
  static s16 minor_version(const u8* p) { return le_s16(p, kMinorVersion); }
  static s16 major_version(const u8* p) { return le_s16(p, kMajorVersion); }
};

// JournalRestartArea.flags bit.
constexpr u16 kRestartAreaClean = 0x0002;
constexpr u16 kJournalNoClient = 0xffff;

struct JournalRestartArea {
  static constexpr std::size_t kCurrentLsn = 0x00;
  static constexpr std::size_t kLogClients = 0x08;
  static constexpr std::size_t kClientFreeList = 0x0a;
  static constexpr std::size_t kClientInUseList = 0x0c;
  static constexpr std::size_t kFlags = 0x0e;
  static constexpr std::size_t kSeqNumberBits = 0x10;
  static constexpr std::size_t kRestartAreaLength = 0x14;
  static constexpr std::size_t kClientArrayOffset = 0x16;
  static constexpr std::size_t kFileSize = 0x18;
  static constexpr std::size_t kLastLsnDataLength = 0x20;
  static constexpr std::size_t kRecordHeaderLength = 0x24;
  static constexpr std::size_t kLogPageDataOffset = 0x26;
  static constexpr std::size_t kRestartLogOpenCount = 0x28;
  static constexpr u32 kBytes = 0x2c;
};

struct JournalClient {
  static constexpr std::size_t kOldestLsn = 0x00;
  static constexpr std::size_t kClientRestartLsn = 0x08;
  static constexpr std::size_t kPrevClient = 0x10;
  static constexpr std::size_t kNextClient = 0x12;
  static constexpr std::size_t kSeqNumber = 0x14;
  static constexpr std::size_t kClientNameLength = 0x1c;
  static constexpr std::size_t kClientName = 0x20;
  static constexpr u32 kBytes = 160;
};

// The fresh clean restart page: 4096 bytes, zero but for the fields below.
struct JournalRestartPage {
  static constexpr u32 kBytes = 4096;
  static constexpr u16 kUsaOffset = 0x1e;
  static constexpr u16 kUsaCount = 9;
  static constexpr u32 kSystemPageSize = 0x1000;
  static constexpr u32 kLogPageSize = 0x1000;
  static constexpr u16 kRestartAreaOffset = 0x30;
  static constexpr u16 kRestartAreaLength = 0xe0;
  static constexpr u16 kClientArrayOffset = 0x40;
  static constexpr u16 kRecordHeaderLength = 0x30;
  static constexpr u16 kLogPageDataOffset = 0x40;
  static constexpr u32 kClientOffset = 0x70;  // client 0 in the page
};

// Largest system page size a restart page may claim.
constexpr u32 kJournalMaxSystemPage = 0x10000;

// Number of right shifts that bring v to zero (0 for 0; 20 for 0x80000).
int jrnl_bit_length(u64 v);

// Fills the first 4096 bytes of `page` with the fresh clean restart page for
// a $LogFile of log_file_bytes (written as its file size; sequence-number
// bits = 67 - bit length of it). No update-sequence protection is applied:
// the zero sequence number matches every zero sector end. 0, or -1 with
// EINVAL for a null page, fewer than 4096 bytes, or a negative size.
int jrnl_restart_page_build(u8* page, std::size_t page_bytes,
                            s64 log_file_bytes);

// Header checks on the first 512 bytes of a page read at `pos`. 1 valid.
int jrnl_restart_header_ok(const u8* page, s64 pos);
// Restart-area checks on the first 512 bytes of a page that passed the
// header check, for a journal of journal_bytes. 1 valid.
int jrnl_restart_area_ok(const u8* page, s64 journal_bytes);
// Client-list checks on a whole page of page_bytes. 1 valid.
int jrnl_client_lists_ok(const u8* page, std::size_t page_bytes);
// 1 when the journal holds nothing to replay (volume marked cleared, or the
// page says so), else 0. `log_data` is $LogFile's unnamed $DATA (may be null
// when the volume state is not to be consulted).
int jrnl_restart_says_clean(const AttrHandle* log_data, const u8* page);

// Reads and checks the restart page whose first 512 bytes (`first512`) were
// read at `pos` of $LogFile's unnamed $DATA: header and area checks, the
// whole page read, its protection removed (a damaged later sector is
// accepted when the whole area lies in the first), and the client lists of
// an "RSTR" page with a client in use. 0 with the page (malloc'd, caller
// frees) and its LSN (current LSN, or a "CHKD" page's checkdisk LSN) handed
// over when asked; EINVAL for a page that fails a check; ENOMEM or EIO when
// it cannot be read. Sets no errno of its own.
int jrnl_read_restart_page(AttrHandle* log_data, const u8* first512, s64 pos,
                           u8** page, s64* lsn);

// Looks for the valid restart page with the newest LSN in the first 4 GiB of
// $LogFile (blocks at 0, 512, 1024, 2048, ...). 1 when one is found (handed
// over when `page` is given, else freed; the caller frees it) or when every
// block read is 0xff (the volume is then marked VS_JOURNAL_CLEARED and no
// page is handed over); 0 when there is none, the journal is smaller than
// two restart pages and 48 log pages, its sizes do not nest (initialized
// <= data <= allocated), or a read failed.
int jrnl_probe_restart_pages(AttrHandle* log_data, u8** page);

// Resets the journal over the whole allocation: the data size set to the
// allocated size when it differs, the fresh restart page at 0 and 4096,
// 0xff from 8192 to the end, and the volume marked VS_JOURNAL_CLEARED. A
// volume already marked is left alone. 0, or -1 with errno: EIO for a
// resident $DATA, an allocation too small for the two pages and 48 log
// pages, a data or initialized size above the allocation, or a short
// write; the write path's errno otherwise. A failed write leaves the
// journal partly rewritten and the volume unmarked.
int jrnl_write_fresh_log(AttrHandle* log_data);

// Walks a buffer in lines of 16 bytes; the library issues no message, so
// nothing comes of it.
void jrnl_trace_bytes(const u8* buffer, std::size_t length);

}  // namespace oak
