// The first half of the redo engine: target checks, where targets may lie,
// cluster I/O and the apply primitives.
#include "volume/journal_apply.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

using namespace jrnl_node;
using jrnl_format::magic_is;
using RH = JournalRecordHeader;
using FR = FileRecord;
using AH = AttrHeader;

constexpr u32 kAttrFileName = 0x30;
constexpr u32 kAttrData = 0x80;
constexpr u32 kAttrIndexRoot = 0x90;
constexpr u32 kEndMarker = 0xffffffffu;
constexpr u32 kIndexEntryLast = 0x2;
// Index block header fields (offsets from the block start).
constexpr u32 kIndxEntriesOffset = 0x18;
constexpr u32 kIndxIndexLength = 0x1c;
constexpr u32 kIndxAllocatedSize = 0x20;
constexpr u32 kIndxNodeHeader = 0x18;
// Index root value fields.
constexpr u32 kRootIndexLength = 0x14;
constexpr u32 kRootAllocatedSize = 0x18;
// Largest run of clusters one record may name.
constexpr u64 kMaxTargetBytes = u64{1} << 20;
// The boot area every volume keeps at LCN 0, whatever $Boot's record says.
constexpr u32 kBootAreaBytes = 8192;

// The attribute at the record offset, when `need` bytes of it lie in the
// record.
const u8* attr_at(const u8* t, u32 size, u32 off, u32 need) {
  if (!le_fits(size, off, need)) return nullptr;
  return t + off;
}

// The LCN list of a record, checked: inside the record, every LCN on the
// volume, the whole run of a bounded size.
bool lcns_ok(const Volume* vol, const JournalRecordNode* n) {
  const u32 k = lcn_count(n);
  if (k == 0) return false;
  if (!le_fits(n->length, RH::kLcnList, std::size_t{k} * 8)) return false;
  if (u64{k} * vol->cluster_bytes > kMaxTargetBytes &&
      k > 1)  // one cluster always fits, whatever its size
    return false;
  for (u32 i = 0; i < k; ++i) {
    const s64 lcn = lcn_at(n, i);
    if (lcn < 0 || lcn >= vol->cluster_count) return false;
  }
  return true;
}

// Where a target of `size` bytes lies in the record's clusters: at cluster
// index x 512 inside them, or (a cluster or more) at their start.
bool target_fits(const Volume* vol, const JournalRecordNode* n, u32 size) {
  const u64 all = u64{lcn_count(n)} * vol->cluster_bytes;
  const u64 at = u64{field(n, RH::kClusterIndex)} * 512;
  if (size >= vol->cluster_bytes && at != 0) return false;
  return at + size <= all;
}

// A record below the mirror's count also goes to $MFTMirr.
bool target_goes_to_mirror(const Volume* vol, const JournalRecordNode* n) {
  if (target_vcn(n) < 0 || target_vcn(n) > (s64{1} << 40)) return false;
  return jrnl_target_record_number(vol, n) < vol->mirror_records;
}

// ---- The clusters to keep out --------------------------------------------

// Adds the runs of a handle's whole runlist; false when it cannot be
// mapped.
bool add_runs(AttrHandle* h, std::vector<JournalExtent>* out) {
  if (!h || attr_load_runlist(h) != 0 || !h->runlist) return false;
  for (const RunEntry* r = h->runlist; r->length != 0; ++r)
    if (r->lcn >= 0 && r->length > 0) out->push_back({r->lcn, r->length});
  return true;
}

// The same for the unnamed $DATA of a system file opened for it.
bool add_file_runs(Volume* vol, u64 record, std::vector<JournalExtent>* out) {
  Inode* ni = inode_fetch(vol, record);
  if (!ni) return false;
  AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
  const bool ok = add_runs(h, out);
  if (h) attr_release(h);
  return inode_release(ni) == 0 && ok;
}

