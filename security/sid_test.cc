/*
 * Checks the SID predicates, the text form and the id mapping against byte images built by a
 * helper or taken from the well-known constants. Expected values sit on the edges of each rule:
 * the rid limits, the sub-authority counts, the exact buffer sizes and the 32-bit limit of the
 * decimal parser. The mapping tests share a small pair of user and group lists and mostly run an
 * id to a SID and back, since the two directions must undo each other.
 */
#include "security/sid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/le.h"
#include "testing/sid_bytes.h"

namespace oak {
namespace {

// The revision can be overridden to build SIDs that differ from a valid one in that byte alone.
std::vector<u8> sid(u64 authority, std::initializer_list<u32> subs,
                    u8 revision = 1) {
  return testing::sid_bytes(authority, subs, revision);
}

// 256 bytes hold the longest plausible text, 19 + 11 * 15 = 184 with its terminator. A refused SID
// becomes "(null)", so a comparison fails readably instead of building a string from a null
// pointer.
std::string text(const u8* s) {
  char buf[256];
  const char* t = sec_sid_text(s, buf, sizeof buf);
  return t ? t : "(null)";
}

TEST(Sid, WellKnownSidsAndTheirText) {
  struct Case {
    const u8* sid;
    std::size_t size;
    const char* text;
  };
  const Case cases[] = {
      {kNullSid, sizeof kNullSid, "S-1-0-0"},
      {kWorldSid, sizeof kWorldSid, "S-1-1-0"},
      {kAdministratorsSid, sizeof kAdministratorsSid, "S-1-5-32-544"},
      {kLocalSystemSid, sizeof kLocalSystemSid, "S-1-5-18"},
      {kCreatorOwnerSid, sizeof kCreatorOwnerSid, "S-1-3-0"},
      {kCreatorGroupSid, sizeof kCreatorGroupSid, "S-1-3-1"},
      {kAuthenticatedUsersSid, sizeof kAuthenticatedUsersSid, "S-1-5-11"},
      {kUsersSid, sizeof kUsersSid, "S-1-5-32-545"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sec_sid_length(c.sid), c.size);
    EXPECT_EQ(sec_sid_well_formed(c.sid), 1);
    EXPECT_EQ(text(c.sid), c.text);
    // The constant 15 applies because all these authorities are below 2^32 and so print in
    // decimal.
    EXPECT_EQ(sec_sid_text_size(c.sid),
              15 + 11 * static_cast<int>(c.sid[1]));
  }
}

TEST(Sid, Predicates) {
  auto dom = sid(5, {21, 1, 2, 3, 1000});
  // 999 and 0x80000000 lie just outside the accepted rid range on either side.
  auto dom_low = sid(5, {21, 1, 2, 3, 999});
  auto dom_high = sid(5, {21, 1, 2, 3, 0x80000000u});
  // One sub-authority short of a domain account, though it starts with 21.
  auto dom4 = sid(5, {21, 1, 2, 1000});
  auto not21 = sid(5, {22, 1, 2, 3, 1000});
  auto world_rev2 = sid(1, {0}, 2);
  auto users_rev3 = sid(5, {32, 545}, 3);
  // Nine sub-authorities are one too many for a well-formed SID, though the text functions would
  // still take them.
  auto nine = sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto zero = sid(5, {});
  auto rev2 = sid(5, {18}, 2);

  EXPECT_EQ(sec_sid_is_domain_account(dom.data()), 1);
  EXPECT_EQ(sec_sid_is_domain_account(dom4.data()), 0);
  EXPECT_EQ(sec_sid_is_domain_account(not21.data()), 0);
  EXPECT_EQ(sec_sid_is_domain_account(kAdministratorsSid), 0);

  EXPECT_EQ(sec_sid_rid_is_account(dom.data()), 1);
  EXPECT_EQ(sec_sid_rid_is_account(dom_low.data()), 0);
  EXPECT_EQ(sec_sid_rid_is_account(dom_high.data()), 0);

  // The world class ignores the revision byte.
  EXPECT_EQ(sec_sid_is_world_class(kWorldSid), 1);
  EXPECT_EQ(sec_sid_is_world_class(kUsersSid), 1);
  EXPECT_EQ(sec_sid_is_world_class(world_rev2.data()), 1);
  EXPECT_EQ(sec_sid_is_world_class(users_rev3.data()), 1);
  EXPECT_EQ(sec_sid_is_world_class(kAdministratorsSid), 0);
  EXPECT_EQ(sec_sid_is_world_class(kNullSid), 0);
  EXPECT_EQ(sec_sid_is_world_class(dom.data()), 0);

  EXPECT_EQ(sec_sid_well_formed(nine.data()), 0);
  EXPECT_EQ(sec_sid_well_formed(zero.data()), 0);
  EXPECT_EQ(sec_sid_well_formed(rev2.data()), 0);

  // Full equality does compare the revision, unlike the world class test above, which accepts this
  // same SID.
  EXPECT_EQ(sec_sid_equal(kWorldSid, world_rev2.data()), 0);
  EXPECT_EQ(sec_sid_equal(kWorldSid, kWorldSid), 1);
  EXPECT_EQ(sec_sid_equal(kUsersSid, kAdministratorsSid), 0);
  EXPECT_EQ(sec_sid_equal(kWorldSid, kAdministratorsSid), 0);
}

TEST(Sid, TextSizesAndForms) {
  auto hexauth = sid(0x100000000005ULL, {21, 7});
  EXPECT_EQ(text(hexauth.data()), "S-1-0x100000000005-21-7");
  // 19 for the hexadecimal form plus 11 for each of the two sub-authorities. This is an upper
  // bound: the text itself is shorter.
  EXPECT_EQ(sec_sid_text_size(hexauth.data()), 19 + 22);
  // An authority whose top 16 bits are zero is decimal even above 2^31.
  auto bigdec = sid(0xffffffffULL, {1});
  EXPECT_EQ(text(bigdec.data()), "S-1-4294967295-1");

  // The largest texts fit exactly the sizes given.
  auto maxdec = sid(0xffffffffULL, {0xffffffffu, 0xffffffffu, 0xffffffffu,
                                    0xffffffffu, 0xffffffffu, 0xffffffffu,
                                    0xffffffffu, 0xffffffffu, 0xffffffffu,
                                    0xffffffffu, 0xffffffffu, 0xffffffffu,
                                    0xffffffffu, 0xffffffffu, 0xffffffffu});
  auto maxhex = sid(0xffffffffffffULL, {0xffffffffu});
  // Every number here has its full width, so the size is met exactly: 15 + 11 * 15 = 180 bytes for
  // the decimal SID and 19 + 11 = 30 for the hexadecimal one.
  for (const auto* s : {&maxdec, &maxhex}) {
    int need = sec_sid_text_size(s->data());
    // A null buffer makes the function allocate by its own size estimate, so a formula one byte
    // short would show up as a null result.
    char* t = sec_sid_text(s->data(), nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::strlen(t) + 1, static_cast<std::size_t>(need));
    std::vector<char> exact(static_cast<std::size_t>(need));
    EXPECT_NE(sec_sid_text(s->data(), exact.data(), exact.size()), nullptr);
    EXPECT_STREQ(exact.data(), t);
    // One byte less leaves no room for the terminator, which must be reported and not silently
    // truncated.
    std::vector<char> small(static_cast<std::size_t>(need - 1));
    errno = 0;
    EXPECT_EQ(sec_sid_text(s->data(), small.data(), small.size()), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    std::free(t);
  }
  EXPECT_EQ(text(maxhex.data()), "S-1-0xffffffffffff-4294967295");

  // Refusals: implausible SIDs and buffers below 8 bytes.
  auto sixteen = sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  auto rev2 = sid(5, {18}, 2);
  const u8* bads[] = {nullptr, sixteen.data(), rev2.data()};
  for (const u8* bad : bads) {
    char buf[64];
    errno = 0;
    EXPECT_EQ(sec_sid_text(bad, buf, sizeof buf), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(sec_sid_text_size(bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // Seven bytes are refused before any formatting, so the error is EINVAL and not EMSGSIZE.
  char tiny[7];
  errno = 0;
  EXPECT_EQ(sec_sid_text(kWorldSid, tiny, sizeof tiny), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // "S-1-1-0" has 7 characters and fills the 8 bytes with its terminator. "S-1-5-18" below has 8
  // characters, passes the minimum size check and fails later, with EMSGSIZE.
  char eight[8];
  errno = 0;
  EXPECT_EQ(sec_sid_text(kWorldSid, eight, sizeof eight), eight);
  EXPECT_STREQ(eight, "S-1-1-0");
  errno = 0;
  EXPECT_EQ(sec_sid_text(kLocalSystemSid, eight, sizeof eight), nullptr);
  EXPECT_EQ(errno, EMSGSIZE);
}

// One user list and one group list, each an explicit entry followed by the same pattern. The
// entries point into the vectors and at each other, so the members must keep this order, because
// initializers run in declaration order, and a copied object would still point into the original.
struct MapLists {
  std::vector<u8> pattern = sid(5, {21, 111, 222, 333, 10000});
  std::vector<u8> alice = sid(5, {21, 9, 9, 9, 5001});
  std::vector<u8> staff = sid(5, {21, 9, 9, 9, 5002});
  IdMapEntry user_pattern{nullptr, 0, pattern.data(), 0, nullptr};
  IdMapEntry user_alice{&user_pattern, 500, alice.data(), 0, nullptr};
  IdMapEntry group_pattern{nullptr, 0, pattern.data(), 0, nullptr};
  IdMapEntry group_staff{&group_pattern, 50, staff.data(), 0, nullptr};
};

// Both helpers index back from the sub-authority count in byte 1; the second needs a SID with at
// least two sub-authorities.
u32 rid_of(const u8* s) { return le_u32(s, 8 + 4 * (s[1] - 1)); }
u32 sub_before_rid(const u8* s) { return le_u32(s, 8 + 4 * (s[1] - 2)); }

TEST(SidMap, ImplicitPatternBothWays) {
  MapLists m;
  u8 buf[Sid::kMaxSize];
  // Id 1000 is not listed, so the search passes the explicit entry and reaches the pattern: 10000
  // + 2 * 1000 = 12000.
  const u8* s = sec_map_sid_of_uid(&m.user_alice, 1000, buf);
  ASSERT_EQ(s, buf);
  EXPECT_EQ(text(s), "S-1-5-21-111-222-333-12000");
  EXPECT_EQ(sec_map_uid_of_sid(&m.user_alice, s), 1000u);
  EXPECT_EQ(sec_map_gid_of_sid(&m.group_staff, s), 0u);  // wrong parity

  s = sec_map_sid_of_gid(&m.group_staff, 1000, buf);
  EXPECT_EQ(text(s), "S-1-5-21-111-222-333-12001");
  EXPECT_EQ(sec_map_gid_of_sid(&m.group_staff, s), 1000u);
  EXPECT_EQ(sec_map_uid_of_sid(&m.user_alice, s), 0u);

  // The top two bits of the id raise the sub-authority before the rid.
  for (u32 hi = 1; hi <= 3; ++hi) {
    // The low 30 bits are 5, so the rid is 10000 + 2 * 5 = 10010 for users and one more for
    // groups, whatever hi is.
    u32 id = (hi << 30) | 5;
    s = sec_map_sid_of_uid(&m.user_alice, id, buf);
    EXPECT_EQ(rid_of(s), 10010u);
    EXPECT_EQ(sub_before_rid(s), 333u + hi);
    EXPECT_EQ(sec_map_uid_of_sid(&m.user_alice, s), id);
    s = sec_map_sid_of_gid(&m.group_staff, id, buf);
    EXPECT_EQ(rid_of(s), 10011u);
    EXPECT_EQ(sec_map_gid_of_sid(&m.group_staff, s), id);
  }
  // Raised by 4: beyond what an id can code.
  auto far = sid(5, {21, 111, 222, 337, 10010});
  EXPECT_EQ(sec_sid_implicit_id(far.data(), m.pattern.data(), 0), 0u);
  // A rid at or below the pattern's, or another domain, codes nothing.
  auto below = sid(5, {21, 111, 222, 333, 9998});
  auto same = sid(5, {21, 111, 222, 333, 10000});
  // The difference lies in a sub-authority the coding does not touch, so no round of the trial can
  // match.
  auto other = sid(5, {21, 111, 999, 333, 12000});
  auto shorter = sid(5, {21, 111, 222, 12000});
  for (const auto* v : {&below, &same, &other, &shorter})
    EXPECT_EQ(sec_sid_implicit_id(v->data(), m.pattern.data(), 0), 0u);

  // At most 8 sub-authorities: a SID and a pattern of 9 that would otherwise
  // match code nothing, while the same pair with 8 does.
  struct Long {
    const char* what;
    std::vector<u8> sid, pattern;
    u32 id;
  };
  // All three pairs are 2000 apart in the rid, which would decode to 1000; the count alone decides
  // the outcome.
  const Long longs[] = {
      {"8 sub-authorities", sid(5, {21, 1, 2, 3, 4, 5, 6, 12000}),
       sid(5, {21, 1, 2, 3, 4, 5, 6, 10000}), 1000},
      {"9 sub-authorities", sid(5, {21, 1, 2, 3, 4, 5, 6, 7, 12000}),
       sid(5, {21, 1, 2, 3, 4, 5, 6, 7, 10000}), 0},
      {"9, raised before the rid", sid(5, {21, 1, 2, 3, 4, 5, 6, 8, 12000}),
       sid(5, {21, 1, 2, 3, 4, 5, 6, 7, 10000}), 0},
  };
  for (const Long& l : longs)
    EXPECT_EQ(sec_sid_implicit_id(l.sid.data(), l.pattern.data(), 0), l.id)
        << l.what;
}

TEST(SidMap, ExplicitEntriesRootAndUnmapped) {
  MapLists m;
  u8 buf[Sid::kMaxSize];
  // An explicit match returns the entry's own pointer and leaves buf unused, hence the pointer
  // comparison.
  EXPECT_EQ(sec_map_sid_of_uid(&m.user_alice, 500, buf), m.alice.data());
  EXPECT_EQ(sec_map_sid_of_gid(&m.group_staff, 50, buf), m.staff.data());
  EXPECT_EQ(sec_map_uid_of_sid(&m.user_alice, m.alice.data()), 500u);
  EXPECT_EQ(sec_map_gid_of_sid(&m.group_staff, m.staff.data()), 50u);
  // Root maps to the administrators SID, with or without a list.
  EXPECT_EQ(sec_map_sid_of_uid(nullptr, 0, buf), kAdministratorsSid);
  EXPECT_EQ(sec_map_sid_of_gid(&m.group_staff, 0, buf), kAdministratorsSid);
  // Without a pattern nothing else maps; an unmapped SID gives 0, which
  // means unmapped (the administrators SID does not map back to root).
  IdMapEntry only_alice{nullptr, 500, m.alice.data(), 0, nullptr};
  EXPECT_EQ(sec_map_sid_of_uid(&only_alice, 1000, buf), nullptr);
  EXPECT_EQ(sec_map_uid_of_sid(&only_alice, m.staff.data()), 0u);
  EXPECT_EQ(sec_map_uid_of_sid(&only_alice, kAdministratorsSid), 0u);
  EXPECT_EQ(sec_map_uid_of_sid(nullptr, m.alice.data()), 0u);
  // The pattern ends the search: an entry behind it is never reached.
  IdMapEntry behind{nullptr, 700, m.staff.data(), 0, nullptr};
  IdMapEntry pat{&behind, 0, m.pattern.data(), 0, nullptr};
  const u8* s = sec_map_sid_of_uid(&pat, 700, buf);
  EXPECT_EQ(s, buf);
  // 10000 + 2 * 700: id 700 was coded through the pattern although an explicit entry for it
  // follows.
  EXPECT_EQ(rid_of(s), 11400u);
  // The staff SID belongs to another domain than the pattern, so the pattern yields 0 and the
  // search ends there.
  EXPECT_EQ(sec_map_uid_of_sid(&pat, m.staff.data()), 0u);
}

TEST(SidMap, PatternOfOneSubAuthorityCannotCodeTopBits) {
  auto one = sid(5, {10000});
  IdMapEntry pat{nullptr, 0, one.data(), 0, nullptr};
  u8 buf[Sid::kMaxSize];
  const u8* s = sec_map_sid_of_uid(&pat, 3, buf);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(rid_of(s), 10006u);
  EXPECT_EQ(sec_map_uid_of_sid(&pat, s), 3u);
  // Bit 30 is set, and with a single sub-authority there is nothing before the rid to carry it.
  EXPECT_EQ(sec_map_sid_of_uid(&pat, 0x40000003u, buf), nullptr);
}

TEST(ParseDecimal, LeadingDigitsAndOverflow) {
  struct Case {
    const char* text;
    s64 want;
  };
  // Parsing stops at the first character that is not a digit, so a sign in front gives 0.
  // 4294967295 is the largest value accepted.
  const Case cases[] = {
      {"123abc", 123},
      {"abc", 0},
      {"", 0},
      {"0007", 7},
      {"4294967295", 4294967295LL},
      {"4294967295-1", 4294967295LL},
      {"-5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(util_parse_decimal(c.text), c.want) << c.text;
  // The first is one above the limit. The second is 2^64, which would wrap to 0 in a plain 64-bit
  // accumulator, and the third is far longer than any 64-bit number.
  for (const char* big : {"4294967296", "18446744073709551616",
                          "99999999999999999999999999999999999999999"}) {
    errno = 0;
    EXPECT_EQ(util_parse_decimal(big), -1) << big;
    EXPECT_EQ(errno, ERANGE);
  }
}

}  // namespace
}  // namespace oak
