#include "attrs/cluster_reloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr s64 kCopyBufferBytes = 32768;

int fail(int err) {
  errno = err;
  return -1;
}

// Index of the terminator (the element of length 0).
int terminator_of(const RunEntry* rl) {
  int t = 0;
  while (rl[t].length != 0) ++t;
  return t;
}

// Removes element i by moving every later one, the terminator included,
// down by one.
void remove_element(RunEntry* rl, int i) {
  const int t = terminator_of(rl);
  runlist_move(rl, i, i + 1, t - i);
}

// Opens a gap after element i: element i + 1 becomes a copy of element i.
// The array may move.
int open_gap_after(RunEntry** rl, int i) {
  if (!runlist_make_room(rl, *rl + i, 1)) return -1;
  const int t = terminator_of(*rl);
  runlist_move(*rl, i + 1, i, t - i + 1);
  return 0;
}

// Records whose unnamed $DATA the volume reaches without this handle.
bool volume_owned_stream(const AttrHandle* h) {
  if (h->type != AT_DATA || h->name_len != 0) return false;
  const u64 rec = h->inode->record_number;
  return rec == SystemRecord::kMft || rec == SystemRecord::kMftMirr ||
         rec == SystemRecord::kBitmap || rec == SystemRecord::kBoot;
}

// Gives [lcn, lcn + count) back to the allocator; keeps the caller's errno.
void give_back(Volume* vol, s64 lcn, s64 count) {
  if (count <= 0) return;
  ErrnoKeeper keep;
  cluster_release_run(vol, lcn, count);
}

// Every cluster of VCNs [vcn, end) lies in a real run of the runlist.
bool range_is_mapped(const RunEntry* rl, s64 vcn, s64 end) {
  for (const RunEntry* e = rl; e->length != 0 && vcn < end; ++e) {
    if (e->vcn + e->length <= vcn) continue;
    if (e->vcn > vcn || e->lcn < 0) return false;
    vcn = e->vcn + e->length;
  }
  return vcn >= end;
}

}  // namespace

int cluster_reloc_claim_exact(Volume* vol, s64 lcn, s64 count) {
  RunEntry* rl = cluster_claim(vol, 0, count, lcn, 1);
  if (!rl) return -1;
  MallocPtr<RunEntry> own(rl);
  if (rl[0].lcn == lcn && rl[0].length == count && rl[1].length == 0) return 0;
  cluster_release_runlist(vol, rl);
  return fail(ENOSPC);
}

int cluster_reloc_copy_data(Volume* vol, s64 dst_lcn, s64 src_lcn, s64 count) {
  if (!vol || !vol->device || dst_lcn < 0 || src_lcn < 0 || count < 0)
    return fail(EINVAL);
  s64 dst_end, src_end;
  if (__builtin_add_overflow(dst_lcn, count, &dst_end) ||
      __builtin_add_overflow(src_lcn, count, &src_end) ||
      dst_end > vol->cluster_count || src_end > vol->cluster_count)
    return fail(EIO);
  // Inside the cluster count, and that count times the cluster size is a
  // device size: the products cannot overflow once the sums passed.
  s64 src_pos, dst_pos, left;
  if (__builtin_mul_overflow(src_lcn, static_cast<s64>(vol->cluster_bytes),
                             &src_pos) ||
      __builtin_mul_overflow(dst_lcn, static_cast<s64>(vol->cluster_bytes),
                             &dst_pos) ||
      __builtin_mul_overflow(count, static_cast<s64>(vol->cluster_bytes),
                             &left))
    return fail(EIO);
  if (left == 0) return 0;
  const s64 size = std::min(left, kCopyBufferBytes);
  MallocPtr<u8> buf(static_cast<u8*>(std::malloc(static_cast<size_t>(size))));
  if (!buf) return fail(ENOMEM);
  while (left > 0) {
    const s64 n = std::min(size, left);
    s64 got = dev_read_at(vol->device, src_pos, n, buf.get());
    if (got != n) return fail(got < 0 && errno ? errno : EIO);
    got = dev_write_at(vol->device, dst_pos, n, buf.get());
    if (got != n) return fail(got < 0 && errno ? errno : EIO);
    src_pos += n;
    dst_pos += n;
    left -= n;
  }
  return 0;
}

int cluster_reloc_set_lcn(s64 vcn, s64 new_lcn, s64 length, RunEntry* rl,
                          int i) {
  // A hole or an unmapped element can "end" at any LCN arithmetically;
  // merging with one would turn the moved data into a hole.
  if (i > 0 && vcn != 0 && rl[i - 1].lcn >= 0 &&
      rl[i - 1].lcn + rl[i - 1].length == new_lcn) {
    rl[i - 1].length += length;
    remove_element(rl, i);
    return 0;
  }
  RunEntry& next = rl[i + 1];
  if (rl[i].length != 0 && next.length != 0 && next.lcn >= 0 &&
      new_lcn + length == next.lcn) {
    rl[i].lcn = new_lcn;
    rl[i].length = length + next.length;
    remove_element(rl, i + 1);
    return 0;
  }
  rl[i].lcn = new_lcn;
  return 0;
}

