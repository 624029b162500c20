// Record and attribute builders of the formatter. The new volume's records
// are built in memory, in the FileRecord buffers of FormatLayout.mft_buffer,
// without inodes: this component searches one bare record for an attribute
// or its insertion point, inserts resident and non-resident attribute
// records (fresh clusters, or a runlist the layout decided), and builds the
// values of the attributes every system file carries.
//
// Each builder works on one record laid out by mft_record_prepare and keeps
// it consistent: a new attribute takes FileRecord.next_instance as its
// instance and raises it; room is made with util_record_make_room, and an
// insertion that does not fit is refused before a byte of the record moves.
// A failed insertion leaves the record as it was (clusters already claimed
// for a non-resident value stay in the extent list).
//
// Resident attribute record written here:
//   0x00 u32 type   0x04 u32 length = (0x18 + name area + value) rounded to 8
//   0x08 u8 0       0x09 u8 name units   0x0a u16 name offset 0x18 (0 for
//   $OBJECT_ID)     0x0c u16 flags   0x0e u16 instance   0x10 u32 value length
//   0x14 u16 value offset = 0x18 + name area   0x16 u8 indexed flag  0x17 0
//   name area = 2 x name units rounded up to 8
// Non-resident attribute record written here (never compressed):
//   0x08 u8 1   0x0a u16 name offset 0x40   0x10 s64 lowest VCN 0
//   0x18 s64 highest VCN = clusters - 1    0x20 u16 pairs offset 0x40 + name
//   area   0x22 u8 compression unit 0   0x28 s64 allocated   0x30 s64 data
//   size   0x38 s64 initialized size
//   length = (0x40 + name area + mapping-pairs bytes) rounded up to 8
//
// Names: builders take an attribute name as locale text plus its length in
// UTF-16 units. Null text, empty text or 0 units is unnamed; otherwise the
// converted name must have exactly the given number of units (-EINVAL when
// it has not). Case mode 0 compares names exactly; the insertion routines
// refuse case mode 1 with -EOPNOTSUPP.
//
// Every builder returns 0 or a negative errno value: -EEXIST (already there),
// -EOPNOTSUPP (no room in the record, or an unsupported request), -ENOMEM,
// -EINVAL, -ENAMETOOLONG, -EIO, -ENOSPC (no free clusters), or the device's.
// The volume, its geometry, device and upcase table come from
// mkf_layout.volume.
#pragma once

#include "attrs/unicode.h"
#include "core/types.h"

