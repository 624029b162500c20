/*
 * Tests name lookup, path walking, parent references and listing against small directories that
 * the fixture builds in memory and on a test device. The tests describe an index as entries and
 * blocks, have the fixture store it, and compare what the functions return with that description.
 * Listings are gathered through a recording callback that can also stop at a chosen entry, which
 * is how resuming is tested. Damage is made by changing single fields of an index that was good
 * before. Record sizes and entry offsets are written out as numbers, so a change of the fixture's
 * layout has to be followed here.
 */
#include "attrs/dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attrs/index_fixture.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "core/owners.h"

namespace oak {
namespace {

using testing::DirFixture;
using testing::filename_key;
using testing::indx_block;
using testing::root_value;
using testing::TestEntry;

// Keeps the arguments of one callback; the name is copied because it is valid during the call
// only.
struct Listed {
  std::string name;
  u8 name_space;
  s64 position;
  u64 ref;
  u32 type;
};

struct Lister {
  std::vector<Listed> seen;
  // The default of -1 equals no index, so the listing runs to its end.
  int stop_at = -1;  // index in `seen` whose callback answers 1
};

int collect(void* data, const u16* name, u8 len, u8 name_space, s64 position,
            u64 ref, u32 type) {
  auto* l = static_cast<Lister*>(data);
  std::string s;
  // Narrows each unit to a char, which is enough for the ASCII names used in these tests.
  for (u8 i = 0; i < len; ++i) s += static_cast<char>(name[i]);
  l->seen.push_back({s, name_space, position, ref, type});
  // The entry is recorded before the answer is chosen, so the one that stops the listing is in
  // `seen` too. With stop_at 2 the third call returns 1.
  return static_cast<int>(l->seen.size()) - 1 == l->stop_at ? 1 : 0;
}

class Dir : public DirFixture {
 protected:
  void SetUp() override {
    DirFixture::SetUp();
    // dir_emit_entry folds names only when this table exists. It is made from the upcase table, so
    // the base SetUp has to run first.
    vol_->lowcase_table = uni_make_inverse_table(vol_->upcase_table,
                                                 vol_->upcase_units);
    ASSERT_TRUE(vol_->lowcase_table);
  }
  void TearDown() override {
    // The table belongs to this class. It is freed and cleared while the volume still exists,
    // before the base class takes that down.
    std::free(vol_->lowcase_table);
    vol_->lowcase_table = nullptr;
    DirFixture::TearDown();
  }
  // Pairs the result with errno, or with 0 on success, so that one comparison covers both. errno
  // is cleared first so that a value left from earlier cannot pass for this call's.
  std::pair<u64, int> lookup(const std::string& name) {
    std::vector<u16> u(name.begin(), name.end());
    errno = 0;
    const u64 r = dir_lookup_utf16(&dir_, u.data(), static_cast<int>(u.size()));
    return {r, r == ~u64{0} ? errno : 0};
  }
  // The whole listing from position 0; the names only.
  std::vector<std::string> list_names() {
    Lister l;
    s64 pos = 0;
    EXPECT_EQ(0, dir_list(&dir_, &pos, &l, collect)) << errno;
    std::vector<std::string> v;
    for (const Listed& x : l.seen) v.push_back(x.name);
    return v;
  }
  // What the listing must show: root entries, then blocks by number.
  std::vector<std::string> index_order() {
    // An entry with an empty key is the end entry of its node and has no name to show. This order
    // is not sorted: names in the root come before smaller ones in the blocks.
    std::vector<std::string> v = {".", ".."};
    for (const TestEntry& t : root_entries_)
      if (!t.key.empty()) v.push_back(name_of(t));
    for (const auto& b : blocks_)
      for (const TestEntry& t : b)
        if (!t.key.empty()) v.push_back(name_of(t));
    return v;
  }
};

TEST_F(Dir, EveryNameOfAThreeLevelIndexIsFoundWithItsFullReference) {
  const std::vector<std::string> all = names(100);
  make_dir(all, 3);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(std::make_pair(ref_of(i), 0), lookup(all[i])) << all[i];
    const u64 by_text = dir_lookup_text(&dir_, all[i].c_str());
    EXPECT_EQ(ref_of(i), by_text) << all[i];
  }
  struct Case {
    const char* name;
    int err;
  };
  // "a" and "zzz" fall at the two ends of the index; the others share the beginning of stored
  // names, so a comparison that stopped at the shorter length would wrongly find them.
  const Case absent[] = {
      {"a", ENOENT}, {"zzz", ENOENT}, {"name0000", ENOENT}, {"name05", ENOENT},
      {"name1000", ENOENT},
  };
  for (const Case& c : absent) {
    EXPECT_EQ(std::make_pair(~u64{0}, c.err), lookup(c.name)) << c.name;
    errno = 0;
    EXPECT_EQ(~u64{0}, dir_lookup_text(&dir_, c.name));
    EXPECT_EQ(c.err, errno) << c.name;
  }
}

TEST_F(Dir, CaseIsIgnoredUnlessTheVolumeIsCaseSensitive) {
  make_dir({"a", "Alpha", "beta"}, 4);  // in collation order
  vol_->state_bits &= ~VS_CASE_SENSITIVE;
  EXPECT_EQ(ref_of(0), lookup("A").first);
  EXPECT_EQ(ref_of(1), lookup("ALPHA").first);
  EXPECT_EQ(ref_of(2), dir_lookup_text(&dir_, "BeTa"));
  // The index is not rebuilt: the case mode is read from the volume at each lookup, so the same
  // entries now answer differently.
  vol_->state_bits |= VS_CASE_SENSITIVE;
  EXPECT_EQ(std::make_pair(~u64{0}, ENOENT), lookup("A"));
  EXPECT_EQ(std::make_pair(~u64{0}, ENOENT), lookup("ALPHA"));
  EXPECT_EQ(ref_of(1), lookup("Alpha").first);
  EXPECT_EQ(~u64{0}, dir_lookup_text(&dir_, "BeTa"));
}

TEST_F(Dir, ArgumentsAreChecked) {
  make_dir({"a"}, 4);
  const u16 a = 'a';
  struct Case {
    Inode* dir;
    const u16* name;
    int len;
  };
  // A length of 0 and a negative one are both refused before the name is read.
  const Case cases[] = {{nullptr, &a, 1}, {&dir_, nullptr, 1}, {&dir_, &a, 0},
                        {&dir_, &a, -1}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(~u64{0}, dir_lookup_utf16(c.dir, c.name, c.len));
    EXPECT_EQ(EINVAL, errno);
  }
  errno = 0;
  EXPECT_EQ(~u64{0}, dir_lookup_text(&dir_, nullptr));
  EXPECT_EQ(EINVAL, errno);
  s64 pos = 0;
  Lister l;
  errno = 0;
  EXPECT_EQ(-1, dir_list(&dir_, nullptr, &l, collect));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, dir_list(&dir_, &pos, &l, nullptr));
  EXPECT_EQ(EINVAL, errno);
  // Takes the directory flag away and leaves the record in use. It comes after the other listing
  // cases because later listings of this record would fail with ENOTDIR.
  FileRecord::set_flags(dir_rec_.data(), FR_IN_USE);
  errno = 0;
  EXPECT_EQ(-1, dir_list(&dir_, &pos, &l, collect));
  EXPECT_EQ(ENOTDIR, errno);
  errno = 0;
  EXPECT_EQ(~u64{0}, dir_parent_reference(nullptr));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(Dir, ListingFollowsTheIndexAndResumesAtTheEntryThatStoppedIt) {
  const std::vector<std::string> all = names(60);
  make_dir(all, 3);
  const std::vector<std::string> want = index_order();
  EXPECT_EQ(want, list_names());

  Lister l;
  s64 pos = 0;
  ASSERT_EQ(0, dir_list(&dir_, &pos, &l, collect));
  // The record size of 1024 plus the allocation, which is one kBlock for each block.
  const s64 end = 1024 + static_cast<s64>(blocks_.size()) * kBlock;
  EXPECT_EQ(end, pos);
  // "." and ".." carry the directory's and its parent's references.
  EXPECT_EQ(dir_ref(), l.seen[0].ref);
  EXPECT_EQ(parent_ref_, l.seen[1].ref);
  EXPECT_EQ(0, l.seen[0].position);
  EXPECT_EQ(1, l.seen[1].position);
  // Positions rise; root entries below the record size, block entries at
  // record size + the block's byte position + the offset in the block.
  for (size_t i = 1; i < l.seen.size(); ++i)
    EXPECT_LT(l.seen[i - 1].position, l.seen[i].position);
  // The end entry is counted in root_entries_ but not listed, hence the 1 taken off. Since "." and
  // ".." come first, the last root name is at 2 + in_root - 1 and the first block name directly
  // after it.
  const size_t in_root = root_entries_.size() - 1;
  EXPECT_LT(l.seen[2 + in_root - 1].position, 1024);
  EXPECT_EQ(1024 + 64, l.seen[2 + in_root].position);  // block 0, first entry
  EXPECT_EQ(4u, l.seen[0].type);
  EXPECT_EQ(4u, l.seen[1].type);
  for (size_t i = 2; i < l.seen.size(); ++i)
    EXPECT_EQ(8u, l.seen[i].type) << l.seen[i].name;

  // Stopping at every entry in turn, then going on from there, shows that
  // entry again and then the rest.
  for (size_t stop = 0; stop < want.size(); ++stop) {
    Lister part;
    part.stop_at = static_cast<int>(stop);
    s64 p = 0;
    errno = 0;
    // A stop by the callback returns -1 just as a failure does; the position tells where to go on.
    ASSERT_EQ(-1, dir_list(&dir_, &p, &part, collect));
    EXPECT_EQ(l.seen[stop].position, p) << stop;
    Lister rest;
    ASSERT_EQ(0, dir_list(&dir_, &p, &rest, collect));
    ASSERT_FALSE(rest.seen.empty());
    EXPECT_EQ(want[stop], rest.seen.front().name);
    // The entry that stopped the first call is shown again, so nothing is lost: of 62 names, a
    // stop at index 5 leaves 57.
    EXPECT_EQ(want.size() - stop, rest.seen.size());
  }
  // At the end, nothing more.
  Lister none;
  // `pos` still holds the end value from the first full listing.
  EXPECT_EQ(0, dir_list(&dir_, &pos, &none, collect));
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(Dir, ListingOfARootOnlyDirectoryEndsAtTheRecordSize) {
  make_dir({"b", "c"}, 4);
  Lister l;
  s64 pos = 0;
  ASSERT_EQ(0, dir_list(&dir_, &pos, &l, collect));
  // Without index blocks the end value is the record size alone.
  EXPECT_EQ(1024, pos);
  ASSERT_EQ(4u, l.seen.size());
  EXPECT_EQ("b", l.seen[2].name);
  // The node header starts 16 bytes into the root value and its first entry another 16 bytes on.
  // Positions count from the start of the value, not of the node.
  EXPECT_EQ(16 + 16, l.seen[2].position);  // first entry of the root node
}

TEST_F(Dir, ListingStartsInsideABlockAtTheBitOfThatBlock) {
  const std::vector<std::string> all = names(60);
  make_dir(all, 3);
  // Clear the bit of block 1: its names disappear from the listing.
  Lister full;
  s64 pos = 0;
  ASSERT_EQ(0, dir_list(&dir_, &pos, &full, collect));
  // Steps from attribute to attribute by length with no test for the end, so the directory must
  // have a bitmap; this one has index blocks and therefore does.
  u8* a = dir_rec_.data() + FileRecord::first_attr_offset(dir_rec_.data());
  while (AttrHeader::type(a) != AT_BITMAP) a += AttrHeader::length(a);
  // Bit 1 of the first byte stands for block 1. The block itself stays intact on the device, so
  // only the bitmap can keep its names out.
  a[AttrHeader::value_offset(a)] &= static_cast<u8>(~0x2u);
  std::vector<std::string> want;
  for (const Listed& x : full.seen) {
    // A position of 1024 + kBlock + 64 gives block 1. Positions in the root and those of the dots
    // give -1 and are kept.
    const s64 block = x.position >= 1024 ? (x.position - 1024) / kBlock : -1;
    if (block != 1) want.push_back(x.name);
  }
  EXPECT_EQ(want, list_names());
  // Starting at the second entry of block 2 shows it and what follows.
  const s64 start = 1024 + 2 * kBlock + 64 + 1;  // inside its first entry
  // The start is offset 65 in block 2 while its first entry is at 64, so that entry falls before
  // the start and the second one is the first shown.
  want.clear();
  for (const Listed& x : full.seen)
    if (x.position >= start) want.push_back(x.name);
  Lister l;
  s64 p = start;
  ASSERT_EQ(0, dir_list(&dir_, &p, &l, collect));
  std::vector<std::string> got;
  for (const Listed& x : l.seen) got.push_back(x.name);
  EXPECT_EQ(want, got);
  // Two empty lists would also be equal, so this makes sure that something was compared.
  EXPECT_FALSE(want.empty());
}

TEST_F(Dir, ListingShowsSystemAndHiddenNamesOnlyWhenAsked) {
  // Names of records 0..15 (5 is the root's own entry), a hidden one and a
  // directory.
  std::vector<TestEntry> e;
  // Adds entries in the order of the calls, without sorting, so the calls below have to be in
  // collation order.
  auto add = [&](const std::string& name, u64 record, u32 attrs) {
    e.push_back({filename_key(name, dir_ref(), attrs), mref_make(record, 1),
                 -1});
  };
  // The "." expected in each case comes from dir_list itself. If this entry were shown as well,
  // there would be two.
  add(".", 5, FA_HAS_NAME_INDEX);
  add("$MFT", 0, FA_HIDDEN | FA_SYSTEM);
  add("$Secure", 9, FA_HIDDEN | FA_SYSTEM);
  add("Dir", 40, FA_HAS_NAME_INDEX);
  add("Hidden", 41, FA_HIDDEN);
  add("Plain", 42, FA_ARCHIVE);
  add("Sys", 43, FA_SYSTEM);
  // An entry with no key closes the node.
  e.push_back({});
  blocks_.clear();
  write_record(root_value(e, kBlock));
  struct Case {
    u32 bits;
    std::vector<std::string> shown;
  };
  // Names are expected in lower case because the volume ignores case in all rows but the last.
  // "$mft" is hidden, yet VS_LIST_SYSTEM alone shows it, and "sys" needs no bit, since its record
  // number is above 15.
  const Case cases[] = {
      {0, {".", "..", "dir", "plain", "sys"}},
      {VS_LIST_HIDDEN, {".", "..", "dir", "hidden", "plain", "sys"}},
      {VS_LIST_SYSTEM,
       {".", "..", "$mft", "$secure", "dir", "plain", "sys"}},
      {VS_LIST_SYSTEM | VS_LIST_HIDDEN,
       {".", "..", "$mft", "$secure", "dir", "hidden", "plain", "sys"}},
      // Case-sensitive: the names as stored.
      {VS_CASE_SENSITIVE, {".", "..", "Dir", "Plain", "Sys"}},
  };
  for (const Case& c : cases) {
    // Replaces all the state bits, so nothing carries over from the row before.
    vol_->state_bits = c.bits;
    EXPECT_EQ(c.shown, list_names()) << c.bits;
  }
  vol_->state_bits = 0;
  Lister l;
  s64 pos = 0;
  ASSERT_EQ(0, dir_list(&dir_, &pos, &l, collect));
  EXPECT_EQ(4u, l.seen[2].type);  // Dir
  EXPECT_EQ(8u, l.seen[3].type);  // Plain
  EXPECT_EQ(0u, l.seen[4].type);  // Sys
  EXPECT_EQ(mref_make(40, 1), l.seen[2].ref);
}

// Damage that lookups and listings both refuse.
TEST_F(Dir, DamagedIndexesGiveEio) {
  const std::vector<std::string> all = names(40);
  make_dir(all, 3);
  const std::vector<u8> good_rec = dir_rec_;
  const auto good_blocks = blocks_;
  // Puts back the record and every block, so that each case has its own damage and no other.
  auto restore = [&] {
    std::copy(good_rec.begin(), good_rec.end(), dir_rec_.begin());
    for (size_t i = 0; i < good_blocks.size(); ++i)
      store_block(
          indx_block(kBlock, block_vcn(static_cast<s64>(i)), good_blocks[i]));
  };
  auto root = [&] { return root_in_record(); };
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool listing_fails;  // a listing reads every block but follows no child
  };
  // Offsets in the root value: 16 is the node header, 32 the first entry and 48 its key. In a
  // block the node header is at 24, the first entry at 64 and its key at 80. The torn block has a
  // bit flipped in the last two bytes of its first 512-byte sector, where NTFS keeps the update
  // sequence number that is compared on reading.
  const Case cases[] = {
      {"root used part past the record",
       [&] { IndexNodeHeader::set_index_length(root() + 16, 4000); }, true},
      {"root name longer than its key",
       [&] { root()[32 + 16 + FileNameValue::kNameLength] = 255; }, true},
      {"root key longer than its entry",
       [&] { IndexKeyEntry::set_key_length(root() + 32, 400); }, true},
      {"root entry of length 0 without the end flag",
       [&] { IndexKeyEntry::set_length(root() + 32, 0); }, true},
      {"root block size not a power of two",
       [&] { le_put_u32(root(), IndexRootValue::kBlockSize, 4000); }, true},
      {"block with a wrong VCN",
       [&] {
         // Written straight to the place of block 0, so that the block found there is well formed
         // but claims the VCN of block 1.
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good_blocks[0]);
         le_put_s64(b.data(), IndxBlock::kVcn, block_vcn(1));
         put_disk((kIndexLcn + block_vcn(0)) * kCluster, b);
       }, true},
      {"block torn",
       [&] { dev_->memory()[(kIndexLcn + block_vcn(0)) * kCluster + 510] ^= 1; }, true},
      {"block used part past its end",
       [&] {
         // The used length counts from the node header at 24, so a length of kBlock ends 24 bytes
         // past the block.
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good_blocks[0]);
         IndexNodeHeader::set_index_length(b.data() + 24, kBlock);
         store_block(b);
       }, true},
      {"block name longer than its key",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good_blocks[0]);
         b[64 + 16 + FileNameValue::kNameLength] = 255;
         store_block(b);
       }, true},
      {"cycle through the blocks",
       [&] {
         // Every entry of block 0 leads back to block 0, so the search returns there whichever
         // entry it stops at.
         std::vector<TestEntry> e = good_blocks[0];
         for (TestEntry& t : e) t.child = block_vcn(0);
         store_block(indx_block(kBlock, block_vcn(0), e));
       }, false},
  };
  for (const Case& c : cases) {
    restore();
    c.damage();
    // name000 lies in block 1 under block 0.
    EXPECT_EQ(std::make_pair(~u64{0}, EIO), lookup("name000")) << c.what;
    // A listing goes by the bitmap and never follows children, so the cycle does not disturb it.
    if (!c.listing_fails) continue;
    Lister l;
    s64 pos = 0;
    errno = 0;
    EXPECT_EQ(-1, dir_list(&dir_, &pos, &l, collect)) << c.what;
    EXPECT_EQ(EIO, errno) << c.what;
  }
  // The same lookup works again on the restored index, which shows that the failures came from the
  // damage.
  restore();
  EXPECT_EQ(ref_of(0), lookup("name000").first);
}

