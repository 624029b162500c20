// Attribute records, the one-record attribute search, and the in-memory
// parts of attribute handles.
#include "attrs/attr.h"

#include <cerrno>
#include <cstring>

#include "attrs/alist.h"
#include "attrs/attr_edit.h"
#include "attrs/inode.h"

#include "core/device.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

// Walks the attribute records of an MFT record, keeps reference-counted handles on them and copies
// their values out. Searches enter through attr_seek, which scans one record or, when the base
// inode has an attribute list, follows the list and scans the records it names with the same
// one-record walk. Both walks keep their place in an AttrSearch, so a repeated call goes on behind
// the last hit until the search is reset. attr_acquire turns a hit into a handle linked on the
// inode; attr_handles_outdated marks such handles after a change, and attr_handle_current rereads
// a marked one.
const u16 I30Name[5] = {'$', 'I', '3', '0', 0};
// The shared names are recognised by address, not by content (see shared_name), so handles can
// point at them without owning a copy. UtilityStreamName is not among them: a handle opened with
// it gets its own copy.
const u16 SdsName[5] = {'$', 'S', 'D', 'S', 0};
const u16 UtilityStreamName[10] = {'$', 'T', 'X', 'F', '_',
                                   'D', 'A', 'T', 'A', 0};

// `avail` counts the readable bytes from `attr` on. The checks build on each other: the common
// header must fit before the length is read, and the length must cover header_bytes before fields
// of the resident or non-resident form are read. Ends are summed in 64 bits so a huge value_length
// cannot wrap. A record of 0x60 bytes with value_offset 0x18 and value_length 0x50 would end at
// 0x68 and is refused.
bool attr_record_sane(const u8* attr, std::size_t avail) {
  if (!attr || avail < AttrHeader::kCommonBytes) return false;
  const u32 len = AttrHeader::length(attr);
  if (len == 0 || len % 8 != 0 || len > avail) return false;
  if (len < AttrHeader::header_bytes(attr)) return false;
  const u64 name_end = static_cast<u64>(AttrHeader::name_offset(attr)) +
                       2u * static_cast<u64>(AttrHeader::name_units(attr));
  if (AttrHeader::name_units(attr) && name_end > len) return false;
  if (!AttrHeader::non_resident(attr)) {
    const u64 value_end = static_cast<u64>(AttrHeader::value_offset(attr)) +
                          AttrHeader::value_length(attr);
    if (value_end > len) return false;
  } else if (AttrHeader::pairs_offset(attr) >= len) {
    // Not even the closing zero byte of the mapping pairs would fit.
    return false;
  }
  return true;
}

// --- Handles: the in-memory parts.

void attr_handle_prepare(AttrHandle* handle, Inode* inode, u32 type,
                         const u16* name, u32 name_len) {
  // Only these fields are written. State, refcount, sizes and the list link keep what they held,
  // so the handle has to come in zeroed, as attr_acquire's calloc leaves it. The name pointer is
  // stored, not copied, and attr_release later frees it unless it is a shared constant.
  handle->runlist = nullptr;
  handle->inode = inode;
  handle->type = type;
  handle->name = name;
  handle->name_len = name ? name_len : 0;
}

// Takes effect once: with AH_SIZES_SET on the handle a further call returns 0 and changes nothing,
// until attr_handle_current clears the bit. The unit is checked before any field is written, so
// EIO leaves the handle as it was.
int attr_handle_set_sizes(AttrHandle* handle, bool non_resident,
                          u16 record_flags, bool encrypted, bool sparse,
                          s64 allocated_size, s64 data_size,
                          s64 initialized_size, s64 compressed_size,
                          u8 compression_unit) {
  if (handle->state & AH_SIZES_SET) return 0;
  const bool compressed = (record_flags & ADF_COMPRESSION_MASK) != 0;
  u32 cblock_bits = 0;
  if (compressed || sparse) {
    // The unit comes from disk and is used as a shift: the block must fit
    // the 32-bit block size and its cluster count the 8-bit field.
    const u32 cluster_shift = (handle->inode && handle->inode->volume)
                                  ? handle->inode->volume->cluster_shift
                                  : 0;
    // With unit 4 and 4096-byte clusters (shift 12) this is 16 bits: a block of 16 clusters or
    // 65536 bytes. Unit 7 gives 128 clusters, the largest power of two that fits cblock_clusters.
    cblock_bits = compression_unit + cluster_shift;
    if (compression_unit > 7 || cblock_bits > 31) {
      errno = EIO;
      return -1;
    }
  }
  handle->data_flags = record_flags;
  if (non_resident) handle->state |= AH_NON_RESIDENT;
  if (compressed) attr_data_set_compressed(handle);
  if (encrypted) attr_data_set_encrypted(handle);
  if (sparse) attr_data_set_sparse(handle);
  handle->allocated_size = allocated_size;
  handle->data_size = data_size;
  handle->initialized_size = initialized_size;
  if (compressed || sparse) {
    handle->compressed_size = compressed_size;
    handle->cblock_clusters = static_cast<u8>(1u << compression_unit);
    handle->cblock_size = 1u << cblock_bits;
    handle->cblock_bits = static_cast<u8>(cblock_bits);
  }
  handle->state |= AH_SIZES_SET;
  return 0;
}

