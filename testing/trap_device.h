// For fuzz targets that bring a volume up from an image in memory: a device
// over g_image in which any transfer that leaves the image traps, since
// that is a fault of the code under test. Header only: fuzz targets link
// the library alone.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/types.h"

namespace oak::testing {

inline std::vector<u8>* g_image = nullptr;

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline int m_open(Device* dev, int flags) {
  dev->state_bits |= DS_OPEN;
  if ((flags & O_ACCMODE) == O_RDONLY) dev->state_bits |= DS_READ_ONLY;
  return 0;
}
inline int m_close(Device* dev) {
  dev->state_bits &= ~static_cast<u32>(DS_OPEN | DS_READ_ONLY);
  return 0;
}
inline s64 m_seek(Device*, s64 offset, int whence) {
  require(whence == SEEK_SET && offset >= 0 &&
          offset <= static_cast<s64>(g_image->size()));
  return offset;
}
inline s64 m_read(Device*, void*, s64) {
  errno = EIO;
  return -1;
}
inline s64 m_write(Device*, const void*, s64) {
  errno = EIO;
  return -1;
}
inline s64 m_pread(Device*, void* buf, s64 count, s64 offset) {
  const s64 size = static_cast<s64>(g_image->size());
  require(offset >= 0 && count >= 0 && offset <= size && count <= size - offset);
  std::memcpy(buf, g_image->data() + offset, static_cast<size_t>(count));
  return count;
}
inline s64 m_pwrite(Device*, const void* buf, s64 count, s64 offset) {
  const s64 size = static_cast<s64>(g_image->size());
  require(offset >= 0 && count >= 0 && offset <= size && count <= size - offset);
  std::memcpy(g_image->data() + offset, buf, static_cast<size_t>(count));
  return count;
}
inline int m_sync(Device*) { return 0; }
inline int m_stat(Device*, struct stat*) {
  errno = ENOTTY;
  return -1;
}
inline int m_ioctl(Device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}
inline const DeviceOps kMemoryOps = {m_open,   m_close, m_seek, m_read,
                              m_write,  m_pread, m_pwrite, m_sync,
                              m_stat,   m_ioctl, nullptr};

}  // namespace oak::testing
