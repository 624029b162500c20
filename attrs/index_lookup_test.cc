/*
 * Exercises key lookup in a directory index against trees built on an in-memory device, then the
 * cursor operations around it: reset, free, block flush, block read, check and write, and the
 * depth and offset arithmetic. The fixture lays out a root inside a directory record and blocks on
 * the device; a test then opens a cursor, builds a key and compares the return value, errno and
 * cursor fields with what that layout implies. Damage tests change bytes of a good layout and put
 * it back before the next case. Errno is set to 0 ahead of calls expected to fail, so that a stale
 * value cannot pass for the expected one.
 */
#include "attrs/index_lookup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attrs/index_fixture.h"
#include "attrs/inode.h"

namespace oak {
namespace {

using testing::DirFixture;
using testing::FaultDevice;
using testing::filename_key;
using testing::indx_block;
using testing::root_value;
using testing::TestEntry;
using testing::entry_bytes;

// Adds key building and a one-shot lookup to the directory fixture. Tests that inspect the cursor
// after the lookup run index_seek_key themselves, because seek has freed its cursor by the time it
// returns.
class IndexLookup : public DirFixture {
 protected:
  std::vector<u8> key(const std::string& name) {
    return filename_key(name, dir_ref());
  }
  // Looks `name` up on a fresh cursor; the result and errno, and the
  // cursor freed.
  std::pair<int, int> seek(const std::string& name) {
    IndexCursor* c = cursor();
    const std::vector<u8> k = key(name);
    errno = 0;
    const int r = index_seek_key(k.data(), static_cast<int>(k.size()), c);
    // Errno means nothing after a success, so it is reported as 0 and callers can compare the
    // whole pair, such as (0, 0) for found or (-1, ENOENT) for absent. It is saved before the free
    // below, which may change it.
    const int err = r == 0 ? 0 : errno;
    EXPECT_EQ(0, index_cursor_free(c));
    return {r, err};
  }
};

// One cursor serves all the lookups, so the test also covers reuse: index_cursor_reset must drop
// the entry and keep the inode, or the next seek would start from leftovers. For a found key the
// recorded path has to agree with the cursor: slot 0 holds the root marker, and slot `depth` holds
// the VCN of the loaded block and the position of the entry in it.
TEST_F(IndexLookup, EveryNameOfADeepTreeIsFoundAndTheCursorRecordsItsPath) {
  const std::vector<std::string> all = names(100);
  make_dir(all, 3);
  ASSERT_GT(blocks_.size(), 20u) << "a tree of many blocks";
  int deepest = 0;
  IndexCursor* c = cursor();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<u8> k = key(all[i]);
    ASSERT_EQ(0, index_seek_key(k.data(), static_cast<int>(k.size()), c))
        << all[i] << " errno " << errno;
    EXPECT_EQ(ref_of(i), IndexKeyEntry::file_ref(c->entry)) << all[i];
    EXPECT_EQ(all[i], key_name(c));
    // The key follows the 16-byte entry header and is a pointer into the node, not a copy; the
    // dirty-block test relies on this when it changes a key in place.
    EXPECT_EQ(c->key, c->entry + 16);
    EXPECT_EQ(kIndexRootVcn, c->path_vcn[0]);
    EXPECT_EQ(c->in_root != 0, c->depth == 0);
    if (!c->in_root) {
      EXPECT_EQ(IndxBlock::vcn(c->block), c->path_vcn[c->depth]);
      EXPECT_GE(c->entry, c->block);
      EXPECT_LT(c->entry, c->block + kBlock);
    }
    // The entry found sits at its recorded position in its node.
    u8* node = c->in_root ? IndexRootValue::node(c->root)
                          : IndxBlock::node(c->block);
    EXPECT_EQ(c->entry, index_entry_at(node, c->path_ordinal[c->depth]));
    deepest = std::max(deepest, static_cast<int>(c->depth));
    ASSERT_EQ(0, index_cursor_reset(c));
    EXPECT_EQ(&dir_, c->inode);
    EXPECT_FALSE(c->entry);
  }
  // Guards the test itself: unless some key lies three blocks below the root, the path checks
  // above would have covered shallow paths only.
  EXPECT_GE(deepest, 3);
  EXPECT_EQ(0, index_cursor_free(c));
}

TEST_F(IndexLookup, AbsentKeysStopAtTheLeafInsertionPoint) {
  const std::vector<std::string> all = names(100);
  make_dir(all, 4);
  // Between every two neighbours, and past both ends.
  std::vector<std::pair<std::string, std::string>> probes = {
      {"a", all.front()}, {"zzz", ""}};
  // Appending "x" gives a name that orders after all[i] and before all[i + 1]. With 100 names the
  // step of 7 runs i through 0, 7, ... 98, which makes 15 probes besides the two at the ends.
  for (size_t i = 0; i + 1 < all.size(); i += 7)
    probes.push_back({all[i] + "x", all[i + 1]});
  for (const auto& [probe, next] : probes) {
    IndexCursor* c = cursor();
    const std::vector<u8> k = key(probe);
    errno = 0;
    EXPECT_EQ(-1, index_seek_key(k.data(), static_cast<int>(k.size()), c));
    EXPECT_EQ(ENOENT, errno) << probe;
    ASSERT_TRUE(c->entry) << probe;
    // Always in a leaf; the entry there is the next key or the end entry.
    const u8* node = c->in_root ? IndexRootValue::node(c->root)
                                : IndxBlock::node(c->block);
    EXPECT_FALSE(IndexNodeHeader::flags(node) & kIndexNodeHasChildren);
    // Both outcomes are right for a probe between neighbours. If all[i] is the last key of its
    // leaf, the search stops at that leaf's end entry, since all[i + 1] then stands in a node
    // higher up; otherwise it stops on all[i + 1] itself.
    if (index_entry_is_last(c->entry)) {
      // The end of a leaf: the next key lies up the path (or there is none).
      EXPECT_EQ(0, c->key_len);
    } else {
      EXPECT_EQ(next, key_name(c)) << probe;
    }
    EXPECT_EQ(0, index_cursor_free(c));
  }
}

TEST_F(IndexLookup, KeyOfAnInnerNodeIsFoundThereAndRootOnlyIndexEndsInRoot) {
  const std::vector<std::string> all = names(100);
  make_dir(all, 4);
  // The first key of the root is an inner-node key.
  const std::string inner = name_of(root_entries_[0]);
  IndexCursor* c = cursor();
  std::vector<u8> k = key(inner);
  ASSERT_EQ(0, index_seek_key(k.data(), static_cast<int>(k.size()), c));
  // A match in the root ends the search at depth 0, position 0, without going down to a leaf,
  // although the entry has a child.
  EXPECT_EQ(1, c->in_root);
  EXPECT_EQ(0, c->depth);
  EXPECT_EQ(0, c->path_ordinal[0]);
  EXPECT_FALSE(c->alloc);  // no block was needed
  EXPECT_EQ(0, index_cursor_free(c));

  // An index whose root holds only the end entry.
  blocks_.clear();
  write_record(root_value({TestEntry{}}, kBlock));
  c = cursor();
  k = key("anything");
  errno = 0;
  EXPECT_EQ(-1, index_seek_key(k.data(), static_cast<int>(k.size()), c));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(1, c->in_root);
  EXPECT_EQ(0, c->depth);
  EXPECT_TRUE(index_entry_is_last(c->entry));
  EXPECT_EQ(0, index_cursor_free(c));
}

// Mutations of a good root inside the directory record, each refused.
TEST_F(IndexLookup, DamagedRootsAreRefused) {
  make_dir(names(3), 4);
  const std::vector<u8> good = dir_rec_;
  // Points into dir_rec_'s buffer and is used for all the cases, so the vector must not reallocate
  // while they run.
  u8* attr_base = dir_rec_.data() + root_at_;
  struct Case {
    const char* what;
    std::function<void(u8* attr, u8* root)> damage;
    int err;
  };
  // The root value starts with 16 bytes of its own before the node header, so the cases reach the
  // first entry at r + 16 + first.
  const u32 first = IndexNodeHeader::kBytes;  // node-relative first entry
  // The errno tells the kinds of refusal apart: EIO for a structure that contradicts itself or is
  // missing, EOPNOTSUPP for a collation rule that is not known, EINVAL for a root marked
  // non-resident.
  const Case cases[] = {
      {"entries offset below the header",
       [](u8*, u8* r) { IndexNodeHeader::set_entries_offset(r + 16, 8); }, EIO},
      {"entries offset not 8-aligned",
       [](u8*, u8* r) { IndexNodeHeader::set_entries_offset(r + 16, 20); },
       EIO},
      {"used part past the allocated size",
       [](u8*, u8* r) {
         IndexNodeHeader::set_index_length(
             r + 16, IndexNodeHeader::allocated_size(r + 16) + 8);
       },
       EIO},
      {"allocated size past the value",
       [](u8*, u8* r) {
         IndexNodeHeader::set_allocated_size(
             r + 16, IndexNodeHeader::allocated_size(r + 16) + 8);
         // The used length is raised to the same figure, so the two sizes still agree with each
         // other and the rule broken is that the node must fit inside the value.
         IndexNodeHeader::set_index_length(
             r + 16, IndexNodeHeader::allocated_size(r + 16));
       },
       EIO},
      {"value longer than its attribute record",
       [](u8* a, u8*) {
         AttrHeader::set_value_length(a, AttrHeader::value_length(a) + 64);
       },
       EIO},
      {"value shorter than a root",
       [](u8* a, u8*) { AttrHeader::set_value_length(a, 24); }, EIO},
      {"key longer than its entry",
       [first](u8*, u8* r) {
         u8* e = r + 16 + first;
         // The key starts 16 bytes into the entry, so a key as long as the whole entry ends 16
         // bytes past it.
         IndexKeyEntry::set_key_length(e, IndexKeyEntry::length(e));
       },
       EIO},
      {"name longer than its key",
       [first](u8*, u8* r) { r[16 + first + 16 + FileNameValue::kNameLength] = 200; },
       EIO},
      {"entry running past the used part",
       [first](u8*, u8* r) {
         u8* e = r + 16 + first;
         // 0x7ff8 is a multiple of 8, so the length is wrong by its reach and not by its
         // alignment.
         IndexKeyEntry::set_length(e, 0x7ff8);
       },
       EIO},
      {"no end entry",
       [](u8*, u8* r) {
         u8* h = r + 16;
         // An end entry without a child takes 16 bytes, so the used part now stops just before it
         // and a walk over the entries would run out without meeting an end.
         IndexNodeHeader::set_index_length(
             h, IndexNodeHeader::index_length(h) - 16);
       },
       EIO},
      {"block size below 512",
       [](u8*, u8* r) { le_put_u32(r, IndexRootValue::kBlockSize, 256); }, EIO},
      {"block size not a power of two",
       [](u8*, u8* r) { le_put_u32(r, IndexRootValue::kBlockSize, 3072); },
       EIO},
      {"block size beyond reason",
       [](u8*, u8* r) { le_put_u32(r, IndexRootValue::kBlockSize, 1u << 31); },
       EIO},
      {"unknown collation rule",
       [](u8*, u8* r) { le_put_u32(r, IndexRootValue::kCollationRule, 0x11); },
       EOPNOTSUPP},
      {"non-resident root", [](u8* a, u8*) { a[AttrHeader::kNonResident] = 1; },
       EINVAL},
      {"root missing", [](u8* a, u8*) { AttrHeader::set_type(a, 0x98); }, EIO},
  };
  for (const Case& c : cases) {
    // Copying into the existing buffer, not replacing the vector, keeps attr_base valid from case
    // to case.
    std::copy(good.begin(), good.end(), dir_rec_.begin());
    c.damage(attr_base, attr_base + AttrHeader::value_offset(attr_base));
    const auto [r, err] = seek("name001");
    EXPECT_EQ(-1, r) << c.what;
    EXPECT_EQ(c.err, err) << c.what;
  }
  std::copy(good.begin(), good.end(), dir_rec_.begin());
  // The undamaged record finds the same name, which shows that the refusals above came from the
  // damage and not from the probe.
  EXPECT_EQ(std::make_pair(0, 0), seek("name001"));
}

// Blocks of a three-level index, stored damaged. The probe name0000 is
// absent: its path runs root, block 0 (inner), block 1 (the leaf holding
// name000 and name001).
TEST_F(IndexLookup, DamagedBlocksGiveEioAndCyclesEnd) {
  const std::vector<std::string> all = names(40);
  make_dir(all, 3);
  // These two checks pin the path the cases count on; if the fixture laid the tree out
  // differently, damage to blocks 0 and 1 might lie off the probe's way and go unseen.
  ASSERT_TRUE(IndexKeyEntry::flags(entry_bytes(blocks_[0][0]).data()) &
              IE_NODE);
  ASSERT_EQ("name000", name_of(blocks_[1][0]));
  const std::vector<std::vector<TestEntry>> good = blocks_;
  struct Case {
    const char* what;
    std::function<void()> damage;
    int err;
  };
  // Rewrites the blocks on the device from the saved entries. The damage is done on the device, so
  // without this one case would leak into the next.
  auto restore = [&] {
    for (size_t i = 0; i < good.size(); ++i)
      store_block(indx_block(kBlock, block_vcn(static_cast<s64>(i)), good[i]));
  };
  const Case cases[] = {
      {"torn block",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good[0]);
         store_block(b);
         // One stride end no longer matches the update sequence.
         dev_->memory()[(kIndexLcn + block_vcn(0)) * kCluster + 1022] ^= 0xff;
       },
       EIO},
      {"wrong VCN in the header",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good[0]);
         le_put_s64(b.data(), IndxBlock::kVcn, block_vcn(3));
         // The block is put at block 0's place explicitly, because store_block gets no position
         // besides the VCN in the header, which here names block 3.
         put_disk((kIndexLcn + block_vcn(0)) * kCluster, b);
       },
       EIO},
      {"allocated size not the block size",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good[0]);
         IndexNodeHeader::set_allocated_size(b.data() + 24, 1000);
         store_block(b);
       },
       EIO},
      {"entries past the end of the block",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good[0]);
         // The node begins 24 bytes into the block, so a used length of kBlock ends 24 bytes
         // beyond it.
         IndexNodeHeader::set_index_length(b.data() + 24, kBlock);
         store_block(b);
       },
       EIO},
      {"bad magic",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good[0]);
         b[0] = 'X';
         store_block(b);
       },
       EIO},
      {"child pointing back at its own block",
       [&] {
         std::vector<TestEntry> e = good[0];
         for (TestEntry& t : e) t.child = block_vcn(0);
         store_block(indx_block(kBlock, block_vcn(0), e));
       },
       EIO},
      {"inner flag missing on a node whose entries have children",
       [&] {
         std::vector<u8> b = indx_block(kBlock, block_vcn(0), good[0]);
         IndexNodeHeader::set_flags(b.data() + 24, 0);
         store_block(b);
       },
       EIO},
      {"child past the allocation",
       [&] {
         std::vector<TestEntry> e = good[0];
         // A negative child stands for no child, so just the entries that have one are redirected.
         for (TestEntry& t : e)
           if (t.child >= 0) t.child = block_vcn(90);
         store_block(indx_block(kBlock, block_vcn(0), e));
       },
       EIO},
      {"leaf turned inner, its children pointing back up",
       [&] {
         std::vector<TestEntry> e = good[1];
         // The walk becomes root, block 0, block 1, block 0: the repeat shows up two levels below
         // where the block was first met, unlike the case above of a block naming itself.
         for (TestEntry& t : e) t.child = block_vcn(0);
         store_block(indx_block(kBlock, block_vcn(1), e));
       },
       EIO},
      {"zeroed block",
       [&] {
         std::vector<u8> z(kBlock, 0);
         put_raw((kIndexLcn + block_vcn(0)) * kCluster, z);
       },
       EIO},
  };
  for (const Case& c : cases) {
    restore();
    c.damage();
    // Using an absent name sharpens the check: a lookup that overlooked the damage and still
    // reached the leaf would give ENOENT, which differs from the expected EIO.
    const auto [r, err] = seek("name0000");
    EXPECT_EQ(-1, r) << c.what;
    EXPECT_EQ(c.err, err) << c.what;
  }
  restore();
  EXPECT_EQ(std::make_pair(-1, ENOENT), seek("name0000"));
  EXPECT_EQ(std::make_pair(0, 0), seek("name000"));
}

