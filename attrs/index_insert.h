// Insertion into an index B+tree: an entry goes into the leaf where its
// lookup ended, room being made by growing the root, pushing its entries
// down into a new INDX block or splitting full blocks (attrs/index_split.h),
// after which the insertion starts again from a fresh lookup, a bounded
// number of times (a tree that never settles is EIO).
#pragma once

#include <cstddef>

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak {

struct Inode;

// Inserts a copy of `entry` (an IndexKeyEntry; its child VCN, when it has
// one, is dropped) into the index of the cursor, which must be fresh or
// reset. A changed block is written when the caller resets or frees the
// cursor (whose result then says whether it went out); a changed root is
// written with its inode. 0; -1 with errno: EEXIST (the key is
// present), EINVAL (null or malformed entry), ENOSPC (an entry too long for
// an empty block of the index, or a root that no block of the index could
// take), EIO (damage, or restarts without end), the lookup's and the write
// path's errno.
int index_insert_entry(IndexCursor* cursor, const u8* entry);
// Builds the $I30 entry of the FileNameValue `value` (`value_bytes` long)
// naming MFT reference `mref` and inserts it into the directory's $I30. 0,
// or -1 with errno (EINVAL for a null inode or value or a value too short
// for the name its name length announces, and those of index_insert_entry).
int index_insert_filename(Inode* dir, const u8* value, std::size_t value_bytes,
                          u64 mref);

}  // namespace oak
