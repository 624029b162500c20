// Mapping pairs from hostile records: every input decodes to a well-formed
// runlist or fails with EIO (EINVAL only for a negative lowest VCN); a
// failed merge leaves the caller's runlist as it was; a fully mapped
// runlist encodes and decodes back unchanged on both volume versions.
//
// Input: byte 0 picks the cluster shift and options, bytes 1..24 are the
// lowest VCN, highest VCN and allocated size of the first record, the rest
// is mapping pairs. An optional 0xFF 0xFE 0xFD marker splits off a second
// record (8 bytes of lowest VCN, then its pairs) that is merged into the
// first. Whatever decodes is then read and written through, on a small
// volume whose device traps any transfer that leaves it: hostile LCNs must
// never reach outside the volume.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/attr_header.h"
#include "core/device.h"
#include "core/le.h"
#include "core/runlist.h"
#include "core/volume.h"

using namespace oak;

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}

std::vector<u8> record(s64 lowest, s64 highest, s64 allocated, const u8* pairs,
                       std::size_t n, u16 pairs_offset) {
  // Exactly the record's bytes, so that any read past them is caught.
  std::vector<u8> rec(0x40 + n, 0);
  le_put_u32(rec.data(), AttrHeader::kType, 0x80);
  le_put_u32(rec.data(), AttrHeader::kLength, static_cast<u32>(rec.size()));
  rec[AttrHeader::kNonResident] = 1;
  le_put_s64(rec.data(), AttrHeader::kLowestVcn, lowest);
  le_put_s64(rec.data(), AttrHeader::kHighestVcn, highest);
  le_put_u16(rec.data(), AttrHeader::kPairsOffset, pairs_offset);
  le_put_s64(rec.data(), AttrHeader::kAllocatedSize, allocated);
  if (n != 0) std::memcpy(rec.data() + 0x40, pairs, n);
  return rec;
}

std::vector<RunEntry> elements(const RunEntry* rl) {
  std::vector<RunEntry> v;
  for (;; ++rl) {
    v.push_back(*rl);
    if (rl->length == 0) break;
  }
  return v;
}

// In order and contiguous from VCN 0, positive lengths, LCNs that are real,
// holes or unmapped, a proper terminator, nothing that overflows.
void check_well_formed(const RunEntry* rl, int shift) {
  s64 vcn = 0;
  for (; rl->length != 0; ++rl) {
    s64 end;
    if (rl->vcn != vcn) broken("not contiguous");
    if (rl->length < 0) broken("negative length");
    if (__builtin_add_overflow(rl->vcn, rl->length, &end))
      broken("vcn overflow");
    if (rl->lcn < RUN_HOLE && rl->lcn != RUN_UNMAPPED) broken("bad lcn");
    if (rl->lcn >= 0 && __builtin_add_overflow(rl->lcn, rl->length, &end))
      broken("lcn overflow");
    vcn = rl->vcn + rl->length;
  }
  if (rl->vcn != vcn) broken("terminator out of place");
  if (rl->lcn != RUN_END && rl->lcn != RUN_UNMAPPED) broken("bad terminator");
  if (vcn > (INT64_MAX >> shift)) broken("byte position overflow");
}

// A volume of kIoClusters clusters whose device lets no transfer leave it.
constexpr s64 kIoClusters = 64;
s64 g_volume_bytes = 0;

void inside_volume(s64 count, s64 offset) {
  s64 end;
  if (count < 0 || offset < 0 || __builtin_add_overflow(offset, count, &end) ||
      end > g_volume_bytes)
    broken("transfer outside the volume");
}

s64 io_pread(Device*, void* buf, s64 count, s64 offset) {
  inside_volume(count, offset);
  std::memset(buf, 0xA5, static_cast<std::size_t>(count));
  return count;
}

s64 io_pwrite(Device*, const void*, s64 count, s64 offset) {
  inside_volume(count, offset);
  return count;
}

const DeviceOps kIoOps = {nullptr, nullptr, nullptr, nullptr, nullptr, io_pread,
                          io_pwrite, nullptr, nullptr, nullptr, nullptr};

