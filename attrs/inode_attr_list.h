// Attribute lists of inodes: giving an inode whose attributes no longer fit
// its base record an attribute list, and making room in that record by
// moving attributes out into extent records through the list. The Inode
// record is in core/inode.h, its open, release and write-back in
// attrs/inode.h.
#pragma once

#include "core/inode.h"

namespace oak {

// Gives the inode an attribute list: one entry for every attribute record
// of its base record and a resident $ATTRIBUTE_LIST (written at
// write-back), making room in the base record first when it needs to. 0,
// or -1 with errno: EINVAL (no inode), EEXIST (a list or extents already),
// EIO (a damaged record), ENOSPC, or the insertion's or the resize's. A
// failure moves every attribute it moved out back into the base record and
// leaves the inode without a list; when one cannot be moved back, the list
// stays (it is then the only way to that attribute).
int inode_create_attr_list(Inode* inode);
// Makes `bytes` free in the base record by moving attributes of type
// $FILE_NAME and above (not $INDEX_ROOT, not $MFT's own $DATA) into extent
// records. 0, or -1 with errno: EINVAL (no inode, negative bytes), ENOSPC
// (no list to move attributes with, or nothing more can be moved), or the
// move's errno.
int inode_make_room(Inode* inode, int bytes);

}  // namespace oak
