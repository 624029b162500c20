/*
 * Allocates the zeroed Volume with each inode bucket linked to itself, and keeps the first errno
 * of a clean-up.
 */
#include "core/volume.h"

#include <cerrno>
#include <cstdlib>

namespace oak {

Volume* vol_new() {
  auto* vol = static_cast<Volume*>(std::calloc(1, sizeof(Volume)));
  if (!vol) return nullptr;
  for (auto& head : vol->inode_buckets) {
    head.next = &head;
    head.prev = &head;
  }
  return vol;
}

void util_keep_first_errno(int* saved) {
  if (*saved == 0) *saved = errno;
}

}  // namespace oak
