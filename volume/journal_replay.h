// The redo engine: for each log record selected by the reader, the target
// it changes (an MFT record, an index block or plain clusters named by the
// record's LCN list), the LSN test that skips a target already newer than
// the record, and the handler of the record's redo operation. Every
// primitive compares before it writes: a target that already holds the
// logged state is left alone. Results are 0 for success, 1 for failure;
// the first failing record ends the replay.
//
// Every byte read from the logged record or the target lies inside it: a
// record whose offsets or lengths would reach outside is refused. LCNs lie
// in [0, cluster count), and a target lies inside the clusters it names.
//
// Logged open-attribute entries (dump records and OpenNonResidentAttribute):
//   size 0x28: reference at 0x18, LSN at 0x20, type at 0x10
//   size 0x2c: reference at 0x10, LSN at 0x18, type at 0x24
#pragma once

#include "core/types.h"
#include "volume/journal_reader.h"

namespace oak {

struct Volume;

// Target kinds.
enum JournalTargetKind : int {
  JTK_NONE = 0,
  JTK_MFT_RECORD = 1,
  JTK_INDEX_BLOCK = 2,
  JTK_CLUSTERS = 3,
};

// Record flags (record header 0x28) and target flags (0x46) the engine
// reads.
constexpr u16 kJournalRecFlagTarget2 = 0x2;
constexpr u16 kJournalRecFlagTarget4 = 0x4;
constexpr u16 kJournalTargetMft = 0x2;
constexpr u16 kJournalTargetIndex = 0x8;

// The operation's name, or "*Unknown-Action-%d*" (static buffer).
const char* jrnl_op_name(u32 op);
// 1 for the attribute types a record walk steps over, 0 otherwise.
int jrnl_attr_type_known(u32 type);

// Aids neither program calls: the number of equal leading bytes of two
// buffers, and the MFT record a record's target VCN and cluster index name.
u32 jrnl_common_prefix(const u8* a, const u8* b, u32 count);
u64 jrnl_target_record_number(const Volume* vol, const JournalRecordNode* node);

// Checks: 1 bad, 0 good.
int jrnl_range_bad(u32 length, u32 offset, u32 limit);
int jrnl_index_block_bad(const u8* magic, u32 length, u32 offset,
                         u32 block_size);
// Entries of `buffer` (`size` bytes) from `first` must end with a last
// entry exactly at `end`.
int jrnl_index_entries_bad(const u8* buffer, u32 size, u32 first, u32 end);
int jrnl_mft_record_bad(const u8* record, u32 size);
int jrnl_index_block_bad_layout(const Volume* vol, const u8* block);
// 1 when the redo (undo) data logs a whole MFT record (index block).
int jrnl_logged_record_ok(const JournalRecordNode* node, bool redo, u32 size);
int jrnl_logged_block_ok(const JournalRecordNode* node, bool redo);

// The record's clusters (malloc'd, LCN count x cluster bytes), or null
// (no LCNs, an LCN outside the volume, a short read).
u8* jrnl_read_clusters(Volume* vol, const JournalRecordNode* node);
// 0, or 1 at the first short write or bad LCN.
int jrnl_write_clusters(Volume* vol, const JournalRecordNode* node,
                        const u8* buffer);
int jrnl_write_mirror_clusters(Volume* vol, const JournalRecordNode* node,
                               const u8* buffer);
// The target of `size` bytes with its protection removed (malloc'd; at
// least the clusters' bytes when it is a cluster or more), or null.
u8* jrnl_read_target(Volume* vol, const JournalRecordNode* node, u32 size);
// Checks, stamps and protects the target, writes it (and the $MFTMirr copy
// of a mirrored record). 0 or 1.
int jrnl_write_target(Volume* vol, const JournalRecordNode* node, u8* target,
                      u32 size);

// The target kind of an UpdateNonResidentValue record.
int jrnl_target_kind(JournalReader* rd, const JournalRecordNode* node);
int jrnl_redo_one(JournalReader* rd, JournalRecordNode* node);
int jrnl_redo_dispatch(JournalReader* rd, JournalRecordNode* node, u8* target);
// Redoes every selected node from `oldest` towards newer ones, stopping at
// the first failure. 0 or 1.
int jrnl_redo_chain(JournalReader* rd, JournalRecordNode* oldest);

// The undo side, which neither program uses (the replay only redoes): the
// reverse of each record under the same checks, applied only to a target
// at least as new as the record.
int jrnl_undo_one(JournalReader* rd, JournalRecordNode* node);
int jrnl_undo_dispatch(JournalReader* rd, JournalRecordNode* node, u8* target);
// Undoes `node`, then older and older nodes, until one fails. 0 or 1.
int jrnl_undo_chain(JournalReader* rd, JournalRecordNode* node);
// Removes every $FILE_NAME among the first attributes and sets the link
// count to 0; 1 when none was found.
int jrnl_strip_file_names(u8* record, u32 size);
// 1 when the index entry has the logged entry's key: equal bytes, or the
// same parent and the same name (length, name space and units).
int jrnl_same_file_name_key(const u8* entry, const u8* logged, u32 length);

}  // namespace oak
