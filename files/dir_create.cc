// Directory create, link, unlink and DOS names.
#include "files/dir_create.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/cluster.h"
#include "attrs/compress_io.h"
#include "attrs/filename.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/ntfs_time.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "security/objid_store.h"
#include "security/reparse_store.h"
#include "security/secure_store.h"

namespace oak {

namespace {

constexpr u32 kDosNameUnits = 12;
constexpr std::size_t kDosTextBytes = 36;

int fail_with(int err) {
  errno = err;
  return -1;
}

// Releases that leave errno as it was, for clean-up paths.
void quiet_release(Inode* inode) {
  ErrnoKeeper keep;
  inode_release(inode);
}

// A name that a directory entry may carry: no "/" and no 0 unit.
bool name_usable(const u16* name, u32 len) {
  for (u32 i = 0; i < len; ++i)
    if (name[i] == 0 || name[i] == u'/') return false;
  return true;
}

// The $FILE_NAME value of the record the search stands on, checked to lie
// inside its attribute and to hold its name; null with EIO.
const u8* fn_value_of(const u8* attr, u32* value_len) {
  const u32 len = AttrHeader::length(attr);
  if (AttrHeader::non_resident(attr) || len < AttrHeader::kResidentHeaderBytes) {
    errno = EIO;
    return nullptr;
  }
  const u32 off = AttrHeader::value_offset(attr);
  const u32 vlen = AttrHeader::value_length(attr);
  if (off > len || vlen > len - off || vlen < FileNameValue::kHeaderBytes) {
    errno = EIO;
    return nullptr;
  }
  const u8* v = attr + off;
  if (FileNameValue::bytes_for(FileNameValue::name_length(v)) > vlen) {
    errno = EIO;
    return nullptr;
  }
  *value_len = vlen;
  return v;
}

const u16* name_units_of(const u8* v, std::vector<u16>* out) {
  const u8 n = FileNameValue::name_length(v);
  out->resize(n ? n : 1);
  for (u8 i = 0; i < n; ++i)
    (*out)[i] = le_u16(v, FileNameValue::kName + 2u * i);
  return out->data();
}

bool names_equal_exact(const u8* v, const u16* name, u32 len) {
  if (FileNameValue::name_length(v) != len) return false;
  for (u32 i = 0; i < len; ++i)
    if (le_u16(v, FileNameValue::kName + 2u * i) != name[i]) return false;
  return true;
}

// What a walk over an inode's names looks for.
struct NameWant {
  u64 parent;             // record number of the directory
  const u16* name;        // null: any name
  u32 name_len;
  int code;               // -1: any name space
  bool ignore_case;       // compare the name ignoring case
};

bool name_wanted(Volume* vol, const u8* v, const NameWant& w) {
  if (mref_record(FileNameValue::parent_ref(v)) != w.parent) return false;
  const u8 code = FileNameValue::name_space(v);
  if (w.code >= 0 && code != w.code) return false;
  if (!w.name) return true;
  if (!w.ignore_case) return names_equal_exact(v, w.name, w.name_len);
  if (code == NS_POSIX && (vol->state_bits & VS_CASE_SENSITIVE))
    return names_equal_exact(v, w.name, w.name_len);
  std::vector<u16> units;
  const u16* n = name_units_of(v, &units);
  return uni_names_match_vol_nocase(vol, n, FileNameValue::name_length(v),
                                    w.name, w.name_len);
}

// Puts the (rewound) search on the first unnamed $FILE_NAME that `w`
// describes. 0, or -1 with errno (ENOENT when none does, EIO).
int seek_name(Inode* inode, AttrSearch* s, const NameWant& w) {
  attr_search_reset(s);
  for (;;) {
    if (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                  s) != 0)
      return -1;
    u32 vlen = 0;
    const u8* v = fn_value_of(s->attr, &vlen);
    if (!v) return -1;
    if (name_wanted(inode->volume, v, w)) return 0;
  }
}

int count_names(Inode* inode, int* count) {
  MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
  if (!s) return -1;
  *count = 0;
  for (;;) {
    if (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                  s.get()) != 0)
      return errno == ENOENT ? 0 : -1;
    ++*count;
  }
}

// Sizes of the unnamed $DATA for a directory entry (0, 0 without one).
int data_sizes(Inode* inode, s64* allocated, s64* size) {
  *allocated = 0;
  *size = 0;
  AttrHandle* h = attr_acquire(inode, AT_DATA, EmptyName, 0);
  if (!h) return errno == ENOENT ? 0 : -1;
  *allocated = (h->data_flags & 0x8001) ? h->compressed_size
                                         : h->allocated_size;
  *size = h->data_size;
  attr_release(h);
  return 0;
}

