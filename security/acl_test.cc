/*
 * Checks that a mode turned into a DACL reads back as the same mode, and that a child's ACL is
 * derived from its parent's as expected. Input for the readers is laid down byte by byte by
 * make_acl and make_sd, so that a mistake shared by writer and reader cannot hide itself. Output
 * of the writers is parsed by aces_of into AceSpec values and compared field by field. The tests
 * share constant SIDs and no changing state, so they can run in any order.
 */
#include "security/acl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/le.h"
#include "testing/sid_bytes.h"
#include "security/sd.h"
#include "security/sid.h"

namespace oak {
namespace {

// Five sub-authorities give 8 + 5 * 4 = 28 bytes, the SID length that the size sums further down
// rely on.
std::vector<u8> sid(u64 authority, std::initializer_list<u32> subs,
                    u8 revision = 1) {
  return testing::sid_bytes(authority, subs, revision);
}

// The length comes from the SID's own header, so the pointer must lead to a complete SID.
std::vector<u8> SidOf(const u8* s) { return {s, s + sec_sid_length(s)}; }

// User and group differ in the last sub-authority alone, so a comparison that stops early would
// take one for the other.
const std::vector<u8> kUser = sid(5, {21, 1, 2, 3, 1001});
const std::vector<u8> kGroup = sid(5, {21, 1, 2, 3, 1002});
const std::vector<u8> kAdmins = SidOf(kAdministratorsSid);

// One ACE in plain form, used both to describe input and to hold parsed output. Type 0 is an allow
// and type 1 a deny.
struct AceSpec {
  u8 type;
  u8 flags;
  u32 mask;
  std::vector<u8> sid;
};

// An ACL written here by hand, for the readers under test.
std::vector<u8> make_acl(const std::vector<AceSpec>& aces) {
  // Size and count in the 8-byte header stay 0 until the loop has run, because they are known only
  // then.
  std::vector<u8> a(8, 0);
  a[0] = 2;
  for (const AceSpec& s : aces) {
    // The position is kept as an index, since the resize may move the bytes and would leave a
    // pointer dangling.
    std::size_t off = a.size();
    a.resize(off + 8 + s.sid.size());
    a[off] = s.type;
    a[off + 1] = s.flags;
    // The ACE size counts its 8 leading bytes as well as the SID: a 28-byte SID gives 36.
    le_put_u16(a.data(), off + 2, static_cast<u16>(8 + s.sid.size()));
    le_put_u32(a.data(), off + 4, s.mask);
    std::copy(s.sid.begin(), s.sid.end(), a.begin() + static_cast<long>(off) + 8);
  }
  // Both fields are 16 bits wide and the casts cut silently, so a caller must keep the ACL below
  // 65536 bytes.
  le_put_u16(a.data(), 2, static_cast<u16>(a.size()));
  le_put_u16(a.data(), 4, static_cast<u16>(aces.size()));
  return a;
}

// Header (control 0x9004), DACL at 20, owner, group.
std::vector<u8> make_sd(const std::vector<u8>& dacl, const std::vector<u8>& owner,
                        const std::vector<u8>& group) {
  // The four bytes at 12 stay 0 in every descriptor built here, which stands for having no SACL.
  std::vector<u8> sd(20, 0);
  sd[0] = 1;
  le_put_u16(sd.data(), 2, 0x9004);
  sd.insert(sd.end(), dacl.begin(), dacl.end());
  // Each offset is the size just before its part is appended, so the order of these lines matters.
  // With a 108-byte DACL the owner lands at 128, and a 28-byte owner puts the group at 156.
  le_put_u32(sd.data(), 4, static_cast<u32>(sd.size()));
  sd.insert(sd.end(), owner.begin(), owner.end());
  le_put_u32(sd.data(), 8, static_cast<u32>(sd.size()));
  sd.insert(sd.end(), group.begin(), group.end());
  le_put_u32(sd.data(), 16, 20);
  return sd;
}

// Reads back the ACEs of an ACL.
std::vector<AceSpec> aces_of(const u8* acl) {
  // Count and sizes are taken from the ACL without bounds checks, so the ACL must be well formed.
  std::vector<AceSpec> out;
  std::size_t off = 8;
  for (unsigned i = 0; i < le_u16(acl, 4); ++i) {
    const u8* a = acl + off;
    u16 size = le_u16(a, 2);
    // The SID is taken as everything from byte 8 to the ACE's end, so padding after it would show
    // up as a mismatch.
    out.push_back({a[0], a[1], le_u32(a, 4), {a + 8, a + size}});
    off += size;
  }
  return out;
}

using SdPtr = std::unique_ptr<u8, decltype(&std::free)>;

// The returned pointer owns the descriptor and hands it to std::free. Tests that could meet a null
// assert on it before reading.
SdPtr from_mode(u32 mode, bool dir, const std::vector<u8>& o,
                const std::vector<u8>& g) {
  return SdPtr(sec_sd_from_mode(mode, dir, o.data(), g.data()), &std::free);
}

// A failed ASSERT leaves this helper but not the test that called it, so a caller goes on to its
// next block.
void expect_aces(const u8* sd, const std::vector<AceSpec>& want) {
  // The DACL is found through the descriptor's own offset field, which tests that field along the
  // way.
  const u8* acl = sd + le_u32(sd, 16);
  std::vector<AceSpec> got = aces_of(acl);
  // A differing count must stop here, or the loop would index past the end of the shorter list.
  ASSERT_EQ(got.size(), want.size());
  std::size_t len = 8;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].mask, want[i].mask);
    EXPECT_EQ(got[i].sid, want[i].sid);
    len += 8 + want[i].sid.size();
  }
  // The size field must equal the 8-byte header plus the expected ACEs, which rules out padding or
  // a stray tail.
  EXPECT_EQ(le_u16(acl, 2), len);
}

