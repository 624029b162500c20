/*
 * Works on NTFS images as raw bytes, without mounting them: the boot sector gives the geometry,
 * and the geometry gives the offsets of records. Records and index blocks are stored with fixups
 * in their sectors, so each goes through the same steps: read, fixups removed, edited, fixups
 * applied, written. add_root_file joins these helpers to build a record, mark it in use and link
 * it into the root's index. The helpers that run or hash things let tests compare an image with
 * what an outside tool reads or with its own earlier state.
 */
#include "testing/ntfs_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/boot.h"
#include "core/fixup.h"
#include "core/le.h"

namespace oak::testing {

ProgramResult format_image_with(const std::string& oakform, const TempFile& img,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {oakform, "-F", "-T", "-q"};
  // The caller's options go before the image path, which stays the last argument.
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(img.path());
  return run_program(argv);
}

ImageGeometry image_geometry(const TempFile& img) {
  const std::vector<u8> boot = img.read(0, kBootSectorBytes);
  ImageGeometry g{};
  g.sector_bytes = le_u16(boot.data(), kBootSectorBytesOff);
  // A byte of 8 with 512-byte sectors gives 4096-byte clusters; 0xF8 (248) gives 512 << 8, or 128
  // KiB.
  const u8 spc = le_u8(boot.data(), kBootSectorsPerCluster);
  // Above 128 sectors per cluster the byte is a negative power of two.
  g.cluster_bytes = spc <= 0x80 ? g.sector_bytes * spc
                                : g.sector_bytes << (256 - spc);
  // A positive code counts clusters. A negative one is a power of two in bytes, for records
  // smaller than a cluster: -10 gives 1 << 10 = 1024.
  const s8 code = le_s8(boot.data(), kBootClustersPerRecord);
  g.record_bytes = code < 0 ? s64{1} << -code : code * g.cluster_bytes;
  g.mft_offset = le_s64(boot.data(), kBootMftLcn) * g.cluster_bytes;
  g.mirror_offset = le_s64(boot.data(), kBootMirrorLcn) * g.cluster_bytes;
  return g;
}

s64 record_offset(const TempFile& img, s64 number, int copy) {
  const ImageGeometry g = image_geometry(img);
  // Takes the copy to be contiguous from its first cluster, so `number` must lie in the first run
  // of $MFT, or among the records $MFTMirr holds.
  return (copy ? g.mirror_offset : g.mft_offset) + number * g.record_bytes;
}

std::vector<u8> read_record(const TempFile& img, s64 number, int copy) {
  const ImageGeometry g = image_geometry(img);
  std::vector<u8> rec = img.read(record_offset(img, number, copy), g.record_bytes);
  if (util_fixup_remove(rec.data(), static_cast<u32>(rec.size())) != 0)
    return {};
  return rec;
}

bool edit_record(const TempFile& img, s64 number,
                 const std::function<void(std::vector<u8>&)>& edit,
                 int copy) {
  std::vector<u8> rec = read_record(img, number, copy);
  if (rec.empty()) return false;
  // The callback must keep the vector's size, because the write below covers rec.size() bytes.
  // Nothing reaches the image unless the fixups go back on.
  edit(rec);
  if (util_fixup_apply(rec.data(), static_cast<u32>(rec.size())) != 0)
    return false;
  img.write(record_offset(img, number, copy), rec.data(),
            static_cast<s64>(rec.size()));
  return true;
}

s64 attr_offset(const std::vector<u8>& rec, u32 type, bool unnamed_only) {
  if (rec.size() < 0x18) return -1;
  std::size_t off = le_u16(rec.data(), 0x14);
  while (le_fits(rec.size(), off, 0x18)) {
    const u32 t = le_u32(rec.data(), off);
    const u32 len = le_u32(rec.data(), off + 4);
    // A zero length would keep the walk on the same attribute for good, so it ends the search just
    // as the end marker does.
    if (t == 0xFFFFFFFF || len == 0) break;
    if (t == type && (!unnamed_only || le_u8(rec.data(), off + 9) == 0))
      return static_cast<s64>(off);
    off += len;
  }
  return -1;
}

s64 first_run_offset(const std::vector<u8>& rec, s64 attr, s64 cluster_bytes) {
  // A -1 from attr_offset passes straight through. Byte 8 is the non-resident flag, and a resident
  // attribute has no runs.
  if (attr < 0 || !le_fits(rec.size(), static_cast<std::size_t>(attr), 0x40) ||
      le_u8(rec.data(), static_cast<std::size_t>(attr) + 8) == 0)
    return -1;
  std::size_t p = static_cast<std::size_t>(attr) +
                  le_u16(rec.data(), static_cast<std::size_t>(attr) + 0x20);
  if (p >= rec.size()) return -1;
  // The low half of the head byte counts the length bytes, the high half the LCN bytes. For 21 08
  // 00 10, one length byte (8 clusters) and two LCN bytes give LCN 0x1000. No LCN bytes means a
  // sparse run, which has no place on the image.
  const u8 head = rec[p];
  const unsigned len_bytes = head & 0xf;
  const unsigned off_bytes = head >> 4;
  if (!head || !off_bytes || p + 1 + len_bytes + off_bytes > rec.size())
    return -1;
  s64 lcn = 0;
  for (unsigned i = 0; i < off_bytes; ++i)
    lcn |= s64{rec[p + 1 + len_bytes + i]} << (8 * i);
  // The LCN field is signed: a set top bit in its last byte takes off the field's full range, so a
  // single byte 0xFE gives 254 - 256 = -2.
  if (rec[p + len_bytes + off_bytes] & 0x80)
    lcn -= s64{1} << (8 * off_bytes);
  return lcn * cluster_bytes;
}

std::string program_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Empty entries, as between the colons of "/a::/b", are skipped and not taken as the current
    // directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string image_fingerprint(const TempFile& img) {
  if (img.size() <= (s64{2} << 30)) return file_digest(img.path());
  const ImageGeometry g = image_geometry(img);
  std::vector<u8> all = img.read(0, 512);
  auto add = [&all](const std::vector<u8>& v) {
    all.insert(all.end(), v.begin(), v.end());
  };
  add(img.read(g.mft_offset, 32 * g.record_bytes));
  add(img.read(g.mirror_offset, 4 * g.record_bytes));
  add(icat_bytes(img, "2"));
  add(icat_bytes(img, "6"));
  // 176 is 0xb0, the type of $BITMAP; the bare numbers above read the record's unnamed $DATA.
  add(icat_bytes(img, "0-176"));
  u64 h = 1469598103934665603ULL;
  for (u8 b : all) h = (h ^ b) * 1099511628211ULL;
  return std::to_string(all.size()) + ":" + std::to_string(h);
}

