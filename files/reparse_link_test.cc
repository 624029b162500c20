// Link translation on an oakform volume holding a small tree and links made
// through the library: one table of targets (form, flag, volume state) to
// the path they give or EOPNOTSUPP, case folding of stored names, relative
// links verified around the link, and targets that would climb out of the
// mount point refused.
#include "files/reparse_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/dir.h"
#include "attrs/index_edit.h"
#include "attrs/index_fixture.h"
#include "attrs/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "files/dir_create.h"
#include "security/reparse.h"
#include "security/reparse_store.h"
#include "security/store_fixture.h"
#include "volume/mount_state.h"

namespace oak {
namespace {

using testing::MemVolume;

// Widens one char to one unit, so it suits ASCII text only. The length comes from the string and
// not from a terminator, so a 0 inside `s` becomes a 0 unit.
std::vector<u16> u16s(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

// A mount point or symbolic link value whose substitute name is `target`.
std::vector<u8> link_value(u32 tag, const std::string& target, u32 flags) {
  const std::vector<u16> t = u16s(target);
  // The path text starts after the fixed fields, and a symbolic link has four more bytes of them
  // for its flags. The target "x" as a symbolic link makes 20 + 2 = 22 bytes, with a data length
  // of 22 - 8 = 14.
  const std::size_t base = tag == kReparseTagSymlink ? 20 : 16;
  std::vector<u8> v(base + 2 * t.size(), 0);
  le_put_u32(v.data(), ReparsePointValue::kTag, tag);
  le_put_u16(v.data(), ReparsePointValue::kDataLength,
             static_cast<u16>(v.size() - 8));
  le_put_u16(v.data(), ReparsePointValue::kSubstituteOffset, 0);
  le_put_u16(v.data(), ReparsePointValue::kSubstituteLength,
             static_cast<u16>(2 * t.size()));
  // The print name starts where the substitute name ends. Its length keeps the 0 of the initial
  // fill, so the value carries an empty print name.
  le_put_u16(v.data(), ReparsePointValue::kPrintOffset,
             static_cast<u16>(2 * t.size()));
  if (tag == kReparseTagSymlink)
    le_put_u32(v.data(), ReparsePointValue::kSymlinkFlags, flags);
  for (std::size_t i = 0; i < t.size(); ++i)
    le_put_u16(v.data(), base + 2 * i, t[i]);
  return v;
}

// Gives each test its own volume in memory, so a test may edit the case table or switch the name
// mode without touching the next one. links_ stays open throughout because link() creates every
// link in it.
class ReparseLink : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = std::make_unique<MemVolume>(testing::oakform_bytes(16 << 20));
    ASSERT_NE(vol(), nullptr);
    Inode* root = inode_fetch(vol(), 5);
    ASSERT_NE(root, nullptr);
    // /Dir/File, /Dir/Inner/Deep, /Sub/Links, /Plain.
    Inode* dir = make(root, "Dir", kTypeDirectory);
    release(make(dir, "File", kTypeRegular));
    Inode* inner = make(dir, "Inner", kTypeDirectory);
    release(make(inner, "Deep", kTypeRegular));
    release(inner);
    release(dir);
    Inode* sub = make(root, "Sub", kTypeDirectory);
    // Links sits two levels below the root, so a relative target reaches the root with two ".."
    // steps and leaves the volume with a third.
    links_ = make(sub, "Links", kTypeDirectory);
    release(sub);
    release(make(root, "Plain", kTypeRegular));
    release(root);
  }
  void TearDown() override {
    // links_ was opened from the volume inside mem_, so it is released before that volume is
    // dropped.
    release(links_);
    mem_.reset();
  }

