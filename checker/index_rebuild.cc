#include "checker/index_rebuild.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/alist.h"
#include "attrs/attr_edit.h"
#include "attrs/collate.h"
#include "attrs/cluster.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "checker/metadata.h"
#include "checker/run_util.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "toolsupport/attrdef_table.h"
#include "toolsupport/default_sd.h"
#include "attrs/attr_read.h"
#include "toolsupport/tool_util.h"

namespace oak {

namespace {

constexpr s64 kUnixEpochNtfs = 0x019DB1DED53E8000LL;
constexpr u64 kKeepSizes = ~u64{0};

// Records 12 to 15 are reserved and never hold a name worth indexing.
constexpr u64 kReservedFirst = 12;
constexpr u64 kReservedLast = 15;
constexpr u64 kFirstUserRecord = 16;
constexpr u64 kRootRecord = 5;

// The empty root's value and node sizes.
constexpr u32 kEmptyRootBytes = 48;
constexpr u32 kEmptyNodeBytes = 0x20;
constexpr u32 kEndEntryBytes = 0x10;
constexpr u16 kEntryIsLast = 0x2;

int fail(int err) {
  errno = err;
  return -1;
}

struct SearchFree {
  void operator()(AttrSearch* s) const { attr_search_free(s); }
};
using SearchPtr = std::unique_ptr<AttrSearch, SearchFree>;

// One $FILE_NAME value of a file, copied out of its record after its bytes
// were found to lie inside the attribute record and to hold the whole name.
struct NameCopy {
  std::vector<u8> value;  // exactly FileNameValue::bytes_for(name length)
  u8 space() const { return FileNameValue::name_space(value.data()); }
};

// Copies the value of the $FILE_NAME record at `attr` (found by a search,
// which checked that the record lies in its MFT record). False with EINVAL
// when the value leaves its attribute record or cannot hold its name.
bool copy_file_name(const u8* attr, NameCopy* out) {
  const u32 len = AttrHeader::length(attr);
  if (AttrHeader::non_resident(attr) || len < AttrHeader::kResidentHeaderBytes) {
    errno = EINVAL;
    return false;
  }
  const u32 off = AttrHeader::value_offset(attr);
  const u32 vlen = AttrHeader::value_length(attr);
  if (!le_fits(len, off, vlen) ||
      !filename_value_fits(attr + off, vlen) ||
      FileNameValue::name_length(attr + off) == 0) {
    errno = EINVAL;
    return false;
  }
  const u8* v = attr + off;
  const u32 bytes = FileNameValue::bytes_for(FileNameValue::name_length(v));
  out->value.assign(v, v + bytes);
  return true;
}

// Every $FILE_NAME of the inode (through its attribute list when it has
// one), in record order. 0, or -1 with errno: EINVAL for a value that does
// not fit its record, the search's errno for damage. ENOENT from the search
// ends the walk.
int collect_file_names(Inode* inode, std::vector<NameCopy>* names) {
  SearchPtr search(attr_search_new(inode, nullptr));
  if (!search) return -1;
  for (;;) {
    if (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                  search.get()) != 0) {
      if (errno == ENOENT) return 0;
      return -1;
    }
    NameCopy n;
    if (!copy_file_name(search->attr, &n)) return -1;
    names->push_back(std::move(n));
  }
}

// The first $FILE_NAME of the inode must be there and lie inside its
// attribute record.
int first_name_sound(Inode* inode) {
  SearchPtr search(attr_search_new(inode, nullptr));
  if (!search) return -1;
  if (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                search.get()) != 0)
    return -1;
  NameCopy n;
  return copy_file_name(search->attr, &n) ? 0 : -1;
}

// Whether the name's type passes the filter (-1: every type).
bool filter_takes(int filter, u8 space) {
  return filter < 0 || static_cast<int>(space) == filter;
}

// After index_insert_filename failed with EEXIST: 0 when the entry of that
// key names the same record (the name is indexed already), else -1 with
// EEXIST.
int already_indexed(Inode* dir, const NameCopy& n, u64 record) {
  IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits);
  if (!c) return -1;
  int r = index_seek_key(n.value.data(), static_cast<int>(n.value.size()), c);
  bool same = r == 0 && c->entry &&
              mref_record(IndexKeyEntry::file_ref(c->entry)) == record;
  index_cursor_free(c);
  return same ? 0 : fail(EEXIST);
}

// The base record of `inode` names a directory.
bool is_directory(const Inode* inode) {
  return (FileRecord::flags(inode->record) & FR_DIRECTORY) != 0;
}

}  // namespace

s64 chk_time_stamp() { return kUnixEpochNtfs; }

namespace {

// The fixed head of an index root value of `vol` (type, rule, block size,
// blocks per index block; 16 bytes at v). False with EINVAL for a block size
// that is not a power of two of at least one sector when smaller than a
// cluster, or not a whole number of clusters.
bool put_root_head(const Volume* vol, u8* v, u32 indexed_type,
                   u32 collation_rule) {
  const u32 block = vol->index_block_bytes;
  u32 units = 0;
  if (block < vol->cluster_bytes) {
    // Index VCNs then count 512-byte units whatever the sector size (the
    // lookup's VCN shift is 9), and so does this byte, as the formatter and
    // directory creation write it; a 4 KiB sector does not make it 1.
    const u32 sector = vol->sector_bytes;
    if (sector == 0 || block < sector || block < 512 ||
        (block & (block - 1)) != 0) {
      errno = EINVAL;
      return false;
    }
    units = block / 512;
  } else {
    if (vol->cluster_bytes == 0 || block % vol->cluster_bytes != 0) {
      errno = EINVAL;
      return false;
    }
    units = block / vol->cluster_bytes;
  }
  if (units == 0 || units > 0xff) {
    errno = EINVAL;
    return false;
  }
  le_put_u32(v, IndexRootValue::kIndexedType,
             indexed_type == AT_FILE_NAME ? u32{AT_FILE_NAME} : u32{0});
  le_put_u32(v, IndexRootValue::kCollationRule, collation_rule);
  le_put_u32(v, IndexRootValue::kBlockSize, block);
  le_put_u8(v, IndexRootValue::kBlockClusters, static_cast<u8>(units));
  return true;
}

}  // namespace

int chk_create_index_root(Inode* inode, const u16* name, u32 name_len,
                          u32 indexed_type, u32 collation_rule) {
  if (!inode || !inode->volume || name_len > 255) return fail(EINVAL);
  u8 v[kEmptyRootBytes] = {};
  if (!put_root_head(inode->volume, v, indexed_type, collation_rule))
    return -1;
  u8* node = v + IndexRootValue::kNode;
  le_put_u32(node, IndexNodeHeader::kEntriesOffset, IndexNodeHeader::kBytes);
  le_put_u32(node, IndexNodeHeader::kIndexLength, kEmptyNodeBytes);
  le_put_u32(node, IndexNodeHeader::kAllocatedSize, kEmptyNodeBytes);
  u8* end = node + IndexNodeHeader::kBytes;
  IndexKeyEntry::set_length(end, kEndEntryBytes);
  IndexKeyEntry::set_flags(end, kEntryIsLast);
  return attr_create(inode, AT_INDEX_ROOT, name, static_cast<u8>(name_len), v,
                     kEmptyRootBytes);
}

namespace {

// Which part of a name insertion failed: the file's names (the file is at
// fault and is left out) or the index (the directory or the device is, and
// the rebuild cannot go on).
enum class AddFault { kNone, kFile, kIndex };

// Errors of an insertion that belong to the one name: its key is taken by
// another file, or the index code refuses the key itself.
bool name_error(int err) {
  return err == EEXIST || err == EINVAL || err == ERANGE;
}

int add_names(Inode* dir, Inode* file, int filter, u64 data_size,
              u64 allocated_size, AddFault* fault) {
  *fault = AddFault::kIndex;
  if (!dir || !dir->record || !dir->volume) return fail(EINVAL);
  if (first_name_sound(dir) != 0) return -1;

  std::vector<NameCopy> mine;
  if (file) {
    *fault = AddFault::kFile;
    if (!file->record) return fail(EINVAL);
    std::vector<NameCopy> all;
    if (collect_file_names(file, &all) != 0) return -1;
    for (NameCopy& n : all)
      if (mref_record(FileNameValue::parent_ref(n.value.data())) ==
              dir->record_number &&
          filter_takes(filter, n.space()))
        mine.push_back(std::move(n));
    if (mine.empty()) return fail(ENOENT);
    if (data_size != kKeepSizes && allocated_size != kKeepSizes) {
      for (NameCopy& n : mine) {
        le_put_u64(n.value.data(), FileNameValue::kDataSize, data_size);
        le_put_u64(n.value.data(), FileNameValue::kAllocatedSize,
                   allocated_size);
      }
    }
    *fault = AddFault::kIndex;
  }

  if (!index_root_peek(dir, I30Name, kI30NameUnits)) {
    if (errno != ENOENT) return -1;
    if (chk_create_index_root(dir, I30Name, kI30NameUnits, AT_FILE_NAME,
                              COLLATE_FILE_NAME) != 0)
      return -1;
  }
  *fault = AddFault::kNone;
  if (!file) return 0;

  // Every name of the file in this directory that the filter takes, each
  // once: a Win32 name and its DOS twin, a name valid for both, a lone
  // Win32 or DOS name, POSIX names and further hard links in the same
  // directory alike.
  const u64 mref = mref_make(file->record_number,
                             FileRecord::sequence(file->record));
  int first_err = 0;
  for (const NameCopy& n : mine) {
    if (index_insert_filename(dir, n.value.data(), n.value.size(), mref) == 0) continue;
    const int err = errno ? errno : EIO;
    if (err == EEXIST && already_indexed(dir, n, file->record_number) == 0)
      continue;
    if (first_err == 0) first_err = err;
    if (!name_error(err)) {
      *fault = AddFault::kIndex;
      break;
    }
    *fault = AddFault::kFile;
  }
  if (first_err) return fail(first_err);
  return 0;
}

}  // namespace

