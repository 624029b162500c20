#include "security/sd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/le.h"
#include "testing/sid_bytes.h"
#include "security/acl.h"
#include "security/secure.h"
#include "security/sid.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"

namespace oak {
namespace {

std::vector<u8> sid(u64 authority, std::initializer_list<u32> subs,
                    u8 revision = 1) {
  return testing::sid_bytes(authority, subs, revision);
}

// A valid descriptor written by hand: header (control 0x8004), DACL at 20
// with one allow ACE for the world, owner S-1-5-18 at 48, group S-1-5-32-544
// at 60; 76 bytes.
std::vector<u8> base() {
  std::vector<u8> sd = {
      1, 0, 0x04, 0x80, 48, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
      // DACL: revision 2, size 28, 1 ACE
      2, 0, 28, 0, 1, 0, 0, 0,
      // ACE: allow, flags 0, size 20, mask 0x1f01ff, S-1-1-0
      0, 0, 20, 0, 0xff, 0x01, 0x1f, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
      // owner S-1-5-18
      1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
      // group S-1-5-32-544
      1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  return sd;
}

TEST(SdCheck, HandWrittenDescriptorIsValid) {
  std::vector<u8> sd = base();
  ASSERT_EQ(sd.size(), 76u);
  EXPECT_EQ(sec_sd_check(sd.data(), sd.size()), 1);
  EXPECT_EQ(sec_sd_length(sd.data()), 76u);
  // Trailing bytes beyond the descriptor are allowed.
  sd.resize(100, 0);
  EXPECT_EQ(sec_sd_check(sd.data(), sd.size()), 1);
}

TEST(SdCheck, MalformedDescriptorsAreRefused) {
  using Edit = std::function<void(std::vector<u8>&)>;
  struct Case {
    const char* what;
    Edit edit;
  };
  const Case cases[] = {
      {"empty", [](auto& d) { d.clear(); }},
      {"shorter than the header", [](auto& d) { d.resize(19); }},
      {"cut inside the group SID", [](auto& d) { d.resize(70); }},
      {"cut inside the owner SID", [](auto& d) { d.resize(52); }},
      {"revision 2", [](auto& d) { d[0] = 2; }},
      {"revision 0", [](auto& d) { d[0] = 0; }},
      {"owner offset 18", [](auto& d) { le_put_u32(d.data(), 4, 18); }},
      {"owner offset 0", [](auto& d) { le_put_u32(d.data(), 4, 0); }},
      {"group offset 0", [](auto& d) { le_put_u32(d.data(), 8, 0); }},
      {"owner offset misaligned", [](auto& d) { le_put_u32(d.data(), 4, 50); }},
      {"group offset misaligned", [](auto& d) { le_put_u32(d.data(), 8, 62); }},
      {"DACL offset misaligned", [](auto& d) { le_put_u32(d.data(), 16, 22); }},
      {"DACL offset below the header", [](auto& d) { le_put_u32(d.data(), 16, 16); }},
      {"DACL offset past the end", [](auto& d) { le_put_u32(d.data(), 16, 72); }},
      {"DACL offset huge", [](auto& d) { le_put_u32(d.data(), 16, 0xfffffffc); }},
      {"owner offset huge", [](auto& d) { le_put_u32(d.data(), 4, 0xfffffffc); }},
      {"SACL offset without its control bit",
       [](auto& d) { le_put_u32(d.data(), 12, 20); }},
      {"DACL without its control bit", [](auto& d) { le_put_u16(d.data(), 2, 0x8000); }},
      {"DACL revision 3", [](auto& d) { d[20] = 3; }},
      {"DACL revision 1", [](auto& d) { d[20] = 1; }},
      {"DACL size below 8", [](auto& d) { le_put_u16(d.data(), 22, 4); }},
      {"DACL size past the descriptor", [](auto& d) { le_put_u16(d.data(), 22, 80); }},
      {"ACE past the DACL size", [](auto& d) { le_put_u16(d.data(), 22, 24); }},
      {"ACE count beyond the ACEs", [](auto& d) { le_put_u16(d.data(), 24, 2); }},
      {"ACE size larger than its SID", [](auto& d) { le_put_u16(d.data(), 30, 24); }},
      {"ACE size smaller than its SID", [](auto& d) { le_put_u16(d.data(), 30, 16); }},
      {"ACE SID with 2 sub-authorities in a 20-byte ACE", [](auto& d) { d[37] = 2; }},
      {"ACE SID of revision 2", [](auto& d) { d[36] = 2; }},
      {"owner with 0 sub-authorities", [](auto& d) { d[49] = 0; }},
      {"group with 0 sub-authorities", [](auto& d) { d[61] = 0; }},
      {"group with 9 sub-authorities", [](auto& d) {
         d[61] = 9;
         d.resize(60 + 8 + 36, 0);
       }},
      {"owner SID of revision 0", [](auto& d) { d[48] = 0; }},
      // The owner starts inside the group SID (already counted) and runs
      // past the end of the descriptor.
      {"overlapping owner running past the end", [](auto& d) {
         le_put_u32(d.data(), 4, 64);
         d[64] = 1;
         d[65] = 3;
       }},
      // The owner starts inside the DACL's last ACE and runs past the end.
      {"owner inside the DACL running past the end", [](auto& d) {
         le_put_u32(d.data(), 4, 44);
         d[44] = 1;
         d[45] = 8;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> sd = base();
    c.edit(sd);
    std::vector<u8> copy(sd);  // an exact-size heap buffer for the sanitizers
    EXPECT_EQ(sec_sd_check(copy.empty() ? nullptr : copy.data(), copy.size()), 0);
  }
  EXPECT_EQ(sec_sd_check(nullptr, 100), 0);

  // The overlapping owner is refused for its bounds alone: the same owner
  // with room behind it passes.
  std::vector<u8> roomy = base();
  le_put_u32(roomy.data(), 4, 64);
  roomy[64] = 1;
  roomy[65] = 3;
  roomy.resize(84, 0);
  EXPECT_EQ(sec_sd_check(roomy.data(), roomy.size()), 1);
}

TEST(SdCheck, SharedAndTrailingPartsStayValid) {
  // Owner and group may share one SID.
  std::vector<u8> shared = base();
  le_put_u32(shared.data(), 4, 60);
  EXPECT_EQ(sec_sd_check(shared.data(), shared.size()), 1);
  // The length ignores a part that starts before what was counted.
  EXPECT_EQ(sec_sd_length(shared.data()), 76u);

  // No DACL at all (and no control bit) is a valid descriptor.
  std::vector<u8> nodacl = base();
  le_put_u32(nodacl.data(), 16, 0);
  le_put_u16(nodacl.data(), 2, 0x8000);
  EXPECT_EQ(sec_sd_check(nodacl.data(), nodacl.size()), 1);

  // A SACL sharing the DACL's bytes, with its control bit, revision 4.
  std::vector<u8> sacl = base();
  le_put_u32(sacl.data(), 12, 20);
  le_put_u16(sacl.data(), 2, 0x8014);
  sacl[20] = 4;
  EXPECT_EQ(sec_sd_check(sacl.data(), sacl.size()), 1);

  // An ACL with no ACEs placed last.
  std::vector<u8> empty_last = base();
  empty_last.resize(84, 0);
  le_put_u32(empty_last.data(), 16, 76);
  empty_last[76] = 2;
  le_put_u16(empty_last.data(), 78, 8);
  empty_last.push_back(0);  // the check wants a byte beyond the ACL header
  EXPECT_EQ(sec_sd_check(empty_last.data(), empty_last.size()), 1);
}

TEST(SdLength, PartsCountedInOrder) {
  // Group end first; owner, SACL and DACL that start at or after the length
  // so far extend it.
  std::vector<u8> sd = base();
  EXPECT_EQ(sec_sd_length(sd.data()), 76u);
  // A DACL placed after the group extends the length by its size field.
  std::vector<u8> late = base();
  late.resize(76 + 28);
  std::copy(late.begin() + 20, late.begin() + 48, late.begin() + 76);
  le_put_u32(late.data(), 16, 76);
  EXPECT_EQ(sec_sd_length(late.data()), 104u);
  EXPECT_EQ(sec_sd_check(late.data(), late.size()), 1);
  EXPECT_EQ(sec_sd_check(late.data(), late.size() - 1), 0);
}

TEST(SdOwner, EffectiveOwner) {
  std::vector<u8> dom = sid(5, {21, 7, 8, 9, 1234});
  auto with_ace = [&](u8 type, u32 mask, const std::vector<u8>& trustee) {
    std::vector<u8> sd = base();
    // Replace the world ACE by one for `trustee`: rebuild the tail.
    std::vector<u8> owner(sd.begin() + 48, sd.begin() + 60);
    std::vector<u8> group(sd.begin() + 60, sd.end());
    sd.resize(28);
    sd.push_back(type);
    sd.push_back(0);
    sd.push_back(static_cast<u8>(8 + trustee.size()));
    sd.push_back(0);
    for (int i = 0; i < 4; ++i) sd.push_back(static_cast<u8>(mask >> (8 * i)));
    sd.insert(sd.end(), trustee.begin(), trustee.end());
    le_put_u16(sd.data(), 22, static_cast<u16>(sd.size() - 20));
    le_put_u32(sd.data(), 4, static_cast<u32>(sd.size()));
    sd.insert(sd.end(), owner.begin(), owner.end());
    le_put_u32(sd.data(), 8, static_cast<u32>(sd.size()));
    sd.insert(sd.end(), group.begin(), group.end());
    EXPECT_EQ(sec_sd_check(sd.data(), sd.size()), 1);
    return sd;
  };
  std::vector<u8> a = with_ace(0, 0x80000, dom);
  EXPECT_EQ(sec_sd_owner_sid_effective(a.data()), a.data() + 28 + 8);
  std::vector<u8> b = with_ace(0, 0x1f01ff & ~0x80000u, dom);
  EXPECT_EQ(sec_sd_owner_sid_effective(b.data()), b.data() + le_u32(b.data(), 4));
  std::vector<u8> c = with_ace(1, 0x80000, dom);
  EXPECT_EQ(sec_sd_owner_sid_effective(c.data()), c.data() + le_u32(c.data(), 4));
  std::vector<u8> d = with_ace(0, 0x1f01ff, std::vector<u8>(kAdministratorsSid,
                                                            kAdministratorsSid + 16));
  EXPECT_EQ(sec_sd_owner_sid_effective(d.data()), d.data() + le_u32(d.data(), 4));
  std::vector<u8> none = base();
  le_put_u32(none.data(), 16, 0);
  EXPECT_EQ(sec_sd_owner_sid_effective(none.data()), none.data() + 48);
  std::vector<u8> zero = a;
  le_put_u16(zero.data(), 24, 0);
  EXPECT_EQ(sec_sd_owner_sid_effective(zero.data()), zero.data() + le_u32(zero.data(), 4));
}

TEST(SdFromMode, AdministratorsDefaultAndDirectory) {
  // The fallback descriptor of a file without one: mode 0, administrators.
  u8* sd = sec_sd_from_mode(0, false, kAdministratorsSid, kAdministratorsSid);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sec_sd_check(sd, sec_sd_length(sd)), 1);
  EXPECT_EQ(acl_mode_from_descriptor(sd, kAdministratorsSid, kAdministratorsSid,
                                     false),
            0u);
  std::free(sd);
}

}  // namespace
}  // namespace oak

namespace oak {
namespace {

// Every descriptor that Windows stored in the $SDS stream of a real volume
// passes the check (SACLs, owners and groups after the ACLs, domain SIDs),
// and its stored hash is the $SDS hash. The stream is found by scanning the
// raw image for its first entry (id 0x100 at stream offset 0).
TEST(SdCheck, WindowsVolumeDescriptorsAreValid) {
  std::unique_ptr<testing::TempFile> img =
      testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(img, "could not unpack testdata/" << testing::kWindowsSmallVolume);
  std::vector<u8> vol = img->read_all();
  ASSERT_GT(vol.size(), 1u << 20);

  int found = 0;
  for (std::size_t base = 0; base + 4096 <= vol.size() && found == 0; base += 4096) {
    const u8* p = vol.data() + base;
    if (le_u32(p, 4) != 0x100 || le_u64(p, 8) != 0) continue;
    u32 len = le_u32(p, 16);
    if (len < 40 || len > 4096 || sec_desc_hash(p + 20, len - 20) != le_u32(p, 0))
      continue;
    // Walk the entries of the first half.
    std::size_t off = 0;
    while (base + off + 20 <= vol.size()) {
      const u8* e = vol.data() + base + off;
      u32 elen = le_u32(e, 16);
      if (elen < 20 || le_u64(e, 8) != off || base + off + elen > vol.size()) break;
      std::vector<u8> sd(e + 20, e + elen);  // exact size for the sanitizers
      SCOPED_TRACE(le_u32(e, 4));
      EXPECT_EQ(sec_sd_check(sd.data(), sd.size()), 1);
      EXPECT_EQ(sec_sd_length(sd.data()), sd.size());
      EXPECT_EQ(sec_desc_hash(sd.data(), sd.size()), le_u32(e, 0));
      ++found;
      off = (off + elen + 15) & ~std::size_t{15};
    }
  }
  EXPECT_GE(found, 10);
}

}  // namespace
}  // namespace oak
