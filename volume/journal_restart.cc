// $LogFile restart pages: validity checks, the probe that picks the newest
// valid page, the clean test, the builder of a fresh clean page and the
// journal reset written with it.
#include "volume/journal_restart.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/owners.h"
#include "core/volume.h"
#include "volume/journal_format.h"

namespace oak {

namespace {

// The first sector ends with the u16 that the update sequence replaces; the
// fields checked on the probe buffer must lie before it.
constexpr u32 kFirstSectorFields = 0x1fe;
constexpr u32 kSectorShift = 9;
constexpr u16 kChecked = 0xffff;

bool power_of_two_at_least_512(u32 v) { return v >= 512 && (v & (v - 1)) == 0; }

// Sequence-number bits of a restart area for a journal of `file_size`.
u32 seq_number_bits_for(u64 file_size) {
  return 0x43u - static_cast<u32>(jrnl_bit_length(file_size));
}

}  // namespace

int jrnl_bit_length(u64 v) {
  int n = 0;
  while (v) {
    v >>= 1;
    ++n;
  }
  return n;
}

int jrnl_restart_page_build(u8* page, std::size_t page_bytes,
                            s64 log_file_bytes) {
  if (!page || page_bytes < JournalRestartPage::kBytes || log_file_bytes < 0) {
    errno = EINVAL;
    return -1;
  }
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  using C = JournalClient;
  using P = JournalRestartPage;
  std::memset(page, 0, P::kBytes);
  std::memcpy(page + H::kMagic, "RSTR", 4);
  le_put_u16(page, H::kUsaOffset, P::kUsaOffset);
  le_put_u16(page, H::kUsaCount, P::kUsaCount);
  le_put_u32(page, H::kSystemPageSize, P::kSystemPageSize);
  le_put_u32(page, H::kLogPageSize, P::kLogPageSize);
  le_put_u16(page, H::kRestartAreaOffset, P::kRestartAreaOffset);
  le_put_s16(page, H::kMinorVersion, 1);
  le_put_s16(page, H::kMajorVersion, 1);

  u8* area = page + P::kRestartAreaOffset;
  const u64 size = static_cast<u64>(log_file_bytes);
  le_put_u16(area, A::kLogClients, 1);
  le_put_u16(area, A::kClientFreeList, kJournalNoClient);
  le_put_u16(area, A::kClientInUseList, 0);
  le_put_u16(area, A::kFlags, kRestartAreaClean);
  le_put_u32(area, A::kSeqNumberBits, seq_number_bits_for(size));
  le_put_u16(area, A::kRestartAreaLength, P::kRestartAreaLength);
  le_put_u16(area, A::kClientArrayOffset, P::kClientArrayOffset);
  le_put_u64(area, A::kFileSize, size);
  le_put_u16(area, A::kRecordHeaderLength, P::kRecordHeaderLength);
  le_put_u16(area, A::kLogPageDataOffset, P::kLogPageDataOffset);

  u8* client = page + P::kClientOffset;
  le_put_u16(client, C::kPrevClient, kJournalNoClient);
  le_put_u16(client, C::kNextClient, kJournalNoClient);
  le_put_u32(client, C::kClientNameLength, 8);
  const char name[] = "NTFS";
  for (int i = 0; i < 4; ++i)
    le_put_u16(client, C::kClientName + 2 * i, static_cast<u16>(name[i]));
  return 0;
}

int jrnl_restart_header_ok(const u8* page, s64 pos) {
  using H = JournalRestartHeader;
  if (!page) return 0;
  const u32 system_page = H::system_page_size(page);
  const u32 log_page = H::log_page_size(page);
  if (!power_of_two_at_least_512(system_page) ||
      !power_of_two_at_least_512(log_page))
    return 0;
  if (pos != 0 && pos != static_cast<s64>(system_page)) return 0;
  const s16 major = H::major_version(page);
  const s16 minor = H::minor_version(page);
  if (!((major == 1 && minor == 1) || (major == 2 && minor == 0))) return 0;

  const bool chkd = H::is_chkd(page);
  const u32 usa_offset = H::usa_offset(page);
  const u32 usa_count = H::usa_count(page);
  u32 usa_end = H::kUsa;
  if (!(chkd && usa_count == 0)) {
    if (usa_count != (system_page >> kSectorShift) + 1) return 0;
    if (usa_offset < H::kUsa) return 0;
    usa_end = usa_offset + 2 * usa_count;
    if (usa_end > kFirstSectorFields) return 0;
  }
  const u32 area = H::restart_area_offset(page);
  if (area % 8 != 0 || area < usa_end || area > system_page) return 0;
  if (!chkd && H::chkdsk_lsn(page) != 0) return 0;
  return 1;
}

int jrnl_restart_area_ok(const u8* page, s64 journal_bytes) {
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  if (!page) return 0;
  const u32 system_page = H::system_page_size(page);
  // A page larger than the journal, or than any page size in use, is not a
  // restart page (and would have its size allocated by the reader).
  if (system_page > kJournalMaxSystemPage || journal_bytes <= 0 ||
      static_cast<u64>(system_page) > static_cast<u64>(journal_bytes))
    return 0;
  const u32 r = H::restart_area_offset(page);
  // Every field read below lies in the first sector of the probe buffer.
  if (r + A::kBytes > kFirstSectorFields) return 0;
  const u8* area = page + r;
  const u32 c = le_u16(area, A::kClientArrayOffset);
  if (c % 8 != 0 || r + c > kFirstSectorFields) return 0;
  const u32 clients = le_u16(area, A::kLogClients);
  const u32 t = c + JournalClient::kBytes * clients;
  const u32 area_len = le_u16(area, A::kRestartAreaLength);
  if (r + t > system_page || r + area_len > system_page || t > area_len)
    return 0;
  const u32 free_head = le_u16(area, A::kClientFreeList);
  const u32 used_head = le_u16(area, A::kClientInUseList);
  if ((free_head != kChecked && free_head >= clients) ||
      (used_head != kChecked && used_head >= clients))
    return 0;
  if (le_u32(area, A::kSeqNumberBits) !=
      seq_number_bits_for(le_u64(area, A::kFileSize)))
    return 0;
  if (le_u16(area, A::kRecordHeaderLength) % 8 != 0 ||
      le_u16(area, A::kLogPageDataOffset) % 8 != 0)
    return 0;
  return 1;
}

int jrnl_client_lists_ok(const u8* page, std::size_t page_bytes) {
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  using C = JournalClient;
  if (!page || page_bytes < H::kBytes) return 0;
  const u64 r = H::restart_area_offset(page);
  if (r + A::kBytes > page_bytes) return 0;
  const u8* area = page + r;
  const u64 clients = le_u16(area, A::kLogClients);
  const u64 array = r + le_u16(area, A::kClientArrayOffset);
  u64 steps = 0;
  for (const std::size_t head : {A::kClientFreeList, A::kClientInUseList}) {
    u32 idx = le_u16(area, head);
    bool first = true;
    while (idx != kChecked) {
      const u64 at = array + static_cast<u64>(idx) * C::kBytes;
      if (idx >= clients || at + C::kBytes > page_bytes) return 0;
      if (++steps > clients) return 0;
      if (first && le_u16(page, at + C::kPrevClient) != kChecked) return 0;
      first = false;
      idx = le_u16(page, at + C::kNextClient);
    }
  }
  return 1;
}

int jrnl_restart_says_clean(const AttrHandle* log_data, const u8* page) {
  if (log_data && log_data->inode && log_data->inode->volume &&
      (log_data->inode->volume->state_bits & VS_JOURNAL_CLEARED))
    return 1;
  if (!page) return 0;
  if (!JournalRestartHeader::is_rstr(page) &&
      !JournalRestartHeader::is_chkd(page))
    return 0;
  const u32 r = JournalRestartHeader::restart_area_offset(page);
  if (r + JournalRestartArea::kBytes > kFirstSectorFields) return 0;
  const u8* area = page + r;
  return le_u16(area, JournalRestartArea::kClientInUseList) == kChecked ||
                 (le_u16(area, JournalRestartArea::kFlags) & kRestartAreaClean)
             ? 1
             : 0;
}

namespace {

bool journal_cleared(const AttrHandle* h) {
  const Volume* vol = attr_handle_volume(h);
  return vol && (vol->state_bits & VS_JOURNAL_CLEARED);
}

// The bytes of a journal of `size` that the probe looks at: the first
// 4 GiB, in whole pages.
s64 journal_bytes_of(s64 size) {
  if (size < 0) return 0;
  if (size > (s64{1} << 32)) size = s64{1} << 32;
  return size & ~s64{0xfff};
}

s64 probed_journal_bytes(const AttrHandle* log_data) {
  return journal_bytes_of(log_data->data_size);
}

// Whether `bytes` (as probed) hold the two restart pages and 48 log pages.
bool journal_holds_log(s64 bytes) {
  return bytes >= 8192 && ((bytes - 8192) >> 12) >= 48;
}

// Whether the sizes of $LogFile's $DATA nest: what is initialized lies in
// the data, the data in what is allocated.
bool journal_sizes_nest(const AttrHandle* log_data) {
  return log_data->initialized_size >= 0 &&
         log_data->initialized_size <= log_data->data_size &&
         log_data->data_size <= log_data->allocated_size;
}

}  // namespace

int jrnl_read_restart_page(AttrHandle* log_data, const u8* first512, s64 pos,
                           u8** page_out, s64* lsn_out) {
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  if (page_out) *page_out = nullptr;
  if (!log_data || !first512) return EINVAL;
  if (!jrnl_restart_header_ok(first512, pos) ||
      !jrnl_restart_area_ok(first512, probed_journal_bytes(log_data)))
    return EINVAL;
  // The checks above bound the page size to 512..64 KiB.
  const u32 page_bytes = H::system_page_size(first512);
  MallocPtr<u8> page(static_cast<u8*>(std::malloc(page_bytes)));
  if (!page) return ENOMEM;
  if (page_bytes <= 512) {
    std::memcpy(page.get(), first512, page_bytes);
  } else {
    errno = 0;
    const s64 got = attr_read_at(log_data, pos, page_bytes, page.get());
    if (got != static_cast<s64>(page_bytes))
      return got < 0 && errno == ENOMEM ? ENOMEM : EIO;
    // The checks were made on the first sector as first read; a page that
    // reads back otherwise is not the one checked.
    if (std::memcmp(page.get(), first512, 512) != 0) return EIO;
  }
  u8* p = page.get();
  const bool chkd = H::is_chkd(p);
  if (!(chkd && H::usa_count(p) == 0) &&
      util_fixup_remove(p, page_bytes) != 0) {
    // A damaged later sector is harmless when the whole area lies in the
    // first one.
    const u32 r = H::restart_area_offset(first512);
    const u32 area_len = le_u16(first512, r + A::kRestartAreaLength);
    if (r + area_len > kFirstSectorFields) return EINVAL;
    // The removal marks the block "BAAD"; the first sector is as it was read.
    std::memcpy(p, first512, 4);
  }
  const u32 r = H::restart_area_offset(p);
  if (H::is_rstr(p) &&
      le_u16(p, r + A::kClientInUseList) != kJournalNoClient &&
      !jrnl_client_lists_ok(p, page_bytes))
    return EINVAL;
  if (lsn_out) *lsn_out = chkd ? H::chkdsk_lsn(p) : le_s64(p, r + A::kCurrentLsn);
  if (page_out) *page_out = page.release();
  return 0;
}

int jrnl_probe_restart_pages(AttrHandle* log_data, u8** page_out) {
  if (page_out) *page_out = nullptr;
  if (!log_data) return 0;
  if (journal_cleared(log_data)) return 1;
  // Sizes that do not nest are no journal's to read: the journal is reset,
  // and the reset lays them straight.
  if (!journal_sizes_nest(log_data)) return 0;
  const s64 s = probed_journal_bytes(log_data);
  if (!journal_holds_log(s)) return 0;

  u8 block[512];
  MallocPtr<u8> pages[2];
  s64 lsns[2] = {0, 0};
  int found = 0;
  bool all_empty = true;
  for (s64 pos = 0; pos < s; pos = pos ? pos * 2 : 512) {
    if (attr_read_at(log_data, pos, sizeof block, block) !=
        static_cast<s64>(sizeof block))
      return 0;
    if (!jrnl_format::is_erased(block)) {
      all_empty = false;
    } else if (!all_empty) {
      break;
    }
    if (jrnl_format::is_rcrd(block)) break;
    if (!JournalRestartHeader::is_rstr(block) &&
        !JournalRestartHeader::is_chkd(block))
      continue;
    u8* page = nullptr;
    const int rc =
        jrnl_read_restart_page(log_data, block, pos, &page, &lsns[found]);
    if (rc == EINVAL) continue;
    if (rc != 0) return 0;
    pages[found++].reset(page);
    if (pos > 0) break;
  }
  if (all_empty) {
    if (Volume* vol = attr_handle_volume(log_data)) vol->state_bits |= VS_JOURNAL_CLEARED;
    return 1;
  }
  if (found == 0) return 0;
  int pick = 0;
  if (found == 2 && lsns[1] > lsns[0]) pick = 1;
  if (page_out) *page_out = pages[pick].release();
  return 1;
}

int jrnl_write_fresh_log(AttrHandle* log_data) {
  if (!log_data) {
    errno = EINVAL;
    return -1;
  }
  if (journal_cleared(log_data)) return 0;
  constexpr s64 kPage = JournalRestartPage::kBytes;
  // The reset rewrites the file over its whole allocation, the size its
  // restart pages name; it never grows it. So the allocation must hold a
  // journal the probe takes (or every mount would reset it again), and no
  // size may claim more than is allocated.
  const s64 allocated = log_data->allocated_size;
  if (!(log_data->state & AH_NON_RESIDENT) ||
      !journal_holds_log(journal_bytes_of(allocated)) ||
      log_data->data_size > allocated ||
      log_data->initialized_size > allocated) {
    errno = EIO;
    return -1;
  }
  // A data size short of the allocation (cut below what was initialized,
  // or below a journal's size) is made whole again.
  if (log_data->data_size != allocated && attr_set_size(log_data, allocated) != 0)
    return -1;
  MallocPtr<u8> buf(static_cast<u8*>(std::malloc(2 * kPage)));
  if (!buf) return -1;
  if (jrnl_restart_page_build(buf.get(), kPage, allocated) != 0)
    return -1;
  for (s64 at : {s64{0}, kPage}) {
    errno = 0;
    const s64 n = attr_write_at(log_data, at, kPage, buf.get());
    if (n < kPage) {
      if (n >= 0) errno = EIO;
      return -1;
    }
  }
  std::memset(buf.get(), 0xff, 2 * kPage);
  for (s64 at = 2 * kPage; at < log_data->data_size;) {
    const s64 piece = std::min(2 * kPage, log_data->data_size - at);
    errno = 0;
    const s64 n = attr_write_at(log_data, at, piece, buf.get());
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    at += n;
  }
  if (Volume* vol = attr_handle_volume(log_data)) vol->state_bits |= VS_JOURNAL_CLEARED;
  return 0;
}

void jrnl_trace_bytes(const u8*, std::size_t) {
  // A dump in lines of 16 bytes would go to the log, and the library issues
  // no message: nothing is read.
}

}  // namespace oak
