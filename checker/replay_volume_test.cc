// The journal replay on whole oakform volumes: a committed transaction
// logged against what the library itself would write (a hard link, a new
// file content, an access time of $Volume, $Bitmap bits), replayed by the
// library and by `oakrun -p`, then checked by `oakrun -s`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "testing/journal_builder.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/journal_driver.h"
#include "volume/journal_reader.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

namespace oak {
namespace {

using testing::JrnlLog;
using testing::JrnlRecord;
using testing::TempFile;

// Two snapshots of one volume frame these tests: one before a hard link and a content change, one
// after. transaction_log turns the difference into redo records, taking bytes and offsets from the
// later snapshot, and unclean_volume installs that log on a copy of the earlier one. A test then
// replays it through the library, a mount or oakrun, and expect_replayed compares the touched
// places with the later snapshot. Other tests expect the replay to leave the volume alone, or the
// journal to be reset. The snapshots are made once for the suite and only copied afterwards.
constexpr u32 kFlags = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;
const u16 kNameA[] = {'a'};
const u16 kNameB[] = {'b'};
const u16 kNameD[] = {'d'};

// The file starts empty and grows with the write. Each caller owns its copy, so a test can change
// it without touching the shared snapshots.
std::unique_ptr<TempFile> copy_of(const std::vector<u8>& bytes) {
  auto img = std::make_unique<TempFile>(0, "replay");
  img->write(0, bytes.data(), static_cast<s64>(bytes.size()));
  return img;
}

// The whole $LogFile of an image.
std::vector<u8> read_log(const std::string& path) {
  // Mounted read-only, so looking at the log does not alter the image whose bytes a test compares
  // later.
  Volume* vol = vol_mount_path(path.c_str(), MF_LOAD_ONLY | MF_NO_CACHES | MF_READ_ONLY);
  if (!vol) return {};
  std::vector<u8> out;
  Inode* ni = inode_fetch(vol, 2);
  AttrHandle* h = ni ? attr_acquire(ni, AT_DATA, EmptyName, 0) : nullptr;
  if (h) {
    out.resize(static_cast<std::size_t>(h->data_size));
    // A short read gives an empty vector, the same as a failed mount, rather than a log with a
    // partly filled tail.
    if (attr_read_at(h, 0, h->data_size, out.data()) != h->data_size) out.clear();
    attr_release(h);
  }
  if (ni) inode_release(ni);
  vol_unmount(vol, 0);
  return out;
}

// Returns the library's own code, or -99 when no device could be made. Callers set `*replayed` to
// -7 beforehand, which shows whether the replay wrote to it at all.
int replay(const std::string& path, u32 flags, int* replayed) {
  Device* dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
  if (!dev) return -99;
  const int rc = jrnl_replay_volume(dev, flags, 1, 1, replayed);
  dev_delete(dev);
  return rc;
}

// Offset of the attribute of `type` whose $FILE_NAME (or index key) name is
// the one unit `unit`; for $FILE_NAME attributes.
s64 file_name_attr(const std::vector<u8>& rec, u16 unit) {
  // After the link, a's record has two $FILE_NAME attributes, so the type alone does not identify
  // one. The walk starts at the offset in 0x14 and steps by each attribute's length; a length of 0
  // stops it, as it would otherwise loop forever.
  u32 off = le_u16(rec.data(), 0x14);
  while (off + 8 <= rec.size() && le_u32(rec.data(), off) != 0xffffffffu) {
    const u32 len = le_u32(rec.data(), off + 4);
    if (len == 0) break;
    if (le_u32(rec.data(), off) == 0x30) {
      const u32 v = off + le_u16(rec.data(), off + 0x14);
      // In a $FILE_NAME value the byte at 0x40 is the name's length in units and the name starts
      // at 0x42.
      if (rec[v + 0x40] == 1 && le_u16(rec.data(), v + 0x42) == unit) return off;
    }
    off += len;
  }
  return -1;
}

// Offset and length of the $I30 root entry named by one unit.
s64 root_entry(const std::vector<u8>& rec, u16 unit, u32* length) {
  const s64 a = testing::attr_offset(rec, 0x90, false);
  if (a < 0) return -1;
  const u32 v = static_cast<u32>(a) + le_u16(rec.data(), a + 0x14);
  // The index header follows 0x10 bytes into the value, and its first field, the offset of the
  // first entry, counts from the header itself.
  u32 e = v + 0x10 + le_u32(rec.data(), v + 0x10);
  while (e + 0x10 <= rec.size()) {
    const u32 len = le_u16(rec.data(), e + 8);
    // Flag 2 marks the last entry, which carries no name, so it must be tested before the key at
    // 0x10 is read. `*length` is set only on a match.
    if (le_u16(rec.data(), e + 0xc) & 2) break;
    if (rec[e + 0x10 + 0x40] == 1 && le_u16(rec.data(), e + 0x10 + 0x42) == unit) {
      *length = len;
      return e;
    }
    if (len == 0) break;
    e += len;
  }
  return -1;
}

// Both snapshots come from the same image, so the two record numbers hold for either of them.
struct Volumes {
  std::vector<u8> before;  // /d and /d/a holding "AAAAAAAA"
  std::vector<u8> after;   // the same with /d/b linked to a and "BBBBBBBB"
  u64 rec_a = 0;
  u64 rec_d = 0;
};

// `text` must supply at least 8 bytes. The old and new contents have the same length, so the value
// is replaced in place and the attribute keeps its size.
bool write_content(Inode* ni, const char* text) {
  AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
  if (!h) return false;
  const bool ok = attr_write_at(h, 0, 8, text) == 8;
  attr_release(h);
  return ok;
}

void make_volumes(Volumes* out) {
  TempFile img(8 << 20, "replay");
  const auto r = testing::format_image(img, {});
  ASSERT_EQ(r.status, 0) << r.out;
  {
    Volume* vol = vol_mount_path(img.path().c_str(), 0);
    ASSERT_NE(vol, nullptr);
    Inode* root = inode_fetch(vol, 5);
    ASSERT_NE(root, nullptr);
    Inode* d = dir_create(root, 0, kNameD, 1, kTypeDirectory);
    ASSERT_NE(d, nullptr);
    Inode* a = dir_create(d, 0, kNameA, 1, kTypeRegular);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(write_content(a, "AAAAAAAA"));
    // The numbers are taken while the inodes are still held; the second mount finds the files by
    // them.
    out->rec_a = a->record_number;
    out->rec_d = d->record_number;
    ASSERT_EQ(inode_release(a), 0) << strerror(errno);
    ASSERT_EQ(inode_release(d), 0);
    ASSERT_EQ(inode_release(root), 0);
    ASSERT_EQ(vol_unmount(vol, 0), 0);
  }
  // Read only after the unmount, when the library has written everything it held back.
  out->before = img.read_all();
  {
    Volume* vol = vol_mount_path(img.path().c_str(), 0);
    ASSERT_NE(vol, nullptr);
    Inode* d = inode_fetch(vol, out->rec_d);
    Inode* a = inode_fetch(vol, out->rec_a);
    ASSERT_TRUE(d && a);
    // The link adds a second $FILE_NAME to a's record and an entry to d's root, which are the two
    // structures the log records rebuild.
    ASSERT_EQ(dir_link_posix(a, d, kNameB, 1), 0);
    ASSERT_TRUE(write_content(a, "BBBBBBBB"));
    ASSERT_EQ(inode_release(a), 0);
    ASSERT_EQ(inode_release(d), 0);
    ASSERT_EQ(vol_unmount(vol, 0), 0);
  }
  out->after = img.read_all();
}

// Where MFT record `n` lies: its LCN list, cluster index and VCN.
void target_record(JrnlRecord* r, const testing::ImageGeometry& g, u64 n) {
  // With 1024-byte records and 4096-byte clusters, record 5 lies 5120 bytes into $MFT: one cluster
  // on, at byte 1024 of it, so cluster_index is 1024 / 512 = 2 and the VCN is 1. With 512-byte
  // clusters the record needs two LCNs. The sum assumes that $MFT is contiguous up to record `n`.
  const s64 byte = g.mft_offset + static_cast<s64>(n) * g.record_bytes;
  r->lcns.clear();
  const s64 k = g.record_bytes > g.cluster_bytes ? g.record_bytes / g.cluster_bytes : 1;
  for (s64 i = 0; i < k; ++i) r->lcns.push_back(byte / g.cluster_bytes + i);
  r->cluster_index = static_cast<u16>((byte % g.cluster_bytes) / 512);
  r->target_vcn = static_cast<s64>(n) * g.record_bytes / g.cluster_bytes;
  r->target_flags = 0x2;
}

constexpr u64 kNewAccessTime = 0x01d0000012345678ULL;

// A new access time of $Volume (a mirrored record), logged against its
// record `vol_x` as it stands.
JrnlRecord volume_atime(const std::vector<u8>& vol_x, const testing::ImageGeometry& g) {
  JrnlRecord r;
  r.redo_op = JOP_UPDATE_RESIDENT_VALUE;
  r.undo_op = JOP_UPDATE_RESIDENT_VALUE;
  const s64 si = testing::attr_offset(vol_x, 0x10);
  r.record_offset = static_cast<u16>(si);
  r.attribute_offset = static_cast<u16>(le_u16(vol_x.data(), si + 0x14) + 0x18);
  r.redo.resize(8);
  le_put_u64(r.redo.data(), 0, kNewAccessTime);
  r.undo.assign(vol_x.begin() + si + r.attribute_offset,
                vol_x.begin() + si + r.attribute_offset + 8);
  target_record(&r, g, 3);
  return r;
}

class JournalReplayVolumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vols_ = new Volumes;
    make_volumes(vols_);
  }
  static void TearDownTestSuite() { delete vols_; }

