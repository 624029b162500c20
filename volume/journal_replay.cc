// The redo engine: target checks, cluster I/O, the apply primitives, the
// classification of operations and their redo and undo handlers.
#include "volume/journal_replay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "core/attr_header.h"
#include "core/bitmap.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

using RH = JournalRecordHeader;
using FR = FileRecord;
using AH = AttrHeader;

// Attribute type codes, read from the first four bytes of an attribute. In a sound record they
// never decrease from one attribute to the next; jrnl_mft_record_bad enforces that order and
// jrnl_strip_file_names uses it to stop early.
constexpr u32 kAttrFileName = 0x30;
constexpr u32 kAttrData = 0x80;
constexpr u32 kAttrIndexRoot = 0x90;
constexpr u32 kAttrIndexAllocation = 0xa0;
constexpr u32 kEndMarker = 0xffffffffu;
// Bit in the flags at offset 0xc of an index entry. The entry walk ends at the entry that carries
// it.
constexpr u32 kIndexEntryLast = 0x2;
// Index block header fields (offsets from the block start).
constexpr u32 kIndxEntriesOffset = 0x18;
constexpr u32 kIndxIndexLength = 0x1c;
constexpr u32 kIndxAllocatedSize = 0x20;
// The entries offset and index length stored in a block count from this point, not from the block
// start, so 0x18 is added to each before it is used as a position. It equals kIndxEntriesOffset in
// value only because that field is the first one of the node header.
constexpr u32 kIndxNodeHeader = 0x18;
// Largest run of clusters one record may name.
constexpr u64 kMaxTargetBytes = u64{1} << 20;

// Rounds up to a multiple of 8: 29 becomes 32, while 32 stays 32. The resident value handlers use
// it to tell how far the following attributes move.
u32 align8(u32 v) { return (v + 7) & ~7u; }

bool magic_is(const u8* p, const char* m) { return std::memcmp(p, m, 4) == 0; }

// Reads a field of the record header without a bounds check. jrnl_redo_one and jrnl_undo_one
// refuse records shorter than the start of the LCN list before they use any of these accessors.
u16 rec_u16(const JournalRecordNode* n, std::size_t off) {
  return le_u16(n->record, off);
}
u16 redo_op(const JournalRecordNode* n) { return rec_u16(n, RH::kRedoOp); }
u16 undo_op(const JournalRecordNode* n) { return rec_u16(n, RH::kUndoOp); }
// Widened to 32 bits, like the other lengths here, so that later sums with offsets do not wrap at
// 16 bits.
u32 redo_len(const JournalRecordNode* n) { return rec_u16(n, RH::kRedoLength); }
u32 undo_len(const JournalRecordNode* n) { return rec_u16(n, RH::kUndoLength); }
u32 rec_offset(const JournalRecordNode* n) {
  return rec_u16(n, RH::kRecordOffset);
}
// Position of the change in the target.
u32 position(const JournalRecordNode* n) {
  return u32{rec_u16(n, RH::kRecordOffset)} + rec_u16(n, RH::kAttributeOffset);
}
u32 lcn_count(const JournalRecordNode* n) { return rec_u16(n, RH::kLcnCount); }
s64 rec_lsn(const JournalRecordNode* n) { return jrnl_rec_lsn(n->record); }

// Logged data: `p` is null when the part is empty or lies (partly) past the
// record, which `absent` tells apart.
struct Part {
  const u8* p;
  u32 len;
  bool absent;  // non-empty but not inside the record
};

// Takes the redo or the undo part. A null `p` with `absent` false means that the operation logged
// nothing, which some handlers accept; with `absent` true, bytes were promised but the record does
// not hold them.
Part part_of(const JournalRecordNode* n, bool redo) {
  Part part{};
  part.len = redo ? redo_len(n) : undo_len(n);
  u32 got;
  part.p = jrnl_logged_data(n, redo, &got);
  part.absent = part.len != 0 && !part.p;
  return part;
}

// The usual test for "this change is already in the target". A length of zero counts as equal
// without touching either pointer, so `data` may be null then.
bool equal_at(const u8* t, u32 off, const u8* data, u32 len) {
  return len == 0 || std::memcmp(t + off, data, len) == 0;
}

// The attribute at the record offset, when its header lies in the record.
const u8* attr_at(const u8* t, u32 size, u32 off, u32 need = 0x18) {
  if (!le_fits(size, off, need)) return nullptr;
  return t + off;
}

// The LCN list of a record, checked: inside the record, every LCN on the
// volume, the whole run of a bounded size.
bool lcns_ok(const Volume* vol, const JournalRecordNode* n) {
  const u32 k = lcn_count(n);
  if (k == 0) return false;
  if (!le_fits(n->length, RH::kLcnList, std::size_t{k} * 8)) return false;
  // The product is taken in 64 bits. With 4096-byte clusters, 256 of them make exactly 1 MiB and
  // pass, while 257 are refused.
  if (u64{k} * vol->cluster_bytes > kMaxTargetBytes &&
      k > 1)  // one cluster always fits, whatever its size
    return false;
  for (u32 i = 0; i < k; ++i) {
    const s64 lcn = le_s64(n->record, RH::kLcnList + 8 * std::size_t{i});
    if (lcn < 0 || lcn >= vol->cluster_count) return false;
  }
  return true;
}

s64 lcn_at(const JournalRecordNode* n, u32 i) {
  return le_s64(n->record, RH::kLcnList + 8 * std::size_t{i});
}

// True when the clusters the record names lie wholly in the part of the MFT that the mirror
// copies. With 4 mirrored records of 1024 bytes and 4096-byte clusters, VCN 0 ends at 4096 and
// qualifies, while VCN 1 ends at 8192 and does not.
bool target_goes_to_mirror(const Volume* vol, const JournalRecordNode* n) {
  const s64 vcn = le_s64(n->record, RH::kTargetVcn);
  if (vcn < 0) return false;
  s64 end;
  // The limit on `end` keeps the left shift below from overflowing a signed 64-bit value.
  if (__builtin_add_overflow(vcn, s64{lcn_count(n)}, &end) ||
      end > (s64{1} << 40))
    return false;
  return (end << vol->cluster_shift) <=
         (s64{vol->mirror_records} << vol->record_shift);
}

int write_back(Volume* vol, const JournalRecordNode* n, u8* t, u32 size) {
  return jrnl_write_target(vol, n, t, size);
}

}  // namespace

// Returns a static string that the caller must not free. For an operation out of range it is one
// shared buffer, which the next unknown operation overwrites, so use or copy it before calling
// again.
const char* jrnl_op_name(u32 op) {
  // Indexed by operation number, so the order must follow the JOP_ values; a name put in the
  // middle would shift the ones after it.
  static const char* const kNames[JOP_COUNT] = {
      "Noop",
      "CompensationlogRecord",
      "InitializeFileRecordSegment",
      "DeallocateFileRecordSegment",
      "WriteEndofFileRecordSegment",
      "CreateAttribute",
      "DeleteAttribute",
      "UpdateResidentValue",
      "UpdateNonResidentValue",
      "UpdateMappingPairs",
      "DeleteDirtyClusters",
      "SetNewAttributeSizes",
      "AddIndexEntryRoot",
      "DeleteIndexEntryRoot",
      "AddIndexEntryAllocation",
      "DeleteIndexEntryAllocation",
      "WriteEndOfIndexBuffer",
      "SetIndexEntryVcnRoot",
      "SetIndexEntryVcnAllocation",
      "UpdateFileNameRoot",
      "UpdateFileNameAllocation",
      "SetBitsInNonResidentBitMap",
      "ClearBitsInNonResidentBitMap",
      "HotFix",
      "EndTopLevelAction",
      "PrepareTransaction",
      "CommitTransaction",
      "ForgetTransaction",
      "OpenNonResidentAttribute",
      "OpenAttributeTableDump",
      "AttributeNamesDump",
      "DirtyPageTableDump",
      "TransactionTableDump",
      "UpdateRecordDataRoot",
      "UpdateRecordDataAllocation",
      "Win10Action35",
      "Win10Action36",
      "Win10Action37",
  };
  if (op < JOP_COUNT) return kNames[op];
  static char unknown[40];
  std::snprintf(unknown, sizeof unknown, "*Unknown-Action-%d*",
                static_cast<int>(op));
  return unknown;
}

// Counts the leading bytes that agree, reading at most `count` from either side. It returns
// `count` itself when no difference is found.
u32 jrnl_common_prefix(const u8* a, const u8* b, u32 count) {
  u32 i = 0;
  while (i < count && a[i] == b[i]) ++i;
  return i;
}

// Turns the target VCN and the 512-byte index inside the cluster into a record number. With
// 4096-byte clusters and 1024-byte records, VCN 5 and cluster index 4 give 20480 + 2048 = 22528,
// which is record 22.
u64 jrnl_target_record_number(const Volume* vol, const JournalRecordNode* n) {
  const u64 vcn = static_cast<u64>(le_s64(n->record, RH::kTargetVcn));
  const u64 at = (vcn << vol->cluster_shift) + u64{rec_u16(n, RH::kClusterIndex)} * 512;
  return at >> vol->record_shift;
}

