// Edits of attribute records inside MFT records.
#include "attrs/attr_edit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/cluster.h"
#include "attrs/compress_io.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "attrs/mft_alloc.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

// Offset of `attr` when it is an attribute record (not the end marker) whose
// whole length lies in the used part, else -1.
s64 attr_offset_in_use(const u8* record, const u8* attr) {
  const u64 first = FileRecord::first_attr_offset(record);
  const u64 in_use = FileRecord::bytes_in_use(record);
  if (attr < record + first || attr >= record + in_use) return -1;
  const u64 off = static_cast<u64>(attr - record);
  if (off + AttrHeader::kCommonBytes > in_use) return -1;
  if (AttrHeader::type(attr) == AT_END) return -1;
  const u64 len = AttrHeader::length(attr);
  if (len == 0 || len % 8 != 0 || off + len > in_use) return -1;
  return static_cast<s64>(off);
}

// The offset of `attr` for the edits that resize it: EINVAL for null
// arguments, EIO unless the record's counts agree and the attribute lies in
// the used part. -1 with errno on refusal.
s64 edited_attr_offset(const u8* record, const u8* attr) {
  if (!record || !attr) {
    errno = EINVAL;
    return -1;
  }
  const s64 off = mft_record_counts_ok(record) ? attr_offset_in_use(record, attr)
                                           : -1;
  if (off < 0) errno = EIO;
  return off;
}

}  // namespace

int attr_record_open_gap(u8* record, u8* at, u32 size) {
  if (!record || !at) {
    errno = EINVAL;
    return -1;
  }
  if (!mft_record_counts_ok(record)) {
    errno = EIO;
    return -1;
  }
  const u64 first = FileRecord::first_attr_offset(record);
  const u64 in_use = FileRecord::bytes_in_use(record);
  const u64 alloc = FileRecord::bytes_allocated(record);
  // Gaps open among the attributes: from the first one up to the end marker.
  if (at < record + first ||
      at > record + (in_use - FileRecord::kEndMarkerBytes)) {
    errno = EINVAL;
    return -1;
  }
  const u64 gap = (static_cast<u64>(size) + 7) & ~u64{7};
  if (gap == 0) return 0;
  if (in_use + gap > alloc) {
    errno = ENOSPC;
    return -1;
  }
  const u64 off = static_cast<u64>(at - record);
  std::memmove(at + gap, at, in_use - off);
  FileRecord::set_bytes_in_use(record, static_cast<u32>(in_use + gap));
  return 0;
}

int attr_record_set_length(u8* record, u8* attr, u32 new_length) {
  const s64 off = edited_attr_offset(record, attr);
  if (off < 0) return -1;
  const u64 in_use = FileRecord::bytes_in_use(record);
  const u64 alloc = FileRecord::bytes_allocated(record);
  const u64 old_len = AttrHeader::length(attr);
  const u64 new_len = (static_cast<u64>(new_length) + 7) & ~u64{7};
  if (new_len == old_len) return 0;
  const u64 new_in_use = in_use - old_len + new_len;
  if (new_in_use > alloc) {
    errno = ENOSPC;
    return -1;
  }
  // The last 0x78 bytes of a record are kept for $INDEX_ROOT growth: a root
  // that would take them asks its caller to move entries out instead.
  if (AttrHeader::type(attr) == AT_INDEX_ROOT && new_len > old_len &&
      new_in_use + kIndexRootReserve > alloc &&
      in_use + kIndexRootReserve <= alloc) {
    errno = ENOSPC;
    return -2;
  }
  const u64 tail = in_use - (static_cast<u64>(off) + old_len);
  std::memmove(attr + new_len, attr + old_len, tail);
  // Bytes given up read as zeros, so no old attribute lingers past the end
  // and an edit undone leaves the record as it was.
  if (new_in_use < in_use)
    std::memset(record + new_in_use, 0, in_use - new_in_use);
  FileRecord::set_bytes_in_use(record, static_cast<u32>(new_in_use));
  // A length of 0 cuts the record out: its bytes now belong to the next one.
  if (new_len) AttrHeader::set_length(attr, static_cast<u32>(new_len));
  return 0;
}

