// Runlist store, allocation growth and shrink, size changes and the
// whole-attribute helpers.
#include "attrs/attr_runs.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr_convert.h"
#include "attrs/attr_def.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "attrs/mft_alloc.h"
#include "core/alloc.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

// A store that restarts (attribute list made, record moved, room made)
// converges in a few rounds; more means the record cannot be brought into
// shape.
constexpr int kMaxStoreRounds = 16;

// Seeks the attribute's record with lowest VCN 0 on a fresh search.
int seek_first(AttrHandle* h, AttrSearch* s) {
  if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr, 0,
                s) != 0) {
    // A non-resident handle implies a first record, so not finding one counts as damage here and
    // not as an absent attribute.
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  if (!AttrHeader::non_resident(s->attr) ||
      AttrHeader::lowest_vcn(s->attr) != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// The layout of the first record has to change when the runlist gained its
// first hole, or a sparse attribute lost its last one.
int layout_must_change(const AttrHandle* h, bool* change) {
  const Volume* vol = attr_handle_volume(h);
  // A sparse attribute has lost its last hole when its compressed size equals the data size
  // rounded up to a cluster. With 4096-byte clusters and a data size of 10000 that is (10000 +
  // 4095) & ~4095 = 12288.
  if (h->data_flags & ADF_SPARSE) {
    const s64 cs = vol->cluster_bytes;
    *change = h->compressed_size == ((h->data_size + cs - 1) & ~(cs - 1));
    return 0;
  }
  const RunEntry* rl = h->runlist;
  // The list may start with a stretch that was not mapped yet; it is stepped over so that the test
  // for holes starts at known runs.
  if (rl->lcn == RUN_UNMAPPED && rl->length > 0) ++rl;
  const int r = runlist_has_hole(rl);
  if (r < 0) {
    errno = EIO;
    return -1;
  }
  *change = r == 1;
  return 0;
}

// After a resize: records the sizes of the first record in the inode for
// its main stream (a different rule from the conversion's
// note_converted_main_sizes in attr_convert.cc).
void note_resized_main_sizes(AttrHandle* h) {
  Inode* ino = h->inode;
  if (attr_is_file_data(h)) {
    ino->data_size = h->data_size;
    // With a compressed size in the header, the inode reports that figure, so the holes of a
    // sparse stream do not count as allocated.
    ino->allocated_size = (h->data_flags & ADF_HAS_COMPRESSED_SIZE)
                              ? h->compressed_size
                              : h->allocated_size;
    ino->state_bits |= IS_DIRENTS_STALE;
  } else if (attr_is_dir_root(h)) {
    ino->data_size = h->data_size;
    ino->allocated_size = h->allocated_size;
    ino->state_bits |= IS_SIZES_VALID;
  }
}

// Deletes the records marked surplus (highest VCN -2).
int drop_surplus(AttrHandle* h, Inode* base) {
  AttrSearchPtr s = attr_search_scoped(base);
  if (!s) return -1;
  for (;;) {
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0)
      return errno == ENOENT ? 0 : -1;
    // The marker -2 stays apart from -1, which is the highest VCN a store writes for an empty
    // allocation, so an attribute cut down to nothing is not deleted here.
    if (AttrHeader::non_resident(s->attr) &&
        AttrHeader::highest_vcn(s->attr) == -2) {
      if (attr_record_delete(s.get()) != 0) return -1;
      // The delete shifts what the search was standing on, so the scan begins again from the
      // start; it ends when a full pass meets no marked record and the seek reports ENOENT.
      attr_search_reset(s.get());
    }
  }
}

// Removes the extent record just inserted for vcn again (with its list
// entry; an MFT record left empty is freed by the delete).
void drop_new_extent(AttrHandle* h, Inode* base, Inode* ext, s64 vcn) {
  // Callers report the failure that led here, so the seek and the delete below must not replace
  // its errno.
  ErrnoKeeper keep;
  AttrSearchPtr s = attr_search_scoped(base);
  if (s && attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, vcn,
                     nullptr, 0, s.get()) == 0 &&
      s->inode == ext && AttrHeader::non_resident(s->attr) &&
      AttrHeader::lowest_vcn(s->attr) == vcn) {
    attr_record_delete(s.get());
    return;
  }
  // Not reachable through the list: the record itself is still new.
  if (FileRecord::bytes_in_use(ext->record) - FileRecord::first_attr_offset(
                                                   ext->record) <=
      FileRecord::kEndMarkerBytes)
    mft_release_record(attr_handle_volume(h), ext);
}

