/*
 * Builds the records of a new volume's system files in the MFT buffer, and their non-resident
 * values with them. The shared layout state must hold the buffers and runlists from the layout
 * steps. Every record is prepared first, then the root directory and its index block are made, and
 * then the files, because links go into that block or into $Extend's index. The block is finished
 * and written by a separate call after the last link; the records reach the device later in the
 * run. The first failure ends the work and leaves what was built to mkf_cleanup.
 */
#include "formatter/system_files.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "core/bitmap.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "formatter/builders.h"
#include "formatter/extents.h"
#include "formatter/index_build.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "security/guid.h"
#include "toolsupport/attrdef_table.h"
#include "toolsupport/default_sd.h"
#include "core/volume.h"

namespace oak {

namespace {

// The fixed part of every new volume's first 27 records.
struct SystemRecord {
  u16 sequence;
  bool in_use;
  u16 flags;           // added to FR_IN_USE
  u32 file_attributes;  // of $STANDARD_INFORMATION
  // 0 for a record in use means that it carries a security descriptor of its own: 3, 4, 5, 7 and
  // 12 to 15. The others in use name an id that $Secure defines.
  u32 security_id;
};

constexpr int kSystemRecords = 27;
constexpr u32 kSecIdSystem = 0x100;
constexpr u32 kSecIdSystemDir = 0x101;
// FileRecord.flags beyond in use and directory: a view index ($Quota,
// $ObjId, $Reparse) and a system file.
constexpr u16 kFrViewIndex = 0x4;
constexpr u16 kFrSystem = 0x8;
constexpr u32 kFaSystemFile = FA_HIDDEN | FA_SYSTEM;                    // 0x6
constexpr u32 kFaViewIndexFile = 0x20000000u | FA_ARCHIVE | kFaSystemFile;  // 0x20000026
constexpr u32 kFaDirectoryName = FA_HAS_NAME_INDEX | kFaSystemFile;     // 0x10000006
constexpr u32 kFaNoIndexing = 0x2000;
constexpr u8 kNameTypeWin32Dos = NS_WIN32_AND_DOS;
constexpr u16 kVolumeDirty = 0x0001;
constexpr u16 kVolumeNoShortNames = 0x0080;

// Indexed by record number. Records 1 to 23 use their own number as sequence; record 0 and records
// 24 to 26 use 1. Records 16 to 23 are laid out but stay free.
constexpr SystemRecord kRecords[kSystemRecords] = {
    {1, true, 0, kFaSystemFile, kSecIdSystem},                          // $MFT
    {1, true, 0, kFaSystemFile, kSecIdSystem},                          // $MFTMirr
    {2, true, 0, kFaSystemFile, kSecIdSystem},                          // $LogFile
    {3, true, 0, kFaSystemFile, 0},                                     // $Volume
    {4, true, 0, kFaSystemFile, 0},                                     // $AttrDef
    {5, true, FR_DIRECTORY, kFaSystemFile | FA_ARCHIVE, 0},             // root
    {6, true, 0, kFaSystemFile, kSecIdSystem},                          // $Bitmap
    {7, true, 0, kFaSystemFile, 0},                                     // $Boot
    {8, true, 0, kFaSystemFile, kSecIdSystem},                          // $BadClus
    {9, true, kFrSystem, 0x20000000u | kFaSystemFile, kSecIdSystemDir},  // $Secure
    {10, true, 0, kFaSystemFile, kSecIdSystem},                         // $UpCase
    {11, true, FR_DIRECTORY, kFaSystemFile, kSecIdSystemDir},           // $Extend
    {12, true, 0, kFaSystemFile, 0},
    {13, true, 0, kFaSystemFile, 0},
    {14, true, 0, kFaSystemFile, 0},
    {15, true, 0, kFaSystemFile, 0},
    {16, false, 0, kFaSystemFile, 0},
    {17, false, 0, kFaSystemFile, 0},
    {18, false, 0, kFaSystemFile, 0},
    {19, false, 0, kFaSystemFile, 0},
    {20, false, 0, kFaSystemFile, 0},
    {21, false, 0, kFaSystemFile, 0},
    {22, false, 0, kFaSystemFile, 0},
    {23, false, 0, kFaSystemFile, 0},
    {1, true, kFrViewIndex | kFrSystem, kFaViewIndexFile, kSecIdSystemDir},  // $Quota
    {1, true, kFrViewIndex | kFrSystem, kFaViewIndexFile, kSecIdSystemDir},  // $ObjId
    {1, true, kFrViewIndex | kFrSystem, kFaViewIndexFile, kSecIdSystemDir},  // $Reparse
};

// The $SDS value: the initial image, and its mirror copy 256 KiB on, as
// every $SDS keeps its entries twice.
constexpr s64 kSdsMirrorOffset = 0x40000;
constexpr s64 kSdsBytes = kSdsMirrorOffset + kInitialSdsImageSize;

// Codes stored in an index root that tell a reader how the keys are ordered. A code that does not
// fit the order of the entries makes lookups miss keys that are there.
constexpr u32 kCollateFileName = 0x01;
constexpr u32 kCollateUlong = 0x10;
constexpr u32 kCollateSid = 0x11;
constexpr u32 kCollateSecurityHash = 0x12;
constexpr u32 kCollateUlongs = 0x13;

// No range check: the number must be below the record count that lay_out_records computes. With
// 1024-byte records, record 5 starts at byte 5120 of the buffer.
u8* record_at(s64 number) {
  const FormatLayout& L = mkf_layout;
  return L.mft_buffer + number * static_cast<s64>(L.volume->record_bytes);
}

// For records 0 to 26 only, since the number indexes the table.
MftRef ref_of(s64 number) {
  return mref_make(static_cast<u64>(number), kRecords[number].sequence);
}

// For bytes of 0 or more: 5000 at a unit of 4096 gives 9095 / 4096 = 2 units, 8192; an exact
// multiple stays as it is and 0 stays 0.
s64 round_up(s64 bytes, s64 unit) { return (bytes + unit - 1) / unit * unit; }

// A system file's entry in the root directory's block.
bool link_in_root(s64 number, const char* name, s64 allocated, s64 data_size,
                  u32 file_attributes) {
  // The entry goes into the block in memory, so create_root must have made it. The sizes are those
  // of the unnamed data as the caller knows them; a file with only named streams or none passes 0.
  const FormatLayout& L = mkf_layout;
  return mkf_link_in_directory(L.root_block, ref_of(5), record_at(number),
                               ref_of(number), allocated, data_size,
                               file_attributes, 0, 0, name,
                               kNameTypeWin32Dos) == 0;
}

// A child of $Extend, named in $Extend's own index root.
bool link_in_extend(s64 number, const char* name) {
  // Record 11 must have its "$I30" index root by now. Both sizes are 0 because the children of
  // $Extend hold only indexes and no unnamed data.
  return mkf_link_in_root_index(record_at(11), ref_of(11), record_at(number),
                                ref_of(number), 0, 0, kFaViewIndexFile, 0, 0,
                                name, kNameTypeWin32Dos) == 0;
}

bool put_system_sd(s64 number) {
  const u8* sd = nullptr;
  u32 length = 0;
  sec_system_file_sd(static_cast<int>(number), &sd, &length);
  return sd && mkf_put_security_descriptor(record_at(number), sd, length) == 0;
}

// The indexed attribute type is 0, unlike in a directory, because the keys of a view index are not
// copies of an attribute. units is the length of the name.
bool put_view_root(s64 number, const char* name, u32 units, u32 collation) {
  return mkf_put_index_root(record_at(number), name, units, CASE_SENSITIVE, 0,
                            collation, mkf_layout.volume->index_block_bytes) ==
         0;
}

bool put_empty_data(s64 number) {
  return mkf_put_data(record_at(number), nullptr, 0, CASE_SENSITIVE, 0,
                      nullptr, 0) == 0;
}

// Steps 1 and 2: every record laid out; records 0 to 26 numbered, marked in
// use in the MFT bitmap and given their standard information.
bool lay_out_records(const Volume* vol) {
  FormatLayout& L = mkf_layout;
  const s64 records = L.mft_bytes / static_cast<s64>(vol->record_bytes);
  // Each record needs one bit in the MFT bitmap: 8 bytes of bitmap cover 64 records. Without this
  // check the loops below could run past either buffer.
  if (records < kSystemRecords ||
      static_cast<s64>(L.mft_bitmap_bytes) * 8 < records) {
    errno = EINVAL;
    return false;
  }
  // Records past 26 are prepared too, because the run later writes every record of the buffer to
  // the device.
  for (s64 i = 0; i < records; ++i) {
    u8* rec = record_at(i);
    if (mft_record_prepare(vol, 0, rec) != 0) return false;
    FileRecord::set_sequence(
        rec, i < kSystemRecords ? kRecords[i].sequence : static_cast<u16>(i));
  }
  for (s64 i = 0; i < kSystemRecords; ++i) {
    u8* rec = record_at(i);
    const SystemRecord& s = kRecords[i];
    u32 attributes = s.file_attributes;
    // A free record gets its sequence number and standard information but no in-use flag and no
    // bitmap bit; flag and bit must agree, or a record would count as used in one place and free
    // in the other.
    if (s.in_use) {
      FileRecord::set_flags(rec, static_cast<u16>(FR_IN_USE | s.flags));
      le_put_u32(rec, FileRecord::kSelfNumber, static_cast<u32>(i));
      bitmap_bit_set(L.mft_bitmap, i, 1);
    }
    if (i == 5) {
      if (mkf_opts.no_indexing) attributes |= kFaNoIndexing;
      if (mkf_opts.enable_compression) attributes |= FA_COMPRESSED;
    }
    if (mkf_put_std_info(rec, attributes, s.security_id) != 0) return false;
  }
  return true;
}

// Step 3: the root directory, its small index turned into a root over one
// INDX block, and its own name as the block's first entry.
bool create_root(const Volume* vol) {
  FormatLayout& L = mkf_layout;
  u8* root = record_at(5);
  FileRecord::set_link_count(root,
                            static_cast<u16>(FileRecord::link_count(root) + 1));
  // The root is its own parent, so the parent reference is that of record 5 itself.
  if (mkf_put_file_name(root, ref_of(5), 0, 0, kFaDirectoryName, 0, 0, ".",
                        kNameTypeWin32Dos) != 0) {
    return false;
  }
  const u8* sd = nullptr;
  u32 sd_length = 0;
  sec_root_dir_sd(&sd, &sd_length);
  if (!sd || mkf_put_security_descriptor(root, sd, sd_length) != 0) return false;
  // The upgrade below works on an existing index root, so this small one has to come first. The
  // block it hands back stays in the layout state, where mkf_cleanup frees it.
  if (mkf_put_index_root(root, "$I30", kI30NameUnits, CASE_SENSITIVE,
                         AT_FILE_NAME, kCollateFileName,
                         vol->index_block_bytes) != 0) {
    return false;
  }
  if (mkf_index_upgrade(root, "$I30", kI30NameUnits, CASE_SENSITIVE,
                        &L.root_block) != 0 ||
      !L.root_block) {
    return false;
  }
  // An index entry's key is the file name value itself, so the name is read back from the record
  // and not built a second time.
  std::unique_ptr<AttrSearch, decltype(&attr_search_free)> search(
      attr_search_new(nullptr, root), &attr_search_free);
  if (!search) return false;
  if (mkf_record_attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0,
                           nullptr, 0, search.get()) != 0) {
    return false;
  }
  const u8* fn = search->attr;
  if (AttrHeader::non_resident(fn) ||
      !attr_record_sane(fn, FileRecord::bytes_in_use(root) -
                                static_cast<u32>(fn - root))) {
    errno = EIO;
    return false;
  }
  return mkf_index_block_insert(L.root_block, ref_of(5), AttrHeader::value(fn),
                                AttrHeader::value_length(fn)) == 0;
}

// Step 9: $Boot and the backup boot sector. A backup copy that cannot be
// written leaves the volume usable but marked dirty, so the checker looks
// at it on first use.
bool create_boot(const Volume* vol, u16* volume_flags) {
  const FormatLayout& L = mkf_layout;
  std::unique_ptr<u8, decltype(&std::free)> area(
      static_cast<u8*>(std::calloc(1, kBootAreaBytes)), &std::free);
  if (!area || !mkf_build_boot_area(area.get())) return false;
  u8* rec = record_at(7);
  if (mkf_put_data_placed(rec, nullptr, 0, CASE_SENSITIVE, 0, L.boot_run,
                          area.get(), kBootAreaBytes) != 0 ||
      !link_in_root(7, "$Boot", round_up(kBootAreaBytes, vol->cluster_bytes),
                    kBootAreaBytes, kFaSystemFile) ||
      !put_system_sd(7)) {
    return false;
  }
  // Not a failure of the run. The flag reaches the volume only because $Volume is made after this.
  if (mkf_write_backup_boot(area.get()) != 0) *volume_flags |= kVolumeDirty;
  return true;
}

// Step 13: $Secure with the descriptors of security ids 0x100 and 0x101 and
// its two indexes over them.
bool create_secure() {
  u8* rec = record_at(9);
  if (!link_in_root(9, "$Secure", 0, 0, 0x20000000u | kFaSystemFile)) {
    return false;
  }
  std::unique_ptr<u8, decltype(&std::free)> sds(
      static_cast<u8*>(std::calloc(1, kSdsBytes)), &std::free);
  if (!sds) return false;
  sec_initial_sds_image(sds.get());
  std::memcpy(sds.get() + kSdsMirrorOffset, sds.get(), kInitialSdsImageSize);
  // Both index roots must exist before they are filled. The length given to the fill covers only
  // the first copy of the image; over the whole value it would meet the same descriptors again in
  // the mirror.
  return mkf_put_data(rec, "$SDS", kSdsNameUnits, CASE_SENSITIVE, 0,
                      sds.get(), kSdsBytes) == 0 &&
         put_view_root(9, "$SDH", 4, kCollateSecurityHash) &&
         put_view_root(9, "$SII", 4, kCollateUlong) &&
         mkf_secure_index_fill(sds.get(), kInitialSdsImageSize, rec) == 0;
}

// Step 14: $UpCase, its table stored little-endian whatever the host.
bool create_upcase(const Volume* vol) {
  const FormatLayout& L = mkf_layout;
  const s64 bytes = 2 * static_cast<s64>(vol->upcase_units);
  const void* value = vol->upcase_table;
  std::unique_ptr<u8, decltype(&std::free)> le_copy(nullptr, &std::free);
  // A little-endian host already holds the table in disk order, so le_copy stays null there and
  // the volume's own table is used.
  if constexpr (std::endian::native != std::endian::little) {
    le_copy.reset(static_cast<u8*>(std::malloc(bytes)));
    if (!le_copy) return false;
    for (u32 i = 0; i < vol->upcase_units; ++i) {
      le_put_u16(le_copy.get(), 2 * i, vol->upcase_table[i]);
    }
    value = le_copy.get();
  }
  u8* rec = record_at(10);
  // The directory entry gives the size of the unnamed table, 2 * 65536 = 131072 bytes for a full
  // table; "$Info" does not count.
  return mkf_put_data(rec, nullptr, 0, CASE_SENSITIVE, 0, value, bytes) == 0 &&
         mkf_put_data(rec, "$Info", 5, CASE_SENSITIVE, 0, L.upcase_info,
                      kUpcaseInfoBytes) == 0 &&
         link_in_root(10, "$UpCase", round_up(bytes, vol->cluster_bytes),
                      bytes, kFaSystemFile);
}

bool create_all() {
  FormatLayout& L = mkf_layout;
  const Volume* vol = L.volume;
  if (!vol || !vol->device || !L.mft_buffer || !L.mft_bitmap ||
      !L.mft_run || !L.mft_bitmap_run || !L.mirror_run || !L.logfile_run ||
      !L.boot_run || !L.badclus_run || !L.upcase_info ||
      !vol->upcase_table || !vol->attrdef_table) {
    errno = EINVAL;
    return false;
  }
  // 64 bits wide, as products with cluster counts below can pass 4 GiB.
  const s64 cs = vol->cluster_bytes;
  u16 volume_flags = 0;

  if (!lay_out_records(vol) || !create_root(vol)) return false;

  // $MFT: its data is the buffer as it stands, rewritten record by record
  // once everything is built.
  u8* rec = record_at(0);
  if (mkf_put_data_placed(rec, nullptr, 0, CASE_SENSITIVE, 0, L.mft_run,
                          L.mft_buffer, L.mft_bytes) != 0 ||
      !link_in_root(0, "$MFT", round_up(L.mft_bytes, cs), L.mft_bytes,
                    kFaSystemFile) ||
      mkf_put_bitmap_placed(rec, L.mft_bitmap_run, L.mft_bitmap,
                            L.mft_bitmap_bytes) != 0) {
    return false;
  }

  const s64 mirror_bytes = cs * L.mirror_run[0].length;
  // The mirror copies the start of the MFT buffer, so it must not be longer. One cluster of 65536
  // bytes holds 64 records of 1024 bytes, and a shorter MFT would be read past its end.
  if (mirror_bytes > L.mft_bytes) {
    errno = EINVAL;
    return false;
  }
  if (mkf_put_data_placed(record_at(1), nullptr, 0, CASE_SENSITIVE, 0,
                          L.mirror_run, L.mft_buffer, mirror_bytes) != 0 ||
      !link_in_root(1, "$MFTMirr", mirror_bytes, mirror_bytes,
                    kFaSystemFile)) {
    return false;
  }

  // $LogFile: no value; the builder fills it and writes the restart pages.
  if (mkf_put_data_placed(record_at(2), nullptr, 0, CASE_SENSITIVE, 0,
                          L.logfile_run, nullptr, L.logfile_bytes) != 0 ||
      !link_in_root(2, "$LogFile", L.logfile_bytes, L.logfile_bytes,
                    kFaSystemFile)) {
    return false;
  }

  const s64 attrdef_bytes = vol->attrdef_bytes;
  if (mkf_put_data(record_at(4), nullptr, 0, CASE_SENSITIVE, 0,
                   vol->attrdef_table, attrdef_bytes) != 0 ||
      !link_in_root(4, "$AttrDef", round_up(attrdef_bytes, cs), attrdef_bytes,
                    kFaSystemFile) ||
      !put_system_sd(4)) {
    return false;
  }

  // $Bitmap: its clusters are placed now and the bitmap is written once, at
  // the end of the run, when every cluster is accounted.
  if (mkf_attr_add_nonres(record_at(6), AT_DATA, nullptr, 0, CASE_SENSITIVE, 0,
                          nullptr, L.bitmap_bytes, MKF_WRITE_LATER) != 0 ||
      !link_in_root(6, "$Bitmap", round_up(L.bitmap_bytes, cs), L.bitmap_bytes,
                    kFaSystemFile)) {
    return false;
  }

  if (!create_boot(vol, &volume_flags)) return false;

  u8 guid[16] = {};
  // Under -T the GUID stays all zero so that two runs give the same volume. The same 16 bytes
  // serve $Volume's object id and the entry in $ObjId, which must match.
  if (!mkf_opts.zero_time) util_guid_random(guid);
  if (!mkf_opts.short_names) volume_flags |= kVolumeNoShortNames;
  if (!mkf_create_volume_file(record_at(3), ref_of(5), volume_flags, guid)) {
    return false;
  }

  // $BadClus: "$Bad" is one hole over the whole volume until a bad cluster
  // is found.
  rec = record_at(8);
  // The stream's size is that of all clusters, for example 2047 * 4096 = 8384512 bytes, while the
  // directory entry shows the empty unnamed data.
  if (mkf_put_data_placed(rec, "$Bad", 4, CASE_SENSITIVE, 0, L.badclus_run,
                          nullptr, cs * vol->cluster_count) != 0 ||
      !put_empty_data(8) || !link_in_root(8, "$BadClus", 0, 0, kFaSystemFile)) {
    return false;
  }

  if (!create_secure() || !create_upcase(vol)) return false;

  rec = record_at(11);
  // The index root has to be here before records 24 to 26 are linked into it.
  if (!link_in_root(11, "$Extend", 0, 0, kFaDirectoryName) ||
      mkf_put_index_root(rec, "$I30", kI30NameUnits, CASE_SENSITIVE,
                         AT_FILE_NAME, kCollateFileName,
                         vol->index_block_bytes) != 0) {
    return false;
  }

  for (s64 i = 12; i <= 15; ++i) {
    if (!put_empty_data(i) || !put_system_sd(i)) return false;
  }

  if (!link_in_extend(24, "$Quota") || !put_view_root(24, "$Q", 2, kCollateUlong) ||
      !put_view_root(24, "$O", 2, kCollateSid) ||
      mkf_quota_index_fill(record_at(24)) != 0) {
    return false;
  }
  // The entry leads from the GUID to record 3, where mkf_create_volume_file put the same GUID;
  // both happen only under -U.
  if (!link_in_extend(25, "$ObjId") ||
      !put_view_root(25, "$O", 2, kCollateUlongs) ||
      (mkf_opts.with_uuid &&
       mkf_objid_index_add(record_at(25), guid, ref_of(3)) != 0)) {
    return false;
  }
  return link_in_extend(26, "$Reparse") &&
         put_view_root(26, "$R", 2, kCollateUlongs);
}

}  // namespace

