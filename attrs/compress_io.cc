// Compressed attribute I/O by compression block.
#include "attrs/compress_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/compress.h"
#include "attrs/inode.h"
#include "core/alloc.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// Works by masking, so unit has to be a power of two. With unit 4096, 5000 becomes 9095 and is
// masked down to 8192, while 8192 stays as it is.
s64 round_up(s64 v, s64 unit) { return (v + unit - 1) & ~(unit - 1); }

// The two zero bytes that end a chunk sequence.
constexpr int kSequenceEndBytes = 2;

// True when a chunk the compressor made stands for zeros only: one, two, or
// four and more zero bytes (a literal zero repeated by a back reference).
bool zero_chunk(const u8* c, int size) {
  // The size selects which pattern to compare. For six bytes just the first four are checked,
  // since the last two belong to the back reference and vary with the number of zeros. Any other
  // size counts as data, which costs space but loses nothing.
  static const u8 one[] = {0x01, 0xB0, 0x00, 0x00};
  static const u8 two[] = {0x02, 0xB0, 0x00, 0x00, 0x00};
  static const u8 many[] = {0x03, 0xB0, 0x02, 0x00};
  if (size == 4) return std::memcmp(c, one, 4) == 0;
  if (size == 5) return std::memcmp(c, two, 5) == 0;
  if (size == 6) return std::memcmp(c, many, 4) == 0;
  return false;
}

// Reads through the handle as if it were plain: the clusters as stored,
// holes as zeros, up to the allocated size. The handle is put back as it
// was whatever the result.
s64 read_plain(AttrHandle* h, s64 pos, s64 count, u8* out) {
  // The three fields are changed on the shared handle, so they are saved here and restored before
  // any return. The sizes are raised to the allocated size because a block has to be read whole
  // even when the data ends inside it: with 64 KiB blocks and 70000 bytes of data, the second
  // block is still read from 65536 up to 131072.
  const u16 flags = h->data_flags;
  const s64 data = h->data_size;
  const s64 init = h->initialized_size;
  h->data_flags = static_cast<u16>(flags & ~ADF_COMPRESSION_MASK);
  h->data_size = h->initialized_size = h->allocated_size;
  const s64 got = attr_read_core(h, pos, count, out);
  {
    ErrnoKeeper keep;
    h->data_flags = flags;
    h->data_size = data;
    h->initialized_size = init;
  }
  // Callers take a count of zero as a failure and report errno, so a read that moves nothing has
  // to leave a reason behind.
  if (got == 0) errno = EIO;
  return got;
}

// The runlist as a vector, terminator included.
std::vector<RunEntry> runs_of(const AttrHandle* h) {
  std::vector<RunEntry> v;
  const RunEntry* e = h->runlist;
  for (; e->length > 0; ++e) v.push_back(*e);
  v.push_back(*e);
  return v;
}

// Puts the runs in place of the handle's runlist, with two spare elements
// after the terminator. 0, or -1 with ENOMEM (the runlist is then as it
// was).
int install_runs(AttrHandle* h, const std::vector<RunEntry>& v) {
  // The byte count covers the runs, the terminator and two spare elements, then is rounded up to a
  // whole kRunlistStep. The old array is freed only after the copy is complete, and from then on
  // every RunEntry pointer into it is dangling.
  const std::size_t want = (v.size() + 2) * sizeof(RunEntry);
  const std::size_t bytes = (want + kRunlistStep - 1) / kRunlistStep * kRunlistStep;
  auto* rl = static_cast<RunEntry*>(util_alloc(bytes));
  if (!rl) return -1;
  std::memcpy(rl, v.data(), v.size() * sizeof(RunEntry));
  std::free(h->runlist);
  h->runlist = rl;
  h->spare_runs = 2;
  return 0;
}

