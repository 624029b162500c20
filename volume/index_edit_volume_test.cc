// Index insertion, removal and the walk on a mounted oakform volume, held
// against a model: seeded random inserts and removals of long names (a few
// per block, so that several levels form), each batch checked by the walk,
// by every node's bounds and key order, by the $BITMAP bits against the
// blocks the tree refers to, after remounts, by the volume check and by
// sleuthkit's fls; view indexes with other collation rules; each failing
// device write in turn during a split and a push-down; hostile trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_runs.h"
#include "attrs/mft_alloc.h"
#include "attrs/collate.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {
namespace {

using testing::FaultDevice;
using testing::ProgramResult;
using testing::run_program;
using testing::TempFile;

// NTFS keeps the root directory in MFT record 5. The tests edit its $I30 directly and also use it
// as the target of the names they add, so no file record has to be made for each name.
constexpr u64 kRootRecord = 5;

// Owns the mounted volume, and the device only when it opened that device itself from a path. A
// test that wants the result of the teardown calls unmount(); otherwise the destructor does the
// same work.
struct Mounted {
  Device* dev = nullptr;
  Volume* vol = nullptr;
  explicit Mounted(const std::string& path) {
    dev = dev_new(path.c_str(), 0, &dev_unix_ops, nullptr);
    if (dev) vol = vol_attach_device(dev, 0);
    if (vol) {
      EXPECT_EQ(vol_count_free(vol), 0);
    }
  }
  // Leaves `dev` null, so unmount() tears the volume down but does not delete the caller's device.
  // The caller's device must outlive this object, which is why the fault tests declare their
  // FaultDevice before the Mounted.
  explicit Mounted(Device* device) {
    vol = vol_attach_device(device, 0);
    if (vol) {
      EXPECT_EQ(vol_count_free(vol), 0);
    }
  }
  // Returns the teardown's result, or 0 when nothing is mounted. Both pointers are cleared, so the
  // destructor's second call after an explicit unmount does nothing. The volume goes before the
  // device it was attached to.
  int unmount() {
    int rc = vol ? vol_teardown(vol) : 0;
    vol = nullptr;
    if (dev) dev_delete(dev);
    dev = nullptr;
    return rc;
  }
  ~Mounted() { unmount(); }
};

// The default of 16 << 20 bytes is also written out in the tests that snapshot and restore a whole
// image; a change here has to be made there too, or they would copy the wrong length.
std::unique_ptr<TempFile> make_volume(s64 bytes = 16 << 20) {
  auto img = std::make_unique<TempFile>(bytes, "oak-index");
  EXPECT_EQ(testing::format_image(*img, {}).status, 0);
  return img;
}

// Builds the $FILE_NAME value that serves as an $I30 key. Times and sizes stay zero. Each byte of
// `name` becomes one UTF-16 unit, so names must be ASCII, and the length is stored in one byte, so
// at most 255 characters.
std::vector<u8> filename_value(const std::string& name, u64 parent) {
  std::vector<u8> v(FileNameValue::bytes_for(static_cast<u32>(name.size())), 0);
  le_put_u64(v.data(), FileNameValue::kParentRef, parent);
  le_put_u32(v.data(), FileNameValue::kFileAttributes, FA_ARCHIVE);
  v[FileNameValue::kNameLength] = static_cast<u8>(name.size());
  v[FileNameValue::kNameSpace] = NS_POSIX;
  for (size_t i = 0; i < name.size(); ++i)
    le_put_u16(v.data(), FileNameValue::kName + 2 * i, static_cast<u8>(name[i]));
  return v;
}

// The inverse of filename_value for the name part, used to compare index keys with the model's
// strings. The loop stops at key_len even if the stored name length claims more, and a key shorter
// than the fixed header gives "?". The high byte of each unit is dropped, which loses nothing for
// ASCII names.
std::string key_text(const u8* key, u32 key_len) {
  if (key_len < FileNameValue::kHeaderBytes) return "?";
  std::string s;
  const u8 n = FileNameValue::name_length(key);
  for (u32 i = 0; i < n && FileNameValue::kName + 2 * i + 1 < key_len; ++i)
    s += static_cast<char>(le_u16(key, FileNameValue::kName + 2 * i));
  return s;
}

// Keys of a view index are shown as hex.
std::string key_hex(const u8* key, u32 key_len) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (u32 i = 0; i < key_len; ++i) {
    s += d[key[i] >> 4];
    s += d[key[i] & 15];
  }
  return s;
}

// Names one index of an inode without owning the name's storage. `file_names` decides how keys are
// shown (text or hex), which insertion path insert_nth takes, and what index_block_sane is told to
// expect in the blocks.
struct IndexRef {
  const u16* name;
  u32 name_len;
  bool file_names;
};
const IndexRef kI30{I30Name, kI30NameUnits, true};

// Every key by the walk, in its order (the walk itself refuses keys that do
// not rise).
std::vector<std::string> walk(Inode* dir, const IndexRef& ix) {
  std::vector<std::string> out;
  IndexCursor* c = index_cursor_new(dir, ix.name, ix.name_len);
  EXPECT_TRUE(c);
  if (!c) return out;
  // A null here is accepted only as an empty index, reported by ENOENT. Clearing errno afterwards
  // matters because the check after the loop treats a nonzero errno as a walk that broke off.
  u8* e = index_walk_first(c);
  if (!e) {
    EXPECT_EQ(errno, ENOENT);  // an empty index
    errno = 0;
  }
  // Caps the result at 99,999 keys, so a tree whose links form a cycle ends the loop. The callers
  // then see it as a wrong number of keys.
  size_t guard = 0;
  while (e && ++guard < 100000) {
    out.push_back(ix.file_names ? key_text(c->key, c->key_len)
                                : key_hex(c->key, c->key_len));
    e = index_step_next(e, c);
  }
  // A null entry ends the loop both at the last key and on an error; errno tells the two apart.
  EXPECT_EQ(errno, 0) << "walk stopped early";
  EXPECT_EQ(index_cursor_free(c), 0);
  return out;
}

