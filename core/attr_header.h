// The attribute-record header that every MFT record's attributes start
// with: type codes, data flags and the field layout. It sits in the bottom
// layer because runlist decoding reads it as well as the attribute code.
//
// AttrHeader (inside a FileRecord; length a multiple of 8):
//   0x00 u32 type            AttrTypeCode; 0xffffffff ends the record
//   0x04 u32 length          bytes of the whole attribute record
//   0x08 u8  non_resident    0 resident, 1 non-resident
//   0x09 u8  name_units      name length in UTF-16 units
//   0x0a u16 name_offset     from the attribute record's start
//   0x0c u16 flags           AttrDataFlags
//   0x0e u16 instance        unique within the MFT record
// resident form:
//   0x10 u32 value_length
//   0x14 u16 value_offset
//   0x16 u8  resident_flags  1 = indexed ($FILE_NAME)
//   0x17 u8  reserved                                   (header 0x18 bytes)
// non-resident form:
//   0x10 s64 lowest_vcn
//   0x18 s64 highest_vcn     -1 for an empty attribute
//   0x20 u16 pairs_offset    mapping pairs (runlist encoding)
//   0x22 u8  compression_unit log2 clusters per compression block
//   0x23 5   reserved
//   0x28 s64 allocated_size  (kept in the record whose lowest VCN is 0)
//   0x30 s64 data_size
//   0x38 s64 initialized_size                           (header 0x40 bytes)
//   0x40 s64 compressed_size only when flags & 0x8001   (header 0x48 bytes)
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

enum AttrTypeCode : u32 {
  AT_UNUSED = 0x0,  // in searches: any type (enumeration)
  AT_STANDARD_INFORMATION = 0x10,
  AT_ATTRIBUTE_LIST = 0x20,
  AT_FILE_NAME = 0x30,
  AT_OBJECT_ID = 0x40,
  AT_SECURITY_DESCRIPTOR = 0x50,
  AT_VOLUME_NAME = 0x60,
  AT_VOLUME_INFORMATION = 0x70,
  AT_DATA = 0x80,
  AT_INDEX_ROOT = 0x90,
  AT_INDEX_ALLOCATION = 0xa0,
  AT_BITMAP = 0xb0,
  AT_REPARSE_POINT = 0xc0,
  AT_EA_INFORMATION = 0xd0,
  AT_EA = 0xe0,
  AT_LOGGED_UTILITY_STREAM = 0x100,
  AT_END = 0xffffffffu,  // end marker; in searches: the end of the base record
};

enum AttrDataFlags : u16 {
  ADF_COMPRESSION_MASK = 0x00ff,  // compression method (only 1 is supported)
  ADF_COMPRESSED = 0x0001,        // method 1
  ADF_ENCRYPTED = 0x4000,
  ADF_SPARSE = 0x8000,
  // Compressed with method 1, or sparse: the record carries compressed_size.
  ADF_HAS_COMPRESSED_SIZE = 0x8001,
};

// AttrHeader.resident_flags.
constexpr u8 kResidentIndexed = 0x01;

struct AttrHeader {
  static constexpr std::size_t kType = 0x00;
  static constexpr std::size_t kLength = 0x04;
  static constexpr std::size_t kNonResident = 0x08;
  static constexpr std::size_t kNameUnits = 0x09;
  static constexpr std::size_t kNameOffset = 0x0a;
  static constexpr std::size_t kFlags = 0x0c;
  static constexpr std::size_t kInstance = 0x0e;
  // resident form
  static constexpr std::size_t kValueLength = 0x10;
  static constexpr std::size_t kValueOffset = 0x14;
  static constexpr std::size_t kResidentFlags = 0x16;
  static constexpr std::size_t kResidentReserved = 0x17;
  // non-resident form
  static constexpr std::size_t kLowestVcn = 0x10;
  static constexpr std::size_t kHighestVcn = 0x18;
  static constexpr std::size_t kPairsOffset = 0x20;
  static constexpr std::size_t kCompressionUnit = 0x22;
  static constexpr std::size_t kAllocatedSize = 0x28;
  static constexpr std::size_t kDataSize = 0x30;
  static constexpr std::size_t kInitializedSize = 0x38;
  static constexpr std::size_t kCompressedSize = 0x40;

  // Bytes every attribute record has (through instance).
  static constexpr u32 kCommonBytes = 0x10;
  static constexpr u32 kResidentHeaderBytes = 0x18;
  static constexpr u32 kNonResidentHeaderBytes = 0x40;
  static constexpr u32 kCompressedHeaderBytes = 0x48;
  // The end marker is a bare u32 type; 8 bytes are kept for it in a record.
  static constexpr u32 kEndMarkerBytes = 4;