int gather_kept_out(JournalReader* rd) {
  Volume* vol = rd->volume;
  std::vector<JournalExtent> ex;
  const s64 cb = vol->cluster_bytes;
  ex.push_back({0, (s64{kBootAreaBytes} + cb - 1) / cb});
  // $Boot's own runs are kept out as well when they can be read; the boot
  // area above holds its usual place in any case.
  add_file_runs(vol, SystemRecord::kBoot, &ex);
  bool ok = add_runs(vol->mft_data, &ex) && add_runs(vol->mirror_data, &ex);
  if (ok)
    ok = rd->log_data ? add_runs(rd->log_data, &ex)
                      : add_file_runs(vol, SystemRecord::kLogFile, &ex);
  if (!ok) return 1;
  std::sort(ex.begin(), ex.end(), [](const JournalExtent& a, const JournalExtent& b) {
    return a.lcn < b.lcn;
  });
  // Merged, so a lookup is one search for the last run starting at or
  // before an LCN.
  std::vector<JournalExtent> merged;
  for (const JournalExtent& e : ex) {
    if (!merged.empty() && e.lcn <= merged.back().lcn + merged.back().count) {
      JournalExtent& m = merged.back();
      m.count = std::max(m.count, e.lcn + e.count - m.lcn);
    } else {
      merged.push_back(e);
    }
  }
  auto* table = static_cast<JournalExtent*>(
      std::malloc(sizeof(JournalExtent) * (merged.empty() ? 1 : merged.size())));
  if (!table) return 1;
  std::copy(merged.begin(), merged.end(), table);
  rd->kept_out = table;
  rd->kept_out_count = static_cast<u32>(merged.size());
  return 0;
}

bool kept_out(const JournalReader* rd, s64 lcn) {
  const JournalExtent* first = rd->kept_out;
  const JournalExtent* last = rd->kept_out + rd->kept_out_count;
  const JournalExtent* it = std::upper_bound(
      first, last, lcn, [](s64 v, const JournalExtent& e) { return v < e.lcn; });
  if (it == first) return false;
  --it;
  return lcn - it->lcn < it->count;
}

}  // namespace

const char* jrnl_op_name(u32 op) {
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

u32 jrnl_common_prefix(const u8* a, const u8* b, u32 count) {
  u32 i = 0;
  while (i < count && a[i] == b[i]) ++i;
  return i;
}

u64 jrnl_target_record_number(const Volume* vol, const JournalRecordNode* n) {
  const u64 vcn = static_cast<u64>(target_vcn(n));
  const u64 at = (vcn << vol->cluster_shift) + u64{field(n, RH::kClusterIndex)} * 512;
  return at >> vol->record_shift;
}

int jrnl_attr_type_known(u32 type) {
  if (type == kEndMarker || type == 0x1000) return 1;
  return type >= 0x10 && type <= 0x100 && type % 0x10 == 0 ? 1 : 0;
}

// ---- Checks ------------------------------------------------------------------

int jrnl_range_bad(u32 length, u32 offset, u32 limit) {
  return length % 8 != 0 || u64{offset} + length > limit ? 1 : 0;
}

int jrnl_record_range_bad(const JournalReader* rd, const JournalRecordNode* n,
                          bool redo) {
  return jrnl_range_bad(redo ? redo_len(n) : undo_len(n), position(n),
                        rd->volume->record_bytes);
}

int jrnl_index_block_bad(const u8* magic, u32 length, u32 offset,
                         u32 block_size) {
  if (!magic || !magic_is(magic, "INDX")) return 1;
  return jrnl_range_bad(length, offset, block_size);
}

int jrnl_index_target_bad(const JournalReader* rd, const JournalRecordNode* n,
                          const u8* t, bool redo) {
  const u32 ro = rec_offset(n);
  const u32 b = rd->volume->index_block_bytes;
  // The header's fields up to the allocated size are read and changed.
  if (!le_fits(b, ro, kIndxAllocatedSize)) return 1;
  return jrnl_index_block_bad(t + ro, redo ? redo_len(n) : undo_len(n),
                              position(n), b);
}

int jrnl_index_entries_bad(const u8* buf, u32 size, u32 first, u32 end) {
  u64 off = first;
  bool met_last = false;
  while (off <= end) {
    if (!le_fits(size, off, 0x10)) return 1;
    const u32 len = le_u16(buf, off + 8);
    const u32 flags = le_u16(buf, off + 0xc);
    off += len;
    if ((flags & kIndexEntryLast) || len == 0) {
      met_last = true;
      break;
    }
  }
  return !met_last || off != end ? 1 : 0;
}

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
    if (!jrnl_attr_type_known(type)) break;
    if (!le_fits(size, off, 0x18)) return 1;
    const u32 len = AH::length(rec + off);
    // A zero length would keep the walk in place.
    if (len == 0 || len % 8 != 0 || !le_fits(size, off, len)) return 1;
    if (type < prev_type) return 1;
    if (AH::instance(rec + off) >= next_instance) return 1;
    if (type == kAttrIndexRoot) {
      if (AH::non_resident(rec + off)) return 1;
      const u32 first = off + AH::value_offset(rec + off) + 0x20;
      if (jrnl_index_entries_bad(rec, size, first, off + len)) return 1;
    }
    prev_type = type;
    off += len;
  }
  if (!at_end) return 1;
  const u64 end = u64{off} + 8;
  if (FR::bytes_in_use(rec) != end || end > size) return 1;
  return FR::bytes_allocated(rec) >= end ? 0 : 1;
}