// Checks every node below the root: sane, keys in collation order and
// inside the bounds the parents give, one depth for every leaf; the blocks
// referred to equal the $BITMAP bits. Returns the number of levels.
int check_tree(Inode* dir, const IndexRef& ix) {
  IndexCursor* c = index_cursor_new(dir, ix.name, ix.name_len);
  AttrSearch* s = nullptr;
  u8* rootp = index_root_locate(c->inode, ix.name, ix.name_len, &s);
  EXPECT_TRUE(rootp);
  if (!rootp) {
    index_cursor_free(c);
    return 0;
  }
  // Copies the root value: the header up to the node, then as many bytes as the node's
  // index_length, which counts from the node header. The search is released next, and the bounds
  // and entries below are read from this copy.
  std::vector<u8> root(rootp, rootp + IndexRootValue::kNode +
                                  IndexNodeHeader::index_length(IndexRootValue::node(rootp)));
  attr_search_free(s);
  const Volume* vol = dir->volume;
  const u32 bs = IndexRootValue::block_size(root.data());
  // The cursor was not positioned by a seek or walk, so the geometry that index_block_read and
  // index_block_number_to_vcn work with is set by hand. Blocks smaller than a cluster are
  // addressed in 512-byte units (shift 9), others in clusters: a 4096-byte block spans 8 units on
  // a volume with 64 KiB clusters, but 1 unit with 4 KiB clusters.
  c->block_size = bs;
  c->vcn_shift = bs < vol->cluster_bytes ? 9 : vol->cluster_shift;
  CollateFn collate = collate_pick(IndexRootValue::collation_rule(root.data()));
  EXPECT_TRUE(collate);
  // Collects the VCN of each block reached from a parent, to be compared with the $BITMAP at the
  // end.
  std::set<s64> seen;
  int leaf_depth = -1;
  std::vector<u8> buf(bs);
  std::function<void(const u8*, int, const std::vector<u8>*,
                     const std::vector<u8>*)>
      visit = [&](const u8* node, int depth, const std::vector<u8>* lo,
                  const std::vector<u8>* hi) {
        // Starting from the lower bound makes the first key of the node subject to the same strict
        // comparison as its neighbours: each key must collate after the one before it, and the
        // first after the parent's key to its left.
        const std::vector<u8>* prev = lo;
        // Holds one element per entry, with an empty key for the end entry. `children` pairs each
        // child's VCN with the index of its entry here, so that the bounds of a child can be
        // looked up after the scan.
        std::vector<std::vector<u8>> keys;
        std::vector<std::pair<s64, int>> children;
        const u8* e = index_header_first_entry(node);
        const bool inner = IndexNodeHeader::flags(node) & kIndexNodeHasChildren;
        for (;;) {
          const bool last = index_entry_is_last(e);
          // The node's flag and the flag of each entry must agree: either every entry, the end
          // entry included, has a child, or none has.
          EXPECT_EQ(static_cast<bool>(IndexKeyEntry::flags(e) & IE_NODE), inner);
          std::vector<u8> k;
          if (!last) {
            k.assign(IndexKeyEntry::key(e),
                     IndexKeyEntry::key(e) + IndexKeyEntry::key_length(e));
            if (prev) {
              EXPECT_EQ(collate(vol, prev->data(), static_cast<int>(prev->size()),
                                k.data(), static_cast<int>(k.size())),
                        -1);
            }
          }
          keys.push_back(k);
          if (IndexKeyEntry::flags(e) & IE_NODE)
            children.push_back({index_entry_child_vcn(e), static_cast<int>(keys.size()) - 1});
          if (last) break;
          // `prev` points into `keys`, whose storage can move on push_back. It is used only before
          // the next push_back and set again after it; comparing after the push would read through
          // a stale pointer.
          prev = &keys.back();
          e = index_entry_next(e);
        }
        // The last element is the end entry's empty key, so the greatest real key is the one
        // before it. A node with nothing but its end entry has no key to hold against the upper
        // bound.
        if (hi && keys.size() > 1) {
          const std::vector<u8>& k = keys[keys.size() - 2];
          EXPECT_EQ(collate(vol, k.data(), static_cast<int>(k.size()), hi->data(),
                            static_cast<int>(hi->size())),
                    -1);
        }
        // The first leaf reached fixes the depth that every later leaf must match, since a B-tree
        // grows and shrinks only at its root.
        if (!inner) {
          if (leaf_depth < 0) leaf_depth = depth;
          EXPECT_EQ(leaf_depth, depth) << "leaves at different depths";
          return;
        }
        // $INDEX_ALLOCATION is opened at the first inner node, because an index whose root is a
        // leaf need not have one.
        if (!c->alloc) c->alloc = index_alloc_open(c, c->inode);
        ASSERT_TRUE(c->alloc);
        for (auto [vcn, i] : children) {
          // A block reached a second time is reported and not entered, so the recursion ends even
          // if the links form a cycle.
          if (!seen.insert(vcn).second) {
            ADD_FAILURE() << "block " << vcn << " twice";
            continue;
          }
          std::vector<u8> b(bs);
          ASSERT_EQ(index_block_read(c, vcn, b.data()), 0) << vcn;
          EXPECT_TRUE(index_block_sane(b.data(), bs, vcn, ix.file_names));
          // The child of entry i holds keys between entry i-1 and entry i. With keys A, B and the
          // end entry, the children cover (lo, A), (A, B) and (B, hi). The pointers stay valid
          // during the recursion because `keys` no longer grows and each call has its own.
          const std::vector<u8>* clo = i > 0 ? &keys[i - 1] : lo;
          const std::vector<u8>* chi = keys[i].empty() ? hi : &keys[i];
          visit(IndxBlock::node(b.data()), depth + 1, clo, chi);
        }
      };
  // The root has depth 0 and no bounds. A leaf root therefore gives one level, and a root over
  // inner blocks over leaves gives three.
  visit(IndexRootValue::node(root.data()), 0, nullptr, nullptr);
  // The $BITMAP bits are the blocks referred to.
  std::set<s64> bits;
  s64 size = 0;
  u8* bm = static_cast<u8*>(
      attr_load_value(c->inode, AT_BITMAP, ix.name, ix.name_len, &size));
  // An index without a $BITMAP leaves `bits` empty, which matches only a tree that refers to no
  // blocks. Block i is bit i % 8 of byte i / 8: block 10 is the bit of value 4 in byte 1. Numbers
  // are turned into VCNs because child links are VCNs.
  if (bm) {
    for (s64 i = 0; i < size * 8; ++i)
      if (bm[i / 8] & (1u << (i % 8))) bits.insert(index_block_number_to_vcn(c, i));
    std::free(bm);
  }
  // Equality checks both directions: a bit set for a block that no parent refers to is a leak, and
  // a block in use whose bit is clear could be handed out again.
  EXPECT_EQ(bits, seen);
  index_cursor_free(c);
  return leaf_depth + 1;
}

