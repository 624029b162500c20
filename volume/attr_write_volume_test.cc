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
#include "attrs/cluster.h"
#include "attrs/filename.h"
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
// Record 20 is given to add_root_file when an image is made and to each inode_fetch that opens
// that file, so both sides must use this one constant.
constexpr s64 kFileRecord = 20;

// An oakform image with one file (record 20) whose unnamed $DATA holds
// `content` resident; made once per geometry.
const std::vector<u8>& image_with_file(s64 bytes,
                                       const std::vector<std::string>& args) {
  // The images live until the process ends. A returned reference holds only until a call that
  // makes another image, because emplace_back may move the elements to new storage; callers copy
  // the bytes or finish with them first.
  static std::vector<std::pair<std::string, std::vector<u8>>> made;
  // The key joins size and arguments: 16 MiB with -c 512 gives "16777216 -c 512". Arguments in
  // another order make a second entry.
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
  // Read at each mount(), so a test that wants other flags sets them before mounting. Without
  // caches two handles of one attribute are separate objects, which the outdated-handle test
  // relies on.
  u32 flags = MF_NO_CACHES;
  explicit Rig(const std::vector<u8>& image)
      : fd(static_cast<s64>(image.size())) {
    std::memcpy(fd.memory().data(), image.data(), image.size());
  }
  // A test that returns early from a failed ASSERT still has its volume mounted; it is taken down
  // here while fd is still alive, since members are destroyed after this body.
  ~Rig() {
    if (vol) vol_unmount(vol, 0);
  }
  // Fills every free cluster with 0xee, so that a new cluster whose bytes
  // reach a reader unwritten shows.
  bool fill_free_clusters() {
    // The volume is mounted only to read the bitmap and is down again before the bytes are changed
    // behind it. On success the rig is left unmounted, so the caller mounts afterwards.
    if (!mount()) return false;
    std::vector<u8> bitmap(static_cast<std::size_t>(vol->bitmap_data->data_size));
    const s64 got = attr_read_at(vol->bitmap_data, 0,
                                 static_cast<s64>(bitmap.size()), bitmap.data());
    // Both values are copied now because unmount() clears vol before the loop uses them.
    const s64 clusters = vol->cluster_count;
    const s64 cs = vol->cluster_bytes;
    // A short bitmap read returns before unmount() is called; the volume then stays up and the
    // destructor takes it down.
    if (got != static_cast<s64>(bitmap.size()) || unmount() != 0) return false;
    // One bit per cluster, lowest bit first: cluster 13 is bit 5 of byte 1. A clear bit means
    // free, and only those clusters are overwritten.
    for (s64 c = 0; c < clusters; ++c)
      if (!(bitmap[static_cast<std::size_t>(c >> 3)] & (1u << (c & 7))))
        std::memset(fd.memory().data() + c * cs, 0xee,
                    static_cast<std::size_t>(cs));
    return true;
  }
  bool mount() {
    vol = vol_attach_device(fd.dev(), flags);
    // A volume whose free space cannot be counted is treated as not mounted: it is taken down at
    // once, so vol is non-null exactly when mount() returned true.
    if (vol && vol_count_free(vol) != 0) {
      vol_unmount(vol, 0);
      vol = nullptr;
    }
    return vol != nullptr;
  }
  int unmount() {
    // The pointer is dropped whatever the result, so the destructor does not unmount the same
    // volume a second time.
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
  // The length comes from the handle, so a caller that doubts data_size compares it first. The
  // buffer starts as zeros and is returned even after a short read, which is reported as a test
  // failure.
  std::vector<u8> v(static_cast<std::size_t>(h->data_size));
  if (!v.empty()) {
    const s64 got = attr_read_at(h, 0, h->data_size, v.data());
    EXPECT_EQ(got, h->data_size) << "errno " << errno;
  }
  return v;
}

// The file's value as the volume, taken down and mounted again, reads it.
std::vector<u8> remounted_value(Rig& rig) {
  // Handles and inodes of the old mount must be released before this call, since their volume goes
  // away here. The new mount stays up for the rig's destructor.
  EXPECT_EQ(rig.unmount(), 0);
  EXPECT_TRUE(rig.mount());
  if (!rig.vol) return {};
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  EXPECT_TRUE(ino);
  if (!ino) return {};
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  EXPECT_TRUE(h);
  std::vector<u8> v;
  if (h) {
    v = read_value(h);
    attr_release(h);
  }
  EXPECT_EQ(inode_release(ino), 0);
  return v;
}

// The attribute instance of the stream's first record (sleuthkit's id).
int stream_id(Inode* ino, const std::u16string& name) {
  // Returns -1 both when no search can be made and when the stream is absent.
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
  // Repeated seeks with AT_UNUSED and no name step through the attributes one after another; the
  // loop ends at the first hit or when a seek fails.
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
  // Each pass moves one attribute and then starts again with a new search, as the move has changed
  // the records the old search was walking. The loop ends after a full pass that finds nothing
  // outside the base. The base must have room, so the caller empties the streams first.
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

// The model is what the stream must read back as. Each change made through the handle is repeated
// on it, and a change made to one alone shows as a mismatch at the next comparison.
struct Stream {
  std::u16string name;
  AttrHandle* h = nullptr;
  std::vector<u8> model;
};

// The seeded sequence: each step picks a stream and an operation.
class Scenario {
 public:
  // The generator is the only source of chance, so a seed repeats the same sequence. An added or
  // reordered draw changes the steps after it, and with them what the seed covers.
  Scenario(Rig* rig, u32 seed, s64 max_size) : rig_(rig), rng_(seed),
                                                max_size_(max_size) {}

  // A new record made into a file: standard information, a name under the
  // root and an unnamed $DATA holding "model".
  bool open(const std::vector<std::u16string>& names) {
    ino_ = mft_take_record(rig_->vol, nullptr);
    if (!ino_) return false;
    // Kept apart from the inode because run_scenario still needs the number after close() has
    // released it.
    record_ = ino_->record_number;
    const std::vector<u8> std_info(StdInfoValue::kLongBytes, 0);
    const std::u16string file = u"model.bin";
    // The fixed part plus two bytes for each UTF-16 unit: the nine units of "model.bin" add 18
    // bytes. The fields not set below stay zero.
    std::vector<u8> fn(FileNameValue::kHeaderBytes + 2 * file.size(), 0);
    // Record 5 is the root directory of an NTFS volume; the second 5 is the sequence number in the
    // reference.
    le_put_u64(fn.data(), FileNameValue::kParentRef, mref_make(5, 5));
    le_put_u8(fn.data(), FileNameValue::kNameLength,
              static_cast<u8>(file.size()));
    le_put_u8(fn.data(), FileNameValue::kNameSpace, 3);
    for (std::size_t i = 0; i < file.size(); ++i)
      le_put_u16(fn.data(), FileNameValue::kName + 2 * i, file[i]);
    const u8 model[5] = {'m', 'o', 'd', 'e', 'l'};
    // These inserts report failure with a negative result, so a result of zero or more must count
    // as success. The chain stops at the first failure.
    if (attr_record_insert_inline(ino_, AT_STANDARD_INFORMATION, nullptr, 0,
                                  std_info.data(),
                                  static_cast<u32>(std_info.size()), 0) < 0 ||
        attr_record_insert_inline(ino_, AT_FILE_NAME, nullptr, 0, fn.data(),
                                  static_cast<u32>(fn.size()), 0) < 0 ||
        attr_record_insert_inline(ino_, AT_DATA, nullptr, 0, model, 5, 0) < 0)
      return false;
    // One link, to agree with the single file name attribute inserted above.
    FileRecord::set_link_count(ino_->record, 1);
    for (const std::u16string& n : names) {
      Stream s;
      s.name = n;
      // The unnamed stream already holds the five bytes inserted above, while a named one is
      // created empty, so each model matches its stream before the first step.
      if (n.empty()) s.model = {'m', 'o', 'd', 'e', 'l'};
      streams_.push_back(s);
    }
    for (Stream& s : streams_) {
      const u16* n = s.name.empty()
                         ? EmptyName
                         : reinterpret_cast<const u16*>(s.name.data());
      // The unnamed $DATA exists by now, so only named streams are created, and one already
      // present is opened as it stands.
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
    // Handles go before the inode they were taken from. The names and models stay, so they can
    // still be read afterwards.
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
    // Draws come in a fixed order: stream, operation, then position and length, then the bytes.
    // The ranges depend on the model's size, so the model must follow the stream exactly for a
    // seed to repeat.
    Stream& s = streams_[pick(streams_.size())];
    const s64 size = static_cast<s64>(s.model.size());
    // Out of 100: 45 writes near the value, 15 appends, 8 writes far past the end, 10 shrinks, 8
    // extensions, 6 cuts to nothing and 8 small writes at the start.
    const int op = static_cast<int>(pick(100));
    std::string what;
    bool ok = true;
    if (op < 45) {
      // A write anywhere up to a little past the end.
      const s64 pos = static_cast<s64>(pick(static_cast<u64>(size + 4096)));
      // Of the 45 chances, 20 give at most 600 bytes and 25 up to 24000, which mixes writes inside
      // one cluster with writes over many.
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
      // The + 1 makes the present size a possible result as well as zero; it also lets an empty
      // stream take this branch.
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
    // The size is compared before the content so that the two buffers below have equal length.
    if (s.h->data_size != static_cast<s64>(s.model.size())) {
      ADD_FAILURE() << "step " << n << ": " << what << " size "
                    << s.h->data_size << " model " << s.model.size();
      return false;
    }
    const std::vector<u8> got = read_value(s.h);
    if (got != s.model) {
      // Lengths are equal and the buffers differ, so the scan stops at a real index and the
      // message can read got[i] and s.model[i].
      std::size_t i = 0;
      while (i < got.size() && got[i] == s.model[i]) ++i;
      ADD_FAILURE() << "step " << n << ": " << what << " content differs at "
                    << i << " of " << got.size() << " (" << int(got[i])
                    << " for " << int(s.model[i]) << "), initialised "
                    << s.h->initialized_size;
      return false;
    }
    // These flags only ever turn on. run_scenario checks them at the end, so a seed that no longer
    // reaches a state fails the test instead of quietly covering less.
    saw_alist_ = saw_alist_ || has_alist(ino_);
    // The search visits the file's attributes, so it is run only while a list exists and until an
    // extent has been seen once.
    if (has_alist(ino_) && !saw_extent_) saw_extent_ = has_runs_extent(ino_);
    saw_resident_ = saw_resident_ || !(s.h->state & AH_NON_RESIDENT);
    if (s.h->state & AH_NON_RESIDENT) {
      saw_runs_ = true;
      // Only a result of exactly 1 counts as a hole, and only when the runlist could be loaded;
      // other results leave the flag alone.
      if (attr_load_runlist(s.h) == 0 && runlist_has_hole(s.h->runlist) == 1)
        saw_hole_ = true;
    }
    return true;
  }

  bool write(Stream& s, s64 pos, s64 len, std::string* what) {
    // Two steps keep the write within max_size_. With a limit of 600000, 5000 bytes at 599000
    // become one byte there; a write at 700000 is still too far with one byte, so it moves to
    // position 0 and overwrites the first byte.
    if (pos + len > max_size_) len = 1;
    if (pos + len > max_size_) pos = 0;
    *what = "write " + std::to_string(pos) + "+" + std::to_string(len);
    std::vector<u8> buf(static_cast<std::size_t>(len));
    // The low bit is set, so a written byte is odd: it cannot be taken for the zero of a hole or
    // for the 0xee that fills free clusters.
    for (u8& b : buf) b = static_cast<u8>(rng_() | 1);
    // A short write counts as a failure, and the model is then left as it was.
    if (attr_write_at(s.h, pos, len, buf.data()) != len) return false;
    // The gap between the old end and pos becomes zeros in the model, which is how the stream must
    // read there.
    if (static_cast<s64>(s.model.size()) < pos + len)
      s.model.resize(static_cast<std::size_t>(pos + len), 0);
    std::memcpy(s.model.data() + pos, buf.data(), buf.size());
    return true;
  }

  // Many runs: single bytes `stride` apart leave a hole between each, and
  // pieces of two streams appended in turn leave their clusters
  // interleaved.
  bool fragment(int count, s64 stride, std::string* what) {
    // These are the second and third streams when there are three or more. With a single stream
    // both names mean that one, and nothing interleaves.
    Stream& a = streams_[1 % streams_.size()];
    Stream& b = streams_[2 % streams_.size()];
    for (int k = 0; k < count; ++k) {
      // With 512-byte clusters the stride is 1024 and each round adds 1025 bytes here. Under a
      // limit of 400000, 390 rounds reach 399750; write() turns the remaining rounds into single
      // bytes at position 0, so they add no runs.
      if (!write(a, static_cast<s64>(a.model.size()) + stride, 1, what))
        return false;
      if (!write(b, static_cast<s64>(b.model.size()), stride, what))
        return false;
    }
    return read_value(a.h) == a.model && read_value(b.h) == b.model;
  }

  bool resize(Stream& s, s64 size, std::string* what) {
    // Requests over the limit are cut to it, so an extension near the limit may grow less than
    // drawn, or not at all.
    if (size > max_size_) size = max_size_;
    *what = "size " + std::to_string(size);
    if (attr_set_size(s.h, size) != 0) return false;
    // Growth must read as zeros, while a shrink forgets the tail, so later growth over the same
    // range has to show zeros again and not the old bytes.
    s.model.resize(static_cast<std::size_t>(size), 0);
    return true;
  }

  // Every stream against its model, through fresh handles.
  void verify_all(const char* when) {
    // Needs the inode, so it comes before close(). The first stream that cannot be opened ends the
    // check.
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
  u64 record() const { return record_; }
  std::vector<Stream>& streams() { return streams_; }
  bool saw_alist() const { return saw_alist_; }
  bool saw_resident() const { return saw_resident_; }
  bool saw_runs() const { return saw_runs_; }
  bool saw_extent() const { return saw_extent_; }
  bool saw_hole() const { return saw_hole_; }

 private:
  // Gives 0 to n - 1. For n of 0 it returns 0 without drawing, which avoids a division by zero.
  u64 pick(u64 n) { return n ? rng_() % n : 0; }

  Rig* rig_;
  std::mt19937_64 rng_;
  s64 max_size_;
  Inode* ino_ = nullptr;
  u64 record_ = 0;
  std::vector<Stream> streams_;
  bool saw_alist_ = false;
  bool saw_resident_ = false;
  bool saw_runs_ = false;
  bool saw_extent_ = false;
  bool saw_hole_ = false;
};

// After the scenario: a fresh mount sees every byte, the volume is
// consistent, and sleuthkit reads each stream as the model holds it.
void check_after_remount(Rig& rig, u64 record,
                         const std::vector<std::u16string>& names,
                         const std::vector<std::vector<u8>>& models) {
  // The scenario must have been closed by now: unmounting drops the cached state, so what follows
  // comes from the device's bytes.
  ASSERT_EQ(rig.unmount(), 0) << errno;
  ASSERT_TRUE(rig.mount()) << errno;
  {
    const VolumeFindings f = volume_check(rig.vol);
    EXPECT_TRUE(f.clean()) << f.text();
  }
  Inode* ino = inode_fetch(rig.vol, record);
  ASSERT_TRUE(ino) << errno;
  // Runs parallel to names and models: the entry at index i belongs to the same stream in all
  // three.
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
    // A starting value for the id; the istat listing below replaces it where a line matches.
    ids.push_back(stream_id(ino, names[i]));
  }
  EXPECT_EQ(inode_release(ino), 0);
  // The comparisons through the library are done by this point, so they do not depend on sleuthkit
  // being installed.
  OAK_REQUIRE(have_program("icat"), "sleuthkit's icat");
  TempFile img(static_cast<s64>(rig.fd.memory().size()), "oak-write-icat");
  rig.save(img);
  // sleuthkit numbers the attributes of extent records its own way: the id
  // comes from istat's listing.
  const ProgramResult st = run_program(
      {program_path("istat"), img.path(), std::to_string(record)});
  ASSERT_EQ(st.status, 0) << st.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The closing space keeps a name from matching a longer one that begins with it. An unnamed
    // stream is listed as N/A. The cast to char is enough because the stream names used here are
    // plain ASCII.
    std::string tag = "Name: ";
    if (names[i].empty()) tag += "N/A";
    for (char16_t ch : names[i]) tag += static_cast<char>(ch);
    tag += " ";
    std::istringstream lines(st.out);
    // The prefix "Type: $DATA (128-" is 17 characters long, so atoi starts at the id and stops at
    // the closing bracket: "(128-3)" gives 3. If several lines match, the last one counts.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Type: $DATA (128-", 0) == 0 &&
          line.find(tag) != std::string::npos)
        ids[i] = std::atoi(line.c_str() + 17);
    // The address is record, type, id: attribute 3 of record 40 is "40-128-3", where 128 is the
    // type of $DATA.
    const std::string addr = std::to_string(record) + "-128-" +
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
  // With want_alist the order matters: the second and third streams are the ones fragmented, and
  // the last is deleted at the end, so it has to be a named one.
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
  ASSERT_TRUE(rig.fill_free_clusters()) << errno;
  ASSERT_TRUE(rig.mount()) << errno;
  Scenario sc(&rig, c.seed, c.max_size);
  ASSERT_TRUE(sc.open(c.names)) << errno;
  // Fragmenting comes before the random steps, so they work on runs that already spread over
  // extent records and do not depend on the seed to get there.
  if (c.want_alist) {
    std::string what;
    ASSERT_TRUE(sc.fragment(400, 2 * rig.vol->cluster_bytes, &what))
        << what << " errno " << errno;
    ASSERT_TRUE(has_runs_extent(sc.inode())) << "no extent after fragmenting";
    // volume_check reads the volume, not the open inode, so pending record changes must be written
    // first.
    ASSERT_EQ(inode_write_back(sc.inode()), 0) << errno;
    const VolumeFindings f = volume_check(rig.vol);
    ASSERT_TRUE(f.clean()) << f.text();
  }
  for (int i = 0; i < c.steps; ++i) {
    // A failed step leaves model and stream out of step, so no more are run.
    if (!sc.step(i)) break;
    // The check runs after steps 15, 31, 47 and so on: 25 times in 400 steps.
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
    // Empty values leave little more than headers and names, which is what makes room in the base
    // record for move_home.
    for (Stream& s : sc.streams()) {
      ASSERT_EQ(attr_set_size(s.h, 0), 0) << errno;
      s.model.clear();
    }
    move_home(sc.inode());
    Stream& last = sc.streams().back();
    attr_release(last.h);
    // Copied because last refers into the vector and is dead after pop_back(), while the name is
    // still needed for the drop.
    const std::u16string last_name = last.name;
    sc.streams().pop_back();
    ASSERT_EQ(attr_drop_by_name(sc.inode(), AT_DATA,
                                reinterpret_cast<const u16*>(last_name.data()),
                                static_cast<u32>(last_name.size())),
              0)
        << errno;
    EXPECT_FALSE(has_alist(sc.inode())) << "the list outlived its extents";
    // Writing 3000 bytes at 7000 into an empty stream must give 10000 bytes, the first 7000 of
    // them zero. It shows that streams can leave the base record again after the list has gone.
    for (Stream& s : sc.streams()) {
      std::vector<u8> v(3000, 0x5a);
      ASSERT_EQ(attr_write_at(s.h, 7000, 3000, v.data()), 3000) << errno;
      s.model.assign(10000, 0);
      std::memcpy(s.model.data() + 7000, v.data(), v.size());
    }
  }
  sc.verify_all("before unmount");
  // Collected after the deletion above, so a dropped stream is not looked for after the remount.
  std::vector<std::u16string> names;
  std::vector<std::vector<u8>> models;
  for (Stream& s : sc.streams()) {
    names.push_back(s.name);
    models.push_back(s.model);
  }
  sc.close();
  check_after_remount(rig, sc.record(), names, models);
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
  // The i * 7 part alone repeats every 256 bytes, which would make all 512-byte sectors equal. The
  // i >> 9 part adds one per sector: with seed 1, byte 0 is 1 and byte 512 is 2, so a sector in
  // the wrong place shows.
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
  // The result is ignored on purpose: under an injected fault the call may fail, and the expected
  // content is still needed for the comparison afterwards.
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

// Single bytes two clusters apart: a runlist whose pairs fill extent
// records behind an attribute list.
std::vector<u8> comb(AttrHandle* h) {
  // Starts from an empty value. With 512-byte clusters the bytes land at 1024, 2048 and so on up
  // to 307200, which gives a size of 307201 with 300 separate clusters in use.
  std::vector<u8> v = sized(h, {}, 0);
  const s64 stride = 2 * h->inode->volume->cluster_bytes;
  for (int k = 1; k <= 300; ++k)
    v = write_into(h, v, k * stride, pattern(1, static_cast<u8>(k)));
  return v;
}

const FaultCase kFaultCases[] = {
    {"append to runs in extent records", comb,
     [](AttrHandle* h, const std::vector<u8>& v) {
       // The range for this case is the whole value, yet that loosens nothing: below the old end
       // the new bytes equal the old ones.
       return write_into(h, v, static_cast<s64>(v.size()), pattern(40000, 13));
     },
     0, 1 << 30},
    {"fill a hole among runs in extent records", comb,
     [](AttrHandle* h, const std::vector<u8>& v) {
       // With 512-byte clusters bytes 100 to 20099 cover 19 of the comb's single bytes and the
       // holes between them, so one write both overwrites runs and allocates new ones. With 4096
       // it covers two.
       return write_into(h, v, 100, pattern(20000, 14));
     },
     100, 20100},
    {"shrink runs in extent records", comb,
     [](AttrHandle* h, const std::vector<u8>& v) {
       // A quarter of 307201 is 76800, so with 512-byte clusters 74 of the 300 bytes stay and the
       // runs of the others are freed.
       return sized(h, v, static_cast<s64>(v.size() / 4));
     },
     0, 1 << 30},
    {"append",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(20000, 1)); },
     [](AttrHandle* h, const std::vector<u8>& v) {
       return write_into(h, v, 20000, pattern(50000, 2));
     },
     20000, 70000},
    {"write past the initialised size",
     [](AttrHandle* h) {
       std::vector<u8> v = write_into(h, {}, 0, pattern(1000, 3));
       // The extension leaves bytes 1000 to 199999 without written data. The write at 100000 then
       // moves the initialised size over the gap, which is why the range begins at 1000. Old and
       // new are both zero in the gap, so a stray 0xee there still fails.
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
       // A single byte at the very end brings the initialised size up to 200000 while the space
       // before it stays unwritten. The write below then lands in a hole that already counts as
       // initialised.
       return write_into(h, v, 199999, pattern(1, 6));
     },
     [](AttrHandle* h, const std::vector<u8>& v) {
       // Neither end falls on a cluster boundary: with 512-byte clusters the write starts 497
       // bytes into one and ends 401 bytes into another. The rest of both must read as zero.
       return write_into(h, v, 150001, pattern(4000, 7));
     },
     150001, 154001},
    {"resident to runs",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(300, 8)); },
     [](AttrHandle* h, const std::vector<u8>& v) {
       // The first 100 bytes lie outside the range, so they must survive the move from the record
       // to clusters at whichever call the failure comes.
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
       // 10000 is not a multiple of either cluster size, so the last cluster is kept in part while
       // the ones after it are freed.
       return sized(h, v, 10000);
     },
     10000, 100000},
    {"grow with clusters",
     [](AttrHandle* h) { return write_into(h, {}, 0, pattern(10000, 12)); },
     [](AttrHandle* h, std::vector<u8> v) {
       // Here the new clusters are taken at once, and from 10000 on the old and the new content
       // are both zero. A cluster still showing its 0xee filling therefore fails the comparison.
       attr_set_size_plain(h, 300000);
       v.resize(300000, 0);
       return v;
     },
     10000, 300000},
};

