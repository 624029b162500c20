// Whole volumes made by oakform, read back byte by byte: the records of the
// system files, the directory and view indexes, $Volume, the journal's
// restart pages, $Bitmap against every allocation, the MFT mirror and the
// backup boot sector; what -n, -T, -U, -N, -I and -C change; and the runs
// that must end with status 1 (a label that cannot be stored, a device too
// small, a device that fails while the volume is written).
#include <gtest/gtest.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrs/unicode.h"
#include "core/bitmap.h"
#include "core/boot.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "formatter/format_fixture.h"
#include "formatter/layout.h"
#include "testing/temp_file.h"
#include "toolsupport/attrdef_table.h"
#include "toolsupport/default_sd.h"
#include "volume/journal_restart.h"

namespace oak::testing {
namespace {

// Typed s64, so size products such as 64 * kMiB are computed in 64 bits.
constexpr s64 kMiB = 1 << 20;

// ---------------------------------------------------------------------------
// A reader of the volumes under test, written independently of the
// formatter's builders: it walks the bytes on the device.

struct Attr {
  // Filled by VolumeReader::attrs(). A resident attribute sets resident_flags and value and leaves
  // the three sizes at 0 and runs empty; a non-resident one does the reverse, and its bytes have
  // to be fetched with VolumeReader::value().
  u32 type = 0;
  std::string name;
  bool non_resident = false;
  u16 flags = 0;
  u16 instance = 0;
  u8 resident_flags = 0;
  std::vector<u8> value;  // resident
  s64 allocated = 0, data_size = 0, initialized = 0;
  std::vector<RunEntry> runs;  // non-resident, terminator dropped
};

// One entry as node_entries() decodes it. The first eight bytes on disk mean different things by
// index kind: a directory entry fills file_ref, a view entry fills data, and the other field keeps
// its default. child_vcn stays -1 unless the entry's flag bit 1 says a child block follows.
struct IndexEntry {
  u64 file_ref = 0;
  u16 flags = 0;
  std::vector<u8> key;
  std::vector<u8> data;  // view indexes
  s64 child_vcn = -1;
};

// Gives one character per UTF-16 unit. Units from 0x80 up become '?', so a wrong name still
// compares as different from the plain ASCII names the tests expect.
std::string ascii(const u8* units, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    u16 u = le_u16(units, 2 * i);
    s += u < 0x80 ? static_cast<char>(u) : '?';
  }
  return s;
}

// Entries of one index node (`node` points at its IndexNodeHeader), up to
// and including the end entry. `view` splits data from the key.
std::vector<IndexEntry> node_entries(const u8* node, size_t avail, bool view) {
  std::vector<IndexEntry> out;
  // Both the offset of the first entry and the end of the entries count from the node header
  // itself, not from the start of the block or attribute that holds it.
  u32 pos = le_u32(node, 0);
  const u32 end = le_u32(node, 4);
  // Checked before any entry is touched, because the loop below trusts `end` as its read limit.
  if (end > avail) {
    ADD_FAILURE() << "index length " << end << " beyond " << avail;
    return out;
  }
  while (pos + 16 <= end) {
    const u8* e = node + pos;
    IndexEntry ie;
    const u16 len = le_u16(e, 8), klen = le_u16(e, 10);
    ie.flags = le_u16(e, 12);
    // The lower limit of 16 also keeps the walk moving: an entry of length 0 would leave pos where
    // it is and loop for good. The key has to fit between the 16-byte header and the entry's end.
    if (len < 16 || pos + len > end || 16u + klen > len) {
      ADD_FAILURE() << "bad index entry at " << pos;
      return out;
    }
    if (view) {
      const u16 doff = le_u16(e, 0), dlen = le_u16(e, 2);
      // Data that would run past the entry is left empty rather than reported here; the tests that
      // need it check its size or contents themselves.
      if (dlen && doff + dlen <= len) ie.data.assign(e + doff, e + doff + dlen);
    } else {
      ie.file_ref = le_u64(e, 0);
    }
    ie.key.assign(e + 16, e + 16 + klen);
    // The child block number occupies the last eight bytes of the entry. In a bare end entry of 24
    // bytes it is read at offset 16, right after the header.
    if (ie.flags & 1) ie.child_vcn = le_s64(e, len - 8);
    out.push_back(ie);
    // Tested after the push, so the end entry is part of the result. Callers therefore see one
    // entry more than there are keys: an empty index gives a size of 1.
    if (ie.flags & 2) break;
    pos += len;
  }
  // The loop can also stop because fewer than 16 bytes remain, so a node whose last entry lacks
  // the end flag is reported here.
  if (out.empty() || !(out.back().flags & 2)) ADD_FAILURE() << "no end entry";
  return out;
}

// Names of $I30 entries (the end entry left out).
std::vector<std::string> entry_names(const std::vector<IndexEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (e.flags & 2) break;
    // The key is a whole $FILE_NAME value: byte 64 holds the name's length in UTF-16 units, byte
    // 65 the name space, and the name starts at byte 66.
    names.push_back(ascii(e.key.data() + 66, e.key[64]));
  }
  return names;
}

// Takes its geometry from the boot sector once, in the constructor, and gets all bytes through the
// read function. The same reader thus serves image files and the memory of a fault device.
// Whatever the function reads from must live as long as the reader.
class VolumeReader {
 public:
  using ReadFn = std::function<std::vector<u8>(s64 offset, s64 count)>;

  // The order matters: the cluster size needs the sector size, and size_of() needs the cluster
  // size, so the record and index block sizes come after both.
  explicit VolumeReader(ReadFn read) : read_(std::move(read)) {
    boot = read_(0, 512);
    sector = le_u16(boot.data(), kBootSectorBytesOff);
    cluster = sector * boot[kBootSectorsPerCluster];
    total_sectors = le_s64(boot.data(), kBootTotalSectors);
    mft_lcn = le_s64(boot.data(), kBootMftLcn);
    mirror_lcn = le_s64(boot.data(), kBootMirrorLcn);
    // Both size codes are signed bytes, hence le_s8. Read as unsigned, a code of -10 would become
    // 246 clusters instead of 1024 bytes.
    record_size = size_of(le_s8(boot.data(), kBootClustersPerRecord));
    index_size = size_of(le_s8(boot.data(), kBootClustersPerIndexBlock));
    // Ends up as the base-2 logarithm of the cluster size, 12 for 4096, which is the form the
    // mapping pairs decoder takes.
    cluster_shift = 0;
    while ((1 << cluster_shift) < cluster) ++cluster_shift;
    // A partial cluster at the end is dropped. For example, 131071 sectors of 512 bytes with
    // 4096-byte clusters give 16383 clusters, and the last seven sectors belong to none.
    cluster_count = total_sectors * sector / cluster;
  }

  // Returns the bytes as they lie on the device, with update sequences still in place. Comparisons
  // of whole copies, such as the MFT against its mirror, use this and not record().
  std::vector<u8> raw(s64 offset, s64 count) const {
    return read_(offset, count);
  }

  // Record n of the MFT (or of the mirror), protection removed.
  std::vector<u8> record(s64 n, bool mirror = false) const {
    // The offset assumes the MFT is contiguous from its first cluster; the runs of $DATA are not
    // consulted. The system records test checks separately that there is a single run starting at
    // mft_lcn.
    std::vector<u8> r =
        read_((mirror ? mirror_lcn : mft_lcn) * cluster + n * record_size,
              record_size);
    // Restores the sector ends in the local copy, so the offsets used by the tests see real
    // contents. A mismatch is reported, but the record is still returned and the test goes on.
    if (util_fixup_remove(r.data(), static_cast<u32>(r.size())) != 0) {
      ADD_FAILURE() << "record " << n << " fails its update sequence";
    }
    return r;
  }

