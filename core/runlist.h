// Runlists and mapping pairs: the in-memory map of a non-resident
// attribute's clusters (an array of RunEntry), its on-disk encoding inside
// attribute records (mapping pairs), lookups and cuts, merging the runlists
// of several extent records, array management, and byte I/O straight
// through a runlist.
//
// RunEntry (in memory): {vcn, lcn, length}, all s64, in VCN order and
// contiguous (each vcn is the previous vcn + length). The last element is
// the terminator, length 0, its vcn the end of the described range and its
// lcn RUN_END (the attribute's allocation ends here) or RUN_UNMAPPED (later
// extents may follow). A runlist may start with an RUN_UNMAPPED element
// covering VCN 0 up to its first described run.
//
// Arrays are malloc'd in whole 4096-byte steps (170 elements per step) and
// reallocated only when the rounded size changes; release them with free.
//
// Mapping pairs, inside an attribute record from AttrHeader.pairs_offset to
// at most AttrHeader.length:
//
//   byte 0      header: low nibble L = length field bytes (1..8),
//                       high nibble F = LCN field bytes (0..8); 0 = end
//   1 .. L      run length in clusters, signed little-endian
//   L+1 .. L+F  LCN delta from the previous pair that had an LCN field
//               (the first relative to 0), signed little-endian
//
// F = 0 is a hole (written so from major version 3 on). Below version 3 a
// hole is written as a delta that lands on LCN -1, and the next delta is
// taken from -1; the decoder accepts both. Each value uses the fewest
// bytes whose two's-complement reading gives it. The first pair's VCN is
// AttrHeader.lowest_vcn.
//
// The record's AttrHeader.length bytes must be readable (the attribute
// search checks that a record lies inside its MFT record); everything the
// record says beyond that is checked here, and damage is EIO.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;

struct RunEntry {
  s64 vcn;     // first virtual cluster of the run within the attribute
  s64 lcn;     // first logical cluster on the volume, or a special value
  s64 length;  // clusters; 0 marks the terminator

  bool operator==(const RunEntry&) const = default;
};

// Special LCN values.
constexpr s64 RUN_HOLE = -1;      // sparse run: reads as zeros, no clusters
constexpr s64 RUN_UNMAPPED = -2;  // exists, mapping lies in another extent
constexpr s64 RUN_END = -3;       // terminator: the attribute ends here
constexpr s64 RUN_BAD_ARG = -4;   // runlist_lcn_at only: negative VCN

// Allocation step of runlist arrays.
constexpr std::size_t kRunlistStep = 4096;

// Decoding of the attribute record at rec (its AttrHeader bytes).
// runlist_from_pairs_new takes the geometry from the volume;
// runlist_from_pairs takes it directly (the version does not change the
// decoding). With an existing runlist the new runs are merged into it
// (runlist_combine) and the result replaces it; on failure the existing
// runlist is untouched and still the caller's. Null with errno: EINVAL for
// a null or resident record or a negative lowest VCN, EIO for damaged
// pairs or for runs beyond the attribute's allocated size (a later extent
// reaching past an existing RUN_END terminator, a first extent whose size
// ends before runs already loaded), ENOMEM, or the merge's error. Once the
// runs reach the allocated size the result ends with RUN_END, whatever the
// order the extents came in.
RunEntry* runlist_from_pairs_new(const Volume* vol, const u8* rec,
                                 RunEntry* existing);
RunEntry* runlist_from_pairs(int major_version, int cluster_shift,
                             const u8* rec, RunEntry* existing);

// Merges src into dst: src's described runs (its holes and real runs)
// replace the unmapped part or hole of dst that they fall in. src is
// consumed and dst reallocated on success; on failure both stay the
// caller's and unchanged: null with EINVAL (a runlist out of order, or a
// source that describes nothing), ERANGE (the source overlaps real runs of
// dst, or reaches past the element it starts in other than at dst's end) or
// ENOMEM. A null dst returns src (prefixed with an unmapped element when it
// does not start at VCN 0); a null src returns dst.
RunEntry* runlist_combine(RunEntry* dst, RunEntry* src);

// LCN holding vcn: a cluster number, or RUN_HOLE / RUN_UNMAPPED of the run
// holding it, RUN_END (or the terminator's negative LCN) at or past the end
// or before the first element, RUN_UNMAPPED for a null runlist, RUN_BAD_ARG
// for a negative vcn.
s64 runlist_lcn_at(const RunEntry* rl, s64 vcn);

