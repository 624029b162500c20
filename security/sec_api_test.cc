// The security handle on image files: refusals at open (a caller other than
// root, a mounted device), the magic test of every call, descriptor parts
// queried and updated on a file of the fixture volume and read back by
// sleuthkit, the attribute word, the listing, the $SDS bytes, the $SII and
// $SDH walks in key order, and the id and SID translations.
#include "security/sec_api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "attrs/index.h"
#include "core/le.h"
#include "core/volume.h"
#include "core/owners.h"
#include "security/sd.h"
#include "security/secure.h"
#include "security/sid.h"
#include "security/usermap.h"
#include "testing/fixture_volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"

namespace oak {
namespace {

using testing::FixtureVolume;
using testing::TempFile;

uid_t as_root() { return 0; }
uid_t as_user() { return 1000; }

// Swaps the sec_api_getuid hook for one scope and puts the saved function back at the end. Seams
// nest: an as_user seam inside a test falls back to the fixture's as_root, because each one saves
// what it found.
class UidSeam {
 public:
  explicit UidSeam(uid_t (*f)()) : saved_(sec_api_getuid) { sec_api_getuid = f; }
  ~UidSeam() { sec_api_getuid = saved_; }

 private:
  uid_t (*saved_)();
};

// Every test runs on a fixture object of its own, so it starts from a newly made image. root_ is a
// member and therefore in place before SetUp, which lets sec_api_open pass its uid check whoever
// runs the tests.
class SecApi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    image_ = testing::fixture_image(OAKFORM_PATH, 0x5eed, &fixture_, &why);
    ASSERT_NE(image_, nullptr) << why;
  }
  std::unique_ptr<TempFile> image_;
  FixtureVolume fixture_;
  UidSeam root_{as_root};
};

TEST_F(SecApi, OpenRefusals) {
  {
    // The seam lives only in this block. The cases below need uid 0 again, or they would stop at
    // EPERM before reaching the check they are about.
    UidSeam user(as_user);
    errno = 0;
    EXPECT_EQ(sec_api_open(image_->path().c_str(), 0), nullptr);
    EXPECT_EQ(errno, EPERM);
  }
  TempFile table(0, "oak-mtab");
  // The device column has to be the image's own path, since that is what open is asked for
  // afterwards.
  const std::string line = image_->path() + " /mnt ntfs rw 0 0\n";
  table.write(0, line.data(), static_cast<s64>(line.size()));
  vol_mount_table_override(table.path().c_str());
  errno = 0;
  EXPECT_EQ(sec_api_open(image_->path().c_str(), 0), nullptr);
  EXPECT_EQ(errno, EBUSY);
  // The table is local to this test, so the override is cleared before it goes away.
  vol_mount_table_override(nullptr);
  TempFile junk(1 << 20, "oak-junk");
  EXPECT_EQ(sec_api_open(junk.path().c_str(), 0), nullptr);
  EXPECT_NE(errno, 0);
}

// Counts through the data pointer. Returning 0 lets the listing go on, which the entry count for
// /docs relies on.
int count_entry(void* data, const u16*, u8, u8, s64, u64, u32) {
  ++*static_cast<int*>(data);
  return 0;
}

