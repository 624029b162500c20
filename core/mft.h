// MFT records: the on-disk FileRecord layout, MFT references, and what is
// done on one record buffer (sanity check, empty-record layout, update
// sequence number). Reading and writing records through $MFT is in
// attrs/mft_io.h.
//
// FileRecord (one record of Volume.record_bytes bytes, little-endian):
//   0x00 4   magic "FILE"
//   0x04 u16 usa_offset         0x2a below version 3.1, 0x30 from 3.1 on
//   0x06 u16 usa_count          record bytes / 512 + 1 (1 below 512 bytes)
//   0x08 u64 lsn                0 in a new record
//   0x10 u16 sequence           reuse count; 1 in a new record
//   0x12 u16 link_count
//   0x14 u16 first_attr_offset  end of the update sequence array, rounded to 8
//   0x16 u16 flags              0x1 in use, 0x2 directory
//   0x18 u32 bytes_in_use       up to and including the end marker
//   0x1c u32 bytes_allocated    the record size
//   0x20 u64 base_reference     MftRef of the base record (extent records)
//   0x28 u16 next_instance
//   0x2a u16 reserved           (3.1 form; the old form's array starts here)
//   0x2c u32 self_number        (3.1 form) low 32 bits of the record number
// The attribute records follow at first_attr_offset, ended by the u32
// 0xffffffff (and four zero bytes in a new record).
//
// Records are handled as byte buffers (u8*); FileRecord names the layout and
// gives field accessors. Callers check the record (mft_record_verify) before
// trusting any offset in it.
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrHandle;

// MftRef: record number in the low 48 bits, sequence number in the high 16.
// A sequence number of 0 means "not checked".
using MftRef = u64;

constexpr u64 kMftRefRecordMask = 0x0000ffffffffffffULL;

inline u64 mref_record(MftRef ref) { return ref & kMftRefRecordMask; }
inline u16 mref_sequence(MftRef ref) { return static_cast<u16>(ref >> 48); }
inline MftRef mref_make(u64 record, u16 sequence) {
  return (record & kMftRefRecordMask) | (static_cast<u64>(sequence) << 48);
}

// The MFT records of the system files, the same on every volume.
struct SystemRecord {
  static constexpr u64 kMft = 0;
  static constexpr u64 kMftMirr = 1;
  static constexpr u64 kLogFile = 2;
  static constexpr u64 kVolume = 3;
  static constexpr u64 kAttrDef = 4;
  static constexpr u64 kRoot = 5;
  static constexpr u64 kBitmap = 6;
  static constexpr u64 kBoot = 7;
  static constexpr u64 kBadClus = 8;
  static constexpr u64 kSecure = 9;
  static constexpr u64 kUpCase = 10;
  static constexpr u64 kExtend = 11;
};

// FileRecord.flags bits.
enum FileRecordFlags : u16 {
  FR_IN_USE = 0x1,
  FR_DIRECTORY = 0x2,
};

struct FileRecord {
  static constexpr std::size_t kMagic = 0x00;
  static constexpr std::size_t kUsaOffset = 0x04;
  static constexpr std::size_t kUsaCount = 0x06;
  static constexpr std::size_t kLsn = 0x08;
  static constexpr std::size_t kSequence = 0x10;
  static constexpr std::size_t kLinkCount = 0x12;
  static constexpr std::size_t kFirstAttrOffset = 0x14;
  static constexpr std::size_t kFlags = 0x16;
  static constexpr std::size_t kBytesInUse = 0x18;
  static constexpr std::size_t kBytesAllocated = 0x1c;
  static constexpr std::size_t kBaseReference = 0x20;
  static constexpr std::size_t kNextInstance = 0x28;
  static constexpr std::size_t kReserved31 = 0x2a;
  static constexpr std::size_t kSelfNumber = 0x2c;