int jrnl_index_block_bad_layout(const Volume* vol, const u8* blk) {
  const u32 b = vol->index_block_bytes;
  if (b < 0x28) return 1;
  const u64 first = u64{le_u32(blk, kIndxEntriesOffset)} + kIndxNodeHeader;
  const u64 end = u64{le_u32(blk, kIndxIndexLength)} + kIndxNodeHeader;
  if (first > b || end > b) return 1;
  if (jrnl_index_entries_bad(blk, b, static_cast<u32>(first),
                             static_cast<u32>(end)))
    return 1;
  const u32 allocated = le_u32(blk, kIndxAllocatedSize);
  if (allocated < le_u32(blk, kIndxIndexLength)) return 1;
  return allocated != b - kIndxNodeHeader ? 1 : 0;
}

int jrnl_logged_record_ok(const JournalRecordNode* n, bool redo, u32 size) {
  if (field(n, RH::kRecordOffset) || field(n, RH::kAttributeOffset)) return 0;
  const JournalLogged d = jrnl_logged_part(n, redo);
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
  if (le_fits(d.len, off, 4) && le_u32(d.p, off) == kEndMarker) return 1;
  return 0;
}

int jrnl_logged_block_ok(const JournalRecordNode* n, bool redo) {
  if (field(n, RH::kRecordOffset) || field(n, RH::kAttributeOffset)) return 0;
  const JournalLogged d = jrnl_logged_part(n, redo);
  if (!d.p || d.len < 0x20 || !magic_is(d.p, "INDX")) return 0;
  return u64{le_u32(d.p, kIndxIndexLength)} + kIndxNodeHeader <= d.len ? 1 : 0;
}

// ---- Where targets may lie ----------------------------------------------

int jrnl_mft_target_bad(Volume* vol, const JournalRecordNode* n) {
  if (!vol->mft_data || !lcns_ok(vol, n)) return 1;
  const u32 rb = vol->record_bytes;
  const u32 cb = vol->cluster_bytes;
  const u32 clusters = rb > cb ? rb / cb : 1;
  if (lcn_count(n) != clusters) return 1;
  const s64 vcn = target_vcn(n);
  if (vcn < 0 || vcn > (s64{1} << 40)) return 1;
  const u64 at = u64{field(n, RH::kClusterIndex)} * 512;
  if (rb >= cb) {
    if (at != 0 || vcn % clusters != 0) return 1;
  } else if (at % rb != 0 || at + rb > cb) {
    return 1;
  }
  for (u32 i = 0; i < clusters; ++i)
    if (attr_cluster_of(vol->mft_data, vcn + i) != lcn_at(n, i)) return 1;
  return 0;
}

