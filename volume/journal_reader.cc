// The $LogFile reader: page cache, where the record area starts, backward
// walk, record assembly, the list of records and the selection of the
// records to redo.
#include "volume/journal_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "core/fixup.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "volume/journal_open_attr.h"
#include "volume/journal_replay.h"
#include "volume/journal_restart.h"

namespace oak {

namespace {

using jrnl_format::is_erased;
using jrnl_format::is_rcrd;
using RH = JournalRecordHeader;
using PH = JournalRecordPageHeader;

constexpr u32 kPageSlack = 0x28;
constexpr u32 kMaxRecordBytes = kJournalMaxRecordBytes;
// Where the record area starts at the earliest, by version.
constexpr u32 kFirstPageV1 = 4;
constexpr u32 kFirstPageV2 = 32;

void page_free(JournalPage* p) {
  if (!p) return;
  std::free(p->bytes);
  std::free(p);
}

struct PageFree {
  void operator()(JournalPage* p) const { page_free(p); }
};
using HeldPage = std::unique_ptr<JournalPage, PageFree>;

JournalPage* page_alloc(u32 bytes) {
  auto* p = static_cast<JournalPage*>(std::calloc(1, sizeof(JournalPage)));
  if (!p) return nullptr;
  p->bytes = static_cast<u8*>(std::calloc(1, std::size_t{bytes} + kPageSlack));
  if (!p->bytes) {
    std::free(p);
    return nullptr;
  }
  p->alloc_bytes = bytes;
  return p;
}

// A private copy of a cached page: the cache may recycle the slot while the
// walk still needs the page.
HeldPage page_hold(const JournalPage* p) {
  if (!p) return nullptr;
  HeldPage copy(page_alloc(p->alloc_bytes));
  if (!copy) return nullptr;
  std::memcpy(copy->bytes, p->bytes, std::size_t{p->alloc_bytes} + kPageSlack);
  copy->number = p->number;
  copy->data_offset = p->data_offset;
  copy->valid = p->valid;
  return copy;
}

u16 next_record_offset(const JournalPage* p) {
  return le_u16(p->bytes, PH::kNextRecordOffset);
}

// Page number a buffer page (or the newest page) stands for.
u32 named_page(const JournalReader* rd, const JournalPage* p) {
  const u32 pos = rd->log_v2 ? le_u32(p->bytes, PH::kV2Position)
                             : le_u32(p->bytes, PH::kLastLsn);
  return pos >> rd->page_shift;
}

// Pages between `prev` and `cur` going forward in the circular area.
u32 span_between(const JournalReader* rd, u32 cur, u32 prev) {
  if (cur > prev) return cur - prev - 1;
  return cur - prev + jrnl_log_pages(rd) - jrnl_buffer_pages(rd) - 1;
}

u32 record_length(const u8* rec) {
  return le_u32(rec, RH::kClientDataLength) + RH::kBytes;
}

// A copy of a record page that stands for another page: its position
// field names a page other than its own. The field is a header field only
// where the update sequence array ends before it and the record data
// starts after it (4 KiB pages).
bool is_tail_copy(const JournalReader* rd, const JournalPage* p, u32 n) {
  const u32 usa_end =
      PH::kUsa + 2 * u32{le_u16(p->bytes, 6)};
  if (usa_end > PH::kV2Position || p->data_offset < PH::kV2Position + 4)
    return false;
  const u32 pos = le_u32(p->bytes, PH::kV2Position);
  return pos != 0 && (pos >> rd->page_shift) != n;
}

// Where the record area starts (the reader's header says how it is found).
u32 find_first_page(JournalReader* rd) {
  const u32 least = rd->log_v2 ? kFirstPageV2 : kFirstPageV1;
  const u32 end = std::min(jrnl_log_pages(rd) - 2, kJournalBufferSlots);
  // While looking, every page below the search's end is cached as a
  // buffer page.
  rd->first_page = kJournalBufferSlots;
  u32 found = least;
  for (u32 n = least; n < end; ++n) {
    const JournalPage* p = jrnl_page_get(rd, n);
    if (p && is_rcrd(p->bytes) && !is_tail_copy(rd, p, n)) {
      found = n;
      break;
    }
  }
  return found;
}

}  // namespace

u32 jrnl_buffer_pages(const JournalReader* rd) {
  if (rd->first_page) return rd->first_page;
  return rd->log_v2 ? kFirstPageV2 : kFirstPageV1;
}

u32 jrnl_log_pages(const JournalReader* rd) {
  if (rd->page_shift == 0) return 0;
  return rd->log_bytes >> rd->page_shift;
}

int jrnl_reader_open(JournalReader* rd, Volume* vol) {
  std::memset(rd, 0, sizeof *rd);
  rd->volume = vol;
  rd->log_inode = inode_fetch(vol, SystemRecord::kLogFile);
  if (!rd->log_inode) {
    errno = EIO;
    return -1;
  }
  rd->log_data = attr_acquire(rd->log_inode, AT_DATA, EmptyName, 0);
  if (!rd->log_data) {
    inode_release(rd->log_inode);
    rd->log_inode = nullptr;
    errno = EIO;
    return -1;
  }
  rd->log_bytes = static_cast<u32>(rd->log_data->data_size);
  return 0;
}

int jrnl_reader_close(JournalReader* rd) {
  jrnl_list_free(rd);
  if (rd->log_data) attr_release(rd->log_data);
  rd->log_data = nullptr;
  int rc = 0;
  if (rd->log_inode && inode_release(rd->log_inode) != 0) rc = -1;
  rd->log_inode = nullptr;
  for (JournalPage*& p : rd->pages) {
    page_free(p);
    p = nullptr;
  }
  jrnl_open_attr_free(rd);
  jrnl_kept_out_free(rd);
  return rc;
}

int jrnl_reader_load_restart(JournalReader* rd, const u8* page, int take) {
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  using C = JournalClient;
  if (take) {
    const u32 r = H::restart_area_offset(page);
    const u32 c = le_u16(page + r, A::kClientArrayOffset);
    std::memcpy(rd->header_copy, page, sizeof rd->header_copy);
    std::memcpy(rd->area_copy, page + r, sizeof rd->area_copy);
    std::memcpy(rd->client_copy, page + r + c, sizeof rd->client_copy);
    rd->restart_lsn = le_s64(rd->client_copy, C::kClientRestartLsn);
    rd->oldest_lsn = le_s64(rd->client_copy, C::kOldestLsn);
    rd->page_bytes = H::log_page_size(page);
    u32 k = 1;
    while (k < 31 && (u32{1} << k) < rd->page_bytes) ++k;
    rd->page_shift = k;
  }
  rd->clean_oldest_lsn = rd->oldest_lsn;
  return (le_u16(rd->area_copy, A::kFlags) & kRestartAreaClean) ? 0 : 1;
}

const JournalPage* jrnl_restart_take(JournalReader* rd) {
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  u8* raw = nullptr;
  if (!jrnl_probe_restart_pages(rd->log_data, &raw) || !raw) {
    std::free(raw);
    return nullptr;
  }
  MallocPtr<u8> page(raw);
  // The probe checked the area against the system page; the first client
  // record must lie there too before it is copied.
  const u32 system_page = H::system_page_size(raw);
  const u32 r = H::restart_area_offset(raw);
  if (!le_fits(system_page, r, A::kBytes)) return nullptr;
  const u32 c = le_u16(raw + r, A::kClientArrayOffset);
  if (!le_fits(system_page, std::size_t{r} + c, JournalClient::kBytes))
    return nullptr;
  const u32 log_page = H::log_page_size(raw);
  if (log_page < kJournalMinLogPage || log_page > kJournalMaxLogPage ||
      (log_page & (log_page - 1)) != 0)
    return nullptr;
  jrnl_reader_load_restart(rd, raw, 1);
  page.reset();
  if (jrnl_log_pages(rd) < 4) return nullptr;
  const JournalPage* p0 = jrnl_page_get(rd, 0);
  if (!p0 || !H::is_rstr(p0->bytes)) return nullptr;
  const s16 major = H::major_version(p0->bytes);
  const s16 minor = H::minor_version(p0->bytes);
  if (major == 1 && minor == 1) {
    rd->log_v2 = 0;
  } else if (major == 2 && minor == 0) {
    rd->log_v2 = 1;
  } else {
    return nullptr;
  }
  // The record area needs two pages at least.
  if (jrnl_log_pages(rd) < jrnl_buffer_pages(rd) + 2) return nullptr;
  rd->first_page = find_first_page(rd);
  return jrnl_page_get(rd, 0);
}

int jrnl_page_unfix(JournalReader*, JournalPage* page, u32 size) {
  if (page->number < 2) return 0;
  if (!util_fixup_geometry_sane(page->bytes, size)) return 1;
  return util_fixup_remove(page->bytes, size) == 0 ? 0 : 1;
}

const JournalPage* jrnl_page_get(JournalReader* rd, u32 n) {
  const u32 b = jrnl_buffer_pages(rd);
  const u32 p_bytes = rd->page_bytes;
  if (p_bytes == 0 || n >= jrnl_log_pages(rd)) return nullptr;
  const u32 slot = n < b ? kJournalRecordSlots + n : (n & (kJournalRecordSlots - 1));
  JournalPage*& page = rd->pages[slot];
  if (page && page->alloc_bytes < p_bytes) {
    page_free(page);
    page = nullptr;
  }
  if (!page) {
    page = page_alloc(p_bytes);
    if (!page) return nullptr;
    page->number = n + 1;
    page->valid = false;
  }
  if (page->number != n) {
    page->number = n;
    page->valid = false;
    page->data_offset = 0;
    const s64 pos = s64{n} << rd->page_shift;
    const s64 got = attr_read_at(rd->log_data, pos, p_bytes, page->bytes);
    if (got == static_cast<s64>(p_bytes)) {
      const u32 count = le_u16(page->bytes, 6);
      const u32 h = jrnl_format::page_data_offset(count);
      if (n < 2) {
        page->valid = true;
      } else if (is_erased(page->bytes)) {
        // A page never written: nothing to read in it.
        page->data_offset = p_bytes;
        page->valid = true;
      } else if (h <= p_bytes - RH::kBytes &&
                 jrnl_page_unfix(rd, page, p_bytes) == 0) {
        page->data_offset = h;
        page->valid = true;
      }
    }
  }
  return page->valid ? page : nullptr;
}

const JournalPage* jrnl_page_newer(const JournalPage* a, const JournalPage* b) {
  const JournalPage* pick;
  if (!a) {
    pick = b;
  } else if (!b) {
    pick = a;
  } else {
    pick = le_s64(b->bytes, PH::kLastEndLsn) > le_s64(a->bytes, PH::kLastEndLsn)
               ? b
               : a;
  }
  if (!pick || !is_rcrd(pick->bytes)) return nullptr;
  return pick;
}

const JournalPage* jrnl_page_before(JournalReader* rd, const JournalPage* page) {
  if (!page) return nullptr;
  const u32 b = jrnl_buffer_pages(rd);
  const u32 total = jrnl_log_pages(rd);
  if (total <= b + 1) return nullptr;
  const u32 last = total - 1;
  const u32 p_bytes = rd->page_bytes;
  u32 n = page->number;
  u32 skipped = 0;
  u32 last_skipped = 0;
  // A log where no page ends a record must not be searched for ever.
  for (u32 steps = 0; steps <= total - b; ++steps) {
    if (n > b) {
      n = n - 1;
    } else if (n == b) {
      n = last;
    } else {
      const u32 named = named_page(rd, page);
      n = named == 0 || named - 1 < b ? last : named - 1;
    }
    if (n < b) return nullptr;
    const JournalPage* p = jrnl_page_get(rd, n);
    if (!p) return nullptr;
    const u32 flags = le_u32(p->bytes, PH::kFlags);
    const u32 next = next_record_offset(p);
    if (!(flags & PH::kFlagRecordEnds) || next == 0) {
      ++skipped;
      last_skipped = n;
      continue;
    }
    if (skipped > 0 && next > p_bytes - RH::kBytes)
      return jrnl_page_get(rd, last_skipped);
    return p;
  }
  return nullptr;
}

int jrnl_record_sane(const u8* rec, u32 avail) {
  if (!rec || avail < RH::kBytes) return 0;
  const u32 type = le_u32(rec, RH::kType);
  const u32 data_len = le_u32(rec, RH::kClientDataLength);
  const u32 txid = le_u32(rec, RH::kTransactionId);
  if (type == RH::kTypeCheckpoint) {
    if (txid != 0 || (data_len != 0x68 && data_len != 0x70)) return 0;
    if (avail < RH::kRedoOp + 12) return 1;
    const u16 redo = le_u16(rec, RH::kRedoOp);
    const u16 undo = le_u16(rec, RH::kUndoOp);
    const u16 redo_len = le_u16(rec, RH::kRedoLength);
    const u16 undo_len = le_u16(rec, RH::kUndoLength);
    if (!(redo == 0 || (redo == 1 && redo_len == 0))) return 0;
    if (!(undo == 0 || (undo == 1 && undo_len == 0))) return 0;
    return 1;
  }
  if (type != RH::kTypeClient) return 0;
  if (txid == 0 || data_len % 8 != 0 || data_len >= 0x10000) return 0;
  if (avail < RH::kRedoOp + 12) return 1;
  const u32 redo = le_u16(rec, RH::kRedoOp);
  const u32 undo = le_u16(rec, RH::kUndoOp);
  const u32 redo_off = le_u16(rec, RH::kRedoOffset);
  const u32 redo_len = le_u16(rec, RH::kRedoLength);
  const u32 undo_off = le_u16(rec, RH::kUndoOffset);
  const u32 undo_len = le_u16(rec, RH::kUndoLength);
  if (redo >= JOP_COUNT || undo >= JOP_COUNT) return 0;
  if (redo_off % 8 != 0 || undo_off % 8 != 0) return 0;
  if (redo_len && redo_off < 0x28) return 0;
  if (undo_len && undo_off < 0x28) return 0;
  if (redo_len && undo_len) {
    if (redo_off == undo_off) return redo_len == undo_len ? 1 : 0;
    if (redo_off < undo_off)
      return align8(redo_off + redo_len) == undo_off;
    return align8(undo_off + undo_len) == redo_off;
  }
  return 1;
}

u32 jrnl_page_first_record(JournalReader* rd, u32 n, const JournalPage* page,
                           const JournalPage* prev) {
  const u32 p_bytes = rd->page_bytes;
  const u32 h = page->data_offset;
  u32 s = 0;
  bool took_prev = false;
  if (prev) {
    s = next_record_offset(prev);
    if (s == 0) s = prev->data_offset;
  }
  if (s != 0 && s <= p_bytes - RH::kBytes) {
    took_prev = true;
    const u32 d = le_u32(prev->bytes + s, RH::kClientDataLength);
    if (d == 0) return 0;
    const u64 l = u64{d} + RH::kBytes;
    if (l < RH::kBytes || l > kMaxRecordBytes) {
      s = h;
    } else {
      const u64 per = u64{p_bytes - h};
      s = static_cast<u16>(u64{s} + l - (u64{n} + 1) * per);
      if (s <= h && s + RH::kBytes > h) s = h;
    }
  }
  if (!took_prev) s = h;
  if (s != 0 && prev && prev->number > page->number &&
      s != next_record_offset(page)) {
    if (s < h || s > p_bytes - RH::kBytes) return 0;
    if (!jrnl_record_sane(page->bytes + s, p_bytes - s)) return 0;
  }
  return s;
}

u32 jrnl_page_scan_record(JournalReader* rd, const JournalPage* page) {
  const u32 p_bytes = rd->page_bytes;
  for (u32 s = page->data_offset; s + RH::kBytes <= p_bytes; s += 8)
    if (jrnl_record_sane(page->bytes + s, p_bytes - s)) return s;
  return 0;
}

s64 jrnl_vcn_to_offset(JournalReader* rd, s64 vcn) {
  const s64 lcn = attr_cluster_of(rd->log_data, vcn);
  if (lcn < 0) return lcn;
  return lcn << rd->volume->cluster_shift;
}

int jrnl_page_collect(JournalReader* rd, u32 page_number, u32 n,
                      const JournalPage* page, const JournalPage* prev,
                      const JournalPage* next) {
  const u32 p_bytes = rd->page_bytes;
  if (!is_rcrd(page->bytes) || (prev && !is_rcrd(prev->bytes))) return 1;
  const u32 h = page->data_offset;
  u32 s = prev ? jrnl_page_first_record(rd, n, page, prev) : h;
  const u32 e = next_record_offset(page);
  // A next record offset inside the header or past the page is damage.
  if (s == 0 || e > p_bytes || (e != 0 && e < h)) return 1;
  // At most one record of the minimum length per 0x30 bytes.
  std::vector<u16> offsets;
  offsets.reserve(p_bytes / RH::kBytes + 1);
  if (!(s >= e && e != 0)) {
    if (s < h || s > p_bytes - RH::kBytes) return 1;
    if (!jrnl_record_sane(page->bytes + s, p_bytes - s)) return 1;
    while (s < e) {
      const u32 d = le_u32(page->bytes + s, RH::kClientDataLength);
      const u64 l = u64{d} + RH::kBytes;
      if (l > kMaxRecordBytes || l % 8 != 0) return 1;
      if (s + l > p_bytes || s + l > e) break;
      offsets.push_back(static_cast<u16>(s));
      if (d == 0) break;
      s += static_cast<u32>(l);
      if (s + RH::kBytes > p_bytes) break;
    }
  }
  int result = 0;
  if ((s == e || e == 0) && s + RH::kBytes <= p_bytes && next &&
      page_number >= jrnl_buffer_pages(rd)) {
    if (s < h) return 1;
    result = jrnl_list_push_spanning(rd, page_number, page, next, s);
  }
  for (std::size_t i = offsets.size(); result == 0 && i > 0; --i) {
    const u8* rec = page->bytes + offsets[i - 1];
    result = jrnl_list_push(rd, rec, record_length(rec));
  }
  return result;
}

int jrnl_list_push_spanning(JournalReader* rd, u32 page_number,
                            const JournalPage* page, const JournalPage* next,
                            u32 s) {
  const u32 p_bytes = rd->page_bytes;
  const u32 h = page->data_offset;
  if (s > p_bytes - RH::kBytes) return 1;
  const u64 l = u64{le_u32(page->bytes + s, RH::kClientDataLength)} + RH::kBytes;
  const u32 a = p_bytes - s;
  const u32 q = p_bytes - h;
  if (a < RH::kBytes || l <= a || l > 0xffff) return 1;
  const u32 len = static_cast<u32>(l);
  std::vector<u8> buf(len);
  std::memcpy(buf.data(), page->bytes + s, a);
  u32 copied = a;
  if (u64{a} + q < l) {
    const u32 total = jrnl_log_pages(rd);
    const u32 b = jrnl_buffer_pages(rd);
    u32 m = page_number;
    while (copied < len) {
      ++m;
      if (m >= total) m = b;
      const JournalPage* p = jrnl_page_get(rd, m);
      if (!p || p->data_offset != h) return 1;
      const u32 take = std::min(len - copied, q);
      std::memcpy(buf.data() + copied, p->bytes + h, take);
      copied += take;
    }
  } else {
    if (next->data_offset != h) return 1;
    std::memcpy(buf.data() + copied, next->bytes + h, len - copied);
  }
  if (!jrnl_record_sane(buf.data(), len)) return 1;
  return jrnl_list_push(rd, buf.data(), len);
}

int jrnl_list_push(JournalReader* rd, const u8* record, u32 length) {
  // One lap of the log holds each record once: a list larger than the log
  // comes from a log that repeats records (spanning records assembled
  // over and over), and is refused before it takes the memory.
  if (rd->list_bytes + length > rd->log_bytes) return 1;
  auto* node = static_cast<JournalRecordNode*>(
      std::malloc(sizeof(JournalRecordNode) + length));
  if (!node) return 1;
  rd->list_bytes += length;
  node->record = reinterpret_cast<u8*>(node + 1);
  std::memcpy(node->record, record, length);
  node->length = length;
  node->flags = 0;
  node->older = nullptr;
  node->newer = rd->list_head;
  if (rd->list_head) {
    rd->list_head->older = node;
  } else {
    rd->list_tail = node;
  }
  rd->list_head = node;
  if (jrnl_rec_lsn(record) > rd->oldest_lsn) return 0;
  jrnl_list_tables(rd);
  jrnl_list_settle(rd);
  const int rc =
      rd->redo ? rd->redo(rd, rd->list_head) : jrnl_redo_chain(rd, rd->list_head);
  return rc == 0 ? 2 : 1;
}

namespace {

void set_entry_name(OpenAttrEntry* e, const u8* name, u32 bytes) {
  if (bytes > e->name_room) bytes = e->name_room;
  if (bytes) std::memcpy(e->name, name, bytes);
  e->name_bytes = static_cast<u16>(bytes);
}

}  // namespace

int jrnl_list_tables(JournalReader* rd) {
  for (JournalRecordNode* node = rd->list_head; node; node = node->newer) {
    if (node->length < RH::kLcnList) continue;
    const u16 op = le_u16(node->record, RH::kRedoOp);
    u32 r = 0;
    const u8* d = jrnl_logged_data(node, true, &r);
    if (op == JOP_OPEN_NONRESIDENT_ATTRIBUTE) {
      u32 name_bytes;
      const u8* name = jrnl_open_attr_name(node, &name_bytes);
      OpenAttrEntry* e = jrnl_open_attr_lookup(
          rd, le_u16(node->record, RH::kTargetAttribute), name_bytes);
      if (!e) continue;
      if (d) jrnl_open_attr_from_dump(e, d, r);
      set_entry_name(e, name, name_bytes);
    } else if (op == JOP_OPEN_ATTRIBUTE_TABLE_DUMP) {
      if (!d || r < 0x18) continue;
      const u32 e_size = le_u16(d, 8);
      const u32 count = le_u16(d, 0xc);
      if (e_size == 0) continue;
      u32 x = 0x18;
      for (u32 i = 0; i < count && x < r && le_fits(r, x, e_size);
           ++i, x += e_size) {
        OpenAttrEntry* e = jrnl_open_attr_lookup(rd, static_cast<u16>(x), 0);
        if (e) jrnl_open_attr_from_dump(e, d + x, e_size);
      }
    } else if (op == JOP_ATTRIBUTE_NAMES_DUMP) {
      if (!d) continue;
      for (u32 x = 8; x < r && le_fits(r, x, 4);) {
        const u16 key = le_u16(d, x);
        const u32 n = le_u16(d, x + 2);
        if (n > kJournalMaxNameBytes || key == 0) break;
        if (!le_fits(r, x + 4, n)) break;
        OpenAttrEntry* e = jrnl_open_attr_lookup(rd, key, n);
        if (e) set_entry_name(e, d + x + 4, n);
        x += n + 6;
      }
    }
  }
  return 0;
}

void jrnl_list_settle(JournalReader* rd) {
  auto client_op = [](const JournalRecordNode* node) -> u16 {
    return node->length >= RH::kRedoOp + 2 &&
                   le_u32(node->record, RH::kType) == RH::kTypeClient
               ? le_u16(node->record, RH::kRedoOp)
               : u16{JOP_NOOP};
  };
  // One pass, newest first: a record is redone when a ForgetTransaction of
  // its transaction comes after it. Windows hands transaction ids out again
  // (every record of a real log may carry the same one), so a record newer
  // than the last forget of its id belongs to work that never finished and
  // must not be redone, with no undo to take it back.
  rd->settle_visits = 0;
  std::unordered_set<u32> forgotten;
  for (JournalRecordNode* node = rd->list_tail; node; node = node->older) {
    ++rd->settle_visits;
    const u32 txid = le_u32(node->record, RH::kTransactionId);
    if (client_op(node) == JOP_FORGET_TRANSACTION) {
      node->flags |= kNodeSelected;
      forgotten.insert(txid);
      continue;
    }
    if (jrnl_rec_lsn(node->record) > rd->restart_lsn) continue;
    if (txid == 0 || forgotten.count(txid)) node->flags |= kNodeSelected;
  }
}

void jrnl_list_free(JournalReader* rd) {
  JournalRecordNode* node = rd->list_head;
  while (node) {
    JournalRecordNode* newer = node->newer;
    std::free(node);
    node = newer;
  }
  rd->list_head = nullptr;
  rd->list_tail = nullptr;
  rd->list_bytes = 0;
}

int jrnl_walk_back(JournalReader* rd, const JournalPage* page, u32 page_number,
                   const JournalPage* prev, u32 prev_number) {
  const u32 limit = prev_number + 2;
  jrnl_list_free(rd);
  const u32 total = jrnl_log_pages(rd);
  const u32 b = jrnl_buffer_pages(rd);
  HeldPage cur = page_hold(page);
  HeldPage prv = page_hold(prev);
  if (!cur || (prev && !prv)) return 1;
  u32 cur_number = page_number;
  u32 prv_number = prev_number;
  const u32 t = named_page(rd, cur.get());
  int result = jrnl_page_collect(rd, cur_number, span_between(rd, t, prv_number),
                                 cur.get(), prv.get(), nullptr);
  // One lap of the record area at most: a log that never reaches the oldest
  // needed LSN has nothing to replay.
  u32 steps = 0;
  while (result == 0 && (cur_number <= limit || prv_number > limit)) {
    if (!prv) {
      result = 1;
      break;
    }
    if (++steps > total - b) break;
    HeldPage nxt = std::move(cur);
    cur = std::move(prv);
    cur_number = prv_number;
    const JournalPage* before = jrnl_page_before(rd, cur.get());
    if (!before) {
      result = 1;
      break;
    }
    prv = page_hold(before);
    if (!prv) {
      result = 1;
      break;
    }
    prv_number = prv->number;
    const bool absent = is_erased(prv->bytes) && cur_number == b;
    result = jrnl_page_collect(rd, cur_number,
                               span_between(rd, cur_number, prv_number),
                               cur.get(), absent ? nullptr : prv.get(),
                               nxt.get());
    if (absent && result != 2) result = 1;
  }
  jrnl_list_free(rd);
  return result == 1 ? 1 : 0;
}

int jrnl_newest_buffer_page(JournalReader* rd, u32* number) {
  bool found = false;
  u32 best = 0;
  u64 best_lsn = 0;
  for (u32 n = 2; n < jrnl_buffer_pages(rd); ++n) {
    const JournalPage* p = jrnl_page_get(rd, n);
    if (!p || !is_rcrd(p->bytes)) continue;
    const u64 lsn = le_u64(p->bytes, PH::kLastLsn);
    if (!found || lsn > best_lsn) {
      found = true;
      best = n;
      best_lsn = lsn;
    }
  }
  if (!found) return 1;
  const JournalPage* chosen = jrnl_page_get(rd, best);
  if (!chosen) return 1;
  const u32 named = named_page(rd, chosen);
  const JournalPage* p = jrnl_page_get(rd, named);
  if (!p || !is_rcrd(p->bytes)) return 1;
  *number = best;
  return 0;
}

}  // namespace oak