int chk_index_add_names(Inode* dir, Inode* file, int filter, u64 data_size,
                        u64 allocated_size) {
  AddFault fault;
  return add_names(dir, file, filter, data_size, allocated_size, &fault);
}

// --- Raw records.

namespace {

// The units of the attribute record's name, read unaligned. False with EIO
// when the name leaves the attribute record.
bool record_name(const u8* attr, u32 len, std::vector<u16>* out) {
  const u32 units = AttrHeader::name_units(attr);
  const u32 off = AttrHeader::name_offset(attr);
  if (units && !le_fits(len, off, 2u * units)) {
    errno = EIO;
    return false;
  }
  out->resize(units);
  for (u32 k = 0; k < units; ++k) (*out)[k] = le_u16(attr, off + 2u * k);
  return true;
}

int find_attr(Volume* vol, u32 type, const u16* name, u32 name_len,
              CaseMode case_rule, const void* value, u32 value_len,
              AttrSearch* search) {
  u8* rec = search->record;
  // The walk stays inside the buffer (one record of the volume) and inside
  // what the record says it has.
  const u64 limit = std::min<u64>(FileRecord::bytes_allocated(rec),
                                  vol->record_bytes);
  u8* a = search->attr;
  if (a < rec || static_cast<u64>(a - rec) >= limit) return fail(EIO);
  if (!search->first) {
    const u64 off = static_cast<u64>(a - rec);
    if (!le_fits(limit, off, 8)) return fail(EIO);
    const u32 len = AttrHeader::length(a);
    if (AttrHeader::type(a) == AT_END) return fail(ENOENT);
    if (len == 0 || !le_fits(limit, off, len)) return fail(EIO);
    a += len;
  }
  search->first = 0;
  std::vector<u16> rname;
  for (;;) {
    const u64 off = static_cast<u64>(a - rec);
    if (!le_fits(limit, off, 4)) return fail(EIO);
    search->attr = a;
    const u32 t = AttrHeader::type(a);
    if (t == AT_END) return fail(ENOENT);
    if (!le_fits(limit, off, 8)) return fail(EIO);
    const u32 len = AttrHeader::length(a);
    if (len == 0 || len % 8 != 0 || !le_fits(limit, off, len) ||
        len < AttrHeader::kCommonBytes)
      return fail(EIO);
    if (type != AT_UNUSED && t > type) return fail(ENOENT);
    if (type == AT_UNUSED) return 0;
    if (t == type) {
      if (!record_name(a, len, &rname)) return -1;
      bool name_ok = true;
      if (name == EmptyName || (name && name_len == 0)) {
        if (!rname.empty()) return fail(ENOENT);
      } else if (name) {
        const u32 rn = static_cast<u32>(rname.size());
        if (!uni_names_match(name, name_len, rname.data(), rn, case_rule,
                             vol->upcase_table, vol->upcase_units)) {
          const int order =
              uni_names_order(name, name_len, rname.data(), rn,
                              CASE_SENSITIVE, vol->upcase_table,
                              vol->upcase_units);
          if (order < 0) return fail(ENOENT);
          name_ok = false;
        }
      }
      if (name_ok) {
        if (!value) return 0;
        if (AttrHeader::non_resident(a) ||
            len < AttrHeader::kResidentHeaderBytes)
          return fail(EIO);
        const u32 voff = AttrHeader::value_offset(a);
        const u32 vlen = AttrHeader::value_length(a);
        if (!le_fits(len, voff, vlen)) return fail(EIO);
        const u32 common = std::min(vlen, value_len);
        const int c = std::memcmp(value, a + voff, common);
        if (c == 0 && vlen == value_len) return 0;
        if (c < 0 || (c == 0 && value_len < vlen)) return fail(ENOENT);
      }
    }
    a += len;
  }
}

int lookup(Volume* vol, u32 type, const u16* name, u32 name_len,
           CaseMode case_rule, const void* value, u32 value_len,
           AttrSearch* search) {
  if (!vol || !search || !search->record || !search->attr)
    return fail(EINVAL);
  if (search->inode && (search->inode->state_bits & IS_HAS_ALIST) &&
      type != AT_ATTRIBUTE_LIST)
    return fail(EOPNOTSUPP);
  // The builders open room up to bytes_allocated: it must be the buffer's
  // size, which is the volume's record size.
  if (!mft_record_counts_ok(search->record) ||
      FileRecord::bytes_allocated(search->record) != vol->record_bytes)
    return fail(EIO);
  return find_attr(vol, type, name, name_len, case_rule, value, value_len,
                   search);
}

// The name of a builder: locale text of `len` bytes (null: unnamed) as a
// volume name. Null with errno on failure; EmptyName for none.
u16* builder_name(const char* text, u32 len, u32* units) {
  *units = 0;
  if (!text || len == 0) return const_cast<u16*>(EmptyName);
  std::string copy(text, strnlen(text, len));
  return uni_name_from_locale(copy.c_str(), units);
}

struct NameFree {
  void operator()(u16* n) const { uni_free_name(n); }
};
using NamePtr = std::unique_ptr<u16, NameFree>;

int neg_errno() { return errno ? -errno : -EIO; }

}  // namespace

int chk_record_find_attr(Volume* vol, u32 type, const u16* name,
                         u32 name_len, CaseMode case_rule, const void* value,
                         u32 value_len, AttrSearch* search) {
  if (!vol || !search || !search->record || !search->attr)
    return fail(EINVAL);
  return find_attr(vol, type, name, name_len, case_rule, value, value_len,
                   search);
}

int chk_record_find_attr_b(Volume* vol, u32 type, const u16* name,
                           u32 name_len, CaseMode case_rule,
                           const void* value, u32 value_len,
                           AttrSearch* search) {
  return chk_record_find_attr(vol, type, name, name_len, case_rule, value,
                              value_len, search);
}

int chk_record_lookup(Volume* vol, u32 type, const u16* name, u32 name_len,
                      CaseMode case_rule, const void* value, u32 value_len,
                      AttrSearch* search) {
  return lookup(vol, type, name, name_len, case_rule, value, value_len,
                search);
}

int chk_record_lookup_b(Volume* vol, u32 type, const u16* name, u32 name_len,
                        CaseMode case_rule, const void* value, u32 value_len,
                        AttrSearch* search) {
  return lookup(vol, type, name, name_len, case_rule, value, value_len,
                search);
}

namespace {

// An instance number no attribute of the record uses: its next one, unless
// a damaged header put that at or below one in use (a new attribute would
// then share its number with an old one).
u16 free_instance(const u8* record, u32 record_bytes) {
  u32 next = FileRecord::next_instance(record);
  const u32 used = std::min(FileRecord::bytes_in_use(record), record_bytes);
  for (u32 off = FileRecord::first_attr_offset(record);
       le_fits(used, off, AttrHeader::kCommonBytes);) {
    const u8* a = record + off;
    const u32 len = AttrHeader::length(a);
    if (AttrHeader::type(a) == AT_END || len < AttrHeader::kCommonBytes ||
        !le_fits(used, off, len))
      break;
    next = std::max<u32>(next, AttrHeader::instance(a) + 1u);
    off += len;
  }
  return static_cast<u16>(next);
}

}  // namespace

int chk_record_add_resident(Volume* vol, u8* record, u32 type,
                            const char* name, u32 name_len, int non_resident,
                            u16 attr_flags, u8 resident_flags,
                            const void* value, u32 value_len) {
  if (!vol || !record || (!value && value_len)) return -EINVAL;
  u32 units = 0;
  NamePtr uname(builder_name(name, name_len, &units));
  if (!uname) return neg_errno();
  if (non_resident == 1) return -EOPNOTSUPP;
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return neg_errno();
  if (chk_record_lookup(vol, type, uname.get(), units, CASE_SENSITIVE, value,
                        value_len, search.get()) == 0)
    return -EEXIST;
  if (errno != ENOENT) return neg_errno();
  const u32 name_bytes = align8(2u * units);
  const u32 value_off = AttrHeader::kResidentHeaderBytes + name_bytes;
  const u64 length = (u64{value_off} + value_len + 7u) & ~u64{7};
  if (length > vol->record_bytes) return -EOPNOTSUPP;
  u8* at = search->attr;
  const u16 instance = free_instance(record, vol->record_bytes);
  const int room = util_record_make_room(record, at, static_cast<u32>(length));
  if (room == -ENOSPC) return -EOPNOTSUPP;
  if (room != 0) return room;
  std::memset(at, 0, length);
  AttrHeader::set_type(at, type);
  AttrHeader::set_length(at, static_cast<u32>(length));
  AttrHeader::set_non_resident(at, 0);
  AttrHeader::set_name_units(at, static_cast<u8>(units));
  AttrHeader::set_name_offset(at, type == AT_OBJECT_ID
                                      ? 0
                                      : AttrHeader::kResidentHeaderBytes);
  AttrHeader::set_flags(at, attr_flags);
  AttrHeader::set_instance(at, instance);
  FileRecord::set_next_instance(record, static_cast<u16>(instance + 1));
  AttrHeader::set_value_length(at, value_len);
  AttrHeader::set_value_offset(at, static_cast<u16>(value_off));
  AttrHeader::set_resident_flags(at, resident_flags);
  for (u32 k = 0; k < units; ++k)
    le_put_u16(at, AttrHeader::kResidentHeaderBytes + 2u * k, uname.get()[k]);
  if (value_len) std::memcpy(at + value_off, value, value_len);
  return 0;
}

