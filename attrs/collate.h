// Key comparison of the index code: the collation rules an index root can
// name and their comparison functions. Each returns -1 when key1 orders
// before key2, 0 when equal, 1 when after, and -2 for key lengths the rule
// does not accept.
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;

enum CollateRule : u32 {
  COLLATE_BINARY = 0x0,          // collate_bytes
  COLLATE_FILE_NAME = 0x1,       // collate_names_upcased
  COLLATE_UNICODE_STRING = 0x2,  // not supported
  COLLATE_ULONG = 0x10,          // collate_u32
  COLLATE_SID = 0x11,            // not supported
  COLLATE_SECURITY_HASH = 0x12,  // collate_hash_and_id
  COLLATE_ULONGS = 0x13,         // collate_u32_seq
};

using CollateFn = int (*)(const Volume* vol, const void* key1, int len1,
                          const void* key2, int len2);

// Unsigned bytes over the shorter length, then the shorter key first.
int collate_bytes(const Volume* vol, const void* key1, int len1,
                  const void* key2, int len2);
// FileNameValue keys: the names in collation order, case-sensitive mode,
// under the volume's upcase table. -2 for a key too short for its name.
int collate_names_upcased(const Volume* vol, const void* key1, int len1,
                          const void* key2, int len2);
// Both keys exactly 4 bytes: one u32.
int collate_u32(const Volume* vol, const void* key1, int len1, const void* key2,
                int len2);
// Both keys exactly 8 bytes: u32 hash, then u32 security id.
int collate_hash_and_id(const Volume* vol, const void* key1, int len1,
                        const void* key2, int len2);
// Equal lengths, above 0, multiples of 4: u32 values in order.
int collate_u32_seq(const Volume* vol, const void* key1, int len1,
                    const void* key2, int len2);

// The function of a rule; null with EOPNOTSUPP for any other rule.
CollateFn collate_pick(u32 rule);

}  // namespace oak
