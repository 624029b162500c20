// The index entries the shared MFT scan meets in a directory before the
// records they name: each kept whole, by the record it names, until the
// scan reaches that record and checks the entry against it. The entries
// live in chunks of a bounded total size; a chunk whose entries have all
// been taken takes new ones (a directory's files follow it, as a rule, and
// are taken before much else is kept, while the few entries of a directory
// whose files lie far off hold only their own chunk). An entry that does
// not fit is not kept, and the caller counts it unchecked.
//
// Entry in a chunk: u32 next (handle of the next entry kept for the same
// record, or kNone), u32 bytes, u64 directory reference (MftRef), the
// entry's bytes padded to 8. A handle is chunk x kEntryChunk + offset.
#pragma once

#include <memory>
#include <vector>

#include "core/mft.h"
#include "core/types.h"

namespace oak {

constexpr u32 kEntryChunk = 64 << 10;

struct EntryQueue {
  struct Chunk {
    std::unique_ptr<u8[]> bytes;
    u32 used = 0;
    u32 live = 0;  // entries kept and not taken
  };
  std::vector<u32> head;  // per record: the handle of its last kept entry
  std::vector<Chunk> chunks;
  u32 current = 0;  // the chunk new entries go to
  u32 max_chunks = 0;
};

// A queue for `records` records whose chunks hold at most max_bytes. Null
// with ENOMEM.
EntryQueue* chk_entry_queue_new(u64 records, u64 max_bytes);
void chk_entry_queue_free(EntryQueue* queue);

// Keeps the entry (`bytes` bytes) of directory `dir` that names record
// `child`. False when it is not kept (no room, or a record past the queue).
bool chk_entry_queue_add(EntryQueue* queue, u64 child, MftRef dir,
                         const u8* entry, u32 bytes);
// Hands every entry kept for `child` to fn(ctx, dir, entry), and forgets
// them. The entries stay valid during the call only.
void chk_entry_queue_take(EntryQueue* queue, u64 child,
                          void (*fn)(void* ctx, MftRef dir, const u8* entry),
                          void* ctx);

}  // namespace oak
