#include "checker/index_rebuild.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/cluster.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "checker/run_util.h"
#include "core/attr_header.h"
#include "core/device.h"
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

u32 align8(u32 v) { return (v + 7u) & ~7u; }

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

int chk_create_index_root(Inode* inode, const u16* name, u32 name_len,
                          u32 indexed_type, u32 collation_rule) {
  if (!inode || !inode->volume || name_len > 255) return fail(EINVAL);
  const Volume* vol = inode->volume;
  const u32 block = vol->index_block_bytes;
  u32 units = 0;
  if (block < vol->cluster_bytes) {
    // Index VCNs then count 512-byte units whatever the sector size (the
    // lookup's VCN shift is 9), and so does this byte, as the formatter and
    // directory creation write it; a 4 KiB sector does not make it 1.
    const u32 sector = vol->sector_bytes;
    if (sector == 0 || block < sector || block < 512 ||
        (block & (block - 1)) != 0)
      return fail(EINVAL);
    units = block / 512;
  } else {
    if (vol->cluster_bytes == 0 || block % vol->cluster_bytes != 0)
      return fail(EINVAL);
    units = block / vol->cluster_bytes;
  }
  if (units == 0 || units > 0xff) return fail(EINVAL);
  u8 v[kEmptyRootBytes] = {};
  le_put_u32(v, IndexRootValue::kIndexedType,
             indexed_type == AT_FILE_NAME ? u32{AT_FILE_NAME} : u32{0});
  le_put_u32(v, IndexRootValue::kCollationRule, collation_rule);
  le_put_u32(v, IndexRootValue::kBlockSize, block);
  le_put_u8(v, IndexRootValue::kBlockClusters, static_cast<u8>(units));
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

int chk_rebuild_dir_index(Volume* vol, Inode* dir, CheckRun* run) {
  if (!vol || !dir || !dir->record || !vol->mft_data) return fail(EINVAL);
  if (!is_directory(dir)) return fail(ENOTDIR);

  const s64 init = vol->mft_data->initialized_size;
  const u64 records = init > 0 ? static_cast<u64>(init) >> vol->record_shift
                               : 0;
  ProgressMeter meter;
  chk_progress_init(&meter, 0, records ? records - 1 : 0,
                    run ? static_cast<int>(run->flags) : 0);
  const u64 target = run ? mref_record(run->target_ref) : ~u64{0};
  const bool has_target = run && run->target_ref != 0;
  bool inserted = false;

  for (u64 i = 0; i < records; ++i) {
    if (run && chk_time_is_up(run)) break;
    chk_progress_update(&meter, i);
    if (i >= kReservedFirst && i <= kReservedLast) continue;
    if (has_target && i == target) continue;
    // The root names itself as "." and is indexed in itself, through its
    // own inode rather than a second copy of its record; any other
    // directory that names itself as its parent would become a loop.
    if (i == dir->record_number && i != kRootRecord) continue;
    Inode* ni = i == dir->record_number ? dir : inode_fetch(vol, i);
    if (!ni) continue;
    // Extension records, and records whose names cannot be read, are not
    // files of this directory.
    std::vector<NameCopy> names;
    bool child = false;
    if (FileRecord::base_reference(ni->record) == 0 &&
        collect_file_names(ni, &names) == 0) {
      for (const NameCopy& n : names) {
        const u64 parent = FileNameValue::parent_ref(n.value.data());
        const u16 seq = mref_sequence(parent);
        if (mref_record(parent) == dir->record_number &&
            (seq == 0 || seq == FileRecord::sequence(dir->record))) {
          child = true;
          break;
        }
      }
    }
    u64 dsize = kKeepSizes;
    u64 asize = kKeepSizes;
    if (child && i > kFirstUserRecord && !is_directory(ni)) {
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
    AddFault fault = AddFault::kNone;
    if (child && add_names(dir, ni, -1, dsize, asize, &fault) == 0)
      inserted = true;
    if (ni != dir) {
      ErrnoKeeper keep;
      chk_inode_put(ni);
    }
    // A file whose names cannot be read or that clash with another's is
    // left for the orphan scan; an index that cannot take a name (a failed
    // write, no space) would lose every name after it without a word.
    if (fault == AddFault::kIndex) return -1;
  }
  AddFault fault;
  if (!inserted &&
      add_names(dir, nullptr, -1, kKeepSizes, kKeepSizes, &fault) != 0)
    return -1;
  // The root lives in the directory's record: write it now, so that a
  // failure is reported here and not lost at a release nobody checks.
  return inode_write_back(dir);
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
  const u16 instance = FileRecord::next_instance(record);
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
  const u32 name_bytes = align8(2u * units);
  const u32 pairs_off = AttrHeader::kNonResidentHeaderBytes + name_bytes;
  const u64 length = (u64{pairs_off} + static_cast<u32>(pairs) + 7u) & ~u64{7};
  if (length > vol->record_bytes) return give_back(-EOPNOTSUPP);
  u8* at = search->attr;
  const int room = util_record_make_room(record, at, static_cast<u32>(length));
  if (room != 0) return give_back(room == -ENOSPC ? -EOPNOTSUPP : room);
  std::memset(at, 0, length);
  AttrHeader::set_type(at, type);
  AttrHeader::set_length(at, static_cast<u32>(length));
  AttrHeader::set_non_resident(at, 1);
  AttrHeader::set_name_units(at, static_cast<u8>(units));
  AttrHeader::set_name_offset(at, AttrHeader::kNonResidentHeaderBytes);
  AttrHeader::set_flags(at, attr_flags);
  const u16 instance = FileRecord::next_instance(record);
  AttrHeader::set_instance(at, instance);
  FileRecord::set_next_instance(record, static_cast<u16>(instance + 1));
  AttrHeader::set_lowest_vcn(at, 0);
  AttrHeader::set_highest_vcn(at, clusters - 1);
  AttrHeader::set_pairs_offset(at, static_cast<u16>(pairs_off));
  AttrHeader::set_compression_unit(at, 0);
  AttrHeader::set_allocated_size(at, clusters * static_cast<s64>(cb));
  AttrHeader::set_data_size(at, static_cast<s64>(size));
  AttrHeader::set_initialized_size(at, static_cast<s64>(size));
  for (u32 k = 0; k < units; ++k)
    le_put_u16(at, AttrHeader::kNonResidentHeaderBytes + 2u * k,
               uname.get()[k]);
  if (rl && runlist_pairs_encode(vol, at + pairs_off,
                                 static_cast<int>(length - pairs_off), rl, 0,
                                 nullptr) != 0) {
    const int err = neg_errno();
    // Take the half-made attribute out again.
    std::memmove(at, at + length,
                 FileRecord::bytes_in_use(record) - (at - record) - length);
    FileRecord::set_bytes_in_use(
        record, static_cast<u32>(FileRecord::bytes_in_use(record) - length));
    FileRecord::set_next_instance(record, instance);
    return give_back(err);
  }
  return 0;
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
// place of any entry with its key. Results are not checked: the tree walk
// that follows finds what is still wrong.
void index_name_in_parent(Volume* vol, u64 parent, u64 file_ref,
                          const std::vector<u8>& value) {
  ErrnoKeeper keep;
  Inode* dir = inode_fetch(vol, parent);
  if (!dir) return;
  Inode* file = inode_fetch(vol, file_ref);
  index_remove_name_key(dir, file, value.data(),
                        static_cast<int>(value.size()));
  index_insert_filename(dir, value.data(), value.size(), file_ref);
  if (file) chk_inode_put(file);
  chk_inode_put(dir);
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

int chk_recreate_dir_record(Volume* vol, u64 ref, u64 parent_ref,
                            const char* name, int insert) {
  if (!vol || !name) return fail(EINVAL);
  const u64 number = mref_record(ref);
  MallocPtr<u8> rec(static_cast<u8*>(std::calloc(1, vol->record_bytes)));
  if (!rec) return -1;
  u8* r = rec.get();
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
  const u64 self = mref_make(number, seq);
  // The name goes into the parent only once the record it names is on
  // disk: an entry for a record that failed to be written would lead the
  // walk to garbage.
  std::vector<u8> fn;
  b = build_file_name(vol, r, parent_ref, 0, 0,
                      FA_HAS_NAME_INDEX | FA_HIDDEN | FA_SYSTEM, 0, 0, name,
                      NS_WIN32_AND_DOS, &fn);
  if (b == 0)
    b = chk_record_add_resident(vol, r, AT_FILE_NAME, nullptr, 0, 0, 0,
                                kResidentIndexed, fn.data(),
                                static_cast<u32>(fn.size()));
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
  if (mft_write_one(vol, number, r) != 0) {
    // The descriptor's clusters belong to a record that never reached the
    // disk: give them back.
    ErrnoKeeper keep;
    const u8* sd = util_record_attr_of_type(AT_SECURITY_DESCRIPTOR, r);
    if (sd && AttrHeader::non_resident(sd)) {
      MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, sd, nullptr));
      if (rl) cluster_release_runlist(vol, rl.get());
    }
    return -1;
  }
  if (insert) index_name_in_parent(vol, parent_ref, self, fn);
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

// --- Device writes.

s64 chk_dev_write_full(Device* dev, const void* buffer, u64 count) {
  if (!dev || !dev->ops || (!buffer && count) ||
      count > static_cast<u64>(INT64_MAX))
    return fail(EINVAL);
  if (dev->state_bits & DS_READ_ONLY) return fail(EROFS);
  if (count == 0) return 0;
  dev->state_bits |= DS_DIRTY;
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