std::vector<u8> make_file_name(Inode* dir, const Inode* inode, s64 allocated,
                               s64 size, u32 attributes, const u16* name,
                               u8 len, u8 name_space) {
  std::vector<u8> v(FileNameValue::bytes_for(len), 0);
  u8* p = v.data();
  le_put_u64(p, FileNameValue::kParentRef,
             mref_make(dir->record_number, FileRecord::sequence(dir->record)));
  le_put_s64(p, FileNameValue::kCreated, inode->time_created);
  le_put_s64(p, FileNameValue::kModified, inode->time_data_changed);
  le_put_s64(p, FileNameValue::kMftChanged, inode->time_record_changed);
  le_put_s64(p, FileNameValue::kAccessed, inode->time_accessed);
  le_put_s64(p, FileNameValue::kAllocatedSize, allocated);
  le_put_s64(p, FileNameValue::kDataSize, size);
  le_put_u32(p, FileNameValue::kFileAttributes, attributes);
  le_put_u8(p, FileNameValue::kNameLength, len);
  le_put_u8(p, FileNameValue::kNameSpace, name_space);
  for (u8 i = 0; i < len; ++i)
    le_put_u16(p, FileNameValue::kName + 2u * i, name[i]);
  return v;
}

std::vector<u8> empty_index_root(const Volume* vol) {
  std::vector<u8> r(kEmptyIndexRootBytes, 0);
  u8* p = r.data();
  le_put_u32(p, 0, AT_FILE_NAME);
  le_put_u32(p, 4, 1);
  le_put_u32(p, 8, vol->index_block_bytes);
  const u32 units = vol->index_block_bytes < vol->cluster_bytes
                        ? vol->index_block_bytes >> 9
                        : vol->index_block_bytes >> vol->cluster_shift;
  le_put_u8(p, 12, static_cast<u8>(units));
  le_put_u32(p, 16, 16);
  le_put_u32(p, 20, 32);
  le_put_u32(p, 24, 32);
  le_put_u16(p, 32 + 8, 16);  // end entry: length
  le_put_u16(p, 32 + 12, 0x2);
  return r;
}

std::vector<u8> special_data(u32 type, u64 device, const u16* target,
                             u32 target_len) {
  std::vector<u8> d;
  auto tag = [&d](const char* t, u8 last) {
    for (int i = 0; i < 7; ++i) d.push_back(static_cast<u8>(t[i]));
    d.push_back(last);
  };
  switch (type) {
    case kTypeSocket:
      d.push_back(0);
      break;
    case kTypeBlockDevice:
    case kTypeCharDevice:
      tag(type == kTypeBlockDevice ? "IntxBLK" : "IntxCHR", 0);
      d.resize(24, 0);
      le_put_u64(d.data(), 8, static_cast<u32>(gnu_dev_major(device)));
      le_put_u64(d.data(), 16, static_cast<u32>(gnu_dev_minor(device)));
      break;
    case kTypeSymlink:
      tag("IntxLNK", 1);
      d.resize(8 + 2 * static_cast<std::size_t>(target_len), 0);
      for (u32 i = 0; i < target_len; ++i)
        le_put_u16(d.data(), 8 + 2 * static_cast<std::size_t>(i), target[i]);
      break;
    default:
      break;
  }
  return d;
}

// Marks a record free (in-use flag cleared, sequence number moved on) and
// writes it alone. 0, or -1 with errno: the record is then as it was.
int write_free(Inode* ni) {
  u8* rec = ni->record;
  const u16 flags = FileRecord::flags(rec);
  const u16 seq = FileRecord::sequence(rec);
  FileRecord::set_flags(rec, static_cast<u16>(flags & ~FR_IN_USE));
  FileRecord::set_sequence(rec, seq == 0xffff ? 1 : seq == 0 ? 0 : seq + 1);
  if (mft_write_one(ni->volume, ni->record_number, rec) == 0) return 0;
  ErrnoKeeper keep;
  FileRecord::set_flags(rec, flags);
  FileRecord::set_sequence(rec, seq);
  return -1;
}

}  // namespace

