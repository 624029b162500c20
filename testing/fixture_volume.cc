// The library-made test volume; see the header for the tree.
#include "testing/fixture_volume.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_write.h"
#include "attrs/attr_runs.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/objid_store.h"
#include "testing/ntfs_image.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {

namespace {

// Builds a test volume in a temporary image and records what it holds, so that tests can compare
// the two. fixture_image() formats, mounts, builds and unmounts; Builder::run() makes the tree
// step by step with helpers that change the volume first and then note the change in the
// FixtureVolume. Contents come from one generator seeded by the caller, so the order of the steps
// decides the bytes of the files. The first failure message is kept in the caller's string and
// ends the build. The lookup functions return pointers into the record, good only while its lists
// are unchanged.
constexpr u32 kSharedSecurityId = 0x100;
// Must share no factor with 37, the step that scatters the numbers in the names of /many, or two
// files would get the same number.
constexpr int kManyFiles = 160;
constexpr int kFragmentClusters = 250;

// The state moves by a fixed step and the result is a mix of it, so a given seed yields the same
// sequence in each run.
struct Rng {
  u64 state;
  u64 next() {
    u64 z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Takes eight bytes from each number, lowest first, and drops what is left of the last one: 10
  // bytes use two numbers and 0 bytes use none. A changed size can thus shift the contents of
  // whatever is made after it.
  std::vector<u8> bytes(std::size_t n) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; i += 8) {
      const u64 r = next();
      for (std::size_t j = 0; j < 8 && i + j < n; ++j)
        v[i + j] = static_cast<u8>(r >> (8 * j));
    }
    return v;
  }
};

