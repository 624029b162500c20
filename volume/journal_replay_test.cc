/*
 * Plants crafted targets on a freshly formatted image, replays hand-built log records onto them
 * and judges the engine by its result and by the bytes then on the device. The fixture finds where
 * a chosen MFT record lies and sets aside two places near the end of the volume, for an index
 * block and for plain clusters. A table-driven test resets these targets, takes a snapshot, redoes
 * a case's records through one reader and compares a second snapshot. The LSNs order everything: a
 * record must be newer than its target, and a later record newer than the one before it, or the
 * engine skips it. Further tests cover undo, the reach of a write, a failing device and the
 * restart page checks.
 */
#include "volume/journal_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr_read.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/journal_builder.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "volume/journal_driver.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::JrnlRecord;
using testing::TempFile;

constexpr u64 kRecordNumber = 20;
// The crafted targets carry 0x500 and the records 0x1000, so a record is applied unless its case
// lowers the LSN. A case that needs a skip uses 0x500 or less, and a second record on the same
// target uses kLsn + 0x10, because the first one leaves kLsn behind.
constexpr s64 kTargetLsn = 0x500;
constexpr s64 kLsn = 0x1000;

// A record built for the engine's walks (1 KiB; offsets in the comments):
//   0x38 $STANDARD_INFORMATION   0x98 $FILE_NAME   0xf8 $INDEX_ROOT (one
//   end entry at 0x130)   0x140 $BITMAP (16 bytes at 0x158)
//   0x168 $LOGGED_UTILITY_STREAM non-resident (pairs at 0x1a8)   0x1b0 end
constexpr u32 kRoot = 0xf8;
// The attribute header (0x18), the index root header (0x10) and the index header (0x10) lie before
// the first entry: 0xf8 + 0x38 = 0x130. Records aimed at the root's entries use the difference,
// 0x38, as their attribute offset.
constexpr u32 kRootEntries = 0x130;
constexpr u32 kData = 0x140;
constexpr u32 kDataValue = 0x158;
constexpr u32 kNonRes = 0x168;
// The attributes lie back to back and each offset is the previous one plus its length, such as
// 0x140 + 0x28 = 0x168. Changing one length moves all offsets after it, and the checks below rely
// on them.
constexpr u32 kEnd = 0x1b0;

// Fills in only the type, length and instance. The flag byte at +8 stays zero, which means
// resident, until the caller changes it, and the caller also writes the value or mapping pairs
// fields.
void put_attr(std::vector<u8>& r, u32 at, u32 type, u32 len, u16 instance) {
  le_put_u32(r.data(), at, type);
  le_put_u32(r.data(), at + 4, len);
  le_put_u16(r.data(), at + 0xe, instance);
}

// Returns the record without its update sequence protection, which put() adds when writing. The
// result must be a consistent MFT record, since the engine walks it: the lengths add up to the end
// marker and the instances 0 to 4 are distinct.
std::vector<u8> crafted_record() {
  std::vector<u8> r(1024, 0);
  u8* p = r.data();
  std::memcpy(p, "FILE", 4);
  le_put_u16(p, 4, 0x30);
  // The array at 0x30 has three words, the update sequence number and one for each of the two
  // 512-byte units. It ends at 0x36, so the attributes can start at the next multiple of eight,
  // 0x38.
  le_put_u16(p, 6, 3);
  le_put_u64(p, 8, kTargetLsn);
  le_put_u16(p, 0x10, 1);
  le_put_u16(p, 0x12, 1);
  le_put_u16(p, 0x14, 0x38);
  le_put_u16(p, 0x16, 1);
  // The used size counts the end marker and its padding: 0x1b0 + 8 = 0x1b8. An inserted attribute
  // of 0x18 bytes must bring it to 0x1d0.
  le_put_u32(p, 0x18, kEnd + 8);
  le_put_u32(p, 0x1c, 1024);
  // The next free instance, one above the highest in use. CreateAttribute is expected to raise it
  // to 6 when it inserts an attribute with instance 5.
  le_put_u16(p, 0x28, 5);
  put_attr(r, 0x38, 0x10, 0x60, 0);
  le_put_u32(p, 0x38 + 0x10, 0x48);
  le_put_u16(p, 0x38 + 0x14, 0x18);
  put_attr(r, 0x98, 0x30, 0x60, 1);
  le_put_u32(p, 0x98 + 0x10, 0x44);
  le_put_u16(p, 0x98 + 0x14, 0x18);
  p[0x98 + 0x18 + 0x40] = 1;
  // One name character at 0x42 gives a value of 0x44 bytes. With the 0x18 header that is 0x5c,
  // rounded up to the attribute length of 0x60.
  le_put_u16(p, 0x98 + 0x18 + 0x42, 'x');
  put_attr(r, kRoot, 0x90, 0x48, 2);
  le_put_u32(p, kRoot + 0x10, 0x30);
  le_put_u16(p, kRoot + 0x14, 0x18);
  const u32 v = kRoot + 0x18;
  le_put_u32(p, v, 0x30);
  le_put_u32(p, v + 4, 1);
  le_put_u32(p, v + 8, 4096);
  p[v + 0xc] = 1;
  le_put_u32(p, v + 0x10, 0x10);
  // The entries offset, 0x10, counts from the index header and so leads to kRootEntries. The
  // length in use, 0x20, is the header plus the 0x10-byte end entry and equals the allocated
  // length, so adding an entry has to grow the attribute itself.
  le_put_u32(p, v + 0x14, 0x20);
  le_put_u32(p, v + 0x18, 0x20);
  le_put_u16(p, kRootEntries + 8, 0x10);
  le_put_u16(p, kRootEntries + 0xc, 2);
  put_attr(r, kData, 0xb0, 0x28, 3);
  le_put_u32(p, kData + 0x10, 16);
  le_put_u16(p, kData + 0x14, 0x18);
  std::memset(p + kDataValue, 'D', 16);
  put_attr(r, kNonRes, 0x100, 0x48, 4);
  p[kNonRes + 8] = 1;
  le_put_u16(p, kNonRes + 0x20, 0x40);
  le_put_s64(p, kNonRes + 0x28, 4096);
  le_put_s64(p, kNonRes + 0x30, 4096);
  le_put_s64(p, kNonRes + 0x38, 4096);
  // One run: header 0x11 says one byte of length and one of offset, so a single cluster at LCN
  // 0x10, then the terminating zero. The last VCN at +0x18 stays 0, which agrees with one cluster.
  const u8 pairs[] = {0x11, 0x01, 0x10, 0x00};
  std::memcpy(p + kNonRes + 0x40, pairs, sizeof pairs);
  le_put_u32(p, kEnd, 0xffffffffu);
  return r;
}

// An index block with one end entry at 0x40.
std::vector<u8> crafted_block() {
  std::vector<u8> b(4096, 0);
  u8* p = b.data();
  std::memcpy(p, "INDX", 4);
  le_put_u16(p, 4, 0x28);
  le_put_u16(p, 6, 9);
  le_put_u64(p, 8, kTargetLsn);
  le_put_u32(p, 0x18, 0x28);
  le_put_u32(p, 0x1c, 0x38);
  le_put_u32(p, 0x20, 4096 - 0x18);
  le_put_u16(p, 0x40 + 8, 0x10);
  le_put_u16(p, 0x40 + 0xc, 2);
  return b;
}

