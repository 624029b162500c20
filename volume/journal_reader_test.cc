#include "volume/journal_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/le.h"
#include "core/volume.h"
#include "testing/journal_builder.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/journal_driver.h"
#include "volume/journal_replay.h"
#include "volume/mount.h"

namespace oak {
namespace {

using testing::JrnlLog;
using testing::JrnlPlace;
using testing::JrnlRecord;
using testing::TempFile;

// 2 MiB gives 512 log pages of 4096 bytes, 4096 pages of 512 bytes or 32 pages of 64 KiB.
constexpr u32 kLogBytes = 2 << 20;

// What the redo chain was given: the LSNs of the selected nodes, oldest
// first, and whether it ran at all.
std::vector<s64> g_selected;
// Tells a chain that ran with nothing selected (1 run, empty g_selected) from a walk that never
// reached the oldest needed LSN (0 runs); the result is 0 in both cases.
int g_redo_runs = 0;

// Takes the place of jrnl_redo_chain: it follows the newer links from the oldest node and applies
// nothing, and its 0 lets the run succeed.
int record_selection(JournalReader*, JournalRecordNode* oldest) {
  ++g_redo_runs;
  for (JournalRecordNode* n = oldest; n; n = n->newer)
    if (n->flags & kNodeSelected) g_selected.push_back(jrnl_rec_lsn(n->record));
  return 0;
}

// With pad 0 the record has the smallest client size, 0x50 bytes. The transaction must not be 0,
// since jrnl_record_sane refuses a client record without one.
JrnlRecord rec(s64 lsn, u32 tx, u32 pad = 0) {
  JrnlRecord r;
  r.lsn = lsn;
  r.transaction = tx;
  r.pad = pad;
  return r;
}
// The record that makes a whole transaction eligible: without it in the log, jrnl_list_settle
// leaves that transaction's other records unselected.
JrnlRecord forget(s64 lsn, u32 tx) {
  JrnlRecord r = rec(lsn, tx);
  r.redo_op = JOP_FORGET_TRANSACTION;
  return r;
}
// Transaction 0 puts the checkpoint among the records that need no forget; its LSN against the
// restart LSN decides whether it is selected.
JrnlRecord checkpoint(s64 lsn) {
  JrnlRecord r;
  r.lsn = lsn;
  r.type = 2;
  r.transaction = 0;
  return r;
}
// A client record of exactly `bytes` bytes (a multiple of 8, >= 0x50).
JrnlRecord sized(s64 lsn, u32 tx, u32 bytes) { return rec(lsn, tx, bytes - 0x50); }

// Runs the reader over the journal of the image with `redo` in place of
// the redo chain (the selection counters cleared first): the run's result,
// and in `seen` (when given) the reader's values as the run left them.
int walk_image(const std::string& path, u32 flags, JournalRedoFn redo,
               JournalReader* seen = nullptr) {
  Volume* vol = vol_mount_path(path.c_str(), flags);
  EXPECT_NE(vol, nullptr);
  if (!vol) return -1;
  JournalReader rd;
  EXPECT_EQ(jrnl_reader_open(&rd, vol), 0);
  rd.redo = redo;
  g_selected.clear();
  g_redo_runs = 0;
  const int rc = jrnl_replay_run(&rd);
  if (seen) *seen = rd;
  EXPECT_EQ(jrnl_reader_close(&rd), 0);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
  return rc;
}

class JournalReaderTest : public ::testing::Test {
 protected:
  // The volume is formatted once for the suite. The tests work on copies written from base_bytes_,
  // so a damaged log cannot leak into the next case.
  static void SetUpTestSuite() {
    base_ = new TempFile(8 << 20, "jrnl");
    const auto r = testing::format_image(*base_, {});
    ASSERT_EQ(r.status, 0) << r.out;
    base_bytes_ = new std::vector<u8>(base_->read_all());
  }
  static void TearDownTestSuite() {
    delete base_;
    delete base_bytes_;
  }

