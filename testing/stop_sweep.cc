// Stop-at-write sweeps; see the header.
#include "testing/stop_sweep.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/fixture_image.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"
#include "testing/volume_check.h"
#include "volume/mount.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak::testing {

namespace {

constexpr u64 kSweepSeed = 0x57095eed;
// Sizes the array in sweep_fixture and must equal the number of entries in sweep_geometries, so
// the two change together.
constexpr std::size_t kSweepGeometries = 3;
constexpr s64 kSweepImageBytes = 16 << 20;

// Widens each char to one unit, which is right for ASCII names only.
std::vector<u16> units_of(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

// A volume attached to a memory device holding `bytes`.
class MemMount {
 public:
  MemMount(const std::vector<u8>& bytes, u32 flags)
      : fd_(std::make_unique<FaultDevice>(static_cast<s64>(bytes.size()))) {
    // The device works on its own copy, so `bytes` stays unchanged and the sweep can mount the
    // same image afresh for each stop.
    std::memcpy(fd_->memory().data(), bytes.data(), bytes.size());
    vol_ = vol_attach_device(fd_->dev(), flags);
    // A volume whose free space cannot be counted is reported and dropped, so callers need to test
    // only vol() for either failure.
    if (vol_ && vol_count_free(vol_) != 0) {
      ADD_FAILURE() << "free counts: " << std::strerror(errno);
      down();
    }
  }
  ~MemMount() { down(); }
  Volume* vol() const { return vol_; }
  FaultDevice& fd() { return *fd_; }
  // The bytes once the volume is down.
  std::vector<u8> down_bytes() {
    // Taking the volume down may still write, and those writes belong to the result.
    down();
    return fd_->memory();
  }
  // Gives up every inode the operation left open, then takes the volume
  // down (its writes may fail).
  void down() {
    // Lets down() be called again, as the destructor does after an explicit call.
    if (!vol_) return;
    give_up_open_inodes();
    vol_teardown(vol_);
    vol_ = nullptr;
  }

 private:
  // A release may open others (a file's write-back opens the directories
  // that name it) and leave them cached when their write fails: the walk
  // goes on until none is left.
  void give_up_open_inodes() {
    // The volume's own inodes are left for vol_teardown.
    const Inode* own[] = {vol_->mft_inode, vol_->mirror_inode,
                          vol_->volume_inode, vol_->bitmap_inode,
                          vol_->sec_store_inode};
    // One at a time: a release may also let go of another one cached.
    for (int round = 0; round < 256; ++round) {
      // The scan starts over from the first bucket after each release, since a saved link could
      // belong to an inode that has gone too. The bound on the rounds ends the walk even if
      // releases keep opening others.
      Inode* left = nullptr;
      for (DListLink& head : vol_->inode_buckets)
        for (DListLink* l = head.next; !left && l != &head; l = l->next) {
          Inode* ni = OAK_DLIST_ENTRY(l, Inode, cache_link);
          bool kept = false;
          for (const Inode* o : own) kept = kept || o == ni;
          if (!kept) left = ni;
        }
      if (!left) return;
      // However many times the operation left it open, the next release now counts as the last
      // one.
      left->open_count = 1;
      release_for_good(left);
    }
  }
  // The volume uses this device until down() has run, which the destructor does in its body,
  // before either member is destroyed.
  std::unique_ptr<FaultDevice> fd_;
  Volume* vol_ = nullptr;
};

// The fixture's own hash, so that results compare directly with FixtureStream::hash.
u64 hash_of(const std::vector<u8>& v) { return fixture_hash(v); }

// Under OAK_SWEEP_KEEP, the bytes as DIR/NAME.img.
void keep_bytes(const std::string& name, const std::vector<u8>& bytes) {
  const char* dir = std::getenv("OAK_SWEEP_KEEP");
  if (!dir) return;
  std::string path = std::string(dir) + "/" + name + ".img";
  for (char& ch : path)
    if (ch == ' ') ch = '_';
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
}

// The whole value of a $DATA stream, or false.
bool read_stream(Inode* ni, const std::vector<u16>& name,
                 std::vector<u8>* out) {
  AttrHandle* h = name.empty()
                      ? attr_acquire(ni, AT_DATA, EmptyName, 0)
                      : attr_acquire(ni, AT_DATA, name.data(),
                                     static_cast<u32>(name.size()));
  if (!h) return false;
  out->assign(static_cast<std::size_t>(h->data_size), 0);
  s64 done = 0;
  while (done < h->data_size) {
    const s64 got =
        attr_read_at(h, done, h->data_size - done, out->data() + done);
    // A read may return less than asked, so the loop goes on from `done`; an error or an early end
    // leaves the stream short, and the result is false. An empty stream skips the loop and counts
    // as whole.
    if (got <= 0) break;
    done += got;
  }
  // Worked out before the release, because data_size is read through the handle.
  const bool whole = done == h->data_size;
  attr_release(h);
  return whole;
}

std::string text_of(const std::vector<u16>& units) {
  std::string s;
  for (u16 u : units) s += u < 0x80 ? static_cast<char>(u) : '?';
  return s;
}

// Names and streams of an open inode, as text: every $FILE_NAME (parent,
// name space, name) and every $DATA stream (name, size, hash).
struct FileState {
  std::vector<std::string> names;
  std::map<std::string, std::string> streams;
  bool links_agree = true;
  bool readable = true;
};

FileState state_of(Inode* ni) {
  FileState st;
  std::set<std::vector<u16>> stream_names;
  AttrSearch* s = attr_search_new(ni, nullptr);
  if (!s) {
    st.readable = false;
    return st;
  }
  int names = 0;
  while (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) ==
         0) {
    const u8* a = s->attr;
    const u32 type = AttrHeader::type(a);
    if (type == AT_FILE_NAME && !AttrHeader::non_resident(a) &&
        AttrHeader::value_length(a) >= FileNameValue::kHeaderBytes) {
      const u8* v = AttrHeader::value(a);
      std::vector<u16> n(FileNameValue::name_length(v));
      for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = le_u16(v, FileNameValue::kName + 2 * i);
      std::ostringstream o;
      o << mref_record(FileNameValue::parent_ref(v)) << "/" << text_of(n)
        << " ns " << int{FileNameValue::name_space(v)};
      st.names.push_back(o.str());
      ++names;
    } else if (type == AT_DATA &&
               (!AttrHeader::non_resident(a) ||
                AttrHeader::lowest_vcn(a) == 0)) {
      // Only the piece that starts at VCN 0 is taken, so a stream split over several attribute
      // records comes up once.
      std::vector<u16> n(AttrHeader::name_units(a));
      for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = le_u16(AttrHeader::name(a), 2 * i);
      stream_names.insert(n);
    }
  }
  // ENOENT is the normal end of the walk. With another errno it broke off early, and the names and
  // streams found may not be all.
  if (errno != ENOENT) st.readable = false;
  attr_search_free(s);
  // The states are compared as text, so the order of the attributes in the record must not show.
  std::sort(st.names.begin(), st.names.end());
  // Every $FILE_NAME counts as a link, so a file with separate Win32 and DOS names needs a link
  // count of 2.
  st.links_agree = FileRecord::link_count(ni->record) == names;
  for (const std::vector<u16>& n : stream_names) {
    std::vector<u8> bytes;
    std::ostringstream o;
    if (read_stream(ni, n, &bytes))
      o << bytes.size() << " bytes, hash " << std::hex << hash_of(bytes);
    else
      o << "unreadable";
    st.streams[text_of(n)] = o.str();
  }
  return st;
}

// What a touched path leads to: "none", or the record, the name space of
// the path's own name there and the record's streams.
std::string path_state(Volume* vol, const std::string& path,
                       std::string* problem) {
  errno = 0;
  Inode* ni = dir_open_path(vol, nullptr, path.c_str());
  if (!ni) {
    if (errno == ENOENT) return "none";
    return std::string("lookup fails: ") + std::strerror(errno);
  }
  const FileState st = state_of(ni);
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the leaf.
  const std::string leaf = path.substr(path.rfind('/') + 1);
  std::ostringstream o;
  o << "record " << ni->record_number;
  for (const std::string& n : st.names) {
    // Takes apart what state_of wrote: "5/a.txt ns 1" holds the name "a.txt". The last " ns " is
    // looked for, since a name may contain one itself. Names other than the path's own are left
    // out, so a change to another link does not alter this path's state.
    const auto slash = n.find('/');
    const auto ns = n.rfind(" ns ");
    if (slash != std::string::npos && ns != std::string::npos &&
        strcasecmp(n.substr(slash + 1, ns - slash - 1).c_str(), leaf.c_str()) ==
            0)
      o << ", name " << n.substr(slash + 1);
  }
  for (const auto& [name, what] : st.streams)
    o << ", stream '" << name << "' " << what;
  if (!st.readable) o << ", attributes unreadable";
  // A wrong link count is reported apart from the state text, so it shows up even when the state
  // matches one of the expected ones.
  if (!st.links_agree && problem)
    *problem = path + ": link count " +
               std::to_string(FileRecord::link_count(ni->record)) +
               " differs from its names";
  release_for_good(ni);
  return o.str();
}

// The touched paths: those given and every name of a touched record.
std::vector<std::string> touched_paths(const FixtureVolume& fv,
                                       const StopSweepOp& op) {
  // The set drops paths given twice. All names of a touched record are added because a change to
  // the record shows through each of its links.
  std::set<std::string> paths(op.touched_paths.begin(), op.touched_paths.end());
  for (u64 r : op.touched_records)
    for (const FixtureName* n : fv.names_of(r)) paths.insert(n->path());
  return {paths.begin(), paths.end()};
}

std::map<std::string, std::string> states(Volume* vol,
                                          const std::vector<std::string>& paths,
                                          std::vector<std::string>* problems) {
  std::map<std::string, std::string> out;
  for (const std::string& p : paths) {
    std::string problem;
    // Without `problems`, wrong link counts go unreported; the sweep uses that for the image as it
    // was before the operation.
    out[p] = path_state(vol, p, &problem);
    if (!problem.empty() && problems) problems->push_back(problem);
  }
  return out;
}

// Check 3: the names and streams the operation does not touch.
std::vector<std::string> untouched_problems(Volume* vol,
                                            const FixtureVolume& fv,
                                            const StopSweepOp& op,
                                            const std::vector<std::string>& paths) {
  std::vector<std::string> bad;
  const std::set<std::string> skip(paths.begin(), paths.end());
  const std::set<u64> skip_rec(op.touched_records.begin(),
                               op.touched_records.end());
  std::set<u64> seen;
  for (const FixtureName& n : fv.names) {
    if (skip.count(n.path()) || skip_rec.count(n.record)) continue;
    Inode* ni = dir_open_path(vol, nullptr, n.path().c_str());
    if (!ni) {
      bad.push_back(n.path() + ": " + std::strerror(errno));
      continue;
    }
    if (ni->record_number != n.record)
      bad.push_back(n.path() + ": names record " +
                    std::to_string(ni->record_number) + ", not " +
                    std::to_string(n.record));
    // Every name is looked up, but the streams belong to the record and are read only once,
    // however many links it has.
    if (seen.insert(n.record).second) {
      const FixtureFile* f = fv.file(n.record);
      for (const FixtureStream& s : f ? f->streams
                                      : std::vector<FixtureStream>{}) {
        std::vector<u8> bytes;
        if (!read_stream(ni, units_of(s.name), &bytes) ||
            hash_of(bytes) != s.hash)
          bad.push_back(n.path() + ": stream '" + s.name + "' differs");
      }
    }
    release_for_good(ni);
  }
  return bad;
}

}  // namespace

