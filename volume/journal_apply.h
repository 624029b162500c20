// The first half of the redo engine: what every operation handler shares.
// The checks that a logged target and a logged range are sound, where a
// target may lie, the reading and writing of a target's clusters (with the
// $MFTMirr copy of a mirrored record) and the primitives that overwrite,
// insert, remove, grow and shrink bytes inside an MFT record or an index
// block. Every primitive compares before it writes: a target that already
// holds the logged state is left alone. Results are 0 for success and 1 for
// failure throughout; a check that fails changes nothing.
//
// Where targets may lie. A record names its target by an LCN list, a
// target VCN and a cluster index (512-byte units into the first cluster).
// An MFT-record target must be exactly where $MFT's own runlist puts the
// record at that VCN: one LCN per cluster of the record, each the cluster
// of its VCN, the record aligned in its cluster. Every other target (index
// blocks, plain clusters) must lie outside $Boot, $MFT, $MFTMirr and
// $LogFile. $MFTMirr is written only for a record below
// Volume.mirror_records, at the same VCNs through its own runlist. Each
// record is checked before its handler runs, and the handlers write only
// to its LCNs or, through the mirror rule, to $MFTMirr.
//
// Every byte a check, primitive or handler reads or writes lies inside the
// target buffer or the logged record: a record whose offsets or lengths
// would reach outside is refused. LCNs lie in [0, cluster count).
//
// Layouts used (offsets in the target): MFT record (core/mft.h) LSN 0x08,
// link count 0x12, first attribute 0x14, flags 0x16, bytes in use 0x18,
// allocated 0x1c, next instance 0x28; attribute (core/attr_header.h) type,
// length, non-resident, name length, instance 0x0e, value length 0x10,
// value offset 0x14, highest VCN 0x18; index block "INDX", LSN 0x08,
// entries offset 0x18, index length 0x1c, allocated size 0x20 (node header
// offsets from 0x18); index entry length 0x08, flags 0x0c (0x2 last), key
// from 0x10, a file-name key's parent at 0x10 and name length at 0x50.
#pragma once

#include <cstring>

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

// A run of clusters no logged target but an MFT record may name.
struct JournalExtent {
  s64 lcn;
  s64 count;
};

// Fields of a logged record (the caller checked its length >= 0x50).
namespace jrnl_node {
inline u16 field(const JournalRecordNode* n, std::size_t off) {
  return le_u16(n->record, off);
}
inline u16 redo_op(const JournalRecordNode* n) {
  return field(n, JournalRecordHeader::kRedoOp);
}
inline u16 undo_op(const JournalRecordNode* n) {
  return field(n, JournalRecordHeader::kUndoOp);
}
inline u32 redo_len(const JournalRecordNode* n) {
  return field(n, JournalRecordHeader::kRedoLength);
}
inline u32 undo_len(const JournalRecordNode* n) {
  return field(n, JournalRecordHeader::kUndoLength);
}
inline u32 rec_offset(const JournalRecordNode* n) {
  return field(n, JournalRecordHeader::kRecordOffset);
}
// Position of the change in the target: record offset + attribute offset.
inline u32 position(const JournalRecordNode* n) {
  return u32{field(n, JournalRecordHeader::kRecordOffset)} +
         field(n, JournalRecordHeader::kAttributeOffset);
}
inline u32 lcn_count(const JournalRecordNode* n) {
  return field(n, JournalRecordHeader::kLcnCount);
}
inline s64 lcn_at(const JournalRecordNode* n, u32 i) {
  return le_s64(n->record, JournalRecordHeader::kLcnList + 8 * std::size_t{i});
}
inline s64 target_vcn(const JournalRecordNode* n) {
  return le_s64(n->record, JournalRecordHeader::kTargetVcn);
}
inline s64 rec_lsn(const JournalRecordNode* n) { return jrnl_rec_lsn(n->record); }
}  // namespace jrnl_node

