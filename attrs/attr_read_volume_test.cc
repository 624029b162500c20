// Values read through attribute handles on real volumes (one oakform made,
// one Windows made) equal what sleuthkit's icat reads from the same image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/mft_io.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"

namespace oak {
namespace {

using testing::run_program;
using testing::TempFile;

// Looks in three fixed directories rather than in PATH and returns the first executable match, or
// an empty string if there is none.
std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A volume put together by hand from the boot sector and record 0: enough
// for attribute handles and record reads, without the library's bring-up.
class ImageVolume {
 public:
  // The $MFT handle goes first, while the volume, the device and the record buffer it was opened
  // on still exist. rec0_ and mft_ are members and so outlive this body. The null checks cover an
  // open() that stopped early, since that function leaves its cleanup to this one.
  ~ImageVolume() {
    if (vol_) {
      attr_release(vol_->mft_data);
      std::free(vol_->upcase_table);
      std::free(vol_);
    }
    if (dev_) {
      if (dev_->state_bits & DS_OPEN) dev_->ops->close(dev_);
      dev_delete(dev_);
    }
  }

  // Empty on success, else what went wrong.
  std::string open(const std::string& path) {
    // The image is opened read-only, so the bytes compared with icat's are the ones on the image.
    dev_ = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (!dev_ || dev_->ops->open(dev_, O_RDONLY) != 0) return "open failed";
    u8 boot[512];
    if (dev_read_at(dev_, 0, 512, boot) != 512) return "boot sector";
    // The boot sector gives bytes per sector at 0x0b and sectors per cluster at 0x0d, so 512 * 8
    // makes a 4,096-byte cluster. The record size at 0x40 is signed: a positive value counts
    // clusters, a negative one is a power of two in bytes, so -10 means 1 << 10 = 1,024.
    const u32 sector = le_u16(boot, 0x0b);
    const u32 cluster = sector * boot[0x0d];
    const s8 cpr = static_cast<s8>(boot[0x40]);
    const u32 record = cpr > 0 ? cpr * cluster : 1u << -cpr;
    vol_ = vol_new();
    vol_->device = dev_;
    vol_->version_major = 3;
    vol_->version_minor = 1;
    vol_->sector_bytes = static_cast<u16>(sector);
    vol_->cluster_bytes = cluster;
    // The shifts are counted up until 1 << shift reaches the size: 4,096 gives 12 and 1,024 gives
    // 10.
    vol_->record_bytes = record;
    while ((1u << vol_->cluster_shift) < cluster) ++vol_->cluster_shift;
    while ((1u << vol_->record_shift) < record) ++vol_->record_shift;
    // The boot sector counts sectors, so the total is divided by the sectors in a cluster.
    vol_->cluster_count = le_s64(boot, 0x28) / boot[0x0d];
    vol_->mirror_records = 4;
    vol_->upcase_units = uni_make_default_upcase(&vol_->upcase_table);
    rec0_.resize(record);
    const s64 mft = le_s64(boot, 0x30) * cluster;
    // Record 0 describes the $MFT itself, so it cannot be fetched through the $MFT handle and is
    // read by its byte position. The update sequence must be removed before the record is verified
    // or searched.
    if (dev_read_at(dev_, mft, record, rec0_.data()) != record ||
        util_fixup_remove(rec0_.data(), record) != 0 ||
        mft_record_verify(vol_, 0, rec0_.data()) != 0)
      return "record 0";
    mft_.record = rec0_.data();
    mft_.volume = vol_;
    // The list of open attributes has to be initialised before the first handle is acquired on
    // this inode.
    util_dlist_init(&mft_.open_attrs);
    vol_->mft_data = attr_acquire(&mft_, AT_DATA, EmptyName, 0);
    if (!vol_->mft_data) return "$MFT:$DATA";
    return "";
  }

  Volume* vol() const { return vol_; }

