// Mending a file record where a pass first opens it (the tree walk, the
// orphan scan, the plain record scan), so that the file is kept and found
// by the normal paths: a record that lost only its $STANDARD_INFORMATION
// gets a new one, a stray base reference is cleared, a directory flag on a
// file is taken off.
#pragma once

#include "core/types.h"

namespace oak {

struct Inode;
struct Volume;

// A record flagged a directory that holds no directory index but an
// unnamed $DATA is a file whose flag is damage: the flag is cleared and
// the inode left dirty. True when it was; records below 16 are left.
bool chk_mend_directory_flag(Inode* ni);
// 0 when the attribute records of the raw record walk in bounds to the end
// marker with known types and bytes in use ends just after the marker;
// else 1.
int chk_record_attrs_sane(u32 record_size, const u8* record);
// Gives an in-use base record from 16 up that passes chk_record_attrs_sane
// and lacks only its $STANDARD_INFORMATION (no attribute list, a first
// $FILE_NAME that fits) a new one: times now, the file attributes of that
// name, security id 0 (the long form on NTFS 3.x); the record is written
// at once. 1 when it was, 0 when the record is not such a one (or has no
// room) and was left alone, -1 with errno (the record's read or write, the
// builder's).
int chk_restore_std_info(Volume* vol, u64 ref);
// inode_fetch, with a record that fails with ENOENT for want of its
// $STANDARD_INFORMATION mended by chk_restore_std_info and opened again.
// When it is not mended: null with ENOENT. A record from 16 up that opens
// (so holds its own $STANDARD_INFORMATION, as only a base record does)
// and whose base reference names no base record listing it has the
// reference cleared, written at once.
Inode* chk_inode_fetch_mend(Volume* vol, u64 ref);
// Whether the attribute list of the base inode names record r. A list that
// cannot be read to its end is taken to name it.
bool chk_base_lists_record(const Inode* base, u64 r);

}  // namespace oak
