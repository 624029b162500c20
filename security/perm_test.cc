// The permission layer and the user mapping on an oakform volume with
// $Secure attached, through seams for the account database and the task
// status file: the access table (root, owner, group by gid and by
// supplementary groups, others, sticky directories), ownership and mode
// changes, the caches, descriptor parts, the attribute word, inheritance
// with many creator ACEs, and the mapping-file loader.
#include "security/perm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attrs/attr_runs.h"
#include "attrs/dir.h"
#include "attrs/inode.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "security/acl.h"
#include "security/sd.h"
#include "security/secure_store.h"
#include "security/sid.h"
#include "security/store_fixture.h"
#include "security/usermap.h"
#include "testing/fixture_volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "volume/mount.h"

namespace oak {
namespace {

using testing::MemVolume;
using testing::TempFile;

// ---- The account database and the task status file of the tests ----

struct FakeSystem {
  // Keyed by account name. The lookups hand out pointers into the map nodes, which stay in place
  // when other entries are added.
  std::map<std::string, passwd> users;
  std::map<std::string, group> groups;
  // Null-terminated name lists for gr_mem. Growth of the outer vector moves the inner ones without
  // moving their buffers, so a data() pointer stays good as long as its own list is not resized.
  std::vector<std::vector<char*>> members;
  std::string status;  // content of the task status file
  // Lets a test show that an answer was reached without reading the status file.
  int status_opens = 0;
};
// The seam's functions are plain pointers without a context argument, so they reach their state
// through this global. It is set for the lifetime of a SystemSeam and null otherwise.
FakeSystem* g_sys = nullptr;

passwd* fake_getpwnam(const char* name) {
  auto it = g_sys->users.find(name);
  return it == g_sys->users.end() ? nullptr : &it->second;
}
passwd* fake_getpwuid(uid_t uid) {
  // The map is keyed by name, so a lookup by id walks it and takes the first match in name order.
  for (auto& [n, pw] : g_sys->users)
    if (pw.pw_uid == uid) return &pw;
  return nullptr;
}
group* fake_getgrnam(const char* name) {
  auto it = g_sys->groups.find(name);
  return it == g_sys->groups.end() ? nullptr : &it->second;
}
group* fake_getgrgid(gid_t gid) {
  for (auto& [n, gr] : g_sys->groups)
    if (gr.gr_gid == gid) return &gr;
  return nullptr;
}
// Ignores the task id and serves the current status text from a new file opened at offset 0. The
// descriptor is left open for whoever asked for it.
int fake_open_status(u32) {
  g_sys->status_opens++;
  // Held until the next open or the end of the program, which removes it.
  static std::unique_ptr<TempFile> file;
  file.reset();
  file = std::make_unique<TempFile>(0, "oak-status");
  file->write(0, g_sys->status.data(), static_cast<s64>(g_sys->status.size()));
  return open(file->path().c_str(), O_RDONLY);
}

// Swaps the system functions for the fakes as long as it lives. Two must not overlap: the
// destructor sets g_sys to null rather than to an earlier seam's state.
class SystemSeam {
 public:
  SystemSeam() : saved_(perm_system_ops) {
    // passwd and group hold non-const char pointers, so string literals will not do. The arrays
    // are static because the entries keep pointing at them after the constructor returns.
    static char alice[] = "alice", bob[] = "bob", carol[] = "carol";
    static char staff[] = "staff", other[] = "other";
    // Fields go by position: name, password, uid, primary gid, then three unused strings. Alice is
    // uid 1000 with primary group 100, yet she is missing from that group's member list below, and
    // the listed-group test relies on this.
    sys_.users["alice"] = passwd{alice, nullptr, 1000, 100, nullptr, nullptr,
                                 nullptr};
    sys_.users["bob"] = passwd{bob, nullptr, 2000, 300, nullptr, nullptr,
                               nullptr};
    sys_.users["carol"] = passwd{carol, nullptr, 1001, 300, nullptr, nullptr,
                                 nullptr};
    // The first list belongs to staff and names bob; the second holds just the terminator, a group
    // without members.
    sys_.members.push_back({bob, nullptr});
    sys_.members.push_back({nullptr});
    sys_.groups["staff"] = group{staff, nullptr, 100, sys_.members[0].data()};
    sys_.groups["other"] = group{other, nullptr, 200, sys_.members[1].data()};
    g_sys = &sys_;
    // The order must follow the fields of PermSystemOps, two of which differ from their neighbours
    // by nothing but the key they search.
    perm_system_ops = {fake_getpwnam, fake_getpwuid, fake_getgrnam,
                       fake_getgrgid, fake_open_status};
  }
  ~SystemSeam() {
    perm_system_ops = saved_;
    g_sys = nullptr;
  }
  FakeSystem& sys() { return sys_; }

 private:
  // Filled in the initializer list, thus before the constructor body overwrites the global table.
  PermSystemOps saved_;
  FakeSystem sys_;
};

// A domain account SID with a fixed domain part, so that two SIDs differ in their last number
// alone.
std::string domain_sid(u32 rid) {
  return "S-1-5-21-11-22-33-" + std::to_string(rid);
}

// Each line is user:group:SID with one of the two names left out. The names alice and staff need
// the account database to become 1000 and 100; the other ids are taken as numbers.
const char kMapping[] =
    "# users, then groups\n"
    "alice::S-1-5-21-11-22-33-1000\n"
    "1001::S-1-5-21-11-22-33-1001\n"
    "2000::S-1-5-21-11-22-33-2000\n"
    ":staff:S-1-5-21-11-22-33-513\n"
    ":200:S-1-5-21-11-22-33-514\n";

// Flattens a mapping list in list order, so a comparison checks order as well as content. A null
// list gives an empty vector.
std::vector<u32> ids(const IdMapEntry* list) {
  std::vector<u32> out;
  for (; list; list = list->next) out.push_back(list->id);
  return out;
}

// Gives each test a fresh volume, mapping and permission cache. The context starts zeroed, so the
// caller is uid 0 and gid 0 until a test sets another.
class Perm : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = std::make_unique<MemVolume>(testing::oakform_bytes(16 << 20));
    ASSERT_NE(vol(), nullptr);
    ASSERT_EQ(sec_attach_secure_store(vol()), 0) << errno;
    vol_make_caches(vol());
    ctx_.volume = vol();
    // The layer creates its cache on demand and stores it through this slot, which is how a test
    // can look into cache_ directly.
    ctx_.cache_slot = &cache_;
    // The size less one leaves the string's terminating zero out of the file.
    map_file_.write(0, kMapping, sizeof kMapping - 1);
    // The last argument being false forbids falling back to the built-in pattern, so a return of 0
    // means the file itself supplied the mapping.
    ASSERT_EQ(usermap_load(&ctx_, map_file_.path().c_str(), false), 0);
    // MFT record 5 is the root directory on NTFS.
    root_ = inode_fetch(vol(), 5);
    ASSERT_NE(root_, nullptr);
  }
  // The order matters: inodes go first, then the context, which detaches $Secure and frees the
  // mapping and cache, then the volume's LRU caches, and the volume itself last because the
  // earlier steps still use it.
  void TearDown() override {
    // Null when SetUp stopped before fetching the root.
    if (root_) {
      EXPECT_EQ(inode_release(root_), 0);
    }
    EXPECT_EQ(sec_close_context(&ctx_), 0);
    vol_drop_caches(vol());
    mem_.reset();
  }
  Volume* vol() { return mem_->vol(); }

