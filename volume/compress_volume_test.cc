// Compressed writes on mounted oakform volumes with 4 KiB and 512-byte
// clusters: the layout of every block in the runlist and of the chunks on
// disk, the bytes after a fresh mount, sleuthkit's reading of the file,
// zero blocks becoming holes, random data staying plain, rewrites of part
// of a block, the flush of the last block, and device failures during a
// write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/filename.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "core/le.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/stop_sweep.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;
constexpr s64 kFileRecord = 20;

using Bytes = std::vector<u8>;

const Bytes& image_for(const std::string& cluster) {
  static std::vector<std::pair<std::string, Bytes>> made;
  for (auto& m : made)
    if (m.first == cluster) return m.second;
  TempFile img(16 * kMiB, "oak-compress");
  const ProgramResult r = format_image(img, {"-c", cluster});
  EXPECT_EQ(r.status, 0) << r.out;
  RootFile f{"packed.txt", kFileRecord, {'x'}};
  EXPECT_TRUE(add_root_file(img, f));
  made.emplace_back(cluster, img.read_all());
  return made.back().second;
}

Bytes text(std::size_t n, unsigned seed) {
  static const char kWords[] =
      "the quick brown fox jumps over the lazy dog while seven wizards "
      "quietly hex a jovial bog and pack my box with five dozen liquor jugs ";
  std::mt19937 rng(seed);
  Bytes b(n);
  std::size_t at = rng() % (sizeof kWords - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (kWords[at] == 0 || (kWords[at] == ' ' && rng() % 3 == 0))
      at = rng() % (sizeof kWords - 1);
    b[i] = static_cast<u8>(kWords[at++]);
  }
  return b;
}

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (u8& c : b) c = static_cast<u8>(rng());
  return b;
}

// A mounted volume on a memory device whose file (record 20) has a
// compressed unnamed $DATA, and the model of what it must hold.
struct Rig {
  FaultDevice fd;
  Volume* vol = nullptr;
  Inode* ino = nullptr;
  AttrHandle* h = nullptr;
  Bytes model;

  explicit Rig(const Bytes& image) : fd(static_cast<s64>(image.size())) {
    std::memcpy(fd.memory().data(), image.data(), image.size());
  }
  ~Rig() { close(); }

