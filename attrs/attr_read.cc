// Runlist mapping on demand, attribute value reads and protected blocks.
#include "attrs/attr_read.h"

#include <cerrno>
#include <cstring>

#include "attrs/attr_write.h"
#include "attrs/compress_io.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

bool non_resident(const AttrHandle* h) {
  return (h->state & AH_NON_RESIDENT) != 0;
}

// Finds the extent record for vcn on the open search.
int seek_extent(AttrHandle* h, s64 vcn, AttrSearch* s) {
  // A repeated call on the same search goes on from where it stands; the loading loops count on
  // that to step from one extent to the next and to get ENOENT after the last.
  return attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, vcn,
                   nullptr, 0, s);
}

}  // namespace

int attr_merge_record_runs(AttrHandle* h, const u8* attr) {
  if (!AttrHeader::non_resident(attr)) {
    errno = EIO;
    return -1;
  }
  const s64 end = h->allocated_size >> attr_handle_volume(h)->cluster_shift;
  const s64 lowest = AttrHeader::lowest_vcn(attr);
  if (lowest > 0 && AttrHeader::highest_vcn(attr) >= end) {
    // An extent mapping past the allocated size (a stop between the
    // writes of the attribute's records: clusters the record holding the
    // sizes does not count yet, a leak): only its runs below it count.
    if (lowest >= end) return 0;
    RunEntry* own = runlist_from_pairs_new(attr_handle_volume(h), attr, nullptr);
    if (!own) {
      if (errno == ERANGE || errno == EINVAL) errno = EIO;
      return -1;
    }
    RunEntry* t = own;
    while (t->length != 0) ++t;
    if (t->vcn > end) {
      if (runlist_cut(&own, end) != 0) {
        std::free(own);
        errno = EIO;
        return -1;
      }
      for (t = own; t->length != 0;) ++t;
      t->lcn = RUN_END;
    }
    RunEntry* merged = runlist_combine(h->runlist, own);
    if (!merged) {
      std::free(own);
      errno = EIO;
      return -1;
    }
    h->runlist = merged;
    return 0;
  }
  RunEntry* rl = runlist_from_pairs_new(attr_handle_volume(h), attr, h->runlist);
  if (!rl) {
    if (errno == ERANGE || errno == EINVAL) errno = EIO;
    return -1;
  }
  h->runlist = rl;
  return 0;
}

namespace {

int merge_extent(AttrHandle* h, const u8* attr) {
  return attr_merge_record_runs(h, attr);
}

// A VCN past the end counts as mapped: RUN_END is a final answer, and searching the records again
// would not improve it.
bool mapped(const AttrHandle* h, s64 vcn) {
  const s64 lcn = runlist_lcn_at(h->runlist, vcn);
  return lcn >= 0 || lcn == RUN_HOLE || lcn == RUN_END;
}

// The element whose range holds vcn, or the terminator when none does.
RunEntry* element_at(RunEntry* rl, s64 vcn) {
  // Needs a non-null list that starts at or before vcn. With runs 0..99, 100..199 and 200..249,
  // VCN 210 skips two elements and stops at the third (210 - 200 < 50), while 250 stops at the
  // zero-length terminator. Subtracting avoids the overflow that vcn + length could cause.
  RunEntry* e = rl;
  while (e->length > 0 && vcn - e->vcn >= e->length) ++e;
  return e;
}

}  // namespace

