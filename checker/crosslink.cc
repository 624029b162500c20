#include "checker/crosslink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/cluster.h"
#include "attrs/cluster_reloc.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "checker/index_rebuild.h"
#include "checker/metadata.h"
#include "checker/range_list.h"
#include "checker/run_util.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/list.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr u64 kChunkBytes = 4096;
// Clusters one chunk of $Bitmap describes: 8 * 4096 = 32768.
constexpr u64 kChunkBits = 32768;
constexpr u64 kFirstUserRecord = 16;
constexpr u8 kBitMasks[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

int fail(int err) {
  errno = err;
  return -1;
}

// Streams the volume reaches without the owner's records ($MFT, $MFTMirr,
// $Bitmap) or at a fixed place ($Boot): they never move.
bool unmovable(const CrosslinkEntry* e) {
  // The name length matters: a named $DATA stream of these same records is not covered and can
  // still be moved.
  return e->type == AT_DATA && e->name_len == 0 &&
         (e->file_ref == 0 || e->file_ref == 1 || e->file_ref == 6 ||
          e->file_ref == 7);
}

// Whether a crosslinked stretch of the entry's stream lies on one of
// $Bitmap's own clusters (the stream's runs not readable count as such).
bool shares_bitmap(Volume* vol, Inode* owner, const CrosslinkEntry* e);

bool is_dir_index(const Inode* owner, const CrosslinkEntry* e) {
  return e->type == AT_INDEX_ALLOCATION &&
         (FileRecord::flags(owner->record) & FR_DIRECTORY) &&
         uni_names_match(e->name, e->name_len, I30Name, 4, CASE_SENSITIVE,
                         nullptr, 0);
}

// Whether the fallback would delete this entry's data.
bool fallback_drops(const CrosslinkEntry* e) {
  // Either option counts here. What sets them apart is the caller: chk_repair_crosslinks drops at
  // once for delete_crosslinked, while the other option takes effect when no room is found or a
  // move fails.
  return (chk_options.delete_crosslinked ||
          chk_options.delete_crosslinked_if_no_space) &&
         e->type == AT_DATA && e->file_ref >= kFirstUserRecord;
}

// The real runs under the entry's stretches, as {vcn, lcn, length}.
std::vector<RunEntry> crosslinked_runs(const RunEntry* rl,
                                       const CrosslinkEntry* e) {
  std::vector<RunEntry> out;
  if (!rl) return out;
  for (DListLink* l = e->ranges.next; l != &e->ranges; l = l->next) {
    const ClusterRange* r = OAK_DLIST_ENTRY(l, RangeNode, link)->range;
    const s64 first = static_cast<s64>(r->start);
    const s64 end = first + static_cast<s64>(r->count);
    for (const RunEntry* x = rl; x->length != 0; ++x) {
      // Clips the run to the stretch. With a stretch of VCNs 10 to 19 and a run {vcn 8, lcn 100,
      // length 5}, lo is 10 and hi is 13, which gives {10, 102, 3}.
      const s64 lo = std::max(first, x->vcn);
      const s64 hi = std::min(end, x->vcn + x->length);
      // A negative LCN stands for no clusters on the volume, so there is nothing to mark for it.
      if (lo >= hi || x->lcn < 0) continue;
      out.push_back(RunEntry{lo, x->lcn + (lo - x->vcn), hi - lo});
    }
  }
  return out;
}

// The other owner's clusters, pinned while one step parts this owner from
// them: the move, drop or rebuild gives back what this owner no longer
// maps, but never these, which the other owner's records still map; so no
// stop leaves them clear in $Bitmap while mapped.
class PinnedRuns {
 public:
  PinnedRuns(Volume* vol, const std::vector<RunEntry>& runs) : vol_(vol) {
    cluster_pin_runs(vol_, runs.data(), runs.size());
  }
  ~PinnedRuns() { cluster_pin_runs(vol_, nullptr, 0); }
  PinnedRuns(const PinnedRuns&) = delete;
  PinnedRuns& operator=(const PinnedRuns&) = delete;

 private:
  Volume* vol_;
};

AttrHandle* open_stream(Inode* owner, const CrosslinkEntry* e) {
  return attr_acquire(owner, e->type, e->name_len ? e->name : EmptyName,
                      e->name_len);
}

// The fallback, reporting whether it dropped the data: 1 dropped, 0
// nothing to do, -1 failure.
int fallback(CheckRun* run, Inode* owner, CrosslinkEntry* e) {
  // Has to be asked first: chk_crosslink_fallback returns 0 both when it dropped the data and when
  // it had nothing to do.
  if (!fallback_drops(e)) return 0;
  return chk_crosslink_fallback(run, owner, e) == 0 ? 1 : -1;
}

// The owner's inode. One the volume or the run keeps open is used as it is:
// a second in-memory copy of its record would undo the repair, or be
// undone by it, when the other is written back. *held tells the caller not
// to release it.
Inode* owner_of(Volume* vol, CheckRun* run, u64 ref, bool* held) {
  for (Inode* ni : {run->objid_inode, vol->sec_store_inode, vol->volume_inode})
    if (ni && ni->record_number == ref) {
      *held = true;
      return ni;
    }
  *held = false;
  return inode_fetch(vol, ref);
}

// A release whose write-back fails gives the inode up all the same: the
// run goes on, and the next check finds what did not reach the disk.
int put_owner(Inode* owner, bool held) {
  if (held) return inode_write_back(owner);
  return chk_inode_put_or_drop(owner);
}

}  // namespace