int attr_value_set_length(u8* record, u8* attr, u32 new_value_length) {
  const s64 off = edited_attr_offset(record, attr);
  if (off < 0) return -1;
  if (!attr_record_sane(attr, FileRecord::bytes_in_use(record) -
                                  static_cast<u64>(off))) {
    errno = EIO;
    return -1;
  }
  if (AttrHeader::non_resident(attr)) {
    errno = EINVAL;
    return -1;
  }
  const u32 value_off = AttrHeader::value_offset(attr);
  // A value that starts inside the header would shrink the record below its
  // own header, or to 0, which cuts it out and leaves the length write below
  // landing in the next attribute.
  if (value_off < AttrHeader::kResidentHeaderBytes) {
    errno = EIO;
    return -1;
  }
  const u32 old_value = AttrHeader::value_length(attr);
  const u64 wanted = static_cast<u64>(value_off) + new_value_length;
  if (wanted > FileRecord::bytes_allocated(record)) {
    errno = ENOSPC;
    return -1;
  }
  const int rc = attr_record_set_length(record, attr, static_cast<u32>(wanted));
  if (rc) return rc;
  if (new_value_length > old_value)
    std::memset(attr + value_off + old_value, 0, new_value_length - old_value);
  AttrHeader::set_value_length(attr, new_value_length);
  return 0;
}

namespace {

constexpr u16 kCompressionUnitDefault = 4;
constexpr u32 kFaCompressedFile = 0x800;
constexpr int kCreatePairsBytes = 8;

const u16* name_or_empty(const u16* name, u32 units) {
  return units ? name : EmptyName;
}

u32 free_bytes(const u8* record) {
  return FileRecord::bytes_allocated(record) - FileRecord::bytes_in_use(record);
}

// The attribute record with `instance` in the record's used part, or null.
u8* find_instance(u8* record, u16 instance) {
  AttrSearch s{};
  attr_search_init(&s, nullptr, record);
  while (attr_scan_record(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0,
                          &s) == 0) {
    if (AttrHeader::instance(s.attr) == instance) return s.attr;
  }
  return nullptr;
}

// Takes the next instance number of the record.
u16 take_instance(u8* record) {
  const u16 n = FileRecord::next_instance(record);
  FileRecord::set_next_instance(record, static_cast<u16>(n + 1));
  return n;
}

bool is_i30(const u16* name, u32 units) {
  if (name == I30Name) return true;
  if (!name || units != kI30NameUnits) return false;
  return std::memcmp(name, I30Name, sizeof(u16) * kI30NameUnits) == 0;
}

// The record's byte offset after an insertion whose list step may have
// moved records; a record the list step moved out of the inode's record is
// damage to the caller's expectations (EIO).
int offset_of_instance(Inode* inode, u16 instance) {
  u8* a = find_instance(inode->record, instance);
  if (!a) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(a - inode->record);
}

// Finds the insertion point for a new record of `type` and `name` (and
// value) in the inode's own record. 0 with *at set, or -1 with errno.
int insertion_point(Inode* inode, u32 type, const u16* name, u32 units,
                    const void* value, u32 value_len, u8** at) {
  AttrSearchPtr s = attr_search_scoped(inode);
  if (!s) return -1;
  if (attr_scan_record(type, name_or_empty(name, units), units, CASE_SENSITIVE,
                       value, value_len, s.get()) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) {
    errno = EIO;
    return -1;
  }
  *at = s->attr;
  return 0;
}

// Only $FILE_NAME tells records of one type and name apart by their value
// (one per link); a second stream of a name already present would make the
// file unreadable, whatever its value.
int refuse_same_name(Inode* inode, u32 type, const u16* name, u32 units) {
  if (type == AT_FILE_NAME) return 0;
  u8* at = nullptr;
  return insertion_point(inode, type, name, units, nullptr, 0, &at);
}

// After the record went in: the list entry, or the record out again so the
// record is as it was. 0, or -1 with the list's errno.
int list_new_record(Inode* inode, u32 type, u16 instance, u16 old_next) {
  Inode* base = inode_base_of(inode);
  if (type == AT_ATTRIBUTE_LIST || !(base->state_bits & IS_HAS_ALIST))
    return 0;
  u8* a = find_instance(inode->record, instance);
  if (a && alist_insert_entry(inode, a) == 0) return 0;
  ErrnoKeeper keep;
  a = find_instance(inode->record, instance);
  if (a) {
    attr_record_set_length(inode->record, a, 0);
    FileRecord::set_next_instance(inode->record, old_next);
  }
  return -1;
}

}  // namespace