  bool mount() {
    vol = vol_attach_device(fd.dev(), MF_NO_CACHES);
    if (!vol) return false;
    if (vol_count_free(vol) != 0) return false;
    ino = inode_fetch(vol, kFileRecord);
    if (!ino) return false;
    h = attr_acquire(ino, AT_DATA, EmptyName, 0);
    return h != nullptr;
  }
  void close() {
    attr_release(h);
    h = nullptr;
    if (ino) {
      EXPECT_EQ(0, inode_release(ino)) << errno;
    }
    ino = nullptr;
    if (vol) {
      EXPECT_EQ(0, vol_unmount(vol, 0)) << errno;
    }
    vol = nullptr;
  }
  // Fills the free clusters with 0xee (so that a cluster reaching a
  // reader unwritten shows), then makes the file's $DATA compressed and
  // empty, as a compressed directory gives it to a new file.
  bool make_compressed() {
    if (!mount()) return false;
    Bytes bitmap(static_cast<std::size_t>(vol->bitmap_data->data_size));
    if (attr_read_at(vol->bitmap_data, 0, static_cast<s64>(bitmap.size()),
                     bitmap.data()) != static_cast<s64>(bitmap.size()))
      return false;
    for (s64 c = 0; c < vol->cluster_count; ++c)
      if (!(bitmap[static_cast<std::size_t>(c >> 3)] & (1u << (c & 7))))
        std::memset(fd.memory().data() + c * vol->cluster_bytes, 0xee,
                    static_cast<std::size_t>(vol->cluster_bytes));
    if (attr_set_size(h, 0) != 0) return false;
    attr_release(h);
    h = nullptr;
    AttrSearch* s = attr_search_new(ino, nullptr);
    if (!s) return false;
    const bool found = attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0,
                                 nullptr, 0, s) == 0;
    if (found) AttrHeader::set_flags(s->attr, ADF_COMPRESSED);
    attr_search_free(s);
    if (!found) return false;
    ino->file_attributes |= FA_COMPRESSED;
    inode_set_dirty(ino);
    h = attr_acquire(ino, AT_DATA, EmptyName, 0);
    return h && (h->data_flags & ADF_COMPRESSION_MASK) == ADF_COMPRESSED;
  }
  // Writes data at pos, one compression block per call.
  void write(s64 pos, const Bytes& data) {
    s64 done = 0;
    while (done < static_cast<s64>(data.size())) {
      const s64 n = attr_write_at(h, pos + done,
                                  static_cast<s64>(data.size()) - done,
                                  data.data() + done);
      ASSERT_GT(n, 0) << "errno " << errno << " at " << pos + done;
      ASSERT_LE(n, 16 * vol->cluster_bytes);
      done += n;
    }
    if (model.size() < pos + data.size()) model.resize(pos + data.size(), 0);
    std::memcpy(model.data() + pos, data.data(), data.size());
  }
  Bytes read_all() {
    Bytes v(static_cast<std::size_t>(h->data_size));
    const s64 got = attr_read_at(h, 0, h->data_size, v.data());
    EXPECT_EQ(got, h->data_size) << "errno " << errno;
    return v;
  }
  // The runlist in the order of its elements, terminator excluded.
  std::vector<RunEntry> runs() {
    EXPECT_EQ(0, attr_load_runlist(h)) << errno;
    std::vector<RunEntry> v;
    for (const RunEntry* e = h->runlist; e && e->length > 0; ++e)
      v.push_back(*e);
    return v;
  }
  // Real clusters of the block at block index b (0..16), or -1 when the
  // runlist does not lay the block out as a compressed attribute must.
  int real_clusters(s64 b) {
    const s64 first = b * 16;
    int real = 0;
    bool hole = false;
    for (const RunEntry& e : runs()) {
      for (s64 v = e.vcn; v < e.vcn + e.length; ++v) {
        if (v < first || v >= first + 16) continue;
        if (e.lcn >= 0) {
          if (hole) return -1;
          ++real;
        } else {
          hole = true;
        }
      }
    }
    return real;
  }
  // The chunk sizes of the compressed block b as they lie on disk, ended
  // by the zero header.
  std::vector<int> chunk_sizes(s64 b) {
    std::vector<int> sizes;
    const s64 lcn = attr_cluster_of(h, b * 16);
    if (lcn < 0) return sizes;
    const u8* p = fd.memory().data() + lcn * vol->cluster_bytes;
    s64 at = 0;
    for (;;) {
      const u16 header = le_u16(p, static_cast<std::size_t>(at));
      if (header == 0) break;
      if ((header & 0x7000) != 0x3000 || !(header & 0x8000)) {
        sizes.push_back(-1);
        break;
      }
      sizes.push_back((header & 0xfff) + 3);
      at += (header & 0xfff) + 3;
    }
    return sizes;
  }
  void remount() {
    close();
    ASSERT_TRUE(mount()) << errno;
    const VolumeFindings f = volume_check(vol);
    EXPECT_TRUE(f.clean()) << f.text();
  }
};

class CompressWrite : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<Rig>(image_for(GetParam()));
    ASSERT_TRUE(rig_->make_compressed()) << errno;
    block_ = 16 * rig_->vol->cluster_bytes;
  }
  std::unique_ptr<Rig> rig_;
  s64 block_ = 0;
};

TEST_P(CompressWrite, TextPacksIntoFewerClustersAndReadsBackEverywhere) {
  Rig& r = *rig_;
  r.write(0, text(64 * 1024, 1));
  EXPECT_EQ(0, attr_flush_compressed(r.h)) << errno;
  EXPECT_EQ(r.model, r.read_all());
  const s64 blocks = 64 * 1024 / block_;
  const s64 chunks = block_ / 4096;
  s64 real = 0;
  for (s64 b = 0; b < blocks; ++b) {
    SCOPED_TRACE(b);
    const int k = r.real_clusters(b);
    EXPECT_GT(k, 0);
    EXPECT_LT(k, 16);
    real += k;
    const std::vector<int> sizes = r.chunk_sizes(b);
    ASSERT_EQ(static_cast<std::size_t>(chunks), sizes.size());
    s64 bytes = 2;
    for (int s : sizes) {
      EXPECT_GT(s, 6);
      EXPECT_LT(s, 0x1002);
      bytes += s;
    }
    EXPECT_EQ(k, (bytes + r.vol->cluster_bytes - 1) / r.vol->cluster_bytes);
  }
  EXPECT_EQ(real * r.vol->cluster_bytes, r.h->compressed_size);
  r.remount();
  EXPECT_EQ(r.model, r.read_all());
  EXPECT_EQ(real * r.vol->cluster_bytes, r.h->compressed_size);

  // sleuthkit reads the file the library wrote as it was written.
  r.close();
  TempFile img(static_cast<s64>(r.fd.memory().size()), "oak-compress-icat");
  img.write(0, r.fd.memory().data(), static_cast<s64>(r.fd.memory().size()));
  std::string icat_path;
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (icat_path.empty() && access((std::string(dir) + "icat").c_str(), X_OK) == 0)
      icat_path = std::string(dir) + "icat";
  OAK_REQUIRE(!icat_path.empty(), "sleuthkit's icat is not installed");
  const ProgramResult icat =
      run_program({icat_path, img.path(), std::to_string(kFileRecord)});
  ASSERT_EQ(0, icat.status);
  ASSERT_EQ(r.model.size(), icat.out.size());
  EXPECT_TRUE(std::memcmp(r.model.data(), icat.out.data(), r.model.size()) == 0);
}

