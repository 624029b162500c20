// Recovery of volumes that do not mount, through the oakrun program on
// oakform images: a damaged boot sector mended from its copy (-f only),
// $MFT and $MFTMirr records reconciled by update sequence number, a short
// $UpCase rewritten. Each case runs the damaged image with -s first (nothing
// written), then for real, then checks what the repair left: the bytes it
// had to restore, a clean second run, and sleuthkit reading the volume.
// The record and runlist tests are also checked on their own.
#include "checker/recovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "checker/checker.h"
#include "core/boot.h"
#include "core/device.h"
#include "core/volume.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/runlist.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/attr_header.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/mft_growth.h"
#include "testing/stop_sweep.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"

namespace oak {
namespace {

using testing::ProgramResult;
using testing::TempFile;

// Every recovery path is tried on a throwaway copy of a formatted image: a table row damages it,
// and the result must be either a restored volume or an image left byte for byte as it was.
// pristine() supplies the image, a row's damage function changes it on disk or in memory, and the
// test then runs oakrun on the file or calls the library function directly. put_record and
// set_mft_first_lcn make record-level damage, and usn_of reads back what a repair left. State
// shared between rows is limited to the cached image and chk_options.force, which the boot sector
// test sets and restores around its call.
constexpr s64 kMiB = s64{1} << 20;
constexpr s64 kSector = 512;

ProgramResult oakrun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OAKRUN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_program(argv);
}

// Formatted on the first call and cached, so callers must copy the bytes into their own TempFile.
// The image has 8 MiB / 512 = 16384 sectors, with clusters of the same size, and the expected
// counts in the tests derive from that. The status check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
const std::vector<u8>& pristine() {
  static std::vector<u8> bytes;
  if (bytes.empty()) {
    TempFile img(8 * kMiB, "oak-recover");
    const ProgramResult r = testing::format_image(img, {"-s", "512", "-c", "512"});
    EXPECT_EQ(r.status, 0) << r.out;
    bytes = img.read_all();
  }
  return bytes;
}

// Writes record `number` of copy `copy` with the update sequence number
// `usn` after `edit` changed it (protection removed).
void put_record(const TempFile& img, s64 number, int copy, u16 usn,
                const std::function<void(std::vector<u8>&)>& edit) {
  const testing::ImageGeometry g = testing::image_geometry(img);
  const s64 at = testing::record_offset(img, number, copy);
  // While the record is protected, the last two bytes of each 512-byte stride hold the update
  // sequence number instead of their data, so the protection must come off before `edit` sees the
  // record and go back on before it is written.
  std::vector<u8> rec = img.read(at, g.record_bytes);
  const u32 rb = static_cast<u32>(g.record_bytes);
  // A fatal failure here returns from this helper only; the test itself stops where it asks
  // HasFatalFailure after the damage.
  ASSERT_EQ(util_fixup_remove(rec.data(), rb), 0);
  edit(rec);
  // The protection raises the number by one.
  le_put_u16(rec.data(), le_u16(rec.data(), 4), static_cast<u16>(usn - 1));
  ASSERT_EQ(util_fixup_apply(rec.data(), rb), 0);
  img.write(at, rec.data(), g.record_bytes);
}

u16 usn_of(const TempFile& img, s64 number, int copy) {
  const testing::ImageGeometry g = testing::image_geometry(img);
  const std::vector<u8> rec =
      img.read(testing::record_offset(img, number, copy), g.record_bytes);
  // The record is read raw. Its word at offset 4 gives the place of the update sequence array, and
  // the first word of that array is the number.
  return le_u16(rec.data(), le_u16(rec.data(), 4));
}

// Record 0's $DATA with its first run at LCN 0, or (with past_end) at LCN
// 0x7FFFFF, past the end of any test volume: the pair is rewritten with a
// three-byte LCN field.
void set_mft_first_lcn(std::vector<u8>& rec, bool past_end) {
  const s64 a = testing::attr_offset(rec, 0x80);
  ASSERT_GE(a, 0);
  // The word at 0x20 of a non-resident attribute is the offset of its mapping pairs, counted from
  // the attribute, as is the length at 4 that bounds them.
  const size_t pairs =
      static_cast<size_t>(a + le_u16(rec.data(), static_cast<size_t>(a + 0x20)));
  const size_t end = static_cast<size_t>(a + le_u32(rec.data(), static_cast<size_t>(a + 4)));
  const u8 head = rec[pairs];
  // The low half of the header byte is the size of the run length field, which is kept; the high
  // half becomes 3 for the new LCN field. A header of 0x21 turns into 0x31. The room needed is the
  // header, the length field, three LCN bytes and the terminator.
  const size_t l = head & 0xF;
  ASSERT_LE(pairs + 1 + l + 3 + 1, end) << "no room for the pair";
  rec[pairs] = static_cast<u8>(0x30 | l);
  // Little-endian FF FF 7F is 0x7FFFFF. The top bit of the last byte stays clear, as the field is
  // signed and would otherwise give a negative LCN.
  const u8 lcn[3] = {past_end ? u8{0xFF} : u8{0}, past_end ? u8{0xFF} : u8{0},
                     past_end ? u8{0x7F} : u8{0}};
  std::memcpy(&rec[pairs + 1 + l], lcn, 3);
  // A zero header ends the list here, so runs that followed the first one are dropped and their
  // old bytes are not parsed as pairs.
  rec[pairs + 1 + l + 3] = 0;
}

// One row of the oakrun table. `options` go to both the dry and the real run, and `verify` is
// called only when `status` is 0, so a refused row passes nullptr.
struct Case {
  const char* what;
  std::vector<std::string> options;
  std::function<void(const TempFile&)> damage;
  int status;  // of the real run; 1 leaves the image as it was
  std::function<void(const TempFile&)> verify;
};

std::vector<u8> boot_of(const TempFile& img) { return img.read(0, kSector); }

TEST(Recovery, UnmountableVolumesComeBackOrAreLeftAlone) {
  OAK_REQUIRE(testing::have_program("fsstat"), "sleuthkit is not installed");
  const std::vector<u8> clean_boot(pristine().begin(),
                                   pristine().begin() + kSector);
  // Number of the last sector, 16384 - 1 = 16383. It is where the copy of the boot sector lies and
  // also the sector count the boot sector states, since the copy is not counted.
  const s64 last = static_cast<s64>(pristine().size()) / kSector - 1;
  auto primary_restored = [clean_boot](const TempFile& img) {
    EXPECT_TRUE(boot_of(img) == clean_boot) << "primary boot sector";
  };
  // Compares the contents of the two copies and, separately, their update sequence numbers: if
  // those still differed, the next run would again see one copy as newer.
  auto mirror_equal = [](s64 number) {
    return [number](const TempFile& img) {
      EXPECT_TRUE(testing::read_record(img, number, 0) ==
                  testing::read_record(img, number, 1))
          << "record " << number << " differs between $MFT and $MFTMirr";
      EXPECT_EQ(usn_of(img, number, 0), usn_of(img, number, 1));
    };
  };
  // Puts a marker in the low byte of the record's LSN, at offset 8, so that a test can tell
  // afterwards which of the two copies was kept.
  auto edit_lsn = [](s64 number, int copy, u16 usn, u8 lsn) {
    return [=](const TempFile& img) {
      put_record(img, number, copy, usn,
                 [lsn](std::vector<u8>& r) { r[8] = lsn; });
    };
  };
  // Equal copies alone would also result from the older one overwriting the newer; the marker byte
  // shows that the right one won.
  auto lsn_is = [mirror_equal](s64 number, u8 lsn) {
    return [=](const TempFile& img) {
      mirror_equal(number)(img);
      EXPECT_EQ(testing::read_record(img, number, 0)[8], lsn);
    };
  };

  const Case cases[] = {
      {"boot: wrong $MFT LCN, -f", {"-f"},
       [](const TempFile& img) {
         std::vector<u8> b = boot_of(img);
         le_put_s64(b.data(), kBootMftLcn, le_s64(b.data(), kBootMftLcn) + 77);
         img.write(0, b.data(), kSector);
       },
       0, primary_restored},
      {"boot: wrong $MFT LCN, no -f", {},
       [](const TempFile& img) {
         std::vector<u8> b = boot_of(img);
         le_put_s64(b.data(), kBootMftLcn, le_s64(b.data(), kBootMftLcn) + 77);
         img.write(0, b.data(), kSector);
       },
       1, nullptr},
      {"boot: destroyed primary, -f", {"-f"},
       [](const TempFile& img) {
         const std::vector<u8> zero(kSector, 0);
         img.write(0, zero.data(), kSector);
       },
       0,
       [last](const TempFile& img) {
         const std::vector<u8> b = boot_of(img);
         EXPECT_TRUE(b == img.read(last * kSector, kSector));
         // The rebuilt sector must state 16383 sectors, not the 16384 of the device.
         EXPECT_EQ(le_s64(b.data(), kBootTotalSectors), last);
       }},
      {"mirror: $MFT record 2 newer", {},
       [edit_lsn](const TempFile& img) {
         // One above the mirror's number is the smallest lead that makes the $MFT copy the newer
         // one.
         edit_lsn(2, 0, static_cast<u16>(usn_of(img, 2, 1) + 1), 0x5A)(img);
       },
       0, lsn_is(2, 0x5A)},
      {"mirror: $MFTMirr record 2 newer", {},
       [edit_lsn](const TempFile& img) {
         edit_lsn(2, 1, static_cast<u16>(usn_of(img, 2, 0) + 1), 0x5B)(img);
       },
       0, lsn_is(2, 0x5B)},
      {"mirror: wrapped counter, $MFTMirr at 2 newer than $MFT at 0xFFFE", {},
       [edit_lsn](const TempFile& img) {
         // As plain numbers 0xFFFE is the larger, but in 16 bits 0x0002 - 0xFFFE is 4, so the
         // mirror is four steps ahead. A plain comparison would keep marker 0x11 instead of 0x22.
         edit_lsn(2, 0, 0xFFFE, 0x11)(img);
         edit_lsn(2, 1, 0x0002, 0x22)(img);
       },
       0, lsn_is(2, 0x22)},
      {"mirror: record 0 runlist at LCN 0, -f", {"-f"},
       [](const TempFile& img) {
         ASSERT_TRUE(testing::edit_record(img, 0, [](std::vector<u8>& r) {
           set_mft_first_lcn(r, false);
         }));
       },
       0, mirror_equal(0)},
      {"mirror: record 0 runlist past the end, -f", {"-f"},
       [](const TempFile& img) {
         ASSERT_TRUE(testing::edit_record(img, 0, [](std::vector<u8>& r) {
           set_mft_first_lcn(r, true);
         }));
       },
       0, mirror_equal(0)},
      {"mirror: two different insane copies of record 0, -f", {"-f"},
       [](const TempFile& img) {
         // Each copy gets a different bad LCN, 0 here and 0x7FFFFF in the mirror, so neither can
         // serve to mend the other and even -f has to refuse.
         ASSERT_TRUE(testing::edit_record(img, 0, [](std::vector<u8>& r) {
           set_mft_first_lcn(r, false);
         }));
         ASSERT_TRUE(testing::edit_record(
             img, 0, [](std::vector<u8>& r) { set_mft_first_lcn(r, true); },
             1));
       },
       1, nullptr},
      {"$UpCase cut to 100 units", {},
       [](const TempFile& img) {
         ASSERT_TRUE(testing::edit_record(img, 10, [](std::vector<u8>& r) {
           const s64 a = testing::attr_offset(r, 0x80);
           ASSERT_GE(a, 0);
           // Data size and initialized size become 200 bytes, 100 units of two bytes, while the
           // runs stay as they are. The full table is 65536 units, the 131072 bytes checked below.
           le_put_s64(r.data(), static_cast<size_t>(a + 0x30), 200);
           le_put_s64(r.data(), static_cast<size_t>(a + 0x38), 200);
         }));
       },
       0,
       [](const TempFile& img) {
         TempFile clean(8 * kMiB, "oak-recover-clean");
         clean.write(0, pristine().data(), static_cast<s64>(pristine().size()));
         const std::vector<u8> want = testing::icat_bytes(clean, "10");
         ASSERT_EQ(want.size(), 131072u);
         EXPECT_TRUE(testing::icat_bytes(img, "10") == want);
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-recover");
    img.write(0, pristine().data(), static_cast<s64>(pristine().size()));
    c.damage(img);
    // The ASSERTs in the damage functions return only from those functions, so without this the
    // row would go on with an image that is not damaged as intended.
    if (::testing::Test::HasFatalFailure()) return;
    // Taken after the damage: it is the state that both a dry run and a refused run must leave.
    const std::string damaged = testing::file_digest(img.path());
    auto with = [&](std::vector<std::string> front) {
      front.insert(front.end(), c.options.begin(), c.options.end());
      front.push_back(img.path());
      return front;
    };

    // A dry run writes nothing, whatever it would repair.
    EXPECT_EQ(oakrun(with({"-s"})).status, c.status == 0 ? 101 : 1);
    EXPECT_EQ(testing::file_digest(img.path()), damaged) << "-s wrote";

    EXPECT_EQ(oakrun(with({})).status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(testing::file_digest(img.path()), damaged) << "changed";
      continue;
    }
    if (c.verify) c.verify(img);
    const std::string repaired = testing::file_digest(img.path());
    // Run without the row's options, so a volume repaired with -f must now pass without it.
    EXPECT_EQ(oakrun({"-s", img.path()}).status, 0) << "the repair left work";
    EXPECT_EQ(testing::file_digest(img.path()), repaired);
    const ProgramResult fsstat =
        testing::run_program({testing::program_path("fsstat"), img.path()});
    EXPECT_EQ(fsstat.status, 0) << fsstat.out;
    const ProgramResult fls =
        testing::run_program({testing::program_path("fls"), "-r", img.path()});
    EXPECT_EQ(fls.status, 0) << fls.out;
  }
}

// The boot-sector repair on its own, through the library: which sector it
// takes and what it writes to sector 0.
TEST(Recovery, BootSectorRepairPicksTheCopyThatServes) {
  const s64 last = static_cast<s64>(pristine().size()) / kSector - 1;
  const std::vector<u8> clean_boot(pristine().begin(),
                                   pristine().begin() + kSector);
  struct Case {
    const char* what;
    s32 force;
    std::function<void(const TempFile&)> damage;
    int result;
    int err;
    // Sector count expected in sector 0 after the call, whether it succeeds or fails.
    s64 total_after;  // -1: sector 0 as the pristine one
  };
  const std::vector<u8> zero(kSector, 0);
  // Doubles the count to 2 * 16383 = 32766, more than the 16384 sectors of the device, and clears
  // the copy. With force the count is cut to 16383; without it the call fails and 32766 stays.
  auto total_times_two_no_copy = [&](const TempFile& img) {
    std::vector<u8> b = img.read(0, kSector);
    le_put_s64(b.data(), kBootTotalSectors, 2 * le_s64(b.data(), kBootTotalSectors));
    img.write(0, b.data(), kSector);
    img.write(last * kSector, zero.data(), kSector);
  };
  const Case cases[] = {
      {"a primary larger than the device and no copy: cut to the device", 1,
       total_times_two_no_copy, 0, 0, last},
      {"the same without -f", 0, total_times_two_no_copy, -1, EINVAL, 2 * last},
      {"no primary and no copy", 1,
       [&](const TempFile& img) {
         img.write(0, zero.data(), kSector);
         img.write(last * kSector, zero.data(), kSector);
       },
       -1, EINVAL, 0},
      {"an intact primary with -f: unchanged", 1, [](const TempFile&) {}, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-recover");
    img.write(0, pristine().data(), static_cast<s64>(pristine().size()));
    c.damage(img);
    const std::vector<u8> before = img.read(0, kSector);
    Device* dev = dev_new(img.path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_TRUE(dev);
    // chk_options is global to the process, so the old value is put back for later tests. The
    // checks in between are EXPECTs, which do not return early and skip that.
    const s32 force = chk_options.force;
    chk_options.force = c.force;
    errno = 0;
    EXPECT_EQ(chk_repair_boot_sector(dev, MF_CHECKER), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    chk_options.force = force;
    // The device is handed over unopened, so the repair must close what it opened on success and
    // on failure alike.
    EXPECT_FALSE(dev->state_bits & DS_OPEN) << "device left open";
    dev_delete(dev);
    const std::vector<u8> after = img.read(0, kSector);
    if (c.total_after == -1) {
      EXPECT_TRUE(after == clean_boot);
    } else {
      EXPECT_EQ(le_s64(after.data(), kBootTotalSectors), c.total_after);
      // An unchanged count does not prove an unchanged sector, so a failed call is held to all 512
      // bytes.
      if (c.result != 0) {
        EXPECT_TRUE(after == before) << "written";
      }
    }
  }
}

// Volumes of larger sectors keep their copy in their own last sector, not
// in the device's last 512 bytes.
TEST(Recovery, DestroyedPrimaryComesBackOnEverySectorSize) {
  for (const char* sector : {"1024", "2048", "4096"}) {
    SCOPED_TRACE(sector);
    TempFile img(8 * kMiB, "oak-recover");
    // The cluster size is fixed at 4096 because a cluster cannot be smaller than a sector. With
    // 4096-byte sectors the copy starts 4096 bytes before the end of the device.
    ASSERT_EQ(testing::format_image(img, {"-s", sector, "-c", "4096"}).status, 0);
    const std::vector<u8> clean = img.read(0, kSector);
    const std::vector<u8> zero(kSector, 0);
    img.write(0, zero.data(), kSector);
    // The refused run comes first and must leave the copy usable, as the -f run below restores
    // from it.
    EXPECT_EQ(oakrun({img.path()}).status, 1) << "repaired without -f";
    EXPECT_EQ(oakrun({"-f", img.path()}).status, 0);
    EXPECT_TRUE(img.read(0, kSector) == clean);
    EXPECT_EQ(oakrun({"-s", img.path()}).status, 0);
  }
}

TEST(Recovery, RunlistTestKeepsRunsInsideTheVolume) {
  struct Case {
    const char* what;
    std::vector<RunEntry> runs;
    bool first_hole_bad;
    int sane;
  };
  const s64 clusters = 1000;
  // Entries are VCN, LCN and length, and a run may use clusters 0 to 999 but not LCN 0. So 995 + 5
  // = 1000 passes and 995 + 6 = 1001 does not. In the last row LCN plus length exceeds an s64, so
  // a wrapped sum must not pass as a small one. The unmapped row ends with a zero length and no
  // RUN_END.
  const Case cases[] = {
      {"runs inside", {{0, 10, 5}, {5, RUN_HOLE, 3}, {8, 990, 10}, {18, RUN_END, 0}}, true, 1},
      {"a later run at LCN 0", {{0, 10, 5}, {5, 0, 3}, {8, RUN_END, 0}}, true, 0},
      {"an LCN equal to the cluster count", {{0, 10, 5}, {5, 1000, 1}, {6, RUN_END, 0}}, true, 0},
      {"a run reaching past the end", {{0, 995, 6}, {6, RUN_END, 0}}, true, 0},
      {"a run ending at the end", {{0, 995, 5}, {5, RUN_END, 0}}, true, 1},
      {"a hole first", {{0, RUN_HOLE, 4}, {4, 10, 1}, {5, RUN_END, 0}}, true, 0},
      {"a hole first, allowed", {{0, RUN_HOLE, 4}, {4, 10, 1}, {5, RUN_END, 0}}, false, 1},
      {"an unmapped part", {{0, 10, 4}, {4, RUN_UNMAPPED, 4}, {8, RUN_UNMAPPED, 0}}, true, 1},
      {"an overflowing run", {{0, 10, INT64_MAX}, {INT64_MAX, RUN_END, 0}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chk_runlist_sane(c.runs.data(), clusters, c.first_hole_bad), c.sane);
  }
}

// Attribute records that reach past the bytes in use, or are too short to
// be walked, make the record insane rather than being read past.
TEST(Recovery, RecordTestStaysInsideTheRecord) {
  const std::vector<u8>& image = pristine();
  TempFile img(8 * kMiB, "oak-recover");
  img.write(0, image.data(), static_cast<s64>(image.size()));
  const testing::ImageGeometry g = testing::image_geometry(img);
  const u32 rb = static_cast<u32>(g.record_bytes);
  // Log2 of the cluster size, which is a power of two: 512 gives 9.
  const int shift = __builtin_ctzll(static_cast<u64>(g.cluster_bytes));
  const s64 clusters = static_cast<s64>(image.size()) / g.cluster_bytes - 1;
  struct Case {
    const char* what;
    s64 number;
    std::function<void(std::vector<u8>&)> edit;
    int sane;
  };
  // The word at 0x14 is the offset of the first attribute, and adding that attribute's length
  // gives the second. Damage there is met only after the walk has taken a good step.
  auto second_attr = [](std::vector<u8>& r) {
    const u32 first = le_u16(r.data(), 0x14);
    return first + le_u32(r.data(), first + 4);
  };
  const Case cases[] = {
      {"record 0 as made", 0, [](std::vector<u8>&) {}, 1},
      {"record 5 as made", 5, [](std::vector<u8>&) {}, 1},
      {"an attribute longer than the bytes in use", 5,
       [&](std::vector<u8>& r) {
         const u32 at = second_attr(r);
         // Makes the attribute end 8 bytes past the bytes in use, the smallest overrun that keeps
         // the length a multiple of 8.
         le_put_u32(r.data(), at + 4, le_u32(r.data(), 0x18) - at + 8);
       }, 0},
      {"an attribute length of 0", 5,
       [&](std::vector<u8>& r) { le_put_u32(r.data(), second_attr(r) + 4, 0); }, 0},
      {"an attribute length not a multiple of 8", 5,
       [&](std::vector<u8>& r) {
         const u32 at = second_attr(r);
         le_put_u32(r.data(), at + 4, le_u32(r.data(), at + 4) - 4);
       }, 0},
      {"bytes in use past the record", 5,
       [rb](std::vector<u8>& r) { le_put_u32(r.data(), 0x18, rb + 8); }, 0},
      {"no end marker", 5,
       [](std::vector<u8>& r) {
         const u32 used = le_u32(r.data(), 0x18);
         // The end marker fills the first four of the last 8 bytes in use. With a type in its
         // place the walk reaches the end of the used bytes without finding one.
         le_put_u32(r.data(), used - 8, 0x80);
       }, 0},
      {"record 0 without $BITMAP", 0,
       [](std::vector<u8>& r) {
         const s64 a = testing::attr_offset(r, 0xB0);
         // Only the type changes, so the attribute can still be walked over and what fails is the
         // lack of a $BITMAP.
         le_put_u32(r.data(), static_cast<size_t>(a), 0x100);
       }, 0},
      {"record 0 $DATA highest VCN overflowing", 0,
       [](std::vector<u8>& r) {
         const s64 a = testing::attr_offset(r, 0x80);
         // The cluster count is the highest VCN plus one, which does not fit an s64 here.
         le_put_s64(r.data(), static_cast<size_t>(a + 0x18), INT64_MAX);
       }, 0},
      {"record 0 $DATA compressed", 0,
       [](std::vector<u8>& r) {
         const s64 a = testing::attr_offset(r, 0x80);
         le_put_u16(r.data(), static_cast<size_t>(a + 0x0C), 0x0001);
       }, 0},
      {"record 0 runlist at LCN 0", 0,
       [](std::vector<u8>& r) { set_mft_first_lcn(r, false); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read afresh for each row and edited in memory only, so the image stays as made and rows do
    // not build on each other.
    std::vector<u8> rec = testing::read_record(img, c.number);
    ASSERT_EQ(rec.size(), rb);
    c.edit(rec);
    EXPECT_EQ(chk_mft_record_sane(rec.data(), shift, clusters, rb, 0,
                                  static_cast<u64>(c.number)),
              c.sane);
  }
}

// The pristine volume once $MFT holds more runs than record 0 can: the
// library's growths on fragmented free space gave it an attribute list
// (and moved $FILE_NAME and $BITMAP out to an extension record), and one
// more went through the list. The clusters set to fragment the volume are
// given back. *extension: the extension records of $MFT.
const std::vector<u8>& listed(std::vector<u64>* extensions = nullptr) {
  static std::vector<u8> bytes;
  static std::vector<u64> ext;
  if (bytes.empty()) {
    bytes = testing::prepared_image(pristine(), [](Volume* vol) {
      std::vector<s64> pattern;
      const int fitting = testing::mft_fragment_and_grow(vol, &pattern, 400);
      ASSERT_GT(fitting, 0);
      ASSERT_LT(fitting, 400);
      ASSERT_EQ(mft_data_grow_alloc(vol), 0);
      for (s64 c : pattern) ASSERT_EQ(cluster_release_run(vol, c, 1), 0);
      Inode* mft = vol->mft_inode;
      ASSERT_TRUE(mft->state_bits & IS_HAS_ALIST);
      ASSERT_EQ(inode_load_extents(mft), 0);
      for (s32 i = 0; i < mft->extent_count; ++i)
        ext.push_back(mft->extents[i]->record_number);
      ASSERT_FALSE(ext.empty());
    });
  }
  if (extensions) *extensions = ext;
  return bytes;
}

// Record 0 of a $MFT with an attribute list reaches $FILE_NAME and $BITMAP
// through it: sane when the records the list names are, read from the
// device; not without the device to read them from, nor when one of them or
// the list is damaged.
TEST(Recovery, RecordZeroIsTestedThroughItsAttributeList) {
  std::vector<u64> ext;
  const std::vector<u8>& image = listed(&ext);
  ASSERT_FALSE(ext.empty());
  TempFile img(static_cast<s64>(image.size()), "oak-recover");
  const testing::ImageGeometry g = [&] {
    img.write(0, image.data(), static_cast<s64>(image.size()));
    return testing::image_geometry(img);
  }();
  const u32 rb = static_cast<u32>(g.record_bytes);
  const int shift = __builtin_ctzll(static_cast<u64>(g.cluster_bytes));
  const s64 clusters = static_cast<s64>(image.size()) / g.cluster_bytes - 1;
  // The extension record holding $BITMAP.
  s64 holder = -1;
  for (u64 r : ext)
    if (testing::attr_offset(testing::read_record(img, static_cast<s64>(r)),
                             AT_BITMAP) >= 0)
      holder = static_cast<s64>(r);
  ASSERT_GE(holder, 0);
  auto edit_holder = [&](std::function<void(std::vector<u8>&)> edit) {
    return [&img, holder, edit]() {
      ASSERT_TRUE(testing::edit_record(img, holder, edit));
    };
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool with_device;
    int sane;
  };
  const Case cases[] = {
      {"as the growth left it", [] {}, true, 1},
      {"without the device", [] {}, false, 0},
      {"an extension record not in use",
       edit_holder([](std::vector<u8>& r) {
         le_put_u16(r.data(), FileRecord::kFlags, 0);
       }),
       true, 0},
      {"an extension record of another base",
       edit_holder([](std::vector<u8>& r) {
         le_put_u64(r.data(), FileRecord::kBaseReference, mref_make(5, 5));
       }),
       true, 0},
      {"an extension record with another sequence number",
       edit_holder([](std::vector<u8>& r) {
         le_put_u16(r.data(), FileRecord::kSequence,
                    static_cast<u16>(le_u16(r.data(), FileRecord::kSequence) + 1));
       }),
       true, 0},
      {"an extension record without the attribute its entry names",
       edit_holder([](std::vector<u8>& r) {
         const s64 a = testing::attr_offset(r, AT_BITMAP);
         le_put_u32(r.data(), static_cast<std::size_t>(a), AT_LOGGED_UTILITY_STREAM);
       }),
       true, 0},
      {"an extension record whose $BITMAP runs leave the volume",
       edit_holder([clusters](std::vector<u8>& r) {
         const std::size_t a = static_cast<std::size_t>(testing::attr_offset(r, AT_BITMAP));
         ASSERT_TRUE(r[a + 8]) << "a resident $BITMAP";
         // One pair of one cluster at the cluster count.
         const std::size_t pairs = a + le_u16(r.data(), a + 0x20);
         r[pairs] = 0x31;
         r[pairs + 1] = 1;
         r[pairs + 2] = static_cast<u8>(clusters);
         r[pairs + 3] = static_cast<u8>(clusters >> 8);
         r[pairs + 4] = static_cast<u8>(clusters >> 16);
         r[pairs + 5] = 0;
         le_put_s64(r.data(), a + 0x18, 0);
       }),
       true, 0},
      {"a torn extension record",
       [&] {
         const u8 junk = 0x5a;
         img.write(testing::record_offset(img, holder) + 510, &junk, 1);
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    img.write(0, image.data(), static_cast<s64>(image.size()));
    c.damage();
    const std::vector<u8> rec = testing::read_record(img, 0);
    ASSERT_EQ(rec.size(), rb);
    auto fd = testing::FaultDevice::over_file(img.path());
    ASSERT_TRUE(fd);
    ASSERT_EQ(fd->open(O_RDONLY), 0);
    EXPECT_EQ(chk_mft_record_sane(rec.data(), shift, clusters, rb, 0, 0,
                                  c.with_device ? fd->dev() : nullptr),
              c.sane);
  }
}

// A volume whose $MFT has an attribute list and whose record 0 in $MFT is
// torn: with -f, once the boot sector is found sound, the raw reconcile
// takes $MFTMirr's copy, which reaches its attributes through the list;
// the volume mounts and a second run finds nothing to do.
TEST(Recovery, TornRecordZeroWithAListComesBackFromTheMirror) {
  const std::vector<u8>& image = listed();
  TempFile img(static_cast<s64>(image.size()), "oak-recover");
  img.write(0, image.data(), static_cast<s64>(image.size()));
  const std::vector<u8> mirror = testing::read_record(img, 0, 1);
  ASSERT_FALSE(mirror.empty());
  const u8 junk = 0x5a;
  img.write(testing::record_offset(img, 0) + 510, &junk, 1);
  ASSERT_TRUE(testing::read_record(img, 0).empty());
  const ProgramResult r = oakrun({"-f", img.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  // The mirror's attributes, whatever update sequence number the writes
  // gave the record.
  const std::vector<u8> now = testing::read_record(img, 0);
  ASSERT_EQ(now.size(), mirror.size());
  const u32 first = FileRecord::first_attr_offset(mirror.data());
  EXPECT_TRUE(std::equal(now.begin() + first, now.end(), mirror.begin() + first));
  const ProgramResult again = oakrun({"-s", img.path()});
  EXPECT_EQ(again.status, 0) << again.out;
}

// A short $UpCase whose record cannot be written back: the recovery fails,
// and the inode it fetched goes with it (the sanitizer build sees a leak
// otherwise); the volume mounts as it did before.
TEST(CheckRecovery, UpcaseRecordThatCannotBeWrittenFailsAndReleasesIt) {
  TempFile img(8 * kMiB, "oak-recover");
  img.write(0, pristine().data(), static_cast<s64>(pristine().size()));
  ASSERT_TRUE(testing::edit_record(img, 10, [](std::vector<u8>& r) {
    const s64 a = testing::attr_offset(r, 0x80);
    ASSERT_GE(a, 0);
    le_put_s64(r.data(), static_cast<size_t>(a + 0x30), 200);
    le_put_s64(r.data(), static_cast<size_t>(a + 0x38), 200);
  }));
  auto fd = testing::FaultDevice::over_file(img.path());
  ASSERT_TRUE(fd);
  fd->fail_at(testing::FaultDevice::kPwrite, testing::record_offset(img, 10));
  EXPECT_EQ(chk_recover_unmountable(fd->dev()), -1);
}

}  // namespace
}  // namespace oak
