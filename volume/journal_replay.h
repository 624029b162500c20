// The second half of the redo engine: the decision of what a record
// targets (through the open-attribute table of volume/journal_open_attr.h,
// which the log's dump records describe), the LSN test that skips a target already as new as the record, and the
// handler of each redo operation (over the primitives of journal_apply.h).
// The first failing record ends the replay. An undo side with the same
// structure exists beside the redo side; neither program uses it.
//
// The LSN test: an MFT record or index block as read is skipped when its
// LSN is at least the record's, also for a record that logs a whole MFT
// record or index block (only a target that cannot be read or does not
// hold the structure is rebuilt from the logged one without the test).
// Plain clusters carry no LSN, but clusters that hold an MFT record or an
// index block at their start are skipped the same way.
#pragma once

#include "core/types.h"
#include "volume/journal_apply.h"
#include "volume/journal_open_attr.h"
#include "volume/journal_reader.h"

namespace oak {

// The target kind of an UpdateNonResidentValue record.
int jrnl_target_kind(JournalReader* rd, const JournalRecordNode* node);
int jrnl_redo_one(JournalReader* rd, JournalRecordNode* node);
int jrnl_redo_dispatch(JournalReader* rd, JournalRecordNode* node, u8* target);
// Redoes every selected node from `oldest` towards newer ones, stopping at
// the first failure. 0 or 1.
int jrnl_redo_chain(JournalReader* rd, JournalRecordNode* oldest);

// The undo side, which neither program uses (the replay only redoes): the
// reverse of each record under the same checks, applied only to a target
// at least as new as the record.
int jrnl_undo_one(JournalReader* rd, JournalRecordNode* node);
int jrnl_undo_dispatch(JournalReader* rd, JournalRecordNode* node, u8* target);
// Undoes `node`, then older and older nodes, until one fails. 0 or 1.
int jrnl_undo_chain(JournalReader* rd, JournalRecordNode* node);

}  // namespace oak
