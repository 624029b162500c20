// Junction and symbolic-link targets as Unix paths below the directory where
// the volume is mounted. A target stored in Windows form (an NT path to a
// drive "\??\C:\..." or to a volume "\??\Volume{guid}\", a drive path
// "C:\...", a path rooted at "\", or a relative path) becomes:
//   - a target on this volume: mount + "/" + the path, each name spelt as the
//     volume stores it (found ignoring case);
//   - a target on another drive or volume: mount + "/.FERROX/" + the drive
//     ("C:", upper-cased) or the volume part, then the rest, "\" made "/";
//   - a relative symbolic link: the same relative path, "\" made "/", once
//     every component was found around the link.
// A target that holds a ".." component anywhere but at the start of a
// relative link ("/" separates components as "\" does, and the text ends at
// a 0 unit), or climbs above the volume's root, is not translated. A walk
// that meets a name on the volume that is no plain Unix component (one
// holding "/" or a 0 unit, "..", or "." for another directory) does not
// resolve: a drive target then takes the hidden form, any other none. No
// link this code resolves points outside the mount point.
//
// Texts are locale text allocated with malloc; the caller frees them.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Inode;
struct Volume;

// The hidden directory of other drives and volumes, at the volume's root.
extern const char kHiddenLinkDir[];  // ".FERROX"

// The translated target of the mount point or symbolic link `link`, or null
// with EOPNOTSUPP (no value, a value the reparse check refuses, another tag,
// a flag that does not fit the form, a target that does not resolve) or
// EINVAL (null arguments). *out_size gets the reparse value's size in every
// case (0 when there is none).
char* reparse_link_text(Inode* link, const char* mount, std::size_t* out_size);

// An NT-form target `t` (len units) of a junction or of a link.
char* reparse_junction_path(Volume* vol, const u16* t, u32 len,
                            const char* mount, bool is_dir);
// A drive-form or rooted target of a symbolic link.
char* reparse_symlink_abs_path(Volume* vol, const u16* t, u32 len,
                               const char* mount, bool is_dir);
// A relative target of a symbolic link: reparse_walk_relative.
char* reparse_symlink_rel_path(Inode* link, u16* t, u32 len);

// Walks `p` (len units, "\"-separated) from the root, rewriting each name
// with its stored spelling and each "\" as "/"; the path as text when it
// ends on a directory (want_dir) or on a non-directory (!want_dir), else
// null.
char* reparse_walk_from_root(Volume* vol, u16* p, u32 len, bool want_dir);
// Walks the relative `p` from the link's parent the same way (at most 31
// steps); the path as text when every component was found and the last is
// of the link's kind, else null.
char* reparse_walk_relative(Inode* link, u16* p, u32 len);

// The file_ref (sequence number included) of the entry of `dir` whose name
// equals `name` (len units, the first 255 used) ignoring case, with the
// stored name written over `name`; (u64)-1 when there is none. An absent
// name leaves errno as it was.
u64 reparse_dir_find_nocase(Inode* dir, u16* name, u32 len);

// 1 when ".FERROX/<letter>:" exists on the volume, 0 when it does not
// (errno as before the call), -1 with errno on any other failure.
int reparse_drive_dir_exists(Volume* vol, u16 letter);

}  // namespace oak
