#include "checker/metadata.h"

namespace oak {

int chk_open_objid_index(Volume*, CheckRun*) { return 0; }

int chk_objid_pass(Volume*, CheckRun*) { return 0; }

int chk_rewrite_attrdef(Volume*) { return 0; }

int chk_check_secure(Volume*, CheckRun*) { return 0; }

int chk_mft_bitmap_check(Volume*, CheckRun*) { return 0; }

}  // namespace oak