int dir_delete_file_records(Inode* inode, u32 flags) {
  if (!inode || !inode->volume || !inode->record || inode->extent_count < 0)
    return fail_with(EINVAL);
  Volume* vol = inode->volume;
  const bool despite_damage = (flags & DDR_DESPITE_DAMAGE) != 0;
  int err = 0;
  auto keep = [&err](int e) {
    if (!err) err = e ? e : EIO;
  };
  // Records or runs that could not be read: what they map stays allocated.
  bool damaged = false;
  auto damage = [&](int e) {
    keep(e);
    damaged = true;
  };
  if (inode_load_extents(inode) != 0) damage(errno);
  // The runs of every non-resident record, by the record holding it.
  struct Runs {
    u64 record;
    std::vector<RunEntry> runs;
  };
  std::vector<Runs> all;
  {
    MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
    if (!s) {
      keep(errno);
    } else {
      for (;;) {
        if (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                      s.get()) != 0) {
          if (errno != ENOENT) damage(errno);
          break;
        }
        if (!AttrHeader::non_resident(s->attr)) continue;
        MallocPtr<RunEntry> rl(runlist_from_pairs_new(vol, s->attr, nullptr));
        if (!rl) {
          damage(errno);
          continue;
        }
        Runs r{s->inode ? s->inode->record_number : inode->record_number, {}};
        for (const RunEntry* e = rl.get(); e->length != 0; ++e) {
          if (e->lcn < 0) continue;
          s64 end = 0;
          if (e->length < 0 ||
              __builtin_add_overflow(e->lcn, e->length, &end) ||
              end > vol->cluster_count) {
            damage(EIO);
            continue;
          }
          r.runs.push_back(*e);
        }
        all.push_back(std::move(r));
      }
    }
  }
  // A record written free has its bit cleared, tried twice: one left set
  // is a leak a check reclaims.
  auto clear_record_bit = [vol](u64 record, const auto& fail) {
    if (mft_bit_clear(vol->mft_bitmap, static_cast<s64>(record)) == 0 ||
        mft_bit_clear(vol->mft_bitmap, static_cast<s64>(record)) == 0)
      ++vol->free_record_total;
    else
      fail(errno);
  };
  // Without DDR_DESPITE_DAMAGE, runs that could not all be read are not
  // freed, and no record goes: the file stays, with no name, for a check to
  // find.
  std::vector<u64> gone;
  bool all_gone = false;
  if (!err || despite_damage) {
    if (write_free(inode) != 0) {
      keep(errno);
    } else {
      all_gone = !damaged;
      gone.push_back(inode->record_number);
      clear_record_bit(inode->record_number, keep);
      // Only records that name this inode as their base are given back: a
      // damaged list may point into another file.
      for (s32 i = 0; i < inode->extent_count; ++i) {
        Inode* ext = inode->extents[i];
        if (mref_record(FileRecord::base_reference(ext->record)) !=
            inode->record_number)
          continue;
        // One given up already is written free the same way: it may still
        // be in use on disk.
        if (write_free(ext) != 0) {
          keep(errno);
          all_gone = false;
          continue;
        }
        gone.push_back(ext->record_number);
        clear_record_bit(ext->record_number, keep);
      }
    }
  }
  std::vector<RunEntry> freed;
  for (const Runs& r : all)
    if (std::find(gone.begin(), gone.end(), r.record) != gone.end())
      freed.insert(freed.end(), r.runs.begin(), r.runs.end());
  // Clusters the file held back for the writes of its records are free too
  // once every record went free; else a record left may map them.
  if (all_gone)
    freed.insert(freed.end(), inode->held_runs,
                 inode->held_runs + inode->held_count);
  if (!freed.empty() && cluster_release_runs(vol, freed) != 0) keep(errno);
  // What is left in memory is given up: the records went out as they are
  // to stay.
  const u32 dirty = IS_RECORD_DIRTY | IS_ALIST_DIRTY;
  inode->state_bits &= ~dirty;
  for (s32 i = 0; i < inode->extent_count; ++i)
    inode->extents[i]->state_bits &=
        ~(dirty | IS_FREE_AFTER_WRITE | IS_FREE_ON_DISK);
  std::free(inode->held_runs);
  inode->held_runs = nullptr;
  inode->held_count = 0;
  quiet_release(inode);
  return err ? fail_with(err) : 0;
}

namespace {

bool is_reparse_point(const Inode* inode) {
  return (inode->file_attributes & FA_REPARSE_POINT) != 0;
}

}  // namespace

// ---- Creation.

