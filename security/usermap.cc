/*
 * Builds the user and group lists that map POSIX ids to SIDs, from a mapping file of
 * "user:group:sid" lines or from a default pattern. Loading reads the file in blocks through a
 * callback, so a host file and a file on the volume share one parser. The lines become items,
 * which are turned into a user list and a group list and then freed. Both lists go into the
 * context together or not at all, and group memberships are collected last because that step needs
 * both. List order matters, since searches stop at the first match or at a pattern entry.
 */
#include "security/usermap.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr_runs.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/le.h"
#include "core/msg.h"
#include "core/owners.h"
#include "security/perm.h"
#include "security/sid.h"

namespace oak {

// Has no leading slash, so usermap_load looks for it on the volume and not in the host's file
// system.
const char kDefaultMappingPath[] = ".FERROX/UserMapping";

namespace {

// The pattern of the implicit mapping installed when no mapping file
// exists: S-1-5-21-3141592653-589793238-462643383-10000.
constexpr u8 kDefaultMappingSid[] = {
    1,    5,    0,    0,    0,    0,    0,    5,     // S-1-5, 5 sub-authorities
    21,   0,    0,    0,                             // 21
    0x4d, 0x2a, 0x3e, 0xbb,                          // 3141592653
    0x56, 0x5f, 0x23, 0x23,                          // 589793238
    0xf7, 0x2a, 0x96, 0x1b,                          // 462643383
    0x10, 0x27, 0,    0,                             // 10000
};

bool pattern_line(const MapFileItem* it) {
  return it->user[0] == '\0' && it->group[0] == '\0';
}

// The id of a user or group field: decimal when it begins with a digit,
// else a name for the account database; 0 maps nothing.
u32 resolve_id(const char* field, bool user) {
  // A field that begins with a digit is not looked up as a name. A number above 2^32 - 1 yields 0,
  // as does an unknown name.
  if (field[0] == '\0') return 0;
  if (field[0] >= '0' && field[0] <= '9') {
    const s64 v = util_parse_decimal(field);
    return v < 0 ? 0 : static_cast<u32>(v);
  }
  if (user) {
    const struct passwd* pw = perm_system_ops.getpwnam(field);
    if (pw) return static_cast<u32>(pw->pw_uid);
    msg_error_to_syslog("Invalid user \"%s\"\n", field);
  } else {
    const struct group* gr = perm_system_ops.getgrnam(field);
    if (gr) return static_cast<u32>(gr->gr_gid);
    msg_error_to_syslog("Invalid group \"%s\"\n", field);
  }
  return 0;
}

// Takes the SID pointer as it is, without a copy. calloc leaves the link and the group array
// empty.
IdMapEntry* new_entry(u32 id, u8* sid) {
  auto* e = static_cast<IdMapEntry*>(std::calloc(1, sizeof(IdMapEntry)));
  if (!e) return nullptr;
  e->id = id;
  e->sid = sid;
  return e;
}

// Appends the entry of `it` to the list whose tail pointer is *tail, when
// the line maps something; false only when memory ran out.
bool add_entry(IdMapEntry*** tail, const MapFileItem* it, bool user) {
  const bool pattern = pattern_line(it);
  const u32 id = resolve_id(user ? it->user : it->group, user);
  // An id of 0 on an ordinary line must not reach the list, where searches would take the entry
  // for the pattern and stop.
  if (id == 0 && !pattern) return true;
  MallocPtr<u8> sid(usermap_parse_sid(it->sid));
  // A line whose SID is refused is left out and the list goes on with the next line.
  if (!sid) return true;
  // The coding adds up to 2^31 - 1 to the pattern's rid. A rid below 2^31 keeps that sum within 32
  // bits.
  if (pattern && !sec_sid_rid_is_account(sid.get())) return true;
  IdMapEntry* e = new_entry(id, sid.get());
  if (!e) return false;
  // The entry owns the SID from here; releasing it earlier would leak it when new_entry fails.
  sid.release();
  **tail = e;
  *tail = &e->next;
  return true;
}

// Frees the entries but merely gathers their SIDs, without duplicates, because the other list may
// still hold the same pointers.
void free_list(IdMapEntry* list, std::vector<u8*>* sids) {
  while (list) {
    IdMapEntry* next = list->next;
    bool seen = false;
    for (u8* s : *sids) seen = seen || s == list->sid;
    if (!seen && list->sid) sids->push_back(list->sid);
    std::free(list->groups);
    std::free(list);
    list = next;
  }
}

}  // namespace

// The handle is a pointer to the descriptor, so that int must outlive the reading.
s64 usermap_read_local(void* handle, char* buffer, std::size_t size,
                       s64 offset) {
  const int fd = *static_cast<int*>(handle);
  return pread(fd, buffer, size, offset);
}

s64 usermap_read_on_volume(void* handle, char* buffer, std::size_t size,
                           s64 offset) {
  auto* ni = static_cast<Inode*>(handle);
  const s64 n = attr_stream_read(ni, EmptyName, 0, buffer,
                                 static_cast<s64>(size), offset);
  return n < 0 ? -1 : n;
}

// Returns the next usable line as one allocation, skipping comment lines. The reader state
// persists between calls, so a line may span two blocks. Null means end of data, a read error, no
// memory or a line with fewer than two colons.
MapFileItem* usermap_next_item(UsermapRead read, void* handle,
                               UsermapReader* st) {
  for (;;) {
    MapFileItem* item =
        static_cast<MapFileItem*>(std::calloc(1, sizeof(MapFileItem)));
    if (!item) return nullptr;
    std::size_t kept = 0;
    bool newline = false;
    while (!newline) {
      if (st->pos >= st->filled) {
        // The block is used up: the next one, at the next offset.
        st->block_offset += st->filled;
        st->pos = 0;
        st->filled = read(handle, st->block, sizeof st->block, st->block_offset);
        if (st->filled <= 0) {
          // A negative count must not stay here: the next call would add it to the block offset.
          st->filled = 0;
          std::free(item);
          return nullptr;
        }
      }
      // Characters beyond kMapLineMax are still consumed up to the newline, so the rest of a long
      // line is not taken for a new one.
      const char c = st->block[st->pos++];
      if (c == '\n') newline = true;
      else if (kept < kMapLineMax) item->text[kept++] = c;
    }
    item->text[kept] = '\0';
    if (item->text[0] == '#') {
      std::free(item);
      continue;
    }
    char* first = std::strchr(item->text, ':');
    char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (!second) {
      // The text goes to the log as an argument: a line of the file is
      // never a format.
      msg_error_to_syslog("Bad mapping item \"%s\"\n", item->text);
      std::free(item);
      return nullptr;
    }
    *first = '\0';
    *second = '\0';
    // Text after a third colon is cut off and does not become part of the SID.
    if (char* third = std::strchr(second + 1, ':')) *third = '\0';
    // The three fields point into the item's own text, so freeing the item frees them too, and a
    // bytewise copy would still refer to the original.
    item->user = item->text;
    item->group = first + 1;
    item->sid = second + 1;
    return item;
  }
}

// Fetches the first block itself, so an empty or unreadable file gives null, which usermap_load
// treats like a missing one. Later blocks are fetched by usermap_next_item; the first null from it
// ends the list, and the items already read are kept.
MapFileItem* usermap_read_items(UsermapRead read, void* handle) {
  UsermapReader st{};
  st.filled = read(handle, st.block, sizeof st.block, 0);
  if (st.filled <= 0) return nullptr;
  MapFileItem* head = nullptr;
  MapFileItem** tail = &head;
  while (MapFileItem* it = usermap_next_item(read, handle, &st)) {
    *tail = it;
    tail = &it->next;
  }
  return head;
}

void usermap_free_items(MapFileItem* items) {
  while (items) {
    MapFileItem* next = items->next;
    std::free(items);
    items = next;
  }
}

u8* usermap_parse_sid(const char* text) {
  if (!text || std::strncmp(text, "S-1-", 4) != 0) return nullptr;
  const char* p = text + 4;
  // strtoull would accept leading blanks and a sign, so a digit is required first, here and before
  // each sub-authority.
  if (*p < '0' || *p > '9') return nullptr;
  char* end;
  errno = 0;
  const unsigned long long authority = std::strtoull(p, &end, 10);
  if (errno || authority >= (1ULL << 32)) return nullptr;
  u32 subs[Sid::kMaxSubAuthorities];
  int n = 0;
  p = end;
  while (*p == '-') {
    ++p;
    // The count is checked before the store, which keeps subs within its 8 elements.
    if (*p < '0' || *p > '9' || n == Sid::kMaxSubAuthorities) return nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    // errno was cleared once above; any conversion that set it has already returned, so it still
    // speaks for this one.
    if (errno || v > 0xFFFFFFFFull) return nullptr;
    subs[n++] = static_cast<u32>(v);
    p = end;
  }
  if (n == 0 || *p != '\0') return nullptr;
  const std::size_t len = Sid::kHeaderSize + 4 * static_cast<std::size_t>(n);
  u8* sid = static_cast<u8*>(std::calloc(1, len));
  if (!sid) return nullptr;
  sid[Sid::kRevision] = Sid::kRevisionValue;
  sid[Sid::kSubCount] = static_cast<u8>(n);
  // The 48-bit authority is big-endian; its upper 16 bits stay 0.
  for (int i = 0; i < 4; ++i)
    sid[Sid::kAuthority + 2 + i] = static_cast<u8>(authority >> (24 - 8 * i));
  for (int i = 0; i < n; ++i) le_put_u32(sid, Sid::kSubAuthorities + 4 * i, subs[i]);
  // Only SIDs of the form S-1-5-21-x-x-x-rid may be mapped: "S-1-5-32-544" parses but is refused
  // here.
  if (!sec_sid_well_formed(sid) || !sec_sid_is_domain_account(sid)) {
    std::free(sid);
    return nullptr;
  }
  return sid;
}

// Keeps the order of the lines, so when a user is listed twice the earlier line decides the SID.
// Running out of memory ends the list early, with the entries made so far.
IdMapEntry* usermap_user_entries(const MapFileItem* items) {
  IdMapEntry* head = nullptr;
  IdMapEntry** tail = &head;
  for (const MapFileItem* it = items; it; it = it->next)
    if (!add_entry(&tail, it, true)) break;
  return head;
}

// Searches take the first match, so a line ":staff:S" decides the SID of staff even when
// "alice:staff:T" stands above it. Pattern lines fall into the second pass, behind the group-only
// entries they would otherwise hide.
IdMapEntry* usermap_group_entries(const MapFileItem* items) {
  IdMapEntry* head = nullptr;
  IdMapEntry** tail = &head;
  bool ok = true;
  // Group-only lines first, then every other line.
  for (const MapFileItem* it = items; it && ok; it = it->next)
    if (it->user[0] == '\0' && it->group[0] != '\0')
      ok = add_entry(&tail, it, false);
  for (const MapFileItem* it = items; it && ok; it = it->next)
    if (!(it->user[0] == '\0' && it->group[0] != '\0'))
      ok = add_entry(&tail, it, false);
  return head;
}

// Both entries share one copy of the SID, which is why usermap_free removes duplicates. The
// context's maps are overwritten without being freed, so they must be empty beforehand; on failure
// they are left untouched.
int usermap_make_single_mapping(PermContext* ctx, u32 uid, u32 gid,
                                const u8* sid) {
  if (!ctx || !sid) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t len = sec_sid_length(sid);
  MallocPtr<u8> copy(static_cast<u8*>(std::malloc(len)));
  if (!copy) return -1;
  std::memcpy(copy.get(), sid, len);
  IdMapEntry* user = new_entry(uid, copy.get());
  IdMapEntry* group = user ? new_entry(gid, copy.get()) : nullptr;
  if (!user || !group) {
    // At most the user entry exists here, since the group entry is made last. The SID copy is
    // freed by its holder.
    std::free(user);
    errno = ENOMEM;
    return -1;
  }
  copy.release();
  ctx->user_map = user;
  ctx->group_map = group;
  return 0;
}

int usermap_add_group_if_member(IdMapEntry* user, const struct passwd* pw,
                                u32 gid) {
  if (!user || !pw || !pw->pw_name) return 0;
  const struct group* gr = perm_system_ops.getgrgid(gid);
  if (!gr || !gr->gr_mem) return 0;
  for (char** m = gr->gr_mem; *m; ++m) {
    if (std::strcmp(*m, pw->pw_name) != 0) continue;
    // The result goes to a separate pointer first, so the old array stays attached to the user if
    // realloc fails.
    u32* grown = static_cast<u32*>(
        std::realloc(user->groups, (user->group_count + 1) * sizeof(u32)));
    if (!grown) {
      errno = ENOMEM;
      return -1;
    }
    user->groups = grown;
    user->groups[user->group_count++] = gid;
    return 0;
  }
  return 0;
}

// Fills each user's groups array with the mapped groups whose member list names that user. Users
// without an account entry are passed over; -1 means memory ran out.
int usermap_collect_memberships(PermContext* ctx) {
  if (!ctx) return 0;
  for (IdMapEntry* u = ctx->user_map; u; u = u->next) {
    if (u->id == 0) continue;  // the pattern names no account
    const struct passwd* pw = perm_system_ops.getpwuid(u->id);
    if (!pw) continue;
    for (const IdMapEntry* g = ctx->group_map; g; g = g->next)
      if (g->id != 0 && usermap_add_group_if_member(u, pw, g->id) != 0)
        return -1;
    // Gid 0 needs its own check because in the group list id 0 marks the pattern and is skipped
    // above.
    if (usermap_add_group_if_member(u, pw, 0) != 0) return -1;
  }
  return 0;
}

// Returns 0 when a mapping is in place and its memberships are collected, otherwise 1. The old
// maps are freed first, so they do not survive a load that finds nothing.
int usermap_load(PermContext* ctx, const char* path, bool allow_default) {
  if (!ctx) return 1;
  usermap_free(&ctx->user_map, &ctx->group_map);
  if (!path) path = kDefaultMappingPath;
  MapFileItem* items = nullptr;
  if (path[0] == '/') {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      items = usermap_read_items(usermap_read_local, &fd);
      // The items hold their own copy of the text, so the descriptor is no longer needed.
      close(fd);
    }
  } else if (ctx->volume) {
    if (Inode* ni = dir_open_path(ctx->volume, nullptr, path)) {
      items = usermap_read_items(usermap_read_on_volume, ni);
      inode_release(ni);
    }
  }
  if (items) {
    IdMapEntry* users = usermap_user_entries(items);
    IdMapEntry* groups = usermap_group_entries(items);
    // One list without the other is discarded. The default is not tried then, because it stands in
    // for a file that yields no items, not for one whose lines map nothing.
    if (users && groups) {
      ctx->user_map = users;
      ctx->group_map = groups;
    } else {
      usermap_free(&users, &groups);
    }
    usermap_free_items(items);
  } else if (allow_default) {
    // Ids 0 and 0 make both entries patterns. The result needs no check here, as a failure leaves
    // the user map null for the test below.
    usermap_make_single_mapping(ctx, 0, 0, kDefaultMappingSid);
  }
  if (!ctx->user_map) return 1;
  if (usermap_collect_memberships(ctx) != 0) return 1;
  return 0;
}

void usermap_free(IdMapEntry** users, IdMapEntry** groups) {
  // A user and a group entry may share a SID (and a list built from a file
  // may not): each SID is freed once, whichever entries hold it.
  std::vector<u8*> sids;
  if (users) free_list(*users, &sids);
  if (groups) free_list(*groups, &sids);
  for (u8* s : sids) std::free(s);
  // Clearing the heads makes a repeated call find empty lists, which usermap_load relies on when
  // it starts by freeing.
  if (users) *users = nullptr;
  if (groups) *groups = nullptr;
}

}  // namespace oak
