#include "checker/run_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "attrs/attr.h"
#include "attrs/inode.h"

namespace oak {

int chk_time_is_up(CheckRun* run) {
  if (run->timed_out) return 1;
  if (chk_options.timeout_seconds == 0) return 0;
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
  if (current == meter->stop ||
      (current - meter->start) % static_cast<u64>(meter->resolution) == 0)
    std::fflush(stdout);
}

int chk_vector_resize(DepthVector* vec, u64 n) {
  u64 new_capacity = (static_cast<u32>(n) + 15u) & ~15u;
  // Beyond 32 bits the capacity would wrap below n and the caller would
  // write past the array.
  if (new_capacity < n) return ENOMEM;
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
  s64 t;
  // Values near the top of the range come from damaged volumes; round up
  // without the sum that would overflow.
  if (__builtin_add_overflow(a, b - 1, &t)) return a / b + (a % b != 0);
  return t / b;
}

void chk_list_free_all(DListLink* head) {
  DListLink* node = head->next;
  while (node != head) {
    DListLink* next = node->next;
    std::free(node);
    node = next;
  }
  util_dlist_init(head);
}

}  // namespace oak
