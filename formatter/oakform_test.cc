// The whole program on image files: usage errors and -V end with status 1
// and leave the image as it was; -n computes everything and writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formatter/format_fixture.h"
#include "testing/temp_file.h"

namespace oak::testing {
namespace {

// An image with a pattern in it, so any write shows in its digest.
std::unique_ptr<TempFile> patterned_image(s64 size) {
  auto img = std::make_unique<TempFile>(size, "oakform");
  std::vector<u8> block(65536);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i * 31 + 7);
  for (s64 pos = 0; pos < size; pos += 1 << 20) {
    img->write(pos, block.data(), static_cast<s64>(block.size()));
  }
  img->write(size - 512, block.data(), 512);
  return img;
}

ProgramResult oakform(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OAKFORM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

TEST(OakformProgram, UsageErrorsLeaveTheDeviceUntouched) {
  auto img = patterned_image(4 << 20);
  const std::string before = file_digest(img->path());
  const std::string dev = img->path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-F"},
      {"-F", "-c", "4096", "-c", "8192", dev},
      {"-F", "-L", "a", "-L", "b", dev},
      {"-F", dev, "1000", "2000"},
      {"-h", "-F", dev},
      {"-V"},
      {"-V", "-F", dev},
      {"-F", "--no-such-option", dev},
      {"-F", "-Z", dev},
      {"-F", "-c", "abc", dev},
      {"-F", "-c", "4096x", dev},
      {"-F", "-c", "-4096", dev},
      {"-F", "-c", "4294971392", dev},
      {"-F", "-H", "70000", dev},
      {"-F", "-S", "65536", dev},
      {"-F", "-p", "4294967296", dev},
      {"-F", "-s", "8192", dev},
      {"-F", "-s", "100", dev},
      {"-F", dev, "9223372036854775807"},  // its bytes overflow
      {"-F", dev, "0x"},
      {"-F", "-c", "8192", "-C", dev + "-nonexistent"},
      {dev},  // a regular file without -F
      {"-C", "-c", "8192", "-F", "-n", "-s", "4096", dev, "1"},
  };
  for (const auto& args : cases) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    SCOPED_TRACE(text);
    ProgramResult r = oakform(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // the program writes no text
    EXPECT_EQ(file_digest(img->path()), before);
  }
}

TEST(OakformProgram, TooSmallDevices) {
  auto img = patterned_image(1 << 20);  // after the kept sector: 1,048,064
  const std::string before = file_digest(img->path());
  EXPECT_EQ(oakform({"-F", img->path()}).status, 1);
  EXPECT_EQ(oakform({"-F", img->path(), "2048"}).status, 1);
  EXPECT_EQ(file_digest(img->path()), before);
}

// Devices that pass the geometry checks but whose free clusters cannot hold
// the system files: the shortage shows only while the records are built,
// after $MFT and $LogFile would have gone over the old contents.
TEST(OakformProgram, DevicesTooSmallForTheSystemFilesStayUntouched) {
  const std::vector<std::pair<s64, std::string>> cases = {
      {(1 << 20) + 512, "65536"},   // 16 clusters
      {1200000, "65536"},
  };
  for (const auto& [size, cluster] : cases) {
    SCOPED_TRACE(std::to_string(size) + " bytes, -c " + cluster);
    auto img = patterned_image(size);
    const std::string before = file_digest(img->path());
    EXPECT_EQ(oakform({"-F", "-c", cluster, img->path()}).status, 1);
    EXPECT_EQ(file_digest(img->path()), before);
  }
  // The same clusters on a device with room enough are formatted.
  auto img = patterned_image(4 << 20);
  EXPECT_EQ(oakform({"-F", "-c", "65536", img->path()}).status, 0);
}

TEST(OakformProgram, NoActionWritesNothing) {
  auto img = patterned_image(8 << 20);
  const std::string before = file_digest(img->path());
  ProgramResult r = oakform({"-F", "-n", "-T", "-L", "label", img->path()});
  EXPECT_EQ(file_digest(img->path()), before);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

using RunTest = FormatFixture;

TEST_F(RunTest, NoActionThroughTheRunSequence) {
  FaultDevice& fd = target(8 << 20, 8 << 20);
  std::vector<u8>& mem = fd.memory();
  std::fill(mem.begin(), mem.end(), 0xA5);
  const std::vector<u8> before = mem;
  mkf_opts.no_action = 1;
  mkf_opts.zero_time = 1;
  int status = mkf_run(&mkf_opts);
  EXPECT_EQ(fd.calls(FaultDevice::kWrite), 0);
  EXPECT_EQ(fd.calls(FaultDevice::kPwrite), 0);
  EXPECT_TRUE(mem == before);
  EXPECT_EQ(status, 0);
  // The clean-up left nothing behind.
  EXPECT_EQ(mkf_layout.volume, nullptr);
  EXPECT_EQ(mkf_layout.extents, nullptr);
  EXPECT_EQ(mkf_layout.mft_buffer, nullptr);
  EXPECT_EQ(mkf_layout.alloc_start, 0);
}

TEST_F(RunTest, RehearsalAndRunEachOpenAndCloseTheDevice) {
  FaultDevice& fd = target(s64{1} << 30, 1 << 20);
  mkf_opts.zero_time = 1;
  mkf_run(&mkf_opts);
  // Opened twice: once for the rehearsal that writes nothing, once for the
  // run; each closed by its clean-up.
  EXPECT_EQ(fd.calls(FaultDevice::kOpen), 2);
  EXPECT_EQ(fd.calls(FaultDevice::kClose), 2);
}

TEST_F(RunTest, NullOptions) { EXPECT_EQ(mkf_run(nullptr), 1); }

}  // namespace
}  // namespace oak::testing
