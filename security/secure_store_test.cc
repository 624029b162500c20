// The $Secure store on volumes: descriptors read by id on both Windows 10
// volumes (against $SDS as icat reads it) and on an oakform volume that
// the tests add descriptors to; ids handed out and shared; the placement
// of entries around the mirror halves; $SDS, $SII and $SDH in agreement
// after a remount, and istat showing a file's security id; hostile $SII
// and $SDH entries; the inode forms of a descriptor.
#include "security/secure_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_runs.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/owners.h"
#include "core/volume.h"
#include "security/index_walk_fixture.h"
#include "security/sd.h"
#include "security/secure.h"
#include "security/sid.h"
#include "security/store_fixture.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;

struct SdsEntry {
  u32 hash;
  u32 id;
  u64 offset;
  u32 length;
};

// The entries of an $SDS image, walked the way the format lays them out:
// 16-byte steps through the even halves, a header that does not name its
// own offset ending a half.
std::vector<SdsEntry> parse_sds(const std::vector<u8>& sds) {
  std::vector<SdsEntry> out;
  u64 p = 0;
  while (p + 20 <= sds.size()) {
    if (p & kSdsHalfSize) {
      p = (p | (kSdsHalfSize - 1)) + 1;
      continue;
    }
    const SdsEntryHeader h = sec_sds_header_get(sds.data() + p);
    if (h.length <= 20 || h.offset != p || p + h.length > sds.size()) {
      p = (p | (kSdsHalfSize - 1)) + 1;
      continue;
    }
    out.push_back({h.hash, h.security_id, h.offset, h.length});
    p = (p + h.length + 15) & ~u64{15};
  }
  return out;
}

// fls's address of $Secure:$SDS ("9-128-N").
std::string sds_address(const TempFile& img) {
  const ProgramResult r = run_program({program_path("fls"), img.path()});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || line.substr(tab + 1) != "$Secure:$SDS")
      continue;
    const auto sp = line.find(' ');
    std::string addr = line.substr(sp + 1, tab - sp - 1);
    if (!addr.empty() && addr.back() == ':') addr.pop_back();
    return addr;
  }
  return "";
}

// A read-only mount of an image file.
struct FileMount {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  explicit FileMount(const std::string& path, u32 flags) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (dev) vol = vol_attach_device(dev, flags);
  }
  ~FileMount() {
    if (vol) vol_teardown(vol);
    if (dev) dev_delete(dev);
  }
};

std::vector<u8> stored_descriptor(Volume* vol, u32 id) {
  MallocPtr<u8> sd(sec_desc_by_id(vol, id));
  if (!sd) return {};
  return std::vector<u8>(sd.get(), sd.get() + sec_sd_length(sd.get()));
}