Inode* dir_create_inode(Inode* dir, u32 security_id, const u16* name,
                        u8 name_len, u32 type, u64 device,
                        const u16* target, u32 target_len) {
  if (!dir || !dir->volume || !name || name_len == 0 ||
      !name_usable(name, name_len)) {
    errno = EINVAL;
    return nullptr;
  }
  switch (type) {
    case kTypeRegular: case kTypeDirectory: case kTypeFifo: case kTypeSocket:
    case kTypeBlockDevice: case kTypeCharDevice:
      break;
    case kTypeSymlink:
      if (!target || target_len == 0) {
        errno = EINVAL;
        return nullptr;
      }
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (is_reparse_point(dir)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if (!(FileRecord::flags(dir->record) & FR_DIRECTORY)) {
    errno = ENOTDIR;
    return nullptr;
  }
  Volume* vol = dir->volume;
  const bool is_dir = type == kTypeDirectory;
  const bool plain = is_dir || type == kTypeRegular;
  std::vector<u8> data;
  if (!is_dir) data = special_data(type, device, target, target_len);

  Inode* ni = mft_take_record(vol, nullptr);
  if (!ni) return nullptr;

  const s64 now = util_time_now();
  ni->time_created = ni->time_data_changed = ni->time_record_changed =
      ni->time_accessed = now;
  u32 attrs = plain ? 0u : static_cast<u32>(FA_SYSTEM);
  attrs |= FA_ARCHIVE;
  if ((vol->state_bits & VS_DOT_HIDDEN) && name_len >= 2 && name[0] == u'.' &&
      name[1] != u'.')
    attrs |= FA_HIDDEN;
  if ((dir->file_attributes & FA_COMPRESSED) && compress_volume_allows(vol) &&
      plain)
    attrs |= FA_COMPRESSED;
  ni->file_attributes = attrs;

  std::vector<u8> si(security_id ? StdInfoValue::kLongBytes
                                 : StdInfoValue::kShortBytes, 0);
  le_put_s64(si.data(), StdInfoValue::kCreated, now);
  le_put_s64(si.data(), StdInfoValue::kDataChanged, now);
  le_put_s64(si.data(), StdInfoValue::kRecordChanged, now);
  le_put_s64(si.data(), StdInfoValue::kAccessed, now);
  le_put_u32(si.data(), StdInfoValue::kFileAttributes,
             plain ? 0u : static_cast<u32>(FA_SYSTEM));
  if (security_id) {
    le_put_u32(si.data(), StdInfoValue::kSecurityId, security_id);
    ni->state_bits |= IS_LONG_STDINFO;
    ni->owner_id = 0;
    ni->security_id = security_id;
    ni->quota_charged = 0;
    ni->usn = 0;
  } else {
    ni->state_bits &= ~IS_LONG_STDINFO;
  }

  int err = 0;
  std::vector<u8> fn;
  if (attr_create(ni, AT_STANDARD_INFORMATION, EmptyName, 0, si.data(),
                  static_cast<s64>(si.size())) != 0) {
    err = errno;
  } else if (!security_id && sec_write_default_descriptor(ni) != 0) {
    err = errno;
  } else if (is_dir) {
    std::vector<u8> root = empty_index_root(vol);
    if (attr_create(ni, AT_INDEX_ROOT, I30Name, kI30NameUnits, root.data(),
                    static_cast<s64>(root.size())) != 0)
      err = errno;
  } else if (attr_create(ni, AT_DATA, EmptyName, 0,
                         data.empty() ? nullptr : data.data(),
                         static_cast<s64>(data.size())) != 0) {
    err = errno;
  }
  if (!err) {
    s64 allocated = 0, size = 0;
    // A long link target may have gone non-resident: the sizes are read.
    if (!is_dir && data_sizes(ni, &allocated, &size) != 0) err = errno;
    if (!is_dir) {
      ni->data_size = size;
      ni->allocated_size = allocated;
      ni->state_bits |= IS_SIZES_VALID;
    }
    u32 fa = is_dir ? static_cast<u32>(FA_HAS_NAME_INDEX) : 0u;
    if (plain) fa |= attrs & FA_COMPRESSED;
    else fa |= FA_SYSTEM;
    fa |= FA_ARCHIVE | (attrs & FA_HIDDEN);
    fn = make_file_name(dir, ni, allocated, size, fa, name, name_len, NS_POSIX);
    if (!err && attr_create(ni, AT_FILE_NAME, EmptyName, 0, fn.data(),
                    static_cast<s64>(fn.size())) != 0)
      err = errno;
  }
  if (!err) {
    FileRecord::set_link_count(ni->record, 1);
    if (is_dir)
      FileRecord::set_flags(ni->record, static_cast<u16>(
                                            FileRecord::flags(ni->record) |
                                            FR_DIRECTORY));
    inode_set_dirty(ni);
    // The record is on disk, complete, before the entry names it: a stop in
    // between leaves a file without a name (a check re-homes it), never a
    // name of a record not in use.
    if (inode_store_std_info(ni) != 0 || inode_write_records(ni) != 0)
      err = errno ? errno : EIO;
  }
  if (!err &&
      index_insert_filename(
          dir, fn.data(), fn.size(),
          mref_make(ni->record_number, FileRecord::sequence(ni->record))) != 0)
    err = errno ? errno : EIO;
  if (err) {
    dir_delete_file_records(ni, 0);
    errno = err;
    return nullptr;
  }
  return ni;
}

Inode* dir_create(Inode* dir, u32 security_id, const u16* name, u8 name_len,
                  u32 type) {
  if (type != kTypeRegular && type != kTypeDirectory && type != kTypeFifo &&
      type != kTypeSocket)
    return nullptr;
  return dir_create_inode(dir, security_id, name, name_len, type, 0, nullptr,
                          0);
}

Inode* dir_create_device(Inode* dir, u32 security_id, const u16* name,
                         u8 name_len, u32 type, u64 device) {
  if (type != kTypeCharDevice && type != kTypeBlockDevice) return nullptr;
  return dir_create_inode(dir, security_id, name, name_len, type, device,
                          nullptr, 0);
}

Inode* dir_create_symlink(Inode* dir, u32 security_id, const u16* name,
                          u8 name_len, const u16* target, u32 target_len) {
  if (!target || target_len == 0) return nullptr;
  return dir_create_inode(dir, security_id, name, name_len, kTypeSymlink, 0,
                          target, target_len);
}

// ---- Removal.

int dir_check_empty(Inode* inode) {
  if (!inode || !inode->record) return fail_with(EINVAL);
  if (!(FileRecord::flags(inode->record) & FR_DIRECTORY)) return 0;
  AttrHandle* root = attr_acquire(inode, AT_INDEX_ROOT, I30Name, kI30NameUnits);
  if (!root) return fail_with(EIO);
  const s64 size = root->data_size;
  attr_release(root);
  return size == kEmptyIndexRootBytes ? 0 : fail_with(ENOTEMPTY);
}

int dir_may_unlink(Inode* inode, const u8* file_name) {
  if (!inode || !file_name) return fail_with(EINVAL);
  if (dir_check_empty(inode) == 0) return 0;
  if (errno != ENOTEMPTY) return -1;
  const u16 links = FileRecord::link_count(inode->record);
  if (links <= 1) return fail_with(ENOTEMPTY);
  if (links == 2 && FileNameValue::name_space(file_name) == NS_DOS)
    return fail_with(ENOTEMPTY);
  return 0;
}

namespace {

// Removes the name the search stands on from the directory and the inode.
int remove_one_name(Inode* inode, Inode* dir, AttrSearch* s) {
  u32 vlen = 0;
  const u8* v = fn_value_of(s->attr, &vlen);
  if (!v) return -1;
  // The key must outlive the attribute record it is copied from.
  std::vector<u8> key(v, v + vlen);
  if (dir_may_unlink(inode, key.data()) != 0) return -1;
  if (index_remove_name_key(dir, inode, key.data(),
                            static_cast<int>(key.size())) != 0)
    return -1;
  // The entry is gone on disk before the name leaves the record (a stop in
  // between leaves a name without an entry, never an entry naming a record
  // without the name, or one given back).
  if (inode_write_records(dir) != 0) return -1;
  if (attr_record_delete(s) != 0) return -1;
  const u16 links = FileRecord::link_count(inode->record);
  // A count already at 0 on disk is damage; it never wraps.
  FileRecord::set_link_count(inode->record, links ? links - 1 : 0);
  inode_set_dirty(inode);
  return 0;
}

int unlink_names(Inode* inode, Inode* dir, const u16* name, u8 name_len,
                 AttrSearch* s) {
  NameWant want{dir->record_number, name, name_len, -1, false};
  if (seek_name(inode, s, want) != 0) {
    if (errno != ENOENT) return -1;
    want.ignore_case = true;
    if (seek_name(inode, s, want) != 0) return -1;
  }
  u32 vlen = 0;
  const u8* v = fn_value_of(s->attr, &vlen);
  if (!v) return -1;
  const u8 code = FileNameValue::name_space(v);
  if (inode->open_count >= 2) {
    // Another holder keeps this inode open: its record may not be given
    // back under it, so the call may not remove every name.
    std::vector<u16> units;
    const u16* n = name_units_of(v, &units);
    const std::vector<u16> matched(n, n + FileNameValue::name_length(v));
    int total = 0;
    if (count_names(inode, &total) != 0) return -1;
    int removing = code == NS_DOS ? 2 : 1;
    if (code == NS_WIN32) {
      const NameWant dos{dir->record_number, nullptr, 0, NS_DOS, false};
      if (seek_name(inode, s, dos) == 0)
        removing = 2;
      else if (errno != ENOENT)
        return -1;
    }
    if (total <= removing) {
      errno = EINVAL;
      return -1;
    }
    const NameWant again{dir->record_number, matched.data(),
                         static_cast<u32>(matched.size()), code, false};
    if (seek_name(inode, s, again) != 0) return -1;
  }
  if (code == NS_POSIX || code == NS_WIN32_AND_DOS)
    return remove_one_name(inode, dir, s);
  if (code == NS_WIN32) {
    std::vector<u16> units;
    const u16* n = name_units_of(v, &units);
    std::vector<u16> win32(n, n + FileNameValue::name_length(v));
    const NameWant dos{dir->record_number, nullptr, 0, NS_DOS, false};
    if (seek_name(inode, s, dos) != 0) {
      // A Win32 name without a DOS twin (short names not made) goes alone.
      if (errno != ENOENT) return -1;
    } else if (remove_one_name(inode, dir, s) != 0) {
      return -1;
    }
    const NameWant w{dir->record_number, win32.data(),
                     static_cast<u32>(win32.size()), NS_WIN32, false};
    if (seek_name(inode, s, w) != 0 || remove_one_name(inode, dir, s) != 0)
      return -1;
    return 0;
  }
  // A DOS name, then its Win32 twin.
  if (remove_one_name(inode, dir, s) != 0) return -1;
  const NameWant w{dir->record_number, nullptr, 0, NS_WIN32, false};
  if (seek_name(inode, s, w) != 0 || remove_one_name(inode, dir, s) != 0)
    return -1;
  return 0;
}

}  // namespace

int dir_unlink(Volume*, const char*, Inode* inode, Inode* dir,
               const u16* name, u8 name_len) {
  if (!inode) return fail_with(EINVAL);
  if (!dir || !name || name_len == 0 || !inode->record || !dir->record ||
      inode->extent_count < 0 || dir->extent_count < 0 ||
      (inode->open_count >= 2 && FileRecord::link_count(inode->record) == 1)) {
    if (inode->extent_count >= 0) quiet_release(inode);
    return fail_with(EINVAL);
  }
  int err = 0;
  MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
  if (!s || unlink_names(inode, dir, name, name_len, s.get()) != 0)
    err = errno ? errno : EIO;
  s.reset();
  bool gone = false;
  if (!err || FileRecord::link_count(inode->record) == 0) {
    int remaining = 0;
    if (count_names(inode, &remaining) != 0) {
      if (!err) err = errno;
    } else if (remaining == 0) {
      // The last name went: the file goes with it.
      if (reparse_drop_for_inode(inode) != 0 && !err) err = errno;
      if (objid_drop_for_inode(inode) != 0 && !err) err = errno;
      if (dir_delete_file_records(inode, 0) != 0 && !err) err = errno;
      gone = true;
    } else if (FileRecord::link_count(inode->record) == 0) {
      // Names left behind a count of 0 keep the file; the count follows them.
      FileRecord::set_link_count(inode->record, static_cast<u16>(remaining));
      inode_set_dirty(inode);
    }
  }
  if (!gone && !err) inode_touch_times(inode, 4);
  if (!err) inode_touch_times(dir, 6);
  if (!gone && inode_release(inode) != 0) {
    // The caller's reference is gone either way; a second write-back may
    // still save the record.
    if (!err) err = errno;
    quiet_release(inode);
  }
  return err ? fail_with(err) : 0;
}

// ---- Links.

int dir_link(Inode* inode, Inode* dir, const u16* name, u8 name_len,
             u8 name_space) {
  if (!inode || !dir || !name || name_len == 0 || !inode->record ||
      !dir->record || inode->record_number == dir->record_number ||
      !name_usable(name, name_len) || name_space > NS_WIN32_AND_DOS)
    return fail_with(EINVAL);
  if (is_reparse_point(inode) && reparse_is_link(inode) != 1)
    return fail_with(EOPNOTSUPP);
  const bool is_dir = FileRecord::flags(inode->record) & FR_DIRECTORY;
  s64 allocated = 0, size = 0;
  u32 fa = inode->file_attributes;
  if (is_dir)
    fa |= FA_HAS_NAME_INDEX;
  else if (data_sizes(inode, &allocated, &size) != 0)
    return -1;
  std::vector<u8> fn = make_file_name(dir, inode, allocated, size, fa, name,
                                      name_len, name_space);
  const u64 ref =
      mref_make(inode->record_number, FileRecord::sequence(inode->record));
  // The name is in the file's records on disk before the entry names it,
  // and the entry on disk when the link is made.
  if (attr_create(inode, AT_FILE_NAME, EmptyName, 0, fn.data(),
                  static_cast<s64>(fn.size())) != 0)
    return -1;
  const u16 links = FileRecord::link_count(inode->record);
  FileRecord::set_link_count(inode->record, static_cast<u16>(links + 1));
  inode_set_dirty(inode);
  if (inode_write_records(inode) == 0 &&
      index_insert_filename(dir, fn.data(), fn.size(), ref) == 0) {
    if (inode_write_records(dir) != 0) return -1;
    return 0;
  }
  // The name goes again (an entry the insertion left out names nothing).
  ErrnoKeeper keep;
  MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
  if (s && attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, fn.data(),
                     static_cast<u32>(fn.size()), s.get()) == 0 &&
      attr_record_delete(s.get()) == 0)
    FileRecord::set_link_count(inode->record, links);
  inode_set_dirty(inode);
  return -1;
}

int dir_link_posix(Inode* inode, Inode* dir, const u16* name, u8 name_len) {
  return dir_link(inode, dir, name, name_len, NS_POSIX);
}

Inode* dir_open_parent(Inode* inode) {
  if (!inode || !inode->volume || !inode->record) {
    errno = EINVAL;
    return nullptr;
  }
  if (inode->record_number == SystemRecord::kRoot) return nullptr;
  MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
  if (!s) return nullptr;
  if (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                s.get()) != 0)
    return nullptr;
  u32 vlen = 0;
  const u8* v = fn_value_of(s->attr, &vlen);
  if (!v) return nullptr;
  const u64 parent = FileNameValue::parent_ref(v);
  if (parent == ~static_cast<u64>(0)) {
    errno = EIO;
    return nullptr;
  }
  return inode_fetch(inode->volume, mref_record(parent));
}

