// Deleting an inode the checker found broken: one link at a time as the
// tree walk takes its names out of the directories, and the record with
// its clusters and its $ObjId / $Reparse entries when the last link goes.
#pragma once

#include "core/types.h"

namespace oak {

struct CheckRun;
struct Volume;

// Removes one link of the inode (parent_ref -1 = unknown): the count, and
// while links remain one $FILE_NAME under the parent. Its record, its
// clusters and its $ObjId / $Reparse entries are given back only when no
// link remains. 0, or -1 with the first errno (EINVAL: the inode does not
// open).
int chk_delete_inode(CheckRun* run, Volume* vol, u64 parent_ref, u64 inode_ref);
// Deletes the run's current inode (CheckRun.inode), which another phase
// found broken: the tree check starts at its parent (when its first name
// has one), takes it out of every directory it lists it in and removes its
// links; when the check succeeds the record is freed even if links remain.
// CheckRun.target_ref, target_parent and found are cleared again. With
// rescan the run's search is freed first.
void chk_resolve_flagged_inode(CheckRun* run, int rescan);

}  // namespace oak