TEST(SecureStore, DescriptorsByIdOnWindowsVolumes) {
  OAK_REQUIRE(have_program("fls") && have_program("icat"), "sleuthkit");
  for (const char* name : {kWindowsSmallVolume, kWindowsCompressedVolume}) {
    SCOPED_TRACE(name);
    auto img = unpack_test_volume(name);
    OAK_REQUIRE(img, "test volume " << name);
    const std::string addr = sds_address(*img);
    ASSERT_FALSE(addr.empty());
    const std::vector<u8> sds = icat_bytes(*img, addr);
    const std::vector<SdsEntry> entries = parse_sds(sds);
    ASSERT_GT(entries.size(), 5u);
    FileMount m(img->path(), MF_READ_ONLY);
    ASSERT_TRUE(m.vol) << errno;
    ASSERT_EQ(sec_attach_secure_store(m.vol), 0) << errno;
    // $SII lists every entry of $SDS, and only those.
    bool ok = false;
    const auto sii = index_entries(m.vol->sec_store_inode, SiiName, 4, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(sii.size(), entries.size());
    for (std::size_t i = 0; i < sii.size(); ++i)
      EXPECT_EQ(le_u32(sii[i].data(), 16), entries[i].id);
    for (const SdsEntry& e : entries) {
      SCOPED_TRACE(e.id);
      MallocPtr<u8> sd(sec_desc_by_id(m.vol, e.id));
      ASSERT_TRUE(sd) << errno;
      const u32 n = e.length - 20;
      EXPECT_EQ(std::memcmp(sd.get(), sds.data() + e.offset + 20, n), 0);
      EXPECT_EQ(sec_desc_hash(sd.get(), n), e.hash);
      // The search by hash finds the same id; nothing is stored.
      EXPECT_EQ(sec_id_for(m.vol, sd.get(), n), e.id);
    }
    errno = 0;
    EXPECT_EQ(sec_desc_by_id(m.vol, 7), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sec_close_context(m.vol), 0);
    EXPECT_EQ(m.vol->sec_store_inode, nullptr);
  }
}

const std::vector<u8>& small_image() {
  static const std::vector<u8> image = oakform_bytes(8 * kMiB);
  return image;
}

std::vector<u8> from_mode(u32 mode, const u8* owner = kAdministratorsSid) {
  MallocPtr<u8> sd(sec_sd_from_mode(mode, false, owner, kAdministratorsSid));
  return std::vector<u8>(sd.get(), sd.get() + sec_sd_length(sd.get()));
}

// $SII in key order as (id, header).
std::vector<std::pair<u32, SdsEntryHeader>> sii_of(Volume* vol) {
  std::vector<std::pair<u32, SdsEntryHeader>> out;
  bool ok = false;
  for (const auto& e : index_entries(vol->sec_store_inode, SiiName, 4, &ok))
    out.emplace_back(le_u32(e.data(), 16),
                     sec_sds_header_get(e.data() + SiiEntry::kData));
  EXPECT_TRUE(ok);
  return out;
}

// $SDS, $SII and $SDH agree: every $SII entry's header stands at its offset
// in $SDS and 256 KiB later, its descriptor hashes to the header's hash,
// and $SDH holds the same header under (hash, id); both indexes have as
// many entries.
void expect_store_agrees(Volume* vol, const std::vector<u8>& sds) {
  const auto sii = sii_of(vol);
  bool ok = false;
  const auto sdh = index_entries(vol->sec_store_inode, SdhName, 4, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(sii.size(), sdh.size());
  std::map<std::pair<u32, u32>, SdsEntryHeader> by_key;
  for (const auto& e : sdh)
    by_key[{le_u32(e.data(), 16), le_u32(e.data(), 20)}] =
        sec_sds_header_get(e.data() + SdhEntry::kData);
  for (const auto& [id, h] : sii) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.security_id, id);
    ASSERT_LE(h.offset + kSdsHalfSize + h.length, sds.size());
    const SdsEntryHeader on_disk = sec_sds_header_get(sds.data() + h.offset);
    EXPECT_EQ(on_disk.hash, h.hash);
    EXPECT_EQ(on_disk.security_id, id);
    EXPECT_EQ(on_disk.offset, h.offset);
    EXPECT_EQ(on_disk.length, h.length);
    EXPECT_EQ(std::memcmp(sds.data() + h.offset,
                          sds.data() + h.offset + kSdsHalfSize, h.length),
              0);
    EXPECT_EQ(sec_desc_hash(sds.data() + h.offset + 20, h.length - 20),
              h.hash);
    auto it = by_key.find({h.hash, id});
    ASSERT_NE(it, by_key.end());
    EXPECT_EQ(it->second.offset, h.offset);
    EXPECT_EQ(it->second.length, h.length);
  }
}

std::vector<u8> sds_bytes(Volume* vol) {
  s64 size = 0;
  void* v = attr_load_value(vol->sec_store_inode, AT_DATA, SdsName, 4, &size);
  MallocPtr<u8> own(static_cast<u8*>(v));
  if (!own) return {};
  return std::vector<u8>(own.get(), own.get() + size);
}

