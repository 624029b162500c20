// The attribute write path for plain (uncompressed) values.
#include "attrs/attr_write.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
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

using SearchPtr = std::unique_ptr<AttrSearch, void (*)(AttrSearch*)>;

SearchPtr new_search(Inode* inode) {
  return SearchPtr(attr_search_new(inode, nullptr), attr_search_free);
}

Volume* volume_of(const AttrHandle* h) {
  return h && h->inode ? h->inode->volume : nullptr;
}

constexpr s64 kZeroPiece = 8192;

// Positioned device write, repeating interrupted and short calls while they
// make progress. Bytes written (fewer after a failure), or -1 when nothing
// went out.
s64 device_write(Device* dev, s64 at, s64 n, const u8* data) {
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
    if (put == 0 && !errno) errno = EIO;
    break;
  }
  return total > 0 ? total : -1;
}

// Writes back the record that holds the attribute.
int write_record(Inode* ino) {
  return mft_write_one(ino->volume, ino->record_number, ino->record);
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
  const s64 cs = volume_of(h)->cluster_bytes;
  for (const RunEntry& g : gone) {
    if (h->data_flags & (ADF_SPARSE | ADF_COMPRESSION_MASK))
      h->compressed_size -= g.length * cs;
    freed->push_back(g);
  }
  return 0;
}

// The new-cluster ranges of one write, in VCNs.
struct NewRange {
  s64 first;
  s64 end;
};

