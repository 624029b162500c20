// Interim stand-ins for the record allocator, so that the record edits, the
// attribute list and the write path can run and be tested before the MFT
// record allocator is merged. They keep the signatures that component
// declares; on merging it this pair of files goes and the includes name its
// header (a duplicate definition stops the link until then).
//
// What they do: a record is taken from the clear bits of the initialised
// $MFT:$BITMAP (bit written in place) and released again; $MFT never grows.
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;

Inode* mft_take_record(Volume* vol, Inode* base);
int mft_release_record(Volume* vol, Inode* inode);

}  // namespace oak