namespace {

// Puts a non-resident attribute record at `at` (the insertion point a
// lookup left): `units` name units, the runs of `rl` (null: none) covering
// `clusters` clusters, data and initialized size `size`. 0, or a negative
// errno with the record as it was: -EOPNOTSUPP when it has no room.
int place_runs_attr(Volume* vol, u8* record, u8* at, u32 type,
                    const u16* uname, u32 units, u16 attr_flags,
                    const RunEntry* rl, s64 clusters, s64 size) {
  int pairs = 1;
  if (rl) {
    pairs = runlist_pairs_size(vol, rl, 0, INT32_MAX);
    if (pairs < 0) return neg_errno();
  }
  const u32 name_bytes = align8(2u * units);
  const u32 pairs_off = AttrHeader::kNonResidentHeaderBytes + name_bytes;
  const u64 length = (u64{pairs_off} + static_cast<u32>(pairs) + 7u) & ~u64{7};
  if (length > vol->record_bytes) return -EOPNOTSUPP;
  const u16 old_next = FileRecord::next_instance(record);
  const u16 instance = free_instance(record, vol->record_bytes);
  const int room = util_record_make_room(record, at, static_cast<u32>(length));
  if (room != 0) return room == -ENOSPC ? -EOPNOTSUPP : room;
  std::memset(at, 0, length);
  AttrHeader::set_type(at, type);
  AttrHeader::set_length(at, static_cast<u32>(length));
  AttrHeader::set_non_resident(at, 1);
  AttrHeader::set_name_units(at, static_cast<u8>(units));
  AttrHeader::set_name_offset(at, AttrHeader::kNonResidentHeaderBytes);
  AttrHeader::set_flags(at, attr_flags);
  AttrHeader::set_instance(at, instance);
  FileRecord::set_next_instance(record, static_cast<u16>(instance + 1));
  AttrHeader::set_lowest_vcn(at, 0);
  AttrHeader::set_highest_vcn(at, clusters - 1);
  AttrHeader::set_pairs_offset(at, static_cast<u16>(pairs_off));
  AttrHeader::set_compression_unit(at, 0);
  AttrHeader::set_allocated_size(at, clusters * static_cast<s64>(vol->cluster_bytes));
  AttrHeader::set_data_size(at, size);
  AttrHeader::set_initialized_size(at, size);
  for (u32 k = 0; k < units; ++k)
    le_put_u16(at, AttrHeader::kNonResidentHeaderBytes + 2u * k, uname[k]);
  if (rl && runlist_pairs_encode(vol, at + pairs_off,
                                 static_cast<int>(length - pairs_off), rl, 0,
                                 nullptr) != 0) {
    const int err = neg_errno();
    // Take the half-made attribute out again.
    std::memmove(at, at + length,
                 FileRecord::bytes_in_use(record) - (at - record) - length);
    FileRecord::set_bytes_in_use(
        record, static_cast<u32>(FileRecord::bytes_in_use(record) - length));
    FileRecord::set_next_instance(record, old_next);
    return err;
  }
  return 0;
}

}  // namespace

int chk_record_add_nonresident(Volume* vol, u8* record, u32 type,
                               const char* name, u32 name_len,
                               int non_resident, u16 attr_flags,
                               const void* value, u64 size) {
  if (!vol || !record || (!value && size) || vol->cluster_bytes == 0)
    return -EINVAL;
  (void)non_resident;
  u32 units = 0;
  NamePtr uname(builder_name(name, name_len, &units));
  if (!uname) return neg_errno();
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return neg_errno();
  if (chk_record_lookup_b(vol, type, uname.get(), units, CASE_SENSITIVE,
                          nullptr, 0, search.get()) == 0)
    return -EEXIST;
  if (errno != ENOENT) return neg_errno();
  if (attr_flags & (ADF_COMPRESSION_MASK | ADF_ENCRYPTED | ADF_SPARSE))
    return -EOPNOTSUPP;
  const u64 cb = vol->cluster_bytes;
  u64 rounded;
  if (__builtin_add_overflow(size, cb - 1, &rounded) ||
      rounded / cb > static_cast<u64>(INT64_MAX))
    return -EINVAL;
  const s64 clusters = static_cast<s64>(rounded / cb);

  // The clusters are claimed and written before the record changes, so a
  // failure leaves the record as it was and gives the clusters back.
  RunEntry* rl = nullptr;
  if (size) {
    rl = cluster_claim(vol, 0, clusters, -1, 1);
    if (!rl) return neg_errno();
  }
  MallocPtr<RunEntry> runs(rl);
  auto give_back = [&](int err) {
    if (rl) {
      ErrnoKeeper keep;
      cluster_release_runlist(vol, rl);
    }
    return err;
  };
  int pairs = 1;
  if (rl) {
    pairs = runlist_pairs_size(vol, rl, 0, INT32_MAX);
    if (pairs < 0) return give_back(neg_errno());
  }
  if (size) {
    s64 written = 0;
    errno = 0;
    const s64 used = chk_runs_write(vol, vol->device, rl, value, size,
                                    &written);
    if (used < 0 || static_cast<u64>(used) < size)
      return give_back(neg_errno());
    if (static_cast<u64>(written) < size) return give_back(-EIO);
  }
  const int placed = place_runs_attr(vol, record, search->attr, type,
                                     uname.get(), units, attr_flags, rl,
                                     clusters, static_cast<s64>(size));
  return placed == 0 ? 0 : give_back(placed);
}

int chk_record_add_std_info(Volume* vol, u8* record, u32 file_attributes,
                            u32 security_id) {
  u8 v[StdInfoValue::kLongBytes] = {};
  const s64 t = chk_time_stamp();
  le_put_s64(v, StdInfoValue::kCreated, t);
  le_put_s64(v, StdInfoValue::kDataChanged, t);
  le_put_s64(v, StdInfoValue::kRecordChanged, t);
  le_put_s64(v, StdInfoValue::kAccessed, t);
  le_put_u32(v, StdInfoValue::kFileAttributes, file_attributes);
  le_put_u32(v, StdInfoValue::kSecurityId, security_id);
  const u32 len = security_id ? StdInfoValue::kLongBytes
                              : StdInfoValue::kShortBytes;
  return chk_record_add_resident(vol, record, AT_STANDARD_INFORMATION,
                                 nullptr, 0, 0, 0, 0, v, len);
}

namespace {

// Builds the $FILE_NAME value of chk_record_add_file_name. 0 or a negative
// errno.
int build_file_name(Volume* vol, u8* record, u64 parent, u64 allocated_size,
                    u64 data_size, u32 file_attributes, u16 packed_ea_size,
                    u32 reparse_tag, const char* name, u8 name_type,
                    std::vector<u8>* out) {
  if (!vol || !record || !name) return -EINVAL;
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return neg_errno();
  if (chk_record_lookup(vol, AT_STANDARD_INFORMATION, EmptyName, 0,
                        CASE_SENSITIVE, nullptr, 0, search.get()) != 0)
    return neg_errno();
  const u8* si = search->attr;
  const u32 si_len = AttrHeader::length(si);
  if (AttrHeader::non_resident(si) || si_len < AttrHeader::kResidentHeaderBytes)
    return -EIO;
  const u32 si_off = AttrHeader::value_offset(si);
  const u32 si_vlen = AttrHeader::value_length(si);
  if (!le_fits(si_len, si_off, si_vlen) ||
      si_vlen < StdInfoValue::kFileAttributes)
    return -EIO;
  if (packed_ea_size && reparse_tag) return -EINVAL;
  u16* units = nullptr;
  errno = 0;
  const int n = util_mbs_to_utf16(name, &units, 0);
  MallocPtr<u16> hold(units);
  if (n < 0) return neg_errno();
  if (n == 0) return -EINVAL;
  if (n > static_cast<int>(FileNameValue::kMaxNameUnits)) return -ENAMETOOLONG;
  out->assign(FileNameValue::bytes_for(static_cast<u32>(n)), 0);
  u8* v = out->data();
  le_put_u64(v, FileNameValue::kParentRef, parent);
  std::memcpy(v + FileNameValue::kCreated, si + si_off, 32);
  le_put_u64(v, FileNameValue::kAllocatedSize, allocated_size);
  le_put_u64(v, FileNameValue::kDataSize, data_size);
  le_put_u32(v, FileNameValue::kFileAttributes, file_attributes);
  if (packed_ea_size) {
    le_put_u16(v, FileNameValue::kReparseOrEa, packed_ea_size);
  } else {
    le_put_u32(v, FileNameValue::kReparseOrEa, reparse_tag);
  }
  le_put_u8(v, FileNameValue::kNameLength, static_cast<u8>(n));
  le_put_u8(v, FileNameValue::kNameSpace, name_type);
  for (int k = 0; k < n; ++k)
    le_put_u16(v, FileNameValue::kName + 2u * static_cast<u32>(k), units[k]);
  return 0;
}

// Puts the entry of `value` (naming file_ref) into the parent's index in
// place of any entry with its key that names another file; an entry that
// names this one stays (taking it out first would leave the file unnamed
// until the new one is in). Results are not checked: the tree walk that
// follows finds what is still wrong.
void index_name_in_parent(Volume* vol, u64 parent, u64 file_ref,
                          const std::vector<u8>& value) {
  ErrnoKeeper keep;
  Inode* dir = inode_fetch(vol, parent);
  if (!dir) return;
  u64 named = ~u64{0};
  if (IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits)) {
    if (index_seek_key(value.data(), static_cast<int>(value.size()), c) == 0)
      named = IndexKeyEntry::file_ref(c->entry);
    index_cursor_free(c);
  }
  if (named != file_ref) {
    if (named != ~u64{0}) {
      Inode* other = inode_fetch(vol, named);
      index_remove_name_key(dir, other, value.data(),
                            static_cast<int>(value.size()));
      if (other) chk_inode_put_or_drop(other);
    }
    index_insert_filename(dir, value.data(), value.size(), file_ref);
  }
  chk_inode_put_or_drop(dir);
}

}  // namespace

