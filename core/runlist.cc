#include "core/runlist.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/attr_header.h"
#include "core/device.h"
#include "core/le.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr int kPerStep = static_cast<int>(kRunlistStep / sizeof(RunEntry));

// Bytes of an array holding `count` elements, in whole steps (at least one,
// so that an empty array is still a real allocation). 0 on overflow.
std::size_t rounded_bytes(int count) {
  if (count < 0) return 0;
  std::size_t steps =
      (static_cast<std::size_t>(count) + kPerStep - 1) / kPerStep;
  if (steps == 0) steps = 1;
  std::size_t bytes;
  if (__builtin_mul_overflow(steps, kRunlistStep, &bytes)) return 0;
  return bytes;
}

s64 run_end(const RunEntry& e) { return e.vcn + e.length; }

// Sign-extending read of an n-byte (1..8) little-endian field.
s64 read_signed(const u8* p, int n) {
  u64 v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  if (n < 8 && (p[n - 1] & 0x80)) v |= ~u64{0} << (8 * n);
  return static_cast<s64>(v);
}

// Elements up to and including the terminator of a runlist that is in
// order and contiguous, whose runs are longer than 0 with a real, hole or
// unmapped LCN and end inside the s64 range; -1 for any other. When `at` is
// given it receives the index of the first element that ends beyond `vcn`
// (the terminator's when none does).
int checked_count(const RunEntry* rl, s64 vcn_at, int* at) {
  s64 vcn = rl[0].vcn;
  int i = 0;
  int found = -1;
  for (; rl[i].length != 0; ++i) {
    const RunEntry& e = rl[i];
    s64 end, lcn_end;
    if (e.vcn != vcn || e.length < 0 ||
        __builtin_add_overflow(e.vcn, e.length, &end))
      return -1;
    if (e.lcn < RUN_HOLE && e.lcn != RUN_UNMAPPED) return -1;
    if (e.lcn >= 0 && __builtin_add_overflow(e.lcn, e.length, &lcn_end))
      return -1;
    if (i == INT_MAX - 1) return -1;
    if (found < 0 && end > vcn_at) found = i;
    vcn = end;
  }
  if (rl[i].vcn != vcn) return -1;
  if (at != nullptr) *at = found < 0 ? i : found;
  return i + 1;
}

