// oakrun on damaged volumes: the table of damage cases (one damage each on
// a copy of the library-made fixture), on three geometries; the Windows
// volumes, which are not damage; and the memory bound -w, which must not
// change what a repair writes. testing/damage_fixture.h holds the harness
// and the five checks every row passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "checker/damage_in_process_fixture.h"
#include "core/inode.h"
#include "core/mft.h"
#include "files/dir_create.h"
#include "security/reparse_store.h"
#include "security/view_index.h"
#include "testing/damage_fixture.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::DamageBase;
using testing::DamageCase;
using testing::DamageEffect;
using testing::DamageEntrySpot;
using testing::DamageImage;
using testing::DamageOutcome;
using testing::FixtureVolume;
using testing::kI30;
using testing::ProgramResult;
using testing::TempFile;
namespace dmg = testing::dmg;

// Passes that are not merged into this branch yet: their rows run, and
// their failures are listed, not counted. Empty once every pass has landed.
const std::set<std::string> kPendingPasses = {};

// Rows that fail for a reason no pass owns yet; run and listed, not
// counted, until it is mended.
const std::map<std::string, std::string> kKnownFailing = {};

// Splits the row's pass field at '+' and looks up each part in kPendingPasses; one match makes the
// whole row pending. For "tree+rebuild" the first part is "tree" (at 0, plus 4), the second
// "rebuild" (at 5, plus set to the size, 12), and at = 13 then ends the loop. While the set is
// empty the answer is false for every row.
bool row_pending(const DamageCase& c) {
  std::string passes = c.pass;
  for (std::size_t at = 0; at <= passes.size();) {
    std::size_t plus = passes.find('+', at);
    if (plus == std::string::npos) plus = passes.size();
    if (kPendingPasses.count(passes.substr(at, plus - at))) return true;
    at = plus + 1;
  }
  return false;
}

using Fx = DamageEffect;
// For move_runs_to: a run that reaches past the volume's last cluster.
constexpr s64 kPastEnd = INT64_MIN;
using Img = DamageImage;
using Fv = FixtureVolume;

// Labels are the fixture's own ("size small.txt", "dir docs"), not paths or entry names. An
// unknown label gives 0, which is also the record number of $MFT, so a label must be spelled
// exactly as the fixture has it.
u64 rec_of(const FixtureVolume& fv, const std::string& label) {
  const testing::FixtureFile* f = fv.file_labelled(label);
  return f ? f->record : 0;
}

// Returns false whatever the input, so a damage function can write `return fail(...)`, or `step ||
// fail(...)`, where the text is set only if the step failed.
bool fail(std::string* why, const std::string& what) {
  *why = what;
  return false;
}

// Removes the leaf $I30 entry `name` of directory `dir`.
bool remove_dir_entry(DamageImage& img, u64 dir, const std::string& name,
                      std::string* why) {
  const auto spot = img.dir_entry(static_cast<s64>(dir), name);
  if (!spot) return fail(why, "no entry " + name);
  // An entry in an inner node also carries the pointer to a child block. Cutting it would lose the
  // whole subtree, a second damage, so such an entry is turned down here.
  if (!spot->leaf) return fail(why, "entry " + name + " is not in a leaf");
  return img.remove_entry(static_cast<s64>(dir), kI30, *spot) ||
         fail(why, "cannot cut entry " + name);
}

// Takes the first attribute of `type` (and `name`: unnamed when empty) out
// of record `rec`, closing the gap.
bool cut_attr(DamageImage& img, u64 rec, u32 type, std::string* why,
              const std::vector<u16>& name = {}) {
  const std::vector<u8> r = img.record(static_cast<s64>(rec));
  const s64 a = DamageImage::find_attr(r, type, name);
  if (a < 0) return fail(why, "no attribute " + std::to_string(type));
  return img.edit_record(static_cast<s64>(rec), [a](std::vector<u8>& b) {
    const std::size_t at = static_cast<std::size_t>(a);
    const u32 len = le_u32(b.data(), at + dmg::kAttrLength);
    const u32 used = le_u32(b.data(), dmg::kRecBytesInUse);
    std::memmove(&b[at], &b[at + len], used - at - len);
    std::memset(&b[used - len], 0, len);
    le_put_u32(b.data(), dmg::kRecBytesInUse, used - len);
  });
}

// The number of clusters the attribute's runs cover.
s64 run_clusters(const DamageImage& img, u64 rec, u32 type,
                 const std::vector<u16>& name) {
  const std::vector<u8> r = img.record(static_cast<s64>(rec));
  const s64 a = Img::find_attr(r, type, name);
  if (a < 0) return 0;
  s64 n = 0;
  for (const auto& run :
       testing::damage_decode_runs(r, static_cast<std::size_t>(a)))
    n += run.len;
  return n;
}

// Puts "hiberfil.sys" with hibernation data (a signature) in the root.
bool add_hiberfile(DamageImage& img, std::string* why) {
  Volume* vol = vol_mount_path(img.file().path().c_str(), 0);
  if (!vol) return fail(why, "mount");
  Inode* root = inode_fetch(vol, 5);
  const std::vector<u16> name = testing::damage_utf16("hiberfil.sys");
  Inode* ni = root ? dir_create(root, 0, name.data(),
                                static_cast<u8>(name.size()), kTypeRegular)
                   : nullptr;
  bool ok = ni != nullptr;
  if (ni) {
    std::vector<u8> data(8192, 0);
    std::memcpy(data.data(), "hibr", 4);
    AttrHandle* h = attr_acquire(ni, 0x80, EmptyName, 0);
    ok = h && attr_write_at(h, 0, static_cast<s64>(data.size()),
                            data.data()) == static_cast<s64>(data.size());
    if (h) attr_release(h);
    if (inode_release(ni) != 0) ok = false;
  }
  if (root && inode_release(root) != 0) ok = false;
  if (vol_unmount(vol, 0) != 0) ok = false;
  return ok || fail(why, "hiberfil.sys");
}

// Renames $BadClus's $Bad stream: the bad clusters cannot be counted and
// every run fails.
bool break_bad_stream(DamageImage& img, std::string* why) {
  const std::vector<u16> bad = {'$', 'B', 'a', 'd'};
  const std::vector<u8> r = img.record(8);
  const s64 a = Img::find_attr(r, 0x80, bad);
  if (a < 0) return fail(why, "no $Bad stream");
  const std::size_t name = static_cast<std::size_t>(a) +
                           le_u16(r.data(), static_cast<std::size_t>(a) +
                                                dmg::kAttrNameOffset);
  return img.edit_record(8, [name](std::vector<u8>& b) {
    le_put_u16(b.data(), name + 6, 'x');
  });
}

// Sets the name space of the first $FILE_NAME of `rec` and of its entry
// `name` in directory `dir`.
bool set_name_space(DamageImage& img, u64 dir, u64 rec, const std::string& name,
                    u8 ns, std::string* why) {
  const auto spot = img.dir_entry(static_cast<s64>(dir), name);
  if (!spot) return fail(why, "no entry " + name);
  return img.edit_entry(static_cast<s64>(dir), kI30, *spot,
                        [ns](u8* e) {
                          e[dmg::kEntryKey + dmg::kFnNameSpace] = ns;
                        }) &&
         img.edit_file_name(static_cast<s64>(rec), [ns](u8* v) {
           v[dmg::kFnNameSpace] = ns;
         });
}

const std::vector<u16> kBig = {'b', 'i', 'g'};

// The leaf entry of index `name` of record `rec` that `want` picks.
std::optional<DamageEntrySpot> leaf_entry(
    const DamageImage& img, s64 rec, const std::vector<u16>& name,
    const std::function<bool(const u8*)>& want = nullptr) {
  // An entry with a child pointer is passed over, so what is returned can be cut without losing a
  // subtree. Without a `want` the leaf test alone decides; with one, the function sees the entry
  // from its first byte and must add kEntryHeader-style offsets such as kEntryKey itself.
  return img.find_entry(rec, name, [&](const u8* e, std::size_t) {
    return !(le_u16(e, dmg::kEntryFlags) & dmg::kEntryHasChild) &&
           (!want || want(e));
  });
}

// Index names as UTF-16 units, the form in which the attribute stores them. $SII and $SDH are
// looked up in record 9, $Secure; $O in the record of $ObjId.
const std::vector<u16> kSii = {'$', 'S', 'I', 'I'};
const std::vector<u16> kSdh = {'$', 'S', 'D', 'H'};
const std::vector<u16> kO = {'$', 'O'};

const std::vector<u16> kEfs = {'$', 'E', 'F', 'S'};
const std::vector<u16> kR = {'$', 'R'};
const std::vector<u16> kQ = {'$', 'Q'};

// Mounts the image read-write for `fn`, which adds to it through the
// library's own calls, and unmounts it. False with the reason.
bool on_volume(DamageImage& img, std::string* why,
               const std::function<bool(Volume*)>& fn) {
  Volume* vol = vol_mount_path(img.file().path().c_str(), 0);
  if (!vol) return fail(why, std::string("mount: ") + std::strerror(errno));
  const bool ok = fn(vol);
  const int e = errno;
  if (vol_unmount(vol, 0) != 0 && ok)
    return fail(why, std::string("unmount: ") + std::strerror(errno));
  return ok || fail(why, std::string("adding: ") + std::strerror(e));
}

// The record of the file `name` in $Extend ("$ObjId", "$Quota",
// "$Reparse"); -1 when $Extend does not list it.
s64 extend_file(const DamageImage& img, const std::string& name) {
  const auto at = img.dir_entry(11, name);
  if (!at) return -1;
  const std::vector<u8> node = at->vcn == DamageEntrySpot::kIndexRoot
                                   ? img.record(img.holder(11, 0x90, kI30))
                                   : img.index_block(11, kI30, at->vcn);
  return static_cast<s64>(le_u64(node.data(), at->off) & ((u64{1} << 48) - 1));
}