// Appends r, joining it to a hole right before it.
void put_run(std::vector<RunEntry>* out, const RunEntry& r) {
  // Cutting a run at its own edge yields empty pieces, and they are dropped here so that callers
  // need not test for them. Real runs are not joined even when their clusters touch; just holes
  // are, because the strict check in compress_block_runs_sane rejects two in a row.
  if (r.length <= 0) return;
  if (!out->empty()) {
    RunEntry& last = out->back();
    if (last.lcn == RUN_HOLE && r.lcn == RUN_HOLE &&
        last.vcn + last.length == r.vcn) {
      last.length += r.length;
      return;
    }
  }
  out->push_back(r);
}

// Keeps the lowest VCN whose mapping has changed. A negative value means nothing is recorded yet,
// so the first call sets it; a null pointer means the caller does not want it.
void lower(s64* update_vcn, s64 vcn) {
  if (update_vcn && (*update_vcn < 0 || vcn < *update_vcn)) *update_vcn = vcn;
}

// The element holding vcn, found by stepping back from e (or forward).
const RunEntry* element_back_to(const AttrHandle* h, const RunEntry* e,
                                s64 vcn) {
  // The walk back stops at the head of the handle's runlist, so e has to point into that array.
  // The result is null when vcn lies before the first element or at or past the terminator.
  while (e->vcn > vcn) {
    if (e == h->runlist) return nullptr;
    --e;
  }
  while (e->length > 0 && e->vcn + e->length <= vcn) ++e;
  return e->length > 0 ? e : nullptr;
}

// True when every element from the one holding first_vcn up to end_vcn is
// a real run.
bool all_real(const AttrHandle* h, const RunEntry* e, s64 first_vcn,
              s64 end_vcn) {
  // The terminator has length zero, so a runlist that ends before end_vcn gives false, as does any
  // hole or other negative LCN on the way. A first_vcn that no element holds also gives false.
  e = element_back_to(h, e, first_vcn);
  for (; e && e->vcn < end_vcn; ++e)
    if (e->length <= 0 || e->lcn < 0) return false;
  return e != nullptr;
}

}  // namespace

bool compress_volume_allows(const Volume* vol) {
  return vol->version_major >= 3 && (vol->state_bits & VS_COMPRESS_OK) &&
         vol->cluster_bytes <= kCompressMaxClusterBytes;
}