// ---- DOS names.

namespace {

// Copies the last name under `parent` that `pick` accepts; its length, 0
// for none, -1 when the names cannot be read.
template <class Pick>
int copy_last_name(Inode* inode, u64 parent, u16* out, u32 max, Pick pick) {
  if (!inode || !out) return fail_with(EINVAL);
  MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
  if (!s) return -1;
  int found = 0;
  for (;;) {
    if (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                  s.get()) != 0) {
      if (errno != ENOENT) return -1;
      return found;
    }
    u32 vlen = 0;
    const u8* v = fn_value_of(s->attr, &vlen);
    if (!v) return -1;
    if (mref_record(FileNameValue::parent_ref(v)) != parent ||
        !pick(FileNameValue::name_space(v)))
      continue;
    u32 n = FileNameValue::name_length(v);
    if (n > max) n = max;
    for (u32 i = 0; i < n; ++i)
      out[i] = le_u16(v, FileNameValue::kName + 2u * i);
    found = static_cast<int>(n);
  }
}

// The $FILE_NAME value of the inode's name (name, len) under dir, with the
// search left on its attribute in *s and the value's length in *vlen; null
// (errno) when there is none.
const u8* seek_name_value(Inode* inode, Inode* dir, const u16* name, u8 len,
                          MallocPtr<AttrSearch>* s, u32* vlen) {
  s->reset(attr_search_new(inode, nullptr));
  if (!*s) return nullptr;
  const NameWant w{dir->record_number, name, len, -1, false};
  if (seek_name(inode, s->get(), w) != 0) return nullptr;
  return fn_value_of((*s)->attr, vlen);
}

