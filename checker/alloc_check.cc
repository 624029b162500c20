#include "checker/alloc_check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/mft_cache.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "checker/index_rebuild.h"
#include "checker/metadata.h"
#include "checker/record_shape.h"
#include "checker/record_table.h"
#include "checker/run_util.h"
#include "checker/tree_walk.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "security/secure_store.h"

namespace oak {

namespace {

// $MFT:$BITMAP and $Bitmap are read in pieces of this size: an 8 TiB
// volume's $Bitmap is 256 pieces, not 32,768.
constexpr s64 kReadPiece = s64{1} << 20;
// $Bitmap is written in pieces of at most this size.
constexpr s64 kWritePiece = s64{1} << 20;
constexpr s64 kMiB = s64{1} << 20;
// Records below this number are the system files: never handed to deletion.
constexpr u64 kFirstUserRecord = 16;
constexpr u64 kBitmapRecord = 6;

// An attribute whose runs cannot be accounted for: record, type, name.
struct DamagedAttr {
  u64 record;
  u32 type;
  std::vector<u16> name;
  bool operator<(const DamagedAttr& o) const {
    return std::tie(record, type, name) < std::tie(o.record, o.type, o.name);
  }
};

// Records are grouped by this many for the chunk spans: an eighth of a
// byte a record, which a chunked check holds beside the scan's own pieces
// and must not make it larger than a check with the whole window.
constexpr u64 kSpanGroup = 64;
// The largest piece of $MFT a revisit reads at once.
constexpr u32 kRevisitPiece = 256 << 10;

// The chunks of the window that the runs of one group of records touch:
// first > last when they touch none.
struct ChunkSpan {
  u32 first = ~u32{0};
  u32 last = 0;
};

}  // namespace

// What one walk over the records found beyond the marks in the window
// (CheckRun.alloc_pass while the walk runs).
struct AllocPass {
  // Attributes of records from 16 up whose runs are damaged (EIO) and that
  // the file can do without or have made again: they go, and the file
  // stays (see mend_damaged). The pass that met them does not count
  // either.
  std::vector<DamagedAttr> damaged;
  // Attributes already mended during this check.
  std::set<DamagedAttr> dropped;
  // Records whose clusters cannot be accounted for and that may be deleted
  // (damaged runlists, EIO only, record 16 and up). The pass that met them
  // does not count: it is run again once they are gone.
  std::vector<u64> flagged;
  // Records already handed to deletion during this check; meeting one again
  // means the deletion did not take.
  std::set<u64> deleted;
  // The first difference of the whole comparison, across chunks, is past.
  bool seen_difference = false;
  // Chunked mode: the chunks each group of records touches, gathered while
  // chunk 0 is marked (null when not gathered).
  std::vector<ChunkSpan>* spans = nullptr;
  // The buffer every chunk uses again: for the piece of $Bitmap compared,
  // and before that for the pieces of $MFT:$BITMAP of its revisit.
  std::unique_ptr<u8[]> compare_piece;
  MftBitCursor revisit_bits;
  // A cluster $Bitmap's own stream lies in is mapped by another attribute
  // too: writing $Bitmap would overwrite that attribute's data.
  bool bitmap_shared = false;
  // Only clusters in use are set in $Bitmap; nothing is freed, mended or
  // deleted (chk_alloc_claim_used).
  bool claim_only = false;
};

namespace {

// A claim takes what can be known and passes over what cannot: the passes
// that follow repair or free it, and the check proper accounts for it.
bool claiming(const AllocPass* pass) { return pass && pass->claim_only; }

bool chunked_mode() {
  return chk_options.mem_limit_mib != 0 || chk_options.automatic_mem != 0;
}

// First cluster that bit 0 of the window stands for.
u64 window_first_cluster(const BitmapWindow* w) {
  return chunked_mode() ? 8 * w->size * w->current : 0;
}

bool window_is_last(const BitmapWindow* w) {
  return !chunked_mode() || w->current + 1 >= w->chunks;
}

// Bytes of the window that belong to the bitmap: the last chunk holds only
// the remainder.
u64 window_bytes(const BitmapWindow* w) {
  if (chunked_mode() && window_is_last(w) && w->remainder) return w->remainder;
  return w->size;
}

}  // namespace

namespace {

// Notes that the window bytes [from, to) were written.
void window_touch(BitmapWindow* w, u64 from, u64 to) {
  if (!w->touched || from >= to) return;
  for (u64 p = from / kWindowPage; p <= (to - 1) / kWindowPage; ++p)
    w->touched[p >> 3] |= static_cast<u8>(1u << (p & 7));
}

bool page_touched(const BitmapWindow* w, u64 page) {
  return !w->touched || ((w->touched[page >> 3] >> (page & 7)) & 1);
}

// A zero-filled buffer of `size` bytes for the window, with its map of
// touched pages after it. False with ENOMEM.
bool window_buffer_new(BitmapWindow* w, u64 size) {
  const u64 pages = size / kWindowPage + (size % kWindowPage != 0);
  const u64 map = pages / 8 + 1;
  u64 total;
  if (__builtin_add_overflow(size, map, &total)) {
    errno = ENOMEM;
    return false;
  }
  u8* b = static_cast<u8*>(std::calloc(total, 1));
  if (!b) {
    errno = ENOMEM;
    return false;
  }
  w->buffer = b;
  w->size = size;
  w->touched = b + size;
  return true;
}

}  // namespace

void chk_bitmap_set_from(u64 first_bit, BitmapWindow* w) {
  const u64 bits = 8 * w->size;
  u64 b = first_bit;
  if (b < bits) window_touch(w, b >> 3, w->size);
  for (; b < bits && (b & 7); ++b) w->buffer[b >> 3] |= static_cast<u8>(1u << (b & 7));
  if (b < bits) std::memset(w->buffer + (b >> 3), 0xff, (bits - b) >> 3);
}

int chk_bitmap_window_alloc(BitmapWindow* w, u64 bits) {
  const u64 size = bits / 8 + (bits % 8 != 0);
  if (!window_buffer_new(w, size)) return -1;
  chk_bitmap_set_from(bits, w);
  return 0;
}

RangeNode* chk_range_node_new(u64 count, u64 start) {
  auto* node = static_cast<RangeNode*>(std::malloc(sizeof(RangeNode)));
  auto* range = static_cast<ClusterRange*>(std::malloc(sizeof(ClusterRange)));
  if (!node || !range) {
    std::free(node);
    std::free(range);
    errno = ENOMEM;
    return nullptr;
  }
  range->start = start;
  range->count = count;
  node->range = range;
  util_dlist_init(&node->link);
  return node;
}

namespace {

void free_ranges(DListLink* head) {
  DListLink* l = head->next;
  while (l != head) {
    DListLink* next = l->next;
    RangeNode* node = OAK_DLIST_ENTRY(l, RangeNode, link);
    std::free(node->range);
    std::free(node);
    l = next;
  }
  util_dlist_init(head);
}

}  // namespace

DListLink* chk_crosslink_list(CheckRun* run) {
  DListLink* head = &run->crosslink_list;
  if (!head->next) util_dlist_init(head);
  return head;
}

void chk_crosslink_list_clear(CheckRun* run) {
  DListLink* head = chk_crosslink_list(run);
  DListLink* l = head->next;
  while (l != head) {
    DListLink* next = l->next;
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    free_ranges(&e->ranges);
    uni_free_name(e->name);
    std::free(e);
    l = next;
  }
  util_dlist_init(head);
}

namespace {

// Records in the run's list a crosslinked stretch of `count` clusters from
// `first_vcn` of the attribute record `attr` of `record`. 0, or -1 with
// ENOMEM.
int chk_crosslink_note(CheckRun* run, u64 record, const u8* attr,
                       u64 first_vcn, u64 count) {
  const u32 type = AttrHeader::type(attr);
  const u32 units = AttrHeader::name_units(attr);
  u16* name = EmptyName;
  if (units) {
    // The name is unaligned in the record and may hold any unit.
    name = static_cast<u16*>(std::malloc((units + 1) * sizeof(u16)));
    if (!name) {
      errno = ENOMEM;
      return -1;
    }
    for (u32 i = 0; i < units; ++i)
      name[i] = le_u16(AttrHeader::name(attr), 2 * i);
    name[units] = 0;
  }
  DListLink* head = chk_crosslink_list(run);
  for (DListLink* l = head->next; l != head; l = l->next) {
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    if (e->file_ref != record || e->type != type || e->name_len != units ||
        uni_cmp_n(e->name, name, units) != 0)
      continue;
    uni_free_name(name);
    // A stretch that goes on where the last one ended (a chunk edge cut
    // it) extends that one.
    if (!util_dlist_is_empty(&e->ranges)) {
      RangeNode* last = OAK_DLIST_ENTRY(e->ranges.prev, RangeNode, link);
      if (last->range->start + last->range->count == first_vcn) {
        last->range->count += count;
        e->clusters += count;
        return 0;
      }
    }
    RangeNode* node = chk_range_node_new(count, first_vcn);
    if (!node) return -1;
    util_dlist_append(&node->link, &e->ranges);
    e->clusters += count;
    return 0;
  }
  auto* e = static_cast<CrosslinkEntry*>(std::calloc(1, sizeof(CrosslinkEntry)));
  RangeNode* node = e ? chk_range_node_new(count, first_vcn) : nullptr;
  if (!node) {
    std::free(e);
    uni_free_name(name);
    errno = ENOMEM;
    return -1;
  }
  e->file_ref = record;
  e->type = type;
  e->name = name;
  e->name_len = units;
  e->clusters = count;
  util_dlist_init(&e->ranges);
  util_dlist_append(&node->link, &e->ranges);
  util_dlist_append(&e->link, head);
  return 0;
}

// The marking of one attribute record: where its crosslinked stretch stands.
// A stretch grows only while both its clusters and its VCNs follow on, so a
// stretch never spans a hole or two runs that merely touch on disk.
struct MarkState {
  Volume* vol;
  CheckRun* run;
  u64 record;
  const u8* attr;
  bool open = false;  // a crosslinked stretch is open
  u64 last_lcn = 0;
  u64 first_vcn = 0;
  u64 last_vcn = 0;
};

int close_stretch(MarkState* st) {
  if (!st->open) return 0;
  st->open = false;
  // A claim's crosslinks are the check's to find.
  if (!chk_options.crosslinked_check || claiming(st->run->alloc_pass))
    return 0;
  return chk_crosslink_note(st->run, st->record, st->attr, st->first_vcn,
                            st->last_vcn - st->first_vcn + 1);
}

// A cluster found already marked.
int note_crosslinked(MarkState* st, u64 lcn, u64 vcn) {
  st->run->crosslinked++;
  if (st->open && lcn == st->last_lcn + 1 && vcn == st->last_vcn + 1) {
    st->last_lcn = lcn;
    st->last_vcn = vcn;
    return 0;
  }
  if (close_stretch(st) != 0) return -1;
  st->open = true;
  st->last_lcn = lcn;
  st->first_vcn = st->last_vcn = vcn;
  return 0;
}

// Marks window bits [bit, bit + count), one by one; `vcn` is the VCN of the
// first. The caller has clipped the stretch to the window and the volume.
int chk_mark_run(u8* buffer, MarkState* st, u64 bit, u64 count, u64 vcn) {
  const u64 first = window_first_cluster(&st->run->window);
  for (u64 i = 0; i < count; ++i) {
    const u64 b = bit + i;
    u8* byte = buffer + (b >> 3);
    const u8 mask = static_cast<u8>(1u << (b & 7));
    if (*byte & mask) {
      if (note_crosslinked(st, first + b, vcn + i) != 0) return -1;
    } else {
      *byte |= mask;
    }
  }
  return 0;
}

// Marks clusters [lcn, lcn + count) (already clipped) whose first VCN is vcn.
int mark_stretch(MarkState* st, u64 lcn, u64 count, u64 vcn) {
  BitmapWindow* w = &st->run->window;
  u8* buf = w->buffer;
  u64 bit = lcn - window_first_cluster(w);
  const u64 end = bit + count;
  st->run->used_clusters += count;
  window_touch(w, bit >> 3, (end + 7) >> 3);
  // Leading bits up to a byte boundary.
  u64 lead = (8 - (bit & 7)) & 7;
  if (lead > count) lead = count;
  if (chk_mark_run(buf, st, bit, lead, vcn) != 0) return -1;
  bit += lead;
  vcn += lead;
  // Whole bytes: one fill while they are all clear.
  const u64 bytes = (end - bit) >> 3;
  if (bytes) {
    u8* p = buf + (bit >> 3);
    bool clear = true;
    for (u64 i = 0; i < bytes && clear; ++i) clear = p[i] == 0;
    if (clear) {
      std::memset(p, 0xff, bytes);
    } else if (chk_mark_run(buf, st, bit, 8 * bytes, vcn) != 0) {
      return -1;
    }
    bit += 8 * bytes;
    vcn += 8 * bytes;
  }
  // Trailing bits.
  return chk_mark_run(buf, st, bit, end - bit, vcn);
}

// Notes in the chunk spans of the pass, if it gathers them, that record
// `record` has clusters [from, to).
void note_span(const AllocPass* pass, const Volume* vol, const BitmapWindow* w,
               u64 record, u64 from, u64 to) {
  if (!pass || !pass->spans || !w->size) return;
  const u64 clusters = static_cast<u64>(vol->cluster_count);
  if (to > clusters) to = clusters;
  const u64 group = record / kSpanGroup;
  if (from >= to || group >= pass->spans->size()) return;
  const u64 first = from / 8 / w->size;
  const u64 last = (to - 1) / 8 / w->size;
  ChunkSpan& span = (*pass->spans)[group];
  const u32 f = first < ~u32{0} ? static_cast<u32>(first) : ~u32{0} - 1;
  const u32 l = last < ~u32{0} ? static_cast<u32>(last) : ~u32{0} - 1;
  if (f < span.first) span.first = f;
  if (l > span.last) span.last = l;
}

// Whether the attribute record at `attr` of `record` is $Bitmap's stream.
bool is_bitmap_stream(u64 record, const u8* attr) {
  return record == kBitmapRecord && AttrHeader::type(attr) == AT_DATA &&
         AttrHeader::name_units(attr) == 0;
}

// Whether clusters [lcn, end) meet a run of $Bitmap's stream.
bool overlaps_bitmap_stream(const Volume* vol, s64 lcn, s64 end) {
  const AttrHandle* h = vol->bitmap_data;
  for (const RunEntry* e = h ? h->runlist : nullptr; e && e->length != 0; ++e)
    if (e->lcn >= 0 && lcn < e->lcn + e->length && e->lcn < end) return true;
  return false;
}

// Marks the clusters that the non-resident attribute record at `attr` maps
// inside the window. 0, or -1 with errno: EIO for a runlist that does not
// decode or that names clusters no volume has (a negative LCN, a run past
// the last cluster), or the allocator's errno.
int chk_mark_attr_runs(Volume* vol, CheckRun* run, u64 record, const u8* attr) {
  if (!AttrHeader::non_resident(attr)) return 0;
  MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, attr, nullptr));
  if (!rl) {
    // A runlist that does not decode is the record's damage, whatever the
    // decoder calls it.
    if (errno != ENOMEM) errno = EIO;
    return -1;
  }
  const BitmapWindow* w = &run->window;
  const u64 clusters = static_cast<u64>(vol->cluster_count);
  const u64 win_first = window_first_cluster(w);
  u64 win_end = win_first + 8 * window_bytes(w);
  if (win_end > clusters) win_end = clusters;
  MarkState st{vol, run, record, attr};
  AllocPass* const pass = run->alloc_pass;
  const bool is_bitmap = is_bitmap_stream(record, attr);
  for (const RunEntry* e = rl.get(); e->length != 0; ++e) {
    if (e->lcn == RUN_HOLE || e->lcn == RUN_UNMAPPED) continue;
    s64 end;
    if (e->lcn < 0 || e->length < 1 || e->vcn < 0 ||
        __builtin_add_overflow(e->lcn, e->length, &end) ||
        static_cast<u64>(end) > clusters) {
      errno = EIO;
      return -1;
    }
    note_span(pass, vol, w, record, static_cast<u64>(e->lcn),
              static_cast<u64>(end));
    // Seen whole, not only inside the window: in chunked mode the first
    // chunk is written before later chunks are marked.
    if (pass && !is_bitmap && !pass->bitmap_shared &&
        overlaps_bitmap_stream(vol, e->lcn, end))
      pass->bitmap_shared = true;
    // Only the part inside the window and inside the volume.
    u64 from = static_cast<u64>(e->lcn);
    u64 to = static_cast<u64>(end);
    if (from < win_first) from = win_first;
    if (to > win_end) to = win_end;
    if (from >= to) continue;
    const u64 vcn = static_cast<u64>(e->vcn) + (from - static_cast<u64>(e->lcn));
    if (mark_stretch(&st, from, to - from, vcn) != 0) return -1;
  }
  return close_stretch(&st);
}

