// The arguments of the index edits (insertion and removal) and the keys
// they refuse, on the small in-memory volume. The edits on real volumes
// are tested in volume/index_edit_volume_test.cc.
#include "attrs/index_edit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "attrs/index_fixture.h"

namespace oak {
namespace {

using testing::filename_key;
using testing::root_value;

class IndexEdit : public testing::IndexTreeFixture {};

// Each case must return -1 with its errno and leave the directory record byte for byte as it was.
TEST_F(IndexEdit, BadArgumentsAndAbsentKeys) {
  // With fanout 3, five names give a root of name001, name003 and name004 over four leaf blocks:
  // name000 and name002 sit alone in the first two, and the last two hold just an end entry.
  make_dir(names(5), 3);
  const std::vector<u8> v = filename_key("x", dir_ref());
  const std::vector<u8> absent = filename_key("zzz", dir_ref());
  // A value that holds one unit of name but announces 200.
  std::vector<u8> long_claim = filename_key("y", dir_ref());
  long_claim[FileNameValue::kNameLength] = 200;
  // The buffer has a full 16 bytes, so the header fields can be read, while the length it states,
  // 12, is below the header size.
  std::vector<u8> short_entry(16, 0);
  IndexKeyEntry::set_length(short_entry.data(), 12);
  IndexCursor* idle = cursor();
  IndexCursor* at_end = cursor();
  // zzz sorts after all five names, so the lookup follows the end entries down and stops on the
  // end entry of the last leaf, where the end-entry removal case needs the cursor.
  ASSERT_EQ(index_seek_key(absent.data(), static_cast<int>(absent.size()), at_end),
            -1);
  ASSERT_TRUE(index_entry_is_last(at_end->entry));
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  };
  const Case cases[] = {
      {"filename without inode",
       [&] { return index_insert_filename(nullptr, v.data(), v.size(), 1); }, EINVAL},
      {"filename without value",
       [&] { return index_insert_filename(&dir_, nullptr, v.size(), 1); }, EINVAL},
      {"filename value one byte short of its name",
       [&] { return index_insert_filename(&dir_, v.data(), v.size() - 1, 1); },
       EINVAL},
      {"filename value without its fixed part",
       [&] { return index_insert_filename(&dir_, v.data(), 40, 1); }, EINVAL},
      {"name length past the end of the value",
       [&] {
         return index_insert_filename(&dir_, long_claim.data(),
                                      long_claim.size(), 1);
       },
       EINVAL},
      {"entry shorter than its header",
       [&] { return index_insert_entry(idle, short_entry.data()); }, EINVAL},
      {"removal on an idle cursor", [&] { return index_remove_current(idle); },
       EINVAL},
      {"removal of the end entry", [&] { return index_remove_current(at_end); },
       EINVAL},
      {"removal without a key",
       [&] { return index_remove_name_key(&dir_, nullptr, nullptr, 3); }, EINVAL},
      {"removal of an absent key",
       [&] {
         return index_remove_name_key(&dir_, nullptr, absent.data(),
                                      static_cast<int>(absent.size()));
       },
       ENOENT},
      {"insertion of a present key",
       [&] {
         // name002 lives in the second leaf block, not in the root, so the duplicate is found only
         // after a descent.
         const std::vector<u8> k = filename_key("name002", dir_ref());
         return index_insert_filename(&dir_, k.data(), k.size(), 1);
       },
       EEXIST},
  };
  const std::vector<u8> record_before = dir_rec_;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Cleared so that an errno left by the previous case cannot pass for this one.
    errno = 0;
    EXPECT_EQ(k.call(), -1);
    EXPECT_EQ(errno, k.err);
    EXPECT_EQ(dir_rec_, record_before);
  }
  EXPECT_EQ(index_cursor_free(idle), 0);
  EXPECT_EQ(index_cursor_free(at_end), 0);
}

// A name flagged as a reparse point goes only with a mount point or a
// symbolic link; with no such inode given it stays.
TEST_F(IndexEdit, ReparsePointNamesAreNotRemovedWithoutALinkTarget) {
  const std::vector<u8> k = filename_key("link", dir_ref(), FA_REPARSE_POINT);
  // blocks_ is empty here, so the record gets a root with one key and its end entry, and neither
  // $INDEX_ALLOCATION nor $BITMAP.
  write_record(root_value({{k, 1, -1}, {}}, kBlock));
  const std::vector<u8> record_before = dir_rec_;
  errno = 0;
  EXPECT_EQ(index_remove_name_key(&dir_, nullptr, k.data(), static_cast<int>(k.size())),
            -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(dir_rec_, record_before);
}

}  // namespace
}  // namespace oak
