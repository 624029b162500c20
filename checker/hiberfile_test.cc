// oakrun and the hibernation file: one whose first 4096 bytes are zeros is
// kept; one holding hibernation data lets the volume mount on the second
// attempt, and the clean-up deletes it: sleuthkit no longer lists it and
// its clusters are free in $Bitmap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "checker/open.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::TempFile;

// Reads the whole of the volume's $Bitmap, one bit per cluster, so that two moments of a volume
// can be compared with ==.
std::vector<u8> cluster_bitmap(Volume* vol) {
  std::vector<u8> b(static_cast<std::size_t>(vol->bitmap_data->data_size));
  attr_read_at(vol->bitmap_data, 0, vol->bitmap_data->data_size, b.data());
  return b;
}

// Each case runs on its own freshly formatted image: the file is written through the library, the
// expected bitmaps are worked out, oakrun runs on the unmounted image, and the result is read back
// through fls and a new mount.
TEST(CheckHiberfile, KeptWhenZeroDeletedWithHibernationData) {
  OAK_REQUIRE(testing::have_program("fls"), "sleuthkit is not installed");
  struct Case {
    const char* what;
    std::vector<u8> head;  // the file's first bytes, the rest zeros
    bool deleted;
    bool signature;  // the library's own mount refuses it
  };
  // The 4000 zeros of the last row would leave the file all zeros; their count is what the test
  // below looks for to set a byte further on.
  const Case cases[] = {
      {"4096 zero bytes and more", {}, false, false},
      {"a signature", {'h', 'i', 'b', 'r', 1, 2, 3}, true, true},
      {"a non-zero word deep inside", std::vector<u8>(4000, 0), true, false},
  };
  for (const Case& c : cases) {
    TempFile img(16 << 20, "oakrun-hiberfile");
    ASSERT_EQ(testing::format_image(img, {}).status, 0);
    std::vector<u8> before, with_file;
    {
      // The inner block ends with the unmount, so oakrun finds an image nobody else has mounted.
      Volume* vol = vol_mount_path(img.path().c_str(), 0);
      ASSERT_TRUE(vol) << strerror(errno);
      ASSERT_EQ(vol_count_free(vol), 0);
      Inode* root = inode_fetch(vol, 5);
      ASSERT_TRUE(root);
      const std::vector<u16> name = {'h', 'i', 'b', 'e', 'r', 'f',
                                     'i', 'l', '.', 's', 'y', 's'};
      Inode* ni = dir_create(root, 0, name.data(), 12, kTypeRegular);
      ASSERT_TRUE(ni) << strerror(errno);
      std::vector<u8> content(3 * 4096, 0);
      // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
      if (!c.head.empty())
        std::memcpy(content.data(), c.head.data(), c.head.size());
      // Bytes 4092 to 4095 are the last four-byte word of the first 4096, so a scan that stopped
      // any earlier would take this file for zeros.
      if (c.head.size() == 4000) content[4092] = 1;  // the last word counts
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      ASSERT_TRUE(h);
      ASSERT_EQ(attr_write_at(h, 0, static_cast<s64>(content.size()),
                              content.data()),
                static_cast<s64>(content.size()));
      // The bitmap as it will be once the file's clusters are free again.
      ASSERT_EQ(attr_load_runlist(h), 0);
      with_file = cluster_bitmap(vol);
      before = with_file;
      // The list ends at a run of length 0, and a run with a negative lcn has no clusters to
      // clear. Cluster 21, for example, is bit 5 of byte 2, cleared by the mask 0xDF.
      for (const RunEntry* e = h->runlist; e->length != 0; ++e)
        for (s64 lcn = e->lcn; e->lcn >= 0 && lcn < e->lcn + e->length; ++lcn)
          before[static_cast<std::size_t>(lcn >> 3)] &=
              static_cast<u8>(~(1u << (lcn & 7)));
      attr_release(h);
      EXPECT_EQ(inode_release(ni), 0);
      EXPECT_EQ(inode_release(root), 0);
      // Were the two equal, the comparison after the run could not tell a deleted file from a kept
      // one.
      EXPECT_NE(with_file, before) << c.what;
      EXPECT_EQ(chk_is_hibernated(vol), c.deleted ? -1 : 0) << c.what;
      EXPECT_EQ(vol_unmount(vol, 0), 0);
    }
    if (c.signature) {
      // Cleared so that the EPERM expected below can only come from this mount.
      errno = 0;
      Volume* refused = vol_mount_path(img.path().c_str(), 0);
      EXPECT_EQ(refused, nullptr) << c.what;
      EXPECT_EQ(errno, EPERM) << c.what;
      if (refused) vol_unmount(refused, 0);
    }
    const testing::ProgramResult r =
        testing::run_program({OAKRUN_PATH, img.path()});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    const testing::ProgramResult fls =
        testing::run_program({testing::program_path("fls"), img.path()});
    EXPECT_EQ(fls.out.find("hiberfil.sys") == std::string::npos, c.deleted)
        << c.what << "\n" << fls.out;
    Volume* vol = vol_mount_path(img.path().c_str(), 0);
    ASSERT_TRUE(vol) << c.what << ": " << strerror(errno);
    ASSERT_EQ(vol_count_free(vol), 0);
    // The whole bitmap is compared, so a cluster wrongly freed or taken elsewhere fails the case
    // too.
    EXPECT_EQ(cluster_bitmap(vol), c.deleted ? before : with_file) << c.what;
    const testing::VolumeFindings f = testing::volume_check(vol);
    EXPECT_TRUE(f.clean()) << c.what << "\n" << f.text();
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
}

}  // namespace
}  // namespace oak