TEST_P(CompressWrite, ZeroBlockBecomesAHoleMergedWithItsNeighbours) {
  Rig& r = *rig_;
  r.write(0, text(static_cast<std::size_t>(3 * block_), 2));
  const int k0 = r.real_clusters(0);
  const int k1 = r.real_clusters(1);
  const s64 before = r.h->compressed_size;
  r.write(block_, Bytes(static_cast<std::size_t>(block_), 0));
  EXPECT_EQ(0, r.real_clusters(1));
  EXPECT_TRUE(r.chunk_sizes(1).empty());
  EXPECT_EQ(before - k1 * r.vol->cluster_bytes, r.h->compressed_size);
  // One hole from block 0's compressed end to block 2's start.
  bool merged = false;
  for (const RunEntry& e : r.runs())
    if (e.lcn == RUN_HOLE && e.vcn == k0 && e.length == 32 - k0) merged = true;
  EXPECT_TRUE(merged);
  EXPECT_EQ(r.model, r.read_all());
  r.remount();
  EXPECT_EQ(r.model, r.read_all());
}

TEST_P(CompressWrite, OneCallWritesUpToTheBlockBoundary) {
  Rig& r = *rig_;
  r.write(0, text(static_cast<std::size_t>(block_ - 10), 16));
  const Bytes more = text(100, 17);
  EXPECT_EQ(10, attr_write_at(r.h, block_ - 10, 100, more.data()));
  // The value grew to the whole write; what lies past the bytes written
  // reads as zeros until a next call writes it.
  EXPECT_EQ(block_ + 90, r.h->data_size);
  EXPECT_EQ(block_, r.h->initialized_size);
  r.model.insert(r.model.end(), more.begin(), more.begin() + 10);
  r.model.resize(static_cast<std::size_t>(block_ + 90), 0);
  EXPECT_LT(r.real_clusters(0), 16);  // the write reached the block's end
  EXPECT_EQ(r.model, r.read_all());
}

TEST_P(CompressWrite, RandomDataStaysPlain) {
  Rig& r = *rig_;
  r.write(0, noise(static_cast<std::size_t>(2 * block_), 3));
  EXPECT_EQ(0, attr_flush_compressed(r.h)) << errno;
  EXPECT_EQ(16, r.real_clusters(0));
  EXPECT_EQ(16, r.real_clusters(1));
  r.remount();
  EXPECT_EQ(r.model, r.read_all());
}

TEST_P(CompressWrite, RewritingPartOfABlockKeepsTheRestAndPacksAgain) {
  Rig& r = *rig_;
  r.write(0, text(static_cast<std::size_t>(2 * block_), 4));
  ASSERT_LT(r.real_clusters(0), 16);
  ASSERT_LT(r.real_clusters(1), 16);
  // Inside block 0: the block is rewritten plain with the old bytes
  // around the new ones.
  r.write(block_ / 2, text(100, 5));
  EXPECT_EQ(16, r.real_clusters(0));
  EXPECT_EQ(r.model, r.read_all());
  // A write that reaches the block's end packs it again.
  r.write(block_ - 300, text(300, 6));
  EXPECT_LT(r.real_clusters(0), 16);
  EXPECT_EQ(r.model, r.read_all());
  // Inside the last block: plain until the flush packs it.
  r.write(block_ + 1000, text(10, 7));
  EXPECT_EQ(16, r.real_clusters(1));
  EXPECT_EQ(0, attr_flush_compressed(r.h)) << errno;
  EXPECT_LT(r.real_clusters(1), 16);
  EXPECT_EQ(r.model, r.read_all());
  r.remount();
  EXPECT_EQ(r.model, r.read_all());
}