int chk_record_add_file_name(Volume* vol, u8* record, u64 parent,
                             u64 allocated_size, u64 data_size,
                             u32 file_attributes, u16 packed_ea_size,
                             u32 reparse_tag, const char* name, u8 name_type,
                             u64 file_ref, int insert) {
  std::vector<u8> v;
  const int r = build_file_name(vol, record, parent, allocated_size, data_size,
                                file_attributes, packed_ea_size, reparse_tag,
                                name, name_type, &v);
  if (r != 0) return r;
  const int added = chk_record_add_resident(
      vol, record, AT_FILE_NAME, nullptr, 0, 0, 0, kResidentIndexed, v.data(),
      static_cast<u32>(v.size()));
  if (added != 0) return added;
  if (insert) index_name_in_parent(vol, parent, file_ref, v);
  return 0;
}

namespace {

// Gives back the clusters of the non-resident $SECURITY_DESCRIPTOR of a
// record image that never reached the disk.
void give_back_descriptor(Volume* vol, u8* r) {
  ErrnoKeeper keep;
  const u8* sd = util_record_attr_of_type(AT_SECURITY_DESCRIPTOR, r);
  if (sd && AttrHeader::non_resident(sd)) {
    MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, sd, nullptr));
    if (rl) cluster_release_runlist(vol, rl.get());
  }
}

// Lays record `number` out anew in `image` as chk_recreate_dir_record
// describes it, without writing it; its $FILE_NAME value goes to *fn. 0, or
// -1 with errno. A non-resident descriptor's clusters are claimed and
// written: a caller that does not write the record gives them back.
int compose_dir_record(Volume* vol, u64 number, u64 parent_ref,
                       const char* name, std::vector<u8>* image,
                       std::vector<u8>* fn) {
  image->assign(vol->record_bytes, 0);
  u8* r = image->data();
  if (mft_record_prepare(vol, 0, r) != 0) return -1;
  const u16 seq = static_cast<u16>(number);
  FileRecord::set_sequence(r, seq);
  if (FileRecord::usa_offset(r) == FileRecord::kUsaOffset31)
    le_put_u32(r, FileRecord::kSelfNumber, static_cast<u32>(number));
  FileRecord::set_flags(r, FR_IN_USE);
  int b = chk_record_add_std_info(vol, r, FA_HIDDEN | FA_SYSTEM | FA_ARCHIVE, 0);
  if (b != 0) return fail(-b);
  FileRecord::set_flags(r, FR_IN_USE | FR_DIRECTORY);
  FileRecord::set_link_count(r, static_cast<u16>(FileRecord::link_count(r) + 1));
  b = build_file_name(vol, r, parent_ref, 0, 0,
                      FA_HAS_NAME_INDEX | FA_HIDDEN | FA_SYSTEM, 0, 0, name,
                      NS_WIN32_AND_DOS, fn);
  if (b == 0)
    b = chk_record_add_resident(vol, r, AT_FILE_NAME, nullptr, 0, 0, 0,
                                kResidentIndexed, fn->data(),
                                static_cast<u32>(fn->size()));
  if (b != 0) return fail(-b);
  if (number == kRootRecord) {
    const u8* sd = nullptr;
    u32 sd_len = 0;
    sec_root_dir_sd(&sd, &sd_len);
    const u64 need = u64{FileRecord::bytes_in_use(r)} + sd_len +
                     AttrHeader::kResidentHeaderBytes;
    if (need <= vol->record_bytes)
      b = chk_record_add_resident(vol, r, AT_SECURITY_DESCRIPTOR, nullptr, 0,
                                  0, 0, 0, sd, sd_len);
    else
      b = chk_record_add_nonresident(vol, r, AT_SECURITY_DESCRIPTOR, nullptr,
                                     0, 1, 0, sd, sd_len);
    if (b != 0) return fail(-b);
  }
  return 0;
}

}  // namespace

int chk_recreate_dir_record(Volume* vol, u64 ref, u64 parent_ref,
                            const char* name, int insert) {
  if (!vol || !name) return fail(EINVAL);
  const u64 number = mref_record(ref);
  std::vector<u8> image;
  std::vector<u8> fn;
  if (compose_dir_record(vol, number, parent_ref, name, &image, &fn) != 0)
    return -1;
  if (mft_write_one(vol, number, image.data()) != 0) {
    // The descriptor's clusters belong to a record that never reached the
    // disk.
    give_back_descriptor(vol, image.data());
    return -1;
  }
  // The name goes into the parent only once the record it names is on
  // disk: an entry for a record that failed to be written would lead the
  // walk to garbage.
  if (insert)
    index_name_in_parent(vol, parent_ref,
                         mref_make(number, static_cast<u16>(number)), fn);
  return 0;
}

int chk_reset_record(Volume* vol, u64 ref) {
  if (!vol || !vol->mft_data || vol->record_bytes == 0) return fail(EINVAL);
  const u64 number = mref_record(ref);
  u64 pos;
  if (__builtin_mul_overflow(number, u64{vol->record_bytes}, &pos) ||
      pos > static_cast<u64>(INT64_MAX))
    return fail(EINVAL);
  MallocPtr<u8> rec(static_cast<u8*>(std::calloc(1, vol->record_bytes)));
  if (!rec) return -1;
  // The old bytes are read only to be sure the record exists in $MFT; they
  // are laid out anew whatever they hold.
  const s64 got = attr_read_at(vol->mft_data, static_cast<s64>(pos),
                               vol->record_bytes, rec.get());
  if (got != static_cast<s64>(vol->record_bytes)) {
    if (got >= 0) errno = EIO;
    return -1;
  }
  if (mft_record_prepare(vol, ref, rec.get()) != 0) return -1;
  if (mref_sequence(ref)) FileRecord::set_sequence(rec.get(), mref_sequence(ref));
  FileRecord::set_flags(rec.get(), 0);
  return mft_write_one(vol, number, rec.get());
}

// --- The index rebuild.
//
// The new index is made whole in memory from the scan, its blocks are
// written once each into clusters claimed for them, and one write of the
// directory's record then puts it in place of the old one, whose clusters
// are given back last. A stop at any write leaves the old index or the new
// one, and at worst clusters that nothing maps.

