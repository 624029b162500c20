// Fuzz target: the whole of oakrun over a small volume whose metadata the
// input edits.
//
// The volume: the 2 MiB oakform volume of the mount target (512-byte
// clusters, 1 KiB records), filled once through the library's own calls
// (a directory of 28 names that needs index blocks, a non-resident file, a
// file with a named stream and an object id), held in memory on the fault
// device. Its regions: the boot sector and its copy, the MFT records (up
// to 160), every INDX block of the root, of that directory and of
// $Extend, $Bitmap, $MFT:$BITMAP when it has clusters, and the start of
// each half of $SDS.
//
// Input: byte 0 holds switches (bit 0: -f, bit 1: -b, bit 2: -O, bit 3:
// -C); then edits, each 4 bytes {region, u16 offset, length} and then
// length & 0x3f bytes written at the offset (modulo the region's size).
// In an MFT record or an INDX block the bytes go into the block with its
// protection removed and put back, unless length has bit 0x80 (then they
// land as they are on disk).
//
// The check runs on the edited volume, then a dry run (-s) on the result.
// Nothing may crash, trip a sanitizer or leak; when the first run ends 0
// the second must end 0 too (a repaired volume needs no more repair).
//
// OAK_CHECK_FUZZ_SEEDS=DIR writes one seed per kind of lying metadata the
// checker must notice into DIR and exits; OAK_CHECK_FUZZ_IMAGE=PATH keeps
// each edited volume there and OAK_CHECK_FUZZ_TRACE says what each run did.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/dir.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "checker/cmdline.h"
#include "checker/driver.h"
#include "core/attr_header.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/objid_store.h"
#include "testing/fault_device.h"
#include "testing/fuzz_edits.h"
#include "volume/journal_restart.h"
#include "volume/mount.h"
#include "volume/mount_fuzz_fixture.h"
#include "volume/volume.h"

namespace {

using namespace oak;
using namespace oak::mount_fuzz;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "check_fuzz: %s\n", what);
  std::abort();
}

using Region = testing::FuzzRegion;

struct Base {
  std::vector<u8> image;
  std::vector<Region> regions;
  // Where the seeds point: regions by what they hold.
  int boot = -1, boot_copy = -1, first_record = -1, bitmap = -1, sds = -1,
      sds_mirror = -1, dir_block = -1, root_block = -1;
  u64 dir_record = 0, big_record = 0, small_record = 0, objid_record = 0;
  u32 record_bytes = 0;
  s64 records = 0;  // MFT records that are regions, from record 0
};

// Region numbers are one byte: the records take at most this many.
constexpr s64 kMaxRecordRegions = 160;

std::vector<u16> utf16(const std::string& s) { return {s.begin(), s.end()}; }

Inode* make(Inode* dir, const std::string& name, u32 type,
            const std::vector<u8>& content = {}) {
  const std::vector<u16> n = utf16(name);
  Inode* ni = dir_create(dir, 0, n.data(), static_cast<u8>(n.size()), type);
  if (!ni) die("dir_create");
  if (!content.empty()) {
    AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
    if (!h || attr_write_at(h, 0, static_cast<s64>(content.size()),
                            content.data()) != static_cast<s64>(content.size()))
      die("write");
    attr_release(h);
  }
  return ni;
}

std::vector<u8> bytes_of(std::size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

// Fills the oakform volume through the library.
void fill(Base* b) {
  testing::FaultDevice dev(static_cast<s64>(b->image.size()));
  dev.memory() = b->image;
  // With the inode cache, as a user's mount: the directory the files go
  // into and the one their entries are refreshed in are one inode.
  Volume* vol = vol_attach_device(dev.dev(), 0);
  if (!vol) die("mount for filling");
  Inode* root = inode_fetch(vol, 5);
  if (!root) die("root");
  Inode* d = make(root, "a directory with many names", kTypeDirectory);
  b->dir_record = d->record_number;
  for (int i = 0; i < 28; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "a file with a long name, number %02d.txt", i);
    Inode* f = make(d, name, kTypeRegular, bytes_of(40 + i, static_cast<u8>(i)));
    if (i == 3) b->small_record = f->record_number;
    inode_release(f);
  }
  Inode* big = make(d, "big.bin", kTypeRegular, bytes_of(3000, 9));
  b->big_record = big->record_number;
  inode_release(big);
  Inode* s = make(root, "streams", kTypeRegular, bytes_of(100, 3));
  const u16 sname[] = {'s'};
  const std::vector<u8> sval = bytes_of(700, 5);
  if (attr_create(s, AT_DATA, sname, 1, sval.data(),
                  static_cast<s64>(sval.size())) != 0)
    die("named stream");
  const std::vector<u8> oid = bytes_of(16, 0x40);
  if (objid_value_set(s, oid.data(), oid.size(), 1) != 0) die("object id");
  inode_release(s);
  inode_release(d);
  inode_release(root);
  if (vol_teardown(vol) != 0) die("unmount after filling");
  b->image = dev.memory();
}