  // The committed transaction of the test, against `before`, plus `extra`
  // records of the same transaction before its forget record.
  std::vector<u8> transaction_log(std::vector<JrnlRecord> extra = {}) {
    auto before = copy_of(vols_->before);
    auto after = copy_of(vols_->after);
    const testing::ImageGeometry g = testing::image_geometry(*before);
    const std::vector<u8> a_x = testing::read_record(*before, vols_->rec_a);
    const std::vector<u8> a_y = testing::read_record(*after, vols_->rec_a);
    const std::vector<u8> d_y = testing::read_record(*after, vols_->rec_d);
    const std::vector<u8> vol_x = testing::read_record(*before, 3);
    EXPECT_FALSE(a_x.empty() || a_y.empty() || d_y.empty() || vol_x.empty());

    s64 lsn = 0x10000;
    std::vector<JrnlRecord> rs;
    // The new name "b" in a's record.
    JrnlRecord create;
    create.lsn = lsn += 0x10;
    create.redo_op = JOP_CREATE_ATTRIBUTE;
    create.undo_op = JOP_DELETE_ATTRIBUTE;
    const s64 fn = file_name_attr(a_y, 'b');
    EXPECT_GT(fn, 0);
    create.redo.assign(a_y.begin() + fn,
                       a_y.begin() + fn + le_u32(a_y.data(), fn + 4));
    create.record_offset = static_cast<u16>(fn);
    target_record(&create, g, vols_->rec_a);
    rs.push_back(create);
    // The new content in place of "AAAAAAAA".
    JrnlRecord value;
    value.lsn = lsn += 0x10;
    value.redo_op = JOP_UPDATE_RESIDENT_VALUE;
    value.undo_op = JOP_UPDATE_RESIDENT_VALUE;
    const s64 data = testing::attr_offset(a_y, 0x80);
    value.record_offset = static_cast<u16>(data);
    value.attribute_offset = le_u16(a_y.data(), data + 0x14);
    value.redo.assign(8, 'B');
    value.undo.assign(8, 'A');
    target_record(&value, g, vols_->rec_a);
    rs.push_back(value);
    // The entry for "b" in d's root.
    JrnlRecord entry;
    entry.lsn = lsn += 0x10;
    entry.redo_op = JOP_ADD_INDEX_ENTRY_ROOT;
    entry.undo_op = JOP_DELETE_INDEX_ENTRY_ROOT;
    u32 elen = 0;
    const s64 e = root_entry(d_y, 'b', &elen);
    EXPECT_GT(e, 0);
    const s64 root = testing::attr_offset(d_y, 0x90, false);
    entry.redo.assign(d_y.begin() + e, d_y.begin() + e + elen);
    entry.record_offset = static_cast<u16>(root);
    entry.attribute_offset = static_cast<u16>(e - root);
    target_record(&entry, g, vols_->rec_d);
    rs.push_back(entry);
    // $Volume's access time (a mirrored record).
    JrnlRecord atime = volume_atime(vol_x, g);
    atime.lsn = lsn += 0x10;
    rs.push_back(atime);
    // $Bitmap bits of the boot area, which are set already.
    JrnlRecord bits;
    bits.lsn = lsn += 0x10;
    bits.redo_op = JOP_SET_BITS;
    bits.undo_op = JOP_CLEAR_BITS;
    bits.redo.resize(8);
    le_put_u32(bits.redo.data(), 0, 0);
    le_put_u32(bits.redo.data(), 4, 2);
    const std::vector<u8> bitmap_rec = testing::read_record(*before, 6);
    const s64 run = testing::first_run_offset(
        bitmap_rec, testing::attr_offset(bitmap_rec, 0x80), g.cluster_bytes);
    EXPECT_GT(run, 0);
    bits.lcns = {run / g.cluster_bytes};
    rs.push_back(bits);
    for (JrnlRecord& x : extra) {
      x.lsn = lsn += 0x10;
      rs.push_back(x);
    }
    JrnlRecord forget;
    forget.lsn = lsn += 0x10;
    forget.redo_op = JOP_FORGET_TRANSACTION;
    rs.push_back(forget);

    JrnlLog log;
    log.records = rs;
    return testing::jrnl_build_log(log);
  }