// The mapping pairs of the attribute's first piece (in whichever record
// holds it) rewritten as one run of as many clusters at `lcn`.
bool move_runs_to(DamageImage& img, u64 rec, u32 type,
                  const std::vector<u16>& name, s64 lcn, std::string* why) {
  const s64 h = img.holder(static_cast<s64>(rec), type, name);
  const s64 n = run_clusters(img, static_cast<u64>(h), type, name);
  if (n == 0) return fail(why, "attribute " + std::to_string(type) +
                                   " of record " + std::to_string(rec) +
                                   " maps no cluster");
  return img.set_one_run(static_cast<u64>(h), type, name,
                         lcn == kPastEnd ? img.cluster_count() - n / 2 : lcn,
                         n) ||
         fail(why, "no room for the new pairs");
}

// The mapping pairs of the attribute's first piece made undecodable: a
// length field of nine bytes.
bool garble_pairs(DamageImage& img, u64 rec, u32 type,
                  const std::vector<u16>& name, std::string* why) {
  const s64 h = img.holder(static_cast<s64>(rec), type, name);
  const std::vector<u8> r = img.record(h);
  const s64 a = Img::find_attr(r, type, name);
  if (a < 0 || !r[static_cast<std::size_t>(a) + dmg::kAttrNonResident])
    return fail(why, "attribute " + std::to_string(type) + " is not non-resident");
  const std::size_t p =
      static_cast<std::size_t>(a) +
      le_u16(r.data(), static_cast<std::size_t>(a) + dmg::kAttrPairsOffset);
  return img.edit_record(h, [p](std::vector<u8>& b) {
    b[p] = static_cast<u8>((b[p] & 0xF0) | 0x9);
  });
}

// Gives the 160 files of /many object ids, so that $O needs index blocks.
bool many_object_ids(DamageImage& img, const Fv& fv, std::string* why) {
  return on_volume(img, why, [&fv](Volume* vol) {
    u32 k = 0;
    for (const testing::FixtureFile& f : fv.files) {
      if (f.label != "many") continue;
      std::vector<u8> id(16);
      for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<u8>(0x5A ^ (k * 31 + i * 7) ^ (k >> 3));
      ++k;
      Inode* ni = inode_fetch(vol, f.record);
      const bool ok = ni && testing::fixture_set_object_id(ni, id) == 0;
      if (ni && inode_release(ni) != 0) return false;
      if (!ok) return false;
    }
    return true;
  });
}

// Makes the 160 files of /many reparse points of a tag of no meaning (8
// bytes of opaque data), so that $R needs index blocks.
bool many_reparse_points(DamageImage& img, const Fv& fv, std::string* why) {
  return on_volume(img, why, [&fv](Volume* vol) {
    u32 k = 0;
    for (const testing::FixtureFile& f : fv.files) {
      if (f.label != "many") continue;
      u8 value[16] = {};
      le_put_u32(value, 0, 0x00000123);
      le_put_u16(value, 4, 8);
      le_put_u32(value, 8, k++);
      Inode* ni = inode_fetch(vol, f.record);
      const bool ok = ni && reparse_value_set(ni, value, sizeof value, 0) == 0;
      if (ni && inode_release(ni) != 0) return false;
      if (!ok) return false;
    }
    return true;
  });
}

// Puts 150 quota records (owner ids from 0x200 on) into $Quota:$Q, so that
// it needs index blocks.
bool many_quota_records(DamageImage& img, std::string* why) {
  return on_volume(img, why, [](Volume* vol) {
    const u16 q[] = {'$', 'Q'};
    IndexCursor* c = view_index_open(vol, "$Quota", q, 2);
    if (!c) return false;
    bool ok = true;
    for (u32 owner = 0x200; ok && owner < 0x200 + 150; ++owner) {
      // Data offset, data length, entry length, key length; the owner id;
      // version 2, flags 1, no bytes charged, no limits.
      u8 e[0x48] = {};
      le_put_u16(e, 0x00, 0x14);
      le_put_u16(e, 0x02, 0x30);
      le_put_u16(e, 0x08, sizeof e);
      le_put_u16(e, 0x0A, 4);
      le_put_u32(e, 0x10, owner);
      le_put_u32(e, 0x14, 2);
      le_put_u32(e, 0x18, 1);
      le_put_s64(e, 0x2C, -1);
      le_put_s64(e, 0x34, -1);
      ok = index_cursor_reset(c) == 0 && index_insert_entry(c, e) == 0 &&
           view_index_flush(c) == 0;
    }
    return view_index_close(c, false) == 0 && ok;
  });
}

constexpr auto kRepaired = DamageOutcome::kRepaired;
constexpr auto kNoChange = DamageOutcome::kNoChange;
constexpr auto kRefused = DamageOutcome::kRefused;
constexpr auto kFails = DamageOutcome::kFails;

