// Cluster relocation: moves part of a non-resident attribute to other
// clusters of the volume. The target clusters are claimed, the data copied
// on the device, the runlist pointed at the new clusters and stored as
// mapping pairs, and only then the old clusters freed, so that every step
// leaves the attribute readable on disk. Used by oakrun's crosslink repair.
//
// The runlist edited is the handle's own (AttrHandle.runlist, mapped in
// full first); an element is split in place when only part of it moves,
// and the handle follows the array when growing it moves it.
//
// Unmovable: holes and unmapped runs, and the unnamed $DATA of $MFT,
// $MFTMirr, $Bitmap and $Boot (the volume maps those through handles of its
// own, or at fixed places, which a move would leave behind).
#pragma once

#include "core/runlist.h"
#include "core/types.h"

namespace oak {

struct AttrHandle;
struct Volume;

// Moves the clusters of VCNs [vcn, vcn + count) to [target_lcn, target_lcn +
// count). 0 when all of them moved; -1 with errno otherwise: EINVAL (bad
// arguments, a resident handle, a range not wholly over mapped clusters),
// EPERM (a volume's own stream), ENOSPC (the target is not free as one
// run), or the errno of the mapping, copy, store or release. A failure
// leaves the elements already moved where they went; the part of the
// target no element points to is freed again.
int cluster_reloc_move_range(AttrHandle* handle, s64 vcn, s64 target_lcn,
                             s64 count);

// Claims exactly [lcn, lcn + count): 0, or -1 with errno (ENOSPC when the
// allocator could not hand out that run; nothing stays claimed then). The
// allocator honours a start LCN only within its first bitmap window, so a
// run succeeds only when it lies within 4096 clusters of lcn rounded down
// to a multiple of 8.
int cluster_reloc_claim_exact(Volume* vol, s64 lcn, s64 count);

// Moves the first `wanted` clusters of element `index` of *runlist (which
// must be &handle->runlist) to target_lcn, splitting the element when it is
// longer. *moved is the number of clusters the attribute now maps at the
// target (set even when the call fails after storing the runlist). 0 or -1.
int cluster_reloc_move_run_part(RunEntry** runlist, s64 target_lcn,
                                s64 wanted, AttrHandle* handle, int index,
                                s64* moved);

// Cuts element index - 1 at vcn: it keeps the clusters before vcn and a new
// element `index` holds the rest. 0, or -1 with errno (EINVAL when vcn does
// not lie inside a real run of that element, ENOMEM).
int cluster_reloc_split_run(RunEntry** runlist, s64 vcn, AttrHandle* handle,
                            int index);

// Copies element `index` (exactly `count` clusters long) to target_lcn,
// points it there, stores the mapping pairs and frees the old clusters.
// A failed copy or store puts the runlist and the records back as they
// were. *moved is count once the store succeeded (a failing release of the
// old clusters then still returns -1), else 0. 0 or -1 with errno.
int cluster_reloc_move_run(AttrHandle* handle, RunEntry** runlist, int index,
                           s64 target_lcn, s64 count, s64* moved);

// Copies count clusters from src_lcn to dst_lcn through a buffer of at most
// 32 KiB. 0, or -1 with errno: EINVAL (negative values), EIO (a range
// outside the volume, a short transfer), ENOMEM, or the device's errno.
int cluster_reloc_copy_data(Volume* vol, s64 dst_lcn, s64 src_lcn, s64 count);

// Gives element `index` (VCN vcn, `length` clusters) the LCN new_lcn and
// merges it with one neighbour whose real run it continues: the previous
// element first, else the next. Holes and unmapped elements never merge.
// Always 0.
int cluster_reloc_set_lcn(s64 vcn, s64 new_lcn, s64 length, RunEntry* runlist,
                          int index);

}  // namespace oak
