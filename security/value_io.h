// Small attribute values of the security code ($OBJECT_ID, $REPARSE_POINT,
// $SECURITY_DESCRIPTOR): loaded whole, with a bound on what a damaged
// record can make us allocate.
#pragma once

#include <vector>

#include "core/types.h"

namespace oak {

struct Inode;
struct AttrHandle;

// The value of the open attribute when its data size is at most `max`
// bytes. 0, or -1 with errno: EIO for a larger (or negative) size or a
// short read, the read's errno.
int value_read_whole(AttrHandle* handle, s64 max, std::vector<u8>* out);
// The same for the unnamed attribute of `type`: -1 with the open's errno
// (ENOENT when the inode has none).
int value_load(Inode* ni, u32 type, s64 max, std::vector<u8>* out);
// Replaces the value of the open attribute by `bytes`. 0, or -1 with
// errno (EIO for a short write).
int value_replace(AttrHandle* handle, const u8* bytes, s64 size);

}  // namespace oak