int allocate_hole_core(AttrHandle* h, s64 count, s64* offset, RunEntry** cursor,
                       s64* update_vcn, NewRange* made) {
  Volume* vol = volume_of(h);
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
  const s64 end_vcn = (pos + cover + cs - 1) >> shift;

  s64 hint = -1;
  for (const RunEntry* e = c; e != h->runlist;) {
    --e;
    if (e->lcn >= 0) {
      hint = e->lcn + (write_vcn - e->vcn);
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
  RunEntry* fresh = cluster_claim(vol, write_vcn, end_vcn - write_vcn, hint, 1);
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
    h->compressed_size += (end_vcn - write_vcn) << shift;
  h->spare_runs = 2;
  if (*update_vcn < 0 || write_vcn < *update_vcn) *update_vcn = write_vcn;
  made->first = write_vcn;
  made->end = end_vcn;

  // The front of the first new cluster, up to the write position.
  const s64 front = pos - (write_vcn << shift);
  c = attr_run_at(h, pos >> shift);
  if (!c || c->lcn < 0 ||
      (front && attr_zero_clusters(h, write_vcn << shift, front) != 0)) {
    if (c && c->lcn < 0) errno = EIO;
    // Nothing stored maps the new clusters yet: give them back at once.
    ErrnoKeeper keep;
    std::vector<RunEntry> freed;
    if (runlist_punch(h, write_vcn, end_vcn, &freed) == 0)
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
  Volume* vol = volume_of(h);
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
    const s64 at = attr_run_device_offset(vol, e, off, step);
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
  if (!h || !volume_of(h) || !offset || !cursor || !update_vcn || count < 0 ||
      !(h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  NewRange made{0, 0};
  return allocate_hole_core(h, count, offset, cursor, update_vcn, &made);
}

s64 attr_write_at(AttrHandle* h, s64 pos, s64 count, const void* buffer) {
  Volume* vol = volume_of(h);
  s64 write_end;
  if (!h || !vol || !buffer || pos < 0 || count < 0 ||
      __builtin_add_overflow(pos, count, &write_end)) {
    errno = EINVAL;
    return -1;
  }
  h->spare_runs = 0;
  const bool compressed = (h->data_flags & ADF_COMPRESSION_MASK) != 0;
  if ((h->data_flags & ADF_ENCRYPTED) &&
      (!vol->raw_encrypted_io || compressed)) {
    errno = EACCES;
    return -1;
  }
  if (compressed) {
    // Compression blocks are written by the compression layer.
    errno = EOPNOTSUPP;
    return -1;
  }
  if (count == 0) return 0;

  const bool was_non_resident = (h->state & AH_NON_RESIDENT) != 0;
  if (was_non_resident && h->type == AT_DATA && pos >= h->data_size)
    h->state |= AH_APPENDING;
  const s64 old_data_size = h->data_size;
  const s64 old_init = h->initialized_size;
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
    if (h->data_flags & ADF_COMPRESSION_MASK) {
      errno = EOPNOTSUPP;
      ErrnoKeeper keep;
      attr_set_size_core(h, old_data_size, 1);
      return -1;
    }
  }

  s64 update_vcn = -1;
  std::vector<NewRange> made;
  s64 written = 0;
  const int shift = vol->cluster_shift;
  const s64 cs = vol->cluster_bytes;

  if (!(h->state & AH_NON_RESIDENT)) {
    // Resident: the value lives in the record, written at once.
    SearchPtr s = new_search(h->inode);
    if (!s) goto fail;
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0) {
      if (errno == ENOENT) errno = EIO;
      goto fail;
    }
    {
      u8* a = s->attr;
      const u64 at = static_cast<u64>(a - s->record);
      const u64 vo = AttrHeader::value_offset(a);
      const u64 vl = AttrHeader::value_length(a);
      if (AttrHeader::non_resident(a) || at + vo + vl > vol->record_bytes ||
          vo + vl > AttrHeader::length(a) || static_cast<u64>(write_end) > vl) {
        errno = EIO;
        goto fail;
      }
      std::memcpy(a + vo + pos, data, static_cast<std::size_t>(count));
      if (write_record(s->inode) != 0) goto fail;
    }
    return count;
  }

  if (write_end > h->initialized_size) {
    if (!(h->state & AH_APPENDING)) {
      if (attr_load_runlist(h) != 0) goto fail;
    } else {
      s64 first = pos >> shift;
      if (first) --first;
      if (attr_load_runs_range(h, first) != 0) goto fail;
      if (update_vcn < 0 || first < update_vcn) update_vcn = first;
    }
    SearchPtr s = new_search(inode_base_of(h->inode));
    if (!s) goto fail;
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0) {
      if (errno == ENOENT) errno = EIO;
      goto fail;
    }
    u8* a = s->attr;
    if (!AttrHeader::non_resident(a) || AttrHeader::lowest_vcn(a) != 0) {
      errno = EIO;
      goto fail;
    }
    if (h->initialized_size < pos &&
        attr_zero_clusters(h, h->initialized_size, pos - h->initialized_size) !=
            0)
      goto fail;
    AttrHeader::set_initialized_size(a, write_end);
    if (write_record(s->inode) != 0) {
      ErrnoKeeper keep;
      AttrHeader::set_initialized_size(a, old_init);
      write_record(s->inode);
      goto fail;
    }
    h->initialized_size = write_end;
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
        goto fail;
      }
      if (c->length <= 0) {
        errno = EIO;
        goto fail;
      }
      s64 offset = cur - (c->vcn << shift);
      if (c->lcn == RUN_HOLE) {
        NewRange r{0, 0};
        if (allocate_hole_core(h, left, &offset, &c, &update_vcn, &r) != 0)
          goto fail;
        made.push_back(r);
      } else if (c->lcn < 0) {
        errno = EIO;
        goto fail;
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
      if ((chunk_end & (cs - 1)) &&
          (chunk_end == h->initialized_size || in_new)) {
        n = ((chunk_end + cs - 1) & ~(cs - 1)) - cur;
        if (offset + n > (c->length << shift)) n = (c->length << shift) - offset;
        padded.assign(static_cast<std::size_t>(n), 0);
        std::memcpy(padded.data(), data, static_cast<std::size_t>(chunk));
        src = padded.data();
      }
      const s64 at = attr_run_device_offset(vol, c, offset, n);
      if (at < 0) goto fail;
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
        goto fail;
      }
      // Only whole new clusters count: a new cluster the write did not
      // fill goes back to the hole it was.
      s64 stop = pos + written;
      for (const NewRange& r : made)
        if ((r.first << shift) < stop && stop < (r.end << shift))
          stop &= ~(cs - 1);
      if (stop <= pos) {
        errno = EIO;
        goto fail;
      }
      written = stop - pos;
      const s64 first_gone = (stop + cs - 1) >> shift;
      std::vector<RunEntry> freed;
      for (const NewRange& r : made) {
        const s64 f = r.first > first_gone ? r.first : first_gone;
        if (f < r.end && runlist_punch(h, f, r.end, &freed) != 0) goto fail;
      }
      if (attr_store_runlist_from(h, update_vcn < 0 ? 0 : update_vcn) != 0)
        goto fail;
      cluster_release_runs(vol, freed);
      h->state &= ~static_cast<u32>(AH_APPENDING);
      return written;
    }
  }

  if (update_vcn >= 0 || (grown && (h->state & AH_APPENDING))) {
    if (attr_store_runlist_from(h, update_vcn < 0 ? 0 : update_vcn) != 0)
      goto fail;
  }
  h->state &= ~static_cast<u32>(AH_APPENDING);
  if (!was_non_resident) h->state &= ~static_cast<u32>(AH_NEWLY_NON_RESIDENT);
  return written;

fail: {
  const int saved = errno ? errno : EIO;
  if (raised) {
    SearchPtr s = new_search(inode_base_of(h->inode));
    h->initialized_size = old_init;
    if (s && attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0,
                       nullptr, 0, s.get()) == 0 &&
        AttrHeader::non_resident(s->attr)) {
      AttrHeader::set_initialized_size(s->attr, old_init);
      write_record(s->inode);
    }
  }
  if (h->state & AH_NON_RESIDENT) {
    std::vector<RunEntry> freed;
    bool punched = true;
    for (const NewRange& r : made)
      if (r.end > r.first && runlist_punch(h, r.first, r.end, &freed) != 0)
        punched = false;
    if (update_vcn >= 0 || !made.empty()) {
      // Store what the records must map; only then are the clusters free.
      if (attr_store_runlist_from(h, 0) == 0 && punched)
        cluster_release_runs(vol, freed);
    }
  }
  if (grown) attr_set_size_core(h, old_data_size, 1);
  h->state &= ~static_cast<u32>(AH_APPENDING);
  errno = saved;
  return -1;
}
}

}  // namespace oak
