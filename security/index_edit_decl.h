// Until attrs/index_edit.h is merged: the index edits this folder calls.
#pragma once

#include "core/types.h"

namespace oak {

struct IndexCursor;

int index_insert_entry(IndexCursor* cursor, const u8* entry);
int index_remove_current(IndexCursor* cursor);
u8* index_step_next(u8* entry, IndexCursor* cursor);

}  // namespace oak
