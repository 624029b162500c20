/*
 * Turns a list of log records into the bytes of a journal, and writes such bytes, or an unclean
 * mark, into a volume image. Building takes two passes: records are first serialized and copied
 * across pages while each page's last start and end are noted, then the headers are filled from
 * those notes. Pages stay unprotected in memory until a copy is placed in the image, so one page
 * can be placed several times. The installing calls share a helper that mounts the image, opens
 * the journal's data and releases everything in reverse order.
 */
#include "testing/journal_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/volume.h"
#include "volume/journal_format.h"
#include "volume/journal_restart.h"
#include "volume/mount.h"

namespace oak::testing {

namespace {


// Notes from the first pass that the page header needs later. The last_* fields mean something
// only while the matching has_* flag is set; later records in the page overwrite them, so the last
// one counts.
struct PageInfo {
  std::vector<u8> data;
  bool has_start = false;
  u32 last_start = 0;
  std::size_t last_start_record = 0;
  bool has_end = false;
  u32 last_end = 0;
  s64 last_end_lsn = 0;
};

// Fills only the fields that are alike in each record page. The update-sequence count is one per
// 512 bytes plus one, so 9 for a 4096-byte page. LSNs, flags and next record offset are added by
// jrnl_build_log.
void page_header(u8* p, u32 page_bytes) {
  std::memcpy(p, "RCRD", 4);
  le_put_u16(p, 4, 0x28);
  le_put_u16(p, 6, static_cast<u16>(page_bytes / 512 + 1));
  le_put_u16(p, 0x14, 1);
  le_put_u16(p, 0x16, 1);
}

void restart_page(u8* p, const JrnlLog& log, s64 current_lsn, s64 oldest,
                  s64 restart) {
  const u32 pb = log.page_bytes;
  const u16 count = static_cast<u16>(pb / 512 + 1);
  // The restart area starts after the update-sequence array, rounded up to 8: with 4096-byte
  // pages, 0x1e + 2 * 9 = 0x30.
  const u32 area = align8(0x1e + 2u * count);
  std::memset(p, 0, pb);
  std::memcpy(p, "RSTR", 4);
  le_put_u16(p, 4, 0x1e);
  le_put_u16(p, 6, count);
  le_put_u32(p, 0x10, pb);
  le_put_u32(p, 0x14, pb);
  le_put_u16(p, 0x18, static_cast<u16>(area));
  le_put_s16(p, 0x1a, log.v2 ? 0 : 1);
  le_put_s16(p, 0x1c, log.v2 ? 2 : 1);
  u8* a = p + area;
  le_put_u64(a, 0x00, static_cast<u64>(current_lsn));
  le_put_u16(a, 0x08, 1);
  le_put_u16(a, 0x0a, 0xffff);
  // 0xffff ends the client list, so a clean log has no client in use; 0 puts the single client
  // record, index 0, in use.
  le_put_u16(a, 0x0c, log.clean ? 0xffff : 0);
  le_put_u16(a, 0x0e, log.clean ? 0x2 : 0);
  // An LSN shares its 64 bits between a sequence number and a file offset in 8-byte units, so a
  // larger log leaves fewer sequence bits.
  le_put_u32(a, 0x10, 0x43u - static_cast<u32>(jrnl_bit_length(log.log_bytes)));
  le_put_u16(a, 0x14, 0xe0);
  le_put_u16(a, 0x16, 0x40);
  le_put_u64(a, 0x18, log.log_bytes);
  le_put_u16(a, 0x24, 0x30);
  le_put_u16(a, 0x26, static_cast<u16>(jrnl_builder_data_offset(pb)));
  u8* c = a + 0x40;
  le_put_u64(c, 0x00, static_cast<u64>(oldest));
  le_put_u64(c, 0x08, static_cast<u64>(restart));
  le_put_u16(c, 0x10, 0xffff);
  le_put_u16(c, 0x12, 0xffff);
  le_put_u32(c, 0x1c, 8);
  const char name[] = "NTFS";
  for (int i = 0; i < 4; ++i) le_put_u16(c, 0x20 + 2 * i, static_cast<u16>(name[i]));
  // Must come last: protection replaces the final two bytes of each 512-byte sector, so later
  // writes could damage it.
  util_fixup_apply(p, pb);
}

}  // namespace

u32 jrnl_builder_data_offset(u32 page_bytes) {
  return jrnl_format::page_data_offset(page_bytes / 512 + 1);
}

// A raw record is returned untouched, with no check of its length or alignment. Types other than 1
// get a fixed 0x68 bytes of client data plus pad, and their transaction, LCNs, redo, undo and tail
// are ignored.
std::vector<u8> jrnl_record_bytes(const JrnlRecord& r) {
  if (!r.raw.empty()) return r.raw;
  if (r.type != 1) {
    std::vector<u8> rec(0x30 + 0x68 + r.pad, 0);
    le_put_u64(rec.data(), 0, static_cast<u64>(r.lsn));
    le_put_u32(rec.data(), 0x18, 0x68 + r.pad);
    le_put_u32(rec.data(), 0x20, r.type);
    le_put_u16(rec.data(), 0x30, r.redo_op);
    le_put_u16(rec.data(), 0x32, r.undo_op);
    return rec;
  }
  const u32 k = static_cast<u32>(r.lcns.size());
  // Redo and undo offsets are stored relative to this base. With two LCNs the redo data lies at
  // 0x60 and is stored as 0x30; with one, 0x58 becomes 0x28; with none, 0x50 also becomes 0x28.
  const u32 base = k ? 0x30 : 0x28;
  const u32 redo_at = 0x50 + 8 * k;
  const u32 undo_at = redo_at + align8(static_cast<u32>(r.redo.size()));
  const u32 tail_at = undo_at + align8(static_cast<u32>(r.undo.size()));
  const u32 end = tail_at + align8(static_cast<u32>(r.tail.size())) + r.pad;
  std::vector<u8> rec(end, 0);
  u8* p = rec.data();
  le_put_u64(p, 0x00, static_cast<u64>(r.lsn));
  le_put_u32(p, 0x18, end - 0x30);
  le_put_u32(p, 0x20, 1);
  le_put_u32(p, 0x24, r.transaction);
  le_put_u16(p, 0x28, r.record_flags);
  le_put_u16(p, 0x30, r.redo_op);
  le_put_u16(p, 0x32, r.undo_op);
  le_put_u16(p, 0x34, static_cast<u16>(redo_at - base));
  // Lengths are the exact sizes, while the offsets step over data rounded up to 8.
  le_put_u16(p, 0x36, static_cast<u16>(r.redo.size()));
  le_put_u16(p, 0x38, static_cast<u16>(undo_at - base));
  le_put_u16(p, 0x3a, static_cast<u16>(r.undo.size()));
  le_put_u16(p, 0x3c, r.target_attribute);
  le_put_u16(p, 0x3e, static_cast<u16>(k));
  le_put_u16(p, 0x40, r.record_offset);
  le_put_u16(p, 0x42, r.attribute_offset);
  le_put_u16(p, 0x44, r.cluster_index);
  le_put_u16(p, 0x46, r.target_flags);
  le_put_u64(p, 0x48, static_cast<u64>(r.target_vcn));
  for (u32 i = 0; i < k; ++i)
    le_put_u64(p, 0x50 + 8 * i, static_cast<u64>(r.lcns[i]));
  if (!r.redo.empty()) std::memcpy(p + redo_at, r.redo.data(), r.redo.size());
  if (!r.undo.empty()) std::memcpy(p + undo_at, r.undo.data(), r.undo.size());
  if (!r.tail.empty()) std::memcpy(p + tail_at, r.tail.data(), r.tail.size());
  return rec;
}

// The caller keeps the records within one lap of the record area, since a page reached again is
// written over from its data offset.
std::vector<u8> jrnl_build_log(const JrnlLog& log,
                               std::vector<JrnlPlace>* places) {
  const u32 pb = log.page_bytes;
  const u32 h = jrnl_builder_data_offset(pb);
  const u32 total = log.log_bytes / pb;
  const u32 b = log.v2 ? 32 : 4;
  const u32 first_page = log.first_record_page ? log.first_record_page : b;
  // Pages that nothing is placed in keep 0xff and so read as erased.
  std::vector<u8> image(log.log_bytes, 0xff);
  std::map<u32, PageInfo> pages;
  // Kept beside the map because the map sorts by page number: a log starting at page 510 of 512
  // fills 510, 511, then 4, and LSNs must be carried in that order.
  std::vector<u32> order;  // record pages in the order they were filled
  auto touch = [&](u32 n) -> PageInfo& {
    auto it = pages.find(n);
    if (it == pages.end()) {
      it = pages.emplace(n, PageInfo{}).first;
      it->second.data.assign(pb, 0);
      order.push_back(n);
    }
    return it->second;
  };
  auto next_page = [&](u32 n) { return n + 1 >= total ? first_page : n + 1; };

  u32 page = log.start_page ? log.start_page : first_page;
  u32 off = h;
  std::vector<JrnlPlace> placed;
  std::vector<u32> end_pages;
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    const std::vector<u8> rec = jrnl_record_bytes(log.records[i]);
    // Tested only where a record starts; a body may run to the page's last byte. With 4096-byte
    // pages, offset 4056 leaves 40 bytes, so the record moves on.
    if (pb - off < 0x30) {
      page = next_page(page);
      off = h;
    }
    JrnlPlace place{page, off, page};
    PageInfo& first = touch(page);
    first.has_start = true;
    first.last_start = off;
    first.last_start_record = i;
    std::size_t done = 0;
    while (done < rec.size()) {
      PageInfo& pi = touch(page);
      const std::size_t chunk = std::min<std::size_t>(rec.size() - done, pb - off);
      std::memcpy(pi.data.data() + off, rec.data() + done, chunk);
      done += chunk;
      off += static_cast<u32>(chunk);
      // The page advances only while bytes remain, so a record that exactly fills a page still
      // counts as ending in it. A 200-byte record at offset 4000 puts 96 bytes here and 104 on the
      // next page.
      if (done < rec.size()) {
        page = next_page(page);
        off = h;
      }
    }
    PageInfo& last = touch(page);
    last.has_end = true;
    last.last_end = off;
    last.last_end_lsn = log.records[i].lsn;
    place.end_page = page;
    placed.push_back(place);
    end_pages.push_back(page);
  }
  const u32 newest = page;
  if (log.earlier_lap) {
    JrnlRecord old;
    old.lsn = 1;
    old.transaction = 0xfffe;
    // 8 bytes short of the page end: a 64 KiB page's next record offset
    // cannot say 0x10000.
    old.pad = pb - h - 0x58;
    // Without LCNs or data the record is 0x50 bytes plus pad, which makes it end 8 bytes before
    // the page does.
    const std::vector<u8> rec = jrnl_record_bytes(old);
    for (u32 n = first_page; n < total; ++n) {
      if (pages.count(n)) continue;
      PageInfo& pi = touch(n);
      std::memcpy(pi.data.data() + h, rec.data(), rec.size());
      pi.has_end = true;
      pi.last_end = h + static_cast<u32>(rec.size());
      pi.last_end_lsn = old.lsn;
    }
  }