namespace {

// One entry of the rebuilt index.
struct IndexItem {
  std::vector<u8> key;  // a whole FileNameValue
  u64 mref;             // the file it names
  u32 bytes(bool inner) const {
    return align8(IndexKeyEntry::kHeaderBytes + static_cast<u32>(key.size())) +
           (inner ? IndexKeyEntry::kChildVcnBytes : 0u);
  }
};

// Every $FILE_NAME of a bare record without an attribute list (the one the
// rebuild composes itself), in record order. 0, or -1 with errno.
int record_file_names(const u8* rec, u32 size, std::vector<NameCopy>* out) {
  if (!mft_record_counts_ok(rec)) return fail(EIO);
  const u32 used = std::min(FileRecord::bytes_in_use(rec), size);
  for (u32 off = FileRecord::first_attr_offset(rec);;) {
    if (!le_fits(used, off, 8)) return fail(EIO);
    const u8* a = rec + off;
    if (AttrHeader::type(a) == AT_END) return 0;
    const u32 len = AttrHeader::length(a);
    if (len < AttrHeader::kCommonBytes || len % 8 != 0 ||
        !le_fits(used, off, len))
      return fail(EIO);
    if (AttrHeader::type(a) == AT_FILE_NAME) {
      NameCopy n;
      if (!copy_file_name(a, &n)) return -1;
      out->push_back(std::move(n));
    }
    off += len;
  }
}

// The entries of every file that names directory `self` (sequence
// `self_seq`) as its parent: a base record in use, not reserved and not the
// run's target, one of whose names carries self's record number with no
// sequence number or with self's; each of its names under self enters, a
// plain file's with the sizes of its non-resident unnamed $DATA. Self's own
// names (the root's ".") come from `self_inode`, or when it is null from
// `self_image`. A record that does not open or whose names cannot be read
// is no child. 0, or -1 with errno (ENOMEM).
int collect_children(Volume* vol, u64 self, u16 self_seq, Inode* self_inode,
                     const u8* self_image, CheckRun* run,
                     std::vector<IndexItem>* items) {
  const s64 init = vol->mft_data->initialized_size;
  const u64 records = init > 0 ? static_cast<u64>(init) >> vol->record_shift
                               : 0;
  ProgressMeter meter;
  chk_progress_init(&meter, 0, records ? records - 1 : 0,
                    run ? static_cast<int>(run->flags) : 0);
  const bool has_target = run && run->target_ref != 0;
  const u64 target = has_target ? mref_record(run->target_ref) : ~u64{0};
  std::vector<NameCopy> names;
  for (u64 i = 0; i < records; ++i) {
    chk_progress_update(&meter, i);
    if (i >= kReservedFirst && i <= kReservedLast) continue;
    if (has_target && i == target) continue;
    // The root names itself as "." and is indexed in itself; any other
    // directory that names itself as its parent would become a loop.
    if (i == self && i != kRootRecord) continue;
    names.clear();
    Inode* ni = nullptr;
    u16 seq = self_seq;
    if (i == self) {
      ni = self_inode;
      const int got = ni ? collect_file_names(ni, &names)
                         : record_file_names(self_image, vol->record_bytes,
                                             &names);
      if (got != 0) continue;
    } else {
      ni = inode_fetch(vol, i);
      if (!ni) {
        // Without memory a child would be left out unseen.
        if (errno == ENOMEM) return -1;
        continue;
      }
      seq = FileRecord::sequence(ni->record);
      // Extension records, and records whose names cannot be read, are not
      // files of this directory.
      if (FileRecord::base_reference(ni->record) != 0 ||
          collect_file_names(ni, &names) != 0)
        names.clear();
    }
    bool child = false;
    for (const NameCopy& n : names) {
      const u64 parent = FileNameValue::parent_ref(n.value.data());
      const u16 pseq = mref_sequence(parent);
      if (mref_record(parent) == self && (pseq == 0 || pseq == self_seq)) {
        child = true;
        break;
      }
    }
    u64 dsize = kKeepSizes;
    u64 asize = kKeepSizes;
    if (child && i > kFirstUserRecord && ni != self_inode && !is_directory(ni)) {
      // The data gives the sizes (a resident value its length, rounded up
      // to 8 as allocated), as the tree walk compares them. A file without
      // unnamed $DATA ($ObjId, $Quota and $Reparse in $Extend, a
      // stream-only file) is still a file of the directory.
      AttrHandle* data = attr_acquire(ni, AT_DATA, EmptyName, 0);
      if (data) {
        dsize = static_cast<u64>(ni->data_size);
        asize = static_cast<u64>(ni->allocated_size);
        attr_release(data);
      }
    }
    if (child) {
      for (NameCopy& n : names) {
        if (mref_record(FileNameValue::parent_ref(n.value.data())) != self)
          continue;
        if (dsize != kKeepSizes) {
          le_put_u64(n.value.data(), FileNameValue::kDataSize, dsize);
          le_put_u64(n.value.data(), FileNameValue::kAllocatedSize, asize);
        }
        items->push_back({std::move(n.value), mref_make(i, seq)});
      }
    }
    if (ni && ni != self_inode) {
      ErrnoKeeper keep;
      chk_inode_put(ni);
    }
  }
  return 0;
}

// Sorts the entries into collation order. Of names equal in it the first
// in MFT order stays: a second file of the name is left to the orphan scan,
// a second copy of one name is nothing.
void order_items(const Volume* vol, std::vector<IndexItem>* items) {
  auto order = [vol](const IndexItem& a, const IndexItem& b) {
    return collate_names_upcased(vol, a.key.data(),
                                 static_cast<int>(a.key.size()), b.key.data(),
                                 static_cast<int>(b.key.size()));
  };
  std::stable_sort(items->begin(), items->end(),
                   [&](const IndexItem& a, const IndexItem& b) {
                     return order(a, b) < 0;
                   });
  items->erase(std::unique(items->begin(), items->end(),
                           [&](const IndexItem& a, const IndexItem& b) {
                             return order(a, b) == 0;
                           }),
               items->end());
}

// The index as it will be on disk.
struct NewIndex {
  std::vector<u8> root;                 // the $INDEX_ROOT value
  std::vector<std::vector<u8>> blocks;  // block k at VCN k x block size
                                        // >> shift, without protection
  std::vector<u8> bitmap;               // the $BITMAP value (with blocks)
};

// Appends the entry of `it` to a node's entries; a child VCN of -1 makes a
// leaf entry.
void put_entry(std::vector<u8>* node, const IndexItem& it, s64 child) {
  const bool inner = child >= 0;
  const u32 len = it.bytes(inner);
  const std::size_t at = node->size();
  node->resize(at + len, 0);
  u8* e = node->data() + at;
  IndexKeyEntry::set_file_ref(e, it.mref);
  IndexKeyEntry::set_length(e, static_cast<u16>(len));
  IndexKeyEntry::set_key_length(e, static_cast<u16>(it.key.size()));
  IndexKeyEntry::set_flags(e, inner ? IE_NODE : 0);
  std::memcpy(IndexKeyEntry::key(e), it.key.data(), it.key.size());
  if (inner) index_entry_set_child_vcn(e, child);
}

void put_end(std::vector<u8>* node, s64 child) {
  const bool inner = child >= 0;
  const u32 len = IndexKeyEntry::kHeaderBytes +
                  (inner ? IndexKeyEntry::kChildVcnBytes : 0u);
  const std::size_t at = node->size();
  node->resize(at + len, 0);
  u8* e = node->data() + at;
  IndexKeyEntry::set_length(e, static_cast<u16>(len));
  IndexKeyEntry::set_flags(e, inner ? IE_NODE | IE_END : IE_END);
  if (inner) index_entry_set_child_vcn(e, child);
}

// The $INDEX_ROOT value of a node holding `entries` (end entry included).
bool make_root(const Volume* vol, const std::vector<u8>& entries, bool inner,
               std::vector<u8>* out) {
  out->assign(IndexRootValue::kHeaderBytes + entries.size(), 0);
  if (!put_root_head(vol, out->data(), AT_FILE_NAME, COLLATE_FILE_NAME))
    return false;
  u8* node = out->data() + IndexRootValue::kNode;
  const u32 len = IndexNodeHeader::kBytes + static_cast<u32>(entries.size());
  IndexNodeHeader::set_entries_offset(node, IndexNodeHeader::kBytes);
  IndexNodeHeader::set_index_length(node, len);
  IndexNodeHeader::set_allocated_size(node, len);
  IndexNodeHeader::set_flags(node, inner ? kIndexNodeHasChildren : 0);
  std::memcpy(node + IndexNodeHeader::kBytes, entries.data(), entries.size());
  return true;
}

// An INDX block at `vcn` holding `entries` (end entry included).
bool make_block(s64 vcn, u32 block_size, bool inner,
                const std::vector<u8>& entries, std::vector<u8>* out) {
  MallocPtr<u8> b(index_block_new(nullptr, vcn, block_size,
                                  inner ? kIndexNodeHasChildren : 0));
  if (!b) return false;
  u8* node = IndxBlock::node(b.get());
  const u32 first = IndexNodeHeader::entries_offset(node);
  std::memcpy(node + first, entries.data(), entries.size());
  IndexNodeHeader::set_index_length(node,
                                    first + static_cast<u32>(entries.size()));
  out->assign(b.get(), b.get() + block_size);
  return true;
}

// Lays the sorted entries out in blocks, level by level from the leaves up:
// each block is filled as far as it goes and the entry after it goes one
// level up with the block as its child, until one block holds a level; the
// root leads to that block with its end entry. 0, or -1 with errno (ENOSPC
// when three of the longest entries do not fit one block, which every block
// must take so that none is left empty; EINVAL for the volume's block
// size).
int lay_out_blocks(const Volume* vol, const std::vector<IndexItem>& items,
                   NewIndex* out) {
  const u32 block_size = vol->index_block_bytes;
  if (block_size < 512 || (block_size & (block_size - 1)) != 0)
    return fail(EINVAL);
  const u8 shift = block_size < vol->cluster_bytes ? 9 : vol->cluster_shift;
  const u32 room = block_size - static_cast<u32>(IndxBlock::kNode) -
                   IndxBlock::entries_offset_for(block_size);
  u64 longest = 0;
  for (const IndexItem& it : items) longest = std::max<u64>(longest, it.bytes(true));
  if (3 * longest + IndexKeyEntry::kHeaderBytes + IndexKeyEntry::kChildVcnBytes >
      room)
    return fail(ENOSPC);
  std::vector<const IndexItem*> level;
  for (const IndexItem& it : items) level.push_back(&it);
  std::vector<s64> children;  // a level's child VCNs: one per entry, then
                              // the end entry's; none at the leaves
  std::vector<u8> entries;
  for (int depth = 0;; ++depth) {
    if (depth >= kIndexMaxDepth - 1) return fail(EOPNOTSUPP);
    const bool inner = depth > 0;
    const u64 end_bytes = IndexKeyEntry::kHeaderBytes +
                          (inner ? IndexKeyEntry::kChildVcnBytes : 0u);
    std::vector<const IndexItem*> up;
    std::vector<s64> up_children;
    const std::size_t n = level.size();
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      u64 used = end_bytes;
      while (j < n && used + level[j]->bytes(inner) <= room)
        used += level[j++]->bytes(inner);
      // The last entry as the one that goes up would leave no entry for
      // the block after it.
      if (j + 1 == n) --j;
      const s64 vcn =
          (static_cast<s64>(out->blocks.size()) * block_size) >> shift;
      entries.clear();
      for (std::size_t k = i; k < j; ++k)
        put_entry(&entries, *level[k], inner ? children[k] : -1);
      put_end(&entries, inner ? children[j] : -1);
      out->blocks.emplace_back();
      if (!make_block(vcn, block_size, inner, entries, &out->blocks.back()))
        return -1;
      up_children.push_back(vcn);
      if (j < n) up.push_back(level[j]);
      i = j + 1;
    }
    if (up.empty()) {
      entries.clear();
      put_end(&entries, up_children.front());
      if (!make_root(vol, entries, true, &out->root)) return -1;
      break;
    }
    level.swap(up);
    children.swap(up_children);
  }
  const std::size_t blocks = out->blocks.size();
  out->bitmap.assign(std::max<std::size_t>(8, (blocks + 63) / 64 * 8), 0);
  for (std::size_t k = 0; k < blocks; ++k)
    out->bitmap[k / 8] = static_cast<u8>(out->bitmap[k / 8] | (1u << (k % 8)));
  return 0;
}

// Whether the index attribute record at `a` (`len` bytes) is one of the
// directory's $I30 attributes, or one whose name or value does not lie
// where its header says: no index of a directory looks like that, and one
// left in the record would stand beside the new one.
bool is_old_index(const u8* a, u32 len) {
  const u32 type = AttrHeader::type(a);
  if (type != AT_INDEX_ROOT && type != AT_INDEX_ALLOCATION && type != AT_BITMAP)
    return false;
  const u8 form = AttrHeader::non_resident(a);
  if (form > 1) return true;
  const u32 head = form ? AttrHeader::kNonResidentHeaderBytes
                        : AttrHeader::kResidentHeaderBytes;
  if (len < head) return true;
  const u32 units = AttrHeader::name_units(a);
  if (units == 0) return false;
  const u32 name_off = AttrHeader::name_offset(a);
  if (name_off < head || !le_fits(len, name_off, 2u * units)) return true;
  if (form == 0) {
    const u32 voff = AttrHeader::value_offset(a);
    if (voff < head || !le_fits(len, voff, AttrHeader::value_length(a)))
      return true;
  } else if (AttrHeader::pairs_offset(a) < head ||
             AttrHeader::pairs_offset(a) > len) {
    return true;
  }
  if (units != kI30NameUnits) return false;
  for (u32 k = 0; k < units; ++k)
    if (le_u16(a, name_off + 2u * k) != I30Name[k]) return false;
  return true;
}