namespace {

// Compares addresses on purpose: attr_release uses the answer to decide whether the name is heap
// memory. A heap copy that merely spells $I30 is not shared and must be freed.
bool shared_name(const u16* name) {
  return name == EmptyName || name == I30Name || name == SdsName;
}

// A copy of exactly `units` units (read unaligned from `src`) and a closing
// zero unit; null with the allocator's errno.
u16* copy_units(const void* src, u32 units) {
  auto* copy = static_cast<u16*>(std::malloc((units + 1u) * sizeof(u16)));
  if (!copy) return nullptr;
  for (u32 i = 0; i < units; ++i) copy[i] = le_u16(src, 2u * i);
  copy[units] = 0;
  return copy;
}

// The open-handle list of an inode set up by hand may still be zeroed.
DListLink* open_list(Inode* inode) {
  if (!inode->open_attrs.next) util_dlist_init(&inode->open_attrs);
  return &inode->open_attrs;
}

}  // namespace

namespace {

// The flags and sizes of the attribute record `a` (lowest VCN 0) into the
// handle, as the record has them.
int take_sizes(AttrHandle* h, const u8* a) {
  u16 flags = AttrHeader::flags(a);
  const bool nonres = AttrHeader::non_resident(a) != 0;
  // The list's flags mean nothing to the value.
  if (h->type == AT_ATTRIBUTE_LIST) flags = 0;
  s64 allocated, data, initialized, compressed = 0;
  u8 unit = 0;
  if (nonres) {
    // A non-resident compressed value needs blocks of 2^unit clusters, so unit 0 contradicts the
    // flag. A record that is only sparse may carry unit 0 and then gets blocks of one cluster.
    if ((flags & ADF_COMPRESSION_MASK) && AttrHeader::compression_unit(a) == 0) {
      errno = EIO;
      return -1;
    }
    allocated = AttrHeader::allocated_size(a);
    data = AttrHeader::data_size(a);
    initialized = AttrHeader::initialized_size(a);
    if (flags & ADF_HAS_COMPRESSED_SIZE) {
      // Only a record laid out with the field holds it.
      if (AttrHeader::header_bytes(a) == AttrHeader::kCompressedHeaderBytes)
        compressed = AttrHeader::compressed_size(a);
      unit = AttrHeader::compression_unit(a);
    }
  } else {
    const s64 length = AttrHeader::value_length(a);
    // A resident value takes space in the record in steps of 8: a length of 13 gives an allocated
    // size of 16, while data and initialized size stay 13.
    allocated = (length + 7) & ~s64{7};
    data = initialized = length;
    if (flags & ADF_HAS_COMPRESSED_SIZE) compressed = allocated;
  }
  return attr_handle_set_sizes(h, nonres, flags, (flags & ADF_ENCRYPTED) != 0,
                               (flags & ADF_SPARSE) != 0, allocated, data,
                               initialized, compressed, unit);
}

// Names must agree unit for unit, without case folding. For length 0 the name pointer is not
// looked at, so null and EmptyName both match an unnamed handle.
bool same_attribute(const AttrHandle* h, u32 type, const u16* name,
                    u32 name_len) {
  return h->type == type && h->name_len == name_len &&
         (name_len == 0 || (name && uni_cmp_n(h->name, name, name_len) == 0));
}

}  // namespace

// Each successful call gives the caller one reference, to be returned through attr_release. When
// the search runs with a null name, it takes the first attribute of the type whatever its name,
// and the handle then receives the name found in the record.
AttrHandle* attr_acquire(Inode* inode, u32 type, const u16* name,
                         u32 name_len) {
  if (!inode || !inode->volume || !inode->record) {
    errno = EINVAL;
    return nullptr;
  }
  Volume* vol = inode->volume;
  const bool cache = !(vol->state_bits & VS_NO_CACHES);
  if (name && name_len == 0) name = EmptyName;
  DListLink* head = open_list(inode);
  if (cache) {
    // A shared handle is returned as it stands, even when marked AH_OUTDATED; the rereading is
    // left to attr_handle_current.
    for (DListLink* l = head->next; l != head; l = l->next) {
      AttrHandle* h = OAK_DLIST_ENTRY(l, AttrHandle, open_link);
      if (same_attribute(h, type, name, name_len)) {
        ++h->refcount;
        return h;
      }
    }
  }

  // Until the end of the function these smart pointers own the handle and the name, so every early
  // return frees both. Linking waits until nothing can fail any more; otherwise an error path
  // would free a handle that the inode's list still points to.
  MallocPtr<AttrHandle> handle(
      static_cast<AttrHandle*>(std::calloc(1, sizeof(AttrHandle))));
  if (!handle) return nullptr;
  MallocPtr<u16> name_copy;
  const u16* handle_name = name;
  if (name && !shared_name(name)) {
    name_copy.reset(copy_units(name, name_len));
    if (!name_copy) return nullptr;
    handle_name = name_copy.get();
  }
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> search(
      attr_search_new(inode, nullptr), attr_search_free);
  if (!search) return nullptr;
  // Lowest VCN 0 asks for the first record of the attribute, the one take_sizes expects: the sizes
  // are read from there and not from later extents.
  if (attr_seek(type, name, name_len, CASE_SENSITIVE, 0, nullptr, 0,
                search.get()) != 0)
    return nullptr;
  const u8* a = search->attr;
  if (!name) {
    name_len = AttrHeader::name_units(a);
    if (name_len == 0) {
      handle_name = EmptyName;
    } else {
      name_copy.reset(copy_units(AttrHeader::name(a), name_len));
      if (!name_copy) return nullptr;
      handle_name = name_copy.get();
    }
  }
  AttrHandle* h = handle.get();
  attr_handle_prepare(h, inode, type, handle_name, name_len);
  // The flags are the record's: a handle that wrote another compression
  // state than its record says would store blocks no reader can read.
  if (take_sizes(h, a) != 0) return nullptr;
  // Linked also without caches, to be told of changes made through
  // another handle; only shared with them.
  util_dlist_append(&h->open_link, head);
  h->state |= AH_LINKED;
  h->refcount = 1;
  name_copy.release();
  return handle.release();
}

