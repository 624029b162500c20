// Opening the target and settling the volume's geometry. Limits:
//
//   sector size        a power of two, 256..4096 bytes
//   sector count       >= 1 measured; a given count no more than measured;
//                      the last 512 bytes (one sector, two of 256 bytes)
//                      are kept for the backup boot sector
//   volume size        > 1,048,575 bytes
//   partition start    < 2^32 sectors
//   sectors per track  < 65,536; heads < 65,536
//   cluster size       a power of two, >= sector size, <= 128 sectors,
//                      <= 65,536 bytes; fewer than 2^32 clusters
//   compression        only with clusters of at most 4096 bytes
//   MFT record         1024 (4096 with -l), never below the sector size
//   index block        4096, never below the sector size
#pragma once

#include <sys/types.h>

#include "core/types.h"

namespace oak {

struct Volume;
struct DeviceOps;

// Creates and opens the device into Volume.device and refuses a whole disk,
// a non-block target and a mounted or busy device unless forced. 1 or 0; a
// refused device stays in Volume.device for the clean-up.
int mkf_open_device(Volume* vol);

// The geometry; after mkf_open_device. 1 or 0.
int mkf_set_volume_params(Volume* vol);

// sysconf(_SC_PAGESIZE), asked twice, else 4096.
int mkf_page_size();

// 1 when the block device number names a whole IDE or SCSI disk rather than
// a partition of one.
int mkf_is_whole_disk(dev_t rdev);

// Test seam: the operations table the formatter opens its device with
// (dev_unix_ops by default) and its private data.
extern const DeviceOps* mkf_device_ops;
extern void* mkf_device_private;

}  // namespace oak
