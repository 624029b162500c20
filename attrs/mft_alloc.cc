// MFT record allocation and release, and the growth of $MFT:$BITMAP and
// $MFT:$DATA behind it.
#include "attrs/mft_alloc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/bitmap_attr.h"
#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "attrs/mft_io.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/ntfs_time.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr s64 kFirstOrdinaryRecord = 64;
constexpr s64 kMftExtentLastBit = 400;
constexpr s64 kSeekWindowBytes = 4096;
constexpr int kExtentGrowStep = 4;

int fail_with(int err) {
  errno = err;
  return -1;
}

Inode* fail_null(int err) {
  errno = err;
  return nullptr;
}

// Finds the attribute record of the handle that holds lowest_vcn (the last
// extent starting at or below it).
int seek_extent(AttrHandle* h, s64 lowest_vcn, AttrSearch* s) {
  return attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, lowest_vcn,
                   nullptr, 0, s);
}

// The run at the end of the allocation, checked to end exactly there.
RunEntry* last_run(Volume* vol, AttrHandle* h) {
  if (h->allocated_size <= 0) {
    errno = EIO;
    return nullptr;
  }
  const s64 last_vcn = (h->allocated_size - 1) >> vol->cluster_shift;
  RunEntry* e = attr_run_at(h, last_vcn);
  if (!e) return nullptr;
  if (e->length <= 0 || e->lcn < 0 ||
      e->vcn + e->length != (h->allocated_size >> vol->cluster_shift)) {
    errno = EIO;
    return nullptr;
  }
  return e;
}

// The terminator of a runlist.
RunEntry* terminator(RunEntry* rl) {
  while (rl->length != 0) ++rl;
  return rl;
}