// The regions of the filled volume, found through a read-only mount.
void find_regions(Base* b) {
  testing::FaultDevice dev(static_cast<s64>(b->image.size()));
  dev.memory() = b->image;
  Volume* vol = vol_attach_device(dev.dev(), MF_READ_ONLY | MF_NO_CACHES);
  if (!vol) die("mount for the regions");
  b->record_bytes = vol->record_bytes;
  auto add = [&](s64 off, s64 n, u32 block) {
    if (off < 0 || n <= 0 || off + n > static_cast<s64>(b->image.size()))
      return -1;
    b->regions.push_back({off, n, block});
    return static_cast<int>(b->regions.size()) - 1;
  };
  b->boot = add(0, 512, 0);
  b->boot_copy = add(static_cast<s64>(b->image.size()) - 512, 512, 0);
  b->records = std::min<s64>(vol->mft_data->initialized_size >> vol->record_shift,
                             kMaxRecordRegions);
  for (s64 r = 0; r < b->records; ++r) {
    const int i = add(testing::fuzz_image_offset(vol, vol->mft_data, r * vol->record_bytes),
                      vol->record_bytes, vol->record_bytes);
    if (r == 0) b->first_record = i;
  }
  // Every INDX block that lies whole in one run.
  auto blocks = [&](u64 rec, const u16* name, u32 units, int* first) {
    Inode* ni = inode_fetch(vol, rec);
    if (!ni) return;
    if (AttrHandle* h = attr_acquire(ni, AT_INDEX_ALLOCATION, name, units)) {
      if (attr_load_runlist(h) == 0)
        for (s64 p = 0; p + vol->index_block_bytes <= h->initialized_size;
             p += vol->index_block_bytes) {
          const s64 at = testing::fuzz_image_offset(vol, h, p);
          if (at < 0 ||
              testing::fuzz_image_offset(vol, h, p + vol->index_block_bytes - 1) !=
                  at + vol->index_block_bytes - 1)
            continue;
          const int i = add(at, vol->index_block_bytes, vol->index_block_bytes);
          if (first && *first < 0) *first = i;
        }
      attr_release(h);
    }
    inode_release(ni);
  };
  blocks(5, I30Name, kI30NameUnits, &b->root_block);
  blocks(b->dir_record, I30Name, kI30NameUnits, &b->dir_block);
  blocks(11, I30Name, kI30NameUnits, nullptr);
  if (vol->bitmap_data && (vol->bitmap_data->state & AH_NON_RESIDENT) &&
      attr_load_runlist(vol->bitmap_data) == 0)
    b->bitmap = add(testing::fuzz_image_offset(vol, vol->bitmap_data, 0),
                    vol->bitmap_data->initialized_size, 0);
  if (vol->mft_bitmap && (vol->mft_bitmap->state & AH_NON_RESIDENT) &&
      attr_load_runlist(vol->mft_bitmap) == 0)
    add(testing::fuzz_image_offset(vol, vol->mft_bitmap, 0), vol->mft_bitmap->initialized_size,
        0);
  if (Inode* secure = inode_fetch(vol, 9)) {
    if (AttrHandle* h = attr_acquire(secure, AT_DATA, SdsName, kSdsNameUnits)) {
      if (attr_load_runlist(h) == 0) {
        b->sds = add(testing::fuzz_image_offset(vol, h, 0), 512, 0);
        b->sds_mirror = add(testing::fuzz_image_offset(vol, h, 256 * 1024), 512, 0);
      }
      attr_release(h);
    }
    inode_release(secure);
  }
  {
    Inode* ext = inode_fetch(vol, 11);
    const u16 objid[] = {'$', 'O', 'b', 'j', 'I', 'd'};
    const u64 ref = ext ? dir_lookup_utf16(ext, objid, 6) : ~u64{0};
    if (!(ref & (u64{1} << 47))) b->objid_record = mref_record(ref);
    if (ext) inode_release(ext);
  }
  vol_teardown(vol);
}

