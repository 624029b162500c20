/*
 * Translates access rights both ways between POSIX mode bits and access control lists, checks a
 * raw list's bounds, and works out what a new file takes over from its parent's list. Both
 * builders append ACEs through an AclWriter and take the length from its finish(). Reading a mode
 * gathers allow and deny masks per class in one walk, then settles them by a rule picked from the
 * owner and group SIDs. Builder and reader lean on each other: masks, ACE order and choice of case
 * must stay in step, or a stored mode reads back differently.
 */
#include "security/acl.h"

#include <cerrno>
#include <cstring>

#include "core/le.h"
#include "security/acl_write.h"
#include "security/sd.h"
#include "security/sid.h"

namespace oak {

int acl_check(const u8* acl, std::size_t avail) {
  if (acl == nullptr || avail < Acl::kHeaderSize) return 0;
  // Every ACE must lie inside the ACL's declared size, and that size inside
  // the bytes available: readers walk the ACEs by the ACL alone.
  std::size_t size = le_u16(acl, Acl::kSize);
  if (size < Acl::kHeaderSize || size > avail) return 0;
  unsigned count = le_u16(acl, Acl::kAceCount);
  std::size_t off = Acl::kHeaderSize;
  for (unsigned i = 0; i < count; ++i) {
    // The 20-byte minimum is tested first so that the size field and the start of the SID lie
    // inside the ACL before they are read.
    if (!le_fits(size, off, Ace::kMinSize)) return 0;
    std::size_t ace_size = le_u16(acl, off + Ace::kSize);
    if (!le_fits(size, off, ace_size)) return 0;
    const u8* sid = acl + off + Ace::kSid;
    if (!sec_sid_well_formed(sid)) return 0;
    // An exact match is required: a SID of 12 bytes needs an ACE size of 20. This also rejects a
    // size of 0, which would leave `off` standing still. Spare bytes after the last ACE are
    // accepted.
    if (sec_sid_length(sid) + Ace::kHeaderSize != ace_size) return 0;
    off += ace_size;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Inheritance.

namespace {

const u8* inherited_sid(const u8* sid, const u8* owner, const u8* group) {
  if (sec_sid_equal(sid, kCreatorOwnerSid)) return owner;
  if (sec_sid_equal(sid, kCreatorGroupSid)) return group;
  return sid;
}

}  // namespace

int acl_derive_for_child(const u8* parent_acl, u8* out, std::size_t cap,
                         const u8* owner, const u8* group, bool is_dir) {
  std::size_t psize = le_u16(parent_acl, Acl::kSize);
  unsigned pcount = le_u16(parent_acl, Acl::kAceCount);
  u8 selector = is_dir ? ACE_CONTAINER_INHERIT : ACE_OBJECT_INHERIT;
  AclWriter w(out, cap, 0);
  std::size_t poff = Acl::kHeaderSize;
  for (unsigned i = 0; i < pcount; ++i) {
    // The parent comes from a checked descriptor; never step outside it all
    // the same.
    if (!le_fits(psize, poff, Ace::kMinSize)) {
      errno = EIO;
      return -1;
    }
    std::size_t asize = le_u16(parent_acl, poff + Ace::kSize);
    const u8* ace = parent_acl + poff;
    const u8* sid = ace + Ace::kSid;
    // Looser than acl_check: an ACE may be longer than its SID needs, but not shorter. A size of 0
    // fails here, so `poff` moves forward on each pass.
    if (!le_fits(psize, poff, asize) ||
        sec_sid_length(sid) + Ace::kHeaderSize > asize) {
      errno = EIO;
      return -1;
    }
    u8 type = ace[Ace::kType];
    u8 flags = ace[Ace::kFlags];
    u32 mask = le_u32(ace, Ace::kMask);
    const u8* child_sid = inherited_sid(sid, owner, group);
    // This copy takes effect on the child itself, so both inherit flags and inherit-only are
    // cleared while no-propagate and inherited stay: flags 0x1b become 0x10.
    if (flags & selector) {
      u32 m = mask;
      // acl_mode_from_masks knows the generic read, write and execute bits but not generic-all,
      // which would read back as no permission if it were left unmapped.
      if (m & ACC_GENERIC_ALL) m = (m & ~ACC_GENERIC_ALL) | ACC_FILE_FULL_CONTROL;
      u8 f = static_cast<u8>(flags & ~(ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT |
                                       ACE_INHERIT_ONLY));
      w.ace(type, f, m, child_sid);
    }
    if (is_dir && (flags & (ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT)))
      w.ace(type, flags, mask, child_sid);
    if (w.failed()) {
      errno = w.error();
      return -1;
    }
    poff += asize;
  }
  // Nothing inherited is a valid result and has to be told apart from finish() returning 0, which
  // means failure.
  if (w.count() == 0) return 0;
  std::size_t len = w.finish();
  if (len == 0) {
    errno = w.error();
    return -1;
  }
  return static_cast<int>(len);
}

// ---------------------------------------------------------------------------
// DACL from a mode.

std::size_t acl_from_mode_bounded(u8* buf, std::size_t cap, std::size_t offset,
                                  u32 m, bool is_dir, const u8* owner,
                                  const u8* group) {
  const u32 X = ACC_EXECUTE;
  const u32 R = ACC_READ_DATA;
  // Besides write and append data, both masks hold read-control, write-EA and write-attributes;
  // the directory's adds delete-child (0x40).
  const u32 W = is_dir ? 0x20156 : 0x20116;
  const u8 F = is_dir ? (ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT)
                      : ACE_NO_PROPAGATE;
  const bool admin = sec_sid_equal(owner, kAdministratorsSid) ||
                     sec_sid_equal(group, kAdministratorsSid);
  // The administrators case wins when owner and group are both that SID; acl_mode_from_descriptor
  // tests in the same order.
  const bool same = !admin && sec_sid_equal(owner, group);
  auto bits = [&](u32 xbit, u32 wbit, u32 rbit) {
    return ((m & xbit) ? X : 0) | ((m & wbit) ? W : 0) | ((m & rbit) ? R : 0);
  };

  AclWriter w(buf, cap, offset);
  // The owner gets 0x1f0198 whatever the mode. It includes write-owner (0x80000), which the group
  // mask below lacks; mode_by_rule uses that bit to tell the two ACEs apart when they name the
  // same SID.
  const u32 A = 0x1f0198 | bits(0100, 0200, 0400);
  if (!admin) {
    u32 D;
    // One SID serves both classes here, so a deny would hit the group as well: only rights that
    // others have and the group lacks are candidates.
    if (same)
      D = (((m & 001) && !(m & 010)) ? X : 0) |
          (((m & 002) && !(m & 020)) ? W : 0) |
          (((m & 004) && !(m & 040)) ? R : 0);
    else
      D = bits(011, 022, 044);
    // The deny ACE precedes the owner's allow ACE, so it must not touch anything in A. File mode
    // 0460: D is 0x20117, A is 0x1f0199, and 0x6 (write and append) is left to deny.
    D &= ~A;
    if (D != 0) w.ace(ACE_DENY, F, D, owner);
  }
  // Inherit-only, so the directory itself is unaffected and mode_by_rule skips it;
  // acl_derive_for_child turns it into an effective execute denial on new files.
  if (is_dir)
    w.ace(ACE_DENY, ACE_OBJECT_INHERIT | ACE_INHERIT_ONLY, X, kWorldSid);
  w.ace(ACE_ALLOW, F, A, owner);
  // When group and other bits are equal, as in 0644, the world ACE already gives the group its
  // rights and no group ACE is needed.
  if (admin || same || ((m ^ (m >> 3)) & 7)) {
    const u32 B = 0x120088 | bits(010, 020, 040);
    if (!admin && !same) {
      // Rights that others have and the group lacks must be denied before the world ACE grants
      // them. File mode 0604 gives E = 0x1, and the group then needs no allow ACE.
      u32 E = bits(001, 002, 004) & ~(B | 0x1f0198);
      if (E != 0) w.ace(ACE_DENY, F, E, group);
    }
    if (admin || same || ((~m & (m >> 3)) & 7)) w.ace(ACE_ALLOW, F, B, group);
  }
  w.ace(ACE_ALLOW, F, 0x120088 | bits(001, 002, 004), kWorldSid);
  w.ace(ACE_ALLOW, F, 0x1f01bf, kAdministratorsSid);
  w.ace(ACE_ALLOW, F, 0x1f01bf, kLocalSystemSid);
  if (m & 07000) {
    u32 s = ((m & 04000) ? 4 : 0) | ((m & 02000) ? 2 : 0) | ((m & 01000) ? 1 : 0);
    w.ace(ACE_ALLOW, ACE_NO_PROPAGATE, s, kNullSid);
  }
  return w.finish();
}

std::size_t acl_from_mode(u8* buf, std::size_t offset, u32 mode, bool is_dir,
                          const u8* owner, const u8* group) {
  return acl_from_mode_bounded(buf, static_cast<std::size_t>(-1), offset, mode,
                               is_dir, owner, group);
}

// ---------------------------------------------------------------------------
// Mode from a DACL.

u32 acl_mode_from_masks(bool is_dir, u32 owner_mask, u32 group_mask,
                        u32 other_mask, u32 special) {
  (void)is_dir;  // directories and files read the same bits
  // One bit of a set is enough: append alone counts as write. Mask 0x1f019f gives 6, 0x120089
  // gives 4.
  auto rwx = [](u32 mask) -> u32 {
    return ((mask & 0x20000020u) ? 1u : 0u) | ((mask & 0x40000006u) ? 2u : 0u) |
           ((mask & 0x80000001u) ? 4u : 0u);
  };
  return (rwx(owner_mask) << 6) | (rwx(group_mask) << 3) | rwx(other_mask) |
         ((special & 4) ? 04000u : 0u) | ((special & 2) ? 02000u : 0u) |
         ((special & 1) ? 01000u : 0u);
}

namespace {

enum class ModeRule { kPlain, kOwnerIsGroup, kAdmin };

// Allow and deny masks are summed separately and subtracted at the end, so apart from the admin
// rule's first-ACE test the order of ACEs does not affect the result.
u32 mode_by_rule(const u8* sd, const u8* owner, const u8* group, bool is_dir,
                 ModeRule rule) {
  u32 OA = 0, OD = 0, GA = 0, GD = 0, WA = 0, WD = 0, S = 0;
  bool owner_seen = false, owner_allow_seen = false, group_allow_seen = false;
  // The admin rule counts an owner ACE only when it is the first ACE that the
  // rule counts at all (not inherit-only, mask with synchronize and read EA):
  // the administrators ACE that follows carries write-owner too and must not
  // pass for the owner's.
  bool counted_before = false;
  u32 dacl_off = le_u32(sd, SecurityDescriptor::kDacl);
  // Returns false throughout: every ACE is looked at.
  auto visit = [&](const u8* ace) {
    u8 type = ace[Ace::kType];
    u8 flags = ace[Ace::kFlags];
    u32 mask = le_u32(ace, Ace::kMask);
    const u8* sid = ace + Ace::kSid;
    if (flags & ACE_INHERIT_ONLY) return false;
    if (type != ACE_ALLOW && type != ACE_DENY) return false;
    bool allow = type == ACE_ALLOW;
    bool write_owner = (mask & ACC_WRITE_OWNER) != 0;
    bool is_owner_sid = sec_sid_equal(sid, owner) ||
                        sec_sid_equal(sid, kCreatorOwnerSid);
    // Owner, group and world classes; the null SID is tested on its own
    // below and is not subject to the admin rule's mask filter.
    bool classes = true;
    bool first = false;
    if (rule == ModeRule::kAdmin) {
      classes = (mask & (ACC_SYNCHRONIZE | ACC_READ_EA)) ==
                (ACC_SYNCHRONIZE | ACC_READ_EA);
      if (classes) {
        first = !counted_before;
        counted_before = true;
      }
    }
    if (classes) {
      bool as_owner = false, as_group = false;
      switch (rule) {
        case ModeRule::kPlain:
          as_owner = is_owner_sid;
          as_group = !as_owner && sec_sid_equal(sid, group) && !write_owner;
          break;
        case ModeRule::kOwnerIsGroup:
          as_owner = is_owner_sid && write_owner;
          as_group = !as_owner && sec_sid_equal(sid, owner) && !write_owner;
          break;
        case ModeRule::kAdmin:
          // With administrators as both owner and group, acl_from_mode writes the owner ACE first,
          // then the group's without write-owner. The later 0x1f01bf ACE is neither first nor free
          // of write-owner, so it fits neither class.
          as_owner = is_owner_sid && write_owner && first;
          as_group = !as_owner && sec_sid_equal(sid, group) && !write_owner;
          break;
      }
      if (as_owner) {
        owner_seen = true;
        if (allow) {
          OA |= mask;
          owner_allow_seen = true;
        } else if (rule != ModeRule::kOwnerIsGroup) {
          OD |= mask;
        }
        return false;
      }
      if (as_group) {
        if (allow) {
          GA |= mask;
          group_allow_seen = true;
        } else if (rule != ModeRule::kOwnerIsGroup) {
          GD |= mask;
        }
        return false;
      }
      if (sec_sid_is_world_class(sid)) {
        if (allow)
          WA |= mask;
        else
          WD |= mask;
        return false;
      }
    }
    if (allow && sec_sid_equal(sid, kNullSid)) S |= mask;
    return false;
  };
  if (dacl_off != 0) acl_walk(sd + dacl_off, visit);
  switch (rule) {
    case ModeRule::kPlain:
      // 0x23 is read, write and execute, so a descriptor with a DACL offset of 0 reads as 0700
      // under this rule.
      if (!owner_seen) OA = 0x23;
      // Owner and group also hold what the wider classes are allowed, unless denied. For file mode
      // 0460 the group's write enters OA here, and the owner's deny of 0x6 removes it again below.
      OA |= GA | WA;
      GA |= WA;
      break;
    case ModeRule::kOwnerIsGroup:
      if (!group_allow_seen) GA = WA;
      break;
    case ModeRule::kAdmin:
      // Only a DACL with both allow ACEs is read class by class; otherwise the missing class is
      // filled from the wider ones.
      if (!owner_allow_seen || !group_allow_seen) {
        OA |= GA | WA;
        GA |= WA;
      }
      break;
  }
  // A world deny cuts all three classes, while an owner or group deny cuts just its own.
  return acl_mode_from_masks(is_dir, OA & ~(OD | WD), GA & ~(GD | WD), WA & ~WD,
                             S);
}

}  // namespace

u32 acl_mode_rule_plain(const u8* sd, const u8* owner, const u8* group,
                        bool is_dir) {
  return mode_by_rule(sd, owner, group, is_dir, ModeRule::kPlain);
}

u32 acl_mode_rule_owner_is_group(const u8* sd, const u8* owner, bool is_dir) {
  return mode_by_rule(sd, owner, owner, is_dir, ModeRule::kOwnerIsGroup);
}

u32 acl_mode_rule_admin(const u8* sd, const u8* owner, const u8* group,
                        bool is_dir) {
  return mode_by_rule(sd, owner, group, is_dir, ModeRule::kAdmin);
}

u32 acl_mode_from_descriptor(const u8* sd, const u8* owner, const u8* group,
                             bool is_dir) {
  bool admin = sec_sid_equal(owner, kAdministratorsSid) ||
               sec_sid_equal(group, kAdministratorsSid);
  if (admin) return acl_mode_rule_admin(sd, owner, group, is_dir);
  if (sec_sid_equal(owner, group))
    return acl_mode_rule_owner_is_group(sd, owner, is_dir);
  return acl_mode_rule_plain(sd, owner, group, is_dir);
}

}  // namespace oak