// Accepts the multiples of 0x10 from 0x10 to 0x100, then 0x1000 and the end marker. Callers that
// walk attributes test for the end marker themselves, since it has no length to step over.
int jrnl_attr_type_known(u32 type) {
  if (type == kEndMarker || type == 0x1000) return 1;
  return type >= 0x10 && type <= 0x100 && type % 0x10 == 0 ? 1 : 0;
}

// Returns 1 unless the length is a multiple of 8 and the range ends within `limit`. The sum is
// 64-bit because offset 0xfffffff8 plus length 0x10 would wrap to 8 in 32 bits and seem to fit.
// The offset's own alignment is not tested.
int jrnl_range_bad(u32 length, u32 offset, u32 limit) {
  return length % 8 != 0 || u64{offset} + length > limit ? 1 : 0;
}

int jrnl_index_block_bad(const u8* magic, u32 length, u32 offset,
                         u32 block_size) {
  if (!magic || !magic_is(magic, "INDX")) return 1;
  return jrnl_range_bad(length, offset, block_size);
}

// Walks the entries from `first` by their stored lengths and wants the last one to finish exactly
// at `end`. With first 0x40 and end 0xa8, an entry of 0x58 bytes leads to 0x98, and a last entry
// of 0x10 bytes leads to 0xa8, so the list is good.
int jrnl_index_entries_bad(const u8* buf, u32 size, u32 first, u32 end) {
  u64 off = first;
  bool met_last = false;
  while (off <= end) {
    if (!le_fits(size, off, 0x10)) return 1;
    const u32 len = le_u16(buf, off + 8);
    const u32 flags = le_u16(buf, off + 0xc);
    off += len;
    // A zero length ends the walk as the last-entry flag does, since the offset would otherwise
    // stand still. Such a list passes only if the walk is already at `end`.
    if ((flags & kIndexEntryLast) || len == 0) {
      met_last = true;
      break;
    }
  }
  return !met_last || off != end ? 1 : 0;
}

// Walks the attributes and returns 0 only for a record that can be written back: lengths aligned
// and inside the record, types in order, instances below the next instance number, and the bytes
// in use agreeing with where the walk ended. jrnl_write_target runs it on each FILE record, so a
// handler that moves bytes but forgets a size field has its write refused here.
int jrnl_mft_record_bad(const u8* rec, u32 size) {
  if (size < FR::kHeaderBytes31) return 1;
  u32 off = FR::first_attr_offset(rec);
  const u32 next_instance = FR::next_instance(rec);
  u32 prev_type = 0;
  bool at_end = false;
  while (off < size) {
    if (!le_fits(size, off, 4)) return 1;
    const u32 type = AH::type(rec + off);
    if (type == kEndMarker) {
      at_end = true;
      break;
    }
    // Leaves the loop with `at_end` still false, so an unknown type makes the record bad just as a
    // missing end marker does.
    if (!jrnl_attr_type_known(type)) break;
    if (!le_fits(size, off, 0x18)) return 1;
    const u32 len = AH::length(rec + off);
    // A zero length would keep the walk in place.
    if (len == 0 || len % 8 != 0 || !le_fits(size, off, len)) return 1;
    if (type < prev_type) return 1;
    if (AH::instance(rec + off) >= next_instance) return 1;
    if (type == kAttrIndexRoot) {
      if (AH::non_resident(rec + off)) return 1;
      // The entries of an index root begin 0x20 bytes into its value and must run exactly to the
      // end of the attribute. That is why the handlers change the attribute length together with
      // the entries.
      const u32 first = off + AH::value_offset(rec + off) + 0x20;
      if (jrnl_index_entries_bad(rec, size, first, off + len)) return 1;
    }
    prev_type = type;
    off += len;
  }
  if (!at_end) return 1;
  // The end marker takes 8 bytes in the count. A marker at 0x1f8 therefore requires bytes in use
  // to be 0x200.
  const u64 end = u64{off} + 8;
  if (FR::bytes_in_use(rec) != end || end > size) return 1;
  return FR::bytes_allocated(rec) >= end ? 0 : 1;
}

// Checks the node header of an index block and then its entries. jrnl_write_target runs this
// before each write of an index block, so the stored index length must match the entries once a
// handler is done with them.
int jrnl_index_block_bad_layout(const Volume* vol, const u8* blk) {
  const u32 b = vol->index_block_bytes;
  if (b < 0x28) return 1;
  const u64 first = u64{le_u32(blk, kIndxEntriesOffset)} + kIndxNodeHeader;
  const u64 end = u64{le_u32(blk, kIndxIndexLength)} + kIndxNodeHeader;
  // Both values are compared in 64 bits first, which makes the narrowing casts below lossless.
  if (first > b || end > b) return 1;
  if (jrnl_index_entries_bad(blk, b, static_cast<u32>(first),
                             static_cast<u32>(end)))
    return 1;
  const u32 allocated = le_u32(blk, kIndxAllocatedSize);
  if (allocated < le_u32(blk, kIndxIndexLength)) return 1;
  // The allocated size must cover the whole block after the node header's start: for a 4096-byte
  // block that is 4096 - 24 = 4072.
  return allocated != b - kIndxNodeHeader ? 1 : 0;
}

// Tells whether a logged part is a complete FILE record that can stand in for the target. It must
// start at offset 0 of the target and its attributes must lead to an end marker inside the logged
// bytes. jrnl_redo_one uses the answer to go on when the record on disk is unreadable.
int jrnl_logged_record_ok(const JournalRecordNode* n, bool redo, u32 size) {
  if (rec_u16(n, RH::kRecordOffset) || rec_u16(n, RH::kAttributeOffset))
    return 0;
  const Part d = part_of(n, redo);
  if (!d.p || d.len < 0x1c || d.len > size || !magic_is(d.p, "FILE")) return 0;
  u32 off = FR::first_attr_offset(d.p);
  while (le_fits(d.len, off, 8)) {
    const u32 type = le_u32(d.p, off);
    if (type == kEndMarker) return 1;
    const u32 len = le_u32(d.p, off + 4);
    if (!jrnl_attr_type_known(type) || len == 0 || !le_fits(d.len, off, len))
      return 0;
    off += len;
  }
  // The loop asks for 8 bytes per step. This catches an end marker when only the last 4 to 7
  // logged bytes are left for it.
  if (le_fits(d.len, off, 4) && le_u32(d.p, off) == kEndMarker) return 1;
  return 0;
}

// The same question for an index block. The logged bytes must begin at offset 0 and reach at least
// to the end of the entries; what lies beyond the index length need not have been logged.
int jrnl_logged_block_ok(const JournalRecordNode* n, bool redo) {
  if (rec_u16(n, RH::kRecordOffset) || rec_u16(n, RH::kAttributeOffset))
    return 0;
  const Part d = part_of(n, redo);
  if (!d.p || d.len < 0x20 || !magic_is(d.p, "INDX")) return 0;
  return u64{le_u32(d.p, kIndxIndexLength)} + kIndxNodeHeader <= d.len ? 1 : 0;
}

// Reads the record's clusters into one malloc'ed buffer, in the order of the LCN list, and gives
// it to the caller to free. Each cluster is read on its own because the list need not be
// contiguous on the volume. Null means a bad list, no memory or a short read.
u8* jrnl_read_clusters(Volume* vol, const JournalRecordNode* n) {
  if (!lcns_ok(vol, n)) return nullptr;
  const u32 k = lcn_count(n);
  const u32 cb = vol->cluster_bytes;
  u8* buf = static_cast<u8*>(std::malloc(std::size_t{k} * cb));
  if (!buf) return nullptr;
  for (u32 i = 0; i < k; ++i) {
    if (dev_read_at(vol->device, lcn_at(n, i) << vol->cluster_shift, cb,
                    buf + std::size_t{i} * cb) != static_cast<s64>(cb)) {
      std::free(buf);
      return nullptr;
    }
  }
  return buf;
}

// Writes the clusters back in list order. `buf` must hold the full LCN count times the cluster
// size. A failure returns at once, so clusters written before it keep their new contents.
int jrnl_write_clusters(Volume* vol, const JournalRecordNode* n,
                        const u8* buf) {
  if (!lcns_ok(vol, n)) return 1;
  const u32 cb = vol->cluster_bytes;
  for (u32 i = 0; i < lcn_count(n); ++i) {
    if (dev_write_at(vol->device, lcn_at(n, i) << vol->cluster_shift, cb,
                     buf + std::size_t{i} * cb) != static_cast<s64>(cb))
      return 1;
  }
  return 0;
}

// Writes the same buffer a second time, to the mirror. The LCNs in the record point at the main
// copy, so the mirror's own clusters are found by looking up the target VCNs in the mirror's data
// attribute.
int jrnl_write_mirror_clusters(Volume* vol, const JournalRecordNode* n,
                               const u8* buf) {
  if (!vol->mirror_data) return 1;
  const u32 cb = vol->cluster_bytes;
  const s64 vcn = le_s64(n->record, RH::kTargetVcn);
  for (u32 i = 0; i < lcn_count(n); ++i) {
    const s64 lcn = attr_cluster_of(vol->mirror_data, vcn + i);
    if (lcn < 0 || lcn >= vol->cluster_count) return 1;
    if (dev_write_at(vol->device, lcn << vol->cluster_shift, cb,
                     buf + std::size_t{i} * cb) != static_cast<s64>(cb))
      return 1;
  }
  return 0;
}