const std::vector<DamageCase>& damage_cases() {
  static const std::vector<DamageCase> cases = {
      {"no damage: a lone Win32 name and names of 255 CJK units", "driver",
       kNoChange, [](Img&, const Fv&, Fx*, std::string*) { return true; }},

      {"the volume's dirty flag set", "driver", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(3);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x70));
         if (v < 0) return fail(why, "no $VOLUME_INFORMATION");
         return img.edit_record(3, [v](std::vector<u8>& b) {
           const std::size_t at = static_cast<std::size_t>(v) + 0x0A;
           le_put_u16(b.data(), at, le_u16(b.data(), at) | 1);
         });
       }},

      {"the dirty flag set, -a",
       "driver",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(3);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x70));
         if (v < 0) return fail(why, "no $VOLUME_INFORMATION");
         return img.edit_record(3, [v](std::vector<u8>& b) {
           const std::size_t at = static_cast<std::size_t>(v) + 0x0A;
           le_put_u16(b.data(), at, le_u16(b.data(), at) | 1);
         });
       },
       {"-a"}},

      {"a file record without $STANDARD_INFORMATION", "tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return cut_attr(img, rec_of(fv, "size several.bin"), 0x10, why);
       }},

      {"a directory record without $STANDARD_INFORMATION", "tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return cut_attr(img, rec_of(fv, "dir er"), 0x10, why);
       }},

      // No directory names it: the orphan scan meets it first.
      {"a file without $STANDARD_INFORMATION whose entry is removed",
       "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return cut_attr(img, rec_of(fv, "size bigger.bin"), 0x10, why) &&
                remove_dir_entry(img, rec_of(fv, "dir docs"), "bigger.bin",
                                 why);
       }},

      {"an entry with a stale sequence number", "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 docs = rec_of(fv, "dir docs");
         const auto spot = img.dir_entry(static_cast<s64>(docs), "small.txt");
         if (!spot) return fail(why, "no entry small.txt");
         return img.edit_entry(static_cast<s64>(docs), kI30, *spot, [](u8* e) {
           le_put_u16(e, 6, static_cast<u16>(le_u16(e, 6) + 1));
         });
       }},

      {"a root entry with a stale sequence number", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = img.dir_entry(5, "docs");
         if (!spot) return fail(why, "no entry docs");
         return img.edit_entry(5, kI30, *spot, [](u8* e) {
           le_put_u16(e, 6, static_cast<u16>(le_u16(e, 6) + 1));
         });
       }},

      {"an entry whose sizes disagree with the file", "tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 docs = rec_of(fv, "dir docs");
         const auto spot = img.dir_entry(static_cast<s64>(docs), "several.bin");
         if (!spot) return fail(why, "no entry several.bin");
         return img.edit_entry(static_cast<s64>(docs), kI30, *spot, [](u8* e) {
           const std::size_t at = dmg::kEntryKey + dmg::kFnDataSize;
           le_put_u64(e, at, le_u64(e, at) + 1000);
         });
       }},

      {"the root directory's index root value", "recover+tree+rebuild",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(5);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x90, kI30));
         if (v < 0) return fail(why, "no root $INDEX_ROOT");
         return img.edit_record(5, [v](std::vector<u8>& b) {
           const std::size_t at =
               static_cast<std::size_t>(v) + dmg::kRootNode + dmg::kNodeLength;
           le_put_u32(b.data(), at, le_u32(b.data(), at) - 8);
         });
       }},

      {"the root directory's INDX block", "recover+tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<s64> blocks = img.index_blocks(5, kI30);
         if (blocks.empty()) return fail(why, "the root has no index block");
         return img.edit_index_block(
             5, kI30, blocks[0], [](std::vector<u8>& b) {
               const std::size_t first =
                   dmg::kBlockNode + le_u32(b.data(), dmg::kBlockNode);
               le_put_u16(b.data(), first + dmg::kEntryLength, 0);
             });
       }},

      {"a torn INDX block in a large directory", "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const std::vector<s64> blocks =
             img.index_blocks(static_cast<s64>(fv.many_record), kI30);
         if (blocks.size() < 3) return fail(why, "/many has too few blocks");
         return img.tear_index_block(static_cast<s64>(fv.many_record), kI30,
                                     blocks[blocks.size() / 2]);
       }},

      // The second name goes from /docs/deep/er/still's index and from
      // the record: the loop is gone, every name the fixture made stays.
      {"a cycle between two directories", "tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         // /docs/deep gets a second name inside its own grandchild
         // /docs/deep/er/still, then its link count says 1 again, so only
         // a visited set that holds every directory sees the loop.
         const u64 deep = rec_of(fv, "dir deep");
         const u64 still = rec_of(fv, "dir still");
         Volume* vol = vol_mount_path(img.file().path().c_str(), 0);
         if (!vol) return fail(why, "mount");
         Inode* d = inode_fetch(vol, deep);
         Inode* s = inode_fetch(vol, still);
         const std::vector<u16> loop = {'l', 'o', 'o', 'p'};
         const int linked = d && s ? dir_link(d, s, loop.data(), 4, 0) : -1;
         const int e = errno;
         if (s) inode_release(s);
         if (d) inode_release(d);
         if (vol_unmount(vol, 0) != 0 || linked != 0)
           return fail(why, std::string("link: ") + std::strerror(e));
         return img.edit_record(static_cast<s64>(deep), [](std::vector<u8>& b) {
           le_put_u16(b.data(), dmg::kRecLinks, 1);
         });
       }},

      {"a file whose only entry is removed", "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return remove_dir_entry(img, rec_of(fv, "dir docs"), "small.txt", why);
       }},

      {"a lone Win32 name whose entry is removed", "orphan+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return remove_dir_entry(img, rec_of(fv, "dir docs"), "Lone Win32 Name",
                                 why);
       }},

      {"a Win32 and DOS name pair whose entries are both removed", "orphan",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 docs = rec_of(fv, "dir docs");
         return remove_dir_entry(img, docs, "Another long name.doc", why) &&
                remove_dir_entry(img, docs, "ANOTHE~1.DOC", why);
       }},

      {"a 255-unit CJK directory whose entry is removed", "orphan", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return remove_dir_entry(img, 5, testing::damage_cjk_name(255, 1000),
                                 why);
       }},

      {"a parent record freed under live files", "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 deep = rec_of(fv, "dir deep");
         fx->gone = {deep};
         fx->moved = {rec_of(fv, "dir er"), rec_of(fv, "dos readme.txt")};
         return img.free_record(static_cast<s64>(deep)) ||
                fail(why, "free /docs/deep");
       }},

      // The found-files directory is made in the freed record, whose
      // sequence number the files' names still carry.
      {"a directory of files freed: the found-files directory takes its record",
       "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 dir = rec_of(fv, "dir streams");
         fx->gone = {dir};
         fx->moved = {rec_of(fv, "streams"), rec_of(fv, "object id")};
         return img.free_record(static_cast<s64>(dir)) ||
                fail(why, "free /streams");
       }},

      // Its other names, in /docs and at the root, stay; so does the file.
      {"a directory of hard links freed", "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 dir = rec_of(fv, "dir links");
         fx->gone = {dir};
         return img.free_record(static_cast<s64>(dir)) ||
                fail(why, "free /links");
       }},

      // The directory still lists the file: only the number is wrong.
      {"a name whose parent reference has a stale sequence number", "orphan",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return img.edit_file_name(
                    static_cast<s64>(rec_of(fv, "size small.txt")), [](u8* v) {
                      const u64 p = le_u64(v, dmg::kFnParent);
                      le_put_u64(v, dmg::kFnParent, p + (u64{1} << 48));
                    }) ||
                fail(why, "small.txt has no name");
       }},

      {"a file record whose one name is gone", "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size resident.bin");
         fx->moved = {f};
         return cut_attr(img, f, 0x30, why) &&
                remove_dir_entry(img, rec_of(fv, "dir docs"), "resident.bin",
                                 why);
       }},

      {"a file whose one name is in the DOS name space", "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size tiny.txt");
         fx->moved = {f};
         return set_name_space(img, rec_of(fv, "dir docs"), f, "tiny.txt", 2,
                               why);
       }},

      {"a directory whose one name is in the DOS name space", "orphan",
       kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 d = rec_of(fv, "dir still");
         fx->moved = {d};
         return set_name_space(img, rec_of(fv, "dir er"), d, "still", 2, why);
       }},

      {"a name whose parent is a regular file", "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 tiny = rec_of(fv, "size tiny.txt");
         const u64 empty = rec_of(fv, "size empty.txt");
         const std::vector<u8> er = img.record(static_cast<s64>(empty));
         if (er.empty()) return fail(why, "empty.txt unreadable");
         const u64 ref = empty | u64{le_u16(er.data(), dmg::kRecSeq)} << 48;
         fx->moved = {tiny};
         return img.edit_file_name(static_cast<s64>(tiny), [ref](u8* v) {
           le_put_u64(v, dmg::kFnParent, ref);
         });
       }},

      {"a name whose parent lies past the MFT", "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string*) {
         const u64 res = rec_of(fv, "size resident.bin");
         fx->moved = {res};
         return img.edit_file_name(static_cast<s64>(res), [](u8* v) {
           le_put_u64(v, dmg::kFnParent, u64{1} << 48 | 0x100000);
         });
       }},

      // The old root's index blocks are left to the allocation check.
      {"the root directory's record fails the attribute test",
       "tree+rebuild+alloc", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(5);
         const s64 a = Img::find_attr(r, 0x10);
         if (a < 0) return fail(why, "no root $STANDARD_INFORMATION");
         return img.edit_record(5, [a](std::vector<u8>& b) {
           le_put_u32(b.data(), static_cast<std::size_t>(a), 0x15);
         });
       }},

      // A rebuild builds the new index beside the old one: whatever makes
      // it fail, the old index stays; damage in the index attributes
      // themselves goes with them.
      {"the root's $INDEX_ALLOCATION highest VCN one past its runs",
       "tree+rebuild+alloc", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(5);
         const s64 a = Img::find_attr(r, 0xA0, kI30);
         if (a < 0) return fail(why, "no root $INDEX_ALLOCATION");
         return img.edit_record(5, [a](std::vector<u8>& b) {
           const std::size_t at = static_cast<std::size_t>(a) + 0x18;
           le_put_s64(b.data(), at, le_s64(b.data(), at) + 1);
         });
       }},

      {"the root's $BITMAP flagged non-resident", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(5);
         const s64 a = Img::find_attr(r, 0xB0, kI30);
         if (a < 0) return fail(why, "no root $BITMAP");
         return img.edit_record(5, [a](std::vector<u8>& b) {
           b[static_cast<std::size_t>(a) + dmg::kAttrNonResident] = 1;
         });
       }},

      {"the root's own $FILE_NAME with a name length of 0",
       "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return img.edit_file_name(5, [](u8* v) { v[dmg::kFnNameLength] = 0; }) ||
                fail(why, "no root $FILE_NAME");
       }},

      {"the root's own $FILE_NAME cut out", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return cut_attr(img, 5, 0x30, why);
       }},

      {"$Extend's own $FILE_NAME with a name length of 0", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return img.edit_file_name(11, [](u8* v) { v[dmg::kFnNameLength] = 0; }) ||
                fail(why, "no $Extend $FILE_NAME");
       }},

      // Bytes 10 to 26 of the header zeroed: name offset, flags, instance,
      // value length and offset; the name no longer reads as $I30.
      {"a directory's $INDEX_ROOT header zeroed", "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 docs = static_cast<s64>(rec_of(fv, "dir docs"));
         const std::vector<u8> r = img.record(docs);
         const s64 a = Img::find_attr(r, 0x90, kI30);
         if (a < 0) return fail(why, "no /docs $INDEX_ROOT");
         return img.edit_record(docs, [a](std::vector<u8>& b) {
           std::memset(&b[static_cast<std::size_t>(a) + 10], 0, 17);
         });
       }},

      // What a stop inside a rebuild that deleted the index attributes one
      // by one left: /many's extension record that held its root, emptied
      // and freed, still named by the attribute list of its base.
      {"a directory whose index root went with its freed extension record",
       "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const s64 h = img.holder(many, 0x90, kI30);
         if (h == many) return fail(why, "the root of /many is in its base");
         return cut_attr(img, static_cast<u64>(h), 0x90, why, kI30) &&
                img.free_record(h);
       }},

      // What a stop left after the base record was written without it and
      // before the record was given up: an extension record in use that
      // the base's attribute list does not name.
      {"an extension record its base does not list", "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const s64 h = img.holder(many, 0x30);
         const s64 r = testing::damage_free_record(img);
         if (h == many || r < 0) return fail(why, "no extension or free record");
         const std::vector<u8> copy = img.record(h);
         return img.edit_record(r,
                                [&copy](std::vector<u8>& b) {
                                  const u32 self = le_u32(b.data(), 0x2C);
                                  b = copy;
                                  le_put_u32(b.data(), 0x2C, self);
                                }) &&
                img.set_record_bit(r, 1);
       }},

      {"a torn in-use file record", "tree+orphan+alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string*) {
         const u64 f = rec_of(fv, "size two-clusters.bin");
         fx->gone = {f};
         return img.tear_record(static_cast<s64>(f));
       }},

      {"a torn in-use file record, plain record scan (-O)",
       "tree+orphan+alloc",
       kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string*) {
         const u64 f = rec_of(fv, "size two-clusters.bin");
         fx->gone = {f};
         return img.tear_record(static_cast<s64>(f));
       },
       {"-O"}},

      {"a base record freed under its extension records", "tree+orphan+alloc",
       kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "fragmented a");
         fx->gone = {f};
         return img.free_record(static_cast<s64>(f)) ||
                fail(why, "free fragmented-a");
       }},

      // The allocation check cannot mark the run: the stream is emptied,
      // the file and its name stay.
      {"a file's run with a negative LCN", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size several.bin");
         fx->streams_lost = {{f, ""}};
         const std::vector<u8> r = img.record(static_cast<s64>(f));
         const s64 a = Img::find_attr(r, 0x80);
         if (a < 0 || !r[static_cast<std::size_t>(a) + dmg::kAttrNonResident])
           return fail(why, "several.bin is not non-resident");
         const std::size_t p = static_cast<std::size_t>(a) +
                               le_u16(r.data(), static_cast<std::size_t>(a) +
                                                    dmg::kAttrPairsOffset);
         const std::size_t top = p + (r[p] & 0xF) + (r[p] >> 4);
         return img.edit_record(static_cast<s64>(f),
                                [top](std::vector<u8>& b) { b[top] = 0xFF; });
       }},

      {"a file's run past the end of the volume", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size several.bin");
         fx->streams_lost = {{f, ""}};
         const s64 n = run_clusters(img, f, 0x80, {});
         return img.set_one_run(f, 0x80, {}, img.cluster_count() - n / 2, n) ||
                fail(why, "no room for the new pairs");
       }},

      // The stream spans the base record and extension records through
      // its attribute list; a later piece is damaged.
      {"a fragmented file's later extent with a negative LCN", "alloc",
       kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "fragmented a");
         fx->streams_lost = {{f, ""}};
         const std::vector<u8> list = img.attr_value(static_cast<s64>(f), 0x20);
         s64 holder = -1;
         for (std::size_t at = 0; le_fits(list.size(), at, 0x1A);) {
           const u16 len = le_u16(list.data(), at + 4);
           if (len < 0x1A) break;
           if (le_u32(list.data(), at) == 0x80 && list[at + 6] == 0 &&
               le_s64(list.data(), at + 8) > 0)
             holder = static_cast<s64>(le_u64(list.data(), at + 0x10) &
                                       ((u64{1} << 48) - 1));
           at += len;
         }
         // With 4 KiB records the runs fit the base record.
         if (holder < 0 || holder == static_cast<s64>(f)) {
           if (img.geometry().record_bytes <= 1024)
             return fail(why, "no later extent in an extension record");
           fx->applies = false;
           return true;
         }
         const std::vector<u8> r = img.record(holder);
         const s64 a = Img::find_attr(r, 0x80);
         if (a < 0) return fail(why, "no $DATA in the extension record");
         const std::size_t p =
             static_cast<std::size_t>(a) +
             le_u16(r.data(), static_cast<std::size_t>(a) + dmg::kAttrPairsOffset);
         // The first real run: its LCN field's top byte makes it negative.
         std::size_t q = p;
         while (q < r.size() && r[q] && !(r[q] >> 4))
           q += 1 + (r[q] & 0xF);
         if (q >= r.size() || !r[q]) return fail(why, "the extent has no run");
         const std::size_t top = q + (r[q] & 0xF) + (r[q] >> 4);
         return img.edit_record(holder,
                                [top](std::vector<u8>& b) { b[top] = 0xFF; });
       }},

      {"a named stream's run past the end of the volume", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "streams");
         fx->streams_lost = {{f, "big"}};
         const s64 n = run_clusters(img, f, 0x80, kBig);
         return img.set_one_run(f, 0x80, kBig, img.cluster_count() - 1, n) ||
                fail(why, "no room for the new pairs");
       }},

      {"a named stream's run with a negative LCN", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "streams");
         fx->streams_lost = {{f, "big"}};
         return img.set_one_run(f, 0x80, kBig, -7,
                                run_clusters(img, f, 0x80, kBig)) ||
                fail(why, "no room for the new pairs");
       }},

      {"a named stream whose mapping pairs do not decode", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "streams");
         fx->streams_lost = {{f, "big"}};
         const std::vector<u8> r = img.record(static_cast<s64>(f));
         const s64 a = Img::find_attr(r, 0x80, kBig);
         if (a < 0 || !r[static_cast<std::size_t>(a) + dmg::kAttrNonResident])
           return fail(why, "no non-resident stream 'big'");
         const std::size_t p =
             static_cast<std::size_t>(a) +
             le_u16(r.data(), static_cast<std::size_t>(a) + dmg::kAttrPairsOffset);
         // A length field of nine bytes.
         return img.edit_record(static_cast<s64>(f), [p](std::vector<u8>& b) {
           b[p] = static_cast<u8>((b[p] & 0xF0) | 0x9);
         });
       }},

      // Other attributes than $DATA: the damaged one goes, the file stays.
      {"an $EA's run with a negative LCN", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "object id");
         fx->attrs_lost = {{f, 0xE0}, {f, 0xD0}};
         return move_runs_to(img, f, 0xE0, {}, -7, why);
       }},

      {"an $EA whose mapping pairs do not decode", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "object id");
         fx->attrs_lost = {{f, 0xE0}, {f, 0xD0}};
         return garble_pairs(img, f, 0xE0, {}, why);
       }},

      {"a $LOGGED_UTILITY_STREAM's run past the end of the volume", "alloc",
       kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "object id");
         fx->attrs_lost = {{f, 0x100}};
         return move_runs_to(img, f, 0x100, kEfs, kPastEnd, why);
       }},

      {"a reparse point's run with a negative LCN", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 f = rec_of(fv, "size small.txt");
         return on_volume(img, why,
                          [f](Volume* vol) {
                            // Too large for any record: non-resident.
                            std::vector<u8> value(5000, 0x6B);
                            le_put_u32(value.data(), 0, 0x00000123);
                            le_put_u16(value.data(), 4,
                                       static_cast<u16>(value.size() - 8));
                            Inode* ni = inode_fetch(vol, f);
                            const bool ok =
                                ni && reparse_value_set(ni, value.data(),
                                                        value.size(), 0) == 0;
                            if (ni && inode_release(ni) != 0) return false;
                            return ok;
                          }) &&
                move_runs_to(img, f, 0xC0, {}, -7, why);
       }},

      {"a security descriptor whose mapping pairs do not decode", "alloc",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 f = rec_of(fv, "size empty.txt");
         return on_volume(img, why,
                          [f](Volume* vol) {
                            // Its own descriptor, grown past any record.
                            Inode* ni = inode_fetch(vol, f);
                            AttrHandle* h =
                                ni ? attr_acquire(ni, 0x50, EmptyName, 0)
                                   : nullptr;
                            const bool ok = h && attr_set_size(h, 5000) == 0;
                            if (h) attr_release(h);
                            if (ni && inode_release(ni) != 0) return false;
                            return ok;
                          }) &&
                garble_pairs(img, f, 0x50, {}, why);
       }},

      // A directory's index that cannot be accounted for is built again
      // from its children's names. The walk rebuilds what it lists; a walk
      // from /docs (-F) leaves /many to the allocation check.
      {"a directory's $I30 allocation with a negative LCN, -F /docs",
       "alloc+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return move_runs_to(img, fv.many_record, 0xA0, kI30, -7, why);
       },
       {"-F", "/docs"}},

      {"a directory's $I30 allocation past the end of the volume, -F /docs",
       "alloc+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return move_runs_to(img, fv.many_record, 0xA0, kI30, kPastEnd, why);
       },
       {"-F", "/docs"}},

      {"a directory's $I30 allocation whose mapping pairs do not decode, "
       "-F /docs",
       "alloc+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return garble_pairs(img, fv.many_record, 0xA0, kI30, why);
       },
       {"-F", "/docs"}},

      // $Extend's view indexes start again empty; the object-id pass puts
      // every file's id back into $O.
      {"$ObjId's $O allocation with a negative LCN", "alloc+metadata",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         if (!many_object_ids(img, fv, why)) return false;
         const s64 objid = extend_file(img, "$ObjId");
         if (objid < 0) return fail(why, "no $ObjId in $Extend");
         return move_runs_to(img, static_cast<u64>(objid), 0xA0, kO, -7, why);
       }},

      {"$Reparse's $R allocation whose mapping pairs do not decode",
       "alloc+metadata", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         if (!many_reparse_points(img, fv, why)) return false;
         const s64 reparse = extend_file(img, "$Reparse");
         if (reparse < 0) return fail(why, "no $Reparse in $Extend");
         return garble_pairs(img, static_cast<u64>(reparse), 0xA0, kR, why);
       }},

      {"$Quota's $Q allocation past the end of the volume", "alloc",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         if (!many_quota_records(img, why)) return false;
         const s64 quota = extend_file(img, "$Quota");
         if (quota < 0) return fail(why, "no $Quota in $Extend");
         return move_runs_to(img, static_cast<u64>(quota), 0xA0, kQ, kPastEnd,
                             why);
       }},

      {"$Bitmap: a live file's cluster cleared", "alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 lcn =
             img.first_lcn(static_cast<s64>(rec_of(fv, "size bigger.bin")));
         if (lcn < 0 || img.cluster_bit(lcn) != 1)
           return fail(why, "bigger.bin has no marked first cluster");
         return img.set_cluster_bit(lcn, 0);
       }},

      {"$Bitmap: a free run set", "alloc", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const s64 clusters = img.cluster_count();
         s64 start = clusters * 3 / 4, run = 0;
         for (; start + run < clusters && run < 16;)
           run = img.cluster_bit(start + run) == 0 ? run + 1
                                                   : (start += run + 1, 0);
         if (run < 16) return fail(why, "no free run");
         for (s64 k = 0; k < 16; ++k)
           if (!img.set_cluster_bit(start + k, 1)) return false;
         return true;
       }},

      {"MFT bitmap: an in-use record's bit clear", "metadata", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 f = rec_of(fv, "size small.txt");
         if (img.record_bit(static_cast<s64>(f)) != 1)
           return fail(why, "bit not set");
         return img.set_record_bit(static_cast<s64>(f), 0);
       }},

      {"MFT bitmap: an in-use record with clusters, its bit clear",
       "metadata+alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 f = rec_of(fv, "size several.bin");
         if (img.record_bit(static_cast<s64>(f)) != 1)
           return fail(why, "bit not set");
         return img.set_record_bit(static_cast<s64>(f), 0);
       }},

      // Neither oakform nor Windows sets the bits of records 16 to 23.
      {"MFT bitmap: a free reserved record's bit set", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> rec = img.record(20);
         if (rec.empty() || (le_u16(rec.data(), dmg::kRecFlags) & 1) ||
             img.record_bit(20) != 0)
           return fail(why, "record 20 is not free");
         return img.set_record_bit(20, 1);
       }},

      {"MFT bitmap: a free record's bit set", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const s64 r = testing::damage_free_record(img);
         if (r < 0) return fail(why, "no free formatted record");
         return img.set_record_bit(r, 1);
       }},

      {"a torn free record", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const s64 r = testing::damage_free_record(img);
         if (r < 0) return fail(why, "no free formatted record");
         return img.tear_record(r);
       }},

      {"$AttrDef missing an entry", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         std::vector<u8> table = img.attr_value(4, 0x80);
         constexpr std::size_t kRow = 160;
         std::size_t row = 0;
         while (row + kRow <= table.size() &&
                le_u32(table.data(), row + 0x80) != 0xB0)
           row += kRow;
         if (row + kRow > table.size()) return fail(why, "no $BITMAP row");
         std::memmove(&table[row], &table[row + kRow],
                      table.size() - row - kRow);
         std::memset(&table[table.size() - kRow], 0, kRow);
         return img.attr_patch(4, 0x80, {}, 0, table);
       }},

      {"$Secure: an $SII entry removed", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = leaf_entry(img, 9, kSii);
         if (!spot) return fail(why, "no $SII leaf entry");
         return img.remove_entry(9, kSii, *spot);
       }},

      {"$Secure: an $SDH key corrupted", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = leaf_entry(img, 9, kSdh);
         if (!spot) return fail(why, "no $SDH leaf entry");
         return img.edit_entry(9, kSdh, *spot, [](u8* e) {
           le_put_u32(e, dmg::kEntryKey,
                      le_u32(e, dmg::kEntryKey) ^ 0x5A5A5A5A);
         });
       }},

      {"a missing $OBJECT_ID index entry", "metadata", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const auto at = img.dir_entry(11, "$ObjId");
         if (!at) return fail(why, "no $ObjId in $Extend");
         const std::vector<u8> ext =
             at->vcn == DamageEntrySpot::kIndexRoot
                 ? img.record(img.holder(11, 0x90, kI30))
                 : img.index_block(11, kI30, at->vcn);
         const s64 objid = static_cast<s64>(le_u64(ext.data(), at->off) &
                                            ((u64{1} << 48) - 1));
         const testing::FixtureFile* f = fv.file_labelled("streams");
         if (!f || f->object_id.size() != 16) return fail(why, "no object id");
         const auto spot = leaf_entry(img, objid, kO, [f](const u8* e) {
           return std::memcmp(e + dmg::kEntryKey, f->object_id.data(), 16) == 0;
         });
         if (!spot) return fail(why, "object id not in $O");
         return img.remove_entry(objid, kO, *spot);
       }},

      // Not repaired, but never read past its 8 bytes.
      {"an $OBJECT_ID value of 8 bytes", "metadata", kNoChange,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const u64 f = rec_of(fv, "object id");
         const std::vector<u8> r = img.record(static_cast<s64>(f));
         const s64 a = Img::find_attr(r, 0x40);
         if (a < 0) return fail(why, "no $OBJECT_ID");
         return img.edit_record(static_cast<s64>(f), [a](std::vector<u8>& b) {
           le_put_u32(b.data(),
                      static_cast<std::size_t>(a) + dmg::kAttrValueLength, 8);
         });
       }},

      {"$Extend unreadable", "metadata+tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string*) {
         return img.tear_record(11);
       }},

      // What a stop between an old reset of the record and its new layout
      // left: $Extend not in use, its files still naming it.
      {"$Extend's record not in use", "metadata+tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return img.free_record(11) || fail(why, "free $Extend");
       }},

      // What a stop between taking the root's entry of $Extend out and
      // putting it back left: no walk reaches a system record no directory
      // names.
      {"the root's entry of $Extend removed", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return remove_dir_entry(img, 5, "$Extend", why);
       }},

      {"$BadClus without its $Bad stream", "alloc", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return break_bad_stream(img, why);
       }},

      // The clean-up still deletes the hibernation file, and the failure
      // stays the run's status.
      {"hibernation data and $BadClus without its $Bad stream", "driver",
       kFails,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return add_hiberfile(img, why) && break_bad_stream(img, why);
       }},

      // A check of whether the volume mounts keeps the hibernated session.
      {"hibernation data, -m", "driver", kNoChange,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return add_hiberfile(img, why);
       },
       {"-m"}},
  };
  return cases;
}

