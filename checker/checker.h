// The records every phase of oakrun shares: the options record filled once
// from the command line, the run context handed to each phase, the per-depth
// vector of walk lists and the progress meter.
#pragma once

#include <unordered_set>

#include "core/list.h"
#include "core/types.h"

namespace oak {

struct Inode;
struct AttrSearch;
struct TreeNode;
struct RecordTable;
struct MftCache;
struct AllocAhead;
struct AllocPass;

// The options record: cleared before parsing; progress, mft_readahead,
// sync_device, alloc_check and orphan_check start at 1. Counting fields are
// raised once per occurrence; only whether they are zero matters.
struct CheckOptions {
  s32 force;                           // -f
  s32 progress;                        // -P clears
  s32 automatic_repair;                // -a
  s32 fast_check;                      // -c
  s32 mount_check_only;                // -m
  s32 simulate;                        // -s
  s32 mft_readahead;                   // -M clears
  s32 sync_device;                     // -S clears
  s32 alloc_check;                     // -C clears
  s32 orphan_check;                    // -O clears
  s32 delete_crosslinked;              // -D
  s32 delete_crosslinked_if_no_space;  // -e
  s32 crosslinked_check;               // -b
  s64 start_inode;                     // -i (0 = none)
  s64 timeout_seconds;                 // -t (0 = none)
  const char* device_path;             // the operand (points into argv)
  const char* start_path;              // -F (points into argv)
  s32 automatic_mem;                   // -u
  s64 mem_limit_mib;                   // -w
  s32 playlog;                         // -p
};

// The process-wide options, filled by chk_parse_options.
extern CheckOptions chk_options;

// The in-memory cluster bitmap of the allocation check, or one chunk of it.
struct BitmapWindow {
  u64 size;       // bytes of the buffer
  u64 remainder;  // bitmap bytes modulo the chunk size (chunked mode)
  u8* buffer;     // zero-filled, owned; freed by the driver between checks
  u64 chunks;     // number of chunks (chunked mode)
  u64 current;    // chunk being checked, from 0
  u32 last_chunk; // 1 while the last chunk is checked
  // The pages (kWindowPage bytes) of the buffer a marking wrote to, a bit
  // each, kept in the same allocation after the buffer; null when not
  // kept (every page may then hold marks). Pages never written stay
  // untouched: a sparse volume's window costs the memory it marks.
  u8* touched;
};
constexpr u64 kWindowPage = 4096;

// A resizable array of list heads, one per directory depth. capacity is
// always a multiple of 16.
struct DepthVector {
  DListLink** slots;
  u64 count;
  u64 capacity;
};

// Progress of a record loop; lives on the stack of the phase. Nothing is
// printed: standard output is only flushed as the loop advances.
struct ProgressMeter {
  u64 start;
  u64 stop;
  s32 resolution;  // always 100
  s32 flags;       // bit 0: show
};

// Bit 0 of CheckRun.flags.
constexpr u32 kRunProgress = 0x1;

// The run context: one per run, owned by main, cleared before the first
// phase and passed to every phase.
struct CheckRun {
  Inode* inode;            // record being walked by the record iterator
  Inode* objid_inode;      // the opened $ObjId, or none
  AttrSearch* search;      // search over the walked inode
  u64 used_clusters;
  u32 crosslinked;
  u32 marked;
  u32 flags;               // kRunProgress
  u64 record_filter;       // start record of the tree check (0 = none)
  BitmapWindow window;
  DListLink free_runs;     // free cluster runs for crosslink relocation
  // The allocation check's walk in progress (checker/alloc_check.cc), or
  // null between its walks.
  AllocPass* alloc_pass;
  // Owners of crosslinked clusters the last allocation check found (-b
  // only), reached through chk_crosslink_list (checker/alloc_check.h).
  DListLink crosslink_list;
  u8 found;
  u64 target_ref;
  u64 target_parent;
  u8 root_rebuilt;
  u32 mft_bitmap_recheck;  // asks for a second MFT-bitmap pass
  u32 relocated;           // crosslinked data moved in the last round
  s32 depth;
  u64 found_dir_seq;
  u64 orphan_seq;
  DepthVector depth_lists;
  DListLink rebuild_list;
  TreeNode* visited;
  s32 start_time;          // time() when the run started
  u32 timed_out;           // sticky
  // What the shared MFT scan learned and did ahead (checker/mft_scan.h);
  // all owned, null without a scan, freed at clean-up.
  RecordTable* records;    // facts of each record (checker/record_table.h)
  AllocAhead* alloc_ahead; // the allocation check's marking, done ahead
  MftCache* walk_cache;    // the tree walk's pieces of $MFT
  s32 objid_status;        // the object-id work's result, when done ahead
  u8 objid_done;           // the scan did the object-id pass's work
  // The security ids one rebuild of $Secure's indexes has indexed
  // (chk_id_set_add, checker/metadata.h).
  std::unordered_set<u32> id_set;
};

}  // namespace oak
