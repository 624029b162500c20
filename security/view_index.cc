/*
 * Opens, flushes and closes cursors on the index files of the $Extend directory. A cursor from
 * view_index_open owns the inode under it, so each successful open needs one view_index_close,
 * which frees the cursor before it releases the inode. view_index_drop_for_inode joins the steps:
 * one callback opens the store, another removes the entry, then the cursor is flushed and closed.
 */
#include "security/view_index.h"

#include <cerrno>

#include "attrs/attr.h"
#include "attrs/dir.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {
constexpr MftRef kExtendRecord = 11;
constexpr u64 kLookupFailed = ~u64{0};
}  // namespace

IndexCursor* view_index_open(Volume* vol, const char* file_name,
                             const u16* index_name, u32 units) {
  if (!vol || !file_name || !index_name) {
    errno = EINVAL;
    return nullptr;
  }
  Inode* extend = inode_fetch(vol, kExtendRecord);
  if (!extend) return nullptr;
  const u64 ref = dir_lookup_text(extend, file_name);
  int err = errno;
  // A failed release counts only after a successful lookup; otherwise the lookup's errno, saved
  // above, is the one to report.
  if (inode_release(extend) != 0 && ref != kLookupFailed) return nullptr;
  if (ref == kLookupFailed) {
    errno = err;
    return nullptr;
  }
  Inode* ni = inode_fetch(vol, ref);
  if (!ni) return nullptr;
  IndexCursor* cursor = index_cursor_new(ni, index_name, units);
  // Without a cursor nobody owns ni, so it is released here, with errno kept across the release.
  if (!cursor) {
    err = errno;
    inode_release(ni);
    errno = err;
  }
  return cursor;
}

int view_index_flush(IndexCursor* cursor) {
  if (!cursor) {
    errno = EINVAL;
    return -1;
  }
  Inode* ni = cursor->inode;
  index_cursor_mark_dirty(cursor);
  int kept = 0;
  if (index_cursor_reset(cursor) != 0) util_keep_first_errno(&kept);
  if (ni) {
    inode_set_dirty(ni);
    if (inode_write_back(ni) != 0) util_keep_first_errno(&kept);
  }
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

int view_index_close(IndexCursor* cursor, bool changed) {
  if (!cursor) return 0;
  // Callers close on their failure paths too: a close that succeeds leaves
  // their errno as it was.
  const int entry_errno = errno;
  Inode* ni = cursor->inode;
  if (changed) {
    index_cursor_mark_dirty(cursor);
    if (ni) inode_set_dirty(ni);
  }
  int kept = 0;
  if (index_cursor_free(cursor) != 0) util_keep_first_errno(&kept);
  if (ni && inode_release(ni) != 0) util_keep_first_errno(&kept);
  if (kept) {
    errno = kept;
    return -1;
  }
  errno = entry_errno;
  return 0;
}

int view_index_drop_for_inode(Inode* ni, u32 type,
                              IndexCursor* (*open)(Volume* vol),
                              s64 (*remove)(AttrHandle* handle,
                                            IndexCursor* cursor,
                                            bool* removed)) {
  if (!ni || !ni->volume) {
    errno = EINVAL;
    return -1;
  }
  AttrHandle* h = attr_acquire(ni, type, EmptyName, 0);
  if (!h) return errno == ENOENT ? 0 : -1;
  IndexCursor* cursor = open(ni->volume);
  if (!cursor) {
    const int rc = errno == ENOENT ? 0 : -1;
    ErrnoKeeper keep;
    attr_release(h);
    return rc;
  }
  bool removed = false;
  int rc = remove(h, cursor, &removed) >= 0 ? 0 : -1;
  // True when an entry was removed but the flush failed. Closing with this flag marks the block
  // and inode dirty again, so the close makes a second attempt at the write.
  const bool pending = removed && view_index_flush(cursor) != 0;
  if (pending) rc = -1;
  if (view_index_close(cursor, pending) != 0 && rc == 0) rc = -1;
  ErrnoKeeper keep;
  attr_release(h);
  return rc;
}

}  // namespace oak