  std::vector<Attr> attrs(const std::vector<u8>& rec) const {
    std::vector<Attr> out;
    // The header gives the offset of the first attribute at 0x14 and the bytes in use at 0x18. The
    // second value bounds the whole walk, so it is checked against the record size first.
    u32 pos = le_u16(rec.data(), 0x14);
    const u32 in_use = le_u32(rec.data(), 0x18);
    if (in_use > rec.size()) {
      ADD_FAILURE() << "bytes in use beyond the record";
      return out;
    }
    // Four bytes are enough to go on, since the end marker is recognised by its type field alone.
    while (pos + 4 <= in_use) {
      const u8* a = rec.data() + pos;
      if (le_u32(a, 0) == 0xffffffffu) return out;
      const u32 len = le_u32(a, 4);
      // 0x18 is the size of the resident header, the smaller of the two forms. Lengths are
      // multiples of 8, and a length of 0 is refused here as well, which would otherwise repeat
      // the same attribute endlessly.
      if (len < 0x18 || len % 8 || pos + len > in_use) {
        ADD_FAILURE() << "bad attribute record at " << pos;
        return out;
      }
      Attr at;
      at.type = le_u32(a, 0);
      at.non_resident = a[8] != 0;
      // An unnamed attribute has length 0 in byte 9, so the name comes out empty whatever its
      // offset field says.
      at.name = ascii(a + le_u16(a, 0x0a), a[9]);
      at.flags = le_u16(a, 0x0c);
      at.instance = le_u16(a, 0x0e);
      if (!at.non_resident) {
        const u32 vlen = le_u32(a, 0x10);
        const u16 voff = le_u16(a, 0x14);
        at.resident_flags = a[0x16];
        EXPECT_LE(voff + vlen, len);
        at.value.assign(a + voff, a + voff + vlen);
      } else {
        at.allocated = le_s64(a, 0x28);
        at.data_size = le_s64(a, 0x30);
        at.initialized = le_s64(a, 0x38);
        // The decoder returns an allocated list that ends with an element of length 0. The runs
        // are copied out without that terminator and the list is freed right after.
        RunEntry* rl = runlist_from_pairs(3, cluster_shift, a, nullptr);
        EXPECT_NE(rl, nullptr) << "mapping pairs of type " << at.type;
        // The test of r itself covers a null list, so a failed decode is reported by the
        // expectation above and leaves runs empty instead of crashing the test.
        for (RunEntry* r = rl; r && r->length; ++r) at.runs.push_back(*r);
        std::free(rl);
      }
      out.push_back(at);
      pos += len;
    }
    // Reached when the bytes in use run out before the type 0xffffffff was seen.
    ADD_FAILURE() << "no end marker";
    return out;
  }

  // The value of an attribute, read through its runs (holes read as zero).
  std::vector<u8> value(const Attr& a) const {
    if (!a.non_resident) return a.value;
    std::vector<u8> out;
    for (const RunEntry& r : a.runs) {
      // A run's length is in clusters. The product is 64-bit because the length is, even though
      // `cluster` is an int.
      s64 bytes = r.length * cluster;
      if (r.lcn < 0) {
        out.insert(out.end(), bytes, 0);
      } else {
        auto part = read_(r.lcn * cluster, bytes);
        out.insert(out.end(), part.begin(), part.end());
      }
      // Stops once the data size is covered, so clusters allocated beyond it are not read.
      if (static_cast<s64>(out.size()) >= a.data_size) break;
    }
    // Cuts off the slack of the last cluster: a value of 2560 bytes in one 4096-byte cluster comes
    // back as 2560 bytes. If the runs cover less than the data size, the rest is filled with
    // zeros.
    out.resize(a.data_size);
    return out;
  }

  // Sizes are in bytes, positions in clusters. All are set by the constructor and left alone
  // afterwards.
  int sector, cluster, cluster_shift, record_size, index_size;
  s64 total_sectors, mft_lcn, mirror_lcn, cluster_count;
  std::vector<u8> boot;

 private:
  int size_of(s8 code) const {
    // A negative code is a power of two in bytes, a positive one a count of clusters: -10 gives
    // 1024 bytes, while 1 with 4096-byte clusters gives 4096.
    return code < 0 ? 1 << -code : code * cluster;
  }
  ReadFn read_;
};

// Without a name it matches the unnamed attribute alone, so asking for type 0x80 never returns
// "$Bad" or "$SDS". The result points into the vector passed in, and the deleted overload below
// makes a call on a temporary fail to compile.
const Attr* find(const std::vector<Attr>& attrs, u32 type,
                 const std::string& name = "") {
  for (const Attr& a : attrs) {
    if (a.type == type && a.name == name) return &a;
  }
  return nullptr;
}
// The attributes must outlive the pointer.
const Attr* find(std::vector<Attr>&& attrs, u32 type,
                 const std::string& name = "") = delete;

// "10 30 80 80:$Bad": the attributes of a record by type and name, in
// record order.
std::string signature(const std::vector<Attr>& attrs) {
  std::string s;
  char buf[16];
  for (const Attr& a : attrs) {
    // Hexadecimal without prefix or leading zeros, to match the strings in kRecordTable.
    std::snprintf(buf, sizeof buf, "%X", a.type);
    if (!s.empty()) s += ' ';
    s += buf;
    if (!a.name.empty()) s += ":" + a.name;
  }
  return s;
}

// The root directory's INDX block, protection removed.
std::vector<u8> root_block(const VolumeReader& v, const std::vector<Attr>& root) {
  const Attr* ia = find(root, 0xA0, "$I30");
  if (!ia) {
    ADD_FAILURE() << "no $INDEX_ALLOCATION $I30";
    return {};
  }
  std::vector<u8> block = v.value(*ia);
  // Keeps the first index block alone. This has to come before the update sequence is removed,
  // because that call takes the buffer's size as the size of the block.
  block.resize(v.index_size);
  EXPECT_EQ(std::memcmp(block.data(), "INDX", 4), 0);
  EXPECT_EQ(util_fixup_remove(block.data(), static_cast<u32>(block.size())), 0);
  return block;
}

// ---------------------------------------------------------------------------
// Running the program.