// Adds `want` clusters (or `least` when `want` are not free) at the end of
// the attribute, maps them in its last extent record and grows its
// allocated size; everything is undone on failure.
int grow_allocation(Volume* vol, AttrHandle* h, s64 want, s64 least, int zone) {
  if (!vol || !h || !vol->bitmap_data) return fail_with(EINVAL);
  RunEntry* last = last_run(vol, h);
  if (!last) return -1;
  const s64 old_end = last->vcn + last->length;
  const s64 last_start = last->vcn;
  const s64 next_lcn = last->lcn + last->length;
  RunEntry* got = cluster_claim(vol, old_end, want, next_lcn, zone);
  s64 added = want;
  if (!got && errno == ENOSPC && least < want) {
    got = cluster_claim(vol, old_end, least, next_lcn, zone);
    added = least;
  }
  if (!got) return -1;
  // What was claimed, to be given back by run should the growth be undone.
  std::vector<RunEntry> claimed;
  for (const RunEntry* e = got; e->length != 0; ++e) claimed.push_back(*e);
  // Merging keeps RUN_END as the end of the allocation.
  RunEntry* merged = runlist_combine(h->runlist, got);
  if (!merged) {
    const int err = errno;
    cluster_release_runlist(vol, got);
    std::free(got);
    return fail_with(err);
  }
  h->runlist = merged;
  terminator(h->runlist)->lcn = RUN_END;
  const s64 new_end = old_end + added;

  int err = 0;
  AttrSearchPtr s = attr_search_scoped(h->inode);
  u8* attr = nullptr;
  u8* record = nullptr;
  Inode* owner = nullptr;
  u32 old_length = 0;
  s64 lowest = 0;
  bool resized = false;
  int committed = 0;  // mft_runs_commit's answer when it was needed
  bool stored = false;  // the runs went out through the extents
  if (!s) err = errno;
  if (!err && seek_extent(h, last_start, s.get()) != 0) err = errno;
  if (!err) {
    attr = s->attr;
    record = s->record;
    owner = s->inode ? s->inode : h->inode;
    old_length = AttrHeader::length(attr);
    lowest = AttrHeader::lowest_vcn(attr);
    const int pairs = runlist_pairs_size(vol, h->runlist, lowest,
                                         static_cast<int>(vol->record_bytes));
    const u32 offset = AttrHeader::pairs_offset(attr);
    if (pairs <= 0 || offset > old_length) {
      err = pairs < 0 ? errno : EIO;
    } else if (attr_record_set_length(record, attr, offset + pairs) != 0) {
      // The pairs no longer fit in this record: they go to extent
      // records, through an attribute list made first when there is none.
      committed = mft_runs_commit(h);
      if (committed != 0) err = committed == -3 ? EAGAIN : errno;
      if (!err) {
        stored = true;
        lowest = -1;  // the first extent is looked up afresh
      }
    } else {
      resized = true;
      if (runlist_pairs_encode(vol, attr + offset,
                               static_cast<int>(AttrHeader::length(attr) -
                                                offset),
                               h->runlist, lowest, nullptr) != 0) {
        err = EIO;
      } else {
        le_put_s64(attr, AttrHeader::kHighestVcn, new_end - 1);
        // The record that maps the new runs reaches the disk before the
        // one whose allocated size counts them.
        inode_set_dirty_first(owner);
      }
    }
  }
  // The allocated size is kept in the first extent.
  if (!err && lowest != 0) {
    if (lowest > 0) inode_set_dirty(owner);
    attr_search_reset(s.get());
    if (seek_extent(h, 0, s.get()) != 0 ||
        AttrHeader::lowest_vcn(s->attr) != 0) {
      err = errno ? errno : EIO;
      // Find the grown extent again to put its highest VCN back.
      attr_search_reset(s.get());
      if (seek_extent(h, last_start, s.get()) == 0) {
        attr = s->attr;
        record = s->record;
      } else {
        // It cannot be found to be undone: the clusters stay mapped.
        h->allocated_size = new_end << vol->cluster_shift;
        return fail_with(err);
      }
    }
  }
  if (!err) {
    h->allocated_size = new_end << vol->cluster_shift;
    le_put_s64(s->attr, AttrHeader::kAllocatedSize, h->allocated_size);
    inode_set_dirty(s->inode ? s->inode : h->inode);
    // The new clusters are marked used on disk already: the records that
    // map them go out at once, so that a stop here leaks nothing.
    if (inode_write_back(inode_base_of(h->inode)) == 0) return 0;
    err = errno;
    h->allocated_size = old_end << vol->cluster_shift;
    le_put_s64(s->attr, AttrHeader::kAllocatedSize, h->allocated_size);
    attr = nullptr;
    // Find the grown extent again for the undo below.
    attr_search_reset(s.get());
    if (seek_extent(h, last_start, s.get()) == 0) {
      attr = s->attr;
      record = s->record;
    } else {
      resized = false;
    }
  }

  // Undo: the runlist ends at the old end again and the records get their
  // old pairs and length; they go to disk at once. The claimed clusters are
  // held until that write-back is done: a record written on the way may map
  // them, and a write-back that does not reach the disk leaves them
  // allocated (a leak), never free and mapped.
  if (runlist_cut(&h->runlist, old_end) == 0)
    terminator(h->runlist)->lcn = RUN_END;
  if (committed == -1 || stored) {
    // The store changed records: store the old runs again.
    const int saved = errno;
    if (attr_store_runlist_from(h, 0) != 0 && !err) err = errno;
    errno = saved;
  }
  if (resized) {
    const u32 offset = AttrHeader::pairs_offset(attr);
    attr_record_set_length(record, attr, old_length);
    runlist_pairs_encode(vol, attr + offset,
                         static_cast<int>(AttrHeader::length(attr) - offset),
                         h->runlist, lowest, nullptr);
    le_put_s64(attr, AttrHeader::kHighestVcn, old_end - 1);
    inode_set_dirty(owner);
  }
  Inode* base = inode_base_of(h->inode);
  inode_hold_clusters(base, claimed);
  // The undo's own write failing is reported (the first errno stays).
  if (inode_write_back(base) != 0 && !err) err = errno;
  if (committed == -3 && err == EAGAIN) {
    // The new attribute list went out with $MFT: the caller retries.
    errno = err;
    return -3;
  }
  return fail_with(err);
}