  static u32 type(const u8* a) { return le_u32(a, kType); }
  static u32 length(const u8* a) { return le_u32(a, kLength); }
  static u8 non_resident(const u8* a) { return le_u8(a, kNonResident); }
  static u8 name_units(const u8* a) { return le_u8(a, kNameUnits); }
  static u16 name_offset(const u8* a) { return le_u16(a, kNameOffset); }
  static u16 flags(const u8* a) { return le_u16(a, kFlags); }
  static u16 instance(const u8* a) { return le_u16(a, kInstance); }
  static u32 value_length(const u8* a) { return le_u32(a, kValueLength); }
  static u16 value_offset(const u8* a) { return le_u16(a, kValueOffset); }
  static u8 resident_flags(const u8* a) { return le_u8(a, kResidentFlags); }
  static s64 lowest_vcn(const u8* a) { return le_s64(a, kLowestVcn); }
  static s64 highest_vcn(const u8* a) { return le_s64(a, kHighestVcn); }
  static u16 pairs_offset(const u8* a) { return le_u16(a, kPairsOffset); }
  static u8 compression_unit(const u8* a) { return le_u8(a, kCompressionUnit); }
  static s64 allocated_size(const u8* a) { return le_s64(a, kAllocatedSize); }
  static s64 data_size(const u8* a) { return le_s64(a, kDataSize); }
  static s64 initialized_size(const u8* a) {
    return le_s64(a, kInitializedSize);
  }
  static s64 compressed_size(const u8* a) { return le_s64(a, kCompressedSize); }
  // Header bytes of this record's form (0x18, 0x40 or 0x48).
  static u32 header_bytes(const u8* a) {
    if (!non_resident(a)) return kResidentHeaderBytes;
    return (flags(a) & ADF_HAS_COMPRESSED_SIZE) ? kCompressedHeaderBytes
                                                : kNonResidentHeaderBytes;
  }
  // The name, a pointer into the record (unaligned: read units with le_u16).
  static const u8* name(const u8* a) { return a + name_offset(a); }
  static u8* name(u8* a) { return a + name_offset(a); }
  static const u8* value(const u8* a) { return a + value_offset(a); }
  static u8* value(u8* a) { return a + value_offset(a); }

  // Interfaces that take an AttrHeader pointer address the record's bytes.
  static const u8* bytes(const AttrHeader* a) {
    return reinterpret_cast<const u8*>(a);
  }
  static u8* bytes(AttrHeader* a) { return reinterpret_cast<u8*>(a); }
  static const AttrHeader* at(const u8* p) {
    return reinterpret_cast<const AttrHeader*>(p);
  }
  static AttrHeader* at(u8* p) { return reinterpret_cast<AttrHeader*>(p); }

  static void set_type(u8* a, u32 v) { le_put_u32(a, kType, v); }
  static void set_length(u8* a, u32 v) { le_put_u32(a, kLength, v); }
  static void set_non_resident(u8* a, u8 v) { le_put_u8(a, kNonResident, v); }
  static void set_name_units(u8* a, u8 v) { le_put_u8(a, kNameUnits, v); }
  static void set_name_offset(u8* a, u16 v) { le_put_u16(a, kNameOffset, v); }
  static void set_flags(u8* a, u16 v) { le_put_u16(a, kFlags, v); }
  static void set_instance(u8* a, u16 v) { le_put_u16(a, kInstance, v); }
  static void set_value_length(u8* a, u32 v) { le_put_u32(a, kValueLength, v); }
  static void set_value_offset(u8* a, u16 v) { le_put_u16(a, kValueOffset, v); }
  static void set_resident_flags(u8* a, u8 v) {
    le_put_u8(a, kResidentFlags, v);
  }
  static void set_lowest_vcn(u8* a, s64 v) { le_put_s64(a, kLowestVcn, v); }
  static void set_highest_vcn(u8* a, s64 v) { le_put_s64(a, kHighestVcn, v); }
  static void set_pairs_offset(u8* a, u16 v) { le_put_u16(a, kPairsOffset, v); }
  static void set_compression_unit(u8* a, u8 v) {
    le_put_u8(a, kCompressionUnit, v);
  }
  static void set_allocated_size(u8* a, s64 v) {
    le_put_s64(a, kAllocatedSize, v);
  }
  static void set_data_size(u8* a, s64 v) { le_put_s64(a, kDataSize, v); }
  static void set_initialized_size(u8* a, s64 v) {
    le_put_s64(a, kInitializedSize, v);
  }
  static void set_compressed_size(u8* a, s64 v) {
    le_put_s64(a, kCompressedSize, v);
  }
};

}  // namespace oak
