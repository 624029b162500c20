/*
 * Ties the 16-byte id in a file's attribute to an 88-byte index entry that also carries three
 * further ids, and undoes one side when the other fails. Setting checks the new id against the
 * index, prepares the attribute, swaps value and entry, then flushes while the old state is still
 * at hand for an undo. Storing, removing and dropping share one helper that finds the old entry
 * through the id still in the attribute, so it has to run before that value is overwritten or
 * deleted. One cursor serves a whole operation and is reset before it is reused for another
 * search.
 */
#include "security/objid_store.h"

#include <algorithm>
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
#include "security/objid.h"
#include "security/value_io.h"
#include "security/view_index.h"

namespace oak {

const u16 ObjIdIndexName[3] = {'$', 'O', 0};

namespace {

// The value of an attribute created empty.
const u8 kNoBytes[1] = {0};

// $OBJECT_ID values are at most 256 bytes ($AttrDef).
constexpr s64 kObjIdValueMax = 256;
// A removal that had to make room asks to be started again; a few rounds
// settle any tree, more mean the index is damaged.
constexpr int kRemoveRounds = 8;

// Goes through the base inode because the reference must name the file's base record, whichever
// inode of the file the caller holds.
MftRef reference_of(Inode* ni) {
  Inode* base = inode_base_of(ni);
  return mref_make(base->record_number, FileRecord::sequence(base->record));
}

// objid_index_remove_for, telling whether an entry was removed.
s64 remove_entry(AttrHandle* handle, IndexCursor* cursor, u8* out,
                 bool* removed) {
  *removed = false;
  if (!handle || !handle->inode || !cursor || !out) {
    errno = EINVAL;
    return -1;
  }
  const s64 n = static_cast<u32>(handle->data_size);
  if (n == 0) return 0;
  // Reads only the id. A short read, say 10 bytes, becomes ENODATA, while a negative result keeps
  // the reader's errno.
  const s64 got = attr_read_at(handle, 0, ObjIdValue::kIdSize, out);
  if (got != static_cast<s64>(ObjIdValue::kIdSize)) {
    if (got >= 0) errno = ENODATA;
    return -1;
  }
  const u64 record = inode_base_of(handle->inode)->record_number;
  // Only a result of -3 from the removal starts another round; the search is then repeated from a
  // reset cursor, because the old position can't be relied on.
  for (int round = 0; round < kRemoveRounds; ++round) {
    if (index_cursor_reset(cursor) != 0) return -1;
    if (index_seek_key(out, ObjIdValue::kIdSize, cursor) != 0)
      return errno == ENOENT ? n : -1;
    const u8* e = cursor->entry;
    const u16 length = le_u16(e, ObjIdIndexEntry::kLength);
    // An entry too short for its reference, or naming another file, is not
    // this file's: removing it would take another file's id from the index.
    if (length < ObjIdIndexEntry::kFileReference + 8 ||
        mref_record(le_u64(e, ObjIdIndexEntry::kFileReference)) != record)
      return n;
    // The ids are copied before the removal, since the entry is gone afterwards and a rollback
    // needs them. An entry of 0x28 bytes is long enough for its reference and is still removed,
    // but being below 0x58 it yields zeros for the three ids.
    if (length >= ObjIdIndexEntry::kSize)
      std::memcpy(out + ObjIdValue::kBirthVolumeId,
                  e + ObjIdIndexEntry::kBirthVolumeId, 3 * ObjIdValue::kIdSize);
    else
      std::memset(out + ObjIdValue::kBirthVolumeId, 0,
                  3 * ObjIdValue::kIdSize);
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

IndexCursor* objid_index_open(Volume* vol) {
  return view_index_open(vol, "$ObjId", ObjIdIndexName, kObjIdIndexNameUnits);
}

// `value` must be a full 64 bytes; no size is passed to check it.
int objid_index_insert(Inode* ni, IndexCursor* cursor, const u8* value) {
  if (!ni || !ni->record || !cursor || !value) {
    errno = EINVAL;
    return -1;
  }
  u8 entry[ObjIdIndexEntry::kSize];
  objid_index_entry_put(entry, value, reference_of(ni));
  if (index_cursor_reset(cursor) != 0) return -1;
  return index_insert_entry(cursor, entry);
}

// The result doesn't tell whether an entry went: a 16-byte value with no entry of its own in the
// index still returns 16.
s64 objid_index_remove_for(AttrHandle* handle, IndexCursor* cursor, u8* out) {
  bool removed = false;
  return remove_entry(handle, cursor, out, &removed);
}

// Writes only from byte 16 of `out` on, so `id` and `out` may be the same buffer, as
// objid_value_get passes them.
int objid_index_find(Inode* ni, const u8* id, u8* out) {
  if (!ni || !id || !out) {
    errno = EINVAL;
    return -1;
  }
  IndexCursor* cursor = objid_index_open(ni->volume);
  if (!cursor) return -1;
  int rc = -1;
  if (index_seek_key(id, ObjIdValue::kIdSize, cursor) == 0) {
    const u8* e = cursor->entry;
    if (le_u16(e, ObjIdIndexEntry::kLength) >= ObjIdIndexEntry::kSize &&
        mref_record(le_u64(e, ObjIdIndexEntry::kFileReference)) ==
            inode_base_of(ni)->record_number) {
      std::memcpy(out + ObjIdValue::kBirthVolumeId,
                  e + ObjIdIndexEntry::kBirthVolumeId, 3 * ObjIdValue::kIdSize);
      rc = 0;
    }
  }
  ErrnoKeeper keep;
  view_index_close(cursor, false);
  return rc;
}

int objid_attr_prepare(Inode* ni, int flags) {
  if (!ni || !ni->volume) {
    errno = EINVAL;
    return -1;
  }
  if (attr_is_present(ni, AT_OBJECT_ID, EmptyName, 0)) {
    if (flags & SET_CREATE_ONLY) {
      errno = EEXIST;
      return -1;
    }
    return 0;
  }
  if (flags & SET_REPLACE_ONLY) {
    errno = ENODATA;
    return -1;
  }
  // Tested only once the attribute is known to be absent, so a volume below version 3 can still
  // have an existing id replaced.
  if (ni->volume->version_major < 3) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Creates the attribute with length zero; objid_value_store fills in the id afterwards and takes
  // the empty value to mean that there is no old entry to remove.
  const int rc = attr_create(ni, AT_OBJECT_ID, EmptyName, 0, kNoBytes, 0);
  inode_set_dirty(ni);
  return rc;
}

int objid_value_store(Inode* ni, IndexCursor* cursor, const u8* value,
                      std::size_t size) {
  if (!ni || !cursor || !value || size < ObjIdValue::kSize) {
    errno = EINVAL;
    return -1;
  }
  AttrHandle* h = attr_acquire(ni, AT_OBJECT_ID, EmptyName, 0);
  if (!h) return -1;
  int rc = -1;
  std::vector<u8> old;
  u8 old_ids[ObjIdValue::kSize] = {};
  bool removed = false;
  if (value_read_whole(h, kObjIdValueMax, &old) == 0 &&
      remove_entry(h, cursor, old_ids, &removed) >= 0) {
    // Only the first 16 bytes go into the attribute; the other 48 live in the index entry alone.
    rc = value_replace(h, value, ObjIdValue::kIdSize);
    if (rc == 0) rc = objid_index_insert(ni, cursor, value);
    if (rc != 0) {
      rc = -1;
      ErrnoKeeper keep;
      // Back to the value and entry of before; failing that, no object id
      // at all, which the index (its old entry gone) agrees with.
      bool back = value_replace(h, old.data(), static_cast<s64>(old.size())) == 0;
      // The old entry is inserted again only if one was taken out, so a value that had no entry
      // before doesn't gain one.
      if (back && removed) back = objid_index_insert(ni, cursor, old_ids) == 0;
      if (!back) attr_delete(h);
    }
  }
  ErrnoKeeper keep;
  attr_release(h);
  inode_set_dirty(ni);
  return rc;
}

int objid_value_get(Inode* ni, u8* buffer, std::size_t size) {
  // A null inode reports the errno already set, or EINVAL when there is none.
  if (!ni) return errno ? -errno : -EINVAL;
  std::vector<u8> v;
  if (value_load(ni, AT_OBJECT_ID, kObjIdValueMax, &v) != 0) {
    if (errno == ENOENT) errno = ENODATA;
    return -errno;
  }
  if (v.size() != ObjIdValue::kIdSize) {
    errno = EOPNOTSUPP;
    return -EOPNOTSUPP;
  }
  u8 full[ObjIdValue::kSize] = {};
  std::memcpy(full, v.data(), ObjIdValue::kIdSize);
  int result = static_cast<int>(ObjIdValue::kIdSize);
  {
    // A failed lookup is no error here: the bare id is returned with 16, and errno stays as it
    // was.
    ErrnoKeeper keep;
    if (objid_index_find(ni, full, full) == 0)
      result = static_cast<int>(ObjIdValue::kSize);
  }
  // A buffer that is too small gets nothing, yet the full size is returned: with 63 bytes for a
  // 64-byte result the answer is 64. Callers must compare the result with their size.
  if (buffer && size >= static_cast<std::size_t>(result))
    std::memcpy(buffer, full, static_cast<std::size_t>(result));
  return result;
}

int objid_value_set(Inode* ni, const u8* value, std::size_t size, int flags) {
  if (!ni || !ni->volume || !value || size < ObjIdValue::kIdSize) {
    errno = EINVAL;
    return -1;
  }
  // The index carries the whole 64-byte value; ids the caller leaves out
  // are zeros.
  u8 full[ObjIdValue::kSize] = {};
  // A 20-byte value gives the id and the first four bytes of the birth volume id, the rest zero;
  // bytes past 64 are ignored.
  std::memcpy(full, value, std::min(size, ObjIdValue::kSize));
  IndexCursor* cursor = objid_index_open(ni->volume);
  if (!cursor) return -1;
  int rc = -1;
  bool changed = false;
  // Any hit refuses the call, even the file's own current id, and does so before the flags are
  // looked at or anything is changed.
  if (index_seek_key(full, ObjIdValue::kIdSize, cursor) == 0) {
    errno = EEXIST;
  } else if (errno == ENOENT) {
    // What the file had, to put back when the index cannot be written.
    const bool had = attr_is_present(ni, AT_OBJECT_ID, EmptyName, 0);
    u8 old[ObjIdValue::kSize] = {};
    bool had_id = false;
    if (had) {
      std::vector<u8> v;
      if (value_load(ni, AT_OBJECT_ID, kObjIdValueMax, &v) == 0 &&
          v.size() >= ObjIdValue::kIdSize) {
        had_id = true;
        std::memcpy(old, v.data(), ObjIdValue::kIdSize);
        if (index_cursor_reset(cursor) == 0 &&
            index_seek_key(old, ObjIdValue::kIdSize, cursor) == 0 &&
            le_u16(cursor->entry, ObjIdIndexEntry::kLength) >=
                ObjIdIndexEntry::kSize)
          std::memcpy(old + ObjIdValue::kBirthVolumeId,
                      cursor->entry + ObjIdIndexEntry::kBirthVolumeId,
                      3 * ObjIdValue::kIdSize);
      }
    }
    // Must follow the snapshot above: it may create an empty attribute, after which `had` could no
    // longer tell whether the file had one.
    rc = objid_attr_prepare(ni, flags);
    if (rc == 0) {
      changed = true;
      rc = objid_value_store(ni, cursor, full, sizeof full);
      // Flushed here and not left to the close, so that a failed write is noticed while the old
      // value can still be restored.
      if (rc == 0 && view_index_flush(cursor) == 0) {
        changed = false;
      } else if (rc == 0) {
        ErrnoKeeper keep;
        rc = -1;
        // Storing the old value again removes the new entry and reinserts the old one. Without an
        // old id only the new entry is taken out, and an attribute that was already there goes
        // back to empty.
        if (had_id) {
          objid_value_store(ni, cursor, old, sizeof old);
        } else if (AttrHandle* h =
                       attr_acquire(ni, AT_OBJECT_ID, EmptyName, 0)) {
          bool removed = false;
          u8 scratch[ObjIdValue::kSize];
          remove_entry(h, cursor, scratch, &removed);
          if (had) attr_set_size(h, 0);
          attr_release(h);
        }
        // If this flush fails too, `changed` stays true and the close gets the index as still
        // unwritten.
        changed = view_index_flush(cursor) != 0;
      }
      // Covers both a failed store and an undone one: an attribute this call created must not
      // outlive the failure.
      if (rc != 0 && !had) {
        ErrnoKeeper keep;
        attr_drop_by_name(ni, AT_OBJECT_ID, EmptyName, 0);
      }
    }
  }
  if (view_index_close(cursor, changed) != 0 && rc == 0) rc = -1;
  return rc;
}

int objid_value_remove(Inode* ni) {
  if (!ni || !ni->volume) {
    errno = EINVAL;
    return -1;
  }
  AttrHandle* h = attr_acquire(ni, AT_OBJECT_ID, EmptyName, 0);
  if (!h) {
    // Renamed so that ENOENT is left to mean a missing index, which the open below can report.
    if (errno == ENOENT) errno = ENODATA;
    return -1;
  }
  // Opened before anything is touched, so without the index the removal fails with the attribute
  // intact.
  IndexCursor* cursor = objid_index_open(ni->volume);
  if (!cursor) {
    ErrnoKeeper keep;
    attr_release(h);
    return -1;
  }
  int rc = -1;
  u8 ids[ObjIdValue::kSize] = {};
  bool removed = false;
  bool pending = true;
  std::vector<u8> old;
  if (value_read_whole(h, kObjIdValueMax, &old) == 0 &&
      remove_entry(h, cursor, ids, &removed) >= 0) {
    rc = attr_delete(h);
    // A failed deletion may still have removed the attribute; the entry goes back only if the
    // attribute is still present, or it would point to an id the file no longer has.
    const bool still = rc != 0 && attr_is_present(ni, AT_OBJECT_ID, EmptyName, 0);
    if (rc == 0 && view_index_flush(cursor) == 0) {
      pending = false;
    } else if (rc == 0) {
      // The index could not be written without the entry: the attribute
      // comes back and so does the entry, for the retried write.
      ErrnoKeeper keep;
      rc = -1;
      if (attr_create(ni, AT_OBJECT_ID, EmptyName, 0, old.data(),
                      static_cast<s64>(old.size())) == 0 &&
          removed)
        objid_index_insert(ni, cursor, ids);
      // False once the restored index is written; otherwise the close is told that changes are
      // still waiting.
      pending = view_index_flush(cursor) != 0;
    } else if (still && removed) {
      // A deletion that failed before the records went keeps the
      // attribute: its entry goes back.
      ErrnoKeeper keep;
      objid_index_insert(ni, cursor, ids);
    }
  }
  if (view_index_close(cursor, pending) != 0 && rc == 0) rc = -1;
  ErrnoKeeper keep;
  attr_release(h);
  inode_set_dirty(ni);
  return rc;
}

// Takes out the index entry only and discards its ids; the attribute stays, so until the file is
// gone its value reads as a bare 16-byte id.
int objid_drop_for_inode(Inode* ni) {
  return view_index_drop_for_inode(
      ni, AT_OBJECT_ID, objid_index_open,
      [](AttrHandle* h, IndexCursor* cursor, bool* removed) -> s64 {
        u8 ids[ObjIdValue::kSize] = {};
        return remove_entry(h, cursor, ids, removed);
      });
}

}  // namespace oak
