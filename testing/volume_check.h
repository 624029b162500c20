// A consistency check of a mounted volume for tests, computed from the
// records themselves rather than from the library's bookkeeping: every
// in-use record's attributes are walked and every non-resident runlist is
// decoded, and the result is held against $Bitmap, $MFT:$BITMAP, the
// volume's free totals and $MFTMirr. It reports:
// - clusters a runlist maps that $Bitmap has clear;
// - clusters $Bitmap has set below the cluster count that no runlist maps;
// - clusters mapped twice, and runs reaching past the cluster count;
// - records whose $MFT:$BITMAP bit and in-use flag differ (records below
//   16 may have their bit set while not in use: reserved by design), and
//   records in use that cannot be read;
// - an attribute record whose runs do not cover its VCN range, or (for an
//   attribute whose base has no attribute list) whose sizes disagree with
//   its runs;
// - Volume.free_cluster_total and Volume.free_record_total against the
//   bitmaps (clear bits of $Bitmap; clear bits of $MFT:$BITMAP plus 8 per
//   byte allocated beyond its data size);
// - the first Volume.mirror_records records of $MFTMirr against $MFT, byte
//   for byte.
#pragma once

#include <string>
#include <vector>

namespace oak {
struct Volume;
}

namespace oak::testing {

struct VolumeFindings {
  std::vector<std::string> items;
  bool clean() const { return items.empty(); }
  // One finding per line, for test messages.
  std::string text() const;
};

VolumeFindings volume_check(Volume* vol);

// The $Bitmap the records call for, as many bytes as $Bitmap holds: a bit
// set for every cluster a runlist of an in-use record maps and for every bit
// at or past the cluster count. False when $Bitmap cannot be read.
bool volume_expected_bitmap(Volume* vol, std::vector<unsigned char>* out);

}  // namespace oak::testing
