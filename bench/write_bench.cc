// Writes a file of TOTAL MiB in pieces of PIECE KiB through the library on
// a formatted image: mounts it, takes a new record, gives it the smallest
// $STANDARD_INFORMATION and an empty $DATA, appends the pieces with
// attr_write_at, releases the file and unmounts (which syncs the device).
// Prints the seconds of the whole run and of the write loop alone.
//
// usage: write_bench IMAGE [TOTAL_MIB [PIECE_KIB]]
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "core/inode.h"
#include "core/volume.h"
#include "volume/mount.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

int fail(const char* what) {
  std::fprintf(stderr, "write_bench: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace oak;
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: write_bench IMAGE [TOTAL_MIB [PIECE_KIB]]\n");
    return 2;
  }
  const s64 total = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  const s64 piece = (argc > 3 ? std::atoll(argv[3]) : 1024) << 10;
  if (total <= 0 || piece <= 0) {
    std::fprintf(stderr, "write_bench: sizes must be positive\n");
    return 2;
  }
  std::vector<u8> buf(static_cast<std::size_t>(piece));
  for (std::size_t i = 0; i < buf.size(); ++i)
    buf[i] = static_cast<u8>(i * 131 + 7);

  const auto t0 = std::chrono::steady_clock::now();
  Volume* vol = vol_mount_path(argv[1], 0);
  if (!vol) return fail("mount");
  Inode* ino = mft_take_record(vol, nullptr);
  if (!ino) return fail("new record");
  const std::vector<u8> std_info(StdInfoValue::kLongBytes, 0);
  if (attr_record_insert_inline(ino, AT_STANDARD_INFORMATION, nullptr, 0,
                                std_info.data(),
                                static_cast<u32>(std_info.size()), 0) < 0 ||
      attr_record_insert_inline(ino, AT_DATA, nullptr, 0, nullptr, 0, 0) < 0)
    return fail("file attributes");
  AttrHandle* h = attr_acquire(ino, AT_DATA, EmptyName, 0);
  if (!h) return fail("open $DATA");

  const auto w0 = std::chrono::steady_clock::now();
  for (s64 pos = 0; pos < total; pos += piece) {
    const s64 n = total - pos < piece ? total - pos : piece;
    if (attr_write_at(h, pos, n, buf.data()) != n) return fail("write");
  }
  const double loop = seconds_since(w0);

  attr_release(h);
  if (inode_release(ino) != 0) return fail("release");
  if (vol_unmount(vol, 0) != 0) return fail("unmount");
  std::printf("%.3f %.3f\n", seconds_since(t0), loop);
  return 0;
}