  std::unique_ptr<TempFile> unclean_volume(std::vector<JrnlRecord> extra = {}) {
    auto img = copy_of(vols_->before);
    EXPECT_EQ(testing::jrnl_install_log(img->path(), transaction_log(extra)), "");
    return img;
  }

  // What the replay must have left.
  void expect_replayed(const TempFile& img) {
    // Only the places the log touches are compared. Whole records need not match, since the replay
    // stamps its own LSNs.
    auto after = copy_of(vols_->after);
    const std::vector<u8> a_y = testing::read_record(*after, vols_->rec_a);
    const std::vector<u8> d_y = testing::read_record(*after, vols_->rec_d);
    const std::vector<u8> a = testing::read_record(img, vols_->rec_a);
    const std::vector<u8> d = testing::read_record(img, vols_->rec_d);
    ASSERT_FALSE(a.empty() || d.empty());
    const s64 fn = file_name_attr(a_y, 'b');
    EXPECT_EQ(file_name_attr(a, 'b'), fn);
    EXPECT_EQ(0, std::memcmp(a.data() + fn, a_y.data() + fn, le_u32(a_y.data(), fn + 4)));
    // None of the log records carries the link count, so the replay has to bring it up to date
    // itself when it adds the $FILE_NAME.
    EXPECT_EQ(le_u16(a.data(), 0x12), le_u16(a_y.data(), 0x12));  // links
    EXPECT_EQ(le_u32(a.data(), 0x18), le_u32(a_y.data(), 0x18));  // in use
    const s64 data = testing::attr_offset(a, 0x80);
    EXPECT_EQ(0, std::memcmp(a.data() + data + le_u16(a.data(), data + 0x14),
                             "BBBBBBBB", 8));
    u32 elen = 0, elen_y = 0;
    const s64 e = root_entry(d, 'b', &elen);
    EXPECT_EQ(e, root_entry(d_y, 'b', &elen_y));
    EXPECT_EQ(elen, elen_y);
    // The checks above do not stop the test, so a missing entry, at offset -1, must be kept out of
    // the memcmp.
    if (e > 0) {
      EXPECT_EQ(0, std::memcmp(d.data() + e, d_y.data() + e, elen));
    }
    EXPECT_EQ(le_u32(d.data(), 0x18), le_u32(d_y.data(), 0x18));
    const std::vector<u8> v = testing::read_record(img, 3);
    const s64 si = testing::attr_offset(v, 0x10);
    EXPECT_EQ(le_u64(v.data(), si + le_u16(v.data(), si + 0x14) + 0x18),
              kNewAccessTime);
    // The LSN of the fourth log record, which shows that the replay stamped the record with the
    // change it applied last.
    EXPECT_EQ(le_u64(v.data(), 8), 0x10040u);  // the record's LSN
    // $MFTMirr holds what $MFT holds.
    for (int n = 0; n < 4; ++n)
      EXPECT_EQ(testing::read_record(img, n, 1), testing::read_record(img, n, 0))
          << "record " << n;
  }