void require_tools() {
  for (const char* t : {"fsstat", "fls", "cp"})
    OAK_REQUIRE(testing::have_program(t), std::string("needs ") + t);
}

// The table runs in this many parts per geometry, each taking every
// kTableParts-th row, so that the parts run side by side.
constexpr int kTableParts = 2;

// The parameter is an index into testing::damage_geometries().
class DamageTable : public ::testing::TestWithParam<int> {};

TEST_P(DamageTable, EveryCasePassesTheFiveChecks) {
  require_tools();
  if (HasFatalFailure() || IsSkipped()) return;
  const int part = GetParam() % kTableParts;
  const testing::DamageGeometry& g =
      testing::damage_geometries()[GetParam() / kTableParts];
  std::string why;
  const DamageBase* base = testing::damage_base(OAKFORM_PATH, g, &why);
  ASSERT_NE(base, nullptr) << g.name << ": " << why;
  const testing::DamagePrograms progs{OAKRUN_PATH};
  std::vector<std::string> known;
  // OAK_DAMAGE_ROW=TEXT runs only the rows whose name holds TEXT.
  const char* only = std::getenv("OAK_DAMAGE_ROW");
  int row = -1;
  for (const DamageCase& c : damage_cases()) {
    if (++row % kTableParts != part) continue;
    if (only && !std::strstr(c.name, only)) continue;
    const std::vector<std::string> bad =
        testing::damage_run_case(*base, c, progs);
    std::string text;
    for (const std::string& b : bad) text += "\n    " + b;
    const auto gap = kKnownFailing.find(c.name);
    if (row_pending(c) || gap != kKnownFailing.end()) {
      const std::string why =
          gap != kKnownFailing.end() ? gap->second : std::string(c.pass);
      known.push_back(std::string(c.name) + " [" + why + "]" +
                      (bad.empty() ? ": passes now" : ":" + text));
      continue;
    }
    EXPECT_TRUE(bad.empty()) << g.name << ": " << c.name << text;
  }
  if (!known.empty()) {
    std::printf("[ pending  ] %s: rows known to fail (%zu):\n", g.name,
                known.size());
    for (const std::string& k : known) std::printf("  %s\n", k.c_str());
  }
}