const std::vector<u8> kWorld = SidOf(kWorldSid);
const std::vector<u8> kSystem = SidOf(kLocalSystemSid);
const std::vector<u8> kNull = SidOf(kNullSid);

TEST(AclFromMode, KnownModes) {
  {
    // Group and other both have read, so no group ACE is expected: the world's 0x120089 already
    // gives the group its 4. The owner's 0x1f019f holds 0x1, 0x2 and 0x4 but not 0x20, which is
    // rw.
    SCOPED_TRACE("0644 file");
    SdPtr sd = from_mode(0644, false, kUser, kGroup);
    ASSERT_TRUE(sd);
    expect_aces(sd.get(), {{0, 4, 0x1f019f, kUser},
                           {0, 4, 0x120089, kWorld},
                           {0, 4, 0x1f01bf, kAdmins},
                           {0, 4, 0x1f01bf, kSystem}});
  }
  {
    // The leading deny has flags 9, which include the inherit-only bit 0x8, so it does not touch
    // the directory's own mode. The group's 0x1200a9 holds 0x20 and 0x1, giving 5; the world's
    // 0x120088 holds none of the rwx bits, yet its ACE is still written.
    SCOPED_TRACE("0750 directory");
    SdPtr sd = from_mode(0750, true, kUser, kGroup);
    expect_aces(sd.get(), {{1, 9, 0x20, kWorld},
                           {0, 3, 0x1f01ff, kUser},
                           {0, 3, 0x1200a9, kGroup},
                           {0, 3, 0x120088, kWorld},
                           {0, 3, 0x1f01bf, kAdmins},
                           {0, 3, 0x1f01bf, kSystem}});
  }
  {
    // The world's allow would also reach members of the group, so the read that the group lacks
    // has to be denied before it.
    SCOPED_TRACE("0604 file: group has less than other");
    SdPtr sd = from_mode(0604, false, kUser, kGroup);
    expect_aces(sd.get(), {{0, 4, 0x1f019f, kUser},
                           {1, 4, 0x1, kGroup},
                           {0, 4, 0x120089, kWorld},
                           {0, 4, 0x1f01bf, kAdmins},
                           {0, 4, 0x1f01bf, kSystem}});
  }
  {
    // Special bits travel in a last ACE for the null SID, whose mask is the top octal digit: 04755
    // gives 4.
    SCOPED_TRACE("04755 file");
    SdPtr sd = from_mode(04755, false, kUser, kGroup);
    std::vector<AceSpec> got = aces_of(sd.get() + 20);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, 0);
    EXPECT_EQ(got.back().flags, 4);
    EXPECT_EQ(got.back().mask, 4u);
    EXPECT_EQ(got.back().sid, kNull);
  }
  {
    SCOPED_TRACE("0070 file: owner denied what group and other have");
    SdPtr sd = from_mode(0070, false, kUser, kGroup);
    std::vector<AceSpec> got = aces_of(sd.get() + 20);
    ASSERT_GE(got.size(), 2u);
    // The deny must precede the group's allow, or an owner who is also in the group would gain rwx
    // from it.
    EXPECT_EQ(got[0].type, 1);
    EXPECT_EQ(got[0].sid, kUser);
    // Write loses the bits the owner allow already holds.
    EXPECT_EQ(got[0].mask, 0x20u | 0x6u | 0x1u);
  }
  {
    // Here one SID stands for the owner, the group and the fixed administrators entry, so a deny
    // would hit them all.
    SCOPED_TRACE("administrators own: no deny, group allow always");
    for (u32 mode : {0u, 0604u, 0070u, 0777u, 07000u}) {
      SdPtr sd = from_mode(mode, false, kAdmins, kAdmins);
      std::vector<AceSpec> got = aces_of(sd.get() + 20);
      int group_allows = 0;
      for (const AceSpec& a : got) {
        EXPECT_EQ(a.type, 0) << mode;
        // The SID cannot tell these ACEs apart, so the write-owner bit 0x80000 does: the group's
        // allow is the one without it. Exactly one is expected even for mode 0.
        if (a.sid == kAdmins && !(a.mask & 0x80000)) ++group_allows;
      }
      EXPECT_EQ(group_allows, 1) << mode;
    }
  }
}

