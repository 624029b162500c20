// GUIDs: text form, random version-4 GUIDs, the null test.
//
// A GUID is 16 bytes: u32 at 0, u16 at 4, u16 at 6 (little-endian), then
// bytes 8 to 15 in order. Text: 8-4-4-4-12 lower-case hex digits.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

inline constexpr std::size_t kGuidSize = 16;
inline constexpr std::size_t kGuidTextSize = 37;  // 36 characters + NUL

// Text of `guid` in `buf` (kGuidTextSize bytes) or, when `buf` is null, in a
// new allocation the caller frees. Null with EINVAL for a null GUID.
char* util_guid_text(const u8* guid, char* buf);
// A random version-4 GUID from the process's seeded random().
void util_guid_random(u8* guid);
// 0 when all 16 bytes are zero, otherwise non-zero.
int util_guid_is_null(const u8* guid);

}  // namespace oak
