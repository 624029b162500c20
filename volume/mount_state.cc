// Volume-level state: version, journal test and reset, flags, label, free
// counts, switches, locale, status codes, hibernation and the root stream.
#include "volume/mount_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_convert.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_read.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "volume/journal_restart.h"

namespace oak {

namespace {

constexpr u64 kMftOfLogFile = 2;
constexpr u64 kMftOfRoot = 5;
constexpr s64 kHiberCheckBytes = 4096;

int fail_with(int err) {
  errno = err;
  return -1;
}

// Positions a new search on the unnamed resident $VOLUME_INFORMATION of
// $Volume and hands out its value, checked to lie inside the attribute and
// the record's used bytes and to hold the version and flags.
u8* volume_info_value(Volume* vol, AttrSearchPtr* owner) {
  AttrSearch* s = attr_search_new(vol->volume_inode, nullptr);
  if (!s) return nullptr;
  owner->reset(s);
  if (attr_seek(AT_VOLUME_INFORMATION, EmptyName, 0, CASE_SENSITIVE, 0,
                nullptr, 0, s) != 0)
    return nullptr;
  u8* a = s->attr;
  const u64 off = AttrHeader::value_offset(a);
  const u64 len = AttrHeader::value_length(a);
  const u64 at = static_cast<u64>(a - s->record);
  if (AttrHeader::non_resident(a) || off + len > AttrHeader::length(a) ||
      at + off + len > FileRecord::bytes_in_use(s->record) ||
      len < kVolumeInfoMinBytes) {
    errno = EIO;
    return nullptr;
  }
  return a + off;
}

// Zero bits among the first max_bits bits of a bitmap attribute; -1 when
// nothing could be read or a read failed. The bound keeps a hostile size (a
// sparse value of terabytes reads as zeros without touching the device)
// from turning the count into an endless walk; no bit past it can stand for
// a cluster or a record of this volume.
s64 zero_bits_of(AttrHandle* bitmap, s64 max_bits) {
  constexpr s64 kChunk = 65536;
  std::vector<u8> buf(kChunk);
  s64 zeros = 0;
  bool any = false;
  const s64 max_bytes = max_bits / 8 + (max_bits % 8 != 0);
  for (s64 pos = 0; pos < max_bytes;) {
    const s64 want = std::min(kChunk, max_bytes - pos);
    const s64 got = attr_read_at(bitmap, pos, want, buf.data());
    if (got < 0) return -1;
    if (got == 0) break;
    any = true;
    for (s64 i = 0; i < got; ++i) {
      u8 byte = buf[i];
      const s64 first_bit = (pos + i) * 8;
      // Bits at or past max_bits count as used.
      if (first_bit + 8 > max_bits)
        byte |= static_cast<u8>(0xff << (max_bits - first_bit));
      zeros += 8 - __builtin_popcount(byte);
    }
    pos += got;
  }
  return any ? zeros : -1;
}

}  // namespace

int vol_version_ok(const Volume* vol) {
  if (!vol) return fail_with(EINVAL);
  const u8 major = vol->version_major;
  const u8 minor = vol->version_minor;
  if ((major == 1 && (minor == 1 || minor == 2)) || major == 2 ||
      (major == 3 && minor <= 1))
    return 0;
  return fail_with(EOPNOTSUPP);
}

int vol_journal_clean_check(Volume* vol) {
  if (!vol) return fail_with(EINVAL);
  Inode* log = inode_fetch(vol, kMftOfLogFile);
  if (!log) return fail_with(EIO);
  int recorded = 0;
  AttrHandle* data = attr_acquire(log, AT_DATA, EmptyName, 0);
  if (!data) {
    recorded = EIO;
  } else {
    u8* page = nullptr;
    if (!jrnl_probe_restart_pages(data, &page) ||
        !jrnl_restart_says_clean(data, page))
      recorded = EOPNOTSUPP;
    std::free(page);
    attr_release(data);
  }
  if (inode_release(log) != 0 && recorded == 0) recorded = errno;
  if (recorded == 0) return 0;
  return fail_with(recorded);
}

int vol_clear_journal(Volume* vol) {
  if (!vol) return fail_with(EINVAL);
  Inode* log = inode_fetch(vol, kMftOfLogFile);
  if (!log) return -1;
  AttrHandle* data = attr_acquire(log, AT_DATA, EmptyName, 0);
  if (!data) {
    ErrnoKeeper keep;
    inode_release(log);
    return -1;
  }
  if (jrnl_write_fresh_log(data) == 0) {
    attr_release(data);
    return inode_release(log);
  }
  ErrnoKeeper keep;
  attr_release(data);
  inode_release(log);
  return -1;
}

int vol_store_flags(Volume* vol, u16 flags) {
  if (!vol || !vol->volume_inode) return fail_with(EINVAL);
  AttrSearchPtr owner(nullptr, attr_search_free);
  u8* info = volume_info_value(vol, &owner);
  if (!info) return -1;
  const u16 stored = flags & kVolumeFlagsStored;
  le_put_u16(info, kVolumeInfoFlags, stored);
  vol->volume_flags = stored;
  inode_set_dirty(owner->inode ? owner->inode : vol->volume_inode);
  return inode_write_back(vol->volume_inode) == 0 ? 0 : -1;
}

int vol_set_label(Volume* vol, const u16* label, int units) {
  if (!vol || !vol->volume_inode || units < 0 || (units > 0 && !label))
    return fail_with(EINVAL);
  if (vol->state_bits & VS_READ_ONLY) return fail_with(EROFS);
  if (static_cast<u32>(units) > kVolumeLabelMaxUnits) return fail_with(ERANGE);
  AttrSearchPtr owner(attr_search_new(vol->volume_inode, nullptr),
                  attr_search_free);
  if (!owner) return -1;
  AttrSearch* s = owner.get();
  const bool absent = attr_seek(AT_VOLUME_NAME, EmptyName, 0, CASE_SENSITIVE,
                                0, nullptr, 0, s) != 0;
  if (absent && errno != ENOENT) return -1;
  // A non-resident label is not something this library writes: refuse
  // rather than report a label that was never stored.
  if (!absent && AttrHeader::non_resident(s->attr)) return fail_with(EOPNOTSUPP);
  char* text = nullptr;
  if (units == 0)
    text = strdup("");
  else if (uni_to_locale(label, units, &text, 0) < 0)
    return -1;
  MallocPtr<char> new_text(text);
  if (!new_text) return -1;
  const u32 bytes = 2u * static_cast<u32>(units);
  if (absent) {
    // The search's place in the record does not survive the insert.
    owner.reset();
    std::vector<u8> value(bytes + 2);  // never empty: an empty label is a value
    for (int i = 0; i < units; ++i)
      le_put_u16(value.data(), 2 * static_cast<std::size_t>(i), label[i]);
    if (attr_create(vol->volume_inode, AT_VOLUME_NAME, EmptyName, 0,
                    value.data(), bytes) != 0 ||
        inode_write_back(vol->volume_inode) != 0)
      return -1;
    std::free(vol->label_text);
    vol->label_text = new_text.release();
    return 0;
  }
  if (AttrHeader::value_length(s->attr) != bytes &&
      attr_value_set_length(s->record, s->attr, bytes) != 0)
    return -1;
  u8* value = AttrHeader::value(s->attr);
  for (int i = 0; i < units; ++i)
    le_put_u16(value, 2 * static_cast<std::size_t>(i), label[i]);
  inode_set_dirty(s->inode ? s->inode : vol->volume_inode);
  if (inode_write_back(vol->volume_inode) != 0) return -1;
  std::free(vol->label_text);
  vol->label_text = new_text.release();
  return 0;
}

int vol_count_free(Volume* vol) {
  if (!vol || !vol->bitmap_data || !vol->mft_bitmap) return fail_with(EINVAL);
  const s64 clusters = zero_bits_of(vol->bitmap_data, vol->cluster_count);
  vol->free_cluster_total = clusters;
  if (clusters < 0) return -1;
  // As many records as the whole volume could hold.
  s64 record_cap = vol->cluster_count;
  if (vol->cluster_shift >= vol->record_shift) {
    if (__builtin_mul_overflow(record_cap,
                               s64{1} << (vol->cluster_shift - vol->record_shift),
                               &record_cap))
      record_cap = INT64_MAX;
  } else {
    record_cap >>= vol->record_shift - vol->cluster_shift;
  }
  s64 records = zero_bits_of(vol->mft_bitmap, record_cap);
  if (records >= 0) {
    const s64 spare =
        vol->mft_bitmap->allocated_size - vol->mft_bitmap->data_size;
    s64 extra;
    if (spare < 0 || __builtin_mul_overflow(spare, s64{8}, &extra) ||
        __builtin_add_overflow(records, extra, &records))
      records = -1;
  }
  vol->free_record_total = records;
  return records < 0 ? -1 : 0;
}

int vol_listing_flags(Volume* vol, bool show_system, bool show_hidden,
                      bool hide_dot_files) {
  if (!vol) return fail_with(EINVAL);
  vol->state_bits &= ~(VS_LIST_SYSTEM | VS_LIST_HIDDEN | VS_DOT_HIDDEN);
  if (show_system) vol->state_bits |= VS_LIST_SYSTEM;
  if (show_hidden) vol->state_bits |= VS_LIST_HIDDEN;
  if (hide_dot_files) vol->state_bits |= VS_DOT_HIDDEN;
  return 0;
}

int vol_case_fold_on(Volume* vol) {
  if (!vol || !vol->upcase_table || !vol->upcase_units)
    return fail_with(EINVAL);
  u16* low = uni_make_inverse_table(vol->upcase_table, vol->upcase_units);
  if (!low) return -1;
  std::free(vol->lowcase_table);
  vol->lowcase_table = low;
  vol->state_bits &= ~VS_CASE_SENSITIVE;
  return 0;
}

int vol_locale_from_env() {
  if (!std::setlocale(LC_ALL, "")) {
    std::setlocale(LC_ALL, nullptr);
    return 1;
  }
  return 0;
}

u32 vol_status_of_errno(int err) {
  switch (err) {
    case 0: return MSC_OK;
    case EPERM: return MSC_HIBERNATED;
    case EIO: return MSC_IO;
    case ENXIO: return MSC_NO_DEVICE;
    case EACCES: return MSC_ACCESS;
    case EBUSY: return MSC_BUSY;
    case EINVAL: return MSC_INVALID;
    case EOPNOTSUPP: return MSC_UNSUPPORTED;
    default: return MSC_OTHER;
  }
}

void vol_report_status(u32, const char*) {}

Inode* vol_find_hibernation_file(Volume* vol) {
  if (!vol) {
    errno = EINVAL;
    return nullptr;
  }
  Inode* root = inode_fetch(vol, kMftOfRoot);
  if (!root) return nullptr;
  u16* name = nullptr;
  const int units = uni_from_locale("hiberfil.sys", &name);
  MallocPtr<u16> name_owner(name);
  Inode* found = nullptr;
  if (units > 0) {
    const u64 ref = dir_lookup_utf16(root, name, units);
    if (ref != static_cast<u64>(-1)) found = inode_fetch(vol, mref_record(ref));
  }
  const int err = errno;
  if (inode_release(root) != 0) {
    const int release_err = errno;
    if (found) inode_release(found);
    errno = release_err;
    return nullptr;
  }
  errno = err;
  return found;
}

int vol_hibernation_test(Volume* vol) {
  Inode* hiber = vol_find_hibernation_file(vol);
  if (!hiber) return errno == ENOENT ? 0 : -1;
  int err = 0;
  std::vector<u8> buf(kHiberCheckBytes);
  AttrHandle* data = attr_acquire(hiber, AT_DATA, EmptyName, 0);
  if (!data) {
    err = errno ? errno : EIO;
  } else {
    const s64 got = attr_read_at(data, 0, kHiberCheckBytes, buf.data());
    if (got < 0) {
      err = errno ? errno : EIO;
    } else if (got < kHiberCheckBytes ||
               std::memcmp(buf.data(), "hibr", 4) == 0 ||
               std::memcmp(buf.data(), "HIBR", 4) == 0) {
      err = EPERM;
    }
    attr_release(data);
  }
  if (inode_release(hiber) != 0 && err == 0) err = errno ? errno : EIO;
  if (err == 0) return 0;
  return fail_with(err);
}

namespace {

// Moves the non-resident stream into the root's record. Unlike a resize to
// 0 followed by a write, nothing is cut before the value has a new home:
// the resident copy is built from the clusters in memory, and a failure up
// to the record write leaves the stream mapped where it was on disk. 0, or
// -1 with errno.
int stream_back_inline(Inode* root, AttrHandle* stream) {
  AttrSearchPtr s = attr_search_scoped(root);
  if (!s) return -1;
  if (attr_seek(AT_LOGGED_UTILITY_STREAM, UtilityStreamName,
                kUtilityStreamNameUnits, CASE_SENSITIVE, 0, nullptr, 0,
                s.get()) != 0)
    return -1;
  if (attr_convert_to_inline(stream, s.get()) != 0) return -1;
  s.reset();
  if (inode_write_back(root) == 0) return 0;
  // The record on disk still maps the stream: the copy in memory that the
  // device refused is dropped, so the release does not try it again and
  // can let the inode go.
  ErrnoKeeper keep;
  const u32 dirty = IS_RECORD_DIRTY | IS_ALIST_DIRTY;
  root->state_bits &= ~dirty;
  for (s32 i = 0; i < root->extent_count; ++i)
    root->extents[i]->state_bits &= ~dirty;
  return -1;
}

}  // namespace

int vol_fix_root_utility_stream(Volume* vol) {
  if (!vol) return fail_with(EINVAL);
  Inode* root = inode_fetch(vol, kMftOfRoot);
  if (!root) return -1;
  int err = 0;
  AttrHandle* stream = attr_acquire(root, AT_LOGGED_UTILITY_STREAM,
                                    UtilityStreamName, kUtilityStreamNameUnits);
  if (stream) {
    if (stream->state & AH_NON_RESIDENT) {
      // A value that cannot be read is left as it is.
      s64 size = 0;
      MallocPtr<u8> value(static_cast<u8*>(
          attr_load_value(root, AT_LOGGED_UTILITY_STREAM, UtilityStreamName,
                          kUtilityStreamNameUnits, &size)));
      if (value && stream_back_inline(root, stream) != 0)
        err = errno ? errno : EIO;
    }
    attr_release(stream);
  } else if (errno != ENOENT) {
    err = errno ? errno : EIO;
  }
  if (inode_release(root) != 0) return -1;
  if (err) return fail_with(err);
  return 0;
}

}  // namespace oak
