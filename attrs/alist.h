// The attribute list of a base inode (Inode.alist_copy, written back into
// its $ATTRIBUTE_LIST at write-back): entries added and removed as
// attribute records come and go, and the test whether the list is still
// needed. The AlistEntry layout is in attrs/attr.h.
//
// Every edit first walks the whole copy: an entry shorter than 0x20 bytes
// (the smallest entry, unnamed), of a length that is not a multiple of 8,
// reaching past the list or with its name outside itself is damage (EIO),
// and a damaged list is never rewritten.
#pragma once

#include "core/types.h"

namespace oak {

struct Inode;
struct AttrSearch;

// Smallest entry: the header rounded up to 8.
constexpr u32 kAlistMinEntryBytes = 0x20;

// 1 when some entry of the base's list names another record than the base
// record (also for a damaged list, which is thus kept), 0 with errno 0 when
// none does, -1 with EINVAL for a null inode.
int alist_still_required(Inode* base);

// Adds the entry of `attr`, a record of `inode` (the base or one of its
// extents), at its sorted place and resizes the $ATTRIBUTE_LIST to match.
// 0, or -1 with errno: EINVAL (null arguments), ENOENT (the base has no
// list), EEXIST (the attribute is listed with the same lowest VCN), EIO
// (damaged list), or the resize's errno; on failure the list is unchanged.
int alist_insert_entry(Inode* inode, const u8* attr);

// Removes the entry the search stands on (AttrSearch.alist_entry) and
// resizes the $ATTRIBUTE_LIST. 0, or -1 with errno: EINVAL (no search or no
// entry inside the list), ENOENT (no list), EIO (damaged list or entry), or
// the resize's errno; on failure the list is unchanged. The search's list
// position is not valid afterwards: callers rewind it.
int alist_remove_entry(AttrSearch* search);

}  // namespace oak