  // A new file or directory owned by uid:gid with `mode`.
  Inode* make(u32 uid, u32 gid, u32 mode, bool dir) {
    // The counter keeps names distinct, since a test may create many entries in the same root
    // directory.
    std::string name = "f" + std::to_string(counter_++);
    std::vector<u16> n(name.begin(), name.end());
    Inode* ni = testing::fixture_create(root_, n, dir);
    EXPECT_NE(ni, nullptr) << errno;
    if (!ni) return nullptr;
    // Two buffers, because the owner and group SIDs are both in use when the descriptor is built.
    u8 ubuf[Sid::kMaxSize], gbuf[Sid::kMaxSize];
    // Both ids must be in the mapping: without a SID for each there is no descriptor to build.
    const u8* owner = sec_map_sid_of_uid(ctx_.user_map, uid, ubuf);
    const u8* group = sec_map_sid_of_gid(ctx_.group_map, gid, gbuf);
    EXPECT_TRUE(owner && group);
    MallocPtr<u8> sd(sec_sd_from_mode(mode, dir, owner, group));
    // Works on the volume, not the context, so the caller set in ctx_ plays no part and a test may
    // create files for any owner. It also leaves the "securid" cache without an entry, which the
    // cache-hit test counts on.
    EXPECT_EQ(sec_set_for_inode(vol(), sd.get(), ni), 0) << errno;
    // The inode is returned open; the test must release it before TearDown closes the volume.
    return ni;
  }

  // Declared first, so the fakes are in place before the other members are built and are removed
  // after those are destroyed.
  SystemSeam seam_;
  std::unique_ptr<MemVolume> mem_;
  PermContext ctx_{};
  PermCache* cache_ = nullptr;
  TempFile map_file_{0, "oak-map"};
  Inode* root_ = nullptr;
  int counter_ = 0;
};

TEST_F(Perm, MappingLoadedFromTheFile) {
  EXPECT_EQ(ids(ctx_.user_map), (std::vector<u32>{1000, 1001, 2000}));
  EXPECT_EQ(ids(ctx_.group_map), (std::vector<u32>{100, 200}));
  // bob (2000) is a member of staff (100) by the group's member list.
  const IdMapEntry* bob = ctx_.user_map->next->next;
  // The mapping line gives the number 2000 and staff's list gives the name bob, so the match
  // exists only if the loader goes through the account database.
  ASSERT_EQ(bob->group_count, 1u);
  EXPECT_EQ(bob->groups[0], 100u);
  EXPECT_EQ(sec_in_listed_group(&ctx_, 2000, 100), 1);
  // Alice's primary group is 100, but membership here comes from the group's member list alone, so
  // the answer is no. Uid 0 has no entry in the mapping and gets the same answer.
  EXPECT_EQ(sec_in_listed_group(&ctx_, 1000, 100), 0);
  EXPECT_EQ(sec_in_listed_group(&ctx_, 0, 100), 0);
}

// One file or directory, one caller and one request, with the expected verdict. The err field
// counts for denials only, since 1 and 2 are not failures.
struct AccessCase {
  const char* what;
  u32 owner, group, mode;
  bool dir;
  u32 caller_uid, caller_gid;
  // The whole text of the fake status file, not just a list of ids.
  const char* groups;  // the supplementary groups of the caller
  u32 wanted;
  int result;
  int err;
  // 0 demands that the verdict be reached without a membership lookup, 1 that the file be opened
  // exactly once.
  int status_opens;  // -1: not checked
};

