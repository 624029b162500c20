// The damage harness of oakrun's whole-program tests: a library-made
// fixture volume (testing/fixture_volume.h) per geometry, copied for each
// case; one damage laid on the copy as a small byte patch (MFT records with
// their update sequence put back, INDX blocks likewise, bitmap bits, index
// entries edited or cut out, boot fields); then oakrun on the image and the
// five checks every case must pass:
//   1 the first real run ends with the status the case expects;
//   2 a second `oakrun -s` on the result ends 0 and changes no byte;
//   3 fsstat and fls -r read the result without error;
//   4 every file the damage did not touch is under each of its paths with
//     its content, and a file whose name went is in a found-files
//     directory ("oakrun.NNNNNNNN") with its content; besides, the records
//     and the bitmaps agree (testing/volume_check.h);
//   5 `oakrun -s` on the damaged image (before the real run) ends 101 and
//     changes no byte.
// A case that is not damage (kNoChange) expects 0 and an unchanged image
// from every run; one the checker must refuse (kRefused) expects 1 from
// every run and an unchanged image; one it cannot mend whole (kFails)
// expects 1 from every run, and only the first may write.
//
// A test file includes it and adds rows of its own (a DamageCase is a name,
// the pass that repairs it, the outcome and a patch function);
// checker/damage_in_process_fixture.h runs oakrun's phases in the test's
// own process on a fault device. OAK_DAMAGE_KEEP=DIR keeps every damaged
// image in DIR under its row's name, for a look at a failing row.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"
#include "testing/fixture_volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"

namespace oak {
struct Inode;
struct Volume;
}  // namespace oak

namespace oak::testing {

// ---------------------------------------------------------------------------
// Names and small codecs.

// UTF-8 (up to three bytes a character) to UTF-16 units.
std::vector<u16> damage_utf16(const std::string& s);

// `units` copies of the character U+4E00 + k (k counting up), as UTF-8.
std::string damage_cjk_name(int units, int first = 0);

// Offsets in records, attributes and index nodes this harness patches.
namespace dmg {
constexpr std::size_t kRecSeq = 0x10;
constexpr std::size_t kRecLinks = 0x12;
constexpr std::size_t kRecFirstAttr = 0x14;
constexpr std::size_t kRecFlags = 0x16;
constexpr std::size_t kRecBytesInUse = 0x18;
constexpr std::size_t kAttrLength = 0x04;
constexpr std::size_t kAttrNonResident = 0x08;
constexpr std::size_t kAttrNameLength = 0x09;
constexpr std::size_t kAttrNameOffset = 0x0A;
constexpr std::size_t kAttrValueLength = 0x10;
constexpr std::size_t kAttrValueOffset = 0x14;
constexpr std::size_t kAttrPairsOffset = 0x20;
constexpr std::size_t kAttrInitSize = 0x38;
constexpr std::size_t kRootBlockBytes = 0x08;
constexpr std::size_t kRootNode = 0x10;
constexpr std::size_t kBlockNode = 0x18;
constexpr std::size_t kNodeEntries = 0x00;
constexpr std::size_t kNodeLength = 0x04;
constexpr std::size_t kNodeAllocated = 0x08;
constexpr std::size_t kEntryRef = 0x00;
constexpr std::size_t kEntryLength = 0x08;
constexpr std::size_t kEntryKeyLength = 0x0A;
constexpr std::size_t kEntryFlags = 0x0C;
constexpr std::size_t kEntryKey = 0x10;
constexpr u16 kEntryHasChild = 0x1;
constexpr u16 kEntryLast = 0x2;
// $FILE_NAME value (an $I30 key).
constexpr std::size_t kFnParent = 0x00;
constexpr std::size_t kFnAllocated = 0x28;
constexpr std::size_t kFnDataSize = 0x30;
constexpr std::size_t kFnNameLength = 0x40;
constexpr std::size_t kFnNameSpace = 0x41;
constexpr std::size_t kFnName = 0x42;
}  // namespace dmg

inline const std::vector<u16> kI30 = {'$', 'I', '3', '0'};

// One run of a non-resident attribute (lcn -1: a hole).
struct DamageRun {
  s64 vcn, lcn, len;
};

// The runs of the non-resident attribute record at `attr` in `rec`; empty
// when the mapping pairs do not decode.
std::vector<DamageRun> damage_decode_runs(const std::vector<u8>& rec,
                                          std::size_t attr);

// ---------------------------------------------------------------------------
// Raw access to an image file: records, attributes, bitmaps, index nodes.

// Where an index entry lies: the root (vcn kIndexRoot, `off` in the record)
// or an INDX block (its VCN, `off` in the block).
struct DamageEntrySpot {
  static constexpr s64 kIndexRoot = -2;
  s64 vcn = kIndexRoot;
  std::size_t off = 0;
  bool leaf = true;
};

class DamageImage {
 public:
  explicit DamageImage(const TempFile& img);

