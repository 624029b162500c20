// The cluster allocator: hands out clusters of a mounted volume by setting
// bits of $Bitmap (Volume.bitmap_data) and gives them back by clearing
// them, keeping Volume.free_cluster_total in step.
//
// The volume is cut into three zones around the MFT zone, each with its
// search position and a bit in Volume.zone_full_bits once a search found it
// full:
//
//   ZONE_BELOW 0x4  [0, mft_reserve_begin)                cursor_below
//   ZONE_MFT   0x1  [mft_reserve_begin, mft_reserve_end)  cursor_mft
//   ZONE_ABOVE 0x2  [mft_reserve_end, cluster_count)      cursor_above
//
// A claim searches its starting zone from the position to the zone end and
// then from the zone start, 512 bytes of $Bitmap (4096 clusters) at a time,
// taking the longest free run of each window first; then the other zones
// (above: below, MFT zone; below: above, MFT zone; MFT zone: above, below).
// No cluster at or past Volume.cluster_count is ever handed out, whatever
// the padding bits of $Bitmap say. Runlists built here end with {VCN after
// the last run, RUN_UNMAPPED, 0}, are allocated in 4096-byte steps and
// belong to the caller (free).
#pragma once

#include <cstddef>
#include <vector>

#include "core/runlist.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct AttrHandle;

// A runlist of `count` clusters whose first element has VCN start_vcn, or
// null with errno: EINVAL (no volume or $Bitmap handle, negative count,
// start_lcn below -1, zone not 0 or 1), ENOSPC (no free cluster left: every
// zone is then marked full), ENOMEM, or the bitmap I/O's errno (EIO when a
// window write-back wrote nothing). start_lcn -1 starts at a search
// position (zone 0: the MFT zone's, 1: the upper zone's); a given start_lcn
// is honoured within its first window, then the zone's position takes
// over. Count 0 gives a runlist of only the end element. On failure every
// cluster taken is given back. Under VS_REPAIR_MODE the free total is left
// alone.
RunEntry* cluster_claim(Volume* vol, s64 start_vcn, s64 count, s64 start_lcn,
                        int zone);

// Frees every real run of the runlist up to its length-0 element (holes and
// unmapped elements are skipped). 0, or -1 with errno: EIO (a run outside
// the volume: nothing is freed then), or the first clearing failure, which
// stops the walk. What was freed is added to the free total either way.
int cluster_release_runlist(Volume* vol, const RunEntry* runlist);
// Frees count clusters from lcn; a negative lcn frees nothing. 0, or -1
// with errno (EIO for a run outside the volume).
int cluster_release_run(Volume* vol, s64 lcn, s64 count);
// Frees the runs of a list one by one. A run whose clearing fails is tried
// once more: a failed bitmap write leaves its bits as they were, and a run
// left allocated but mapped by nothing is a leak. *done (when given) counts
// the runs freed before the first that would not go. 0, or -1 with that
// run's errno (EIO when it set none).
int cluster_release_runs(Volume* vol, const std::vector<RunEntry>& runs,
                         std::size_t* done = nullptr);
// Frees the clusters of VCNs [start_vcn, start_vcn + count) of the
// attribute (count -1: to the end), mapping its runs as needed. The number
// of clusters freed (holes count nothing), 0 when start_vcn lies past the
// end, or -1 with errno: EINVAL (bad arguments), EIO (an unmapped element,
// a run outside the volume, count reaching past the runlist), or the
// mapping's or clearing's errno. Clusters freed before a failure are added
// to the free total.
s64 cluster_release_attr_range(Volume* vol, AttrHandle* handle, s64 start_vcn,
                               s64 count);

// Search positions: lcn >= end resets the position to start; lcn in
// [start, end) becomes it; lcn below start leaves it.
void cluster_zone_pos_clamp(s64 start, s64 end, s64* position, s64 lcn);
// The clamp on the zone's position (1: MFT zone, bounds [mft_start_lcn,
// mft_reserve_end); 2: upper zone; any other value: lower zone).
void cluster_zone_pos_advance(Volume* vol, u8 zone, s64 lcn);
// Pins runs (their lcn and length; the array stays the caller's and must
// outlive the pin): until the volume is pinned again, no release of this
// allocator clears a cluster of them, and the free total counts only what
// it did clear. For clusters another file maps too: the checker's crosslink
// repair moves or drops one owner's stream, whose release must not give
// the other owner's clusters back, not even until a later write sets them
// again. cluster_pin_runs(vol, nullptr, 0) ends the pin.
void cluster_pin_runs(Volume* vol, const RunEntry* runs, std::size_t count);

// A run starting at lcn is about to be freed: a zone holding lcn that is
// marked full is unmarked and its position moved there.
void cluster_note_freed(Volume* vol, s64 lcn);

// Bit index of the start of the longest run of clear bits in the n bytes
// (the first of equally long runs), -1 when every bit is set.
s64 cluster_longest_free_run(const u8* buffer, int n);

// Writes count bytes of buffer at byte `position` of $Bitmap when *dirty
// is set, and clears it. 0 (also when clean), or -1 with errno: EIO for a
// short write or one of nothing, else the write's errno.
int cluster_bitmap_flush(Volume* vol, s64 position, s64 count, const u8* buffer,
                         u8* dirty);

// Trace hook for runlists given back by a failed claim; does nothing.
void runlist_trace(const RunEntry* runlist);

}  // namespace oak