// Adds extent records until the runlist from vcn is stored.
int add_extents(AttrHandle* h, Inode* base, s64 vcn) {
  Volume* vol = attr_handle_volume(h);
  for (;;) {
    // The limit is the largest int, so the size is that of the whole remaining list; what one
    // record can take is worked out below.
    int needed = runlist_pairs_size(vol, h->runlist, vcn, 0x7fffffff);
    if (needed < 1) {
      if (needed == 0) errno = EIO;
      return -1;
    }
    Inode* ext = mft_take_record(vol, base);
    if (!ext) return -1;
    const u32 header = (h->data_flags & ADF_HAS_COMPRESSED_SIZE)
                           ? AttrHeader::kCompressedHeaderBytes
                           : AttrHeader::kNonResidentHeaderBytes;
    // Room is what stays free after the new header and the name. Names have 2 bytes per character
    // and are padded to 8, so 5 characters take 16 bytes.
    const s64 room = s64{FileRecord::bytes_allocated(ext->record)} -
                     FileRecord::bytes_in_use(ext->record) - header -
                     align8(2 * s64{h->name_len});
    // Rounding down to 8 keeps the aligned attribute inside the record: a room of 100 gives 96. A
    // negative room stays negative and is caught by the test that follows.
    if (needed > room) needed = static_cast<int>(room & ~s64{7});
    if (needed < 2) {
      mft_release_record(vol, ext);
      errno = ENOSPC;
      return -1;
    }
    const int off = attr_record_insert_runs(
        ext, h->type, h->name, static_cast<u8>(h->name_len), vcn, needed,
        h->data_flags);
    if (off < 0) {
      ErrnoKeeper keep;
      mft_release_record(vol, ext);
      return -1;
    }
    u8* a = ext->record + off;
    const u32 po = AttrHeader::pairs_offset(a);
    const u32 len = AttrHeader::length(a);
    if (po > len) {
      drop_new_extent(h, base, ext, vcn);
      errno = EIO;
      return -1;
    }
    const RunEntry* stop = nullptr;
    // ENOSPC from the encoder is the usual outcome when the list goes on in another record. It
    // leaves stop at the first run not stored, from which the next round continues.
    const int er = runlist_pairs_encode(vol, a + po, static_cast<int>(len - po),
                                        h->runlist, vcn, &stop);
    // Without a stop element next becomes 0, which is never above vcn, so it falls under the
    // no-progress case as well.
    const s64 next = stop ? stop->vcn : 0;
    if ((er != 0 && errno != ENOSPC) || next <= vcn) {
      // An extent that takes no run would be added forever.
      if (er == 0 || errno == ENOSPC) errno = ENOSPC;
      drop_new_extent(h, base, ext, vcn);
      return -1;
    }
    // Highest VCNs are inclusive. If the record starts at VCN 100 and encoding stops at 180, it
    // stores 179 and the next record starts at 180.
    AttrHeader::set_highest_vcn(a, next - 1);
    inode_set_dirty(ext);
    if (er == 0) return 0;
    vcn = next;
  }
}

// A copy of the runlist through its terminator, in a whole array step.
RunEntry* runlist_dup(const RunEntry* rl) {
  std::size_t n = 1;
  while (rl[n - 1].length != 0) ++n;
  // The shrink may install this copy as the handle's own runlist, so its size is rounded up to a
  // multiple of kRunlistStep, as a list held by a handle is expected to be.
  const std::size_t bytes =
      (n * sizeof(RunEntry) + kRunlistStep - 1) / kRunlistStep * kRunlistStep;
  auto* copy = static_cast<RunEntry*>(util_alloc(bytes));
  if (copy) std::memcpy(copy, rl, n * sizeof(RunEntry));
  return copy;
}

// The real runs of rl from vcn on, for freeing once nothing maps them.
std::vector<RunEntry> real_runs_from(const RunEntry* rl, s64 vcn) {
  std::vector<RunEntry> out;
  for (const RunEntry* e = rl; rl && e->length > 0; ++e) {
    const s64 end = e->vcn + e->length;
    // A negative LCN is a hole or a marker and owns no cluster, so there is nothing to give back
    // for it.
    if (end <= vcn || e->lcn < 0) continue;
    // A run that straddles vcn loses its front part. For VCN 10, LCN 500, length 20 and a cut at
    // 15, skip is 5 and the result is VCN 15, LCN 505, length 15.
    const s64 skip = vcn > e->vcn ? vcn - e->vcn : 0;
    out.push_back({e->vcn + skip, e->lcn + skip, e->length - skip});
  }
  return out;
}

}  // namespace