// A long name: a few fill one 4 KiB block.
std::string long_name(int n) {
  // The six padded digits make names distinct and sort them by number: 28 gives "k000028" followed
  // by 190 times 'c'. That is 197 characters or 394 bytes of UTF-16, so a 4096-byte block holds
  // fewer than eleven.
  char head[16];
  std::snprintf(head, sizeof head, "k%06d", n);
  return std::string(head) + std::string(190, static_cast<char>('a' + n % 26));
}

std::set<std::string> fls_names(const TempFile& img) {
  ProgramResult r = run_program({"/usr/bin/fls", img.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  std::set<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    // Entries sleuthkit recovers from the slack of a node are marked "*".
    if (tab == std::string::npos ||
        line.substr(0, tab).find('*') != std::string::npos)
      continue;
    // Named streams and sleuthkit's own orphan folder are no index entries.
    const std::string name = line.substr(tab + 1);
    // A stream is listed as "name:stream"; cutting at the colon leaves the file's name, and the
    // set folds the repeated lines of one file into one.
    if (name != "$OrphanFiles") names.insert(name.substr(0, name.find(':')));
  }
  return names;
}

TEST(IndexEditVolume, ModelOfRootDirectory) {
  auto img = make_volume();
  std::set<std::string> model;
  // The fixed seed makes each run perform the same operations, so a failure can be repeated.
  std::mt19937 rng(20261226);
  std::vector<int> present;
  // The names oakform put in the root belong to the model but not to `present`, from which
  // removals are drawn. They must therefore survive all rounds.
  std::set<std::string> baseline;
  int max_levels = 0;
  for (int round = 0; round < 6; ++round) {
    Mounted m(img->path());
    ASSERT_TRUE(m.vol);
    Inode* dir = inode_fetch(m.vol, kRootRecord);
    ASSERT_TRUE(dir);
    const u64 parent = mref_make(kRootRecord, FileRecord::sequence(dir->record));
    if (round == 0) {
      for (const std::string& n : walk(dir, kI30)) baseline.insert(n);
      model = baseline;
    }
    for (int batch = 0; batch < 4; ++batch) {
      for (int op = 0; op < 30; ++op) {
        // The first four rounds insert about 70 times in 100 so that the tree grows; the last two
        // insert 25 times in 100, so that blocks empty and the tree shrinks.
        const bool insert = present.empty() || rng() % 100 < (round < 4 ? 70 : 25);
        if (insert) {
          const int n = static_cast<int>(rng() % 100000);
          const std::string name = long_name(n);
          const std::vector<u8> v = filename_value(name, parent);
          const int r = index_insert_filename(dir, v.data(), v.size(),
                                              mref_make(kRootRecord, 5));
          // A number drawn again while its name is still in the index must be refused with EEXIST
          // and change nothing. It is not added to `present` either: a second copy there would
          // lead to the removal of a name already gone.
          if (model.count(name)) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, EEXIST);
          } else {
            ASSERT_EQ(r, 0) << name << " errno " << errno;
            model.insert(name);
            present.push_back(n);
          }
        } else {
          const size_t i = rng() % present.size();
          const std::string name = long_name(present[i]);
          present.erase(present.begin() + static_cast<long>(i));
          const std::vector<u8> v = filename_value(name, parent);
          ASSERT_EQ(index_remove_name_key(dir, nullptr, v.data(),
                                          static_cast<int>(v.size())),
                    0)
              << name << " errno " << errno;
          model.erase(name);
        }
      }
      // The set comparison finds lost and stray names but hides repeats; comparing the sizes as
      // well catches a name that the walk returns twice.
      const std::vector<std::string> w = walk(dir, kI30);
      EXPECT_EQ(std::set<std::string>(w.begin(), w.end()), model);
      EXPECT_EQ(w.size(), model.size());
      max_levels = std::max(max_levels, check_tree(dir, kI30));
    }
    // The inode is released before the volume is torn down, and both results are checked. The
    // second mount then reads what reached the image, not state cached by the first.
    ASSERT_EQ(inode_release(dir), 0);
    ASSERT_EQ(m.unmount(), 0);
    Mounted again(img->path());
    ASSERT_TRUE(again.vol);
    testing::VolumeFindings f = testing::volume_check(again.vol);
    EXPECT_TRUE(f.clean()) << f.text();
  }
  // Guards the test itself: with fewer than three levels, splits and removals in inner blocks
  // would not have been exercised.
  EXPECT_GE(max_levels, 3);
  std::set<std::string> listed = fls_names(*img);
  std::set<std::string> want = model;
  // "." is the root's entry for itself. It is dropped from both sides, so the comparison does not
  // depend on whether fls prints it.
  want.erase(".");
  listed.erase(".");
  // Both differences are kept so that a failure shows which side has the extra name.
  // set_difference needs sorted ranges, which std::set provides.
  std::vector<std::string> only_fls, only_model;
  std::set_difference(listed.begin(), listed.end(), want.begin(), want.end(),
                      std::back_inserter(only_fls));
  std::set_difference(want.begin(), want.end(), listed.begin(), listed.end(),
                      std::back_inserter(only_model));
  EXPECT_TRUE(only_fls.empty()) << only_fls.size() << " only in fls, first "
                                << only_fls.front() << "\n" << run_program({"/usr/bin/fls", img->path()}).out;
  EXPECT_TRUE(only_model.empty()) << only_model.size() << " only in the model, first "
                                  << only_model.front();
  EXPECT_EQ(listed.size(), want.size());
}