// Whether the damaged attribute at `attr` of `record` may be mended while
// its file stays: a stream, the security descriptor, the reparse point,
// the extended attributes or a logged utility stream of a file from 16
// up, or an index's allocation or bitmap there (a directory's $I30, a
// view index of $Extend; any other index still costs the file, see
// mend_damaged).
bool damage_can_be_mended(u64 record, const u8* attr) {
  if (record < kFirstUserRecord) return false;
  switch (AttrHeader::type(attr)) {
    case AT_DATA:
    case AT_SECURITY_DESCRIPTOR:
    case AT_REPARSE_POINT:
    case AT_EA:
    case AT_LOGGED_UTILITY_STREAM:
    case AT_INDEX_ALLOCATION:
    case AT_BITMAP:
      return true;
    default:
      return false;
  }
}

// Notes the damaged attribute at `attr` of `record` once in the pass.
int note_damaged_attr(AllocPass* pass, u64 record, const u8* attr) {
  DamagedAttr d{record, AttrHeader::type(attr), {}};
  const u32 units = AttrHeader::name_units(attr);
  for (u32 i = 0; i < units; ++i)
    d.name.push_back(le_u16(AttrHeader::name(attr), 2 * i));
  for (const DamagedAttr& o : pass->damaged)
    if (!(o < d) && !(d < o)) return 0;
  pass->damaged.push_back(std::move(d));
  return 0;
}