TEST_F(SecApi, EveryCallChecksTheMagic) {
  // All zero, so the magic does not match and the cache pointer is null; a call that skipped the
  // check would be working on an empty context.
  SecSession bad{};
  u8 buf[64];
  std::size_t needed = 0;
  int n = 0;
  // Results are widened to s64 so that int, s64 and pointer tests fit one table. The expected
  // value is the failure value of that call, which is 0 for some and -1 for others.
  struct Call {
    const char* what;
    s64 result;
    s64 expected;
  };
  // The calls run here, in order, while the array is initialised; the loop below only compares. By
  // then errno holds just what the last row left, which is why one call is repeated alone.
  const Call calls[] = {
      {"close", sec_api_close(&bad), 0},
      {"query descriptor",
       sec_api_query_descriptor(&bad, "", 4, buf, sizeof buf, &needed), 0},
      {"update descriptor", sec_api_update_descriptor(&bad, "", 4, buf, 20), 0},
      {"query attributes", sec_api_query_attributes(&bad, ""), -1},
      {"update attributes", sec_api_update_attributes(&bad, "", 0), -1},
      {"list", sec_api_list_directory(&bad, "", count_entry, &n), 0},
      {"sds", sec_api_sds_bytes(&bad, buf, sizeof buf, 0), -1},
      {"sii", sec_api_sii_entry(&bad, nullptr) != nullptr, 0},
      {"sdh", sec_api_sdh_entry(&bad, nullptr) != nullptr, 0},
      {"sid of uid", sec_api_sid_for_uid(&bad, 1000, buf), 0},
      {"sid of gid", sec_api_sid_for_gid(&bad, 1000, buf), 0},
      {"uid of sid", sec_api_uid_for_sid(&bad, kAdministratorsSid), -1},
      {"gid of sid", sec_api_gid_for_sid(&bad, kAdministratorsSid), -1},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
  // Each call above set EINVAL; check one more on its own.
  errno = 0;
  EXPECT_EQ(sec_api_query_attributes(&bad, "/"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sec_api_close(nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
}

// The steps build on each other: the owner change yields a new security id, the attribute update
// sets 0x2, and istat looks for both after the handle is closed.
TEST_F(SecApi, DescriptorsAttributesAndListing) {
  SecSession* s = sec_api_open(image_->path().c_str(), 0);
  ASSERT_NE(s, nullptr) << errno;
  const testing::FixtureFile* shared = nullptr;
  std::string path;
  for (const auto& f : fixture_.files)
    if (f.security_id == 0x100 && f.type == 0x8000) {
      shared = &f;
      break;
    }
  ASSERT_NE(shared, nullptr);
  // A file can have several names. The first will do, as istat is later given the record number
  // and not the path.
  path = fixture_.names_of(shared->record).front()->path();

  // The DACL alone; a buffer one byte short gives EINVAL.
  std::size_t needed = 0;
  std::vector<u8> buf(512);
  // Ten bytes cannot hold even the 20-byte descriptor header, so the call fails, yet needed
  // already carries the full size that the next call passes.
  EXPECT_EQ(sec_api_query_descriptor(s, path.c_str(), 4, buf.data(), 10,
                                     &needed),
            0);
  ASSERT_GT(needed, 20u);
  EXPECT_EQ(sec_api_query_descriptor(s, path.c_str(), 4, buf.data(), needed,
                                     &needed),
            0x100);
  // Offset 16 holds the DACL offset and offset 4 the owner offset. Only the DACL was selected, so
  // the owner offset must stay 0.
  EXPECT_NE(le_u32(buf.data(), 16), 0u);
  EXPECT_EQ(le_u32(buf.data(), 4), 0u);
  EXPECT_EQ(sec_api_query_descriptor(s, "/no/such", 4, buf.data(), buf.size(),
                                     &needed),
            0);
  EXPECT_EQ(errno, ENOENT);

  // New owner: a descriptor owned by the local system account.
  u8 users[16];
  std::memcpy(users, kUsersSid, 16);
  MallocPtr<u8> sd(sec_sd_from_mode(0644, false, kLocalSystemSid, users));
  ASSERT_NE(sd, nullptr);
  const std::size_t len = sec_sd_length(sd.get());
  // The owner is selected but the descriptor has none to give.
  std::vector<u8> no_owner(sd.get(), sd.get() + len);
  le_put_u32(no_owner.data(), 4, 0);
  EXPECT_EQ(sec_api_update_descriptor(s, path.c_str(), 1, no_owner.data(), len),
            0);
  EXPECT_EQ(errno, EINVAL);
  // 0x1004 keeps the DACL-present bit 0x0004 and drops the self-relative bit 0x8000, so the
  // offsets may not be read as offsets.
  std::vector<u8> absolute(sd.get(), sd.get() + len);
  le_put_u16(absolute.data(), 2, 0x1004);
  EXPECT_EQ(sec_api_update_descriptor(s, path.c_str(), 1, absolute.data(), len),
            0);
  EXPECT_EQ(errno, EINVAL);
  // The bytes are good but the stated size ends 4 short of what the descriptor itself needs.
  EXPECT_EQ(sec_api_update_descriptor(s, path.c_str(), 1, sd.get(), len - 4),
            0);
  EXPECT_EQ(errno, EINVAL);
  const s64 id = sec_api_update_descriptor(s, path.c_str(), 1, sd.get(), len);
  // The merged descriptor has a new owner, so it cannot share id 0x100, and new ids are handed out
  // upwards from there.
  ASSERT_GT(id, 0x100);
  EXPECT_EQ(sec_api_query_descriptor(s, path.c_str(), 1, buf.data(),
                                     buf.size(), &needed),
            id);
  EXPECT_EQ(sec_sid_equal(buf.data() + le_u32(buf.data(), 4), kLocalSystemSid),
            1);

  // The attribute word: the directory bit is not settable on a file.
  const s64 word = sec_api_query_attributes(s, path.c_str());
  ASSERT_GE(word, 0);
  EXPECT_EQ(word & 0x10, 0);
  EXPECT_EQ(sec_api_query_attributes(s, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // 0x12 goes in and exactly 0x2 must come back.
  ASSERT_EQ(sec_api_update_attributes(s, path.c_str(), 0x10 | 0x2), 0);
  EXPECT_EQ(sec_api_query_attributes(s, path.c_str()), 0x2);
  EXPECT_EQ(sec_api_query_attributes(s, "/docs") & 0x10, 0x10);

  // Listing.
  int entries = 0;
  EXPECT_EQ(sec_api_list_directory(s, "/docs", count_entry, &entries), 1);
  // The two extra entries are the directory's own "." and "..".
  EXPECT_EQ(entries, static_cast<int>(fixture_.names_in("/docs").size()) + 2);
  EXPECT_EQ(sec_api_list_directory(s, path.c_str(), count_entry, &entries), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(sec_api_list_directory(s, "/docs", nullptr, nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  // The close has to come before istat, which reads the image from outside the mount.
  EXPECT_EQ(sec_api_close(s), 1);

  // sleuthkit reads the new security id and attributes back.
  OAK_REQUIRE(testing::have_program("istat"), "sleuthkit's istat");
  const auto r = testing::run_program({"/usr/bin/istat", "-f", "ntfs",
                                       image_->path(),
                                       std::to_string(shared->record)});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Security ID: " + std::to_string(id)),
            std::string::npos)
      << r.out;
  // istat prints attribute 0x2 as Hidden.
  EXPECT_NE(r.out.find("Hidden"), std::string::npos) << r.out;
}

TEST_F(SecApi, SecureStreamsInKeyOrder) {
  SecSession* s = sec_api_open(image_->path().c_str(), MF_READ_ONLY);
  ASSERT_NE(s, nullptr) << errno;
  std::vector<u32> ids;
  // The entry returned is handed back as prev to get the next one. ENODATA after the loop shows a
  // normal end, not a volume without $Secure.
  for (const u8* e = sec_api_sii_entry(s, nullptr); e;
       e = sec_api_sii_entry(s, e))
    ids.push_back(le_u32(IndexKeyEntry::key(e), 0));
  EXPECT_EQ(errno, ENODATA);
  ASSERT_GE(ids.size(), 2u);
  // Ids are given out without holes, so entry 0 is 0x100 and entry 2 is 0x102.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0x100 + i);
  std::set<u32> sdh_ids;
  u64 last = 0;
  int n = 0;
  for (const u8* e = sec_api_sdh_entry(s, nullptr); e;
       e = sec_api_sdh_entry(s, e)) {
    const u8* k = IndexKeyEntry::key(e);
    // Hash in the high half and id in the low half make one number that sorts like the index: hash
    // 2 with id 0x101 gives 0x0000000200000101.
    const u64 key = (u64{le_u32(k, 0)} << 32) | le_u32(k, 4);
    EXPECT_GE(key, last);
    last = key;
    sdh_ids.insert(le_u32(k, 4));
    ++n;
  }
  EXPECT_EQ(static_cast<std::size_t>(n), ids.size());
  // As many distinct ids as entries, and as many as $SII holds, so neither index has an id the
  // count of the other lacks.
  EXPECT_EQ(sdh_ids.size(), ids.size());
  // The first $SDS entry: {hash, id 0x100, offset 0, length}.
  u8 head[20];
  ASSERT_EQ(sec_api_sds_bytes(s, head, sizeof head, 0), 20);
  EXPECT_EQ(le_u32(head, 4), 0x100u);
  EXPECT_EQ(le_u64(head, 8), 0u);
  EXPECT_EQ(sec_api_close(s), 1);
}

TEST_F(SecApi, IdsAndSids) {
  SecSession* s = sec_api_open(image_->path().c_str(), MF_READ_ONLY);
  ASSERT_NE(s, nullptr) << errno;
  // No mapping file on the volume: the built-in pattern maps everybody.
  u8 sid[Sid::kMaxSize];
  const int n = sec_api_sid_for_uid(s, 1000, sid);
  // 28 bytes are the 8-byte SID head and five 4-byte sub-authorities.
  ASSERT_EQ(n, 28);
  EXPECT_EQ(sec_sid_is_domain_account(sid), 1);
  EXPECT_EQ(sec_api_uid_for_sid(s, sid), 1000);
  u8 gsid[Sid::kMaxSize];
  ASSERT_EQ(sec_api_sid_for_gid(s, 1000, gsid), 28);
  EXPECT_EQ(sec_sid_equal(sid, gsid), 0);  // users and groups differ in parity
  EXPECT_EQ(sec_api_gid_for_sid(s, gsid), 1000);
  EXPECT_EQ(sec_api_uid_for_sid(s, kAdministratorsSid), 0);
  EXPECT_EQ(sec_api_gid_for_sid(s, kAdministratorsSid), 0);
  // Well formed, but outside the pattern's domain, hence ENODATA and not EINVAL.
  MallocPtr<u8> other(usermap_parse_sid("S-1-5-21-9-9-9-1234"));
  ASSERT_NE(other, nullptr);
  errno = 0;
  EXPECT_EQ(sec_api_uid_for_sid(s, other.get()), -1);
  EXPECT_EQ(errno, ENODATA);
  // Revision 2 makes it malformed; with one sub-authority it would be 8 + 4 = 12 bytes, so the
  // array covers its full length.
  u8 broken[12] = {2, 1};
  EXPECT_EQ(sec_api_uid_for_sid(s, broken), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sec_api_sid_for_uid(s, 0, sid), 16);  // root: the administrators
  EXPECT_EQ(sec_sid_equal(sid, kAdministratorsSid), 1);
  EXPECT_EQ(sec_api_close(s), 1);
}

}  // namespace
}  // namespace oak