  Volume* vol() { return mem_->vol(); }
  Inode* make(Inode* dir, const std::string& name, u32 type) {
    std::vector<u16> n = u16s(name);
    // The length goes in as a u8, so names must stay within 255 units. A failed creation is
    // recorded without ending the test: the caller gets null and has to check it or hand it to
    // release().
    Inode* ni = dir_create(dir, 0, n.data(), static_cast<u8>(n.size()), type);
    EXPECT_NE(ni, nullptr) << name << ": " << errno;
    return ni;
  }
  void release(Inode* ni) {
    // Null is accepted, so the result of make() can be passed straight in.
    if (ni) {
      EXPECT_EQ(inode_release(ni), 0) << errno;
    }
  }
  // A new link named `name` in /Sub/Links.
  Inode* link(const std::string& name, bool is_dir, const std::vector<u8>& v) {
    // The caller owns the returned inode and must release it. A failure to store the value is only
    // recorded, so the inode still comes back.
    Inode* ni = make(links_, name, is_dir ? kTypeDirectory : kTypeRegular);
    if (!ni) return nullptr;
    EXPECT_EQ(reparse_value_set(ni, v.data(), v.size(), 0), 0) << errno;
    // The volume runs without the inode cache, so the directory's index as
    // written is what a write-back without a hint finds.
    EXPECT_EQ(inode_write_back(links_), 0) << errno;
    return ni;
  }
  void make_hidden_drive(const std::string& letter) {
    Inode* root = inode_fetch(vol(), 5);
    ASSERT_NE(root, nullptr);
    // The hidden directory is created on first use and reused afterwards, so further letters can
    // be added beside the first.
    Inode* hidden = dir_open_path(vol(), nullptr, kHiddenLinkDir);
    if (!hidden) hidden = make(root, kHiddenLinkDir, kTypeDirectory);
    release(make(hidden, letter + ":", kTypeDirectory));
    release(hidden);
    release(root);
  }

