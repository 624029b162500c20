// The write path on mounted oakform volumes: seeded random sequences of
// writes, holes, truncations, extensions and resident/non-resident switches
// checked step by step against an in-memory model, then after a fresh
// mount, by the volume consistency check and by sleuthkit; and every
// device failure in turn during a write, a conversion, a shrink and a
// grow, after which the volume still mounts clean.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_convert.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = 1 << 20;
constexpr s64 kFileRecord = 20;

// An oakform image with one file (record 20) whose unnamed $DATA holds
// `content` resident; made once per geometry.
const std::vector<u8>& image_with_file(s64 bytes,
                                       const std::vector<std::string>& args) {
  static std::vector<std::pair<std::string, std::vector<u8>>> made;
  std::string key = std::to_string(bytes);
  for (const std::string& a : args) key += " " + a;
  for (auto& m : made)
    if (m.first == key) return m.second;
  TempFile img(bytes, "oak-write");
  const ProgramResult r = format_image(img, args);
  EXPECT_EQ(r.status, 0) << r.out;
  RootFile f{"model.bin", kFileRecord, {'m', 'o', 'd', 'e', 'l'}};
  EXPECT_TRUE(add_root_file(img, f));
  made.emplace_back(key, img.read_all());
  return made.back().second;
}

// A volume mounted on a memory device holding an image; mounts again on
// the same bytes.
struct Rig {
  FaultDevice fd;
  Volume* vol = nullptr;
  u32 flags = MF_NO_CACHES;
  explicit Rig(const std::vector<u8>& image)
      : fd(static_cast<s64>(image.size())) {
    std::memcpy(fd.memory().data(), image.data(), image.size());
  }
  ~Rig() {
    if (vol) vol_unmount(vol, 0);
  }
  bool mount() {
    vol = vol_attach_device(fd.dev(), flags);
    if (vol && vol_count_free(vol) != 0) {
      vol_unmount(vol, 0);
      vol = nullptr;
    }
    return vol != nullptr;
  }
  int unmount() {
    const int r = vol_unmount(vol, 0);
    vol = nullptr;
    return r;
  }
  // The device's bytes in an image file, for sleuthkit.
  void save(const TempFile& img) const {
    img.write(0, fd.memory().data(), static_cast<s64>(fd.memory().size()));
  }
};

std::vector<u8> read_value(AttrHandle* h) {
  std::vector<u8> v(static_cast<std::size_t>(h->data_size));
  if (!v.empty()) {
    const s64 got = attr_read_at(h, 0, h->data_size, v.data());
    EXPECT_EQ(got, h->data_size) << "errno " << errno;
  }
  return v;
}

// The attribute instance of the stream's first record (sleuthkit's id).
int stream_id(Inode* ino, const std::u16string& name) {
  AttrSearch* s = attr_search_new(ino, nullptr);
  if (!s) return -1;
  const u16* n = name.empty() ? EmptyName
                              : reinterpret_cast<const u16*>(name.data());
  int id = -1;
  if (attr_seek(AT_DATA, n, static_cast<u32>(name.size()), CASE_SENSITIVE, 0,
                nullptr, 0, s) == 0)
    id = AttrHeader::instance(s->attr);
  attr_search_free(s);
  return id;
}

bool has_alist(Inode* ino) { return (ino->state_bits & IS_HAS_ALIST) != 0; }

// Whether some attribute's mapping pairs continue in a further record.
bool has_runs_extent(Inode* ino) {
  AttrSearch* s = attr_search_new(ino, nullptr);
  bool found = false;
  while (s && !found &&
         attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) ==
             0)
    found = AttrHeader::non_resident(s->attr) &&
            AttrHeader::lowest_vcn(s->attr) > 0;
  attr_search_free(s);
  return found;
}

// Moves every attribute living in an extent record back into the base.
void move_home(Inode* base) {
  for (bool moved = true; moved;) {
    moved = false;
    AttrSearch* s = attr_search_new(base, nullptr);
    ASSERT_TRUE(s);
    while (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                     s) == 0) {
      if (s->inode == base) continue;
      ASSERT_EQ(attr_record_relocate_to(s, base), 0) << errno;
      moved = true;
      break;
    }
    attr_search_free(s);
  }
}

