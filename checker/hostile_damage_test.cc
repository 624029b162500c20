// oakrun on metadata that lies: sizes, boot fields, index headers, types
// and forms a damaged or hostile volume holds, as rows of the damage table
// (testing/damage_fixture.h): each row on each fixture geometry, through
// the five checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "checker/cmdline.h"
#include "checker/driver.h"
#include "checker/run_util.h"
#include "core/boot.h"
#include "core/inode.h"
#include "core/volume.h"
#include "core/mft.h"
#include "files/dir_create.h"
#include "testing/damage_fixture.h"
#include "testing/fault_device.h"
#include "testing/testdata.h"
#include "volume/mount.h"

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
namespace dmg = testing::dmg;

using Fx = DamageEffect;
using Img = DamageImage;
using Fv = FixtureVolume;
constexpr auto kRepaired = DamageOutcome::kRepaired;
constexpr auto kRefused = DamageOutcome::kRefused;

const std::vector<u16> kSds = {'$', 'S', 'D', 'S'};
const std::vector<u16> kSii = {'$', 'S', 'I', 'I'};
const std::vector<u16> kBad = {'$', 'B', 'a', 'd'};
const std::vector<u16> kO = {'$', 'O'};

bool fail(std::string* why, const std::string& what) {
  *why = what;
  return false;
}

u64 rec_of(const Fv& fv, const std::string& label) {
  const testing::FixtureFile* f = fv.file_labelled(label);
  return f ? f->record : 0;
}

// Writes `bytes` at `field` of the attribute `type`/`name` of record `rec`
// (the record that holds its first piece).
bool patch_attr(Img& img, s64 rec, u32 type, const std::vector<u16>& name,
                std::size_t field, const std::vector<u8>& bytes,
                std::string* why) {
  const s64 h = img.holder(rec, type, name);
  const std::vector<u8> r = img.record(h);
  const s64 a = Img::find_attr(r, type, name);
  if (a < 0) return fail(why, "no attribute " + std::to_string(type));
  return img.edit_record(h, [&](std::vector<u8>& b) {
    std::memcpy(&b[static_cast<std::size_t>(a) + field], bytes.data(),
                bytes.size());
  });
}

std::vector<u8> le64(u64 v) {
  std::vector<u8> b(8);
  le_put_u64(b.data(), 0, v);
  return b;
}
std::vector<u8> le32(u32 v) {
  std::vector<u8> b(4);
  le_put_u32(b.data(), 0, v);
  return b;
}
std::vector<u8> le16(u16 v) {
  std::vector<u8> b(2);
  le_put_u16(b.data(), 0, v);
  return b;
}

// The record $Extend's index names `name` by.
s64 extend_child(const Img& img, const std::string& name) {
  const auto at = img.dir_entry(11, name);
  if (!at) return -1;
  const std::vector<u8> node = at->vcn == DamageEntrySpot::kIndexRoot
                                   ? img.record(img.holder(11, 0x90, kI30))
                                   : img.index_block(11, kI30, at->vcn);
  return static_cast<s64>(le_u64(node.data(), at->off) & ((u64{1} << 48) - 1));
}

// Sets the update-sequence count of the INDX block at `vcn` of record
// `rec`'s $I30 to `count`, as it lies on disk.
bool set_block_usa_count(Img& img, s64 rec, s64 vcn, u16 count,
                         std::string* why) {
  u32 bs;
  int shift;
  if (!img.index_geometry(rec, kI30, &bs, &shift))
    return fail(why, "no index geometry");
  return img.attr_patch(rec, 0xA0, kI30, (vcn << shift) + 6, le16(count)) ||
         fail(why, "cannot patch the block");
}

// The boot sector's total sectors cut to 90 %, the backup left alone.
bool shrink_primary(Img& img, std::string* why) {
  const std::vector<u8> boot = img.file().read(0, 512);
  if (boot.size() != 512) return fail(why, "no boot sector");
  const s64 total = le_s64(boot.data(), kBootTotalSectors);
  img.patch_boot(kBootTotalSectors, le64(static_cast<u64>(total / 10 * 9)));
  return true;
}

// The directory record and the name of the first name of `label`'s file.
bool name_of(const Fv& fv, const std::string& label, u64* dir,
             std::string* name) {
  const testing::FixtureFile* f = fv.file_labelled(label);
  if (!f) return false;
  const std::vector<const testing::FixtureName*> names = fv.names_of(f->record);
  if (names.empty()) return false;
  *name = names[0]->name;
  *dir = 5;
  if (names[0]->dir.empty()) return true;
  for (const testing::FixtureName& n : fv.names)
    if (n.path() == names[0]->dir) {
      *dir = n.record;
      return true;
    }
  return false;
}

// Edits the key of the $I30 entry of `label`'s first name.
bool edit_key_of(Img& img, const Fv& fv, const std::string& label,
                 const std::function<void(u8* key)>& edit, std::string* why) {
  u64 dir;
  std::string name;
  if (!name_of(fv, label, &dir, &name)) return fail(why, "no name of " + label);
  const auto spot = img.dir_entry(static_cast<s64>(dir), name);
  if (!spot) return fail(why, "no entry " + name);
  return img.edit_entry(static_cast<s64>(dir), kI30, *spot,
                        [&](u8* e) { edit(e + dmg::kEntryKey); });
}

// The entries of $SDS's first half whose headers name their own place,
// a damaged one passed over.
struct SdsSpot {
  s64 at;
  u32 length;
  u32 id;
};
std::vector<SdsSpot> sds_entries(const Img& img) {
  std::vector<SdsSpot> out;
  const std::vector<u8> sds = img.attr_bytes(9, 0x80, kSds, 0, 0x40000);
  for (std::size_t p = 0; p + 20 <= sds.size();) {
    const u32 len = le_u32(sds.data(), p + 16);
    if (le_u32(sds.data(), p) == 0 || le_u64(sds.data(), p + 8) != p ||
        len < 20 || p + len > sds.size()) {
      p += 16;
      continue;
    }
    out.push_back({static_cast<s64>(p), len, le_u32(sds.data(), p + 4)});
    p += (len + 15) & ~std::size_t{15};
  }
  return out;
}

// Flips one byte of $SDS at `pos`.
bool flip_sds(Img& img, s64 pos, std::string* why) {
  std::vector<u8> b = img.attr_bytes(9, 0x80, kSds, pos, 1);
  if (b.size() != 1) return fail(why, "no $SDS byte there");
  b[0] ^= 0x5A;
  return img.attr_patch(9, 0x80, kSds, pos, b) || fail(why, "patch $SDS");
}

std::string sds_halves_agree(Img& img, const Fv&) {
  for (const SdsSpot& e : sds_entries(img))
    if (img.attr_bytes(9, 0x80, kSds, e.at, e.length) !=
        img.attr_bytes(9, 0x80, kSds, e.at + 0x40000, e.length))
      return "the entry of id " + std::to_string(e.id) + " and its mirror differ";
  return "";
}

// The clusters of the non-resident attribute `type`/`name` of record `rec`
// as one list of runs; empty when it is resident or absent.
std::vector<testing::DamageRun> runs_of(const Img& img, s64 rec, u32 type,
                                        const std::vector<u16>& name = {}) {
  const std::vector<u8> r = img.record(rec);
  const s64 a = Img::find_attr(r, type, name);
  if (a < 0 || !r[static_cast<std::size_t>(a) + dmg::kAttrNonResident])
    return {};
  return testing::damage_decode_runs(r, static_cast<std::size_t>(a));
}