int compress_geometry_check(const AttrHandle* h) {
  const Volume* vol = attr_handle_volume(h);
  // The cluster size is bounded before the shifts are compared, and cblock_bits is tied to
  // cluster_shift before it is used as a shift count. For 4096-byte clusters the shift is 12, so
  // cblock_bits must be 16 and cblock_size 65536.
  if (!vol || h->cblock_clusters != kCompressBlockClusters ||
      vol->cluster_bytes > kCompressMaxClusterBytes ||
      vol->cluster_bytes < 512 ||
      h->cblock_bits != vol->cluster_shift + 4 ||
      h->cblock_size != (u32{1} << h->cblock_bits)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

s64 compress_attr_read_at(AttrHandle* h, s64 pos, s64 count, void* buffer) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || !buffer || pos < 0 || count < 0 ||
      (h->data_flags & ADF_COMPRESSION_MASK) != ADF_COMPRESSED) {
    errno = EINVAL;
    return -1;
  }
  if (h->data_flags & ADF_ENCRYPTED) {
    errno = EACCES;
    return -1;
  }
  if (count == 0 || pos >= h->data_size) return 0;
  // Compared by subtraction, so that a huge count cannot overflow pos + count.
  if (count > h->data_size - pos) count = h->data_size - pos;
  // A resident value has no clusters and so no compression blocks; it is read directly, without
  // the geometry check.
  if (!(h->state & AH_NON_RESIDENT)) return attr_read_core(h, pos, count, buffer);
  if (compress_geometry_check(h) != 0) return -1;
  u8* out = static_cast<u8*>(buffer);

  // Splits the request at the initialised size. With 10000 bytes of data, 6000 initialised, and
  // 4000 wanted from 5000, tail becomes 3000 and count 1000: bytes 1000 to 3999 of the buffer are
  // zeroed here and the loop below reads the first 1000.
  const s64 init = h->initialized_size < h->data_size ? h->initialized_size
                                                      : h->data_size;
  if (pos >= init) {
    std::memset(out, 0, static_cast<std::size_t>(count));
    return count;
  }
  s64 tail = 0;
  if (count > init - pos) {
    tail = count - (init - pos);
    count = init - pos;
    std::memset(out + count, 0, static_cast<std::size_t>(tail));
  }

  const int shift = vol->cluster_shift;
  const s64 bs = h->cblock_size;
  std::vector<u8> raw;
  std::vector<u8> expanded;
  s64 done = 0;
  while (done < count) {
    const s64 at = pos + done;
    // Each pass handles the part of the request that falls in one block. For position 70000 and 64
    // KiB blocks, block_start is 65536, in_block is 4464 and n is at most 61072; later passes
    // start on a block boundary.
    const s64 block_start = at & ~(bs - 1);
    const s64 in_block = at - block_start;
    s64 n = bs - in_block;
    if (n > count - done) n = count - done;
    const s64 vcn = block_start >> shift;
    const RunEntry* e = attr_run_at(h, vcn);
    if (!e || e->lcn < RUN_HOLE) {
      // A lookup that finds no run inside the data size means a damaged runlist, so ENOENT becomes
      // EIO, as does an element with an unusable LCN. Other lookup errors keep their own errno.
      if (e || errno == ENOENT) errno = EIO;
      break;
    }
    // A compressed block starts with real clusters, so a hole at the block's first VCN means that
    // the whole block is zeros.
    if (e->lcn == RUN_HOLE) {
      std::memset(out + done, 0, static_cast<std::size_t>(n));
    } else if (!compress_block_is_packed(h, e, vcn, h->cblock_clusters)) {
      const s64 got = read_plain(h, at, n, out + done);
      if (got <= 0) break;
      // A short read still counts: the bytes received are added before leaving, so the caller gets
      // a partial count instead of -1.
      if (got < n) {
        done += got;
        break;
      }
    } else {
      // Both buffers are allocated at the first compressed block and reused for later ones, so a
      // read that meets none allocates nothing.
      if (raw.empty()) {
        raw.resize(static_cast<std::size_t>(bs));
        expanded.resize(static_cast<std::size_t>(bs));
      }
      // The whole block is read even for a few bytes, since expansion starts at the block's first
      // chunk. The hole behind the stored clusters comes back as zeros.
      if (read_plain(h, block_start, bs, raw.data()) != bs) {
        if (!errno) errno = EIO;
        break;
      }
      // The buffer may still hold the previous block, so it is cleared to keep old bytes out of
      // any part the expansion does not fill.
      std::memset(expanded.data(), 0, expanded.size());
      if (compress_expand_block(expanded.data(), static_cast<int>(bs),
                                raw.data(), static_cast<int>(bs)) != 0)
        break;
      std::memcpy(out + done, expanded.data() + in_block,
                  static_cast<std::size_t>(n));
    }
    done += n;
  }
  // The zeroed tail is added only when everything in front of it was read. After a failure the
  // count stops at the last good byte, and -1 is returned if there is none.
  if (done < count) return done > 0 ? done : -1;
  return done + tail;
}

namespace {

s64 runs_read(Volume* vol, const RunEntry* run, s64 offset, u32 count,
              u8* buffer) {
  if (!vol || !run) return 0;
  const s64 cs = vol->cluster_bytes;
  s64 done = 0;
  // The offset applies to the first element alone and has to lie inside it; it is not carried over
  // into later elements. A start deeper in the runlist therefore needs the element that holds it.
  for (const RunEntry* e = run; done < count; ++e) {
    if (e->length <= 0 || e->lcn < 0) break;
    s64 run_bytes;
    if (__builtin_mul_overflow(e->length, cs, &run_bytes) || offset >= run_bytes)
      break;
    s64 n = run_bytes - offset;
    if (n > count - done) n = count - done;
    const s64 at = attr_run_device_offset(vol, e, offset, n);
    if (at < 0) break;
    const s64 moved = dev_read_at(vol->device, at, n, buffer + done);
    if (moved > 0) done += moved;
    if (moved != n) break;
    offset = 0;
  }
  return done;
}

}  // namespace