// A view-index entry: the key, then `data` bytes of payload (long, so that
// a few entries fill a block).
std::vector<u8> view_entry(const std::vector<u8>& key, u32 data) {
  // Rounds the entry up to a multiple of 8 bytes. With a 16-byte header, a 4-byte key and 400
  // bytes of data, 420 becomes 424, so at most nine such entries fit in 4096 bytes.
  const u32 len = (IndexKeyEntry::kHeaderBytes + static_cast<u32>(key.size()) +
                   data + 7) & ~7u;
  std::vector<u8> e(len, 0);
  // The payload starts right behind the key, without padding; the padding comes at the end of the
  // entry. Its bytes depend on the key's first byte, so `key` must not be empty. The flags stay
  // zero: neither an end entry nor one with a child.
  le_put_u16(e.data(), IndexKeyEntry::kDataOffset,
             static_cast<u16>(IndexKeyEntry::kHeaderBytes + key.size()));
  le_put_u16(e.data(), IndexKeyEntry::kDataLength, static_cast<u16>(data));
  IndexKeyEntry::set_length(e.data(), static_cast<u16>(len));
  IndexKeyEntry::set_key_length(e.data(), static_cast<u16>(key.size()));
  std::copy(key.begin(), key.end(), e.begin() + IndexKeyEntry::kKey);
  for (u32 i = 0; i < data; ++i)
    e[IndexKeyEntry::kKey + key.size() + i] = static_cast<u8>(i * 7 + key[0]);
  return e;
}

// The trailing 0 is not part of the name: the lengths passed along with these arrays are 4, 4 and
// 2 units.
const u16 kSiiName[] = {'$', 'S', 'I', 'I', 0};
const u16 kSdhName[] = {'$', 'S', 'D', 'H', 0};
const u16 kObjIdName[] = {'$', 'O', 0};

