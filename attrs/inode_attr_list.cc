// Giving an inode an attribute list, and making room in its base record by
// moving attributes out into extent records through that list.
#include "attrs/inode_attr_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_runs.h"
#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "core/attr_header.h"
#include "core/le.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr u32 kListRecordBytes = AttrHeader::kResidentHeaderBytes;

u32 record_free(const u8* record) {
  return FileRecord::bytes_allocated(record) - FileRecord::bytes_in_use(record);
}

bool record_empty(const u8* record) {
  return FileRecord::bytes_in_use(record) -
             FileRecord::first_attr_offset(record) ==
         FileRecord::kEndMarkerBytes;
}

// The entry of the list at `off`, or null when it ends the walk (the end,
// or damage: EIO).
u8* list_entry_at(Inode* base, u32 off) {
  const u32 bytes = base->alist_bytes;
  if (off >= bytes) {
    errno = ENOENT;
    return nullptr;
  }
  u8* e = base->alist_copy + off;
  if (bytes - off < AlistEntry::kHeaderBytes ||
      AlistEntry::length(e) < AlistEntry::bytes_for(0) ||
      AlistEntry::length(e) > bytes - off) {
    errno = EIO;
    return nullptr;
  }
  return e;
}

// Puts the search, in list mode, on entry `e` and the record it names.
int search_on_entry(AttrSearch* s, Inode* base, u8* e) {
  Inode* owner = base;
  const MftRef ref = AlistEntry::file_ref(e);
  if (mref_record(ref) != base->record_number) {
    owner = inode_load_extent(base, ref);
    if (!owner) return -1;
  }
  attr_search_init(s, owner, nullptr);
  while (attr_scan_record(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0,
                          s) == 0) {
    if (AttrHeader::instance(s->attr) != AlistEntry::instance(e)) continue;
    s->first = 0;
    s->base_inode = base;
    s->base_record = base->record;
    s->base_attr = base->record + FileRecord::first_attr_offset(base->record);
    s->alist_entry = e;
    return 0;
  }
  errno = EIO;
  return -1;
}

// Moves every attribute that lives in an extent back into the base record.
// 0, or -1 with errno when one cannot go back.
int move_all_home(Inode* base) {
  for (u32 off = 0;;) {
    u8* e = list_entry_at(base, off);
    if (!e) return errno == ENOENT ? 0 : -1;
    if (mref_record(AlistEntry::file_ref(e)) != base->record_number) {
      AttrSearch s{};
      if (search_on_entry(&s, base, e) != 0 ||
          attr_record_relocate_to(&s, base) != 0)
        return -1;
    }
    off += AlistEntry::length(e);
  }
}

// The bytes of the attributes that the list places outside the base
// record, or -1 when the list cannot be walked.
s64 bytes_outside(Inode* base) {
  s64 total = 0;
  for (u32 off = 0;;) {
    u8* e = list_entry_at(base, off);
    if (!e) return errno == ENOENT ? total : -1;
    if (mref_record(AlistEntry::file_ref(e)) != base->record_number) {
      AttrSearch s{};
      if (search_on_entry(&s, base, e) != 0) return -1;
      total += AttrHeader::length(s.attr);
    }
    off += AlistEntry::length(e);
  }
}

// Undoes a list creation that failed: the list record goes first (its room
// is what the attributes moved out need to come back), then every moved
// attribute returns, then the list state. When they could not all come
// back, nothing is undone: the list is the only way to them.
void undo_attr_list(Inode* base, s32 extents_before) {
  ErrnoKeeper keep;
  Volume* vol = base->volume;
  AttrSearch s{};
  attr_search_init(&s, base, nullptr);
  const bool has_record =
      attr_scan_record(AT_ATTRIBUTE_LIST, EmptyName, 0, CASE_SENSITIVE,
                       nullptr, 0, &s) == 0;
  const s64 outside = bytes_outside(base);
  const s64 room = static_cast<s64>(record_free(base->record)) +
                   (has_record ? AttrHeader::length(s.attr) : 0);
  if (outside < 0 || outside > room) return;
  if (has_record) {
    if (AttrHeader::non_resident(s.attr)) {
      RunEntry* runs = runlist_from_pairs_new(vol, s.attr, nullptr);
      if (runs) {
        cluster_release_runlist(vol, runs);
        std::free(runs);
      }
    }
    // Cut directly: the list state must not take part in the deletion.
    attr_record_set_length(base->record, s.attr, 0);
    inode_set_dirty(base);
  }
  if (move_all_home(base) != 0) return;
  std::free(base->alist_copy);
  base->alist_copy = nullptr;
  base->alist_bytes = 0;
  base->state_bits &= ~(IS_HAS_ALIST | IS_ALIST_DIRTY);
  // Extents made on the way and left empty go back, the last first.
  for (s32 i = base->extent_count - 1; i >= extents_before && i >= 0; --i) {
    Inode* ext = base->extents[i];
    if (record_empty(ext->record)) mft_release_record(vol, ext);
  }
}

}  // namespace

