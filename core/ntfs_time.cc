#include "core/ntfs_time.h"

#include <climits>
#include <ctime>

namespace oak {

s64 util_time_from_unix(s64 seconds, s32 nanoseconds) {
  s64 units;
  s64 t;
  // Only a clock far outside any real date overflows; clamp rather than wrap
  // so that such a time still orders correctly.
  if (__builtin_mul_overflow(seconds, s64{10000000}, &units) ||
      __builtin_add_overflow(units, kNtfsTimeUnixEpoch, &t) ||
      __builtin_add_overflow(t, s64{nanoseconds / 100}, &t))
    return seconds < 0 ? LLONG_MIN : LLONG_MAX;
  return t;
}

s64 util_time_now() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return kNtfsTimeUnixEpoch;
  return util_time_from_unix(static_cast<s64>(ts.tv_sec),
                             static_cast<s32>(ts.tv_nsec));
}

}  // namespace oak