int attr_record_insert_inline(Inode* inode, u32 type, const u16* name,
                              u8 name_len, const void* value, u32 value_len,
                              u16 flags) {
  if (!inode || !inode->record || !inode->volume || (!name && name_len)) {
    errno = EINVAL;
    return -1;
  }
  if (attr_def_inline_allowed(inode->volume, type) != 0) return -1;
  u8* record = inode->record;
  const u64 name_bytes = align8(2u * u64{name_len});
  const u64 value_off = AttrHeader::kResidentHeaderBytes + name_bytes;
  const u64 length = value_off + align8(value_len);
  if (!mft_record_counts_ok(record)) {
    errno = EIO;
    return -1;
  }
  if (length > free_bytes(record)) {
    errno = ENOSPC;
    return -1;
  }
  if (refuse_same_name(inode, type, name, name_len) != 0) return -1;
  u8* at = nullptr;
  if (insertion_point(inode, type, name, name_len, value, value_len, &at) != 0)
    return -1;
  if (attr_record_open_gap(record, at, static_cast<u32>(length)) != 0)
    return -1;
  const u16 old_next = FileRecord::next_instance(record);
  std::memset(at, 0, length);
  AttrHeader::set_type(at, type);
  AttrHeader::set_length(at, static_cast<u32>(length));
  AttrHeader::set_name_units(at, name_len);
  AttrHeader::set_name_offset(
      at, name_len ? static_cast<u16>(AttrHeader::kResidentHeaderBytes) : 0);
  AttrHeader::set_flags(at, flags);
  const u16 instance = take_instance(record);
  AttrHeader::set_instance(at, instance);
  AttrHeader::set_value_length(at, value_len);
  AttrHeader::set_value_offset(at, static_cast<u16>(value_off));
  AttrHeader::set_resident_flags(at,
                                 type == AT_FILE_NAME ? kResidentIndexed : 0);
  for (u32 i = 0; i < name_len; ++i)
    le_put_u16(at, AttrHeader::kResidentHeaderBytes + 2u * i, name[i]);
  if (value && value_len) std::memcpy(at + value_off, value, value_len);

  if (list_new_record(inode, type, instance, old_next) != 0) return -1;
  const bool main_stream =
      (type == AT_DATA && name_len == 0) ||
      (type == AT_INDEX_ROOT && is_i30(name, name_len));
  if (main_stream) {
    inode->data_size = value_len;
    inode->allocated_size = static_cast<s64>(align8(value_len));
    inode->state_bits |= IS_SIZES_VALID;
  }
  // A record put into an extent is on disk before the base names it there.
  inode_set_dirty_first(inode);
  return offset_of_instance(inode, instance);
}

