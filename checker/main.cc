// oakrun: checks and repairs an NTFS volume. The outcome is the exit status
// alone (see checker/driver.h); the program writes no text.

#include "checker/alloc_check.h"
#include "checker/checker.h"
#include "checker/driver.h"
#include "checker/metadata.h"
#include "checker/open.h"
#include "checker/cmdline.h"
#include "checker/orphan.h"
#include "checker/run_util.h"
#include "checker/tree_walk.h"
#include "core/device.h"
#include "core/msg.h"
#include "toolsupport/tool_util.h"
#include "core/volume.h"

namespace oak {
namespace {

// The checks on an open device, in their fixed order. Returning ends the
// run; main then always cleans up. Each step leaves its result in
// drv->status (or drv->open_status).
void run_checks(CheckDriver* drv, CheckRun* run) {
  const CheckOptions& opt = chk_options;

  if (opt.playlog) chk_replay_journal(drv->dev, &opt);

  drv->open_status = chk_open_volume(drv->dev, &drv->vol);
  if (drv->open_status) return;
  Volume* vol = drv->vol;

  if (opt.automatic_repair && !opt.mount_check_only) {
    drv->status = chk_needs_full_check(drv->dev, vol);
    if (drv->status == 0) return;
  }
  if (opt.mount_check_only && opt.fast_check)
    drv->open_status = chk_needs_full_check(drv->dev, vol);

  drv->hiber_armed = true;
  drv->status = chk_open_objid_index(vol, run);
  if (drv->status || chk_time_is_up(run) || opt.mount_check_only) return;

  drv->status = chk_device_size_check(vol);
  if (drv->status) return;

  if (chk_count_bad_clusters(vol) < 0) {
    drv->status = 1;
    return;
  }
  if (chk_time_is_up(run)) return;

  drv->status = chk_journal_state(vol);
  if (drv->status) return;

  chk_attrdef_repair(vol);
  if (chk_time_is_up(run)) return;

  if (opt.mft_readahead) drv->status = chk_mft_readahead(vol);

  if (opt.alloc_check) drv->status = chk_objid_pass(vol, run);

  drv->status = chk_check_dir_tree(vol, run, static_cast<u64>(-1),
                                   run->record_filter);
  if (drv->status || chk_time_is_up(run)) return;

  drv->status = chk_check_secure(vol, run);
  if (drv->status || chk_time_is_up(run)) return;

  drv->status = opt.orphan_check ? chk_orphan_scan(vol, run)
                                 : chk_plain_record_scan(run, vol);
  if (chk_time_is_up(run)) return;

  if (opt.alloc_check) {
    drv->status = chk_alloc_loop(vol, run);
    if (drv->status || chk_time_is_up(run)) return;
  }

  drv->status = chk_mft_bitmap_check(vol, run);
  if (drv->status || chk_time_is_up(run)) return;
  if (run->mft_bitmap_recheck) {
    drv->status = chk_mft_bitmap_check(vol, run);
    if (drv->status || chk_time_is_up(run)) return;
  }

  chk_clear_dirty_flag(vol);
}

}  // namespace
}  // namespace oak

int main(int argc, char** argv) {
  using namespace oak;
  chk_install_segv_handler();
  msg_handler_install(msg_out_split);
  if (!chk_parse_options(argc, argv)) return 1;
  util_locale_from_env();

  CheckDriver drv = {nullptr, nullptr, -1, 0, false};
  CheckRun run;
  drv.dev = chk_create_device(&chk_options);
  if (drv.dev) {
    chk_run_init(&run, &chk_options);
    if (chk_options.fast_check && !chk_options.mount_check_only) {
      int status = chk_fast_check(drv.dev);
      dev_delete(drv.dev);
      return status;
    }
    run_checks(&drv, &run);
  } else {
    run = CheckRun{};
  }
  chk_cleanup(&drv, &run);
  return chk_exit_status(drv.open_status, drv.status);
}
