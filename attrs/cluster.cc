// The cluster allocator over $Bitmap.
#include "attrs/cluster.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/bitmap_attr.h"
#include "core/bitmap.h"
#include "core/device.h"
#include "core/volume.h"

namespace oak {

namespace {

// Claims and releases clusters by editing the bits of $Bitmap, mostly through 512-byte windows
// held in memory. A claim sets bits in a window while a Claim object builds the matching runlist,
// writes the window back, and goes from zone to zone until the count is met or all three zones
// were tried. Releases check runs against cluster_count, pass over pinned clusters and add what
// they cleared to free_cluster_total. Both sides share the zone cursors and zone_full_bits: an
// exhausted search marks a zone full, and a release into it lifts the mark. A failed claim undoes
// itself through the release path.
constexpr s64 kWindowBytes = 512;
constexpr s64 kPositionGap = 512;  // clusters left free after a claim

int fail_with(int err) {
  errno = err;
  return -1;
}

// One zone: its bit, [start, end) by LCN and its search position. Ends are
// never past the volume's last cluster, whatever the zone fields say.
struct Zone {
  u8 bit;
  s64 start;
  s64 end;
  // Points into the Volume, so a Zone copied earlier still reads the position as later advances
  // leave it.
  s64* cursor;
};

// The smaller of the two, a cap; at_least below is the larger, a floor.
s64 at_most(s64 a, s64 b) { return a < b ? a : b; }
s64 at_least(s64 a, s64 b) { return a > b ? a : b; }

Zone zone_by_bit(Volume* vol, u8 bit) {
  const s64 clusters = vol->cluster_count;
  switch (bit) {
    case ZONE_MFT:
      return {ZONE_MFT, at_most(vol->mft_reserve_begin, clusters),
              at_most(vol->mft_reserve_end, clusters), &vol->cursor_mft};
    case ZONE_ABOVE:
      return {ZONE_ABOVE, at_most(vol->mft_reserve_end, clusters), clusters,
              &vol->cursor_above};
    // ZONE_BELOW lands here, as does any value that is neither of the other two bits.
    default:
      return {ZONE_BELOW, 0, at_most(vol->mft_reserve_begin, clusters),
              &vol->cursor_below};
  }
}

// Compares with the uncapped zone fields, so an lcn at or past cluster_count still gets a zone.
// The window bounds in cluster_claim keep such clusters from being handed out.
Zone zone_of_lcn(Volume* vol, s64 lcn) {
  if (lcn < vol->mft_reserve_begin) return zone_by_bit(vol, ZONE_BELOW);
  if (lcn < vol->mft_reserve_end) return zone_by_bit(vol, ZONE_MFT);
  return zone_by_bit(vol, ZONE_ABOVE);
}

// The zone searched after `from`, of those not yet tried in this call.
u8 next_zone(u8 from, u8 tried) {
  static const u8 kAfterAbove[] = {ZONE_BELOW, ZONE_MFT};
  static const u8 kAfterBelow[] = {ZONE_ABOVE, ZONE_MFT};
  static const u8 kAfterMft[] = {ZONE_ABOVE, ZONE_BELOW};
  const u8* order = from == ZONE_ABOVE   ? kAfterAbove
                    : from == ZONE_BELOW ? kAfterBelow
                                         : kAfterMft;
  // Two candidates are enough: the caller has already put `from` into `tried`. It also stops
  // before calling once all three zones are tried, so the 0 below is not reached from there.
  for (int i = 0; i < 2; ++i)
    if (!(tried & order[i])) return order[i];
  return 0;
}

// The parts of [lcn, end) that pins hold, in LCN order, overlaps merged.
std::vector<std::pair<s64, s64>> pins_within(const Volume* vol, s64 lcn,
                                             s64 end) {
  std::vector<std::pair<s64, s64>> cut;
  for (std::size_t i = 0; i < vol->pinned_count; ++i) {
    const RunEntry& p = vol->pinned_runs[i];
    s64 p_end;
    // An entry without a real place on the volume, such as a hole, pins nothing; one whose end
    // overflows is ignored as well.
    if (p.lcn < 0 || p.length <= 0 ||
        __builtin_add_overflow(p.lcn, p.length, &p_end))
      continue;
    const s64 lo = std::max(p.lcn, lcn);
    const s64 hi = std::min(p_end, end);
    if (lo < hi) cut.emplace_back(lo, hi);
  }
  std::sort(cut.begin(), cut.end());
  std::vector<std::pair<s64, s64>> merged;
  for (const auto& c : cut) {
    // Sorted input means only the last merged part can overlap the next one. Touching parts join
    // too: [10, 20) and [20, 25) become [10, 25).
    if (!merged.empty() && c.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, c.second);
    else
      merged.push_back(c);
  }
  return merged;
}

// Clears the bits of a run after checking it lies on the volume, but for
// pinned clusters. The clusters cleared, or -1 with errno.
s64 free_bits(Volume* vol, s64 lcn, s64 length) {
  s64 end;
  if (lcn < 0 || length < 0 || __builtin_add_overflow(lcn, length, &end) ||
      end > vol->cluster_count)
    return fail_with(EIO);
  if (length == 0) return 0;
  if (dev_before_change(vol->device) != 0) return -1;
  // Done before the bits change, so a zone marked full is searched again, starting from this run.
  cluster_note_freed(vol, lcn);
  s64 cleared = 0;
  s64 c = lcn;
  // Clears from c up to `stop`, the gap before a pin or the tail after the last one. An empty gap
  // is fine. The count is of clusters covered, not of bits that were set before. For [100, 200)
  // with [120, 130) pinned, it clears 20 and then 70 clusters and returns 90.
  auto clear_to = [&](s64 stop) {
    if (stop <= c) return 0;
    if (bitmap_attr_clear_run(vol->bitmap_data, c, stop - c) != 0) return -1;
    cleared += stop - c;
    return 0;
  };
  for (const auto& [lo, hi] : pins_within(vol, lcn, end)) {
    if (clear_to(lo) != 0) return -1;
    c = hi;
  }
  if (clear_to(end) != 0) return -1;
  return cleared;
}

// The state of one claim.
class Claim {
 public:
  Claim(Volume* vol, s64 start_vcn) : vol_(vol), start_vcn_(start_vcn) {}
  ~Claim() { std::free(runlist_); }

