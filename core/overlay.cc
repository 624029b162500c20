#include "core/overlay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/device.h"
#include "core/owners.h"

namespace oak {

namespace {

inline int fail(int err) {
  errno = err;
  return -1;
}

// errno of a failed allocation: what the allocator left, ENOMEM if nothing.
inline void set_alloc_errno() {
  if (errno == 0) errno = ENOMEM;
}

bool is_open(const Device* dev) {
  return dev && (dev->state_bits & DS_OPEN) && dev->overlay;
}

// Appends `block` at the end of the chain whose head is `head` (in use).
void chain_append(OverlayBlock* head, OverlayBlock* block) {
  OverlayBlock* last = head;
  while (last->next) last = last->next;
  last->next = block;
}

// Frees the chained (allocated) blocks of every bucket, and with
// `with_data` every block's data too. The table itself stays.
void free_chains(OverlayBlock* table, u32 bucket_count, bool with_data) {
  for (u32 i = 0; i < bucket_count; ++i) {
    OverlayBlock* head = &table[i];
    OverlayBlock* b = head->next;
    while (b) {
      OverlayBlock* next = b->next;
      if (with_data) std::free(b->data);
      std::free(b);
      b = next;
    }
    if (with_data && head->in_use) std::free(head->data);
    head->next = nullptr;
  }
}

// Reads the block at `start` from the real device, looping until the block
// is full or the device ends. The number of bytes obtained, or -1.
s64 load_block(Device* dev, u8* data, u32 size, u64 start) {
  const DeviceOps* under = dev->overlay->under_ops;
  s64 got = 0;
  while (got < size) {
    s64 n = under->pread(dev, data + got, size - got,
                         static_cast<s64>(start) + got);
    if (n < 0) return -1;
    if (n == 0) break;
    // A device that claims more than it was asked for cannot be trusted
    // with the block.
    if (n > static_cast<s64>(size) - got) {
      errno = EIO;
      return -1;
    }
    got += n;
  }
  return got;
}

}  // namespace

Overlay* overlay_new(const DeviceOps* under_ops) {
  if (!under_ops) {
    errno = EINVAL;
    return nullptr;
  }
  errno = 0;
  auto* ov = static_cast<Overlay*>(std::calloc(1, sizeof(Overlay)));
  if (!ov) {
    set_alloc_errno();
    return nullptr;
  }
  ov->buckets = static_cast<OverlayBlock*>(
      std::calloc(kOverlayInitialBuckets, sizeof(OverlayBlock)));
  if (!ov->buckets) {
    set_alloc_errno();
    std::free(ov);
    return nullptr;
  }
  ov->under_ops = under_ops;
  ov->position = 0;
  ov->block_bytes = kOverlayBlockBytes;
  ov->block_count = 0;
  ov->bucket_count = kOverlayInitialBuckets;
  return ov;
}

void overlay_free(Overlay* ov) {
  if (!ov) return;
  if (ov->buckets) {
    free_chains(ov->buckets, ov->bucket_count, true);
    std::memset(ov->buckets, 0, sizeof(OverlayBlock) * ov->bucket_count);
    std::free(ov->buckets);
  }
  std::free(ov);
}

OverlayBlock* dev_overlay_bucket(OverlayBlock* table, u32 bucket_count,
                                 u64 block_number) {
  return &table[block_number % bucket_count];
}

OverlayBlock* dev_overlay_find(Overlay* ov, u64 offset) {
  const u64 key = offset - offset % ov->block_bytes;
  // Walk the whole chain: never trust an empty head to mean an empty chain.
  for (OverlayBlock* b = dev_overlay_bucket(ov->buckets, ov->bucket_count,
                                            key / ov->block_bytes);
       b; b = b->next) {
    if (b->in_use && b->start == key) return b;
  }
  return nullptr;
}

int dev_overlay_grow(Overlay* ov) {
  const u32 n = ov->bucket_count;
  const u32 b = ov->block_count;
  if ((b + 1) / (n - 13) <= 2) return 0;

  u32 new_n;
  if (__builtin_mul_overflow(n, 2u, &new_n) || new_n - 13 < n)
    return fail(EOVERFLOW);
  new_n -= 13;

  errno = 0;
  auto* table =
      static_cast<OverlayBlock*>(std::calloc(new_n, sizeof(OverlayBlock)));
  if (!table) {
    set_alloc_errno();
    return -1;
  }
  // Every block but one could end up chained behind another: take the
  // chain records first, so the move below cannot fail halfway.
  OverlayBlock* spares = nullptr;
  for (u32 i = 0; i + 1 < b; ++i) {
    errno = 0;
    auto* s = static_cast<OverlayBlock*>(std::calloc(1, sizeof(OverlayBlock)));
    if (!s) {
      set_alloc_errno();
      ErrnoKeeper keep;
      while (spares) {
        OverlayBlock* next = spares->next;
        std::free(spares);
        spares = next;
      }
      std::free(table);
      return -1;
    }
    s->next = spares;
    spares = s;
  }

  // Move every block, in bucket order and chain order.
  for (u32 i = 0; i < n; ++i) {
    for (OverlayBlock* old = &ov->buckets[i]; old; old = old->next) {
      if (!old->in_use) continue;
      OverlayBlock* head =
          dev_overlay_bucket(table, new_n, old->start / ov->block_bytes);
      if (!head->in_use) {
        *head = *old;
        head->next = nullptr;
      } else {
        OverlayBlock* s = spares;
        spares = s->next;
        *s = *old;
        s->next = nullptr;
        chain_append(head, s);
      }
    }
  }

  free_chains(ov->buckets, n, false);
  std::memset(ov->buckets, 0, sizeof(OverlayBlock) * n);
  std::free(ov->buckets);
  ov->buckets = table;
  ov->bucket_count = new_n;
  while (spares) {
    OverlayBlock* next = spares->next;
    std::free(spares);
    spares = next;
  }
  return 0;
}

namespace {

OverlayBlock* get_block(Device* dev, u64 offset, bool* created) {
  Overlay* ov = dev->overlay;
  const u64 key = offset - offset % ov->block_bytes;
  *created = false;
  if (OverlayBlock* found = dev_overlay_find(ov, key)) return found;

  // Load the device's bytes first: a failure then leaves the table as it
  // was.
  errno = 0;
  u8* data = static_cast<u8*>(std::calloc(1, ov->block_bytes));
  if (!data) {
    set_alloc_errno();
    return nullptr;
  }
  const s64 got = load_block(dev, data, ov->block_bytes, key);
  if (got < 0) {
    ErrnoKeeper keep;
    std::free(data);
    return nullptr;
  }

  OverlayBlock* head =
      dev_overlay_bucket(ov->buckets, ov->bucket_count, key / ov->block_bytes);
  OverlayBlock* slot = head;
  if (head->in_use) {
    if (dev_overlay_grow(ov) != 0) {
      ErrnoKeeper keep;
      std::free(data);
      return nullptr;
    }
    // Growth replaced the table: find the key's bucket afresh. Its head may
    // be empty now, and a block linked behind an empty head is lost.
    head = dev_overlay_bucket(ov->buckets, ov->bucket_count,
                              key / ov->block_bytes);
    slot = head;
    if (head->in_use) {
      errno = 0;
      slot = static_cast<OverlayBlock*>(std::calloc(1, sizeof(OverlayBlock)));
      if (!slot) {
        set_alloc_errno();
        ErrnoKeeper keep;
        std::free(data);
        return nullptr;
      }
    }
  }

  slot->in_use = 1;
  slot->start = key;
  slot->size = ov->block_bytes;
  slot->data = data;
  slot->valid_bytes = static_cast<u32>(got);
  slot->next = nullptr;
  if (slot != head) chain_append(head, slot);
  ov->block_count++;
  *created = true;
  return slot;
}

// Takes the block starting at `key` out of the table and frees it.
void remove_block(Overlay* ov, u64 key) {
  OverlayBlock* head =
      dev_overlay_bucket(ov->buckets, ov->bucket_count, key / ov->block_bytes);
  if (head->in_use && head->start == key) {
    std::free(head->data);
    if (OverlayBlock* next = head->next) {
      *head = *next;  // the chain's second block becomes its head
      std::free(next);
    } else {
      *head = OverlayBlock{};
    }
    ov->block_count--;
    return;
  }
  for (OverlayBlock* prev = head; prev->next; prev = prev->next) {
    OverlayBlock* b = prev->next;
    if (b->in_use && b->start == key) {
      prev->next = b->next;
      std::free(b->data);
      std::free(b);
      ov->block_count--;
      return;
    }
  }
}

}  // namespace

OverlayBlock* dev_overlay_get_block(Device* dev, u64 offset) {
  bool created;
  return get_block(dev, offset, &created);
}


int dev_overlay_op_open(Device* dev, int flags) {
  if (!dev || !dev->overlay) return fail(EINVAL);
  if (dev->state_bits & DS_OPEN) return fail(EBUSY);
  // The real device is opened read-only whatever was asked; the overlay
  // takes the writes.
  if (dev->overlay->under_ops->open(dev, flags & ~O_ACCMODE) != 0) return -1;
  dev->state_bits |= DS_OPEN;
  dev->state_bits &= ~static_cast<u32>(DS_READ_ONLY);
  dev->overlay->position = 0;
  return 0;
}

int dev_overlay_op_close(Device* dev) {
  if (!is_open(dev)) return fail(EBADF);
  if (dev->overlay->under_ops->close(dev) != 0) return -1;
  dev->state_bits &= ~static_cast<u32>(DS_OPEN);
  return 0;
}

s64 dev_overlay_op_seek(Device* dev, s64 offset, int whence) {
  if (!is_open(dev)) return fail(EBADF);
  s64 r = dev->overlay->under_ops->seek(dev, offset, whence);
  if (r >= 0) dev->overlay->position = r;
  return r;
}

namespace {

// After a read or write of `done` bytes at the overlay position, moves the
// position on and keeps the real device's position in step with it.
void advance_position(Device* dev, s64 done) {
  Overlay* ov = dev->overlay;
  const s64 before = ov->position;
  ErrnoKeeper keep;
  s64 want;
  if (__builtin_add_overflow(before, done, &want)) return;
  s64 landed = ov->under_ops->seek(dev, want, SEEK_SET);
  if (landed < 0)
    ov->position = before;
  else
    ov->position = landed;
}

}  // namespace

s64 dev_overlay_op_read(Device* dev, void* buf, s64 count) {
  if (!is_open(dev)) return fail(EBADF);
  s64 r = dev_overlay_op_pread(dev, buf, count, dev->overlay->position);
  if (r >= 0) advance_position(dev, r);
  return r;
}

s64 dev_overlay_op_write(Device* dev, const void* buf, s64 count) {
  if (!is_open(dev)) return fail(EBADF);
  s64 r = dev_overlay_op_pwrite(dev, buf, count, dev->overlay->position);
  if (r >= 0) advance_position(dev, r);
  return r;
}

s64 dev_overlay_op_pread(Device* dev, void* buf, s64 count, s64 offset) {
  if (!is_open(dev)) return fail(EBADF);
  s64 end;
  if (offset < 0 || count < 0 || __builtin_add_overflow(offset, count, &end))
    return fail(EINVAL);
  if (count > 0 && !buf) return fail(EINVAL);
  Overlay* ov = dev->overlay;
  u8* out = static_cast<u8*>(buf);
  s64 done = 0;
  while (done < count) {
    const s64 p = offset + done;
    if (const OverlayBlock* b = dev_overlay_find(ov, static_cast<u64>(p))) {
      const u64 in = static_cast<u64>(p) - b->start;
      if (in >= b->valid_bytes) break;  // beyond what the device had
      s64 n = static_cast<s64>(b->valid_bytes - in);
      if (n > count - done) n = count - done;
      std::memcpy(out + done, b->data + in, static_cast<std::size_t>(n));
      done += n;
      continue;
    }
    // No block: the device's own bytes, up to the next block boundary.
    s64 n = ov->block_bytes - p % ov->block_bytes;
    if (n > count - done) n = count - done;
    s64 got = 0;
    while (got < n) {
      s64 r = ov->under_ops->pread(dev, out + done + got, n - got, p + got);
      if (r < 0) return -1;
      if (r == 0) break;
      got += r;
    }
    if (got != n) return fail(EIO);
    done += n;
  }
  return done;
}

s64 dev_overlay_op_pwrite(Device* dev, const void* buf, s64 count,
                          s64 offset) {
  if (!is_open(dev)) return fail(EBADF);
  s64 end;
  if (offset < 0 || count < 0 || count > 0xFFFFFFFFll ||
      __builtin_add_overflow(offset, count, &end))
    return fail(EINVAL);
  if (count > 0 && !buf) return fail(EINVAL);
  if (count == 0) return 0;
  Overlay* ov = dev->overlay;
  const u64 bb = ov->block_bytes;

  // First make sure every block the write reaches exists, noting the ones
  // this call creates; only then copy. A failure part-way (a block that
  // cannot be loaded, a start past the device's data) thus leaves the
  // overlay as it was: no byte changed, and the new blocks taken away
  // again so that the failed write is not counted as a captured one.
  const u64 span = (static_cast<u64>(end) - 1) / bb -
                   static_cast<u64>(offset) / bb + 1;
  errno = 0;
  MallocPtr<u64> created(static_cast<u64*>(std::calloc(span, sizeof(u64))));
  if (!created) {
    set_alloc_errno();
    return -1;
  }
  u64 created_count = 0;
  s64 stop = end;  // where the device's data ends, if inside the write
  for (s64 pos = offset; pos < end;) {
    bool made = false;
    OverlayBlock* b = get_block(dev, static_cast<u64>(pos), &made);
    int err = 0;
    if (!b) {
      err = errno;
    } else {
      if (made) created.get()[created_count++] = b->start;
      if (static_cast<u64>(pos) - b->start > b->valid_bytes) err = EIO;
    }
    if (err) {
      for (u64 i = 0; i < created_count; ++i) remove_block(ov, created.get()[i]);
      errno = err;
      return -1;
    }
    // The device's data ends inside this block: what lies beyond is
    // dropped, and no block past it is made.
    const s64 data_end = static_cast<s64>(b->start + b->valid_bytes);
    if (b->valid_bytes < bb && data_end < end) {
      stop = data_end > pos ? data_end : pos;
      break;
    }
    const s64 next = static_cast<s64>(b->start + bb);
    pos = next < end ? next : end;
  }

  const u8* in = static_cast<const u8*>(buf);
  for (s64 pos = offset; pos < stop;) {
    OverlayBlock* b = dev_overlay_find(ov, static_cast<u64>(pos));
    const u64 at = static_cast<u64>(pos) - b->start;
    s64 n = static_cast<s64>(b->valid_bytes - at);
    if (n > stop - pos) n = stop - pos;
    if (n <= 0) break;  // cannot happen: the first pass ended `stop` here
    std::memcpy(b->data + at, in + (pos - offset), static_cast<std::size_t>(n));
    pos += n;
  }
  // A block this call made but copied nothing into (it lies where the
  // device's data had already ended, or the device ends exactly at its
  // start) holds no written byte: keep it and a write that captured
  // nothing would count as one.
  for (u64 i = 0; i < created_count; ++i) {
    const u64 start = created.get()[i];
    const s64 first = offset > static_cast<s64>(start) ? offset
                                                       : static_cast<s64>(start);
    if (stop <= first) remove_block(ov, start);
  }
  return count;
}

int dev_overlay_op_sync(Device* dev) {
  if (!is_open(dev)) return fail(EBADF);
  return 0;
}

int dev_overlay_op_stat(Device* dev, struct stat* out) {
  if (!is_open(dev)) return fail(EBADF);
  return dev->overlay->under_ops->stat(dev, out);
}

int dev_overlay_op_ioctl(Device* dev, unsigned long request, void* arg) {
  if (!is_open(dev)) return fail(EBADF);
  return dev->overlay->under_ops->ioctl(dev, request, arg);
}

int dev_overlay_op_discard(Device* dev, s64 /*offset*/, s64 /*length*/,
                           int /*secure*/) {
  if (!is_open(dev)) return fail(EBADF);
  return fail(EOPNOTSUPP);
}

const DeviceOps dev_overlay_ops = {
    dev_overlay_op_open,  dev_overlay_op_close, dev_overlay_op_seek,
    dev_overlay_op_read,  dev_overlay_op_write, dev_overlay_op_pread,
    dev_overlay_op_pwrite, dev_overlay_op_sync, dev_overlay_op_stat,
    dev_overlay_op_ioctl, dev_overlay_op_discard,
};

}  // namespace oak