// Writes the three sizes of the handle into its first extent record.
int store_sizes(AttrHandle* h) {
  AttrSearchPtr s = attr_search_scoped(h->inode);
  if (!s) return -1;
  if (seek_extent(h, 0, s.get()) != 0) return -1;
  if (!AttrHeader::non_resident(s->attr) ||
      AttrHeader::lowest_vcn(s->attr) != 0)
    return fail_with(EIO);
  le_put_s64(s->attr, AttrHeader::kAllocatedSize, h->allocated_size);
  le_put_s64(s->attr, AttrHeader::kDataSize, h->data_size);
  le_put_s64(s->attr, AttrHeader::kInitializedSize, h->initialized_size);
  inode_set_dirty(s->inode ? s->inode : h->inode);
  return 0;
}

// Formats records up to `needed` bytes of $MFT:$DATA inside its
// allocation and writes the sizes back with $MFT.
int init_records(Volume* vol, s64 needed) {
  AttrHandle* h = vol->mft_data;
  if (h->allocated_size < needed) return fail_with(EIO);
  const s64 old_size = h->data_size;
  // The sizes never count a record that is not formatted on disk: after a
  // failed write they cover the records formatted so far, and go to disk
  // so (a write-back that fails to is reported, and retried later).
  auto stop_at = [&](s64 formatted, int err) {
    h->initialized_size = formatted;
    h->data_size = old_size > formatted ? old_size : formatted;
    if (store_sizes(h) == 0) inode_write_back(h->inode);
    return fail_with(err);
  };
  while (h->initialized_size < needed) {
    const s64 formatted = h->initialized_size;
    const s64 record = formatted >> vol->record_shift;
    h->initialized_size += vol->record_bytes;
    if (h->data_size < h->initialized_size)
      h->data_size = h->initialized_size;
    if (mft_record_blank_write(vol, record) != 0)
      return stop_at(formatted, errno);
  }
  if (store_sizes(h) != 0) return fail_with(errno);
  if (inode_write_back(h->inode) != 0) return -1;
  return 0;
}

// Links a new extent inode to its base.
int attach_extent(Inode* base, Inode* extent) {
  if (base->extent_count % kExtentGrowStep == 0) {
    void* grown = std::realloc(
        base->extents, sizeof(Inode*) * static_cast<std::size_t>(
                                            base->extent_count + kExtentGrowStep));
    if (!grown) return -1;
    base->extents = static_cast<Inode**>(grown);
  }
  base->extents[base->extent_count++] = extent;
  extent->extent_count = -1;
  extent->base_inode = base;
  FileRecord::set_base_reference(
      extent->record,
      mref_make(base->record_number, FileRecord::sequence(base->record)));
  return 0;
}

// Lays the record buffer (as read, or torn) out as a new record in use,
// keeping its sequence and update sequence numbers.
int lay_out_taken(Volume* vol, s64 record, u8* buffer) {
  const u16 sequence = FileRecord::sequence(buffer);
  const u16 usa = FileRecord::usa_offset(buffer);
  u16 usn = 0;
  if (usa < 0x1fe && usa + 2u <= vol->record_bytes) usn = le_u16(buffer, usa);
  std::memset(buffer, 0, vol->record_bytes);
  if (mft_record_prepare(vol, static_cast<MftRef>(record), buffer) != 0)
    return -1;
  if (sequence != 0) FileRecord::set_sequence(buffer, sequence);
  if (usn != 0 && usn != 0xffff)
    le_put_u16(buffer, FileRecord::usa_offset(buffer), usn);
  FileRecord::set_flags(buffer, FR_IN_USE);
  return 0;
}

enum ReadOutcome { kReadFree, kReadInUse, kReadFailed };

// Reads a record about to be handed out. A record whose protection is torn
// is free space to lay out afresh (its "BAAD" marks it); a failed read is
// a failure.
ReadOutcome read_candidate(Volume* vol, s64 record, u8* buffer) {
  if (mft_read_one(vol, static_cast<MftRef>(record), buffer) != 0) {
    if (errno == EIO && buffer[0] == 'B' && buffer[1] == 'A' &&
        buffer[2] == 'A' && buffer[3] == 'D')
      return kReadFree;
    return kReadFailed;
  }
  if (FileRecord::is_file(buffer) &&
      (FileRecord::flags(buffer) & FR_IN_USE))
    return kReadInUse;
  return kReadFree;
}