  std::unique_ptr<MemVolume> mem_;
  Inode* links_ = nullptr;
};

struct Case {
  const char* what;
  u32 tag;
  u32 flags;  // symbolic links: bit 0 relative
  // Makes the link itself a directory or a file; where a target is resolved on the volume, its
  // kind has to match this.
  bool link_is_dir;
  const char* target;
  const char* expected;  // null: EOPNOTSUPP
};

TEST_F(ReparseLink, TargetTable) {
  const u32 J = kReparseTagMountPoint, S = kReparseTagSymlink;
  // A junction or drive path that doesn't resolve here falls back to the hidden directory's form,
  // while rooted and relative targets are refused unless they resolve. Resolved paths carry the
  // stored case: ..\..\dir\file climbs from /Sub/Links to the root and gives ../../Dir/File.
  // Unresolved ones keep the target's case, apart from the drive letter.
  const Case cases[] = {
      // Junctions.
      {"junction to a directory on this volume", J, 0, true, "\\??\\C:\\dir",
       "/mnt/Dir"},
      {"junction resolving to a file for a directory link", J, 0, true,
       "\\??\\C:\\dir\\file", "/mnt/.FERROX/C:/dir/file"},
      {"junction to a missing path", J, 0, true, "\\??\\C:\\nowhere\\x",
       "/mnt/.FERROX/C:/nowhere/x"},
      {"lower-case drive letter upper-cased", J, 0, true, "\\??\\d:\\x",
       "/mnt/.FERROX/D:/x"},
      {"bare drive root", J, 0, true, "\\??\\C:\\", "/mnt/.FERROX/C:/"},
      {"volume GUID", J, 0, true,
       "\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\",
       "/mnt/.FERROX/Volume{01234567-89ab-cdef-0123-456789abcdef}"},
      {"too short", J, 0, true, "\\??\\C:", nullptr},
      {"not an NT path", J, 0, true, "C:\\dir", nullptr},
      {"climbs out of the hidden directory", J, 0, true,
       "\\??\\C:\\..\\..\\etc", nullptr},
      {"volume form climbing out", J, 0, true,
       "\\??\\Volume{x}\\..\\..\\", nullptr},
      {"climbs out through / inside a component", J, 0, true,
       "\\??\\C:\\a/../../../../etc", nullptr},
      {"volume form climbing out through /", J, 0, true,
       "\\??\\Volume{/../../../etc/x\\", nullptr},
      {"/ inside a component, not climbing", J, 0, true, "\\??\\C:\\a/b",
       "/mnt/.FERROX/C:/a/b"},
      // Symbolic links, NT form (bit 0 clear).
      {"NT drive path to a file", S, 0, false, "\\??\\C:\\DIR\\FILE",
       "/mnt/Dir/File"},
      {"NT drive path with bit 0 set", S, 1, false, "\\??\\C:\\dir\\file",
       nullptr},
      // Absolute forms (bit 0 set).
      {"drive path to a file", S, 1, false, "C:\\dir\\inner\\deep",
       "/mnt/Dir/Inner/Deep"},
      {"drive path with bit 0 clear", S, 0, false, "C:\\dir\\file", nullptr},
      {"drive path on another drive", S, 1, false, "e:\\x\\y",
       "/mnt/.FERROX/E:/x/y"},
      {"rooted path", S, 1, false, "\\plain", "/mnt/Plain"},
      {"rooted path, kind differs", S, 1, true, "\\plain", nullptr},
      {"rooted path through a file", S, 1, false, "\\plain\\x", nullptr},
      {"rooted path missing", S, 1, false, "\\none", nullptr},
      {"rooted path with ..", S, 1, false, "\\dir\\..\\plain", nullptr},
      {"drive path climbing out through /", S, 1, false,
       "e:\\x/../../../../etc/passwd", nullptr},
      {"rooted path climbing out through /", S, 1, false, "\\dir/../plain",
       nullptr},
      {"lone backslash", S, 1, true, "\\", nullptr},
      // Relative (bit 0 set), from /Sub/Links.
      {"up two levels", S, 1, false, "..\\..\\dir\\file", "../../Dir/File"},
      {"into a sibling", S, 1, true, "..\\links", "../Links"},
      {"dot first", S, 1, false, ".\\..\\..\\plain", "./../../Plain"},
      {"ends in two dots", S, 1, true, "..\\..", nullptr},
      {"ends in one dot", S, 1, true, "..\\.", nullptr},
      {"missing component", S, 1, false, "..\\..\\dir\\nothing", nullptr},
      {"missing one-unit last component", S, 1, false, "..\\..\\dir\\q",
       nullptr},
      {"through a file", S, 1, false, "..\\..\\plain\\x", nullptr},
      {"kind differs", S, 1, true, "..\\..\\plain", nullptr},
      {"above the volume root", S, 1, false, "..\\..\\..\\plain", nullptr},
      {"relative with bit 0 clear", S, 0, false, "..\\..\\plain", nullptr},
      {"empty component", S, 1, false, "..\\\\plain", nullptr},
      {"relative, components holding /..", S, 1, false,
       "..\\..\\dir/..\\..\\plain", nullptr},
      {"relative, climbing through / alone", S, 1, false, "../../../plain",
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All links share one directory, so each row gets its own name: l0, l1 and so on.
    std::string name = std::to_string(n++);
    name.insert(0, 1, 'l');
    Inode* ni = link(name, c.link_is_dir,
                     link_value(c.tag, c.target, c.flags));
    ASSERT_NE(ni, nullptr);
    // No row's value is this long, so the size check fails if the size is left unset, on a refusal
    // as well as on success.
    std::size_t size = 12345;
    errno = 0;
    MallocPtr<char> text(reparse_link_text(ni, "/mnt", &size));
    // The size is that of the stored reparse value, not of the text: \plain as a symbolic link
    // takes 20 + 2 * 6 = 32 bytes, although /mnt/Plain has 10 characters.
    EXPECT_EQ(size, link_value(c.tag, c.target, c.flags).size());
    if (c.expected) {
      ASSERT_NE(text, nullptr) << errno;
      EXPECT_STREQ(text.get(), c.expected);
    } else {
      // The streamed text is evaluated only when the check fails, that is, when the pointer isn't
      // null.
      EXPECT_EQ(text, nullptr) << text.get();
      EXPECT_EQ(errno, EOPNOTSUPP);
    }
    release(ni);
  }
}

// A damaged or hostile volume: index entries whose names hold "/" or are
// "." or "..", and case tables that fold ordinary units onto "/" and ".",
// so that a target without any of them finds such a name. No walk may put
// one into the text, where it would be a separator or a step the walk did
// not take; a target whose text ends early at a 0 unit is judged by that
// text.
TEST_F(ReparseLink, NamesOnTheVolumeThatAreNoUnixComponent) {
  Inode* root = inode_fetch(vol(), 5);
  ASSERT_NE(root, nullptr);
  Inode* dir = dir_open_path(vol(), nullptr, "Dir");
  Inode* inner = dir_open_path(vol(), nullptr, "Dir/Inner");
  ASSERT_TRUE(dir && inner);
  const auto ref_of = [](Inode* ni) {
    return mref_make(ni->record_number, FileRecord::sequence(ni->record));
  };
  // Plants an entry for `to` directly in the index of `in`, with `in` as the parent in the key.
  // Going round dir_create means that no new record is made for the name.
  const auto add = [&](Inode* in, const std::string& name, Inode* to) {
    const std::vector<u8> v = testing::filename_key(name, ref_of(in));
    EXPECT_EQ(index_insert_filename(in, v.data(), v.size(), ref_of(to)), 0)
        << name << ": " << errno;
  };
  add(root, "up/../..", dir);
  add(root, "..", dir);
  // Once q folds to ".", dir\q leads to Inner instead of staying in Dir. The walk of
  // dir\q\..\..\sub would then end at /Sub, but the text Dir/./../../Sub climbs one level above
  // the root, so that row expects a refusal.
  add(dir, ".", inner);
  release(inner);
  release(dir);
  release(root);
  // The links are made first: their names hold neither folded unit.
  struct Row {
    const char* what;
    u32 tag;
    // A std::string and not a char pointer, because one target holds a 0 unit that would end a C
    // string early.
    std::string target;
    const char* expected;  // null: EOPNOTSUPP
  };
  const Row rows[] = {
      {"relative, a name holding /", kReparseTagSymlink, "..\\..\\up|..|..",
       nullptr},
      {"rooted, a name holding /", kReparseTagSymlink, "\\up|..|..", nullptr},
      {"junction, a name holding /: the hidden form", kReparseTagMountPoint,
       "\\??\\C:\\up|..|..", "/mnt/.FERROX/C:/up|..|.."},
      {"rooted, a name ..", kReparseTagSymlink, "\\qq", nullptr},
      {"relative, a name ..", kReparseTagSymlink, "..\\..\\qq", nullptr},
      {"relative, . naming another directory", kReparseTagSymlink,
       "..\\..\\dir\\q\\..\\..\\sub", nullptr},
      {"relative, . naming the directory itself", kReparseTagSymlink,
       "..\\..\\q", "../../."},
      {"a 0 unit ends the text after ..", kReparseTagMountPoint,
       std::string("\\??\\C:\\x\\..\0\\y", 13), nullptr},
  };
  // The links stay open until the second loop: they have to be created before the case table
  // changes and translated after it.
  std::vector<Inode*> links;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const u32 flags = rows[i].tag == kReparseTagSymlink ? 1 : 0;
    std::string name = std::to_string(i);
    name.insert(0, 1, 'h');
    links.push_back(
        link(name, true, link_value(rows[i].tag, rows[i].target, flags)));
    ASSERT_NE(links.back(), nullptr);
  }
  // The bound for | (0x7C) also covers q (0x71), so both writes below stay inside the table.
  ASSERT_GT(vol()->upcase_units, u32{'|'});
  // From here a lookup matches up|..|.. with the stored up/../.. and qq with the stored "..".
  vol()->upcase_table[u16{'|'}] = '/';
  vol()->upcase_table[u16{'q'}] = '.';
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    errno = 0;
    MallocPtr<char> text(reparse_link_text(links[i], "/mnt", nullptr));
    if (rows[i].expected) {
      ASSERT_NE(text, nullptr) << errno;
      EXPECT_STREQ(text.get(), rows[i].expected);
    } else {
      EXPECT_EQ(text, nullptr) << text.get();
      EXPECT_EQ(errno, EOPNOTSUPP);
    }
    release(links[i]);
  }
}

