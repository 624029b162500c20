// Attribute records and attribute search: the on-disk AttrHeader and
// AlistEntry layouts, attribute type codes and data flags, the open
// attribute handle (AttrHandle) and the search cursor (AttrSearch) that walks
// one MFT record, or an inode's attribute list into its extent records.
//
// The AttrHeader layout, type codes and data flags: core/attr_header.h.
//
// AlistEntry (one entry of the $ATTRIBUTE_LIST value):
//   0x00 u32 type   0x04 u16 length   0x06 u8 name_length   0x07 u8 name_offset
//   0x08 s64 lowest_vcn   0x10 u64 file_ref (MftRef)   0x18 u16 instance
//   0x1a     name (UTF-16), zero padding to length (a multiple of 8)
//
// Records and attributes are byte buffers (u8*); the structs below name the
// layout and give field accessors. attr_record_sane checks that an attribute
// record's own offsets lie inside it before anything else reads them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/le.h"
#include "core/list.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct RunEntry;

// True when the attribute record at `attr`, with `avail` bytes from its start
// to the end of the used part of its MFT record, is self-consistent: the
// length is a non-zero multiple of 8 and within avail, the header of its form
// fits in the length, the name lies inside the length, and (resident) the
// value, or (non-resident) the mapping-pairs offset, lies inside the length.
// Does not accept the end marker; test for it first.
bool attr_record_sane(const u8* attr, std::size_t avail);

struct AlistEntry {
  static constexpr std::size_t kType = 0x00;
  static constexpr std::size_t kLength = 0x04;
  static constexpr std::size_t kNameLength = 0x06;
  static constexpr std::size_t kNameOffset = 0x07;
  static constexpr std::size_t kLowestVcn = 0x08;
  static constexpr std::size_t kFileRef = 0x10;
  static constexpr std::size_t kInstance = 0x18;
  static constexpr std::size_t kName = 0x1a;
  static constexpr u32 kHeaderBytes = 0x1a;

  static u32 type(const u8* e) { return le_u32(e, kType); }
  static u16 length(const u8* e) { return le_u16(e, kLength); }
  static u8 name_length(const u8* e) { return le_u8(e, kNameLength); }
  static u8 name_offset(const u8* e) { return le_u8(e, kNameOffset); }
  static s64 lowest_vcn(const u8* e) { return le_s64(e, kLowestVcn); }
  static u64 file_ref(const u8* e) { return le_u64(e, kFileRef); }
  static u16 instance(const u8* e) { return le_u16(e, kInstance); }
  // Entry bytes for a name of `units` units.
  static constexpr u32 bytes_for(u32 units) {
    return (kHeaderBytes + 2 * units + 7) & ~7u;
  }
};

// Shared names, compared by address before content; never copied or freed.
// EmptyName (attrs/unicode.h) marks an unnamed attribute (length 0).
extern const u16 I30Name[5];  // "$I30", 4 units and a zero unit
extern const u16 SdsName[5];  // "$SDS", 4 units and a zero unit
constexpr u32 kI30NameUnits = 4;
constexpr u32 kSdsNameUnits = 4;
// The $LOGGED_UTILITY_STREAM name that must stay resident ("$TXF_DATA").
extern const u16 UtilityStreamName[10];
constexpr u32 kUtilityStreamNameUnits = 9;

// AttrHandle.state bits.
enum AttrHandleState : u32 {
  AH_SIZES_SET = 0x1,
  AH_NON_RESIDENT = 0x2,
  AH_NEWLY_NON_RESIDENT = 0x4,
  AH_FULLY_MAPPED = 0x8,
  AH_APPENDING = 0x10,
  AH_COMPRESS_FLUSH = 0x20,
  AH_LINKED = 0x40,
  // Another handle changed the attribute's runs or sizes: the next use
  // reads them from the record again.
  AH_OUTDATED = 0x80,
};