std::string geometry_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Default", "Clusters512", "Records4K"};
  return std::string(names[info.param / kTableParts]) + "_" +
         std::to_string(info.param % kTableParts);
}

INSTANTIATE_TEST_SUITE_P(Geometries, DamageTable,
                         ::testing::Range(0, 3 * kTableParts), geometry_name);

// --- Stops inside the repair.

using testing::FaultDevice;

// A device whose bytes start as those of `under` and that holds only what
// is written to it: a stop, a run and its check each cost the pages they
// touch, not a copy of the image.
std::shared_ptr<FaultDevice> layered_device(
    const std::shared_ptr<FaultDevice>& under, s64 size = 0) {
  return std::make_shared<FaultDevice>(
      size ? size : under->size(), [under](s64 offset, u8* out, s64 count) {
        under->read_back(offset, out, count);
      });
}

// The paths of the fixture that resolve to their file with its content on
// the volume of `under` (all of them on an intact one); the findings of the
// volume check that are not leaks go to *leaks_only when it is given.
std::set<std::string> readable_paths(const std::shared_ptr<FaultDevice>& under,
                                     const FixtureVolume& fv,
                                     std::vector<std::string>* leaks_only,
                                     const DamageEffect& fx = {}) {
  std::set<std::string> out;
  auto fd = layered_device(under);
  Volume* vol = vol_attach_device(fd->dev(), MF_READ_ONLY);
  if (!vol) return out;
  for (const testing::FixtureFile& f : fv.files) {
    if (!testing::damage_content(vol, f, fx.streams_lost, fx.attrs_lost)
             .empty())
      continue;
    for (const testing::FixtureName* n : fv.names_of(f.record))
      if (testing::damage_lookup(vol, n->path()) == static_cast<s64>(f.record))
        out.insert(n->path());
  }
  if (leaks_only && vol_count_free(vol) == 0) {
    for (const std::string& item : testing::volume_check(vol).items)
      if (!testing::damage_is_leak(item)) leaks_only->push_back(item);
    // An extension record in use that its base does not list holds what
    // no reader finds: a record lost to the volume.
    const u64 records =
        static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
    std::vector<u8> rec(vol->record_bytes);
    for (u64 r = 16; r < records; ++r) {
      if (mft_read_one(vol, r, rec.data()) != 0 ||
          !(FileRecord::flags(rec.data()) & FR_IN_USE) ||
          FileRecord::base_reference(rec.data()) == 0)
        continue;
      Inode* b = inode_fetch(vol, mref_record(FileRecord::base_reference(rec.data())));
      bool listed = false;
      for (u32 off = 0; b && off + 0x20 <= b->alist_bytes;) {
        const u8* e = b->alist_copy + off;
        if (mref_record(AlistEntry::file_ref(e)) == r) listed = true;
        if (AlistEntry::length(e) == 0) break;
        off += AlistEntry::length(e);
      }
      if (b) inode_release(b);
      if (!listed)
        leaks_only->push_back("extension record " + std::to_string(r) +
                              " is not in its base's list");
    }
  }
  vol_teardown(vol);
  return out;
}

// The paths of `want` that `got` lacks: how many, and the first few.
std::string missing_from(const std::set<std::string>& want,
                         const std::set<std::string>& got) {
  std::string shown;
  int missing = 0;
  for (const std::string& p : want) {
    if (got.count(p)) continue;
    if (++missing <= 3) shown += " " + p.substr(0, 60);
  }
  return missing ? std::to_string(missing) + " missing:" + shown : "";
}

// The rows whose repair is stopped at every one of its writes, in turn:
// the rebuild of a directory with an attribute list and several blocks, of
// the root, of a small directory, $Extend made anew, a damaged attribute
// dropped from its file and a view index of $Extend made anew empty. (The
// journal reset of a recovery writes the whole log, page by page, alike.)
const char* const kSweepRows[] = {
    "a torn INDX block in a large directory",
    "a root entry with a stale sequence number",
    "an entry with a stale sequence number",
    "$Extend unreadable",
    "an $EA's run with a negative LCN",
    "$Quota's $Q allocation past the end of the volume",
};

// What of a volume is missing from the one on a device: "" when nothing.
using LostCheck = std::function<std::string(const std::shared_ptr<FaultDevice>&)>;

