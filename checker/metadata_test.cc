// The metadata checks on fixture volumes damaged by small patches: the MFT
// bitmap with wrong bits and a torn free record, $AttrDef missing a row,
// $Secure's $SII and $SDH missing or corrupt entries (also past the zero
// padding of a half of $SDS), and $O missing an object id; each repaired by
// oakrun and left clean for a second dry run. A clean fixture and the two
// Windows volumes keep every byte.
#include "checker/metadata.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "core/bitmap.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/objid.h"
#include "security/objid_store.h"
#include "security/secure.h"
#include "security/secure_store.h"
#include "security/view_index.h"
#include "testing/fault_device.h"
#include "testing/fixture_image.h"
#include "testing/fixture_volume.h"
#include "testing/mounted_volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "toolsupport/attrdef_table.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::FixtureFile;
using testing::FixtureVolume;
using testing::ProgramResult;
using testing::TempFile;
using testing::run_program;

constexpr u64 kSeed = 0x6d657461;
constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

struct Mounted : testing::MountedVolume {
  explicit Mounted(const TempFile& img, u32 flags = 0)
      : MountedVolume(img.path(), flags, kExpectMount | kExpectFreeCounted) {}
};

const testing::FixtureImage& fixture() {
  static const testing::FixtureImage* f =
      testing::make_fixture_image(OAKFORM_PATH, kSeed);
  return *f;
}

std::unique_ptr<TempFile> copy_of(const std::vector<u8>& bytes) {
  return testing::image_copy(bytes, "oak-metadata");
}

std::unique_ptr<TempFile> fresh_copy() { return copy_of(fixture().bytes); }

ProgramResult oakrun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OAKRUN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// Every file of the fixture still holds its unnamed $DATA as made.
void expect_files_intact(const TempFile& img) {
  for (const FixtureFile& f : fixture().fv.files) {
    if (f.streams.empty() || !f.streams[0].name.empty()) continue;
    if (f.type != 0x8000) continue;
    const auto got = testing::icat_bytes(img, std::to_string(f.record));
    EXPECT_EQ(testing::fixture_hash(got), f.streams[0].hash)
        << "record " << f.record << " (" << f.label << ")";
  }
}

// The checks every repaired image must pass: a dry run changes nothing and
// ends 0, sleuthkit reads it, the library finds it consistent, the files
// are as the fixture made them.
void expect_clean_after_repair(const TempFile& img) {
  const std::string before = testing::file_digest(img.path());
  const ProgramResult again = oakrun({"-s", img.path()});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(testing::file_digest(img.path()), before);
  EXPECT_EQ(run_program({testing::program_path("fsstat"), img.path()}).status, 0);
  EXPECT_EQ(run_program({testing::program_path("fls"), "-r", img.path()}).status,
            0);
  {
    Mounted m(img);
    ASSERT_TRUE(m.vol);
    const testing::VolumeFindings found = testing::volume_check(m.vol);
    EXPECT_TRUE(found.clean()) << found.text();
  }
  expect_files_intact(img);
}

// Damaged: a dry run reports 101 and writes nothing; the real run ends 0.
void repair(const TempFile& img) {
  const std::string damaged = testing::file_digest(img.path());
  const ProgramResult dry = oakrun({"-s", img.path()});
  EXPECT_EQ(dry.status, 101) << dry.out;
  EXPECT_EQ(testing::file_digest(img.path()), damaged);
  const ProgramResult r = oakrun({img.path()});
  ASSERT_EQ(r.status, 0) << r.out;
}

void require_tools() {
  OAK_REQUIRE(!testing::program_path("icat").empty(), "sleuthkit missing");
}

// --- What does not need repair keeps every byte.

