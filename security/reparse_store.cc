#include "security/reparse_store.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "attrs/index_edit.h"
#include "security/reparse.h"
#include "security/value_io.h"
#include "security/view_index.h"

namespace oak {

// The final 0 is a terminator and is not counted in kReparseIndexNameUnits.
const u16 ReparseIndexName[3] = {'$', 'R', 0};

namespace {

// The value of an attribute created empty.
const u8 kNoBytes[1] = {0};

// $REPARSE_POINT values are at most 16 KiB ($AttrDef).
constexpr s64 kReparseValueMax = 16384;
// Limits how often remove_entry searches again when the index asks for it.
constexpr int kRemoveRounds = 8;
constexpr std::size_t kTagSize = 4;
constexpr std::size_t kKeySize = ReparseIndexEntry::kKeySize;

// An extent inode is traced to its base record, so the key names the file itself. The sequence
// number is part of it, so a record reused for another file gives a different reference.
MftRef reference_of(Inode* ni) {
  Inode* base = inode_base_of(ni);
  return mref_make(base->record_number, FileRecord::sequence(base->record));
}

void set_reparse_bit(Inode* ni, bool on) {
  const u32 before = ni->file_attributes;
  if (on)
    ni->file_attributes |= kFileAttrReparsePoint;
  else
    ni->file_attributes &= ~kFileAttrReparsePoint;
  // Directory entries carry their own copy of these flags, so they are marked stale, but only when
  // the bit really changed.
  if (ni->file_attributes != before) ni->state_bits |= IS_DIRENTS_STALE;
  inode_set_dirty(ni);
}

// Returns the value's size, or -1. A missing entry still counts as success, with *removed left
// false, so that an undo does not insert an entry that was never there.
s64 remove_entry(AttrHandle* handle, IndexCursor* cursor, u32* tag,
                 bool* removed) {
  *removed = false;
  if (!handle || !handle->inode || !cursor || !tag) {
    errno = EINVAL;
    return -1;
  }
  const s64 n = static_cast<u32>(handle->data_size);
  // An empty attribute has no tag and so no entry; *tag is left unwritten.
  if (n == 0) return 0;
  u8 t[kTagSize];
  const s64 got = attr_read_at(handle, 0, kTagSize, t);
  if (got != static_cast<s64>(kTagSize)) {
    // A short read sets no errno of its own, while a failed one keeps the errno it came with.
    if (got >= 0) errno = ENODATA;
    return -1;
  }
  *tag = le_u32(t, 0);
  u8 key[kKeySize];
  // Key layout: the tag in bytes 0 to 3, the file reference from byte 4.
  le_put_u32(key, 0, *tag);
  le_put_u64(key, 4, reference_of(handle->inode));
  // Only a result of -3 leads to another round, which resets the cursor and seeks the key afresh.
  // After eight such rounds the removal fails with EIO.
  for (int round = 0; round < kRemoveRounds; ++round) {
    if (index_cursor_reset(cursor) != 0) return -1;
    if (index_seek_key(key, kKeySize, cursor) != 0)
      return errno == ENOENT ? n : -1;
    const int rc = index_remove_current(cursor);
    if (rc == 0) {
      *removed = true;
      return n;
    }
    if (rc != -3) return -1;
  }
  errno = EIO;
  return -1;
}

}  // namespace

IndexCursor* reparse_index_open(Volume* vol) {
  return view_index_open(vol, "$Reparse", ReparseIndexName,
                         kReparseIndexNameUnits);
}

int reparse_index_insert(Inode* ni, IndexCursor* cursor, u32 tag) {
  if (!ni || !ni->record || !cursor) {
    errno = EINVAL;
    return -1;
  }
  u8 entry[ReparseIndexEntry::kSize];
  reparse_index_entry_put(entry, tag, reference_of(ni));
  // The cursor may still stand where an earlier search or removal left it.
  if (index_cursor_reset(cursor) != 0) return -1;
  return index_insert_entry(cursor, entry);
}

s64 reparse_index_remove_for(AttrHandle* handle, IndexCursor* cursor,
                             u32* tag) {
  // The flag is dropped here, so this caller cannot tell a removed entry from a missing one.
  bool removed = false;
  return remove_entry(handle, cursor, tag, &removed);
}

int reparse_value_store(Inode* ni, IndexCursor* cursor, const u8* value,
                        std::size_t size) {
  if (!ni || !cursor || !value || size < kTagSize ||
      size > static_cast<std::size_t>(kReparseValueMax)) {
    errno = EINVAL;
    return -1;
  }
  // The attribute must exist already; reparse_value_set creates an empty one first for a new
  // reparse point.
  AttrHandle* h = attr_acquire(ni, AT_REPARSE_POINT, EmptyName, 0);
  if (!h) return -1;
  int rc = -1;
  std::vector<u8> old;
  u32 old_tag = 0;
  bool removed = false;
  // The old value is read before anything changes, to have something to go back to. To turn a
  // junction into a symbolic link, the entry with the mount point tag goes first, then the value
  // is replaced, then an entry with the symbolic link tag is inserted.
  if (value_read_whole(h, kReparseValueMax, &old) == 0 &&
      remove_entry(h, cursor, &old_tag, &removed) >= 0) {
    rc = value_replace(h, value, static_cast<s64>(size));
    if (rc == 0) rc = reparse_index_insert(ni, cursor, le_u32(value, 0));
    if (rc == 0) {
      set_reparse_bit(ni, true);
    } else {
      rc = -1;
      // Keeps the errno of the step that failed while the undo makes further calls.
      ErrnoKeeper keep;
      // Back to the value and entry of before; failing that, no reparse
      // point at all, which the index (its old entry gone) agrees with.
      bool back = value_replace(h, old.data(), static_cast<s64>(old.size())) == 0;
      if (back && removed) back = reparse_index_insert(ni, cursor, old_tag) == 0;
      if (!back && attr_delete(h) == 0) set_reparse_bit(ni, false);
    }
  }
  ErrnoKeeper keep;
  attr_release(h);
  inode_set_dirty(ni);
  return rc;
}

int reparse_value_get(Inode* ni, u8* buffer, std::size_t size) {
  // A null inode passes on the errno already set, such as that of a failed open, and gives EINVAL
  // only when there is none.
  if (!ni) return errno ? -errno : -EINVAL;
  if (!(ni->file_attributes & kFileAttrReparsePoint)) {
    errno = ENODATA;
    return -ENODATA;
  }
  std::vector<u8> v;
  if (value_load(ni, AT_REPARSE_POINT, kReparseValueMax, &v) != 0) {
    if (errno == ENOENT) errno = ENODATA;
    return -errno;
  }
  if (v.empty()) {
    errno = ENODATA;
    return -ENODATA;
  }
  // A buffer that is too small is no error: nothing is copied and the full size is returned, so
  // the caller must compare the two.
  if (buffer && size >= v.size()) std::memcpy(buffer, v.data(), v.size());
  return static_cast<int>(v.size());
}

int reparse_value_set(Inode* ni, const u8* value, std::size_t size,
                      int flags) {
  if (!ni || !ni->volume || !reparse_data_check(ni, value, size)) {
    errno = EINVAL;
    return -1;
  }
  if (size > static_cast<std::size_t>(kReparseValueMax)) {
    errno = EINVAL;
    return -1;
  }
  IndexCursor* cursor = reparse_index_open(ni->volume);
  if (!cursor) return -1;
  int rc = 0;
  bool created = false;
  // Remembered because the store sets the bit, and a later failure has to restore it.
  const bool bit_before = ni->file_attributes & kFileAttrReparsePoint;
  std::vector<u8> old;
  if (!attr_is_present(ni, AT_REPARSE_POINT, EmptyName, 0)) {
    if (flags & SET_REPLACE_ONLY) {
      errno = ENODATA;
      rc = -1;
    } else if (ni->volume->version_major < 3) {
      errno = EOPNOTSUPP;
      rc = -1;
    } else {
      // Created empty so that the store has an attribute to open; size 0 also makes remove_entry
      // skip the index lookup.
      rc = attr_create(ni, AT_REPARSE_POINT, EmptyName, 0, kNoBytes, 0);
      created = rc == 0;
      inode_set_dirty(ni);
    }
  } else if (flags & SET_CREATE_ONLY) {
    errno = EEXIST;
    rc = -1;
  } else {
    rc = value_load(ni, AT_REPARSE_POINT, kReparseValueMax, &old);
  }
  // From here on the index may hold unwritten changes. Only a successful flush clears this.
  bool changed = rc == 0;
  if (rc == 0) {
    rc = reparse_value_store(ni, cursor, value, size);
    if (rc == 0 && view_index_flush(cursor) == 0) {
      changed = false;
    } else if (rc == 0) {
      // The index could not be written: back to the old value for the
      // retried write.
      ErrnoKeeper keep;
      rc = -1;
      // Storing the old value again also removes the new entry and inserts the old one. With no
      // old value to store, only the new entry is removed, and an attribute that was there but
      // empty is cut back to size 0.
      if (!created && !old.empty())
        reparse_value_store(ni, cursor, old.data(), old.size());
      else if (AttrHandle* h =
                   attr_acquire(ni, AT_REPARSE_POINT, EmptyName, 0)) {
        u32 tag = 0;
        bool removed = false;
        remove_entry(h, cursor, &tag, &removed);
        if (!created) attr_set_size(h, 0);
        attr_release(h);
      }
      changed = view_index_flush(cursor) != 0;
    }
    if (rc != 0 && created) {
      ErrnoKeeper keep;
      // Takes away the attribute this call created, which also covers a store that failed halfway.
      if (attr_drop_by_name(ni, AT_REPARSE_POINT, EmptyName, 0) == 0)
        set_reparse_bit(ni, bit_before);
    } else if (rc != 0 && !created && old.empty()) {
      set_reparse_bit(ni, bit_before);
    }
  }
  // A failed close turns success into -1, but an earlier failure keeps its result.
  if (view_index_close(cursor, changed) != 0 && rc == 0) rc = -1;
  return rc;
}

int reparse_value_remove(Inode* ni) {
  if (!ni || !ni->volume) {
    errno = EINVAL;
    return -1;
  }
  AttrHandle* h = attr_acquire(ni, AT_REPARSE_POINT, EmptyName, 0);
  if (!h) {
    if (errno == ENOENT) errno = ENODATA;
    return -1;
  }
  IndexCursor* cursor = reparse_index_open(ni->volume);
  if (!cursor) {
    ErrnoKeeper keep;
    attr_release(h);
    return -1;
  }
  int rc = -1;
  u32 tag = 0;
  bool removed = false;
  bool pending = true;
  std::vector<u8> old;
  // The entry goes before the attribute, because its key needs the tag that the attribute holds.
  // The copy in `old` lets a failed flush rebuild the value.
  if (value_read_whole(h, kReparseValueMax, &old) == 0 &&
      remove_entry(h, cursor, &tag, &removed) >= 0) {
    rc = attr_delete(h);
    if (rc == 0 && view_index_flush(cursor) == 0) {
      pending = false;
      set_reparse_bit(ni, false);
    } else if (rc == 0) {
      // The index could not be written without the entry: the value comes
      // back and so does the entry, for the retried write.
      ErrnoKeeper keep;
      rc = -1;
      if (attr_create(ni, AT_REPARSE_POINT, EmptyName, 0, old.data(),
                      static_cast<s64>(old.size())) == 0) {
        // Put back only if there was an entry to begin with.
        if (removed) reparse_index_insert(ni, cursor, tag);
      } else {
        set_reparse_bit(ni, false);
      }
      pending = view_index_flush(cursor) != 0;
    } else if (!attr_is_present(ni, AT_REPARSE_POINT, EmptyName, 0)) {
      // The records went even though the deletion failed (clusters that
      // could not be freed): the file is no reparse point any more.
      set_reparse_bit(ni, false);
    } else if (removed) {
      // The attribute survived the failed deletion, so its entry returns too; `pending` stays true
      // and the close is told of the change.
      ErrnoKeeper keep;
      reparse_index_insert(ni, cursor, tag);
    }
  }
  if (view_index_close(cursor, pending) != 0 && rc == 0) rc = -1;
  ErrnoKeeper keep;
  attr_release(h);
  inode_set_dirty(ni);
  return rc;
}

int reparse_drop_for_inode(Inode* ni) {
  return view_index_drop_for_inode(
      ni, AT_REPARSE_POINT, reparse_index_open,
      [](AttrHandle* h, IndexCursor* cursor, bool* removed) -> s64 {
        u32 tag = 0;
        return remove_entry(h, cursor, &tag, removed);
      });
}

int reparse_is_link(Inode* ni) {
  if (!ni) return 0;
  // A file without a value is an ordinary answer here, so errno stays as the caller had it.
  ErrnoKeeper keep;
  std::vector<u8> v;
  // Judges by the stored value alone and does not look at the attribute bit.
  if (value_load(ni, AT_REPARSE_POINT, kReparseValueMax, &v) != 0) return 0;
  if (v.size() < kTagSize) return 0;
  const u32 tag = le_u32(v.data(), 0);
  return tag == kReparseTagMountPoint || tag == kReparseTagSymlink ? 1 : 0;
}

}  // namespace oak