// The $SII, $SDH and $ObjId indexes of an oakform volume start as leaf
// roots in their records: the first push-down gives them their $BITMAP and
// $INDEX_ALLOCATION. Keys are drawn so that equal u32 parts in different
// places test each rule's order beyond its first field.
TEST(IndexEditVolume, ModelOfViewIndexes) {
  struct Case {
    const char* what;
    u64 record;
    IndexRef ix;
    u32 key_bytes;
  };
  const Case cases[] = {
      {"$SII", 9, {kSiiName, 4, false}, 4},
      {"$SDH", 9, {kSdhName, 4, false}, 8},
      {"$ObjId", 25, {kObjIdName, 2, false}, 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto img = make_volume();
    // Gives each index its own repeatable sequence: the seeds are 283, 287 and 791.
    std::mt19937 rng(static_cast<u32>(k.record * 31 + k.key_bytes));
    std::set<std::string> model;
    std::vector<std::vector<u8>> present;
    int max_levels = 0;
    for (int round = 0; round < 5; ++round) {
      Mounted m(img->path());
      ASSERT_TRUE(m.vol);
      Inode* inode = inode_fetch(m.vol, k.record);
      ASSERT_TRUE(inode);
      // $SII and the others may already hold entries from formatting. They join the model, but not
      // `present`, so they are never removed.
      if (round == 0) {
        for (const std::string& h : walk(inode, k.ix)) model.insert(h);
      }
      for (int batch = 0; batch < 4; ++batch) {
        for (int op = 0; op < 40; ++op) {
          const bool insert = present.empty() || rng() % 100 < (round < 3 ? 75 : 30);
          if (insert) {
            // A $SDH key has two fields of 40 values each, hence 1600 possible keys, so repeated
            // draws that must end in EEXIST do occur. A $SII key is a single field with 100000
            // values, and an $ObjId key has four fields of 40.
            std::vector<u8> key(k.key_bytes);
            // Few distinct values per field: later fields decide often.
            for (u32 i = 0; i < k.key_bytes; i += 4)
              le_put_u32(key.data(), i, 0x1000 + rng() % (k.key_bytes == 4 ? 100000 : 40));
            const std::string hex = key_hex(key.data(), k.key_bytes);
            IndexCursor* c = index_cursor_new(inode, k.ix.name, k.ix.name_len);
            ASSERT_TRUE(c);
            const std::vector<u8> e = view_entry(key, 400);
            const int r = index_insert_entry(c, e.data());
            // errno is saved before the cursor is freed, since that call may change it.
            const int e1 = errno;
            EXPECT_EQ(index_cursor_free(c), 0);
            if (model.count(hex)) {
              EXPECT_EQ(r, -1);
              EXPECT_EQ(e1, EEXIST);
            } else {
              ASSERT_EQ(r, 0) << hex << " errno " << e1;
              model.insert(hex);
              present.push_back(key);
            }
          } else {
            const size_t i = rng() % present.size();
            // Copied, not referenced: the element is erased from `present` on the next line, while
            // the key is still needed for the removal and the model.
            const std::vector<u8> key = present[i];
            present.erase(present.begin() + static_cast<long>(i));
            ASSERT_EQ(index_remove_key(inode, k.ix.name, k.ix.name_len, key.data(),
                                       static_cast<int>(key.size())),
                      0)
                << key_hex(key.data(), k.key_bytes) << " errno " << errno;
            model.erase(key_hex(key.data(), k.key_bytes));
          }
        }
        const std::vector<std::string> w = walk(inode, k.ix);
        EXPECT_EQ(std::set<std::string>(w.begin(), w.end()), model);
        EXPECT_EQ(w.size(), model.size());
        max_levels = std::max(max_levels, check_tree(inode, k.ix));
      }
      ASSERT_EQ(inode_release(inode), 0);
      ASSERT_EQ(m.unmount(), 0);
      Mounted again(img->path());
      ASSERT_TRUE(again.vol);
      testing::VolumeFindings f = testing::volume_check(again.vol);
      EXPECT_TRUE(f.clean()) << f.text();
    }
    EXPECT_GE(max_levels, 3);
  }
}

// Blocks the index's $BITMAP marks in use.
int blocks_in_use(Inode* inode, const IndexRef& ix) {
  s64 size = 0;
  u8* bm = static_cast<u8*>(
      attr_load_value(inode, AT_BITMAP, ix.name, ix.name_len, &size));
  // No $BITMAP means that the index still fits in its root, so no block is in use.
  if (!bm) return 0;
  int n = 0;
  for (s64 i = 0; i < size; ++i) n += __builtin_popcount(bm[i]);
  std::free(bm);
  return n;
}

// One insertion of the sequence: a long name in the root directory, or a
// long $SII entry.
int insert_nth(Inode* inode, const IndexRef& ix, int n) {
  // The nth insertion depends only on n, so a sequence replayed on a copy of the volume builds the
  // same tree. $SII keys are 17 apart: n = 3 gives 0x2033. Different n give different keys, so an
  // insertion of a new n does not meet EEXIST.
  if (ix.file_names) {
    const u64 parent = mref_make(kRootRecord, FileRecord::sequence(inode->record));
    const std::vector<u8> v = filename_value(long_name(n), parent);
    return index_insert_filename(inode, v.data(), v.size(),
                                 mref_make(kRootRecord, 5));
  }
  std::vector<u8> key(4);
  le_put_u32(key.data(), 0, 0x2000 + 17 * static_cast<u32>(n));
  IndexCursor* c = index_cursor_new(inode, ix.name, ix.name_len);
  if (!c) return -1;
  const std::vector<u8> e = view_entry(key, 400);
  int r = index_insert_entry(c, e.data());
  // Freeing the cursor can fail too, and the insertion then counts as failed even if the entry
  // went in.
  if (index_cursor_free(c) != 0) r = -1;
  return r;
}

// Each device write of the insertion that makes the index reach `blocks`
// blocks in use (a push-down for the first, a split after that) fails in
// turn. The volume mounts afterwards, is consistent, and every key that was
// there before is there still, once.
TEST(IndexEditVolume, EveryFailingWriteOfASplitOrPushDownLosesNothing) {
  struct Case {
    const char* what;
    u64 record;
    IndexRef ix;
    int blocks;
  };
  // There is no $I30 push-down case because the root directory of a fresh oakform volume already
  // has an INDX block; its count would reach 1 before anything interesting happened.
  const Case cases[] = {
      {"$SII push-down", 9, {kSiiName, 4, false}, 1},
      {"$SII split below the root", 9, {kSiiName, 4, false}, 2},
      {"$SII split below a block", 9, {kSiiName, 4, false}, 12},
      {"$I30 split below the root", kRootRecord, kI30, 2},
      {"$I30 split below a block", kRootRecord, kI30, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto img = make_volume();
    // Fill the index up to the insertion that makes the room.
    int trigger = -1;
    {
      // A rehearsal on a copy finds `trigger`, the first n after whose insertion the index has
      // `blocks` blocks. The real image then receives only the insertions 0 to trigger - 1, so
      // that the next one is the push-down or split under test.
      TempFile scratch(16 << 20, "oak-index-scratch");
      scratch.write(0, img->read(0, 16 << 20).data(), 16 << 20);
      Mounted m(scratch.path());
      ASSERT_TRUE(m.vol);
      Inode* inode = inode_fetch(m.vol, k.record);
      ASSERT_TRUE(inode);
      for (int n = 0; n < 2000 && trigger < 0; ++n) {
        ASSERT_EQ(insert_nth(inode, k.ix, n), 0) << n;
        if (blocks_in_use(inode, k.ix) >= k.blocks) trigger = n;
      }
      ASSERT_EQ(inode_release(inode), 0);
    }
    ASSERT_GE(trigger, 0);
    std::set<std::string> before;
    {
      Mounted m(img->path());
      Inode* inode = inode_fetch(m.vol, k.record);
      ASSERT_TRUE(inode);
      for (int n = 0; n < trigger; ++n) ASSERT_EQ(insert_nth(inode, k.ix, n), 0);
      for (const std::string& w : walk(inode, k.ix)) before.insert(w);
      ASSERT_EQ(inode_release(inode), 0);
      ASSERT_EQ(m.unmount(), 0);
    }
    const s64 size = 16 << 20;
    // The image just before the insertion under test. It is written back for each n, so that every
    // failing write is tried from the same state and damage does not add up.
    const std::vector<u8> pristine = img->read(0, size);
    // n is the write that fails. The loop ends with the first pass that makes fewer than n writes,
    // because its fault was never reached: if the whole operation takes 7 writes, passes 1 to 7
    // each lose one and pass 8 ends the loop.
    for (int n = 1;; ++n) {
      SCOPED_TRACE("write " + std::to_string(n));
      img->write(0, pristine.data(), size);
      int writes = 0;
      {
        auto fd = FaultDevice::over_file(img->path());
        Mounted m(fd->dev());
        ASSERT_TRUE(m.vol) << n;
        Inode* inode = inode_fetch(m.vol, k.record);
        ASSERT_TRUE(inode);
        // Counting starts after the mount and the fetch, so n refers to writes of the insertion,
        // the release and the unmount.
        fd->reset_counts();
        fd->fail(FaultDevice::kPwrite, n, EIO);
        // The result is ignored on purpose: depending on which write fails, the insertion may
        // succeed or fail, and both are acceptable as long as the checks below hold.
        insert_nth(inode, k.ix, trigger);
        // A failed write-back leaves the inode open; the retry writes it.
        if (inode_release(inode) != 0) inode_release(inode);
        m.unmount();
        writes = fd->calls(FaultDevice::kPwrite);
      }
      // Mounted from the file without the fault device, so these checks see only what reached the
      // image and meet no injected error.
      Mounted again(img->path());
      ASSERT_TRUE(again.vol) << "write " << n;
      const testing::VolumeFindings f = testing::volume_check(again.vol);
      EXPECT_TRUE(f.clean()) << "write " << n << "\n" << f.text();
      Inode* inode = inode_fetch(again.vol, k.record);
      ASSERT_TRUE(inode);
      const std::vector<std::string> w = walk(inode, k.ix);
      const std::set<std::string> after(w.begin(), w.end());
      EXPECT_EQ(after.size(), w.size()) << "write " << n << ": a key twice";
      // Together with the size check this leaves two outcomes: the old keys alone, or the old keys
      // and one more.
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(),
                                before.end()))
          << "write " << n << ": a key lost";
      EXPECT_LE(after.size(), before.size() + 1) << "write " << n;
      // Insertions go on in the index as it was left.
      EXPECT_EQ(insert_nth(inode, k.ix, trigger + 1), 0) << "write " << n;
      check_tree(inode, k.ix);
      EXPECT_EQ(inode_release(inode), 0);
      if (writes < n) {
        // Ending at n = 3 or later means that at least two writes were made to fail; a smaller n
        // would mean the faults hardly touched the operation.
        EXPECT_GT(n, 2);
        break;
      }
    }
  }
}