TEST(MetadataCheck, CleanVolumesKeepEveryByte) {
  require_tools();
  ASSERT_TRUE(fixture().img);
  auto img = fresh_copy();
  const std::string before = testing::file_digest(img->path());
  EXPECT_EQ(oakrun({"-s", img->path()}).status, 0);
  EXPECT_EQ(oakrun({img->path()}).status, 0);
  EXPECT_EQ(testing::file_digest(img->path()), before);

  for (const char* name : {testing::kWindowsSmallVolume,
                           testing::kWindowsCompressedVolume}) {
    auto win = testing::unpack_test_volume(name);
    OAK_REQUIRE(win, std::string("test volume ") + name);
    const std::string print = testing::image_fingerprint(*win);
    const ProgramResult dry = oakrun({"-s", win->path()});
    EXPECT_EQ(dry.status, 0) << name << ": " << dry.out;
    const ProgramResult r = oakrun({win->path()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    EXPECT_EQ(testing::image_fingerprint(*win), print) << name;
  }
}

// --- The MFT bitmap.

// The bit of record r in $MFT:$BITMAP.
int mft_bit(Volume* vol, s64 r) {
  u8 byte = 0;
  if (attr_read_at(vol->mft_bitmap, r / 8, 1, &byte) != 1) return -1;
  return (byte >> (r % 8)) & 1;
}

// The highest free record below the initialised records.
s64 last_free_record(Volume* vol) {
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  std::vector<u8> rec(vol->record_bytes);
  for (s64 r = records - 1; r >= 24; --r) {
    u8* p = rec.data();
    if (mft_record_fetch(vol, static_cast<u64>(r), &p, nullptr) == 0 &&
        !(FileRecord::flags(p) & FR_IN_USE))
      return r;
  }
  return -1;
}

TEST(MetadataCheck, MftBitmapFollowsTheRecords) {
  require_tools();
  auto img = fresh_copy();
  const u64 used = fixture().fv.files.back().record;
  s64 free_record = -1;
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    free_record = last_free_record(m.vol);
    ASSERT_GT(free_record, 24);
    ASSERT_EQ(mft_bit(m.vol, static_cast<s64>(used)), 1);
    ASSERT_EQ(mft_bit(m.vol, free_record), 0);
    ASSERT_EQ(mft_bit_clear(m.vol->mft_bitmap, static_cast<s64>(used)), 0);
    ASSERT_EQ(mft_bit_set(m.vol->mft_bitmap, free_record), 0);
  }
  repair(*img);
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    EXPECT_EQ(mft_bit(m.vol, static_cast<s64>(used)), 1);
    EXPECT_EQ(mft_bit(m.vol, free_record), 0);
  }
  expect_clean_after_repair(*img);
}

TEST(MetadataCheck, TornFreeRecordIsZeroed) {
  require_tools();
  auto img = fresh_copy();
  s64 free_record = -1;
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    free_record = last_free_record(m.vol);
    ASSERT_GT(free_record, 24);
  }
  const s64 at = testing::record_offset(*img, free_record);
  const s64 bytes = testing::image_geometry(*img).record_bytes;
  auto rec = img->read(at, bytes);
  ASSERT_TRUE(FileRecord::is_file(rec.data()));
  // The end of the first stride no longer holds the update sequence number.
  rec[510] ^= 0xff;
  img->write(at, rec.data(), bytes);

  repair(*img);
  const auto after = img->read(at, bytes);
  EXPECT_EQ(after, std::vector<u8>(static_cast<size_t>(bytes), 0));
  expect_clean_after_repair(*img);
}

