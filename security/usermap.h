// The user mapping: which POSIX users and groups stand for which SIDs, read
// from a mapping file (".FERROX/UserMapping" on the volume, or a local file
// named by an absolute path) into the IdMapEntry lists of a PermContext.
//
// The file, one mapping per line, each line ending with a newline:
//   user:group:SID[:ignored]
// user and group are decimal ids when they begin with a digit, else names
// of the account database; either may be empty; id 0 maps nothing. The SID
// is "S-1-5-21-a-b-c-rid" (a domain account). A line with both user and
// group empty is the pattern of the implicit mapping (rid 1000 to 2^31-1).
// "#" begins a comment line. Only the first 120 characters of a line
// count; a last line without a newline is ignored; the first line with
// fewer than two colons ends the reading ("Bad mapping item" in the system
// log; the lines before it stay in force).
#pragma once

#include <pwd.h>

#include <cstddef>

#include "core/types.h"

namespace oak {

struct IdMapEntry;
struct PermContext;

constexpr std::size_t kMapLineMax = 120;
constexpr std::size_t kMapReadBlock = 1024;
extern const char kDefaultMappingPath[];  // ".FERROX/UserMapping"

// One line of the mapping file, split in place at its colons.
struct MapFileItem {
  MapFileItem* next;
  char* user;
  char* group;
  char* sid;
  char text[kMapLineMax + 1];
};

// Reads up to size bytes at offset from the handle: bytes read (0 at the
// end), or -1.
using UsermapRead = s64 (*)(void* handle, char* buffer, std::size_t size,
                            s64 offset);
s64 usermap_read_local(void* handle, char* buffer, std::size_t size,
                       s64 offset);   // handle: an int* descriptor
s64 usermap_read_on_volume(void* handle, char* buffer, std::size_t size,
                           s64 offset);  // handle: the file's Inode

// Where the reading of one file stands.
struct UsermapReader {
  char block[kMapReadBlock];
  s64 block_offset;  // file offset of block[0]
  s64 filled;        // bytes held in block
  s64 pos;           // next byte of block to take
};

// Every item of the file up to the first bad line or the end.
MapFileItem* usermap_read_items(UsermapRead read, void* handle);
// The next item, or null (end of file, a failed read, a bad line).
MapFileItem* usermap_next_item(UsermapRead read, void* handle,
                               UsermapReader* state);
void usermap_free_items(MapFileItem* items);

// A new malloc'd SID for its text, or null (not "S-1-...", more than 8
// sub-authorities, none, not a domain account).
u8* usermap_parse_sid(const char* text);

IdMapEntry* usermap_user_entries(const MapFileItem* items);
IdMapEntry* usermap_group_entries(const MapFileItem* items);

// Installs one user and one group entry for uid / gid sharing a copy of
// `sid`. 0, or -1 (ENOMEM).
int usermap_make_single_mapping(PermContext* ctx, u32 uid, u32 gid,
                                const u8* sid);
// Gives every user entry the mapped groups its user belongs to. 0, or -1
// (ENOMEM).
int usermap_collect_memberships(PermContext* ctx);
int usermap_add_group_if_member(IdMapEntry* user, const struct passwd* pw,
                                u32 gid);

// Loads the mapping of `path` (null: the default file) into the context;
// with allow_default and no items, the built-in pattern. 0 when a mapping
// is in force, else 1.
int usermap_load(PermContext* ctx, const char* path, bool allow_default);

// Frees both lists (each SID once, however the entries share them) and
// clears the heads.
void usermap_free(IdMapEntry** users, IdMapEntry** groups);

}  // namespace oak