std::vector<u8> icat_bytes(const TempFile& img, const std::string& address) {
  const std::string icat = program_path("icat");
  if (icat.empty()) return {};
  ProgramResult r = run_program({icat, img.path(), address});
  if (r.status != 0) return {};
  return std::vector<u8>(r.out.begin(), r.out.end());
}

namespace {


// Appends an attribute record (resident when `value` is given) and returns
// its offset.
std::size_t put_resident(std::vector<u8>& rec, std::size_t at, u32 type,
                         u16 instance, const std::vector<u8>& value,
                         u8 resident_flags = 0) {
  // Attribute records are multiples of 8 bytes: a 76-byte value takes 24 + 76 = 100, rounded up to
  // 104. The padding and the header fields not set here rely on `rec` being zeroed.
  const std::size_t len = align8(0x18 + value.size());
  le_put_u32(rec.data(), at, type);
  le_put_u32(rec.data(), at + 4, static_cast<u32>(len));
  le_put_u16(rec.data(), at + 0x0e, instance);
  le_put_u32(rec.data(), at + 0x10, static_cast<u32>(value.size()));
  le_put_u16(rec.data(), at + 0x14, 0x18);
  le_put_u8(rec.data(), at + 0x16, resident_flags);
  std::copy(value.begin(), value.end(), rec.begin() + at + 0x18);
  return at + len;
}

// The $FILE_NAME value of `name` (ASCII) under the root.
std::vector<u8> file_name_value(const std::string& name, s64 size) {
  std::vector<u8> v(66 + 2 * name.size(), 0);
  le_put_u64(v.data(), 0, (u64{5} << 48) | 5);  // the root, sequence 5
  le_put_s64(v.data(), 40, size);
  le_put_s64(v.data(), 48, size);
  le_put_u32(v.data(), 56, 0x20);  // archive
  v[64] = static_cast<u8>(name.size());
  v[65] = 1;  // Win32 name space
  for (std::size_t i = 0; i < name.size(); ++i)
    le_put_u16(v.data(), 66 + 2 * i, static_cast<u8>(name[i]));
  return v;
}

}  // namespace

