/*
 * Checks the attribute builders by calling them on bare records in memory, then reading the result
 * back from the record bytes and from the simulated device. Each test starts on the fixture's
 * volume, takes a fresh record, lets one or more builders insert into it, and walks the finished
 * attributes in order. Values outside the record are compared through the decoded runlist.
 * Refusals are checked against a copy of the record taken beforehand, and device faults and dry
 * runs against the device's call counters. Options and injected faults are shared by all steps of
 * a test, so their order matters. The last tests feed damaged records and check that builders
 * refuse them or stay within bounds.
 */
#include "formatter/builders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "core/inode.h"
#include "core/runlist.h"
#include "formatter/builders_fixture.h"
#include "formatter/extents.h"
#include "formatter/index_build.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "volume/journal_restart.h"

namespace oak::testing {
namespace {

using Builders = BuildFixture;

// 1970-01-01 in 100-nanosecond units counted from 1601: 11644473600 seconds times 10^7. The
// fixture sets zero_time, which makes this the time the builders store, so time fields can be
// compared exactly.
constexpr s64 kEpoch = 116444736000000000LL;

// The terminating zero is left out, so "hello" gives 5 bytes and the lengths passed to the
// builders match the visible text.
std::vector<u8> bytes_of(const char* s) {
  return std::vector<u8>(s, s + std::strlen(s));
}

// The value a non-resident attribute holds on the device.
std::vector<u8> device_value(const Volume* vol, const FaultDevice& fd,
                             const u8* attr) {
  // The runlist decoded from the mapping pairs belongs to the caller and is released with free
  // below.
  RunEntry* rl = runlist_from_pairs_new(vol, attr, nullptr);
  EXPECT_NE(rl, nullptr);
  std::vector<u8> out;
  // EXPECT_NE records the failure but does not return, so the null case needs its own exit before
  // the loop dereferences the list.
  if (!rl) return out;
  // The list ends at the entry of length 0. An lcn is used as a device position without a check
  // for holes, so call this only for attributes whose runs are all allocated.
  for (RunEntry* r = rl; r->length; ++r) {
    const auto* p = fd.memory().data() + r->lcn * vol->cluster_bytes;
    out.insert(out.end(), p, p + r->length * vol->cluster_bytes);
  }
  std::free(rl);
  // Runs are copied as whole clusters and the tail is cut here: a 9000-byte value on 4096-byte
  // clusters is read as 12288 bytes and shortened to 9000.
  out.resize(static_cast<std::size_t>(AttrHeader::data_size(attr)));
  return out;
}

// $DATA goes in first and $STANDARD_INFORMATION second, so that position in the record and
// instance number disagree and each can be checked on its own.
TEST_F(Builders, ResidentRecordFieldsAndInstances) {
  auto r = record();
  const u32 before = FileRecord::bytes_in_use(r.data());
  auto v = bytes_of("hello");
  ASSERT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, "$Info", 5,
                                  CASE_SENSITIVE, 0, 0, v.data(), 5),
            0);
  ASSERT_EQ(mkf_put_std_info(r.data(), FA_SYSTEM, 0), 0);
  auto a = attrs_of(r);
  ASSERT_EQ(a.size(), 2u);
  // $STANDARD_INFORMATION sorts before $DATA, whatever the insertion order.
  EXPECT_EQ(AttrHeader::type(a[0]), AT_STANDARD_INFORMATION);
  // Instances follow insertion order, not position: the attribute that now stands first was added
  // second and holds 1, while $DATA keeps 0.
  EXPECT_EQ(AttrHeader::instance(a[0]), 1);
  u8* d = a[1];
  EXPECT_EQ(AttrHeader::instance(d), 0);
  // Header 0x18, then 5 name units = 10 bytes rounded up to 16, then 5 value bytes rounded up to
  // 8: 48 bytes in all.
  EXPECT_EQ(AttrHeader::length(d), 0x18u + 16 + 8);
  EXPECT_EQ(AttrHeader::non_resident(d), 0);
  EXPECT_EQ(AttrHeader::name_units(d), 5);
  EXPECT_EQ(AttrHeader::name_offset(d), 0x18);
  EXPECT_EQ(AttrHeader::value_offset(d), 0x18 + 16);
  // The stored value length is the exact 5; only the length of the whole attribute is rounded.
  EXPECT_EQ(AttrHeader::value_length(d), 5u);
  EXPECT_EQ(le_u16(d, 0x18), '$');
  // Byte 8 of the name area is its fifth UTF-16 unit, the last of "$Info".
  EXPECT_EQ(le_u16(d, 0x18 + 8), 'o');
  EXPECT_EQ(std::memcmp(AttrHeader::value(d), "hello", 5), 0);
  EXPECT_EQ(FileRecord::next_instance(r.data()), 2);
  // The record grows by the rounded attribute lengths and nothing else, since the end marker was
  // already counted in the fresh record.
  EXPECT_EQ(FileRecord::bytes_in_use(r.data()),
            before + AttrHeader::length(d) + AttrHeader::length(a[0]));
  // Security id 0 selects the short form of 0x30 bytes.
  EXPECT_EQ(AttrHeader::value_length(a[0]), StdInfoValue::kShortBytes);
  EXPECT_EQ(le_s64(AttrHeader::value(a[0]), StdInfoValue::kAccessed), kEpoch);
  EXPECT_EQ(le_u32(AttrHeader::value(a[0]), StdInfoValue::kFileAttributes),
            u32{FA_SYSTEM});
}

