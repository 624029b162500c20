// The simulate-mode (dry-run) write overlay. A Device created with
// DS_OVERLAY works through dev_overlay_ops (declared in core/device.h): the
// real device is opened read-only, and every write is kept in memory in
// blocks of 128 KiB copied from the device on first write. Reads see the
// written data where a block exists and the device elsewhere. Nothing is
// ever written to the real device; blocks only grow in number and live
// until the device is deleted. A block exists only when a write reached the
// overlay, so block_count > 0 means the run would have written.
//
// Blocks are kept in a hash table of chains: a block with start s lies in
// bucket (s / block_bytes) mod bucket_count; the head of each chain is
// stored in the table itself, further blocks are allocated one by one.
#pragma once

#include <sys/stat.h>

#include "core/types.h"

namespace oak {

struct Device;
struct DeviceOps;

constexpr u32 kOverlayBlockBytes = 131072;
constexpr u32 kOverlayInitialBuckets = 77;

struct OverlayBlock {
  u32 in_use;         // 1 when the slot holds a block (zeroed: empty)
  u64 start;          // byte offset on the device, multiple of block_bytes
  u32 size;           // block_bytes
  u8* data;           // owned, `size` bytes
  u32 valid_bytes;    // bytes the device had when loaded (< size at its end)
  OverlayBlock* next; // next block of the chain, or null
};

struct Overlay {
  const DeviceOps* under_ops;  // the real device's table
  s64 position;                // file position of read and write
  u32 block_bytes;             // kOverlayBlockBytes
  u32 block_count;             // blocks held
  u32 bucket_count;            // kOverlayInitialBuckets at creation
  OverlayBlock* buckets;       // bucket_count head slots
};

// An empty overlay in front of `under_ops` (the table given to dev_new);
// null with errno (EINVAL for a null table, ENOMEM). dev_new calls this when
// DS_OVERLAY is set.
Overlay* overlay_new(const DeviceOps* under_ops);

// Frees every block, the table and the overlay; null is fine. dev_delete
// calls this.
void overlay_free(Overlay* ov);

// The eleven operations of dev_overlay_ops, in slot order. Every one fails
// with EBADF on a device that is not open, except open (EBUSY when open).
// pread: unwritten areas come from the device, at most up to a block
// boundary per call; fewer bytes than asked there is EIO, while the end of a
// loaded block's device data ends the read short. pwrite: returns the whole
// count, dropping what lies past the device's data; a failed write (a block
// that cannot be loaded, a start past the device's data) leaves the overlay
// as it was, and one that stores no byte (it starts where the device's data
// ends) leaves no block behind.
int dev_overlay_op_open(Device* dev, int flags);
int dev_overlay_op_close(Device* dev);
s64 dev_overlay_op_seek(Device* dev, s64 offset, int whence);
s64 dev_overlay_op_read(Device* dev, void* buf, s64 count);
s64 dev_overlay_op_write(Device* dev, const void* buf, s64 count);
s64 dev_overlay_op_pread(Device* dev, void* buf, s64 count, s64 offset);
s64 dev_overlay_op_pwrite(Device* dev, const void* buf, s64 count, s64 offset);
int dev_overlay_op_sync(Device* dev);
int dev_overlay_op_stat(Device* dev, struct stat* out);
int dev_overlay_op_ioctl(Device* dev, unsigned long request, void* arg);
int dev_overlay_op_discard(Device* dev, s64 offset, s64 length, int secure);

// Internal steps, exposed for tests.
// The head slot of bucket (block_number mod bucket_count).
OverlayBlock* dev_overlay_bucket(OverlayBlock* table, u32 bucket_count,
                                 u64 block_number);
// The block holding byte `offset`, or null.
OverlayBlock* dev_overlay_find(Overlay* ov, u64 offset);
// Finds or creates (loading it from the device) the block holding byte
// `offset`; null with errno, the overlay then unchanged.
OverlayBlock* dev_overlay_get_block(Device* dev, u64 offset);
// Enlarges the table to 2n - 13 buckets once (blocks + 1) / (n - 13) > 2;
// 0 (also when nothing was needed), or -1 with errno and the old table kept.
int dev_overlay_grow(Overlay* ov);

}  // namespace oak