// A chain of inner blocks, each holding only an end entry with a child,
// down to a leaf; `length` blocks in all.
class IndexChain : public IndexLookup {
 protected:
  // With the default last_child of -1 the final block has no child and is a leaf. Passing a VCN
  // gives that block a child too, which closes a loop when the VCN is already in the chain.
  void make_chain(int length, s64 last_child = -1) {
    blocks_.assign(static_cast<size_t>(length), {});
    for (int i = 0; i < length; ++i) {
      TestEntry end;
      if (i + 1 < length) end.child = block_vcn(i + 1);
      else end.child = last_child;
      blocks_[i] = {end};
      store_block(indx_block(kBlock, block_vcn(i), blocks_[i]));
    }
    TestEntry root_end;
    root_end.child = block_vcn(0);
    write_record(root_value({root_end}, kBlock));
  }
};

TEST_F(IndexChain, ThirtyOneBlocksAreFollowedAndThirtyTwoAreRefused) {
  // The root is depth 0 and the blocks take depths 1 to 31, the deepest level index_depth_push
  // allows. With 32 blocks the last one would need depth 32, hence EOPNOTSUPP.
  make_chain(31);
  EXPECT_EQ(std::make_pair(-1, ENOENT), seek("x"));
  make_chain(32);
  EXPECT_EQ(std::make_pair(-1, EOPNOTSUPP), seek("x"));
  // A chain whose last block points back up to its first never ends on
  // its own: the lookup must.
  make_chain(5, block_vcn(0));
  // EIO, not EOPNOTSUPP, shows that the repeated VCN was noticed as such: the path is root, 0, 1,
  // 2, 3, 4, 0, far short of the depth limit.
  EXPECT_EQ(std::make_pair(-1, EIO), seek("x"));
  make_chain(1, block_vcn(0));
  EXPECT_EQ(std::make_pair(-1, EIO), seek("x"));
}