// Sets the code of the inode's name under dir equal to (name, len), in the
// value and in the $I30 key. The old code or -1.
int set_code(Inode* inode, Inode* dir, const u16* name, u8 len, u8 code) {
  MallocPtr<AttrSearch> s;
  u32 vlen = 0;
  const u8* v = seek_name_value(inode, dir, name, len, &s, &vlen);
  if (!v) return -1;
  u8* value = s->attr + AttrHeader::value_offset(s->attr);
  const u8 old = FileNameValue::name_space(v);
  IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits);
  if (!c) return -1;
  if (index_seek_key(value, static_cast<int>(vlen), c) != 0) {
    ErrnoKeeper keep;
    index_cursor_free(c);
    return -1;
  }
  if (c->key_len < FileNameValue::kNameSpace + 1) {
    index_cursor_free(c);
    return fail_with(EIO);
  }
  le_put_u8(c->key, FileNameValue::kNameSpace, code);
  le_put_u8(value, FileNameValue::kNameSpace, code);
  if (c->in_root)
    inode_set_dirty(dir);
  else
    index_cursor_mark_dirty(c);
  inode_set_dirty(inode);
  if (index_cursor_free(c) != 0) return -1;
  return old;
}

// The name space code of the inode's name (name, len) under dir, or -1.
int name_code(Inode* inode, Inode* dir, const u16* name, u8 len) {
  MallocPtr<AttrSearch> s;
  u32 vlen = 0;
  const u8* v = seek_name_value(inode, dir, name, len, &s, &vlen);
  return v ? FileNameValue::name_space(v) : -1;
}