TEST(SecureStore, EqualDescriptorsShareAnIdNewOnesTakeTheNext) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  ASSERT_EQ(sec_attach_secure_store(vol), 0) << errno;
  const auto before = sii_of(vol);
  ASSERT_FALSE(before.empty());
  const u32 top = before.back().first;

  const std::vector<u8> a = from_mode(0600);
  const std::vector<u8> b = from_mode(0755);
  // b with one byte more: the same hash (the partial word does not count),
  // and b is its prefix.
  std::vector<u8> b_long = b;
  b_long.push_back(0);
  ASSERT_EQ(sec_desc_hash(b.data(), b.size()),
            sec_desc_hash(b_long.data(), b_long.size()));

  const u32 id_a = sec_id_for(vol, a.data(), a.size());
  EXPECT_EQ(id_a, top + 1) << errno;
  EXPECT_EQ(sec_id_for(vol, a.data(), a.size()), id_a);
  const u32 id_b = sec_id_for(vol, b.data(), b.size());
  EXPECT_EQ(id_b, top + 2);
  const u32 id_long = sec_id_for(vol, b_long.data(), b_long.size());
  EXPECT_EQ(id_long, top + 3);
  EXPECT_EQ(sec_id_for(vol, b.data(), b.size()), id_b);
  EXPECT_EQ(sec_id_for(vol, b_long.data(), b_long.size()), id_long);

  // A nested call answers 0 at once and leaves the depth as it was.
  vol->sec_busy_depth = 1;
  errno = 0;
  EXPECT_EQ(sec_id_for(vol, a.data(), a.size()), 0u);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(vol->sec_busy_depth, 1);
  vol->sec_busy_depth = 0;

  // A file takes a descriptor by id.
  Inode* ni = make_file(vol);
  ASSERT_TRUE(ni);
  const u64 file = ni->record_number;
  const std::vector<u8> c = from_mode(0640, kWorldSid);
  ASSERT_EQ(sec_set_for_inode(vol, c.data(), ni), 0) << errno;
  const u32 id_c = ni->security_id;
  EXPECT_EQ(id_c, top + 4);
  EXPECT_TRUE(ni->state_bits & IS_LONG_STDINFO);
  ASSERT_EQ(inode_release(ni), 0);
  ASSERT_EQ(sec_close_context(vol), 0);

  ASSERT_TRUE(m.remount());
  vol = m.vol();
  EXPECT_TRUE(volume_clean(vol));
  ASSERT_EQ(sec_attach_secure_store(vol), 0);
  EXPECT_EQ(stored_descriptor(vol, id_a), a);
  EXPECT_EQ(stored_descriptor(vol, id_b), b);
  EXPECT_EQ(stored_descriptor(vol, id_c), c);
  MallocPtr<u8> long_sd(sec_desc_by_id(vol, id_long));
  ASSERT_TRUE(long_sd);
  EXPECT_EQ(std::memcmp(long_sd.get(), b_long.data(), b_long.size()), 0);
  EXPECT_EQ(sii_of(vol).size(), before.size() + 4);
  expect_store_agrees(vol, sds_bytes(vol));
  // The file's descriptor comes back through its id.
  ni = inode_fetch(vol, file);
  ASSERT_TRUE(ni);
  EXPECT_EQ(ni->security_id, id_c);
  MallocPtr<u8> of_file(sec_desc_of_inode(vol, ni));
  ASSERT_TRUE(of_file);
  EXPECT_EQ(std::memcmp(of_file.get(), c.data(), c.size()), 0);
  ASSERT_EQ(inode_release(ni), 0);
  ASSERT_EQ(sec_close_context(vol), 0);

  // The oracle: $SDS as icat reads it, and istat's security id.
  ASSERT_EQ(m.unmount(), 0);
  OAK_REQUIRE(have_program("istat") && have_program("icat"), "sleuthkit");
  auto img = m.to_file();
  const std::vector<u8> sds = icat_bytes(*img, sds_address(*img));
  std::map<u32, SdsEntry> listed;
  for (const SdsEntry& e : parse_sds(sds)) listed[e.id] = e;
  for (u32 id : {id_a, id_b, id_long, id_c}) {
    ASSERT_TRUE(listed.count(id)) << id;
    EXPECT_EQ(listed[id].offset % 16, 0u);
  }
  EXPECT_EQ(std::memcmp(sds.data() + listed[id_c].offset + 20, c.data(),
                        c.size()),
            0);
  const ProgramResult r =
      run_program({program_path("istat"), img->path(), std::to_string(file)});
  EXPECT_NE(r.out.find("Security ID: " + std::to_string(id_c)),
            std::string::npos)
      << r.out;
}