  // Runs the reader over `log` on a copy of the volume: the run's result,
  // with the selection in g_selected.
  int run(const std::vector<u8>& log_bytes, JournalRedoFn redo = record_selection) {
    img_ = std::make_unique<TempFile>(0, "jrnl");
    img_->write(0, base_bytes_->data(), static_cast<s64>(base_bytes_->size()));
    EXPECT_EQ(testing::jrnl_install_log(img_->path(), log_bytes), "");
    return walk_image(img_->path(), MF_LOAD_ONLY | MF_NO_CACHES, redo);
  }

  static TempFile* base_;
  static std::vector<u8>* base_bytes_;
  std::unique_ptr<TempFile> img_;
};
TempFile* JournalReaderTest::base_ = nullptr;
std::vector<u8>* JournalReaderTest::base_bytes_ = nullptr;

struct SelectCase {
  const char* name;
  std::function<JrnlLog()> make;
  int result;
  int redo_runs;
  std::vector<s64> selected;
  // Checked on the layout of the young log, so the case lays down what it
  // claims to; `first` is the first record page.
  std::function<bool(const std::vector<JrnlPlace>&, u32 first)> layout_ok;
};

// Sets the fields that the cases share; a case that needs a special start page, LSN or version
// changes the returned log afterwards.
JrnlLog log_of(u32 page_bytes, std::vector<JrnlRecord> records) {
  JrnlLog log;
  log.page_bytes = page_bytes;
  log.log_bytes = kLogBytes;
  log.records = std::move(records);
  return log;
}

const u32 kLast4k = kLogBytes / 4096 - 1;
const u32 kH4k = testing::jrnl_builder_data_offset(4096);
// Where Windows 10 starts the record area of a 4 KiB-page log.
constexpr u32 kWindowsFirstPage = 34;

// The shapes every case runs in: the record area right after the buffer
// pages, or after erased pages and tail copies as Windows writes it (4 KiB
// pages); the log young (from the first record page) or wrapped (from
// near the last page, going on at the first record page).
struct Shape {
  const char* name;
  bool windows;
  bool wrapped;
};
const Shape kShapes[] = {
    {"plain, young", false, false},
    {"plain, wrapped", false, true},
    {"Windows, young", true, false},
    {"Windows, wrapped", true, true},
};

// The case's log in `shape`, or false when the shape does not apply (a
// wrapped log needs records over two pages at least; the case may place
// the log itself).
bool shaped(const SelectCase& c, const Shape& shape, JrnlLog* out,
            std::vector<JrnlPlace>* young_places) {
  JrnlLog log = c.make();
  if (shape.windows) {
    if (log.page_bytes != 4096) return false;
    log.first_record_page = kWindowsFirstPage;
  }
  testing::jrnl_build_log(log, young_places);
  if (shape.wrapped) {
    if (log.start_page != 0) return false;
    const u32 first = shape.windows ? kWindowsFirstPage : (log.v2 ? 32 : 4);
    const u32 used = young_places->back().end_page - first + 1;
    if (used < 2) return false;
    log.start_page = log.log_bytes / log.page_bytes - used / 2;
    log.earlier_lap = true;
  }
  *out = log;
  return true;
}

TEST_F(JournalReaderTest, SelectsExactlyTheRecordsToRedoOldestFirst) {
  const SelectCase cases[] = {
      {"one page, one forgotten transaction",
       [] {
         return log_of(4096, {rec(0x100, 1), rec(0x110, 1, 0x40),
                              forget(0x120, 1), sized(0x130, 9, 4000)});
       },
       0, 1, {0x100, 0x110, 0x120}, nullptr},
      {"a record spanning three pages, wrapping to the first record page",
       [] {
         JrnlLog log = log_of(4096, {sized(0x100, 1, 4096 - kH4k), rec(0x110, 1),
                                     sized(0x120, 1, 2 * (4096 - kH4k) + 1000),
                                     rec(0x130, 1), forget(0x140, 1)});
         log.start_page = kLast4k - 1;
         log.oldest_lsn = 0x110;
         return log;
       },
       0, 1, {0x110, 0x120, 0x130, 0x140},
       [](const std::vector<JrnlPlace>& p, u32 first) {
         return p[2].start_page == kLast4k && p[2].end_page == first + 1;
       }},
      {"a record whose header would fall in a page's last 0x30 bytes",
       [] {
         return log_of(4096, {rec(0x100, 1), sized(0x110, 1, 4096 - kH4k - 0x50 - 0x28),
                              rec(0x120, 1), forget(0x130, 1)});
       },
       0, 1, {0x100, 0x110, 0x120, 0x130},
       [](const std::vector<JrnlPlace>& p, u32 first) {
         return p[2].start_page == first + 1 && p[2].start_offset == kH4k;
       }},
      {"a record filling a page after one that left less than 0x30 bytes",
       [] {
         return log_of(4096, {rec(0x100, 1), sized(0x110, 1, 4096 - kH4k - 0x50 - 0x28),
                              sized(0x120, 1, (4096 - kH4k) + 1000), forget(0x130, 1)});
       },
       0, 1, {0x100, 0x110, 0x120, 0x130},
       [](const std::vector<JrnlPlace>& p, u32 first) {
         return p[2].start_page == first + 1 && p[2].end_page == first + 2 &&
                p[3].start_page == first + 2;
       }},
      {"two forgotten transactions, a checkpoint, one never forgotten",
       [] {
         return log_of(4096, {rec(0x100, 1), rec(0x110, 2), checkpoint(0x118),
                              rec(0x120, 3), rec(0x130, 1), forget(0x140, 2),
                              sized(0x150, 3, 3000), forget(0x160, 1),
                              rec(0x170, 3)});
       },
       0, 1, {0x100, 0x110, 0x118, 0x130, 0x140, 0x160}, nullptr},
      {"a checkpoint above the restart LSN is not selected",
       [] {
         JrnlLog log = log_of(4096, {rec(0x100, 1), sized(0x110, 1, 4000),
                                     forget(0x120, 1), checkpoint(0x130)});
         log.restart_lsn = 0x100;
         log.newest_last_end_lsn = 0x120;
         return log;
       },
       0, 1, {0x100, 0x110, 0x120}, nullptr},
      {"a transaction id taken again after its forget: the later work is not redone",
       [] {
         return log_of(4096, {rec(0x100, 1), rec(0x110, 1), forget(0x120, 1),
                              rec(0x130, 1), sized(0x140, 1, 3000)});
       },
       0, 1, {0x100, 0x110, 0x120}, nullptr},
      {"a transaction without a forget is never selected",
       [] {
         return log_of(4096, {rec(0x100, 4), sized(0x110, 4, 4000), rec(0x120, 4)});
       },
       0, 1, {}, nullptr},
      {"version 2.0 takes its newest buffer page",
       [] {
         JrnlLog log = log_of(4096, {rec(0x100, 1), sized(0x110, 1, 4000),
                                     sized(0x120, 1, 4000), forget(0x130, 1)});
         log.v2 = true;
         log.older_copies = 2;
         return log;
       },
       0, 1, {0x100, 0x110, 0x120, 0x130}, nullptr},
      {"version 1.1 with the newest copy in buffer page 3",
       [] {
         JrnlLog log = log_of(4096, {rec(0x100, 1), sized(0x110, 1, 4000),
                                     forget(0x120, 1)});
         log.newest_in_page3 = true;
         return log;
       },
       0, 1, {0x100, 0x110, 0x120}, nullptr},
      {"512-byte pages: a record of more than 63 pages",
       [] {
         return log_of(512, {rec(0x100, 1), sized(0x110, 1, 70 * 464),
                             rec(0x120, 1), forget(0x130, 1)});
       },
       0, 1, {0x100, 0x110, 0x120, 0x130},
       [](const std::vector<JrnlPlace>& p, u32) {
         return p[1].end_page - p[1].start_page > 63;
       }},
      {"512-byte pages: the walk skips more than 63 pages",
       [] {
         return log_of(512, {rec(0x100, 1), sized(0x110, 1, 100 * 464),
                             sized(0x118, 1, 130 * 464), forget(0x130, 1)});
       },
       0, 1, {0x100, 0x110, 0x118, 0x130}, nullptr},
      {"64 KiB pages packed with the shortest client records",
       [] {
         std::vector<JrnlRecord> rs;
         for (int i = 0; i < 1700; ++i) rs.push_back(rec(0x100 + 8 * i, 1));
         rs.push_back(forget(0x100 + 8 * 1700, 1));
         return log_of(0x10000, rs);
       },
       0, 1, {}, nullptr},
  };
  for (const SelectCase& c : cases) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(c.name) + " (" + shape.name + ")");
      JrnlLog log;
      std::vector<JrnlPlace> places;
      if (!shaped(c, shape, &log, &places)) continue;
      if (c.layout_ok && !shape.wrapped) {
        EXPECT_TRUE(c.layout_ok(places, shape.windows ? kWindowsFirstPage
                                                      : (log.v2 ? 32 : 4)));
      }
      EXPECT_EQ(run(testing::jrnl_build_log(log)), c.result);
      EXPECT_EQ(g_redo_runs, c.redo_runs);
      if (std::string(c.name).find("64 KiB") != std::string::npos) {
        EXPECT_EQ(g_selected.size(), 1701u);
      } else {
        EXPECT_EQ(g_selected, c.selected);
      }
    }
  }
}