// The runs of a non-resident attribute record when they map its clusters
// soundly: from VCN 0 to its highest VCN without holes, inside the volume,
// as many clusters as its allocated size. Null otherwise: such clusters are
// left to the allocation check.
RunEntry* sound_runs(const Volume* vol, const u8* a) {
  if (AttrHeader::non_resident(a) != 1 || AttrHeader::lowest_vcn(a) != 0)
    return nullptr;
  MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, a, nullptr));
  if (!rl) return nullptr;
  s64 clusters = 0;
  for (const RunEntry* e = rl.get(); e->length != 0; ++e) {
    s64 end;
    if (e->lcn < 0 || e->length < 0 || e->vcn != clusters ||
        __builtin_add_overflow(e->lcn, e->length, &end) ||
        end > vol->cluster_count)
      return nullptr;
    clusters += e->length;
  }
  s64 bytes;
  if (clusters != AttrHeader::highest_vcn(a) + 1 ||
      __builtin_mul_overflow(clusters, static_cast<s64>(vol->cluster_bytes),
                             &bytes) ||
      bytes != AttrHeader::allocated_size(a))
    return nullptr;
  return rl.release();
}

using RunsList = std::vector<MallocPtr<RunEntry>>;

// Cuts every attribute is_old_index picks out of the record image; the
// sound runs of those that map clusters go to *old. 0, or -1 with EIO for a
// record whose attributes cannot be walked.
int strip_old_index(const Volume* vol, std::vector<u8>* image, RunsList* old) {
  u8* rec = image->data();
  // The cuts move bytes up to bytes in use: the record must be this
  // buffer.
  if (image->size() < FileRecord::kHeaderBytes31 ||
      !mft_record_counts_ok(rec) ||
      FileRecord::bytes_allocated(rec) != image->size())
    return fail(EIO);
  for (u32 off = FileRecord::first_attr_offset(rec);;) {
    const u32 used = FileRecord::bytes_in_use(rec);
    if (!le_fits(used, off, 8)) return fail(EIO);
    u8* a = rec + off;
    if (AttrHeader::type(a) == AT_END) return 0;
    const u32 len = AttrHeader::length(a);
    if (len < AttrHeader::kCommonBytes || len % 8 != 0 ||
        !le_fits(used, off, len))
      return fail(EIO);
    if (!is_old_index(a, len)) {
      off += len;
      continue;
    }
    if (RunEntry* rl = sound_runs(vol, a)) old->emplace_back(rl);
    if (attr_record_set_length(rec, a, 0) != 0) return fail(EIO);
  }
}

}  // namespace

int chk_record_cut_old_index(const Volume* vol, u8* record) {
  if (!vol || !record) return fail(EINVAL);
  std::vector<u8> image(record, record + vol->record_bytes);
  RunsList runs;
  const u32 before = FileRecord::bytes_in_use(record);
  if (strip_old_index(vol, &image, &runs) != 0) return -1;
  std::memcpy(record, image.data(), image.size());
  return FileRecord::bytes_in_use(record) != before ? 1 : 0;
}