TEST(SecureStore, AnEntryThatWouldEndInAMirrorHalfMovesToTheNextBlock) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  ASSERT_EQ(sec_attach_secure_store(vol), 0) << errno;
  const u32 top = sii_of(vol).back().first;
  // An entry of 0x70 bytes at 0x3ff80 ends at 0x3fff0, 16 bytes short of
  // the first mirror half.
  std::vector<u8> filler = from_mode(0700);
  filler.resize(0x70 - 20, 0);
  const u32 fh = sec_desc_hash(filler.data(), filler.size());
  ASSERT_EQ(sec_sds_put(vol, filler.data(), static_cast<u32>(filler.size()),
                        fh, top + 1, 0x3ff80, 0),
            0)
      << errno;
  ASSERT_EQ(sec_index_put(vol, 0x70, fh, top + 1, 0x3ff80), 0) << errno;

  const std::vector<u8> d = from_mode(0711);
  const u32 id = sec_id_for(vol, d.data(), d.size());
  ASSERT_EQ(id, top + 2) << errno;
  const auto sii = sii_of(vol);
  ASSERT_EQ(sii.back().first, id);
  EXPECT_EQ(sii.back().second.offset, 0x80000u);
  const std::vector<u8> sds = sds_bytes(vol);
  ASSERT_GE(sds.size(), 0xc0000u + 20 + d.size());
  expect_store_agrees(vol, sds);
  // The block was zeroed before the entry went in.
  for (u64 p = 0x80000 + 20 + d.size(); p < 0xc0000; ++p)
    ASSERT_EQ(sds[p], 0) << p;

  // An id of 0xFFFFFFFF has no successor: nothing is written.
  ASSERT_EQ(sec_index_put(vol, 20 + static_cast<u32>(d.size()),
                          sec_desc_hash(d.data(), d.size()) ^ 1, 0xffffffffu,
                          0x80000),
            0);
  const std::vector<u8> e = from_mode(0701);
  errno = 0;
  EXPECT_EQ(sec_id_for(vol, e.data(), e.size()), 0u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(sds_bytes(vol), sds);
  ASSERT_EQ(sec_close_context(vol), 0);
  ASSERT_TRUE(m.remount());
  EXPECT_TRUE(volume_clean(m.vol()));
}

// Every failing device write in turn while descriptors are stored (enough
// of them for $SII and $SDH to outgrow their roots): a store that fails
// answers 0 and leaves both indexes in agreement with $SDS; the same
// descriptor then gets its id, once, when the writes go through.
TEST(SecureStore, EachFailingWriteOfAStoreLeavesTheIndexesInStep) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  ASSERT_EQ(sec_attach_secure_store(vol), 0);
  int failures = 0;
  std::map<u32, std::vector<u8>> ids;
  for (u32 i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    u8 owner[16];
    std::memcpy(owner, kAdministratorsSid, 16);
    le_put_u32(owner, 12, 1000 + i);
    const std::vector<u8> d = from_mode(0640, owner);
    u32 id = 0;
    for (int nth = 1; id == 0; ++nth) {
      ASSERT_LT(nth, 200) << errno;
      FaultDevice& fd = m.fd();
      fd.fail(FaultDevice::kPwrite, fd.calls(FaultDevice::kPwrite) + nth);
      id = sec_id_for(vol, d.data(), d.size());
      fd.clear_faults();
      if (id == 0) ++failures;
      expect_store_agrees(vol, sds_bytes(vol));
      if (HasFatalFailure()) return;
    }
    EXPECT_FALSE(ids.count(id));
    ids[id] = d;
    EXPECT_EQ(sec_id_for(vol, d.data(), d.size()), id);
  }
  EXPECT_GT(failures, 40);
  ASSERT_EQ(sec_close_context(vol), 0);
  ASSERT_TRUE(m.remount());
  vol = m.vol();
  EXPECT_TRUE(volume_clean(vol));
  ASSERT_EQ(sec_attach_secure_store(vol), 0);
  expect_store_agrees(vol, sds_bytes(vol));
  for (const auto& [id, d] : ids) EXPECT_EQ(stored_descriptor(vol, id), d);
  EXPECT_TRUE(attr_is_present(vol->sec_store_inode, AT_INDEX_ALLOCATION,
                              SiiName, 4));
  ASSERT_EQ(sec_close_context(vol), 0);
}

