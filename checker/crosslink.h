// Crosslink repair: data of the owners in chk_crosslink_list is moved to
// free clusters, or deleted when there is no room (or with -D / -e).
#pragma once

#include "checker/checker.h"

namespace oak {

struct Volume;

// The result of the last repair step (0 or -1); *changed set when the
// volume was changed.
int chk_repair_crosslinks(Volume* vol, CheckRun* run, int* changed);

}  // namespace oak
