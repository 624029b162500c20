// Crosslink repair (-b): the owners the allocation check found in the
// run's crosslink list on clusters an earlier owner claims get copies of
// their own. Crosslinked streams are moved to free clusters (cluster
// relocation) in steps of at most 1 MiB, the owner's record written after
// each; without room, or with -D ("delete-crosslinked") / -e
// ("delete-crosslinked-if-no-space"), a $DATA stream is deleted instead
// (the fallback). A crosslinked
// directory index ($I30) is dropped and rebuilt from the MFT; any other
// crosslinked index allocation is moved like a stream.
//
// Never touched: the data of $MFT, $MFTMirr, $Bitmap and $Boot (the volume
// reaches them without the owner's records, or at fixed places), and no
// system file (records below 16) loses its $DATA to the fallback.
//
// The clusters a move or a deletion gives back are the other owner's still:
// they are marked in $Bitmap again at once, so a repair that stops part way
// never leaves clusters in use marked free.
//
// The free-run list (CheckRun.free_runs) holds RangeNodes {first LCN,
// count} of the clear runs of $Bitmap in ascending order, built once per
// repair and emptied at its end.
#pragma once

#include "checker/alloc_check.h"
#include "checker/checker.h"
#include "core/types.h"

namespace oak {

struct AttrHandle;
struct Inode;
struct Volume;

// Repairs every entry of the run's crosslink list and empties it.
// *changed is set when an entry was worked on. 0 when every entry was
// parted from the clusters it shared; -1 when one was left crosslinked (no
// room and no fallback, a stream that never moves, an owner that does not
// open, a failed rebuild): the others are repaired all the same.
int chk_repair_crosslinks(Volume* vol, CheckRun* run, int* changed);

// Builds CheckRun.free_runs from $Bitmap in one pass of 4 KiB reads. 0, or
// -1 when a node cannot be allocated (the list then holds what was found).
int chk_collect_free_runs(Volume* vol, CheckRun* run);
// Reads min(wanted, data size - position) bytes of $Bitmap at position.
// *left = the clusters from this piece's first one to the volume's end,
// *read = the bytes read. 0 while more of the volume follows; -1 for the
// piece that reaches the end, for a read of nothing, a failure, or bad
// arguments (EINVAL).
int chk_read_bitmap_chunk(Volume* vol, u8* buffer, u64 wanted, u64 position,
                          u64* left, u64* read);
// A node holding {first LCN, count}, or null (ENOMEM).
RangeNode* chk_free_run_new(u64 count, u64 first_lcn);
// Frees every node with its range and leaves the list empty.
void chk_free_run_list_clear(DListLink* head);
// The smallest free run of at least `need` clusters (the earlier of equal
// ones; an exact fit at once), or null. With a hint >= 0 the walk stops at
// the first run past the hint once a candidate exists.
RangeNode* chk_find_free_run(CheckRun* run, u64 need, s64 hint);
// Clusters in 1 MiB (at least 1).
u64 chk_clusters_per_mib(const Volume* vol);

// Moves the entry's crosslinked stretches of the owner's attribute to a
// free run, or falls back when none is large enough or the move fails. 0,
// or -1 with errno when the crosslink stays: ENOSPC (no room, and the
// fallback may not drop the stream), EPERM (a stream that never moves),
// EIO (damage, or a failed move or fallback).
int chk_relocate_crosslinked(Volume* vol, Inode* owner, CrosslinkEntry* entry,
                             CheckRun* run);
// Moves the stretches one after another to target_lcn onward, at most
// 1 MiB at a time, writing the owner back after each piece. 0 or -1.
int chk_copy_crosslinked_runs(Volume* vol, AttrHandle* stream, Inode* owner,
                              CrosslinkEntry* entry, u64 target_lcn);
// cluster_reloc_move_range with these values; 0 or -1.
int chk_move_clusters(AttrHandle* stream, u64 vcn, u64 target_lcn, u64 count);
// With -D or -e (and not for a system file) the stream is dropped; else
// nothing changes. 0 or -1.
int chk_crosslink_fallback(CheckRun* run, Inode* owner, CrosslinkEntry* entry);
// Deletes the stream; a file left without an unnamed $DATA gets an empty
// one. 0 or -1.
int chk_drop_crosslinked_data(Inode* owner, CrosslinkEntry* entry);
// Rebuilds the directory's $I30 index from the MFT beside the old one
// (chk_rebuild_dir_index), whose clusters go back but for those the
// crosslink shares with another file. 0, or -1 with errno (EIO when the
// old allocation cannot be opened, the rebuild's errno; the old index is
// then in place).
int chk_rebuild_crosslinked_index(Volume* vol, Inode* dir,
                                  CrosslinkEntry* entry, CheckRun* run);

}  // namespace oak