namespace {

// Each round walks the existing records in VCN order and packs as many runs into each as fit.
// Steps that rearrange records (a layout switch, making room, creating the attribute list, moving
// a record) leave the search and the record pointers stale, so they start a new round instead of
// going on. Runs left over after the walk go to add_extents.
int store_runlist(AttrHandle* h, s64 from_vcn, int mode) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol || !h->runlist || !(h->state & AH_NON_RESIDENT) ||
      from_vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  Inode* base = inode_base_of(h->inode);
  for (int round = 0;; ++round) {
    if (round == kMaxStoreRounds) {
      errno = ENOSPC;
      return -1;
    }
    // The check is skipped when the whole list is mapped and stored from 0, because that walk
    // passes the first record and its layout update anyway. A partial store would not reach it, so
    // a needed change widens the store to the full list.
    if (mode != 2 && !(h->data_flags & ADF_COMPRESSED) &&
        !((h->state & AH_FULLY_MAPPED) && from_vcn == 0)) {
      bool change = false;
      if (layout_must_change(h, &change) != 0) return -1;
      if (change) {
        if (attr_load_runlist(h) != 0) {
          errno = EIO;
          return -1;
        }
        // from_vcn lives outside the round, so later rounds also start at the first record.
        from_vcn = 0;
      }
    }

    AttrSearchPtr s = attr_search_scoped(base);
    if (!s) return -1;
    s64 vcn = 0;
    bool seen_first = false;
    bool finished = false;
    bool restart = false;
    bool first_found = true;
    s64 seek_vcn = from_vcn;
    for (;;) {
      if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, seek_vcn,
                    nullptr, 0, s.get()) != 0) {
        if (errno != ENOENT) return -1;
        break;
      }
      seek_vcn = 0;  // from here on: the attribute's next record
      u8* a = s->attr;
      u8* rec = s->record;
      Inode* rec_inode = s->inode;
      if (!AttrHeader::non_resident(a)) {
        errno = EIO;
        return -1;
      }
      const s64 lowest = AttrHeader::lowest_vcn(a);
      const s64 old_highest = AttrHeader::highest_vcn(a);
      if (lowest == 0) seen_first = true;
      if (first_found) {
        first_found = false;
        if (from_vcn != 0) {
          // A record is encoded again from its own lowest VCN, not from from_vcn. With from_vcn
          // 150 and a record mapping 100 to 199, encoding starts at 100; otherwise the runs 100 to
          // 149 would be lost.
          vcn = lowest;
          const s64 lcn = runlist_lcn_at(h->runlist, vcn);
          if (lcn == RUN_BAD_ARG) {
            errno = EIO;
            return -1;
          }
          // The runlist ends before this extent begins, for instance after a cut to 80 with a
          // record starting at 100, so it and the records after it are surplus. The first record
          // is exempt, since it carries the sizes even when nothing is allocated.
          if ((lcn == RUN_END || lcn == RUN_UNMAPPED) && lowest != 0)
            finished = true;
        }
      }
      if (finished) {
        AttrHeader::set_highest_vcn(a, -2);
        inode_set_dirty(rec_inode);
        continue;
      }

      const int lr = attr_update_sparse_layout(AttrHeader::at(a), h, rec, mode,
                                               s.get());
      if (lr == -2) {
        s.release();  // freed by the layout switch
        restart = true;
        break;
      }
      // As with -2, the search is let go without being freed here. For other non-zero results the
      // smart pointer still owns it and frees it on return.
      if (lr == -1) {
        s.release();
        return -1;
      }
      if (lr != 0) return -1;