// An index entry of `len` bytes (key length len - 0x10) filled with `fill`.
std::vector<u8> entry(u32 len, u8 fill) {
  std::vector<u8> e(len, fill);
  le_put_u16(e.data(), 8, static_cast<u16>(len));
  le_put_u16(e.data(), 10, static_cast<u16>(len - 0x10));
  le_put_u16(e.data(), 0xc, 0);
  le_put_u16(e.data(), 0xe, 0);
  return e;
}

std::vector<u8> bytes_of(std::initializer_list<u8> b) { return b; }
std::vector<u8> u64s(std::initializer_list<u64> v) {
  std::vector<u8> out;
  for (u64 x : v) {
    out.resize(out.size() + 8);
    le_put_u64(out.data(), out.size() - 8, x);
  }
  return out;
}

// Tells whether the record can be given update sequence protection. A zeroed record has no array
// offset or count in its header to protect it with.
bool is_file_record(const std::vector<u8>& r) {
  return std::memcmp(r.data(), "FILE", 4) == 0;
}

struct State {
  std::vector<u8> record;  // protection removed
  std::vector<u8> block;   // protection removed
  std::vector<u8> cluster;
};

// The members are public because the case lambdas reach them through a JournalRedoTest pointer,
// while the test bodies run in classes derived from it, and protected members cannot be used that
// way.
class JournalRedoTest : public ::testing::Test {
 public:
  void SetUp() override {
    img_ = std::make_unique<TempFile>(8 << 20, "redo");
    const auto r = testing::format_image(*img_, {});
    ASSERT_EQ(r.status, 0) << r.out;
    // put() and get() go through the same device that the volume uses, so the snapshots see what
    // the engine wrote, and injected faults hit the engine's writes.
    fd_ = FaultDevice::over_file(img_->path());
    vol_ = vol_bring_up(fd_->dev(), MF_CHECKER | MF_NO_CACHES);
    ASSERT_NE(vol_, nullptr);
    // The two targets start four clusters apart, so an index block of up to four clusters does not
    // overlap the plain cluster.
    block_lcn_ = vol_->cluster_count - 8;
    cluster_lcn_ = vol_->cluster_count - 4;
    const s64 byte = s64{kRecordNumber} * vol_->record_bytes;
    // A record's place is split into a VCN of $MFT and an index in 512-byte units inside that
    // cluster, the form a log record uses. With 4 KiB clusters and 1 KiB records, record 20 starts
    // at byte 20480, which gives VCN 5 and index 0, and record 21 would have index 2.
    record_vcn_ = byte >> vol_->cluster_shift;
    record_lcn_ = attr_cluster_of(vol_->mft_data, record_vcn_);
    record_index_ = static_cast<u16>((byte & (vol_->cluster_bytes - 1)) / 512);
    ASSERT_GT(record_lcn_, 0);
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, so the volume can still be null
    // here.
    if (vol_) vol_teardown(vol_);
  }

  // Takes the bytes by value because applying the protection changes the buffer, and the caller's
  // copy has to stay unprotected. A failing ASSERT leaves only this function, so the test goes on
  // with the old target and the failure recorded.
  void put(s64 pos, std::vector<u8> bytes, bool protect) {
    if (protect) {
      ASSERT_EQ(util_fixup_apply(bytes.data(), static_cast<u32>(bytes.size())), 0);
    }
    ASSERT_EQ(dev_write_at(vol_->device, pos, static_cast<s64>(bytes.size()), bytes.data()),
              static_cast<s64>(bytes.size()));
  }
  std::vector<u8> get(s64 pos, u32 size, bool protect) {
    std::vector<u8> b(size);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(dev_read_at(vol_->device, pos, size, b.data()), static_cast<s64>(size));
    if (protect) util_fixup_remove(b.data(), size);
    return b;
  }
  s64 record_pos() const {
    return (record_lcn_ << vol_->cluster_shift) + s64{record_index_} * 512;
  }
  // Rewrites all three targets, so a case never sees what the previous one left, not even after a
  // failed replay.
  void reset_targets(const std::vector<u8>& record) {
    put(record_pos(), record, is_file_record(record));
    put(block_lcn_ << vol_->cluster_shift, crafted_block(), true);
    put(cluster_lcn_ << vol_->cluster_shift, std::vector<u8>(vol_->cluster_bytes, 0), false);
  }
  // The record and the block come back with their protection removed, so checks can look at bytes
  // at the ends of the 512-byte units as they really are.
  State state() {
    return {get(record_pos(), vol_->record_bytes, true),
            get(block_lcn_ << vol_->cluster_shift, vol_->index_block_bytes, true),
            get(cluster_lcn_ << vol_->cluster_shift, vol_->cluster_bytes, false)};
  }

  // The record aimed at the MFT record, the index block or the cluster.
  JrnlRecord at_record(u16 op, u16 undo_op, u16 ro, u16 ao) {
    JrnlRecord r;
    r.lsn = kLsn;
    r.redo_op = op;
    r.undo_op = undo_op;
    r.record_offset = ro;
    r.attribute_offset = ao;
    r.lcns = {record_lcn_};
    r.cluster_index = record_index_;
    r.target_vcn = record_vcn_;
    r.target_flags = 0x2;
    return r;
  }
  JrnlRecord at_block(u16 op, u16 undo_op, u16 ao) {
    JrnlRecord r = at_record(op, undo_op, 0, ao);
    r.lcns = {block_lcn_};
    // The index block starts on its cluster boundary, so the MFT record's index set by at_record()
    // must be cleared, or the target would be looked for further into the cluster.
    r.cluster_index = 0;
    r.target_vcn = 0;
    r.target_flags = 0x8;
    return r;
  }
  JrnlRecord at_cluster(u16 op, u16 undo_op, u16 ao) {
    JrnlRecord r = at_block(op, undo_op, ao);
    r.lcns = {cluster_lcn_};
    r.target_flags = 0;
    return r;
  }

  // Runs one record without a log: it serialises the record, hangs the bytes on a node and calls
  // the engine directly. The node points into `bytes` and does not own them, and both buffers live
  // until the call returns. The reader comes from the caller, so several records can share its
  // state.
  int redo(JournalReader* rd, const JrnlRecord& r) {
    std::vector<u8> bytes = testing::jrnl_record_bytes(r);
    std::vector<u8> node_mem(sizeof(JournalRecordNode) + bytes.size());
    auto* node = reinterpret_cast<JournalRecordNode*>(node_mem.data());
    *node = JournalRecordNode{};
    node->record = bytes.data();
    node->length = static_cast<u32>(bytes.size());
    node->flags = kNodeSelected;
    return jrnl_redo_one(rd, node);
  }

