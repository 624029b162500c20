// Inodes: open, cache, release, extents, standard information, write-back
// and times.
#include "attrs/inode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/cluster.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/le.h"
#include "core/ntfs_time.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr u16 kExtentGrowStep = 4;
constexpr u32 kFileNameTimes = 0x08;  // creation .. access, 4 x s64
constexpr u32 kFileNameTimesEnd = 0x28;

bool is_extent(const Inode* inode) { return inode->extent_count == -1; }

// The resident $STANDARD_INFORMATION value of the search's inode, checked
// to hold at least the short form. Null with errno (the search's, or EIO).
u8* find_std_info(AttrSearch* search, u32* value_length) {
  if (attr_seek(AT_STANDARD_INFORMATION, EmptyName, 0, CASE_SENSITIVE, 0,
                nullptr, 0, search) != 0)
    return nullptr;
  u8* a = search->attr;
  if (AttrHeader::non_resident(a) ||
      AttrHeader::value_length(a) < StdInfoValue::kShortBytes) {
    errno = EIO;
    return nullptr;
  }
  *value_length = AttrHeader::value_length(a);
  return AttrHeader::value(a);
}

// Marks dirty the record the search found its attribute in (an extent's,
// through the attribute list) and the inode.
void mark_owner_dirty(const AttrSearch* search, Inode* inode) {
  if (search->inode && search->inode != inode) inode_set_dirty(search->inode);
  inode_set_dirty(inode);
}

// Frees the extent inodes of a base that never was handed out.
void discard_extents(Inode* base) {
  if (is_extent(base)) return;
  for (s32 i = 0; i < base->extent_count; ++i) inode_discard(base->extents[i]);
  std::free(base->extents);
  base->extents = nullptr;
  base->extent_count = 0;
}

// Reads the facts of an open record into the inode (steps after the fetch).
// The search lives on the stack: an open allocates nothing but what the
// inode keeps (an attribute-list copy).
int load_facts(Inode* inode) {
  Volume* vol = inode->volume;
  AttrSearch own;
  attr_search_init(&own, inode, nullptr);
  AttrSearch* search = &own;

  u32 si_len = 0;
  const u8* si = find_std_info(search, &si_len);
  if (!si) {
    // The loss of $Extend's is damage in repair mode.
    if (errno == ENOENT && (vol->state_bits & VS_REPAIR_MODE) &&
        inode->record_number == SystemRecord::kExtend)
      errno = EIO;
    return -1;
  }
  inode->file_attributes = le_u32(si, StdInfoValue::kFileAttributes);
  inode->time_created = le_s64(si, StdInfoValue::kCreated);
  inode->time_data_changed = le_s64(si, StdInfoValue::kDataChanged);
  inode->time_record_changed = le_s64(si, StdInfoValue::kRecordChanged);
  inode->time_accessed = le_s64(si, StdInfoValue::kAccessed);
  if (si_len >= StdInfoValue::kLongBytes) {
    inode->state_bits |= IS_LONG_STDINFO;
    inode->owner_id = le_u32(si, StdInfoValue::kOwnerId);
    inode->security_id = le_u32(si, StdInfoValue::kSecurityId);
    inode->quota_charged = le_u64(si, StdInfoValue::kQuotaCharged);
    inode->usn = le_u64(si, StdInfoValue::kUsn);
  } else {
    inode->state_bits &= ~IS_LONG_STDINFO;
    inode->owner_id = 0;
    inode->security_id = 0;
  }

  const int errno_before = errno;
  if (attr_seek(AT_ATTRIBUTE_LIST, EmptyName, 0, CASE_SENSITIVE, 0, nullptr,
                0, search) == 0) {
    inode->state_bits |= IS_HAS_ALIST;
    const u8* a = search->attr;
    const s64 len = attr_record_value_length(a);
    if (len <= 0 || len > kAlistMaxBytes) {
      errno = EIO;
      return -1;
    }
    inode->alist_copy = static_cast<u8*>(std::malloc(len));
    if (!inode->alist_copy) return -1;
    inode->alist_bytes = static_cast<u32>(len);
    if (attr_record_copy_value(vol, a, inode->alist_copy) != len) {
      errno = EIO;
      return -1;
    }
  } else if (errno != ENOENT) {
    return -1;
  } else {
    errno = errno_before;
  }

  // With a list the search now runs through it from the start.
  attr_search_reset(search);
  if (attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                search) == 0) {
    const u8* a = search->attr;
    if (!AttrHeader::non_resident(a)) {
      inode->data_size = AttrHeader::value_length(a);
      inode->allocated_size = (inode->data_size + 7) & ~s64{7};
    } else {
      inode->data_size = AttrHeader::data_size(a);
      if ((AttrHeader::flags(a) & ADF_HAS_COMPRESSED_SIZE) &&
          AttrHeader::header_bytes(a) == AttrHeader::kCompressedHeaderBytes)
        inode->allocated_size = AttrHeader::compressed_size(a);
      else
        inode->allocated_size = AttrHeader::allocated_size(a);
    }
    inode->state_bits |= IS_SIZES_VALID;
  } else if (errno == ENOENT) {
    inode->data_size = 0;
    inode->allocated_size = 0;
    inode->state_bits |= IS_SIZES_VALID;
  } else {
    return -1;
  }
  return 0;
}

