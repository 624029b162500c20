#include "checker/tree_walk.h"

namespace oak {

int chk_check_dir_tree(Volume*, CheckRun*, u64, u64) { return 0; }

// Deletes nothing until the tree walk lands: a caller that needs the inode
// gone finds it still there.
void chk_resolve_flagged_inode(CheckRun*, int) {}

}  // namespace oak
