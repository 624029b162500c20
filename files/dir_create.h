// Changing directories: a new file, directory, FIFO, socket, device node or
// symbolic link under a directory; a further name (hard link) for an inode;
// the removal of a name, which deletes the inode with its last name; the
// parent of an inode; and the DOS (8.3) name of a file. These stand on the
// $ObjId/$Reparse stores and $Secure (security/), hence live in files/, the
// layer of file and directory operations above them, and not in attrs/.
//
// A new record holds $STANDARD_INFORMATION (48 bytes, 72 with a security
// id), the default $SECURITY_DESCRIPTOR when no security id is given, one
// $FILE_NAME (POSIX name space) and either an empty $I30 $INDEX_ROOT or the
// unnamed $DATA of its type:
//
// $INDEX_ROOT of a new directory (48 bytes; a root of exactly this size
// marks an empty directory):
//   0  u32 0x30 (indexed type)     4  u32 1 (file-name collation)
//   8  u32 index block bytes       12 u8  clusters (or 512-byte units when
//                                          a block is below a cluster)
//   16 u32 entries_offset 16       20 u32 index_length 32
//   24 u32 allocated_size 32       28 u8  node flags 0 (leaf)
//   32     end entry: file_ref 0, length 16, key_length 0, flags 0x2
//
// $DATA by type (mode & 0xf000):
//   0x8000 file, 0x1000 FIFO   empty
//   0xC000 socket              one zero byte
//   0x6000 / 0x2000 device     "IntxBLK\0" / "IntxCHR\0", u64 major at 8,
//                              u64 minor at 16 (each in its low 32 bits)
//   0xA000 symbolic link       "IntxLNK\1", then the target in UTF-16
//
// A name's name space: 0 POSIX, 1 Win32, 2 DOS, 3 both; a Win32 and a DOS
// name under one parent form a pair that goes together. The record's link
// count is the count of its $FILE_NAME attributes; every call keeps it so.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Inode;
struct Volume;

// File types (mode bits & 0xf000) that creation knows.
constexpr u32 kTypeFifo = 0x1000;
constexpr u32 kTypeCharDevice = 0x2000;
constexpr u32 kTypeDirectory = 0x4000;
constexpr u32 kTypeBlockDevice = 0x6000;
constexpr u32 kTypeRegular = 0x8000;
constexpr u32 kTypeSymlink = 0xA000;
constexpr u32 kTypeSocket = 0xC000;

constexpr u32 kEmptyIndexRootBytes = 48;

// Creates `name` in `dir` as a new inode of `type` (security_id 0: the
// default descriptor is stored instead). The new open Inode, dirty, which
// the caller releases; null with errno: EINVAL (null or empty arguments, a
// name holding "/" or a 0 unit, an unknown type), EOPNOTSUPP (dir is a
// reparse point), EEXIST (the name is taken), or the errno of the record,
// attribute or index operation. A failure gives every record back.
Inode* dir_create_inode(Inode* dir, u32 security_id, const u16* name,
                        u8 name_len, u32 type, u64 device,
                        const u16* target, u32 target_len);
// Files, directories, FIFOs and sockets; null (errno unchanged) otherwise.
Inode* dir_create(Inode* dir, u32 security_id, const u16* name, u8 name_len,
                  u32 type);
// Block and character devices; null otherwise.
Inode* dir_create_device(Inode* dir, u32 security_id, const u16* name,
                         u8 name_len, u32 type, u64 device);
// A symbolic link; null for a missing or empty target.
Inode* dir_create_symlink(Inode* dir, u32 security_id, const u16* name,
                          u8 name_len, const u16* target, u32 target_len);

// 0 for a non-directory or an empty directory (a root of exactly 48
// bytes); -1 with ENOTEMPTY, or EIO without a $I30 root.
int dir_check_empty(Inode* inode);
// 0 when the name (a $FILE_NAME value) may go; -1 with ENOTEMPTY when it
// is the last name of a non-empty directory (or its DOS half with one
// Win32 twin left), or the emptiness test's errno.
int dir_may_unlink(Inode* inode, const u8* file_name);