      // Length and pairs offset are read after the layout update, because a switch between the
      // plain and the sparse header moves them.
      const u32 len = AttrHeader::length(a);
      const u32 po = AttrHeader::pairs_offset(a);
      if (po > len || !mft_record_counts_ok(rec)) {
        errno = EIO;
        return -1;
      }
      const s64 cur_pairs = len - po;
      const s64 free_bytes = s64{FileRecord::bytes_allocated(rec)} -
                             FileRecord::bytes_in_use(rec);
      // The pairs may use their present space plus the free bytes of the record: an attribute of
      // 72 bytes with pairs at 64 and 100 bytes free gives 8 + 100 = 108.
      s64 room = cur_pairs + free_bytes;
      if (room > 0x7fffffff) room = 0x7fffffff;
      int needed =
          runlist_pairs_size(vol, h->runlist, vcn, static_cast<int>(room));
      if (needed < 1) {
        if (needed == 0) errno = EIO;
        return -1;
      }
      if (needed > room) {
        // The attribute list is what leads to extent records, so its own runs cannot be spread
        // over them; the base record has to make room instead.
        if (h->type == AT_ATTRIBUTE_LIST) {
          s.reset();
          if (inode_make_room(base, static_cast<int>(needed - cur_pairs)) != 0)
            return -1;
          restart = true;
          break;
        }
        // Extent records can be found only through an attribute list, so it has to exist before
        // the runs are split. Creating it may move attributes, which is why the search is dropped
        // first.
        if (!(base->state_bits & IS_HAS_ALIST)) {
          s.reset();
          if (inode_create_attr_list(base) != 0) return -1;
          restart = true;
          break;
        }
        // Fill this record to the brim; the remaining runs go to the records that follow or to new
        // ones.
        needed = static_cast<int>(room);
      }
      // Attribute lengths are multiples of 8, so 13 needed bytes still fit a pairs area of 16
      // unchanged, while 17 need 24 and a resize.
      if (align8(needed) != cur_pairs &&
          attr_record_set_length(rec, a, static_cast<u32>(po + needed)) != 0) {
        errno = EIO;
        return -1;
      }
      // The start can differ from before, since earlier records may have taken more or fewer runs
      // this time.
      AttrHeader::set_lowest_vcn(a, vcn);
      inode_set_dirty(rec_inode);
      const bool listed = rec_inode->extent_count == -1 ||
                          (rec_inode->state_bits & IS_HAS_ALIST);
      // The list entry must show the same lowest VCN as its record, or a seek by VCN would pick
      // the wrong extent. The bounds make sure that the 8-byte field lies inside the base inode's
      // copy of the list before it is written.
      if (listed && h->type != AT_ATTRIBUTE_LIST && s->alist_entry &&
          base->alist_copy && s->alist_entry >= base->alist_copy &&
          s->alist_entry + AlistEntry::kLowestVcn + 8 <=
              base->alist_copy + base->alist_bytes) {
        le_put_s64(s->alist_entry, AlistEntry::kLowestVcn, vcn);
        attr_mark_alist_dirty(rec_inode);
      }
      const RunEntry* stop = nullptr;
      const int er = runlist_pairs_encode(
          vol, a + po, static_cast<int>(AttrHeader::length(a) - po),
          h->runlist, vcn, &stop);
      // ENOSPC is expected here, as the record may have been given less than the rest of the list
      // needs; other errors end the store.
      if (er != 0 && errno != ENOSPC) return -1;
      const s64 next = stop ? stop->vcn : 0;
      if (er != 0 && next <= vcn) {
        // Not one run fits here.
        if (lowest != 0) {
          AttrHeader::set_highest_vcn(a, -2);  // surplus: dropped below
          continue;
        }
        // The first record must map something: move it where it can.
        if (!(base->state_bits & IS_HAS_ALIST)) {
          s.reset();
          if (inode_create_attr_list(base) != 0) return -1;
        } else {
          if (attr_record_relocate_away(s.get(), 24) != 0) return -1;
          s.reset();
        }
        restart = true;
        break;
      }
      // When the allocation was cut to nothing, next is 0 and the highest VCN becomes -1.
      AttrHeader::set_highest_vcn(a, next - 1);
      // An extent that maps VCNs it did not map is on disk before the
      // records that stop mapping them or count them in the sizes.
      if (AttrHeader::lowest_vcn(a) < lowest || next - 1 > old_highest)
        inode_set_dirty_first(rec_inode);
      vcn = next;
      if (er == 0) finished = true;
    }
    if (restart) continue;

    // The walk began at a later extent, so the first record, which holds the sizes, was not
    // visited and still has the old allocated size.
    if (!seen_first) {
      AttrSearchPtr f = attr_search_scoped(base);
      if (!f) return -1;
      if (seek_first(h, f.get()) != 0) return -1;
      u8* a = f->attr;
      AttrHeader::set_allocated_size(a, h->allocated_size);
      if ((h->data_flags & ADF_HAS_COMPRESSED_SIZE) &&
          AttrHeader::header_bytes(a) == AttrHeader::kCompressedHeaderBytes)
        AttrHeader::set_compressed_size(a, h->compressed_size);
      inode_set_dirty(f->inode);
      if (attr_is_file_data(h)) {
        h->inode->allocated_size = (h->data_flags & ADF_HAS_COMPRESSED_SIZE)
                                       ? h->compressed_size
                                       : h->allocated_size;
        h->inode->state_bits |= IS_DIRENTS_STALE;
      }
    }
    // The list was stored to its end, so what is left is to delete the marked records; otherwise
    // the runs from vcn on still need new extents.
    if (finished) return drop_surplus(h, base);
    return add_extents(h, base, vcn);
  }
}

}  // namespace