// Pins the byte layout that other tests assume when they read the DACL at the fixed offset 20.
TEST(AclFromMode, LayoutOfTheDescriptor) {
  SdPtr sd = from_mode(0644, false, kUser, kGroup);
  const u8* p = sd.get();
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(le_u16(p, 2), 0x9004);
  EXPECT_EQ(le_u32(p, 12), 0u);
  EXPECT_EQ(le_u32(p, 16), 20u);
  u32 dacl_len = le_u16(p, 20 + 2);
  // ACL header, then the ACEs of owner, world, administrators and system: 108 bytes in total.
  EXPECT_EQ(dacl_len, 8u + 36 + 20 + 24 + 20);
  EXPECT_EQ(le_u32(p, 4), 20 + dacl_len);
  // The owner sits at 20 + 108 = 128 and takes 28 bytes, so the group starts at 156 and the whole
  // ends at 184.
  EXPECT_EQ(le_u32(p, 8), 20 + dacl_len + 28);
  EXPECT_EQ(sec_sd_length(p), 20 + dacl_len + 56);
  // acl_from_mode alone writes the same DACL at any offset.
  std::vector<u8> buf(600, 0);
  // Writing at offset 100 shows that the sizes inside the DACL do not depend on where it lies in
  // the buffer.
  EXPECT_EQ(acl_from_mode(buf.data(), 100, 0644, false, kUser.data(), kGroup.data()),
            dacl_len);
  EXPECT_TRUE(std::equal(buf.begin() + 100, buf.begin() + 100 + dacl_len, p + 20));
}

