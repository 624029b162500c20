/*
 * Tests the driver at three depths. Single steps (overlay status, size check, time limit,
 * clean-up, vector and list helpers) are called directly. The allocation loop and the phase table
 * then run with scripted steps: globals say what each step answers and record what ran, and the
 * test compares order, counts and exit status with a table of cases. The last test starts the real
 * oakrun program on unusable devices. chk_options is global, so the fixtures save and restore it,
 * and the script globals must be set afresh before each run.
 */
#include "checker/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "attrs/unicode.h"
#include "checker/alloc_check.h"
#include "checker/cmdline.h"
#include "checker/run_util.h"
#include "core/device.h"
#include "testing/temp_file.h"
#include "core/volume.h"

namespace oak {
namespace {

// A plain Unix device has no overlay that could have captured a write, so the status passes
// through unchanged. A null device is accepted and gives the same answer.
TEST(CheckDriver, NoOverlayNever101) {
  oak::testing::TempFile image(1 << 16);
  Device* dev = dev_new(image.path().c_str(), 0, &dev_unix_ops, nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(chk_status_after_overlay(0, dev), 0);
  EXPECT_EQ(chk_status_after_overlay(-1, dev), -1);
  EXPECT_EQ(chk_status_after_overlay(0, nullptr), 0);
  EXPECT_EQ(dev_delete(dev), 0);
}

// EXPECT_EXIT runs the block in a child process. Without the handler the child would die from the
// signal, which does not count as an exit with code 1.
TEST(CheckDriver, SegfaultEndsWithStatusOne) {
  // A crashed check must never report a clean volume (status 0).
  EXPECT_EXIT(
      {
        chk_install_segv_handler();
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(CheckDriver, DeviceSmallerThanTheVolumeIsRefused) {
  oak::testing::TempFile image(1 << 20);
  Device* dev = dev_new(image.path().c_str(), DS_READ_ONLY, &dev_unix_ops,
                        nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->ops->open(dev, O_RDONLY), 0);
  Volume* vol = vol_new();
  ASSERT_NE(vol, nullptr);
  vol->device = dev;
  vol->sector_bytes = 512;
  vol->cluster_bytes = 4096;
  // The image is 1 MiB and a cluster is 4096 bytes, so 256 clusters fill it exactly and 257 are
  // one too many. The two huge counts would overflow 64 bits when multiplied by the cluster size;
  // they must still give 1, not wrap to a size that seems to fit.
  struct Case {
    s64 clusters;
    int expected;
  };
  const Case cases[] = {
      {1, 0}, {256, 0}, {257, 1}, {INT64_MAX / 2, 1}, {INT64_MAX, 1}};
  for (const auto& c : cases) {
    vol->cluster_count = c.clusters;
    EXPECT_EQ(chk_device_size_check(vol), c.expected) << c.clusters;
  }
  // Taking the volume down closes the device through its operations.
  vol->label_text = strdup("label");
  // This frees the volume record and its label, so `vol` must not be used afterwards. The device
  // record survives with its open bit cleared, and the test still has to delete it.
  chk_volume_takedown(vol, 1);
  EXPECT_FALSE(dev->state_bits & DS_OPEN);
  EXPECT_EQ(dev_delete(dev), 0);
}

// Hands chk_cleanup a driver that owns an open device, a volume with a table and a bitmap buffer.
// The driver has no phase table, so being armed runs nothing, and without an overlay the three
// statuses must come back as they went in.
TEST(CheckDriver, CleanupReleasesEverythingAndKeepsTheStatus) {
  oak::testing::TempFile image(1 << 16);
  for (int status : {0, -1, 100}) {
    CheckDriver drv;
    drv.status = status;
    drv.hiber_armed = true;
    drv.dev = dev_new(image.path().c_str(), 0, &dev_unix_ops, nullptr);
    ASSERT_NE(drv.dev, nullptr);
    ASSERT_EQ(drv.dev->ops->open(drv.dev, O_RDWR), 0);
    drv.vol = vol_new();
    ASSERT_NE(drv.vol, nullptr);
    drv.vol->device = drv.dev;
    drv.vol->upcase_table = static_cast<u16*>(malloc(16));
    CheckRun run{};
    run.window.buffer = static_cast<u8*>(malloc(32));
    // An errno value that clean-up is unlikely to produce itself: finding it again afterwards
    // shows that releasing things did not overwrite the error of the run.
    errno = EXDEV;
    chk_cleanup(&drv, &run);  // the sanitizer build checks nothing leaks
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(drv.vol, nullptr);
    EXPECT_EQ(drv.dev, nullptr);
    EXPECT_EQ(run.window.buffer, nullptr);
    EXPECT_EQ(drv.status, status);
  }
}

// Restores the global options after each test, so that a limit set here does not leak into later
// tests.
class TimeLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = chk_options; }
  void TearDown() override { chk_options = saved_; }
  CheckOptions saved_;
};

TEST_F(TimeLimitTest, ExpiresOnlyForAPositiveLimitOnceReached) {
  struct Case {
    s64 limit;
    s32 started_ago;
    int expected;
  };
  // The limit counts as reached at equality: with 60 seconds, a start 59 seconds ago gives 0 and
  // one 60 seconds ago gives 1.
  const Case cases[] = {
      {0, 1000, 0},      // no limit
      {-1, 1000, 0},     // a negative limit never expires
      {-100, 1000, 0},
      {60, 0, 0},
      {60, 59, 0},
      {60, 61, 1},
      {60, 60, 1},
      {60, -100, 0},     // a start in the future is not elapsed time
  };
  for (const auto& c : cases) {
    chk_options.timeout_seconds = c.limit;
    CheckRun run{};
    // Read the clock per case: a second that ticks during the table must not
    // push the "just under the limit" case over it.
    run.start_time = static_cast<s32>(time(nullptr)) - c.started_ago;
    EXPECT_EQ(chk_time_is_up(&run), c.expected)
        << c.limit << " " << c.started_ago;
    // The answer is also stored in the run context, which is what makes it sticky in the check
    // below.
    EXPECT_EQ(run.timed_out, static_cast<u32>(c.expected));
  }
  // Sticky: once reached, it stays reached whatever the limit says.
  CheckRun run{};
  run.timed_out = 1;
  chk_options.timeout_seconds = 0;
  EXPECT_EQ(chk_time_is_up(&run), 1);
}

// A scripted allocation check and crosslink repair.
struct LoopScript {
  int checks = 0;
  int repairs = 0;
  int fail_check_at = 0;    // 1-based check that returns -1 (0: none)
  int changed_rounds = 0;   // repairs that report a change
  int relocating_rounds = 0;
  int crosslink_checks = 0; // checks after which crosslinks remain
  int fail_repair_at = 0;   // 1-based repair that returns -1 (0: none)
  // Turns false when a check starts while the window buffer of the previous check is still set,
  // meaning the loop did not release it between rounds.
  bool buffer_was_freed = true;
};
// Global because the loop steps are plain function pointers and have no other way to reach their
// script. Assigning a new script also resets the counters.
LoopScript g_script;

// A crosslink owner as the check records one: the loop's clear frees it.
void add_crosslink_entry(CheckRun* run) {
  auto* e = static_cast<CrosslinkEntry*>(calloc(1, sizeof(CrosslinkEntry)));
  ASSERT_NE(e, nullptr);
  e->name = EmptyName;
  util_dlist_init(&e->ranges);
  util_dlist_append(&e->link, chk_crosslink_list(run));
}

// Behaves like a real check in what it leaves behind: a newly allocated window buffer and a
// rebuilt crosslink list. With crosslink_checks = 1, the first check leaves one entry and the
// second an empty list.
int scripted_check(Volume*, CheckRun* run) {
  LoopScript& s = g_script;
  ++s.checks;
  if (run->window.buffer) s.buffer_was_freed = false;
  run->window.buffer = static_cast<u8*>(malloc(64));
  chk_crosslink_list_clear(run);
  if (s.checks <= s.crosslink_checks) add_crosslink_entry(run);
  return s.checks == s.fail_check_at ? -1 : 0;
}

// Reports through `changed` whether the volume was altered and through run->relocated whether
// clusters moved. The loop treats the two differently: a change calls for a fresh check, a
// relocation for another round.
int scripted_repair(Volume*, CheckRun* run, int* changed) {
  LoopScript& s = g_script;
  ++s.repairs;
  *changed = s.repairs <= s.changed_rounds;
  run->relocated = s.repairs <= s.relocating_rounds;
  return s.repairs == s.fail_repair_at ? -1 : 0;
}

class AllocLoopTest : public TimeLimitTest {};

// The volume can be null because the scripted steps ignore it. The expected counts of checks and
// repairs show where the loop stopped, which the status alone would not tell.
TEST_F(AllocLoopTest, RoundsFollowTheCrosslinksAndStopAfterTen) {
  const AllocLoopSteps steps = {scripted_check, scripted_repair};
  struct Case {
    const char* what;
    int crosslinked_check;
    LoopScript script;
    int status, checks, repairs;
  };
  auto script = [](int fail, int changed, int relocating, int crosslinks) {
    LoopScript s;
    s.fail_check_at = fail;
    s.changed_rounds = changed;
    s.relocating_rounds = relocating;
    s.crosslink_checks = crosslinks;
    return s;
  };
  // In "third round relocates nothing", rounds 1 and 2 relocate and round 3 only changes
  // something. That change still earns a fourth check, but no fourth repair, and the crosslinks
  // left make the result -1. In "endless relocation" the first check plus ten rounds give 11
  // checks and 10 repairs.
  const Case cases[] = {
      {"no -b: one check", 0, script(0, 99, 99, 99), 0, 1, 0},
      // Crosslinks that remain after the last round fail the run.
      {"nothing changed", 1, script(0, 0, 0, 99), -1, 1, 1},
      {"no crosslinks: nothing to change", 1, script(0, 0, 0, 0), 0, 1, 1},
      {"crosslinks resolved", 1, script(0, 99, 99, 1), 0, 2, 1},
      {"nothing relocated", 1, script(0, 99, 0, 99), -1, 2, 1},
      {"nothing relocated, none left", 1, script(0, 99, 0, 1), 0, 2, 1},
      {"third round relocates nothing", 1, script(0, 99, 2, 99), -1, 4, 3},
      {"endless relocation", 1, script(0, 99, 99, 99), -1, 11, 10},
      {"resolved in the tenth round", 1, script(0, 99, 99, 10), 0, 11, 10},
      {"first check fails", 1, script(1, 99, 99, 99), -1, 1, 0},
      {"recheck fails", 1, script(3, 99, 99, 99), -1, 3, 2},
      // The clusters a failed repair moved or freed still get accounted.
      {"a repair that changed the volume fails", 1,
       [&] { LoopScript s = script(0, 99, 99, 99); s.fail_repair_at = 2; return s; }(),
       -1, 3, 2},
      {"a repair that changed nothing fails", 1,
       [&] { LoopScript s = script(0, 0, 0, 99); s.fail_repair_at = 1; return s; }(),
       -1, 1, 1},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    chk_options.crosslinked_check = c.crosslinked_check;
    chk_options.timeout_seconds = 0;
    CheckRun run{};
    EXPECT_EQ(chk_alloc_loop(nullptr, &run, &steps), c.status) << c.what;
    EXPECT_EQ(g_script.checks, c.checks) << c.what;
    EXPECT_EQ(g_script.repairs, c.repairs) << c.what;
    EXPECT_TRUE(g_script.buffer_was_freed) << c.what;
    // Success with -b means no crosslinks are left. The case without -b also returns 0 but never
    // repairs, so its entry stays in the list and the case is left out here.
    if (c.status == 0 && c.crosslinked_check) {
      EXPECT_TRUE(util_dlist_is_empty(chk_crosslink_list(&run))) << c.what;
    }
    // The buffer and list of the last check outlive the loop, since later steps of a run may use
    // them; here the test has to release them.
    free(run.window.buffer);
    chk_crosslink_list_clear(&run);
  }
}

// The limit has already passed when the loop starts. The first check still runs, then the loop
// ends before any repair and returns 0 even though crosslinks remain: running out of time is not a
// failure.
TEST_F(AllocLoopTest, TimeLimitStopsTheLoop) {
  const AllocLoopSteps steps = {scripted_check, scripted_repair};
  LoopScript s;
  s.changed_rounds = s.relocating_rounds = s.crosslink_checks = 99;
  g_script = s;
  chk_options.crosslinked_check = 1;
  chk_options.timeout_seconds = 1;
  CheckRun run{};
  run.start_time = static_cast<s32>(time(nullptr)) - 10;
  EXPECT_EQ(chk_alloc_loop(nullptr, &run, &steps), 0);
  EXPECT_EQ(g_script.checks, 1);
  EXPECT_EQ(g_script.repairs, 0);
  free(run.window.buffer);
  chk_crosslink_list_clear(&run);
}

TEST(CheckDriver, VectorResize) {
  DepthVector v{};
  // Capacity moves in steps of 16 slots: a count of 1 gives 16, 17 gives 32, and 3 brings it back
  // to 16.
  ASSERT_EQ(chk_vector_resize(&v, 1), 0);
  EXPECT_EQ(v.count, 1u);
  EXPECT_EQ(v.capacity, 16u);
  DListLink heads[20];
  v.slots[0] = &heads[0];
  // Within the capacity: no reallocation.
  DListLink** first = v.slots;
  ASSERT_EQ(chk_vector_resize(&v, 16), 0);
  EXPECT_EQ(v.slots, first);
  EXPECT_EQ(v.count, 16u);
  for (int i = 0; i < 16; ++i) v.slots[i] = &heads[i];
  // Growing keeps the entries in use.
  ASSERT_EQ(chk_vector_resize(&v, 17), 0);
  EXPECT_EQ(v.capacity, 32u);
  EXPECT_EQ(v.count, 17u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v.slots[i], &heads[i]);
  // Shrinking lowers the count and the capacity.
  ASSERT_EQ(chk_vector_resize(&v, 3), 0);
  EXPECT_EQ(v.count, 3u);
  EXPECT_EQ(v.capacity, 16u);
  EXPECT_EQ(v.slots[2], &heads[2]);
  // A count the 32-bit capacity cannot hold is refused, not wrapped.
  EXPECT_EQ(chk_vector_resize(&v, 0x100000001ull), ENOMEM);
  // This count fits in 32 bits, but rounding it up to a multiple of 16 gives 0x100000000, which
  // does not. The count before it is already too large and would be cut down to 1.
  EXPECT_EQ(chk_vector_resize(&v, 0xfffffff5ull), ENOMEM);
  // A refused resize leaves the vector as it was, so its entries stay usable.
  EXPECT_EQ(v.capacity, 16u);
  // A count of zero releases the array, so nothing is left for the test to free.
  ASSERT_EQ(chk_vector_resize(&v, 0), 0);
  EXPECT_EQ(v.slots, nullptr);
  EXPECT_EQ(v.count, 0u);
  EXPECT_EQ(v.capacity, 0u);
}

TEST(CheckDriver, DivRoundUp) {
  struct Case {
    s64 a, b, expected;
  };
  // Adding b - 1 before dividing would overflow for the last two rows. Both have a remainder, so
  // the quotient goes up by one, just as 9 / 8 gives 2.
  const Case cases[] = {
      {0, 8, 0},  {1, 8, 1},  {8, 8, 1},  {9, 8, 2},
      {4097, 4096, 2},
      {INT64_MAX, 8, INT64_MAX / 8 + 1},  // no overflow on the way
      {INT64_MAX - 3, 4096, (INT64_MAX - 3) / 4096 + 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util_div_round_up64(c.a, c.b), c.expected) << c.a << "/" << c.b;
}

TEST(CheckDriver, ListFreeAllEmptiesTheHead) {
  DListLink head;
  util_dlist_init(&head);
  for (int i = 0; i < 3; ++i) {
    // The link sits at the start of the allocation, so the address of the link is also the one to
    // free. The extra 8 bytes stand for the payload of a larger record.
    auto* node = static_cast<DListLink*>(malloc(sizeof(DListLink) + 8));
    util_dlist_append(node, &head);
  }
  chk_list_free_all(&head);  // leaks show in the sanitizer build
  EXPECT_TRUE(util_dlist_is_empty(&head));
  // The head must point to itself in both directions again; otherwise the second call below would
  // walk into freed nodes.
  EXPECT_EQ(head.prev, &head);
  chk_list_free_all(&head);
  EXPECT_TRUE(util_dlist_is_empty(&head));
}

// --- the run sequence, with scripted phases ---------------------------------

// What the scripted phases answer, by phase name, and what they do: "time"
// names the phase in which the time limit is reached, "recheck" the one that
// asks for a second MFT-bitmap pass, "write" the one that writes a block
// through the device, "hiber" the status that the deletion of a hibernation
// file gives (none: no hibernation data).
struct PhaseScript {
  std::map<std::string, int> results;  // default 0
  std::map<std::string, std::string> events;
};
PhaseScript g_phase_script;
// Names of the phases in the order they ran, clean-up phases included. Each test clears it before
// a run.
std::vector<std::string> g_ran;

bool event_in(const char* event, const std::string& phase) {
  const auto it = g_phase_script.events.find(event);
  return it != g_phase_script.events.end() && it->second == phase;
}

// Stands in for every phase, so it learns which one it is from drv->current; the driver has to set
// that before the call.
int scripted(CheckDriver* drv, CheckRun* run) {
  const std::string name = drv->current->name;
  g_ran.push_back(name);
  const auto it = g_phase_script.results.find(name);
  const int result = it == g_phase_script.results.end() ? 0 : it->second;
  // Only a successful open leaves a volume behind. After a failed one drv->vol stays null, and the
  // clean-up phase must then be skipped. The volume belongs to the driver, whose clean-up frees
  // it.
  if (name == "volume open" && result == 0) {
    drv->vol = vol_new();
    drv->vol->device = drv->dev;
  }
  // The write goes through the operations of the device, so with -s it lands in the overlay and
  // can turn a final 0 into 101. Without -s it reaches the temporary image and the status stays.
  if (event_in("write", name)) {
    EXPECT_EQ(drv->dev->ops->open(drv->dev, O_RDWR), 0);
    const u8 block[512] = {1};
    EXPECT_EQ(dev_write_at(drv->dev, 0, 512, block), 512);
  }
  // Setting the flag is enough, because a reached limit stays reached; no clock or -t value is
  // involved in the scripted runs.
  if (event_in("time", name)) run->timed_out = 1;
  if (event_in("recheck", name)) run->mft_bitmap_recheck = 1;
  // Replaces the result only in the clean-up phase. Without the event that phase returns its
  // scripted result, 0 by default.
  const auto hiber = g_phase_script.events.find("hiber");
  if (name == "hibernation file" && hiber != g_phase_script.events.end())
    return std::stoi(hiber->second);
  return result;
}

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = chk_options;
    // Copies the real table and swaps only the function of each phase. The names, order, gates and
    // rules under test are therefore the ones oakrun uses.
    for (size_t i = 0; i < chk_phase_count; ++i) {
      CheckPhase p = chk_phases[i];
      p.run = scripted;
      table_.push_back(p);
    }
  }
  void TearDown() override {
    chk_options = saved_;
    g_phase_script = PhaseScript{};
  }
  // Parses oakrun's command line `args` with the image as its device into
  // chk_options, which points into the words kept here; whether the run
  // goes on.
  bool parse(const std::vector<std::string>& args,
             const oak::testing::TempFile& image) {
    words_ = {"oakrun"};
    words_.insert(words_.end(), args.begin(), args.end());
    words_.push_back(image.path());
    argv_.clear();
    // The pointers are taken only once all words are in place, because growing words_ could move
    // the strings. chk_options may keep pointing into them, so words_ must stay untouched until
    // the run is over.
    for (auto& a : words_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    return chk_parse_args(static_cast<int>(words_.size()), argv_.data(),
                          &chk_options) == CHK_PARSE_GO;
  }
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  CheckOptions saved_;
  std::vector<CheckPhase> table_;
};

TEST_F(RunSequenceTest, PhasesOrderAndExitStatus) {
  oak::testing::TempFile image(1 << 16, "oakrun-script");
  using Names = std::vector<std::string>;
  const Names full = {
      "volume open",          "object-id index", "device size",
      "bad clusters",         "MFT bitmap of records in use",
      "clusters in use",      "journal state",   "attribute definitions",
      "MFT read-ahead",       "object-id pass",  "directory tree",
      "security descriptors", "orphan scan",     "allocation check",
      "MFT bitmap",           "dirty flag",      "hibernation file"};
  // `full` up to and with the named phase, then the hibernation clean-up.
  auto up_to = [&](const char* last) {
    // The name must occur in `full`, since one is added to what find returns. It also suits only
    // phases at which the clean-up is already armed, as it appends the hibernation phase
    // unconditionally.
    Names v(full.begin(), std::find(full.begin(), full.end(), last) + 1);
    v.push_back("hibernation file");
    return v;
  };
  auto without = [&](std::initializer_list<const char*> drop) {
    Names v;
    for (const auto& n : full)
      if (std::find(drop.begin(), drop.end(), n) == drop.end()) v.push_back(n);
    return v;
  };
  // Takes the list by value, so `full` stays intact. A null `after` puts the name first, as the
  // journal replay needs. Names are compared whole, so "MFT bitmap" does not match "MFT bitmap of
  // records in use".
  auto with_after = [](Names v, const char* after, const char* added) {
    v.insert(after ? std::find(v.begin(), v.end(), after) + 1 : v.begin(),
             added);
    return v;
  };
  // A check of whether the volume mounts keeps a hibernated session.
  const Names mount_only = {"volume open", "object-id index"};
  const Names mounted_quick = {"volume open", "mounted quick test",
                               "object-id index"};
  struct Case {
    const char* what;
    Names args;
    std::map<std::string, int> results;
    std::map<std::string, std::string> events;
    Names ran;
    int exit_status;
  };
  // An orphan scan that returns -1 appears twice. Normally the run goes on and the 0 of a later
  // phase replaces it, so the exit status is 0. When time runs out in that same phase, nothing
  // follows to replace it and the exit status is 1. Likewise, a limit reached in the untimed
  // read-ahead is noticed only after the directory tree, the next timed phase.
  const Case cases[] = {
      {"defaults", {}, {}, {}, full, 0},
      {"-c: the fast check alone, its result as it is", {"-c"},
       {{"fast check", 100}}, {}, {"fast check"}, 100},
      {"-c on a clean volume", {"-c"}, {}, {}, {"fast check"}, 0},
      {"-p replays before the open", {"-p"}, {}, {},
       with_after(full, nullptr, "journal replay"), 0},
      {"-a, nothing to do: no phase, no hibernation clean-up", {"-a"}, {}, {},
       {"volume open", "quick test"}, 0},
      {"-a, a full check is needed", {"-a"}, {{"quick test", 100}}, {},
       with_after(full, "volume open", "quick test"), 0},
      {"-a, the quick test failed", {"-a"}, {{"quick test", -1}}, {},
       with_after(full, "volume open", "quick test"), 0},
      {"-m stops after the object-id index", {"-m"}, {}, {}, mount_only, 0},
      {"-m -a: -m wins", {"-m", "-a"}, {{"quick test", 100}}, {}, mount_only,
       0},
      {"-m -c: the quick test on the mounted volume decides", {"-m", "-c"},
       {{"mounted quick test", 100}}, {}, mounted_quick, 100},
      {"-m -c, clean", {"-m", "-c"}, {}, {}, mounted_quick, 0},
      {"-m -c on a volume that does not open", {"-m", "-c"},
       {{"volume open", 1}}, {}, {"volume open"}, 1},
      {"-C: no object-id pass, no allocation check", {"-C"}, {}, {},
       without({"clusters in use", "object-id pass", "allocation check"}), 0},
      {"-M: no read-ahead", {"-M"}, {}, {}, without({"MFT read-ahead"}), 0},
      {"-O: the plain record scan", {"-O"}, {}, {},
       with_after(without({"orphan scan"}), "security descriptors",
                  "record scan"),
       0},
      {"-s: a write reached the overlay", {"-s"}, {},
       {{"write", "directory tree"}}, full, 101},
      {"-s: nothing written", {"-s"}, {}, {}, full, 0},
      {"-s: a failing run that wrote stays 1", {"-s"},
       {{"security descriptors", -1}}, {{"write", "directory tree"}},
       up_to("security descriptors"), 1},
      {"-s: a full check needed after a write stays 100", {"-s", "-m", "-c"},
       {{"mounted quick test", 100}}, {{"write", "object-id index"}},
       mounted_quick, 100},
      {"without -s a write is no 101", {}, {}, {{"write", "directory tree"}},
       full, 0},
      {"the volume does not open", {}, {{"volume open", 1}}, {},
       {"volume open"}, 1},
      {"the device is read-only", {}, {{"volume open", 23}}, {},
       {"volume open"}, 23},
      {"the object-id index fails", {}, {{"object-id index", -1}}, {},
       {"volume open", "object-id index", "hibernation file"}, 1},
      {"a failing phase ends the run with 1", {}, {{"directory tree", -1}},
       {}, up_to("directory tree"), 1},
      {"a negative errno from the allocation check", {},
       {{"allocation check", -EIO}}, {}, up_to("allocation check"), 1},
      {"a failing MFT-bitmap check", {}, {{"MFT bitmap", -1}}, {},
       up_to("MFT bitmap"), 1},
      {"the device is smaller than the volume", {}, {{"device size", 1}}, {},
       up_to("device size"), 1},
      {"the bad clusters cannot be counted", {}, {{"bad clusters", 1}}, {},
       up_to("bad clusters"), 1},
      {"the journal cannot be made clean", {}, {{"journal state", 1}}, {},
       up_to("journal state"), 1},
      {"phases whose failure the run survives", {"-p"},
       {{"journal replay", -1},
        {"attribute definitions", -1},
        {"MFT read-ahead", -1},
        {"object-id pass", -1},
        {"orphan scan", -1},
        {"dirty flag", -1}},
       {}, with_after(full, nullptr, "journal replay"), 0},
      {"the time limit between phases", {}, {}, {{"time", "directory tree"}},
       up_to("directory tree"), 0},
      {"the time limit in an untimed phase is seen after the next timed one",
       {}, {}, {{"time", "MFT read-ahead"}}, up_to("directory tree"), 0},
      {"the time limit while the object-id index opens", {}, {},
       {{"time", "object-id index"}},
       {"volume open", "object-id index", "hibernation file"}, 0},
      {"the time limit after the bad-cluster count", {}, {},
       {{"time", "bad clusters"}}, up_to("bad clusters"), 0},
      {"the time limit keeps a failure", {}, {{"orphan scan", -1}},
       {{"time", "orphan scan"}}, up_to("orphan scan"), 1},
      {"a second MFT-bitmap pass when asked", {}, {},
       {{"recheck", "orphan scan"}},
       with_after(full, "MFT bitmap", "MFT bitmap again"), 0},
      {"hibernation data: the deletion's result replaces the status", {}, {},
       {{"hiber", "-1"}}, full, 1},
      {"hibernation data deleted after a failing phase: still 1", {},
       {{"directory tree", -1}}, {{"hiber", "0"}}, up_to("directory tree"),
       1},
      {"hibernation data deleted after a clean run", {}, {}, {{"hiber", "0"}},
       full, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(parse(c.args, image));
    // Replaces both maps at once, so no answer or event from the previous case survives.
    g_phase_script = {c.results, c.events};
    g_ran.clear();
    // Every case is a complete run: the driver creates the device from the parsed path and deletes
    // it at the end.
    EXPECT_EQ(chk_run(table_.data(), table_.size()), c.exit_status);
    EXPECT_EQ(g_ran, c.ran);
  }
}

// What every phase of a run sees of the run context: -i, -P and the start
// time from this run's options.
TEST_F(RunSequenceTest, PhasesSeeTheContextOfTheirOwnRun) {
  oak::testing::TempFile image(1 << 16, "oakrun-script");
  struct Seen {
    u64 record_filter;
    u32 flags;
    s32 start_time;
    u32 timed_out;
  };
  // Static so that the lambda below can use it without a capture; only a lambda without captures
  // converts to the function pointer in CheckPhase.
  static std::vector<Seen> seen;
  for (CheckPhase& p : table_)
    p.run = [](CheckDriver* drv, CheckRun* run) {
      seen.push_back(
          {run->record_filter, run->flags, run->start_time, run->timed_out});
      // The volume open still has to provide a volume, as a successful open would; the driver
      // frees it at clean-up.
      if (std::string(drv->current->name) == "volume open") {
        drv->vol = vol_new();
        drv->vol->device = drv->dev;
      }
      return 0;
    };
  struct Case {
    std::vector<std::string> args;
    u64 record_filter;
    u32 flags;
  };
  // The order matters: the run after -i 42 expects a filter of 0, so a value carried over from the
  // previous run would show. Progress is on by default and -P turns it off.
  const Case cases[] = {
      {{"-i", "42"}, 42, kRunProgress},
      {{"-P"}, 0, 0},
      {{"-i", "0", "-P"}, 0, 0},
      {{}, 0, kRunProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
    ASSERT_TRUE(parse(c.args, image));
    seen.clear();
    // The clock is read on both sides of the run, since a second may tick while it is going on;
    // the start time has to lie between the two.
    const s32 before = static_cast<s32>(time(nullptr));
    EXPECT_EQ(chk_run(table_.data(), table_.size()), 0);
    const s32 after = static_cast<s32>(time(nullptr));
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].record_filter, c.record_filter);
      EXPECT_EQ(seen[i].flags, c.flags);
      EXPECT_GE(seen[i].start_time, before);
      EXPECT_LE(seen[i].start_time, after);
      EXPECT_EQ(seen[i].timed_out, 0u);
    }
  }
}

TEST_F(RunSequenceTest, DeviceThatCannotBeCreatedEndsWithOneAndRunsNothing) {
  chk_options.device_path = nullptr;  // dev_new refuses it
  g_ran.clear();
  EXPECT_EQ(chk_run(table_.data(), table_.size()), 1);
  // No phase may run without a device, not even the volume open.
  EXPECT_TRUE(g_ran.empty());
}

// Holds a whole-file write lock from a child process, the way another
// checker or formatter would.
class LockHolder {
 public:
  // An fcntl lock belongs to a process and is lost when that process closes any descriptor of the
  // file, so a child that does nothing else holds it. One pipe reports whether the lock was
  // obtained, the other tells the child when to end. If a pipe or the fork fails, locked() stays
  // false.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its own copy of the write end, or its read below would never see the
      // end of the pipe.
      close(release_[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR);
      // Start and length stay zero, and a length of zero reaches to the end of the file however
      // large it grows.
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      // Nothing is ever written to this pipe. The read returns 0 once the parent closes its end,
      // and only an error, such as an interruption by a signal, makes it try again.
      while (read(release_[0], &c, 1) < 0) {
      }
      _exit(0);
    }
    // With this copy closed, the read below returns 0 if the child dies early, instead of blocking
    // forever.
    close(ready[1]);
    close(release_[0]);
    // Programs the test starts must not keep the child waiting.
    fcntl(release_[1], F_SETFD, FD_CLOEXEC);
    char ok = 'n';
    if (read(ready[0], &ok, 1) == 1) locked_ = ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      // Closing the last write end wakes the child, whose exit drops the lock. Waiting for it
      // leaves no zombie and ensures the lock is gone on return.
      close(release_[1]);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool locked_ = false;
};

TEST(OakrunDevice, BadDevicePathsEndWithOneAndChangeNothing) {
  oak::testing::TempFile image(1 << 20, "oakrun-bad");
  std::vector<u8> pattern(8192, 0x5A);
  image.write(0, pattern.data(), static_cast<s64>(pattern.size()));
  // Taken before any run, and compared at the end to show that even the runs without -s wrote
  // nothing to the image.
  const std::string digest = oak::testing::file_digest(image.path());
  char dir_template[] = "/tmp/oakrun-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  // Declared after the image, so it is destroyed first and the child has ended before the file
  // goes away.
  LockHolder lock(image.path());
  ASSERT_TRUE(lock.locked());

  const std::vector<std::vector<std::string>> runs = {
      {"/nonexistent/oakrun/device"},
      {"-s", "/nonexistent/oakrun/device"},
      {dir},
      {"-s", dir},
      {image.path()},        // locked by another process
      {"-s", image.path()},
      {"-p", "-b", image.path()},
  };
  for (const auto& args : runs) {
    std::vector<std::string> argv = {OAKRUN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = oak::testing::run_program(argv);
    EXPECT_EQ(res.status, 1) << args.back();
    EXPECT_EQ(res.out, "");
    // Control: the command line itself is sound. With -c in front the same
    // device goes to the fast check, whose failed mount ends with 100; the
    // 1 above comes from the device, not from the parser.
    argv.insert(argv.begin() + 1, "-c");
    res = oak::testing::run_program(argv);
    EXPECT_EQ(res.status, 100) << "-c " << args.back();
    EXPECT_EQ(res.out, "");
  }
  EXPECT_EQ(oak::testing::file_digest(image.path()), digest);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace oak