// The image after the case's setup (free clusters filled with 0xee first)
// and the file's content then.
struct Prepared {
  std::vector<u8> image;
  std::vector<u8> before;
};

Prepared prepare(const FaultCase& c, const std::vector<u8>& image) {
  Prepared p;
  Rig rig(image);
  EXPECT_TRUE(rig.fill_free_clusters()) << errno;
  EXPECT_TRUE(rig.mount()) << errno;
  // An early return leaves the image empty, and the test uses that to stop before any fault run.
  if (!rig.vol) return p;
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  EXPECT_TRUE(ino) << errno;
  if (!ino) return p;
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  EXPECT_TRUE(h) << errno;
  if (h) {
    p.before = c.setup(h);
    EXPECT_EQ(read_value(h), p.before) << "setup";
    attr_release(h);
  }
  EXPECT_EQ(inode_release(ino), 0) << errno;
  EXPECT_EQ(rig.unmount(), 0) << errno;
  // Taken after the unmount, so the setup's pending changes are in the copied bytes.
  p.image = rig.fd.memory();
  return p;
}

// Runs the case with the nth call of the slot failing; false once the
// operation no longer reaches that call.
bool run_with_fault(const FaultCase& c, const Prepared& p,
                    FaultDevice::Slot slot, int nth) {
  Rig rig(p.image);
  EXPECT_TRUE(rig.mount()) << errno;
  if (!rig.vol) return false;
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  EXPECT_TRUE(ino) << errno;
  if (!ino) return false;
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  EXPECT_TRUE(h) << errno;
  if (!h) return false;
  const std::vector<u8>& before = p.before;
  // Mounting and opening have already made calls. The fault is set relative to them: with 37 calls
  // so far and nth 3, call 40 fails, the third one after setup.
  const int base = rig.fd.calls(slot);
  rig.fd.fail(slot, base + nth, EIO);
  // The operation and the write-back of what it changed.
  const std::vector<u8> after = c.op(h, before);
  attr_release(h);
  // Releasing the inode writes back its changes and can be what meets the fault, so both the count
  // and the clearing come after it.
  const int released = inode_release(ino);
  const bool reached = rig.fd.calls(slot) >= base + nth;
  rig.fd.clear_faults();
  // An inode whose release failed is still held and still has changes to write. With the fault
  // gone the second release must succeed, or the unmount would meet an open inode.
  if (released != 0) {
    EXPECT_EQ(inode_release(ino), 0) << errno;
  }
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
    // The size is all or nothing: the old one or the intended one, with no value between.
    EXPECT_TRUE(got.size() == before.size() || got.size() == after.size())
        << "size " << got.size() << " before " << before.size() << " after "
        << after.size();
    // Outside the range the operation touches nothing changes; inside it
    // each byte is the old or the new one.
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Past the end of either content the expected byte is zero. When 20000 bytes grow to 70000,
      // byte 30000 may be zero or the new value, and an unwritten cluster's 0xee is refused unless
      // it happens to be the new byte.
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
  // False means that no fault was hit: the run was an undisturbed one, and it has passed the same
  // checks.
  return reached;
}

