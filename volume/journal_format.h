// The formats of $LogFile's record pages and log records (the restart pages
// are in journal_restart.h), shared by the reader, the replay engine and
// the test builder of logs.
//
// JournalRecordPageHeader (every record page; update-sequence protected):
//   0x00 4   "RCRD"          0x04 u16 usa_offset   0x06 u16 usa_count
//   0x08 u64 last LSN; in a buffer page of a 1.1 log its low 32 bits are
//            the byte position of the page it stands for
//   0x10 u32 flags (0x1: a record ends in this page)
//   0x14 u16 page count      0x16 u16 page position
//   0x18 u16 next record offset (where the next record would start)
//   0x20 u64 last end LSN    0x28     update sequence array
//   0x3c u32 byte position of the page a buffer page or a tail copy stands
//            for (a header field only with 4 KiB pages, whose array ends
//            at 0x3a and whose record data starts at 0x40)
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
// likewise). A record is client data length + 0x30 bytes, at most 64 KiB.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/le.h"
#include "core/types.h"

namespace oak {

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

constexpr u32 kJournalMinLogPage = 512;
constexpr u32 kJournalMaxLogPage = 0x10000;
// Longest log record (header and client data).
constexpr u32 kJournalMaxRecordBytes = 0x10000;
// Longest attribute name a log record carries (255 UTF-16 units).
constexpr u32 kJournalMaxNameBytes = 0x1fe;

// Small helpers of the formats, in their own namespace for their short
// names. Sizes are rounded with align8 of core/le.h.
namespace jrnl_format {

inline bool magic_is(const u8* p, const char* magic) {
  return std::memcmp(p, magic, 4) == 0;
}
inline bool is_rcrd(const u8* p) { return magic_is(p, "RCRD"); }
// A page never written (or erased) begins with 0xffffffff.
inline bool is_erased(const u8* p) { return le_u32(p, 0) == 0xffffffffu; }
// Record data offset H of a record page whose array has `usa_count`
// entries.
inline u32 page_data_offset(u32 usa_count) {
  return JournalRecordPageHeader::kUsa + align8(2 * usa_count);
}

}  // namespace jrnl_format

}  // namespace oak
