// oakrun -s on whole volumes: the dry run checks and repairs in memory,
// ends with 101 exactly when a repair would have written, and never changes
// a byte of the image. The real run then repairs, and a second dry run
// finds nothing left to write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/boot.h"
#include "core/fixup.h"
#include "core/le.h"
#include "testing/temp_file.h"

namespace oak {
namespace {

using testing::ProgramResult;
using testing::TempFile;
using testing::run_program;

std::string sha256_of(const std::string& path) {
  const char* tool = "/usr/bin/sha256sum";
  if (access(tool, X_OK) != 0) return testing::file_digest(path);
  ProgramResult r = run_program({tool, path});
  return r.status == 0 ? r.out.substr(0, 64) : "";
}

ProgramResult oakrun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OAKRUN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// Geometry of a volume, read from its boot sector.
struct Geometry {
  s64 cluster_bytes;
  s64 record_bytes;
  s64 mft_offset;
  s64 mirror_offset;
};

Geometry geometry_of(const TempFile& img) {
  const auto boot = img.read(0, kBootSectorBytes);
  Geometry g{};
  g.cluster_bytes = s64{le_u16(boot.data(), kBootSectorBytesOff)} *
                    le_u8(boot.data(), kBootSectorsPerCluster);
  const s8 code = le_s8(boot.data(), kBootClustersPerRecord);
  g.record_bytes = code < 0 ? s64{1} << -code : code * g.cluster_bytes;
  g.mft_offset = le_s64(boot.data(), kBootMftLcn) * g.cluster_bytes;
  g.mirror_offset = le_s64(boot.data(), kBootMirrorLcn) * g.cluster_bytes;
  return g;
}

// Edits MFT record `number` in place with its protection removed and put
// back, as the library would write it: the records $MFTMirr holds (the first
// four) get the same bytes in the mirror.
void edit_record(const TempFile& img, s64 number,
                 const std::function<void(std::vector<u8>&)>& edit) {
  const Geometry g = geometry_of(img);
  const s64 at = g.mft_offset + number * g.record_bytes;
  auto rec = img.read(at, g.record_bytes);
  const u32 size = static_cast<u32>(g.record_bytes);
  ASSERT_EQ(util_fixup_remove(rec.data(), size), 0) << "record " << number;
  edit(rec);
  ASSERT_EQ(util_fixup_apply(rec.data(), size), 0);
  img.write(at, rec.data(), g.record_bytes);
  if (number < 4)
    img.write(g.mirror_offset + number * g.record_bytes, rec.data(),
              g.record_bytes);
}

// The offset of the value of the first attribute of `type` in a record
// whose protection is removed; -1 when absent.
s64 value_offset(const std::vector<u8>& rec, u32 type) {
  size_t off = le_u16(rec.data(), 0x14);  // first attribute
  while (le_fits(rec.size(), off, 0x18)) {
    const u32 t = le_u32(rec.data(), off);
    const u32 len = le_u32(rec.data(), off + 4);
    if (t == 0xFFFFFFFF || len == 0) break;
    if (t == type && le_u8(rec.data(), off + 8) == 0)
      return static_cast<s64>(off + le_u16(rec.data(), off + 0x14));
    off += len;
  }
  return -1;
}

// The volume flags word of $VOLUME_INFORMATION (record 3).
u16 volume_flags(const TempFile& img) {
  const Geometry g = geometry_of(img);
  auto rec = img.read(g.mft_offset + 3 * g.record_bytes, g.record_bytes);
  EXPECT_EQ(util_fixup_remove(rec.data(), static_cast<u32>(rec.size())), 0);
  const s64 v = value_offset(rec, 0x70);
  EXPECT_GE(v, 0);
  return v < 0 ? 0 : le_u16(rec.data(), static_cast<size_t>(v + 0x0A));
}

class SimulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    format();
    if (HasFatalFailure()) return;
    // A fresh volume mounts: -m ends 0 and writes nothing.
    const std::string before = sha256_of(img_.path());
    ProgramResult m = oakrun({"-m", img_.path()});
    ASSERT_EQ(m.status, 0) << m.out;
    ASSERT_EQ(sha256_of(img_.path()), before);
  }

  void format() {
    ProgramResult fmt = run_program(
        {OAKFORM_PATH, "-F", "-T", "-q", "-L", "DryRun", img_.path()});
    ASSERT_EQ(fmt.status, 0) << fmt.out;
  }

  TempFile img_{32 << 20, "oakrun-sim"};
};