  const TempFile& file() const { return img_; }
  const ImageGeometry& geometry() const { return geo_; }

  // ---- MFT records (the copy in $MFT; the mirror follows for the records
  // it holds).
  std::vector<u8> record(s64 n) const { return read_record(img_, n); }

  bool edit_record(s64 n, const std::function<void(std::vector<u8>&)>& fn);

  // Breaks the update sequence of record `n` (both copies in the mirror):
  // the end of its first sector no longer carries the sequence number.
  bool tear_record(s64 n);

  // Offset in the record (protection removed) of the attribute of `type`
  // named `name` (empty: unnamed); -1 when absent.
  static s64 find_attr(const std::vector<u8>& rec, u32 type,
                       const std::vector<u16>& name = {});

  // The record that holds the attribute (its first piece): the base
  // record, or the extension record its $ATTRIBUTE_LIST names.
  s64 holder(s64 base, u32 type, const std::vector<u16>& name = {}) const;

  // Offset of the value of a resident attribute in its record; -1.
  static s64 value_of(const std::vector<u8>& rec, s64 attr);

  // Bytes [pos, pos + count) of an attribute's value; a non-resident one is
  // read from the clusters its runs map, as they lie on the image (an INDX
  // block comes back with its protection on). Empty when out of range.
  std::vector<u8> attr_bytes(s64 rec_no, u32 type, const std::vector<u16>& name,
                             s64 pos, s64 count) const;

  // The whole value (a non-resident one up to its initialized size).
  std::vector<u8> attr_value(s64 rec_no, u32 type,
                             const std::vector<u16>& name = {}) const;

  // Writes `bytes` at `pos` of the attribute's value: a resident value in
  // its record (protection put back), a non-resident one in its clusters.
  bool attr_patch(s64 rec_no, u32 type, const std::vector<u16>& name, s64 pos,
                  const std::vector<u8>& bytes);

  // Bit `bit` of a bitmap attribute ($Bitmap's $DATA, $MFT's $BITMAP).
  int bit(s64 rec_no, u32 type, s64 bit_no) const;
  bool set_bit(s64 rec_no, u32 type, s64 bit_no, int value);
  bool set_cluster_bit(s64 lcn, int value) {
    return set_bit(6, 0x80, lcn, value);
  }
  bool set_record_bit(s64 rec, int value) {
    return set_bit(0, 0xB0, rec, value);
  }
  int cluster_bit(s64 lcn) const { return bit(6, 0x80, lcn); }
  int record_bit(s64 rec) const { return bit(0, 0xB0, rec); }

  // The first LCN of the unnamed $DATA of record `rec_no` (-1: resident or
  // starting with a hole).
  s64 first_lcn(s64 rec_no) const;

  // Clusters of the volume, from the boot sector.
  s64 cluster_count() const;

  // Frees record `n` the way a crash between two writes could: the record
  // says it is not in use and its MFT-bitmap bit is clear; nothing else.
  bool free_record(s64 n);

  // Edits the first $FILE_NAME value of record `n`.
  bool edit_file_name(s64 n, const std::function<void(u8* value)>& fn);

  // Rewrites the mapping pairs of the non-resident attribute `type`/`name`
  // of record `rec` (it must lie in the record itself) as one run of `len`
  // clusters at `lcn` (any value, a negative one too). The sizes stay, or
  // with `sized` the allocated size covers the run. False when the
  // attribute is not there or its pairs have no room for the new ones.
  bool set_one_run(u64 rec, u32 type, const std::vector<u16>& name, s64 lcn,
                   s64 len, bool sized = false);

  // Boot sector bytes at `off`; the backup copy in the last sector too
  // when `both`.
  void patch_boot(s64 off, const std::vector<u8>& bytes, bool both = false);

