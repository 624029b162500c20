// The attribute write path: plain values here, compressed ones one
// compression block per call through attrs/compress_io.
#include "attrs/attr_write.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/compress.h"
#include "attrs/compress_io.h"
#include "attrs/attr_convert.h"
#include "attrs/attr_runs.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "attrs/mft_alloc.h"
#include "core/alloc.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

// Longest zero fill sent in one write. Longer stretches go out in pieces from a single static
// buffer of this size.
constexpr s64 kZeroPiece = 8192;

// Positioned device write, repeating interrupted and short calls while they
// make progress. Bytes written (fewer after a failure), or -1 when nothing
// went out.
s64 device_write(Device* dev, s64 at, s64 n, const u8* data) {
  // idle counts interruptions in a row and goes back to zero on progress, so the 64th consecutive
  // one ends the loop. A request of zero bytes would return -1, so n must be positive.
  s64 total = 0;
  int idle = 0;
  while (total < n) {
    errno = 0;
    const s64 put = dev_write_at(dev, at + total, n - total, data + total);
    if (put > 0) {
      total += put;
      idle = 0;
      continue;
    }
    if (put < 0 && errno == EINTR && ++idle < 64) continue;
    // A call that writes nothing and sets no errno would leave the caller without a reason, so it
    // becomes EIO.
    if (put == 0 && !errno) errno = EIO;
    break;
  }
  return total > 0 ? total : -1;
}

// Writes the file's records now (the one that holds the attribute among
// them, changed by the caller), in the order that survives a stop.
int write_record(Inode* ino) {
  inode_set_dirty(ino);
  return inode_write_records(ino);
}

// Turns [first, end) of the runlist back into a hole; the real runs it
// covered are appended to freed. 0, or -1 with errno (the runlist is then
// unchanged).
int runlist_punch(AttrHandle* h, s64 first, s64 end,
                  std::vector<RunEntry>* freed) {
  if (!h->runlist || end <= first) return 0;
  std::vector<RunEntry> out;
  std::vector<RunEntry> gone;
  auto put = [&out](RunEntry r) {
    if (r.length <= 0) return;
    if (!out.empty()) {
      RunEntry& last = out.back();
      if (last.lcn == RUN_HOLE && r.lcn == RUN_HOLE &&
          last.vcn + last.length == r.vcn) {
        last.length += r.length;
        return;
      }
    }
    out.push_back(r);
  };
  const RunEntry* e = h->runlist;
  for (; e->length > 0; ++e) {
    const s64 ev = e->vcn;
    const s64 ee = e->vcn + e->length;
    if (ee <= first || ev >= end || e->lcn == RUN_HOLE) {
      put(*e);
      continue;
    }
    if (e->lcn < 0) {
      errno = EIO;  // the punched range must be mapped
      return -1;
    }
    const s64 a = ev > first ? ev : first;
    const s64 b = ee < end ? ee : end;
    put({ev, e->lcn, a - ev});
    gone.push_back({a, e->lcn + (a - ev), b - a});
    put({a, RUN_HOLE, b - a});
    put({b, e->lcn + (b - ev), ee - b});
  }
  out.push_back(*e);  // the terminator
  const std::size_t bytes = (out.size() * sizeof(RunEntry) + kRunlistStep - 1) /
                            kRunlistStep * kRunlistStep;
  auto* rl = static_cast<RunEntry*>(util_alloc(bytes));
  if (!rl) return -1;
  std::memcpy(rl, out.data(), out.size() * sizeof(RunEntry));
  std::free(h->runlist);
  h->runlist = rl;
  const s64 cs = attr_handle_volume(h)->cluster_bytes;
  for (const RunEntry& g : gone) {
    if (h->data_flags & (ADF_SPARSE | ADF_COMPRESSION_MASK))
      h->compressed_size -= g.length * cs;
    freed->push_back(g);
  }
  return 0;
}

// The new-cluster ranges of one write, in VCNs.
struct NewRange {
  // Half-open range [first, end). Equal ends mean that nothing was allocated, and the undo code
  // skips such a range.
  s64 first;
  s64 end;
};