  static Volumes* vols_;
};
Volumes* JournalReplayVolumeTest::vols_ = nullptr;

TEST_F(JournalReplayVolumeTest, ReplaysACommittedTransactionAndLeavesTheJournalClean) {
  // A compensation record of the transaction raises the oldest LSN the
  // clean restart page carries to its own.
  JrnlRecord clr;
  clr.redo_op = JOP_COMPENSATION;
  auto img = unclean_volume({clr});
  const s64 clr_lsn = 0x10060;
  int replayed = -7;
  EXPECT_EQ(replay(img->path(), kFlags, &replayed), 0);
  EXPECT_EQ(replayed, 1);
  expect_replayed(*img);

  // Both restart pages are clean, carry the raised oldest LSN, and the log
  // pages are kept.
  const std::vector<u8> log = read_log(img->path());
  ASSERT_GE(log.size(), 8192u);
  for (const u32 page : {0u, 4096u}) {
    SCOPED_TRACE(page);
    std::vector<u8> rstr(log.begin() + page, log.begin() + page + 4096);
    ASSERT_EQ(util_fixup_remove(rstr.data(), 4096), 0);
    EXPECT_EQ(0, std::memcmp(rstr.data(), "RSTR", 4));
    const u32 area = le_u16(rstr.data(), 0x18);
    EXPECT_EQ(le_u16(rstr.data(), area + 0x0c), 0xffff);
    EXPECT_TRUE(le_u16(rstr.data(), area + 0x0e) & 0x2);
    const u32 client = area + le_u16(rstr.data(), area + 0x16);
    EXPECT_EQ(le_s64(rstr.data(), client), clr_lsn);
  }
  EXPECT_EQ(0, std::memcmp(log.data() + 4 * 4096, "RCRD", 4));

  // A second replay finds nothing to do and writes nothing.
  const std::vector<u8> once = img->read_all();
  replayed = -7;
  EXPECT_EQ(replay(img->path(), kFlags, &replayed), 0);
  EXPECT_EQ(replayed, -7);
  EXPECT_TRUE(img->read_all() == once);

  // The next mount keeps the journal.
  Volume* vol = vol_mount_path(img->path().c_str(), MF_NO_CACHES);
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
  EXPECT_TRUE(read_log(img->path()) == log);
}

