// Helpers every phase of oakrun uses: the time limit, the progress meter,
// the per-depth vector and a few small utilities.
#pragma once

#include "checker/checker.h"

namespace oak {

struct AttrSearch;
struct Inode;

// 1 when the time limit of chk_options.timeout_seconds has been reached
// (sticky through CheckRun.timed_out); a limit of 0 or below never expires.
int chk_time_is_up(CheckRun* run);

// A meter over records start..stop; flags bit 0 switches it on.
void chk_progress_init(ProgressMeter* meter, u64 start, u64 stop, int flags);
// Flushes standard output at every 100th record and at the last one.
void chk_progress_update(ProgressMeter* meter, u64 current);
// Records every record loop has passed in this process (each calls the
// meter once per record, shown or not): what a run walked, in records.
extern u64 chk_records_passed;

// Resizes the vector to n entries: 0, or ENOMEM (returned, errno untouched).
// Entries beyond the old count are left for the caller to fill.
int chk_vector_resize(DepthVector* vec, u64 n);

// Releases the inode through the library: 0, or -1 with errno when its
// write-back failed (the inode then stays open).
int chk_inode_put(Inode* inode);

// The library's attribute search over `inode` (or a bare record), under the
// checker's name; null with errno.
AttrSearch* chk_search_new(Inode* inode, u8* record);

// (a + b - 1) / b.
s64 util_div_round_up64(s64 a, s64 b);

// Frees every node of a list whose nodes are malloc'd blocks that start with
// their DListLink, and leaves the head empty.
void chk_list_free_all(DListLink* head);

}  // namespace oak
