// The built-in $AttrDef image, assembled at compile time from its rows, and
// the record make-room routine.
#include "toolsupport/attrdef_table.h"

#include <cerrno>
#include <cstring>

#include "core/le.h"
#include "core/mft.h"

namespace oak {

namespace {

struct Row {
  const char* name;
  u32 type;
  u32 flags;
  s64 min_size;
  s64 max_size;
};

// Display and collation rules are 0 in every row; flag 0x40 = must stay
// resident, the others are carried as Windows writes them.
constexpr Row kRows[] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},
    {"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {"$DATA", 0x80, 0x00, 0, -1},
    {"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {"$INDEX_ALLOCATION", 0xa0, 0x80, 0, -1},
    {"$BITMAP", 0xb0, 0x80, 0, -1},
    {"$REPARSE_POINT", 0xc0, 0x80, 0, 16384},
    {"$EA_INFORMATION", 0xd0, 0x40, 8, 8},
    {"$EA", 0xe0, 0x00, 0, 65536},
    {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
    // Row 15 stays all zero and ends the table.
};
constexpr std::size_t kRowBytes = 160;
static_assert((sizeof(kRows) / sizeof(kRows[0]) + 1) * kRowBytes ==
              kAttrDefTableBytes);

struct Image {
  u8 bytes[kAttrDefTableBytes];
};

constexpr void put_le(u8* p, u64 v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

constexpr Image build_image() {
  Image img{};
  std::size_t r = 0;
  for (const Row& row : kRows) {
    u8* p = img.bytes + r * kRowBytes;
    for (std::size_t i = 0; row.name[i]; ++i) put_le(p + 2 * i, row.name[i], 2);
    put_le(p + 0x80, row.type, 4);
    put_le(p + 0x8c, row.flags, 4);
    put_le(p + 0x90, static_cast<u64>(row.min_size), 8);
    put_le(p + 0x98, static_cast<u64>(row.max_size), 8);
    ++r;
  }
  return img;
}

constexpr Image kImage = build_image();

}  // namespace

const u8 (&util_attrdef_table)[kAttrDefTableBytes] = kImage.bytes;

int util_record_make_room(u8* record, u8* pos, u32 count) {
  if (count == 0) return 0;
  // The move below trusts these counts; a record that contradicts itself,
  // or a position outside its used part, is not touched.
  if (!mft_record_counts_ok(record)) return -EIO;
  const u64 first = FileRecord::first_attr_offset(record);
  const u64 in_use = FileRecord::bytes_in_use(record);
  const u64 alloc = FileRecord::bytes_allocated(record);
  if (pos < record + first || pos > record + in_use) return -EIO;
  if (in_use + count > alloc) return -ENOSPC;
  const u64 at = static_cast<u64>(pos - record);
  std::memmove(pos + count, pos, in_use - at);
  FileRecord::set_bytes_in_use(record, static_cast<u32>(in_use + count));
  return 0;
}

}  // namespace oak
