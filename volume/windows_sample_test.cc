/*
 * Walks a sample volume image from its boot sector down, running the checker's own predicates on
 * what it finds. The boot sector gives the record, cluster and index block sizes, which fill a
 * Volume by hand; record 0 then gives the runlist that locates each later record. A single search
 * context is re-aimed at every in-use record, and its attributes lead on to index nodes and the
 * two journal restart pages. Fixups must be removed before a record or index block is checked.
 * Counters at the end prove that the loops really visited something.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/index.h"
#include "attrs/unicode.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/journal_restart.h"

// --- A volume Windows made: every record it holds verifies, every attribute
// walks, every directory node passes the node check, and both restart pages
// pass the journal's checks. A false alarm here would make the checker
// "repair" a healthy volume.
namespace oak {
namespace {

// Byte offset on the volume of byte `pos` of a non-resident attribute.
s64 volume_offset(const RunEntry* rl, s64 pos, u32 cluster) {
  // With 4096-byte clusters, pos 10000 is VCN 2 plus 1808 bytes; a run mapping VCN 0 to LCN 100
  // gives 102 * 4096 + 1808 = 419600. The list ends at a zero-length run, and a hole (negative
  // LCN) or an unmapped position gives -1.
  const s64 vcn = pos / cluster;
  for (const RunEntry* r = rl; r->length; ++r)
    if (vcn >= r->vcn && vcn < r->vcn + r->length && r->lcn >= 0)
      return (r->lcn + (vcn - r->vcn)) * cluster + pos % cluster;
  return -1;
}

TEST(MftWindowsVolume, RecordsNodesAndRestartPagesPassTheChecks) {
  std::unique_ptr<testing::TempFile> unpacked =
      testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(unpacked, "could not unpack testdata/" << testing::kWindowsSmallVolume);
  const testing::TempFile& img = *unpacked;
  // Read piece by piece: the whole image would cost 256 MiB of memory.
  ASSERT_GT(img.size(), 1 << 20);
  const std::vector<u8> boot_sector = img.read(0, 512);
  ASSERT_EQ(512u, boot_sector.size());
  const u8* boot = boot_sector.data();
  const u32 cluster = le_u16(boot, 0x0b) * static_cast<u32>(boot[0x0d]);
  // The byte is signed: a positive value counts clusters, a negative one is a power of two in
  // bytes. 0xF6 reads as -10, so records are 1 << 10 = 1024 bytes. The index block size at 0x44 is
  // coded the same way.
  const s8 cpr = static_cast<s8>(boot[0x40]);
  const u32 record_bytes = cpr > 0 ? cpr * cluster : 1u << -cpr;
  const s8 cpi = static_cast<s8>(boot[0x44]);
  const u32 index_bytes = cpi > 0 ? cpi * cluster : 1u << -cpi;
  const s64 mft_pos = le_s64(boot, 0x30) * cluster;
  int cluster_shift = 0;
  while ((1u << cluster_shift) < cluster) ++cluster_shift;

  std::unique_ptr<Volume, void (*)(void*)> vol(vol_new(), std::free);
  ASSERT_TRUE(vol);
  vol->version_major = 3;
  vol->version_minor = 1;
  vol->record_bytes = record_bytes;
  vol->cluster_bytes = cluster;
  vol->cluster_shift = static_cast<u8>(cluster_shift);
  vol->upcase_units = uni_make_default_upcase(&vol->upcase_table);

  auto read_record = [&](s64 pos, std::vector<u8>& rec) {
    rec = img.read(pos, record_bytes);
    return rec.size() == record_bytes &&
           util_fixup_remove(rec.data(), record_bytes) == 0;
  };
  // $MFT's own runlist from record 0.
  std::vector<u8> rec;
  ASSERT_TRUE(read_record(mft_pos, rec));
  ASSERT_EQ(0, mft_record_verify(vol.get(), 0, rec.data()));
  Inode inode{};
  inode.volume = vol.get();
  inode.record = rec.data();
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> s(
      attr_search_new(&inode, nullptr), attr_search_free);
  ASSERT_EQ(0, attr_seek(AT_DATA, EmptyName, 0, 0, 0, nullptr, 0, s.get()));
  // Size and runlist are taken now because the search context is moved to other records below.
  const s64 mft_size = AttrHeader::data_size(s->attr);
  std::unique_ptr<RunEntry, void (*)(void*)> mft_runs(
      runlist_from_pairs(3, cluster_shift, s->attr, nullptr), std::free);
  ASSERT_TRUE(mft_runs);

  const u8 kI30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  int in_use = 0, attrs = 0, nodes = 0, restart_pages = 0;
  // Positions go through the runlist since the table may be fragmented.
  for (s64 n = 0; n * record_bytes < mft_size; ++n) {
    const s64 pos = volume_offset(mft_runs.get(), n * record_bytes, cluster);
    ASSERT_GE(pos, 0);
    rec = img.read(pos, record_bytes);
    ASSERT_EQ(record_bytes, rec.size()) << n;
    if (!FileRecord::is_file(rec.data())) continue;
    ASSERT_EQ(0, util_fixup_remove(rec.data(), record_bytes)) << n;
    // Every record Windows laid out passes the record check, in use or not.
    ASSERT_EQ(0, mft_record_verify(vol.get(), 0, rec.data())) << n;
    // Free records are verified above, but their attributes are not walked.
    if (!(FileRecord::flags(rec.data()) & FR_IN_USE)) continue;
    ++in_use;
    SCOPED_TRACE(::testing::Message() << "record " << n);
    // The read above replaced the buffer, so the inode must point at the new bytes before the
    // search restarts.
    inode.record = rec.data();
    attr_search_init(s.get(), &inode, nullptr);
    while (attr_seek(AT_UNUSED, nullptr, 0, 0, 0, nullptr, 0, s.get()) == 0) {
      ++attrs;
      const u8* a = s->attr;
      if (AttrHeader::type(a) == AT_INDEX_ROOT) {
        const u8* v = AttrHeader::value(a);
        const bool names = IndexRootValue::indexed_type(v) == AT_FILE_NAME;
        // The node starts 16 bytes into the root value, so only the remaining length may be used
        // as its bound.
        EXPECT_TRUE(index_node_sane(IndexRootValue::node(v),
                                    AttrHeader::value_length(a) - 16, names));
        ++nodes;
      }
      if (AttrHeader::type(a) == AT_INDEX_ALLOCATION) {
        // $I30 keys are file names; $SII, $SDH, $O, $R are view keys.
        const bool names = AttrHeader::name_units(a) == 4 &&
                           std::memcmp(AttrHeader::name(a), kI30, 8) == 0;
        std::unique_ptr<RunEntry, void (*)(void*)> runs(
            runlist_from_pairs(3, cluster_shift, a, nullptr), std::free);
        ASSERT_TRUE(runs);
        for (s64 b = 0; b < AttrHeader::data_size(a); b += index_bytes) {
          const s64 at = volume_offset(runs.get(), b, cluster);
          ASSERT_GE(at, 0);
          std::vector<u8> block = img.read(at, index_bytes);
          ASSERT_EQ(index_bytes, block.size());
          if (!IndxBlock::is_indx(block.data())) continue;  // unused block
          ASSERT_EQ(0, util_fixup_remove(block.data(), index_bytes));
          // The block header before the node takes 24 bytes: a 4096-byte block leaves 4072.
          EXPECT_TRUE(index_node_sane(IndxBlock::node(block.data()),
                                      index_bytes - 24, names));
          ++nodes;
        }
      }
      // Record 2 is $LogFile, whose restart pages sit at offsets 0 and 4096.
      if (n == 2 && AttrHeader::type(a) == AT_DATA) {
        std::unique_ptr<RunEntry, void (*)(void*)> runs(
            runlist_from_pairs(3, cluster_shift, a, nullptr), std::free);
        ASSERT_TRUE(runs);
        const s64 size = AttrHeader::data_size(a);
        for (s64 page_pos : {s64{0}, s64{4096}}) {
          const s64 at = volume_offset(runs.get(), page_pos, cluster);
          std::vector<u8> page = img.read(at, 4096);
          ASSERT_EQ(4096u, page.size());
          // These two checks take the page as stored, fixups still in place; the client lists are
          // read only after removal.
          EXPECT_EQ(1, jrnl_restart_header_ok(page.data(), page_pos));
          EXPECT_EQ(1, jrnl_restart_area_ok(page.data(), size));
          ASSERT_EQ(0, util_fixup_remove(page.data(), 4096));
          EXPECT_EQ(1, jrnl_client_lists_ok(page.data(), page.size()));
          EXPECT_EQ(1, jrnl_restart_says_clean(nullptr, page.data()));
          ++restart_pages;
        }
      }
    }
    // The walk must stop by reaching the end marker, not by failing on a bad attribute.
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(FileRecord::kEndMarker, le_u32(s->attr, 0));
  }
  // Without these floors, a walk that found nothing would pass.
  EXPECT_GT(in_use, 24);
  EXPECT_GT(attrs, 3 * in_use);
  EXPECT_GE(nodes, 8);
  EXPECT_EQ(2, restart_pages);
  // The volume's deleter frees only the struct, so the table is released separately.
  std::free(vol->upcase_table);
}

}  // namespace
}  // namespace oak