// An inode the check cannot account for. Records from 16 up whose damage is
// EIO are left to the pass for deletion (0); anything else fails the check
// (-1), as does everything outside a pass (null: nobody would delete it).
int flag_or_fail(AllocPass* pass, u64 record, int err) {
  if (claiming(pass) && err != ENOMEM) return 0;
  if (record >= kFirstUserRecord && err == EIO && pass) {
    pass->flagged.push_back(record);
    return 0;
  }
  errno = err ? err : EIO;
  return -1;
}

// The marking of one attribute record of an inode: a damaged attribute
// that the file can be mended of is noted and the walk goes on (1); any
// other failure ends it (0, with *rc flag_or_fail's 0 or -1).
int mark_attr_of_inode(Volume* vol, CheckRun* run, u64 record, const u8* attr,
                       int* rc) {
  if (chk_mark_attr_runs(vol, run, record, attr) == 0) return 1;
  // One damaged attribute costs the file that attribute, not its others.
  AllocPass* const pass = run->alloc_pass;
  if (errno == EIO && pass && damage_can_be_mended(record, attr)) {
    note_damaged_attr(pass, record, attr);
    return 1;
  }
  *rc = flag_or_fail(pass, record, errno);
  return 0;
}

}  // namespace

int chk_mark_inode(Volume* vol, CheckRun* run) {
  // The check starts its pass again after a deletion rather than clearing
  // bits that another file may share.
  if (run->target_ref) return 0;
  Inode* ni = run->inode;
  if (!ni || !ni->record) {
    errno = EINVAL;
    return -1;
  }
  // The search lives here: nothing it calls frees it.
  AttrSearch search;
  attr_search_init(&search, ni, nullptr);
  run->search = &search;
  int rc = 0;
  for (;;) {
    if (attr_next_record(run->search) != 0) {
      if (errno == ENOENT && run->search->attr &&
          AttrHeader::type(run->search->attr) == AT_END)
        break;
      rc = flag_or_fail(run->alloc_pass, ni->record_number, errno);
      break;
    }
    if (!mark_attr_of_inode(vol, run, ni->record_number, run->search->attr,
                            &rc))
      break;
  }
  run->search = nullptr;
  return rc;
}

