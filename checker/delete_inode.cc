#include "checker/delete_inode.h"

#include <cerrno>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "checker/alloc_check.h"
#include "checker/metadata.h"
#include "checker/orphan.h"
#include "checker/tree_walk.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/ntfs_time.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/objid_store.h"
#include "security/reparse_store.h"

namespace oak {

namespace {

constexpr u64 kNoRef = ~u64{0};

}  // namespace

int chk_delete_inode(CheckRun*, Volume* vol, u64 parent_ref, u64 inode_ref) {
  if (!vol) {
    errno = EINVAL;
    return -1;
  }
  int kept = 0;
  auto keep = [&kept](int e) {
    if (!kept) kept = e ? e : EIO;
  };
  Inode* parent = nullptr;
  if (parent_ref != kNoRef) {
    parent = inode_fetch(vol, mref_record(parent_ref));
    if (!parent) keep(errno);
  }
  Inode* target = inode_fetch(vol, inode_ref);
  if (target) {
    const MftRef base = FileRecord::base_reference(target->record);
    if (base != 0) {
      chk_inode_put_or_drop(target);
      target = inode_fetch(vol, mref_record(base));
    }
  }
  if (!target) {
    if (parent) chk_inode_put_or_drop(parent);
    errno = EINVAL;
    return -1;
  }

  u16 links = FileRecord::link_count(target->record);
  if (links > 0) --links;
  FileRecord::set_link_count(target->record, links);
  inode_set_dirty(target);

  const s64 now = util_time_now();
  if (links > 0) {
    // Other names still reach the file: only this one goes, from the
    // record as from the index.
    if (parent_ref != kNoRef) {
      AttrSearchPtr s = attr_search_scoped(target);
      if (!s) keep(errno);
      while (s && attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0,
                            nullptr, 0, s.get()) == 0) {
        const u8* a = s->attr;
        const u64 alen = AttrHeader::length(a);
        const u64 voff = AttrHeader::value_offset(a);
        const u64 vlen = AttrHeader::value_length(a);
        if (AttrHeader::non_resident(a) ||
            alen < AttrHeader::kResidentHeaderBytes || voff > alen ||
            vlen > alen - voff || vlen < sizeof(u64))
          continue;
        if (mref_record(FileNameValue::parent_ref(AttrHeader::value(a))) !=
            mref_record(parent_ref))
          continue;
        if (attr_record_delete(s.get()) != 0) keep(errno);
        break;
      }
    }
    target->time_record_changed = now;
    if (chk_inode_put_or_drop(target) != 0) keep(errno);
  } else {
    if (objid_drop_for_inode(target) != 0) keep(errno);
    // The store finds the $R entry by the tag in the value; when the value
    // does not read, the entry is found by the file's reference instead, or
    // it would outlive the file.
    if (reparse_drop_for_inode(target) != 0 &&
        chk_reparse_entries_drop(vol, target->record_number) != 0)
      keep(errno);
    // The library's order: the base written free first, then the file's
    // own extension records, then the clusters of the records that went;
    // a record that does not go keeps what it maps (a leak the allocation
    // check gives back). A broken file goes whatever of it cannot be read.
    if (dir_delete_file_records(target, DDR_DESPITE_DAMAGE) != 0) keep(errno);
  }
  if (parent) {
    parent->time_record_changed = now;
    parent->time_data_changed = now;
    inode_set_dirty(parent);
    if (chk_inode_put_or_drop(parent) != 0) keep(errno);
  }
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

void chk_resolve_flagged_inode(CheckRun* run, int rescan) {
  if (!run || !run->inode || !run->inode->volume) return;
  Inode* ni = inode_base_of(run->inode);
  Volume* vol = ni->volume;
  run->target_ref = ni->record_number;
  // An inode of several links is looked for from the root, so that none of
  // its names is left naming a freed record.
  const u64 parent = FileRecord::link_count(ni->record) > 1
                         ? kNoRef
                         : dir_parent_reference(ni);
  run->found = parent != kNoRef;
  run->target_parent = parent != kNoRef ? mref_record(parent) : 0;
  if (rescan) {
    attr_search_free(run->search);
    run->search = nullptr;
    // With the target set the marking takes the inode's clusters back out
    // of the window.
    chk_mark_inode(vol, run);
  }
  if (chk_check_dir_tree(vol, run, kNoRef, run->record_filter) == 0) {
    // The walk gave the record back with its last link; a broken inode
    // whose other links no walk reached goes all the same.
    const u64 record = run->target_ref;
    Inode* still = inode_fetch(vol, record);
    const bool in_use = still || errno == EIO;
    if (still) chk_inode_put_or_drop(still);
    if (in_use) chk_free_mft_record(run, vol, record);
  }
  run->target_ref = 0;
  run->target_parent = 0;
  run->found = 0;
}

}  // namespace oak