s64 clusters_of(const std::vector<testing::DamageRun>& runs) {
  s64 n = 0;
  for (const testing::DamageRun& r : runs) n += r.len;
  return n;
}

// $Bitmap's stream moved, whole, to the `n` clusters at `lcn`.
bool move_bitmap(Img& img, s64 lcn, std::string* why) {
  const s64 n = clusters_of(runs_of(img, 6, 0x80));
  if (n == 0) return fail(why, "$Bitmap is not non-resident");
  return img.set_one_run(6, 0x80, {}, lcn, n) ||
         fail(why, "no room for $Bitmap's new pairs");
}

// $Bitmap onto the clusters of $MFT:$BITMAP: writing one overwrites the
// other.
bool bitmap_onto_mft_bitmap(Img& img, Fx* fx, std::string* why) {
  const std::vector<testing::DamageRun> mb = runs_of(img, 0, 0xB0);
  if (mb.empty() || mb[0].lcn < 0) {
    fx->applies = false;
    return true;
  }
  return move_bitmap(img, mb[0].lcn, why);
}

// Sets the sequence number of the parent reference in record `rec`'s first
// $FILE_NAME to `seq`.
bool set_name_parent_sequence(Img& img, s64 rec, u16 seq, std::string* why) {
  const std::vector<u8> r = img.record(rec);
  const s64 v = Img::value_of(r, Img::find_attr(r, 0x30));
  if (v < 0) return fail(why, "no $FILE_NAME");
  return img.edit_record(rec, [v, seq](std::vector<u8>& b) {
    le_put_u16(b.data(), static_cast<std::size_t>(v) + dmg::kFnParent + 6, seq);
  });
}

// "" when record `rec`'s first $FILE_NAME names the root as (5, 5).
std::string names_the_root(Img& img, s64 rec) {
  const std::vector<u8> r = img.record(rec);
  const s64 v = Img::value_of(r, Img::find_attr(r, 0x30));
  if (v < 0) return "no $FILE_NAME";
  const u64 parent = le_u64(r.data(), static_cast<std::size_t>(v));
  return parent == (u64{5} << 48 | 5) ? "" : "its name's parent is still wrong";
}

// Gives `label`'s record the base reference `base`.
bool set_base_reference(Img& img, const Fv& fv, const std::string& label,
                        u64 base, Fx*, std::string* why) {
  const s64 f = static_cast<s64>(rec_of(fv, label));
  if (f == 0) return fail(why, "no " + label);
  return img.edit_record(f, [base](std::vector<u8>& b) {
    le_put_u64(b.data(), 0x20, base);
  });
}

std::string base_reference_cleared(Img& img, const Fv& fv,
                                   const std::string& label) {
  return le_u64(img.record(static_cast<s64>(rec_of(fv, label))).data(), 0x20)
             ? "the base reference stays"
             : "";
}

// Edits the first $FILE_NAME of /many, which the damage sends into
// found-files with its files.
bool edit_many_name(Img& img, const Fv& fv, Fx* fx,
                    const std::function<void(u8* value)>& edit,
                    std::string* why) {
  fx->moved.insert(fv.many_record);
  return img.edit_file_name(img.holder(static_cast<s64>(fv.many_record), 0x30),
                            edit) ||
         fail(why, "no $FILE_NAME");
}

// "" when the attributes of record `rec` have distinct instance numbers,
// each below the record's next one.
std::string instances_sound(Img& img, s64 rec) {
  const std::vector<u8> r = img.record(rec);
  std::set<u16> seen;
  std::size_t off = le_u16(r.data(), dmg::kRecFirstAttr);
  while (le_fits(r.size(), off, 0x18) && le_u32(r.data(), off) != 0xFFFFFFFF) {
    if (!seen.insert(le_u16(r.data(), off + 0x0E)).second)
      return "an instance number is still used twice";
    if (le_u16(r.data(), off + 0x0E) >= le_u16(r.data(), 0x28))
      return "an instance at or above the record's next one";
    off += le_u32(r.data(), off + dmg::kAttrLength);
  }
  return "";
}

// The references of the extension records the resident attribute list of
// record `rec` names.
std::vector<u64> extents_of(const Img& img, s64 rec) {
  const std::vector<u8> r = img.record(rec);
  const s64 la = Img::find_attr(r, 0x20);
  const s64 v = Img::value_of(r, la);
  std::vector<u64> out;
  if (v < 0) return out;
  const std::size_t end =
      static_cast<std::size_t>(v) +
      le_u32(r.data(), static_cast<std::size_t>(la) + 0x10);
  for (std::size_t e = static_cast<std::size_t>(v);
       e + 26 <= end && e + 26 <= r.size() && le_u16(r.data(), e + 4);
       e += le_u16(r.data(), e + 4)) {
    const u64 ref = le_u64(r.data(), e + 16);
    if (static_cast<s64>(ref & ((u64{1} << 48) - 1)) != rec) out.push_back(ref);
  }
  return out;
}

// The file the fixture gave an object id.
const testing::FixtureFile* object_id_file(const Fv& fv) {
  for (const testing::FixtureFile& f : fv.files)
    if (f.object_id.size() == 16) return &f;
  return nullptr;
}

// The file whose attributes need a list, when it has an extension record.
const testing::FixtureFile* listed_file(const Img& img, const Fv& fv) {
  for (const testing::FixtureFile& f : fv.files)
    if (f.needs_alist && !extents_of(img, static_cast<s64>(f.record)).empty())
      return &f;
  return nullptr;
}

// Gives the first extension record of the listed file another sequence
// number; with `stray_base` the base record gets a base reference past the
// MFT as well (the object-id pass then passes it over). A geometry with no
// extension record does not apply.
bool bump_extent_sequence(Img& img, const Fv& fv, bool stray_base, Fx* fx,
                          std::string* why) {
  const testing::FixtureFile* f = listed_file(img, fv);
  if (!f) {
    fx->applies = false;  // 4 KiB records: every file fits its base record
    return true;
  }
  const s64 ext = static_cast<s64>(
      extents_of(img, static_cast<s64>(f->record))[0] & ((u64{1} << 48) - 1));
  if (!img.edit_record(ext, [](std::vector<u8>& b) {
        le_put_u16(b.data(), dmg::kRecSeq,
                   static_cast<u16>(le_u16(b.data(), dmg::kRecSeq) + 111));
      }))
    return fail(why, "extension record not editable");
  return !stray_base ||
         img.edit_record(static_cast<s64>(f->record), [](std::vector<u8>& b) {
           le_put_u64(b.data(), 0x20, 0x0c26080000000000);
         });
}

// Every extension record of the listed file carries the number its list
// names it by.
std::string extent_sequence_listed(Img& img, const Fv& fv) {
  const testing::FixtureFile* f = listed_file(img, fv);
  if (!f) return "the file lost its extension records";
  for (u64 ref : extents_of(img, static_cast<s64>(f->record))) {
    const std::vector<u8> r =
        img.record(static_cast<s64>(ref & ((u64{1} << 48) - 1)));
    if (le_u16(r.data(), dmg::kRecSeq) != ref >> 48)
      return "an extension record's sequence number differs from the list";
  }
  return "";
}

