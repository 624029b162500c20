// The dry run's exit status: 101 only when a write reached the overlay and
// the run would otherwise have ended with 0.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "checker/checker.h"
#include "checker/driver.h"
#include "core/device.h"
#include "testing/temp_file.h"

namespace oak {
namespace {

using testing::TempFile;

// What the clean-up and the exit mapping make of a run that left `status`,
// on a simulate-mode device of an image after `writes` (offset, bytes).
struct Outcome {
  int exit_status;
  std::string digest_after;
};

Outcome dry_run(const TempFile& img, int open_status, int status,
                const std::vector<std::pair<s64, s64>>& writes) {
  CheckOptions opts{};
  opts.simulate = 1;
  opts.device_path = img.path().c_str();
  CheckDriver drv = {nullptr, nullptr, status, open_status, false};
  drv.dev = chk_create_device(&opts);
  EXPECT_NE(drv.dev, nullptr);
  if (!drv.dev) return {-1, ""};
  EXPECT_TRUE(drv.dev->state_bits & DS_OVERLAY);
  EXPECT_EQ(drv.dev->ops->open(drv.dev, O_RDWR), 0);
  std::vector<u8> buf(8192, 0xC3);
  EXPECT_EQ(dev_read_at(drv.dev, 0, 4096, buf.data()), 4096);
  for (const auto& w : writes)
    EXPECT_EQ(dev_write_at(drv.dev, w.first, w.second, buf.data()), w.second);
  // The volume takedown closes the device; there is no volume here.
  EXPECT_EQ(drv.dev->ops->close(drv.dev), 0);
  CheckRun run{};
  chk_cleanup(&drv, &run);
  EXPECT_EQ(drv.dev, nullptr);
  return {chk_exit_status(drv.open_status, drv.status),
          testing::file_digest(img.path())};
}

TEST(OverlayExit, OneHundredAndOneOnlyWhenAWriteWasCaptured) {
  TempFile img(1 << 20, "oakrun-dry");
  std::vector<u8> seed(1 << 20);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<u8>(i * 13);
  img.write(0, seed.data(), static_cast<s64>(seed.size()));
  const std::string digest = testing::file_digest(img.path());

  struct Case {
    const char* what;
    int open_status, status;
    std::vector<std::pair<s64, s64>> writes;
    int expected;
  } cases[] = {
      {"clean run that only read", 0, 0, {}, 0},
      {"clean run that wrote", 0, 0, {{4096, 512}}, 101},
      {"many writes", 0, 0, {{0, 8192}, {500000, 100}, {1048000, 576}}, 101},
      // A write at the very end of the device kept no byte: nothing was
      // captured, so the run would not have changed the device.
      {"write past the end", 0, 0, {{1 << 20, 16}}, 0},
      {"write running past the end", 0, 0, {{(1 << 20) - 8, 16}}, 101},
      {"failed phase that wrote", 0, -1, {{4096, 512}}, 1},
      {"failed phase, no write", 0, 1, {}, 1},
      {"full check needed", 0, 100, {{4096, 512}}, 100},
      {"read-only device", 23, 0, {}, 23},
      {"volume not opened", 1, 0, {{4096, 512}}, 1},
  };
  for (const auto& c : cases) {
    const Outcome out = dry_run(img, c.open_status, c.status, c.writes);
    EXPECT_EQ(out.exit_status, c.expected) << c.what;
    EXPECT_EQ(out.digest_after, digest) << c.what << ": the image changed";
  }
}

TEST(OverlayExit, WithoutSimulateNeverOneHundredAndOne) {
  TempFile img(1 << 16, "oakrun-real");
  CheckOptions opts{};
  opts.device_path = img.path().c_str();
  CheckDriver drv = {nullptr, nullptr, 0, 0, false};
  drv.dev = chk_create_device(&opts);
  ASSERT_NE(drv.dev, nullptr);
  EXPECT_EQ(drv.dev->overlay, nullptr);
  ASSERT_EQ(drv.dev->ops->open(drv.dev, O_RDWR), 0);
  u8 data[512] = {1};
  EXPECT_EQ(dev_write_at(drv.dev, 0, 512, data), 512);
  EXPECT_EQ(drv.dev->ops->close(drv.dev), 0);
  CheckRun run{};
  chk_cleanup(&drv, &run);
  EXPECT_EQ(chk_exit_status(drv.open_status, drv.status), 0);
  EXPECT_EQ(img.read(0, 1)[0], 1);
}

}  // namespace
}  // namespace oak