// Steps 6 to 9 of a take: the inode for a laid-out record.
Inode* make_inode(Volume* vol, s64 record, MallocPtr<u8>* buffer, Inode* base) {
  Inode* inode = inode_new_blank(vol);
  if (!inode) return nullptr;
  inode->record_number = static_cast<u64>(record);
  inode->record = buffer->release();
  if (base && attach_extent(inode_base_of(base), inode) != 0) {
    const int err = errno;
    inode_discard(inode);
    return fail_null(err);
  }
  // A new extent is on disk before the base record that will name it.
  inode_set_dirty_first(inode);
  inode->data_size = 0;
  inode->allocated_size = 0;
  inode->file_attributes = 0;
  const s64 now = util_time_now();
  inode->time_created = inode->time_data_changed = now;
  inode->time_record_changed = inode->time_accessed = now;
  return inode;
}

}  // namespace

int mft_runs_commit(AttrHandle* handle) {
  if (!handle || !handle->inode) return fail_with(EINVAL);
  Inode* inode = inode_base_of(handle->inode);
  if (inode->state_bits & IS_HAS_ALIST)
    return attr_store_runlist_from(handle, 0) == 0 ? 0 : -1;
  if (inode_create_attr_list(inode) != 0) return -1;
  return -3;
}

int mft_bit_set(AttrHandle* bitmap, s64 bit) {
  return bitmap_attr_set_run(bitmap, bit, 1);
}

int mft_bit_clear(AttrHandle* bitmap, s64 bit) {
  return bitmap_attr_clear_run(bitmap, bit, 1);
}

s64 mft_bitmap_seek_clear(Volume* vol, const Inode* base) {
  if (!vol || !vol->mft_data || !vol->mft_bitmap) return fail_with(EINVAL);
  const s64 by_data = vol->mft_data->allocated_size >> vol->record_shift;
  s64 by_bits;
  if (__builtin_mul_overflow(vol->mft_bitmap->initialized_size, s64{8},
                             &by_bits))
    return fail_with(EIO);
  s64 limit = by_data < by_bits ? by_data : by_bits;
  const bool for_mft = base && mft_is_mft_inode(base);
  s64 start = base ? static_cast<s64>(base->record_number) + 1
                   : vol->next_record_hint;
  if (start < kFirstOrdinaryRecord) start = kFirstOrdinaryRecord;
  int pass = 1;
  if (start >= limit) {
    start = kFirstOrdinaryRecord;
    pass = 2;
    if (start >= limit && !for_mft) return fail_with(ENOSPC);
  }
  if (for_mft) {
    start = 0;
    pass = 2;
  }
  const s64 first_start = start;
  std::vector<u8> window(kSeekWindowBytes);
  for (;;) {
    bool pass_done = start >= limit;
    while (!pass_done) {
      const s64 byte = start >> 3;
      s64 want = ((limit + 7) >> 3) - byte;
      if (want > kSeekWindowBytes) want = kSeekWindowBytes;
      const s64 got = want > 0 ? attr_read_at(vol->mft_bitmap, byte, want,
                                              window.data())
                               : 0;
      if (got < 0) return -1;
      if (got == 0) break;
      s64 i = start & 7;
      start &= ~s64{7};
      while (i < 8 * got && start + i < limit) {
        if (for_mft && i > kMftExtentLastBit) return fail_with(ENOSPC);
        const u8 b = window[static_cast<std::size_t>(i >> 3)];
        if (b != 0xff) {
          const int z = mft_first_zero_bit(b);
          const s64 found = start + (i & ~s64{7}) + z;
          if (z >= (i & 7) && found < limit) return found;
        }
        i = (i & ~s64{7}) + 8;
      }
      start += 8 * got;
      pass_done = start >= limit;
    }
    if (++pass > 2) return fail_with(ENOSPC);
    limit = first_start;
    start = kFirstOrdinaryRecord;
    if (start >= limit) return fail_with(ENOSPC);
  }
}

