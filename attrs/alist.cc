// Entries of the base inode's attribute list.
#include "attrs/alist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_runs.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"

namespace oak {

namespace {

// Where the entry at `off` ends, or 0 when it is damage.
u32 entry_end(const u8* list, u32 bytes, u32 off) {
  if (off >= bytes || bytes - off < kAlistMinEntryBytes) return 0;
  const u8* e = list + off;
  const u32 len = AlistEntry::length(e);
  if (len < kAlistMinEntryBytes || len % 8 != 0 || len > bytes - off) return 0;
  const u32 units = AlistEntry::name_length(e);
  if (units && AlistEntry::name_offset(e) + 2u * units > len) return 0;
  return off + len;
}

// True when every entry of the list is sound and they tile it exactly.
bool list_sound(const u8* list, u32 bytes) {
  if (bytes && !list) return false;
  u32 off = 0;
  while (off < bytes) {
    const u32 end = entry_end(list, bytes, off);
    if (!end) return false;
    off = end;
  }
  return true;
}

// Resizes the base's $ATTRIBUTE_LIST value to `size`. A resident list that
// grows first has other attributes moved out of the base record for it:
// the list stays where every reader finds it at once, and needs no
// clusters; only when nothing can move does the resize decide otherwise.
int resize_list_attr(Inode* base, u32 size) {
  AttrHandle* h = attr_acquire(base, AT_ATTRIBUTE_LIST, EmptyName, 0);
  if (!h) return -1;
  if (!(h->state & AH_NON_RESIDENT) && size > h->data_size) {
    const u64 need = ((u64{size} + 7) & ~u64{7}) -
                     ((static_cast<u64>(h->data_size) + 7) & ~u64{7});
    const u32 free = FileRecord::bytes_allocated(base->record) -
                     FileRecord::bytes_in_use(base->record);
    if (need > free) {
      ErrnoKeeper keep;
      inode_make_room(base, static_cast<int>(need));
    }
  }
  const int rc = attr_set_size(h, size);
  attr_release(h);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int alist_still_required(Inode* base) {
  if (!base) {
    errno = EINVAL;
    return -1;
  }
  base = inode_base_of(base);
  const u8* list = base->alist_copy;
  const u32 bytes = base->alist_bytes;
  u32 off = 0;
  while (off < bytes) {
    const u32 end = entry_end(list, bytes, off);
    // A list that cannot be read to its end may still name other records.
    if (!end) return 1;
    if (mref_record(AlistEntry::file_ref(list + off)) != base->record_number)
      return 1;
    off = end;
  }
  errno = 0;
  return 0;
}

int alist_insert_entry(Inode* inode, const u8* attr) {
  if (!inode || !inode->record || !attr) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = inode_base_of(inode);
  if (!(base->state_bits & IS_HAS_ALIST)) {
    errno = ENOENT;
    return -1;
  }
  if (!list_sound(base->alist_copy, base->alist_bytes)) {
    errno = EIO;
    return -1;
  }
  const u32 units = AttrHeader::name_units(attr);
  const u32 entry_bytes = AlistEntry::bytes_for(units);
  u64 new_bytes = u64{base->alist_bytes} + entry_bytes;
  if (new_bytes > kAlistMaxBytes) {
    errno = ERANGE;
    return -1;
  }
  u16 name[256];
  for (u32 i = 0; i < units; ++i)
    name[i] = le_u16(AttrHeader::name(attr), 2u * i);
  const bool non_resident = AttrHeader::non_resident(attr) != 0;
  const s64 lowest_vcn = non_resident ? AttrHeader::lowest_vcn(attr) : 0;
  const u32 type = AttrHeader::type(attr);
  // `attr` may move when the list value grows: everything is read now.
  const u16 instance = AttrHeader::instance(attr);

  std::vector<u8> value_copy;
  if (!non_resident && type == AT_FILE_NAME)
    value_copy.assign(AttrHeader::value(attr),
                      AttrHeader::value(attr) + AttrHeader::value_length(attr));
  // The sorted place: after the listed record found, or where the search
  // says an entry for the attribute belongs.
  AttrSearch* s = attr_search_new(base, nullptr);
  if (!s) return -1;
  // Only $FILE_NAME records of one name differ by value: for every other
  // type a listed record of the name is the same attribute.
  const bool by_value = !non_resident && type == AT_FILE_NAME;
  const int rc = attr_seek(type, units ? name : EmptyName, units,
                           CASE_SENSITIVE, lowest_vcn,
                           by_value ? value_copy.data() : nullptr,
                           by_value ? AttrHeader::value_length(attr) : 0, s);
  u32 at = 0;
  const u8* list = base->alist_copy;
  const u8* e = s->alist_entry;
  const bool found = rc == 0;
  const int err = errno;
  attr_search_free(s);
  if (!found && err != ENOENT) {
    errno = err;
    return -1;
  }
  if (!e || e < list || e > list + base->alist_bytes) {
    errno = EIO;
    return -1;
  }
  at = static_cast<u32>(e - list);
  if (found) {
    if (AlistEntry::lowest_vcn(e) == lowest_vcn) {
      errno = EEXIST;
      return -1;
    }
    at = entry_end(list, base->alist_bytes, at);
    if (!at) {
      errno = EIO;
      return -1;
    }
  }

  MallocPtr<u8> grown(static_cast<u8*>(std::calloc(1, new_bytes)));
  if (!grown) return -1;
  // The value grows first: when that fails nothing else has changed. The
  // resize may move other records out to make room, which edits entries of
  // the copy in place but never their size or order.
  if (resize_list_attr(base, static_cast<u32>(new_bytes)) != 0) return -1;
  list = base->alist_copy;
  const u32 old_bytes = base->alist_bytes;
  u8* n = grown.get();
  if (at) std::memcpy(n, list, at);
  u8* ne = n + at;
  le_put_u32(ne, AlistEntry::kType, type);
  le_put_u16(ne, AlistEntry::kLength, static_cast<u16>(entry_bytes));
  le_put_u8(ne, AlistEntry::kNameLength, static_cast<u8>(units));
  le_put_u8(ne, AlistEntry::kNameOffset, AlistEntry::kName);
  le_put_s64(ne, AlistEntry::kLowestVcn, lowest_vcn);
  le_put_u64(ne, AlistEntry::kFileRef,
             mref_make(inode->record_number,
                       FileRecord::sequence(inode->record)));
  le_put_u16(ne, AlistEntry::kInstance, instance);
  for (u32 i = 0; i < units; ++i)
    le_put_u16(ne, AlistEntry::kName + 2u * i, name[i]);
  if (old_bytes > at)
    std::memcpy(ne + entry_bytes, list + at, old_bytes - at);
  std::free(base->alist_copy);
  base->alist_copy = grown.release();
  base->alist_bytes = static_cast<u32>(new_bytes);
  base->state_bits |= IS_ALIST_DIRTY;
  return 0;
}

int alist_remove_entry(AttrSearch* search) {
  if (!search || !search->inode) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = search->base_inode ? search->base_inode
                                   : inode_base_of(search->inode);
  if (!(base->state_bits & IS_HAS_ALIST)) {
    errno = ENOENT;
    return -1;
  }
  const u8* list = base->alist_copy;
  const u32 bytes = base->alist_bytes;
  const u8* e = search->alist_entry;
  if (!e || !list || e < list || e >= list + bytes) {
    errno = EINVAL;
    return -1;
  }
  const u32 off = static_cast<u32>(e - list);
  const u32 end = entry_end(list, bytes, off);
  if (!end || !list_sound(list, bytes)) {
    errno = EIO;
    return -1;
  }
  // The entry must start where a walk of the list puts one.
  u32 walk = 0;
  while (walk < off) walk = entry_end(list, bytes, walk);
  if (walk != off) {
    errno = EIO;
    return -1;
  }
  const u32 len = end - off;
  const u32 new_bytes = bytes - len;
  MallocPtr<u8> shrunk(static_cast<u8*>(std::calloc(1, new_bytes ? new_bytes : 1)));
  if (!shrunk) return -1;
  if (resize_list_attr(base, new_bytes) != 0) return -1;
  list = base->alist_copy;
  std::memcpy(shrunk.get(), list, off);
  std::memcpy(shrunk.get() + off, list + end, bytes - end);
  std::free(base->alist_copy);
  base->alist_copy = shrunk.release();
  base->alist_bytes = new_bytes;
  base->state_bits |= IS_ALIST_DIRTY;
  search->alist_entry = nullptr;
  return 0;
}

}  // namespace oak
