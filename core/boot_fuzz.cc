// Feeds arbitrary sectors to the boot-sector test and the geometry, and
// checks that an accepted geometry is self-consistent.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/boot.h"
#include "core/device.h"
#include "core/le.h"
#include "core/volume.h"

namespace {

using namespace oak;

// The device's size comes from the input's last bytes, so both the reach
// test and the rest of the geometry are explored.
s64 g_device_bytes = 0;

s64 fuzz_seek(Device*, s64 offset, int whence) {
  if (whence != SEEK_SET || offset < 0 || offset >= g_device_bytes) {
    errno = ENXIO;
    return -1;
  }
  return offset;
}

const DeviceOps kOps = {nullptr, nullptr, fuzz_seek, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr,   nullptr, nullptr};

bool pow2(u64 v) { return v && !(v & (v - 1)); }

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  u8 sector[kBootSectorBytes] = {};
  std::memcpy(sector, data, size < sizeof sector ? size : sizeof sector);
  g_device_bytes = INT64_MAX;
  if (size >= sizeof sector + 8)
    g_device_bytes = static_cast<s64>(le_u64(data, sizeof sector) >> 1);

  const int valid = boot_check_sector(sector);
  require(valid == 0 || valid == 1);

  Device dev{};
  dev.ops = &kOps;
  Volume* vol = vol_new();
  if (!vol) return 0;
  vol->device = &dev;
  for (int marker = 0; marker < 2; ++marker) {
    errno = 0;
    const int r = boot_load_geometry(vol, sector, marker != 0);
    if (r != 0) {
      require(r == -1 && (errno == EINVAL || errno == ENXIO));
      continue;
    }
    require(pow2(vol->sector_bytes) &&
            (1u << vol->sector_shift) == vol->sector_bytes);
    require(pow2(vol->cluster_bytes) &&
            (u64{1} << vol->cluster_shift) == vol->cluster_bytes);
    require(pow2(vol->record_bytes) &&
            (u64{1} << vol->record_shift) == vol->record_bytes);
    require(pow2(vol->index_block_bytes) &&
            (u64{1} << vol->index_block_shift) == vol->index_block_bytes);
    require(vol->cluster_count >= 0);
    require(vol->mft_start_lcn >= 0 &&
            vol->mft_start_lcn <= vol->cluster_count);
    require(vol->mirror_start_lcn >= 0 &&
            vol->mirror_start_lcn <= vol->cluster_count);
    require(vol->mirror_records >= 4);
    // The whole volume is addressable in bytes.
    s64 bytes;
    require(!__builtin_mul_overflow(vol->cluster_count,
                                    static_cast<s64>(vol->cluster_bytes),
                                    &bytes));
    // What the sector test refuses, the geometry refuses too.
    require(vol->sector_bytes >= 256 && vol->sector_bytes <= 4096);
    require(vol->cluster_bytes <= kBootMaxClusterBytes);
    require(vol->record_bytes >= 256 && vol->index_block_bytes >= 256);
  }
  std::free(vol);
  return 0;
}