ProgramResult oakform(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
  // The first element is the program itself; the arguments follow in the caller's order, which
  // counts when a sector count has to come after the device.
  std::vector<std::string> argv = {OAKFORM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}

// A formatted image file and a reader over it.
struct Formatted {
  // The reader holds a plain pointer to the image, so both must stay together. Members are
  // destroyed in reverse order, so the reader goes before the file it reads. The reader stays null
  // when the program failed.
  std::unique_ptr<TempFile> img;
  ProgramResult result;
  std::unique_ptr<VolumeReader> reader;
};

Formatted format(s64 bytes, std::vector<std::string> args,
                 const std::vector<std::string>& env = {}) {
  Formatted f;
  f.img = std::make_unique<TempFile>(bytes, "oakform");
  // The device path has to be appended last, after any options, while -F goes in front. Callers
  // pass just the options under test.
  args.insert(args.begin(), "-F");
  args.push_back(f.img->path());
  f.result = oakform(args, env);
  // The lambda captures the address of the heap object and not of `f`, so it stays valid when the
  // result is moved to the caller.
  const TempFile* img = f.img.get();
  if (f.result.status == 0) {
    f.reader = std::make_unique<VolumeReader>(
        [img](s64 off, s64 n) { return img->read(off, n); });
  }
  return f;
}

// Expands to two fatal assertions. It therefore works only in functions returning void, and an
// unbraced `if` in front would guard just the first of them. The program's output is printed when
// the status is not 0.
#define ASSERT_FORMATTED(f) \
  ASSERT_EQ((f).result.status, 0) << (f).result.out; \
  ASSERT_TRUE((f).reader)

// The record number fills the low 48 bits and the sequence number the top 16, so ref(5, 5) is
// 0x0005000000000005. The sequence is widened before the shift, since shifting a 16-bit value that
// far would be undefined.
u64 ref(u64 record, u16 seq) { return record | (u64{seq} << 48); }

// ---------------------------------------------------------------------------

struct RecordWant {
  // What one MFT record must hold. A security_id of 0 means the short $STANDARD_INFORMATION
  // without that field; among the records in use, these are the ones that carry their own
  // descriptor, type 50, in attrs. A null name means no $FILE_NAME and no links.
  u16 sequence;
  u16 flags;
  u32 file_attributes;
  u32 security_id;
  const char* name;  // its $FILE_NAME, or null
  u64 parent;        // record of the parent directory
  const char* attrs;
};

// Indexed by record number, and also used to look up a parent's or a directory entry's sequence
// number. Records 16 to 23 are not in use (flags 0) yet still have their $STANDARD_INFORMATION.
// $Quota, $ObjId and $Reparse are children of record 11 and start at sequence 1.
const RecordWant kRecordTable[27] = {
    {1, 0x1, 0x6, 0x100, "$MFT", 5, "10 30 80 B0"},
    {1, 0x1, 0x6, 0x100, "$MFTMirr", 5, "10 30 80"},
    {2, 0x1, 0x6, 0x100, "$LogFile", 5, "10 30 80"},
    {3, 0x1, 0x6, 0, "$Volume", 5, "10 30 50 60 70 80"},
    {4, 0x1, 0x6, 0, "$AttrDef", 5, "10 30 50 80"},
    {5, 0x3, 0x26, 0, ".", 5, "10 30 50 90:$I30 A0:$I30 B0:$I30"},
    {6, 0x1, 0x6, 0x100, "$Bitmap", 5, "10 30 80"},
    {7, 0x1, 0x6, 0, "$Boot", 5, "10 30 50 80"},
    {8, 0x1, 0x6, 0x100, "$BadClus", 5, "10 30 80 80:$Bad"},
    {9, 0x9, 0x20000006, 0x101, "$Secure", 5, "10 30 80:$SDS 90:$SDH 90:$SII"},
    {10, 0x1, 0x6, 0x100, "$UpCase", 5, "10 30 80 80:$Info"},
    {11, 0x3, 0x6, 0x101, "$Extend", 5, "10 30 90:$I30"},
    {12, 0x1, 0x6, 0, nullptr, 0, "10 50 80"},
    {13, 0x1, 0x6, 0, nullptr, 0, "10 50 80"},
    {14, 0x1, 0x6, 0, nullptr, 0, "10 50 80"},
    {15, 0x1, 0x6, 0, nullptr, 0, "10 50 80"},
    {16, 0, 0x6, 0, nullptr, 0, "10"},
    {17, 0, 0x6, 0, nullptr, 0, "10"},
    {18, 0, 0x6, 0, nullptr, 0, "10"},
    {19, 0, 0x6, 0, nullptr, 0, "10"},
    {20, 0, 0x6, 0, nullptr, 0, "10"},
    {21, 0, 0x6, 0, nullptr, 0, "10"},
    {22, 0, 0x6, 0, nullptr, 0, "10"},
    {23, 0, 0x6, 0, nullptr, 0, "10"},
    {1, 0xD, 0x20000026, 0x101, "$Quota", 11, "10 30 90:$O 90:$Q"},
    {1, 0xD, 0x20000026, 0x101, "$ObjId", 11, "10 30 90:$O"},
    {1, 0xD, 0x20000026, 0x101, "$Reparse", 11, "10 30 90:$R"},
};

// The image size and the options that shape the layout; the tests add -T and their own options in
// front of args.
struct GeometryCase {
  s64 bytes;
  std::vector<std::string> args;
};

class SystemRecordsTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SystemRecordsTest, RecordsZeroToTwentySixAsTheTableSays) {
  const GeometryCase& g = GetParam();
  std::vector<std::string> args = {"-T"};
  args.insert(args.end(), g.args.begin(), g.args.end());
  Formatted f = format(g.bytes, args);
  ASSERT_FORMATTED(f);
  const VolumeReader& v = *f.reader;

  // Kept in a variable for the whole test because mft_bitmap and mft_data point into it.
  const auto mft = v.attrs(v.record(0));
  const Attr* mft_bitmap = find(mft, 0xB0);
  ASSERT_NE(mft_bitmap, nullptr);
  const std::vector<u8> used = v.value(*mft_bitmap);
  const Attr* mft_data = find(mft, 0x80);
  ASSERT_NE(mft_data, nullptr);
  // Not always 27: the MFT fills whole clusters where they are large, so 65536-byte clusters with
  // 1024-byte records give 64.
  const s64 records = mft_data->data_size / v.record_size;
  ASSERT_GE(records, 27);

