// The test-side volume consistency check.
#include "testing/volume_check.h"

#include <cstring>
#include <set>
#include <sstream>
#include <utility>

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

// Checks a mounted volume against itself by rebuilding, from the MFT records, which clusters are
// mapped and comparing that with $Bitmap, the record bitmap, the free counters and $MFTMirr.
// volume_check loads every record first, then walks base records and the attributes their lists
// name, then extent records, and only after that compares bitmaps, since the map of used clusters
// is complete only then. Findings that merely waste space are kept apart from real problems.
// volume_expected_bitmap does a simpler walk that yields the bitmap the records call for.
constexpr std::size_t kMaxRangeLines = 40;
// Records 12 to 15 are reserved: their bits are set, in use or not.
constexpr s64 kSystemRecords = 16;

// Whole value of a non-resident handle; false when it cannot be read.
bool read_all(AttrHandle* h, std::vector<u8>* out) {
  // A null handle counts as unreadable, which volume_expected_bitmap relies on for a volume
  // without a $Bitmap handle.
  if (!h || h->data_size < 0) return false;
  out->assign(static_cast<std::size_t>(h->data_size), 0);
  s64 done = 0;
  while (done < h->data_size) {
    const s64 got = attr_read_at(h, done, h->data_size - done,
                                 out->data() + done);
    // Zero is a failure too: the value ended before its stated size, and going on would loop
    // forever.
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
      // The first 40 ranges are printed and the rest become one line, so a badly damaged volume
      // stays readable: 45 ranges give 40 lines and "5 more ranges".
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
    // The end is exclusive, which is why add compares it with the next cluster and report prints
    // end - 1.
    s64 start, end;
    std::string owner;
  };
  std::string what_;
  std::vector<Range> ranges_;
};

// Counts over whole bytes, so padding bits at the end of a bitmap count as free when they are
// clear.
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