int cluster_reloc_move_run(AttrHandle* h, RunEntry** rl, int i, s64 target,
                           s64 count, s64* moved) {
  *moved = 0;
  if (!h || !h->inode || !h->inode->volume || !rl || !*rl || i < 0)
    return fail(EINVAL);
  Volume* vol = h->inode->volume;
  const RunEntry e = (*rl)[i];
  if (e.lcn < 0 || e.length != count || count <= 0 || target < 0)
    return fail(EINVAL);
  if (cluster_reloc_copy_data(vol, target, e.lcn, count) != 0) return -1;

  // The runlist as it was, to put back when the records cannot take the new
  // one: an element must never point at clusters the store did not record.
  const int t = terminator_of(*rl);
  std::vector<RunEntry> before(*rl, *rl + t + 1);
  cluster_reloc_set_lcn(e.vcn, target, count, *rl, i);
  if (attr_store_runlist_from(h, 0) != 0) {
    ErrnoKeeper keep;
    std::memcpy(*rl, before.data(), before.size() * sizeof(RunEntry));
    // Records that cannot be put back may map the target already: keep it
    // claimed (the old run stays too) rather than free clusters in use.
    if (attr_store_runlist_from(h, 0) != 0) *moved = count;
    return -1;
  }
  *moved = count;
  // The old clusters are free only once the records that map the new ones
  // are on disk; a failed write leaves them allocated (a leak).
  if (inode_write_records(h->inode) != 0) return -1;
  // Tried twice: a failed bitmap write leaves the bits as they were, and
  // old clusters left set but mapped by nothing are lost to the volume.
  return cluster_release_runs(vol, {RunEntry{e.vcn, e.lcn, count}});
}

int cluster_reloc_split_run(RunEntry** rl, s64 vcn, AttrHandle*, int k) {
  if (!rl || !*rl || k < 1) return fail(EINVAL);
  const RunEntry e = (*rl)[k - 1];
  if (e.lcn < 0 || vcn <= e.vcn || vcn >= e.vcn + e.length) return fail(EINVAL);
  if (open_gap_after(rl, k - 1) != 0) return -1;
  const s64 head = vcn - e.vcn;
  (*rl)[k - 1].length = head;
  (*rl)[k] = RunEntry{vcn, e.lcn + head, e.length - head};
  return 0;
}

int cluster_reloc_move_run_part(RunEntry** rl, s64 target, s64 wanted,
                                AttrHandle* h, int i, s64* moved) {
  *moved = 0;
  if (!rl || !*rl || i < 0) return fail(EINVAL);
  const RunEntry e = (*rl)[i];
  if (e.length == 0 || wanted <= 0) return 0;
  if (e.lcn < 0) return fail(EINVAL);
  if (e.length > wanted) {
    if (open_gap_after(rl, i) != 0) return -1;
    (*rl)[i].length = wanted;
    (*rl)[i + 1] = RunEntry{e.vcn + wanted, e.lcn + wanted, e.length - wanted};
  }
  const s64 n = std::min((*rl)[i].length, wanted);
  return cluster_reloc_move_run(h, rl, i, target, n, moved);
}

int cluster_reloc_move_range(AttrHandle* h, s64 vcn, s64 target, s64 count) {
  if (!h || !h->inode || !h->inode->volume || vcn < 0 || target < 0 ||
      count <= 0 || !(h->state & AH_NON_RESIDENT))
    return fail(EINVAL);
  Volume* vol = h->inode->volume;
  s64 vcn_end, target_end;
  if (__builtin_add_overflow(vcn, count, &vcn_end) ||
      __builtin_add_overflow(target, count, &target_end) ||
      target_end > vol->cluster_count)
    return fail(EINVAL);
  if (volume_owned_stream(h)) return fail(EPERM);
  if (cluster_reloc_claim_exact(vol, target, count) != 0) return -1;
  if (attr_load_runlist(h) != 0) {
    give_back(vol, target, count);
    return -1;
  }
  // A range reaching into a hole or past the end would be moved in part
  // before the move found out: refuse it whole.
  if (!range_is_mapped(h->runlist, vcn, vcn_end)) {
    give_back(vol, target, count);
    return fail(EINVAL);
  }

  s64 moved = 0;
  int rc = 0;
  while (moved < count) {
    const s64 at = vcn + moved;
    RunEntry* rl = h->runlist;
    int i = 0;
    while (rl[i].length != 0 && rl[i].vcn < at) ++i;
    s64 step = 0;
    if (rl[i].length != 0 && rl[i].vcn == at) {
      rc = cluster_reloc_move_run_part(&h->runlist, target + moved,
                                       count - moved, h, i, &step);
    } else if (i > 0 && at < rl[i - 1].vcn + rl[i - 1].length &&
               rl[i - 1].lcn >= 0) {
      rc = cluster_reloc_split_run(&h->runlist, at, h, i);
      if (rc == 0)
        rc = cluster_reloc_move_run_part(&h->runlist, target + moved,
                                         count - moved, h, i, &step);
    } else {
      // Past the end, or into a hole or an unmapped part.
      rc = fail(EINVAL);
    }
    moved += step;
    if (rc != 0 || step == 0) break;
  }
  if (moved == count && rc == 0) return 0;
  if (rc == 0) errno = EINVAL;
  give_back(vol, target + moved, count - moved);
  return -1;
}

}  // namespace oak