namespace {

// Where a target of `size` bytes lies in the record's clusters: at cluster
// index x 512 inside them, or (a cluster or more) at their start.
bool target_fits(const Volume* vol, const JournalRecordNode* n, u32 size) {
  const u64 all = u64{lcn_count(n)} * vol->cluster_bytes;
  const u64 at = u64{rec_u16(n, RH::kClusterIndex)} * 512;
  if (size >= vol->cluster_bytes && at != 0) return false;
  return at + size <= all;
}

}  // namespace

// Returns the FILE record or index block with its fixups removed, in a buffer the caller frees. A
// target smaller than a cluster comes back in a buffer of exactly `size` bytes; otherwise the
// buffer holds all the record's clusters with the target at the start, which jrnl_write_target
// relies on.
u8* jrnl_read_target(Volume* vol, const JournalRecordNode* n, u32 size) {
  if (!lcns_ok(vol, n) || !target_fits(vol, n, size)) return nullptr;
  u8* clusters = jrnl_read_clusters(vol, n);
  if (!clusters) return nullptr;
  u8* target = clusters;
  if (size < vol->cluster_bytes) {
    target = static_cast<u8*>(std::malloc(size));
    if (target)
      std::memcpy(target, clusters + u64{rec_u16(n, RH::kClusterIndex)} * 512,
                  size);
    std::free(clusters);
    if (!target) return nullptr;
  }
  if (util_fixup_remove_ex(target, size, false) != 0) {
    std::free(target);
    return nullptr;
  }
  return target;
}

// The common way out for changed FILE records and index blocks: check the layout, stamp the LSN,
// apply the fixups, write. Because nothing reaches the disk before the checks pass, a handler can
// edit `t` first and let a bad result be refused here. On return `t` may hold fixed-up sector
// ends, so it should not be edited further as a plain record.
int jrnl_write_target(Volume* vol, const JournalRecordNode* n, u8* t,
                      u32 size) {
  if (!lcns_ok(vol, n) || !target_fits(vol, n, size)) return 1;
  bool mirror = false;
  if (size == vol->record_bytes && magic_is(t, "FILE")) {
    if (jrnl_mft_record_bad(t, size)) return 1;
    // The stamp is what makes a repeated replay harmless: jrnl_redo_one skips a target whose LSN
    // is at or above the record's. It must come before the fixups so that it is part of the
    // protected image.
    FR::set_lsn(t, static_cast<u64>(rec_lsn(n)));
    mirror = target_goes_to_mirror(vol, n);
  } else if (size == vol->index_block_bytes && magic_is(t, "INDX")) {
    if (jrnl_index_block_bad_layout(vol, t)) return 1;
    le_put_u64(t, 8, static_cast<u64>(rec_lsn(n)));
  } else {
    return 1;
  }
  if (util_fixup_apply(t, size) != 0) return 1;
  // A target smaller than a cluster shares it with neighbours. The clusters are read again, only
  // the target's bytes are replaced, and the whole clusters are written, which leaves the
  // neighbours as they are on disk.
  if (size < vol->cluster_bytes) {
    MallocPtr<u8> clusters(jrnl_read_clusters(vol, n));
    if (!clusters) return 1;
    std::memcpy(clusters.get() + u64{rec_u16(n, RH::kClusterIndex)} * 512, t,
                size);
    int rc = jrnl_write_clusters(vol, n, clusters.get());
    if (rc == 0 && mirror) rc = jrnl_write_mirror_clusters(vol, n, clusters.get());
    return rc;
  }
  int rc = jrnl_write_clusters(vol, n, t);
  // The mirror is written only after the main copy succeeded, and only for FILE records, since
  // index blocks leave `mirror` false.
  if (rc == 0 && mirror) rc = jrnl_write_mirror_clusters(vol, n, t);
  return rc;
}

namespace {

// ---- Apply primitives --------------------------------------------------

int apply_attr_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                     const u8* data, u32 off, u32 len) {
  const u32 r = vol->record_bytes;
  const u8* a = attr_at(t, r, rec_offset(n), 8);
  if (!a || len % 8 != 0 || !data) return 1;
  const u64 attr_end = u64{rec_offset(n)} + AH::length(a);
  if (attr_end > r || u64{off} + len > attr_end) return 1;
  if (jrnl_mft_record_bad(t, r)) return 1;
  if (equal_at(t, off, data, len)) return 0;
  std::memcpy(t + off, data, len);
  return write_back(vol, n, t, r);
}

// Overwrites bytes in an index block without moving entries. The magic is looked for at the record
// offset, so the record has to point at the start of a block header for this to succeed.
int apply_indx_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                     const u8* data, u32 off, u32 len) {
  const u32 b = vol->index_block_bytes;
  const u32 ro = rec_offset(n);
  if (!data || !le_fits(b, ro, 4)) return 1;
  if (jrnl_index_block_bad(t + ro, len, off, b)) return 1;
  if (equal_at(t, off, data, len)) return 0;
  std::memcpy(t + off, data, len);
  return write_back(vol, n, t, b);
}

// Replaces `expected` by `new_bytes`, both of which must hold at least `len` bytes; callers
// compare the part lengths first. If the target no longer holds the expected bytes, the change is
// taken as done or overtaken and skipped with success.
int apply_index_entry_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                            const u8* new_bytes, const u8* expected, u32 off,
                            u32 len, u32 type) {
  const u32 r = vol->record_bytes;
  const u8* a = attr_at(t, r, rec_offset(n), 8);
  if (!a || AH::type(a) != type || jrnl_range_bad(len, off, r)) return 1;
  if (!new_bytes || !expected) return 1;
  if (!equal_at(t, off, expected, len)) return 0;
  std::memcpy(t + off, new_bytes, len);
  return write_back(vol, n, t, r);
}

// Keeps the record's next instance number in step with a created attribute. Redo with next 5 and
// an attribute of instance 5 moves next to 6; undoing that create finds 6 - 1 = 5 and puts it
// back. In other cases the number stays as it is.
void adjust_next_instance(const u8* attr, u8* rec, int direction) {
  const u16 inst = AH::instance(attr);
  const u16 next = FR::next_instance(rec);
  if (direction > 0) {
    if (inst == next) FR::set_next_instance(rec, static_cast<u16>(next + 1));
  } else if (static_cast<u16>(next - 1) == inst) {
    FR::set_next_instance(rec, inst);
  }
}

// Opens a gap of `len` bytes at `off`, copies the logged attribute in and adjusts the record's
// counts. The attribute now at the record offset must have a type no lower than the new one, which
// keeps the types in order; the end marker, being the highest value, allows an insert at the end.
int insert_attribute(Volume* vol, const JournalRecordNode* n, u8* t,
                     const u8* logged, u32 off, u32 len) {
  const u32 r = vol->record_bytes;
  const u8* now = attr_at(t, r, rec_offset(n), 4);
  if (!now || !logged || len < 0x18) return 1;
  const u32 now_type = AH::type(now);
  if (!jrnl_attr_type_known(now_type) || now_type < AH::type(logged)) return 1;
  if (jrnl_range_bad(len, off, r)) return 1;
  if (equal_at(t, off, logged, len)) return 0;
  // The range check above guarantees off + len <= r, so the count cannot go below zero. The last
  // `len` bytes of the record fall off the end.
  std::memmove(t + off + len, t + off, r - off - len);
  std::memcpy(t + off, logged, len);
  FR::set_bytes_in_use(t, FR::bytes_in_use(t) + len);
  // Only for a create. Undoing a delete also comes through here, but its attribute took its
  // instance number earlier.
  if (redo_op(n) == JOP_CREATE_ATTRIBUTE) adjust_next_instance(t + off, t, 1);
  if (AH::type(logged) == kAttrFileName)
    FR::set_link_count(t, static_cast<u16>(FR::link_count(t) + 1));
  return write_back(vol, n, t, r);
}

// The reverse of insert_attribute. An attribute that does not match the logged one is left alone
// and reported as success, on the view that there is nothing to remove.
int remove_attribute(Volume* vol, const JournalRecordNode* n, u8* t,
                     const u8* logged, u32 off, u32 len) {
  const u32 r = vol->record_bytes;
  if (len % 8 != 0 || u64{off} + len > r || !logged || len < 0x18) return 1;
  const u8* a = attr_at(t, r, rec_offset(n), 0x18);
  if (!a) return 1;
  u32 cmp = len;
  // The comparison stops where a resident $DATA value begins, so contents that have changed since
  // the attribute was logged do not keep it from being recognised.
  if (AH::type(a) == kAttrData) {
    const u32 vo = AH::value_offset(a);
    if (vo < cmp) cmp = vo;
  }
  if (!le_fits(r, rec_offset(n), cmp)) return 1;
  if (std::memcmp(a, logged, cmp) != 0) return 0;
  if (AH::type(a) == kAttrFileName)
    FR::set_link_count(t, static_cast<u16>(FR::link_count(t) - 1));
  // Must run before the memmove, as must the link count test above: `a` points into the record,
  // and after the move it would show the attribute that followed.
  if (redo_op(n) == JOP_CREATE_ATTRIBUTE) adjust_next_instance(a, t, -1);
  std::memmove(t + off, t + off + len, r - off - len);
  FR::set_bytes_in_use(t, FR::bytes_in_use(t) - len);
  return write_back(vol, n, t, r);
}

