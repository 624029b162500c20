// A stand-alone interface for tools that inspect or change the security of
// files on an unmounted volume: a handle (SecSession) mounts the device and
// carries a permission context; every call checks the handle's magic first
// (EINVAL without it). Paths are opened from the volume's root and released
// before the call returns. Only root may open a handle: the mapping and the
// descriptors it hands out are the whole volume's.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "attrs/dir.h"
#include "core/types.h"
#include "security/perm.h"

namespace oak {

constexpr u32 kSecSessionMagic = 0x09042009;

struct SecSession {
  u32 magic;
  PermContext ctx;
  PermCache* cache;  // ctx.cache_slot points here
};

// The caller's real uid as open sees it; getuid unless a test puts its own.
extern uid_t (*sec_api_getuid)();

// A new handle on the volume of `device`, mounted with `flags`; null with
// errno: EPERM for a caller other than root, EBUSY for a mounted device (or
// a mount table that cannot be read), the mount's errno, ENOMEM.
SecSession* sec_api_open(const char* device, u32 flags);
// 1 when the volume was unmounted cleanly, else 0.
int sec_api_close(SecSession* s);

// Copies the selected parts of the file's descriptor into buffer (size
// bytes); *needed gets the size they take. The file's security id, -1 when
// it has none, 0 on failure (EINVAL, ENOENT, the extraction's EINVAL when
// the buffer is too small).
s64 sec_api_query_descriptor(SecSession* s, const char* path, u32 selection,
                             u8* buffer, std::size_t size,
                             std::size_t* needed);
// Merges the selected parts of `sd` (size bytes) into the file's descriptor.
// The security id after the change, -1 when it has none, 0 on failure.
s64 sec_api_update_descriptor(SecSession* s, const char* path, u32 selection,
                              const u8* sd, std::size_t size);
// The file-attribute word, or -1.
s64 sec_api_query_attributes(SecSession* s, const char* path);
// 0, or -1.
int sec_api_update_attributes(SecSession* s, const char* path, u32 word);
// 1 when the listing ran and the directory was released cleanly, else 0.
int sec_api_list_directory(SecSession* s, const char* path,
                           DirListCallback callback, void* data);
// Bytes read from $SDS at offset, or -1 (EOPNOTSUPP without $Secure).
s64 sec_api_sds_bytes(SecSession* s, void* buffer, std::size_t size,
                      s64 offset);
// The first (prev null) or next entry of $SII / $SDH in key order; null
// with EOPNOTSUPP (no $Secure) or ENODATA (no entry).
const u8* sec_api_sii_entry(SecSession* s, const u8* prev);
const u8* sec_api_sdh_entry(SecSession* s, const u8* prev);
// The SID of a uid / gid copied into buffer (Sid::kMaxSize bytes): its
// length, or 0 with ENODATA.
int sec_api_sid_for_uid(SecSession* s, u32 uid, u8* buffer);
int sec_api_sid_for_gid(SecSession* s, u32 gid, u8* buffer);
// The uid / gid of a SID: 0 for the administrators SID; -1 with EINVAL (not
// well formed) or ENODATA (unmapped).
s64 sec_api_uid_for_sid(SecSession* s, const u8* sid);
s64 sec_api_gid_for_sid(SecSession* s, const u8* sid);

}  // namespace oak