int attr_record_insert_runs(Inode* inode, u32 type, const u16* name,
                            u8 name_len, s64 lowest_vcn, int pairs_size,
                            u16 flags) {
  if (!inode || !inode->record || !inode->volume || (!name && name_len) ||
      pairs_size < 1 || lowest_vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  if (attr_def_runs_allowed(inode->volume, type, name, name_len) != 0)
    return -1;
  u8* record = inode->record;
  const u64 header = (flags & ADF_HAS_COMPRESSED_SIZE)
                         ? AttrHeader::kCompressedHeaderBytes
                         : AttrHeader::kNonResidentHeaderBytes;
  const u64 pairs = align8(static_cast<u64>(pairs_size));
  const u64 length = header + align8(2u * u64{name_len}) + pairs;
  if (!mft_record_counts_ok(record)) {
    errno = EIO;
    return -1;
  }
  if (length > free_bytes(record)) {
    errno = ENOSPC;
    return -1;
  }
  u8* at = nullptr;
  if (insertion_point(inode, type, name, name_len, nullptr, 0, &at) != 0)
    return -1;
  if (attr_record_open_gap(record, at, static_cast<u32>(length)) != 0)
    return -1;
  const u16 old_next = FileRecord::next_instance(record);
  std::memset(at, 0, length);
  AttrHeader::set_type(at, type);
  AttrHeader::set_length(at, static_cast<u32>(length));
  AttrHeader::set_non_resident(at, 1);
  AttrHeader::set_name_units(at, name_len);
  AttrHeader::set_name_offset(at, static_cast<u16>(header));
  AttrHeader::set_flags(at, flags);
  const u16 instance = take_instance(record);
  AttrHeader::set_instance(at, instance);
  AttrHeader::set_lowest_vcn(at, lowest_vcn);
  if (lowest_vcn == 0) AttrHeader::set_highest_vcn(at, -1);
  AttrHeader::set_pairs_offset(at, static_cast<u16>(length - pairs));
  AttrHeader::set_compression_unit(
      at, (flags & ADF_COMPRESSED) ? kCompressionUnitDefault : 0);
  for (u32 i = 0; i < name_len; ++i)
    le_put_u16(at, header + 2u * i, name[i]);

  if (list_new_record(inode, type, instance, old_next) != 0) return -1;
  inode_set_dirty_first(inode);
  return offset_of_instance(inode, instance);
}

int attr_record_delete(AttrSearch* search) {
  if (!search || !search->inode || !search->record || !search->attr ||
      search->record != search->inode->record ||
      !mft_record_counts_ok(search->record) ||
      AttrHeader::type(search->attr) == AT_END) {
    errno = EINVAL;
    return -1;
  }
  Inode* owner = search->inode;
  Inode* base = search->base_inode ? search->base_inode : inode_base_of(owner);
  Volume* vol = owner->volume;
  const u32 type = AttrHeader::type(search->attr);
  const u16 instance = AttrHeader::instance(search->attr);

  // The list entry goes first: its resize can fail, and then nothing has
  // changed. It can also move the records after the list, so the record is
  // found again by its instance.
  if (type != AT_ATTRIBUTE_LIST && (base->state_bits & IS_HAS_ALIST)) {
    const u8* e = search->alist_entry;
    const u8* list = base->alist_copy;
    const bool on_entry =
        e && list && e >= list && e + AlistEntry::kHeaderBytes <= list + base->alist_bytes &&
        mref_record(AlistEntry::file_ref(e)) == owner->record_number &&
        AlistEntry::instance(e) == instance;
    if (!on_entry) {
      // Find the entry that names this record and instance.
      search->alist_entry = nullptr;
      u32 off = 0;
      while (list && off + AlistEntry::kHeaderBytes <= base->alist_bytes) {
        const u8* c = list + off;
        const u32 len = AlistEntry::length(c);
        if (len < kAlistMinEntryBytes) break;
        if (mref_record(AlistEntry::file_ref(c)) == owner->record_number &&
            AlistEntry::instance(c) == instance) {
          search->alist_entry = const_cast<u8*>(c);
          break;
        }
        off += len;
      }
      if (!search->alist_entry) {
        errno = EIO;
        return -1;
      }
    }
    if (alist_remove_entry(search) != 0) return -1;
  }
  // Without a list nothing has moved: the record the search stands on goes,
  // not the first of a damaged record's attributes that share its
  // instance number.
  u8* a = type != AT_ATTRIBUTE_LIST && (base->state_bits & IS_HAS_ALIST)
              ? find_instance(owner->record, instance)
              : search->attr;
  if (!a) {
    errno = EIO;
    return -1;
  }
  if (attr_record_set_length(owner->record, a, 0) != 0) return -1;
  inode_set_dirty(owner);
  if (type == AT_ATTRIBUTE_LIST) {
    std::free(base->alist_copy);
    base->alist_copy = nullptr;
    base->alist_bytes = 0;
    base->state_bits &= ~(IS_HAS_ALIST | IS_ALIST_DIRTY);
  }
  // The search may stand in the record about to go: rewind it to the base.
  attr_search_init(search, base, nullptr);

  // An extent record holding nothing more is given up, freed once the base
  // record that stopped naming it is on disk. The base record keeps its
  // place: the caller owns that inode and decides about the file.
  const u8* rec = owner->record;
  if (owner != base && FileRecord::bytes_in_use(rec) -
                               FileRecord::first_attr_offset(rec) ==
                           FileRecord::kEndMarkerBytes)
    inode_give_up_extent(owner);

  // A list that names no other record than the base is no longer needed.
  if ((base->state_bits & IS_HAS_ALIST) && alist_still_required(base) == 0) {
    ErrnoKeeper keep;
    AttrSearch s{};
    attr_search_init(&s, base, nullptr);
    if (attr_scan_record(AT_ATTRIBUTE_LIST, EmptyName, 0, CASE_SENSITIVE,
                         nullptr, 0, &s) != 0)
      return 0;
    if (AttrHeader::non_resident(s.attr)) {
      RunEntry* runs = runlist_from_pairs_new(vol, s.attr, nullptr);
      if (!runs) return 0;
      std::vector<RunEntry> real;
      for (const RunEntry* e = runs; e->length != 0; ++e)
        if (e->lcn >= 0) real.push_back(*e);
      std::free(runs);
      // Given back once the base record without the list is on disk.
      inode_hold_clusters(base, real);
    }
    attr_record_delete(&s);
  }
  return 0;
}

int attr_record_update_flags(Inode* inode, u32 type, const u16* name,
                             u32 name_len, u16 flags, u16 mask) {
  if (!inode) {
    errno = EINVAL;
    return -1;
  }
  AttrSearchPtr s = attr_search_scoped(inode);
  if (!s) return -1;
  if (attr_seek(type, name_or_empty(name, name_len), name_len, CASE_SENSITIVE,
                0, nullptr, 0, s.get()) != 0)
    return -1;
  u8* a = s->attr;
  AttrHeader::set_flags(
      a, static_cast<u16>((AttrHeader::flags(a) & ~mask) | (flags & mask)));
  s->inode->state_bits |= IS_RECORD_DIRTY;
  inode_set_dirty(s->inode);
  return 0;
}

int attr_delete(AttrHandle* handle) {
  if (!handle || !handle->inode) {
    errno = EINVAL;
    return -1;
  }
  if (attr_handle_current(handle) != 0) return -1;
  Inode* inode = handle->inode;
  attr_handles_outdated(inode, handle->type, handle->name, handle->name_len,
                        handle);
  int result = 0;
  int first_err = 0;
  // The clusters go back once the records that mapped them are written
  // without them, at the end.
  std::vector<RunEntry> runs;
  if (handle->state & AH_NON_RESIDENT) {
    if (attr_load_runlist(handle) != 0) return -1;
    for (const RunEntry* e = handle->runlist; e && e->length > 0; ++e) {
      if (e->lcn < 0) continue;
      s64 end = 0;
      if (__builtin_add_overflow(e->lcn, e->length, &end) ||
          end > inode->volume->cluster_count) {
        errno = EIO;
        return -1;
      }
      runs.push_back(*e);
    }
  }
  AttrSearchPtr s = attr_search_scoped(inode);
  if (!s) return -1;
  const u16* name = name_or_empty(handle->name, handle->name_len);
  for (;;) {
    if (attr_seek(handle->type, name, handle->name_len, CASE_SENSITIVE, 0,
                  nullptr, 0, s.get()) != 0) {
      if (errno != ENOENT) {
        if (!first_err) first_err = errno;
        result = -1;
      }
      break;
    }
    if (attr_record_delete(s.get()) != 0) {
      if (!first_err) first_err = errno;
      result = -1;
      break;
    }
    attr_search_init(s.get(), inode, nullptr);
  }
  // The clusters are free when this returns, as callers expect: the records
  // go out first. A record left behind, or one that did not reach the disk,
  // may still map them: they stay allocated then (a leak).
  if (result == 0 && !runs.empty()) {
    if (inode_write_records(inode) != 0) {
      result = -1;
      first_err = errno;
    } else if (cluster_release_runs(inode->volume, runs) != 0) {
      result = -1;
      first_err = errno;
    }
  }
  if (result) errno = first_err;
  return result;
}

int attr_record_relocate_to(AttrSearch* search, Inode* target) {
  if (!search || !search->inode || !search->record || !search->attr ||
      !search->base_inode || !search->alist_entry || !target ||
      !target->record || AttrHeader::type(search->attr) == AT_END) {
    errno = EINVAL;
    return -1;
  }
  if (target == search->inode) return 0;
  Inode* base = search->base_inode;
  if (inode_base_of(target) != base) {
    errno = EINVAL;
    return -1;
  }
  u8* e = search->alist_entry;
  const u8* list = base->alist_copy;
  u8* a = search->attr;
  const u32 len = AttrHeader::length(a);
  if (!list || e < list ||
      e + kAlistMinEntryBytes > list + base->alist_bytes ||
      mref_record(AlistEntry::file_ref(e)) != search->inode->record_number ||
      AlistEntry::instance(e) != AttrHeader::instance(a) ||
      !mft_record_counts_ok(search->record) ||
      !attr_record_sane(a, FileRecord::bytes_in_use(search->record) -
                               static_cast<u32>(a - search->record))) {
    errno = EIO;
    return -1;
  }
  const u32 units = AttrHeader::name_units(a);
  u16 name[256];
  for (u32 i = 0; i < units; ++i) name[i] = le_u16(AttrHeader::name(a), 2u * i);
  u8* at = nullptr;
  if (insertion_point(target, AttrHeader::type(a), name, units, nullptr, 0,
                      &at) != 0)
    return -1;
  if (attr_record_open_gap(target->record, at, len) != 0) return -1;
  std::memcpy(at, a, len);
  const u16 instance = take_instance(target->record);
  AttrHeader::set_instance(at, instance);
  attr_record_set_length(search->record, a, 0);
  inode_set_dirty(search->inode);
  // The record that receives goes to disk before the base names it there.
  inode_set_dirty_first(target);
  le_put_u64(e, AlistEntry::kFileRef,
             mref_make(target->record_number,
                       FileRecord::sequence(target->record)));
  le_put_u16(e, AlistEntry::kInstance, instance);
  attr_mark_alist_dirty(base);
  return 0;
}

int attr_record_relocate_away(AttrSearch* search, int extra_bytes) {
  if (!search || !search->inode || !search->attr || extra_bytes < 0) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = search->base_inode ? search->base_inode
                                   : inode_base_of(search->inode);
  if (!(base->state_bits & IS_HAS_ALIST)) {
    errno = EINVAL;
    return -1;
  }
  if (inode_load_extents(base) != 0) return -1;
  const u64 wanted = u64{AttrHeader::length(search->attr)} +
                     static_cast<u64>(extra_bytes);
  for (s32 i = 0; i < base->extent_count; ++i) {
    Inode* ext = base->extents[i];
    if (ext == search->inode || !inode_extent_usable(ext) ||
        free_bytes(ext->record) < wanted)
      continue;
    if (attr_record_relocate_to(search, ext) == 0) return 0;
  }
  Inode* ext = mft_take_record(base->volume, base);
  if (!ext) return -1;
  if (attr_record_relocate_to(search, ext) != 0) {
    ErrnoKeeper keep;
    mft_release_record(base->volume, ext);
    return -1;
  }
  return 0;
}

namespace {

// Where a new attribute of `need` bytes goes: the base, the first extent
// with room, or a new extent. Null with errno; *fresh says the record was
// taken for it. -2 through *again when the base just got a list.
Inode* create_target(Inode* base, u64 need, bool* fresh, bool* again) {
  *fresh = false;
  *again = false;
  if (free_bytes(base->record) >= need) return base;
  if (inode_load_extents(base) != 0) return nullptr;
  for (s32 i = 0; i < base->extent_count; ++i)
    if (inode_extent_usable(base->extents[i]) &&
        free_bytes(base->extents[i]->record) >= need)
      return base->extents[i];
  if (!(base->state_bits & IS_HAS_ALIST)) {
    if (inode_create_attr_list(base) != 0) return nullptr;
    *again = true;
    return nullptr;
  }
  Inode* ext = mft_take_record(base->volume, base);
  if (ext) *fresh = true;
  return ext;
}

// A record taken for a create that failed goes back when it is empty.
void release_if_empty(Inode* ext) {
  const u8* r = ext->record;
  if (FileRecord::bytes_in_use(r) - FileRecord::first_attr_offset(r) ==
      FileRecord::kEndMarkerBytes) {
    ErrnoKeeper keep;
    mft_release_record(ext->volume, ext);
  }
}

}  // namespace

int attr_create(Inode* inode, u32 type, const u16* name, u8 name_len,
                const void* value, s64 size) {
  if (!inode || !inode->volume || size < 0 || type == AT_ATTRIBUTE_LIST ||
      (!name && name_len)) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = inode_base_of(inode);
  Volume* vol = base->volume;
  if (attr_def_size_allowed(vol, type, size) != 0) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  bool runs_ok = true;
  if (attr_def_runs_allowed(vol, type, name, name_len) != 0) {
    if (errno != EPERM) return -1;
    runs_ok = false;
    if (!value) {
      errno = EINVAL;
      return -1;
    }
    if (size > static_cast<s64>(vol->record_bytes)) {
      errno = ERANGE;
      return -1;
    }
  }
  bool inline_ok = true;
  if (attr_def_inline_allowed(vol, type) != 0) {
    if (errno != EPERM) return -1;
    inline_ok = false;
  }
  // Sizes in 64 bits: a value that cannot fit a record goes non-resident.
  const u64 name_bytes = align8(2u * u64{name_len});
  const u64 record_room = vol->record_bytes;
  const u64 res_need = AttrHeader::kResidentHeaderBytes + name_bytes +
                       align8(static_cast<u64>(size));
  const u64 nonres_need = AttrHeader::kCompressedHeaderBytes + name_bytes +
                          kCreatePairsBytes;
  const bool fits_inline = inline_ok && size <= 0xffffffffLL &&
                           res_need <= record_room;
  if (!fits_inline && !runs_ok) {
    errno = inline_ok ? ENOSPC : EPERM;
    return -1;
  }
  u16 flags = 0;
  if ((base->file_attributes & kFaCompressedFile) && compress_volume_allows(vol) &&
      (type == AT_DATA || (type == AT_INDEX_ROOT && is_i30(name, name_len))))
    flags = ADF_COMPRESSED;

  Inode* target = nullptr;
  bool fresh = false;
  for (int round = 0; round < 2; ++round) {
    bool again = false;
    const u64 need = fits_inline ? res_need : nonres_need;
    target = create_target(base, need, &fresh, &again);
    if (target) break;
    if (!again) return -1;
  }
  if (!target) {
    errno = ENOSPC;
    return -1;
  }

  if (fits_inline) {
    if (attr_record_insert_inline(target, type, name, name_len, value,
                                  static_cast<u32>(size), flags) >= 0)
      return 0;
    if (errno != ENOSPC || !runs_ok) {
      if (fresh) release_if_empty(target);
      return -1;
    }
  }
  if (attr_record_insert_runs(target, type, name, name_len, 0,
                              kCreatePairsBytes, flags) < 0) {
    if (fresh) release_if_empty(target);
    return -1;
  }
  if (size == 0) return 0;
  AttrHandle* h = attr_acquire(base, type, name_or_empty(name, name_len),
                               name_len);
  if (!h) {
    ErrnoKeeper keep;
    AttrSearchPtr s = attr_search_scoped(base);
    // The deletion frees a target record it leaves empty.
    if (s && attr_seek(type, name_or_empty(name, name_len), name_len,
                       CASE_SENSITIVE, 0, nullptr, 0, s.get()) == 0)
      attr_record_delete(s.get());
    return -1;
  }
  int rc = attr_set_size_core(h, size, 1);
  // A compressed value goes out one compression block per write.
  for (s64 done = 0; rc == 0 && value && done < size;) {
    const s64 n = attr_write_at(h, done, size - done,
                                static_cast<const u8*>(value) + done);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      rc = -1;
    }
    done += n;
  }
  if (rc != 0) {
    ErrnoKeeper keep;
    attr_delete(h);
    attr_release(h);
    return -1;
  }
  attr_release(h);
  return 0;
}

}  // namespace oak