// Replaces `old` bytes by `nw` larger ones. The tail is moved up by the difference first, so the
// byte that stood at off + old ends at off + nw, and then the new bytes overwrite the front.
// Lengths that are multiples of 8 keep the attributes aligned.
int grow_record_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                      const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  if (nw % 8 || old % 8 || u64{off} + nw > r) return 1;
  if (!data || nw == 0) return 1;
  if (equal_at(t, off, data, nw)) return 0;
  const u32 d = nw - old;
  std::memmove(t + off + d, t + off, r - off - d);
  std::memcpy(t + off, data, nw);
  FR::set_bytes_in_use(t, FR::bytes_in_use(t) + d);
  return write_back(vol, n, t, r);
}

// Counterpart for a shorter replacement. With off 0x100, old 24 and nw 8, the tail moves down 16,
// so the byte at 0x118 comes to 0x108, and the 8 new bytes then fill 0x100 to 0x107.
int shrink_record_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                        const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  if (nw % 8 || old % 8 || u64{off} + nw > r || u64{off} + (old - nw) > r)
    return 1;
  if (!data || nw == 0) return 1;
  if (equal_at(t, off, data, nw)) return 0;
  const u32 d = old - nw;
  std::memmove(t + off, t + off + d, r - off - d);
  std::memcpy(t + off, data, nw);
  FR::set_bytes_in_use(t, FR::bytes_in_use(t) - d);
  return write_back(vol, n, t, r);
}

// The resident attribute at the record offset with its value-area start V.
u8* resident_attr(u8* t, u32 r, const JournalRecordNode* n, u32* v) {
  u8* a = t + rec_offset(n);
  if (!le_fits(r, rec_offset(n), AH::kResidentHeaderBytes)) return nullptr;
  if (AH::non_resident(a)) return nullptr;
  *v = AH::kResidentHeaderBytes + 2u * AH::name_units(a);
  return a;
}

// The value length changes by the exact number of bytes, while the attribute length and the
// record's bytes in use change by the padded number. The two deltas differ whenever the padding
// takes up part of the change.
void adjust_resident_sizes(u8* t, u8* a, s64 value_delta, s64 record_delta) {
  AH::set_value_length(a, static_cast<u32>(AH::value_length(a) + value_delta));
  AH::set_length(a, static_cast<u32>(AH::length(a) + record_delta));
  FR::set_bytes_in_use(t, static_cast<u32>(FR::bytes_in_use(t) + record_delta));
}

// Enlarges a resident value. Null `data` fills the new bytes with zeros, and then the value length
// alone decides whether the change is already there.
int grow_resident_value(Volume* vol, const JournalRecordNode* n, u8* t,
                        const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  u32 v;
  u8* a = resident_attr(t, r, n, &v);
  if (!a || u64{off} + nw > r) return 1;
  if (AH::value_length(a) == nw &&
      (!data || nw == 0 || equal_at(t, off, data, nw)))
    return 0;
  // With v = 24, growing from 5 to 12 bytes gives 40 - 32 = 8, so what follows moves by 8 though
  // the value grows by 7. Growing from 3 to 6 gives 32 - 32 = 0: the padding absorbs it and
  // nothing moves.
  const u32 d = align8(v + nw) - align8(v + old);
  if (u64{off} + d > r || u64{off} + nw > r) return 1;
  std::memmove(t + off + d, t + off, r - off - d);
  if (data) {
    std::memcpy(t + off, data, nw);
  } else {
    std::memset(t + off, 0, nw);
  }
  adjust_resident_sizes(t, a, s64{nw} - old, d);
  return write_back(vol, n, t, r);
}

// Makes a resident value shorter and closes the gap in whole multiples of 8. `nw` may be zero, in
// which case no bytes are copied and only the tail moves.
int shrink_resident_value(Volume* vol, const JournalRecordNode* n, u8* t,
                          const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  u32 v;
  u8* a = resident_attr(t, r, n, &v);
  if (!a || nw >= old || u64{off} + old > r) return 1;
  if (data && nw != 0 && equal_at(t, off, data, nw)) return 0;
  const u32 d = align8(v + old) - align8(v + nw);  // bytes the record loses
  // The source lies exactly `d` bytes past the new end of the value, so the following attribute
  // stays aligned. With v = 24, old 12 and nw 5, d is 40 - 32 = 8.
  const u64 from = u64{off} + nw + d;
  if (from > r) return 1;
  std::memmove(t + off + nw, t + from, r - from);
  if (nw) {
    if (data) {
      std::memcpy(t + off, data, nw);
    } else {
      std::memset(t + off, 0, nw);
    }
  }
  adjust_resident_sizes(t, a, s64{nw} - old, -s64{d});
  return write_back(vol, n, t, r);
}

// Recomputes the highest VCN from the mapping pairs after they have changed. The stored value
// still describes the old pairs, so it is cleared before they are decoded. The list ends with an
// entry of length 0 whose VCN is one past the last cluster: runs of 4 and 6 clusters from VCN 0
// end at 10, which gives 9.
int fix_highest_vcn(Volume* vol, u8* attr, u32 avail) {
  if (!attr_record_sane(attr, avail)) return 1;
  le_put_s64(attr, AH::kHighestVcn, 0);
  RunEntry* rl = runlist_from_pairs_new(vol, attr, nullptr);
  if (!rl) return 1;
  std::size_t i = 0;
  while (rl[i].length != 0) ++i;
  le_put_s64(attr, AH::kHighestVcn, rl[i].vcn - 1);
  std::free(rl);
  return 0;
}

// ---- Redo handlers -------------------------------------------------------

int redo_compensation(JournalReader* rd, JournalRecordNode* n, u8*) {
  if (rec_lsn(n) > rd->clean_oldest_lsn) rd->clean_oldest_lsn = rec_lsn(n);
  return 0;
}

// Nonresident update whose target is an index block. The bytes must fit both in the clusters named
// and in one block, and the write goes through write_back, so the block is checked and stamped.
int redo_nonres_index(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const Part d = part_of(n, true);
  const u32 p = position(n);
  if (!d.p) return 1;
  const u64 clusters = u64{lcn_count(n)} << vol->cluster_shift;
  if (u64{p} + d.len > clusters || u64{p} + d.len > vol->index_block_bytes)
    return 1;
  if (equal_at(t, p, d.p, d.len)) return 0;
  std::memcpy(t + p, d.p, d.len);
  return write_back(vol, n, t, vol->index_block_bytes);
}

// Nonresident update of plain clusters. These carry no header, so there is no LSN to stamp and no
// fixup; the buffer goes straight to jrnl_write_clusters. When there are no logged bytes to copy,
// the range is filled with zeros.
int redo_nonres_data(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const Part d = part_of(n, true);
  const u32 p = position(n);
  const u64 clusters = u64{lcn_count(n)} << vol->cluster_shift;
  if (u64{p} + d.len > clusters) return 1;
  std::vector<u8> zeros;
  const u8* src = d.p;
  if (!src) {
    zeros.assign(d.len, 0);
    src = zeros.data();
  }
  if (equal_at(t, p, src, d.len)) return 0;
  std::memcpy(t + p, src, d.len);
  return jrnl_write_clusters(vol, n, t);
}

int redo_set_sizes(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const Part d = part_of(n, true);
  if (!d.p) return 1;
  return apply_attr_bytes(rd->volume, n, t, d.p, position(n) + 0x28, d.len);
}

// The $INDEX_ROOT at the record offset and its root value.
u8* index_root_at(u8* t, u32 r, const JournalRecordNode* n, u8** value) {
  const u32 ro = rec_offset(n);
  if (!le_fits(r, ro, AH::kResidentHeaderBytes)) return nullptr;
  u8* a = t + ro;
  if (AH::type(a) != kAttrIndexRoot || AH::non_resident(a)) return nullptr;
  const u64 vo = u64{ro} + AH::value_offset(a);
  if (!le_fits(r, vo, 0x20)) return nullptr;
  *value = t + vo;
  return a;
}

// An entry added to or removed from a root changes five sizes: value length, attribute length and
// bytes in use, then index length and allocated size in the root. Entry lengths are checked as
// multiples of 8 on insertion, so one delta can serve for all of them.
void adjust_root_sizes(u8* t, u8* a, u8* root, s64 delta) {
  adjust_resident_sizes(t, a, delta, delta);
  le_put_u32(root, 0x14, static_cast<u32>(le_u32(root, 0x14) + delta));
  le_put_u32(root, 0x18, static_cast<u32>(le_u32(root, 0x18) + delta));
}

// Redoing a delete has to know what to cut, so the entry comes from the undo part. If the bytes at
// the position are not that entry, it is taken as already gone.
int redo_delete_entry_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  u8* root;
  u8* a = index_root_at(t, r, n, &root);
  const Part u = part_of(n, false);
  const u32 p = position(n);
  if (!a || jrnl_range_bad(redo_len(n), p, r) || !u.p || u64{p} + u.len > r)
    return 1;
  if (!equal_at(t, p, u.p, u.len)) return 0;
  std::memmove(t + p, t + p + u.len, r - p - u.len);
  // `a` and `root` lie before the entry in the record, so they are still valid after the move.
  adjust_root_sizes(t, a, root, -s64{u.len});
  return write_back(rd->volume, n, t, r);
}

