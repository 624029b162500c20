// The cluster-allocation check: rebuilds the cluster bitmap from what the
// files claim, compares it with $Bitmap and rewrites $Bitmap when they
// differ; also the bad-cluster count and the process-wide list of
// crosslinked owners (CrosslinkEntry) that the crosslink repair works on.
#pragma once

#include "checker/checker.h"
#include "core/list.h"

namespace oak {

struct Volume;

// Owners of crosslinked clusters found by the last check (-b only).
extern DListLink chk_crosslink_list;

// 0; -1; or a negative errno when writing $Bitmap failed.
int chk_alloc_check(Volume* vol, CheckRun* run);
// Number of bad clusters, or -1.
int chk_count_bad_clusters(Volume* vol);
// Frees every entry of chk_crosslink_list and leaves it empty.
void chk_crosslink_list_clear();

}  // namespace oak
