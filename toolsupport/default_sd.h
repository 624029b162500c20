// The fixed security descriptors that both programs write when they create
// system records, and the initial $SDS image of $Secure.
//
// System-file descriptor (100 bytes): control 0x8004, DACL at 0x14 with two
// allow ACEs (local system, administrators) of mask 0x120089 for files 4 and
// 7 and 0x12019F otherwise; owner S-1-5-18 at 0x48, group S-1-5-32-544 at
// 0x54.
//
// Root-directory descriptor (4140 bytes): DACL at 0x14 declaring 4096 bytes
// with eight allow ACEs ending at 0xCC (zeros after), owner and group
// S-1-5-18 at 0x1014 and 0x1020.
//
// Initial $SDS image (0xFC bytes): entries of ids 0x100 (hash 0xF80312F0) at
// 0 and 0x101 (hash 0x00B32451) at 0x80, each a 20-byte SdsEntryHeader and a
// 104-byte descriptor (administrators owner and group; system and
// administrators ACEs of mask 0x120089 and 0x12019F respectively).
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

inline constexpr u32 kSystemFileSdSize = 100;
inline constexpr u32 kRootDirSdSize = 4140;
inline constexpr std::size_t kInitialSdsImageSize = 0xFC;

// Fills a process-wide buffer with the descriptor for `file_number` and
// returns its address and length 100 in the out arguments; a negative file
// number gives null and 0. The buffer stays valid until the next call.
void sec_system_file_sd(int file_number, const u8** sd, u32* length);

// Fills a second process-wide buffer with the root-directory descriptor and
// returns its address and length 4140.
void sec_root_dir_sd(const u8** sd, u32* length);

// Writes the initial $SDS image into `buffer` (at least kInitialSdsImageSize
// zero-filled bytes) and returns it.
u8* sec_initial_sds_image(u8* buffer);

}  // namespace oak