// Classes are tried owner, group, others, and the first that fits decides: with 0044 the owner is
// refused read although group 100, which is also the caller's, has it. Root reads a 0000 file but
// may execute only where some execute bit is set, hence 0755 yes and 0644 no.
TEST_F(Perm, AccessTable) {
  // Membership is looked up when it can change the answer. Under 0640 the group has read and
  // others do not, so uid 2000 with gid 300 costs one open; under 0644 both have read and the file
  // stays closed. For deletion, 01777 owned by another user gives 2, but 01755 gives 0 because the
  // caller lacks write in the first place.
  const AccessCase cases[] = {
      {"root, execute on 0755", 1000, 100, 0755, false, 0, 0, "", kWantExec, 1,
       0, 0},
      {"root, execute on 0644", 1000, 100, 0644, false, 0, 0, "", kWantExec, 0,
       EACCES, 0},
      {"root, read on 0000", 1000, 100, 0000, false, 0, 0, "", kWantRead, 1, 0,
       0},
      {"root searches any directory", 1000, 100, 0000, true, 0, 0, "",
       kWantExec, 1, 0, 0},
      {"owner writes 0644", 1000, 100, 0644, false, 1000, 300, "", kWantWrite,
       1, 0, 0},
      {"owner reads 0044", 1000, 100, 0044, false, 1000, 100, "", kWantRead, 0,
       EACCES, 0},
      {"group by gid reads 0640", 1000, 100, 0640, false, 2000, 100, "",
       kWantRead, 1, 0, 0},
      {"group by supplementary groups reads 0640", 1000, 100, 0640, false, 2000,
       300, "Groups:\t7 100 9\n", kWantRead, 1, 0, 1},
      {"not in the group, 0640", 1000, 100, 0640, false, 2000, 300,
       "Groups:\t7 9\n", kWantRead, 0, EACCES, 1},
      {"0644: group and other agree, no lookup", 1000, 100, 0644, false, 2000,
       300, "Groups:\t100\n", kWantRead, 1, 0, 0},
      {"other writes 0646", 1000, 100, 0646, false, 2000, 300, "",
       kWantRead | kWantWrite, 1, 0, -1},
      {"other read+execute on 0644", 1000, 100, 0644, false, 2000, 300, "",
       kWantRead | kWantExec, 0, EACCES, -1},
      {"sticky directory of another user", 1000, 100, 01777, true, 2000, 300,
       "", kWantDelete, 2, 0, -1},
      {"sticky directory of the caller", 2000, 100, 01777, true, 2000, 300, "",
       kWantDelete, 1, 0, -1},
      {"sticky directory without write for the caller", 1000, 100, 01755,
       true, 2000, 300, "", kWantDelete, 0, EACCES, -1},
      {"sticky directory of the caller without write", 2000, 100, 01555, true,
       2000, 300, "", kWantDelete, 0, EACCES, -1},
      {"plain directory, write and search", 1000, 100, 0777, true, 2000, 300,
       "", kWantDelete, 1, 0, -1},
      {"plain directory, no write", 1000, 100, 0755, true, 2000, 300, "",
       kWantDelete, 0, EACCES, -1},
      {"delete asked of a file", 1000, 100, 0777, false, 2000, 300, "",
       kWantDelete, 0, EINVAL, -1},
      {"unknown request", 1000, 100, 0777, false, 2000, 300, "", 0x200, 0,
       EINVAL, -1},
  };
  // The context's cache carries over between cases. That is harmless, as its entries hold owner,
  // group and mode rather than a verdict for one caller.
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.what);
    Inode* ni = make(c.owner, c.group, c.mode, c.dir);
    ASSERT_NE(ni, nullptr);
    ctx_.uid = c.caller_uid;
    ctx_.gid = c.caller_gid;
    seam_.sys().status = c.groups;
    // Reset after make(), so that the count covers the access check and nothing before it.
    seam_.sys().status_opens = 0;
    // Cleared so that an errno left by an earlier call cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(sec_check_access(&ctx_, ni, c.wanted), c.result);
    if (c.result != 1 && c.result != 2) {
      EXPECT_EQ(errno, c.err);
    }
    if (c.status_opens >= 0) {
      EXPECT_EQ(seam_.sys().status_opens, c.status_opens);
    }
    EXPECT_EQ(inode_release(ni), 0);
  }
}

TEST_F(Perm, WithoutMappingEverythingIsAllowed) {
  Inode* ni = make(1000, 100, 0000, false);
  ASSERT_NE(ni, nullptr);
  // Comes after make(), which needs the mapping to find the SIDs. Both list pointers are passed by
  // address and end up null, the state that means no mapping is in force.
  usermap_free(&ctx_.user_map, &ctx_.group_map);
  ctx_.uid = 2000;
  EXPECT_EQ(sec_check_access(&ctx_, ni, kWantRead | kWantWrite | kWantExec), 1);
  // 0xFFF is all twelve mode bits, although the file was stored with mode 0000 and belongs to
  // someone else.
  EXPECT_EQ(sec_caller_perms(&ctx_, ni, kWantRead), 0xFFF);
  struct stat st {};
  // A marker: if the layer wrote any permission bits to st, the comparison below would fail.
  st.st_mode = S_IFREG;
  EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &st), 0xFFF);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(sec_caller_owns_inode(&ctx_, ni), 1);
  EXPECT_EQ(inode_release(ni), 0);
}

TEST_F(Perm, SupplementaryGroupsAcrossReadBlocks) {
  // "12345" straddles the first 1,024-byte read.
  std::string s(1010, 'x');
  // The filler takes offsets 0 to 1009 and the number starts at 1021, so "123" ends the first
  // block and "45" begins the second.
  s += "\nGroups:\t1 12345 7\nOther:\t45\n";
  // Guards the premise: if the text above is edited and the number no longer crosses the boundary,
  // the test stops here instead of passing for the wrong reason.
  ASSERT_EQ(s.find("12345") < 1024 && s.find("12345") + 5 > 1024, true);
  seam_.sys().status = s;
  // With the listed-groups bit clear, membership comes from the task status file.
  vol()->sec_options = 0;
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 12345), 1);
  // A prefix of a listed number must not match.
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 1234), 0);
  // The number after the split one shows that scanning resumes correctly in the second block.
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 7), 1);
  // 45 is both the tail of the split number and an entry on the "Other:" line. It must match
  // neither: digits carry over between blocks, and the list ends at its newline.
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 45), 0);
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 1), 1);
  // With the mapping's own memberships the file is not read.
  vol()->sec_options = kSecOptListedGroups;
  seam_.sys().status_opens = 0;
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 100), 1);
  // 12345 stands in the status text but not in the mapping, so a yes here would mean the wrong
  // source was used.
  EXPECT_EQ(sec_in_group(&ctx_, 2000, 12345), 0);
  EXPECT_EQ(seam_.sys().status_opens, 0);
}

