// The journal replay driver: light open and close, the run from the newest
// page, the clean restart page.
#include "volume/journal_driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/attr.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/owners.h"
#include "core/volume.h"
#include "volume/journal_restart.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {

namespace {

using jrnl_format::is_erased;
using jrnl_format::is_rcrd;
using jrnl_format::magic_is;
using PH = JournalRecordPageHeader;

// "CHKD" passes too, so a page with that mark is not refused here; what follows tests for "RCRD"
// on its own where it needs a record page.
bool log_page_magic_ok(const u8* p) {
  return magic_is(p, "RCRD") || magic_is(p, "RSTR") || magic_is(p, "CHKD");
}

// Each attribute is dropped before the inode it belongs to, and the device is synced and closed
// only after all of them, while `vol` still holds its pointer. `vol` is freed last and must not be
// used afterwards.
void light_close(Volume* vol, int sync) {
  std::free(vol->attrdef_table);
  vol->attrdef_table = nullptr;
  std::free(vol->upcase_table);
  vol->upcase_table = nullptr;
  vol_drop_attr(&vol->mirror_data);
  if (vol->mirror_inode) vol_drop_inode(&vol->mirror_inode);
  vol_drop_attr(&vol->mft_bitmap);
  vol_drop_attr(&vol->mft_data);
  if (vol->mft_inode) vol_drop_inode(&vol->mft_inode);
  vol_drop_attr(&vol->bitmap_data);
  if (vol->bitmap_inode) vol_drop_inode(&vol->bitmap_inode);
  if (vol->volume_inode) vol_drop_inode(&vol->volume_inode);
  std::free(vol->label_text);
  vol->label_text = nullptr;
  std::free(vol->lowcase_table);
  if (Device* dev = vol->device) {
    if (sync) dev_sync_if_dirty(dev);
    dev->ops->close(dev);
  }
  std::free(vol);
}

}  // namespace

Volume* jrnl_volume_open(Device* dev, u32 flags) {
  Volume* vol = vol_bring_up(dev, flags);
  if (!vol) return nullptr;
  if (vol_load_light(vol) == 0) return vol;
  // Keeps the errno of the failed load across the teardown, whose own calls could overwrite it
  // before the caller reads it.
  ErrnoKeeper keep;
  vol_teardown(vol);
  return nullptr;
}

int jrnl_replay_run(JournalReader* rd) {
  if (!jrnl_restart_take(rd)) return 1;
  const u32 b = jrnl_buffer_pages(rd);
  const JournalPage* p1 = jrnl_page_get(rd, 1);
  const bool p1_read = p1 != nullptr;
  const bool p1_rcrd = p1 && is_rcrd(p1->bytes);
  // A page that comes back null is tolerated at this point; one that was read but bears none of
  // the known marks ends the run.
  if (p1 && !log_page_magic_ok(p1->bytes)) return 1;
  const JournalPage* p2 = jrnl_page_get(rd, 2);
  if (p2 && !log_page_magic_ok(p2->bytes)) return 1;
  if (p2 && p1_read && p1_rcrd) return 1;
  jrnl_list_free(rd);

  u32 number;
  const JournalPage* newest;
  // Without `log_v2` the newest page is sought only in pages 2 and 3, and comparing pointers tells
  // which of them won. With it, the search yields the page number and the page is then fetched.
  if (!rd->log_v2) {
    const JournalPage* a = jrnl_page_get(rd, 2);
    const JournalPage* b = jrnl_page_get(rd, 3);
    newest = jrnl_page_newer(a, b);
    if (!newest) return 1;
    number = newest == b ? 3 : 2;
  } else {
    if (jrnl_newest_buffer_page(rd, &number) != 0) return 1;
    newest = jrnl_page_get(rd, number);
    if (!newest) return 1;
  }
  const s64 last_end = le_s64(newest->bytes, PH::kLastEndLsn);
  // The restart LSN is only ever raised: with 0x5000 saved and a last end of 0x5200 it becomes
  // 0x5200, while a last end of 0x4f00 leaves it.
  if (last_end > rd->restart_lsn) rd->restart_lsn = last_end;
  // A log that never wrapped has nothing before its first record page.
  const u32 stands_for =
      (rd->log_v2 ? le_u32(newest->bytes, PH::kV2Position)
                  : le_u32(newest->bytes, PH::kLastLsn)) >>
      rd->page_shift;
  const JournalPage* prev = jrnl_page_before(rd, newest);
  u32 prev_number = b;
  // With a page shift of 12 and `b` equal to 4, a position of 0x4000 gives 4, the first record
  // page, so an erased predecessor counts as none and `prev_number` stays `b`. For any other
  // position an erased predecessor fails the record-page test below.
  if (prev && is_erased(prev->bytes) && stands_for == b) prev = nullptr;
  if (prev) {
    if (!is_rcrd(prev->bytes)) return 1;
    prev_number = prev->number;
  }
  return jrnl_walk_back(rd, newest, number, prev, prev_number);
}