// Every finding goes into items, and those that are more than leaks also into problems, so a
// caller that tolerates leaks looks at problems alone. Missing handles or unreadable bitmaps end
// the check at once, because nothing after them could be judged.
VolumeFindings volume_check(Volume* vol) {
  VolumeFindings f;
  auto problem = [&f](const std::string& s) {
    f.items.push_back(s);
    f.problems.push_back(s);
  };
  auto leak = [&f](const std::string& s) { f.items.push_back(s); };
  if (!vol || !vol->mft_data || !vol->mft_bitmap || !vol->bitmap_data) {
    problem("volume without $MFT, $MFT:$BITMAP or $Bitmap handles");
    return f;
  }
  std::vector<u8> bitmap, mft_bits;
  if (!read_all(vol->bitmap_data, &bitmap)) {
    problem("$Bitmap cannot be read");
    return f;
  }
  if (!read_all(vol->mft_bitmap, &mft_bits)) {
    problem("$MFT:$BITMAP cannot be read");
    return f;
  }
  const s64 clusters = vol->cluster_count;
  // Guards the later lookups, which index $Bitmap by cluster number without a check of their own.
  // Spare bits are fine: 20 clusters need 3 bytes, which hold 24 bits.
  if (static_cast<s64>(bitmap.size()) * 8 < clusters) {
    problem("$Bitmap holds fewer bits than the volume has clusters");
    return f;
  }
  // One bit per cluster, set when the first runlist that maps it is counted; a second hit on a set
  // bit is how double use is found.
  std::vector<u8> mapped(static_cast<std::size_t>((clusters + 7) / 8), 0);
  RangeList free_but_mapped("mapped but clear in $Bitmap");
  RangeList twice("mapped twice");
  RangeList past_end("mapped past the cluster count");

  const u32 rb = vol->record_bytes;
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  // Every record first: a base's list reaches into records after it.
  std::vector<std::vector<u8>> recs(static_cast<std::size_t>(records));
  std::vector<char> in_use(static_cast<std::size_t>(records), 0);
  for (s64 r = 0; r < records; ++r) {
    const bool bit = r < static_cast<s64>(mft_bits.size()) * 8 &&
                     bitmap_bit_get(mft_bits.data(), r) == 1;
    std::vector<u8>& rec = recs[static_cast<std::size_t>(r)];
    rec.assign(rb, 0);
    // Records are loaded one by one so that an unreadable one does not hide its neighbours. A
    // record that fails here keeps in_use at 0, so no later pass parses its bytes; with its bit
    // clear it is not even reported.
    if (mft_records_load(vol, static_cast<MftRef>(r), 1, rec.data()) != 0 ||
        mft_record_verify(vol, static_cast<MftRef>(r), rec.data()) != 0) {
      if (bit)
        problem("record " + std::to_string(r) +
                " has its bit set but cannot be read");
      continue;
    }
    const bool used = (FileRecord::flags(rec.data()) & FR_IN_USE) != 0;
    in_use[static_cast<std::size_t>(r)] = used;
    if (used && !bit)
      problem("record " + std::to_string(r) +
              " is in use but its $MFT:$BITMAP bit is clear");
    // A set bit without a record in use only wastes the record, hence a leak; the reverse above is
    // a problem, as the record could be handed out again.
    if (!used && bit && r >= kSystemRecords)
      leak("record " + std::to_string(r) +
           " has its $MFT:$BITMAP bit set but is not in use");
  }

  // The attribute records of a record, by offset; false (reported) when
  // one of them is damaged.
  auto attrs_of = [&](s64 r, std::vector<u32>* out) {
    const u8* base = recs[static_cast<std::size_t>(r)].data();
    const u32 used = FileRecord::bytes_in_use(base);
    // The walk ends at the end marker or when fewer than 8 bytes are left for a type and length.
    // The sanity check must come before the length is used to step on.
    for (u32 off = FileRecord::first_attr_offset(base);
         off + 8 <= used && off + 8 <= rb;) {
      const u8* a = base + off;
      if (le_u32(a, 0) == 0xffffffffu) return true;
      if (!attr_record_sane(a, used - off)) {
        problem("record " + std::to_string(r) +
                ": damaged attribute record at " + std::to_string(off));
        return false;
      }
      out->push_back(off);
      off += AttrHeader::length(a);
    }
    return true;
  };
  auto type_text = [](const u8* a) {
    std::ostringstream o;
    o << std::hex << AttrHeader::type(a);
    return o.str();
  };
  // One attribute record that maps what it maps.
  auto count = [&](s64 r, const u8* a, bool listed) {
    if (!AttrHeader::non_resident(a)) return;
    const std::string owner =
        "record " + std::to_string(r) + " type 0x" + type_text(a);
    RunEntry* rl =
        runlist_from_pairs(vol->version_major, vol->cluster_shift, a, nullptr);
    if (!rl) {
      problem(owner + ": mapping pairs do not decode");
      return;
    }
    s64 covered = 0;
    for (const RunEntry* e = rl; e->length != 0; ++e) {
      // Unmapped elements stand for VCNs outside this piece and do not count as covered. Holes,
      // the other negative LCNs, do count but occupy no clusters.
      if (e->lcn == RUN_UNMAPPED) continue;
      covered += e->length;
      if (e->lcn < 0) continue;
      for (s64 c = e->lcn; c < e->lcn + e->length; ++c) {
        if (c >= clusters) {
          past_end.add(c, owner);
          continue;
        }
        // The test has to precede the set, or every cluster would look mapped twice.
        if (bitmap_bit_get(mapped.data(), c)) twice.add(c, owner);
        bitmap_bit_set(mapped.data(), c, 1);
        if (!bitmap_bit_get(bitmap.data(), c)) free_but_mapped.add(c, owner);
      }
    }
    std::free(rl);
    const s64 lowest = AttrHeader::lowest_vcn(a);
    const s64 highest = AttrHeader::highest_vcn(a);
    // The VCN range is inclusive: lowest 0 and highest 7 call for runs of 8 clusters, holes
    // included.
    if (covered != highest + 1 - lowest)
      problem(owner + ": runs cover " + std::to_string(covered) +
              " clusters, VCNs " + std::to_string(lowest) + ".." +
              std::to_string(highest));
    if (lowest == 0 && !listed) {
      const s64 alloc = AttrHeader::allocated_size(a);
      const s64 size = AttrHeader::data_size(a);
      const s64 init = AttrHeader::initialized_size(a);
      // With 4096-byte clusters and highest VCN 7 the allocated size must be 32768, and
      // initialized size <= data size <= allocated size must hold.
      if (alloc != (highest + 1) << vol->cluster_shift || size > alloc ||
          init > size)
        problem(owner + ": sizes " + std::to_string(alloc) + "/" +
                std::to_string(size) + "/" + std::to_string(init) +
                " disagree with " + std::to_string(highest + 1) +
                " mapped clusters");
    }
  };
  // The range test comes first, so any number taken from a reference on disk may be passed in.
  auto is_base = [&](s64 r) {
    return r >= 0 && r < records && in_use[static_cast<std::size_t>(r)] &&
           FileRecord::base_reference(recs[static_cast<std::size_t>(r)].data()) ==
               0;
  };
  // Gives the offset of the attribute with this instance number within record r, or -1 when there
  // is none or the record is damaged.
  auto find_instance = [&](s64 r, u16 instance) -> s64 {
    std::vector<u32> offs;
    if (!attrs_of(r, &offs)) return -1;
    const u8* rec = recs[static_cast<std::size_t>(r)].data();
    for (u32 off : offs)
      if (AttrHeader::instance(rec + off) == instance) return off;
    return -1;
  };

  // (record, offset) of every attribute a base's list names.
  std::set<std::pair<s64, u32>> named;
  for (s64 r = 0; r < records; ++r) {
    if (!is_base(r)) continue;
    const u8* rec = recs[static_cast<std::size_t>(r)].data();
    std::vector<u32> offs;
    if (!attrs_of(r, &offs)) continue;
    const u8* list_attr = nullptr;
    for (u32 off : offs)
      if (AttrHeader::type(rec + off) == AT_ATTRIBUTE_LIST) list_attr = rec + off;
    // Without a list all attributes sit in the base record itself, so each is counted directly and
    // its sizes can be checked.
    if (!list_attr) {
      for (u32 off : offs) count(r, rec + off, false);
      continue;
    }
    const std::string who = "record " + std::to_string(r);
    // The list's own clusters are counted here, because the loop over its entries covers only what
    // they name.
    count(r, list_attr, true);
    const s64 len = attr_record_value_length(list_attr);
    // A length outside 1 to 0x40000 (256 KiB) leaves the buffer empty and is reported below. The
    // file's other attributes then go uncounted, so their clusters also turn up as leaks.
    std::vector<u8> list(len > 0 && len <= 0x40000 ? static_cast<std::size_t>(len)
                                                   : 0);
    if (list.empty() ||
        attr_record_copy_value(vol, list_attr, list.data()) != len) {
      problem(who + ": attribute list cannot be read");
      continue;
    }
    std::set<u32> own;  // the base's attributes its list names
    for (std::size_t off = 0; off < list.size();) {
      const u8* e = list.data() + off;
      // A tail too short for an entry header gets length 0 and fails the next test, so the length
      // field is not read past the buffer and every accepted entry moves the walk forward.
      const u32 elen = list.size() - off >= AlistEntry::kHeaderBytes
                           ? AlistEntry::length(e)
                           : 0;
      if (elen < AlistEntry::kHeaderBytes || elen > list.size() - off) {
        problem(who + ": damaged attribute list entry at " +
                std::to_string(off));
        break;
      }
      off += elen;
      const MftRef ref = AlistEntry::file_ref(e);
      const s64 target = static_cast<s64>(mref_record(ref));
      const std::string what = who + ": list entry type 0x" + [&] {
        std::ostringstream o;
        o << std::hex << AlistEntry::type(e);
        return o.str();
      }() + " vcn " + std::to_string(AlistEntry::lowest_vcn(e)) + " in record " +
                               std::to_string(target);
      // An entry may point at the base itself or at an extent in use whose base reference leads
      // back to r. The bounds test comes first, as the others index by target.
      if (target != r &&
          (target >= records || !in_use[static_cast<std::size_t>(target)] ||
           mref_record(FileRecord::base_reference(
               recs[static_cast<std::size_t>(target)].data())) !=
               static_cast<u64>(r))) {
        problem(what + ": not an extent of this file in use");
        continue;
      }
      const u8* trec = recs[static_cast<std::size_t>(target)].data();
      // A sequence number of 0 in a reference matches any record.
      if (mref_sequence(ref) != 0 &&
          mref_sequence(ref) != FileRecord::sequence(trec)) {
        problem(what + ": sequence number differs");
        continue;
      }
      const s64 at = find_instance(target, AlistEntry::instance(e));
      if (at < 0) {
        problem(what + ": no attribute of its instance");
        continue;
      }
      if (AttrHeader::type(trec + at) != AlistEntry::type(e)) {
        problem(what + ": the attribute of its instance is of another type");
        continue;
      }
      // Two entries that name the same attribute count it once; otherwise its clusters would be
      // reported as mapped twice.
      if (!named.insert({target, static_cast<u32>(at)}).second) continue;
      if (target == r) own.insert(static_cast<u32>(at));
      count(target, trec + at, true);
    }
    // Once a file has a list, each attribute of the base other than the list itself must be named
    // in it.
    for (u32 off : offs)
      if (rec + off != list_attr && !own.count(off))
        problem(who + ": attribute type 0x" + type_text(rec + off) + " at " +
                std::to_string(off) + " is not in its list");
  }
  // Extent records: through their base, unless they have none in use.
  for (s64 r = 0; r < records; ++r) {
    if (!in_use[static_cast<std::size_t>(r)]) continue;
    const u8* rec = recs[static_cast<std::size_t>(r)].data();
    const MftRef base_ref = FileRecord::base_reference(rec);
    if (base_ref == 0) continue;
    const s64 b = static_cast<s64>(mref_record(base_ref));
    std::vector<u32> offs;
    if (!attrs_of(r, &offs)) continue;
    const std::string who = "record " + std::to_string(r);
    if (b == r || !is_base(b) ||
        (mref_sequence(base_ref) != 0 &&
         mref_sequence(base_ref) !=
             FileRecord::sequence(recs[static_cast<std::size_t>(b)].data()))) {
      leak(who + ": extent of no base record in use");
      // Clusters of an orphaned extent are still counted, so one that is clear in $Bitmap or
      // shared with a live file shows up as a problem.
      for (u32 off : offs) count(r, rec + off, true);
      continue;
    }
    // Unnamed attributes of an extent with a valid base are not counted, so clusters only they map
    // are listed as unmapped too. An extent with no attributes gives no finding.
    std::size_t unnamed = 0;
    for (u32 off : offs)
      if (!named.count({r, off})) ++unnamed;
    if (unnamed == offs.size() && !offs.empty())
      leak(who + ": extent that the list of record " + std::to_string(b) +
           " does not name");
    else if (unnamed)
      leak(who + ": " + std::to_string(unnamed) +
           " attributes the list of record " + std::to_string(b) +
           " does not name");
  }
  RangeList unmapped("set in $Bitmap but mapped by no runlist");
  for (s64 c = 0; c < clusters; ++c)
    if (bitmap_bit_get(bitmap.data(), c) &&
        !bitmap_bit_get(mapped.data(), c))
      unmapped.add(c, "");
  {
    // The first three kinds can lead to lost data and are problems; clusters that are set but
    // unmapped are only leaks. The list is cleared in between so that the first group is not
    // reported again as leaks.
    std::vector<std::string> found;
    free_but_mapped.report(&found);
    twice.report(&found);
    past_end.report(&found);
    for (const std::string& s : found) problem(s);
    found.clear();
    unmapped.report(&found);
    for (const std::string& s : found) leak(s);
  }

  const s64 free_clusters = clear_bits(bitmap);
  if (vol->free_cluster_total != free_clusters)
    problem("free_cluster_total " + std::to_string(vol->free_cluster_total) +
            ", $Bitmap has " + std::to_string(free_clusters) + " clear bits");
  // Room allocated to the record bitmap beyond its data size counts as free records, 8 per byte:
  // allocated 4096 and data size 8 add 8 * 4088 = 32704.
  const s64 free_records =
      clear_bits(mft_bits) +
      8 * (vol->mft_bitmap->allocated_size - vol->mft_bitmap->data_size);
  if (vol->free_record_total != free_records)
    problem("free_record_total " + std::to_string(vol->free_record_total) +
            ", expected " + std::to_string(free_records));

  if (vol->mirror_data) {
    std::vector<u8> a(rb), b(rb);
    // Compares the copies byte for byte, up to the mirror's record count or the number of
    // initialized records, whichever is smaller.
    for (s64 r = 0; r < vol->mirror_records && r < records; ++r) {
      const s64 pos = r * rb;
      if (attr_read_at(vol->mft_data, pos, rb, a.data()) != rb ||
          attr_read_at(vol->mirror_data, pos, rb, b.data()) != rb) {
        problem("record " + std::to_string(r) +
                ": $MFT or $MFTMirr copy cannot be read");
        continue;
      }
      if (a != b)
        problem("record " + std::to_string(r) + ": $MFTMirr differs from $MFT");
    }
  } else {
    problem("no $MFTMirr handle");
  }
  return f;
}

// Builds the bitmap from every readable record in use, base or extent, without consulting
// attribute lists, so attributes a list fails to name are marked here though volume_check leaves
// them out. On false, `out` is untouched.
bool volume_expected_bitmap(Volume* vol, std::vector<u8>* out) {
  std::vector<u8> bitmap;
  if (!vol || !vol->mft_data || !read_all(vol->bitmap_data, &bitmap))
    return false;
  out->assign(bitmap.size(), 0);
  const s64 bits = static_cast<s64>(out->size()) * 8;
  // Bits past the last cluster are set so they can't pass for free space: 20 clusters in a 3-byte
  // bitmap set bits 20 to 23.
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
      // The step comes before the tests below, so that each `continue` moves on to the next
      // attribute.
      off += AttrHeader::length(a);
      if (!AttrHeader::non_resident(a)) continue;
      RunEntry* rl =
          runlist_from_pairs(vol->version_major, vol->cluster_shift, a, nullptr);
      if (!rl) continue;
      for (const RunEntry* e = rl; e->length != 0; ++e) {
        // Holes and unmapped elements have negative LCNs and own no clusters; the loop below cuts
        // runs off at the cluster count.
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
