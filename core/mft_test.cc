#include "core/mft.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/index.h"
#include "attrs/unicode.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/runlist.h"
#include "testing/temp_file.h"
#include "volume/journal_restart.h"
#include "volume/volume.h"

namespace oak {
namespace {

struct VolumeDeleter {
  void operator()(Volume* v) const { std::free(v); }
};

std::unique_ptr<Volume, VolumeDeleter> make_volume(u8 major, u8 minor,
                                                   u32 record_bytes) {
  std::unique_ptr<Volume, VolumeDeleter> vol(vol_new());
  vol->version_major = major;
  vol->version_minor = minor;
  vol->record_bytes = record_bytes;
  return vol;
}

void put16(std::vector<u8>& b, size_t off, u16 v) {
  b[off] = v & 0xff;
  b[off + 1] = v >> 8;
}
void put32(std::vector<u8>& b, size_t off, u32 v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xff;
}

// Empty records, written out field by field: usa offset/count, first
// attribute, bytes in use, and the record number of the 3.1 form.
TEST(MftRecordPrepare, EmptyRecordsAreByteExact) {
  struct Case {
    u8 major, minor;
    u32 size;
    u16 usa_offset, usa_count, first_attr;
    u32 in_use;
  };
  const Case cases[] = {
      {3, 0, 512, 0x2a, 2, 0x30, 0x38},  {3, 0, 1024, 0x2a, 3, 0x30, 0x38},
      {3, 0, 4096, 0x2a, 9, 0x40, 0x48}, {3, 1, 512, 0x30, 2, 0x38, 0x40},
      {3, 1, 1024, 0x30, 3, 0x38, 0x40}, {3, 1, 4096, 0x30, 9, 0x48, 0x50},
      {1, 2, 1024, 0x2a, 3, 0x30, 0x38}, {4, 0, 1024, 0x30, 3, 0x38, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.major) << "." << int(c.minor) << " " << c.size);
    auto vol = make_volume(c.major, c.minor, c.size);
    const u64 number = 0x12345678;
    std::vector<u8> want(c.size, 0);
    std::memcpy(want.data(), "FILE", 4);
    put16(want, 0x04, c.usa_offset);
    put16(want, 0x06, c.usa_count);
    put16(want, 0x10, 1);  // sequence
    put16(want, 0x14, c.first_attr);
    put32(want, 0x18, c.in_use);
    put32(want, 0x1c, c.size);
    if (c.usa_offset == 0x30) put32(want, 0x2c, static_cast<u32>(number));
    put16(want, c.usa_offset, 1);  // update sequence number
    put32(want, c.first_attr, 0xffffffff);

    // Garbage everywhere; the saved sector ends are left as they are.
    std::vector<u8> rec(c.size, 0xa5);
    for (u32 i = 1; i < c.usa_count; ++i) {
      put16(rec, c.usa_offset + 2 * i, static_cast<u16>(0x1200 + i));
      put16(want, c.usa_offset + 2 * i, static_cast<u16>(0x1200 + i));
    }
    ASSERT_EQ(0,
              mft_record_prepare(vol.get(), mref_make(number, 7), rec.data()));
    EXPECT_EQ(want, rec);
    EXPECT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
  }
}

TEST(MftRecordPrepare, Refusals) {
  auto vol31 = make_volume(3, 1, 1024);
  std::vector<u8> rec(1024, 0x5a);
  const std::vector<u8> before = rec;
  errno = 0;
  EXPECT_EQ(-1, mft_record_prepare(vol31.get(), 1ULL << 32, rec.data()));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(before, rec);
  // The old form has no record number field, so any number goes.
  auto vol30 = make_volume(3, 0, 1024);
  EXPECT_EQ(0, mft_record_prepare(vol30.get(), 1ULL << 32, rec.data()));
  EXPECT_EQ(-1, mft_record_prepare(nullptr, 0, rec.data()));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, mft_record_prepare(vol31.get(), 0, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

TEST(MftRecordVerify, RefusesDamage) {
  auto vol = make_volume(3, 1, 1024);
  std::vector<u8> good(1024);
  ASSERT_EQ(0, mft_record_prepare(vol.get(), 5, good.data()));
  struct Case {
    const char* what;
    size_t off;
    int width;
    u32 value;
  };
  const Case cases[] = {
      {"magic", 0, 4, 0x44414142},  // "BAAD"
      {"allocated size", 0x1c, 4, 2048},
      {"first attribute past record", 0x14, 2, 1024},
      {"no room for end marker", 0x14, 2, 1024 - 4},
      {"in use past allocated", 0x18, 4, 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> rec = good;
    if (c.width == 2)
      put16(rec, c.off, static_cast<u16>(c.value));
    else
      put32(rec, c.off, c.value);
    errno = 0;
    EXPECT_EQ(-1, mft_record_verify(vol.get(), 0, rec.data()));
    EXPECT_EQ(EIO, errno);
  }
  // Edges that still hold: end marker exactly at the end, full record.
  std::vector<u8> rec = good;
  put16(rec, 0x14, 1024 - 8);
  put32(rec, 0x18, 1024);
  EXPECT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
}

TEST(MftUsnBack, LowersAndWraps) {
  auto vol = make_volume(3, 1, 1024);
  std::vector<u8> rec(1024);
  ASSERT_EQ(0, mft_record_prepare(vol.get(), 0, rec.data()));
  const struct {
    u16 before, after;
  } cases[] = {{5, 4}, {2, 1}, {1, 0xfffe}, {0, 0xfffe}, {0xffff, 0xfffe}};
  for (const auto& c : cases) {
    put16(rec, 0x30, c.before);
    ASSERT_EQ(0, mft_usn_back(rec.data()));
    EXPECT_EQ(c.after, le_u16(rec.data(), 0x30)) << c.before;
  }
  errno = 0;
  EXPECT_EQ(-1, mft_usn_back(nullptr));
  EXPECT_EQ(EINVAL, errno);
  put16(rec, 0x04, 0x1fe);  // array offset outside the first sector
  EXPECT_EQ(-1, mft_usn_back(rec.data()));
  EXPECT_EQ(EINVAL, errno);
}

TEST(MftBits, FirstZeroBitAndMftInode) {
  EXPECT_EQ(0, mft_first_zero_bit(0x00));
  EXPECT_EQ(1, mft_first_zero_bit(0x01));
  EXPECT_EQ(4, mft_first_zero_bit(0xef));
  EXPECT_EQ(7, mft_first_zero_bit(0x7f));
  EXPECT_EQ(2, mft_first_zero_bit(0xfb));
  EXPECT_EQ(8, mft_first_zero_bit(0xff));

  Inode inode{};
  EXPECT_TRUE(mft_is_mft_inode(&inode));
  inode.record_number = 1;
  EXPECT_FALSE(mft_is_mft_inode(&inode));
  EXPECT_FALSE(mft_is_mft_inode(nullptr));
}

TEST(MftRef, Parts) {
  const MftRef ref = mref_make(0x0000123456789abcULL, 0xbeef);
  EXPECT_EQ(0x0000123456789abcULL, mref_record(ref));
  EXPECT_EQ(0xbeef, mref_sequence(ref));
  EXPECT_EQ(0xbeef123456789abcULL, ref);
}

}  // namespace
}  // namespace oak

// --- A volume Windows made: every record it holds verifies, every attribute
// walks, every directory node passes the node check, and both restart pages
// pass the journal's checks. A false alarm here would make the checker
// "repair" a healthy volume.
namespace oak {
namespace {

std::string windows_volume_gz() {
  for (std::string dir : {std::string(OAK_SHARED_DIR),
                          std::string(OAK_SOURCE_DIR) + "/../../shared"}) {
    std::string path = dir + "/testdata/windows-10-small.vol.gz";
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

// Byte offset on the volume of byte `pos` of a non-resident attribute.
s64 volume_offset(const RunEntry* rl, s64 pos, u32 cluster) {
  const s64 vcn = pos / cluster;
  for (const RunEntry* r = rl; r->length; ++r)
    if (vcn >= r->vcn && vcn < r->vcn + r->length && r->lcn >= 0)
      return (r->lcn + (vcn - r->vcn)) * cluster + pos % cluster;
  return -1;
}

TEST(MftWindowsVolume, RecordsNodesAndRestartPagesPassTheChecks) {
  const std::string gz = windows_volume_gz();
  if (gz.empty()) GTEST_SKIP() << "no Windows test volume";
  testing::TempFile img(0, "w10");
  testing::ProgramResult r = testing::run_program(
      {"/bin/sh", "-c", "gunzip -c \"$0\" > \"$1\"", gz, img.path()});
  ASSERT_EQ(0, r.status) << r.out;
  // Read piece by piece: the whole image would cost 256 MiB of memory.
  ASSERT_GT(img.size(), 1 << 20);
  const std::vector<u8> boot_sector = img.read(0, 512);
  ASSERT_EQ(512u, boot_sector.size());
  const u8* boot = boot_sector.data();
  const u32 cluster = le_u16(boot, 0x0b) * static_cast<u32>(boot[0x0d]);
  const s8 cpr = static_cast<s8>(boot[0x40]);
  const u32 record_bytes = cpr > 0 ? cpr * cluster : 1u << -cpr;
  const s8 cpi = static_cast<s8>(boot[0x44]);
  const u32 index_bytes = cpi > 0 ? cpi * cluster : 1u << -cpi;
  const s64 mft_pos = le_s64(boot, 0x30) * cluster;
  int cluster_shift = 0;
  while ((1u << cluster_shift) < cluster) ++cluster_shift;

  auto vol = make_volume(3, 1, record_bytes);
  vol->cluster_bytes = cluster;
  vol->cluster_shift = static_cast<u8>(cluster_shift);
  vol->upcase_units = uni_make_default_upcase(&vol->upcase_table);

  auto read_record = [&](s64 pos, std::vector<u8>& rec) {
    rec = img.read(pos, record_bytes);
    return rec.size() == record_bytes &&
           util_fixup_remove(rec.data(), record_bytes) == 0;
  };
  // $MFT's own runlist from record 0.
  std::vector<u8> rec;
  ASSERT_TRUE(read_record(mft_pos, rec));
  ASSERT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
  Inode inode{};
  inode.volume = vol.get();
  inode.record = rec.data();
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> s(
      attr_search_new(&inode, nullptr), attr_search_free);
  ASSERT_EQ(0, attr_seek(AT_DATA, EmptyName, 0, 0, 0, nullptr, 0, s.get()));
  const s64 mft_size = AttrHeader::data_size(s->attr);
  std::unique_ptr<RunEntry, void (*)(void*)> mft_runs(
      runlist_from_pairs(3, cluster_shift, s->attr, nullptr), std::free);
  ASSERT_TRUE(mft_runs);

  const u8 kI30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  int in_use = 0, attrs = 0, nodes = 0, restart_pages = 0;
  for (s64 n = 0; n * record_bytes < mft_size; ++n) {
    const s64 pos = volume_offset(mft_runs.get(), n * record_bytes, cluster);
    ASSERT_GE(pos, 0);
    rec = img.read(pos, record_bytes);
    ASSERT_EQ(record_bytes, rec.size()) << n;
    if (!FileRecord::is_file(rec.data())) continue;
    ASSERT_EQ(0, util_fixup_remove(rec.data(), record_bytes)) << n;
    if (!(FileRecord::flags(rec.data()) & FR_IN_USE)) continue;
    ++in_use;
    SCOPED_TRACE(::testing::Message() << "record " << n);
    ASSERT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
    inode.record = rec.data();
    attr_search_init(s.get(), &inode, nullptr);
    while (attr_seek(AT_UNUSED, nullptr, 0, 0, 0, nullptr, 0, s.get()) == 0) {
      ++attrs;
      const u8* a = s->attr;
      if (AttrHeader::type(a) == AT_INDEX_ROOT) {
        const u8* v = AttrHeader::value(a);
        const bool names = IndexRootValue::indexed_type(v) == AT_FILE_NAME;
        EXPECT_TRUE(index_node_sane(IndexRootValue::node(v),
                                    AttrHeader::value_length(a) - 16, names));
        ++nodes;
      }
      if (AttrHeader::type(a) == AT_INDEX_ALLOCATION) {
        // $I30 keys are file names; $SII, $SDH, $O, $R are view keys.
        const bool names = AttrHeader::name_units(a) == 4 &&
                           std::memcmp(AttrHeader::name(a), kI30, 8) == 0;
        std::unique_ptr<RunEntry, void (*)(void*)> runs(
            runlist_from_pairs(3, cluster_shift, a, nullptr), std::free);
        ASSERT_TRUE(runs);
        for (s64 b = 0; b < AttrHeader::data_size(a); b += index_bytes) {
          const s64 at = volume_offset(runs.get(), b, cluster);
          ASSERT_GE(at, 0);
          std::vector<u8> block = img.read(at, index_bytes);
          ASSERT_EQ(index_bytes, block.size());
          if (!IndxBlock::is_indx(block.data())) continue;  // unused block
          ASSERT_EQ(0, util_fixup_remove(block.data(), index_bytes));
          EXPECT_TRUE(index_node_sane(IndxBlock::node(block.data()),
                                      index_bytes - 24, names));
          ++nodes;
        }
      }
      if (n == 2 && AttrHeader::type(a) == AT_DATA) {
        std::unique_ptr<RunEntry, void (*)(void*)> runs(
            runlist_from_pairs(3, cluster_shift, a, nullptr), std::free);
        ASSERT_TRUE(runs);
        const s64 size = AttrHeader::data_size(a);
        for (s64 page_pos : {s64{0}, s64{4096}}) {
          const s64 at = volume_offset(runs.get(), page_pos, cluster);
          std::vector<u8> page = img.read(at, 4096);
          ASSERT_EQ(4096u, page.size());
          EXPECT_EQ(1, jrnl_restart_header_ok(page.data(), page_pos));
          EXPECT_EQ(1, jrnl_restart_area_ok(page.data(), size));
          ASSERT_EQ(0, util_fixup_remove(page.data(), 4096));
          EXPECT_EQ(1, jrnl_client_lists_ok(page.data(), page.size()));
          EXPECT_EQ(1, jrnl_restart_says_clean(nullptr, page.data()));
          ++restart_pages;
        }
      }
    }
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(FileRecord::kEndMarker, le_u32(s->attr, 0));
  }
  EXPECT_GT(in_use, 24);
  EXPECT_GT(attrs, 3 * in_use);
  EXPECT_GE(nodes, 8);
  EXPECT_EQ(2, restart_pages);
  std::free(vol->upcase_table);
}

}  // namespace
}  // namespace oak