// An open attribute of an inode; reference counted.
struct AttrHandle {
  RunEntry* runlist;  // mapped runs, owned; null until mapped
  Inode* inode;       // owning inode, not owned
  u32 type;           // AttrTypeCode
  u16 data_flags;     // copy of AttrHeader.flags
  const u16* name;    // own copy (malloc) or a shared name
  u32 name_len;       // units; 0 when unnamed
  u32 state;          // AttrHandleState
  s64 allocated_size;
  s64 data_size;
  s64 initialized_size;
  s64 compressed_size;  // only when data_flags & 0x8001
  u32 cblock_size;      // 1 << (compression unit + cluster shift)
  u8 cblock_bits;       // log2 of cblock_size
  u8 cblock_clusters;   // 1 << compression unit
  s8 spare_runs;        // runlist entries kept free at its end
  DListLink open_link;  // in Inode.open_attrs
  s32 refcount;
};

// The cursor of an attribute search within one file.
struct AttrSearch {
  u8* record;         // FileRecord being scanned
  u8* attr;           // current attribute; after ENOENT the insertion point
  int first;          // 1: the next scan looks at attr itself
  Inode* inode;       // owner of record; null for a bare record
  u8* alist_entry;    // current entry in the base inode's list copy
  Inode* base_inode;  // set by the first search through the list
  u8* base_record;
  u8* base_attr;
};

// --- Handles.
// Opens the attribute of the type and name (null: the first of the type,
// whatever its name; EmptyName: the unnamed one). Unless the volume has
// VS_NO_CACHES, an open handle of the same type and name on the inode is
// shared (one more reference). Every handle is linked to its inode all the
// same, so that a change made through one marks the others outdated. The
// handle carries its own copy of the name (or a shared name) and the
// flags and sizes of the record whose lowest VCN is 0, as the record has
// them.
// Null with errno: EINVAL (no inode, volume or record), the search's errno
// (ENOENT when absent, EIO for damage), EIO for a compressed record whose
// compression unit is 0 or too large; nothing stays allocated.
AttrHandle* attr_acquire(Inode* inode, u32 type, const u16* name, u32 name_len);
// Drops one reference; the last one unlinks the handle from its inode and
// frees its runlist and name. Null is ignored.
void attr_release(AttrHandle* handle);
// After a change of the attribute (type, name) of the inode through
// `self` (null: through none of them): every other open handle of it is
// marked outdated.
void attr_handles_outdated(Inode* inode, u32 type, const u16* name,
                           u32 name_len, const AttrHandle* self);
// Brings an outdated handle in line with its record again: flags and sizes
// read afresh, the runs mapped again on demand. 0 (also for a current
// handle), or -1 with errno (EIO when the attribute is gone).
int attr_handle_current(AttrHandle* handle);
void attr_handle_prepare(AttrHandle* handle, Inode* inode, u32 type,
                         const u16* name, u32 name_len);
// Sets the sizes once (state bit 0x1). 0, or -1 with EIO for a compression
// unit that does not describe a block this library can hold.
int attr_handle_set_sizes(AttrHandle* handle, bool non_resident,
                          u16 record_flags, bool encrypted, bool sparse,
                          s64 allocated_size, s64 data_size,
                          s64 initialized_size, s64 compressed_size,
                          u8 compression_unit);

// --- Search. case_mode: 0 exact, else ignoring case.
// A new search on the inode's record, or on a bare record when inode is null.
// Null with EINVAL when both are null, or the allocator's errno.
AttrSearch* attr_search_new(Inode* inode, u8* record);
void attr_search_init(AttrSearch* search, Inode* inode, u8* record);
AttrSearch* attr_search_reset(AttrSearch* search);
void attr_search_free(AttrSearch* search);
// A search freed at the end of its scope.
using AttrSearchPtr = std::unique_ptr<AttrSearch, void (*)(AttrSearch*)>;
// A new search of the inode's records, owned by the scope; null with errno.
AttrSearchPtr attr_search_scoped(Inode* inode);
// The volume of the handle's inode; null for a null handle or inode.
Volume* attr_handle_volume(const AttrHandle* handle);
// The handle is the unnamed $DATA of its inode.
bool attr_is_file_data(const AttrHandle* handle);
// The handle is the $I30 $INDEX_ROOT of a directory's record.
bool attr_is_dir_root(const AttrHandle* handle);