// Runs oakrun with `args` over a device on `image` (edited in place unless
// the run is dry). The exit status.
int check(std::vector<u8>* image, std::vector<std::string> args) {
  const bool dry =
      std::find(args.begin(), args.end(), std::string("-s")) != args.end();
  args.insert(args.begin(), "oakrun");
  args.push_back("fuzz-volume");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  if (chk_parse_args(static_cast<int>(argv.size()), argv.data(),
                     &chk_options) != CHK_PARSE_GO)
    die("options");
  chk_options.progress = 0;
  testing::FaultDevice::Options o;
  o.name = "fuzz-volume";
  if (dry) o.state_bits = DS_OVERLAY;
  testing::FaultDevice dev(static_cast<s64>(image->size()), o);
  dev.memory().swap(*image);
  const int status = chk_run_on_device(dev.dev(), chk_phases, chk_phase_count);
  dev.memory().swap(*image);
  return status;
}

const Base& base() {
  static Base* b = [] {
    auto* made = new Base;
    made->image = base_image();
    for (unsigned page = 0; page < 2; ++page)
      jrnl_restart_page_build(made->image.data() + kLogPos + page * 4096, 4096,
                              kLogBytes);
    fill(made);
    find_regions(made);
    // A base that needs repair would make every finding meaningless.
    std::vector<u8> copy = made->image;
    if (check(&copy, {"-s"}) != 0) die("the filled volume is not clean");
    return made;
  }();
  return *b;
}

std::vector<std::string> options_of(u8 switches) {
  std::vector<std::string> args;
  if (switches & 1) args.push_back("-f");
  if (switches & 2) args.push_back("-b");
  if (switches & 4) args.push_back("-O");
  if (switches & 8) args.push_back("-C");
  return args;
}

// --- Seeds: one input per kind of lying metadata.

struct SeedWriter {
  const Base& b;
  std::vector<u8> in;
  explicit SeedWriter(const Base& base, u8 switches = 0) : b(base), in{switches} {}
  SeedWriter& edit(int region, s64 off, const std::vector<u8>& bytes,
                   bool raw = false) {
    testing::fuzz_encode_edit(&in, region, off, bytes, raw);
    return *this;
  }
  // An edit of record `rec` at `off` bytes into its attribute of `type`.
  SeedWriter& attr(u64 rec, u32 type, std::size_t off,
                   const std::vector<u8>& bytes) {
    const s64 a = attr_offset(rec, type);
    if (a >= 0) edit(b.first_record + static_cast<int>(rec), a + static_cast<s64>(off), bytes);
    return *this;
  }
  s64 attr_offset(u64 rec, u32 type) const {
    if (b.first_record < 0 || static_cast<s64>(rec) >= b.records) return -1;
    const Region& r = b.regions[static_cast<std::size_t>(b.first_record + static_cast<int>(rec))];
    std::vector<u8> block(b.image.begin() + r.offset,
                          b.image.begin() + r.offset + r.bytes);
    if (util_fixup_remove(block.data(), r.block) != 0) return -1;
    std::size_t at = FileRecord::first_attr_offset(block.data());
    while (at + 8 <= block.size() && le_u32(block.data(), at) != AT_END) {
      if (le_u32(block.data(), at) == type) return static_cast<s64>(at);
      const u32 len = le_u32(block.data(), at + 4);
      if (len < 8) break;
      at += len;
    }
    return -1;
  }
  // The offset in record `rec` of its attribute of `type`'s value.
  s64 value_offset(u64 rec, u32 type) const {
    const s64 a = attr_offset(rec, type);
    if (a < 0) return -1;
    const Region& r = b.regions[static_cast<std::size_t>(b.first_record + static_cast<int>(rec))];
    return a + le_u16(b.image.data() + r.offset, static_cast<std::size_t>(a) + 0x14);
  }
  SeedWriter& value(u64 rec, u32 type, std::size_t off,
                    const std::vector<u8>& bytes) {
    const s64 v = value_offset(rec, type);
    if (v >= 0) edit(b.first_record + static_cast<int>(rec), v + static_cast<s64>(off), bytes);
    return *this;
  }
  void write(const std::string& dir, const char* name) const {
    if (!testing::fuzz_write_file(dir + "/" + name, in)) die("seed write");
  }
};