  for (s64 i = 0; i < records; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const std::vector<u8> rec = v.record(i);
    const u8* r = rec.data();
    ASSERT_EQ(std::memcmp(r, "FILE", 4), 0);
    EXPECT_EQ(le_u32(r, 0x1c), static_cast<u32>(v.record_size));
    EXPECT_EQ(le_u16(r, 0x04), 0x30);  // the 3.1 header form
    // Counts every walk and edit of the library will trust.
    EXPECT_TRUE(mft_record_counts_ok(r));
    // The smallest mirror holds four records, so these can be read from it under any geometry.
    if (i < 4) {
      EXPECT_TRUE(mft_record_counts_ok(v.record(i, true).data()));
    }
    const auto attrs = v.attrs(rec);
    if (i >= 27) {
      // Beyond the system files: laid out, empty, not in use.
      EXPECT_EQ(le_u16(r, 0x10), static_cast<u16>(i));
      EXPECT_EQ(le_u16(r, 0x16), 0);
      EXPECT_EQ(le_u32(r, 0x2c), 0u);
      EXPECT_TRUE(attrs.empty());
      EXPECT_EQ(bitmap_bit_get(used.data(), i), 0);
      continue;
    }
    const RecordWant& w = kRecordTable[i];
    EXPECT_EQ(le_u16(r, 0x10), w.sequence);
    EXPECT_EQ(le_u16(r, 0x16), w.flags);
    const bool in_use = w.flags & 1;
    // The record's own number is stored just for records in use; the laid out but free ones, 16 to
    // 23, keep 0 there.
    EXPECT_EQ(le_u32(r, 0x2c), in_use ? static_cast<u32>(i) : 0u);
    EXPECT_EQ(bitmap_bit_get(used.data(), i), in_use ? 1 : 0);
    EXPECT_EQ(signature(attrs), w.attrs);

    // Every attribute has its own instance, below next_instance.
    std::vector<bool> seen(le_u16(r, 0x28), false);
    for (const Attr& a : attrs) {
      // Fatal, because the instance is used as an index into `seen` on the next line, and that
      // vector has next_instance elements.
      ASSERT_LT(a.instance, seen.size());
      EXPECT_FALSE(seen[a.instance]);
      seen[a.instance] = true;
    }

    const Attr* si = find(attrs, 0x10);
    ASSERT_NE(si, nullptr);
    // The long form, 0x48 bytes, is the one with room for the security id at 0x34. With the short
    // form of 0x30 bytes that offset would lie outside the value, hence the condition below.
    ASSERT_EQ(si->value.size(), w.security_id ? 0x48u : 0x30u);
    EXPECT_EQ(le_u32(si->value.data(), 0x20), w.file_attributes);
    if (w.security_id) {
      EXPECT_EQ(le_u32(si->value.data(), 0x34), w.security_id);
    }
    for (int t = 0; t < 4; ++t) {  // -T: every stamp is the Unix epoch
      // The Unix epoch in NTFS time: 11644473600 seconds from 1601 to 1970, in units of 100
      // nanoseconds.
      EXPECT_EQ(le_s64(si->value.data(), 8 * t), 116444736000000000);
    }

    const Attr* fn = find(attrs, 0x30);
    if (!w.name) {
      EXPECT_EQ(fn, nullptr);
      EXPECT_EQ(le_u16(r, 0x12), 0);
      continue;
    }
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->resident_flags, 1);  // indexed
    EXPECT_EQ(le_u16(r, 0x12), 1);     // one link
    const u8* k = fn->value.data();
    // The fixed part takes 66 bytes and each UTF-16 unit two more, so "$MFT" needs 74.
    ASSERT_EQ(fn->value.size(), 66u + 2 * k[64]);
    EXPECT_EQ(ascii(k + 66, k[64]), w.name);
    EXPECT_EQ(k[65], 3);  // Win32 and DOS name space
    // The parent reference has to carry the parent's current sequence number. For the root this is
    // its own record, 5 with sequence 5; for $Quota it is record 11 with sequence 11.
    EXPECT_EQ(le_u64(k, 0), ref(w.parent, kRecordTable[w.parent].sequence));
    EXPECT_EQ(le_s64(k, 8), 116444736000000000);
  }

  // Non-resident where the values are large; the mirror holds the first
  // records byte for byte, with the same update sequence numbers.
  EXPECT_TRUE(mft_data->non_resident);
  // The reader finds records by their distance from mft_lcn alone, which holds because the MFT is
  // one run beginning there.
  EXPECT_EQ(mft_data->runs.size(), 1u);
  EXPECT_EQ(mft_data->runs[0].lcn, v.mft_lcn);
  const auto mirror = v.attrs(v.record(1));
  const Attr* mirror_data = find(mirror, 0x80);
  ASSERT_NE(mirror_data, nullptr);
  ASSERT_EQ(mirror_data->runs.size(), 1u);
  EXPECT_EQ(mirror_data->runs[0].lcn, v.mirror_lcn);
  const s64 mirror_bytes = mirror_data->data_size;
  EXPECT_GE(mirror_bytes, 4 * v.record_size);
  // Compares raw bytes, so the update sequence numbers and the sector ends they replaced have to
  // agree as well as the contents.
  EXPECT_EQ(v.raw(v.mirror_lcn * v.cluster, mirror_bytes),
            v.raw(v.mft_lcn * v.cluster, mirror_bytes));

  // $Boot is the volume's first 8192 bytes, and the backup copy of its
  // sector lies right after the volume: in the one kept sector, or at the
  // start of the two kept 256-byte sectors (the only 512 bytes outside).
  const auto boot = v.attrs(v.record(7));
  const Attr* boot_data = find(boot, 0x80);
  ASSERT_NE(boot_data, nullptr);
  EXPECT_EQ(boot_data->data_size, 8192);
  EXPECT_EQ(v.value(*boot_data), v.raw(0, 8192));
  // Reads 512 bytes whatever the sector size, starting at the first byte after the volume's own
  // sectors.
  EXPECT_EQ(v.raw(v.total_sectors * v.sector, 512), v.boot);
  EXPECT_EQ(boot_check_sector(v.boot.data()), 1);

  // $AttrDef, $UpCase with "$Info", $Secure's $SDS.
  const auto attrdef_attrs = v.attrs(v.record(4));
  const Attr* attrdef = find(attrdef_attrs, 0x80);
  ASSERT_NE(attrdef, nullptr);
  std::vector<u8> ad = v.value(*attrdef);
  ASSERT_EQ(ad.size(), kAttrDefTableBytes);
  EXPECT_EQ(std::memcmp(ad.data(), util_attrdef_table, ad.size()), 0);

  const auto upcase = v.attrs(v.record(10));
  const Attr* up = find(upcase, 0x80);
  const Attr* info = find(upcase, 0x80, "$Info");
  ASSERT_TRUE(up && info);
  std::vector<u8> table = v.value(*up);
  // 65536 entries of two bytes, one for each UTF-16 unit.
  ASSERT_EQ(table.size(), 131072u);
  u16* want = nullptr;
  ASSERT_EQ(uni_make_default_upcase(&want), 65536u);
  for (u32 i = 0; i < 65536; ++i) {
    if (le_u16(table.data(), 2 * i) != want[i]) {
      ADD_FAILURE() << "upcase entry " << i;
      break;
    }
  }
  std::free(want);
  ASSERT_EQ(info->value.size(), 32u);
  EXPECT_EQ(le_u32(info->value.data(), 0), 32u);
  mkf_crc64(0, nullptr, 0);
  EXPECT_EQ(le_u64(info->value.data(), 8),
            mkf_crc64(0, table.data(), static_cast<s64>(table.size())));

  const auto secure = v.attrs(v.record(9));
  const Attr* sds = find(secure, 0x80, "$SDS");
  ASSERT_NE(sds, nullptr);
  std::vector<u8> sds_value = v.value(*sds);
  // Two copies of the descriptors lie 0x40000 bytes apart. The value ends 0xFC bytes into the
  // second, which makes 0x400FC, and the space between them counts as part of the stream.
  ASSERT_EQ(sds_value.size(), 0x400FCu);
  std::vector<u8> image(kInitialSdsImageSize, 0);
  sec_initial_sds_image(image.data());
  EXPECT_EQ(std::memcmp(sds_value.data(), image.data(), image.size()), 0);
  EXPECT_EQ(std::memcmp(sds_value.data() + 0x40000, image.data(), image.size()),
            0);
  for (const char* name : {"$SDH", "$SII"}) {
    const Attr* root = find(secure, 0x90, name);
    ASSERT_NE(root, nullptr);
    // An index root begins with a 16-byte header of its own; the node header that node_entries()
    // expects follows it.
    auto entries = node_entries(root->value.data() + 16, root->value.size() - 16,
                                true);
    EXPECT_EQ(entries.size(), 3u) << name;  // ids 0x100, 0x101, end
  }

  // $BadClus:$Bad: one hole over the whole volume, nothing initialized.
  const auto bad_attrs = v.attrs(v.record(8));
  const Attr* bad = find(bad_attrs, 0x80, "$Bad");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->data_size, v.cluster_count * v.cluster);
  EXPECT_EQ(bad->initialized, 0);
  // Fatal, since the next two lines index the first run. An lcn of -1 is how the decoded list
  // marks a hole, so $Bad claims no cluster while spanning all of them.
  ASSERT_EQ(bad->runs.size(), 1u);
  EXPECT_EQ(bad->runs[0].lcn, -1);
  EXPECT_EQ(bad->runs[0].length, v.cluster_count);
}

