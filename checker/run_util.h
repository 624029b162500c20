// Helpers every phase of oakrun uses: the time limit, the progress meter,
// the per-depth vector and a few small utilities.
#pragma once

#include <memory>

#include "checker/checker.h"

namespace oak {

struct AttrSearch;
struct Inode;
struct MftCache;
struct Volume;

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

// One record as a pass over the MFT meets it: the checked raw record (what
// mft_record_fetch gives) and whether inode_fetch would open it. A record
// of a plain shape (checker/record_shape.h) comes with its shape and no
// inode; any other with the inode opened over it where it lies, or why it
// does not open (open_errno is raw_errno when there is no raw record).
struct RecordShape;
struct ChkRecordAt {
  u8* raw = nullptr;
  int raw_errno = 0;
  const RecordShape* shape = nullptr;
  Inode* inode = nullptr;
  bool opens = false;
  int open_errno = 0;
};
// Reads record r (its bare number) through the cache, and takes its shape
// into `shape` or opens it in place into `storage`. An open inode is closed
// (inode_close_in_place) before the next call on the cache; the pointers
// hold until then.
void chk_record_at(Volume* vol, MftCache* cache, u64 r, Inode* storage,
                   RecordShape* shape, ChkRecordAt* at);

// $MFT:$BITMAP as the record walks read it: forward, in pieces of 1 MiB.
struct MftBitCursor {
  std::unique_ptr<u8[]> piece;  // allocated at the first read
  u8* borrowed = nullptr;       // a 1 MiB buffer to use instead, when set
  u64 bits_read = 0;    // bits read so far
  u64 piece_first = 0;  // the record of bit 0 of the piece
  bool ended = false;   // a read found the end of the bitmap
};
// Record r's bit: 1 or 0 (0 too past the end of the bitmap), or -1 when a
// read failed.
int chk_mft_bit_at(Volume* vol, MftBitCursor* cursor, u64 r);

// Frees every node of a list whose nodes are malloc'd blocks that start with
// their DListLink, and leaves the head empty.
void chk_list_free_all(DListLink* head);

}  // namespace oak
