// Recovery of a volume that does not mount: what oakrun tries before it
// gives up on a volume. In order, and only as far as needed: the boot
// sector from its backup copy (only with -f), the first records of $MFT
// against $MFTMirr (raw from the device, then through the brought-up
// volume), the $UpCase table and the journal.
//
// Boot-sector fields used (little-endian):
//   0x0B u16 bytes per sector       0x30 s64 LCN of $MFT
//   0x0D u8  sectors per cluster    0x38 s64 LCN of $MFTMirr
//   0x28 s64 total sectors          0x40 s8  clusters per record (n < 0:
//                                            2^-n bytes)
// The backup copy lies in the last sector of the device (the last 512
// bytes, or the last sector of the volume's own size), or right after the
// volume's last sector.
//
// Mirror record count N: cluster size / record size when four records are
// smaller than a cluster, else 4.
#pragma once

#include "core/runlist.h"
#include "core/types.h"

namespace oak {

struct AttrHandle;
struct Device;
struct Volume;

// Makes a volume mountable as far as it can; the device is closed on entry
// and on return. 0, or -1 with the errno of the step that failed last.
int chk_recover_unmountable(Device* dev);

// With -f: the primary boot sector mended from a backup copy. 0, or -1 with
// errno (EINVAL without -f, without a usable copy, for a short read; the
// device's errno). Opens and closes the device itself.
int chk_repair_boot_sector(Device* dev, u32 mount_flags);
// Looks for a usable copy for `primary` (512 bytes read from sector 0 of
// vol->device, total sectors primary_total) and restores from the first
// that serves: the last 512 bytes of the device, the last 1, 2 or 4 KiB
// sector (a copy of that sector size), the sector after the volume, the
// primary itself with its total cut to the device. 0 or -1.
int chk_find_boot_copy(Volume* vol, u8* primary, s64 primary_total);
// Reads the copy at 512-byte sector copy_sector, gives it total_sectors
// (counted in 512-byte sectors, stored in the copy's own sector size) and,
// when it is valid, writes to sector 0 either the copy (primary bad) or the
// primary with only the copy's two MFT LCNs. 0, or -1 with errno (EINVAL
// for a short read or an invalid copy).
int chk_restore_boot_from_copy(Volume* vol, u8* primary, s64 copy_sector,
                               s64 total_sectors, bool primary_bad);
// Writes 512 bytes at byte 0; a short write is EINVAL. 0 or -1.
int chk_write_boot_sector(Device* dev, const u8* sector);

// The mounted volume's size against $Bitmap's: they agree when $Bitmap is
// a non-resident stream that holds a bit for every cluster and no more
// than the 8-byte rounding of a formatter. When they do not, a backup copy
// of the boot sector that lies where it belongs (its own total sectors is
// its sector: the device's end, or right after the volume) and whose
// volume $Bitmap sizes exactly shows the primary's total sectors to be the
// damage: with -f the copy is written to sector 0. 0 (they agree); 1 (the
// primary was rewritten: the volume must be mounted again); -1 with errno
// (EINVAL: a copy would mend it but -f is not given; EIO: no copy tells
// which of the two is wrong; the device's errno).
int chk_boot_agrees_with_bitmap(Volume* vol);

// The first N records of $MFT and $MFTMirr made equal: per record the newer
// sane copy (by update sequence number, wrap-around included) wins. Without
// a volume the device is read and written raw (opened and closed here);
// with one through its $MFT and $MFTMirr handles. 0, or -1 with errno (EIO
// when a record differs and neither copy is sane, or neither side reads).
int chk_reconcile_mft_mirror(Device* dev, Volume* vol);

// Whether record `number` (protection removed, record_size bytes) read from
// side 0 ($MFT) or 1 ($MFTMirr) is a record one may keep: "FILE", its sizes,
// and every attribute record up to the end marker sane. Record 0 needs
// $STANDARD_INFORMATION, $FILE_NAME, $DATA and $BITMAP, record 1 $FILE_NAME
// and $DATA. 1 sane, 0 not.
//
// Record 0 with an $ATTRIBUTE_LIST (which $MFT gets once its runs no longer
// fit in it) is tested through the list when `dev` is given: the list
// (resident or in clusters) reads whole and every entry lies inside it;
// $FILE_NAME, $DATA and $BITMAP are among its entries, $STANDARD_INFORMATION
// and the start of the unnamed $DATA in the record itself; every record an
// entry names holds the attribute the entry names and, when it is not
// record 0, is an in-use extension record of $MFT (base record 0, the
// entry's sequence number), sane under record 0's rules, without a list of
// its own, and read from `dev` through the runs of the data extents before
// it, as the bring-up reaches it. Without `dev` the four must be in the
// record itself.
int chk_mft_record_sane(const u8* record, int cluster_shift, s64 clusters,
                        u32 record_size, int side, u64 number,
                        Device* dev = nullptr);
// The attribute record at byte `offset` of `record`: it lies inside the
// bytes in use, is at least 0x18 (non-resident 0x40) bytes long and a
// multiple of 8, and its name and value lie inside it. For record 0 (and its
// extension records) its unnamed $DATA is non-resident and plain, the
// extent from VCN 0 with an allocated size that covers its VCNs, and its
// unnamed $DATA and $BITMAP runlists decode to runs inside the volume.
// 1 / 0.
int chk_attr_record_sane(const u8* record, u32 offset, int cluster_shift,
                         s64 clusters, u32 record_size, int side, u64 number);
// Every run up to the terminator lies inside [1, clusters); with
// first_hole_bad a hole at VCN 0 is refused too. 1 / 0.
int chk_runlist_sane(const RunEntry* runlist, s64 clusters, bool first_hole_bad);
// 1 for type 0, the multiples of 0x10 from 0x10 to 0x100 and every type of
// 0x1000 or more; else 0.
int chk_attr_type_known(u32 type);

// $UpCase: a table whose ASCII range is right replaces the volume's (at most
// 65,536 units); any other, or a shorter one, is rewritten with the
// volume's table. 0, or -1 with errno.
int chk_check_upcase(Volume* vol);
// Writes the volume's upcase table over $UpCase's data (and cuts a longer
// value to it) once $Bitmap looks plausible. 0, or -1 with errno.
int chk_restore_upcase(Volume* vol, AttrHandle* upcase_data);

// Empties the journal unless the bring-up did. 0 or -1.
int chk_reset_journal_if_needed(Volume* vol);

}  // namespace oak
