// The runlist edits of cluster relocation on bare arrays: which neighbour a
// moved element merges with, splits, and the refusals that need no volume.
#include "attrs/cluster_reloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/owners.h"
#include "core/runlist.h"

namespace oak {
namespace {

// Copies up to and including the first element of length 0, so a comparison also covers the
// terminator's VCN and LCN. The array must have such an element, or the walk runs off its end.
std::vector<RunEntry> runs_of(const RunEntry* rl) {
  std::vector<RunEntry> v;
  for (const RunEntry* e = rl;; ++e) {
    v.push_back(*e);
    if (e->length == 0) break;
  }
  return v;
}

// Copies the runs as given and adds no terminator, so the list must end with its own length-0
// element. The caller frees the array.
RunEntry* make_runlist(const std::vector<RunEntry>& runs) {
  RunEntry* rl = runlist_resize(nullptr, 0, static_cast<int>(runs.size()));
  std::memcpy(rl, runs.data(), runs.size() * sizeof(RunEntry));
  return rl;
}

TEST(ClusterRelocSetLcn, MergesOnlyWithARealNeighbourItContinues) {
  struct Case {
    const char* name;
    std::vector<RunEntry> before;
    int index;
    s64 new_lcn;
    std::vector<RunEntry> after;
  };
  // In the first row 100 + 4 = 104 is the new LCN, so element 0 grows to 6 clusters and element 1
  // disappears. In the second 496 + 4 = 500 is where the next run starts, so element 0 takes over
  // its 2 clusters.
  const Case cases[] = {
      {"previous real run ends at the target",
       {{0, 100, 4}, {4, 500, 2}, {6, RUN_END, 0}},
       1, 104,
       {{0, 100, 6}, {6, RUN_END, 0}}},
      {"next real run starts after the moved element",
       {{0, 100, 4}, {4, 500, 2}, {6, RUN_END, 0}},
       0, 496,
       {{0, 496, 6}, {6, RUN_END, 0}}},
      {"both fit: only the previous one merges",
       {{0, 100, 2}, {2, 300, 2}, {4, 104, 2}, {6, RUN_END, 0}},
       1, 102,
       {{0, 100, 4}, {4, 104, 2}, {6, RUN_END, 0}}},
      // -1 + 11 = 10: a hole must not swallow data moved to LCN 10.
      {"a hole before never merges",
       {{0, RUN_HOLE, 11}, {11, 500, 2}, {13, RUN_END, 0}},
       1, 10,
       {{0, RUN_HOLE, 11}, {11, 10, 2}, {13, RUN_END, 0}}},
      {"an unmapped element before never merges",
       {{0, RUN_UNMAPPED, 4}, {4, 500, 2}, {6, RUN_UNMAPPED, 0}},
       1, 2,
       {{0, RUN_UNMAPPED, 4}, {4, 2, 2}, {6, RUN_UNMAPPED, 0}}},
      {"a hole after never merges",
       {{0, 100, 2}, {2, RUN_HOLE, 3}, {5, RUN_END, 0}},
       0, 200,
       {{0, 200, 2}, {2, RUN_HOLE, 3}, {5, RUN_END, 0}}},
      {"the terminator is no neighbour",
       {{0, 100, 2}, {2, RUN_END, 0}},
       0, 40,
       {{0, 40, 2}, {2, RUN_END, 0}}},
      {"no neighbour fits",
       {{0, 100, 2}, {2, 300, 2}, {4, 400, 2}, {6, RUN_END, 0}},
       1, 700,
       {{0, 100, 2}, {2, 700, 2}, {4, 400, 2}, {6, RUN_END, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MallocPtr<RunEntry> rl(make_runlist(c.before));
    // Taken from the untouched list, because the call edits the array and a merge shifts its later
    // elements down.
    const RunEntry& e = c.before[static_cast<size_t>(c.index)];
    EXPECT_EQ(cluster_reloc_set_lcn(e.vcn, c.new_lcn, e.length, rl.get(),
                                    c.index),
              0);
    EXPECT_EQ(runs_of(rl.get()), c.after);
  }
}

TEST(ClusterRelocSplit, CutsARealRunAndRefusesTheRest) {
  struct Case {
    const char* name;
    s64 vcn;
    int index;
    int result;
    int err;
    std::vector<RunEntry> after;
  };
  // The index passed is one past the element to cut: index 1 cuts the run of VCNs 0 to 3. A cut at
  // VCN 1 leaves 1 cluster at LCN 100 and puts 3 at LCN 101.
  const std::vector<RunEntry> before = {
      {0, 100, 4}, {4, RUN_HOLE, 4}, {8, 300, 2}, {10, RUN_END, 0}};
  const Case cases[] = {
      {"inside the first run", 1, 1, 0, 0,
       {{0, 100, 1}, {1, 101, 3}, {4, RUN_HOLE, 4}, {8, 300, 2},
        {10, RUN_END, 0}}},
      {"inside the last run", 9, 3, 0, 0,
       {{0, 100, 4}, {4, RUN_HOLE, 4}, {8, 300, 1}, {9, 301, 1},
        {10, RUN_END, 0}}},
      {"at the start of the run", 0, 1, -1, EINVAL, before},
      {"past the run", 4, 1, -1, EINVAL, before},
      {"inside a hole", 5, 2, -1, EINVAL, before},
      {"no element before", 1, 0, -1, EINVAL, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain pointer instead of an owner, because a split may move the array while growing it and
    // then updates the pointer. Whatever it holds afterwards is freed at the end of the loop.
    RunEntry* rl = make_runlist(before);
    errno = 0;
    EXPECT_EQ(cluster_reloc_split_run(&rl, c.vcn, nullptr, c.index), c.result);
    // errno means something only after a failure, so successful rows leave it unchecked.
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    // For the refused rows this shows that the arguments are checked before the gap is opened.
    EXPECT_EQ(runs_of(rl), c.after);
    std::free(rl);
  }
}

TEST(ClusterRelocMove, RefusesBadArgumentsBeforeTouchingAnything) {
  struct Case {
    const char* name;
    s64 dst, src, count;
    int err;
  };
  const Case cases[] = {
      {"negative destination", -1, 0, 1, EINVAL},
      {"negative source", 0, -1, 1, EINVAL},
      {"negative count", 0, 0, -1, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(cluster_reloc_copy_data(nullptr, c.dst, c.src, c.count), -1);
    EXPECT_EQ(errno, c.err);
  }
  // Starts at a value other than 0, so that the last check proves the call resets it even when it
  // refuses.
  s64 moved = 7;
  errno = 0;
  EXPECT_EQ(cluster_reloc_move_range(nullptr, 0, 0, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  // The hole is longer than the 2 clusters wanted, but it is refused before any split, so the list
  // keeps its size and the null handle is never reached.
  RunEntry* rl = make_runlist({{0, RUN_HOLE, 4}, {4, RUN_END, 0}});
  errno = 0;
  EXPECT_EQ(cluster_reloc_move_run_part(&rl, 10, 2, nullptr, 0, &moved), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(moved, 0);
  std::free(rl);
}

}  // namespace
}  // namespace oak
