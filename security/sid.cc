/*
 * Reads and builds SIDs in place as raw bytes, and converts between POSIX ids and SIDs. Both
 * directions walk an IdMapEntry list in order: explicit entries match first, and the entry with id
 * 0 ends the walk by supplying a pattern into which the id is coded arithmetically. Uids and gids
 * share that code and differ in the parity of the distance from the pattern's rid. The text
 * functions check plausibility before reading past the header, then size or format the SID.
 */
#include "security/sid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/le.h"

namespace oak {

// These const arrays have external linkage because the header declares them extern first; without
// that include, const would make them local to this source.
const u8 kNullSid[12] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u8 kWorldSid[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const u8 kAdministratorsSid[16] = {1, 2,    0, 0, 0, 0, 0, 5,
                                   0x20, 0, 0, 0, 0x20, 2, 0, 0};
const u8 kLocalSystemSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
const u8 kCreatorOwnerSid[12] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
const u8 kCreatorGroupSid[12] = {1, 1, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0};
const u8 kAuthenticatedUsersSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 0x0B, 0, 0, 0};
const u8 kUsersSid[16] = {1, 2,    0, 0, 0, 0, 0, 5,
                          0x20, 0, 0, 0, 0x21, 2, 0, 0};

namespace {

u8 sub_count(const u8* sid) { return sid[Sid::kSubCount]; }

u32 sub_authority(const u8* sid, unsigned i) {
  return le_u32(sid, Sid::kSubAuthorities + 4 * static_cast<std::size_t>(i));
}

void set_sub_authority(u8* sid, unsigned i, u32 v) {
  le_put_u32(sid, Sid::kSubAuthorities + 4 * static_cast<std::size_t>(i), v);
}

// Big-endian, unlike the sub-authorities: the first byte read ends up highest, so bytes 0 0 0 0 0
// 5 give 5.
u64 authority(const u8* sid) {
  u64 a = 0;
  for (std::size_t i = 0; i < 6; ++i) a = (a << 8) | sid[Sid::kAuthority + i];
  return a;
}

// n, authority and sub-authorities equal; the revision byte is ignored.
bool same_but_revision(const u8* a, const u8* b) {
  return sub_count(a) == sub_count(b) &&
         std::memcmp(a + 1, b + 1, sec_sid_length(a) - 1) == 0;
}

// Returns the first entry with this id or the pattern, whichever comes first, so entries placed
// behind a pattern cannot be found.
const IdMapEntry* find_entry_for_id(const IdMapEntry* list, u32 id) {
  for (const IdMapEntry* e = list; e != nullptr; e = e->next)
    if (e->id == id || e->id == 0) return e;
  return nullptr;
}

const u8* map_sid_of_id(const IdMapEntry* list, u32 id, u8* buf,
                        u32 group_bump) {
  // Id 0 must be answered before the search, where it would match the pattern entry.
  if (id == 0) return kAdministratorsSid;
  const IdMapEntry* e = find_entry_for_id(list, id);
  if (e == nullptr || e->sid == nullptr) return nullptr;
  if (e->id != 0) return e->sid;
  // The pattern: code the id into the pattern's domain. The id's top two
  // bits go into the sub-authority before the rid, so an id that has them
  // cannot be coded into a pattern of one sub-authority.
  const u8* pat = e->sid;
  unsigned n = sub_count(pat);
  u32 high = id >> 30;
  // This check must precede the copy and the n - 1 indexing: it bounds the copy to Sid::kMaxSize
  // bytes and rules out n = 0.
  if (!sec_sid_well_formed(pat) || (high != 0 && n < 2)) return nullptr;
  std::memcpy(buf, pat, sec_sid_length(pat));
  // Doubling leaves the lowest bit of the distance for user or group: with pattern rid 10000, uid
  // 1000 gives 12000 and gid 1000 gives 12001. The added amount is at most 2^31 - 1, so a pattern
  // rid below 2^31 cannot overflow the sum.
  u32 rid = sub_authority(pat, n - 1) + 2 * (id & 0x3fffffff) + group_bump;
  set_sub_authority(buf, n - 1, rid);
  if (high != 0) set_sub_authority(buf, n - 2, sub_authority(pat, n - 2) + high);
  return buf;
}

// An explicit entry wins over the pattern when it stands before it. Entries without a SID are
// passed over, and the pattern's answer is final even when it is 0.
u32 map_id_of_sid(const IdMapEntry* list, const u8* sid, int parity) {
  for (const IdMapEntry* e = list; e != nullptr; e = e->next) {
    if (e->sid == nullptr) continue;
    if (e->id == 0) return sec_sid_implicit_id(sid, e->sid, parity);
    if (sec_sid_equal(e->sid, sid)) return e->id;
  }
  return 0;
}

}  // namespace

std::size_t sec_sid_length(const u8* sid) {
  return Sid::kHeaderSize + 4 * static_cast<std::size_t>(sub_count(sid));
}

int sec_sid_equal(const u8* a, const u8* b) {
  std::size_t la = sec_sid_length(a);
  // Lengths are compared first so that memcmp stays within both SIDs.
  return la == sec_sid_length(b) && std::memcmp(a, b, la) == 0;
}

int sec_sid_well_formed(const u8* sid) {
  return sid[Sid::kRevision] == Sid::kRevisionValue && sub_count(sid) >= 1 &&
         sub_count(sid) <= Sid::kMaxSubAuthorities;
}

int sec_sid_is_world_class(const u8* sid) {
  return same_but_revision(sid, kWorldSid) || same_but_revision(sid, kUsersSid);
}

int sec_sid_is_domain_account(const u8* sid) {
  return sub_count(sid) == 5 && authority(sid) == 5 &&
         sub_authority(sid, 0) == 21;
}

int sec_sid_rid_is_account(const u8* sid) {
  unsigned n = sub_count(sid);
  // Without this guard n - 1 would wrap and index far outside the SID.
  if (n == 0) return 0;
  u32 rid = sub_authority(sid, n - 1);
  return rid >= 1000 && rid < 0x80000000u;
}

u32 sec_sid_implicit_id(const u8* sid, const u8* pattern, int parity) {
  unsigned n = sub_count(sid);
  if (n != sub_count(pattern) || n < 1 || n > Sid::kMaxSubAuthorities)
    return 0;
  u32 r = sub_authority(sid, n - 1);
  u32 p = sub_authority(pattern, n - 1);
  // Rejecting r <= p keeps the subtraction from wrapping. The parity test then separates users
  // (even distance) from groups (odd).
  if (r <= p || ((r - p) & 1) != static_cast<u32>(parity & 1)) return 0;
  u8 copy[Sid::kMaxSize];
  std::memcpy(copy, pattern, sec_sid_length(pattern));
  // With the SID's own rid in the copy, the comparisons below test the revision, the authority and
  // the other sub-authorities.
  set_sub_authority(copy, n - 1, r);
  u32 low = ((r - p) >> 1) & 0x3fffffff;
  // Recovers the id's top two bits by trial: each further round raises the sub-authority before
  // the rid by 1. If the pattern has 333 there and the SID 335, round k = 2 matches and the id is
  // low | 0x80000000.
  for (u32 k = 0; k <= 3 && (k == 0 || n >= 2); ++k) {
    if (k != 0) set_sub_authority(copy, n - 2, sub_authority(copy, n - 2) + 1);
    if (sec_sid_equal(copy, sid)) return low | (k << 30);
  }
  return 0;
}

const u8* sec_map_sid_of_uid(const IdMapEntry* list, u32 uid, u8* buf) {
  return map_sid_of_id(list, uid, buf, 0);
}

const u8* sec_map_sid_of_gid(const IdMapEntry* list, u32 gid, u8* buf) {
  return map_sid_of_id(list, gid, buf, 1);
}

u32 sec_map_uid_of_sid(const IdMapEntry* list, const u8* sid) {
  return map_id_of_sid(list, sid, 0);
}

u32 sec_map_gid_of_sid(const IdMapEntry* list, const u8* sid) {
  return map_id_of_sid(list, sid, 1);
}

s64 util_parse_decimal(const char* text) {
  u64 v = 0;
  bool too_big = false;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    // Keep reading the digits but stop growing once past 32 bits, so a long
    // digit string cannot overflow the accumulator.
    if (!too_big) {
      // The old v is at most 2^32 - 1 here, so v * 10 + 9 fits easily in 64 bits.
      v = v * 10 + static_cast<u64>(*p - '0');
      if (v > 0xffffffffULL) too_big = true;
    }
  }
  if (too_big) {
    errno = ERANGE;
    return -1;
  }
  return static_cast<s64>(v);
}

