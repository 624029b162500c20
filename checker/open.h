// Opening the volume for oakrun and the tests that decide whether a full
// check runs: mount-table refusal, mount with its fallbacks, usability, the
// quick dirty/hibernation/journal test, and the hibernation file.
//
// Statuses: 0 volume open, 1 refused or failed, 23 the device is read-only,
// 100 a full check is needed.
#pragma once

namespace oak {

struct Device;
struct Volume;

// 0 with *vol set to the mounted volume, or 1 / 23 with *vol null.
int chk_open_volume(Device* dev, Volume** vol);
// 0, or 100 when the volume is dirty, hibernated or its journal unclean.
int chk_needs_full_check(Device* dev, Volume* vol);
// The quick read-only test of -c: 0 or 100.
int chk_fast_check(Device* dev);
// 0 (no hibernation data) or -1 with errno (EPERM: hibernation data found).
int chk_is_hibernated(Volume* vol);
// Removes "hiberfil.sys" from the root directory: 0 or -1.
int chk_delete_hiberfile(Volume* vol);

}  // namespace oak
