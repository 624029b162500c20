// The one pass of a record's shape held against the library's searches:
// on every record of library-made volumes (three geometries) and of the
// compressed Windows volume, and on records edited into shapes the
// volumes lack, a record taken as plain answers every search (each type,
// unnamed or any name, found and gone on from), the walk of
// attr_next_record, the orphan scan's names and inode_fetch's open exactly
// as the library does; the records that are not plain are those the pass
// must leave to the library.
#include "checker/record_shape.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "checker/orphan.h"
#include "core/attr_header.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fixture_volume.h"
#include "testing/mounted_volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::TempFile;

constexpr u32 kCheckerMount = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

// A volume mounted as oakrun mounts it.
struct Mounted : testing::MountedVolume {
  explicit Mounted(const TempFile& img)
      : MountedVolume(img.path(), kCheckerMount, kExpectMount) {}
};

const u32 kTypes[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                      0x80, 0x90, 0xA0, 0xB0, 0xC0, 0x100};

// The attribute records attr_seek(type) finds on a bare record, from a
// fresh search and going on, as offsets in the record.
std::vector<long> library_seeks(u8* rec, u32 type, bool unnamed) {
  std::vector<long> found;
  AttrSearch s;
  attr_search_init(&s, nullptr, rec);
  while (attr_seek(type, unnamed ? EmptyName : nullptr, 0, CASE_SENSITIVE, 0,
                   nullptr, 0, &s) == 0)
    found.push_back(s.attr - rec);
  return found;
}

std::vector<long> shape_seeks(const RecordShape& shape, const u8* rec,
                              u32 type, bool unnamed) {
  std::vector<long> found;
  for (int i = chk_shape_seek(&shape, type, unnamed); i >= 0;
       i = chk_shape_seek(&shape, type, unnamed, static_cast<u32>(i) + 1))
    found.push_back(shape.attr[i] - rec);
  return found;
}

// The problems of a record whose shape was taken, held against the
// library (`opens`: whether inode_fetch opens it).
std::vector<std::string> compare(Volume* vol, u8* rec, bool opens) {
  std::vector<std::string> bad;
  RecordShape shape;
  if (!chk_record_shape(rec, &shape)) return bad;
  if (chk_shape_opens(vol, rec, &shape) != opens)
    bad.push_back("opens " + std::to_string(!opens) + ", fetch " +
                  std::to_string(opens));
  for (u32 type : kTypes)
    for (bool unnamed : {true, false})
      if (shape_seeks(shape, rec, type, unnamed) !=
          library_seeks(rec, type, unnamed))
        bad.push_back("seek of type " + std::to_string(type) +
                      (unnamed ? " unnamed" : " any name"));
  {
    AttrSearch s;
    attr_search_init(&s, nullptr, rec);
    u32 i = 0;
    while (attr_next_record(&s) == 0) {
      if (i >= shape.count || s.attr != shape.attr[i]) {
        bad.push_back("walk differs at " + std::to_string(i));
        break;
      }
      ++i;
    }
    if (errno != ENOENT || i != shape.count)
      bad.push_back("walk ends after " + std::to_string(i) + " of " +
                    std::to_string(shape.count) + ", errno " +
                    std::to_string(errno));
  }
  {
    AttrSearch s;
    attr_search_init(&s, nullptr, rec);
    const u8* names[3];
    const int n = chk_shape_orphan_names(&shape, names, 3);
    int k = 0;
    for (; k < 3; ++k) {
      const u8* v = chk_next_file_name(&s);
      if (!v) break;
      if (k >= n || v != names[k]) {
        bad.push_back("name " + std::to_string(k) + " differs");
        break;
      }
    }
    if (k != n) bad.push_back("names: " + std::to_string(n) + " / " +
                              std::to_string(k));
  }
  return bad;
}

// Every record of the volume: the plain ones agree; there are plain ones
// (and, with `other`, ones that are not).
void check_volume(const TempFile& img, const std::string& what,
                  bool other_too) {
  SCOPED_TRACE(what);
  Mounted m(img);
  ASSERT_NE(m.vol, nullptr) << errno;
  const u64 records =
      static_cast<u64>(m.vol->mft_data->initialized_size) >> m.vol->record_shift;
  int plain = 0, other = 0;
  for (u64 r = 0; r < records; ++r) {
    u8* rec = nullptr;
    if (mft_record_fetch(m.vol, r, &rec, nullptr) != 0) continue;
    Inode* ni = inode_fetch(m.vol, r);
    if (ni) inode_release(ni);
    RecordShape shape;
    if (chk_record_shape(rec, &shape))
      ++plain;
    else
      ++other;
    for (const std::string& b : compare(m.vol, rec, ni != nullptr))
      ADD_FAILURE() << "record " << r << ": " << b;
    std::free(rec);
  }
  EXPECT_GT(plain, 20);
  if (other_too) {
    EXPECT_GT(other, 0);
  }
}

TEST(RecordShape, PlainRecordsAnswerAsTheLibrary) {
  struct Geometry {
    const char* name;
    std::vector<std::string> args;
  };
  const Geometry geometries[] = {{"default", {}},
                                 {"512-byte clusters", {"-c", "512"}},
                                 {"4 KiB records", {"-l"}}};
  for (const Geometry& g : geometries) {
    testing::FixtureVolume fv;
    std::string why;
    auto img = testing::fixture_image(OAKFORM_PATH, 37, &fv, &why, 16 << 20,
                                      g.args);
    ASSERT_NE(img, nullptr) << why;
    // The fixture's fragmented files have attribute lists.
    check_volume(*img, g.name, true);
  }
  auto img = testing::unpack_test_volume(testing::kWindowsCompressedVolume);
  OAK_REQUIRE(img != nullptr, "needs the compressed Windows volume");
  check_volume(*img, testing::kWindowsCompressedVolume, false);
}