struct Stream {
  std::u16string name;
  AttrHandle* h = nullptr;
  std::vector<u8> model;
};

// The seeded sequence: each step picks a stream and an operation.
class Scenario {
 public:
  Scenario(Rig* rig, u32 seed, s64 max_size) : rig_(rig), rng_(seed),
                                                max_size_(max_size) {}

  bool open(const std::vector<std::u16string>& names) {
    ino_ = inode_fetch(rig_->vol, kFileRecord);
    if (!ino_) return false;
    for (const std::u16string& n : names) {
      Stream s;
      s.name = n;
      if (n.empty()) s.model = {'m', 'o', 'd', 'e', 'l'};
      streams_.push_back(s);
    }
    for (Stream& s : streams_) {
      const u16* n = s.name.empty()
                         ? EmptyName
                         : reinterpret_cast<const u16*>(s.name.data());
      if (!s.name.empty() &&
          !attr_is_present(ino_, AT_DATA, n, static_cast<u32>(s.name.size())) &&
          attr_create(ino_, AT_DATA, n, static_cast<u8>(s.name.size()),
                      nullptr, 0) != 0)
        return false;
      s.h = attr_acquire(ino_, AT_DATA, n, static_cast<u32>(s.name.size()));
      if (!s.h) return false;
    }
    return true;
  }

  void close() {
    for (Stream& s : streams_) {
      attr_release(s.h);
      s.h = nullptr;
    }
    if (ino_) {
      EXPECT_EQ(inode_release(ino_), 0) << errno;
    }
    ino_ = nullptr;
  }

  // One random step; false when it failed (reported already).
  bool step(int n) {
    Stream& s = streams_[pick(streams_.size())];
    const s64 size = static_cast<s64>(s.model.size());
    const int op = static_cast<int>(pick(100));
    std::string what;
    bool ok = true;
    if (op < 45) {
      // A write anywhere up to a little past the end.
      const s64 pos = static_cast<s64>(pick(static_cast<u64>(size + 4096)));
      const s64 len = 1 + static_cast<s64>(pick(op < 20 ? 600 : 24000));
      ok = write(s, pos, len, &what);
    } else if (op < 60) {
      // An append in small pieces: the streams' clusters interleave.
      ok = write(s, size, 1 + static_cast<s64>(pick(3000)), &what);
    } else if (op < 68) {
      // A write far past the end leaves a hole.
      const s64 pos = size + 20000 + static_cast<s64>(pick(200000));
      ok = write(s, pos, 1 + static_cast<s64>(pick(5000)), &what);
    } else if (op < 78) {
      ok = resize(s, static_cast<s64>(pick(static_cast<u64>(size + 1))), &what);
    } else if (op < 86) {
      ok = resize(s, size + static_cast<s64>(pick(100000)), &what);
    } else if (op < 92) {
      ok = resize(s, 0, &what);  // back to resident
    } else {
      // Small values stay resident.
      ok = write(s, 0, 1 + static_cast<s64>(pick(300)), &what);
    }
    if (!ok) {
      ADD_FAILURE() << "step " << n << ": " << what << " errno " << errno;
      return false;
    }
    if (s.h->data_size != static_cast<s64>(s.model.size())) {
      ADD_FAILURE() << "step " << n << ": " << what << " size "
                    << s.h->data_size << " model " << s.model.size();
      return false;
    }
    if (read_value(s.h) != s.model) {
      ADD_FAILURE() << "step " << n << ": " << what << " content differs";
      return false;
    }
    saw_alist_ = saw_alist_ || has_alist(ino_);
    if (has_alist(ino_) && !saw_extent_) saw_extent_ = has_runs_extent(ino_);
    saw_resident_ = saw_resident_ || !(s.h->state & AH_NON_RESIDENT);
    if (s.h->state & AH_NON_RESIDENT) {
      saw_runs_ = true;
      if (attr_load_runlist(s.h) == 0 && runlist_has_hole(s.h->runlist) == 1)
        saw_hole_ = true;
    }
    return true;
  }