int attr_store_runlist(AttrHandle* h, s64 from_vcn, int mode) {
  const int r = store_runlist(h, from_vcn, mode);
  // This is done after a failed store too, because records changed before the failure stay changed
  // and other handles would describe the old state.
  if (h && h->inode) {
    ErrnoKeeper keep;
    attr_handles_outdated(h->inode, h->type, h->name, h->name_len, h);
  }
  return r;
}

int attr_store_runlist_from(AttrHandle* h, s64 from_vcn) {
  return attr_store_runlist(h, from_vcn, 1);
}

// Works in the order runlist, records, data size, so a failure before the last step can be undone
// by cutting the runlist back. The initialised size is not raised: the added range reads as zeros
// until it is written.
int attr_runs_grow(AttrHandle* h, s64 new_size, int mode) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol || !(h->state & AH_NON_RESIDENT) || new_size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (attr_def_size_allowed(vol, h->type, new_size) != 0) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  // The bit is still set on return; attr_set_size clears it, whereas attr_set_size_core and
  // attr_set_size_plain leave it to their callers.
  if (h->type == AT_DATA) h->state |= AH_APPENDING;
  const int shift = vol->cluster_shift;
  s64 end;
  if (__builtin_add_overflow(new_size, s64{vol->cluster_bytes} - 1, &end)) {
    errno = EFBIG;
    return -1;
  }
  // Rounds up to whole clusters: 10000 bytes with 4096-byte clusters give 14095 >> 12 = 3.
  s64 needed = end >> shift;
  // A compressed value is allocated in whole compression blocks: a block
  // cut short could not hold its chunks' hole.
  if ((h->data_flags & ADF_COMPRESSION_MASK) && h->cblock_clusters > 1) {
    const s64 per = h->cblock_clusters;
    // The mask needs a power of two. With 16 clusters per block, 17 needed clusters become (17 +
    // 15) & ~15 = 32.
    needed = (needed + per - 1) & ~(per - 1);
  }
  const s64 have = h->allocated_size >> shift;
  const s64 old_allocated = h->allocated_size;
  bool added = false;
  std::vector<RunEntry> claimed;
  if (needed > have) {
    if (have > 0 || h->runlist) {
      // The last old cluster has to be mapped so that the new run joins the true end of the list.
      if (attr_load_runs_range(h, have > 0 ? have - 1 : 0) != 0) return -1;
    }
    RunEntry* add;
    if (h->type == AT_DATA && vol->version_major > 2 && mode != 0) {
      add = static_cast<RunEntry*>(util_alloc(kRunlistStep));
      if (!add) return -1;
      // From 3 to 10 clusters this is one hole at VCN 3 of length 7, closed by a terminator at VCN
      // 10.
      add[0] = {have, RUN_HOLE, needed - have};
      add[1] = {needed, RUN_END, 0};
    } else {
      // Ask for the cluster right behind the last real run, stepping back over trailing holes, so
      // that the value stays contiguous if possible. The hint stays -1 when no real run exists.
      s64 hint = -1;
      if (h->runlist) {
        const RunEntry* e = h->runlist;
        while (e->length > 0) ++e;
        while (e != h->runlist) {
          --e;
          if (e->lcn >= 0) {
            hint = e->lcn + e->length;
            break;
          }
        }
      }
      add = cluster_claim(vol, have, needed - have, hint, 1);
      if (!add) return -1;
      // Note the claimed runs now: once combined, add belongs to the merged list and can no longer
      // be told apart from the old runs.
      claimed = real_runs_from(add, have);
    }
    RunEntry* merged = runlist_combine(h->runlist, add);
    if (!merged) {
      ErrnoKeeper keep;
      if (!claimed.empty()) cluster_release_runs(vol, claimed);
      std::free(add);
      return -1;
    }
    h->runlist = merged;
    h->allocated_size = needed << shift;
    added = true;
    // Starting at the last old VCN picks the record that ended the allocation, so it is extended
    // before new extents are taken.
    if (attr_store_runlist(h, have > 0 ? have - 1 : 0, mode) != 0) goto undo;
  }
  {
    AttrSearchPtr s = attr_search_scoped(inode_base_of(h->inode));
    if (!s) {
      if (added) goto undo;
      return -1;
    }
    if (seek_first(h, s.get()) != 0) {
      if (added) goto undo;
      return -1;
    }
    h->data_size = new_size;
    AttrHeader::set_data_size(s->attr, new_size);
    note_resized_main_sizes(h);
    inode_set_dirty(s->inode);
    inode_set_dirty(h->inode);
    return 0;
  }
