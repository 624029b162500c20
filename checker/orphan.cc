#include "checker/orphan.h"

namespace oak {

int chk_orphan_scan(Volume*, CheckRun*) { return 0; }

int chk_plain_record_scan(CheckRun*, Volume*) { return 0; }

}  // namespace oak