// Removes the inode's name (name, len) of the code under dir, and only it
// (not a Win32 or DOS twin).
int remove_name_alone(Inode* inode, Inode* dir, const u16* name, u8 len,
                      u8 code) {
  MallocPtr<AttrSearch> s(attr_search_new(inode, nullptr));
  if (!s) return -1;
  const NameWant w{dir->record_number, name, len, code, false};
  if (seek_name(inode, s.get(), w) != 0) return -1;
  return remove_one_name(inode, dir, s.get());
}

void release_pair(Inode* inode, Inode* dir) {
  ErrnoKeeper keep;
  inode_release(inode);
  inode_release(dir);
}

}  // namespace

int dir_get_dos_name(Inode* inode, u64 parent, u16* name) {
  return copy_last_name(inode, parent, name, kDosNameUnits,
                        [](u8 code) { return (code & kNameSpaceDosBit) != 0; });
}

int dir_get_long_name(Inode* inode, u64 parent, u16* name) {
  const int n = copy_last_name(inode, parent, name, FileNameValue::kMaxNameUnits,
                               [](u8 code) { return (code & NS_WIN32) != 0; });
  if (n != 0) return n;
  return copy_last_name(inode, parent, name, FileNameValue::kMaxNameUnits,
                        [](u8 code) { return code == NS_POSIX; });
}

int dir_get_dos_name_text(Inode* inode, const u64* parent, char* text,
                          std::size_t size) {
  if (!inode || !parent || !inode->volume) return -EINVAL;
  u16 dos[kDosNameUnits];
  const int n = dir_get_dos_name(inode, *parent, dos);
  if (n < 0) return -(errno ? errno : EIO);
  if (n == 0) return -ENODATA;
  Volume* vol = inode->volume;
  uni_upcase_in_place(dos, static_cast<u32>(n), vol->upcase_table,
                      vol->upcase_units);
  char* out = nullptr;
  const int len = uni_to_locale(dos, n, &out, 0);
  if (len < 0) return -(errno ? errno : EIO);
  MallocPtr<char> own(out);
  if (text && size) {
    if (size < static_cast<std::size_t>(len)) return -ERANGE;
    std::memcpy(text, out, static_cast<std::size_t>(len));
  }
  return len;
}

int dir_set_name_namespace(Inode* inode, Inode* dir, const u16* name,
                           u8 name_len, u8 name_space) {
  if (!inode || !dir || !name || name_len == 0) return fail_with(EINVAL);
  return set_code(inode, dir, name, name_len, name_space);
}

int dir_replace_dos_name(Inode* inode, Inode* dir, const u16* short_name,
                         u8 short_len, const u16* long_name, u8 long_len,
                         const u16* old_short, u8 old_short_len,
                         int has_old_short) {
  if (!inode || !dir || !short_name || !long_name || !old_short) {
    if (inode) quiet_release(inode);
    if (dir) quiet_release(dir);
    return fail_with(EINVAL);
  }
  Volume* vol = inode->volume;
  // The names change in place: the new DOS name comes first, an old one
  // that is a name of its own goes alone after it, and the long name only
  // changes its name space. It is never removed, so a stop between two
  // writes leaves every name of the file under its old or its new form.
  int err = 0;
  const int old_code =
      has_old_short ? name_code(inode, dir, old_short, old_short_len) : -1;
  if (has_old_short && old_code < 0) {
    err = errno ? errno : EIO;
  } else if (!uni_names_match_vol_nocase(vol, short_name, short_len, long_name,
                                         long_len)) {
    const u16 links = FileRecord::link_count(inode->record);
    if (dir_link(inode, dir, short_name, short_len, NS_DOS) != 0 ||
        FileRecord::link_count(inode->record) <= links)
      err = errno ? errno : EIO;
    else if (old_code == NS_DOS &&
             remove_name_alone(inode, dir, old_short, old_short_len,
                               NS_DOS) != 0)
      err = errno;
    else if (set_code(inode, dir, long_name, long_len, NS_WIN32) < 0)
      err = errno;
  } else if (set_code(inode, dir, long_name, long_len, NS_WIN32_AND_DOS) < 0) {
    err = errno;
  } else if (old_code == NS_DOS &&
             remove_name_alone(inode, dir, old_short, old_short_len,
                               NS_DOS) != 0) {
    err = errno;
  }
  if (!err) {
    inode_touch_times(inode, 4);
    inode_touch_times(dir, 6);
  }
  if (inode_write_back_release(inode, dir) != 0) {
    if (!err) err = errno;
    quiet_release(inode);
  }
  {
    ErrnoKeeper keep;
    quiet_release(dir);
  }
  return err ? fail_with(err) : 0;
}