// $Bitmap holds exactly the clusters the system files use, and the padding
// after the last cluster.
TEST_P(SystemRecordsTest, ClusterBitmapIsExactlyTheAllocatedClusters) {
  const GeometryCase& g = GetParam();
  std::vector<std::string> args = {"-T", "-U", "-L", "bits"};
  args.insert(args.end(), g.args.begin(), g.args.end());
  Formatted f = format(g.bytes, args);
  ASSERT_FORMATTED(f);
  const VolumeReader& v = *f.reader;
  // The bitmap is rounded up to whole 8-byte words: 16383 clusters need 256 words, or 2048 bytes,
  // and leave one padding bit.
  const s64 bitmap_bytes = (v.cluster_count + 63) / 64 * 8;
  std::vector<u8> want(bitmap_bytes, 0);
  // Bits past the last cluster must be set, so that clusters which do not exist can't be taken for
  // free ones.
  for (s64 c = v.cluster_count; c < bitmap_bytes * 8; ++c) {
    bitmap_bit_set(want.data(), c, 1);
  }
  const Attr* bitmap_attr = nullptr;
  // Keeps a copy of record 6's attributes, because each iteration's vector is gone when the bitmap
  // is looked up after the loop.
  std::vector<Attr> bitmap_record;
  for (s64 i = 0; i < 27; ++i) {
    std::vector<Attr> attrs = v.attrs(v.record(i));
    for (const Attr& a : attrs) {
      for (const RunEntry& r : a.runs) {
        // Holes own no clusters. Without this, the run of $Bad would index the bitmap at a
        // negative position.
        if (r.lcn < 0) continue;
        // Must hold before the bits are touched: a run beyond the volume would otherwise hit the
        // padding bits, or memory past the end of `want`.
        ASSERT_LE(r.lcn + r.length, v.cluster_count) << "record " << i;
        for (s64 c = r.lcn; c < r.lcn + r.length; ++c) {
          // A bit already set here means two runs claim the same cluster, whether in one file or
          // in two.
          ASSERT_EQ(bitmap_bit_get(want.data(), c), 0)
              << "cluster " << c << " used twice (record " << i << ")";
          bitmap_bit_set(want.data(), c, 1);
        }
      }
    }
    if (i == 6) bitmap_record = attrs;
  }
  bitmap_attr = find(bitmap_record, 0x80);
  ASSERT_NE(bitmap_attr, nullptr);
  ASSERT_EQ(bitmap_attr->data_size, bitmap_bytes);
  std::vector<u8> got = v.value(*bitmap_attr);
  // Covers the padding too, in both directions: clusters used but not marked, and marked but not
  // used. It stops at the first difference to keep the report short.
  for (s64 c = 0; c < bitmap_bytes * 8; ++c) {
    if (bitmap_bit_get(got.data(), c) != bitmap_bit_get(want.data(), c)) {
      ADD_FAILURE() << "cluster " << c << ": bitmap says "
                    << int(bitmap_bit_get(got.data(), c));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, SystemRecordsTest,
    ::testing::Values(GeometryCase{64 * kMiB, {}},
                      GeometryCase{16 * kMiB, {"-c", "512"}},
                      GeometryCase{16 * kMiB, {"-s", "4096"}},
                      GeometryCase{32 * kMiB, {"-l", "-c", "1024"}},
                      GeometryCase{64 * kMiB, {"-c", "65536"}},
                      // Just above the minimum: the journal halved to
                      // 256 KiB, allocations falling below the MFT zone.
                      GeometryCase{kMiB + 512, {}},
                      GeometryCase{3 * kMiB, {"-c", "32768"}},
                      // Sectors of other sizes, records and blocks raised
                      // to them where they are larger.
                      GeometryCase{4 * kMiB, {"-s", "256"}},
                      GeometryCase{4 * kMiB, {"-s", "1024", "-c", "1024"}},
                      GeometryCase{8 * kMiB, {"-s", "2048", "-l"}},
                      GeometryCase{16 * kMiB, {"-z", "4", "-c", "512"}}));

TEST(FormatTest, RootDirectoryAndExtendIndexes) {
  Formatted f = format(64 * kMiB, {"-T"});
  ASSERT_FORMATTED(f);
  const VolumeReader& v = *f.reader;
  const auto root = v.attrs(v.record(5));
  const Attr* ir = find(root, 0x90, "$I30");
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(le_u32(ir->value.data(), 0), 0x30u);   // indexed type
  EXPECT_EQ(le_u32(ir->value.data(), 4), 1u);      // file-name collation
  EXPECT_EQ(le_u32(ir->value.data(), 8), 4096u);   // block size
  EXPECT_EQ(ir->value[12], 1);                     // clusters per block
  // The root keeps one 24-byte end entry pointing at the block at VCN 0.
  auto top = node_entries(ir->value.data() + 16, ir->value.size() - 16, false);
  ASSERT_EQ(top.size(), 1u);
  // Both flag bits at once: 1 for a child block and 2 for the end entry.
  EXPECT_EQ(top[0].flags, 3);
  EXPECT_EQ(top[0].child_vcn, 0);
  EXPECT_EQ(ir->value[16 + 12], 1);  // a large index
  const Attr* ib = find(root, 0xB0, "$I30");
  ASSERT_NE(ib, nullptr);
  // Bit 0 of the index bitmap stands for the block at VCN 0, the one read below, and has to say it
  // is in use.
  EXPECT_EQ(v.value(*ib)[0] & 1, 1);

  const std::vector<u8> block = root_block(v, root);
  ASSERT_EQ(block.size(), 4096u);
  EXPECT_EQ(le_s64(block.data(), 16), 0);        // VCN
  // The offset counts from the node header at byte 24 of the block, and 24 + 0x28 is 64.
  EXPECT_EQ(le_u32(block.data(), 24), 0x28u);    // entries at byte 64
  auto entries = node_entries(block.data() + 24, block.size() - 24, false);
  // The order is that of the index, and "." comes last because its code, 0x2E, is above the 0x24
  // of '$'. The files of records 24 to 26 are missing here since they belong to $Extend.
  const std::vector<std::string> want = {
      "$AttrDef", "$BadClus", "$Bitmap", "$Boot",    "$Extend", "$LogFile",
      "$MFT",     "$MFTMirr", "$Secure", "$UpCase", "$Volume", "."};
  EXPECT_EQ(entry_names(entries), want);
  for (const IndexEntry& e : entries) {
    if (e.flags & 2) break;
    // Drops the sequence number in the top 16 bits. The bound on the next line keeps the result
    // inside kRecordTable.
    const u64 rec = e.file_ref & 0xffffffffffffULL;
    ASSERT_LT(rec, 27u);
    EXPECT_EQ(e.file_ref, ref(rec, kRecordTable[rec].sequence));
    EXPECT_EQ(e.key[65], 3);
    // The entry is the file's own $FILE_NAME.
    const auto fn_attrs = v.attrs(v.record(rec));
    const Attr* fn = find(fn_attrs, 0x30);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(e.key, fn->value) << rec;
  }
  // Sizes in the directory entries, for the files with data of their own.
  auto entry_of = [&](const std::string& name) -> const IndexEntry* {
    for (const IndexEntry& e : entries) {
      if (!(e.flags & 2) && ascii(e.key.data() + 66, e.key[64]) == name) {
        return &e;
      }
    }
    return nullptr;
  };
  // Allocated sizes are whole clusters. The MFT has 27 records of 1024 bytes, 27648 in all, which
  // take seven 4096-byte clusters, or 28672.
  const struct { const char* name; s64 allocated, data; } sizes[] = {
      {"$AttrDef", 4096, 2560}, {"$Boot", 8192, 8192},
      {"$UpCase", 131072, 131072}, {"$MFT", 28672, 27648},
      {"$Volume", 0, 0}, {"$Extend", 0, 0}};
  for (const auto& s : sizes) {
    const IndexEntry* e = entry_of(s.name);
    ASSERT_NE(e, nullptr) << s.name;
    EXPECT_EQ(le_s64(e->key.data(), 40), s.allocated) << s.name;
    EXPECT_EQ(le_s64(e->key.data(), 48), s.data) << s.name;
  }
  // The attributes inside $FILE_NAME are not those of $STANDARD_INFORMATION: here directories
  // carry 0x10000000, which kRecordTable does not list for "." or $Extend, and the root lacks the
  // 0x20 it has there.
  EXPECT_EQ(le_u32(entry_of("$Secure")->key.data(), 56), 0x20000006u);
  EXPECT_EQ(le_u32(entry_of("$Extend")->key.data(), 56), 0x10000006u);
  EXPECT_EQ(le_u32(entry_of(".")->key.data(), 56), 0x10000006u);

  const auto extend = v.attrs(v.record(11));
  const Attr* xr = find(extend, 0x90, "$I30");
  ASSERT_NE(xr, nullptr);
  auto children = node_entries(xr->value.data() + 16, xr->value.size() - 16,
                               false);
  EXPECT_EQ(entry_names(children),
            (std::vector<std::string>{"$ObjId", "$Quota", "$Reparse"}));
  // Three names and the end entry. The references show that the order is by name and not by
  // record: $ObjId is record 25 and precedes $Quota, record 24.
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[0].file_ref, ref(25, 1));
  EXPECT_EQ(children[1].file_ref, ref(24, 1));
  EXPECT_EQ(children[2].file_ref, ref(26, 1));

  // $Quota's two indexes: owners 1 and 0x100 in $Q, the administrators'
  // SID in $O.
  const auto quota = v.attrs(v.record(24));
  const Attr* q = find(quota, 0x90, "$Q");
  const Attr* o = find(quota, 0x90, "$O");
  ASSERT_TRUE(q && o);
  auto qe = node_entries(q->value.data() + 16, q->value.size() - 16, true);
  ASSERT_EQ(qe.size(), 3u);
  EXPECT_EQ(le_u32(qe[0].key.data(), 0), 1u);
  EXPECT_EQ(le_u32(qe[1].key.data(), 0), 0x100u);
  auto oe = node_entries(o->value.data() + 16, o->value.size() - 16, true);
  ASSERT_EQ(oe.size(), 2u);
  // A SID is 8 bytes plus 4 for each sub-authority; the administrators' has two, which gives 16.
  // Its data is the owner id 0x100, the second key of $Q, so the two indexes agree.
  EXPECT_EQ(oe[0].key.size(), 16u);
  EXPECT_EQ(le_u32(oe[0].data.data(), 0), 0x100u);
}

// ---------------------------------------------------------------------------
// What the options change.

struct VolumeCase {
  // zero_guid is looked at only when object_id is set, since without an object id the test returns
  // early.
  std::vector<std::string> args;
  u16 volume_flags;
  bool object_id;
  bool zero_guid;
};

class VolumeFileTest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeFileTest, FlagsAndObjectId) {
  const VolumeCase& c = GetParam();
  Formatted f = format(32 * kMiB, c.args);
  ASSERT_FORMATTED(f);
  const VolumeReader& v = *f.reader;
  const auto vol = v.attrs(v.record(3));
  const Attr* info = find(vol, 0x70);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->value.size(), 12u);
  EXPECT_EQ(info->value[8], 3);
  EXPECT_EQ(info->value[9], 1);
  EXPECT_EQ(le_u16(info->value.data(), 10), c.volume_flags);
  const Attr* name = find(vol, 0x60);
  ASSERT_NE(name, nullptr);
  // The name attribute is present even without a label; its value is then empty.
  EXPECT_TRUE(name->value.empty());

  const Attr* oid = find(vol, 0x40);
  const auto objid = v.attrs(v.record(25));
  const Attr* o = find(objid, 0x90, "$O");
  ASSERT_NE(o, nullptr);
  auto entries = node_entries(o->value.data() + 16, o->value.size() - 16, true);
  // Without -U there is neither an object id on $Volume nor a key in the index of $ObjId. The two
  // must change together.
  if (!c.object_id) {
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(entries.size(), 1u);  // the end entry alone
    return;
  }
  ASSERT_NE(oid, nullptr);
  ASSERT_EQ(oid->value.size(), 16u);
  const std::vector<u8> zero(16, 0);
  if (c.zero_guid) {
    EXPECT_EQ(oid->value, zero);
  } else {
    EXPECT_NE(oid->value, zero);
    // The third field of a GUID is stored little-endian in bytes 6 and 7, so the version digit is
    // the high half of byte 7.
    EXPECT_EQ(oid->value[7] >> 4, 4);  // a random (version 4) GUID
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, oid->value);
  ASSERT_EQ(entries[0].data.size(), 0x38u);
  // The index maps the object id back to its owner: record 3 with sequence 3, which is $Volume.
  EXPECT_EQ(le_u64(entries[0].data.data(), 0), ref(3, 3));
}