  // A page in which no record ends repeats the LSN of the last record that ended in a page filled
  // before it, or 0 if there is none.
  s64 carried = 0;
  for (u32 n : order) {
    PageInfo& pi = pages[n];
    u8* p = pi.data.data();
    page_header(p, pb);
    u32 e = 0;
    // has_start is tested first because last_start_record is 0 by default and would otherwise
    // point at a record that did not start here.
    if (pi.has_start && end_pages[pi.last_start_record] != n) {
      e = pi.last_start;
    } else if (pi.has_end) {
      e = pi.last_end;
    }
    if (pi.has_end) carried = pi.last_end_lsn;
    le_put_u64(p, 0x08, static_cast<u64>(carried));
    le_put_u32(p, 0x10, pi.has_end ? 1 : 0);
    le_put_u16(p, 0x18, static_cast<u16>(e));
    le_put_u64(p, 0x20, static_cast<u64>(carried));
    pi.last_end_lsn = carried;
  }
  auto emit = [&](u32 at, u32 n, bool is_newest) {
    // Works on a copy, as protection and the position fields differ for each place the page is
    // put.
    std::vector<u8> copy = pages[n].data;
    u8* p = copy.data();
    // A 2.0 page, and a tail copy, names the page it stands for.
    if (log.v2 || (at != n && at >= b)) le_put_u32(p, 0x3c, n * pb);
    // In a 1.1 buffer page this field holds the byte offset of the page it stands for instead of
    // an LSN: page 7 of 4096 bytes gives 28672.
    if (!log.v2 && at < b) le_put_u64(p, 0x08, u64{n} * pb);
    if (is_newest && log.newest_last_end_lsn)
      le_put_u64(p, 0x20, static_cast<u64>(log.newest_last_end_lsn));
    // Follows the newest_last_end_lsn override so that both LSN fields of a 2.0 buffer page agree.
    if (log.v2 && at < b) le_put_u64(p, 0x08, le_u64(p, 0x20));
    util_fixup_apply(p, pb);
    std::memcpy(image.data() + std::size_t{at} * pb, p, pb);
  };
  for (u32 n : order) emit(n, n, false);
  if (!order.empty()) {
    // Copies of earlier pages for the buffer pages that lose.
    std::vector<u32> earlier;
    for (u32 n : order)
      if (n != newest) earlier.push_back(n);
    if (log.v2) {
      // Copies run backwards from the page filled last: with earlier pages 32, 33, 34 and two
      // copies, page 2 gets 34, page 3 gets 33 and the newest goes to page 4. If there are too few
      // earlier pages, the slots between stay erased.
      for (u32 i = 0; i < log.older_copies && i < earlier.size(); ++i)
        emit(2 + i, earlier[earlier.size() - 1 - i], false);
      emit(2 + log.older_copies, newest, true);
    } else if (log.newest_in_page3) {
      if (!earlier.empty()) emit(2, earlier.back(), false);
      emit(3, newest, true);
    } else {
      emit(2, newest, true);
    }
    // Between the buffer pages and the record area: every third page
    // erased, the others tail copies of the record pages in turn (only
    // where the position field is a header field).
    const u32 header_field_pages = 4096;
    std::size_t copy = 0;
    for (u32 at = b; at < first_page; ++at) {
      // With b at 4 and the first record page at 10, pages 4, 5, 7 and 8 get copies while 6 and 9
      // stay erased.
      if ((at - b) % 3 == 2 || pb != header_field_pages) continue;
      emit(at, order[copy++ % order.size()], false);
    }
  }
  const s64 first_lsn = log.records.empty() ? 0 : log.records.front().lsn;
  const s64 last_lsn = log.records.empty() ? 0 : log.records.back().lsn;
  // Zero means unset for both LSNs, and the restart LSN falls back to whichever oldest LSN was
  // chosen.
  const s64 oldest = log.oldest_lsn ? log.oldest_lsn : first_lsn;
  const s64 restart = log.restart_lsn ? log.restart_lsn : oldest;
  restart_page(image.data(), log, last_lsn, oldest, restart);
  restart_page(image.data() + pb, log, last_lsn, oldest, restart);
  if (places) *places = placed;
  return image;
}