void release_for_good(Inode* inode) {
  if (!inode) return;
  // The first release may try to write the inode back and fail. Clearing the dirty bits, on the
  // extent records too, leaves the second one nothing to write. The unsaved changes are lost,
  // which is what a stopped device calls for.
  if (inode_release(inode) == 0) return;
  const u32 dirty = IS_RECORD_DIRTY | IS_ALIST_DIRTY;
  inode->state_bits &= ~dirty;
  for (s32 i = 0; i < inode->extent_count; ++i)
    inode->extents[i]->state_bits &= ~dirty;
  inode_release(inode);
}

std::vector<u8> prepared_image(const std::vector<u8>& image,
                               const std::function<void(Volume*)>& prepare) {
  MemMount m(image, 0);
  EXPECT_TRUE(m.vol()) << "mount: " << std::strerror(errno);
  if (!m.vol()) return image;
  prepare(m.vol());
  // The memory is taken after the unmount, so that it includes what the volume writes on its way
  // down.
  m.down();
  return m.fd().memory();
}

const std::vector<SweepGeometry>& sweep_geometries() {
  static const std::vector<SweepGeometry> g = {
      {"default", {}},
      {"clusters512", {"-c", "512"}},
      {"records4k", {"-l"}},
  };
  static_assert(kSweepGeometries == 3);
  return g;
}

