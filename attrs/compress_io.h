// Compressed $DATA (compression method 1) read and written one compression
// block at a time. A block is 16 clusters of at most 4,096 bytes; in the
// runlist it lies as
//
//   plain        16 real clusters holding the data as it is
//   compressed   k real clusters (1 to 15) holding the chunk sequence of
//                attrs/compress.h and two zero bytes, padded to a cluster,
//                then a hole up to the block end
//   all zero     one hole over the whole block
//
// Every hole ends on a block boundary and neighbouring holes are one
// element. A read expands the compressed blocks and reads plain blocks and
// holes directly. A write lays the new bytes over the block's old content;
// a write that reaches the end of its block compresses it, keeps the chunks
// in the block's first clusters and gives the rest back as a hole, and a
// write that stops inside a block leaves it plain until a later write
// reaches its end or the stream is flushed. Writes need the whole runlist
// mapped and two spare runlist elements (AttrHandle.spare_runs).
//
// The compressed-part clusters of a block, worked out by the write path
// before a write: 0 plain (or just allocated and written plain), k stored
// compressed in k clusters, 16 a hole.
#pragma once

#include "attrs/attr.h"
#include "core/runlist.h"
#include "core/types.h"

namespace oak {

constexpr int kCompressBlockClusters = 16;
constexpr u32 kCompressMaxClusterBytes = 4096;

// Whether the volume lets a stream be compressed at all: NTFS 3.0 or later,
// mounted with compression allowed, clusters of at most 4,096 bytes. What
// may be compressed there (a $DATA stream, an $I30 root, a new file in a
// compressed directory) is for the caller to say.
bool compress_volume_allows(const Volume* vol);

// 0 when the handle's block geometry is one this code handles (16 clusters
// per block, clusters of at most 4,096 bytes, sizes that agree); else -1
// with EIO.
int compress_geometry_check(const AttrHandle* handle);

// Reads count bytes from position of a method-1 attribute. Bytes read (0 at
// or past the data size; the part past the initialised size reads as
// zeros without touching the device; fewer after a failure once some bytes
// were read), or -1 with errno: EINVAL (bad arguments, another method),
// EACCES (encrypted), EIO (damaged runlist or geometry, a failed read),
// EOVERFLOW (a damaged compressed block).
s64 compress_attr_read_at(AttrHandle* handle, s64 position, s64 count,
                          void* buffer);

// Reads along consecutive runs from byte offset into run, stopping at the
// first short transfer or at an element that is not a real run inside the
// volume. The bytes read.
s64 compress_runs_read(Volume* vol, const RunEntry* run, s64 offset, u32 count,
                       void* buffer);
// Writes along consecutive runs in the same way, the pieces last to first
// (the block's first clusters, which hold its old chunks during a rewrite,
// change with the last transfer only). count, or 0 when the runs do not
// hold the range or a transfer fell short (the front then did not go out).
s64 compress_runs_write(Volume* vol, const RunEntry* run, s64 offset,
                        u32 count, const void* buffer);

// Compresses length bytes of a block and writes the chunks from offset into
// run. Bytes written (the compressed size and the closing two zero bytes,
// rounded up to a cluster); 0 for an all-zero block (nothing written); -1
// when compressing saves less than a cluster (write it plain); -2 with EIO
// after a short write.
int compress_block_pack_and_write(AttrHandle* handle, const RunEntry* run,
                                  s64 offset, const u8* data, u32 length);

// 1 when the runlist from the block holding run to its end is legal: the
// elements follow each other, every hole ends on a block boundary and, with
// strict, no hole follows another. 0 with EIO otherwise.
int compress_block_runs_sane(AttrHandle* handle, const RunEntry* run,
                             int strict);

// Gives back the block's clusters from used_end to block_end (byte offsets
// from run's start, whole clusters; block_end on a block boundary) as a
// hole, merged with the holes beside it. at_end (the block is the
// attribute's last) changes nothing: the allocation keeps its size, so the
// last block ends in a hole like any other. 0, or -1 with errno (EIO for a
// range that is not the tail of one block); update_vcn drops to run's VCN
// and to the first changed element's.
int compress_block_fix_runs(AttrHandle* handle, RunEntry* run, s64 used_end,
                            s64 block_end, int at_end, s64* update_vcn);

// Frees count clusters from offset clusters into run on, makes them a hole
// merged with its neighbours and lowers the compressed size. 0, or -1 with
// errno (EIO for a range that is not all real clusters; the allocator's);
// on failure the runlist is as it was.
int compress_block_release_tail(AttrHandle* handle, RunEntry* run, int offset,
                                int count, s64* update_vcn);

// Fills buffer (one block) with the block's old content and lays count
// bytes of data over it at position: a hole block (stored = the block size)
// is zeros, a compressed one has its stored bytes expanded (only the chunks
// in front of the write when it reaches the data end). 0, or 1 with errno.
int compress_block_merge_old(AttrHandle* handle, const RunEntry* run,
                             s64 offset, int stored, int position, int at_end,
                             u8* buffer, int count, const u8* data);

// Writes a block's length bytes (data holds the whole block, zeros past
// length): compressed when try_compress is set and that saves a cluster,
// else plain, rounded up to a cluster. Bytes written, or -1 (-2 after a
// short compressed write) with errno.
int compress_block_write(AttrHandle* handle, RunEntry* run, s64 offset,
                         const u8* data, u32 length, int try_compress,
                         int at_end, s64* update_vcn);

// Writes count bytes inside one block from byte offset_in_run of run; the
// block's clusters must all be real runs by now (the write path gave its
// holes clusters). A plain write takes padded_count bytes of data (the
// tail of the last cluster zeroed) and goes along the runs from run, so
// device_position (run's byte on the device) is not needed. compressed_part
// is the block's compressed-part clusters: with it the block's old content
// is merged (compress_block_merge_old) and written whole. A write that
// reaches the block's end packs the block. count on success, -1 with errno
// (EINVAL for a range leaving the block; EIO for an illegal runlist, holes
// left in the block, fewer than two spare elements, short transfers).
s64 compress_attr_write_at(AttrHandle* handle, RunEntry* run,
                           s64 device_position, s64 offset_in_run, s64 count,
                           s64 padded_count, const u8* data,
                           int compressed_part, s64* update_vcn);

// Compresses the block that holds the data end (offset: of the data end in
// run; the block's clusters all real) and gives its unused clusters back.
// The bytes past the initialised size are packed as zeros. 0 on success
// (also when the block does not compress and stays plain), 1 with errno on
// failure (EIO also for fewer than two spare elements).
int compress_attr_flush(AttrHandle* handle, RunEntry* run, s64 offset,
                        s64* update_vcn);

}  // namespace oak