s64 compress_runs_read(Volume* vol, const RunEntry* run, s64 offset, u32 count,
                       void* buffer) {
  return runs_read(vol, run, offset, count, static_cast<u8*>(buffer));
}

s64 compress_runs_write(Volume* vol, const RunEntry* run, s64 offset,
                        u32 count, const void* buffer) {
  if (!vol || !run) return 0;
  // The pieces go out last to first: while a block is rewritten its first
  // clusters hold the old chunks, and they change only with the last
  // transfer, so a failure before it leaves the old block readable.
  struct Piece {
    s64 at, from, n;
  };
  // The whole range is mapped before any byte is written, so runs that are too short or not real
  // are found while the disk is still untouched. For runs of 3 and 13 clusters of 4096 bytes, the
  // pieces start at buffer offsets 0 and 12288, and the second goes out first.
  std::vector<Piece> pieces;
  const s64 cs = vol->cluster_bytes;
  s64 planned = 0;
  for (const RunEntry* e = run; planned < count; ++e) {
    if (e->length <= 0 || e->lcn < 0) break;
    s64 run_bytes;
    if (__builtin_mul_overflow(e->length, cs, &run_bytes) || offset >= run_bytes)
      break;
    s64 n = run_bytes - offset;
    if (n > count - planned) n = count - planned;
    const s64 at = attr_run_write_offset(vol, e, offset, n);
    if (at < 0) break;
    pieces.push_back({at, planned, n});
    planned += n;
    offset = 0;
  }
  if (planned < count) return 0;
  const u8* in = static_cast<const u8*>(buffer);
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const Piece& p = pieces[i];
    if (dev_write_at(vol->device, p.at, p.n, in + p.from) != p.n)
      return 0;  // the front of the range did not go out
  }
  return count;
}

// All chunks are made in memory before the single write, so -1 means that nothing on disk has
// changed and the caller can still write the block plain. Just -2 is a failure. A length of zero
// also returns 0, like an all-zero block.
int compress_block_pack_and_write(AttrHandle* h, const RunEntry* run,
                                  s64 offset, const u8* data, u32 length) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || !run || !data || length > h->cblock_size) {
    errno = EINVAL;
    return -2;
  }
  const s64 bs = h->cblock_size;
  const s64 cs = vol->cluster_bytes;
  const s64 chunks = bs / kCompressChunkBytes;
  // Zeroed: the write rounds up to a cluster, and what lies past the chunks
  // goes to disk with them.
  std::vector<u8> work(
      static_cast<std::size_t>(chunks * kCompressChunkMaxBytes +
                               kSequenceEndBytes),
      0);
  s64 used = 0;
  bool zero = true;
  for (u32 off = 0; off < length; off += kCompressChunkBytes) {
    u32 n = length - off;
    if (n > static_cast<u32>(kCompressChunkBytes)) n = kCompressChunkBytes;
    const int r = compress_chunk(data + off, static_cast<int>(n),
                                 work.data() + used);
    if (r <= 0) return -1;
    // Gives up as soon as the result cannot be at least one cluster smaller than the block. With
    // 64 KiB blocks and 4096-byte clusters the chunks may take up to 61438 bytes; with the two end
    // bytes that is 61440, exactly 15 clusters.
    if (used + r + cs + kSequenceEndBytes > bs) return -1;
    if (zero) zero = zero_chunk(work.data() + used, r);
    used += r;
  }
  if (zero) return 0;
  // Any block that is not all zero takes at least one cluster here, so a return of 0 cannot be
  // confused with a packed block.
  const s64 put = round_up(used + kSequenceEndBytes, cs);
  if (compress_runs_write(vol, run, offset, static_cast<u32>(put),
                          work.data()) != put) {
    errno = EIO;
    return -2;
  }
  return static_cast<int>(put);
}

