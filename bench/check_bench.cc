// The programs behind bench/check-bench, in three modes.
//
//   check_bench IMAGE [FILES [DIRS]]
//     Fills a formatted image with FILES files through the library: DIRS
//     directories under the root, the files spread over them; every tenth
//     file holds three clusters of data (non-resident), the others 64 bytes
//     (resident). Then prints where $MFT's and $Bitmap's data lie on the
//     image, one "OFFSET LENGTH" line (bytes) per run, and the seconds the
//     fill took on stderr.
//   check_bench --tree DIR CLUSTER [FILES [DIRS]]
//     Makes the same tree (names, sizes, contents; the three clusters
//     counted in CLUSTER bytes) under DIR on the host, for mkfs.ext4 -d.
//   check_bench --floor IMAGE RUNS
//     Reads every run the fill listed in RUNS, in order, in pieces of 1 MiB
//     through one buffer: what a full check cannot avoid reading. Prints the
//     bytes read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "core/inode.h"
#include "core/runlist.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "volume/mount.h"

namespace {

using namespace oak;

int fail(const char* what) {
  std::fprintf(stderr, "check_bench: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// fail() for the walk's callbacks, which stop on false.
bool failed(const char* what) {
  fail(what);
  return false;
}

std::vector<u16> utf16(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

// The tree both file systems get: `dirs` directories "dNNNN", `files`
// files "file-NNNNNNN.txt" spread over them in order.
struct TreeShape {
  long files;
  long dirs;
};

// Calls enter_dir once per directory, then add_file for each of its files
// with the file's name and its index from 0; the first false stops.
bool walk_shape(const TreeShape& shape,
                const std::function<bool(const std::string&)>& enter_dir,
                const std::function<bool(const std::string&, long)>& add_file,
                const std::function<bool()>& leave_dir) {
  long made = 0;
  for (long d = 0; d < shape.dirs; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04ld", d);
    if (!enter_dir(name)) return false;
    const long here =
        shape.files / shape.dirs + (d < shape.files % shape.dirs ? 1 : 0);
    for (long f = 0; f < here; ++f, ++made) {
      std::snprintf(name, sizeof name, "file-%07ld.txt", made);
      if (!add_file(name, made)) return false;
    }
    if (!leave_dir()) return false;
  }
  return true;
}

// The content of file `index`: three clusters for every tenth, else 64 bytes.
struct Contents {
  std::vector<u8> big;
  std::vector<u8> small;
  explicit Contents(s64 cluster_bytes)
      : big(static_cast<std::size_t>(3 * cluster_bytes)), small(64, 'x') {
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 13);
  }
  const std::vector<u8>& of(long index) const {
    return index % 10 == 0 ? big : small;
  }
};

// Prints the runs of the unnamed $DATA of record `rec`.
int print_runs(Volume* vol, u64 rec) {
  Inode* ni = inode_fetch(vol, rec);
  if (!ni) return fail("open system file");
  AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
  if (!h || attr_load_runlist(h) != 0) return fail("runs of a system file");
  s64 left = h->initialized_size;
  for (const RunEntry* r = h->runlist; r && r->length && left > 0; ++r) {
    if (r->lcn < 0) continue;
    const s64 bytes = std::min(left, r->length * vol->cluster_bytes);
    std::printf("%lld %lld\n",
                static_cast<long long>(r->lcn * vol->cluster_bytes),
                static_cast<long long>(bytes));
    left -= bytes;
  }
  attr_release(h);
  inode_release(ni);
  return 0;
}

int fill(const char* image, const TreeShape& shape) {
  const auto t0 = std::chrono::steady_clock::now();
  Volume* vol = vol_mount_path(image, 0);
  if (!vol) return fail("mount");
  Inode* root = inode_fetch(vol, 5);
  if (!root) return fail("open the root");
  const Contents contents(vol->cluster_bytes);
  Inode* dir = nullptr;
  const bool ok = walk_shape(
      shape,
      [&](const std::string& name) {
        const std::vector<u16> n = utf16(name);
        dir = dir_create(root, 0, n.data(), static_cast<u8>(n.size()),
                         kTypeDirectory);
        return dir || failed("create a directory");
      },
      [&](const std::string& name, long index) {
        const std::vector<u16> n = utf16(name);
        Inode* ni = dir_create(dir, 0, n.data(), static_cast<u8>(n.size()),
                               kTypeRegular);
        if (!ni) return failed("create a file");
        const std::vector<u8>& content = contents.of(index);
        AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
        if (!h ||
            attr_write_at(h, 0, static_cast<s64>(content.size()),
                          content.data()) != static_cast<s64>(content.size()))
          return failed("write a file");
        attr_release(h);
        return inode_release(ni) == 0 || failed("release a file");
      },
      [&]() {
        const bool released = inode_release(dir) == 0;
        dir = nullptr;
        return released || failed("release a directory");
      });
  if (!ok) return 1;
  if (inode_release(root) != 0) return fail("release the root");
  if (print_runs(vol, 0) != 0 || print_runs(vol, 6) != 0) return 1;
  if (vol_unmount(vol, 0) != 0) return fail("unmount");
  std::fprintf(
      stderr, "filled %ld files in %.1f s\n", shape.files,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count());
  return 0;
}

int tree(const std::string& top, s64 cluster_bytes, const TreeShape& shape) {
  if (mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir");
  const Contents contents(cluster_bytes);
  std::string dir;
  const bool ok = walk_shape(
      shape,
      [&](const std::string& name) {
        dir = top + "/" + name;
        return mkdir(dir.c_str(), 0755) == 0 || failed("mkdir");
      },
      [&](const std::string& name, long index) {
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return failed("create a file");
        const std::vector<u8>& content = contents.of(index);
        const bool written =
            write(fd, content.data(), content.size()) ==
            static_cast<ssize_t>(content.size());
        close(fd);
        return written || failed("write a file");
      },
      [&]() { return true; });
  return ok ? 0 : 1;
}

int floor_read(const char* image, const char* runs) {
  constexpr long long kPiece = 1 << 20;
  const int fd = open(image, O_RDONLY);
  if (fd < 0) return fail("open the image");
  FILE* list = std::fopen(runs, "r");
  if (!list) return fail("open the runs");
  std::vector<char> buf(kPiece);
  long long off, len, total = 0;
  while (std::fscanf(list, "%lld %lld", &off, &len) == 2) {
    while (len > 0) {
      const long long want = len < kPiece ? len : kPiece;
      const ssize_t got = pread(fd, buf.data(), static_cast<size_t>(want), off);
      if (got <= 0) return fail("read");
      off += got;
      len -= got;
      total += got;
    }
  }
  std::fclose(list);
  close(fd);
  std::printf("%lld\n", total);
  return 0;
}

TreeShape shape_from(int argc, char** argv, int first) {
  return {argc > first ? std::atol(argv[first]) : 100000,
          argc > first + 1 ? std::atol(argv[first + 1]) : 100};
}

int usage() {
  std::fprintf(stderr,
               "usage: check_bench IMAGE [FILES [DIRS]]\n"
               "       check_bench --tree DIR CLUSTER [FILES [DIRS]]\n"
               "       check_bench --floor IMAGE RUNS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--floor") == 0) {
    if (argc != 4) return usage();
    return floor_read(argv[2], argv[3]);
  }
  const bool as_tree = argc >= 2 && std::strcmp(argv[1], "--tree") == 0;
  const int first = as_tree ? 4 : 2;
  if (argc < first || argc > first + 2) return usage();
  const TreeShape shape = shape_from(argc, argv, first);
  if (shape.files < 0 || shape.dirs < 1) {
    std::fprintf(stderr, "check_bench: FILES >= 0 and DIRS >= 1\n");
    return 2;
  }
  if (!as_tree) return fill(argv[1], shape);
  const long long cluster = std::atoll(argv[3]);
  if (cluster < 512) return usage();
  return tree(argv[2], cluster, shape);
}
