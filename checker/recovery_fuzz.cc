// Fuzz target: oakrun's test of record 0 of a $MFT with an attribute list,
// which follows the list into the extension records it names and reads them
// from the device through the runs of the data extents before them; and the
// reconcile of $MFT against $MFTMirr from the raw device, which takes that
// test.
//
// The volume: the 2 MiB volume of the mount target (512-byte clusters, 1 KiB
// records), whose $MFT the library grew on fragmented free space until it
// got its attribute list and once more through it, held in memory on the
// fault device. Its regions: the initialised MFT records (protected blocks)
// and, when the list lies in clusters of its own, those clusters.
//
// Input: byte 0 holds switches (bit 0: also run the raw reconcile); then
// the edits of testing/fuzz_edits.h.
//
// Record 0 of both sides is tested with the device. Nothing may crash, trip
// a sanitizer or leak, and an edit of nothing leaves both sides sane.
//
// OAK_RECOVERY_FUZZ_SEEDS=DIR writes the seeds into DIR and exits.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "checker/recovery.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/fuzz_edits.h"
#include "testing/mft_growth.h"
#include "volume/journal_restart.h"
#include "volume/mount.h"
#include "volume/mount_fuzz_fixture.h"
#include "volume/volume.h"

namespace {

using namespace oak;
using namespace oak::mount_fuzz;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "recovery_fuzz: %s\n", what);
  std::abort();
}

using Region = testing::FuzzRegion;

struct Base {
  std::vector<u8> image;
  std::vector<Region> regions;
  int cluster_shift = 0;
  s64 clusters = 0;
  u32 record_bytes = 0;
  s64 side_offset[2] = {0, 0};  // record 0 in $MFT and in $MFTMirr
  std::vector<u64> extensions;  // of $MFT, region = record number
  int list_region = -1;
};

const Base& base() {
  static Base* b = [] {
    auto* made = new Base;
    made->image = base_image();
    for (unsigned page = 0; page < 2; ++page)
      jrnl_restart_page_build(made->image.data() + kLogPos + page * 4096, 4096,
                              kLogBytes);
    {
      testing::FaultDevice dev(static_cast<s64>(made->image.size()));
      dev.memory() = made->image;
      Volume* vol = vol_attach_device(dev.dev(), MF_NO_CACHES);
      if (!vol) die("mount for the growth");
      std::vector<s64> pattern;
      const int fitting = testing::mft_fragment_and_grow(vol, &pattern, 400);
      if (fitting <= 0 || fitting >= 400) die("no attribute list");
      if (mft_data_grow_alloc(vol) != 0) die("growth through the list");
      for (s64 c : pattern)
        if (cluster_release_run(vol, c, 1) != 0) die("give back");
      if (vol_teardown(vol) != 0) die("unmount after the growth");
      made->image = dev.memory();
    }
    testing::FaultDevice dev(static_cast<s64>(made->image.size()));
    dev.memory() = made->image;
    Volume* vol = vol_attach_device(dev.dev(), MF_READ_ONLY | MF_NO_CACHES);
    if (!vol) die("mount for the regions");
    made->cluster_shift = vol->cluster_shift;
    made->clusters = vol->cluster_count;
    made->record_bytes = vol->record_bytes;
    made->side_offset[0] = vol->mft_start_lcn << vol->cluster_shift;
    made->side_offset[1] = vol->mirror_start_lcn << vol->cluster_shift;
    if (attr_load_runlist(vol->mft_data) != 0) die("$MFT runs");
    const s64 records = std::min<s64>(
        vol->mft_data->initialized_size >> vol->record_shift, 64);
    for (s64 r = 0; r < records; ++r)
      made->regions.push_back(
          {testing::fuzz_image_offset(vol, vol->mft_data, r * vol->record_bytes),
           vol->record_bytes, vol->record_bytes});
    Inode* mft = vol->mft_inode;
    if (!(mft->state_bits & IS_HAS_ALIST) || inode_load_extents(mft) != 0)
      die("no list");
    for (s32 i = 0; i < mft->extent_count; ++i)
      made->extensions.push_back(mft->extents[i]->record_number);
    if (AttrHandle* list = attr_acquire(mft, AT_ATTRIBUTE_LIST, EmptyName, 0)) {
      if ((list->state & AH_NON_RESIDENT) && attr_load_runlist(list) == 0) {
        made->list_region = static_cast<int>(made->regions.size());
        made->regions.push_back({testing::fuzz_image_offset(vol, list, 0),
                                 std::min<s64>(list->data_size, vol->cluster_bytes),
                                 0});
      }
      attr_release(list);
    }
    vol_teardown(vol);
    for (const Region& r : made->regions)
      if (r.offset < 0 || r.offset + r.bytes > static_cast<s64>(made->image.size()))
        die("a region outside the image");
    return made;
  }();
  return *b;
}

