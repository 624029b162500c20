// The boot program placed at the start of every new volume's $Boot. It does
// not boot anything: on a machine that tries, it prints that the volume is
// not bootable and halts.
//
//   0x000  3 bytes   jump over the parameter block to 0x054
//   0x003  8 bytes   "NTFS    "
//   0x00B  73 bytes  zero: the boot sector fields, filled per volume
//   0x054            real-mode code and its message
//   0x1FE  u16       0xAA55
//   0x200..0x1027    the following sectors: zero
#pragma once

#include "core/types.h"

namespace oak {

constexpr int kBootImageBytes = 4136;

// The image, kBootImageBytes long.
const u8* mkf_boot_image();

}  // namespace oak
