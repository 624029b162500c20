// Security identifiers (SIDs): layout, predicates, the well-known SIDs, text
// form, and the mapping between POSIX uids/gids and SIDs (by an explicit list
// or by the implicit pattern of a domain).
//
// Sid (8 + 4 * n bytes, little-endian except the authority):
//   off  width  field
//   0    u8     revision, 1
//   1    u8     n, number of sub-authorities
//   2    6      identifier authority, big-endian 48-bit
//   8    4 * n  sub-authorities, u32 each; the last is the relative id (rid)
//
// SIDs are passed as byte pointers. Functions here read 8 + 4 * n bytes from a
// SID: callers that hold untrusted bytes check that they fit first (the
// descriptor and ACL checks in sd.h / acl.h do so for the SIDs they contain).
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Sid {
  static constexpr std::size_t kRevision = 0;
  static constexpr std::size_t kSubCount = 1;
  static constexpr std::size_t kAuthority = 2;
  static constexpr std::size_t kSubAuthorities = 8;
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr u8 kRevisionValue = 1;
  // A well-formed SID has 1 to 8 sub-authorities, so at most 40 bytes.
  static constexpr u8 kMaxSubAuthorities = 8;
  static constexpr std::size_t kMaxSize = 8 + 4 * kMaxSubAuthorities;
  // The text form accepts up to 15 sub-authorities (plausible SIDs).
  static constexpr u8 kMaxPlausibleSubAuthorities = 15;
};

// The six well-known SIDs, as exact byte images.
extern const u8 kNullSid[12];            // S-1-0-0
extern const u8 kWorldSid[12];           // S-1-1-0
extern const u8 kAdministratorsSid[16];  // S-1-5-32-544
extern const u8 kLocalSystemSid[12];     // S-1-5-18
extern const u8 kCreatorOwnerSid[12];    // S-1-3-0
extern const u8 kCreatorGroupSid[12];    // S-1-3-1
// Two more used by the root directory's default descriptor.
extern const u8 kAuthenticatedUsersSid[12];  // S-1-5-11
extern const u8 kUsersSid[16];               // S-1-5-32-545

// 8 + 4 * n.
std::size_t sec_sid_length(const u8* sid);
// 1 when both have the same length and the same bytes.
int sec_sid_equal(const u8* a, const u8* b);
// 1 when the revision is 1 and n is 1 to 8.
int sec_sid_well_formed(const u8* sid);
// 1 for S-1-1-0 or S-1-5-32-545 (the revision byte is not compared).
int sec_sid_is_world_class(const u8* sid);
// 1 for S-1-5-21-x-x-x-rid (n 5, authority 5, first sub-authority 21).
int sec_sid_is_domain_account(const u8* sid);
// 1 when the rid is at least 1000 and below 2^31.
int sec_sid_rid_is_account(const u8* sid);
// The id coded into `sid` by the implicit mapping of `pattern`; parity 0 for
// users, 1 for groups. 0 when the SID is not of that pattern.
u32 sec_sid_implicit_id(const u8* sid, const u8* pattern, int parity);

// One user or group mapping. A list ends with the pattern entry (id 0) of the
// implicit mapping, if it has one: a search stops there.
struct IdMapEntry {
  IdMapEntry* next;
  u32 id;             // uid or gid; 0 marks the pattern entry
  u8* sid;            // owned (malloc'd); a user and a group entry may share
  u32 group_count;    // users only: the mapped groups the user belongs to
  u32* groups;
};

// The SID for a uid or gid: an entry's own SID, the administrators SID for id
// 0, or a SID built into `buf` (Sid::kMaxSize bytes) from the pattern. Null
// when nothing maps.
const u8* sec_map_sid_of_uid(const IdMapEntry* list, u32 uid, u8* buf);
const u8* sec_map_sid_of_gid(const IdMapEntry* list, u32 gid, u8* buf);

// The uid or gid of a SID. 0 means UNMAPPED, not root: no SID ever maps to
// uid/gid 0 (id 0 marks the pattern entry and is never coded implicitly), so
// a caller that derives an owner from the result must treat 0 as "no mapping"
// and fall back accordingly, never grant root's rights on it.
u32 sec_map_uid_of_sid(const IdMapEntry* list, const u8* sid);
u32 sec_map_gid_of_sid(const IdMapEntry* list, const u8* sid);

// Value of the leading decimal digits of `text` (0 when there are none).
// Digits are accumulated in 64 bits; a value above 2^32 - 1 is refused with
// -1 and ERANGE.
s64 util_parse_decimal(const char* text);

// Text form "S-1-5-32-544". Plausible: not null, revision 1, at most 15
// sub-authorities.
int sec_sid_plausible(const u8* sid);
// Buffer size the text needs with its terminator: 15 + 11 * n for a decimal
// authority, 19 + 11 * n for a hexadecimal one; -1 with EINVAL when the SID
// is not plausible.
int sec_sid_text_size(const u8* sid);
// Writes the text into `buf` (at least 8 bytes) or, when `buf` is null, into
// a new allocation of sec_sid_text_size() bytes (caller frees). Null with
// EINVAL (implausible SID, small buffer) or EMSGSIZE (text does not fit).
char* sec_sid_text(const u8* sid, char* buf, std::size_t size);

}  // namespace oak