// oakrun in this process on the volume of `damaged`, stopped at its n-th
// write (every n) as a power failure stops it, or reaching its time limit
// there (the run then ends 0): after the stop `lost_after_stop` finds
// nothing missing; the next run ends 0, after which `lost_after_repair`
// finds nothing missing; and a dry run after that finds nothing to do.
void stop_at_every_write(const std::shared_ptr<FaultDevice>& damaged,
                         const LostCheck& lost_after_stop,
                         const LostCheck& lost_after_repair) {
  int writes = 0;
  {
    auto fd = layered_device(damaged);
    ASSERT_EQ(testing::damage_run_in_process(*fd, {}), 0);
    writes = fd->writes();
  }
  ASSERT_GT(writes, 0);
  for (int n = 1; n <= writes; ++n) {
    for (const bool kill : {true, false}) {
      SCOPED_TRACE((kill ? "stopped at write " : "time limit at write ") +
                   std::to_string(n) + " of " + std::to_string(writes));
      auto first = layered_device(damaged);
      CheckRun* current = nullptr;
      first->on_write([&current, n, kill](int w) {
        if (kill) return w >= n ? EIO : 0;
        if (w == n && current) current->timed_out = 1;
        return 0;
      });
      const int status = testing::damage_run_in_process(
          *first, {}, [&current](CheckRun* r) { current = r; });
      first->on_write(nullptr);
      if (!kill) {
        EXPECT_EQ(status, 0);
      }
      EXPECT_EQ(lost_after_stop(first), "");
      auto second = layered_device(first);
      EXPECT_EQ(testing::damage_run_in_process(*second, {}), 0);
      EXPECT_EQ(lost_after_repair(second), "");
      auto third = layered_device(second);
      EXPECT_EQ(testing::damage_run_in_process(*third, {"-s"}), 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The fixture rows: after a stop every name that read before it still
// reads; after the next run every name and content of the fixture does,
// with at most leaks.
TEST(DamageStops, ARepairStoppedAtAnyWriteLosesNothingAndTheNextRunEndsIt) {
  const testing::DamageGeometry& g = testing::damage_geometries()[0];
  std::string why;
  const DamageBase* base = testing::damage_base(OAKFORM_PATH, g, &why);
  ASSERT_NE(base, nullptr) << why;
  auto intact = std::make_shared<FaultDevice>(base->img->size());
  intact->memory() = base->img->read_all();
  const std::set<std::string> all = readable_paths(intact, base->fv, nullptr);
  ASSERT_FALSE(all.empty());
  for (const char* row : kSweepRows) {
    SCOPED_TRACE(row);
    const DamageCase* c = nullptr;
    for (const DamageCase& d : damage_cases())
      if (std::strcmp(d.name, row) == 0) c = &d;
    ASSERT_NE(c, nullptr);
    auto damaged = std::make_shared<FaultDevice>(intact->size());
    DamageEffect fx;
    {
      TempFile img(0, "oak-damage-stop");
      img.write(0, intact->memory().data(),
                static_cast<s64>(intact->memory().size()));
      DamageImage di(img);
      ASSERT_TRUE(c->patch(di, base->fv, &fx, &why)) << why;
      damaged->memory() = img.read_all();
    }
    ASSERT_TRUE(fx.gone.empty() && fx.moved.empty());
    const std::set<std::string> before =
        readable_paths(damaged, base->fv, nullptr, fx);
    stop_at_every_write(
        damaged,
        [&](const std::shared_ptr<FaultDevice>& fd) {
          return missing_from(before,
                              readable_paths(fd, base->fv, nullptr, fx));
        },
        [&](const std::shared_ptr<FaultDevice>& fd) {
          std::vector<std::string> not_leaks;
          std::string lost =
              missing_from(all, readable_paths(fd, base->fv, &not_leaks, fx));
          for (const std::string& f : not_leaks) lost += "\n" + f;
          return lost;
        });
    if (HasFailure()) return;
  }
}

// Every path the library reaches from the root (Win32 and DOS names
// alike) with the record it names and, for a file past the system ones
// (whose data a repair changes), a hash of its unnamed data.
std::set<std::string> tree_of(const std::shared_ptr<FaultDevice>& under) {
  std::set<std::string> out;
  auto fd = layered_device(under);
  Volume* vol = vol_attach_device(fd->dev(), MF_READ_ONLY);
  if (!vol) return out;
  std::vector<std::pair<std::string, u64>> todo = {{"", 5}};
  std::set<u64> seen = {5};
  while (!todo.empty()) {
    const auto [path, record] = todo.back();
    todo.pop_back();
    Inode* dir = inode_fetch(vol, record);
    if (!dir) continue;
    const auto entries = testing::damage_listing(dir);
    inode_release(dir);
    for (const auto& [name, mref] : entries) {
      std::string text;
      for (u16 u : name) text += u < 0x80 ? std::string(1, static_cast<char>(u))
                                          : "\\u" + std::to_string(u);
      if (text == "." || text == "..") continue;
      const u64 child = mref_record(mref);
      Inode* ni = inode_fetch(vol, child);
      if (!ni) continue;
      std::string what = path + "/" + text + " " + std::to_string(child);
      if (FileRecord::flags(ni->record) & FR_DIRECTORY) {
        if (seen.insert(child).second) todo.push_back({path + "/" + text, child});
      } else if (AttrHandle* h = child >= 16 ? attr_acquire(ni, AT_DATA,
                                                           EmptyName, 0)
                                             : nullptr) {
        std::vector<u8> data(static_cast<std::size_t>(std::max<s64>(h->data_size, 0)));
        if (attr_read_at(h, 0, h->data_size, data.data()) == h->data_size)
          what += " " + std::to_string(testing::fixture_hash(data));
        attr_release(h);
      }
      inode_release(ni);
      out.insert(what);
    }
  }
  vol_teardown(vol);
  return out;
}

// A Windows volume: its root rebuilt, and its $Extend (with $RmMetadata and
// the transaction log below it) made anew. Nothing the library read before
// is lost at any stop, and after the next run it reads the whole tree.
TEST(DamageStops, AWindowsVolumeLosesNothingAtAnyStop) {
  auto img = testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(img != nullptr,
              std::string("needs testdata/") + testing::kWindowsSmallVolume);
  auto file = std::shared_ptr<FaultDevice>(FaultDevice::over_file(img->path()));
  ASSERT_EQ(file->open(O_RDONLY), 0);
  auto intact = layered_device(file, img->size());
  const std::set<std::string> all = tree_of(intact);
  ASSERT_GT(all.size(), 20u);
  struct Row {
    const char* what;
    std::function<bool(DamageImage&)> patch;
  };
  const Row rows[] = {
      {"a root entry with a stale sequence number",
       [](DamageImage& di) {
         const auto spot = di.dir_entry(5, "test");
         return spot && di.edit_entry(5, kI30, *spot, [](u8* e) {
           le_put_u16(e, 6, static_cast<u16>(le_u16(e, 6) + 1));
         });
       }},
      {"$Extend unreadable", [](DamageImage& di) { return di.tear_record(11); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFile copy(0, "oak-damage-windows");
    ASSERT_EQ(testing::run_program({testing::program_path("cp"),
                                    "--sparse=always", img->path(),
                                    copy.path()})
                  .status,
              0);
    DamageImage di(copy);
    ASSERT_TRUE(row.patch(di));
    auto file_copy =
        std::shared_ptr<FaultDevice>(FaultDevice::over_file(copy.path()));
    ASSERT_EQ(file_copy->open(O_RDONLY), 0);
    auto damaged = layered_device(file_copy, copy.size());
    const std::set<std::string> before = tree_of(damaged);
    auto lost = [](const std::set<std::string>& want) {
      return [&want](const std::shared_ptr<FaultDevice>& fd) {
        return missing_from(want, tree_of(fd));
      };
    };
    stop_at_every_write(damaged, lost(before), lost(all));
    if (HasFailure()) return;
  }
}

// The names a directory lists, on the volume of `fd` (empty when it does
// not open).
std::set<std::vector<u16>> listed_names(const std::shared_ptr<FaultDevice>& fd,
                                        u64 record) {
  std::set<std::vector<u16>> out;
  auto view = layered_device(fd);
  Volume* vol = vol_attach_device(view->dev(), MF_READ_ONLY);
  if (!vol) return out;
  if (Inode* d = inode_fetch(vol, record)) {
    for (const auto& entry : testing::damage_listing(d))
      out.insert(entry.first);
    inode_release(d);
  }
  vol_teardown(vol);
  return out;
}

// $Extend made anew lists every file it held, and the root lists $Extend:
// the damage table sees only the fixture's own files.
TEST(DamageSystemDirs, ExtendMadeAnewListsTheFilesItHeld) {
  std::string why;
  const DamageBase* base =
      testing::damage_base(OAKFORM_PATH, testing::damage_geometries()[0], &why);
  ASSERT_NE(base, nullptr) << why;
  auto intact = std::make_shared<FaultDevice>(base->img->size());
  intact->memory() = base->img->read_all();
  const std::set<std::vector<u16>> held = listed_names(intact, 11);
  ASSERT_GE(held.size(), 3u);
  const std::vector<u16> extend = testing::damage_utf16("$Extend");
  for (const char* row : {"$Extend unreadable", "$Extend's record not in use",
                          "the root's entry of $Extend removed"}) {
    SCOPED_TRACE(row);
    const DamageCase* c = nullptr;
    for (const DamageCase& d : damage_cases())
      if (std::strcmp(d.name, row) == 0) c = &d;
    ASSERT_NE(c, nullptr);
    TempFile img(0, "oak-damage-extend");
    img.write(0, intact->memory().data(),
              static_cast<s64>(intact->memory().size()));
    DamageImage di(img);
    DamageEffect fx;
    ASSERT_TRUE(c->patch(di, base->fv, &fx, &why)) << why;
    auto damaged = std::make_shared<FaultDevice>(img.size());
    damaged->memory() = img.read_all();
    auto run = layered_device(damaged);
    EXPECT_EQ(testing::damage_run_in_process(*run, {}), 0);
    EXPECT_EQ(listed_names(run, 11), held);
    EXPECT_EQ(listed_names(run, 5).count(extend), 1u);
  }
}

// What Windows writes is not damage: oakrun ends 0 on both volumes and
// writes nothing, and neither does a dry run.
TEST(DamageWindows, WindowsVolumesAreClean) {
  for (const char* name :
       {testing::kWindowsSmallVolume, testing::kWindowsCompressedVolume}) {
    auto img = testing::unpack_test_volume(name);
    OAK_REQUIRE(img != nullptr, std::string("needs testdata/") + name);
    // Taken before both runs and compared once after them, so a write by either the dry run or the
    // real one shows up.
    const std::string before = testing::image_fingerprint(*img);
    ProgramResult r = testing::damage_oakrun(OAKRUN_PATH, {"-s"}, img->path());
    EXPECT_EQ(r.status, 0) << name << " (-s)";
    r = testing::damage_oakrun(OAKRUN_PATH, {}, img->path());
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(testing::image_fingerprint(*img), before) << name;
  }
}

// A small tree on 64 KiB clusters (the library-made fixture would need tens
// of MiB of data there): /docs with two files and /docs/sub with one.
std::unique_ptr<DamageBase> large_cluster_base(std::string* why) {
  auto base = std::make_unique<DamageBase>();
  base->img = std::make_unique<TempFile>(s64{48} << 20, "oak-damage-64k");
  const ProgramResult f =
      testing::format_image(*base->img, {"-c", "65536"});
  if (f.status != 0) {
    *why = "oakform: " + f.out;
    return nullptr;
  }
  Volume* vol = vol_mount_path(base->img->path().c_str(), 0);
  if (!vol) {
    *why = std::string("mount: ") + std::strerror(errno);
    return nullptr;
  }
  testing::FixtureVolume& fv = base->fv;
  bool ok = true;
  auto add = [&](u64 dir, const std::string& dir_path, const std::string& name,
                 u32 type, std::size_t size, const std::string& label) {
    Inode* d = ok ? inode_fetch(vol, dir) : nullptr;
    std::vector<u8> content(size);
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<u8>(i * 13 + name.size());
    u64 rec = 0;
    ok = d && testing::damage_add_file(&fv, d, dir_path, name, type, content,
                                       &rec, why);
    if (d && inode_release(d) != 0) ok = false;
    if (ok) fv.files.back().label = label;
    return rec;
  };
  const u64 docs = add(5, "", "docs", kTypeDirectory, 0, "dir docs");
  add(docs, "/docs", "small.txt", kTypeRegular, 200, "size small.txt");
  add(docs, "/docs", "tiny.txt", kTypeRegular, 1, "size tiny.txt");
  const u64 sub = add(docs, "/docs", "sub", kTypeDirectory, 0, "dir sub");
  add(sub, "/docs/sub", "inner.bin", kTypeRegular, 150000, "inner");
  if (vol_unmount(vol, 0) != 0 && ok) {
    *why = "unmount";
    ok = false;
  }
  return ok ? std::move(base) : nullptr;
}

// The orphan rows on 64 KiB clusters, where every directory's index fits
// its root: each mends in one run.
TEST(DamageLargeClusters, OrphanRowsMendInOneRun) {
  require_tools();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string why;
  const auto base = large_cluster_base(&why);
  ASSERT_NE(base, nullptr) << why;
  const std::set<std::string> rows = {
      "a name whose parent reference has a stale sequence number",
      "a file whose one name is in the DOS name space",
      "a file whose only entry is removed",
  };
  const testing::DamagePrograms progs{OAKRUN_PATH};
  std::vector<DamageCase> cases;
  for (const DamageCase& c : damage_cases())
    if (rows.count(c.name)) cases.push_back(c);
  ASSERT_EQ(cases.size(), rows.size());
  // A directory freed under a file: the found-files directory takes its
  // record.
  cases.push_back({"a directory freed under a file", "tree+orphan", kRepaired,
                   [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
                     const u64 dir = rec_of(fv, "dir sub");
                     fx->gone = {dir};
                     fx->moved = {rec_of(fv, "inner")};
                     return img.free_record(static_cast<s64>(dir)) ||
                            fail(why, "free /docs/sub");
                   }});
  for (const DamageCase& c : cases) {
    const std::vector<std::string> bad = testing::damage_run_case(*base, c, progs);
    std::string text;
    for (const std::string& b : bad) text += "\n    " + b;
    EXPECT_TRUE(bad.empty()) << c.name << text;
  }
}

// The volume of the memory-bound tests: 512-byte clusters over 4.5 GiB,
// 9.4 million clusters, 1.2 MiB of bitmap; made once, copied per test.
const TempFile* memory_bound_image(FixtureVolume* fv, std::string* why) {
  static FixtureVolume made;
  static std::unique_ptr<TempFile> img;
  if (!img)
    img = testing::fixture_image(OAKFORM_PATH, 23, &made, why, s64{9} << 29,
                                 {"-c", "512"});
  *fv = made;
  return img.get();
}

std::unique_ptr<TempFile> copy_of(const TempFile& img, const char* tag);

// A copy of the memory-bound volume; null with the reason in *why.
std::unique_ptr<TempFile> memory_bound_copy(FixtureVolume* fv, const char* tag,
                                            std::string* why) {
  const TempFile* base = memory_bound_image(fv, why);
  if (!base) return nullptr;
  auto img = copy_of(*base, tag);
  if (!img) *why = "cp";
  return img;
}

std::unique_ptr<TempFile> copy_of(const TempFile& img, const char* tag) {
  auto out = std::make_unique<TempFile>(0, tag);
  if (testing::run_program({testing::program_path("cp"), "--sparse=always",
                            img.path(), out->path()})
          .status != 0)
    return nullptr;
  return out;
}

// Data extents of a sparse file (offset, length), by SEEK_DATA/SEEK_HOLE.
std::vector<std::pair<s64, s64>> data_extents(const std::string& path) {
  std::vector<std::pair<s64, s64>> out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  for (off_t at = 0;;) {
    // Fails with ENXIO once no data is left after `at`, which is how the loop normally ends. Data
    // at 0 to 4095 and a further 4096 bytes from 1 MiB give (0, 4096) and (1048576, 4096).
    const off_t d = lseek(fd, at, SEEK_DATA);
    if (d < 0) break;
    // The end of the file counts as a hole, so data that runs up to the end still gets a closing
    // offset.
    const off_t h = lseek(fd, d, SEEK_HOLE);
    // Covers a failed lseek (-1) as well as an extent of no length, either of which would keep the
    // loop from moving on.
    if (h <= d) break;
    out.emplace_back(d, h - d);
    at = h;
  }
  close(fd);
  return out;
}

// Whether two sparse images hold the same bytes: every data extent of
// either is compared with the other (a hole reads as zeros).
bool same_bytes(const TempFile& a, const TempFile& b, std::string* where) {
  // The sizes come first, because a longer image that ends in a hole would show no data extent to
  // compare.
  if (a.size() != b.size()) return (*where = "sizes differ", false);
  // Both lists are needed: data in one image that faces a hole in the other appears only in the
  // first one's extents.
  for (const TempFile* f : {&a, &b})
    for (const auto& [off, len] : data_extents(f->path()))
      for (s64 at = off; at < off + len; at += 1 << 20) {
        // Reads at most 1 MiB at a time, so memory use does not grow with the extent; one of 2.5
        // MiB is read as 1, 1 and 0.5.
        const s64 n = std::min<s64>(1 << 20, off + len - at);
        if (a.read(at, n) != b.read(at, n)) {
          *where = "bytes differ in the MiB at " + std::to_string(at);
          return false;
        }
      }
  return true;
}

// -w 1 on a volume whose cluster bitmap is above 1 MiB checks it in two
// chunks; the result and every written byte must be those of the one-window
// check. The damage lies in both chunks: a live cluster cleared in the
// first, a free run set in the second (the last, a partial chunk).
TEST(DamageMemoryBound, ChunkedCheckWritesWhatTheWholeCheckWrites) {
  require_tools();
  if (HasFatalFailure() || IsSkipped()) return;
  testing::FixtureVolume fv;
  std::string why;
  auto img = memory_bound_copy(&fv, "oak-damage-w", &why);
  ASSERT_NE(img, nullptr) << why;
  {
    DamageImage di(*img);
    const s64 clusters = di.cluster_count();
    ASSERT_GT(clusters / 8, s64{1} << 20);
    const s64 lcn =
        di.first_lcn(static_cast<s64>(rec_of(fv, "size bigger.bin")));
    ASSERT_GE(lcn, 0);
    ASSERT_TRUE(di.set_cluster_bit(lcn, 0));
    const s64 far = (s64{8} << 20) + 12345;  // in the second MiB of bitmap
    ASSERT_LT(far, clusters);
    ASSERT_EQ(di.cluster_bit(far), 0);
    for (s64 k = 0; k < 9; ++k) ASSERT_TRUE(di.set_cluster_bit(far + k, 1));
  }
  TempFile chunked(0, "oak-damage-w1");
  ASSERT_EQ(
      testing::run_program({testing::program_path("cp"), "--sparse=always",
                            img->path(), chunked.path()})
          .status,
      0);
  const ProgramResult whole =
      testing::damage_oakrun(OAKRUN_PATH, {}, img->path());
  const ProgramResult parts =
      testing::damage_oakrun(OAKRUN_PATH, {"-w", "1"}, chunked.path());
  const bool alloc_pending = kPendingPasses.count("alloc") != 0;
  if (alloc_pending) {
    std::printf("[ pending  ] -w 1: the allocation check is not merged yet\n");
    return;
  }
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(parts.status, whole.status);
  std::string where;
  EXPECT_TRUE(same_bytes(*img, chunked, &where)) << where;
  DamageImage di(*img);
  EXPECT_EQ(di.cluster_bit(
                di.first_lcn(static_cast<s64>(rec_of(fv, "size bigger.bin")))),
            1);
  EXPECT_EQ(di.cluster_bit((s64{8} << 20) + 12345), 0);
  EXPECT_EQ(
      testing::damage_oakrun(OAKRUN_PATH, {"-s", "-w", "1"}, chunked.path())
          .status,
      0);
}

// -w 1 on a crosslink whose shared stretch straddles the edge of the two
// chunks (cluster 8 Mi): the stretch is one, the repair (-b) moves it once,
// and every written byte is that of the one-window repair.
TEST(DamageMemoryBound, ChunkedCrosslinkRepairIsTheWholeOne) {
  require_tools();
  if (HasFatalFailure() || IsSkipped()) return;
  testing::FixtureVolume fv;
  std::string why;
  auto img = memory_bound_copy(&fv, "oak-damage-wx", &why);
  ASSERT_NE(img, nullptr) << why;
  const u64 first = rec_of(fv, "size several.bin");   // met first: stays
  const u64 second = rec_of(fv, "size bigger.bin");   // met second: moves
  ASSERT_LT(first, second);
  constexpr s64 kEdge = s64{8} << 20;
  {
    DamageImage di(*img);
    const s64 n1 = run_clusters(di, first, 0x80, {});
    const s64 n2 = run_clusters(di, second, 0x80, {});
    ASSERT_GE(n2, n1 + 16);
    // The second file over [edge - 20, edge - 20 + n2), the first over
    // [edge - 4, edge - 4 + n1): they share n1 clusters across the edge.
    ASSERT_TRUE(di.set_one_run(second, 0x80, {}, kEdge - 20, n2));
    ASSERT_TRUE(di.set_one_run(first, 0x80, {}, kEdge - 4, n1));
  }
  auto chunked = copy_of(*img, "oak-damage-wx1");
  ASSERT_NE(chunked, nullptr);
  const ProgramResult whole =
      testing::damage_oakrun(OAKRUN_PATH, {"-b"}, img->path());
  const ProgramResult parts =
      testing::damage_oakrun(OAKRUN_PATH, {"-b", "-w", "1"}, chunked->path());
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_EQ(parts.status, 0) << parts.out;
  std::string where;
  EXPECT_TRUE(same_bytes(*img, *chunked, &where)) << where;
  // The second file moved off the shared clusters, all of them in one go.
  DamageImage di(*chunked);
  const std::vector<u8> r = di.record(static_cast<s64>(second));
  const auto runs = testing::damage_decode_runs(
      r, static_cast<std::size_t>(Img::find_attr(r, 0x80)));
  ASSERT_FALSE(runs.empty());
  EXPECT_GT(runs.size(), 1u) << "the shared stretch did not move";
  for (const auto& run : runs)
    EXPECT_FALSE(run.lcn < kEdge - 4 + run_clusters(di, first, 0x80, {}) &&
                 run.lcn + run.len > kEdge - 4)
        << "a run still shares clusters at " << run.lcn;
  EXPECT_EQ(
      testing::damage_oakrun(OAKRUN_PATH, {"-s", "-b", "-w", "1"}, chunked->path())
          .status,
      0);
  EXPECT_EQ(testing::damage_oakrun(OAKRUN_PATH, {"-s", "-b"}, img->path()).status,
            0);
}

// --- A volume of many files, for the shared scan of $MFT beyond one piece.

// The fixture of the default geometry with 10,000 more files in ten
// directories /many00 .. /many09 (every hundredth three clusters of data,
// the others 64 bytes), and one of them deep in the MFT given an object id:
// made once per test program.
constexpr int kManyDirs = 10;
constexpr int kManyPerDir = 1000;
constexpr int kManyObjectId = 6543;  // the file, counted from 0

std::string many_name(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.dat", k);
  return name;
}

std::string many_dir(int d) {
  char name[16];
  std::snprintf(name, sizeof name, "many%02d", d);
  return name;
}

const DamageBase* many_base(std::string* why) {
  static std::unique_ptr<DamageBase> base;
  static std::string failed;
  if (base || !failed.empty()) {
    *why = failed;
    return base.get();
  }
  auto b = std::make_unique<DamageBase>();
  // 128 MiB: the MFT zone holds all the records in one run.
  b->img = testing::fixture_image(OAKFORM_PATH, 29, &b->fv, why, 128 << 20);
  if (!b->img) return (failed = *why, nullptr);
  Volume* vol = vol_mount_path(b->img->path().c_str(), 0);
  if (!vol) return (failed = *why = "mount", nullptr);
  bool ok = true;
  Inode* root = inode_fetch(vol, 5);
  std::vector<u8> small(64), big(3 * vol->cluster_bytes);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  for (int d = 0; ok && root && d < kManyDirs; ++d) {
    const std::vector<u16> dn = testing::damage_utf16(many_dir(d));
    Inode* dir = dir_create(root, 0, dn.data(), static_cast<u8>(dn.size()),
                            kTypeDirectory);
    if (!dir) {
      ok = false;
      break;
    }
    testing::FixtureFile df{};
    df.record = dir->record_number;
    df.type = kTypeDirectory;
    df.links = 1;
    df.label = "dir " + many_dir(d);
    b->fv.files.push_back(df);
    b->fv.names.push_back({"", many_dir(d), 0, dir->record_number});
    for (int k = d * kManyPerDir; ok && k < (d + 1) * kManyPerDir; ++k) {
      std::vector<u8>& content = k % 100 == 0 ? big : small;
      for (std::size_t i = 0; i < small.size(); ++i)
        small[i] = static_cast<u8>(k + i);
      u64 rec = 0;
      ok = testing::damage_add_file(&b->fv, dir, "/" + many_dir(d),
                                    many_name(k), kTypeRegular, content, &rec,
                                    why);
      b->fv.files.back().label = "many " + many_name(k);
      if (ok && k == kManyObjectId) {
        const std::vector<u8> id(16, 0x6b);
        Inode* ni = inode_fetch(vol, rec);
        ok = ni && testing::fixture_set_object_id(ni, id) == 0;
        if (ni && inode_release(ni) != 0) ok = false;
        b->fv.files.back().object_id = id;
        if (!ok) *why = "object id";
      }
    }
    if (inode_release(dir) != 0) ok = false;
  }
  if (!root || inode_release(root) != 0) ok = false;
  if (vol_unmount(vol, 0) != 0) ok = false;
  if (!ok) return (failed = *why = "fill: " + *why, nullptr);
  base = std::move(b);
  return base.get();
}

// The record of /manyDD/fNNNNN.dat.
u64 many_record(const Fv& fv, int k) {
  return rec_of(fv, "many " + many_name(k));
}

bool cut_many_name(Img& img, const Fv& fv, int k, std::string* why) {
  const testing::FixtureName* n = nullptr;
  for (const testing::FixtureName& m : fv.names)
    if (m.record == many_record(fv, k)) n = &m;
  if (!n) return fail(why, "no name");
  const u64 dir = rec_of(fv, "dir" + std::string(" ") + n->dir.substr(1));
  return remove_dir_entry(img, dir, n->name, why);
}

bool cut_many_object_id(Img& img, const Fv& fv, std::string* why) {
  const auto at = img.dir_entry(11, "$ObjId");
  if (!at) return fail(why, "no $ObjId in $Extend");
  const std::vector<u8> ext = at->vcn == DamageEntrySpot::kIndexRoot
                                  ? img.record(img.holder(11, 0x90, kI30))
                                  : img.index_block(11, kI30, at->vcn);
  const s64 objid =
      static_cast<s64>(le_u64(ext.data(), at->off) & ((u64{1} << 48) - 1));
  const testing::FixtureFile* f = fv.file(many_record(fv, kManyObjectId));
  if (!f || f->object_id.size() != 16) return fail(why, "no object id");
  const auto spot = leaf_entry(img, objid, kO, [f](const u8* e) {
    return std::memcmp(e + dmg::kEntryKey, f->object_id.data(), 16) == 0;
  });
  if (!spot) return fail(why, "object id not in $O");
  return img.remove_entry(objid, kO, *spot);
}

const std::vector<DamageCase>& many_cases() {
  static const std::vector<DamageCase> cases = {
      {"many files: no damage", "driver", kNoChange,
       [](Img&, const Fv&, Fx*, std::string*) { return true; }},

      {"many files: a name deep in the MFT cut from its directory", "orphan",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return cut_many_name(img, fv, 9876, why);
       }},

      // The object-id pass repairs in the middle of the shared scan; the
      // passes after it find a name cut further in, a record's bit and a
      // cluster's bit cleared.
      {"many files: a repair in the middle of the scan, damage after it",
       "metadata+orphan+alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         if (!cut_many_object_id(img, fv, why) ||
             !cut_many_name(img, fv, 8765, why))
           return false;
         const s64 r = static_cast<s64>(many_record(fv, 7654));
         if (img.record_bit(r) != 1) return fail(why, "bit not set");
         const s64 lcn = img.first_lcn(static_cast<s64>(many_record(fv, 9900)));
         if (lcn < 0 || img.cluster_bit(lcn) != 1)
           return fail(why, "no marked cluster");
         return img.set_record_bit(r, 0) && img.set_cluster_bit(lcn, 0);
       }},

      {"many files: a deep record's MFT bit clear, under -w 1", "metadata",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 r = static_cast<s64>(many_record(fv, 5432));
         if (img.record_bit(r) != 1) return fail(why, "bit not set");
         return img.set_record_bit(r, 0);
       },
       {"-w", "1"}},
  };
  return cases;
}

// The shared scan reads $MFT in pieces of up to 1 MiB: on 10,000 files
// its work, its notes and its falling back after a repair are seen far
// beyond the first piece.
TEST(DamageManyFiles, EveryCasePassesTheFiveChecks) {
  require_tools();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string why;
  const DamageBase* base = many_base(&why);
  ASSERT_NE(base, nullptr) << why;
  ASSERT_GT(many_record(base->fv, kManyDirs * kManyPerDir - 1), 10000u);
  const testing::DamagePrograms progs{OAKRUN_PATH};
  for (const DamageCase& c : many_cases()) {
    const std::vector<std::string> bad =
        testing::damage_run_case(*base, c, progs);
    std::string text;
    for (const std::string& b : bad) text += "\n    " + b;
    EXPECT_TRUE(bad.empty()) << c.name << text;
  }
}

}  // namespace
}  // namespace oak