namespace {

// An in-use extension record whose base is not an in-use base record of
// the sequence number it names: nothing reaches its attributes through a
// list, yet it stays in use, so its clusters are marked from the record
// itself. Attributes that do not decode mark nothing. 0, or -1.
int mark_orphan_extension(Volume* vol, CheckRun* run, u64 record, u8* rec) {
  const MftRef base = FileRecord::base_reference(rec);
  if (mref_record(base) != record) {
    std::vector<u8> buf(vol->record_bytes);
    u8* b = buf.data();
    if (mft_record_fetch(vol, base, &b, nullptr) == 0 &&
        (FileRecord::flags(b) & FR_IN_USE) &&
        FileRecord::base_reference(b) == 0)
      return 0;
    if (errno == ENOMEM) return -1;
  }
  AttrSearch* s = attr_search_new(nullptr, rec);
  if (!s) return -1;
  int rc = 0;
  while (attr_next_record(s) == 0) {
    if (chk_mark_attr_runs(vol, run, record, s->attr) != 0 && errno != EIO) {
      rc = -1;
      break;
    }
  }
  {
    ErrnoKeeper keep;
    attr_search_free(s);
  }
  return rc;
}

// chk_mark_inode on a base record of a plain shape, whose attribute
// records the walk of attr_next_record would yield in the shape's order.
int mark_shape(Volume* vol, CheckRun* run, u64 record, const RecordShape& shape) {
  if (run->target_ref) return 0;
  int rc = 0;
  for (u32 i = 0; i < shape.count; ++i)
    if (!mark_attr_of_inode(vol, run, record, shape.attr[i], &rc)) break;
  return rc;
}

// The marking of record r by the allocation check's walk, which visits
// every record whatever its $MFT:$BITMAP bit says, since the MFT-bitmap
// check later sets the bit of every in-use record it reads, and fails
// rather than skip an in-use base record it cannot open. 0, or -1 (the
// check fails).
int mark_record(Volume* vol, CheckRun* run, u64 r, bool bit,
                const ChkRecordAt& at) {
  Inode* ni = at.inode;
  u8* rec = ni ? ni->record : at.raw;
  if (bit) {
    if (!at.opens) {
      if (at.open_errno == ENOMEM) {
        errno = ENOMEM;
        return -1;
      }
      // In use by its bit and unreadable: its clusters are unknown.
      if (!rec) {
        if (claiming(run->alloc_pass)) return 0;
        errno = EIO;
        return -1;
      }
    }
  } else if (!rec) {
    // A free bit over garbage: the MFT-bitmap check wipes it or leaves it
    // free.
    return 0;
  }
  if (!(FileRecord::flags(rec) & FR_IN_USE)) return 0;
  // Marked through its base, unless it has none.
  if (FileRecord::base_reference(rec) != 0)
    return mark_orphan_extension(vol, run, r, rec);
  if (!at.opens) {
    // An in-use base record that does not open: nothing says which
    // clusters are its own.
    errno = !bit && at.open_errno == ENOMEM ? ENOMEM : EIO;
    if (errno != ENOMEM && claiming(run->alloc_pass)) return 0;
    return -1;
  }
  if (at.shape) return mark_shape(vol, run, r, *at.shape) != 0 ? -1 : 0;
  run->inode = ni;
  const int rc = chk_mark_inode(vol, run);
  run->inode = nullptr;
  return rc != 0 ? -1 : 0;
}

// Marks record r, read through the cache and opened where it lies.
int mark_cached_record(Volume* vol, CheckRun* run, MftCache* cache, u64 r,
                       bool bit) {
  ChkRecordAt at;
  Inode in_place;
  RecordShape shape;
  chk_record_at(vol, cache, r, &in_place, &shape, &at);
  const int rc = mark_record(vol, run, r, bit, at);
  ErrnoKeeper keep;
  if (at.inode) inode_close_in_place(at.inode);
  return rc;
}

// Where a walk over the records stops: after the last record $MFT:$DATA
// holds, or where $MFT:$BITMAP ends before it.
enum class WalkEnd { kLastRecord, kBitmapEnd };

// Calls fn(r, bit) on every record in order, with $MFT:$BITMAP's bit and
// the progress meter, until fn fails (-1) or the walk reaches `end`. 0, or
// -1 (fn's failure, a bitmap that cannot be read).
template <typename Fn>
int each_record(Volume* vol, CheckRun* run, WalkEnd end, Fn fn) {
  if (!vol || !vol->mft_data || !vol->mft_bitmap) {
    errno = EINVAL;
    return -1;
  }
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  if (records == 0) return 0;
  ProgressMeter meter;
  chk_progress_init(&meter, 0, records - 1, static_cast<int>(run->flags));
  MftBitCursor bits;
  for (u64 r = 0; r < records; ++r) {
    chk_progress_update(&meter, r);
    const int bit = chk_mft_bit_at(vol, &bits, r);
    if (bit < 0) return -1;
    if (end == WalkEnd::kBitmapEnd && bits.ended) return 0;
    if (fn(r, bit != 0) != 0) return -1;
  }
  return 0;
}

// The walk of the allocation check over every record, in order.
int walk_marking(Volume* vol, CheckRun* run) {
  std::unique_ptr<MftCache, void (*)(MftCache*)> cache(nullptr, mft_cache_free);
  if (vol && vol->mft_data) cache.reset(mft_cache_new(vol));
  if (vol && vol->mft_data && !cache) return -1;
  return each_record(vol, run, WalkEnd::kLastRecord, [&](u64 r, bool bit) {
    return mark_cached_record(vol, run, cache.get(), r, bit);
  });
}

}  // namespace

// Every in-use base record whose bit is set, opened for the callback
// (which may write).
int chk_for_each_record(Volume* vol, CheckRun* run,
                        int (*callback)(Volume*, CheckRun*)) {
  return each_record(vol, run, WalkEnd::kBitmapEnd, [&](u64 r, bool bit) {
    if (!bit) return 0;
    Inode* ni = inode_fetch(vol, r);
    if (!ni) return 0;
    if (!(FileRecord::flags(ni->record) & FR_IN_USE) ||
        FileRecord::base_reference(ni->record) != 0) {
      chk_inode_put(ni);
      return 0;
    }
    run->inode = ni;
    const int rc = callback(vol, run);
    run->inode = nullptr;
    ErrnoKeeper keep;
    chk_inode_put(ni);
    return rc != 0 ? -1 : 0;
  });
}