TEST_F(JournalReplayVolumeTest, MountWithReplayFirstReplaysThenMounts) {
  auto img = unclean_volume();
  Volume* vol = vol_mount_path(img->path().c_str(),
                               MF_REPLAY_FIRST | MF_FIX_MIRROR | MF_NO_CACHES);
  // There is no separate replay call here; the flag makes the mount do it before the volume is
  // used.
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
  expect_replayed(*img);
}

TEST_F(JournalReplayVolumeTest, OakrunReplaysWithPAndASecondCheckChangesNothing) {
  auto img = unclean_volume();
  const auto run = testing::run_program({OAKRUN_PATH, "-p", img->path()});
  EXPECT_EQ(run.status, 0) << run.out;
  expect_replayed(*img);
  const std::string print = testing::image_fingerprint(*img);
  const auto check = testing::run_program({OAKRUN_PATH, "-s", img->path()});
  // Status 0 from a check-only run means that the link count, the index entry and the bitmap agree
  // with each other, beyond the single bytes compared above.
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(testing::image_fingerprint(*img), print);
}

// A damaged log page: the replay fails, the journal is reset and the check
// goes on.
TEST_F(JournalReplayVolumeTest, OakrunResetsAJournalItCannotReplay) {
  auto img = copy_of(vols_->before);
  std::vector<u8> log = transaction_log();
  // Offset 6 of a page holds the size of its update sequence array. A 4096-byte page needs 1 +
  // 4096 / 512 = 9 words, so 3 cannot be right and the page is rejected.
  le_put_u16(log.data() + 2 * 4096, 6, 3);  // the newest page, a buffer page
  ASSERT_EQ(testing::jrnl_install_log(img->path(), log), "");
  const auto run = testing::run_program({OAKRUN_PATH, "-p", img->path()});
  EXPECT_EQ(run.status, 0) << run.out;
  auto fresh = copy_of(vols_->before);
  EXPECT_TRUE(read_log(img->path()) == read_log(fresh->path()));
  // a's record must equal the one before the transaction: nothing of a log that cannot be read may
  // reach the volume.
  EXPECT_EQ(testing::read_record(*img, vols_->rec_a),
            testing::read_record(*fresh, vols_->rec_a));
}