// Renders a key exactly as walk() does, so that a raw key can be looked up in a set of walked
// keys.
std::string shown(const IndexRef& ix, const std::vector<u8>& key) {
  return ix.file_names ? key_text(key.data(), static_cast<u32>(key.size()))
                       : key_hex(key.data(), static_cast<u32>(key.size()));
}

// The keys of the first leaf of the index, and the first key of the root.
std::vector<std::vector<u8>> first_leaf_keys(Inode* inode, const IndexRef& ix) {
  std::vector<std::vector<u8>> out;
  IndexCursor* c = index_cursor_new(inode, ix.name, ix.name_len);
  // The first key in order lies in the leftmost leaf, so the cursor's block is that leaf. If the
  // root is itself the leaf there is no block, and the result is empty.
  if (index_walk_first(c) && c->block) {
    u8* node = IndxBlock::node(c->block);
    for (int i = 0; i < index_node_count(node); ++i) {
      const u8* e = index_entry_at(node, i);
      out.emplace_back(IndexKeyEntry::key(e),
                       IndexKeyEntry::key(e) + IndexKeyEntry::key_length(e));
    }
  }
  index_cursor_free(c);
  return out;
}

// Returns a copy, since the peeked pointer refers to the inode's own data. The result is empty
// when there is no such index or the root holds only its end entry.
std::vector<u8> root_first_key(Inode* inode, const IndexRef& ix) {
  const u8* root = index_root_peek(inode, ix.name, ix.name_len);
  if (!root) return {};
  const u8* e = index_header_first_entry(IndexRootValue::node(root));
  if (index_entry_is_last(e)) return {};
  return std::vector<u8>(IndexKeyEntry::key(e),
                         IndexKeyEntry::key(e) + IndexKeyEntry::key_length(e));
}

