// The system directories: the root (record 5) and $Extend (11), rebuilt
// from nothing when their records are unusable, and given back the own
// name every reader expects when it is damaged.
#pragma once

#include "core/types.h"

namespace oak {

struct CheckRun;
struct Volume;

// Rebuilds record 5 (the root) or 11 ($Extend) as an empty directory named
// `name` under `parent_ref`, with its index rebuilt from the MFT. 0, or -1
// with errno (EINVAL for another record, EIO when it cannot be rebuilt).
int chk_rebuild_system_dir(Volume* vol, CheckRun* run, u64 ref, u64 parent_ref,
                           const char* name);
// Whether the raw record (one that chk_record_attrs_sane passed) of the
// root or $Extend names itself as every reader expects: its own name,
// under the root. One that names itself through an attribute list is taken
// as it is; another record is not sound.
bool chk_system_dir_name_sound(u8* rec, u64 record);
// Gives the root (record 5) or $Extend (11) the own name every reader
// expects ("." or "$Extend", under the root, in the Win32-and-DOS name
// space, as the formatter writes it) when its first $FILE_NAME says
// otherwise: a damaged name keeps its times, sizes and attributes; a
// missing one, or one too short to hold them, is made anew. The record is
// written at once. 1 when it was mended, 0 when the name was sound (or the
// record is not in use, has an attribute list, or fails
// chk_record_attrs_sane, and is left to the directory's other repairs), -1
// with errno (EINVAL for another record; the record's read or write, the
// builder's).
int chk_mend_system_dir_name(Volume* vol, u64 record);

}  // namespace oak