  // Takes cluster `lcn`; -1 with ENOMEM when the runlist cannot grow.
  int take(s64 lcn) {
    // Keeps room for the new element and the end element, so finish() can write its terminator
    // without allocating and cannot fail.
    if ((elements_ + 2) * static_cast<s64>(sizeof(RunEntry)) >= capacity_) {
      void* grown = std::realloc(runlist_, capacity_ + kRunlistStep);
      // A failed realloc leaves the old block valid and still owned by runlist_, so the caller can
      // give back what was taken.
      if (!grown) return fail_with(ENOMEM);
      runlist_ = static_cast<RunEntry*>(grown);
      capacity_ += kRunlistStep;
    }
    if (!(vol_->state_bits & VS_REPAIR_MODE) && vol_->free_cluster_total >= 1)
      --vol_->free_cluster_total;
    // True when lcn directly follows the current run: a run at 100 of length 3 accepts 103, since
    // 103 - 3 is 100. Anything else opens a new element at the next VCN.
    if (elements_ > 0 && lcn - run_len_ == run_lcn_) {
      runlist_[elements_ - 1].length = ++run_len_;
    } else {
      const s64 vcn = elements_ == 0 ? start_vcn_
                                     : runlist_[elements_ - 1].vcn +
                                           runlist_[elements_ - 1].length;
      runlist_[elements_++] = {vcn, lcn, 1};
      run_lcn_ = lcn;
      run_len_ = 1;
    }
    return 0;
  }

