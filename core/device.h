// The device layer: every byte the library reads from or writes to a volume
// passes through a Device, an opened block device or image file with a table
// of eleven operations (DeviceOps). Two tables exist: dev_unix_ops (file
// descriptor operations) and dev_overlay_ops (the in-memory copy-on-write
// overlay used for dry runs, core/overlay.h).
#pragma once

#include <sys/stat.h>

#include "core/types.h"

namespace oak {

struct Overlay;
struct Volume;
struct Device;

// DeviceState bits (Device.state_bits).
enum DeviceState : u32 {
  DS_OPEN = 0x1,
  DS_READ_ONLY = 0x2,
  DS_DIRTY = 0x4,
  DS_BLOCKDEV = 0x8,
  DS_SYNC_WRITES = 0x10,
  DS_OVERLAY = 0x20,
};

// Slot order is fixed: open, close, seek, read, write, pread, pwrite, sync,
// stat, ioctl, discard. A table may leave discard empty (null).
struct DeviceOps {
  int (*open)(Device* dev, int flags);
  int (*close)(Device* dev);
  s64 (*seek)(Device* dev, s64 offset, int whence);
  s64 (*read)(Device* dev, void* buf, s64 count);
  s64 (*write)(Device* dev, const void* buf, s64 count);
  s64 (*pread)(Device* dev, void* buf, s64 count, s64 offset);
  s64 (*pwrite)(Device* dev, const void* buf, s64 count, s64 offset);
  int (*sync)(Device* dev);
  int (*stat)(Device* dev, struct stat* out);
  int (*ioctl)(Device* dev, unsigned long request, void* arg);
  int (*discard)(Device* dev, s64 offset, s64 length, int secure);
};

struct Device {
  const DeviceOps* ops;  // dev_overlay_ops when DS_OVERLAY is set
  u32 state_bits;        // DeviceState
  char* path;            // owned copy of the name given at creation
  void* private_;        // data of the operations (Unix: fd holder)
  s32 heads;             // -1 while unknown
  s32 sectors_per_track; // -1 while unknown
  Overlay* overlay;      // set when DS_OVERLAY
  // Writes asked of the device so far (dev_write_at, or a writer of its own
  // that calls dev_note_write): a reader that keeps copies of what it read
  // compares it with the count it saw, to know when they may be stale.
  u64 writes;
  // Called once before the device's next change (a write, or a cluster
  // taken or given back), then cleared; a failure refuses the change with
  // the errno the hook set. The user that sets it sees the device as it
  // was when it was set.
  int (*change_hook)(void* ctx);
  void* change_ctx;
};

inline void dev_note_write(Device* dev) { ++dev->writes; }

// Runs and clears the change hook, if one is set. 0, or the hook's -1.
inline int dev_before_change(Device* dev) {
  if (!dev || !dev->change_hook) return 0;
  int (*hook)(void*) = dev->change_hook;
  dev->change_hook = nullptr;
  return hook(dev->change_ctx);
}

extern const DeviceOps dev_unix_ops;
extern const DeviceOps dev_overlay_ops;

// Device object. dev_new copies the name; with DS_OVERLAY the table in
// force is dev_overlay_ops over an empty overlay that remembers `ops` as the
// real device's table. dev_delete refuses an open device (EBUSY).
Device* dev_new(const char* name, u32 state_bits, const DeviceOps* ops,
                void* private_data);
int dev_delete(Device* dev);
int dev_sync_if_dirty(Device* dev);
// 1 when the overlay captured at least one write, else 0.
int dev_overlay_is_used(Device* dev);

// Byte and block I/O. Full-length positioned transfers: the result is the
// bytes moved, fewer only at the end of the device or when a call failed
// after some bytes moved (the caller compares), -1 when nothing moved.
// Writes set DS_DIRTY; a read-only device refuses them (EROFS).
s64 dev_read_at(Device* dev, s64 pos, s64 count, void* buf);
s64 dev_write_at(Device* dev, s64 pos, s64 count, const void* buf);
// Update-sequence protected blocks: whole blocks moved, or -1. A read block
// whose stride ends disagree comes back marked "BAAD" and counts as read. A
// write stops before the first block the protection refuses and leaves the
// caller's buffer as it was.
s64 dev_read_protected(Device* dev, s64 pos, s64 block_count, u32 block_size,
                       void* buf);
s64 dev_write_protected(Device* dev, s64 pos, s64 block_count, u32 block_size,
                        void* buf);
// Whole clusters moved, or -1: EINVAL for negative values, ESPIPE for a
// range past Volume.cluster_count. A VS_READ_ONLY volume writes nothing and
// reports the whole count.
s64 dev_read_clusters(const Volume* vol, s64 lcn, s64 count, void* buf);
s64 dev_write_clusters(const Volume* vol, s64 lcn, s64 count,
                       const void* buf);

// Size, geometry and discard. The size asks BLKGETSIZE64, BLKGETSIZE and
// FDGETPRM in turn, then probes with one-byte reads; a partial last block is
// not counted; a device readable at every offset fails with EOVERFLOW.
s64 dev_size_in_blocks(Device* dev, int block_size);
int dev_offset_readable(Device* dev, s64 offset);
// The partition's first sector, whole (the caller judges one that does not
// fit its field), or -1.
s64 dev_partition_start(Device* dev);
int dev_load_geometry(Device* dev);
int dev_heads(Device* dev);
int dev_sectors_per_track(Device* dev);
int dev_sector_size(Device* dev);
int dev_set_block_size(Device* dev, int block_size);
// A failed secure discard is tried once more as a plain one.
int dev_discard(Device* dev, s64 offset, s64 length, int secure);

// Paths. `out` holds at least 4097 bytes (PATH_MAX + 1). dev_path_canonical
// resolves links and names a device-mapper node by its /dev/mapper name;
// dev_path_mapper_name takes a bare "dm-N" component. Both return `out`, or
// null (a name that would not fit is a failure, ENAMETOOLONG).
char* dev_path_canonical(const char* path, char* out);
char* dev_path_mapper_name(const char* component, char* out);

// The same two with the "/sys/block" tree looked up below `sys_root` ("" is
// the real one), so tests can lay out a fake name file.
char* dev_path_canonical_at(const char* sys_root, const char* path, char* out);
char* dev_path_mapper_name_at(const char* sys_root, const char* component,
                              char* out);

// The Unix operations one by one (the slots of dev_unix_ops). The open
// takes a whole-file fcntl lock without waiting (a write lock for a
// read-write open, a read lock read-only or in overlay mode, where the file
// is opened read-only); a conflicting lock of another process fails it with
// that errno. A failed close still releases the device: the descriptor is
// gone either way. The discard asks the sector size and issues the discard
// through the table's ioctl slot.
int dev_unix_open(Device* dev, int flags);
int dev_unix_close(Device* dev);
s64 dev_unix_seek(Device* dev, s64 offset, int whence);
s64 dev_unix_read(Device* dev, void* buf, s64 count);
s64 dev_unix_write(Device* dev, const void* buf, s64 count);
s64 dev_unix_pread(Device* dev, void* buf, s64 count, s64 offset);
s64 dev_unix_pwrite(Device* dev, const void* buf, s64 count, s64 offset);
int dev_unix_sync(Device* dev);
int dev_unix_stat(Device* dev, struct stat* out);
int dev_unix_ioctl(Device* dev, unsigned long request, void* arg);
int dev_unix_discard(Device* dev, s64 offset, s64 length, int secure);

// The descriptor a Unix-opened device holds, or -1 (EBADF) while closed.
int dev_unix_fd(const Device* dev);

}  // namespace oak