int sec_sid_plausible(const u8* sid) {
  return sid != nullptr && sid[Sid::kRevision] == Sid::kRevisionValue &&
         sub_count(sid) <= Sid::kMaxPlausibleSubAuthorities;
}

int sec_sid_text_size(const u8* sid) {
  if (!sec_sid_plausible(sid)) {
    errno = EINVAL;
    return -1;
  }
  // 15 is "S-1-" (4), ten decimal digits and the terminator; 19 replaces the ten digits with "0x"
  // and twelve hex digits. Each sub-authority adds a dash and up to ten digits, hence 11.
  int base = (authority(sid) >> 32) == 0 ? 15 : 19;
  return base + 11 * sub_count(sid);
}

char* sec_sid_text(const u8* sid, char* buf, std::size_t size) {
  if (!sec_sid_plausible(sid) || (buf != nullptr && size < 8)) {
    errno = EINVAL;
    return nullptr;
  }
  char* out = buf;
  if (out == nullptr) {
    // The caller's size is ignored when the buffer is allocated here.
    size = static_cast<std::size_t>(sec_sid_text_size(sid));
    out = static_cast<char*>(std::malloc(size));
    if (out == nullptr) return nullptr;
  }
  // Frees the buffer only if it was allocated here, and sets errno after the free so that the
  // reported code is the one passed in.
  auto fail = [&](int err) -> char* {
    if (buf == nullptr) std::free(out);
    errno = err;
    return nullptr;
  };
  std::size_t pos = 0;
  // Appends one formatted part; false when it does not fit.
  auto put = [&](int n) -> int {
    if (n < 0) return -1;
    // snprintf returns the length without the terminator, so n equal to the remaining space
    // already means truncation.
    if (static_cast<std::size_t>(n) >= size - pos) return 0;
    pos += static_cast<std::size_t>(n);
    return 1;
  };
  int r = put(std::snprintf(out, size, "S-%hhu-", sid[Sid::kRevision]));
  u64 auth = authority(sid);
  if (r == 1) {
    if ((auth >> 32) == 0)
      r = put(std::snprintf(out + pos, size - pos, "%lu",
                            static_cast<unsigned long>(auth & 0xffffffffu)));
    else
      r = put(std::snprintf(out + pos, size - pos, "0x%llx",
                            static_cast<unsigned long long>(auth)));
  }
  for (unsigned i = 0; r == 1 && i < sub_count(sid); ++i)
    r = put(std::snprintf(out + pos, size - pos, "-%u",
                          static_cast<unsigned>(sub_authority(sid, i))));
  if (r < 0) return fail(errno);
  if (r == 0) return fail(EMSGSIZE);
  return out;
}

}  // namespace oak