int jrnl_target_place_bad(JournalReader* rd, const JournalRecordNode* n,
                          int kind) {
  if (kind == JTK_NONE) return 0;
  if (kind == JTK_MFT_RECORD) return jrnl_mft_target_bad(rd->volume, n);
  if (!lcns_ok(rd->volume, n)) return 1;
  if (rd->kept_out_state == 0)
    rd->kept_out_state = gather_kept_out(rd) == 0 ? 1 : 2;
  if (rd->kept_out_state != 1) return 1;
  for (u32 i = 0; i < lcn_count(n); ++i)
    if (kept_out(rd, lcn_at(n, i))) return 1;
  return 0;
}

void jrnl_kept_out_free(JournalReader* rd) {
  std::free(rd->kept_out);
  rd->kept_out = nullptr;
  rd->kept_out_count = 0;
  rd->kept_out_state = 0;
}

int jrnl_clusters_newer(const Volume* vol, const JournalRecordNode* n,
                        const u8* clusters) {
  const u64 bytes = u64{lcn_count(n)} * vol->cluster_bytes;
  const struct {
    const char* magic;
    u32 size;
  } kinds[] = {{"FILE", vol->record_bytes}, {"INDX", vol->index_block_bytes}};
  for (const auto& k : kinds) {
    if (k.size < 0x10 || k.size > bytes || !magic_is(clusters, k.magic) ||
        !util_fixup_geometry_sane(clusters, k.size))
      continue;
    return le_s64(clusters, 8) >= rec_lsn(n) ? 1 : 0;
  }
  return 0;
}

// ---- Logged data -------------------------------------------------------------

u32 jrnl_redo_data_offset(const u8* record) {
  const u32 base = le_u16(record, RH::kLcnCount) ? 0x30 : 0x28;
  return le_u16(record, RH::kRedoOffset) + base;
}

u32 jrnl_undo_data_offset(const u8* record) {
  const u32 base = le_u16(record, RH::kLcnCount) ? 0x30 : 0x28;
  return le_u16(record, RH::kUndoOffset) + base;
}

const u8* jrnl_logged_data(const JournalRecordNode* node, bool redo,
                           u32* length) {
  *length = 0;
  if (node->length < RH::kLcnList) return nullptr;
  const u32 off = redo ? jrnl_redo_data_offset(node->record)
                       : jrnl_undo_data_offset(node->record);
  const u32 len = le_u16(node->record, redo ? RH::kRedoLength : RH::kUndoLength);
  if (len == 0 || !le_fits(node->length, off, len)) return nullptr;
  *length = len;
  return node->record + off;
}

JournalLogged jrnl_logged_part(const JournalRecordNode* n, bool redo) {
  JournalLogged part{};
  part.len = redo ? redo_len(n) : undo_len(n);
  u32 got;
  part.p = jrnl_logged_data(n, redo, &got);
  part.absent = part.len != 0 && !part.p;
  return part;
}

// ---- Cluster I/O ---------------------------------------------------------------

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

int jrnl_write_mirror_clusters(Volume* vol, const JournalRecordNode* n,
                               const u8* buf) {
  if (!vol->mirror_data) return 1;
  const u32 cb = vol->cluster_bytes;
  const s64 vcn = target_vcn(n);
  for (u32 i = 0; i < lcn_count(n); ++i) {
    const s64 lcn = attr_cluster_of(vol->mirror_data, vcn + i);
    if (lcn < 0 || lcn >= vol->cluster_count) return 1;
    if (dev_write_at(vol->device, lcn << vol->cluster_shift, cb,
                     buf + std::size_t{i} * cb) != static_cast<s64>(cb))
      return 1;
  }
  return 0;
}

