// Refreshing the directory entries that name an inode, on a volume oakform
// made: the entry's copy of attributes, sizes and times follows the inode
// through write-back, and a name whose entry is missing is damage except in
// repair mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/filename.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/le.h"
#include "core/mft.h"
#include "testing/temp_file.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::TempFile;

std::unique_ptr<TempFile> make_volume() {
  auto img = std::make_unique<TempFile>(8 << 20, "oak-dirents");
  testing::ProgramResult fmt =
      testing::run_program({OAKFORM_PATH, "-F", "-T", "-q", img->path()});
  EXPECT_EQ(0, fmt.status) << fmt.out;
  if (fmt.status != 0) return nullptr;
  return img;
}

struct Opened {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  explicit Opened(const std::string& path) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (dev) vol = vol_bring_up(dev, 0);
  }
  ~Opened() {
    if (vol) vol_teardown(vol);
    if (dev) dev_delete(dev);
  }
};

// The key of the root directory's entry for the $FILE_NAME of `inode`,
// copied out; empty when the lookup fails.
std::vector<u8> root_entry_key(Volume* vol, Inode* inode) {
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> search(
      attr_search_new(inode, nullptr), attr_search_free);
  if (attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, nullptr, 0, search.get()))
    return {};
  const u8* fn = AttrHeader::value(search->attr);
  Inode* root = inode_fetch(vol, 5);
  if (!root) return {};
  std::vector<u8> key;
  IndexCursor* cursor = index_cursor_new(root, I30Name, kI30NameUnits);
  if (cursor &&
      index_seek_key(fn,
                     static_cast<int>(FileNameValue::bytes_for(
                         FileNameValue::name_length(fn))),
                     cursor) == 0)
    key.assign(cursor->key, cursor->key + cursor->key_len);
  index_cursor_free(cursor);
  inode_release(root);
  return key;
}

TEST(InodeDirEntries, WriteBackRefreshesTheEntryOfEveryName) {
  std::unique_ptr<TempFile> img = make_volume();
  ASSERT_TRUE(img);
  const s64 kTime = 0x01d9000000000000;
  // $AttrDef (record 4) is named in the root's INDX block; the root itself
  // (record 5) names itself through ".".
  for (u64 record : {u64{4}, u64{5}}) {
    SCOPED_TRACE(record);
    {
      Opened o(img->path());
      ASSERT_TRUE(o.vol);
      Inode* inode = inode_fetch(o.vol, record);
      ASSERT_TRUE(inode);
      inode->time_created = kTime;
      inode->time_data_changed = kTime + 1;
      inode->time_record_changed = kTime + 2;
      inode->time_accessed = kTime + 3;
      inode->file_attributes |= FA_ARCHIVE;
      inode->state_bits |= IS_DIRENTS_STALE | IS_RECORD_DIRTY;
      ASSERT_EQ(0, inode_write_back(inode)) << errno;
      EXPECT_FALSE(inode->state_bits & IS_DIRENTS_STALE);
      ASSERT_EQ(0, inode_release(inode));
    }
    Opened o(img->path());
    ASSERT_TRUE(o.vol);
    Inode* inode = inode_fetch(o.vol, record);
    ASSERT_TRUE(inode);
    const std::vector<u8> key = root_entry_key(o.vol, inode);
    ASSERT_GE(key.size(), FileNameValue::kHeaderBytes);
    EXPECT_EQ(kTime, le_s64(key.data(), FileNameValue::kCreated));
    EXPECT_EQ(kTime + 1, le_s64(key.data(), FileNameValue::kModified));
    EXPECT_EQ(kTime + 2, le_s64(key.data(), FileNameValue::kMftChanged));
    EXPECT_EQ(kTime + 3, le_s64(key.data(), FileNameValue::kAccessed));
    EXPECT_TRUE(FileNameValue::file_attributes(key.data()) & FA_ARCHIVE);
    if (record == 4) {
      EXPECT_EQ(inode->data_size, le_s64(key.data(), FileNameValue::kDataSize));
      EXPECT_EQ(inode->allocated_size,
                le_s64(key.data(), FileNameValue::kAllocatedSize));
    } else {
      // A directory's entry carries no sizes.
      EXPECT_EQ(0, le_s64(key.data(), FileNameValue::kDataSize));
    }
    ASSERT_EQ(0, inode_release(inode));
  }
}

TEST(InodeDirEntries, AMissingEntryIsDamageOutsideRepairMode) {
  std::unique_ptr<TempFile> img = make_volume();
  ASSERT_TRUE(img);
  Opened o(img->path());
  ASSERT_TRUE(o.vol);
  Inode* inode = inode_fetch(o.vol, 4);
  ASSERT_TRUE(inode);
  // Rename the record's $FILE_NAME in memory only: the root holds no entry
  // for the new name.
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> search(
      attr_search_new(inode, nullptr), attr_search_free);
  ASSERT_EQ(0,
            attr_seek(AT_FILE_NAME, nullptr, 0, 0, 0, nullptr, 0, search.get()));
  u8* fn = AttrHeader::value(search->attr);
  le_put_u16(fn, FileNameValue::kName + 2, 'Z');
  search.reset();

  errno = 0;
  EXPECT_EQ(-1, inode_update_dir_entries(inode, nullptr));
  EXPECT_EQ(EIO, errno);
  o.vol->state_bits |= VS_REPAIR_MODE;
  EXPECT_EQ(0, inode_update_dir_entries(inode, nullptr));
  inode->state_bits &= ~(IS_RECORD_DIRTY | IS_DIRENTS_STALE);
  ASSERT_EQ(0, inode_release(inode));
}

}  // namespace
}  // namespace oak
