/*
 * Checks the index builder by laying out small records and blocks in memory, inserting entries
 * through the public routines and then reading the raw node bytes back. Most cases share one path:
 * the fixture makes a record, mkf_put_index_root gives it an empty root, entries go in, and
 * root_node with names_in or u32_keys_in walks the result. Sizes are compared with numbers worked
 * out by hand, and refusals are provoked on purpose. Index roots must exist before the fill
 * routines run, since those look them up by name.
 */
#include "formatter/index_build.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "core/fixup.h"
#include "core/runlist.h"
#include "formatter/builders.h"
#include "formatter/builders_fixture.h"
#include "security/secure.h"

namespace oak::testing {
namespace {

using IndexBuild = BuildFixture;

// The record's attribute of `type` (first one), or null.
u8* find_attr(std::vector<u8>& r, u32 type) {
  for (u8* a : BuildFixture::attrs_of(r))
    if (AttrHeader::type(a) == type) return a;
  return nullptr;
}

// Entries of a node as (name text, name space) for $I30 or raw keys.
std::vector<std::string> names_in(const u8* node) {
  // Steps by each entry's own length until the end flag, with no bounds check, so the node must
  // hold a proper end entry. The end entry has no key and is not listed. Name units are narrowed
  // to char, which suits ASCII names alone.
  std::vector<std::string> out;
  const u8* e = node + IndexNodeHeader::entries_offset(node);
  while (!(IndexKeyEntry::flags(e) & IE_END)) {
    const u8* k = IndexKeyEntry::key(e);
    std::string s;
    for (u32 i = 0; i < FileNameValue::name_length(k); ++i)
      s += static_cast<char>(le_u16(k, FileNameValue::kName + 2 * i));
    out.push_back(s);
    e += IndexKeyEntry::length(e);
  }
  return out;
}

// Collects the first four key bytes of each entry in stored order: the owner id in $Q, the
// security id in $SII and the hash in $SDH. Like names_in, it relies on an end entry to stop.
std::vector<u32> u32_keys_in(const u8* node) {
  std::vector<u32> out;
  const u8* e = node + IndexNodeHeader::entries_offset(node);
  while (!(IndexKeyEntry::flags(e) & IE_END)) {
    out.push_back(le_u32(IndexKeyEntry::key(e), 0));
    e += IndexKeyEntry::length(e);
  }
  return out;
}

// Without a name the first $INDEX_ROOT is taken, enough for a directory. View-index records hold
// two roots, so there the name picks one: the length is compared first, then each UTF-16 unit with
// one char. The result points into the record's own bytes, so it must not outlive the vector.
u8* root_node(std::vector<u8>& r, const char* name = nullptr) {
  for (u8* a : BuildFixture::attrs_of(r)) {
    if (AttrHeader::type(a) != AT_INDEX_ROOT) continue;
    if (name) {
      const std::size_t len = std::strlen(name);
      bool same = AttrHeader::name_units(a) == len;
      for (std::size_t i = 0; same && i < len; ++i)
        same = le_u16(a, AttrHeader::name_offset(a) + 2 * i) == name[i];
      if (!same) continue;
    }
    return IndexRootValue::node(AttrHeader::value(a));
  }
  return nullptr;
}

// Adds the two kinds of record a directory link needs. The parent gets a $I30 root with collation
// 1 (file names); the child gets standard information and no $FILE_NAME, because the link routines
// under test are what add it and raise the link count from 0.
class Dirs : public IndexBuild {
 protected:
  // A directory record with an empty "$I30" root of 4096-byte blocks.
  std::vector<u8> directory(u64 number = 5) {
    auto r = record(number);
    EXPECT_EQ(mkf_put_std_info(r.data(), 0x6, 0), 0);
    EXPECT_EQ(mkf_put_index_root(r.data(), "$I30", 4, 0, AT_FILE_NAME, 1,
                                 4096),
              0);
    return r;
  }
  std::vector<u8> child(u64 number) {
    auto r = record(number);
    EXPECT_EQ(mkf_put_std_info(r.data(), 0x6, 0), 0);
    return r;
  }
};

// Links three names out of order and checks that they come out sorted and that every size field
// grew by the same amount.
TEST_F(Dirs, RootInsertOrdersNamesAndKeepsCounts) {
  auto dir = directory(11);
  std::vector<std::vector<u8>> kids;
  for (u64 n = 24; n < 27; ++n) kids.push_back(child(n));
  u8* attr = find_attr(dir, AT_INDEX_ROOT);
  const u32 length0 = AttrHeader::length(attr);
  const u32 in_use0 = FileRecord::bytes_in_use(dir.data());
  const char* names[] = {"$Reparse", "$ObjId", "$Quota"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(mkf_link_in_root_index(dir.data(), mref_make(11, 11),
                                     kids[i].data(), mref_make(24 + i, 1), 0,
                                     0, 0x6, 0, 0, names[i], 3),
              0);
    EXPECT_EQ(FileRecord::link_count(kids[i].data()), 1);
  }
  u8* node = root_node(dir);
  EXPECT_EQ(names_in(node),
            (std::vector<std::string>{"$ObjId", "$Quota", "$Reparse"}));
  attr = find_attr(dir, AT_INDEX_ROOT);
  // $ObjId and $Quota have 6 units, so each takes 66 + 12 = 78, rounded to 80, plus 16 = 96 bytes.
  // $Reparse has 8 units: 82, rounded to 88, plus 16 = 104. The attribute therefore grows by 296
  // bytes, and the record's used size must grow by the same.
  const u32 grown = AttrHeader::length(attr) - length0;
  EXPECT_EQ(FileRecord::bytes_in_use(dir.data()) - in_use0, grown);
  // An empty root value is 48 bytes: 16 of root header, 16 of node header and a 16-byte end entry.
  // The node's own lengths leave out the root header, hence 0x20 below.
  EXPECT_EQ(AttrHeader::value_length(attr), 48 + grown);
  EXPECT_EQ(IndexNodeHeader::index_length(node), 0x20 + grown);
  EXPECT_EQ(IndexNodeHeader::allocated_size(node), 0x20 + grown);
  EXPECT_TRUE(index_node_sane(node, AttrHeader::value_length(attr) - 16, true));
  // Each entry: (value rounded up to 8) + 16 bytes, the child's reference.
  const u8* e = node + IndexNodeHeader::entries_offset(node);
  EXPECT_EQ(IndexKeyEntry::length(e), ((0x42 + 12 + 7) & ~7) + 16);
  // $ObjId sorts first but was linked second, as record 24 + 1 = 25, so this shows that the
  // reference moved along with its name.
  EXPECT_EQ(IndexKeyEntry::file_ref(e), mref_make(25, 1));
  EXPECT_EQ(FileNameValue::parent_ref(IndexKeyEntry::key(e)),
            mref_make(11, 11));
}

// Links "abc" and then "ABC" from two different children. In name spaces 3 and 1 the two collide
// because case is ignored; in name space 0 they are separate names, and 'A' (0x41) sorts ahead of
// 'a' (0x61).
TEST_F(Dirs, DuplicateRulesDependOnNameSpace) {
  struct Case {
    u8 space;
    int second;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {3, -EEXIST, {"abc"}},
      {1, -EEXIST, {"abc"}},
      {0, 0, {"ABC", "abc"}},  // POSIX names: exact order, upper case first
  };
  for (const Case& c : cases) {
    auto dir = directory();
    auto a = child(30);
    auto b = child(31);
    ASSERT_EQ(mkf_link_in_root_index(dir.data(), 5, a.data(), 30, 0, 0, 0, 0,
                                     0, "abc", c.space),
              0);
    EXPECT_EQ(mkf_link_in_root_index(dir.data(), 5, b.data(), 31, 0, 0, 0, 0,
                                     0, "ABC", c.space),
              c.second)
        << int{c.space};
    EXPECT_EQ(names_in(root_node(dir)), c.order) << int{c.space};
    // A refused link gives its link count back; its $FILE_NAME stays.
    EXPECT_EQ(FileRecord::link_count(b.data()), c.second ? 0 : 1);
    EXPECT_NE(find_attr(b, AT_FILE_NAME), nullptr);
  }
}

// Goes through the refusals of a root insertion, then fills a record until it is full.
TEST_F(Dirs, RootInsertRefusals) {
  auto dir = directory();
  auto plain = child(40);
  auto kid = child(41);
  // No "$I30" root in the parent.
  EXPECT_EQ(mkf_link_in_root_index(plain.data(), 5, kid.data(), 41, 0, 0, 0,
                                   0, 0, "x", 3),
            -EEXIST);
  EXPECT_EQ(FileRecord::link_count(kid.data()), 0);
  // A full link count.
  FileRecord::set_link_count(kid.data(), 0xFFFF);
  // The count is 16 bits wide, so one more link would wrap 0xFFFF to 0. The link is refused
  // instead.
  EXPECT_EQ(mkf_link_in_root_index(dir.data(), 5, kid.data(), 41, 0, 0, 0, 0,
                                   0, "y", 3),
            -EINVAL);
  FileRecord::set_link_count(kid.data(), 0);
  // Another indexed type.
  u8 entry[24] = {};
  // The entry's length is a valid multiple of 8, which leaves the indexed type 0x50 as the reason
  // for the refusal: it is neither 0x30 nor 0.
  IndexKeyEntry::set_length(entry, 24);
  IndexKeyEntry::set_key_length(entry, 4);
  EXPECT_EQ(mkf_index_root_insert(entry, 24, dir.data(), I30Name, 4, 0x50),
            -EINVAL);
  // Fill the record: the last insertion that does not fit is refused and
  // nothing is written past the record.
  std::vector<u8> big(dir.size() + 64, 0xEE);
  // The record is copied in front of 64 guard bytes of 0xEE, so a write beyond its end changes a
  // guard byte instead of going unnoticed.
  std::memcpy(big.data(), dir.data(), dir.size());
  int result = 0;
  int n = 0;
  std::vector<std::vector<u8>> kids;
  // The limit of 100 ends the loop even if no insertion is ever refused, and the check after it
  // then fails. Numbers from 100 up keep the names distinct and equally long, so a duplicate
  // cannot end the loop early.
  while (result == 0 && n < 100) {
    kids.push_back(child(50));
    const std::string name = "name" + std::to_string(100 + n++);
    result = mkf_link_in_root_index(big.data(), 5, kids.back().data(), 50, 0,
                                    0, 0, 0, 0, name.c_str(), 3);
  }
  EXPECT_EQ(result, -ENOSPC);
  for (std::size_t i = dir.size(); i < big.size(); ++i)
    ASSERT_EQ(big[i], 0xEE) << "byte " << i << " past the record";
  EXPECT_LE(FileRecord::bytes_in_use(big.data()), dir.size());
}

// Follows one directory through the upgrade: the new block, the shrunken root, the two added
// attributes, the copy on the device, and then further links into the block.
TEST_F(Dirs, UpgradeMakesRootPlusOneBlock) {
  auto dir = directory();
  std::vector<std::vector<u8>> kids;
  const char* names[] = {"$MFT", "$Boot", "$Volume"};
  for (int i = 0; i < 3; ++i) {
    kids.push_back(child(i));
    ASSERT_EQ(mkf_link_in_root_index(dir.data(), 5, kids.back().data(), i, 0,
                                     0, 0, 0, 0, names[i], 3),
              0);
  }
  const u8* before_node = root_node(dir);
  const u32 before_bytes = IndexNodeHeader::index_length(before_node) -
                           IndexNodeHeader::entries_offset(before_node);
  // The entries, end entry included, are copied out first because the upgrade replaces the root's
  // contents with a single end entry.
  std::vector<u8> entries(before_node + 0x10,
                          before_node + 0x10 + before_bytes);

  u8* block = nullptr;
  ASSERT_EQ(mkf_index_upgrade(dir.data(), "$I30", 4, 0, &block), 0);
  ASSERT_NE(block, nullptr);
  // The block: "INDX", 9-entry array at 0x28, entries from byte 64.
  EXPECT_TRUE(IndxBlock::is_indx(block));
  EXPECT_EQ(le_u16(block, IndxBlock::kUsaOffset), 0x28);
  // One sequence number plus one saved word for each of the eight 512-byte sectors in 4096 bytes
  // makes 9. The array takes 18 bytes, from 0x28 to 0x3A, and the entries start at the next
  // multiple of 8, byte 64.
  EXPECT_EQ(le_u16(block, IndxBlock::kUsaCount), 9);
  EXPECT_EQ(IndxBlock::vcn(block), 0);
  const u8* bnode = IndxBlock::node(block);
  // Node offsets count from the node header at byte 0x18 of the block, so 0x28 here is byte 64 of
  // the block.
  EXPECT_EQ(IndexNodeHeader::entries_offset(bnode), 0x28u);
  EXPECT_EQ(IndexNodeHeader::allocated_size(bnode), 4096u - 0x18);
  EXPECT_EQ(IndexNodeHeader::index_length(bnode), 0x28 + before_bytes);
  EXPECT_EQ(IndexNodeHeader::flags(bnode), 0);
  EXPECT_EQ(std::memcmp(block + 64, entries.data(), entries.size()), 0);
  EXPECT_EQ(names_in(bnode),
            (std::vector<std::string>{"$Boot", "$MFT", "$Volume"}));

  // The root: one 24-byte end entry with child VCN 0, a large node.
  u8* ra = find_attr(dir, AT_INDEX_ROOT);
  // 16 bytes of root header, 16 of node header and the 24-byte end entry make 0x38. The node's own
  // lengths leave out the first 16 and give 0x28.
  EXPECT_EQ(AttrHeader::value_length(ra), 0x38u);
  const u8* rnode = root_node(dir);
  EXPECT_EQ(IndexNodeHeader::flags(rnode), 1);
  EXPECT_EQ(IndexNodeHeader::index_length(rnode), 0x28u);
  EXPECT_EQ(IndexNodeHeader::allocated_size(rnode), 0x28u);
  const u8* end = rnode + 0x10;
  // An end entry is 16 bytes; the child block's VCN takes 8 more at its tail, which is why it is
  // read at offset 16 below.
  EXPECT_EQ(IndexKeyEntry::length(end), 24);
  EXPECT_EQ(IndexKeyEntry::flags(end), IE_END | IE_NODE);
  EXPECT_EQ(le_s64(end, 16), 0);

  // $BITMAP with bit 0, and $INDEX_ALLOCATION holding the protected block.
  u8* bm = find_attr(dir, AT_BITMAP);
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(AttrHeader::value_length(bm), 8u);
  EXPECT_EQ(AttrHeader::value(bm)[0], 1);
  u8* ia = find_attr(dir, AT_INDEX_ALLOCATION);
  ASSERT_NE(ia, nullptr);
  EXPECT_EQ(AttrHeader::non_resident(ia), 1);
  EXPECT_EQ(AttrHeader::data_size(ia), 4096);
  RunEntry* rl = runlist_from_pairs_new(vol(), ia, nullptr);
  ASSERT_NE(rl, nullptr);
  // Reads the block straight from the fixture device's memory, taking clusters of 4096 bytes and
  // the whole block in the first run.
  std::vector<u8> on_disk(fd_->memory().begin() + rl[0].lcn * 4096,
                          fd_->memory().begin() + rl[0].lcn * 4096 + 4096);
  std::free(rl);
  // The copy on the device has its sector ends replaced by the sequence number. They must be
  // restored before the bytes can match the unprotected block. The comparison starts at 0x30, past
  // the sequence number at 0x28.
  EXPECT_EQ(util_fixup_remove(on_disk.data(), 4096), 0);
  EXPECT_EQ(std::memcmp(on_disk.data() + 0x30, block + 0x30, 4096 - 0x30), 0);
  // Name order of the record: $INDEX_ROOT, $INDEX_ALLOCATION, $BITMAP.
  auto list = attrs_of(dir);
  EXPECT_EQ(AttrHeader::type(list.back()), AT_BITMAP);

  // The block takes links in name order; a full block refuses them.
  auto dot = child(5);
  ASSERT_EQ(mkf_link_in_directory(block, 5, dot.data(), 5, 0, 0, 0x6, 0, 0,
                                  ".", 3),
            0);
  auto ad = child(4);
  ASSERT_EQ(mkf_link_in_directory(block, 5, ad.data(), 4, 0, 0, 0x6, 0, 0,
                                  "$AttrDef", 3),
            0);
  // '$' is 0x24 and '.' is 0x2E, so "." belongs after all the system names although it was linked
  // before $AttrDef.
  EXPECT_EQ(names_in(bnode), (std::vector<std::string>{
                                 "$AttrDef", "$Boot", "$MFT", "$Volume", "."}));
  std::free(block);

  // Starts as a non-null value, so the null check below proves that a failed upgrade clears the
  // caller's pointer.
  u8* none = reinterpret_cast<u8*>(1);
  auto plain = child(60);
  EXPECT_EQ(mkf_index_upgrade(plain.data(), "$I30", 4, 0, &none), -ENOTDIR);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(mkf_index_upgrade(dir.data(), "$I30", 4, IGNORE_CASE, &none),
            -EOPNOTSUPP);
}

// The buffer is larger than the block, so the node's allocated size is what has to stop an
// insertion.
TEST_F(Dirs, BlockRoomIsCheckedAgainstItsAllocatedSize) {
  // A 1024-byte block in a buffer with guard bytes behind it.
  std::vector<u8> buf(1024 + 256, 0xEE);
  std::memset(buf.data(), 0, 1024);
  u8* block = buf.data();
  std::memcpy(block, "INDX", 4);
  u8* node = IndxBlock::node(block);
  IndexNodeHeader::set_entries_offset(node, 0x18);
  IndexNodeHeader::set_allocated_size(node, 1024 - 0x18);
  // Used bytes are 0x18 up to the end entry plus its 0x10, 40 in total, out of 1000 allocated.
  // Making room for 1024 more cannot fit, and position 0x100 lies outside the used part.
  IndexNodeHeader::set_index_length(node, 0x18 + 0x10);
  IndexKeyEntry::set_length(node + 0x18, 0x10);
  IndexKeyEntry::set_flags(node + 0x18, IE_END);
  EXPECT_EQ(mkf_index_block_make_room(block, node + 0x18, 1024), -ENOSPC);
  EXPECT_EQ(mkf_index_block_make_room(block, node + 0x100, 8), -EINVAL);

  int result = 0;
  int n = 0;
  std::vector<std::vector<u8>> kids;
  // Each eight-unit name takes 82 bytes, rounded to 88, plus 16 = 104. Nine entries bring the used
  // size to 40 + 936 = 976; a tenth would need 1080 of the 1000 bytes, so it is refused.
  while (result == 0 && n < 100) {
    kids.push_back(child(70));
    const std::string name = "entry" + std::to_string(100 + n++);
    result = mkf_link_in_directory(block, 5, kids.back().data(), 70, 0, 0, 0,
                                   0, 0, name.c_str(), 3);
  }
  EXPECT_EQ(result, -ENOSPC);
  EXPECT_EQ(FileRecord::link_count(kids.back().data()), 0);
  EXPECT_LE(IndexNodeHeader::index_length(node), 1024u - 0x18);
  for (std::size_t i = 1024; i < buf.size(); ++i)
    ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " past the block";
}

// Checks which allocated size ends up in the child's $FILE_NAME. The block is laid out by hand as
// an empty leaf with entries at 0x28.
TEST_F(Dirs, LinkInDirectoryAllocatedSize) {
  std::vector<u8> block_buf(4096);
  u8* block = block_buf.data();
  std::memcpy(block, "INDX", 4);
  u8* node = IndxBlock::node(block);
  IndexNodeHeader::set_entries_offset(node, 0x28);
  IndexNodeHeader::set_allocated_size(node, 4096 - 0x18);
  IndexNodeHeader::set_index_length(node, 0x28 + 0x10);
  IndexKeyEntry::set_length(node + 0x28, 0x10);
  IndexKeyEntry::set_flags(node + 0x28, IE_END);

  struct Case {
    const char* name;
    s64 data_bytes;     // 0: no $DATA
    s64 given_alloc;
    s64 expected_alloc;
  };
  // With resident data the given 4096 is dropped and 13 is rounded up to 16. Non-resident data
  // keeps the given 8192, and so does a child without $DATA keep its 4096. A given 0 falls back to
  // the data size, here also 0.
  const Case cases[] = {
      {"given zero", 0, 0, 0},
      {"resident data", 13, 4096, 16},
      {"non-resident data", 5000, 8192, 8192},
      {"no data, given", 0, 4096, 4096},
  };
  std::vector<std::vector<u8>> kids;
  for (const Case& c : cases) {
    kids.push_back(child(80));
    auto& k = kids.back();
    if (c.data_bytes) {
      std::vector<u8> v(static_cast<std::size_t>(c.data_bytes), 1);
      ASSERT_EQ(mkf_put_data(k.data(), nullptr, 0, 0, 0, v.data(),
                             c.data_bytes),
                0);
    }
    ASSERT_EQ(mkf_link_in_directory(block, 5, k.data(), 80, c.given_alloc,
                                    c.data_bytes, 0, 0, 0, c.name, 3),
              0);
    const u8* fn = AttrHeader::value(find_attr(k, AT_FILE_NAME));
    EXPECT_EQ(le_s64(fn, FileNameValue::kAllocatedSize), c.expected_alloc)
        << c.name;
  }
}

// Compares the same few arrays under different rules, so that a result depends on the rule and the
// lengths.
TEST_F(IndexBuild, CollateViewRules) {
  const u32 a12[] = {1, 2};
  const u32 a120[] = {1, 2, 0};
  const u32 a13[] = {1, 3};
  // Tells number order from byte order. As a u32, 0x100 is greater than 1, so rule 0x10 gives 1;
  // in memory its first byte is 0 against 1, so rule 0x11 gives -1.
  const u32 big[] = {0x100, 0};
  struct Case {
    const void* k1;
    const void* k2;
    u32 l1, l2, rule;
    int expected;
  };
  const Case cases[] = {
      {a12, a120, 8, 12, 0x13, -1}, {a120, a12, 12, 8, 0x13, 1},
      {a12, a13, 8, 8, 0x13, -1},   {a12, a12, 8, 8, 0x13, 0},
      {a12, a120, 8, 12, 0x55, 0},  {big, a12, 4, 4, 0x10, 1},
      {a12, big, 4, 4, 0x10, -1},   {a12, a13, 8, 8, 0x12, -1},
      {a12, a120, 8, 12, 0x11, -1}, {big, a12, 4, 4, 0x11, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mkf_collate_view(c.k1, c.k2, c.l1, c.l2, c.rule), c.expected)
        << "rule " << c.rule << " lengths " << c.l1 << "/" << c.l2;
}

// Fills both roots of a $Quota record and reads fields at their raw offsets. Each root's collation
// rule has to match its key: 0x11 for the SID in $O, 0x10 for the owner id in $Q.
TEST_F(IndexBuild, QuotaEntriesInKeyOrder) {
  auto r = record(24);
  ASSERT_EQ(mkf_put_index_root(r.data(), "$O", 2, 0, 0, 0x11, 4096), 0);
  ASSERT_EQ(mkf_put_index_root(r.data(), "$Q", 2, 0, 0, 0x10, 4096), 0);
  ASSERT_EQ(mkf_quota_index_fill(r.data()), 0);
  u8* q = root_node(r, "$Q");
  EXPECT_EQ(u32_keys_in(q), (std::vector<u32>{1, 0x100}));
  const u8* e1 = q + IndexNodeHeader::entries_offset(q);
  const u8* e2 = e1 + IndexKeyEntry::length(e1);
  EXPECT_EQ(IndexKeyEntry::length(e1), 0x48);
  EXPECT_EQ(IndexKeyEntry::length(e2), 0x58);
  // 0x30 bytes of data plus the 16-byte SID. The SID starts at 0x44 with revision 1, and its last
  // sub-authority, 544, lies 12 bytes further on.
  EXPECT_EQ(le_u16(e2, 2), 0x40);
  EXPECT_EQ(le_s64(e2, 0x2C), -1);
  EXPECT_EQ(e2[0x44], 1);
  EXPECT_EQ(le_u32(e2, 0x44 + 12), 544u);
  u8* o = root_node(r, "$O");
  const u8* oe = o + IndexNodeHeader::entries_offset(o);
  EXPECT_EQ(IndexKeyEntry::length(oe), 0x28);
  EXPECT_EQ(le_u32(oe, 0x20), 0x100u);
  EXPECT_EQ(le_u32(oe, 0x24), 0x20u);
  // The same owner again is a duplicate.
  EXPECT_EQ(mkf_index_root_insert(e1, 0x48, r.data(), mkf_q_name, 2, 0),
            -EEXIST);

  // Key order does not depend on the insertion order.
  auto r2 = record(24);
  ASSERT_EQ(mkf_put_index_root(r2.data(), "$Q", 2, 0, 0, 0x10, 4096), 0);
  // Owner 0x100 goes in first this time. Both entries are read directly out of the first record,
  // which must stay unchanged until they are copied.
  ASSERT_EQ(mkf_index_root_insert(e2, 0x58, r2.data(), mkf_q_name, 2, 0), 0);
  ASSERT_EQ(mkf_index_root_insert(e1, 0x48, r2.data(), mkf_q_name, 2, 0), 0);
  EXPECT_EQ(u32_keys_in(root_node(r2, "$Q")), (std::vector<u32>{1, 0x100}));
}

TEST_F(IndexBuild, SecureIndexesFromTheSdsImage) {
  // Two entries in an image: ids 0x101 and 0x100, hashes in reverse order.
  std::vector<u8> sds(0x100, 0);
  // This entry is 20 + 0x24 = 56 bytes long; rounded up to 16 that is 64, which puts the next one
  // at 0x40. The descriptor bytes stay zero, as the test needs the headers alone.
  sec_sds_header_put(sds.data(), SdsEntryHeader{0x20, 0x101, 0, 20 + 0x24});
  sec_sds_header_put(sds.data() + 0x40,
                     SdsEntryHeader{0x10, 0x100, 0x40, 20 + 0x30});
  auto r = record(9);
  ASSERT_EQ(mkf_put_index_root(r.data(), "$SDH", 4, 0, 0, 0x12, 4096), 0);
  ASSERT_EQ(mkf_put_index_root(r.data(), "$SII", 4, 0, 0, 0x10, 4096), 0);
  ASSERT_EQ(mkf_secure_index_fill(sds.data(), static_cast<s64>(sds.size()),
                                  r.data()),
            0);
  u8* sdh = root_node(r, "$SDH");
  u8* sii = root_node(r, "$SII");
  EXPECT_EQ(u32_keys_in(sdh), (std::vector<u32>{0x10, 0x20}));
  EXPECT_EQ(u32_keys_in(sii), (std::vector<u32>{0x100, 0x101}));
  // The lowest hash, 0x10, belongs to the second entry of the image, so its stored offset must be
  // 0x40.
  const u8* h = sdh + IndexNodeHeader::entries_offset(sdh);
  EXPECT_EQ(IndexKeyEntry::length(h), 48);
  EXPECT_EQ(le_u32(h, SdhEntry::kPadding), SdhEntry::kPaddingValue);
  EXPECT_EQ(le_u64(h, SdhEntry::kData + SdsEntryHeader::kOffset), 0x40u);
  // The same hash and id again.
  EXPECT_EQ(mkf_secure_index_fill(sds.data(), 0x40, r.data()), -EEXIST);
  // An image shorter than a header holds nothing.
  EXPECT_EQ(mkf_secure_index_fill(sds.data(), 10, r.data()), 0);
}

// The key is the 16-byte GUID at 0x10, so the data starts at 0x20; its 0x38 bytes bring the entry
// to 0x58. They open with the file reference.
TEST_F(IndexBuild, ObjIdEntry) {
  auto r = record(25);
  ASSERT_EQ(mkf_put_index_root(r.data(), "$O", 2, 0, 0, 0x13, 4096), 0);
  u8 guid[16];
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<u8>(0xA0 + i);
  ASSERT_EQ(mkf_objid_index_add(r.data(), guid, mref_make(3, 3)), 0);
  u8* o = root_node(r, "$O");
  const u8* e = o + IndexNodeHeader::entries_offset(o);
  EXPECT_EQ(IndexKeyEntry::length(e), 0x58);
  EXPECT_EQ(le_u16(e, 0), 0x20);
  EXPECT_EQ(le_u16(e, 2), 0x38);
  EXPECT_EQ(IndexKeyEntry::key_length(e), 0x10);
  EXPECT_EQ(std::memcmp(e + 0x10, guid, 16), 0);
  EXPECT_EQ(le_u64(e, 0x20), mref_make(3, 3));
  EXPECT_EQ(mkf_objid_index_add(r.data(), guid, mref_make(3, 3)), -EEXIST);
}

}  // namespace
}  // namespace oak::testing
