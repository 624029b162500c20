// Inodes on a small in-memory volume: the cache, the standard-information
// forms, attribute lists and extents, write-back through a failing device,
// and times.
#include "attrs/inode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "attrs/mft_fixture.h"
#include "attrs/mft_io.h"

namespace oak::testing {
namespace {

// Builds MFT records byte by byte, puts them on the fixture's device and checks what the inode
// calls make of them. Most tests follow one path: lay out a record, store it, fetch the inode,
// change or load something, then write back or release and read the record again from the device.
// The tests share the volume's state bits, its inode cache and the device's fault settings, so a
// test that sets one of these puts it back. An inode must be released before its record is stored
// anew, or the next fetch could be answered from the cache.
constexpr u32 kRecordBytes = 1024;

class InodeTest : public MftVolumeFixture {
 protected:
  // Byte position of a record in the main table, which this layout takes as one unbroken stretch:
  // record 16 starts 16 * 1024 = 16384 bytes after the table's first cluster.
  s64 record_pos(u64 record) const {
    return kMftLcn * kCluster + static_cast<s64>(record) * kRecordBytes;
  }
  // A record in use with a $STANDARD_INFORMATION of si_len bytes (times
  // 1..4, attributes 0x20, long-form fields 5..8) and a resident $DATA.
  std::vector<u8> file_record(u64 number, u32 si_len = 0x48) {
    // Each group of fields is written if si_len has room for it. With 0x30, for example, the four
    // times and the attributes go in and the fields from 0x30 on are left out.
    std::vector<u8> rec = make_record(number);
    std::vector<u8> si(si_len, 0);
    for (u32 i = 0; i < 4 && 8 * i + 8 <= si_len; ++i)
      le_put_s64(si.data(), 8 * i, i + 1);
    if (si_len >= 0x24) le_put_u32(si.data(), 0x20, 0x20);
    if (si_len >= 0x48) {
      le_put_u32(si.data(), 0x30, 5);
      le_put_u32(si.data(), 0x34, 6);
      le_put_u64(si.data(), 0x38, 7);
      le_put_u64(si.data(), 0x40, 8);
    }
    put_resident(rec.data(), AT_STANDARD_INFORMATION, {}, si, 0);
    put_resident(rec.data(), AT_DATA, {}, std::vector<u8>(13, 'x'), 1);
    return rec;
  }
  // Writes the record straight to the device, past the inode cache. Records below kMirrorRecords
  // go to the mirror as well, so both copies agree before a test starts.
  void store(u64 number, const std::vector<u8>& rec) {
    put_disk(record_pos(number), rec);
    if (number < kMirrorRecords)
      put_disk(kMirrorLcn * kCluster + number * kRecordBytes, rec);
  }
  // Reads through mft_read_one, not from an inode, so a test sees what reached the device. The
  // check is an EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value.
  std::vector<u8> on_disk(u64 number) {
    std::vector<u8> rec(kRecordBytes);
    EXPECT_EQ(0, mft_read_one(vol_, number, rec.data())) << errno;
    return rec;
  }
};

TEST_F(InodeTest, CacheSharesOneInodePerRecord) {
  store(16, file_record(16));
  store(17, make_record(17));
  FileRecord::set_flags(mft_rec_.data(), FR_IN_USE);

  // A bare 16 carries sequence number 0 and still opens the record, and the full reference with
  // sequence 1 finds the same inode. A wrong nonzero number, 2 in the table below, is refused with
  // EIO.
  Inode* a = inode_fetch(vol_, 16);
  ASSERT_TRUE(a) << errno;
  Inode* b = inode_fetch(vol_, mref_make(16, 1));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->open_count, 2);
  EXPECT_TRUE(a->state_bits & IS_CACHED);
  // The resident value has 13 bytes; its allocated size is that rounded up to a multiple of 8, so
  // 16.
  EXPECT_EQ(a->data_size, 13);
  EXPECT_EQ(a->allocated_size, 16);
  // Two fetches need two releases: the first takes the count from 2 to 1 and leaves the inode
  // usable through a, the second takes it out of its bucket.
  EXPECT_EQ(0, inode_release(b));
  EXPECT_EQ(a->open_count, 1);
  EXPECT_EQ(0, inode_release(a));
  EXPECT_TRUE(util_dlist_is_empty(&vol_->inode_buckets[16]));