// Points the entry of `type` in record `rec`'s resident list at `ref`.// Points the entry of `type` in record `rec`'s resident list at `ref`.
bool redirect_list_entry(Img& img, s64 rec, u32 type, u64 ref,
                         std::string* why) {
  const std::vector<u8> r = img.record(rec);
  const s64 la = Img::find_attr(r, 0x20);
  const s64 v = Img::value_of(r, la);
  if (v < 0) return fail(why, "no resident attribute list");
  bool done = false;
  const bool ok = img.edit_record(rec, [&](std::vector<u8>& b) {
    const std::size_t end =
        static_cast<std::size_t>(v) +
        le_u32(b.data(), static_cast<std::size_t>(la) + 0x10);
    for (std::size_t e = static_cast<std::size_t>(v);
         e + 26 <= end && le_u16(b.data(), e + 4); e += le_u16(b.data(), e + 4))
      if (le_u32(b.data(), e) == type) {
        le_put_u64(b.data(), e + 16, ref);
        done = true;
      }
  });
  return (ok && done) || fail(why, "no list entry to redirect");
}

const std::vector<DamageCase>& cases() {
  static const std::vector<DamageCase> rows = {
      {"boot: the primary's total sectors cut to 90 %, -f", "open", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return shrink_primary(img, why);
       },
       {"-f"}},
      {"boot: the primary's total sectors cut to 90 %", "open", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return shrink_primary(img, why);
       }},

      // Both copies agree, $Bitmap does not: nothing tells which is right.
      {"boot: both copies' total sectors cut to 90 %, -f", "open", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> boot = img.file().read(0, 512);
         if (boot.size() != 512) return fail(why, "no boot sector");
         const s64 total = le_s64(boot.data(), kBootTotalSectors);
         img.patch_boot(kBootTotalSectors,
                        le64(static_cast<u64>(total / 10 * 9)), true);
         return true;
       },
       {"-f"}},

      {"$MFT: initialized size far past its data", "open", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 0, 0x80, {}, dmg::kAttrInitSize,
                           le64(0x740000000000), why);
       }},

      {"$SDS: data size of 1 GiB", "secure", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 9, 0x80, kSds, 0x30, le64(0x40000000), why);
       }},
      {"$SDS: data size of 2^62", "secure", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 9, 0x80, kSds, 0x30,
                           le64(0x4000000000000000), why);
       }},

      {"$Bitmap: resident by its flag", "open", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 6, 0x80, {}, dmg::kAttrNonResident, {0}, why);
       }},
      {"$Bitmap: resident by its flag, a live cluster cleared", "open",
       kRefused,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 lcn =
             img.first_lcn(static_cast<s64>(rec_of(fv, "size bigger.bin")));
         if (lcn < 0 || !img.set_cluster_bit(lcn, 0))
           return fail(why, "bigger.bin has no marked first cluster");
         return patch_attr(img, 6, 0x80, {}, dmg::kAttrNonResident, {0}, why);
       }},
      {"$BadClus:$Bad resident by its flag", "alloc", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 8, 0x80, kBad, dmg::kAttrNonResident, {0}, why);
       }},
      {"$BadClus:$Bad data size 2^63-1", "alloc", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 8, 0x80, kBad, 0x30, le64(0x7FFFFFFFFFFFFFFF),
                           why);
       }},

      {"a directory's index root collating type 0x80000030", "tree+rebuild",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 docs = static_cast<s64>(rec_of(fv, "dir docs"));
         const std::vector<u8> r = img.record(docs);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x90, kI30));
         if (v < 0) return fail(why, "no $INDEX_ROOT");
         return img.edit_record(docs, [v](std::vector<u8>& b) {
           le_put_u32(b.data(), static_cast<std::size_t>(v), 0x80000030);
         });
       }},
      {"the root's index root collating type 49", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(5);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x90, kI30));
         if (v < 0) return fail(why, "no $INDEX_ROOT");
         return img.edit_record(5, [v](std::vector<u8>& b) {
           le_put_u32(b.data(), static_cast<std::size_t>(v), 49);
         });
       }},

      {"an INDX block's update-sequence count 18", "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const std::vector<s64> blocks = img.index_blocks(many, kI30);
         if (blocks.empty()) return fail(why, "no index block");
         return set_block_usa_count(img, many, blocks.back(), 18, why);
       }},
      {"an INDX block's update-sequence count 0", "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const std::vector<s64> blocks = img.index_blocks(many, kI30);
         if (blocks.empty()) return fail(why, "no index block");
         return set_block_usa_count(img, many, blocks.front(), 0, why);
       }},
      {"the root's INDX block's update-sequence count 52853", "tree+rebuild",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<s64> blocks = img.index_blocks(5, kI30);
         if (blocks.empty()) return fail(why, "no index block");
         return set_block_usa_count(img, 5, blocks.front(), 52853, why);
       }},

      {"$Extend: the $Quota entry names record 32", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = img.dir_entry(11, "$Quota");
         if (!spot) return fail(why, "no $Quota entry");
         return img.edit_entry(11, kI30, *spot, [](u8* e) {
           le_put_u64(e, dmg::kEntryRef,
                      (le_u64(e, dmg::kEntryRef) & ~((u64{1} << 48) - 1)) | 32);
         });
       }},
      {"$Extend: an entry's length doubled", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = img.dir_entry(11, "$ObjId");
         if (!spot) return fail(why, "no $ObjId entry");
         return img.edit_entry(11, kI30, *spot, [](u8* e) {
           le_put_u16(e, dmg::kEntryLength,
                      static_cast<u16>(2 * le_u16(e, dmg::kEntryLength)));
         });
       }},
      {"$Extend: a name in its index flipped", "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = img.dir_entry(11, "$Reparse");
         if (!spot) return fail(why, "no $Reparse entry");
         return img.edit_entry(11, kI30, *spot, [](u8* e) {
           e[dmg::kEntryKey + dmg::kFnName + 2] ^= 0x20;
         });
       }},
      {"$Extend: a stray base reference", "metadata+tree", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string*) {
         return img.edit_record(11, [](std::vector<u8>& b) {
           le_put_u64(b.data(), 0x20, u64{5} << 48 | 5);
         });
       },
       {},
       [](Img& img, const Fv&) -> std::string {
         if (le_u64(img.record(11).data(), 0x20) != 0)
           return "record 11 keeps a base reference";
         return img.dir_entry(5, "$Extend") ? "" : "the root lost $Extend";
       }},
      // What the scrub cannot walk past is rebuilt in the same run, as an
      // unreadable record is (the next run rebuilt it).
      {"$Extend: its $INDEX_ROOT retyped and cut short onto bytes whose "
       "length runs past the record (-b -C)",
       "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const s64 root = Img::find_attr(img.record(11), 0x90, kI30);
         if (root < 0) return fail(why, "no $INDEX_ROOT in record 11");
         return img.edit_record(11, [root](std::vector<u8>& b) {
           // The fuzz target's bytes: a type no definition allows, no
           // name, instance 0, and a length that ends inside the value.
           static const u8 kHeader[] = {
               0xc0, 0x27, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x02, 0x01, 0x27, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
           std::memcpy(b.data() + static_cast<std::size_t>(root) + 2, kHeader,
                       sizeof kHeader);
         });
       },
       {"-b", "-C"},
       [](Img& img, const Fv&) -> std::string {
         if (!img.dir_entry(11, "$ObjId")) return "$Extend lost $ObjId";
         return img.dir_entry(5, "$Extend") ? "" : "the root lost $Extend";
       }},

      {"a file's $DATA typed 0x88", "metadata", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size several.bin");
         fx->gone = {f};
         return patch_attr(img, static_cast<s64>(f), 0x80, {}, 0, le32(0x88),
                           why);
       }},
      // The name dropped is the damaged one the search stands on, not the
      // first attribute that shares its instance number (the standard
      // information went too, and the next run made it again).
      {"a file's only name emptied, numbered as its standard information "
       "(-C: no scrub renumbers it first)",
       "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size small.txt");
         fx->moved = {f};
         const std::vector<u8> r = img.record(static_cast<s64>(f));
         const s64 si = Img::find_attr(r, 0x10), fn = Img::find_attr(r, 0x30);
         if (si < 0 || fn < 0) return fail(why, "no $FILE_NAME");
         return img.edit_record(static_cast<s64>(f), [si, fn](std::vector<u8>& b) {
           const std::size_t n = static_cast<std::size_t>(fn);
           le_put_u32(b.data(), n + 0x10, 0);
           le_put_u16(b.data(), n + 0x0E,
                      le_u16(b.data(), static_cast<std::size_t>(si) + 0x0E));
         });
       },
       {"-C"},
       [](Img& img, const Fv& fv) -> std::string {
         const std::vector<u8> r =
             img.record(static_cast<s64>(rec_of(fv, "size small.txt")));
         return Img::find_attr(r, 0x10) < 0 ? "the standard information went"
                                            : "";
       }},
      // Taken for an extension record by the object-id pass, the record is
      // scrubbed once its base reference is cleared (the type was dropped
      // only by the next run).
      {"a file's $DATA typed 0x88, its base reference naming record 0",
       "metadata+tree", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "size several.bin");
         fx->gone = {f};
         return patch_attr(img, static_cast<s64>(f), 0x80, {}, 0, le32(0x88),
                           why) &&
                set_base_reference(img, fv, "size several.bin",
                                   u64{0x0D01} << 48, fx, why);
       }},
      {"an entry's key names another parent", "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return edit_key_of(img, fv, "size small.txt", [](u8* key) {
           le_put_u64(key, dmg::kFnParent, u64{5} << 48 | 5);
         }, why);
       }},
      {"an entry's sizes disagree with a resident file", "tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return edit_key_of(img, fv, "size small.txt", [](u8* key) {
           le_put_u64(key, dmg::kFnDataSize, le_u64(key, dmg::kFnDataSize) + 9);
         }, why);
       }},
      {"a file record flagged a directory", "tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string*) {
         return img.edit_record(
             static_cast<s64>(rec_of(fv, "size tiny.txt")),
             [](std::vector<u8>& b) {
               le_put_u16(b.data(), dmg::kRecFlags,
                          le_u16(b.data(), dmg::kRecFlags) | 2);
             });
       },
       {},
       [](Img& img, const Fv& fv) -> std::string {
         const std::vector<u8> r =
             img.record(static_cast<s64>(rec_of(fv, "size tiny.txt")));
         return le_u16(r.data(), dmg::kRecFlags) & 2 ? "still a directory" : "";
       }},
      {"two attributes of a record with one instance number", "metadata",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 f = static_cast<s64>(rec_of(fv, "size several.bin"));
         const std::vector<u8> r = img.record(f);
         const s64 si = Img::find_attr(r, 0x10), fn = Img::find_attr(r, 0x30);
         if (si < 0 || fn < 0) return fail(why, "no $STANDARD_INFORMATION");
         return img.edit_record(f, [si, fn](std::vector<u8>& b) {
           le_put_u16(b.data(), static_cast<std::size_t>(fn) + 0x0E,
                      le_u16(b.data(), static_cast<std::size_t>(si) + 0x0E));
         });
       },
       {},
       [](Img& img, const Fv& fv) -> std::string {
         return instances_sound(img, static_cast<s64>(rec_of(fv, "size several.bin")));
       }},

      {"$SDS: an entry's primary copy damaged", "secure", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<SdsSpot> e = sds_entries(img);
         if (e.empty()) return fail(why, "no $SDS entry");
         return flip_sds(img, e[0].at + 30, why);
       },
       {}, sds_halves_agree},
      {"$SDS: an entry's mirror copy damaged", "secure", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<SdsSpot> e = sds_entries(img);
         if (e.empty()) return fail(why, "no $SDS entry");
         return flip_sds(img, e.back().at + 0x40000 + 24, why);
       },
       {}, sds_halves_agree},
      {"$SDS: an entry damaged in both copies, a later one unindexed",
       "secure", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<SdsSpot> e = sds_entries(img);
         if (e.size() < 2) return fail(why, "fewer than two $SDS entries");
         const u32 last = e.back().id;
         const auto spot = img.find_entry(9, kSii, [last](const u8* x, std::size_t) {
           return le_u32(x, dmg::kEntryKey) == last &&
                  !(le_u16(x, dmg::kEntryFlags) & dmg::kEntryHasChild);
         });
         if (!spot) return fail(why, "no $SII entry of the last id");
         return flip_sds(img, e[0].at + 8, why) &&
                flip_sds(img, e[0].at + 0x40000 + 8, why) &&
                img.remove_entry(9, kSii, *spot);
       },
       {},
       [](Img& img, const Fv&) -> std::string {
         for (const SdsSpot& e : sds_entries(img))
           if (!img.find_entry(9, kSii, [&e](const u8* x, std::size_t) {
                 return le_u32(x, dmg::kEntryKey) == e.id;
               }))
             return "id " + std::to_string(e.id) + " is not in $SII";
         return "";
       }},

      // $Bitmap's stream shares its clusters with another stream: neither
      // may be written over the other, and nothing tells which is right.
      {"$Bitmap moved onto $MFT:$BITMAP's clusters", "alloc", kRefused,
       [](Img& img, const Fv&, Fx* fx, std::string* why) {
         return bitmap_onto_mft_bitmap(img, fx, why);
       }},
      {"$Bitmap moved onto $MFT:$BITMAP's clusters (-b)", "alloc+crosslink",
       kRefused,
       [](Img& img, const Fv&, Fx* fx, std::string* why) {
         return bitmap_onto_mft_bitmap(img, fx, why);
       },
       {"-b"}},
      // The same with an entry whose sizes the tree walk writes anew: the
      // run ends before that change as before any other, so that nothing
      // is written over a volume whose clusters in use are unknown.
      {"$Bitmap moved onto $MFT:$BITMAP's clusters, an entry's sizes wrong",
       "alloc+tree", kRefused,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         return edit_key_of(img, fv, "size small.txt", [](u8* key) {
                  le_put_u64(key, dmg::kFnDataSize,
                             le_u64(key, dmg::kFnDataSize) + 9);
                }, why) &&
                bitmap_onto_mft_bitmap(img, fx, why);
       }},
      // Onto a stream the crosslink repair could move: every cluster the
      // move took was marked through $Bitmap into the data being moved, and
      // the free clusters were read from that data (the boot sector went).
      {"$Bitmap moved onto $Secure:$SDS's clusters (-b)", "alloc+crosslink",
       kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<testing::DamageRun> sds = runs_of(img, 9, 0x80, kSds);
         const s64 n = clusters_of(runs_of(img, 6, 0x80));
         if (sds.empty() || sds[0].lcn < 0 || sds[0].len < n)
           return fail(why, "no $SDS run to lay $Bitmap on");
         return move_bitmap(img, sds[0].lcn + sds[0].len - n, why);
       },
       {"-b"}},
      // $Bitmap moved onto zeroed free clusters calls every cluster free; a
      // directory whose index is rebuilt takes clusters before the
      // allocation check runs, and must not take a file's.
      {"$Bitmap moved onto zeroed free clusters, a directory to rebuild",
       "alloc+tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 n = clusters_of(runs_of(img, 6, 0x80));
         const s64 clusters = img.cluster_count();
         s64 start = clusters / 2, run = 0;
         for (; start + run < clusters && run < n;)
           run = img.cluster_bit(start + run) == 0 ? run + 1
                                                   : (start += run + 1, 0);
         if (n == 0 || run < n) return fail(why, "no free run for $Bitmap");
         const std::vector<u8> zero(
             static_cast<std::size_t>(n * img.geometry().cluster_bytes), 0);
         img.file().write(start * img.geometry().cluster_bytes, zero.data(),
                          static_cast<s64>(zero.size()));
         const s64 many = static_cast<s64>(fv.many_record);
         const std::vector<s64> blocks = img.index_blocks(many, kI30);
         if (blocks.empty()) return fail(why, "no index block");
         return set_block_usa_count(img, many, blocks.back(), 18, why) &&
                move_bitmap(img, start, why);
       }},

      // The system directories' own names under the root, by its whole
      // reference: the root's rebuild indexes only names that name it so.
      {"$Extend's name naming the root by another sequence number",
       "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return set_name_parent_sequence(img, 11, 0x5f05, why);
       },
       {},
       [](Img& img, const Fv&) { return names_the_root(img, 11); }},
      {"the root's own name naming it by another sequence number", "tree",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return set_name_parent_sequence(img, 5, 0x5f05, why);
       },
       {},
       [](Img& img, const Fv&) { return names_the_root(img, 5); }},

      // A record with its own $STANDARD_INFORMATION is a base record: a
      // base reference naming no base that lists it is a damaged field.
      {"a file record's base reference past the MFT, its bit clear",
       "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const s64 f = static_cast<s64>(rec_of(fv, "size small.txt"));
         return set_base_reference(img, fv, "size small.txt",
                                   0xffffffff3f000020, fx, why) &&
                img.set_record_bit(f, 0);
       },
       {},
       [](Img& img, const Fv& fv) {
         return base_reference_cleared(img, fv, "size small.txt");
       }},
      {"a file record's base reference naming a free record", "tree",
       kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const s64 r = testing::damage_free_record(img);
         if (r < 0) return fail(why, "no free record");
         return set_base_reference(img, fv, "size several.bin",
                                   u64{1} << 48 | static_cast<u64>(r), fx,
                                   why);
       },
       {},
       [](Img& img, const Fv& fv) {
         return base_reference_cleared(img, fv, "size several.bin");
       }},

      // A journal that cannot be judged is reset on every mount: the reset
      // must leave one the next mount takes.
      {"$LogFile: data size cut below its initialized size", "journal",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return patch_attr(img, 2, 0x80, {}, 0x30, le64(28736), why);
       },
       {},
       [](Img& img, const Fv&) -> std::string {
         const std::vector<u8> r = img.record(2);
         const s64 a = Img::find_attr(r, 0x80);
         if (a < 0) return "no $DATA";
         const std::size_t at = static_cast<std::size_t>(a);
         return le_s64(r.data(), at + 0x28) == le_s64(r.data(), at + 0x30) &&
                        le_s64(r.data(), at + 0x30) ==
                            le_s64(r.data(), at + dmg::kAttrInitSize)
                    ? ""
                    : "its sizes still differ";
       }},
      {"$LogFile: allocated size below its data size", "journal", kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(2);
         const s64 a = Img::find_attr(r, 0x80);
         if (a < 0) return fail(why, "no $DATA");
         const s64 data = le_s64(r.data(), static_cast<std::size_t>(a) + 0x30);
         return patch_attr(img, 2, 0x80, {}, 0x28,
                           le64(static_cast<u64>(data / 2)), why);
       }},

      // The walks by the MFT bitmap must see the files whose bits lie, or
      // the orphans among them are found only by the next run.
      {"a directory's record torn, its files' MFT bitmap bits clear",
       "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const std::vector<const testing::FixtureName*> in =
             fv.names_in("/many");
         if (in.size() < 8) return fail(why, "few files in /many");
         fx->gone = {fv.many_record};
         for (const testing::FixtureName* n : in) fx->moved.insert(n->record);
         for (std::size_t k = 0; k < 8; ++k)
           if (img.record_bit(static_cast<s64>(in[k]->record)) != 1 ||
               !img.set_record_bit(static_cast<s64>(in[k]->record), 0))
             return fail(why, "a file's bit is not set");
         return img.tear_record(many);
       }},

      // An index by a name no reader looks up, with runs that cannot be
      // trusted: it goes, and the directory stays with its files (deleted,
      // it left them to the next run's orphan scan).
      {"a directory's index allocation renamed, its run past the volume",
       "tree+rebuild+alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         if (!img.set_one_run(fv.many_record, 0xA0, kI30,
                              img.cluster_count() + 16, 4))
           return fail(why, "no room for the new pairs");
         const std::vector<u8> r = img.record(many);
         const s64 a = Img::find_attr(r, 0xA0, kI30);
         if (a < 0) return fail(why, "no $INDEX_ALLOCATION");
         // The list's entry, when the directory has one, follows the name.
         const s64 la = Img::find_attr(r, 0x20);
         const s64 list = Img::value_of(r, la);
         return img.edit_record(many, [a, la, list](std::vector<u8>& b) {
           const std::size_t at = static_cast<std::size_t>(a);
           const std::size_t name = at + le_u16(b.data(), at + 0x0A);
           for (std::size_t k = 0; k < kI30.size(); ++k)
             le_put_u16(b.data(), name + 2 * k, 'B');
           if (list < 0) return;
           const std::size_t v = static_cast<std::size_t>(list);
           const std::size_t end =
               v + le_u32(b.data(), static_cast<std::size_t>(la) + 0x10);
           for (std::size_t e = v; e + 26 <= end && le_u16(b.data(), e + 4);
                e += le_u16(b.data(), e + 4))
             if (le_u32(b.data(), e) == 0xA0)
               for (std::size_t k = 0; k < b[e + 6]; ++k)
                 le_put_u16(b.data(), e + b[e + 7] + 2 * k, 'B');
         });
       }},

      // A name no directory can index: the directory has none, and moves
      // with its files into found-files (left out, every run made another
      // empty found-files directory for it).
      {"a directory's only name emptied", "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         return edit_many_name(
             img, fv, fx, [](u8* v) { v[dmg::kFnNameLength] = 0; }, why);
       }},

      // A lone DOS name in a value longer than it needs: the directory is
      // found by its name, not by a copy of the value, and moves with its
      // files (left out, every run made another empty found-files
      // directory).
      {"a directory's only name a lone DOS name, cut short in its value",
       "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         return edit_many_name(img, fv, fx, [](u8* v) {
           v[dmg::kFnNameLength] = 2;
           v[dmg::kFnNameLength + 1] = 2;
         }, why);
       }},

      // Its entry's key, copied from the name, calls it a reparse point:
      // the entry is taken out all the same when the name moves (left, the
      // next run rebuilt the index that still listed it).
      {"a directory's only name a lone DOS name calling it a reparse point",
       "tree+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         return edit_many_name(img, fv, fx, [](u8* v) {
           v[dmg::kFnNameLength] = 2;
           v[dmg::kFnNameLength + 1] = 2;
           le_put_u32(v, 0x38, le_u32(v, 0x38) | 0x400);
         }, why);
       }},

      // The record ends after its standard information: the files' names
      // rebuild its index, and the directory, examined again once it has
      // one, moves with them (passed over, only the next run moved it).
      {"a directory's record cut after its standard information",
       "orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         fx->moved = {fv.many_record};
         const std::vector<u8> r = img.record(many);
         const s64 si = Img::find_attr(r, 0x10);
         if (si < 0) return fail(why, "no $STANDARD_INFORMATION");
         return img.edit_record(many, [si](std::vector<u8>& b) {
           const std::size_t at = static_cast<std::size_t>(si);
           le_put_u32(b.data(), at + le_u32(b.data(), at + dmg::kAttrLength),
                      0xFFFFFFFF);
         });
       }},

      // The rebuilt index's attributes take numbers no attribute of the
      // record uses, whatever its header says the next one is (they took
      // the old ones', and the next run numbered them again).
      {"a directory's next instance number 0, its index to rebuild",
       "tree+rebuild", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const std::vector<s64> blocks = img.index_blocks(many, kI30);
         if (blocks.empty()) return fail(why, "no index block");
         return set_block_usa_count(img, many, blocks.front(), 0, why) &&
                img.edit_record(many, [](std::vector<u8>& b) {
                  le_put_u16(b.data(), 0x28, 0);
                });
       },
       {},
       [](Img& img, const Fv& fv) -> std::string {
         return instances_sound(img, static_cast<s64>(fv.many_record));
       }},

      // Moved for want of a name, the directory has its index checked in
      // the same run: the entry of its freed file goes (left, the next run
      // rebuilt the index).
      {"a directory's only name emptied, one of its files freed",
       "orphan+tree", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const std::vector<const testing::FixtureName*> in =
             fv.names_in("/many");
         if (in.empty()) return fail(why, "no file in /many");
         fx->gone = {in[0]->record};
         return edit_many_name(
                    img, fv, fx, [](u8* v) { v[dmg::kFnNameLength] = 0; },
                    why) &&
                (img.free_record(static_cast<s64>(in[0]->record)) ||
                 fail(why, "cannot free the file"));
       }},

      // A directory with neither a name nor an index has nothing to reach:
      // re-homed, it was given an index only by the next run.
      {"a reserved record flagged in use as a directory", "orphan",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string*) {
         return img.edit_record(21, [](std::vector<u8>& b) {
           le_put_u16(b.data(), dmg::kRecFlags, 3);
         });
       }},

      // What the list reaches in another file's extension record is that
      // file's: read as the directory's name, the re-homing moved the
      // other file's name, and the next run re-homed again. The list is
      // damage, and the directory goes with it; its files are re-homed.
      {"a directory's list naming another file's extent for its name",
       "metadata+orphan", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const s64 many = static_cast<s64>(fv.many_record);
         const testing::FixtureFile* frag = nullptr;
         for (const testing::FixtureFile& f : fv.files)
           if (f.needs_alist) frag = &f;
         if (!frag) return fail(why, "no file with a list");
         const std::vector<u64> ext =
             extents_of(img, static_cast<s64>(frag->record));
         if (img.holder(many, 0x30) == many || ext.empty()) {
           fx->applies = false;  // no list entry of a name to redirect
           return true;
         }
         fx->gone = {fv.many_record};
         for (const testing::FixtureName* n : fv.names_in("/many"))
           fx->moved.insert(n->record);
         return redirect_list_entry(img, many, 0x30, ext[0], why);
       }},

      // An extension record whose own base reference names the file is the
      // file's whatever sequence number the list names it by: the file was
      // deleted for it (and, when the allocation check deleted it, the
      // record was left in use until the next run). The file stays.
      {"a file's extension record with another sequence number",
       "metadata", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         return bump_extent_sequence(img, fv, false, fx, why);
       },
       {},
       [](Img& img, const Fv& fv) { return extent_sequence_listed(img, fv); }},
      {"a file's extension record with another sequence number, its base "
       "reference past the MFT, -f",
       "tree+alloc", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         return bump_extent_sequence(img, fv, true, fx, why);
       },
       {"-f"},
       [](Img& img, const Fv& fv) { return extent_sequence_listed(img, fv); }},

      // $ObjId is found by what $Extend's entries name when no key carries
      // its name: the walk rebuilds $Extend only after the object-id pass,
      // and a file's new id waited for the next run.
      {"$Extend: the $ObjId entry's name flipped, a file's object id changed",
       "metadata+tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const testing::FixtureFile* f = object_id_file(fv);
         if (!f) return fail(why, "no file with an object id");
         const auto spot = img.dir_entry(11, "$ObjId");
         if (!spot) return fail(why, "no $ObjId entry");
         const s64 rec = static_cast<s64>(f->record);
         const s64 v = Img::value_of(img.record(rec),
                                     Img::find_attr(img.record(rec), 0x40));
         if (v < 0) return fail(why, "no $OBJECT_ID value");
         return img.edit_entry(11, kI30, *spot,
                               [](u8* e) {
                                 e[dmg::kEntryKey + dmg::kFnName + 10] ^= 0x01;
                               }) &&
                img.edit_record(rec, [v](std::vector<u8>& b) {
                  b[static_cast<std::size_t>(v) + 15] ^= 0xff;
                });
       },
       {},
       [](Img& img, const Fv& fv) -> std::string {
         const s64 rec = static_cast<s64>(object_id_file(fv)->record);
         const std::vector<u8> r = img.record(rec);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x40));
         const s64 objid = extend_child(img, "$ObjId");
         if (v < 0 || objid < 0) return "the id or $ObjId went";
         const u8* id = r.data() + v;
         return img.find_entry(objid, kO,
                               [id](const u8* e, std::size_t room) {
                                 return room >= 0x20 &&
                                        std::memcmp(e + 0x10, id, 16) == 0;
                               })
                    ? ""
                    : "the file's new object id is not in $O";
       }},

      // Nor by a reference alone: $Quota keeps an $O index too, and the
      // object-id pass would have indexed the file's id there.
      {"$Extend: the $ObjId entry names $Quota, a file's object id changed",
       "metadata+tree", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const testing::FixtureFile* f = object_id_file(fv);
         if (!f) return fail(why, "no file with an object id");
         const auto spot = img.dir_entry(11, "$ObjId");
         if (!spot) return fail(why, "no $ObjId entry");
         const s64 quota = extend_child(img, "$Quota");
         if (quota < 0) return fail(why, "no $Quota");
         const s64 rec = static_cast<s64>(f->record);
         const s64 v = Img::value_of(img.record(rec),
                                     Img::find_attr(img.record(rec), 0x40));
         if (v < 0) return fail(why, "no $OBJECT_ID value");
         return img.edit_entry(11, kI30, *spot,
                               [quota](u8* e) {
                                 le_put_u64(e, dmg::kEntryRef,
                                            (le_u64(e, dmg::kEntryRef) &
                                             ~((u64{1} << 48) - 1)) |
                                                static_cast<u64>(quota));
                               }) &&
                img.edit_record(rec, [v](std::vector<u8>& b) {
                  b[static_cast<std::size_t>(v) + 15] ^= 0xff;
                });
       },
       {},
       [](Img& img, const Fv& fv) -> std::string {
         const s64 rec = static_cast<s64>(object_id_file(fv)->record);
         const std::vector<u8> r = img.record(rec);
         const s64 v = Img::value_of(r, Img::find_attr(r, 0x40));
         const s64 objid = extend_child(img, "$ObjId");
         const s64 quota = extend_child(img, "$Quota");
         if (v < 0 || objid < 0 || quota < 0) return "the id, $ObjId or $Quota went";
         if (objid == quota) return "$Extend still names $Quota for $ObjId";
         const u8* id = r.data() + v;
         const auto has_id = [id](const u8* e, std::size_t room) {
           return room >= 0x20 && std::memcmp(e + 0x10, id, 16) == 0;
         };
         if (img.find_entry(quota, kO, has_id)) return "the id went into $Quota:$O";
         return img.find_entry(objid, kO, has_id)
                    ? ""
                    : "the file's new object id is not in $O";
       }},

      {"$ObjId's $O root typed 0x98", "metadata", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const s64 objid = extend_child(img, "$ObjId");
         if (objid < 0) return fail(why, "no $ObjId");
         return patch_attr(img, objid, 0x90, kO, 0, le32(0x98), why);
       }},
  };
  return rows;
}

