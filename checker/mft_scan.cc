#include "checker/mft_scan.h"

#include <cerrno>

#include "attrs/attr.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/mft_cache.h"
#include "checker/alloc_check.h"
#include "checker/entry_queue.h"
#include "checker/metadata.h"
#include "checker/orphan.h"
#include "checker/record_mend.h"
#include "checker/record_shape.h"
#include "checker/record_table.h"
#include "checker/run_util.h"
#include "checker/tree_walk.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// Records below this are the system files, which the orphan scan leaves
// alone.
constexpr u64 kFirstUserRecord = 16;

// Whether the object-id pass has work on base record r: an attribute it
// acts on (chk_objid_attr_has_work), an instance number to renumber
// (chk_instances_repeat) or attributes whose walk ends in damage (the
// pass mends an extension record's sequence number its list names it by,
// or hands the record to the tree walk for deletion).
bool objid_has_work(Volume* vol, CheckRun* run, u64 r, const ChkRecordAt& at) {
  if (at.shape) {
    // A plain record walks to its end marker and has no attribute list.
    for (u32 i = 0; i < at.shape->count; ++i)
      if (chk_objid_attr_has_work(vol, run, at.shape->attr[i])) return true;
    return chk_instances_repeat(at.shape->attr, at.shape->count);
  }
  const bool plain = !(at.inode->state_bits & IS_HAS_ALIST);
  // More attribute records than this are the pass's to look at.
  constexpr u32 kMaxSeen = 128;
  const u8* seen[kMaxSeen];
  u32 n = 0;
  AttrSearch s;
  attr_search_init(&s, at.inode, nullptr);
  for (;;) {
    if (attr_next_record(&s) != 0) {
      if (errno == EIO) return true;
      return plain && chk_instances_repeat(seen, n);
    }
    // What the list reaches in another file's extension record is damage
    // the pass's scrub meets (chk_scrub_record).
    if (s.inode && s.inode != at.inode &&
        (FileRecord::flags(s.record) & FR_IN_USE) &&
        mref_record(FileRecord::base_reference(s.record)) != r)
      return true;
    if (chk_objid_attr_has_work(vol, run, s.attr)) return true;
    if (!plain) continue;
    if (n == kMaxSeen) return true;
    seen[n++] = s.attr;
  }
}

// The object-id pass's own step on record r, with an inode of its own, as
// its record walk takes it. 0, or -1 when the step failed.
int objid_step(Volume* vol, CheckRun* run, u64 r) {
  Inode* ni = inode_fetch(vol, r);
  if (!ni) return 0;
  int rc = 0;
  if ((FileRecord::flags(ni->record) & FR_IN_USE) &&
      FileRecord::base_reference(ni->record) == 0) {
    run->inode = ni;
    rc = chk_objid_check_inode(vol, run);
    run->inode = nullptr;
  }
  // A write-back that fails must still give the inode up: the step's
  // changes are then lost to memory, not the inode with them.
  ErrnoKeeper keep;
  chk_inode_put_or_drop(ni);
  return rc != 0 ? -1 : 0;
}

// What the orphan scan makes of a base record that opens, when every name
// it judges is found in its parent's index: the names to be found (1 or
// 2; 0 for a record it leaves without any), or RT_EXAMINE when it would
// act all the same (chk_orphan_quiet) or the table cannot say (more than
// two names).
u8 orphan_names(const ChkRecordAt& at) {
  const u8* names[3];
  int n = 0;
  // A record flagged a directory beside an unnamed $DATA may have its flag
  // mended (chk_mend_directory_flag) whatever its names.
  const bool directory = (FileRecord::flags(at.raw) & FR_DIRECTORY) != 0;
  if (directory && (at.shape ? chk_shape_seek(at.shape, AT_DATA, true) >= 0
                             : chk_has_unnamed_data(at.inode)))
    return RT_EXAMINE;
  if (at.shape) {
    n = chk_shape_orphan_names(at.shape, names, 3);
  } else {
    AttrSearch s;
    attr_search_init(&s, at.inode, nullptr);
    while (n < 3 && (names[n] = chk_next_file_name(&s))) ++n;
  }
  if (n > 2 || !chk_orphan_quiet(names, n))
    return RT_EXAMINE;
  return static_cast<u8>(n);
}

// The facts of record r for the orphan scan and the MFT-bitmap check.
u8 record_facts(u64 r, bool bit, const ChkRecordAt& at) {
  u8 f = 0;
  if (r >= kFirstUserRecord) {
    if (!at.opens || FileRecord::base_reference(at.raw) != 0)
      f |= RT_EXAMINE;
    else
      f |= orphan_names(at);
  }
  switch (chk_mft_bit_wanted(r, at.opens, at.raw, bit ? 1 : 0)) {
    case 1:
      f |= RT_MFT_SET;
      break;
    case 0:
      f |= RT_MFT_CLEAR;
      break;
    default:
      // An unreadable record may be wiped: the check looks at it itself.
      f |= RT_MFT_ASK;
  }
  return f;
}

struct CacheFree {
  void operator()(MftCache* c) const { mft_cache_free(c); }
};

struct QueueFree {
  void operator()(EntryQueue* q) const { chk_entry_queue_free(q); }
};

// The bytes of index entries the scan keeps for the records they name.
constexpr u64 kQueueBytes = u64{6} << 20;

// The entries kept for record r, checked against it now that the scan has
// reached it; any that is not found good marks r unchecked.
struct Verify {
  Volume* vol;
  CheckRun* run;
  u64 record;
  const ChkRecordAt& at;  // the record as the scan read it
};