// Every mode, files and directories, distinct / equal / administrator owners
// and groups: the mode read back is the mode put in, and the descriptor is
// valid and exactly as long as its parts.
TEST(AclFromMode, RoundTripOfEveryMode) {
  // Eight sub-authorities make a 40-byte SID, so the offsets behind the DACL differ from those of
  // the 28-byte owners.
  const std::vector<u8> kLongUser = sid(5, {21, 4, 5, 6, 7, 8, 9, 2000});
  struct Pair {
    const char* what;
    const std::vector<u8>* owner;
    const std::vector<u8>* group;
  };
  const Pair pairs[] = {
      {"distinct", &kUser, &kGroup},
      {"distinct, long owner", &kLongUser, &kGroup},
      {"equal", &kUser, &kUser},
      {"administrators owner", &kAdmins, &kGroup},
      {"administrators group", &kUser, &kAdmins},
      {"administrators both", &kAdmins, &kAdmins},
  };
  int checked = 0;
  for (const Pair& p : pairs) {
    for (bool dir : {false, true}) {
      // 07777 is 4095, so this inner loop covers 4096 modes, special bits included.
      for (u32 mode = 0; mode <= 07777; ++mode, ++checked) {
        SdPtr sd = from_mode(mode, dir, *p.owner, *p.group);
        // Assertions that end the test are used in this loop, since a null descriptor must not be
        // read and one fault could otherwise be reported thousands of times.
        ASSERT_TRUE(sd) << p.what;
        u32 len = sec_sd_length(sd.get());
        ASSERT_EQ(sec_sd_check(sd.get(), len), 1) << p.what << " " << mode;
        u32 group_off = le_u32(sd.get(), 8);
        // The group SID is the last part, so its offset plus its length must be the total: nothing
        // may trail it.
        ASSERT_EQ(len, group_off + p.group->size());
        u32 back = acl_mode_from_descriptor(sd.get(), p.owner->data(),
                                            p.group->data(), dir);
        ASSERT_EQ(back, mode) << p.what << (dir ? " dir " : " file ") << std::oct
                              << mode << " read back as " << back;
      }
    }
  }
  // Guards against a loop that ends early: 49152 round trips must have run.
  EXPECT_EQ(checked, 6 * 2 * 4096);
}

TEST(AclModeFromMasks, BitsAndSpecials) {
  // One octal digit comes from each mask: 0x20 is x for the owner, 0x6 is w for the group, 0x1 is
  // r for the world, hence 0124.
  EXPECT_EQ(acl_mode_from_masks(false, 0x20000020, 0x40000006, 0x80000001, 0), 0124u);
  EXPECT_EQ(acl_mode_from_masks(true, 0x20, 0x2, 0x1, 7), 07124u);
  // Either write bit is enough, and a generic right counts with no specific bit beside it: 0x4
  // gives 2, 0x80000000 gives 4, 0x20000000 gives 1.
  EXPECT_EQ(acl_mode_from_masks(false, 0x4, 0x80000000, 0x20000000, 4), 04241u);
  // These masks carry other rights in plenty but none of the r, w or x bits, so the mode is 0.
  EXPECT_EQ(acl_mode_from_masks(false, 0x1f0198, 0x120088, 0, 0), 0u);
}

// The administrators rule counts an owner ACE only when it is the first ACE
// the rule counts (not inherit-only, mask with synchronize and read EA).
TEST(AclModeRules, AdminRuleFirstCountedAce) {
  // O = administrators, G = a user group: the owner allow comes second.
  std::vector<u8> late = make_sd(make_acl({{0, 0, 0x120089, kWorld},
                                           {0, 0, 0x1f01ff, kAdmins}}),
                                 kAdmins, kGroup);
  // Shows that the hand-made bytes form a valid descriptor, so a wrong mode below points at the
  // rule and not at the input.
  ASSERT_EQ(sec_sd_check(late.data(), late.size()), 1);
  // Owner ACE ignored: no owner and no group allow seen, so both get the
  // world's read.
  EXPECT_EQ(acl_mode_rule_admin(late.data(), kAdmins.data(), kGroup.data(), false),
            0444u);
  // The same answer must come through the general entry point, which has to pick the
  // administrators rule from the owner SID.
  EXPECT_EQ(acl_mode_from_descriptor(late.data(), kAdmins.data(), kGroup.data(), false),
            0444u);

  // An ACE the rule does not count (inherit-only, or a mask without
  // synchronize and read EA) does not take the first place.
  std::vector<u8> early = make_sd(make_acl({{0, 0x9, 0x1f01ff, kWorld},
                                            {0, 0, 0x1, kWorld},
                                            {0, 0, 0x1f01ff, kAdmins},
                                            {0, 0, 0x120089, kWorld}}),
                                  kAdmins, kGroup);
  ASSERT_EQ(sec_sd_check(early.data(), early.size()), 1);
  // Owner rwx; group has no allow of its own, so owner and group take the
  // world's read; the world's masks are 0x1 (not counted) and 0x120089.
  EXPECT_EQ(acl_mode_rule_admin(early.data(), kAdmins.data(), kGroup.data(), false),
            0744u);
}