// The checks and facts of an open once the record is read and checked:
// a record not in use opens only on a volume that asks for free records.
int open_record(Inode* inode) {
  if (!(FileRecord::flags(inode->record) & FR_IN_USE) &&
      !(inode->volume->state_bits & VS_OPEN_FREE_RECORDS)) {
    errno = ENOENT;
    return -1;
  }
  return load_facts(inode);
}

// EIO stays EIO; every other failure of a write-back step is EBUSY.
int busy_unless_eio(int err) { return err == EIO ? EIO : EBUSY; }

// Write-back's error rule: the first error is kept, except that EIO
// replaces an earlier EBUSY.
void note_error(int* kept, int err) {
  const int e = busy_unless_eio(err);
  if (*kept == 0 || (e == EIO && *kept == EBUSY)) *kept = e;
}

int write_record(Inode* inode) {
  return mft_write_one(inode->volume, inode->record_number, inode->record);
}

// Puts the list copy back into the $ATTRIBUTE_LIST value. A resident list
// lives in the base record, which is written next. A non-resident one is
// written to new clusters, which the base record then maps in place of the
// old ones (held until the base record is on disk): the old clusters keep
// the list that the base record on disk reads until the new one is there.
int store_alist(Inode* inode) {
  AttrSearchPtr search = attr_search_scoped(inode);
  if (!search) return -1;
  if (attr_scan_record(AT_ATTRIBUTE_LIST, EmptyName, 0, CASE_SENSITIVE,
                       nullptr, 0, search.get()) != 0) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  u8* a = search->attr;
  if (!AttrHeader::non_resident(a)) {
    if (AttrHeader::value_length(a) != inode->alist_bytes) {
      errno = EIO;
      return -1;
    }
    std::memcpy(AttrHeader::value(a), inode->alist_copy, inode->alist_bytes);
    inode->state_bits |= IS_RECORD_DIRTY;
    return 0;
  }
  Volume* vol = inode->volume;
  if (AttrHeader::data_size(a) != static_cast<s64>(inode->alist_bytes) ||
      AttrHeader::lowest_vcn(a) != 0) {
    errno = EIO;
    return -1;
  }
  MallocPtr<RunEntry> old_runs(runlist_from_pairs_new(vol, a, nullptr));
  if (!old_runs) return -1;
  const s64 cs = vol->cluster_bytes;
  const s64 bytes = inode->alist_bytes;
  {
    // A list that did not change stays where it is.
    std::vector<u8> now(static_cast<std::size_t>(bytes));
    if (AttrHeader::initialized_size(a) == bytes &&
        runlist_read(vol, old_runs.get(), 0, bytes, now.data()) == bytes &&
        std::memcmp(now.data(), inode->alist_copy, now.size()) == 0)
      return 0;
  }
  const s64 clusters = (bytes + cs - 1) >> vol->cluster_shift;
  MallocPtr<RunEntry> fresh(cluster_claim(vol, 0, clusters, -1, 1));
  if (!fresh) return -1;
  std::vector<RunEntry> fresh_runs;
  RunEntry* end = fresh.get();
  for (; end->length != 0; ++end)
    if (end->lcn >= 0) fresh_runs.push_back(*end);
  end->lcn = RUN_END;
  auto give_back = [&](int err) {
    // Nothing on disk maps the new clusters yet.
    cluster_release_runs(vol, fresh_runs);
    errno = err;
    return -1;
  };
  std::vector<u8> padded(static_cast<std::size_t>(clusters * cs), 0);
  std::memcpy(padded.data(), inode->alist_copy, inode->alist_bytes);
  const s64 put = runlist_write(vol, fresh.get(), 0, 0,
                                static_cast<s64>(padded.size()), padded.data());
  if (put != static_cast<s64>(padded.size()))
    return give_back(put < 0 && errno ? errno : EIO);
  const u32 po = AttrHeader::pairs_offset(a);
  const int pairs = runlist_pairs_size(vol, fresh.get(), 0, 0x7fffffff);
  if (pairs < 1 || po > AttrHeader::length(a)) return give_back(EIO);
  if (attr_record_set_length(inode->record, a, po + static_cast<u32>(pairs)) != 0)
    return give_back(errno == ENOSPC ? ENOSPC : EIO);
  if (runlist_pairs_encode(vol, a + po,
                           static_cast<int>(AttrHeader::length(a) - po),
                           fresh.get(), 0, nullptr) != 0)
    return give_back(EIO);
  AttrHeader::set_highest_vcn(a, clusters - 1);
  AttrHeader::set_allocated_size(a, clusters * cs);
  AttrHeader::set_initialized_size(a, bytes);
  inode->state_bits |= IS_RECORD_DIRTY;
  std::vector<RunEntry> old_real;
  for (const RunEntry* e = old_runs.get(); e->length != 0; ++e)
    if (e->lcn >= 0) old_real.push_back(*e);
  inode_hold_clusters(inode, old_real);
  attr_handles_outdated(inode, AT_ATTRIBUTE_LIST, EmptyName, 0, nullptr);
  return 0;
}

