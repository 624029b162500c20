// The one entry into the journal replay: open the volume lightly, test the
// journal, and when it holds work, read it back to the oldest record the
// client needs, redo the selected records and write the restart page clean.
// When anything in the replay fails, the journal is reset as empty. Nothing
// is ever undone.
//
// The clean restart page: one log page, zero but for the saved header at 0,
// the saved area at its offset (in-use list 0xffff, clean flag added) and
// the first client at the area's client array offset (its oldest LSN the
// highest redone compensation LSN, when that is higher); protected, and
// written at 0 and at one log page.
#pragma once

#include "core/types.h"
#include "volume/journal_reader.h"

namespace oak {

struct Device;
struct Volume;

// Replays the journal of the volume on `dev` (not open; closed again on
// return). Replays only with MF_FIX_MIRROR and without MF_READ_ONLY, and
// only an unclean journal. `light`: close by hand, syncing the device only
// with `sync`; else tear the volume down. *replayed (when given and a reader
// was opened) gets 1 when a record was redone. 0 on success (nothing to do
// included); -1 when the volume does not open (the journal untouched);
// 1, or -1 when the reader could not be opened or closed, when the replay
// failed and the journal was reset.
int jrnl_replay_volume(Device* dev, u32 flags, int light, int sync,
                       int* replayed);

// Bring-up plus $Bitmap, $UpCase, $Volume and $AttrDef; null with errno,
// the volume torn down and the device closed.
Volume* jrnl_volume_open(Device* dev, u32 flags);

// Finds the newest page and walks back from it; 0 or 1.
int jrnl_replay_run(JournalReader* rd);

// Writes the clean restart page twice; 0, or 1 (also when the saved area or
// client does not fit one log page, or the page's protection does not fit
// it).
int jrnl_restart_write_clean(JournalReader* rd);

}  // namespace oak