// Null-SID ACEs carry the special bits: allow ACEs only, in every rule, and in
// the administrators rule although their mask lacks synchronize and read EA.
TEST(AclModeRules, NullSidAcesGiveTheSpecialBits) {
  struct Rule {
    const char* what;
    const std::vector<u8>* owner;
    const std::vector<u8>* group;
  };
  // Going by their labels, the pairs lead acl_mode_from_descriptor into its three rules, so one
  // loop covers them.
  const Rule rules[] = {{"plain", &kUser, &kGroup},
                        {"owner is group", &kUser, &kUser},
                        {"admin", &kAdmins, &kGroup}};
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.what);
    std::vector<u8> allow = make_sd(make_acl({{0, 0, 0x1f01ff, *r.owner},
                                              {0, 4, 0x7, kNull}}),
                                    *r.owner, *r.group);
    // The mask 07000 keeps the special digit alone, since the lower digits differ from rule to
    // rule. Mask 0x7 must give all three special bits.
    EXPECT_EQ(acl_mode_from_descriptor(allow.data(), r.owner->data(),
                                       r.group->data(), false) & 07000,
              07000u);
    std::vector<u8> deny = make_sd(make_acl({{0, 0, 0x1f01ff, *r.owner},
                                             {1, 4, 0x7, kNull}}),
                                   *r.owner, *r.group);
    EXPECT_EQ(acl_mode_from_descriptor(deny.data(), r.owner->data(),
                                       r.group->data(), false) & 07000,
              0u);
    // Flags 0xB contain the inherit-only bit 0x8, so this allow concerns children and must give
    // the file itself nothing.
    std::vector<u8> inherit_only = make_sd(make_acl({{0, 0, 0x1f01ff, *r.owner},
                                                     {0, 0xB, 0x7, kNull}}),
                                           *r.owner, *r.group);
    EXPECT_EQ(acl_mode_from_descriptor(inherit_only.data(), r.owner->data(),
                                       r.group->data(), false) & 07000,
              0u);
  }
}

TEST(AclModeRules, PlainRuleDefaults) {
  // No DACL at all: the owner gets rwx, nobody else anything.
  std::vector<u8> nodacl = make_sd(make_acl({}), kUser, kGroup);
  // The ACL bytes stay in place; clearing the offset alone is what makes the descriptor one
  // without a DACL.
  le_put_u32(nodacl.data(), 16, 0);
  EXPECT_EQ(acl_mode_rule_plain(nodacl.data(), kUser.data(), kGroup.data(), false),
            0700u);
  // Creator owner counts as the owner; the world's bits reach everyone.
  std::vector<u8> sd = make_sd(make_acl({{0, 0, 0x20, SidOf(kCreatorOwnerSid)},
                                         {0, 0, 0x1, SidOf(kUsersSid)}}),
                               kUser, kGroup);
  // The owner gets x from creator owner and r from the world's 0x1, which is 5. Group and other
  // have just the world's r, which is 4 each.
  EXPECT_EQ(acl_mode_rule_plain(sd.data(), kUser.data(), kGroup.data(), false),
            0544u);
}