int mft_bitmap_grow_alloc(Volume* vol) {
  if (!vol || !vol->mft_bitmap) return fail_with(EINVAL);
  const s64 spare_before = vol->mft_bitmap->allocated_size;
  const int r = grow_allocation(vol, vol->mft_bitmap, 1, 1, 1);
  if (r != 0) return r;
  vol->free_record_total +=
      8 * (vol->mft_bitmap->allocated_size - spare_before);
  return 0;
}

int mft_bitmap_grow_alloc_call(Volume* vol) {
  return mft_bitmap_grow_alloc(vol);
}

int mft_bitmap_grow_init(Volume* vol) {
  if (!vol || !vol->mft_bitmap) return fail_with(EINVAL);
  AttrHandle* h = vol->mft_bitmap;
  static const u8 kZeros[8] = {};
  const s64 old_init = h->initialized_size;
  const s64 old_size = h->data_size;
  const s64 old_alloc = h->allocated_size;
  if (!(h->state & AH_NON_RESIDENT)) {
    // A resident bitmap grows as its value does.
    const s64 put = attr_write_at(h, old_init, 8, kZeros);
    if (put != 8) return put < 0 ? -1 : fail_with(EIO);
    if (inode_write_back(inode_base_of(h->inode)) != 0) return -1;
    vol->free_record_total += 8 * (h->allocated_size - old_alloc);
    return 0;
  }
  if (old_init > h->allocated_size - 8) return fail_with(EINVAL);
  h->initialized_size = old_init + 8;
  if (h->data_size < h->initialized_size) h->data_size = h->initialized_size;
  int err = 0;
  if (store_sizes(h) != 0) {
    err = errno;
  } else {
    const s64 put = attr_write_at(h, old_init, 8, kZeros);
    if (put != 8) err = put < 0 ? errno : EIO;
  }
  if (!err && inode_write_back(inode_base_of(h->inode)) != 0) err = errno;
  if (err) {
    h->initialized_size = old_init;
    h->data_size = old_size;
    store_sizes(h);
    inode_write_back(inode_base_of(h->inode));
    return fail_with(err);
  }
  // The new bytes lie inside the allocation, whose spare bytes were
  // counted as free records already.
  return 0;
}

int mft_data_grow_alloc(Volume* vol) {
  if (!vol || !vol->mft_data) return fail_with(EINVAL);
  s64 least = vol->record_bytes >> vol->cluster_shift;
  if (least < 1) least = 1;
  s64 want = (s64{16} * vol->record_bytes) >> vol->cluster_shift;
  if (want == 0) want = least;
  return grow_allocation(vol, vol->mft_data, want, least, 0);
}

int mft_data_grow_init(Volume* vol, s64 needed) {
  if (!vol || !vol->mft_data || needed < 0) return fail_with(EINVAL);
  while (vol->mft_data->allocated_size < needed) {
    const int r = mft_data_grow_alloc(vol);
    if (r == -1) return -1;
  }
  return init_records(vol, needed);
}

int mft_data_init_for_extent(Volume* vol, s64 needed) {
  if (!vol || !vol->mft_data || needed < 0) return fail_with(EINVAL);
  return init_records(vol, needed);
}

