// Bring-up and teardown on volumes oakform makes in every geometry and on
// the two Windows 10 volumes; every in-use record opened as an inode and
// every attribute value read back against sleuthkit's icat.
#include "volume/volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "core/attr_header.h"
#include "core/bitmap.h"
#include "core/boot.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "testing/fault_device.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"

namespace oak {
namespace {

using testing::ProgramResult;
using testing::run_program;
using testing::TempFile;

constexpr s64 kMiB = 1 << 20;
constexpr s64 kGiB = 1LL << 30;

// Looks in three fixed directories and ignores PATH. The result is an empty string when none of
// them holds an executable of that name, so the tests that compare values check for that before
// they start running icat.
std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Sizes are in bytes and go to the formatter as they are: sector as -s, cluster as -c, while
// large_records adds -l. The tag ends up in the gtest name, so it has to be unique.
struct Geometry {
  const char* tag;
  s64 bytes;
  int sector;
  int cluster;
  bool large_records;
  bool compare_values;  // icat over every attribute (small volumes)
};

// The teardown test picks its volume by position, kGeometries[2], so an entry inserted ahead of
// s512_c4k would change the volume that test runs on. The 64 GiB entries skip the value
// comparison, since icat's whole output for a value is held in memory.
const Geometry kGeometries[] = {
    {"s512_c512", 8 * kMiB, 512, 512, false, true},
    {"s512_c1k", 8 * kMiB, 512, 1024, false, true},
    {"s512_c4k", 8 * kMiB, 512, 4096, false, true},
    {"s512_c64k", 16 * kMiB, 512, 65536, false, true},
    {"s512_c512_r4k", 8 * kMiB, 512, 512, true, true},
    {"s512_c4k_r4k", 8 * kMiB, 512, 4096, true, true},
    {"s4k_c4k", 8 * kMiB, 4096, 4096, false, true},
    {"s4k_c64k_r4k", 16 * kMiB, 4096, 65536, true, true},
    {"large_s512_c512_r4k", 64 * kGiB, 512, 512, true, false},
    {"large_s512_c4k", 64 * kGiB, 512, 4096, false, false},
    {"large_s4k_c64k", 64 * kGiB, 4096, 65536, false, false},
};

// Null when the formatter fails, with its output already recorded as a test failure. Callers must
// check the pointer before they use the image, because an EXPECT here does not stop them.
std::unique_ptr<TempFile> make_volume(const Geometry& g) {
  auto img = std::make_unique<TempFile>(g.bytes, "oak-volume");
  std::vector<std::string> args = {OAKFORM_PATH, "-F", "-T", "-q",
                                   "-s", std::to_string(g.sector),
                                   "-c", std::to_string(g.cluster)};
  if (g.large_records) args.push_back("-l");
  args.push_back(img->path());
  ProgramResult fmt = run_program(args);
  EXPECT_EQ(fmt.status, 0) << fmt.out;
  if (fmt.status != 0) return nullptr;
  return img;
}

// A device over an image and the volume brought up on it.
struct Opened {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  // Either pointer may stay null: dev when no device could be made, vol when bring-up refused it.
  // Tests therefore check vol first and print errno, which still holds the reason.
  explicit Opened(const std::string& path, u32 flags = MF_READ_ONLY) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (dev) vol = vol_bring_up(dev, flags);
  }
  // Clearing vol lets a test call this for its result and leaves the destructor nothing to tear
  // down a second time. With no volume the result is 0.
  int teardown() {
    int r = 0;
    if (vol) r = vol_teardown(vol);
    vol = nullptr;
    return r;
  }
  // The volume goes first because its teardown still syncs and closes the device; only then may
  // the device itself be deleted.
  ~Opened() {
    teardown();
    if (dev) dev_delete(dev);
  }
};

// What the boot sector says, read independently of the library.
struct BootFacts {
  u32 sector, cluster, record;
  s64 clusters, mft_lcn, mirror_lcn;
};

BootFacts boot_facts(const TempFile& img) {
  const std::vector<u8> b = img.read(0, 512);
  BootFacts f{};
  f.sector = le_u16(b.data(), 0x0b);
  const u8 spc = b[0x0d];
  // Values up to 0x80 count sectors directly; larger ones are a negated power of two. With
  // 512-byte sectors 0x80 gives 128 sectors, or 64 KiB, and 0xf8 gives 1 << (256 - 248) = 256
  // sectors, or 128 KiB.
  f.cluster = f.sector * (spc <= 0x80 ? spc : 1u << (256 - spc));
  const s8 cpr = static_cast<s8>(b[0x40]);
  // Read as signed: a positive value counts clusters, a negative one is a power of two in bytes.
  // With 512-byte clusters 2 gives 1,024 bytes, while 0xf6 is -10 and gives 1 << 10, the same size
  // whatever the cluster.
  f.record = cpr > 0 ? cpr * f.cluster : 1u << -cpr;
  // Multiplying before dividing drops a partial cluster at the end: 16,383 sectors of 512 bytes
  // make 2,047 clusters of 4 KiB, not 2,048.
  f.clusters = le_s64(b.data(), 0x28) * f.sector / f.cluster;
  f.mft_lcn = le_s64(b.data(), 0x30);
  f.mirror_lcn = le_s64(b.data(), 0x38);
  return f;
}

// Holds for volumes opened read-only, as the VS_READ_ONLY check below requires. A failing ASSERT
// leaves this function but not the calling test, which goes on with the volume.
void expect_brought_up(const Volume* vol, const BootFacts& f) {
  EXPECT_EQ(vol->sector_bytes, f.sector);
  EXPECT_EQ(1u << vol->sector_shift, f.sector);
  EXPECT_EQ(vol->cluster_bytes, f.cluster);
  EXPECT_EQ(1u << vol->cluster_shift, f.cluster);
  EXPECT_EQ(vol->record_bytes, f.record);
  EXPECT_EQ(1u << vol->record_shift, f.record);
  EXPECT_EQ(vol->cluster_count, f.clusters);
  EXPECT_EQ(vol->mft_start_lcn, f.mft_lcn);
  EXPECT_EQ(vol->mirror_start_lcn, f.mirror_lcn);
  // The zone: an eighth of the volume from the MFT, halved while it would
  // reach the last cluster; from LCN 0 when the MFT lies in the boot area.
  s64 zone = f.clusters >> 3;
  while (f.mft_lcn + zone >= f.clusters) zone >>= 1;
  EXPECT_EQ(vol->mft_reserve_end, f.mft_lcn + zone);
  // The boot area in clusters, raised to cover at least 16 KiB. For 4 KiB clusters the first
  // formula gives 16383 / 4096 = 3, which is 12,288 bytes and too small, so the second gives 20479
  // / 4096 = 4. For 64 KiB clusters the first gives 2 and is kept.
  u32 boot_area = ((f.cluster + 4096) * 2 - 1) / f.cluster;
  if (f.cluster * boot_area <= 16383) boot_area = (f.cluster + 16383) / f.cluster;
  EXPECT_EQ(vol->mft_reserve_begin, boot_area >= f.mft_lcn ? 0 : f.mft_lcn);
  EXPECT_LE(vol->mft_reserve_begin, vol->mft_reserve_end);
  EXPECT_LT(vol->mft_reserve_end, vol->cluster_count);
  EXPECT_GE(vol->mft_reserve_end, vol->mft_start_lcn);
  EXPECT_EQ(vol->cursor_above, vol->mft_reserve_end);
  EXPECT_EQ(vol->cursor_mft, vol->mft_start_lcn);
  EXPECT_EQ(vol->next_record_hint, 24);
  EXPECT_EQ(vol->zone_full_bits, 0);
  EXPECT_TRUE(vol->state_bits & VS_READ_ONLY);
  EXPECT_TRUE(vol->state_bits & VS_CASE_SENSITIVE);

  ASSERT_TRUE(vol->mft_inode);
  EXPECT_EQ(vol->mft_inode->record_number, 0u);
  ASSERT_TRUE(vol->mft_data);
  ASSERT_TRUE(vol->mft_data->runlist);
  EXPECT_EQ(vol->mft_data->runlist[0].vcn, 0);
  EXPECT_EQ(vol->mft_data->runlist[0].lcn, f.mft_lcn);
  EXPECT_EQ(vol->mft_inode->data_size, vol->mft_data->data_size);
  EXPECT_TRUE(vol->mft_inode->state_bits & IS_SIZES_VALID);
  // The whole runlist is mapped: its last real run ends at the allocation.
  const RunEntry* r = vol->mft_data->runlist;
  while (r[1].length) ++r;
  EXPECT_EQ((r->vcn + r->length) << vol->cluster_shift,
            vol->mft_data->allocated_size);
  ASSERT_TRUE(vol->mft_bitmap);
  EXPECT_GT(vol->mft_bitmap->data_size, 0);
  ASSERT_TRUE(vol->mirror_inode);
  ASSERT_TRUE(vol->mirror_data);
  ASSERT_TRUE(vol->mirror_data->runlist);
  EXPECT_EQ(vol->mirror_data->runlist[0].lcn, f.mirror_lcn);
}

// Compares the attribute's value with icat's output for REC-TYPE-ID, piece
// by piece (compressed values too).
void expect_value_matches(const std::string& image, Inode* inode, u32 type,
                          const u16* name, u32 name_len, u16 instance,
                          int* compared) {
  // icat takes record, type and instance in decimal: $DATA (0x80) with instance 1 in record 0 is
  // "0-128-1". The instance tells apart attributes of one type in a record, so no name has to be
  // passed.
  const std::string address = std::to_string(inode->record_number) + "-" +
                              std::to_string(type) + "-" +
                              std::to_string(instance);
  SCOPED_TRACE(address);
  // An unnamed attribute arrives with the data pointer of an empty vector, which may be null, so
  // EmptyName is passed in its place.
  AttrHandle* h = attr_acquire(inode, type, name_len ? name : EmptyName,
                               name_len);
  ASSERT_TRUE(h) << errno;
  std::vector<u8> piece(64 * 1024);
  ProgramResult icat = run_program({find_tool("icat"), image, address});
  ASSERT_EQ(icat.status, 0) << icat.out.substr(0, 200);
  // icat stops at the initialised size of some values ($BadClus:$Bad) and
  // gives the allocation of an $INDEX_ALLOCATION whose data size is 0;
  // where it does, the bytes both have are compared.
  const s64 icat_size = static_cast<s64>(icat.out.size());
  if (icat_size != h->data_size) {
    ASSERT_TRUE(icat_size == h->initialized_size ||
                (type == AT_INDEX_ALLOCATION &&
                 icat_size == h->allocated_size))
        << "icat " << icat_size << " bytes, data size " << h->data_size;
  }
  // When icat gives the allocation of an index whose data size is 0, common is 0 as well: neither
  // the zero check nor the loop below reads anything, and the value still counts as compared.
  const s64 common = std::min(icat_size, h->data_size);
  if (common < h->data_size) {
    // Past the initialised size the value reads as zeros.
    const s64 n = std::min<s64>(piece.size(), h->data_size - common);
    ASSERT_EQ(attr_read_at(h, common, n, piece.data()), n) << errno;
    ASSERT_TRUE(std::all_of(piece.begin(), piece.begin() + n,
                            [](u8 b) { return b == 0; }));
  }
  for (s64 pos = 0; pos < common;) {
    const s64 want = std::min<s64>(piece.size(), common - pos);
    const s64 got = attr_read_at(h, pos, want, piece.data());
    // A short read counts as a failure here. The check also keeps the loop finite, since a read of
    // 0 bytes would never move pos.
    ASSERT_EQ(got, want) << "at " << pos << " errno " << errno;
    ASSERT_EQ(0, std::memcmp(piece.data(), icat.out.data() + pos, want))
        << "at " << pos;
    pos += got;
  }
  ++*compared;
  attr_release(h);
}

// Every attribute record that starts a value (resident, or lowest VCN 0)
// in the record.
struct AttrName {
  u32 type;
  std::vector<u16> name;
  u16 instance;
};

std::vector<AttrName> value_starts(const u8* rec) {
  std::vector<AttrName> out;
  u32 off = FileRecord::first_attr_offset(rec);
  const u32 in_use = FileRecord::bytes_in_use(rec);
  // The type and length fields fill the first 8 bytes of an attribute, so these must lie within
  // the bytes in use before either is read.
  while (off + 8 <= in_use && AttrHeader::type(rec + off) != AT_END) {
    const u8* a = rec + off;
    const u32 len = AttrHeader::length(a);
    // A zero length would keep the walk on the same attribute for ever, and one reaching past the
    // bytes in use would lead it out of the record. Either ends the walk with what was found so
    // far.
    if (len == 0 || off + len > in_use) break;
    // A later extent of a non-resident value has a lowest VCN above 0 and is skipped, because the
    // value is read whole from its start. The resident flag is tested first, as a resident header
    // has no VCN fields.
    if (!AttrHeader::non_resident(a) || AttrHeader::lowest_vcn(a) == 0) {
      AttrName n{AttrHeader::type(a), {}, AttrHeader::instance(a)};
      for (u32 i = 0; i < AttrHeader::name_units(a); ++i)
        n.name.push_back(le_u16(AttrHeader::name(a), 2 * i));
      out.push_back(n);
    }
    off += len;
  }
  return out;
}

// Opens every in-use base record and compares every value with icat.
// Returns the number of values compared.
int compare_every_value(const std::string& image, Volume* vol) {
  const s64 records =
      vol->mft_data->initialized_size >> vol->record_shift;
  // One bit for each record, rounded up to whole bytes: 27 records need (27 + 7) / 8 = 4 bytes.
  std::vector<u8> bitmap(static_cast<std::size_t>((records + 7) / 8));
  EXPECT_EQ(attr_read_at(vol->mft_bitmap, 0, bitmap.size(), bitmap.data()),
            static_cast<s64>(bitmap.size()));
  std::vector<u8> raw(vol->record_bytes);
  int compared = 0;
  for (s64 r = 0; r < records; ++r) {
    // Records with a clear bit are passed over before they are read, so leftover contents in a
    // free record cannot fail the test. The record's own in-use flag is checked separately after
    // the read.
    if (!bitmap_bit_get(bitmap.data(), r)) continue;
    SCOPED_TRACE("record " + std::to_string(r));
    EXPECT_EQ(0, mft_read_one(vol, r, raw.data())) << errno;
    if (!(FileRecord::flags(raw.data()) & FR_IN_USE)) continue;
    // Extent records are reached through their base inode below. Opening them here too would look
    // for their attributes under the wrong record.
    if (FileRecord::base_reference(raw.data()) != 0) continue;  // an extent
    Inode* inode = inode_fetch(vol, r);
    EXPECT_TRUE(inode) << errno;
    if (!inode) continue;
    EXPECT_EQ(0, inode_load_extents(inode)) << errno;
    std::vector<AttrName> names = value_starts(inode->record);
    // An attribute list can move a value's start into an extent record, so those records are
    // walked as well. Without this such values would go uncompared and unnoticed.
    for (s32 i = 0; i < inode->extent_count; ++i) {
      std::vector<AttrName> more = value_starts(inode->extents[i]->record);
      names.insert(names.end(), more.begin(), more.end());
    }
    for (const AttrName& n : names)
      expect_value_matches(image, inode, n.type, n.name.data(),
                           static_cast<u32>(n.name.size()), n.instance,
                           &compared);
    EXPECT_EQ(0, inode_release(inode));
  }
  return compared;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Geometry.
// Without it a failing case would print the struct as raw bytes.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.tag; }

class VolumeGeometryTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(VolumeGeometryTest, BringsUpReadsEveryValueAndTearsDown) {
  const Geometry& g = GetParam();
  std::unique_ptr<TempFile> img = make_volume(g);
  ASSERT_TRUE(img);
  Opened o(img->path());
  ASSERT_TRUE(o.vol) << errno;
  expect_brought_up(o.vol, boot_facts(*img));
  if (g.compare_values) {
    OAK_REQUIRE(!find_tool("icat").empty(), "sleuthkit's icat is missing");
    // A floor on the count, so that a walk which wrongly skips records or attributes cannot pass
    // by comparing next to nothing.
    EXPECT_GT(compare_every_value(img->path(), o.vol), 30);
  }
  errno = 0;
  EXPECT_EQ(o.teardown(), 0) << errno;
}

// Teardown writes a dirty $MFT record 0 to both places that hold it: the
// mirror's handle must still be open when record 0 goes out.
TEST(VolumeTeardown, WritesDirtyMftRecordToMftAndMirror) {
  std::unique_ptr<TempFile> img = make_volume(kGeometries[2]);
  ASSERT_TRUE(img);
  const BootFacts f = boot_facts(*img);
  // A recognisable value for the LSN field, which lies near the start of the record.
  // Update-sequence protection replaces only the last two bytes of each sector, so the field can
  // be compared in the raw image without removing the protection.
  constexpr u64 kLsn = 0x1122334455667788ULL;
  {
    // Flags of 0 open the volume read-write. The inner scope ends before the image is read again,
    // so the volume is down and the device deleted by then.
    Opened o(img->path(), 0);
    ASSERT_TRUE(o.vol) << errno;
    FileRecord::set_lsn(o.vol->mft_inode->record, kLsn);
    // The record was edited directly in memory, so it has to be marked dirty by hand; teardown is
    // then what writes it back.
    o.vol->mft_inode->state_bits |= IS_RECORD_DIRTY;
    errno = 0;
    EXPECT_EQ(0, o.teardown()) << errno;
  }
  for (s64 lcn : {f.mft_lcn, f.mirror_lcn}) {
    const std::vector<u8> rec = img->read(lcn * f.cluster, f.record);
    ASSERT_EQ(f.record, rec.size());
    EXPECT_EQ(kLsn, FileRecord::lsn(rec.data())) << "record 0 at LCN " << lcn;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Oakform, VolumeGeometryTest, ::testing::ValuesIn(kGeometries),
    [](const ::testing::TestParamInfo<Geometry>& info) {
      // gtest accepts only letters, digits and underscores in these names, which limits what a tag
      // may contain.
      return std::string(info.param.tag);
    });

class WindowsVolumeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowsVolumeTest, BringsUpReadsEveryValueAndTearsDown) {
  std::unique_ptr<TempFile> img = testing::unpack_test_volume(GetParam());
  OAK_REQUIRE(img, "could not unpack testdata/" << GetParam());
  OAK_REQUIRE(!find_tool("icat").empty(), "sleuthkit's icat is missing");
  Opened o(img->path());
  ASSERT_TRUE(o.vol) << errno;
  expect_brought_up(o.vol, boot_facts(*img));
  EXPECT_GT(compare_every_value(img->path(), o.vol), 30);
  errno = 0;
  EXPECT_EQ(o.teardown(), 0) << errno;
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsVolumeTest,
                         ::testing::Values(testing::kWindowsSmallVolume,
                                           testing::kWindowsCompressedVolume),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // The names go by position in the Values list. A third volume would
                           // need a branch of its own, as it would also be called Compressed and
                           // gtest refuses duplicate names.
                           return i.index == 0 ? std::string("Small")
                                               : std::string("Compressed");
                         });

// --- Damaged volumes: a small oakform image in memory, patched.

class DamagedVolumeTest : public ::testing::Test {
 public:
  static constexpr s64 kBytes = 8 * kMiB;
  // Asked from SetUp and not from a constructor, so an override in a derived fixture takes effect.
  virtual int cluster_bytes() const { return 4096; }
  void SetUp() override {
    const Geometry g{"damage", kBytes, 512, cluster_bytes(), false, false};
    img_ = make_volume(g);
    ASSERT_TRUE(img_);
    // Tests patch this copy and leave the image file alone. facts_ describes the volume as
    // formatted, so a test that moves $MFT has to update it too.
    bytes_ = img_->read(0, kBytes);
    facts_ = boot_facts(*img_);
  }
  // Counts straight on from $MFT's first cluster, so it is right only for records in the first
  // contiguous run. With 512-byte clusters and 1 KiB records, record 15 begins 15,360 bytes after
  // the start.
  s64 record_pos(int record) const {
    return facts_.mft_lcn * facts_.cluster + record * s64{facts_.record};
  }
  // Edits record `record` of $MFT with its protection removed and put back.
  template <class Edit>
  void patch_record(int record, Edit edit) {
    u8* r = bytes_.data() + record_pos(record);
    ASSERT_EQ(0, util_fixup_remove(r, facts_.record));
    edit(r);
    ASSERT_EQ(0, util_fixup_apply(r, facts_.record));
  }
  // The first attribute of the type in a record without protection.
  static u8* attr_of(u8* r, u32 type) {
    u32 off = FileRecord::first_attr_offset(r);
    while (AttrHeader::type(r + off) != AT_END) {
      if (AttrHeader::type(r + off) == type) return r + off;
      off += AttrHeader::length(r + off);
    }
    return nullptr;
  }
  // Brings the patched bytes up from a memory device of the volume's size.
  Volume* bring_up(u32 flags = MF_READ_ONLY) {
    // Each call replaces the previous device, so a volume from an earlier call must be torn down
    // first. The device gets its own copy of the bytes; what a volume writes does not reach
    // bytes_.
    dev_ = std::make_unique<testing::FaultDevice>(kBytes);
    dev_->memory() = bytes_;
    return vol_bring_up(dev_->dev(), flags);
  }
  std::unique_ptr<TempFile> img_;
  std::vector<u8> bytes_;
  BootFacts facts_{};
  std::unique_ptr<testing::FaultDevice> dev_;
};

TEST_F(DamagedVolumeTest, BringUpRefusesDamageWithTheRightError) {
  struct Case {
    const char* what;
    std::function<void(DamagedVolumeTest*)> damage;
    int err;
  };
  // Makes a damage function that overwrites one 64-bit LCN in the boot sector. The returned
  // function captures field and lcn by value because it runs long after this call has ended.
  auto boot_lcn = [](std::size_t field, s64 lcn) {
    return [=](DamagedVolumeTest* t) {
      le_put_s64(t->bytes_.data(), field, lcn);
    };
  };
  const s64 clusters = facts_.clusters;
  // An err of 0 means bring-up must succeed; that first case shows the unpatched image is good.
  // $MFT pointed at the mirror finds a valid copy of record 0, but its first run names another LCN
  // than the boot sector. The torn records change byte 1022 or 510, in the closing two bytes of
  // the second or first 512-byte sector, where the update sequence is checked.
  const Case cases[] = {
      {"nothing", [](DamagedVolumeTest*) {}, 0},
      {"$MFT LCN at the cluster count", boot_lcn(kBootMftLcn, clusters), EINVAL},
      {"$MFT LCN past the cluster count", boot_lcn(kBootMftLcn, clusters + 1),
       EINVAL},
      {"$MFT LCN at the last cluster", boot_lcn(kBootMftLcn, clusters - 1), EIO},
      {"$MFT LCN at a cluster without a record", boot_lcn(kBootMftLcn, 1), EIO},
      {"$MFT LCN naming the mirror", boot_lcn(kBootMftLcn, facts_.mirror_lcn),
       EIO},
      {"$MFTMirr LCN naming $MFT", boot_lcn(kBootMirrorLcn, facts_.mft_lcn),
       EIO},
      {"boot sector without its signature",
       [](DamagedVolumeTest* t) { std::memset(t->bytes_.data() + 3, 'X', 4); },
       EINVAL},
      {"torn record 0",
       [](DamagedVolumeTest* t) { t->bytes_[t->record_pos(0) + 1022] ^= 0xff; },
       EIO},
      {"torn record 1",
       [](DamagedVolumeTest* t) { t->bytes_[t->record_pos(1) + 510] ^= 0xff; },
       EIO},
      {"record 0 not a FILE record",
       [](DamagedVolumeTest* t) { t->bytes_[t->record_pos(0)] = 'X'; }, EIO},
      {"record 0 bytes in use past the record",
       [](DamagedVolumeTest* t) {
         t->patch_record(0, [](u8* r) { FileRecord::set_bytes_in_use(r, 4096); });
       },
       EIO},
      {"$MFT runs outside the volume",
       [clusters](DamagedVolumeTest* t) {
         t->patch_record(0, [clusters](u8* r) {
           u8* a = attr_of(r, AT_DATA);
           // One run of the whole allocation at an LCN past the end.
           const s64 n = AttrHeader::highest_vcn(a) + 1;
           u8* p = a + AttrHeader::pairs_offset(a);
           // 0x44 announces a 4-byte length and a 4-byte LCN, which fill bytes 1 to 4 and 5 to 8;
           // the 0 in byte 9 ends the list. The first run's LCN counts from 0, so the value stored
           // is the absolute one.
           p[0] = 0x44;
           le_put_u32(p, 1, static_cast<u32>(n));
           le_put_u32(p, 5, static_cast<u32>(clusters + 100));
           p[9] = 0;
         });
       },
       EIO},
      {"$MFT:$DATA resident",
       [](DamagedVolumeTest* t) {
         t->patch_record(0, [](u8* r) {
           AttrHeader::set_non_resident(attr_of(r, AT_DATA), 0);
         });
       },
       EIO},
      {"$MFT:$DATA compressed",
       [](DamagedVolumeTest* t) {
         t->patch_record(0, [](u8* r) {
           AttrHeader::set_flags(attr_of(r, AT_DATA), ADF_COMPRESSED);
         });
       },
       EIO},
      {"$MFT:$DATA last VCN short of the allocation",
       [](DamagedVolumeTest* t) {
         t->patch_record(0, [](u8* r) {
           u8* a = attr_of(r, AT_DATA);
           // The highest VCN is inclusive, so one less describes a cluster fewer than the
           // allocated size, which is left unchanged.
           AttrHeader::set_highest_vcn(a, AttrHeader::highest_vcn(a) - 1);
         });
       },
       EIO},
      {"$MFT without $BITMAP",
       [](DamagedVolumeTest* t) {
         t->patch_record(0, [](u8* r) {
           // 0xb8 lies just above AT_BITMAP (0xb0). The attribute keeps its length and the record
           // can still be walked, but a search for $BITMAP finds nothing, hence ENOENT and not
           // EIO.
           AttrHeader::set_type(attr_of(r, AT_BITMAP), 0xb8);
         });
       },
       ENOENT},
      {"record 1 not in use",
       [](DamagedVolumeTest* t) {
         t->patch_record(1, [](u8* r) { FileRecord::set_flags(r, 0); });
       },
       ENOENT},
      {"record 1 with a short standard information",
       [](DamagedVolumeTest* t) {
         t->patch_record(1, [](u8* r) {
           // The shortest standard information value has 0x30 bytes, so 0x20 cuts into its fixed
           // fields.
           AttrHeader::set_value_length(attr_of(r, AT_STANDARD_INFORMATION),
                                        0x20);
         });
       },
       EIO},
  };
  const std::vector<u8> good = bytes_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the undamaged bytes, so damage does not add up and the cases can stand
    // in any order.
    bytes_ = good;
    c.damage(this);
    errno = 0;
    Volume* vol = bring_up();
    if (c.err == 0) {
      ASSERT_TRUE(vol) << errno;
      EXPECT_EQ(0, vol_teardown(vol));
    } else {
      EXPECT_EQ(vol, nullptr);
      EXPECT_EQ(errno, c.err);
    }
    // Bring-up closes the device whatever happened.
    EXPECT_FALSE(dev_->dev()->state_bits & DS_OPEN);
  }
}