// 1 sane, 0 not, for record 0 of each side of the image on `dev`.
void test_sides(const Base& b, testing::FaultDevice& dev, int sane[2]) {
  for (int side = 0; side < 2; ++side) {
    std::vector<u8> rec(b.record_bytes);
    sane[side] = 0;
    if (dev_read_protected(dev.dev(), b.side_offset[side], 1, b.record_bytes,
                           rec.data()) != 1)
      continue;
    sane[side] = chk_mft_record_sane(rec.data(), b.cluster_shift, b.clusters,
                                     b.record_bytes, side, 0, dev.dev());
  }
}

// --- Seeds.

using testing::fuzz_le;

struct SeedWriter {
  std::vector<u8> in;
  explicit SeedWriter(u8 switches) : in{switches} {}
  SeedWriter& edit(int region, s64 off, const std::vector<u8>& bytes,
                   bool raw = false) {
    testing::fuzz_encode_edit(&in, region, off, bytes, raw);
    return *this;
  }
  void write(const char* dir, const char* name) const {
    if (!testing::fuzz_write_file(std::string(dir) + "/" + name, in))
      die("seed write");
  }
};

void write_seeds(const char* dir) {
  const Base& b = base();
  mkdir(dir, 0755);
  SeedWriter(0).write(dir, "as-grown");
  SeedWriter(1).write(dir, "as-grown-reconciled");
  if (b.extensions.empty()) return;
  const int ext = static_cast<int>(b.extensions.front());
  SeedWriter(1).edit(ext, 0x16, fuzz_le(0, 2)).write(dir, "extension-not-in-use");
  SeedWriter(1).edit(ext, 0x20, fuzz_le(u64{5} << 48 | 5, 8))
      .write(dir, "extension-of-another-base");
  SeedWriter(1).edit(ext, 0x10, fuzz_le(77, 2)).write(dir, "extension-sequence");
  SeedWriter(1).edit(ext, 510, {0x5a}, true).write(dir, "extension-torn");
  SeedWriter(1).edit(0, 510, {0x5a}, true).write(dir, "record-0-torn");
  // The list: its first entry's length, and a reference into record 0.
  if (b.list_region >= 0) {
    SeedWriter(1).edit(b.list_region, 4, fuzz_le(0, 2)).write(dir, "list-entry-length-0");
    SeedWriter(1).edit(b.list_region, 0x10, fuzz_le(u64{1} << 48 | 40, 8))
        .write(dir, "list-entry-record-40");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("OAK_RECOVERY_FUZZ_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  const Base& b = base();
  // The grown volume itself must pass, or every finding says nothing.
  testing::FaultDevice dev(static_cast<s64>(b.image.size()));
  dev.memory() = b.image;
  if (dev.open(O_RDONLY) != 0) die("open");
  int sane[2];
  test_sides(b, dev, sane);
  if (!sane[0] || !sane[1]) die("record 0 as grown is not sane");
  dev.close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Base& b = base();
  std::vector<u8> image = b.image;
  testing::fuzz_apply_edits(&image, b.regions, data, size, 1);
  testing::FaultDevice dev(static_cast<s64>(image.size()));
  dev.memory().swap(image);
  if (dev.open(O_RDONLY) != 0) die("open");
  int sane[2];
  test_sides(b, dev, sane);
  dev.close();
  if (data[0] & 1) chk_reconcile_mft_mirror(dev.dev(), nullptr);
  return 0;
}