// Modes read back from hand-written descriptors, each worked out by hand
// from the rules: owner, group and world masks are collected (an ACE counts
// for the first class it matches), then mode bits = OA & ~(OD | WD),
// GA & ~(GD | WD) and WA & ~WD, where x is 0x20, w is 0x2 or 0x4, r is 0x1.
TEST(AclModeRules, HandWrittenDescriptors) {
  enum Rule { kPlainRule, kSameRule, kAdminRule };
  const std::vector<u8> kCreator = SidOf(kCreatorOwnerSid);
  const std::vector<u8> kUsers = SidOf(kUsersSid);
  struct Case {
    const char* what;
    Rule rule;
    const std::vector<u8>* owner;
    const std::vector<u8>* group;
    std::vector<AceSpec> aces;
    u32 mode;
  };
  // In the first case the world deny 0x6 strips w from the owner's rwx, leaving 5, and the world's
  // r also serves the group: 0544. In the group deny case 0x1200a9 gives the group r and x, the
  // deny 0x20 takes x away, and with no world ACE the result is 0740. Where a group allow was
  // counted, the group does not borrow from the world: 0x120089 beside a world 0x1200a9 gives
  // 0745.
  const Case cases[] = {
      // Plain rule (distinct owner and group, neither administrators).
      {"plain: a world deny takes write from the owner too", kPlainRule,
       &kUser, &kGroup,
       {{1, 0, 0x6, kWorld}, {0, 0, 0x1f01ff, kUser}, {0, 0, 0x1, kWorld}},
       0544},
      {"plain: owner deny", kPlainRule, &kUser, &kGroup,
       {{1, 0, 0x20, kUser}, {0, 0, 0x1f01ff, kUser}, {0, 0, 0x1, kWorld}},
       0644},
      {"plain: no owner ACE gives the owner rwx", kPlainRule, &kUser, &kGroup,
       {{0, 0, 0x1, kWorld}}, 0744},
      {"plain: a group ACE with write owner is not the group's", kPlainRule,
       &kUser, &kGroup,
       {{0, 0, 0x1f01ff, kUser}, {0, 0, 0x1f01ff, kGroup},
        {0, 0, 0x1, kWorld}},
       0744},
      {"plain: a group ACE without write owner is", kPlainRule, &kUser,
       &kGroup,
       {{0, 0, 0x1f01ff, kUser}, {0, 0, 0x1200a9, kGroup},
        {0, 0, 0x1, kWorld}},
       0754},
      {"plain: group deny", kPlainRule, &kUser, &kGroup,
       {{0, 0, 0x1f01ff, kUser}, {1, 0, 0x20, kGroup},
        {0, 0, 0x1200a9, kGroup}},
       0740},
      {"plain: the group and the owner get the world's bits", kPlainRule,
       &kUser, &kGroup,
       {{0, 0, 0x20, kCreator}, {0, 0, 0x2, kUsers}}, 0322},
      {"plain: inherit-only ACEs do not count", kPlainRule, &kUser, &kGroup,
       {{0, 0, 0x1, kUser}, {0, 0xA, 0x1f01ff, kGroup},
        {1, 0x8, 0x1, kUser}},
       0400},
      // Owner and group one SID.
      {"same: a world deny takes from the owner", kSameRule, &kUser, &kUser,
       {{0, 0, 0x1f01ff, kUser}, {1, 0, 0x6, kWorld}, {0, 0, 0x1, kWorld}},
       0544},
      {"same: no group allow, the group takes the world's bits", kSameRule,
       &kUser, &kUser, {{0, 0, 0x1f01ff, kUser}, {0, 0, 0x1200a9, kWorld}},
       0755},
      {"same: a group allow seen keeps its own bits", kSameRule, &kUser,
       &kUser,
       {{0, 0, 0x1f01ff, kUser}, {0, 0, 0x120089, kUser},
        {0, 0, 0x1200a9, kWorld}},
       0745},
      {"same: owner and group denies do not count", kSameRule, &kUser, &kUser,
       {{1, 0, 0x80006, kUser}, {1, 0, 0x20, kUser},
        {0, 0, 0x1f01ff, kUser}, {0, 0, 0x1, kWorld}},
       0744},
      // Administrators own the file.
      {"admin: a world deny takes from the owner", kAdminRule, &kAdmins,
       &kGroup,
       {{0, 0, 0x1f01ff, kAdmins}, {1, 0, 0x10000e, kWorld},
        {0, 0, 0x120089, kWorld}},
       0544},
      {"admin: owner and group allows seen, no sharing", kAdminRule, &kAdmins,
       &kGroup,
       {{0, 0, 0x1f01ff, kAdmins}, {0, 0, 0x120089, kGroup},
        {0, 0, 0x1200a9, kWorld}},
       0745},
      {"admin: masks without synchronize and read EA do not count",
       kAdminRule, &kAdmins, &kGroup,
       {{0, 0, 0x1f01ff, kAdmins}, {0, 0, 0x120089, kGroup},
        {0, 0, 0x7, kWorld}},
       0740},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> sd = make_sd(make_acl(c.aces), *c.owner, *c.group);
    ASSERT_EQ(sec_sd_check(sd.data(), sd.size()), 1);
    const u8* o = c.owner->data();
    const u8* g = c.group->data();
    // None of these modes depends on the directory flag, so both values must agree.
    for (bool dir : {false, true}) {
      // The rule is called directly first, so a failure tells a wrong rule apart from a wrong
      // choice of rule. The rule for equal SIDs takes just one of them.
      const u32 by_rule = c.rule == kPlainRule ? acl_mode_rule_plain(sd.data(), o, g, dir)
                          : c.rule == kSameRule
                              ? acl_mode_rule_owner_is_group(sd.data(), o, dir)
                              : acl_mode_rule_admin(sd.data(), o, g, dir);
      EXPECT_EQ(by_rule, c.mode) << std::oct << by_rule;
      EXPECT_EQ(acl_mode_from_descriptor(sd.data(), o, g, dir), c.mode);
    }
  }
}