TEST_F(JournalReplayVolumeTest, WhatTheReplayLeavesAlone) {
  struct Case {
    const char* name;
    u32 flags;
  };
  // Both rows must return 0 with `replayed` untouched and no byte written: declining to replay is
  // not an error.
  const Case cases[] = {
      {"without MF_FIX_MIRROR", MF_CHECKER | MF_NO_CACHES},
      {"read-only", kFlags | MF_READ_ONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = unclean_volume();
    const std::vector<u8> bytes = img->read_all();
    int replayed = -7;
    EXPECT_EQ(replay(img->path(), c.flags, &replayed), 0);
    EXPECT_EQ(replayed, -7);
    EXPECT_TRUE(img->read_all() == bytes);
  }
}

TEST_F(JournalReplayVolumeTest, AFailedRedoResetsTheJournal) {
  // A commit is not a change that can be redone. Placed among the changes of the transaction, it
  // makes the redo fail after the earlier records have been taken.
  JrnlRecord commit;
  commit.redo_op = JOP_COMMIT_TRANSACTION;
  auto img = unclean_volume({commit});
  int replayed = -7;
  EXPECT_NE(replay(img->path(), kFlags, &replayed), 0);
  // Set to 1 although the call failed, so `replayed` says that a replay was begun, and success has
  // to be read from the return value.
  EXPECT_EQ(replayed, 1);
  // The fresh journal oakform writes for this size.
  auto fresh = copy_of(vols_->before);
  EXPECT_TRUE(read_log(img->path()) == read_log(fresh->path()));
}

// Committed records whose targets lie where no logged write may go, each
// alone in its transaction: the replay refuses the record, says it failed
// and resets the journal, and no other byte of the volume changes.
TEST_F(JournalReplayVolumeTest, TargetsOutOfTheirPlaceFailTheReplayAndWriteNothing) {
  auto probe = copy_of(vols_->before);
  const testing::ImageGeometry g = testing::image_geometry(*probe);
  const std::vector<u8> log_rec = testing::read_record(*probe, 2);
  const s64 log_lcn =
      testing::first_run_offset(log_rec, testing::attr_offset(log_rec, 0x80),
                                g.cluster_bytes) /
      g.cluster_bytes;
  const s64 mirror_lcn = g.mirror_offset / g.cluster_bytes;
  ASSERT_GT(log_lcn, 0);
  const std::vector<u8> vol_x = testing::read_record(*probe, 3);
  // Plain clusters written by a committed UpdateNonResidentValue.
  auto plain_at = [](s64 lcn) {
    JrnlRecord r;
    r.redo_op = JOP_UPDATE_NONRESIDENT_VALUE;
    r.record_flags = 0x2;
    r.lcns = {lcn};
    r.attribute_offset = 0x100;
    r.redo.assign(16, 'X');
    return r;
  };
  struct Case {
    const char* name;
    std::function<JrnlRecord()> make;
  };
  const Case cases[] = {
      {"plain clusters at LCN 0, the boot sector", [&] { return plain_at(0); }},
      {"plain clusters inside $LogFile", [&] { return plain_at(log_lcn + 4); }},
      {"plain clusters inside $MFTMirr", [&] { return plain_at(mirror_lcn); }},
      {"plain clusters inside $MFT", [&] { return plain_at(g.mft_offset / g.cluster_bytes); }},
      {"bits set inside $MFT",
       [&] {
         JrnlRecord r = plain_at(g.mft_offset / g.cluster_bytes + 1);
         r.redo_op = JOP_SET_BITS;
         r.undo_op = JOP_CLEAR_BITS;
         r.record_flags = 0;
         r.attribute_offset = 0;
         r.redo.assign(8, 0);
         le_put_u32(r.redo.data(), 4, 64);
         return r;
       }},
      {"an MFT record under a VCN that is not its own",
       [&] {
         JrnlRecord r = volume_atime(vol_x, g);
         r.target_vcn += 4;
         return r;
       }},
      {"an MFT record that names $MFTMirr's cluster",
       [&] {
         JrnlRecord r = volume_atime(vol_x, g);
         r.lcns = {mirror_lcn};
         return r;
       }},
      {"an MFT record with more clusters than it has",
       [&] {
         JrnlRecord r = volume_atime(vol_x, g);
         r.lcns.push_back(r.lcns.back() + 1);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JrnlRecord hostile = c.make();
    hostile.lsn = 0x10010;
    JrnlRecord forget;
    forget.lsn = 0x10020;
    forget.redo_op = JOP_FORGET_TRANSACTION;
    JrnlLog log;
    log.records = {hostile, forget};
    auto img = copy_of(vols_->before);
    ASSERT_EQ(testing::jrnl_install_log(img->path(), testing::jrnl_build_log(log)), "");
    int replayed = -7;
    EXPECT_EQ(replay(img->path(), kFlags, &replayed), 1);
    EXPECT_EQ(replayed, 0);
    // The journal reset is the volume's fresh journal: the image is the
    // volume as it was.
    EXPECT_TRUE(img->read_all() == vols_->before);
  }
}

// ---- The logs Windows 10 wrote --------------------------------------------

// The runs of a system file's $DATA (named or not) as byte ranges.
std::vector<std::pair<s64, s64>> data_runs(Volume* vol, u64 record,
                                           const u16* name, u32 units) {
  std::vector<std::pair<s64, s64>> out;
  Inode* ni = inode_fetch(vol, record);
  AttrHandle* h = ni ? attr_acquire(ni, AT_DATA, name, units) : nullptr;
  if (h && attr_load_runlist(h) == 0) {
    for (const RunEntry* r = h->runlist; r && r->length; ++r)
      if (r->lcn >= 0)
        out.push_back({r->lcn * vol->cluster_bytes, r->length * vol->cluster_bytes});
  }
  if (h) attr_release(h);
  if (ni) inode_release(ni);
  return out;
}

// The whole value of a system file's $DATA.
std::vector<u8> data_value(Volume* vol, u64 record, const u16* name, u32 units) {
  std::vector<u8> out;
  Inode* ni = inode_fetch(vol, record);
  AttrHandle* h = ni ? attr_acquire(ni, AT_DATA, name, units) : nullptr;
  if (h) {
    out.resize(static_cast<std::size_t>(h->data_size));
    if (attr_read_at(h, 0, h->data_size, out.data()) != h->data_size) out.clear();
    attr_release(h);
  }
  if (ni) inode_release(ni);
  return out;
}

// Bytes of a record or index block (protection removed from both copies)
// that are in use and differ, other than the LSN and the update sequence
// number. Empty when none do.
std::string used_unit_change(std::vector<u8> was, std::vector<u8> now, bool mft) {
  const u32 size = static_cast<u32>(was.size());
  if (util_fixup_remove(was.data(), size) != 0 || util_fixup_remove(now.data(), size) != 0)
    return "protection";
  const u32 usn = le_u16(was.data(), 4);
  const u32 used = mft ? le_u32(was.data(), 0x18) : 0x18 + le_u32(was.data(), 0x1c);
  for (u32 i = 0; i < used && i < size; ++i) {
    if ((i >= 8 && i < 16) || i == usn || i == usn + 1) continue;
    if (was[i] != now[i]) return "byte " + std::to_string(i);
  }
  return "";
}

// What the replay changed that it must not have: a used byte of an MFT
// record or index block, a byte of an $SDS entry, or any other byte
// outside $LogFile. Empty when it changed nothing but LSN stamps, update
// sequence numbers, slack and the padding between $SDS entries.
std::string used_bytes_changed(const TempFile& before, const TempFile& after) {
  Volume* vb = vol_mount_path(before.path().c_str(), MF_LOAD_ONLY | MF_NO_CACHES | MF_READ_ONLY);
  Volume* va = vol_mount_path(after.path().c_str(), MF_LOAD_ONLY | MF_NO_CACHES | MF_READ_ONLY);
  if (!vb || !va) {
    if (vb) vol_unmount(vb, 0);
    if (va) vol_unmount(va, 0);
    return "a copy does not mount";
  }
  const s64 cb = va->cluster_bytes;
  const u32 rb = va->record_bytes;
  const u32 ib = va->index_block_bytes;
  const auto log_runs = data_runs(va, 2, EmptyName, 0);
  const auto sds_runs = data_runs(va, 9, SdsName, kSdsNameUnits);
  const std::vector<u8> sds_was = data_value(vb, 9, SdsName, kSdsNameUnits);
  const std::vector<u8> sds_now = data_value(va, 9, SdsName, kSdsNameUnits);
  vol_unmount(vb, 0);
  vol_unmount(va, 0);
  if (log_runs.empty() || sds_runs.empty() || sds_was.empty() ||
      sds_was.size() != sds_now.size() || cb < ib || cb < rb)
    return "the layout";
  auto inside = [](const std::vector<std::pair<s64, s64>>& runs, s64 pos) {
    for (const auto& [at, len] : runs)
      if (pos >= at && pos < at + len) return true;
    return false;
  };
  // Every $SDS entry (hash, id, offset, length; 16-aligned, the mirror
  // half naming the primary's offset) reads as it did.
  for (std::size_t o = 0; o + 0x14 <= sds_was.size();) {
    const u64 named = le_u64(sds_was.data(), o + 8);
    const u32 len = le_u32(sds_was.data(), o + 0x10);
    if (len >= 0x14 && o + len <= sds_was.size() &&
        (named == o || named + 0x40000 == o)) {
      if (!std::equal(sds_was.begin() + o, sds_was.begin() + o + len, sds_now.begin() + o))
        return "$SDS entry at " + std::to_string(o);
      o = (o + len + 15) & ~std::size_t{15};
    } else {
      o += 16;
    }
  }
  const s64 size = after.size();
  constexpr s64 kChunk = 1 << 20;
  for (s64 pos = 0; pos < size; pos += kChunk) {
    const s64 n = std::min(kChunk, size - pos);
    const std::vector<u8> was = before.read(pos, n);
    const std::vector<u8> now = after.read(pos, n);
    if (was == now) continue;
    for (s64 c = 0; c < n; c += cb) {
      if (std::equal(was.begin() + c, was.begin() + c + cb, now.begin() + c)) continue;
      const s64 at = pos + c;
      if (inside(log_runs, at) || inside(sds_runs, at)) continue;
      const bool mft = std::memcmp(was.data() + c, "FILE", 4) == 0;
      const bool indx = std::memcmp(was.data() + c, "INDX", 4) == 0;
      if (!mft && !indx) return "cluster " + std::to_string(at / cb);
      const u32 unit = mft ? rb : ib;
      for (s64 u = 0; u < cb; u += unit) {
        const auto from = was.begin() + c + u;
        const auto to = now.begin() + c + u;
        if (std::equal(from, from + unit, to)) continue;
        const std::string why = used_unit_change(std::vector<u8>(from, from + unit),
                                                 std::vector<u8>(to, to + unit), mft);
        if (!why.empty()) return why + " of the unit at " + std::to_string(at + u);
      }
    }
  }
  return "";
}

std::unique_ptr<TempFile> file_copy(const TempFile& img) {
  auto out = std::make_unique<TempFile>(0, "winreplay");
  const auto r = testing::run_program({"/bin/cp", "--sparse=always", img.path(), out->path()});
  EXPECT_EQ(r.status, 0) << r.out;
  return out;
}

std::string fls_listing(const TempFile& img) {
  const auto r = testing::run_program({testing::program_path("fls"), "-r", img.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// The logs of both Windows volumes, made unclean with the client's oldest
// LSN set back to several points down to the log's first record (at page
// 34): the replay walks back to it and redoes what is selected, and since
// that work is on the volume already, no used byte changes; sleuthkit
// lists the same tree and a check finds nothing to do. At the first record
// `oakrun -p` does the same: it ends 0, the restart area says clean and the
// record pages are kept.
struct WindowsCase {
  const char* volume;
  std::vector<s64> oldest;  // the first is the log's first record
};

class JournalWindowsReplay : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(JournalWindowsReplay, RealLogsReplayFromSeveralOldestLsns) {
  OAK_REQUIRE(testing::have_program("fls"), "sleuthkit is not installed");
  const WindowsCase& c = GetParam();
  auto clean = testing::unpack_test_volume(c.volume);
  OAK_REQUIRE(clean, "the Windows test volumes");
  const std::string listing = fls_listing(*clean);
  std::unique_ptr<TempFile> first;
  for (const s64 oldest : c.oldest) {
    SCOPED_TRACE(oldest);
    auto img = file_copy(*clean);
    ASSERT_EQ(testing::jrnl_make_unclean(img->path(), oldest), "");
    int replayed = -7;
    EXPECT_EQ(replay(img->path(), kFlags, &replayed), 0);
    EXPECT_EQ(replayed, 1);
    EXPECT_EQ(used_bytes_changed(*clean, *img), "");
    EXPECT_EQ(fls_listing(*img), listing);
    const auto check = testing::run_program({OAKRUN_PATH, "-s", img->path()});
    EXPECT_EQ(check.status, 0) << check.out;
    if (!first) first = std::move(img);
  }
  // The volume replayed from the first record is the volume as Windows
  // left it in every used byte: made unclean again, it serves oakrun.
  std::unique_ptr<TempFile> img = std::move(first);
  ASSERT_EQ(testing::jrnl_make_unclean(img->path(), c.oldest.front()), "");
  const auto run = testing::run_program({OAKRUN_PATH, "-p", img->path()});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<u8> log = read_log(img->path());
  ASSERT_GE(log.size(), 35u * 4096);
  std::vector<u8> rstr(log.begin(), log.begin() + 4096);
  ASSERT_EQ(util_fixup_remove(rstr.data(), 4096), 0);
  const u32 area = le_u16(rstr.data(), 0x18);
  EXPECT_EQ(le_u16(rstr.data(), area + 0x0c), 0xffff);
  EXPECT_TRUE(le_u16(rstr.data(), area + 0x0e) & 0x2);
  EXPECT_EQ(0, std::memcmp(log.data() + 34 * 4096, "RCRD", 4));
  EXPECT_EQ(used_bytes_changed(*clean, *img), "");
  EXPECT_EQ(fls_listing(*img), listing);
  const auto check = testing::run_program({OAKRUN_PATH, "-s", img->path()});
  EXPECT_EQ(check.status, 0) << check.out;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, JournalWindowsReplay,
    ::testing::Values(
        WindowsCase{testing::kWindowsSmallVolume, {0x104408, 0x105ece, 0x107de2}},
        WindowsCase{testing::kWindowsCompressedVolume, {0x204408, 0x206000}}),
    [](const ::testing::TestParamInfo<WindowsCase>& info) {
      return std::string(info.index == 0 ? "Small" : "Compressed");
    });

}  // namespace
}  // namespace oak