// Every entry of the $SII and $SDH roots of record 9 (resident on an
// oakform volume) gets the header length and offset given.
bool patch_secure_roots(std::vector<u8>& image, u32 length, u64 offset) {
  TempFile f(0, "oak-store-patch");
  f.write(0, image.data(), static_cast<s64>(image.size()));
  int patched = 0;
  const bool ok = edit_record(f, 9, [&](std::vector<u8>& rec) {
    u32 at = le_u16(rec.data(), 0x14);
    while (at + 8 <= rec.size() && le_u32(rec.data(), at) != AT_END) {
      const u32 len = le_u32(rec.data(), at + 4);
      if (len == 0) break;
      if (le_u32(rec.data(), at) == AT_INDEX_ROOT) {
        const u32 value = at + le_u16(rec.data(), at + 0x14);
        const u32 node = value + 16;
        u32 e = node + le_u32(rec.data(), node);
        while (!(le_u16(rec.data(), e + 12) & IE_END)) {
          const u32 data = e + le_u16(rec.data(), e);
          le_put_u32(rec.data(), data + SdsEntryHeader::kLength, length);
          le_put_u64(rec.data(), data + SdsEntryHeader::kOffset, offset);
          ++patched;
          e += le_u16(rec.data(), e + 8);
        }
      }
      at += len;
    }
  });
  image = f.read_all();
  return ok && patched >= 4;
}

TEST(SecureStore, HostileEntriesAreEio) {
  // The pristine store: its ids and descriptors.
  std::vector<std::pair<u32, std::vector<u8>>> stored;
  u64 sds_size = 0;
  {
    MemVolume m(small_image());
    ASSERT_TRUE(m.vol());
    ASSERT_EQ(sec_attach_secure_store(m.vol()), 0);
    for (const auto& [id, h] : sii_of(m.vol()))
      stored.emplace_back(id, stored_descriptor(m.vol(), id));
    sds_size = sds_bytes(m.vol()).size();
    ASSERT_EQ(sec_close_context(m.vol()), 0);
  }
  ASSERT_GE(stored.size(), 2u);
  struct Case {
    const char* what;
    u32 length;
    u64 offset;
  };
  const Case cases[] = {
      {"length 0", 0, 0},
      {"length 20", 20, 0},
      {"length above 0x40000", 0x40001, 0},
      {"length of 4 GiB", 0xffffffffu, 0},
      {"offset at the end of $SDS", 0x60, sds_size},
      {"entry reaching past $SDS", 0x60, sds_size - 0x50},
      {"offset that overflows", 0x60, ~u64{0} - 0x20},
  };
  const std::vector<u8> fresh = from_mode(0604);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> image = small_image();
    ASSERT_TRUE(patch_secure_roots(image, c.length, c.offset));
    MemVolume m(image);
    ASSERT_TRUE(m.vol());
    Volume* vol = m.vol();
    ASSERT_EQ(sec_attach_secure_store(vol), 0);
    for (const auto& [id, sd] : stored) {
      errno = 0;
      EXPECT_EQ(sec_desc_by_id(vol, id), nullptr);
      EXPECT_EQ(errno, EIO);
      errno = 0;
      EXPECT_EQ(sec_id_for(vol, sd.data(), sd.size()), 0u);
      EXPECT_EQ(errno, EIO);
    }
    // A new descriptor goes after the last $SII entry, which lies nowhere.
    errno = 0;
    EXPECT_EQ(sec_id_for(vol, fresh.data(), fresh.size()), 0u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sds_bytes(vol).size(), sds_size);
    EXPECT_EQ(sii_of(vol).size(), stored.size());
    EXPECT_EQ(sec_close_context(vol), 0);
  }
}