TEST_F(DamagedVolumeTest, BringUpOpensAsAskedAndTearsDownWithoutTheVolumeInode) {
  Volume* vol = bring_up(0);
  ASSERT_TRUE(vol) << errno;
  EXPECT_EQ(dev_->last_open_flags() & O_ACCMODE, O_RDWR);
  EXPECT_FALSE(vol->state_bits & VS_READ_ONLY);
  EXPECT_EQ(vol->volume_inode, nullptr);
  errno = EPERM;  // an empty slot is no failure, whatever errno holds
  EXPECT_EQ(0, vol_teardown(vol));
  // Success is expected to clear errno as well, so the EPERM planted above must be gone.
  EXPECT_EQ(errno, 0);

  vol = bring_up(MF_READ_ONLY | MF_SYNC_IO | MF_CHECKER | MF_KEEP_JOURNAL |
                 MF_NO_CACHES);
  ASSERT_TRUE(vol) << errno;
  EXPECT_EQ(dev_->last_open_flags() & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(dev_->last_open_flags() & O_SYNC);
  const u32 want = VS_READ_ONLY | VS_NO_CACHES | VS_REPAIR_MODE |
                   VS_FIXUP_QUIET | VS_KEEP_LOGFILE | VS_CASE_SENSITIVE |
                   VS_LIST_SYSTEM | VS_LIST_HIDDEN | VS_COMPRESS_OK;
  // Compared for equality, so a stray bit fails the test as surely as a missing one.
  EXPECT_EQ(vol->state_bits, want);

  // A failing sync or close is the teardown's error.
  dev_->fail(testing::FaultDevice::kSync, dev_->calls(testing::FaultDevice::kSync) + 1, EIO);
  errno = 0;
  // The failure was set for the sync call after those already counted, so bring-up's own calls
  // cannot use it up and teardown is the one to meet it.
  EXPECT_EQ(-1, vol_teardown(vol));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(mft_record_bytes_in_use(nullptr), 0u);
  const u8* rec0 = bytes_.data() + record_pos(0);
  EXPECT_EQ(mft_record_bytes_in_use(rec0), FileRecord::bytes_in_use(rec0));
  // 64 bytes are enough to hold the signature and the bytes-in-use field. Changing the first
  // letter leaves that field intact, so the 0 below comes from the signature check alone.
  std::vector<u8> not_file(rec0, rec0 + 64);
  not_file[0] = 'B';
  EXPECT_EQ(mft_record_bytes_in_use(not_file.data()), 0u);
}

// Mapping pairs of one run (length, LCN) as the first and only run of an
// extent, with its end byte.
std::vector<u8> one_run_pairs(s64 length, s64 lcn) {
  // The shortest little-endian signed form. It stops once the rest is only sign: 32 becomes 20,
  // but 200 becomes c8 00, as c8 alone would read as negative.
  auto bytes_of = [](s64 v) {
    std::vector<u8> b;
    do {
      b.push_back(static_cast<u8>(v & 0xff));
      v >>= 8;
    } while (!((v == 0 && !(b.back() & 0x80)) ||
               (v == -1 && (b.back() & 0x80))));
    return b;
  };
  const std::vector<u8> len = bytes_of(length), off = bytes_of(lcn);
  // Sized once and filled in place: GCC 12 at -O3 misreads inserts into a
  // vector that was just built from one element.
  std::vector<u8> out((1 + len.size() + off.size() + 1 + 7) / 8 * 8, 0);
  // The low half holds the size of the length, the high half that of the LCN. Length 32 at LCN 200
  // gives 21 20 c8 00 and then the end byte 00: 5 bytes, padded to 8. The end byte and padding
  // come from the zero fill.
  out[0] = static_cast<u8>(len.size() | (off.size() << 4));
  std::memcpy(out.data() + 1, len.data(), len.size());
  std::memcpy(out.data() + 1 + len.size(), off.data(), off.size());
  return out;
}

// $MFT split into two $DATA extents, the second in record 15, joined by an
// attribute list in record 0 (512-byte clusters: records 0 to 15 lie in
// the first extent's 32 clusters).
class MftListTest : public DamagedVolumeTest {
 public:
  int cluster_bytes() const override { return 512; }
  // Record 15 must be readable through the first extent alone, because it holds the runs that map
  // the rest of $MFT.
  static constexpr s64 kSplit = 32;

  // Rewrites records 0 and 15; the second extent starts at `second_vcn`.
  void split_mft(s64 second_vcn) {
    s64 clusters = 0, lcn = facts_.mft_lcn;
    u16 seq0 = 0;
    std::vector<std::vector<u8>> attrs;  // record 0's attributes, in order
    patch_record(0, [&](u8* r) {
      seq0 = FileRecord::sequence(r);
      u32 off = FileRecord::first_attr_offset(r);
      while (AttrHeader::type(r + off) != AT_END) {
        const u8* a = r + off;
        attrs.emplace_back(a, a + AttrHeader::length(a));
        off += AttrHeader::length(a);
      }
    });
    std::vector<u8> list;
    // One unnamed list entry: 0x1a bytes of fixed fields, rounded up to 0x20, with the name offset
    // in byte 7 pointing just past those fields.
    auto entry = [&](u32 type, s64 vcn, u64 rec, u16 seq, u16 instance) {
      std::vector<u8> e(0x20, 0);
      le_put_u32(e.data(), 0, type);
      le_put_u16(e.data(), 4, 0x20);
      e[7] = 0x1a;
      le_put_s64(e.data(), 8, vcn);
      le_put_u64(e.data(), 0x10, mref_make(rec, seq));
      le_put_u16(e.data(), 0x18, instance);
      list.insert(list.end(), e.begin(), e.end());
    };
    for (std::vector<u8>& a : attrs) {
      const u32 type = AttrHeader::type(a.data());
      entry(type, 0, 0, seq0, AttrHeader::instance(a.data()));
      if (type != AT_DATA) continue;
      clusters = AttrHeader::highest_vcn(a.data()) + 1;
      // The first extent keeps the first kSplit clusters.
      const std::vector<u8> pairs = one_run_pairs(kSplit, lcn);
      // Cuts off the old mapping pairs and puts the shorter run in their place. The size fields
      // stay as they were, since the extent starting at VCN 0 carries the sizes of the whole
      // value.
      a.resize(AttrHeader::pairs_offset(a.data()));
      a.insert(a.end(), pairs.begin(), pairs.end());
      AttrHeader::set_length(a.data(), static_cast<u32>(a.size()));
      AttrHeader::set_highest_vcn(a.data(), kSplit - 1);
      // Added right after the entry for VCN 0, so the list stays ordered by type and then VCN.
      // Instance 0 matches the attribute written into record 15 below; that record keeps the
      // sequence number it already had.
      entry(AT_DATA, second_vcn, 15, 15, 0);
    }
    // A resident header of 0x18 bytes and the entries, rounded up to 8: five entries give 0x18 +
    // 0xa0 = 0xb8 bytes. The list holds no entry for itself.
    std::vector<u8> alist((0x18 + list.size() + 7) / 8 * 8, 0);
    AttrHeader::set_type(alist.data(), AT_ATTRIBUTE_LIST);
    AttrHeader::set_value_length(alist.data(), static_cast<u32>(list.size()));
    AttrHeader::set_value_offset(alist.data(), 0x18);
    AttrHeader::set_instance(alist.data(), 7);
    std::memcpy(alist.data() + 0x18, list.data(), list.size());
    AttrHeader::set_length(alist.data(), static_cast<u32>(alist.size()));
    std::vector<std::vector<u8>> ordered;
    ordered.reserve(attrs.size() + 1);
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      ordered.push_back(attrs[i]);
      // Attributes stand in ascending type order, so the list (0x20) goes straight after the
      // standard information (0x10).
      if (i == 0) ordered.push_back(alist);
    }
    attrs.swap(ordered);

    patch_record(0, [&](u8* r) {
      u32 off = FileRecord::first_attr_offset(r);
      for (const std::vector<u8>& a : attrs) {
        std::memcpy(r + off, a.data(), a.size());
        off += static_cast<u32>(a.size());
      }
      // The end marker and the 4 bytes after it count as in use, hence off + 8.
      le_put_u32(r, off, AT_END);
      le_put_u32(r, off + 4, 0);
      FileRecord::set_bytes_in_use(r, off + 8);
    });
    patch_record(15, [&](u8* r) {
      // A base reference that is not 0 turns record 15 into an extent of record 0; the sequence
      // number must be record 0's own for the reference to match.
      FileRecord::set_base_reference(r, mref_make(0, seq0));
      const u32 off = FileRecord::first_attr_offset(r);
      const std::vector<u8> pairs =
          one_run_pairs(clusters - second_vcn, lcn + second_vcn);
      // The header is 0x40 bytes with the pairs right behind it. Its size fields stay 0, as they
      // have meaning only in the extent that starts at VCN 0.
      std::vector<u8> a(0x40, 0);
      AttrHeader::set_type(a.data(), AT_DATA);
      AttrHeader::set_non_resident(a.data(), 1);
      AttrHeader::set_name_offset(a.data(), 0x40);
      AttrHeader::set_instance(a.data(), 0);
      AttrHeader::set_lowest_vcn(a.data(), second_vcn);
      AttrHeader::set_highest_vcn(a.data(), clusters - 1);
      AttrHeader::set_pairs_offset(a.data(), 0x40);
      a.insert(a.end(), pairs.begin(), pairs.end());
      AttrHeader::set_length(a.data(), static_cast<u32>(a.size()));
      std::memcpy(r + off, a.data(), a.size());
      le_put_u32(r, off + a.size(), AT_END);
      le_put_u32(r, off + a.size() + 4, 0);
      FileRecord::set_bytes_in_use(r, off + static_cast<u32>(a.size()) + 8);
    });
  }
};