int allocate_hole_core(AttrHandle* h, s64 count, s64* offset, RunEntry** cursor,
                       s64* update_vcn, NewRange* made) {
  Volume* vol = attr_handle_volume(h);
  const int shift = vol->cluster_shift;
  const s64 cs = vol->cluster_bytes;
  RunEntry* c = *cursor;
  if (!c || c->lcn != RUN_HOLE || *offset < 0 ||
      *offset >= (c->length << shift)) {
    errno = EIO;
    return -1;
  }
  const s64 pos = (c->vcn << shift) + *offset;

  if (!(h->state & AH_APPENDING) || !h->runlist) {
    if (attr_load_runlist(h) != 0) return -1;
  } else if (c->vcn != 0 && runlist_lcn_at(h->runlist, c->vcn - 1) < 0 &&
             runlist_lcn_at(h->runlist, c->vcn - 1) != RUN_HOLE) {
    if (attr_load_runs_range(h, c->vcn - 1) != 0) return -1;
  }
  c = attr_run_at(h, pos >> shift);
  if (!c || c->lcn != RUN_HOLE) {
    errno = EIO;
    return -1;
  }
  s64 off = pos - (c->vcn << shift);
  s64 cover = (c->length << shift) - off;
  if (count < cover) cover = count;
  const s64 write_vcn = pos >> shift;
  s64 first_vcn = write_vcn;
  s64 end_vcn = (pos + cover + cs - 1) >> shift;
  // A compressed write that covers less than a block gets the block's
  // whole hole: the block is written plain before it is compressed again.
  const bool compressed = (h->data_flags & ADF_COMPRESSION_MASK) != 0 &&
                          h->cblock_clusters > 1;
  if (compressed && end_vcn - write_vcn < h->cblock_clusters) {
    const s64 per = h->cblock_clusters;
    const s64 block_vcn = write_vcn & ~(per - 1);
    first_vcn = c->vcn > block_vcn ? c->vcn : block_vcn;
    end_vcn = block_vcn + per;
    if (c->vcn + c->length < end_vcn) {
      errno = EIO;  // a hole that does not end on a block boundary
      return -1;
    }
  }

  s64 hint = -1;
  for (const RunEntry* e = c; e != h->runlist;) {
    --e;
    if (e->lcn >= 0) {
      hint = compressed ? e->lcn + e->length : e->lcn + (write_vcn - e->vcn);
      break;
    }
  }
  if (hint < 0) {
    for (const RunEntry* e = c + 1; e->length > 0; ++e) {
      if (e->lcn >= 0) {
        hint = e->lcn - (e->vcn - write_vcn);
        break;
      }
    }
    if (hint < 0) hint = -1;
  }
  if (hint >= vol->cluster_count) hint = -1;
  RunEntry* fresh = cluster_claim(vol, first_vcn, end_vcn - first_vcn, hint, 1);
  if (!fresh) return -1;
  const std::vector<RunEntry> claimed = [&] {
    std::vector<RunEntry> v;
    for (const RunEntry* e = fresh; e->length > 0; ++e)
      if (e->lcn >= 0) v.push_back(*e);
    return v;
  }();
  RunEntry* merged = runlist_combine(h->runlist, fresh);
  if (!merged) {
    ErrnoKeeper keep;
    cluster_release_runs(vol, claimed);
    std::free(fresh);
    return -1;
  }
  h->runlist = merged;
  if (h->data_flags & (ADF_SPARSE | ADF_COMPRESSION_MASK))
    h->compressed_size += (end_vcn - first_vcn) << shift;
  h->spare_runs = 2;
  if (*update_vcn < 0 || first_vcn < *update_vcn) *update_vcn = first_vcn;
  made->first = first_vcn;
  made->end = end_vcn;

  // The new clusters in front of the write position.
  const s64 front = pos - (first_vcn << shift);
  c = attr_run_at(h, pos >> shift);
  if (!c || c->lcn < 0 ||
      (front && attr_zero_clusters(h, first_vcn << shift, front) != 0)) {
    if (c && c->lcn < 0) errno = EIO;
    // Nothing stored maps the new clusters yet: give them back at once.
    ErrnoKeeper keep;
    std::vector<RunEntry> freed;
    if (runlist_punch(h, first_vcn, end_vcn, &freed) == 0)
      cluster_release_runs(vol, freed);
    made->first = made->end = 0;
    return -1;
  }
  *cursor = c;
  *offset = pos - (c->vcn << shift);
  return 0;
}

}  // namespace

