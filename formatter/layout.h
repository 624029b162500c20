// The layout of a new volume, decided before any record is built:
//
//   structure            first cluster                 length
//   $Boot                0                             8192 bytes
//   $MFT:$BITMAP         ceil(8192 / cluster)          1 cluster
//   $MFT                 after the MFT bitmap, at      27 records, >= 1 cluster
//                        least byte 16384
//   MFT zone             from $MFT                     clusters / 8 (-z 2: /4,
//                                                      3: 3/8, 4: /2)
//   $MFTMirr             (volume bytes / 2) / cluster  4 records
//   $LogFile             after $MFTMirr                by volume size
//   $BadClus:$Bad        a hole over the whole volume
//   $Bitmap padding      cluster count                 to a multiple of 64 bits
//   everything else      from the MFT zone end up      as needed
//
// The backup boot sector lies in the 512 bytes kept back after the volume.
//
// UpcaseInfo, the 32-byte "$Info" stream of $UpCase:
//   0x00 u32 length (32)   0x04 u32 reserved   0x08 u64 CRC-64 of $UpCase
//   0x10 16 bytes reserved
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;
struct RunEntry;
struct ClusterExtent;

constexpr int kUpcaseInfoBytes = 32;
constexpr int kBootAreaBytes = 8192;

struct FormatLayout {
  u8* mft_buffer;            // every MFT record, mft_bytes long
  s32 mft_bitmap_bytes;
  u8* mft_bitmap;            // the $BITMAP of $MFT
  s32 bitmap_bytes;          // the $Bitmap value
  s32 chunk_bytes;           // a multiple of the page size, >= 1 MiB
  u8* chunk;                 // write buffer of the raw writers
  u8* upcase_info;           // UpcaseInfo
  RunEntry* mft_run;
  RunEntry* mft_bitmap_run;
  RunEntry* mirror_run;
  RunEntry* logfile_run;
  RunEntry* boot_run;
  RunEntry* badclus_run;
  u8* root_block;            // the root directory's first INDX block
  Volume* volume;
  s32 mft_bytes;
  s64 mft_lcn;
  s64 mirror_lcn;
  s64 logfile_lcn;
  s32 logfile_bytes;
  s64 alloc_start;           // end of the MFT zone
  u64 bad_count;
  s64* bad_list;
  ClusterExtent* extents;    // allocated clusters
};

// The process-wide layout state; zero at start and after mkf_cleanup.
extern FormatLayout mkf_layout;

// The steps, in run order; each 1 or 0.
int mkf_prepare_bitmaps();
int mkf_layout_mft();
int mkf_layout_logfile();
int mkf_layout_boot();
int mkf_layout_badclus();
int mkf_zero_and_scan();

// Builds the 8192-byte $Boot area (boot image plus this volume's boot
// sector fields) into `area`. 1, or 0 when the sector fails its own test.
int mkf_build_boot_area(u8* area);
// Writes the backup copy of the boot sector into the kept-back sector.
// 0 or -1.
int mkf_write_backup_boot(const u8* area);

// Fills the UpcaseInfo value for an upcase table of `units` entries.
void mkf_fill_upcase_info(u8* info, const u16* table, u32 units);

// CRC-64, reflected and table-driven. With a null buffer builds the table
// and returns crc unchanged.
u64 mkf_crc64(u64 crc, const void* buffer, s64 length);

// A one-run runlist {0, lcn, length} + terminator, malloc'd; null with
// errno.
RunEntry* mkf_run_single(s64 lcn, s64 length);

}  // namespace oak