 private:
  Device* dev_ = nullptr;
  Volume* vol_ = nullptr;
  // mft_.record points into this buffer, so it must keep its storage for as long as the $MFT
  // handle is open.
  std::vector<u8> rec0_;
  Inode mft_{};
};

struct Stream {
  u64 record;
  u32 type;
  const char* name;  // null: unnamed
};

// Reads each stream through its handle and compares it with icat's copy.
void compare_with_icat(const std::string& image, const Stream* streams,
                       size_t count) {
  const std::string icat = find_tool("icat");
  OAK_REQUIRE(!icat.empty(), "sleuthkit's icat is not installed");
  ImageVolume iv;
  const std::string why = iv.open(image);
  ASSERT_EQ("", why);
  Volume* vol = iv.vol();
  for (size_t i = 0; i < count; ++i) {
    const Stream& st = streams[i];
    SCOPED_TRACE(std::to_string(st.record) + (st.name ? st.name : ""));
    std::vector<u16> name;
    // Names are widened byte by byte, which is right for ASCII names such as $SDS.
    if (st.name)
      for (const char* p = st.name; *p; ++p) name.push_back(static_cast<u8>(*p));
    Inode* inode = inode_fetch(vol, st.record);
    ASSERT_TRUE(inode) << errno;
    AttrHandle* h = attr_acquire(inode, st.type,
                                 st.name ? name.data() : EmptyName,
                                 static_cast<u32>(name.size()));
    ASSERT_TRUE(h) << errno;
    // The attribute id icat is given is the record's instance number.
    std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> s(
        attr_search_new(inode, nullptr), attr_search_free);
    // A second lookup of the same attribute, made for its record header: the handle gives the
    // data, the header gives the instance number.
    ASSERT_EQ(0, attr_seek(st.type, h->name, h->name_len, CASE_SENSITIVE, 0,
                           nullptr, 0, s.get()));
    const u16 instance = AttrHeader::instance(s->attr);

    // One byte more than the value is asked for, with room for it, so a read that ran past the
    // data size would return a larger count.
    std::vector<u8> mine(static_cast<size_t>(h->data_size) + 1);
    const s64 got = attr_read_at(h, 0, h->data_size + 1, mine.data());
    ASSERT_EQ(h->data_size, got) << errno;
    mine.resize(static_cast<size_t>(got));
    // An empty stream would compare equal without proving anything, so the listed streams must
    // hold data.
    EXPECT_GT(got, 0);
    // icat takes record, type and id joined by dashes; the unnamed $DATA of record 0 with instance
    // 1 would be 0-128-1.
    const std::string addr = std::to_string(st.record) + "-" +
                             std::to_string(st.type) + "-" +
                             std::to_string(instance);
    const testing::ProgramResult theirs = run_program({icat, image, addr});
    ASSERT_EQ(0, theirs.status) << theirs.out.substr(0, 200);
    // The sizes are asserted first because memcmp reads mine.size() bytes from both buffers.
    ASSERT_EQ(theirs.out.size(), mine.size());
    EXPECT_TRUE(std::memcmp(theirs.out.data(), mine.data(), mine.size()) == 0);
    // The handle refers to the inode and is therefore released before it.
    attr_release(h);
    EXPECT_EQ(0, inode_release(inode));
  }
}

// Metadata files with fixed record numbers, present on any NTFS volume of this version: record 0
// is $MFT, 1 its mirror, 2 the log, 4 the attribute definitions, 6 the cluster bitmap, 9 $Secure
// and 10 the upcase table.
const Stream kSystemStreams[] = {
    {0, AT_DATA, nullptr},    {0, AT_BITMAP, nullptr},
    {1, AT_DATA, nullptr},    {2, AT_DATA, nullptr},
    {4, AT_DATA, nullptr},    {6, AT_DATA, nullptr},
    {9, AT_DATA, "$SDS"},     {10, AT_DATA, nullptr},
};

TEST(AttrReadVolume, OakformVolumeReadsAsIcatReadsIt) {
  // The image file is 64 MiB and is formatted in place before the comparison opens it.
  TempFile img(64 << 20, "oak-read");
  const testing::ProgramResult fmt =
      run_program({OAKFORM_PATH, "-F", "-T", "-q", img.path()});
  ASSERT_EQ(0, fmt.status) << fmt.out;
  compare_with_icat(img.path(), kSystemStreams, std::size(kSystemStreams));
}

TEST(AttrReadVolume, WindowsVolumeReadsAsIcatReadsIt) {
  std::unique_ptr<TempFile> img =
      testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(img, "could not unpack testdata/" << testing::kWindowsSmallVolume);
  // The same streams as for the oakform volume, so both makers' layouts pass through the same
  // checks.
  compare_with_icat(img->path(), kSystemStreams, std::size(kSystemStreams));
}

// Every $DATA of the compressed Windows volume that is compressed, or
// belongs to a compressed file (/1.txt, record 39, is the one Windows
// stored non-resident and compressed), reads as icat reads it.
TEST(AttrReadVolume, WindowsCompressedStreamsReadAsIcatReadsThem) {
  std::unique_ptr<TempFile> img =
      testing::unpack_test_volume(testing::kWindowsCompressedVolume);
  OAK_REQUIRE(img,
              "could not unpack testdata/" << testing::kWindowsCompressedVolume);
  const std::string icat = find_tool("icat");
  OAK_REQUIRE(!icat.empty(), "sleuthkit's icat is not installed");
  std::vector<Stream> streams;
  {
    // This first pass just collects record numbers. Its scope closes the volume before
    // compare_with_icat opens the image again.
    ImageVolume iv;
    ASSERT_EQ("", iv.open(img->path()));
    Volume* vol = iv.vol();
    // Records past the initialised size have never been written, so the scan stops there.
    const s64 records = vol->mft_data->initialized_size / vol->record_bytes;
    // Records 0 to 15 are set aside for the system's own files.
    for (s64 r = 16; r < records; ++r) {
      Inode* inode = inode_fetch(vol, static_cast<MftRef>(r));
      // Not every record number can be opened as a file; those that cannot are passed over.
      if (!inode) continue;
      AttrHandle* h = attr_acquire(inode, AT_DATA, EmptyName, 0);
      // The second test brings in files marked compressed whose $DATA does not carry the flag
      // itself.
      if (h && ((h->data_flags & ADF_COMPRESSION_MASK) ||
                (inode->file_attributes & 0x800)))
        streams.push_back({static_cast<u64>(r), AT_DATA, nullptr});
      // Pins the one record known to take the decompression path; if it were stored differently,
      // the comparison would no longer exercise that path.
      if (h && r == 39) {
        EXPECT_EQ(ADF_COMPRESSED, h->data_flags & ADF_COMPRESSION_MASK);
        EXPECT_TRUE(h->state & AH_NON_RESIDENT);
        EXPECT_EQ(6460, h->data_size);
      }
      attr_release(h);
      EXPECT_EQ(0, inode_release(inode));
    }
  }
  // A lower bound on what was found, so that a scan that matched nothing cannot pass as a success.
  ASSERT_GE(streams.size(), 4u);
  EXPECT_TRUE(std::any_of(streams.begin(), streams.end(),
                          [](const Stream& s) { return s.record == 39; }));
  compare_with_icat(img->path(), streams.data(), streams.size());
}

}  // namespace
}  // namespace oak