// Widens byte by byte, so names must be ASCII; a character of several UTF-8 bytes would become
// several wrong units.
std::vector<u16> utf16(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

// Gives the file an object id, indexed in $ObjId.
int set_object_id(Inode* ni, const std::vector<u8>& id) {
  return objid_value_set(ni, id.data(), id.size(), 1);
}

std::string errtext(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

class Builder {
 public:
  Builder(Volume* vol, u64 seed, FixtureVolume* out)
      : vol_(vol), rng_{seed}, out_(out) {}

  bool run(std::string* why);

 private:
  // An open directory by its path, opened on first use.
  Inode* dir(const std::string& path) {
    auto it = dirs_.find(path);
    return it == dirs_.end() ? nullptr : it->second;
  }
  Inode* make(const std::string& dir_path, const std::string& name, u32 type,
              u32 security_id, const std::string& label, u64 device = 0,
              const std::string& target = "");
  // The reference goes stale when make() adds a file, so it should be used at once. A record that
  // was not noted falls back to the last file, and the list must not be empty.
  FixtureFile& entry(u64 record) {
    for (auto& f : out_->files)
      if (f.record == record) return f;
    return out_->files.back();
  }
  bool write_stream(Inode* ni, const std::string& stream,
                    const std::vector<u8>& content, s64 at = 0);
  void note_stream(u64 record, const std::string& stream,
                   const std::vector<u8>& content) {
    FixtureFile& f = entry(record);
    // make() has already noted an empty unnamed stream for a regular file, so the first real
    // content replaces that one instead of adding a second.
    for (auto& s : f.streams)
      if (s.name == stream) {
        s.content = content;
        s.hash = fixture_hash(content);
        return;
      }
    f.streams.push_back({stream, content, fixture_hash(content)});
  }
  bool link(Inode* ni, const std::string& dir_path, const std::string& name,
            u8 ns);
  bool rename_space(u64 record, const std::string& dir_path,
                    const std::string& name, u8 ns);
  bool dos_name(Inode* ni, const std::string& dir_path,
                const std::string& long_name, const std::string& short_name);
  // Keeps the first message, so that a later failure during cleanup does not hide the cause, and
  // returns false so that a caller can report and return in one statement.
  bool fail(const std::string& what) {
    if (why_->empty()) *why_ = errtext(what);
    return false;
  }

  Volume* vol_;
  Rng rng_;
  FixtureVolume* out_;
  std::string* why_ = nullptr;
  std::map<std::string, Inode*> dirs_;
};

// A directory stays open in dirs_ until run() releases it; anything else returned must be released
// by the caller. The name is noted as NS_POSIX with a link count of 1, which link(),
// rename_space() and dos_name() adjust later. Lengths are passed as u8, so a name may have at most
// 255 units.
Inode* Builder::make(const std::string& dir_path, const std::string& name,
                     u32 type, u32 security_id, const std::string& label,
                     u64 device, const std::string& target) {
  Inode* d = dir(dir_path);
  if (!d) {
    // No call has failed at this point, so errno is set by hand for the message.
    errno = ENOENT;
    fail("no directory " + dir_path);
    return nullptr;
  }
  const std::vector<u16> n = utf16(name);
  Inode* ni = nullptr;
  if (type == kTypeSymlink) {
    const std::vector<u16> t = utf16(target);
    ni = dir_create_symlink(d, security_id, n.data(), static_cast<u8>(n.size()),
                            t.data(), static_cast<u32>(t.size()));
  } else if (type == kTypeBlockDevice || type == kTypeCharDevice) {
    ni = dir_create_device(d, security_id, n.data(), static_cast<u8>(n.size()),
                           type, device);
  } else {
    ni = dir_create(d, security_id, n.data(), static_cast<u8>(n.size()), type);
  }
  if (!ni) {
    fail("create " + dir_path + "/" + name);
    return nullptr;
  }
  FixtureFile f{};
  f.record = ni->record_number;
  f.type = type;
  f.links = 1;
  f.label = label;
  f.security_id = security_id;
  out_->files.push_back(f);
  out_->names.push_back({dir_path, name, NS_POSIX, ni->record_number});
  if (type == kTypeDirectory) {
    const std::string path = dir_path + "/" + name;
    dirs_[path] = ni;
  } else if (type == kTypeRegular) {
    note_stream(ni->record_number, "", {});
  }
  return ni;
}

// The unnamed stream must exist already; a named one is created empty when it is missing, even if
// there is no content to write. A short write counts as a failure. Nothing is noted here: the
// caller does that with note_stream(), because a file written in pieces has to note its whole
// content, holes included.
bool Builder::write_stream(Inode* ni, const std::string& stream,
                           const std::vector<u8>& content, s64 at) {
  const std::vector<u16> n = utf16(stream);
  AttrHandle* h = nullptr;
  if (stream.empty()) {
    h = attr_acquire(ni, AT_DATA, EmptyName, 0);
  } else {
    h = attr_acquire(ni, AT_DATA, n.data(), static_cast<u32>(n.size()));
    if (!h && errno == ENOENT) {
      if (attr_create(ni, AT_DATA, n.data(), static_cast<u8>(n.size()),
                      nullptr, 0) != 0)
        return fail("stream " + stream);
      h = attr_acquire(ni, AT_DATA, n.data(), static_cast<u32>(n.size()));
    }
  }
  if (!h) return fail("open stream " + stream);
  const s64 want = static_cast<s64>(content.size());
  const s64 got = want ? attr_write_at(h, at, want, content.data()) : 0;
  attr_release(h);
  if (got != want) return fail("write stream " + stream);
  return true;
}

// Notes the extra name and counts it: "original" starts with 1 link and has 4 after its three
// calls.
bool Builder::link(Inode* ni, const std::string& dir_path,
                   const std::string& name, u8 ns) {
  const std::vector<u16> n = utf16(name);
  if (dir_link(ni, dir(dir_path), n.data(), static_cast<u8>(n.size()), ns) != 0)
    return fail("link " + dir_path + "/" + name);
  out_->names.push_back({dir_path, name, ns, ni->record_number});
  ++entry(ni->record_number).links;
  return true;
}

bool Builder::rename_space(u64 record, const std::string& dir_path,
                           const std::string& name, u8 ns) {
  Inode* ni = inode_fetch(vol_, record);
  if (!ni) return fail("reopen " + name);
  const std::vector<u16> n = utf16(name);
  const int old = dir_set_name_namespace(ni, dir(dir_path), n.data(),
                                         static_cast<u8>(n.size()), ns);
  // The release stands first in the condition, so it happens even when the name space could not be
  // set.
  if (inode_release(ni) != 0 || old < 0) return fail("name space " + name);
  for (auto& fn : out_->names)
    if (fn.record == record && fn.dir == dir_path && fn.name == name)
      fn.name_space = ns;
  return true;
}

// The DOS-name setter consumes both references: it gets its own.
bool Builder::dos_name(Inode* ni, const std::string& dir_path,
                       const std::string& long_name,
                       const std::string& short_name) {
  Inode* file = inode_fetch(vol_, ni->record_number);
  Inode* d = inode_fetch(vol_, dir(dir_path)->record_number);
  if (!file || !d) return fail("reopen for DOS name");
  if (dir_set_dos_name(file, d, short_name.c_str(), short_name.size(), 0) != 0)
    return fail("DOS name " + short_name);
  // When the two names differ only in case, one entry serves both name spaces: readme.txt with
  // README.TXT becomes NS_WIN32_AND_DOS and stays at one link. LONGFI~1.TXT is a name of its own,
  // so the long name becomes NS_WIN32, an NS_DOS name is added and the link count goes to 2.
  const bool both = short_name.size() == long_name.size() &&
                    strcasecmp(short_name.c_str(), long_name.c_str()) == 0;
  for (auto& fn : out_->names)
    if (fn.record == ni->record_number && fn.dir == dir_path &&
        fn.name == long_name)
      fn.name_space = both ? NS_WIN32_AND_DOS : NS_WIN32;
  if (!both) {
    out_->names.push_back({dir_path, short_name, NS_DOS, ni->record_number});
    ++entry(ni->record_number).links;
  }
  return true;
}

bool Builder::run(std::string* why) {
  why_ = why;
  Inode* root = inode_fetch(vol_, 5);
  if (!root) return fail("open the root");
  // The empty key makes the paths join up: make("", "docs") stores the new directory as "/docs".
  dirs_[""] = root;
  bool ok = true;
  std::vector<Inode*> keep;  // files still being written
  // Ignores null, so the result of a failed make() can be passed in. A failed release fills the
  // message, which the checks between the steps then see.
  auto done = [&](Inode* ni) {
    if (ni && inode_release(ni) != 0) ok = fail("release");
  };
  // Runs once; a break at this level jumps to the release of the directories. Inside a nested loop
  // a break leaves just that loop, which is why those loops are followed by a check of the
  // message.
  do {
    // Directories, nested.
    for (const auto& [parent, name] :
         std::vector<std::pair<std::string, std::string>>{
             {"", "docs"}, {"/docs", "deep"}, {"/docs/deep", "er"},
             {"/docs/deep/er", "still"}, {"", "many"}, {"", "links"},
             {"", "dev"}, {"", "streams"}})
      if (!make(parent, name, kTypeDirectory, 0, "dir " + name)) break;
    if (!why->empty()) break;
    out_->many_record = dir("/many")->record_number;

    // Files of many sizes in /docs; alternate own and shared descriptors.
    const s64 cb = vol_->cluster_bytes;
    // The larger files end inside a cluster: with 4 KiB clusters two-clusters.bin has 4113 bytes,
    // several.bin 28673, and bigger.bin 196605, three short of 48 clusters.
    const std::vector<std::pair<std::string, s64>> sizes = {
        {"empty.txt", 0},          {"tiny.txt", 1},
        {"small.txt", 200},        {"resident.bin", 600},
        {"two-clusters.bin", cb + 17}, {"several.bin", 7 * cb + 1},
        {"bigger.bin", 48 * cb - 3}};
    int i = 0;
    for (const auto& [name, size] : sizes) {
      const u32 sec = (i++ % 2) ? kSharedSecurityId : 0;
      Inode* ni = make("/docs", name, kTypeRegular, sec, "size " + name);
      if (!ni) break;
      std::vector<u8> content = rng_.bytes(static_cast<std::size_t>(size));
      if (!write_stream(ni, "", content)) break;
      note_stream(ni->record_number, "", content);
      done(ni);
    }
    if (!why->empty()) break;

    // A sparse file: a hole, data, a hole, data, a hole at the end.
    {
      Inode* ni = make("/docs", "sparse.img", kTypeRegular, 0, "sparse");
      if (!ni) break;
      const s64 total = 64 * cb;
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      // Setting the size first gives the file its full length as a hole. The writes below fill
      // parts of it, and the clusters from 42 on stay as the hole at the end.
      if (!h || attr_set_size(h, total) != 0) {
        if (h) attr_release(h);
        fail("sparse size");
        break;
      }
      attr_release(h);
      std::vector<u8> content(static_cast<std::size_t>(total), 0);
      // The first piece starts 5 bytes into cluster 10 and ends 5 bytes into cluster 12, so two
      // clusters' worth of data touches three clusters; the second piece fills clusters 40 and 41
      // exactly.
      for (const s64 at : {10 * cb + 5, 40 * cb}) {
        std::vector<u8> piece = rng_.bytes(static_cast<std::size_t>(2 * cb));
        if (!write_stream(ni, "", piece, at)) break;
        std::memcpy(content.data() + at, piece.data(), piece.size());
      }
      if (!why->empty()) break;
      note_stream(ni->record_number, "", content);
      entry(ni->record_number).sparse = true;
      done(ni);
    }

    // Two files written in turns, one cluster at a time.
    {
      Inode* a = make("/docs", "fragmented-a.bin", kTypeRegular, 0,
                      "fragmented a");
      Inode* b = a ? make("/docs", "fragmented-b.bin", kTypeRegular, 0,
                          "fragmented b")
                   : nullptr;
      if (!b) {
        done(a);
        break;
      }
      // Both start as one hole; every other cluster is then written, in
      // turns, so the runs alternate between data and holes and their
      // mapping pairs outgrow the record.
      const s64 total = 2 * kFragmentClusters * cb;
      for (Inode* f : {a, b}) {
        AttrHandle* h = attr_acquire(f, AT_DATA, EmptyName, 0);
        const bool sized = h && attr_set_size(h, total) == 0;
        if (h) attr_release(h);
        if (!sized) {
          fail("fragmented size");
          break;
        }
      }
      std::vector<u8> ca(static_cast<std::size_t>(total), 0);
      std::vector<u8> cbytes(static_cast<std::size_t>(total), 0);
      // A failure while setting the sizes has filled the message, so this loop then does nothing
      // and both files still reach their release below.
      for (int k = 0; k < kFragmentClusters && why->empty(); ++k) {
        // Data goes to the even clusters: k = 1 writes cluster 2 and k = 249 writes cluster 498,
        // leaving 499 as the last hole.
        const s64 at = 2 * k * cb;
        std::vector<u8> pa = rng_.bytes(static_cast<std::size_t>(cb));
        std::vector<u8> pb = rng_.bytes(static_cast<std::size_t>(cb));
        if (!write_stream(a, "", pa, at) || !write_stream(b, "", pb, at))
          break;
        std::memcpy(ca.data() + at, pa.data(), pa.size());
        std::memcpy(cbytes.data() + at, pb.data(), pb.size());
      }
      if (why->empty()) {
        note_stream(a->record_number, "", ca);
        note_stream(b->record_number, "", cbytes);
        entry(a->record_number).needs_alist = true;
        entry(b->record_number).needs_alist = true;
      }
      done(a);
      done(b);
      if (!why->empty()) break;
    }

    // A directory that needs index blocks below blocks.
    for (int k = 0; k < kManyFiles; ++k) {
      char name[160];
      // The numbers run 0, 37, 74, 111, 148, 25 and so on, so the names do not arrive in sorted
      // order. A name has 10 characters plus 90 to 102 more, at most 112, which fits the buffer;
      // long names also fill the index blocks with fewer files.
      std::snprintf(name, sizeof name,
                    "entry-%03d-%s", (k * 37) % kManyFiles,
                    std::string(90 + k % 13, static_cast<char>('a' + k % 26))
                        .c_str());
      Inode* ni = make("/many", name, kTypeRegular, kSharedSecurityId,
                       "many");
      if (!ni) break;
      std::vector<u8> content = rng_.bytes(static_cast<std::size_t>(k % 40));
      if (!write_stream(ni, "", content)) break;
      note_stream(ni->record_number, "", content);
      done(ni);
    }
    if (!why->empty()) break;

    // Hard links in three directories, in two name spaces.
    {
      Inode* ni = make("/links", "original", kTypeRegular, 0, "hard links");
      if (!ni) break;
      std::vector<u8> content = rng_.bytes(3 * static_cast<std::size_t>(cb));
      if (!write_stream(ni, "", content) ||
          !link(ni, "/links", "second name", NS_POSIX) ||
          !link(ni, "/docs", "linked-from-docs", NS_POSIX) ||
          !link(ni, "", "Linked At Root", NS_WIN32)) {
        done(ni);
        break;
      }
      note_stream(ni->record_number, "", content);
      done(ni);
    }

    // Name spaces: Win32 + DOS pairs, one name for both, lone Win32, POSIX.
    {
      struct Pair {
        std::string dir, long_name, short_name;
      };
      const Pair pairs[] = {{"", "Long File Name.txt", "LONGFI~1.TXT"},
                            {"/docs", "Another long name.doc", "ANOTHE~1.DOC"},
                            {"/docs/deep", "readme.txt", "README.TXT"}};
      for (const Pair& p : pairs) {
        Inode* ni = make(p.dir, p.long_name, kTypeRegular, 0, "dos " + p.long_name);
        if (!ni) break;
        std::vector<u8> content = rng_.bytes(100);
        if (!write_stream(ni, "", content)) {
          done(ni);
          break;
        }
        note_stream(ni->record_number, "", content);
        // dos_name() works on references of its own, so ni is still held here and is released
        // whether or not the call succeeded.
        const bool ok_dos = dos_name(ni, p.dir, p.long_name, p.short_name);
        done(ni);
        if (!ok_dos) break;
      }
      if (!why->empty()) break;
      Inode* w = make("/docs", "Lone Win32 Name", kTypeRegular, 0, "win32");
      if (!w) break;
      const u64 wr = w->record_number;
      done(w);
      if (!rename_space(wr, "/docs", "Lone Win32 Name", NS_WIN32)) break;
      Inode* px = make("/docs", "posix:only?name", kTypeRegular, 0, "posix");
      if (!px) break;
      done(px);
    }

    // Named streams and object ids.
    {
      Inode* ni = make("/streams", "with-streams", kTypeRegular, 0, "streams");
      if (!ni) break;
      std::vector<u8> unnamed = rng_.bytes(300);
      std::vector<u8> small = rng_.bytes(40);
      std::vector<u8> big = rng_.bytes(5 * static_cast<std::size_t>(cb) + 9);
      if (!write_stream(ni, "", unnamed) || !write_stream(ni, "small", small) ||
          !write_stream(ni, "big", big)) {
        done(ni);
        break;
      }
      note_stream(ni->record_number, "", unnamed);
      note_stream(ni->record_number, "small", small);
      note_stream(ni->record_number, "big", big);
      std::vector<u8> oid = rng_.bytes(16);
      if (set_object_id(ni, oid) != 0) {
        done(ni);
        fail("object id");
        break;
      }
      entry(ni->record_number).object_id = oid;
      done(ni);
      // The label "object id" is the key by which the last step finds this file again, so the two
      // must be changed together.
      Inode* o = make("/streams", "object-only", kTypeRegular, 0, "object id");
      if (!o) break;
      std::vector<u8> oid2 = rng_.bytes(16);
      if (set_object_id(o, oid2) != 0) {
        done(o);
        fail("object id");
        break;
      }
      entry(o->record_number).object_id = oid2;
      done(o);
    }

    // Special files.
    {
      Inode* s = make("", "link-to-docs", kTypeSymlink, 0, "symlink", 0,
                      "docs/readme.txt");
      done(s);
      Inode* bdev = make("/dev", "sda1", kTypeBlockDevice, 0, "block device",
                         gnu_dev_makedev(8, 1));
      done(bdev);
      Inode* cdev = make("/dev", "tty0", kTypeCharDevice, 0, "char device",
                         gnu_dev_makedev(4, 0));
      done(cdev);
      Inode* fifo = make("/dev", "pipe", kTypeFifo, 0, "fifo");
      done(fifo);
      Inode* sock = make("/dev", "socket", kTypeSocket, 0, "socket");
      done(sock);
      if (!s || !bdev || !cdev || !fifo || !sock) break;
    }

    // A compressed directory and a file in it whose $DATA Windows would
    // store compressed: text over several compression blocks (each packed
    // into fewer clusters and a hole), a zero block (a hole) and a last
    // block closed by the flush. Compression needs clusters of at most
    // 4 KiB, so larger clusters get no such file (as on Windows).
    if (vol_->cluster_bytes <= 4096) {
      Inode* pd = make("", "packed", kTypeDirectory, 0, "compressed directory");
      if (!pd) break;
      // Set before the file is made, so that the new file can take compression over from its
      // directory; the data flags are checked further down to confirm that it did.
      pd->file_attributes |= FA_COMPRESSED;
      inode_set_dirty(pd);
      Inode* ni = make("/packed", "compressed.txt", kTypeRegular, 0,
                       "compressed");
      if (!ni) break;
      static const char kWords[] =
          "checker volume cluster record index stream block journal bitmap ";
      const std::vector<u8> pick = rng_.bytes(3 * 65536);
      // The 7777 extra bytes stay zero and make the last compression block a partial one.
      std::vector<u8> content(pick.size() + 7777, 0);
      // Each 64-byte stretch is the 64-character text turned by one random amount, which leaves
      // plenty of repetition to pack. With pick[0] = 10 the first byte is kWords[10], the l of
      // "volume". The NUL is left out of the length.
      for (std::size_t i = 0; i < pick.size(); ++i)
        content[i] = static_cast<u8>(kWords[(i + pick[i / 64]) %
                                            (sizeof kWords - 1)]);
      // The second 64 KiB are zeros.
      std::fill(content.begin() + 65536, content.begin() + 2 * 65536, u8{0});
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      bool wrote = h != nullptr;
      // A write may take less than was asked, so the next one goes on from where it stopped; a
      // count of 0 would repeat for ever and is treated as a failure.
      for (s64 at = 0; wrote && at < static_cast<s64>(content.size());) {
        const s64 n = attr_write_at(h, at, static_cast<s64>(content.size()) - at,
                                    content.data() + at);
        if (n <= 0) wrote = false;
        at += n;
      }
      if (wrote && attr_flush_compressed(h) != 0) wrote = false;
      const bool packed =
          h && (h->data_flags & ADF_COMPRESSION_MASK) == ADF_COMPRESSED;
      attr_release(h);
      if (!wrote || !packed) {
        done(ni);
        // Each call may have succeeded and the file still not be compressed, so errno is set by
        // hand for the message.
        if (!packed) errno = EINVAL;
        fail("compressed file");
        break;
      }
      note_stream(ni->record_number, "", content);
      done(ni);
    }

    // Extended attributes and a logged utility stream, both too large for
    // a record, given last to the file that has only an object id: no
    // record or cluster made before moves.
    {
      const FixtureFile* holder = out_->file_labelled("object id");
      Inode* ni = holder ? inode_fetch(vol_, holder->record) : nullptr;
      if (!ni) {
        fail("reopen object-only");
        break;
      }
      // One extended attribute: next-entry offset, flags, name length,
      // value length, the name and its NUL, the value; 4-byte aligned.
      const std::string ea_name = "OAK.TEST";
      const std::vector<u8> ea_value = rng_.bytes(6000);
      // Rounds up to a multiple of 4: 8 + 8 + 1 + 6000 = 6017 becomes 6020.
      const u32 ea_bytes = static_cast<u32>(8 + ea_name.size() + 1 +
                                            ea_value.size() + 3) & ~3u;
      std::vector<u8> ea(ea_bytes, 0);
      le_put_u32(ea.data(), 0, ea_bytes);
      ea[5] = static_cast<u8>(ea_name.size());
      le_put_u16(ea.data(), 6, static_cast<u16>(ea_value.size()));
      std::memcpy(ea.data() + 8, ea_name.data(), ea_name.size());
      // The name ends before offset 16, where the zero fill supplies its NUL, so the value starts
      // at 9 + 8 = 17.
      std::memcpy(ea.data() + 9 + ea_name.size(), ea_value.data(),
                  ea_value.size());
      // $EA_INFORMATION: packed size, count of EAs that need knowing,
      // unpacked size.
      std::vector<u8> info(8, 0);
      // The packed size leaves out the NUL and the padding and counts 5 bytes of header: 5 + 8 +
      // 6000 = 6013, against 6020 unpacked. The count at offset 2 stays 0.
      le_put_u16(info.data(), 0,
                 static_cast<u16>(5 + ea_name.size() + ea_value.size()));
      le_put_u32(info.data(), 4, ea_bytes);
      const std::vector<u16> efs = utf16("$EFS");
      const std::vector<u8> logged = rng_.bytes(5000);
      if (attr_create(ni, AT_EA_INFORMATION, EmptyName, 0, info.data(),
                      static_cast<s64>(info.size())) != 0 ||
          attr_create(ni, AT_EA, EmptyName, 0, ea.data(),
                      static_cast<s64>(ea.size())) != 0 ||
          attr_create(ni, AT_LOGGED_UTILITY_STREAM, efs.data(),
                      static_cast<u8>(efs.size()), logged.data(),
                      static_cast<s64>(logged.size())) != 0) {
        done(ni);
        fail("extended attributes");
        break;
      }
      FixtureFile& f = entry(ni->record_number);
      f.attrs.push_back({AT_EA_INFORMATION, "", info, fixture_hash(info)});
      f.attrs.push_back({AT_EA, "", ea, fixture_hash(ea)});
      f.attrs.push_back(
          {AT_LOGGED_UTILITY_STREAM, "$EFS", logged, fixture_hash(logged)});
      done(ni);
    }
  } while (false);
  // Directories last: their entries are in place by now.
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
    if (inode_release(it->second) != 0 && why->empty())
      *why = errtext("release directory " + it->first);
  // The map sorts a parent before its children, so the loop above ran backwards to release
  // "/docs/deep" before "/docs" and the root last. The pointers must not be used after that, hence
  // the clear.
  dirs_.clear();
  (void)keep;
  return ok && why->empty();
}

}  // namespace

int fixture_set_object_id(Inode* ni, const std::vector<u8>& id) {
  return set_object_id(ni, id);
}

Inode* fixture_create(Inode* dir, const std::vector<u16>& name, bool directory) {
  return dir_create(dir, 0, name.data(), static_cast<u8>(name.size()),
                    directory ? kTypeDirectory : kTypeRegular);
}

// With no bytes the result is the starting value, so an empty stream has a fixed, nonzero hash.
u64 fixture_hash(const std::vector<u8>& bytes) {
  // By pointer: the sweeps hash every file at every stop, also in builds
  // that do not inline the iterators.
  u64 h = 0xcbf29ce484222325ULL;
  const u8* p = bytes.data();
  for (const u8* end = p + bytes.size(); p != end; ++p) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  return h;
}

const FixtureFile* FixtureVolume::file(u64 record) const {
  for (const auto& f : files)
    if (f.record == record) return &f;
  return nullptr;
}

// Returns the first match: the label "many" is shared by 160 files, and only the earliest of them
// is found this way.
const FixtureFile* FixtureVolume::file_labelled(const std::string& label) const {
  for (const auto& f : files)
    if (f.label == label) return &f;
  return nullptr;
}

std::vector<const FixtureName*> FixtureVolume::names_of(u64 record) const {
  std::vector<const FixtureName*> v;
  for (const auto& n : names)
    if (n.record == record) v.push_back(&n);
  return v;
}

std::vector<const FixtureName*> FixtureVolume::names_in(
    const std::string& dir) const {
  std::vector<const FixtureName*> v;
  for (const auto& n : names)
    if (n.dir == dir) v.push_back(&n);
  return v;
}

// Drops whatever out held before, even if the build then fails. The volume stays mounted, and
// unmounting it is left to the caller.
bool fixture_build(Volume* vol, u64 seed, FixtureVolume* out,
                   std::string* why) {
  *out = FixtureVolume{};
  why->clear();
  Builder b(vol, seed, out);
  return b.run(why);
}

// The image returned is already unmounted and belongs to the caller. On failure the result is
// null, the reason is in why, and the temporary file object is destroyed.
std::unique_ptr<TempFile> fixture_image(
    const std::string& oakform, u64 seed, FixtureVolume* out, std::string* why,
    s64 size, const std::vector<std::string>& format_args) {
  auto img = std::make_unique<TempFile>(size, "oak-fixture");
  const ProgramResult r = format_image_with(oakform, *img, format_args);
  if (r.status != 0) {
    *why = "oakform: " + r.out;
    return nullptr;
  }
  Volume* vol = vol_mount_path(img->path().c_str(), 0);
  if (!vol) {
    *why = errtext("mount");
    return nullptr;
  }
  if (vol_count_free(vol) != 0) {
    *why = errtext("free counts");
    vol_unmount(vol, 0);
    return nullptr;
  }
  const bool ok = fixture_build(vol, seed, out, why);
  // Runs after a failed build too, so that the volume is not left mounted. The build's own message
  // then stands, because its failure is handled before that of the unmount.
  const int down = vol_unmount(vol, 0);
  if (!ok) return nullptr;
  if (down != 0) {
    *why = errtext("unmount");
    return nullptr;
  }
  return img;
}

}  // namespace oak::testing