TEST_F(Dir, ChainsDeeperThanThirtyTwoLevelsGiveEio) {
  // Builds blocks that hold nothing but an end entry leading to the next block; the last one has
  // no child. Any name is thus sent through the whole chain.
  auto chain = [&](int length) {
    blocks_.assign(static_cast<size_t>(length), {});
    for (int i = 0; i < length; ++i) {
      TestEntry end;
      if (i + 1 < length) end.child = block_vcn(i + 1);
      blocks_[i] = {end};
      store_block(indx_block(kBlock, block_vcn(i), blocks_[i]));
    }
    TestEntry root_end;
    root_end.child = block_vcn(0);
    write_record(root_value({root_end}, kBlock));
  };
  // The 32nd block is read at depth 31, the last one allowed, and ends the search with ENOENT. One
  // block more needs depth 32 and gives EIO before it is read.
  chain(32);
  EXPECT_EQ(std::make_pair(~u64{0}, ENOENT), lookup("x"));
  chain(33);
  EXPECT_EQ(std::make_pair(~u64{0}, EIO), lookup("x"));
}

TEST_F(Dir, ParentReferenceAndRecordWalk) {
  make_dir({"a"}, 4);
  EXPECT_EQ(parent_ref_, dir_parent_reference(&dir_));

  MallocPtr<AttrSearch> s(attr_search_new(&dir_, nullptr));
  ASSERT_TRUE(s);
  std::vector<u32> types;
  // A failed step ends the loop, and errno is looked at directly afterwards to tell the end of the
  // attributes from an error.
  while (attr_next_record(s.get()) == 0)
    types.push_back(AttrHeader::type(s->attr));
  EXPECT_EQ(ENOENT, errno);
  // With all entries in the root there is neither an index allocation nor a bitmap to meet.
  EXPECT_EQ((std::vector<u32>{AT_STANDARD_INFORMATION, AT_FILE_NAME,
                              AT_INDEX_ROOT}),
            types);

  // A $FILE_NAME whose value runs out of its record.
  u8* a = dir_rec_.data() + FileRecord::first_attr_offset(dir_rec_.data());
  while (AttrHeader::type(a) != AT_FILE_NAME) a += AttrHeader::length(a);
  const u32 value_len = AttrHeader::value_length(a);
  // A value as long as the whole attribute cannot fit behind the header: 104 bytes with the value
  // at 24 leave room for 80.
  AttrHeader::set_value_length(a, AttrHeader::length(a));
  errno = 0;
  EXPECT_EQ(~u64{0}, dir_parent_reference(&dir_));
  EXPECT_TRUE(errno == EIO) << errno;
  // Put back so that the next case can fail only because the type is missing.
  AttrHeader::set_value_length(a, value_len);
  // No $FILE_NAME at all.
  AttrHeader::set_type(a, 0x38);
  errno = 0;
  EXPECT_EQ(~u64{0}, dir_parent_reference(&dir_));
  EXPECT_EQ(ENOENT, errno);
}

