#include "security/sd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/le.h"
#include "security/acl.h"
#include "security/acl_write.h"
#include "security/sid.h"

namespace oak {

u32 sec_sd_length(const u8* sd) {
  u64 len = SecurityDescriptor::kHeaderSize;
  u64 group = le_u32(sd, SecurityDescriptor::kGroup);
  if (group >= SecurityDescriptor::kHeaderSize) {
    u64 end = group + sec_sid_length(sd + group);
    if (end > len) len = end;
  }
  // A part that starts before the length found so far is not counted.
  u64 owner = le_u32(sd, SecurityDescriptor::kOwner);
  if (owner != 0 && owner >= len) len = owner + sec_sid_length(sd + owner);
  u64 sacl = le_u32(sd, SecurityDescriptor::kSacl);
  if (sacl != 0 && sacl >= len) len = sacl + le_u16(sd + sacl, Acl::kSize);
  u64 dacl = le_u32(sd, SecurityDescriptor::kDacl);
  if (dacl != 0 && dacl >= len) len = dacl + le_u16(sd + dacl, Acl::kSize);
  return len > 0xffffffffULL ? 0xffffffffu : static_cast<u32>(len);
}

namespace {

// The SID at `off` lies wholly inside the descriptor and is well formed.
bool sid_part_ok(const u8* sd, std::size_t size, u64 off) {
  if (off < SecurityDescriptor::kHeaderSize || off % 4 != 0) return false;
  // Its sub-authority count must be readable before its length is known.
  if (size <= off + 2) return false;
  const u8* sid = sd + off;
  return off + sec_sid_length(sid) <= size && sec_sid_well_formed(sid);
}

// An ACL at `off` (0: absent) lies inside the descriptor, with its size field
// and every ACE inside that size, and its revision and control bit agree.
bool acl_part_ok(const u8* sd, std::size_t size, u64 off, u16 control,
                 u16 present_bit) {
  if (off == 0) return true;
  if (off < SecurityDescriptor::kHeaderSize || off % 4 != 0) return false;
  if (size <= off + Acl::kHeaderSize) return false;
  if (!(control & present_bit)) return false;
  const u8* acl = sd + off;
  u8 rev = acl[Acl::kRevision];
  if (rev != Acl::kRevisionWritten && rev != Acl::kRevisionDs) return false;
  return acl_check(acl, size - off) == 1;
}

}  // namespace

int sec_sd_check(const u8* sd, std::size_t size) {
  if (sd == nullptr || size < SecurityDescriptor::kHeaderSize) return 0;
  if (sd[SecurityDescriptor::kRevision] != SecurityDescriptor::kRevisionValue)
    return 0;
  u16 control = le_u16(sd, SecurityDescriptor::kControl);
  u64 owner = le_u32(sd, SecurityDescriptor::kOwner);
  u64 group = le_u32(sd, SecurityDescriptor::kGroup);
  u64 sacl = le_u32(sd, SecurityDescriptor::kSacl);
  u64 dacl = le_u32(sd, SecurityDescriptor::kDacl);
  if (!sid_part_ok(sd, size, owner) || !sid_part_ok(sd, size, group)) return 0;
  if (!acl_part_ok(sd, size, dacl, control, SE_DACL_PRESENT)) return 0;
  if (!acl_part_ok(sd, size, sacl, control, SE_SACL_PRESENT)) return 0;
  if (sec_sd_length(sd) > size) return 0;
  return 1;
}

u8* sec_sd_from_mode(u32 mode, bool is_dir, const u8* owner, const u8* group) {
  std::size_t olen = sec_sid_length(owner);
  std::size_t glen = sec_sid_length(group);
  // The worst case of the DACL: two ACEs each for owner and group, world,
  // administrators, local system, the header; the world deny of a directory
  // and the null-SID ACE of the special bits; then both SIDs.
  std::size_t cap = 3 * olen + 3 * glen + sizeof kWorldSid +
                    sizeof kAdministratorsSid + sizeof kLocalSystemSid + 84;
  if (is_dir) cap += sizeof kWorldSid + Ace::kHeaderSize;
  if (mode & 07000) cap += sizeof kNullSid + Ace::kHeaderSize;
  u8* sd = static_cast<u8*>(std::calloc(1, cap));
  if (sd == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::size_t dacl_len = acl_from_mode_bounded(
      sd, cap, SecurityDescriptor::kHeaderSize, mode, is_dir, owner, group);
  std::size_t owner_off = SecurityDescriptor::kHeaderSize + dacl_len;
  std::size_t group_off = owner_off + olen;
  if (dacl_len == 0 || group_off + glen > cap) {
    std::free(sd);
    errno = EIO;
    return nullptr;
  }
  le_put_u8(sd, SecurityDescriptor::kRevision,
            SecurityDescriptor::kRevisionValue);
  le_put_u16(sd, SecurityDescriptor::kControl,
             SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);
  le_put_u32(sd, SecurityDescriptor::kOwner, static_cast<u32>(owner_off));
  le_put_u32(sd, SecurityDescriptor::kGroup, static_cast<u32>(group_off));
  le_put_u32(sd, SecurityDescriptor::kSacl, 0);
  le_put_u32(sd, SecurityDescriptor::kDacl, SecurityDescriptor::kHeaderSize);
  std::memcpy(sd + owner_off, owner, olen);
  std::memcpy(sd + group_off, group, glen);
  return sd;
}

const u8* sec_sd_owner_sid_effective(const u8* sd) {
  const u8* owner = sd + le_u32(sd, SecurityDescriptor::kOwner);
  u32 dacl_off = le_u32(sd, SecurityDescriptor::kDacl);
  if (dacl_off == 0) return owner;
  const u8* ace = acl_walk(sd + dacl_off, [](const u8* a) {
    return a[Ace::kType] == ACE_ALLOW &&
           (le_u32(a, Ace::kMask) & ACC_WRITE_OWNER) &&
           sec_sid_is_domain_account(a + Ace::kSid);
  });
  if (ace) return ace + Ace::kSid;
  return owner;
}

}  // namespace oak
