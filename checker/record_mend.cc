#include "checker/record_mend.h"

#include <cerrno>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_runs.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "checker/index_rebuild.h"
#include "checker/metadata.h"
#include "checker/run_util.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/ntfs_time.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr u64 kSystemRecords = 16;

}  // namespace

bool chk_mend_directory_flag(Inode* ni) {
  if (!ni || ni->record_number < kSystemRecords ||
      !(FileRecord::flags(ni->record) & FR_DIRECTORY) ||
      attr_is_present(ni, AT_INDEX_ROOT, I30Name, kI30NameUnits) ||
      !attr_is_present(ni, AT_DATA, EmptyName, 0))
    return false;
  FileRecord::set_flags(ni->record, FileRecord::flags(ni->record) &
                                        static_cast<u16>(~FR_DIRECTORY));
  inode_set_dirty(ni);
  return true;
}

int chk_record_attrs_sane(u32 record_size, const u8* record) {
  if (!record || record_size < FileRecord::kHeaderBytesOld) return 1;
  u64 off = FileRecord::first_attr_offset(record);
  for (;;) {
    // The type and the length are read only where both lie in the record.
    if (off + FileRecord::kEndMarkerBytes > record_size) return 1;
    const u32 type = le_u32(record, off);
    if (type == FileRecord::kEndMarker) break;
    const bool known = (type >= AT_STANDARD_INFORMATION &&
                        type <= AT_LOGGED_UTILITY_STREAM && type % 0x10 == 0) ||
                       type == 0x1000;
    if (!known) return 1;
    const u32 len = le_u32(record, off + 4);
    // A zero length would hold the walk in place.
    if (len == 0 || len % 8 != 0 || len > record_size - off) return 1;
    off += len;
  }
  const u64 in_use = FileRecord::bytes_in_use(record);
  return in_use == off + FileRecord::kEndMarkerBytes &&
                 in_use <= FileRecord::bytes_allocated(record) &&
                 in_use <= record_size
             ? 0
             : 1;
}

namespace {

// The first $FILE_NAME value of a record that chk_record_attrs_sane passed,
// when the record holds neither a $STANDARD_INFORMATION nor an attribute
// list (an inode whose list still names one is not mended from its base
// record alone); null otherwise.
const u8* lone_first_name(const u8* rec) {
  const u8* name = nullptr;
  for (u32 off = FileRecord::first_attr_offset(rec);;) {
    const u8* a = rec + off;
    const u32 type = AttrHeader::type(a);
    if (type == FileRecord::kEndMarker) return name;
    if (type == AT_STANDARD_INFORMATION || type == AT_ATTRIBUTE_LIST)
      return nullptr;
    const u32 len = AttrHeader::length(a);
    if (type == AT_FILE_NAME && !name) {
      if (len < AttrHeader::kResidentHeaderBytes || AttrHeader::non_resident(a))
        return nullptr;
      const u32 value_off = AttrHeader::value_offset(a);
      const u32 value_len = AttrHeader::value_length(a);
      if (!le_fits(len, value_off, value_len) ||
          !filename_value_fits(a + value_off, value_len))
        return nullptr;
      name = a + value_off;
    }
    off += len;
  }
}

}  // namespace

int chk_restore_std_info(Volume* vol, u64 ref) {
  if (!vol || vol->record_bytes == 0) {
    errno = EINVAL;
    return -1;
  }
  // A system record that lost it is rebuilt whole, or refused, elsewhere.
  if (mref_record(ref) < kSystemRecords) return 0;
  u8* raw = nullptr;
  if (mft_record_fetch(vol, ref, &raw, nullptr) != 0) return -1;
  MallocPtr<u8> rec(raw);
  if (!(FileRecord::flags(rec.get()) & FR_IN_USE) ||
      FileRecord::base_reference(rec.get()) != 0 ||
      chk_record_attrs_sane(vol->record_bytes, rec.get()) != 0)
    return 0;
  const u8* name = lone_first_name(rec.get());
  if (!name) return 0;
  // What the lost attribute held is gone but for the file attributes its
  // names repeat; the security id is 0 (none known), in the long form that
  // NTFS 3.x files carry.
  u8 v[StdInfoValue::kLongBytes] = {};
  const s64 now = util_time_now();
  le_put_s64(v, StdInfoValue::kCreated, now);
  le_put_s64(v, StdInfoValue::kDataChanged, now);
  le_put_s64(v, StdInfoValue::kRecordChanged, now);
  le_put_s64(v, StdInfoValue::kAccessed, now);
  le_put_u32(v, StdInfoValue::kFileAttributes,
             FileNameValue::file_attributes(name) & ~u32{FA_HAS_NAME_INDEX});
  const u32 len = vol->version_major >= 3 ? StdInfoValue::kLongBytes
                                          : StdInfoValue::kShortBytes;
  const int added = chk_record_add_resident(
      vol, rec.get(), AT_STANDARD_INFORMATION, nullptr, 0, 0, 0, 0, v, len);
  // A record with no room for it is left as it was found.
  if (added == -EOPNOTSUPP) return 0;
  if (added != 0) {
    errno = -added;
    return -1;
  }
  if (mft_write_one(vol, ref, rec.get()) != 0) return -1;
  return 1;
}

bool chk_base_lists_record(const Inode* base, u64 r) {
  if (!(base->state_bits & IS_HAS_ALIST)) return false;
  const u8* list = base->alist_copy;
  const u32 bytes = base->alist_bytes;
  for (u32 off = 0; off < bytes;) {
    if (!list || bytes - off < kAlistMinEntryBytes) return true;
    const u32 len = AlistEntry::length(list + off);
    if (len < kAlistMinEntryBytes || len > bytes - off) return true;
    if (mref_record(AlistEntry::file_ref(list + off)) == r) return true;
    off += len;
  }
  return false;
}

namespace {

// A record that opens as an inode holds its own $STANDARD_INFORMATION,
// which only a base record does: a base reference in it that names no base
// record listing it is a damaged field, cleared (the record written at
// once), not the mark of an extension record whose base is gone, which
// would cost the file.
void mend_stray_base_reference(Volume* vol, Inode* ni) {
  const MftRef base = FileRecord::base_reference(ni->record);
  if (base == 0 || ni->record_number < kSystemRecords) return;
  ErrnoKeeper keep;
  if (Inode* b = inode_fetch(vol, base)) {
    const bool holds = FileRecord::base_reference(b->record) == 0 &&
                       chk_base_lists_record(b, ni->record_number);
    chk_inode_put(b);
    if (holds) return;
  } else if (errno == ENOMEM) {
    return;
  }
  FileRecord::set_base_reference(ni->record, 0);
  inode_set_dirty(ni);
  inode_write_back(ni);
  // The object-id pass took it for an extension record and passed it over:
  // its stray types and numbers are scrubbed now, as that pass does.
  chk_scrub_record(vol, ni);
}

}  // namespace

Inode* chk_inode_fetch_mend(Volume* vol, u64 ref) {
  Inode* ni = inode_fetch(vol, ref);
  if (ni) {
    mend_stray_base_reference(vol, ni);
    return ni;
  }
  if (errno != ENOENT) return nullptr;
  if (chk_restore_std_info(vol, ref) == 1) return inode_fetch(vol, ref);
  // Not mended: the record stays what the fetch found it.
  errno = ENOENT;
  return nullptr;
}

}  // namespace oak