int attr_zero_clusters(AttrHandle* h, s64 pos, s64 count) {
  Volume* vol = attr_handle_volume(h);
  s64 end;
  if (!h || !vol || pos < 0 || count < 0 ||
      __builtin_add_overflow(pos, count, &end)) {
    errno = EINVAL;
    return -1;
  }
  if (!(h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  static const u8 zeros[kZeroPiece] = {};
  const int shift = vol->cluster_shift;
  while (pos < end) {
    const RunEntry* e = attr_run_at(h, pos >> shift);
    if (!e) {
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    const s64 run_end = (e->vcn + e->length) << shift;
    s64 step = end - pos;
    if (step > run_end - pos) step = run_end - pos;
    if (e->lcn == RUN_HOLE) {
      pos += step;
      continue;
    }
    if (step > kZeroPiece) step = kZeroPiece;
    const s64 off = pos - (e->vcn << shift);
    const s64 at = attr_run_write_offset(vol, e, off, step);
    if (at < 0) return -1;
    if (!(vol->state_bits & VS_READ_ONLY)) {
      const s64 put = device_write(vol->device, at, step, zeros);
      if (put != step) {
        if (put >= 0 || !errno) errno = EIO;
        return -1;
      }
    }
    pos += step;
  }
  return 0;
}

int attr_allocate_hole(AttrHandle* h, s64 count, s64* offset,
                       RunEntry** cursor, s64* update_vcn) {
  if (!h || !attr_handle_volume(h) || !offset || !cursor || !update_vcn || count < 0 ||
      !(h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  NewRange made{0, 0};
  return allocate_hole_core(h, count, offset, cursor, update_vcn, &made);
}

namespace {

// Two spare elements after the terminator, for the splits of a block write.
int reserve_spare(AttrHandle* h) {
  // This can replace h->runlist, so it has to run before a cursor into the list is taken.
  if (!runlist_make_room(&h->runlist, h->runlist, 2)) return -1;
  h->spare_runs = 2;
  return 0;
}

// Joins neighbouring holes (a growth appends its hole after the hole that
// ends the last block) so that every hole is one element.
int merge_holes(AttrHandle* h, s64* update_vcn) {
  // A first pass looks for neighbouring holes, so a list without them is neither copied nor
  // reallocated. Reading e[1] stays in bounds because the terminator follows the last run.
  bool any = false;
  for (const RunEntry* e = h->runlist; e->length > 0; ++e)
    if (e->lcn == RUN_HOLE && e[1].length > 0 && e[1].lcn == RUN_HOLE)
      any = true;
  if (!any) return 0;
  std::vector<RunEntry> out;
  const RunEntry* e = h->runlist;
  for (; e->length > 0; ++e) {
    if (!out.empty() && out.back().lcn == RUN_HOLE && e->lcn == RUN_HOLE) {
      // The stored form differs from the start of the joined hole onwards. Holes at VCN 16 and 32,
      // each 16 long, become one of 32 at VCN 16, and *update_vcn drops to 16 if it was unset or
      // higher.
      if (*update_vcn < 0 || out.back().vcn < *update_vcn)
        *update_vcn = out.back().vcn;
      out.back().length += e->length;
      continue;
    }
    out.push_back(*e);
  }
  out.push_back(*e);
  // Room for two elements beyond the terminator is kept, matching the spare_runs value set below.
  const std::size_t bytes =
      ((out.size() + 2) * sizeof(RunEntry) + kRunlistStep - 1) / kRunlistStep *
      kRunlistStep;
  auto* rl = static_cast<RunEntry*>(util_alloc(bytes));
  if (!rl) return -1;
  std::memcpy(rl, out.data(), out.size() * sizeof(RunEntry));
  std::free(h->runlist);
  h->runlist = rl;
  h->spare_runs = 2;
  return 0;
}

// A compression block moved to fresh clusters before it is rewritten: the
// records on disk map its old clusters, which keep the block as it was
// until the records that map the new ones are written.
struct BlockCopy {
  s64 vcn = -1;                  // the block's first VCN; -1: no copy
  std::vector<RunEntry> old_runs;  // its clusters as the records map them
};

// Copies the real clusters of the block at block_vcn to fresh clusters and
// points the runlist at them. A block without clusters, or whose clusters
// do not start it and follow each other, is left as it is. 0, or -1 with
// errno (the runlist is then as it was).
int block_to_fresh(AttrHandle* h, s64 block_vcn, s64* update_vcn,
                   BlockCopy* copy) {
  Volume* vol = attr_handle_volume(h);
  const int shift = vol->cluster_shift;
  const s64 end_vcn = block_vcn + h->cblock_clusters;
  std::vector<RunEntry> real;
  s64 next = block_vcn;
  for (const RunEntry* e = h->runlist; e->length > 0; ++e) {
    const s64 a = e->vcn > block_vcn ? e->vcn : block_vcn;
    const s64 b = e->vcn + e->length < end_vcn ? e->vcn + e->length : end_vcn;
    if (a >= b || e->lcn < 0) continue;
    if (a != next) return 0;
    real.push_back({a, e->lcn + (a - e->vcn), b - a});
    next = b;
  }
  if (real.empty() || (vol->state_bits & VS_READ_ONLY)) return 0;
  const s64 clusters = next - block_vcn;
  std::vector<u8> bytes(static_cast<std::size_t>(clusters << shift));
  if (runlist_read(vol, h->runlist, block_vcn << shift,
                   static_cast<s64>(bytes.size()), bytes.data()) !=
      static_cast<s64>(bytes.size())) {
    if (!errno) errno = EIO;
    return -1;
  }
  s64 hint = real.back().lcn + real.back().length;
  if (hint >= vol->cluster_count) hint = -1;
  MallocPtr<RunEntry> fresh(cluster_claim(vol, block_vcn, clusters, hint, 1));
  if (!fresh) return -1;
  std::vector<RunEntry> claimed;
  for (const RunEntry* e = fresh.get(); e->length > 0; ++e) claimed.push_back(*e);
  const s64 put = runlist_write(vol, fresh.get(), block_vcn << shift,
                                block_vcn << shift,
                                static_cast<s64>(bytes.size()), bytes.data());
  std::vector<RunEntry> gone;
  const s64 compressed = h->compressed_size;
  if (put != static_cast<s64>(bytes.size()) ||
      runlist_punch(h, block_vcn, next, &gone) != 0) {
    ErrnoKeeper keep;
    if (put == static_cast<s64>(bytes.size())) errno = EIO;
    cluster_release_runs(vol, claimed);  // nothing maps them
    return -1;
  }
  RunEntry* merged = runlist_combine(h->runlist, fresh.get());
  if (!merged) {
    // The runs as they were: the punched hole gets the old clusters back.
    ErrnoKeeper keep;
    std::vector<RunEntry> old = real;
    old.push_back({next, RUN_UNMAPPED, 0});
    RunEntry* back = static_cast<RunEntry*>(util_alloc(kRunlistStep));
    if (back) {
      std::memcpy(back, old.data(), old.size() * sizeof(RunEntry));
      RunEntry* again = runlist_combine(h->runlist, back);
      if (again)
        h->runlist = again;
      else
        std::free(back);
    }
    h->compressed_size = compressed;
    cluster_release_runs(vol, claimed);
    return -1;
  }
  fresh.release();
  h->runlist = merged;
  h->compressed_size = compressed;
  if (*update_vcn < 0 || block_vcn < *update_vcn) *update_vcn = block_vcn;
  copy->vcn = block_vcn;
  copy->old_runs = real;
  return reserve_spare(h);
}

// After the rewrite: the old clusters go back once the records that map
// the new ones are on disk.
void block_copy_done(AttrHandle* h, BlockCopy* copy) {
  if (copy->vcn < 0) return;
  inode_hold_clusters(h->inode, copy->old_runs);
  copy->vcn = -1;
}

// After a failed rewrite: the block is its old clusters again, which no
// write touched; what it took since is held (a record written on the way
// may map it).
void block_copy_undo(AttrHandle* h, BlockCopy* copy) {
  if (copy->vcn < 0) return;
  ErrnoKeeper keep;
  std::vector<RunEntry> taken;
  const s64 cs = attr_handle_volume(h)->cluster_bytes;
  if (runlist_punch(h, copy->vcn, copy->vcn + h->cblock_clusters, &taken) ==
      0) {
    std::vector<RunEntry> old = copy->old_runs;
    const s64 end = old.back().vcn + old.back().length;
    old.push_back({end, RUN_UNMAPPED, 0});
    RunEntry* back = static_cast<RunEntry*>(util_alloc(kRunlistStep));
    if (back) {
      std::memcpy(back, old.data(), old.size() * sizeof(RunEntry));
      RunEntry* merged = runlist_combine(h->runlist, back);
      if (merged) {
        h->runlist = merged;
        for (const RunEntry& r : copy->old_runs) h->compressed_size += r.length * cs;
        reserve_spare(h);
        inode_hold_clusters(h->inode, taken);
        copy->vcn = -1;
        return;
      }
      std::free(back);
    }
  }
  // The runlist keeps the new clusters; the old ones are held.
  inode_hold_clusters(h->inode, copy->old_runs);
  copy->vcn = -1;
}

// Sets the initialised size in the attribute's first record and writes the
// file's records; the bytes below it are on disk already. 0, or -1 with
// errno (the record and the handle then keep their old value, to be
// written as such).
int store_initialized(AttrHandle* h, s64 value) {
  AttrSearchPtr s = attr_search_scoped(inode_base_of(h->inode));
  if (!s) return -1;
  if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr, 0,
                s.get()) != 0) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  u8* a = s->attr;
  if (!AttrHeader::non_resident(a) || AttrHeader::lowest_vcn(a) != 0) {
    errno = EIO;
    return -1;
  }
  const s64 old = AttrHeader::initialized_size(a);
  const s64 old_handle = h->initialized_size;
  AttrHeader::set_initialized_size(a, value);
  h->initialized_size = value;
  if (write_record(s->inode) != 0) {
    // The record did not go out with the new value (a record written
    // before it holds nothing of the value).
    AttrHeader::set_initialized_size(a, old);
    h->initialized_size = old_handle;
    return -1;
  }
  return 0;
}

// attr_prepare_compressed_block, also telling which new clusters it made.
int prepare_block(AttrHandle* h, RunEntry** cursor, s64 pos, s64* update_vcn,
                  bool was_non_resident, NewRange* made) {
  Volume* vol = attr_handle_volume(h);
  const int shift = vol->cluster_shift;
  const s64 per = h->cblock_clusters;
  RunEntry* c = *cursor;
  if (!c || c->lcn < 0) {
    errno = EIO;
    return -1;
  }
  const s64 block_end = ((pos >> shift) & ~(per - 1)) + per;
  if (*update_vcn < 0 || c->vcn < *update_vcn) *update_vcn = c->vcn;
  RunEntry* e = c;
  while (e->vcn + e->length < block_end && e[1].length > 0 && e[1].lcn >= 0)
    ++e;
  if (e->vcn + e->length >= block_end) return 0;
  RunEntry* hole = e + 1;
  if (hole->length <= 0 || hole->lcn != RUN_HOLE) {
    errno = EIO;  // the runlist is mapped whole: nothing else may follow
    return -1;
  }
  const int part =
      was_non_resident ? static_cast<int>(hole->vcn - (block_end - per)) : 0;
  s64 offset = 0;
  RunEntry* at = hole;
  if (allocate_hole_core(h, (block_end - hole->vcn) << shift, &offset, &at,
                         update_vcn, made) != 0)
    return -1;
  c = attr_run_at(h, pos >> shift);
  if (!c) {
    errno = EIO;
    return -1;
  }
  *cursor = c;
  return part;
}

// A write inside one compression block of a non-resident method-1 $DATA
// (count already cut to the block's end).
s64 write_compressed(AttrHandle* h, s64 pos, s64 count, const u8* data,
                     bool was_non_resident, bool grown, s64 old_data_size) {
  Volume* vol = attr_handle_volume(h);
  const int shift = vol->cluster_shift;
  const s64 cs = vol->cluster_bytes;
  const s64 old_init = h->initialized_size;
  s64 update_vcn = -1;
  bool raised = false;
  bool touched = false;
  std::vector<NewRange> made;
  BlockCopy copy;
  s64 write_end;
  int part = 0;
  RunEntry* c;
  if (compress_geometry_check(h) != 0) goto fail;
  {
    const s64 bs = h->cblock_size;
    const s64 block_end = (pos | (bs - 1)) + 1;
    if (count > block_end - pos) count = block_end - pos;
  }
  write_end = pos + count;
  if (attr_load_runlist(h) != 0 || reserve_spare(h) != 0 ||
      merge_holes(h, &update_vcn) != 0)
    goto fail;
  if (write_end > h->initialized_size) {
    if (h->initialized_size < pos &&
        attr_zero_clusters(h, h->initialized_size, pos - h->initialized_size) !=
            0)
      goto fail;
    // Raised on disk once the block is written.
    raised = true;
  }
  {
    // A block stored compressed, or one this write fills (and so packs),
    // is rewritten into fresh clusters: a stop before the records that map
    // them are on disk leaves the block as it was.
    const s64 bs = h->cblock_size;
    const s64 per = h->cblock_clusters;
    const s64 block_vcn = (pos >> shift) & ~(per - 1);
    s64 real = 0;
    for (const RunEntry* e = h->runlist; e->length > 0; ++e) {
      const s64 a = e->vcn > block_vcn ? e->vcn : block_vcn;
      const s64 b = e->vcn + e->length < block_vcn + per ? e->vcn + e->length
                                                         : block_vcn + per;
      if (a < b && e->lcn >= 0) real += b - a;
    }
    const bool fills = (write_end & (bs - 1)) == 0;
    if (real > 0 && (real < per || fills) &&
        block_to_fresh(h, block_vcn, &update_vcn, &copy) != 0)
      goto fail;
  }

  c = attr_run_at(h, pos >> shift);
  if (!c) {
    if (errno == ENOENT) errno = EIO;
    goto fail;
  }
  if (!compress_block_runs_sane(h, c, 0)) goto fail;
  if (c->lcn == RUN_HOLE) {
    if (was_non_resident) {
      if (c->length < h->cblock_clusters)
        part = static_cast<int>(h->cblock_clusters - c->length);
      else
        part = attr_split_compressed_run(h, &c, pos, count, &update_vcn);
    }
  } else {
    NewRange r{0, 0};
    part = prepare_block(h, &c, pos, &update_vcn, was_non_resident, &r);
    if (r.end > r.first) made.push_back(r);
  }
  if (part < 0) goto fail;
  // A block made from a resident value holds plain data.
  if ((h->state & AH_NEWLY_NON_RESIDENT) && part < h->cblock_clusters) part = 0;

  // Every hole under the write gets clusters.
  for (s64 x = pos; x < write_end;) {
    c = attr_run_at(h, x >> shift);
    if (!c) {
      if (errno == ENOENT) errno = EIO;
      goto fail;
    }
    if (c->lcn == RUN_HOLE) {
      s64 offset = x - (c->vcn << shift);
      NewRange r{0, 0};
      if (allocate_hole_core(h, write_end - x, &offset, &c, &update_vcn, &r) !=
          0)
        goto fail;
      made.push_back(r);
    } else if (c->lcn < 0 || c->length <= 0) {
      errno = EIO;
      goto fail;
    }
    x = (c->vcn + c->length) << shift;
  }
  c = attr_run_at(h, pos >> shift);
  if (!c || c->lcn < 0) {
    if (c || errno == ENOENT) errno = EIO;
    goto fail;
  }
  if (!(vol->state_bits & VS_READ_ONLY)) {
    const s64 offset = pos - (c->vcn << shift);
    // A plain write that ends the valid data, or ends in clusters just
    // given, pads its last cluster with zeros.
    s64 n = count;
    std::vector<u8> padded;
    const u8* src = data;
    const s64 valid_end = raised ? write_end : h->initialized_size;
    if (part == 0 && (write_end & (cs - 1)) &&
        (write_end == valid_end || !made.empty())) {
      n = ((write_end + cs - 1) & ~(cs - 1)) - pos;
      padded.assign(static_cast<std::size_t>(n), 0);
      std::memcpy(padded.data(), data, static_cast<std::size_t>(count));
      src = padded.data();
    }
    const s64 at = (c->lcn << shift) + offset;
    const s64 held = h->compressed_size;
    if (compress_attr_write_at(h, c, at, offset, count, n, src, part,
                               &update_vcn) != count) {
      // Clusters given back there mean the block was written; else the
      // old block is still what its first clusters hold.
      touched = h->compressed_size != held;
      goto fail;
    }
  }
  if (attr_store_runlist_from(h, update_vcn < 0 ? 0 : update_vcn) != 0)
    goto fail;
  if (raised && store_initialized(h, write_end) != 0) goto fail;
  block_copy_done(h, &copy);
  h->state &= ~static_cast<u32>(AH_APPENDING);
  if (!was_non_resident) h->state &= ~static_cast<u32>(AH_NEWLY_NON_RESIDENT);
  return count;

fail: {
  const int saved = errno ? errno : EIO;
  (void)old_init;
  if (copy.vcn >= 0) {
    // The block's old clusters hold it as it was.
    block_copy_undo(h, &copy);
    touched = false;
  }
  if ((h->state & AH_NON_RESIDENT) && h->runlist) {
    // Until the block was written in its new shape the new clusters hold
    // nothing of the file: they go back to being a hole, and the block's
    // old clusters keep what they held. After it, the runlist says what
    // the block now is.
    std::vector<RunEntry> freed;
    bool punched = true;
    if (!touched)
      for (const NewRange& r : made)
        if (r.end > r.first && runlist_punch(h, r.first, r.end, &freed) != 0)
          punched = false;
    if (attr_store_runlist_from(h, 0) == 0 && punched)
      inode_hold_clusters(h->inode, freed);
  }
  if (grown) attr_set_size_core(h, old_data_size, 1);
  h->state &= ~static_cast<u32>(AH_APPENDING);
  errno = saved;
  return -1;
}
}

}  // namespace

int attr_split_compressed_run(AttrHandle* h, RunEntry** cursor, s64 pos,
                              s64 count, s64* update_vcn) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || !cursor || !*cursor || !update_vcn || pos < 0 || count < 0 ||
      h->cblock_clusters == 0) {
    errno = EINVAL;
    return -1;
  }
  RunEntry* c = *cursor;
  const s64 per = h->cblock_clusters;
  if (c->lcn != RUN_HOLE || c->length < per || (c->vcn + c->length) % per) {
    errno = EIO;
    return -1;
  }
  if (*update_vcn < 0 || c->vcn < *update_vcn) *update_vcn = c->vcn;
  // The hole's first clusters, up to a block boundary, are the tail of a
  // block whose stored clusters come before it.
  const s64 partial = c->length & (per - 1);
  const s64 write_vcn = pos >> vol->cluster_shift;
  if (write_vcn < c->vcn + partial) return static_cast<int>(per - partial);
  return static_cast<int>(per);
}

int attr_prepare_compressed_block(AttrHandle* h, RunEntry** cursor, s64 pos,
                                  s64 count, s64* update_vcn,
                                  int was_non_resident) {
  if (!attr_handle_volume(h) || !cursor || !update_vcn || pos < 0 || count < 0 ||
      h->cblock_clusters == 0 || !(h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  if (attr_load_runlist(h) != 0 || reserve_spare(h) != 0) return -1;
  *cursor = attr_run_at(h, pos >> attr_handle_volume(h)->cluster_shift);
  if (!*cursor) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  NewRange made{0, 0};
  return prepare_block(h, cursor, pos, update_vcn, was_non_resident != 0,
                       &made);
}

int attr_compressed_zero_gap(AttrHandle* h, s64 pos) {
  Volume* vol = attr_handle_volume(h);
  if (!vol || pos < 0 || !(h->data_flags & ADF_COMPRESSION_MASK)) {
    errno = EINVAL;
    return -1;
  }
  if (pos <= h->initialized_size) return 0;
  if (!(h->state & AH_NON_RESIDENT)) {
    if (attr_inline_resize_entry(h, pos) != 0) return -1;
    if (!(h->state & AH_NON_RESIDENT)) {
      h->data_size = h->initialized_size = pos;
      return 0;
    }
  }
  if (compress_geometry_check(h) != 0) return -1;
  const s64 bs = h->cblock_size;
  const int shift = vol->cluster_shift;
  const s64 init = h->initialized_size;
  s64 run;
  s64 tail;
  if ((init & ~(bs - 1)) == (pos & ~(bs - 1))) {
    run = pos - init;
    tail = 0;
  } else {
    run = (init & (bs - 1)) ? ((init | (bs - 1)) + 1) - init : 0;
    tail = pos & (bs - 1);
  }
  std::vector<u8> zeros(static_cast<std::size_t>(run > tail ? run : tail), 0);
  // The sizes change only once the zeros are written, so a failure leaves
  // the attribute as it was.
  if (run > 0 && attr_write_at(h, init, run, zeros.data()) != run) {
    if (!errno) errno = EIO;
    return -1;
  }
  const s64 gap_start = init + run;
  const s64 gap_end = pos - tail;
  if (gap_start < gap_end) {
    // Whole blocks between: a hole when nothing is allocated there, else
    // zeros written block by block (clusters there hold no valid data).
    if (attr_load_runlist(h) != 0) return -1;
    bool holes = true;
    for (const RunEntry* e = h->runlist; e->length > 0; ++e)
      if (e->lcn >= 0 && (e->vcn + e->length) << shift > gap_start &&
          (e->vcn << shift) < gap_end)
        holes = false;
    if (holes) {
      if (gap_end > h->data_size &&
          attr_runs_grow_entry(h, gap_end, 1) != 0)
        return -1;
      if (store_initialized(h, gap_end) != 0) return -1;
      h->initialized_size = gap_end;
    } else {
      std::vector<u8> block(static_cast<std::size_t>(bs), 0);
      for (s64 at = gap_start; at < gap_end; at += bs)
        if (attr_write_at(h, at, bs, block.data()) != bs) {
          if (!errno) errno = EIO;
          return -1;
        }
    }
  }
  if (tail > 0 && attr_write_at(h, gap_end, tail, zeros.data()) != tail) {
    if (!errno) errno = EIO;
    return -1;
  }
  if (h->initialized_size != pos) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int attr_flush_compressed(AttrHandle* h) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol) {
    errno = EINVAL;
    return 1;
  }
  const bool nonres = (h->state & AH_NON_RESIDENT) != 0;
  if ((h->data_flags & ADF_ENCRYPTED) && nonres) {
    errno = EACCES;
    return 1;
  }
  if ((h->data_flags & ADF_COMPRESSION_MASK) != ADF_COMPRESSED || !nonres)
    return 0;
  if (attr_handle_current(h) != 0) return 1;
  if (h->state & AH_COMPRESS_FLUSH) {
    errno = EIO;
    return 0;
  }
  h->state |= AH_COMPRESS_FLUSH;
  struct Clear {
    AttrHandle* h;
    ~Clear() { h->state &= ~static_cast<u32>(AH_COMPRESS_FLUSH); }
  } clear{h};
  h->spare_runs = 0;
  if (compress_geometry_check(h) != 0) return 1;
  if (h->data_size <= 0) return 0;
  const int shift = vol->cluster_shift;
  const s64 per = h->cblock_clusters;
  s64 update_vcn = -1;
  if (attr_load_runlist(h) != 0 || reserve_spare(h) != 0 ||
      merge_holes(h, &update_vcn) != 0)
    return 1;
  const s64 last_vcn = (h->data_size - 1) >> shift;
  const s64 block_vcn = last_vcn & ~(per - 1);
  RunEntry* first = attr_run_at(h, block_vcn);
  if (!first) {
    if (errno == ENOENT) errno = EIO;
    return 1;
  }
  // A block that starts with a hole, or holds one, is closed already.
  if (first->lcn == RUN_HOLE ||
      compress_block_is_packed(h, first, block_vcn, static_cast<int>(per)))
    return 0;
  if (vol->state_bits & VS_READ_ONLY) return 0;
  // The block is packed into fresh clusters (see block_to_fresh).
  BlockCopy copy;
  if (block_to_fresh(h, block_vcn, &update_vcn, &copy) != 0) return 1;
  RunEntry* c = attr_run_at(h, last_vcn);
  if (!c) {
    if (errno == ENOENT) errno = EIO;
    block_copy_undo(h, &copy);
    return 1;
  }
  const s64 offset = h->data_size - (c->vcn << shift);
  int r;
  do {
    r = compress_attr_flush(h, c, offset, &update_vcn);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    if (attr_store_runlist_from(h, update_vcn < 0 ? 0 : update_vcn) != 0) {
      block_copy_undo(h, &copy);
      attr_store_runlist_from(h, 0);
      return 1;
    }
    block_copy_done(h, &copy);
    return 0;
  }
  ErrnoKeeper keep;
  block_copy_undo(h, &copy);
  attr_store_runlist_from(h, 0);
  return 1;
}

namespace {

// What a failed non-compressed write puts back, when it goes out of scope
// without commit(): the clusters the write allocated become holes again
// (their clusters are given back once the records without them are on
// disk: a record written on the way may map them there) and a grown size
// returns to what it was. errno keeps the failure's value (EIO when none
// was set).
class WriteUndo {
 public:
  WriteUndo(AttrHandle* h, bool grown, s64 old_data_size)
      : h_(h), grown_(grown), old_data_size_(old_data_size) {}
  WriteUndo(const WriteUndo&) = delete;
  WriteUndo& operator=(const WriteUndo&) = delete;
  ~WriteUndo() {
    if (!armed_) return;
    const int saved = errno ? errno : EIO;
    if (h_->state & AH_NON_RESIDENT) {
      std::vector<RunEntry> freed;
      bool punched = true;
      for (const NewRange& r : made)
        if (r.end > r.first && runlist_punch(h_, r.first, r.end, &freed) != 0)
          punched = false;
      if (update_vcn >= 0 || !made.empty()) {
        if (attr_store_runlist_from(h_, 0) == 0 && punched)
          inode_hold_clusters(h_->inode, freed);
      }
    }
    if (grown_) attr_set_size_core(h_, old_data_size_, 1);
    h_->state &= ~static_cast<u32>(AH_APPENDING);
    errno = saved;
  }
  // The write went through: nothing is put back.
  void commit() { armed_ = false; }

  // The ranges of clusters the write allocated, and the first VCN whose
  // mapping pairs it changed (-1: none).
  std::vector<NewRange> made;
  s64 update_vcn = -1;

 private:
  AttrHandle* h_;
  bool grown_;
  s64 old_data_size_;
  bool armed_ = true;
};

}  // namespace

s64 attr_write_at(AttrHandle* h, s64 pos, s64 count, const void* buffer) {
  Volume* vol = attr_handle_volume(h);
  s64 write_end;
  if (!h || !vol || !buffer || pos < 0 || count < 0 ||
      __builtin_add_overflow(pos, count, &write_end)) {
    errno = EINVAL;
    return -1;
  }
  if (attr_handle_current(h) != 0) return -1;
  h->spare_runs = 0;
  const bool compressed = (h->data_flags & ADF_COMPRESSION_MASK) != 0;
  if ((h->data_flags & ADF_ENCRYPTED) &&
      (!vol->raw_encrypted_io || compressed)) {
    errno = EACCES;
    return -1;
  }
  if (compressed && (h->type != AT_DATA ||
                     (h->data_flags & ADF_COMPRESSION_MASK) != ADF_COMPRESSED)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The bytes between the valid data and the write read as zeros: they
  // are written as zeros first, block by block.
  if (compressed && h->initialized_size < pos &&
      attr_compressed_zero_gap(h, pos) != 0)
    return -1;
  if (count == 0) return 0;

  const bool was_non_resident = (h->state & AH_NON_RESIDENT) != 0;
  if (was_non_resident && h->type == AT_DATA && pos >= h->data_size)
    h->state |= AH_APPENDING;
  const s64 old_data_size = h->data_size;
  bool grown = false;
  bool raised = false;
  const u8* data = static_cast<const u8*>(buffer);

  if (write_end > h->data_size) {
    const int mode = (h->state & AH_APPENDING) ? 2 : 1;
    const int r = attr_set_size_core(h, write_end, mode);
    if (r != 0) {
      if (r == -2 && !errno) errno = ENOSPC;
      return -1;
    }
    grown = true;
    if (((h->data_flags & ADF_COMPRESSION_MASK) != 0) != compressed) {
      errno = EIO;  // growth never changes the compression method
      ErrnoKeeper keep;
      attr_set_size_core(h, old_data_size, 1);
      return -1;
    }
  }
  if (compressed && (h->state & AH_NON_RESIDENT))
    return write_compressed(h, pos, count, data, was_non_resident, grown,
                            old_data_size);

  WriteUndo undo(h, grown, old_data_size);
  s64& update_vcn = undo.update_vcn;
  std::vector<NewRange>& made = undo.made;
  s64 written = 0;
  const int shift = vol->cluster_shift;
  const s64 cs = vol->cluster_bytes;

  if (!(h->state & AH_NON_RESIDENT)) {
    // Resident: the value lives in the record, written at once.
    AttrSearchPtr s = attr_search_scoped(h->inode);
    if (!s) return -1;
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0) {
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    {
      u8* a = s->attr;
      const u64 at = static_cast<u64>(a - s->record);
      const u64 vo = AttrHeader::value_offset(a);
      const u64 vl = AttrHeader::value_length(a);
      if (AttrHeader::non_resident(a) || at + vo + vl > vol->record_bytes ||
          vo + vl > AttrHeader::length(a) || static_cast<u64>(write_end) > vl) {
        errno = EIO;
        return -1;
      }
      std::vector<u8> old(a + vo + pos, a + vo + pos + count);
      std::memcpy(a + vo + pos, data, static_cast<std::size_t>(count));
      if (write_record(s->inode) != 0) {
        // The value keeps its old bytes unless its record went out.
        if (s->inode->state_bits & IS_RECORD_DIRTY)
          std::memcpy(a + vo + pos, old.data(), old.size());
        return -1;
      }
    }
    undo.commit();
    return count;
  }

  if (write_end > h->initialized_size) {
    if (!(h->state & AH_APPENDING)) {
      if (attr_load_runlist(h) != 0) return -1;
    } else {
      s64 first = pos >> shift;
      if (first) --first;
      if (attr_load_runs_range(h, first) != 0) return -1;
      if (update_vcn < 0 || first < update_vcn) update_vcn = first;
    }
    AttrSearchPtr s = attr_search_scoped(inode_base_of(h->inode));
    if (!s) return -1;
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0) {
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    u8* a = s->attr;
    if (!AttrHeader::non_resident(a) || AttrHeader::lowest_vcn(a) != 0) {
      errno = EIO;
      return -1;
    }
    if (h->initialized_size < pos &&
        attr_zero_clusters(h, h->initialized_size, pos - h->initialized_size) !=
            0)
      return -1;
    // The initialized size goes up on disk once the bytes below it are
    // there: a stop in between leaves the old valid data, not stale bytes.
    raised = true;
  }

  {
    s64 cur = pos;
    s64 left = count;
    bool partial = false;
    std::vector<u8> padded;
    while (left > 0) {
      RunEntry* c = attr_run_at(h, cur >> shift);
      if (!c) {
        if (errno == ENOENT) errno = EIO;
        return -1;
      }
      if (c->length <= 0) {
        errno = EIO;
        return -1;
      }
      s64 offset = cur - (c->vcn << shift);
      if (c->lcn == RUN_HOLE) {
        NewRange r{0, 0};
        if (allocate_hole_core(h, left, &offset, &c, &update_vcn, &r) != 0)
          return -1;
        made.push_back(r);
      } else if (c->lcn < 0) {
        errno = EIO;
        return -1;
      }
      s64 chunk = (c->length << shift) - offset;
      if (chunk > left) chunk = left;
      if (vol->state_bits & VS_READ_ONLY) {
        written += chunk;
        cur += chunk;
        left -= chunk;
        data += chunk;
        continue;
      }
      const s64 chunk_end = cur + chunk;
      s64 n = chunk;
      const u8* src = data;
      // A chunk that ends the valid data, or ends inside clusters this
      // write allocated (the claim may have split them into several runs),
      // pads its last cluster with zeros.
      bool in_new = false;
      for (const NewRange& r : made)
        in_new = in_new || ((r.first << shift) < chunk_end &&
                            chunk_end < (r.end << shift));
      const s64 valid_end = raised ? write_end : h->initialized_size;
      if ((chunk_end & (cs - 1)) && (chunk_end == valid_end || in_new)) {
        n = ((chunk_end + cs - 1) & ~(cs - 1)) - cur;
        if (offset + n > (c->length << shift)) n = (c->length << shift) - offset;
        padded.assign(static_cast<std::size_t>(n), 0);
        std::memcpy(padded.data(), data, static_cast<std::size_t>(chunk));
        src = padded.data();
      }
      const s64 at = attr_run_write_offset(vol, c, offset, n);
      if (at < 0) return -1;
      const s64 put = device_write(vol->device, at, n, src);
      if (put >= chunk) {
        written += chunk;
        cur += chunk;
        left -= chunk;
        data += chunk;
        continue;
      }
      if (put > 0) written += put;
      partial = true;
      break;
    }
    if (partial) {
      if (written == 0 || raised) {
        if (!errno) errno = EIO;
        return -1;
      }
      // Only whole new clusters count: a new cluster the write did not
      // fill goes back to the hole it was.
      s64 stop = pos + written;
      for (const NewRange& r : made)
        if ((r.first << shift) < stop && stop < (r.end << shift))
          stop &= ~(cs - 1);
      if (stop <= pos) {
        errno = EIO;
        return -1;
      }
      written = stop - pos;
      const s64 first_gone = (stop + cs - 1) >> shift;
      std::vector<RunEntry> freed;
      for (const NewRange& r : made) {
        const s64 f = r.first > first_gone ? r.first : first_gone;
        if (f < r.end && runlist_punch(h, f, r.end, &freed) != 0) return -1;
      }
      if (attr_store_runlist_from(h, update_vcn < 0 ? 0 : update_vcn) != 0)
        return -1;
      inode_hold_clusters(h->inode, freed);
      h->state &= ~static_cast<u32>(AH_APPENDING);
      undo.commit();
      return written;
    }
  }

  if (update_vcn >= 0 || (grown && (h->state & AH_APPENDING))) {
    if (attr_store_runlist_from(h, update_vcn < 0 ? 0 : update_vcn) != 0)
      return -1;
  }
  if (raised && store_initialized(h, write_end) != 0) return -1;
  undo.commit();
  h->state &= ~static_cast<u32>(AH_APPENDING);
  if (!was_non_resident) h->state &= ~static_cast<u32>(AH_NEWLY_NON_RESIDENT);
  return written;
}

namespace {

// Writes bytes over clusters the value already has, inside its initialised
// part. Bytes written, or -1 with errno.
s64 write_in_place(AttrHandle* h, s64 pos, s64 count, const u8* in) {
  Volume* vol = attr_handle_volume(h);
  if (!(h->state & AH_NON_RESIDENT) || (h->data_flags & (ADF_COMPRESSION_MASK |
                                            ADF_ENCRYPTED))) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (pos > h->initialized_size || count > h->initialized_size - pos) {
    errno = EOPNOTSUPP;  // growing a value belongs to the write path
    return -1;
  }
  const int shift = vol->cluster_shift;
  s64 done = 0;
  while (done < count) {
    const s64 at_pos = pos + done;
    const RunEntry* e = attr_run_at(h, at_pos >> shift);
    if (!e) {
      if (errno == ENOENT) errno = EIO;
      break;
    }
    if (e->lcn == RUN_HOLE) {
      errno = EOPNOTSUPP;  // would need clusters allocated
      break;
    }
    const s64 offset = at_pos - (e->vcn << shift);
    s64 run_bytes;
    if (__builtin_mul_overflow(e->length, s64{1} << shift, &run_bytes) ||
        offset >= run_bytes) {
      errno = EIO;
      break;
    }
    s64 n = run_bytes - offset;
    if (n > count - done) n = count - done;
    const s64 at = attr_run_write_offset(vol, e, offset, n);
    if (at < 0) break;
    const s64 put = dev_write_at(vol->device, at, n, in + done);
    if (put < 0) break;
    done += put;
    if (put < n) {
      errno = EIO;
      break;
    }
  }
  if (done < count && done == 0) return -1;
  return done;
}

}  // namespace

s64 attr_write_in_place(AttrHandle* h, s64 pos, s64 count,
                        const void* buffer) {
  if (!h || !h->inode || !h->inode->volume || !buffer || pos < 0 ||
      count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  return write_in_place(h, pos, count, static_cast<const u8*>(buffer));
}

}  // namespace oak
