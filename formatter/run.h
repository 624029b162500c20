// The run sequence of oakform: create the volume object and the default
// upcase table, open and measure the device, lay the volume out, build the
// system files, write $Bitmap, the MFT and its mirror, sync. Nothing reaches
// the device before the system files are built. The outcome is the exit
// status alone: 0 success, 1 any failure.
#pragma once

namespace oak {

struct FormatOptions;

// Runs every step on the options (copied into mkf_opts); 0 or 1. Always
// ends with mkf_cleanup.
int mkf_run(const FormatOptions* options);

// Releases everything the run holds (device, volume, buffers, runlists,
// extent and bad-cluster lists) and resets the layout state.
void mkf_cleanup();

// The whole program: logging handler, locale, options, run. The exit status.
int mkf_main(int argc, char** argv);

}  // namespace oak
