// Access control lists: layout and checks, inheritance by a new file, the
// DACL built from a POSIX mode and the POSIX mode read back from a DACL.
//
// Acl (8-byte header, then the ACEs back to back):
//   off  width  field
//   0    u8     revision: 2 written; 2 or 4 accepted
//   1    u8     zero
//   2    u16    size of the whole ACL in bytes
//   4    u16    number of ACEs
//   6    u16    zero
//
// Ace:
//   off  width  field
//   0    u8     type: 0 allow, 1 deny
//   1    u8     flags (AceFlags)
//   2    u16    size of the ACE = SID length + 8
//   4    u32    access mask
//   8    SID    the trustee
//
// The walking functions (inheritance, mode rules) expect an ACL that passed
// acl_check / sec_sd_check; they never step past the ACL's size field.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Acl {
  static constexpr std::size_t kRevision = 0;
  static constexpr std::size_t kSize = 2;
  static constexpr std::size_t kAceCount = 4;
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr u8 kRevisionWritten = 2;
  static constexpr u8 kRevisionDs = 4;
  static constexpr std::size_t kMaxSize = 0xffff;  // the u16 size field
};

struct Ace {
  static constexpr std::size_t kType = 0;
  static constexpr std::size_t kFlags = 1;
  static constexpr std::size_t kSize = 2;
  static constexpr std::size_t kMask = 4;
  static constexpr std::size_t kSid = 8;
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kMinSize = 20;  // header + SID of one sub-authority
};

enum AceType : u8 { ACE_ALLOW = 0, ACE_DENY = 1 };

enum AceFlags : u8 {
  ACE_OBJECT_INHERIT = 0x1,
  ACE_CONTAINER_INHERIT = 0x2,
  ACE_NO_PROPAGATE = 0x4,
  ACE_INHERIT_ONLY = 0x8,
  ACE_INHERITED = 0x10,
};

// Access mask bits.
enum AccessMask : u32 {
  ACC_READ_DATA = 0x1,          // list directory
  ACC_WRITE_DATA = 0x2,         // add file
  ACC_APPEND_DATA = 0x4,        // add subdirectory
  ACC_READ_EA = 0x8,
  ACC_WRITE_EA = 0x10,
  ACC_EXECUTE = 0x20,           // traverse
  ACC_DELETE_CHILD = 0x40,
  ACC_READ_ATTRIBUTES = 0x80,
  ACC_WRITE_ATTRIBUTES = 0x100,
  ACC_DELETE = 0x10000,
  ACC_READ_CONTROL = 0x20000,
  ACC_WRITE_DAC = 0x40000,
  ACC_WRITE_OWNER = 0x80000,
  ACC_SYNCHRONIZE = 0x100000,
  ACC_GENERIC_ALL = 0x10000000,
  ACC_GENERIC_EXECUTE = 0x20000000,
  ACC_GENERIC_WRITE = 0x40000000,
  ACC_GENERIC_READ = 0x80000000,
  ACC_FILE_FULL_CONTROL = 0x1f01ff,
};

// 1 when the ACL's size field is at least 8 and lies within `avail` bytes,
// and every one of its ACEs lies inside that size and carries a well-formed
// SID whose length + 8 equals the ACE size. 0 otherwise.
int acl_check(const u8* acl, std::size_t avail);

// Writes into `out` (capacity `cap` bytes) the ACL that a new file
// (is_dir false) or directory inherits from `parent_acl`, with creator owner
// and creator group replaced by `owner` and `group`. Returns its length, 0
// when nothing is inherited, or -1 with errno: ENOSPC when the result does
// not fit `cap`, EOVERFLOW when it would exceed the 16-bit ACL size, EIO when
// the parent ACL's ACEs run past its own size field.
int acl_derive_for_child(const u8* parent_acl, u8* out, std::size_t cap,
                         const u8* owner, const u8* group, bool is_dir);

// Writes at buf + offset the DACL that represents `mode` (permission and
// set-uid/set-gid/sticky bits) for the owner and group; returns its length.
// The buffer must hold the worst case that sec_sd_from_mode allocates.
std::size_t acl_from_mode(u8* buf, std::size_t offset, u32 mode, bool is_dir,
                          const u8* owner, const u8* group);

// The POSIX mode of three access masks and the special bits (4 set-uid,
// 2 set-gid, 1 sticky).
u32 acl_mode_from_masks(bool is_dir, u32 owner_mask, u32 group_mask,
                        u32 other_mask, u32 special);

// The POSIX mode of a checked descriptor's DACL by one of three rules: owner
// and group distinct; owner and group the same SID; owner or group the
// administrators SID. acl_mode_from_descriptor picks the rule.
//
// Every rule skips inherit-only ACEs and ACEs that are neither allow nor
// deny, and tests an ACE against owner, group, world class, then null SID.
// Allow ACEs for the null SID carry the special bits (mask 4 set-uid, 2
// set-gid, 1 sticky); in the administrators rule they count although their
// mask lacks the synchronize and read-EA bits that the rule asks of owner,
// group and world ACEs. In that rule an owner ACE counts only when it is the
// first ACE the rule counts at all (not inherit-only, mask with both bits),
// so the administrators' own full-control ACE further down is not taken for
// the owner's.
u32 acl_mode_rule_plain(const u8* sd, const u8* owner, const u8* group,
                        bool is_dir);
u32 acl_mode_rule_owner_is_group(const u8* sd, const u8* owner, bool is_dir);
u32 acl_mode_rule_admin(const u8* sd, const u8* owner, const u8* group,
                        bool is_dir);
u32 acl_mode_from_descriptor(const u8* sd, const u8* owner, const u8* group,
                             bool is_dir);

}  // namespace oak
