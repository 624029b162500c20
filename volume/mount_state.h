// Volume-level state around a mount: the version test, the journal's clean
// test and reset, the volume flags and label written back into $Volume, the
// free-space count, the listing and case switches, the locale, the mount
// status codes, the hibernation test and the root-directory stream fix-up.
//
// $VOLUME_INFORMATION (type 0x70, resident, at least 12 bytes):
//   0x08 u8 major version   0x09 u8 minor version   0x0a u16 volume flags
//   (flags bit 0x0001: dirty; only the bits of 0xc0bf are ever stored)
// $VOLUME_NAME (type 0x60, resident): the label, UTF-16, value length / 2
// units, at most 128.
// hiberfil.sys (root directory) unnamed $DATA: "hibr" or "HIBR" at 0 while
// the volume is hibernated.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;

constexpr std::size_t kVolumeInfoMajor = 0x08;
constexpr std::size_t kVolumeInfoMinor = 0x09;
constexpr std::size_t kVolumeInfoFlags = 0x0a;
constexpr u32 kVolumeInfoMinBytes = 0x0c;
constexpr u16 kVolumeFlagDirty = 0x0001;
constexpr u16 kVolumeFlagsStored = 0xc0bf;
constexpr u32 kVolumeLabelMaxUnits = 128;

// Status codes of vol_status_of_errno.
enum MountStatus : u32 {
  MSC_OK = 0x0,
  MSC_INVALID = 0xc,       // EINVAL
  MSC_IO = 0xd,            // EIO
  MSC_HIBERNATED = 0xe,    // EPERM
  MSC_UNSUPPORTED = 0xf,   // EOPNOTSUPP
  MSC_BUSY = 0x10,         // EBUSY
  MSC_NO_DEVICE = 0x11,    // ENXIO
  MSC_OTHER = 0x12,        // any other errno
  MSC_ACCESS = 0x13,       // EACCES
};

// 0 for NTFS 1.1, 1.2, 2.x, 3.0 and 3.1; -1 with EOPNOTSUPP otherwise,
// EINVAL for null.
int vol_version_ok(const Volume* vol);

// 0 when $LogFile is clean or empty; -1 with EOPNOTSUPP when it holds work
// (or has no valid restart page), EIO when it cannot be opened, or the
// errno of a failed release.
int vol_journal_clean_check(Volume* vol);

// Resets $LogFile to an empty journal. 0, or -1 with errno (EINVAL for
// null).
int vol_clear_journal(Volume* vol);

// Stores (flags & 0xc0bf) in $VOLUME_INFORMATION and writes $Volume back.
// 0, or -1 with errno: EINVAL without a volume or its $Volume inode, EIO for
// a non-resident, out-of-bounds or short value, the search's or the
// write-back's errno.
int vol_store_flags(Volume* vol, u16 flags);

// Writes a label of `units` UTF-16 units into the resident $VOLUME_NAME
// (created when $Volume has none) and $Volume back, then replaces
// Volume.label_text. 0, or -1 with errno: EROFS on a read-only volume,
// ERANGE above 128 units, EINVAL for bad arguments, EOPNOTSUPP when
// $VOLUME_NAME is non-resident (nothing written), ENOSPC when the record
// cannot hold the longer value, or the create's errno.
int vol_set_label(Volume* vol, const u16* label, int units);

// Fills Volume.free_cluster_total (zero bits of $Bitmap) and
// Volume.free_record_total (zero bits of $MFT's $BITMAP plus the records its
// allocated but unused bytes could map). 0, or -1.
int vol_count_free(Volume* vol);

// Sets VS_LIST_SYSTEM, VS_LIST_HIDDEN and VS_DOT_HIDDEN from the three
// switches. 0, or -1 with EINVAL for null.
int vol_listing_flags(Volume* vol, bool show_system, bool show_hidden,
                      bool hide_dot_files);

// Builds Volume.lowcase_table from the upcase table and clears
// VS_CASE_SENSITIVE. 0, or -1 (null volume, no upcase table, no memory).
int vol_case_fold_on(Volume* vol);

// Sets the locale from the environment: 0, or 1 when that fails (the
// locale then stays as it was).
int vol_locale_from_env();

// The MountStatus of an errno value.
u32 vol_status_of_errno(int err);
// Issues nothing: the library writes no text.
void vol_report_status(u32 status, const char* device_name);

// The opened inode of "hiberfil.sys" in the root directory, or null with
// errno (ENOENT when there is none, EINVAL for null).
Inode* vol_find_hibernation_file(Volume* vol);

// 0 when the volume is not hibernated; -1 with EPERM when hiberfil.sys is
// shorter than 4096 bytes or begins with "hibr"/"HIBR", or with the errno
// of a lookup or read that failed.
int vol_hibernation_test(Volume* vol);

// The root directory's $LOGGED_UTILITY_STREAM named UtilityStreamName must
// stay resident: a non-resident one whose value reads is moved back into
// the record from a copy built in memory, so a failed write loses nothing. 0 when the root opens and
// releases and the stream is absent, resident, unreadable (left alone) or
// moved; -1 with errno when the move or the root fails.
int vol_fix_root_utility_stream(Volume* vol);

}  // namespace oak