std::vector<u8> le(u64 v, int width) { return testing::fuzz_le(v, width); }

void write_seeds(const std::string& dir) {
  const Base& b = base();
  mkdir(dir.c_str(), 0755);
  const s64 total = static_cast<s64>(b.image.size() / 512 - 1);
  SeedWriter(b).write(dir, "clean");
  SeedWriter(b, 1).edit(b.boot, 0x28, le(static_cast<u64>(total / 10 * 9), 8))
      .write(dir, "boot-total-90-percent-force");
  SeedWriter(b).edit(b.boot, 0x28, le(static_cast<u64>(total / 10 * 9), 8))
      .write(dir, "boot-total-90-percent");
  SeedWriter(b).attr(0, AT_DATA, 0x38, le(0x740000000000, 8))
      .write(dir, "mft-initialized-size");
  SeedWriter(b).attr(9, AT_DATA, 0x30, le(0x40000000, 8))
      .write(dir, "sds-data-size");
  SeedWriter(b).attr(6, AT_DATA, 0x08, {0}).write(dir, "bitmap-resident");
  SeedWriter(b).attr(6, AT_DATA, 0x08, {0}).edit(b.bitmap, 40, {0, 0, 0, 0})
      .write(dir, "bitmap-resident-bits-cleared");
  // $BadClus: the unnamed $DATA comes first, then $Bad.
  {
    SeedWriter w(b);
    const s64 a = w.attr_offset(8, AT_DATA);
    if (a >= 0) {
      const Region& r = b.regions[static_cast<std::size_t>(b.first_record + 8)];
      std::vector<u8> block(b.image.begin() + r.offset,
                            b.image.begin() + r.offset + r.bytes);
      util_fixup_remove(block.data(), r.block);
      const s64 bad = a + le_u32(block.data(), static_cast<std::size_t>(a) + 4);
      SeedWriter(b).edit(b.first_record + 8, bad + 8, {0}).write(dir, "badclus-resident");
      SeedWriter(b).edit(b.first_record + 8, bad + 0x30, le(0x7FFFFFFFFFFFFFFF, 8))
          .write(dir, "badclus-size");
    }
  }
  SeedWriter(b).value(b.dir_record, AT_INDEX_ROOT, 0, le(0x80000030, 4))
      .write(dir, "index-root-type");
  SeedWriter(b).value(5, AT_INDEX_ROOT, 0, le(49, 4)).write(dir, "root-index-type");
  SeedWriter(b).edit(b.dir_block, 6, le(18, 2), true).write(dir, "indx-usa-count-18");
  SeedWriter(b).edit(b.dir_block, 6, le(0, 2), true).write(dir, "indx-usa-count-0");
  SeedWriter(b).edit(b.dir_block, 6, le(52853, 2), true).write(dir, "indx-usa-count-52853");
  // $Extend's root: its first entry's reference and length, a name unit.
  {
    SeedWriter w(b);
    const s64 v = w.value_offset(11, AT_INDEX_ROOT);
    if (v >= 0) {
      // The root's node header at 0x10 of the value; its first entry 0x10
      // after that.
      const s64 entry = v + 0x20;
      SeedWriter(b).edit(b.first_record + 11, entry, le(32, 6)).write(dir, "extend-entry-record");
      SeedWriter(b).edit(b.first_record + 11, entry + 8, le(0xC0, 2)).write(dir, "extend-entry-length");
      SeedWriter(b).edit(b.first_record + 11, entry + 0x10 + 0x44, {'q'}).write(dir, "extend-entry-name");
    }
  }
  SeedWriter(b).edit(b.first_record + 11, 0x20, le(u64{5} << 48 | 5, 8))
      .write(dir, "extend-base-reference");
  if (static_cast<s64>(b.big_record) < b.records)
    SeedWriter(b).attr(b.big_record, AT_DATA, 0, le(0x88, 4)).write(dir, "data-type-0x88");
  if (b.objid_record && static_cast<s64>(b.objid_record) < b.records)
    SeedWriter(b).attr(b.objid_record, AT_INDEX_ROOT, 0, le(0x98, 4))
        .write(dir, "objid-root-type-0x98");
  if (static_cast<s64>(b.small_record) < b.records) {
    SeedWriter(b).edit(b.first_record + static_cast<int>(b.small_record), 0x12, le(0, 2))
        .write(dir, "link-count-0");
    SeedWriter(b).edit(b.first_record + static_cast<int>(b.small_record), 0x12, le(65535, 2))
        .write(dir, "link-count-65535");
    SeedWriter(b).edit(b.first_record + static_cast<int>(b.small_record), 0x16, le(3, 2))
        .write(dir, "file-flagged-directory");
    SeedWriter w(b);
    const s64 fn = w.attr_offset(b.small_record, AT_FILE_NAME);
    const s64 si = w.attr_offset(b.small_record, AT_STANDARD_INFORMATION);
    if (fn >= 0 && si >= 0)
      SeedWriter(b).edit(b.first_record + static_cast<int>(b.small_record), fn + 0x0E, {0, 0})
          .write(dir, "duplicate-instance");
  }
  SeedWriter(b).edit(b.sds, 30, {0x5A}).write(dir, "sds-primary-damaged");
  SeedWriter(b).edit(b.sds_mirror, 30, {0x5A}).write(dir, "sds-mirror-damaged");
  SeedWriter(b).edit(b.sds, 8, {0x5A}).edit(b.sds_mirror, 8, {0x5A})
      .write(dir, "sds-entry-damaged-in-both");
  // A system file that its standard information calls encrypted.
  SeedWriter(b).value(2, AT_STANDARD_INFORMATION, 0x20, le(0x4026, 4))
      .write(dir, "logfile-flagged-encrypted");
  // Several at once, so that inputs start long enough for many edits.
  {
    SeedWriter w(b, 1);
    w.attr(6, AT_DATA, 0x08, {0})
        .value(b.dir_record, AT_INDEX_ROOT, 0, le(0x31, 4))
        .edit(b.sds, 30, {0x5A})
        .edit(b.dir_block, 6, le(9, 2), true)
        .edit(b.first_record + 11, 0x20, le(u64{5} << 48 | 5, 8))
        .edit(b.boot, 0x28, le(static_cast<u64>(total / 10 * 9), 8));
    if (static_cast<s64>(b.small_record) < b.records)
      w.edit(b.first_record + static_cast<int>(b.small_record), 0x16, le(3, 2));
    w.write(dir, "several-at-once");
  }
  // An index entry's key: its parent and its data size.
  if (b.dir_block >= 0) {
    const s64 first = 0x40;  // the first entry of a 4 KiB block
    SeedWriter(b).edit(b.dir_block, first + 0x10, le(u64{5} << 48 | 5, 8))
        .write(dir, "entry-key-parent");
    SeedWriter(b).edit(b.dir_block, first + 0x10 + 0x30, le(999, 8))
        .write(dir, "entry-key-size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("OAK_CHECK_FUZZ_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  base();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Base& b = base();
  // OAK_CHECK_FUZZ_TRACE: what each input did, for a look at the seeds.
  static const bool trace = std::getenv("OAK_CHECK_FUZZ_TRACE") != nullptr;
  std::vector<u8> image = b.image;
  const std::vector<std::string> args = options_of(data[0]);
  testing::fuzz_apply_edits(&image, b.regions, data, size, 1,
                            trace ? stderr : nullptr);
  const std::vector<u8> edited = image;
  // OAK_CHECK_FUZZ_IMAGE=PATH keeps the edited volume, for oakrun itself.
  if (const char* keep = std::getenv("OAK_CHECK_FUZZ_IMAGE"))
    if (FILE* f = std::fopen(keep, "wb")) {
      std::fwrite(edited.data(), 1, edited.size(), f);
      std::fclose(f);
    }
  const int first = check(&image, args);
  if (trace)
    std::fprintf(stderr, "check_fuzz: edits %s, first run %d, %s\n",
                 edited == b.image ? "none" : "made", first,
                 image == edited ? "nothing written" : "repaired");
  if (first != 0 && first != 1) die("the first run ended neither 0 nor 1");
  if (first == 0) {
    std::vector<std::string> dry = args;
    dry.push_back("-s");
    if (check(&image, dry) != 0) die("a volume the first run left needs repair");
  }
  return 0;
}