// Values are inserted in descending order and names likewise, so a builder that merely appended
// would leave the list in the wrong order.
TEST_F(Builders, DuplicatesAndOrderByValue) {
  auto r = record();
  auto b = bytes_of("bb");
  auto a = bytes_of("ab");
  auto shorter = bytes_of("a");
  ASSERT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, nullptr, 0, 0, 0, 0,
                                  b.data(), 2),
            0);
  EXPECT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, nullptr, 0, 0, 0, 0,
                                  b.data(), 2),
            -EEXIST);
  // Same type and name as the first attribute but another value: for resident attributes that is a
  // new attribute, not a duplicate.
  ASSERT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, nullptr, 0, 0, 0, 0,
                                  a.data(), 2),
            0);
  // "a" is a prefix of "ab"; the shorter value has to sort first.
  ASSERT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, nullptr, 0, 0, 0, 0,
                                  shorter.data(), 1),
            0);
  // Named ones follow the unnamed, by name.
  ASSERT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, "zz", 2, 0, 0, 0,
                                  a.data(), 2),
            0);
  // Added after "zz" but must end up before it, because 'A' (0x41) is lower than 'z' (0x7A) in an
  // exact comparison.
  ASSERT_EQ(mkf_attr_add_resident(r.data(), AT_DATA, "Ab", 2, 0, 0, 0,
                                  a.data(), 2),
            0);
  auto list = attrs_of(r);
  ASSERT_EQ(list.size(), 5u);
  auto val = [](u8* x) {
    return std::string(reinterpret_cast<char*>(AttrHeader::value(x)),
                       AttrHeader::value_length(x));
  };
  EXPECT_EQ(val(list[0]), "a");
  EXPECT_EQ(val(list[1]), "ab");
  EXPECT_EQ(val(list[2]), "bb");
  EXPECT_EQ(le_u16(list[3], 0x18), 'A');
  EXPECT_EQ(le_u16(list[4], 0x18), 'z');

  // A second non-resident attribute of one type and name: refused whatever
  // its value.
  std::vector<u8> big(5000, 7);
  ASSERT_EQ(mkf_attr_add_nonres(r.data(), AT_BITMAP, "$I30", 4, 0, 0,
                                big.data(), 5000, MKF_WRITE_VALUE),
            0);
  std::vector<u8> other(6000, 9);
  EXPECT_EQ(mkf_attr_add_nonres(r.data(), AT_BITMAP, "$I30", 4, 0, 0,
                                other.data(), 6000, MKF_WRITE_VALUE),
            -EEXIST);
}