// Shared guard of the block entry handlers: the header at the record offset must fit and start
// with INDX, and the change must be aligned and end within the block.
int index_target_bad(const Volume* vol, const JournalRecordNode* n,
                     const u8* t, u32 len) {
  const u32 ro = rec_offset(n);
  const u32 b = vol->index_block_bytes;
  if (!le_fits(b, ro, kIndxAllocatedSize)) return 1;
  return jrnl_index_block_bad(t + ro, len, position(n), b);
}

// Adjusts only the index length. The allocated size of a block is fixed by the block size, unlike
// that of a root.
void add_index_length(u8* t, const JournalRecordNode* n, s64 delta) {
  const u32 at = rec_offset(n) + kIndxIndexLength;
  le_put_u32(t, at, static_cast<u32>(le_u32(t, at) + delta));
}

// Inserts the logged entry into the index block: redo of an add (redo
// part), undo of a delete (undo part, which first wants the block's
// entries sound).
int insert_block_entry(JournalReader* rd, JournalRecordNode* n, u8* t,
                       const Part& e, bool check_layout) {
  const u32 b = rd->volume->index_block_bytes;
  const u32 p = position(n);
  if (!e.p || index_target_bad(rd->volume, n, t, e.len)) return 1;
  if (check_layout && jrnl_index_block_bad_layout(rd->volume, t)) return 1;
  if (equal_at(t, p, e.p, e.len)) return 0;
  // index_target_bad has shown that p + e.len is within the block, so the count cannot go
  // negative. Bytes pushed past the block's end are lost; the layout check at write time refuses
  // an index length that would exceed the block.
  std::memmove(t + p + e.len, t + p, b - p - e.len);
  std::memcpy(t + p, e.p, e.len);
  add_index_length(t, n, e.len);
  return write_back(rd->volume, n, t, b);
}

int redo_add_entry_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return insert_block_entry(rd, n, t, part_of(n, true), false);
}

int redo_delete_entry_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const Part u = part_of(n, false);
  const u32 p = position(n);
  if (index_target_bad(rd->volume, n, t, redo_len(n)) || !u.p ||
      u64{p} + u.len > b)
    return 1;
  if (!equal_at(t, p, u.p, u.len)) return 0;
  std::memmove(t + p, t + p + u.len, b - p - u.len);
  add_index_length(t, n, -s64{u.len});
  return write_back(rd->volume, n, t, b);
}

int redo_end_of_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const Part d = part_of(n, true);
  const u32 p = position(n);
  if (!magic_is(t, "INDX") || d.absent || jrnl_range_bad(d.len, p, b))
    return 1;
  // Guards the subtraction below, where the node header's offset is taken from the new end.
  if (p + d.len < kIndxNodeHeader) return 1;
  if (equal_at(t, p, d.p, d.len)) return 0;
  if (d.len) std::memcpy(t + p, d.p, d.len);
  // The logged bytes become the end of the index. For p = 0x40 and 0x10 bytes, the end is 0x50 and
  // the stored length 0x50 - 0x18 = 0x38.
  le_put_u32(t, kIndxIndexLength, p + d.len - kIndxNodeHeader);
  return write_back(rd->volume, n, t, b);
}

// The entry length at P + 8 of a target of `size` bytes, or 0.
u32 entry_length_at(const u8* t, u32 size, u32 p) {
  if (!le_fits(size, u64{p} + 8, 2)) return 0;
  return le_u16(t, p + 8);
}

// The child VCN is the last 8 bytes of an entry, so its place is found from the entry's length: an
// entry of 0x60 bytes at 0x150 has it at 0x1a8. The undo part serves as the expected old value and
// must be at least as long as the redo part.
int redo_vcn_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  const Part d = part_of(n, true);
  const Part u = part_of(n, false);
  const u32 p = position(n);
  const u32 elen = entry_length_at(t, r, p);
  if (elen < 8 || !d.p || !u.p || u.len < d.len) return 1;
  return apply_index_entry_bytes(rd->volume, n, t, d.p, u.p, p + elen - 8,
                                 d.len, kAttrIndexRoot);
}

// Same placement as in a root, but without a comparison against the old value; apply_indx_bytes
// skips only when the new bytes are already there.
int redo_vcn_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const Part d = part_of(n, true);
  const u32 p = position(n);
  const u32 elen = entry_length_at(t, b, p);
  if (elen < 8 || !d.p) return 1;
  return apply_indx_bytes(rd->volume, n, t, d.p, p + elen - 8, d.len);
}

// Checks that the open attribute table agrees with the record: same MFT record, type and name. No
// target is used. A missing entry or a logged part of another size fails.
int redo_open_attr(JournalReader* rd, JournalRecordNode* n, u8*) {
  u32 name_bytes;
  const u8* name = jrnl_open_attr_name(n, &name_bytes);
  OpenAttrEntry* e = jrnl_open_attr_lookup(
      rd, rec_u16(n, RH::kTargetAttribute), name_bytes);
  if (!e) return 1;
  const Part d = part_of(n, true);
  if (!d.p || (d.len != 0x28 && d.len != 0x2c)) return 1;
  OpenAttrEntry logged{};
  jrnl_open_attr_from_dump(&logged, d.p, d.len);
  if (logged.record != e->record || logged.type != e->type) return 1;
  if (e->name_bytes != name_bytes) return 1;
  if (name_bytes && std::memcmp(e->name, name, name_bytes) != 0) return 1;
  return 0;
}

// The Win10 action that zeroes the tail of a record: the write's result.
int redo_zero_tail(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  const u32 p = position(n);
  const u32 len = redo_len(n);
  if (u64{p} + len != r) return 0;
  std::memset(t + p, 0, len);
  return write_back(rd->volume, n, t, r);
}

// ---- Handlers shared by redo and undo -----------------------------------
//
// Undoing an operation applies its undo part where redoing applies its redo
// part; `kRedo` picks the direction. The applied part is the new state, the
// other part's length the old one.

u32 new_len(const JournalRecordNode* n, bool redo) {
  return redo ? redo_len(n) : undo_len(n);
}
u32 old_len(const JournalRecordNode* n, bool redo) {
  return redo ? undo_len(n) : redo_len(n);
}

// Copies the logged record bytes in and sets or clears the in-use flag;
// `strip_names` drops the names a record brought back to use still holds.
int mark_record(JournalReader* rd, JournalRecordNode* n, u8* t,
                const Part& part, bool in_use, bool strip_names) {
  const u32 r = rd->volume->record_bytes;
  const u32 p = position(n);
  if (part.absent || u64{p} + part.len > r) return 1;
  const bool was_in_use = (FR::flags(t) & FR_IN_USE) != 0;
  // Both the bytes and the in-use flag must be right before the work is skipped, since the flag
  // may be wrong while the logged bytes match.
  if (equal_at(t, p, part.p, part.len) && was_in_use == in_use) return 0;
  if (part.len) std::memcpy(t + p, part.p, part.len);
  // The copied bytes may hold the flags: test them as copied.
  if (strip_names && FR::link_count(t) && !(FR::flags(t) & FR_IN_USE) &&
      jrnl_strip_file_names(t, r))
    return 1;
  FR::set_flags(t, in_use ? FR::flags(t) | FR_IN_USE : FR::flags(t) & ~FR_IN_USE);
  return write_back(rd->volume, n, t, r);
}

// Both directions put the initialised bytes back: redo makes the record
// used, undo frees it again.
template <bool kRedo>
int init_record(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return mark_record(rd, n, t, part_of(n, true), kRedo, false);
}

template <bool kRedo>
int dealloc_record(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return mark_record(rd, n, t, part_of(n, false), !kRedo, !kRedo);
}

using ResizeFn = int (*)(Volume*, const JournalRecordNode*, u8*, const u8*,
                        u32, u32, u32);

// Writes the applied part over the old bytes when both are as long, else
// lets `grow` or `shrink` move what follows them.
int replace_bytes(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo,
                  ResizeFn grow, ResizeFn shrink) {
  const u32 r = rd->volume->record_bytes;
  const Part d = part_of(n, redo);
  const u32 nw = new_len(n, redo);
  const u32 old = old_len(n, redo);
  const u32 p = position(n);
  if (nw == old) {
    // Data past the logged record cannot be compared or copied.
    if (d.absent || u64{p} + nw > r) return 1;
    if (equal_at(t, p, d.p, nw)) return 0;
    std::memcpy(t + p, d.p, nw);
    return write_back(rd->volume, n, t, r);
  }
  if (nw > old) return grow(rd->volume, n, t, d.p, p, nw, old);
  return shrink(rd->volume, n, t, d.p, p, nw, old);
}

template <bool kRedo>
int end_of_record(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return replace_bytes(rd, n, t, kRedo, grow_record_bytes, shrink_record_bytes);
}