// Removes `name` from `dir` (an exact match first, else one ignoring case
// unless a POSIX name on a case-sensitive volume); a Win32 name takes its
// DOS twin with it (one without a twin goes alone) and a DOS name its
// Win32 twin. The last name deletes the
// file: its $ObjId and $Reparse entries, its clusters, its extent records
// and its record. The volume and path are not used. The Inode is always
// released. 0, or -1 with errno: EINVAL (missing arguments, extent inodes,
// the last names of an inode open twice), ENOENT (no such name, or a twin
// missing), ENOTEMPTY, EOPNOTSUPP, or the errno of the first failing step.
int dir_unlink(Volume* vol, const char* path, Inode* inode, Inode* dir,
               const u16* name, u8 name_len);
// How dir_delete_file_records meets damage.
enum DeleteRecordsFlags : u32 {
  // Damage does not keep the records: a run that does not decode or lies
  // off the volume stays allocated (a leak a check reclaims), an extension
  // record that does not load stays in use (an orphan a check frees), and
  // every record that loads goes free. For the checker, which deletes a
  // file because it is damaged.
  DDR_DESPITE_DAMAGE = 0x1,
};

// Gives a file's records back, then the clusters they mapped, in the order
// that survives a stop at any write: the base record written free first
// (the extension records left behind are orphans a check reclaims), then
// each extension record whose base reference names this file, each written
// free before its $MFT:$BITMAP bit is cleared; an extension record of
// another base that the list names keeps its record and its clusters; last
// the clusters of the records that went free (and those the file held back
// for writes not yet made, when every record went). A record that does not
// go free keeps what it maps allocated. Without DDR_DESPITE_DAMAGE a run or
// an extension record that cannot be read keeps every record. Names and
// index entries are the caller's. The inode is released in every case, its
// unwritten changes given up. 0, or -1 with the first errno.
int dir_delete_file_records(Inode* inode, u32 flags);

// Adds `name` (name space `name_space`) for `inode` in `dir`. 0, or -1 with
// errno: EINVAL (missing arguments, a name holding "/" or 0, the inode being
// the directory), EOPNOTSUPP (a reparse point other than a link), EEXIST,
// or the errno of the index or attribute operation (the index entry is
// taken out again when the attribute cannot be made).
int dir_link(Inode* inode, Inode* dir, const u16* name, u8 name_len,
             u8 name_space);
int dir_link_posix(Inode* inode, Inode* dir, const u16* name, u8 name_len);

// The directory named by the inode's first $FILE_NAME, opened; null for the
// root (record 5) and with errno on failure.
Inode* dir_open_parent(Inode* inode);

// The DOS name under parent record `parent` copied into `name` (12 units):
// its length, 0 when there is none, -1 when the names cannot be read.
int dir_get_dos_name(Inode* inode, u64 parent, u16* name);
// The Win32 (or both) name under `parent`, else its POSIX name, into
// `name` (255 units): its length, 0 for none, -1 on failure.
int dir_get_long_name(Inode* inode, u64 parent, u16* name);
// The DOS name under *parent, upcased, as locale text: its byte length,
// copied (no terminator) when `text` is given and `size` covers it.
// -ENODATA (no DOS name), -ERANGE (size too small), or another -errno.
int dir_get_dos_name_text(Inode* inode, const u64* parent, char* text,
                          std::size_t size);
// Sets the name space of the inode's name under `dir` that equals `name`
// (same length and units), in the attribute and in the $I30 key. The old
// code, or -1 with errno (ENOENT when there is no such name).
int dir_set_name_namespace(Inode* inode, Inode* dir, const u16* name,
                           u8 name_len, u8 name_space);
// Gives the file the DOS name `short_name` beside its long name, removing
// the old short name (or, without one, the long name standing alone) and
// linking the long name again as its Win32 half; a short name equal to the
// long name ignoring case makes the long name valid for both. 0 or -1 with
// errno. Releases the Inode and the directory.
int dir_replace_dos_name(Inode* inode, Inode* dir, const u16* short_name,
                         u8 short_len, const u16* long_name, u8 long_len,
                         const u16* old_short, u8 old_short_len,
                         int has_old_short);
// Sets the DOS name from locale text (at most 36 bytes, 12 units). flags:
// 1 refuses to replace one, 2 refuses to create one. 0, -1 with errno, or
// a negative errno for a name that does not convert or that Windows cannot
// use. Releases the Inode and the directory.
int dir_set_dos_name(Inode* inode, Inode* dir, const char* text,
                     std::size_t text_len, int flags);
// Drops the DOS name, leaving the long name as a POSIX name. 0 or -1 with
// errno (ENOENT without a long or DOS name). Releases both inodes.
int dir_remove_dos_name(Inode* inode, Inode* dir);

}  // namespace oak