const DamageBase* base_for(const testing::DamageGeometry& g, std::string* why) {
  static std::map<std::string, std::unique_ptr<DamageBase>> cache;
  auto it = cache.find(g.name);
  if (it == cache.end())
    it = cache.emplace(g.name, testing::damage_make_base(OAKFORM_PATH, g, why))
             .first;
  return it->second.get();
}

// --- The Windows volume as a damage base: its files as the readers list
// them (the system files and $Extend aside), each with its unnamed $DATA.

std::unique_ptr<DamageBase> windows_base(const char* gz, std::string* why) {
  auto base = std::make_unique<DamageBase>();
  base->img = testing::unpack_test_volume(gz);
  if (!base->img) {
    *why = std::string("cannot unpack ") + gz;
    return nullptr;
  }
  std::multimap<std::string, u64> listed;
  if (!testing::damage_fls(base->img->path(), &listed, why)) return nullptr;
  Volume* vol = vol_mount_path(base->img->path().c_str(), MF_READ_ONLY);
  if (!vol) {
    *why = std::string("mount: ") + std::strerror(errno);
    return nullptr;
  }
  for (const auto& [path, rec] : listed) {
    if (rec < 16 || path.starts_with("/$") ||
        path.find(':') != std::string::npos)
      continue;
    const std::size_t slash = path.rfind('/');
    base->fv.names.push_back(
        {path.substr(0, slash), path.substr(slash + 1), 1, rec});
    if (base->fv.file(rec)) continue;
    Inode* ni = inode_fetch(vol, rec);
    if (!ni) continue;
    testing::FixtureFile f{};
    f.record = rec;
    f.links = FileRecord::link_count(ni->record);
    f.label = path;
    f.type = (FileRecord::flags(ni->record) & 2) ? kTypeDirectory : kTypeRegular;
    if (f.type == kTypeRegular)
      if (AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0)) {
        std::vector<u8> content(static_cast<std::size_t>(h->data_size));
        if (attr_read_at(h, 0, h->data_size, content.data()) == h->data_size)
          f.streams.push_back({"", content, testing::fixture_hash(content)});
        attr_release(h);
      }
    inode_release(ni);
    base->fv.files.push_back(f);
  }
  vol_unmount(vol, 0);
  return base;
}

