// Descriptors from a hostile volume: the check, then everything that reads a
// descriptor the check accepted (length, the mode rules, the effective owner,
// inheritance, SID text) must stay inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/le.h"
#include "security/acl.h"
#include "security/sd.h"
#include "security/sid.h"

using namespace oak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so any read past the end is caught.
  u8* sd = static_cast<u8*>(std::malloc(size ? size : 1));
  if (sd == nullptr) return 0;
  if (size) std::memcpy(sd, data, size);
  if (sec_sd_check(sd, size) != 1) {
    std::free(sd);
    return 0;
  }
  if (sec_sd_length(sd) > size) __builtin_trap();
  const u8* owner = sd + le_u32(sd, SecurityDescriptor::kOwner);
  const u8* group = sd + le_u32(sd, SecurityDescriptor::kGroup);
  volatile u32 sink = 0;
  for (bool dir : {false, true}) {
    sink = sink + acl_mode_from_descriptor(sd, owner, group, dir);
    sink = sink + acl_mode_rule_plain(sd, owner, group, dir);
    sink = sink + acl_mode_rule_owner_is_group(sd, owner, dir);
    sink = sink + acl_mode_rule_admin(sd, owner, group, dir);
    sink = sink + acl_mode_from_descriptor(sd, kAdministratorsSid, group, dir);
  }
  const u8* eff = sec_sd_owner_sid_effective(sd);
  char text[256];
  if (sec_sid_text(eff, text, sizeof text) == nullptr) __builtin_trap();
  u32 dacl = le_u32(sd, SecurityDescriptor::kDacl);
  if (dacl != 0) {
    std::vector<u8> out(4096);
    for (bool dir : {false, true}) {
      int n = acl_derive_for_child(sd + dacl, out.data(), out.size(), owner,
                                   group, dir);
      if (n > 0 && acl_check(out.data(), static_cast<std::size_t>(n)) != 1)
        __builtin_trap();
    }
  }
  // A descriptor built from the mode read back holds that mode again, for
  // owners and groups that are not themselves SIDs the DACL writes for other
  // classes (world, users, local system, null, creator owner and group).
  auto special = [](const u8* s) {
    return sec_sid_is_world_class(s) || sec_sid_equal(s, kLocalSystemSid) ||
           sec_sid_equal(s, kNullSid) || sec_sid_equal(s, kCreatorOwnerSid) ||
           sec_sid_equal(s, kCreatorGroupSid);
  };
  u32 mode = acl_mode_from_descriptor(sd, owner, group, false);
  u8* again = (special(owner) || special(group))
                  ? nullptr
                  : sec_sd_from_mode(mode, false, owner, group);
  if (again != nullptr) {
    if (sec_sd_check(again, sec_sd_length(again)) != 1) __builtin_trap();
    if (acl_mode_from_descriptor(again, owner, group, false) != mode)
      __builtin_trap();
    std::free(again);
  }
  std::free(sd);
  return 0;
}