TEST(AttrWriteFaults, EveryFailingDeviceCallLeavesAConsistentVolume) {
  for (const char* geometry : {"512", "4096"}) {
    const std::vector<u8>& image =
        image_with_file(16 * kMiB, {"-c", geometry});
    for (const FaultCase& c : kFaultCases) {
      const Prepared p = prepare(c, image);
      ASSERT_FALSE(p.image.empty()) << c.what;
      for (FaultDevice::Slot slot : {FaultDevice::kPwrite, FaultDevice::kPread}) {
        int nth = 1;
        // An operation that makes 12 calls is run 13 times: runs 1 to 12 each lose one call, and
        // run 13 no longer reaches its call and ends the loop.
        for (; nth < 400; ++nth) {
          SCOPED_TRACE(std::string(c.what) + " cluster " + geometry +
                       (slot == FaultDevice::kPwrite ? " write " : " read ") +
                       std::to_string(nth));
          if (!run_with_fault(c, p, slot, nth) || HasFailure()) break;
        }
        // Reaching 400 means that the loop ran out before the operation did, so some calls were
        // not tried.
        EXPECT_LT(nth, 400);
        EXPECT_GT(nth, 1) << c.what << ": the operation made no device call";
        // Stops at the first failure, as HasFailure() stays true and would end each later loop
        // after one run.
        if (HasFailure()) return;
      }
    }
  }
}