RangeNode* chk_free_run_new(u64 count, u64 first_lcn) {
  return chk_range_node_new(count, first_lcn);
}

void chk_free_run_list_clear(DListLink* head) { chk_range_list_clear(head); }

u64 chk_clusters_per_mib(const Volume* vol) {
  // 4 KiB clusters give 256. Clusters above 1 MiB would give 0, and a step of 0 would keep the
  // copy loop from ever advancing, hence the minimum of 1.
  const u64 n = (u64{1} << 20) / vol->cluster_bytes;
  return n ? n : 1;
}

int chk_read_bitmap_chunk(Volume* vol, u8* buffer, u64 wanted, u64 position,
                          u64* left, u64* read) {
  if (!vol || !vol->bitmap_data || !buffer || wanted == 0 || !read || !left)
    return fail(EINVAL);
  const s64 size = vol->bitmap_data->data_size;
  if (size < 0 || position >= static_cast<u64>(size)) return fail(EINVAL);
  const u64 n = std::min(wanted, static_cast<u64>(size) - position);
  const s64 got = attr_read_at(vol->bitmap_data, static_cast<s64>(position),
                               static_cast<s64>(n), buffer);
  if (got <= 0) {
    *read = 0;
    return -1;
  }
  // Each bitmap byte covers 8 clusters. On a volume of 40000 clusters, position 0 leaves 40000 and
  // a 4096-byte read covers 32768, so more follows; position 4096 leaves 7232, and a read that
  // covers those is the last piece.
  const u64 clusters = static_cast<u64>(vol->cluster_count);
  *left = clusters > 8 * position ? clusters - 8 * position : 0;
  *read = static_cast<u64>(got);
  return 8 * *read < *left ? 0 : -1;
}

