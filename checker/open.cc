// Opening the volume for oakrun and the tests that decide whether a full
// check is needed.
#include "checker/open.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "checker/checker.h"
#include "checker/recovery.h"
#include "core/le.h"
#include "core/owners.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {

namespace {

constexpr u32 kMaxClusterBytes = 65536;
constexpr s64 kHiberCheckBytes = 4096;
constexpr const char* kHiberName = "hiberfil.sys";
constexpr u64 kRootRecord = 5;

u32 first_mount_flags() {
  u32 flags = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;
  if (chk_options.playlog) flags |= MF_KEEP_JOURNAL;
  if (chk_options.simulate) flags |= MF_DRY_RUN;
  return flags;
}

// Hibernation data: a short file, a signature, or any non-zero word.
bool holds_hibernation_data(const u8* bytes, s64 got) {
  // This must come first, since the loop below looks at all 4096 bytes. An empty file counts as
  // hibernation data too; only a full block of zeros gives false.
  if (got < kHiberCheckBytes) return true;
  if (std::memcmp(bytes, "hibr", 4) == 0 || std::memcmp(bytes, "HIBR", 4) == 0)
    return true;
  for (s64 i = 0; i < kHiberCheckBytes; i += 4)
    if (le_u32(bytes, static_cast<std::size_t>(i)) != 0) return true;
  return false;
}

}  // namespace

int chk_open_volume(Device* dev, Volume** vol) {
  *vol = nullptr;
  u32 state = 0;
  // A failed query does not refuse the volume; only a state known to be mounted does.
  if (vol_mount_state(chk_options.device_path, &state) == 0 &&
      (state & MST_MOUNTED))
    return 1;

  const u32 flags = first_mount_flags();
  Volume* v = vol_attach_device(dev, flags);
  // EPERM gets one more try without the hibernation test. The volume can still be told apart
  // later, as chk_needs_full_check looks at the hibernation file itself.
  if (!v && errno == EPERM)
    v = vol_attach_device(dev, flags | MF_SKIP_HIBERNATION_TEST);
  if (!v) {
    // A read-only device ends here, before any recovery is tried on it.
    if (errno == EROFS) return 23;
    if (chk_recover_unmountable(dev) != 0) return errno == EROFS ? 23 : 1;
    v = vol_attach_device(dev, flags | MF_SKIP_HIBERNATION_TEST);
    if (!v) return errno == EROFS ? 23 : 1;
  }
  if (v->cluster_bytes > kMaxClusterBytes || vol_version_ok(v) != 0) {
    vol_teardown(v);
    return 1;
  }
  // Every phase sizes its walks by the boot sector's geometry: it must
  // agree with $Bitmap before anything trusts it. A primary mended from
  // its copy is mounted again, once.
  for (bool mended = false;;) {
    // 0 means agreement, a negative result a failure, and a positive one a mended boot sector that
    // needs a new mount. 1 and then 0 opens the volume; 1 twice gives up.
    const int agree = chk_boot_agrees_with_bitmap(v);
    if (agree == 0) break;
    // Saved because the teardown may change errno, which picks between 23 and 1.
    const int err = errno;
    vol_teardown(v);
    if (agree < 0 || mended) return err == EROFS ? 23 : 1;
    mended = true;
    v = vol_attach_device(dev, flags | MF_SKIP_HIBERNATION_TEST);
    if (!v) return errno == EROFS ? 23 : 1;
  }
  *vol = v;
  return 0;
}

// Any non-zero answer counts, so a hibernation or journal test that merely failed also asks for
// the full check.
int chk_needs_full_check(Device*, Volume* vol) {
  if (vol->volume_flags & kVolumeFlagDirty) return 100;
  if (chk_is_hibernated(vol) != 0) return 100;
  if (vol_journal_clean_check(vol) != 0) return 100;
  return 0;
}

// Doubt ends in 100: a volume that does not mount, or one that passes the tests and then fails to
// unmount, gets the full check.
int chk_fast_check(Device* dev) {
  Volume* vol = vol_attach_device(dev, MF_CHECKER | MF_READ_ONLY);
  if (!vol) return 100;
  int status = chk_needs_full_check(dev, vol);
  if (vol_unmount(vol, 0) != 0 && status == 0) status = 100;
  return status;
}

// The outcome is gathered in err and put into errno last, because releasing the handle and the
// inode may overwrite errno. A failure that left errno at 0 becomes EIO, so -1 never comes with
// errno 0.
int chk_is_hibernated(Volume* vol) {
  Inode* hiber = vol_find_hibernation_file(vol);
  if (!hiber) return errno == ENOENT ? 0 : -1;
  int err = 0;
  std::vector<u8> buf(kHiberCheckBytes);
  AttrHandle* data = attr_acquire(hiber, AT_DATA, EmptyName, 0);
  if (!data) {
    err = errno ? errno : EIO;
  } else {
    const s64 got = attr_read_at(data, 0, kHiberCheckBytes, buf.data());
    if (got < 0)
      err = errno ? errno : EIO;
    else if (holds_hibernation_data(buf.data(), got))
      err = EPERM;
    attr_release(data);
  }
  // A failed release is reported only when nothing went wrong before it, so EPERM for data found
  // is not lost.
  if (inode_release(hiber) != 0 && err == 0) err = errno ? errno : EIO;
  errno = err;
  return err ? -1 : 0;
}

int chk_delete_hiberfile(Volume* vol) {
  u16* name = nullptr;
  const int len = uni_from_locale(kHiberName, &name);
  if (len <= 0) return -1;
  // Frees the converted name on every return below.
  MallocPtr<u16> own(name);
  Inode* hiber = vol_find_hibernation_file(vol);
  if (!hiber) return -1;
  Inode* root = inode_fetch(vol, kRootRecord);
  if (!root) {
    // The caller sees why the root could not be opened, not what the release did to errno.
    ErrnoKeeper keep;
    inode_release(hiber);
    return -1;
  }
  // The unlink consumes the file's reference; the root's is ours.
  int rc = dir_unlink(vol, nullptr, hiber, root, name, static_cast<u8>(len));
  if (inode_release(root) != 0 && rc == 0) rc = -1;
  return rc;
}

}  // namespace oak