  // Members are destroyed in reverse order, so the device goes before the temporary file under it.
  // The volume is taken down earlier, in TearDown, while the device still exists.
  std::unique_ptr<TempFile> img_;
  std::unique_ptr<FaultDevice> fd_;
  Volume* vol_ = nullptr;
  s64 block_lcn_ = 0, cluster_lcn_ = 0, record_lcn_ = 0, record_vcn_ = 0;
  u16 record_index_ = 0;
};

// `records` is a function because it needs the fixture's LCNs, which are known only after SetUp.
// `result` belongs to the last record; those before it have to succeed. `check` gets both
// snapshots, so it can test exact values or compare with the earlier state.
struct OpCase {
  const char* name;
  std::function<std::vector<JrnlRecord>(JournalRedoTest*)> records;  // last is checked
  int result;
  std::function<bool(const State& before, const State& after)> check;
};

// Because the LSN is left out, this cannot tell a target that was never written from one rewritten
// with the same contents. Everything else counts, also bytes past the used size. Plain clusters
// have no such fields and are compared as they are.
bool same(const State& a, const State& b) {
  // The LSN and the update sequence number change with every write.
  auto strip = [](std::vector<u8> r) {
    le_put_u64(r.data(), 8, 0);
    const u32 usa = le_u16(r.data(), 4);
    // A zeroed record has an array offset of 0, so this clears two bytes that are zero already.
    if (usa + 2 <= r.size()) le_put_u16(r.data(), usa, 0);
    return r;
  };
  return strip(a.record) == strip(b.record) && strip(a.block) == strip(b.block) &&
         a.cluster == b.cluster;
}