undo: {
  // Cut and store; the clusters go back once the records without them are
  // on disk (a record written on the way may map them).
  int saved = errno;
  if (runlist_cut(&h->runlist, have) == 0) {
    h->allocated_size = old_allocated;
    // If this store fails too, the clusters stay claimed, because some record may still map them.
    if (attr_store_runlist(h, have > 0 ? have - 1 : 0, 1) == 0)
      inode_hold_clusters(h->inode, claimed);
  } else {
    // The runlist cannot be brought back: map it again from the records.
    std::free(h->runlist);
    h->runlist = nullptr;
    // Without this, later calls would take the missing list for a complete one and not read the
    // records again.
    h->state &= ~static_cast<u32>(AH_FULLY_MAPPED);
    h->allocated_size = old_allocated;
  }
  errno = saved;
  return -1;
}
}

int attr_runs_grow_entry(AttrHandle* h, s64 new_size, int mode) {
  return attr_runs_grow(h, new_size, mode);
}

int attr_runs_shrink(AttrHandle* h, s64 new_size) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol || !(h->state & AH_NON_RESIDENT) || new_size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (attr_def_size_allowed(vol, h->type, new_size) != 0) {
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  const int shift = vol->cluster_shift;
  s64 first_free;
  if (h->data_flags & ADF_COMPRESSION_MASK) {
    const s64 block = h->cblock_size ? h->cblock_size : vol->cluster_bytes;
    // Rounds up to the end of the compression block. For 70000 bytes, 65536-byte blocks and
    // 4096-byte clusters: (69999 | 65535) + 1 = 131072, and >> 12 gives 32 clusters kept.
    first_free = new_size ? (((new_size - 1) | (block - 1)) + 1) >> shift : 0;
  } else {
    first_free = (new_size + vol->cluster_bytes - 1) >> shift;
  }
  const s64 have = h->allocated_size >> shift;
  // When the new end falls in the same last cluster or block, the allocation stays and only the
  // sizes below change.
  if (first_free < have) {
    if (attr_load_runlist(h) != 0) return -1;
    // The runs to free and the spare copy must both be taken before the cut, which drops them from
    // the list.
    const std::vector<RunEntry> freed = real_runs_from(h->runlist, first_free);
    MallocPtr<RunEntry> old(runlist_dup(h->runlist));
    if (!old) return -1;
    const s64 old_allocated = h->allocated_size;
    const s64 old_compressed = h->compressed_size;
    if (runlist_cut(&h->runlist, first_free) != 0) return -1;
    h->allocated_size = first_free << shift;
    if (attr_store_runlist(h, 0, 1) != 0) {
      // The records keep mapping what they mapped; put the runlist back.
      ErrnoKeeper keep;
      std::free(h->runlist);
      h->runlist = old.release();
      h->allocated_size = old_allocated;
      h->compressed_size = old_compressed;
      // Writes the old mapping back over records the failed store may have changed. Its result is
      // ignored: the caller gets the first error.
      attr_store_runlist(h, 0, 1);
      return -1;
    }
    // The records on disk map the clusters until write-back: only then do
    // they go back to $Bitmap.
    inode_hold_clusters(h->inode, freed);
  }
  AttrSearchPtr s = attr_search_scoped(inode_base_of(h->inode));
  if (!s) return -1;
  if (seek_first(h, s.get()) != 0) return -1;
  h->data_size = new_size;
  AttrHeader::set_data_size(s->attr, new_size);
  // The initialised size may not exceed the data size, so it is lowered with it but left alone
  // when already smaller.
  if (new_size < h->initialized_size) {
    h->initialized_size = new_size;
    AttrHeader::set_initialized_size(s->attr, new_size);
  }
  note_resized_main_sizes(h);
  inode_set_dirty(s->inode);
  if (new_size == 0) {
    ErrnoKeeper keep;
    // Becoming resident is optional: if it fails, the empty non-resident attribute remains and the
    // shrink still succeeds. If it works, the inode's sizes are noted again, as the allocated size
    // has changed.
    attr_convert_to_inline(h, s.get());
    if (!(h->state & AH_NON_RESIDENT)) note_resized_main_sizes(h);
  }
  inode_set_dirty(h->inode);
  return 0;
}