void verify_entry(void* data, MftRef dir, const u8* entry) {
  Verify* v = static_cast<Verify*>(data);
  const bool good =
      v->at.raw && chk_entry_check_record(v->vol, v->run, mref_record(dir),
                                          mref_sequence(dir), entry, v->at.raw,
                                          v->at.shape) == 0;
  if (!good) chk_record_table_mark(v->run->records, v->record, RT_UNCHECKED);
  auto& replays = v->run->records->replays;
  const auto it = replays.find(mref_record(dir));
  if (it == replays.end()) return;
  it->second.waiting--;
  if (!good) it->second.bad++;
}

// The directory record r, listed for the walk that follows: its entries
// wait for the records they name. True when the whole listing went through.
bool prelist(Volume* vol, CheckRun* run, u64 r, const ChkRecordAt& at,
             EntryQueue* queue) {
  if (!at.opens || !(FileRecord::flags(at.raw) & FR_DIRECTORY) ||
      FileRecord::base_reference(at.raw) != 0)
    return false;
  if (at.inode) return chk_prelist_dir(vol, run, at.inode, queue) == 0;
  // A plain record has no attribute list, the one thing a search of it
  // could change where it lies.
  Inode dir;
  if (inode_open_in_place(vol, r, at.raw, &dir) != 0) return false;
  const bool listed = chk_prelist_dir(vol, run, &dir, queue) == 0;
  return inode_close_in_place(&dir) == 0 && listed;
}

}  // namespace

void chk_mft_scan_release(CheckRun* run) {
  if (!run) return;
  chk_record_table_free(run->records);
  run->records = nullptr;
  chk_alloc_ahead_free(run->alloc_ahead);
  run->alloc_ahead = nullptr;
  mft_cache_free(run->walk_cache);
  run->walk_cache = nullptr;
  run->objid_done = 0;
  run->objid_status = 0;
}

int chk_mft_scan(Volume* vol, CheckRun* run) {
  if (!vol || !run || !vol->mft_data || !vol->mft_bitmap || !vol->device) {
    errno = EINVAL;
    return -1;
  }
  chk_mft_scan_release(run);
  const u64 records =
      vol->mft_data->initialized_size > 0
          ? static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift
          : 0;
  RecordTable* table = chk_record_table_new(records);
  if (!table) return -1;
  std::unique_ptr<MftCache, CacheFree> cache(mft_cache_new(vol));
  if (!cache) {
    chk_record_table_free(table);
    return -1;
  }
  run->records = table;
  std::unique_ptr<EntryQueue, QueueFree> queue(
      chk_entry_queue_new(records, kQueueBytes));
  const bool objid = chk_options.alloc_check != 0;
  // What the pass settles before its walk is written before anything is
  // noted.
  if (objid) chk_objid_work_begin(vol, run);
  const u64 writes = vol->device->writes;
  AllocAhead* ahead = objid ? chk_alloc_ahead_begin(vol, run) : nullptr;
  bool objid_on = objid;
  int objid_status = 0;
  // The facts and the marking hold while nothing has been written.
  bool facts = true;

  ProgressMeter meter;
  chk_progress_init(&meter, 0, records ? records - 1 : 0,
                    static_cast<int>(run->flags));
  MftBitCursor bits;
  u64 r = 0;
  for (; r < records && (facts || objid_on); ++r) {
    chk_progress_update(&meter, r);
    const int bit = chk_mft_bit_at(vol, &bits, r);
    if (bit < 0) {
      if (objid_on) objid_status = -1;
      break;
    }
    // The object-id pass's walk ends where the bitmap does.
    if (bits.ended) objid_on = false;
    Inode storage;
    RecordShape shape;
    ChkRecordAt at;
    chk_record_at(vol, cache.get(), r, &storage, &shape, &at);
    if (objid_on && bit && at.opens &&
        FileRecord::base_reference(at.raw) == 0 &&
        objid_has_work(vol, run, r, at)) {
      if (at.inode) inode_close_in_place(at.inode);
      if (objid_step(vol, run, r) != 0) {
        objid_status = -1;
        objid_on = false;
      }
      if (vol->device->writes != writes) facts = false;
      if (facts)
        chk_record_at(vol, cache.get(), r, &storage, &shape, &at);
      else
        at = ChkRecordAt{};
    }
    if (facts) {
      // What the directories listed so far did to the record stays.
      constexpr u8 kKept = RT_UNCHECKED | RT_LISTED;
      chk_record_table_set(table, r,
                           static_cast<u8>(record_facts(r, bit != 0, at) |
                                           (chk_record_table_get(table, r) & kKept)));
      chk_alloc_ahead_record(ahead, vol, run, r, bit != 0, at);
      if (queue) {
        Verify v{vol, run, r, at};
        chk_entry_queue_take(queue.get(), r, verify_entry, &v);
        if (prelist(vol, run, r, at, queue.get()))
          chk_record_table_mark(table, r, RT_LISTED);
      }
    }
    if (at.inode && inode_close_in_place(at.inode) != 0) {
      // A search changed the record where it lies (a list entry dropped
      // in repair mode): the piece no longer holds what the device does.
      facts = false;
      mft_cache_drop(cache.get());
    }
    if (vol->device->writes != writes) facts = false;
  }
  if (objid) chk_objid_work_end();
  const bool complete = facts && r == records;
  if (complete) chk_record_table_seal(table, vol);
  chk_alloc_ahead_end(ahead, vol, run, complete);
  run->alloc_ahead = ahead;
  run->objid_done = objid ? 1 : 0;
  run->objid_status = objid_status;
  return 0;
}

}  // namespace oak