// Writes one record when it is dirty: its bit is cleared before the write
// and set again when the write fails. 0, or -1 with the error kept.
int write_back_record(Inode* inode, int* kept) {
  if (!(inode->state_bits & IS_RECORD_DIRTY)) {
    inode->state_bits &= ~IS_WRITE_FIRST;
    return 0;
  }
  inode->state_bits &= ~IS_RECORD_DIRTY;
  if (write_record(inode) != 0) {
    note_error(kept, errno);
    inode->state_bits |= IS_RECORD_DIRTY;
    return -1;
  }
  inode->state_bits &= ~IS_WRITE_FIRST;
  return 0;
}

bool gives_up(const Inode* extent) {
  return (extent->state_bits & IS_FREE_AFTER_WRITE) != 0;
}

// Removes an extent inode from its base's array; the array shrinks when
// its count reaches a multiple of the growth step.
void detach_extent(Inode* extent) {
  Inode* base = extent->base_inode;
  if (!base || base->extent_count <= 0) return;
  s32 i = 0;
  while (i < base->extent_count && base->extents[i] != extent) ++i;
  if (i == base->extent_count) return;
  std::memmove(base->extents + i, base->extents + i + 1,
               sizeof(Inode*) * static_cast<std::size_t>(base->extent_count - i - 1));
  --base->extent_count;
  if (base->extent_count == 0) {
    std::free(base->extents);
    base->extents = nullptr;
  } else if (base->extent_count % kExtentGrowStep == 0) {
    void* smaller = std::realloc(
        base->extents, sizeof(Inode*) * static_cast<std::size_t>(base->extent_count));
    if (smaller) base->extents = static_cast<Inode**>(smaller);
  }
}

// Clears the $MFT:$BITMAP bit of every given-up extent that is written
// free, and lets its inode go (but `keep`, which its caller still holds).
int finish_given_up(Inode* base, const Inode* keep, int* kept) {
  Volume* vol = base->volume;
  int rc = 0;
  for (s32 i = base->extent_count - 1; i >= 0; --i) {
    Inode* ext = base->extents[i];
    if (!(ext->state_bits & IS_FREE_ON_DISK)) continue;
    if (!vol->mft_bitmap ||
        mft_bit_clear(vol->mft_bitmap, static_cast<s64>(ext->record_number)) !=
            0) {
      // Its bit stays set until a later write-back clears it (the base is
      // dirty again for that); given up for good, it is a leak.
      note_error(kept, vol->mft_bitmap ? errno : EINVAL);
      base->state_bits |= IS_RECORD_DIRTY;
      rc = -1;
      continue;
    }
    ext->state_bits &= ~(IS_FREE_AFTER_WRITE | IS_FREE_ON_DISK);
    ++vol->free_record_total;
    if (ext == keep) continue;
    detach_extent(ext);
    inode_discard(ext);
  }
  return rc;
}

// Gives the held clusters back, now that no record on disk maps them.
void release_held(Inode* base, int* kept) {
  if (!base->held_count) return;
  const std::vector<RunEntry> runs(base->held_runs,
                                   base->held_runs + base->held_count);
  std::size_t done = 0;
  if (cluster_release_runs(base->volume, runs, &done) == 0) {
    std::free(base->held_runs);
    base->held_runs = nullptr;
    base->held_count = 0;
    return;
  }
  note_error(kept, errno);
  // From the first run that would not go on, the runs stay held, for a
  // later write-back to try again.
  base->state_bits |= IS_RECORD_DIRTY;
  std::memmove(base->held_runs, base->held_runs + done,
               sizeof(RunEntry) * (runs.size() - done));
  base->held_count = static_cast<s32>(runs.size() - done);
}

// No extent record of the file waits for a write (a base record written
// while one of its extents failed is clean itself). Held clusters and bits
// left set wait for a later write-back of changes, not for the release: a
// caller that gave changes up leaves them allocated (a leak).
bool family_settled(const Inode* base) {
  for (s32 i = 0; i < base->extent_count; ++i)
    if (base->extents[i]->state_bits & IS_RECORD_DIRTY) return false;
  return true;
}

bool records_clean(const Inode* base) {
  if (base->state_bits & (IS_RECORD_DIRTY | IS_ALIST_DIRTY)) return false;
  for (s32 i = 0; i < base->extent_count; ++i)
    if (base->extents[i]->state_bits & IS_RECORD_DIRTY) return false;
  return true;
}

