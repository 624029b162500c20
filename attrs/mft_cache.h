// A cache of pieces of $MFT:$DATA for readers that visit many records (a
// pass over the whole MFT, a walk of the directory tree): a piece is a run
// of consecutive records read in one call, each record freed of its update
// sequence protection the first time it is asked for and checked as
// mft_record_fetch checks it. A piece is as large as the reader's steps
// make worth while: one that follows on from the last piece read is twice
// its size (up to kMftCacheMaxPiece), any other starts small again, aligned
// on its size, so a reader going through the MFT in order reads it in large
// pieces and one that jumps about reads little more than it uses.
//
// Pieces hold what the device held when they were read: every piece goes
// when the device has been written since (Device.writes), so a reader never
// sees a record older than the last write. A record handed out stays where
// it lies until the next call on the cache.
#pragma once

#include "core/mft.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct MftCache;

// Largest piece, and the bytes all pieces may take together by default.
constexpr u32 kMftCacheMaxPiece = u32{1} << 20;
constexpr u32 kMftCacheDefaultBytes = u32{4} << 20;

// A cache of at most max_bytes (at least two largest pieces, the two that
// a reader going in order takes turns in; what is left over holds small
// pieces) over the volume's $MFT:$DATA, whose largest piece is max_piece
// bytes (at most kMftCacheMaxPiece, at least a record). Null with ENOMEM,
// EINVAL without a volume or $MFT.
MftCache* mft_cache_new(Volume* vol, u32 max_bytes = kMftCacheDefaultBytes,
                        u32 max_piece = kMftCacheMaxPiece);
void mft_cache_free(MftCache* cache);

// The record mref_record(ref), its protection removed and checked as
// mft_record_fetch checks it (the sequence number against ref's when not
// 0): a pointer into the cache, or null with mft_record_fetch's errno
// (ESPIPE past the initialised records, EIO for a torn or damaged record,
// the read's errno). A record whose piece cannot be read whole is read on
// its own, so each record gets the answer a read of it alone would give.
u8* mft_cache_record(MftCache* cache, MftRef ref);

// Forgets every piece (the next call reads again).
void mft_cache_drop(MftCache* cache);

// Records the volume's $MFT:$DATA holds in its initialised part.
u64 mft_cache_record_count(const MftCache* cache);

}  // namespace oak