TEST_F(JournalRedoTest, EveryRedoOperation) {
  // A resident attribute with an empty value, just the 0x18-byte header. Its instance 5 is the
  // next one the crafted record would give out.
  const std::vector<u8> ins_attr = [] {
    std::vector<u8> a(0x18, 0);
    le_put_u32(a.data(), 0, 0x100);
    le_put_u32(a.data(), 4, 0x18);
    le_put_u16(a.data(), 0xe, 5);
    le_put_u16(a.data(), 0x14, 0x18);
    return a;
  }();
  // Eight bytes: the 0xffffffff marker and four bytes of padding, the same tail that the crafted
  // record has at kEnd.
  const std::vector<u8> end_marker = u64s({0xffffffffULL});
  std::vector<u8> grown_tail = ins_attr;
  le_put_u16(grown_tail.data(), 0xe, 0);  // an instance the record has given out
  grown_tail.insert(grown_tail.end(), end_marker.begin(), end_marker.end());
  // The key is 0x58 - 0x10 = 0x48 bytes long, room for the 0x38 bytes that the UpdateFileName
  // cases replace at +0x18 and for some bytes after them that must not change.
  const std::vector<u8> fn_entry = entry(0x58, 0x31);
  const OpCase cases[] = {
      {"Noop", [](JournalRedoTest* t) {
         return std::vector<JrnlRecord>{t->at_record(JOP_NOOP, JOP_NOOP, 0, 0)};
       }, 0, same},
      {"InitializeFileRecordSegment on a zeroed record", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_INIT_FILE_RECORD, JOP_NOOP, 0, 0);
         r.redo = crafted_record();
         // The logged image has the in-use flag cleared and the check expects it set, so the
         // handler must set it itself. The image is also cut to its used size, 0x1b8 bytes, and
         // still carries LSN 0x500, which must end up as kLsn.
         le_put_u16(r.redo.data(), 0x16, 0);
         r.redo.resize(kEnd + 8);
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return std::memcmp(a.record.data() + 0x38, crafted_record().data() + 0x38,
                            kEnd + 8 - 0x38) == 0 &&
                (le_u16(a.record.data(), 0x16) & 1) && le_u64(a.record.data(), 8) == kLsn;
       }},
      {"DeallocateFileRecordSegment", [](JournalRedoTest* t) {
         // The undo part is what the record holds once freed: here its
         // $STANDARD_INFORMATION value, scrubbed.
         JrnlRecord r = t->at_record(JOP_DEALLOC_FILE_RECORD, JOP_INIT_FILE_RECORD,
                                     0x38, 0x18);
         r.undo.assign(0x48, 'U');
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State& b, const State& a) {
         std::vector<u8> want = b.record;
         std::memset(want.data() + 0x38 + 0x18, 'U', 0x48);
         // Freeing clears only the in-use bit. The comparison from 0x10 to 0x30 takes in the
         // sequence number, link count and sizes, which must stay as they were; 0x30 to 0x38 is
         // left out because the update sequence array changes with a write.
         le_put_u16(want.data(), 0x16, le_u16(want.data(), 0x16) & ~1);
         // All but the LSN and the update sequence number as wanted.
         return le_u64(a.record.data(), 8) == kLsn &&
                std::memcmp(a.record.data() + 0x10, want.data() + 0x10, 0x20) == 0 &&
                std::memcmp(a.record.data() + 0x38, want.data() + 0x38, 1024 - 0x38) == 0;
       }},
      {"a whole-record InitializeFileRecordSegment no newer than its target",
       [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_INIT_FILE_RECORD, JOP_NOOP, 0, 0);
         // An LSN equal to the target's is already too old. The logged image differs in the
         // $BITMAP value, so a handler that copied it without the test would fail the comparison.
         r.lsn = kTargetLsn;
         r.redo = crafted_record();
         std::memset(r.redo.data() + kDataValue, 'I', 16);
         r.redo.resize(kEnd + 8);
         return std::vector<JrnlRecord>{r};
       }, 0, same},
      {"UpdateNonResidentValue into clusters holding a newer index block",
       [](JournalRedoTest* t) {
         JrnlRecord r = t->at_cluster(JOP_UPDATE_NONRESIDENT_VALUE, JOP_NOOP, 0x40);
         // Aimed at plain clusters by its flags but at the LCN of the crafted index block. The
         // record's LSN 0x4f0 is below the block's 0x500, so the block's own header must stop the
         // write.
         r.lcns = {t->block_lcn_};
         r.record_flags = 0x2;
         r.lsn = kTargetLsn - 0x10;
         r.redo.assign(8, 0x11);
         return std::vector<JrnlRecord>{r};
       }, 0, same},
      {"WriteEndofFileRecordSegment of equal length", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_WRITE_END_OF_FILE_RECORD,
                                     JOP_WRITE_END_OF_FILE_RECORD, kData, 0x18);
         // Eight bytes replace eight at 0x140 + 0x18 = 0x158. The other eight bytes of the value
         // keep their old contents, which shows that the write ends with the redo data.
         r.redo.assign(8, 'E');
         r.undo.assign(8, 'D');
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return std::memcmp(a.record.data() + kDataValue, "EEEEEEEEDDDDDDDD", 16) == 0;
       }},
      {"WriteEndofFileRecordSegment growing and shrinking the tail",
       [grown_tail, end_marker](JournalRedoTest* t) {
         JrnlRecord g = t->at_record(JOP_WRITE_END_OF_FILE_RECORD,
                                     JOP_WRITE_END_OF_FILE_RECORD, kEnd, 0);
         // The tail goes from 8 to 0x20 bytes, so the used size rises from 0x1b8 to 0x1d0. The
         // second record swaps redo and undo and must bring it back to 0x1b8. It needs the higher
         // LSN, because the first one has stamped kLsn into the record.
         g.redo = grown_tail;
         g.undo = end_marker;
         JrnlRecord s = g;
         s.lsn = kLsn + 0x10;
         s.redo = end_marker;
         s.undo = grown_tail;
         return std::vector<JrnlRecord>{g, s};
       }, 0, [](const State& b, const State& a) {
         return le_u32(a.record.data(), 0x18) == le_u32(b.record.data(), 0x18);
       }},
      {"WriteEndofFileRecordSegment growing", [grown_tail, end_marker](JournalRedoTest* t) {
         JrnlRecord g = t->at_record(JOP_WRITE_END_OF_FILE_RECORD,
                                     JOP_WRITE_END_OF_FILE_RECORD, kEnd, 0);
         g.redo = grown_tail;
         g.undo = end_marker;
         return std::vector<JrnlRecord>{g};
       }, 0, [](const State&, const State& a) {
         return le_u32(a.record.data(), 0x18) == kEnd + 0x18 + 8 &&
                le_u32(a.record.data(), kEnd) == 0x100;
       }},
      {"CreateAttribute", [ins_attr](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_CREATE_ATTRIBUTE, JOP_DELETE_ATTRIBUTE, kEnd, 0);
         r.redo = ins_attr;
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return le_u32(a.record.data(), 0x18) == kEnd + 0x18 + 8 &&
                le_u16(a.record.data(), 0x28) == 6 && le_u32(a.record.data(), kEnd) == 0x100;
       }},
      {"CreateAttribute with an undo part", [ins_attr](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_CREATE_ATTRIBUTE, JOP_DELETE_ATTRIBUTE, kEnd, 0);
         r.redo = ins_attr;
         // A CreateAttribute that also carries undo bytes is refused with 1, and nothing may have
         // been inserted by then.
         r.undo = ins_attr;
         return std::vector<JrnlRecord>{r};
       }, 1, same},
      {"CreateAttribute whose undo operation is no partner", [ins_attr](JournalRedoTest* t) {
         // With an undo operation other than DeleteAttribute the replay does not fail. It returns
         // 0 and inserts nothing, so one such record does not end a chain.
         JrnlRecord r = t->at_record(JOP_CREATE_ATTRIBUTE, JOP_NOOP, kEnd, 0);
         r.redo = ins_attr;
         return std::vector<JrnlRecord>{r};
       }, 0, same},
      {"DeleteAttribute after CreateAttribute", [ins_attr](JournalRedoTest* t) {
         JrnlRecord c = t->at_record(JOP_CREATE_ATTRIBUTE, JOP_DELETE_ATTRIBUTE, kEnd, 0);
         c.redo = ins_attr;
         JrnlRecord d = t->at_record(JOP_DELETE_ATTRIBUTE, JOP_CREATE_ATTRIBUTE, kEnd, 0);
         d.lsn = kLsn + 0x10;
         // A delete has no redo bytes. The removed attribute is logged as the undo part, and the
         // end marker must move back to kEnd.
         d.undo = ins_attr;
         return std::vector<JrnlRecord>{c, d};
       }, 0, [](const State&, const State& a) {
         return le_u32(a.record.data(), 0x18) == kEnd + 8 &&
                le_u32(a.record.data(), kEnd) == 0xffffffffu;
       }},
      {"UpdateResidentValue of equal length", [](JournalRedoTest* t) {
         // The attribute offset counts from the attribute's start: 0x18 is the first byte of the
         // value, so 0x18 + 8 replaces its second half.
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18 + 8);
         r.redo.assign(8, 'V');
         r.undo.assign(8, 'D');
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return std::memcmp(a.record.data() + kDataValue, "DDDDDDDDVVVVVVVV", 16) == 0;
       }},
      {"UpdateResidentValue growing then shrinking the value", [](JournalRedoTest* t) {
         JrnlRecord g = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18 + 16);
         g.redo.assign(8, 'G');
         JrnlRecord s = g;
         s.lsn = kLsn + 0x10;
         s.redo.clear();
         s.undo.assign(8, 'G');
         return std::vector<JrnlRecord>{g, s};
       }, 0, [](const State& b, const State& a) {
         return le_u32(a.record.data(), kData + 0x10) == 16 &&
                le_u32(a.record.data(), 0x18) == le_u32(b.record.data(), 0x18) &&
                le_u32(a.record.data(), kNonRes) == 0x100;
       }},
      {"UpdateResidentValue growing", [](JournalRedoTest* t) {
         JrnlRecord g = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18 + 16);
         g.redo.assign(8, 'G');
         return std::vector<JrnlRecord>{g};
       }, 0, [](const State&, const State& a) {
         // The value of 24 bytes plus the 0x18 header makes an attribute of 0x30, so the next
         // attribute moves from 0x168 to 0x170.
         return le_u32(a.record.data(), kData + 0x10) == 24 &&
                le_u32(a.record.data(), kData + 4) == 0x30 &&
                le_u32(a.record.data(), kNonRes + 8) == 0x100 &&
                std::memcmp(a.record.data() + kDataValue + 16, "GGGGGGGG", 8) == 0;
       }},
      {"UpdateResidentValue whose data lies past the record", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18);
         // Starts from well-formed bytes with empty redo and undo parts and then sets both lengths
         // to 8. The record now claims data it does not contain, and the engine must refuse it
         // before it touches the target.
         r.raw = testing::jrnl_record_bytes(r);
         le_put_u16(r.raw.data(), 0x36, 8);
         le_put_u16(r.raw.data(), 0x3a, 8);
         return std::vector<JrnlRecord>{r};
       }, 1, same},
      {"UpdateNonResidentValue into plain clusters", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_cluster(JOP_UPDATE_NONRESIDENT_VALUE, JOP_NOOP, 0x100);
         r.record_flags = 0x2;
         r.redo.assign(16, 'N');
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return std::memcmp(a.cluster.data() + 0x100, "NNNNNNNNNNNNNNNN", 16) == 0;
       }},
      {"UpdateNonResidentValue into an index block", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_block(JOP_UPDATE_NONRESIDENT_VALUE, JOP_NOOP, 0x40);
         r.record_flags = 0x2;
         r.redo.assign(8, 0x11);
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return le_u64(a.block.data(), 0x40) == 0x1111111111111111ULL &&
                le_u64(a.block.data(), 8) == kLsn;
       }},
      {"UpdateNonResidentValue that cannot be placed", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_NONRESIDENT_VALUE, JOP_NOOP, 0, 0);
         // Unlike the other UpdateNonResidentValue cases, this one leaves record_flags unset and
         // aims at the MFT record. The result has to be 1, not a skip.
         r.redo = bytes_of({'F', 'I', 'L', 'E', 0, 0, 0, 0});
         return std::vector<JrnlRecord>{r};
       }, 1, same},
      {"UpdateMappingPairs", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_MAPPING_PAIRS, JOP_UPDATE_MAPPING_PAIRS,
                                     kNonRes, 0x40);
         // Moves the single run from LCN 0x10 to 0x30. The run is still one cluster long, so the
         // last VCN at +0x18 must stay 0.
         r.redo = bytes_of({0x11, 0x01, 0x30, 0, 0, 0, 0, 0});
         r.undo = bytes_of({0x11, 0x01, 0x10, 0, 0, 0, 0, 0});
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return a.record[kNonRes + 0x42] == 0x30 && le_s64(a.record.data(), kNonRes + 0x18) == 0;
       }},
      {"SetNewAttributeSizes", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_SET_NEW_ATTRIBUTE_SIZES,
                                     JOP_SET_NEW_ATTRIBUTE_SIZES, kNonRes, 0);
         // The three values replace the allocated, data and initialized sizes at +0x28, +0x30 and
         // +0x38.
         r.redo = u64s({4096, 100, 100});
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return le_u64(a.record.data(), kNonRes + 0x30) == 100;
       }},
      {"AddIndexEntryRoot", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT,
                                     kRoot, kRootEntries - kRoot);
         // Three lengths have to grow by 0x18 together: the attribute's, the index header's length
         // in use and the record's used size. If one lagged behind, a later walk over the record
         // would end in the wrong place.
         r.redo = entry(0x18, 0x22);
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State& b, const State& a) {
         return le_u32(a.record.data(), kRoot + 4) == 0x48 + 0x18 &&
                le_u32(a.record.data(), kRoot + 0x18 + 0x14) == 0x20 + 0x18 &&
                le_u32(a.record.data(), 0x18) == le_u32(b.record.data(), 0x18) + 0x18;
       }},
      {"DeleteIndexEntryRoot after AddIndexEntryRoot", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT,
                                     kRoot, kRootEntries - kRoot);
         r.redo = entry(0x18, 0x22);
         JrnlRecord d = t->at_record(JOP_DELETE_INDEX_ENTRY_ROOT, JOP_ADD_INDEX_ENTRY_ROOT,
                                     kRoot, kRootEntries - kRoot);
         d.lsn = kLsn + 0x10;
         d.undo = r.redo;
         return std::vector<JrnlRecord>{r, d};
       }, 0, [](const State& b, const State& a) {
         return le_u32(a.record.data(), kRoot + 4) == 0x48 &&
                le_u32(a.record.data(), 0x18) == le_u32(b.record.data(), 0x18);
       }},
      {"AddIndexEntryAllocation then DeleteIndexEntryAllocation", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_block(JOP_ADD_INDEX_ENTRY_ALLOCATION,
                                    JOP_DELETE_INDEX_ENTRY_ALLOCATION, 0x40);
         r.redo = entry(0x18, 0x33);
         JrnlRecord d = t->at_block(JOP_DELETE_INDEX_ENTRY_ALLOCATION,
                                    JOP_ADD_INDEX_ENTRY_ALLOCATION, 0x40);
         d.lsn = kLsn + 0x10;
         // The undo part is the entry to be removed. Afterwards the end entry must be back at
         // 0x40, which the flag value 2 at +0xc shows.
         d.undo = r.redo;
         return std::vector<JrnlRecord>{r, d};
       }, 0, [](const State&, const State& a) {
         return le_u32(a.block.data(), 0x1c) == 0x38 && le_u16(a.block.data(), 0x40 + 0xc) == 2;
       }},
      {"AddIndexEntryAllocation", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_block(JOP_ADD_INDEX_ENTRY_ALLOCATION,
                                    JOP_DELETE_INDEX_ENTRY_ALLOCATION, 0x40);
         r.redo = entry(0x18, 0x33);
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return le_u32(a.block.data(), 0x1c) == 0x38 + 0x18 && a.block[0x40] == 0x33;
       }},
      {"WriteEndOfIndexBuffer", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_block(JOP_WRITE_END_OF_INDEX_BUFFER,
                                    JOP_WRITE_END_OF_INDEX_BUFFER, 0x40);
         r.redo = entry(0x10, 0);
         // The new end entry is as long as the old one, so the index length stays 0x38: the entry
         // starts at 0x40, which is 0x28 into the index, and adds 0x10. Its first field, 0x44,
         // tells it from the old one.
         le_put_u64(r.redo.data(), 0, 0x44);
         le_put_u16(r.redo.data(), 0xc, 2);
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) {
         return le_u64(a.block.data(), 0x40) == 0x44 && le_u32(a.block.data(), 0x1c) == 0x38;
       }},
      {"SetIndexEntryVcnRoot", [](JournalRedoTest* t) {
         JrnlRecord add = t->at_record(JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT,
                                       kRoot, kRootEntries - kRoot);
         // A child VCN takes the last eight bytes of an entry, here at 0x18 - 8 = 0x10. The
         // crafted end entry is only 0x10 long and has no room for one after its header, so an
         // entry is added first.
         add.redo = entry(0x18, 0x22);
         JrnlRecord r = t->at_record(JOP_SET_INDEX_ENTRY_VCN_ROOT,
                                     JOP_SET_INDEX_ENTRY_VCN_ROOT, kRoot, kRootEntries - kRoot);
         r.lsn = kLsn + 0x10;
         r.redo = u64s({7});
         r.undo.assign(8, 0x22);
         return std::vector<JrnlRecord>{add, r};
       }, 0, [](const State&, const State& a) {
         return le_u64(a.record.data(), kRootEntries + 0x10) == 7;
       }},
      {"SetIndexEntryVcnAllocation", [](JournalRedoTest* t) {
         JrnlRecord add = t->at_block(JOP_ADD_INDEX_ENTRY_ALLOCATION,
                                      JOP_DELETE_INDEX_ENTRY_ALLOCATION, 0x40);
         add.redo = entry(0x18, 0x33);
         JrnlRecord r = t->at_block(JOP_SET_INDEX_ENTRY_VCN_ALLOCATION,
                                    JOP_SET_INDEX_ENTRY_VCN_ALLOCATION, 0x40);
         r.lsn = kLsn + 0x10;
         r.redo = u64s({9});
         return std::vector<JrnlRecord>{add, r};
       }, 0, [](const State&, const State& a) {
         return le_u64(a.block.data(), 0x50) == 9;
       }},
      {"UpdateFileNameRoot", [fn_entry](JournalRedoTest* t) {
         JrnlRecord add = t->at_record(JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT,
                                       kRoot, kRootEntries - kRoot);
         add.redo = fn_entry;
         JrnlRecord r = t->at_record(JOP_UPDATE_FILE_NAME_ROOT, JOP_UPDATE_FILE_NAME_ROOT,
                                     kRoot, kRootEntries - kRoot);
         r.lsn = kLsn + 0x10;
         r.redo.assign(0x38, 0x44);
         // The old bytes are the entry's fill. The update starts at entry + 0x18, past the header
         // and the parent reference that opens the key, and covers 0x38 bytes. The check looks at
         // the first and last byte replaced and at the one after them, which keeps 0x31.
         r.undo.assign(0x38, 0x31);
         return std::vector<JrnlRecord>{add, r};
       }, 0, [](const State&, const State& a) {
         return a.record[kRootEntries + 0x18] == 0x44 &&
                a.record[kRootEntries + 0x18 + 0x37] == 0x44 &&
                a.record[kRootEntries + 0x18 + 0x38] == 0x31;
       }},
      {"UpdateFileNameAllocation", [fn_entry](JournalRedoTest* t) {
         JrnlRecord add = t->at_block(JOP_ADD_INDEX_ENTRY_ALLOCATION,
                                      JOP_DELETE_INDEX_ENTRY_ALLOCATION, 0x40);
         add.redo = fn_entry;
         JrnlRecord r = t->at_block(JOP_UPDATE_FILE_NAME_ALLOCATION,
                                    JOP_UPDATE_FILE_NAME_ALLOCATION, 0x40);
         r.lsn = kLsn + 0x10;
         r.redo.assign(0x38, 0x55);
         return std::vector<JrnlRecord>{add, r};
       }, 0, [](const State&, const State& a) {
         return a.block[0x40 + 0x18] == 0x55 && a.block[0x40 + 0x50] == 0x31;
       }},
      {"SetBitsInNonResidentBitMap then ClearBitsInNonResidentBitMap",
       [](JournalRedoTest* t) {
         JrnlRecord s = t->at_cluster(JOP_SET_BITS, JOP_CLEAR_BITS, 0);
         s.redo.resize(8);
         le_put_u32(s.redo.data(), 0, 3);
         le_put_u32(s.redo.data(), 4, 5);
         // Setting bits 3 to 7 gives 0xf8, and clearing bits 4 and 5 leaves 0xc8. Both records
         // have the same LSN, yet the second is applied, because a plain cluster holds no LSN to
         // compare with.
         JrnlRecord c = t->at_cluster(JOP_CLEAR_BITS, JOP_SET_BITS, 0);
         c.redo.resize(8);
         le_put_u32(c.redo.data(), 0, 4);
         le_put_u32(c.redo.data(), 4, 2);
         return std::vector<JrnlRecord>{s, c};
       }, 0, [](const State&, const State& a) { return a.cluster[0] == 0xc8; }},
      {"SetBits past the clusters read", [](JournalRedoTest* t) {
         JrnlRecord s = t->at_cluster(JOP_SET_BITS, JOP_CLEAR_BITS, 0);
         s.redo.resize(8);
         // In a 4 KiB cluster of 32768 bits this range starts at 32760 and is nine bits long, so
         // it goes one bit too far. The whole operation must fail, with none of the eight bits
         // that would fit set.
         le_put_u32(s.redo.data(), 0, 4096 * 8 - 8);
         le_put_u32(s.redo.data(), 4, 9);
         return std::vector<JrnlRecord>{s};
       }, 1, same},
      {"SetBits whose first bit + count overflows 32 bits", [](JournalRedoTest* t) {
         JrnlRecord s = t->at_cluster(JOP_SET_BITS, JOP_CLEAR_BITS, 0);
         s.redo.resize(8);
         // In 32 bits the sum 0xfffffff0 + 0x20 wraps to 0x10, which would look like a range
         // inside the cluster. The range check has to be done in a wider type or without the
         // addition.
         le_put_u32(s.redo.data(), 0, 0xfffffff0u);
         le_put_u32(s.redo.data(), 4, 0x20);
         return std::vector<JrnlRecord>{s};
       }, 1, same},
      {"OpenNonResidentAttribute matching its entry", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_OPEN_NONRESIDENT_ATTRIBUTE, JOP_NOOP, 0, 0);
         r.lcns.clear();
         r.target_attribute = 0x18;
         r.redo.assign(0x28, 0);
         return std::vector<JrnlRecord>{r};
       }, 0, same},
      {"OpenNonResidentAttribute differing from its entry", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_OPEN_NONRESIDENT_ATTRIBUTE, JOP_NOOP, 0, 0);
         r.lcns.clear();
         r.target_attribute = 0x18;
         r.redo.assign(0x28, 0);
         // The record differs from the one in the case before only in this field at 0x10, so a
         // single mismatch is enough for a refusal.
         le_put_u32(r.redo.data(), 0x10, 0x80);
         return std::vector<JrnlRecord>{r};
       }, 1, same},
      {"Win10Action37 zeroes the record's tail", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_WIN10_ACTION_37, JOP_NOOP, 1024 - 16, 0);
         r.redo.assign(16, 0);
         // The 16 bytes up to the record's end are zero already in the crafted record, so the
         // contents cannot show that the operation ran. The new LSN does.
         return std::vector<JrnlRecord>{r};
       }, 0, [](const State&, const State& a) { return le_u64(a.record.data(), 8) == kLsn; }},
      {"CompensationlogRecord", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_COMPENSATION, JOP_NOOP, 0, 0);
         r.lcns.clear();
         return std::vector<JrnlRecord>{r};
       }, 0, same},
      {"a target as new as the record is skipped", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18);
         r.lsn = kTargetLsn;
         r.redo.assign(8, 'S');
         r.undo.assign(8, 'D');
         return std::vector<JrnlRecord>{r};
       }, 0, same},
      {"an LCN past the last cluster", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18);
         r.redo.assign(8, 'S');
         r.undo.assign(8, 'D');
         // Valid LCNs run from 0 to cluster_count - 1, so this is the first one outside the
         // volume.
         r.lcns = {t->vol_->cluster_count};
         return std::vector<JrnlRecord>{r};
       }, 1, same},
      {"a negative LCN", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_cluster(JOP_SET_BITS, JOP_CLEAR_BITS, 0);
         r.redo.resize(8);
         r.lcns = {-1};
         return std::vector<JrnlRecord>{r};
       }, 1, same},
      {"a target that reaches past its clusters", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18);
         r.redo.assign(8, 'S');
         r.undo.assign(8, 'D');
         // Index 7 is byte 3584 of a 4 KiB cluster, and a 1 KiB record from there would end at
         // 4608. The record names a single cluster, so the target cannot be held by what it
         // covers.
         r.cluster_index = 7;
         return std::vector<JrnlRecord>{r};
       }, 1, same},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name decides the starting state: a name containing "zeroed" gets an empty record in
    // place of the crafted one. Renaming a case can therefore change what it tests.
    const bool zeroed = std::string(c.name).find("zeroed") != std::string::npos;
    reset_targets(zeroed ? std::vector<u8>(vol_->record_bytes, 0) : crafted_record());
    const State before = state();
    JournalReader rd{};
    // The records come from redo() and not from a log, so the volume is the one field set by hand.
    // Each case gets its own reader, and the records of one case share it.
    rd.volume = vol_;
    const std::vector<JrnlRecord> rs = c.records(this);
    // The earlier records only prepare the target. They must succeed, since the check of the last
    // one would otherwise judge the wrong state.
    for (std::size_t i = 0; i + 1 < rs.size(); ++i) EXPECT_EQ(redo(&rd, rs[i]), 0);
    EXPECT_EQ(redo(&rd, rs.back()), c.result);
    const State after = state();
    EXPECT_TRUE(c.check(before, after));
    EXPECT_EQ(jrnl_reader_close(&rd), 0);
  }
}