  bool write(Stream& s, s64 pos, s64 len, std::string* what) {
    if (pos + len > max_size_) len = 1;
    if (pos + len > max_size_) pos = 0;
    *what = "write " + std::to_string(pos) + "+" + std::to_string(len);
    std::vector<u8> buf(static_cast<std::size_t>(len));
    for (u8& b : buf) b = static_cast<u8>(rng_() | 1);
    if (attr_write_at(s.h, pos, len, buf.data()) != len) return false;
    if (static_cast<s64>(s.model.size()) < pos + len)
      s.model.resize(static_cast<std::size_t>(pos + len), 0);
    std::memcpy(s.model.data() + pos, buf.data(), buf.size());
    return true;
  }

  // Many runs: single bytes `stride` apart leave a hole between each, and
  // pieces of two streams appended in turn leave their clusters
  // interleaved.
  bool fragment(int count, s64 stride, std::string* what) {
    Stream& a = streams_[1 % streams_.size()];
    Stream& b = streams_[2 % streams_.size()];
    for (int k = 0; k < count; ++k) {
      if (!write(a, static_cast<s64>(a.model.size()) + stride, 1, what))
        return false;
      if (!write(b, static_cast<s64>(b.model.size()), stride, what))
        return false;
    }
    return read_value(a.h) == a.model && read_value(b.h) == b.model;
  }

  bool resize(Stream& s, s64 size, std::string* what) {
    if (size > max_size_) size = max_size_;
    *what = "size " + std::to_string(size);
    if (attr_set_size(s.h, size) != 0) return false;
    s.model.resize(static_cast<std::size_t>(size), 0);
    return true;
  }

  // Every stream against its model, through fresh handles.
  void verify_all(const char* when) {
    for (Stream& s : streams_) {
      const u16* n = s.name.empty()
                         ? EmptyName
                         : reinterpret_cast<const u16*>(s.name.data());
      AttrHandle* h =
          attr_acquire(ino_, AT_DATA, n, static_cast<u32>(s.name.size()));
      ASSERT_TRUE(h) << when << " errno " << errno;
      EXPECT_EQ(read_value(h), s.model) << when;
      attr_release(h);
    }
  }

  Inode* inode() const { return ino_; }
  std::vector<Stream>& streams() { return streams_; }
  bool saw_alist() const { return saw_alist_; }
  bool saw_resident() const { return saw_resident_; }
  bool saw_runs() const { return saw_runs_; }
  bool saw_extent() const { return saw_extent_; }
  bool saw_hole() const { return saw_hole_; }

 private:
  u64 pick(u64 n) { return n ? rng_() % n : 0; }

  Rig* rig_;
  std::mt19937_64 rng_;
  s64 max_size_;
  Inode* ino_ = nullptr;
  std::vector<Stream> streams_;
  bool saw_alist_ = false;
  bool saw_resident_ = false;
  bool saw_runs_ = false;
  bool saw_extent_ = false;
  bool saw_hole_ = false;
};