// The wipe of one record, on a mounted volume: only a "FILE" record whose
// protection is torn is zeroed.
TEST(MetadataCheck, WipeOnlyTornRecords) {
  auto img = fresh_copy();
  s64 r = -1;
  s64 at = 0, bytes = 0;
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    r = last_free_record(m.vol);
  }
  ASSERT_GT(r, 24);
  at = testing::record_offset(*img, r);
  bytes = testing::image_geometry(*img).record_bytes;
  const auto intact = img->read(at, bytes);

  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> damage;
    bool zeroed;
  };
  const Case cases[] = {
      {"intact", [](std::vector<u8>&) {}, false},
      {"torn", [](std::vector<u8>& b) { b[1022] ^= 0x55; }, true},
      {"not FILE", [](std::vector<u8>& b) { b[0] = 'X'; b[510] ^= 1; }, false},
      {"all zero", [](std::vector<u8>& b) { std::fill(b.begin(), b.end(), 0); },
       false},
  };
  for (const Case& c : cases) {
    auto rec = intact;
    c.damage(rec);
    img->write(at, rec.data(), bytes);
    {
      Mounted m(*img, kCheckerMount);
      ASSERT_TRUE(m.vol);
      errno = 0;
      EXPECT_EQ(chk_wipe_broken_record(m.vol, static_cast<u64>(r)), 0) << c.what;
    }
    const auto now = img->read(at, bytes);
    if (c.zeroed)
      EXPECT_EQ(now, std::vector<u8>(static_cast<size_t>(bytes), 0)) << c.what;
    else
      EXPECT_EQ(now, rec) << c.what;
  }
}

// --- $AttrDef.

TEST(MetadataCheck, AttrDefMissingRowIsRestored) {
  require_tools();
  auto img = fresh_copy();
  ASSERT_EQ(testing::icat_bytes(*img, "4"),
            std::vector<u8>(util_attrdef_table,
                            util_attrdef_table + kAttrDefTableBytes));
  const auto rec = testing::read_record(*img, 4);
  const s64 data = testing::attr_offset(rec, AT_DATA);
  ASSERT_GE(data, 0);
  const s64 at = testing::first_run_offset(
      rec, data, testing::image_geometry(*img).cluster_bytes);
  ASSERT_GE(at, 0);
  // Drop the $BITMAP row: the rows after it move up, the last becomes zero.
  std::vector<u8> table(util_attrdef_table,
                        util_attrdef_table + kAttrDefTableBytes);
  size_t row = 0;
  while (le_u32(table.data(), row * 160 + 0x80) != AT_BITMAP) ++row;
  table.erase(table.begin() + static_cast<long>(row * 160),
              table.begin() + static_cast<long>((row + 1) * 160));
  table.resize(kAttrDefTableBytes, 0);
  img->write(at, table.data(), static_cast<s64>(table.size()));

  repair(*img);
  EXPECT_EQ(testing::icat_bytes(*img, "4"),
            std::vector<u8>(util_attrdef_table,
                            util_attrdef_table + kAttrDefTableBytes));
  expect_clean_after_repair(*img);
}

// --- $Secure.

using Entries = std::vector<std::vector<u8>>;

// Every entry of one $Secure index, key and data, in index order.
Entries index_entries(Volume* vol, const u16* name) {
  Entries out;
  Inode* secure = inode_fetch(vol, kSecureRecord);
  EXPECT_TRUE(secure);
  if (!secure) return out;
  IndexCursor* c = index_cursor_new(secure, name, kSecureIndexNameUnits);
  errno = 0;
  for (u8* e = index_walk_first(c); e; e = index_step_next(e, c)) {
    const u16 len = IndexKeyEntry::length(e);
    std::vector<u8> bytes(e + 8, e + len);  // all but the VCN-free header
    bytes[4] = 0;                           // flags: leaf or node
    out.push_back(bytes);
  }
  index_cursor_free(c);
  inode_release(secure);
  return out;
}

// Stores `count` descriptors of about 60,000 bytes each, so that $SDS
// grows past its first 512 KiB block.
void add_big_descriptors(Volume* vol, int count) {
  ASSERT_EQ(sec_attach_secure_store(vol), 0);
  for (int i = 0; i < count; ++i) {
    std::vector<u8> sd(60000);
    for (size_t k = 0; k < sd.size(); ++k)
      sd[k] = static_cast<u8>(k * 7 + static_cast<size_t>(i) * 13 + 1);
    sd[0] = 1;
    sd[1] = 0;
    le_put_u16(sd.data(), 2, 0x8000);
    EXPECT_NE(sec_id_for(vol, sd.data(), sd.size()), 0u) << i;
  }
  ASSERT_EQ(sec_close_context(vol), 0);
}