// These cases test the result alone and do not look at the target. The record is well formed and
// names an existing MFT record, so a 1 comes from the operation and not from a bad address.
TEST_F(JournalRedoTest, OperationsWithoutTargetsAndRefusedOnes) {
  struct Case {
    u16 op;
    int result;
  };
  const Case cases[] = {
      {JOP_FORGET_TRANSACTION, 0},        {JOP_OPEN_ATTRIBUTE_TABLE_DUMP, 0},
      {JOP_ATTRIBUTE_NAMES_DUMP, 0},      {JOP_DIRTY_PAGE_TABLE_DUMP, 0},
      {JOP_TRANSACTION_TABLE_DUMP, 0},    {JOP_DELETE_DIRTY_CLUSTERS, 1},
      {JOP_HOT_FIX, 1},                   {JOP_END_TOP_LEVEL_ACTION, 1},
      {JOP_PREPARE_TRANSACTION, 1},       {JOP_COMMIT_TRANSACTION, 1},
      {JOP_UPDATE_RECORD_DATA_ROOT, 1},   {JOP_UPDATE_RECORD_DATA_ALLOCATION, 1},
      {JOP_WIN10_ACTION_35, 1},           {JOP_WIN10_ACTION_36, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(jrnl_op_name(c.op));
    JournalReader rd{};
    rd.volume = vol_;
    JrnlRecord r = at_record(c.op, JOP_NOOP, 0, 0);
    EXPECT_EQ(redo(&rd, r), c.result);
    EXPECT_EQ(jrnl_reader_close(&rd), 0);
  }
  {
    std::vector<u8> bytes = testing::jrnl_record_bytes(at_record(JOP_NOOP, JOP_NOOP, 0, 0));
    JournalRecordNode node{};
    node.record = bytes.data();
    node.length = static_cast<u32>(bytes.size());
    // The log record does not store the number 20 itself, only the VCN and the index inside the
    // cluster, so the function has to work it out from these and the volume's sizes.
    EXPECT_EQ(jrnl_target_record_number(vol_, &node), kRecordNumber);
  }
  // An unknown code is named by its decimal value: 0x26 is 38.
  EXPECT_STREQ(jrnl_op_name(0x26), "*Unknown-Action-38*");
  EXPECT_STREQ(jrnl_op_name(JOP_WIN10_ACTION_37), "Win10Action37");
}

// The undo side (no program uses it): undoing a redone record gives the
// target back as it was.
TEST_F(JournalRedoTest, UndoingARedoneRecordRestoresTheTarget) {
  const std::vector<u8> ins_attr = [] {
    std::vector<u8> a(0x18, 0);
    le_put_u32(a.data(), 0, 0x100);
    le_put_u32(a.data(), 4, 0x18);
    le_put_u16(a.data(), 0xe, 5);
    le_put_u16(a.data(), 0x14, 0x18);
    return a;
  }();
  struct Case {
    const char* name;
    std::function<JrnlRecord(JournalRedoTest*)> record;
  };
  const Case cases[] = {
      {"CreateAttribute", [ins_attr](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_CREATE_ATTRIBUTE, JOP_DELETE_ATTRIBUTE, kEnd, 0);
         r.redo = ins_attr;
         return r;
       }},
      {"DeleteAttribute", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_DELETE_ATTRIBUTE, JOP_CREATE_ATTRIBUTE, kData, 0);
         const std::vector<u8> rec = crafted_record();
         // The undo part is the whole 0x28-byte $BITMAP attribute, copied from a fresh crafted
         // record. The undo must put back exactly these bytes and push the attribute after them to
         // its old offset.
         r.undo.assign(rec.begin() + kData, rec.begin() + kData + 0x28);
         return r;
       }},
      {"WriteEndofFileRecordSegment of equal length", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_WRITE_END_OF_FILE_RECORD,
                                     JOP_WRITE_END_OF_FILE_RECORD, kData, 0x18);
         r.redo.assign(8, 'E');
         r.undo.assign(8, 'D');
         return r;
       }},
      {"UpdateResidentValue of equal length", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18);
         r.redo.assign(8, 'V');
         r.undo.assign(8, 'D');
         return r;
       }},
      {"UpdateResidentValue growing", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE,
                                     kData, 0x18 + 16);
         r.redo.assign(8, 'G');
         return r;
       }},
      {"AddIndexEntryRoot", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT,
                                     kRoot, kRootEntries - kRoot);
         r.redo = entry(0x18, 0x22);
         return r;
       }},
      {"AddIndexEntryAllocation", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_block(JOP_ADD_INDEX_ENTRY_ALLOCATION,
                                    JOP_DELETE_INDEX_ENTRY_ALLOCATION, 0x40);
         r.redo = entry(0x18, 0x33);
         return r;
       }},
      {"SetNewAttributeSizes", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_SET_NEW_ATTRIBUTE_SIZES,
                                     JOP_SET_NEW_ATTRIBUTE_SIZES, kNonRes, 0);
         r.redo = u64s({4096, 100, 100});
         // The undo values are the sizes that crafted_record() writes. Any other numbers would
         // make the undo succeed and the comparison fail.
         r.undo = u64s({4096, 4096, 4096});
         return r;
       }},
      {"UpdateMappingPairs", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_record(JOP_UPDATE_MAPPING_PAIRS, JOP_UPDATE_MAPPING_PAIRS,
                                     kNonRes, 0x40);
         r.redo = bytes_of({0x11, 0x01, 0x30, 0, 0, 0, 0, 0});
         r.undo = bytes_of({0x11, 0x01, 0x10, 0, 0, 0, 0, 0});
         return r;
       }},
      {"UpdateNonResidentValue", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_cluster(JOP_UPDATE_NONRESIDENT_VALUE, JOP_NOOP, 0x100);
         r.record_flags = 0x2;
         r.redo.assign(16, 'N');
         // Zeros, because reset_targets() clears the whole cluster.
         r.undo.assign(16, 0);
         return r;
       }},
      {"SetBitsInNonResidentBitMap", [](JournalRedoTest* t) {
         JrnlRecord r = t->at_cluster(JOP_SET_BITS, JOP_CLEAR_BITS, 0);
         r.redo.resize(8);
         le_put_u32(r.redo.data(), 0, 3);
         // The undo part stays empty. Bits 3 to 7 start out clear, so the undo operation
         // JOP_CLEAR_BITS over the same range restores the cluster.
         le_put_u32(r.redo.data(), 4, 5);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_targets(crafted_record());
    const State before = state();
    JournalReader rd{};
    rd.volume = vol_;
    const JrnlRecord r = c.record(this);
    EXPECT_EQ(redo(&rd, r), 0);
    // Without this a redo that did nothing would pass, since the undo would then have nothing to
    // restore.
    EXPECT_FALSE(same(before, state()));
    std::vector<u8> bytes = testing::jrnl_record_bytes(r);
    JournalRecordNode node{};
    node.record = bytes.data();
    node.length = static_cast<u32>(bytes.size());
    // The node has no older neighbour, so the chain ends after one record, which undone_count
    // confirms. The redo must have run first: it stamps kLsn into the record or block, and a
    // target older than the log record would not be undone.
    EXPECT_EQ(jrnl_undo_chain(&rd, &node), 0);
    // The comparison covers the whole record, also the next instance at 0x28 and the space past
    // the used size, so an undo must restore that field and leave no remains of a longer tail.
    EXPECT_TRUE(same(before, state()));
    EXPECT_EQ(rd.undone_count, 1u);
    EXPECT_EQ(jrnl_reader_close(&rd), 0);
  }
}

