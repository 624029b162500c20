#include "checker/driver.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "checker/alloc_check.h"
#include "checker/crosslink.h"
#include "checker/metadata.h"
#include "checker/open.h"
#include "checker/run_util.h"
#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "core/device.h"
#include "core/volume.h"
#include "volume/volume.h"

namespace oak {

namespace {

constexpr int kMaxFrames = 8192;
// Static: the stack may be what overflowed.
void* g_frames[kMaxFrames];

// Repair rounds that may follow the first allocation check.
constexpr int kMaxAllocPasses = 10;

}  // namespace

void chk_on_segv(int) {
  std::memset(g_frames, 0, sizeof g_frames);
  int n = backtrace(g_frames, kMaxFrames);
  char** symbols = backtrace_symbols(g_frames, n);
  if (symbols) std::free(symbols);
  // Whatever the backtrace gave, a crashed run failed: never status 0. No
  // clean-up either; the process state cannot be trusted.
  _exit(1);
}

void chk_install_segv_handler() { std::signal(SIGSEGV, chk_on_segv); }

Device* chk_create_device(const CheckOptions* opts) {
  u32 state = opts->simulate ? static_cast<u32>(DS_OVERLAY) : 0u;
  return dev_new(opts->device_path, state, &dev_unix_ops, nullptr);
}

void chk_run_init(CheckRun* run, const CheckOptions* opts) {
  *run = CheckRun{};
  if (opts->start_inode) run->record_filter = static_cast<u64>(opts->start_inode);
  if (opts->progress) run->flags |= kRunProgress;
  run->start_time = static_cast<s32>(time(nullptr));
}

// The journal replay lands with the replay driver; until then -p replays
// nothing and the run goes on as without it.
void chk_replay_journal(Device*, const CheckOptions*) {}

int chk_device_size_check(Volume* vol) {
  s64 blocks = dev_size_in_blocks(vol->device, vol->sector_bytes);
  s64 bytes;
  if (blocks < 1 ||
      __builtin_mul_overflow(blocks, static_cast<s64>(vol->sector_bytes),
                             &bytes) ||
      bytes < 1)
    return 1;
  s64 volume_bytes;
  if (__builtin_mul_overflow(vol->cluster_count,
                             static_cast<s64>(vol->cluster_bytes),
                             &volume_bytes) ||
      bytes < volume_bytes)
    return 1;
  return 0;
}

// The journal tests land with the mount path.
int chk_journal_state(Volume*) { return 0; }

// A table without a $BITMAP row is taken as damaged and rewritten from the
// built-in one.
void chk_attrdef_repair(Volume* vol) {
  if (!attr_def_entry_for(vol, AT_BITMAP)) chk_rewrite_attrdef(vol);
}

// The read-ahead lands with the attribute reads.
int chk_mft_readahead(Volume*) { return 0; }

const AllocLoopSteps chk_alloc_loop_steps = {chk_alloc_check,
                                             chk_repair_crosslinks};

int chk_alloc_loop(Volume* vol, CheckRun* run, const AllocLoopSteps* steps) {
  int changed = 0;
  int passes = 1;
  int status = steps->check(vol, run);
  if (status || chk_time_is_up(run)) return status;
  if (chk_options.crosslinked_check) {
    for (;;) {
      status = steps->repair(vol, run, &changed);
      if (status || chk_time_is_up(run)) return status;
      if (!changed) break;
      std::free(run->window.buffer);
      run->window.buffer = nullptr;
      status = steps->check(vol, run);
      if (status || chk_time_is_up(run)) return status;
      passes++;
      if (util_dlist_is_empty(&chk_crosslink_list) ||
          passes > kMaxAllocPasses || run->relocated == 0)
        break;
      changed = 0;
      run->relocated = 0;
    }
    if (!util_dlist_is_empty(&chk_crosslink_list)) chk_crosslink_list_clear();
  }
  return status;
}

// Storing the volume flags lands with the mount path.
int chk_clear_dirty_flag(Volume*) { return 0; }

void chk_volume_takedown(Volume* vol, int sync) {
  std::free(vol->attrdef_table);
  vol->attrdef_table = nullptr;
  std::free(vol->upcase_table);
  vol->upcase_table = nullptr;
  // $MFT goes last: a dirty inode's release writes its record through
  // $MFT:$DATA.
  if (vol->volume_inode) vol_drop_inode(&vol->volume_inode);
  vol_drop_attr(&vol->bitmap_data);
  if (vol->bitmap_inode) vol_drop_inode(&vol->bitmap_inode);
  vol_drop_attr(&vol->mirror_data);
  if (vol->mirror_inode) vol_drop_inode(&vol->mirror_inode);
  vol_drop_attr(&vol->mft_bitmap);
  vol_drop_attr(&vol->mft_data);
  if (vol->mft_inode) vol_drop_inode(&vol->mft_inode);
  std::free(vol->label_text);
  vol->label_text = nullptr;
  if (Device* dev = vol->device) {
    if (sync) dev_sync_if_dirty(dev);
    if (dev->state_bits & DS_OPEN) dev->ops->close(dev);
  }
  std::free(vol);
}

int chk_status_after_overlay(int status, Device* dev) {
  if (status == 0 && dev && dev_overlay_is_used(dev)) return 101;
  return status;
}

int chk_exit_status(int open_status, int status) {
  if (open_status) return open_status;
  if (status == 0 || status == 100 || status == 101) return status;
  return 1;
}

void chk_cleanup(CheckDriver* drv, CheckRun* run) {
  std::free(run->window.buffer);
  run->window.buffer = nullptr;

  int saved = errno;
  errno = 0;
  if (drv->hiber_armed && drv->vol && chk_is_hibernated(drv->vol) != 0 &&
      (errno == 0 || errno == EPERM))
    drv->status = chk_delete_hiberfile(drv->vol);
  errno = saved;

  if (drv->vol) {
    chk_volume_takedown(drv->vol, chk_options.sync_device);
    drv->vol = nullptr;
  }
  drv->status = chk_status_after_overlay(drv->status, drv->dev);
  if (drv->dev) {
    dev_delete(drv->dev);
    drv->dev = nullptr;
  }
}

}  // namespace oak