TEST(AclInherit, CreatorOwnerObjectInherit) {
  std::vector<u8> parent =
      make_acl({{0, ACE_OBJECT_INHERIT, 0x1f01ff, SidOf(kCreatorOwnerSid)}});
  std::vector<u8> out(256, 0);
  int n = acl_derive_for_child(parent.data(), out.data(), out.size(),
                               kUser.data(), kGroup.data(), false);
  // 8 for the ACL header, 8 for the ACE header and 28 for the user's SID, which has replaced the
  // shorter creator-owner SID: 44.
  ASSERT_EQ(n, 8 + 8 + static_cast<int>(kUser.size()));
  std::vector<AceSpec> got = aces_of(out.data());
  ASSERT_EQ(got.size(), 1u);
  // On a file the inherited ACE simply takes effect, so no inheritance flag may remain.
  EXPECT_EQ(got[0].flags, 0);
  EXPECT_EQ(got[0].sid, kUser);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(le_u16(out.data(), 2), n);

  n = acl_derive_for_child(parent.data(), out.data(), out.size(), kUser.data(),
                           kGroup.data(), true);
  got = aces_of(out.data());
  ASSERT_EQ(got.size(), 1u);
  // A directory has to hand an object-inherit ACE on to the files made in it later, so the flag
  // stays, and there is still one copy.
  EXPECT_EQ(got[0].flags, ACE_OBJECT_INHERIT);
  EXPECT_EQ(got[0].sid, kUser);
  EXPECT_EQ(n, 8 + 8 + static_cast<int>(kUser.size()));
}

TEST(AclInherit, DirectoryCopiesGenericAllAndNothingInherited) {
  std::vector<u8> parent = make_acl({
      {0, 0x3, 0x10000000, SidOf(kCreatorGroupSid)},  // both copies
      {1, 0x0, 0x1, kWorld},                          // not inheritable
      {0, 0xB, 0x120089, kWorld},                     // inherit only
  });
  std::vector<u8> out(512, 0);
  int n = acl_derive_for_child(parent.data(), out.data(), out.size(),
                               kUser.data(), kGroup.data(), true);
  ASSERT_GT(n, 0);
  std::vector<AceSpec> got = aces_of(out.data());
  // The first ACE yields two copies, the second none and the third two.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].flags, 0);
  // The copy that takes effect has its generic right mapped to specific ones, while the copy for
  // later children keeps 0x10000000 unmapped.
  EXPECT_EQ(got[0].mask, 0x1f01ffu);
  EXPECT_EQ(got[0].sid, kGroup);
  EXPECT_EQ(got[1].flags, 0x3);
  EXPECT_EQ(got[1].mask, 0x10000000u);
  EXPECT_EQ(got[1].sid, kGroup);
  EXPECT_EQ(got[2].flags, 0);
  EXPECT_EQ(got[2].mask, 0x120089u);
  EXPECT_EQ(got[3].flags, 0xB);

  // A container-inherit ACE means nothing to a file, so the result is 0 and the output buffer must
  // not be touched at all.
  std::vector<u8> none = make_acl({{0, 0x2, 0x1, kWorld}});
  std::vector<u8> untouched(64, 0xEE);
  EXPECT_EQ(acl_derive_for_child(none.data(), untouched.data(), untouched.size(),
                                 kUser.data(), kGroup.data(), false),
            0);
  EXPECT_EQ(untouched, std::vector<u8>(64, 0xEE));
}