// The extents in the order of the list's first entry that names each
// (sorted by type, name and lowest VCN: an attribute's record with its
// sizes, lowest VCN 0, comes before its later ones); extents it does not
// name last.
std::vector<Inode*> extents_in_list_order(Inode* base) {
  std::vector<std::pair<u32, Inode*>> order;
  for (s32 i = 0; i < base->extent_count; ++i) {
    Inode* ext = base->extents[i];
    u32 at = UINT32_MAX;
    const u8* list = base->alist_copy;
    for (u32 off = 0; list && off + AlistEntry::kHeaderBytes <= base->alist_bytes;) {
      const u8* e = list + off;
      const u32 len = AlistEntry::length(e);
      if (len < AlistEntry::kHeaderBytes) break;
      if (mref_record(AlistEntry::file_ref(e)) == ext->record_number) {
        at = off;
        break;
      }
      off += len;
    }
    order.push_back({at, ext});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Inode*> out;
  for (const auto& [at, ext] : order) out.push_back(ext);
  return out;
}

// The records of the file in their safe order: the extents that receive
// what the base is to name (the record holding an attribute's sizes after
// those that map more of its runs), the attribute list, the base record,
// then the other extents (those that lost what the base no longer names,
// the record holding the sizes before those that map less, and those
// given up). A failure stops every write that would make a record on disk
// name one not written yet, or empty one that a record on disk names.
int write_records(Inode* inode, int* kept) {
  Inode* base = inode_base_of(inode);
  const bool in_use = (FileRecord::flags(base->record) & FR_IN_USE) != 0;
  const std::vector<Inode*> order = extents_in_list_order(base);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Inode* ext = *it;
    if ((ext->state_bits & IS_WRITE_FIRST) && !gives_up(ext) &&
        write_back_record(ext, kept) != 0)
      return -1;
  }
  if (in_use && (base->state_bits & IS_HAS_ALIST) &&
      (base->state_bits & IS_ALIST_DIRTY)) {
    base->state_bits &= ~IS_ALIST_DIRTY;
    if (store_alist(base) != 0) {
      note_error(kept, errno);
      base->state_bits |= IS_ALIST_DIRTY;
      return -1;
    }
  }
  if (write_back_record(base, kept) != 0) return -1;
  int rc = 0;
  for (Inode* ext : order) {
    // A given-up record's bit is cleared only after its free state went out
    // here: one whose changes were given up stays set (a leak).
    const bool freeing = gives_up(ext) && (ext->state_bits & IS_RECORD_DIRTY);
    if (write_back_record(ext, kept) != 0)
      rc = -1;
    else if (freeing)
      ext->state_bits |= IS_FREE_ON_DISK;
  }
  if (finish_given_up(base, inode, kept) != 0) rc = -1;
  if (rc == 0 && records_clean(base)) release_held(base, kept);
  return rc;
}

// Whether the cluster holding MFT record `record` is mapped in the runs of
// $MFT:$DATA read so far.
bool mft_record_mapped(const Volume* vol, u64 record) {
  if (!vol->mft_data || !vol->mft_data->runlist) return false;
  if (record > (static_cast<u64>(INT64_MAX) >> vol->record_shift)) return false;
  const s64 vcn = static_cast<s64>(record << vol->record_shift) >>
                  vol->cluster_shift;
  return runlist_lcn_at(vol->mft_data->runlist, vcn) >= 0;
}

}  // namespace

Inode* inode_make_blank(Volume* vol) {
  if (!vol) {
    errno = EINVAL;
    return nullptr;
  }
  auto* inode = static_cast<Inode*>(std::calloc(1, sizeof(Inode)));
  if (!inode) return nullptr;
  inode->volume = vol;
  util_dlist_init(&inode->cache_link);
  util_dlist_init(&inode->open_attrs);
  return inode;
}

Inode* inode_new_blank(Volume* vol) { return inode_make_blank(vol); }

void inode_discard(Inode* inode) {
  if (!inode) return;
  // Handles still open lose their link to the inode that goes.
  if (inode->open_attrs.next) {
    DListLink* head = &inode->open_attrs;
    while (head->next != head) {
      DListLink* l = head->next;
      AttrHandle* h = OAK_DLIST_ENTRY(l, AttrHandle, open_link);
      util_dlist_remove(l);
      h->state &= ~static_cast<u32>(AH_LINKED);
    }
  }
  // Clusters still held stay allocated: a leak, never a cluster freed
  // while a record on disk may map it.
  std::free(inode->held_runs);
  std::free(inode->alist_copy);
  std::free(inode->record);
  std::free(inode);
}

void inode_cache_enter(Inode* inode) {
  if (!inode) return;
  Volume* vol = inode->volume;
  if (vol && !(vol->state_bits & VS_NO_CACHES)) {
    util_dlist_append(&inode->cache_link,
                      &vol->inode_buckets[inode->record_number &
                                          (kInodeBuckets - 1)]);
    inode->state_bits |= IS_CACHED;
  }
  inode->open_count = 1;
}

Inode* inode_base_of(Inode* inode) {
  if (inode && is_extent(inode) && inode->base_inode) return inode->base_inode;
  return inode;
}

void inode_set_dirty(Inode* inode) {
  if (!inode) return;
  inode->state_bits |= IS_RECORD_DIRTY;
  if (is_extent(inode) && inode->base_inode)
    inode->base_inode->state_bits |= IS_RECORD_DIRTY;
}

Inode* inode_fetch_core(Volume* vol, MftRef ref) {
  if (!vol) {
    errno = EINVAL;
    return nullptr;
  }
  const u64 record = mref_record(ref);
  if (!(vol->state_bits & VS_NO_CACHES)) {
    DListLink* head = &vol->inode_buckets[record & (kInodeBuckets - 1)];
    for (DListLink* l = head->next; l != head; l = l->next) {
      Inode* cached = OAK_DLIST_ENTRY(l, Inode, cache_link);
      if (cached->record_number == record) {
        ++cached->open_count;
        return cached;
      }
    }
  }
  Inode* inode = inode_make_blank(vol);
  if (!inode) return nullptr;
  if (mft_record_fetch(vol, ref, &inode->record, nullptr) != 0) {
    ErrnoKeeper keep;
    inode_discard(inode);
    return nullptr;
  }
  inode->record_number = record;
  if (open_record(inode) != 0) {
    ErrnoKeeper keep;
    discard_extents(inode);
    inode_discard(inode);
    return nullptr;
  }
  inode_cache_enter(inode);
  return inode;
}