const FixtureImage& sweep_fixture(const std::string& oakform, std::size_t g) {
  // Kept for the whole process (a plain array: nothing frees them before
  // the end).
  static const FixtureImage* made[kSweepGeometries] = {};
  // After reporting a bad index, the first geometry stands in, so the function still has a fixture
  // to return.
  if (g >= kSweepGeometries) {
    ADD_FAILURE() << "no geometry " << g;
    g = 0;
  }
  // A reference to the slot, so the assignment below keeps the image for later calls; `oakform`
  // matters only on the first call for each geometry.
  const FixtureImage*& f = made[g];
  if (!f)
    f = make_fixture_image(oakform, kSweepSeed, {}, kSweepImageBytes,
                           sweep_geometries().at(g).format_args);
  return *f;
}

// Records the touched paths' states before the operation and after an unhindered run, which also
// counts the writes. Then it repeats the operation on a fresh copy once for each write, with the
// device failing from that write on, and checks what is left. Failures are reported through gtest;
// an image that does not mount ends the sweep with the stats so far.
StopSweepStats stop_sweep(const std::vector<u8>& image,
                          const FixtureVolume& fv, const StopSweepOp& op,
                          const std::string& oakrun) {
  StopSweepStats stats;
  const std::vector<std::string> paths = touched_paths(fv, op);
  std::map<std::string, std::string> before, after;
  bool clean_before = false;
  std::set<std::string> problems_before;
  {
    MemMount m(image, 0);
    if (!m.vol()) {
      ADD_FAILURE() << op.what << ": the image does not mount";
      return stats;
    }
    before = states(m.vol(), paths, nullptr);
    const VolumeFindings f = volume_check(m.vol());
    clean_before = f.clean();
    problems_before.insert(f.problems.begin(), f.problems.end());
  }
  std::vector<u8> done;
  {
    MemMount m(image, op.mount_flags);
    if (!m.vol()) {
      ADD_FAILURE() << op.what << ": the image does not mount";
      return stats;
    }
    // Writes made by the mount are not counted, while those of the teardown are. The loop below
    // resets at the same point, so that write n means the same write in both runs.
    m.fd().reset_counts();
    op.run(m.vol());
    m.down();
    stats.writes = m.fd().calls(FaultDevice::kPwrite);
    done = m.fd().memory();
  }
  keep_bytes(op.what + ".done", done);
  {
    MemMount m(done, 0);
    if (!m.vol()) {
      ADD_FAILURE() << op.what << ": the volume does not mount after the run";
      return stats;
    }
    // An image prepared with leaks keeps them.
    const VolumeFindings f = volume_check(m.vol());
    EXPECT_TRUE(clean_before ? f.clean() : f.at_most_leaks())
        << op.what << " without a stop:\n" << f.text();
    std::vector<std::string> problems;
    after = states(m.vol(), paths, &problems);
    for (const std::string& p : problems)
      ADD_FAILURE() << op.what << " without a stop: " << p;
  }
  // Without a write there would be no stop to try, and the sweep would pass without testing
  // anything.
  EXPECT_GT(stats.writes, 0) << op.what;
  if (std::getenv("OAK_SWEEP_VERBOSE"))
    std::fprintf(stderr, "%s: %d writes\n", op.what.c_str(), stats.writes);
  for (int n = 1; n <= stats.writes; ++n) {
    const std::string at = op.what + ", stop at write " + std::to_string(n) +
                           " of " + std::to_string(stats.writes);
    std::vector<u8> stopped;
    {
      MemMount m(image, op.mount_flags);
      if (!m.vol()) {
        ADD_FAILURE() << at << ": the image does not mount";
        return stats;
      }
      m.fd().reset_counts();
      // Set only after the mount and the reset, so that the failure falls in the operation or its
      // teardown.
      m.fd().fail_from(FaultDevice::kPwrite, n);
      op.run(m.vol());
      m.down();
      stopped = m.fd().memory();
    }
    keep_bytes(op.what + "." + std::to_string(n), stopped);
    // Checks 2 to 4 on the volume `vol` mounted from what the stop left,
    // before or after oakrun repaired it.
    auto check = [&](Volume* vol, const std::string& where, bool repaired) {
      // An operation marked half_done may leave its own work unfinished until oakrun has run, so
      // the checks are looser before the repair.
      const bool half_done = op.half_done && !repaired;
      // Check 2. A repair of oakrun's on an image damaged before may leave
      // what the run after it does not see as damage either.
      const VolumeFindings f = volume_check(vol);
      // In this branch a problem passes only if the image already had it before the operation. In
      // the other, leaks are the most that is allowed.
      if (half_done || (op.half_done && !problems_before.empty())) {
        for (const std::string& p : f.problems)
          if (!problems_before.count(p))
            ADD_FAILURE() << where << ": " << p << "\n" << f.text();
      } else {
        EXPECT_TRUE(f.at_most_leaks()) << where << ":\n" << f.text();
      }
      // Check 3.
      for (const std::string& p : untouched_problems(vol, fv, op, paths))
        ADD_FAILURE() << where << ": untouched " << p;
      // Unfinished work may match neither the old state nor the new one, so the touched paths wait
      // for the check after the repair.
      if (half_done) return;
      // Check 4.
      if (op.touched_state) {
        // The operation's own test takes the place of the before-or-after comparison; an empty
        // string means all is well.
        const std::string wrong = op.touched_state(vol);
        if (!wrong.empty()) ADD_FAILURE() << where << ": " << wrong;
        return;
      }
      std::vector<std::string> problems;
      const std::map<std::string, std::string> now =
          states(vol, paths, &problems);
      for (const std::string& p : problems) ADD_FAILURE() << where << ": " << p;
      for (const std::string& p : paths) {
        const std::string& s = now.at(p);
        // Each path must be wholly old or wholly new. For a file being created, "none" passes and
        // so does the finished record, but a record still lacking a stream does not. Paths are
        // judged one by one, so one may be old while another is new.
        if (s != before.at(p) && s != after.at(p))
          ADD_FAILURE() << where << ": " << p << " is " << s
                        << "\n  before: " << before.at(p)
                        << "\n  after: " << after.at(p);
      }
    };
    // oakrun on the bytes, then `oakrun -s`; the mounted result, or null
    // (reported).
    auto oakrun_on = [&](const std::string& where,
                         const std::string& why) -> std::unique_ptr<MemMount> {
      TempFile img(static_cast<s64>(stopped.size()), "oak-stop");
      img.write(0, stopped.data(), static_cast<s64>(stopped.size()));
      std::vector<std::string> args = {oakrun};
      args.insert(args.end(), op.oakrun_args.begin(), op.oakrun_args.end());
      std::vector<std::string> dry = args;
      args.push_back(img.path());
      dry.push_back("-s");
      dry.push_back(img.path());
      // The repair runs first, so that the -s run looks at its result; both must end with 0.
      const ProgramResult r1 = run_program(args);
      const ProgramResult r2 = run_program(dry);
      if (r1.status != 0 || r2.status != 0) {
        ADD_FAILURE() << where << ": " << why << "oakrun ends " << r1.status
                      << ", oakrun -s " << r2.status << "\n" << r1.out
                      << r2.out;
        return nullptr;
      }
      // The image is read into memory, so the mount does not need the temporary file, which goes
      // away on return.
      auto m = std::make_unique<MemMount>(img.read_all(), 0);
      if (!m->vol()) {
        ADD_FAILURE() << where << ": does not mount after oakrun: "
                      << std::strerror(errno);
        return nullptr;
      }
      return m;
    };
    std::unique_ptr<MemMount> m = std::make_unique<MemMount>(stopped, 0);
    if (!m->vol()) {
      // A stop between the writes of a record to $MFT and to $MFTMirr
      // leaves two copies: the mount takes $MFT's when told to.
      m = std::make_unique<MemMount>(stopped, MF_FIX_MIRROR);
      if (m->vol()) {
        ++stats.mirror_fixed;
        // Mounted again without the flag, to show that the fix reached the bytes and was not just
        // tolerated by the first mount.
        m = std::make_unique<MemMount>(m->down_bytes(), 0);
      }
    }
    if (!m->vol()) {
      // Check 1: oakrun repairs what does not mount, for good.
      const std::string why =
          std::string("does not mount (") + std::strerror(errno) + "); ";
      ++stats.repaired;
      m.reset();
      m = oakrun_on(at, why);
      if (m) check(m->vol(), at, true);
      // oakrun has already run on this stop, so the pass below is not needed.
      continue;
    }
    check(m->vol(), at, false);
    // For a half_done operation oakrun is not optional, since the touched paths have not been
    // checked yet.
    if (!op.oakrun_after && !op.half_done) continue;
    // oakrun works from `stopped`, so nothing that the mount for the check may have written
    // reaches it.
    m.reset();
    ++stats.oakrun_runs;
    const std::string where = at + ", then oakrun";
    m = oakrun_on(where, "");
    if (m) check(m->vol(), where, true);
  }
  return stats;
}

}  // namespace oak::testing
