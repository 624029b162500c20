// $LogFile restart pages: validity checks, the clean test and the builder of
// a fresh clean page.
#include "volume/journal_restart.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "attrs/attr.h"
#include "core/inode.h"
#include "core/volume.h"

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

void jrnl_trace_bytes(const u8*, std::size_t) {
  // A dump in lines of 16 bytes would go to the log, and the library issues
  // no message: nothing is read.
}

}  // namespace oak