// A small tree stored in the fixture's $MFT, opened through the inode
// cache: root (5) holds "a" (16) and "gone" (22, a record not in use); a holds "b" (17), "file" (18) and "Broken" (19, a directory whose
// root is damaged); b is empty.
class DirPath : public DirFixture {
 protected:
  void SetUp() override {
    DirFixture::SetUp();
    store_dir(5, 5, {{"a", 16}, {"gone", 22}});
    // Entries are listed in the order that ignores case, as the lookup expects: "Broken" comes
    // after "b" and before "file".
    store_dir(16, 5, {{"b", 17}, {"Broken", 19}, {"file", 18}});
    store_dir(17, 16, {});
    store_dir(19, 16, {{"x", 17}});
    // dir_rec_ still holds record 19 from the call above, so the damage goes into that directory.
    // The changed record has to be written to the device again to take effect.
    u8* root = root_in_record();
    IndexNodeHeader::set_index_length(root + 16, 900);
    put_disk(mft_pos(19), dir_rec_);
    // A plain file: no index at all.
    std::vector<u8> rec = make_record(18);
    testing::put_resident(rec.data(), AT_STANDARD_INFORMATION, {},
                 std::vector<u8>(StdInfoValue::kShortBytes, 0), 0);
    put_disk(mft_pos(18), rec);
  }
  // Byte position of a record on the device: record 17 is 17408 bytes after the start of the $MFT.
  static s64 mft_pos(u64 record) { return kMftLcn * kCluster + record * 1024; }
  void store_dir(u64 number, u64 parent,
                 const std::vector<std::pair<std::string, u64>>& entries) {
    std::vector<TestEntry> e;
    for (const auto& [name, record] : entries)
      e.push_back({filename_key(name, mref_make(number, 1)),
                   mref_make(record, 1), -1});
    e.push_back({});
    // These describe the directory to the fixture and must be set before write_record builds the
    // record that is then stored.
    dir_number_ = number;
    dir_sequence_ = 1;
    parent_ref_ = mref_make(parent, 1);
    blocks_.clear();
    write_record(root_value(e, kBlock));
    put_disk(mft_pos(number), dir_rec_);
  }
  // Opens the path; the record number reached and errno, the inode
  // released.
  std::pair<s64, int> walk(Inode* start, const std::string& path) {
    errno = 0;
    Inode* in = dir_open_path(vol_, start, path.c_str());
    if (!in) return {-1, errno};
    // Read before the release, after which the inode may no longer be used. An empty path returns
    // `start` itself, which the caller of walk goes on using, so that one is not released.
    const s64 n = static_cast<s64>(in->record_number);
    if (in != start) {
      EXPECT_EQ(0, inode_release(in));
    }
    return {n, 0};
  }
};