TEST(AclInherit, CapacityAndSizeLimits) {
  std::vector<u8> parent =
      make_acl({{0, 0x1, 0x1, SidOf(kCreatorOwnerSid)}, {0, 0x1, 0x1, kWorld}});
  std::vector<u8> out(256, 0);
  int need = acl_derive_for_child(parent.data(), out.data(), out.size(),
                                  kUser.data(), kGroup.data(), false);
  // The creator-owner ACE grows to 36 bytes with the user's SID and the world's stays at 20, so 64
  // bytes are needed.
  ASSERT_EQ(need, 8 + 36 + 20);
  // Four spare bytes of 0xEE sit behind the stated capacity and would reveal a write beyond it.
  std::vector<u8> exact(static_cast<std::size_t>(need) + 4, 0xEE);
  EXPECT_EQ(acl_derive_for_child(parent.data(), exact.data(),
                                 static_cast<std::size_t>(need), kUser.data(),
                                 kGroup.data(), false),
            need);
  EXPECT_EQ(exact[static_cast<std::size_t>(need)], 0xEE);
  // The capacities are nothing, less than a header, a header alone, and 63, one byte short of
  // enough.
  for (std::size_t cap : {std::size_t{0}, std::size_t{7}, std::size_t{8},
                          static_cast<std::size_t>(need - 1)}) {
    std::vector<u8> small(cap + 8, 0xEE);
    // Cleared first, so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(acl_derive_for_child(parent.data(), small.data(), cap, kUser.data(),
                                   kGroup.data(), false),
              -1)
        << cap;
    EXPECT_EQ(errno, ENOSPC);
    for (std::size_t i = cap; i < small.size(); ++i) ASSERT_EQ(small[i], 0xEE) << cap;
  }

  // A parent of 3000 creator-owner ACEs grows past the 16-bit ACL size for a
  // directory (two copies of each, with a 40-byte owner).
  std::vector<AceSpec> many(3000, {0, 0x3, 0x1, SidOf(kCreatorOwnerSid)});
  // The parent itself still fits its size field: 8 + 3000 * 20 = 60008 bytes.
  std::vector<u8> big = make_acl(many);
  std::vector<u8> owner8 = sid(5, {21, 1, 2, 3, 4, 5, 6, 7});
  // One MiB holds the 288000 bytes that 6000 ACEs of 48 bytes would take, so the failure must come
  // from the 16-bit limit and not from lack of room.
  std::vector<u8> huge(1 << 20, 0);
  errno = 0;
  EXPECT_EQ(acl_derive_for_child(big.data(), huge.data(), huge.size(),
                                 owner8.data(), kGroup.data(), true),
            -1);
  EXPECT_EQ(errno, EOVERFLOW);

  // An ACE running past the parent's size field is refused.
  std::vector<u8> broken = parent;
  // The bytes are all there, but the size field now says 44 while the second ACE runs from 28 to
  // 48.
  le_put_u16(broken.data(), 2, static_cast<u16>(broken.size() - 4));
  errno = 0;
  EXPECT_EQ(acl_derive_for_child(broken.data(), out.data(), out.size(),
                                 kUser.data(), kGroup.data(), false),
            -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace oak
