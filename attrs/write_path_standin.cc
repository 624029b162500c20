// Interim stand-ins; see the header.
#include "attrs/write_path_standin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/ntfs_time.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// Records from 64 on first, as the allocator hands them out; then, since
// the stand-in cannot grow $MFT, the free ones below (a fresh oakform
// volume has only 16 to 23 free).
constexpr s64 kFirstRecord = 64;
constexpr s64 kLowestRecord = 16;

// Reads the byte that holds the record's bit, changes that one bit and writes the byte back:
// record 70 is bit 6 of byte 8, mask 0x40. A short transfer that left errno at 0 is reported as
// EIO.
int put_bit(Volume* vol, s64 record, bool on) {
  u8 byte = 0;
  if (attr_read_at(vol->mft_bitmap, record >> 3, 1, &byte) != 1) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  const u8 mask = static_cast<u8>(1u << (record & 7));
  byte = on ? (byte | mask) : (byte & ~mask);
  if (attr_write_in_place(vol->mft_bitmap, record >> 3, 1, &byte) != 1) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

// With a null base the result is a base record of its own; otherwise it is an extent hooked onto
// base. Returns null with ENOSPC when no record in range is free.
Inode* mft_take_record(Volume* vol, Inode* base) {
  if (!vol || !vol->mft_data || !vol->mft_bitmap) {
    errno = EINVAL;
    return nullptr;
  }
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  const s64 bits = vol->mft_bitmap->initialized_size * 8;
  // A candidate needs both an initialised record and an initialised bitmap bit, so the smaller
  // count bounds the search.
  const s64 limit = records < bits ? records : bits;
  const s64 high = limit > kFirstRecord ? limit - kFirstRecord : 0;
  // With limit 100, high is 36 and low is 48: i from 0 to 35 gives records 64 to 99, then 36 to 83
  // gives 16 to 63. A limit of 16 or less leaves nothing to search.
  const s64 low = (limit < kFirstRecord ? limit : kFirstRecord) - kLowestRecord;
  for (s64 i = 0; i < high + low; ++i) {
    const s64 r = i < high ? kFirstRecord + i : kLowestRecord + (i - high);
    u8 byte = 0;
    if (attr_read_at(vol->mft_bitmap, r >> 3, 1, &byte) != 1) return nullptr;
    if (byte & (1u << (r & 7))) continue;
    MallocPtr<u8> buf(static_cast<u8*>(std::malloc(vol->record_bytes)));
    if (!buf) return nullptr;
    if (mft_read_one(vol, r, buf.get()) != 0) return nullptr;
    // A clear bit is not enough: a record whose own header says it is in use is passed over, not
    // overwritten.
    if (FileRecord::is_file(buf.get()) &&
        (FileRecord::flags(buf.get()) & FR_IN_USE))
      continue;
    // Saved before mft_record_prepare gets the buffer and put back after it, so a reused record
    // keeps its sequence number; 0 means there is none to keep.
    const u16 seq = FileRecord::is_file(buf.get())
                        ? FileRecord::sequence(buf.get()) : 0;
    // From here on, each failure must clear the bit again, with ErrnoKeeper holding the first
    // error meanwhile.
    if (put_bit(vol, r, true) != 0) return nullptr;
    if (mft_record_prepare(vol, r, buf.get()) != 0) {
      ErrnoKeeper keep;
      put_bit(vol, r, false);
      return nullptr;
    }
    if (seq) FileRecord::set_sequence(buf.get(), seq);
    FileRecord::set_flags(buf.get(), FR_IN_USE);
    Inode* inode = inode_new_blank(vol);
    if (!inode) {
      ErrnoKeeper keep;
      put_bit(vol, r, false);
      return nullptr;
    }
    inode->record = buf.release();
    inode->record_number = static_cast<u64>(r);
    if (base) {
      base = inode_base_of(base);
      // The count alone tells when the array is full: it grows by four at 0, 4, 8 and so on. If
      // realloc fails, the old array stays valid.
      if (base->extent_count % 4 == 0) {
        void* grown = std::realloc(
            base->extents, sizeof(Inode*) * (base->extent_count + 4));
        if (!grown) {
          ErrnoKeeper keep;
          inode_discard(inode);
          put_bit(vol, r, false);
          return nullptr;
        }
        base->extents = static_cast<Inode**>(grown);
      }
      base->extents[base->extent_count++] = inode;
      inode->extent_count = -1;
      inode->base_inode = base;
      FileRecord::set_base_reference(
          inode->record,
          mref_make(base->record_number, FileRecord::sequence(base->record)));
    }
    const s64 now = util_time_now();
    inode->time_created = inode->time_data_changed = now;
    inode->time_record_changed = inode->time_accessed = now;
    inode_set_dirty(inode);
    // An extent is reached through its base's array, so only a base record enters the cache.
    if (!base) {
      vol->next_record_hint = r + 1;
      inode_cache_enter(inode);
    }
    --vol->free_record_total;
    return inode;
  }
  errno = ENOSPC;
  return nullptr;
}

int mft_release_record(Volume* vol, Inode* inode) {
  if (!vol || !vol->mft_bitmap || !inode) {
    errno = EINVAL;
    return -1;
  }
  u8* rec = inode->record;
  const u16 old_flags = FileRecord::flags(rec);
  const u16 old_seq = FileRecord::sequence(rec);
  FileRecord::set_flags(rec, old_flags & ~FR_IN_USE);
  // 5 becomes 6 and 0xffff wraps to 1, skipping 0, which mft_take_record reads as no number; an
  // existing 0 stays 0.
  FileRecord::set_sequence(
      rec, old_seq == 0xffff ? 1 : old_seq == 0 ? 0 : old_seq + 1);
  inode_set_dirty(inode);
  // The record goes to disk as free before its bit is cleared; if either step fails, the old flags
  // and sequence are restored.
  if (inode_write_back(inode) != 0 ||
      put_bit(vol, static_cast<s64>(inode->record_number), false) != 0) {
    ErrnoKeeper keep;
    FileRecord::set_flags(rec, old_flags);
    FileRecord::set_sequence(rec, old_seq);
    inode_set_dirty(inode);
    inode_release(inode);
    return -1;
  }
  if (inode_release(inode) != 0) return -1;
  ++vol->free_record_total;
  return 0;
}

}  // namespace oak