int dir_set_dos_name(Inode* inode, Inode* dir, const char* text,
                     std::size_t text_len, int flags) {
  if (!inode || !dir || !text) {
    ErrnoKeeper keep;
    if (inode) inode_release(inode);
    if (dir) inode_release(dir);
    return -EINVAL;
  }
  if (text_len > kDosTextBytes) text_len = kDosTextBytes;
  std::string copy(text, text_len);
  u16* converted = nullptr;
  int units = uni_from_locale(copy.c_str(), &converted);
  if (units < 0) {
    const int err = errno ? errno : EINVAL;
    release_pair(inode, dir);
    return -err;
  }
  MallocPtr<u16> own(converted);
  if (units > static_cast<int>(kDosNameUnits)) units = kDosNameUnits;
  if (uni_is_forbidden_windows_name(converted, static_cast<u32>(units)) ||
      !name_usable(converted, static_cast<u32>(units))) {
    release_pair(inode, dir);
    return -EINVAL;
  }
  u16 long_name[FileNameValue::kMaxNameUnits];
  const int long_len = dir_get_long_name(inode, dir->record_number, long_name);
  if (long_len <= 0) {
    const int err = long_len == 0 ? ENOENT : errno;
    release_pair(inode, dir);
    return fail_with(err);
  }
  if (uni_is_forbidden_windows_name(long_name, static_cast<u32>(long_len))) {
    const int err = errno;
    release_pair(inode, dir);
    return fail_with(err);
  }
  u16 dos[kDosNameUnits];
  const int dos_len = dir_get_dos_name(inode, dir->record_number, dos);
  if (dos_len < 0) {
    const int err = errno;
    release_pair(inode, dir);
    return fail_with(err);
  }
  if (dos_len == 0) {
    if (flags & 2) {
      release_pair(inode, dir);
      return fail_with(ENODATA);
    }
    return dir_replace_dos_name(inode, dir, converted, static_cast<u8>(units),
                                long_name, static_cast<u8>(long_len),
                                long_name, static_cast<u8>(long_len), 0);
  }
  if (flags & 1) {
    release_pair(inode, dir);
    return fail_with(EEXIST);
  }
  if (dos_len == units &&
      std::memcmp(dos, converted, sizeof(u16) * static_cast<u32>(units)) == 0) {
    release_pair(inode, dir);
    return 0;
  }
  return dir_replace_dos_name(inode, dir, converted, static_cast<u8>(units),
                              long_name, static_cast<u8>(long_len), dos,
                              static_cast<u8>(dos_len), 1);
}

int dir_remove_dos_name(Inode* inode, Inode* dir) {
  if (!inode || !dir) {
    if (inode) quiet_release(inode);
    if (dir) quiet_release(dir);
    return fail_with(EINVAL);
  }
  u16 long_name[FileNameValue::kMaxNameUnits];
  const int long_len = dir_get_long_name(inode, dir->record_number, long_name);
  if (long_len <= 0) {
    const int err = long_len == 0 ? ENOENT : errno;
    release_pair(inode, dir);
    return fail_with(err);
  }
  // The DOS half goes first, alone; then the long name becomes a plain
  // POSIX name. The long name is never removed.
  int err = 0;
  const int old = name_code(inode, dir, long_name, static_cast<u8>(long_len));
  if (old < 0) {
    err = errno;
  } else if (old == NS_WIN32) {
    u16 dos[kDosNameUnits];
    const int dos_len = dir_get_dos_name(inode, dir->record_number, dos);
    if (dos_len <= 0 ||
        remove_name_alone(inode, dir, dos, static_cast<u8>(dos_len), NS_DOS) !=
            0)
      err = dos_len <= 0 ? EIO : errno;
    else if (set_code(inode, dir, long_name, static_cast<u8>(long_len),
                      NS_POSIX) < 0)
      err = errno;
  } else if (old == NS_WIN32_AND_DOS) {
    if (set_code(inode, dir, long_name, static_cast<u8>(long_len), NS_POSIX) <
        0)
      err = errno;
  } else {
    err = ENOENT;
  }
  if (inode_write_back_release(inode, dir) != 0) {
    if (!err) err = errno;
    quiet_release(inode);
  }
  {
    ErrnoKeeper keep;
    quiet_release(dir);
  }
  return err ? fail_with(err) : 0;
}

}  // namespace oak