bool add_root_file(const TempFile& img, const RootFile& file) {
  const ImageGeometry g = image_geometry(img);
  const std::size_t rb = static_cast<std::size_t>(g.record_bytes);
  // The record.
  std::vector<u8> rec(rb, 0);
  std::memcpy(rec.data(), "FILE", 4);
  // One entry for each 512 bytes and one for the sequence number itself: a 1024-byte record has 3,
  // which puts the first attribute at align8(48 + 6) = 56.
  const u16 usa_count = static_cast<u16>(rb / 512 + 1);
  le_put_u16(rec.data(), 0x04, 0x30);
  le_put_u16(rec.data(), 0x06, usa_count);
  le_put_u16(rec.data(), 0x10, 1);  // sequence
  le_put_u16(rec.data(), 0x12, 1);  // links
  const std::size_t first = align8(0x30 + 2 * usa_count);
  le_put_u16(rec.data(), 0x14, static_cast<u16>(first));
  le_put_u16(rec.data(), 0x16, 0x1);  // in use
  le_put_u32(rec.data(), 0x1c, static_cast<u32>(rb));
  le_put_u32(rec.data(), 0x2c, static_cast<u32>(file.record));
  std::size_t at = first;
  at = put_resident(rec, at, 0x10, 0, std::vector<u8>(48, 0));
  const s64 size =
      file.lcn >= 0 ? file.size : static_cast<s64>(file.content.size());
  // The same bytes become the record's attribute and the key of the index entry, so the two cannot
  // differ.
  const std::vector<u8> fname = file_name_value(file.name, size);
  at = put_resident(rec, at, 0x30, 1, fname, 0x01);
  if (file.lcn < 0) {
    at = put_resident(rec, at, 0x80, 2, file.content);
  } else {
    // One run, its length and LCN in eight bytes each.
    std::vector<u8> pairs = {0x88};
    for (int i = 0; i < 8; ++i) pairs.push_back(static_cast<u8>(file.clusters >> (8 * i)));
    for (int i = 0; i < 8; ++i) pairs.push_back(static_cast<u8>(file.lcn >> (8 * i)));
    pairs.push_back(0);
    // The head byte, 16 bytes of numbers and the closing zero make 18, so this attribute takes
    // align8(64 + 18) = 88 bytes.
    const std::size_t len = align8(0x40 + pairs.size());
    le_put_u32(rec.data(), at, 0x80);
    le_put_u32(rec.data(), at + 4, static_cast<u32>(len));
    le_put_u8(rec.data(), at + 8, 1);
    le_put_u16(rec.data(), at + 0x0e, 2);
    le_put_s64(rec.data(), at + 0x10, 0);
    // The last VCN is inclusive: three clusters end at VCN 2.
    le_put_s64(rec.data(), at + 0x18, file.clusters - 1);
    le_put_u16(rec.data(), at + 0x20, 0x40);
    le_put_s64(rec.data(), at + 0x28, file.clusters * g.cluster_bytes);
    le_put_s64(rec.data(), at + 0x30, file.size);
    le_put_s64(rec.data(), at + 0x38, file.size);
    std::copy(pairs.begin(), pairs.end(), rec.begin() + at + 0x40);
    at += len;
  }
  le_put_u32(rec.data(), at, 0xffffffff);
  at += 8;
  if (at > rb) return false;
  le_put_u32(rec.data(), 0x18, static_cast<u32>(at));
  le_put_u16(rec.data(), 0x28, 3);  // next instance
  if (util_fixup_apply(rec.data(), static_cast<u32>(rb)) != 0) return false;
  // The record goes to $MFT only, not to the mirror. A false returned after this point leaves it
  // on the image.
  img.write(record_offset(img, file.record), rec.data(), g.record_bytes);

  // Its bit in $MFT's $BITMAP.
  const std::vector<u8> mft = read_record(img, 0);
  // A root or $MFT record that could not be read comes back empty, which turns into -1 through
  // both calls.
  const s64 bitmap = first_run_offset(mft, attr_offset(mft, 0xb0), g.cluster_bytes);
  if (bitmap < 0) return false;
  std::vector<u8> byte = img.read(bitmap + file.record / 8, 1);
  // Record 27 has bit 3 of byte 3.
  byte[0] |= static_cast<u8>(1u << (file.record % 8));
  img.write(bitmap + file.record / 8, byte.data(), 1);

  // Its entry in the root's index block, before the end entry.
  const std::vector<u8> root = read_record(img, 5);
  // The index attribute has a name, so the search must take named ones too.
  const s64 block_at =
      first_run_offset(root, attr_offset(root, 0xa0, false), g.cluster_bytes);
  if (block_at < 0) return false;
  const s64 block_bytes = std::max<s64>(4096, g.sector_bytes);
  std::vector<u8> block = img.read(block_at, block_bytes);
  if (util_fixup_remove(block.data(), static_cast<u32>(block.size())) != 0)
    return false;
  const std::size_t node = 0x18;
  // Offsets in the node header count from the header itself, not from the start of the block,
  // hence the added `node`.
  std::size_t e = node + le_u32(block.data(), node);
  const std::size_t used = node + le_u32(block.data(), node + 4);
  const std::size_t alloc = node + le_u32(block.data(), node + 8);
  while (e + 0x10 <= used && !(le_u16(block.data(), e + 0x0c) & 0x2))
    e += le_u16(block.data(), e + 8);
  const std::size_t entry_len = align8(0x10 + fname.size());
  // There must be an end entry and room in this one block; the block is never split.
  if (e + 0x10 > used || used + entry_len > alloc) return false;
  std::memmove(block.data() + e + entry_len, block.data() + e, used - e);
  std::memset(block.data() + e, 0, entry_len);
  // The high 16 bits must match the sequence number given to the record above, or the reference
  // would count as stale.
  le_put_u64(block.data(), e, (u64{1} << 48) | static_cast<u64>(file.record));
  le_put_u16(block.data(), e + 8, static_cast<u16>(entry_len));
  le_put_u16(block.data(), e + 10, static_cast<u16>(fname.size()));
  std::copy(fname.begin(), fname.end(), block.begin() + e + 0x10);
  le_put_u32(block.data(), node + 4, static_cast<u32>(used + entry_len - node));
  if (util_fixup_apply(block.data(), static_cast<u32>(block.size())) != 0)
    return false;
  img.write(block_at, block.data(), block_bytes);
  return true;
}

}  // namespace oak::testing
