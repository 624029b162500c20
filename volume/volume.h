// Bringing a volume up from a device and tearing it down again: the boot
// sector, the geometry and the MFT zone, $MFT (record 0, its extents, its
// $DATA runlist and $BITMAP) and $MFTMirr (record 1). The Volume record
// itself, vol_new and util_keep_first_errno are in core/volume.h; the full
// mount that builds on this is in volume/mount.h.
#pragma once

#include "core/types.h"
#include "core/volume.h"

namespace oak {

struct Device;
struct Inode;
struct AttrHandle;

// Opens the device (read-only with MF_READ_ONLY, O_SYNC with MF_SYNC_IO),
// checks the boot sector, lays out the MFT zone and opens $MFT and
// $MFTMirr. The volume, or null with errno: EINVAL (null or incomplete
// device, short boot-sector read, boot sector or geometry refused, $MFT at
// or past the last cluster), EIO (damaged $MFT or $MFTMirr, their first
// run at another LCN than the boot sector's, a record outside the volume),
// or the device's or allocator's errno. On failure the device is closed
// again.
Volume* vol_bring_up(Device* dev, u32 mount_flags);

// Writes back the cached inodes, releases the system inodes and handles,
// syncs and closes the device and frees the volume. 0, or -1 with the
// first error met.
int vol_teardown(Volume* vol);

// Releases the handle in *slot and clears the slot; an empty slot is left
// alone.
void vol_drop_attr(AttrHandle** slot);
// Releases the inode in *slot and clears the slot; the release's result,
// -1 with EINVAL for an empty slot.
int vol_drop_inode(Inode** slot);

// FileRecord.bytes_in_use of a record that starts with "FILE", else 0 (also
// for null).
u32 mft_record_bytes_in_use(const u8* record);

}  // namespace oak
