// The shared MFT scan: one pass over $MFT in order, read in large pieces
// (attrs/mft_cache.h), each record taken once where it lies (its plain
// shape, checker/record_shape.h, or an inode opened in place), serving the
// passes that visit every record:
//   - the object-id pass, whose work it does as it goes (a record with an
//     $OBJECT_ID, or whose attributes do not walk, is handed to the pass's
//     own step with an inode of its own; what that step writes is seen by
//     every record read after it);
//   - the allocation check, whose marking it does ahead
//     (chk_alloc_ahead_*, checker/alloc_check.h);
//   - the tree walk: a directory met is listed as the walk lists it, its
//     entries kept (checker/entry_queue.h) until the scan reaches the
//     records they name and checks them there with the walk's own tests;
//   - the orphan scan and the MFT-bitmap check, for which it notes in the
//     record table (checker/record_table.h) the names of each record to be
//     found and the bit each record should have.
// What it marks and notes is what those passes would find later only as
// long as nothing is written in between: the table is sealed at the end of
// the scan, and anything written after that (or during it) makes the later
// passes do all their own reading, as if there had been no scan.
//
// Memory: the cache (4 MiB), the entry queue (6 MiB), a byte of facts and
// four of queue per record, the noted listings of the directories, and the
// allocation check's window.
//
// The scan takes the place of the MFT read-ahead; -M (no read-ahead) leaves
// every pass to read for itself.
#pragma once

#include "checker/checker.h"

namespace oak {

struct Volume;

// Runs the scan; the results go to CheckRun.records, CheckRun.alloc_ahead
// and (the object-id work done) CheckRun.objid_done with
// CheckRun.objid_status. 0, or -1 when the scan could not start (the
// passes then do their own reading).
int chk_mft_scan(Volume* vol, CheckRun* run);

// Frees what the scan left in the run context.
void chk_mft_scan_release(CheckRun* run);

}  // namespace oak