  bool empty() const { return elements_ == 0; }
  const RunEntry& last() const { return runlist_[elements_ - 1]; }

  // Writes the end element and hands the runlist over.
  RunEntry* finish() {
    const s64 vcn = elements_ == 0 ? start_vcn_ : last().vcn + last().length;
    runlist_[elements_] = {vcn, RUN_UNMAPPED, 0};
    RunEntry* out = runlist_;
    // Ownership passes to the caller here; the destructor then frees a null pointer.
    runlist_ = nullptr;
    return out;
  }

  // Gives back what was taken; errno is left as the caller set it.
  void give_back() {
    // Null means take() never succeeded, and finish() would have no block to write its end element
    // into.
    if (!runlist_) return;
    const int saved = errno;
    RunEntry* rl = finish();
    runlist_trace(rl);
    cluster_release_runlist(vol_, rl);
    std::free(rl);
    errno = saved;
  }

 private:
  Volume* vol_;
  s64 start_vcn_;
  RunEntry* runlist_ = nullptr;
  s64 capacity_ = 0;
  s64 elements_ = 0;
  s64 run_lcn_ = -1;
  s64 run_len_ = 0;
};

// Bits [lo, hi) of the window may be handed out; the scan copy has every
// other bit set so that the longest-run search never lands outside.
void mask_window(const u8* window, s64 n, s64 lo, s64 hi, u8* scan) {
  // The window itself stays unmasked because it is what gets written back. Writing the masked copy
  // would mark clusters of other zones as used.
  std::memcpy(scan, window, static_cast<std::size_t>(n));
  for (s64 b = 0; b < lo && b < 8 * n; ++b) bitmap_bit_set(scan, b, 1);
  for (s64 b = hi < 0 ? 0 : hi; b < 8 * n; ++b) bitmap_bit_set(scan, b, 1);
}

RunEntry* fail_null(int err) {
  errno = err;
  return nullptr;
}

}  // namespace

void runlist_trace(const RunEntry*) {}

void cluster_zone_pos_clamp(s64 start, s64 end, s64* position, s64 lcn) {
  if (!position) return;
  if (lcn >= end)
    *position = start;
  else if (lcn >= start)
    *position = lcn;
}

void cluster_zone_pos_advance(Volume* vol, u8 zone, s64 lcn) {
  if (!vol) return;
  switch (zone) {
    case ZONE_MFT:
      cluster_zone_pos_clamp(vol->mft_start_lcn, vol->mft_reserve_end,
                             &vol->cursor_mft, lcn);
      break;
    case ZONE_ABOVE:
      cluster_zone_pos_clamp(vol->mft_reserve_end, vol->cluster_count,
                             &vol->cursor_above, lcn);
      break;
    default:
      cluster_zone_pos_clamp(0, vol->mft_reserve_begin, &vol->cursor_below,
                             lcn);
      break;
  }
}

void cluster_note_freed(Volume* vol, s64 lcn) {
  if (!vol) return;
  u8 bit;
  if (lcn >= vol->mft_reserve_end)
    bit = ZONE_ABOVE;
  else if (lcn < vol->mft_reserve_begin)
    bit = ZONE_BELOW;
  else
    bit = ZONE_MFT;
  // Only a zone marked full needs its position moved; otherwise the search in progress there keeps
  // its place.
  if (!(vol->zone_full_bits & bit)) return;
  cluster_zone_pos_advance(vol, bit, lcn);
  vol->zone_full_bits = static_cast<u8>(vol->zone_full_bits & ~bit);
}

// `cur` carries over byte borders, and whole clear or full bytes are taken without looking at
// single bits. The strict comparison in end_run keeps the first of equally long runs.
s64 cluster_longest_free_run(const u8* buffer, int n) {
  if (!buffer || n <= 0) return -1;
  s64 cur = 0, best = 0, best_start = -1;
  auto end_run = [&](s64 bit_index) {
    if (cur > best) {
      best = cur;
      best_start = bit_index - cur;
    }
    cur = 0;
  };
  for (int i = 0; i < n;) {
    const u8 byte = buffer[i];
    if (byte == 0x00) {
      for (; i < n && buffer[i] == 0x00; ++i) cur += 8;
      continue;
    }
    if (byte == 0xff) {
      end_run(8 * static_cast<s64>(i));
      while (i < n && buffer[i] == 0xff) ++i;
      continue;
    }
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1u << bit))
        end_run(8 * static_cast<s64>(i) + bit);
      else
        ++cur;
    }
    ++i;
  }
  // A run reaching the end of the buffer has no set bit to close it. For the bytes ff 0f, the last
  // four bits are clear, so the result is 16 - 4 = 12.
  if (cur > best) best_start = 8 * static_cast<s64>(n) - cur;
  return best_start;
}