namespace {

// Groups of differing clusters; prints nothing.
void chk_report_bitmap_range(u64, u64, int, const BitmapWindow*) {}

struct Differences {
  s64 count = 0;
  s64 freed = 0;  // clusters $Bitmap has used that the window has free
  // The range being grouped.
  bool open = false;
  int kind = 0;  // 1: used on disk, free here; 0: the reverse
  u64 first = 0, last = 0;
};

void diff_add(Differences* d, u64 cluster, int kind, const BitmapWindow* w) {
  if (d->open && kind == d->kind && cluster == d->last + 1) {
    d->last = cluster;
    return;
  }
  if (d->open) chk_report_bitmap_range(d->first, d->last, d->kind, w);
  d->open = true;
  d->kind = kind;
  d->first = d->last = cluster;
}

// 0 when the window agrees with $Bitmap, minus the number of differing
// clusters, or -1 when $Bitmap could not be read. *freed: clusters $Bitmap
// has used that the window has free, less the reverse.
int chk_compare_bitmap(CheckRun* run, Volume* vol, BitmapWindow* w,
                       s64* freed) {
  const u64 bytes = window_bytes(w);
  const u64 first_byte = chunked_mode() ? w->size * w->current : 0;
  const u64 first_cluster = 8 * first_byte;
  const u64 clusters = static_cast<u64>(vol->cluster_count);
  const u64 half = clusters / 2;
  // Filled by each read before it is looked at.
  std::unique_ptr<u8[]> own;
  AllocPass* const pass = run->alloc_pass;
  std::unique_ptr<u8[]>& piece = pass ? pass->compare_piece : own;
  if (!piece) piece.reset(new (std::nothrow) u8[kReadPiece]);
  if (!piece) {
    errno = ENOMEM;
    return -1;
  }
  Differences d;
  u64 pos = 0;
  while (pos < bytes) {
    if (chk_time_is_up(run)) break;
    u64 want = bytes - pos;
    if (want > static_cast<u64>(kReadPiece)) want = kReadPiece;
    const s64 got = attr_read_at(vol->bitmap_data,
                                 static_cast<s64>(first_byte + pos),
                                 static_cast<s64>(want), piece.get());
    if (got < 0) return -1;
    if (got == 0) break;
    const u64 n = static_cast<u64>(got);
    // Page by page: one no marking touched holds zeros, and is compared
    // with zeros without being read.
    static const u8 kZeros[kWindowPage] = {};
    for (u64 at = 0; at < n;) {
      const u64 page = (pos + at) / kWindowPage;
      u64 len = (page + 1) * kWindowPage - (pos + at);
      if (len > n - at) len = n - at;
      const u8* theirs = piece.get() + at;
      const u64 base = pos + at;
      if (claiming(pass)) {
        // A claim keeps every bit $Bitmap has set.
        for (u64 i = 0; i < len; ++i) w->buffer[base + i] |= theirs[i];
        window_touch(w, base, base + len);
      }
      const u8* mine = page_touched(w, page) ? w->buffer + base : kZeros;
      at += len;
      if (std::memcmp(theirs, mine, len) == 0) continue;
      for (u64 i = 0; i < len; ++i) {
        const u8 x = theirs[i] ^ mine[i];
        if (!x) continue;
        for (int b = 0; b < 8; ++b) {
          if (!((x >> b) & 1)) continue;
          const u64 cluster = first_cluster + 8 * (base + i) + b;
          const int on_disk = (theirs[i] >> b) & 1;
          const bool first = pass && !pass->seen_difference;
          if (pass) pass->seen_difference = true;
          // Early systems kept a boot sector copy in the middle of the
          // volume, marked used and owned by no file.
          if (first && on_disk && cluster == half) continue;
          d.count++;
          if (cluster < clusters) d.freed += on_disk ? 1 : -1;
          diff_add(&d, cluster, on_disk, w);
        }
      }
    }
    pos += n;
  }
  if (d.open) chk_report_bitmap_range(d.first, d.last, d.kind, w);
  if (freed) *freed = d.freed;
  if (d.count > INT_MAX) return -INT_MAX;
  return -static_cast<int>(d.count);
}

// Writes the window's bitmap bytes over $Bitmap at its place. $Bitmap is
// never grown: bytes past its initialised size (wholly past the last
// cluster) stay unwritten. 0, or minus the errno of the write that failed.
int write_window(Volume* vol, const BitmapWindow* w, s64 freed) {
  AttrHandle* h = vol->bitmap_data;
  const s64 at = static_cast<s64>(chunked_mode() ? w->size * w->current : 0);
  s64 count = static_cast<s64>(window_bytes(w));
  if (at >= h->initialized_size) return 0;
  if (count > h->initialized_size - at) count = h->initialized_size - at;
  s64 done = 0;
  while (done < count) {
    s64 n = count - done;
    if (n > kWritePiece) n = kWritePiece;
    errno = 0;
    const s64 put = attr_write_in_place(h, at + done, n, w->buffer + done);
    if (put <= 0) return -(errno ? errno : EIO);
    done += put;
  }
  vol->free_cluster_total += freed;
  // Zones marked full may have room now.
  if (freed > 0) vol->zone_full_bits = 0;
  return 0;
}

// Clears the window for its current chunk and sets the bits past the last
// cluster.
void window_reset(Volume* vol, BitmapWindow* w) {
  if (w->touched) {
    // Only what a marking wrote is cleared: the rest was never touched.
    const u64 pages = w->size / kWindowPage + (w->size % kWindowPage != 0);
    for (u64 p = 0; p < pages; ++p) {
      if (!page_touched(w, p)) continue;
      const u64 from = p * kWindowPage;
      const u64 len = w->size - from < kWindowPage ? w->size - from : kWindowPage;
      std::memset(w->buffer + from, 0, len);
    }
    std::memset(w->touched, 0, pages / 8 + 1);
  } else {
    std::memset(w->buffer, 0, w->size);
  }
  w->last_chunk = window_is_last(w) ? 1 : 0;
  const u64 first = window_first_cluster(w);
  const u64 clusters = static_cast<u64>(vol->cluster_count);
  chk_bitmap_set_from(clusters > first ? clusters - first : 0, w);
}

// Hands the flagged records of the last walk to deletion. 0, or -1 when a
// record comes back after its deletion.
int delete_flagged(Volume* vol, CheckRun* run) {
  AllocPass* const pass = run->alloc_pass;
  std::vector<u64> flagged;
  flagged.swap(pass->flagged);
  for (u64 r : flagged) {
    if (!pass->deleted.insert(r).second) {
      errno = EIO;
      return -1;
    }
    Inode* ni = inode_fetch(vol, r);
    if (!ni) {
      if (errno == ENOMEM) return -1;
      continue;
    }
    run->inode = ni;
    run->search = nullptr;
    chk_resolve_flagged_inode(run, 0);
    run->inode = nullptr;
    chk_inode_put(ni);
  }
  // Whatever the deletions found, the window starts again from nothing.
  if (chk_options.crosslinked_check) chk_crosslink_list_clear(run);
  return 0;
}

// The $FILE_NAMEs of an inode whose extended attributes went announce no
// packed EA size any more (a reparse point keeps its tag there), and its
// directory entries follow.
void clear_ea_sizes(Inode* ni) {
  if (ni->file_attributes & FA_REPARSE_POINT) return;
  AttrSearch* s = chk_search_new(ni, nullptr);
  if (!s) return;
  while (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   s) == 0) {
    u8* a = s->attr;
    if (AttrHeader::non_resident(a) ||
        AttrHeader::value_length(a) < FileNameValue::kHeaderBytes)
      continue;
    u8* v = AttrHeader::value(a);
    if (le_u32(v, FileNameValue::kReparseOrEa) == 0) continue;
    le_put_u32(v, FileNameValue::kReparseOrEa, 0);
    inode_set_dirty(s->inode ? s->inode : ni);
    ni->state_bits |= IS_DIRENTS_STALE;
  }
  attr_search_free(s);
}

// Takes the damaged attribute out of its file: its records go without
// their clusters (the runs that name them cannot be trusted, and the
// marking that follows gives back what nothing else maps). An unnamed
// stream is left empty, so that the file stays a file with its names and
// its other streams; the extended attributes go with the
// $EA_INFORMATION that describes them; a reparse point with the file's
// reparse-point bit and its $R entries; a file left with no descriptor at
// all gets the default one. 0, or -1 with errno.
int drop_damaged_attr(Volume* vol, Inode* ni, const DamagedAttr& d) {
  const u16* name = d.name.empty() ? EmptyName : d.name.data();
  const u32 units = static_cast<u32>(d.name.size());
  if (chk_cut_attr_records(ni, d.type, name, units) != 0) return -1;
  if (d.type == AT_EA) {
    if (chk_cut_attr_records(ni, AT_EA_INFORMATION, EmptyName, 0) != 0)
      return -1;
    clear_ea_sizes(ni);
  }
  if (d.type == AT_REPARSE_POINT && d.name.empty()) {
    // Its value is unreadable: the tag its entries carry is unknown.
    if (chk_reparse_entries_drop(vol, ni->record_number) != 0) return -1;
    ni->file_attributes &= ~u32{FA_REPARSE_POINT};
    ni->state_bits |= IS_DIRENTS_STALE;
    inode_set_dirty(ni);
  }
  if (d.type == AT_SECURITY_DESCRIPTOR && d.name.empty() &&
      ni->security_id == 0)
    return sec_write_default_descriptor(ni);
  if (d.name.empty() && d.type == AT_DATA) {
    const int rc = attr_create(ni, AT_DATA, EmptyName, 0, nullptr, 0);
    ni->data_size = 0;
    ni->allocated_size = 0;
    ni->state_bits |= IS_SIZES_VALID | IS_DIRENTS_STALE;
    inode_set_dirty(ni);
    return rc;
  }
  return 0;
}

bool is_i30(const DamagedAttr& d) {
  return d.name.size() == kI30NameUnits &&
         std::equal(d.name.begin(), d.name.end(), I30Name);
}

// What a later walk must do after the damage was mended.
struct Mended {
  bool view_index_reset = false;  // the object-id pass refills it
};

