#include "checker/tree_walk.h"

namespace oak {

int chk_check_dir_tree(Volume*, CheckRun*, u64, u64) { return 0; }

}  // namespace oak