namespace {

// Puts the new index into the record image. 0, or -1 with errno (ENOSPC:
// it does not fit).
int place_index(Volume* vol, std::vector<u8>* image, const NewIndex& ix,
                const RunEntry* runs, s64 clusters) {
  static const char kI30Text[] = "$I30";
  u8* r = image->data();
  int b = chk_record_add_resident(vol, r, AT_INDEX_ROOT, kI30Text,
                                  kI30NameUnits, 0, 0, 0, ix.root.data(),
                                  static_cast<u32>(ix.root.size()));
  if (b == 0 && !ix.blocks.empty()) {
    SearchPtr search(attr_search_new(nullptr, r));
    if (!search) return -1;
    if (chk_record_lookup(vol, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits,
                          CASE_SENSITIVE, nullptr, 0, search.get()) == 0)
      b = -EEXIST;
    else if (errno != ENOENT)
      b = neg_errno();
    else
      b = place_runs_attr(
          vol, r, search->attr, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits, 0,
          runs, clusters,
          static_cast<s64>(ix.blocks.size()) * vol->index_block_bytes);
  }
  if (b == 0 && !ix.blocks.empty())
    b = chk_record_add_resident(vol, r, AT_BITMAP, kI30Text, kI30NameUnits, 0,
                                0, 0, ix.bitmap.data(),
                                static_cast<u32>(ix.bitmap.size()));
  if (b == -EOPNOTSUPP) return fail(ENOSPC);
  return b == 0 ? 0 : fail(-b);
}

// Writes every block of the new index, with its protection, once.
int write_blocks(Volume* vol, const NewIndex& ix, const RunEntry* runs) {
  const u32 size = vol->index_block_bytes;
  std::vector<u8> b;
  for (std::size_t k = 0; k < ix.blocks.size(); ++k) {
    b = ix.blocks[k];
    if (util_fixup_apply(b.data(), size) != 0) return -1;
    const s64 n = runlist_write(vol, runs, 0, static_cast<s64>(k) * size,
                                size, b.data());
    if (n != static_cast<s64>(size)) {
      if (n >= 0) errno = EIO;
      return -1;
    }
  }
  return 0;
}

bool runs_overlap(const RunEntry* a, const RunEntry* b) {
  for (; a && a->length != 0; ++a)
    for (const RunEntry* c = b; c && c->length != 0; ++c)
      if (a->lcn >= 0 && c->lcn >= 0 && a->lcn < c->lcn + c->length &&
          c->lcn < a->lcn + a->length)
        return true;
  return false;
}

// Gives the old index's clusters back, once the record that mapped them is
// on disk without them; runs that overlap the new index's or each other are
// not the old index's alone and are left to the allocation check.
void give_back_old(Volume* vol, const RunsList& old, const RunEntry* claimed) {
  ErrnoKeeper keep;
  for (std::size_t i = 0; i < old.size(); ++i) {
    bool shared = runs_overlap(old[i].get(), claimed);
    for (std::size_t j = 0; !shared && j < old.size(); ++j)
      shared = j != i && runs_overlap(old[i].get(), old[j].get());
    if (!shared) cluster_release_runlist(vol, old[i].get());
  }
}

// One record of the directory while its index is rebuilt: the base record
// or one of its extension records, as an image changed in memory.
struct RecImage {
  Inode* inode = nullptr;  // the extent's inode; null for the base
  u64 number = 0;
  u16 seq = 0;
  std::vector<u8> image;
  std::vector<u16> cut;    // instances of the old index attributes cut out
  bool gained = false;     // the new index went into it
  bool taken = false;      // taken from the MFT for the new index
};

// The directory's records and attribute list (empty when it has none).
struct DirImages {
  std::vector<RecImage> recs;  // [0]: the base record
  std::vector<u8> list;
  bool listed = false;
};

bool is_i30_entry(const u8* e) {
  const u32 type = AlistEntry::type(e);
  if (type != AT_INDEX_ROOT && type != AT_INDEX_ALLOCATION && type != AT_BITMAP)
    return false;
  if (AlistEntry::name_length(e) != kI30NameUnits) return false;
  for (u32 k = 0; k < kI30NameUnits; ++k)
    if (le_u16(e, AlistEntry::name_offset(e) + 2u * k) != I30Name[k])
      return false;
  return true;
}

// The entries of a list value, each checked to lie inside it with its name.
// False with EIO for a list that does not tile into sound entries.
bool list_entries(const std::vector<u8>& list, std::vector<u32>* offsets) {
  for (u32 off = 0; off < list.size();) {
    const u32 left = static_cast<u32>(list.size()) - off;
    const u8* e = list.data() + off;
    const u32 len = AlistEntry::length(e);
    const u32 units = AlistEntry::name_length(e);
    if (left < kAlistMinEntryBytes || len < kAlistMinEntryBytes ||
        len % 8 != 0 || len > left ||
        (units && AlistEntry::name_offset(e) + 2u * units > len)) {
      errno = EIO;
      return false;
    }
    offsets->push_back(off);
    off += len;
  }
  return true;
}

// Takes out of the list the entries of the old index: those that name an
// attribute cut out of its record, and any other entry of an $I30 index.
int prune_list(DirImages* d) {
  std::vector<u32> offs;
  if (!list_entries(d->list, &offs)) return -1;
  std::vector<u8> kept;
  for (std::size_t k = 0; k < offs.size(); ++k) {
    const u8* e = d->list.data() + offs[k];
    const u32 len = AlistEntry::length(e);
    bool drop = is_i30_entry(e);
    const u64 rec = mref_record(AlistEntry::file_ref(e));
    for (const RecImage& r : d->recs)
      if (r.number == rec)
        for (u16 inst : r.cut)
          if (inst == le_u16(e, AlistEntry::kInstance)) drop = true;
    if (!drop) kept.insert(kept.end(), e, e + len);
  }
  d->list.swap(kept);
  return 0;
}

// Adds the entry of the attribute record `a` of record `r` at its sorted
// place in the list: by type, then name, then lowest VCN.
void list_add(const Volume* vol, std::vector<u8>* list, const RecImage& r,
              const u8* a) {
  const u32 units = AttrHeader::name_units(a);
  const u32 type = AttrHeader::type(a);
  const s64 vcn = AttrHeader::non_resident(a) ? AttrHeader::lowest_vcn(a) : 0;
  std::vector<u16> name(units);
  for (u32 k = 0; k < units; ++k)
    name[k] = le_u16(a, AttrHeader::name_offset(a) + 2u * k);
  std::vector<u32> offs;
  list_entries(*list, &offs);
  u32 at = static_cast<u32>(list->size());
  for (u32 off : offs) {
    const u8* e = list->data() + off;
    if (AlistEntry::type(e) < type) continue;
    if (AlistEntry::type(e) == type) {
      const u32 en = AlistEntry::name_length(e);
      std::vector<u16> ename(en);
      for (u32 k = 0; k < en; ++k)
        ename[k] = le_u16(e, AlistEntry::name_offset(e) + 2u * k);
      const int c = uni_names_order(name.data(), units, ename.data(), en,
                                    CASE_SENSITIVE, vol->upcase_table,
                                    vol->upcase_units);
      if (c > 0 || (c == 0 && AlistEntry::lowest_vcn(e) <= vcn)) continue;
    }
    at = off;
    break;
  }
  std::vector<u8> e(AlistEntry::bytes_for(units), 0);
  le_put_u32(e.data(), AlistEntry::kType, type);
  le_put_u16(e.data(), AlistEntry::kLength, static_cast<u16>(e.size()));
  le_put_u8(e.data(), AlistEntry::kNameLength, static_cast<u8>(units));
  le_put_u8(e.data(), AlistEntry::kNameOffset, AlistEntry::kName);
  le_put_s64(e.data(), AlistEntry::kLowestVcn, vcn);
  le_put_u64(e.data(), AlistEntry::kFileRef, mref_make(r.number, r.seq));
  le_put_u16(e.data(), AlistEntry::kInstance, AttrHeader::instance(a));
  for (u32 k = 0; k < units; ++k)
    le_put_u16(e.data(), AlistEntry::kName + 2u * k, name[k]);
  list->insert(list->begin() + at, e.begin(), e.end());
}

// Calls fn on every attribute record of a record image whose counts were
// checked (the walk stops at damage).
template <typename Fn>
void each_attr(const std::vector<u8>& image, Fn fn) {
  const u8* rec = image.data();
  const u32 used = std::min<u32>(FileRecord::bytes_in_use(rec),
                                 static_cast<u32>(image.size()));
  for (u32 off = FileRecord::first_attr_offset(rec); le_fits(used, off, 8);) {
    const u8* a = rec + off;
    const u32 len = AttrHeader::length(a);
    if (AttrHeader::type(a) == AT_END || len < AttrHeader::kCommonBytes ||
        len % 8 != 0 || !le_fits(used, off, len))
      return;
    fn(a);
    off += len;
  }
}

// Writes the list into the base image: the $ATTRIBUTE_LIST value resized
// (or the attribute made when the directory had none). 0, or -1 with errno
// (ENOSPC: no room in the base record; EOPNOTSUPP: a non-resident list).
int store_list(Volume* vol, DirImages* d) {
  u8* b = d->recs[0].image.data();
  const u32 len = static_cast<u32>(d->list.size());
  SearchPtr search(attr_search_new(nullptr, b));
  if (!search) return -1;
  if (chk_record_lookup(vol, AT_ATTRIBUTE_LIST, EmptyName, 0, CASE_SENSITIVE,
                        nullptr, 0, search.get()) != 0) {
    if (errno != ENOENT) return -1;
    const int r = chk_record_add_resident(vol, b, AT_ATTRIBUTE_LIST, nullptr, 0,
                                          0, 0, 0, d->list.data(), len);
    if (r == -EOPNOTSUPP) return fail(ENOSPC);
    return r == 0 ? 0 : fail(-r);
  }
  u8* a = search->attr;
  if (AttrHeader::non_resident(a)) return fail(EOPNOTSUPP);
  if (attr_value_set_length(b, a, len) != 0) return fail(ENOSPC);
  std::memcpy(AttrHeader::value(a), d->list.data(), len);
  return 0;
}

// Moves the attribute record at `off` in the base image into recs[to],
// with that record's next instance number, and points its list entry
// there. 0, or -1 with errno (ENOSPC: no room there).
int move_to(Volume* vol, DirImages* d, u32 off, std::size_t to) {
  RecImage& b = d->recs[0];
  RecImage& r = d->recs[to];
  u8* a = b.image.data() + off;
  const std::vector<u8> copy(a, a + AttrHeader::length(a));
  const u32 type = AttrHeader::type(a);
  const u16 instance = AttrHeader::instance(a);
  const u32 units = AttrHeader::name_units(a);
  std::vector<u16> name(units);
  for (u32 k = 0; k < units; ++k)
    name[k] = le_u16(a, AttrHeader::name_offset(a) + 2u * k);
  const bool by_value = type == AT_FILE_NAME && !AttrHeader::non_resident(a);
  SearchPtr search(attr_search_new(nullptr, r.image.data()));
  if (!search) return -1;
  if (chk_record_lookup(vol, type, units ? name.data() : EmptyName, units,
                        CASE_SENSITIVE, by_value ? AttrHeader::value(a) : nullptr,
                        by_value ? AttrHeader::value_length(a) : 0,
                        search.get()) == 0)
    return fail(EEXIST);
  if (errno != ENOENT) return -1;
  u8* at = search->attr;
  const u16 next = free_instance(r.image.data(), vol->record_bytes);
  if (util_record_make_room(r.image.data(), at,
                            static_cast<u32>(copy.size())) != 0)
    return fail(ENOSPC);
  std::memcpy(at, copy.data(), copy.size());
  AttrHeader::set_instance(at, next);
  FileRecord::set_next_instance(r.image.data(), static_cast<u16>(next + 1));
  if (attr_record_set_length(b.image.data(), a, 0) != 0) return fail(EIO);
  // Its entry names the record it went to.
  std::vector<u32> offs;
  if (!list_entries(d->list, &offs)) return -1;
  for (u32 eo : offs) {
    const u8* e = d->list.data() + eo;
    if (AlistEntry::type(e) == type &&
        mref_record(AlistEntry::file_ref(e)) == b.number &&
        le_u16(e, AlistEntry::kInstance) == instance) {
      d->list.erase(d->list.begin() + eo,
                    d->list.begin() + eo + AlistEntry::length(e));
      break;
    }
  }
  list_add(vol, &d->list, r, at);
  r.gained = true;
  return 0;
}

// Puts the new index into record recs[target] and, when the directory has
// or needs a list, its entries into the list and the list into the base
// record. 0, or -1 with errno (ENOSPC: no room).
int place_new(Volume* vol, DirImages* d, std::size_t target,
              const NewIndex& ix, const RunEntry* runs, s64 clusters) {
  RecImage& r = d->recs[target];
  if (place_index(vol, &r.image, ix, runs, clusters) != 0) return -1;
  r.gained = true;
  if (!d->listed && target == 0) return 0;
  if (!d->listed) {
    // A list made now names every attribute of the base record.
    d->list.clear();
    each_attr(d->recs[0].image, [&](const u8* a) {
      if (AttrHeader::type(a) != AT_ATTRIBUTE_LIST)
        list_add(vol, &d->list, d->recs[0], a);
    });
    d->listed = true;
    if (target == 0) return store_list(vol, d);
  }
  each_attr(r.image, [&](const u8* a) {
    if (is_old_index(a, AttrHeader::length(a)))
      list_add(vol, &d->list, r, a);
  });
  int rc = store_list(vol, d);
  // A base record too full for the list gives its largest attributes to
  // the record that takes the index, as the library makes room.
  while (rc != 0 && errno == ENOSPC) {
    u32 largest = 0;
    u32 at = 0;
    const u8* base = d->recs[0].image.data();
    each_attr(d->recs[0].image, [&](const u8* a) {
      const u32 type = AttrHeader::type(a);
      if (type >= AT_FILE_NAME && type != AT_ATTRIBUTE_LIST &&
          AttrHeader::length(a) > largest) {
        largest = AttrHeader::length(a);
        at = static_cast<u32>(a - base);
      }
    });
    if (largest == 0) return fail(ENOSPC);
    if (move_to(vol, d, at, target) != 0) return -1;
    rc = store_list(vol, d);
  }
  return rc;
}

// Builds the index of the directory whose records `d` holds (record
// `self`, sequence `seq`): the old index attributes cut out of every
// record and the list, the new ones put in the base record when they fit
// there, else into an extension record that lost nothing, else into a new
// one (taken from the MFT), the blocks written into clusters claimed for
// them (*claimed). No record is written; *old receives the runs to give
// back once they are. The entries stay in the root when they leave the
// base record the room the index code keeps for its growth; else they go
// into blocks. 0, or -1 with errno and nothing claimed (a record taken is
// given back).
int rebuild_images(Volume* vol, Inode* dir, u64 self, u16 seq,
                   Inode* self_inode, DirImages* d, CheckRun* run,
                   MallocPtr<RunEntry>* claimed, RunsList* old) {
  std::vector<IndexItem> items;
  if (collect_children(vol, self, seq, self_inode, d->recs[0].image.data(), run,
                       &items) != 0)
    return -1;
  order_items(vol, &items);
  for (RecImage& r : d->recs) {
    std::vector<u16> all;
    each_attr(r.image, [&](const u8* a) {
      if (is_old_index(a, AttrHeader::length(a)))
        all.push_back(AttrHeader::instance(a));
    });
    if (strip_old_index(vol, &r.image, old) != 0) return -1;
    r.cut = std::move(all);
  }
  if (d->listed && prune_list(d) != 0) return -1;
  {
    NewIndex leaf;
    std::vector<u8> entries;
    for (const IndexItem& it : items) put_entry(&entries, it, -1);
    put_end(&entries, -1);
    if (!make_root(vol, entries, false, &leaf.root)) return -1;
    DirImages trial = *d;
    if (place_new(vol, &trial, 0, leaf, nullptr, 0) == 0) {
      if (items.empty() ||
          u64{FileRecord::bytes_in_use(trial.recs[0].image.data())} +
                  kIndexRootReserve <=
              vol->record_bytes) {
        *d = std::move(trial);
        return 0;
      }
    } else if (errno != ENOSPC || items.empty()) {
      return -1;
    }
  }
  NewIndex ix;
  if (lay_out_blocks(vol, items, &ix) != 0) return -1;
  const s64 bytes = static_cast<s64>(ix.blocks.size()) * vol->index_block_bytes;
  const s64 clusters =
      (bytes + vol->cluster_bytes - 1) / static_cast<s64>(vol->cluster_bytes);
  RunEntry* rl = cluster_claim(vol, 0, clusters, -1, 1);
  if (!rl) return -1;
  claimed->reset(rl);
  auto give_back = [&]() {
    ErrnoKeeper keep;
    cluster_release_runlist(vol, rl);
    claimed->reset();
    return -1;
  };
  // The base record, an extension record that loses nothing (it is written
  // before the base names what it gains), or a new one.
  bool placed = false;
  for (std::size_t t = 0; !placed && t < d->recs.size(); ++t) {
    if (t > 0 && !d->recs[t].cut.empty()) continue;
    DirImages trial = *d;
    if (place_new(vol, &trial, t, ix, rl, clusters) == 0) {
      *d = std::move(trial);
      placed = true;
    } else if (errno != ENOSPC) {
      return give_back();
    }
  }
  if (!placed) {
    // Only a directory with an inode (not a record composed here) gets an
    // extension record.
    if (!dir) {
      errno = ENOSPC;
      return give_back();
    }
    Inode* ext = mft_take_record(vol, dir);
    if (!ext) return give_back();
    RecImage n;
    n.inode = ext;
    n.number = ext->record_number;
    n.seq = FileRecord::sequence(ext->record);
    n.image.assign(ext->record, ext->record + vol->record_bytes);
    n.taken = true;
    DirImages trial = *d;
    trial.recs.push_back(std::move(n));
    if (place_new(vol, &trial, trial.recs.size() - 1, ix, rl, clusters) != 0) {
      const int err = errno;
      mft_release_record(vol, ext);
      errno = err;
      return give_back();
    }
    *d = std::move(trial);
  }
  if (write_blocks(vol, ix, rl) != 0) {
    for (RecImage& r : d->recs)
      if (r.taken) {
        ErrnoKeeper keep;
        mft_release_record(vol, r.inode);
        r.inode = nullptr;
      }
    return give_back();
  }
  return 0;
}

bool record_empty(const std::vector<u8>& image) {
  return AttrHeader::type(image.data() +
                          FileRecord::first_attr_offset(image.data())) ==
         AT_END;
}

// Writes the rebuilt records in an order that never names what is not on
// disk: extension records that gained the new index first, then the base
// record (the switch), then those that lost the old index (freed when left
// empty). The inodes follow the images. 0, or -1 with errno: before the
// base record is written the old index is still in place. *settled says
// whether every record that lost the old index went out too: until then
// its clusters are not the free ones.
int commit_images(Volume* vol, Inode* dir, DirImages* d, bool* settled) {
  *settled = false;
  for (std::size_t k = 1; k < d->recs.size(); ++k) {
    RecImage& r = d->recs[k];
    if (!r.gained) continue;
    if (mft_write_one(vol, r.number, r.image.data()) != 0) return -1;
    std::memcpy(r.inode->record, r.image.data(), vol->record_bytes);
    r.inode->state_bits &= ~IS_RECORD_DIRTY;
  }
  RecImage& b = d->recs[0];
  if (mft_write_one(vol, b.number, b.image.data()) != 0) return -1;
  if (!dir) return 0;
  std::memcpy(dir->record, b.image.data(), vol->record_bytes);
  if (d->listed) {
    u8* copy = static_cast<u8*>(std::malloc(d->list.size() ? d->list.size() : 1));
    if (copy) {
      std::memcpy(copy, d->list.data(), d->list.size());
      std::free(dir->alist_copy);
      dir->alist_copy = copy;
      dir->alist_bytes = static_cast<u32>(d->list.size());
      dir->state_bits |= IS_HAS_ALIST;
      dir->state_bits &= ~IS_ALIST_DIRTY;
    }
  }
  // The base no longer names what the old index left in these records.
  ErrnoKeeper keep;
  *settled = true;
  for (std::size_t k = 1; k < d->recs.size(); ++k) {
    RecImage& r = d->recs[k];
    if (r.cut.empty() || !r.inode) continue;
    std::memcpy(r.inode->record, r.image.data(), vol->record_bytes);
    if (record_empty(r.image)) {
      if (mft_release_record(vol, r.inode) != 0) *settled = false;
      r.inode = nullptr;
    } else if (mft_write_one(vol, r.number, r.inode->record) == 0) {
      r.inode->state_bits &= ~IS_RECORD_DIRTY;
    } else {
      *settled = false;
    }
  }
  return 0;
}

// The images of the directory's base record and of every extension record
// its list names. 0, or -1 with errno (EOPNOTSUPP: a list that cannot be
// read whole).
int load_images(Volume* vol, Inode* dir, DirImages* d) {
  RecImage b;
  b.number = dir->record_number;
  b.seq = FileRecord::sequence(dir->record);
  b.image.assign(dir->record, dir->record + vol->record_bytes);
  d->recs.push_back(std::move(b));
  if (!(dir->state_bits & IS_HAS_ALIST)) return 0;
  if (!dir->alist_copy || inode_load_extents(dir) != 0) return -1;
  d->listed = true;
  d->list.assign(dir->alist_copy, dir->alist_copy + dir->alist_bytes);
  for (s32 k = 0; k < dir->extent_count; ++k) {
    Inode* ext = dir->extents[k];
    if (mref_record(FileRecord::base_reference(ext->record)) !=
        dir->record_number)
      continue;
    RecImage r;
    r.inode = ext;
    r.number = ext->record_number;
    r.seq = FileRecord::sequence(ext->record);
    r.image.assign(ext->record, ext->record + vol->record_bytes);
    if (!mft_record_counts_ok(r.image.data())) return fail(EIO);
    d->recs.push_back(std::move(r));
  }
  return 0;
}

}  // namespace