int compress_block_runs_sane(AttrHandle* h, const RunEntry* run, int strict) {
  if (!h || !h->runlist || !run || h->cblock_clusters == 0) {
    errno = EIO;
    return 0;
  }
  // The check starts at the nearest element at or before run that begins on a block boundary, or
  // at the head of the runlist if there is none, and goes on to the terminator, whose VCN has to
  // match the end of the last run.
  const s64 per = h->cblock_clusters;
  const RunEntry* e = run;
  while (e != h->runlist && e->vcn % per != 0) --e;
  for (; e->length != 0; ++e) {
    const RunEntry* next = e + 1;
    if (e->length < 0 || e->lcn < RUN_HOLE || e->vcn + e->length != next->vcn) {
      errno = EIO;
      return 0;
    }
    // With 16 clusters per block, a hole at VCN 5 of length 11 ends at 16 and passes, while length
    // 10 ends at 15 and fails. Writers call this without strict before they change anything and
    // with strict on the result, where neighbouring holes must have been joined.
    if (e->lcn == RUN_HOLE) {
      if ((e->vcn + e->length) % per != 0 ||
          (strict && next->length > 0 && next->lcn == RUN_HOLE)) {
        errno = EIO;
        return 0;
      }
    }
  }
  return 1;
}

// Builds a second runlist with the range cut out and swaps it in at the end, so every earlier
// return leaves the handle untouched. On success install_runs has freed the array that run points
// into, so callers must look the run up again before using it.
int compress_block_release_tail(AttrHandle* h, RunEntry* run, int offset,
                                int count, s64* update_vcn) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || !run || !h->runlist || offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  const s64 first = run->vcn + offset;
  const s64 end = first + count;
  std::vector<RunEntry> out;
  std::vector<RunEntry> gone;
  const std::vector<RunEntry> v = runs_of(h);
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    const RunEntry& e = v[i];
    const s64 ee = e.vcn + e.length;
    if (ee <= first || e.vcn >= end) {
      put_run(&out, e);
      continue;
    }
    if (e.lcn < 0) {
      errno = EIO;  // only real clusters are given back
      return -1;
    }
    const s64 a = e.vcn > first ? e.vcn : first;
    const s64 b = ee < end ? ee : end;
    // Splits one real run into a kept front, a hole and a kept back. Releasing 11 clusters from
    // offset 5 of {vcn 32, lcn 1000, length 16} keeps {32, 1000, 5}, puts {37, 1005, 11} in gone
    // and adds a hole at 37. The back is empty and dropped, and a hole starting at 48 would be
    // joined to the new one.
    put_run(&out, {e.vcn, e.lcn, a - e.vcn});
    gone.push_back({a, e.lcn + (a - e.vcn), b - a});
    put_run(&out, {a, RUN_HOLE, b - a});
    put_run(&out, {b, e.lcn + (b - e.vcn), ee - b});
  }
  if (v.back().vcn < end) {
    errno = EIO;  // the range runs into the terminator
    return -1;
  }
  out.push_back(v.back());
  s64 freed = 0;
  for (const RunEntry& g : gone) freed += g.length;
  // Catches a range that the elements do not cover completely, such as one that starts before the
  // first element or crosses a gap.
  if (freed != count) {
    errno = EIO;
    return -1;
  }
  // Build the new array first, so that a failure leaves everything as it
  // was. The clusters go back once the records that map them no more are
  // on disk: a record on disk may map them until then.
  if (install_runs(h, out) != 0) return -1;
  inode_hold_clusters(h->inode, gone);
  h->compressed_size -= freed << vol->cluster_shift;
  // Looks up the element that now holds the start of the range. If the new hole was joined to one
  // before it, that element starts at a lower VCN, and the mapping has changed from there on.
  for (const RunEntry& e : out)
    if (e.length > 0 && e.vcn <= first && first < e.vcn + e.length)
      lower(update_vcn, e.vcn);
  return 0;
}

