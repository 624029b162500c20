// The $FILE_NAME value: the name of a file in a directory, also the key of
// every $I30 index entry; with its name-space codes and the file attribute
// bits shared by $STANDARD_INFORMATION, the inode and directory entries.
//
// FileNameValue (66 + 2 * name_length bytes):
//   0  u64 parent_ref      MftRef of the directory, with its sequence
//   8  s64 created         16 s64 modified
//   24 s64 mft_changed     32 s64 accessed
//   40 s64 allocated_size  48 s64 data_size        (unnamed $DATA; 0 for dirs)
//   56 u32 file_attributes (FileAttrBits)
//   60 u32 reparse_or_ea   reparse tag, or packed EA size; 0 when created here
//   64 u8  name_length     units, 1..255
//   65 u8  name_space      NameSpaceCode
//   66     name            UTF-16, not terminated
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

enum NameSpaceCode : u8 {
  NS_POSIX = 0,
  NS_WIN32 = 1,
  NS_DOS = 2,
  NS_WIN32_AND_DOS = 3,
};
constexpr u8 kNameSpaceDosBit = 0x2;

enum FileAttrBits : u32 {
  FA_READONLY = 0x1,
  FA_HIDDEN = 0x2,
  FA_SYSTEM = 0x4,
  FA_DIRECTORY = 0x10,
  FA_ARCHIVE = 0x20,
  FA_NORMAL = 0x80,
  FA_SPARSE = 0x200,
  FA_REPARSE_POINT = 0x400,
  FA_COMPRESSED = 0x800,
  FA_ENCRYPTED = 0x4000,
  FA_HAS_NAME_INDEX = 0x10000000,
};

struct FileNameValue {
  static constexpr std::size_t kParentRef = 0;
  static constexpr std::size_t kCreated = 8;
  static constexpr std::size_t kModified = 16;
  static constexpr std::size_t kMftChanged = 24;
  static constexpr std::size_t kAccessed = 32;
  static constexpr std::size_t kAllocatedSize = 40;
  static constexpr std::size_t kDataSize = 48;
  static constexpr std::size_t kFileAttributes = 56;
  static constexpr std::size_t kReparseOrEa = 60;
  static constexpr std::size_t kNameLength = 64;
  static constexpr std::size_t kNameSpace = 65;
  static constexpr std::size_t kName = 66;

  static constexpr u32 kHeaderBytes = 66;
  static constexpr u32 kMaxNameUnits = 255;
  static constexpr u32 bytes_for(u32 units) { return kHeaderBytes + 2 * units; }

  static u64 parent_ref(const u8* v) { return le_u64(v, kParentRef); }
  static u32 file_attributes(const u8* v) { return le_u32(v, kFileAttributes); }
  static u8 name_length(const u8* v) { return le_u8(v, kNameLength); }
  static u8 name_space(const u8* v) { return le_u8(v, kNameSpace); }
  static const u8* name(const u8* v) { return v + kName; }
};

// True when a FileNameValue of `bytes` bytes holds its fixed part and the
// whole name its name_length announces.
inline bool filename_value_fits(const u8* v, std::size_t bytes) {
  return bytes >= FileNameValue::kHeaderBytes &&
         bytes - FileNameValue::kHeaderBytes >=
             2u * static_cast<std::size_t>(FileNameValue::name_length(v));
}

}  // namespace oak