// Reads and writes through rl at a few places; results stay within what was
// asked, and no transfer leaves the volume.
void transfer_through(const RunEntry* rl, int shift, const u8* data) {
  Device dev{};
  dev.ops = &kIoOps;
  Volume vol{};
  vol.device = &dev;
  vol.version_major = 3;
  vol.cluster_shift = static_cast<u8>(shift);
  vol.cluster_bytes = 1u << shift;
  vol.cluster_count = kIoClusters;
  g_volume_bytes = kIoClusters << shift;
  const s64 cluster = s64{1} << shift;
  // Several runs at small cluster sizes, and cheap at large ones.
  std::vector<u8> buf(
      static_cast<std::size_t>(std::min<s64>(4 * cluster, 16384)));
  const s64 count = static_cast<s64>(buf.size());
  for (s64 pos : {s64{0}, static_cast<s64>(le_u16(data, 1)) * 7,
                  static_cast<s64>(data[3]) * cluster - 1}) {
    if (pos < 0) continue;
    s64 r = runlist_read(&vol, rl, pos, count, buf.data());
    if (r < -1 || r > count) broken("read result out of range");
    r = runlist_write(&vol, rl, 0, pos, count, buf.data());
    if (r < -1 || r > count) broken("write result out of range");
  }
}

// A merge puts the source's described runs (its holes and real runs) in
// place and leaves the rest of the destination as it was: at every VCN the
// source describes, the result answers as the source; at every other VCN
// below the destination's old end, as the destination did.
void check_merge(const std::vector<RunEntry>& dst, const std::vector<u8>& rec,
                 int shift, const RunEntry* merged) {
  RunEntry* src = runlist_from_pairs(3, shift, rec.data(), nullptr);
  if (src == nullptr) broken("source decodes only inside the merge");
  std::vector<RunEntry> s = elements(src);
  std::free(src);
  s64 start = -1, stop = -1;
  for (const RunEntry& e : s) {
    if (e.length == 0 || e.lcn < RUN_HOLE) continue;
    if (start < 0) start = e.vcn;
    stop = e.vcn + e.length;
  }
  const s64 dst_end = dst.back().vcn;
  std::vector<s64> probes;
  const std::vector<RunEntry>* lists[] = {&dst, &s};
  for (const auto* list : lists) {
    // Every element's edges, or those of about 64 spread over a long list
    // (each lookup walks the list).
    const std::size_t step = list->size() / 64 + 1;
    for (std::size_t i = 0; i < list->size(); i += step) {
      const RunEntry& e = (*list)[i];
      for (s64 v : {e.vcn - 1, e.vcn, e.vcn + e.length / 2,
                    e.vcn + e.length - 1})
        if (v >= 0) probes.push_back(v);
    }
  }
  for (s64 v : probes) {
    const s64 got = runlist_lcn_at(merged, v);
    if (v >= start && v < stop) {
      if (got != runlist_lcn_at(s.data(), v)) broken("merge lost a source run");
    } else if (v < dst_end) {
      if (got != runlist_lcn_at(dst.data(), v))
        broken("merge changed the destination outside the source");
    }
  }
}

bool fully_mapped(const RunEntry* rl) {
  for (; rl->length != 0; ++rl)
    if (rl->lcn == RUN_UNMAPPED) return false;
  return true;
}