int cluster_bitmap_flush(Volume* vol, s64 position, s64 count,
                         const u8* buffer, u8* dirty) {
  if (!dirty || !*dirty) return 0;
  *dirty = 0;
  if (!vol || !vol->bitmap_data || !buffer || position < 0 || count < 0)
    return fail_with(EINVAL);
  // Announced before the write, since even a failed write may have changed part of the bitmap.
  vol_bitmaps_changed(vol);
  const s64 put = attr_write_in_place(vol->bitmap_data, position, count,
                                      buffer);
  if (put == count) return 0;
  if (put >= 0) return fail_with(EIO);  // nothing, or only part, went out
  return -1;
}

RunEntry* cluster_claim(Volume* vol, s64 start_vcn, s64 count, s64 start_lcn,
                        int zone) {
  if (!vol || count < 0 || start_lcn < -1 || !vol->bitmap_data ||
      (zone != 0 && zone != 1) || start_vcn < 0)
    return fail_null(EINVAL);
  if (dev_before_change(vol->device) != 0) return nullptr;
  if (count == 0) {
    auto* rl = static_cast<RunEntry*>(std::malloc(kRunlistStep));
    if (!rl) return nullptr;
    rl[0] = {start_vcn, RUN_UNMAPPED, 0};
    return rl;
  }
  u8* window = static_cast<u8*>(std::malloc(2 * kWindowBytes));
  if (!window) return nullptr;
  // One allocation holds both halves: the bytes as they go to the volume, and the masked copy that
  // steers the search.
  u8* scan = window + kWindowBytes;
  struct WindowOwner {
    u8* p;
    ~WindowOwner() { std::free(p); }
  } window_owner{window};

  Claim claim(vol, start_vcn);
  // Pass 1 runs from the position to the zone's end, pass 2 from the zone's start up to that
  // position. Starting at the zone's start covers everything at once, so it counts as pass 2.
  int pass = 1;
  u8 tried = 0;
  // While true, clusters are taken one after another from bit b. When false, the longest free run
  // of the window is looked up first.
  bool sequential = true;
  // False while a caller's start_lcn is being honoured, so a claim met in that first window leaves
  // the zone's position alone.
  bool move_position = false;
  s64 pos = start_lcn;
  if (start_lcn == -1) {
    pos = zone == 1 ? vol->cursor_above : vol->cursor_mft;
    sequential = false;
    move_position = true;
  }
  Zone z = zone_of_lcn(vol, pos);
  if (pos == z.start) pass = 2;
  s64 end = z.end;
  s64 lcn = pos;
  s64 remaining = count;

  auto fail = [&](int err) -> RunEntry* {
    claim.give_back();
    return fail_null(err);
  };

  for (;;) {
    bool zone_done = (vol->zone_full_bits & z.bit) != 0;
    if (!zone_done) {
      const s64 byte_pos = lcn >> 3;
      const s64 got =
          attr_read_at(vol->bitmap_data, byte_pos, kWindowBytes, window);
      if (got < 0) return fail(errno);
      if (got == 0) {
        zone_done = true;
      } else {
        const s64 n = got;
        s64 b = lcn & 7;
        // Rounds down to the window's bit 0 so that lcn + b is the cluster number. A start of 1003
        // gives byte 125, lcn 1000 and b 3.
        lcn &= ~s64{7};
        // Only clusters of this zone, and of the volume, are handed out.
        const s64 lo = at_least(0, z.start - lcn);
        // Bounded by the zone's end rather than the pass's, so the last window of pass 2 may reach
        // beyond the old position.
        const s64 hi = at_most(8 * n, z.end - lcn);
        mask_window(window, n, lo, hi, scan);
        u8 dirty = 0;
        while (remaining > 0) {
          if (!sequential) {
            b = cluster_longest_free_run(scan, static_cast<int>(n));
            if (b < 0) break;
            sequential = true;
          }
          // `sequential` stays true here. The next window begins at a multiple of 8, so b is 0
          // there and the run continues without a break.
          if (b >= hi) break;  // a run reaching the window's end goes on
          if (bitmap_bit_get(scan, b)) {
            // A used cluster ends this run; the window's other free runs
            // are still searched before the next window.
            sequential = false;
            continue;
          }
          if (claim.take(lcn + b) != 0) {
            const int err = errno;
            int flush_err = 0;
            if (cluster_bitmap_flush(vol, byte_pos, n, window, &dirty) != 0)
              flush_err = errno;
            // A failed write-back outranks the ENOMEM that led here.
            return fail(flush_err ? flush_err : err);
          }
          // Both copies must change: the window records the claim on the volume, and the scan copy
          // keeps the next longest-run search from returning the same cluster.
          bitmap_bit_set(window, b, 1);
          bitmap_bit_set(scan, b, 1);
          dirty = 1;
          --remaining;
          if (remaining == 0) {
            if (cluster_bitmap_flush(vol, byte_pos, n, window, &dirty) != 0)
              return fail(errno);
            if (move_position)
              cluster_zone_pos_advance(vol, z.bit, lcn + b + 1 + kPositionGap);
            return claim.finish();
          }
          ++b;
        }
        if (cluster_bitmap_flush(vol, byte_pos, n, window, &dirty) != 0)
          return fail(errno);
        if (!move_position) {
          // The given start was honoured in its window; the zone's own
          // position takes over from here.
          move_position = true;
          pos = lcn = *z.cursor;
          pass = pos == z.start ? 2 : 1;
          end = z.end;
          sequential = false;
        } else {
          lcn += 8 * n;
        }
        if (lcn >= end) zone_done = true;
      }
    }
    if (!zone_done) continue;

    // The pass over the zone ended.
    sequential = false;
    if (pass == 1) {
      pass = 2;
      // Clusters from the old position on were covered by pass 1, so pass 2 can stop there.
      end = at_least(pos, z.start);
      lcn = pos = z.start;
      continue;
    }
    for (;;) {
      tried = static_cast<u8>(tried | z.bit);
      vol->zone_full_bits = static_cast<u8>(vol->zone_full_bits | z.bit);
      if (tried == (ZONE_MFT | ZONE_ABOVE | ZONE_BELOW)) {
        // What was taken goes back, yet the request found no room: every
        // zone stays marked full until a later release.
        claim.give_back();
        // give_back() unmarks each zone it frees into, so the marks are set again after it.
        vol->zone_full_bits = tried;
        return fail_null(ENOSPC);
      }
      // The last run may lie in an earlier zone. The clamp then leaves this zone's position alone
      // or resets it to the start.
      if (!claim.empty() && move_position)
        cluster_zone_pos_advance(
            vol, z.bit, claim.last().lcn + claim.last().length + kPositionGap);
      z = zone_by_bit(vol, next_zone(z.bit, tried));
      lcn = pos = *z.cursor;
      end = z.end;
      pass = pos == z.start ? 2 : 1;
      if (pos < z.end && pos >= z.start) break;
      // A position at (or outside) its zone's end: nothing to search.
    }
  }
}

