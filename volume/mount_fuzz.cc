// Fuzz target: a small volume mounted from hostile system records and
// restart pages.
//
// Input: byte 0 holds switches (bit 0: give every overlaid record valid
// update-sequence protection; bit 1: copy the first four records to
// $MFTMirr; bits 2-4: the mount flags, one of eight words the programs
// use), then up to 12 records laid over $MFT from record 0, then up to two
// pages laid over the start of $LogFile. The mount must fail cleanly or
// succeed; a mounted volume then has its free space counted, its journal
// tested and (when writable) reset, its flags and label stored, its
// hibernation file looked for, and is torn down. Nothing may crash, leak or
// touch memory outside its buffers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "testing/trap_device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/volume.h"
#include "volume/journal_restart.h"
#include "volume/mount.h"
#include "volume/mount_fuzz_fixture.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace {

using namespace oak::mount_fuzz;

constexpr unsigned kRecord = 1024;
constexpr unsigned kMftPos = 32 * 512;
constexpr unsigned kMirrorPos = 2047 * 512;
constexpr unsigned kMirrorBytes = 4 * kRecord;
constexpr unsigned kRecordsOverlaid = 12;
constexpr unsigned kPagesOverlaid = 2 * 4096;

constexpr oak::u32 kFlagWords[8] = {
    oak::MF_CHECKER | oak::MF_FIX_MIRROR | oak::MF_NO_CACHES,
    oak::MF_CHECKER | oak::MF_READ_ONLY,
    oak::MF_CHECKER | oak::MF_FIX_MIRROR | oak::MF_NO_CACHES |
        oak::MF_KEEP_JOURNAL,
    oak::MF_CHECKER | oak::MF_FIX_MIRROR | oak::MF_NO_CACHES |
        oak::MF_SKIP_HIBERNATION_TEST,
    oak::MF_READ_ONLY,
    oak::MF_FIX_MIRROR,
    oak::MF_REPLAY_FIRST | oak::MF_NO_CACHES,
    oak::MF_LOAD_ONLY,
};

using namespace oak;

using testing::g_image;
using testing::kMemoryOps;
using testing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 switches = data[0];
  ++data;
  --size;

  std::vector<u8> image = base_image();
  g_image = &image;
  for (unsigned page = 0; page < 2; ++page)
    jrnl_restart_page_build(image.data() + kLogPos + page * 4096, 4096,
                            kLogBytes);

  const size_t records = size < kRecordsOverlaid * kRecord
                             ? size
                             : kRecordsOverlaid * kRecord;
  std::memcpy(image.data() + kMftPos, data, records);
  if (switches & 1) {
    for (unsigned r = 0; r * kRecord < records; ++r)
      util_fixup_apply(image.data() + kMftPos + r * kRecord, kRecord);
  }
  if (switches & 2)
    std::memcpy(image.data() + kMirrorPos, image.data() + kMftPos,
                kMirrorBytes);
  if (size > records) {
    size_t pages = size - records;
    if (pages > kPagesOverlaid) pages = kPagesOverlaid;
    std::memcpy(image.data() + kLogPos, data + records, pages);
  }

  const u32 flags = kFlagWords[(switches >> 2) & 7];
  Device* dev = dev_new("fuzz-image", 0, &kMemoryOps, nullptr);
  if (!dev) return 0;
  Volume* vol = vol_attach_device(dev, flags);
  if (!vol) {
    require(!(dev->state_bits & DS_OPEN));
    dev_delete(dev);
    return 0;
  }
  vol_count_free(vol);
  vol_hibernation_test(vol);
  const bool writable = !(vol->state_bits & VS_READ_ONLY);
  if (vol_journal_clean_check(vol) != 0 && writable) vol_clear_journal(vol);
  if (writable) {
    vol_store_flags(vol, vol->volume_flags);
    const u16 label[] = {'F', 'u', 'z', 'z'};
    vol_set_label(vol, label, 4);
  }
  vol_teardown(vol);
  dev_delete(dev);
  return 0;
}