TEST_P(CompressWrite, WritesPastTheEndLeaveHolesAndFlushClosesTheLastBlock) {
  Rig& r = *rig_;
  r.write(100, text(50, 8));
  // Far past the end: the blocks between are a hole, the gap reads zeros.
  const s64 far = 5 * block_ + 123;
  r.write(far, text(500, 9));
  EXPECT_EQ(far + 500, r.h->data_size);
  EXPECT_EQ(far + 500, r.h->initialized_size);
  for (s64 b = 1; b < 5; ++b) EXPECT_EQ(0, r.real_clusters(b)) << b;
  EXPECT_EQ(16, r.real_clusters(5));  // written plain, not closed yet
  EXPECT_EQ(0, attr_flush_compressed(r.h)) << errno;
  EXPECT_LT(r.real_clusters(5), 16);
  EXPECT_EQ(r.model, r.read_all());
  r.remount();
  EXPECT_EQ(r.model, r.read_all());
  // An empty write past the end still fills the gap.
  const s64 end = r.h->data_size;
  u8 byte = 0;
  EXPECT_EQ(0, attr_write_at(r.h, end + 10, 0, &byte));
  EXPECT_EQ(end + 10, r.h->initialized_size);
  r.model.resize(static_cast<std::size_t>(end + 10), 0);
  EXPECT_EQ(r.model, r.read_all());
}

TEST_P(CompressWrite, ReadOnlyVolumeWritesNoClusters) {
  Rig& r = *rig_;
  r.write(0, text(static_cast<std::size_t>(block_), 10));
  const Bytes disk = r.fd.memory();
  r.vol->state_bits |= VS_READ_ONLY;
  const Bytes more = text(200, 11);
  EXPECT_EQ(200, attr_write_at(r.h, 10, 200, more.data()));
  EXPECT_EQ(0, attr_flush_compressed(r.h));
  r.vol->state_bits &= ~static_cast<u32>(VS_READ_ONLY);
  const s64 lcn = attr_cluster_of(r.h, 0);
  ASSERT_GE(lcn, 0);
  const s64 at = lcn * r.vol->cluster_bytes;
  EXPECT_TRUE(std::memcmp(disk.data() + at, r.fd.memory().data() + at,
                          static_cast<std::size_t>(r.vol->cluster_bytes)) == 0);
}

INSTANTIATE_TEST_SUITE_P(Clusters, CompressWrite,
                         ::testing::Values("4096", "512"),
                         [](const auto& info) {
                           return std::string("c") + info.param;
                         });