// Holds copies, so a row does not depend on the lifetime of the reader's entries.
struct TableRow {
  u16 key;
  u64 record;
  u32 type;
  std::vector<u8> name;
};
std::vector<TableRow> g_table;
// Takes the snapshot before the real chain runs, so the rows show what the dump records left even
// when the chain then fails.
int snapshot_and_redo(JournalReader* rd, JournalRecordNode* oldest) {
  g_table.clear();
  for (u32 i = 0; i < rd->open_attr_count; ++i) {
    const OpenAttrEntry* e = rd->open_attrs[i];
    g_table.push_back({e->key, e->record, e->type,
                       std::vector<u8>(e->name, e->name + e->name_bytes)});
  }
  return jrnl_redo_chain(rd, oldest);
}

// A logged open-attribute entry of 0x28 bytes.
std::vector<u8> logged_entry(u64 record, u32 type) {
  std::vector<u8> e(0x28, 0);
  // The upper 16 bits of a file reference are its sequence number, here 3. The table keeps the
  // 48-bit record number, so the test expects plain 0x1234 and 5.
  le_put_u64(e.data(), 0x18, record | (u64{3} << 48));
  le_put_u32(e.data(), 0x10, type);
  return e;
}

// The records fill the open-attribute table before the redo, oldest first,
// and an OpenNonResidentAttribute record must agree with what the newer
// dump left there.
TEST_F(JournalReaderTest, DumpRecordsFillTheOpenAttributeTable) {
  JrnlRecord dump = rec(0x110, 1);
  dump.redo_op = JOP_OPEN_ATTRIBUTE_TABLE_DUMP;
  dump.redo.assign(0x18, 0);
  le_put_u16(dump.redo.data(), 8, 0x28);
  le_put_u16(dump.redo.data(), 0xc, 2);
  for (const auto& e : {logged_entry(0x1234, 0x80), logged_entry(5, 0xa0)})
    dump.redo.insert(dump.redo.end(), e.begin(), e.end());
  JrnlRecord names = rec(0x118, 1);
  names.redo_op = JOP_ATTRIBUTE_NAMES_DUMP;
  names.redo = {0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 8, 0, '$', 0, 'I', 0, '3', 0,
                '0', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<u8> i30 = {'$', 0, 'I', 0, '3', 0, '0', 0};
  struct Case {
    const char* name;
    u32 open_type;
    int result;
  };
  const Case cases[] = {
      {"an OpenNonResidentAttribute that agrees", 0x80, 0},
      {"an OpenNonResidentAttribute of another type", 0x90, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JrnlRecord open = rec(0x100, 1);
    open.redo_op = JOP_OPEN_NONRESIDENT_ATTRIBUTE;
    open.target_attribute = 0x18;
    open.redo = logged_entry(0x1234, c.open_type);
    const JrnlLog log = log_of(4096, {open, dump, names, forget(0x130, 1)});
    g_table.clear();
    EXPECT_EQ(run(testing::jrnl_build_log(log), snapshot_and_redo), c.result);
    ASSERT_EQ(g_table.size(), 2u);
    EXPECT_EQ(g_table[0].key, 0x18);
    EXPECT_EQ(g_table[0].record, 0x1234u);
    EXPECT_EQ(g_table[0].type, 0x80u);
    EXPECT_TRUE(g_table[0].name.empty());
    EXPECT_EQ(g_table[1].key, 0x40);
    EXPECT_EQ(g_table[1].record, 5u);
    EXPECT_EQ(g_table[1].type, 0xa0u);
    EXPECT_EQ(g_table[1].name, i30);
  }
}

// Bytes of page n of a built log.
u8* page_at(std::vector<u8>& log, u32 page_bytes, u32 n) {
  return log.data() + std::size_t{n} * page_bytes;
}

TEST_F(JournalReaderTest, HostileLogsEndWithoutRedo) {
  struct Case {
    const char* name;
    u32 page_bytes;
    std::function<void(std::vector<u8>&)> damage;
    int result;
  };
  // Record 0x110 runs from page 4 into page 5, and 0x120 from page 5 into the first 16 bytes of
  // page 6. Pages 4 and 5 are thus both on the way back to 0x100.
  const JrnlLog good = log_of(4096, {rec(0x100, 1), sized(0x110, 1, 5000),
                                     sized(0x120, 1, 3000), forget(0x130, 1)});
  // A 4096-byte page needs a count of 9, so 3 and 0x7ff both fail. Byte 1022 is in the last two
  // bytes of the second 512-byte stride, which must match the update sequence. The other edits
  // stay clear of stride ends, so they reach the check they aim at.
  const Case cases[] = {
      {"no page has the record-end flag", 4096,
       [](std::vector<u8>& l) {
         // With no page marked as ending a record, the search for an earlier page finds nothing
         // and has to give up after one lap instead of circling.
         for (u32 n = 2; n < kLogBytes / 4096; ++n)
           if (std::memcmp(page_at(l, 4096, n), "RCRD", 4) == 0)
             le_put_u32(page_at(l, 4096, n), 0x10, 0);
       },
       1},
      {"a bogus update-sequence count", 4096,
       [](std::vector<u8>& l) { le_put_u16(page_at(l, 4096, 5), 6, 3); }, 1},
      {"an update-sequence count past the page", 4096,
       [](std::vector<u8>& l) { le_put_u16(page_at(l, 4096, 5), 6, 0x7ff); }, 1},
      {"a next record offset past the page", 4096,
       [](std::vector<u8>& l) { le_put_u16(page_at(l, 4096, 5), 0x18, 0xfff8); },
       1},
      {"a next record offset in the page header", 4096,
       [](std::vector<u8>& l) {
         // Offset 8 lies in front of H = 0x40, where no record can start.
         le_put_u16(page_at(l, 4096, 2), 0x18, 8);
       },
       1},
      {"log pages of 128 KiB", 4096,
       [](std::vector<u8>& l) {
         // Both restart pages are changed, so neither offers a usable size. 0x20000 is a power of
         // two, so it is the 64 KiB upper limit that refuses it.
         le_put_u32(page_at(l, 4096, 0), 0x14, 0x20000);
         le_put_u32(page_at(l, 4096, 1), 0x14, 0x20000);
       },
       1},
      {"a stride end that does not match", 4096,
       [](std::vector<u8>& l) { page_at(l, 4096, 4)[1022] ^= 0x5a; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bytes = testing::jrnl_build_log(good);
    c.damage(bytes);
    EXPECT_EQ(run(bytes), c.result);
    EXPECT_EQ(g_redo_runs, 0);
  }
}

// Every page holds one record that fills it, from the first record page to
// the last, and the client's oldest LSN is below all of them: the walk goes
// once around and stops with nothing to replay.
TEST_F(JournalReaderTest, ALogThatNeverReachesTheOldestLsnStopsAfterOneLap) {
  for (const u32 first : {4u, kWindowsFirstPage}) {
    SCOPED_TRACE(first);
    std::vector<JrnlRecord> rs;
    for (u32 n = first; n <= kLast4k; ++n)
      rs.push_back(sized(0x100 + 0x10 * n, 1, 4096 - kH4k));
    JrnlLog log = log_of(4096, rs);
    log.first_record_page = first;
    log.oldest_lsn = 0x10;
    std::vector<JrnlPlace> places;
    const std::vector<u8> bytes = testing::jrnl_build_log(log, &places);
    ASSERT_EQ(places.back().end_page, kLast4k);
    EXPECT_EQ(run(bytes), 0);
    EXPECT_EQ(g_redo_runs, 0);
  }
}

u64 g_settle_visits = 0;
u64 g_nodes = 0;
int count_selection(JournalReader* rd, JournalRecordNode* oldest) {
  g_settle_visits = rd->settle_visits;
  g_nodes = 0;
  for (JournalRecordNode* n = oldest; n; n = n->newer) ++g_nodes;
  return record_selection(rd, oldest);
}

// 20,000 transactions, each forgotten: every record is selected, and the
// selection looks at each node a bounded number of times (one pass per
// forgotten transaction would be 400 million visits).
TEST_F(JournalReaderTest, TwentyThousandForgottenTransactionsSettleInLinearWork) {
  constexpr u32 kTransactions = 20000;
  std::vector<JrnlRecord> rs;
  for (u32 i = 0; i < kTransactions; ++i) rs.push_back(forget(0x100 + 0x10 * i, i + 1));
  EXPECT_EQ(run(testing::jrnl_build_log(log_of(4096, rs)), count_selection), 0);
  EXPECT_EQ(g_redo_runs, 1);
  EXPECT_EQ(g_nodes, kTransactions);
  EXPECT_EQ(g_selected.size(), kTransactions);
  EXPECT_LE(g_settle_visits, 2 * g_nodes);
}

// The node list holds no more record bytes than the log: a log whose pages
// hand out the same long records again and again is refused before the
// list outgrows it.
TEST(JournalList, HoldsNoMoreThanTheLog) {
  JournalReader rd{};
  rd.log_bytes = 0x1000;
  rd.oldest_lsn = 0;
  std::vector<u8> r = testing::jrnl_record_bytes(rec(0x100, 1, 0x100 - 0x50));
  ASSERT_EQ(r.size(), 0x100u);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(jrnl_list_push(&rd, r.data(), 0x100), 0) << i;
  EXPECT_EQ(jrnl_list_push(&rd, r.data(), 0x100), 1);
  EXPECT_EQ(rd.list_bytes, 0x1000u);
  jrnl_list_free(&rd);
  EXPECT_EQ(rd.list_bytes, 0u);
}

// Each edit is applied to a fresh copy of a sound client record, so a verdict of 0 comes from that
// edit alone. Operation 0x26 equals JOP_COUNT, the first value past the known codes.
TEST(JournalRecordSane, ClientAndCheckpointRules) {
  struct Case {
    const char* name;
    std::function<void(u8*)> edit;
    int sane;
  };
  const Case cases[] = {
      {"a plain client record", [](u8*) {}, 1},
      {"transaction 0", [](u8* r) { le_put_u32(r, 0x24, 0); }, 0},
      {"redo operation 0x26", [](u8* r) { le_put_u16(r, 0x30, 0x26); }, 0},
      {"client data not a multiple of 8", [](u8* r) { le_put_u32(r, 0x18, 0x21); }, 0},
      {"redo offset below 0x28", [](u8* r) {
         // Without LCNs the data lies at the offset + 0x28, so 0x28 points just past the fixed
         // fields at 0x50, while 0x20 would point at 0x48, into the target VCN.
         le_put_u16(r, 0x34, 0x20);
         le_put_u16(r, 0x36, 8);
       }, 0},
      {"undo not where the redo part ends", [](u8* r) {
         // Redo covers 0x28 to 0x31, which rounds up to 0x38; undo at 0x30 would overlap its last
         // byte.
         le_put_u16(r, 0x34, 0x28);
         le_put_u16(r, 0x36, 9);
         le_put_u16(r, 0x38, 0x30);
         le_put_u16(r, 0x3a, 8);
       }, 0},
      {"undo right after the 8-aligned redo part", [](u8* r) {
         le_put_u16(r, 0x34, 0x28);
         le_put_u16(r, 0x36, 9);
         le_put_u16(r, 0x38, 0x38);
         le_put_u16(r, 0x3a, 8);
       }, 1},
      {"checkpoint of 0x68", [](u8* r) {
         le_put_u32(r, 0x20, 2);
         le_put_u32(r, 0x24, 0);
         le_put_u32(r, 0x18, 0x68);
       }, 1},
      {"checkpoint of 0x70", [](u8* r) {
         le_put_u32(r, 0x20, 2);
         le_put_u32(r, 0x24, 0);
         le_put_u32(r, 0x18, 0x70);
       }, 1},
      {"checkpoint of 0x78", [](u8* r) {
         // 0x78 is a multiple of 8 like the two accepted lengths, so it is refused as a checkpoint
         // length and not for its alignment.
         le_put_u32(r, 0x20, 2);
         le_put_u32(r, 0x24, 0);
         le_put_u32(r, 0x18, 0x78);
       }, 0},
      {"type 3", [](u8* r) { le_put_u32(r, 0x20, 3); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> r = testing::jrnl_record_bytes(rec(0x100, 1));
    // Gives the check 0x100 readable bytes, so the client fields are in reach and get examined.
    r.resize(0x100, 0);
    c.edit(r.data());
    EXPECT_EQ(jrnl_record_sane(r.data(), static_cast<u32>(r.size())), c.sane);
  }
}

// The logs Windows 10 wrote, made unclean back to their first record (a
// checkpoint at page 34, offset 0x40): the walk finds the record area at
// page 34, reads every record page back to the first record and selects
// every record (each transaction was forgotten), oldest first.
TEST(JournalWindowsLog, TheWalkReadsARealLogBackToItsFirstRecord) {
  struct Case {
    const char* volume;
    s64 first_lsn;
    std::size_t records;
  };
  const Case cases[] = {{testing::kWindowsSmallVolume, 0x104408, 597},
                        {testing::kWindowsCompressedVolume, 0x204408, 545}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    auto img = testing::unpack_test_volume(c.volume);
    OAK_REQUIRE(img, "the Windows test volumes");
    ASSERT_EQ(testing::jrnl_make_unclean(img->path(), c.first_lsn), "");
    JournalReader rd;
    EXPECT_EQ(walk_image(img->path(), MF_LOAD_ONLY | MF_NO_CACHES | MF_READ_ONLY,
                         record_selection, &rd),
              0);
    EXPECT_EQ(g_redo_runs, 1);
    EXPECT_EQ(rd.first_page, 34u);
    EXPECT_EQ(rd.page_bytes, 4096u);
    ASSERT_EQ(g_selected.size(), c.records);
    EXPECT_EQ(g_selected.front(), c.first_lsn);
    EXPECT_TRUE(std::is_sorted(g_selected.begin(), g_selected.end()));
    EXPECT_LE(g_selected.back(), rd.restart_lsn);
  }
}

}  // namespace
}  // namespace oak