TEST_F(Perm, OwnerAndModeChanges) {
  // The owner changes nothing with -1 / -1.
  Inode* ni = make(1000, 100, 06755, false);
  ASSERT_NE(ni, nullptr);
  ctx_.uid = 1000;
  ctx_.gid = 300;
  ASSERT_EQ(sec_change_owner(&ctx_, ni, kIdUnchanged, kIdUnchanged), 0);
  struct stat st {};
  // Both set-id bits survive, since a call that leaves both ids unchanged must not count as a
  // change of owner.
  EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &st), 06755);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  // Another owner is root's to give; the set-id bits go with the old one.
  EXPECT_EQ(sec_change_owner(&ctx_, ni, 1001, kIdUnchanged), -1);
  EXPECT_EQ(errno, EPERM);
  ctx_.uid = 0;
  ASSERT_EQ(sec_change_owner(&ctx_, ni, 1001, kIdUnchanged), 0);
  // 06755 has become 0755: the change of owner cleared 06000 and left the rest alone.
  EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &st), 0755);
  EXPECT_EQ(st.st_uid, 1001u);
  // The owner may move the file into a group it belongs to, not another.
  ctx_.uid = 1001;
  ctx_.gid = 300;
  // The caller now has gid 300 and supplementary group 200, so group 100 is refused and 200
  // accepted.
  seam_.sys().status = "Groups:\t200\n";
  EXPECT_EQ(sec_change_owner(&ctx_, ni, kIdUnchanged, 100), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(sec_change_owner(&ctx_, ni, kIdUnchanged, 200), 0);
  EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &st), 0755);
  EXPECT_EQ(st.st_gid, 200u);
  // Mode: only root or the owner; set-group-id dropped outside the group.
  ctx_.uid = 2000;
  EXPECT_EQ(sec_change_mode(&ctx_, ni, 0700), -1);
  EXPECT_EQ(errno, EPERM);
  ctx_.uid = 1001;
  // The file's group is 200, while the caller has gid 300 and group 9. Being outside the group,
  // the owner asks for 02640 and gets 0640, without an error.
  seam_.sys().status = "Groups:\t9\n";
  ASSERT_EQ(sec_change_mode(&ctx_, ni, 02640), 0);
  EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &st), 0640);
  // Owner write clear sets the read-only attribute, set clears it.
  EXPECT_EQ(ni->file_attributes & 0x1, 0u);
  // 0440 lacks the owner's write bit 0200, so attribute 0x1 must appear; 0644 below has it and
  // must clear the attribute again.
  ASSERT_EQ(sec_change_mode(&ctx_, ni, 0440), 0);
  EXPECT_EQ(ni->file_attributes & 0x1, 0x1u);
  // With both ids unchanged this combined call acts as a plain change of mode.
  ASSERT_EQ(sec_change_owner_and_mode(&ctx_, ni, kIdUnchanged, kIdUnchanged,
                                      0644),
            0);
  EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &st), 0644);
  EXPECT_EQ(ni->file_attributes & 0x1, 0u);
  EXPECT_EQ(inode_release(ni), 0);
  EXPECT_TRUE(testing::volume_clean(vol()));
}

// The second file given a mode takes its security id from the "securid"
// cache: its read-only attribute must follow the mode all the same, or
// Windows sees a result that depends on what was chmod'ed before.
TEST_F(Perm, ReadOnlyAttributeFollowsTheModeFromTheCacheAsWithout) {
  // Both files exist before the first step, with the same owner and group, so equal modes lead to
  // the same cache key.
  Inode* files[2] = {make(1000, 100, 0644, false), make(1000, 100, 0644, false)};
  ASSERT_TRUE(files[0] && files[1]);
  ctx_.uid = 1000;
  ctx_.gid = 100;
  struct Step {
    int file;
    u32 mode;
    bool hit;  // the security id comes from the cache
    bool read_only;
  };
  // The first 0444 misses and fills the cache, so file 1 finds the same {uid, gid, mode} key. 0644
  // repeats the pattern, and the final 0444 hits because the earlier entry is still there.
  const Step steps[] = {
      {0, 0444, false, true}, {1, 0444, true, true},
      {0, 0644, false, false}, {1, 0644, true, false},
      {1, 0444, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(::testing::Message() << "file " << st.file << " mode 0"
                                      << std::oct << st.mode);
    Inode* ni = files[st.file];
    // Cleared before each step, so that finding it set afterwards proves this change marked the
    // directory entry as stale.
    ni->state_bits &= ~IS_DIRENTS_STALE;
    // The counter is a running total, so the step is judged by the difference.
    const u32 hits = vol()->securid_cache->hits;
    ASSERT_EQ(sec_change_mode(&ctx_, ni, st.mode), 0) << errno;
    EXPECT_EQ(vol()->securid_cache->hits - hits, st.hit ? 1u : 0u);
    EXPECT_EQ((ni->file_attributes & 0x1) != 0, st.read_only);
    EXPECT_NE(ni->state_bits & IS_DIRENTS_STALE, 0u);
    struct stat sb {};
    EXPECT_EQ(sec_fill_owner_and_mode(&ctx_, ni, &sb), static_cast<int>(st.mode));
  }
  // What the records keep after write-back: file 1 ended read-only, file 0
  // writable.
  const u64 records[2] = {files[0]->record_number, files[1]->record_number};
  // Both are released before either is fetched again, so the check below reads what was written to
  // the record rather than an inode still open.
  for (Inode* ni : files) ASSERT_EQ(inode_release(ni), 0) << errno;
  for (int i = 0; i < 2; ++i) {
    Inode* ni = inode_fetch(vol(), records[i]);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(ni->file_attributes & 0x1, i == 1 ? 0x1u : 0u) << i;
    EXPECT_EQ(inode_release(ni), 0);
  }
  EXPECT_TRUE(testing::volume_clean(vol()));
}

TEST_F(Perm, NewFilesShareOneSecurityId) {
  const u32 a = sec_id_for_new_file(&ctx_, 1000, 100, 0644, false);
  // NTFS hands out security ids from 0x100 upwards.
  ASSERT_GE(a, 0x100u);
  EXPECT_EQ(sec_id_for_new_file(&ctx_, 1000, 100, 0644, false), a);
  // Same owner, group and mode, but the key gains 0x10000 for a directory, whose descriptor
  // differs from a file's.
  const u32 d = sec_id_for_new_file(&ctx_, 1000, 100, 0644, true);
  EXPECT_NE(d, 0u);
  EXPECT_NE(d, a);
  // An unmapped owner falls back to the administrators for both SIDs.
  const u32 x = sec_id_for_new_file(&ctx_, 4242, 100, 0644, false);
  MallocPtr<u8> sd(sec_desc_by_id(vol(), x));
  ASSERT_NE(sd, nullptr);
  // Offsets 4 and 8 of the descriptor header hold the positions of the owner and group SIDs,
  // counted from the descriptor's start.
  EXPECT_EQ(sec_sid_equal(sd.get() + le_u32(sd.get(), 4), kAdministratorsSid), 1);
  EXPECT_EQ(sec_sid_equal(sd.get() + le_u32(sd.get(), 8), kAdministratorsSid), 1);
}

TEST_F(Perm, CacheBoundsAndLegacyKey) {
  // The cache functions need little of an inode: its state bits, ids and, for directories without
  // a security id, the flags and sequence in the record. A zeroed record therefore serves.
  std::vector<u8> record(vol()->record_bytes, 0);
  Inode fake{};
  fake.record = record.data();
  fake.volume = vol();
  fake.state_bits = IS_LONG_STDINFO;
  // The highest id that is cached: 262,143 / 64 gives block 4095, entry 63.
  fake.security_id = 262143;
  ASSERT_NE(sec_permcache_enter(&ctx_, &fake, 1, 2, 0644), nullptr);
  PermCacheEntry* e = sec_permcache_find(&ctx_, &fake);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->uid, 1u);
  // The stored mode carries the valid bit 0x1000, which tells a filled entry from a zeroed one
  // even if its mode is 0.
  EXPECT_EQ(e->mode_bits, 0644 | kPermEntryValid);
  EXPECT_EQ(cache_->last_block, 4095u);
  // One further falls into block 4096, beyond the 4096 blocks allowed. Entering returns null
  // instead of growing the table.
  fake.security_id = 262144;
  EXPECT_EQ(sec_permcache_enter(&ctx_, &fake, 1, 2, 0644), nullptr);
  EXPECT_EQ(sec_permcache_find(&ctx_, &fake), nullptr);
  // Id 5 belongs to block 0. The slot exists once the table reaches 4095, but its block was never
  // allocated, and the lookup must cope with the null pointer.
  fake.security_id = 5;
  EXPECT_EQ(sec_permcache_find(&ctx_, &fake), nullptr);  // block not there

  // A directory without a security id lives in the legacy cache under its
  // record and sequence: the record reused under a new sequence is unknown.
  fake.state_bits = 0;
  fake.security_id = 0;
  fake.record_number = 77;
  // The directory flag is what admits an inode without a security id to the legacy cache.
  FileRecord::set_flags(record.data(), FR_IN_USE | FR_DIRECTORY);
  le_put_u16(record.data(), FileRecord::kSequence, 3);
  ASSERT_NE(sec_permcache_enter(&ctx_, &fake, 1000, 100, 0700), nullptr);
  ASSERT_NE(sec_permcache_find(&ctx_, &fake), nullptr);
  // The key changes from record 77, sequence 3 to record 77, sequence 4, so the entry stored above
  // no longer matches.
  le_put_u16(record.data(), FileRecord::kSequence, 4);
  EXPECT_EQ(sec_permcache_find(&ctx_, &fake), nullptr);
  // A file without a security id is never cached.
  FileRecord::set_flags(record.data(), FR_IN_USE);
  EXPECT_EQ(sec_permcache_enter(&ctx_, &fake, 1000, 100, 0700), nullptr);
}

