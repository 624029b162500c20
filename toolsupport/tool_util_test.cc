/*
 * Checks the text parsers with tables of inputs, then runs the volume helpers against a small NTFS
 * image formatted anew for each test. The fixture makes the image, adds one user file and puts a
 * stand-alone mount table in place. Tests mount through it, and one that unmounts the fixture's
 * volume itself must clear the fixture's pointer. Bitmap answers are compared with bytes read by
 * an outside program, and with changes made through the allocator, to show that the cached windows
 * never go stale. Locale, mount table and volume memory hooks are process-wide, so whatever a test
 * changes is put back afterwards.
 */
#include "toolsupport/tool_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/cluster.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "core/device.h"
#include "core/le.h"
#include "core/owners.h"
#include "core/volume.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

#include "testing/testdata.h"

namespace oak::testing {
namespace {

TEST(SizeFromText, Table) {
  struct Case {
    const char* text;
    int suffixes;
    int ok;
    s64 value;
  };
  // The suffix rows sit on both sides of the s64 limit: 9223372 * 10^12 is just below
  // 9223372036854775807, and 9223373 * 10^12 is just above it.
  const Case cases[] = {
      {"10k", 1, 1, 10000},
      {"10K", 1, 1, 10000},
      {"3m", 1, 1, 3000000},
      {"2G", 1, 1, 2000000000},
      {"1T", 1, 1, 1000000000000},
      {"0x10", 1, 1, 16},
      {"010", 0, 1, 8},
      {"10x", 1, 0, 0},
      {"10-", 0, 1, 10},
      {"10k", 0, 0, 0},
      {"10kb", 1, 1, 10000},  // after a suffix nothing is examined
      {"-5", 1, 0, 0},
      {"", 1, 0, 0},
      {"k", 1, 0, 0},
      {"9223372036854775807", 0, 1, INT64_MAX},
      {"9223372036854775808", 0, 0, 0},  // out of range
      {"9223372036854775t", 1, 0, 0},    // the product overflows
      {"9223372t", 1, 1, 9223372000000000000},
      {"9223373t", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No successful parse is negative, so -77 still being there proves that a failure left the
    // caller's value alone.
    s64 v = -77;
    EXPECT_EQ(util_size_from_text(c.text, &v, c.suffixes), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : -77);  // a failure stores nothing
  }
  s64 v;
  errno = 0;
  EXPECT_EQ(util_size_from_text(nullptr, &v, 1), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(util_size_from_text("1", nullptr, 1), 0);
}

TEST(RangeFromText, Table) {
  struct Case {
    const char* text;
    int suffixes;
    int ok;
    s64 start, end;
  };
  // A missing side takes its default: "-5" is 0 to 5, "5-" runs to 0x7FFFFFFF, and "-" has both
  // defaults. A lone "5" is both ends. "1k-2" fails here because suffixes are off.
  const Case cases[] = {
      {"-5", 0, 1, 0, 5},
      {"5", 0, 1, 5, 5},
      {"5-", 0, 1, 5, 0x7FFFFFFF},
      {"-", 0, 1, 0, 0x7FFFFFFF},
      {"3-9", 0, 1, 3, 9},
      {"1k-2k", 1, 1, 1000, 2000},
      {"x-5", 0, 0, 0, 0},
      {"5-x", 0, 0, 0, 0},
      {"1k-2", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -1, so a success that forgot to store either end would show.
    s64 a = -1, b = -1;
    EXPECT_EQ(util_range_from_text(c.text, &a, &b, c.suffixes), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.start);
      EXPECT_EQ(b, c.end);
    }
  }
  s64 a, b;
  EXPECT_EQ(util_range_from_text(nullptr, &a, &b, 0), 0);
  EXPECT_EQ(util_range_from_text("1", nullptr, &b, 0), 0);
}

TEST(MbsToUtf16, IntoNewAndCallerBuffers) {
  u16* buf = nullptr;
  ASSERT_EQ(util_mbs_to_utf16("abc", &buf, 0), 3);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[3], 0);
  // The new buffer belongs to the caller and is released with free().
  std::free(buf);

  // A buffer too small is grown; one large enough is used as it is.
  buf = static_cast<u16*>(std::malloc(2 * sizeof(u16)));
  // The buffer must come from malloc, since the call reallocates it. Five units and the terminator
  // need six, which is the true capacity passed to the next call.
  ASSERT_EQ(util_mbs_to_utf16("hello", &buf, 2), 5);
  EXPECT_EQ(buf[4], 'o');
  EXPECT_EQ(buf[5], 0);
  u16* same = buf;
  // "hi" needs three of the six units, so the pointer must not change.
  ASSERT_EQ(util_mbs_to_utf16("hi", &buf, 6), 2);
  EXPECT_EQ(buf, same);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_EQ(buf[2], 0);
  std::free(buf);

  errno = 0;
  EXPECT_EQ(util_mbs_to_utf16("x", nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(MbsToUtf16, LocaleText) {
  OAK_REQUIRE(std::setlocale(LC_ALL, "C.UTF-8"), "no C.UTF-8 locale");
  u16* buf = nullptr;
  // Five bytes become three units. The pair C3 A9 gives (3 << 6) | 0x29 = 0xE9, so a count of
  // bytes would be wrong here.
  EXPECT_EQ(util_mbs_to_utf16("\xc3\xa9t\xc3\xa9", &buf, 0), 3);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[0], 0xE9);
  std::free(buf);
  buf = nullptr;
  EXPECT_EQ(util_mbs_to_utf16("\xc3", &buf, 0), -1);  // cut character
  // Right whether the failed call left the pointer null or set it, as free() accepts null.
  std::free(buf);
  // The locale holds for the whole process; later tests expect "C".
  std::setlocale(LC_ALL, "C");
}

TEST(LocaleFromEnv, SetsOrReports) {
  // LC_ALL outranks LANG and the single LC_ variables, so the outcome does not depend on the
  // environment the tests are started in.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(util_locale_from_env(), 0);
  setenv("LC_ALL", "xx_NO.SUCH-LOCALE", 1);
  EXPECT_EQ(util_locale_from_env(), 1);
  unsetenv("LC_ALL");
  std::setlocale(LC_ALL, "C");
}


// --- Utilities over a mounted volume.

constexpr s64 kMiB = s64{1} << 20;

class ToolVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    // 8 MiB in 512-byte clusters is about 16,384 clusters, so $Bitmap spans about four windows of
    // 4,096 bits. With larger clusters the window tests could stay inside a single one.
    ASSERT_EQ(format_image(img_, {"-c", "512", "-L", "Tools"}).status, 0);
    // A user file under the root, for the path and system tests.
    ASSERT_TRUE(add_root_file(img_, RootFile{"zfile", 20, {'x'}}));
    // The table does not list the image, so the host's real mount table has no say in whether it
    // can be mounted.
    table_.write(0, "none /x tmpfs rw 0 0\n", 21);
    vol_mount_table_override(table_.path().c_str());
  }
  void TearDown() override {
    // A test that unmounts by itself sets vol_ to null first, otherwise the volume would be
    // unmounted twice.
    if (vol_) vol_unmount(vol_, 0);
    vol_mount_table_override(nullptr);
  }
  // Overwrites vol_, so an earlier volume must be unmounted before the next call. A failed mount
  // is only recorded here; the caller has to stop on null.
  Volume* mount(u32 flags = MF_READ_ONLY | MF_NO_CACHES) {
    vol_ = vol_mount_path(img_.path().c_str(), flags);
    EXPECT_TRUE(vol_) << errno;
    return vol_;
  }

  TempFile img_{8 * kMiB, "oak-tools"};
  TempFile table_{0, "mounts"};
  Volume* vol_ = nullptr;
};

TEST_F(ToolVolume, UsableDeviceAndCheckedOpen) {
  const std::string missing = img_.path() + ".missing";
  struct Case {
    const char* what;
    const char* path;
    bool listed;
    int force;
    int usable;
  };
  const Case cases[] = {
      {"free", img_.path().c_str(), false, 0, 1},
      {"mounted", img_.path().c_str(), true, 0, 0},
      {"mounted, forced", img_.path().c_str(), true, 1, 1},
      {"missing", missing.c_str(), false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile table(0, "mounts");
    const std::string text = img_.path() + " /mnt ntfs rw 0 0\n";
    if (c.listed) table.write(0, text.data(), static_cast<s64>(text.size()));
    vol_mount_table_override(table.path().c_str());
    EXPECT_EQ(util_device_usable(c.path, c.force), c.usable);
    // The checked open has no force argument and takes it from MF_FIX_MIRROR, so each row gives
    // both functions the same choice.
    const u32 flags = c.force ? u32{MF_FIX_MIRROR} : 0u;
    Volume* vol = util_volume_open_checked(c.path, flags);
    EXPECT_EQ(vol != nullptr, c.usable == 1);
    if (vol) {
      EXPECT_EQ(vol_unmount(vol, 0), 0);
    }
    // Must come before the end of the loop body, where the row's own table is destroyed.
    vol_mount_table_override(table_.path().c_str());
  }
  errno = 0;
  EXPECT_EQ(util_device_usable(nullptr, 1), 0);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(util_volume_open_checked(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // A dirty volume is refused unless forced.
  Volume* vol = vol_mount_path(img_.path().c_str(), MF_NO_CACHES);
  // Mounted without the checked open, so that the dirty flag can be stored and left behind on the
  // image.
  ASSERT_TRUE(vol);
  ASSERT_EQ(vol_store_flags(vol, kVolumeFlagDirty), 0);
  ASSERT_EQ(vol_unmount(vol, 0), 0);
  errno = 0;
  EXPECT_EQ(util_volume_open_checked(img_.path().c_str(), MF_NO_CACHES), nullptr);
  EXPECT_EQ(errno, EUCLEAN);
  vol = util_volume_open_checked(img_.path().c_str(), MF_FIX_MIRROR | MF_NO_CACHES);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol_unmount(vol, 0), 0);
}

TEST_F(ToolVolume, PathTextAndSystemFiles) {
  Volume* vol = mount();
  ASSERT_TRUE(vol);
  struct Case {
    u64 record;
    const char* path;
    int system;
  };
  // Record 20 is a child of the root, which is the one system parent that does not make a file a
  // system file. Records 24 and 26 count through their parent $Extend, record 11. The root's own
  // name is ".", hence "/.".
  const Case cases[] = {
      {20, "/zfile", 0},
      {24, "/$Extend/$Quota", 1},
      {26, "/$Extend/$Reparse", 1},
      {6, "/$Bitmap", 1},
      {5, "/.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Inode* inode = inode_fetch(vol, c.record);
    ASSERT_TRUE(inode);
    char text[64];
    EXPECT_EQ(util_inode_path_text(inode, text, sizeof text), 1);
    EXPECT_STREQ(text, c.path);
    // A buffer too small for the last name ends the text before it.
    char small[10];
    EXPECT_EQ(util_inode_path_text(inode, small, sizeof small), 1);
    // rfind at position 0 is a prefix test. Ten bytes hold "/$Extend" with its terminator, but not
    // "/$Extend/$Quota".
    EXPECT_EQ(std::string(c.path).rfind(small, 0), 0u) << small;
    EXPECT_EQ(util_inode_is_system(inode), c.system);
    EXPECT_EQ(inode_release(inode), 0);
  }
  errno = 0;
  char text[8];
  EXPECT_EQ(util_inode_path_text(nullptr, text, 8), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(util_inode_is_system(nullptr), -1);
}

TEST_F(ToolVolume, PathTextGivesUpAfterTwentyLevels) {
  // The file names itself as its own parent: no walk ever reaches the root.
  ASSERT_TRUE(edit_record(img_, 20, [](std::vector<u8>& rec) {
    const s64 a = attr_offset(rec, 0x30);
    ASSERT_GE(a, 0);
    // In a resident attribute, offset 0x14 holds the offset of the value, and a $FILE_NAME value
    // starts with the parent reference.
    const std::size_t v =
        static_cast<std::size_t>(a) + le_u16(rec.data(), static_cast<std::size_t>(a) + 0x14);
    // A reference keeps the record number in its low 48 bits and the sequence number above them:
    // here record 20, sequence 1.
    le_put_u64(rec.data(), v, (u64{1} << 48) | 20);
  }));
  // With the inode cache every fetch of the parent is the given inode
  // itself: each of those references must be given back.
  for (const u32 flags : {u32{MF_READ_ONLY | MF_NO_CACHES}, u32{MF_READ_ONLY}}) {
    SCOPED_TRACE(flags);
    Volume* vol = mount(flags);
    ASSERT_TRUE(vol);
    Inode* inode = inode_fetch(vol, 20);
    ASSERT_TRUE(inode);
    char text[256];
    EXPECT_EQ(util_inode_path_text(inode, text, sizeof text), 0);
    // Only the test's own reference may be left. A parent fetch not given back on the failure path
    // would leave the count above 1.
    EXPECT_EQ(inode->open_count, 1);
    EXPECT_EQ(inode_release(inode), 0);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
    vol_ = nullptr;
  }
}

TEST_F(ToolVolume, AttributeLabels) {
  Volume* vol = mount();
  ASSERT_TRUE(vol);
  Inode* upcase = inode_fetch(vol, 10);
  ASSERT_TRUE(upcase);
  std::vector<u8> rec(upcase->record, upcase->record + vol->record_bytes);
  // Finds the first $DATA with a name. Attributes start at the offset stored at 0x14, each gives
  // its length at +4 and its name length at +9, and type 0xffffffff ends the list.
  const s64 info = [&] {
    std::size_t off = le_u16(rec.data(), 0x14);
    while (le_u32(rec.data(), off) != 0xffffffff) {
      if (le_u32(rec.data(), off) == 0x80 && rec[off + 9] != 0)
        return static_cast<s64>(off);
      off += le_u32(rec.data(), off + 4);
    }
    return s64{-1};
  }();
  ASSERT_GE(info, 0);
  // A separate copy, because the other rows point into rec and must keep the real type.
  std::vector<u8> unknown(rec.begin() + info, rec.end());
  le_put_u32(unknown.data(), 0, 0x64);
  struct Case {
    const char* what;
    const u8* attr;
    int size;
    const char* text;
  };
  // "$DATA($Info)" needs 13 bytes. With 8 the stream part is left out whole, while with 4 the type
  // name itself is cut to three characters and the terminator.
  const Case cases[] = {
      {"unnamed", rec.data() + attr_offset(rec, 0x80), 64, "$DATA"},
      {"named", rec.data() + info, 64, "$DATA($Info)"},
      {"unknown type", unknown.data(), 64, "<UNKNOWN>($Info)"},
      {"no room for the stream", rec.data() + info, 8, "$DATA"},
      {"cut type name", rec.data() + info, 4, "$DA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char text[64];
    // Filled with a visible character so that a missing terminator makes the comparison fail.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(util_attr_label_text(vol, c.attr, text, c.size), 0);
    EXPECT_STREQ(text, c.text);
  }
  errno = 0;
  char text[8];
  EXPECT_EQ(util_attr_label_text(vol, nullptr, text, 8), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(inode_release(upcase), 0);
}

// Bit 10 is bit 2 of byte 1, lowest bit first. Past the end it answers clear, which suits the $MFT
// bitmap but is the opposite of the cluster rule, so clusters past the end are checked separately.
bool bit_of(const std::vector<u8>& bytes, s64 bit) {
  return bit / 8 < static_cast<s64>(bytes.size()) &&
         (bytes[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
}

TEST_F(ToolVolume, BitWindowsMatchTheBitmaps) {
  OAK_REQUIRE(have_program("icat"), "sleuthkit is not installed");
  const std::vector<u8> bitmap = icat_bytes(img_, "6");
  // Type 176 is 0xB0, the $BITMAP attribute of record 0.
  const std::vector<u8> mft_bitmap = icat_bytes(img_, "0-176");
  ASSERT_FALSE(bitmap.empty());
  ASSERT_FALSE(mft_bitmap.empty());
  Volume* vol = mount();
  ASSERT_TRUE(vol);
  const s64 clusters = static_cast<s64>(bitmap.size()) * 8;
  // Forwards and backwards across windows, and past the end.
  std::vector<s64> order;
  for (s64 c = 0; c < clusters; c += 37) order.push_back(c);
  // A step just short of 4,096 puts nearly every question in a different window, going backwards.
  for (s64 c = clusters - 1; c >= 0; c -= 4093) order.push_back(c);
  for (s64 c : order) {
    const int got = util_cluster_bit(vol, c);
    // A failure returns -1, which is also non-zero and would pass for a set bit below.
    ASSERT_GE(got, 0) << c;
    EXPECT_EQ(got != 0, bit_of(bitmap, c)) << "cluster " << c;
  }
  EXPECT_NE(util_cluster_bit(vol, clusters + 5), 0);
  EXPECT_NE(util_cluster_bit(vol, clusters + 40000), 0);
  for (s64 r = 0; r < static_cast<s64>(mft_bitmap.size()) * 8 + 64; ++r)
    EXPECT_EQ(util_record_bit(vol, r) != 0, bit_of(mft_bitmap, r)) << r;
  // The sequence bits of a reference are not part of the record number.
  EXPECT_NE(util_record_bit(vol, static_cast<s64>((u64{7} << 48) | 20)), 0);
  errno = 0;
  EXPECT_EQ(util_cluster_bit(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(util_cluster_bit(vol, -1), -1);
  EXPECT_EQ(util_record_bit(nullptr, 0), -1);
}

// A cluster the allocator hands out, and a record it takes and frees again.
s64 claim_cluster(Volume* vol, s64 at) {
  // `at` is a wish, with -1 for none: when that cluster is taken the allocator may pick another,
  // so callers compare the result.
  MallocPtr<RunEntry> rl(cluster_claim(vol, 0, 1, at, 1));
  EXPECT_TRUE(rl) << errno;
  return rl ? rl.get()[0].lcn : -1;
}

// Yields a cluster the allocator is able to give, with its bit clear again on return.
s64 claim_and_free_cluster(Volume* vol) {
  const s64 lcn = claim_cluster(vol, -1);
  if (lcn >= 0) {
    EXPECT_EQ(cluster_release_run(vol, lcn, 1), 0) << errno;
  }
  return lcn;
}

s64 take_and_free_record(Volume* vol) {
  Inode* ni = mft_take_record(vol, nullptr);
  EXPECT_TRUE(ni) << errno;
  if (!ni) return -1;
  const s64 record = static_cast<s64>(ni->record_number);
  EXPECT_EQ(mft_release_record(vol, ni), 0) << errno;
  return record;
}

TEST_F(ToolVolume, BitWindowsFollowTheAllocator) {
  Volume* vol = mount(MF_NO_CACHES);
  ASSERT_TRUE(vol);
  const s64 lcn = claim_and_free_cluster(vol);
  ASSERT_GE(lcn, 0);
  // Each window is loaded while the bit is clear; then the allocator sets
  // it and clears it again.
  EXPECT_EQ(util_cluster_bit(vol, lcn), 0);
  // Asked only to load the record window before the allocator changes it.
  EXPECT_NE(util_record_bit(vol, 0), 0);
  ASSERT_EQ(claim_cluster(vol, lcn), lcn);
  EXPECT_NE(util_cluster_bit(vol, lcn), 0);
  Inode* ni = mft_take_record(vol, nullptr);
  ASSERT_TRUE(ni) << errno;
  const s64 record = static_cast<s64>(ni->record_number);
  // A record outside the window would be read afresh anyway and prove nothing about noticing the
  // change.
  ASSERT_LT(record, 4096);  // inside the window already read
  EXPECT_NE(util_record_bit(vol, record), 0);
  ASSERT_EQ(mft_release_record(vol, ni), 0) << errno;
  EXPECT_EQ(util_record_bit(vol, record), 0);
  ASSERT_EQ(cluster_release_run(vol, lcn, 1), 0);
  EXPECT_EQ(util_cluster_bit(vol, lcn), 0);
}

// Every Volume made while it lives takes one block of the test's, so that
// each mount lands at the address of the one before.
class OneVolumeAddress {
 public:
  OneVolumeAddress() : saved_(vol_memory) {
    vol_memory = {take, give_back};
  }
  ~OneVolumeAddress() { vol_memory = saved_; }
  static const void* address() { return block_; }

 private:
  static void* take(std::size_t bytes) {
    // There is a single block, so a second volume alive at the same time is refused with ENOMEM.
    if (in_use_ || bytes > sizeof block_) {
      errno = ENOMEM;
      return nullptr;
    }
    in_use_ = true;
    // Clears what the previous volume left, so only the address is the same.
    std::memset(block_, 0, sizeof block_);
    return block_;
  }
  static void give_back(void* block) {
    EXPECT_EQ(block, block_);
    in_use_ = false;
  }
  VolumeMemory saved_;
  alignas(Volume) static inline u8 block_[sizeof(Volume)];
  static inline bool in_use_ = false;
};

// The fixture's volume is torn down before the block goes back to the heap.
class ToolVolumeAtOneAddress : public ToolVolume {
  OneVolumeAddress one_address_;
};

TEST_F(ToolVolumeAtOneAddress, BitWindowsForgetAnUnmountedVolume) {
  // Mount, ask, unmount: the windows hold a cluster and a record clear.
  Volume* first = mount(MF_NO_CACHES);
  ASSERT_TRUE(first);
  // Without equal addresses the last checks would pass even for windows matched by address alone.
  ASSERT_EQ(static_cast<const void*>(first), OneVolumeAddress::address());
  const s64 lcn = claim_and_free_cluster(first);
  ASSERT_GE(lcn, 0);
  const s64 record = take_and_free_record(first);
  ASSERT_GE(record, 0);
  EXPECT_EQ(util_cluster_bit(first, lcn), 0);
  EXPECT_EQ(util_record_bit(first, record), 0);
  ASSERT_EQ(vol_unmount(first, 0), 0);
  vol_ = nullptr;
  // Another mount's allocator sets both bits.
  Volume* other = mount(MF_NO_CACHES);
  ASSERT_TRUE(other);
  EXPECT_EQ(claim_cluster(other, lcn), lcn);
  // Set directly in the bitmap, since taking a record would leave the choice of number to the
  // allocator.
  EXPECT_EQ(mft_bit_set(other->mft_bitmap, record), 0) << errno;
  ASSERT_EQ(vol_unmount(other, 0), 0);
  vol_ = nullptr;
  // The next volume, at the first one's address, answers from the disk.
  Volume* again = mount(MF_READ_ONLY | MF_NO_CACHES);
  ASSERT_TRUE(again);
  ASSERT_EQ(static_cast<const void*>(again), OneVolumeAddress::address());
  EXPECT_NE(util_cluster_bit(again, lcn), 0);
  EXPECT_NE(util_record_bit(again, record), 0);
}

TEST(ToolUtil, SystemRecords) {
  Volume v31{};
  v31.version_major = 3;
  v31.version_minor = 1;
  Volume v12{};
  v12.version_major = 1;
  v12.version_minor = 2;
  struct Case {
    const Volume* vol;
    s64 record;
    int result;
  };
  // Records 0 to 10 need no volume, so null gives 1 for record 5. From 11 on the version decides:
  // 11 counts on 3.1 but not on 1.2, and null gives -1.
  const Case cases[] = {
      {&v31, 0, 1},  {&v31, 10, 1}, {&v31, 11, 1},     {&v31, 12, 0},
      {&v31, 24, 0}, {&v12, 11, 0}, {&v12, 3, 1},      {nullptr, 5, 1},
      {nullptr, 11, -1}, {nullptr, 30, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(util_record_is_system(c.vol, c.record), c.result) << c.record;
}

TEST_F(ToolVolume, RecordWalkByKind) {
  Volume* vol = mount();
  ASSERT_TRUE(vol);
  // The walk covers initialized records only: 32,768 bytes of 1,024-byte records would be 32
  // records.
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  struct Case {
    u32 wanted;
    std::set<s64> must;     // records the walk must stop at
    std::set<s64> mustnt;   // and must pass over
  };
  // The sets name clear examples, and records in neither set may go either way. Records 16, 17, 19
  // and 23 are free, and 24 is a system record although its number is above 11.
  const Case cases[] = {
      {RK_IN_USE, {0, 5, 11, 20, 24}, {16, 19}},
      {RK_FREE, {16, 17, 23}, {0, 5, 20}},
      {RK_DIRECTORY, {5, 11}, {0, 9, 20}},
      {RK_USER, {20}, {0, 5, 24}},
      {RK_SYSTEM, {0, 5, 11, 24}, {20, 16}},
      {RK_HAS_DATA, {0, 20}, {5, 11, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    RecordWalk* walk = util_walk_new(vol);
    ASSERT_TRUE(walk);
    // Must be set before the first step: a new walk is zero-filled, and zero shares a bit with no
    // record.
    walk->wanted = c.wanted;
    std::set<s64> seen;
    int rc;
    s64 last = -1;
    while ((rc = util_walk_next(walk)) == 0) {
      ASSERT_TRUE(walk->inode);
      // Starting from -1, this lets record 0 through and catches a record that is returned twice.
      EXPECT_GT(walk->record, last);
      last = walk->record;
      EXPECT_NE(walk->kind & c.wanted, 0u);
      EXPECT_EQ(walk->inode->record_number, static_cast<u64>(walk->record));
      seen.insert(walk->record);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_LT(last, records);
    for (s64 r : c.must) EXPECT_TRUE(seen.count(r)) << r;
    for (s64 r : c.mustnt) EXPECT_FALSE(seen.count(r)) << r;
    util_walk_free(walk);
  }
  // A free record comes with its raw bytes.
  RecordWalk* walk = util_walk_new(vol);
  walk->wanted = RK_FREE;
  ASSERT_EQ(util_walk_next(walk), 0);
  EXPECT_EQ(walk->record, 16);
  EXPECT_EQ(std::memcmp(walk->inode->record, "FILE", 4), 0);
  util_walk_free(walk);
  errno = 0;
  EXPECT_EQ(util_walk_new(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  util_walk_free(nullptr);
}

}  // namespace
}  // namespace oak::testing