// After the scenario: a fresh mount sees every byte, the volume is
// consistent, and sleuthkit reads each stream as the model holds it.
void check_after_remount(Rig& rig, const std::vector<std::u16string>& names,
                         const std::vector<std::vector<u8>>& models) {
  ASSERT_EQ(rig.unmount(), 0) << errno;
  ASSERT_TRUE(rig.mount()) << errno;
  {
    const VolumeFindings f = volume_check(rig.vol);
    EXPECT_TRUE(f.clean()) << f.text();
  }
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  ASSERT_TRUE(ino) << errno;
  std::vector<int> ids;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const u16* n = names[i].empty()
                       ? EmptyName
                       : reinterpret_cast<const u16*>(names[i].data());
    AttrHandle* h =
        attr_acquire(ino, AT_DATA, n, static_cast<u32>(names[i].size()));
    ASSERT_TRUE(h) << errno;
    EXPECT_EQ(read_value(h), models[i]) << "stream " << i << " after mount";
    attr_release(h);
    ids.push_back(stream_id(ino, names[i]));
  }
  EXPECT_EQ(inode_release(ino), 0);
  OAK_REQUIRE(have_program("icat"), "sleuthkit's icat");
  TempFile img(static_cast<s64>(rig.fd.memory().size()), "oak-write-icat");
  rig.save(img);
  // sleuthkit numbers the attributes of extent records its own way: the id
  // comes from istat's listing.
  const ProgramResult st = run_program(
      {program_path("istat"), img.path(), std::to_string(kFileRecord)});
  ASSERT_EQ(st.status, 0) << st.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string tag = "Name: ";
    if (names[i].empty()) tag += "N/A";
    for (char16_t ch : names[i]) tag += static_cast<char>(ch);
    tag += " ";
    std::istringstream lines(st.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Type: $DATA (128-", 0) == 0 &&
          line.find(tag) != std::string::npos)
        ids[i] = std::atoi(line.c_str() + 17);
    const std::string addr = std::to_string(kFileRecord) + "-128-" +
                             std::to_string(ids[i]);
    EXPECT_EQ(icat_bytes(img, addr), models[i]) << "icat " << addr;
  }
}

struct ScenarioCase {
  const char* tag;
  s64 bytes;
  std::vector<std::string> args;
  u32 seed;
  int steps;
  s64 max_size;
  std::vector<std::u16string> names;
  bool want_alist;
};

void run_scenario(const ScenarioCase& c) {
  SCOPED_TRACE(c.tag);
  Rig rig(image_with_file(c.bytes, c.args));
  // Several streams stay open at once: with caches their handles are
  // shared with the library's own, so a stream another one's growth makes
  // non-resident is seen by its open handle.
  rig.flags = 0;
  ASSERT_TRUE(rig.mount()) << errno;
  Scenario sc(&rig, c.seed, c.max_size);
  ASSERT_TRUE(sc.open(c.names)) << errno;
  if (c.want_alist) {
    std::string what;
    ASSERT_TRUE(sc.fragment(400, 2 * rig.vol->cluster_bytes, &what))
        << what << " errno " << errno;
    ASSERT_TRUE(has_runs_extent(sc.inode())) << "no extent after fragmenting";
    ASSERT_EQ(inode_write_back(sc.inode()), 0) << errno;
    const VolumeFindings f = volume_check(rig.vol);
    ASSERT_TRUE(f.clean()) << f.text();
  }
  for (int i = 0; i < c.steps; ++i) {
    if (!sc.step(i)) break;
    if (i % 16 == 15) {
      // The check reads the records from the volume.
      ASSERT_EQ(inode_write_back(sc.inode()), 0) << errno;
      const VolumeFindings f = volume_check(rig.vol);
      ASSERT_TRUE(f.clean()) << "step " << i << "\n" << f.text();
    }
  }
  if (c.want_alist) {
    EXPECT_TRUE(sc.saw_alist()) << "no attribute list made";
    EXPECT_TRUE(sc.saw_extent()) << "no mapping pairs in extent records";
  }
  EXPECT_TRUE(sc.saw_resident());
  EXPECT_TRUE(sc.saw_runs());
  EXPECT_TRUE(sc.saw_hole());
  // Every stream back to nothing, the records moved home and one stream
  // deleted: the list goes away. Then they grow again.
  if (c.want_alist) {
    for (Stream& s : sc.streams()) {
      ASSERT_EQ(attr_set_size(s.h, 0), 0) << errno;
      s.model.clear();
    }
    move_home(sc.inode());
    Stream& last = sc.streams().back();
    attr_release(last.h);
    const std::u16string last_name = last.name;
    sc.streams().pop_back();
    ASSERT_EQ(attr_drop_by_name(sc.inode(), AT_DATA,
                                reinterpret_cast<const u16*>(last_name.data()),
                                static_cast<u32>(last_name.size())),
              0)
        << errno;
    EXPECT_FALSE(has_alist(sc.inode())) << "the list outlived its extents";
    for (Stream& s : sc.streams()) {
      std::vector<u8> v(3000, 0x5a);
      ASSERT_EQ(attr_write_at(s.h, 7000, 3000, v.data()), 3000) << errno;
      s.model.assign(10000, 0);
      std::memcpy(s.model.data() + 7000, v.data(), v.size());
    }
  }
  sc.verify_all("before unmount");
  std::vector<std::u16string> names;
  std::vector<std::vector<u8>> models;
  for (Stream& s : sc.streams()) {
    names.push_back(s.name);
    models.push_back(s.model);
  }
  sc.close();
  check_after_remount(rig, names, models);
}

