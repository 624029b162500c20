// Mounting: a brought-up volume made whole (the $MFT/$MFTMirr comparison,
// $Bitmap, $UpCase and its sanity test, $Volume's version, flags and label,
// $AttrDef, then the hibernation test and the journal policy of a writable
// mount), the mount by device name and the unmount. Also the mount-table
// test: whether a device is listed in the system's mount table (and how it
// is mounted), and whether a block device is held open exclusively by
// someone else. Both programs refuse a device in use unless forced; this is
// the only guard besides the device layer's file lock.
//
// What a differing $MFTMirr does to a mount (the first mirror_records
// records, compared over the $MFT copy's bytes in use):
//   writable, not MF_CHECKER, MF_FIX_MIRROR   mirror rewritten from $MFT
//   MF_READ_ONLY, not MF_CHECKER               ignored
//   anything else                              EIO
// What an unclean journal does to a writable mount:
//   MF_CHECKER                 reset, or kept with MF_KEEP_JOURNAL
//   otherwise                  reset, or kept with MF_REPLAY_FIRST
// MF_READ_ONLY and MF_LOAD_ONLY mounts stop after $AttrDef: no hibernation
// test, no journal test, nothing written.
#pragma once

#include "core/types.h"

namespace oak {

struct Device;
struct Volume;

// Mounts the volume on `dev` (not yet opened) with MountFlags. The mounted
// Volume, or null with errno, the half-built volume torn down and the
// device closed: EIO for damage (short or damaged mirror records, a mirror
// that differs where it may not be rewritten, $Bitmap allocated short of
// its size, a short or insane $UpCase, a non-resident, out-of-bounds or
// short $VOLUME_INFORMATION or $VOLUME_NAME, a short $AttrDef read), EINVAL
// for an $UpCase above 128 KiB or an $AttrDef above 1 MiB, EPERM for a
// hibernated volume, or the errno of the step that failed.
Volume* vol_attach_device(Device* dev, u32 flags);

// Creates the device for `name` (with the write overlay under MF_DRY_RUN)
// and mounts it; the volume then owns the device (VS_OWN_DEVICE) and has its
// LRU caches unless MF_NO_CACHES. Null with errno, the device deleted.
// With MF_REPLAY_FIRST the journal is replayed first (jrnl_replay_volume
// with the same flags, whose result is not used) and a mount outside
// checker mode keeps an unclean journal.
Volume* vol_mount_path(const char* name, u32 flags);

// The light open that the journal replay uses after bring-up: $Bitmap,
// $UpCase (no sanity test), $Volume's version, flags and label, $AttrDef.
// 0, or -1 with errno as vol_attach_device; what was opened stays on the
// volume for its teardown.
int vol_load_light(Volume* vol);

// Tears the volume down and deletes its device when it owns it. The
// teardown's 0, or -1 with its errno; EINVAL for null. `unused` is ignored.
int vol_unmount(Volume* vol, u32 unused);

// MountState: the word filled by vol_mount_state.
enum MountState : u32 {
  MST_MOUNTED = 0x1,    // listed in the mount table
  MST_ROOT = 0x2,       // mounted on "/"
  MST_READ_ONLY = 0x4,  // its options hold "ro" and not "rw"
  MST_BUSY = 0x8,       // a block device an exclusive open reports busy
};

// Sets *state to 0, scans the mount table, then (for a block device) adds
// MST_BUSY when an O_RDONLY|O_EXCL open fails with EBUSY. 0, or -1 with
// errno when the mount table cannot be searched.
int vol_mount_state(const char* name, u32* state);

// The mount-table half of vol_mount_state: adds MST_MOUNTED, MST_ROOT and
// MST_READ_ONLY for the first entry whose device canonicalises to the same
// path as `name`. 0, or -1 with errno.
int vol_scan_mount_table(const char* name, u32* state);

// Test seams. The mount table is "/proc/mounts" when readable, else
// "/etc/mtab"; a non-null path replaces both (null restores them). The busy
// probe answers 1 for a busy device, 0 otherwise; null restores the real
// exclusive-open probe.
void vol_mount_table_override(const char* path);
using MountBusyProbe = int (*)(const char* name);
void vol_mount_busy_probe_override(MountBusyProbe probe);

}  // namespace oak