TEST_F(Perm, DescriptorParts) {
  u8 ubuf[Sid::kMaxSize], gbuf[Sid::kMaxSize];
  MallocPtr<u8> sd(sec_sd_from_mode(
      0640, false, sec_map_sid_of_uid(ctx_.user_map, 1000, ubuf),
      sec_map_sid_of_gid(ctx_.group_map, 100, gbuf)));
  ASSERT_NE(sd, nullptr);
  const u32 len = sec_sd_length(sd.get());
  // The header's field at 16 is the DACL's offset, and an ACL keeps its own byte size at offset 2.
  const u32 dacl_len = le_u16(sd.get(), le_u32(sd.get(), 16) + 2);
  struct Row {
    u32 selection;
    std::size_t needed;
  };
  // Each result starts with the 20-byte header. A domain account SID takes 8 bytes plus five
  // 4-byte numbers, 28 in all. This descriptor has no SACL, so asking for one yields the bare
  // header, and 15 selects all parts.
  const Row rows[] = {
      {1, 20 + 28}, {2, 20 + 28}, {4, 20 + dacl_len}, {8, 20},
      {15, len},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selection);
    std::vector<u8> buf(r.needed);
    std::size_t needed = 0;
    errno = 0;
    // One byte too few must fail and still report the size, so a caller can allocate and ask
    // again.
    EXPECT_EQ(sec_extract_parts(sd.get(), r.selection, buf.data(),
                                r.needed - 1, &needed),
              0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(needed, r.needed);
    ASSERT_EQ(sec_extract_parts(sd.get(), r.selection, buf.data(), r.needed,
                                &needed),
              1);
    if (r.selection == 15) {
      EXPECT_EQ(std::memcmp(buf.data(), sd.get(), len), 0);
    }
    // A part that was not selected has offset 0 in the new header, the mark for absent.
    EXPECT_EQ(le_u32(buf.data(), 4) != 0, (r.selection & 1) != 0);
    EXPECT_EQ(le_u32(buf.data(), 16) != 0, (r.selection & 4) != 0);
  }
  // Merging the owner of one descriptor into another keeps the rest.
  Inode* ni = make(1000, 100, 0640, false);
  ASSERT_NE(ni, nullptr);
  MallocPtr<u8> other(sec_sd_from_mode(
      0600, false, sec_map_sid_of_uid(ctx_.user_map, 2000, ubuf),
      sec_map_sid_of_gid(ctx_.group_map, 200, gbuf)));
  // Selection 1 takes the owner, uid 2000, from the second descriptor; the group must stay 100
  // although that descriptor says 200.
  ASSERT_EQ(sec_merge_parts(vol(), sd.get(), other.get(), 1, ni), 1);
  MallocPtr<u8> now(sec_desc_of_inode(vol(), ni));
  ASSERT_NE(now, nullptr);
  // Shared by both lookups, which works because each SID is compared before the next one is
  // fetched.
  u8 b[Sid::kMaxSize];
  EXPECT_EQ(sec_sid_equal(now.get() + le_u32(now.get(), 4),
                          sec_map_sid_of_uid(ctx_.user_map, 2000, b)),
            1);
  EXPECT_EQ(sec_sid_equal(now.get() + le_u32(now.get(), 8),
                          sec_map_sid_of_gid(ctx_.group_map, 100, b)),
            1);
  // Whole descriptors: the length is returned, copied only when it fits.
  const int n = sec_get_raw_descriptor(&ctx_, ni, nullptr, 0);
  ASSERT_GT(n, 20);
  std::vector<u8> raw(static_cast<std::size_t>(n));
  EXPECT_EQ(sec_get_raw_descriptor(&ctx_, ni, raw.data(), raw.size()), n);
  EXPECT_EQ(std::memcmp(raw.data(), now.get(), raw.size()), 0);
  // The stated size must equal the descriptor's own length, so one byte less is refused before
  // anything is stored.
  EXPECT_EQ(sec_set_raw_descriptor(&ctx_, ni, sd.get(), len - 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sec_set_raw_descriptor(&ctx_, ni, sd.get(), len, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(sec_set_raw_descriptor(&ctx_, ni, sd.get(), len, 0), 0);
  EXPECT_EQ(inode_release(ni), 0);
}

TEST_F(Perm, AttributeWord) {
  Inode* file = make(1000, 100, 0644, false);
  Inode* dir = make(1000, 100, 0755, true);
  ASSERT_TRUE(file && dir);
  u32 word = 0;
  EXPECT_EQ(sec_get_attrib_value(file, &word, 4), 4);
  EXPECT_EQ(word & 0x10, 0u);
  // A null buffer is an error when the size promises room for the word, but fine with size 0,
  // which only asks for the length.
  EXPECT_EQ(sec_get_attrib_value(file, nullptr, 4), -EINVAL);
  EXPECT_EQ(sec_get_attrib_value(file, nullptr, 0), 4);
  const u32 before = file->file_attributes;
  const u32 all = 0xFFFFFFFF;
  ASSERT_EQ(sec_set_attrib_value(file, &all, 4, 0), 0);
  // With all 32 bits requested, just those in 0x3127 are taken over; the file's other attributes
  // keep their values.
  EXPECT_EQ(file->file_attributes, before | 0x3127);
  EXPECT_EQ(sec_set_attrib_value(file, &all, 3, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sec_set_attrib_value(file, &all, 4, 1), -1);
  EXPECT_EQ(errno, EEXIST);
  // A directory's compressed bit reaches its $I30 root.
  const u32 comp = 0x800;
  ASSERT_EQ(sec_set_attrib_value(dir, &comp, 4, 0), 0);
  // The mask is 0x3127 plus 0x800, the bit a directory may change in addition. The result shows
  // that it was set and the other changeable bits are clear.
  EXPECT_EQ(dir->file_attributes & 0x3927, 0x800u);
  EXPECT_EQ(sec_get_attrib_value(dir, &word, 4), 4);
  // 0x800 as just set, plus 0x10, which marks a directory when the word is read.
  EXPECT_EQ(word, 0x810u);
  EXPECT_EQ(inode_release(file), 0);
  EXPECT_EQ(inode_release(dir), 0);
}

// A parent DACL of many inheritable creator-owner and creator-group ACEs:
// each grows from a 12-byte to the caller's 28-byte SID in the child.
TEST_F(Perm, ChildOfManyCreatorAces) {
  for (bool dir : {false, true}) {
    SCOPED_TRACE(dir);
    const int n = 40;
    // An 8-byte ACL header and 40 entries of 20 bytes: 4 for the ACE header, 4 for the mask, 12
    // for the SID. That makes 808 bytes, and in the child each entry needs 36, so a buffer sized
    // from the parent's ACL would be too small.
    std::vector<u8> acl(8 + n * 20, 0);
    acl[0] = 2;
    le_put_u16(acl.data(), 2, static_cast<u16>(acl.size()));
    le_put_u16(acl.data(), 4, n);
    for (int i = 0; i < n; ++i) {
      u8* ace = acl.data() + 8 + 20 * i;
      ace[0] = 0;     // allow
      ace[1] = 0x3;   // object and container inherit
      le_put_u16(ace, 2, 20);
      le_put_u32(ace, 4, 0x1F01FF);
      // Even entries name the creator owner and odd ones the creator group, so both substitutions
      // take place.
      std::memcpy(ace + 8, i % 2 ? kCreatorGroupSid : kCreatorOwnerSid, 12);
    }
    // Laid out as header, DACL, owner, group: 20 + 808 + 16 + 16 bytes, with the owner at 828 and
    // the group at 844.
    std::vector<u8> sd(20 + acl.size() + 16 + 16, 0);
    sd[0] = 1;
    // Self-relative (0x8000) with a DACL present (0x4).
    le_put_u16(sd.data(), 2, 0x8004);
    le_put_u32(sd.data(), 16, 20);
    std::memcpy(sd.data() + 20, acl.data(), acl.size());
    le_put_u32(sd.data(), 4, static_cast<u32>(20 + acl.size()));
    std::memcpy(sd.data() + 20 + acl.size(), kAdministratorsSid, 16);
    le_put_u32(sd.data(), 8, static_cast<u32>(20 + acl.size() + 16));
    std::memcpy(sd.data() + 20 + acl.size() + 16, kAdministratorsSid, 16);
    // sec_child_descriptor_id expects a checked descriptor, so the hand-built one is checked here
    // first.
    ASSERT_EQ(sec_sd_check(sd.data(), sd.size()), 1);
    ctx_.uid = 1000;
    ctx_.gid = 100;
    const u32 id = sec_child_descriptor_id(&ctx_, sd.data(), dir);
    ASSERT_NE(id, 0u) << errno;
    MallocPtr<u8> child(sec_desc_by_id(vol(), id));
    ASSERT_NE(child, nullptr);
    u8 b[Sid::kMaxSize];
    // The child belongs to the caller, not to the administrators who own the parent.
    EXPECT_EQ(sec_sid_equal(child.get() + le_u32(child.get(), 4),
                            sec_map_sid_of_uid(ctx_.user_map, 1000, b)),
              1);
    const u8* cacl = child.get() + le_u32(child.get(), 16);
    // A lower bound rather than an exact count, because a subdirectory may carry further entries
    // that exist to be inherited again.
    EXPECT_GE(le_u16(cacl, 4), n);
  }
  // The directory's inherited id is remembered in its cache entry.
  Inode* d = make(1000, 100, 0755, true);
  ASSERT_NE(d, nullptr);
  ctx_.uid = 1000;
  // Puts the directory into the cache, giving the inherited id an entry to be remembered in. A
  // null st is accepted.
  ASSERT_GE(sec_fill_owner_and_mode(&ctx_, d, nullptr), 0);
  const u32 f = sec_child_inherited_id(&ctx_, d, false);
  EXPECT_NE(f, 0u);
  PermCacheEntry* e = sec_permcache_find(&ctx_, d);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->inherit_file_id, f);
  EXPECT_EQ(sec_child_inherited_id(&ctx_, d, false), f);
  EXPECT_EQ(inode_release(d), 0);
}

// Owners, groups and modes of every file in the root of a volume, under the
// built-in pattern mapping: what the layer reports (first from the
// descriptor, then from its cache) is what the mode rules give for the
// descriptor.
void check_owners_of_root(Volume* vol) {
  ASSERT_EQ(sec_attach_secure_store(vol), 0) << errno;
  PermCache* cache = nullptr;
  PermContext ctx{};
  ctx.volume = vol;
  ctx.cache_slot = &cache;
  ctx.uid = 1000;
  // No path is given and the built-in pattern is allowed, so ids follow from the SIDs without a
  // mapping file.
  ASSERT_EQ(usermap_load(&ctx, nullptr, true), 0);
  Inode* root = inode_fetch(vol, 5);
  ASSERT_NE(root, nullptr);
  // References are gathered first and inodes opened later, after the listing has ended and the
  // root has been released.
  std::vector<u64> refs;
  s64 pos = 0;
  auto collect = [](void* data, const u16*, u8, u8, s64, u64 mref,
                    u32) -> int {
    static_cast<std::vector<u64>*>(data)->push_back(mref);
    // Returning 0 lets the listing go on.
    return 0;
  };
  ASSERT_EQ(dir_list(root, &pos, &refs, collect), 0);
  ASSERT_EQ(inode_release(root), 0);
  int checked = 0;
  for (u64 ref : refs) {
    // The reference also carries a sequence number; the fetch wants the bare record number.
    Inode* ni = inode_fetch(vol, mref_record(ref));
    if (!ni) continue;
    MallocPtr<u8> sd(sec_desc_of_inode(vol, ni));
    ASSERT_NE(sd, nullptr);
    // The expected values are worked out from the descriptor directly, bypassing the context and
    // its cache.
    const u8* owner = sec_sd_owner_sid_effective(sd.get());
    const u8* group = sd.get() + le_u32(sd.get(), 8);
    const bool dir = FileRecord::flags(ni->record) & FR_DIRECTORY;
    const int mode = static_cast<int>(
        acl_mode_from_descriptor(sd.get(), owner, group, dir) & 0xFFF);
    for (int pass = 0; pass < 2; ++pass) {
      struct stat st {};
      EXPECT_EQ(sec_fill_owner_and_mode(&ctx, ni, &st), mode);
      EXPECT_EQ(st.st_uid, sec_map_uid_of_sid(ctx.user_map, owner));
      EXPECT_EQ(st.st_gid, sec_map_gid_of_sid(ctx.group_map, group));
    }
    ++checked;
    EXPECT_EQ(inode_release(ni), 0);
  }
  // Entries that cannot be fetched are skipped, so this keeps the test from passing on a volume
  // where hardly anything was checked.
  EXPECT_GT(checked, 3);
  EXPECT_EQ(sec_close_context(&ctx), 0);
}

TEST(PermVolumes, OwnersAndModesOfTheFixtureAndWindowsVolumes) {
  std::string why;
  testing::FixtureVolume fv;
  auto fixture = testing::fixture_image(OAKFORM_PATH, 0x5eed, &fv, &why);
  ASSERT_NE(fixture, nullptr) << why;
  // Null stands for the generated fixture. The cast gives it the type const char*, without which
  // the list would have no single element type.
  for (const char* gz : {static_cast<const char*>(nullptr), testing::kWindowsSmallVolume,
                         testing::kWindowsCompressedVolume}) {
    SCOPED_TRACE(gz ? gz : "fixture");
    // Declared inside the loop but ahead of the mount, so the unpacked image outlasts the unmount
    // at the end of the pass.
    std::unique_ptr<TempFile> unpacked;
    std::string path = fixture->path();
    if (gz) {
      unpacked = testing::unpack_test_volume(gz);
      OAK_REQUIRE(unpacked != nullptr, std::string("test volume ") + gz);
      path = unpacked->path();
    }
    Volume* vol = vol_mount_path(path.c_str(), MF_READ_ONLY);
    ASSERT_NE(vol, nullptr) << errno;
    check_owners_of_root(vol);
    EXPECT_EQ(vol_unmount(vol, 0), 0);
  }
}

// ---- The mapping-file loader ----

struct LoadCase {
  const char* what;
  std::string text;
  // 0 when a mapping was made, 1 when the text gave no usable one; both lists are then empty.
  int result;
  std::vector<u32> users;
  std::vector<u32> groups;
};

TEST(UserMapping, LoaderTable) {
  // These tests do not use the fixture, so they install the fake accounts themselves.
  SystemSeam seam;
  const std::string long_comment(130, 'c');
  // A line with a single colon or an empty line ends the loading and keeps what came before, so
  // 1001 is absent in both cases. In the overlong line, 101 digits and ":100:" use 106 of 120
  // characters, leaving "S-1-5-21-11-22", which is no account SID. A user without any group is no
  // mapping either, hence result 1 when the unterminated group line is dropped.
  const LoadCase cases[] = {
      {"two lines then one with a single colon",
       "1000::" + domain_sid(1000) + "\n:100:" + domain_sid(513) +
           "\nbroken:line\n1001::" + domain_sid(1001) + "\n",
       0, {1000}, {100}},
      {"a third colon ends the SID",
       "1000:100:" + domain_sid(1000) + ":rest ignored\n", 0, {1000}, {100}},
      {"pattern line with rid 999 refused", "::" + domain_sid(999) + "\n", 1,
       {}, {}},
      {"pattern line with rid 1000 taken", "::" + domain_sid(1000) + "\n", 0,
       {0}, {0}},
      {"characters past 120 are cut",
       "1000:100:" + domain_sid(1000) + ":" + long_comment + "\n", 0, {1000},
       {100}},
      {"a SID cut at 120 characters is invalid",
       std::string(1, '1') + std::string(100, '0') + ":100:" +
           domain_sid(1000) + "\n",
       1, {}, {}},
      {"last line without a newline ignored",
       "1000::" + domain_sid(1000) + "\n:100:" + domain_sid(513), 1, {}, {}},
      {"unknown names map nothing",
       "nobody::" + domain_sid(1000) + "\n:nogroup:" + domain_sid(513) +
           "\nalice:staff:" + domain_sid(1002) + "\n",
       0, {1000}, {100}},
      {"not a domain account", "1000:100:S-1-5-32-544\n", 1, {}, {}},
      {"root maps nothing", "0:0:" + domain_sid(1000) + "\n", 1, {}, {}},
      {"comments and an empty line", "# a\n1000:100:" + domain_sid(1000) +
       "\n\n1001:200:" + domain_sid(1001) + "\n", 0, {1000}, {100}},
      {"group-only lines come first among groups",
       "1000:200:" + domain_sid(1000) + "\n:100:" + domain_sid(513) + "\n", 0,
       {1000}, {100, 200}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile f(0, "oak-map");
    f.write(0, c.text.data(), static_cast<s64>(c.text.size()));
    PermContext ctx{};
    EXPECT_EQ(usermap_load(&ctx, f.path().c_str(), false), c.result);
    EXPECT_EQ(ids(ctx.user_map), c.users);
    EXPECT_EQ(ids(ctx.group_map), c.groups);
    usermap_free(&ctx.user_map, &ctx.group_map);
  }
}

TEST(UserMapping, SidText) {
  struct Row {
    const char* text;
    bool ok;
  };
  // Accepted is an upper-case S-1-5-21 followed by exactly four decimal numbers, each at most
  // 4294967295, with nothing after them.
  const Row rows[] = {
      {"S-1-5-21-1-2-3-1000", true},  {"S-1-5-21-1-2-3", false},
      {"S-1-5-32-544", false},        {"s-1-5-21-1-2-3-4", false},
      {"S-1-5-21-1-2-3-4-5", false},  {"S-1-5-21-1-2-3-4294967296", false},
      {"S-1-5-21-1-2-3-4x", false},   {"S-1-", false},
      {"S-1-5-21-1-2-3-4294967295", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    MallocPtr<u8> sid(usermap_parse_sid(r.text));
    EXPECT_EQ(sid != nullptr, r.ok);
    if (sid) {
      // The longest accepted text is 8 characters plus four times 11, or 52, so 80 is ample.
      char text[80];
      ASSERT_NE(sec_sid_text(sid.get(), text, sizeof text), nullptr);
      // Comparing with the input shows that parsing and printing are inverse, which a wrong byte
      // order in the SID would break.
      EXPECT_STREQ(text, r.text);
    }
  }
}

TEST(UserMapping, DefaultPatternAndTheFileOnTheVolume) {
  SystemSeam seam;
  MemVolume mem(testing::oakform_bytes(16 << 20));
  ASSERT_NE(mem.vol(), nullptr);
  PermContext ctx{};
  ctx.volume = mem.vol();
  // There is no mapping file on the fresh volume and the pattern is not allowed, so the load
  // reports 1 and leaves the lists null.
  EXPECT_EQ(usermap_load(&ctx, nullptr, false), 1);
  EXPECT_EQ(ctx.user_map, nullptr);
  ASSERT_EQ(usermap_load(&ctx, nullptr, true), 0);
  ASSERT_NE(ctx.user_map, nullptr);
  // Because the two lists share the SID, freeing the mapping must release it once, not once per
  // list.
  EXPECT_EQ(ctx.user_map->sid, ctx.group_map->sid);  // one shared copy
  u8 buf[Sid::kMaxSize];
  const u8* sid = sec_map_sid_of_uid(ctx.user_map, 1000, buf);
  ASSERT_NE(sid, nullptr);
  // The pattern must work both ways: uid to SID and back gives the same uid.
  EXPECT_EQ(sec_map_uid_of_sid(ctx.user_map, sid), 1000u);

  // ".FERROX/UserMapping" written on the volume through the library.
  Inode* root = inode_fetch(mem.vol(), 5);
  ASSERT_NE(root, nullptr);
  const std::vector<u16> hidden = {'.', 'F', 'E', 'R', 'R', 'O', 'X'};
  Inode* dir = testing::fixture_create(root, hidden, true);
  ASSERT_NE(dir, nullptr);
  const std::vector<u16> name = {'U', 's', 'e', 'r', 'M', 'a', 'p', 'p',
                                 'i', 'n', 'g'};
  Inode* file = testing::fixture_create(dir, name, false);
  ASSERT_NE(file, nullptr);
  // More than one read block, so the loader reads on at the next offset.
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "# padding line " + std::to_string(i) + " ....................\n";
  // The real lines come after the padding, so a loader that stops after its first block would find
  // no mapping.
  text += "1000::" + domain_sid(1000) + "\n:100:" + domain_sid(513) + "\n";
  ASSERT_GT(text.size(), kMapReadBlock);
  ASSERT_EQ(attr_stream_write(file, EmptyName, 0, text.data(),
                              static_cast<s64>(text.size()), 0),
            static_cast<s64>(text.size()));
  ASSERT_EQ(inode_write_back(dir), 0);
  ASSERT_EQ(inode_release(file), 0);
  ASSERT_EQ(inode_release(dir), 0);
  ASSERT_EQ(inode_release(root), 0);
  // The pattern is still allowed, yet the result below lists 1000 and 100 rather than the
  // pattern's id 0: a usable file on the volume takes precedence.
  ASSERT_EQ(usermap_load(&ctx, nullptr, true), 0);
  EXPECT_EQ(ids(ctx.user_map), std::vector<u32>{1000});
  EXPECT_EQ(ids(ctx.group_map), std::vector<u32>{100});
  usermap_free(&ctx.user_map, &ctx.group_map);
}

}  // namespace
}  // namespace oak
