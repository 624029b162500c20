// The directory tree check: walks the tree from the root (or a start
// directory), checks every index entry against its record and queues the
// directories whose index must be rebuilt.
#pragma once

#include "checker/checker.h"

namespace oak {

struct Volume;

// start_ref: MFT reference to start at (-1 = none); start_inode: record of
// the start directory (0 = none). 0 or -1.
int chk_check_dir_tree(Volume* vol, CheckRun* run, u64 start_ref,
                       u64 start_inode);
// Deletes the run's current inode (CheckRun.inode), which another phase
// found broken: removes it from its directory and frees its record. With
// rescan the run's search is freed and its clusters unmarked first.
void chk_resolve_flagged_inode(CheckRun* run, int rescan);

}  // namespace oak