u8* jrnl_read_target(Volume* vol, const JournalRecordNode* n, u32 size) {
  if (!lcns_ok(vol, n) || !target_fits(vol, n, size)) return nullptr;
  u8* clusters = jrnl_read_clusters(vol, n);
  if (!clusters) return nullptr;
  u8* target = clusters;
  if (size < vol->cluster_bytes) {
    target = static_cast<u8*>(std::malloc(size));
    if (target)
      std::memcpy(target, clusters + u64{field(n, RH::kClusterIndex)} * 512,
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

int jrnl_write_target(Volume* vol, const JournalRecordNode* n, u8* t,
                      u32 size) {
  if (!lcns_ok(vol, n) || !target_fits(vol, n, size)) return 1;
  bool mirror = false;
  if (size == vol->record_bytes && magic_is(t, "FILE")) {
    if (jrnl_mft_record_bad(t, size)) return 1;
    FR::set_lsn(t, static_cast<u64>(rec_lsn(n)));
    mirror = target_goes_to_mirror(vol, n);
  } else if (size == vol->index_block_bytes && magic_is(t, "INDX")) {
    if (jrnl_index_block_bad_layout(vol, t)) return 1;
    le_put_u64(t, 8, static_cast<u64>(rec_lsn(n)));
  } else {
    return 1;
  }
  if (util_fixup_apply(t, size) != 0) return 1;
  if (size < vol->cluster_bytes) {
    MallocPtr<u8> clusters(jrnl_read_clusters(vol, n));
    if (!clusters) return 1;
    std::memcpy(clusters.get() + u64{field(n, RH::kClusterIndex)} * 512, t,
                size);
    int rc = jrnl_write_clusters(vol, n, clusters.get());
    if (rc == 0 && mirror) rc = jrnl_write_mirror_clusters(vol, n, clusters.get());
    return rc;
  }
  int rc = jrnl_write_clusters(vol, n, t);
  if (rc == 0 && mirror) rc = jrnl_write_mirror_clusters(vol, n, t);
  return rc;
}

// ---- Apply primitives ----------------------------------------------------------

int jrnl_apply_attr_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                          const u8* data, u32 off, u32 len) {
  const u32 r = vol->record_bytes;
  const u8* a = attr_at(t, r, rec_offset(n), 8);
  if (!a || len % 8 != 0 || !data) return 1;
  const u64 attr_end = u64{rec_offset(n)} + AH::length(a);
  if (attr_end > r || u64{off} + len > attr_end) return 1;
  if (jrnl_mft_record_bad(t, r)) return 1;
  if (jrnl_holds(t, off, data, len)) return 0;
  std::memcpy(t + off, data, len);
  return jrnl_write_target(vol, n, t, r);
}

int jrnl_apply_indx_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                          const u8* data, u32 off, u32 len) {
  const u32 b = vol->index_block_bytes;
  const u32 ro = rec_offset(n);
  if (!data || !le_fits(b, ro, 4)) return 1;
  if (jrnl_index_block_bad(t + ro, len, off, b)) return 1;
  if (jrnl_holds(t, off, data, len)) return 0;
  std::memcpy(t + off, data, len);
  return jrnl_write_target(vol, n, t, b);
}

int jrnl_apply_buffer_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                            const u8* data, u32 off, u32 len) {
  const u64 clusters = u64{lcn_count(n)} << vol->cluster_shift;
  if (!data) return 1;
  // The clusters read for an index block hold at least the block.
  if (u64{off} + len > clusters || u64{off} + len > vol->index_block_bytes)
    return 1;
  if (jrnl_holds(t, off, data, len)) return 0;
  std::memcpy(t + off, data, len);
  return jrnl_write_target(vol, n, t, vol->index_block_bytes);
}

int jrnl_apply_index_entry_bytes(Volume* vol, const JournalRecordNode* n,
                                 u8* t, const u8* new_bytes, const u8* expected,
                                 u32 off, u32 len, u32 type) {
  const u32 r = vol->record_bytes;
  const u8* a = attr_at(t, r, rec_offset(n), 8);
  if (!a || AH::type(a) != type || jrnl_range_bad(len, off, r)) return 1;
  if (!new_bytes || !expected) return 1;
  if (!jrnl_holds(t, off, expected, len)) return 0;
  std::memcpy(t + off, new_bytes, len);
  return jrnl_write_target(vol, n, t, r);
}