  // ---- Indexes ($I30 of a directory, $SII/$SDH of $Secure, $O of $ObjId).

  // Size of the index's blocks and the shift from VCN to byte position.
  bool index_geometry(s64 rec_no, const std::vector<u16>& name, u32* block,
                      int* shift) const;

  // The INDX block at `vcn` with its protection removed; empty when it
  // does not come off.
  std::vector<u8> index_block(s64 rec_no, const std::vector<u16>& name,
                              s64 vcn) const;

  bool edit_index_block(s64 rec_no, const std::vector<u16>& name, s64 vcn,
                        const std::function<void(std::vector<u8>&)>& fn);

  // Breaks the update sequence of the INDX block at `vcn`.
  bool tear_index_block(s64 rec_no, const std::vector<u16>& name, s64 vcn);

  // The spot of the first entry (end entries aside) that `want` picks from
  // its bytes and length: the root first, then the blocks in the order
  // the tree reaches them; none when no entry is picked.
  std::optional<DamageEntrySpot> find_entry(
      s64 rec_no, const std::vector<u16>& name,
      const std::function<bool(const u8* entry, std::size_t room)>& want) const;

  // The VCNs of the index's blocks, in the order the tree reaches them.
  std::vector<s64> index_blocks(s64 rec_no, const std::vector<u16>& name) const;

  // Edits the entry at `spot` in place (its node's protection handled).
  bool edit_entry(s64 rec_no, const std::vector<u16>& name,
                  const DamageEntrySpot& spot,
                  const std::function<void(u8* entry)>& fn);

  // Cuts the leaf entry at `spot` out of its node: the entries after it
  // move down and the node's length shrinks (in the root the attribute,
  // the value and the record shrink with it).
  bool remove_entry(s64 rec_no, const std::vector<u16>& name,
                    const DamageEntrySpot& spot);

  // The name of a $FILE_NAME key (entry + 16) as UTF-16 units.
  static std::vector<u16> key_name(const u8* entry);

  // The spot of the $I30 entry of directory `dir` named `name` (UTF-8).
  std::optional<DamageEntrySpot> dir_entry(s64 dir,
                                           const std::string& name) const;

 private:
  // Device offset of byte `pos` of a non-resident value; -1 when unmapped.
  s64 device_offset(const std::vector<DamageRun>& runs, s64 pos) const;

  static std::optional<DamageEntrySpot> walk_node(
      const std::vector<u8>& buf, std::size_t node, s64 vcn,
      const std::function<bool(const u8*, std::size_t)>& want,
      std::vector<s64>* children);

  static void cut_entry(std::vector<u8>& b, std::size_t node, std::size_t off);