int attr_load_run_at(AttrHandle* h, s64 vcn) {
  if (!h || !h->inode || !non_resident(h) || vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  if (mapped(h, vcn)) return 0;
  AttrSearchPtr s = attr_search_scoped(h->inode);
  if (!s) return -1;
  if (seek_extent(h, vcn, s.get()) != 0) return -1;
  return merge_extent(h, s->attr);
}

int attr_load_runs_range(AttrHandle* h, s64 vcn) {
  if (!h || !h->inode || !attr_handle_volume(h) || !non_resident(h) || vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  if (mapped(h, vcn)) return 0;
  const s64 first_mapped = h->runlist ? h->runlist->vcn : -1;
  const s64 end = h->allocated_size >> attr_handle_volume(h)->cluster_shift;
  AttrSearchPtr s = attr_search_scoped(h->inode);
  if (!s) return -1;
  bool from_zero = false;
  bool first = true;
  s64 next = vcn;
  do {
    if (seek_extent(h, next, s.get()) != 0) return -1;
    const u8* a = s->attr;
    if (first && AttrHeader::non_resident(a) && AttrHeader::lowest_vcn(a) == 0)
      from_zero = true;
    first = false;
    if (merge_extent(h, a) != 0) return -1;
    const s64 asked = next;
    const s64 highest = AttrHeader::highest_vcn(a);
    if (highest == INT64_MAX) {
      errno = EIO;
      return -1;
    }
    next = highest + 1;
    if (next < end && next <= asked) {
      errno = EIO;  // the chain makes no progress
      return -1;
    }
    // Runlists begin at VCN 0, so a handle that had one gets only the
    // extent it asked for.
    if (first_mapped >= 0 && next >= first_mapped) break;
  } while (next < end);
  if (from_zero && next >= end) h->state |= AH_FULLY_MAPPED;
  return 0;
}

int attr_load_runlist(AttrHandle* h) {
  if (!h || !h->inode || !attr_handle_volume(h) || !non_resident(h)) {
    errno = EINVAL;
    return -1;
  }
  if (h->state & AH_FULLY_MAPPED) return 0;
  AttrSearchPtr s = attr_search_scoped(h->inode);
  if (!s) return -1;
  s64 next = 0;
  s64 end = 0;
  s64 last_highest = 0;
  int found = 0;
  bool reached_end = false;
  for (;;) {
    // Extents past the allocated size hold nothing of the attribute.
    if (found && next >= end && end > 0) {
      reached_end = true;
      break;
    }
    if (seek_extent(h, next, s.get()) != 0) break;
    const u8* a = s->attr;
    if (!AttrHeader::non_resident(a)) {
      errno = EIO;
      return -1;
    }
    const s64 lowest = AttrHeader::lowest_vcn(a);
    const s64 highest = AttrHeader::highest_vcn(a);
    if (found == 0) {
      if (lowest != 0) {
        errno = EIO;
        return -1;
      }
      end = AttrHeader::allocated_size(a) >> attr_handle_volume(h)->cluster_shift;
    }
    if (runlist_lcn_at(h->runlist, next) == RUN_UNMAPPED &&
        merge_extent(h, a) != 0)
      return -1;
    ++found;
    last_highest = highest;
    if (highest == INT64_MAX || highest + 1 < lowest) {
      errno = EIO;
      return -1;
    }
    const s64 after = highest + 1;
    if (after <= 0) {
      errno = ENOENT;  // an empty attribute: nothing more to find
      break;
    }
    if (after <= next) {
      errno = EIO;  // would search the same extent again
      return -1;
    }
    next = after;
  }
  if (!reached_end && (errno != ENOENT || found == 0)) return -1;
  // Runs short of the allocated size leave VCNs unmapped: damage. Runs
  // past it were left out as they were decoded.
  if (last_highest != 0 && last_highest < end - 1) {
    errno = EIO;
    return -1;
  }
  h->state |= AH_FULLY_MAPPED;
  return 0;
}

RunEntry* attr_run_at(AttrHandle* h, s64 vcn) {
  if (!h || !non_resident(h) || vcn < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The first pass looks at what is already mapped and loads the extent if needed; the second
  // looks again. If the VCN is still unmapped after a successful load, the result is EIO, not
  // another try.
  for (int pass = 0; pass < 2; ++pass) {
    if (h->runlist && h->runlist->vcn <= vcn) {
      RunEntry* e = element_at(h->runlist, vcn);
      if (e->length > 0 && (e->lcn >= 0 || e->lcn == RUN_HOLE)) return e;
      if (e->lcn == RUN_END) {
        errno = ENOENT;
        return nullptr;
      }
      if (e->lcn == RUN_BAD_ARG) {
        errno = EINVAL;
        return nullptr;
      }
      if (e->lcn != RUN_UNMAPPED) {
        errno = EIO;
        return nullptr;
      }
    }
    if (pass == 1) break;
    if (attr_load_run_at(h, vcn) != 0) {
      // Keeps ENOENT for a VCN past the end of the runlist; a search that finds no extent for an
      // unmapped VCN is damage.
      if (errno == EINVAL || errno == ENOENT) errno = EIO;
      return nullptr;
    }
  }
  errno = EIO;
  return nullptr;
}

s64 attr_cluster_of(AttrHandle* h, s64 vcn) {
  if (!h || !non_resident(h) || vcn < 0) return RUN_BAD_ARG;
  s64 lcn = runlist_lcn_at(h->runlist, vcn);
  if (lcn >= 0) return lcn;
  // Known holes and the end also come through here, but attr_load_run_at treats them as mapped and
  // returns at once without a search.
  if (attr_load_run_at(h, vcn) != 0) return kClusterMapFailed;
  lcn = runlist_lcn_at(h->runlist, vcn);
  if (lcn >= 0 || lcn == RUN_HOLE || lcn == RUN_END) return lcn;
  return kClusterMapFailed;
}

namespace {

// Device read of n bytes at byte `at`, retrying interrupted calls. The bytes
// moved (fewer at the end of the device or after a failure), or -1.
s64 device_read(Device* dev, s64 at, s64 n, u8* out) {
  constexpr int kRetries = 64;
  s64 total = 0;
  for (int tries = 0; total < n && tries <= kRetries; ++tries) {
    // Cleared on each round so that an EINTR left by an earlier call cannot cause another retry. A
    // short read without EINTR ends the loop.
    errno = 0;
    const s64 got = dev_read_at(dev, at + total, n - total, out + total);
    if (got > 0) total += got;
    if (total == n) break;
    if (errno != EINTR) break;
  }
  if (total == 0 && errno == 0) errno = EIO;  // the device had nothing
  return total > 0 ? total : -1;
}


s64 read_resident(AttrHandle* h, s64 pos, s64 count, u8* out) {
  AttrSearchPtr s = attr_search_scoped(h->inode);
  if (!s) return -1;
  if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr, 0,
                s.get()) != 0)
    return -1;
  const u8* a = s->attr;
  const Volume* vol = attr_handle_volume(h);
  if (AttrHeader::non_resident(a)) {
    errno = EIO;
    return -1;
  }
  const u64 value_end = static_cast<u64>(a - s->record) +
                        AttrHeader::value_offset(a) +
                        AttrHeader::value_length(a);
  if (value_end > vol->record_bytes) {
    errno = EIO;
    return -1;
  }
  // The record is what holds the value: a handle whose sizes run past it
  // gets only what the record has.
  const s64 length = AttrHeader::value_length(a);
  if (pos >= length) return 0;
  if (count > length - pos) count = length - pos;
  std::memcpy(out, AttrHeader::value(a) + pos, static_cast<std::size_t>(count));
  return count;
}

}  // namespace

s64 attr_read_at(AttrHandle* h, s64 pos, s64 count, void* buffer) {
  if (!h || !h->inode || !h->inode->volume || !buffer || pos < 0 ||
      count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (attr_handle_current(h) != 0) return -1;
  return attr_read_core(h, pos, count, buffer);
}

s64 attr_read_core(AttrHandle* h, s64 pos, s64 count, void* buffer) {
  Volume* vol = attr_handle_volume(h);
  const bool nonres = non_resident(h);
  if (nonres && (h->data_flags & ADF_COMPRESSION_MASK)) {
    if ((h->data_flags & ADF_COMPRESSION_MASK) != ADF_COMPRESSED) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return compress_attr_read_at(h, pos, count, buffer);
  }
  const bool raw =
      vol->raw_encrypted_io && nonres && (h->data_flags & ADF_ENCRYPTED);
  // The attribute record says whether its data is encrypted, as the write
  // path asks it: a file attribute flag that says so of plain data (a
  // damaged $STANDARD_INFORMATION) must not hide the data.
  if (!vol->raw_encrypted_io && nonres && (h->data_flags & ADF_ENCRYPTED)) {
    errno = EACCES;
    return -1;
  }
  if (count == 0) return 0;

  s64 data_limit = h->data_size;
  s64 init_limit = h->initialized_size;
  u16 trailer_value = 0;
  if (raw) {
    if (h->initialized_size != h->data_size || h->data_size < 0) {
      errno = EINVAL;
      return -1;
    }
    s64 rounded;
    if (__builtin_add_overflow(h->data_size, 511 + 2, &rounded)) {
      errno = EIO;
      return -1;
    }
    rounded = (rounded - 2) & ~s64{511};
    trailer_value = static_cast<u16>((512 - h->data_size % 512) % 512);
    data_limit = init_limit = rounded + 2;
  }
  if (pos >= data_limit) return 0;
  if (count > data_limit - pos) count = data_limit - pos;
  u8* out = static_cast<u8*>(buffer);
  if (!nonres) return read_resident(h, pos, count, out);

  if (pos >= init_limit) {
    std::memset(out, 0, static_cast<std::size_t>(count));
    return count;
  }
  s64 extra = 0;  // zero-filled and trailer bytes at the end of the range
  if (count > init_limit - pos) {
    extra = count - (init_limit - pos);
    count = init_limit - pos;
    std::memset(out + count, 0, static_cast<std::size_t>(extra));
  }
  if (raw) {
    const s64 end = pos + count;
    if (end == data_limit) {
      if (count == 1) {
        out[0] = static_cast<u8>(trailer_value >> 8);
        extra += 1;
        count = 0;
      } else {
        out[count - 2] = static_cast<u8>(trailer_value & 0xff);
        out[count - 1] = static_cast<u8>(trailer_value >> 8);
        extra += 2;
        count -= 2;
      }
    } else if (end == data_limit - 1) {
      out[count - 1] = static_cast<u8>(trailer_value & 0xff);
      extra += 1;
      count -= 1;
    }
  }
  if (count == 0) return extra;

  const int shift = vol->cluster_shift;
  const RunEntry* e = attr_run_at(h, pos >> shift);
  if (!e) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  s64 offset = pos - (e->vcn << shift);
  s64 done = 0;
  while (done < count) {
    if (e->lcn == RUN_UNMAPPED) {
      const s64 vcn = e->vcn;
      if (attr_load_run_at(h, vcn) != 0) break;
      e = element_at(h->runlist, vcn);
      if (e->lcn == RUN_UNMAPPED) {
        errno = EIO;
        break;
      }
    }
    s64 run_bytes;
    if (e->length <= 0 ||
        __builtin_mul_overflow(e->length, s64{1} << shift, &run_bytes) ||
        offset >= run_bytes) {
      errno = EIO;
      break;
    }
    s64 n = run_bytes - offset;
    if (n > count - done) n = count - done;
    if (e->lcn == RUN_HOLE) {
      std::memset(out + done, 0, static_cast<std::size_t>(n));
    } else if (e->lcn < RUN_HOLE) {
      errno = EIO;
      break;
    } else {
      const s64 at = attr_run_device_offset(vol, e, offset, n);
      if (at < 0) break;
      const s64 got = device_read(vol->device, at, n, out + done);
      if (got < 0) break;
      if (got < n) {
        // What lies past a short read is unknown: only the bytes that came
        // in are the caller's.
        return done + got;
      }
    }
    done += n;
    offset = 0;
    ++e;
  }
  if (done < count) return done > 0 ? done : -1;
  return done + extra;
}

s64 attr_read_protected(AttrHandle* h, s64 pos, s64 count, u32 block_size,
                        void* buffer) {
  s64 bytes;
  if (!h || !buffer || count < 0 || block_size == 0 ||
      block_size % kFixupStrideBytes != 0 ||
      __builtin_mul_overflow(count, s64{block_size}, &bytes)) {
    errno = EINVAL;
    return -1;
  }
  const s64 got = attr_read_at(h, pos, bytes, buffer);
  if (got <= 0) return got;
  const s64 blocks = got / block_size;
  const Volume* vol = attr_handle_volume(h);
  const bool report = !(vol->state_bits & VS_FIXUP_QUIET);
  u8* p = static_cast<u8*>(buffer);
  int torn = 0;
  for (s64 i = 0; i < blocks; ++i) {
    errno = 0;
    if (util_fixup_remove_ex(p + i * block_size, block_size, report) != 0 &&
        errno == EIO)
      torn = 1;
  }
  if (torn) {
    errno = EIO;
    return -1;
  }
  return blocks;
}

s64 attr_write_protected(AttrHandle* h, s64 pos, s64 count, u32 block_size,
                         void* buffer) {
  s64 bytes;
  if (!h || !h->inode || !h->inode->volume || !buffer || pos < 0 ||
      count < 0 || block_size == 0 || block_size % kFixupStrideBytes != 0 ||
      __builtin_mul_overflow(count, s64{block_size}, &bytes)) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  u8* p = static_cast<u8*>(buffer);
  s64 ready = 0;
  for (; ready < count; ++ready) {
    // Protection is applied in the caller's own buffer, which is why it is not const and must not
    // be used by others during the call.
    if (util_fixup_apply(p + ready * block_size, block_size) != 0) {
      if (ready == 0) return -1;
      break;
    }
  }
  const s64 put = attr_write_at(h, pos, ready * block_size, p);
  {
    // The undo runs whether or not the write succeeded, and must not disturb the errno the write
    // left for the caller.
    ErrnoKeeper keep;
    for (s64 i = 0; i < ready; ++i) util_fixup_undo_apply(p + i * block_size);
  }
  if (put < 0) return -1;
  // Rounds down, so a block written only in part is not reported: 10000 bytes of 4096-byte blocks
  // count as 2.
  return put / block_size;
}

// Byte on the device of byte `offset` into run e, for a transfer of n bytes
// inside the run. A run that does not lie inside the volume is damage: -1
// with EIO.
s64 attr_run_write_offset(const Volume* vol, const RunEntry* e, s64 offset,
                          s64 n) {
  const s64 at = attr_run_device_offset(vol, e, offset, n);
  if (at < 0) return -1;
  // The boot sector and its code own the volume's first cluster and first
  // 8 KiB; only the boot sector repair writes there, straight to the
  // device. A run of another attribute there is a crosslink with $Boot.
  if (e->lcn == 0 || at < kBootAreaBytes) {
    errno = EIO;
    return -1;
  }
  return at;
}

// Byte on the device of byte `offset` into run e, for a transfer of n bytes
// inside the run. A run that does not lie inside the volume is damage: -1
// with EIO.
s64 attr_run_device_offset(const Volume* vol, const RunEntry* e, s64 offset, s64 n) {
  const int shift = vol->cluster_shift;
  s64 run_end, base, at, end, run_bytes;
  // The whole run must fit the volume, even when the transfer touches only part of it. Each
  // product or sum is checked before a later test uses it. With 4096-byte clusters, LCN 300 and
  // offset 8192 give byte 1236992.
  if (e->lcn < 0 || e->lcn >= vol->cluster_count ||
      __builtin_add_overflow(e->lcn, e->length, &run_end) ||
      run_end > vol->cluster_count ||
      __builtin_mul_overflow(e->lcn, s64{1} << shift, &base) ||
      __builtin_mul_overflow(e->length, s64{1} << shift, &run_bytes) ||
      offset < 0 || n < 0 || __builtin_add_overflow(offset, n, &end) ||
      end > run_bytes || __builtin_add_overflow(base, offset, &at)) {
    errno = EIO;
    return -1;
  }
  return at;
}

}  // namespace oak
