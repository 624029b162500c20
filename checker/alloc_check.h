// The cluster-allocation check: rebuilds the cluster bitmap from what the
// files claim, compares it with $Bitmap and rewrites $Bitmap when they
// differ; also the bad-cluster count and the run's list of crosslinked
// owners (CrosslinkEntry) that the crosslink repair works on.
//
// The computed bitmap lives in CheckRun.window. Bit k of the buffer is
// cluster k in the single-window modes and cluster
// 8 x window.size x window.current + k in chunked mode (-w, -u short of
// memory), where every chunk costs one walk over the MFT. Bit order within a
// byte is that of $Bitmap; bits at or past the cluster count are 1.
//
// CheckRun.crosslink_list (with -b): one CrosslinkEntry per owner met
// second on clusters already claimed, identified by (record, type, name);
// each holds its crosslinked stretches as RangeNodes {first VCN of the
// attribute, count}. The crosslink repair uses the same RangeNode for free
// runs {first LCN, count}.
#pragma once

#include "checker/checker.h"
#include "core/list.h"
#include "core/types.h"

namespace oak {

struct Device;
struct Volume;

// The 16-byte range a RangeNode owns.
struct ClusterRange {
  u64 start;  // first VCN of a crosslinked stretch, or first LCN of a free run
  u64 count;  // clusters
};

// A node of a circular list of ranges (CrosslinkEntry.ranges, the free runs
// of the crosslink repair). Allocated with malloc, the range too.
struct RangeNode {
  DListLink link;
  ClusterRange* range;  // owned
};

// One owner of crosslinked clusters, in CheckRun.crosslink_list.
struct CrosslinkEntry {
  DListLink link;      // in CheckRun.crosslink_list
  u64 file_ref;        // MFT record number of the owning inode
  u32 type;            // attribute type (0x80 $DATA, 0xA0 $INDEX_ALLOCATION)
  u16* name;           // owned copy, or EmptyName when unnamed
  u32 name_len;        // UTF-16 units
  u64 clusters;        // sum of the counts of its ranges
  DListLink ranges;    // RangeNodes, in the order found
};

// 0; -1; or a negative errno when writing $Bitmap failed. Every in-use base
// record is marked, whatever its $MFT:$BITMAP bit says, and so is every
// in-use extension record whose base is gone. The crosslink list is emptied
// first; a stretch cut by a chunk edge is noted as one. In a record from
// 16 up, an attribute whose runs are damaged (EIO) is mended and the file
// kept: a stream, descriptor, reparse point, $EA or logged utility stream
// goes (an unnamed stream is emptied); a directory's $I30 is rebuilt from
// its children's names; a view index of $Extend starts again empty and the
// object-id pass refills it. Any other damaged attribute, or attributes
// that cannot be walked, hand the record to chk_resolve_flagged_inode.
// After either the marking starts again from nothing. An in-use base
// record that does not open, damage below record 16, damage that survives
// its repair, a repair that fails and every other failure end the check
// with -1 before the bitmap is written. $Bitmap is never written over a
// cluster of its own that another attribute maps too: without -b the check
// then fails (EIO); with -b it leaves $Bitmap for the check after the
// crosslink repair. The comparison (not the marking) stops at the
// time limit; a chunked check stops between chunks.
int chk_alloc_check(Volume* vol, CheckRun* run);
// The claim of the clusters in use: the marking of chk_alloc_check, made
// before any pass may take clusters, so that nothing given out during the
// check lands on a file's data. Every cluster a record maps that $Bitmap
// calls free is set there; no bit is cleared and nothing is mended or
// deleted (damaged runs are left to chk_alloc_check). It fails as
// chk_alloc_check does, also when $Bitmap's own clusters are shared.
//
// chk_alloc_claim_arm sets the claim on the volume's device: it is made on
// the run's first change of the volume (a write, or a cluster taken or
// given back), before that change, on the volume as it was when armed. A
// claim that fails refuses that change and every later one to the end of
// the run's clean-up, and chk_alloc_claim_settle, which the driver calls
// after every phase, hands over its result (0 while none failed) to end
// the run with; chk_alloc_claim_release(the device, or null once it is
// gone) ends the refusal after the clean-up. The
// allocation check makes a claim still pending itself, or takes its own
// marking made ahead for it (the same marking of the same volume, whose
// window then holds every bit the claim would set); chk_alloc_claim_finish
// makes it at the end of a run that stopped before. So a clean volume,
// which nothing changes, never pays the claim's walk. 0, or -1 with EINVAL
// (nothing to claim on); the claim itself: 0, -1, or minus the errno of a
// failed write of $Bitmap.
int chk_alloc_claim_arm(Volume* vol, CheckRun* run);
int chk_alloc_claim_settle();
int chk_alloc_claim_finish();
void chk_alloc_claim_release(Device* dev);

// The marking of the check done ahead, by a pass over the records that
// visits each in order once (the shared MFT scan): begin chooses and
// allocates the window as the check would (null when it cannot: the check
// then does everything itself), each record is handed over in order, and
// end says whether every record was. The first chk_alloc_check after it
// takes the marking as its own when nothing was written to the device
// since the record table was sealed; otherwise it marks from nothing, as
// it does when a record meets damage, a crosslink or a failure here. The
// options the choice of a window rewrites are as they were before begin
// until the marking is taken. CheckRun.alloc_ahead holds it in between.
struct ChkRecordAt;
AllocAhead* chk_alloc_ahead_begin(Volume* vol, CheckRun* run);
void chk_alloc_ahead_record(AllocAhead* ahead, Volume* vol, CheckRun* run,
                            u64 record, bool bit, const ChkRecordAt& at);
void chk_alloc_ahead_end(AllocAhead* ahead, Volume* vol, CheckRun* run,
                         bool complete);
void chk_alloc_ahead_free(AllocAhead* ahead);

// Calls `callback` with CheckRun.inode on every in-use base record whose
// $MFT:$BITMAP bit is set; records that do not open are skipped. 0, or -1
// when $MFT:$BITMAP cannot be read or a callback fails.
int chk_for_each_record(Volume* vol, CheckRun* run,
                        int (*callback)(Volume*, CheckRun*));
// Marks the clusters of CheckRun.inode into CheckRun.window (a callback of
// the record walk); does nothing while CheckRun.target_ref is set. 0 or -1.
// Inside the check's own walk (CheckRun.alloc_pass set) damaged runs are
// left to that walk to mend or delete; outside it they fail the call.
int chk_mark_inode(Volume* vol, CheckRun* run);

// A zero-filled window of ceil(bits / 8) bytes with bits from `bits` on set.
// 0, or -1 with ENOMEM.
int chk_bitmap_window_alloc(BitmapWindow* w, u64 bits);
// Sets every bit of the window from first_bit to its end.
void chk_bitmap_set_from(u64 first_bit, BitmapWindow* w);

// A search standing on the $DATA attribute of `inode` named `name` (locale
// text). 0, or -1 with errno (ENOENT when there is none).
int chk_attr_search_named(Inode* inode, const char* name, AttrSearch** out);
// Number of bad clusters, or -1.
int chk_count_bad_clusters(Volume* vol);
// The run's crosslink list (CheckRun.crosslink_list): a run cleared to
// zero holds an empty one.
DListLink* chk_crosslink_list(CheckRun* run);
// Frees every entry of the run's crosslink list with its ranges and name,
// and leaves it empty.
void chk_crosslink_list_clear(CheckRun* run);
// A new node owning {start, count}; null with errno ENOMEM.
RangeNode* chk_range_node_new(u64 count, u64 start);

}  // namespace oak