  const TempFile& img_;
  ImageGeometry geo_;
  s64 mirror_records_;
};

// ---------------------------------------------------------------------------
// The fixture per geometry, and what a case may change.

struct DamageGeometry {
  const char* name;
  std::vector<std::string> format_args;  // to oakform
  s64 size;
};

const std::vector<DamageGeometry>& damage_geometries();

// A fixture image and its description. Besides the fixture's own tree it
// holds two names of 255 CJK units (three bytes each in UTF-8, longer than
// a 510-byte text buffer): a file in /docs and a directory at the root
// with a file in it.
struct DamageBase {
  std::unique_ptr<TempFile> img;
  FixtureVolume fv;
};

bool damage_add_file(FixtureVolume* fv, Inode* dir, const std::string& dir_path,
                     const std::string& name, u32 type,
                     const std::vector<u8>& content, u64* record,
                     std::string* why);

std::unique_ptr<DamageBase> damage_make_base(const std::string& oakform,
                                             const DamageGeometry& g,
                                             std::string* why);

// The fixture of geometry `g`, made once per process and kept; null with
// the reason in *why.
const DamageBase* damage_base(const std::string& oakform,
                              const DamageGeometry& g, std::string* why);

// A free record past the system ones that is formatted and whose bit is
// clear.
s64 damage_free_record(const DamageImage& img);

// What a case's patch reports beside the bytes it changed.
struct DamageEffect {
  // Files the damage destroys: not checked. The names of every other file
  // in a directory that goes are not expected either; its other names are.
  std::set<u64> gone;
  std::set<u64> moved;  // files whose names go: expected in found-files
  // Streams (record, name; "" the unnamed $DATA) whose own runs are
  // damaged: the file stays, the stream may be gone or empty.
  std::set<std::pair<u64, std::string>> streams_lost;
  // Other attributes (record, type) whose own runs are damaged: the file
  // stays, the attribute may be gone or empty.
  std::set<std::pair<u64, u32>> attrs_lost;
  // Findings of the volume check the damage leaves by design (a crosslink
  // a failing run could not part): text each finding holds.
  std::vector<std::string> findings_kept;
  // False when the fixture of this geometry has no such structure (the
  // patch then changes nothing and the row is passed over).
  bool applies = true;
};

enum class DamageOutcome {
  kRepaired,  // run 0; dry run on the damage 101
  kNoChange,  // not damage: every run 0 and nothing written
  kRefused,   // every run 1 and nothing written
  kFails,     // every run 1; the first may write (its clean-up, or repairs
              // short of the one that failed), the others write nothing
};

struct DamageCase {
  const char* name;
  const char* pass;  // the pass that repairs it (see the pending list)
  DamageOutcome outcome;
  // Applies the damage to `img` (a copy of the fixture `fv` describes).
  // False with the reason when the fixture is not as the patch expects.
  std::function<bool(DamageImage& img, const FixtureVolume& fv,
                     DamageEffect* effect, std::string* why)>
      patch;
  std::vector<std::string> oakrun_args = {};
  // What the repair must have left beyond the five checks, looked at on the
  // repaired image (after check 4): "" when it is there, else the problem.
  std::function<std::string(DamageImage& img, const FixtureVolume& fv)>
      after = {};
};

// ---------------------------------------------------------------------------
// Running the programs and reading the result.

// A digest of the image's bytes that reads only what the file holds: its
// data extents (SEEK_DATA, SEEK_HOLE) and of them the 4 KiB blocks that are
// not all zeros, each hashed with its offset, and the size. Two images get
// the same digest when they hold the same bytes, holes and written zeros
// alike, without a read of the holes of a large sparse image.
std::string damage_digest(const std::string& path);

// oakrun with a watchdog: a pass that loops ends the row instead of the
// test run (status 124 from timeout(1)).
ProgramResult damage_oakrun(const std::string& oakrun,
                            const std::vector<std::string>& args,
                            const std::string& image);

// fls -r -p: path -> record of every allocated name it lists.
bool damage_fls(const std::string& image, std::multimap<std::string, u64>* out,
                std::string* why);

// The record `path` names (from the root, components by UTF-16 lookup),
// or -1 when a component is missing.
s64 damage_lookup(Volume* vol, const std::string& path);

// The streams of record `rec` against the fixture's hashes; "" when equal.
// A stream in `lost` must be gone or empty.
std::string damage_content(
    Volume* vol, const FixtureFile& f,
    const std::set<std::pair<u64, std::string>>& lost = {},
    const std::set<std::pair<u64, u32>>& attrs_lost = {});

// Whether record `rec` has a $FILE_NAME whose parent is record `parent`.
bool damage_names_parent(Volume* vol, u64 rec, s64 parent);

// Every $FILE_NAME of record `rec` must be listed by the directory it
// names, and the record's link count must be the number of its names; the
// problems found ("" when none).
std::string damage_names_reached(Volume* vol, u64 rec);

// Check 4 on `image`; the problems found.
std::vector<std::string> damage_check_files(const std::string& image,
                                            const FixtureVolume& fv,
                                            const DamageEffect& fx);

struct DamagePrograms {
  std::string oakrun;
};

// Runs one case on a copy of `base`; the problems found (empty: all five
// checks passed).
std::vector<std::string> damage_run_case(const DamageBase& base,
                                         const DamageCase& c,
                                         const DamagePrograms& p);

// The entries of a directory, by the library's listing.
std::vector<std::pair<std::vector<u16>, u64>> damage_listing(Inode* dir);

// Whether a finding of the volume check is a leak: clusters or a record
// held that nothing uses, which a later check gives back.
bool damage_is_leak(const std::string& finding);

// damage_run_case, less, for a row the checker refuses, what the readers
// and the volume check say of the damage it leaves in place (check 1 and 2
// show that the image was left as it was).
std::vector<std::string> damage_row_problems(const DamageBase& base,
                                             const DamageCase& c,
                                             const DamagePrograms& p);

// Test names for the fixture geometries, in damage_geometries() order.
std::string damage_geometry_name(int geometry);

}  // namespace oak::testing