TEST_F(ReparseLink, HiddenDriveDirectoryWins) {
  EXPECT_EQ(reparse_drive_dir_exists(vol(), 'c'), 0);
  make_hidden_drive("C");
  EXPECT_EQ(reparse_drive_dir_exists(vol(), 'c'), 1);
  // An absent directory is an answer and not an error, so the call must leave errno as it found
  // it.
  errno = 1234;
  EXPECT_EQ(reparse_drive_dir_exists(vol(), 'D'), 0);
  EXPECT_EQ(errno, 1234);
  // /Dir exists on this volume, and without the hidden C: this junction would give the path to it,
  // as in the first row of the target table. With C: present the hidden form is used, and dir
  // keeps the target's spelling.
  Inode* ni = link("j", true,
                   link_value(kReparseTagMountPoint, "\\??\\C:\\dir", 0));
  ASSERT_NE(ni, nullptr);
  MallocPtr<char> text(reparse_link_text(ni, "/m", nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "/m/.FERROX/C:/dir");
  release(ni);
}

TEST_F(ReparseLink, FoldedVolumeGivesNamesThroughTheLowerCaseTable) {
  // With folding on, the stored names Dir and File come out in lower case, whatever case the
  // target uses.
  ASSERT_EQ(vol_case_fold_on(vol()), 0);
  Inode* ni = link("j", false,
                   link_value(kReparseTagSymlink, "C:\\DIR\\file", 1));
  ASSERT_NE(ni, nullptr);
  MallocPtr<char> text(reparse_link_text(ni, "/mnt", nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "/mnt/dir/file");
  release(ni);
}

TEST_F(ReparseLink, FindIgnoresCaseAndRewritesTheName) {
  Inode* root = inode_fetch(vol(), 5);
  ASSERT_NE(root, nullptr);
  std::vector<u16> name = u16s("dIR");
  errno = 77;
  // The name buffer is input and output: a match overwrites it with the stored spelling, so it
  // must be writable. The errno set above has to survive both this hit and the miss below.
  const u64 ref = reparse_dir_find_nocase(root, name.data(), 3);
  ASSERT_NE(ref, static_cast<u64>(-1));
  EXPECT_EQ(name, u16s("Dir"));
  std::vector<u16> none = u16s("dirx");
  EXPECT_EQ(reparse_dir_find_nocase(root, none.data(), 4),
            static_cast<u64>(-1));
  EXPECT_EQ(errno, 77);
  // Longer than 255 units: looked up by the first 255.
  std::vector<u16> longname(300, 'z');
  EXPECT_EQ(reparse_dir_find_nocase(root, longname.data(), 300),
            static_cast<u64>(-1));
  release(root);
}

TEST_F(ReparseLink, NoValueOrAnotherTag) {
  Inode* plain = dir_open_path(vol(), nullptr, "Plain");
  ASSERT_NE(plain, nullptr);
  std::size_t size = 99;
  EXPECT_EQ(reparse_link_text(plain, "/mnt", &size), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(size, 0u);
  release(plain);

  std::vector<u8> other = link_value(kReparseTagSymlink, "x", 1);
  // Only the tag changes and the rest stays a symbolic link value, so the refusal comes from the
  // tag alone. The size is still reported, here 22 bytes.
  le_put_u32(other.data(), 0, 0x80000017);
  Inode* ni = link("other", false, other);
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(reparse_link_text(ni, "/mnt", &size), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(size, other.size());
  release(ni);
}

}  // namespace
}  // namespace oak
