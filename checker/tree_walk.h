// The directory tree check: walks the tree depth by depth from the root (or
// a start directory), checks every index entry against the record it names,
// and treats a directory whose listing fails with EIO as broken: it is
// queued, and after the walk each queued directory loses its $I30 index and
// gets it rebuilt from a scan of the MFT. The same walk removes one flagged
// inode (CheckRun.target_ref) from the directories that list it
// (checker/delete_inode.h), and the root is rebuilt from nothing when its
// record is unusable (checker/system_dir.h). A file record the walk meets
// is mended where that keeps the file (checker/record_mend.h).
//
// Per-depth lists: CheckRun.depth_lists slot 0 holds the start directory's
// WalkEntry, slot d the directories found in a directory of depth d - 1.
// CheckRun.visited holds every directory queued in this pass, so a
// directory reached twice (Win32 and DOS names, hard links, a cycle of
// damaged indexes) is queued and walked once; a name that reaches it again
// in another directory, or beside its first name but not as that name's
// twin, is taken out of its index and of the directory's record after the
// walk (a directory has one parent, and a cycle ends there).
#pragma once

#include <map>
#include <vector>

#include "checker/checker.h"
#include "checker/delete_inode.h"
#include "core/list.h"
#include "core/types.h"

namespace oak {

struct DirReplay;
struct EntryQueue;
struct Inode;
struct RecordShape;
struct Volume;

// One queued directory of a depth list (zero-filled when created).
struct WalkEntry {
  DListLink link;     // in the list of its depth
  Inode* inode;       // open inode, or null until it is walked
  u64 record;         // record number, sequence cleared
  s32 depth;          // CheckRun.depth when it was queued
  s32 name_space;     // NameSpaceCode of its index entry; -1 matches any
};

// A name of a directory met again in a pass, in another directory than the
// one that listed it first (or beside it, but not as its DOS or Win32 twin):
// a directory has one parent, so this name is taken out.
struct SecondName {
  u64 dir;     // the directory that lists it
  u64 record;  // the directory it names
  u8 name_space;
  std::vector<u8> name;  // UTF-16LE
};

// Where a directory was first met in a pass: the directory that listed it
// and the name space of that entry.
struct FirstMet {
  u64 dir;
  u8 name_space;
};

// The context of one listing and its callback.
struct WalkDirent {
  Volume* volume;
  u8 from_unused_block;  // the entry delivered comes from a free INDX block
  u8 saw_target;         // this listing named CheckRun.target_ref
  u64 listing;           // record of the directory being listed
  // One directory record per name of the target seen in this pass.
  std::vector<u64>* target_dirs;
  u64 start_inode;       // the start record of the tree check (0 = none)
  CheckRun* run;
  std::map<u64, FirstMet>* first_met;      // by directory record; may be null
  std::vector<SecondName>* second_names;   // may be null
  // When set, the listing checks nothing: it keeps each entry of the root
  // and of the used blocks for the shared MFT scan, and delivers them to a
  // callback that notes the subdirectories in `replay`.
  EntryQueue* prelist = nullptr;
  DirReplay* replay = nullptr;
  // The directory being listed is $Extend or lies below it: the system
  // keeps the sizes in those entries as it likes (Windows leaves the data
  // size of its transaction logs at 0), so they are not compared.
  u8 in_system_tree = 0;
};

// Deepest directory the walk descends into; a deeper one is left unlisted.
constexpr s32 kWalkMaxDepth = 4096;
// Passes of one tree check before it gives up with EIO.
constexpr int kTreeMaxPasses = 4096;

// Checks the tree. start_ref: a directory (MFT reference, -1 = none) whose
// index is to be rebuilt unread; start_inode: the record of the directory
// to walk from (0 = none). 0, or -1 with errno (ENOTDIR when the start is
// not a directory, EIO when the root cannot be rebuilt or 4,096 passes did
// not settle the tree).
int chk_check_dir_tree(Volume* vol, CheckRun* run, u64 start_ref,
                       u64 start_inode);
// Lists `dir` and walks every directory found in it, depth by depth. A
// broken directory (listing failed with EIO) and one that lists the target
// are queued on CheckRun.rebuild_list. 0 or -1.
int chk_walk_dir(Inode* dir, s32 name_space, WalkDirent* ctx, CheckRun* run,
                 u64 start_ref, u64 start_inode);

// Lists the directory like dir_list (same positions and callback), with
// every entry checked by chk_check_index_entry first and the free INDX
// blocks read too (their entries delivered with from_unused_block set). 0,
// or -1 with errno: EIO for any damage (a root whose entries do not add up
// to its index length, an entry that fails its check, a used block that
// does not read or check), ENOTDIR, EINVAL, ENOMEM, or the callback's.
int chk_readdir(Inode* dir, s64* position, WalkDirent* ctx,
                int (*callback)(void*, const u16*, u8, u8, s64, u64, u32));
// The listing callback of the walk (a DirListCallback with a WalkDirent).
int chk_walk_filldir(void* ctx, const u16* name, u8 name_length, u8 name_space,
                     s64 position, u64 mref, u32 type);
// 0 when the entry (whose key holds its whole name) names a record that is
// in use with the entry's sequence number and has a $FILE_NAME equal to the
// key under this directory; sizes that differ from a file's non-resident
// $DATA refresh its directory entries (unless !compare_sizes). From a free
// block a record that does not open, or sizes that differ, are accepted.
// Else -1.
int chk_check_index_entry(Inode* dir, Volume* vol, const u8* entry,
                          int from_unused_block, bool compare_sizes = true);
// 1 when the current depth's list holds the record under a name space that
// is -1, the same, or shares a bit with `name_space`; else 0.
int chk_depth_list_has(CheckRun* run, u64 record, s32 name_space);
// 1 when the entry's directory was noted already in this pass; else 0
// (and it is noted now). -1 with ENOMEM.
int chk_hardlink_seen(CheckRun* run, WalkEntry* entry);

// Frees the walk's pieces of $MFT (CheckRun.walk_cache); the next walk
// reads them again.
void chk_tree_walk_release_cache(CheckRun* run);

// For the shared MFT scan, which meets the directory `dir` (its record
// number `scanned` so far): lists it as the walk does and keeps each entry
// of its root and used blocks that names a record past it in `queue`; an
// entry naming a record the scan has met, or that is not kept, marks that
// record unchecked in CheckRun.records. 0 when the whole listing went
// through (the directory may then be marked listed), -1 with errno.
int chk_prelist_dir(Volume* vol, CheckRun* run, Inode* dir, EntryQueue* queue);
// Whether the inode has an unnamed $DATA, searched without allocating (for
// an inode opened in place); errno is kept.
bool chk_has_unnamed_data(Inode* ni);
// chk_check_index_entry's tests on the record `rec` (read and checked as
// mft_record_fetch gives it) for the entry `entry` of directory `dir`
// (sequence number dir_seq) from the root or a used block: 0 when the
// entry passes them without a change (its name, when found under a parent
// reference the orphan scan would open, is confirmed in CheckRun.records),
// 1 when only the full check can tell. `shape`, when given, is the shape
// of rec already taken (null: rec is taken as it comes); `sizes` as
// chk_check_index_entry's compare_sizes.
int chk_entry_check_record(Volume* vol, CheckRun* run, u64 dir, u16 dir_seq,
                           const u8* entry, u8* rec,
                           const RecordShape* shape = nullptr,
                           bool sizes = true);

// List operations (each head is left empty).
// Releases the entry's inode when set and frees it.
void chk_queued_dir_free(WalkEntry* entry);
void chk_depth_list_clear(DListLink* head);
// Frees every node of the rebuild list.
void chk_mref_list_clear(DListLink* head);

}  // namespace oak
