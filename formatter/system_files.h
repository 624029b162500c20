// The system files of a new volume: records 0 to 26 built in the MFT buffer
// of FormatLayout, every non-resident value written as its attribute is
// created, and the root directory's first INDX block.
#pragma once

#include "core/types.h"

namespace oak {

// Builds records 0 to 26. 1 or 0.
int mkf_create_system_files();

// Record 3 ($Volume) into `record`, with the root's reference, the volume
// flags and the 16-byte GUID. 1 or 0.
int mkf_create_volume_file(u8* record, u64 root_ref, u16 volume_flags,
                           const u8* guid);

// Writes the root directory's INDX block over the clusters of the root's
// $INDEX_ALLOCATION named `name` (`name_units` UTF-16 units). 1 or 0.
int mkf_write_root_index_block(u8* block, const u8* root_record,
                               const u16* name, int name_units);

}  // namespace oak
