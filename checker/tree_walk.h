// The directory tree check: walks the tree depth by depth from the root (or
// a start directory), checks every index entry against the record it names,
// and treats a directory whose listing fails with EIO as broken: it is
// queued, and after the walk each queued directory loses its $I30 index and
// gets it rebuilt from a scan of the MFT. The same walk removes one flagged
// inode (CheckRun.target_ref) from the directories that list it, and the
// root and $Extend are rebuilt from nothing when their records are
// unusable. A file record that lost only its $STANDARD_INFORMATION gets a
// new one where a pass first opens it (here, the orphan scan, the plain
// record scan), so that it is kept and found by the normal paths.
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

// A node of a height-balanced binary search tree; items are owned by the
// tree's user and released through chk_tree_destroy's callback.
struct TreeNode {
  void* item;
  s32 height;  // 1 for a leaf
  TreeNode* left;
  TreeNode* right;
};

using TreeOrder = int (*)(const void* a, const void* b);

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
// A record flagged a directory that holds no directory index but an
// unnamed $DATA is a file whose flag is damage: the flag is cleared and
// the inode left dirty. True when it was; records below 16 are left.
bool chk_mend_directory_flag(Inode* ni);
int chk_check_index_entry(Inode* dir, Volume* vol, const u8* entry,
                          int from_unused_block, bool compare_sizes = true);
// 1 when the current depth's list holds the record under a name space that
// is -1, the same, or shares a bit with `name_space`; else 0.
int chk_depth_list_has(CheckRun* run, u64 record, s32 name_space);
// 1 when the entry's directory was noted already in this pass; else 0
// (and it is noted now). -1 with ENOMEM.
int chk_hardlink_seen(CheckRun* run, WalkEntry* entry);

// Removes one link of the inode (parent_ref -1 = unknown): the count, and
// while links remain one $FILE_NAME under the parent. Its record, its
// clusters and its $ObjId / $Reparse entries are given back only when no
// link remains. 0, or -1 with the first errno (EINVAL: the inode does not
// open).
int chk_delete_inode(CheckRun* run, Volume* vol, u64 parent_ref, u64 inode_ref);
// Deletes the run's current inode (CheckRun.inode), which another phase
// found broken: the tree check starts at its parent (when its first name
// has one), takes it out of every directory it lists it in and removes its
// links; when the check succeeds the record is freed even if links remain.
// CheckRun.target_ref, target_parent and found are cleared again. With
// rescan the run's search is freed first.
void chk_resolve_flagged_inode(CheckRun* run, int rescan);
// Rebuilds record 5 (the root) or 11 ($Extend) as an empty directory named
// `name` under `parent_ref`, with its index rebuilt from the MFT. 0, or -1
// with errno (EINVAL for another record, EIO when it cannot be rebuilt).
int chk_rebuild_system_dir(Volume* vol, CheckRun* run, u64 ref, u64 parent_ref,
                           const char* name);
// 0 when the attribute records of the raw record walk in bounds to the end
// marker with known types and bytes in use ends just after the marker;
// else 1.
int chk_record_attrs_sane(u32 record_size, const u8* record);
// Gives an in-use base record from 16 up that passes chk_record_attrs_sane
// and lacks only its $STANDARD_INFORMATION (no attribute list, a first
// $FILE_NAME that fits) a new one: times now, the file attributes of that
// name, security id 0 (the long form on NTFS 3.x); the record is written
// at once. 1 when it was, 0 when the record is not such a one (or has no
// room) and was left alone, -1 with errno (the record's read or write, the
// builder's).
int chk_restore_std_info(Volume* vol, u64 ref);
// Gives the root (record 5) or $Extend (11) the own name every reader
// expects ("." or "$Extend", under the root, in the Win32-and-DOS name
// space, as the formatter writes it) when its first $FILE_NAME says
// otherwise: a damaged name keeps its times, sizes and attributes; a
// missing one, or one too short to hold them, is made anew. The record is
// written at once. 1 when it was mended, 0 when the name was sound (or the
// record is not in use, has an attribute list, or fails
// chk_record_attrs_sane, and is left to the directory's other repairs), -1
// with errno (EINVAL for another record; the record's read or write, the
// builder's).
int chk_mend_system_dir_name(Volume* vol, u64 record);
// inode_fetch, with a record that fails with ENOENT for want of its
// $STANDARD_INFORMATION mended by chk_restore_std_info and opened again.
// When it is not mended: null with ENOENT. A record from 16 up that opens
// (so holds its own $STANDARD_INFORMATION, as only a base record does)
// and whose base reference names no base record listing it has the
// reference cleared, written at once.
Inode* chk_inode_fetch_mend(Volume* vol, u64 ref);
// Whether the attribute list of the base inode names record r. A list that
// cannot be read to its end is taken to name it.
bool chk_base_lists_record(const Inode* base, u64 r);

// The balanced tree.
TreeNode* chk_tree_insert(TreeNode* root, void* item, TreeOrder order);
TreeNode* chk_tree_find(TreeNode* root, const void* key, TreeOrder order);
void chk_tree_destroy(TreeNode* root, void (*release)(void*));
// Orders two u64 values: -1, 0 or 1.
int chk_u64_order(const void* a, const void* b);
// Release callback for items from malloc.
void chk_item_free(void* item);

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
// Frees every RangeNode of the list with its range.
void chk_range_list_clear(DListLink* head);
// Adds a name (at most 512 bytes) of a kind to a process-wide list: 0, or
// -1 with errno (EIO when the name is there with the same kind or kind -1,
// EINVAL for a longer name, ENOMEM).
int chk_name_list_add(const char* name, int kind);
void chk_name_list_clear();

}  // namespace oak
