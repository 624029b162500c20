#include "checker/driver.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "checker/alloc_check.h"
#include "checker/crosslink.h"
#include "checker/metadata.h"
#include "checker/mft_scan.h"
#include "checker/open.h"
#include "checker/orphan.h"
#include "checker/tree_walk.h"
#include "checker/run_util.h"
#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/volume.h"
#include "volume/journal_driver.h"
#include "volume/mount_state.h"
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

// The assignment overwrites window.buffer without freeing it, so this must run before the context
// owns a buffer. A start_inode of 0 leaves record_filter at 0.
void chk_run_init(CheckRun* run, const CheckOptions* opts) {
  *run = CheckRun{};
  if (opts->start_inode) run->record_filter = static_cast<u64>(opts->start_inode);
  if (opts->progress) run->flags |= kRunProgress;
  run->start_time = static_cast<s32>(time(nullptr));
}

// -p: the replay's result is not used; the mount that follows finds the
// journal replayed and clean, or reset.
void chk_replay_journal(Device* dev, const CheckOptions* opts) {
  u32 flags = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;
  if (opts->simulate) flags |= MF_DRY_RUN;
  int replayed = 0;
  jrnl_replay_volume(dev, flags, 1, opts->sync_device, &replayed);
}

// Both products are formed with overflow checks, because a wrapped value could make a huge volume
// look small enough to fit. With 512-byte sectors and 4096-byte clusters, a device of 2048 blocks
// has 1048576 bytes: 256 clusters fit exactly and give 0, 257 give 1.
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

// A journal that still holds work is reset; one that cannot be read stops
// the run.
int chk_journal_state(Volume* vol) {
  if (vol_journal_clean_check(vol) == 0) return 0;
  // errno is what separates a journal with work left from one that could not be read, so no other
  // call may come between the check and this test.
  if (errno != EOPNOTSUPP) return -1;
  return vol_clear_journal(vol);
}

// A table without a $BITMAP row is taken as damaged and rewritten from the
// built-in one.
void chk_attrdef_repair(Volume* vol) {
  if (!attr_def_entry_for(vol, AT_BITMAP)) chk_rewrite_attrdef(vol);
}

const AllocLoopSteps chk_alloc_loop_steps = {chk_alloc_check,
                                             chk_repair_crosslinks};

int chk_alloc_loop(Volume* vol, CheckRun* run, const AllocLoopSteps* steps) {
  int changed = 0;
  int passes = 1;
  int status = steps->check(vol, run);
  if (status || chk_time_is_up(run)) return status;
  if (chk_options.crosslinked_check) {
    // Whether the last check left crosslinks; a repair empties the list.
    bool remain = !util_dlist_is_empty(chk_crosslink_list(run));
    for (;;) {
      status = steps->repair(vol, run, &changed);
      if (status || chk_time_is_up(run)) {
        // A repair that changed the volume may leave clusters that nothing
        // maps any more: the accounting runs once more whatever stopped
        // the loop, so $Bitmap never stays behind.
        if (changed) {
          std::free(run->window.buffer);
          run->window.buffer = nullptr;
          const int recheck = steps->check(vol, run);
          if (status == 0) status = recheck;
        }
        return status;
      }
      if (!changed) break;
      std::free(run->window.buffer);
      run->window.buffer = nullptr;
      status = steps->check(vol, run);
      if (status || chk_time_is_up(run)) return status;
      passes++;
      remain = !util_dlist_is_empty(chk_crosslink_list(run));
      if (!remain || passes > kMaxAllocPasses || run->relocated == 0) break;
      changed = 0;
      run->relocated = 0;
    }
    if (!util_dlist_is_empty(chk_crosslink_list(run)))
      chk_crosslink_list_clear(run);
    // Two files still sharing clusters is damage the run did not mend.
    if (remain) {
      errno = EIO;
      status = -1;
    }
  }
  return status;
}

// A volume whose dirty bit is already clear is not written at all. The cast is needed because the
// complement and the AND are computed as int, while the stored flags are 16 bits wide.
int chk_clear_dirty_flag(Volume* vol) {
  if (!(vol->volume_flags & kVolumeFlagDirty)) return 0;
  return vol_store_flags(vol, static_cast<u16>(vol->volume_flags & ~kVolumeFlagDirty));
}