int compress_block_fix_runs(AttrHandle* h, RunEntry* run, s64 used_end,
                            s64 block_end, int at_end, s64* update_vcn) {
  (void)at_end;  // the last block is given back like any other
  Volume* vol = attr_handle_volume(h);
  if (!vol || !run) {
    errno = EINVAL;
    return -1;
  }
  const s64 cs = vol->cluster_bytes;
  const int shift = vol->cluster_shift;
  // Cluster counts are taken with shifts below, so offsets that are not whole clusters are refused
  // instead of being rounded without notice.
  if (used_end < 0 || block_end < used_end || (used_end & (cs - 1)) ||
      (block_end & (cs - 1))) {
    errno = EIO;
    return -1;
  }
  lower(update_vcn, run->vcn);
  // Offsets count from run, which may start before the block. If run starts at VCN 0, the block at
  // VCN 16 and the chunks take 5 clusters of 4096 bytes, used_end is 86016 and block_end 131072:
  // 11 clusters go, from VCN 21 up to 32, a block boundary. For an all-zero block used_end is the
  // block's start and all 16 go.
  const s64 count = (block_end - used_end) >> shift;
  const s64 first = run->vcn + (used_end >> shift);
  if ((first + count) % h->cblock_clusters != 0 ||
      count > h->cblock_clusters) {
    errno = EIO;
    return -1;
  }
  if (count == 0) return 0;
  return compress_block_release_tail(h, run, static_cast<int>(used_end >> shift),
                                     static_cast<int>(count), update_vcn);
}

int compress_block_merge_old(AttrHandle* h, const RunEntry* run, s64 offset,
                             int stored, int position, int at_end, u8* buffer,
                             int count, const u8* data) {
  Volume* vol = attr_handle_volume(h);
  const int bs = static_cast<int>(h->cblock_size);
  if (!vol || !run || !buffer || !data || stored < 0 || stored > bs ||
      position < 0 || count < 0 || position + count > bs) {
    errno = EINVAL;
    return 1;
  }
  std::memset(buffer, 0, static_cast<std::size_t>(bs));
  // When stored equals the block size the old block was a hole. Its clusters are newly allocated
  // and hold nothing of the stream, so they are not read and the buffer stays zero.
  if (stored < bs) {
    std::vector<u8> raw(static_cast<std::size_t>(bs), 0);
    if (compress_runs_read(vol, run, offset, static_cast<u32>(stored),
                           raw.data()) != stored) {
      if (!errno) errno = EIO;
      return 1;
    }
    // When the write reaches the data end, no old byte after it is needed, so expansion stops at
    // the chunk boundary at or after position. Otherwise old bytes may follow the new ones and the
    // full block is expanded.
    const int span = at_end ? static_cast<int>(round_up(position,
                                                        kCompressChunkBytes))
                            : bs;
    if (compress_expand_block(buffer, span, raw.data(), stored) != 0) return 1;
  }
  // Copied last, so that the new bytes replace the expanded old ones.
  std::memcpy(buffer + position, data, static_cast<std::size_t>(count));
  return 0;
}

int compress_block_write(AttrHandle* h, RunEntry* run, s64 offset,
                         const u8* data, u32 length, int try_compress,
                         int at_end, s64* update_vcn) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || !run || !data || length > h->cblock_size) {
    errno = EINVAL;
    return -1;
  }
  if (try_compress) {
    const int r = compress_block_pack_and_write(h, run, offset, data, length);
    if (r == -2) return -2;
    // A result of 0 also comes here: nothing was written, and the whole block is given back as a
    // hole. Just -1 falls through to the plain write.
    if (r >= 0) {
      if (compress_block_fix_runs(h, run, offset + r, offset + h->cblock_size,
                                  at_end, update_vcn) != 0)
        return -1;
      return r;
    }
  }
  // Rounding up can read past length in data, which is why the caller has to pass a whole block
  // with zeros behind the data.
  const s64 put = round_up(length, vol->cluster_bytes);
  if (compress_runs_write(vol, run, offset, static_cast<u32>(put), data) !=
      put) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(put);
}