TEST_F(IndexLookup, NegativeChildInTheRootIsEinval) {
  TestEntry end;
  end.child = 0;
  std::vector<u8> root = root_value({end}, kBlock);
  // TestEntry takes a negative child as none, so the entry is built with child 0 to get its child
  // field and then patched. Offset 32 is the root's own 16 bytes plus the 16-byte node header.
  index_entry_set_child_vcn(root.data() + 32, -8);
  blocks_.assign(1, {TestEntry{}});
  store_block(indx_block(kBlock, 0, blocks_[0]));
  write_record(root);
  EXPECT_EQ(std::make_pair(-1, EINVAL), seek("x"));
}

TEST_F(IndexLookup, DirtyBlockIsWrittenAtReleaseAndAFailedWriteIsReported) {
  const std::vector<std::string> all = names(40);
  make_dir(all, 4);
  // Returns a cursor that still holds the changed, unwritten block; the caller owns it and decides
  // whether flush, reset or free does the write. The entry must not be in the root, since the
  // change would then belong to the directory record.
  auto dirty_lookup = [&](const std::string& name, u8 tag) {
    IndexCursor* c = cursor();
    const std::vector<u8> k = key(name);
    EXPECT_EQ(0, index_seek_key(k.data(), static_cast<int>(k.size()), c));
    EXPECT_EQ(0, c->in_root) << name;
    // The creation time of the key: a change that keeps the order.
    c->key[FileNameValue::kCreated] = tag;
    index_cursor_mark_dirty(c);
    EXPECT_EQ(1, c->block_dirty);
    return c;
  };
  // Reads through a fresh cursor, so the tag comes from the device and not from the buffer of a
  // cursor still open.
  auto tag_on_disk = [&](const std::string& name) {
    IndexCursor* c = cursor();
    const std::vector<u8> k = key(name);
    EXPECT_EQ(0, index_seek_key(k.data(), static_cast<int>(k.size()), c));
    const u8 tag = c->key[FileNameValue::kCreated];
    EXPECT_EQ(0, index_cursor_free(c));
    return tag;
  };
  const std::string name = all[1];

  IndexCursor* c = dirty_lookup(name, 0x5a);
  EXPECT_EQ(0, index_cursor_free(c));
  EXPECT_EQ(0x5a, tag_on_disk(name));

  c = dirty_lookup(name, 0x6b);
  EXPECT_EQ(0, index_cursor_flush_block(c));
  EXPECT_EQ(0, c->block_dirty);
  // The first cursor is still open here, so the new tag can have reached the device only through
  // the flush, not through the free that follows.
  EXPECT_EQ(0x6b, tag_on_disk(name));
  EXPECT_EQ(0, index_cursor_free(c));

  // A write that fails is reported by reset, by free, and by the flush,
  // which keeps the block dirty for a later try.
  c = dirty_lookup(name, 0x7c);
  // Counting from the calls made so far makes the very next write fail, and the ones after it too,
  // until clear_faults.
  dev_->fail_from(FaultDevice::kPwrite, dev_->calls(FaultDevice::kPwrite) + 1,
                  EIO);
  errno = 0;
  EXPECT_EQ(-1, index_cursor_flush_block(c));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(1, c->block_dirty);
  errno = 0;
  EXPECT_EQ(-1, index_cursor_reset(c));
  EXPECT_EQ(EIO, errno);
  EXPECT_FALSE(c->block);
  EXPECT_EQ(&dir_, c->inode);
  // Writes are still failing at this point, so a result of 0 proves that reset let go of the dirty
  // block even though it could not write it.
  EXPECT_EQ(0, index_cursor_free(c));  // nothing left to write

  c = dirty_lookup(name, 0x7d);
  errno = 0;
  EXPECT_EQ(-1, index_cursor_free(c));
  EXPECT_EQ(EIO, errno);
  dev_->clear_faults();
  // The last tag that was written is 0x6b; neither 0x7c nor 0x7d got to the device.
  EXPECT_EQ(0x6b, tag_on_disk(name));

  // An entry in the root marks the record dirty instead.
  c = cursor();
  const std::vector<u8> k = key(name_of(root_entries_[0]));
  ASSERT_EQ(0, index_seek_key(k.data(), static_cast<int>(k.size()), c));
  ASSERT_EQ(1, c->in_root);
  // Cleared first so that the dirty bit tested below can come only from index_cursor_mark_dirty.
  dir_.state_bits = 0;
  index_cursor_mark_dirty(c);
  EXPECT_TRUE(dir_.state_bits & IS_RECORD_DIRTY);
  EXPECT_EQ(0, c->block_dirty);
  EXPECT_EQ(0, index_cursor_free(c));
}