// The volume record is freed here, so the caller must drop its pointer. The Device record
// survives, closed, and still has to be deleted by its owner. Each attribute is dropped before the
// inode it belongs to.
void chk_volume_takedown(Volume* vol, int sync) {
  std::free(vol->attrdef_table);
  vol->attrdef_table = nullptr;
  std::free(vol->upcase_table);
  vol->upcase_table = nullptr;
  std::free(vol->lowcase_table);
  vol->lowcase_table = nullptr;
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
  // The device is synced and closed only after the inodes are gone, since their release may still
  // write through it.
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

// An open status wins even over a failing phase: (23, -1) gives 23. The value 23 has that meaning
// only as an open status, so (0, 23) gives 1, just as (0, -5) does.
int chk_exit_status(int open_status, int status) {
  if (open_status) return open_status;
  if (status == 0 || status == 100 || status == 101) return status;
  return 1;
}

void chk_cleanup(CheckDriver* drv, CheckRun* run) {
  std::free(run->window.buffer);
  run->window.buffer = nullptr;
  chk_mft_scan_release(run);

  if (drv->hiber_armed && drv->vol) {
    for (size_t i = 0; i < drv->phase_count; ++i) {
      const CheckPhase& p = drv->phases[i];
      if (!(p.rules & CHK_AT_CLEANUP) || !chk_gate_open(p.gate, run)) continue;
      drv->current = &p;
      const int result = p.run(drv, run);
      if ((p.rules & CHK_KEEP_FAILURE) && result != 0) drv->status = result;
    }
    drv->current = nullptr;
  }

  // With -m or -C no object-id pass releases $ObjId; it goes before the
  // volume does.
  if (run->objid_inode) {
    inode_release(run->objid_inode);
    run->objid_inode = nullptr;
  }
  if (drv->vol) {
    chk_volume_takedown(drv->vol, chk_options.sync_device);
    drv->vol = nullptr;
  }
  drv->status = chk_status_after_overlay(drv->status, drv->dev);
  if (drv->dev) {
    if (drv->owns_device) dev_delete(drv->dev);
    drv->dev = nullptr;
  }
  // A check that failed may leave its crosslinks noted.
  chk_crosslink_list_clear(run);
}

bool chk_gate_open(CheckGate gate, const CheckRun* run) {
  const CheckOptions& o = chk_options;
  switch (gate) {
    case CHK_GATE_ALWAYS:
      return true;
    case CHK_GATE_FAST_CHECK:
      return o.fast_check && !o.mount_check_only;
    case CHK_GATE_PLAYLOG:
      return o.playlog != 0;
    case CHK_GATE_AUTOMATIC:
      return o.automatic_repair && !o.mount_check_only;
    case CHK_GATE_MOUNT_FAST:
      return o.mount_check_only && o.fast_check;
    case CHK_GATE_READAHEAD:
      return o.mft_readahead != 0;
    case CHK_GATE_ALLOC_CHECK:
      return o.alloc_check != 0;
    case CHK_GATE_ORPHAN_CHECK:
      return o.orphan_check != 0;
    case CHK_GATE_NO_ORPHAN_CHECK:
      return o.orphan_check == 0;
    case CHK_GATE_MFT_RECHECK:
      return run->mft_bitmap_recheck != 0;
    case CHK_GATE_FULL_CHECK:
      return o.mount_check_only == 0;
  }
  return false;
}

namespace {

int run_sequence(Device* dev, bool owns_device, const CheckPhase* phases,
                 size_t count) {
  CheckDriver drv;
  drv.phases = phases;
  drv.phase_count = count;
  drv.owns_device = owns_device;
  CheckRun run{};
  drv.dev = dev;
  if (drv.dev) {
    chk_run_init(&run, &chk_options);
    for (size_t i = 0; i < count; ++i) {
      const CheckPhase& p = phases[i];
      if ((p.rules & CHK_AT_CLEANUP) || !chk_gate_open(p.gate, &run)) continue;
      if (p.rules & CHK_ARMS_CLEANUP) drv.hiber_armed = true;
      drv.current = &p;
      const int result = p.run(&drv, &run);
      drv.current = nullptr;
      // A claim that failed on the way ends the run as its own phase
      // would have, before the change it refused.
      if (const int claim = chk_alloc_claim_settle(); claim != 0) {
        drv.status = claim;
        break;
      }
      if (p.rules & CHK_EXIT_AT_ONCE) {
        if (owns_device) dev_delete(drv.dev);
        return result;
      }
      if (p.rules & CHK_KEEP_STATUS) drv.status = result;
      if ((p.rules & CHK_KEEP_FAILURE) && result != 0) drv.status = result;
      if (p.rules & CHK_KEEP_OPEN_STATUS) drv.open_status = result;
      if ((p.rules & CHK_STOP_ON_FAILURE) && result != 0) break;
      if ((p.rules & CHK_STOP_ON_ZERO) && result == 0) break;
      if ((p.rules & CHK_TIMED) && chk_time_is_up(&run)) break;
      if ((p.rules & CHK_STOP_IF_MOUNT_ONLY) && chk_options.mount_check_only)
        break;
    }
  }
  // A run that ended before the allocation check still gets its claim,
  // before the clean-up writes.
  if (const int claim = chk_alloc_claim_finish(); claim != 0)
    drv.status = claim;
  chk_cleanup(&drv, &run);
  chk_alloc_claim_release(owns_device ? nullptr : dev);
  return chk_exit_status(drv.open_status, drv.status);
}

}  // namespace

int chk_run(const CheckPhase* phases, size_t count) {
  return run_sequence(chk_create_device(&chk_options), true, phases, count);
}

int chk_run_on_device(Device* dev, const CheckPhase* phases, size_t count) {
  return run_sequence(dev, false, phases, count);
}

namespace {

// The steps of the sequence under one signature. Results that the run does
// not use are dropped here; the rules of the table say what the others do.

int phase_fast_check(CheckDriver* drv, CheckRun*) {
  return chk_fast_check(drv->dev);
}

int phase_replay_journal(CheckDriver* drv, CheckRun*) {
  chk_replay_journal(drv->dev, &chk_options);
  return 0;
}

int phase_open_volume(CheckDriver* drv, CheckRun*) {
  return chk_open_volume(drv->dev, &drv->vol);
}

// Two rows of the table share this step. Under -a its result goes to status and a 0 ends the run;
// under -m with -c it goes to open_status, where a 100 outlasts the 0 of the object-id index that
// follows.
int phase_needs_full_check(CheckDriver* drv, CheckRun*) {
  return chk_needs_full_check(drv->dev, drv->vol);
}

int phase_open_objid_index(CheckDriver* drv, CheckRun* run) {
  return chk_open_objid_index(drv->vol, run);
}

int phase_device_size(CheckDriver* drv, CheckRun*) {
  return chk_device_size_check(drv->vol);
}

// A count that failed ends the run with 1; the count itself is not kept.
int phase_bad_clusters(CheckDriver* drv, CheckRun*) {
  return chk_count_bad_clusters(drv->vol) < 0 ? 1 : 0;
}

int phase_journal(CheckDriver* drv, CheckRun*) {
  return chk_journal_state(drv->vol);
}

int phase_attrdef(CheckDriver* drv, CheckRun*) {
  chk_attrdef_repair(drv->vol);
  return 0;
}

int phase_mft_bitmap_used(CheckDriver* drv, CheckRun* run) {
  return chk_mft_bitmap_mark_used(drv->vol, run);
}

// The claim runs before the first change the run makes to the volume (see
// chk_alloc_claim_arm): a clean volume never pays its walk.
int phase_alloc_claim(CheckDriver* drv, CheckRun* run) {
  return chk_alloc_claim_arm(drv->vol, run);
}

// The shared scan reads the MFT ahead of the passes and does, or notes,
// their work on every record as it goes (checker/mft_scan.h).
int phase_mft_readahead(CheckDriver* drv, CheckRun* run) {
  return chk_mft_scan(drv->vol, run);
}

int phase_objid_pass(CheckDriver* drv, CheckRun* run) {
  return chk_objid_pass(drv->vol, run);
}

int phase_dir_tree(CheckDriver* drv, CheckRun* run) {
  return chk_check_dir_tree(drv->vol, run, static_cast<u64>(-1),
                            run->record_filter);
}

int phase_secure(CheckDriver* drv, CheckRun* run) {
  return chk_check_secure(drv->vol, run);
}

int phase_orphan_scan(CheckDriver* drv, CheckRun* run) {
  return chk_orphan_scan(drv->vol, run);
}

int phase_plain_record_scan(CheckDriver* drv, CheckRun* run) {
  return chk_plain_record_scan(run, drv->vol);
}

int phase_alloc_loop(CheckDriver* drv, CheckRun* run) {
  return chk_alloc_loop(drv->vol, run);
}

int phase_mft_bitmap(CheckDriver* drv, CheckRun* run) {
  return chk_mft_bitmap_check(drv->vol, run);
}

int phase_clear_dirty(CheckDriver* drv, CheckRun*) {
  chk_clear_dirty_flag(drv->vol);
  return 0;
}

// A hibernation file that holds hibernation data is deleted: the session
// it holds no longer matches a volume the check has opened for writing.
// The deletion's 0 or -1.
int phase_hiberfile(CheckDriver* drv, CheckRun*) {
  int saved = errno;
  errno = 0;
  int rc = 0;
  if (chk_is_hibernated(drv->vol) != 0 && (errno == 0 || errno == EPERM))
    rc = chk_delete_hiberfile(drv->vol);
  errno = saved;
  return rc;
}

constexpr u32 kStops = CHK_KEEP_STATUS | CHK_STOP_ON_FAILURE;
constexpr u32 kStopsTimed = kStops | CHK_TIMED;

}  // namespace

const CheckPhase chk_phases[] = {
    {"fast check", phase_fast_check, CHK_GATE_FAST_CHECK, CHK_EXIT_AT_ONCE},
    {"journal replay", phase_replay_journal, CHK_GATE_PLAYLOG, 0},
    {"volume open", phase_open_volume, CHK_GATE_ALWAYS,
     CHK_KEEP_OPEN_STATUS | CHK_STOP_ON_FAILURE},
    {"quick test", phase_needs_full_check, CHK_GATE_AUTOMATIC,
     CHK_KEEP_STATUS | CHK_STOP_ON_ZERO},
    {"mounted quick test", phase_needs_full_check, CHK_GATE_MOUNT_FAST,
     CHK_KEEP_OPEN_STATUS},
    {"object-id index", phase_open_objid_index, CHK_GATE_ALWAYS,
     CHK_ARMS_CLEANUP | kStopsTimed | CHK_STOP_IF_MOUNT_ONLY},
    {"device size", phase_device_size, CHK_GATE_ALWAYS, kStops},
    {"bad clusters", phase_bad_clusters, CHK_GATE_ALWAYS, kStopsTimed},
    // The bitmaps are made to hold what is in use before any pass walks
    // the records by their bits or takes a record or a cluster: a record
    // in use that its bit calls free would be passed over and found again
    // only by the next run, a cluster in use given out again.
    {"MFT bitmap of records in use", phase_mft_bitmap_used, CHK_GATE_ALWAYS,
     kStopsTimed},
    {"clusters in use", phase_alloc_claim, CHK_GATE_ALLOC_CHECK, kStopsTimed},
    {"journal state", phase_journal, CHK_GATE_ALWAYS, kStops},
    {"attribute definitions", phase_attrdef, CHK_GATE_ALWAYS, CHK_TIMED},
    {"MFT read-ahead", phase_mft_readahead, CHK_GATE_READAHEAD,
     CHK_KEEP_STATUS},
    {"object-id pass", phase_objid_pass, CHK_GATE_ALLOC_CHECK,
     CHK_KEEP_STATUS},
    {"directory tree", phase_dir_tree, CHK_GATE_ALWAYS, kStopsTimed},
    {"security descriptors", phase_secure, CHK_GATE_ALWAYS, kStopsTimed},
    {"orphan scan", phase_orphan_scan, CHK_GATE_ORPHAN_CHECK,
     CHK_KEEP_STATUS | CHK_TIMED},
    {"record scan", phase_plain_record_scan, CHK_GATE_NO_ORPHAN_CHECK,
     CHK_KEEP_STATUS | CHK_TIMED},
    {"allocation check", phase_alloc_loop, CHK_GATE_ALLOC_CHECK, kStopsTimed},
    {"MFT bitmap", phase_mft_bitmap, CHK_GATE_ALWAYS, kStopsTimed},
    {"MFT bitmap again", phase_mft_bitmap, CHK_GATE_MFT_RECHECK, kStopsTimed},
    {"dirty flag", phase_clear_dirty, CHK_GATE_ALWAYS, 0},
    {"hibernation file", phase_hiberfile, CHK_GATE_FULL_CHECK,
     CHK_AT_CLEANUP | CHK_KEEP_FAILURE},
};
const size_t chk_phase_count = sizeof chk_phases / sizeof chk_phases[0];

}  // namespace oak
