// MFT record layout and checks on one record buffer.
#include "core/mft.h"

#include <cerrno>
#include <cstring>

#include "core/inode.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr u32 kSectorBytes = 512;

// Whether the volume writes the 3.1 header form (array at 0x30, record
// number at 0x2c).
bool uses_31_form(const Volume* vol) {
  return !(vol->version_major < 3 ||
           (vol->version_major == 3 && vol->version_minor == 0));
}

}  // namespace

bool mft_record_counts_ok(const u8* record) {
  if (!record) return false;
  const u64 first = FileRecord::first_attr_offset(record);
  const u64 usa_end = u64{FileRecord::usa_offset(record)} +
                      2 * u64{FileRecord::usa_count(record)};
  const u64 in_use = FileRecord::bytes_in_use(record);
  return first % 8 == 0 && first >= FileRecord::kHeaderBytesOld &&
         first >= usa_end && first + FileRecord::kEndMarkerBytes <= in_use &&
         in_use <= FileRecord::bytes_allocated(record);
}

int mft_record_verify(const Volume* vol, MftRef ref, const u8* record) {
  (void)ref;  // the sequence number is the fetch's business
  if (!vol || !record) {
    errno = EINVAL;
    return -1;
  }
  const u32 size = vol->record_bytes;
  // A buffer too small for the header cannot even be examined.
  if (size < FileRecord::kHeaderBytesOld || !FileRecord::is_file(record) ||
      FileRecord::bytes_allocated(record) != size) {
    errno = EIO;
    return -1;
  }
  // Everything after this walks from first_attr_offset up to bytes_in_use.
  if (!mft_record_counts_ok(record)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int mft_record_prepare(const Volume* vol, MftRef ref, u8* buffer) {
  if (!vol || !buffer) {
    errno = EINVAL;
    return -1;
  }
  const u32 size = vol->record_bytes;
  const bool form31 = uses_31_form(vol);
  const u64 number = mref_record(ref);
  if (form31 && number > 0xffffffffULL) {
    errno = ERANGE;
    return -1;
  }
  const u16 usa_offset =
      form31 ? FileRecord::kUsaOffset31 : FileRecord::kUsaOffsetOld;
  const u16 usa_count =
      size < kSectorBytes ? 1 : static_cast<u16>(size / kSectorBytes + 1);
  const u32 usa_end = usa_offset + 2u * usa_count;
  const u32 first = (usa_end + 7) & ~7u;
  // The geometry comes from the volume; refuse one the layout cannot fit
  // (the array must also end inside the first sector, before its last u16).
  if (size / kSectorBytes > 0xfffe ||
      first + FileRecord::kEndMarkerBytes > size ||
      usa_end > kSectorBytes - 2) {
    errno = EINVAL;
    return -1;
  }

  std::memcpy(buffer + FileRecord::kMagic, "FILE", 4);
  le_put_u16(buffer, FileRecord::kUsaOffset, usa_offset);
  le_put_u16(buffer, FileRecord::kUsaCount, usa_count);
  le_put_u64(buffer, FileRecord::kLsn, 0);
  le_put_u16(buffer, FileRecord::kSequence, 1);
  le_put_u16(buffer, FileRecord::kLinkCount, 0);
  le_put_u16(buffer, FileRecord::kFirstAttrOffset, static_cast<u16>(first));
  le_put_u16(buffer, FileRecord::kFlags, 0);
  le_put_u32(buffer, FileRecord::kBytesInUse,
             first + FileRecord::kEndMarkerBytes);
  le_put_u32(buffer, FileRecord::kBytesAllocated, size);
  le_put_u64(buffer, FileRecord::kBaseReference, 0);
  le_put_u16(buffer, FileRecord::kNextInstance, 0);
  if (form31) {
    le_put_u16(buffer, FileRecord::kReserved31, 0);
    le_put_u32(buffer, FileRecord::kSelfNumber, static_cast<u32>(number));
  }
  // Update sequence number 1; the saved sector ends are filled at write.
  le_put_u16(buffer, usa_offset, 1);
  // Padding between the array and the first attribute reads as zero.
  std::memset(buffer + usa_end, 0, first - usa_end);
  le_put_u32(buffer, first, FileRecord::kEndMarker);
  std::memset(buffer + first + 4, 0, size - first - 4);
  return 0;
}

int mft_usn_back(u8* record) {
  if (!record) {
    errno = EINVAL;
    return -1;
  }
  // The number lives in the record's first sector (and in the record).
  const u32 off = FileRecord::usa_offset(record);
  u32 limit = FileRecord::bytes_allocated(record);
  if (limit > kSectorBytes - 2) limit = kSectorBytes - 2;
  if (off < FileRecord::kHeaderBytesOld || off + 2 > limit) {
    errno = EINVAL;
    return -1;
  }
  const u16 usn = le_u16(record, off);
  le_put_u16(record, off, usn < 2 ? 0xfffe : static_cast<u16>(usn - 1));
  return 0;
}

int mft_first_zero_bit(u8 byte) {
  for (int i = 0; i < 8; ++i)
    if (!(byte & (1u << i))) return i;
  return 8;
}

bool mft_is_mft_inode(const Inode* inode) {
  return inode && inode->record_number == 0;
}

}  // namespace oak