namespace {

// Runs `step` on the unnamed $DATA of the image's $LogFile. "" or the
// reason.
std::string with_log(const std::string& image,
                     const std::function<std::string(AttrHandle*)>& step) {
  Volume* vol = vol_mount_path(image.c_str(), MF_LOAD_ONLY | MF_NO_CACHES);
  if (!vol) return "mount failed";
  std::string why;
  Inode* ni = inode_fetch(vol, 2);
  AttrHandle* data = ni ? attr_acquire(ni, AT_DATA, EmptyName, 0) : nullptr;
  why = data ? step(data) : "no $LogFile";
  if (data) attr_release(data);
  if (ni) inode_release(ni);
  // An unmount failure is reported only if nothing failed earlier, so the first reason is kept.
  if (vol_unmount(vol, 0) != 0 && why.empty()) why = "unmount failed";
  return why;
}

}  // namespace

std::string jrnl_install_log(const std::string& image,
                             const std::vector<u8>& bytes) {
  return with_log(image, [&](AttrHandle* data) -> std::string {
    // Checked before writing, so a log that is too long changes nothing. Journal bytes beyond a
    // shorter one stay as they were.
    if (data->data_size < static_cast<s64>(bytes.size())) return "$LogFile too small";
    if (attr_write_at(data, 0, static_cast<s64>(bytes.size()), bytes.data()) !=
        static_cast<s64>(bytes.size()))
      return "write failed";
    return "";
  });
}

// Expects restart pages of 4096 bytes at offsets 0 and 4096. Both are changed in memory and
// written together, so a damaged second page leaves the image's journal untouched.
std::string jrnl_make_unclean(const std::string& image, s64 oldest) {
  return with_log(image, [&](AttrHandle* data) -> std::string {
    std::vector<u8> head(8192);
    if (attr_read_at(data, 0, 8192, head.data()) != 8192) return "read failed";
    for (u32 page : {0u, 4096u}) {
      u8* p = head.data() + page;
      if (util_fixup_remove(p, 4096) != 0) return "a restart page is damaged";
      // The area and client record are found through the offsets stored in the page, so layouts
      // other than the builder's work too.
      u8* area = p + le_u16(p, 0x18);
      le_put_u16(area, 0x0c, 0);
      le_put_u16(area, 0x0e, le_u16(area, 0x0e) & ~0x2);
      le_put_s64(area + le_u16(area, 0x16), 0, oldest);
      if (util_fixup_apply(p, 4096) != 0) return "protection";
    }
    if (attr_write_at(data, 0, 8192, head.data()) != 8192) return "write failed";
    return "";
  });
}

}  // namespace oak::testing