TEST_F(MftListTest, ExtentsAssembleInVcnOrderAndAGapIsDamage) {
  const std::vector<u8> good = bytes_;
  split_mft(kSplit);
  Volume* vol = bring_up();
  ASSERT_TRUE(vol) << errno;
  EXPECT_TRUE(vol->mft_inode->state_bits & IS_HAS_ALIST);
  const RunEntry* rl = vol->mft_data->runlist;
  ASSERT_TRUE(rl);
  s64 mapped = 0;
  for (const RunEntry* r = rl; r->length; ++r) {
    EXPECT_EQ(r->vcn, mapped);
    // This holds whether the two extents are kept as separate entries or merged into one, because
    // they are adjacent on disk.
    EXPECT_EQ(r->lcn, facts_.mft_lcn + r->vcn);  // one run on disk
    mapped += r->length;
  }
  EXPECT_EQ(mapped << vol->cluster_shift, vol->mft_data->allocated_size);
  // Records behind the second extent read through it.
  Inode* root = inode_fetch(vol, 5);
  EXPECT_TRUE(root) << errno;
  // Record 24 begins at cluster 48, past the split at 32, so it can be read only if the second
  // extent was mapped. Record 5 begins at cluster 10, in the first.
  Inode* past = inode_fetch(vol, 24);
  EXPECT_TRUE(past) << errno;
  EXPECT_EQ(0, inode_release(root));
  EXPECT_EQ(0, inode_release(past));
  EXPECT_EQ(0, vol_teardown(vol));

  bytes_ = good;
  // The second extent now starts at VCN 33 and nothing maps VCN 32.
  split_mft(kSplit + 1);
  errno = 0;
  EXPECT_EQ(nullptr, bring_up());
  EXPECT_EQ(errno, EIO);
}