// The record a Windows base lists under `path`; 0 when none.
u64 record_at(const Fv& fv, const std::string& path) {
  for (const testing::FixtureName& n : fv.names)
    if (n.path() == path) return n.record;
  return 0;
}

// Rows on the small Windows volume, where its layout differs from oakform's:
// the boot sector's copy right after the volume, $SDS's fill after the last
// entry and its short mirror half, $Extend's tree of transaction files, a
// resident file's entry and a root whose entries live in blocks.
const std::vector<DamageCase>& windows_cases() {
  static const std::vector<DamageCase> rows = {
      {"Windows: boot's total sectors cut to 90 %, -f", "open", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return shrink_primary(img, why);
       },
       {"-f"}},
      {"Windows: $SDS: an entry's primary copy damaged", "secure", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<SdsSpot> e = sds_entries(img);
         if (e.size() < 3) return fail(why, "few $SDS entries");
         return flip_sds(img, e[2].at + 30, why);
       },
       {}, sds_halves_agree},
      {"Windows: $Extend: an entry's length doubled", "tree+rebuild",
       kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const auto spot = img.dir_entry(11, "$ObjId");
         if (!spot) return fail(why, "no $ObjId entry");
         return img.edit_entry(11, kI30, *spot, [](u8* e) {
           le_put_u16(e, dmg::kEntryLength,
                      static_cast<u16>(2 * le_u16(e, dmg::kEntryLength)));
         });
       }},
      {"Windows: a resident file's entry sizes and parent", "tree+rebuild",
       kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         const s64 dir = static_cast<s64>(record_at(fv, "/test"));
         const auto spot = img.dir_entry(dir, "1.txt");
         if (!spot) return fail(why, "no /test/1.txt");
         return img.edit_entry(dir, kI30, *spot, [](u8* e) {
           u8* key = e + dmg::kEntryKey;
           le_put_u64(key, dmg::kFnDataSize, le_u64(key, dmg::kFnDataSize) + 5);
           le_put_u64(key, dmg::kFnParent, u64{5} << 48 | 5);
         });
       }},
      {"Windows: the root's INDX block's update-sequence count 18",
       "tree+rebuild", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<s64> blocks = img.index_blocks(5, kI30);
         if (blocks.empty()) return fail(why, "no index block");
         return set_block_usa_count(img, 5, blocks.front(), 18, why);
       }},
  };
  return rows;
}

