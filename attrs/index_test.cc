#include "attrs/index.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/filename.h"
#include "core/le.h"

namespace oak {
namespace {

// An $I30 entry naming `name`, with a child VCN when vcn >= 0.
std::vector<u8> fn_entry(const std::string& name, s64 vcn = -1) {
  const u32 key_len = 66 + 2 * static_cast<u32>(name.size());
  u32 len = (16 + key_len + 7) & ~7u;
  if (vcn >= 0) len += 8;
  std::vector<u8> e(len, 0);
  le_put_u64(e.data(), 0, 0x0001000000000040ULL);
  le_put_u16(e.data(), 8, static_cast<u16>(len));
  le_put_u16(e.data(), 10, static_cast<u16>(key_len));
  le_put_u16(e.data(), 12, vcn >= 0 ? IE_NODE : 0);
  e[16 + 64] = static_cast<u8>(name.size());
  for (size_t i = 0; i < name.size(); ++i)
    le_put_u16(e.data(), 16 + 66 + 2 * i, name[i]);
  if (vcn >= 0) le_put_s64(e.data(), len - 8, vcn);
  return e;
}

std::vector<u8> end_entry(s64 vcn = -1) {
  std::vector<u8> e(vcn >= 0 ? 24 : 16, 0);
  le_put_u16(e.data(), 8, static_cast<u16>(e.size()));
  le_put_u16(e.data(), 12, IE_END | (vcn >= 0 ? IE_NODE : 0));
  if (vcn >= 0) le_put_s64(e.data(), 16, vcn);
  return e;
}

// A node header at offset 0 of a buffer of `bytes`, entries at 16.
struct Node {
  explicit Node(u32 bytes = 512) : buf(bytes, 0xcc) {
    le_put_u32(buf.data(), 0, 16);
    le_put_u32(buf.data(), 4, 16);
    le_put_u32(buf.data(), 8, bytes);
    buf[12] = 0;
  }
  Node& add(const std::vector<u8>& e) {
    const u32 used = le_u32(buf.data(), 4);
    std::memcpy(buf.data() + used, e.data(), e.size());
    le_put_u32(buf.data(), 4, used + static_cast<u32>(e.size()));
    return *this;
  }
  u8* h() { return buf.data(); }
  u32 used() const { return le_u32(buf.data(), 4); }
  std::vector<u8> buf;
};

std::string name_of(const u8* e) {
  const u8* key = e + 16;
  std::string s;
  for (u32 i = 0; i < key[64]; ++i)
    s += static_cast<char>(le_u16(key, 66 + 2 * i));
  return s;
}

TEST(IndexNode, WalkCountAndPositions) {
  Node n;
  n.add(fn_entry("a")).add(fn_entry("c")).add(end_entry());
  ASSERT_TRUE(index_node_sane(n.h(), n.buf.size(), true));
  EXPECT_EQ(2, index_node_count(n.h()));
  EXPECT_FALSE(index_node_is_empty(n.h()));
  EXPECT_FALSE(index_node_has_one(n.h()));
  u8* first = index_header_first_entry(n.h());
  EXPECT_EQ(n.h() + 16, first);
  EXPECT_EQ("a", name_of(index_entry_at(n.h(), 0)));
  EXPECT_EQ("c", name_of(index_entry_at(n.h(), 1)));
  u8* last = index_entry_at(n.h(), 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(1, index_entry_is_last(last));
  EXPECT_EQ(nullptr, index_entry_at(n.h(), 3));
  EXPECT_EQ(last, index_find_last_entry(first, index_header_end(n.h())));
  EXPECT_EQ(nullptr, index_find_last_entry(first, last));
  EXPECT_EQ(nullptr, index_entry_before(n.h(), first));
  EXPECT_EQ(first, index_entry_before(n.h(), index_entry_at(n.h(), 1)));
  EXPECT_EQ(index_entry_at(n.h(), 1), index_entry_before(n.h(), last));
  EXPECT_EQ(nullptr, index_entry_before(n.h(), first + 8));  // not an entry

  Node empty;
  empty.add(end_entry());
  EXPECT_TRUE(index_node_is_empty(empty.h()));
  Node one;
  one.add(fn_entry("x")).add(end_entry());
  EXPECT_TRUE(index_node_has_one(one.h()));
}

TEST(IndexNode, InsertAndRemoveMoveTheUsedPart) {
  Node n(16 + 96 * 3 + 16);
  n.add(fn_entry("a")).add(fn_entry("c")).add(end_entry());
  const std::vector<u8> b = fn_entry("b");
  const u32 used = n.used();
  ASSERT_EQ(0,
            index_node_insert_entry(n.h(), b.data(), index_entry_at(n.h(), 1)));
  EXPECT_EQ(used + b.size(), n.used());
  EXPECT_EQ(3, index_node_count(n.h()));
  EXPECT_EQ("a", name_of(index_entry_at(n.h(), 0)));
  EXPECT_EQ("b", name_of(index_entry_at(n.h(), 1)));
  EXPECT_EQ("c", name_of(index_entry_at(n.h(), 2)));
  EXPECT_TRUE(index_entry_is_last(index_entry_at(n.h(), 3)));
  EXPECT_TRUE(index_node_sane(n.h(), n.buf.size(), true));
  // Full: the allocated size cannot take another entry.
  errno = 0;
  EXPECT_EQ(-1,
            index_node_insert_entry(n.h(), b.data(), index_entry_at(n.h(), 0)));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(-1, index_node_insert_entry(n.h(), b.data(), n.h() + n.used() + 8));
  EXPECT_EQ(EINVAL, errno);

  ASSERT_EQ(0, index_node_remove_entry(n.h(), index_entry_at(n.h(), 0)));
  EXPECT_EQ(used, n.used());
  EXPECT_EQ("b", name_of(index_entry_at(n.h(), 0)));
  EXPECT_EQ("c", name_of(index_entry_at(n.h(), 1)));
  // The end entry stays.
  EXPECT_EQ(-1, index_node_remove_entry(n.h(), index_entry_at(n.h(), 2)));
  EXPECT_EQ(EINVAL, errno);
}

TEST(IndexEntry, ChildVcnAndCopies) {
  std::vector<u8> e = fn_entry("dir", 7);
  EXPECT_EQ(7, index_entry_child_vcn(e.data()));
  EXPECT_EQ(e.data() + e.size() - 8, index_entry_vcn_slot(e.data()));
  index_entry_set_child_vcn(e.data(), 0x123456789LL);
  EXPECT_EQ(0x123456789LL, le_s64(e.data(), e.size() - 8));

  u8* copy = index_entry_dup(e.data());
  ASSERT_TRUE(copy);
  EXPECT_EQ(0, std::memcmp(copy, e.data(), e.size()));
  std::free(copy);

  u8* leaf = index_entry_dup_as_leaf(e.data());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(e.size() - 8, IndexKeyEntry::length(leaf));
  EXPECT_EQ(0, IndexKeyEntry::flags(leaf) & IE_NODE);
  EXPECT_EQ(0, std::memcmp(leaf + 16, e.data() + 16,
                           IndexKeyEntry::key_length(leaf)));
  std::free(leaf);

  // A leaf stays the same length.
  std::vector<u8> plain = fn_entry("f");
  leaf = index_entry_dup_as_leaf(plain.data());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(0, std::memcmp(leaf, plain.data(), plain.size()));
  std::free(leaf);

  char* text = index_entry_name_text(plain.data());
  ASSERT_TRUE(text);
  EXPECT_STREQ("f", text);
  std::free(text);
  le_put_u16(plain.data(), 10, 60);  // key too short for its name
  errno = 0;
  EXPECT_EQ(nullptr, index_entry_name_text(plain.data()));
  EXPECT_EQ(EIO, errno);
}

// Torn and lying nodes: each is refused before a helper would read outside
// the buffer or an entry.
TEST(IndexNode, HostileNodesAreRefused) {
  Node good;
  good.add(fn_entry("a")).add(fn_entry("bb", 3)).add(end_entry(4));
  const u32 e0 = 16;
  const u32 e1 = e0 + static_cast<u32>(fn_entry("a").size());
  const u32 e2 = e1 + static_cast<u32>(fn_entry("bb", 3).size());
  ASSERT_TRUE(index_node_sane(good.h(), good.buf.size(), true));
  struct Case {
    const char* what;
    u32 off;
    int width;
    u32 value;
  };
  const u32 size = static_cast<u32>(good.buf.size());
  const Case cases[] = {
      {"entries offset inside the header", 0, 4, 8},
      {"entries offset past the used part", 0, 4, good.used() + 8},
      {"used part past the allocated size", 8, 4, good.used() - 8},
      {"allocated size past the buffer", 8, 4, size + 8},
      {"used part past the buffer", 4, 4, size + 64},
      {"entry length not a multiple of 8", e0 + 8, 2, 92},
      {"entry length below its header", e0 + 8, 2, 8},
      {"entry past the used part", e1 + 8, 2, 0x400},
      {"key past the entry", e0 + 10, 2, 0x200},
      {"key over the child VCN", e1 + 10, 2,
       static_cast<u32>(fn_entry("bb", 3).size()) - 16 - 4},
      {"child VCN slot missing", e2 + 8, 2, 16},
      {"file name past the key", e0 + 16 + 64, 1, 200},
      {"key too short for a file name", e0 + 10, 2, 40},
      {"no end entry", e2 + 12, 2, IE_NODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node n = good;
    if (c.width == 1) n.buf[c.off] = static_cast<u8>(c.value);
    if (c.width == 2) le_put_u16(n.h(), c.off, static_cast<u16>(c.value));
    if (c.width == 4) le_put_u32(n.h(), c.off, c.value);
    EXPECT_FALSE(index_node_sane(n.h(), n.buf.size(), true));
  }
  // View indexes carry no file names: a short key is fine there.
  Node view = good;
  le_put_u16(view.h(), e0 + 10, 40);
  EXPECT_TRUE(index_node_sane(view.h(), view.buf.size(), false));
  // An entry of length 0 reads as the end of the node.
  Node zero = good;
  le_put_u16(zero.h(), e1 + 8, 0);
  le_put_u16(zero.h(), e1 + 12, 0);
  EXPECT_TRUE(index_node_sane(zero.h(), zero.buf.size(), true));
  EXPECT_EQ(1, index_node_count(zero.h()));
  // ... but not one that claims a child VCN it has no room for.
  le_put_u16(zero.h(), e1 + 12, IE_NODE);
  EXPECT_FALSE(index_node_sane(zero.h(), zero.buf.size(), true));
  // Buffer shorter than the header; a refusal reads as damage.
  errno = 0;
  EXPECT_FALSE(index_node_sane(good.h(), 12, true));
  EXPECT_EQ(EIO, errno);
  EXPECT_FALSE(index_node_sane(nullptr, 512, true));
}

// The diagnostic walk makes and drops the name of every entry of a sane node
// and leaves no trace: not in the node, not in errno, and it stops at the
// end entry or at an entry of length 0.
TEST(IndexNode, TraceChangesNothing) {
  Node good;
  good.add(fn_entry("a")).add(fn_entry("bb", 3)).add(end_entry(4));
  Node zero = good;
  const u32 e1 = 16 + static_cast<u32>(fn_entry("a").size());
  le_put_u16(zero.h(), e1 + 8, 0);
  le_put_u16(zero.h(), e1 + 12, 0);
  for (Node* n : {&good, &zero}) {
    const std::vector<u8> before = n->buf;
    errno = EXDEV;
    index_node_trace(n->h());
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(n->buf, before);
  }
}

TEST(IndxBlock, EntriesOffsetOfANewBlock) {
  // Counted from the node header at 24: entries at block offset 64 for
  // 4,096-byte blocks, each time past the end of the update sequence array.
  EXPECT_EQ(40u, IndxBlock::entries_offset_for(4096));
  EXPECT_EQ(32u, IndxBlock::entries_offset_for(2048));
  EXPECT_EQ(24u, IndxBlock::entries_offset_for(512));
}

}  // namespace
}  // namespace oak
