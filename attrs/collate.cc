// Collation rules of the index code.
#include "attrs/collate.h"

#include <cerrno>
#include <cstring>

#include "attrs/filename.h"
#include "attrs/unicode.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {

namespace {

// Folds a result of any size to -1, 0 or 1. memcmp promises only the sign, and a raw -2 would read
// as a refused key length.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Compares instead of subtracting, since an unsigned difference wraps: 1 - 0xFFFFFFFF gives 2,
// which would put 1 after the largest value.
int order_u32(u32 a, u32 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Copies the name of a FileNameValue key of `len` bytes into `out` (aligned
// units); false when the key is too short for its fixed part or its name.
bool key_name(const void* key, int len, u16* out, u32* units) {
  // A negative length would turn into a huge size in the cast below.
  if (len < 0) return false;
  const u8* k = static_cast<const u8*>(key);
  // Has to pass before the name length is read from the key and used as the copy size.
  if (!filename_value_fits(k, static_cast<std::size_t>(len))) return false;
  *units = FileNameValue::name_length(k);
  std::memcpy(out, FileNameValue::name(k), 2u * *units);
  return true;
}

}  // namespace

int collate_bytes(const Volume*, const void* key1, int len1, const void* key2,
                  int len2) {
  if (len1 < 0 || len2 < 0) return -2;
  const int n = len1 < len2 ? len1 : len2;
  // With an empty key there are no bytes to compare, and the lengths alone decide.
  if (n) {
    const int c = std::memcmp(key1, key2, static_cast<std::size_t>(n));
    if (c) return sign(c);
  }
  return len1 < len2 ? -1 : (len1 > len2 ? 1 : 0);
}

int collate_names_upcased(const Volume* vol, const void* key1, int len1,
                          const void* key2, int len2) {
  u16 name1[FileNameValue::kMaxNameUnits];
  u16 name2[FileNameValue::kMaxNameUnits];
  u32 units1 = 0, units2 = 0;
  if (!key_name(key1, len1, name1, &units1) ||
      !key_name(key2, len2, name2, &units2))
    return -2;
  // Without a volume or a table, the comparison gets a null table of 0 units.
  const u16* table = vol ? vol->upcase_table : nullptr;
  const u32 table_units = vol && table ? vol->upcase_units : 0;
  return sign(uni_names_order(name1, units1, name2, units2, CASE_SENSITIVE,
                              table, table_units));
}

int collate_u32(const Volume*, const void* key1, int len1, const void* key2,
                int len2) {
  if (len1 != 4 || len2 != 4) return -2;
  // The values are decoded as little-endian: 256 is stored as 00 01 00 00 and 1 as 01 00 00 00, so
  // comparing bytes would order them the wrong way round.
  return order_u32(le_u32(key1, 0), le_u32(key2, 0));
}

int collate_hash_and_id(const Volume*, const void* key1, int len1,
                        const void* key2, int len2) {
  if (len1 != 8 || len2 != 8) return -2;
  // The id at offset 4 counts only between equal hashes.
  const int by_hash = order_u32(le_u32(key1, 0), le_u32(key2, 0));
  if (by_hash) return by_hash;
  return order_u32(le_u32(key1, 4), le_u32(key2, 4));
}

int collate_u32_seq(const Volume*, const void* key1, int len1, const void* key2,
                    int len2) {
  if (len1 != len2 || len1 <= 0 || len1 % 4 != 0) return -2;
  // The first differing value decides, so {1, 9} orders before {2, 0}.
  for (int off = 0; off < len1; off += 4) {
    const int c = order_u32(le_u32(key1, static_cast<std::size_t>(off)),
                            le_u32(key2, static_cast<std::size_t>(off)));
    if (c) return c;
  }
  return 0;
}

CollateFn collate_pick(u32 rule) {
  switch (rule) {
    case COLLATE_BINARY:
      return collate_bytes;
    case COLLATE_FILE_NAME:
      return collate_names_upcased;
    case COLLATE_ULONG:
      return collate_u32;
    case COLLATE_SECURITY_HASH:
      return collate_hash_and_id;
    case COLLATE_ULONGS:
      return collate_u32_seq;
    default:
      errno = EOPNOTSUPP;
      return nullptr;
  }
}

}  // namespace oak