TEST_F(Builders, RefusalsLeaveTheRecordAsItWas) {
  auto r = record();
  ASSERT_EQ(mkf_put_std_info(r.data(), 0, 0), 0);
  // A copy of all record bytes, not only those in use, so a stray write into the free tail shows
  // up too.
  const std::vector<u8> before = r;
  std::vector<u8> v(2000, 1);
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  // The initializers run in the order written, so each call has already acted on the one record
  // before the loop below compares anything. The 1000-byte value cannot be resident because 1000 +
  // 0x18 already equals the record size of 1024, with the record header still to be counted.
  const Case cases[] = {
      {"ignore case", mkf_attr_add_resident(r.data(), AT_DATA, nullptr, 0,
                                            IGNORE_CASE, 0, 0, v.data(), 4),
       -EOPNOTSUPP},
      {"too big to be resident",
       mkf_attr_add_resident(r.data(), AT_DATA, nullptr, 0, 0, 0, 0, v.data(),
                             1000),
       -EOPNOTSUPP},
      {"compressed runs", mkf_attr_add_nonres(r.data(), AT_DATA, nullptr, 0, 0,
                                              ADF_COMPRESSED, v.data(), 2000,
                                              MKF_WRITE_VALUE),
       -EOPNOTSUPP},
      {"sparse runs", mkf_attr_add_nonres(r.data(), AT_DATA, nullptr, 0, 0,
                                          ADF_SPARSE, v.data(), 2000,
                                          MKF_WRITE_VALUE),
       -EOPNOTSUPP},
      {"encrypted runs", mkf_attr_add_nonres(r.data(), AT_DATA, nullptr, 0, 0,
                                             ADF_ENCRYPTED, v.data(), 2000,
                                             MKF_WRITE_VALUE),
       -EOPNOTSUPP},
      {"units that do not match the name",
       mkf_attr_add_resident(r.data(), AT_DATA, "$Bad", 3, 0, 0, 0, v.data(),
                             4),
       -EINVAL},
      {"runlist shorter than the value",
       [&] {
         // Entries are VCN, LCN and length, closed by a zero length. One cluster holds 4096 bytes,
         // one less than the 4097 requested.
         RunEntry rl[] = {{0, 10, 1}, {1, 0, 0}};
         return mkf_attr_add_placed(r.data(), AT_DATA, nullptr, 0, 0, 0, rl,
                                    v.data(), 4097);
       }(),
       -EINVAL},
      {"same standard information again", mkf_put_std_info(r.data(), 0, 0),
       -EEXIST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.what;
    // Compares the state after all the cases, so a mismatch is reported under every case name and
    // does not point to the one that caused it.
    EXPECT_EQ(r, before) << c.what;
  }
}

TEST_F(Builders, ResidentDataKeepsTheReserve) {
  // 1024-byte record: resident while bytes in use + 24 + length <= 512.
  for (s64 extra : {0, 1}) {
    auto r = record();
    // 512 is the 1024-byte record less kDataResidentReserve, and 24 is the resident header. With
    // extra 0 the sum is exactly 512 and the value stays resident; with extra 1 it is 513 and
    // moves to clusters.
    const s64 limit = 512 - FileRecord::bytes_in_use(r.data()) - 24;
    std::vector<u8> v(static_cast<std::size_t>(limit + extra), 0x5A);
    ASSERT_EQ(mkf_put_data(r.data(), nullptr, 0, 0, 0, v.data(),
                           static_cast<s64>(v.size())),
              0);
    u8* d = attrs_of(r)[0];
    // extra doubles as the expected flag: 0 resident, 1 non-resident.
    EXPECT_EQ(AttrHeader::non_resident(d), extra) << "extra " << extra;
    EXPECT_EQ(mkf_data_is_nonresident(r.data()), extra);
    if (extra) {
      EXPECT_EQ(device_value(vol(), *fd_, d), v);
    }
  }
}

TEST_F(Builders, NonResidentFieldsAndPairsOffset) {
  struct Case {
    const char* name;
    u32 units;
    u16 pairs_offset;
  };
  // The mapping pairs start after the 0x40-byte header and the padded name: no name gives 0x40, 4
  // units take 8 bytes and give 0x48, 5 units take 10 bytes padded to 16 and give 0x50.
  const Case cases[] = {{nullptr, 0, 0x40}, {"$Bad", 4, 0x48},
                        {"$Info", 5, 0x50}};
  for (const Case& c : cases) {
    auto r = record();
    std::vector<u8> v(9000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(i * 7);
    ASSERT_EQ(mkf_attr_add_nonres(r.data(), AT_DATA, c.name, c.units, 0, 0,
                                  v.data(), 9000, MKF_WRITE_VALUE),
              0);
    u8* d = attrs_of(r)[0];
    EXPECT_EQ(AttrHeader::non_resident(d), 1);
    // The name offset is 0x40 for the unnamed case as well.
    EXPECT_EQ(AttrHeader::name_offset(d), 0x40);
    EXPECT_EQ(AttrHeader::pairs_offset(d), c.pairs_offset) << c.units;
    EXPECT_EQ(AttrHeader::lowest_vcn(d), 0);
    // 9000 bytes need 3 clusters of 4096, so the VCNs run from 0 to 2 and the allocated size is
    // 12288, while data and initialized size stay 9000.
    EXPECT_EQ(AttrHeader::highest_vcn(d), 2);
    EXPECT_EQ(AttrHeader::allocated_size(d), 3 * 4096);
    EXPECT_EQ(AttrHeader::data_size(d), 9000);
    EXPECT_EQ(AttrHeader::initialized_size(d), 9000);
    EXPECT_EQ(AttrHeader::compression_unit(d), 0);
    EXPECT_EQ(AttrHeader::length(d) % 8, 0u);
    EXPECT_EQ(device_value(vol(), *fd_, d), v);
  }
}

TEST_F(Builders, PlacedAttributesReportTheBytesWritten) {
  // Any number but 2 will do: the unnamed $DATA of record 2 would be filled as the journal instead
  // of receiving v.
  auto r = record(7);
  std::vector<u8> v(8192, 0xAB);
  RunEntry rl[] = {{0, 100, 2}, {2, 0, 0}};
  ASSERT_EQ(mkf_put_data_placed(r.data(), nullptr, 0, 0, 0, rl, v.data(),
                                8192),
            0);
  u8* d = attrs_of(r)[0];
  EXPECT_EQ(AttrHeader::initialized_size(d), 8192);
  EXPECT_EQ(AttrHeader::allocated_size(d), 8192);
  EXPECT_EQ(fd_->memory()[100 * 4096], 0xAB);

  // A runlist that is all hole: nothing written, initialized size 0.
  RunEntry hole[] = {{0, RUN_HOLE, 1024}, {1024, 0, 0}};
  ASSERT_EQ(mkf_put_data_placed(r.data(), "$Bad", 4, 0, 0, hole, nullptr,
                                1024 * 4096),
            0);
  // Same type as the first attribute but named, so it sorts behind the unnamed one.
  u8* bad = attrs_of(r)[1];
  EXPECT_EQ(AttrHeader::initialized_size(bad), 0);
  EXPECT_EQ(AttrHeader::data_size(bad), 1024 * 4096);
  EXPECT_EQ(AttrHeader::highest_vcn(bad), 1023);

  // Under -n nothing reaches the device and nothing counts as initialized.
  mkf_opts.no_action = 1;
  // The counter is cumulative over the test, so the dry run is judged by the difference, not by
  // zero.
  const int writes = fd_->calls(FaultDevice::kWrite);
  ASSERT_EQ(mkf_put_bitmap_placed(r.data(), rl, v.data(), 8192), 0);
  // $BITMAP has a higher type than $DATA and therefore stands third, after both $DATA attributes.
  EXPECT_EQ(AttrHeader::initialized_size(attrs_of(r)[2]), 0);
  EXPECT_EQ(fd_->calls(FaultDevice::kWrite), writes);
}

TEST_F(Builders, LogFileGetsFillAndRestartPages) {
  setup_volume(4096, 1024, 4 << 20);
  auto r = record(2);
  mkf_layout.logfile_bytes = 2 << 20;
  // 512 clusters of 4096 bytes are exactly the 2 MiB journal, placed from 1 MiB to 3 MiB of the 4
  // MiB device, which leaves room behind it to detect an overrun.
  RunEntry rl[] = {{0, 256, 512}, {512, 0, 0}};
  ASSERT_EQ(mkf_put_data_placed(r.data(), nullptr, 0, 0, 0, rl, nullptr,
                                2 << 20),
            0);
  u8* d = attrs_of(r)[0];
  EXPECT_EQ(AttrHeader::initialized_size(d), 2 << 20);
  const u8* log = fd_->memory().data() + 256 * 4096;
  // The two restart pages lie one after the other in the first 8192 bytes, and both must carry the
  // same journal size.
  for (int page = 0; page < 2; ++page) {
    const u8* p = log + page * 4096;
    EXPECT_TRUE(JournalRestartHeader::is_rstr(p));
    const u8* area = p + JournalRestartPage::kRestartAreaOffset;
    EXPECT_EQ(le_u32(area, JournalRestartArea::kSeqNumberBits), 45u);
    EXPECT_EQ(le_u64(area, JournalRestartArea::kFileSize), 2u << 20);
  }
  bool all_ff = true;
  // From byte 8192 on, only the 0xFF fill may be present; the restart pages replace it just in
  // front.
  for (s64 i = 8192; i < (2 << 20); ++i) all_ff &= log[i] == 0xFF;
  EXPECT_TRUE(all_ff);
  EXPECT_EQ(log[(2 << 20)], 0);  // nothing past the journal

  // A failing restart-page write is a failure, never success.
  auto r2 = record(2);
  // The fill takes 32 chunk writes; the next one is the first page.
  fd_->fail_from(FaultDevice::kWrite, fd_->calls(FaultDevice::kWrite) + 33);
  const int rc = mkf_put_data_placed(r2.data(), nullptr, 0, 0, 0, rl, nullptr,
                                     2 << 20);
  EXPECT_LT(rc, 0);
  // Record preparation gives the same bytes for the same number, so a fresh record 2 serves as the
  // copy from before the call.
  EXPECT_EQ(r2, record(2));

  // Under -n: nothing written, initialized size 0.
  fd_->clear_faults();
  mkf_opts.no_action = 1;
  auto r3 = record(2);
  const int writes = fd_->calls(FaultDevice::kWrite);
  // Seeks are counted too, so a dry run must not even position the device.
  const int seeks = fd_->calls(FaultDevice::kSeek);
  ASSERT_EQ(mkf_put_data_placed(r3.data(), nullptr, 0, 0, 0, rl, nullptr,
                                2 << 20),
            0);
  EXPECT_EQ(AttrHeader::initialized_size(attrs_of(r3)[0]), 0);
  // A dry run still describes the full journal in the record; only the initialized size shows that
  // nothing was stored.
  EXPECT_EQ(AttrHeader::data_size(attrs_of(r3)[0]), 2 << 20);
  EXPECT_EQ(fd_->calls(FaultDevice::kWrite), writes);
  EXPECT_EQ(fd_->calls(FaultDevice::kSeek), seeks);
}

TEST_F(Builders, LogFileWhoseFirstRunCannotHoldBothPagesWritesNothing) {
  setup_volume(4096, 1024, 4 << 20);
  mkf_layout.logfile_bytes = 2 << 20;
  // The first run is one cluster: the second restart page would land
  // elsewhere. Refused before any byte is written, with and without -n.
  RunEntry rl[] = {{0, 256, 1}, {1, 300, 511}, {512, 0, 0}};
  for (int no_action = 0; no_action < 2; ++no_action) {
    mkf_opts.no_action = no_action;
    auto r = record(2);
    const std::vector<u8> before = r;
    const int writes = fd_->calls(FaultDevice::kWrite);
    // Positioned writes have their own counter; both are compared so that neither way of writing
    // goes unnoticed.
    const int pwrites = fd_->calls(FaultDevice::kPwrite);
    EXPECT_EQ(mkf_put_data_placed(r.data(), nullptr, 0, 0, 0, rl, nullptr,
                                  2 << 20),
              -EINVAL)
        << "-n " << no_action;
    EXPECT_EQ(fd_->calls(FaultDevice::kWrite), writes) << "-n " << no_action;
    EXPECT_EQ(fd_->calls(FaultDevice::kPwrite), pwrites);
    EXPECT_EQ(r, before);
  }
}

TEST_F(Builders, DeviceFailureIsReturnedAndTheRecordKept) {
  auto r = record();
  const std::vector<u8> before = r;
  std::vector<u8> v(3 * 4096, 3);
  // Calls are counted from 1, so the current count plus 1 means the very next write.
  fd_->fail(FaultDevice::kWrite, fd_->calls(FaultDevice::kWrite) + 1, EIO);
  EXPECT_EQ(mkf_put_index_allocation(r.data(), "$I30", 4, v.data(),
                                     static_cast<s64>(v.size())),
            -EIO);
  EXPECT_EQ(r, before);
  // A device that keeps taking nothing: a short write, -EIO.
  fd_->clear_faults();
  // The next three writes each accept 0 bytes, so a repeated attempt gets nowhere either and the
  // builder has to give up with -EIO.
  for (int i = 1; i <= 3; ++i)
    fd_->shorten(FaultDevice::kWrite, fd_->calls(FaultDevice::kWrite) + i, 0);
  EXPECT_EQ(mkf_put_index_allocation(r.data(), "$I30", 4, v.data(),
                                     static_cast<s64>(v.size())),
            -EIO);
  EXPECT_EQ(r, before);
}

TEST_F(Builders, FileNameLimitsAndFields) {
  auto r = record();
  // The times come from the record's $STANDARD_INFORMATION, so that attribute must be inserted
  // before any $FILE_NAME.
  EXPECT_EQ(mkf_put_file_name(r.data(), 5, 0, 0, 0, 0, 0, "x", 3), -ENOENT)
      << "no $STANDARD_INFORMATION yet";
  // A security id other than 0 selects the long form of 0x48 bytes, checked below.
  ASSERT_EQ(mkf_put_std_info(r.data(), 0, 0x101), 0);
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  EXPECT_EQ(mkf_put_file_name(r.data(), 5, 0, 0, 0, 0, 0, n256.c_str(), 3),
            -ENAMETOOLONG);
  EXPECT_EQ(mkf_put_file_name(r.data(), 5, 0, 0, 0, 0, 0, "", 3), -EINVAL);
  // EA size and reparse tag share one 32-bit word of the value, so only one of them can be given.
  EXPECT_EQ(mkf_put_file_name(r.data(), 5, 0, 0, 0, 1, 2, "x", 3), -EINVAL);
  ASSERT_EQ(mkf_put_file_name(r.data(), mref_make(5, 5), 4096, 100,
                              FA_HIDDEN, 0x1234, 0, n255.c_str(), 3),
            0);
  auto a = attrs_of(r);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(AttrHeader::value_length(a[0]), StdInfoValue::kLongBytes);
  EXPECT_EQ(le_u32(AttrHeader::value(a[0]), StdInfoValue::kSecurityId),
            0x101u);
  u8* fn = a[1];
  // 0x42 fixed bytes plus 2 x 255 for the longest accepted name: 66 + 510 = 576 = 0x240.
  EXPECT_EQ(AttrHeader::value_length(fn), 0x240u);
  // $FILE_NAME is marked as indexed, unlike the other resident attributes tested so far.
  EXPECT_EQ(AttrHeader::resident_flags(fn), 1);
  const u8* v = AttrHeader::value(fn);
  EXPECT_EQ(FileNameValue::parent_ref(v), mref_make(5, 5));
  EXPECT_EQ(le_s64(v, FileNameValue::kCreated), kEpoch);
  EXPECT_EQ(le_s64(v, FileNameValue::kAccessed), kEpoch);
  EXPECT_EQ(le_s64(v, FileNameValue::kAllocatedSize), 4096);
  EXPECT_EQ(le_s64(v, FileNameValue::kDataSize), 100);
  // The 16-bit EA size fills the low half of the shared word and the upper half is zero.
  EXPECT_EQ(le_u32(v, FileNameValue::kReparseOrEa), 0x1234u);
  EXPECT_EQ(FileNameValue::name_length(v), 255);
  EXPECT_EQ(FileNameValue::name_space(v), 3);
  EXPECT_EQ(mkf_creation_time_of(r.data()), kEpoch);
}

TEST_F(Builders, VolumeNameAndInformation) {
  const std::string l128(128, 'L');
  const std::string l129(129, 'L');
  auto r = record(3);
  // One unit above the limit; the 128-unit label further down is the longest that passes.
  EXPECT_EQ(mkf_put_volume_name(r.data(), l129.c_str()), -ENAMETOOLONG);
  // Text that does not convert (a lone 0xFF byte is no character in ASCII
  // or UTF-8): its conversion error, nothing inserted.
  const int bad = mkf_put_volume_name(r.data(), "bad\xff");
  EXPECT_LT(bad, 0);
  EXPECT_NE(bad, -ENAMETOOLONG);
  // Covers both refusals above: neither may leave a partial or empty $VOLUME_NAME behind.
  EXPECT_TRUE(attrs_of(r).empty());
  ASSERT_EQ(mkf_put_volume_name(r.data(), l128.c_str()), 0);
  EXPECT_EQ(AttrHeader::value_length(attrs_of(r)[0]), 256u);
  // 128 units take 256 bytes, so the last unit starts at byte 254.
  EXPECT_EQ(le_u16(AttrHeader::value(attrs_of(r)[0]), 254), 'L');
  auto empty = record(3);
  // A null label still produces the attribute, with a value of length 0.
  ASSERT_EQ(mkf_put_volume_name(empty.data(), nullptr), 0);
  EXPECT_EQ(AttrHeader::value_length(attrs_of(empty)[0]), 0u);

  ASSERT_EQ(mkf_put_volume_info(r.data(), 0xFFFF, 3, 1), 0);
  const u8* vi = AttrHeader::value(attrs_of(r)[1]);
  // 8 zero bytes, one byte each for major and minor, and 2 bytes of flags.
  EXPECT_EQ(AttrHeader::value_length(attrs_of(r)[1]), 12u);
  EXPECT_EQ(le_u64(vi, 0), 0u);
  EXPECT_EQ(vi[8], 3);
  EXPECT_EQ(vi[9], 1);
  // The masked bits are dropped without an error: 0xFFFF is stored as 0xC0BF.
  EXPECT_EQ(le_u16(vi, 10), 0xFFFF & ~0x3F40);
}

TEST_F(Builders, IndexRootValueAndBlockClusters) {
  struct Case {
    u32 cluster;
    u32 block;
    int result;
    // Expected block_clusters byte. A block of at least one cluster is counted in clusters (4096
    // on 512 gives 8), a smaller one in 512-byte sectors (1024 on 4096 gives 2, 4096 on 65536
    // gives 8). Refused sizes: 256 is below a sector, 3072 is no power of two, and 6144 is one and
    // a half clusters.
    u8 clusters;
  };
  const Case cases[] = {
      {512, 4096, 0, 8},     {4096, 4096, 0, 1},     {8192, 4096, 0, 8},
      {4096, 1024, 0, 2},    {4096, 256, -EINVAL, 0}, {4096, 3072, -EINVAL, 0},
      {4096, 6144, -EINVAL, 0}, {65536, 4096, 0, 8},
  };
  for (const Case& c : cases) {
    // The rule depends on the cluster size, so each case gets its own volume; the previous one is
    // torn down, and records made on it must not be mixed in.
    setup_volume(c.cluster, 1024, 1 << 20);
    auto r = record(5);
    EXPECT_EQ(mkf_put_index_root(r.data(), "$I30", 4, 0, AT_FILE_NAME, 1,
                                 c.block),
              c.result)
        << c.cluster << " " << c.block;
    // After a refusal the record has no attribute, so reading the first one would be out of range.
    if (c.result) continue;
    const u8* v = AttrHeader::value(attrs_of(r)[0]);
    // 16 bytes of root header, 16 of node header and a 16-byte end entry. The node's own lengths
    // below count from the node header and are therefore 0x20.
    EXPECT_EQ(AttrHeader::value_length(attrs_of(r)[0]), 48u);
    EXPECT_EQ(IndexRootValue::block_clusters(v), c.clusters)
        << c.cluster << " " << c.block;
    EXPECT_EQ(IndexRootValue::indexed_type(v), 0x30u);
    EXPECT_EQ(IndexRootValue::block_size(v), c.block);
    const u8* node = IndexRootValue::node(v);
    EXPECT_EQ(IndexNodeHeader::entries_offset(node), 0x10u);
    EXPECT_EQ(IndexNodeHeader::index_length(node), 0x20u);
    EXPECT_EQ(IndexNodeHeader::allocated_size(node), 0x20u);
    EXPECT_EQ(IndexKeyEntry::length(node + 16), 0x10);
    EXPECT_EQ(IndexKeyEntry::flags(node + 16), IE_END);
  }
  auto r = record(9);
  // Collation 0x10 is refused only in combination with $FILE_NAME as indexed type; the next call
  // passes it with type 0.
  EXPECT_EQ(mkf_put_index_root(r.data(), "$I30", 4, 0, AT_FILE_NAME, 0x10,
                               4096),
            -EINVAL);
  ASSERT_EQ(mkf_put_index_root(r.data(), "$SII", 4, 0, 0, 0x10, 4096), 0);
  EXPECT_EQ(IndexRootValue::indexed_type(AttrHeader::value(attrs_of(r)[0])),
            0u);
}

TEST_F(Builders, SecurityDescriptorAndBitmapChooseTheirForm) {
  auto r = record();
  std::vector<u8> sd(100, 0x11);
  ASSERT_EQ(mkf_put_security_descriptor(r.data(), sd.data(), 100), 0);
  EXPECT_EQ(AttrHeader::non_resident(attrs_of(r)[0]), 0);
  std::vector<u8> bits(8, 1);
  ASSERT_EQ(mkf_put_bitmap(r.data(), "$I30", 4, bits.data(), 8), 0);
  EXPECT_EQ(AttrHeader::non_resident(attrs_of(r)[1]), 0);

  auto big = record();
  std::vector<u8> large(2000, 0x22);
  ASSERT_EQ(mkf_put_security_descriptor(big.data(), large.data(), 2000), 0);
  u8* a = attrs_of(big)[0];
  EXPECT_EQ(AttrHeader::non_resident(a), 1);
  EXPECT_EQ(device_value(vol(), *fd_, a), large);
  // A named value that fits only without its name area goes non-resident
  // instead of failing.
  auto edge = record();
  // Bytes left for name and value together once the 0x18-byte resident header is taken off.
  const u32 room = FileRecord::bytes_allocated(edge.data()) -
                   FileRecord::bytes_in_use(edge.data()) - 0x18;
  // The name "$I30" takes 8 bytes, so room - 4 value bytes exceed the space by 4, though the value
  // alone would fit.
  std::vector<u8> odd(room - 4, 0x33);
  ASSERT_EQ(mkf_put_bitmap(edge.data(), "$I30", 4, odd.data(),
                           static_cast<s64>(odd.size())),
            0);
  EXPECT_EQ(AttrHeader::non_resident(attrs_of(edge)[0]), 1);
  auto exact = record();
  // 8 bytes of name plus room - 8 bytes of value use the space to the last byte, so the record
  // ends up completely full.
  std::vector<u8> fits(room - 8, 0x44);
  ASSERT_EQ(mkf_put_bitmap(exact.data(), "$I30", 4, fits.data(),
                           static_cast<s64>(fits.size())),
            0);
  EXPECT_EQ(AttrHeader::non_resident(attrs_of(exact)[0]), 0);
  EXPECT_EQ(FileRecord::bytes_in_use(exact.data()),
            FileRecord::bytes_allocated(exact.data()));
}

TEST_F(Builders, DataQueriesOnRecordsWithoutData) {
  auto r = record();
  // A record without $DATA answers 1, the same as one with a non-resident $DATA, so 1 does not
  // prove that the attribute exists.
  EXPECT_EQ(mkf_data_is_nonresident(r.data()), 1);
  mkf_opts.zero_time = 1;
  // With no $STANDARD_INFORMATION to read, the current time is used, which zero_time fixes at
  // kEpoch.
  EXPECT_EQ(mkf_creation_time_of(r.data()), kEpoch);
  auto named = bytes_of("v");
  ASSERT_EQ(mkf_put_data(r.data(), "$Bad", 4, 0, 0, named.data(), 1), 0);
  EXPECT_EQ(mkf_data_is_nonresident(r.data()), 0) << "any name counts";
}

TEST_F(Builders, WalkStopsAtDamage) {
  auto r = record();
  ASSERT_EQ(mkf_put_std_info(r.data(), 0, 0), 0);
  u8* si = attrs_of(r)[0];
  struct Case {
    const char* what;
    u32 length;
  };
  // The intact length is 0x18 + 0x30 = 0x48. Length 0 would never advance the walk, 4096 leads out
  // of the 1024-byte record, and 0x4c breaks the 8-byte alignment.
  const Case cases[] = {{"zero length", 0},
                        {"past the record", 4096},
                        {"not a multiple of 8", 0x4c}};
  for (const Case& c : cases) {
    auto damaged = r;
    // si points into r, so its offset is carried over to the copy; each case damages a fresh copy.
    u8* a = damaged.data() + (si - r.data());
    AttrHeader::set_length(a, c.length);
    AttrSearch* s = attr_search_new(nullptr, damaged.data());
    ASSERT_NE(s, nullptr);
    // Cleared first so that a value left by an earlier call cannot pass for the expected one.
    errno = 0;
    // $DATA sorts after $STANDARD_INFORMATION, so the walk has to step over the damaged length to
    // look for it.
    EXPECT_EQ(mkf_record_attr_walk(AT_DATA, nullptr, 0, 0, nullptr, 0, s), -1)
        << c.what;
    EXPECT_EQ(errno, EIO) << c.what;
    attr_search_free(s);
    auto v = bytes_of("x");
    // Builders report the same damage as a return value and must not insert behind a point the
    // walk could not reach.
    EXPECT_EQ(mkf_put_data(damaged.data(), nullptr, 0, 0, 0, v.data(), 1),
              -EIO)
        << c.what;
  }
  AttrSearch* s = attr_search_new(nullptr, r.data());
  errno = 0;
  EXPECT_EQ(mkf_record_attr_walk(AT_DATA, nullptr, 0, 0, nullptr, 0, s), -1);
  EXPECT_EQ(errno, ENOENT);
  // A plain miss differs from damage: errno is ENOENT and the cursor rests where a $DATA would be
  // inserted, here on the end marker.
  EXPECT_EQ(AttrHeader::type(s->attr), AT_END) << "insertion point";
  attr_search_free(s);
  errno = 0;
  EXPECT_EQ(mkf_record_attr_seek(AT_DATA, nullptr, 0, 0, 0, nullptr, 0,
                                 nullptr),
            -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Builders, FirstAttributeInsideTheHeaderIsRefused) {
  // The 3.1 form's update sequence array lies at 0x30..0x36.
  for (u16 first : {u16{0x08}, u16{0x20}, u16{0x30}}) {
    SCOPED_TRACE(first);
    auto r = record();
    le_put_u16(r.data(), FileRecord::kFirstAttrOffset, first);
    // An end marker at the wrong offset looks like an empty attribute list, so a walk that trusted
    // the offset would insert over the record header.
    le_put_u32(r.data() + first, 0, FileRecord::kEndMarker);
    const std::vector<u8> before = r;
    auto v = bytes_of("x");
    EXPECT_EQ(mkf_put_data(r.data(), nullptr, 0, 0, 0, v.data(), 1), -EIO);
    EXPECT_EQ(mkf_put_std_info(r.data(), 0, 0), -EIO);
    EXPECT_EQ(r, before);
  }
}

// Records whose attribute area is garbage (counts in the header kept
// plausible): every builder either works or refuses, and none reads or
// writes outside the record (guard bytes here; the sanitizer build runs the
// same rounds on buffers of exactly the record's size).
TEST_F(Builders, DamagedRecordsAreNeverOverrun) {
  // A fixed seed makes all rounds repeatable, so the round number in a failure message is enough
  // to reproduce it.
  u32 seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest 8 are dropped;
    // otherwise the small remainders taken below would follow a pattern.
    return seed >> 8;
  };
  const u32 size = vol()->record_bytes;
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    auto base = record();
    const u32 first = FileRecord::first_attr_offset(base.data());
#if defined(__SANITIZE_ADDRESS__)
    // Without spare bytes, the first access past the record is already outside the allocation and
    // gets reported.
    std::vector<u8> buf(size);
#else
    std::vector<u8> buf(size + 64, 0xEE);
#endif
    std::memcpy(buf.data(), base.data(), size);
    u8* r = buf.data();
    // Odd rounds alter up to three bytes of a well-formed record, even rounds build the attribute
    // area from random bytes.
    if (round % 2) {
      // A good record with a few bytes changed.
      ASSERT_EQ(mkf_put_std_info(base.data(), 0, 0x100), 0);
      ASSERT_EQ(mkf_put_index_root(base.data(), "$Q", 2, 0, 0, 0x10, 4096), 0);
      ASSERT_EQ(mkf_put_bitmap(base.data(), "$Q", 2, "12345678", 8), 0);
      std::memcpy(r, base.data(), size);
      // Changes are confined to the range from the first attribute to the end of the used bytes,
      // which leaves the record header intact.
      const u32 used = FileRecord::bytes_in_use(r);
      for (int k = 0; k < 3; ++k)
        r[first + next() % (used - first)] = static_cast<u8>(next());
    } else {
      // A few plausible attribute headers among random bytes.
      for (u32 i = first; i < size; ++i) r[i] = static_cast<u8>(next());
      u32 pos = first;
      for (int k = 0; k < 4 && pos + 0x18 < size; ++k) {
        const u32 types[] = {0x10, 0x30, 0x80, 0x90, 0xB0};
        le_put_u32(r, pos, types[next() % 5]);
        // Lengths are multiples of 8 from 8 to 192, so they pass the alignment check, yet some are
        // shorter than an attribute header.
        const u32 len = 8 * (1 + next() % 24);
        le_put_u32(r, pos + 4, len);
        r[pos + 8] = static_cast<u8>(next() % 2);
        r[pos + 9] = static_cast<u8>(next() % 6);
        pos += len;
      }
      // About half of the rounds that still have room get an end marker; the others run on into
      // random bytes.
      if (pos + 4 <= size && next() % 2) le_put_u32(r, pos, AT_END);
      // Ranges from first + 8 to exactly size, so the header never claims more than the record
      // holds, though the value need not match the attributes.
      FileRecord::set_bytes_in_use(r,
                                   first + 8 + next() % (size - first - 7));
    }
    auto v = bytes_of("value");
    // The calls run in this order on the same record, so later builders also meet what earlier
    // ones inserted.
    const int results[] = {
        mkf_put_data(r, nullptr, 0, 0, 0, v.data(), 5),
        mkf_put_data(r, "$Bad", 4, 0, 0, v.data(), 5),
        mkf_put_index_root(r, "$I30", 4, 0, AT_FILE_NAME, 1, 4096),
        mkf_put_file_name(r, 5, 0, 0, 0, 0, 0, "name", 3),
        mkf_quota_index_fill(r),
    };
    const int q = mkf_data_is_nonresident(r);
    EXPECT_TRUE(q == 0 || q == 1);
    for (int res : results) {
      accepted += res == 0;
      // -ENOENT arises when $STANDARD_INFORMATION is not found for a $FILE_NAME. -ENOSPC is
      // allowed because all rounds share one volume, whose claimed clusters are not given back
      // between them.
      EXPECT_TRUE(res == 0 || res == -EIO || res == -EEXIST ||
                  res == -EOPNOTSUPP || res == -ENOSPC || res == -ENOENT)
          << "round " << round << " result " << res;
    }
    EXPECT_LE(FileRecord::bytes_in_use(r), size) << "round " << round;
    // In the sanitizer build the buffer has no guard bytes and this loop does nothing.
    for (u32 i = size; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xEE) << "round " << round << " byte " << i;
  }
  // Some rounds must reach the insertions, not only the damage checks.
  EXPECT_GT(accepted, 300) << accepted;
}

}  // namespace
}  // namespace oak::testing
