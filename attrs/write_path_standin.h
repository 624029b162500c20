// Interim stand-ins for the record allocator, the cluster release and the
// resident part of the size change and value write, so that the record
// edits and the attribute list can run and be tested before the allocator
// and the attribute write path are merged. They keep the signatures those
// components declare; on merging them this pair of files goes and the
// includes of attrs/attr_edit.cc, attrs/alist.cc and attrs/inode.cc name
// the real headers (a duplicate definition stops the link until then).
//
// What they do: a record is taken from the clear bits of the initialised
// $MFT:$BITMAP (bit written in place) and released again; size changes and
// writes reach resident values only; clusters are never freed (EOPNOTSUPP).
#pragma once

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct AttrHandle;
struct RunEntry;

Inode* mft_take_record(Volume* vol, Inode* base);
int mft_release_record(Volume* vol, Inode* inode);
int cluster_release_runlist(Volume* vol, const RunEntry* runlist);
int cluster_release_attr_range(Volume* vol, AttrHandle* handle, s64 start_vcn,
                               s64 count);
int attr_set_size_core(AttrHandle* handle, s64 new_size, int mode);
int attr_set_size(AttrHandle* handle, s64 new_size);
s64 attr_write_at(AttrHandle* handle, s64 position, s64 count,
                  const void* buffer);

}  // namespace oak