// Inserts or removes the attribute one logged part holds; the other part
// must be empty. A create logs it in the redo part, a delete in the undo
// part; redoing a create and undoing a delete insert it.
int logged_attribute(JournalReader* rd, JournalRecordNode* n, u8* t,
                     bool in_redo, bool insert) {
  if (old_len(n, in_redo) != 0) return 1;
  const Part a = part_of(n, in_redo);
  if (!a.p) return 1;
  return insert ? insert_attribute(rd->volume, n, t, a.p, position(n), a.len)
                : remove_attribute(rd->volume, n, t, a.p, position(n), a.len);
}

template <bool kRedo>
int create_attr(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return logged_attribute(rd, n, t, true, kRedo);
}

template <bool kRedo>
int delete_attr(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return logged_attribute(rd, n, t, false, !kRedo);
}

template <bool kRedo>
int resident_value(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return replace_bytes(rd, n, t, kRedo, grow_resident_value,
                       shrink_resident_value);
}

template <bool kRedo>
int mapping_pairs(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const u32 r = vol->record_bytes;
  const Part np = part_of(n, kRedo);
  const u32 ln = new_len(n, kRedo);
  const u32 lo = old_len(n, kRedo);
  const u32 p = position(n);
  const u32 ro = rec_offset(n);
  u8* a = t + ro;
  if (!le_fits(r, ro, AH::kNonResidentHeaderBytes)) return 1;
  if (!jrnl_attr_type_known(AH::type(a)) || !AH::non_resident(a)) return 1;
  const s64 d = s64{ln} - lo;
  if (d % 8 != 0 || u64{p} + ln > r || u64{p} + lo > r) return 1;
  if (np.absent || (ln && !np.p)) return 1;
  if (equal_at(t, p, np.p, ln)) return 0;
  const u32 tail_from = p + lo;
  const u32 tail_to = p + ln;
  // Measured from the higher of the two positions, so neither source nor destination passes the
  // record's end. With r = 0x400, p = 0x140 and pairs growing from 0x10 to 0x18 bytes, the tail
  // goes from 0x150 to 0x158 and 0x400 - 0x158 = 0x2a8 bytes move.
  const u32 moved = r - (tail_from > tail_to ? tail_from : tail_to);
  std::memmove(t + tail_to, t + tail_from, moved);
  if (ln) std::memcpy(t + p, np.p, ln);
  AH::set_length(a, static_cast<u32>(AH::length(a) + d));
  FR::set_bytes_in_use(t, static_cast<u32>(FR::bytes_in_use(t) + d));
  // Has to follow the length update, because the attribute is checked and its pairs decoded in
  // their new form.
  if (fix_highest_vcn(vol, a, r - ro)) return 1;
  return write_back(vol, n, t, r);
}

// Inserts the logged entry into the root: redo of an add (redo part), undo
// of a delete (undo part).
int insert_root_entry(JournalReader* rd, JournalRecordNode* n, u8* t,
                      const Part& e) {
  const u32 r = rd->volume->record_bytes;
  u8* root;
  u8* a = index_root_at(t, r, n, &root);
  const u32 p = position(n);
  if (!a || !e.p || jrnl_range_bad(e.len, p, r)) return 1;
  if (equal_at(t, p, e.p, e.len)) return 0;
  std::memmove(t + p + e.len, t + p, r - p - e.len);
  std::memcpy(t + p, e.p, e.len);
  adjust_root_sizes(t, a, root, e.len);
  return write_back(rd->volume, n, t, r);
}

template <bool kRedo>
int file_name_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const Part nw = part_of(n, kRedo);
  const Part old = part_of(n, !kRedo);
  const u32 p = position(n);
  // The old part is read for as many bytes as the new one has, so it must not be shorter. The last
  // test keeps the offset below from wrapping.
  if (!nw.p || !old.p || old.len < nw.len || p + 0x50 < nw.len) return 1;
  // The bytes are placed so that they end 0x50 into the entry. A part of 0x38 bytes therefore
  // starts at p + 0x18, where file_name_block writes as well.
  return apply_index_entry_bytes(rd->volume, n, t, nw.p, old.p,
                                 p + 0x50 - nw.len, nw.len, kAttrIndexRoot);
}

template <bool kRedo>
int file_name_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const Part d = part_of(n, kRedo);
  if (!d.p) return 1;
  return apply_indx_bytes(rd->volume, n, t, d.p, position(n) + 0x18, d.len);
}

// The redo part names the bits both ways; undo sets what redo clears.
template <bool kRedo>
int bitmap_bits(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const Part d = part_of(n, true);
  if (!d.p || d.len < 8) return 1;
  const u64 first = le_u32(d.p, 0);
  const u64 count = le_u32(d.p, 4);
  const u64 bits = (u64{lcn_count(n)} << vol->cluster_shift) * 8;
  // Bits past the clusters read are refused.
  if (first + count > bits) return 1;
  // Redo of a set gives 1 and its undo 0; redo of a clear gives 0 and its undo 1.
  const u8 value = (redo_op(n) == JOP_SET_BITS) == kRedo ? 1 : 0;
  for (u64 i = 0; i < count; ++i)
    bitmap_bit_set(t, static_cast<s64>(first + i), value);
  return jrnl_write_clusters(vol, n, t);
}

int redo_add_entry_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return insert_root_entry(rd, n, t, part_of(n, true));
}

// ---- Undo handlers -------------------------------------------------------

int undo_nonres_value(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const Part u = part_of(n, false);
  const u32 p = position(n);
  const int kind = jrnl_target_kind(rd, n);
  if (kind == JTK_INDEX_BLOCK) {
    if (u.absent || u64{p} + u.len > vol->index_block_bytes) return 1;
    if (!u.p || equal_at(t, p, u.p, u.len)) return 0;
    std::memcpy(t + p, u.p, u.len);
    return write_back(vol, n, t, vol->index_block_bytes);
  }
  if (kind != JTK_CLUSTERS) return 1;
  if (u.len == 0) return 0;
  if (!u.p || u64{p} + u.len > (u64{lcn_count(n)} << vol->cluster_shift)) return 1;
  if (equal_at(t, p, u.p, u.len)) return 0;
  std::memcpy(t + p, u.p, u.len);
  return jrnl_write_clusters(vol, n, t);
}

int undo_set_sizes(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  const Part u = part_of(n, false);
  if (!u.p) return 1;
  const u8* a = attr_at(t, r, rec_offset(n), 4);
  if (!a) return 1;
  // In a directory record, only the sizes of an index allocation may be undone.
  if ((FR::flags(t) & FR_DIRECTORY) && AH::type(a) != kAttrIndexAllocation)
    return 1;
  return apply_attr_bytes(rd->volume, n, t, u.p, position(n) + 0x28, u.len);
}

// Removes the entry that the redo part added. It is recognised by its file name key rather than by
// a full comparison, because other fields of the entry may have been updated after it was added.
int undo_add_entry_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  u8* root;
  u8* a = index_root_at(t, r, n, &root);
  const Part d = part_of(n, true);
  const u32 p = position(n);
  if (!a || !d.p || jrnl_range_bad(d.len, p, r)) return 1;
  if (!jrnl_same_file_name_key(t + p, d.p, d.len)) return 0;
  // A record with an LSN below this one never received the entry. jrnl_undo_one makes the same
  // test, but this also covers a target handed directly to jrnl_undo_dispatch.
  if (static_cast<s64>(FR::lsn(t)) < rec_lsn(n)) return 0;
  std::memmove(t + p, t + p + d.len, r - p - d.len);
  adjust_root_sizes(t, a, root, -s64{d.len});
  return write_back(rd->volume, n, t, r);
}

int undo_delete_entry_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return insert_root_entry(rd, n, t, part_of(n, false));
}

// Like the root version, it finds the entry by its file name key. Only the index length has to
// shrink, and the freed space stays part of the block.
int undo_add_entry_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const Part d = part_of(n, true);
  const u32 p = position(n);
  if (!d.p || index_target_bad(rd->volume, n, t, d.len)) return 1;
  if (!jrnl_same_file_name_key(t + p, d.p, d.len)) return 0;
  std::memmove(t + p, t + p + d.len, b - p - d.len);
  add_index_length(t, n, -s64{d.len});
  return write_back(rd->volume, n, t, b);
}

int undo_delete_entry_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return insert_block_entry(rd, n, t, part_of(n, false), true);
}

int undo_end_of_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const Part u = part_of(n, false);
  const u32 p = position(n);
  // Only parts of equal length are put back. A longer undo part is skipped with success and a
  // shorter one fails.
  if (u.len > redo_len(n)) return 0;
  if (u.len < redo_len(n)) return 1;
  if (u.absent || u64{p} + u.len > b) return 1;
  if (equal_at(t, p, u.p, u.len)) return 0;
  std::memcpy(t + p, u.p, u.len);
  return write_back(rd->volume, n, t, b);
}

int undo_vcn_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const Part d = part_of(n, true);
  const Part u = part_of(n, false);
  // The redo part is what the target should hold now and is compared over the undo part's length,
  // so it may not be shorter.
  if (!d.p || !u.p || d.len < u.len) return 1;
  return apply_index_entry_bytes(rd->volume, n, t, u.p, d.p, position(n) + 0x10,
                                 u.len, kAttrIndexRoot);
}

