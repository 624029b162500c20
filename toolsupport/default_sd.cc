/*
 * Builds the fixed security descriptors by writing headers, access entries and SIDs at literal
 * offsets. Small helpers write one structure each, and the three public functions combine them,
 * two into static buffers of their own and one into the caller's memory. Sizes, counts and offsets
 * are passed in and not computed, so a change to an entry or a SID means adjusting the numbers
 * that follow from it.
 */
#include "toolsupport/default_sd.h"

#include <cstring>

#include "core/le.h"
#include "security/acl.h"
#include "security/sd.h"
#include "security/secure.h"
#include "security/sid.h"

namespace oak {

namespace {

// Header of a self-relative descriptor with a DACL at 0x14 and no SACL.
void put_sd_header(u8* sd, u32 owner_off, u32 group_off) {
  le_put_u8(sd, SecurityDescriptor::kRevision,
            SecurityDescriptor::kRevisionValue);
  le_put_u8(sd, 1, 0);
  le_put_u16(sd, SecurityDescriptor::kControl,
             SE_SELF_RELATIVE | SE_DACL_PRESENT);
  le_put_u32(sd, SecurityDescriptor::kOwner, owner_off);
  le_put_u32(sd, SecurityDescriptor::kGroup, group_off);
  le_put_u32(sd, SecurityDescriptor::kSacl, 0);
  // The DACL starts right behind the descriptor header, which is the 0x14 where the callers put
  // it.
  le_put_u32(sd, SecurityDescriptor::kDacl, SecurityDescriptor::kHeaderSize);
}

// Both `size`, which includes this 8-byte header, and `count` are stored as given, so they must
// match the entries the caller writes next.
void put_acl_header(u8* acl, u16 size, u16 count) {
  le_put_u8(acl, Acl::kRevision, Acl::kRevisionWritten);
  le_put_u8(acl, 1, 0);
  le_put_u16(acl, Acl::kSize, size);
  le_put_u16(acl, Acl::kAceCount, count);
  le_put_u16(acl, 6, 0);
}

// An allow ACE at `p`; returns the bytes written.
std::size_t put_allow(u8* p, u8 flags, u32 mask, const u8* sid,
                      std::size_t sid_len) {
  le_put_u8(p, Ace::kType, ACE_ALLOW);
  le_put_u8(p, Ace::kFlags, flags);
  // The entry size covers the SID: 8 + 12 = 20 for local system, 8 + 16 = 24 for administrators.
  le_put_u16(p, Ace::kSize, static_cast<u16>(Ace::kHeaderSize + sid_len));
  le_put_u32(p, Ace::kMask, mask);
  std::memcpy(p + Ace::kSid, sid, sid_len);
  return Ace::kHeaderSize + sid_len;
}

// The second mask is the first plus the bits 0x116, so it grants everything the first does.
constexpr u32 kMaskReadOnly = 0x00120089;
constexpr u32 kMaskReadWrite = 0x0012019F;
// An inherit-only entry does not apply to the directory itself, only to what is created below it.
// This is why the root pairs each such entry with a plain one.
constexpr u8 kInheritAll = ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT |
                           ACE_INHERIT_ONLY;  // 0x0B

// The 104-byte descriptor of the initial $SDS entries: two ACEs of `mask`
// for local system and administrators; owner and group administrators.
void put_shared_sd(u8* sd, u32 mask) {
  // The DACL takes 8 + 20 + 24 = 0x34 bytes, so it ends at 0x14 + 0x34 = 0x48, where the owner
  // starts. The 16-byte owner puts the group at 0x58, and the group ends at 0x68, which is 104.
  put_sd_header(sd, 0x48, 0x58);
  put_acl_header(sd + 0x14, 0x34, 2);
  std::size_t p = 0x1C;
  p += put_allow(sd + p, 0, mask, kLocalSystemSid, sizeof kLocalSystemSid);
  put_allow(sd + p, 0, mask, kAdministratorsSid, sizeof kAdministratorsSid);
  std::memcpy(sd + 0x48, kAdministratorsSid, sizeof kAdministratorsSid);
  std::memcpy(sd + 0x58, kAdministratorsSid, sizeof kAdministratorsSid);
}

constexpr std::size_t kSharedSdSize = 104;

// Separate buffers keep a system-file descriptor intact across a call for the root directory.
u8 system_file_buf[kSystemFileSdSize];
u8 root_dir_buf[kRootDirSdSize];

}  // namespace

void sec_system_file_sd(int file_number, const u8** sd, u32* length) {
  if (file_number < 0) {
    *sd = nullptr;
    *length = 0;
    return;
  }
  u8* b = system_file_buf;
  std::memset(b, 0, sizeof system_file_buf);
  // $AttrDef (4) and $Boot (7) are read-only to everyone but the system.
  u32 mask = (file_number == 4 || file_number == 7) ? kMaskReadOnly
                                                    : kMaskReadWrite;
  // Local system's SID has 12 bytes, so the group follows at 0x54 and not at 0x58 as in
  // put_shared_sd.
  put_sd_header(b, 0x48, 0x54);
  put_acl_header(b + 0x14, 0x34, 2);
  std::size_t p = 0x1C;
  p += put_allow(b + p, 0, mask, kLocalSystemSid, sizeof kLocalSystemSid);
  put_allow(b + p, 0, mask, kAdministratorsSid, sizeof kAdministratorsSid);
  std::memcpy(b + 0x48, kLocalSystemSid, sizeof kLocalSystemSid);
  std::memcpy(b + 0x54, kAdministratorsSid, sizeof kAdministratorsSid);
  *sd = b;
  *length = kSystemFileSdSize;
}

void sec_root_dir_sd(const u8** sd, u32* length) {
  u8* b = root_dir_buf;
  // The bytes from 0xCC up to 0x1014 are not written below and must read as zero.
  std::memset(b, 0, sizeof root_dir_buf);
  put_sd_header(b, 0x1014, 0x1020);
  // The DACL declares 4096 bytes although its ACEs end at 0xCC; the owner
  // follows the declared size.
  put_acl_header(b + 0x14, 0x1000, 8);
  struct RootAce {
    u8 flags;
    u32 mask;
    const u8* sid;
    std::size_t sid_len;
  };
  // The count of 8 passed above must match these rows. Four entries of 24 bytes and four of 20
  // make 0xB0, which from 0x1C ends at 0xCC.
  const RootAce aces[] = {
      {0x00, 0x001F01FF, kAdministratorsSid, sizeof kAdministratorsSid},
      {kInheritAll, 0x10000000, kAdministratorsSid, sizeof kAdministratorsSid},
      {0x00, 0x001F01FF, kLocalSystemSid, sizeof kLocalSystemSid},
      {kInheritAll, 0x10000000, kLocalSystemSid, sizeof kLocalSystemSid},
      {0x00, 0x001301BF, kAuthenticatedUsersSid,
       sizeof kAuthenticatedUsersSid},
      {kInheritAll, 0xE0010000, kAuthenticatedUsersSid,
       sizeof kAuthenticatedUsersSid},
      {0x00, 0x001200A9, kUsersSid, sizeof kUsersSid},
      {kInheritAll, 0xA0000000, kUsersSid, sizeof kUsersSid},
  };
  std::size_t p = 0x1C;
  for (const RootAce& a : aces) p += put_allow(b + p, a.flags, a.mask, a.sid, a.sid_len);
  std::memcpy(b + 0x1014, kLocalSystemSid, sizeof kLocalSystemSid);
  std::memcpy(b + 0x1020, kLocalSystemSid, sizeof kLocalSystemSid);
  *sd = b;
  *length = kRootDirSdSize;
}

u8* sec_initial_sds_image(u8* buffer) {
  struct Entry {
    u32 id;
    u64 offset;
    u32 mask;
  };
  // An entry is 20 + 104 = 0x7C bytes and the next starts at 0x80. The four bytes between are not
  // written, which is why the caller must supply zeroed memory.
  const Entry entries[] = {{0x100, 0x00, kMaskReadOnly},
                           {0x101, 0x80, kMaskReadWrite}};
  for (const Entry& e : entries) {
    u8* sd = buffer + e.offset + SdsEntryHeader::kSize;
    put_shared_sd(sd, e.mask);
    SdsEntryHeader h;
    // The hash covers the descriptor's bytes, so the descriptor has to be complete first.
    h.hash = sec_desc_hash(sd, kSharedSdSize);
    h.security_id = e.id;
    h.offset = e.offset;
    h.length = static_cast<u32>(SdsEntryHeader::kSize + kSharedSdSize);
    sec_sds_header_put(buffer + e.offset, h);
  }
  return buffer;
}

}  // namespace oak
