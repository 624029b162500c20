#include "testing/ntfs_image.h"

#include "core/boot.h"
#include "core/fixup.h"
#include "core/le.h"

namespace oak::testing {

ProgramResult format_image_with(const std::string& oakform, const TempFile& img,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {oakform, "-F", "-T", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(img.path());
  return run_program(argv);
}

ImageGeometry image_geometry(const TempFile& img) {
  const std::vector<u8> boot = img.read(0, kBootSectorBytes);
  ImageGeometry g{};
  g.sector_bytes = le_u16(boot.data(), kBootSectorBytesOff);
  const u8 spc = le_u8(boot.data(), kBootSectorsPerCluster);
  // Above 128 sectors per cluster the byte is a negative power of two.
  g.cluster_bytes = spc <= 0x80 ? g.sector_bytes * spc
                                : g.sector_bytes << (256 - spc);
  const s8 code = le_s8(boot.data(), kBootClustersPerRecord);
  g.record_bytes = code < 0 ? s64{1} << -code : code * g.cluster_bytes;
  g.mft_offset = le_s64(boot.data(), kBootMftLcn) * g.cluster_bytes;
  g.mirror_offset = le_s64(boot.data(), kBootMirrorLcn) * g.cluster_bytes;
  return g;
}

s64 record_offset(const TempFile& img, s64 number, int copy) {
  const ImageGeometry g = image_geometry(img);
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
    if (t == 0xFFFFFFFF || len == 0) break;
    if (t == type && (!unnamed_only || le_u8(rec.data(), off + 9) == 0))
      return static_cast<s64>(off);
    off += len;
  }
  return -1;
}

s64 first_run_offset(const std::vector<u8>& rec, s64 attr, s64 cluster_bytes) {
  if (attr < 0 || !le_fits(rec.size(), static_cast<std::size_t>(attr), 0x40) ||
      le_u8(rec.data(), static_cast<std::size_t>(attr) + 8) == 0)
    return -1;
  std::size_t p = static_cast<std::size_t>(attr) +
                  le_u16(rec.data(), static_cast<std::size_t>(attr) + 0x20);
  if (p >= rec.size()) return -1;
  const u8 head = rec[p];
  const unsigned len_bytes = head & 0xf;
  const unsigned off_bytes = head >> 4;
  if (!head || !off_bytes || p + 1 + len_bytes + off_bytes > rec.size())
    return -1;
  s64 lcn = 0;
  for (unsigned i = 0; i < off_bytes; ++i)
    lcn |= s64{rec[p + 1 + len_bytes + i]} << (8 * i);
  if (rec[p + len_bytes + off_bytes] & 0x80)
    lcn -= s64{1} << (8 * off_bytes);
  return lcn * cluster_bytes;
}

std::vector<u8> icat_bytes(const TempFile& img, const std::string& address) {
  ProgramResult r = run_program({"icat", img.path(), address});
  if (r.status != 0) return {};
  return std::vector<u8>(r.out.begin(), r.out.end());
}

}  // namespace oak::testing