int chk_collect_free_runs(Volume* vol, CheckRun* run) {
  util_dlist_init(&run->free_runs);
  std::vector<u8> buf(kChunkBytes, 0);
  u64 position = 0;  // byte of $Bitmap
  // A clear run may cross from one chunk into the next, so this state outlives the loop body.
  bool open = false;
  u64 start = 0, next = 0;
  for (;;) {
    // Reset every round: the reader leaves its outputs unwritten on bad arguments, and the zero
    // then ends the loop.
    u64 left = 0, got = 0;
    const int more =
        chk_read_bitmap_chunk(vol, buf.data(), kChunkBytes, position, &left, &got);
    if (got == 0) break;
    const u64 first = 8 * position;
    // Bits past the volume's last cluster, and bytes that were not read, must not be taken for
    // free clusters.
    const u64 bits = std::min({left, kChunkBits, 8 * got});
    for (u64 k = 0; k < bits; ++k) {
      const bool set = buf[k / 8] & kBitMasks[k % 8];
      if (!set && !open) {
        open = true;
        start = first + k;
      } else if (set && open) {
        open = false;
        // The set bit lies just past the run, so the difference is its length: clear from bit 5
        // and set at bit 9 gives 4 clusters.
        RangeNode* n = chk_free_run_new(first + k - start, start);
        if (!n) return -1;
        util_dlist_append(&n->link, &run->free_runs);
      }
    }
    next = first + bits;
    position += got;
    // Tested after the scan because the reader also returns -1 for the final piece, whose bits
    // still count.
    if (more != 0) break;
  }
  // A run that reaches the end of the volume meets no set bit to close it.
  if (open) {
    RangeNode* n = chk_free_run_new(next - start, start);
    if (!n) return -1;
    util_dlist_append(&n->link, &run->free_runs);
  }
  return 0;
}

RangeNode* chk_find_free_run(CheckRun* run, u64 need, s64 hint) {
  RangeNode* best = nullptr;
  // The null test covers a zeroed CheckRun whose list head was never set up; it simply has no free
  // run.
  for (DListLink* l = run->free_runs.next; l && l != &run->free_runs;
       l = l->next) {
    RangeNode* n = OAK_DLIST_ENTRY(l, RangeNode, link);
    if (hint >= 0 && best && n->range->start > static_cast<u64>(hint)) break;
    if (n->range->count < need) continue;
    // The strict comparison keeps the earlier of two equal runs.
    if (!best || n->range->count < best->range->count) best = n;
    if (hint < 0 && n->range->count == need) break;
  }
  return best;
}

int chk_move_clusters(AttrHandle* stream, u64 vcn, u64 target_lcn, u64 count) {
  return cluster_reloc_move_range(stream, static_cast<s64>(vcn),
                                  static_cast<s64>(target_lcn),
                                  static_cast<s64>(count));
}

int chk_copy_crosslinked_runs(Volume* vol, AttrHandle* stream, Inode* owner,
                              CrosslinkEntry* entry, u64 target) {
  const u64 step = chk_clusters_per_mib(vol);
  for (DListLink* l = entry->ranges.next; l != &entry->ranges; l = l->next) {
    const ClusterRange* r = OAK_DLIST_ENTRY(l, RangeNode, link)->range;
    u64 vcn = r->start;
    for (u64 left = r->count; left > 0;) {
      const u64 piece = std::min(step, left);
      if (attr_load_runlist(stream) != 0) return -1;
      CrosslinkEntry one = *entry;
      ClusterRange span{vcn, piece};
      RangeNode node{{}, &span};
      util_dlist_init(&one.ranges);
      util_dlist_append(&node.link, &one.ranges);
      const std::vector<RunEntry> shared = crosslinked_runs(stream->runlist, &one);
      PinnedRuns pin(vol, shared);
      if (chk_move_clusters(stream, vcn, target, piece) != 0) return -1;
      // A stopped run leaves records that map what was moved so far.
      if (inode_write_back(owner) != 0) return -1;
      vcn += piece;
      target += piece;
      left -= piece;
    }
  }
  return 0;
}