TEST_F(IndexLookup, BlockReadCheckAndWriteThroughTheCursor) {
  make_dir(names(40), 4);
  IndexCursor* c = cursor();
  // Without a lookup there is no allocation to read from.
  std::vector<u8> buf(kBlock);
  errno = 0;
  EXPECT_EQ(-1, index_block_read(c, 0, buf.data()));
  EXPECT_EQ(EINVAL, errno);
  c->alloc = index_alloc_open(c, &dir_);
  ASSERT_TRUE(c->alloc);
  // Set by hand because no lookup has run on this cursor. A shift of 10 makes one VCN 1024 bytes.
  c->block_size = kBlock;
  c->vcn_shift = 10;
  ASSERT_EQ(0, index_block_read(c, block_vcn(2), buf.data()));
  EXPECT_EQ(block_vcn(2), IndxBlock::vcn(buf.data()));
  EXPECT_EQ(0, index_block_check(c, buf.data(), block_vcn(2)));
  errno = 0;
  EXPECT_EQ(-1, index_block_check(c, buf.data(), block_vcn(3)));
  EXPECT_EQ(EIO, errno);
  // A read at a VCN whose block does not start there fails the check.
  errno = 0;
  EXPECT_EQ(-1, index_block_read(c, block_vcn(2) + 1, buf.data()));
  EXPECT_EQ(EIO, errno);
  // Past the allocation: a short read.
  errno = 0;
  EXPECT_EQ(-1, index_block_read(c, block_vcn(100), buf.data()));
  EXPECT_EQ(EIO, errno);
  errno = 0;
  EXPECT_EQ(-1, index_block_read(c, -4, buf.data()));
  EXPECT_EQ(EINVAL, errno);

  // Writing puts the block where its own VCN says, and leaves the caller's
  // copy as it was.
  ASSERT_EQ(0, index_block_read(c, block_vcn(1), buf.data()));
  // The first entry of a block lies 40 bytes into its node, and its key 16 bytes into the entry.
  buf[IndxBlock::kNode + 40 + 16 + FileNameValue::kCreated] = 0x42;
  std::vector<u8> mine = buf;
  ASSERT_EQ(0, index_block_write(c, buf.data()));
  // Only the update sequence number moved on.
  mine[IndxBlock::kUsa] = buf[IndxBlock::kUsa];
  mine[IndxBlock::kUsa + 1] = buf[IndxBlock::kUsa + 1];
  // Comparing whole buffers also covers the stride ends: the bytes swapped for the sequence number
  // on the way out must be back in the caller's copy.
  EXPECT_EQ(mine, buf);
  EXPECT_EQ(0x42, read_block(1)[IndxBlock::kNode + 40 + 16 +
                                FileNameValue::kCreated]);
  EXPECT_EQ(0, index_cursor_free(c));
}

