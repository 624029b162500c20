/*
 * Keeps track of which clusters are in use as a sorted list hanging off mkf_layout, and turns
 * runlists into writes on a device. A claim scans that list for gaps and adds each cluster it
 * takes; release, and the failure path of a claim, take whole runs out again. The bitmap writer
 * reads the same list, so its output shows only what was added before it runs. Runlist writes seek
 * once per run and then pass through one checked device call. The bitmap and fill writers share
 * the mkf_layout.chunk buffer, which has to be allocated before either is used.
 */
#include "formatter/extents.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/device.h"
#include "core/runlist.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "core/volume.h"

namespace oak {

int mkf_extent_add(s64 first, s64 count) {
  if (count == 0) return 1;
  ClusterExtent* prev = nullptr;
  ClusterExtent* next = mkf_layout.extents;
  // An extent with an equal start counts as the predecessor, so the new node lands behind it.
  while (next && next->first <= first) {
    prev = next;
    next = next->next;
  }
  int result = 1;
  // While the list is free of overlaps, only the two neighbours can collide with the new range.
  // Next to [10, 15), adding [12, 13) trips the first check and adding [8, 11) the second.
  if (prev && prev->first + prev->count > first) result = 0;
  if (next && next->first < first + count) result = 0;
  // Growing the predecessor needs no memory, so clusters added one by one in ascending order stay
  // a single node.
  if (prev && prev->first + prev->count == first) {
    prev->count += count;
    return result;
  }
  auto* node = static_cast<ClusterExtent*>(std::malloc(sizeof(ClusterExtent)));
  if (!node) return 0;
  node->first = first;
  node->count = count;
  node->next = next;
  if (prev) {
    prev->next = node;
  } else {
    mkf_layout.extents = node;
  }
  return result;
}

int mkf_extent_remove(s64 first, s64 count) {
  if (count == 0) return 1;
  int result = 1;
  s64 last = first + count;
// After a cut the list is no longer the one `link` was walking, so the scan starts over. It ends
// because the parts put back lie outside [first, last) and cannot match again.
restart:
  for (ClusterExtent** link = &mkf_layout.extents; *link;
       link = &(*link)->next) {
    ClusterExtent* node = *link;
    s64 node_end = node->first + node->count;
    s64 lo = node->first > first ? node->first : first;
    s64 hi = node_end < last ? node_end : last;
    if (lo >= hi) continue;
    *link = node->next;
    // Copied out because the node is freed before its front part is added back. Removing [11, 13)
    // from [10, 15) gives lo 11 and hi 13, so before is 1 and after is 2: [10, 11) and [13, 15)
    // return.
    s64 before_first = node->first;
    s64 before = lo - node->first;
    s64 after = node_end - hi;
    std::free(node);
    if (before > 0 && !mkf_extent_add(before_first, before)) result = 0;
    if (after > 0 && !mkf_extent_add(hi, after)) result = 0;
    goto restart;
  }
  return result;
}

namespace {

// The last extent whose first cluster is at most `cluster`, or null.
ClusterExtent* extent_at_or_before(s64 cluster) {
  ClusterExtent* hit = nullptr;
  for (ClusterExtent* e = mkf_layout.extents; e && e->first <= cluster;
       e = e->next) {
    hit = e;
  }
  return hit;
}

}  // namespace

int mkf_cluster_test_and_set(s64 cluster, int value) {
  if (value != 1) return 0;
  ClusterExtent* e = extent_at_or_before(cluster);
  // Looking at the nearest extent alone is enough as long as extents do not overlap.
  if (e && cluster < e->first + e->count) return 1;
  mkf_extent_add(cluster, 1);
  return 0;
}

void mkf_extents_render(u8* buffer, s64 first_bit, s64 bit_count) {
  if (bit_count <= 0) return;
  std::memset(buffer, 0, static_cast<std::size_t>((bit_count + 7) / 8));
  s64 window_end = first_bit + bit_count;
  for (ClusterExtent* e = mkf_layout.extents; e; e = e->next) {
    s64 lo = e->first > first_bit ? e->first : first_bit;
    s64 e_end = e->first + e->count;
    s64 hi = e_end < window_end ? e_end : window_end;
    if (lo >= hi) continue;
    // Bit positions are relative to the window. With first_bit 8, extent [20, 23) covers bits 12
    // to 14, which are bits 4 to 6 of byte 1.
    s64 b = lo - first_bit;
    s64 end = hi - first_bit;
    for (; (b & 7) != 0 && b < end; ++b) buffer[b >> 3] |= 1u << (b & 7);
    // Holds only if at least eight bits remain, and b is then byte aligned. For bits 3 to 72 the
    // first loop sets 3 to 7, memset fills bytes 1 to 8, and the last loop sets bit 72.
    if (b < end - 7) {
      s64 whole = (end - b) >> 3;
      std::memset(buffer + (b >> 3), 0xFF, static_cast<std::size_t>(whole));
      b += whole << 3;
    }
    for (; b < end; ++b) buffer[b >> 3] |= 1u << (b & 7);
  }
}

int mkf_badlist_add(s64 cluster) {
  FormatLayout& L = mkf_layout;
  // Capacity is not stored: it is a multiple of 16, so a count divisible by 16 means the array is
  // full or not yet allocated. If realloc fails, the old list stays valid.
  if (L.bad_count % 16 == 0) {
    void* grown =
        std::realloc(L.bad_list, (L.bad_count + 16) * sizeof(*L.bad_list));
    if (!grown) return 0;
    L.bad_list = static_cast<s64*>(grown);
  }
  L.bad_list[L.bad_count++] = cluster;
  return 1;
}

namespace {

// One call of the device's write operation. A negative answer of any kind
// is a failure and an answer above the request is a broken device; neither
// may be counted as written bytes.
s64 device_write_once(Device* dev, const void* buf, s64 count) {
  s64 n = dev->ops->write(dev, buf, count);
  if (n < 0) {
    // On -1 errno is left as the device set it; other negative answers get EIO.
    if (n != -1) errno = EIO;
    return -1;
  }
  if (n > count) {
    errno = EIO;
    return -1;
  }
  return n;
}

// Zeros at the device's current position, in bounded pieces. False with
// errno on a failed or short write.
bool write_zeros(Device* dev, s64 count) {
  static const u8 kZeros[65536] = {};
  while (count > 0) {
    s64 n = count < static_cast<s64>(sizeof(kZeros))
                ? count
                : static_cast<s64>(sizeof(kZeros));
    s64 got = mkf_write_all(dev, kZeros, n);
    if (got < 0) return false;
    // A short total comes back from mkf_write_all without errno, so it is set here.
    if (got != n) {
      errno = EIO;
      return false;
    }
    count -= n;
  }
  return true;
}

}  // namespace

s64 mkf_write_all(Device* dev, const void* buffer, s64 count) {
  // Tested before the arguments, so a dry run succeeds even with a null device.
  if (mkf_opts.no_action) return count;
  if (!dev || !dev->ops || count < 0 || (count > 0 && !buffer)) {
    errno = EINVAL;
    return -1;
  }
  const u8* p = static_cast<const u8*>(buffer);
  s64 total = 0;
  int empty = 0;
  while (total < count) {
    s64 n = device_write_once(dev, p + total, count - total);
    if (n < 0) return -1;
    if (n == 0) {
      // Counts empty writes over the whole call; progress in between does not reset it.
      if (++empty == 3) break;
      continue;
    }
    total += n;
  }
  return total;
}

s64 mkf_write_bitmap_chunk(Device* dev, s64 offset, s64 count) {
  s64 n = count < mkf_layout.chunk_bytes ? count : mkf_layout.chunk_bytes;
  // Rendered anew for each call from a byte offset, so the caller can resume at any byte after a
  // partial write.
  mkf_extents_render(mkf_layout.chunk, offset * 8, n * 8);
  return device_write_once(dev, mkf_layout.chunk, n);
}

s64 mkf_write_fill_chunk(Device* dev, s64 /*offset*/, s64 count) {
  s64 n = count < mkf_layout.chunk_bytes ? count : mkf_layout.chunk_bytes;
  std::memset(mkf_layout.chunk, 0xFF, static_cast<std::size_t>(n));
  return device_write_once(dev, mkf_layout.chunk, n);
}

s64 mkf_runlist_write(Device* dev, const RunEntry* runlist, const void* value,
                      s64 length, s64* written, int mode) {
  if (written) *written = 0;
  if (mkf_opts.no_action) return length;
  const Volume* vol = mkf_layout.volume;
  if (!dev || !dev->ops || !runlist || !vol || length < 0 ||
      (mode == MKF_WRITE_VALUE && length > 0 && !value) ||
      ((mode == MKF_WRITE_BITMAP || mode == MKF_WRITE_FILL) &&
       (!mkf_layout.chunk || mkf_layout.chunk_bytes <= 0)) ||
      mode < MKF_WRITE_VALUE || mode > MKF_WRITE_LATER) {
    errno = EINVAL;
    return -1;
  }
  if (mode == MKF_WRITE_LATER) return length;
  const s64 cluster = vol->cluster_bytes;
  const u8* src = static_cast<const u8*>(value);
  s64 done = 0;
  // The zero-length entry ends the list whatever its lcn. `done` is the position in the value and
  // also advances over holes.
  for (const RunEntry* r = runlist; r->length != 0; ++r) {
    s64 run_bytes;
    if (r->length < 0 || __builtin_mul_overflow(r->length, cluster, &run_bytes)) {
      errno = EINVAL;
      return -1;
    }
    if (r->lcn == RUN_HOLE) {
      done += run_bytes;
      continue;
    }
    // Every write stays inside the run's clusters, and the run inside the
    // volume.
    s64 run_end;
    if (r->lcn < 0 || __builtin_add_overflow(r->lcn, r->length, &run_end) ||
        run_end > vol->cluster_count) {
      errno = EINVAL;
      return -1;
    }
    s64 n = run_bytes;
    s64 tail = 0;
    // Splits the run into n value bytes and tail zero bytes. For a value of 10000 bytes on a run
    // of three 4096-byte clusters, n is 10000 and tail 2288. A run that begins past the value is
    // all tail.
    if (done >= length) {
      n = 0;
      tail = run_bytes;
    } else if (done + run_bytes > length) {
      n = length - done;
      tail = run_bytes - n;
    }
    // The writes below and the zeros after them rely on the device advancing its position by what
    // it took.
    if (dev->ops->seek(dev, r->lcn * cluster, SEEK_SET) < 0) return -1;
    int empty = 0;
    while (n > 0) {
      s64 got;
      if (mode == MKF_WRITE_BITMAP) {
        got = mkf_write_bitmap_chunk(dev, done, n);
      } else if (mode == MKF_WRITE_FILL) {
        got = mkf_write_fill_chunk(dev, done, n);
      } else {
        got = device_write_once(dev, src + done, n);
      }
      if (got < 0) return -1;
      if (got == 0) {
        if (++empty == 3) return done;
        continue;
      }
      n -= got;
      done += got;
      if (written) *written += got;
    }
    if (tail > 0 && !write_zeros(dev, tail)) return -1;
  }
  return done;
}

void mkf_runlist_release(const RunEntry* runlist) {
  if (!runlist) return;
  for (const RunEntry* r = runlist; r->length != 0; ++r) {
    if (r->lcn != RUN_HOLE) mkf_extent_remove(r->lcn, r->length);
  }
}

RunEntry* mkf_claim_scattered(s64 count) {
  if (count == 0) return nullptr;
  if (count < 0 || !mkf_layout.volume) {
    errno = EINVAL;
    return nullptr;
  }
  FormatLayout& L = mkf_layout;
  const s64 total = L.volume->cluster_count;
  RunEntry* runs = nullptr;
  std::size_t alloc_bytes = 0;
  std::size_t used = 0;  // runs in the array, terminator not counted
  s64 taken = 0;
  int fail_errno = 0;

  auto fail = [&]() -> RunEntry* {
    if (runs) {
      // The growth check in the loop keeps a slot free for this terminator, without which the
      // release could not find the end. errno is set last, as the cleanup calls may change it.
      runs[used] = RunEntry{taken, RUN_HOLE, 0};
      mkf_runlist_release(runs);
      std::free(runs);
    }
    errno = fail_errno;
    return nullptr;
  };

  s64 lo = L.alloc_start;
  s64 hi = total;
  for (;;) {
    s64 c = lo;
    while (c < hi && taken < count) {
      // A taken cluster's whole extent is passed in one step: the same
      // clusters are tested as one by one, in far fewer list walks.
      ClusterExtent* e = extent_at_or_before(c);
      if (e && c < e->first + e->count) {
        c = e->first + e->count;
        continue;
      }
      // Makes room for one more run and the terminator behind it.
      if ((used + 2) * sizeof(RunEntry) >= alloc_bytes) {
        void* grown = std::realloc(runs, alloc_bytes + kRunlistStep);
        if (!grown) {
          fail_errno = ENOMEM;
          return fail();
        }
        runs = static_cast<RunEntry*>(grown);
        alloc_bytes += kRunlistStep;
      }
      // c lies in no extent, so this cannot overlap: 0 means no memory.
      if (!mkf_extent_add(c, 1)) {
        fail_errno = ENOMEM;
        return fail();
      }
      // Clusters 40, 41 and 44 become the runs {0, 40, 2} and {2, 44, 1}.
      if (used > 0 && runs[used - 1].lcn + runs[used - 1].length == c) {
        runs[used - 1].length++;
      } else {
        runs[used++] = RunEntry{taken, c, 1};
      }
      taken++;
      c++;
    }
    if (taken == count) {
      runs[used] = RunEntry{count, 0, 0};
      return runs;
    }
    // The window is exhausted: go on below it, and start later claims lower.
    hi = lo < total ? lo : total;
    // From 40 in a volume of 100 the windows are [40, 100), [20, 40), [10, 20), [5, 10), [2, 5)
    // and [1, 2); the next halving gives 0 and ends the search. The lowered start remains in
    // mkf_layout even when the claim fails.
    L.alloc_start /= 2;
    lo = L.alloc_start;
    if (L.alloc_start <= 0) {
      fail_errno = ENOSPC;
      return fail();
    }
  }
}

}  // namespace oak
