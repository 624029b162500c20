// The volume image the mount and journal fuzz targets start from: the
// metadata pieces of mount_fuzz_image.inc with the $UpCase and the $LogFile
// fill it leaves out put back.
#pragma once

#include <cstring>
#include <vector>

#include "attrs/unicode.h"
#include "core/types.h"

namespace oak::mount_fuzz {

#include "volume/mount_fuzz_image.inc"

inline std::vector<u8> base_image() {
  std::vector<u8> image(kImageBytes, 0);
  for (const ImagePiece& p : kImagePieces)
    std::memcpy(image.data() + p.offset, p.bytes, sizeof p.bytes);
  uni_fill_default_upcase(reinterpret_cast<u16*>(image.data() + kUpcasePos),
                          kUpcaseBytes);
  std::memset(image.data() + kLogPos, 0xff, kLogBytes);
  return image;
}

}  // namespace oak::mount_fuzz