void round_trip(const RunEntry* rl, int shift) {
  for (int version : {3, 1}) {
    Volume vol{};
    vol.version_major = static_cast<u8>(version);
    vol.cluster_shift = static_cast<u8>(shift);
    int size = runlist_pairs_size(&vol, rl, 0, 1 << 20);
    if (size < 0) {
      // Version 1 writes holes as LCN fields; a delta from -1 to a huge
      // LCN may not fit in 64 bits.
      if (errno != EIO || version != 1) broken("size failed");
      continue;
    }
    if (size > (1 << 20)) continue;
    std::vector<u8> pairs(static_cast<std::size_t>(size));
    const RunEntry* stop = nullptr;
    if (runlist_pairs_encode(&vol, pairs.data(), size, rl, 0, &stop) != 0)
      broken("encode of the measured size failed");
    if (stop == nullptr || stop->length != 0) broken("stop not terminator");
    s64 end = stop->vcn;
    std::vector<u8> rec =
        record(0, end - 1, end << shift, pairs.data(), pairs.size(), 0x40);
    RunEntry* back = runlist_from_pairs(version, shift, rec.data(), nullptr);
    if (back == nullptr) broken("re-decode failed");
    std::vector<RunEntry> a = elements(rl), b = elements(back);
    // The original ends in RUN_END (first extent) like the copy.
    if (a.size() != b.size()) broken("round trip changed the count");
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) broken("round trip changed an element");
    std::free(back);
    // A small buffer stops cleanly with a terminated prefix.
    if (size > 2) {
      std::vector<u8> small(static_cast<std::size_t>(size / 2));
      errno = 0;
      int r = runlist_pairs_encode(
          &vol, small.data(), static_cast<int>(small.size()), rl, 0, &stop);
      if (r != -1 || errno != ENOSPC) broken("small buffer not ENOSPC");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 25) return 0;
  int shift = 9 + (data[0] & 7);
  bool odd_offset = (data[0] & 0x80) != 0;
  s64 lowest = le_s64(data, 1);
  s64 highest = le_s64(data, 9);
  s64 allocated = le_s64(data, 17);
  if (data[0] & 0x40) {
    // Keep the sizes plausible so that deeper paths are reached often.
    lowest &= 0xff;
    if (data[0] & 0x20) lowest = 0;
    highest &= 0xffff;
    allocated &= 0xffffff;
  }
  const u8* pairs = data + 25;
  std::size_t n = size - 25;
  const u8* second = nullptr;
  std::size_t second_n = 0;
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    if (pairs[i] == 0xFF && pairs[i + 1] == 0xFE && pairs[i + 2] == 0xFD) {
      second = pairs + i + 3;
      second_n = n - i - 3;
      n = i;
      break;
    }
  }
  u16 offset = odd_offset ? static_cast<u16>(0x20 + (data[0] & 0x1f)) : 0x40;
  std::vector<u8> rec = record(lowest, highest, allocated, pairs, n, offset);

  errno = 0;
  RunEntry* rl = runlist_from_pairs(3, shift, rec.data(), nullptr);
  if (rl == nullptr) {
    if (!(errno == EIO || (errno == EINVAL && lowest < 0)))
      broken("decode failed without EIO");
    return 0;
  }
  check_well_formed(rl, shift);
  if (lowest == 0 && fully_mapped(rl)) round_trip(rl, shift);

  // Lookups and a cut never leave the runlist.
  std::vector<RunEntry> before = elements(rl);
  s64 end = before.back().vcn;
  for (s64 v : {s64{0}, lowest, end / 2, end - 1, end, end + 1}) {
    s64 lcn = runlist_lcn_at(rl, v);
    if (lcn < RUN_BAD_ARG) broken("lookup out of range");
  }

  if (second != nullptr && second_n >= 8) {
    s64 lowest2 = le_s64(second, 0) & 0xffff;
    const u8* p2 = second + 8;
    std::size_t n2 = second_n - 8;
    // Its highest VCN is left 0, which every decode accepts.
    std::vector<u8> rec2 = record(lowest2, 0, allocated, p2, n2, 0x40);
    errno = 0;
    RunEntry* merged = runlist_from_pairs(3, shift, rec2.data(), rl);
    if (merged == nullptr) {
      if (errno != EIO && errno != EINVAL && errno != ERANGE)
        broken("merge failed with an unexpected errno");
      std::vector<RunEntry> after = elements(rl);
      if (after.size() != before.size()) broken("failed merge changed count");
      for (std::size_t i = 0; i < after.size(); ++i)
        if (!(after[i] == before[i])) broken("failed merge changed runlist");
    } else {
      check_merge(before, rec2, shift, merged);
      rl = merged;
      check_well_formed(rl, shift);
      // Once a first extent is in, the runlist ends the attribute: with
      // RUN_END, at the end a runlist that already had one kept.
      const RunEntry end_after = elements(rl).back();
      if (before.back().lcn == RUN_END && !(end_after == before.back()))
        broken("merge moved the attribute's end");
      if (lowest2 == 0 && end_after.lcn != RUN_END)
        broken("first extent merged without the end marker");
    }
  }

  transfer_through(rl, shift, data);

  s64 now_end = elements(rl).back().vcn;
  if (now_end > 0) {
    RunEntry* cut = rl;
    if (runlist_cut(&cut, now_end / 2) != 0) broken("cut inside failed");
    check_well_formed(cut, shift);
  }
  std::free(rl);
  return 0;
}