// Each device write of a removal fails in turn: the removal of an inner
// entry of the root (its successor moves up), and of the last entry of the
// first leaf (the block is given up and its parent's key moves down). The
// volume mounts, is consistent, and every other key is there, once.
TEST(IndexEditVolume, EveryFailingWriteOfARemovalLosesNothingElse) {
  struct Case {
    const char* what;
    u64 record;
    IndexRef ix;
    bool empty_a_leaf;
  };
  const Case cases[] = {
      {"$SII inner entry", 9, {kSiiName, 4, false}, false},
      {"$SII last entry of a leaf", 9, {kSiiName, 4, false}, true},
      {"$I30 inner entry", kRootRecord, kI30, false},
      {"$I30 last entry of a leaf", kRootRecord, kI30, true},
  };
  const s64 size = 16 << 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto img = make_volume();
    std::vector<u8> victim;
    std::set<std::string> before;
    {
      Mounted m(img->path());
      Inode* inode = inode_fetch(m.vol, k.record);
      ASSERT_TRUE(inode);
      // Sixty entries take more than 23,000 bytes, far beyond a single 4 KiB block, so the root
      // has become an inner node and its first key is an inner entry.
      for (int n = 0; n < 60; ++n) ASSERT_EQ(insert_nth(inode, k.ix, n), 0);
      if (k.empty_a_leaf) {
        std::vector<std::vector<u8>> leaf = first_leaf_keys(inode, k.ix);
        // With at least two keys in the leaf, all but the first can be removed without emptying
        // it. The size check after the loop confirms that exactly one key is left, so removing the
        // victim is what gives up the block.
        ASSERT_GE(leaf.size(), 2u);
        for (size_t i = 1; i < leaf.size(); ++i)
          ASSERT_EQ(index_remove_key(inode, k.ix.name, k.ix.name_len, leaf[i].data(),
                                     static_cast<int>(leaf[i].size())),
                    0);
        ASSERT_EQ(first_leaf_keys(inode, k.ix).size(), 1u);
        victim = leaf[0];
      } else {
        victim = root_first_key(inode, k.ix);
      }
      ASSERT_FALSE(victim.empty());
      for (const std::string& w : walk(inode, k.ix)) before.insert(w);
      ASSERT_EQ(inode_release(inode), 0);
      ASSERT_EQ(m.unmount(), 0);
    }
    // From here on `before` means every key but the victim. The count of 1 also proves that the
    // victim was in the index to start with.
    ASSERT_EQ(before.erase(shown(k.ix, victim)), 1u);
    const std::vector<u8> pristine = img->read(0, size);
    // The same scheme as for insertions: restore the image, fail the nth write, remount and check,
    // until a pass ends with fewer than n writes.
    for (int n = 1;; ++n) {
      SCOPED_TRACE("write " + std::to_string(n));
      img->write(0, pristine.data(), size);
      int writes = 0;
      {
        auto fd = FaultDevice::over_file(img->path());
        Mounted m(fd->dev());
        ASSERT_TRUE(m.vol);
        Inode* inode = inode_fetch(m.vol, k.record);
        ASSERT_TRUE(inode);
        fd->reset_counts();
        fd->fail(FaultDevice::kPwrite, n, EIO);
        index_remove_key(inode, k.ix.name, k.ix.name_len, victim.data(),
                         static_cast<int>(victim.size()));
        if (inode_release(inode) != 0) inode_release(inode);
        m.unmount();
        writes = fd->calls(FaultDevice::kPwrite);
      }
      Mounted again(img->path());
      ASSERT_TRUE(again.vol);
      const testing::VolumeFindings f = testing::volume_check(again.vol);
      EXPECT_TRUE(f.clean()) << f.text();
      Inode* inode = inode_fetch(again.vol, k.record);
      ASSERT_TRUE(inode);
      const std::vector<std::string> w = walk(inode, k.ix);
      std::set<std::string> after(w.begin(), w.end());
      EXPECT_EQ(after.size(), w.size()) << "a key twice";
      // The interrupted removal may or may not have taken effect, so the victim is ignored. The
      // other keys must match exactly, with none lost and none added.
      after.erase(shown(k.ix, victim));
      EXPECT_EQ(after, before);
      // The removal can be finished on the index as it was left.
      index_remove_key(inode, k.ix.name, k.ix.name_len, victim.data(),
                       static_cast<int>(victim.size()));
      // 1000 lies outside the 0 to 59 used for filling, so this key is new and the insertion must
      // succeed whatever state the failed removal left.
      EXPECT_EQ(insert_nth(inode, k.ix, 1000), 0);
      EXPECT_EQ(inode_release(inode), 0);
      if (writes < n) break;
    }
  }
}