int chk_drop_crosslinked_data(Inode* owner, CrosslinkEntry* entry) {
  AttrHandle* h = open_stream(owner, entry);
  if (h) {
    std::vector<RunEntry> shared;
    if (attr_load_runlist(h) == 0) shared = crosslinked_runs(h->runlist, entry);
    PinnedRuns pin(owner->volume, shared);
    // A stream that would be made again empty is emptied in place, in one
    // write of its records: a stop then leaves it whole or empty, never a
    // file without it. Its clusters go once the records are on disk.
    int rc;
    if (entry->name_len == 0 || !attr_is_present(owner, AT_DATA, EmptyName, 0))
      rc = attr_set_size(h, 0) == 0 && inode_write_back(owner) == 0 ? 0 : -1;
    else
      rc = attr_delete(h);
    attr_release(h);
    if (rc != 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  if (!attr_is_present(owner, AT_DATA, EmptyName, 0) &&
      attr_create(owner, AT_DATA, entry->name_len ? entry->name : EmptyName,
                  static_cast<u8>(entry->name_len), nullptr, 0) != 0)
    return -1;
  // The file's entries name the emptied stream's sizes from now on; one
  // left stale is mended by the next run's tree walk.
  if (entry->name_len == 0) {
    ErrnoKeeper keep;
    inode_update_dir_entries(owner, nullptr);
  }
  return 0;
}

int chk_crosslink_fallback(CheckRun*, Inode* owner, CrosslinkEntry* entry) {
  if (!fallback_drops(entry)) return 0;
  return chk_drop_crosslinked_data(owner, entry);
}

namespace {

bool shares_bitmap(Volume* vol, Inode* owner, const CrosslinkEntry* e) {
  if (e->file_ref == 6 && e->type == AT_DATA && e->name_len == 0) return false;
  AttrHandle* b = vol->bitmap_data;
  if (!b || attr_load_runlist(b) != 0 || !b->runlist) return true;
  AttrHandle* h = open_stream(owner, e);
  if (!h) return errno != ENOENT;
  bool shared = attr_load_runlist(h) != 0;
  if (!shared)
    for (const RunEntry& r : crosslinked_runs(h->runlist, e))
      for (const RunEntry* x = b->runlist; x->length != 0; ++x)
        if (x->lcn >= 0 && r.lcn < x->lcn + x->length &&
            x->lcn < r.lcn + r.length)
          shared = true;
  attr_release(h);
  return shared;
}

}  // namespace

int chk_relocate_crosslinked(Volume* vol, Inode* owner, CrosslinkEntry* entry,
                             CheckRun* run) {
  // A stream that cannot move keeps its crosslink: the repair says so.
  if (unmovable(entry)) return fail(EPERM);
  AttrHandle* stream = open_stream(owner, entry);
  if (!stream) return fail(EIO);
  // The stream must map in full before anything of it moves.
  if (attr_load_runlist(stream) != 0) {
    attr_release(stream);
    return fail(EIO);
  }
  // Without room, and after a failed move, only the fallback can part the
  // owners; when it may not, the crosslink stays and the repair fails.
  RangeNode* free_run = chk_find_free_run(run, entry->clusters, -1);
  if (!free_run) {
    attr_release(stream);
    const int dropped = fallback(run, owner, entry);
    return dropped < 0 ? fail(EIO) : dropped == 0 ? fail(ENOSPC) : 0;
  }
  run->relocated = 1;
  const int rc =
      chk_copy_crosslinked_runs(vol, stream, owner, entry, free_run->range->start);
  free_run->range->start += entry->clusters;
  free_run->range->count -= entry->clusters;
  attr_release(stream);
  if (rc == 0) return 0;
  const int dropped = fallback(run, owner, entry);
  return dropped <= 0 ? fail(EIO) : 0;
}

int chk_rebuild_crosslinked_index(Volume* vol, Inode* dir, CrosslinkEntry* entry,
                                  CheckRun* run) {
  const u16* name = entry->name_len ? entry->name : EmptyName;
  // The new index is built beside the old one, in clusters of its own; the
  // old one's go back once it is in place, but for those another file
  // shares, which stay marked for it.
  std::vector<RunEntry> shared;
  AttrHandle* h = attr_acquire(dir, AT_INDEX_ALLOCATION, name, entry->name_len);
  if (h) {
    if (attr_load_runlist(h) == 0) shared = crosslinked_runs(h->runlist, entry);
    attr_release(h);
  } else if (errno != ENOENT) {
    return fail(EIO);
  }
  // A failed rebuild leaves the old index, crosslink and all: the repair's
  // failure.
  PinnedRuns pin(vol, shared);
  return chk_rebuild_dir_index(vol, dir, run);
}

int chk_repair_crosslinks(Volume* vol, CheckRun* run, int* changed) {
  *changed = 0;
  // What shares $Bitmap's clusters cannot be moved off it: every cluster a
  // move takes is marked through $Bitmap, into the data being moved, the
  // free clusters would be read from that data (the boot sector once went
  // to a moved stream), and nothing tells which of the two is right. While
  // $Bitmap is in doubt no cluster is taken: what the fallback may drop is
  // dropped, and anything else keeps its crosslink and fails the repair.
  bool bitmap_doubt = false;
  DListLink* const crosslinks = chk_crosslink_list(run);
  for (DListLink* l = crosslinks->next; l != crosslinks; l = l->next) {
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    bool held;
    Inode* owner = owner_of(vol, run, e->file_ref, &held);
    if (!owner) continue;
    const bool shared = shares_bitmap(vol, owner, e);
    put_owner(owner, held);
    if (shared && !fallback_drops(e)) {
      chk_crosslink_list_clear(run);
      return fail(EPERM);
    }
    bitmap_doubt = bitmap_doubt || shared;
  }
  // The first failure stays: an entry repaired later does not mend one
  // left crosslinked.
  int result = 0;
  auto note = [&result](int r) {
    if (r != 0 && result == 0) result = r;
  };
  // In doubt the free-run list stays empty: a move finds no room.
  bool collected = bitmap_doubt;
  bool have_space = false;
  util_dlist_init(&run->free_runs);
  for (DListLink* l = crosslinks->next; l != crosslinks; l = l->next) {
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    if (e->type != AT_DATA) continue;
    const bool drop_at_once = chk_options.delete_crosslinked && fallback_drops(e);
    if (!drop_at_once && !collected) {
      collected = true;
      have_space = chk_collect_free_runs(vol, run) == 0;
      if (!have_space) chk_free_run_list_clear(&run->free_runs);
    }
    bool held;
    Inode* owner = owner_of(vol, run, e->file_ref, &held);
    if (!owner) {
      note(-1);  // the owner cannot be opened: the crosslink stays
      continue;
    }
    *changed = 1;
    if (drop_at_once) {
      note(chk_crosslink_fallback(run, owner, e));
    } else {
      int dropped = 0;
      if (!have_space) dropped = fallback(run, owner, e);
      // Relocating a stream the fallback just emptied would move nothing.
      if (dropped == 0)
        note(chk_relocate_crosslinked(vol, owner, e, run));
      else
        note(dropped < 0 ? -1 : 0);
    }
    if (put_owner(owner, held) != 0) note(-1);
  }
  for (DListLink* l = crosslinks->next; l != crosslinks; l = l->next) {
    CrosslinkEntry* e = OAK_DLIST_ENTRY(l, CrosslinkEntry, link);
    if (e->type != AT_INDEX_ALLOCATION) continue;
    bool held;
    Inode* owner = owner_of(vol, run, e->file_ref, &held);
    if (!owner) {
      note(-1);
      continue;
    }
    *changed = 1;
    if (bitmap_doubt) {
      note(fail(EPERM));  // a rebuild takes clusters too
    } else if (is_dir_index(owner, e)) {
      note(chk_rebuild_crosslinked_index(vol, owner, e, run));
    } else {
      // $SII, $SDH, $O, $R, $Q and the like are no directory indexes: a
      // rebuild from file names would destroy them. They move instead.
      if (!collected) {
        collected = true;
        if (chk_collect_free_runs(vol, run) != 0)
          chk_free_run_list_clear(&run->free_runs);
      }
      note(chk_relocate_crosslinked(vol, owner, e, run));
    }
    if (put_owner(owner, held) != 0) note(-1);
  }
  if (collected) chk_free_run_list_clear(&run->free_runs);
  chk_crosslink_list_clear(run);
  return result;
}

}  // namespace oak
