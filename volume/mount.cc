#include "volume/mount.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/device.h"

namespace oak {

namespace {

const char* g_table_override = nullptr;

int busy_by_exclusive_open(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  int fd = open(name, O_RDONLY | O_EXCL);
  if (fd < 0) return errno == EBUSY ? 1 : 0;
  close(fd);
  return 0;
}

MountBusyProbe g_busy_probe = busy_by_exclusive_open;

}  // namespace

void vol_mount_table_override(const char* path) { g_table_override = path; }

void vol_mount_busy_probe_override(MountBusyProbe probe) {
  g_busy_probe = probe ? probe : busy_by_exclusive_open;
}

int vol_scan_mount_table(const char* name, u32* state) {
  if (!name || !state) {
    errno = EINVAL;
    return -1;
  }
  constexpr std::size_t kPathBytes = 4097;
  std::unique_ptr<char[]> want(new (std::nothrow) char[kPathBytes]);
  std::unique_ptr<char[]> have(new (std::nothrow) char[kPathBytes]);
  if (!want || !have) {
    errno = ENOMEM;
    return -1;
  }
  if (!dev_path_canonical(name, want.get())) return -1;
  const char* table = g_table_override;
  if (!table) table = access("/proc/mounts", R_OK) == 0 ? "/proc/mounts"
                                                        : "/etc/mtab";
  FILE* f = setmntent(table, "r");
  if (!f) return -1;
  struct mntent* hit = nullptr;
  while (struct mntent* m = getmntent(f)) {
    if (!m->mnt_fsname || !dev_path_canonical(m->mnt_fsname, have.get())) {
      continue;
    }
    if (std::strcmp(want.get(), have.get()) == 0) {
      hit = m;
      break;
    }
  }
  if (hit) {
    *state |= MST_MOUNTED;
    if (hit->mnt_dir && std::strcmp(hit->mnt_dir, "/") == 0) *state |= MST_ROOT;
    if (hasmntopt(hit, "ro") && !hasmntopt(hit, "rw")) *state |= MST_READ_ONLY;
  }
  endmntent(f);
  return 0;
}

int vol_mount_state(const char* name, u32* state) {
  if (!name || !state) {
    errno = EINVAL;
    return -1;
  }
  *state = 0;
  if (vol_scan_mount_table(name, state) != 0) return -1;
  int saved = errno;
  if (g_busy_probe(name)) *state |= MST_BUSY;
  errno = saved;
  return 0;
}

}  // namespace oak