// Records edited into shapes: each is plain or not as the row says, and a
// plain one answers as the library does.
TEST(RecordShape, EditedRecords) {
  testing::FixtureVolume fv;
  std::string why;
  auto img = testing::fixture_image(OAKFORM_PATH, 37, &fv, &why);
  ASSERT_NE(img, nullptr) << why;
  Mounted m(*img);
  ASSERT_NE(m.vol, nullptr);
  const testing::FixtureFile* file = fv.file_labelled("size small.txt");
  ASSERT_NE(file, nullptr);
  u8* raw = nullptr;
  ASSERT_EQ(mft_record_fetch(m.vol, file->record, &raw, nullptr), 0);
  const std::vector<u8> base(raw, raw + m.vol->record_bytes);
  std::free(raw);

  // Appends `count` empty resident records of `type` (named when `name`)
  // before the end marker; false when they do not fit.
  auto add = [](std::vector<u8>& r, u32 type, int count, bool named) {
    for (int k = 0; k < count; ++k) {
      u32 at = FileRecord::bytes_in_use(r.data()) - 8;
      const u32 len = named ? 0x20 : 0x18;
      if (at + len + 8 > FileRecord::bytes_allocated(r.data())) return false;
      u8* a = r.data() + at;
      std::memset(a, 0, len + 8);
      le_put_u32(a, 0, type);
      le_put_u32(a, 4, len);
      if (named) {
        le_put_u8(a, 9, 2);
        le_put_u16(a, 10, 0x18);
        le_put_u16(a, 0x18, 'N');
        le_put_u16(a, 0x1a, 'm');
      }
      le_put_u16(a, 0x14, static_cast<u16>(len));
      le_put_u32(a, len, 0xffffffff);
      FileRecord::set_bytes_in_use(r.data(), at + len + 8);
    }
    return true;
  };
  // The first attribute record of `type`.
  auto find = [](std::vector<u8>& r, u32 type) -> u8* {
    for (u32 off = FileRecord::first_attr_offset(r.data());
         off + 8 <= FileRecord::bytes_in_use(r.data());) {
      u8* a = r.data() + off;
      if (le_u32(a, 0) == 0xffffffff) return nullptr;
      if (le_u32(a, 0) == type) return a;
      off += le_u32(a, 4);
    }
    return nullptr;
  };
  struct Case {
    const char* name;
    bool plain;
    std::function<bool(std::vector<u8>&)> edit;
  };
  const Case cases[] = {
      {"as it is", true, [](std::vector<u8>&) { return true; }},
      {"records of a low type after higher ones", true,
       [&](std::vector<u8>& r) { return add(r, 0x10, 1, false); }},
      {"a named $FILE_NAME after the unnamed one", true,
       [&](std::vector<u8>& r) { return add(r, 0x30, 1, true); }},
      {"$STANDARD_INFORMATION shorter than its short form", true,
       [&](std::vector<u8>& r) {
         u8* si = find(r, 0x10);
         if (!si) return false;
         AttrHeader::set_value_length(si, 0x20);
         return true;
       }},
      {"not in use", true,
       [](std::vector<u8>& r) {
         FileRecord::set_flags(r.data(), FileRecord::flags(r.data()) & ~1);
         return true;
       }},
      {"$STANDARD_INFORMATION named", true,
       [&](std::vector<u8>& r) {
         u8* si = find(r, 0x10);
         if (!si) return false;
         AttrHeader::set_name_units(si, 1);
         AttrHeader::set_name_offset(si, 0x10);
         return true;
       }},
      {"an attribute list", false,
       [&](std::vector<u8>& r) { return add(r, 0x20, 1, false); }},
      {"no end marker inside bytes in use", false,
       [](std::vector<u8>& r) {
         FileRecord::set_bytes_in_use(r.data(),
                                      FileRecord::bytes_in_use(r.data()) - 8);
         return true;
       }},
      {"a record longer than what is left", false,
       [&](std::vector<u8>& r) {
         u8* a = find(r, 0x30);
         if (!a) return false;
         le_put_u32(a, 4, 0x1000);
         return true;
       }},
      {"more records than a shape holds", false,
       [&](std::vector<u8>& r) {
         // Emptied first, to make room.
         const u32 first = FileRecord::first_attr_offset(r.data());
         le_put_u32(r.data(), first, 0xffffffff);
         FileRecord::set_bytes_in_use(r.data(), first + 8);
         return add(r, 0x10, 1, false) && add(r, 0x100, 32, false);
       }},
      {"as many records as a shape holds", true,
       [&](std::vector<u8>& r) {
         const u32 first = FileRecord::first_attr_offset(r.data());
         le_put_u32(r.data(), first, 0xffffffff);
         FileRecord::set_bytes_in_use(r.data(), first + 8);
         return add(r, 0x10, 1, false) && add(r, 0x100, 31, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> r = base;
    ASSERT_TRUE(c.edit(r));
    RecordShape shape;
    EXPECT_EQ(chk_record_shape(r.data(), &shape), c.plain);
    Inode ni;
    std::vector<u8> copy = r;
    const bool opens =
        inode_open_in_place(m.vol, file->record, copy.data(), &ni) == 0;
    if (opens) inode_close_in_place(&ni);
    for (const std::string& b : compare(m.vol, r.data(), opens))
      ADD_FAILURE() << b;
  }
}

}  // namespace
}  // namespace oak
