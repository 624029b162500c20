// The damage harness: the raw patches of an image, the fixture per
// geometry and the five checks (see damage_fixture.h).
#include "testing/damage_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/dir.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "core/boot.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/objid_store.h"
#include "security/reparse_store.h"
#include "security/view_index.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

namespace oak::testing {

// Decodes UTF-8 by the lead byte: below 0x80 one byte, 110xxxxx two, anything else three. The
// bytes E4 B8 80 join to the single unit 0x4E00. A sequence cut off by the end of the string stops
// the conversion, and the units decoded so far are returned.
std::vector<u16> damage_utf16(const std::string& s) {
  std::vector<u16> out;
  for (std::size_t i = 0; i < s.size();) {
    const u8 c = static_cast<u8>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      out.push_back(static_cast<u16>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if (i + 2 < s.size()) {
      out.push_back(static_cast<u16>(
          ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      break;
    }
  }
  return out;
}

// Code points run on from 0x4E00 + first and wrap within 0x4E00 to 0x9DFF. Each takes three bytes
// in UTF-8 but one unit in UTF-16, so 255 units make a 765-byte string that still fits the
// 255-unit limit of a file name.
std::string damage_cjk_name(int units, int first) {
  std::string s;
  for (int k = 0; k < units; ++k) {
    const u32 cp = 0x4E00 + static_cast<u32>(first + k) % 0x5000;
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Unpacks the mapping pairs of the non-resident attribute at attr. Counting starts at the
// attribute's own lowest VCN (offset 0x10), so a later piece of a split attribute keeps its place.
// A hole becomes a run with LCN -1. The bytes 21 04 00 01 00 give one run of 4 clusters at LCN
// 0x100.
std::vector<DamageRun> damage_decode_runs(const std::vector<u8>& rec,
                                          std::size_t attr) {
  std::vector<DamageRun> runs;
  if (!le_fits(rec.size(), attr, 0x40)) return runs;
  std::size_t p = attr + le_u16(rec.data(), attr + dmg::kAttrPairsOffset);
  const std::size_t end = attr + le_u32(rec.data(), attr + dmg::kAttrLength);
  s64 vcn = le_s64(rec.data(), attr + 0x10);
  s64 lcn = 0;
  while (p < end && p < rec.size() && rec[p]) {
    const unsigned nl = rec[p] & 0xF, no = rec[p] >> 4;
    // A header with no length, a field over 8 bytes or fields past the record voids the whole
    // list, so a caller sees no mapping rather than half of one.
    if (!nl || nl > 8 || no > 8 || p + 1 + nl + no > rec.size()) return {};
    s64 len = 0;
    for (unsigned i = 0; i < nl; ++i) len |= s64{rec[p + 1 + i]} << (8 * i);
    if (rec[p + nl] & 0x80) len -= s64{1} << (8 * nl);
    if (no) {
      s64 delta = 0;
      for (unsigned i = 0; i < no; ++i)
        delta |= s64{rec[p + 1 + nl + i]} << (8 * i);
      // Offsets are signed and relative to the previous run's LCN. The single byte F0 is 240 - 256
      // = -16, so after LCN 0x100 the next run starts at 0xF0. An eight-byte offset already fills
      // the s64 and needs no sign extension.
      if (rec[p + nl + no] & 0x80 && no < 8) delta -= s64{1} << (8 * no);
      lcn += delta;
      runs.push_back({vcn, lcn, len});
    } else {
      runs.push_back({vcn, -1, len});
    }
    vcn += len;
    p += 1 + nl + no;
  }
  return runs;
}

DamageImage::DamageImage(const TempFile& img)
    : img_(img), geo_(image_geometry(img)) {
  // The MFT mirror holds four records, or as many as fill one cluster when that is more. With
  // 1024-byte records, 4096-byte clusters give 4 and 64 KiB clusters give 64.
  mirror_records_ = 4 * geo_.record_bytes < geo_.cluster_bytes
                        ? geo_.cluster_bytes / geo_.record_bytes
                        : 4;
}

// Applies fn to record n and, when the mirror holds it, to the second copy as well; changing one
// alone would add a mismatch the case did not ask for. fn then runs twice and must do the same
// each time.
bool DamageImage::edit_record(s64 n,
                              const std::function<void(std::vector<u8>&)>& fn) {
  if (!testing::edit_record(img_, n, fn)) return false;
  if (n < mirror_records_ && !testing::edit_record(img_, n, fn, 1))
    return false;
  return true;
}

// Makes the fixup check of the record fail, in the mirror copy too. The last two bytes of a sector
// must match the record's update sequence number, and flipping bits in one of them at the end of
// the first sector breaks that match.
bool DamageImage::tear_record(s64 n) {
  for (int copy = 0; copy < (n < mirror_records_ ? 2 : 1); ++copy) {
    const s64 at = record_offset(img_, n, copy) + geo_.sector_bytes - 2;
    std::vector<u8> two = img_.read(at, 2);
    two[0] ^= 0x5A;
    img_.write(at, two.data(), 2);
  }
  return true;
}

// Offset in rec of the first attribute with this type and exactly this name, or -1. Names are
// compared unit by unit without case folding, and an empty name matches only an unnamed attribute.
// The walk ends at the end mark, at a length below 0x18, which could keep it in place, or at one
// that leaves the record.
s64 DamageImage::find_attr(const std::vector<u8>& rec, u32 type,
                           const std::vector<u16>& name) {
  if (rec.size() < 0x30) return -1;
  std::size_t off = le_u16(rec.data(), dmg::kRecFirstAttr);
  while (le_fits(rec.size(), off, 0x18)) {
    const u32 t = le_u32(rec.data(), off);
    const u32 len = le_u32(rec.data(), off + dmg::kAttrLength);
    if (t == 0xFFFFFFFF || len < 0x18 || !le_fits(rec.size(), off, len))
      break;
    if (t == type && rec[off + dmg::kAttrNameLength] == name.size()) {
      const std::size_t no = le_u16(rec.data(), off + dmg::kAttrNameOffset);
      bool same = le_fits(rec.size(), off + no, 2 * name.size());
      for (std::size_t i = 0; same && i < name.size(); ++i)
        same = le_u16(rec.data(), off + no + 2 * i) == name[i];
      if (same) return static_cast<s64>(off);
    }
    off += len;
  }
  return -1;
}

// Tells which record carries the beginning of an attribute. The base record answers when it has
// the attribute or has no attribute list (type 0x20); otherwise the list is searched. Reading the
// list through attr_value comes back here with type 0x20, which the base record does have, so the
// recursion ends at once.
s64 DamageImage::holder(s64 base, u32 type,
                        const std::vector<u16>& name) const {
  const std::vector<u8> rec = record(base);
  if (find_attr(rec, type, name) >= 0 || find_attr(rec, 0x20) < 0)
    return base;
  const std::vector<u8> list = attr_value(base, 0x20);
  for (std::size_t at = 0; le_fits(list.size(), at, 0x1A);) {
    const u16 len = le_u16(list.data(), at + 4);
    const u8 nlen = list[at + 6], noff = list[at + 7];
    if (len < 0x1A || !le_fits(list.size(), at, len) ||
        !le_fits(len, noff, 2u * nlen))
      break;
    // A split attribute has one list entry per piece. The one with lowest VCN 0 is wanted, because
    // the first piece holds the sizes.
    bool same = le_u32(list.data(), at) == type && nlen == name.size() &&
                le_s64(list.data(), at + 8) == 0;
    for (std::size_t i = 0; same && i < nlen; ++i)
      same = le_u16(list.data(), at + noff + 2 * i) == name[i];
    // The low 48 bits of the reference are the record number; the sequence number above them is
    // masked away.
    if (same)
      return static_cast<s64>(le_u64(list.data(), at + 0x10) &
                              ((u64{1} << 48) - 1));
    at += len;
  }
  return base;
}

// Gives -1 for a non-resident attribute and also for attr -1, so the result of find_attr can be
// passed in unchecked.
s64 DamageImage::value_of(const std::vector<u8>& rec, s64 attr) {
  if (attr < 0 || rec[static_cast<std::size_t>(attr) + dmg::kAttrNonResident])
    return -1;
  return attr + le_u16(rec.data(), static_cast<std::size_t>(attr) +
                                       dmg::kAttrValueOffset);
}

// Reads a range of an attribute straight from the image, all or nothing: a missing attribute, a
// range past a resident value, a hole or an unmapped cluster gives an empty vector. The bytes come
// as stored, so index blocks still carry their fixups.
std::vector<u8> DamageImage::attr_bytes(s64 rec_no, u32 type,
                                        const std::vector<u16>& name, s64 pos,
                                        s64 count) const {
  const std::vector<u8> rec = record(holder(rec_no, type, name));
  const s64 a = find_attr(rec, type, name);
  if (a < 0 || pos < 0 || count < 0) return {};
  if (!rec[static_cast<std::size_t>(a) + dmg::kAttrNonResident]) {
    const s64 v = value_of(rec, a);
    const s64 len = le_u32(
        rec.data(), static_cast<std::size_t>(a) + dmg::kAttrValueLength);
    if (pos + count > len) return {};
    return std::vector<u8>(rec.begin() + v + pos,
                           rec.begin() + v + pos + count);
  }
  std::vector<u8> out;
  const auto runs = damage_decode_runs(rec, static_cast<std::size_t>(a));
  for (s64 at = pos; at < pos + count;) {
    const s64 off = device_offset(runs, at);
    if (off < 0) return {};
    // A piece ends at the cluster boundary, since the next cluster may lie elsewhere. With
    // 4096-byte clusters, 4000 bytes at 5000 are read as 3192 bytes up to 8192 and then 808.
    const s64 n = std::min(pos + count - at,
                           geo_.cluster_bytes - at % geo_.cluster_bytes);
    const std::vector<u8> piece = img_.read(off, n);
    out.insert(out.end(), piece.begin(), piece.end());
    at += n;
  }
  return out;
}

std::vector<u8> DamageImage::attr_value(s64 rec_no, u32 type,
                                        const std::vector<u16>& name) const {
  const std::vector<u8> rec = record(holder(rec_no, type, name));
  const s64 a = find_attr(rec, type, name);
  if (a < 0) return {};
  const std::size_t ua = static_cast<std::size_t>(a);
  // A non-resident value is read up to its initialized size; the clusters beyond it hold no data
  // of the value.
  const s64 len = rec[ua + dmg::kAttrNonResident]
                      ? le_s64(rec.data(), ua + dmg::kAttrInitSize)
                      : le_u32(rec.data(), ua + dmg::kAttrValueLength);
  return attr_bytes(rec_no, type, name, 0, len);
}

// Overwrites bytes in place and leaves the attribute's sizes alone. A resident value is edited
// inside its record, so a mirrored record changes in both copies; a non-resident one is written to
// its clusters. When a later cluster turns out to be unmapped the result is false, with the
// earlier pieces already written.
bool DamageImage::attr_patch(s64 rec_no, u32 type, const std::vector<u16>& name,
                             s64 pos, const std::vector<u8>& bytes) {
  const s64 h = holder(rec_no, type, name);
  const std::vector<u8> rec = record(h);
  const s64 a = find_attr(rec, type, name);
  if (a < 0) return false;
  if (!rec[static_cast<std::size_t>(a) + dmg::kAttrNonResident]) {
    const s64 v = value_of(rec, a);
    return edit_record(h, [&](std::vector<u8>& r) {
      std::memcpy(r.data() + v + pos, bytes.data(), bytes.size());
    });
  }
  const auto runs = damage_decode_runs(rec, static_cast<std::size_t>(a));
  const s64 end = pos + static_cast<s64>(bytes.size());
  for (s64 at = pos; at < end;) {
    const s64 off = device_offset(runs, at);
    if (off < 0) return false;
    const s64 n =
        std::min(end - at, geo_.cluster_bytes - at % geo_.cluster_bytes);
    img_.write(off, bytes.data() + (at - pos), n);
    at += n;
  }
  return true;
}

// Bit 27 is bit 3 of byte 3. The result -1 means the byte could not be read, which is not the same
// as a clear bit.
int DamageImage::bit(s64 rec_no, u32 type, s64 bit_no) const {
  const std::vector<u8> b = attr_bytes(rec_no, type, {}, bit_no / 8, 1);
  return b.empty() ? -1 : (b[0] >> (bit_no % 8)) & 1;
}

// Reads the whole byte first, so that the seven neighbouring bits go back unchanged.
bool DamageImage::set_bit(s64 rec_no, u32 type, s64 bit_no, int value) {
  std::vector<u8> b = attr_bytes(rec_no, type, {}, bit_no / 8, 1);
  if (b.empty()) return false;
  const u8 mask = static_cast<u8>(1u << (bit_no % 8));
  b[0] = value ? (b[0] | mask) : (b[0] & ~mask);
  return attr_patch(rec_no, type, {}, bit_no / 8, b);
}

// The result -1 stands for a missing or resident data attribute and for runs that do not decode,
// but also for a first run that is a hole.
s64 DamageImage::first_lcn(s64 rec_no) const {
  const std::vector<u8> rec = record(holder(rec_no, 0x80));
  const s64 a = find_attr(rec, 0x80);
  if (a < 0 || !rec[static_cast<std::size_t>(a) + dmg::kAttrNonResident])
    return -1;
  const auto runs = damage_decode_runs(rec, static_cast<std::size_t>(a));
  return runs.empty() ? -1 : runs[0].lcn;
}

// The boot sector counts sectors: 32768 sectors of 512 bytes with 4096-byte clusters make 32768 /
// 8 = 4096 clusters.
s64 DamageImage::cluster_count() const {
  const std::vector<u8> boot = img_.read(0, kBootSectorBytes);
  return le_s64(boot.data(), kBootTotalSectors) /
         (geo_.cluster_bytes / geo_.sector_bytes);
}

// A record is in use by its own flag (bit 0) and by its bitmap bit, so both are cleared. The
// bitmap is left alone when the record edit fails.
bool DamageImage::free_record(s64 n) {
  return edit_record(n,
                     [](std::vector<u8>& r) {
                       le_put_u16(r.data(), dmg::kRecFlags,
                                  le_u16(r.data(), dmg::kRecFlags) & ~1u);
                     }) &&
         set_record_bit(n, 0);
}

// Works on the first file name (type 0x30) in record n itself and does not follow the attribute
// list. No length is adjusted afterwards, so fn may change the value's bytes but not its size.
bool DamageImage::edit_file_name(s64 n,
                                 const std::function<void(u8* value)>& fn) {
  const std::vector<u8> r = record(n);
  const s64 v = value_of(r, find_attr(r, 0x30));
  if (v < 0) return false;
  return edit_record(
      n, [&](std::vector<u8>& b) { fn(&b[static_cast<std::size_t>(v)]); });
}

// Replaces the run list of a non-resident attribute by one run. With sized the highest VCN and the
// allocated size follow the new run; without it they keep their old values and may contradict it.
// The data size and the initialized size stay as they were either way.
bool DamageImage::set_one_run(u64 rec, u32 type, const std::vector<u16>& name,
                              s64 lcn, s64 len, bool sized) {
  const std::vector<u8> r = record(static_cast<s64>(rec));
  const s64 a = find_attr(r, type, name);
  if (a < 0 || !r[static_cast<std::size_t>(a) + dmg::kAttrNonResident])
    return false;
  // Smallest number of bytes that holds v as a signed number. 200 needs two, because the single
  // byte C8 would read back as -56.
  auto bytes_of = [](s64 v) {
    int n = 1;
    while (n < 8 && (v >= (s64{1} << (8 * n - 1)) ||
                     v < -(s64{1} << (8 * n - 1))))
      ++n;
    return n;
  };
  const int lw = bytes_of(len), ow = bytes_of(lcn);
  // The header byte has the offset's width in its high half and the length's width in its low
  // half. One cluster at LCN 200 becomes 21 01 C8 00, and the zero byte after that ends the list.
  std::vector<u8> pairs = {static_cast<u8>(ow << 4 | lw)};
  for (int i = 0; i < lw; ++i) pairs.push_back(static_cast<u8>(len >> (8 * i)));
  for (int i = 0; i < ow; ++i) pairs.push_back(static_cast<u8>(lcn >> (8 * i)));
  pairs.push_back(0);
  const std::size_t ua = static_cast<std::size_t>(a);
  const std::size_t at = ua + le_u16(r.data(), ua + dmg::kAttrPairsOffset);
  // Room runs from the old pairs to the end of the attribute. Nothing behind the attribute moves,
  // so longer pairs are refused; after shorter ones the remainder is zeroed.
  const std::size_t room = ua + le_u32(r.data(), ua + dmg::kAttrLength) - at;
  if (pairs.size() > room) return false;
  return edit_record(static_cast<s64>(rec), [&](std::vector<u8>& b) {
    std::memset(&b[at], 0, room);
    std::memcpy(&b[at], pairs.data(), pairs.size());
    if (sized) {
      le_put_s64(b.data(), ua + 0x18, len - 1);  // highest VCN
      le_put_s64(b.data(), ua + 0x28, len * geo_.cluster_bytes);
    }
  });
}

// With both set, the bytes also go to the backup boot sector in the image's last sector. off and
// the bytes must then stay within one sector, or the second write would pass the end of the image.
void DamageImage::patch_boot(s64 off, const std::vector<u8>& bytes, bool both) {
  img_.write(off, bytes.data(), static_cast<s64>(bytes.size()));
  if (both)
    img_.write(img_.size() - geo_.sector_bytes + off, bytes.data(),
               static_cast<s64>(bytes.size()));
}

// Takes the block size from the index root and works out the unit that block numbers count in:
// clusters, or 512 bytes when a block is smaller than a cluster. With 4096-byte blocks, 4096-byte
// clusters give shift 12; 8192-byte clusters give shift 9, and there block number 8 starts at byte
// 4096.
bool DamageImage::index_geometry(s64 rec_no, const std::vector<u16>& name,
                                 u32* block, int* shift) const {
  const std::vector<u8> rec = record(holder(rec_no, 0x90, name));
  const s64 v = value_of(rec, find_attr(rec, 0x90, name));
  if (v < 0) return false;
  *block =
      le_u32(rec.data(), static_cast<std::size_t>(v) + dmg::kRootBlockBytes);
  int cs = 0;
  while ((s64{1} << cs) < geo_.cluster_bytes) ++cs;
  *shift = *block < geo_.cluster_bytes ? 9 : cs;
  // The outputs are filled in even for a block size below 512, so callers have to test the result
  // before they use them.
  return *block >= 512;
}

// Reads one index block and takes its fixups out, so that callers see plain entries. The result is
// empty when a part is unmapped or the fixup check fails, and so also for a block that
// tear_index_block has been at.
std::vector<u8> DamageImage::index_block(s64 rec_no,
                                         const std::vector<u16>& name,
                                         s64 vcn) const {
  u32 bs;
  int shift;
  if (!index_geometry(rec_no, name, &bs, &shift)) return {};
  std::vector<u8> b = attr_bytes(rec_no, 0xA0, name, vcn << shift, bs);
  if (b.size() != bs || util_fixup_remove(b.data(), bs) != 0) return {};
  return b;
}

// index_block delivers the block without fixups, so they are put back before the write; otherwise
// the sector ends would fail the check at the next read. fn must keep the vector's size.
bool DamageImage::edit_index_block(
    s64 rec_no, const std::vector<u16>& name, s64 vcn,
    const std::function<void(std::vector<u8>&)>& fn) {
  u32 bs;
  int shift;
  std::vector<u8> b = index_block(rec_no, name, vcn);
  // index_block keeps the geometry to itself, so it is asked for again to fill bs and shift for
  // the write below.
  if (b.empty() || !index_geometry(rec_no, name, &bs, &shift)) return false;
  fn(b);
  if (util_fixup_apply(b.data(), bs) != 0) return false;
  return attr_patch(rec_no, 0xA0, name, vcn << shift, b);
}

// Breaks the fixup at the end of the block's first sector, as tear_record does for a record. The
// two bytes go through attr_bytes and attr_patch, because edit_index_block would apply new fixups
// and undo the tear.
bool DamageImage::tear_index_block(s64 rec_no, const std::vector<u16>& name,
                                   s64 vcn) {
  u32 bs;
  int shift;
  if (!index_geometry(rec_no, name, &bs, &shift)) return false;
  const s64 at = (vcn << shift) + geo_.sector_bytes - 2;
  std::vector<u8> two = attr_bytes(rec_no, 0xA0, name, at, 2);
  if (two.size() != 2) return false;
  two[0] ^= 0x5A;
  return attr_patch(rec_no, 0xA0, name, at, two);
}

std::optional<DamageEntrySpot> DamageImage::find_entry(
    s64 rec_no, const std::vector<u16>& name,
    const std::function<bool(const u8* entry, std::size_t room)>& want) const {
  const std::vector<u8> rec = record(holder(rec_no, 0x90, name));
  const s64 v = value_of(rec, find_attr(rec, 0x90, name));
  if (v < 0) return std::nullopt;
  std::vector<s64> todo;
  std::optional<DamageEntrySpot> hit =
      walk_node(rec, static_cast<std::size_t>(v) + dmg::kRootNode,
                DamageEntrySpot::kIndexRoot, want, &todo);
  std::set<s64> seen;
  while (!hit && !todo.empty()) {
    const s64 vcn = todo.front();
    todo.erase(todo.begin());
    // Visits a block once. In a damaged index a child can point back up, and the search would then
    // never end.
    if (!seen.insert(vcn).second) continue;
    const std::vector<u8> b = index_block(rec_no, name, vcn);
    if (b.empty()) return std::nullopt;
    hit = walk_node(b, dmg::kBlockNode, vcn, want, &todo);
  }
  return hit;
}

std::vector<s64> DamageImage::index_blocks(s64 rec_no,
                                           const std::vector<u16>& name) const {
  std::vector<s64> order;
  const std::vector<u8> rec = record(holder(rec_no, 0x90, name));
  const s64 v = value_of(rec, find_attr(rec, 0x90, name));
  if (v < 0) return order;
  std::vector<s64> todo;
  // With no predicate walk_node goes through the whole node and only gathers the children.
  walk_node(rec, static_cast<std::size_t>(v) + dmg::kRootNode,
            DamageEntrySpot::kIndexRoot, nullptr, &todo);
  std::set<s64> seen;
  while (!todo.empty()) {
    const s64 vcn = todo.front();
    todo.erase(todo.begin());
    if (!seen.insert(vcn).second) continue;
    order.push_back(vcn);
    const std::vector<u8> b = index_block(rec_no, name, vcn);
    // The number is already in the list, so an unreadable block is its last item and the blocks
    // still waiting are left out.
    if (b.empty()) break;
    walk_node(b, dmg::kBlockNode, vcn, nullptr, &todo);
  }
  return order;
}

// The spot's offset counts from the start of the record or block that holds the entry. An edit
// that moves entries makes older spots stale, so they have to be looked up again.
bool DamageImage::edit_entry(s64 rec_no, const std::vector<u16>& name,
                             const DamageEntrySpot& spot,
                             const std::function<void(u8* entry)>& fn) {
  if (spot.vcn == DamageEntrySpot::kIndexRoot)
    return edit_record(holder(rec_no, 0x90, name),
                       [&](std::vector<u8>& r) { fn(&r[spot.off]); });
  return edit_index_block(rec_no, name, spot.vcn,
                          [&](std::vector<u8>& b) { fn(&b[spot.off]); });
}

// Removes leaf entries only, since an entry with a child block would take its subtree out of the
// index. A block has a fixed size, so cut_entry just closes the gap there; the root lies in an MFT
// record, where the attribute shrinks and everything behind it moves.
bool DamageImage::remove_entry(s64 rec_no, const std::vector<u16>& name,
                               const DamageEntrySpot& spot) {
  if (!spot.leaf) return false;
  if (spot.vcn != DamageEntrySpot::kIndexRoot)
    return edit_index_block(rec_no, name, spot.vcn, [&](std::vector<u8>& b) {
      cut_entry(b, dmg::kBlockNode, spot.off);
    });
  const s64 h = holder(rec_no, 0x90, name);
  const std::vector<u8> before = record(h);
  const s64 a = find_attr(before, 0x90, name);
  const s64 v = value_of(before, a);
  if (v < 0) return false;
  return edit_record(h, [&](std::vector<u8>& r) {
    const std::size_t ua = static_cast<std::size_t>(a);
    const std::size_t node = static_cast<std::size_t>(v) + dmg::kRootNode;
    // Both lengths are read before the move overwrites them. An entry of 0x68 bytes at 0x150 in a
    // record using 0x200 bytes moves the 0x48 bytes from 0x1B8 down and clears 0x198 to 0x1FF. The
    // same 0x68 then comes off the node's two sizes, the attribute's two lengths and the record's
    // bytes in use, which must all agree.
    const u32 len = le_u16(r.data(), spot.off + dmg::kEntryLength);
    const u32 in_use = le_u32(r.data(), dmg::kRecBytesInUse);
    // Everything after the entry, up to the record's end, moves down.
    std::memmove(&r[spot.off], &r[spot.off + len], in_use - spot.off - len);
    std::memset(&r[in_use - len], 0, len);
    le_put_u32(r.data(), node + dmg::kNodeLength,
               le_u32(r.data(), node + dmg::kNodeLength) - len);
    le_put_u32(r.data(), node + dmg::kNodeAllocated,
               le_u32(r.data(), node + dmg::kNodeAllocated) - len);
    le_put_u32(r.data(), ua + dmg::kAttrValueLength,
               le_u32(r.data(), ua + dmg::kAttrValueLength) - len);
    le_put_u32(r.data(), ua + dmg::kAttrLength,
               le_u32(r.data(), ua + dmg::kAttrLength) - len);
    le_put_u32(r.data(), dmg::kRecBytesInUse, in_use - len);
  });
}

// Only for entries whose key is a file name. The unit count is read from the key itself, so the
// caller checks the entry's size first, as dir_entry does.
std::vector<u16> DamageImage::key_name(const u8* entry) {
  const u8* key = entry + dmg::kEntryKey;
  std::vector<u16> n(key[dmg::kFnNameLength]);
  for (std::size_t i = 0; i < n.size(); ++i)
    n[i] = le_u16(key, dmg::kFnName + 2 * i);
  return n;
}

std::optional<DamageEntrySpot> DamageImage::dir_entry(
    s64 dir, const std::string& name) const {
  const std::vector<u16> want = damage_utf16(name);
  return find_entry(dir, kI30, [&](const u8* e, std::size_t room) {
    // The size tests come first because key_name reads inside the key; an entry too short for a
    // file name is passed over. The comparison is exact, so "A" does not find "a".
    return room >= dmg::kEntryKey + dmg::kFnName &&
           le_u16(e, dmg::kEntryKeyLength) >= dmg::kFnName &&
           key_name(e) == want;
  });
}

// Maps a position in the value to an image offset, or -1 for a hole or an unmapped position. With
// 4096-byte clusters and 4 clusters at LCN 100 from VCN 0, position 5000 is byte 904 of VCN 1: 101
// * 4096 + 904 = 414600.
s64 DamageImage::device_offset(const std::vector<DamageRun>& runs,
                               s64 pos) const {
  const s64 vcn = pos / geo_.cluster_bytes;
  for (const DamageRun& r : runs)
    if (vcn >= r.vcn && vcn < r.vcn + r.len)
      return r.lcn < 0 ? -1
                       : (r.lcn + vcn - r.vcn) * geo_.cluster_bytes +
                             pos % geo_.cluster_bytes;
  return -1;
}

// Goes through the entries of one node; the offsets in its header count from the header itself.
// Children of the entries passed are appended to children, and the first entry that want accepts
// ends the walk. A broken length ends it too, without an error, so a damaged node may give fewer
// entries.
std::optional<DamageEntrySpot> DamageImage::walk_node(
    const std::vector<u8>& buf, std::size_t node, s64 vcn,
    const std::function<bool(const u8*, std::size_t)>& want,
    std::vector<s64>* children) {
  if (!le_fits(buf.size(), node, 16)) return std::nullopt;
  std::size_t off = node + le_u32(buf.data(), node + dmg::kNodeEntries);
  const std::size_t end = node + le_u32(buf.data(), node + dmg::kNodeLength);
  while (le_fits(buf.size(), off, dmg::kEntryKey) && off < end) {
    const u16 len = le_u16(buf.data(), off + dmg::kEntryLength);
    const u16 flags = le_u16(buf.data(), off + dmg::kEntryFlags);
    if (len < dmg::kEntryKey || !le_fits(buf.size(), off, len)) break;
    // The child number is in the entry's last 8 bytes. It is taken before the test for the last
    // entry, because that entry has no key but can still have a child.
    if (flags & dmg::kEntryHasChild)
      children->push_back(le_s64(buf.data(), off + len - 8));
    if (flags & dmg::kEntryLast) break;
    if (want && want(&buf[off], len)) {
      DamageEntrySpot s;
      s.vcn = vcn;
      s.off = off;
      s.leaf = !(flags & dmg::kEntryHasChild);
      return s;
    }
    off += len;
  }
  return std::nullopt;
}

// Moves the entries behind the cut one down, the end entry included, and zeroes the freed tail.
// Only the used length drops; the allocated size stays, as the block does not shrink.
void DamageImage::cut_entry(std::vector<u8>& b, std::size_t node,
                            std::size_t off) {
  const u32 len = le_u16(b.data(), off + dmg::kEntryLength);
  const std::size_t end = node + le_u32(b.data(), node + dmg::kNodeLength);
  std::memmove(&b[off], &b[off + len], end - off - len);
  std::memset(&b[end - len], 0, len);
  le_put_u32(b.data(), node + dmg::kNodeLength,
             le_u32(b.data(), node + dmg::kNodeLength) - len);
}

// The names are the cache keys of damage_base, so no two may be equal. damage_geometry_name lists
// its names in the same order.
const std::vector<DamageGeometry>& damage_geometries() {
  static const std::vector<DamageGeometry> g = {
      {"default", {}, 16 << 20},
      {"512-byte clusters", {"-c", "512"}, 16 << 20},
      {"4 KiB records", {"-l"}, 16 << 20},
  };
  return g;
}

// Creates a file or directory and enters it in the lists that the checks compare with. The entry
// is made even when the write or the release failed, so a caller has to drop the fixture on false,
// as damage_make_base does.
bool damage_add_file(FixtureVolume* fv, Inode* dir, const std::string& dir_path,
                     const std::string& name, u32 type,
                     const std::vector<u8>& content, u64* record,
                     std::string* why) {
  const std::vector<u16> n = damage_utf16(name);
  // The length is passed in eight bits, so a name can have at most 255 units.
  Inode* ni = dir_create(dir, 0, n.data(), static_cast<u8>(n.size()), type);
  if (!ni) {
    *why = "create " + dir_path + "/...: " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  if (type == kTypeRegular && !content.empty()) {
    AttrHandle* h = attr_acquire(ni, 0x80, EmptyName, 0);
    ok = h && attr_write_at(h, 0, static_cast<s64>(content.size()),
                            content.data()) == static_cast<s64>(content.size());
    if (h) attr_release(h);
    if (!ok) *why = std::string("write: ") + std::strerror(errno);
  }
  *record = ni->record_number;
  // A failed release is an error too, but it does not replace the message of an earlier failure.
  if (inode_release(ni) != 0 && ok) {
    *why = "release";
    ok = false;
  }
  FixtureFile f{};
  f.record = *record;
  f.type = type;
  f.links = 1;
  f.label = "cjk " + dir_path;
  if (type == kTypeRegular)
    f.streams.push_back({"", content, fixture_hash(content)});
  fv->files.push_back(f);
  fv->names.push_back({dir_path, name, 0, *record});
  return ok;
}

// Makes the undamaged image that the cases copy. On top of what fixture_image puts there it adds
// two names of 255 units, a file in /docs and a directory in the root, and a file inside that
// directory. The result is null on failure, so a half-built fixture is not handed out.
std::unique_ptr<DamageBase> damage_make_base(const std::string& oakform,
                                             const DamageGeometry& g,
                                             std::string* why) {
  auto base = std::make_unique<DamageBase>();
  base->img = fixture_image(oakform, 17, &base->fv, why, g.size, g.format_args);
  if (!base->img) return nullptr;
  Volume* vol = vol_mount_path(base->img->path().c_str(), 0);
  if (!vol) {
    *why = std::string("mount: ") + std::strerror(errno);
    return nullptr;
  }
  bool ok = false;
  Inode* root = inode_fetch(vol, 5);
  const FixtureFile* docs = base->fv.file_labelled("dir docs");
  Inode* d = docs ? inode_fetch(vol, docs->record) : nullptr;
  if (root && d) {
    std::vector<u8> content(777);
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<u8>(i * 7 + 3);
    u64 file = 0, dir = 0, inner = 0;
    const std::string cjk_dir = damage_cjk_name(255, 1000);
    ok = damage_add_file(&base->fv, d, "/docs", damage_cjk_name(255),
                         kTypeRegular, content, &file, why) &&
         damage_add_file(&base->fv, root, "", cjk_dir, kTypeDirectory, {}, &dir,
                         why);
    if (ok) {
      Inode* cd = inode_fetch(vol, dir);
      // Growing the vector keeps the 777 pattern bytes and appends 4223 zero bytes.
      content.resize(5000);
      ok = cd && damage_add_file(&base->fv, cd, "/" + cjk_dir, "inside.bin",
                                 kTypeRegular, content, &inner, why);
      if (cd && inode_release(cd) != 0) ok = false;
    }
  }
  if (d) inode_release(d);
  if (root) inode_release(root);
  // The inodes are released before this, as they belong to the volume. A failed unmount fails the
  // base, since the image might then lack something that fv lists.
  if (vol_unmount(vol, 0) != 0 && ok) {
    *why = std::string("unmount: ") + std::strerror(errno);
    ok = false;
  }
  return ok ? std::move(base) : nullptr;
}

// Builds the image of a geometry once and returns the same one afterwards, so callers must not
// change it. The key is the geometry's name alone. A failed build is kept as null: it is not tried
// again, and only the first caller gets the reason in why.
const DamageBase* damage_base(const std::string& oakform,
                              const DamageGeometry& g, std::string* why) {
  static std::map<std::string, std::unique_ptr<DamageBase>> cache;
  auto it = cache.find(g.name);
  if (it == cache.end())
    it = cache.emplace(g.name, damage_make_base(oakform, g, why)).first;
  return it->second.get();
}

// Finds a record from 27 to 63 that is free by both its in-use flag and its bitmap bit, or -1. A
// record that does not read is passed over.
s64 damage_free_record(const DamageImage& img) {
  for (s64 r = 27; r < 64; ++r) {
    const std::vector<u8> rec = img.record(r);
    if (!rec.empty() && !(le_u16(rec.data(), dmg::kRecFlags) & 1) &&
        img.record_bit(r) == 0)
      return r;
  }
  return -1;
}

// Hashes the size and the non-zero blocks of the image. Holes and blocks of zeros count alike, so
// a hole turned into written zeros leaves the digest as it was. If the file does not open, the
// result is an error text instead of 32 hex digits.
std::string damage_digest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string("digest: ") + std::strerror(errno);
  constexpr std::size_t kBlock = 4096;
  std::vector<u8> buf(256 * kBlock);
  u64 h[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
  auto mix = [&h](u64 v) {
    for (int i = 0; i < 8; ++i, v >>= 8) {
      h[0] = (h[0] ^ (v & 0xff)) * 0x100000001b3ULL;
      h[1] = (h[1] ^ (v & 0xff)) * 0x100000001b3ULL + 0x9e3779b9;
    }
  };
  const off_t size = lseek(fd, 0, SEEK_END);
  mix(static_cast<u64>(size));
  for (off_t at = 0; at < size;) {
    // Skips a hole without reading it. SEEK_DATA fails once there is no more data, and that ends
    // the loop.
    const off_t d = lseek(fd, at, SEEK_DATA);
    if (d < 0) break;
    const off_t hole = lseek(fd, d, SEEK_HOLE);
    for (off_t pos = d; pos < hole;) {
      const ssize_t n = pread(fd, buf.data(),
                              std::min<off_t>(static_cast<off_t>(buf.size()),
                                              hole - pos),
                              pos);
      if (n <= 0) break;
      for (std::size_t b = 0; b < static_cast<std::size_t>(n); b += kBlock) {
        const std::size_t len = std::min<std::size_t>(kBlock, n - b);
        const u8* p = buf.data() + b;
        if (std::all_of(p, p + len, [](u8 x) { return x == 0; })) continue;
        // The position goes in ahead of the bytes. Since zero blocks are left out, data moved to
        // another place would otherwise give the same digest.
        mix(static_cast<u64>(pos) + b);
        for (std::size_t i = 0; i < len; ++i) {
          h[0] = (h[0] ^ p[i]) * 0x100000001b3ULL;
          h[1] = (h[1] ^ p[i]) * 0x100000001b3ULL + 0x9e3779b9;
        }
      }
      pos += n;
    }
    // Moves on by at least one byte, even when SEEK_HOLE fails, so the loop cannot stand still.
    at = hole > d ? hole : d + 1;
  }
  close(fd);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx",
                static_cast<unsigned long long>(h[0]),
                static_cast<unsigned long long>(h[1]));
  return text;
}

// Runs oakrun on the image, under timeout where that is installed, so that a run which hangs is
// killed after 300 seconds instead of blocking the tests. The image path comes last, after the
// options.
ProgramResult damage_oakrun(const std::string& oakrun,
                            const std::vector<std::string>& args,
                            const std::string& image) {
  std::vector<std::string> argv;
  if (access("/usr/bin/timeout", X_OK) == 0)
    argv = {"/usr/bin/timeout", "-s", "KILL", "300"};
  argv.push_back(oakrun);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(image);
  return run_program(argv, {"LC_ALL=C.UTF-8"});
}

// Collects the paths that fls lists with their record numbers. A head of "r/r 64-128-2" before the
// tab and "docs/a" after it give "/docs/a" and 64, because strtoull stops at the dash. One path
// can occur with several records, hence the multimap.
bool damage_fls(const std::string& image, std::multimap<std::string, u64>* out,
                std::string* why) {
  const ProgramResult r = run_program({program_path("fls"), "-r", "-p", image});
  if (r.status != 0) {
    *why = "fls -r ended " + std::to_string(r.status) + ": " +
           r.out.substr(0, 400);
    return false;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find(":\t");
    // Anything but an entry line is a complaint of fls.
    if (tab == std::string::npos) {
      if (!line.empty()) {
        *why = "fls -r: " + line.substr(0, 200);
        return false;
      }
      continue;
    }
    const std::string head = line.substr(0, tab);
    if (head.find('*') != std::string::npos) continue;  // deleted
    const std::size_t sp = head.rfind(' ');
    if (sp == std::string::npos) continue;
    const u64 rec = std::strtoull(head.c_str() + sp + 1, nullptr, 10);
    out->emplace("/" + line.substr(tab + 2), rec);
  }
  return true;
}

// Resolves an absolute path from the root (record 5) to a record number, or -1. For "/docs/a" the
// position goes from 1 to 6 to 8, past the end. The last part is looked up but not opened, and an
// empty path gives 5.
s64 damage_lookup(Volume* vol, const std::string& path) {
  Inode* dir = inode_fetch(vol, 5);
  if (!dir) return -1;
  s64 rec = 5;
  std::size_t at = 1;
  while (dir && at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::vector<u16> n = damage_utf16(path.substr(at, slash - at));
    const u64 ref = dir_lookup_utf16(dir, n.data(), static_cast<int>(n.size()));
    inode_release(dir);
    dir = nullptr;
    // Besides a failed lookup this refuses a reference with bit 47 set, the top bit of the 48-bit
    // record number.
    if (ref == static_cast<u64>(-1) || (ref >> 47) & 1) return -1;
    rec = static_cast<s64>(ref & ((u64{1} << 48) - 1));
    at = slash + 1;
    if (slash < path.size()) dir = inode_fetch(vol, static_cast<u64>(rec));
  }
  if (dir) inode_release(dir);
  return rec;
}

// Compares the streams and attributes of one file with the hashes kept in the fixture. What the
// case declares lost must be absent or empty; the rest must read in full and match. All mismatches
// go into one text, and an empty text means there were none.
std::string damage_content(Volume* vol, const FixtureFile& f,
                           const std::set<std::pair<u64, std::string>>& lost,
                           const std::set<std::pair<u64, u32>>& attrs_lost) {
  Inode* ni = inode_fetch(vol, f.record);
  if (!ni)
    return "record " + std::to_string(f.record) +
           " does not open: " + std::strerror(errno);
  std::string bad;
  for (const FixtureStream& s : f.streams) {
    const std::vector<u16> n = damage_utf16(s.name);
    AttrHandle* h = s.name.empty() ? attr_acquire(ni, 0x80, EmptyName, 0)
                                   : attr_acquire(ni, 0x80, n.data(),
                                                  static_cast<u32>(n.size()));
    if (lost.count({f.record, s.name})) {
      if (h && h->data_size != 0)
        bad += " damaged stream '" + s.name + "' kept " +
               std::to_string(h->data_size) + " bytes";
      if (h) attr_release(h);
      continue;
    }
    std::vector<u8> got;
    bool read = h != nullptr;
    if (h) {
      got.resize(static_cast<std::size_t>(std::max<s64>(h->data_size, 0)));
      // A read may return less than asked for, so the loop goes on from there; zero or a failure
      // makes the stream unreadable. An empty stream skips the loop and is compared by the hash of
      // no bytes.
      for (s64 done = 0; read && done < h->data_size;) {
        const s64 k =
            attr_read_at(h, done, h->data_size - done, got.data() + done);
        read = k > 0;
        done += k;
      }
      attr_release(h);
    }
    if (!read || fixture_hash(got) != s.hash)
      bad += " stream '" + s.name + "' " + (read ? "differs" : "unreadable");
  }
  for (const FixtureAttr& a : f.attrs) {
    const std::vector<u16> n = damage_utf16(a.name);
    const std::string what = "attribute " + std::to_string(a.type) +
                             (a.name.empty() ? "" : " '" + a.name + "'");
    s64 size = 0;
    u8* value = static_cast<u8*>(attr_load_value(
        ni, a.type, n.empty() ? EmptyName : n.data(),
        static_cast<u32>(n.size()), &size));
    // attrs_lost goes by record and type only, so it covers attributes of that type under whatever
    // name.
    if (attrs_lost.count({f.record, a.type})) {
      if (value && size != 0)
        bad += " damaged " + what + " kept " + std::to_string(size) + " bytes";
    } else if (!value) {
      bad += " " + what + " unreadable";
    } else if (fixture_hash(std::vector<u8>(value, value + size)) != a.hash) {
      bad += " " + what + " differs";
    }
    std::free(value);
  }
  inode_release(ni);
  return bad.empty() ? ""
                     : "record " + std::to_string(f.record) + " (" + f.label +
                           "):" + bad;
}

// Tells whether one of the record's file names points to parent. A failed damage_lookup gives -1,
// which is answered with false here, so callers pass its result on directly. Sequence numbers are
// not compared.
bool damage_names_parent(Volume* vol, u64 rec, s64 parent) {
  if (parent < 0) return false;
  Inode* ni = inode_fetch(vol, rec);
  if (!ni) return false;
  AttrSearch* s = attr_search_new(ni, nullptr);
  bool found = false;
  while (s && !found &&
         attr_seek(0x30, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) == 0) {
    const u8* a = s->attr;
    // The value length and offset are fields of the resident header, so this test has to come
    // before they are read.
    if (a[dmg::kAttrNonResident]) continue;
    const u32 vlen = le_u32(a, dmg::kAttrValueLength);
    if (vlen < 8) continue;
    const u64 pref = le_u64(a, le_u16(a, dmg::kAttrValueOffset));
    found = static_cast<s64>(pref & ((u64{1} << 48) - 1)) == parent;
  }
  if (s) attr_search_free(s);
  inode_release(ni);
  return found;
}

// Checks the names from the record's side: each must be listed in the directory it points to and
// lead back to this record, and the link count must equal the number of names. A record that does
// not open gives no finding here; for the fixture's files damage_content reports that.
std::string damage_names_reached(Volume* vol, u64 rec) {
  Inode* ni = inode_fetch(vol, rec);
  if (!ni) return "";
  std::string bad;
  AttrSearch* s = attr_search_new(ni, nullptr);
  u32 names = 0;
  while (s && attr_seek(0x30, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) == 0) {
    const u8* a = s->attr;
    const u32 vlen = le_u32(a, dmg::kAttrValueLength);
    if (a[dmg::kAttrNonResident] || vlen < dmg::kFnName) continue;
    const u8* v = a + le_u16(a, dmg::kAttrValueOffset);
    // Counted before its directory is asked, so a name the directory lacks does not upset the link
    // count as well.
    ++names;
    const u64 parent = le_u64(v, dmg::kFnParent) & ((u64{1} << 48) - 1);
    const u8 units = v[dmg::kFnNameLength];
    std::vector<u16> name(units);
    for (u8 i = 0; i < units; ++i) name[i] = le_u16(v, dmg::kFnName + 2u * i);
    Inode* dir = inode_fetch(vol, parent);
    const u64 ref =
        dir ? dir_lookup_utf16(dir, name.data(), units) : ~u64{0};
    if (dir) inode_release(dir);
    if (ref == ~u64{0} || (ref & ((u64{1} << 48) - 1)) != rec)
      bad += " a name in record " + std::to_string(parent) +
             " that it does not list;";
  }
  if (s) attr_search_free(s);
  const u16 links = le_u16(ni->record, dmg::kRecLinks);
  if (links != names)
    bad += " link count " + std::to_string(links) + " for " +
           std::to_string(names) + " names;";
  inode_release(ni);
  return bad.empty() ? "" : "record " + std::to_string(rec) + ":" + bad;
}

// Compares the image with the fixture through fls and through a read-only mount. Files expected to
// be gone are skipped, moved ones are sought in the found-files directory and the rest at their
// old paths; contents, names, the two view indexes and the volume check follow. A failure of fls
// is noted and the rest still runs, but a failed mount ends the check.
std::vector<std::string> damage_check_files(const std::string& image,
                                            const FixtureVolume& fv,
                                            const DamageEffect& fx) {
  std::vector<std::string> bad;
  std::multimap<std::string, u64> fls;
  std::string why;
  if (!damage_fls(image, &fls, &why)) bad.push_back(why);
  Volume* vol = vol_mount_path(image.c_str(), MF_READ_ONLY);
  if (!vol) {
    bad.push_back(std::string("library mount: ") + std::strerror(errno));
    return bad;
  }
  auto fls_has = [&](const std::string& path, u64 rec) {
    auto [b, e] = fls.equal_range(path);
    for (auto it = b; it != e; ++it)
      if (it->second == rec) return true;
    return false;
  };
  // The paths of the directories that go: no name in them is expected.
  std::vector<std::string> gone_dirs;
  for (const u64 g : fx.gone)
    for (const FixtureName* n : fv.names_of(g)) gone_dirs.push_back(n->path());
  // The added slash matters: with "/docs" gone, "/docs/sub" is inside it but "/docs2" is not.
  auto in_gone_dir = [&](const FixtureName& n) {
    for (const std::string& d : gone_dirs)
      if (n.dir == d || n.dir.rfind(d + "/", 0) == 0) return true;
    return false;
  };
  // Everything under a moved directory moves with it.
  std::set<u64> moved = fx.moved;
  // Repeats until a pass adds nothing, because a file may be listed before the directory above it,
  // which is itself only being added. Records that are gone stay out.
  for (bool grew = true; grew;) {
    grew = false;
    for (const FixtureName& n : fv.names)
      for (const FixtureName& d : fv.names)
        if (moved.count(d.record) && n.dir.rfind(d.path(), 0) == 0 &&
            !fx.gone.count(n.record) && moved.insert(n.record).second)
          grew = true;
  }
  for (const FixtureFile& f : fv.files) {
    if (fx.gone.count(f.record)) continue;
    if (moved.count(f.record)) {
      // fls lists a named stream as "path:name" too: the path is the one
      // the library resolves.
      std::string found;
      // The first path of the record is kept so that there is something to report; a later one
      // replaces it only if the library resolves it to this record. A stream path such as
      // "/oakrun.x/a:s" therefore does not push out "/oakrun.x/a".
      for (const auto& [path, rec] : fls)
        if (rec == f.record && path.rfind("/oakrun.", 0) == 0 &&
            (found.empty() ||
             damage_lookup(vol, path) == static_cast<s64>(f.record)))
          found = path;
      // Only files the case itself moved must name the found-files directory, the part of the path
      // before its second slash, as a parent. What came along inside a moved directory still has
      // that directory as its parent.
      if (found.empty())
        bad.push_back("record " + std::to_string(f.record) + " (" + f.label +
                      ") is in no found-files directory");
      else if (damage_lookup(vol, found) != static_cast<s64>(f.record))
        bad.push_back(found + " does not resolve through the library");
      else if (fx.moved.count(f.record) &&
               !damage_names_parent(vol, f.record,
                                    damage_lookup(vol, found.substr(
                                                           0, found.find('/', 1)))))
        bad.push_back("record " + std::to_string(f.record) + " (" + f.label +
                      ") has no name in the found-files directory " +
                      found.substr(0, found.find('/', 1)));
    } else {
      for (const FixtureName* n : fv.names_of(f.record)) {
        // Skips just this name: a file with a further hard link outside the lost directory is
        // still checked there.
        if (in_gone_dir(*n)) continue;
        const s64 got = damage_lookup(vol, n->path());
        if (got != static_cast<s64>(f.record))
          bad.push_back(n->path() + ": " +
                        (got < 0 ? std::string("missing")
                                 : "names record " + std::to_string(got)) +
                        ", not " + std::to_string(f.record));
        // fls shows no DOS-only names.
        if (n->name_space != 2 && !fls_has(n->path(), f.record))
          bad.push_back(n->path() + ": fls -r does not list it as record " +
                        std::to_string(f.record));
      }
    }
    const std::string c =
        damage_content(vol, f, fx.streams_lost, fx.attrs_lost);
    if (!c.empty()) bad.push_back(c);
    const std::string r = damage_names_reached(vol, f.record);
    if (!r.empty()) bad.push_back(r + " (" + f.label + ")");
  }
  // The root and $Extend keep their own names, $Extend its files, and
  // every object id and reparse point of a file kept is in $O or $R.
  for (const u64 sys : {u64{5}, u64{11}}) {
    const std::string r = damage_names_reached(vol, sys);
    if (!r.empty()) bad.push_back(r);
  }
  for (const char* sys : {"$ObjId", "$Quota", "$Reparse"})
    if (damage_lookup(vol, std::string("/$Extend/") + sys) < 0)
      bad.push_back(std::string("$Extend lists no ") + sys);
  IndexCursor* links = view_index_open(vol, "$Reparse", ReparseIndexName,
                                       kReparseIndexNameUnits);
  for (const FixtureFile& f : fv.files) {
    if (fx.gone.count(f.record)) continue;
    Inode* ni = inode_fetch(vol, f.record);
    if (!ni) continue;
    // Gives an empty vector when the attribute is missing, so the size tests below cover that case
    // too.
    auto value_of = [ni](u32 type) {
      s64 size = 0;
      u8* v = static_cast<u8*>(attr_load_value(ni, type, EmptyName, 0, &size));
      std::vector<u8> out(v, v + (v ? size : 0));
      std::free(v);
      return out;
    };
    // The id known from the fixture comes first and must be in $O whatever the record holds now;
    // the record's own attribute 0x40 is used only without one.
    std::vector<u8> id = f.object_id;
    if (id.size() != 16) id = value_of(0x40);
    u8 ids[64];
    if (id.size() == 16 && objid_index_find(ni, id.data(), ids) != 0)
      bad.push_back("record " + std::to_string(f.record) + " (" + f.label +
                    "): its object id is not in $O");
    const std::vector<u8> reparse = value_of(0xC0);
    if (reparse.size() >= 4) {
      u8 key[12];
      // The key is the tag followed by the file reference, with the sequence number in its top 16
      // bits. Record 64 with sequence number 2 gives the reference 0x0002000000000040.
      le_put_u32(key, 0, le_u32(reparse.data(), 0));
      le_put_u64(key, 4,
                 f.record | u64{le_u16(ni->record, dmg::kRecSeq)} << 48);
      // One cursor serves all files, so it is reset before each search. If $R did not open, each
      // reparse point becomes a finding.
      if (!links || index_cursor_reset(links) != 0 ||
          index_seek_key(key, sizeof key, links) != 0)
        bad.push_back("record " + std::to_string(f.record) + " (" + f.label +
                      "): its reparse point is not in $R");
    }
    inode_release(ni);
  }
  // And every entry of $R names a file that is that reparse point.
  for (u8* e = links ? index_walk_first(links) : nullptr; e;
       e = index_step_next(e, links)) {
    if (le_u16(e, dmg::kEntryKeyLength) != 12) continue;
    const u32 tag = le_u32(e, dmg::kEntryKey);
    const u64 ref = le_u64(e, dmg::kEntryKey + 4);
    Inode* ni = inode_fetch(vol, ref);
    s64 size = 0;
    u8* v = ni ? static_cast<u8*>(attr_load_value(ni, 0xC0, EmptyName, 0, &size))
               : nullptr;
    if (!v || size < 4 || le_u32(v, 0) != tag)
      bad.push_back("$R holds tag " + std::to_string(tag) + " for record " +
                    std::to_string(ref & ((u64{1} << 48) - 1)) +
                    ", which is no such reparse point");
    std::free(v);
    if (ni) inode_release(ni);
  }
  // The cursor holds an inode of the volume, so it goes before the unmount. Nothing was changed,
  // hence false.
  if (links) view_index_close(links, false);
  // The checker's own findings count for nothing here: the records and the
  // bitmaps must agree, as computed from the records themselves.
  VolumeFindings vf = vol_count_free(vol) == 0
                          ? volume_check(vol)
                          : VolumeFindings{{"free counts do not read"}};
  // A case can name findings that are expected to remain; an item that contains one of those texts
  // anywhere is dropped.
  std::erase_if(vf.items, [&](const std::string& item) {
    for (const std::string& k : fx.findings_kept)
      if (item.find(k) != std::string::npos) return true;
    return false;
  });
  if (!vf.clean()) bad.push_back("volume check:\n" + vf.text());
  vol_unmount(vol, 0);
  return bad;
}

// Runs one case on its own copy of the base image and returns what went wrong; an empty result is
// a pass. The dry run comes before the repair and again after it, and the digests taken in between
// show which run changed the image, so the order of the steps matters.
std::vector<std::string> damage_run_case(const DamageBase& base,
                                         const DamageCase& c,
                                         const DamagePrograms& p) {
  std::vector<std::string> bad;
  TempFile img(0, "oak-damage");
  {
    const ProgramResult cp = run_program(
        {program_path("cp"), "--sparse=always", base.img->path(), img.path()});
    if (cp.status != 0) return {"cp: " + cp.out};
  }
  DamageImage di(img);
  DamageEffect fx;
  std::string why;
  if (!c.patch(di, base.fv, &fx, &why)) return {"patch: " + why};
  // A case that does not apply to this image passes without a run.
  if (!fx.applies) return {};
  // When the variable names a directory, the damaged image is saved there before oakrun can change
  // it.
  if (const char* keep = std::getenv("OAK_DAMAGE_KEEP"))
    run_program({program_path("cp"), "--sparse=always", img.path(),
                 std::string(keep) + "/" + c.name + ".img"});

  const bool fails = c.outcome == DamageOutcome::kRefused ||
                     c.outcome == DamageOutcome::kFails;
  const int want_run = fails ? 1 : 0;
  // Repairable damage gives 101 in the dry run, then 0 for the repair and 0 for the second dry
  // run. A case with nothing to change gives 0 three times, and a refused or failing one gives 1
  // three times.
  const int want_dry = c.outcome == DamageOutcome::kRepaired ? 101 : want_run;
  std::vector<std::string> dry = {"-s"};
  dry.insert(dry.end(), c.oakrun_args.begin(), c.oakrun_args.end());

  // 5: the dry run on the damage.
  const std::string damaged = damage_digest(img.path());
  ProgramResult r = damage_oakrun(p.oakrun, dry, img.path());
  if (r.status != want_dry)
    bad.push_back("oakrun -s on the damage ended " + std::to_string(r.status) +
                  ", not " + std::to_string(want_dry));
  if (damage_digest(img.path()) != damaged)
    bad.push_back("oakrun -s on the damage changed the image");

  // 1: the repair.
  r = damage_oakrun(p.oakrun, c.oakrun_args, img.path());
  if (r.status != want_run)
    bad.push_back("oakrun ended " + std::to_string(r.status) + ", not " +
                  std::to_string(want_run));
  const std::string repaired = damage_digest(img.path());
  // These two outcomes promise an untouched image. kFails also ends with 1, but changes are
  // allowed there.
  if ((c.outcome == DamageOutcome::kNoChange ||
       c.outcome == DamageOutcome::kRefused) &&
      repaired != damaged)
    bad.push_back("oakrun changed an image it had nothing to repair on");

  // 2: nothing left to repair.
  r = damage_oakrun(p.oakrun, dry, img.path());
  // Compared with want_run, not want_dry: 101 at this point would mean that the repair left
  // something to do.
  if (r.status != want_run)
    bad.push_back("second oakrun -s ended " + std::to_string(r.status) +
                  ", not " + std::to_string(want_run));
  if (damage_digest(img.path()) != repaired)
    bad.push_back("second oakrun -s changed the image");

  // 3: sleuthkit reads it.
  const ProgramResult fs = run_program({program_path("fsstat"), img.path()});
  if (fs.status != 0)
    bad.push_back("fsstat ended " + std::to_string(fs.status) + ": " +
                  fs.out.substr(0, 400));

  // 4: the files (fls -r is run there too).
  std::vector<std::string> files = damage_check_files(img.path(), base.fv, fx);
  constexpr std::size_t kShown = 12;
  // One lost directory can produce many findings, so the list is cut: 15 findings show as 12 and
  // "... and 3 more".
  if (files.size() > kShown) {
    const std::size_t more = files.size() - kShown;
    files.resize(kShown);
    files.push_back("... and " + std::to_string(more) + " more");
  }
  for (std::string& s : files) bad.push_back(std::move(s));
  if (c.after) {
    // A new object, so that the geometry is read from the image as it is after the repair.
    DamageImage repaired(img);
    const std::string left = c.after(repaired, base.fv);
    if (!left.empty()) bad.push_back("after the repair: " + left);
  }
  return bad;
}

// Collects the names of a directory, as raw UTF-16 units, with their references. The callback
// captures nothing; it reaches the vector through the opaque pointer that dir_list hands back.
std::vector<std::pair<std::vector<u16>, u64>> damage_listing(Inode* dir) {
  std::vector<std::pair<std::vector<u16>, u64>> out;
  s64 pos = 0;
  dir_list(dir, &pos, &out,
           [](void* d, const u16* name, u8 len, u8, s64, u64 mref, u32) {
             static_cast<std::vector<std::pair<std::vector<u16>, u64>>*>(d)
                 ->emplace_back(std::vector<u16>(name, name + len), mref);
             return 0;
           });
  return out;
}

// Recognizes findings about space or records marked as used that nothing uses. It goes by the
// wording of the finding, so a change to that text has to be made here too.
bool damage_is_leak(const std::string& finding) {
  return finding.rfind("set in $Bitmap but mapped by no runlist", 0) == 0 ||
         finding.find("has its $MFT:$BITMAP bit set but is not in use") !=
             std::string::npos;
}

// For a refused image the other readers may fail as well, so their complaints are dropped. The
// findings on oakrun's exit status and on a changed image stay, as do those on single files.
std::vector<std::string> damage_row_problems(const DamageBase& base,
                                             const DamageCase& c,
                                             const DamagePrograms& p) {
  std::vector<std::string> bad = damage_run_case(base, c, p);
  if (c.outcome == DamageOutcome::kRefused)
    std::erase_if(bad, [](const std::string& b) {
      return b.starts_with("fsstat") || b.starts_with("fls") ||
             b.starts_with("library mount") || b.starts_with("volume check");
    });
  return bad;
}

// The index is not checked, so geometry must be 0, 1 or 2.
std::string damage_geometry_name(int geometry) {
  static const char* const names[] = {"Default", "Clusters512", "Records4K"};
  return names[geometry];
}

}  // namespace oak::testing