int cluster_release_runlist(Volume* vol, const RunEntry* runlist) {
  if (!vol || !vol->bitmap_data || !runlist) return fail_with(EINVAL);
  // Every run must lie on the volume before any is freed.
  for (const RunEntry* e = runlist; e->length != 0; ++e) {
    if (e->lcn < 0) continue;
    s64 end;
    if (e->length < 0 || __builtin_add_overflow(e->lcn, e->length, &end) ||
        end > vol->cluster_count)
      return fail_with(EIO);
  }
  s64 freed = 0;
  int result = 0;
  for (const RunEntry* e = runlist; e->length != 0; ++e) {
    if (e->lcn < 0) continue;
    const s64 n = free_bits(vol, e->lcn, e->length);
    if (n < 0) {
      result = -1;
      break;
    }
    freed += n;
  }
  // Reached after a failure too, so runs freed before it are counted.
  vol->free_cluster_total += freed;
  return result;
}

int cluster_release_runs(Volume* vol, const std::vector<RunEntry>& runs,
                         std::size_t* done) {
  if (done) *done = 0;
  if (!vol || !vol->bitmap_data) return fail_with(EINVAL);
  // The runs' bits are cleared window by window: the runs of a fragmented
  // file that fall in one window of $Bitmap go out in one write. A window
  // is tried twice: a failed write leaves its bits as they were. Only bits
  // found set count as freed.
  if (dev_before_change(vol->device) != 0) return -1;
  AttrHandle* bm = vol->bitmap_data;
  std::vector<u8> window(kWindowBytes);
  s64 win_pos = 0;
  s64 win_len = 0;
  bool dirty = false;
  s64 cleared = 0;
  // Index of the run being freed when the window was loaded. Earlier windows were written before
  // that, so all runs before it are done, and this is the count reported if the write fails.
  std::size_t win_first = 0;
  auto flush = [&]() {
    if (!dirty) return 0;
    s64 put = attr_write_in_place(bm, win_pos, win_len, window.data());
    if (put != win_len)
      put = attr_write_in_place(bm, win_pos, win_len, window.data());
    if (put != win_len) {
      if (put >= 0 || !errno) errno = EIO;
      return -1;
    }
    // Added only once the write succeeded, so the total does not count clusters whose bits never
    // went out.
    vol->free_cluster_total += cleared;
    dirty = false;
    cleared = 0;
    return 0;
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunEntry& r = runs[i];
    // Unlike in a runlist, a length of 0 does not end the list here; the entry is skipped.
    if (r.lcn < 0 || r.length == 0) continue;
    s64 end;
    if (r.length < 0 || __builtin_add_overflow(r.lcn, r.length, &end) ||
        end > vol->cluster_count) {
      // Not on the volume: nothing of it is freed.
      if (flush() != 0) {
        if (done) *done = win_first;
        return -1;
      }
      if (done) *done = i;
      return fail_with(EIO);
    }
    cluster_note_freed(vol, r.lcn);
    const std::vector<std::pair<s64, s64>> held = pins_within(vol, r.lcn, end);
    std::size_t k = 0;
    for (s64 c = r.lcn; c < end;) {
      const s64 byte = c >> 3;
      if (win_len == 0 || byte < win_pos || byte >= win_pos + win_len) {
        if (flush() != 0) {
          if (done) *done = win_first;
          return -1;
        }
        // Rounds down to a window border, which needs kWindowBytes to be a power of two. Cluster
        // 10400 is in byte 1300, so its window starts at byte 1024.
        win_pos = byte & ~(kWindowBytes - 1);
        const s64 got = attr_read_at(bm, win_pos, kWindowBytes, window.data());
        // A short read is accepted as long as it contains the byte needed; win_len then limits the
        // window to what was read.
        if (got <= byte - win_pos) {
          if (got >= 0 || !errno) errno = EIO;
          if (done) *done = i;
          return -1;
        }
        win_len = got;
        win_first = i;
      }
      const s64 stop = std::min(end, (win_pos + win_len) * 8);
      for (; c < stop; ++c) {
        u8* b = window.data() + ((c >> 3) - win_pos);
        const u8 bit = static_cast<u8>(1u << (c & 7));
        while (k < held.size() && held[k].second <= c) ++k;
        // `held` is sorted and c only grows, so k never has to go back, not even across windows.
        if (k < held.size() && c >= held[k].first) continue;
        // A bit already clear is not counted, so a cluster listed twice raises the total once.
        if (*b & bit) {
          *b = static_cast<u8>(*b & ~bit);
          ++cleared;
          dirty = true;
        }
      }
    }
  }
  if (flush() != 0) {
    if (done) *done = win_first;
    return -1;
  }
  if (done) *done = runs.size();
  return 0;
}