// A fixture whose $SDS holds descriptors in its second 512 KiB block.
const std::vector<u8>& gap_image_bytes() {
  static std::vector<u8>* bytes = [] {
    auto img = fresh_copy();
    {
      Mounted m(*img);
      if (m.vol) add_big_descriptors(m.vol, 6);
    }
    return new std::vector<u8>(img->read_all());
  }();
  return *bytes;
}

// Offset in record 9 of the first entry of the resident root of `name`.
s64 secure_root_entry(const std::vector<u8>& rec, char which) {
  size_t off = le_u16(rec.data(), 0x14);
  while (off + 0x18 <= rec.size() && le_u32(rec.data(), off) != 0xffffffff) {
    const u32 len = le_u32(rec.data(), off + 4);
    if (le_u32(rec.data(), off) == AT_INDEX_ROOT &&
        le_u8(rec.data(), off + 9) == 4) {
      const size_t name = off + le_u16(rec.data(), off + 10);
      if (le_u16(rec.data(), name + 4) == static_cast<u16>(which)) {
        const size_t value = off + le_u16(rec.data(), off + 0x14);
        return static_cast<s64>(value + 16 + le_u32(rec.data(), value + 16));
      }
    }
    off += len;
  }
  return -1;
}

void remove_secure_key(const TempFile& img, const u16* name, const u8* key,
                       int key_len) {
  Mounted m(img);
  ASSERT_TRUE(m.vol);
  Inode* secure = inode_fetch(m.vol, kSecureRecord);
  ASSERT_TRUE(secure);
  EXPECT_EQ(index_remove_key(secure, name, kSecureIndexNameUnits, key, key_len),
            0)
      << std::strerror(errno);
  EXPECT_EQ(inode_release(secure), 0);
}