TEST_F(SimulateTest, CleanVolumeNeedsNoWrite) {
  const std::string before = sha256_of(img_.path());
  ProgramResult r = oakrun({"-s", img_.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sha256_of(img_.path()), before);
  // Twice the same: the dry run left nothing behind.
  EXPECT_EQ(oakrun({"-s", img_.path()}).status, 0);
  EXPECT_EQ(sha256_of(img_.path()), before);
}

struct Damage {
  const char* what;
  std::vector<std::string> options;  // besides the device (and -s)
  std::function<void(const TempFile&)> apply;
  // The volume does not mount. Until its recovery is built the run ends 1
  // and writes nothing, dry or not.
  bool unmountable = false;
};

TEST_F(SimulateTest, RepairsStayInMemory) {
  const std::string clean = sha256_of(img_.path());
  const Damage damages[] = {
      {"dirty flag set", {},
       [](const TempFile& img) {
         edit_record(img, 3, [](std::vector<u8>& rec) {
           const s64 v = value_offset(rec, 0x70);
           ASSERT_GE(v, 0);
           const size_t f = static_cast<size_t>(v + 0x0A);
           le_put_u16(rec.data(), f, le_u16(rec.data(), f) | 0x1);
         });
         EXPECT_EQ(volume_flags(img) & 1, 1);
       }},
      // The volume does not mount; with -f the boot sector comes back from
      // its copy in the last sector.
      {"primary boot sector broken", {"-f"},
       [](const TempFile& img) {
         auto boot = img.read(0, kBootSectorBytes);
         std::memcpy(boot.data() + kBootOemId, "MSDOS5.0", 8);
         img.write(0, boot.data(), kBootSectorBytes);
         const auto copy = img.read(img.size() - 512, kBootSectorBytes);
         ASSERT_EQ(boot_check_sector(copy.data()), 1);
       }},
      // Without -f the boot sector is never rewritten.
      {"primary boot sector broken, no -f", {},
       [](const TempFile& img) {
         auto boot = img.read(0, kBootSectorBytes);
         std::memcpy(boot.data() + kBootOemId, "MSDOS5.0", 8);
         img.write(0, boot.data(), kBootSectorBytes);
       },
       /*unmountable=*/true},
  };
  for (const auto& d : damages) {
    format();  // a fresh volume for each damage
    ASSERT_FALSE(HasFatalFailure());
    d.apply(img_);
    const std::string damaged = sha256_of(img_.path());
    ASSERT_NE(damaged, clean) << d.what;

    auto args = [&](bool simulate) {
      std::vector<std::string> a = d.options;
      if (simulate) a.insert(a.begin(), "-s");
      a.push_back(img_.path());
      return a;
    };
    ProgramResult dry = oakrun(args(true));
    if (d.unmountable) {
      EXPECT_EQ(dry.status, 1) << d.what;
      EXPECT_EQ(oakrun(args(false)).status, 1) << d.what;
      EXPECT_EQ(sha256_of(img_.path()), damaged) << d.what;
      continue;
    }
    EXPECT_EQ(dry.status, 101) << d.what;
    EXPECT_EQ(dry.out, "") << d.what;
    EXPECT_EQ(sha256_of(img_.path()), damaged) << d.what << ": -s wrote";

    ProgramResult real = oakrun(args(false));
    EXPECT_EQ(real.status, 0) << d.what;
    EXPECT_NE(sha256_of(img_.path()), damaged) << d.what << ": not repaired";
    const std::string repaired = sha256_of(img_.path());

    ProgramResult again = oakrun(args(true));
    EXPECT_EQ(again.status, 0) << d.what << ": the repair left work";
    EXPECT_EQ(sha256_of(img_.path()), repaired) << d.what;
  }
}

TEST_F(SimulateTest, DirtyFlagIsClearedOnlyByTheRealRun) {
  edit_record(img_, 3, [](std::vector<u8>& rec) {
    const s64 v = value_offset(rec, 0x70);
    ASSERT_GE(v, 0);
    const size_t f = static_cast<size_t>(v + 0x0A);
    le_put_u16(rec.data(), f, le_u16(rec.data(), f) | 0x1);
  });
  ASSERT_EQ(volume_flags(img_) & 1, 1);
  EXPECT_EQ(oakrun({"-s", img_.path()}).status, 101);
  EXPECT_EQ(volume_flags(img_) & 1, 1);
  EXPECT_EQ(oakrun({img_.path()}).status, 0);
  EXPECT_EQ(volume_flags(img_) & 1, 0);
}

}  // namespace
}  // namespace oak
