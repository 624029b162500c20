// The test-side volume consistency check.
#include "testing/volume_check.h"

#include <cstring>
#include <sstream>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/mft_io.h"
#include "core/attr_header.h"
#include "core/bitmap.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak::testing {

namespace {

constexpr std::size_t kMaxRangeLines = 40;
// Records 12 to 15 are reserved: their bits are set, in use or not.
constexpr s64 kSystemRecords = 16;

// Whole value of a non-resident handle; false when it cannot be read.
bool read_all(AttrHandle* h, std::vector<u8>* out) {
  if (!h || h->data_size < 0) return false;
  out->assign(static_cast<std::size_t>(h->data_size), 0);
  s64 done = 0;
  while (done < h->data_size) {
    const s64 got = attr_read_at(h, done, h->data_size - done,
                                 out->data() + done);
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

// Collects cluster numbers of one kind of finding into ranges.
class RangeList {
 public:
  explicit RangeList(std::string what) : what_(std::move(what)) {}
  void add(s64 lcn, const std::string& owner) {
    if (!ranges_.empty() && ranges_.back().end == lcn &&
        ranges_.back().owner == owner) {
      ++ranges_.back().end;
      return;
    }
    ranges_.push_back({lcn, lcn + 1, owner});
  }
  void report(std::vector<std::string>* items) const {
    std::size_t shown = 0;
    for (const Range& r : ranges_) {
      if (shown++ == kMaxRangeLines) {
        items->push_back(what_ + ": " +
                         std::to_string(ranges_.size() - kMaxRangeLines) +
                         " more ranges");
        break;
      }
      std::ostringstream o;
      o << what_ << ": clusters " << r.start << ".." << r.end - 1;
      if (!r.owner.empty()) o << " (" << r.owner << ")";
      items->push_back(o.str());
    }
  }

 private:
  struct Range {
    s64 start, end;
    std::string owner;
  };
  std::string what_;
  std::vector<Range> ranges_;
};

s64 clear_bits(const std::vector<u8>& bytes) {
  s64 n = 0;
  for (u8 b : bytes) n += 8 - __builtin_popcount(b);
  return n;
}

}  // namespace

std::string VolumeFindings::text() const {
  std::string s;
  for (const std::string& i : items) s += i + "\n";
  return s;
}

VolumeFindings volume_check(Volume* vol) {
  VolumeFindings f;
  auto& items = f.items;
  if (!vol || !vol->mft_data || !vol->mft_bitmap || !vol->bitmap_data) {
    items.push_back("volume without $MFT, $MFT:$BITMAP or $Bitmap handles");
    return f;
  }
  std::vector<u8> bitmap, mft_bits;
  if (!read_all(vol->bitmap_data, &bitmap)) {
    items.push_back("$Bitmap cannot be read");
    return f;
  }
  if (!read_all(vol->mft_bitmap, &mft_bits)) {
    items.push_back("$MFT:$BITMAP cannot be read");
    return f;
  }
  const s64 clusters = vol->cluster_count;
  if (static_cast<s64>(bitmap.size()) * 8 < clusters) {
    items.push_back("$Bitmap holds fewer bits than the volume has clusters");
    return f;
  }
  std::vector<u8> mapped(static_cast<std::size_t>((clusters + 7) / 8), 0);
  RangeList free_but_mapped("mapped but clear in $Bitmap");
  RangeList twice("mapped twice");
  RangeList past_end("mapped past the cluster count");

  const u32 rb = vol->record_bytes;
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  std::vector<u8> rec(rb);
  for (s64 r = 0; r < records; ++r) {
    const bool bit = r < static_cast<s64>(mft_bits.size()) * 8 &&
                     bitmap_bit_get(mft_bits.data(), r) == 1;
    if (mft_records_load(vol, static_cast<MftRef>(r), 1, rec.data()) != 0 ||
        mft_record_verify(vol, static_cast<MftRef>(r), rec.data()) != 0) {
      if (bit)
        items.push_back("record " + std::to_string(r) +
                        " has its bit set but cannot be read");
      continue;
    }
    const bool in_use = (FileRecord::flags(rec.data()) & FR_IN_USE) != 0;
    if (in_use && !bit)
      items.push_back("record " + std::to_string(r) +
                      " is in use but its $MFT:$BITMAP bit is clear");
    if (!in_use && bit && r >= kSystemRecords)
      items.push_back("record " + std::to_string(r) +
                      " has its $MFT:$BITMAP bit set but is not in use");
    if (!in_use) continue;
    const u8* base = rec.data();
    const u32 used = FileRecord::bytes_in_use(base);
    bool has_alist = false;
    for (u32 off = FileRecord::first_attr_offset(base);
         off + 8 <= used && off + 8 <= rb;) {
      if (le_u32(base, off) == AT_ATTRIBUTE_LIST) has_alist = true;
      if (le_u32(base, off) == 0xffffffffu) break;
      const u32 len = le_u32(base, off + 4);
      if (len == 0 || off + len > used) break;
      off += len;
    }
    if (FileRecord::base_reference(base) != 0) has_alist = true;
    for (u32 off = FileRecord::first_attr_offset(base); off + 8 <= used;) {
      const u8* a = base + off;
      if (le_u32(a, 0) == 0xffffffffu) break;
      if (!attr_record_sane(a, used - off)) {
        items.push_back("record " + std::to_string(r) +
                        ": damaged attribute record at " + std::to_string(off));
        break;
      }
      const u32 len = AttrHeader::length(a);
      off += len;
      if (!AttrHeader::non_resident(a)) continue;
      const std::string owner = "record " + std::to_string(r) + " type 0x" +
                                [&] {
                                  std::ostringstream o;
                                  o << std::hex << AttrHeader::type(a);
                                  return o.str();
                                }();
      RunEntry* rl =
          runlist_from_pairs(vol->version_major, vol->cluster_shift, a, nullptr);
      if (!rl) {
        items.push_back(owner + ": mapping pairs do not decode");
        continue;
      }
      s64 covered = 0;
      for (const RunEntry* e = rl; e->length != 0; ++e) {
        if (e->lcn == RUN_UNMAPPED) continue;
        covered += e->length;
        if (e->lcn < 0) continue;
        for (s64 c = e->lcn; c < e->lcn + e->length; ++c) {
          if (c >= clusters) {
            past_end.add(c, owner);
            continue;
          }
          if (bitmap_bit_get(mapped.data(), c)) twice.add(c, owner);
          bitmap_bit_set(mapped.data(), c, 1);
          if (!bitmap_bit_get(bitmap.data(), c)) free_but_mapped.add(c, owner);
        }
      }
      std::free(rl);
      const s64 lowest = AttrHeader::lowest_vcn(a);
      const s64 highest = AttrHeader::highest_vcn(a);
      if (covered != highest + 1 - lowest)
        items.push_back(owner + ": runs cover " + std::to_string(covered) +
                        " clusters, VCNs " + std::to_string(lowest) + ".." +
                        std::to_string(highest));
      if (lowest == 0 && !has_alist) {
        const s64 alloc = AttrHeader::allocated_size(a);
        const s64 size = AttrHeader::data_size(a);
        const s64 init = AttrHeader::initialized_size(a);
        if (alloc != (highest + 1) << vol->cluster_shift || size > alloc ||
            init > size)
          items.push_back(owner + ": sizes " + std::to_string(alloc) + "/" +
                          std::to_string(size) + "/" + std::to_string(init) +
                          " disagree with " + std::to_string(highest + 1) +
                          " mapped clusters");
      }
    }
  }
  RangeList unmapped("set in $Bitmap but mapped by no runlist");
  for (s64 c = 0; c < clusters; ++c)
    if (bitmap_bit_get(bitmap.data(), c) &&
        !bitmap_bit_get(mapped.data(), c))
      unmapped.add(c, "");
  free_but_mapped.report(&items);
  twice.report(&items);
  past_end.report(&items);
  unmapped.report(&items);

  const s64 free_clusters = clear_bits(bitmap);
  if (vol->free_cluster_total != free_clusters)
    items.push_back("free_cluster_total " +
                    std::to_string(vol->free_cluster_total) + ", $Bitmap has " +
                    std::to_string(free_clusters) + " clear bits");
  const s64 free_records =
      clear_bits(mft_bits) +
      8 * (vol->mft_bitmap->allocated_size - vol->mft_bitmap->data_size);
  if (vol->free_record_total != free_records)
    items.push_back("free_record_total " +
                    std::to_string(vol->free_record_total) + ", expected " +
                    std::to_string(free_records));

  if (vol->mirror_data) {
    std::vector<u8> a(rb), b(rb);
    for (s64 r = 0; r < vol->mirror_records && r < records; ++r) {
      const s64 pos = r * rb;
      if (attr_read_at(vol->mft_data, pos, rb, a.data()) != rb ||
          attr_read_at(vol->mirror_data, pos, rb, b.data()) != rb) {
        items.push_back("record " + std::to_string(r) +
                        ": $MFT or $MFTMirr copy cannot be read");
        continue;
      }
      if (a != b)
        items.push_back("record " + std::to_string(r) +
                        ": $MFTMirr differs from $MFT");
    }
  } else {
    items.push_back("no $MFTMirr handle");
  }
  return f;
}

bool volume_expected_bitmap(Volume* vol, std::vector<u8>* out) {
  std::vector<u8> bitmap;
  if (!vol || !vol->mft_data || !read_all(vol->bitmap_data, &bitmap))
    return false;
  out->assign(bitmap.size(), 0);
  const s64 bits = static_cast<s64>(out->size()) * 8;
  for (s64 c = vol->cluster_count; c < bits; ++c)
    bitmap_bit_set(out->data(), c, 1);
  const u32 rb = vol->record_bytes;
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  std::vector<u8> rec(rb);
  for (s64 r = 0; r < records; ++r) {
    if (mft_records_load(vol, static_cast<MftRef>(r), 1, rec.data()) != 0 ||
        mft_record_verify(vol, static_cast<MftRef>(r), rec.data()) != 0 ||
        !(FileRecord::flags(rec.data()) & FR_IN_USE))
      continue;
    const u8* base = rec.data();
    const u32 used = FileRecord::bytes_in_use(base);
    for (u32 off = FileRecord::first_attr_offset(base); off + 8 <= used;) {
      const u8* a = base + off;
      if (le_u32(a, 0) == 0xffffffffu || !attr_record_sane(a, used - off))
        break;
      off += AttrHeader::length(a);
      if (!AttrHeader::non_resident(a)) continue;
      RunEntry* rl =
          runlist_from_pairs(vol->version_major, vol->cluster_shift, a, nullptr);
      if (!rl) continue;
      for (const RunEntry* e = rl; e->length != 0; ++e) {
        if (e->lcn < 0) continue;
        for (s64 c = e->lcn; c < e->lcn + e->length && c < vol->cluster_count;
             ++c)
          bitmap_bit_set(out->data(), c, 1);
      }
      std::free(rl);
    }
  }
  return true;
}

}  // namespace oak::testing