// Only sets a mark, so it cannot fail and does no reading; each handle catches up when
// attr_handle_current is next called on it. `self` is the handle the change was made through and
// is left unmarked; null marks all matching handles.
void attr_handles_outdated(Inode* inode, u32 type, const u16* name,
                           u32 name_len, const AttrHandle* self) {
  if (!inode || !inode->open_attrs.next) return;
  DListLink* head = &inode->open_attrs;
  for (DListLink* l = head->next; l != head; l = l->next) {
    AttrHandle* h = OAK_DLIST_ENTRY(l, AttrHandle, open_link);
    if (h != self && same_attribute(h, type, name, name_len))
      h->state |= AH_OUTDATED;
  }
}

int attr_handle_current(AttrHandle* h) {
  if (!h || !h->inode) {
    errno = EINVAL;
    return -1;
  }
  if (!(h->state & AH_OUTDATED)) return 0;
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> search(
      attr_search_new(h->inode, nullptr), attr_search_free);
  if (!search) return -1;
  if (attr_seek(h->type, h->name_len ? h->name : EmptyName, h->name_len,
                CASE_SENSITIVE, 0, nullptr, 0, search.get()) != 0) {
    // An open handle whose attribute has vanished from the records is an inconsistency, not an
    // ordinary miss, so callers see EIO instead of ENOENT.
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  // The old runs may no longer match the record. AH_FULLY_MAPPED is cleared below together with
  // them, or the missing runlist would pass for a complete one.
  std::free(h->runlist);
  h->runlist = nullptr;
  // AH_SIZES_SET has to go, or attr_handle_set_sizes would return at once and keep the old sizes.
  // AH_NON_RESIDENT has to go because that function sets it but does not clear it. AH_LINKED
  // stays, as the handle remains in the inode's list.
  h->state &= ~static_cast<u32>(AH_SIZES_SET | AH_NON_RESIDENT |
                                AH_FULLY_MAPPED | AH_OUTDATED);
  // These four are written again only for compressed or sparse attributes, so values from an
  // earlier state would otherwise survive.
  h->compressed_size = 0;
  h->cblock_size = 0;
  h->cblock_bits = 0;
  h->cblock_clusters = 0;
  return take_sizes(h, search->attr);
}

void attr_release(AttrHandle* handle) {
  if (!handle) return;
  // Other holders remain, so nothing is touched. The last release unlinks before freeing, which
  // keeps the walks over open_attrs from reaching freed memory.
  if (--handle->refcount > 0) return;
  if (handle->state & AH_LINKED) util_dlist_remove(&handle->open_link);
  if ((handle->state & AH_NON_RESIDENT) && handle->runlist)
    std::free(handle->runlist);
  if (handle->name && !shared_name(handle->name))
    std::free(const_cast<u16*>(handle->name));
  std::free(handle);
}

namespace {

// The inode's file_attributes describe only its unnamed $DATA. The name is tested by address,
// which works because attr_acquire stores EmptyName for every unnamed attribute.
bool mirrors_inode(const AttrHandle* handle) {
  return handle && handle->inode && handle->type == AT_DATA &&
         handle->name == EmptyName;
}

}  // namespace

// Returns the masked bit itself, for example 0x800, and not 1. For any handle other than the
// unnamed $DATA the answer is 0, whatever the handle's own data_flags say; setting and clearing
// are ignored for such handles too.
u32 attr_data_flag_test(const AttrHandle* handle, u32 flag) {
  return mirrors_inode(handle) ? handle->inode->file_attributes & flag : 0;
}
void attr_data_flag_set(AttrHandle* handle, u32 flag) {
  if (mirrors_inode(handle)) handle->inode->file_attributes |= flag;
}
void attr_data_flag_clear(AttrHandle* handle, u32 flag) {
  if (mirrors_inode(handle)) handle->inode->file_attributes &= ~flag;
}

namespace {
// These are bits of the inode's file_attributes, a different set from the ADF_ flags in the
// attribute record. attr_handle_set_sizes switches them on from the record's flags; switching one
// off takes an explicit call of a clear function.
constexpr u32 kFaSparse = 0x200;
constexpr u32 kFaCompressed = 0x800;
constexpr u32 kFaEncrypted = 0x4000;
}  // namespace

u32 attr_data_is_compressed(const AttrHandle* h) {
  return attr_data_flag_test(h, kFaCompressed);
}
void attr_data_set_compressed(AttrHandle* h) {
  attr_data_flag_set(h, kFaCompressed);
}
void attr_data_clear_compressed(AttrHandle* h) {
  attr_data_flag_clear(h, kFaCompressed);
}
u32 attr_data_is_encrypted(const AttrHandle* h) {
  return attr_data_flag_test(h, kFaEncrypted);
}
void attr_data_set_encrypted(AttrHandle* h) {
  attr_data_flag_set(h, kFaEncrypted);
}
void attr_data_clear_encrypted(AttrHandle* h) {
  attr_data_flag_clear(h, kFaEncrypted);
}
u32 attr_data_is_sparse(const AttrHandle* h) {
  return attr_data_flag_test(h, kFaSparse);
}
void attr_data_set_sparse(AttrHandle* h) { attr_data_flag_set(h, kFaSparse); }
void attr_data_clear_sparse(AttrHandle* h) {
  attr_data_flag_clear(h, kFaSparse);
}

void attr_mark_alist_dirty(Inode* inode) {
  if (!inode) return;
  // An extent_count of -1 marks an extent inode. The list belongs to the base, so the dirty bit
  // has to land there.
  Inode* base = inode->extent_count == -1 ? inode->base_inode : inode;
  if (base) base->state_bits |= IS_ALIST_DIRTY;
}

// The caller frees the returned text. An empty conversion counts as failure too, so a non-null
// result has at least one character.
char* attr_name_to_mbs(const u16* name, u32 name_len) {
  if (!name) {
    errno = EINVAL;
    return nullptr;
  }
  char* text = nullptr;
  const int n = uni_to_locale(name, static_cast<int>(name_len), &text, 0);
  if (n <= 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}

// --- Search.

namespace {

// Where the walk of a record starts: first_attr_offset, kept inside the
// record so the cursor never points outside it.
u8* first_attribute(u8* record) {
  u32 off = FileRecord::first_attr_offset(record);
  const u32 alloc = FileRecord::bytes_allocated(record);
  if (off > alloc) off = alloc;
  return record + off;
}

}  // namespace

// Puts the search before the first attribute: `first` set means that the attribute under the
// cursor has not been examined yet, so the next scan starts with it instead of stepping over it.
// Clearing the base fields takes the search out of list mode. Whatever the search held is
// overwritten, not freed.
void attr_search_init(AttrSearch* search, Inode* inode, u8* record) {
  if (!record && inode) record = inode->record;
  search->record = record;
  search->attr = record ? first_attribute(record) : nullptr;
  search->first = 1;
  search->inode = inode;
  search->alist_entry = nullptr;
  search->base_inode = nullptr;
  search->base_record = nullptr;
  search->base_attr = nullptr;
}

AttrSearch* attr_search_new(Inode* inode, u8* record) {
  if (!record && (!inode || !inode->record)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* search = static_cast<AttrSearch*>(std::calloc(1, sizeof(AttrSearch)));
  if (!search) return nullptr;
  attr_search_init(search, inode, record);
  return search;
}

AttrSearch* attr_search_reset(AttrSearch* search) {
  if (!search) return search;
  // In list mode the cursor may stand in an extent, so the search is set up anew on the base
  // inode's record. Otherwise it keeps its record, which may be one the caller passed in without
  // an inode.
  if (search->base_inode) {
    attr_search_init(search, search->base_inode, nullptr);
    return search;
  }
  search->first = 1;
  if (search->record) search->attr = first_attribute(search->record);
  search->alist_entry = nullptr;
  return search;
}

void attr_search_free(AttrSearch* search) { std::free(search); }

// Records are sorted by type, then name, then value, so the scan can stop with ENOENT at the first
// one that sorts behind the wanted attribute. The cursor then stands where that attribute would be
// inserted, which callers rely on. AT_UNUSED matches every record, a null name any name, and
// EmptyName only unnamed records.
int attr_scan_record(u32 type, const u16* name, u32 name_len,
                     CaseMode case_mode, const void* value, u32 value_len,
                     AttrSearch* search) {
  if (!search || !search->record || !search->attr) {
    errno = EINVAL;
    return -1;
  }
  const Volume* vol = search->inode ? search->inode->volume : nullptr;
  const bool named = name && name != EmptyName;
  // Names are ordered with the volume's upcase table, so a search by name cannot run without one.
  // Unnamed searches get by without a volume.
  if (named && (!vol || !vol->upcase_table || !vol->upcase_units)) {
    errno = EINVAL;
    return -1;
  }
  u8* rec = search->record;
  // The walk stays inside the used part of the record, after its header; a
  // record whose counts contradict each other (or the volume's record size)
  // is damage.
  const u32 in_use = FileRecord::bytes_in_use(rec);
  const u32 alloc = FileRecord::bytes_allocated(rec);
  if (!mft_record_counts_ok(rec) ||
      (vol && vol->record_bytes && alloc > vol->record_bytes) ||
      search->attr < rec + FileRecord::first_attr_offset(rec)) {
    errno = EIO;
    return -1;
  }
  u64 off = static_cast<u64>(search->attr - rec);
  if (!search->first) {
    // Step past the current attribute (the end marker has nowhere to go).
    if (off + 4 > in_use) {
      errno = EIO;
      return -1;
    }
    // On the end marker the offset stays put, so calling again after the end gives ENOENT once
    // more.
    if (AttrHeader::type(rec + off) != AT_END) {
      if (!attr_record_sane(rec + off, in_use - off)) {
        errno = EIO;
        return -1;
      }
      off += AttrHeader::length(rec + off);
    }
  }
  search->first = 0;

  u16 wanted[256];  // the record's name, aligned, for the comparisons
  while (off + AttrHeader::kEndMarkerBytes <= in_use) {
    u8* a = rec + off;
    search->attr = a;
    const u32 a_type = AttrHeader::type(a);
    if (a_type == AT_END) {
      errno = ENOENT;
      return -1;
    }
    if (!attr_record_sane(a, in_use - off)) {
      errno = EIO;
      return -1;
    }
    if (type != AT_UNUSED && a_type > type) {
      errno = ENOENT;
      return -1;
    }
    if (type == AT_UNUSED) return 0;
    if (a_type == type) {
      const u32 a_units = AttrHeader::name_units(a);
      int order = 0;
      if (name == EmptyName) {
        // Unnamed records sort before named ones of the same type, so the first named one proves
        // that no unnamed one follows.
        if (a_units) {
          errno = ENOENT;
          return -1;
        }
      } else if (name) {
        // A record's name length is a single byte on disk, at most 255 units, so the name fits
        // `wanted`.
        std::memcpy(wanted, AttrHeader::name(a), 2u * a_units);
        order = uni_names_order(name, name_len, wanted, a_units, case_mode,
                                vol->upcase_table, vol->upcase_units);
        if (order < 0) {
          errno = ENOENT;
          return -1;
        }
      }
      if (order == 0) {
        if (!value) return 0;
        if (!AttrHeader::non_resident(a)) {
          const u32 a_len = AttrHeader::value_length(a);
          const u32 n = value_len < a_len ? value_len : a_len;
          const int cmp = n ? std::memcmp(value, AttrHeader::value(a), n) : 0;
          if (cmp == 0 && value_len == a_len) return 0;
          // Values order by their common prefix first, then by length. Looking for "ab" stops at
          // "abc", because the shorter value would sort before it; looking for "abc" goes on past
          // "ab".
          if ((cmp == 0 && value_len < a_len) || cmp < 0) {
            errno = ENOENT;
            return -1;
          }
        }
      }
    }
    off += AttrHeader::length(a);
  }
  // The used bytes ran out before an end marker. A sound record always has one, so this is damage
  // and not a plain miss.
  errno = EIO;
  return -1;
}

// The result is null when the search could not be created, with errno from attr_search_new, so it
// must be tested before use.
AttrSearchPtr attr_search_scoped(Inode* inode) {
  return AttrSearchPtr(attr_search_new(inode, nullptr), attr_search_free);
}

Volume* attr_handle_volume(const AttrHandle* h) {
  return h && h->inode ? h->inode->volume : nullptr;
}

bool attr_is_file_data(const AttrHandle* h) {
  return h->type == AT_DATA && h->name_len == 0;
}

bool attr_is_dir_root(const AttrHandle* h) {
  // The name is compared by address: the handle must have been acquired with I30Name itself, which
  // attr_acquire keeps uncopied.
  return h->type == AT_INDEX_ROOT && h->name == I30Name && h->inode->record &&
         (FileRecord::flags(h->inode->record) & FR_DIRECTORY);
}

namespace {

// Where an entry at `off` of a list of `bytes` bytes ends, or 0 when the
// entry is damage: shorter than its header, of length 0, reaching past the
// list, or with its name outside itself.
u32 alist_entry_end(const u8* list, u32 bytes, u32 off) {
  // More lenient than the check that list edits make in alist.cc, which also wants lengths in
  // multiples of 8. An entry can therefore be readable here and still be refused by
  // alist_remove_entry.
  if (off > bytes || bytes - off < AlistEntry::kHeaderBytes) return 0;
  const u8* e = list + off;
  const u32 len = AlistEntry::length(e);
  if (len < AlistEntry::kHeaderBytes || len > bytes - off) return 0;
  const u32 name_end = AlistEntry::name_offset(e) +
                       2u * AlistEntry::name_length(e);
  if (AlistEntry::name_length(e) && name_end > len) return 0;
  return off + len;
}

// The entry's name, copied out aligned.
u32 alist_entry_name(const u8* e, u16* out) {
  // `out` must have room for the entry's whole name. The length is one byte, so 256 units are
  // enough; a smaller buffer needs the length checked first.
  const u32 units = AlistEntry::name_length(e);
  const u8* p = e + AlistEntry::name_offset(e);
  for (u32 i = 0; i < units; ++i) out[i] = le_u16(p, 2u * i);
  return units;
}

// Puts a search that left its base record (for an extent) back there.
void back_to_base(AttrSearch* s) {
  // base_inode stays set, so the search remains in list mode and keeps its list position. `first`
  // is left alone as well.
  if (!s->base_inode) return;
  s->inode = s->base_inode;
  s->record = s->base_record;
  u8* rec = s->record;
  const u32 alloc = FileRecord::bytes_allocated(rec);
  if (s->base_attr && s->base_attr >= rec && s->base_attr < rec + alloc)
    s->attr = s->base_attr;
  else
    s->attr = first_attribute(rec);
}

// alist_entry is kept on purpose: drop_unreachable_i30_entry reads it afterwards to learn which
// entry failed.
int list_damage(AttrSearch* s) {
  back_to_base(s);
  errno = EIO;
  return -1;
}

// Moves the search onto the record that `ref` names: the current one, the
// base, or an extent of the base. 0, or -1 with EIO.
int enter_record(AttrSearch* s, Inode* base, MftRef ref) {
  const u64 number = mref_record(ref);
  const u16 seq = mref_sequence(ref);
  Inode* target;
  if (number == s->inode->record_number) {
    target = s->inode;
  } else if (number == base->record_number) {
    target = base;
  } else {
    target = inode_load_extent(base, ref);
    if (!target || !target->record) {
      errno = EIO;
      return -1;
    }
  }
  // A sequence of 0 in the reference means no check. Any other value must equal the record's own,
  // or the record has been reused since the entry was written.
  if (seq != 0 && seq != FileRecord::sequence(target->record)) {
    errno = EIO;
    return -1;
  }
  // The attribute cursor still points into the old record here; the caller sets it for the new
  // one.
  if (target != s->inode) {
    s->inode = target;
    s->record = target->record;
  }
  return 0;
}

bool empty_arguments(const u16* name, u32 name_len, s64 lowest_vcn,
                     const void* value, u32 value_len) {
  return !name && !name_len && !lowest_vcn && !value && !value_len;
}

// Not found through the list (step 7 of the walk).
int list_not_found(u32 type, const u16* name, u32 name_len,
                   CaseMode case_mode, const void* value, u32 value_len,
                   AttrSearch* s) {
  if (type == AT_UNUSED || type == AT_END) {
    // An enumeration has run through the list. Scanning the base record for AT_END leaves the
    // cursor on its end marker and returns ENOENT.
    attr_search_reset(s);
    return attr_scan_record(AT_END, nullptr, 0, CASE_SENSITIVE, nullptr, 0, s);
  }
  // Leave list mode on the base record; the list position stays where an
  // entry for the attribute belongs.
  Inode* base = s->base_inode;
  s->inode = base;
  s->record = s->base_record;
  s->attr = first_attribute(s->record);
  s->first = 1;
  s->base_inode = nullptr;
  s->base_record = nullptr;
  s->base_attr = nullptr;
  // The list did not offer the attribute, so a match in the base record itself is stepped over.
  // The loop ends with the scan's errno: ENOENT with the cursor at the insertion place, or EIO.
  while (attr_scan_record(type, name, name_len, case_mode, value, value_len,
                          s) == 0) {
  }
  return -1;
}

}  // namespace

// Walks the sorted list entries, enters the record each fitting entry names and finds the
// attribute there by its instance number. On a miss alist_entry marks where a new entry belongs,
// which alist_insert_entry uses. The base's record and cursor are saved on the first call, so
// errors found on the way can put the search back there.
int attr_scan_list(u32 type, const u16* name, u32 name_len, CaseMode case_mode,
                   s64 lowest_vcn, const void* value, u32 value_len,
                   AttrSearch* search) {
  if (!search || !search->record || !search->attr || !search->inode) {
    errno = EINVAL;
    return -1;
  }
  if (!search->base_inode) {
    search->base_inode = search->inode;
    search->base_record = search->record;
    search->base_attr = search->attr;
  } else if (search->record == search->base_record) {
    search->base_attr = search->attr;
  }
  Inode* base = search->base_inode;
  const Volume* vol = base->volume;
  const bool named = name && name != EmptyName;
  if (named && (!vol || !vol->upcase_table || !vol->upcase_units)) {
    errno = EINVAL;
    return -1;
  }
  if (type == AT_END)
    return list_not_found(type, name, name_len, case_mode, value, value_len,
                          search);

  const u8* list = base->alist_copy;
  const u32 bytes = base->alist_bytes;
  if (!list && bytes) return list_damage(search);

  // Where the walk starts.
  const bool fresh = search->alist_entry == nullptr;
  u32 off = 0;
  u32 prev_type_below = 0;  // the entry before the start has a type < 0x20
  if (!fresh) {
    const u8* at = search->alist_entry;
    if (!list || at < list || at > list + bytes) return list_damage(search);
    off = static_cast<u32>(at - list);
    // `first` clear means the entry at alist_entry was already returned, so the walk steps behind
    // it. `first` set together with a list position means the entry is still due.
    if (!search->first && off < bytes) {
      const u32 end = alist_entry_end(list, bytes, off);
      if (!end) return list_damage(search);
      prev_type_below = AlistEntry::type(list + off) < AT_ATTRIBUTE_LIST;
      off = end;
    }
  }
  const bool started_with_flag = search->first != 0;
  search->first = 0;

  // Enumeration yields the base record's own $ATTRIBUTE_LIST in its sorted
  // place.
  if (type == AT_UNUSED && off < bytes && alist_entry_end(list, bytes, off) &&
      AlistEntry::type(list + off) > AT_ATTRIBUTE_LIST &&
      ((fresh && started_with_flag) || prev_type_below)) {
    // The attribute list is yielded only in a plain enumeration; a name, value or VCN given
    // without a type has no meaning here.
    if (!empty_arguments(name, name_len, lowest_vcn, value, value_len)) {
      errno = EINVAL;
      return -1;
    }
    back_to_base(search);
    search->attr = first_attribute(search->record);
    search->first = 1;
    if (attr_scan_record(AT_ATTRIBUTE_LIST, nullptr, 0, CASE_SENSITIVE,
                         nullptr, 0, search) != 0) {
      return list_damage(search);
    }
    // The list position is the entry still waiting, and `first` makes the next call start on it.
    // With entries of types 0x10 and 0x30, successive calls yield 0x10, then the list attribute
    // 0x20, then 0x30. On that third call neither condition above holds, so 0x20 is not yielded
    // twice.
    search->alist_entry = const_cast<u8*>(list + off);
    search->first = 1;
    return 0;
  }

  u16 entry_name[256];
  u16 next_name[256];
  for (;;) {
    if (off >= bytes) {
      search->alist_entry = const_cast<u8*>(list) + bytes;
      return list_not_found(type, name, name_len, case_mode, value, value_len,
                            search);
    }
    const u32 end = alist_entry_end(list, bytes, off);
    const u8* e = list + off;
    search->alist_entry = const_cast<u8*>(e);
    if (!end) return list_damage(search);
    const u32 e_type = AlistEntry::type(e);
    const u32 e_units = alist_entry_name(e, entry_name);
    if (type != AT_UNUSED) {
      if (e_type > type)
        return list_not_found(type, name, name_len, case_mode, value,
                              value_len, search);
      if (e_type != type) {
        off = end;
        continue;
      }
      if (name == EmptyName) {
        if (e_units)
          return list_not_found(type, name, name_len, case_mode, value,
                                value_len, search);
      } else if (name) {
        const int order =
            uni_names_order(name, name_len, entry_name, e_units, case_mode,
                            vol->upcase_table, vol->upcase_units);
        if (order < 0)
          return list_not_found(type, name, name_len, case_mode, value,
                                value_len, search);
        if (order > 0) {
          off = end;
          continue;
        }
      }
      // The last entry of the attribute that starts at or below the VCN.
      if (lowest_vcn && end < bytes) {
        const u32 next_end = alist_entry_end(list, bytes, end);
        const u8* n = list + end;
        if (next_end && AlistEntry::type(n) == e_type &&
            AlistEntry::lowest_vcn(n) <= lowest_vcn) {
          const u32 n_units = alist_entry_name(n, next_name);
          if (uni_names_match(entry_name, e_units, next_name, n_units,
                              CASE_SENSITIVE, nullptr, 0)) {
            off = end;
            continue;
          }
        }
      }
    }

    // Into the record that holds the listed attribute.
    if (enter_record(search, base, AlistEntry::file_ref(e)) != 0)
      return list_damage(search);
    // The instance number tells apart attributes of one record that share type and name. Type and
    // name must still agree with the entry; a mismatch means list and record contradict each
    // other.
    const u16 instance = AlistEntry::instance(e);
    search->attr = first_attribute(search->record);
    search->first = 1;
    while (attr_scan_record(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0,
                            search) == 0) {
      u8* a = search->attr;
      if (AttrHeader::instance(a) != instance) continue;
      const u32 a_units = AttrHeader::name_units(a);
      bool same = AttrHeader::type(a) == e_type && a_units == e_units;
      for (u32 i = 0; same && i < a_units; ++i)
        same = le_u16(AttrHeader::name(a), 2u * i) == entry_name[i];
      if (!same) return list_damage(search);
      if (type == AT_UNUSED || !value) return 0;
      if (!AttrHeader::non_resident(a) &&
          AttrHeader::value_length(a) == value_len &&
          (value_len == 0 ||
           std::memcmp(AttrHeader::value(a), value, value_len) == 0))
        return 0;
    }
    // ENOENT means that the record ended without an attribute of this instance that also fits the
    // value, and the next entry is tried. This is how one $FILE_NAME among several is found by its
    // value.
    if (errno != ENOENT) return list_damage(search);
    search->alist_entry = const_cast<u8*>(e);
    off = end;
  }
}

namespace {

// The repair of a checker mount: a listed $I30 index attribute that cannot
// be reached loses its list entry, so the index can be rebuilt. Only an
// $I30 entry that is itself sound and lies inside the list is dropped (the
// removal refuses any other); the list is marked for write-back. When the
// removal fails the list keeps its entry.
void drop_unreachable_i30_entry(AttrSearch* search) {
  Inode* base = search->base_inode ? search->base_inode : search->inode;
  if (!base || !base->alist_copy || !search->alist_entry) return;
  const u8* list = base->alist_copy;
  const u32 bytes = base->alist_bytes;
  const u8* e = search->alist_entry;
  // Unlike in the walk, a position right behind the last entry is refused: there is no entry to
  // drop.
  if (e < list || e >= list + bytes) return;
  const u32 off = static_cast<u32>(e - list);
  if (!alist_entry_end(list, bytes, off)) return;
  const u32 type = AlistEntry::type(e);
  if ((type != AT_INDEX_ROOT && type != AT_INDEX_ALLOCATION) ||
      AlistEntry::name_length(e) != kI30NameUnits)
    return;
  u16 units[kI30NameUnits];
  alist_entry_name(e, units);
  if (uni_cmp_n(units, I30Name, kI30NameUnits) != 0) return;
  if (alist_remove_entry(search) != 0) return;
  // The records after a resident list moved: the search starts again on
  // the base.
  search->alist_entry = nullptr;
  if (search->base_inode) back_to_base(search);
  search->attr = first_attribute(search->record);
  // The search is still in list mode when base_inode is set, so the saved cursor has to follow the
  // new one.
  search->base_attr = search->base_inode ? search->attr : nullptr;
  search->first = 1;
}

}  // namespace

int attr_seek(u32 type, const u16* name, u32 name_len, CaseMode case_mode,
              s64 lowest_vcn, const void* value, u32 value_len,
              AttrSearch* search) {
  if (!search || !search->record || !search->attr) {
    errno = EINVAL;
    return -1;
  }
  if (name && name != EmptyName) {
    const Volume* vol = search->inode ? search->inode->volume : nullptr;
    if (!vol || !vol->upcase_table || !vol->upcase_units) {
      errno = EINVAL;
      return -1;
    }
  }
  const Inode* base = search->base_inode ? search->base_inode : search->inode;
  // The list attribute itself is looked up directly in the search's current record. Resizing the
  // list depends on this, as it must find the attribute without going through the list being
  // changed.
  if (!base || !(base->state_bits & IS_HAS_ALIST) ||
      type == AT_ATTRIBUTE_LIST) {
    return attr_scan_record(type, name, name_len, case_mode, value, value_len,
                            search);
  }
  const int rc = attr_scan_list(type, name, name_len, case_mode, lowest_vcn,
                                value, value_len, search);
  if (rc != 0 && errno == EIO && (type == AT_INDEX_ROOT ||
                                  type == AT_INDEX_ALLOCATION) &&
      name && name_len == kI30NameUnits &&
      uni_cmp_n(name, I30Name, kI30NameUnits) == 0 && base->volume &&
      (base->volume->state_bits & VS_REPAIR_MODE)) {
    // The failed search stays failed: rc is still -1 and the caller sees EIO. The removal only
    // helps later searches, which no longer meet the entry.
    ErrnoKeeper keep;
    drop_unreachable_i30_entry(search);
  }
  return rc;
}

// Returns 0 both when the type exists (the cursor is on its first record) and when a higher type
// follows (the cursor is on that one). If the type belongs at the very end the result is -1 with
// ENOSPC, and the cursor stands on the end marker.
int attr_seek_insert_point(u32 type, AttrSearch* search) {
  if (attr_seek(type, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, search) == 0)
    return 0;
  if (errno != ENOENT) return -1;
  if (AttrHeader::type(search->attr) == AT_END) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

s64 attr_record_value_length(const u8* attr) {
  if (!attr) {
    errno = EINVAL;
    return 0;
  }
  // 0 is a valid length as well as the error result, so errno is cleared to let callers tell them
  // apart.
  errno = 0;
  if (!AttrHeader::non_resident(attr)) return AttrHeader::value_length(attr);
  return AttrHeader::data_size(attr);
}

// No buffer size is passed: `buffer` must hold as many bytes as attr_record_value_length reports.
// A return of 0 is an empty value when errno is 0 and a failure otherwise.
s64 attr_record_copy_value(Volume* vol, const u8* attr, void* buffer) {
  if (!vol || !attr || !buffer) {
    errno = EINVAL;
    return 0;
  }
  // The bytes are copied as stored, so any flagged attribute is refused. The attribute list is
  // exempt because its flags carry no meaning.
  if (AttrHeader::type(attr) != AT_ATTRIBUTE_LIST && AttrHeader::flags(attr)) {
    errno = EOPNOTSUPP;
    return 0;
  }
  u8* out = static_cast<u8*>(buffer);
  if (!AttrHeader::non_resident(attr)) {
    const u64 end = static_cast<u64>(AttrHeader::value_offset(attr)) +
                    AttrHeader::value_length(attr);
    if (end > AttrHeader::length(attr)) {
      errno = EIO;
      return 0;
    }
    std::memcpy(out, AttrHeader::value(attr), AttrHeader::value_length(attr));
    errno = 0;
    return AttrHeader::value_length(attr);
  }
  const s64 size = AttrHeader::data_size(attr);
  if (size == 0) {
    errno = 0;
    return 0;
  }
  const int shift = vol->cluster_shift;
  const s64 allocated = AttrHeader::allocated_size(attr);
  if (size < 0 || allocated < size || !vol->device) {
    errno = EIO;
    return 0;
  }
  // Damaged pairs are damage like any other (EIO from the decoder).
  MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, attr, nullptr));
  if (!rl) {
    if (errno == ERANGE) errno = EIO;
    return 0;
  }
  // Only the bytes below the data size are read, run by run, straight into
  // the buffer; every run must be real, inside the allocation and inside the
  // volume.
  const s64 alloc_clusters = (allocated >> shift) +
                             ((allocated & ((s64{1} << shift) - 1)) != 0);
  s64 done = 0;
  // The loop needs no run count. The closing entry has length 0 and fails the first test, so runs
  // that end before the data size give EIO. The last test demands that each run starts where the
  // previous one stopped.
  for (const RunEntry* e = rl.get(); done < size; ++e) {
    s64 run_end, at, run_bytes;
    if (e->length <= 0 || e->lcn < 0 ||
        __builtin_add_overflow(e->vcn, e->length, &run_end) ||
        run_end > alloc_clusters ||
        __builtin_add_overflow(e->lcn, e->length, &run_end) ||
        run_end > vol->cluster_count ||
        __builtin_mul_overflow(e->length, s64{1} << shift, &run_bytes) ||
        __builtin_mul_overflow(e->lcn, s64{1} << shift, &at) ||
        (e->vcn << shift) != done) {
      errno = EIO;
      return 0;
    }
    // The last run is cut at the data size. For 10000 bytes in 4096-byte clusters, a run of 2
    // clusters gives 8192 bytes and the next run only 1808.
    const s64 n = run_bytes < size - done ? run_bytes : size - done;
    if (dev_read_at(vol->device, at, n, out + done) != n) {
      errno = EIO;
      return 0;
    }
    done += n;
  }
  errno = 0;
  return size;
}

}  // namespace oak