namespace oak {

struct AttrSearch;
struct RunEntry;

// Bytes a resident $DATA leaves free at the end of its record.
constexpr u32 kDataResidentReserve = 512;
// Longest label, in UTF-16 units.
constexpr u32 kVolumeLabelMaxUnits = 128;

// Searches the cursor's bare record for an attribute of `type` (0: any),
// name (null: any; EmptyName: unnamed only) and resident value (null: any),
// attributes of one type and name being ordered by name, then by value.
// 0 found (search->attr on it); -1 with errno ENOENT (search->attr at the
// insertion point) or EIO (the walk left the record or met a zero length).
int mkf_record_attr_walk(u32 type, const u16* name, u32 name_units,
                         CaseMode case_mode, const void* value,
                         u32 value_length, AttrSearch* search);
// Checks the cursor (EINVAL without cursor, record or current attribute;
// EOPNOTSUPP for a type other than $ATTRIBUTE_LIST when the cursor's inode
// has an attribute list), then mkf_record_attr_walk. lowest_vcn is unused.
int mkf_record_attr_seek(u32 type, const u16* name, u32 name_units,
                         CaseMode case_mode, s64 lowest_vcn,
                         const void* value, u32 value_length,
                         AttrSearch* search);

// Inserts a resident attribute at its sorted place; -EEXIST when the same
// type, name and value is already there.
int mkf_attr_add_resident(u8* record, u32 type, const char* name,
                          u32 name_units, CaseMode case_mode, u16 flags,
                          u8 indexed, const void* value, u32 value_length);
// Claims ceil(length / cluster) clusters, inserts a non-resident attribute
// over them and writes the value there (write_mode as mkf_runlist_write:
// 0 the value, 1 the rendered $Bitmap, 2 bytes 0xFF). -EEXIST when an
// attribute of that type and name exists, whatever its value; -EOPNOTSUPP
// for compression, encryption or sparse flags, or no room; -EINVAL for a
// length of 0 or below.
int mkf_attr_add_nonres(u8* record, u32 type, const char* name,
                        u32 name_units, CaseMode case_mode, u16 flags,
                        const void* value, s64 length, int write_mode);
// Inserts a non-resident attribute over a runlist the layout chose (it must
// cover `length`, else -EINVAL) and writes the value; the unnamed $DATA of
// record 2 ($LogFile) is filled with 0xFF and gets the two restart pages.
// The initialized size is the bytes written (0 under -n).
int mkf_attr_add_placed(u8* record, u32 type, const char* name,
                        u32 name_units, CaseMode case_mode, u16 flags,
                        const RunEntry* runlist, const void* value,
                        s64 length);

// $STANDARD_INFORMATION: four equal times, the file attributes; the long
// form (0x48 bytes) with the security id when it is not 0, else 0x30 bytes.
int mkf_put_std_info(u8* record, u32 file_attributes, u32 security_id);
// $FILE_NAME (resident, indexed) with the times of the record's
// $STANDARD_INFORMATION. -EINVAL for an empty name or both an EA size and a
// reparse tag; -ENAMETOOLONG for 256 units or more.
int mkf_put_file_name(u8* record, u64 parent_ref, s64 allocated_size,
                      s64 data_size, u32 file_attributes, u16 packed_ea_size,
                      u32 reparse_tag, const char* name, u8 name_type);
// The FileNameValue both $FILE_NAME builders use: all four times = `time`,
// the reparse/EA word from the EA size or else the reparse tag. A new
// malloc'd value of 0x42 + 2 x units bytes in *value. -EINVAL for an empty
// name or both an EA size and a reparse tag; -ENAMETOOLONG for 256 units or
// more; the conversion's -errno.
int mkf_file_name_value(u64 parent_ref, s64 time, s64 allocated_size,
                        s64 data_size, u32 file_attributes,
                        u16 packed_ea_size, u32 reparse_tag, const char* name,
                        u8 name_type, u8** value, u32* value_length);
// $OBJECT_ID of the 16-byte GUID.
int mkf_put_object_id(u8* record, const u8* guid);
// $SECURITY_DESCRIPTOR: resident when it fits the record, else non-resident.
int mkf_put_security_descriptor(u8* record, const u8* descriptor,
                                s64 length);
// $DATA: resident while bytes in use + 0x18 + length leaves the 512-byte
// reserve free, else non-resident over fresh clusters.
int mkf_put_data(u8* record, const char* name, u32 name_units,
                 CaseMode case_mode, u16 flags, const void* value,
                 s64 length);
// $DATA over a given runlist (mkf_attr_add_placed).
int mkf_put_data_placed(u8* record, const char* name, u32 name_units,
                        CaseMode case_mode, u16 flags,
                        const RunEntry* runlist, const void* value,
                        s64 length);
// $VOLUME_NAME of the label (null: empty value); -ENAMETOOLONG above 128
// units, the conversion's -errno when it does not convert.
int mkf_put_volume_name(u8* record, const char* label);
// $VOLUME_INFORMATION: 8 zero bytes, major, minor, flags & ~0x3F40.
int mkf_put_volume_info(u8* record, u16 flags, u8 major, u8 minor);
// $INDEX_ROOT holding an empty small root (48 bytes). -EINVAL for a
// collation other than 1 with indexed type 0x30, or a block size that is
// neither a power of two of at least a sector below the cluster size nor a
// whole number of clusters.
int mkf_put_index_root(u8* record, const char* name, u32 name_units,
                       CaseMode case_mode, u32 indexed_type,
                       u32 collation_rule, u32 block_size);
// Non-resident $INDEX_ALLOCATION over fresh clusters, the value written.
int mkf_put_index_allocation(u8* record, const char* name, u32 name_units,
                             const void* value, s64 length);
// $BITMAP: resident when it fits the record, else over fresh clusters.
int mkf_put_bitmap(u8* record, const char* name, u32 name_units,
                   const void* value, s64 length);
// Unnamed $BITMAP over a given runlist (the MFT bitmap).
int mkf_put_bitmap_placed(u8* record, const RunEntry* runlist,
                          const void* value, s64 length);

// 0 when the record's first $DATA (any name) is resident; 1 when it is
// non-resident, absent, or the search cannot be made.
int mkf_data_is_nonresident(u8* record);
// Creation time of the record's $STANDARD_INFORMATION, or mkf_time_now().
s64 mkf_creation_time_of(u8* record);

}  // namespace oak