int undo_vcn_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const Part u = part_of(n, false);
  if (!u.p) return 1;
  return apply_indx_bytes(rd->volume, n, t, u.p, position(n) + 0x10, u.len);
}

// The comparison's result is dropped: a mismatch in the open attribute table does not stop the
// undo.
int undo_open_attr(JournalReader* rd, JournalRecordNode* n, u8* t) {
  redo_open_attr(rd, n, t);
  return 0;
}

int undo_failure(JournalReader*, JournalRecordNode*, u8*) { return 1; }

int redo_nothing(JournalReader*, JournalRecordNode*, u8*) { return 0; }

using RedoFn = int (*)(JournalReader*, JournalRecordNode*, u8*);

// Sentinels in the partner column, both far above the operation numbers. The first accepts
// whatever undo operation is logged. The second also makes jrnl_redo_dispatch choose the handler
// by target kind instead of using the row's redo pointer.
constexpr u16 kAnyPartner = 0xffff;
constexpr u16 kNoPartnerTest = 0xfffe;

// One row per operation: the partner its undo operation must be, and how
// to redo and to undo it.
struct OpRow {
  u16 op;
  u16 partner;
  RedoFn redo;
  RedoFn undo;
};

// An operation without a row is refused by both dispatchers. The nonresident update has a null
// redo pointer, which is never called because its partner value sends jrnl_redo_dispatch another
// way; a row with an ordinary partner needs both pointers set.
const OpRow kOpTable[] = {
    {JOP_NOOP, kAnyPartner, redo_nothing, redo_nothing},
    {JOP_FORGET_TRANSACTION, kAnyPartner, redo_nothing, redo_nothing},
    {JOP_OPEN_ATTRIBUTE_TABLE_DUMP, kAnyPartner, redo_nothing, redo_nothing},
    {JOP_ATTRIBUTE_NAMES_DUMP, kAnyPartner, redo_nothing, redo_nothing},
    {JOP_DIRTY_PAGE_TABLE_DUMP, kAnyPartner, redo_nothing, redo_nothing},
    {JOP_TRANSACTION_TABLE_DUMP, kAnyPartner, redo_nothing, undo_failure},
    {JOP_COMPENSATION, JOP_NOOP, redo_compensation, redo_nothing},
    {JOP_INIT_FILE_RECORD, JOP_NOOP, init_record<true>, init_record<false>},
    {JOP_DEALLOC_FILE_RECORD, JOP_INIT_FILE_RECORD,
     dealloc_record<true>, dealloc_record<false>},
    {JOP_WRITE_END_OF_FILE_RECORD, JOP_WRITE_END_OF_FILE_RECORD,
     end_of_record<true>, end_of_record<false>},
    {JOP_CREATE_ATTRIBUTE, JOP_DELETE_ATTRIBUTE,
     create_attr<true>, create_attr<false>},
    {JOP_DELETE_ATTRIBUTE, JOP_CREATE_ATTRIBUTE,
     delete_attr<true>, delete_attr<false>},
    {JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
     resident_value<true>, resident_value<false>},
    {JOP_UPDATE_NONRESIDENT_VALUE, kNoPartnerTest, nullptr, undo_nonres_value},
    {JOP_UPDATE_MAPPING_PAIRS, JOP_UPDATE_MAPPING_PAIRS,
     mapping_pairs<true>, mapping_pairs<false>},
    {JOP_SET_NEW_ATTRIBUTE_SIZES, JOP_SET_NEW_ATTRIBUTE_SIZES,
     redo_set_sizes, undo_set_sizes},
    {JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT,
     redo_add_entry_root, undo_add_entry_root},
    {JOP_DELETE_INDEX_ENTRY_ROOT, JOP_ADD_INDEX_ENTRY_ROOT,
     redo_delete_entry_root, undo_delete_entry_root},
    {JOP_ADD_INDEX_ENTRY_ALLOCATION, JOP_DELETE_INDEX_ENTRY_ALLOCATION,
     redo_add_entry_block, undo_add_entry_block},
    {JOP_DELETE_INDEX_ENTRY_ALLOCATION, JOP_ADD_INDEX_ENTRY_ALLOCATION,
     redo_delete_entry_block, undo_delete_entry_block},
    {JOP_WRITE_END_OF_INDEX_BUFFER, JOP_WRITE_END_OF_INDEX_BUFFER,
     redo_end_of_block, undo_end_of_block},
    {JOP_SET_INDEX_ENTRY_VCN_ROOT, JOP_SET_INDEX_ENTRY_VCN_ROOT,
     redo_vcn_root, undo_vcn_root},
    {JOP_SET_INDEX_ENTRY_VCN_ALLOCATION, JOP_SET_INDEX_ENTRY_VCN_ALLOCATION,
     redo_vcn_block, undo_vcn_block},
    {JOP_UPDATE_FILE_NAME_ROOT, JOP_UPDATE_FILE_NAME_ROOT,
     file_name_root<true>, file_name_root<false>},
    {JOP_UPDATE_FILE_NAME_ALLOCATION, JOP_UPDATE_FILE_NAME_ALLOCATION,
     file_name_block<true>, file_name_block<false>},
    {JOP_SET_BITS, JOP_CLEAR_BITS, bitmap_bits<true>, bitmap_bits<false>},
    {JOP_CLEAR_BITS, JOP_SET_BITS, bitmap_bits<true>, bitmap_bits<false>},
    {JOP_OPEN_NONRESIDENT_ATTRIBUTE, JOP_NOOP, redo_open_attr, undo_open_attr},
    {JOP_WIN10_ACTION_37, JOP_NOOP, redo_zero_tail, redo_nothing},
};

const OpRow* op_row(u16 op) {
  for (const OpRow& row : kOpTable)
    if (row.op == op) return &row;
  return nullptr;
}

// Target kind by operation; -1 for operations the replay refuses.
int kind_of(JournalReader* rd, const JournalRecordNode* n) {
  switch (redo_op(n)) {
    case JOP_NOOP:
    case JOP_COMPENSATION:
    case JOP_FORGET_TRANSACTION:
    case JOP_OPEN_NONRESIDENT_ATTRIBUTE:
    case JOP_OPEN_ATTRIBUTE_TABLE_DUMP:
    case JOP_ATTRIBUTE_NAMES_DUMP:
    case JOP_DIRTY_PAGE_TABLE_DUMP:
    case JOP_TRANSACTION_TABLE_DUMP:
      return JTK_NONE;
    case JOP_INIT_FILE_RECORD:
    case JOP_DEALLOC_FILE_RECORD:
    case JOP_WRITE_END_OF_FILE_RECORD:
    case JOP_CREATE_ATTRIBUTE:
    case JOP_DELETE_ATTRIBUTE:
    case JOP_UPDATE_RESIDENT_VALUE:
    case JOP_UPDATE_MAPPING_PAIRS:
    case JOP_SET_NEW_ATTRIBUTE_SIZES:
    case JOP_ADD_INDEX_ENTRY_ROOT:
    case JOP_DELETE_INDEX_ENTRY_ROOT:
    case JOP_SET_INDEX_ENTRY_VCN_ROOT:
    case JOP_UPDATE_FILE_NAME_ROOT:
    case JOP_WIN10_ACTION_37:
      return JTK_MFT_RECORD;
    case JOP_ADD_INDEX_ENTRY_ALLOCATION:
    case JOP_DELETE_INDEX_ENTRY_ALLOCATION:
    case JOP_WRITE_END_OF_INDEX_BUFFER:
    case JOP_SET_INDEX_ENTRY_VCN_ALLOCATION:
    case JOP_UPDATE_FILE_NAME_ALLOCATION:
      return JTK_INDEX_BLOCK;
    case JOP_SET_BITS:
    case JOP_CLEAR_BITS:
      return JTK_CLUSTERS;
    case JOP_UPDATE_NONRESIDENT_VALUE: {
      const int k = jrnl_target_kind(rd, n);
      return k == JTK_NONE ? -1 : k;
    }
    default:
      return -1;
  }
}

}  // namespace

// Works out the target from the record's flags, or from the open attribute table when neither
// target flag is set. An index allocation means an index block, and another known type means plain
// clusters.
int jrnl_target_kind(JournalReader* rd, const JournalRecordNode* n) {
  const u16 flags = rec_u16(n, RH::kRecordFlags);
  if (!(flags & (kJournalRecFlagTarget2 | kJournalRecFlagTarget4))) {
    OpenAttrEntry* e =
        jrnl_open_attr_lookup(rd, rec_u16(n, RH::kTargetAttribute), 0);
    // Without a usable table entry the logged data is the only hint. At record offset 0, a nonzero
    // attribute offset, fewer than 4 redo bytes or data starting with FILE or INDX leaves the
    // target undecided; the rest is taken as plain clusters.
    if (!e || e->type == 0) {
      const Part d = part_of(n, true);
      const bool whole = d.p && d.len >= 4 &&
                         (magic_is(d.p, "FILE") || magic_is(d.p, "INDX"));
      if (rec_offset(n) == 0 &&
          (rec_u16(n, RH::kAttributeOffset) != 0 || redo_len(n) < 4 || whole))
        return JTK_NONE;
      return JTK_CLUSTERS;
    }
    return e->type == kAttrIndexAllocation ? JTK_INDEX_BLOCK : JTK_CLUSTERS;
  }
  const u16 target = rec_u16(n, RH::kTargetFlags);
  if (target & kJournalTargetIndex) return JTK_INDEX_BLOCK;
  if (target & kJournalTargetMft) return JTK_MFT_RECORD;
  return JTK_CLUSTERS;
}