TEST(AttrWriteModel, UnnamedDataInOneRecord) {
  const ScenarioCase cases[] = {
      {"c512", 16 * kMiB, {"-c", "512"}, 11, 400, 600000, {u""}, false},
      {"c4k", 16 * kMiB, {"-c", "4096"}, 12, 400, 2000000, {u""}, false},
      {"c1k_r4k", 16 * kMiB, {"-c", "1024", "-l"}, 13, 300, 800000, {u""},
       false},
  };
  for (const ScenarioCase& c : cases) run_scenario(c);
}


TEST(AttrWriteModel, NamedStreamsSpillIntoExtentsAndAnAttributeList) {
  const std::vector<std::u16string> names = {u"",      u"alpha", u"beta",
                                             u"gamma", u"delta", u"eps",
                                             u"zeta"};
  const ScenarioCase cases[] = {
      {"c512", 32 * kMiB, {"-c", "512"}, 21, 700, 400000, names, true},
      {"c1k", 32 * kMiB, {"-c", "1024"}, 22, 700, 600000, names, true},
  };
  for (const ScenarioCase& c : cases) run_scenario(c);
}

// --- Device failures, each call in turn.

std::vector<u8> pattern(s64 n, u8 seed) {
  std::vector<u8> v(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<u8>(seed + i * 7 + (i >> 9));
  return v;
}

struct FaultCase {
  const char* what;
  // Brings the file's $DATA into shape; returns its content.
  std::function<std::vector<u8>(AttrHandle*)> setup;
  // The operation under test; returns the content it should leave.
  std::function<std::vector<u8>(AttrHandle*, const std::vector<u8>&)> op;
  // Where the operation may change bytes: [first, end) of the content.
  s64 first;
  s64 end;
};

std::vector<u8> write_into(AttrHandle* h, std::vector<u8> v, s64 pos,
                           const std::vector<u8>& data) {
  attr_write_at(h, pos, static_cast<s64>(data.size()), data.data());
  if (v.size() < pos + data.size()) v.resize(pos + data.size(), 0);
  std::memcpy(v.data() + pos, data.data(), data.size());
  return v;
}

std::vector<u8> sized(AttrHandle* h, std::vector<u8> v, s64 size) {
  attr_set_size(h, size);
  v.resize(static_cast<std::size_t>(size), 0);
  return v;
}

const FaultCase kFaultCases[] = {
    {"append",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(20000, 1)); },
     [](AttrHandle* h, const std::vector<u8>& v) {
       return write_into(h, v, 20000, pattern(50000, 2));
     },
     20000, 70000},
    {"write past the initialised size",
     [](AttrHandle* h) {
       std::vector<u8> v = write_into(h, {}, 0, pattern(1000, 3));
       return sized(h, v, 200000);
     },
     [](AttrHandle* h, const std::vector<u8>& v) {
       return write_into(h, v, 100000, pattern(30000, 4));
     },
     1000, 130000},
    {"write into a hole below the initialised size",
     [](AttrHandle* h) {
       std::vector<u8> v = write_into(h, {}, 0, pattern(100000, 5));
       v = sized(h, v, 200000);
       return write_into(h, v, 199999, pattern(1, 6));
     },
     [](AttrHandle* h, const std::vector<u8>& v) {
       return write_into(h, v, 150001, pattern(4000, 7));
     },
     150001, 154001},
    {"resident to runs",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(300, 8)); },
     [](AttrHandle* h, const std::vector<u8>& v) {
       return write_into(h, v, 100, pattern(5000, 9));
     },
     100, 5100},
    {"runs to resident",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(20000, 10)); },
     [](AttrHandle* h, const std::vector<u8>& v) { return sized(h, v, 0); },
     0, 20000},
    {"shrink",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(100000, 11)); },
     [](AttrHandle* h, const std::vector<u8>& v) {
       return sized(h, v, 10000);
     },
     10000, 100000},
    {"grow with clusters",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(10000, 12)); },
     [](AttrHandle* h, std::vector<u8> v) {
       attr_set_size_plain(h, 300000);
       v.resize(300000, 0);
       return v;
     },
     10000, 300000},
};

