/*
 * Checks three routines on hand-built bytes: the writer of a reparse index entry, the validator of
 * a reparse value and that validator's inode form. The value tests share one builder whose size,
 * length and name fields can be made wrong on purpose. A refusal is expected as 0, with EINVAL
 * wherever errno is looked at.
 */
#include "security/reparse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"

namespace oak {
namespace {

TEST(Reparse, IndexEntryLayout) {
  // The 0xAA fill exposes a byte the writer leaves untouched, so the zeros expected below must
  // really be written.
  std::vector<u8> e(ReparseIndexEntry::kSize, 0xAA);
  reparse_index_entry_put(e.data(), kReparseTagSymlink, 0x0003000000000040ULL);
  const std::vector<u8> want = {
      0x1C, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0x0C, 0, 0, 0, 0, 0,
      0x0C, 0, 0, 0xA0,                                  // tag
      0x40, 0, 0, 0, 0, 0, 0x03, 0,                      // file reference
      0, 0, 0, 0};
  EXPECT_EQ(e, want);
}

// A value of `size` bytes with the given tag and substitute name fields.
std::vector<u8> value(u32 tag, std::size_t size, u16 sub_off, u16 sub_len,
                      int data_len_adjust = 0) {
  std::vector<u8> v(size, 0);
  // Each field is written only when the buffer holds it whole, which keeps short cases in bounds.
  // Size 7 still gets a length: 7 - 8 wraps to 0xFFFF.
  if (size >= 4) le_put_u32(v.data(), 0, tag);
  if (size >= 6)
    le_put_u16(v.data(), 4, static_cast<u16>(size - 8 + data_len_adjust));
  if (size >= 12) {
    le_put_u16(v.data(), 8, sub_off);
    le_put_u16(v.data(), 10, sub_len);
  }
  return v;
}

TEST(Reparse, ValueCheck) {
  struct Case {
    const char* what;
    u32 tag;
    std::size_t size;
    u16 sub_off, sub_len;
    int adjust;
    bool is_dir;
    int want;
  };
  // Names start at byte 16 of a mount point and byte 20 of a symlink: 16 + 0 + 16 = 32 just fits
  // while offset 2 gives 34, and 20 + 8 = 28 fits while 20 + 10 = 30 does not.
  const Case cases[] = {
      {"mount point on a directory", kReparseTagMountPoint, 32, 0, 16, 0, true, 1},
      {"mount point on a file", kReparseTagMountPoint, 32, 0, 16, 0, false, 0},
      {"mount point name past the end", kReparseTagMountPoint, 32, 2, 16, 0, true, 0},
      {"mount point too short for its fields", kReparseTagMountPoint, 8, 0, 0, 0, true, 0},
      {"symlink name fits", kReparseTagSymlink, 28, 0, 8, 0, false, 1},
      {"symlink name past the end", kReparseTagSymlink, 28, 0, 10, 0, false, 0},
      {"symlink too short for its fields", kReparseTagSymlink, 12, 0, 0, 0, false, 0},
      {"other tag, length only", 0x80000017, 8, 0, 0, 0, false, 1},
      {"other tag with data", 0x80000017, 40, 0xffff, 0xffff, 0, false, 1},
      {"seven bytes", 0x80000017, 7, 0, 0, 0, false, 0},
      {"data length not size - 8", 0x80000017, 40, 0, 0, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> v = value(c.tag, c.size, c.sub_off, c.sub_len, c.adjust);
    errno = 0;
    EXPECT_EQ(reparse_value_check(c.is_dir, v.data(), v.size()), c.want);
    if (c.want == 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  errno = 0;
  EXPECT_EQ(reparse_value_check(true, nullptr, 16), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Reparse, DataCheckReadsTheDirectoryFlagOfTheRecord) {
  std::vector<u8> rec(1024, 0);
  Inode ni{};
  ni.record = rec.data();
  std::vector<u8> v = value(kReparseTagMountPoint, 32, 0, 16);
  // The zeroed record lacks the directory flag, so the mount point is refused until the flag is
  // set.
  EXPECT_EQ(reparse_data_check(&ni, v.data(), v.size()), 0);
  FileRecord::set_flags(rec.data(), FR_IN_USE | FR_DIRECTORY);
  EXPECT_EQ(reparse_data_check(&ni, v.data(), v.size()), 1);
  errno = 0;
  EXPECT_EQ(reparse_data_check(nullptr, v.data(), v.size()), 0);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace oak