// The rows show the options to be independent except for one pair: -N clears 0x0080, -U adds the
// id, and -T together with -U makes that id all zeros.
INSTANTIATE_TEST_SUITE_P(
    Options, VolumeFileTest,
    ::testing::Values(VolumeCase{{"-T"}, 0x0080, false, false},
                      VolumeCase{{"-T", "-N"}, 0x0000, false, false},
                      VolumeCase{{"-T", "-U"}, 0x0080, true, true},
                      VolumeCase{{"-U", "-N"}, 0x0000, true, false},
                      VolumeCase{{"-U"}, 0x0080, true, false}));

TEST(FormatTest, RootFileAttributesFollowIndexingAndCompression) {
  // The base value 0x26 gains 0x2000 from -I and 0x800 from -C, so both give 0x2826. With
  // 8192-byte clusters the run still succeeds but the compression bit is missing.
  const struct {
    std::vector<std::string> args;
    u32 attributes;
  } cases[] = {
      {{}, 0x26},
      {{"-I"}, 0x2026},
      {{"-C"}, 0x826},
      {{"-I", "-C"}, 0x2826},
      {{"-C", "-c", "512"}, 0x826},
      {{"-C", "-c", "8192"}, 0x26},  // forced: compression turned off
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& a : c.args) text += a + " ";
    SCOPED_TRACE(text);
    std::vector<std::string> args = {"-T"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Formatted f = format(16 * kMiB, args);
    ASSERT_FORMATTED(f);
    const auto si_attrs = f.reader->attrs(f.reader->record(5));
    const Attr* si = find(si_attrs, 0x10);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(le_u32(si->value.data(), 0x20), c.attributes);
  }
}

TEST(FormatTest, SixtyFourKiBClustersHoldTheMftInOneCluster) {
  Formatted f = format(64 * kMiB, {"-T", "-c", "65536"});
  ASSERT_FORMATTED(f);
  const VolumeReader& v = *f.reader;
  EXPECT_EQ(v.cluster, 65536);
  EXPECT_EQ(v.mft_lcn, 2);  // $Boot cluster 0, the MFT bitmap cluster 1
  const auto data_attrs = v.attrs(v.record(0));
  const Attr* data = find(data_attrs, 0x80);
  ASSERT_NE(data, nullptr);
  // 64 records of 1024 bytes fill the cluster exactly, so those from 27 to 63 exist on disk and
  // must be valid though empty.
  EXPECT_EQ(data->data_size, 65536);
  ASSERT_EQ(data->runs.size(), 1u);
  EXPECT_EQ(data->runs[0].length, 1);
  for (s64 i = 27; i < 64; ++i) {
    const std::vector<u8> rec = v.record(i);
    EXPECT_EQ(le_u16(rec.data(), 0x10), i);
    EXPECT_EQ(le_u16(rec.data(), 0x16), 0);
    EXPECT_TRUE(v.attrs(rec).empty());
  }
  // The mirror is one cluster too: all 64 records.
  const auto mirror_attrs = v.attrs(v.record(1));
  const Attr* mirror = find(mirror_attrs, 0x80);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->data_size, 65536);
  EXPECT_EQ(v.record(63, true), v.record(63));
}