// A record that shares its cluster with others is written back into its
// own 512-byte units only, and $MFTMirr gets the copy only of a record
// below the mirror's count.
TEST_F(JournalRedoTest, AWriteStaysInItsRecordAndTheMirrorRule) {
  const u32 rb = vol_->record_bytes;
  const u32 cb = vol_->cluster_bytes;
  ASSERT_LT(rb, cb) << "the fixture's records share clusters";
  const s64 mirror_lcn = attr_cluster_of(vol_->mirror_data, 0);
  ASSERT_GT(mirror_lcn, 0);
  const s64 mirror_bytes = s64{vol_->mirror_records} * rb;
  struct Case {
    u64 number;
    bool mirrored;
  };
  // Record 21 has neighbours on both sides in a 4 KiB cluster. The last case is the first number
  // past the mirror, which catches a limit that is off by one.
  const Case cases[] = {{3, true}, {kRecordNumber + 1, false},
                        {vol_->mirror_records, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const s64 byte = s64(c.number) * rb;
    const s64 vcn = byte / cb;
    const s64 lcn = attr_cluster_of(vol_->mft_data, vcn);
    ASSERT_GT(lcn, 0);
    const u16 index = static_cast<u16>((byte % cb) / 512);
    const s64 pos = lcn * cb + index * 512;
    // Saved with its protection in place and written back the same way at the end of the loop,
    // because the record belongs to the formatted volume and the next case uses the same volume.
    const std::vector<u8> saved = get(pos, rb, false);
    put(pos, crafted_record(), true);
    // Both snapshots are taken after the crafted record is in place, so later differences come
    // from the redo alone.
    const std::vector<u8> cluster = get(lcn * cb, cb, false);
    const std::vector<u8> mirror = get(mirror_lcn * cb, static_cast<u32>(mirror_bytes), false);
    JrnlRecord r;
    r.lsn = kLsn;
    r.redo_op = JOP_UPDATE_RESIDENT_VALUE;
    r.undo_op = JOP_UPDATE_RESIDENT_VALUE;
    r.record_offset = kData;
    r.attribute_offset = 0x18;
    r.redo.assign(8, 'W');
    r.undo.assign(8, 'D');
    r.lcns = {lcn};
    r.cluster_index = index;
    r.target_vcn = vcn;
    r.target_flags = 0x2;
    JournalReader rd{};
    rd.volume = vol_;
    EXPECT_EQ(redo(&rd, r), 0);
    EXPECT_EQ(jrnl_reader_close(&rd), 0);
    // The other units of the cluster are as they were, the record holds
    // the new bytes.
    const std::vector<u8> after = get(lcn * cb, cb, false);
    const u32 at = index * 512u;
    // The bytes before and after the record are compared raw, protection included. A write of the
    // whole cluster passes only if it leaves the neighbours unchanged to the byte.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + at, cluster.begin()));
    EXPECT_TRUE(std::equal(after.begin() + at + rb, after.end(), cluster.begin() + at + rb));
    std::vector<u8> rec(after.begin() + at, after.begin() + at + rb);
    ASSERT_EQ(util_fixup_remove(rec.data(), rb), 0);
    EXPECT_EQ(0, std::memcmp(rec.data() + kDataValue, "WWWWWWWWDDDDDDDD", 16));
    const std::vector<u8> mirror_after =
        get(mirror_lcn * cb, static_cast<u32>(mirror_bytes), false);
    if (c.mirrored) {
      // The mirror must hold the same bytes as the main copy, update sequence words included, so
      // this compares the protected form. `byte` works as an offset into both files, because
      // $MFTMirr holds the first records in the same order.
      EXPECT_TRUE(std::equal(mirror_after.begin() + byte, mirror_after.begin() + byte + rb,
                             after.begin() + at));
    } else {
      EXPECT_TRUE(mirror_after == mirror);
    }
    put(pos, saved, false);
  }
}

// The record tail is zeroed through a device whose write fails: the failure
// is the result, not a success.
TEST_F(JournalRedoTest, AFailedWriteFailsTheRedo) {
  reset_targets(crafted_record());
  JournalReader rd{};
  rd.volume = vol_;
  JrnlRecord r = at_record(JOP_WIN10_ACTION_37, JOP_NOOP, 1024 - 16, 0);
  r.redo.assign(16, 0);
  // Makes the next write and those after it fail. It must come after reset_targets(), which writes
  // through the same device.
  fd_->fail_from(FaultDevice::kPwrite, fd_->calls(FaultDevice::kPwrite) + 1);
  EXPECT_EQ(redo(&rd, r), 1);
  // The faults end before the reader is closed and the volume taken down, so both run on a working
  // device.
  fd_->clear_faults();
  EXPECT_EQ(jrnl_reader_close(&rd), 0);
}

// A log with 512-byte pages, so a clean restart page must fit 512 bytes.
TEST(JournalRestartWriteClean, RefusesAreaOrClientPastThePage) {
  JournalReader rd{};
  rd.page_bytes = 512;
  rd.page_shift = 9;
  le_put_u32(rd.header_copy, 0x10, 512);
  // The restart area would start at 0x1f0, which leaves 16 bytes of the 512-byte page. That is
  // less than the area's own fixed fields, since the client offset alone sits at 0x16.
  le_put_u16(rd.header_copy, 0x18, 0x1f0);
  EXPECT_EQ(jrnl_restart_write_clean(&rd), 1);
  le_put_u16(rd.header_copy, 0x18, 0x30);
  // The area now fits, but its client would start at 0x30 + 0x180 = 0x1b0. An NTFS log client
  // record takes 0xa0 bytes, so it would end at 0x250, past 0x200.
  le_put_u16(rd.area_copy, 0x16, 0x180);
  EXPECT_EQ(jrnl_restart_write_clean(&rd), 1);
  // A page whose system page size is not the log page size is refused too.
  le_put_u16(rd.area_copy, 0x16, 0x40);
  le_put_u32(rd.header_copy, 0x10, 4096);
  EXPECT_EQ(jrnl_restart_write_clean(&rd), 1);
}

}  // namespace
}  // namespace oak