namespace {

int set_size(AttrHandle* h, s64 new_size, int mode) {
  if (h->data_flags & ADF_ENCRYPTED) {
    errno = EACCES;
    return -1;
  }
  const u16 method = h->data_flags & ADF_COMPRESSION_MASK;
  // The method matters only for clusters on the device, so a resident value can be resized
  // whatever its method.
  if ((h->state & AH_NON_RESIDENT) && method != 0 && method != 1) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!(h->state & AH_NON_RESIDENT))
    return attr_inline_resize_entry(h, new_size);
  // A compressed attribute grows to what was asked: the zero gap in front
  // of a write is the write path's business, and aiming below the data
  // size would cut data.
  if (new_size > h->data_size) return attr_runs_grow(h, new_size, mode);
  return attr_runs_shrink(h, new_size);
}

}  // namespace

int attr_set_size_core(AttrHandle* h, s64 new_size, int mode) {
  if (!h || !attr_handle_volume(h) || new_size < 0 ||
      (h->type == AT_DATA && h->inode->record_number == 0)) {
    errno = EINVAL;
    return -1;
  }
  // Another handle may have resized the attribute, so this one is brought up to date before its
  // data size is compared and used.
  if (attr_handle_current(h) != 0) return -1;
  if (new_size == h->data_size) return 0;
  const int r = set_size(h, new_size, mode);
  attr_handles_outdated(h->inode, h->type, h->name, h->name_len, h);
  return r;
}

int attr_set_size(AttrHandle* h, s64 new_size) {
  const int r = attr_set_size_core(h, new_size, 1);
  if (h) h->state &= ~static_cast<u32>(AH_APPENDING | AH_NEWLY_NON_RESIDENT);
  return r;
}

int attr_set_size_plain(AttrHandle* h, s64 new_size) {
  return attr_set_size_core(h, new_size, 0);
}

void* attr_load_value(Inode* inode, u32 type, const u16* name, u32 name_len,
                      s64* out_size) {
  AttrHandle* h = attr_acquire(inode, type, name, name_len);
  if (!h) return nullptr;
  const s64 size = h->data_size;
  // The bound leaves room for the extra byte below, so size + 1 cannot wrap to 0.
  if (size < 0 || static_cast<u64>(size) > SIZE_MAX - 1) {
    attr_release(h);
    errno = EIO;
    return nullptr;
  }
  // One byte more, so that an empty value still has a buffer.
  MallocPtr<u8> buf(static_cast<u8*>(util_alloc(static_cast<std::size_t>(size) + 1)));
  if (!buf) {
    ErrnoKeeper keep;
    attr_release(h);
    return nullptr;
  }
  const s64 got = size ? attr_read_at(h, 0, size, buf.get()) : 0;
  // A partial value is not handed out: a read that ends early without an error of its own becomes
  // EIO.
  if (got != size) {
    if (got >= 0) errno = EIO;
    ErrnoKeeper keep;
    attr_release(h);
    return nullptr;
  }
  attr_release(h);
  if (out_size) *out_size = size;
  return buf.release();
}