int jrnl_restart_write_clean(JournalReader* rd) {
  using H = JournalRestartHeader;
  using A = JournalRestartArea;
  using C = JournalClient;
  const u32 p = rd->page_bytes;
  const u32 r = le_u16(rd->header_copy, H::kRestartAreaOffset);
  const u32 c = le_u16(rd->area_copy, A::kClientArrayOffset);
  // The page is read back as a restart page of the system page size, and
  // the saved parts must lie inside the page written.
  if (le_u32(rd->header_copy, H::kSystemPageSize) != p) return 1;
  if (!le_fits(p, r, A::kBytes) || !le_fits(p, std::size_t{r} + c, C::kBytes))
    return 1;
  MallocPtr<u8> page(static_cast<u8*>(std::calloc(1, p)));
  if (!page) return 1;
  le_put_u16(rd->area_copy, A::kClientInUseList, kJournalNoClient);
  le_put_u16(rd->area_copy, A::kFlags,
             le_u16(rd->area_copy, A::kFlags) | kRestartAreaClean);
  // This and the two changes above go into the reader's own copies, so they must precede the
  // copying into the page and remain there even if a write fails.
  le_put_s64(rd->client_copy, C::kOldestLsn, rd->clean_oldest_lsn);
  std::memcpy(page.get(), rd->header_copy, sizeof rd->header_copy);
  std::memcpy(page.get() + r, rd->area_copy, sizeof rd->area_copy);
  // The offsets add up: an area at 0x30 with its client array at 0x40 puts the client at 0x70.
  std::memcpy(page.get() + r + c, rd->client_copy, sizeof rd->client_copy);
  // Protection comes after the last copy, because it covers the finished page; both writes then
  // send the same protected bytes.
  if (util_fixup_apply(page.get(), p) != 0) return 1;
  if (attr_write_at(rd->log_data, 0, p, page.get()) != static_cast<s64>(p))
    return 1;
  if (attr_write_at(rd->log_data, s64{1} << rd->page_shift, p, page.get()) !=
      static_cast<s64>(p))
    return 1;
  return 0;
}

int jrnl_replay_volume(Device* dev, u32 flags, int light, int sync,
                       int* replayed) {
  Volume* vol = jrnl_volume_open(dev, flags);
  if (!vol) return -1;
  int result = 0;
  // A read-only volume would take every write as done and call the
  // journal replayed: it is not replayed at all.
  const bool enabled = (flags & MF_FIX_MIRROR) && !(flags & MF_READ_ONLY);
  if (enabled && vol_journal_clean_check(vol) != 0) {
    if (errno == EOPNOTSUPP) errno = 0;
    JournalReader rd;
    if (jrnl_reader_open(&rd, vol) != 0) {
      result = -1;
    } else {
      result = jrnl_replay_run(&rd);
      // The restart page is marked clean only once the walk has succeeded; otherwise a journal
      // with work left would pass for a finished one.
      if (result == 0) result = jrnl_restart_write_clean(&rd);
      // Set even when the replay failed, but left untouched when no reader was opened, so the
      // caller should initialise it.
      if (replayed) *replayed = rd.redone_count != 0 ? 1 : 0;
      if (jrnl_reader_close(&rd) != 0) result = -1;
    }
  }
  // Also reached when closing the reader failed after a good replay. It needs the open volume, so
  // it comes before either way of closing.
  if (result != 0) vol_clear_journal(vol);
  if (!light) {
    vol_teardown(vol);
  } else {
    light_close(vol, sync);
  }
  return result;
}

}  // namespace oak
