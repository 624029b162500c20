// The driver of oakrun: the run sequence as a table of phases (chk_phases),
// each with a gate (when it runs) and rules (where its result goes, whether
// it ends the run, whether the time limit is tested after it); chk_run walks
// the table. Also the steps that belong to no phase, the clean-up that always
// runs once the device exists, and the mapping of the outcome to the exit
// status.
//
//   0    clean, repaired, time limit reached, -a found nothing, -m
//   1    usage, -h, -V, device not created or refused, a failing phase, ...
//   23   the device is read-only
//   100  -c: a full check is needed
//   101  -s: the run would end with 0 and the overlay captured a write
#pragma once

#include <cstddef>

#include "checker/checker.h"

namespace oak {

struct Device;
struct Volume;

struct CheckPhase;

// The state of one run, from the device to the exit status.
struct CheckDriver {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  int status = -1;          // the last stored phase result
  int open_status = 0;      // 0, or the refusal of the volume open (1 / 23 / 100)
  bool hiber_armed = false; // the clean-up phases run at clean-up
  const CheckPhase* phases = nullptr;  // the table of this run
  size_t phase_count = 0;
  const CheckPhase* current = nullptr; // the phase running now
  bool owns_device = true;  // the clean-up deletes the device
};

// When a phase runs, decided from chk_options and the run context.
enum CheckGate : u8 {
  CHK_GATE_ALWAYS,
  CHK_GATE_FAST_CHECK,       // -c without -m
  CHK_GATE_PLAYLOG,          // -p
  CHK_GATE_AUTOMATIC,        // -a without -m
  CHK_GATE_MOUNT_FAST,       // -m with -c
  CHK_GATE_READAHEAD,        // without -M
  CHK_GATE_ALLOC_CHECK,      // without -C
  CHK_GATE_ORPHAN_CHECK,     // without -O
  CHK_GATE_NO_ORPHAN_CHECK,  // -O
  CHK_GATE_MFT_RECHECK,      // CheckRun.mft_bitmap_recheck set
  CHK_GATE_FULL_CHECK,       // without -m
};

// What the driver does with a phase and its result (bits of CheckPhase.rules).
enum CheckPhaseRule : u32 {
  CHK_KEEP_STATUS = 0x1,       // the result becomes CheckDriver.status
  CHK_KEEP_OPEN_STATUS = 0x2,  // the result becomes CheckDriver.open_status
  CHK_STOP_ON_FAILURE = 0x4,   // a non-zero result ends the run
  CHK_STOP_ON_ZERO = 0x8,      // a zero result ends the run
  CHK_TIMED = 0x10,            // the time limit is tested after it
  CHK_ARMS_CLEANUP = 0x20,     // arms the clean-up phases before it runs
  CHK_STOP_IF_MOUNT_ONLY = 0x40,  // -m ends the run after it
  CHK_EXIT_AT_ONCE = 0x80,     // its result is the exit status; the device is
                               // deleted and nothing else runs
  CHK_AT_CLEANUP = 0x100,      // runs at clean-up, once armed, on an open
                               // volume; not in the sequence itself
  CHK_KEEP_FAILURE = 0x200,    // a non-zero result becomes the status; a
                               // zero one leaves it (never turns a failure
                               // into success)
};

// One step of the run sequence. The step works on the driver record (device,
// volume) and the run context; the gate and the rules hold every branch.
struct CheckPhase {
  const char* name;
  int (*run)(CheckDriver* drv, CheckRun* run);
  CheckGate gate;
  u32 rules;  // CheckPhaseRule bits
};

// oakrun's run sequence, in order, with the clean-up phase last.
extern const CheckPhase chk_phases[];
extern const size_t chk_phase_count;

// Runs the sequence on chk_options (already parsed): creates the device,
// fills the run context, runs each phase whose gate is open under its rules,
// cleans up and returns the exit status.
int chk_run(const CheckPhase* phases, size_t count);
// The same over a device the caller made (closed, DS_OVERLAY for a dry
// run) and keeps: it is opened and closed by the run, never deleted.
int chk_run_on_device(Device* dev, const CheckPhase* phases, size_t count);
// Whether the gate lets a phase run.
bool chk_gate_open(CheckGate gate, const CheckRun* run);

// Start-up.
void chk_install_segv_handler();
// Takes a backtrace and ends the process with status 1: a crashed check
// must never look like a clean volume.
[[noreturn]] void chk_on_segv(int sig);
// The device of chk_options.device_path: Unix operations, or the write
// overlay over them with -s. Not opened. Null with errno.
Device* chk_create_device(const CheckOptions* opts);
// Clears the run context and fills it from the options.
void chk_run_init(CheckRun* run, const CheckOptions* opts);

// Steps of the run sequence.
// -p: replays the journal before the volume is opened (result unused).
void chk_replay_journal(Device* dev, const CheckOptions* opts);
// 0 when the device holds the whole volume; 1 when its size cannot be read
// or is smaller than the volume.
int chk_device_size_check(Volume* vol);
// 0 when the journal is clean or was reset; non-zero stops the run.
int chk_journal_state(Volume* vol);
// Restores $AttrDef when it lacks the last built-in type (result unused).
void chk_attrdef_repair(Volume* vol);
// Reads the whole $MFT data once (result unused).
int chk_mft_readahead(Volume* vol);
// The two phases the allocation loop alternates.
struct AllocLoopSteps {
  int (*check)(Volume* vol, CheckRun* run);
  int (*repair)(Volume* vol, CheckRun* run, int* changed);
};
// chk_alloc_check and chk_repair_crosslinks.
extern const AllocLoopSteps chk_alloc_loop_steps;
// The allocation check with the crosslink repair loop (-b): at most 10
// repair rounds follow the first check, each followed by a fresh check. The
// last result, or -1 when crosslinks remain after the last round; non-zero
// stops the run.
int chk_alloc_loop(Volume* vol, CheckRun* run,
                   const AllocLoopSteps* steps = &chk_alloc_loop_steps);
// Clears the dirty bit of the volume flags; 0 or -1.
int chk_clear_dirty_flag(Volume* vol);

// Clean-up, in order: the bitmap buffer, the clean-up phases of the table
// (when armed and a volume is open), the volume taken down by hand, the
// overlay's 101, the device deleted.
void chk_cleanup(CheckDriver* drv, CheckRun* run);
// Releases what an open volume holds, syncs (unless sync is 0) and closes
// its device through its operations, frees the record.
void chk_volume_takedown(Volume* vol, int sync);
// 101 when `status` is 0 and the overlay of `dev` captured a write, else
// `status`.
int chk_status_after_overlay(int status, Device* dev);
// The exit status: a non-zero open status as it is; else 0, 100 and 101 as
// they are and anything else 1.
int chk_exit_status(int open_status, int status);

}  // namespace oak
