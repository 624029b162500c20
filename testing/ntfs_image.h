// Test helpers for whole NTFS images: oakform-made fixtures, the geometry a
// boot sector gives, MFT records edited in place with their protection
// removed and put back, attribute offsets inside a record, and where the
// first run of a non-resident attribute lies on the image.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/types.h"
#include "testing/temp_file.h"

namespace oak::testing {

struct ImageGeometry {
  s64 sector_bytes;
  s64 cluster_bytes;
  s64 record_bytes;
  s64 mft_offset;
  s64 mirror_offset;
};

// Formats `img` with oakform -F -T -q and the extra arguments; the status
// and output of the run. Tests get oakform's path as OAKFORM_PATH.
ProgramResult format_image_with(const std::string& oakform, const TempFile& img,
                                const std::vector<std::string>& args);
#ifdef OAKFORM_PATH
inline ProgramResult format_image(const TempFile& img,
                                  const std::vector<std::string>& args) {
  return format_image_with(OAKFORM_PATH, img, args);
}
#endif

ImageGeometry image_geometry(const TempFile& img);

// Offset of MFT record `number` in $MFT (copy 0) or in $MFTMirr (copy 1).
s64 record_offset(const TempFile& img, s64 number, int copy = 0);

// Reads record `number`, removes its protection, calls `edit`, puts the
// protection back and writes it. False when the record's protection does
// not come off or go back on.
bool edit_record(const TempFile& img, s64 number,
                 const std::function<void(std::vector<u8>&)>& edit,
                 int copy = 0);

// The record with its protection removed (empty when that fails).
std::vector<u8> read_record(const TempFile& img, s64 number, int copy = 0);

// Offset in a record (protection removed) of the first attribute of
// `type`, unnamed when `unnamed_only`; -1 when absent.
s64 attr_offset(const std::vector<u8>& rec, u32 type, bool unnamed_only = true);

// Byte offset on the image of the first run of the non-resident attribute
// at `attr` in `rec`; -1 when it has none.
s64 first_run_offset(const std::vector<u8>& rec, s64 attr, s64 cluster_bytes);

// A fingerprint of the image to show it was not written: the digest of the
// whole file for images up to 2 GiB; for larger (sparse) ones, of the boot
// sector, the first 32 MFT records, the mirror, and $LogFile, $Bitmap and
// $MFT's $BITMAP as icat reads them.
std::string image_fingerprint(const TempFile& img);

// Full path of a program on PATH (run_program takes no search path); empty
// when there is none.
std::string program_path(const std::string& name);

// The whole unnamed $DATA of record `number` as sleuthkit's icat reads it
// (the oracle); empty when icat fails.
std::vector<u8> icat_bytes(const TempFile& img, const std::string& address);

// Adds a file to the root directory of an oakform image: a new record
// `record` (free in the image) holding $STANDARD_INFORMATION, a $FILE_NAME
// under the root and an unnamed $DATA, marked in use in $MFT's $BITMAP,
// and its entry after the last one of the root's index block (so `name`
// must sort after "."). The $DATA is resident with `content`, or, when
// `lcn` is not negative, non-resident over `clusters` clusters from `lcn`
// with a data size of `size`. False when the image does not look as
// oakform leaves it.
struct RootFile {
  std::string name;
  s64 record;
  std::vector<u8> content;  // resident data
  s64 lcn = -1;             // non-resident data
  s64 clusters = 0;
  s64 size = 0;
};
bool add_root_file(const TempFile& img, const RootFile& file);

}  // namespace oak::testing