class HostileDamage : public ::testing::TestWithParam<int> {};

TEST_P(HostileDamage, EveryCasePassesTheFiveChecks) {
  for (const char* t : {"fsstat", "fls", "sha256sum", "cp"})
    OAK_REQUIRE(testing::have_program(t), std::string("needs ") + t);
  const testing::DamageGeometry& g = testing::damage_geometries()[GetParam()];
  std::string why;
  const DamageBase* base = base_for(g, &why);
  ASSERT_NE(base, nullptr) << g.name << ": " << why;
  const testing::DamagePrograms progs{OAKRUN_PATH};
  const char* only = std::getenv("OAK_DAMAGE_ROW");
  for (const DamageCase& c : cases()) {
    if (only && !std::strstr(c.name, only)) continue;
    const std::vector<std::string> bad =
        testing::damage_row_problems(*base, c, progs);
    std::string text;
    for (const std::string& b : bad) text += "\n    " + b;
    EXPECT_TRUE(bad.empty()) << g.name << ": " << c.name << text;
  }
}

std::string geometry_name(const ::testing::TestParamInfo<int>& info) {
  return testing::damage_geometry_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Geometries, HostileDamage, ::testing::Values(0, 1, 2),
                         geometry_name);

// One row of the Windows table per test, so that the rows, each over a
// 256 MiB sparse image, run side by side.
class HostileWindows : public ::testing::TestWithParam<int> {};

