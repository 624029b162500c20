/*
 * Lets a root caller work on an unmounted volume through a session: read and change security
 * descriptors and attribute words, list directories, walk the security store and translate between
 * SIDs and numeric ids. sec_api_open mounts the volume and fills the session, and sec_api_close
 * undoes both. The calls in between first validate the session, and those that take a path open an
 * inode, use it and release it before returning. Failure is reported through the return value,
 * whose failing value is 0, -1 or null depending on the call, with details in errno.
 */
#include "security/sec_api.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/attr.h"
#include "attrs/attr_runs.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "security/sd.h"
#include "security/secure_store.h"
#include "security/sid.h"
#include "security/usermap.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

namespace oak {

// Held in a pointer so that the user id can be substituted; sec_api_open uses it for the root test
// and for the context's uid.
uid_t (*sec_api_getuid)() = ::getuid;

namespace {

bool good(const SecSession* s) {
  if (s && s->magic == kSecSessionMagic && s->ctx.volume) return true;
  errno = EINVAL;
  return false;
}

// Every failed lookup becomes ENOENT, whatever errno it left. The caller must release the inode.
Inode* open_path(SecSession* s, const char* path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  Inode* ni = dir_open_path(s->ctx.volume, nullptr, path);
  if (!ni) errno = ENOENT;
  return ni;
}

// Gives descriptor calls a three-way result: a positive security id, -1 when the work succeeded
// but the inode has no id to report, and 0, set by the callers, for failure.
s64 id_result(const Inode* ni) {
  if ((ni->state_bits & IS_LONG_STDINFO) && ni->security_id)
    return ni->security_id;
  return -1;
}

// Steps through an index one entry per call: a null prev restarts at the lowest key, and otherwise
// prev must be the entry the cursor stands on. Anything else ends the walk with ENODATA, as does
// the last entry.
const u8* walk(SecSession* s, IndexCursor* cursor, const u8* prev,
               int key_len) {
  if (!cursor) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  u8* entry = nullptr;
  const int saved = errno;
  if (!prev) {
    const u8 zero[8] = {};
    index_cursor_reset(cursor);
    // An all-zero key sorts first, so ENOENT is expected here and still leaves the cursor where
    // the walk begins. That place can be a node's end entry, which carries no key and is stepped
    // over.
    if (index_seek_key(zero, key_len, cursor) == 0 || errno == ENOENT) {
      entry = cursor->entry;
      if (entry && (IndexKeyEntry::flags(entry) & IE_END))
        entry = index_step_next(entry, cursor);
    }
  } else if (cursor->entry == prev) {
    entry = index_step_next(const_cast<u8*>(prev), cursor);
  }
  (void)s;
  if (!entry || (IndexKeyEntry::flags(entry) & IE_END)) {
    errno = ENODATA;
    return nullptr;
  }
  // Hides the ENOENT that a successful first seek may have left.
  errno = saved;
  return entry;
}

int sid_into(const u8* sid, u8* buffer) {
  if (!sid) {
    errno = ENODATA;
    return 0;
  }
  const std::size_t len = sec_sid_length(sid);
  // The mapping may have built the SID in the caller's buffer itself.
  std::memmove(buffer, sid, len);
  return static_cast<int>(len);
}

}  // namespace

SecSession* sec_api_open(const char* device, u32 flags) {
  u32 state = 0;
  const bool root = sec_api_getuid() == 0;
  // The state query runs only for root with a device name. Root gets EBUSY for every refusal here,
  // other users EPERM.
  if (!device || !root || vol_mount_state(device, &state) != 0 ||
      (state & MST_MOUNTED)) {
    errno = root ? EBUSY : EPERM;
    return nullptr;
  }
  Volume* vol = vol_mount_path(device, flags);
  if (!vol) return nullptr;
  auto* s = static_cast<SecSession*>(std::calloc(1, sizeof(SecSession)));
  if (!s || vol_count_free(vol) != 0) {
    ErrnoKeeper keep;
    if (!s) errno = ENOMEM;
    std::free(s);
    vol_unmount(vol, 0);
    return nullptr;
  }
  s->magic = kSecSessionMagic;
  s->cache = nullptr;
  s->ctx.volume = vol;
  s->ctx.uid = static_cast<u32>(sec_api_getuid());
  s->ctx.gid = static_cast<u32>(getgid());
  s->ctx.tid = 0;
  // The context points into the session itself, so the session must not be copied or moved while
  // open.
  s->ctx.cache_slot = &s->cache;
  vol->sec_options = 0;
  usermap_load(&s->ctx, nullptr, true);
  // A volume without a usable store still opens; the store calls then fail with EOPNOTSUPP on the
  // null inode or cursor.
  sec_attach_secure_store(vol);
  return s;
}

int sec_api_close(SecSession* s) {
  if (!good(s)) return 0;
  // The volume outlives the handle that held it.
  Volume* vol = s->ctx.volume;
  // The context goes first, while the volume is still mounted and the cache slot inside the
  // session is still allocated.
  sec_close_context(&s->ctx);
  s->magic = 0;
  std::free(s);
  return vol_unmount(vol, 0) == 0 ? 1 : 0;
}

s64 sec_api_query_descriptor(SecSession* s, const char* path, u32 selection,
                             u8* buffer, std::size_t size,
                             std::size_t* needed) {
  if (!good(s)) return 0;
  Inode* ni = open_path(s, path);
  if (!ni) return 0;
  s64 result = 0;
  MallocPtr<u8> sd(sec_desc_of_inode(s->ctx.volume, ni));
  if (sd && sec_extract_parts(sd.get(), selection, buffer, size, needed) == 1)
    result = id_result(ni);
  ErrnoKeeper keep;
  inode_release(ni);
  return result;
}

s64 sec_api_update_descriptor(SecSession* s, const char* path, u32 selection,
                              const u8* sd, std::size_t size) {
  if (!good(s)) return 0;
  if (!sd || size < SecurityDescriptor::kHeaderSize) {
    errno = EINVAL;
    return 0;
  }
  const u16 control = le_u16(sd, SecurityDescriptor::kControl);
  const bool has_owner = le_u32(sd, SecurityDescriptor::kOwner) != 0;
  const bool has_group = le_u32(sd, SecurityDescriptor::kGroup) != 0;
  // Selection bits 1 and 2 ask for owner and group. sec_sd_check refuses a zero offset for either,
  // so both SIDs must be present even when only an ACL is selected.
  if (((selection & 1) && !has_owner && !(control & 0x1)) ||
      ((selection & 2) && !has_group && !(control & 0x2)) ||
      !(control & SE_SELF_RELATIVE) || !sec_sd_check(sd, size) ||
      sec_sd_length(sd) > size) {
    errno = EINVAL;
    return 0;
  }
  Inode* ni = open_path(s, path);
  if (!ni) return 0;
  s64 result = 0;
  MallocPtr<u8> old(sec_desc_of_inode(s->ctx.volume, ni));
  if (old && sec_merge_parts(s->ctx.volume, old.get(), sd, selection, ni) == 1)
    result = id_result(ni);
  // A failed release can mean the change never reached the volume, so it overrides a good result,
  // unlike in the query above.
  if (inode_release(ni) != 0) result = 0;
  return result;
}

s64 sec_api_query_attributes(SecSession* s, const char* path) {
  if (!good(s)) return -1;
  Inode* ni = open_path(s, path);
  if (!ni) return -1;
  u32 word = 0;
  const int rc = sec_get_attrib_value(ni, &word, sizeof word);
  ErrnoKeeper keep;
  inode_release(ni);
  // Widening to 64 bits keeps a word of 0xFFFFFFFF (4294967295) distinct from the error value -1.
  return rc == 4 ? static_cast<s64>(word) : -1;
}

int sec_api_update_attributes(SecSession* s, const char* path, u32 word) {
  if (!good(s)) return -1;
  Inode* ni = open_path(s, path);
  if (!ni) return -1;
  int rc = sec_set_attrib_value(ni, &word, sizeof word, 0);
  if (inode_release(ni) != 0) rc = -1;
  return rc;
}

int sec_api_list_directory(SecSession* s, const char* path,
                           DirListCallback callback, void* data) {
  if (!good(s)) return 0;
  if (!callback) {
    errno = EINVAL;
    return 0;
  }
  Inode* ni = open_path(s, path);
  if (!ni) return 0;
  if (!(FileRecord::flags(ni->record) & FR_DIRECTORY)) {
    inode_release(ni);
    // Set after the release, which could otherwise overwrite it.
    errno = ENOTDIR;
    return 0;
  }
  s64 pos = 0;
  dir_list(ni, &pos, data, callback);
  return inode_release(ni) == 0 ? 1 : 0;
}

s64 sec_api_sds_bytes(SecSession* s, void* buffer, std::size_t size,
                      s64 offset) {
  if (!good(s)) return -1;
  Volume* vol = s->ctx.volume;
  if (!vol->sec_store_inode) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const s64 n = attr_stream_read(vol->sec_store_inode, SdsName, kSdsNameUnits,
                                 buffer, static_cast<s64>(size), offset);
  // The stream reader returns errors as negated errno values: -5 becomes errno 5 and a result of
  // -1.
  if (n < 0) {
    errno = static_cast<int>(-n);
    return -1;
  }
  return n;
}

// Keys are 4 bytes here and 8 in sec_api_sdh_entry. Each index has its own cursor, so the two
// walks can be interleaved.
const u8* sec_api_sii_entry(SecSession* s, const u8* prev) {
  if (!good(s)) return nullptr;
  return walk(s, s->ctx.volume->sii_cursor, prev, 4);
}

const u8* sec_api_sdh_entry(SecSession* s, const u8* prev) {
  if (!good(s)) return nullptr;
  return walk(s, s->ctx.volume->sdh_cursor, prev, 8);
}

int sec_api_sid_for_uid(SecSession* s, u32 uid, u8* buffer) {
  if (!good(s)) return 0;
  if (!buffer) {
    errno = EINVAL;
    return 0;
  }
  return sid_into(sec_map_sid_of_uid(s->ctx.user_map, uid, buffer), buffer);
}

int sec_api_sid_for_gid(SecSession* s, u32 gid, u8* buffer) {
  if (!good(s)) return 0;
  if (!buffer) {
    errno = EINVAL;
    return 0;
  }
  return sid_into(sec_map_sid_of_gid(s->ctx.group_map, gid, buffer), buffer);
}

namespace {

s64 id_of_sid(SecSession* s, const u8* sid, bool user) {
  if (!good(s)) return -1;
  if (!sid || !sec_sid_well_formed(sid)) {
    errno = EINVAL;
    return -1;
  }
  // Administrators (S-1-5-32-544) must be answered before the map is asked, because a 0 from the
  // map means that no mapping exists.
  if (sec_sid_equal(sid, kAdministratorsSid)) return 0;
  const u32 id = user ? sec_map_uid_of_sid(s->ctx.user_map, sid)
                      : sec_map_gid_of_sid(s->ctx.group_map, sid);
  if (id == 0) {
    errno = ENODATA;
    return -1;
  }
  return id;
}

}  // namespace

s64 sec_api_uid_for_sid(SecSession* s, const u8* sid) {
  return id_of_sid(s, sid, true);
}

s64 sec_api_gid_for_sid(SecSession* s, const u8* sid) {
  return id_of_sid(s, sid, false);
}

}  // namespace oak