// A stream of the compressed file keeps the compression state its record
// has: an empty plain one is written plain (its record never says
// otherwise, so packed blocks would read back as neither the library nor
// sleuthkit reads them), and a new stream whose value spans several blocks
// is made whole, compressed.
TEST_P(CompressWrite, StreamsKeepTheirRecordsCompressionState) {
  Rig& r = *rig_;
  Inode* ino = r.ino;
  const std::vector<u16> plain = {'p'};
  ASSERT_GE(attr_record_insert_runs(ino, AT_DATA, plain.data(), 1, 0, 8, 0), 0);
  AttrHandle* h = attr_acquire(ino, AT_DATA, plain.data(), 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data_flags & ADF_COMPRESSION_MASK, 0);
  const Bytes plain_bytes = text(static_cast<std::size_t>(2 * block_), 31);
  for (s64 done = 0; done < static_cast<s64>(plain_bytes.size());) {
    const s64 n = attr_write_at(h, done, static_cast<s64>(plain_bytes.size()) - done,
                                plain_bytes.data() + done);
    ASSERT_GT(n, 0) << errno;
    done += n;
  }
  attr_release(h);
  const std::vector<u16> big = {'b', 'i', 'g'};
  const Bytes big_bytes = text(static_cast<std::size_t>(3 * block_ + 100), 32);
  ASSERT_EQ(attr_create(ino, AT_DATA, big.data(), 3, big_bytes.data(),
                        static_cast<s64>(big_bytes.size())),
            0)
      << errno;
  r.remount();
  for (const auto& [name, want, method] :
       {std::tuple{plain, plain_bytes, 0}, std::tuple{big, big_bytes, 1}}) {
    AttrHandle* s = attr_acquire(r.ino, AT_DATA, name.data(),
                                 static_cast<u32>(name.size()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data_flags & ADF_COMPRESSION_MASK, method);
    Bytes got(static_cast<std::size_t>(s->data_size));
    EXPECT_EQ(attr_read_at(s, 0, s->data_size, got.data()), s->data_size);
    EXPECT_EQ(got, want);
    attr_release(s);
  }
}

// Every device write, and every read, of a rewrite of compressed blocks
// failing in turn:
// the volume stays consistent and the file holds its old bytes or, inside
// the range written, the new ones.
TEST(CompressWriteFaults, EveryFailingWriteLeavesTheOldOrTheNewBytes) {
  for (const char* cluster : {"4096", "512"}) {
    Bytes image;
    Bytes before;
    {
      Rig r(image_for(cluster));
      ASSERT_TRUE(r.make_compressed()) << errno;
      r.write(0, text(static_cast<std::size_t>(32 * r.vol->cluster_bytes), 12));
      r.close();
      image = r.fd.memory();
      before = r.model;
    }
    // The end of block 0 (packed again from its old bytes and the new
    // ones) and the start of block 1 (rewritten plain).
    const s64 first = 16 * (cluster[0] == '4' ? 4096 : 512) - 5000;
    const Bytes data = text(9000, 13);
    for (FaultDevice::Slot slot : {FaultDevice::kPwrite, FaultDevice::kPread}) {
    int nth = 1;
    for (; nth < 200; ++nth) {
      SCOPED_TRACE(std::string(cluster) +
                   (slot == FaultDevice::kPwrite ? " write " : " read ") +
                   std::to_string(nth));
      Rig r(image);
      ASSERT_TRUE(r.mount()) << errno;
      const int base = r.fd.calls(slot);
      r.fd.fail(slot, base + nth, EIO);
      s64 done = 0;
      while (done < static_cast<s64>(data.size())) {
        const s64 n = attr_write_at(r.h, first + done,
                                    static_cast<s64>(data.size()) - done,
                                    data.data() + done);
        if (n <= 0) break;
        done += n;
      }
      const bool reached = r.fd.calls(slot) >= base + nth;
      r.fd.clear_faults();
      r.remount();
      const Bytes got = r.read_all();
      ASSERT_EQ(before.size(), got.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        const bool inside = static_cast<s64>(i) >= first &&
                            static_cast<s64>(i) < first + 9000;
        if (got[i] != before[i] &&
            (!inside || got[i] != data[i - static_cast<std::size_t>(first)])) {
          ADD_FAILURE() << "byte " << i << " is " << int(got[i]);
          break;
        }
      }
      if (!reached || HasFailure()) break;
    }
    EXPECT_GT(nth, 3);
    EXPECT_LT(nth, 200);
    }
  }
}

// A write far past the end whose zeros in front fail at any device call:
// the file holds its old bytes and zeros after them (the first zero write
// failing leaves the sizes as they were), or the whole write.
TEST(CompressWriteFaults, FailedZeroGapKeepsTheOldSizes) {
  for (const char* cluster : {"4096", "512"}) {
    Bytes image;
    Bytes before;
    {
      Rig r(image_for(cluster));
      ASSERT_TRUE(r.make_compressed()) << errno;
      r.write(0, text(5000, 14));
      r.close();
      image = r.fd.memory();
      before = r.model;
    }
    const s64 block = 16 * (cluster[0] == '4' ? 4096 : 512);
    const s64 far = 3 * block + 10;
    const Bytes data = text(100, 15);
    Bytes after = before;
    after.resize(static_cast<std::size_t>(far), 0);
    after.insert(after.end(), data.begin(), data.end());
    for (FaultDevice::Slot slot : {FaultDevice::kPwrite, FaultDevice::kPread}) {
      int nth = 1;
      for (; nth < 100; ++nth) {
        SCOPED_TRACE(std::string(cluster) +
                     (slot == FaultDevice::kPwrite ? " write " : " read ") +
                     std::to_string(nth));
        Rig r(image);
        ASSERT_TRUE(r.mount()) << errno;
        const int base = r.fd.calls(slot);
        r.fd.fail(slot, base + nth, EIO);
        const s64 n = attr_write_at(r.h, far, 100, data.data());
        const bool reached = r.fd.calls(slot) >= base + nth;
        r.fd.clear_faults();
        if (n != 100) {
          EXPECT_EQ(-1, n);
          // The first zero write failing leaves the sizes alone; a later
          // step leaves the zeros written so far, and nothing else.
          if (nth == 1) {
            EXPECT_EQ(5000, r.h->data_size);
            EXPECT_EQ(5000, r.h->initialized_size);
          }
          EXPECT_LE(r.h->initialized_size, r.h->data_size);
          EXPECT_LT(r.h->data_size, far + 100);
        }
        r.remount();
        const Bytes got = r.read_all();
        if (n == 100) {
          EXPECT_EQ(after, got);
        } else {
          Bytes zeros_after = before;
          zeros_after.resize(got.size(), 0);
          EXPECT_EQ(zeros_after, got);
        }
        if (!reached || HasFailure()) break;
      }
      EXPECT_GT(nth, 1);
      EXPECT_LT(nth, 100);
    }
  }
}

// A rewrite of the fixture's compressed file stopped at every write, on
// each geometry: the end of its first block (packed again from its old
// bytes and the new ones) and the start of the second. Every byte of the
// file is its old one or, inside the range written, its new one.
class CompressStops : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CompressStops, BlockRewrite) {
  const FixtureImage& fx = sweep_fixture(OAKFORM_PATH, GetParam());
  const FixtureFile* f = fx.fv.file_labelled("compressed");
  ASSERT_TRUE(f) << "no compressed file on this geometry";
  const u64 record = f->record;
  const Bytes before = f->streams.at(0).content;
  s64 block = 0;
  {
    // The file's compression block, in bytes.
    FaultDevice fd(static_cast<s64>(fx.bytes.size()));
    std::memcpy(fd.memory().data(), fx.bytes.data(), fx.bytes.size());
    Volume* vol = vol_attach_device(fd.dev(), 0);
    ASSERT_TRUE(vol);
    Inode* ni = inode_fetch(vol, record);
    ASSERT_TRUE(ni);
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->data_flags & ADF_COMPRESSION_MASK, ADF_COMPRESSED);
    block = h->cblock_size;
    attr_release(h);
    EXPECT_EQ(inode_release(ni), 0);
    vol_teardown(vol);
  }
  struct Case {
    const char* what;
    s64 first;
    std::size_t bytes;
    bool flush;  // the stream closed after the write
  };
  const Case cases[] = {
      {"compressed block rewrite", block - 5000, 9000, false},
      {"last block rewritten and closed",
       static_cast<s64>(before.size()) - 3000, 100, true},
  };
  for (const Case& c : cases) {
    const s64 first = c.first;
    const std::size_t len = c.bytes;
    const bool flush = c.flush;
    const Bytes data = text(len, 21);
    Bytes after = before;
    std::copy(data.begin(), data.end(), after.begin() + first);
    StopSweepOp op;
    op.what = c.what;
    op.touched_records = {record};
    op.run = [record, first, data, flush](Volume* vol) {
      Inode* ni = inode_fetch(vol, record);
      if (!ni) return;
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      for (s64 done = 0; h && done < static_cast<s64>(data.size());) {
        const s64 n = attr_write_at(h, first + done,
                                    static_cast<s64>(data.size()) - done,
                                    data.data() + done);
        if (n <= 0) break;
        done += n;
      }
      if (h && flush) attr_flush_compressed(h);
      attr_release(h);
      release_for_good(ni);
    };
    op.touched_state = [record, first, len, before, after](Volume* vol) {
      Inode* ni = inode_fetch(vol, record);
      if (!ni) return std::string("the file does not open");
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      Bytes got(before.size());
      const s64 n = h ? attr_read_at(h, 0, static_cast<s64>(got.size()),
                                     got.data())
                      : -1;
      const s64 size = h ? h->data_size : -1;
      attr_release(h);
      release_for_good(ni);
      if (size != static_cast<s64>(before.size()))
        return "data size " + std::to_string(size);
      if (n != size) return "read " + std::to_string(n);
      for (std::size_t i = 0; i < got.size(); ++i) {
        const bool inside = static_cast<s64>(i) >= first &&
                            static_cast<s64>(i) < first + static_cast<s64>(len);
        if (got[i] != before[i] && (!inside || got[i] != after[i]))
          return "byte " + std::to_string(i) + " is neither old nor new";
      }
      return std::string();
    };
    stop_sweep(fx.bytes, fx.fv, op, OAKRUN_PATH);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, CompressStops,
    ::testing::Range<std::size_t>(0, sweep_geometries().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(sweep_geometries()[info.param].name);
    });

}  // namespace
}  // namespace oak::testing