TEST(IndexCursorArithmetic, VcnShiftsDepthAndCreation) {
  errno = 0;
  EXPECT_EQ(nullptr, index_cursor_new(nullptr, I30Name, 4));
  EXPECT_EQ(EINVAL, errno);
  IndexCursor c{};
  c.vcn_shift = 12;
  EXPECT_EQ(3 * 4096, index_vcn_to_offset(&c, 3));
  // 3 * 4096 + 100 is 12388, and shifting it right by 12 gives 3: an offset inside a cluster
  // rounds down to that cluster's VCN.
  EXPECT_EQ(3, index_offset_to_vcn(&c, 3 * 4096 + 100));
  c.vcn_shift = 9;
  EXPECT_EQ(8 * 512, index_vcn_to_offset(&c, 8));
  EXPECT_EQ(-1, index_offset_to_vcn(&c, -512));
  errno = 0;
  EXPECT_EQ(-1, index_depth_pop(&c));
  EXPECT_EQ(EINVAL, errno);
  for (int i = 0; i < 31; ++i) ASSERT_EQ(0, index_depth_push(&c));
  EXPECT_EQ(31, c.depth);
  errno = 0;
  EXPECT_EQ(-1, index_depth_push(&c));
  EXPECT_EQ(EOPNOTSUPP, errno);
  // Popping to 30 shows that the refused push left the depth at 31.
  EXPECT_EQ(0, index_depth_pop(&c));
  EXPECT_EQ(30, c.depth);
  EXPECT_EQ(0, index_cursor_free(nullptr));
}

}  // namespace
}  // namespace oak