// A directory made here, whose $I30 starts as an empty leaf root: the
// first push-down gives it $BITMAP and $INDEX_ALLOCATION, and sleuthkit
// lists exactly the names left in it after a run of inserts and removals.
TEST(IndexEditVolume, NewDirectoryGrowsFromALeafRootAndFlsListsIt) {
  auto img = make_volume();
  std::set<std::string> model;
  u64 dir_record = 0;
  {
    Mounted m(img->path());
    ASSERT_TRUE(m.vol);
    Inode* root = inode_fetch(m.vol, kRootRecord);
    ASSERT_TRUE(root);
    Inode* dir = mft_take_record(m.vol, nullptr);
    ASSERT_TRUE(dir) << strerror(errno);
    // Kept outside the block, because the directory is fetched again by number after the remount
    // and given to fls.
    dir_record = dir->record_number;
    const u64 dir_ref = mref_make(dir_record, FileRecord::sequence(dir->record));
    FileRecord::set_flags(dir->record, FR_IN_USE | FR_DIRECTORY);
    FileRecord::set_link_count(dir->record, 1);
    std::vector<u8> si(0x48, 0);
    ASSERT_EQ(attr_create(dir, AT_STANDARD_INFORMATION, nullptr, 0, si.data(),
                          static_cast<s64>(si.size())),
              0);
    std::vector<u8> fn = filename_value(
        "sub", mref_make(kRootRecord, FileRecord::sequence(root->record)));
    // Replaces the FA_ARCHIVE that filename_value sets, so that the name describes a directory.
    le_put_u32(fn.data(), FileNameValue::kFileAttributes, FA_HAS_NAME_INDEX);
    ASSERT_EQ(attr_create(dir, AT_FILE_NAME, nullptr, 0, fn.data(),
                          static_cast<s64>(fn.size())),
              0);
    // An empty leaf root: header, node header, end entry.
    std::vector<u8> rv(IndexRootValue::kHeaderBytes + IndexKeyEntry::kHeaderBytes, 0);
    le_put_u32(rv.data(), IndexRootValue::kIndexedType, AT_FILE_NAME);
    le_put_u32(rv.data(), IndexRootValue::kCollationRule, COLLATE_FILE_NAME);
    le_put_u32(rv.data(), IndexRootValue::kBlockSize, 4096);
    // The block size in clusters, or in 512-byte units when a cluster is larger than the block:
    // 1024-byte clusters give 4, 4096-byte clusters give 1, and 64 KiB clusters give 8.
    rv[IndexRootValue::kBlockClusters] =
        static_cast<u8>(4096 >= m.vol->cluster_bytes ? 4096 / m.vol->cluster_bytes : 8);
    u8* node = rv.data() + IndexRootValue::kNode;
    IndexNodeHeader::set_entries_offset(node, IndexNodeHeader::kBytes);
    // Both sizes count from the start of the node header and include the 16-byte end entry. They
    // are equal because a resident root has no spare room.
    IndexNodeHeader::set_index_length(node, IndexNodeHeader::kBytes + 16);
    IndexNodeHeader::set_allocated_size(node, IndexNodeHeader::kBytes + 16);
    IndexKeyEntry::set_length(node + IndexNodeHeader::kBytes, 16);
    IndexKeyEntry::set_flags(node + IndexNodeHeader::kBytes, IE_END);
    ASSERT_EQ(attr_create(dir, AT_INDEX_ROOT, I30Name, kI30NameUnits, rv.data(),
                          static_cast<s64>(rv.size())),
              0);
    // The root's entry is made from the same bytes as the directory's $FILE_NAME attribute, so the
    // two agree when the volume is checked.
    ASSERT_EQ(index_insert_filename(root, fn.data(), fn.size(), dir_ref), 0);
    std::mt19937 rng(7);
    std::vector<std::string> present;
    for (int op = 0; op < 160; ++op) {
      if (present.empty() || rng() % 100 < 70) {
        const std::string name = long_name(static_cast<int>(rng() % 100000));
        if (model.count(name)) continue;
        const std::vector<u8> v = filename_value(name, dir_ref);
        ASSERT_EQ(index_insert_filename(dir, v.data(), v.size(), dir_ref), 0) << op;
        model.insert(name);
        present.push_back(name);
      } else {
        const size_t i = rng() % present.size();
        const std::vector<u8> v = filename_value(present[i], dir_ref);
        ASSERT_EQ(index_remove_name_key(dir, nullptr, v.data(),
                                        static_cast<int>(v.size())),
                  0)
            << op;
        model.erase(present[i]);
        present.erase(present.begin() + static_cast<long>(i));
      }
    }
    EXPECT_TRUE(attr_is_present(dir, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits));
    // Three levels show that the tree went on growing after the first push-down out of the
    // resident root.
    EXPECT_GE(check_tree(dir, kI30), 3);
    ASSERT_EQ(inode_release(dir), 0);
    ASSERT_EQ(inode_release(root), 0);
    ASSERT_EQ(m.unmount(), 0);
  }
  Mounted again(img->path());
  ASSERT_TRUE(again.vol);
  testing::VolumeFindings f = testing::volume_check(again.vol);
  EXPECT_TRUE(f.clean()) << f.text();
  Inode* dir = inode_fetch(again.vol, dir_record);
  ASSERT_TRUE(dir);
  const std::vector<std::string> w = walk(dir, kI30);
  EXPECT_EQ(std::set<std::string>(w.begin(), w.end()), model);
  EXPECT_EQ(inode_release(dir), 0);
  // With a record number fls lists that directory only, so its output can be compared with the
  // model as it stands, without names from the root.
  ProgramResult r = run_program({"/usr/bin/fls", img->path(), std::to_string(dir_record)});
  EXPECT_EQ(r.status, 0) << r.out;
  std::set<std::string> listed;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    // Entries marked "*" are remnants that sleuthkit recovers from unused space in the nodes;
    // after the removals above they would appear as names no longer in the model.
    if (tab != std::string::npos && line.substr(0, tab).find('*') == std::string::npos)
      listed.insert(line.substr(tab + 1));
  }
  EXPECT_EQ(listed, model);
}

}  // namespace
}  // namespace oak
