/*
 * Allocates zero-filled Volumes through a replaceable memory pair and stamps bitmap states from
 * one counter shared by all volumes.
 */
#include "core/volume.h"

#include <cerrno>
#include <cstdlib>

namespace oak {

namespace {

// The last bitmap stamp handed out; never 0 once one was.
u64 g_last_bitmap_stamp = 0;

void* zeroed_block(std::size_t bytes) { return std::calloc(1, bytes); }
void free_block(void* block) { std::free(block); }

}  // namespace

VolumeMemory vol_memory = {zeroed_block, free_block};

Volume* vol_new() {
  auto* vol = static_cast<Volume*>(vol_memory.take(sizeof(Volume)));
  if (!vol) return nullptr;
  // Zeroed links are null, but an empty circular list must point at itself.
  for (auto& head : vol->inode_buckets) {
    head.next = &head;
    head.prev = &head;
  }
  vol_bitmaps_changed(vol);
  return vol;
}

void vol_bitmaps_changed(Volume* vol) {
  if (vol) vol->bitmap_generation = ++g_last_bitmap_stamp;
}

void util_keep_first_errno(int* saved) {
  // With EIO already saved, a later ENOSPC is dropped.
  if (*saved == 0) *saved = errno;
}

}  // namespace oak