// A resident write whose record write fails leaves the value as it was, in
// memory as on disk: the later write-back does not put the new bytes out.
TEST(AttrWriteFaults, FailedResidentWriteKeepsTheOldValue) {
  Rig rig(image_with_file(8 * kMiB, {}));
  ASSERT_TRUE(rig.mount());
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  ASSERT_TRUE(ino);
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(h);
  // The test has meaning only for a resident value, where the write goes to the file record and
  // not to clusters.
  ASSERT_FALSE(h->state & AH_NON_RESIDENT);
  // Counted from the calls made so far, so the very next device write is the one that fails.
  rig.fd.fail(FaultDevice::kPwrite, rig.fd.calls(FaultDevice::kPwrite) + 1);
  EXPECT_EQ(attr_write_at(h, 0, 3, "XYZ"), -1);
  rig.fd.clear_faults();
  // Read through the same handle, so this shows the copy in memory; the remount at the end shows
  // the one on disk.
  EXPECT_EQ(read_value(h), std::vector<u8>({'m', 'o', 'd', 'e', 'l'}));
  attr_release(h);
  EXPECT_EQ(inode_release(ino), 0);
  EXPECT_EQ(remounted_value(rig), std::vector<u8>({'m', 'o', 'd', 'e', 'l'}));
}