// The operation's name, or "*Unknown-Action-%d*" (static buffer).
const char* jrnl_op_name(u32 op);
// 1 for the attribute types a record walk steps over, 0 otherwise.
int jrnl_attr_type_known(u32 type);

// Aids neither program calls: the number of equal leading bytes of two
// buffers, and the MFT record a record's target VCN and cluster index name.
u32 jrnl_common_prefix(const u8* a, const u8* b, u32 count);
u64 jrnl_target_record_number(const Volume* vol, const JournalRecordNode* node);

// ---- Checks: 1 bad, 0 good ----------------------------------------------

int jrnl_range_bad(u32 length, u32 offset, u32 limit);
// jrnl_range_bad with the redo (or undo) length at the record's position
// in an MFT record.
int jrnl_record_range_bad(const JournalReader* rd, const JournalRecordNode* node,
                          bool redo);
int jrnl_index_block_bad(const u8* magic, u32 length, u32 offset,
                         u32 block_size);
// jrnl_index_block_bad on the block header at the record offset of the
// target, with the redo (or undo) length at the record's position.
int jrnl_index_target_bad(const JournalReader* rd, const JournalRecordNode* node,
                          const u8* target, bool redo);
// Entries of `buffer` (`size` bytes) from `first` must end with a last
// entry exactly at `end`.
int jrnl_index_entries_bad(const u8* buffer, u32 size, u32 first, u32 end);
int jrnl_mft_record_bad(const u8* record, u32 size);
int jrnl_index_block_bad_layout(const Volume* vol, const u8* block);
// 1 when the redo (undo) data logs a whole MFT record (index block).
int jrnl_logged_record_ok(const JournalRecordNode* node, bool redo, u32 size);
int jrnl_logged_block_ok(const JournalRecordNode* node, bool redo);

// Where the target of a record of `kind` may lie (above): 1 when it may
// not, also when the clusters to keep out could not be gathered.
int jrnl_target_place_bad(JournalReader* rd, const JournalRecordNode* node,
                          int kind);
// 1 unless the LCN list is where $MFT's runlist puts the MFT record that
// the target VCN and cluster index name.
int jrnl_mft_target_bad(Volume* vol, const JournalRecordNode* node);
// Frees the gathered clusters to keep out.
void jrnl_kept_out_free(JournalReader* rd);
// 1 when plain clusters read for a record begin with an MFT record or an
// index block (a sound update-sequence layout) stamped with an LSN at least
// the record's: what it would change is already there.
int jrnl_clusters_newer(const Volume* vol, const JournalRecordNode* node,
                        const u8* clusters);

// ---- Logged data ----------------------------------------------------------

// Offset of the redo (undo) data within the record.
u32 jrnl_redo_data_offset(const u8* record);
u32 jrnl_undo_data_offset(const u8* record);
// The redo (or undo) data of a node when it lies inside the record: its
// pointer and length; null otherwise (and for an empty part).
const u8* jrnl_logged_data(const JournalRecordNode* node, bool redo,
                           u32* length);
// One logged part: `p` is null when the part is empty or lies (partly)
// past the record, which `absent` tells apart.
struct JournalLogged {
  const u8* p;
  u32 len;
  bool absent;  // non-empty but not inside the record
};
JournalLogged jrnl_logged_part(const JournalRecordNode* node, bool redo);

// ---- Cluster I/O ------------------------------------------------------------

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
// of a mirrored record; the rest of a cluster the target shares is written
// back as read). 0 or 1.
int jrnl_write_target(Volume* vol, const JournalRecordNode* node, u8* target,
                      u32 size);

// True when the target holds `data` (`length` bytes) at `offset` already;
// an empty part always is.
inline bool jrnl_holds(const u8* target, u32 offset, const u8* data,
                       u32 length) {
  return length == 0 || std::memcmp(target + offset, data, length) == 0;
}

