// The mount-table test: whether a device is listed in the system's mount
// table (and how it is mounted), and whether a block device is held open
// exclusively by someone else. Both programs refuse a device in use unless
// forced; this is the only guard besides the device layer's file lock.
#pragma once

#include "core/types.h"

namespace oak {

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