// Without caches two handles of one attribute are two objects: when one
// frees the attribute's clusters, the other does not write through its old
// runlist into clusters another owner has taken; it reads the record again.
TEST(AttrWriteCalls, AnOutdatedHandleDoesNotWriteThroughItsOldRuns) {
  Rig rig(image_with_file(8 * kMiB, {}));
  ASSERT_TRUE(rig.mount());
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  ASSERT_TRUE(ino);
  AttrHandle* a = attr_acquire(ino, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(a);
  const std::vector<u8> old = pattern(20000, 40);
  ASSERT_EQ(attr_write_at(a, 0, static_cast<s64>(old.size()), old.data()),
            static_cast<s64>(old.size()));
  ASSERT_EQ(attr_load_runlist(a), 0);
  const s64 old_lcn = a->runlist[0].lcn;
  // A negative number would mean a hole, and the test needs a real cluster that can be given to
  // another owner.
  ASSERT_GE(old_lcn, 0);
  AttrHandle* b = attr_acquire(ino, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(b);
  // Depends on the rig's default flags: with caches the second acquire could return the same
  // object, and nothing would be outdated.
  ASSERT_NE(a, b);
  ASSERT_EQ(attr_set_size(b, 0), 0);
  ASSERT_EQ(inode_write_back(ino), 0);  // the clusters are free now
  // Another owner takes the first of them.
  RunEntry* other = cluster_claim(rig.vol, 0, 1, old_lcn, 1);
  ASSERT_TRUE(other);
  ASSERT_EQ(other[0].lcn, old_lcn);
  // Only the list in memory is freed; the cluster itself stays claimed, so the write below cannot
  // be given it.
  std::free(other);
  const s64 cs = rig.vol->cluster_bytes;
  const std::vector<u8> theirs(static_cast<std::size_t>(cs), 0xaa);
  ASSERT_EQ(dev_write_at(rig.vol->device, old_lcn * cs, cs, theirs.data()), cs);
  const std::vector<u8> now = pattern(100, 41);
  // The handle still remembers runs that start at old_lcn. It has to notice that the attribute has
  // changed and work from the record, where the value is now empty.
  EXPECT_EQ(attr_write_at(a, 0, 100, now.data()), 100);
  std::vector<u8> disk(static_cast<std::size_t>(cs));
  ASSERT_EQ(dev_read_at(rig.vol->device, old_lcn * cs, cs, disk.data()), cs);
  EXPECT_EQ(disk, theirs);
  // And the other handle takes this write in turn.
  EXPECT_TRUE(b->state & AH_OUTDATED);
  // The handle is brought up to date explicitly before reading, because its data_size, which
  // read_value uses, still describes the empty value.
  ASSERT_EQ(attr_handle_current(b), 0);
  EXPECT_EQ(read_value(b), now);
  attr_release(a);
  attr_release(b);
  EXPECT_EQ(inode_release(ino), 0);
  EXPECT_EQ(remounted_value(rig), now);
}

// --- Arguments, refusals and the small helpers.

TEST(AttrWriteCalls, ArgumentsAndRefusals) {
  Rig rig(image_with_file(16 * kMiB, {"-c", "1024"}));
  ASSERT_TRUE(rig.mount()) << errno;
  Inode* ino = inode_fetch(rig.vol, kFileRecord);
  ASSERT_TRUE(ino) << errno;
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  ASSERT_TRUE(h) << errno;
  const std::vector<u8> data = pattern(20000, 40);
  ASSERT_EQ(attr_write_at(h, 0, 20000, data.data()), 20000) << errno;
  const std::u16string absent = u"absent";
  const u16* absent_name = reinterpret_cast<const u16*>(absent.data());
  u8 byte = 0;
  // Kept so that the cases below can set a flag on the open handle for one call and put it back,
  // without touching the attribute on disk.
  const u16 flags = h->data_flags;

  struct Case {
    const char* what;
    std::function<s64()> call;
    s64 result;
    // The attr_stream calls return the error itself as a negative number, such as -EINVAL, so
    // their cases leave this at 0.
    int err;  // 0: errno not looked at
  };
  const Case cases[] = {
      {"write, no handle", [&] { return attr_write_at(nullptr, 0, 1, &byte); },
       -1, EINVAL},
      {"write, no buffer", [&] { return attr_write_at(h, 0, 1, nullptr); }, -1,
       EINVAL},
      {"write, negative position",
       [&] { return attr_write_at(h, -1, 1, &byte); }, -1, EINVAL},
      {"write, negative count", [&] { return attr_write_at(h, 0, -1, &byte); },
       -1, EINVAL},
      {"write, end overflows",
       [&] { return attr_write_at(h, INT64_MAX, 2, &byte); }, -1, EINVAL},
      {"write of nothing", [&] { return attr_write_at(h, 50000, 0, &byte); }, 0,
       0},
      {"encrypted write",
       [&] {
         h->data_flags = flags | ADF_ENCRYPTED;
         const s64 r = attr_write_at(h, 0, 1, &byte);
         h->data_flags = flags;
         return r;
       },
       -1, EACCES},
      {"encrypted size change",
       [&] {
         h->data_flags = flags | ADF_ENCRYPTED;
         const s64 r = attr_set_size(h, 5);
         h->data_flags = flags;
         return r;
       },
       -1, EACCES},
      {"compressed write, compression method 2",
       [&] {
         h->data_flags = flags | 2;
         const s64 r = attr_write_at(h, 0, 1, &byte);
         h->data_flags = flags;
         return r;
       },
       -1, EOPNOTSUPP},
      {"size change, compression method 2",
       [&] {
         h->data_flags = flags | 2;
         const s64 r = attr_set_size(h, 5);
         h->data_flags = flags;
         return r;
       },
       -1, EOPNOTSUPP},
      {"zeroing, no handle", [&] { return s64{attr_zero_clusters(nullptr, 0, 1)}; },
       -1, EINVAL},
      {"zeroing, negative count",
       [&] { return s64{attr_zero_clusters(h, 0, -1)}; }, -1, EINVAL},
      {"size change, no handle", [&] { return s64{attr_set_size(nullptr, 1)}; },
       -1, EINVAL},
      {"size change, negative", [&] { return s64{attr_set_size(h, -1)}; }, -1,
       EINVAL},
      {"size change of $MFT's $DATA",
       [&] { return s64{attr_set_size(rig.vol->mft_data, 1 << 20)}; }, -1,
       EINVAL},
      {"stream read, negative offset",
       [&] { return attr_stream_read(ino, EmptyName, 0, &byte, 1, -1); },
       -EINVAL, 0},
      {"stream write, negative size",
       [&] { return attr_stream_write(ino, EmptyName, 0, &byte, -1, 0); },
       -EINVAL, 0},
      {"stream read past the end",
       [&] { return attr_stream_read(ino, EmptyName, 0, &byte, 1, 20000); }, 0,
       0},
      {"stream read, absent stream",
       [&] { return attr_stream_read(ino, absent_name, 6, &byte, 1, 0); },
       -ENOENT, 0},
      {"stream read across the end",
       [&] {
         std::vector<u8> b(100);
         // Only 50 bytes lie between 19950 and the end at 20000, so the read is cut short and is
         // not an error.
         return attr_stream_read(ino, EmptyName, 0, b.data(), 100, 19950);
       },
       50, 0},
      {"drop, no inode",
       [&] { return s64{attr_drop_by_name(nullptr, AT_DATA, EmptyName, 0)}; },
       -1, EINVAL},
      {"drop, absent", [&] {
         return s64{attr_drop_by_name(ino, AT_DATA, absent_name, 6)};
       },
       -1, ENOENT},
      {"clear bits, no handle", [&] { return attr_count_clear_bits(nullptr); },
       -1, EINVAL},
      {"whole value, absent",
       [&] {
         // The call returns a pointer, mapped here to 0 or -1 to fit the table.
         return attr_load_value(ino, AT_DATA, absent_name, 6, nullptr) ? s64{0}
                                                                        : -1;
       },
       -1, ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared first, so an error left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(c.call(), c.result) << c.what;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.what;
    }
    // Checked after each case, including the write of nothing at 50000, which must not extend the
    // value.
    EXPECT_EQ(h->data_size, 20000) << c.what;
  }
  EXPECT_EQ(read_value(h), data);
  EXPECT_FALSE(attr_is_present(ino, AT_DATA, absent_name, 6));
  EXPECT_TRUE(attr_is_present(ino, AT_DATA, EmptyName, 0));

  // A read-only volume reports the write and leaves the clusters alone.
  rig.vol->state_bits |= VS_READ_ONLY;
  const std::vector<u8> other = pattern(300, 41);
  // The count is the same as for a real write, so a caller cannot tell from it that nothing was
  // stored. The read after the flag is cleared shows the old bytes.
  EXPECT_EQ(attr_write_at(h, 100, 300, other.data()), 300);
  rig.vol->state_bits &= ~static_cast<u32>(VS_READ_ONLY);
  EXPECT_EQ(read_value(h), data);

  // The whole value, and the stream calls.
  s64 size = -1;
  u8* whole = static_cast<u8*>(attr_load_value(ino, AT_DATA, EmptyName, 0,
                                               &size));
  ASSERT_TRUE(whole) << errno;
  EXPECT_EQ(size, 20000);
  EXPECT_EQ(std::memcmp(whole, data.data(), data.size()), 0);
  // The whole value comes in a buffer that the caller owns and releases with free.
  std::free(whole);
  const std::u16string bits = u"bits";
  const u16* bits_name = reinterpret_cast<const u16*>(bits.data());
  ASSERT_EQ(attr_create(ino, AT_DATA, bits_name, 4, nullptr, 0), 0) << errno;
  const u8 three[3] = {0xff, 0x0f, 0x00};
  EXPECT_EQ(attr_stream_write(ino, bits_name, 4, three, 3, 0), 3);
  AttrHandle* b = attr_acquire(ino, AT_DATA, bits_name, 4);
  ASSERT_TRUE(b);
  // 0xff has no clear bit, 0x0f has four and 0x00 has eight, which makes 12.
  EXPECT_EQ(attr_count_clear_bits(b), 12);
  ASSERT_EQ(attr_set_size(b, 0), 0);
  errno = 0;
  EXPECT_EQ(attr_count_clear_bits(b), -1);  // nothing to read
  // An empty value made non-resident takes no cluster.
  ASSERT_EQ(attr_inline_resize_strict(b), 0) << errno;
  EXPECT_TRUE(b->state & AH_NON_RESIDENT);
  EXPECT_EQ(b->allocated_size, 0);
  EXPECT_EQ(b->runlist, nullptr);
  {
    AttrSearch* s = attr_search_new(ino, nullptr);
    ASSERT_EQ(attr_seek(AT_DATA, bits_name, 4, CASE_SENSITIVE, 0, nullptr, 0,
                        s),
              0);
    // The highest VCN is the last cluster's number, so a value with no clusters has -1; a 0 would
    // claim one cluster.
    EXPECT_EQ(AttrHeader::highest_vcn(s->attr), -1);
    EXPECT_EQ(AttrHeader::allocated_size(s->attr), 0);
    attr_search_free(s);
  }
  // Starts at 10 in an empty value that already has the non-resident form, so the write must
  // allocate the first run and leave a size of 13.
  EXPECT_EQ(attr_write_at(b, 10, 3, three), 3) << errno;
  u8 back[13] = {};
  EXPECT_EQ(attr_stream_read(ino, bits_name, 4, back, 13, 0), 13);
  EXPECT_EQ(std::memcmp(back + 10, three, 3), 0);
  // Released before the drop, so no handle is left on an attribute that has gone.
  attr_release(b);
  EXPECT_EQ(attr_drop_by_name(ino, AT_DATA, bits_name, 4), 0) << errno;
  EXPECT_FALSE(attr_is_present(ino, AT_DATA, bits_name, 4));

  u8* table = attr_zero_bit_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table[0], 8);
  EXPECT_EQ(table[0xff], 0);
  EXPECT_EQ(table[0x0f], 4);
  // The table gives the clear bits for each byte value: 0x81 has two bits set, which leaves 6.
  EXPECT_EQ(table[0x81], 6);
  std::free(table);

  attr_release(h);
  ASSERT_EQ(inode_release(ino), 0);
  ASSERT_EQ(rig.unmount(), 0);
  ASSERT_TRUE(rig.mount());
  const VolumeFindings f = volume_check(rig.vol);
  EXPECT_TRUE(f.clean()) << f.text();
}


// Damage the write path meets: runs outside the volume, a resident value
// that claims more than its record holds (refused already when the record
// is opened). The write is refused with EIO.
TEST(AttrWriteCalls, DamagedRecordsAreRefused) {
  struct Case {
    const char* what;
    RootFile file;
    std::function<void(std::vector<u8>&)> damage;  // on the file's record
    s64 pos;
    s64 count;
  };
  const s64 cs = 1024;
  // 16 MiB in clusters of 1024 bytes makes 16384, so valid cluster numbers run from 0 to 16383.
  // The far run starts at 16392, wholly outside; the edge run covers 16382 to 16385, and its write
  // at 3 * cs falls in cluster 16385.
  const s64 clusters = 16 * kMiB / cs;
  const Case cases[] = {
      {"runs past the end of the volume",
       {"far.bin", 21, {}, clusters + 8, 4, 4 * cs},
       nullptr, 0, 100},
      {"runs reaching past the end of the volume",
       {"edge.bin", 21, {}, clusters - 2, 4, 4 * cs},
       nullptr, 3 * cs, 100},
      {"a resident value longer than its record",
       {"long.bin", 21, {'a', 'b', 'c'}},
       [](std::vector<u8>& rec) {
         const s64 a = attr_offset(rec, AT_DATA);
         ASSERT_GE(a, 0);
         // Offset 0x10 of a resident attribute header is the value length. 65536 is far more than
         // the file record can hold.
         le_put_u32(rec.data(), static_cast<std::size_t>(a) + 0x10, 0x10000);
       },
       0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(16 * kMiB, "oak-write-damage");
    ASSERT_EQ(format_image(img, {"-c", "1024"}).status, 0);
    ASSERT_TRUE(add_root_file(img, c.file));
    // The two cases with bad runs need no edit, because add_root_file already writes them into the
    // record; their empty function tests as false.
    if (c.damage) {
      ASSERT_TRUE(edit_record(img, c.file.record, c.damage));
    }
    Rig rig(img.read_all());
    ASSERT_TRUE(rig.mount()) << errno;
    Inode* ino = inode_fetch(rig.vol, static_cast<MftRef>(c.file.record));
    // The refusal may come at any of three points: opening the record, acquiring the attribute or
    // writing. Each must give EIO, and the later ones are tried only if the earlier passed.
    if (!ino) {
      EXPECT_EQ(errno, EIO);  // refused when the record is opened
      continue;
    }
    AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
    if (h) {
      const std::vector<u8> buf(static_cast<std::size_t>(c.count), 0x77);
      errno = 0;
      EXPECT_EQ(attr_write_at(h, c.pos, c.count, buf.data()), -1);
      EXPECT_EQ(errno, EIO);
      attr_release(h);
    } else {
      EXPECT_EQ(errno, EIO);
    }
    // Nothing of the record is kept: it is not written back.
    ino->state_bits &= ~static_cast<u32>(IS_RECORD_DIRTY);
    inode_release(ino);
  }
}

}  // namespace
}  // namespace oak::testing
