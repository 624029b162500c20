// Fuzz target: the journal reader and the replay over a hostile $LogFile on
// a small volume.
//
// Input: byte 0 holds switches (bit 0: run the whole replay, redo, clean
// restart page or reset included; clear: read and select only, with the
// redo chain replaced by a walk over the selected records), the rest is
// laid over $LogFile from its start (its other bytes are 0xff). Nothing may
// crash, hang, leak, touch memory outside its buffers or write outside the
// image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/volume.h"
#include "testing/trap_device.h"
#include "volume/journal_driver.h"
#include "volume/journal_reader.h"
#include "volume/mount_fuzz_fixture.h"
#include "volume/volume.h"

namespace {

using namespace oak::mount_fuzz;

using namespace oak;

using testing::g_image;
using testing::kMemoryOps;
using testing::require;

constexpr u32 kFlags = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

// Every selected node is looked at as the redo chain would.
int walk_selected(JournalReader*, JournalRecordNode* oldest) {
  u32 seen = 0;
  for (JournalRecordNode* n = oldest; n; n = n->newer) {
    require(n->length >= 0x30);
    if (n->flags & kNodeSelected) ++seen;
  }
  return seen % 2 == 0 ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 switches = data[0];
  ++data;
  --size;

  std::vector<u8> image = base_image();
  g_image = &image;
  std::memcpy(image.data() + kLogPos, data, size < kLogBytes ? size : kLogBytes);

  Device* dev = dev_new("fuzz-image", 0, &kMemoryOps, nullptr);
  if (!dev) return 0;
  if (switches & 1) {
    int replayed = 0;
    jrnl_replay_volume(dev, kFlags, switches & 2, 0, &replayed);
  } else {
    Volume* vol = jrnl_volume_open(dev, kFlags);
    if (vol) {
      JournalReader rd;
      if (jrnl_reader_open(&rd, vol) == 0) {
        rd.redo = walk_selected;
        jrnl_replay_run(&rd);
        jrnl_reader_close(&rd);
      }
      vol_teardown(vol);
    }
  }
  require(!(dev->state_bits & DS_OPEN));
  dev_delete(dev);
  return 0;
}