TEST_F(DamagedVolumeTest, MftZoneFollowsWhereTheMftLies) {
  struct Case {
    s64 from_end;  // new MFT LCN counted from the cluster count; 0: LCN 4
    s64 begin;     // -1: the MFT LCN
    s64 end;
  };
  const s64 n = facts_.clusters;  // about 2,048 clusters of 4 KiB
  // With 2,047 clusters an eighth is 255. At LCN 4 the 4-cluster boot area reaches the MFT, so the
  // zone begins at 0. At LCN 1000 it ends at 1255. At 100 clusters from the end 255 and 127 are
  // both too long, so 63 remains.
  const Case cases[] = {
      {0, 0, 4 + (n >> 3)},             // inside the boot area
      {n - 1000, -1, 1000 + (n >> 3)},  // room for an eighth
      {100, -1, n - 100 + ((n >> 3) >> 2)},  // halved twice
  };
  const std::vector<u8> good = bytes_;
  const BootFacts good_facts = facts_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_end);
    bytes_ = good;
    facts_ = good_facts;
    const s64 lcn = c.from_end ? n - c.from_end : 4;
    s64 clusters = 0;
    patch_record(0, [&](u8* r) {
      clusters = AttrHeader::highest_vcn(attr_of(r, AT_DATA)) + 1;
    });
    // The last case leaves 100 clusters between the new start and the end of the volume, and the
    // moved $MFT has to fit there.
    ASSERT_LT(clusters, 90);
    const s64 cb = facts_.cluster;
    // The old and new places may overlap, so memcpy would not do.
    std::memmove(bytes_.data() + lcn * cb, bytes_.data() + facts_.mft_lcn * cb,
                 clusters * cb);
    le_put_s64(bytes_.data(), kBootMftLcn, lcn);
    // Must come before the next patch_record, which finds record 0 through this field and would
    // otherwise edit the old copy.
    facts_.mft_lcn = lcn;
    patch_record(0, [&](u8* r) {
      u8* a = attr_of(r, AT_DATA);
      const std::vector<u8> pairs = one_run_pairs(clusters, lcn);
      // The attribute keeps its length, so the new pairs must fit in the room it already has or
      // they would run into the next attribute. The run has to be rewritten because bring-up
      // compares its LCN with the boot sector's.
      ASSERT_LE(AttrHeader::pairs_offset(a) + pairs.size(),
                AttrHeader::length(a));
      std::memcpy(a + AttrHeader::pairs_offset(a), pairs.data(), pairs.size());
    });
    Volume* vol = bring_up();
    ASSERT_TRUE(vol) << errno;
    EXPECT_EQ(vol->mft_reserve_begin, c.begin < 0 ? lcn : c.begin);
    EXPECT_EQ(vol->mft_reserve_end, c.end);
    EXPECT_EQ(vol->cursor_above, c.end);
    EXPECT_EQ(vol->cursor_below, 0);
    EXPECT_EQ(0, vol_teardown(vol));
  }
}

}  // namespace
}  // namespace oak
