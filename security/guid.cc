/*
 * Formats, generates and tests 16-byte GUIDs. The first three fields are read as little-endian
 * integers for the text, so their bytes print in reverse, and the generator sets its version and
 * variant bits to suit that layout.
 */
#include "security/guid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/le.h"

namespace oak {

char* util_guid_text(const u8* guid, char* buf) {
  if (guid == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char* out = buf;
  if (out == nullptr) {
    out = static_cast<char*>(std::malloc(kGuidTextSize));
    if (out == nullptr) return nullptr;
  }
  int n = std::snprintf(
      out, kGuidTextSize,
      "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      static_cast<unsigned>(le_u32(guid, 0)),
      static_cast<unsigned>(le_u16(guid, 4)),
      static_cast<unsigned>(le_u16(guid, 6)), guid[8], guid[9], guid[10],
      guid[11], guid[12], guid[13], guid[14], guid[15]);
  // snprintf returns the length without the NUL, so a full text gives exactly 36. The buffer is
  // freed only when it was allocated here.
  if (n != static_cast<int>(kGuidTextSize - 1)) {
    if (buf == nullptr) std::free(out);
    errno = EINVAL;
    return nullptr;
  }
  return out;
}

void util_guid_random(u8* guid) {
  for (std::size_t i = 0; i < kGuidSize; ++i)
    guid[i] = static_cast<u8>(random() & 0xff);
  // Version 4 (random) in the high nibble of the u16 at 6; the RFC 4122
  // variant (binary 10) in the top bits of byte 8.
  guid[7] = static_cast<u8>((guid[7] & 0x0f) | 0x40);
  // Six random bits stay, so byte 8 ends up between 0x80 and 0xbf: 0xff becomes 0xbf.
  guid[8] = static_cast<u8>((guid[8] & 0x3f) | 0x80);
}

int util_guid_is_null(const u8* guid) {
  for (std::size_t i = 0; i < kGuidSize; ++i)
    if (guid[i] != 0) return 1;
  return 0;
}

}  // namespace oak