s64 attr_stream_read(Inode* inode, const u16* stream_name, u32 name_len,
                     void* buffer, s64 size, s64 offset) {
  s64 end;
  // A null buffer is accepted for a transfer of 0 bytes.
  if (!inode || (!buffer && size) || offset < 0 || size < 0 ||
      __builtin_add_overflow(offset, size, &end)) {
    return -EINVAL;
  }
  AttrHandle* h = attr_acquire(inode, AT_DATA, stream_name, name_len);
  if (!h) return -(errno ? errno : EIO);
  s64 done = 0;
  if (offset < h->data_size) {
    s64 count = size;
    // With a data size of 100, an offset of 90 and a size of 50, 10 bytes are read. An offset at
    // or past the end returns 0.
    if (count > h->data_size - offset) count = h->data_size - offset;
    auto* out = static_cast<u8*>(buffer);
    while (done < count) {
      const s64 got = attr_read_at(h, offset + done, count - done, out + done);
      // A result of 0 must end the loop too, or it would spin without progress; it counts as EIO
      // if nothing came in before.
      if (got < 1) {
        if (done) break;
        const int e = got < 0 && errno ? errno : EIO;
        attr_release(h);
        return -e;
      }
      done += got;
    }
  }
  attr_release(h);
  return done;
}

s64 attr_stream_write(Inode* inode, const u16* stream_name, u32 name_len,
                      const void* buffer, s64 size, s64 offset) {
  s64 end;
  if (!inode || (!buffer && size) || offset < 0 || size < 0 ||
      __builtin_add_overflow(offset, size, &end)) {
    return -EINVAL;
  }
  AttrHandle* h = attr_acquire(inode, AT_DATA, stream_name, name_len);
  if (!h) return -(errno ? errno : EIO);
  const auto* in = static_cast<const u8*>(buffer);
  s64 done = 0;
  while (done < size) {
    // There is no clamp to the data size as in the read, since attr_write_at grows the value;
    // short writes are continued from where they stopped.
    const s64 put = attr_write_at(h, offset + done, size - done, in + done);
    if (put < 1) {
      if (done) break;
      const int e = put < 0 && errno ? errno : EIO;
      attr_release(h);
      return -e;
    }
    done += put;
  }
  attr_release(h);
  return done;
}

bool attr_is_present(Inode* inode, u32 type, const u16* name, u32 name_len) {
  if (!inode) return false;
  // A failed search also yields false, and since errno is kept, the caller cannot tell it from an
  // absent attribute.
  ErrnoKeeper keep;
  AttrSearchPtr s = attr_search_scoped(inode);
  if (!s) return false;
  return attr_seek(type, name, name_len, CASE_SENSITIVE, 0, nullptr, 0,
                   s.get()) == 0;
}

int attr_drop_by_name(Inode* inode, u32 type, const u16* name, u32 name_len) {
  if (!inode) {
    errno = EINVAL;
    return -1;
  }
  AttrHandle* h = attr_acquire(inode, type, name, name_len);
  if (!h) return -1;
  const int r = attr_delete(h);
  ErrnoKeeper keep;
  attr_release(h);
  return r;
}

u8* attr_zero_bit_table() {
  auto* t = static_cast<u8*>(util_alloc(256));
  if (!t) return nullptr;
  // Byte 0x0F has 4 set bits, so its entry is 8 - 4 = 4; entry 0 is 8.
  for (int i = 0; i < 256; ++i)
    t[i] = static_cast<u8>(8 - __builtin_popcount(static_cast<unsigned>(i)));
  return t;
}

s64 attr_count_clear_bits(AttrHandle* bitmap) {
  if (!bitmap) {
    errno = EINVAL;
    return -1;
  }
  MallocPtr<u8> table(attr_zero_bit_table());
  if (!table) return -1;
  constexpr s64 kPiece = 65536;
  MallocPtr<u8> buf(static_cast<u8*>(util_alloc(kPiece)));
  if (!buf) return -1;
  s64 total = 0;
  s64 pos = 0;
  s64 got;
  for (;;) {
    got = attr_read_at(bitmap, pos, kPiece, buf.get());
    if (got <= 0) break;
    const u8* p = buf.get();
    // Whole bytes are counted, so clear padding bits at the end of the value are part of the
    // total.
    for (s64 i = 0; i < got; ++i) total += table.get()[p[i]];
    pos += got;
  }
  // An empty bitmap is reported as EIO rather than as 0 clear bits, so a result of 0 means that
  // bytes were read and their bits were all set.
  if (got < 0 || pos == 0) {
    if (got == 0 && pos == 0) errno = EIO;
    return -1;
  }
  return total;
}

}  // namespace oak
