// Fills a formatted image with FILES files through the library for the
// check benchmark: DIRS directories under the root, the files spread over
// them; every tenth file holds three clusters of data (non-resident), the
// others 64 bytes (resident). Then prints where $MFT's and $Bitmap's data
// lie on the image, one "OFFSET LENGTH" line (bytes) per run, so the
// script can read them with dd as the floor of a full check, and the
// seconds the fill took on stderr.
//
// usage: check_bench IMAGE [FILES [DIRS]]
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::vector<u16> utf16(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: check_bench IMAGE [FILES [DIRS]]\n");
    return 2;
  }
  const long files = argc > 2 ? std::atol(argv[2]) : 100000;
  const long dirs = argc > 3 ? std::atol(argv[3]) : 100;
  if (files < 0 || dirs < 1) {
    std::fprintf(stderr, "check_bench: FILES >= 0 and DIRS >= 1\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  Volume* vol = vol_mount_path(argv[1], 0);
  if (!vol) return fail("mount");
  Inode* root = inode_fetch(vol, 5);
  if (!root) return fail("open the root");
  std::vector<u8> big(static_cast<std::size_t>(3 * vol->cluster_bytes));
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 13);
  const std::vector<u8> small(64, 'x');
  long made = 0;
  for (long d = 0; d < dirs; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04ld", d);
    std::vector<u16> n = utf16(name);
    Inode* dir = dir_create(root, 0, n.data(), static_cast<u8>(n.size()),
                            kTypeDirectory);
    if (!dir) return fail("create a directory");
    const long here = files / dirs + (d < files % dirs ? 1 : 0);
    for (long f = 0; f < here; ++f, ++made) {
      std::snprintf(name, sizeof name, "file-%07ld.txt", made);
      n = utf16(name);
      Inode* ni =
          dir_create(dir, 0, n.data(), static_cast<u8>(n.size()), kTypeRegular);
      if (!ni) return fail("create a file");
      const std::vector<u8>& content = made % 10 == 0 ? big : small;
      AttrHandle* h = attr_acquire(ni, AT_DATA, EmptyName, 0);
      if (!h ||
          attr_write_at(h, 0, static_cast<s64>(content.size()),
                        content.data()) != static_cast<s64>(content.size()))
        return fail("write a file");
      attr_release(h);
      if (inode_release(ni) != 0) return fail("release a file");
    }
    if (inode_release(dir) != 0) return fail("release a directory");
  }
  if (inode_release(root) != 0) return fail("release the root");
  if (print_runs(vol, 0) != 0 || print_runs(vol, 6) != 0) return 1;
  if (vol_unmount(vol, 0) != 0) return fail("unmount");
  std::fprintf(
      stderr, "filled %ld files in %.1f s\n", made,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count());
  return 0;
}