TEST(FormatTest, LogFileIsFilledBehindTwoRestartPages) {
  // The last field is the expected journal size in bytes; the small volume gets an eighth of what
  // the large one does.
  const struct {
    s64 bytes;
    std::vector<std::string> args;
    s64 logfile;
  } cases[] = {
      {64 * kMiB, {}, 2 * kMiB},
      {2 * kMiB, {"-c", "512"}, 256 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::string> args = {"-T"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Formatted f = format(c.bytes, args);
    ASSERT_FORMATTED(f);
    const VolumeReader& v = *f.reader;
    const auto data_attrs = v.attrs(v.record(2));
    const Attr* data = find(data_attrs, 0x80);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->data_size, c.logfile);
    EXPECT_EQ(data->initialized, c.logfile);
    std::vector<u8> log = v.value(*data);
    int bits = 0;
    // Counts the bits needed to write the file size. 2 MiB is 2 to the 21st, so it gives 22 and
    // the field checked below must be 45; 256 KiB gives 19, and so 48.
    for (s64 s = c.logfile; s; s >>= 1) ++bits;
    for (int page = 0; page < 2; ++page) {
      SCOPED_TRACE(page);
      const u8* p = log.data() + page * 4096;
      EXPECT_TRUE(JournalRestartHeader::is_rstr(p));
      EXPECT_EQ(JournalRestartHeader::system_page_size(p), 4096u);
      EXPECT_EQ(JournalRestartHeader::log_page_size(p), 4096u);
      const u16 area = JournalRestartHeader::restart_area_offset(p);
      // Fatal, because the fields below are read at offsets from `area` and have to stay within
      // the 4096-byte page.
      ASSERT_LT(area + JournalRestartArea::kBytes, 4096u);
      EXPECT_EQ(le_u32(p, area + JournalRestartArea::kSeqNumberBits),
                static_cast<u32>(67 - bits));
      EXPECT_EQ(le_s64(p, area + JournalRestartArea::kFileSize), c.logfile);
      EXPECT_EQ(le_u16(p, area + JournalRestartArea::kFlags) &
                    kRestartAreaClean,
                kRestartAreaClean);
    }
    EXPECT_EQ(std::memcmp(log.data(), log.data() + 4096, 4096), 0);
    for (s64 i = 8192; i < c.logfile; ++i) {
      if (log[i] != 0xFF) {
        ADD_FAILURE() << "byte " << i << " of $LogFile is " << int(log[i]);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Runs that write nothing, runs that repeat, runs that must fail.

// An image with a pattern in it, so any write shows in its digest.
std::unique_ptr<TempFile> patterned_image(s64 size) {
  auto img = std::make_unique<TempFile>(size, "oakform");
  std::vector<u8> block(65536);
  // 29 is odd, so the byte values run through all 256 before repeating, starting 3, 32, 61.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i * 29 + 3);
  // Marks the first 64 KiB of every MiB, and the write after the loop the last 512 bytes, where a
  // backup boot sector would go.
  for (s64 pos = 0; pos < size; pos += kMiB) {
    img->write(pos, block.data(), static_cast<s64>(block.size()));
  }
  img->write(size - 512, block.data(), 512);
  return img;
}

TEST(FormatTest, NoActionComputesEverythingAndLeavesTheDeviceAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"-n"},
      {"-n", "-T", "-U", "-L", "label"},
      {"-n", "-c", "512", "-I", "-C"},
      {"-n", "-c", "65536", "-l", "-N"},
      {"-n", "-s", "4096"},
  };
  // One image serves all cases: as none may change it, the digest taken before the loop stays the
  // right one to compare with.
  auto img = patterned_image(32 * kMiB);
  const std::string before = file_digest(img->path());
  // Copied by value because the loop adds -F and the path to it.
  for (auto args : cases) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    SCOPED_TRACE(text);
    args.insert(args.begin(), "-F");
    args.push_back(img->path());
    ProgramResult r = oakform(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_digest(img->path()), before);
  }
}

TEST(FormatTest, ZeroTimeRunsAreByteIdentical) {
  // The second set includes -U, which can repeat because -T makes the object id zero instead of
  // random.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"-U", "-L", "same", "-c", "1024"}}) {
    std::vector<std::string> args = {"-T"};
    args.insert(args.end(), extra.begin(), extra.end());
    Formatted a = format(48 * kMiB, args);
    Formatted b = format(48 * kMiB, args);
    ASSERT_FORMATTED(a);
    ASSERT_FORMATTED(b);
    EXPECT_EQ(file_digest(a.img->path()), file_digest(b.img->path()));
    // Formatting over the first volume gives the same bytes again.
    std::vector<std::string> again = {"-F"};
    again.insert(again.end(), args.begin(), args.end());
    again.push_back(a.img->path());
    ASSERT_EQ(oakform(again).status, 0);
    EXPECT_EQ(file_digest(a.img->path()), file_digest(b.img->path()));
  }
}

bool have_utf8_locale() {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied at once, since the string setlocale() returns may be overwritten by the next call. The
  // old locale is put back before returning, so asking does not change the process for later
  // tests.
  std::string saved = old ? old : "C";
  bool ok = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
  std::setlocale(LC_ALL, saved.c_str());
  return ok;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts UTF-16 units, not bytes: 128 two-byte characters fit.
TEST(FormatTest, LabelsUpToTheLimitAreStored) {
  // Each label is paired with the units expected on disk. "\xC3\xA9" is one character, U+00E9, so
  // 128 of them are 256 bytes in the argument but 128 units in the attribute.
  const struct {
    std::string label;
    std::vector<u16> units;
    bool needs_utf8;
  } cases[] = {
      {"Oak", {'O', 'a', 'k'}, false},
      {std::string(128, 'x'), std::vector<u16>(128, 'x'), false},
      {repeat("\xC3\xA9", 128), std::vector<u16>(128, 0xE9), true},
  };
  const bool utf8 = have_utf8_locale();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_utf8 && !utf8) continue;
    Formatted f = format(16 * kMiB, {"-T", "-L", c.label}, {"LC_ALL=C.UTF-8"});
    ASSERT_FORMATTED(f);
    const auto name_attrs = f.reader->attrs(f.reader->record(3));
    const Attr* name = find(name_attrs, 0x60);
    ASSERT_NE(name, nullptr);
    // Two bytes per unit and nothing more: the stored name has no terminator.
    ASSERT_EQ(name->value.size(), 2 * c.units.size());
    for (size_t i = 0; i < c.units.size(); ++i) {
      EXPECT_EQ(le_u16(name->value.data(), 2 * i), c.units[i]) << i;
    }
  }
}

// A label that cannot be stored and a device too small for the layout end
// the run with 1, before anything reaches the device.
TEST(FormatTest, RefusedRunsEndWithOneAndWriteNothing) {
  // "<dev>" stands for the image path in cases where a sector count has to follow the device; the
  // others get the path appended. A count of 2048 sectors of 512 bytes is 1 MiB, refused just like
  // the whole device of that size above it.
  const struct {
    const char* what;
    s64 bytes;
    std::vector<std::string> args;
    bool needs_utf8;
  } cases[] = {
      {"129-unit label", 16 * kMiB, {"-L", std::string(129, 'x')}, false},
      {"129 two-byte characters", 16 * kMiB, {"-L", repeat("\xC3\xA9", 129)},
       true},
      {"label not in the locale's character set", 16 * kMiB,
       {"-L", "bad\xff\xfe"}, true},
      {"device of 1 MiB", kMiB, {}, false},
      {"sector count below 1 MiB", 16 * kMiB, {"<dev>", "2048"}, false},
      // 32,768 sectors on the device: a larger count would run past its end.
      {"sector count one above the device", 16 * kMiB, {"<dev>", "32769"},
       false},
      {"sector count of 40000", 16 * kMiB, {"<dev>", "40000"}, false},
      {"sector count of 70000", 16 * kMiB, {"<dev>", "70000"}, false},
  };
  const bool utf8 = have_utf8_locale();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_utf8 && !utf8) continue;
    auto img = patterned_image(c.bytes);
    const std::string before = file_digest(img->path());
    std::vector<std::string> args = {"-F", "-T"};
    bool dev_given = false;
    for (const std::string& a : c.args) {
      if (a == "<dev>") {
        args.push_back(img->path());
        dev_given = true;
      } else {
        args.push_back(a);
      }
    }
    if (!dev_given) args.push_back(img->path());
    ProgramResult r = oakform(args, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_digest(img->path()), before);
  }
}

// A loop device over an image for the length of a test, when the machine
// lets us make one (root, loop support).
class LoopDevice {
 public:
  // Does not fail when no device can be made; path() is then empty and the test has to check for
  // it.
  explicit LoopDevice(const std::string& image) {
    for (const char* tool : {"/usr/sbin/losetup", "/sbin/losetup"}) {
      if (access(tool, X_OK) == 0) {
        tool_ = tool;
        break;
      }
    }
    if (geteuid() != 0 || tool_.empty()) return;
    ProgramResult r = run_program({tool_, "--find", "--show", image});
    std::string name = r.out;
    // The tool prints the device name with a line end, which would otherwise become part of the
    // path.
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
      name.pop_back();
    // Accepts the output only if it looks like a loop device, so an error text is never used as a
    // path or handed to the detach command.
    if (r.status == 0 && name.rfind("/dev/loop", 0) == 0) path_ = name;
  }
  // Detaches just what the constructor attached. Copying is disabled below because a second object
  // would detach the same device again.
  ~LoopDevice() {
    if (!path_.empty()) run_program({tool_, "--detach", path_});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string tool_;
  std::string path_;
};

TEST(FormatTest, SectorCountAboveALoopDeviceIsRefused) {
  auto img = patterned_image(16 * kMiB);  // 32,768 sectors
  // Declared after the image, so it is destroyed first and the device is detached before the file
  // behind it goes away.
  LoopDevice loop(img->path());
  if (loop.path().empty())
    GTEST_SKIP() << "this machine cannot provide a loop device (needs root "
                    "and loop support)";
  const std::string before = file_digest(loop.path());
  for (const char* count : {"32769", "40000", "70000"}) {
    SCOPED_TRACE(count);
    ProgramResult r = oakform({"-T", loop.path(), count});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_digest(loop.path()), before);
  }
  // The device's own count formats it.
  EXPECT_EQ(oakform({"-T", "-q", loop.path(), "32768"}).status, 0);
  EXPECT_NE(file_digest(loop.path()), before);
}

