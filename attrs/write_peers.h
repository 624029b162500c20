// The MFT-record and record-edit functions the write path calls, as their
// components declare them.
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrHandle;
struct AttrSearch;

Inode* mft_take_record(Volume* vol, Inode* base);
int mft_release_record(Volume* vol, Inode* inode);

int inode_create_attr_list(Inode* inode);
int inode_make_room(Inode* inode, int bytes);

int attr_record_insert_runs(Inode* inode, u32 type, const u16* name,
                            u8 name_len, s64 lowest_vcn, int pairs_size,
                            u16 flags);
int attr_record_delete(AttrSearch* search);
int attr_delete(AttrHandle* handle);
int attr_record_relocate_to(AttrSearch* search, Inode* target);
int attr_record_relocate_away(AttrSearch* search, int extra_bytes);

}  // namespace oak
