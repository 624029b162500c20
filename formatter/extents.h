// Cluster accounting and raw writing. The formatter keeps no cluster bitmap:
// every cluster the new volume uses is recorded in one list of extents
// sorted by first cluster, and $Bitmap is rendered from it one page-sized
// chunk at a time when it is written. An extent merges only into a
// predecessor that ends exactly where it begins, so adjacent extents may
// stay separate nodes.
//
// The raw writers put a value, the rendered bitmap or a 0xFF fill onto the
// device through a runlist. Under -n they write nothing and report success.
// They return byte counts or -1 with errno; a device write that fails is
// never counted as written.
#pragma once

#include "core/types.h"

namespace oak {

struct Device;
struct RunEntry;

struct ClusterExtent {
  ClusterExtent* next;
  s64 first;
  s64 count;
};

// Modes of mkf_runlist_write.
enum RunlistWriteMode : int {
  MKF_WRITE_VALUE = 0,   // the caller's value
  MKF_WRITE_BITMAP = 1,  // the rendered cluster bitmap
  MKF_WRITE_FILL = 2,    // bytes 0xFF
  // Nothing now: the clusters are only placed, and the caller writes them
  // before the run ends. $Bitmap is written once, at the end, when every
  // cluster is accounted; rendering it also when its clusters are taken
  // would double the largest write of a big volume for nothing.
  MKF_WRITE_LATER = 3,
};

// 1; 0 when the extent overlaps a neighbour (it is inserted all the same)
// or no node can be allocated (the list is unchanged).
int mkf_extent_add(s64 first, s64 count);
// 1; 0 when re-adding a remaining part fails.
int mkf_extent_remove(s64 first, s64 count);
// With value 1 marks the cluster allocated; returns its previous state (1
// allocated, 0 free). Any other value changes nothing and returns 0.
int mkf_cluster_test_and_set(s64 cluster, int value);
// Renders bits [first_bit, first_bit + bit_count) of the cluster bitmap
// into `buffer` (ceil(bit_count / 8) bytes, LSB first).
void mkf_extents_render(u8* buffer, s64 first_bit, s64 bit_count);
// Appends a cluster to the bad-cluster list. 1, or 0 when it cannot grow.
int mkf_badlist_add(s64 cluster);

// Writes `count` bytes at the device's current position, continuing after
// partial writes; gives up after the third empty write (short total).
s64 mkf_write_all(Device* dev, const void* buffer, s64 count);
// One device write of at most a chunk of the rendered $Bitmap, from byte
// `offset` of $Bitmap.
s64 mkf_write_bitmap_chunk(Device* dev, s64 offset, s64 count);
// One device write of at most a chunk of 0xFF bytes.
s64 mkf_write_fill_chunk(Device* dev, s64 offset, s64 count);
// Writes `length` bytes (mode 0: from `value`) over the runlist; the rest of
// the last cluster is zeroed. Returns the bytes handled (holes included), a
// short count after three empty writes, or -1. *written (when given) gets
// the bytes actually written.
s64 mkf_runlist_write(Device* dev, const RunEntry* runlist, const void* value,
                      s64 length, s64* written, int mode);
// Removes every non-hole run of the runlist from the extent list.
void mkf_runlist_release(const RunEntry* runlist);
// Allocates `count` clusters from FormatLayout.alloc_start upward, then in
// halving windows below it. A new malloc'd runlist, or null with errno
// (ENOSPC when the volume is full; the extent list is left as it was). A
// count of 0 gives null without errno.
RunEntry* mkf_claim_scattered(s64 count);

}  // namespace oak
