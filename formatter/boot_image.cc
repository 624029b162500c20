#include "formatter/boot_image.h"

#include <array>
#include <cstring>

namespace oak {

namespace {

// Real-mode code at 0x054 of the first sector; the BIOS loads the sector at
// 0000:7C00. Only relative jumps and DS-relative data are used, so it runs
// whether it was entered as 0000:7C00 or 07C0:0000.
//
//   7C54  FA          cli
//   7C55  31 C0       xor  ax, ax
//   7C57  8E D8       mov  ds, ax
//   7C59  8E D0       mov  ss, ax
//   7C5B  BC 00 7C    mov  sp, 0x7C00
//   7C5E  FB          sti
//   7C5F  FC          cld
//   7C60  BE 74 7C    mov  si, message        ; 0x7C74
//   7C63  AC          next: lodsb
//   7C64  84 C0       test al, al
//   7C66  74 09       jz   halt
//   7C68  B4 0E       mov  ah, 0x0E           ; BIOS teletype output
//   7C6A  BB 07 00    mov  bx, 0x0007         ; page 0, light grey
//   7C6D  CD 10       int  0x10
//   7C6F  EB F2       jmp  next
//   7C71  F4          halt: hlt
//   7C72  EB FD       jmp  halt
//   7C74              message (NUL-terminated)
constexpr u8 kCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,
    0xFC, 0xBE, 0x74, 0x7C, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E,
    0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD,
};
constexpr std::size_t kCodeOffset = 0x54;
constexpr std::size_t kMessageOffset = 0x74;
constexpr char kMessage[] = "\r\nThis is not a bootable volume.\r\n";

static_assert(kCodeOffset + sizeof(kCode) == kMessageOffset);
static_assert(kMessageOffset + sizeof(kMessage) <= 0x1FE);

std::array<u8, kBootImageBytes> make_image() {
  std::array<u8, kBootImageBytes> img{};
  // jmp short 0x054 (over the parameter block); nop.
  img[0] = 0xEB;
  img[1] = 0x52;
  img[2] = 0x90;
  std::memcpy(&img[3], "NTFS    ", 8);
  std::memcpy(&img[kCodeOffset], kCode, sizeof(kCode));
  std::memcpy(&img[kMessageOffset], kMessage, sizeof(kMessage));
  img[0x1FE] = 0x55;
  img[0x1FF] = 0xAA;
  return img;
}

const std::array<u8, kBootImageBytes> kImage = make_image();

}  // namespace

const u8* mkf_boot_image() { return kImage.data(); }

}  // namespace oak
