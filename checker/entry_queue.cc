/*
 * Holds directory entries in memory, linked per child record, until they are taken, the latest
 * added first. Entries are packed into fixed-size chunks, and a 32-bit handle (chunk number times
 * kEntryChunk plus offset) leads from each entry to the one added before it. Each chunk counts its
 * entries not yet taken; at zero it can be filled again, so chunks are reused before new ones are
 * allocated.
 */
#include "checker/entry_queue.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/le.h"

namespace oak {

namespace {

constexpr u32 kNone = ~u32{0};
constexpr u32 kHeaderBytes = 16;

u8* at_handle(EntryQueue* q, u32 h) {
  return q->chunks[h / kEntryChunk].bytes.get() + h % kEntryChunk;
}

// A chunk with room for `size` more bytes: the current one, a spent one, or
// a new one within the bound. False when there is none.
bool room_for(EntryQueue* q, u32 size) {
  if (!q->chunks.empty()) {
    EntryQueue::Chunk& c = q->chunks[q->current];
    // Spent: it starts again from its first byte.
    if (c.live == 0) c.used = 0;
    if (c.used + size <= kEntryChunk) return true;
  }
  for (u32 i = 0; i < q->chunks.size(); ++i)
    if (q->chunks[i].live == 0) {
      q->chunks[i].used = 0;
      q->current = i;
      return true;
    }
  if (q->chunks.size() >= q->max_chunks) return false;
  EntryQueue::Chunk c;
  c.bytes.reset(new (std::nothrow) u8[kEntryChunk]);
  if (!c.bytes) return false;
  try {
    q->chunks.push_back(std::move(c));
  } catch (const std::exception&) {
    return false;
  }
  q->current = static_cast<u32>(q->chunks.size() - 1);
  return true;
}

}  // namespace

EntryQueue* chk_entry_queue_new(u64 records, u64 max_bytes) {
  EntryQueue* q = new (std::nothrow) EntryQueue;
  if (!q) {
    errno = ENOMEM;
    return nullptr;
  }
  // Handles are 32-bit.
  const u64 chunks = max_bytes / kEntryChunk;
  // The clamp keeps every handle below kNone, which marks the end of a list. A bound smaller than
  // one chunk gives zero chunks, and every add is then refused.
  q->max_chunks = static_cast<u32>(chunks < kNone / kEntryChunk
                                       ? chunks
                                       : kNone / kEntryChunk - 1);
  try {
    q->head.assign(records, kNone);
  } catch (const std::exception&) {
    delete q;
    errno = ENOMEM;
    return nullptr;
  }
  return q;
}

void chk_entry_queue_free(EntryQueue* queue) { delete queue; }

bool chk_entry_queue_add(EntryQueue* q, u64 child, MftRef dir, const u8* entry,
                         u32 bytes) {
  if (!q || child >= q->head.size()) return false;
  // Computed in 64 bits so that a huge length cannot wrap. An entry of 13 bytes takes 16 + 16 =
  // 32, which keeps the next header at a multiple of 8.
  const u64 size = kHeaderBytes + ((static_cast<u64>(bytes) + 7) & ~u64{7});
  if (size > kEntryChunk || !room_for(q, static_cast<u32>(size))) return false;
  EntryQueue::Chunk& c = q->chunks[q->current];
  const u32 h = q->current * kEntryChunk + c.used;
  u8* p = c.bytes.get() + c.used;
  le_put_u32(p, 0, q->head[child]);
  le_put_u32(p, 4, bytes);
  le_put_u64(p, 8, dir);
  std::memcpy(p + kHeaderBytes, entry, bytes);
  c.used += static_cast<u32>(size);
  ++c.live;
  q->head[child] = h;
  return true;
}

void chk_entry_queue_take(EntryQueue* q, u64 child,
                          void (*fn)(void* ctx, MftRef dir, const u8* entry),
                          void* ctx) {
  if (!q || child >= q->head.size()) return;
  for (u32 h = q->head[child]; h != kNone;) {
    const u8* p = at_handle(q, h);
    fn(ctx, le_u64(p, 8), p + kHeaderBytes);
    const u32 next = le_u32(p, 0);
    // Counted down only after the callback and the read of the next handle, so the chunk cannot be
    // refilled while its bytes are in use.
    --q->chunks[h / kEntryChunk].live;
    h = next;
  }
  q->head[child] = kNone;
}

}  // namespace oak