void jrnl_adjust_next_instance(const u8* attr, u8* rec, int direction) {
  const u16 inst = AH::instance(attr);
  const u16 next = FR::next_instance(rec);
  if (direction > 0) {
    if (inst == next) FR::set_next_instance(rec, static_cast<u16>(next + 1));
  } else if (static_cast<u16>(next - 1) == inst) {
    FR::set_next_instance(rec, inst);
  }
}

void jrnl_adjust_sizes(u8* rec, u8* attr, u8* root, s64 value_delta,
                       s64 record_delta) {
  if (attr) {
    AH::set_value_length(attr,
                         static_cast<u32>(AH::value_length(attr) + value_delta));
    AH::set_length(attr, static_cast<u32>(AH::length(attr) + record_delta));
  }
  if (rec)
    FR::set_bytes_in_use(rec,
                         static_cast<u32>(FR::bytes_in_use(rec) + record_delta));
  if (root) {
    le_put_u32(root, kRootIndexLength,
               static_cast<u32>(le_u32(root, kRootIndexLength) + record_delta));
    le_put_u32(root, kRootAllocatedSize,
               static_cast<u32>(le_u32(root, kRootAllocatedSize) + record_delta));
  }
}

int jrnl_insert_attribute(Volume* vol, const JournalRecordNode* n, u8* t,
                          const u8* logged, u32 off, u32 len) {
  const u32 r = vol->record_bytes;
  const u8* now = attr_at(t, r, rec_offset(n), 4);
  if (!now || !logged || len < 0x18) return 1;
  const u32 now_type = AH::type(now);
  if (!jrnl_attr_type_known(now_type) || now_type < AH::type(logged)) return 1;
  if (jrnl_range_bad(len, off, r)) return 1;
  if (jrnl_holds(t, off, logged, len)) return 0;
  std::memmove(t + off + len, t + off, r - off - len);
  std::memcpy(t + off, logged, len);
  jrnl_adjust_sizes(t, nullptr, nullptr, 0, len);
  if (redo_op(n) == JOP_CREATE_ATTRIBUTE) jrnl_adjust_next_instance(t + off, t, 1);
  if (AH::type(logged) == kAttrFileName)
    FR::set_link_count(t, static_cast<u16>(FR::link_count(t) + 1));
  return jrnl_write_target(vol, n, t, r);
}

int jrnl_remove_attribute(Volume* vol, const JournalRecordNode* n, u8* t,
                          const u8* logged, u32 off, u32 len) {
  const u32 r = vol->record_bytes;
  if (len % 8 != 0 || u64{off} + len > r || !logged || len < 0x18) return 1;
  const u8* a = attr_at(t, r, rec_offset(n), 0x18);
  if (!a) return 1;
  u32 cmp = len;
  if (AH::type(a) == kAttrData) {
    const u32 vo = AH::value_offset(a);
    if (vo < cmp) cmp = vo;
  }
  if (!le_fits(r, rec_offset(n), cmp)) return 1;
  if (std::memcmp(a, logged, cmp) != 0) return 0;
  if (AH::type(a) == kAttrFileName)
    FR::set_link_count(t, static_cast<u16>(FR::link_count(t) - 1));
  if (redo_op(n) == JOP_CREATE_ATTRIBUTE) jrnl_adjust_next_instance(a, t, -1);
  std::memmove(t + off, t + off + len, r - off - len);
  jrnl_adjust_sizes(t, nullptr, nullptr, 0, -s64{len});
  return jrnl_write_target(vol, n, t, r);
}

int jrnl_grow_record_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                           const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  if (nw % 8 || old % 8 || u64{off} + nw > r) return 1;
  if (!data || nw == 0) return 1;
  if (jrnl_holds(t, off, data, nw)) return 0;
  const u32 d = nw - old;
  std::memmove(t + off + d, t + off, r - off - d);
  std::memcpy(t + off, data, nw);
  jrnl_adjust_sizes(t, nullptr, nullptr, 0, d);
  return jrnl_write_target(vol, n, t, r);
}