  // Set once the shared inode is gone. Without the cache the two fetches give separate inodes, and
  // each needs its own release.
  vol_->state_bits |= VS_NO_CACHES;
  a = inode_fetch(vol_, 16);
  b = inode_fetch(vol_, 16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(0, inode_release(a));
  EXPECT_EQ(0, inode_release(b));
  vol_->state_bits &= ~VS_NO_CACHES;

  struct Case {
    MftRef ref;
    int err;
  } cases[] = {
      {17, ENOENT},               // record not in use
      {mref_make(16, 2), EIO},    // another sequence number
      {kMftRecords + 1, ESPIPE},  // past the initialised records
  };
  for (const Case& c : cases) {
    // Cleared before each call, since a successful call need not reset errno and an old value
    // could pass for the expected one.
    errno = 0;
    EXPECT_EQ(nullptr, inode_fetch(vol_, c.ref)) << c.ref;
    EXPECT_EQ(errno, c.err) << c.ref;
  }
  errno = 0;
  EXPECT_EQ(nullptr, inode_fetch(nullptr, 16));
  EXPECT_EQ(errno, EINVAL);
  // Releasing null counts as success, so a caller may release the result of a failed fetch without
  // a test.
  EXPECT_EQ(0, inode_release(nullptr));
}

// The value's length decides the form, not the attribute record's: below 0x30 is damage, 0x30 is
// the short form, 0x48 and more the long one. In the 0x30+0x30 case the record is 0x18 + 0x60 =
// 0x78 bytes, room enough for a long value, yet it must be read as short. In the 0x08+0x40 case it
// is 0x60 bytes, exactly what a long value takes, and must still fail.
TEST_F(InodeTest, StandardInformationFormComesFromTheValue) {
  struct Case {
    u32 si_len;       // value bytes
    u32 record_pad;   // bytes added to the attribute record after the value
    bool ok;
    bool long_form;
  } cases[] = {
      {0x48, 0, true, true},
      {0x50, 0, true, true},
      {0x30, 0, true, false},
      // A long record around a short value: read and store stay inside it.
      {0x30, 0x30, true, false},
      {0x2f, 0, false, false},
      {0x08, 0x40, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.si_len << "+" << c.record_pad);
    std::vector<u8> rec = make_record(16);
    // The 0x11 fill makes a security id that was read show as 0x11111111, while the short form,
    // which has none, leaves it 0.
    std::vector<u8> si(c.si_len, 0x11);
    const u32 at = put_resident(rec.data(), AT_STANDARD_INFORMATION, {}, si, 0);
    if (c.record_pad) {
      // Grow the record: move the end marker and fill the gap with 0xee.
      u8* a = rec.data() + at;
      const u32 len = AttrHeader::length(a) + c.record_pad;
      // The fill starts at the old end and overwrites the old end marker, so it must come before
      // set_length: after it, AttrHeader::length would give the new end.
      std::memset(a + AttrHeader::length(a), 0xee, c.record_pad);
      AttrHeader::set_length(a, len);
      le_put_u32(a, len, 0xffffffff);
      // The 8 bytes are the end marker and the 4 bytes after it, which keep the used size a
      // multiple of 8.
      FileRecord::set_bytes_in_use(rec.data(), at + len + 8);
    }
    store(16, rec);
    errno = 0;
    Inode* inode = inode_fetch(vol_, 16);
    if (!c.ok) {
      EXPECT_EQ(nullptr, inode);
      EXPECT_EQ(errno, EIO);
      continue;
    }
    ASSERT_TRUE(inode) << errno;
    EXPECT_EQ((inode->state_bits & IS_LONG_STDINFO) != 0, c.long_form);
    EXPECT_EQ(inode->security_id, c.long_form ? 0x11111111u : 0u);
    // Both fields are changed for either form. The short form has no place for the security id, so
    // its store must drop it.
    inode->security_id = 0x22222222;
    inode->time_created = 0x3333333333333333;
    inode_set_dirty(inode);
    // As the last release this also takes the inode out of the cache, so the next case reads its
    // own record.
    EXPECT_EQ(0, inode_release(inode));  // store, write-back
    const std::vector<u8> back = on_disk(16);
    // The value follows the 0x18-byte header of an unnamed resident attribute.
    const u8* value = back.data() + at + 0x18;
    EXPECT_EQ(le_s64(value, 0), 0x3333333333333333);
    if (c.long_form) {
      EXPECT_EQ(le_u32(value, 0x34), 0x22222222u);
    }
    // For 0x30+0x30 this covers value bytes 0x30 to 0x5f. A security id stored at 0x34 by mistake
    // would overwrite the 0xee there. Without padding the loop does not run.
    for (u32 i = c.si_len; i < c.si_len + c.record_pad; ++i)
      ASSERT_EQ(value[i], c.record_pad ? 0xee : value[i]) << i;
  }
}

// An attribute list of the given entries (type, record, length, name units,
// name offset) as the resident $ATTRIBUTE_LIST of record 16.
struct Entry {
  u32 type;
  u64 record;
  u16 length;
  u8 name_units;
  u8 name_offset;
};

// The length tests keep each write inside its own entry, so entries too short for their header can
// be built without touching the next one. References get sequence number 1, and the bytes not set
// here stay 0.
std::vector<u8> list_of(const std::vector<Entry>& entries) {
  std::vector<u8> list;
  for (const Entry& e : entries) {
    const std::size_t at = list.size();
    list.resize(at + e.length, 0);
    u8* p = list.data() + at;
    if (e.length >= 4) le_put_u32(p, 0, e.type);
    if (e.length >= 6) le_put_u16(p, 4, e.length);
    if (e.length >= 8) {
      p[6] = e.name_units;
      p[7] = e.name_offset;
    }
    if (e.length >= 0x18) le_put_u64(p, 0x10, mref_make(e.record, 1));
  }
  return list;
}

// Both $DATA entries of the good list name record 18, which must be attached once. The damaged
// lists break one bound each: 0x18 is less than the 0x1a-byte header, and a name of 4 units from
// 0x1a ends at 0x22, past the entry's 0x20 bytes, where 1 unit ends at 0x1c and fits.
TEST_F(InodeTest, AttributeListEntriesAttachExtentsOrAreDamage) {
  std::vector<u8> ext = make_record(18);
  FileRecord::set_base_reference(ext.data(), mref_make(16, 1));
  put_resident(ext.data(), AT_DATA, units_of("s"), {1, 2, 3}, 0);
  store(18, ext);

  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int result;
    int err;
    s32 extents;
  } cases[] = {
      {"two entries in one extent",
       {{0x10, 16, 0x20, 0, 0x1a}, {0x80, 18, 0x20, 1, 0x1a},
        {0x80, 18, 0x20, 1, 0x1a}},
       0, 0, 1},
      {"entry shorter than its header", {{0x10, 16, 0x18, 0, 0x1a}}, -1, EIO, 0},
      {"name past the entry", {{0x80, 18, 0x20, 4, 0x1a}}, -1, EIO, 0},
      {"name offset past the entry", {{0x80, 18, 0x20, 0, 0xf0}}, -1, EIO, 0},
      {"length 0", {{0x10, 16, 0x20, 0, 0x1a}, {0, 0, 0x1a, 0, 0}}, -1, EIO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> list = list_of(c.entries);
    // list_of cannot build an entry of length 0, as it would take no bytes. The second entry
    // starts at 0x20, so its length field at 0x24 is zeroed afterwards.
    if (std::string(c.what) == "length 0") le_put_u16(list.data(), 0x24, 0);
    std::vector<u8> rec = file_record(16);
    // The list goes before the $DATA, in type order: rebuild the record.
    rec = make_record(16);
    put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
                 std::vector<u8>(0x48, 0), 0);
    put_resident(rec.data(), AT_ATTRIBUTE_LIST, {}, list, 1);
    store(16, rec);
    // Opens the inode outside the cache. The bit is cleared again before the null check, so both
    // outcomes leave the volume as it was.
    vol_->state_bits |= VS_NO_CACHES;
    Inode* inode = inode_fetch(vol_, 16);
    vol_->state_bits &= ~VS_NO_CACHES;
    if (!inode) {
      // The search through the list may meet the damage first.
      EXPECT_EQ(c.result, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    EXPECT_TRUE(inode->state_bits & IS_HAS_ALIST);
    EXPECT_EQ(inode->alist_bytes, list.size());
    errno = 0;
    EXPECT_EQ(inode_load_extents(inode), c.result);
    if (c.result) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(inode->extent_count, c.extents);
    if (c.extents) {
      // A count of -1 marks an inode as an extent, and base_inode then leads back to its owner.
      EXPECT_EQ(inode->extents[0]->extent_count, -1);
      EXPECT_EQ(inode->extents[0]->base_inode, inode);
      EXPECT_EQ(inode_base_of(inode->extents[0]), inode);
      // Attached once; another sequence number is damage.
      EXPECT_EQ(inode_load_extent(inode, 18), inode->extents[0]);
      errno = 0;
      EXPECT_EQ(inode_load_extent(inode, mref_make(18, 9)), nullptr);
      EXPECT_EQ(errno, EIO);
      errno = 0;
      // The base's own record is no extent of itself and is refused as damage.
      EXPECT_EQ(inode_load_extent(inode, 16), nullptr);
      EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(0, inode_release(inode));
  }

  // A list larger than the limit never opens.
  std::vector<u8> rec = make_record(16);
  put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
               std::vector<u8>(0x48, 0), 0);
  NonResident big;
  big.type = AT_ATTRIBUTE_LIST;
  big.runs = {{0, 100, 257}, {257, RUN_END, 0}};
  big.allocated = 257 * kCluster;
  // One byte over the limit, within an allocation that has room for it.
  big.data = big.initialized = kAlistMaxBytes + 1;
  put_nonresident(vol_, rec.data(), big);
  store(16, rec);
  errno = 0;
  EXPECT_EQ(nullptr, inode_fetch(vol_, 16));
  EXPECT_EQ(errno, EIO);
}

TEST_F(InodeTest, ExtentArrayShrinksInStepsOfFour) {
  std::vector<Entry> entries = {{0x10, 16, 0x20, 0, 0x1a}};
  for (u64 r = 17; r < 22; ++r) {
    std::vector<u8> ext = make_record(r);
    FileRecord::set_base_reference(ext.data(), mref_make(16, 1));
    store(r, ext);
    entries.push_back({0x80, r, 0x20, 0, 0x1a});
  }
  std::vector<u8> rec = make_record(16);
  put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
               std::vector<u8>(0x48, 0), 0);
  put_resident(rec.data(), AT_ATTRIBUTE_LIST, {}, list_of(entries), 1);
  store(16, rec);
  Inode* inode = inode_fetch(vol_, 16);
  ASSERT_TRUE(inode) << errno;
  ASSERT_EQ(0, inode_load_extents(inode)) << errno;
  ASSERT_EQ(inode->extent_count, 5);
  Inode* third = inode->extents[2];
  EXPECT_EQ(0, inode_release(third));  // an extent goes whole
  ASSERT_EQ(inode->extent_count, 4);
  // Releasing record 19 moves the later extents down, so record 20 takes index 2. That is why the
  // loop below can keep releasing index 0.
  EXPECT_EQ(inode->extents[2]->record_number, 20u);
  while (inode->extent_count) EXPECT_EQ(0, inode_release(inode->extents[0]));
  // With no extent left the array is gone and its pointer null.
  EXPECT_EQ(inode->extents, nullptr);
  EXPECT_EQ(0, inode_release(inode));
}

// Write-back through a device whose Nth write fails: the dirty bit stays,
// the release reports EIO (or EBUSY for any other failure) and the inode
// stays open until a later release succeeds.
TEST_F(InodeTest, FailedWriteBackKeepsTheInodeDirtyAndOpen) {
  struct Case {
    u64 record;
    int writes;  // device writes of a good write-back
    int failing;
    int err;
    int reported;
  } cases[] = {
      {16, 1, 1, EIO, EIO},
      {16, 1, 1, ENOSPC, EBUSY},
      {2, 2, 1, EIO, EIO},  // $MFT copy of a mirrored record
      {2, 2, 2, EIO, EIO},  // its $MFTMirr copy
      {2, 2, 2, EROFS, EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "record " << c.record << " write "
                                      << c.failing << " errno " << c.err);
    store(c.record, file_record(c.record));
    Inode* inode = inode_fetch(vol_, c.record);
    ASSERT_TRUE(inode) << errno;
    inode->file_attributes = 0x1234;
    inode_set_dirty(inode);
    // The writes are counted from here, so c.failing means the Nth write of the release below.
    dev_->reset_counts();
    dev_->fail(FaultDevice::kPwrite, c.failing, c.err);
    errno = 0;
    EXPECT_EQ(-1, inode_release(inode));
    EXPECT_EQ(errno, c.reported);
    EXPECT_TRUE(inode->state_bits & IS_RECORD_DIRTY);
    // This fetch adds to the open count, and a single release below then empties the bucket, so
    // the failed release had already given up its own hold.
    EXPECT_EQ(inode_fetch(vol_, c.record), inode);  // still cached
    dev_->clear_faults();
    // Counts the successful write-back alone: both copies of a mirrored record are written again,
    // even if one had gone out before the failure.
    dev_->reset_counts();
    EXPECT_EQ(0, inode_release(inode));
    EXPECT_EQ(dev_->calls(FaultDevice::kPwrite), c.writes);
    EXPECT_TRUE(util_dlist_is_empty(&vol_->inode_buckets[c.record]));
    // $STANDARD_INFORMATION is the first attribute, its value starts 0x18 bytes in and the file
    // attributes lie at 0x20 of that.
    EXPECT_EQ(le_u32(on_disk(c.record).data() +
                         FileRecord::first_attr_offset(mft_rec_.data()) + 0x18,
                     0x20),
              0x1234u);
  }
}

TEST_F(InodeTest, WriteBackStoresStandardInformationThenTheRecords) {
  std::vector<u8> ext = make_record(18);
  FileRecord::set_base_reference(ext.data(), mref_make(16, 1));
  store(18, ext);
  std::vector<u8> rec = make_record(16);
  put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
               std::vector<u8>(0x48, 0), 0);
  put_resident(rec.data(), AT_ATTRIBUTE_LIST, {},
               list_of({{0x10, 16, 0x20, 0, 0x1a}, {0x80, 18, 0x20, 0, 0x1a}}),
               1);
  store(16, rec);
  Inode* inode = inode_fetch(vol_, 16);
  ASSERT_TRUE(inode) << errno;
  ASSERT_EQ(0, inode_load_extents(inode));
  Inode* extent = inode->extents[0];
  inode_set_dirty(extent);  // marks the base too
  EXPECT_TRUE(inode->state_bits & IS_RECORD_DIRTY);
  // Set with no further call: the base is dirty already, and the write-back copies the inode's
  // fields into the value before it writes the record.
  inode->time_accessed = 77;
  dev_->reset_counts();
  ASSERT_EQ(0, inode_write_back(inode)) << errno;
  EXPECT_EQ(dev_->calls(FaultDevice::kPwrite), 2);  // base, then extent
  EXPECT_FALSE(inode->state_bits & IS_RECORD_DIRTY);
  EXPECT_FALSE(extent->state_bits & IS_RECORD_DIRTY);
  const std::vector<u8> back = on_disk(16);
  EXPECT_EQ(le_s64(back.data() + FileRecord::first_attr_offset(back.data()) +
                       0x18,
                   StdInfoValue::kAccessed),
            77);