s64 compress_attr_write_at(AttrHandle* h, RunEntry* run, s64 device_position,
                           s64 offset, s64 count, s64 padded, const u8* data,
                           int part, s64* update_vcn) {
  (void)device_position;  // the runs are walked from the block's start
  Volume* vol = attr_handle_volume(h);
  if (!vol || !run || !data || count < 0 || padded < count) {
    errno = EINVAL;
    return -1;
  }
  if (compress_geometry_check(h) != 0) return -1;
  if (!compress_block_runs_sane(h, run, 0)) return -1;
  // Cutting a block's tail out of a run can add two elements to the runlist, one for the hole and
  // one for the run's remainder.
  if (part < 0 || part > h->cblock_clusters || h->spare_runs < 2) {
    errno = EIO;
    return -1;
  }
  const int shift = vol->cluster_shift;
  const s64 bs = h->cblock_size;
  lower(update_vcn, run->vcn);
  const s64 apos = (run->vcn << shift) + offset;
  const s64 block_start = apos & ~(bs - 1);
  const s64 block_end = block_start + bs;
  if (apos + count > block_end) {
    errno = EINVAL;  // one call writes inside one block
    return -1;
  }
  // at_end tells whether old data remains behind the write, while fills tells whether the block is
  // complete and should be packed. A write can be either, both or neither.
  const bool at_end = apos + count >= h->data_size;
  const bool fills = apos + count >= block_end;
  // Padding past the block's end would spill into the next block's clusters, so it is dropped for
  // a write that reaches the boundary.
  if (fills && padded > count) padded = count;
  const s64 block_vcn = block_start >> shift;
  lower(update_vcn, block_vcn);
  // The block's clusters were all given real runs before this call.
  const RunEntry* first = element_back_to(h, run, block_vcn);
  if (!first || !all_real(h, run, block_vcn, block_end >> shift)) {
    errno = EIO;
    return -1;
  }
  // The block may start in an earlier element than run, or in the middle of one. Packing works
  // from the block's first cluster, so it uses bstart and boff, while the plain write below keeps
  // using run and offset.
  RunEntry* bstart = const_cast<RunEntry*>(first);
  const s64 boff = (block_vcn - first->vcn) << shift;
  const int in_block = static_cast<int>(apos - block_start);

  if (part == 0) {
    bool done = false;
    if (fills) {
      std::vector<u8> block(static_cast<std::size_t>(bs), 0);
      // The block's clusters hold plain data, and the write covers everything from in_block to the
      // block's end, so just the bytes in front have to be fetched before packing.
      if (compress_runs_read(vol, bstart, boff, static_cast<u32>(in_block),
                             block.data()) != in_block) {
        if (!errno) errno = EIO;
        return -1;
      }
      std::memcpy(block.data() + in_block, data,
                  static_cast<std::size_t>(count));
      const int r = compress_block_pack_and_write(
          h, bstart, boff, block.data(), static_cast<u32>(in_block + count));
      if (r == -2) return -1;
      if (r >= 0) {
        if (compress_block_fix_runs(h, bstart, boff + r, boff + bs, at_end,
                                    update_vcn) != 0)
          return -1;
        // After the tail is released, run and bstart may point into a freed array; done keeps the
        // plain write below from using them.
        done = true;
      }
    }
    // Reached when the block is not complete or did not compress. The bytes in front of the write
    // are already on disk in plain form, so just the new ones go out.
    if (!done && compress_runs_write(vol, run, offset, static_cast<u32>(padded),
                                     data) != padded) {
      errno = EIO;
      return -1;
    }
  } else {
    std::vector<u8> block(static_cast<std::size_t>(bs), 0);
    s64 length;
    if (at_end) {
      length = in_block + count;
    } else {
      // Old data goes on behind the write, so the block's length follows from the data size,
      // capped at one block: with 200000 bytes of data and a block at 131072, 68928 is cut to
      // 65536.
      length = h->data_size - block_start;
      if (length > bs) length = bs;
    }
    // A part of 5 with 4096-byte clusters gives 20480 stored bytes, while 16 gives the full block
    // size, which compress_block_merge_old takes as a hole.
    const int stored = part == h->cblock_clusters ? static_cast<int>(bs)
                                                  : part << shift;
    if (compress_block_merge_old(h, bstart, boff, stored, in_block, at_end,
                                 block.data(), static_cast<int>(count),
                                 data) != 0)
      return -1;
    // The merged block is written whole. Without fills it goes out plain, and stays so until a
    // later write reaches its end or the stream is flushed.
    const int r = compress_block_write(h, bstart, boff, block.data(),
                                       static_cast<u32>(length), fills, at_end,
                                       update_vcn);
    if (r < 0) return -1;
  }
  // Looked up afresh, because releasing clusters replaces the runlist and the earlier pointers are
  // no longer usable.
  const RunEntry* check = attr_run_at(h, block_vcn);
  if (!check || !compress_block_runs_sane(h, check, 1)) {
    errno = EIO;
    return -1;
  }
  return count;
}

