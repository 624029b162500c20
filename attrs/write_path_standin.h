// Interim stand-ins for taking and releasing an MFT record, so that the
// record edits and the attribute list can run and be tested before the
// record allocator (attrs/mft_alloc) is merged. They keep the signatures
// it declares; on merging it this pair of files goes and the includes of
// attrs/attr_edit.cc and attrs/inode.cc name its header (a duplicate
// definition stops the link until then).
//
// What they do: a record is taken from the clear bits of the initialised
// $MFT:$BITMAP (bit written in place; $MFT is never grown) and released
// again.
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;

Inode* mft_take_record(Volume* vol, Inode* base);
int mft_release_record(Volume* vol, Inode* inode);

}  // namespace oak
