// Self-relative security descriptors: length, validity, building one from a
// POSIX mode, and the effective owner.
//
// SecurityDescriptor (20-byte header; offsets from the descriptor's start):
//   off  width  field
//   0    u8     revision, 1
//   1    u8     zero
//   2    u16    control (SdControl)
//   4    u32    owner SID offset
//   8    u32    group SID offset
//   12   u32    SACL offset, 0 when absent
//   16   u32    DACL offset, 0 when absent
//
// Descriptors built here: header, DACL at 20, owner SID, group SID, control
// 0x9004, no SACL.
//
// Descriptors come from untrusted $Secure streams and $SECURITY_DESCRIPTOR
// attributes: pass them through sec_sd_check before any other function here
// or in acl.h reads them.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct SecurityDescriptor {
  static constexpr std::size_t kRevision = 0;
  static constexpr std::size_t kControl = 2;
  static constexpr std::size_t kOwner = 4;
  static constexpr std::size_t kGroup = 8;
  static constexpr std::size_t kSacl = 12;
  static constexpr std::size_t kDacl = 16;
  static constexpr std::size_t kHeaderSize = 20;
  static constexpr u8 kRevisionValue = 1;
};

enum SdControl : u16 {
  SE_DACL_PRESENT = 0x4,
  SE_SACL_PRESENT = 0x10,
  SE_DACL_PROTECTED = 0x1000,
  SE_SELF_RELATIVE = 0x8000,
};

// Length of a checked descriptor: the end of the group SID, extended by the
// owner SID, SACL and DACL that start at or after the length found so far.
u32 sec_sd_length(const u8* sd);

// 1 when the `size` bytes at `sd` hold a valid descriptor: header, revision,
// aligned offsets, every part (owner, group, SACL, DACL) inside the size,
// well-formed SIDs, ACLs with accepted revisions whose size fields lie inside
// the descriptor and whose ACEs lie inside those sizes. 0 otherwise.
int sec_sd_check(const u8* sd, std::size_t size);

// A new malloc'd descriptor for `mode` with the given owner and group (the
// caller frees it); null with ENOMEM, or EIO when the DACL does not fit.
u8* sec_sd_from_mode(u32 mode, bool is_dir, const u8* owner, const u8* group);

// The SID to treat as the owner of a checked descriptor: the first allow ACE
// with write-owner for a domain account, else the descriptor's owner SID.
const u8* sec_sd_owner_sid_effective(const u8* sd);

}  // namespace oak