int cluster_release_run(Volume* vol, s64 lcn, s64 count) {
  // Comes before the argument checks, so a hole is accepted even without a volume.
  if (lcn < 0) return 0;
  if (!vol || !vol->bitmap_data || count < 0) return fail_with(EINVAL);
  const s64 n = free_bits(vol, lcn, count);
  if (n < 0) return -1;
  vol->free_cluster_total += n;
  return 0;
}

void cluster_pin_runs(Volume* vol, const RunEntry* runs, std::size_t count) {
  if (!vol) return;
  // Either a null array or a count of 0 leaves both fields empty, so pointer and count always
  // agree.
  vol->pinned_runs = count ? runs : nullptr;
  vol->pinned_count = runs ? count : 0;
}

s64 cluster_release_attr_range(Volume* vol, AttrHandle* handle, s64 start_vcn,
                               s64 count) {
  if (!vol || !vol->bitmap_data || !handle || start_vcn < 0 || count < -1)
    return fail_with(EINVAL);
  const RunEntry* e = attr_run_at(handle, start_vcn);
  // ENOENT means start_vcn lies past the last run, which leaves nothing to free.
  if (!e) return errno == ENOENT ? 0 : -1;
  if (e->lcn < RUN_HOLE) return fail_with(EIO);
  // The range may begin inside a run. For a run at VCN 100 of length 50 and start 120, the offset
  // is 20 and part is 30, cut to 10 when count is 10.
  const s64 offset = start_vcn - e->vcn;
  s64 part = e->length - offset;
  if (count >= 0 && count < part) part = count;
  s64 freed = 0;
  if (e->lcn >= 0) {
    freed = free_bits(vol, e->lcn + offset, part);
    if (freed < 0) return -1;
  }
  // A count of -1 is never reduced, so the loop below runs until the runlist ends.
  if (count > 0) count -= part;
  s64 vcn = e->vcn + e->length;
  s64 result = 0;
  while (count != 0) {
    e = attr_run_at(handle, vcn);
    if (!e) {
      // The runlist ended: fine when freeing to the end.
      if (errno == ENOENT && count == -1) break;
      if (errno == ENOENT) errno = EIO;
      result = -1;
      break;
    }
    // A length of 0 or less would keep vcn from advancing, and the loop might not end.
    if (e->lcn < RUN_HOLE || e->length <= 0) {
      errno = EIO;
      result = -1;
      break;
    }
    part = e->length;
    if (count >= 0 && count < part) part = count;
    if (e->lcn >= 0) {
      const s64 n = free_bits(vol, e->lcn, part);
      if (n < 0) {
        result = -1;
        break;
      }
      freed += n;
    }
    if (count > 0) count -= part;
    vcn = e->vcn + e->length;
  }
  vol->free_cluster_total += freed;
  return result < 0 ? -1 : freed;
}

}  // namespace oak
