// A $LogFile builder for tests: two restart pages naming one client in use,
// then log records laid down one after the other in the record area from a
// chosen page (wrapping from the last page to the first record page),
// every record page with its header and update-sequence protection, and
// the buffer pages that stand for the newest page. Log pages of 512 bytes
// to 64 KiB; versions 1.1 and 2.0.
//
// The record area starts at page 4 (1.1) or 32 (2.0), or later in the
// shape Windows writes: then the pages between are erased pages and (with
// 4 KiB pages, where the position field at 0x3c is a header field) tail
// copies of record pages, each naming the page it stands for.
//
// Page rules the builder follows (and the reader relies on): a record
// header never starts in the last 0x30 bytes of a page; a page's next
// record offset is the start of its last record when that one continues
// past the page, else the end of the last record ending in it, else 0; flag
// 0x1 is set when a record ends in the page.
#pragma once

#include <string>
#include <vector>

#include "core/types.h"

namespace oak::testing {

// One log record. Client records carry the operation fields and the LCN
// list; their redo data follows the LCNs, the undo data the redo data
// (8-aligned), then `tail` (the name of an OpenNonResidentAttribute).
struct JrnlRecord {
  s64 lsn = 0;
  u32 type = 1;  // 1 client, 2 checkpoint
  u32 transaction = 1;
  u16 redo_op = 0;
  u16 undo_op = 0;
  std::vector<u8> redo;
  std::vector<u8> undo;
  std::vector<u8> tail;
  u16 target_attribute = 0;
  u16 record_offset = 0;
  u16 attribute_offset = 0;
  u16 cluster_index = 0;
  u16 target_flags = 0;
  u16 record_flags = 0;
  s64 target_vcn = 0;
  std::vector<s64> lcns;
  u32 pad = 0;  // extra zero bytes of client data (a multiple of 8)
  std::vector<u8> raw;  // when set: the whole record as it stands
};

struct JrnlLog {
  u32 page_bytes = 4096;
  bool v2 = false;
  u32 log_bytes = 2 << 20;
  u32 first_record_page = 0;  // 0: 4 for 1.1, 32 for 2.0
  u32 start_page = 0;         // 0: the first record page
  // A wrapped log: the record pages no record reaches hold a record of an
  // earlier lap each (LSN 1, a transaction never forgotten) instead of
  // being erased.
  bool earlier_lap = false;
  s64 oldest_lsn = 0;  // 0: the first record's LSN
  s64 restart_lsn = 0;
  bool clean = false;
  // Buffer pages: for 1.1 the newest page's copy goes to page 2 (or 3),
  // for 2.0 to page 2 + older_copies after that many copies of earlier
  // pages.
  bool newest_in_page3 = false;
  u32 older_copies = 0;
  s64 newest_last_end_lsn = 0;  // 0: that of the newest page
  std::vector<JrnlRecord> records;
};

// Where each record lies: page and offset of its first byte, and the page
// holding its last byte.
struct JrnlPlace {
  u32 start_page;
  u32 start_offset;
  u32 end_page;
};

// The record's bytes.
std::vector<u8> jrnl_record_bytes(const JrnlRecord& r);
// The whole $LogFile. `places` (when given) gets where each record lies.
std::vector<u8> jrnl_build_log(const JrnlLog& log,
                               std::vector<JrnlPlace>* places = nullptr);
// Record data offset H of a log of `page_bytes`.
u32 jrnl_builder_data_offset(u32 page_bytes);

// Writes `bytes` over the start of the $LogFile of the image (through the
// library; the volume is mounted without a journal test). "" or the reason.
std::string jrnl_install_log(const std::string& image,
                             const std::vector<u8>& bytes);

// Makes the journal of the image unclean as a stop would leave it: in both
// restart pages a client in use, the clean flag cleared and the client's
// oldest LSN `oldest`. "" or the reason.
std::string jrnl_make_unclean(const std::string& image, s64 oldest);

}  // namespace oak::testing
