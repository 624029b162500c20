/*
 * Moves small attribute values in a single transfer each, reports a partial transfer as EIO, and
 * keeps errno intact through cleanup.
 */
#include "security/value_io.h"

#include <cerrno>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/unicode.h"

namespace oak {

int value_read_whole(AttrHandle* handle, s64 max, std::vector<u8>* out) {
  if (!handle || !out) {
    errno = EINVAL;
    return -1;
  }
  const s64 size = handle->data_size;
  // Checked before the vector is sized, so the stored size cannot force an allocation above max.
  if (size < 0 || size > max) {
    errno = EIO;
    return -1;
  }
  out->assign(static_cast<std::size_t>(size), 0);
  if (size == 0) return 0;
  const s64 got = attr_read_at(handle, 0, size, out->data());
  if (got != size) {
    if (got >= 0) errno = EIO;
    out->clear();
    return -1;
  }
  return 0;
}

int value_load(Inode* ni, u32 type, s64 max, std::vector<u8>* out) {
  AttrHandle* h = attr_acquire(ni, type, EmptyName, 0);
  if (!h) return -1;
  const int rc = value_read_whole(h, max, out);
  const int err = errno;
  attr_release(h);
  errno = err;
  return rc;
}

// The size is set first, so a failed write does not bring the old value back. With size 0, bytes
// is not touched.
int value_replace(AttrHandle* handle, const u8* bytes, s64 size) {
  if (attr_set_size(handle, size) != 0) return -1;
  if (size == 0) return 0;
  const s64 put = attr_write_at(handle, 0, size, bytes);
  if (put != size) {
    if (put >= 0) errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace oak
