// Orphan recovery: every in-use record from 16 up must be reachable from
// the directory tree. Every name of a base record is judged: a name missing
// from the index of its parent is indexed there again; one whose parent
// still lists it under a stale sequence number gets the number mended; one
// whose parent is gone, is no directory, or lists another file under it,
// and a DOS name without its Win32 twin, is no link. While another name
// reaches the file such names go (the link count with them); a file no name
// reaches is re-homed under a numbered found-files directory in the root;
// a record that cannot be read is freed. With -O only the plain record scan
// runs, which frees unreadable records.
//
// Names made here (locale text, then UTF-16):
//   "oakrun.%08lld"  found-files directory in the root (CheckRun.found_dir_seq)
//   "file.%08lld"    re-homed file in it               (CheckRun.orphan_seq)
// A counter is formatted, then raised; names that exist are passed over.
//
// A file is never freed for a failed insertion: its new name and index
// entry are made before its old names go, and a step that fails leaves it
// as it was. Only records that do not read (EIO) are freed.
#pragma once

#include <vector>

#include "checker/checker.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrSearch;

// Mode of chk_pick_found_name and chk_create_found_entry.
constexpr u32 kFoundDirMode = 0x4000;
constexpr u32 kFoundFileMode = 0x8000;

// 0; -1 with EINVAL for a missing volume or run; -1 when a read of the MFT
// bitmap fails or the root or the found-files directory does not open.
int chk_orphan_scan(Volume* vol, CheckRun* run);
// Frees every record from 16 up that fails to open with EIO. 0.
int chk_plain_record_scan(CheckRun* run, Volume* vol);
// Lays the record out as a free, empty record (its sequence number raised)
// and clears its bit; a bit that cannot be cleared sets
// CheckRun.mft_bitmap_recheck. 0, or -1 with errno (EINVAL for a missing
// volume; the record read's or write's errno; nothing changes when the
// record does not read).
int chk_free_mft_record(CheckRun* run, Volume* vol, u64 record_number);
// A name for `mode` that `dir` does not hold yet, in *name (malloc'd, the
// caller frees it): its length in units, or -1 with errno (EINVAL for a
// missing directory, the conversion's or the lookup's errno).
int chk_pick_found_name(CheckRun* run, Inode* dir, u32 mode, u16** name);
// A new entry of `mode` in `dir` under a picked name: the open inode, or
// null with errno (EINVAL for a missing directory).
Inode* chk_create_found_entry(CheckRun* run, Inode* dir, u32 mode);
// Gives the file `file` (or a directory that has no name) a new POSIX
// name "file.N" in the found-files directory `found`: the name and its
// index entry first, then every old name goes with any entry a live
// directory still holds for it, and the link count counts the names left.
// 0, or -1 with errno with the file as it was (EINVAL for a missing
// directory or inode).
int chk_rehome_file(CheckRun* run, Inode* found, Inode* file, u32 mode);
// Takes the names `names` (FileNameValues, each one of the file's
// $FILE_NAME values as it stands) off the file: the entry a live directory
// holds for each first, then the attribute; the link count becomes the
// number of names left. That number, or -1 with errno (EINVAL without a
// volume or file; the search's, the removal's or the write-back's).
int chk_drop_names(Volume* vol, Inode* file,
                   const std::vector<std::vector<u8>>& names);
// Whether the scan leaves a base record (a directory or a file) whose names
// are `names` (the record's unnamed resident $FILE_NAME values, in order,
// as chk_next_file_name gives them) as it is once each is found in its
// parent's index under the name's own sequence number: true, or false when
// it acts on the record whatever the indexes hold.
bool chk_orphan_quiet(const u8* const* names, int count);
// Whether the $FILE_NAME attribute record at `a` holds a name, as the
// orphan scan takes a record's names: resident, with a value long enough
// for the name it claims, which is not empty (no directory can index an
// empty name, nor a reader list it).
bool chk_name_attr_whole(const u8* a);
// The next unnamed resident $FILE_NAME value of the search that holds its
// whole name, as the scan takes a record's names; null at the end (or at a
// name it would not take).
u8* chk_next_file_name(AttrSearch* search);
// Brings the sizes of the name (a FileNameValue in the file's record) in
// line with its non-resident unnamed $DATA, in memory. 0, or 1 when the
// file has no unnamed $DATA.
int chk_sync_filename_sizes(AttrSearch* search, Inode* file, u8* name);

}  // namespace oak
