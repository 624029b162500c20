// Stop-at-write sweeps: whether a multi-step update survives a stop at any
// of its writes, as after a power loss or a device that stops answering.
//
// The operation runs once on a memory copy of a fixture image, to count its
// device writes (teardown included) and to see the state it leaves; then
// once for every n on a fresh copy whose device fails write n and every
// write after it, while reads go on. After each stop the bytes are mounted
// afresh and must pass:
//   1 the volume mounts; or it mounts with MF_FIX_MIRROR (a stop between
//     the writes of a record to $MFT and to $MFTMirr), and then without;
//     or oakrun repairs it and a second `oakrun -s` ends 0 (the stop is
//     counted as repaired);
//   2 testing/volume_check finds at most leaks;
//   3 every name of the fixture that the operation does not touch opens
//     the record it names, and every stream of that file reads as before;
//   4 every touched path is in its old state (as on the image) or in its
//     new state (as the run without a stop left it): the record it names
//     or none, the name space of that name, and every stream of that
//     record by name and content; a touched record's link count is the
//     number of its names.
// With oakrun_after, oakrun then runs on the bytes the stop left, as the
// next check of the volume would, and must end 0, a second `oakrun -s`
// must end 0, and checks 2 to 4 hold for what it left. A repair of oakrun
// itself (half_done) is finished by that run: on the bytes the stop left,
// check 2 allows the problems the image held before the operation (after
// the run too, when there were any) and check 4 waits for the run after.
// Failures are test failures (EXPECT), each naming the operation and n.
// OAK_SWEEP_KEEP=DIR keeps the bytes left by every stop in DIR, for a look
// at a failing one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/types.h"
#include "testing/fixture_image.h"
#include "testing/fixture_volume.h"
#include "testing/mft_growth.h"

namespace oak {
struct Inode;
struct Volume;
}

namespace oak::testing {

struct StopSweepOp {
  std::string what;
  // The operation on the mounted volume. It releases what it opens when
  // it can; inodes a failed write-back leaves open are given up by the
  // sweep before the volume is taken down.
  std::function<void(Volume*)> run;
  // Paths the operation may change (a name made, removed or moved), and
  // records whose names and streams it may change.
  std::vector<std::string> touched_paths;
  std::vector<u64> touched_records;
  u32 mount_flags = 0;  // the operation's mount
  // In place of check 4 when given (an operation whose old and new state
  // is not a whole stream, such as a rewrite of part of one): "" when the
  // touched files are as they may be after a stop, else what is wrong.
  std::function<std::string(Volume*)> touched_state;
  bool oakrun_after = false;  // oakrun repairs what every stop left
  bool half_done = false;     // an operation of oakrun (implies oakrun_after)
  std::vector<std::string> oakrun_args;  // options of that run (and of -s)
};

struct StopSweepStats {
  int writes = 0;    // writes of the run without a stop
  int mirror_fixed = 0;  // stops after which the mount mended $MFTMirr
  int repaired = 0;      // stops after which the volume needed oakrun
  int oakrun_runs = 0;   // stops oakrun repaired with oakrun_after
};

// The fixture geometries every sweep runs on: oakform's defaults, 512-byte
// clusters, 4 KiB records (16 MiB volumes).
struct SweepGeometry {
  const char* name;
  std::vector<std::string> format_args;
};
const std::vector<SweepGeometry>& sweep_geometries();
// The fixture image of geometry `g`, made once per process.
const FixtureImage& sweep_fixture(const std::string& oakform, std::size_t g);

// Runs the sweep on `image`, a fixture image that `fv` describes.
// `oakrun` is the checker run when a stop leaves a volume that does not
// mount.
StopSweepStats stop_sweep(const std::vector<u8>& image,
                          const FixtureVolume& fv, const StopSweepOp& op,
                          const std::string& oakrun);

// Releases an inode for good: a release whose write-back fails is
// repeated with the changes given up (test clean-up on a stopped device).
void release_for_good(Inode* inode);

// The image after `prepare` ran on a mounted copy and the volume was taken
// down; what `prepare` made is written into `fv` by `prepare` itself.
std::vector<u8> prepared_image(const std::vector<u8>& image,
                               const std::function<void(Volume*)>& prepare);

}  // namespace oak::testing