  // A failing extent write keeps only the extent dirty.
  inode_set_dirty(extent);
  dev_->reset_counts();
  dev_->fail(FaultDevice::kPwrite, 2, EIO);
  errno = 0;
  EXPECT_EQ(-1, inode_write_back(inode));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(inode->state_bits & IS_RECORD_DIRTY);
  EXPECT_TRUE(extent->state_bits & IS_RECORD_DIRTY);
  dev_->clear_faults();
  // The extent's dirty bit is enough to have it written now, though the base itself is no longer
  // dirty.
  EXPECT_EQ(0, inode_write_back_release(inode, nullptr));
}

TEST_F(InodeTest, TimesReadWriteAndTouch) {
  std::vector<u8> rec = make_record(16);
  std::vector<u8> si(0x48, 0);
  for (int i = 0; i < 4; ++i) le_put_s64(si.data(), 8 * i, i + 1);
  put_resident(rec.data(), AT_STANDARD_INFORMATION, {}, si, 0);
  // The zeroed 0x42 bytes are the fixed part of a $FILE_NAME value. It is here because writing
  // times must also update the copies kept in this attribute.
  put_resident(rec.data(), AT_FILE_NAME, {}, std::vector<u8>(0x42, 0), 2);
  store(16, rec);
  Inode* inode = inode_fetch(vol_, 16);
  ASSERT_TRUE(inode) << errno;

  u8 buf[40];
  // Size 0 asks for the space needed, four times of 8 bytes. A nonzero size gets as many whole
  // times as fit: 24 gives three, 40 gives all four, and 7 holds none and fails. Errors come back
  // as negative numbers here, whereas the write returns -1 and sets errno.
  EXPECT_EQ(inode_times_read(inode, buf, 0), 32);
  EXPECT_EQ(inode_times_read(inode, buf, 7), -ERANGE);
  EXPECT_EQ(inode_times_read(inode, nullptr, 8), -ERANGE);
  EXPECT_EQ(inode_times_read(inode, buf, 24), 24);
  // creation, data change, access (the value holds 1, 2, 3, 4 in the order
  // creation, data change, record change, access)
  EXPECT_EQ(le_s64(buf, 0), 1);
  EXPECT_EQ(le_s64(buf, 8), 2);
  EXPECT_EQ(le_s64(buf, 16), 4);
  EXPECT_EQ(inode_times_read(inode, buf, 40), 32);
  EXPECT_EQ(le_s64(buf, 24), 3);

  errno = 0;
  EXPECT_EQ(inode_times_write(inode, buf, 7, 0), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // A last argument of 1 is answered with EEXIST, as setxattr's create-only flag is for an
  // attribute that exists.
  EXPECT_EQ(inode_times_write(inode, buf, 8, 1), -1);
  EXPECT_EQ(errno, EEXIST);
  u8 in[24];
  le_put_s64(in, 0, 100);
  le_put_s64(in, 8, 200);
  le_put_s64(in, 16, 300);
  ASSERT_EQ(inode_times_write(inode, in, 24, 0), 0) << errno;
  EXPECT_TRUE(inode->state_bits & IS_TIMES_PINNED);
  EXPECT_TRUE(inode->state_bits & IS_DIRENTS_STALE);
  EXPECT_EQ(inode->time_created, 100);
  EXPECT_EQ(inode->time_data_changed, 200);
  EXPECT_EQ(inode->time_accessed, 300);
  // The 24 bytes carry no record change time; the write sets it itself, to a value far above the
  // three given.
  EXPECT_GT(inode->time_record_changed, 300);
  // This small volume has no directory to refresh an entry in
  // (volume/dirents_test.cc does that on a real one).
  inode->state_bits &= ~IS_DIRENTS_STALE;
  EXPECT_EQ(0, inode_release(inode));
  const std::vector<u8> back = on_disk(16);
  // Searches the bare record without an inode. The search points into back, which must outlive it.
  AttrSearch* s = attr_search_new(nullptr, const_cast<u8*>(back.data()));
  ASSERT_EQ(0, attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0,
                         nullptr, 0, s));
  const u8* v = AttrHeader::value(s->attr);
  // The times in $FILE_NAME follow an 8-byte parent reference, in the order creation, data change,
  // record change, access, so the access time is at 0x20.
  EXPECT_EQ(le_s64(v, 0x08), 100);
  EXPECT_EQ(le_s64(v, 0x10), 200);
  EXPECT_EQ(le_s64(v, 0x20), 300);
  attr_search_free(s);

  // Touching only concerns record 5 and records 16 and above.
  for (u64 r : {u64{2}, u64{5}, u64{16}}) {
    // A blank inode on the stack is enough, as touching changes fields and state bits in memory.
    // It is not fetched, so it is not released either.
    Inode blank{};
    blank.record_number = r;
    blank.volume = vol_;
    inode_touch_times(&blank, 1);
    const bool touched = r != 2;
    EXPECT_EQ(blank.time_accessed != 0, touched) << r;
    EXPECT_EQ((blank.state_bits & IS_RECORD_DIRTY) != 0, touched) << r;
  }
  vol_->state_bits |= VS_READ_ONLY;
  Inode ro{};
  ro.record_number = 16;
  ro.volume = vol_;
  // On a read-only volume no state bit may be set, even with more times asked for: a dirty inode
  // there could not be written.
  inode_touch_times(&ro, 7);
  EXPECT_EQ(ro.state_bits, 0u);
  vol_->state_bits &= ~VS_READ_ONLY;
}

// Both conditions are needed: the record number 8 and the full name. "$Bax" differs in its last
// character alone, and record 9 with the right name is refused.
TEST_F(InodeTest, BadClusterStreamIsTheBadDataOfRecordEight) {
  std::vector<u8> rec = make_record(8);
  const u32 bad = put_resident(rec.data(), AT_DATA, units_of("$Bad"), {}, 0);
  const u32 other = put_resident(rec.data(), AT_DATA, units_of("$Bax"), {}, 1);
  EXPECT_EQ(inode_is_bad_cluster_stream(8, rec.data() + bad), 1);
  EXPECT_EQ(inode_is_bad_cluster_stream(9, rec.data() + bad), 0);
  EXPECT_EQ(inode_is_bad_cluster_stream(8, rec.data() + other), 0);
  errno = 0;
  EXPECT_EQ(inode_is_bad_cluster_stream(8, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(InodeTest, DirtyAttributeListIsStoredBeforeTheRecord) {
  std::vector<u8> ext = make_record(18);
  FileRecord::set_base_reference(ext.data(), mref_make(16, 1));
  store(18, ext);
  const std::vector<u8> list =
      list_of({{0x10, 16, 0x20, 0, 0x1a}, {0x80, 18, 0x20, 0, 0x1a}});
  std::vector<u8> rec = make_record(16);
  put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
               std::vector<u8>(0x48, 0), 0);
  const u32 at = put_resident(rec.data(), AT_ATTRIBUTE_LIST, {}, list, 1);
  store(16, rec);

  struct Case {
    const char* what;
    // The two entries make 0x40 = 64 bytes. The second case claims 56, which no longer matches the
    // value in the record, and the write-back must fail.
    u32 copy_bytes;  // the copy's size; the value holds list.size()
    int result;
    int err;
  } cases[] = {
      {"same size", static_cast<u32>(list.size()), 0, 0},
      {"copy of another size", static_cast<u32>(list.size()) - 8, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inode* inode = inode_fetch(vol_, 16);
    ASSERT_TRUE(inode) << errno;
    // An entry header ends at 0x1a and the entry at 0x20, so this byte can change without altering
    // what the list says.
    inode->alist_copy[0x1c] = 0x42;  // padding of the first entry
    const u32 real = inode->alist_bytes;
    inode->alist_bytes = c.copy_bytes;
    attr_mark_alist_dirty(inode);
    errno = 0;
    EXPECT_EQ(inode_write_back(inode), c.result) << errno;
    if (c.result) {
      EXPECT_EQ(errno, c.err);
      EXPECT_TRUE(inode->state_bits & IS_ALIST_DIRTY);
      // Drops the pending list, or the release below would try to store it again.
      inode->state_bits &= ~IS_ALIST_DIRTY;
    } else {
      EXPECT_FALSE(inode->state_bits & IS_ALIST_DIRTY);
      EXPECT_FALSE(inode->state_bits & IS_RECORD_DIRTY);
      const std::vector<u8> back = on_disk(16);
      EXPECT_EQ(back[at + 0x18 + 0x1c], 0x42);
    }
    // The true size goes back before the release, which still works with the inode.
    inode->alist_bytes = real;
    EXPECT_EQ(0, inode_release(inode));
  }
}

// The same record, without $STANDARD_INFORMATION, gives ENOENT in the normal mode. Repair mode
// turns that into EIO for record 11 but not for record 12.
TEST_F(InodeTest, MissingStandardInformationIsDamageOfRecordElevenInRepair) {
  struct Case {
    u64 record;
    bool repair;
    int err;
  } cases[] = {{11, false, ENOENT}, {11, true, EIO}, {12, true, ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.record << " " << c.repair);
    std::vector<u8> rec = make_record(c.record);
    put_resident(rec.data(), AT_DATA, {}, {1}, 0);
    store(c.record, rec);
    if (c.repair) vol_->state_bits |= VS_REPAIR_MODE;
    errno = 0;
    EXPECT_EQ(nullptr, inode_fetch(vol_, c.record));
    EXPECT_EQ(errno, c.err);
    vol_->state_bits &= ~VS_REPAIR_MODE;
  }
}

// A non-resident list is never rewritten in place: the base record on disk
// reads the old one until the new one, in new clusters, is mapped by the
// base record written after it. Without a cluster allocator (this volume
// has no $Bitmap) the write-back fails and leaves the old list as it was.
TEST_F(InodeTest, NonResidentAttributeListIsNotRewrittenInPlace) {
  std::vector<u8> ext = make_record(18);
  FileRecord::set_base_reference(ext.data(), mref_make(16, 1));
  store(18, ext);
  const std::vector<u8> list =
      list_of({{0x10, 16, 0x20, 0, 0x1a}, {0x80, 18, 0x20, 0, 0x1a}});
  // Places the list in cluster 100, the one the run below maps; the base record holds the mapping
  // and not the entries.
  put_raw(100 * kCluster, list);
  std::vector<u8> rec = make_record(16);
  put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
               std::vector<u8>(0x48, 0), 0);
  NonResident nr;
  nr.type = AT_ATTRIBUTE_LIST;
  nr.runs = {{0, 100, 1}, {1, RUN_END, 0}};
  nr.allocated = kCluster;
  nr.data = nr.initialized = static_cast<s64>(list.size());
  nr.instance = 1;
  put_nonresident(vol_, rec.data(), nr);
  store(16, rec);
  Inode* inode = inode_fetch(vol_, 16);
  ASSERT_TRUE(inode) << errno;
  ASSERT_EQ(inode->alist_bytes, list.size());
  EXPECT_EQ(0, std::memcmp(inode->alist_copy, list.data(), list.size()));
  // An unchanged list written back stays where it is.
  attr_mark_alist_dirty(inode);
  EXPECT_EQ(0, inode_write_back(inode)) << errno;
  EXPECT_FALSE(inode->state_bits & IS_ALIST_DIRTY);
  // A changed one needs new clusters.
  inode->alist_copy[0x1c] = 0x07;  // padding of the first entry
  attr_mark_alist_dirty(inode);
  // Read after the successful write-back, which may itself have changed the record. Any later
  // difference then comes from the failed one.
  const std::vector<u8> base_before = on_disk(16);
  EXPECT_EQ(-1, inode_write_back(inode));
  EXPECT_TRUE(inode->state_bits & IS_ALIST_DIRTY);
  EXPECT_EQ(disk(100 * kCluster, static_cast<s64>(list.size())), list);
  EXPECT_EQ(on_disk(16), base_before);
  // Given up: the release fails, the changes are dropped.
  EXPECT_EQ(-1, inode_release(inode));
  // Both bits must go, or the second release would try the same write-back and fail again.
  inode->state_bits &= ~(IS_RECORD_DIRTY | IS_ALIST_DIRTY);
  EXPECT_EQ(0, inode_release(inode));
}

// The list leads correctly to a $STANDARD_INFORMATION in record 18, yet the fetch answers ENOENT,
// just as when the attribute does not exist at all.
TEST_F(InodeTest, StandardInformationMustLieInTheBaseRecord) {
  std::vector<u8> ext = make_record(18);
  FileRecord::set_base_reference(ext.data(), mref_make(16, 1));
  put_resident(ext.data(), AT_STANDARD_INFORMATION, {},
               std::vector<u8>(0x48, 0), 0);
  store(18, ext);
  std::vector<u8> rec = make_record(16);
  put_resident(rec.data(), AT_ATTRIBUTE_LIST, {},
               list_of({{0x10, 18, 0x20, 0, 0x1a}}), 0);
  store(16, rec);
  errno = 0;
  EXPECT_EQ(nullptr, inode_fetch(vol_, 16));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace oak::testing
