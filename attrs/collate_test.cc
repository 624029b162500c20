/*
 * Checks the collation rules on tables of key pairs: -1, 0 and 1 give the order, and -2 means that
 * a rule refused the keys. Keys are raw bytes, written out or built little-endian by u32s and
 * fn_key, and cmp hands them to a rule with their lengths. Only the file name rule is given a
 * volume, because it needs an upcase table; the others run with a null one. The last test ties
 * rule numbers to functions.
 */
#include "attrs/collate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "attrs/unicode.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {
namespace {

using Bytes = std::vector<u8>;

int cmp(CollateFn fn, const Volume* vol, const Bytes& a, const Bytes& b) {
  return fn(vol, a.data(), static_cast<int>(a.size()), b.data(),
            static_cast<int>(b.size()));
}

Bytes u32s(std::initializer_list<u32> vs) {
  Bytes b(4 * vs.size());
  size_t off = 0;
  for (u32 v : vs) {
    le_put_u32(b.data(), off, v);
    off += 4;
  }
  return b;
}

// A FileNameValue key holding `name`.
Bytes fn_key(const std::string& name) {
  // The fixed part takes 66 bytes, with the name length in units at byte 64 and two bytes per unit
  // from byte 66, so a two-letter name makes a 70-byte key. The length has one byte, so a name
  // must not exceed 255 characters.
  Bytes k(66 + 2 * name.size(), 0);
  k[64] = static_cast<u8>(name.size());
  for (size_t i = 0; i < name.size(); ++i)
    le_put_u16(k.data(), 66 + 2 * i, name[i]);
  return k;
}

TEST(Collate, Bytes) {
  struct Case {
    Bytes a, b;
    int want;
  };
  const Case cases[] = {
      {{0x61, 0x62, 0x63}, {0x61, 0x62, 0x64}, -1},
      {{0x61, 0x62}, {0x61, 0x62, 0x63}, -1},
      {{0x61, 0x62, 0x63}, {0x61, 0x62}, 1},
      {{0x80}, {0x7f}, 1},
      {{0x61}, {0x63}, -1},  // a difference of 2 still gives -1
      {{0x61, 0x62}, {0x61, 0x62}, 0},
      {{}, {}, 0},
      {{}, {0}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want, cmp(collate_bytes, nullptr, c.a, c.b));
}

TEST(Collate, FixedWidthRulesAndTheirRefusals) {
  struct Case {
    CollateFn fn;
    Bytes a, b;
    int want;
  };
  // In hash-and-id keys the first word decides before the second counts: 9,1 sorts after 3,100,
  // while 3,1 sorts before it.
  const Case cases[] = {
      {collate_u32, u32s({5}), u32s({7}), -1},
      {collate_u32, u32s({0x80000000u}), u32s({1}), 1},  // unsigned
      {collate_u32, u32s({7}), u32s({7}), 0},
      {collate_u32, u32s({1, 2}), u32s({1}), -2},
      {collate_u32, u32s({1}), Bytes{1, 0, 0}, -2},
      {collate_hash_and_id, u32s({9, 1}), u32s({3, 100}), 1},
      {collate_hash_and_id, u32s({3, 1}), u32s({3, 100}), -1},
      {collate_hash_and_id, u32s({3, 100}), u32s({3, 100}), 0},
      {collate_hash_and_id, u32s({3}), u32s({3, 100}), -2},
      {collate_hash_and_id, u32s({3, 1, 2}), u32s({3, 1, 2}), -2},
      {collate_u32_seq, u32s({1, 2, 3}), u32s({1, 2, 4}), -1},
      {collate_u32_seq, u32s({1, 0xffffffffu}), u32s({1, 2}), 1},
      {collate_u32_seq, u32s({4, 4}), u32s({4, 4}), 0},
      {collate_u32_seq, u32s({4, 4}), u32s({4}), -2},
      {collate_u32_seq, Bytes{}, Bytes{}, -2},
      {collate_u32_seq, Bytes{1, 2, 3, 4, 5, 6}, Bytes{1, 2, 3, 4, 5, 6}, -2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.want, cmp(c.fn, nullptr, c.a, c.b)) << "case " << i;
  }
  // Negative lengths are refused by every rule.
  const Bytes k = u32s({1});
  EXPECT_EQ(-2, collate_bytes(nullptr, k.data(), -1, k.data(), 4));
  EXPECT_EQ(-2, collate_u32_seq(nullptr, k.data(), -4, k.data(), -4));
}

TEST(Collate, FileNames) {
  Volume vol{};
  vol.upcase_units = uni_make_default_upcase(&vol.upcase_table);
  ASSERT_EQ(65536u, vol.upcase_units);
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Upcased names are compared first, so abc sorts before ABD although a is above A as a raw unit.
  // Names that differ only in case are then ordered by their raw units, which puts abc (0x61)
  // after ABC (0x41).
  const Case cases[] = {
      {"ABC", "abd", -1}, {"abc", "ABC", 1}, {"abc", "ABD", -1},
      {"abc", "abc", 0},  {"ab", "ABC", -1}, {"b", "A", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want,
              cmp(collate_names_upcased, &vol, fn_key(c.a), fn_key(c.b)))
        << c.a << " " << c.b;
  // Keys too short for their fixed part or their name are refused.
  Bytes torn = fn_key("abcdef");
  // Six units need 66 + 12 = 78 bytes; with 77 the last unit is cut in half.
  torn.resize(torn.size() - 1);
  EXPECT_EQ(-2, cmp(collate_names_upcased, &vol, torn, fn_key("a")));
  EXPECT_EQ(-2, cmp(collate_names_upcased, &vol, fn_key("a"), Bytes(65, 0)));
  Bytes liar = fn_key("ab");
  liar[64] = 255;  // claims 255 units in a 70-byte key
  EXPECT_EQ(-2, cmp(collate_names_upcased, &vol, fn_key("a"), liar));
  std::free(vol.upcase_table);
}

TEST(Collate, Pick) {
  EXPECT_EQ(collate_bytes, collate_pick(0));
  EXPECT_EQ(collate_names_upcased, collate_pick(1));
  EXPECT_EQ(collate_u32, collate_pick(0x10));
  EXPECT_EQ(collate_hash_and_id, collate_pick(0x12));
  EXPECT_EQ(collate_u32_seq, collate_pick(0x13));
  for (u32 rule : {2u, 0x11u, 0x14u, 0xffffffffu}) {
    // Cleared on each pass, so that a value left by the previous rule cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(nullptr, collate_pick(rule)) << rule;
    EXPECT_EQ(EOPNOTSUPP, errno);
  }
}

}  // namespace
}  // namespace oak
