/*
 * Runs the update-sequence functions on blocks built in memory, so no disk or volume is needed. A
 * helper fills a block with a header, a USN and a byte pattern; the tests then compare it with a
 * copy taken before the call, or with values worked out by hand. They follow a block through
 * apply, then undo or remove, then a damaged stride end, and last the input that must be refused.
 * Each test builds its own blocks, so none depends on another having run.
 */
#include "core/fixup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "core/le.h"

namespace oak {
namespace {

// A block as it sits in memory before a write: magic, array at `usa_offset`
// with `usa_count` entries, every byte else a pattern.
std::vector<u8> make_block(u32 size, u16 usa_offset, u16 usa_count,
                           u16 usn = 7, u32 magic = kMagicFile) {
  std::vector<u8> b(size);
  // The pattern goes in first because the header and USN overwrite parts of it. It leaves 0xE6C1
  // at the stride ends, a value no USN used here equals, so a stored USN can be told from data.
  for (u32 i = 0; i < size; ++i) b[i] = static_cast<u8>(i * 37 + 11);
  le_put_u32(b.data(), kFixupMagic, magic);
  le_put_u16(b.data(), kFixupUsaOffset, usa_offset);
  le_put_u16(b.data(), kFixupUsaCount, usa_count);
  // Written without a bounds check, so usa_offset + 2 must not exceed size.
  le_put_u16(b.data(), usa_offset, usn);
  return b;
}

u16 stride_end(const std::vector<u8>& b, u32 i) {
  return le_u16(b.data(), (i + 1) * 512 - 2);
}

TEST(FixupTest, ApplyStoresUsnAndSavesStrideEnds) {
  auto b = make_block(1024, 0x30, 3, 41);
  const auto before = b;
  ASSERT_EQ(util_fixup_apply(b.data(), 1024), 0);
  EXPECT_EQ(le_u16(b.data(), 0x30), 42);
  EXPECT_EQ(stride_end(b, 0), 42);
  EXPECT_EQ(stride_end(b, 1), 42);
  // The slot for stride i is at usa_offset + 2 * (i + 1): 0x32 for the first, 0x34 for the second.
  EXPECT_EQ(le_u16(b.data(), 0x32), stride_end(before, 0));
  EXPECT_EQ(le_u16(b.data(), 0x34), stride_end(before, 1));
}

TEST(FixupTest, ApplyThenUndoIsIdentityApartFromUsnAndArray) {
  for (u32 size : {512u, 1024u, 4096u}) {
    const u16 count = static_cast<u16>(size / 512 + 1);
    auto b = make_block(size, 0x28, count, 100);
    const auto before = b;
    ASSERT_EQ(util_fixup_apply(b.data(), size), 0) << size;
    util_fixup_undo_apply(b.data());
    for (u32 i = 0; i < size; ++i) {
      // Undo leaves the raised USN and the saved stride ends in the array, so its 2 * count bytes
      // are skipped: 18 of them for 4096 bytes.
      if (i >= 0x28 && i < 0x28 + 2u * count) continue;
      ASSERT_EQ(b[i], before[i]) << "size " << size << " byte " << i;
    }
    EXPECT_EQ(le_u16(b.data(), 0x28), 101);
  }
}

TEST(FixupTest, RemoveUndoesApply) {
  auto b = make_block(4096, 0x30, 9, 5);
  const auto before = b;
  ASSERT_EQ(util_fixup_apply(b.data(), 4096), 0);
  ASSERT_EQ(util_fixup_remove(b.data(), 4096), 0);
  for (u32 i = 0; i < 4096; ++i) {
    // Nine entries, one USN and eight strides, take 18 bytes.
    if (i >= 0x30 && i < 0x30 + 18) continue;
    ASSERT_EQ(b[i], before[i]) << i;
  }
  EXPECT_EQ(le_u32(b.data(), 0), kMagicFile);
}

TEST(FixupTest, UsnCyclesThroughOneToFffe) {
  // 0xFFFE + 1 gives 0xFFFF and 0xFFFF + 1 wraps to 0; both are replaced by 1.
  struct Case {
    u16 before, after;
  } cases[] = {{0, 1}, {1, 2}, {0xFFFD, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 1}};
  for (const auto& c : cases) {
    auto b = make_block(1024, 0x30, 3, c.before);
    ASSERT_EQ(util_fixup_apply(b.data(), 1024), 0);
    EXPECT_EQ(le_u16(b.data(), 0x30), c.after) << c.before;
    EXPECT_EQ(stride_end(b, 1), c.after);
  }
}

TEST(FixupTest, TornSecondStrideMarksBaad) {
  auto b = make_block(1024, 0x30, 3, 9);
  ASSERT_EQ(util_fixup_apply(b.data(), 1024), 0);
  // The second stride did not reach the disk: its end holds old bytes.
  le_put_u16(b.data(), 1022, 0x1234);
  auto torn = b;
  errno = 0;
  EXPECT_EQ(util_fixup_remove(b.data(), 1024), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(le_u32(b.data(), 0), kMagicBaad);
  // Only the magic changed: the first stride's end is not restored.
  EXPECT_EQ(stride_end(b, 0), 10);
  // The expected block is the torn one with only its magic replaced, so comparing whole buffers
  // proves nothing else was written.
  le_put_u32(torn.data(), 0, kMagicBaad);
  EXPECT_EQ(b, torn);

  // _ex behaves the same whatever its flag.
  for (bool report : {false, true}) {
    auto c = make_block(1024, 0x30, 3, 9);
    ASSERT_EQ(util_fixup_apply(c.data(), 1024), 0);
    // This time the first stride is torn. Apply never stores 0 as a USN, so 0 is sure to mismatch.
    le_put_u16(c.data(), 510, 0);
    EXPECT_EQ(util_fixup_remove_ex(c.data(), 1024, report), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(le_u32(c.data(), 0), kMagicBaad);
  }
}

TEST(FixupTest, BadGeometryIsRefusedAndLeavesBlockAlone) {
  struct Case {
    const char* what;
    // `buffer` is what gets allocated, `size` what the call is told. For size 0 a usa_count of 1
    // satisfies 0 / 512 + 1, so only the zero-size check can refuse it.
    u32 buffer, size;
    u16 usa_offset, usa_count;
  } cases[] = {
      {"usa_count 2 for two strides", 1024, 1024, 0x30, 2},
      {"usa_count 4 for two strides", 1024, 1024, 0x30, 4},
      {"usa_count 0", 1024, 1024, 0x30, 0},
      {"odd usa_offset", 1024, 1024, 0x31, 3},
      {"size not a multiple of 512", 1024, 1000, 0x30, 3},
      {"size 0", 1024, 0, 0x30, 1},
      {"array past the end", 1024, 1024, 1022, 3},
      {"array one byte short", 1024, 1024, 1020, 3},
      {"array far past the end", 1024, 1024, 0xFFFE, 3},
      {"array over usa_count", 1024, 1024, 6, 3},
      {"array over usa_offset", 1024, 1024, 4, 3},
      {"array at 0", 1024, 1024, 0, 3},
  };
  for (const auto& c : cases) {
    // Built with good geometry and patched afterwards, because make_block writes the USN at
    // usa_offset and 0xFFFE would land outside the buffer.
    auto b = make_block(c.buffer, 0x30, 3);
    le_put_u16(b.data(), kFixupUsaOffset, c.usa_offset);
    le_put_u16(b.data(), kFixupUsaCount, c.usa_count);
    const auto before = b;
    errno = 0;
    EXPECT_EQ(util_fixup_remove(b.data(), c.size), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    EXPECT_EQ(b, before) << c.what;
    errno = 0;
    EXPECT_EQ(util_fixup_apply(b.data(), c.size), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    EXPECT_EQ(b, before) << c.what;
  }
  // The array may end exactly at the block's end.
  auto edge = make_block(1024, 1018, 3);
  // 1018 + 3 * 2 is exactly 1024. The last slot, at 1022, is also the second stride's end, so only
  // the return values are checked here, not the contents.
  EXPECT_EQ(util_fixup_apply(edge.data(), 1024), 0);
  EXPECT_EQ(util_fixup_remove(edge.data(), 1024), 0);

  EXPECT_EQ(util_fixup_remove(nullptr, 1024), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(util_fixup_apply(nullptr, 1024), -1);
  EXPECT_EQ(errno, EINVAL);
  util_fixup_undo_apply(nullptr);  // nothing, no crash
}

TEST(FixupTest, ApplyRefusesBaadAndHoleBlocks) {
  for (u32 magic : {kMagicBaad, kMagicHole}) {
    // The geometry is valid, so the refusal can come only from the magic.
    auto b = make_block(1024, 0x30, 3, 7, magic);
    const auto before = b;
    errno = 0;
    EXPECT_EQ(util_fixup_apply(b.data(), 1024), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(b, before);
  }
  for (u32 magic : {kMagicFile, kMagicIndx, kMagicRstr, kMagicChkd,
                    kMagicRcrd}) {
    auto b = make_block(1024, 0x30, 3, 7, magic);
    EXPECT_EQ(util_fixup_apply(b.data(), 1024), 0);
  }
}

}  // namespace
}  // namespace oak