// Mends one damaged attribute. An index's allocation or bitmap: a
// directory's $I30 is built again beside the damaged one from its
// children's own names (the rebuild cuts the damaged attributes out in the
// same write); a view index of $Extend starts again empty, of its kind.
// Either way the file keeps its names and its other attributes. An index
// of a user file by any other name is one no reader looks up: it goes,
// root and all, and the file stays (a directory deleted for it would leave
// its children to the next run's orphan scan). An index of any other
// system file is not one the check can make again, and the file is left
// for deletion. 0, or -1 with errno (the old index then stays, and the
// check fails).
int mend_damaged(Volume* vol, CheckRun* run, const DamagedAttr& d,
                 Mended* mended) {
  Inode* ni = inode_fetch(vol, d.record);
  if (!ni) return -1;
  int rc = 0;
  if (d.type == AT_INDEX_ALLOCATION || d.type == AT_BITMAP) {
    if (is_i30(d) && (FileRecord::flags(ni->record) & FR_DIRECTORY)) {
      rc = chk_rebuild_dir_index(vol, ni, run);
    } else {
      const u16* name = d.name.empty() ? EmptyName : d.name.data();
      rc = chk_reset_view_index(vol, ni, name,
                                static_cast<u32>(d.name.size()));
      if (rc == 0) {
        mended->view_index_reset = true;
      } else if (errno == ENOENT && d.record >= kFirstUserRecord) {
        rc = 0;
        for (u32 type : {AT_INDEX_ALLOCATION, AT_BITMAP, AT_INDEX_ROOT})
          if (rc == 0)
            rc = chk_cut_attr_records(ni, type, name,
                                      static_cast<u32>(d.name.size()));
      } else if (errno == ENOENT) {
        rc = 0;
        run->alloc_pass->flagged.push_back(d.record);
      }
    }
  } else {
    rc = drop_damaged_attr(vol, ni, d);
  }
  if (chk_inode_put_or_drop(ni) != 0) rc = -1;
  return rc;
}

// Mends the damaged attributes of the last walk; a view index that started
// again empty is refilled from the files by the object-id pass. 0, or -1
// when one cannot be mended or comes back after it was.
int mend_all_damaged(Volume* vol, CheckRun* run) {
  AllocPass* const pass = run->alloc_pass;
  std::vector<DamagedAttr> damaged;
  damaged.swap(pass->damaged);
  Mended mended;
  std::set<u64> rebuilt;
  for (const DamagedAttr& d : damaged) {
    // A directory whose allocation and bitmap are both damaged is rebuilt
    // once.
    if (is_i30(d) && !rebuilt.insert(d.record).second) continue;
    if (!pass->dropped.insert(d).second) {
      errno = EIO;
      return -1;
    }
    if (mend_damaged(vol, run, d, &mended) != 0) return -1;
  }
  if (mended.view_index_reset &&
      (chk_open_objid_index(vol, run) != 0 || chk_objid_pass(vol, run) != 0))
    return -1;
  return 0;
}

// The end of a marking: 1 when streams were dropped or records deleted and
// the marking must start again; 0 when the window is complete; -1 on
// failure.
int after_marking(Volume* vol, CheckRun* run) {
  AllocPass* const pass = run->alloc_pass;
  if (pass->bitmap_shared && !chk_options.crosslinked_check) {
    // Only the crosslink repair (-b) can part them: the check fails
    // before $Bitmap is written.
    errno = EIO;
    return -1;
  }
  if (pass->claim_only) {
    // What damaged runs map cannot be claimed; the check proper mends them
    // once every cluster that can be known is claimed.
    pass->flagged.clear();
    pass->damaged.clear();
    return 0;
  }
  if (pass->flagged.empty() && pass->damaged.empty()) return 0;
  if (mend_all_damaged(vol, run) != 0) return -1;
  if (delete_flagged(vol, run) != 0) return -1;
  return 1;
}

// One walk marking every record into the window (see after_marking).
int mark_all(Volume* vol, CheckRun* run) {
  if (walk_marking(vol, run) != 0) return -1;
  return after_marking(vol, run);
}

bool span_covers(const ChunkSpan& span, u64 chunk) {
  constexpr u32 kTop = ~u32{0} - 1;  // a span reaching this goes on to the end
  if (span.first > span.last) return false;
  if (chunk >= kTop) return span.last == kTop;
  return span.first <= chunk && (span.last >= chunk || span.last == kTop);
}

// Marks chunk `chunk` from the records whose groups' runs touch it, in
// record order: what a walk over every record would mark, since the others
// hold no cluster of it (see after_marking).
int mark_spans(Volume* vol, CheckRun* run, const std::vector<ChunkSpan>& spans,
               u64 chunk, MftCache* cache) {
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  // From the start of the bitmap again, in the buffer the comparison uses
  // after the revisit.
  AllocPass* const pass = run->alloc_pass;
  if (!pass->compare_piece)
    pass->compare_piece.reset(new (std::nothrow) u8[kReadPiece]);
  if (!pass->compare_piece) {
    errno = ENOMEM;
    return -1;
  }
  MftBitCursor& bits = pass->revisit_bits;
  bits.borrowed = pass->compare_piece.get();
  bits.bits_read = bits.piece_first = 0;
  bits.ended = false;
  for (u64 g = 0; g < spans.size(); ++g) {
    if (!span_covers(spans[g], chunk)) continue;
    for (u64 r = g * kSpanGroup; r < (g + 1) * kSpanGroup && r < records; ++r) {
      const int bit = chk_mft_bit_at(vol, &bits, r);
      if (bit < 0) return -1;
      if (mark_cached_record(vol, run, cache, r, bit != 0) != 0) return -1;
    }
  }
  return after_marking(vol, run);
}

void restart_counts(CheckRun* run) {
  run->used_clusters = 0;
  run->crosslinked = 0;
  run->alloc_pass->seen_difference = false;
}

// The chunk spans of a volume's records, all empty; false without memory
// (the chunks are then marked by a walk each).
bool spans_reset(Volume* vol, std::vector<ChunkSpan>* spans) {
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  try {
    spans->assign(records / kSpanGroup + 1, ChunkSpan{});
  } catch (const std::bad_alloc&) {
    spans->clear();
    return false;
  }
  return true;
}

// One pass per chunk. Chunk 0 is marked by a walk over every record, which
// notes the chunks each group of records touches; a later chunk revisits
// only the groups that touch it. With `first_marked` chunk 0 is marked
// already and `spans` filled.
int chk_alloc_passes_chunked(Volume* vol, CheckRun* run,
                             std::vector<ChunkSpan>* spans, bool first_marked) {
  BitmapWindow* w = &run->window;
  bool have_spans = first_marked;
  std::unique_ptr<MftCache, void (*)(MftCache*)> cache(nullptr, mft_cache_free);
  for (;;) {
    int marked = 0;
    if (w->current == 0 && first_marked) {
      first_marked = false;
    } else if (w->current == 0 || !have_spans) {
      have_spans = w->current == 0 && spans_reset(vol, spans);
      run->alloc_pass->spans = have_spans ? spans : nullptr;
      marked = mark_all(vol, run);
      run->alloc_pass->spans = nullptr;
    } else {
      // A revisit goes forward, skipping groups: two pieces of moderate
      // size serve it, adding little to what the check holds.
      if (!cache) cache.reset(mft_cache_new(vol, 0, kRevisitPiece));
      marked = cache ? mark_spans(vol, run, *spans, w->current, cache.get()) : -1;
    }
    if (marked < 0) return -1;
    if (marked > 0) {
      // Everything written so far may have counted the deleted records.
      w->current = 0;
      window_reset(vol, w);
      restart_counts(run);
      have_spans = false;
      continue;
    }
    s64 freed = 0;
    if (chk_compare_bitmap(run, vol, w, &freed) < 0 &&
        !run->alloc_pass->bitmap_shared) {
      const int rc = write_window(vol, w, freed);
      if (rc != 0) return rc;
    }
    // Every chunk written so far is whole; a run out of time stops here.
    if (window_is_last(w) || chk_time_is_up(run)) return 0;
    w->current++;
    window_reset(vol, w);
  }
}