Inode* mft_take_record(Volume* vol, Inode* base) {
  if (!vol || !vol->mft_data || !vol->mft_bitmap) return fail_null(EINVAL);
  if (base && mft_is_mft_inode(base)) return mft_take_record_for_mft(vol);
  AttrHandle* bits = vol->mft_bitmap;
  for (;;) {
    s64 record = mft_bitmap_seek_clear(vol, base);
    if (record < 0) {
      if (errno != ENOSPC) return nullptr;
      const s64 initialised = vol->mft_data->initialized_size >>
                              vol->record_shift;
      if (initialised < 8 * bits->initialized_size &&
          bits->initialized_size > 8) {
        record = initialised < kFirstOrdinaryRecord ? kFirstOrdinaryRecord
                                                    : initialised;
      } else {
        if (bits->allocated_size < bits->initialized_size + 8) {
          int r = mft_bitmap_grow_alloc_call(vol);
          if (r == -3) r = mft_bitmap_grow_alloc_call(vol);
          if (r != 0) return fail_null(r == -3 ? EAGAIN : errno);
        }
        record = 8 * bits->initialized_size;
        if (mft_bitmap_grow_init(vol) != 0) return nullptr;
      }
    }
    if (mft_bit_set(bits, record) != 0) return nullptr;
    // From here a failure clears the bit again.
    auto undo = [&](int err) -> Inode* {
      if (!err) err = EIO;
      mft_bit_clear(bits, record);
      return fail_null(err);
    };
    const s64 needed = (record + 1) * static_cast<s64>(vol->record_bytes);
    if (vol->mft_data->initialized_size < needed &&
        mft_data_grow_init(vol, needed) != 0)
      return undo(errno);
    MallocPtr<u8> buffer(static_cast<u8*>(std::malloc(vol->record_bytes)));
    if (!buffer) return undo(errno);
    const ReadOutcome read = read_candidate(vol, record, buffer.get());
    if (read == kReadFailed) return undo(errno);
    if (read == kReadInUse) {
      // Its bit was wrong: set now, it counts no more as free.
      --vol->free_record_total;
      continue;
    }
    if (lay_out_taken(vol, record, buffer.get()) != 0) return undo(errno);
    Inode* inode = make_inode(vol, record, &buffer, base);
    if (!inode) return undo(errno);
    if (!base) {
      vol->next_record_hint = record + 1;
      inode_cache_enter(inode);
    }
    --vol->free_record_total;
    return inode;
  }
}

Inode* mft_take_record_for_mft(Volume* vol) {
  if (!vol || !vol->mft_data || !vol->mft_bitmap || !vol->mft_data->inode)
    return fail_null(EINVAL);
  Inode* base = vol->mft_data->inode;
  AttrHandle* bits = vol->mft_bitmap;
  const s64 record = mft_bitmap_seek_clear(vol, base);
  if (record < 0) return nullptr;
  if (mft_bit_set(bits, record) != 0) return nullptr;
  auto undo = [&](int err) -> Inode* {
    if (!err) err = EIO;
    mft_bit_clear(bits, record);
    return fail_null(err);
  };
  const s64 needed = (record + 1) * static_cast<s64>(vol->record_bytes);
  if (vol->mft_data->initialized_size < needed &&
      mft_data_init_for_extent(vol, needed) != 0)
    return undo(errno);
  MallocPtr<u8> buffer(static_cast<u8*>(std::malloc(vol->record_bytes)));
  if (!buffer) return undo(errno);
  const ReadOutcome read = read_candidate(vol, record, buffer.get());
  if (read == kReadFailed) return undo(errno);
  if (read == kReadInUse) return undo(EIO);
  if (lay_out_taken(vol, record, buffer.get()) != 0) return undo(errno);
  Inode* inode = make_inode(vol, record, &buffer, base);
  if (!inode) return undo(errno);
  --vol->free_record_total;
  return inode;
}

int mft_release_record(Volume* vol, Inode* inode) {
  if (!vol || !vol->mft_bitmap || !inode || !inode->record)
    return fail_with(EINVAL);
  u8* rec = inode->record;
  const u16 old_flags = FileRecord::flags(rec);
  const u16 old_sequence = FileRecord::sequence(rec);
  const u64 record = inode->record_number;
  FileRecord::set_flags(rec, static_cast<u16>(old_flags & ~FR_IN_USE));
  u16 sequence = old_sequence;
  if (sequence == 0xffff)
    sequence = 1;
  else if (sequence != 0)
    ++sequence;
  FileRecord::set_sequence(rec, sequence);
  inode_set_dirty(inode);
  int err = 0;
  bool clear_failed = false;
  if (inode_write_back(inode) != 0) {
    err = errno;
  } else if (mft_bit_clear(vol->mft_bitmap, static_cast<s64>(record)) != 0) {
    err = errno;
    clear_failed = true;
  }
  if (!err) {
    if (inode_release(inode) != 0) return -1;
    ++vol->free_record_total;
    return 0;
  }
  // Put the record back as it was: in use and in the bitmap.
  if (clear_failed) mft_bit_set(vol->mft_bitmap, static_cast<s64>(record));
  FileRecord::set_flags(rec, old_flags);
  FileRecord::set_sequence(rec, old_sequence);
  inode_set_dirty(inode);
  inode_release(inode);
  return fail_with(err);
}

}  // namespace oak