// name: null = any name, EmptyName = unnamed only. value: null = any.
// 0 with search->attr on the record found; -1 with errno: ENOENT (search at
// the sorted insertion point), EIO (damage), EINVAL. Files with an
// attribute list are searched through it (all types but the list's own).
// On a VS_REPAIR_MODE volume, a list search for the $I30 $INDEX_ROOT or
// $INDEX_ALLOCATION that fails with EIO drops the list entry it could not
// follow, when that entry is itself sound and inside the list and the list
// is resident: the record's list value shrinks, the copy is replaced,
// IS_ALIST_DIRTY and IS_RECORD_DIRTY are set and the search starts again on
// the base record. The EIO is still returned.
int attr_seek(u32 type, const u16* name, u32 name_len, CaseMode case_mode,
              s64 lowest_vcn, const void* value, u32 value_len,
              AttrSearch* search);
// 0 (found, or at a non-end insertion point), -1 with ENOSPC at the end
// marker, else the search's errno.
int attr_seek_insert_point(u32 type, AttrSearch* search);
int attr_scan_record(u32 type, const u16* name, u32 name_len,
                     CaseMode case_mode, const void* value, u32 value_len,
                     AttrSearch* search);
// The search through the base inode's attribute list (Inode.alist_copy)
// into the records it names, loading extent records on demand. With a
// lowest VCN it lands on the last extent of the attribute that starts at or
// below it; enumeration (type 0) yields the base record's $ATTRIBUTE_LIST
// in its sorted place. Not found: the search is back on the base record at
// its insertion point (ENOENT), AttrSearch.alist_entry where an entry for
// the attribute belongs. Damage (EIO: an entry shorter than its header, of
// length 0, reaching past the list or with its name past its end; a
// sequence number that does not match; an extent that cannot be read; a
// listed instance of another type or name) puts the search back on the
// base record, alist_entry on the entry at fault. attr_seek on a
// VS_REPAIR_MODE volume then drops a sound $I30 index entry it could not
// follow (see attr_seek).
int attr_scan_list(u32 type, const u16* name, u32 name_len, CaseMode case_mode,
                   s64 lowest_vcn, const void* value, u32 value_len,
                   AttrSearch* search);

// Value length (resident) or data size (non-resident); errno 0. 0 with EINVAL
// for null.
s64 attr_record_value_length(const u8* attr);
// Copies the value of a record that has no handle (an attribute list being
// loaded) into buffer, which holds the value length or data size. Only
// $ATTRIBUTE_LIST or records without data flags are read. Bytes copied with
// errno 0 (0 for an empty value), or 0 with errno: EINVAL (null
// arguments), EOPNOTSUPP (compressed, encrypted or sparse), EIO (a value
// outside its record; runs that are holes, unmapped, outside the
// allocation or the volume, or end before the data size; damaged pairs; a
// short read). Only the bytes below the data size are read.
s64 attr_record_copy_value(Volume* vol, const u8* attr, void* buffer);

// --- The inode-attribute mirror of the unnamed $DATA's state.
u32 attr_data_flag_test(const AttrHandle* handle, u32 flag);
void attr_data_flag_set(AttrHandle* handle, u32 flag);
void attr_data_flag_clear(AttrHandle* handle, u32 flag);
u32 attr_data_is_compressed(const AttrHandle* handle);
void attr_data_set_compressed(AttrHandle* handle);
void attr_data_clear_compressed(AttrHandle* handle);
u32 attr_data_is_encrypted(const AttrHandle* handle);
void attr_data_set_encrypted(AttrHandle* handle);
void attr_data_clear_encrypted(AttrHandle* handle);
u32 attr_data_is_sparse(const AttrHandle* handle);
void attr_data_set_sparse(AttrHandle* handle);
void attr_data_clear_sparse(AttrHandle* handle);

void attr_mark_alist_dirty(Inode* inode);
char* attr_name_to_mbs(const u16* name, u32 name_len);

// Frees *p when present and clears it.
template <class T>
inline void attr_free_ptr(T** p) {
  if (p && *p) {
    std::free(*p);
    *p = nullptr;
  }
}

}  // namespace oak