// The options the choice of a window rewrites.
struct WindowOptions {
  s64 mem_limit_mib;
  s32 automatic_mem;
};

WindowOptions window_options() {
  return {chk_options.mem_limit_mib, chk_options.automatic_mem};
}

void restore_window_options(const WindowOptions& o) {
  chk_options.mem_limit_mib = o.mem_limit_mib;
  chk_options.automatic_mem = o.automatic_mem;
}

// Steps 1 to 4 of the check: the counts and the crosslink list start
// empty, the window of the mode the options ask for is allocated and set
// up for the first marking. 0, or -1 (nothing allocated).
int start_window(Volume* vol, CheckRun* run, bool* chunked) {
  const u64 clusters = static_cast<u64>(vol->cluster_count);
  const u64 bitmap_bytes = static_cast<u64>(
      util_div_round_up64(vol->cluster_count + 1, 8));
  // $Bitmap's runs, which no other attribute may share.
  if (attr_load_runlist(vol->bitmap_data) != 0) return -1;
  std::free(run->window.buffer);
  // The list describes the last check only (a claim notes none).
  if (!claiming(run->alloc_pass)) chk_crosslink_list_clear(run);
  run->used_clusters = 0;
  run->crosslinked = 0;
  run->window = BitmapWindow{};
  BitmapWindow* w = &run->window;

  *chunked = false;
  if (chk_options.mem_limit_mib) {
    s64 chunk;
    if (chk_options.mem_limit_mib < 0 ||
        __builtin_mul_overflow(chk_options.mem_limit_mib, kMiB, &chunk) ||
        static_cast<u64>(chunk) >= bitmap_bytes) {
      chk_options.mem_limit_mib = 0;
    } else {
      if (!window_buffer_new(w, static_cast<u64>(chunk))) return -1;
      *chunked = true;
    }
  } else if (chk_options.automatic_mem) {
    u64 size = bitmap_bytes;
    while (size && !window_buffer_new(w, size)) size >>= 1;
    if (!w->buffer) return -1;
    if (size == bitmap_bytes)
      chk_options.automatic_mem = 0;
    else
      *chunked = true;
  }
  if (!*chunked && !w->buffer) {
    if (chk_bitmap_window_alloc(w, clusters) != 0) return -1;
  }
  if (*chunked) {
    w->current = 0;
    w->remainder = bitmap_bytes % w->size;
    w->chunks = bitmap_bytes / w->size + (w->remainder != 0);
    window_reset(vol, w);
  } else {
    chk_bitmap_set_from(clusters, w);
  }
  return 0;
}

// The marking of a single window, then the comparison.
int check_single_window(Volume* vol, CheckRun* run, bool marked) {
  BitmapWindow* w = &run->window;
  for (; !marked;) {
    const int rc = mark_all(vol, run);
    if (rc < 0) return -1;
    if (rc == 0) break;
    window_reset(vol, w);
    restart_counts(run);
  }
  s64 freed = 0;
  // With -b, $Bitmap is written once the repair has parted what shares its
  // clusters; a crosslink that stays fails the loop.
  if (chk_compare_bitmap(run, vol, w, &freed) < 0 &&
      !run->alloc_pass->bitmap_shared)
    return write_window(vol, w, freed);
  return 0;
}

}  // namespace

// The marking the shared scan does ahead: the window as the check would
// choose it, marked record by record in the walk's order.
struct AllocAhead {
  AllocPass pass;
  std::vector<ChunkSpan> spans;
  WindowOptions options;  // as they were before the window was chosen
  bool chunked = false;
  bool failed = false;    // given up: the check marks for itself
  bool complete = false;  // every record was marked
  u64 next = 0;           // the record to mark next
};

namespace {

void ahead_give_up(AllocAhead* a, CheckRun* run) {
  if (a->failed) return;
  a->failed = true;
  restore_window_options(a->options);
  std::free(run->window.buffer);
  run->window = BitmapWindow{};
  run->used_clusters = 0;
  run->crosslinked = 0;
  chk_crosslink_list_clear(run);
}

}  // namespace

AllocAhead* chk_alloc_ahead_begin(Volume* vol, CheckRun* run) {
  if (!vol || !run || !vol->bitmap_data || vol->cluster_count <= 0 ||
      !vol->mft_data || !vol->mft_bitmap)
    return nullptr;
  AllocAhead* a = new (std::nothrow) AllocAhead;
  if (!a) return nullptr;
  a->options = window_options();
  if (start_window(vol, run, &a->chunked) != 0 ||
      (a->chunked && !spans_reset(vol, &a->spans))) {
    restore_window_options(a->options);
    std::free(run->window.buffer);
    run->window = BitmapWindow{};
    delete a;
    return nullptr;
  }
  return a;
}

void chk_alloc_ahead_record(AllocAhead* a, Volume* vol, CheckRun* run, u64 r,
                            bool bit, const ChkRecordAt& at) {
  if (!a || a->failed) return;
  if (r != a->next) {
    ahead_give_up(a, run);
    return;
  }
  a->next = r + 1;
  run->alloc_pass = &a->pass;
  a->pass.spans = a->chunked ? &a->spans : nullptr;
  const int rc = mark_record(vol, run, r, bit, at);
  a->pass.spans = nullptr;
  run->alloc_pass = nullptr;
  // Damage, a crosslink or a failure: the check meets them itself, in its
  // own order, with its repairs.
  if (rc != 0 || !a->pass.flagged.empty() || !a->pass.damaged.empty() ||
      run->crosslinked != 0)
    ahead_give_up(a, run);
}

void chk_alloc_ahead_end(AllocAhead* a, Volume* vol, CheckRun* run,
                         bool complete) {
  if (!a) return;
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  a->complete = complete && a->next == records;
  if (!a->complete) ahead_give_up(a, run);
}

void chk_alloc_ahead_free(AllocAhead* a) { delete a; }

