#include "checker/system_dir.h"

#include <cerrno>
#include <cstring>

#include "attrs/attr_edit.h"
#include "attrs/filename.h"
#include "attrs/mft_io.h"
#include "checker/index_rebuild.h"
#include "checker/record_mend.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// The first $FILE_NAME of a record that chk_record_attrs_sane passed, and
// its value's length; null when it has none (or holds an attribute list,
// which may name it elsewhere).
u8* first_name_attr(u8* rec, bool* listed) {
  *listed = false;
  for (u32 off = FileRecord::first_attr_offset(rec);;) {
    u8* a = rec + off;
    const u32 type = AttrHeader::type(a);
    if (type == FileRecord::kEndMarker) return nullptr;
    if (type == AT_ATTRIBUTE_LIST) {
      *listed = true;
      return nullptr;
    }
    if (type == AT_FILE_NAME) return a;
    off += AttrHeader::length(a);
  }
}

// The own names of the system directories, as the formatter writes them
// (in the Win32-and-DOS name space, under the root).
const char* system_dir_name(u64 record) {
  return record == SystemRecord::kRoot     ? "."
         : record == SystemRecord::kExtend ? "$Extend"
                                           : nullptr;
}

}  // namespace

bool chk_system_dir_name_sound(u8* rec, u64 record) {
  const char* want = system_dir_name(record);
  if (!want) return false;
  bool listed = false;
  const u8* a = first_name_attr(rec, &listed);
  if (listed) return true;
  if (!a || AttrHeader::non_resident(a)) return false;
  const u32 len = AttrHeader::length(a);
  const u32 voff = AttrHeader::value_offset(a);
  const u32 vlen = AttrHeader::value_length(a);
  if (len < AttrHeader::kResidentHeaderBytes || !le_fits(len, voff, vlen) ||
      !filename_value_fits(a + voff, vlen))
    return false;
  const u8* v = a + voff;
  const std::size_t units = std::strlen(want);
  // The parent is the root by its whole reference (a sequence number of 0
  // names any): the root's rebuild indexes only the names that name it so,
  // and the walk holds its entries' keys to it.
  const u64 parent = FileNameValue::parent_ref(v);
  if (FileNameValue::name_length(v) != units ||
      mref_record(parent) != SystemRecord::kRoot ||
      (mref_sequence(parent) != 0 &&
       mref_sequence(parent) != SystemRecord::kRoot))
    return false;
  for (std::size_t k = 0; k < units; ++k)
    if (le_u16(v, FileNameValue::kName + 2 * k) != static_cast<u8>(want[k]))
      return false;
  return true;
}

int chk_rebuild_system_dir(Volume* vol, CheckRun* run, u64 ref, u64 parent_ref,
                           const char* name) {
  const u64 record = mref_record(ref);
  if (!vol || !run || !name ||
      (record != SystemRecord::kRoot && record != SystemRecord::kExtend)) {
    errno = EINVAL;
    return -1;
  }
  // The record and its index go to disk in one write: a record reset or
  // recreated first would be all that a stop in between leaves.
  if (chk_recreate_dir_with_index(vol, ref, parent_ref, name,
                                  record == SystemRecord::kExtend ? 1 : 0,
                                  run) != 0) {
    if (errno != ENOMEM) errno = EIO;
    return -1;
  }
  return 0;
}

int chk_mend_system_dir_name(Volume* vol, u64 record) {
  const char* name = system_dir_name(record);
  if (!vol || vol->record_bytes == 0 || !name) {
    errno = EINVAL;
    return -1;
  }
  const u64 ref = mref_make(record, static_cast<u16>(record));
  u8* raw = nullptr;
  if (mft_record_fetch(vol, ref, &raw, nullptr) != 0) return -1;
  MallocPtr<u8> rec(raw);
  if (!(FileRecord::flags(raw) & FR_IN_USE) ||
      chk_record_attrs_sane(vol->record_bytes, raw) != 0 ||
      chk_system_dir_name_sound(raw, record))
    return 0;
  // The root is its own parent; $Extend's is the root, as it is rebuilt.
  const u64 parent =
      record == SystemRecord::kRoot
          ? mref_make(SystemRecord::kRoot, FileRecord::sequence(raw))
          : mref_make(SystemRecord::kRoot, SystemRecord::kRoot);
  const u32 units = static_cast<u32>(std::strlen(name));
  bool listed = false;
  u8* a = first_name_attr(raw, &listed);
  if (a && !AttrHeader::non_resident(a) &&
      AttrHeader::value_length(a) >= FileNameValue::kHeaderBytes &&
      le_fits(AttrHeader::length(a), AttrHeader::value_offset(a),
              FileNameValue::kHeaderBytes)) {
    // The name's times, sizes and attributes stay; the name, its parent and
    // its name space become the formatter's.
    if (attr_value_set_length(raw, a, static_cast<u32>(
                                          FileNameValue::bytes_for(units))) != 0)
      return -1;
    u8* v = AttrHeader::value(a);
    le_put_u64(v, FileNameValue::kParentRef, parent);
    v[FileNameValue::kNameLength] = static_cast<u8>(units);
    v[FileNameValue::kNameSpace] = NS_WIN32_AND_DOS;
    for (u32 k = 0; k < units; ++k)
      le_put_u16(v, FileNameValue::kName + 2 * k, static_cast<u8>(name[k]));
  } else {
    // No name worth keeping: a new one, as a rebuilt directory gets it.
    if (a && attr_record_set_length(raw, a, 0) != 0) return -1;
    const int added = chk_record_add_file_name(
        vol, raw, parent, 0, 0, FA_HAS_NAME_INDEX | FA_HIDDEN | FA_SYSTEM, 0,
        0, name, NS_WIN32_AND_DOS, mref_make(record, FileRecord::sequence(raw)),
        0);
    if (added != 0) {
      errno = -added;
      return -1;
    }
  }
  if (mft_write_one(vol, ref, raw) != 0) return -1;
  return 1;
}

}  // namespace oak