  // usa_offset of the two header forms.
  static constexpr u16 kUsaOffsetOld = 0x2a;  // versions below 3.1
  static constexpr u16 kUsaOffset31 = 0x30;   // versions 3.1 and later
  // Smallest header both forms have (through next_instance).
  static constexpr std::size_t kHeaderBytesOld = 0x2a;
  static constexpr std::size_t kHeaderBytes31 = 0x30;

  static constexpr u32 kEndMarker = 0xffffffffu;
  // The end marker and the four zero bytes after it in a new record.
  static constexpr u32 kEndMarkerBytes = 8;

  static bool is_file(const u8* r) {
    return r[0] == 'F' && r[1] == 'I' && r[2] == 'L' && r[3] == 'E';
  }
  static u16 usa_offset(const u8* r) { return le_u16(r, kUsaOffset); }
  static u16 usa_count(const u8* r) { return le_u16(r, kUsaCount); }
  static u64 lsn(const u8* r) { return le_u64(r, kLsn); }
  static u16 sequence(const u8* r) { return le_u16(r, kSequence); }
  static u16 link_count(const u8* r) { return le_u16(r, kLinkCount); }
  static u16 first_attr_offset(const u8* r) {
    return le_u16(r, kFirstAttrOffset);
  }
  static u16 flags(const u8* r) { return le_u16(r, kFlags); }
  static u32 bytes_in_use(const u8* r) { return le_u32(r, kBytesInUse); }
  static u32 bytes_allocated(const u8* r) { return le_u32(r, kBytesAllocated); }
  static MftRef base_reference(const u8* r) {
    return le_u64(r, kBaseReference);
  }
  static u16 next_instance(const u8* r) { return le_u16(r, kNextInstance); }
  static u32 self_number(const u8* r) { return le_u32(r, kSelfNumber); }

  static void set_sequence(u8* r, u16 v) { le_put_u16(r, kSequence, v); }
  static void set_link_count(u8* r, u16 v) { le_put_u16(r, kLinkCount, v); }
  static void set_flags(u8* r, u16 v) { le_put_u16(r, kFlags, v); }
  static void set_bytes_in_use(u8* r, u32 v) { le_put_u32(r, kBytesInUse, v); }
  static void set_base_reference(u8* r, MftRef v) {
    le_put_u64(r, kBaseReference, v);
  }
  static void set_next_instance(u8* r, u16 v) {
    le_put_u16(r, kNextInstance, v);
  }
  static void set_lsn(u8* r, u64 v) { le_put_u64(r, kLsn, v); }
};

// Whether the counts of a record buffer (of at least the header's bytes)
// can be trusted by every walk and every edit that moves its attributes:
// first_attr_offset a multiple of 8, at or after both the fixed header
// (0x2a bytes) and the end of the update sequence array, with the end
// marker's 8 bytes inside bytes_in_use, and bytes_in_use not above
// bytes_allocated. A first attribute inside the header or the array would
// have edits move the header itself and trust counts they just overwrote.
bool mft_record_counts_ok(const u8* record);

// 0 when the record read from disk is fit to walk: magic "FILE",
// bytes_allocated == Volume.record_bytes and mft_record_counts_ok. Else -1
// with EIO.
int mft_record_verify(const Volume* vol, MftRef ref, const u8* record);

// Lays out an empty record of Volume.record_bytes in buffer. 0, or -1 with
// EINVAL (null arguments) or ERANGE (3.1 record number beyond 32 bits).
int mft_record_prepare(const Volume* vol, MftRef ref, u8* buffer);

// Lowers the update sequence number by one (below 2 wraps to 0xfffe).
// 0, or -1 with EINVAL for a null record or an array offset that does not
// lie in the record's first sector.
int mft_usn_back(u8* record);

// Index (0..7) of the lowest clear bit of the byte (8 when none is clear).
int mft_first_zero_bit(u8 byte);
// True when the inode is record 0 ($MFT).
bool mft_is_mft_inode(const Inode* inode);

}  // namespace oak
