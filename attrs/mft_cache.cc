// The cache of $MFT:$DATA pieces.
#include "attrs/mft_cache.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/mft_io.h"
#include "core/device.h"
#include "core/fixup.h"
#include "core/volume.h"

namespace oak {

namespace {

// A piece that does not follow on from the last one is this large and
// aligned on its size, so that a reader moving about one region reads each
// part of it once.
constexpr u32 kFirstPieceBytes = 64 << 10;
// Pieces up to this size go to the small slots, larger ones to the large.
constexpr u32 kSmallSlotBytes = 64 << 10;
constexpr int kLargeSlots = 2;

// What is known of one record of a piece.
enum RecordState : u8 {
  kRaw,    // as read, still protected
  kReady,  // protection removed (or left as read when it does not apply)
  kTorn,   // the stride ends disagree: EIO
  kAlone,  // not in what the piece read: read it on its own when asked
};

struct Slot {
  u8* buffer = nullptr;
  u32 capacity = 0;  // bytes
  bool used = false;
  u64 first = 0;     // first record
  u32 count = 0;     // records
  u64 stamp = 0;     // last use
  std::vector<u8> state;
};

}  // namespace

struct MftCache {
  Volume* vol = nullptr;
  u32 max_piece = kMftCacheMaxPiece;
  std::vector<Slot> slots;  // the large ones first
  u64 seen_writes = 0;
  u64 clock = 0;
  Slot* last = nullptr;       // the slot of the last record handed out
  u64 next_record = 0;        // the record after the last piece read
  u32 next_bytes = kFirstPieceBytes;
};

namespace {

u64 records_of(const Volume* vol) {
  const s64 init = vol->mft_data->initialized_size;
  return init > 0 ? static_cast<u64>(init) >> vol->record_shift : 0;
}

// The slot for a piece of `bytes`: an unused one of its class (large or
// small) or else the least recently used of that class; a class with no
// slot at all borrows from the other.
Slot* pick_slot(MftCache* c, u32 bytes) {
  Slot* best[2] = {nullptr, nullptr};  // [same class, any that fits]
  const bool large = bytes > kSmallSlotBytes;
  for (Slot& s : c->slots) {
    if (!s.buffer || s.capacity < bytes) continue;
    const int k = (s.capacity > kSmallSlotBytes) == large ? 0 : 1;
    if (!s.used) {
      if (k == 0) return &s;
      if (!best[1] || best[1]->used) best[1] = &s;
      continue;
    }
    if (!best[k] || (best[k]->used && s.stamp < best[k]->stamp)) best[k] = &s;
  }
  return best[0] ? best[0] : best[1];
}

// Reads the piece of `count` records from `first` into a slot.
Slot* load_piece(MftCache* c, u64 first, u32 count) {
  Volume* vol = c->vol;
  const u32 rb = vol->record_bytes;
  Slot* s = pick_slot(c, count * rb);
  if (!s) {
    errno = ENOMEM;
    return nullptr;
  }
  s->used = false;
  try {
    s->state.assign(count, kRaw);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
  const s64 bytes = static_cast<s64>(count) * rb;
  const s64 got = attr_read_at(vol->mft_data,
                               static_cast<s64>(first << vol->record_shift),
                               bytes, s->buffer);
  // What the read did not bring in whole is read record by record, so that
  // each gets the answer (and the errno) of a read of its own.
  const u64 whole = got > 0 ? static_cast<u64>(got) / rb : 0;
  for (u64 i = whole; i < count; ++i) s->state[i] = kAlone;
  s->used = true;
  s->first = first;
  s->count = count;
  return s;
}

Slot* find_slot(MftCache* c, u64 record) {
  if (c->last && c->last->used && record >= c->last->first &&
      record - c->last->first < c->last->count)
    return c->last;
  for (Slot& s : c->slots)
    if (s.used && record >= s.first && record - s.first < s.count) return &s;
  return nullptr;
}

}  // namespace

MftCache* mft_cache_new(Volume* vol, u32 max_bytes, u32 max_piece) {
  if (max_piece > kMftCacheMaxPiece) max_piece = kMftCacheMaxPiece;
  if (!vol || !vol->mft_data || !vol->device || vol->record_bytes == 0 ||
      vol->record_bytes > max_piece) {
    errno = EINVAL;
    return nullptr;
  }
  MftCache* c = new (std::nothrow) MftCache;
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  c->vol = vol;
  c->max_piece = max_piece;
  if (max_bytes < kLargeSlots * max_piece) max_bytes = kLargeSlots * max_piece;
  const u32 small = (max_bytes - kLargeSlots * max_piece) / kSmallSlotBytes;
  try {
    c->slots.resize(kLargeSlots + small);
  } catch (const std::bad_alloc&) {
    delete c;
    errno = ENOMEM;
    return nullptr;
  }
  for (std::size_t i = 0; i < c->slots.size(); ++i) {
    Slot& s = c->slots[i];
    s.capacity = i < kLargeSlots ? max_piece : kSmallSlotBytes;
    // A record larger than a small slot only ever goes to the large ones.
    if (s.capacity < vol->record_bytes) continue;
    s.buffer = static_cast<u8*>(std::malloc(s.capacity));
    if (!s.buffer) {
      mft_cache_free(c);
      errno = ENOMEM;
      return nullptr;
    }
  }
  c->seen_writes = vol->device->writes;
  return c;
}

void mft_cache_free(MftCache* cache) {
  if (!cache) return;
  for (Slot& s : cache->slots) std::free(s.buffer);
  delete cache;
}

void mft_cache_drop(MftCache* cache) {
  if (!cache) return;
  for (Slot& s : cache->slots) s.used = false;
  cache->last = nullptr;
  cache->next_record = 0;
  cache->next_bytes = kFirstPieceBytes;
}

u64 mft_cache_record_count(const MftCache* cache) {
  return cache ? records_of(cache->vol) : 0;
}

u8* mft_cache_record(MftCache* c, MftRef ref) {
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  Volume* vol = c->vol;
  if (vol->device->writes != c->seen_writes) {
    mft_cache_drop(c);
    c->seen_writes = vol->device->writes;
  }
  const u64 record = mref_record(ref);
  const u64 records = records_of(vol);
  if (record >= records) {
    errno = ESPIPE;
    return nullptr;
  }
  const u32 rb = vol->record_bytes;
  Slot* s = find_slot(c, record);
  if (!s) {
    // A reader that goes on where the last piece ended gets a larger one.
    u64 first = record;
    u32 bytes = kFirstPieceBytes < c->max_piece ? kFirstPieceBytes : c->max_piece;
    if (record == c->next_record && c->next_record != 0) {
      bytes = c->next_bytes;
    } else if (bytes >= rb) {
      first = record - record % (bytes / rb);
    }
    if (bytes < rb) bytes = rb;
    u64 end = first + bytes / rb;
    if (end > records) end = records;
    // The pieces held (none holds the record) stay the only copies of
    // theirs: the new one stops short of them.
    for (const Slot& o : c->slots) {
      if (!o.used) continue;
      const u64 o_end = o.first + o.count;
      if (o_end <= record && o_end > first) first = o_end;
      if (o.first > record && o.first < end) end = o.first;
    }
    const u64 count = end - first;
    s = load_piece(c, first, static_cast<u32>(count));
    if (!s) return nullptr;
    c->next_record = first + count;
    c->next_bytes = bytes < c->max_piece / 2 ? 2 * bytes : c->max_piece;
  }
  s->stamp = ++c->clock;
  c->last = s;
  const u64 i = record - s->first;
  u8* rec = s->buffer + i * rb;
  // A reader going in order finds the next record on its way in while it
  // works on this one.
  if (i + 1 < s->count) {
    const u8* next = rec + rb;
    for (u32 k = 0; k < rb; k += 64) __builtin_prefetch(next + k);
  }
  switch (s->state[i]) {
    case kAlone:
      // Not cached: its read failed or fell short once and may again.
      if (mft_read_one(vol, record, rec) != 0) return nullptr;
      break;
    case kRaw:
      errno = 0;
      if (util_fixup_remove(rec, rb) != 0 && errno == EIO) {
        s->state[i] = kTorn;
        return nullptr;
      }
      s->state[i] = kReady;
      break;
    case kTorn:
      errno = EIO;
      return nullptr;
    default:
      break;
  }
  if (mft_record_check(vol, ref, rec) != 0) return nullptr;
  return rec;
}

}  // namespace oak