int inode_open_in_place(Volume* vol, MftRef ref, u8* record, Inode* out) {
  if (!vol || !record || !out) {
    errno = EINVAL;
    return -1;
  }
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  out->volume = vol;
  util_dlist_init(&out->cache_link);
  util_dlist_init(&out->open_attrs);
  out->record = record;
  out->record_number = mref_record(ref);
  if (mft_record_check(vol, ref, record) != 0 || open_record(out) != 0) {
    ErrnoKeeper keep;
    inode_close_in_place(out);
    return -1;
  }
  out->open_count = 1;
  return 0;
}

int inode_close_in_place(Inode* inode) {
  if (!inode) return 0;
  const u32 unwritten = inode->state_bits & (IS_RECORD_DIRTY | IS_ALIST_DIRTY);
  u32 extents_unwritten = 0;
  if (!is_extent(inode))
    for (s32 i = 0; i < inode->extent_count; ++i)
      extents_unwritten |= inode->extents[i]->state_bits & IS_RECORD_DIRTY;
  discard_extents(inode);
  std::free(inode->alist_copy);
  inode->alist_copy = nullptr;
  inode->record = nullptr;
  if (unwritten || extents_unwritten) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

Inode* inode_fetch(Volume* vol, MftRef ref) {
  return inode_fetch_core(vol, ref);
}

int inode_release_core(Inode* inode) {
  if (!inode) return 0;
  if (!is_extent(inode)) {
    if (inode->open_count > 0) --inode->open_count;
    if (inode->open_count != 0) return 0;
  }
  if ((inode->state_bits & (IS_RECORD_DIRTY | IS_ALIST_DIRTY)) ||
      (!is_extent(inode) && !family_settled(inode))) {
    if (inode_write_back(inode) != 0) {
      errno = busy_unless_eio(errno);
      return -1;
    }
  }
  if (!is_extent(inode)) {
    while (inode->extent_count > 0) {
      if (inode_release_core(inode->extents[0]) != 0) {
        errno = busy_unless_eio(errno);
        return -1;
      }
    }
  } else {
    detach_extent(inode);
  }
  if (inode->state_bits & IS_CACHED) {
    util_dlist_remove(&inode->cache_link);
    inode->state_bits &= ~IS_CACHED;
  }
  inode_discard(inode);
  return 0;
}

int inode_release(Inode* inode) { return inode_release_core(inode); }

Inode* inode_load_extent(Inode* base, MftRef ref) {
  base = inode_base_of(base);
  if (!base || !base->volume) {
    errno = EINVAL;
    return nullptr;
  }
  Volume* vol = base->volume;
  const u64 record = mref_record(ref);
  // An extent that is the base record itself would own its own record.
  if (record == base->record_number) {
    errno = EIO;
    return nullptr;
  }
  // $MFT's extents are reached only through the runs already read.
  if (base->record_number == SystemRecord::kMft &&
      !mft_record_mapped(vol, record)) {
    errno = EIO;
    return nullptr;
  }
  for (s32 i = 0; i < base->extent_count; ++i) {
    Inode* e = base->extents[i];
    if (e->record_number != record) continue;
    const u16 seq = mref_sequence(ref);
    if (seq == 0 || seq == FileRecord::sequence(e->record)) return e;
    errno = EIO;
    return nullptr;
  }
  Inode* extent = inode_make_blank(vol);
  if (!extent) return nullptr;
  if (mft_record_fetch(vol, ref, &extent->record, nullptr) != 0) {
    ErrnoKeeper keep;
    inode_discard(extent);
    return nullptr;
  }
  // A list entry that names another file's base record in use is damage:
  // what is read or written through it would be that file's. (An extent
  // of another base, or a free record, is the callers' to judge.)
  if ((FileRecord::flags(extent->record) & FR_IN_USE) &&
      FileRecord::base_reference(extent->record) == 0) {
    inode_discard(extent);
    errno = EIO;
    return nullptr;
  }
  extent->record_number = record;
  if (base->extent_count % kExtentGrowStep == 0) {
    void* grown = std::realloc(
        base->extents,
        sizeof(Inode*) *
            static_cast<std::size_t>(base->extent_count + kExtentGrowStep));
    if (!grown) {
      ErrnoKeeper keep;
      inode_discard(extent);
      return nullptr;
    }
    base->extents = static_cast<Inode**>(grown);
  }
  base->extents[base->extent_count++] = extent;
  extent->extent_count = -1;
  extent->base_inode = base;
  return extent;
}

int inode_load_extents(Inode* inode) {
  Inode* base = inode_base_of(inode);
  if (!base) {
    errno = EINVAL;
    return -1;
  }
  if (!(base->state_bits & IS_HAS_ALIST)) return 0;
  if (!base->alist_copy) {
    errno = EINVAL;
    return -1;
  }
  const u8* list = base->alist_copy;
  const u32 size = base->alist_bytes;
  u64 previous = base->record_number;
  u32 off = 0;
  while (off < size) {
    const u32 left = size - off;
    const u8* e = list + off;
    if (left < AlistEntry::kHeaderBytes) {
      errno = EIO;
      return -1;
    }
    const u32 len = AlistEntry::length(e);
    const u32 name_end =
        AlistEntry::name_offset(e) + 2u * AlistEntry::name_length(e);
    if (len < AlistEntry::kHeaderBytes || len > left || name_end > len) {
      errno = EIO;
      return -1;
    }
    const MftRef ref = AlistEntry::file_ref(e);
    const u64 record = mref_record(ref);
    if (record != base->record_number && record != previous) {
      if (!inode_load_extent(base, ref)) return -1;
    }
    previous = record;
    off += len;
  }
  return 0;
}

int inode_store_std_info(Inode* inode) {
  if (!inode) {
    errno = EINVAL;
    return -1;
  }
  AttrSearchPtr search = attr_search_scoped(inode);
  if (!search) return -1;
  u32 len = 0;
  u8* si = find_std_info(search.get(), &len);
  if (!si) return -1;
  le_put_u32(si, StdInfoValue::kFileAttributes, inode->file_attributes);
  if (!(inode->state_bits & IS_TIMES_PINNED)) {
    le_put_s64(si, StdInfoValue::kCreated, inode->time_created);
    le_put_s64(si, StdInfoValue::kDataChanged, inode->time_data_changed);
    le_put_s64(si, StdInfoValue::kRecordChanged, inode->time_record_changed);
    le_put_s64(si, StdInfoValue::kAccessed, inode->time_accessed);
  }
  if (len >= StdInfoValue::kLongBytes) {
    le_put_u32(si, StdInfoValue::kOwnerId, inode->owner_id);
    le_put_u32(si, StdInfoValue::kSecurityId, inode->security_id);
    le_put_u64(si, StdInfoValue::kQuotaCharged, inode->quota_charged);
    le_put_u64(si, StdInfoValue::kUsn, inode->usn);
  }
  mark_owner_dirty(search.get(), inode);
  return 0;
}

namespace {

void keep_first(int* kept, int err) {
  if (*kept == 0) *kept = err;
}

// The reparse tag a directory entry carries for the inode: the first u32 of
// its $REPARSE_POINT, or 0.
u32 reparse_tag_of(Inode* inode) {
  if (!(inode->file_attributes & FA_REPARSE_POINT)) return 0;
  AttrSearchPtr search = attr_search_scoped(inode);
  if (!search ||
      attr_seek(AT_REPARSE_POINT, EmptyName, 0, 0, 0, nullptr, 0,
                search.get()) != 0)
    return 0;
  const u8* attr = search->attr;
  if (AttrHeader::non_resident(attr) || AttrHeader::value_length(attr) < 4)
    return 0;
  return le_u32(AttrHeader::value(attr), 0);
}

// Brings the key of one directory entry in line with the inode it names;
// `fn` is the inode's own $FILE_NAME value.
void refresh_entry_key(Inode* inode, u8* fn, u8* key, u32 tag) {
  constexpr u32 kMirroredAttributes = 0x7fb7;
  const u32 old_attrs = FileNameValue::file_attributes(key);
  le_put_u32(key, FileNameValue::kFileAttributes,
             (old_attrs & ~kMirroredAttributes) |
                 (inode->file_attributes & kMirroredAttributes));
  if (!(FileRecord::flags(inode->record) & FR_DIRECTORY)) {
    le_put_s64(key, FileNameValue::kAllocatedSize, inode->allocated_size);
    le_put_s64(key, FileNameValue::kDataSize, inode->data_size);
    le_put_s64(fn, FileNameValue::kAllocatedSize, inode->allocated_size);
  } else {
    le_put_s64(key, FileNameValue::kAllocatedSize, 0);
    le_put_s64(key, FileNameValue::kDataSize, 0);
  }
  le_put_u32(key, FileNameValue::kReparseOrEa, tag);
  if (inode->state_bits & IS_TIMES_PINNED) {
    std::memmove(key + kFileNameTimes, fn + kFileNameTimes,
                 kFileNameTimesEnd - kFileNameTimes);
  } else {
    le_put_s64(key, FileNameValue::kCreated, inode->time_created);
    le_put_s64(key, FileNameValue::kModified, inode->time_data_changed);
    le_put_s64(key, FileNameValue::kMftChanged, inode->time_record_changed);
    le_put_s64(key, FileNameValue::kAccessed, inode->time_accessed);
  }
}

}  // namespace

int inode_update_dir_entries(Inode* inode, Inode* dir_hint) {
  if (!inode || !inode->volume || !inode->record) {
    errno = EINVAL;
    return -1;
  }
  const u32 tag = reparse_tag_of(inode);
  AttrSearchPtr search = attr_search_scoped(inode);
  if (!search) return -1;
  int kept = 0;
  while (attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, nullptr, 0,
                   search.get()) == 0) {
    u8* attr = search->attr;
    if (AttrHeader::non_resident(attr) ||
        AttrHeader::value_length(attr) < FileNameValue::kHeaderBytes) {
      keep_first(&kept, EIO);
      continue;
    }
    u8* fn = AttrHeader::value(attr);
    if (FileNameValue::bytes_for(FileNameValue::name_length(fn)) >
        AttrHeader::value_length(attr)) {
      keep_first(&kept, EIO);
      continue;
    }
    const MftRef parent = FileNameValue::parent_ref(fn);
    Inode* dir = nullptr;
    bool opened_here = false;
    if (mref_record(parent) == inode->record_number) {
      dir = inode;
    } else if (dir_hint && mref_record(parent) == dir_hint->record_number) {
      dir = dir_hint;
    } else {
      dir = inode_fetch(inode->volume, parent);
      if (!dir) {
        keep_first(&kept, errno);
        continue;
      }
      opened_here = true;
    }
    IndexCursor* cursor = index_cursor_new(dir, I30Name, kI30NameUnits);
    if (!cursor) {
      keep_first(&kept, errno);
    } else if (index_seek_key(fn, static_cast<int>(FileNameValue::bytes_for(
                                      FileNameValue::name_length(fn))),
                              cursor) == 0) {
      refresh_entry_key(inode, fn, cursor->key, tag);
      index_cursor_mark_dirty(cursor);
    } else if (errno != ENOENT) {
      keep_first(&kept, errno);
    } else if (!(inode->volume->state_bits & VS_REPAIR_MODE)) {
      // A name whose entry is missing is damage outside repair mode; the
      // checker finds and mends such names itself.
      keep_first(&kept, EIO);
    }
    if (cursor && index_cursor_free(cursor) != 0) keep_first(&kept, errno);
    if (opened_here && inode_release(dir) != 0) {
      keep_first(&kept, errno);
      // Without caches nothing could reach the directory again to retry
      // its write-back: what did not reach the disk is given up with it.
      if (inode->volume->state_bits & VS_NO_CACHES) {
        dir->state_bits &= ~(IS_RECORD_DIRTY | IS_ALIST_DIRTY | IS_DIRENTS_STALE);
        for (s32 i = 0; i < dir->extent_count; ++i)
          dir->extents[i]->state_bits &= ~(IS_RECORD_DIRTY | IS_ALIST_DIRTY);
        inode_release(dir);
      }
    }
  }
  if (errno != ENOENT) return -1;
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

int inode_write_back_core(Inode* inode, Inode* dir_hint) {
  if (!inode || !inode->volume || !inode->record) {
    errno = EINVAL;
    return -1;
  }
  int kept = 0;
  const bool base_in_use =
      !is_extent(inode) && (FileRecord::flags(inode->record) & FR_IN_USE);
  if (base_in_use) {
    if (inode_store_std_info(inode) != 0) note_error(&kept, errno);
    if (inode->state_bits & IS_DIRENTS_STALE) {
      inode->state_bits &= ~IS_DIRENTS_STALE;
      if (inode_update_dir_entries(inode, dir_hint) != 0) {
        note_error(&kept, errno);
        inode->state_bits |= IS_DIRENTS_STALE;
      }
    }
  }
  // An extent written back alone is one given back or one its base does
  // not name on disk yet: it goes out by itself.
  if (is_extent(inode))
    write_back_record(inode, &kept);
  else
    write_records(inode, &kept);
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

int inode_write_records(Inode* inode) {
  if (!inode || !inode->volume || !inode->record) {
    errno = EINVAL;
    return -1;
  }
  int kept = 0;
  Inode* base = inode_base_of(inode);
  const bool was_dirty = (base->state_bits & IS_RECORD_DIRTY) != 0;
  const int rc = write_records(inode, &kept);
  // The standard information and the directory entries still follow at
  // write-back.
  if (was_dirty) base->state_bits |= IS_RECORD_DIRTY;
  if (rc != 0 || kept) {
    errno = kept ? kept : EIO;
    return -1;
  }
  return 0;
}

void inode_set_dirty_first(Inode* extent) {
  if (!extent) return;
  inode_set_dirty(extent);
  if (is_extent(extent)) extent->state_bits |= IS_WRITE_FIRST;
}

int inode_hold_clusters(Inode* inode, const std::vector<RunEntry>& runs) {
  Inode* base = inode_base_of(inode);
  if (!base) {
    errno = EINVAL;
    return -1;
  }
  if (runs.empty()) return 0;
  const std::size_t n = static_cast<std::size_t>(base->held_count) + runs.size();
  void* grown = std::realloc(base->held_runs, n * sizeof(RunEntry));
  // Without room the clusters stay allocated for good: a leak.
  if (!grown) return -1;
  base->held_runs = static_cast<RunEntry*>(grown);
  std::memcpy(base->held_runs + base->held_count, runs.data(),
              runs.size() * sizeof(RunEntry));
  base->held_count = static_cast<s32>(n);
  inode_set_dirty(base);
  return 0;
}

void inode_give_up_extent(Inode* extent) {
  if (!extent || !is_extent(extent) || gives_up(extent)) return;
  u8* rec = extent->record;
  FileRecord::set_flags(rec,
                        static_cast<u16>(FileRecord::flags(rec) & ~FR_IN_USE));
  const u16 seq = FileRecord::sequence(rec);
  if (seq == 0xffff)
    FileRecord::set_sequence(rec, 1);
  else if (seq != 0)
    FileRecord::set_sequence(rec, static_cast<u16>(seq + 1));
  extent->state_bits &= ~IS_WRITE_FIRST;
  extent->state_bits |= IS_FREE_AFTER_WRITE;
  inode_set_dirty(extent);
}

bool inode_extent_usable(const Inode* extent) {
  return extent && !gives_up(extent) &&
         (FileRecord::flags(extent->record) & FR_IN_USE);
}

int inode_write_back(Inode* inode) {
  return inode_write_back_core(inode, nullptr);
}

int inode_write_back_release(Inode* inode, Inode* dir_hint) {
  if (inode_write_back_core(inode, dir_hint) != 0) {
    errno = busy_unless_eio(errno);
    return -1;
  }
  return inode_release(inode);
}

void inode_touch_times(Inode* inode, int mask) {
  if (!inode || !inode->volume || mask == 0) return;
  if (inode->record_number != SystemRecord::kRoot &&
      inode->record_number < 16)
    return;
  if (inode->volume->state_bits & VS_READ_ONLY) return;
  const s64 now = util_time_now();
  if (mask & 1) inode->time_accessed = now;
  if (mask & 2) inode->time_data_changed = now;
  if (mask & 4) inode->time_record_changed = now;
  inode->state_bits |= IS_DIRENTS_STALE | IS_RECORD_DIRTY;
}

int inode_times_read(Inode* inode, void* buffer, std::size_t size) {
  if (size == 0) return 32;
  if (size < 8 || !buffer) return -ERANGE;
  if (!inode) return -EINVAL;
  AttrSearchPtr search = attr_search_scoped(inode);
  if (!search) return -errno;
  u32 len = 0;
  const u8* si = find_std_info(search.get(), &len);
  if (!si) return -errno;
  const std::size_t order[4] = {StdInfoValue::kCreated,
                                StdInfoValue::kDataChanged,
                                StdInfoValue::kAccessed,
                                StdInfoValue::kRecordChanged};
  const std::size_t n = size >= 32 ? 4 : size / 8;
  auto* out = static_cast<u8*>(buffer);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 8 * i, si + order[i], 8);
  return static_cast<int>(8 * n);
}

int inode_times_write(Inode* inode, const void* buffer, std::size_t size,
                      int flags) {
  if (!inode || !buffer) {
    errno = EINVAL;
    return -1;
  }
  if (size < 8) {
    errno = ERANGE;
    return -1;
  }
  if (flags & 0x1) {
    errno = EEXIST;
    return -1;
  }
  AttrSearchPtr search = attr_search_scoped(inode);
  if (!search) return -1;
  u32 len = 0;
  u8* si = find_std_info(search.get(), &len);
  if (!si) return -1;
  const auto* in = static_cast<const u8*>(buffer);
  inode->state_bits |= IS_TIMES_PINNED;
  inode->time_created = le_s64(in, 0);
  if (size >= 16) inode->time_data_changed = le_s64(in, 8);
  if (size >= 24) inode->time_accessed = le_s64(in, 16);
  inode->time_record_changed = util_time_now();
  le_put_s64(si, StdInfoValue::kCreated, inode->time_created);
  le_put_s64(si, StdInfoValue::kDataChanged, inode->time_data_changed);
  le_put_s64(si, StdInfoValue::kAccessed, inode->time_accessed);
  le_put_s64(si, StdInfoValue::kRecordChanged, inode->time_record_changed);
  mark_owner_dirty(search.get(), inode);
  inode->state_bits |= IS_DIRENTS_STALE;

  // The names carry the same four times, wherever the attribute list puts
  // them (a name moved to an extent record is as much a name).
  AttrSearchPtr names = attr_search_scoped(inode);
  if (!names) return -1;
  int updated = 0;
  while (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   names.get()) == 0) {
    u8* a = names->attr;
    if (AttrHeader::non_resident(a) ||
        AttrHeader::value_length(a) < kFileNameTimesEnd)
      continue;
    u8* fn = AttrHeader::value(a);
    le_put_s64(fn, kFileNameTimes, inode->time_created);
    le_put_s64(fn, kFileNameTimes + 8, inode->time_data_changed);
    le_put_s64(fn, kFileNameTimes + 16, inode->time_record_changed);
    le_put_s64(fn, kFileNameTimes + 24, inode->time_accessed);
    mark_owner_dirty(names.get(), inode);
    ++updated;
  }
  if (errno != ENOENT) return -1;
  if (updated) return 0;
  errno = ENOENT;
  return -1;
}

int inode_is_bad_cluster_stream(u64 record_number, const u8* attr) {
  if (!attr) {
    errno = EINVAL;
    return -1;
  }
  if (record_number != SystemRecord::kBadClus ||
      AttrHeader::type(attr) != AT_DATA)
    return 0;
  u32 units = 0;
  u16* bad = uni_name_from_locale("$Bad", &units);
  if (!bad) return 0;
  int same = 0;
  if (AttrHeader::name_units(attr) == units) {
    const u8* name = AttrHeader::name(attr);
    same = 1;
    for (u32 i = 0; i < units; ++i)
      if (le_u16(name, 2 * i) != bad[i]) same = 0;
  }
  uni_free_name(bad);
  return same;
}

}  // namespace oak