TEST(MetadataCheck, SecureIndexesAreRebuiltFromSds) {
  require_tools();
  ASSERT_TRUE(fixture().img);
  struct Case {
    const char* what;
    bool gap;  // the image with descriptors past the first block of $SDS
    std::function<void(const TempFile&, const Entries& sii)> damage;
  };
  const auto drop_sii = [](size_t pick) {
    return [pick](const TempFile& img, const Entries& sii) {
      const auto& e = sii[pick == 0 ? 0 : sii.size() - 1];
      remove_secure_key(img, SiiName, e.data() + 8, 4);
    };
  };
  const Case cases[] = {
      {"$SII entry removed", false, drop_sii(0)},
      {"$SII entry past the padding removed", true, drop_sii(1)},
      {"$SDH entry past the padding removed", true,
       [](const TempFile& img, const Entries& sii) {
         // The SDH key of the last id: its hash and id.
         const auto& e = sii.back();
         u8 key[8];
         le_put_u32(key, 0, le_u32(e.data(), 12));
         le_put_u32(key, 4, le_u32(e.data(), 8));
         remove_secure_key(img, SdhName, key, 8);
       }},
      {"$SDH root entry with a key past its entry", false,
       [](const TempFile& img, const Entries&) {
         ASSERT_TRUE(testing::edit_record(img, 9, [](std::vector<u8>& rec) {
           const s64 e = secure_root_entry(rec, 'D');
           ASSERT_GT(e, 0);
           le_put_u16(rec.data(), static_cast<size_t>(e) + 10, 0x200);
         }));
       }},
      {"$SDH key hash changed", false,
       [](const TempFile& img, const Entries&) {
         ASSERT_TRUE(testing::edit_record(img, 9, [](std::vector<u8>& rec) {
           const s64 e = secure_root_entry(rec, 'D');
           ASSERT_GT(e, 0);
           rec[static_cast<size_t>(e) + 16] ^= 0x5a;
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = copy_of(c.gap ? gap_image_bytes() : fixture().bytes);
    Entries sii, sdh;
    {
      Mounted m(*img);
      ASSERT_TRUE(m.vol);
      sii = index_entries(m.vol, SiiName);
      sdh = index_entries(m.vol, SdhName);
      if (c.gap) {
        s64 size = 0;
        Inode* secure = inode_fetch(m.vol, kSecureRecord);
        ASSERT_TRUE(secure);
        std::free(attr_load_value(secure, AT_DATA, SdsName, kSdsNameUnits, &size));
        inode_release(secure);
        ASSERT_GT(size, s64{3} * 256 * 1024);
        // The last id lies past the first block.
        ASSERT_GE(le_u64(sii.back().data(), 20), 512u * 1024);
      }
    }
    ASSERT_FALSE(sii.empty());
    ASSERT_EQ(sii.size(), sdh.size());
    c.damage(*img, sii);
    repair(*img);
    {
      Mounted m(*img);
      ASSERT_TRUE(m.vol);
      EXPECT_EQ(index_entries(m.vol, SiiName), sii);
      EXPECT_EQ(index_entries(m.vol, SdhName), sdh);
    }
    expect_clean_after_repair(*img);
  }
}

TEST(MetadataCheck, SecureLeftAloneBelowVersion3) {
  auto img = fresh_copy();
  const std::string before = testing::file_digest(img->path());
  {
    Mounted m(*img, kCheckerMount);
    ASSERT_TRUE(m.vol);
    m.vol->version_major = 1;
    CheckRun run{};
    EXPECT_EQ(chk_check_secure(m.vol, &run), 0);
    EXPECT_FALSE(m.vol->sec_store_inode);
    m.vol->version_major = 3;
  }
  EXPECT_EQ(testing::file_digest(img->path()), before);
}

// --- Object ids.

const FixtureFile* file_with_object_id(size_t nth) {
  for (const FixtureFile& f : fixture().fv.files)
    if (f.object_id.size() == 16 && nth-- == 0) return &f;
  return nullptr;
}

// 0 with the entry's data in *data when $O holds `id`.
int objid_lookup(Volume* vol, const std::vector<u8>& id, std::vector<u8>* data) {
  IndexCursor* c = objid_index_open(vol);
  EXPECT_TRUE(c);
  if (!c) return -1;
  const int r = index_seek_key(id.data(), 16, c);
  if (r == 0) data->assign(c->entry + 0x20, c->entry + 0x58);
  view_index_close(c, false);
  return r;
}

void remove_objid(const TempFile& img, const std::vector<u8>& id) {
  Mounted m(img);
  ASSERT_TRUE(m.vol);
  IndexCursor* c = objid_index_open(m.vol);
  ASSERT_TRUE(c);
  EXPECT_EQ(index_remove_key(c->inode, ObjIdIndexName, kObjIdIndexNameUnits,
                             id.data(), 16),
            0);
  EXPECT_EQ(view_index_close(c, true), 0);
}

TEST(MetadataCheck, MissingObjectIdEntryIsAdded) {
  require_tools();
  const FixtureFile* f = file_with_object_id(0);
  ASSERT_TRUE(f);
  auto img = fresh_copy();
  std::vector<u8> before;
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    ASSERT_EQ(objid_lookup(m.vol, f->object_id, &before), 0);
  }
  remove_objid(*img, f->object_id);
  repair(*img);
  {
    Mounted m(*img);
    ASSERT_TRUE(m.vol);
    std::vector<u8> after;
    ASSERT_EQ(objid_lookup(m.vol, f->object_id, &after), 0);
    // The owner with its sequence number; a 16-byte value holds no further
    // ids, so they are zero.
    EXPECT_EQ(mref_record(le_u64(after.data(), 0)), f->record);
    EXPECT_EQ(le_u64(after.data(), 0), le_u64(before.data(), 0));
    EXPECT_EQ(std::vector<u8>(after.begin() + 8, after.end()),
              std::vector<u8>(48, 0));
  }
  expect_clean_after_repair(*img);
}

TEST(MetadataCheck, ShortObjectIdIsNotIndexed) {
  require_tools();
  const FixtureFile* f = file_with_object_id(0);
  ASSERT_TRUE(f);
  auto img = fresh_copy();
  remove_objid(*img, f->object_id);
  // Its $OBJECT_ID now holds 8 bytes: no id to index.
  ASSERT_TRUE(testing::edit_record(*img, static_cast<s64>(f->record),
                                   [](std::vector<u8>& rec) {
    const s64 a = testing::attr_offset(rec, AT_OBJECT_ID);
    ASSERT_GE(a, 0);
    le_put_u32(rec.data(), static_cast<size_t>(a) + 0x10, 8);
  }));
  const std::string before = testing::file_digest(img->path());
  const ProgramResult r = oakrun({img->path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testing::file_digest(img->path()), before);
  Mounted m(*img);
  ASSERT_TRUE(m.vol);
  std::vector<u8> data;
  errno = 0;
  EXPECT_EQ(objid_lookup(m.vol, f->object_id, &data), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Writes that fail are reported: the $AttrDef rewrite with -1, the MFT
// bitmap check with minus the errno, the $Secure rebuild with -1.
TEST(MetadataCheck, FailedWritesAreReported) {
  ASSERT_TRUE(fixture().img);
  struct Case {
    const char* what;
    std::function<void(const TempFile&)> damage;
    std::function<int(Volume*, CheckRun*)> phase;
    int result;
    int err;  // errno after a result of -1
  };
  const Case cases[] = {
      {"$AttrDef", [](const TempFile&) {},
       [](Volume* v, CheckRun*) { return chk_rewrite_attrdef(v); }, -1, EIO},
      {"MFT bitmap",
       [](const TempFile& img) {
         Mounted m(img);
         ASSERT_TRUE(m.vol);
         ASSERT_EQ(mft_bit_clear(m.vol->mft_bitmap,
                                 static_cast<s64>(fixture().fv.files.back().record)),
                   0);
       },
       chk_mft_bitmap_check, -EIO, 0},
      {"$Secure",
       [](const TempFile& img) {
         u8 key[4];
         le_put_u32(key, 0, kFirstSecurityId);
         remove_secure_key(img, SiiName, key, 4);
       },
       chk_check_secure, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = fresh_copy();
    c.damage(*img);
    auto fd = FaultDevice::over_file(img->path());
    ASSERT_TRUE(fd);
    Volume* vol = vol_attach_device(fd->dev(), kCheckerMount);
    ASSERT_TRUE(vol);
    fd->fail_from(FaultDevice::kPwrite, fd->calls(FaultDevice::kPwrite) + 1);
    CheckRun run{};
    errno = 0;
    EXPECT_EQ(c.phase(vol, &run), c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, c.err);
    }
    fd->clear_faults();
    vol_teardown(vol);
  }
}

// The same repairs on other geometries (records spanning 512-byte clusters,
// 64 KiB clusters), all damage at once on a bare oakform volume.
TEST(MetadataCheck, RepairsOnOtherGeometries) {
  require_tools();
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{"-c", "512"}}, {{"-c", "65536"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TempFile img(64 << 20, "oak-metageo");
    ASSERT_EQ(testing::format_image(img, c.args).status, 0);
    constexpr s64 kInUse = 25;  // $ObjId
    s64 free_record = -1;
    s64 at = -1;
    {
      Mounted m(img);
      ASSERT_TRUE(m.vol);
      // Two files and one of them gone leave a formatted free record past
      // the ones $MFTMirr holds.
      Inode* root = inode_fetch(m.vol, 5);
      ASSERT_TRUE(root);
      const u16 a[] = {'a'}, b[] = {'b'};
      Inode* fa = dir_create(root, 0, a, 1, kTypeRegular);
      ASSERT_TRUE(fa) << std::strerror(errno);
      Inode* fb = dir_create(root, 0, b, 1, kTypeRegular);
      ASSERT_TRUE(fb) << std::strerror(errno);
      EXPECT_EQ(inode_release(fb), 0);
      EXPECT_EQ(dir_unlink(m.vol, "/a", fa, root, a, 1), 0);
      EXPECT_EQ(inode_release(root), 0);
      free_record = last_free_record(m.vol);
      ASSERT_GE(free_record, static_cast<s64>(m.vol->mirror_records));
      // Where the record lies: $MFT has grown, maybe away from its start.
      const s64 pos = free_record * m.vol->record_bytes;
      const s64 first = pos >> m.vol->cluster_shift;
      const s64 last = (pos + m.vol->record_bytes - 1) >> m.vol->cluster_shift;
      const s64 lcn = attr_cluster_of(m.vol->mft_data, first);
      ASSERT_GE(lcn, 0);
      ASSERT_EQ(attr_cluster_of(m.vol->mft_data, last), lcn + (last - first));
      at = lcn * m.vol->cluster_bytes + (pos & (m.vol->cluster_bytes - 1));
      ASSERT_GT(free_record, kInUse);
      ASSERT_EQ(mft_bit_clear(m.vol->mft_bitmap, kInUse), 0);
      ASSERT_EQ(mft_bit_set(m.vol->mft_bitmap, free_record), 0);
    }
    u8 key[4];
    le_put_u32(key, 0, kFirstSecurityId);
    remove_secure_key(img, SiiName, key, 4);
    const s64 bytes = testing::image_geometry(img).record_bytes;
    auto rec = img.read(at, bytes);
    const bool tearable = FileRecord::is_file(rec.data());
    if (tearable) {
      rec[bytes - 2] ^= 0xff;  // the last stride, in the record's last cluster
      img.write(at, rec.data(), bytes);
    }
    repair(img);
    {
      Mounted m(img);
      ASSERT_TRUE(m.vol);
      EXPECT_EQ(mft_bit(m.vol, kInUse), 1);
      EXPECT_EQ(mft_bit(m.vol, free_record), 0);
      const Entries sii = index_entries(m.vol, SiiName);
      ASSERT_FALSE(sii.empty());
      EXPECT_EQ(le_u32(sii.front().data(), 8), kFirstSecurityId);
      EXPECT_EQ(index_entries(m.vol, SdhName).size(), sii.size());
    }
    if (tearable) {
      // Zeroed, unless the $Secure rebuild took the record (the lowest free
      // one) for a moment and gave it back laid out afresh.
      auto now = img.read(at, bytes);
      if (now != std::vector<u8>(static_cast<size_t>(bytes), 0)) {
        ASSERT_EQ(util_fixup_remove(now.data(), static_cast<u32>(bytes)), 0);
        EXPECT_FALSE(FileRecord::flags(now.data()) & FR_IN_USE);
      }
    }
    const std::string after = testing::file_digest(img.path());
    const ProgramResult again = oakrun({"-s", img.path()});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(testing::file_digest(img.path()), after);
    Mounted m(img);
    ASSERT_TRUE(m.vol);
    const testing::VolumeFindings found = testing::volume_check(m.vol);
    EXPECT_TRUE(found.clean()) << found.text();
  }
}

TEST(MetadataCheck, IdSet) {
  CheckRun run{};
  struct Case {
    bool clear_first;
    u32 id;
    int result;
  };
  const Case cases[] = {{false, 0x100, 1}, {false, 0x100, 0}, {false, 0, 1},
                        {false, 0xffffffffu, 1}, {true, 0x100, 1},
                        {false, 0, 1}};
  for (const Case& c : cases) {
    if (c.clear_first) chk_id_set_clear(&run);
    EXPECT_EQ(chk_id_set_add(&run, c.id), c.result) << c.id;
  }
}

}  // namespace
}  // namespace oak
