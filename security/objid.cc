/*
 * Serialises one $O index entry from a 64-byte object id value and a file reference, at fixed
 * little-endian offsets.
 */
#include "security/objid.h"

#include <cstring>

#include "core/le.h"

namespace oak {

void objid_index_entry_put(u8* p, const u8* value, u64 file_reference) {
  // Clearing first gives the flags and the unnamed fields their required zeros.
  std::memset(p, 0, ObjIdIndexEntry::kSize);
  le_put_u16(p, ObjIdIndexEntry::kDataOffset, ObjIdIndexEntry::kDataOffsetValue);
  le_put_u16(p, ObjIdIndexEntry::kDataLength, ObjIdIndexEntry::kDataLengthValue);
  le_put_u16(p, ObjIdIndexEntry::kLength, ObjIdIndexEntry::kSize);
  le_put_u16(p, ObjIdIndexEntry::kKeyLength, ObjIdIndexEntry::kKeySize);
  std::memcpy(p + ObjIdIndexEntry::kKey, value + ObjIdValue::kObjectId,
              ObjIdValue::kIdSize);
  le_put_u64(p, ObjIdIndexEntry::kFileReference, file_reference);
  // The three ids are adjacent in both layouts, so one 48-byte copy moves them.
  std::memcpy(p + ObjIdIndexEntry::kBirthVolumeId,
              value + ObjIdValue::kBirthVolumeId, 3 * ObjIdValue::kIdSize);
}

}  // namespace oak