// Runs the case with the nth call of the slot failing; false once the
// operation no longer reaches that call.
bool run_with_fault(const FaultCase& c, const std::vector<u8>& image,
                    FaultDevice::Slot slot, int nth) {
  Rig rig(image);
  EXPECT_TRUE(rig.mount()) << errno;
  if (!rig.vol) return false;
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  EXPECT_TRUE(ino) << errno;
  if (!ino) return false;
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  EXPECT_TRUE(h) << errno;
  if (!h) return false;
  std::vector<u8> before = c.setup(h);
  EXPECT_EQ(read_value(h), before) << "setup";
  EXPECT_EQ(inode_write_back(ino), 0);
  const int base = rig.fd.calls(slot);
  rig.fd.fail(slot, base + nth, EIO);
  const std::vector<u8> after = c.op(h, before);
  const bool reached = rig.fd.calls(slot) >= base + nth;
  rig.fd.clear_faults();
  attr_release(h);
  EXPECT_EQ(inode_release(ino), 0) << errno;
  EXPECT_EQ(rig.unmount(), 0) << errno;

  EXPECT_TRUE(rig.mount()) << errno;
  if (!rig.vol) return false;
  const VolumeFindings f = volume_check(rig.vol);
  EXPECT_TRUE(f.clean()) << f.text();
  ino = inode_fetch(rig.vol, kFileRecord);
  EXPECT_TRUE(ino) << errno;
  if (!ino) return false;
  h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  EXPECT_TRUE(h) << errno;
  if (h) {
    const std::vector<u8> got = read_value(h);
    EXPECT_TRUE(got.size() == before.size() || got.size() == after.size())
        << "size " << got.size() << " before " << before.size() << " after "
        << after.size();
    // Outside the range the operation touches nothing changes; inside it
    // each byte is the old or the new one.
    for (std::size_t i = 0; i < got.size(); ++i) {
      const u8 old_b = i < before.size() ? before[i] : 0;
      const u8 new_b = i < after.size() ? after[i] : 0;
      const bool inside = static_cast<s64>(i) >= c.first &&
                          static_cast<s64>(i) < c.end;
      if (got[i] != old_b && (!inside || got[i] != new_b)) {
        ADD_FAILURE() << "byte " << i << " is " << int(got[i]) << ", was "
                      << int(old_b) << ", to be " << int(new_b);
        break;
      }
    }
    attr_release(h);
  }
  EXPECT_EQ(inode_release(ino), 0);
  return reached;
}

TEST(AttrWriteFaults, EveryFailingDeviceCallLeavesAConsistentVolume) {
  for (const char* geometry : {"512", "4096"}) {
    const std::vector<u8>& image =
        image_with_file(16 * kMiB, {"-c", geometry});
    for (const FaultCase& c : kFaultCases) {
      for (FaultDevice::Slot slot : {FaultDevice::kPwrite, FaultDevice::kPread}) {
        int nth = 1;
        for (; nth < 400; ++nth) {
          SCOPED_TRACE(std::string(c.what) + " cluster " + geometry +
                       (slot == FaultDevice::kPwrite ? " write " : " read ") +
                       std::to_string(nth));
          if (!run_with_fault(c, image, slot, nth) || HasFailure()) break;
        }
        EXPECT_LT(nth, 400);
        EXPECT_GT(nth, 1) << c.what << ": the operation made no device call";
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace oak::testing
