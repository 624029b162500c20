// NTFS time: a signed 64-bit count of 100-nanosecond units since
// 1601-01-01 00:00 UTC. Unix time 0 is 116,444,736,000,000,000
// (0x019DB1DED53E8000) in these units.
#pragma once

#include "core/types.h"

namespace oak {

constexpr s64 kNtfsTimeUnixEpoch = 0x019DB1DED53E8000;

// seconds x 10,000,000 + the epoch offset + nanoseconds / 100 (truncated
// toward zero). Seconds are 64-bit so that times after January 2038 are
// right. A time outside the range of NTFS time clamps to its nearest end.
s64 util_time_from_unix(s64 seconds, s32 nanoseconds);

// The NTFS time of the real-time clock (CLOCK_REALTIME).
s64 util_time_now();

}  // namespace oak