int compress_attr_flush(AttrHandle* h, RunEntry* run, s64 offset,
                        s64* update_vcn) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || !run || !update_vcn) {
    errno = EINVAL;
    return 1;
  }
  if (h->spare_runs < 2 || *update_vcn < -1) {
    errno = EIO;
    return 1;
  }
  if (compress_geometry_check(h) != 0) return 1;
  const int shift = vol->cluster_shift;
  const s64 bs = h->cblock_size;
  lower(update_vcn, run->vcn);
  const s64 end = (run->vcn << shift) + offset;  // the data end
  if (end <= 0) return 0;
  // Taking end - 1 selects the block that holds the last byte. With 64 KiB blocks an end of 65536
  // gives the block at 0, which is exactly full, and 65537 gives the block at 65536.
  const s64 block_start = (end - 1) & ~(bs - 1);
  const s64 block_vcn = block_start >> shift;
  lower(update_vcn, block_vcn);
  const s64 length = end - block_start;
  const RunEntry* first = element_back_to(h, run, block_vcn);
  if (!first ||
      !all_real(h, run, block_vcn, (block_start + bs) >> shift)) {
    errno = EIO;
    return 1;
  }
  RunEntry* bstart = const_cast<RunEntry*>(first);
  const s64 boff = (block_vcn - first->vcn) << shift;
  std::vector<u8> block(static_cast<std::size_t>(bs), 0);
  // Past the initialised size the block holds zeros, whatever the clusters
  // hold.
  s64 valid = h->initialized_size - block_start;
  // valid is negative or zero when the initialised size lies at or before the block's start.
  // Nothing is read then, the block packs as all zeros and its clusters are all given back.
  if (valid > length) valid = length;
  if (valid > 0 && compress_runs_read(vol, bstart, boff, static_cast<u32>(valid),
                                      block.data()) != valid) {
    if (!errno) errno = EIO;
    return 1;
  }
  const int r = compress_block_pack_and_write(h, bstart, boff, block.data(),
                                              static_cast<u32>(length));
  // A result of -1 is not an error here: the block did not shrink by a cluster and stays plain,
  // with its runs unchanged.
  if (r == -2) return 1;
  if (r >= 0 && compress_block_fix_runs(h, bstart, boff + r, boff + bs, 1,
                                        update_vcn) != 0)
    return 1;
  const RunEntry* check = attr_run_at(h, block_vcn);
  if (!check || !compress_block_runs_sane(h, check, 1)) {
    errno = EIO;
    return 1;
  }
  return 0;
}

}  // namespace oak