TEST(SecureStore, DescriptorFormsOfAnInode) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* ni = make_file(vol);
  ASSERT_TRUE(ni);

  // Nothing yet: the descriptor for mode 0 owned by the administrators.
  MallocPtr<u8> none(sec_desc_of_inode(vol, ni));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::vector<u8>(none.get(), none.get() + sec_sd_length(none.get())),
            from_mode(0));

  // The default descriptor of a new file.
  ASSERT_EQ(sec_write_default_descriptor(ni), 0) << errno;
  s64 size = 0;
  MallocPtr<u8> own(static_cast<u8*>(
      attr_load_value(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0, &size)));
  ASSERT_TRUE(own);
  ASSERT_EQ(size, 80);
  EXPECT_EQ(std::memcmp(own.get(), kDefaultFileDescriptor, 80), 0);
  EXPECT_EQ(sec_sd_check(own.get(), 80), 1);
  EXPECT_EQ(sec_sd_length(own.get()), 80u);
  EXPECT_EQ(sec_sid_equal(own.get() + 20, kAdministratorsSid), 1);
  EXPECT_EQ(sec_sid_equal(own.get() + 68, kWorldSid), 1);
  MallocPtr<u8> of_file(sec_desc_of_inode(vol, ni));
  ASSERT_TRUE(of_file);
  EXPECT_EQ(std::memcmp(of_file.get(), kDefaultFileDescriptor, 80), 0);

  // Without $Secure (as on NTFS 1.x), a descriptor is the file's own.
  const std::vector<u8> d = from_mode(0750);
  ASSERT_EQ(sec_set_for_inode(vol, d.data(), ni), 0) << errno;
  EXPECT_FALSE(ni->state_bits & IS_LONG_STDINFO);
  EXPECT_EQ(ni->security_id, 0u);
  own.reset(static_cast<u8*>(
      attr_load_value(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0, &size)));
  ASSERT_TRUE(own);
  EXPECT_EQ(std::vector<u8>(own.get(), own.get() + size), d);
  vol->version_major = 1;
  EXPECT_EQ(sec_upgrade_inode(vol, d.data(), ni), 1);
  vol->version_major = 3;

  // Moved into $Secure: the long form with an id, its own one gone.
  ASSERT_EQ(sec_attach_secure_store(vol), 0);
  ASSERT_EQ(sec_upgrade_inode(vol, d.data(), ni), 0) << errno;
  EXPECT_TRUE(ni->state_bits & IS_LONG_STDINFO);
  const u32 id = ni->security_id;
  EXPECT_GE(id, kFirstSecurityId);
  EXPECT_FALSE(attr_is_present(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0));
  of_file.reset(sec_desc_of_inode(vol, ni));
  ASSERT_TRUE(of_file);
  EXPECT_EQ(std::vector<u8>(of_file.get(), of_file.get() + d.size()), d);
  // System records are left alone.
  EXPECT_EQ(sec_upgrade_inode(vol, d.data(), vol->mft_inode), 1);
  const u64 file = ni->record_number;
  ASSERT_EQ(inode_release(ni), 0);
  ASSERT_EQ(sec_close_context(vol), 0);

  ASSERT_TRUE(m.remount());
  vol = m.vol();
  EXPECT_TRUE(volume_clean(vol));
  ni = inode_fetch(vol, file);
  ASSERT_TRUE(ni);
  EXPECT_EQ(ni->security_id, id);
  EXPECT_TRUE(ni->state_bits & IS_LONG_STDINFO);
  ASSERT_EQ(inode_release(ni), 0);
}

}  // namespace
}  // namespace oak::testing
