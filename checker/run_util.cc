/*
 * Small helpers for the checker's passes: a time limit, a record meter, a resizable pointer array,
 * and lookups of one MFT record or its bitmap bit. chk_record_at settles a record from its raw
 * bytes when the shape test allows, and opens an inode only otherwise. chk_mft_bit_at reads the
 * bitmap forward, one piece at a time, through a cursor the caller keeps between calls.
 */
#include "checker/run_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/inode.h"
#include "attrs/mft_cache.h"
#include "checker/record_shape.h"
#include "core/volume.h"

namespace oak {

int chk_time_is_up(CheckRun* run) {
  if (run->timed_out) return 1;
  if (chk_options.timeout_seconds == 0) return 0;
  // The unsigned subtraction survives a 32-bit wrap: start 0xFFFFFFF0 and now 0x10 give 32. A
  // clock set back gives a negative value, which does not count as expired.
  s32 elapsed = static_cast<s32>(static_cast<u32>(time(nullptr)) -
                                 static_cast<u32>(run->start_time));
  if (elapsed >= 0 && static_cast<u64>(elapsed) >=
                          static_cast<u64>(chk_options.timeout_seconds)) {
    run->timed_out = 1;
    return 1;
  }
  return 0;
}

void chk_progress_init(ProgressMeter* meter, u64 start, u64 stop, int flags) {
  meter->start = start;
  meter->stop = stop;
  meter->resolution = 100;
  meter->flags = flags;
}

u64 chk_records_passed = 0;

void chk_progress_update(ProgressMeter* meter, u64 current) {
  ++chk_records_passed;
  if (!(meter->flags & 1)) return;
  // Every pass calls this once a record: the meter's own step is divided
  // by as a constant.
  const u64 step = current - meter->start;
  const bool at_step =
      meter->resolution == 100
          ? step % 100 == 0
          : step % static_cast<u64>(meter->resolution) == 0;
  if (current == meter->stop || at_step) std::fflush(stdout);
}

int chk_vector_resize(DepthVector* vec, u64 n) {
  // Rounds up to a multiple of 16: 17 gives 32, 0 stays 0, and 0xFFFFFFF8 wraps to 0.
  u64 new_capacity = (static_cast<u32>(n) + 15u) & ~15u;
  // Beyond 32 bits the capacity would wrap below n and the caller would
  // write past the array.
  if (new_capacity < n) return ENOMEM;
  // Lowered before the allocation, so the copy below takes only surviving entries, and a failed
  // shrink keeps the old block with the right count.
  if (n < vec->count) vec->count = n;
  if (new_capacity == vec->capacity || vec->capacity == n) {
    vec->count = n;
    return 0;
  }
  if (n == 0) {
    if (vec->capacity) std::free(vec->slots);
    vec->slots = nullptr;
    vec->count = vec->capacity = 0;
    return 0;
  }
  size_t bytes;
  DListLink** slots = nullptr;
  if (!__builtin_mul_overflow(new_capacity, sizeof(DListLink*), &bytes))
    slots = static_cast<DListLink**>(std::malloc(bytes));
  if (!slots) return vec->capacity >= n ? 0 : ENOMEM;
  if (vec->count)
    std::memcpy(slots, vec->slots, vec->count * sizeof(DListLink*));
  std::free(vec->slots);
  vec->slots = slots;
  vec->count = n;
  vec->capacity = new_capacity;
  return 0;
}

int chk_inode_put(Inode* inode) {
  return inode_release(inode) == 0 ? 0 : -1;
}

AttrSearch* chk_search_new(Inode* inode, u8* record) {
  return attr_search_new(inode, record);
}

s64 util_div_round_up64(s64 a, s64 b) {
  if (b == 0) return 0;
  // For 10 and 4 the sum is 13, and 13 / 4 gives 3.
  s64 t;
  // Values near the top of the range come from damaged volumes; round up
  // without the sum that would overflow.
  if (__builtin_add_overflow(a, b - 1, &t)) return a / b + (a % b != 0);
  return t / b;
}

void chk_list_free_all(DListLink* head) {
  DListLink* node = head->next;
  while (node != head) {
    // Read before the free, since the link lives inside the block.
    DListLink* next = node->next;
    std::free(node);
    node = next;
  }
  util_dlist_init(head);
}

void chk_record_at(Volume* vol, MftCache* cache, u64 r, Inode* storage,
                   RecordShape* shape, ChkRecordAt* at) {
  *at = ChkRecordAt{};
  at->raw = mft_cache_record(cache, r);
  if (!at->raw) {
    at->raw_errno = at->open_errno = errno;
    return;
  }
  // On this path at->inode stays null even when at->opens is true, and at->shape points into the
  // caller's storage.
  if (chk_record_shape(at->raw, shape)) {
    at->shape = shape;
    at->opens = chk_shape_opens(vol, at->raw, shape);
    // Why inode_fetch would refuse it: not in use, or no standard
    // information where it must be (ENOENT), or one it cannot read (EIO).
    if (!at->opens) at->open_errno = ENOENT;
    return;
  }
  if (inode_open_in_place(vol, r, at->raw, storage) == 0) {
    at->inode = storage;
    at->opens = true;
  } else {
    at->open_errno = errno;
  }
}

int chk_mft_bit_at(Volume* vol, MftBitCursor* c, u64 r) {
  constexpr s64 kPiece = s64{1} << 20;
  // The cursor never goes back: a record before the current piece reads as 0 below, so callers ask
  // in ascending order.
  while (r >= c->bits_read && !c->ended) {
    if (!c->borrowed && !c->piece) {
      c->piece.reset(new (std::nothrow) u8[kPiece]);
      if (!c->piece) {
        errno = ENOMEM;
        return -1;
      }
    }
    // A borrowed buffer must hold kPiece bytes. Each full piece covers 8388608 records.
    const s64 got = attr_read_at(vol->mft_bitmap,
                                 static_cast<s64>(c->bits_read / 8), kPiece,
                                 c->borrowed ? c->borrowed : c->piece.get());
    if (got < 0) return -1;
    if (got == 0) {
      c->ended = true;
    } else {
      c->piece_first = c->bits_read;
      c->bits_read += 8 * static_cast<u64>(got);
    }
  }
  // Records past the end of the bitmap count as not in use.
  if (r >= c->bits_read || r < c->piece_first) return 0;
  const u64 b = r - c->piece_first;
  const u8* piece = c->borrowed ? c->borrowed : c->piece.get();
  // Lowest bit first: b = 13 is bit 5 of byte 1.
  return (piece[b >> 3] >> (b & 7)) & 1;
}

}  // namespace oak