TEST_P(HostileWindows, RowPassesTheFiveChecks) {
  for (const char* t : {"fsstat", "fls", "sha256sum", "cp", "gunzip"})
    OAK_REQUIRE(testing::have_program(t), std::string("needs ") + t);
  static std::unique_ptr<DamageBase> base;
  std::string why;
  if (!base) base = windows_base(testing::kWindowsSmallVolume, &why);
  OAK_REQUIRE(base != nullptr, why);
  const DamageCase& c = windows_cases()[static_cast<std::size_t>(GetParam())];
  const testing::DamagePrograms progs{OAKRUN_PATH};
  const std::vector<std::string> bad =
      testing::damage_row_problems(*base, c, progs);
  std::string text;
  for (const std::string& b : bad) text += "\n    " + b;
  EXPECT_TRUE(bad.empty()) << c.name << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileWindows,
                         ::testing::Range(0, static_cast<int>(
                                                 windows_cases().size())));

// --- Budgets. A size the check walks or allocates by must not make it
// walk or hold more than the volume has: counted, not timed.

// A copy of the default fixture with `patch` applied. Null on failure.
std::unique_ptr<testing::TempFile> patched_copy(
    const std::function<bool(Img&, const Fv&, std::string*)>& patch,
    const Fv** fv) {
  std::string why;
  const DamageBase* base = base_for(testing::damage_geometries()[0], &why);
  EXPECT_NE(base, nullptr) << why;
  if (!base) return nullptr;
  auto img = std::make_unique<testing::TempFile>(0, "oak-budget");
  if (testing::run_program({testing::program_path("cp"), "--sparse=always",
                            base->img->path(), img->path()})
          .status != 0)
    return nullptr;
  Img di(*img);
  EXPECT_TRUE(patch(di, base->fv, &why)) << why;
  *fv = &base->fv;
  return img;
}