int mkf_create_system_files() { return create_all() ? 1 : 0; }

// Takes null for record and then uses record 3. Returns 1, or 0 on failure. Needs the root's index
// block, so create_root comes first.
int mkf_create_volume_file(u8* record, u64 root_ref, u16 volume_flags,
                           const u8* guid) {
  const FormatLayout& L = mkf_layout;
  const Volume* vol = L.volume;
  if (!vol || !L.mft_buffer || !L.root_block || !guid) {
    errno = EINVAL;
    return 0;
  }
  if (!record) record = record_at(3);
  if (mkf_link_in_directory(L.root_block, root_ref, record, ref_of(3), 0, 0,
                            kFaSystemFile, 0, 0, "$Volume",
                            kNameTypeWin32Dos) != 0 ||
      !put_system_sd(3)) {
    return 0;
  }
  if (mkf_put_data(record, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0) != 0 ||
      mkf_put_volume_name(record, vol->label_text) != 0 ||
      mkf_put_volume_info(record, volume_flags, vol->version_major,
                          vol->version_minor) != 0) {
    return 0;
  }
  if (mkf_opts.with_uuid && mkf_put_object_id(record, guid) != 0) return 0;
  return 1;
}

// Call it after the last link into the block: the fixup replaces the last two bytes of each sector
// in place, so the block is no longer in a state for insertions.
int mkf_write_root_index_block(u8* block, const u8* root_record,
                               const u16* name, int name_units) {
  const Volume* vol = mkf_layout.volume;
  if (!vol || !vol->device || !block || !root_record || !name ||
      name_units < 0) {
    errno = EINVAL;
    return 0;
  }
  // The record belongs to the MFT buffer; the search only reads it.
  u8* record = const_cast<u8*>(root_record);
  std::unique_ptr<AttrSearch, decltype(&attr_search_free)> search(
      attr_search_new(nullptr, record), &attr_search_free);
  if (!search) return 0;
  if (mkf_record_attr_seek(AT_INDEX_ALLOCATION, name,
                           static_cast<u32>(name_units), CASE_SENSITIVE, 0,
                           nullptr, 0, search.get()) != 0) {
    return 0;
  }
  const u8* attr = search->attr;
  const u32 in_use = FileRecord::bytes_in_use(record);
  // The found attribute must start inside the used part of the record, behind the header, before
  // its own length field is used.
  if (attr < record + FileRecord::first_attr_offset(record) ||
      attr >= record + in_use ||
      !attr_record_sane(attr, in_use - static_cast<u32>(attr - record)) ||
      !AttrHeader::non_resident(attr)) {
    errno = EIO;
    return 0;
  }
  // The block is the one the upgrade made: a whole index block, which the
  // attribute must hold in full.
  const s64 size =
      s64{IndexNodeHeader::allocated_size(block + IndxBlock::kNode)} +
      IndxBlock::kNode;
  // The node header counts its allocated size from its own offset, so kNode is added back: 4072 +
  // 24 = 4096 for a block with the node at byte 24.
  if (size != vol->index_block_bytes ||
      AttrHeader::initialized_size(attr) < size ||
      AttrHeader::allocated_size(attr) < size) {
    errno = EINVAL;
    return 0;
  }
  std::unique_ptr<RunEntry, decltype(&std::free)> runs(
      runlist_from_pairs_new(vol, attr, nullptr), &std::free);
  if (!runs) return 0;
  if (util_fixup_apply(block, static_cast<u32>(size)) != 0) return 0;
  return mkf_runlist_write(vol->device, runs.get(), block, size, nullptr,
                           MKF_WRITE_VALUE) == size
             ? 1
             : 0;
}

}  // namespace oak
