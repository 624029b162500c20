// Fuzz target of the LZ codec and the compressed read. The first byte
// picks what the rest of the input is:
//   0  a chunk sequence, expanded into an output of a size the next two
//      bytes give (a whole number of chunks, or not): 0, or EOVERFLOW,
//      and nothing written past the output
//   1  a chunk of data, compressed into an exact-size buffer and expanded
//      back: the same bytes, then zeros
//   2  a compressed $DATA record (flags, compression unit, sizes and
//      mapping pairs from the input) over a 64-cluster device holding the
//      rest: a read of the whole value gives bytes, or EIO / EOVERFLOW,
//      and no transfer leaves the device
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/compress.h"
#include "attrs/unicode.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/trap_device.h"

using namespace oak;

namespace {

constexpr u32 kCluster = 1024;
constexpr s64 kClusters = 64;

void expand_case(const u8* data, size_t size) {
  if (size < 2) return;
  const int out_size = (le_u16(data, 0) % (17 * 4096 + 1));
  std::unique_ptr<u8[]> out(new u8[out_size > 0 ? out_size : 1]);
  errno = 0;
  const int r = compress_expand_block(out.get(), out_size, data + 2,
                                      static_cast<int>(size - 2));
  testing::require(r == 0 || (r == -1 && errno == EOVERFLOW));
}

void round_trip_case(const u8* data, size_t size) {
  if (size == 0) return;
  const int n = size > 4096 ? 4096 : static_cast<int>(size);
  std::unique_ptr<u8[]> chunk(new u8[kCompressChunkMaxBytes]);
  const int c = compress_chunk(data, n, chunk.get());
  testing::require(c > 0 && c <= kCompressChunkMaxBytes);
  std::vector<u8> seq(chunk.get(), chunk.get() + c);
  seq.push_back(0);
  seq.push_back(0);
  std::vector<u8> out(4096, 0xee);
  testing::require(compress_expand_block(out.data(), 4096, seq.data(),
                                         static_cast<int>(seq.size())) == 0);
  testing::require(std::memcmp(out.data(), data, static_cast<size_t>(n)) == 0);
  for (int i = n; i < 4096; ++i) testing::require(out[i] == 0);
}

// Input: u16 flags, u8 unit, u8 pairs length, s64 highest VCN, allocated,
// data and initialised size (each u32 here), the pairs, then the device.
void read_case(const u8* data, size_t size) {
  constexpr size_t kHead = 2 + 1 + 1 + 4 * 4;
  if (size < kHead) return;
  const u16 flags = static_cast<u16>(le_u16(data, 0) | ADF_COMPRESSED);
  const u8 unit = data[2];
  const u8 pairs_len = static_cast<u8>(data[3] % 128);
  const s64 highest = static_cast<s64>(le_u32(data, 4) % 256) - 1;
  const s64 allocated = le_u32(data, 8) % (kClusters * kCluster * 2);
  const s64 data_size = le_u32(data, 12) % (kClusters * kCluster * 2);
  const s64 initialized = le_u32(data, 16) % (kClusters * kCluster * 2);
  if (size < kHead + pairs_len) return;
  const u8* pairs = data + kHead;
  std::vector<u8> image(kClusters * kCluster, 0);
  const size_t rest = size - kHead - pairs_len;
  std::memcpy(image.data(), data + kHead + pairs_len,
              rest < image.size() ? rest : image.size());
  testing::g_image = &image;

  Volume* vol = vol_new();
  testing::require(vol != nullptr);
  Device* dev = dev_new("compress-fuzz", 0, &testing::kMemoryOps, nullptr);
  testing::require(dev != nullptr && dev->ops->open(dev, O_RDONLY) == 0);
  vol->device = dev;
  vol->version_major = 3;
  vol->version_minor = 1;
  vol->cluster_bytes = kCluster;
  vol->cluster_shift = 10;
  vol->record_bytes = 1024;
  vol->record_shift = 10;
  vol->cluster_count = kClusters;
  vol->state_bits |= VS_NO_CACHES;
  vol->upcase_units = uni_make_default_upcase(&vol->upcase_table);

  std::vector<u8> rec(1024, 0);
  testing::require(mft_record_prepare(vol, 30, rec.data()) == 0);
  FileRecord::set_flags(rec.data(), FR_IN_USE);
  const u32 at = FileRecord::bytes_in_use(rec.data()) - 8;
  const u32 len = 0x48 + ((pairs_len + 1 + 7) & ~7u);
  u8* a = rec.data() + at;
  std::memset(a, 0, len + 8);
  AttrHeader::set_type(a, AT_DATA);
  AttrHeader::set_length(a, len);
  AttrHeader::set_non_resident(a, 1);
  AttrHeader::set_name_offset(a, 0x48);
  AttrHeader::set_flags(a, flags);
  AttrHeader::set_lowest_vcn(a, 0);
  AttrHeader::set_highest_vcn(a, highest);
  AttrHeader::set_pairs_offset(a, 0x48);
  AttrHeader::set_compression_unit(a, unit);
  AttrHeader::set_allocated_size(a, allocated);
  AttrHeader::set_data_size(a, data_size);
  AttrHeader::set_initialized_size(a, initialized);
  AttrHeader::set_compressed_size(a, allocated);
  std::memcpy(a + 0x48, pairs, pairs_len);
  le_put_u32(a, len, 0xffffffff);
  FileRecord::set_bytes_in_use(rec.data(), at + len + 8);

  Inode file{};
  file.record_number = 30;
  file.record = rec.data();
  file.volume = vol;
  util_dlist_init(&file.open_attrs);
  AttrHandle* h = attr_acquire(&file, AT_DATA, EmptyName, 0);
  if (h) {
    std::vector<u8> out(static_cast<size_t>(data_size) + 1);
    errno = 0;
    const s64 got = attr_read_at(h, 0, data_size + 1, out.data());
    testing::require(got >= 0 || errno == EIO || errno == EOVERFLOW ||
                     errno == EACCES || errno == EOPNOTSUPP);
    testing::require(got <= data_size);
    attr_release(h);
  }
  dev->ops->close(dev);
  dev_delete(dev);
  std::free(vol->upcase_table);
  std::free(vol);
  testing::g_image = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      expand_case(data + 1, size - 1);
      break;
    case 1:
      round_trip_case(data + 1, size - 1);
      break;
    default:
      read_case(data + 1, size - 1);
      break;
  }
  return 0;
}
