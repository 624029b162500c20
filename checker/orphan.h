// Orphan recovery: in-use records that no directory reaches are re-homed
// under a found-files directory (or, with -O, only scanned).
#pragma once

#include "checker/checker.h"

namespace oak {

struct Volume;

// 0, or -1 (EINVAL for a missing volume or run).
int chk_orphan_scan(Volume* vol, CheckRun* run);
// 0.
int chk_plain_record_scan(CheckRun* run, Volume* vol);

}  // namespace oak
