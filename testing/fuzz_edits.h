// The edits the whole-volume fuzz targets lay on an image: a list of
// regions (stretches of the image, raw or made of protected blocks) and an
// input of edits {region, u16 offset, length} each followed by length &
// 0x3f bytes written at the offset modulo the region's size; in a region
// of protected blocks the bytes go in with the block's protection removed
// and put back, unless length has bit 0x80 (then they land as they are on
// disk). Header only: fuzz targets link no test framework.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "core/fixup.h"
#include "core/runlist.h"
#include "core/types.h"
#include "core/volume.h"

namespace oak::testing {

// A stretch of the image an edit may land in; `block` is the size of its
// protected blocks (0: raw bytes).
struct FuzzRegion {
  s64 offset;
  s64 bytes;
  u32 block;
};

// Byte on the image of byte `pos` of a non-resident value whose runlist the
// handle holds; -1 when no run maps it.
inline s64 fuzz_image_offset(const Volume* vol, const AttrHandle* h, s64 pos) {
  const s64 vcn = pos >> vol->cluster_shift;
  for (const RunEntry* e = h->runlist; e && e->length; ++e) {
    if (vcn < e->vcn || vcn >= e->vcn + e->length || e->lcn < 0) continue;
    return ((e->lcn + vcn - e->vcn) << vol->cluster_shift) +
           (pos & (s64{vol->cluster_bytes} - 1));
  }
  return -1;
}

// Applies one edit to `image`.
inline void fuzz_apply_edit(std::vector<u8>* image, const FuzzRegion& r, s64 off,
                            bool raw, const u8* bytes, std::size_t n) {
  if (n == 0) return;
  off %= r.bytes;
  if (static_cast<s64>(n) > r.bytes - off) n = static_cast<std::size_t>(r.bytes - off);
  u8* at = image->data() + r.offset;
  if (!r.block || raw) {
    std::memcpy(at + off, bytes, n);
    return;
  }
  std::vector<u8> block(at, at + r.bytes);
  const bool unprotected = util_fixup_remove(block.data(), r.block) == 0;
  std::memcpy(block.data() + off, bytes, n);
  // An edit that broke the array itself leaves what was edited on disk.
  if (unprotected) util_fixup_apply(block.data(), r.block);
  std::memcpy(at, block.data(), block.size());
}

// Applies the edits of input bytes [from, size) to `image`; with `trace`,
// says on it where each edit lands.
inline void fuzz_apply_edits(std::vector<u8>* image,
                             const std::vector<FuzzRegion>& regions,
                             const u8* data, std::size_t size, std::size_t from,
                             FILE* trace = nullptr) {
  if (regions.empty()) return;
  for (std::size_t i = from; i + 4 <= size;) {
    const std::size_t region = data[i] % regions.size();
    const FuzzRegion& r = regions[region];
    const s64 off = data[i + 1] | (data[i + 2] << 8);
    const u8 len = data[i + 3];
    i += 4;
    const std::size_t n = std::min<std::size_t>(len & 0x3f, size - i);
    if (trace && n)
      std::fprintf(trace,
                   "edit of region %zu (image byte %lld, %lld bytes%s): %zu "
                   "bytes at %lld%s\n",
                   region, static_cast<long long>(r.offset),
                   static_cast<long long>(r.bytes),
                   r.block ? ", protected blocks" : "", n,
                   static_cast<long long>(off % r.bytes),
                   (len & 0x80) ? ", raw" : "");
    fuzz_apply_edit(image, r, off, (len & 0x80) != 0, data + i, n);
    i += n;
  }
}

// For seeds: appends one edit of `bytes` (at most 0x3f) at `off` of region
// `region` (none when negative) to an input.
inline void fuzz_encode_edit(std::vector<u8>* in, int region, s64 off,
                             const std::vector<u8>& bytes, bool raw = false) {
  if (region < 0) return;
  in->push_back(static_cast<u8>(region));
  in->push_back(static_cast<u8>(off));
  in->push_back(static_cast<u8>(off >> 8));
  in->push_back(static_cast<u8>(bytes.size() | (raw ? 0x80 : 0)));
  in->insert(in->end(), bytes.begin(), bytes.end());
}

// `width` little-endian bytes of v.
inline std::vector<u8> fuzz_le(u64 v, int width) {
  std::vector<u8> out(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<u8>(v >> (8 * i));
  return out;
}

// Writes a seed file; false when it cannot.
inline bool fuzz_write_file(const std::string& path, const std::vector<u8>& in) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool whole = std::fwrite(in.data(), 1, in.size(), f) == in.size();
  return std::fclose(f) == 0 && whole;
}

}  // namespace oak::testing
