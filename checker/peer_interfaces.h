// Interfaces of the tree walk, the index rebuild and the allocation check
// that this branch calls before their branches are merged. Removed at the
// merge in favour of their own headers.
#pragma once

#include "checker/checker.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;

int chk_rebuild_system_dir(Volume* vol, CheckRun* run, u64 ref, u64 parent_ref,
                           const char* name);
void chk_resolve_flagged_inode(CheckRun* run, int rescan);
int chk_for_each_record(Volume* vol, CheckRun* run,
                        int (*callback)(Volume* vol, CheckRun* run));
int chk_create_index_root(Inode* inode, const u16* name, u32 name_len,
                          u32 indexed_type, u32 collation_rule);
int chk_index_add_names(Inode* dir, Inode* file, int name_type, u64 data_size,
                        u64 allocated_size);

}  // namespace oak