int jrnl_shrink_record_bytes(Volume* vol, const JournalRecordNode* n, u8* t,
                             const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  if (nw % 8 || old % 8 || u64{off} + nw > r || u64{off} + (old - nw) > r)
    return 1;
  if (!data || nw == 0) return 1;
  if (jrnl_holds(t, off, data, nw)) return 0;
  const u32 d = old - nw;
  std::memmove(t + off, t + off + d, r - off - d);
  std::memcpy(t + off, data, nw);
  jrnl_adjust_sizes(t, nullptr, nullptr, 0, -s64{d});
  return jrnl_write_target(vol, n, t, r);
}

namespace {

// The resident attribute at the record offset with its value-area start V.
u8* resident_attr(u8* t, u32 r, const JournalRecordNode* n, u32* v) {
  u8* a = t + rec_offset(n);
  if (!le_fits(r, rec_offset(n), AH::kResidentHeaderBytes)) return nullptr;
  if (AH::non_resident(a)) return nullptr;
  *v = AH::kResidentHeaderBytes + 2u * AH::name_units(a);
  return a;
}

void copy_or_zero(u8* to, const u8* data, u32 len) {
  if (data) {
    std::memcpy(to, data, len);
  } else {
    std::memset(to, 0, len);
  }
}

}  // namespace

int jrnl_grow_resident_value(Volume* vol, const JournalRecordNode* n, u8* t,
                             const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  u32 v;
  u8* a = resident_attr(t, r, n, &v);
  if (!a || u64{off} + nw > r) return 1;
  if (AH::value_length(a) == nw &&
      (!data || nw == 0 || jrnl_holds(t, off, data, nw)))
    return 0;
  const u32 d = align8(v + nw) - align8(v + old);
  if (u64{off} + d > r || u64{off} + nw > r) return 1;
  std::memmove(t + off + d, t + off, r - off - d);
  copy_or_zero(t + off, data, nw);
  jrnl_adjust_sizes(t, a, nullptr, s64{nw} - old, d);
  return jrnl_write_target(vol, n, t, r);
}

int jrnl_shrink_resident_value(Volume* vol, const JournalRecordNode* n, u8* t,
                               const u8* data, u32 off, u32 nw, u32 old) {
  const u32 r = vol->record_bytes;
  u32 v;
  u8* a = resident_attr(t, r, n, &v);
  if (!a || nw >= old || u64{off} + old > r) return 1;
  if (data && nw != 0 && jrnl_holds(t, off, data, nw)) return 0;
  const u32 d = align8(v + old) - align8(v + nw);  // bytes the record loses
  const u64 from = u64{off} + nw + d;
  if (from > r) return 1;
  std::memmove(t + off + nw, t + from, r - from);
  if (nw) copy_or_zero(t + off, data, nw);
  jrnl_adjust_sizes(t, a, nullptr, s64{nw} - old, -s64{d});
  return jrnl_write_target(vol, n, t, r);
}

int jrnl_fix_highest_vcn(Volume* vol, u8* attr, u32 avail) {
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

int jrnl_same_file_name_key(const u8* entry, const u8* logged, u32 length) {
  if (std::memcmp(entry, logged, length) == 0) return 1;
  if (length < 0x52) return 0;
  if (std::memcmp(entry + 0x10, logged + 0x10, 8) != 0) return 0;
  const u32 n = (u32{logged[0x50]} + 1) * 2;
  if (0x50 + n > length) return 0;
  return std::memcmp(entry + 0x50, logged + 0x50, n) == 0 ? 1 : 0;
}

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
      continue;
    }
    off += len;
  }
  FR::set_link_count(rec, 0);
  return found ? 0 : 1;
}

int jrnl_redo_zero_tail(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  const u32 p = position(n);
  const u32 len = redo_len(n);
  if (u64{p} + len != r) return 0;
  std::memset(t + p, 0, len);
  return jrnl_write_target(rd->volume, n, t, r);
}

}  // namespace oak