// The whole check in this process over a fault device on the image, with
// the options of `args`: its exit status and the records its loops passed.
// A CPU-time limit stops a run that would walk for ever (the count is the
// measure; the limit only ends the test instead of hanging it).
std::pair<int, u64> check_in_process(const std::string& image,
                                     std::vector<std::string> args) {
  args.insert(args.begin(), "oakrun");
  args.push_back(image);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  const CheckOptions saved = chk_options;
  EXPECT_EQ(chk_parse_args(static_cast<int>(argv.size()), argv.data(),
                           &chk_options),
            CHK_PARSE_GO);
  chk_options.progress = 0;
  testing::FaultDevice::Options o;
  if (chk_options.simulate) o.state_bits = DS_OVERLAY;
  auto fd = testing::FaultDevice::over_file(image, o);
  EXPECT_TRUE(fd);
  if (!fd) return {-1, 0};
  struct rlimit cpu {};
  getrlimit(RLIMIT_CPU, &cpu);
  struct rusage use {};
  getrusage(RUSAGE_SELF, &use);
  struct rlimit guard = cpu;
  guard.rlim_cur = static_cast<rlim_t>(use.ru_utime.tv_sec +
                                       use.ru_stime.tv_sec + 120);
  if (cpu.rlim_max != RLIM_INFINITY && guard.rlim_cur > cpu.rlim_max)
    guard.rlim_cur = cpu.rlim_max;
  setrlimit(RLIMIT_CPU, &guard);
  const u64 before = chk_records_passed;
  const int status = chk_run_on_device(fd->dev(), chk_phases, chk_phase_count);
  const u64 passed = chk_records_passed - before;
  setrlimit(RLIMIT_CPU, &cpu);
  chk_options = saved;
  return {status, passed};
}

// $MFT's initialized size 2^46 bytes past 520 KiB allocated: refused,
// having walked no more records than a check of the clean volume, not the
// 2^36 the size claims.
TEST(HostileBudget, MftSizesBoundTheRecordsWalked) {
  const Fv* fv = nullptr;
  auto clean = patched_copy([](Img&, const Fv&, std::string*) { return true; },
                            &fv);
  ASSERT_TRUE(clean);
  const auto [clean_status, clean_records] =
      check_in_process(clean->path(), {"-s"});
  EXPECT_EQ(clean_status, 0);
  ASSERT_GT(clean_records, 0u);
  auto img = patched_copy(
      [](Img& i, const Fv&, std::string* why) {
        return patch_attr(i, 0, 0x80, {}, dmg::kAttrInitSize,
                          le64(0x740000000000), why);
      },
      &fv);
  ASSERT_TRUE(img);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-s"}, std::vector<std::string>{}}) {
    const auto [status, records] = check_in_process(img->path(), args);
    EXPECT_EQ(status, 1);
    EXPECT_LE(records, clean_records);
  }
}

// Peak resident memory of a whole oakrun run, in KiB (wait4's ru_maxrss).
long peak_kib(const std::vector<std::string>& args) {
  std::vector<std::string> all = {OAKRUN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                             environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int wstatus = 0;
  struct rusage use {};
  if (wait4(pid, &wstatus, 0, &use) != pid) return -1;
  return use.ru_maxrss;
}

// $SDS with a data size of 1 GiB or 2^62 over 260 KiB allocated: refused,
// holding no more memory than a check of the clean volume and 16 MiB.
TEST(HostileBudget, SdsSizesBoundTheMemoryHeld) {
  const Fv* fv = nullptr;
  auto clean = patched_copy([](Img&, const Fv&, std::string*) { return true; },
                            &fv);
  ASSERT_TRUE(clean);
  const long clean_kib = peak_kib({"-s", clean->path()});
  ASSERT_GT(clean_kib, 0);
  for (const u64 size : {u64{0x40000000}, u64{0x4000000000000000}}) {
    SCOPED_TRACE(size);
    auto img = patched_copy(
        [size](Img& i, const Fv&, std::string* why) {
          return patch_attr(i, 9, 0x80, kSds, 0x30, le64(size), why);
        },
        &fv);
    ASSERT_TRUE(img);
    EXPECT_EQ(check_in_process(img->path(), {"-s"}).first, 1);
    const long kib = peak_kib({"-s", img->path()});
    EXPECT_GT(kib, 0);
    EXPECT_LE(kib, clean_kib + 16 * 1024);
  }
}

}  // namespace
}  // namespace oak