// ---------------------------------------------------------------------------
// A device that fails while the volume is written, through the formatter's
// device seam.

using FailingDeviceTest = FormatFixture;

constexpr s64 kSmallDevice = 2 * kMiB;

// Captures the vector by reference, so the memory must outlive the reader. Reads past the end give
// zeros instead of failing.
VolumeReader memory_reader(const std::vector<u8>& mem) {
  return VolumeReader([&mem](s64 off, s64 n) {
    std::vector<u8> out(n, 0);
    if (off >= 0 && off < static_cast<s64>(mem.size())) {
      s64 m = std::min<s64>(n, static_cast<s64>(mem.size()) - off);
      std::memcpy(out.data(), mem.data() + off, m);
    }
    return out;
  });
}

// The run replaces options it measured; every run starts from the defaults.
void fresh_options() {
  // Does the work of the fixture's fresh_state() and also sets zero_time, without which two runs
  // would differ in their time stamps and could not be compared byte by byte.
  mkf_cleanup();
  mkf_options_init(&mkf_opts);
  mkf_opts.device_path = "fault-device";
  mkf_opts.force = 1;
  mkf_opts.zero_time = 1;
}

u16 volume_flags_on(const std::vector<u8>& mem) {
  VolumeReader v = memory_reader(mem);
  const auto info_attrs = v.attrs(v.record(3));
  const Attr* info = find(info_attrs, 0x70);
  // 0xFFFF reports a missing or misshapen attribute; it equals neither of the flag values the
  // tests expect.
  return info && info->value.size() == 12 ? le_u16(info->value.data(), 10)
                                          : 0xFFFF;
}

TEST_F(FailingDeviceTest, EveryFailedWriteEndsTheRunWithOne) {
  // A clean run first, to count the transfers.
  fresh_options();
  // Each call of target() replaces the fixture's device and frees the one before, so `fd` has to
  // be assigned again for each run.
  FaultDevice* fd = &target(kSmallDevice, kSmallDevice);
  ASSERT_EQ(mkf_run(&mkf_opts), 0);
  EXPECT_EQ(volume_flags_on(fd->memory()), 0x0080);
  // A copy and not a reference, because this device is destroyed when the loop below asks for a
  // new one.
  const std::vector<u8> good = fd->memory();
  const int writes = fd->calls(FaultDevice::kWrite);
  const int pwrites = fd->calls(FaultDevice::kPwrite);
  const int seeks = fd->calls(FaultDevice::kSeek);
  ASSERT_GT(writes, 0);
  ASSERT_GT(pwrites, 0);

  // The backup boot sector is the one write whose failure the volume
  // survives: it is then marked dirty, and the run still ends with 0.
  int survived = 0;
  for (FaultDevice::Slot slot :
       {FaultDevice::kWrite, FaultDevice::kPwrite, FaultDevice::kSeek}) {
    const int calls = slot == FaultDevice::kWrite    ? writes
                      : slot == FaultDevice::kPwrite ? pwrites
                                                     : seeks;
    // One full run per transfer, counted from 1, each on a new device with just that one call
    // failing. The counts of the clean run make sure no transfer is left out.
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE("slot " + std::to_string(slot) + " call " +
                   std::to_string(nth));
      fresh_options();
      fd = &target(kSmallDevice, kSmallDevice);
      // Alternates the error code: odd calls fail with EIO, even ones with ENOSPC, and both have
      // to end the same way.
      fd->fail(slot, nth, nth % 2 ? EIO : ENOSPC);
      const int status = mkf_run(&mkf_opts);
      if (status == 0) {
        ++survived;
        // 0x0081 is the clean run's 0x0080 with the dirty bit 0x0001 added.
        EXPECT_EQ(volume_flags_on(fd->memory()), 0x0081);
        // Nothing but the backup copy and the flag differ: outside the
        // last 512 bytes, only the low byte of the flags word of $Volume (in
        // $MFT and in $MFTMirr) went from 0x80 to 0x81.
        const std::vector<u8>& mem = fd->memory();
        ASSERT_EQ(mem.size(), good.size());
        EXPECT_NE(std::memcmp(mem.data() + kSmallDevice - 512,
                              good.data() + kSmallDevice - 512, 512),
                  0);
        std::vector<size_t> changed;
        for (size_t i = 0; i < static_cast<size_t>(kSmallDevice - 512); ++i)
          if (mem[i] != good[i]) changed.push_back(i);
        // One byte in $MFT and one in the mirror, so the two copies must have been updated
        // together.
        EXPECT_EQ(changed.size(), 2u);
        for (size_t at : changed) {
          EXPECT_EQ(good[at], 0x80) << at;
          EXPECT_EQ(mem[at], 0x81) << at;
        }
      } else {
        EXPECT_EQ(status, 1);
      }
    }
  }
  EXPECT_EQ(survived, 2);  // the backup's seek and its write

  // A failing sync, and a device smaller than it says it is.
  fresh_options();
  fd = &target(kSmallDevice, kSmallDevice);
  fd->fail(FaultDevice::kSync, 1);
  EXPECT_EQ(mkf_run(&mkf_opts), 1);
  fresh_options();
  // The device claims 64 MiB but has memory for 2 MiB, so the layout is computed for space that
  // isn't there and the run has to fail.
  fd = &target(64 * kMiB, kSmallDevice);
  fd->set_stat_mode(S_IFBLK | 0660);
  EXPECT_EQ(mkf_run(&mkf_opts), 1);
}

// Writes the device takes only in part are continued; three empty writes in
// a row give up.
TEST_F(FailingDeviceTest, ShortWritesAreContinuedOrFail) {
  fresh_options();
  FaultDevice* fd = &target(kSmallDevice, kSmallDevice);
  ASSERT_EQ(mkf_run(&mkf_opts), 0);
  const std::vector<u8> good = fd->memory();
  const int writes = fd->calls(FaultDevice::kWrite);

  fresh_options();
  fd = &target(kSmallDevice, kSmallDevice);
  // Calls 1, 4, 7 and so on accept 100 bytes at most. The result must still match the clean run,
  // which shows that the remainder went to the right place.
  for (int nth = 1; nth <= writes; nth += 3) fd->shorten(FaultDevice::kWrite, nth, 100);
  EXPECT_EQ(mkf_run(&mkf_opts), 0);
  const std::vector<u8>& mem = fd->memory();
  ASSERT_EQ(mem.size(), good.size());
  for (size_t i = 0; i < mem.size(); ++i) {
    if (mem[i] != good[i]) {
      ADD_FAILURE() << "first difference at byte " << i;
      break;
    }
  }

  fresh_options();
  fd = &target(kSmallDevice, kSmallDevice);
  // Three calls in a row that take nothing, from the first write on, reach the limit at which the
  // run gives up.
  for (int nth = 1; nth <= 3; ++nth) fd->shorten(FaultDevice::kWrite, nth, 0);
  EXPECT_EQ(mkf_run(&mkf_opts), 1);
}

}  // namespace
}  // namespace oak::testing