TEST_F(DirPath, WalksFromTheRootOrAStartDirectory) {
  // One unit more than a name can have.
  const std::string long_name(256, 'n');
  struct Case {
    const char* start;  // null: from the root
    std::string path;
    s64 record;
    int err;
  };
  // The last row looks for "a" inside "a": it would be found if the walk began at the root, so
  // ENOENT shows that `start` is respected.
  const Case cases[] = {
      {nullptr, "//a//b/", 17, 0},
      {nullptr, "a/file", 18, 0},
      {nullptr, "A/B", 17, 0},  // the volume ignores case
      {nullptr, "", 5, 0},
      {nullptr, "/", 5, 0},
      {nullptr, "a/missing", -1, ENOENT},
      {nullptr, "a/file/x", -1, ENOENT},   // a file has no index
      {nullptr, "a/Broken/x", -1, ENOENT}, // EIO below, ENOENT here
      {nullptr, "a/" + long_name, -1, ENAMETOOLONG},
      {nullptr, "gone", -1, EIO},
      {"a", "b", 17, 0},
      {"a", "//b//", 17, 0},
      {"a", "", 16, 0},
      {"a", "/", 16, 0},
      {"a", "a", -1, ENOENT},
  };
  vol_->state_bits &= ~VS_CASE_SENSITIVE;
  // The test's own reference, held through all the rows, so that a release too many or too few
  // would show in open_count.
  Inode* a = inode_fetch(vol_, 16);
  ASSERT_TRUE(a) << errno;
  for (const Case& c : cases) {
    Inode* start = c.start ? a : nullptr;
    EXPECT_EQ(std::make_pair(c.record, c.err), walk(start, c.path))
        << (c.start ? c.start : "/") << " " << c.path;
    // The start directory keeps exactly the reference the test holds.
    EXPECT_EQ(1, a->open_count) << c.path;
  }
  // The broken directory is refused with EIO by the lookup itself.
  Inode* broken = inode_fetch(vol_, 19);
  ASSERT_TRUE(broken);
  errno = 0;
  EXPECT_EQ(~u64{0}, dir_lookup_text(broken, "x"));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, inode_release(broken));
  EXPECT_EQ(0, inode_release(a));
  errno = 0;
  EXPECT_EQ(nullptr, dir_open_path(nullptr, nullptr, "a"));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(nullptr, dir_open_path(vol_, nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
}  // namespace oak
