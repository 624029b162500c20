// Fuzz target: a small volume brought up from hostile first MFT records.
//
// Input: byte 0 holds switches (bit 0: give every overlaid record valid
// update-sequence protection; bit 1: overlay $MFTMirr too; bit 2: open
// read-write), the rest (up to 16 records) is laid over $MFT from record 0
// on. Bring-up must fail cleanly or succeed; then every in-use record among
// the first 40 is opened, its extents attached and every attribute value
// read, and the volume torn down. Nothing may crash, leak or touch memory
// outside its buffers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "testing/trap_device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "volume/volume.h"

namespace {

#include "volume/volume_fuzz_image.inc"

constexpr unsigned kSector = 512;
constexpr unsigned kRecord = 1024;
constexpr unsigned kMftPos = 32 * kSector;
constexpr unsigned kMirrorPos = 2047 * kSector;
constexpr unsigned kMirrorBytes = 4 * kRecord;
constexpr unsigned kRecordsOverlaid = 16;
constexpr unsigned kRecordsOpened = 40;
constexpr long long kReadPiece = 4096;
constexpr long long kReadLimit = 64 * 1024;

using namespace oak;

using testing::g_image;
using testing::kMemoryOps;
using testing::require;

void read_every_value(Inode* inode) {
  AttrSearch* search = attr_search_new(inode, nullptr);
  if (!search) return;
  struct Found {
    u32 type;
    std::vector<u16> name;
  };
  std::vector<Found> found;
  while (found.size() < 64 &&
         attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   search) == 0) {
    const u8* a = search->attr;
    Found f{AttrHeader::type(a), {}};
    for (u32 i = 0; i < AttrHeader::name_units(a); ++i)
      f.name.push_back(le_u16(AttrHeader::name(a), 2 * i));
    found.push_back(f);
  }
  attr_search_free(search);
  std::vector<u8> piece(kReadPiece);
  for (const Found& f : found) {
    AttrHandle* h = attr_acquire(inode, f.type,
                                 f.name.empty() ? EmptyName : f.name.data(),
                                 static_cast<u32>(f.name.size()));
    if (!h) continue;
    for (long long pos = 0; pos < kReadLimit && pos < h->data_size;
         pos += kReadPiece) {
      if (attr_read_at(h, pos, kReadPiece, piece.data()) <= 0) break;
    }
    attr_release(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 switches = data[0];
  ++data;
  --size;
  if (size > kRecordsOverlaid * kRecord) size = kRecordsOverlaid * kRecord;

  std::vector<u8> image(kImageBytes, 0);
  g_image = &image;
  for (const ImagePiece& p : kImagePieces)
    std::memcpy(image.data() + p.offset, p.bytes, sizeof p.bytes);
  std::memcpy(image.data() + kMftPos, data, size);
  if (switches & 1) {
    for (unsigned r = 0; r * kRecord < size; ++r)
      util_fixup_apply(image.data() + kMftPos + r * kRecord, kRecord);
  }
  if (switches & 2) {
    std::memcpy(image.data() + kMirrorPos, image.data() + kMftPos,
                kMirrorBytes);
  }

  const u32 flags = (switches & 4) ? 0 : MF_READ_ONLY;
  Device* dev = dev_new("fuzz-image", 0, &kMemoryOps, nullptr);
  if (!dev) return 0;
  Volume* vol = vol_bring_up(dev, flags);
  if (!vol) {
    require(!(dev->state_bits & DS_OPEN));
    dev_delete(dev);
    return 0;
  }
  for (u64 r = 0; r < kRecordsOpened; ++r) {
    Inode* inode = inode_fetch(vol, r);
    if (!inode) continue;
    inode_load_extents(inode);
    read_every_value(inode);
    if (switches & 4) inode_set_dirty(inode);
    if (inode_release(inode) != 0) {
      // A record that cannot be written back stays open; give it up.
      inode->state_bits &= ~(IS_RECORD_DIRTY | IS_ALIST_DIRTY);
      for (s32 i = 0; i < inode->extent_count; ++i)
        inode->extents[i]->state_bits &= ~(IS_RECORD_DIRTY | IS_ALIST_DIRTY);
      inode_release(inode);
    }
  }
  vol_teardown(vol);
  dev_delete(dev);
  return 0;
}