namespace {

// The claim of chk_alloc_claim_arm, made now on the volume as it is, beside
// whatever the run holds: its own window and pass, the run's marking state
// put back after it. 0, -1, or minus the errno of a failed write.
int claim_now(Volume* vol, CheckRun* run) {
  const BitmapWindow window = run->window;
  const u64 used = run->used_clusters;
  const u32 crosslinked = run->crosslinked;
  Inode* const inode = run->inode;
  AttrSearch* const search = run->search;
  const u64 target = run->target_ref;
  const WindowOptions options = window_options();
  AllocPass* const outer = run->alloc_pass;
  run->window = BitmapWindow{};
  run->inode = nullptr;
  run->search = nullptr;
  run->target_ref = 0;
  AllocPass pass;
  pass.claim_only = true;
  run->alloc_pass = &pass;
  bool chunked = false;
  int rc = start_window(vol, run, &chunked);
  if (rc == 0) {
    if (chunked) {
      std::vector<ChunkSpan> spans;
      rc = chk_alloc_passes_chunked(vol, run, &spans, false);
    } else {
      rc = check_single_window(vol, run, false);
    }
  }
  ErrnoKeeper keep;
  run->alloc_pass = outer;
  std::free(run->window.buffer);
  run->window = window;
  run->used_clusters = used;
  run->crosslinked = crosslinked;
  run->inode = inode;
  run->search = search;
  run->target_ref = target;
  restore_window_options(options);
  return rc;
}

// The claim armed on a volume, and what it came to.
struct ClaimArm {
  Volume* vol = nullptr;
  Device* dev = nullptr;  // outlives the volume, to the end of the run
  CheckRun* run = nullptr;
  int status = 0;  // the claim's failure
};
ClaimArm g_claim;

// After a claim failed, every change is refused until the run ends, its
// clean-up too: the pass whose change it refused may have left inodes
// changed in memory, which must not reach the volume half done.
int refuse_change(void*) {
  if (g_claim.dev) g_claim.dev->change_hook = refuse_change;
  errno = EIO;
  return -1;
}

int claim_on_change(void*) {
  const int rc = claim_now(g_claim.vol, g_claim.run);
  if (rc == 0) {
    g_claim = ClaimArm{};
    return 0;
  }
  g_claim.status = rc;
  return refuse_change(nullptr);
}

// Whether the claim armed on `vol` is still to be made.
bool claim_pending(const Volume* vol) {
  return g_claim.vol && g_claim.vol == vol &&
         vol->device->change_hook == claim_on_change;
}

void claim_disarm() {
  if (g_claim.dev && (g_claim.dev->change_hook == claim_on_change ||
                      g_claim.dev->change_hook == refuse_change))
    g_claim.dev->change_hook = nullptr;
  g_claim = ClaimArm{};
}

}  // namespace

int chk_alloc_claim_arm(Volume* vol, CheckRun* run) {
  if (!vol || !run || !vol->device || !vol->bitmap_data ||
      vol->cluster_count <= 0 || !vol->mft_data || !vol->mft_bitmap) {
    errno = EINVAL;
    return -1;
  }
  claim_disarm();
  g_claim.vol = vol;
  g_claim.dev = vol->device;
  g_claim.run = run;
  vol->device->change_hook = claim_on_change;
  return 0;
}

int chk_alloc_claim_settle() { return g_claim.status; }

int chk_alloc_claim_finish() {
  if (g_claim.status != 0) return g_claim.status;
  if (!g_claim.vol || !claim_pending(g_claim.vol)) {
    claim_disarm();
    return 0;
  }
  Volume* vol = g_claim.vol;
  CheckRun* run = g_claim.run;
  claim_disarm();
  return claim_now(vol, run);
}

void chk_alloc_claim_release(Device* dev) {
  if (dev && (dev->change_hook == claim_on_change ||
              dev->change_hook == refuse_change))
    dev->change_hook = nullptr;
  g_claim = ClaimArm{};
}

int chk_alloc_check(Volume* vol, CheckRun* run) {
  if (!vol || !run || !vol->bitmap_data || vol->cluster_count <= 0) {
    errno = EINVAL;
    return -1;
  }
  // The marking done ahead serves when nothing was written since.
  std::unique_ptr<AllocAhead> ahead(run->alloc_ahead);
  run->alloc_ahead = nullptr;
  const bool adopt = ahead && !ahead->failed && ahead->complete &&
                     chk_record_table_valid(run->records, vol);
  if (ahead && !adopt) ahead_give_up(ahead.get(), run);
  if (claim_pending(vol)) {
    // Nothing changed the volume since the claim was armed. A marking
    // done ahead is the claim's own marking of this same volume (it met no
    // damage and no crosslink, where the two differ), and the window the
    // check writes holds every bit the claim would have set; otherwise the
    // claim is made now, before the check may take clusters.
    claim_disarm();
    if (!adopt) {
      const int rc = claim_now(vol, run);
      if (rc != 0) return rc;
    }
  }

  AllocPass pass;
  bool chunked = false;
  if (adopt) {
    chunked = ahead->chunked;
    pass.bitmap_shared = ahead->pass.bitmap_shared;
  } else {
    if (!vol->mft_data || !vol->mft_bitmap) {
      errno = EINVAL;
      return -1;
    }
    if (start_window(vol, run, &chunked) != 0) return -1;
  }
  run->alloc_pass = &pass;
  struct Clear {
    CheckRun* run;
    ~Clear() { run->alloc_pass = nullptr; }
  } clear{run};
  if (adopt && pass.bitmap_shared && !chk_options.crosslinked_check) {
    // As after_marking: $Bitmap is not written over another stream.
    errno = EIO;
    return -1;
  }
  if (chunked) {
    std::vector<ChunkSpan> spans;
    if (adopt) spans.swap(ahead->spans);
    return chk_alloc_passes_chunked(vol, run, &spans, adopt);
  }
  return check_single_window(vol, run, adopt);
}

int chk_attr_search_named(Inode* inode, const char* name, AttrSearch** out) {
  *out = nullptr;
  u32 units = 0;
  u16* uname = uni_name_from_locale(name, &units);
  if (!uname) return -1;
  AttrSearch* s = chk_search_new(inode, nullptr);
  if (!s) {
    ErrnoKeeper keep;
    uni_free_name(uname);
    return -1;
  }
  const int rc =
      attr_seek(AT_DATA, uname, units, CASE_SENSITIVE, 0, nullptr, 0, s);
  {
    ErrnoKeeper keep;
    uni_free_name(uname);
    if (rc != 0) attr_search_free(s);
  }
  if (rc != 0) return -1;
  *out = s;
  return 0;
}

namespace {

// $BadClus:$Bad as the volume has it: a non-resident stream whose sizes
// nest and whose data does not reach past the volume.
bool bad_stream_sane(const Volume* vol, const u8* a) {
  s64 volume_bytes;
  if (!AttrHeader::non_resident(a) ||
      AttrHeader::length(a) < AttrHeader::header_bytes(a) ||
      __builtin_mul_overflow(vol->cluster_count, s64{vol->cluster_bytes},
                             &volume_bytes))
    return false;
  const s64 init = AttrHeader::initialized_size(a);
  const s64 data = AttrHeader::data_size(a);
  return init >= 0 && init <= data && data <= AttrHeader::allocated_size(a) &&
         data <= volume_bytes;
}

}  // namespace

int chk_count_bad_clusters(Volume* vol) {
  Inode* ni = inode_fetch(vol, 8);
  if (!ni) return -1;
  AttrSearch* s = nullptr;
  if (chk_attr_search_named(ni, "$Bad", &s) != 0) {
    ErrnoKeeper keep;
    chk_inode_put(ni);
    return -1;
  }
  s64 count = 0;
  const u8* a = s->attr;
  // The stream spans the volume and maps its bad clusters: resident, or
  // sized past the volume, it says nothing the check could trust.
  if (!bad_stream_sane(vol, a)) {
    attr_search_free(s);
    ErrnoKeeper keep;
    chk_inode_put(ni);
    errno = EIO;
    return -1;
  }
  {
    MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, a, nullptr));
    for (const RunEntry* e = rl.get(); e && e->length != 0; ++e) {
      if (e->lcn == RUN_HOLE || e->lcn == RUN_UNMAPPED) continue;
      if (e->length < 0 || __builtin_add_overflow(count, e->length, &count)) {
        count = s64{INT_MAX};
        break;
      }
    }
  }
  attr_search_free(s);
  if (chk_inode_put(ni) != 0) return -1;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

}  // namespace oak
