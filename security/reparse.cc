/*
 * Builds entries for the $R index and decides whether a reparse value may be stored; the inode
 * form only reads the directory flag from the file record and leaves the rest to the value form.
 */
#include "security/reparse.h"

#include <cerrno>
#include <cstring>

#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"

namespace oak {

void reparse_index_entry_put(u8* p, u32 tag, u64 file_reference) {
  // Clearing first leaves the fields not set below at 0. The 12-byte key runs from 0x10 to 0x1C,
  // which is also the data offset.
  std::memset(p, 0, ReparseIndexEntry::kSize);
  le_put_u16(p, ReparseIndexEntry::kDataOffset,
             ReparseIndexEntry::kDataOffsetValue);
  le_put_u16(p, ReparseIndexEntry::kLength, ReparseIndexEntry::kSize);
  le_put_u16(p, ReparseIndexEntry::kKeyLength, ReparseIndexEntry::kKeySize);
  le_put_u32(p, ReparseIndexEntry::kKeyTag, tag);
  le_put_u64(p, ReparseIndexEntry::kKeyFileReference, file_reference);
}

int reparse_value_check(bool is_dir, const u8* value, std::size_t size) {
  bool ok = value != nullptr && size >= ReparsePointValue::kHeaderSize &&
            le_u16(value, ReparsePointValue::kDataLength) +
                    ReparsePointValue::kHeaderSize == size;
  if (ok) {
    u32 tag = le_u32(value, ReparsePointValue::kTag);
    // A base of 0 marks a tag with opaque data, for which only the length rule above counts.
    std::size_t base = 0;
    if (tag == kReparseTagMountPoint) {
      ok = is_dir;
      base = ReparsePointValue::kMountPointPath;
    } else if (tag == kReparseTagSymlink) {
      base = ReparsePointValue::kSymlinkPath;
    }
    // The link tags need their name fields; the substitute name must lie
    // inside the value. A value too short to hold the name fields fails.
    if (ok && base != 0) {
      ok = size >= base;
      if (ok) {
        // The name offset counts from the path buffer: a mount point with offset 0 and length 20
        // needs 16 + 20 = 36 bytes.
        std::size_t end =
            static_cast<std::size_t>(
                le_u16(value, ReparsePointValue::kSubstituteOffset)) +
            le_u16(value, ReparsePointValue::kSubstituteLength) + base;
        ok = end <= size;
      }
    }
  }
  if (!ok) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

int reparse_data_check(const Inode* ni, const u8* value, std::size_t size) {
  if (ni == nullptr || ni->record == nullptr) {
    errno = EINVAL;
    return 0;
  }
  bool is_dir = (FileRecord::flags(ni->record) & FR_DIRECTORY) != 0;
  return reparse_value_check(is_dir, value, size);
}

}  // namespace oak
