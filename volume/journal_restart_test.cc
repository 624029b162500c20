#include "volume/journal_restart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "volume/mount.h"
#include "volume/volume.h"

namespace oak {
namespace {

std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  std::string digits;
  for (char ch : hex)
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The fresh page for a 2 MiB journal, byte by byte: header, restart area at
// 0x30 (sequence-number bits 67 - 22 = 0x2d), client "NTFS" at 0x70.
const char kGolden2MiB[] =
    "52 53 54 52 1e 00 09 00  00 00 00 00 00 00 00 00"  // 0x00
    "00 10 00 00 00 10 00 00  30 00 01 00 01 00 00 00"  // 0x10
    "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"  // 0x20
    "00 00 00 00 00 00 00 00  01 00 ff ff 00 00 02 00"  // 0x30
    "2d 00 00 00 e0 00 40 00  00 00 20 00 00 00 00 00"  // 0x40
    "00 00 00 00 30 00 40 00  00 00 00 00 00 00 00 00"  // 0x50
    "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"  // 0x60
    "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"  // 0x70
    "ff ff ff ff 00 00 00 00  00 00 00 00 08 00 00 00"  // 0x80
    "4e 00 54 00 46 00 53 00";                          // 0x90

std::vector<u8> fresh(s64 size) {
  std::vector<u8> page(4096, 0x77);
  EXPECT_EQ(0, jrnl_restart_page_build(page.data(), page.size(), size));
  return page;
}

TEST(JournalRestartPage, MatchesTheGoldenBytes) {
  const std::vector<u8> page = fresh(2 << 20);
  std::vector<u8> want = from_hex(kGolden2MiB);
  want.resize(4096, 0);
  EXPECT_EQ(want, page);
  // The bits follow the size: 4 MiB has bit length 23, 64 KiB 17, 0 none.
  EXPECT_EQ(44u, le_u32(fresh(4 << 20).data(), 0x40));
  EXPECT_EQ(50u, le_u32(fresh(0x10000).data(), 0x40));
  EXPECT_EQ(67u, le_u32(fresh(0).data(), 0x40));
  EXPECT_EQ(67 - 33,
            static_cast<int>(le_u32(fresh(0x1'0000'0000LL).data(), 0x40)));
  EXPECT_EQ(0x1'0000'0000ULL, le_u64(fresh(0x1'0000'0000LL).data(), 0x48));

  std::vector<u8> small(4095);
  errno = 0;
  EXPECT_EQ(-1, jrnl_restart_page_build(small.data(), small.size(), 1 << 20));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, jrnl_restart_page_build(nullptr, 4096, 1 << 20));
  EXPECT_EQ(-1, jrnl_restart_page_build(want.data(), 4096, -1));
}

TEST(JournalRestartPage, FreshPagePassesEveryCheckAndSaysClean) {
  const s64 size = 4 << 20;
  std::vector<u8> page = fresh(size);
  EXPECT_EQ(1, jrnl_restart_header_ok(page.data(), 0));
  EXPECT_EQ(1, jrnl_restart_header_ok(page.data(), 4096));
  EXPECT_EQ(1, jrnl_restart_area_ok(page.data(), size));
  EXPECT_EQ(1, jrnl_client_lists_ok(page.data(), page.size()));
  EXPECT_EQ(1, jrnl_restart_says_clean(nullptr, page.data()));
  // Every sector end equals the zero sequence number: it reads back as a
  // protected page.
  EXPECT_EQ(0, util_fixup_remove(page.data(), 4096));
  EXPECT_EQ(fresh(size), page);
}

TEST(JournalRestartPage, BitLength) {
  EXPECT_EQ(0, jrnl_bit_length(0));
  EXPECT_EQ(1, jrnl_bit_length(1));
  EXPECT_EQ(20, jrnl_bit_length(0x80000));
  EXPECT_EQ(64, jrnl_bit_length(~0ULL));
}

struct Patch {
  const char* what;
  size_t off;
  int width;
  u64 value;
};

void apply(std::vector<u8>& page, const Patch& p) {
  if (p.width == 2) le_put_u16(page.data(), p.off, static_cast<u16>(p.value));
  if (p.width == 4) le_put_u32(page.data(), p.off, static_cast<u32>(p.value));
  if (p.width == 8) le_put_u64(page.data(), p.off, p.value);
}

TEST(JournalRestartHeader, Refusals) {
  const Patch cases[] = {
      {"system page below 512", 0x10, 4, 256},
      {"system page not a power of two", 0x10, 4, 0x1800},
      {"log page not a power of two", 0x14, 4, 0x1001},
      {"version 1.0", 0x1a, 2, 0},
      {"version 2.1", 0x1c, 2, 2},
      {"update sequence count", 0x06, 2, 8},
      {"array inside the header", 0x04, 2, 0x1c},
      {"array past the first sector", 0x04, 2, 0x1f0},
      {"area offset not a multiple of 8", 0x18, 2, 0x34},
      {"area offset inside the array", 0x18, 2, 0x28},
      {"area offset past the page", 0x18, 2, 0x1008},
      {"checkdisk LSN in an RSTR page", 0x08, 8, 5},
  };
  for (const Patch& p : cases) {
    SCOPED_TRACE(p.what);
    std::vector<u8> page = fresh(4 << 20);
    apply(page, p);
    EXPECT_EQ(0, jrnl_restart_header_ok(page.data(), 0));
  }
  std::vector<u8> page = fresh(4 << 20);
  // A page at 8192 claiming 4096-byte pages is not a restart page.
  EXPECT_EQ(0, jrnl_restart_header_ok(page.data(), 8192));
  // A "CHKD" page with no array is exempt from the array checks and may
  // carry a checkdisk LSN; version 2.0 is accepted.
  std::memcpy(page.data(), "CHKD", 4);
  le_put_u16(page.data(), 0x06, 0);
  le_put_u16(page.data(), 0x04, 0);
  le_put_u64(page.data(), 0x08, 1234);
  le_put_u16(page.data(), 0x18, 0x20);
  le_put_s16(page.data(), 0x1a, 0);
  le_put_s16(page.data(), 0x1c, 2);
  EXPECT_EQ(1, jrnl_restart_header_ok(page.data(), 0));
  le_put_u16(page.data(), 0x18, 0x18);  // below 0x1e even when exempt
  EXPECT_EQ(0, jrnl_restart_header_ok(page.data(), 0));
}

TEST(JournalRestartArea, Refusals) {
  const s64 size = 4 << 20;
  const size_t r = 0x30;
  const Patch cases[] = {
      // The whole area (through offset 0x2c) must lie in the first sector.
      {"area reaching past the first sector", 0x18, 2, 0x1d8},
      {"client array offset not a multiple of 8", r + 0x16, 2, 0x44},
      {"client array past the first sector", r + 0x16, 2, 0x1d0},
      {"clients past the area length", r + 0x08, 2, 2},
      {"area length past the page", r + 0x14, 2, 0x1000},
      {"free list head out of range", r + 0x0a, 2, 1},
      {"in-use list head out of range", r + 0x0c, 2, 3},
      {"sequence-number bits", r + 0x10, 4, 0x28},
      {"file size against its bits", r + 0x18, 8, 8 << 20},
      {"record header length", r + 0x24, 2, 0x31},
      {"page data offset", r + 0x26, 2, 0x44},
      // A system page beyond 64 KiB, or beyond the journal, is refused.
      {"system page of 128 KiB", 0x10, 4, 0x20000},
  };
  for (const Patch& p : cases) {
    SCOPED_TRACE(p.what);
    std::vector<u8> page = fresh(size);
    apply(page, p);
    EXPECT_EQ(0, jrnl_restart_area_ok(page.data(), size));
  }
  std::vector<u8> page = fresh(size);
  EXPECT_EQ(0, jrnl_restart_area_ok(page.data(), 2048));
  EXPECT_EQ(0, jrnl_restart_area_ok(page.data(), 0));
  EXPECT_EQ(1, jrnl_restart_area_ok(page.data(), 4096));
  // The largest accepted page: 64 KiB.
  le_put_u32(page.data(), 0x10, 0x10000);
  EXPECT_EQ(1, jrnl_restart_area_ok(page.data(), size));
}

// A page with three clients in the array (area length widened to hold them).
std::vector<u8> three_clients() {
  std::vector<u8> page = fresh(4 << 20);
  u8* area = page.data() + 0x30;
  le_put_u16(area, 0x08, 3);
  le_put_u16(area, 0x14, 0x40 + 3 * 160);
  for (int i = 0; i < 3; ++i) {
    u8* c = page.data() + 0x70 + 160 * i;
    le_put_u16(c, 0x10, 0xffff);
    le_put_u16(c, 0x12, 0xffff);
  }
  return page;
}

TEST(JournalClientLists, Walks) {
  // in use: 0 -> 2; free: 1.
  std::vector<u8> page = three_clients();
  u8* area = page.data() + 0x30;
  auto client = [&](int i) { return page.data() + 0x70 + 160 * i; };
  le_put_u16(area, 0x0a, 1);
  le_put_u16(area, 0x0c, 0);
  le_put_u16(client(0), 0x12, 2);
  le_put_u16(client(2), 0x10, 0);
  EXPECT_EQ(1, jrnl_restart_area_ok(page.data(), 4 << 20));
  EXPECT_EQ(1, jrnl_client_lists_ok(page.data(), page.size()));

  struct Case {
    const char* what;
    int client;
    size_t field;
    u16 value;
  };
  const Case cases[] = {
      {"next out of range", 2, 0x12, 3},
      {"cycle", 2, 0x12, 0},
      {"list head with a previous link", 0, 0x10, 2},
      {"the lists share a client", 1, 0x12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bad = page;
    le_put_u16(bad.data() + 0x70 + 160 * c.client, c.field, c.value);
    EXPECT_EQ(0, jrnl_client_lists_ok(bad.data(), bad.size()));
  }
  // A client array that runs past the buffer handed in.
  EXPECT_EQ(0, jrnl_client_lists_ok(page.data(), 0x70 + 160 * 2 + 8));
}

TEST(JournalRestartClean, Rules) {
  std::vector<u8> page = fresh(4 << 20);
  u8* area = page.data() + 0x30;
  // A client in use: clean only with the clean flag.
  EXPECT_EQ(1, jrnl_restart_says_clean(nullptr, page.data()));
  le_put_u16(area, 0x0e, 0);
  EXPECT_EQ(0, jrnl_restart_says_clean(nullptr, page.data()));
  // No client in use: clean whatever the flags.
  le_put_u16(area, 0x0c, 0xffff);
  EXPECT_EQ(1, jrnl_restart_says_clean(nullptr, page.data()));
  std::memcpy(page.data(), "RCRD", 4);
  EXPECT_EQ(0, jrnl_restart_says_clean(nullptr, page.data()));
  EXPECT_EQ(0, jrnl_restart_says_clean(nullptr, nullptr));
  // A volume whose journal was found empty or reset is clean without a page.
  Volume vol{};
  vol.state_bits = VS_JOURNAL_CLEARED;
  Inode inode{};
  inode.volume = &vol;
  AttrHandle handle{};
  handle.inode = &inode;
  EXPECT_EQ(1, jrnl_restart_says_clean(&handle, nullptr));
  vol.state_bits = 0;
  EXPECT_EQ(0, jrnl_restart_says_clean(&handle, nullptr));
  // An area offset that would read past the first sector is not clean.
  std::vector<u8> odd = fresh(4 << 20);
  le_put_u16(odd.data(), 0x18, 0x1f8);
  EXPECT_EQ(0, jrnl_restart_says_clean(nullptr, odd.data()));
}


// --- The probe, the page reader and the reset on $LogFile of a volume.

// An oakform volume mounted read-only with $LogFile's data open; the image
// is patched before the mount.
class JournalOnVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::format_image(img_, {}).status, 0);
    const std::vector<u8> rec = testing::read_record(img_, 2);
    ASSERT_FALSE(rec.empty());
    const s64 attr = testing::attr_offset(rec, 0x80);
    log_at_ = testing::first_run_offset(
        rec, attr, testing::image_geometry(img_).cluster_bytes);
    ASSERT_GT(log_at_, 0);
    log_bytes_ = le_s64(rec.data(), static_cast<size_t>(attr) + 0x30);
    fresh_ = img_.read(log_at_, log_bytes_);
  }
  void TearDown() override { unmount(); }

  void mount(u32 flags = MF_READ_ONLY | MF_NO_CACHES) {
    unmount();
    dev_ = dev_new(img_.path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_TRUE(dev_);
    vol_ = vol_attach_device(dev_, flags);
    ASSERT_TRUE(vol_) << errno;
    log_inode_ = inode_fetch(vol_, 2);
    ASSERT_TRUE(log_inode_);
    log_ = attr_acquire(log_inode_, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(log_);
  }
  void unmount() {
    if (log_) attr_release(log_);
    if (log_inode_) inode_release(log_inode_);
    if (vol_) vol_teardown(vol_);
    if (dev_) dev_delete(dev_);
    log_ = nullptr;
    log_inode_ = nullptr;
    vol_ = nullptr;
    dev_ = nullptr;
  }
  // Patches the page at `page` (0 or 4096) of the image's journal.
  void patch_page(s64 page, size_t off, int width, u64 value) {
    std::vector<u8> p = img_.read(log_at_ + page, 4096);
    oak::apply(p, Patch{"", off, width, value});
    img_.write(log_at_ + page, p.data(), 4096);
  }
  // Probes and returns the page chosen (empty when none was handed over).
  std::vector<u8> probe(int expect) {
    u8* page = nullptr;
    EXPECT_EQ(jrnl_probe_restart_pages(log_, &page), expect);
    std::vector<u8> out;
    if (page) out.assign(page, page + 4096);
    std::free(page);
    return out;
  }

  // Both copies of record 2 on disk give $LogFile's field `field` (at
  // `attr`) the journal's whole size.
  void expect_whole_on_disk(s64 attr, size_t field) {
    for (int copy : {0, 1}) {
      const std::vector<u8> now = testing::read_record(img_, 2, copy);
      ASSERT_FALSE(now.empty());
      EXPECT_EQ(le_s64(now.data(), static_cast<size_t>(attr) + field), log_bytes_)
          << copy;
    }
  }

  testing::TempFile img_{8 << 20, "oak-rstr"};
  s64 log_at_ = 0;
  s64 log_bytes_ = 0;
  std::vector<u8> fresh_;
  Device* dev_ = nullptr;
  Volume* vol_ = nullptr;
  Inode* log_inode_ = nullptr;
  AttrHandle* log_ = nullptr;
};

TEST_F(JournalOnVolume, ProbePicksTheNewestValidPage) {
  struct Case {
    const char* what;
    std::vector<Patch> page0, page1;
    int result;
    s64 lsn;    // current LSN of the page handed over
    u32 count;  // its open count, which tells the two pages apart
  };
  const Case cases[] = {
      {"fresh: the first page on a tie", {{"", 0x58, 4, 1}}, {{"", 0x58, 4, 2}},
       1, 0, 1},
      {"higher LSN in the second", {{"", 0x30, 8, 5}}, {{"", 0x30, 8, 9}}, 1, 9,
       0},
      {"higher LSN in the first", {{"", 0x30, 8, 9}}, {{"", 0x30, 8, 5}}, 1, 9,
       0},
      {"first page damaged", {{"", 0x10, 4, 256}}, {{"", 0x30, 8, 3}}, 1, 3, 0},
      {"both pages damaged", {{"", 0x1c, 2, 7}}, {{"", 0x18, 2, 0x34}}, 0, -1, 0},
      {"first page's clients looping", {{"", 0x70 + 0x12, 2, 0}},
       {{"", 0x58, 4, 2}}, 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    img_.write(log_at_, fresh_.data(), log_bytes_);
    for (const Patch& p : c.page0) patch_page(0, p.off, p.width, p.value);
    for (const Patch& p : c.page1) patch_page(4096, p.off, p.width, p.value);
    mount();
    const std::vector<u8> page = probe(c.result);
    if (c.lsn < 0) {
      EXPECT_TRUE(page.empty());
      continue;
    }
    ASSERT_EQ(page.size(), 4096u);
    EXPECT_EQ(le_s64(page.data(), 0x30), c.lsn);
    EXPECT_EQ(le_u32(page.data(), 0x58), c.count);
    EXPECT_FALSE(vol_->state_bits & VS_JOURNAL_CLEARED);
  }
}

TEST_F(JournalOnVolume, CheckdiskPageAndEmptyJournal) {
  // A "CHKD" page without an array is taken as it is, with its LSN.
  patch_page(0, 0, 4, 0x444b4843);  // "CHKD"
  patch_page(0, 0x06, 2, 0);
  patch_page(0, 0x08, 8, 99);
  mount();
  std::vector<u8> page = probe(1);
  ASSERT_EQ(page.size(), 4096u);
  EXPECT_TRUE(JournalRestartHeader::is_chkd(page.data()));
  u8 first[512];
  ASSERT_EQ(attr_read_at(log_, 0, 512, first), 512);
  s64 lsn = 0;
  u8* whole = nullptr;
  EXPECT_EQ(jrnl_read_restart_page(log_, first, 0, &whole, &lsn), 0);
  EXPECT_EQ(lsn, 99);
  std::free(whole);
  // At 8192 the same page is not a restart page.
  EXPECT_EQ(jrnl_read_restart_page(log_, first, 8192, nullptr, nullptr),
            EINVAL);

  // A journal of nothing but 0xff is empty: clean, and marked so.
  std::vector<u8> ff(static_cast<size_t>(log_bytes_), 0xff);
  img_.write(log_at_, ff.data(), log_bytes_);
  mount();
  page = probe(1);
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(vol_->state_bits & VS_JOURNAL_CLEARED);
  EXPECT_EQ(jrnl_restart_says_clean(log_, nullptr), 1);
}

TEST_F(JournalOnVolume, JournalSizeLimits) {
  mount();
  struct Case {
    s64 size;
    int result;
  };
  // Two restart pages and 48 log pages at the least.
  const Case cases[] = {{204800, 1}, {204800 + 4095, 1}, {200704, 0}, {8192, 0},
                        {4096, 0}, {0, 0}};
  const s64 real = log_->data_size;
  for (const Case& c : cases) {
    log_->data_size = log_->initialized_size = c.size;
    EXPECT_EQ(jrnl_probe_restart_pages(log_, nullptr), c.result) << c.size;
  }
  // Sizes that do not nest are no journal, whatever the pages hold.
  const struct {
    s64 initialized, data;
  } torn[] = {{real, 204800}, {real + 4096, real}};
  for (const auto& t : torn) {
    log_->initialized_size = t.initialized;
    log_->data_size = t.data;
    EXPECT_EQ(jrnl_probe_restart_pages(log_, nullptr), 0) << t.initialized;
  }
  log_->data_size = log_->initialized_size = real;
}

TEST_F(JournalOnVolume, ResetRewritesTheFormatterBytes) {
  // Not clean: a client in use without the clean flag, in the newer page.
  patch_page(0, 0x30 + 0x0e, 2, 0);
  patch_page(4096, 0x30 + 0x0e, 2, 0);
  patch_page(4096, 0x30, 8, 1234);
  std::vector<u8> junk(4096, 0x5a);
  img_.write(log_at_ + 10 * 4096, junk.data(), 4096);
  mount(MF_CHECKER | MF_NO_CACHES | MF_KEEP_JOURNAL);
  u8* page = nullptr;
  ASSERT_EQ(jrnl_probe_restart_pages(log_, &page), 1);
  EXPECT_EQ(jrnl_restart_says_clean(log_, page), 0);
  std::free(page);

  ASSERT_EQ(jrnl_write_fresh_log(log_), 0);
  EXPECT_TRUE(vol_->state_bits & VS_JOURNAL_CLEARED);
  EXPECT_EQ(img_.read(log_at_, log_bytes_), fresh_);
  // The reset journal passes the probe again, on a fresh mount.
  mount();
  page = nullptr;
  ASSERT_EQ(jrnl_probe_restart_pages(log_, &page), 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(jrnl_restart_says_clean(log_, page), 1);
  std::free(page);
}

// A journal whose initialised part stops short is reset all the same: the
// write path raises the initialised size, on disk too.
TEST_F(JournalOnVolume, ResetRaisesAShortInitialisedSize) {
  const std::vector<u8> rec = testing::read_record(img_, 2);
  const s64 attr = testing::attr_offset(rec, 0x80);
  const s64 short_init = 3 * 4096;
  for (int copy : {0, 1})
    ASSERT_TRUE(testing::edit_record(
        img_, 2,
        [&](std::vector<u8>& r) {
          le_put_s64(r.data(), static_cast<size_t>(attr) + 0x38, short_init);
        },
        copy));
  std::vector<u8> junk(4096, 0x5a);
  img_.write(log_at_ + 10 * 4096, junk.data(), 4096);
  mount(MF_CHECKER | MF_NO_CACHES | MF_KEEP_JOURNAL);
  ASSERT_EQ(log_->initialized_size, short_init);
  ASSERT_EQ(jrnl_write_fresh_log(log_), 0);
  EXPECT_EQ(log_->initialized_size, log_bytes_);
  EXPECT_EQ(img_.read(log_at_, log_bytes_), fresh_);
  unmount();
  expect_whole_on_disk(attr, 0x38);
}

// A data size cut short of the allocation (below what is initialized, or
// below a journal's size) is made whole by the reset, on disk too: the
// journal passes the probe on the next mount, which then resets nothing.
TEST_F(JournalOnVolume, ResetMendsAShortDataSize) {
  const std::vector<u8> rec = testing::read_record(img_, 2);
  const s64 attr = testing::attr_offset(rec, 0x80);
  const struct {
    const char* what;
    s64 data, initialized;
  } cases[] = {
      {"data cut below the initialized size", 28736, log_bytes_},
      {"both cut below a journal's size", 100 * 1024, 100 * 1024},
  };
  std::vector<u8> junk(4096, 0x5a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unmount();
    img_.write(log_at_ + 10 * 4096, junk.data(), 4096);
    for (int copy : {0, 1})
      ASSERT_TRUE(testing::edit_record(
          img_, 2,
          [&](std::vector<u8>& r) {
            le_put_s64(r.data(), static_cast<size_t>(attr) + 0x30, c.data);
            le_put_s64(r.data(), static_cast<size_t>(attr) + 0x38,
                       c.initialized);
          },
          copy));
    mount(MF_CHECKER | MF_NO_CACHES | MF_KEEP_JOURNAL);
    EXPECT_EQ(jrnl_probe_restart_pages(log_, nullptr), 0);
    ASSERT_EQ(jrnl_write_fresh_log(log_), 0);
    EXPECT_EQ(log_->data_size, log_bytes_);
    EXPECT_EQ(log_->initialized_size, log_bytes_);
    EXPECT_EQ(img_.read(log_at_, log_bytes_), fresh_);
    unmount();
    expect_whole_on_disk(attr, 0x30);
    expect_whole_on_disk(attr, 0x38);
    mount();
    u8* page = nullptr;
    ASSERT_EQ(jrnl_probe_restart_pages(log_, &page), 1);
    EXPECT_EQ(jrnl_restart_says_clean(log_, page), 1);
    std::free(page);
  }
}

TEST_F(JournalOnVolume, ResetRefusals) {
  mount(MF_CHECKER | MF_NO_CACHES);
  struct Case {
    const char* what;
    s64 allocated, data, initialized;
    int err;
  };
  const s64 real = log_->allocated_size;
  const Case cases[] = {
      // The allocation must hold a journal the probe takes: rewriting a
      // smaller one would leave it for the next mount to reset again.
      {"allocated 4 KiB", 4096, 4096, 4096, EIO},
      {"allocated one page short of 48 log pages", 200704, 200704, 200704,
       EIO},
      {"data larger than allocated", real, real + 4096, real, EIO},
      {"initialized larger than allocated", real, real, real + 4096, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_->allocated_size = c.allocated;
    log_->data_size = c.data;
    log_->initialized_size = c.initialized;
    errno = 0;
    EXPECT_EQ(jrnl_write_fresh_log(log_), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_FALSE(vol_->state_bits & VS_JOURNAL_CLEARED);
  }
  log_->allocated_size = log_->data_size = log_->initialized_size = real;
  EXPECT_EQ(img_.read(log_at_, log_bytes_), fresh_);
  errno = 0;
  EXPECT_EQ(jrnl_write_fresh_log(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace oak
