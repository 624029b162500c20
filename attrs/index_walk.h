// The walk of an index in key order, from its first entry or from where a
// lookup left the cursor, through every level of the tree.
#pragma once

#include "attrs/index_lookup.h"
#include "core/types.h"

namespace oak {

// The walk in key order. index_walk_first puts a fresh or reset cursor on
// the first entry of the index (null with errno: ENOENT for an empty index,
// or the lookup's); index_step_next gives the entry after `entry`, where the
// cursor stands (found by a lookup or by the walk), or null: errno 0 at the
// end, EIO for an index whose keys do not rise strictly along the walk (so
// a hostile index whose nodes share children is refused at the first key
// seen twice), a loop of child VCNs, a block that fails its checks, or more
// than 31 levels; ENOMEM.
u8* index_walk_first(IndexCursor* cursor);
u8* index_step_next(u8* entry, IndexCursor* cursor);

}  // namespace oak