int chk_rebuild_dir_index(Volume* vol, Inode* dir, CheckRun* run) {
  if (!vol || !dir || !dir->record || !vol->mft_data) return fail(EINVAL);
  if (!is_directory(dir)) return fail(ENOTDIR);
  try {
    DirImages d;
    if (load_images(vol, dir, &d) != 0) return -1;
    MallocPtr<RunEntry> claimed;
    RunsList old;
    if (rebuild_images(vol, dir, dir->record_number,
                       FileRecord::sequence(dir->record), dir, &d, run,
                       &claimed, &old) != 0)
      return -1;
    // A write that failed may still have reached the disk: the new
    // clusters stay claimed and the old ones allocated, leaks at worst.
    bool settled = false;
    if (commit_images(vol, dir, &d, &settled) != 0) return -1;
    if (settled) give_back_old(vol, old, claimed.get());
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int chk_recreate_dir_with_index(Volume* vol, u64 ref, u64 parent_ref,
                                const char* name, int insert, CheckRun* run) {
  if (!vol || !name || !vol->mft_data) return fail(EINVAL);
  const u64 number = mref_record(ref);
  try {
    DirImages d;
    d.recs.emplace_back();
    RecImage& b = d.recs[0];
    b.number = number;
    b.seq = static_cast<u16>(number);
    std::vector<u8> fn;
    if (compose_dir_record(vol, number, parent_ref, name, &b.image, &fn) != 0)
      return -1;
    MallocPtr<RunEntry> claimed;
    RunsList old;
    bool settled = false;
    if (rebuild_images(vol, nullptr, number, static_cast<u16>(number), nullptr,
                       &d, run, &claimed, &old) != 0 ||
        commit_images(vol, nullptr, &d, &settled) != 0) {
      give_back_descriptor(vol, d.recs[0].image.data());
      return -1;
    }
    if (insert)
      index_name_in_parent(vol, parent_ref,
                           mref_make(number, static_cast<u16>(number)), fn);
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

// --- Device writes.

s64 chk_dev_write_full(Device* dev, const void* buffer, u64 count) {
  if (!dev || !dev->ops || (!buffer && count) ||
      count > static_cast<u64>(INT64_MAX))
    return fail(EINVAL);
  if (dev->state_bits & DS_READ_ONLY) return fail(EROFS);
  if (count == 0) return 0;
  if (dev_before_change(dev) != 0) return -1;
  dev->state_bits |= DS_DIRTY;
  dev_note_write(dev);
  const u8* p = static_cast<const u8*>(buffer);
  u64 done = 0;
  int idle = 0;
  while (done < count) {
    const s64 n = dev->ops->write(dev, p + done, static_cast<s64>(count - done));
    if (n < 0) return -1;
    if (static_cast<u64>(n) > count - done) return fail(EIO);
    if (n == 0) {
      if (++idle >= 3) break;
      continue;
    }
    done += static_cast<u64>(n);
  }
  return static_cast<s64>(done);
}

s64 chk_runs_write(Volume* vol, Device* dev, const RunEntry* runlist,
                   const void* data, u64 length, s64* written) {
  if (!vol || !dev || !runlist || (!data && length) || !written ||
      vol->cluster_bytes == 0 || length > static_cast<u64>(INT64_MAX))
    return fail(EINVAL);
  const u8* src = static_cast<const u8*>(data);
  const u64 cb = vol->cluster_bytes;
  u64 used = 0;
  std::vector<u8> zeros;
  for (const RunEntry* e = runlist; e->length != 0 && used < length; ++e) {
    u64 bytes;
    if (e->length < 0 ||
        __builtin_mul_overflow(static_cast<u64>(e->length), cb, &bytes))
      return fail(EINVAL);
    const u64 take = std::min(bytes, length - used);
    if (e->lcn == RUN_HOLE) {
      used += take;
      continue;
    }
    s64 end;
    if (e->lcn < 0 || __builtin_add_overflow(e->lcn, e->length, &end) ||
        end > vol->cluster_count)
      return fail(EINVAL);
    const s64 at = e->lcn << vol->cluster_shift;
    if (dev->ops->seek(dev, at, SEEK_SET) != at) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    const s64 n = chk_dev_write_full(dev, src + used, take);
    if (n < 0) return -1;
    *written += n;
    if (static_cast<u64>(n) < take) return static_cast<s64>(used + n);
    used += take;
    if (take < bytes) {
      // The rest of the last cluster run holds zeros, not stale bytes.
      zeros.assign(bytes - take, 0);
      const s64 z = chk_dev_write_full(dev, zeros.data(), zeros.size());
      if (z < 0) return -1;
      *written += z;
    }
  }
  return static_cast<s64>(used);
}

}  // namespace oak
