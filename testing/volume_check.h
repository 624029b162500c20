// A consistency check of a mounted volume for tests, computed from the
// records themselves rather than from the library's bookkeeping: every
// in-use record's attributes are walked and every non-resident runlist is
// decoded, and the result is held against $Bitmap, $MFT:$BITMAP, the
// volume's free totals and $MFTMirr. A file with an attribute list is read
// through its list, as the library and the checker read it: an attribute
// of an extent record that the list does not name maps nothing. It
// reports:
// - clusters a runlist maps that $Bitmap has clear;
// - clusters $Bitmap has set below the cluster count that no runlist maps
//   (a leak);
// - clusters mapped twice, and runs reaching past the cluster count;
// - records whose $MFT:$BITMAP bit and in-use flag differ (records below
//   16 may have their bit set while not in use: reserved by design; a bit
//   set over a record not in use is a leak), and records in use that
//   cannot be read;
// - list entries that name no attribute, attributes of a base record its
//   list does not name; extent records whose base is not in use, and
//   attributes of extent records their base's list does not name (leaks:
//   the runs of an orphaned extent count as mapped, as the checker keeps
//   them);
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
  std::vector<std::string> items;     // every finding
  std::vector<std::string> problems = {};  // the findings that are not leaks
  bool clean() const { return items.empty(); }
  // Nothing but leaks: what a stop between two writes may leave.
  bool at_most_leaks() const { return problems.empty(); }
  // One finding per line, for test messages.
  std::string text() const;
};

VolumeFindings volume_check(Volume* vol);

// The $Bitmap the records call for, as many bytes as $Bitmap holds: a bit
// set for every cluster a runlist of an in-use record maps and for every bit
// at or past the cluster count. False when $Bitmap cannot be read.
bool volume_expected_bitmap(Volume* vol, std::vector<unsigned char>* out);

}  // namespace oak::testing
