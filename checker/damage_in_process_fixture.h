// oakrun's run sequence in the test's own process, over a fault device in
// place of the device file, for the damage rows that stop a run at its n-th
// write. The rest of the damage harness (testing/damage_fixture.h) runs the
// program itself; this part stands on the checker's phase table and driver,
// which testing/ may not include, so it sits beside them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "checker/driver.h"
#include "core/device.h"
#include "testing/fault_device.h"

namespace oak::testing {

// Cheap enough to run thousands of times.
struct DamageInProcess {
  FaultDevice* fd = nullptr;
  std::function<void(CheckRun*)> started;
};

inline DamageInProcess& damage_in_process() {
  static DamageInProcess r;
  return r;
}

// The phase put before oakrun's own: the device of the options gives way to
// one over the fault device (with the overlay when simulating).
inline int damage_swap_in_device(CheckDriver* drv, CheckRun* run) {
  DamageInProcess& r = damage_in_process();
  const u32 state = drv->dev->state_bits & DS_OVERLAY;
  dev_delete(drv->dev);
  drv->dev = dev_new("oak-fault-device", state, r.fd->ops(), r.fd);
  if (r.started) r.started(run);
  return drv->dev ? 0 : 1;
}

// oakrun's run sequence on `fd` in place of a device file. `args` are
// options as on the command line (-s, -O, -C, -b, -D, -e, -S); `started`,
// when given, sees the run context before the first phase (a write hook of
// the device may reach the time limit through it). The exit status. The
// options record is put back afterwards.
inline int damage_run_in_process(
    FaultDevice& fd, const std::vector<std::string>& args,
    const std::function<void(CheckRun*)>& started = nullptr) {
  const CheckOptions saved = chk_options;
  chk_options = CheckOptions{};
  chk_options.mft_readahead = 1;
  chk_options.sync_device = 1;
  chk_options.alloc_check = 1;
  chk_options.orphan_check = 1;
  chk_options.device_path = "oak-fault-device";
  for (const std::string& a : args) {
    if (a == "-s") chk_options.simulate = 1;
    if (a == "-O") chk_options.orphan_check = 0;
    if (a == "-C") chk_options.alloc_check = 0;
    if (a == "-S") chk_options.sync_device = 0;
    if (a == "-b") chk_options.crosslinked_check = 1;
    if (a == "-D") chk_options.delete_crosslinked = 1;
    if (a == "-e") chk_options.delete_crosslinked_if_no_space = 1;
  }
  damage_in_process() = DamageInProcess{&fd, started};
  std::vector<CheckPhase> table = {
      {"fault device", damage_swap_in_device, CHK_GATE_ALWAYS, 0}};
  table.insert(table.end(), chk_phases, chk_phases + chk_phase_count);
  const int status = chk_run(table.data(), table.size());
  damage_in_process() = DamageInProcess{};
  chk_options = saved;
  return status;
}

}  // namespace oak::testing
