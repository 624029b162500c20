// The queue of index entries waiting for the records they name: each entry
// comes back whole, once, with its directory, for its own record only; the
// chunks of entries all taken are used again, so a queue far smaller than
// what passes through it keeps what waits at once; what does not fit is
// refused.
#include "checker/entry_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oak {
namespace {

using Queue = std::unique_ptr<EntryQueue, void (*)(EntryQueue*)>;

std::vector<u8> entry_of(u64 child, u32 bytes) {
  std::vector<u8> e(bytes);
  for (u32 i = 0; i < bytes; ++i) e[i] = static_cast<u8>(child * 7 + i);
  return e;
}

// What take hands out for `child`: directory and bytes of each entry.
std::multimap<MftRef, std::vector<u8>> take(EntryQueue* q, u64 child,
                                            u32 bytes) {
  struct Got {
    std::multimap<MftRef, std::vector<u8>> entries;
    u32 bytes;
  } got{{}, bytes};
  chk_entry_queue_take(
      q, child,
      [](void* ctx, MftRef dir, const u8* e) {
        Got* g = static_cast<Got*>(ctx);
        g->entries.emplace(dir, std::vector<u8>(e, e + g->bytes));
      },
      &got);
  return got.entries;
}

TEST(EntryQueue, EachEntryComesBackOnceForItsRecord) {
  Queue q(chk_entry_queue_new(100, 1 << 20), chk_entry_queue_free);
  ASSERT_TRUE(q);
  ASSERT_TRUE(chk_entry_queue_add(q.get(), 40, mref_make(5, 5),
                                  entry_of(40, 100).data(), 100));
  ASSERT_TRUE(chk_entry_queue_add(q.get(), 40, mref_make(7, 2),
                                  entry_of(41, 100).data(), 100));
  ASSERT_TRUE(chk_entry_queue_add(q.get(), 50, mref_make(5, 5),
                                  entry_of(50, 100).data(), 100));
  EXPECT_TRUE(take(q.get(), 39, 100).empty());
  const auto got = take(q.get(), 40, 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.find(mref_make(5, 5))->second, entry_of(40, 100));
  EXPECT_EQ(got.find(mref_make(7, 2))->second, entry_of(41, 100));
  EXPECT_TRUE(take(q.get(), 40, 100).empty());  // once
  EXPECT_EQ(take(q.get(), 50, 100).size(), 1u);
  // A record past the queue is refused, as is an entry larger than a chunk.
  EXPECT_FALSE(chk_entry_queue_add(q.get(), 100, 5, entry_of(1, 8).data(), 8));
  std::vector<u8> huge(kEntryChunk);
  EXPECT_FALSE(chk_entry_queue_add(q.get(), 60, 5, huge.data(), kEntryChunk));
}

// Directory after directory, each entry taken soon after it was kept, with
// one entry kept for a far record all the while: a queue of two chunks
// takes 8,000 entries of 120 bytes (17 chunks' worth), a directory's
// worth at a time.
TEST(EntryQueue, SpentChunksAreUsedAgain) {
  constexpr u64 kRecords = 20000;
  Queue q(chk_entry_queue_new(kRecords, 2 * kEntryChunk), chk_entry_queue_free);
  ASSERT_TRUE(q);
  ASSERT_TRUE(chk_entry_queue_add(q.get(), kRecords - 1, 5,
                                  entry_of(kRecords - 1, 120).data(), 120));
  u64 next = 10;
  for (int dir = 0; dir < 20; ++dir) {
    const u64 first = next;
    for (int k = 0; k < 400; ++k, ++next)
      ASSERT_TRUE(chk_entry_queue_add(q.get(), next, first - 1,
                                      entry_of(next, 120).data(), 120))
          << dir << " " << k;
    for (u64 r = first; r < next; ++r) {
      const auto got = take(q.get(), r, 120);
      ASSERT_EQ(got.size(), 1u) << r;
      EXPECT_EQ(got.begin()->second, entry_of(r, 120)) << r;
    }
  }
  EXPECT_EQ(take(q.get(), kRecords - 1, 120).size(), 1u);
  // Full: while everything waits, what does not fit is refused.
  u64 kept = 0;
  for (u64 r = 10; r < kRecords; ++r)
    kept += chk_entry_queue_add(q.get(), r, 5, entry_of(r, 120).data(), 120);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept * 136, 2 * kEntryChunk);
}

}  // namespace
}  // namespace oak