// Bytes needed to encode rl from first_vcn, the terminator byte included;
// stops counting as soon as the count passes limit and returns it then.
// -1 with EINVAL (bad first_vcn, unmapped runs in the range) or EIO
// (impossible elements).
int runlist_pairs_size(const Volume* vol, const RunEntry* rl, s64 first_vcn,
                       int limit);

// Encodes rl from first_vcn into dst[0, dst_size). 0 when everything was
// written; -1 with ENOSPC when the buffer filled up (the bytes written are a
// valid terminated encoding and *stop, when given, is the element that did
// not fit); -1 with EINVAL or EIO as runlist_pairs_size. On success *stop is
// the runlist's terminator (null for a null runlist).
int runlist_pairs_encode(const Volume* vol, u8* dst, int dst_size,
                         const RunEntry* rl, s64 first_vcn,
                         const RunEntry** stop);

// Minimal two's-complement width of value in bytes (1..8).
int runlist_pairs_width(s64 value);

// Writes value in its minimal width into dst..last (last is the last usable
// byte). Bytes written, or -1 with ENOSPC.
int runlist_pairs_put_value(u8* dst, const u8* last, s64 value);

// Ends the runlist at vcn (the array is not reallocated). -1 with EINVAL for
// a null pointer or runlist or a vcn before its start, EIO for a vcn at or
// past its terminator.
int runlist_cut(RunEntry** rl, s64 vcn);

// 1 when an element up to the terminator is a hole, 0 when none; -1 with
// EINVAL for null or an element with another negative LCN.
int runlist_has_hole(const RunEntry* rl);

// Bytes held by the real runs (holes count nothing); -1 with EINVAL for a
// null argument or an unmapped run.
s64 runlist_allocated_bytes(const Volume* vol, const RunEntry* rl);

// Byte I/O through a runlist whose first element lies at byte 0 (read) or
// at byte rl_pos (write). Holes read as zeros; writes into holes are
// skipped and counted. A run that reaches past Volume.cluster_count ends the
// transfer as damage (EIO). On a VS_READ_ONLY volume writes do nothing and
// count as done. Bytes transferred, or -1 with errno when nothing was.
s64 runlist_read(const Volume* vol, const RunEntry* rl, s64 pos, s64 count,
                 void* buf);
s64 runlist_write(const Volume* vol, const RunEntry* rl, s64 rl_pos, s64 pos,
                  s64 count, const void* buf);

// Array management.
// Grows *rl by `more` elements after its terminator (found from elem on);
// moves nothing. Returns elem's address in the enlarged array (and updates
// *rl), or null with EIO (null runlist or element) or ENOMEM.
RunEntry* runlist_make_room(RunEntry** rl, RunEntry* elem, int more);
// Reallocates rl from old_count to new_count elements when the rounded size
// changes (a null rl is allocated). Null on failure; rl then stays valid.
RunEntry* runlist_resize(RunEntry* rl, int old_count, int new_count);
// Moves count elements from index src to index dst (overlap allowed).
void runlist_move(RunEntry* rl, int dst, int src, int count);
// Copies count elements from src[src_index] to dst[dst_index].
void runlist_copy(RunEntry* dst, int dst_index, const RunEntry* src,
                  int src_index, int count);
// 1 when b can be merged into a: both unmapped; or b starts where a ends and
// both are holes or both real runs with b's LCN continuing a's.
int runlist_joinable(const RunEntry* a, const RunEntry* b);
// Adds b's length to a.
void runlist_join(RunEntry* a, const RunEntry* b);

// The four shapes of a merge: put src[0, src_count) at index loc of dst
// (dst_count elements, terminator included). Over: replace dst[loc].
// Inside: insert before dst[loc]. After: insert after dst[loc]. Split: split
// dst[loc] around them. The reshaped (possibly reallocated) dst, or null
// with ENOMEM (dst then stays valid and unchanged).
RunEntry* runlist_put_over(RunEntry* dst, int dst_count, const RunEntry* src,
                           int src_count, int loc);
RunEntry* runlist_put_inside(RunEntry* dst, int dst_count, const RunEntry* src,
                             int src_count, int loc);
RunEntry* runlist_put_after(RunEntry* dst, int dst_count, const RunEntry* src,
                            int src_count, int loc);
RunEntry* runlist_put_split(RunEntry* dst, int dst_count, const RunEntry* src,
                            int src_count, int loc);

}  // namespace oak
