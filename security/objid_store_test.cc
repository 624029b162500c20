// Object ids and reparse points on files of a mounted oakform volume: set,
// read, replaced and removed, with the attribute, the reparse-point bit and
// the $ObjId:$O / $Reparse:$R entries held in step, also when the index
// insertion fails (an id or key already there; every failing device write
// in turn); the volume checked after a remount.
#include "security/objid_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_runs.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "security/index_walk_fixture.h"
#include "security/objid.h"
#include "security/reparse.h"
#include "security/reparse_store.h"
#include "security/store_fixture.h"
#include "security/view_index.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;

const std::vector<u8>& small_image() {
  static const std::vector<u8> image = oakform_bytes(8 * kMiB);
  return image;
}

std::vector<u8> object_id(u8 seed, std::size_t size = 64) {
  std::vector<u8> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<u8>(seed + 3 * i);
  return v;
}

MftRef ref_of(Inode* ni) {
  return mref_make(ni->record_number, FileRecord::sequence(ni->record));
}

// $O entries as (id, reference, the three further ids).
struct OEntry {
  std::vector<u8> id;
  u64 ref;
  std::vector<u8> rest;
};
std::vector<OEntry> o_entries(Volume* vol) {
  std::vector<OEntry> out;
  IndexCursor* c = objid_index_open(vol);
  EXPECT_TRUE(c);
  if (!c) return out;
  bool ok = false;
  for (const auto& e : index_entries(c->inode, ObjIdIndexName, 2, &ok)) {
    EXPECT_EQ(e.size(), ObjIdIndexEntry::kSize);
    if (e.size() < ObjIdIndexEntry::kSize) continue;
    out.push_back({std::vector<u8>(e.begin() + 16, e.begin() + 32),
                   le_u64(e.data(), 0x20),
                   std::vector<u8>(e.begin() + 0x28, e.begin() + 0x58)});
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(view_index_close(c, false), 0);
  return out;
}

// $R keys as (tag, reference).
std::set<std::pair<u32, u64>> r_keys(Volume* vol) {
  std::set<std::pair<u32, u64>> out;
  IndexCursor* c = reparse_index_open(vol);
  EXPECT_TRUE(c);
  if (!c) return out;
  bool ok = false;
  for (const auto& e : index_entries(c->inode, ReparseIndexName, 2, &ok))
    out.insert({le_u32(e.data(), 0x10), le_u64(e.data(), 0x14)});
  EXPECT_TRUE(ok);
  EXPECT_EQ(view_index_close(c, false), 0);
  return out;
}

// The file's object id as stored: its attribute value (empty when none).
std::vector<u8> objid_attr(Inode* ni) {
  s64 size = 0;
  MallocPtr<u8> v(static_cast<u8*>(
      attr_load_value(ni, AT_OBJECT_ID, EmptyName, 0, &size)));
  if (!v) return {};
  return std::vector<u8>(v.get(), v.get() + size);
}

// Attribute and index agree for the file: an attribute of 16 bytes whose
// id $O lists for this file alone, or neither.
::testing::AssertionResult objid_in_step(Volume* vol, Inode* ni) {
  const std::vector<u8> attr = objid_attr(ni);
  int listed = 0;
  for (const OEntry& e : o_entries(vol)) {
    if (mref_record(e.ref) != ni->record_number) continue;
    ++listed;
    if (e.id != attr)
      return ::testing::AssertionFailure() << "$O lists another id";
    if (e.ref != ref_of(ni))
      return ::testing::AssertionFailure() << "$O names another sequence";
  }
  const bool present = attr_is_present(ni, AT_OBJECT_ID, EmptyName, 0);
  // An empty attribute is no id, and has no entry.
  if (present && attr.empty() && listed == 0)
    return ::testing::AssertionSuccess();
  if (present && (attr.size() != 16 || listed != 1))
    return ::testing::AssertionFailure()
           << "attribute of " << attr.size() << " bytes, " << listed
           << " entries";
  if (!present && listed != 0)
    return ::testing::AssertionFailure() << "entry without attribute";
  return ::testing::AssertionSuccess();
}

std::vector<u8> reparse_attr(Inode* ni) {
  s64 size = 0;
  MallocPtr<u8> v(static_cast<u8*>(
      attr_load_value(ni, AT_REPARSE_POINT, EmptyName, 0, &size)));
  if (!v) return {};
  return std::vector<u8>(v.get(), v.get() + size);
}

// Attribute, bit and $R agree: a value with the bit and one entry {its tag,
// this file}, or none of them.
::testing::AssertionResult reparse_in_step(Volume* vol, Inode* ni) {
  const bool present = attr_is_present(ni, AT_REPARSE_POINT, EmptyName, 0);
  const bool bit = ni->file_attributes & kFileAttrReparsePoint;
  std::vector<u32> tags;
  for (const auto& [tag, ref] : r_keys(vol))
    if (mref_record(ref) == ni->record_number) tags.push_back(tag);
  if (present != bit)
    return ::testing::AssertionFailure()
           << "attribute " << present << ", bit " << bit;
  if (!present) {
    if (!tags.empty()) return ::testing::AssertionFailure() << "stale entry";
    return ::testing::AssertionSuccess();
  }
  const std::vector<u8> v = reparse_attr(ni);
  if (v.size() < 4 || tags.size() != 1 || tags[0] != le_u32(v.data(), 0))
    return ::testing::AssertionFailure()
           << v.size() << " bytes, " << tags.size() << " entries";
  return ::testing::AssertionSuccess();
}

// A symbolic link to "t" (relative), or a mount point, or an opaque tag.
std::vector<u8> link_value(u32 tag, const char* target = "t") {
  const std::size_t units = std::strlen(target);
  const std::size_t path = tag == kReparseTagMountPoint ? 16 : 20;
  std::vector<u8> v(path + 4 * units, 0);
  le_put_u32(v.data(), 0, tag);
  le_put_u16(v.data(), 4, static_cast<u16>(v.size() - 8));
  le_put_u16(v.data(), 8, 0);
  le_put_u16(v.data(), 10, static_cast<u16>(2 * units));
  le_put_u16(v.data(), 12, static_cast<u16>(2 * units));
  le_put_u16(v.data(), 14, static_cast<u16>(2 * units));
  if (tag == kReparseTagSymlink) le_put_u32(v.data(), 16, 1);
  for (std::size_t i = 0; i < units; ++i) {
    le_put_u16(v.data(), path + 2 * i, static_cast<u8>(target[i]));
    le_put_u16(v.data(), path + 2 * (units + i), static_cast<u8>(target[i]));
  }
  return v;
}

TEST(ObjIdStore, SetReadReplaceRemove) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* a = make_file(vol);
  Inode* b = make_file(vol);
  ASSERT_TRUE(a && b);
  const std::size_t listed_before = o_entries(vol).size();

  const std::vector<u8> ida = object_id(1);
  ASSERT_EQ(objid_value_set(a, ida.data(), ida.size(), 0), 0) << errno;
  EXPECT_TRUE(objid_in_step(vol, a));
  EXPECT_EQ(objid_attr(a), std::vector<u8>(ida.begin(), ida.begin() + 16));
  u8 got[64] = {};
  EXPECT_EQ(objid_value_get(a, nullptr, 0), 64);
  EXPECT_EQ(objid_value_get(a, got, 63), 64);
  EXPECT_EQ(got[0], 0);  // too small: nothing copied
  ASSERT_EQ(objid_value_get(a, got, sizeof got), 64);
  EXPECT_EQ(std::vector<u8>(got, got + 64), ida);

  // Refusals that change nothing: the id indexed already (for another file
  // and for this one), the create and replace flags, too short a value.
  struct Case {
    const char* what;
    Inode* ni;
    std::vector<u8> value;
    int flags;
    int err;
  };
  const Case cases[] = {
      {"id of another file", b, ida, 0, EEXIST},
      {"its own id again", a, ida, 0, EEXIST},
      {"create only, present", a, object_id(2), SET_CREATE_ONLY, EEXIST},
      {"replace only, absent", b, object_id(3), SET_REPLACE_ONLY, ENODATA},
      {"15 bytes", b, object_id(4, 15), 0, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(objid_value_set(c.ni, c.value.data(), c.value.size(), c.flags),
              -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_TRUE(objid_in_step(vol, a));
    EXPECT_TRUE(objid_in_step(vol, b));
    EXPECT_FALSE(attr_is_present(b, AT_OBJECT_ID, EmptyName, 0));
  }

  // A short value: the ids it leaves out are zeros in the index.
  const std::vector<u8> idb = object_id(5, 20);
  ASSERT_EQ(objid_value_set(b, idb.data(), idb.size(), SET_CREATE_ONLY), 0);
  ASSERT_EQ(objid_value_get(b, got, sizeof got), 64);
  std::vector<u8> want(64, 0);
  std::memcpy(want.data(), idb.data(), idb.size());
  EXPECT_EQ(std::vector<u8>(got, got + 64), want);

  // Replacing moves the file's entry to the new id.
  const std::vector<u8> ida2 = object_id(9);
  ASSERT_EQ(objid_value_set(a, ida2.data(), ida2.size(), SET_REPLACE_ONLY), 0);
  EXPECT_TRUE(objid_in_step(vol, a));
  EXPECT_EQ(o_entries(vol).size(), listed_before + 2);
  u8 rest[64];
  EXPECT_EQ(objid_index_find(a, ida.data(), rest), -1);
  ASSERT_EQ(objid_index_find(a, ida2.data(), rest), 0);
  EXPECT_EQ(std::memcmp(rest + 16, ida2.data() + 16, 48), 0);
  EXPECT_EQ(objid_index_find(b, ida2.data(), rest), -1);  // not b's

  // Old volumes take no new object id; an existing one may be replaced.
  Inode* c = make_file(vol);
  ASSERT_TRUE(c);
  vol->version_major = 1;
  errno = 0;
  EXPECT_EQ(objid_value_set(c, ida.data(), ida.size(), 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  const std::vector<u8> ida3 = object_id(11);
  EXPECT_EQ(objid_value_set(a, ida3.data(), ida3.size(), 0), 0);
  vol->version_major = 3;
  EXPECT_TRUE(objid_in_step(vol, c));

  // Removed: attribute and entry; again: ENODATA.
  ASSERT_EQ(objid_value_remove(a), 0) << errno;
  EXPECT_TRUE(objid_in_step(vol, a));
  EXPECT_FALSE(attr_is_present(a, AT_OBJECT_ID, EmptyName, 0));
  errno = 0;
  EXPECT_EQ(objid_value_remove(a), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(objid_value_get(a, got, sizeof got), -ENODATA);
  // A deleted file's entry goes; nothing to drop is no failure.
  EXPECT_EQ(objid_drop_for_inode(b), 0);
  EXPECT_EQ(objid_drop_for_inode(c), 0);
  EXPECT_EQ(o_entries(vol).size(), listed_before);
  EXPECT_EQ(objid_index_find(b, idb.data(), rest), -1);
  // ... after which b's value reads as a bare id.
  EXPECT_EQ(objid_value_get(b, got, sizeof got), 16);

  // A 64-byte value in the record is not an object id this code reads.
  ASSERT_EQ(attr_create(c, AT_OBJECT_ID, EmptyName, 0, ida.data(), 64), 0);
  EXPECT_EQ(objid_value_get(c, got, sizeof got), -EOPNOTSUPP);

  for (Inode* ni : {a, b, c}) ASSERT_EQ(inode_release(ni), 0);
  ASSERT_TRUE(m.remount());
  EXPECT_TRUE(volume_clean(m.vol()));
}

TEST(ObjIdStore, AFailedInsertionUndoesTheStore) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* a = make_file(vol);
  Inode* b = make_file(vol);
  ASSERT_TRUE(a && b);
  const std::vector<u8> ida = object_id(1);
  const std::vector<u8> idb = object_id(40);
  ASSERT_EQ(objid_value_set(a, ida.data(), ida.size(), 0), 0);
  ASSERT_EQ(objid_value_set(b, idb.data(), idb.size(), 0), 0);

  // Stored under a's id, b's value cannot be indexed: b keeps its old id
  // and entry, a keeps its own.
  IndexCursor* cur = objid_index_open(vol);
  ASSERT_TRUE(cur);
  errno = 0;
  EXPECT_EQ(objid_value_store(b, cur, ida.data(), ida.size()), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(view_index_close(cur, true), 0);
  EXPECT_EQ(objid_attr(b), std::vector<u8>(idb.begin(), idb.begin() + 16));
  EXPECT_TRUE(objid_in_step(vol, a));
  EXPECT_TRUE(objid_in_step(vol, b));

  // A file without an object id whose new one cannot be indexed is left
  // without the attribute.
  Inode* c = make_file(vol);
  ASSERT_TRUE(c);
  ASSERT_EQ(objid_attr_prepare(c, SET_CREATE_ONLY), 0);
  cur = objid_index_open(vol);
  ASSERT_TRUE(cur);
  EXPECT_EQ(objid_value_store(c, cur, idb.data(), idb.size()), -1);
  ASSERT_EQ(view_index_close(cur, true), 0);
  EXPECT_TRUE(objid_attr(c).empty());
  EXPECT_TRUE(objid_in_step(vol, c));

  for (Inode* ni : {a, b, c}) ASSERT_EQ(inode_release(ni), 0);
  ASSERT_TRUE(m.remount());
  EXPECT_TRUE(volume_clean(m.vol()));
}

TEST(ReparseStore, SetReadReplaceRemove) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* f = make_file(vol);
  Inode* d = make_file(vol, true);
  ASSERT_TRUE(f && d);
  EXPECT_EQ(reparse_is_link(f), 0);

  const std::vector<u8> link = link_value(kReparseTagSymlink);
  ASSERT_EQ(reparse_value_set(f, link.data(), link.size(), 0), 0) << errno;
  EXPECT_TRUE(f->file_attributes & kFileAttrReparsePoint);
  EXPECT_TRUE(f->state_bits & IS_DIRENTS_STALE);
  EXPECT_TRUE(reparse_in_step(vol, f));
  EXPECT_TRUE(r_keys(vol).count({kReparseTagSymlink, ref_of(f)}));
  EXPECT_EQ(reparse_is_link(f), 1);
  std::vector<u8> got(link.size());
  EXPECT_EQ(reparse_value_get(f, nullptr, 0), static_cast<int>(link.size()));
  ASSERT_EQ(reparse_value_get(f, got.data(), got.size()),
            static_cast<int>(link.size()));
  EXPECT_EQ(got, link);

  std::vector<u8> short_len = link;
  le_put_u16(short_len.data(), 4, static_cast<u16>(link.size() - 9));
  const std::vector<u8> mount_point = link_value(kReparseTagMountPoint);
  const std::vector<u8> opaque = link_value(0x80000017);
  struct Case {
    const char* what;
    Inode* ni;
    std::vector<u8> value;
    int flags;
    int err;
  };
  const Case cases[] = {
      {"7 bytes", d, std::vector<u8>(link.begin(), link.begin() + 7), 0,
       EINVAL},
      {"data length not size - 8", d, short_len, 0, EINVAL},
      {"mount point on a file", f, mount_point, 0, EINVAL},
      {"create only, present", f, opaque, SET_CREATE_ONLY, EEXIST},
      {"replace only, absent", d, mount_point, SET_REPLACE_ONLY, ENODATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(reparse_value_set(c.ni, c.value.data(), c.value.size(), c.flags),
              -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_TRUE(reparse_in_step(vol, f));
    EXPECT_TRUE(reparse_in_step(vol, d));
    EXPECT_EQ(reparse_attr(f), link);
  }

  // A mount point on the directory; an opaque tag replacing the link.
  ASSERT_EQ(reparse_value_set(d, mount_point.data(), mount_point.size(), 0), 0);
  EXPECT_EQ(reparse_is_link(d), 1);
  ASSERT_EQ(reparse_value_set(f, opaque.data(), opaque.size(),
                              SET_REPLACE_ONLY),
            0);
  EXPECT_TRUE(reparse_in_step(vol, f));
  EXPECT_FALSE(r_keys(vol).count({kReparseTagSymlink, ref_of(f)}));
  EXPECT_EQ(reparse_is_link(f), 0);

  // Without the bit, the value does not read.
  f->file_attributes &= ~kFileAttrReparsePoint;
  EXPECT_EQ(reparse_value_get(f, got.data(), got.size()), -ENODATA);
  f->file_attributes |= kFileAttrReparsePoint;

  // Old volumes take no new reparse point; an existing one may be replaced.
  Inode* g = make_file(vol);
  ASSERT_TRUE(g);
  vol->version_major = 2;
  errno = 0;
  EXPECT_EQ(reparse_value_set(g, link.data(), link.size(), 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(reparse_value_set(f, link.data(), link.size(), 0), 0);
  vol->version_major = 3;
  EXPECT_TRUE(reparse_in_step(vol, g));
  EXPECT_TRUE(reparse_in_step(vol, f));

  // A value too short for its tag is no link and is read no further.
  ASSERT_EQ(attr_create(g, AT_REPARSE_POINT, EmptyName, 0, link.data(), 2), 0);
  EXPECT_EQ(reparse_is_link(g), 0);
  ASSERT_EQ(attr_drop_by_name(g, AT_REPARSE_POINT, EmptyName, 0), 0);

  ASSERT_EQ(reparse_value_remove(f), 0) << errno;
  EXPECT_FALSE(f->file_attributes & kFileAttrReparsePoint);
  EXPECT_TRUE(reparse_in_step(vol, f));
  errno = 0;
  EXPECT_EQ(reparse_value_remove(f), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(reparse_drop_for_inode(d), 0);
  EXPECT_EQ(reparse_drop_for_inode(g), 0);
  EXPECT_FALSE(r_keys(vol).count({kReparseTagMountPoint, ref_of(d)}));

  for (Inode* ni : {f, d, g}) ASSERT_EQ(inode_release(ni), 0);
  ASSERT_TRUE(m.remount());
  EXPECT_TRUE(volume_clean(m.vol()));
}

TEST(ReparseStore, AFailedInsertionUndoesTheSet) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  Inode* f = make_file(vol);
  ASSERT_TRUE(f);
  // The key the new value would take is in $R already.
  IndexCursor* cur = reparse_index_open(vol);
  ASSERT_TRUE(cur);
  ASSERT_EQ(reparse_index_insert(f, cur, kReparseTagSymlink), 0);
  ASSERT_EQ(view_index_close(cur, true), 0);
  const auto keys = r_keys(vol);

  const std::vector<u8> link = link_value(kReparseTagSymlink);
  errno = 0;
  EXPECT_EQ(reparse_value_set(f, link.data(), link.size(), 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(attr_is_present(f, AT_REPARSE_POINT, EmptyName, 0));
  EXPECT_FALSE(f->file_attributes & kFileAttrReparsePoint);
  EXPECT_EQ(r_keys(vol), keys);

  // A file with a value keeps it and its entry.
  const std::vector<u8> opaque = link_value(0x80000017);
  ASSERT_EQ(reparse_value_set(f, opaque.data(), opaque.size(), 0), 0);
  EXPECT_EQ(reparse_value_set(f, link.data(), link.size(), 0), -1);
  EXPECT_EQ(reparse_attr(f), opaque);
  EXPECT_TRUE(f->file_attributes & kFileAttrReparsePoint);
  EXPECT_TRUE(r_keys(vol).count({0x80000017, ref_of(f)}));

  ASSERT_EQ(inode_release(f), 0);
  ASSERT_TRUE(m.remount());
  EXPECT_TRUE(volume_clean(m.vol()));
}

// With $ObjId and $Reparse unreadable (their records not in use), a file's
// object id and reparse point cannot be removed: the removal fails and
// keeps them; a deleted file's drop has nothing to update.
TEST(SecurityStores, RemovalWithoutTheIndexFails) {
  u64 record = 0;
  std::vector<u8> image;
  {
    MemVolume m(small_image());
    ASSERT_TRUE(m.vol());
    Inode* ni = make_file(m.vol());
    ASSERT_TRUE(ni);
    record = ni->record_number;
    const std::vector<u8> id = object_id(3);
    const std::vector<u8> link = link_value(kReparseTagSymlink);
    ASSERT_EQ(objid_value_set(ni, id.data(), id.size(), 0), 0);
    ASSERT_EQ(reparse_value_set(ni, link.data(), link.size(), 0), 0);
    ASSERT_EQ(inode_release(ni), 0);
    ASSERT_EQ(m.unmount(), 0);
    auto img = m.to_file();
    for (s64 index_file : {25, 26})
      ASSERT_TRUE(edit_record(*img, index_file, [](std::vector<u8>& rec) {
        FileRecord::set_flags(rec.data(),
                              FileRecord::flags(rec.data()) & ~FR_IN_USE);
      }));
    image = img->read_all();
  }
  MemVolume m(image);
  ASSERT_TRUE(m.vol());
  Inode* ni = inode_fetch(m.vol(), record);
  ASSERT_TRUE(ni);
  errno = 0;
  EXPECT_EQ(objid_value_remove(ni), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(reparse_value_remove(ni), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(attr_is_present(ni, AT_OBJECT_ID, EmptyName, 0));
  EXPECT_TRUE(attr_is_present(ni, AT_REPARSE_POINT, EmptyName, 0));
  EXPECT_TRUE(ni->file_attributes & kFileAttrReparsePoint);
  EXPECT_EQ(objid_drop_for_inode(ni), 0);
  EXPECT_EQ(reparse_drop_for_inode(ni), 0);
  ASSERT_EQ(inode_release(ni), 0);
}

// Every failing device write in turn: each set and remove either succeeds
// or leaves the file as it was, and once the write goes through the same
// operation succeeds. The ids of every other file stay, so $O and $R grow
// out of their roots into index blocks while writes fail, and the index
// insertions themselves meet the failures.
TEST(SecurityStores, EachFailingWriteLeavesFilesInStep) {
  MemVolume m(small_image());
  ASSERT_TRUE(m.vol());
  Volume* vol = m.vol();
  int failures = 0;
  std::vector<std::pair<u64, std::vector<u8>>> kept;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Inode* ni = make_file(vol);
    ASSERT_TRUE(ni) << errno;
    const std::vector<u8> id = object_id(static_cast<u8>(7 * round + 1));
    const std::vector<u8> link = link_value(kReparseTagSymlink);
    const bool keep = round % 4 != 3;
    for (int op = 0; op < (keep ? 2 : 4); ++op) {
      for (int nth = 1;; ++nth) {
        ASSERT_LT(nth, 100) << "op " << op << " errno " << errno;
        FaultDevice& fd = m.fd();
        fd.fail(FaultDevice::kPwrite, fd.calls(FaultDevice::kPwrite) + nth);
        int rc = -1;
        switch (op) {
          case 0: rc = objid_value_set(ni, id.data(), id.size(), 0); break;
          case 1: rc = reparse_value_set(ni, link.data(), link.size(), 0); break;
          case 2: rc = objid_value_remove(ni); break;
          case 3: rc = reparse_value_remove(ni); break;
        }
        fd.clear_faults();
        EXPECT_TRUE(objid_in_step(vol, ni)) << "op " << op << " write " << nth;
        EXPECT_TRUE(reparse_in_step(vol, ni)) << "op " << op << " write " << nth;
        if (rc == 0) break;
        ++failures;
      }
    }
    if (keep) kept.emplace_back(ni->record_number, id);
    ASSERT_EQ(inode_release(ni), 0) << errno;
  }
  EXPECT_GT(failures, 100);
  ASSERT_TRUE(m.remount());
  vol = m.vol();
  EXPECT_TRUE(volume_clean(vol));
  EXPECT_EQ(o_entries(vol).size(), kept.size());
  EXPECT_EQ(r_keys(vol).size(), kept.size());
  for (const auto& [record, id] : kept) {
    Inode* ni = inode_fetch(vol, record);
    ASSERT_TRUE(ni);
    u8 got[64];
    EXPECT_EQ(objid_value_get(ni, got, sizeof got), 64);
    EXPECT_EQ(std::vector<u8>(got, got + 64), id);
    EXPECT_EQ(reparse_is_link(ni), 1);
    ASSERT_EQ(inode_release(ni), 0);
  }
  // The indexes outgrew their roots.
  IndexCursor* c = objid_index_open(vol);
  ASSERT_TRUE(c);
  EXPECT_TRUE(attr_is_present(c->inode, AT_INDEX_ALLOCATION, ObjIdIndexName, 2));
  EXPECT_EQ(view_index_close(c, false), 0);
}

}  // namespace
}  // namespace oak::testing