RunEntry* fail(int err) {
  errno = err;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Array management

RunEntry* runlist_resize(RunEntry* rl, int old_count, int new_count) {
  if (old_count < 0 || new_count < 0) return fail(EINVAL);
  std::size_t new_bytes = rounded_bytes(new_count);
  if (new_bytes == 0) return fail(ENOMEM);
  if (rl != nullptr && rounded_bytes(old_count) == new_bytes) return rl;
  void* p = std::realloc(rl, new_bytes);
  if (p == nullptr) return fail(ENOMEM);
  return static_cast<RunEntry*>(p);
}

void runlist_move(RunEntry* rl, int dst, int src, int count) {
  if (dst == src || count <= 0) return;
  std::memmove(rl + dst, rl + src,
               static_cast<std::size_t>(count) * sizeof(RunEntry));
}

void runlist_copy(RunEntry* dst, int dst_index, const RunEntry* src,
                  int src_index, int count) {
  if (count <= 0) return;
  std::memmove(dst + dst_index, src + src_index,
               static_cast<std::size_t>(count) * sizeof(RunEntry));
}

RunEntry* runlist_make_room(RunEntry** rl, RunEntry* elem, int more) {
  if (rl == nullptr || *rl == nullptr || elem == nullptr) return fail(EIO);
  if (more < 0) return fail(EINVAL);
  std::ptrdiff_t index = elem - *rl;
  int t = static_cast<int>(index);
  while ((*rl)[t].length != 0) ++t;
  int new_count;
  if (__builtin_add_overflow(t + 1, more, &new_count)) return fail(ENOMEM);
  RunEntry* grown = runlist_resize(*rl, t + 1, new_count);
  if (grown == nullptr) return nullptr;
  *rl = grown;
  return grown + index;
}

int runlist_joinable(const RunEntry* a, const RunEntry* b) {
  if (a->lcn == RUN_UNMAPPED && b->lcn == RUN_UNMAPPED) return 1;
  if (b->vcn != run_end(*a)) return 0;
  if (a->lcn >= 0 && b->lcn >= 0 && b->lcn == a->lcn + a->length) return 1;
  if (a->lcn == RUN_HOLE && b->lcn == RUN_HOLE) return 1;
  return 0;
}

void runlist_join(RunEntry* a, const RunEntry* b) { a->length += b->length; }

// ---------------------------------------------------------------------------
// The four merge shapes. The shape_* helpers work in place on an array with
// room for the count they return; they never allocate, so a merge can size
// its array once and then cannot fail halfway. A terminator (length 0) is
// never absorbed by a join: that would end the runlist early.

namespace {

bool join_ok(const RunEntry& a, const RunEntry& b) {
  return b.length != 0 && runlist_joinable(&a, &b);
}

// A RUN_END terminator right after index k - 1 moves to where that ends.
void fix_end_after(RunEntry* a, int k) {
  if (k > 0 && a[k].length == 0 && a[k].lcn == RUN_END)
    a[k].vcn = run_end(a[k - 1]);
}

int over_count(const RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  int joins = (loc > 0 && runlist_joinable(&a[loc - 1], &s[0])) ? 1 : 0;
  if (loc + 1 < c && join_ok(s[n - 1], a[loc + 1])) ++joins;
  return c + n - 1 - joins;
}

int shape_over(RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  bool left_join = loc > 0 && runlist_joinable(&a[loc - 1], &s[0]);
  bool right_join = loc + 1 < c && join_ok(s[n - 1], a[loc + 1]);
  s64 absorbed = right_join ? a[loc + 1].length : 0;
  int tail_start = loc + 1 + (right_join ? 1 : 0);
  int tail_len = c - tail_start;
  int first = left_join ? 1 : 0;
  int placed = n - first;
  runlist_move(a, loc + placed, tail_start, tail_len);
  runlist_copy(a, loc, s, first, placed);
  if (left_join) a[loc - 1].length += s[0].length;
  if (right_join) {
    if (placed > 0)
      a[loc + placed - 1].length += absorbed;
    else
      a[loc - 1].length += absorbed;
  }
  fix_end_after(a, loc + placed);
  return loc + placed + tail_len;
}

bool inside_gap(const RunEntry* a, const RunEntry* s, int loc) {
  s64 prev_end = loc > 0 ? run_end(a[loc - 1]) : 0;
  return s[0].vcn > prev_end;
}

int inside_count(const RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  bool gap = inside_gap(a, s, loc);
  bool left_join = !gap && loc > 0 && runlist_joinable(&a[loc - 1], &s[0]);
  return c + n - (left_join ? 1 : 0) + (gap ? 1 : 0);
}

int shape_inside(RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  bool gap = inside_gap(a, s, loc);
  bool left_join = !gap && loc > 0 && runlist_joinable(&a[loc - 1], &s[0]);
  s64 prev_end = loc > 0 ? run_end(a[loc - 1]) : 0;
  int first = left_join ? 1 : 0;
  int ins = n - first + (gap ? 1 : 0);
  runlist_move(a, loc + ins, loc, c - loc);
  int k = loc;
  if (gap) a[k++] = RunEntry{prev_end, RUN_UNMAPPED, s[0].vcn - prev_end};
  runlist_copy(a, k, s, first, n - first);
  if (left_join) a[loc - 1].length += s[0].length;
  int count = c + ins;
  int moved = loc + ins;  // the element that was at loc
  RunEntry& m = a[moved];
  bool was_terminator = m.length == 0;
  m.vcn = run_end(s[n - 1]);
  if (!was_terminator && (m.lcn == RUN_HOLE || m.lcn == RUN_UNMAPPED) &&
      moved + 1 < count) {
    m.length = a[moved + 1].vcn - m.vcn;
    // Covered to its end: a zero-length element would pose as the
    // terminator, hiding the runs behind it or, right before the real
    // terminator, saying "unmapped" where the runlist may already reach the
    // attribute's end. It goes; the next element follows the source's runs.
    if (m.length == 0) {
      runlist_move(a, moved, moved + 1, count - moved - 1);
      --count;
    }
  }
  return count;
}

int after_count(const RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  bool right_join = loc + 1 < c && join_ok(s[n - 1], a[loc + 1]);
  return c + n - (right_join ? 1 : 0);
}

int shape_after(RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  bool right_join = loc + 1 < c && join_ok(s[n - 1], a[loc + 1]);
  s64 absorbed = right_join ? a[loc + 1].length : 0;
  int tail_start = loc + 1 + (right_join ? 1 : 0);
  int tail_len = c - tail_start;
  runlist_move(a, loc + 1 + n, tail_start, tail_len);
  a[loc].length = s[0].vcn - a[loc].vcn;
  runlist_copy(a, loc + 1, s, 0, n);
  if (right_join) a[loc + n].length += absorbed;
  fix_end_after(a, loc + 1 + n);
  return loc + 1 + n + tail_len;
}

int split_count(int c, int n) { return c + n + 1; }

int shape_split(RunEntry* a, int c, const RunEntry* s, int n, int loc) {
  RunEntry whole = a[loc];
  s64 next_vcn = loc + 1 < c ? a[loc + 1].vcn : run_end(whole);
  runlist_move(a, loc + n + 2, loc + 1, c - loc - 1);
  a[loc].length = s[0].vcn - whole.vcn;
  runlist_copy(a, loc + 1, s, 0, n);
  RunEntry& rest = a[loc + n + 1];
  rest.vcn = run_end(s[n - 1]);
  rest.lcn = whole.lcn;
  // A real run's tail starts further on the volume; holes and unmapped
  // runs have no position to shift.
  if (whole.lcn >= 0) rest.lcn = whole.lcn + (rest.vcn - whole.vcn);
  rest.length = next_vcn - rest.vcn;
  // Filled to its end: nothing of the split element is left after them.
  if (rest.length == 0 && loc + 1 < c) {
    runlist_move(a, loc + n + 1, loc + n + 2, c - loc - 1);
    return c + n;
  }
  return c + n + 1;
}

using ShapeFn = int (*)(RunEntry*, int, const RunEntry*, int, int);

// Grows dst for `need` elements, then reshapes it; dst stays as it was when
// the growth fails.
RunEntry* put_with(RunEntry* dst, int dst_count, const RunEntry* src,
                   int src_count, int loc, int need, ShapeFn shape) {
  int room = need > dst_count ? need : dst_count;
  RunEntry* a = runlist_resize(dst, dst_count, room);
  if (a == nullptr) return nullptr;
  shape(a, dst_count, src, src_count, loc);
  return a;
}

}  // namespace

RunEntry* runlist_put_over(RunEntry* dst, int dst_count, const RunEntry* src,
                           int src_count, int loc) {
  if (dst == nullptr || src == nullptr || src_count <= 0 || loc < 0 ||
      loc >= dst_count)
    return fail(EINVAL);
  return put_with(dst, dst_count, src, src_count, loc,
                  over_count(dst, dst_count, src, src_count, loc), shape_over);
}

RunEntry* runlist_put_inside(RunEntry* dst, int dst_count, const RunEntry* src,
                             int src_count, int loc) {
  if (dst == nullptr || src == nullptr || src_count <= 0 || loc < 0 ||
      loc >= dst_count)
    return fail(EINVAL);
  return put_with(dst, dst_count, src, src_count, loc,
                  inside_count(dst, dst_count, src, src_count, loc),
                  shape_inside);
}

RunEntry* runlist_put_after(RunEntry* dst, int dst_count, const RunEntry* src,
                            int src_count, int loc) {
  if (dst == nullptr || src == nullptr || src_count <= 0 || loc < 0 ||
      loc >= dst_count)
    return fail(EINVAL);
  return put_with(dst, dst_count, src, src_count, loc,
                  after_count(dst, dst_count, src, src_count, loc),
                  shape_after);
}

RunEntry* runlist_put_split(RunEntry* dst, int dst_count, const RunEntry* src,
                            int src_count, int loc) {
  if (dst == nullptr || src == nullptr || src_count <= 0 || loc < 0 ||
      loc >= dst_count)
    return fail(EINVAL);
  return put_with(dst, dst_count, src, src_count, loc,
                  split_count(dst_count, src_count), shape_split);
}

// ---------------------------------------------------------------------------
// Merging

RunEntry* runlist_combine(RunEntry* d, RunEntry* s) {
  if (s == nullptr) return d;
  int sc = checked_count(s, 0, nullptr);
  if (sc < 0) return fail(EINVAL);
  if (d == nullptr) {
    if (s[0].vcn == 0) return s;
    RunEntry* a = runlist_resize(s, sc, sc + 1);
    if (a == nullptr) return nullptr;
    runlist_move(a, 1, 0, sc);
    a[0] = RunEntry{0, RUN_UNMAPPED, a[1].vcn};
    return a;
  }

  // The described part of the source: ss..sf.
  int se = sc - 1;
  int ss = 0;
  while (ss < se && s[ss].lcn < RUN_HOLE) ++ss;
  if (ss == se) return fail(EINVAL);
  int sf = se - 1;
  while (s[sf].lcn < RUN_HOLE) --sf;
  bool have_m = s[se].lcn == RUN_END;
  s64 m = s[se].vcn;
  s64 start = s[ss].vcn;
  s64 stop = run_end(s[sf]);
  int n = sf - ss + 1;
  int di_out = 0;

  // The destination element the source starts in (di), found in the same
  // pass that checks the destination.
  int dc = checked_count(d, start, &di_out);
  if (dc < 0) return fail(EINVAL);
  int de = dc - 1;
  int di = di_out;
  bool at_end = di == de;

  bool left = at_end || d[di].lcn < RUN_HOLE || d[di].vcn == start;
  bool right = !at_end && d[di].lcn >= RUN_HOLE &&
               run_end(s[se - 1]) >= run_end(d[di]);
  if (right && have_m && s[se - 1].vcn < run_end(d[di])) right = false;

  // The source may only replace unmapped runs and holes, and only inside
  // the destination element it starts in; only past the last element may it
  // run on. Anything else overlaps real runs or would leave the runlist out
  // of order, and is refused before anything changes.
  if (start < d[0].vcn) return fail(ERANGE);
  if (!at_end) {
    if (d[di].lcn >= 0) return fail(ERANGE);
    s64 dend = run_end(d[di]);
    bool last = di + 1 == de;
    if (right ? (stop < dend || (stop > dend && !last)) : stop > dend)
      return fail(ERANGE);
  }

  // Size the array once, up front, for the most any shape and the end fix
  // need: once it has its room nothing can fail, so the caller's pointer is
  // never left on a moved array with the merge undone.
  int room;
  if (__builtin_add_overflow(dc, n + 2, &room)) return fail(ENOMEM);
  RunEntry* a = runlist_resize(d, dc, room);
  if (a == nullptr) return nullptr;

  const RunEntry* src = s + ss;
  if (left && right)
    shape_over(a, dc, src, n, di);
  else if (left)
    shape_inside(a, dc, src, n, di);
  else if (right)
    shape_after(a, dc, src, n, di);
  else
    shape_split(a, dc, src, n, di);
  std::free(s);

  // Nothing before di changed length, so the terminator lies from there on.
  int t = di > 0 ? di - 1 : 0;
  while (a[t].length != 0) ++t;
  // A terminator left behind the runs before it follows them.
  if (t > 0 && a[t].vcn < run_end(a[t - 1])) a[t].vcn = run_end(a[t - 1]);
  if (have_m && a[t].vcn <= m) {
    if (a[t].vcn == m) {
      a[t].lcn = RUN_END;
    } else if (t > 0 && a[t - 1].lcn == RUN_UNMAPPED) {
      a[t - 1].length += m - a[t].vcn;
      a[t] = RunEntry{m, RUN_END, 0};
    } else {
      a[t] = RunEntry{a[t].vcn, RUN_UNMAPPED, m - a[t].vcn};
      a[t + 1] = RunEntry{m, RUN_END, 0};
    }
  }
  return a;
}

// ---------------------------------------------------------------------------
// Decoding

RunEntry* runlist_from_pairs(int major_version, int cluster_shift,
                             const u8* rec, RunEntry* existing) {
  (void)major_version;
  if (rec == nullptr || cluster_shift < 0 || cluster_shift > 31)
    return fail(EINVAL);
  u32 length = le_u32(rec, AttrHeader::kLength);
  if (length <= AttrHeader::kNonResident) return fail(EIO);
  if (le_u8(rec, AttrHeader::kNonResident) == 0) return fail(EINVAL);
  if (length < AttrHeader::kNonResidentHeaderBytes) return fail(EIO);
  s64 lowest = le_s64(rec, AttrHeader::kLowestVcn);
  if (lowest < 0) return fail(EINVAL);
  s64 highest = le_s64(rec, AttrHeader::kHighestVcn);
  u32 pos = le_u16(rec, AttrHeader::kPairsOffset);
  if (pos >= length) return fail(EIO);

  // First pass: check every pair and count them, so that the array is sized
  // once from bytes that really exist in the record.
  s64 vcn = lowest;
  s64 lcn = 0;
  int pairs = 0;
  for (;;) {
    if (pos >= length) return fail(EIO);  // no closing zero byte
    u8 head = rec[pos];
    if (head == 0) break;
    int l = head & 0x0f;
    int f = head >> 4;
    if (l == 0 || l > 8 || f > 8) return fail(EIO);
    if (!le_fits(length, pos + 1, static_cast<std::size_t>(l) + f))
      return fail(EIO);
    s64 run = read_signed(rec + pos + 1, l);
    if (run <= 0) return fail(EIO);
    if (f != 0) {
      s64 delta = read_signed(rec + pos + 1 + l, f);
      if (__builtin_add_overflow(lcn, delta, &lcn)) return fail(EIO);
      if (lcn < RUN_HOLE) return fail(EIO);
      s64 lcn_end;
      if (lcn >= 0 && __builtin_add_overflow(lcn, run, &lcn_end))
        return fail(EIO);
    }
    if (__builtin_add_overflow(vcn, run, &vcn)) return fail(EIO);
    pos += 1 + l + f;
    ++pairs;
  }
  if (highest != 0 && highest != vcn - 1) return fail(EIO);

  s64 total = -1;
  if (lowest == 0) {
    s64 alloc = le_s64(rec, AttrHeader::kAllocatedSize);
    if (alloc < 0) return fail(EIO);
    total = (alloc >> cluster_shift) +
            ((alloc & ((s64{1} << cluster_shift) - 1)) != 0 ? 1 : 0);
    if (vcn > total) return fail(EIO);
  }
  // Runs beyond the attribute's allocated size, in either loading order:
  // a later extent reaching past a runlist that already ends the
  // attribute, or a first extent whose size ends before runs already
  // loaded. Merged, they would put runs behind the end or a terminator
  // before them.
  if (existing != nullptr) {
    const RunEntry* t = existing;
    while (t->length != 0) ++t;
    if (lowest != 0 ? (t->lcn == RUN_END && vcn > t->vcn) : t->vcn > total)
      return fail(EIO);
  }
  // Byte positions of every cluster must stay representable.
  if (vcn > (INT64_MAX >> cluster_shift) ||
      (total > 0 && total > (INT64_MAX >> cluster_shift)))
    return fail(EIO);

  // Leading unmapped element, the pairs, a trailing filler, the terminator.
  if (pairs > INT_MAX - 3) return fail(EIO);
  int max_count = pairs + 3;
  RunEntry* rl = runlist_resize(nullptr, 0, max_count);
  if (rl == nullptr) return nullptr;

  int k = 0;
  vcn = lowest;
  lcn = 0;
  if (lowest != 0) rl[k++] = RunEntry{0, RUN_UNMAPPED, lowest};
  pos = le_u16(rec, AttrHeader::kPairsOffset);
  while (rec[pos] != 0) {
    int l = rec[pos] & 0x0f;
    int f = rec[pos] >> 4;
    s64 run = read_signed(rec + pos + 1, l);
    RunEntry e{vcn, RUN_HOLE, run};
    if (f != 0) {
      lcn += read_signed(rec + pos + 1 + l, f);
      e.lcn = lcn;
    }
    rl[k++] = e;
    vcn += run;
    pos += 1 + l + f;
  }
  if (lowest == 0) {
    if (vcn < total) {
      rl[k++] = RunEntry{vcn, RUN_UNMAPPED, total - vcn};
      vcn = total;
    }
    rl[k++] = RunEntry{vcn, RUN_END, 0};
  } else {
    rl[k++] = RunEntry{vcn, RUN_UNMAPPED, 0};
  }

  if (existing == nullptr) return rl;
  RunEntry* merged = runlist_combine(existing, rl);
  if (merged == nullptr) {
    int saved = errno;
    std::free(rl);
    errno = saved;
  }
  return merged;
}

RunEntry* runlist_from_pairs_new(const Volume* vol, const u8* rec,
                                 RunEntry* existing) {
  if (vol == nullptr) return fail(EINVAL);
  return runlist_from_pairs(vol->version_major, vol->cluster_shift, rec,
                            existing);
}

// ---------------------------------------------------------------------------
// Lookups, cuts, holes

s64 runlist_lcn_at(const RunEntry* rl, s64 vcn) {
  if (vcn < 0) return RUN_BAD_ARG;
  if (rl == nullptr) return RUN_UNMAPPED;
  if (vcn < rl[0].vcn) return RUN_END;
  int i = 0;
  for (; rl[i].length != 0; ++i) {
    if (vcn < rl[i].vcn + rl[i].length) {
      if (rl[i].lcn < 0) return rl[i].lcn;
      return rl[i].lcn + (vcn - rl[i].vcn);
    }
  }
  return rl[i].lcn < 0 ? rl[i].lcn : RUN_END;
}

int runlist_cut(RunEntry** rl, s64 vcn) {
  if (rl == nullptr || *rl == nullptr || vcn < (*rl)[0].vcn) {
    errno = EINVAL;
    return -1;
  }
  RunEntry* e = *rl;
  while (e->length != 0 && vcn >= e->vcn + e->length) ++e;
  if (e->length == 0) {
    errno = EIO;
    return -1;
  }
  e->length = vcn - e->vcn;
  if (e->length != 0)
    e[1] = RunEntry{vcn, RUN_END, 0};
  else
    e->lcn = RUN_END;
  return 0;
}

int runlist_has_hole(const RunEntry* rl) {
  if (rl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (; rl->length != 0; ++rl) {
    if (rl->lcn == RUN_HOLE) return 1;
    if (rl->lcn < 0) {
      errno = EINVAL;
      return -1;
    }
  }
  return 0;
}

s64 runlist_allocated_bytes(const Volume* vol, const RunEntry* rl) {
  if (vol == nullptr || rl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  s64 clusters = 0;
  for (; rl->length != 0; ++rl) {
    if (rl->lcn == RUN_HOLE) continue;
    if (rl->lcn < 0 || rl->length < 0) {
      errno = EINVAL;
      return -1;
    }
    if (__builtin_add_overflow(clusters, rl->length, &clusters)) {
      errno = EIO;
      return -1;
    }
  }
  if (clusters > (INT64_MAX >> vol->cluster_shift)) {
    errno = EIO;
    return -1;
  }
  return clusters << vol->cluster_shift;
}

// ---------------------------------------------------------------------------
// Mapping-pairs sizing and encoding

int runlist_pairs_width(s64 value) {
  u64 v = static_cast<u64>(value < 0 ? ~value : value);
  if (v <= 0x7f) return 1;
  int n = 1;
  for (v >>= 7; v != 0; v >>= 8) ++n;
  return n;
}

int runlist_pairs_put_value(u8* dst, const u8* last, s64 value) {
  int i = 0;
  for (;;) {
    if (dst + i > last) {
      errno = ENOSPC;
      return -1;
    }
    dst[i++] = static_cast<u8>(value);
    // The remaining value, sign included, is now in the bytes written.
    if (value >= -128 && value <= 127) return i;
    value >>= 8;
  }
}

namespace {

// One pair to write: length, and the LCN field when has_lcn.
struct Pair {
  s64 length;
  bool has_lcn;
  s64 lcn_value;  // delta from the previous LCN written
};

// Walks rl from first_vcn, handing each pair to `emit` (which returns false
// to stop at that element). Returns 0 when the walk reached the terminator,
// 1 when emit stopped it, -1 with errno for a bad runlist.
template <typename Emit>
int walk_pairs(const Volume* vol, const RunEntry* rl, s64 first_vcn,
               const RunEntry** terminator, Emit emit) {
  bool holes_as_lcn = vol->version_major < 3;
  if (first_vcn < rl[0].vcn) {
    errno = EINVAL;
    return -1;
  }
  const RunEntry* e = rl;
  for (;;) {
    if (e->length == 0) break;
    s64 end;
    if (e->length < 0 || __builtin_add_overflow(e->vcn, e->length, &end)) {
      errno = EIO;
      return -1;
    }
    if (first_vcn < end) break;
    ++e;
  }
  if (e->length == 0 && first_vcn > e->vcn) {
    errno = EINVAL;
    return -1;
  }
  s64 prev_lcn = 0;
  bool first = true;
  for (; e->length != 0; ++e) {
    if (e->length < 0 || e->lcn < RUN_HOLE) {
      errno = e->lcn == RUN_UNMAPPED ? EINVAL : EIO;
      return -1;
    }
    s64 offset = first ? first_vcn - e->vcn : 0;
    Pair p{e->length - offset, false, 0};
    s64 lcn = e->lcn;
    if (lcn >= 0 && __builtin_add_overflow(lcn, offset, &lcn)) {
      errno = EIO;
      return -1;
    }
    if (lcn >= 0 || holes_as_lcn) {
      p.has_lcn = true;
      if (__builtin_sub_overflow(lcn, prev_lcn, &p.lcn_value)) {
        errno = EIO;
        return -1;
      }
      // Only a written LCN field moves the base of the next delta.
      prev_lcn = lcn;
    }
    if (!emit(e, p, offset != 0)) return 1;
    first = false;
  }
  *terminator = e;
  return 0;
}

int pair_bytes(const Pair& p) {
  return 1 + runlist_pairs_width(p.length) +
         (p.has_lcn ? runlist_pairs_width(p.lcn_value) : 0);
}

}  // namespace

int runlist_pairs_size(const Volume* vol, const RunEntry* rl, s64 first_vcn,
                       int limit) {
  if (vol == nullptr || first_vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  if (rl == nullptr) {
    if (first_vcn != 0) {
      errno = EINVAL;
      return -1;
    }
    return 1;
  }
  s64 size = 1;
  const RunEntry* term = nullptr;
  int r = walk_pairs(vol, rl, first_vcn, &term,
                     [&](const RunEntry*, const Pair& p, bool partial) {
                       if (!partial && size > limit) return false;
                       size += pair_bytes(p);
                       return true;
                     });
  if (r < 0) return -1;
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

int runlist_pairs_encode(const Volume* vol, u8* dst, int dst_size,
                         const RunEntry* rl, s64 first_vcn,
                         const RunEntry** stop) {
  if (stop != nullptr) *stop = nullptr;
  if (vol == nullptr || dst == nullptr || first_vcn < 0) {
    errno = EINVAL;
    return -1;
  }
  if (rl == nullptr && first_vcn != 0) {
    errno = EINVAL;
    return -1;
  }
  if (dst_size <= 0) {
    errno = ENOSPC;
    return -1;
  }
  if (rl == nullptr) {
    dst[0] = 0;
    return 0;
  }
  // The last byte is kept for the terminating zero.
  int pos = 0;
  const RunEntry* full = nullptr;
  const RunEntry* term = nullptr;
  int r = walk_pairs(
      vol, rl, first_vcn, &term, [&](const RunEntry* e, const Pair& p, bool) {
        int need = pair_bytes(p);
        if (need > dst_size - 1 - pos) {
          full = e;
          return false;
        }
        const u8* last = dst + pos + need - 1;
        int l = runlist_pairs_put_value(dst + pos + 1, last, p.length);
        int f = 0;
        if (p.has_lcn)
          f = runlist_pairs_put_value(dst + pos + 1 + l, last, p.lcn_value);
        dst[pos] = static_cast<u8>((f << 4) | l);
        pos += 1 + l + f;
        return true;
      });
  if (r < 0) return -1;
  dst[pos] = 0;
  if (r == 1) {
    if (stop != nullptr) *stop = full;
    errno = ENOSPC;
    return -1;
  }
  if (stop != nullptr) *stop = term;
  return 0;
}

// ---------------------------------------------------------------------------
// I/O through a runlist

namespace {

struct Transfer {
  const Volume* vol;
  const RunEntry* rl;
  s64 base;  // byte position of the runlist's first element
  s64 pos;
  s64 count;
};

// Device byte position of `ofs` bytes into the real run e, after checking
// that the whole run lies inside the volume. -1 with EIO when it does not.
s64 run_device_pos(const Volume* vol, const RunEntry& e, s64 ofs) {
  s64 end;
  if (e.lcn < 0 || __builtin_add_overflow(e.lcn, e.length, &end) ||
      end > vol->cluster_count || e.lcn > (INT64_MAX >> vol->cluster_shift)) {
    errno = EIO;
    return -1;
  }
  s64 at;
  if (__builtin_add_overflow(e.lcn << vol->cluster_shift, ofs, &at)) {
    errno = EIO;
    return -1;
  }
  return at;
}

// Runs the transfer; io(device position, bytes, buffer offset) returns what
// the device call returned. Bytes done, or -1 with errno when none were.
template <typename Io, typename Hole>
s64 transfer(const Transfer& t, Io io, Hole hole) {
  const Volume* vol = t.vol;
  int shift = vol->cluster_shift;
  const RunEntry* e = t.rl;
  s64 start = t.base;  // byte position of e
  s64 ebytes = 0;
  int err = EIO;
  // Find the element that holds pos.
  for (;; ++e) {
    if (e->length <= 0 || e->length > (INT64_MAX >> shift)) {
      errno = EIO;
      return -1;
    }
    ebytes = e->length << shift;
    s64 end;
    if (__builtin_add_overflow(start, ebytes, &end)) {
      errno = EIO;
      return -1;
    }
    if (t.pos < end) break;
    start = end;
  }
  s64 ofs = t.pos - start;
  s64 done = 0;
  while (done < t.count) {
    if (e->length <= 0 || e->length > (INT64_MAX >> shift)) break;
    ebytes = e->length << shift;
    if (e->lcn < RUN_HOLE) break;
    s64 chunk = ebytes - ofs;
    if (chunk > t.count - done) chunk = t.count - done;
    if (e->lcn == RUN_HOLE) {
      hole(done, chunk);
      done += chunk;
    } else {
      s64 at = run_device_pos(vol, *e, ofs);
      if (at < 0) {
        err = errno;
        break;
      }
      s64 got;
      do {
        got = io(at, chunk, done);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      done += got > chunk ? chunk : got;
      if (got < chunk) break;
    }
    ofs = 0;
    ++e;
  }
  if (done == 0) {
    errno = err;
    return -1;
  }
  return done;
}

}  // namespace

s64 runlist_read(const Volume* vol, const RunEntry* rl, s64 pos, s64 count,
                 void* buf) {
  if (vol == nullptr || vol->device == nullptr || rl == nullptr || pos < 0 ||
      count < 0 || (count > 0 && buf == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  u8* out = static_cast<u8*>(buf);
  return transfer(
      Transfer{vol, rl, 0, pos, count},
      [&](s64 at, s64 n, s64 done) {
        return dev_read_at(vol->device, at, n, out + done);
      },
      [&](s64 done, s64 n) {
        std::memset(out + done, 0, static_cast<std::size_t>(n));
      });
}

s64 runlist_write(const Volume* vol, const RunEntry* rl, s64 rl_pos, s64 pos,
                  s64 count, const void* buf) {
  if (vol == nullptr || vol->device == nullptr || rl == nullptr || rl_pos < 0 ||
      pos < rl_pos || count < 0 || (count > 0 && buf == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  const u8* in = static_cast<const u8*>(buf);
  bool read_only = (vol->state_bits & VS_READ_ONLY) != 0;
  return transfer(
      Transfer{vol, rl, rl_pos, pos, count},
      [&](s64 at, s64 n, s64 done) -> s64 {
        if (read_only) return n;
        return dev_write_at(vol->device, at, n, in + done);
      },
      [](s64, s64) {});
}

}  // namespace oak
