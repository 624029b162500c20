#include "checker/open.h"

#include <cerrno>

namespace oak {

// The volume cannot be mounted until the mount path exists: refuse, leaving
// the device untouched.
int chk_open_volume(Device*, Volume** vol) {
  *vol = nullptr;
  return 1;
}

// Without a way to look at the volume, the only safe answer is "check it".
int chk_needs_full_check(Device*, Volume*) { return 100; }

// A mount that fails gives 100 (a full check is needed).
int chk_fast_check(Device*) { return 100; }

int chk_is_hibernated(Volume*) { return 0; }

int chk_delete_hiberfile(Volume*) { return 0; }

}  // namespace oak
