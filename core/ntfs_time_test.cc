#include "core/ntfs_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

namespace oak {
namespace {

TEST(NtfsTime, FromUnix) {
  struct Case {
    s64 seconds;
    s32 nanoseconds;
    s64 expected;
  };
  const s64 epoch = 116444736000000000LL;
  const Case cases[] = {
      {0, 0, epoch},
      {-1, 0, epoch - 10000000},
      {0, 199, epoch + 1},
      {0, 99, epoch},
      {0, -199, epoch - 1},  // truncates toward zero
      {1, 999999999, epoch + 10000000 + 9999999},
      // 2038-01-19 03:14:07, the last second a signed 32-bit count holds.
      {INT32_MAX, 0, epoch + INT32_MAX * 10000000LL},
      // One second later and beyond: no wrap into 1901.
      {INT32_MAX + 1LL, 0, epoch + (INT32_MAX + 1LL) * 10000000LL},
      // 2100-01-01 00:00:00 UTC.
      {4102444800LL, 0, 157469184000000000LL},
      // Before 1970 and at 1601 itself.
      {-11644473600LL, 0, 0},
      // Far outside NTFS time: clamped, not wrapped.
      {INT64_MAX / 1000, 0, LLONG_MAX},
      {INT64_MIN / 1000, 0, LLONG_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util_time_from_unix(c.seconds, c.nanoseconds), c.expected)
        << c.seconds << "," << c.nanoseconds;
  EXPECT_EQ(kNtfsTimeUnixEpoch, epoch);
}

// time() reads a coarse clock that may lag the fine one by a tick, so the
// bounds are read from the same clock the code uses.
s64 RealtimeNow() {
  struct timespec ts;
  EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
  return util_time_from_unix(ts.tv_sec, static_cast<s32>(ts.tv_nsec));
}

TEST(NtfsTime, NowFollowsTheRealTimeClock) {
  s64 before = RealtimeNow();
  s64 now = util_time_now();
  s64 after = RealtimeNow();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace oak
