// oakrun on damage that needs the recovery of an unmountable volume or the
// crosslink repair, as rows of the damage table (testing/damage_fixture.h):
// each row on each fixture geometry, through the five checks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/boot.h"
#include "core/le.h"
#include "testing/damage_fixture.h"
#include "testing/testdata.h"

namespace oak {
namespace {

using testing::DamageBase;
using testing::DamageCase;
using testing::DamageEffect;
using testing::DamageImage;
using testing::DamageOutcome;
using testing::FixtureVolume;
namespace dmg = testing::dmg;

using Fx = DamageEffect;
using Img = DamageImage;
using Fv = FixtureVolume;
constexpr auto kRepaired = DamageOutcome::kRepaired;
constexpr auto kRefused = DamageOutcome::kRefused;
constexpr auto kFails = DamageOutcome::kFails;
constexpr s64 kSector = 512;

bool fail(std::string* why, const std::string& what) {
  *why = what;
  return false;
}

u64 rec_of(const Fv& fv, const std::string& label) {
  const testing::FixtureFile* f = fv.file_labelled(label);
  return f ? f->record : 0;
}

// The first mapping pair of the unnamed $DATA (or of `type`/`name`) of a
// record: where its LCN field lies in the record, its width and its value.
struct FirstPair {
  std::size_t lcn_at = 0;
  int width = 0;
  s64 lcn = -1;
  s64 length = 0;
};
bool first_pair(const std::vector<u8>& r, u32 type, const std::vector<u16>& name,
                FirstPair* out) {
  const s64 a = Img::find_attr(r, type, name);
  if (a < 0 || !r[static_cast<std::size_t>(a) + dmg::kAttrNonResident]) return false;
  const std::size_t pairs =
      static_cast<std::size_t>(a) +
      le_u16(r.data(), static_cast<std::size_t>(a) + dmg::kAttrPairsOffset);
  if (pairs >= r.size()) return false;
  const u8 head = r[pairs];
  const int l = head & 0xF, f = head >> 4;
  if (l == 0 || f == 0 || pairs + 1 + l + f > r.size()) return false;
  out->lcn_at = pairs + 1 + static_cast<std::size_t>(l);
  out->length = 0;
  for (int i = l - 1; i >= 0; --i)
    out->length = (out->length << 8) | r[pairs + 1 + static_cast<std::size_t>(i)];
  out->width = f;
  s64 v = 0;
  for (int i = f - 1; i >= 0; --i) v = (v << 8) | r[out->lcn_at + static_cast<std::size_t>(i)];
  if (r[out->lcn_at + static_cast<std::size_t>(f) - 1] & 0x80) v -= s64{1} << (8 * f);
  out->lcn = v;
  return true;
}

// Points the first run of `patched`'s unnamed $DATA at the first cluster of
// `onto`'s, whose first run is at least as long: the two then share
// `patched`'s first run, and the allocation check meets the later record of
// the two second.
bool crosslink(Img& img, u64 onto, u64 patched, std::string* why) {
  FirstPair a, b;
  if (!first_pair(img.record(static_cast<s64>(onto)), 0x80, {}, &a) ||
      !first_pair(img.record(static_cast<s64>(patched)), 0x80, {}, &b))
    return fail(why, "a file has no run");
  if (a.lcn < 0 || a.lcn >= (s64{1} << (8 * b.width - 1)))
    return fail(why, "the LCN does not fit the field");
  return img.edit_record(static_cast<s64>(patched), [&](std::vector<u8>& r) {
    for (int i = 0; i < b.width; ++i)
      r[b.lcn_at + static_cast<std::size_t>(i)] = static_cast<u8>(a.lcn >> (8 * i));
  });
}

// The unnamed $DATA of `rec` made one run over the whole volume: it shares
// every cluster in use with the file met first there and holds every free
// one, so no free run is left for a move.
bool claim_whole_volume(Img& img, u64 rec, std::string* why) {
  return img.set_one_run(rec, 0x80, {}, 0, img.cluster_count(), true) ||
         fail(why, "no room for the new pairs");
}

// $MFT's first record with the LCN of its runlist's first run set to 0.
bool mft_runlist_at_zero(Img& img, int copy, std::string* why) {
  FirstPair p;
  if (!first_pair(img.record(0), 0x80, {}, &p)) return fail(why, "no $MFT run");
  return testing::edit_record(img.file(), 0, [&](std::vector<u8>& r) {
    for (int i = 0; i < p.width; ++i) r[p.lcn_at + static_cast<std::size_t>(i)] = 0;
  }, copy) || fail(why, "record 0 does not edit");
}

// The first run of /many's index allocation copied into the second half of
// $LogFile and the index pointed there: $LogFile (record 2) and the
// directory then share those clusters, and the index still reads.
bool index_onto_logfile(Img& img, const Fv& fv, std::string* why) {
  const std::vector<u16> i30 = {'$', 'I', '3', '0'};
  const s64 many = static_cast<s64>(fv.many_record);
  FirstPair log, ix;
  if (!first_pair(img.record(2), 0x80, {}, &log)) return fail(why, "no $LogFile run");
  if (!first_pair(img.record(many), 0xA0, i30, &ix))
    return fail(why, "/many has no index allocation run");
  const s64 target = log.lcn + log.length / 2;
  if (ix.length > log.length / 2) return fail(why, "the index does not fit");
  if (target >= (s64{1} << (8 * ix.width - 1))) return fail(why, "LCN too wide");
  const s64 cb = img.geometry().cluster_bytes;
  const std::vector<u8> blocks = img.file().read(ix.lcn * cb, ix.length * cb);
  img.file().write(target * cb, blocks.data(), static_cast<s64>(blocks.size()));
  return img.edit_record(many, [&](std::vector<u8>& r) {
    for (int i = 0; i < ix.width; ++i)
      r[ix.lcn_at + static_cast<std::size_t>(i)] = static_cast<u8>(target >> (8 * i));
  });
}

std::vector<u8> boot_of(const Img& img) { return img.file().read(0, kSector); }

const std::vector<DamageCase>& cases() {
  static const std::vector<DamageCase> rows = {
      // Recovery of a volume that does not mount.
      {"boot: the primary names a wrong $MFT LCN (-f)", "recover", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string*) {
         std::vector<u8> b = boot_of(img);
         le_put_s64(b.data(), kBootMftLcn, le_s64(b.data(), kBootMftLcn) + 3);
         img.file().write(0, b.data(), kSector);
         return true;
       },
       {"-f"}},
      {"boot: the primary names a wrong $MFT LCN, no -f", "recover", kRefused,
       [](Img& img, const Fv&, Fx*, std::string*) {
         std::vector<u8> b = boot_of(img);
         le_put_s64(b.data(), kBootMftLcn, le_s64(b.data(), kBootMftLcn) + 3);
         img.file().write(0, b.data(), kSector);
         return true;
       }},
      {"boot: the primary destroyed (-f)", "recover", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string*) {
         const std::vector<u8> zero(kSector, 0);
         img.file().write(0, zero.data(), kSector);
         return true;
       },
       {"-f"}},
      {"mirror: $MFTMirr's copy of record 3 newer", "recover", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return testing::edit_record(img.file(), 3, [](std::vector<u8>& r) {
                  r[8] ^= 0x40;  // the record's LSN: no reader depends on it
                }, 1) || fail(why, "record 3 does not edit");
       }},
      {"mirror: $MFT record 0 with a runlist at LCN 0 (-f)", "recover", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         return mft_runlist_at_zero(img, 0, why);
       },
       {"-f"}},
      {"mirror: both copies of record 0 insane and different (-f)", "recover",
       kRefused,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         if (!mft_runlist_at_zero(img, 0, why)) return false;
         return testing::edit_record(img.file(), 0, [](std::vector<u8>& r) {
                  const s64 a = Img::find_attr(r, 0x80);
                  le_put_u16(r.data(), static_cast<std::size_t>(a) + 0x0C, 0x4000);
                }, 1) || fail(why, "mirror record 0 does not edit");
       },
       {"-f"}},
      {"$UpCase cut to 100 units", "recover", kRepaired,
       [](Img& img, const Fv&, Fx*, std::string* why) {
         const std::vector<u8> r = img.record(10);
         const s64 a = Img::find_attr(r, 0x80);
         if (a < 0) return fail(why, "no $UpCase data");
         return img.edit_record(10, [a](std::vector<u8>& b) {
           le_put_s64(b.data(), static_cast<std::size_t>(a) + 0x30, 200);
           le_put_s64(b.data(), static_cast<std::size_t>(a) + dmg::kAttrInitSize, 200);
         });
       }},

      // Crosslinks: "several.bin" (8 clusters) pointed at the first of
      // "bigger.bin" (48, a later record): bigger.bin is the owner met second
      // on those 8 clusters; several.bin's own bytes are gone.
      {"crosslink: two files share clusters (-b)", "alloc+crosslink", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         fx->gone.insert(rec_of(fv, "size several.bin"));
         return crosslink(img, rec_of(fv, "size bigger.bin"),
                          rec_of(fv, "size several.bin"), why);
       },
       {"-b"}},
      {"crosslink: two files share clusters (-b -e, room enough)",
       "alloc+crosslink", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         fx->gone.insert(rec_of(fv, "size several.bin"));
         return crosslink(img, rec_of(fv, "size bigger.bin"),
                          rec_of(fv, "size several.bin"), why);
       },
       {"-b", "-e"}},
      // No free run can take the shared clusters: the crosslink stays and
      // every run says so; with -e the stream met second is dropped. The
      // file maps $Bitmap's own clusters too, so $Bitmap is not written
      // over them while they stay shared.
      {"crosslink: a file over the whole volume, no room (-b)",
       "alloc+crosslink", kFails,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "cjk /" + testing::damage_cjk_name(255, 1000));
         fx->gone.insert(f);
         fx->findings_kept = {"mapped twice", "mapped but clear in $Bitmap"};
         return claim_whole_volume(img, f, why);
       },
       {"-b"}},
      {"crosslink: a file over the whole volume, no room (-b -e)",
       "alloc+crosslink", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         const u64 f = rec_of(fv, "cjk /" + testing::damage_cjk_name(255, 1000));
         fx->gone.insert(f);
         return claim_whole_volume(img, f, why);
       },
       {"-b", "-e"}},
      {"crosslink: a directory index on $LogFile's clusters (-b)",
       "alloc+crosslink", kRepaired,
       [](Img& img, const Fv& fv, Fx*, std::string* why) {
         return index_onto_logfile(img, fv, why);
       },
       {"-b"}},
      {"crosslink: two files share clusters (-b -D): the later one emptied",
       "alloc+crosslink", kRepaired,
       [](Img& img, const Fv& fv, Fx* fx, std::string* why) {
         fx->gone.insert(rec_of(fv, "size several.bin"));
         fx->gone.insert(rec_of(fv, "size bigger.bin"));
         return crosslink(img, rec_of(fv, "size bigger.bin"),
                          rec_of(fv, "size several.bin"), why);
       },
       {"-b", "-D"}},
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

class RecoveryDamage : public ::testing::TestWithParam<int> {};

TEST_P(RecoveryDamage, EveryCasePassesTheFiveChecks) {
  for (const char* t : {"fsstat", "fls", "sha256sum", "cp"})
    OAK_REQUIRE(testing::have_program(t), std::string("needs ") + t);
  const testing::DamageGeometry& g = testing::damage_geometries()[GetParam()];
  std::string why;
  const DamageBase* base = base_for(g, &why);
  ASSERT_NE(base, nullptr) << g.name << ": " << why;
  const testing::DamagePrograms progs{OAKRUN_PATH};
  for (const DamageCase& c : cases()) {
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

INSTANTIATE_TEST_SUITE_P(Geometries, RecoveryDamage, ::testing::Values(0, 1, 2),
                         geometry_name);

}  // namespace
}  // namespace oak
