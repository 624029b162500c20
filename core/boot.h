// The NTFS boot sector: the test that decides whether 512 bytes are a usable
// NTFS boot sector, and the volume geometry derived from one. A backup copy
// of the sector lies in the last sector of the volume.
//
// Layout (little-endian; fields marked - are not examined):
//   0x000  3  jump                      -
//   0x003  8  oem_id                    "NTFS    "
//   0x00B u16 sector_bytes              256..4096
//   0x00D  u8 sectors_per_cluster       1, 2, 4, ..., 128
//   0x00E u16 reserved_sectors          0
//   0x010  u8 fat_count                 0
//   0x011 u16 root_entries              0
//   0x013 u16 sectors16                 0
//   0x015  u8 media                     -
//   0x016 u16 fat_sectors               0
//   0x018 u16 sectors_per_track         -
//   0x01A u16 heads                     -
//   0x01C u32 hidden_sectors            -
//   0x020 u32 sectors32                 0
//   0x024  u8 drive_number              -
//   0x025..0x027                        -
//   0x028 s64 total_sectors             > 0; the device reaches the last one
//   0x030 s64 mft_lcn                   0..cluster count
//   0x038 s64 mirror_lcn                0..cluster count
//   0x040  s8 clusters_per_record       size code (below)
//   0x044  s8 clusters_per_index_block  size code (below)
//   0x048 u64 serial                    -
//   0x050 u32 checksum                  -
//   0x054 426 boot_code                 -
//   0x1FE u16 end_marker                0xAA55 when the caller asks
//
// Size code: 1, 2, 4, 8, 16, 32 or 64 clusters; or 0xE1..0xF7, read as a
// signed byte v (-31..-9), meaning 2^-v bytes. Anything else is invalid.
// The cluster size (sector_bytes x sectors_per_cluster) is at most 65536.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;

constexpr std::size_t kBootSectorBytes = 512;

// Field offsets of the boot sector.
constexpr std::size_t kBootJump = 0x000;
constexpr std::size_t kBootOemId = 0x003;
constexpr std::size_t kBootSectorBytesOff = 0x00B;
constexpr std::size_t kBootSectorsPerCluster = 0x00D;
constexpr std::size_t kBootReservedSectors = 0x00E;
constexpr std::size_t kBootFatCount = 0x010;
constexpr std::size_t kBootRootEntries = 0x011;
constexpr std::size_t kBootSectors16 = 0x013;
constexpr std::size_t kBootMedia = 0x015;
constexpr std::size_t kBootFatSectors = 0x016;
constexpr std::size_t kBootSectorsPerTrack = 0x018;
constexpr std::size_t kBootHeads = 0x01A;
constexpr std::size_t kBootHiddenSectors = 0x01C;
constexpr std::size_t kBootSectors32 = 0x020;
constexpr std::size_t kBootDriveNumber = 0x024;
constexpr std::size_t kBootExtSignature = 0x026;
constexpr std::size_t kBootTotalSectors = 0x028;
constexpr std::size_t kBootMftLcn = 0x030;
constexpr std::size_t kBootMirrorLcn = 0x038;
constexpr std::size_t kBootClustersPerRecord = 0x040;
constexpr std::size_t kBootClustersPerIndexBlock = 0x044;
constexpr std::size_t kBootSerial = 0x048;
constexpr std::size_t kBootChecksum = 0x050;
constexpr std::size_t kBootCode = 0x054;
constexpr std::size_t kBootEndMarker = 0x1FE;

constexpr char kBootOemText[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
constexpr u16 kBootEndMarkerValue = 0xAA55;
constexpr u32 kBootMaxClusterBytes = 65536;

// 1 when `sector` (kBootSectorBytes bytes) is a valid NTFS boot sector,
// else 0 (also for null). The end marker is not examined here.
int boot_check_sector(const void* sector);

// Fills the geometry of `vol` (sector, cluster, record and index-block sizes
// with their shifts, cluster count, MFT and mirror start LCNs, mirror record
// count) from `sector` (kBootSectorBytes bytes). Seeks vol->device to the
// last sector to see that the device reaches it. With `check_end_marker`
// the sector must end in 0xAA55. 0, or -1 with errno: EINVAL for every
// broken rule, the seek's errno when the seek fails. Fields written before a
// refusal keep their new values. Callers run boot_check_sector first; this
// still refuses any field combination that would give a nonsense geometry.
int boot_load_geometry(Volume* vol, const void* sector, bool check_end_marker);

// boot_load_geometry without the end-marker test.
int boot_load_geometry_lenient(Volume* vol, const void* sector);

}  // namespace oak