int jrnl_redo_dispatch(JournalReader* rd, JournalRecordNode* n, u8* target) {
  const OpRow* row = op_row(redo_op(n));
  if (!row) return 1;
  if (row->partner == kNoPartnerTest) {
    const int kind = jrnl_target_kind(rd, n);
    if (!target) return 1;
    if (kind == JTK_INDEX_BLOCK) return redo_nonres_index(rd, n, target);
    if (kind == JTK_CLUSTERS) return redo_nonres_data(rd, n, target);
    return 1;
  }
  // An undo operation that does not match makes the record one to pass over, not an error, so the
  // chain goes on.
  if (row->partner != kAnyPartner && undo_op(n) != row->partner) return 0;
  // Handlers that work without a target are recognised by their address. A new one of that sort
  // must be added here, or it is refused when the target is null.
  if (row->redo != redo_nothing && row->redo != redo_compensation &&
      row->redo != redo_open_attr && !target)
    return 1;
  return row->redo(rd, n, target);
}

// Redoes one record: find the target kind, read the target, compare LSNs, then dispatch. A record
// skipped because of the LSN returns 0 and is not counted, while a dispatched one is counted
// whatever its result.
int jrnl_redo_one(JournalReader* rd, JournalRecordNode* n) {
  Volume* vol = rd->volume;
  // Every client field the engine reads lies in the record.
  if (n->length < RH::kLcnList) return 1;
  const int kind = kind_of(rd, n);
  if (kind < 0) return 1;
  MallocPtr<u8> target;
  if (kind == JTK_MFT_RECORD || kind == JTK_INDEX_BLOCK) {
    const bool mft = kind == JTK_MFT_RECORD;
    const u32 size = mft ? vol->record_bytes : vol->index_block_bytes;
    const char* magic = mft ? "FILE" : "INDX";
    const bool whole =
        mft ? redo_op(n) == JOP_INIT_FILE_RECORD &&
                  jrnl_logged_record_ok(n, true, size)
            : redo_op(n) == JOP_UPDATE_NONRESIDENT_VALUE &&
                  jrnl_logged_block_ok(n, true);
    // The LCN list must name the target's clusters even when it cannot be
    // read: the write goes there.
    if (!lcns_ok(vol, n)) return 1;
    target.reset(jrnl_read_target(vol, n, size));
    if (target && magic_is(target.get(), magic)) {
      // The target already contains this change or a later one. A whole logged record or block is
      // applied regardless, since it does not build on what the target holds.
      if (!whole && le_s64(target.get(), 8) >= rec_lsn(n)) return 0;
    } else if (whole) {
      if (!target) {
        const u64 clusters = u64{lcn_count(n)} * vol->cluster_bytes;
        // The buffer must cover both the target and the record's clusters: for a target of a
        // cluster or more, jrnl_write_target writes all the clusters straight from it.
        const u64 bytes = clusters > size ? clusters : size;
        target.reset(static_cast<u8*>(std::calloc(1, bytes)));
        if (!target) return 1;
      }
    } else {
      return 1;
    }
  } else if (kind == JTK_CLUSTERS) {
    const u16 tf = rec_u16(n, RH::kTargetFlags);
    if (tf & (kJournalTargetMft | kJournalTargetIndex)) return 1;
    target.reset(jrnl_read_clusters(vol, n));
    if (!target) return 1;
  }
  const int rc = jrnl_redo_dispatch(rd, n, target.get());
  ++rd->redone_count;
  return rc;
}

// Goes from the oldest record to newer ones, because each change assumes that the earlier ones are
// in place. Unselected nodes are passed over, and the first failure ends the run with its code.
int jrnl_redo_chain(JournalReader* rd, JournalRecordNode* oldest) {
  for (JournalRecordNode* n = oldest; n; n = n->newer) {
    if (!(n->flags & kNodeSelected)) continue;
    const int rc = jrnl_redo_one(rd, n);
    if (rc != 0) return rc;
  }
  return 0;
}


// ---- The undo side: not used by the replay, which only redoes -----------

int jrnl_same_file_name_key(const u8* entry, const u8* logged, u32 length) {
  if (std::memcmp(entry, logged, length) == 0) return 1;
  if (length < 0x52) return 0;
  if (std::memcmp(entry + 0x10, logged + 0x10, 8) != 0) return 0;
  // Covers the length byte, the byte after it and the name in 2-byte units. A name of 5 units
  // gives (5 + 1) * 2 = 12 bytes from 0x50 on.
  const u32 n = (u32{logged[0x50]} + 1) * 2;
  if (0x50 + n > length) return 0;
  return std::memcmp(entry + 0x50, logged + 0x50, n) == 0 ? 1 : 0;
}

// Removes the file name attributes and sets the link count to 0. Returns 1 when there was none to
// remove, which mark_record treats as a failure. The walk ends once it has met a type above the
// file name's, as types are in ascending order.
int jrnl_strip_file_names(u8* rec, u32 size) {
  bool found = false;
  u32 off = FR::first_attr_offset(rec);
  u32 last_type = 0;
  while (off < FR::bytes_in_use(rec) && last_type <= kAttrFileName &&
         le_fits(size, off, 8)) {
    const u32 type = AH::type(rec + off);
    const u32 len = AH::length(rec + off);
    if (type == kEndMarker || len == 0 || !le_fits(size, off, len)) break;
    last_type = type;
    if (type == kAttrFileName) {
      std::memmove(rec + off, rec + off + len, size - off - len);
      FR::set_bytes_in_use(rec, FR::bytes_in_use(rec) - len);
      found = true;
      // The offset stays where it is, because the next attribute has just moved into this place.
      continue;
    }
    off += len;
  }
  FR::set_link_count(rec, 0);
  return found ? 0 : 1;
}

namespace {

// The ranges rely on the numeric order of the operations, the same order as the table in
// jrnl_op_name. Some of these have no row in kOpTable and are refused later by the dispatcher.
bool undo_needs_no_target(u16 op) {
  return op == JOP_NOOP || op == JOP_COMPENSATION ||
         op == JOP_DELETE_DIRTY_CLUSTERS ||
         (op >= JOP_HOT_FIX && op <= JOP_FORGET_TRANSACTION) ||
         (op >= JOP_OPEN_NONRESIDENT_ATTRIBUTE && op <= JOP_WIN10_ACTION_36);
}

}  // namespace

int jrnl_undo_dispatch(JournalReader* rd, JournalRecordNode* n, u8* target) {
  const u16 op = redo_op(n);
  const OpRow* row = op_row(op);
  if (!row) return 1;
  if (row->partner != kAnyPartner && row->partner != kNoPartnerTest &&
      undo_op(n) != row->partner)
    return 0;
  // As in the redo dispatcher, handlers that do not use a target are known by their address, and a
  // new one must be listed here.
  const bool targetless = row->undo == redo_nothing ||
                          row->undo == undo_failure ||
                          row->undo == undo_open_attr;
  if (!targetless && !target) return 1;
  return row->undo(rd, n, target);
}

// Undoes one record. The LSN test is the reverse of the one for redo: a target with a lower LSN
// never received the change, so there is nothing to take back and 0 is returned.
int jrnl_undo_one(JournalReader* rd, JournalRecordNode* n) {
  Volume* vol = rd->volume;
  if (n->length < RH::kLcnList) return 1;
  const u16 op = redo_op(n);
  int kind;
  if (undo_needs_no_target(op)) {
    kind = JTK_NONE;
  } else {
    kind = kind_of(rd, n);
    if (kind < 0) return 1;
  }
  MallocPtr<u8> target;
  if (kind == JTK_MFT_RECORD || kind == JTK_INDEX_BLOCK) {
    const bool mft = kind == JTK_MFT_RECORD;
    const u32 size = mft ? vol->record_bytes : vol->index_block_bytes;
    target.reset(jrnl_read_target(vol, n, size));
    // An unreadable MFT record is passed over with success, while an unreadable index block is a
    // failure.
    if (!target) return mft ? 0 : 1;
    if (!magic_is(target.get(), mft ? "FILE" : "INDX")) return 1;
    if (le_s64(target.get(), 8) < rec_lsn(n)) return 0;
  } else if (kind == JTK_CLUSTERS) {
    target.reset(jrnl_read_clusters(vol, n));
    if (!target) return 1;
  }
  const int rc = jrnl_undo_dispatch(rd, n, target.get());
  ++rd->undone_count;
  return rc;
}

// Follows the `older` links, since changes must be taken back in the reverse of the order in which
// they were made. The node flags are not consulted here, so the caller decides with the start node
// and the links what is undone.
int jrnl_undo_chain(JournalReader* rd, JournalRecordNode* node) {
  for (JournalRecordNode* n = node; n; n = n->older) {
    const int rc = jrnl_undo_one(rd, n);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace oak