// ---- Apply primitives -------------------------------------------------------
//
// Each takes the target buffer (protection removed) and the logged bytes;
// 1 when a check fails, 0 without a write when the target already holds
// the new state, else the result of the write-back.

// Overwrites `length` bytes at `offset` of an MFT record inside the
// attribute at the record offset.
int jrnl_apply_attr_bytes(Volume* vol, const JournalRecordNode* node, u8* target,
                          const u8* data, u32 offset, u32 length);
// Overwrites bytes of an index block (its header at the record offset).
int jrnl_apply_indx_bytes(Volume* vol, const JournalRecordNode* node, u8* target,
                          const u8* data, u32 offset, u32 length);
// Overwrites bytes of the clusters read for the record, written back as an
// index block.
int jrnl_apply_buffer_bytes(Volume* vol, const JournalRecordNode* node,
                            u8* target, const u8* data, u32 offset, u32 length);
// In the attribute of `type` at the record offset: when the bytes at
// `offset` equal `expected`, puts `new_bytes` there; else 0 unchanged.
int jrnl_apply_index_entry_bytes(Volume* vol, const JournalRecordNode* node,
                                 u8* target, const u8* new_bytes,
                                 const u8* expected, u32 offset, u32 length,
                                 u32 type);
// Inserts (removes) the logged attribute record at `offset`.
int jrnl_insert_attribute(Volume* vol, const JournalRecordNode* node, u8* target,
                          const u8* logged, u32 offset, u32 length);
int jrnl_remove_attribute(Volume* vol, const JournalRecordNode* node, u8* target,
                          const u8* logged, u32 offset, u32 length);
// Raises (direction > 0) or lowers the record's next instance number past
// or back to the attribute's instance.
void jrnl_adjust_next_instance(const u8* attribute, u8* record, int direction);
// Changes each part given (null parts are left): the attribute's value
// length by value_delta and its length by record_delta, the record's bytes
// in use by record_delta, the index root value's index length and
// allocated size by record_delta.
void jrnl_adjust_sizes(u8* record, u8* attribute, u8* root_value,
                       s64 value_delta, s64 record_delta);
// The record tail at `offset` goes from `old_length` to `new_length` bytes
// (WriteEndofFileRecordSegment); absent data fails.
int jrnl_grow_record_bytes(Volume* vol, const JournalRecordNode* node,
                           u8* target, const u8* data, u32 offset,
                           u32 new_length, u32 old_length);
int jrnl_shrink_record_bytes(Volume* vol, const JournalRecordNode* node,
                             u8* target, const u8* data, u32 offset,
                             u32 new_length, u32 old_length);
// The resident value of the attribute at the record offset goes from
// `old_length` to `new_length` bytes (UpdateResidentValue); absent data
// counts as zeros.
int jrnl_grow_resident_value(Volume* vol, const JournalRecordNode* node,
                             u8* target, const u8* data, u32 offset,
                             u32 new_length, u32 old_length);
int jrnl_shrink_resident_value(Volume* vol, const JournalRecordNode* node,
                               u8* target, const u8* data, u32 offset,
                               u32 new_length, u32 old_length);
// Sets the highest VCN of a non-resident attribute (`avail` bytes
// readable) from its mapping pairs.
int jrnl_fix_highest_vcn(Volume* vol, u8* attribute, u32 avail);
// 1 when the index entry has the logged entry's key: equal bytes, or the
// same parent and the same name (length, name space and units).
int jrnl_same_file_name_key(const u8* entry, const u8* logged, u32 length);
// Removes every $FILE_NAME among the first attributes and sets the link
// count to 0; 1 when none was found.
int jrnl_strip_file_names(u8* record, u32 size);
// Win10Action37: zeroes the redo-length bytes at the record's position
// when they end the MFT record, and writes it back; the write's result.
int jrnl_redo_zero_tail(JournalReader* rd, JournalRecordNode* node, u8* target);

}  // namespace oak
