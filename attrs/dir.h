// Directories: the MFT reference of a name in a directory's $I30 index
// (given as UTF-16 or as users' text), the inode at the end of a path, an
// inode's parent reference, and the listing of a directory in index order.
// The lookups read the $I30 root and blocks directly and check every node
// as it enters; they only read. The $FILE_NAME layout is attrs/filename.h.
// Creating, linking and unlinking names is files/dir_create.h (it keeps
// $ObjId, $Reparse and $Secure in step, which stand above this folder).
//
// Listing positions (s64, kept by the caller between calls):
//   0                         "."
//   1                         ".."
//   2 .. record size - 1      the root entry at that offset from the start
//                             of the $INDEX_ROOT value
//   record size + (VCN << vcn_shift) + offset in the block
//                             an entry in an index block
//   record size + data size of $INDEX_ALLOCATION
//                             the listing is complete
#pragma once

#include "attrs/attr.h"
#include "core/mft.h"
#include "core/types.h"

namespace oak {

struct Inode;
struct Volume;

// Listing callback: name (UTF-16, valid during the call only), its length
// in units, its NameSpaceCode, the entry's position, the MftRef it names
// (sequence number included) and a type: 4 for a directory (the name's
// attributes carry 0x10000000), else 0 for a system file (0x4), else 8.
// A non-zero result stops the listing.
using DirListCallback = int (*)(void* cb_data, const u16* name, u8 name_length,
                                u8 name_space, s64 position, u64 mref,
                                u32 type);

// file_ref (sequence number included) of the first entry of the directory
// whose name equals `name` (ignoring case unless the volume has
// VS_CASE_SENSITIVE). (u64)-1 with errno: EINVAL (null or empty
// arguments), ENOENT (absent), EIO (a missing or malformed index, a cycle
// or more than 32 levels), ENOMEM, or a failed read's errno.
u64 dir_lookup_utf16(Inode* dir, const u16* name, int name_len);
// The same for users' text (upcased first on a volume that ignores case);
// a conversion failure gives its errno.
u64 dir_lookup_text(Inode* dir, const char* text);
// The inode at the end of the slash-separated `path`, from `start` or,
// when it is null, from the root directory (record 5). An empty path, or
// slashes only, gives `start` itself or the opened root. Null with errno:
// EINVAL (null volume or path), ENAMETOOLONG (a component above 255
// units), ENOENT (any failed lookup), EIO (an inode that cannot be
// opened), ENOMEM, or a conversion's errno. Every inode the walk opened
// and does not return is released.
Inode* dir_open_path(Volume* vol, Inode* start, const char* path);
// parent_ref of the inode's first $FILE_NAME; (u64)-1 with errno: EINVAL
// (null), EIO (non-resident or a value outside its record), or the
// search's errno (ENOENT without a $FILE_NAME).
u64 dir_parent_reference(Inode* inode);

// The data size of a directory's $INDEX_ALLOCATION `alloc`; -1 with EIO
// when it is negative or larger than the volume.
s64 dir_index_alloc_bytes(const Volume* vol, const AttrHandle* alloc);

// Lists the directory from *position on, "." and ".." first, then the
// root's entries, then the index blocks in block-number order, calling
// `callback` for every name shown (see dir_emit_entry). 0 when the listing
// is complete (*position at its end value); -1 with errno on failure
// (EINVAL, ENOTDIR, EIO, ENOMEM) or when the callback stopped it, with
// *position on the entry being shown so a later call starts there.
int dir_list(Inode* dir, s64* position, void* cb_data,
             DirListCallback callback);
// Stores the position of `entry` (node_kind 0: in the root value at
// `node_base`; 1: in the index block at `node_base`) and calls the callback
// when the entry is to be shown: not the root's own entry (record 5);
// records 0..15 only with VS_LIST_SYSTEM; hidden names only with
// VS_LIST_HIDDEN. Names pass through Volume.lowcase_table unless the volume
// is case-sensitive. The entry's key must have been checked to hold its
// name. Returns the callback's result, 0 for an entry not shown.
int dir_emit_entry(Inode* dir, s64* position, u8 vcn_shift, int node_kind,
                   const u8* node_base, const u8* entry, void* cb_data,
                   DirListCallback callback);

// Advances the search to the next attribute record of any type. 0, or -1
// with the search's errno (ENOENT at the end).
int attr_next_record(AttrSearch* search);

}  // namespace oak