int inode_create_attr_list(Inode* inode) {
  if (!inode || !inode->record || !inode->volume) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = inode_base_of(inode);
  if ((base->state_bits & IS_HAS_ALIST) || base->extent_count > 0) {
    errno = EEXIST;
    return -1;
  }
  // One entry per record of the base, in the record's own (sorted) order.
  std::vector<u8> list;
  {
    AttrSearchPtr s = attr_search_scoped(base);
    if (!s) return -1;
    while (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                     s.get()) == 0) {
      const u8* a = s->attr;
      const u32 in_use = FileRecord::bytes_in_use(base->record);
      const u32 at_off = static_cast<u32>(a - base->record);
      // The name is copied into the entry: it must lie inside the record.
      if (AttrHeader::type(a) == AT_ATTRIBUTE_LIST || at_off >= in_use ||
          !attr_record_sane(a, in_use - at_off)) {
        errno = EIO;
        return -1;
      }
      const u32 units = AttrHeader::name_units(a);
      const u32 len = AlistEntry::bytes_for(units);
      if (list.size() + len > kAlistMaxBytes) {
        errno = EIO;
        return -1;
      }
      const std::size_t at = list.size();
      list.resize(at + len, 0);
      u8* e = list.data() + at;
      le_put_u32(e, AlistEntry::kType, AttrHeader::type(a));
      le_put_u16(e, AlistEntry::kLength, static_cast<u16>(len));
      le_put_u8(e, AlistEntry::kNameLength, static_cast<u8>(units));
      le_put_u8(e, AlistEntry::kNameOffset, AlistEntry::kName);
      le_put_s64(e, AlistEntry::kLowestVcn,
                 AttrHeader::non_resident(a) ? AttrHeader::lowest_vcn(a) : 0);
      le_put_u64(e, AlistEntry::kFileRef,
                 mref_make(base->record_number,
                           FileRecord::sequence(base->record)));
      le_put_u16(e, AlistEntry::kInstance, AttrHeader::instance(a));
      std::memcpy(e + AlistEntry::kName, AttrHeader::name(a), 2u * units);
    }
    if (errno != ENOENT) return -1;
  }
  auto* copy = static_cast<u8*>(std::malloc(list.size() ? list.size() : 1));
  if (!copy) return -1;
  std::memcpy(copy, list.data(), list.size());
  base->alist_copy = copy;
  base->alist_bytes = static_cast<u32>(list.size());
  base->state_bits |= IS_HAS_ALIST | IS_ALIST_DIRTY;
  const s32 extents_before = base->extent_count;

  // Room for the list record and, when it can be had, for the whole list
  // resident; else the resize below makes the list non-resident.
  const u32 whole = kListRecordBytes + ((base->alist_bytes + 7) & ~7u);
  if (record_free(base->record) < whole &&
      inode_make_room(base, static_cast<int>(whole)) != 0 &&
      record_free(base->record) < kListRecordBytes &&
      inode_make_room(base, kListRecordBytes) != 0) {
    undo_attr_list(base, extents_before);
    return -1;
  }
  if (attr_record_insert_inline(base, AT_ATTRIBUTE_LIST, nullptr, 0, nullptr,
                                0, 0) < 0) {
    undo_attr_list(base, extents_before);
    return -1;
  }
  AttrHandle* h = attr_acquire(base, AT_ATTRIBUTE_LIST, EmptyName, 0);
  int rc = h ? attr_set_size(h, base->alist_bytes) : -1;
  if (rc != 0) rc = -1;
  attr_release(h);
  if (rc != 0) {
    undo_attr_list(base, extents_before);
    return -1;
  }
  inode_set_dirty(base);
  return 0;
}

int inode_make_room(Inode* inode, int bytes) {
  if (!inode || !inode->record || bytes < 0) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = inode_base_of(inode);
  const u32 wanted = static_cast<u32>(bytes);
  if (record_free(base->record) >= wanted) return 0;
  if (!(base->state_bits & IS_HAS_ALIST)) {
    errno = ENOSPC;
    return -1;
  }
  // The list's entries keep their place while records move (only the
  // record and instance they name change), so one walk serves.
  for (u32 off = 0;;) {
    u8* e = list_entry_at(base, off);
    if (!e) {
      if (errno == ENOENT) errno = ENOSPC;
      return -1;
    }
    off += AlistEntry::length(e);
    const u32 type = AlistEntry::type(e);
    if (mref_record(AlistEntry::file_ref(e)) != base->record_number ||
        type < AT_FILE_NAME || type == AT_INDEX_ROOT)
      continue;
    if (type == AT_DATA && AlistEntry::name_length(e) == 0 &&
        mft_is_mft_inode(base))
      continue;
    AttrSearch s{};
    if (search_on_entry(&s, base, e) != 0) return -1;
    const u32 before = record_free(base->record);
    if (attr_record_relocate_away(&s, 0) != 0) return -1;
    // Each move must free bytes, or the walk would never end.
    if (record_free(base->record) <= before) {
      errno = ENOSPC;
      return -1;
    }
    if (record_free(base->record) >= wanted) return 0;
  }
}

}  // namespace oak
